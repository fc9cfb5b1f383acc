// The GtkBuilder subset of interface files, read without GTK (see NSNib.h).

#include <glib.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "framework/ClassRegistry.h"
#include "framework/NSBundle.h"
#include "framework/NSButton.h"
#include "framework/NSControl.h"
#include "framework/NSMatrix.h"
#include "framework/NSNib.h"
#include "framework/NSProgressIndicator.h"
#include "framework/NSSlider.h"
#include "framework/NSTableView.h"
#include "framework/NSTextField.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/NibError.h"
#include "framework/NibToolkit.h"

namespace pellum {

namespace {

// One XML element, owning its children. They are held by pointer, so an Element* kept elsewhere
// stays good while the vectors grow. The text is what stands directly inside the element, without
// that of its children.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;
  int line = 0;

  // Null tells a missing attribute from an empty one, which attributeOr with its default fallback
  // does not.
  const std::string* attribute(const std::string& key) const {
    for (const auto& [k, v] : attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::string attributeOr(const std::string& key, const std::string& fallback = "") const {
    const std::string* v = attribute(key);
    return v != nullptr ? *v : fallback;
  }
};

// What the parser callbacks share. The root owns the tree, and the stack points into it at the
// elements still open, innermost last. The context must be set before parsing starts, since
// startElement asks it for the line.
struct ParseState {
  std::unique_ptr<Element> root;
  std::vector<Element*> stack;
  GMarkupParseContext* context = nullptr;
};

// Deeper than any real file nests; the tree is made, walked and freed by recursion, so a file
// from outside must not choose its depth.
constexpr size_t kMaxDepth = 256;

void startElement(GMarkupParseContext*, const gchar* name, const gchar** names,
                  const gchar** values, gpointer data, GError** error) {
  auto* state = static_cast<ParseState*>(data);
  // The stack does not yet hold the new element, so level 256 is accepted and level 257 refused.
  // Setting the error stops the parse, and read turns it into a NibError.
  if (state->stack.size() >= kMaxDepth) {
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                "elements nested deeper than %zu", kMaxDepth);
    return;
  }
  auto element = std::make_unique<Element>();
  element->name = name;
  for (int i = 0; names[i] != nullptr; ++i) element->attributes.emplace_back(names[i], values[i]);
  int line = 0;
  g_markup_parse_context_get_position(state->context, &line, nullptr);
  element->line = line;
  // Taken before the move below, which leaves element empty.
  Element* raw = element.get();
  if (state->stack.empty()) {
    state->root = std::move(element);
  } else {
    state->stack.back()->children.push_back(std::move(element));
  }
  state->stack.push_back(raw);
}

void endElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  // GLib itself refuses a closing tag that does not match, so each pop answers a push.
  static_cast<ParseState*>(data)->stack.pop_back();
}

void textOf(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
  auto* state = static_cast<ParseState*>(data);
  // Text may arrive in pieces, around child elements for instance, so it is appended. It is not
  // zero-terminated, hence the length. Text outside the root is dropped.
  if (!state->stack.empty()) state->stack.back()->text.append(text, length);
}

bool isGtkClass(const std::string& name) {
  return name.rfind("Gtk", 0) == 0;
}

// What only the toolkit makes: its widgets and, as a widget's internal child "accessible", the
// object that assistive programs see (its name, role and description).
bool isToolkitClass(const std::string& name) {
  return isGtkClass(name) || name.rfind("Atk", 0) == 0;
}

bool truth(const std::string& v) {
  return v == "True" || v == "true" || v == "TRUE" || v == "yes" || v == "1";
}

// A number written in the file, in the C locale whatever the user's.
double number(const std::string& v) {
  // Text that does not begin with a number reads as 0, and what follows a number is ignored.
  return g_ascii_strtod(v.c_str(), nullptr);
}

// A registered property's value: an integer, a real, a Boolean or else the text.
PlistValue typedValue(const std::string& v) {
  if (v == "true" || v == "True") return PlistValue(true);
  if (v == "false" || v == "False") return PlistValue(false);
  char* end = nullptr;
  long long i = std::strtoll(v.c_str(), &end, 10);
  // The number must use up the whole text: 12 is an integer, 1.5 stops at the point and is tried
  // as a real, and 12px stays text. Empty text needs its own test because its end is a zero byte
  // as well.
  if (!v.empty() && *end == '\0') return PlistValue(static_cast<int64_t>(i));
  double d = g_ascii_strtod(v.c_str(), &end);
  if (!v.empty() && *end == '\0') return PlistValue(d);
  return PlistValue(v);
}

// The defaults stand for the properties that a GtkAdjustment leaves out.
struct Adjustment {
  double lower = 0, upper = 100, step = 1, value = 0;
};

// Turns the text of one file into connected objects. Meant for a single read: the tables fill up
// as it goes, and the made objects are moved out at the end. Outlets and signals are only noted
// while objects are made and resolved afterwards, so they may name an object further down the
// file.
class BuilderReader {
 public:
  BuilderReader(const std::string& path, const NSBundle* bundle, NSObject* owner)
      : path_(path), bundle_(bundle), owner_(owner) {}

  std::vector<id> read(const std::string& text, std::string* builderText) {
    ParseState state;
    GMarkupParser parser{startElement, endElement, textOf, nullptr, nullptr};
    state.context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr);
    GError* error = nullptr;
    // Parsing alone accepts text that merely breaks off; end_parse is what reports elements left
    // open.
    bool ok = g_markup_parse_context_parse(state.context, text.data(),
                                           static_cast<gssize>(text.size()), &error) &&
              g_markup_parse_context_end_parse(state.context, &error);
    // Freed before the checks below, because fail throws.
    g_markup_parse_context_free(state.context);
    if (!ok) {
      // The message is copied first, since clearing the error frees it.
      std::string message = error != nullptr ? error->message : "malformed";
      g_clear_error(&error);
      fail("file", message);
    }
    if (!state.root || state.root->name != "interface") fail("file", "the root is not <interface>");

    // Comes before the objects because a GtkScale looks up its adjustment as it is made, and the
    // adjustment may stand later in the file.
    collectAdjustments(*state.root);
    for (auto& child : state.root->children) {
      if (child->name == "object") make(*child, nullptr);
    }
    connect();
    // Runs after connect, so each object finds its outlets set. Parents awaken before their
    // children, being made first.
    for (const id& object : made_) object->awakeFromNib();
    if (builderText != nullptr) *builderText = serialize(*state.root);
    // The reader gives up ownership here. The pointers in byId_ then last only while the caller,
    // or a superview or window, keeps the objects.
    return std::move(made_);
  }

  const std::map<std::string, NSObject*>& objects() const { return byId_; }

 private:
  // A signal waiting for connect. For a radio button in a matrix the source is the matrix. The
  // place in the file is kept as text for error messages.
  struct Signal {
    NSObject* source;
    std::string handler, target, where;
  };
  struct Reference {
    NSObject* source;
    std::string outlet, destination, where;
  };

  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw NibError(path_ + ": " + where + ": " + what);
  }
  std::string where(const Element& e) const {
    return "line " + std::to_string(e.line) + " (\"" + e.attributeOr("id") + "\")";
  }

  // A property's text, from the bundle's "uiConstants" when it is marked for translation.
  std::string value(const Element& property) const {
    if (bundle_ != nullptr && truth(property.attributeOr("translatable"))) {
      // The text is both key and fallback, so an entry missing from the table shows the file's own
      // wording.
      return bundle_->localizedStringForKeyValueTable(property.text, property.text, "uiConstants");
    }
    return property.text;
  }

  void collectAdjustments(const Element& e) {
    if (e.name == "object" && e.attributeOr("class") == "GtkAdjustment") {
      Adjustment a;
      for (const auto& p : e.children) {
        if (p->name != "property") continue;
        std::string name = p->attributeOr("name");
        if (name == "lower") a.lower = number(p->text);
        if (name == "upper") a.upper = number(p->text);
        // Names are compared here as written, without the change of underscores made in
        // properties, so both spellings are listed.
        if (name == "step-increment" || name == "step_increment") a.step = number(p->text);
        if (name == "value") a.value = number(p->text);
      }
      adjustments_[e.attributeOr("id")] = a;
    }
    // Goes through the whole tree, so an adjustment is found at whatever level it stands.
    for (const auto& c : e.children) collectAdjustments(*c);
  }

  static std::vector<const Element*> childObjects(const Element& e) {
    std::vector<const Element*> objects;
    for (const auto& c : e.children) {
      // An internal child belongs to the toolkit's widget and gets no object here.
      if (c->name != "child" || c->attribute("internal-child") != nullptr) continue;
      for (const auto& o : c->children) {
        if (o->name == "object") objects.push_back(o.get());
      }
    }
    return objects;
  }

  static bool isRadioBox(const Element& e) {
    std::string cls = e.attributeOr("class");
    if (cls != "GtkBox" && cls != "GtkButtonBox") return false;
    auto children = childObjects(e);
    // An empty box stays a plain view. So does one with a single child of another class, and its
    // radio buttons then become separate NSButtons.
    if (children.empty()) return false;
    for (const Element* c : children) {
      if (c->attributeOr("class") != "GtkRadioButton") return false;
    }
    return true;
  }

  static std::map<std::string, const Element*> properties(const Element& e) {
    std::map<std::string, const Element*> found;
    for (const auto& c : e.children) {
      if (c->name == "property") {
        std::string name = c->attributeOr("name");
        for (char& ch : name) {
          // GTK takes both step_increment and step-increment, so lookups use the dash. The element
          // keeps its original name, which is what registered classes are asked for. Of two
          // properties with one name, the last wins.
          if (ch == '_') ch = '-';
        }
        found[name] = c.get();
      }
    }
    return found;
  }

  void addSignals(const Element& e, NSObject* source) {
    for (const auto& c : e.children) {
      if (c->name != "signal") continue;
      std::string handler = c->attributeOr("handler");
      if (handler.empty()) fail(where(e), "a signal needs a handler");
      // A signal without an object goes to the owner.
      signals_.push_back({source, handler, c->attributeOr("object", "owner"), where(e)});
    }
  }

  // Makes one object, hangs it on its parent, records it and then goes on to its children. The
  // depth of this recursion is bounded by kMaxDepth through the parser.
  void make(const Element& e, NSObject* parent) {
    std::string cls = e.attributeOr("class");
    std::string objectId = e.attributeOr("id");
    if (cls.empty()) fail(where(e), "an object needs a \"class\"");
    if (cls == "GtkAdjustment") return;
    // Objects without an id get a made-up one, the first ___object1, so that byId_ lists them too.
    if (objectId.empty()) objectId = "___object" + std::to_string(++anonymous_);
    // The word owner is reserved, because find answers it with the loading object.
    if (byId_.count(objectId) || objectId == "owner") fail(where(e), "the id is used twice");

    auto props = properties(e);
    auto text = [&](const char* name) -> std::optional<std::string> {
      auto it = props.find(name);
      if (it == props.end()) return std::nullopt;
      return value(*it->second);
    };
    id object;
    bool descend = true;
    if (!isGtkClass(cls)) {
      const ClassInfo* info = ClassRegistry::find(cls);
      if (info == nullptr || !info->make) fail(where(e), "unknown class \"" + cls + "\"");
      object = info->make();
      for (const auto& [name, p] : props) {
        std::string v = value(*p);
        // Outlets are tried before properties, so a name registered as both is taken as an outlet.
        // Its value is an object id, left for connect to resolve.
        if (ClassRegistry::findOutlet(*object, p->attributeOr("name")) != nullptr) {
          references_.push_back({object.get(), p->attributeOr("name"), v, where(e)});
          continue;
        }
        const ClassInfo::Property* setter =
            ClassRegistry::findProperty(*object, p->attributeOr("name"));
        if (setter == nullptr)
          fail(where(e), "unknown property \"" + p->attributeOr("name") + "\"");
        if (!(*setter)(*object, typedValue(v))) {
          fail(where(e), "bad value for property \"" + p->attributeOr("name") + "\"");
        }
      }
      // Only these objects and the owner have their outlets matched against the ids in the file.
      holders_.push_back(object.get());
      // Child elements of a registered object are not made into objects.
      descend = false;
    } else if (cls == "GtkWindow") {
      auto window = std::make_shared<NSWindow>();
      if (auto t = text("title")) window->setTitle(*t);
      object = window;
    } else if (isRadioBox(e)) {
      auto matrix = std::make_shared<NSMatrix>();
      auto cells = childObjects(e);
      bool vertical = text("orientation").value_or("horizontal") == "vertical";
      int n = static_cast<int>(cells.size());
      // Three buttons give 1 row and 3 columns in a horizontal box, 3 rows and 1 column in a
      // vertical one.
      matrix->renewRowsColumns(vertical ? n : 1, vertical ? 1 : n);
      std::vector<std::string> titles;
      for (int i = 0; i < n; ++i) {
        auto cellProps = properties(*cells[i]);
        auto label = cellProps.find("label");
        titles.push_back(label != cellProps.end() ? value(*label->second) : std::string());
        auto active = cellProps.find("active");
        if (active != cellProps.end() && truth(active->second->text)) {
          // When several buttons are marked active, the last one stays selected, since a matrix
          // holds one selection.
          matrix->selectCellAtRowColumn(vertical ? i : 0, vertical ? 0 : i);
        }
        // The buttons get no objects and their ids are not recorded, so an outlet or signal that
        // names one fails as unknown.
        addSignals(*cells[i], matrix.get());
      }
      matrix->setCellTitles(std::move(titles));
      object = matrix;
      descend = false;
    } else if (cls == "GtkGrid" || cls == "GtkBox" || cls == "GtkButtonBox" || cls == "GtkFrame" ||
               cls == "GtkSeparator" || cls == "GtkImage" || cls == "GtkScrolledWindow") {
      object = std::make_shared<NSView>();
    } else if (cls == "GtkListBox" || cls == "GtkTreeView") {
      // Its rows are the list's, set by its owner.
      object = std::make_shared<NSTableView>();
      descend = false;
    } else if (cls == "GtkLabel" || cls == "GtkEntry") {
      auto field = std::make_shared<NSTextField>();
      if (auto t = text(cls == "GtkLabel" ? "label" : "text")) field->setStringValue(*t);
      // An entry that says nothing can be edited; a label cannot, whatever it says.
      field->setEditable(cls == "GtkEntry" && truth(text("editable").value_or("True")));
      field->setBordered(cls == "GtkEntry");
      object = field;
    } else if (cls == "GtkButton" || cls == "GtkToggleButton" || cls == "GtkCheckButton" ||
               cls == "GtkRadioButton") {
      auto button = std::make_shared<NSButton>();
      if (auto t = text("label")) button->setTitle(*t);
      button->setButtonType(cls == "GtkButton"         ? NSButtonType::momentaryPushIn
                            : cls == "GtkToggleButton" ? NSButtonType::pushOnPushOff
                            : cls == "GtkCheckButton"  ? NSButtonType::switchButton
                                                       : NSButtonType::radioButton);
      // A push button has no lasting state, so its active property is ignored.
      if (cls != "GtkButton" && truth(text("active").value_or(""))) button->setState(1);
      object = button;
    } else if (cls == "GtkSpinner") {
      auto spinner = std::make_shared<NSProgressIndicator>();
      if (truth(text("active").value_or(""))) spinner->startAnimation(nullptr);
      object = spinner;
    } else if (cls == "GtkScale") {
      auto slider = std::make_shared<NSSlider>();
      if (auto a = text("adjustment")) {
        auto it = adjustments_.find(*a);
        if (it == adjustments_.end()) fail(where(e), "unknown adjustment \"" + *a + "\"");
        // The limits go in before the value, so the value is set into its own range. A scale that
        // names no adjustment keeps the slider's defaults.
        slider->setMinValue(it->second.lower);
        slider->setMaxValue(it->second.upper);
        slider->setIncrement(it->second.step);
        slider->setDoubleValue(it->second.value);
      }
      object = slider;
    } else {
      fail(where(e), "unknown class \"" + cls + "\"");
    }
    if (auto control = std::dynamic_pointer_cast<NSControl>(object)) {
      if (auto sensitive = text("sensitive")) control->setEnabled(truth(*sensitive));
    }
    // A matrix already has the signals of its buttons; those on the box itself are not used.
    if (!std::dynamic_pointer_cast<NSMatrix>(object)) addSignals(e, object.get());

    if (parent != nullptr) {
      auto view = std::dynamic_pointer_cast<NSView>(object);
      if (!view) fail(where(e), "only a view can be a child");
      if (auto* window = dynamic_cast<NSWindow*>(parent)) {
        if (window->contentView()) fail(where(e), "a window holds one child");
        window->setContentView(view);
      } else if (auto* superview = dynamic_cast<NSView*>(parent)) {
        superview->addSubview(view);
      }
    }
    // Recorded before the children are made, so a child that repeats the id is refused.
    byId_[objectId] = object.get();
    made_.push_back(object);
    if (!descend) return;
    for (const Element* child : childObjects(e)) make(*child, object.get());
  }

  NSObject* find(const std::string& objectId) const {
    if (objectId == "owner") return owner_;
    auto it = byId_.find(objectId);
    return it == byId_.end() ? nullptr : it->second;
  }

  // Works in three passes: outlets written as properties, then outlets that share their name with
  // an object's id, then signals. Where the first two set the same outlet, the second pass has the
  // last word.
  void connect() {
    for (const Reference& r : references_) {
      NSObject* to = find(r.destination);
      if (to == nullptr) fail(r.where, "unknown object \"" + r.destination + "\"");
      // The outlet is not tested for null because make noted the reference only after finding it
      // on this same object.
      if (!(*ClassRegistry::findOutlet(*r.source, r.outlet))(*r.source, to)) {
        fail(r.where, "\"" + r.destination + "\" does not fit outlet \"" + r.outlet + "\"");
      }
    }
    // Ids name the outlets of the owner and of the file's own objects.
    std::vector<NSObject*> holders = holders_;
    // Without an owner, ids are matched only against the file's own objects, and naming owner as a
    // target fails as unknown.
    if (owner_ != nullptr) holders.insert(holders.begin(), owner_);
    for (NSObject* holder : holders) {
      for (const auto& [objectId, object] : byId_) {
        if (object == holder) continue;
        const ClassInfo::Outlet* outlet = ClassRegistry::findOutlet(*holder, objectId);
        // An id that names no outlet is normal and no error.
        if (outlet == nullptr) continue;
        if (!(*outlet)(*holder, object)) {
          fail("object \"" + objectId + "\"", "does not fit outlet \"" + objectId + "\" of " +
                                                  ClassRegistry::classNameOf(*holder));
        }
      }
    }
    for (const Signal& s : signals_) {
      NSObject* target = find(s.target);
      if (target == nullptr) fail(s.where, "unknown signal object \"" + s.target + "\"");
      auto* control = dynamic_cast<NSControl*>(s.source);
      if (control == nullptr) fail(s.where, "only a control sends an action");
      // Checked while loading, so a misspelt action fails with its line instead of at the click.
      if (!ClassRegistry::respondsToSelector(*target, s.handler)) {
        fail(s.where, "unknown action \"" + s.handler + "\" of \"" + s.target + "\"");
      }
      // A control has one target and one action, so with several signals the last in the file
      // counts. This holds for the buttons of a matrix together.
      control->setTarget(target);
      control->setAction(s.handler);
    }
  }

  // The file as GtkBuilder gets it: GTK objects only, no signals, texts translated.
  std::string serialize(const Element& e) const {
    std::string out = "<" + e.name;
    for (const auto& [k, v] : e.attributes) {
      // The text below is already translated, so the mark is left out and GtkBuilder does not look
      // it up again.
      if (e.name == "property" && k == "translatable") continue;
      gchar* escaped = g_markup_escape_text(v.c_str(), -1);
      out += " " + k + "=\"" + escaped + "\"";
      g_free(escaped);
    }
    out += ">";
    // Only an element without children writes its text, which drops the white space between nested
    // elements.
    if (e.children.empty()) {
      std::string t = e.name == "property" ? value(e) : e.text;
      gchar* escaped = g_markup_escape_text(t.c_str(), -1);
      out += escaped;
      g_free(escaped);
    }
    for (const auto& c : e.children) {
      if (c->name == "signal") continue;
      // GtkBuilder cannot make the registered classes, so they are left out along with what they
      // contain.
      if (c->name == "object" && !isToolkitClass(c->attributeOr("class"))) continue;
      // A child that holds only a registered object goes with it.
      if (c->name == "child" && childObjectsAllRegistered(*c)) continue;
      out += serialize(*c);
    }
    out += "</" + e.name + ">";
    return out;
  }
  static bool childObjectsAllRegistered(const Element& child) {
    bool any = false;
    for (const auto& o : child.children) {
      if (o->name != "object") continue;
      if (isToolkitClass(o->attributeOr("class"))) return false;
      any = true;
    }
    // False for a child without an object, such as a placeholder, which is therefore kept.
    return any;
  }

  std::string path_;
  const NSBundle* bundle_;
  NSObject* owner_;
  std::map<std::string, Adjustment> adjustments_;
  // Pointers without ownership; made_ keeps the objects alive during the read.
  std::map<std::string, NSObject*> byId_;
  std::vector<id> made_;
  std::vector<NSObject*> holders_;
  std::vector<Signal> signals_;
  std::vector<Reference> references_;
  int anonymous_ = 0;
};

}  // namespace

std::vector<id> NSNib::instantiateBuilder(const std::string& text, NSObject* owner) const {
  // Held until the end because the reader has only a plain pointer to the bundle. If the bundle is
  // gone, the pointer is null and texts stay untranslated.
  std::shared_ptr<const NSBundle> bundle = bundle_.lock();
  BuilderReader reader(path_, bundle.get(), owner);
  NibToolkit* kit = toolkit();
  std::string builderText;
  // The text for GtkBuilder is produced only when there is a toolkit to take it.
  std::vector<id> made = reader.read(text, kit != nullptr ? &builderText : nullptr);
  // The toolkit hears of the file after the objects have awakened. The map holds plain pointers,
  // and made keeps their objects alive through this call.
  if (kit != nullptr) kit->nibDidLoad(path_, builderText, reader.objects());
  return made;
}

}  // namespace pellum
