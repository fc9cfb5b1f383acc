#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/sim/Desktop.h"

namespace pellum::test {

// Installs the simulated desktop and one process on it for each test, so that platform calls
// and the run loop work; the clock starts at 0 and moves only through run().
class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  // Runs the virtual clock to t seconds, firing every timer due by then.
  void runUntilSeconds(double t);
  // The recorded output lines' texts, without times.
  std::vector<std::string> outputTexts() const;

  sim::Desktop desktop;
  Process* process = nullptr;
  // A fresh settings folder for this test, removed afterwards.
  std::string storeFolder;

 private:
  std::unique_ptr<ProcessScope> scope_;
};

}  // namespace pellum::test
