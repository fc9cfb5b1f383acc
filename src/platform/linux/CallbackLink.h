#pragma once

#include <glib-object.h>

namespace pellum::lnx {

// What GLib's callbacks hold instead of an object that may go before they run: the object
// clears owner when it goes, and the last holder frees the link. Main thread only.
template <typename Owner>
struct CallbackLink {
  Owner* owner;
  int holders = 1;
  static CallbackLink* hold(CallbackLink* link) {
    ++link->holders;
    return link;
  }
  static void release(gpointer data) {
    auto* link = static_cast<CallbackLink*>(data);
    if (--link->holders == 0) delete link;
  }
  static void releaseClosure(gpointer data, GClosure*) { release(data); }
};

}  // namespace pellum::lnx
