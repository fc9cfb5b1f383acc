#pragma once

// Reading a scenario transcript (docs/scenarios.md): its lines, their words, and the values the
// words stand for. Nothing here knows what a line does.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/PlistValue.h"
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
// The input lines (without blank lines and comments) and the expected lines.
ScenarioFile parseScenario(const std::string& text);

// The words' values; each throws ScenarioError for line when the word is not one.
// "1.5" as whole nanoseconds, exactly.
Nanos parseTime(const std::string& word, int line);
double parseNumber(const std::string& word, int line);
int16_t parseCoordinate(const std::string& word, int line);
// "left", "right", "middle" or an index below 32, as a mask of buttons.
uint32_t parseButton(const std::string& word, int line);
// "X,Y".
std::pair<float, float> parsePair(const std::string& word, int line);
// A settings value of type "int", "real", "bool", "string" or "array" (comma-separated).
PlistValue parseValue(const std::string& type, const std::string& text, int line);
// The "key=value" words from words[from] on.
std::map<std::string, std::string> parseKeyValues(const std::vector<std::string>& words,
                                                  size_t from, int line);

}  // namespace pellum::scenario
