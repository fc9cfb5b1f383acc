#pragma once

// One preferences window per session, through GtkApplication's uniqueness on the session bus:
// the first program to register the application id keeps its window; a later one asks the
// first to bring its window to the front, and then has nothing left to do. Without a session
// bus every program is on its own.

#include <gtk/gtk.h>

#include <string>

namespace pellum::gtk {

class SingleWindow {
 public:
  // Registers id on the session bus; call once GTK has a display.
  explicit SingleWindow(const char* id);
  ~SingleWindow();
  SingleWindow(const SingleWindow&) = delete;
  SingleWindow& operator=(const SingleWindow&) = delete;

  // Whether another program holds the id. It was asked to bring its window to the front.
  bool handedOver() const { return remote_; }
  // Why there is no uniqueness (no session bus); empty when there is.
  const std::string& problem() const { return problem_; }
  // The window that comes to the front when another program asks.
  void setWindow(GtkWindow* window) { window_ = window; }

 private:
  GtkApplication* application_;
  GtkWindow* window_ = nullptr;
  bool remote_ = false;
  std::string problem_;
};

}  // namespace pellum::gtk
