/*
 * Turns argv into options and operands for a program's main, and judges from the environment
 * whether an X11 display can be expected. parseArguments fills the caller's Arguments word by
 * word, so after a status of 2 it may hold the words read before the problem. A caller exits with
 * the status if there is one, and otherwise reads the Arguments and goes on to the session check.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PELLUM_VERSION
#define PELLUM_VERSION "unknown"
#endif

namespace pellum::cli {

// An option that takes no value gives an empty string here, which differs from the nullopt of one
// not given.
std::optional<std::string> Arguments::value(const std::string& option) const {
  auto found = given_.find(option);
  if (found == given_.end()) return std::nullopt;
  return found->second;
}

std::optional<int> parseArguments(const Program& program, int argc, char** argv,
                                  Arguments* arguments, std::FILE* out, std::FILE* err) {
  auto usageError = [&](const std::string& problem) {
    std::fprintf(err, "%s: %s\nusage: %s %s\n", program.name, problem.c_str(), program.name,
                 program.usage);
    return 2;
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // An empty word fails the size test, so it counts as an operand.
    if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      if (word == "--") {
        optionsEnded = true;
        continue;
      }
      if (word == "--help" || word == "-h") {
        std::fprintf(out, "usage: %s %s\n%s\n", program.name, program.usage, program.help);
        return 0;
      }
      if (word == "--version") {
        std::fprintf(out, "%s %s\n", program.name, PELLUM_VERSION);
        return 0;
      }
      const Option* option = nullptr;
      for (const Option& known : program.options) {
        if (word == known.name) option = &known;
      }
      if (option == nullptr) return usageError("unknown option " + word);
      std::string value;
      if (option->value != nullptr) {
        // The next word is the value, whatever it looks like.
        if (i + 1 == argc) return usageError(word + " needs a " + option->value);
        value = argv[++i];
      }
      arguments->given_[word] = value;
      continue;
    }
    // Tested before the push, so operands_ never outgrows maxOperands: with 0, the first operand
    // is already one too many.
    if (static_cast<int>(arguments->operands_.size()) == program.maxOperands) {
      std::string problem = program.extraOperand;
      if (size_t at = problem.find("%s"); at != std::string::npos) problem.replace(at, 2, word);
      return usageError(problem);
    }
    arguments->operands_.push_back(word);
  }
  if (static_cast<int>(arguments->operands_.size()) < program.minOperands) {
    return usageError(program.missingOperand);
  }
  return std::nullopt;
}

bool checkX11Session(const char* programName) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // A variable set to an empty string counts as not set.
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
  // Also reached outside Wayland with no DISPLAY: opening the display is what fails then.
  return true;
}

}  // namespace pellum::cli
