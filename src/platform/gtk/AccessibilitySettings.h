#pragma once

#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::gtk {

// Opens the desktop's accessibility settings: the first of the known settings programs that is
// on PATH, run detached and without a shell. Without any of them it answers false and logs one
// line.
class AccessibilitySettings : public ScriptService {
 public:
  // The programs tried, in order, each with its arguments.
  static const std::vector<std::vector<std::string>>& candidates();

  bool openAccessibilitySettings() override;
};

}  // namespace pellum::gtk
