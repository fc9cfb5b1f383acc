/*
 * Tests the file helpers against a real temporary folder: replacing a file in one step, making
 * missing folders, and splitting and joining paths. The first two run as tables of cases that put
 * something at a path, call the helper, and compare the result, the error text, the contents and
 * the mode bits. The umask, the file size limit and the signal handling changed along the way
 * belong to the whole process, so each is put back. The path tests work on strings alone and need
 * no folder.
 */
#include "framework/Files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "framework/NSPathUtilities.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits with setuid, setgid and sticky, without the file type. A path that
// cannot be read gives 0, which matches no mode expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names starting with a dot are listed too, so a forgotten temporary file would show up.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// A fresh folder for each test, and a umask that would spoil any mode the code did not set
// itself.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::string pattern = (fs::temp_directory_path() / "pellum-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    root = ::mkdtemp(pattern.data());
    // Under this mask a file simply created with 0644 would end up as 0600.
    oldMask = ::umask(0077);
  }
  ~FilesTest() override {
    ::umask(oldMask);
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  mode_t oldMask;
};

TEST_F(FilesTest, AnAtomicWriteLeavesTheNewFileWithItsModeOrTheOldOneAndNoTemporary) {
  // What is at the path before, "" for nothing; a folder for "folder".
  struct Case {
    const char* what;
    std::string before;
    std::string bytes;
    mode_t mode;
    std::function<void()> prepare;  // may break the write
    const char* error;              // nullptr: the write succeeds
  };
  const std::string path = root + "/settings.plist";
  // 1 MiB, far above the 4096 bytes that the failing case allows.
  const std::string big(1 << 20, 'x');
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  const Case cases[] = {
      {"a new file, private", "", "new", 0600, nullptr, nullptr},
      {"a new file, readable by all whatever the umask", "", "new", 0644, nullptr, nullptr},
      {"an old file is replaced, mode and all", "old", std::string("n\0ul", 4), 0600, nullptr,
       nullptr},
      {"empty bytes make an empty file", "old", "", 0644, nullptr, nullptr},
      {"a file too big for the limit fails part way", "old", big, 0600,
       [&] {
         // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
         // ignored the write fails with an error instead.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit small = oldLimit;
         // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
         // without privileges.
         small.rlim_cur = 4096;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       "File too large"},
      {"a folder in the way cannot be renamed over", "folder", "new", 0600, nullptr,
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts with nothing at the path, whatever the one before it left.
    fs::remove_all(path, ec);
    if (c.before == "folder") {
      fs::create_directory(path);
    } else if (!c.before.empty()) {
      std::ofstream(path) << c.before;
      ::chmod(path.c_str(), 0640);
    }
    // Runs last, so that the old file is written before the size limit applies.
    if (c.prepare) c.prepare();
    std::string error;
    bool ok = files::writeAtomically(path, c.bytes, c.mode, &error);
    ::setrlimit(RLIMIT_FSIZE, &oldLimit);
    // Put back before the checks, like the limit, so that neither affects what the checks do.
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(ok, c.error == nullptr) << error;
    // Only the file itself is in the folder: no temporary is left, whichever way it went.
    EXPECT_EQ(namesIn(root), std::set<std::string>{"settings.plist"});
    if (c.error == nullptr) {
      EXPECT_EQ(contents(path), c.bytes);
      EXPECT_EQ(modeOf(path), c.mode);
    } else {
      EXPECT_EQ(error, c.error);
      if (c.before == "folder") {
        EXPECT_TRUE(fs::is_directory(path));
      } else {
        // A write that failed part way must leave the old bytes and the old 0640, not a mixture.
        EXPECT_EQ(contents(path), c.before);
        EXPECT_EQ(modeOf(path), 0640u);
      }
    }
  }
  std::string error;
  // The parent folder is not made on the way; its absence is an error.
  EXPECT_FALSE(files::writeAtomically(root + "/missing/x.plist", "x", 0600, &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_EQ(files::temporaryPrefix(path), ".settings.plist.tmp-");
}

TEST_F(FilesTest, MakeFoldersMakesWhatIsMissingAndSaysWhatIsInTheWay) {
  fs::create_directories(root + "/kept");
  ::chmod((root + "/kept").c_str(), 0755);
  std::ofstream(root + "/file") << "x";
  fs::create_directory_symlink(root + "/kept", root + "/link");
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  struct Case {
    std::string path;
    const char* failure;  // the folder and reason, nullptr when it is made
    // Given as real paths: a folder made through the link is looked for under /kept.
    std::vector<std::string> made;
  };
  const Case cases[] = {
      {root + "/a/b/c", nullptr, {root + "/a", root + "/a/b", root + "/a/b/c"}},
      {root + "/kept", nullptr, {}},
      {root + "//kept/./d/", nullptr, {root + "/kept/d"}},
      {root + "/link/e", nullptr, {root + "/kept/e"}},
      {root + "/file", "/file: Not a directory", {}},
      {root + "/file/x/y", "/file: Not a directory", {}},
      {root + "/dangling/x", "/dangling: Not a directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    // Cleared so that ENOTDIR below must come from this call and not from an earlier case.
    errno = 0;
    bool ok = files::makeFolders(c.path, 0700, &error);
    EXPECT_EQ(ok, c.failure == nullptr);
    if (c.failure != nullptr) {
      // The error names the first path that blocks the way: for /file/x/y that is /file, not
      // /file/x.
      EXPECT_EQ(error, root + c.failure);
      EXPECT_EQ(errno, ENOTDIR);
    }
    for (const std::string& folder : c.made) {
      EXPECT_TRUE(fs::is_directory(folder)) << folder;
      EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
  }
  // Folders that were there keep their mode; the file in the way is untouched.
  EXPECT_EQ(modeOf(root + "/kept"), 0755u);
  EXPECT_EQ(contents(root + "/file"), "x");
  // The error text may be left out; errno still tells the reason.
  EXPECT_FALSE(files::makeFolders("", 0700));
  EXPECT_EQ(errno, ENOENT);
}

TEST(PathPiecesTest, BaseAndFolderNames) {
  struct Case {
    std::string path, base, folder;
  };
  // The two results need not join up again. For "/a/b/Name.app/" the base skips the trailing
  // slash, while the folder is cut at that slash and keeps Name.app.
  const Case cases[] = {
      {"/a/b/Name.app", "Name.app", "/a/b"},
      {"/a/b/Name.app/", "Name.app", "/a/b/Name.app"},
      {"/a", "a", "/"},
      {"/", "/", "/"},
      {"name", "name", "."},
      {"", ".", "."},
      {"a/b", "b", "a"},
      {"/x//y", "y", "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(folderName(c.path), c.folder) << c.path;
  }
  EXPECT_EQ(stringByAppendingPathComponent("/a/", "/b"), "/a/b");
  EXPECT_EQ(stringByAppendingPathComponent("/", "b"), "/b");
}

}  // namespace
}  // namespace pellum
