#include "platform/linux/HoldRing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/OverlayWindow.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

namespace {

// At scale 1; a ring at the desktop's scale is all of these times the scale.
constexpr double kOuter = HoldRing::kDiameter / 2.0;  // the dark outline's outer edge
constexpr double kBand = 6.0;                         // the width of the band that fills
constexpr double kOutline = 1.5;
constexpr double kRim = 1.5;  // the light rim beyond the outline, inside and out
constexpr double kInner = kOuter - kBand - 2 * kOutline;
constexpr double kTop = -M_PI / 2;

}  // namespace

// cairo, loaded the first time a ring is drawn, so that an agent that never shows one maps
// neither the library nor those it brings along. It stays loaded for the process's life.
#define PELLUM_CAIRO_CALLS(F)       \
  F(cairo_image_surface_create)     \
  F(cairo_image_surface_get_data)   \
  F(cairo_image_surface_get_stride) \
  F(cairo_surface_flush)            \
  F(cairo_surface_destroy)          \
  F(cairo_create)                   \
  F(cairo_destroy)                  \
  F(cairo_set_operator)             \
  F(cairo_set_source_rgba)          \
  F(cairo_paint)                    \
  F(cairo_new_path)                 \
  F(cairo_new_sub_path)             \
  F(cairo_arc)                      \
  F(cairo_set_fill_rule)            \
  F(cairo_fill)

struct Cairo {
#define PELLUM_CAIRO_FIELD(name) decltype(&::name) name = nullptr;
  PELLUM_CAIRO_CALLS(PELLUM_CAIRO_FIELD)
#undef PELLUM_CAIRO_FIELD

  // The library's calls, or null when it cannot be loaded.
  static const Cairo* get() {
    static const std::optional<Cairo> loaded = []() -> std::optional<Cairo> {
      void* library = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return std::nullopt;
      Cairo c;
      bool complete = true;
#define PELLUM_CAIRO_LOAD(name)                                        \
  c.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && c.name != nullptr;
      PELLUM_CAIRO_CALLS(PELLUM_CAIRO_LOAD)
#undef PELLUM_CAIRO_LOAD
      if (!complete) return std::nullopt;
      return c;
    }();
    return loaded ? &*loaded : nullptr;
  }

  // An annulus between two radii about a centre, filled with the current source.
  void annulus(cairo_t* cr, double centre, double inner, double outer) const {
    cairo_new_path(cr);
    cairo_arc(cr, centre, centre, outer, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, centre, centre, inner, 0, 2 * M_PI);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
  }
};

namespace {

// A pixel of cairo's (8 bits a channel, alpha on top) as a visual of another layout has it.
unsigned long toVisual(uint32_t pixel, const Visual* visual) {
  auto channel = [pixel](int shift, unsigned long mask) {
    if (mask == 0) return 0ul;
    unsigned long value = (pixel >> shift) & 0xff;
    int bits = std::popcount(mask);
    int low = std::countr_zero(mask);
    return ((bits >= 8 ? value << (bits - 8) : value >> (8 - bits)) << low) & mask;
  };
  return channel(16, visual->red_mask) | channel(8, visual->green_mask) |
         channel(0, visual->blue_mask);
}

bool contains(const RootRect& r, Point p) {
  return p.h >= r.x && p.h < r.right() && p.v >= r.y && p.v < r.bottom();
}

}  // namespace

// For each pixel of a window of this size, the number of steps from which it shows the full
// ring: the fill goes clockwise from 12 o'clock, by the angle of the pixel's centre.
static std::vector<uint8_t> fillOrder(int size) {
  const double centre = size / 2.0;
  std::vector<uint8_t> steps(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double angle = std::atan2(x + 0.5 - centre, centre - (y + 0.5));
      if (angle < 0) angle += 2 * M_PI;
      int step = static_cast<int>(angle / (2 * M_PI) * HoldRing::kSteps) + 1;
      steps[y * size + x] = static_cast<uint8_t>(std::min(step, HoldRing::kSteps));
    }
  }
  return steps;
}

HoldRing::HoldRing(X11Session& session, X11ScreenService& screens)
    : session_(session), screens_(screens) {}

HoldRing::~HoldRing() {
  destroy();
}

RootRect HoldRing::placement(Point pointer, const RootRect& monitor) const {
  const long size = kSize * scale_, gap = kGap * scale_;
  auto along = [size, gap](long at, long low, long high) {
    long start = at + gap;
    if (start + size > high) start = at - gap - size;
    return std::max(start, low);
  };
  return {along(pointer.h, monitor.x, monitor.right()),
          along(pointer.v, monitor.y, monitor.bottom()), size, size};
}

void HoldRing::findMonitor(Point pointer) {
  auto monitors = screens_.monitors();
  monitor_ = monitors.empty() ? screens_.ewmh().rootRect() : monitors.front();
  for (const RootRect& m : monitors) {
    if (contains(m, pointer)) monitor_ = m;
  }
}

int HoldRing::desktopScale() {
  // GDK_SCALE, where the session sets one for its applications, says it outright.
  if (const char* gdk = std::getenv("GDK_SCALE")) {
    int scale = std::atoi(gdk);
    if (scale >= 1) return std::min(scale, kMaxScale);
  }
  Display* d = session_.display();
  X11ErrorTrap trap(session_);  // the settings manager may go while we read
  // The settings manager's window scaling (Xfce's and others' "Window Scaling"), as GTK reads it.
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
  if (owner != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, owner, XInternAtom(d, "_XSETTINGS_SETTINGS", False), 0, 65536, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      std::optional<int> scale = xsettingsInteger(data, items, "Gdk/WindowScalingFactor");
      XFree(data);
      if (scale && *scale >= 1) return std::min(*scale, kMaxScale);
    }
  }
  // Else the resources' Xft.dpi, whole multiples of 96 (192 is scale 2).
  // Read anew: Xlib's copy (XResourceManagerString) is the one from when the display opened.
  std::string all;
  {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, session_.root(), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      all.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
  }
  {
    for (size_t at = 0; (at = all.find("Xft.dpi:", at)) != std::string::npos; ++at) {
      if (at != 0 && all[at - 1] != '\n') continue;
      double dpi = std::atof(all.c_str() + at + 8);
      if (dpi >= 96) return std::clamp(static_cast<int>(dpi / 96 + 1e-6), 1, kMaxScale);
      break;
    }
  }
  return 1;
}

std::optional<int> xsettingsInteger(const unsigned char* data, size_t length,
                                    const std::string& name) {
  // The XSETTINGS format: byte order, 3 bytes unused, serial, count, then each setting: type,
  // 1 unused, name length, the name padded to 4, last-change serial, then its value.
  if (length < 12) return std::nullopt;
  const bool big = data[0] == 1;  // MSBFirst
  auto card16 = [&](size_t at) {
    return big ? (data[at] << 8 | data[at + 1]) : (data[at + 1] << 8 | data[at]);
  };
  auto card32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(data[at + (big ? i : 3 - i)]) << (8 * (3 - i));
    }
    return v;
  };
  auto padded = [](size_t n) { return (n + 3) & ~size_t{3}; };
  const uint32_t count = card32(8);
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > length) return std::nullopt;
    const unsigned type = data[at];
    const size_t nameLength = static_cast<size_t>(card16(at + 2));
    const size_t nameAt = at + 4;
    at = nameAt + padded(nameLength) + 4;  // past the name and the last-change serial
    if (at > length) return std::nullopt;
    const bool match =
        name == std::string(reinterpret_cast<const char*>(data + nameAt), nameLength);
    switch (type) {
      case 0:  // integer
        if (at + 4 > length) return std::nullopt;
        if (match) return static_cast<int32_t>(card32(at));
        at += 4;
        break;
      case 1: {  // string
        if (at + 4 > length) return std::nullopt;
        at += 4 + padded(card32(at));
        break;
      }
      case 2:  // colour
        at += 8;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

bool HoldRing::compositorRunning() {
  Display* d = session_.display();
  if (atoms_[0] == 0) {
    std::string manager = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    const char* names[] = {manager.c_str(), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DND"};
    Atom atoms[3] = {};
    XInternAtoms(d, const_cast<char**>(names), 3, False, atoms);
    for (int i = 0; i < 3; ++i) atoms_[i] = atoms[i];
  }
  return XGetSelectionOwner(d, atoms_[0]) != 0;
}

bool HoldRing::create(Point pointer) {
  Display* d = session_.display();
  if (!inputShapes_) inputShapes_ = inputShapesSupported(d);
  // A ring that caught clicks would be worse than none.
  if (!*inputShapes_) return false;
  // Without cairo there is no ring to draw; the press goes on as without the setting.
  const Cairo* cairo = Cairo::get();
  if (cairo == nullptr) return false;

  scale_ = desktopScale();
  const int side = size();
  const double centre = side / 2.0;
  const int screen = DefaultScreen(d);
  XVisualInfo argb{};
  argb_ = compositorRunning() && XMatchVisualInfo(d, screen, 32, TrueColor, &argb);
  XSetWindowAttributes attributes{};
  unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBorderPixel;
  attributes.override_redirect = True;
  attributes.border_pixel = 0;
  if (argb_) {
    visual_ = argb.visual;
    depth_ = 32;
    colormap_ = XCreateColormap(d, session_.root(), argb.visual, AllocNone);
    attributes.colormap = colormap_;
    mask |= CWColormap;
  } else {
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
  }
  pixmap_ = XCreatePixmap(d, session_.root(), side, side, depth_);
  // Both rings are drawn here, once a window, as the visual keeps its pixels; an ARGB visual keeps
  // them as cairo does, alpha and all.
  auto* v = static_cast<Visual*>(visual_);
  for (bool full : {false, true}) {
    std::vector<unsigned long>& ring = full ? full_ : empty_;
    ring = paint(*cairo, full);
    if (!argb_) {
      for (unsigned long& pixel : ring) pixel = toVisual(static_cast<uint32_t>(pixel), v);
    }
  }
  char* data = static_cast<char*>(std::calloc(side * side, 4));
  image_ = XCreateImage(d, v, depth_, ZPixmap, 0, data, side, side, 32, 0);
  gc_ = XCreateGC(d, pixmap_, 0, nullptr);
  order_ = fillOrder(side);
  attributes.background_pixmap = pixmap_;

  findMonitor(pointer);
  at_ = placement(pointer, monitor_);
  window_ = XCreateWindow(d, session_.root(), at_.x, at_.y, side, side, 0, depth_, InputOutput,
                          static_cast<Visual*>(visual_), mask, &attributes);
  makeOverlay(d, window_, "hold", "Pellum hold");
  // Like a drag icon it goes with the pointer: compositing managers give such windows no
  // shadow and no fade.
  Atom dnd = atoms_[2];
  XChangeProperty(d, window_, atoms_[1], XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dnd), 1);
  if (!argb_) {
    // Without a compositor the window is cut to the ring, rim included, by the pixels whose
    // centres lie on it: the rest shows what is below, as the soft edges do with one.
    std::vector<XRectangle> spans;
    const double inner = (kInner - kRim) * scale_, outer = (kOuter + kRim) * scale_;
    for (int y = 0; y < side; ++y) {
      int start = -1;
      for (int x = 0; x <= side; ++x) {
        double r = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
        bool on = x < side && r >= inner && r <= outer;
        if (on && start < 0) start = x;
        if (!on && start >= 0) {
          spans.push_back({static_cast<short>(start), static_cast<short>(y),
                           static_cast<unsigned short>(x - start), 1});
          start = -1;
        }
      }
    }
    XShapeCombineRectangles(d, window_, ShapeBounding, 0, 0, spans.data(),
                            static_cast<int>(spans.size()), ShapeSet, YXBanded);
  }
  drawn_ = -1;
  return true;
}

// The whole ring, its band empty or full, as cairo's pixels. Without alpha every colour is opaque
// and the shape makes the edges: what lies outside the ring is the rim's colour, so that its
// edge pixels blend into the rim, not into black.
std::vector<unsigned long> HoldRing::paint(const Cairo& c, bool full) const {
  const int side = size();
  const double centre = side / 2.0, k = scale_;
  cairo_surface_t* surface =
      c.cairo_image_surface_create(argb_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, side, side);
  cairo_t* cr = c.cairo_create(surface);
  c.cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  c.cairo_set_source_rgba(cr, 1, 1, 1, argb_ ? 0 : 1);
  c.cairo_paint(cr);
  c.cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  auto alpha = [this](double a) { return argb_ ? a : 1.0; };
  c.cairo_set_source_rgba(cr, 1, 1, 1, alpha(0.8));
  c.annulus(cr, centre, (kInner - kRim) * k, (kOuter + kRim) * k);
  c.cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, alpha(0.9));
  c.annulus(cr, centre, kInner * k, kOuter * k);
  // The band: light where it has filled, a grey that neither the fill nor the outline is where
  // it has yet to.
  if (full) {
    c.cairo_set_source_rgba(cr, 0.97, 0.97, 0.97, 1);
  } else {
    c.cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, alpha(0.6));
  }
  c.annulus(cr, centre, (kInner + kOutline) * k, (kOuter - kOutline) * k);
  c.cairo_destroy(cr);
  c.cairo_surface_flush(surface);
  const unsigned char* data = c.cairo_image_surface_get_data(surface);
  const int stride = c.cairo_image_surface_get_stride(surface);
  std::vector<unsigned long> pixels(side * side);
  for (int y = 0; y < side; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < side; ++x) pixels[y * side + x] = row[x];
  }
  c.cairo_surface_destroy(surface);
  return pixels;
}

// Each picture is the two rings drawn once, chosen pixel by pixel: a poll's redraw costs a copy
// of their pixels and one request, not the drawing of paths.
void HoldRing::draw(int steps) {
  Display* d = session_.display();
  auto* image = static_cast<XImage*>(image_);
  const int side = size();
  const auto& order = order_;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int i = y * side + x;
      XPutPixel(image, x, y, steps >= order[i] ? full_[i] : empty_[i]);
    }
  }
  XPutImage(d, pixmap_, static_cast<GC>(gc_), image, 0, 0, 0, 0, side, side);
  // The window's background is the pixmap: repaint from it.
  XClearWindow(d, window_);
  drawn_ = steps;
}

void HoldRing::show(Point pointer, float fraction) {
  const int steps = std::clamp(
      static_cast<int>(std::lround(std::clamp(fraction, 0.0f, 1.0f) * kSteps)), 0, kSteps);
  Display* d = session_.display();
  const bool fresh = window_ == 0;
  if (fresh) {
    if (!create(pointer)) return;
  } else {
    // The monitors are asked again only when the pointer has left the one it was on.
    if (!contains(monitor_, pointer)) findMonitor(pointer);
    RootRect at = placement(pointer, monitor_);
    if (!(at == at_)) {
      at_ = at;
      XMoveWindow(d, window_, at_.x, at_.y);
    }
  }
  if (steps != drawn_) draw(steps);
  if (fresh) XMapRaised(d, window_);
  XFlush(d);
}

void HoldRing::hide() {
  destroy();
}

void HoldRing::destroy() {
  if (window_ == 0) return;
  Display* d = session_.display();
  XDestroyImage(static_cast<XImage*>(image_));  // and its pixels
  image_ = nullptr;
  empty_.clear();
  full_.clear();
  XFreeGC(d, static_cast<GC>(gc_));
  gc_ = nullptr;
  XDestroyWindow(d, window_);
  XFreePixmap(d, pixmap_);
  if (colormap_ != 0) XFreeColormap(d, colormap_);
  window_ = pixmap_ = colormap_ = 0;
  visual_ = nullptr;
  argb_ = false;
  drawn_ = -1;
  XFlush(d);
}

}  // namespace pellum::lnx
