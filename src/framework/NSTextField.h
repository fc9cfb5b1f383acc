/*
 * Adds border and editing flags to a control, both off by default. setEditable() stores its flag
 * before calling syncPeer().
 */
#pragma once

#include "framework/NSControl.h"

namespace pellum {

class NSTextField : public NSControl {
 public:
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered) { bordered_ = bordered; }
  bool isEditable() const { return editable_; }
  void setEditable(bool editable) {
    editable_ = editable;
    syncPeer();
  }

  static void registerClass();

 private:
  bool bordered_ = false;
  bool editable_ = false;
};

}  // namespace pellum
