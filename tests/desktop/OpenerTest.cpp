// Opening files for real: a bundle's executable started as a detached process, and a document
// handed to the user's application through GIO. Each goes through the workspace, which reads a
// bundle's Info.plist for the Opener.

#include "platform/linux/Opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "framework/NSWorkspace.h"
#include "platform/Process.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

// A folder name that a shell would split, unquote and expand.
constexpr char kAwkwardFolder[] = "with blanks 'single' \"double\" $(touch pwned); `touch pwned`";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Waits for a real process to leave its file.
bool waitForFile(const fs::path& path, double seconds = 10.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The Opener as a process's workspace.
class OpenerWorkspace : public WorkspaceService {
 public:
  PlistValue::Dictionary activeApplication() override { return {}; }
  bool openFile(const std::string& path, const std::string& program) override {
    return opener_.openFile(path, program);
  }

 private:
  lnx::Opener opener_;
};

// Opens path as a program's NSWorkspace does on the Linux desktop.
bool openWithWorkspace(const std::string& path) {
  OpenerWorkspace workspace;
  Services services;
  services.workspace = &workspace;
  Process process("opener-test", services);
  ProcessScope scope(process);
  bool opened = NSWorkspace::sharedWorkspace()->openFile(path);
  process.tearDown();
  return opened;
}

// Sets an environment variable until it goes, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-opener-XXXXXX").string();
    root = mkdtemp(pattern.data());
    folder = root / kAwkwardFolder;
    fs::create_directories(folder);
  }
  ~OpenerTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root, folder;
};

TEST_F(OpenerTest, ABundleRunsItsExecutableDetachedFromTheCaller) {
  fs::path bundle = folder / "Tiny \"App\".app";
  fs::path report = root / "report";
  // The program writes down who it is and what it holds, then leaves. The shell keeps its own
  // script open, so descriptors are told apart by what they lead to.
  writeExecutable(bundle / "Contents/MacOS/Tiny \"App\"",
                  "#!/bin/sh\n"
                  "{ cat /proc/$$/stat; echo; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; "
                  "} > '" +
                      report.string() +
                      ".tmp'\n"
                      "mv '" +
                      report.string() + ".tmp' '" + report.string() + "'\n");
  // A descriptor of the caller's that does not close on exec must still not reach the program.
  fs::path marker = root / "caller-only";
  int leaky = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);

  EXPECT_TRUE(openWithWorkspace(bundle.string()));
  close(leaky);
  ASSERT_TRUE(waitForFile(report));

  std::string text = readFile(report);
  // The fields after the name, which ends at the line's last ")": the paths below may hold
  // one too.
  std::string statLine = text.substr(0, text.find('\n'));
  std::istringstream stat(statLine.substr(statLine.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
  ASSERT_TRUE(stat >> state >> parent >> group >> session) << statLine;
  pid_t pid = std::stoi(text);
  EXPECT_NE(parent, getpid());
  EXPECT_NE(session, getsid(0));
  // Not ours to reap.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(text.find("\n/dev/null\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(marker.string()), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(folder / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerTest, ABundleWithATrailingSlashOrItsExecutableNamedInInfoPlistRuns) {
  fs::path bundle = folder / "Named.app";
  fs::path report = root / "named-ran";
  writeExecutable(bundle / "Contents/MacOS/real name",
                  "#!/bin/sh\ntouch '" + report.string() + "'\n");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>real name</string></dict></plist>\n";
  EXPECT_TRUE(openWithWorkspace(bundle.string() + "/"));
  EXPECT_TRUE(waitForFile(report));
}

TEST_F(OpenerTest, WhatCannotBeStartedAnswersNo) {
  // An executable named in Info.plist outside Contents/MacOS, one that is missing, one that may
  // not be run, one whose exec fails (its interpreter is missing), and a document that does not
  // exist.
  fs::path escape = folder / "Escape.app";
  writeExecutable(escape / "Contents/outside",
                  "#!/bin/sh\ntouch '" + (root / "escaped").string() + "'\n");
  std::ofstream(escape / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>../outside</string></dict></plist>\n";
  fs::create_directories(folder / "Empty.app/Contents/MacOS");
  fs::path plain = folder / "Plain.app/Contents/MacOS/Plain";
  fs::create_directories(plain.parent_path());
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  writeExecutable(folder / "NoInterpreter.app/Contents/MacOS/NoInterpreter",
                  "#!/nonexistent/interpreter\n");

  for (const fs::path& path : {escape, folder / "Empty.app", folder / "Plain.app",
                               folder / "NoInterpreter.app", folder / "missing.txt"}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(openWithWorkspace(path.string()));
  }
  EXPECT_FALSE(openWithWorkspace(""));
  EXPECT_FALSE(fs::exists(root / "escaped"));
}

// GIO reads the user's applications and defaults once per process, so the document is opened
// in a process of its own (a death test of the "threadsafe" style, which runs this body again
// up to EXPECT_EXIT), where the only application is a test viewer, the default for plain text.
TEST(OpenerGioTest, ADocumentOpensInTheUsersApplicationForItsType) {
  // The second run must find the first run's folder, not make one of its own.
  const char* given = std::getenv("PELLUM_OPENER_TEST_ROOT");
  std::string made;
  if (given == nullptr) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellum-opener-XXXXXX").string();
    made = mkdtemp(pattern.data());
  }
  fs::path root = given != nullptr ? given : made;
  ScopedEnv rootForChild("PELLUM_OPENER_TEST_ROOT", root.string());
  fs::path data = root / "data", config = root / "config";
  fs::path received = root / "viewer-got";
  fs::path viewer = root / "viewer";
  writeExecutable(viewer, "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() + ".tmp'\nmv '" +
                              received.string() + ".tmp' '" + received.string() + "'\n");
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications/pellum-test-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" << viewer.string()
      << " %f\nMimeType=text/plain;\n";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\ntext/plain=pellum-test-viewer.desktop\n";
  fs::path document = root / kAwkwardFolder / "notes \"of\" mine.txt";
  fs::create_directories(document.parent_path());
  std::ofstream(document) << "some words\n";

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    ScopedEnv dataDirs("XDG_DATA_DIRS", "/usr/share");
    ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
    // No session bus to tell about the launch, and none to start for it.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
    EXPECT_EXIT(std::exit(openWithWorkspace(document.string()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
  EXPECT_TRUE(waitForFile(received));
  EXPECT_EQ(readFile(received), document.string());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace pellum::test
