/*
 * Turns the state of the simulated programs into the text lines of a transcript, renders recorded
 * lines with their times, and compares two transcripts. The line builders read the pane's controls
 * through a PaneWindow, or a settings file through domain(), which gives the view of the process
 * that is current at the call. A missing control still yields a line, with "-" or an empty text in
 * its place. renderLines() and diffLines() work on finished lines and need no process.
 */
#include "scenario/Output.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "agent/mouse/QMMouseButtonEvent.h"
#include "agent/mouse/QMMouseTracker.h"
#include "framework/LoginWindow.h"
#include "framework/NSButton.h"
#include "framework/NSControl.h"
#include "framework/NSMatrix.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSUserDefaults.h"
#include "platform/PlistValue.h"
#include "shared/SettingsDomain.h"

namespace pellum::scenario {

namespace {

std::string quoted(const std::string& text) {
  return sim::quotedForOutput(text);
}

std::string onOff(const NSControl* control) {
  return control == nullptr ? "-" : control->isEnabled() ? "on" : "off";
}

// Prefers the value's own text when it is a string, so a field shows what it holds, character for
// character; other values go through formatNumber().
std::string number(const NSControl* control) {
  if (control == nullptr) return "-";
  if (const std::string* s = control->objectValue().asString()) return *s;
  return formatNumber(control->doubleValue());
}

std::string state(const NSButton* button) {
  return button == nullptr ? "-" : std::to_string(button->state());
}

// A settings domain as the current process reads it from its file; nothing without one.
std::optional<PlistValue::Dictionary> domain(const std::string& name) {
  return NSUserDefaults::standardUserDefaults()->persistentDomainForName(name);
}

// The hold checkbox shows once its setting is in the domain, so that the transcripts of before
// it stay as they were.
bool holdStored() {
  auto settings = domain(settings::kDomain);
  return settings && settings->count(settings::kShowsHoldProgress.key) != 0;
}

}  // namespace

std::string formatTime(Nanos t) {
  char buf[32];
  // Nanoseconds over 1e9, rounded to the millisecond: 1234567890 gives "1.235".
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t) / 1e9);
  return buf;
}

std::string controlsLine(const PaneWindow& window) {
  auto* toggle = window.control<NSButton>("toggleButton");
  auto* slider = window.control<NSSlider>("secondsToActivateSlider");
  auto* flash = window.control<NSButton>("flashesScreenSwitch");
  auto* sound = window.control<NSButton>("playsSoundSwitch");
  auto* radios = window.control<NSMatrix>("soundVolumeRadios");
  std::string line = "controls toggle=" + quoted(toggle != nullptr ? toggle->title() : "") + " " +
                     onOff(toggle) + " slider=" + number(slider) + " " + onOff(slider) +
                     " text=" + number(window.control<NSTextField>("secondsToActivateText")) +
                     " flash=" + state(flash) + " " + onOff(flash) + " sound=" + state(sound) +
                     " " + onOff(sound) + " radios=" +
                     (radios != nullptr ? std::to_string(radios->selectedColumn()) : "-") + " " +
                     onOff(radios);
  if (holdStored()) {
    auto* hold = window.control<NSButton>("showsHoldProgressSwitch");
    line += " hold=" + state(hold) + " " + onOff(hold);
  }
  return line;
}

std::string ignoredLine(const PaneWindow& window) {
  auto* list = window.control<NSTableView>("ignoredAppsList");
  auto* field = window.control<NSTextField>("ignoredAppNameField");
  std::string selected = "-";
  // A negative row means no selection; the cast below would turn it into a huge index.
  if (list != nullptr && list->selectedRow() >= 0) {
    selected = quoted(list->rows()[static_cast<size_t>(list->selectedRow())]);
  }
  std::string line = "ignored " + onOff(list) + " selected=" + selected +
                     " remove=" + onOff(window.control<NSButton>("removeIgnoredAppButton")) +
                     " pick=" + onOff(window.control<NSButton>("pickIgnoredAppButton")) +
                     " field=" + (field != nullptr ? quoted(field->stringValue()) : "-") + " names";
  if (list != nullptr) {
    for (const std::string& name : list->rows()) line += " " + quoted(name);
  }
  return line;
}

std::string statusLine(const PaneWindow& window) {
  auto* status = window.control<NSTextField>("statusText");
  return "status " + quoted(status != nullptr ? status->stringValue() : std::string());
}

std::string storedLine() {
  auto settings = domain(settings::kDomain);
  // Stays none unless the key is there, which sets an absent list apart from an empty one: "stored
  // (absent)" against a bare "stored".
  PlistValue stored;
  if (settings && settings->count(settings::kIgnoredApps.key) != 0) {
    stored = settings->at(settings::kIgnoredApps.key);
  }
  std::string text = "stored";
  if (stored.isNone()) {
    text += " (absent)";
  } else if (const PlistValue::Array* names = stored.asArray()) {
    for (const PlistValue& name : *names) {
      text += " " + (name.asString() != nullptr ? quoted(*name.asString()) : "(not a name)");
    }
  } else {
    text += " (not an array)";
  }
  return text;
}

std::string loginItemsLine() {
  std::string text = "loginitems";
  auto items = domain(LoginWindow::kDomain);
  // Points into items, which has to live until the loop below is done. Without the domain or the
  // key it stays null, and the line is the bare word, as it is for a value that is no array.
  const PlistValue* list = nullptr;
  if (items) {
    auto found = items->find(LoginWindow::kItemsKey);
    if (found != items->end()) list = &found->second;
  }
  if (list != nullptr && list->asArray() != nullptr) {
    for (const PlistValue& item : *list->asArray()) {
      const std::string* path = item.objectForKey("Path").asString();
      text += " " + (path != nullptr ? *path : std::string("?"));
    }
  }
  return text;
}

std::string sheetLine(bool shown) {
  return shown ? "sheet shown" : "sheet closed";
}

// Whatever is neither the down nor the still notification counts as "up".
std::string buttonTraceLine(const std::string& notification, const QMMouseButtonEvent* event) {
  std::string word = notification == QMButtonWatcher_ButtonDown        ? "down"
                     : notification == QMButtonWatcher_ButtonStillDown ? "still"
                                                                       : "up";
  return word + " " + (event != nullptr ? std::to_string(event->state()) : "none");
}

std::vector<std::string> renderLines(const std::vector<sim::OutputLine>& output,
                                     const std::string& home, bool namePrograms) {
  std::vector<std::string> lines;
  // The slash belongs to the prefix, so a path under the home turns relative: HOME/Pellum.prefPane
  // becomes Pellum.prefPane.
  std::string homePrefix = home + "/";
  for (const auto& out : output) {
    std::string text = out.text;
    // A line may name several paths, so this erases until none is left; each erase shortens the
    // text.
    for (size_t at; (at = text.find(homePrefix)) != std::string::npos;) {
      text.erase(at, homePrefix.size());
    }
    std::string prefix = namePrograms && !out.process.empty() ? out.process + ": " : "";
    lines.push_back(formatTime(out.time) + " " + prefix + text);
  }
  return lines;
}

std::vector<std::string> diffLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual) {
  if (expected == actual) return {};
  // Longest common subsequence, then the edit script in unified form.
  size_t n = expected.size(), m = actual.size();
  // lcs[i][j] is the length of the longest common subsequence of expected from i on and actual
  // from j on. The extra row and column stay 0, for a side that is used up.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  // Backwards, because a cell needs the ones after it. The decrement inside the test lets an
  // unsigned index stop at 0.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] =
          expected[i] == actual[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::vector<std::string> out{"--- expected", "+++ actual",
                               "@@ -1," + std::to_string(n) + " +1," + std::to_string(m) + " @@"};
  size_t i = 0, j = 0;
  // For expected {a, b} and actual {b, c}, lcs[0][1] is 0 and lcs[1][0] is 1, so "-a" comes first,
  // then " b" and "+c". On a tie the added line goes first: {a} against {b} gives "+b", "-a".
  // Testing i == n before the table keeps the look-up from reading row n + 1.
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      out.push_back(" " + expected[i++]);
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
