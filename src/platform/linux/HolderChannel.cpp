/*
 * Starts a second process from the running executable, joins it to the first by a socket, and sees
 * it reaped. spawn puts the socket on the descriptor number that startedBySpawn probes in the new
 * process. Messages carry no length or framing, so write and read must be given the same size at
 * both ends.
 */
#include "platform/linux/HolderChannel.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace pellum::lnx::holder {

pid_t spawn(int socketEnd, std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Must come before the close below, which also takes the original descriptor when its number is
  // above kSocket.
  posix_spawn_file_actions_adddup2(&actions, socketEnd, kSocket);
  posix_spawn_file_actions_addclosefrom_np(&actions, kSocket + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps the signal mask and ignored signals, so both are reset here.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  std::vector<char*> pointers;
  for (std::string& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t child = -1;
  int failed =
      posix_spawn(&child, "/proc/self/exe", &actions, &attributes, pointers.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

void waitForEnd(pid_t child) {
  for (int waited = 0; waited < 200; ++waited) {
    int status = 0;
    pid_t done = waitpid(child, &status, WNOHANG);
    // 0 means still running; an error such as ECHILD leaves nothing to reap or kill.
    if (done == child || (done < 0 && errno != EINTR)) return;
    usleep(5000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

bool startedBySpawn() {
  struct stat socketStat {};
  return fstat(kSocket, &socketStat) == 0 && S_ISSOCK(socketStat.st_mode);
}

bool write(int fd, const void* message, std::size_t size) {
  for (;;) {
    // A closed peer gives an error instead of SIGPIPE, and a full buffer fails at once.
    ssize_t n = send(fd, message, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

int read(int fd, void* message, std::size_t size, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  std::size_t got = 0;
  auto* bytes = static_cast<char*>(message);
  while (got < size) {
    ssize_t n = recv(fd, bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Errors count as closed too, even midway, when message may be partly filled.
    if (n <= 0) return 1;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int millisUntil(std::chrono::steady_clock::time_point t) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
          .count();
  // The cast truncates: 2.7 ms left becomes 2, then 3, so poll does not wake before t.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

}  // namespace pellum::lnx::holder
