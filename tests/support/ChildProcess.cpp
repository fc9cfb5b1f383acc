#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pellum::test {

namespace {

std::string makeTempFile(const char* tag) {
  std::string path =
      (std::filesystem::temp_directory_path() / (std::string("pellum-") + tag + "-XXXXXX"))
          .string();
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file: " + path);
  close(fd);
  return path;
}

// Can be called while the program still runs; it then gives what has been written so far.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Plain fork and exec rather than GSubprocess: GSubprocess would save the environment and the
// exec error report, but it learns of the end from GLib's worker thread, so that running() and
// waitForExit() would have to turn a main context of their own for it, and it would put GLib's
// SIGCHLD handler into every test process beside the tests' own fork and waitpid.
ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: no program");
  stdoutPath_ = makeTempFile("out");
  stderrPath_ = makeTempFile("err");

  // Everything the child needs is made before the fork: after it, only exec and plain system
  // calls.
  std::vector<std::string> env;
  // Copies the variables that options leave alone. With DISPLAY=:0 here and DISPLAY set to :99 in
  // options, the old entry is dropped and the loop below adds DISPLAY=:99; without a value, none
  // is added.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [key, value] : options.environment) changed = changed || key == name;
    if (!changed) env.push_back(entry);
  }
  for (const auto& [key, value] : options.environment) {
    if (value) env.push_back(key + "=" + *value);
  }
  // These pointers lead into the strings of env and options.argv, so neither may change from here
  // until the exec.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = open(stdoutPath_.c_str(), O_WRONLY | O_CLOEXEC);
  int err = open(stderrPath_.c_str(), O_WRONLY | O_CLOEXEC);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both ends close on exec. A successful exec therefore gives the parent end of file, and a
  // failed one gives it the errno.
  int failure[2];
  if (out < 0 || err < 0 || devNull < 0 || pipe2(failure, O_CLOEXEC) != 0) {
    throw std::runtime_error("ChildProcess: cannot set up " + options.argv[0]);
  }

  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test killed outright (a runner's time-out) runs no destructor: the program ends with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the parent died before the prctl took effect, no signal would ever come; a changed
    // parent pid shows that case.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not carry the close-on-exec flag, so these three stay open in the
    // program.
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (int fd : options.inheritedFds) fcntl(fd, F_SETFD, 0);
    // Default signal handling, whatever the test runner set.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // A signal mask survives exec; with SIGTERM left blocked, stop would have to wait out its
    // grace and use SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    int code = errno;
    (void)!write(failure[1], &code, sizeof code);
    _exit(127);
  }
  // The parent's own write end has to go first, or the read below would never see end of file.
  close(failure[1]);
  close(out);
  close(err);
  close(devNull);
  int code = 0;
  ssize_t n = pid_ > 0 ? read(failure[0], &code, sizeof code) : 0;
  close(failure[0]);
  if (pid_ < 0 || n > 0) {
    // The child exits right after writing its errno, so this blocking wait is short and leaves no
    // zombie.
    if (pid_ > 0) reap(true);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(code));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
  unlink(stdoutPath_.c_str());
  unlink(stderrPath_.c_str());
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == -1 && errno == ECHILD) {
    // Reaped by someone else: its id may already be another process's, which must never be
    // signalled. How it ended is not known.
    status_ = -1;
    return true;
  }
  if (r != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() {
  return !reap(false);
}

void ChildProcess::sendSignal(int signal) {
  // An ended child keeps its pid until it is reaped. Checking here first means that the pid is not
  // signalled after that, when the system may have given it to another process.
  if (!reap(false)) kill(pid_, signal);
}

std::optional<int> ChildProcess::waitForExit(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The child is checked before the clock, so even 0 seconds finds a program that has already
  // ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

namespace {
// The paths of the Unix sockets that the process has bound. A program ended from outside may
// leave them behind (LibreOffice's pipe in /tmp, whatever TMPDIR says): they are the test's to
// remove. The X servers' sockets are not taken: a display's name is soon another server's.
std::vector<std::string> boundSocketPaths(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> paths;
  if (inodes.empty()) return paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (path.empty() || path[0] != '/' || path.rfind("/tmp/.X11-unix/", 0) == 0) continue;
    if (inodes.count(inode)) paths.push_back(path);
  }
  return paths;
}
}  // namespace

int ChildProcess::stop(double grace) {
  std::vector<std::string> sockets;
  if (!reap(false)) sockets = boundSocketPaths(pid_);
  sendSignal(SIGTERM);
  if (!waitForExit(grace)) {
    sendSignal(SIGKILL);
    reap(true);
  }
  for (const std::string& path : sockets) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  }
  return *status_;
}

std::string ChildProcess::standardOutput() const {
  return readFile(stdoutPath_);
}
std::string ChildProcess::standardError() const {
  return readFile(stderrPath_);
}

namespace {
// Reads one line from fd, which the program at the other end writes once it is ready. Empty
// when the program ends, or stays silent for `seconds`.
std::string readReadyLine(int fd, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    // The line may come in pieces, so they are gathered until a newline appears; whatever follows
    // it is dropped.
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}
}  // namespace

std::unique_ptr<ChildProcess> startAndReadLine(std::vector<std::string> argv, std::string& line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  for (auto& arg : argv) {
    auto at = arg.find("{fd}");
    if (at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  }
  std::unique_ptr<ChildProcess> process;
  try {
    process = std::make_unique<ChildProcess>(ChildProcess::Options{argv, {}, {fds[1]}});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[1]);
  line = readReadyLine(fds[0], 10.0);
  close(fds[0]);
  if (line.empty()) {
    std::string err = process->standardError();
    process->stop();
    // A server that fails can say so a few hundred thousand times: its first lines and how many
    // there were.
    constexpr int kShownLines = 5;
    size_t lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
    if (!err.empty() && err.back() != '\n') ++lines;
    size_t cut = 0;
    int seen = 0;
    while (seen < kShownLines && (cut = err.find('\n', cut)) != std::string::npos) {
      ++cut;
      ++seen;
    }
    std::string shown = err;
    if (seen == kShownLines && cut < err.size()) {
      shown = err.substr(0, cut) + "... (" + std::to_string(lines) +
              " lines on its standard error in all)";
    }
    throw std::runtime_error(argv[0] + " did not come up: " + shown);
  }
  return process;
}

}  // namespace pellum::test
