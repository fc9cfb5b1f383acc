#pragma once

// Finding things in the accessibility tree of another process, and asking their state, for tests
// and benchmarks that drive a real window through AT-SPI. Every accessible returned carries a
// reference that the caller drops with g_object_unref.

#include <sys/types.h>

#include <atspi/atspi.h>

#include <string>
#include <vector>

namespace pellum::test {

// The accessible with role (any role for ATSPI_ROLE_INVALID) and name under root, depth first;
// null when there is none.
AtspiAccessible* findAccessible(AtspiAccessible* root, AtspiRole role, const std::string& name);

// Every accessible with role under root, in tree order, appended to out.
void findAllAccessibles(AtspiAccessible* root, AtspiRole role, std::vector<AtspiAccessible*>* out);

// Whether a's states include state (ATSPI_STATE_SENSITIVE, _CHECKED, _FOCUSED, ...); false for an
// accessible that has gone.
bool hasState(AtspiAccessible* a, AtspiStateType state);

// The application that process pid registered with the accessibility bus; null when it has not
// (yet).
AtspiAccessible* applicationOfProcess(pid_t pid);

}  // namespace pellum::test
