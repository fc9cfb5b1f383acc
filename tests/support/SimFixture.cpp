/*
 * Gives each test its own simulated desktop, process and settings folder, and takes them down
 * afterwards.
 */
#include "support/SimFixture.h"

#include <stdlib.h>

#include <filesystem>

#include "framework/NSControl.h"
#include "framework/NSUserDefaults.h"

namespace pellum::test {

SimTest::SimTest() {
  // The framework's own controls, which interface files name; a test of the agent or the pane
  // registers their classes itself.
  registerControlClasses();
  std::string pattern = (std::filesystem::temp_directory_path() / "pellum-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. The store is a subfolder of what it made, as in
  // /tmp/pellum-test-Ab12Cd/defaults, so the destructor removes the parent.
  if (mkdtemp(pattern.data()) != nullptr) storeFolder = pattern + "/defaults";
  process = &desktop.startProcess("test");
  scope_ = std::make_unique<ProcessScope>(*process);
  NSUserDefaults::setStoreFolder(storeFolder);
}

SimTest::~SimTest() {
  desktop.endProcess(*process);
  scope_.reset();
  std::error_code ec;
  if (!storeFolder.empty())
    std::filesystem::remove_all(std::filesystem::path(storeFolder).parent_path(), ec);
}

void SimTest::runUntilSeconds(double t) {
  // The scope is dropped while the desktop runs and made anew afterwards, so the test's code goes
  // on inside its own process.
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
