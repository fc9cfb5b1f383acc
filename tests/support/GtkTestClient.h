#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"

namespace pellum::test {

// The test client of each toolkit, for tests that run over all of them: program is empty where
// that toolkit's client was not built (its development files were missing).
struct ClientToolkit {
  const char* name;
  const char* program;
  const char* package;  // what building it needs
  bool built() const { return program[0] != '\0'; }
  // Why a test of this toolkit is skipped.
  std::string notBuilt() const {
    return std::string("the ") + name + " test client was not built (install " + package + ")";
  }
  friend void PrintTo(const ClientToolkit& t, std::ostream* out) { *out << t.name; }
};
inline constexpr ClientToolkit kClientToolkits[] = {
    {"GTK3", PELLUM_TEST_CLIENT, "libgtk-3-dev"},
    {"GTK4", PELLUM_TEST_CLIENT_GTK4, "libgtk-4-dev"},
    {"Qt5", PELLUM_TEST_CLIENT_QT5, "qtbase5-dev"},
    {"Qt6", PELLUM_TEST_CLIENT_QT6, "qt6-base-dev"}};

// The GTK test client (tests/support/clients/pellum-test-client.cpp) as a test drives it: started
// with --geometry and --clock, so that the test knows where each widget is and when each line
// was printed, on CLOCK_MONOTONIC (std::chrono::steady_clock).
class GtkTestClient {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
  };
  struct Line {
    std::string text;    // without its time stamp
    int64_t micros = 0;  // CLOCK_MONOTONIC when it was printed
    size_t index = 0;    // its place among all the lines
  };
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts the client on `display`; environment is added to DISPLAY and a theme of its own.
  // Without an accessibility session, pass {"NO_AT_BRIDGE", "1"} so that GTK does not look for
  // one. program is the GTK 3 client, or its GTK 4 or Qt 5 twin, which speak the same lines.
  GtkTestClient(const std::string& display, Environment environment,
                std::vector<std::string> arguments = {},
                const std::string& program = PELLUM_TEST_CLIENT);

  // Waits for "ready" and the geometry lines after it; false when the client ended or did not
  // come up within `seconds`.
  bool waitUntilReady(double seconds = 20.0);
  // A widget's frame in the root window, as the client reported it; throws when unknown.
  Rect geometry(const std::string& widget) const;
  // The complete "geometry NAME X Y WIDTH HEIGHT" lines of a test client's output (any of them:
  // the grid clients too), by widget.
  static std::map<std::string, Rect> geometryIn(const std::string& output);

  std::vector<Line> lines() const;
  // The first line at or after `from` that starts with prefix, waiting at most `seconds`.
  std::optional<Line> waitForLine(const std::string& prefix, double seconds, size_t from = 0);
  // The first such line printed so far.
  std::optional<Line> findLine(const std::string& prefix, size_t from = 0) const;
  size_t lineCount() const { return lines().size(); }
  // The choosable items of the first menu shown at or after line `from`, by label, once its
  // "menu" line is there.
  std::map<std::string, Rect> menuItems(size_t from = 0) const;

  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::map<std::string, Rect> geometry_;
};

}  // namespace pellum::test
