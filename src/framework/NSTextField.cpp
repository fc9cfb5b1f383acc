/*
 * Registers the border and editing flags as named properties; each handler goes through the
 * setter, so a loaded "editable" value also reaches syncPeer().
 */
#include "framework/NSTextField.h"

#include "framework/ClassBuilder.h"

namespace pellum {

void NSTextField::registerClass() {
  ClassBuilder<NSTextField>("NSTextField", "NSControl")
      .property("bordered",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSTextField&>(self).setBordered(v.boolValue());
                  return true;
                })
      .property("editable", [](NSObject& self, const PlistValue& v) {
        static_cast<NSTextField&>(self).setEditable(v.boolValue());
        return true;
      });
}

}  // namespace pellum
