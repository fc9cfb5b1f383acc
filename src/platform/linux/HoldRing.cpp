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
#include <string>
#include <vector>

#include "platform/linux/OverlayWindow.h"

namespace pellum::lnx {

namespace {

constexpr double kCentre = HoldRing::kSize / 2.0;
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

  // An annulus between two radii about the window's centre, filled with the current source.
  void annulus(cairo_t* cr, double inner, double outer) const {
    cairo_new_path(cr);
    cairo_arc(cr, kCentre, kCentre, outer, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, kCentre, kCentre, inner, 0, 2 * M_PI);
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

HoldRing::HoldRing(X11Session& session, X11ScreenService& screens)
    : session_(session), screens_(screens) {}

HoldRing::~HoldRing() {
  destroy();
}

RootRect HoldRing::placement(Point pointer, const RootRect& monitor) const {
  auto along = [](long at, long low, long high) {
    long start = at + kGap;
    if (start + kSize > high) start = at - kGap - kSize;
    return std::max(start, low);
  };
  return {along(pointer.h, monitor.x, monitor.right()),
          along(pointer.v, monitor.y, monitor.bottom()), kSize, kSize};
}

void HoldRing::findMonitor(Point pointer) {
  auto monitors = screens_.monitors();
  monitor_ = monitors.empty() ? screens_.ewmh().rootRect() : monitors.front();
  for (const RootRect& m : monitors) {
    if (contains(m, pointer)) monitor_ = m;
  }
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
  pixmap_ = XCreatePixmap(d, session_.root(), kSize, kSize, depth_);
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
  char* data = static_cast<char*>(std::calloc(kSize * kSize, 4));
  image_ = XCreateImage(d, v, depth_, ZPixmap, 0, data, kSize, kSize, 32, 0);
  gc_ = XCreateGC(d, pixmap_, 0, nullptr);
  attributes.background_pixmap = pixmap_;

  findMonitor(pointer);
  at_ = placement(pointer, monitor_);
  window_ = XCreateWindow(d, session_.root(), at_.x, at_.y, kSize, kSize, 0, depth_, InputOutput,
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
    const double inner = kInner - kRim, outer = kOuter + kRim;
    for (int y = 0; y < kSize; ++y) {
      int start = -1;
      for (int x = 0; x <= kSize; ++x) {
        double r = std::hypot(x + 0.5 - kCentre, y + 0.5 - kCentre);
        bool on = x < kSize && r >= inner && r <= outer;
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
  cairo_surface_t* surface =
      c.cairo_image_surface_create(argb_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, kSize, kSize);
  cairo_t* cr = c.cairo_create(surface);
  c.cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  c.cairo_set_source_rgba(cr, 1, 1, 1, argb_ ? 0 : 1);
  c.cairo_paint(cr);
  c.cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  auto alpha = [this](double a) { return argb_ ? a : 1.0; };
  c.cairo_set_source_rgba(cr, 1, 1, 1, alpha(0.8));
  c.annulus(cr, kInner - kRim, kOuter + kRim);
  c.cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, alpha(0.9));
  c.annulus(cr, kInner, kOuter);
  // The band: light where it has filled, a grey that neither the fill nor the outline is where
  // it has yet to.
  if (full) {
    c.cairo_set_source_rgba(cr, 0.97, 0.97, 0.97, 1);
  } else {
    c.cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, alpha(0.6));
  }
  c.annulus(cr, kInner + kOutline, kOuter - kOutline);
  c.cairo_destroy(cr);
  c.cairo_surface_flush(surface);
  const unsigned char* data = c.cairo_image_surface_get_data(surface);
  const int stride = c.cairo_image_surface_get_stride(surface);
  std::vector<unsigned long> pixels(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < kSize; ++x) pixels[y * kSize + x] = row[x];
  }
  c.cairo_surface_destroy(surface);
  return pixels;
}

// For each pixel of the window, the number of steps from which it shows the full ring: the
// fill goes clockwise from 12 o'clock, by the angle of the pixel's centre.
static const std::vector<uint8_t>& fillOrder() {
  static const std::vector<uint8_t> order = [] {
    std::vector<uint8_t> steps(HoldRing::kSize * HoldRing::kSize);
    for (int y = 0; y < HoldRing::kSize; ++y) {
      for (int x = 0; x < HoldRing::kSize; ++x) {
        double angle = std::atan2(x + 0.5 - kCentre, kCentre - (y + 0.5));
        if (angle < 0) angle += 2 * M_PI;
        int step = static_cast<int>(angle / (2 * M_PI) * HoldRing::kSteps) + 1;
        steps[y * HoldRing::kSize + x] = static_cast<uint8_t>(std::min(step, HoldRing::kSteps));
      }
    }
    return steps;
  }();
  return order;
}

// Each picture is the two rings drawn once, chosen pixel by pixel: a poll's redraw costs a copy
// of their pixels and one request, not the drawing of paths.
void HoldRing::draw(int steps) {
  Display* d = session_.display();
  auto* image = static_cast<XImage*>(image_);
  const auto& order = fillOrder();
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int i = y * kSize + x;
      XPutPixel(image, x, y, steps >= order[i] ? full_[i] : empty_[i]);
    }
  }
  XPutImage(d, pixmap_, static_cast<GC>(gc_), image, 0, 0, 0, 0, kSize, kSize);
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
