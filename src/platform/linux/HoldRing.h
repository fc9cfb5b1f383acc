#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

struct Cairo;

// The ring beside the pointer that fills while a press waits. It reads on any background: a
// light fill inside a dark outline, with a light rim outside that.
//
// It is an override-redirect window with an empty input shape, so the window manager never sees
// it, it never takes the focus and every click goes through it to what is below. Under a
// compositing manager it has an ARGB visual and soft edges; without one it is shaped to the
// ring. The window exists only from show() to hide(), and the picture is its background, so
// the server repaints it without our help: no timer and no event of its own.
//
// It is drawn at the desktop's scale, as its applications' text is, read when it is made:
// GDK_SCALE where the session sets it, else the settings manager's window scaling
// (Gdk/WindowScalingFactor, which Xfce's and MATE's scaling set), else Xft.dpi in whole
// multiples of 96 (Xft.dpi: 192 is 2). At scale 2 every size, the gap included, doubles.
class HoldRing {
 public:
  static constexpr int kDiameter = 32;         // the ring's outer edge, outline included
  static constexpr int kSize = kDiameter + 4;  // the window: the ring and its rim
  static constexpr int kGap = 14;     // from the pointer's hot spot to the window, on each axis
  static constexpr int kSteps = 120;  // the fill is drawn in steps of 3 degrees
  static constexpr int kMaxScale = 4;

  HoldRing(X11Session& session, X11ScreenService& screens);
  ~HoldRing();
  HoldRing(const HoldRing&) = delete;
  HoldRing& operator=(const HoldRing&) = delete;

  // Pointer in global space, which is the root's on X11.
  void show(Point pointer, float fraction);
  void hide();

  // The ring's window while it shows, else 0.
  unsigned long window() const { return window_; }
  // Whether that window has an ARGB visual (a compositing manager ran when it was made).
  bool composited() const { return argb_; }
  // Where the window goes for a pointer: below and to the right of it, or on the other side of
  // it where the monitor ends.
  RootRect placement(Point pointer, const RootRect& monitor) const;
  // The scale the desktop draws at, as read now; the ring's window is kSize times it.
  int desktopScale();
  int scale() const { return scale_; }
  int size() const { return kSize * scale_; }

 private:
  void findMonitor(Point pointer);
  bool compositorRunning();
  bool create(Point pointer);
  std::vector<unsigned long> paint(const Cairo& cairo, bool full) const;
  void draw(int steps);
  void destroy();

  X11Session& session_;
  X11ScreenService& screens_;
  std::optional<bool> inputShapes_;  // whether the server can make the ring click-through
  // _NET_WM_CM_Sn of the default screen, _NET_WM_WINDOW_TYPE and its _DND, asked for once.
  unsigned long atoms_[3] = {};
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;  // the picture, the window's background
  // The ring empty and full as the window's pixels, drawn once a window, and the picture that
  // is made of the two at each redraw.
  std::vector<unsigned long> empty_, full_;
  void* image_ = nullptr;  // an XImage
  void* gc_ = nullptr;
  unsigned long colormap_ = 0;  // for the ARGB visual; 0 with the default one
  void* visual_ = nullptr;      // the Visual the window was made with
  int depth_ = 0;
  bool argb_ = false;
  RootRect monitor_{};
  int scale_ = 1;
  std::vector<uint8_t> order_;  // fillOrder of the window's size
  RootRect at_{};
  int drawn_ = -1;  // the steps drawn, -1 before the first picture
};

// An integer setting of an XSETTINGS property (_XSETTINGS_SETTINGS); none when it has none.
std::optional<int> xsettingsInteger(const unsigned char* data, size_t length,
                                    const std::string& name);

}  // namespace pellum::lnx
