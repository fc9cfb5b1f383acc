#pragma once

// Runs a scenario transcript (docs/scenarios.md) on the simulated desktop.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::scenario {

// A malformed line: exit status 2 with "FILE:LINE: message".
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(int line, const std::string& message) : std::runtime_error(message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct ScenarioLine {
  int number = 0;
  std::vector<std::string> words;
};

struct ScenarioFile {
  std::vector<ScenarioLine> input;
  std::vector<std::string> expected;
};

// Splits a line into words: blanks separate, double quotes group, \" \\ and \n escape.
std::vector<std::string> splitWords(const std::string& line, int number);
ScenarioFile parseScenario(const std::string& text);
// "1.5" as whole nanoseconds, exactly.
Nanos parseTime(const std::string& word, int line);
std::string formatTime(Nanos t);

struct RunOptions {
  std::string agentBundle;  // the built agent bundle to copy into the simulated home
};

// Runs the input lines and answers the output lines.
std::vector<std::string> runScenario(const ScenarioFile& file, const RunOptions& options);

// The lines of a unified diff between expected and actual; empty when they are equal.
std::vector<std::string> diffLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual);

}  // namespace pellum::scenario
