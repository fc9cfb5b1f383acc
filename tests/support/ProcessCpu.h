#pragma once

#include <sys/types.h>

namespace pellum::test {

// CPU seconds that a process has used, all its threads, user and system, from /proc; -1 when
// it cannot be read.
double cpuSeconds(pid_t pid);

}  // namespace pellum::test
