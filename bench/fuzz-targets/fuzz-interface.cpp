// libFuzzer target: bytes from outside loaded as an interface file, on the simulated desktop,
// with every class the agent's and the pane's files may name. NSNib picks the reader by the
// root element, so one target reaches both the property-list and the GtkBuilder reader; a
// malformed file must end in NibError and nothing else.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/shell/AgentClasses.h"
#include "framework/NSNib.h"
#include "framework/NSObject.h"
#include "framework/NSUserDefaults.h"
#include "framework/NibError.h"
#include "pane/PaneClasses.h"
#include "platform/Process.h"
#include "platform/sim/Desktop.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  Setup() {
    pellum::registerAgentClasses();
    pellum::registerPaneClasses();
    folder = fs::temp_directory_path() / ("pellum-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    path = (folder / "fuzz.interface").string();
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
  std::string path;
};

Setup& setup() {
  static Setup s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = setup();
  {
    std::ofstream out(s.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A fresh process for each file, so that nothing one file made outlives it.
  pellum::sim::Desktop desktop;
  pellum::Process& process = desktop.startProcess("fuzz");
  {
    pellum::ProcessScope scope(process);
    pellum::NSUserDefaults::setStoreFolder((s.folder / "defaults").string());
    pellum::NSObject owner;
    try {
      auto objects = pellum::NSNib(s.path).instantiateWithOwner(&owner);
    } catch (const pellum::NibError&) {
    }
  }
  desktop.endProcess(process);
  return 0;
}
