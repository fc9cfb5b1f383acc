#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// The real Pellum_bg of the build, as the desktop tests and benchmarks run it.

// Writes the agent's settings domain into folder, as an XML property list: the click delay, no
// sound, and any further integer keys.
void writeAgentDefaults(const std::string& folder, double secondsUntilActivated,
                        const std::vector<std::pair<std::string, int>>& integers = {});

// Starts the agent with environment (the display, the session bus, PELLUM_DEFAULTS_DIR...) and
// waits until it has announced itself on the session bus at busAddress: by then it has posted
// its start-up release and polls the buttons. It makes no core file should a test end it by a
// fatal signal. Throws std::runtime_error when it does not announce itself within 10 s.
std::unique_ptr<ChildProcess> startAgent(
    const std::string& busAddress,
    std::vector<std::pair<std::string, std::optional<std::string>>> environment);

}  // namespace pellum::test
