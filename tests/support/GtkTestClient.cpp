/*
 * Starts a test client and reads what it prints as a log of time-stamped lines. lines() reads the
 * whole output again at each call and numbers it from 0; findLine, waitForLine and menuItems build
 * on that, so a caller can note lineCount() before an action and pass it as the start to see only
 * what came after. waitUntilReady has to succeed before geometry() is asked, since it fills the
 * map that geometry() answers from.
 */
#include "support/GtkTestClient.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellum::test {

namespace {

ChildProcess::Options optionsFor(const std::string& display, GtkTestClient::Environment more,
                                 std::vector<std::string> arguments, const std::string& program) {
  ChildProcess::Options options;
  options.argv = {program, "--geometry", "--clock"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = {{"DISPLAY", display}, {"GTK_THEME", "Adwaita"}};
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  return options;
}

// "press textview 3 10 20 @123" -> {"press textview 3 10 20", 123}
GtkTestClient::Line parse(const std::string& raw, size_t index) {
  // A line without " @" keeps its whole text and the time 0. The search runs from the end, so an
  // earlier " @" stays in the text: "key a @b @57" gives "key a @b" and 57. What follows the last
  // one has to be a number, or stoll throws.
  GtkTestClient::Line line{raw, 0, index};
  size_t at = raw.rfind(" @");
  if (at != std::string::npos) {
    line.text = raw.substr(0, at);
    line.micros = std::stoll(raw.substr(at + 2));
  }
  return line;
}

}  // namespace

GtkTestClient::GtkTestClient(const std::string& display, Environment environment,
                             std::vector<std::string> arguments, const std::string& program)
    : process_(optionsFor(display, std::move(environment), std::move(arguments), program)) {}

std::vector<GtkTestClient::Line> GtkTestClient::lines() const {
  std::vector<Line> all;
  std::istringstream in(process_.standardOutput());
  std::string raw;
  // A line still being written has no newline yet and is left for the next look.
  while (std::getline(in, raw)) {
    // getline meets the end only when no newline closed the line: "ready\ngeo" yields "ready" and
    // stops at "geo".
    if (in.eof()) break;
    all.push_back(parse(raw, all.size()));
  }
  return all;
}

std::optional<GtkTestClient::Line> GtkTestClient::findLine(const std::string& prefix,
                                                           size_t from) const {
  for (const Line& line : lines()) {
    if (line.index >= from && line.text.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::optional<GtkTestClient::Line> GtkTestClient::waitForLine(const std::string& prefix,
                                                              double seconds, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The look comes before the checks, so a line already printed is found even with 0 seconds or
    // after the client has ended.
    if (auto line = findLine(prefix, from)) return line;
    if (std::chrono::steady_clock::now() >= deadline || !process_.running()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool GtkTestClient::waitUntilReady(double seconds) {
  auto ready = waitForLine("ready", seconds);
  if (!ready) return false;
  // The geometry lines follow "ready" at once; the scale is the last of them.
  if (!waitForLine("geometry scale ", 5.0, ready->index)) return false;
  geometry_ = geometryIn(process_.standardOutput());
  return true;
}

std::map<std::string, GtkTestClient::Rect> GtkTestClient::geometryIn(const std::string& output) {
  std::map<std::string, Rect> found;
  std::istringstream in(output);
  // A line still being written has no newline yet and is left for the next look.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    std::istringstream words(line);
    std::string word, name;
    Rect r;
    // Only the first six words are read, so a time stamp after them does no harm. A line with
    // fewer than four numbers after the name is left out, and a later line for the same widget
    // replaces the earlier one.
    if (words >> word >> name >> r.x >> r.y >> r.width >> r.height && word == "geometry") {
      found[name] = r;
    }
  }
  return found;
}

GtkTestClient::Rect GtkTestClient::geometry(const std::string& widget) const {
  auto it = geometry_.find(widget);
  if (it == geometry_.end()) throw std::runtime_error("the test client has no widget " + widget);
  return it->second;
}

std::map<std::string, GtkTestClient::Rect> GtkTestClient::menuItems(size_t from) const {
  std::map<std::string, Rect> items;
  bool inMenu = false;
  for (const Line& line : lines()) {
    if (line.index < from) continue;
    if (!inMenu) {
      inMenu = line.text.starts_with("menu ") && !line.text.starts_with("menu closed");
      continue;
    }
    if (!line.text.starts_with("item ")) {
      // Any further "menu" line, closing or opening, ends the first menu; other lines between its
      // items are passed over.
      if (line.text.starts_with("menu")) break;
      continue;
    }
    // The label may hold spaces: the four numbers are the last words.
    std::istringstream in(line.text.substr(5));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Four numbers and at least one word of label: "item Select All 5 40 120 24" gives six words,
    // of which the first two make "Select All" and the rest the frame.
    if (words.size() < 5) continue;
    Rect r{std::stoi(words[words.size() - 4]), std::stoi(words[words.size() - 3]),
           std::stoi(words[words.size() - 2]), std::stoi(words[words.size() - 1])};
    std::string label;
    for (size_t i = 0; i + 4 < words.size(); ++i) label += (i ? " " : "") + words[i];
    items[label] = r;
  }
  return items;
}

}  // namespace pellum::test
