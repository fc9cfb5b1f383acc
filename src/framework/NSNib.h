#pragma once

// Interface files. The agent's are XML property lists (NAME.interface in a bundle's resources):
//
//   objects      array of { id, class, [properties: {name: value}], [superview: id] }
//   connections  array of { source, outlet, destination } or { source, action, target }
//
// The id "owner" stands for the object that loads the file. Loading makes every object by its
// class name, sets its properties, makes the connections and then awakens each object once, in
// file order.
//
// The pane's are GtkBuilder files (NAME.ui), which the same code reads without GTK, so that the
// simulated desktop and a GTK host load the very same file. The subset it knows:
//
//   GtkWindow                          NSWindow ("title"); its child is the content view
//   GtkGrid, GtkBox, GtkButtonBox,     NSView, holding its children
//     GtkFrame, GtkSeparator, GtkImage,
//     GtkScrolledWindow
//   GtkListBox, GtkTreeView            NSTableView, its rows set by code
//   GtkLabel, GtkEntry                 NSTextField ("label" or "text"; "editable" for an entry)
//   GtkButton, GtkToggleButton,        NSButton, push, toggle or checkbox ("label", "active")
//     GtkCheckButton
//   GtkBox of GtkRadioButtons only     NSMatrix, one cell per radio button: a row for a
//                                      horizontal box, a column for a vertical one
//   GtkSpinner                         NSProgressIndicator ("active")
//   GtkScale                           NSSlider, range and step from its GtkAdjustment
//   GtkAdjustment                      nothing of its own ("lower", "upper", "step-increment",
//                                      "value")
//   any registered class               that class; a <property> names an outlet, whose value
//                                      is an object id or "owner", or a registered property
//
// Other properties of the GTK classes are layout and are left to the toolkit, and so is an
// internal child (<child internal-child="accessible"> with the accessible's name). An object whose
// id names an outlet of the owner, or of an object of a registered class, is connected to it.
// <signal handler="ACTION" object="TARGET"/> makes the control send ACTION to the object with
// id TARGET, or to the owner without one; a radio button's signal is its matrix's. Texts marked
// translatable="yes" come from the bundle's string table "uiConstants", when the file was
// found by name in a bundle.

#include <memory>
#include <string>
#include <vector>

#include "framework/NSObject.h"

namespace pellum {

class NSBundle;
class NibToolkit;

class NSNib : public NSObject {
 public:
  // The interface file NAME in bundle, NAME.ui or else NAME.interface; throws NibError when
  // there is none.
  NSNib(const std::string& name, const NSBundle& bundle);
  explicit NSNib(std::string path) : path_(std::move(path)) {}

  // Makes the objects and connects them; throws NibError, naming the file and the entry, for a
  // malformed file, an unknown class, outlet, property or action, or a missing object.
  std::vector<id> instantiateWithOwner(NSObject* owner) const;
  // The same, answering false instead of throwing (instantiateNibWithOwner:topLevelObjects:).
  bool instantiateNibWithOwnerTopLevelObjects(NSObject* owner, std::vector<id>* topLevel) const;

  const std::string& path() const { return path_; }
  std::string description() const override { return "NSNib <" + path_ + ">"; }

  // The current process's toolkit; none for a headless one.
  static void setToolkit(std::shared_ptr<NibToolkit> toolkit);
  static NibToolkit* toolkit();

 private:
  std::vector<id> instantiatePlist(NSObject* owner) const;
  std::vector<id> instantiateBuilder(const std::string& text, NSObject* owner) const;

  std::string path_;
  std::weak_ptr<const NSBundle> bundle_;
};

}  // namespace pellum
