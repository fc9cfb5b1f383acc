#pragma once

#include <map>
#include <string>

#include "framework/NSObject.h"

namespace pellum {

// A toolkit that shows the GtkBuilder files: told of each one loaded, with the file's text for
// GtkBuilder (its GTK objects only, without signals) and the objects made, by id. It gives the
// views, controls and windows their peers.
class NibToolkit {
 public:
  virtual ~NibToolkit() = default;
  virtual void nibDidLoad(const std::string& path, const std::string& builderText,
                          const std::map<std::string, NSObject*>& objects) = 0;
};

}  // namespace pellum
