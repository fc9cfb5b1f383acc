/*
 * Drives a wlroots virtual pointer over a Wayland connection of its own. The constructor connects,
 * finds the pointer manager among the registry's globals and creates the pointer; the moves then
 * send requests on it. Each move ends with a frame and a roundtrip, so the compositor has
 * processed it by the time the call returns.
 */
#include "VirtualHand.h"

#include <wayland-client.h>
#include <wlr-virtual-pointer-unstable-v1-client-protocol.h>

#include <stdexcept>
#include <string>

namespace pellum::test {

struct VirtualHand::Internals {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
  uint32_t time = 0;
  // Also runs when the constructor throws halfway, hence the null checks. Objects go before their
  // connection, and the roundtrip gets the destroy requests processed before the disconnect.
  ~Internals() {
    if (pointer != nullptr) zwlr_virtual_pointer_v1_destroy(pointer);
    if (manager != nullptr) zwlr_virtual_pointer_manager_v1_destroy(manager);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) {
      wl_display_roundtrip(display);
      wl_display_disconnect(display);
    }
  }
};

VirtualHand::VirtualHand(const std::string& runtimeDir, const std::string& display)
    : d_(std::make_unique<Internals>()) {
  // Given an absolute path, libwayland uses it as it stands and does not consult XDG_RUNTIME_DIR.
  d_->display = wl_display_connect((runtimeDir + "/" + display).c_str());
  if (d_->display == nullptr) throw std::runtime_error("no Wayland display " + display);
  // Static because libwayland keeps the pointer to the listener and does not copy it.
  static const wl_registry_listener listener = {
      .global =
          [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
            auto* d = static_cast<Internals*>(data);
            if (std::string(interface) == zwlr_virtual_pointer_manager_v1_interface.name) {
              d->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                  wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
            }
          },
      .global_remove = [](void*, wl_registry*, uint32_t) {},
  };
  d_->registry = wl_display_get_registry(d_->display);
  wl_registry_add_listener(d_->registry, &listener, d_.get());
  // The globals are announced during this roundtrip; before it, manager is still null.
  wl_display_roundtrip(d_->display);
  if (d_->manager == nullptr) throw std::runtime_error("the compositor has no virtual pointers");
  d_->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(d_->manager, nullptr);
  wl_display_roundtrip(d_->display);
}

// Defaulted here, where Internals is complete, as unique_ptr needs to delete it.
VirtualHand::~VirtualHand() = default;

void VirtualHand::moveTo(int x, int y, int width, int height) {
  // The position is sent as a fraction of the extent: x 700 of 1280 lands at about 55% of the
  // layout's width. Time advances 10 per move, so stamps run 10, 20, 30.
  zwlr_virtual_pointer_v1_motion_absolute(d_->pointer, d_->time += 10, static_cast<uint32_t>(x),
                                          static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                                          static_cast<uint32_t>(height));
  zwlr_virtual_pointer_v1_frame(d_->pointer);
  wl_display_roundtrip(d_->display);
}

void VirtualHand::moveBy(double dx, double dy) {
  // Wayland's fixed-point numbers have 8 fractional bits: 1.5 is sent as 384, and steps finer than
  // 1/256 are lost.
  zwlr_virtual_pointer_v1_motion(d_->pointer, d_->time += 10, wl_fixed_from_double(dx),
                                 wl_fixed_from_double(dy));
  zwlr_virtual_pointer_v1_frame(d_->pointer);
  wl_display_roundtrip(d_->display);
}

}  // namespace pellum::test
