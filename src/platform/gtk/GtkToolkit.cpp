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

// A list of texts: a GtkTreeView of one column over a list store. It draws only the rows in
// sight, each of one fixed height, so that a list of many thousand names opens at once. A row
// shows its text on one line and shortened (line breaks and other control characters as
// spaces, at most kShownCharacters characters, the rest ellipsized to the column's width): a
// name that another program planted, of any length, cannot make the window too large to draw.
// A selection the list does not take is put back once the handler has returned.
class ListPeer : public ControlPeer {
 public:
  static constexpr glong kShownCharacters = 200;

  ListPeer(NSTableView& list, GtkTreeView* view) : ControlPeer(list, GTK_WIDGET(view)) {
    store_ = gtk_list_store_new(1, G_TYPE_STRING);
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    g_object_set(text, "ellipsize", PANGO_ELLIPSIZE_END, "single-paragraph-mode", TRUE, "ypad", 3,
                 nullptr);
    GtkTreeViewColumn* column =
        gtk_tree_view_column_new_with_attributes("", text, "text", 0, nullptr);
    gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_expand(column, TRUE);
    gtk_tree_view_append_column(view, column);
    gtk_tree_view_set_headers_visible(view, FALSE);
    gtk_tree_view_set_fixed_height_mode(view, TRUE);
    gtk_tree_view_set_model(view, GTK_TREE_MODEL(store_));
    selection_ = gtk_tree_view_get_selection(view);
    gtk_tree_selection_set_mode(selection_, GTK_SELECTION_SINGLE);
    connect(selection_, "changed", G_CALLBACK(&ListPeer::selected));
  }
  ~ListPeer() override { g_object_unref(store_); }

  // The text a row shows for a name.
  static std::string shownText(const std::string& name) {
    gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
    std::string shown;
    glong characters = 0;
    for (const gchar* c = valid; *c != '\0' && characters <= kShownCharacters;
         c = g_utf8_next_char(c), ++characters) {
      if (characters == kShownCharacters) {
        shown += "\u2026";
        break;
      }
      gunichar u = g_utf8_get_char(c);
      if (g_unichar_iscntrl(u) || g_unichar_type(u) == G_UNICODE_LINE_SEPARATOR ||
          g_unichar_type(u) == G_UNICODE_PARAGRAPH_SEPARATOR) {
        shown += ' ';
      } else {
        shown.append(c, g_utf8_next_char(c) - c);
      }
    }
    g_free(valid);
    return shown;
  }

 protected:
  void mirror() override {
    ControlPeer::mirror();
    auto& list = static_cast<NSTableView&>(control_);
    GtkTreeView* view = GTK_TREE_VIEW(widget());
    if (list.rows() != shown_) {
      // Off the view while it is filled, so that the view does not follow every row.
      g_object_ref(store_);
      gtk_tree_view_set_model(view, nullptr);
      gtk_list_store_clear(store_);
      for (const std::string& name : list.rows()) {
        gtk_list_store_insert_with_values(store_, nullptr, -1, 0, shownText(name).c_str(), -1);
      }
      gtk_tree_view_set_model(view, GTK_TREE_MODEL(store_));
      g_object_unref(store_);
      shown_ = list.rows();
      selectedShown_ = -2;
    }
    int index = list.selectedRow();
    if (index != selectedShown_) {
      selectedShown_ = index;
      if (index >= 0 && index < static_cast<int>(shown_.size())) {
        GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
        gtk_tree_selection_select_path(selection_, path);
        // A row that the code selects (one just added) is brought into sight; before the view
        // is drawn, it is once it is.
        gtk_tree_view_scroll_to_cell(view, path, nullptr, FALSE, 0, 0);
        gtk_tree_path_free(path);
      } else {
        gtk_tree_selection_unselect_all(selection_);
      }
    }
  }

 private:
  static void selected(GtkTreeSelection* selection, gpointer data) {
    auto* self = static_cast<ListPeer*>(data);
    if (self->syncing_) return;
    GtkTreeIter iter;
    GtkTreeModel* model = nullptr;
    int row = -1;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
      GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
      row = gtk_tree_path_get_indices(path)[0];
      gtk_tree_path_free(path);
    }
    auto& list = static_cast<NSTableView&>(self->control_);
    id hold = keep(list);
    // What the list shows after the click is what it took.
    self->selectedShown_ = -2;
    self->takeInput([&list, row] { list.performClickOnRow(row); });
  }

  GtkListStore* store_;
  GtkTreeSelection* selection_;
  std::vector<std::string> shown_;
  int selectedShown_ = -2;  // the row last selected in the view; -2 before any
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
  connect(widget, "key-press-event", G_CALLBACK(&WindowPeer::keyPressed));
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

gboolean WindowPeer::keyPressed(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WindowPeer*>(data);
  if (event->keyval != GDK_KEY_Escape || self->window_.sheetParent() == nullptr) return FALSE;
  return gtk_window_activate_default(GTK_WINDOW(widget));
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
  // The keyboard starts at the default button, set before GTK shows the window and gives the
  // focus to the first control itself; or else at the first control in Tab order, whichever
  // window the view came from, once the code that shows the window is done, as it may disable a
  // control for a moment.
  GtkWidget* preferred = gtk_window_get_default_widget(w);
  if (gtk_window_get_focus(w) == nullptr && preferred != nullptr &&
      gtk_widget_is_sensitive(preferred)) {
    gtk_window_set_focus(w, preferred);
  } else if (gtk_window_get_focus(w) == nullptr) {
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
  } else if (auto* list = dynamic_cast<NSTableView*>(view); list && GTK_IS_TREE_VIEW(widget)) {
    peer = std::make_shared<ListPeer>(*list, GTK_TREE_VIEW(widget));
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
