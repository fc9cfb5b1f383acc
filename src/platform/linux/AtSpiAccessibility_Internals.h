#pragma once

// The accessibility backend's own parts, for its files only: what one piece of work asks and
// reads, and what is kept between them. AtSpiAccessibility.h says what the backend does; each of
// its files does one part of it, as the sections below name them.

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/CallbackLink.h"
#include "platform/linux/Ewmh.h"
#include "platform/linux/GDBusTask.h"

namespace pellum::lnx {

namespace atspi {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr Nanos kMillisecond = 1'000'000;
constexpr size_t kMaxProcessesKept = 1024;
constexpr size_t kMaxLasting = 4096;
constexpr int kConnectTimeoutMs = 2000;
constexpr guint32 kScreenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN
// The events that keep what this backend remembers true. atk-bridge sends the object events
// whatever is registered; Qt sends only what some listener registered for.
constexpr const char* kEvents[] = {"window:", "object:property-change:accessible-name",
                                   "object:property-change:accessible-role",
                                   "object:property-change:accessible-parent"};

// One accessible object: the connection of its application on the accessibility bus and its path.
struct Ref {
  std::string bus, path;
  bool null() const { return path.empty() || path == kNullPath; }
  friend auto operator<=>(const Ref&, const Ref&) = default;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// (so), with an empty name standing for the application that answered.
inline Ref refFrom(GVariant* so, const std::string& answeredBy) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &bus, &path);
  Ref r{bus != nullptr ? bus : "", path != nullptr ? path : ""};
  if (r.bus.empty()) r.bus = answeredBy;
  return r;
}

inline NSRect moved(NSRect r, NSPoint by) {
  return NSMakeRect(NSMinX(r) + by.x, NSMinY(r) + by.y, NSWidth(r), NSHeight(r));
}

inline NSRect rectOf(const RootRect& r) {
  return NSMakeRect(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                    static_cast<float>(r.height));
}

inline bool hasState(uint64_t states, AtspiStateType state) {
  return (states >> static_cast<int>(state) & 1) != 0;
}

inline void logLine(const std::string& line) {
  if (Process::currentOrNull() != nullptr) LogLine(line);
}

// Counts the turns of the default main context: GLib prepares every source at the start of
// each turn. It never becomes ready and never changes how long the loop sleeps.
struct TurnSource {
  GSource base;
  uint64_t turns;
};

using Status = AccessibilityService::Status;

// What one piece of work read that may change at any time (states, extents, children): a hit
// test and the reads of what it found see one picture of the desktop, and ask each question
// once. A picture is current for the turn of the main loop it was made in; one made for a reply
// is current while the reply runs.
struct Picture {
  struct Facts {
    std::optional<uint64_t> states;
    std::optional<std::pair<Status, NSRect>> extents;
    std::optional<int> childCount;
    std::optional<std::vector<Ref>> children;
    std::map<int, Ref> childAt;
  };
  std::map<Ref, Facts> facts;
  uint64_t turn = 0;
  bool pinned = false;
};

// How an application's coordinates lie on the screen: a point it reports at p is at
// origin + scale * p in root coordinates. A toolkit that reports extents relative to its window
// (GTK 4) has the window's origin on the screen as its origin; one that runs scaled (GTK 3 with
// GDK_SCALE, Qt with QT_SCALE_FACTOR) reports logical pixels, its scale more than 1.
struct Placement {
  NSPoint origin{};
  float scale = 1;
  NSPoint toApplication(NSPoint p) const {
    return NSPoint{(p.x - origin.x) / scale, (p.y - origin.y) / scale};
  }
  NSRect toRoot(NSRect r) const {
    return NSMakeRect(origin.x + NSMinX(r) * scale, origin.y + NSMinY(r) * scale,
                      NSWidth(r) * scale, NSHeight(r) * scale);
  }
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Where a window whose toolkit reports its frame as `reported` lies, if it is the X window of
// `frame` (and `content`, the same less the shadow client-side decorations draw, and
// `managerFrame`, the window manager's frame around it) at `scale`, for a toolkit that reports
// screen coordinates or (relative) one that reports them relative to its window widget: nothing
// when it is not that window.
std::optional<Placement> placementOfWindow(NSRect reported, NSRect frame, NSRect content,
                                           NSRect managerFrame, float scale, bool relative);

}  // namespace atspi

using namespace atspi;

struct AtSpiAccessibility::Internals {
  using Link = CallbackLink<Internals>;
  enum class Access { unknown, off, on, cannotAsk };

  // One piece of work: a hit test, or the reads of an element, with its deadline.
  struct Ask {
    Nanos deadline;
    bool sync;  // run on a context of its own, the main loop waiting
    std::shared_ptr<Picture> picture;
    int asked = 0;
  };
  struct Hit {
    Status status = Status::success;
    Ref element;
    NSPoint offset{};
    // The scale of the application's coordinates, for one that runs scaled.
    float scale = 1;
  };
  struct Candidate {
    Ref window;
    NSRect frame;
    bool popup = false;
    bool active = false;
    // The frame reads as missing or (-1,-1,-1,-1), as Swing's through the ATK bridge does.
    bool invalidFrame = false;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  // An application's showing windows as last read, and the X windows (with their rectangles)
  // that they were read for: the window system tells when they may have changed.
  struct Windows {
    bool valid = false;
    uint64_t generation = 0;
    std::vector<Candidate> list;
    std::map<Ewmh::Window, RootRect> confirmed;
    // The windows that the application lists, and the window found to be an X window at its
    // rectangle: kept until the application says its windows changed. Each window's frame as last
    // read and the window last found to be each X window are kept longer, as where to look
    // first.
    std::optional<std::vector<Ref>> listed;
    std::map<Ewmh::Window, std::pair<RootRect, Candidate>> found;
    std::map<Ref, NSRect> read;
    std::map<Ewmh::Window, Ref> windowAt;
  };
  // What holds for as long as an element lives, unless its application says it changed.
  struct Lasting {
    std::optional<AtspiRole> role;
    std::optional<Ref> parent;
    std::optional<std::string> name;
    std::optional<bool> component;
    std::optional<bool> editableText;
    // For a window: its X window's title when its name was last known to hold.
    std::optional<std::string> shownTitle;
  };
  // An application that did not answer in time: pinged, then passed over while its ping goes
  // unanswered.
  struct Health {
    bool unresponsive = false;
    Event settled;
  };

  // ---- The work's clock, contexts and pictures (AtSpiAccessibility.cpp) ----

  Internals(RunLoopDriver& c, const Ewmh* w, std::string address);
  ~Internals();
  uint64_t turn() const { return turnSource->turns; }

  template <class T>
  T runSync(Task<T> task) {
    return runToCompletion(std::move(task), privateContext);
  }

  Ask syncAsk(std::shared_ptr<Picture> picture = nullptr);
  Ask asyncAsk();
  int remainingMs(const Ask& a) const {
    Nanos left = a.deadline - clock.now();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<Nanos>(left / kMillisecond, 1'000'000));
  }

  void onMainLoop(std::function<void()> fn);

  // ---- The session's accessibility status (AtSpiAccessibility_Status.cpp) ----

  GDBusConnection* sessionBus();
  void dropSession();
  static void sessionClosed(GDBusConnection*, gboolean, GError*, gpointer data);
  Task<Access> readAccess(Ask& a);
  void statusChanged(GVariant* params);
  void launcherChanged(const std::string& owner);

  // ---- The accessibility bus and its events (AtSpiAccessibility_Status.cpp) ----

  Task<std::string> busAddress(Ask& a);
  Task<Status> connectBus(Ask& a);
  guint subscribe(GDBusConnection* connection, const char* sender, const char* interface,
                  const char* member, const char* path, const char* arg0);
  void setUpBus();
  void registerEvents();
  void dropBus(bool lost);
  static void busClosed(GDBusConnection*, gboolean, GError*, gpointer data);
  static void signalArrived(GDBusConnection* connection, const gchar* sender, const gchar* path,
                            const gchar* interface, const gchar* member, GVariant* params,
                            gpointer data);
  void windowsChanged(const std::string& application);
  void activeChanged(const std::string& application, const Ref& window, bool active);
  void forget(const std::string& name);
  void report(const std::string& problem);
  Task<Status> ready(Ask& a);

  // ---- Applications that do not answer (AtSpiAccessibility_Questions.cpp) ----

  bool isUnresponsive(const std::string& name) const {
    auto it = health.find(name);
    return it != health.end() && it->second.unresponsive;
  }

  void clearHealth(const std::string& name);
  Job judge(JobSet&, std::string name);
  Task<bool> judgeNow(const std::string& name);
  Job waitForAnswer(JobSet&, std::string name) { co_await letInWhenItAnswers(bus, name); }
  Task<bool> letInWhenItAnswers(GDBusConnection* on, const std::string& name);

  // ---- Questions (AtSpiAccessibility_Questions.cpp) ----

  Task<Status> query(Ask& a, const std::string& to, const std::string& path, const char* interface,
                     const char* method, GVariant* params, const char* replyType, Reply* out);
  Task<Status> accessible(Ask& a, const Ref& of, const char* method, GVariant* params,
                          const char* replyType, Reply* out) {
    return query(a, of.bus, of.path, kAccessible, method, params, replyType, out);
  }

  Task<Status> property(Ask& a, const Ref& of, const char* name, GVariant** value);

  // ---- What the questions tell, kept while it holds (AtSpiAccessibility_Facts.cpp) ----

  Lasting& lastingOf(const Ref& object);
  Picture::Facts& facts(Ask& a, const Ref& object) { return a.picture->facts[object]; }

  // Whether an object is an application, as the registry lists them: it has no parent and no
  // place on the screen.
  bool isApplication(const Ref& object) const {
    return object.path == kRootPath || std::find(roots.begin(), roots.end(), object) != roots.end();
  }

  Task<Status> role(Ask& a, const Ref& object, AtspiRole* out);
  Task<Status> states(Ask& a, const Ref& object, uint64_t* out);
  Task<Status> name(Ask& a, const Ref& object, std::string* out);
  Task<Status> parentOf(Ask& a, const Ref& object, Ref* out);
  void learnComponent(const Ref& object, Status s);
  Task<Status> hasComponent(Ask& a, const Ref& object, bool* out);
  Task<Status> hasEditableText(Ask& a, const Ref& object, bool* out);
  Task<Status> extents(Ask& a, const Ref& object, NSRect* out);
  Task<Status> childAtPoint(Ask& a, const Ref& object, int x, int y, Ref* out);
  Task<Status> childCount(Ask& a, const Ref& object, int* out);
  Task<Status> children(Ask& a, const Ref& object, std::vector<Ref>* out);
  Task<Status> childAtIndex(Ask& a, const Ref& object, int index, Ref* out);
  Task<Status> childAtPointIsCostly(Ask& a, const std::string& application, bool* costly);

  // ---- The process behind a connection, as the bus tells (AtSpiAccessibility_Processes.cpp) ----

  Task<Status> processOf(Ask& a, const std::string& name, long* pid);
  Task<Status> processOnBus(Ask& a, long pid, bool* on);

  // ---- Applications and their windows (AtSpiAccessibility_Windows.cpp) ----

  Task<Status> applications(Ask& a, std::vector<Ref>* found);
  Task<Status> readWindow(Ask& a, const Ref& app, const Ref& window,
                          std::optional<Candidate>* found);
  Task<Status> readWindows(Ask& a, const Ref& app, std::vector<Candidate>* found);
  static bool isTheXWindow(NSRect frame, const Ewmh::TopLevel& top);
  Task<Status> windowsOf(Ask& a, const Ref& app, const std::optional<Ewmh::TopLevel>& top,
                         std::vector<Candidate>* candidates);
  Task<Status> everyWindow(Ask& a, const std::optional<Ewmh::TopLevel>& top,
                           std::vector<Candidate>* candidates);
  static Candidate* onTop(std::vector<Candidate>& windows, NSPoint point);
  static Candidate* sameWindow(std::vector<Candidate>& candidates, const Ewmh::TopLevel& top,
                               Placement* placement);
  Task<Hit> hitTest(Ask& a, NSPoint point);
  Task<Status> askHitTest(Ask& a, NSPoint point, Hit* hit);
  Task<Status> hitInWindowShownAt(Ask& a, const Ewmh::TopLevel& top, NSPoint point, Hit* hit);
  Task<Status> hitInWindowOf(Ask& a, std::vector<Candidate>& candidates, const Ewmh::TopLevel& top,
                             NSPoint point, Hit* hit);
  Task<Status> descendInWindow(Ask& a, const Candidate& window, const Ewmh::TopLevel& top,
                               NSPoint point, const Placement& placement, Hit* hit);
  Task<Status> hitInAnyWindow(Ask& a, NSPoint point, Hit* hit);

  // ---- The descent to the element at a point (AtSpiAccessibility_Descent.cpp) ----

  Task<Status> descend(Ask& a, const Ref& from, NSPoint point, NSPoint offset, Hit* hit);
  Task<Status> lastChildren(Ask& a, const Ref& parent, bool few, int* count,
                            std::vector<Ref>* list);
  Task<Status> childByExtents(Ask& a, const Ref& parent, NSPoint point, NSPoint offset, int* looked,
                              Ref* found, int through = 0, bool few = false,
                              bool* partly = nullptr);
  Task<Status> pageBesideItsTab(Ask& a, const Ref& page, NSPoint point, NSPoint offset,
                                bool* beside);
  Task<Status> barOrTabStrip(Ask& a, const Ref& element);
  Task<Status> visibleCounts(Ask& a, const Ref& parent, bool* counts);
  Task<Status> shownAmong(Ask& a, const std::vector<Ref>& contents, NSPoint point, NSPoint offset,
                          size_t* shown);
  Task<Status> stackContentShown(Ask& a, const Ref& container, const std::vector<Ref>& visibles,
                                 NSPoint point, NSPoint offset, Ref* visible);
  Task<Status> pageShownAmong(Ask& a, const std::vector<std::pair<Ref, Ref>>& pages, NSPoint point,
                              NSPoint offset, Ref* found);
  Task<Status> childAtPointOnceListed(Ask& a, const Ref& parent, int x, int y, Ref* out);
  static bool placed(NSRect f);
  static bool comesBefore(NSRect f, NSRect g);
  Task<Status> childInOrder(Ask& a, const Ref& parent, NSPoint point, NSPoint offset, int count,
                            int* looked, Ref* found);
  Task<Status> childInReadingOrder(Ask& a, const Ref& parent, NSPoint point, NSPoint offset,
                                   int end, int* looked, Ref* found, bool reversed = false,
                                   bool onlyPlaced = false);

  // ---- What a caller reads of an element (AtSpiAccessibility_Reads.cpp) ----

  Task<Status> besideItsTab(Ask& a, const Ref& child, const Ref& tab, bool* beside);
  Task<Status> visibleParent(Ask& a, const Ref& object, Ref* out);
  Task<Status> comboBoxIsTextField(Ask& a, const Ref& combo, bool aboveText, bool* out);
  Task<Status> readLineage(Ask& a, const Ref& element);

  // ---- The public calls (AtSpiAccessibility.cpp) ----

  Job answer(JobSet&, NSPoint point, ElementReply reply);

  // A hit test asked synchronously: one per point and turn, kept with its picture, failed or not,
  // so that a press start that asks twice waits once.
  struct KeptHit {
    Hit hit;
    std::shared_ptr<Picture> picture;
  };
  const KeptHit& hitAt(NSPoint point);

  RunLoopDriver& clock;
  const Ewmh* windows;
  std::string sessionAddress;
  Link* link;
  JobSet jobs;
  TurnSource* turnSource = nullptr;
  GMainContext* privateContext = nullptr;
  GCancellable* cancellable = nullptr;
  std::vector<guint> idles;

  GDBusConnection* session = nullptr;
  gulong sessionClosedHandler = 0;
  std::vector<guint> sessionSubscriptions;
  uint64_t sessionTriedAt = 0;
  Access access = Access::unknown;
  bool everOn = false;

  GDBusConnection* bus = nullptr;
  gulong busClosedHandler = 0;
  std::vector<guint> busSubscriptions;
  bool connecting = false;
  uint64_t connectAttempts = 0;
  Event busSettled;
  bool busLost = false;
  std::string refusing;

  std::optional<std::vector<Ref>> registered;
  uint64_t registryReads = 0;
  std::vector<Ref> roots;  // the applications whose root has a path of its own
  std::map<std::string, long> processes;
  std::map<std::string, Windows> windowsOfApp;
  std::map<Ref, Lasting> lasting;
  std::map<std::string, Health> health;
  std::map<std::string, bool> costlyChildAtPoint;

  std::map<std::pair<int, int>, KeptHit> hits;
  uint64_t hitsTurn = 0;

  uint64_t questions = 0;
};

using AtSpiInternals = AtSpiAccessibility::Internals;

}  // namespace pellum::lnx
