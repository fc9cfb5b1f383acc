/*
 * Builds the agent's services for a wlroots compositor and ties them to one Process. forAgent()
 * first takes the session claim, then connects to the compositor and starts the holder, and gives
 * up at the first of these that fails. Only then does it create the services, which borrow those
 * connections by reference, and enter them in the Services table that the Process is given. The
 * mouse service joins two sources: button state from the devices and position from the locator.
 */
#include "platform/wayland/WlrootsDesktop.h"

#include <cmath>

#include "platform/linux/CanberraSound.h"
#include "platform/linux/DBusNotifications.h"
#include "platform/linux/GLibRunLoopDriver.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/SessionClaim.h"
#include "platform/linux/SystemLog.h"
#include "platform/wayland/EvdevHolder.h"
#include "platform/wayland/EvdevInputState.h"
#include "platform/wayland/HolderEventPosting.h"
#include "platform/wayland/SwayAccessibility.h"
#include "platform/wayland/SwayIpc.h"
#include "platform/wayland/SwayServices.h"
#include "platform/wayland/WaylandPointer.h"

namespace pellum::wl {

// The buttons from the devices' own state, the pointer from the locator. The locator is not
// asked again during a press once it could not answer in it (an application's implicit grab
// keeps the pointer from its surfaces): the press goes on with the last answer.
class WaylandMouseService : public MouseService {
 public:
  // Keeps references only, so the state, the locator and the holder must outlive this object;
  // WlrootsDesktop declares them before mouse_ and so destroys them after it.
  WaylandMouseService(EvdevInputState& state, WaylandPointerLocator& locator, EvdevHolder& holder)
      : state_(state), locator_(locator), holder_(holder) {}
  uint32_t currentButtonState() override {
    holder_.alive();
    uint32_t buttons = state_.buttons();
    // All buttons up ends the press, and with it the ban on asking the locator. Only this method
    // clears the flag.
    if (buttons == 0) unanswered_ = false;
    return buttons;
  }
  Point globalMouse() override {
    bool pressed = state_.buttons() != 0;
    // With no button down the locator is asked on every call, whatever the flag says, and a
    // failure then does not set it. During a press, the first failure spares later calls the wait
    // for a locator that times out.
    if (!(pressed && unanswered_)) {
      if (auto p = locator_.locate()) {
        // Point takes the vertical coordinate first: x 100.6 and y 20.4 become {20, 101}. The
        // coordinates must fit 16 bits, -32768 to 32767.
        last_ = {static_cast<int16_t>(std::lround(p->y)), static_cast<int16_t>(std::lround(p->x))};
      } else if (pressed) {
        unanswered_ = true;
      }
    }
    // Until the locator has answered once, this is the zero point.
    return last_;
  }
  void handOnPress() override { holder_.handOn(); }

 private:
  EvdevInputState& state_;
  WaylandPointerLocator& locator_;
  EvdevHolder& holder_;
  bool unanswered_ = false;
  Point last_{};
};

// The sounds; the flash and the ring need surfaces of their own, which are not made yet.
class WaylandFeedback : public FeedbackService {
 public:
  WaylandFeedback(LogService* log, const std::string& applicationId) : sound_(log, applicationId) {}
  void flashMenuBar() override {}
  // The sound is chosen by its path alone; the name is ignored.
  bool playSound(const std::string&, const std::string& path) override { return sound_.play(path); }
  void showHoldProgress(Point, float) override {}
  void hideHoldProgress() override {}

 private:
  lnx::CanberraSound sound_;
};

// The run loop and the log come first because the steps of forAgent() report their failures
// through the log.
WlrootsDesktop::WlrootsDesktop(const std::string& program)
    : runLoop_(std::make_unique<lnx::GLibRunLoopDriver>()),
      log_(std::make_unique<lnx::SystemLog>(program)) {
  services_.runLoop = runLoop_.get();
  services_.log = log_.get();
}

// Defined here, where the member types are complete: the header only declares them, and unique_ptr
// needs the full type to delete one.
WlrootsDesktop::~WlrootsDesktop() = default;

std::unique_ptr<WlrootsDesktop> WlrootsDesktop::forAgent(const std::string& program,
                                                         const lnx::Desktop::Claim& claim,
                                                         const std::string& applicationId,
                                                         int* status) {
  // The constructor is private, which rules out make_unique. From here each early return destroys
  // whatever has been built so far.
  std::unique_ptr<WlrootsDesktop> d(new WlrootsDesktop(program));
  *status = 1;
  auto claimed = lnx::SessionClaim::Outcome::none;
  std::string claimedBy;
  // The bus's connection holds the name that keeps one agent per session.
  d->distributed_ = std::make_unique<lnx::DBusNotifications>(d->log_.get());
  d->distributed_->deliverAfterMoves(claim.repeatable);
  WlrootsDesktop* self = d.get();
  // The callback can outlive this call, so it copies the name out of claim, which belongs to the
  // caller, and holds the desktop by plain pointer.
  auto nameTaken = [self, name = claim.busName] {
    self->log_->log("Pellum already runs for this session (another holds the name " + name +
                    " on the session bus that came back); this one leaves");
    // process_ is created near the end of forAgent(), so it can still be null here;
    // TerminationRequested() runs inside a scope for that process.
    if (self->process_) {
      ProcessScope scope(*self->process_);
      TerminationRequested();
    }
  };
  d->claim_ = lnx::SessionClaim::claim(claim.selectionPrefix, *d->distributed_, claim.busName,
                                       nameTaken, claim.lockFile, &claimed, &claimedBy);
  // Another agent holding the claim is an orderly end, so the status goes from the 1 set in
  // advance to 0.
  if (claimed == lnx::SessionClaim::Outcome::taken) {
    d->log_->log("Pellum already runs for this session (it holds " + claimedBy +
                 "); this one leaves");
    *status = 0;
    return nullptr;
  }
  d->ipc_ = SwayIpc::fromEnvironment();
  if (!d->ipc_) {
    d->log_->log(
        "Cannot reach the compositor's IPC (SWAYSOCK): Pellum cannot tell which window "
        "is under the pointer, and leaves");
    return nullptr;
  }
  d->locator_ = WaylandPointerLocator::connect();
  if (!d->locator_) {
    d->log_->log(
        "The compositor offers no layer shell or xdg-output: Pellum cannot tell where "
        "the pointer is, and leaves");
    return nullptr;
  }
  EvdevHolder::Start start{};
  d->holder_ = EvdevHolder::start(&start);
  // Missing permission ends the start even when a holder came back, whereas a missing mouse is
  // only logged.
  if (!d->holder_ || start == EvdevHolder::Start::noPermission) {
    d->log_->log(EvdevHolder::accessHint());
    return nullptr;
  }
  if (start == EvdevHolder::Start::noMouse) {
    d->log_->log("No mouse was found; one plugged in later is held as it comes");
  }
  d->state_ = std::make_unique<EvdevInputState>();
  d->mouse_ = std::make_unique<WaylandMouseService>(*d->state_, *d->locator_, *d->holder_);
  d->keyboard_ = std::make_unique<EvdevKeyboardService>(*d->state_);
  d->posting_ = std::make_unique<HolderEventPosting>(*d->holder_);
  d->screens_ = std::make_unique<SwayScreenService>(*d->ipc_);
  d->workspace_ = std::make_unique<SwayWorkspaceService>(*d->ipc_);
  d->feedback_ = std::make_unique<WaylandFeedback>(d->log_.get(), applicationId);
  d->accessibility_ = std::make_unique<SwayAccessibility>(*d->ipc_);
  // The table holds plain pointers into the members of this object. The run loop and the log were
  // entered by the constructor, and the rest must be there before the Process is made from it.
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
  // The plain pointer stays good after d is returned, since moving a unique_ptr does not move the
  // object it owns.
  WlrootsDesktop* desktop = d.get();
  d->loginSession_ = std::make_unique<lnx::LogindSession>([desktop](bool active) {
    ProcessScope scope(*desktop->process_);
    SessionActiveChanged(active);
  });
  // Reached only once everything above has succeeded, so a start that gives up never makes this
  // call.
  lnx::GLibRunLoopDriver::terminateApplicationOnSignals();
  *status = 0;
  return d;
}

}  // namespace pellum::wl
