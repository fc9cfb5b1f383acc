/*
 * Parses a transcript, replays its input lines on a simulated desktop and compares output lines
 * with expected ones. parseScenario separates input from expected lines, and runScenario hands the
 * input to a Runner, which goes through it in order: set-up lines, one start, timed actions, then
 * a final run line. Time is simulated, in whole nanoseconds, and may stand still between lines but
 * not go back. What the desktop recorded comes back as text lines, which diffLines can set against
 * the expected ones. A malformed line raises ScenarioError with its line number.
 */
#include "scenario/Scenario.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "agent/mouse/QMMouseButtonEvent.h"
#include "agent/mouse/QMMouseTracker.h"
#include "agent/shell/AgentClasses.h"
#include "platform/NSApplication.h"
#include "platform/NSBundle.h"
#include "platform/NSNib.h"
#include "platform/NSNotificationCenter.h"
#include "platform/PlistValue.h"
#include "platform/sim/Desktop.h"

namespace pellum::scenario {

namespace fs = std::filesystem;

// A quote opens a group only at the start of a word: a"b is one word with the quote kept, while
// "a"b gives two words, since the closing quote ends the first. The number serves only the error
// messages.
std::vector<std::string> splitWords(const std::string& line, int number) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash as the last character has nothing to escape, so it is kept as it is, and the
        // line then fails as unterminated.
        if (c == '\\' && i < line.size()) {
          char e = line[i++];
          if (e == 'n') word += '\n';
          else if (e == '"' || e == '\\') word += e;
          else throw ScenarioError(number, std::string("unknown escape \\") + e);
          continue;
        }
        word += c;
      }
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
  // The test is <= so that a last line without a newline is still read. Text that ends in a
  // newline gives one more empty line, which is dropped below.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("> ", 0) == 0) {
      file.expected.push_back(line.substr(2));
      continue;
    }
    // A bare ">" stands for an empty expected line, so the blank after it may be missing.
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
  // Nine digits at most on either side keep the sum within 64 bits: the largest whole part gives
  // just under 10^18 nanoseconds. "1." passes, ".5" does not.
  if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > 9 ||
      whole.size() > 9) {
    throw ScenarioError(line, "bad time \"" + word + "\"");
  }
  Nanos t = std::stoll(whole) * 1'000'000'000;
  // Padding on the right to nine digits turns the fraction into nanoseconds without floating
  // point: "1.5" becomes 1000000000 + 500000000.
  std::string padded = fraction + std::string(9 - fraction.size(), '0');
  return t + std::stoll(padded);
}

// Rounds to milliseconds, so times that differ by less can print alike; 1500000000 gives "1.500".
std::string formatTime(Nanos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t) / 1e9);
  return buf;
}

namespace {

double parseNumber(const std::string& word, int line) {
  char* end = nullptr;
  double d = std::strtod(word.c_str(), &end);
  // An empty word needs its own test: strtod reads nothing from it and leaves end at the
  // terminator, just as after a full match.
  if (word.empty() || *end != '\0') throw ScenarioError(line, "bad number \"" + word + "\"");
  return d;
}

int16_t parseCoordinate(const std::string& word, int line) {
  double d = parseNumber(word, line);
  // The range is tested first because converting a double outside it to int16_t is undefined. The
  // last test refuses fractions: 12.5 converts to 12 and differs, 12.0 passes.
  if (d < -32768 || d > 32767 || d != static_cast<int16_t>(d)) {
    throw ScenarioError(line, "bad coordinate \"" + word + "\"");
  }
  return static_cast<int16_t>(d);
}

uint32_t parseButton(const std::string& word, int line) {
  if (word == "left") return 1u << 0;
  if (word == "right") return 1u << 1;
  if (word == "middle") return 1u << 2;
  // Two digits at most keep stoi from overflowing; "32" to "99" then miss the test below and reach
  // the error. An index is the bit number, so "2" equals "middle", mask 4.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos &&
      word.size() <= 2) {
    int index = std::stoi(word);
    if (index < 32) return 1u << index;
  }
  throw ScenarioError(line, "unknown button \"" + word + "\"");
}

// Plays one transcript. It owns a temporary home folder and the desktop, and started_ divides the
// input: set-up lines are refused after it is set, at and run lines before.
class Runner {
 public:
  explicit Runner(const RunOptions& options) : options_(options) {
    std::string pattern = (fs::temp_directory_path() / "pellum-scenario-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so pattern must be a writable buffer
    // and holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a home folder");
    home_ = pattern;
  }
  ~Runner() {
    // The desktop goes first, while the folder that its process was started from still exists. The
    // error_code form of remove_all reports failure without throwing from a destructor.
    desktop_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::vector<std::string> run(const ScenarioFile& file) {
    desktop_ = std::make_unique<sim::Desktop>();
    bool ended = false;
    for (const ScenarioLine& line : file.input) {
      if (ended) throw ScenarioError(line.number, "nothing may follow the last run line");
      const auto& w = line.words;
      // w[0] exists for lines from parseScenario, which keeps only lines with a non-blank
      // character. A ScenarioFile built by hand must not hold a line without words.
      if (w[0] == "at") {
        if (!started_) throw ScenarioError(line.number, "actions come after start");
        if (w.size() < 3) throw ScenarioError(line.number, "at needs a time and an action");
        Nanos t = parseTime(w[1], line.number);
        // Equal times are accepted, so several actions can share one moment and are applied in the
        // order of their lines.
        if (t < clock_) throw ScenarioError(line.number, "time goes backwards");
        clock_ = t;
        // The desktop moves on before the action is applied, so the action meets the state that
        // the earlier lines led to.
        desktop_->runBefore(t);
        action(line, std::vector<std::string>(w.begin() + 2, w.end()));
      } else if (w[0] == "run") {
        if (!started_) throw ScenarioError(line.number, "run comes after start");
        if (w.size() != 2) throw ScenarioError(line.number, "run needs one time");
        Nanos t = parseTime(w[1], line.number);
        if (t < clock_) throw ScenarioError(line.number, "time goes backwards");
        clock_ = t;
        desktop_->runUntil(t);
        ended = true;
      } else {
        setUp(line);
      }
    }
    if (!ended) {
      int last = file.input.empty() ? 1 : file.input.back().number;
      throw ScenarioError(last, "the input must end with a run line");
    }
    return render();
  }

 private:
  void setUp(const ScenarioLine& line) {
    const auto& w = line.words;
    // Handled ahead of the started_ test below, so that a second start gets its own message
    // instead of the one about set-up lines.
    if (w[0] == "start") {
      if (started_) throw ScenarioError(line.number, "start comes once");
      if (w.size() != 2) throw ScenarioError(line.number, "start needs agent, pane or both");
      if (w[1] == "agent") {
        startAgent(line);
      } else if (w[1] == "pane" || w[1] == "both") {
        throw ScenarioError(line.number, "the pane is not part of this build yet");
      } else {
        throw ScenarioError(line.number, "unknown program \"" + w[1] + "\"");
      }
      // Set only once the agent has launched; a failed start leaves by exception.
      started_ = true;
      return;
    }
    if (started_) throw ScenarioError(line.number, "\"" + w[0] + "\" is a set-up line: put it before start");
    if (w[0] == "pointer") {
      if (w.size() != 3) throw ScenarioError(line.number, "pointer needs H and V");
      // The transcript gives H before V, but Point takes V first: "pointer 100 50" becomes
      // Point{50, 100}.
      desktop_->movePointer(
          Point{parseCoordinate(w[2], line.number), parseCoordinate(w[1], line.number)});
    } else if (w[0] == "trace") {
      if (w.size() != 2 || w[1] != "buttons") {
        throw ScenarioError(line.number, "only \"trace buttons\" is known");
      }
      traceButtons_ = true;
    } else {
      throw ScenarioError(line.number, "unknown line \"" + w[0] + "\"");
    }
  }

  void action(const ScenarioLine& line, const std::vector<std::string>& w) {
    if (w[0] == "pointer") {
      if (w.size() != 3) throw ScenarioError(line.number, "pointer needs H and V");
      desktop_->movePointer(
          Point{parseCoordinate(w[2], line.number), parseCoordinate(w[1], line.number)});
    } else if (w[0] == "press" || w[0] == "release") {
      if (w.size() < 2) throw ScenarioError(line.number, w[0] + " needs a button");
      uint32_t mask = 0;
      for (size_t i = 1; i < w.size(); ++i) {
        // The buttons of one line are gathered into one mask and sent in a single call, so "press
        // left right" passes 3. "all" sets each of the 32 bits and is known only to release; after
        // press it is an unknown button.
        mask |= (w[0] == "release" && w[i] == "all") ? ~0u : parseButton(w[i], line.number);
      }
      if (w[0] == "press") desktop_->pressButtons(mask);
      else desktop_->releaseButtons(mask);
    } else {
      throw ScenarioError(line.number, "unknown action \"" + w[0] + "\"");
    }
  }

  // Copies the agent bundle's Info.plist and resources into the simulated home, so that the
  // scenario can move it without touching the build.
  std::string installAgentBundle() {
    fs::path target = fs::path(home_) / "Pellum.prefPane/Contents/Resources/Pellum_bg.app";
    fs::path source = options_.agentBundle;
    // copy_file does not make parent folders, so the whole chain down to Contents has to exist
    // first.
    fs::create_directories(target / "Contents");
    fs::copy_file(source / "Contents/Info.plist", target / "Contents/Info.plist");
    fs::copy(source / "Contents/Resources", target / "Contents/Resources",
             fs::copy_options::recursive);
    return target.string();
  }

  void startAgent(const ScenarioLine& line) {
    std::string bundle = installAgentBundle();
    std::string failure;
    // The function captures bundle and failure by reference, so it has to run before startProcess
    // returns. A NibError is kept as text and raised again afterwards, where it can carry the line
    // number of the start line.
    desktop_->startProcess("agent", [&] {
      registerAgentClasses();
      NSBundle::setMainBundlePath(bundle);
      // The observers go in before launching, so that button notifications posted during the
      // launch are traced too.
      if (traceButtons_) installTrace();
      try {
        NSApplication::sharedApplication()->finishLaunching();
      } catch (const NibError& e) {
        failure = e.what();
      }
    });
    if (!failure.empty()) throw ScenarioError(line.number, "the agent did not start: " + failure);
  }

  void installTrace() {
    auto center = NSNotificationCenter::defaultCenter();
    for (const char* name :
         {QMButtonWatcher_ButtonDown, QMButtonWatcher_ButtonStillDown, QMButtonWatcher_ButtonUp}) {
      // Compares addresses, not text, which works because name is taken from the same three
      // constants. The word is captured by value, as each observer outlives its loop pass.
      std::string word = name == QMButtonWatcher_ButtonDown        ? "down"
                         : name == QMButtonWatcher_ButtonStillDown ? "still"
                                                                   : "up";
      center->addObserverSelectorNameObject(
          this,
          [this, word](const NSNotification& n) {
            // The cast gives null when the notification carries no object or one of another class;
            // the trace then reads "down none" instead of, say, "down 1".
            auto event = std::dynamic_pointer_cast<QMMouseButtonEvent>(n.object());
            desktop_->record(word + " " + (event ? std::to_string(event->state()) : "none"));
          },
          name, nullptr);
    }
  }

  std::vector<std::string> render() const {
    std::vector<std::string> lines;
    std::string homePrefix = home_ + "/";
    for (const auto& out : desktop_->output()) {
      std::string text = out.text;
      // The home folder has a new name in each run, so its path is cut out wherever it occurs,
      // slash included. Paths then read "Pellum.prefPane/..." and can be compared with a fixed
      // transcript.
      for (size_t at; (at = text.find(homePrefix)) != std::string::npos;) {
        text.erase(at, homePrefix.size());
      }
      std::string prefix = both_ && !out.process.empty() ? out.process + ": " : "";
      lines.push_back(formatTime(out.time) + " " + prefix + text);
    }
    return lines;
  }

  RunOptions options_;
  std::string home_;
  // Made in run(), so the methods that use it may only be called from there on.
  std::unique_ptr<sim::Desktop> desktop_;
  bool started_ = false;
  bool both_ = false;
  bool traceButtons_ = false;
  Nanos clock_ = 0;
};

}  // namespace

// Each call gets a fresh home and desktop, and the Runner's destructor removes them also when a
// line throws.
std::vector<std::string> runScenario(const ScenarioFile& file, const RunOptions& options) {
  Runner runner(options);
  return runner.run(file);
}

std::vector<std::string> diffLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual) {
  if (expected == actual) return {};
  // Longest common subsequence, then the edit script in unified form.
  size_t n = expected.size(), m = actual.size();
  // lcs[i][j] is the length of the longest common subsequence of expected from i on and actual
  // from j on. The extra row and column stay 0 for the empty tails, so the loops fill the table
  // from the end without bounds tests.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = expected[i] == actual[j] ? lcs[i + 1][j + 1] + 1
                                           : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  // The whole of both lists forms one hunk, so common lines are all printed, not just those near a
  // change.
  std::vector<std::string> out{"--- expected", "+++ actual",
                               "@@ -1," + std::to_string(n) + " +1," + std::to_string(m) + " @@"};
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      out.push_back(" " + expected[i++]);
      // On a tie the added line comes first: expected a, b against actual a, c gives " a", "+c",
      // "-b". The i == n test also keeps lcs[i + 1] within the table.
      ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      out.push_back("+" + actual[j++]);
    } else {
      out.push_back("-" + expected[i++]);
    }
  }
  return out;
}

}  // namespace pellum::scenario
