#include "platform/sim/Desktop.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/PlistValue.h"
#include "platform/RunLoop.h"

namespace pellum::sim {

namespace {
const char* upDown(bool down) {
  return down ? "down" : "up";
}

int16_t toCoordinate(float f) {
  // Clamping comes before rounding so that the cast stays in range, and the negated test also
  // sends NaN to -32768. 2.5 gives 3, 40000 gives 32767.
  if (!(f > -32768.0f)) return -32768;
  if (f >= 32767.0f) return 32767;
  return static_cast<int16_t>(std::lround(f));
}
}  // namespace

// One process and the log that records its lines under its name.
struct Desktop::Running : LogService {
  Running(Desktop& d, const std::string& name) : desktop(d) {
    Services s = d.services();
    s.log = this;
    process = std::make_unique<Process>(name, s);
  }
  void log(const std::string& line) override { desktop.record("log " + quotedForOutput(line)); }
  Desktop& desktop;
  std::unique_ptr<Process> process;
  bool stopRequested = false;
  bool ended = false;
  uint64_t wakeUps = 0;
  std::optional<Nanos> lastWakeUp;
};

std::string quotedForOutput(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

Desktop::Desktop() = default;

Desktop::~Desktop() {
  // Tear processes down while the desktop, their services, still exists.
  for (auto& r : processes_) {
    if (!r->ended) endProcess(*r->process);
  }
  processes_.clear();
}

Services Desktop::services() {
  Services s;
  s.runLoop = this;
  s.mouse = this;
  s.keyboard = this;
  s.eventPosting = this;
  s.accessibility = &accessibility_;
  s.screens = &workspace_;
  s.workspace = &workspace_;
  s.feedback = &workspace_;
  s.script = &workspace_;
  s.distributed = &bus_;
  s.windowPicker = &windowPicker_;
  return s;
}

Process& Desktop::startProcess(const std::string& name, const std::function<void()>& launch) {
  processes_.push_back(std::make_unique<Running>(*this, name));
  Running& r = *processes_.back();
  if (launch) {
    // Counted before launch runs, so launching is the first wake-up; a process started without
    // launch has none yet.
    wokeUp(r);
    ProcessScope scope(*r.process);
    launch();
  }
  reapStopped();
  return *r.process;
}

void Desktop::runInProcess(Process& process, const std::function<void()>& fn) {
  // For an ended process fn is dropped, not put off.
  if (!isRunning(process)) return;
  for (auto& r : processes_) {
    if (r->process.get() == &process) wokeUp(*r);
  }
  {
    ProcessScope scope(process);
    fn();
  }
  reapStopped();
}

void Desktop::endProcess(Process& process) {
  for (auto& r : processes_) {
    if (r->process.get() != &process || r->ended) continue;
    r->ended = true;
    ProcessScope scope(process);
    ProcessEnding();
    process.tearDown();
  }
}

Process* Desktop::findProcess(const std::string& name) {
  for (auto& r : processes_) {
    if (r->process->name() == name && !r->ended) return r->process.get();
  }
  return nullptr;
}

bool Desktop::isRunning(const Process& process) const {
  return std::any_of(processes_.begin(), processes_.end(),
                     [&](const auto& r) { return r->process.get() == &process && !r->ended; });
}

void Desktop::stop() {
  Process* current = Process::currentOrNull();
  for (auto& r : processes_) {
    // Without a current process nothing matches, and a repeated request records no second line.
    if (r->process.get() == current && !r->stopRequested) {
      r->stopRequested = true;
      record("terminate");
    }
  }
}

void Desktop::reapStopped() {
  for (auto& r : processes_) {
    if (r->stopRequested && !r->ended) endProcess(*r->process);
  }
}

bool Desktop::fireOne(Nanos limit, bool inclusive) {
  Running* earliest = nullptr;
  RunLoop::Due due{};
  for (auto& r : processes_) {
    if (r->ended || r->stopRequested) continue;
    auto next = r->process->runLoop().nextEntry();
    if (!next) continue;
    // With an entry due at 5 and a limit of 5, runUntil() fires it and runBefore() leaves it.
    if (inclusive ? next->when > limit : next->when >= limit) continue;
    // Ties between processes go to the process started first; within a process the run loop
    // keeps scheduling order.
    if (earliest == nullptr || next->when < due.when) {
      earliest = r.get();
      due = *next;
    }
  }
  if (earliest == nullptr) return false;
  // An entry may already be overdue; max keeps the clock from running backwards.
  now_ = std::max(now_, due.when);
  if (!due.silent) wokeUp(*earliest);
  {
    ProcessScope scope(*earliest->process);
    earliest->process->runLoop().fireNext(now_);
  }
  reapStopped();
  return true;
}

void Desktop::runBefore(Nanos t) {
  while (fireOne(t, false)) {
  }
  now_ = std::max(now_, t);
}

void Desktop::runUntil(Nanos t) {
  // Each round scans afresh, so an entry scheduled by a callback also fires here if it is due by
  // t.
  while (fireOne(t, true)) {
  }
  now_ = std::max(now_, t);
}

uint64_t Desktop::wakeUps(const Process& process) const {
  for (const auto& r : processes_) {
    if (r->process.get() == &process) return r->wakeUps;
  }
  return 0;
}

void Desktop::wokeUp(Running& running) {
  // Whatever runs at one instant runs in one wake-up.
  if (running.lastWakeUp == now_) return;
  running.lastWakeUp = now_;
  ++running.wakeUps;
}

void Desktop::setButtons(uint32_t buttons) {
  if (buttons == buttons_) return;
  if ((buttons_ & ~buttons) != 0) ++releases_;
  // Only a primary press that starts with no other button down is held.
  if ((buttons & 1u) == 0) {
    pressHeld_ = false;
  } else if ((buttons_ & 1u) == 0) {
    pressHeld_ = buttons == 1u;
  } else if (buttons != buttons_) {
    if (pressHeld_) handOnPress();
  }
  buttons_ = buttons;
  if (buttons_ == 0 && !releaseAsker_.empty()) releasePosted(std::exchange(releaseAsker_, {}));
  if (!reportsButtonChanges_) return;
  for (auto& r : processes_) {
    if (r->ended || r->stopRequested) continue;
    ProcessScope scope(*r->process);
    if (ButtonStateChanged()) wokeUp(*r);
  }
}

void Desktop::record(std::string text) {
  Process* p = Process::currentOrNull();
  output_.push_back({now_, p != nullptr ? p->name() : std::string(), std::move(text)});
}

void Desktop::postMouseEvent(CGPoint position, bool updateMouseCursorPosition, uint32_t,
                             bool button1Down, bool button2Down) {
  if (button2Down) pressHeld_ = false;
  postedButtons_ = (button1Down ? 1u : 0u) | (button2Down ? 2u : 0u);
  record("mouse " + formatNumber(position.x) + " " + formatNumber(position.y) +
         " move=" + (updateMouseCursorPosition ? "1" : "0") + " left=" + upDown(button1Down) +
         " right=" + upDown(button2Down));
  if (updateMouseCursorPosition) {
    pointer_ = Point{toCoordinate(position.y), toCoordinate(position.x)};
  }
}

void Desktop::handOnPress() {
  if (!pressHeld_) return;
  pressHeld_ = false;
  ++pressesHandedOn_;
}

void Desktop::postKeyboardEvent(uint16_t, uint16_t virtualKey, bool keyDown) {
  std::erase(postedKeys_, virtualKey);
  if (keyDown) postedKeys_.push_back(virtualKey);
  record("key " + std::to_string(virtualKey) + " " + upDown(keyDown));
}

void Desktop::releasePostedInput() {
  Process* p = Process::currentOrNull();
  std::string asker = p != nullptr ? p->name() : std::string();
  if (buttons_ != 0 && (postedButtons_ != 0 || !postedKeys_.empty())) {
    releaseAsker_ = asker.empty() ? std::string(" ") : asker;
    return;
  }
  releasePosted(asker);
}

void Desktop::releasePosted(const std::string& process) {
  std::string line;
  if ((postedButtons_ & 1u) != 0) line += " left=up";
  if ((postedButtons_ & 2u) != 0) line += " right=up";
  for (uint16_t key : postedKeys_) line += " key " + std::to_string(key) + " up";
  postedButtons_ = 0;
  postedKeys_.clear();
  if (!line.empty())
    output_.push_back({now_, process == " " ? std::string() : process, "release" + line});
}

void Desktop::setLocalEventsSuppressionInterval(double seconds) {
  record("suppression " + formatNumber(seconds));
}

}  // namespace pellum::sim
