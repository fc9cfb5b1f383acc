#pragma once

// The pane's GtkBuilder files on GTK 3. The platform objects that NSNib makes keep the state and
// the behaviour; each gets the widget of the same id as its peer, which mirrors what it shows
// (title, state, value, enabled, the spinner's animation, a window's content and visibility)
// and hands the user's input back to it, so the control sends its action as it would headless.
// A window that is shown as a sheet is transient for and modal to the window it is shown on.

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/NSWindow.h"
#include "framework/NibToolkit.h"
#include "framework/Peer.h"
#include "platform/PlistValue.h"

namespace pellum::gtk {

// The peer of one object: it holds a reference to its widget and disconnects its handlers when
// it goes, before the object does.
class WidgetPeer : public Peer {
 public:
  explicit WidgetPeer(GtkWidget* widget);
  ~WidgetPeer() override;
  WidgetPeer(const WidgetPeer&) = delete;
  WidgetPeer& operator=(const WidgetPeer&) = delete;

  GtkWidget* widget() const { return widget_; }
  // Mirrors the object. Asked while the object takes the user's input, it waits until GTK is
  // done with that input: a widget changed from inside its own change handler can answer with
  // a change of its own, and so on for ever.
  void sync() final;

 protected:
  // Shows the object's state in the widget, changing only what the widget does not show yet.
  virtual void mirror() = 0;
  void connect(gpointer instance, const char* signal, GCallback callback);
  // Hands the user's input to the object; the widget then shows the outcome, taken or not,
  // once the main loop is back.
  void takeInput(const std::function<void()>& input);
  // Set while the peer changes its widget, whose signals are then not the user's.
  bool syncing_ = false;

 private:
  void syncLater();
  GtkWidget* widget_;
  std::vector<std::pair<gpointer, gulong>> handlers_;
  int takingInput_ = 0;
  guint pendingSync_ = 0;
};

// The peer of a window. A window whose user closes it runs onClose when it has one; otherwise
// a sheet stays (it closes through its own buttons) and any other window hides. A window's first
// focus is its default button when it has one, else its first control in Tab order; Escape in a
// sheet presses its default button, which is the one that closes it.
class WindowPeer : public WidgetPeer {
 public:
  WindowPeer(NSWindow& window, GtkWindow* widget);
  ~WindowPeer() override;
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  GtkWindow* gtkWindow() const { return GTK_WINDOW(widget()); }

 protected:
  void mirror() override;

 private:
  static gboolean deleted(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer self);
  NSWindow& window_;
  std::function<void()> onClose_;
};

// Gives the objects of each GtkBuilder file their widgets.
class GtkToolkit : public NibToolkit {
 public:
  void nibDidLoad(const std::string& path, const std::string& builderText,
                  const std::map<std::string, NSObject*>& objects) override;

  // Makes the peer that fits object and widget; false when none does.
  static bool attach(NSObject& object, GtkWidget* widget);
};

// The text a field shows for its value: a number with the fewest digits that read back as it,
// and the user's decimal separator (the settings keep the C locale's).
std::string displayText(const PlistValue& value);
// What the user typed, with a number's decimal separator turned back into the C locale's.
std::string numberFromDisplayText(const std::string& text);

}  // namespace pellum::gtk
