#include "platform/linux/Desktop.h"

#include <utility>

#include "platform/linux/AtSpiAccessibility.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/DesktopFeedback.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/SessionClaim.h"
#include "platform/linux/SystemLog.h"
#include "platform/linux/X11EventPosting.h"
#include "platform/linux/X11KeyboardService.h"
#include "platform/linux/X11MouseService.h"
#include "platform/linux/X11ReleaseWatcher.h"
#include "platform/linux/X11ScreenService.h"
#include "platform/linux/X11Session.h"
#include "platform/linux/X11WindowPicker.h"
#include "platform/linux/X11WorkspaceService.h"

namespace pellum::lnx {

Desktop::Desktop(const std::string& program)
    : runLoop_(std::make_unique<GLibRunLoopDriver>()), log_(std::make_unique<SystemLog>(program)) {
  services_.runLoop = runLoop_.get();
  services_.log = log_.get();
}

Desktop::~Desktop() = default;

std::unique_ptr<Desktop> Desktop::forAgent(const std::string& program, const Claim& claim,
                                           const std::string& applicationId, int* status) {
  std::unique_ptr<Desktop> d(new Desktop(program));
  Desktop* desktop = d.get();
  // The pane's control channel, and the name that keeps one agent per session; without a
  // session bus the agent goes on alone, and follows a bus that comes back.
  d->distributed_ = std::make_unique<DBusNotifications>(d->log_.get());
  d->distributed_->deliverAfterMoves(claim.repeatable);
  SessionClaim::Outcome claimed = SessionClaim::Outcome::none;
  std::string claimedBy;
  auto nameTaken = [desktop, name = claim.busName] {
    desktop->log_->log("Pellum already runs for this session (another holds the name " + name +
                       " on the session bus that came back); this one leaves");
    if (desktop->process_) {
      ProcessScope scope(*desktop->process_);
      TerminationRequested();
    }
  };
  d->claim_ = SessionClaim::claim(claim.selectionPrefix, *d->distributed_, claim.busName, nameTaken,
                                  claim.lockFile, &claimed, &claimedBy);
  if (claimed == SessionClaim::Outcome::taken) {
    d->log_->log("Pellum already runs for this session (it holds " + claimedBy +
                 "); this one leaves");
    *status = 0;
    return nullptr;
  }
  if (claimed == SessionClaim::Outcome::none) {
    d->log_->log("Cannot make sure that Pellum runs only once in this session: " + claimedBy);
  }
  // Without the X server there is nothing to watch: X11Session says so on one line.
  d->x11_ = X11Session::open(program, d->log_.get());
  if (!d->x11_) {
    *status = 1;
    return nullptr;
  }
  X11Session& x11 = *d->x11_;
  // It outlives the services that report to it.
  d->releaseWatcher_ = X11ReleaseWatcher::start(x11.displayName(), d->log_.get());
  d->mouse_ = std::make_unique<X11MouseService>(x11);
  d->keyboard_ = std::make_unique<X11KeyboardService>(x11);
  d->posting_ = std::make_unique<X11EventPosting>(x11);
  d->mouse_->setReleaseWatcher(d->releaseWatcher_.get());
  d->posting_->setReleaseWatcher(d->releaseWatcher_.get());
  if (d->releaseWatcher_) {
    X11EventPosting* posting = d->posting_.get();
    d->releaseWatcher_->setHolderLostHandler([posting] { posting->makeUpLostPress(); });
    X11MouseService* mouse = d->mouse_.get();
    d->releaseWatcher_->setPressElsewhereHandler([mouse] { mouse->forgetHeldButtons(); });
  }
  d->screens_ = std::make_unique<X11ScreenService>(x11);
  d->workspace_ = std::make_unique<X11WorkspaceService>(x11);
  d->feedback_ = std::make_unique<DesktopFeedback>(x11, *d->screens_, d->log_.get(), applicationId);
  // Without the server the process exits at once, with no teardown: it still ends as an
  // application, so that a shown window hears that it goes.
  x11.setConnectionLostHandler([desktop] {
    if (desktop->process_) {
      ProcessScope scope(*desktop->process_);
      TerminationRequested();
    }
    desktop->distributed_->flush();
  });
  // The element under the pointer, through AT-SPI, asked of the application whose window is
  // there; off until the session's accessibility is.
  d->accessibility_ = std::make_unique<AtSpiAccessibility>(*d->runLoop_, &d->screens_->ewmh());
  Services& s = d->services_;
  s.mouse = d->mouse_.get();
  s.keyboard = d->keyboard_.get();
  s.eventPosting = d->posting_.get();
  s.screens = d->screens_.get();
  s.workspace = d->workspace_.get();
  s.feedback = d->feedback_.get();
  s.distributed = d->distributed_.get();
  s.accessibility = d->accessibility_.get();
  d->process_ = std::make_unique<Process>(program, d->services_);
  // Fast user switching, where logind runs.
  d->loginSession_ = std::make_unique<LogindSession>([desktop](bool active) {
    ProcessScope scope(*desktop->process_);
    SessionActiveChanged(active);
  });
  // SIGTERM, SIGINT and SIGHUP end the agent as a quit request does, so that every teardown runs
  // and the will-terminate message goes out.
  GLibRunLoopDriver::terminateApplicationOnSignals();
  // However it ends cleanly (a signal, the quit request, the bundle gone), a press under way is
  // the application's before the agent's teardown posts anything; every other way out leaves
  // the release of what posting holds to the press holder.
  X11EventPosting* posting = d->posting_.get();
  d->runLoop_->setStopHandler([posting] { posting->leaving(); });
  *status = 0;
  return d;
}

std::unique_ptr<Desktop> Desktop::forWindow(const std::string& program, const Toolkit& toolkit) {
  std::unique_ptr<Desktop> d(new Desktop(program));
  d->distributed_ = std::make_unique<DBusNotifications>(d->log_.get());
  d->accessibility_ = std::make_unique<AtSpiAccessibility>(*d->runLoop_);
  Services& s = d->services_;
  s.distributed = d->distributed_.get();
  s.accessibility = d->accessibility_.get();
  s.workspace = toolkit.workspace;
  s.script = toolkit.script;
  // Without the X server the pick answers that it cannot be made.
  if (toolkit.isOwnWindow) d->x11_ = X11Session::open(program, d->log_.get());
  if (d->x11_) {
    d->picker_ = std::make_unique<X11WindowPicker>(*d->x11_, toolkit.isOwnWindow);
    s.windowPicker = d->picker_.get();
    // The window posts nothing; it releases what a killed agent left pressed.
    d->posting_ = std::make_unique<X11EventPosting>(*d->x11_);
    s.eventPosting = d->posting_.get();
  }
  d->process_ = std::make_unique<Process>(program, d->services_);
  // The signals end the window as closing it does.
  GLibRunLoopDriver::terminateApplicationOnSignals();
  return d;
}

void Desktop::trustOnlyOwnerOf(const std::string& busName, std::vector<std::string> postedByIt,
                               const std::string& goneNotification) {
  distributed_->trustOnlyOwner(busName, std::move(postedByIt), goneNotification);
}

}  // namespace pellum::lnx
