/*
 * Registers the slider's range and step as named properties, so that a property-list value can set
 * them. Each handler casts the object to NSSlider without a check, so it must be given one, and
 * answers true once the value is stored.
 */
#include "framework/NSSlider.h"

#include "framework/ClassBuilder.h"

namespace pellum {

void NSSlider::registerClass() {
  ClassBuilder<NSSlider>("NSSlider", "NSControl")
      .property("minValue",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSSlider&>(self).setMinValue(v.doubleValue());
                  return true;
                })
      .property("maxValue",
                [](NSObject& self, const PlistValue& v) {
                  static_cast<NSSlider&>(self).setMaxValue(v.doubleValue());
                  return true;
                })
      .property("increment", [](NSObject& self, const PlistValue& v) {
        static_cast<NSSlider&>(self).setIncrement(v.doubleValue());
        return true;
      });
}

}  // namespace pellum
