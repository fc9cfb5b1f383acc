/*
 * Turns transcript text into numbered input lines, expected output lines and typed values, without
 * acting on them. parseScenario is the entry: it sorts the lines and has splitWords cut up the
 * input ones. The other functions each convert words that a caller picks from such a line, and
 * several build on parseNumber. They keep no state, and the line number passed along goes only
 * into the ScenarioError for a word that does not fit.
 */
#include "scenario/Transcript.h"

#include <cstdlib>

namespace pellum::scenario {

std::vector<std::string> splitWords(const std::string& line, int number) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    // Quoting is the way to get a word with blanks in it, or an empty word, which is pushed like
    // the others.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) {
          char e = line[i++];
          if (e == 'n')
            word += '\n';
          else if (e == '"' || e == '\\')
            word += e;
          else
            throw ScenarioError(number, std::string("unknown escape \\") + e);
          continue;
        }
        word += c;
      }
      // A quoted word cannot run on to the next line, because each line is split by itself.
      if (!closed) throw ScenarioError(number, "unterminated quoted word");
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
    }
    words.push_back(std::move(word));
  }
  return words;
}

ScenarioFile parseScenario(const std::string& text) {
  ScenarioFile file;
  int number = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counts expected, blank and comment lines too, so that the number stored with an input line
    // is its place in the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The marker counts only in the first column; an indented "> x" is an input line whose first
    // word is ">". Expected text is kept as it stands, without word splitting.
    if (line.rfind("> ", 0) == 0) {
      file.expected.push_back(line.substr(2));
      continue;
    }
    if (line == ">") {
      file.expected.emplace_back();
      continue;
    }
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    file.input.push_back({number, splitWords(line, number)});
  }
  return file;
}

Nanos parseTime(const std::string& word, int line) {
  size_t dot = word.find('.');
  std::string whole = word.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : word.substr(dot + 1);
  auto digits = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  // An empty fraction passes the digit test, so "2" and "2." both mean 2000000000 nanoseconds.
  if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > 9 ||
      whole.size() > 9) {
    throw ScenarioError(line, "bad time \"" + word + "\"");
  }
  Nanos t = std::stoll(whole) * 1'000'000'000;
  std::string padded = fraction + std::string(9 - fraction.size(), '0');
  return t + std::stoll(padded);
}

double parseNumber(const std::string& word, int line) {
  char* end = nullptr;
  double d = std::strtod(word.c_str(), &end);
  // end must reach the terminator, so trailing text as in "12x" is refused rather than ignored.
  if (word.empty() || *end != '\0') throw ScenarioError(line, "bad number \"" + word + "\"");
  return d;
}

int16_t parseCoordinate(const std::string& word, int line) {
  double d = parseNumber(word, line);
  // Whole values in other spellings pass, such as "1e2" for 100.
  if (d < -32768 || d > 32767 || d != static_cast<int16_t>(d)) {
    throw ScenarioError(line, "bad coordinate \"" + word + "\"");
  }
  return static_cast<int16_t>(d);
}

uint32_t parseButton(const std::string& word, int line) {
  if (word == "left") return 1u << 0;
  if (word == "right") return 1u << 1;
  if (word == "middle") return 1u << 2;
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos &&
      word.size() <= 2) {
    int index = std::stoi(word);
    // The literal is unsigned so that index 31 can set the top bit.
    if (index < 32) return 1u << index;
  }
  throw ScenarioError(line, "unknown button \"" + word + "\"");
}

std::map<std::string, std::string> parseKeyValues(const std::vector<std::string>& words,
                                                  size_t from, int line) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    // Only the first "=" divides, so "a=b=c" gives key a with value "b=c". An empty value is
    // allowed, an empty key is not.
    if (eq == std::string::npos || eq == 0) {
      throw ScenarioError(line, "expected key=value, found \"" + words[i] + "\"");
    }
    // A repeated key replaces the earlier value.
    out[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return out;
}

std::pair<float, float> parsePair(const std::string& word, int line) {
  size_t comma = word.find(',');
  if (comma == std::string::npos) throw ScenarioError(line, "expected X,Y in \"" + word + "\"");
  // The second part runs to the end of the word, so "1,2,3" fails when parseNumber meets "2,3".
  return {static_cast<float>(parseNumber(word.substr(0, comma), line)),
          static_cast<float>(parseNumber(word.substr(comma + 1), line))};
}

PlistValue parseValue(const std::string& type, const std::string& text, int line) {
  if (type == "int") {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) {
      throw ScenarioError(line, "bad int \"" + text + "\"");
    }
    return PlistValue(static_cast<int64_t>(std::stoll(text)));
  }
  if (type == "real") return PlistValue(parseNumber(text, line));
  if (type == "bool") {
    if (text == "true" || text == "YES" || text == "1") return PlistValue(true);
    if (text == "false" || text == "NO" || text == "0") return PlistValue(false);
    throw ScenarioError(line, "bad bool \"" + text + "\"");
  }
  if (type == "string") return PlistValue(text);
  if (type == "array") {
    PlistValue::Array items;
    size_t pos = 0;
    // Empty text has to be tested apart, or it would give one empty item instead of an empty
    // array. The <= keeps the item after a trailing comma: "a," gives "a" and "".
    while (!text.empty() && pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      // Items stay strings even when they look like numbers.
      items.emplace_back(text.substr(pos, comma - pos));
      pos = comma + 1;
    }
    return PlistValue(std::move(items));
  }
  throw ScenarioError(line, "unknown type \"" + type + "\"");
}

}  // namespace pellum::scenario
