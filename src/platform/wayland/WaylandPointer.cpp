#include "platform/wayland/WaylandPointer.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-layer-shell-unstable-v1-client-protocol.h>
#include <xdg-output-unstable-v1-client-protocol.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace pellum::wl {

namespace {

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  int32_t x = 0, y = 0;
  uint32_t name = 0;
};

struct Overlay {
  Output* output = nullptr;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  wl_buffer* buffer = nullptr;
  uint32_t width = 0, height = 0;  // as the compositor configured it; 0 until then
};

}  // namespace

struct WaylandPointerLocator::Internals {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  zwlr_layer_shell_v1* shell = nullptr;
  zxdg_output_manager_v1* outputManager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<Overlay> overlays;
  std::optional<NSPoint> found;

  ~Internals() {
    clear();
    for (auto& o : outputs) {
      if (o->xdg != nullptr) zxdg_output_v1_destroy(o->xdg);
      wl_output_destroy(o->output);
    }
    if (pointer != nullptr) wl_pointer_destroy(pointer);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (shell != nullptr) zwlr_layer_shell_v1_destroy(shell);
    if (outputManager != nullptr) zxdg_output_manager_v1_destroy(outputManager);
    if (shm != nullptr) wl_shm_destroy(shm);
    if (compositor != nullptr) wl_compositor_destroy(compositor);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }

  void watchOutput(Output* o) {
    static const zxdg_output_v1_listener listener = {
        .logical_position =
            [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
              static_cast<Output*>(data)->x = x;
              static_cast<Output*>(data)->y = y;
            },
        .logical_size = [](void*, zxdg_output_v1*, int32_t, int32_t) {},
        .done = [](void*, zxdg_output_v1*) {},
        .name = [](void*, zxdg_output_v1*, const char*) {},
        .description = [](void*, zxdg_output_v1*, const char*) {},
    };
    o->xdg = zxdg_output_manager_v1_get_xdg_output(outputManager, o->output);
    zxdg_output_v1_add_listener(o->xdg, &listener, o);
  }

  // Runs the display's events for at most ms; false when the connection failed.
  bool dispatchFor(int ms) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
      if (wl_display_read_events(display) < 0) return false;
    } else {
      wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
  }

  wl_buffer* transparentBuffer(int width, int height) {
    int fd = memfd_create("pellum-pointer", MFD_CLOEXEC);
    size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) close(fd);
      return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
  }

  void clear() {
    for (Overlay& o : overlays) {
      if (o.layer != nullptr) zwlr_layer_surface_v1_destroy(o.layer);
      if (o.surface != nullptr) wl_surface_destroy(o.surface);
      if (o.buffer != nullptr) wl_buffer_destroy(o.buffer);
    }
    overlays.clear();
  }
};

namespace {

using Internals = WaylandPointerLocator::Internals;

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* d = static_cast<Internals*>(data);
  std::string i = interface;
  if (i == wl_compositor_interface.name) {
    d->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  } else if (i == wl_shm_interface.name) {
    d->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (i == wl_seat_interface.name && d->seat == nullptr) {
    static const wl_seat_listener listener = {
        .capabilities =
            [](void* data, wl_seat* seat, uint32_t capabilities) {
              auto* d = static_cast<Internals*>(data);
              bool has = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
              if (has && d->pointer == nullptr) {
                static const wl_pointer_listener pointerListener = {
                    .enter =
                        [](void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x,
                           wl_fixed_t y) {
                          auto* d = static_cast<Internals*>(data);
                          for (const Overlay& o : d->overlays) {
                            if (o.surface != surface) continue;
                            d->found =
                                NSPoint{static_cast<float>(o.output->x + wl_fixed_to_double(x)),
                                        static_cast<float>(o.output->y + wl_fixed_to_double(y))};
                          }
                        },
                    .leave = [](void*, wl_pointer*, uint32_t, wl_surface*) {},
                    .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
                    .button = [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {},
                    .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
                    .frame = [](void*, wl_pointer*) {},
                    .axis_source = [](void*, wl_pointer*, uint32_t) {},
                    .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
                    .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
                };
                d->pointer = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(d->pointer, &pointerListener, d);
              } else if (!has && d->pointer != nullptr) {
                wl_pointer_destroy(d->pointer);
                d->pointer = nullptr;
              }
            },
        .name = [](void*, wl_seat*, const char*) {},
    };
    d->seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    wl_seat_add_listener(d->seat, &listener, d);
  } else if (i == wl_output_interface.name) {
    auto o = std::make_unique<Output>();
    o->name = name;
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    if (d->outputManager != nullptr) d->watchOutput(o.get());
    d->outputs.push_back(std::move(o));
  } else if (i == zwlr_layer_shell_v1_interface.name) {
    d->shell = static_cast<zwlr_layer_shell_v1*>(
        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
  } else if (i == zxdg_output_manager_v1_interface.name) {
    d->outputManager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2));
    for (auto& o : d->outputs) d->watchOutput(o.get());
  }
}

void onGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* d = static_cast<Internals*>(data);
  for (auto it = d->outputs.begin(); it != d->outputs.end(); ++it) {
    if ((*it)->name != name) continue;
    if ((*it)->xdg != nullptr) zxdg_output_v1_destroy((*it)->xdg);
    wl_output_destroy((*it)->output);
    d->outputs.erase(it);
    return;
  }
}

}  // namespace

WaylandPointerLocator::WaylandPointerLocator(std::unique_ptr<Internals> d) : d_(std::move(d)) {}
WaylandPointerLocator::~WaylandPointerLocator() = default;

std::unique_ptr<WaylandPointerLocator> WaylandPointerLocator::connect() {
  auto d = std::make_unique<Internals>();
  d->display = wl_display_connect(nullptr);
  if (d->display == nullptr) return nullptr;
  static const wl_registry_listener listener = {.global = onGlobal,
                                                .global_remove = onGlobalRemove};
  d->registry = wl_display_get_registry(d->display);
  wl_registry_add_listener(d->registry, &listener, d.get());
  // The globals, then what they tell at once (the seat's capabilities, the outputs' places).
  if (wl_display_roundtrip(d->display) < 0 || wl_display_roundtrip(d->display) < 0) return nullptr;
  if (d->compositor == nullptr || d->shm == nullptr || d->shell == nullptr ||
      d->outputManager == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<WaylandPointerLocator>(new WaylandPointerLocator(std::move(d)));
}

std::optional<NSPoint> WaylandPointerLocator::locate(const std::function<void()>& nudge) {
  Internals& d = *d_;
  d.found.reset();
  if (wl_display_roundtrip(d.display) < 0 || d.pointer == nullptr || d.outputs.empty()) {
    return std::nullopt;
  }
  static const zwlr_layer_surface_v1_listener layerListener = {
      .configure =
          [](void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
             uint32_t height) {
            auto* o = static_cast<Overlay*>(data);
            zwlr_layer_surface_v1_ack_configure(layer, serial);
            o->width = width;
            o->height = height;
          },
      .closed = [](void*, zwlr_layer_surface_v1*) {},
  };
  // One surface over each whole output, panels included, taking no keys. The list is sized once:
  // the listeners hold pointers into it.
  d.overlays.resize(d.outputs.size());
  for (size_t i = 0; i < d.outputs.size(); ++i) {
    Overlay& o = d.overlays[i];
    o.output = d.outputs[i].get();
    o.surface = wl_compositor_create_surface(d.compositor);
    o.layer = zwlr_layer_shell_v1_get_layer_surface(
        d.shell, o.surface, o.output->output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "pellum-pointer");
    zwlr_layer_surface_v1_set_anchor(
        o.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                     ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_exclusive_zone(o.layer, -1);
    zwlr_layer_surface_v1_add_listener(o.layer, &layerListener, &o);
    wl_surface_commit(o.surface);
  }
  std::optional<NSPoint> answer;
  if (wl_display_roundtrip(d.display) >= 0) {
    // Each shows once it has a transparent buffer of the size it was given.
    for (Overlay& o : d.overlays) {
      if (o.width == 0 || o.height == 0) continue;
      o.buffer = d.transparentBuffer(static_cast<int>(o.width), static_cast<int>(o.height));
      if (o.buffer == nullptr) continue;
      wl_surface_attach(o.surface, o.buffer, 0, 0);
      wl_surface_damage(o.surface, 0, 0, static_cast<int32_t>(o.width),
                        static_cast<int32_t>(o.height));
      wl_surface_commit(o.surface);
    }
    bool shown = wl_display_roundtrip(d.display) >= 0;
    if (shown && !d.found && nudge) {
      nudge();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLocateTimeoutMs);
    while (shown && !d.found) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !d.dispatchFor(static_cast<int>(left))) break;
    }
    answer = d.found;
  }
  // Gone, and seen to be gone, before the caller lets anything reach the window below.
  d.clear();
  wl_display_roundtrip(d.display);
  return answer;
}

}  // namespace pellum::wl
