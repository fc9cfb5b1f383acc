// The settings table and what follows it: the documents made from it, the documents in the source
// tree that must agree with it, and the bundles that must fit it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "SettingsDocument.h"
#include "framework/NSBundle.h"
#include "platform/PlistValue.h"
#include "shared/SettingsDomain.h"

namespace pellum::settings {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path source(const char* path) {
  return fs::path(PELLUM_SOURCE_DIR) / path;
}

TEST(SettingsTableTest, EachKeyOnceAndWhatTheWindowStoresIsWhatTheAgentTakes) {
  std::set<std::string> keys;
  for (const Setting* s : kAll) {
    SCOPED_TRACE(s->key);
    EXPECT_TRUE(keys.insert(s->key).second) << "declared twice";
    EXPECT_FALSE(std::string(s->description).empty());
    EXPECT_EQ(std::string(s->description).find('\n'), std::string::npos);
    // A value the window can store is one the agent uses, and so is the default.
    if (s->offered && s->accepted) {
      EXPECT_TRUE(s->accepted->contains(s->offered->lowest));
      EXPECT_TRUE(s->accepted->contains(s->offered->highest));
    }
    bool numberDefault = s->defaultWriter != DefaultWriter::nobody && s->kind != Kind::names;
    if (numberDefault && s->accepted) {
      EXPECT_TRUE(s->accepted->contains(s->defaultNumber));
    }
    if (numberDefault && s->offered) {
      EXPECT_TRUE(s->offered->contains(s->defaultNumber));
    }
    EXPECT_EQ(s->kind == Kind::names && s->defaultWriter != DefaultWriter::nobody,
              !s->defaultNames.empty());
  }
}

TEST(SettingsTableTest, RangesAreWrittenAsPeopleWriteThem) {
  struct Case {
    Range range;
    const char* text;
    const char* stepped;
  };
  const Case cases[] = {
      {{0.1, 60}, "0.1 to 60", "0.1 to 60"},
      {{0.5, 5, 0.1}, "0.5 to 5", "0.5 to 5 in steps of 0.1"},
      {{0, 2, 1}, "0, 1 or 2", "0, 1 or 2"},
      {{3, 4, 1}, "3 or 4", "3 or 4"},
      {{0, 10, 1}, "0 to 10", "0 to 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rangeText(c.range), c.text);
    EXPECT_EQ(steppedRangeText(c.range), c.stepped);
  }
}

// The settings page in the source tree is installed as it is: it carries the table as made from
// the declarations.
TEST(SettingsTableTest, TheSettingsPageShowsTheTableAsDeclared) {
  std::string page = readFile(source("docs/settings.md"));
  EXPECT_NE(page.find("\n\n" + markdownTable() + "\n"), std::string::npos)
      << "docs/settings.md does not show the table of src/shared/SettingsDomain.h; "
         "make-settings-docs --markdown-table prints it:\n"
      << markdownTable();
}

// Prose that names a default or a range names the table's.
TEST(SettingsTableTest, TheGuidesNameTheDeclaredDefaultsAndRanges) {
  const std::string delay = rangeText(*kSecondsUntilActivated.accepted);
  const std::string slider = rangeText(*kSecondsUntilActivated.offered);
  const std::string fallback = formatNumber(kSecondsUntilActivated.defaultNumber);
  const std::pair<const char*, std::string> phrases[] = {
      {"docs/settings.md", "a number (integer or real) from " + delay + ","},
      {"docs/settings.md", "the agent waits " + fallback + " s"},
      {"docs/settings.md", "not a number of seconds from " + delay + "; using " + fallback + " s"},
      {"docs/user-guide.md", fallback + " seconds unless you change it"},
      {"docs/user-guide.md", "from " + slider + " seconds"},
      {"docs/user-guide.md",
       fallback + " s unless you change it; the settings file takes " + delay},
      {"docs/scenarios.md", "outside the slider's range (" + slider + ")"},
      {"README.md", "(" + fallback + " s unless you change it)"},
  };
  for (const auto& [file, phrase] : phrases) {
    std::string text = readFile(source(file));
    // Lines are wrapped anywhere: compare with every line break as a space.
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(text.find(phrase), std::string::npos) << file << " lacks: " << phrase;
  }
}

TEST(SettingsTableTest, AManualPageGetsItsFieldsFilledAndAnUnknownFieldIsRefused) {
  std::string page = fillManPage(
      ".TH X 1 \"@PROJECT_VERSION@\"\nfrom @secondsUntilActivated.offered@ s, "
      "@secondsUntilActivated.default@ unless changed\n.RS\n@SETTINGS@\n.RE\n",
      "9.8.7");
  EXPECT_EQ(page, ".TH X 1 \"9.8.7\"\nfrom 0.5 to 5 s, 1.5 unless changed\n.RS\n" + manPageList() +
                      ".RE\n");
  // The agent's settings, each a tagged paragraph; the pane's records are not the user's.
  for (const Setting* s : kAll) {
    size_t at = manPageList().find(std::string(".TP\n.B ") + s->key + "\n");
    EXPECT_EQ(at != std::string::npos, s->reader == Reader::agent) << s->key;
  }
  EXPECT_NE(manPageList().find("\\fBpellumclick<N>\\fR"), std::string::npos) << manPageList();
  for (const char* bad :
       {"@nosuch.default@", "@flashesscreen.offered@", "@QM.pellum.ignoredApps.default@",
        "an address@example", "@secondsUntilActivated@"}) {
    EXPECT_THROW(fillManPage(bad, "1"), FieldError) << bad;
  }
}

TEST(SettingsTableTest, TheBuiltManualPagesHoldEveryAgentSettingAndNoField) {
  for (const char* name : {"Pellum_bg.1", "pellum-preferences.1"}) {
    std::string page = readFile(fs::path(PELLUM_BINARY_DIR) / "man" / name);
    ASSERT_FALSE(page.empty()) << name;
    EXPECT_EQ(page.find('@'), std::string::npos) << name;
  }
  EXPECT_NE(readFile(fs::path(PELLUM_BINARY_DIR) / "man/Pellum_bg.1").find(manPageList()),
            std::string::npos);
}

// The agent reads its settings through its own bundle identifier, which must be the domain.
TEST(SettingsTableTest, TheAgentsBundleIdentifierIsTheDomain) {
  EXPECT_EQ(NSBundle(PELLUM_AGENT_BUNDLE).bundleIdentifier(), kDomain);
}

}  // namespace
}  // namespace pellum::settings
