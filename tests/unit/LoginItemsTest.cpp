/*
 * Drives the login item functions and looks at what they leave behind: the list in the loginwindow
 * domain of the stored defaults, the count of change notifications, and the .desktop entries in an
 * autostart folder. A change made through loginItemsSynchronizer goes into the list, and
 * LoginWindow brings the folder into line with it. Entries need a folder chosen with
 * setAutostartFolder first, so the tests of the list alone do without one. For the quoting tests,
 * execArgv reads an entry back through GLib and run starts the resulting command, so that what
 * counts is the program reached and not the text of the entry.
 */
#include "pane/loginItemsSynchronizer.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "framework/LoginWindow.h"
#include "framework/NSBundle.h"
#include "framework/NSNotification.h"
#include "framework/NSNotificationCenter.h"
#include "framework/NSPathUtilities.h"
#include "framework/NSUserDefaults.h"
#include "framework/PropertyList.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using Dict = PlistValue::Dictionary;
using Array = PlistValue::Array;

// Has the shape an add writes, with Hide present even when false. Lists are compared as whole
// values, so an expected item without Hide would not match.
PlistValue item(const std::string& path, bool hide = false) {
  return PlistValue(Dict{{"Path", PlistValue(path)}, {"Hide", PlistValue(hide)}});
}

// The loginwindow domain in the test's own store, and a count of its writes as the login window
// hears of them.
class LoginItemsTest : public test::SimTest {
 protected:
  LoginItemsTest() {
    NSNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        this, [this](const NSNotification&) { ++writes; }, LoginWindow::kItemsDidChangeNotification,
        nullptr);
    // Gives the empty path, which stands for the running program's bundle, a known value to
    // compare with.
    NSBundle::setMainBundlePath("/Applications/Host.app");
    home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  }

  // Replaces the whole domain, then clears the count so that a notification from this set-up is
  // not taken for one from the code under test.
  void store(const Dict& domain) {
    NSUserDefaults::standardUserDefaults()->setPersistentDomainForName(domain,
                                                                       LoginWindow::kDomain);
    writes = 0;
  }
  // No domain at all comes back as nullopt, which differs from a domain with an empty list; the
  // case table relies on that.
  std::optional<Dict> domain() {
    return NSUserDefaults::standardUserDefaults()->persistentDomainForName(LoginWindow::kDomain);
  }
  // A missing domain and a domain without the items key both give a null value here; use domain()
  // where the difference matters.
  PlistValue list() {
    auto d = domain();
    if (!d) return PlistValue();
    auto it = d->find(LoginWindow::kItemsKey);
    return it == d->end() ? PlistValue() : it->second;
  }
  // Lies beside the store folder and is not created here, so a test can tell from its existence
  // whether anything was written.
  std::string autostart() const { return fs::path(storeFolder).parent_path() / "autostart"; }

  int writes = 0;
  std::string home;
};

TEST(PathStandardisationTest, TildesDotsAndDoubleDotsOfAbsolutePaths) {
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  // With an empty home the tilde cases would expect "" and "/Apps/X.app", so the test stops here
  // instead.
  ASSERT_FALSE(home.empty());
  struct Case {
    std::string in, out;
  };
  // Double dots are resolved in absolute paths and stop at the root, so "/../.." gives "/". In a
  // relative path they stay, as "a/../b" shows, while a leading "./" is dropped. A tilde with an
  // unknown user is left as it is. The home of root differs between systems, so that row takes it
  // from the expansion function.
  const Case cases[] = {
      {"~", home},
      {"~/Apps/X.app", home + "/Apps/X.app"},
      {"~nosuchuser-pellum/x", "~nosuchuser-pellum/x"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"/", "/"},
      {"a/../b", "a/../b"},
      {"./a", "a"},
      {"", ""},
      {"~root/x", stringByExpandingTildeInPath("~root") + "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(stringByStandardizingPath(c.in), c.out) << c.in;
}

TEST_F(LoginItemsTest, TheSynchronizersOperationsFollowTheLoginWindowsList) {
  enum class Op { Add, Remove, Query, Hidden, Unhide };
  struct Step {
    Op op;
    std::string path;
    bool answer = false;  // for Query, Hidden and Unhide
  };
  const std::string x = "/Applications/X.app";
  const std::string y = "/Applications/Y.app";
  struct Case {
    const char* what;
    std::optional<Dict> before;  // none: no domain at all
    std::vector<Step> steps;
    std::optional<Dict> after;
    int writes;
  };
  // Hidden and with a key the login item functions do not set, so a rewrite that rebuilt items
  // from Path and Hide alone would show up as a lost Extra.
  const PlistValue other(Dict{
      {"Path", PlistValue("/Other.app")}, {"Hide", PlistValue(true)}, {"Extra", PlistValue(7)}});
  auto withList = [&](Array items) {
    return Dict{{LoginWindow::kItemsKey, PlistValue(std::move(items))},
                {"OtherKey", PlistValue("kept")}};
  };
  // The write counts show how the operations are built. Unhide is a remove followed by an add:
  // from x hidden, other, y it writes other, y and then other, y, x, which makes 2. If a shown x
  // is also listed, the add finds it and writes nothing, which makes 1. Remove looks for the first
  // item with the path and drops the items equal to it, so two identical x go in one write, while
  // a hidden and a shown x need two removes.
  const Case cases[] = {
      {"no domain: not listed, and the first add creates the domain with one item",
       std::nullopt,
       {{Op::Query, x, false}, {Op::Add, x}, {Op::Query, x, true}},
       Dict{{LoginWindow::kItemsKey, PlistValue(Array{item(x)})}},
       1},
      {"an app listed already, hidden, is left alone and nothing is written",
       withList({item(x, true)}),
       {{Op::Add, x}},
       withList({item(x, true)}),
       0},
      {"adding twice leaves one item; other items and keys are carried over",
       withList({other}),
       {{Op::Add, x}, {Op::Add, x}},
       withList({other, item(x)}),
       1},
      {"removing an app that is not listed writes nothing",
       withList({other}),
       {{Op::Remove, x}},
       withList({other}),
       0},
      {"an item with a tilde matches the path written out",
       withList({item("~/Apps/X.app")}),
       {{Op::Query, home + "/Apps/X.app", true}, {Op::Remove, home + "/Apps/X.app"}},
       withList({}),
       1},
      {"an item's path is standardised, the path passed in is not",
       withList({item("/Applications/./X.app/")}),
       {{Op::Query, x, true}, {Op::Query, "/Applications//X.app", false}},
       withList({item("/Applications/./X.app/")}),
       0},
      {"two items of one path: remove takes the first only, a second remove the other",
       withList({item(x, true), item(y), item(x, false)}),
       {{Op::Query, x, true}, {Op::Remove, x}, {Op::Hidden, x, false}, {Op::Remove, x}},
       withList({item(y)}),
       2},
      {"remove also takes every item equal to the first match",
       withList({item(x), other, item(x)}),
       {{Op::Remove, x}},
       withList({other}),
       1},
      {"remove then add moves the item to the end, shown",
       withList({item(x, true), other}),
       {{Op::Remove, x}, {Op::Add, x}},
       withList({other, item(x)}),
       2},
      {"unhide of a hidden item replaces it at the end; of a shown one changes nothing",
       withList({item(x, true), other, item(y)}),
       {{Op::Hidden, x, true},
        {Op::Unhide, x, true},
        {Op::Hidden, x, false},
        {Op::Unhide, y, false}},
       withList({other, item(y), item(x)}),
       2},
      {"unhide with a second, shown item of the path left adds nothing",
       withList({item(x, true), item(x, false)}),
       {{Op::Unhide, x, true}},
       withList({item(x, false)}),
       1},
      {"Hide is read as a number; a missing Hide is not hidden",
       withList({PlistValue(Dict{{"Path", PlistValue(x)}, {"Hide", PlistValue(2)}}),
                 PlistValue(Dict{{"Path", PlistValue(y)}})}),
       {{Op::Hidden, x, true}, {Op::Hidden, y, false}, {Op::Hidden, "/None.app", false}},
       withList({PlistValue(Dict{{"Path", PlistValue(x)}, {"Hide", PlistValue(2)}}),
                 PlistValue(Dict{{"Path", PlistValue(y)}})}),
       0},
      {"an empty path is the running program's own bundle",
       withList({}),
       {{Op::Add, ""}, {Op::Query, "/Applications/Host.app", true}, {Op::Query, "", true}},
       withList({item("/Applications/Host.app")}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // A case with no domain does not call store(), so what the case before it left has to be
    // deleted. The error_code form keeps a failed removal from throwing.
    fs::remove(fs::path(storeFolder) / "loginwindow.plist", ec);
    if (c.before) store(*c.before);
    writes = 0;
    // The steps of a case share one domain, so each answer depends on the steps before it.
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Op::Add:
          loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, s.path);
          break;
        case Op::Remove:
          loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, s.path);
          break;
        case Op::Query:
          EXPECT_EQ(loginItemsSynchronizer::doesAppLaunchAtLogin(s.path), s.answer) << s.path;
          break;
        case Op::Hidden:
          EXPECT_EQ(loginItemsSynchronizer::isAppLaunchAtLoginHiddenforApp(s.path), s.answer)
              << s.path;
          break;
        case Op::Unhide:
          EXPECT_EQ(loginItemsSynchronizer::setLaunchAtLoginHiddenToNoforApp(s.path), s.answer)
              << s.path;
          break;
      }
    }
    // The whole domain is compared, not just the list, so losing OtherKey or creating a domain
    // where none was expected fails too.
    EXPECT_EQ(domain(), c.after);
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(LoginItemsTest, AHostileDomainNeverCrashesAndLosesNothingThatIsNotOurs) {
  LoginWindow::setAutostartFolder(autostart());
  const std::string agent = "/Applications/Pellum_bg.app";
  // Items of the wrong type, items whose Path is missing, empty or not a string, and an array that
  // holds the agent's own path, which must not count as a listing of the agent.
  const Array foreign = {
      PlistValue("just a string"),
      PlistValue(42),
      PlistValue(Array{PlistValue("/Applications/Pellum_bg.app")}),
      PlistValue(Dict{{"Path", PlistValue(17)}}),
      PlistValue(Dict{{"Path", PlistValue(Array{})}, {"Hide", PlistValue("yes")}}),
      PlistValue(Dict{{"Hide", PlistValue(false)}}),
      PlistValue(Dict{{"Path", PlistValue("")}}),
  };
  store(Dict{{LoginWindow::kItemsKey, PlistValue(foreign)}});
  EXPECT_FALSE(loginItemsSynchronizer::doesAppLaunchAtLogin(agent));
  EXPECT_FALSE(loginItemsSynchronizer::isAppLaunchAtLoginHiddenforApp(agent));
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, agent);
  Array withAgent = foreign;
  // The add appends, so the odd items keep both their values and their places in front of the
  // agent.
  withAgent.push_back(item(agent));
  EXPECT_EQ(list(), PlistValue(withAgent));
  // Only the agent got an entry.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(autostart())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{LoginWindow::entryFileName(agent)});
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, agent);
  EXPECT_EQ(list(), PlistValue(foreign));
  // The removal takes the entry away but leaves the folder itself, which is_empty needs to exist.
  EXPECT_TRUE(fs::is_empty(autostart()));

  // A list that is not an array reads as empty and is not replaced by one.
  for (const PlistValue& notAList :
       {PlistValue("items"), PlistValue(Dict{{"Path", PlistValue(agent)}})}) {
    store(Dict{{LoginWindow::kItemsKey, notAList}, {"OtherKey", PlistValue(1)}});
    EXPECT_FALSE(loginItemsSynchronizer::doesAppLaunchAtLogin(agent));
    loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, agent);
    loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, agent);
    // An add could store its item only by overwriting the value that is there, so it is dropped,
    // and the remove after it finds nothing to take out. Both leave the domain as it was and send
    // no notification.
    EXPECT_EQ(domain(), (Dict{{LoginWindow::kItemsKey, notAList}, {"OtherKey", PlistValue(1)}}));
    EXPECT_EQ(writes, 0);
  }
}

// Reads an entry back as the desktop does: GLib's key-file reader, the Exec value's field codes
// (only %% may appear), then the shell-like word splitting of the Desktop Entry rules.
std::vector<std::string> execArgv(const std::string& entryPath, std::string* marker) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  // A file that cannot be read is recorded as a failure and gives an empty argv, so the caller's
  // comparison fails as well instead of the test crashing.
  if (!g_key_file_load_from_file(file, entryPath.c_str(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  // This call undoes the key file's own escapes, which has to happen before the words are split.
  // Four backslashes in the file become two here, and the splitting turns those two, inside double
  // quotes, into one.
  g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_autofree char* mark =
      g_key_file_get_string(file, "Desktop Entry", LoginWindow::kMarkerKey, nullptr);
  g_autofree char* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
  EXPECT_STREQ(type, "Application");
  // Without a mark in the entry the caller's string stays as it was, that is empty in the tests
  // below.
  if (marker != nullptr && mark != nullptr) *marker = mark;
  if (exec == nullptr) return {};
  std::string expanded;
  for (const char* p = exec; *p != '\0'; ++p) {
    if (*p == '%') {
      EXPECT_EQ(p[1], '%') << "a field code in " << exec;
      // A lone % at the end has already been recorded as a failure; leaving here keeps p from
      // stepping over the terminating null.
      if (p[1] == '\0') break;
      ++p;
    }
    // After a %% p stands on the second one, so the pair adds a single %.
    expanded += *p;
  }
  int argc = 0;
  char** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
    ADD_FAILURE() << "cannot split " << expanded;
    return {};
  }
  // The words are copied before g_strfreev releases the array they came in.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  // GLib's own reader of desktop entries takes the file too.
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_keyfile(file);
  EXPECT_NE(info, nullptr);
  return out;
}

// Runs argv as the desktop would, without a shell; answers what the program found as its $0.
std::string run(const std::vector<std::string>& argv, const std::string& out) {
  // Holds pointers into argv's strings, not copies, and ends with the null that the spawn call
  // needs to find the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string ran = "PELLUM_RAN=" + out;
  // This is the program's whole environment. HOME is not in it, so a $HOME in a path that some
  // shell expanded by mistake would turn into nothing and the reported path would no longer match.
  // The first word of argv has to be a path, since the default flags do not search PATH.
  char* envp[] = {const_cast<char*>(ran.c_str()), nullptr};
  int status = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LoginItemsTest, AnAutostartEntryRunsExactlyThePathHoweverItIsSpelt) {
  LoginWindow::setAutostartFolder(autostart());
  fs::path root = fs::path(storeFolder).parent_path();
  // The script writes the path it was started by, without a newline, so that the result can be
  // compared byte for byte.
  const std::string script = "#!/bin/sh\nprintf '%s' \"$0\" > \"$PELLUM_RAN\"\n";
  auto makeProgram = [&](const fs::path& path) {
    std::ofstream(path) << script;
    // The execute permission is needed because the file is started directly and not handed to a
    // shell by name.
    fs::permissions(path, fs::perms::owner_all);
  };
  // A plain program, bundles whose executable has an awkward name, a path with no % at all.
  // A backslash before a quote and one at the end undo the quoting if the key file's own escapes
  // are not applied over it.
  const std::string awkward =
      "we ird \"quoted\" 'single' $HOME %f %% `tick` back\\slash\ttab \\\"x\\";
  // The name is a single folder, as it holds no slash. Quotes, $, backticks and backslashes mean
  // something to the word splitting or to a shell, % to the Exec field codes, and the tab and
  // backslashes to the key file, so a missed layer of escaping changes the path.
  fs::create_directories(root / awkward);
  std::string program = (root / awkward / "run me").string();
  makeProgram(program);
  std::string bundle = (root / awkward / "Odd $1.app").string();
  fs::create_directories(fs::path(bundle) / "Contents/MacOS");
  std::ofstream(fs::path(bundle) / "Contents/Info.plist")
      << *plist::toXml(PlistValue(Dict{{"CFBundleExecutable", PlistValue("odd %u \"exe\"")}}));
  // The executable's name is not the bundle's, so the command can be right only if it was read
  // from CFBundleExecutable in the Info.plist.
  makeProgram(fs::path(bundle) / "Contents/MacOS/odd %u \"exe\"");
  std::string plain = (root / "plain $dir `x`" / "Plain.app").string();
  fs::create_directories(fs::path(plain) / "Contents/MacOS");
  // This bundle has no Info.plist, so its executable is expected under the bundle's own name
  // without the extension.
  makeProgram(fs::path(plain) / "Contents/MacOS/Plain");

  struct Expect {
    std::string path, command;
  };
  const Expect expects[] = {{program, program},
                            {bundle, bundle + "/Contents/MacOS/odd %u \"exe\""},
                            {plain, plain + "/Contents/MacOS/Plain"}};
  // All three are added before the first check, so an entry also has to survive the writes made
  // for the later items.
  for (const Expect& e : expects) loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, e.path);
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.path);
    std::string entry = autostart() + "/" + LoginWindow::entryFileName(e.path);
    ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
    std::string marker;
    std::vector<std::string> argv = execArgv(entry, &marker);
    EXPECT_EQ(marker, e.path);
    // A path with a % goes through a small shell command. The path is passed as the argument after
    // the command text, which the shell takes as $0, so it is not parsed as shell code and its
    // quotes and $ keep their plain meaning. Here that applies to the first two programs, as both
    // lie in the folder with %f in its name.
    if (e.command.find('%') == std::string::npos) {
      EXPECT_EQ(argv, std::vector<std::string>{e.command});
    } else {
      EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\"", e.command}));
    }
    // The runs share one output file. A program that failed to write would leave the path of the
    // one before it, which does not match this command.
    EXPECT_EQ(run(argv, (root / "ran").string()), e.command);
  }

  // Taken out of the list, its entry goes; the others stay.
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, program);
  EXPECT_FALSE(fs::exists(autostart() + "/" + LoginWindow::entryFileName(program)));
  EXPECT_TRUE(fs::exists(autostart() + "/" + LoginWindow::entryFileName(bundle)));
  EXPECT_TRUE(fs::exists(autostart() + "/" + LoginWindow::entryFileName(plain)));
}

// The agent's entry as a session's start-up list shows it: by the name the user knows, saying
// what it does, with its icon, and with our mark.
TEST_F(LoginItemsTest, TheAgentsEntryIsNamedPellumSaysWhatItDoesAndHasItsIcon) {
  LoginWindow::setAutostartFolder(autostart());
  const std::string agent = PELLUM_AGENT_BUNDLE;
  // This bundle is on disk, unlike the made-up paths under /Applications, so the entry can be
  // built from what the bundle says of itself.
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, agent);
  std::string entry = autostart() + "/" + LoginWindow::entryFileName(agent);
  std::string marker;
  EXPECT_EQ(execArgv(entry, &marker),
            std::vector<std::string>{agent + "/Contents/MacOS/Pellum_bg"});
  EXPECT_EQ(marker, agent);
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Pellum");
  EXPECT_STREQ(g_app_info_get_description(G_APP_INFO(info)),
               "Turns a long, motionless press of the primary button into a secondary click");
  g_autofree char* icon = g_desktop_app_info_get_string(info, "Icon");
  EXPECT_STREQ(icon, "pellum");
}

// An entry cannot hold a path that is not UTF-8: such an item gets none, and says so once,
// while the other items keep theirs.
TEST_F(LoginItemsTest, APathThatIsNotUtf8GetsNoEntryAndOneLogLine) {
  LoginWindow::setAutostartFolder(autostart());
  fs::path root = fs::path(storeFolder).parent_path();
  std::string folder = (root / "caf\xE9").string();  // Latin-1, as an old archive may leave it
  std::string bundle = folder + "/Pellum_bg.app";
  // The bundle is complete, with the agent's own Info.plist, so the bytes of the path are the one
  // thing that can keep it from getting an entry.
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(std::string(PELLUM_AGENT_BUNDLE) + "/Contents/Info.plist",
                bundle + "/Contents/Info.plist");
  const std::string fine = "/Applications/Fine.app";
  EXPECT_FALSE(LoginWindow::canOpenAtLogin(bundle));
  // Nothing is created at this path, so the answer is about the form of the path and not about
  // whether the bundle exists.
  EXPECT_TRUE(LoginWindow::canOpenAtLogin(fine));
  // The bytes C0 AF are a two-byte spelling of the slash, 2F, which UTF-8 forbids because a
  // shorter one exists. The next line has valid sequences of two and of four bytes.
  EXPECT_FALSE(LoginWindow::canOpenAtLogin("/overlong/\xC0\xAF"));
  EXPECT_TRUE(LoginWindow::canOpenAtLogin("/caf\xC3\xA9/\xF0\x9F\x96\xB1"));
  // An entry an older version wrote for it goes too.
  fs::create_directories(autostart());
  std::string old = autostart() + "/" + LoginWindow::entryFileName(bundle);
  // The text carries our mark, which is what allows the next write to delete the file.
  std::ofstream(old) << LoginWindow::desktopEntryText(bundle);
  // The first round writes the list twice, once for each new item, and the bad path is listed both
  // times, so a message per write would already give two lines. In the second round both items are
  // found and the list stays as it is.
  for (int i = 0; i < 2; ++i) {
    loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, bundle);
    loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, fine);
  }
  // The item stays in the list and still counts as opening at login; just its entry is missing.
  EXPECT_TRUE(loginItemsSynchronizer::doesAppLaunchAtLogin(bundle));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(autostart())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{LoginWindow::entryFileName(fine)});
  // The message shows the byte E9 as \xE9, and the quoted log line doubles that backslash, which
  // takes four in this literal.
  EXPECT_EQ(outputTexts(), std::vector<std::string>{
                               "log \"Pellum cannot be started at login from " + root.string() +
                               "/caf\\\\xE9/Pellum_bg.app: the path is not valid UTF-8, which "
                               "an autostart entry cannot hold\""});
}

// The layout that scripts/uninstall reads the mark from: one key a line, no blank around "=".
TEST_F(LoginItemsTest, AnEntryHoldsItsKeysInOrderWithTheKeyFilesEscapes) {
  // The path has one backslash. In Exec it is doubled for the quoting and again for the key file,
  // which makes four; the mark has the key file's doubling alone, which makes two. The name is the
  // last path component, " run", and its leading blank is written as \s because a key-file reader
  // would skip a plain one.
  EXPECT_EQ(LoginWindow::desktopEntryText("/opt/back\\slash/ run"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=\\srun\n"
            "Comment=Opened at login, as listed in the login items\n"
            "Exec=\"/opt/back\\\\\\\\slash/ run\"\n"
            "NoDisplay=true\n"
            "X-Pellum-Login-Item=/opt/back\\\\slash/ run\n");
}

TEST_F(LoginItemsTest, EntriesThatAreNotOursAreNeverTouched) {
  LoginWindow::setAutostartFolder(autostart());
  const std::string agent = "/Applications/Pellum_bg.app";
  const std::string gone = "/Applications/Gone.app";
  fs::create_directories(autostart());
  // Someone else's entry, one in the way of ours without our mark, and a stale one of ours.
  std::string theirs = autostart() + "/pellum-login-0000000000000000.desktop";
  std::string inTheWay = autostart() + "/" + LoginWindow::entryFileName(agent);
  std::string stale = autostart() + "/" + LoginWindow::entryFileName(gone);
  std::ofstream(autostart() + "/editor.desktop") << "[Desktop Entry]\nExec=editor\n";
  // The name has the form of ours but the text has no mark, so a file that is recognised by name
  // alone would be deleted here.
  std::ofstream(theirs) << "[Desktop Entry]\nExec=theirs\n";
  std::ofstream(inTheWay) << "[Desktop Entry]\nExec=mine\n";
  // Marked as ours, for an item that is not in the list, so the next write has to remove it.
  std::ofstream(stale) << LoginWindow::desktopEntryText(gone);
  // Our mark outside the entry's group, under the name of an item that is gone.
  std::string marked = autostart() + "/" + LoginWindow::entryFileName("/Applications/Old.app");
  const std::string markedText =
      "[Desktop Entry]\nExec=old\n[Other]\n" + std::string(LoginWindow::kMarkerKey) + "=/x\n";
  // The mark counts only inside the Desktop Entry group. A plain search of the text for the key
  // would find it under [Other] and delete the file.
  std::ofstream(marked) << markedText;

  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, agent);
  // A file that is missing reads as an empty string, so the comparisons below also catch a
  // deletion.
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(text(autostart() + "/editor.desktop"), "[Desktop Entry]\nExec=editor\n");
  EXPECT_EQ(text(theirs), "[Desktop Entry]\nExec=theirs\n");
  EXPECT_EQ(text(inTheWay), "[Desktop Entry]\nExec=mine\n");
  EXPECT_EQ(text(marked), markedText);
  EXPECT_FALSE(fs::exists(stale));
  // One line, about the file that blocks a listed item. The other foreign files are passed over in
  // silence.
  EXPECT_EQ(outputTexts(), std::vector<std::string>{"log \"The login item entry " + inTheWay +
                                                    " could not be kept up to date (a file that "
                                                    "is not ours is in the way)\""});

  // Out of the way, the next write puts ours there.
  fs::remove(inTheWay);
  // The agent is still listed, and adding a listed app writes nothing, so the item is taken out
  // first to make the add a real change that brings the entry with it.
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(false, agent);
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, agent);
  EXPECT_EQ(text(inTheWay), LoginWindow::desktopEntryText(agent));
}

TEST_F(LoginItemsTest, OnlyTheUsersOwnStoreHasAnAutostartFolder) {
  // The rule is an absolute path that ends in pellum/defaults, with or without a slash after it;
  // those two parts are replaced by autostart. A parent folder called pellum-test-1 is not enough,
  // and a relative path gives no folder, which is the empty string.
  EXPECT_EQ(LoginWindow::autostartFolder("/home/u/.config/pellum/defaults"),
            "/home/u/.config/autostart");
  EXPECT_EQ(LoginWindow::autostartFolder("/x/cfg/pellum/defaults/"), "/x/cfg/autostart");
  EXPECT_EQ(LoginWindow::autostartFolder("/tmp/pellum-test-1/defaults"), "");
  EXPECT_EQ(LoginWindow::autostartFolder("pellum/defaults"), "");
  // The test's store is not such a folder: without a chosen folder nothing is written anywhere.
  loginItemsSynchronizer::setAppLaunchesAtLoginForApp(true, "/Applications/X.app");
  EXPECT_FALSE(fs::exists(autostart()));
  LoginWindow::setAutostartFolder("/elsewhere");
  // A chosen folder takes precedence even for a store that would have one of its own.
  EXPECT_EQ(LoginWindow::autostartFolder("/home/u/.config/pellum/defaults"), "/elsewhere");
}

}  // namespace
}  // namespace pellum
