// Runs a scenario transcript on the simulated desktop and prints its output; with --check,
// compares it with the transcript's expected lines.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "scenario/Scenario.h"

namespace {
constexpr const char* kUsage = "usage: pellum-scenario [--check] [--agent-bundle PATH] FILE";

// What was wrong with the command line, then the usage line; exit status 2.
int usage(const std::string& problem) {
  std::fprintf(stderr, "pellum-scenario: %s\n%s\n", problem.c_str(), kUsage);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace pellum::scenario;
  bool check = false;
  RunOptions options{PELLUM_AGENT_BUNDLE};
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--agent-bundle") == 0) {
      if (i + 1 == argc) return usage("--agent-bundle needs a path");
      options.agentBundle = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pellum-scenario %s\n", PELLUM_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "%s\n"
          "Runs a scenario transcript on the simulated desktop and prints its output.\n"
          "  --check         compare the output with the file's expected lines\n"
          "  --agent-bundle  the Pellum_bg.app to run (default: the build's)\n",
          kUsage);
      return 0;
    } else if (argv[i][0] == '-') {
      return usage(std::string("unknown option ") + argv[i]);
    } else if (path != nullptr) {
      return usage(std::string("one transcript at a time: ") + argv[i]);
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return usage("no transcript given");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    ScenarioFile file = parseScenario(text.str());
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
