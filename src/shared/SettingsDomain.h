#pragma once

// The one settings domain that the agent and the pane share, each of its settings declared once
// in the table below, and the distributed notifications through which the pane controls the
// agent. Both deliverables include this header; nothing else may spell these names. The agent's
// checks, the window's controls, the settings table of docs/settings.md and the keys in the
// manual pages all come from the table (resources/settings makes the documents' parts).

#include <array>
#include <optional>
#include <span>

namespace pellum::settings {

// The agent's bundle identifier, and so the application domain of the agent's standard user
// defaults; the pane addresses it as a persistent domain by this name.
inline constexpr char kDomain[] = "com.vantorel.pellum";

// What a setting holds, as it is stored: flags as integers 0 or 1, the click delay as a real made
// from a float.
enum class Kind { real, flag, integer, names, text };

// The agent's settings are the user's to set; the pane's own records are kept in the same domain.
enum class Reader { agent, pane };

// Who stores the default on finding the key absent. With nobody, absent stays absent and reads as
// 0, off or nothing.
enum class DefaultWriter { nobody, pane, agent };

// Numbers from lowest to highest, both included, in steps of step from lowest (0: any number).
struct Range {
  double lowest = 0;
  double highest = 0;
  double step = 0;

  constexpr bool contains(double v) const { return v >= lowest && v <= highest; }
};

struct Setting {
  const char* key;
  Kind kind;
  Reader reader;
  DefaultWriter defaultWriter = DefaultWriter::nobody;
  // The default of a number or a flag, and of a list of names.
  double defaultNumber = 0;
  std::span<const char* const> defaultNames = {};
  // The numbers the agent uses; it uses the default in place of any other value.
  std::optional<Range> accepted = {};
  // The numbers the window's control offers: narrower than what the agent takes, for a control
  // that a hand can set; a hand-edited file may go further.
  std::optional<Range> offered = {};
  // What it means, on one line, in the lower case that continues a sentence; `code` in back
  // quotes.
  const char* description = "";

  constexpr float defaultFloat() const { return static_cast<float>(defaultNumber); }
  constexpr int defaultInt() const { return static_cast<int>(defaultNumber); }
};

// The applications the agent leaves alone, in this order, written by the agent when it finds its
// key absent.
inline constexpr std::array<const char*, 5> kDefaultIgnoredApps = {"OmniWeb", "Firefox", "Lunquist",
                                                                   "VPNClient", "Opera"};

// The settings, the agent's first, in the order in which the pane writes their defaults at the
// first refresh of its controls; kAll lists them so, and so do the documents.

// Shorter than 0.1 s, an ordinary click or the start of a drag would become a secondary click;
// longer than 60 s, a press would in practice never click.
inline constexpr Setting kSecondsUntilActivated{
    .key = "secondsUntilActivated",
    .kind = Kind::real,
    .reader = Reader::agent,
    .defaultWriter = DefaultWriter::pane,
    .defaultNumber = 1.5,
    .accepted = Range{0.1, 60},
    .offered = Range{0.5, 5, 0.1},
    .description = "the click delay: seconds the left button must be held still",
};
inline constexpr Setting kFlashesScreen{
    .key = "flashesscreen",
    .kind = Kind::flag,
    .reader = Reader::agent,
    .defaultWriter = DefaultWriter::pane,
    .defaultNumber = 0,
    .description = "flash the top panel at each synthetic click",
};
inline constexpr Setting kPlaysSound{
    .key = "playssound",
    .kind = Kind::flag,
    .reader = Reader::agent,
    .defaultWriter = DefaultWriter::pane,
    .defaultNumber = 1,
    .description = "play a click sound",
};
// The window offers one choice for each click sound the agent's bundle holds.
inline constexpr Setting kSoundToPlay{
    .key = "soundToPlay",
    .kind = Kind::integer,
    .reader = Reader::agent,
    .defaultWriter = DefaultWriter::pane,
    .defaultNumber = 0,
    .offered = Range{0, 2, 1},
    .description = "which of the click sounds: the resource `pellumclick<N>`",
};
// The agent reads it at the start of each press; the pane writes it only when its checkbox is
// used.
inline constexpr Setting kShowsHoldProgress{
    .key = "showsHoldProgress",
    .kind = Kind::flag,
    .reader = Reader::agent,
    .description = "show a ring at the pointer that fills while a press waits for its click",
};
inline constexpr Setting kIgnoredApps{
    .key = "QM.pellum.ignoredApps",
    .kind = Kind::names,
    .reader = Reader::agent,
    .defaultWriter = DefaultWriter::agent,
    .defaultNames = kDefaultIgnoredApps,
    .description =
        "the applications left alone, by the class of their windows' `WM_CLASS`; "
        "the window's \"Excluded applications\"",
};
inline constexpr Setting kDontWarnForAccessibility{
    .key = "dontWarnForAccessibility",
    .kind = Kind::flag,
    .reader = Reader::pane,
    .description = "do not warn that accessibility is off",
};
inline constexpr Setting kCurrentVersion{
    .key = "currentVersion",
    .kind = Kind::text,
    .reader = Reader::pane,
    .description = "the pane version that last ran",
};

inline constexpr std::array<const Setting*, 8> kAll = {&kSecondsUntilActivated,
                                                       &kFlashesScreen,
                                                       &kPlaysSound,
                                                       &kSoundToPlay,
                                                       &kShowsHoldProgress,
                                                       &kIgnoredApps,
                                                       &kDontWarnForAccessibility,
                                                       &kCurrentVersion};

// The agent's name on the session bus, which it holds for as long as it runs, one agent per
// session. The window takes the name's owner going away as the will-terminate message: an agent
// that is killed or crashes posts nothing.
inline constexpr char kAgentBusName[] = "org.pellum.Agent";

// Distributed notifications; they carry nothing but their name.
// Status request, pane to agent.
inline constexpr char kAreYouRunningNotification[] = "KVX_PellumAreYouRunning";
// Is-running message, agent to pane.
inline constexpr char kIsRunningNotification[] = "KVX_PellumIsRunningNotification";
// Quit request, pane to agent.
inline constexpr char kMustQuitNotification[] = "KVX_PellumMustQuitNotification";
// Will-terminate message, agent to pane.
inline constexpr char kWillTerminateNotification[] = "KVX_PellumWillTerminate";
// Must-update request, pane to agent: re-read the settings.
inline constexpr char kMustUpdatePrefsNotification[] = "KVX_PellumMustUpdatePrefsNotification";

}  // namespace pellum::settings
