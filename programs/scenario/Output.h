#pragma once

// The output lines of a transcript (docs/scenarios.md): what each line says of the programs'
// state when the runner records it, and the run's lines as printed.

#include <string>
#include <vector>

#include "platform/Services.h"
#include "platform/sim/Desktop.h"
#include "scenario/PaneWindow.h"

namespace pellum {
class QMMouseButtonEvent;
}

namespace pellum::scenario {

// Seconds with three decimals.
std::string formatTime(Nanos t);

// The pane's lines, read from its window and, in the pane's process, its settings.
// "controls ...": every setting's control, its value and whether it is enabled.
std::string controlsLine(const PaneWindow& window);
// "ignored ...": the excluded applications' controls.
std::string ignoredLine(const PaneWindow& window);
// "status TEXT": the status line.
std::string statusLine(const PaneWindow& window);
// "stored ...": the excluded applications as the settings file holds them.
std::string storedLine();
// "loginitems PATH...".
std::string loginItemsLine();
// "sheet shown" or "sheet closed".
std::string sheetLine(bool shown);

// "down STATE", "still STATE" or "up STATE" for the tracker's notification.
std::string buttonTraceLine(const std::string& notification, const QMMouseButtonEvent* event);

// The run's output as printed: "TIME [PROGRAM: ]TEXT", with the programs named when both run
// and the simulated home's path left out, so that the lines are the same on every machine.
std::vector<std::string> renderLines(const std::vector<sim::OutputLine>& output,
                                     const std::string& home, bool namePrograms);

// The lines of a unified diff between expected and actual; empty when they are equal.
std::vector<std::string> diffLines(const std::vector<std::string>& expected,
                                   const std::vector<std::string>& actual);

}  // namespace pellum::scenario
