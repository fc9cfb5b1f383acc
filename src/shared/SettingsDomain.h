#pragma once

// The one settings domain that the agent and the pane share, its keys and their defaults, and
// the distributed notifications through which the pane controls the agent. Both deliverables
// include this header; nothing else may spell these names.

#include <array>

namespace pellum::settings {

// The agent's bundle identifier, and so the application domain of the agent's standard user
// defaults; the pane addresses it as a persistent domain by this name.
inline constexpr char kDomain[] = "com.vantorel.pellum";

// Keys. Flags are stored as integers 0 or 1, the click delay as a real made from a float.
inline constexpr char kSecondsUntilActivatedKey[] = "secondsUntilActivated";
inline constexpr char kFlashesScreenKey[] = "flashesscreen";
inline constexpr char kPlaysSoundKey[] = "playssound";
inline constexpr char kSoundToPlayKey[] = "soundToPlay";
// Show a ring at the pointer that fills while a press waits for its click; absent means off.
inline constexpr char kShowsHoldProgressKey[] = "showsHoldProgress";
inline constexpr char kIgnoredAppsKey[] = "QM.pellum.ignoredApps";
inline constexpr char kDontWarnForAccessibilityKey[] = "dontWarnForAccessibility";
inline constexpr char kCurrentVersionKey[] = "currentVersion";

// The defaults the pane writes when it finds a key absent.
inline constexpr float kDefaultSecondsUntilActivated = 1.5f;
inline constexpr int kDefaultFlashesScreen = 0;
inline constexpr int kDefaultPlaysSound = 1;
inline constexpr int kDefaultSoundToPlay = 0;
inline constexpr int kDefaultShowsHoldProgress = 0;

// The applications the agent leaves alone, in this order, written by the agent when it finds
// kIgnoredAppsKey absent.
inline constexpr std::array<const char*, 5> kDefaultIgnoredApps = {"OmniWeb", "Firefox", "Lunquist",
                                                                   "VPNClient", "Opera"};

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
