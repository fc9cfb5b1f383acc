#pragma once

// What every program of ours does with its command line and its session before it starts.

#include <string>
#include <vector>

namespace pellum::cli {

struct Program {
  const char* name;     // "Pellum_bg"
  const char* usage;    // "[--help] [--version]"
  const char* summary;  // one line saying what the program does
  // Options the program takes itself, besides --help and --version.
  std::vector<std::string> options;
  // How many words that are not options it takes at most.
  int maxOperands = 0;
};

// Handles --help and --version (printing, answering exit status 0) and unknown options (a usage
// line on stderr, status 2). Answers -1 when the program should go on; operands receives the
// words that are not options.
int handleArguments(const Program& program, int argc, char** argv,
                    std::vector<std::string>* operands = nullptr);

// Pellum needs an X11 display. In a Wayland session without X11 access this prints one clear
// message and answers false; under Xwayland it answers true, after saying once on stderr that
// only X11 applications can be served.
bool checkX11Session(const char* programName);

}  // namespace pellum::cli
