#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pellum::test {

// The process ids of pid's children whose command name (as /proc/PID/stat gives it) is comm.
std::vector<pid_t> childrenNamed(pid_t pid, const std::string& comm);

// The agent's press holder: its one child named Pellum_bg-watch, or 0 when it has none or more.
pid_t pressHolderOf(pid_t agent);

}  // namespace pellum::test
