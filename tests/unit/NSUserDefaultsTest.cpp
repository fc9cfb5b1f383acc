/*
 * Checks that the settings store keeps a user's keys through damaged files, killed writers,
 * concurrent processes, failed writes and odd paths. The fixture points the store at a scratch
 * folder, tests write through the process's shared defaults, and a fresh NSUserDefaults or the
 * plain property list reader then looks at the disk. Other processes are either real forks, which
 * can be killed or give up root, or simulated processes of the desktop that have their own shared
 * defaults. Captured log lines are counted to show that trouble is reported once. A key "other"
 * holding "kept" often stands for settings that a write must carry over.
 */
#include "framework/NSUserDefaults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "framework/NSBundle.h"
#include "framework/PropertyList.h"
#include "platform/Process.h"
#include "shared/SettingsDomain.h"
#include "support/BinaryLists.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;
using settings::kDomain;

// Serves as both user and group id when a child of a root test run gives up its rights.
constexpr uid_t kNobody = 65534;

// The stream closes at the end of its statement, so the mode is set on a finished file. Setting it
// outright makes it independent of the umask and lets another user read the file.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0644);
}

// A file that can't be opened gives an empty string, so this does not tell a missing file from an
// empty one.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A domain file holding "other" = "kept" and then body, inside the dictionary.
std::string domainWith(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>other</key><string>kept</string>" +
         body + "</dict></plist>\n";
}

// The temporary files that writes of the domain file at path use, in path's folder.
std::vector<std::string> temporariesBeside(const std::string& path) {
  std::vector<std::string> found;
  fs::path p(path);
  // For a file a.plist the prefix is ".a.plist.tmp-". A folder that can't be listed gives an empty
  // result through ec and no exception.
  std::string prefix = "." + p.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Runs body in a forked child and answers its exit status (0 when body answered 0). The child
// ends itself after a few seconds whatever body does.
int runInChild(const std::function<int()>& body) {
  // Output still in the stdio buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    // _exit runs no destructors and no exit handlers. With a plain return the child would go on
    // through the fixture's teardown and delete the folders the parent is using.
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal answers 128 plus its number, as shells do: one stopped by the alarm,
  // SIGALRM being 14 on Linux, answers 142. A fork or wait that failed answers -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The failures the running test has recorded, so that a child can tell its own.
int failuresSoFar() {
  // The count is useful as a difference: a forked child starts with a copy of the parent's
  // results, so it has to compare with the count taken before the fork.
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Gives each test its own root folder, with the store at "defaults" beneath it. The store folder
// isn't made here, so a test that needs it before the first write must make it. Files that belong
// outside the store go elsewhere under root.
class NSUserDefaultsTest : public test::SimTest {
 protected:
  NSUserDefaultsTest() {
    // mkdtemp writes the chosen letters over the X's in name's own buffer, which is why name is a
    // local string that can be changed.
    std::string name = (std::filesystem::temp_directory_path() / "pellum-defaults-XXXXXX").string();
    root = ::mkdtemp(name.data());
    folder = root + "/defaults";
    NSBundle::setMainBundlePath(PELLUM_AGENT_BUNDLE);
    NSUserDefaults::setStoreFolder(folder);
  }
  ~NSUserDefaultsTest() override {
    // End the process first: its defaults must not write into a folder that is gone.
    desktop.endProcess(*process);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      // A case leaves a folder without write permission, and its entries couldn't be removed by an
      // ordinary user. Links are passed over because fs::permissions follows them: one test makes
      // a link to /etc, whose mode a run as root would otherwise change.
      if (entry.is_directory(ec) && !entry.is_symlink(ec))
        fs::permissions(entry, fs::perms::owner_all, ec);
    }
    fs::remove_all(root, ec);
  }

  std::string path(const std::string& domain = kDomain) const {
    return folder + "/" + domain + ".plist";
  }
  // Asks for the shared object each time, so the answer belongs to the process that is current at
  // the call. Inside a ProcessScope that is the other process.
  static std::shared_ptr<NSUserDefaults> defaults() {
    return NSUserDefaults::standardUserDefaults();
  }
  // The domain as a reader with nothing in memory sees it.
  std::optional<PlistValue::Dictionary> onDisk(const std::string& domain = kDomain) const {
    // A new object is made for each call, so two calls in a row read the disk twice and can differ
    // if someone writes in between.
    return NSUserDefaults(folder).persistentDomainForName(domain);
  }
  // Counts from the last clearOutput, so loops over cases clear the output before they expect
  // exact numbers.
  int logLinesWith(const std::string& text) const {
    int n = 0;
    for (const auto& line : outputTexts()) {
      if (line.rfind("log ", 0) == 0 && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  std::string root;
  std::string folder;
};

// Where a case's file is made, and what it may look at afterwards.
struct CaseFiles {
  std::string root;    // a scratch folder of the case, outside the store
  std::string folder;  // the store folder
  std::string path;    // the domain's file
};

// One row of the table below. The defaults describe a file that can't be read, is moved aside to
// ".unreadable" and is then replaced by a working one, so such a row needs just a name and a make.
// Designated initializers must follow the order of the fields here, which matters when a field is
// added or moved.
struct BadInputCase {
  const char* what;
  // Runs once the store folder exists and before the store looks at it.
  std::function<void(const CaseFiles&)> make;
  // Whether "other" = "kept" is readable and so must survive the write. An unreadable original
  // is kept aside, with one log line.
  bool readable = false;
  // The name it is kept under, beside the file; null when the case looks for it itself.
  const char* keptAs = ".unreadable";
  // Whether the write can reach the disk.
  bool writable = true;
  // Whether the case runs as a user who cannot write the folder.
  bool asOtherUser = false;
  // Checks of the case's own, after the write.
  std::function<void(const CaseFiles&, NSUserDefaults&)> check = {};
  // The one file outside the folder whose contents the write may change (a link's target that
  // holds the settings), relative to the case's root; everything else there stays as it was.
  const char* rewrittenOutside = nullptr;
};

// What is outside the store folder of a case: each entry's kind, mode and contents, by path.
std::map<std::string, std::string> outsideTheFolder(const CaseFiles& f) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(f.root, ec)) {
    std::string p = entry.path().string();
    // The added slash limits the match to the folder's own contents: a sibling such as "defaults2"
    // still counts as outside.
    if (p == f.folder || p.rfind(f.folder + "/", 0) == 0) continue;
    auto status = fs::symlink_status(entry.path(), ec);
    // The text is "kind mode contents" with the mode in decimal, so 0640 shows as 416. The test
    // splits it at the second space. symlink_status describes a link itself and not what it leads
    // to.
    std::string what =
        std::to_string(int(status.type())) + " " + std::to_string(int(status.permissions())) + " ";
    if (status.type() == fs::file_type::regular) what += readText(p);
    if (status.type() == fs::file_type::symlink) what += fs::read_symlink(entry.path(), ec);
    // Keys are relative to the case's root and begin with a slash, in the same form as
    // rewrittenOutside.
    found[p.substr(f.root.size())] = what;
  }
  return found;
}

// A value of the wrong type must look to its reader like a key that isn't there: zero as a number
// and false as a flag.
void expectReadsAsAbsent(const PlistValue& v) {
  EXPECT_EQ(v.floatValue(), 0.0f);
  EXPECT_EQ(v.intValue(), 0);
  EXPECT_FALSE(v.boolValue());
}

// Puts each damaged file in place, reads the domain, writes one key and looks at what is left. In
// the rows, f holds the case's paths and d is the store that made the write, so a check can look
// at both disk and memory.
TEST_F(NSUserDefaultsTest, BadFilesNeitherCrashNorLoseKeysNorTear) {
  using settings::kFlashesScreen;
  using settings::kPlaysSound;
  using settings::kSecondsUntilActivated;
  using settings::kSoundToPlay;
  // Just under the 4 MiB that a settings file may take.
  const std::string bigPadding((4 << 20) - 4096, 'x');
  const BadInputCase cases[] = {
      {.what = "not a property list",
       .make = [](auto& f) { writeFile(f.path, "other = kept;\n"); }},
      {.what = "empty file", .make = [](auto& f) { writeFile(f.path, ""); }},
      {.what = "truncated",
       .make = [](auto& f) { writeFile(f.path, domainWith("").substr(0, 80)); }},
      {.what = "root is an array",
       .make =
           [](auto& f) {
             // A sound property list, but without a dictionary at its root it can't be a domain,
             // so it counts as unreadable.
             writeFile(f.path, "<plist><array><string>kept</string></array></plist>");
           }},
      {.what = "nested too deeply",
       .make =
           [](auto& f) {
             std::string deep = "<key>deep</key>";
             // The tags are balanced, so depth is what is wrong with this file and not its syntax.
             for (int i = 0; i < 5000; ++i) deep += "<array>";
             for (int i = 0; i < 5000; ++i) deep += "</array>";
             writeFile(f.path, domainWith(deep));
           }},
      {.what = "an unreadable file kept before",
       .make =
           [](auto& f) {
             // The usual name is already taken. The new file must go to "-2", and the older one
             // must keep its contents.
             writeFile(f.path + ".unreadable", "older junk");
             writeFile(f.path, "junk");
           },
       .keptAs = ".unreadable-2",
       .check = [](auto& f, auto&) { EXPECT_EQ(readText(f.path + ".unreadable"), "older junk"); }},
      {.what = "string where a number belongs",
       .make =
           [](auto& f) {
             writeFile(f.path, domainWith("<key>secondsUntilActivated</key><string>fast</string>"));
           },
       .readable = true,
       .check = [](auto&,
                   auto& d) { expectReadsAsAbsent(d.objectForKey(kSecondsUntilActivated.key)); }},
      {.what = "array where a flag belongs",
       .make =
           [](auto& f) {
             writeFile(f.path,
                       domainWith("<key>flashesscreen</key><array><integer>1</integer></array>"
                                  "<key>playssound</key><dict/>"));
           },
       .readable = true,
       .check =
           [](auto&, auto& d) {
             expectReadsAsAbsent(d.objectForKey(kFlashesScreen.key));
             expectReadsAsAbsent(d.objectForKey(kPlaysSound.key));
             EXPECT_FALSE(d.objectForKey(kFlashesScreen.key).stringValue());
           }},
      {.what = "NaN and infinities",
       .make =
           [](auto& f) {
             writeFile(f.path, domainWith("<key>secondsUntilActivated</key><real>nan</real>"
                                          "<key>soundToPlay</key><real>+infinity</real>"
                                          "<key>playssound</key><real>-infinity</real>"));
           },
       .readable = true,
       .check =
           [](auto&, auto& d) {
             const PlistValue& delay = d.objectForKey(kSecondsUntilActivated.key);
             // A float can carry NaN, so it passes through there, while the integer reads as 0 and
             // the flag as false. Infinities read as integers stop at the nearest end of the
             // 32-bit range.
             EXPECT_TRUE(std::isnan(delay.floatValue()));
             EXPECT_EQ(delay.intValue(), 0);
             EXPECT_FALSE(delay.boolValue());
             EXPECT_EQ(d.objectForKey(kSoundToPlay.key).intValue(), INT32_MAX);
             EXPECT_EQ(d.objectForKey(kPlaysSound.key).intValue(), INT32_MIN);
           }},
      {.what = "negative and huge numbers",
       .make =
           [](auto& f) {
             // The integer is too large even for 64 bits and must be clamped, not wrapped. 1e999
             // is beyond a double and ends as infinity.
             writeFile(
                 f.path,
                 domainWith("<key>soundToPlay</key><integer>-5</integer>"
                            "<key>flashesscreen</key><integer>99999999999999999999999</integer>"
                            "<key>secondsUntilActivated</key><real>1e999</real>"));
           },
       .readable = true,
       .check =
           [](auto&, auto& d) {
             EXPECT_EQ(d.objectForKey(kSoundToPlay.key).intValue(), -5);
             EXPECT_EQ(d.objectForKey(kSoundToPlay.key).stringValue(), "-5");
             EXPECT_EQ(d.objectForKey(kFlashesScreen.key).intValue(), INT32_MAX);
             EXPECT_TRUE(std::isinf(d.objectForKey(kSecondsUntilActivated.key).floatValue()));
           }},
      {.what = "a NUL inside a string",
       .make =
           [](auto& f) {
             // sizeof counts the literal's closing NUL, hence the minus one. The length has to be
             // given below, because a string built from the bare pointer would end at the inner
             // NUL. The integer is then read from the "3" before it.
             static constexpr char kBody[] = "<key>soundToPlay</key><string>3\0x</string>";
             writeFile(f.path, domainWith(std::string(kBody, sizeof kBody - 1)));
           },
       .readable = true,
       .check = [](auto&, auto& d) { EXPECT_EQ(d.objectForKey(kSoundToPlay.key).intValue(), 3); }},
      {.what = "a file just under the size limit",
       .make =
           [&](auto& f) {
             // The padding is 4,194,304 - 4,096 = 4,190,208 bytes, and the tags around it need far
             // less than the 4,096 left over, so the whole stays under the limit.
             writeFile(f.path, domainWith("<key>padding</key><string>" + bigPadding + "</string>"));
           },
       .readable = true,
       .check =
           [&](auto&, auto& d) {
             const std::string* padding = d.objectForKey("padding").asString();
             ASSERT_TRUE(padding);
             EXPECT_EQ(padding->size(), bigPadding.size());
           }},
      {.what = "over the size limit",
       .make =
           [](auto& f) {
             writeFile(f.path, domainWith(""));
             // Growing a file this way fills it with zero bytes. 100 << 20 is the 104,857,600 that
             // the log line must name.
             fs::resize_file(f.path, 100 << 20);
           },
       .check =
           [&](auto&, auto&) {
             EXPECT_EQ(logLinesWith("was not read: 104857600 bytes, more than"), 1);
           }},
      {.what = "one byte over the size limit",
       .make =
           [&](auto& f) {
             writeFile(f.path, domainWith("<key>padding</key><string>" + bigPadding + "</string>"));
             // Takes the size that the previous rows showed to be readable up to 4,194,305 bytes,
             // one past the limit.
             fs::resize_file(f.path, (4 << 20) + 1);
           },
       .check = [&](auto&, auto&) { EXPECT_EQ(logLinesWith("was not read"), 1); }},
      {.what = "more values than a list may hold",
       .make =
           [](auto& f) {
             std::string many = "<key>many</key><array>";
             // The loop runs through 65536 inclusive, which makes 65,537 values in the array, one
             // more than the limit in the log line.
             for (int i = 0; i <= 65536; ++i) many += "<true/>";
             writeFile(f.path, domainWith(many + "</array>"));
           },
       .check = [&](auto&,
                    auto&) { EXPECT_EQ(logLinesWith("was not read: more than 65536 values"), 1); }},
      {.what = "130 bytes of a binary list that stand for four million values",
       .make = [](auto& f) { writeFile(f.path, test::doublingBinaryList(22)); }},
      {.what = "a folder where the file should be",
       .make =
           [](auto& f) {
             // A folder is moved aside whole, so the file within it must turn up under the new
             // name.
             fs::create_directory(f.path);
             writeFile(f.path + "/inside", "mine");
           },
       .check = [](auto& f, auto&) { EXPECT_EQ(readText(f.path + ".unreadable/inside"), "mine"); }},
      {.what = "a FIFO where the file should be",
       .make = [](auto& f) { ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); }},
      {.what = "a symbolic link to a property list elsewhere",
       .make =
           [](auto& f) {
             fs::create_directory(f.root + "/dotfiles");
             writeFile(f.root + "/dotfiles/pellum.plist", domainWith(""));
             // This mode differs from the 0644 of writeFile and from the 0600 that the store gives
             // new files, so a target that was replaced and not rewritten would show in the
             // comparison of modes.
             fs::permissions(f.root + "/dotfiles/pellum.plist", fs::perms(0640));
             fs::create_symlink(f.root + "/dotfiles/pellum.plist", f.path);
           },
       .readable = true,
       .check =
           [](auto& f, auto&) {
             // Written through the link, in place: the link still leads to the settings.
             EXPECT_TRUE(fs::is_symlink(f.path));
             auto target = plist::readFile(f.root + "/dotfiles/pellum.plist");
             ASSERT_TRUE(target);
             EXPECT_EQ(target->objectForKey("written").doubleValue(), 2.5);
             EXPECT_EQ(target->objectForKey("other"), PlistValue("kept"));
           },
       .rewrittenOutside = "/dotfiles/pellum.plist"},
      {.what = "a symbolic link to a text file elsewhere",
       .make =
           [](auto& f) {
             fs::create_directory(f.root + "/dotfiles");
             writeFile(f.root + "/dotfiles/notes.txt", "other = kept;\n");
             // The link is relative, so it is resolved from the folder it lies in. Kept under
             // another name in that same folder, it still leads to the same place.
             fs::create_symlink("../dotfiles/notes.txt", f.path);
           },
       .check =
           [](auto& f, auto&) {
             // The link is what is kept aside; what it leads to is not touched.
             EXPECT_EQ(fs::read_symlink(f.path + ".unreadable"), "../dotfiles/notes.txt");
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.path)));
           }},
      {.what = "a dangling symbolic link",
       .make = [](auto& f) { fs::create_symlink(f.root + "/nowhere", f.path); },
       .check =
           [](auto& f, auto&) {
             // is_symlink looks at the link itself and is true even when its target is missing.
             // The last check makes sure the write did not create that target through the link.
             EXPECT_TRUE(fs::is_symlink(f.path + ".unreadable"));
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.path)));
             EXPECT_FALSE(fs::exists(f.root + "/nowhere"));
           }},
      {.what = "a symbolic link to a folder",
       .make =
           [](auto& f) {
             fs::create_directory(f.root + "/elsewhere");
             fs::create_symlink(f.root + "/elsewhere", f.path);
           },
       .check =
           [](auto& f, auto&) {
             EXPECT_TRUE(fs::is_symlink(f.path + ".unreadable"));
             EXPECT_TRUE(fs::is_empty(f.root + "/elsewhere"));
           }},
      {.what = "an unwritable folder",
       .make =
           [](auto& f) {
             // The file has to be made first, since the folder takes no new entries once its mode
             // is 0555.
             writeFile(f.path, domainWith(""));
             ::chmod(f.folder.c_str(), 0555);
           },
       .readable = true,
       .writable = false,
       .asOtherUser = true,
       .check =
           [](auto& f, auto& d) {
             EXPECT_EQ(d.objectForKey("written").doubleValue(), 2.5);  // kept in memory
             EXPECT_FALSE(d.synchronize());
             EXPECT_EQ(d.objectForKey("written").doubleValue(), 2.5);
             // Read on either side of the failed synchronize, the new value is still in memory,
             // while the file has kept its old bytes.
             EXPECT_EQ(readText(f.path), domainWith(""));
           }},
  };

  // A folder for each case keeps files set aside by one from changing the names the next one gets.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaseFiles files;
    files.root = root + "/case" + std::to_string(index++);
    files.folder = files.root + "/defaults";
    files.path = files.folder + "/" + kDomain + ".plist";
    fs::create_directories(files.folder);
    c.make(files);
    desktop.clearOutput();
    // Taken after make, so that what the case itself put outside the store isn't counted as a
    // change.
    auto outside = outsideTheFolder(files);

    // A lambda, so the same checks can run here or in a child. An ASSERT that fails inside it
    // leaves just the lambda, and the loop goes on with the next case.
    auto run = [&] {
      NSUserDefaults::setStoreFolder(files.folder);
      auto d = defaults();
      auto domain = d->persistentDomainForName(kDomain);
      if (c.readable) {
        ASSERT_TRUE(domain);
        EXPECT_EQ(domain->at("other"), PlistValue("kept"));
        EXPECT_EQ(d->objectForKey("other"), PlistValue("kept"));
      } else {
        // Reading must already answer nothing for a broken file, before a write has put a good one
        // in its place.
        EXPECT_FALSE(domain);
        EXPECT_TRUE(d->objectForKey("other").isNone());
      }
      // 2.5 is exact in binary, so the checks can compare it with equality after it has been
      // through text.
      d->setObjectForKey(PlistValue(2.5), "written");

      // The file parses afterwards, and holds the other key where it was readable.
      auto after = NSUserDefaults(files.folder).persistentDomainForName(kDomain);
      ASSERT_TRUE(after);
      // In the unwritable case the untouched original is what is read here: "other" is there and
      // "written" is not.
      EXPECT_EQ(after->count("other"), c.readable ? 1u : 0u);
      EXPECT_EQ(after->count("written"), c.writable ? 1u : 0u);
      EXPECT_TRUE(temporariesBeside(files.path).empty());
      EXPECT_EQ(logLinesWith("Could not save"), c.writable ? 0 : 1);
      EXPECT_EQ(logLinesWith("could not be read"), c.readable ? 0 : 1);
      if (!c.readable && c.keptAs != nullptr) {
        // Asks about the entry itself. Following it would report a dangling link that was kept
        // aside as missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(files.path + c.keptAs)));
      }
      if (c.check) c.check(files, *d);
      auto outsideAfter = outsideTheFolder(files);
      if (c.rewrittenOutside != nullptr) {
        // Its kind and mode stay; its contents are the settings.
        std::string& before = outside[c.rewrittenOutside];
        std::string& after = outsideAfter[c.rewrittenOutside];
        // Cuts each text just before its second space, leaving kind and mode, as in "416" for 0640
        // after the kind. The new contents are then copied into the earlier snapshot, so the
        // comparison of whole maps that follows allows this one change and no other.
        EXPECT_EQ(after.substr(0, after.find(' ', after.find(' ') + 1)),
                  before.substr(0, before.find(' ', before.find(' ') + 1)));
        before = after;
      }
      EXPECT_EQ(outsideAfter, outside);
    };

    if (!c.asOtherUser) {
      run();
      continue;
    }
    // Root writes anywhere: the folder is unwritable only to someone else.
    int failuresBefore = failuresSoFar();
    // The child inherits the files and the results so far, and can give up root without affecting
    // the tests that follow.
    int status = runInChild([&] {
      if (geteuid() == 0) {
        // mkdtemp makes the root folder for its owner alone, so the other user couldn't get
        // through it. The walk starts at the case's folder, opens it and then root, and stops at
        // root's parent, whose path is shorter. The store folder lies below the start and keeps
        // its 0555.
        for (fs::path p = files.root; p.string().size() >= root.size(); p = p.parent_path()) {
          ::chmod(p.c_str(), 0755);
        }
        // The group goes first, because a process that has given up root may no longer change it.
        // Status 3 tells a failed switch from a failed check.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 3;
      }
      run();
      // Failures recorded in the child stay in its memory, so the exit status is what brings them
      // to the parent.
      return failuresSoFar() > failuresBefore ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "the case failed in its own process";
  }
}

// Restores the process's locale when it goes.
class LocaleScope {
 public:
  // With a null name setlocale just answers the current locale. The answer is copied because a
  // later call may overwrite the buffer it points to.
  LocaleScope() : old_(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleScope() { std::setlocale(LC_ALL, old_.c_str()); }

 private:
  std::string old_;
};

TEST_F(NSUserDefaultsTest, NumbersAreTheSameUnderADecimalCommaLocale) {
  LocaleScope restore;
  // Leaving here is fine for the locale too, as restore is already in place.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 missing";
  // Makes sure the locale really writes a comma, since otherwise the rest would pass without
  // testing anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const char* key = settings::kSecondsUntilActivated.key;

  // 1.5 and 0.75 are exact in binary, so the equality checks show a fault of the text form and not
  // of rounding.
  defaults()->setObjectForKey(PlistValue(1.5f), key);
  EXPECT_NE(readText(path()).find("<real>1.5</real>"), std::string::npos) << readText(path());
  ASSERT_TRUE(onDisk());
  EXPECT_EQ(onDisk()->at(key).floatValue(), 1.5f);

  // Another process, under the same locale, reads 1.5 from the file and writes 0.75.
  int status = runInChild([&] {
    // The locale comes along through the fork. Status 2 means it did not, and status 1 that the
    // number was read wrongly.
    if (std::localeconv()->decimal_point[0] != ',') return 2;
    // Drops the shared object inherited from the parent, which holds 1.5 in memory. Without this
    // the child would check that copy and not the file.
    process->setShared<NSUserDefaults>(nullptr);
    auto fresh = defaults();
    if (fresh->objectForKey(key).floatValue() != 1.5f) return 1;
    fresh->setObjectForKey(PlistValue(0.75f), key);
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent's memory still holds 1.5, so it has to read the store again to see the child's
  // number.
  EXPECT_TRUE(defaults()->synchronize());
  EXPECT_EQ(defaults()->objectForKey(key).floatValue(), 0.75f);
}

TEST_F(NSUserDefaultsTest, AKilledWriterLeavesTheOldOrTheNewFile) {
  // Makes the file before the first fork, so each killed writer has an old version that must
  // survive.
  defaults()->setObjectForKey(PlistValue("kept"), "other");
  std::random_device seed;
  unsigned s = seed();
  std::mt19937 random(s);
  // Nanoseconds, so the kill comes up to 4 ms after the child reports, at a different point of its
  // writes each time.
  std::uniform_int_distribution<long> delayNanos(0, 4'000'000);
  int killsThatLeftATemporary = 0;
  for (int kill = 0; kill < 200; ++kill) {
    // The seed is shown with a failure so that the same delays can be drawn again, though the
    // scheduling will still differ.
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(s));
    // The child sends a byte through this pipe when its first write is done, so the kill lands
    // among later writes and not during startup.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      auto d = defaults();
      // Sizes change from write to write, so a torn file could not pass as a whole one.
      for (int n = 0;; ++n) {
        // The lengths go 0, 997, 1994 and so on up to 19,940 at n = 20, then wrap to 937 at n =
        // 21, so longer and shorter files follow each other.
        d->setObjectForKey(PlistValue(std::string(static_cast<size_t>(n * 997 % 20000), 'x')),
                           "padding");
        if (n == 0 && write(ready[1], "r", 1) != 1) _exit(1);
      }
    }
    // With the parent's own write end closed, a child that dies early gives end of file here, and
    // the read fails at once instead of hanging.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    struct timespec pause {
      0, delayNanos(random)
    };
    nanosleep(&pause, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that left through _exit because it couldn't report would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string error;
    auto file = plist::readFile(path(), &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->objectForKey("other"), PlistValue("kept"));
    EXPECT_TRUE(file->objectForKey("padding").asString());
    auto seen = onDisk();
    ASSERT_TRUE(seen);
    // The plain reader and a fresh store must agree on the whole dictionary, so the store has
    // neither repaired nor dropped anything on the way in.
    EXPECT_EQ(*seen, *file->asDictionary());
    // A leftover is allowed, since a killed process can't clean up. How often it happens depends
    // on timing, so it is printed and not checked.
    if (!temporariesBeside(path()).empty()) ++killsThatLeftATemporary;
  }
  std::printf("[ figures  ] %d of 200 kills left a temporary file behind\n",
              killsThatLeftATemporary);
  // The next write clears what killed writers left.
  defaults()->setObjectForKey(PlistValue(1), "after");
  EXPECT_TRUE(temporariesBeside(path()).empty());
  EXPECT_EQ(onDisk()->at("other"), PlistValue("kept"));
}

// Both children start without a file and write at the same time. If a save put down just what its
// own process had in memory, or two saves overlapped between reading and replacing the file, keys
// of the other writer would be gone.
TEST_F(NSUserDefaultsTest, WritersInTwoProcessesKeepEachOthersKeys) {
  constexpr int kKeysEach = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      for (int n = 0; n < kKeysEach; ++n) {
        // The writer's number is part of the key, as in "w0-7" and "w1-7", so the two sets can't
        // overlap.
        defaults()->setObjectForKey(PlistValue(n),
                                    "w" + std::to_string(w) + "-" + std::to_string(n));
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto domain = onDisk();
  ASSERT_TRUE(domain);
  // Two writers with 40 keys each must leave 80.
  EXPECT_EQ(domain->size(), 2u * kKeysEach);
}

TEST_F(NSUserDefaultsTest, SynchronizeSeesWhatAnotherProcessWrote) {
  using settings::kFlashesScreen;
  using settings::kIgnoredApps;
  using settings::kSecondsUntilActivated;
  // The test's process is the agent; the pane is a second process of the desktop.
  Process& pane = desktop.startProcess("pane", [&] { NSUserDefaults::setStoreFolder(folder); });
  // Makes the pane the current process for the length of the call, so body gets the pane's
  // defaults and not the agent's. The agent is current again when the scope ends.
  auto inPane = [&](const std::function<void(NSUserDefaults&)>& body) {
    ProcessScope scope(pane);
    body(*defaults());
  };

  EXPECT_TRUE(defaults()->objectForKey(kSecondsUntilActivated.key).isNone());
  EXPECT_FALSE(defaults()->persistentDomainForName(kDomain));
  inPane([](auto& d) {
    EXPECT_FALSE(d.persistentDomainForName(kDomain));
    d.setPersistentDomainForName({{kSecondsUntilActivated.key, PlistValue(1.5f)}}, kDomain);
  });
  // Seen once the agent re-reads the store, not before.
  EXPECT_TRUE(defaults()->objectForKey(kSecondsUntilActivated.key).isNone());
  EXPECT_TRUE(defaults()->synchronize());
  EXPECT_EQ(defaults()->objectForKey(kSecondsUntilActivated.key).floatValue(), 1.5f);

  // The pane writes again, then the agent writes one key without re-reading first: both stay.
  inPane([](auto& d) {
    // Setting a whole domain drops keys that aren't in it, so the pane starts from a copy of the
    // present one and adds to that.
    auto domain = *d.persistentDomainForName(kDomain);
    domain[kFlashesScreen.key] = PlistValue(1);
    d.setPersistentDomainForName(domain, kDomain);
  });
  PlistValue::Array ignored(settings::kIgnoredApps.defaultNames.begin(),
                            settings::kIgnoredApps.defaultNames.end());
  defaults()->setObjectForKey(PlistValue(ignored), kIgnoredApps.key);
  inPane([&](auto& d) {
    auto domain = d.persistentDomainForName(kDomain);
    ASSERT_TRUE(domain);
    // The three are the delay, the flash flag and the ignored list. The agent had not yet seen the
    // flag when it wrote the list, so its save must have taken in what was on disk.
    EXPECT_EQ(domain->size(), 3u);
    EXPECT_EQ(domain->at(kIgnoredApps.key), PlistValue(ignored));
    EXPECT_EQ(domain->at(kFlashesScreen.key), PlistValue(1));
  });

  // A whole domain replaces what was there.
  inPane([](auto& d) { d.setPersistentDomainForName({{"currentVersion", "0.1.0"}}, kDomain); });
  // Keys that another process removed must leave the agent's memory as well, and not be written
  // back by it.
  EXPECT_TRUE(defaults()->synchronize());
  EXPECT_TRUE(defaults()->objectForKey(kIgnoredApps.key).isNone());
  EXPECT_TRUE(defaults()->objectForKey(kSecondsUntilActivated.key).isNone());
  EXPECT_EQ(onDisk(), (PlistValue::Dictionary{{"currentVersion", "0.1.0"}}));
  // Other domains are apart, and one that never was written reads as none.
  inPane([](auto& d) {
    d.setPersistentDomainForName({{"AutoLaunchedApplicationDictionary", PlistValue::Array{}}},
                                 "loginwindow");
  });
  EXPECT_TRUE(onDisk("loginwindow"));
  EXPECT_FALSE(onDisk("com.example.never"));
  // Writing another domain has not added to this one, which still holds just the version.
  EXPECT_EQ(onDisk()->size(), 1u);
}

// Stands in for a writer that is in the middle of a save when the agent reads. The pause hook
// plays that writer: each time the store waits before reading again, the hook puts the next state
// of the file in place.
TEST_F(NSUserDefaultsTest, ASaveInProgressIsReadAgainAndNeitherSetAsideNorReplaced) {
  using settings::kSecondsUntilActivated;
  const std::string before = domainWith("<key>secondsUntilActivated</key><real>0.5</real>");
  const std::string saved = domainWith("<key>secondsUntilActivated</key><real>1</real>");
  struct Case {
    const char* what;
    std::string first;  // what the file holds at the re-read
    // What the writer has written by the nth pause (from 0); none: nothing more.
    std::function<std::optional<std::string>(int)> byPause;
    // Counts calls of the hook, so it shows how many times the store waited before it had an
    // answer or gave up.
    int pauses;   // that the re-read takes
    float delay;  // what the re-read leaves in memory
  };
  // The third row goes from nothing to one third, two thirds and the whole text, which takes three
  // pauses. The fourth grows by a character per pause, and after five the store stops and keeps
  // the 0.5 it had. In the last nothing changes during the first pause, so the file is taken as
  // broken at once and the delay reads 0.
  const Case cases[] = {
      {"half written, done by the first pause", saved.substr(0, saved.size() / 2),
       [&](int) { return saved; }, 1, 1.0f},
      {"truncated, done by the third pause", "",
       [&](int n) { return n < 2 ? saved.substr(0, saved.size() * (n + 1) / 3) : saved; }, 3, 1.0f},
      {"still being written after every pause", "",
       [&](int n) { return saved.substr(0, static_cast<size_t>(n + 1)); }, 5, 0.5f},
      {"broken, and staying so", saved.substr(0, 40), [](int) { return std::nullopt; }, 1, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also clears a file that an earlier case had set aside.
    fs::remove_all(folder);
    NSUserDefaults::setStoreFolder(folder);
    fs::create_directories(folder);
    writeFile(path(), before);
    // Brings 0.5 into memory while the file is whole. It is the value to fall back on when the new
    // text can't be read yet.
    ASSERT_TRUE(defaults()->synchronize());
    ASSERT_EQ(defaults()->objectForKey(kSecondsUntilActivated.key).floatValue(), 0.5f);
    desktop.clearOutput();

    int pauses = 0;
    // The hook refers to variables of this pass of the loop, so it must be replaced or cleared
    // before it can be called after they are gone.
    NSUserDefaults::setPauseBeforeRereading([&] {
      if (auto text = c.byPause(pauses)) writeFile(path(), *text);
      ++pauses;
    });
    writeFile(path(), c.first);
    defaults()->synchronize();
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(defaults()->objectForKey(kSecondsUntilActivated.key).floatValue(), c.delay);

    // The agent writes its default list meanwhile.
    defaults()->setObjectForKey(PlistValue(PlistValue::Array{"Finder"}), "ignored");
    // In the table a delay of 0 marks the one broken row. A file that is still changing must not
    // be moved aside, because its writer is about to finish it.
    bool broken = c.delay == 0.0f;
    EXPECT_EQ(fs::exists(path() + ".unreadable"), broken);
    EXPECT_EQ(logLinesWith("could not be read"), broken ? 1 : 0);
    if (broken) {
      // Found broken once: the write paused no more.
      EXPECT_EQ(pauses, c.pauses);
      continue;
    }
    // The save finishes; whatever waited in memory joins it then.
    NSUserDefaults::setPauseBeforeRereading({});
    // Needed where the save was still going on: five characters are in the file then. In the first
    // two rows the file is already whole and holds "ignored", so it is left alone.
    if (!plist::readFile(path())) writeFile(path(), saved);
    EXPECT_TRUE(defaults()->synchronize());
    auto domain = onDisk();
    ASSERT_TRUE(domain);
    // Holds keys from both sides: the delay and "other" from the finished save, and "ignored" from
    // the agent.
    EXPECT_EQ(*domain, (PlistValue::Dictionary{{kSecondsUntilActivated.key, PlistValue(1.0)},
                                               {"other", PlistValue("kept")},
                                               {"ignored", PlistValue::Array{"Finder"}}}));
    EXPECT_EQ(defaults()->objectForKey(kSecondsUntilActivated.key).floatValue(), 1.0f);
  }
  // The broken row leaves the loop body through continue with its hook still set, so it is taken
  // out here.
  NSUserDefaults::setPauseBeforeRereading({});
}

// An empty PlistValue means no value. Set for a key it removes that key, and inside an array or a
// dictionary it is dropped before the rest is saved.
TEST_F(NSUserDefaultsTest, NoneRemovesAKeyAndIsLeftOutOfCollections) {
  defaults()->setObjectForKey(PlistValue(1), "a");
  defaults()->setObjectForKey(PlistValue(PlistValue::Array{PlistValue(), PlistValue("x")}), "b");
  defaults()->setObjectForKey(PlistValue(), "a");
  EXPECT_TRUE(defaults()->objectForKey("a").isNone());
  // The array went in with two elements and comes back with one.
  EXPECT_EQ(onDisk(),
            (PlistValue::Dictionary{{"b", PlistValue(PlistValue::Array{PlistValue("x")})}}));
  defaults()->setPersistentDomainForName({{"c", PlistValue()}, {"d", PlistValue(2)}}, kDomain);
  EXPECT_EQ(onDisk(), (PlistValue::Dictionary{{"d", PlistValue(2)}}));
}

TEST_F(NSUserDefaultsTest, AFailedWriteIsLoggedOnceAndRetriedBySynchronize) {
  // A file where a folder of the path belongs makes every write fail, root or not.
  std::string blocked = root + "/blocked";
  // Permissions alone would not stop root, but nobody can make a folder beneath a regular file.
  writeFile(blocked, "");
  NSUserDefaults::setStoreFolder(blocked + "/defaults");
  defaults()->setObjectForKey(PlistValue(1), "a");
  defaults()->setObjectForKey(PlistValue(2), "b");
  EXPECT_FALSE(defaults()->synchronize());
  // Two writes and a synchronize have failed by now, and together they give one line.
  EXPECT_EQ(logLinesWith("Could not save the settings domain com.vantorel.pellum"), 1);
  EXPECT_EQ(defaults()->objectForKey("a"), PlistValue(1));
  // Both values are readable from memory although no file exists.
  EXPECT_EQ(defaults()->persistentDomainForName(kDomain)->size(), 2u);

  fs::remove(blocked);
  // With the obstacle gone, one call must make the folder and save everything that was waiting,
  // without a new write to set it off.
  EXPECT_TRUE(defaults()->synchronize());
  auto written = NSUserDefaults(blocked + "/defaults").persistentDomainForName(kDomain);
  EXPECT_EQ(written, (PlistValue::Dictionary{{"a", PlistValue(1)}, {"b", PlistValue(2)}}));
  EXPECT_EQ(logLinesWith("Could not save"), 1);
}

TEST_F(NSUserDefaultsTest, NamesThatCouldLeaveTheFolderAreRefused) {
  // The length 8 keeps the inner NUL: three letters, the NUL and four more. Without it the name
  // would be plain "nul". The last name is refused for its length, as its letters are harmless.
  const std::string names[] = {"",
                               "../escape",
                               "a/b",
                               "/etc/x",
                               ".hidden",
                               "..",
                               std::string("nul\0byte", 8),
                               std::string(201, 'n')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    defaults()->setPersistentDomainForName({{"k", PlistValue(1)}}, name);
    // The second attempt with the same name is there for the log count: sixteen attempts on eight
    // names must give seven lines.
    defaults()->setPersistentDomainForName({{"k", PlistValue(2)}}, name);
    EXPECT_FALSE(defaults()->persistentDomainForName(name));
  }
  std::error_code ec;
  // The folder may be missing or empty, but nothing may be in it.
  EXPECT_FALSE(fs::exists(folder, ec) && !fs::is_empty(folder, ec));
  // Where "../escape" would have ended up if it had been joined to the folder as it stands.
  EXPECT_FALSE(fs::exists(root + "/escape.plist"));
  // One line for each refused name; the empty one has nothing to say.
  EXPECT_EQ(logLinesWith("Refused the settings domain name"), 7);
  defaults()->setPersistentDomainForName({{"k", PlistValue(1)}}, "good.name-1");
  EXPECT_TRUE(onDisk("good.name-1"));
}

TEST_F(NSUserDefaultsTest, FoldersAndFilesAreTheUsersAlone) {
  std::string nested = root + "/a/b/defaults";
  NSUserDefaults::setStoreFolder(nested);
  defaults()->setObjectForKey(PlistValue(1), "k");
  // All three levels are made by the store on its way to the file, and each must be 0700, not just
  // the last one. The file itself must be 0600.
  for (const std::string& p : {root + "/a", root + "/a/b", nested}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_EQ(fs::status(nested + "/" + kDomain + ".plist").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Sets or clears an environment variable for the life of the object.
class EnvironmentScope {
 public:
  // A null value removes the variable, which is different from setting it to an empty string. The
  // name is kept as a pointer and not copied, so it must outlive the object, as a literal does.
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    // Copied, because setting the variable may invalidate what getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Each row makes a home and perhaps one link, then writes through the store folder. A link that
// leads out of the home is refused, while one that stays in it, or a folder outside that was named
// directly, is used.
TEST_F(NSUserDefaultsTest, AFolderLinkedOutsideTheHomeIsRefusedWithOneLine) {
  struct Case {
    const char* what;
    const char* home;    // HOME, under the test's root
    const char* link;    // made under the root, leading to target
    const char* target;  // under the root, or absolute
    const char* folder;  // the store folder, under the root
    bool used;
  };
  const Case cases[] = {
      {"the settings folder is a link to /etc", "/home", "/home/.config/pellum/defaults", "/etc",
       "/home/.config/pellum/defaults", false},
      {"a folder above it is a link outside the home", "/home", "/home/.config/pellum", "/system",
       "/home/.config/pellum/defaults", false},
      {"a link into the home's own dotfiles", "/home", "/home/.config/pellum",
       "/home/dotfiles/pellum", "/home/.config/pellum/defaults", true},
      {"the home itself reached through a link", "/homelink", "/homelink", "/home",
       "/homelink/.config/pellum/defaults", true},
      {"a folder named outright outside the home", "/home", nullptr, nullptr, "/srv/defaults",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance from the start of the array is the row's index, which gives each row a tree of
    // its own.
    std::string base = root + "/" + std::to_string(&c - cases);
    fs::create_directories(base + "/home/.config");
    fs::create_directories(base + "/home/dotfiles/pellum");
    fs::create_directories(base + "/system");
    std::string target;
    if (c.link != nullptr) {
      // The other targets are moved under the row's own folder, but /etc is meant as the real one.
      target = c.target[0] == '/' && std::string(c.target) != "/etc" ? base + c.target : c.target;
      fs::create_directories(fs::path(base + c.link).parent_path());
      fs::create_directory_symlink(target, base + c.link);
    }
    std::string etcFile = std::string("/etc/") + kDomain + ".plist";
    // The end of the loop takes a file here for one the test wrote and removes it, so it must be
    // certain beforehand that none exists.
    ASSERT_FALSE(fs::exists(etcFile));
    EnvironmentScope home("HOME", (base + c.home).c_str());
    NSUserDefaults::setStoreFolder(base + c.folder);
    desktop.clearOutput();

    defaults()->setObjectForKey(PlistValue(1), "a");
    defaults()->setObjectForKey(PlistValue(2), "b");
    // Two writes and a synchronize were refused by now, yet the refusal must be logged once, and
    // not as a failed save as well.
    EXPECT_EQ(defaults()->synchronize(), c.used);
    EXPECT_EQ(defaults()->objectForKey("b"), PlistValue(2)) << "kept in memory";
    EXPECT_EQ(logLinesWith("Refused the settings folder"), c.used ? 0 : 1);
    EXPECT_EQ(logLinesWith("Could not save"), 0);
    auto written = NSUserDefaults(base + c.folder).persistentDomainForName(kDomain);
    if (c.used) {
      ASSERT_TRUE(written);
      EXPECT_EQ(written->size(), 2u);
    } else {
      EXPECT_FALSE(written);
      // /etc has contents of its own and can't be tested for being empty, so the check of etcFile
      // covers that row.
      if (target != "/etc") {
        EXPECT_TRUE(fs::is_empty(target)) << "nothing written where it leads";
      }
    }
    if (fs::exists(etcFile)) {
      fs::remove(etcFile);
      ADD_FAILURE() << "written into /etc";
    }
  }
}

// A folder set in the process comes first, then PELLUM_DEFAULTS_DIR, then XDG_CONFIG_HOME, then
// .config in HOME. An empty PELLUM_DEFAULTS_DIR counts as unset, and a relative XDG_CONFIG_HOME is
// passed over in favour of HOME.
TEST_F(NSUserDefaultsTest, TheStoreFolderComesFromTheProcessThenTheEnvironment) {
  struct Case {
    const char* explicitFolder;
    const char* configHome;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/pellum", "/cfg", "/home/u", "/srv/pellum"},
      {"", "/cfg", "/home/u", "/cfg/pellum/defaults"},
      {nullptr, "/cfg", "/home/u", "/cfg/pellum/defaults"},
      {nullptr, "relative/cfg", "/home/u", "/home/u/.config/pellum/defaults"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/pellum/defaults"},
  };
  // Clears the folder the fixture has set, which would otherwise win over the variables in each
  // row.
  NSUserDefaults::setStoreFolder("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EnvironmentScope a("PELLUM_DEFAULTS_DIR", c.explicitFolder);
    EnvironmentScope b("XDG_CONFIG_HOME", c.configHome);
    EnvironmentScope h("HOME", c.home);
    EXPECT_EQ(NSUserDefaults::storeFolder(), c.expected);
  }
  EnvironmentScope a("PELLUM_DEFAULTS_DIR", "/srv/pellum");
  // Now both are given, and the process's own folder must win over the variable.
  NSUserDefaults::setStoreFolder(folder);
  EXPECT_EQ(NSUserDefaults::storeFolder(), folder);
  EXPECT_EQ(defaults()->description(), "NSUserDefaults <" + folder + ">");
}

}  // namespace
}  // namespace pellum
