#include "platform/gtk/GtkToolkit.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cmath>

#include "framework/NSButton.h"
#include "framework/NSControl.h"
#include "framework/NSLog.h"
#include "framework/NSMatrix.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/Peer.h"

namespace pellum::gtk {

namespace {

// Keeps the platform object, and so its peer, alive while it handles the user's input: an
// action may drop the last other reference to it.
id keep(NSObject& object) {
  return object.weak_from_this().lock();
}

class ViewPeer : public WidgetPeer {
 public:
  ViewPeer(NSView&, GtkWidget* widget) : WidgetPeer(widget) {}

 protected:
  void mirror() override {}
};

class ControlPeer : public WidgetPeer {
 public:
  ControlPeer(NSControl& control, GtkWidget* widget) : WidgetPeer(widget), control_(control) {}

 protected:
  void mirror() override {
    if (gtk_widget_get_sensitive(widget()) != control_.isEnabled()) {
      gtk_widget_set_sensitive(widget(), control_.isEnabled());
    }
  }

 protected:
  NSControl& control_;
};

class ButtonPeer : public ControlPeer {
 public:
  ButtonPeer(NSButton& button, GtkButton* widget) : ControlPeer(button, GTK_WIDGET(widget)) {
    bool toggles =
        GTK_IS_TOGGLE_BUTTON(widget) && button.buttonType() != NSButtonType::momentaryPushIn;
    connect(widget, toggles ? "toggled" : "clicked", G_CALLBACK(&ButtonPeer::activated));
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    auto& button = static_cast<NSButton&>(control_);
    std::string wanted = button.title();
    // A title the code sets, such as "Start", carries no mnemonic: its first letter is one.
    if (gtk_button_get_use_underline(GTK_BUTTON(widget())) && !wanted.empty() &&
        wanted.find('_') == std::string::npos) {
      wanted.insert(0, "_");
    }
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget()));
    if (label == nullptr || wanted != label) {
      gtk_button_set_label(GTK_BUTTON(widget()), wanted.c_str());
    }
    if (GTK_IS_TOGGLE_BUTTON(widget()) && button.buttonType() != NSButtonType::momentaryPushIn) {
      gboolean on = button.state() != 0;
      if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget())) != on) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget()), on);
      }
    }
  }

 private:
  static void activated(GtkWidget*, gpointer data) {
    auto* self = static_cast<ButtonPeer*>(data);
    if (self->syncing_) return;
    id hold = keep(self->control_);
    // A click the button did not take leaves its state as it was.
    self->takeInput([self] { static_cast<NSButton&>(self->control_).performClick(nullptr); });
  }
};

class TextPeer : public ControlPeer {
 public:
  TextPeer(NSTextField& field, GtkWidget* widget) : ControlPeer(field, widget) {
    if (GTK_IS_ENTRY(widget)) {
      connect(widget, "activate", G_CALLBACK(&TextPeer::activated));
      connect(widget, "changed", G_CALLBACK(&TextPeer::edited));
    }
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    std::string text = displayText(control_.objectValue());
    if (GTK_IS_LABEL(widget())) {
      GtkLabel* label = GTK_LABEL(widget());
      // A label that names a control by its mnemonic keeps the underline.
      if (text != gtk_label_get_label(label)) {
        if (gtk_label_get_use_underline(label))
          gtk_label_set_text_with_mnemonic(label, text.c_str());
        else
          gtk_label_set_text(label, text.c_str());
      }
    } else if (GTK_IS_ENTRY(widget())) {
      auto& field = static_cast<NSTextField&>(control_);
      if (gtk_editable_get_editable(GTK_EDITABLE(widget())) != field.isEditable()) {
        gtk_editable_set_editable(GTK_EDITABLE(widget()), field.isEditable());
      }
      if (text != gtk_entry_get_text(GTK_ENTRY(widget()))) {
        gtk_entry_set_text(GTK_ENTRY(widget()), text.c_str());
      }
    }
  }

 private:
  static void activated(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<TextPeer*>(data);
    if (self->syncing_ || !self->control_.acceptsUserInput()) return;
    id hold = keep(self->control_);
    NSControl& field = self->control_;
    self->takeInput([&field, widget] {
      field.setStringValue(numberFromDisplayText(gtk_entry_get_text(GTK_ENTRY(widget))));
      field.sendActionTo(field.action(), field.target());
    });
  }
  // The field holds what the user types as it is typed, so a button beside it can read it.
  static void edited(GtkEditable* widget, gpointer data) {
    auto* self = static_cast<TextPeer*>(data);
    if (self->syncing_ || !self->control_.acceptsUserInput()) return;
    id hold = keep(self->control_);
    NSControl& field = self->control_;
    self->takeInput(
        [&field, widget] { field.setStringValue(gtk_entry_get_text(GTK_ENTRY(widget))); });
  }
};

class SliderPeer : public ControlPeer {
 public:
  SliderPeer(NSSlider& slider, GtkRange* widget) : ControlPeer(slider, GTK_WIDGET(widget)) {
    connect(widget, "value-changed", G_CALLBACK(&SliderPeer::moved));
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    auto& slider = static_cast<NSSlider&>(control_);
    GtkRange* range = GTK_RANGE(widget());
    GtkAdjustment* a = gtk_range_get_adjustment(range);
    if (gtk_adjustment_get_lower(a) != slider.minValue() ||
        gtk_adjustment_get_upper(a) != slider.maxValue()) {
      gtk_range_set_range(range, slider.minValue(), slider.maxValue());
    }
    if (slider.increment() > 0 &&
        (gtk_adjustment_get_step_increment(a) != slider.increment() ||
         gtk_adjustment_get_page_increment(a) != slider.increment() * 5)) {
      gtk_range_set_increments(range, slider.increment(), slider.increment() * 5);
    }
    if (!showsSameValue(gtk_range_get_value(range), slider.doubleValue())) {
      gtk_range_set_value(range, slider.doubleValue());
    }
  }

 private:
  // Values are the same for the slider when they are the same float: settings keep floats,
  // and GTK's double for 1.1 is not the float 1.1 widened.
  static bool showsSameValue(double shown, double value) {
    return static_cast<float>(shown) == static_cast<float>(value);
  }

  static void moved(GtkRange* range, gpointer data) {
    auto* self = static_cast<SliderPeer*>(data);
    if (self->syncing_) return;
    auto& slider = static_cast<NSSlider&>(self->control_);
    id hold = keep(slider);
    self->takeInput([&slider, range] {
      if (!slider.acceptsUserInput()) return;
      double v = gtk_range_get_value(range);
      // The user's moves land on the slider's steps.
      if (slider.increment() > 0) {
        v = slider.minValue() +
            std::round((v - slider.minValue()) / slider.increment()) * slider.increment();
        v = std::round(v * 1e6) / 1e6;
      }
      v = std::clamp(v, slider.minValue(), slider.maxValue());
      // A drag within one step is no change.
      if (showsSameValue(v, slider.doubleValue())) return;
      slider.setDoubleValue(v);
      slider.sendActionTo(slider.action(), slider.target());
    });
  }
};

class SpinnerPeer : public WidgetPeer {
 public:
  SpinnerPeer(NSProgressIndicator& spinner, GtkSpinner* widget)
      : WidgetPeer(GTK_WIDGET(widget)), spinner_(spinner) {}

 protected:
  void mirror() override {
    gboolean active = FALSE;
    g_object_get(widget(), "active", &active, nullptr);
    if (spinner_.isAnimating() && !active) gtk_spinner_start(GTK_SPINNER(widget()));
    if (!spinner_.isAnimating() && active) gtk_spinner_stop(GTK_SPINNER(widget()));
    // Hidden, it keeps its place, so the row beside it does not jump.
    double opacity = spinner_.isShown() ? 1.0 : 0.0;
    if (gtk_widget_get_opacity(widget()) != opacity) gtk_widget_set_opacity(widget(), opacity);
  }

 private:
  NSProgressIndicator& spinner_;
};

// A matrix of radio cells: a box of radio buttons, cells row by row.
class MatrixPeer : public ControlPeer {
 public:
  MatrixPeer(NSMatrix& matrix, GtkContainer* box) : ControlPeer(matrix, GTK_WIDGET(box)) {
    GList* children = gtk_container_get_children(box);
    for (GList* l = children; l != nullptr; l = l->next) {
      if (!GTK_IS_RADIO_BUTTON(l->data)) continue;
      cells_.push_back(GTK_TOGGLE_BUTTON(l->data));
      connect(l->data, "toggled", G_CALLBACK(&MatrixPeer::toggled));
    }
    g_list_free(children);
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    auto& matrix = static_cast<NSMatrix&>(control_);
    int selected = matrix.selectedRow() < 0
                       ? -1
                       : matrix.selectedRow() * matrix.numberOfColumns() + matrix.selectedColumn();
    for (size_t i = 0; i < cells_.size(); ++i) {
      if (i < matrix.cellTitles().size()) {
        const gchar* label = gtk_button_get_label(GTK_BUTTON(cells_[i]));
        if (label == nullptr || matrix.cellTitles()[i] != label) {
          gtk_button_set_label(GTK_BUTTON(cells_[i]), matrix.cellTitles()[i].c_str());
        }
      }
      if (static_cast<int>(i) == selected && !gtk_toggle_button_get_active(cells_[i])) {
        gtk_toggle_button_set_active(cells_[i], TRUE);
      }
    }
  }

 private:
  static void toggled(GtkToggleButton* cell, gpointer data) {
    auto* self = static_cast<MatrixPeer*>(data);
    if (self->syncing_ || !gtk_toggle_button_get_active(cell)) return;
    auto& matrix = static_cast<NSMatrix&>(self->control_);
    id hold = keep(matrix);
    int columns = std::max(matrix.numberOfColumns(), 1);
    // A click the matrix did not take leaves the selection as it was.
    self->takeInput([&] {
      for (size_t i = 0; i < self->cells_.size(); ++i) {
        if (self->cells_[i] != cell) continue;
        matrix.performClickOnCellAtRowColumn(static_cast<int>(i) / columns,
                                             static_cast<int>(i) % columns);
      }
    });
  }

  std::vector<GtkToggleButton*> cells_;
};

// A list of texts: a GtkListBox of one label a row, each row named by its text for assistive
// programs. A selection the list does not take is put back once the handler has returned.
class ListPeer : public ControlPeer {
 public:
  ListPeer(NSTableView& list, GtkListBox* box) : ControlPeer(list, GTK_WIDGET(box)) {
    gtk_list_box_set_selection_mode(box, GTK_SELECTION_SINGLE);
    connect(box, "row-selected", G_CALLBACK(&ListPeer::selected));
    connect(box, "focus", G_CALLBACK(&ListPeer::focused));
  }
  ~ListPeer() override {
    if (pendingReveal_ != 0) g_source_remove(pendingReveal_);
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    auto& list = static_cast<NSTableView&>(control_);
    GtkListBox* box = GTK_LIST_BOX(widget());
    if (list.rows() != shown_) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* l = children; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
      g_list_free(children);
      for (const std::string& text : list.rows()) {
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        g_object_set(label, "margin", 4, nullptr);
        gtk_widget_show(label);
        gtk_list_box_insert(box, label, -1);
        GtkWidget* row = gtk_widget_get_parent(label);
        atk_object_set_name(gtk_widget_get_accessible(row), text.c_str());
      }
      shown_ = list.rows();
    }
    int index = list.selectedRow();
    GtkListBoxRow* wanted = index >= 0 ? gtk_list_box_get_row_at_index(box, index) : nullptr;
    if (gtk_list_box_get_selected_row(box) != wanted) {
      if (wanted != nullptr)
        gtk_list_box_select_row(box, wanted);
      else
        gtk_list_box_unselect_all(box);
      // A row that the code selects (one just added) is scrolled to once it has its place.
      if (wanted != nullptr && pendingReveal_ == 0) {
        pendingReveal_ = g_idle_add(&ListPeer::reveal, this);
      }
    }
  }

 private:
  static void selected(GtkListBox*, GtkListBoxRow* row, gpointer data) {
    auto* self = static_cast<ListPeer*>(data);
    if (self->syncing_) return;
    auto& list = static_cast<NSTableView&>(self->control_);
    id hold = keep(list);
    self->takeInput([&list, row] {
      list.performClickOnRow(row != nullptr ? gtk_list_box_row_get_index(row) : -1);
    });
  }
  // Tab leaves the list from any row, as from any other control: the rows are walked with the
  // arrow keys. GtkListBox would give every row a Tab stop of its own.
  static gboolean focused(GtkWidget* box, GtkDirectionType direction, gpointer) {
    bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
    if (!tab || gtk_container_get_focus_child(GTK_CONTAINER(box)) == nullptr) return FALSE;
    g_signal_stop_emission_by_name(box, "focus");
    return FALSE;
  }
  static gboolean reveal(gpointer data) {
    auto* self = static_cast<ListPeer*>(data);
    self->pendingReveal_ = 0;
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(self->widget()));
    GtkWidget* scrolled = gtk_widget_get_ancestor(self->widget(), GTK_TYPE_SCROLLED_WINDOW);
    if (row != nullptr && scrolled != nullptr) {
      GtkAllocation place;
      gtk_widget_get_allocation(GTK_WIDGET(row), &place);
      gtk_adjustment_clamp_page(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled)),
                                place.y, place.y + place.height);
    }
    return G_SOURCE_REMOVE;
  }

  std::vector<std::string> shown_;
  guint pendingReveal_ = 0;
};

}  // namespace

WidgetPeer::WidgetPeer(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}

WidgetPeer::~WidgetPeer() {
  if (pendingSync_ != 0) g_source_remove(pendingSync_);
  // A widget that was destroyed already has dropped its handlers.
  for (auto& [instance, handler] : handlers_) {
    if (g_signal_handler_is_connected(instance, handler)) {
      g_signal_handler_disconnect(instance, handler);
    }
    g_object_unref(instance);
  }
  g_object_unref(widget_);
}

void WidgetPeer::connect(gpointer instance, const char* signal, GCallback callback) {
  g_object_ref(instance);
  handlers_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
}

void WidgetPeer::sync() {
  if (takingInput_ > 0) {
    syncLater();
    return;
  }
  syncing_ = true;
  mirror();
  syncing_ = false;
}

void WidgetPeer::takeInput(const std::function<void()>& input) {
  ++takingInput_;
  input();
  --takingInput_;
  syncLater();
}

void WidgetPeer::syncLater() {
  if (pendingSync_ != 0) return;
  // Before GTK draws the widget again.
  pendingSync_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) {
        auto* self = static_cast<WidgetPeer*>(data);
        self->pendingSync_ = 0;
        self->sync();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

WindowPeer::WindowPeer(NSWindow& window, GtkWindow* widget)
    : WidgetPeer(GTK_WIDGET(widget)), window_(window) {
  connect(widget, "delete-event", G_CALLBACK(&WindowPeer::deleted));
}

WindowPeer::~WindowPeer() {
  gtk_widget_destroy(widget());
}

gboolean WindowPeer::deleted(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowPeer*>(data);
  if (self->onClose_) {
    id hold = keep(self->window_);
    self->onClose_();
  } else if (self->window_.sheetParent() == nullptr) {
    self->window_.orderOut(nullptr);
  }
  return TRUE;
}

void WindowPeer::mirror() {
  GtkWindow* w = gtkWindow();
  if (window_.title() != (gtk_window_get_title(w) ? gtk_window_get_title(w) : "")) {
    gtk_window_set_title(w, window_.title().c_str());
  }
  // The content view: its widget moves into this window from wherever the file put it.
  GtkWidget* wanted = nullptr;
  if (auto* peer = window_.contentView() ? dynamic_cast<WidgetPeer*>(window_.contentView()->peer())
                                         : nullptr) {
    wanted = peer->widget();
  }
  GtkWidget* current = gtk_bin_get_child(GTK_BIN(w));
  if (current != wanted) {
    if (current != nullptr) gtk_container_remove(GTK_CONTAINER(w), current);
    if (wanted != nullptr) {
      if (GtkWidget* parent = gtk_widget_get_parent(wanted)) {
        gtk_container_remove(GTK_CONTAINER(parent), wanted);
      }
      gtk_container_add(GTK_CONTAINER(w), wanted);
    }
  }
  if (!window_.isVisible()) {
    gtk_widget_hide(GTK_WIDGET(w));
    return;
  }
  NSWindow* parent = window_.sheetParent();
  auto* parentPeer = parent != nullptr ? dynamic_cast<WindowPeer*>(parent->peer()) : nullptr;
  if (parentPeer != nullptr) {
    gtk_window_set_transient_for(w, parentPeer->gtkWindow());
    gtk_window_set_modal(w, TRUE);
    // Assistive programs announce a dialog as such; GTK calls any plain window a frame.
    atk_object_set_role(gtk_widget_get_accessible(GTK_WIDGET(w)), ATK_ROLE_DIALOG);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER_ON_PARENT);
  } else if (gtk_window_get_modal(w)) {
    gtk_window_set_modal(w, FALSE);
    gtk_window_set_transient_for(w, nullptr);
  }
  // The keyboard starts at the first control in Tab order, whichever window the view came from;
  // once the code that shows the window is done, as it may disable a control for a moment.
  if (gtk_window_get_focus(w) == nullptr) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer window) -> gboolean {
          if (gtk_window_get_focus(GTK_WINDOW(window)) == nullptr) {
            gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD);
          }
          return G_SOURCE_REMOVE;
        },
        g_object_ref(w), g_object_unref);
  }
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

bool GtkToolkit::attach(NSObject& object, GtkWidget* widget) {
  std::shared_ptr<Peer> peer;
  if (auto* window = dynamic_cast<NSWindow*>(&object)) {
    if (!GTK_IS_WINDOW(widget)) return false;
    window->setPeer(std::make_shared<WindowPeer>(*window, GTK_WINDOW(widget)));
    return true;
  }
  auto* view = dynamic_cast<NSView*>(&object);
  if (view == nullptr) return false;
  if (auto* matrix = dynamic_cast<NSMatrix*>(view); matrix && GTK_IS_CONTAINER(widget)) {
    peer = std::make_shared<MatrixPeer>(*matrix, GTK_CONTAINER(widget));
  } else if (auto* list = dynamic_cast<NSTableView*>(view); list && GTK_IS_LIST_BOX(widget)) {
    peer = std::make_shared<ListPeer>(*list, GTK_LIST_BOX(widget));
  } else if (auto* button = dynamic_cast<NSButton*>(view); button && GTK_IS_BUTTON(widget)) {
    peer = std::make_shared<ButtonPeer>(*button, GTK_BUTTON(widget));
  } else if (auto* slider = dynamic_cast<NSSlider*>(view); slider && GTK_IS_RANGE(widget)) {
    peer = std::make_shared<SliderPeer>(*slider, GTK_RANGE(widget));
  } else if (auto* field = dynamic_cast<NSTextField*>(view);
             field && (GTK_IS_LABEL(widget) || GTK_IS_ENTRY(widget))) {
    peer = std::make_shared<TextPeer>(*field, widget);
  } else if (auto* spinner = dynamic_cast<NSProgressIndicator*>(view);
             spinner && GTK_IS_SPINNER(widget)) {
    peer = std::make_shared<SpinnerPeer>(*spinner, GTK_SPINNER(widget));
  } else if (dynamic_cast<NSControl*>(view) == nullptr) {
    peer = std::make_shared<ViewPeer>(*view, widget);
  } else {
    return false;
  }
  view->setPeer(std::move(peer));
  return true;
}

void GtkToolkit::nibDidLoad(const std::string& path, const std::string& builderText,
                            const std::map<std::string, NSObject*>& objects) {
  GtkBuilder* builder = gtk_builder_new();
  GError* error = nullptr;
  if (gtk_builder_add_from_string(builder, builderText.c_str(), builderText.size(), &error) == 0) {
    // The platform objects work on without widgets; the user sees that something is missing.
    NSLog("%s: GTK cannot build it: %s", path.c_str(), error->message);
    g_error_free(error);
    g_object_unref(builder);
    return;
  }
  // Views first: a window's peer finds its content view's widget where the file put it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [objectId, object] : objects) {
      if ((dynamic_cast<NSWindow*>(object) != nullptr) != (pass == 1)) continue;
      GObject* widget = gtk_builder_get_object(builder, objectId.c_str());
      if (widget == nullptr || !GTK_IS_WIDGET(widget)) continue;
      if (!attach(*object, GTK_WIDGET(widget))) {
        NSLog("%s: \"%s\" is a %s, which does not fit its control", path.c_str(), objectId.c_str(),
              G_OBJECT_TYPE_NAME(widget));
      }
    }
  }
  g_object_unref(builder);
}

static const std::string& userDecimalSeparator() {
  // The program keeps LC_NUMERIC at "C" for its files; the user's own is read from the
  // environment once.
  static const std::string separator = [] {
    std::string found = ".";
    locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (user != static_cast<locale_t>(nullptr)) {
      const char* radix = nl_langinfo_l(RADIXCHAR, user);
      if (radix != nullptr && *radix != '\0') found = radix;
      freelocale(user);
    }
    return found;
  }();
  return separator;
}

std::string displayText(const PlistValue& value) {
  if (const std::string* s = value.asString()) return *s;
  if (value.isNone()) return "";
  std::string text = PlistValue(value.doubleValue()).stringValue().value_or("");
  size_t point = text.find('.');
  return point == std::string::npos ? text : text.replace(point, 1, userDecimalSeparator());
}

std::string numberFromDisplayText(const std::string& text) {
  const std::string& separator = userDecimalSeparator();
  size_t at = text.find(separator);
  if (separator == "." || at == std::string::npos) return text;
  std::string c = text;
  c.replace(at, separator.size(), ".");
  char* end = nullptr;
  g_ascii_strtod(c.c_str(), &end);
  // Only a number is read back in the C locale; any other text stays as the user typed it.
  return end != c.c_str() && *end == '\0' ? c : text;
}

}  // namespace pellum::gtk
