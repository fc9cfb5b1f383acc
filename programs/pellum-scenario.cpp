// Runs a scenario transcript on the simulated desktop and prints its output; with --check,
// compares it with the transcript's expected lines.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "scenario/Scenario.h"

namespace {
int usage() {
  std::fprintf(stderr, "usage: pellum-scenario [--check] [--agent-bundle PATH] FILE\n");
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
    } else if (std::strcmp(argv[i], "--agent-bundle") == 0 && i + 1 < argc) {
      options.agentBundle = argv[++i];
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("pellum-scenario %s\n", PELLUM_VERSION);
      return 0;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: pellum-scenario [--check] [--agent-bundle PATH] FILE\n"
          "Runs a scenario transcript on the simulated desktop and prints its output.\n"
          "  --check         compare the output with the file's expected lines\n"
          "  --agent-bundle  the Pellum_bg.app to run (default: the build's)\n");
      return 0;
    } else if (argv[i][0] == '-' || path != nullptr) {
      return usage();
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return usage();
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
