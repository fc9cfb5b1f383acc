/*
 * Connects to the X display, feeds its events to handlers from the GLib main loop and decides what
 * becomes of Xlib's errors. open() checks the display and XInput 2.2 before a session exists; the
 * constructor then lists the session process-wide, installs the error handlers and attaches a
 * source whose dispatch drains events through handleEvents(). The error handlers get only a
 * display, and look up the session or X11ErrorTrap that belongs to it. Traps form a chain and must
 * end in the reverse of the order they began.
 */
#include "platform/linux/X11Session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace pellum::lnx {

namespace {

// Xlib's error handlers are process-wide; they find the session of the display at fault here.
std::vector<X11Session*>& sessions() {
  static std::vector<X11Session*> all;
  return all;
}
X11ErrorTrap* innermostTrap = nullptr;
// The handlers that were there before the first session's, which another toolkit of the
// process (GDK in the preferences host) installed for its own connection.
XErrorHandler otherErrorHandler = nullptr;
XIOErrorHandler otherIOErrorHandler = nullptr;
bool ownsDisplay(Display* display) {
  const auto& all = sessions();
  return std::any_of(all.begin(), all.end(),
                     [&](X11Session* s) { return s->display() == display; });
}

std::string trimmed(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // The end is cut first: on text that is all blank the reverse search stops at rend(), whose
  // base() is begin(), so everything goes.
  text.erase(std::find_if(text.rbegin(), text.rend(), [&](char c) { return !blank(c); }).base(),
             text.end());
  text.erase(text.begin(),
             std::find_if(text.begin(), text.end(), [&](char c) { return !blank(c); }));
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// XOpenDisplay prints the server's reason for a refusal on standard error itself; it is caught
// here so that the failure is reported as one line.
Display* openCapturingStderr(std::string& printed) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  // Without a temporary file or a spare descriptor nothing is redirected: Xlib prints straight to
  // standard error and the text comes back empty.
  int saved = capture != nullptr ? dup(STDERR_FILENO) : -1;
  if (saved >= 0) dup2(fileno(capture), STDERR_FILENO);
  Display* display = XOpenDisplay(nullptr);
  if (saved >= 0) {
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(capture);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) printed.append(buffer, n);
  }
  if (capture != nullptr) std::fclose(capture);
  printed = trimmed(printed);
  return display;
}

}  // namespace

struct X11Session::Internals {
  // The GLib source that reads the connection: ready when the socket has data, or when Xlib
  // has already queued events while it waited for the reply to some request.
  struct Source {
    // Must stay the first member: GLib allocates the whole struct but hands out a GSource pointer,
    // which the callbacks cast back.
    GSource base;
    X11Session* session;
    gpointer tag;
  };
  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    X11Session* session = reinterpret_cast<Source*>(source)->session;
    Display* display = session->display_;
    // Send what is buffered before sleeping; with nothing new since the last flush, skip the
    // call, which would read the socket.
    if (NextRequest(display) != session->flushedBefore_) {
      XFlush(display);
      session->flushedBefore_ = NextRequest(display);
    }
    // Counted after the flush, which can itself move events from the socket into Xlib's queue,
    // where poll() no longer sees them and the loop would sleep on.
    return XEventsQueued(display, QueuedAlready) > 0;
  }
  static gboolean check(GSource* source) {
    auto* self = reinterpret_cast<Source*>(source);
    if (g_source_query_unix_fd(source, self->tag) != 0) return TRUE;
    return XEventsQueued(self->session->display_, QueuedAlready) > 0;
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->session->processPendingEvents();
    return G_SOURCE_CONTINUE;
  }
  static inline GSourceFuncs funcs = {&prepare, &check, &dispatch, nullptr, nullptr, nullptr};

  static int onIOError(Display* display);
  static int onError(Display* display, XErrorEvent* error);
};

std::unique_ptr<X11Session> X11Session::open(const std::string& program, LogService* log) {
  const char* named = std::getenv("DISPLAY");
  std::string name = named != nullptr ? named : "";
  if (name.empty()) {
    std::fprintf(stderr,
                 "%s: cannot open the X display: DISPLAY is not set; is an X11 session running?\n",
                 program.c_str());
    return nullptr;
  }
  std::string printed;
  Display* display = openCapturingStderr(printed);
  if (display == nullptr) {
    std::string reason = printed.empty() ? "" : " (" + printed + ")";
    std::fprintf(stderr, "%s: cannot open the X display \"%s\"%s; is an X11 session running?\n",
                 program.c_str(), name.c_str(), reason.c_str());
    return nullptr;
  }
  int event = 0, error = 0, opcode = 0;
  // XIQueryVersion takes the version the client wants and returns the server's in the same
  // variables: 2.2 passes, 2.0 fails the minor test, 1.x the major one.
  int major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 2)) {
    std::fprintf(stderr, "%s: the X display \"%s\" lacks XInput 2.2\n", program.c_str(),
                 name.c_str());
    XCloseDisplay(display);
    return nullptr;
  }
  std::unique_ptr<X11Session> session(new X11Session(display, name, program, log));
  session->xiOpcode_ = opcode;
  return session;
}

X11Session::X11Session(Display* display, std::string name, std::string program, LogService* log)
    : display_(display), displayName_(std::move(name)), program_(std::move(program)), log_(log) {
  sessions().push_back(this);
  XIOErrorHandler io = XSetIOErrorHandler(&Internals::onIOError);
  XErrorHandler error = XSetErrorHandler(&Internals::onError);
  // For a second session the call returns our own handler. Storing that would make onIOError()
  // call itself without end for a display that no session owns.
  if (io != &Internals::onIOError) otherIOErrorHandler = io;
  if (error != &Internals::onError) otherErrorHandler = error;
  GSource* source = g_source_new(&Internals::funcs, sizeof(Internals::Source));
  auto* watch = reinterpret_cast<Internals::Source*>(source);
  watch->session = this;
  watch->tag = g_source_add_unix_fd(source, ConnectionNumber(display_),
                                    GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // A lower number is more urgent, so X events go before default-priority sources that are ready
  // in the same pass.
  g_source_set_priority(source, G_PRIORITY_DEFAULT - 1);
  g_source_attach(source, nullptr);
  source_ = source;
}

X11Session::~X11Session() {
  // The source goes first, so that the loop neither dispatches into a session being destroyed nor
  // polls a closed descriptor.
  g_source_destroy(static_cast<GSource*>(source_));
  g_source_unref(static_cast<GSource*>(source_));
  auto& all = sessions();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  XCloseDisplay(display_);
}

unsigned long X11Session::root() const {
  return DefaultRootWindow(display_);
}

int X11Session::addEventHandler(EventHandler handler) {
  handlers_.emplace_back(nextHandle_, std::move(handler));
  return nextHandle_++;
}

void X11Session::removeEventHandler(int handle) {
  // During a dispatch the entry is only emptied, since erasing would shift the others under the
  // index loop of handleEvents(); the outermost call removes it afterwards. An unknown handle
  // changes nothing.
  for (auto& [h, handler] : handlers_) {
    if (h == handle) handler = nullptr;
  }
  if (!dispatching_) {
    std::erase_if(handlers_, [](const auto& entry) { return !entry.second; });
  }
}

void X11Session::processPendingEvents() {
  handleEvents(QueuedAfterReading);
}

void X11Session::processQueuedEvents() {
  handleEvents(QueuedAlready);
}

void X11Session::handleEvents(int mode) {
  // A handler may make requests of its own, which can queue further events: keep going until
  // the queue is empty. Handlers added meanwhile see the next event on.
  bool outer = !dispatching_;
  dispatching_ = true;
  while (XEventsQueued(display_, mode) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // The payload of a generic event, the kind XInput 2 sends, is claimed once here and freed
    // after the last handler. Handlers read it from the cookie and must neither free it nor keep
    // pointers into it.
    bool cookie = event.type == GenericEvent && XGetEventData(display_, &event.xcookie);
    for (size_t i = 0; i < handlers_.size(); ++i) {
      if (handlers_[i].second) handlers_[i].second(event);
    }
    if (cookie) XFreeEventData(display_, &event.xcookie);
  }
  // A handler that calls sync() or processPendingEvents() re-enters this function. The inner call
  // leaves the flag set and the emptied entries in place, as the outer loop is still walking them.
  if (outer) {
    dispatching_ = false;
    std::erase_if(handlers_, [](const auto& entry) { return !entry.second; });
  }
}

void X11Session::sync() {
  XSync(display_, False);
  processPendingEvents();
}

int X11Session::Internals::onIOError(Display* display) {
  if (!ownsDisplay(display) && otherIOErrorHandler != nullptr) return otherIOErrorHandler(display);
  X11Session* session = nullptr;
  for (X11Session* s : sessions()) {
    if (s->display_ == display) session = s;
  }
  std::string name = session != nullptr ? session->displayName_ : DisplayString(display);
  std::string line = "lost the connection to the X display \"" + name + "\"; quitting";
  if (session != nullptr && session->log_ != nullptr) {
    session->log_->log(line);
  } else {
    std::fprintf(stderr, "%s: %s\n", session != nullptr ? session->program_.c_str() : "X11",
                 line.c_str());
  }
  // Set before the callback runs: should that touch the dead connection, Xlib comes back here,
  // skips the callback and the process exits.
  static bool lost = false;
  if (session != nullptr && session->connectionLost_ && !lost) {
    lost = true;
    session->connectionLost_();
  }
  // Nothing can be torn down cleanly without the server; Xlib would exit anyway.
  _exit(1);
}

int X11Session::Internals::onError(Display* display, XErrorEvent* error) {
  if (!ownsDisplay(display) && otherErrorHandler != nullptr)
    return otherErrorHandler(display, error);
  // The innermost trap whose range covers the failed request takes the error. With an outer trap
  // from serial 100 and an inner one from 120, an error for 110 goes to the outer; one for 95 goes
  // to neither and is logged.
  for (X11ErrorTrap* trap = innermostTrap; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display && error->serial >= trap->firstSerial_) {
      if (trap->code_ == 0) trap->code_ = error->error_code;
      return 0;
    }
  }
  char text[160];
  XGetErrorText(display, error->error_code, text, sizeof text);
  char line[320];
  std::snprintf(line, sizeof line, "X error: %s (request %d.%d)", text, error->request_code,
                error->minor_code);
  LogService* log = nullptr;
  for (X11Session* s : sessions()) {
    if (s->display_ == display) log = s->log_;
  }
  if (log != nullptr) {
    log->log(line);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
  // Xlib ignores the value, but returning at all keeps the program running, where Xlib's default
  // handler would exit.
  return 0;
}

X11ErrorTrap::X11ErrorTrap(X11Session& session)
    : display_(session.display()), firstSerial_(NextRequest(display_)), outer_(innermostTrap) {
  innermostTrap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  // Wait only when some request of the trap is still unanswered.
  if (NextRequest(display_) - 1 > LastKnownRequestProcessed(display_)) XSync(display_, False);
  // Unlinked only after the sync, so that late errors still find this trap. With 121 as the next
  // serial and 118 the last processed, 120 > 118 and the sync runs.
  innermostTrap = outer_;
}

int X11ErrorTrap::errorCode() {
  // The round trip brings in the errors of all requests sent so far; 0 afterwards means that the
  // trap caught none.
  XSync(display_, False);
  return code_;
}

}  // namespace pellum::lnx
