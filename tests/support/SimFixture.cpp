#include "support/SimFixture.h"

#include "agent/shell/AgentClasses.h"

namespace pellum::test {

SimTest::SimTest() {
  registerAgentClasses();
  process = &desktop.startProcess("test");
  scope_ = std::make_unique<ProcessScope>(*process);
}

SimTest::~SimTest() {
  desktop.endProcess(*process);
  scope_.reset();
}

void SimTest::runUntilSeconds(double t) {
  scope_.reset();
  desktop.runUntil(secondsToNanos(t));
  scope_ = std::make_unique<ProcessScope>(*process);
}

std::vector<std::string> SimTest::outputTexts() const {
  std::vector<std::string> texts;
  for (const auto& line : desktop.output()) texts.push_back(line.text);
  return texts;
}

}  // namespace pellum::test
