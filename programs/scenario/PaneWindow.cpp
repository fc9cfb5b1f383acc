/*
 * Keeps the objects of each interface file's latest load under the file's bare name and finds them
 * by id; an unknown file or id gives null.
 */
#include "scenario/PaneWindow.h"

#include <filesystem>

namespace pellum::scenario {

void PaneWindow::nibDidLoad(const std::string& path, const std::string&,
                            const std::map<std::string, NSObject*>& objects) {
  // Dropping the folder lets callers ask for "Pellum.ui" wherever the bundle was installed.
  files_[std::filesystem::path(path).filename().string()] = objects;
}

NSObject* PaneWindow::object(const std::string& file, const std::string& id) const {
  auto loaded = files_.find(file);
  if (loaded == files_.end()) return nullptr;
  auto found = loaded->second.find(id);
  return found != loaded->second.end() ? found->second : nullptr;
}

}  // namespace pellum::scenario
