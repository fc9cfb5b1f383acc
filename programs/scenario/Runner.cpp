/*
 * Plays a scenario against a simulated desktop and returns the transcript. Set-up lines shape the
 * desktop and a temporary home folder, one start line brings up the agent, the pane or both as
 * simulated processes, and timed actions then work them until the run line ends the input.
 * Observers placed inside those processes record lines on the desktop as things happen, and the
 * transcript is rendered from them at the end. Code that touches a program's shared objects has to
 * run inside its process, through startProcess() or runInProcess(). Mistakes in the input are
 * thrown as a ScenarioError with the line's number.
 */
#include "scenario/Runner.h"

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "agent/mouse/QMMouseButtonEvent.h"
#include "agent/mouse/QMMouseTracker.h"
#include "agent/shell/AgentClasses.h"
#include "framework/LoginWindow.h"
#include "framework/NSApplication.h"
#include "framework/NSBundle.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSNib.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSUserDefaults.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/NSWorkspace.h"
#include "framework/NibError.h"
#include "framework/PreferencesHost.h"
#include "framework/PropertyList.h"
#include "pane/PLMSwitchController.h"
#include "pane/PaneClasses.h"
#include "pane/PellumPref.h"
#include "platform/PlistValue.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Workspace.h"
#include "scenario/Output.h"
#include "scenario/PaneWindow.h"

namespace pellum::scenario {

namespace fs = std::filesystem;

namespace {

// Good for one run: started_, clock_ and the home folder are not reset, so a second scenario needs
// a new object. The observers and handlers it installs capture this, so it has to outlive the
// desktop's processes.
class Runner {
 public:
  explicit Runner(const RunOptions& options) : options_(options) {
    // mkdtemp replaces the six X in place and makes the folder, so runs at the same time do not
    // share a home. It needs a writable buffer, which is why the pattern is a string of its own.
    std::string pattern = (fs::temp_directory_path() / "pellum-scenario-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a home folder");
    home_ = pattern;
  }
  ~Runner() {
    // The desktop goes first: its programs work with files in the home, and their callbacks use
    // members such as window_, which is declared after desktop_ and would otherwise be destroyed
    // before it.
    desktop_.reset();
    std::error_code ec;
    // The error_code form reports a file that cannot be removed without throwing; an exception out
    // of a destructor would end the program.
    fs::remove_all(home_, ec);
  }

  std::vector<std::string> run(const ScenarioFile& file) {
    desktop_ = std::make_unique<sim::Desktop>();
    bool ended = false;
    for (const ScenarioLine& line : file.input) {
      if (ended) throw ScenarioError(line.number, "nothing may follow the last run line");
      const auto& w = line.words;
      if (w[0] == "at") {
        if (!started_) throw ScenarioError(line.number, "actions come after start");
        if (w.size() < 3) throw ScenarioError(line.number, "at needs a time and an action");
        Nanos t = parseTime(w[1], line.number);
        // Equal times pass, so several actions can share one moment; they are applied in the order
        // of the file.
        if (t < clock_) throw ScenarioError(line.number, "time goes backwards");
        clock_ = t;
        // The desktop moves up to t before the action is applied, so the action meets what the
        // earlier events led to.
        desktop_->runBefore(t);
        // Drops "at" and the time, so the helpers see the action word as w[0]: "at T pane click
        // add" arrives as pane, click, add.
        action(line, std::vector<std::string>(w.begin() + 2, w.end()));
      } else if (w[0] == "run") {
        if (!started_) throw ScenarioError(line.number, "run comes after start");
        if (w.size() != 2) throw ScenarioError(line.number, "run needs one time");
        Nanos t = parseTime(w[1], line.number);
        if (t < clock_) throw ScenarioError(line.number, "time goes backwards");
        clock_ = t;
        desktop_->runUntil(t);
        ended = true;
      } else {
        setUp(line);
      }
    }
    if (!ended) {
      int last = file.input.empty() ? 1 : file.input.back().number;
      throw ScenarioError(last, "the input must end with a run line");
    }
    return renderLines(desktop_->output(), home_, both_);
  }

 private:
  void setUp(const ScenarioLine& line) {
    const auto& w = line.words;
    if (w[0] == "start") {
      if (started_) throw ScenarioError(line.number, "start comes once");
      if (w.size() != 2) throw ScenarioError(line.number, "start needs agent, pane or both");
      if (w[1] == "agent") {
        startAgent(line);
      } else if (w[1] == "pane") {
        startPane(line);
      } else if (w[1] == "both") {
        // The agent runs already, as after a login, when the user opens the pane.
        both_ = true;
        // This installs the agent's bundle; startPane() then finds it in place and copies the rest
        // of the pane's bundle around it.
        startAgent(line);
        startPane(line);
      } else {
        throw ScenarioError(line.number, "unknown program \"" + w[1] + "\"");
      }
      // Set once the programs are up; from here on set-up lines are refused, and at and run lines
      // are accepted.
      started_ = true;
      return;
    }
    if (started_)
      throw ScenarioError(line.number, "\"" + w[0] + "\" is a set-up line: put it before start");
    if (w[0] == "trace") {
      if (w.size() != 2 || (w[1] != "buttons" && w[1] != "ignored")) {
        throw ScenarioError(line.number, "only \"trace buttons\" and \"trace ignored\" are known");
      }
      (w[1] == "buttons" ? traceButtons_ : traceIgnored_) = true;
    } else if (w[0] == "screen") {
      // Ten words: the frame in w[1] to w[4], "visible" in w[5], the visible part in w[6] to w[9].
      // They fill n[0] to n[3] and n[4] to n[7].
      if (w.size() != 10 || w[5] != "visible") {
        throw ScenarioError(line.number, "screen needs X Y W H visible X Y W H");
      }
      float n[8];
      for (int i = 0; i < 4; ++i) n[i] = static_cast<float>(parseNumber(w[1 + i], line.number));
      for (int i = 0; i < 4; ++i) n[4 + i] = static_cast<float>(parseNumber(w[6 + i], line.number));
      desktop_->workspace().addScreen(NSMakeRect(n[0], n[1], n[2], n[3]),
                                      NSMakeRect(n[4], n[5], n[6], n[7]));
    } else if (w[0] == "resource") {
      if (w.size() < 2 || w[1] != "oldstyleprograms") {
        throw ScenarioError(line.number, "only \"resource oldstyleprograms\" is known");
      }
      // With no names the list is set but empty, and installAgentBundle() writes an empty list;
      // without this line the resources stay as they were copied.
      oldStylePrograms_ = std::vector<std::string>(w.begin() + 2, w.end());
    } else if (!change(line, w)) {
      throw ScenarioError(line.number, "unknown line \"" + w[0] + "\"");
    }
  }

  // The lines that both set up the desktop and change it at a time T. Answers false for a line
  // it does not know.
  bool change(const ScenarioLine& line, const std::vector<std::string>& w) {
    if (w[0] == "pointer") {
      if (w.size() != 3) throw ScenarioError(line.number, "pointer needs H and V");
      // The line gives H first, while Point takes V first, as in QuickDraw: "pointer 300 200"
      // makes Point{200, 300}.
      desktop_->movePointer(
          Point{parseCoordinate(w[2], line.number), parseCoordinate(w[1], line.number)});
    } else if (w[0] == "frontmost") {
      frontmost(line, w);
    } else if (w[0] == "element") {
      element(line, w);
    } else if (w[0] == "accessibility" && w.size() >= 2 && w[1] == "answers") {
      // When the application under the pointer answers a press start's question.
      if (w.size() == 3 && w[2] == "now") {
        desktop_->accessibility().setReplyDelay(0.0);
      } else if (w.size() == 3 && w[2] == "never") {
        // No value stands for an answer that does not come; 0.0 above is an answer without delay.
        desktop_->accessibility().setReplyDelay(std::nullopt);
      } else if (w.size() == 4 && w[2] == "after") {
        desktop_->accessibility().setReplyDelay(nanosToSeconds(parseTime(w[3], line.number)));
      } else {
        throw ScenarioError(line.number, "accessibility answers needs now, never or after SECONDS");
      }
    } else if (w[0] == "accessibility") {
      // Reached when the second word is not "answers", so the branch for that word has to stay
      // before this one.
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
        throw ScenarioError(line.number, "accessibility needs on or off");
      }
      desktop_->accessibility().setEnabled(w[1] == "on");
    } else if (w[0] == "defaults") {
      if (w.size() != 5) throw ScenarioError(line.number, "defaults needs DOMAIN KEY TYPE VALUE");
      storeDefault(line, w[1], w[2], parseValue(w[3], w[4], line.number));
    } else if (w[0] == "defaults-raw") {
      if (w.size() != 3) throw ScenarioError(line.number, "defaults-raw needs DOMAIN TEXT");
      // Replaces the whole file with the text as given, so a scenario can store something that is
      // not a property list. The defaults line above changes one key and keeps the others.
      std::ofstream(domainPath(line, w[1]), std::ios::binary | std::ios::trunc) << w[2];
    } else {
      // The caller words the error: setUp() speaks of an unknown line, action() of an unknown
      // action.
      return false;
    }
    return true;
  }

  // Takes NAME [PATH] [version=V]. A version has to be readable from a bundle, so one is written
  // to disk: "frontmost Foo version=3" makes Applications/Foo.app in the home, with 3 as its
  // CFBundleVersion, and passes that path on.
  void frontmost(const ScenarioLine& line, const std::vector<std::string>& w) {
    if (w.size() < 2) throw ScenarioError(line.number, "frontmost needs a name");
    std::string name = w[1];
    std::string path;
    size_t next = 2;
    // A third word without "=" is the path, and the options start after it; with "=" it is the
    // first option itself, and next stays at 2.
    if (w.size() > 2 && w[2].find('=') == std::string::npos) path = w[next++];
    auto opts = parseKeyValues(w, next, line.number);
    for (const auto& [key, value] : opts) {
      if (key != "version") throw ScenarioError(line.number, "unknown option \"" + key + "\"");
    }
    if (!path.empty() && path[0] != '/') path = home_ + "/" + path;
    if (opts.count("version")) {
      if (path.empty()) path = home_ + "/Applications/" + name + ".app";
      fs::create_directories(fs::path(path) / "Contents");
      PlistValue::Dictionary info{{"CFBundleVersion", PlistValue(opts["version"])},
                                  {"CFBundleName", PlistValue(name)}};
      std::ofstream(fs::path(path) / "Contents/Info.plist") << *plist::toXml(PlistValue(info));
    }
    // The name "none" means that no application is in front, and is passed on as an empty name.
    desktop_->workspace().setFrontmost(name == "none" ? "" : name, path);
  }

  // Attributes that the line leaves out stay nullopt, so declare() can tell them from ones given
  // as empty.
  void element(const ScenarioLine& line, const std::vector<std::string>& w) {
    if (w.size() < 3) throw ScenarioError(line.number, "element needs an ID and a role");
    auto opts = parseKeyValues(w, 2, line.number);
    std::optional<std::string> role, title, parent;
    std::optional<NSPoint> pos;
    std::optional<NSSize> size;
    for (const auto& [key, value] : opts) {
      if (key == "role")
        role = value;
      else if (key == "title")
        title = value;
      else if (key == "parent")
        parent = value;
      else if (key == "pos") {
        auto [x, y] = parsePair(value, line.number);
        pos = NSPoint{x, y};
      } else if (key == "size") {
        auto [width, height] = parsePair(value, line.number);
        size = NSSize{width, height};
      } else {
        throw ScenarioError(line.number, "unknown element attribute \"" + key + "\"");
      }
    }
    desktop_->accessibility().declare(w[1], role, title, parent, pos, size);
  }

  // Both programs get this folder in setStoreFolder(), so the files that the defaults lines write
  // are the ones they read.
  std::string storeFolder() const { return home_ + "/.config/pellum/defaults"; }

  std::string domainPath(const ScenarioLine& line, const std::string& domain) {
    // Keeps the file directly in the store folder: an empty name, a leading dot and a slash are
    // refused, so "../x" cannot lead out of it.
    if (domain.empty() || domain[0] == '.' || domain.find('/') != std::string::npos) {
      throw ScenarioError(line.number, "bad domain \"" + domain + "\"");
    }
    fs::create_directories(storeFolder());
    return storeFolder() + "/" + domain + ".plist";
  }

  // Another process stores a value, as a settings editor would: the file changes at once, and
  // the programs see it when they next re-read the store.
  void storeDefault(const ScenarioLine& line, const std::string& domain, const std::string& key,
                    PlistValue value) {
    std::string path = domainPath(line, domain);
    // A file that cannot be read, or that holds something other than a dictionary, counts as
    // empty. Otherwise its keys are carried over, and one is replaced or added.
    auto current = plist::readFile(path);
    PlistValue::Dictionary dict;
    if (current && current->asDictionary()) dict = *current->asDictionary();
    dict[key] = std::move(value);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *plist::toXml(PlistValue(dict));
  }

  void action(const ScenarioLine& line, const std::vector<std::string>& w) {
    if (w[0] == "press" || w[0] == "release") {
      if (w.size() < 2) throw ScenarioError(line.number, w[0] + " needs a button");
      uint32_t mask = 0;
      for (size_t i = 1; i < w.size(); ++i) {
        // Buttons named on one line are gathered into one mask and go down or up in a single call.
        // The word "all" sets all bits, and has this meaning for release alone; after press it
        // goes to parseButton() like a button's name.
        mask |= (w[0] == "release" && w[i] == "all") ? ~0u : parseButton(w[i], line.number);
      }
      if (w[0] == "press")
        desktop_->pressButtons(mask);
      else
        desktop_->releaseButtons(mask);
    } else if (w[0] == "keys") {
      // Starts with no key down, so a line names the full set of keys held, and "keys" alone
      // stands for none.
      KeyMap keys{};
      for (size_t i = 1; i < w.size(); ++i) {
        double code = parseNumber(w[i], line.number);
        // The range tests come first, so the cast is made on a number that fits an int; the last
        // test refuses fractions such as 1.5.
        if (code < 0 || code > 127 || code != static_cast<int>(code)) {
          throw ScenarioError(line.number, "bad key code \"" + w[i] + "\"");
        }
        int k = static_cast<int>(code);
        // One bit per key, eight to a byte, lowest first: code 58 is byte 7, bit 2, and sets 0x04
        // there.
        keys[static_cast<size_t>(k / 8)] |= static_cast<uint8_t>(1u << (k % 8));
      }
      desktop_->setKeys(keys);
    } else if (w[0] == "session") {
      if (w.size() != 2 || (w[1] != "resign" && w[1] != "active")) {
        throw ScenarioError(line.number, "session needs resign or active");
      }
      // The shared workspace is looked up inside each program's process, so that program's own
      // observers hear of the change.
      for (Process* p : running()) {
        desktop_->runInProcess(
            *p, [&] { NSWorkspace::sharedWorkspace()->sessionActiveChanged(w[1] == "active"); });
      }
    } else if (w[0] == "bundle") {
      if (w.size() != 2 || (w[1] != "moved" && w[1] != "restored")) {
        throw ScenarioError(line.number, "bundle needs moved or restored");
      }
      // Lies inside the home, so both directions are plain renames. agentBundle_ keeps the
      // installed path meanwhile, which is where "restored" puts the bundle back.
      fs::path moved = fs::path(home_) / ".moved-Pellum_bg.app";
      if (w[1] == "moved")
        fs::rename(agentBundle_, moved);
      else
        fs::rename(moved, agentBundle_);
    } else if (w[0] == "post") {
      if (w.size() != 2) throw ScenarioError(line.number, "post needs one name");
      desktop_->bus().postFromOutside(w[1]);
    } else if (w[0] == "terminate") {
      if (w.size() != 1) throw ScenarioError(line.number, "terminate takes nothing");
      // With both programs running, the agent is the one that ends; the pane is meant when there
      // is no agent.
      Process* agent = desktop_->findProcess("agent");
      if (agent == nullptr) agent = desktop_->findProcess("pane");
      if (agent == nullptr) throw ScenarioError(line.number, "no program is running");
      desktop_->runInProcess(*agent,
                             [] { NSApplication::sharedApplication()->terminate(nullptr); });
    } else if (w[0] == "pane") {
      paneAction(line, w);
    } else if (w[0] == "picker") {
      pickerAction(line, w);
    } else if (!change(line, w)) {
      throw ScenarioError(line.number, "unknown action \"" + w[0] + "\"");
    }
  }

  // "at T picker ...": the hand's click that ends a pick, or another program holding the
  // pointer.
  void pickerAction(const ScenarioLine& line, const std::vector<std::string>& w) {
    sim::WindowPicker& picker = desktop_->windowPicker();
    const std::string what = w.size() > 1 ? w[1] : "";
    // These two words change the picker's state and need no pick under way. The words further down
    // end a pick, and it is an error when there is none to end.
    if (what == "busy" || what == "free") {
      if (w.size() != 2) throw ScenarioError(line.number, "usage: picker busy|free");
      picker.setPointerHeld(what == "busy");
      return;
    }
    WindowPick pick;
    if (what == "window" && w.size() == 3) {
      pick = {WindowPick::Result::picked, w[2]};
    } else if ((what == "own" || what == "escape") && w.size() == 2) {
      pick = {WindowPick::Result::cancelled, {}};
    } else if (what == "nothing" && w.size() == 2) {
      pick = {WindowPick::Result::noApplication, {}};
    } else {
      throw ScenarioError(line.number, "usage: picker window NAME|own|escape|nothing|busy|free");
    }
    if (!picker.click(pick)) throw ScenarioError(line.number, "no pick is under way");
  }

  // The agent comes first, so a session line reaches it before the pane.
  std::vector<Process*> running() {
    std::vector<Process*> list;
    for (const char* name : {"agent", "pane"}) {
      if (Process* p = desktop_->findProcess(name)) list.push_back(p);
    }
    return list;
  }

  // Copies the agent bundle's Info.plist and resources into the simulated home, so that the
  // scenario can move it without touching the build.
  std::string installAgentBundle() {
    // The copy is made once per run. A second one would fail, because copy_file() without options
    // refuses a target that exists.
    if (!agentBundle_.empty()) return agentBundle_;
    fs::path target = fs::path(home_) / "Pellum.prefPane/Contents/Resources/Pellum_bg.app";
    fs::path source = options_.agentBundle;
    fs::create_directories(target / "Contents");
    fs::copy_file(source / "Contents/Info.plist", target / "Contents/Info.plist");
    fs::copy(source / "Contents/Resources", target / "Contents/Resources",
             fs::copy_options::recursive);
    // Written after the resources are copied, so that the scenario's names replace a list that
    // came with them.
    if (oldStylePrograms_) {
      PlistValue::Array names;
      for (const auto& n : *oldStylePrograms_) names.emplace_back(n);
      std::ofstream(target / "Contents/Resources/oldstyleprograms.plist", std::ios::trunc)
          << *plist::toXml(PlistValue(std::move(names)));
    }
    // Set last: a path that is not empty is the sign that the bundle is in place, and openFile()
    // compares against it.
    agentBundle_ = target.string();
    return agentBundle_;
  }

  // Turns the reason into an error at the start line. openFile() calls launchAgent() directly,
  // since it has no line to blame.
  void startAgent(const ScenarioLine& line) {
    std::string failure = launchAgent();
    if (!failure.empty()) throw ScenarioError(line.number, "the agent did not start: " + failure);
  }

  // Starts the agent process from the installed bundle; answers why it did not start, or
  // nothing.
  std::string launchAgent() {
    std::string bundle = installAgentBundle();
    std::string failure;
    // failure is captured by reference and returned right after, which relies on startProcess()
    // running the function before it returns.
    desktop_->startProcess("agent", [&] {
      // The order matters: the classes, the bundle path and the store folder have to be in place,
      // and the trace listening, before finishLaunching() sets the agent going.
      registerAgentClasses();
      NSBundle::setMainBundlePath(bundle);
      NSUserDefaults::setStoreFolder(storeFolder());
      if (traceButtons_) installTrace();
      try {
        NSApplication::sharedApplication()->finishLaunching();
      } catch (const NibError& e) {
        failure = e.what();
      }
    });
    return failure;
  }

  // Copies the pane bundle's Info.plist and resources into the simulated home, with the agent
  // bundle inside as installAgentBundle() makes it.
  std::string installPaneBundle() {
    // The source below is three parents up from the agent bundle: from
    // Pellum.prefPane/Contents/Resources/Pellum_bg.app past Resources and Contents to
    // Pellum.prefPane.
    fs::path target = fs::path(home_) / "Pellum.prefPane";
    // The build puts the agent bundle in the pane bundle's resources.
    fs::path source = fs::path(options_.agentBundle).parent_path().parent_path().parent_path();
    fs::create_directories(target / "Contents/Resources");
    fs::copy_file(source / "Contents/Info.plist", target / "Contents/Info.plist");
    for (const auto& entry : fs::directory_iterator(source / "Contents/Resources")) {
      // installAgentBundle() makes this copy, with the scenario's own list where there is one. In
      // a both run it is there already, and copying onto its files would fail.
      if (entry.path().filename() == "Pellum_bg.app") continue;
      fs::copy(entry.path(), target / "Contents/Resources" / entry.path().filename(),
               fs::copy_options::recursive);
    }
    installAgentBundle();
    return target.string();
  }

  // The preferences host with the pane, selected at once as when the user opens it.
  void startPane(const ScenarioLine& line) {
    std::string bundle = installPaneBundle();
    // Set before the pane starts, so that a file opened while the pane is being selected is
    // handled too.
    desktop_->workspace().setOpenFileHandler(
        [this](const std::string& path) { return openFile(path); });
    std::string failure;
    desktop_->startProcess("pane", [&] {
      registerPaneClasses();
      NSBundle::setMainBundlePath(home_ + "/Applications/pellum-preferences.app");
      NSUserDefaults::setStoreFolder(storeFolder());
      // The toolkit and the recorders come before the pane is loaded: window_ has to hear of the
      // interface file as it loads, and refreshes during loading and selecting would otherwise be
      // missing from the transcript.
      NSNib::setToolkit(window_);
      installPaneRecorders();
      auto host = PreferencesHost::hostPaneAtPath(bundle, &failure);
      if (!host) return;
      if (!dynamic_cast<PellumPref*>(host->pane())) {
        failure = "the principal class is not PellumPref";
        return;
      }
      // Hands the host to the process, which keeps it after this function ends and lets
      // paneAction() find it.
      Process::current().setShared(host);
      host->select();
    });
    if (!failure.empty()) throw ScenarioError(line.number, "the pane did not start: " + failure);
  }

  // Opening a file on the desktop: in a both run the agent bundle starts the agent, unless it
  // runs already; anything else only shows as the "open" line.
  bool openFile(const std::string& path) {
    // True means that the open went through, false that the agent failed to launch. The path has
    // to equal agentBundle_ character for character.
    if (!both_ || path != agentBundle_ || desktop_->findProcess("agent") != nullptr) return true;
    return launchAgent().empty();
  }

  // The pane's output lines: its controls after every refresh, the warning sheet and the login
  // items.
  void installPaneRecorders() {
    recordFromController(PLMSwitchController::kControlsDidRefreshNotification,
                         [this] { return controlsLine(*window_); });
    if (traceIgnored_) {
      // The excluded applications' controls after every refresh of them, the status line's
      // messages, and the list as the file holds it after every store.
      recordFromController(PLMSwitchController::kIgnoredAppsDidRefreshNotification,
                           [this] { return ignoredLine(*window_); });
      recordFromController(PLMSwitchController::kStatusDidChangeNotification,
                           [this] { return statusLine(*window_); });
      recordOn(PLMSwitchController::kIgnoredAppsDidStoreNotification, [] { return storedLine(); });
    }
    recordOn(NSWindowWillBeginSheetNotification, [] { return sheetLine(true); });
    recordOn(NSWindowDidEndSheetNotification, [] { return sheetLine(false); });
    recordOn(LoginWindow::kItemsDidChangeNotification, [] { return loginItemsLine(); });
  }

  // Records line() whenever name is posted on the default centre; with fromController, only
  // when the pane's switch controller posts it.
  void recordOn(const char* name, std::function<std::string()> line, bool fromController = false) {
    // The default centre is the current process's, so this has to be called inside the program to
    // be watched. line() runs as the notification arrives and shows the state of that moment.
    NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        this,
        [this, line, fromController](const NSNotification& n) {
          // Checks the poster by its type, so the same name posted by another object, or by none,
          // leaves no line.
          if (fromController && !dynamic_cast<PLMSwitchController*>(n.object().get())) return;
          desktop_->record(line());
        },
        name, nullptr);
  }
  void recordFromController(const char* name, std::function<std::string()> line) {
    recordOn(name, std::move(line), true);
  }

  // "at T pane ...": the user works the pane's controls. A control that does not take the
  // click (disabled, or under the warning sheet) does nothing, as on screen.
  void paneAction(const ScenarioLine& line, const std::vector<std::string>& w) {
    // Checks the line first and builds act, which runs at the end, so a mistake is thrown before a
    // control is touched. Naming a control or choice that does not exist is such a mistake, with
    // the checkboxes as the exception: a missing one is skipped.
    Process* pane = desktop_->findProcess("pane");
    if (pane == nullptr) throw ScenarioError(line.number, "the pane is not running");
    auto host = pane->shared<PreferencesHost>();
    if (!host || !window_->shown()) throw ScenarioError(line.number, "the pane shows no window");
    const PaneWindow& window = *window_;
    // n counts the words from "pane" on: "pane click add" is 3.
    auto need = [&](size_t n, const char* usage) {
      if (w.size() != n) throw ScenarioError(line.number, std::string("usage: pane ") + usage);
    };
    auto onOff = [&](const std::string& word) {
      if (word != "on" && word != "off") throw ScenarioError(line.number, "expected on or off");
      return word == "on" ? 1 : 0;
    };
    auto setCheckbox = [](NSButton* box, int wanted) {
      // A click flips the box, so one that already has the wanted state is left alone.
      if (box != nullptr && box->state() != wanted) box->performClick(nullptr);
    };
    const std::string what = w.size() > 1 ? w[1] : "";
    std::function<void()> act;
    if (what == "click") {
      need(3, "click toggle|add|remove|pick");
      const char* id = w[2] == "toggle"   ? "toggleButton"
                       : w[2] == "add"    ? "addIgnoredAppButton"
                       : w[2] == "remove" ? "removeIgnoredAppButton"
                       : w[2] == "pick"   ? "pickIgnoredAppButton"
                                          : nullptr;
      NSButton* button = id != nullptr ? window.control<NSButton>(id) : nullptr;
      if (button == nullptr) throw ScenarioError(line.number, "no button \"" + w[2] + "\"");
      act = [button] { button->performClick(nullptr); };
    } else if (what == "type" || what == "enter") {
      // The user types into the name field, then for enter presses Enter in it.
      need(3, "type|enter TEXT");
      auto* field = window.control<NSTextField>("ignoredAppNameField");
      if (field == nullptr) throw ScenarioError(line.number, "the pane has no name field");
      bool enter = what == "enter";
      std::string text = w[2];
      // The field is asked whether it takes input when act runs, not when the line is read. The
      // text goes in before the action is sent, so that the action finds it there.
      act = [field, text, enter] {
        if (!field->acceptsUserInput() || !field->isEditable()) return;
        field->setStringValue(text);
        if (enter) field->sendActionTo(field->action(), field->target());
      };
    } else if (what == "select-app") {
      need(3, "select-app NAME");
      auto* list = window.control<NSTableView>("ignoredAppsList");
      if (list == nullptr) throw ScenarioError(line.number, "the pane has no list of applications");
      std::string name = w[2];
      // Looks the name up in the rows as they are when act runs and clicks the first match; a name
      // that is not listed does nothing.
      act = [list, name] {
        const auto& rows = list->rows();
        auto found = std::find(rows.begin(), rows.end(), name);
        if (found != rows.end()) list->performClickOnRow(static_cast<int>(found - rows.begin()));
      };
    } else if (what == "slider") {
      need(3, "slider SECONDS");
      double v = parseNumber(w[2], line.number);
      auto* slider = window.control<NSSlider>("secondsToActivateSlider");
      if (slider == nullptr) throw ScenarioError(line.number, "the pane has no slider");
      // A value off the scale is an error in the scenario, not one to clamp. Both ends of the
      // range are allowed.
      if (v < slider->minValue() || v > slider->maxValue()) {
        throw ScenarioError(line.number, "the slider goes from " +
                                             formatNumber(slider->minValue()) + " to " +
                                             formatNumber(slider->maxValue()));
      }
      act = [slider, v] {
        if (!slider->acceptsUserInput()) return;
        // The value has to be in the slider before the action goes out, or the target would read
        // the old one.
        slider->setDoubleValue(v);
        slider->sendActionTo(slider->action(), slider->target());
      };
    } else if (what == "flash" || what == "sound" || what == "hold") {
      need(3, "flash|sound|hold on|off");
      int wanted = onOff(w[2]);
      auto* box = window.control<NSButton>(what == "flash"   ? "flashesScreenSwitch"
                                           : what == "sound" ? "playsSoundSwitch"
                                                             : "showsHoldProgressSwitch");
      act = [=] { setCheckbox(box, wanted); };
    } else if (what == "select-sound") {
      need(3, "select-sound COLUMN");
      auto* radios = window.control<NSMatrix>("soundVolumeRadios");
      double column = parseNumber(w[2], line.number);
      // Columns count from 0, so with four of them 3 is the last. The null test comes first
      // because numberOfColumns() needs the matrix.
      if (radios == nullptr || column < 0 || column >= radios->numberOfColumns() ||
          column != static_cast<int>(column)) {
        throw ScenarioError(line.number, "no sound column \"" + w[2] + "\"");
      }
      act = [radios, column] {
        radios->performClickOnCellAtRowColumn(0, static_cast<int>(column));
      };
    } else if (what == "sheet") {
      if (w.size() < 3 || w.size() > 4 || (w[2] != "ignore" && w[2] != "switch") ||
          (w.size() == 4 && w[3] != "checked")) {
        throw ScenarioError(line.number, "usage: pane sheet ignore|switch [checked]");
      }
      auto* sheet = window.find<NSWindow>(PaneWindow::kWarningInterface, "axapiWarningSheet");
      // window_ still knows the warning's objects after its sheet has closed, so a parent window
      // is what shows that the sheet is up.
      if (sheet == nullptr || sheet->sheetParent() == nullptr) {
        throw ScenarioError(line.number, "no warning sheet is shown");
      }
      std::string action =
          w[2] == "ignore" ? "ignoreAXAPIWarning:" : "switchToUniversalAccessPane:";
      // The button is found by the action it sends, in a search through the sheet's views, not by
      // an id.
      NSButton* button = findButton(sheet->contentView().get(), action);
      if (button == nullptr)
        throw ScenarioError(line.number, "the sheet has no button for " + action);
      // Without "checked" the box is cleared if it is ticked, rather than left as it was.
      int wanted = w.size() == 4 ? 1 : 0;
      auto* box = window.find<NSButton>(PaneWindow::kWarningInterface, "dontWarnAXAPIAgainSwitch");
      act = [=] {
        // The box comes first, since the button's action may read it and close the sheet.
        setCheckbox(box, wanted);
        button->performClick(nullptr);
      };
    } else if (what == "select" || what == "unselect") {
      need(2, "select|unselect");
      bool select = what == "select";
      if (host->isSelected() == select) {
        throw ScenarioError(line.number,
                            select ? "the pane is shown already" : "the pane is hidden already");
      }
      act = [host, select] {
        if (select)
          host->select();
        else
          host->unselect();
      };
    } else {
      throw ScenarioError(line.number, "unknown pane action \"" + what + "\"");
    }
    // The one place where act runs. Inside the pane's process its own defaults and notification
    // centre are current, so the recorders hear what the click causes.
    desktop_->runInProcess(*pane, act);
  }

  // Searches depth first: the view itself, then its subviews in order. The first match wins, and
  // null means that there is none.
  static NSButton* findButton(NSView* view, const std::string& action) {
    if (view == nullptr) return nullptr;
    if (auto* b = dynamic_cast<NSButton*>(view); b != nullptr && b->action() == action) return b;
    for (const auto& sub : view->subviews()) {
      if (NSButton* found = findButton(sub.get(), action)) return found;
    }
    return nullptr;
  }

  void installTrace() {
    for (const char* name :
         {QMButtonWatcher_ButtonDown, QMButtonWatcher_ButtonStillDown, QMButtonWatcher_ButtonUp}) {
      NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
          this,
          [this, name](const NSNotification& n) {
            // An object that is missing or of another type gives a null event, which prints as
            // "none".
            auto event = std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object());
            desktop_->record(buttonTraceLine(name, event.get()));
          },
          name, nullptr);
    }
  }

  RunOptions options_;
  std::string home_;
  std::unique_ptr<sim::Desktop> desktop_;
  bool started_ = false;
  bool both_ = false;
  bool traceButtons_ = false;
  bool traceIgnored_ = false;
  std::optional<std::vector<std::string>> oldStylePrograms_;
  std::string agentBundle_;
  // The pane's window, as its interface files made it.
  std::shared_ptr<PaneWindow> window_ = std::make_shared<PaneWindow>();
  // The time of the last at or run line, which the next one may equal but not precede; starting at
  // 0 also refuses negative times.
  Nanos clock_ = 0;
};

}  // namespace

// A new Runner per call gives a fresh home and desktop. Its destructor clears both away once the
// lines are made, and also when a ScenarioError leaves run().
std::vector<std::string> runScenario(const ScenarioFile& file, const RunOptions& options) {
  Runner runner(options);
  return runner.run(file);
}

}  // namespace pellum::scenario
