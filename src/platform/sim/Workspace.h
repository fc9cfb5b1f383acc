#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Services.h"

namespace pellum::sim {

class Desktop;

// The simulated desktop's screens, frontmost application, top panel, speakers, the ring at the
// pointer and the settings that scripts open.
class Workspace : public ScreenService,
                  public WorkspaceService,
                  public FeedbackService,
                  public ScriptService {
 public:
  explicit Workspace(Desktop& desktop);

  // Screens are declared in screen space (origin bottom-left of the primary screen, y up), the
  // primary first. Without any: one 1440x900 screen whose top 22 rows are the top panel.
  void addScreen(const NSRect& frame, const NSRect& visibleFrame);
  // The frontmost application; an empty name means none.
  void setFrontmost(const std::string& name, const std::string& path);

  // What opening a file does on this desktop (the scenario runner starts the agent when the
  // pane opens its bundle); without a handler it only records "open PATH".
  void setOpenFileHandler(std::function<bool(const std::string& path)> handler) {
    openFileHandler_ = std::move(handler);
  }

  // How often the frontmost application has been asked for, by every process.
  int activeApplicationReads() const { return activeApplicationReads_; }

  std::vector<ScreenInfo> screens() override;
  // Records "open PATH" and hands the path to the handler.
  bool openFile(const std::string& path, const std::string& program) override;
  PlistValue::Dictionary activeApplication() override;
  void flashMenuBar() override;
  bool playSound(const std::string& name, const std::string& path) override;
  // Records "ring show H V" when the ring appears, "ring move H V" when it follows the pointer,
  // "ring fill F" each time its fill enters another quarter (0, 0.25, 0.5, 0.75 or 1) and
  // "ring hide"; a transcript shows the steps, not every poll.
  void showHoldProgress(Point pointer, float fraction) override;
  void hideHoldProgress() override;
  bool holdProgressShown() const { return ring_.has_value(); }
  // Records "script accessibility-settings".
  bool openAccessibilitySettings() override;

 private:
  Desktop& desktop_;
  std::vector<ScreenInfo> screenSpace_;  // as declared
  std::string frontName_;
  std::string frontPath_;
  int activeApplicationReads_ = 0;
  std::function<bool(const std::string&)> openFileHandler_;
  struct Ring {
    Point pointer;
    int quarter;
  };
  std::optional<Ring> ring_;
};

}  // namespace pellum::sim
