// Runs a scenario transcript on the simulated desktop and prints its output; with --check,
// compares it with the transcript's expected lines.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "CommandLine.h"
#include "scenario/Output.h"
#include "scenario/Runner.h"
#include "scenario/Transcript.h"

// The exit status is 0 after a plain run or a matching check, 1 when the check finds differences,
// and 2 when the file cannot be opened or the run throws. When parseArguments() answers a status,
// the program ends with it before a transcript is opened.
int main(int argc, char** argv) {
  using namespace pellum::scenario;
  const pellum::cli::Program program{
      .name = "pellum-scenario",
      .usage = "[--check] [--agent-bundle PATH] FILE",
      .help =
          "Runs a scenario transcript on the simulated desktop and prints its output.\n"
          "  --check         compare the output with the file's expected lines\n"
          "  --agent-bundle  the Pellum_bg.app to run (default: the build's)",
      .options = {{"--check"}, {"--agent-bundle", "path"}},
      .minOperands = 1,
      .maxOperands = 1,
      .missingOperand = "no transcript given",
      .extraOperand = "one transcript at a time: %s"};
  pellum::cli::Arguments arguments;
  if (auto status = pellum::cli::parseArguments(program, argc, argv, &arguments)) return *status;
  bool check = arguments.has("--check");
  // The path does more than name the agent: the runner climbs three folders up from it to find the
  // pane's bundle, so it has to lie inside one when a transcript starts the pane.
  RunOptions options{arguments.value("--agent-bundle").value_or(PELLUM_AGENT_BUNDLE)};
  const char* path = arguments.operands()[0].c_str();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    ScenarioFile file = parseScenario(text.str());
    // The whole run finishes before the first line is printed, so a transcript that fails halfway
    // gives its error message and no partial output.
    std::vector<std::string> output = runScenario(file, options);
    if (!check) {
      for (const auto& line : output) std::printf("%s\n", line.c_str());
      return 0;
    }
    auto diff = diffLines(file.expected, output);
    for (const auto& line : diff) std::printf("%s\n", line.c_str());
    return diff.empty() ? 0 : 1;
  } catch (const ScenarioError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", path, e.line(), e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", path, e.what());
    return 2;
  }
}
