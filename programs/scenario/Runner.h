#pragma once

// Running a transcript: the simulated desktop with the agent and the pane as its two processes,
// set up, acted on and run as the transcript's lines say.

#include <string>
#include <vector>

#include "scenario/Transcript.h"

namespace pellum::scenario {

struct RunOptions {
  std::string agentBundle;  // the built agent bundle to copy into the simulated home
};

// Runs the input lines and answers the output lines; throws ScenarioError for a line that cannot
// be run.
std::vector<std::string> runScenario(const ScenarioFile& file, const RunOptions& options);

}  // namespace pellum::scenario
