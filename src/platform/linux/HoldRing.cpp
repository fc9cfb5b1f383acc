#include "platform/linux/HoldRing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// An annulus between two radii about the window's centre, filled with the current source.
void annulus(cairo_t* cr, double inner, double outer) {
  cairo_new_path(cr);
  cairo_arc(cr, kCentre, kCentre, outer, 0, 2 * M_PI);
  cairo_new_sub_path(cr);
  cairo_arc(cr, kCentre, kCentre, inner, 0, 2 * M_PI);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
}

// How many bits the server stores a pixel of this depth in.
int bitsPerPixel(Display* d, int depth) {
  int count = 0, bits = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
  }
  if (formats != nullptr) XFree(formats);
  return bits;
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
  // The pictures are made in our memory and sent whole, as they are where the server keeps
  // pixels the same way.
  auto* v = static_cast<Visual*>(visual_);
  upload_ = v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff &&
            bitsPerPixel(d, depth_) == 32;
  const cairo_format_t format = argb_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  empty_ = cairo_image_surface_create(format, kSize, kSize);
  full_ = cairo_image_surface_create(format, kSize, kSize);
  picture_ = cairo_image_surface_create(format, kSize, kSize);
  paint(empty_, false);
  paint(full_, true);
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
    // Without a compositor the window is cut to the ring, rim included: the rest shows what is
    // below, as the soft edges do with one.
    Pixmap shape = XCreatePixmap(d, session_.root(), kSize, kSize, 1);
    cairo_surface_t* surface =
        cairo_xlib_surface_create_for_bitmap(d, shape, DefaultScreenOfDisplay(d), kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    annulus(cr, kInner - kRim, kOuter + kRim);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    XShapeCombineMask(d, window_, ShapeBounding, 0, 0, shape, ShapeSet);
    XFreePixmap(d, shape);
  }
  drawn_ = -1;
  return true;
}

// The whole ring, its band empty or full. Without alpha every colour is opaque and the shape
// makes the edges: what lies outside the ring is the rim's colour, so that its edge pixels blend
// into the rim, not into black.
void HoldRing::paint(void* target, bool full) const {
  cairo_t* cr = cairo_create(static_cast<cairo_surface_t*>(target));
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 1, 1, 1, argb_ ? 0 : 1);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  auto alpha = [this](double a) { return argb_ ? a : 1.0; };
  cairo_set_source_rgba(cr, 1, 1, 1, alpha(0.8));
  annulus(cr, kInner - kRim, kOuter + kRim);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, alpha(0.9));
  annulus(cr, kInner, kOuter);
  // The band: light where it has filled, a grey that neither the fill nor the outline is where
  // it has yet to.
  if (full) {
    cairo_set_source_rgba(cr, 0.97, 0.97, 0.97, 1);
  } else {
    cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, alpha(0.6));
  }
  annulus(cr, kInner + kOutline, kOuter - kOutline);
  cairo_destroy(cr);
  cairo_surface_flush(static_cast<cairo_surface_t*>(target));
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
// of 36 rows and one request, not the drawing of paths.
void HoldRing::draw(int steps) {
  Display* d = session_.display();
  auto* picture = static_cast<cairo_surface_t*>(picture_);
  cairo_surface_flush(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  unsigned char* out = cairo_image_surface_get_data(picture);
  const unsigned char* full = cairo_image_surface_get_data(static_cast<cairo_surface_t*>(full_));
  const unsigned char* empty = cairo_image_surface_get_data(static_cast<cairo_surface_t*>(empty_));
  const auto& order = fillOrder();
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const size_t at = static_cast<size_t>(y) * stride + x * 4;
      std::memcpy(out + at, (steps >= order[y * kSize + x] ? full : empty) + at, 4);
    }
  }
  cairo_surface_mark_dirty(picture);
  if (upload_) {
    XImage image{};
    image.width = image.height = kSize;
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(out);
    const uint32_t one = 1;
    image.byte_order = *reinterpret_cast<const unsigned char*>(&one) == 1 ? LSBFirst : MSBFirst;
    image.bitmap_unit = image.bitmap_pad = image.bits_per_pixel = 32;
    image.bitmap_bit_order = image.byte_order;
    image.depth = depth_;
    image.bytes_per_line = stride;
    image.red_mask = 0xff0000;
    image.green_mask = 0xff00;
    image.blue_mask = 0xff;
    XInitImage(&image);
    XPutImage(d, pixmap_, static_cast<GC>(gc_), &image, 0, 0, 0, 0, kSize, kSize);
  } else {
    // A pixel layout of another kind: cairo converts it.
    cairo_surface_t* target =
        cairo_xlib_surface_create(d, pixmap_, static_cast<Visual*>(visual_), kSize, kSize);
    cairo_t* cr = cairo_create(target);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
  }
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
  for (void** surface : {&empty_, &full_, &picture_}) {
    cairo_surface_destroy(static_cast<cairo_surface_t*>(*surface));
    *surface = nullptr;
  }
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
