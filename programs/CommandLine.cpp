#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PELLUM_VERSION
#define PELLUM_VERSION "unknown"
#endif

namespace pellum::cli {

int handleArguments(const Program& program, int argc, char** argv,
                    std::vector<std::string>* operands) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("usage: %s %s\n%s\n", program.name, program.usage, program.summary);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", program.name, PELLUM_VERSION);
      return 0;
    }
    bool known = false;
    for (const auto& option : program.options) known = known || arg == option;
    if (known) continue;
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\nusage: %s %s\n", program.name, arg.c_str(),
                   program.name, program.usage);
      return 2;
    }
    if (++count > program.maxOperands) {
      std::fprintf(stderr, "%s: unexpected argument %s\nusage: %s %s\n", program.name, arg.c_str(),
                   program.name, program.usage);
      return 2;
    }
    if (operands != nullptr) operands->push_back(arg);
  }
  return -1;
}

bool checkX11Session(const char* programName) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  bool waylandSession = (wayland != nullptr && *wayland != '\0') ||
                        (type != nullptr && std::strcmp(type, "wayland") == 0);
  bool hasDisplay = display != nullptr && *display != '\0';
  if (waylandSession && !hasDisplay) {
    std::fprintf(stderr,
                 "%s: this is a Wayland session without X11 access. Pellum needs an X11 "
                 "session to read the mouse and post clicks: log out and choose an \"Xorg\" or "
                 "\"X11\" session on the login screen, or enable Xwayland.\n",
                 programName);
    return false;
  }
  if (waylandSession) {
    std::fprintf(stderr,
                 "%s: running under Xwayland: only X11 applications get secondary clicks; for "
                 "every application, use an \"Xorg\" or \"X11\" session.\n",
                 programName);
  }
  return true;
}

}  // namespace pellum::cli
