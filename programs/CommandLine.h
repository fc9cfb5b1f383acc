#pragma once

// What every program of ours does with its command line and its session before it starts.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellum::cli {

struct Option {
  const char* name;  // "--agent-bundle"
  // What the option takes, for "--agent-bundle needs a path"; null for an option without one.
  const char* value = nullptr;
};

struct Program {
  const char* name;   // "Pellum_bg"
  const char* usage;  // what follows the name on the usage line: "[--help] [--version]"
  // What --help prints after the usage line.
  const char* help;
  // Options the program takes itself, besides --help (-h) and --version.
  std::vector<Option> options;
  // How many words that are not options it takes, and what it says for too few or too many;
  // "%s" in extraOperand stands for the word that is one too many.
  int minOperands = 0;
  int maxOperands = 0;
  const char* missingOperand = "an argument is missing";
  const char* extraOperand = "unexpected argument %s";
};

// What the command line asked for.
class Arguments {
 public:
  bool has(const std::string& option) const { return given_.count(option) != 0; }
  // The value of the option's last occurrence; nothing when the option was not given.
  std::optional<std::string> value(const std::string& option) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  friend std::optional<int> parseArguments(const Program&, int, char**, Arguments*, std::FILE*,
                                           std::FILE*);
  std::map<std::string, std::string> given_;
  std::vector<std::string> operands_;
};

// Reads the words in order. --help (or -h) and --version print to out and answer 0; an unknown
// option, an option without its value, or too many or too few words print the problem and the
// usage line to err and answer 2, the first of them that comes. Answers nothing when the
// program should go on. "--" ends the options: every word after it is an operand; "-" is one.
std::optional<int> parseArguments(const Program& program, int argc, char** argv,
                                  Arguments* arguments, std::FILE* out = stdout,
                                  std::FILE* err = stderr);

// Pellum needs an X11 display. In a Wayland session without X11 access this prints one clear
// message and answers false; under Xwayland it answers true, after saying once on stderr that
// only X11 applications can be served.
bool checkX11Session(const char* programName);

}  // namespace pellum::cli
