#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/AppPathGuardian.h"
#include "agent/engine/SimpleButtonController.h"
#include "framework/NSNotification.h"
#include "platform/Geometry.h"
#include "platform/PlistValue.h"

namespace pellum {

// Turns a long, motionless press of the left button into one synthetic secondary click, with a
// flash and a sound as the settings ask. Its eligibility tests live in
// LeftMouseButtonWatcher_StateTests.cpp, the posting in
// LeftMouseButtonWatcher_ClickSimulation.cpp and the ring that shows a wait in
// LeftMouseButtonWatcher_HoldProgress.cpp.
class LeftMouseButtonWatcher : public SimpleButtonController, public ButtonEventAcceptor {
 public:
  // The roles under which a press never clicks; matched as substrings of the descriptions of the
  // element under the pointer and of its ancestors.
  static const std::vector<std::string>& defaultNonoUIElements();
  static constexpr const char* kSoundPrefix = "pellumclick";
  // How long a press shows nothing, so that ordinary clicks never bring up the ring.
  static constexpr double kHoldProgressGrace = 0.2;
  // How long past its delay a press waits for the answer about the element under the pointer
  // before it is refused: the application is asked at the press start and answers while the
  // button is held.
  static constexpr double kAnswerWait = 0.25;

  LeftMouseButtonWatcher() = default;
  ~LeftMouseButtonWatcher() override;

  // Core behaviour.
  void setStartingValues() override;
  void awakeFromNib() override;
  bool respondToMouseButtonEvent(const QMMouseButtonEvent::Ptr& event) override;
  bool acceptEvent(const QMMouseButtonEvent::Ptr& event) override;
  void switchHandler(const NSNotification& notification);
  void buttonEventBegan(const NSNotification& notification);
  void prolongDelayForEventsWithAgeAtPoint(double age, Point point);
  // The one place a press is refused: its application is excluded, the answer about the
  // element under the pointer says so (a control, or an application that could not be asked),
  // or that answer did not come within kAnswerWait past the delay. A refused press never clicks,
  // and the window system hands it on to the application at once.
  void pressRefused();
  // Whether the press's answer is still awaited.
  bool answerPending() const { return answerPending_; }
  void notifyOfSimulatedClick();

  // Eligibility tests (StateTests).
  bool canSimulateRightClickInCurrentApplication();
  // The same for the frontmost application as the workspace has just reported it.
  bool canSimulateRightClickInApplication(const PlistValue::Dictionary& frontmost);
  bool shouldSimulateControlKeyDownInFirefoxAtAppPath(const std::string& path);
  bool isInsideVisibleFrame();
  bool shouldUseReverseApproachForApplicationNamed(const std::string& name) const;
  bool shouldDoMyMagic() const { return _doMyMagic; }
  void setShouldDoMyMagic(bool magic) { _doMyMagic = magic; }
  bool shouldSimulateControlKeyDown() const { return true; }

  // Click synthesis (ClickSimulation).
  bool simulateClick();
  // The last tests. They read the frontmost application once, and hand it to the click when
  // asked, so that a click costs one reading of it.
  bool simulatedClickOK(PlistValue::Dictionary* frontmost = nullptr);
  void simulateRightClickAtpoint(CGPoint point);
  void simulateControlClickAtpoint(CGPoint point);
  void checkMouseUp();

  // The ring at the pointer (HoldProgress), when the settings ask for it. It shows each wait of
  // a press that may click: from the grace on, and from each prolongation, until the wait ends.
  void beginHoldProgressForPress(const QMMouseButtonEvent::Ptr& press);
  void restartHoldProgressAtAge(double age);
  void endHoldProgressWait();
  void endHoldProgress();
  void updateHoldProgress(const NSNotification& notification);
  void holdProgressPressEnded(const NSNotification& notification);
  void inspectedPressEnded(const NSNotification& notification);

  const Point& startingMousePosition() const { return startingMousePosition_; }
  const NSRect& startingAccessibilityRect() const { return startingAccessibilityRect_; }
  const std::vector<std::string>& funkyApps() const { return funkyApps_; }
  bool notMyUser() const { return notMyUser_; }

  static void registerClass();

 private:
  // Reports both buttons up where the pointer is, without moving it, so that no button the
  // agent may have left pressed stays so.
  void postBothButtonsUp();
  // Tells the window system that the press just begun will not click (HandOnPress), when the
  // work area or the keys refuse it already at its start.
  void handOnPressUnlessItMayClick();
  // The stored delay when it is a number of seconds in the range the settings table accepts, or
  // a text that reads as one; else the default, and a log line the first time that value is met.
  float secondsUntilActivated();

  Point startingMousePosition_{};
  NSRect startingAccessibilityRect_{};
  std::shared_ptr<AppPathGuardian> guardian_;
  bool _doMyMagic = false;
  std::vector<std::string> funkyApps_;
  std::vector<std::string> nonoUIElements_;
  bool notMyUser_ = false;
  // How the log named the last stored delay that could not be used.
  std::optional<std::string> unusableDelay_;
  // The press whose waits the ring shows, the age from which the current wait shows (none once
  // a wait has ended), and whether the ring is on screen.
  QMMouseButtonEvent::Ptr holdProgressPress_;
  std::optional<double> holdProgressFrom_;
  bool holdProgressShown_ = false;
  // The press whose element under the pointer was asked about, until it ends, and whether its
  // answer is still awaited. A late answer for a press that has ended is dropped.
  QMMouseButtonEvent::Ptr inspectedPress_;
  bool answerPending_ = false;
};

}  // namespace pellum
