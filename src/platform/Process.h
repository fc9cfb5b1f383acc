#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/Services.h"

namespace pellum {

class RunLoop;

// The backends that serve one process. The pointers do not own; whoever installs a backend
// keeps it alive for as long as the process runs.
struct Services {
  RunLoopDriver* runLoop = nullptr;
  MouseService* mouse = nullptr;
  KeyboardService* keyboard = nullptr;
  EventPostingService* eventPosting = nullptr;
  LogService* log = nullptr;
  AccessibilityService* accessibility = nullptr;
  ScreenService* screens = nullptr;
  WorkspaceService* workspace = nullptr;
  FeedbackService* feedback = nullptr;
  DistributedNotificationService* distributed = nullptr;
  ScriptService* script = nullptr;
  WindowPickerService* windowPicker = nullptr;
};

// Everything the platform keeps per process: its services, its run loop and its shared objects
// (the default notification centre, the main bundle, the application object...). A real program
// has one; the simulated desktop runs the agent and the pane as two, switching between them as
// it delivers their events.
class Process {
 public:
  Process(std::string name, Services services);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The process whose code is running. Aborts when none is installed.
  static Process& current();
  static Process* currentOrNull();

  const std::string& name() const { return name_; }
  Services& services() { return services_; }
  RunLoop& runLoop() { return *runLoop_; }

  // The shared object of type T of this process, or null.
  template <class T>
  std::shared_ptr<T> shared() const {
    for (const auto& [type, value] : slots_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(value);
    }
    return nullptr;
  }
  template <class T>
  void setShared(std::shared_ptr<T> object) {
    for (auto& [type, value] : slots_) {
      if (type == std::type_index(typeid(T))) {
        value = std::move(object);
        return;
      }
    }
    slots_.emplace_back(std::type_index(typeid(T)), std::move(object));
  }
  // The shared object of type T, made by make() on first use.
  template <class T, class Make>
  std::shared_ptr<T> sharedOrMake(Make make) {
    if (auto existing = shared<T>()) return existing;
    std::shared_ptr<T> made = make();
    setShared<T>(made);
    return made;
  }

  // Drops every timer and delayed call and then every shared object, in reverse order of
  // creation, so their teardown runs while the services are still there.
  void tearDown();

 private:
  std::string name_;
  Services services_;
  std::unique_ptr<RunLoop> runLoop_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> slots_;
};

// Makes a process the current one for its lifetime.
class ProcessScope {
 public:
  explicit ProcessScope(Process& process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  Process* previous_;
};

}  // namespace pellum
