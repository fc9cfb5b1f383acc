// Every GtkBuilder interface file of the tree is read twice: by the framework, which makes the
// platform objects, and by GTK, which makes the widgets. The two readers must agree on what the
// file holds: the same objects by id, of kinds that fit, with the same texts, states and
// sensitivity, or a control shows one thing and does another.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/ClassRegistry.h"
#include "framework/NSButton.h"
#include "framework/NSMatrix.h"
#include "framework/NSNib.h"
#include "framework/NSTextField.h"
#include "framework/NSView.h"
#include "framework/NSWindow.h"
#include "framework/NibToolkit.h"
#include "pane/PaneClasses.h"
#include "platform/gtk/GtkToolkit.h"
#include "support/SimFixture.h"
#include "support/XvfbServer.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

// What the framework's reader hands its toolkit, kept for the comparison.
class KeepingToolkit : public NibToolkit {
 public:
  void nibDidLoad(const std::string&, const std::string& text,
                  const std::map<std::string, NSObject*>& made) override {
    builderText = text;
    objects = made;
  }
  std::string builderText;
  std::map<std::string, NSObject*> objects;
};

std::vector<fs::path> interfaceFiles() {
  std::vector<fs::path> files;
  for (const char* folder : {"resources", "programs", "src"}) {
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(PELLUM_SOURCE_DIR) / folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".ui")
        files.push_back(entry.path());
    }
  }
  return files;
}

std::string stringProperty(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

bool boolProperty(GObject* object, const char* name) {
  gboolean value = FALSE;
  g_object_get(object, name, &value, nullptr);
  return value != FALSE;
}

class InterfaceReadersTest : public SimTest {
 protected:
  InterfaceReadersTest() {
    registerPaneClasses();
    gdk_set_allowed_backends("x11");
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  XvfbServer server;
};

TEST_F(InterfaceReadersTest, TheFrameworkAndGtkReadEveryInterfaceFileAlike) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto files = interfaceFiles();
  ASSERT_GE(files.size(), 2u) << "no interface files found under " << PELLUM_SOURCE_DIR;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    auto toolkit = std::make_shared<KeepingToolkit>();
    NSNib::setToolkit(toolkit);
    // Each file's owner, as the code that loads it passes it: the pane for its main file, the
    // switch controller for the warning sheet. A new file names its owner here.
    const std::map<std::string, std::string> owners = {
        {"Pellum.ui", "PellumPref"}, {"AccessibilityWarning.ui", "PLMSwitchController"}};
    auto ownerClass = owners.find(file.filename().string());
    ASSERT_NE(ownerClass, owners.end()) << "no owner class known for this file";
    const ClassInfo* info = ClassRegistry::find(ownerClass->second);
    ASSERT_NE(info, nullptr) << ownerClass->second;
    id owner = info->make();
    std::vector<id> topLevel;
    std::string failure;
    try {
      topLevel = NSNib(file.string()).instantiateWithOwner(owner.get());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    NSNib::setToolkit(nullptr);
    ASSERT_EQ(failure, "");

    // GTK reads what the framework hands it, its GTK objects, as the preferences host does.
    ASSERT_FALSE(toolkit->builderText.empty());
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    ASSERT_NE(gtk_builder_add_from_string(builder, toolkit->builderText.c_str(),
                                          toolkit->builderText.size(), &error),
              0u)
        << (error != nullptr ? error->message : "");

    // The widgets with ids, against the framework's views; a matrix's radio buttons are its
    // cells, with the same titles in the same order.
    std::map<std::string, NSObject*> views;
    for (const auto& [objectId, object] : toolkit->objects) {
      if (dynamic_cast<NSView*>(object) != nullptr || dynamic_cast<NSWindow*>(object) != nullptr) {
        views.emplace(objectId, object);
      }
    }
    std::set<std::string> widgets;
    std::map<std::string, std::vector<std::string>> cellTitles;
    GSList* all = gtk_builder_get_objects(builder);
    for (GSList* item = all; item != nullptr; item = item->next) {
      GObject* object = G_OBJECT(item->data);
      if (!GTK_IS_WIDGET(object)) continue;
      const gchar* name = gtk_buildable_get_name(GTK_BUILDABLE(object));
      if (name == nullptr || g_str_has_prefix(name, "___")) continue;  // GTK's own, unnamed
      GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(object));
      const gchar* parentName =
          parent != nullptr ? gtk_buildable_get_name(GTK_BUILDABLE(parent)) : nullptr;
      auto container = parentName != nullptr ? views.find(parentName) : views.end();
      if (container != views.end() && dynamic_cast<NSMatrix*>(container->second) != nullptr) {
        cellTitles[parentName].push_back(stringProperty(object, "label"));
        continue;
      }
      widgets.insert(name);
    }
    g_slist_free(all);
    std::set<std::string> made;
    for (const auto& [objectId, object] : views) made.insert(objectId);
    EXPECT_EQ(made, widgets) << "the framework's views (left) and GTK's widgets (right)";
    for (const auto& [objectId, object] : views) {
      if (auto* matrix = dynamic_cast<NSMatrix*>(object)) {
        std::vector<std::string> shown = cellTitles[objectId];
        // GTK lists a container's children in no set order; the titles are compared as sets.
        std::vector<std::string> titles = matrix->cellTitles();
        std::sort(shown.begin(), shown.end());
        std::sort(titles.begin(), titles.end());
        EXPECT_EQ(titles, shown) << objectId << "'s cells";
      }
    }

    for (const auto& [objectId, object] : toolkit->objects) {
      SCOPED_TRACE(objectId);
      GObject* widget = gtk_builder_get_object(builder, objectId.c_str());
      if (widget == nullptr || !GTK_IS_WIDGET(widget)) continue;
      // What GTK read, before a peer puts the object's state on the widget.
      if (auto* button = dynamic_cast<NSButton*>(object);
          button != nullptr && GTK_IS_BUTTON(widget)) {
        EXPECT_EQ(button->title(), stringProperty(widget, "label"));
        if (GTK_IS_TOGGLE_BUTTON(widget)) {
          EXPECT_EQ(button->state() != 0, boolProperty(widget, "active"));
        }
      } else if (auto* field = dynamic_cast<NSTextField*>(object); field != nullptr) {
        if (GTK_IS_LABEL(widget)) {
          EXPECT_EQ(field->stringValue(), stringProperty(widget, "label"));
        }
        if (GTK_IS_ENTRY(widget)) {
          EXPECT_EQ(field->stringValue(), stringProperty(widget, "text"));
        }
      }
      if (auto* control = dynamic_cast<NSControl*>(object)) {
        EXPECT_EQ(control->isEnabled(), boolProperty(widget, "sensitive"));
      }
      EXPECT_TRUE(gtk::GtkToolkit::attach(*object, GTK_WIDGET(widget)))
          << "a " << G_OBJECT_TYPE_NAME(widget) << " does not fit " << object->description();
    }
    g_object_unref(builder);
  }
}

}  // namespace
}  // namespace pellum::test
