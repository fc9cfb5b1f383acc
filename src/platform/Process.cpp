/*
 * Tracks which process's code is running through one global pointer. ProcessScope saves the
 * earlier pointer and puts it back, so scopes may nest but must end in reverse order.
 */
#include "platform/Process.h"

#include <cstdio>
#include <cstdlib>

#include "platform/RunLoop.h"

namespace pellum {

namespace {
Process* gCurrent = nullptr;
}

Process::Process(std::string name, Services services)
    : name_(std::move(name)), services_(services), runLoop_(std::make_unique<RunLoop>()) {}

Process::~Process() {
  // Objects being torn down may call current(), which has to find this process.
  ProcessScope scope(*this);
  tearDown();
}

Process& Process::current() {
  if (gCurrent == nullptr) {
    std::fputs("pellum: no platform process is installed\n", stderr);
    std::abort();
  }
  return *gCurrent;
}

Process* Process::currentOrNull() {
  return gCurrent;
}

void Process::tearDown() {
  runLoop_->clear();
  while (!slots_.empty()) {
    // Take the object out first: its teardown may ask for other shared objects.
    auto last = std::move(slots_.back().second);
    slots_.pop_back();
    last.reset();
    // The object's teardown may have scheduled new entries, which could keep others alive.
    runLoop_->clear();
  }
}

ProcessScope::ProcessScope(Process& process) : previous_(gCurrent) {
  gCurrent = &process;
}

ProcessScope::~ProcessScope() {
  gCurrent = previous_;
}

}  // namespace pellum
