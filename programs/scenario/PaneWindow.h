#pragma once

// The pane's window as the runner works it: the controls that its interface files made, found by
// the ids that the files give them, as a user finds them by their labels. The runner is the
// simulated pane's toolkit, as the GTK toolkit is the real pane's: it hears of every interface
// file loaded, with the objects it made by id, and never asks the pane's controller for them.

#include <map>
#include <string>

#include "framework/NibToolkit.h"

namespace pellum::scenario {

class PaneWindow : public NibToolkit {
 public:
  // The pane's own interface file, and the accessibility warning's.
  static constexpr const char* kPaneInterface = "Pellum.ui";
  static constexpr const char* kWarningInterface = "AccessibilityWarning.ui";

  void nibDidLoad(const std::string& path, const std::string& builderText,
                  const std::map<std::string, NSObject*>& objects) override;

  // The object with the id in the interface file last loaded from a file of that name, when it
  // is a T; null when there is none.
  template <class T>
  T* find(const std::string& file, const std::string& id) const {
    return dynamic_cast<T*>(object(file, id));
  }
  // The same in the pane's own file.
  template <class T>
  T* control(const std::string& id) const {
    return find<T>(kPaneInterface, id);
  }
  // Whether the pane's own file was loaded.
  bool shown() const { return files_.count(kPaneInterface) != 0; }

 private:
  NSObject* object(const std::string& file, const std::string& id) const;

  // By file name, the objects of its last load; a warning loaded again replaces the one before,
  // which its controller lets go of.
  std::map<std::string, std::map<std::string, NSObject*>> files_;
};

}  // namespace pellum::scenario
