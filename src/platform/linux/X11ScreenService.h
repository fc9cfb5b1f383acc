#pragma once

#include <optional>
#include <set>
#include <vector>

#include "platform/Services.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/X11Session.h"

namespace pellum::lnx {

// The screens of an X11 desktop: the RandR 1.5 monitors, the primary first, in root
// coordinates, which are global space as long as the main display sits at the root's origin.
// A monitor's visible frame is its frame less the window manager's work area and less the
// struts of the panels that touch it; without a window manager it is the whole frame. Window
// managers publish one work area for all monitors, so along an edge where a panel's strut
// accounts for what the work area leaves out, the struts alone decide, monitor by monitor.
//
// Reading the work area and the struts takes a few round trips plus one or two per client
// window: on Xvfb, 0.4 ms with no clients and 3.8 ms with 40, and the engine asks several times
// per press. So they are kept, and dropped when the server says that something they were made
// of has changed: the root's EWMH properties, any client's struts, the window manager's check
// window going away, the root's size. The monitors are asked for at every call, as the server
// tells nobody when a monitor is set by hand (`xrandr --setmonitor`); that one round trip also
// brings in every event sent before it, so a change made before a call shows in its answer.
class X11ScreenService : public ScreenService {
 public:
  explicit X11ScreenService(X11Session& session);
  ~X11ScreenService() override;
  X11ScreenService(const X11ScreenService&) = delete;
  X11ScreenService& operator=(const X11ScreenService&) = delete;

  std::vector<ScreenInfo> screens() override;

  // The monitors' frames, the primary first; the whole root when RandR lists none. Read anew.
  std::vector<RootRect> monitors() const;
  // A monitor's visible frame, given the work area and the struts of the panels.
  static RootRect visibleFrame(const RootRect& frame, const std::optional<RootRect>& workArea,
                               const std::vector<Strut>& struts, const RootRect& root);

  const Ewmh& ewmh() const { return ewmh_; }

 private:
  void handleEvent(XEvent& event);
  // What the window manager and the panels reserve, for every monitor.
  struct Reservations {
    bool managed = false;  // a window manager runs
    std::optional<RootRect> workArea;
    std::vector<Strut> struts;
  };
  Reservations readReservations();
  void watch(Ewmh::Window window, long mask);

  X11Session& session_;
  Ewmh ewmh_;
  int handler_ = 0;
  bool monitorsSupported_ = false;  // RandR 1.5 or later
  int randrEventBase_ = 0;
  unsigned long watchedAtoms_[6] = {};  // the properties whose change drops the reservations
  std::set<Ewmh::Window> watched_;      // clients and check window whose events we asked for
  std::optional<Reservations> reservations_;
};

}  // namespace pellum::lnx
