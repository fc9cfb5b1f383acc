/*
 * Checks string lookup through NSBundle against real .strings files: the fixture writes one table
 * per language under an lproj folder, and the cases vary the locale variables, the key and the
 * fallback value. One bundle object serves the whole case table while the environment changes
 * under it, so the language has to be worked out at each lookup and not when the bundle is made.
 * The last test needs no files and hands table text straight to the parser.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "framework/NSBundle.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

// A bundle with an English and a German table, and the locale variables set per case and put
// back afterwards.
class LocalizedStringsTest : public test::SimTest {
 protected:
  LocalizedStringsTest() : root(fs::path(storeFolder).parent_path() / "Test.prefPane") {
    for (const char* name : kVariables) {
      const char* v = getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so the
      // destructor can put back either state. The text is copied because a later setenv may
      // invalidate the pointer from getenv.
      saved.emplace_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    write("en", "uiConstants", "\"Start\" = \"Begin\";\n\"Only\" = \"English only\";\n");
    write("de", "uiConstants", "// German\n\"Start\" = \"Starten\";\n");
  }
  ~LocalizedStringsTest() override {
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (saved[i])
        setenv(kVariables[i], saved[i]->c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
  }
  void write(const std::string& language, const std::string& table, const std::string& text) {
    fs::path folder = root / "Contents/Resources" / (language + ".lproj");
    fs::create_directories(folder);
    // The stream is a temporary, so the file is flushed and closed before write() returns and a
    // lookup can read it.
    std::ofstream(folder / (table + ".strings")) << text;
  }
  // Sets the three variables; an empty value leaves one unset.
  void locale(const std::string& all, const std::string& messages, const std::string& lang) {
    // In the order of kVariables, since the two are paired by index.
    const std::string values[] = {all, messages, lang};
    for (size_t i = 0; i < std::size(kVariables); ++i) {
      if (values[i].empty())
        unsetenv(kVariables[i]);
      else
        setenv(kVariables[i], values[i].c_str(), 1);
    }
  }

  static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  fs::path root;
  std::vector<std::optional<std::string>> saved;
};

TEST_F(LocalizedStringsTest, TheUsersLanguageThenEnglishThenTheValueGiven) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    const char* key;
    const char* value;
    const char* expected;
  };
  // The de_AT row finds no de_AT table and goes on to de, hence "Starten" although LANG asks for
  // English. C and POSIX in LC_ALL hide the German set in the other variables.
  const Case cases[] = {
      {"", "", "de_DE.UTF-8", "Start", "Start", "Starten"},
      {"", "", "de_DE.UTF-8", "Only", "Only", "English only"},  // no German: English
      {"", "", "de_DE.UTF-8", "Stop", "Stop", "Stop"},          // in no table: the value
      {"", "", "de_DE.UTF-8", "Stop", "", "Stop"},              // no value either: the key
      {"", "", "de_DE.UTF-8", "Stop", "Halt", "Halt"},
      {"", "", "", "Start", "Start", "Begin"},  // no locale at all
      {"C", "", "de_DE.UTF-8", "Start", "Start", "Begin"},
      {"", "de_AT.UTF-8", "en_GB.UTF-8", "Start", "Start", "Starten"},  // LC_MESSAGES first
      {"POSIX", "de_DE", "", "Start", "Start", "Begin"},                // LC_ALL before it
      {"", "", "fr_FR.UTF-8@euro", "Start", "Start", "Begin"},
      {"", "", "../../de", "Start", "Start", "Begin"},  // not a language
  };
  NSBundle bundle(root.string());
  for (const Case& c : cases) {
    locale(c.all, c.messages, c.lang);
    EXPECT_EQ(bundle.localizedStringForKeyValueTable(c.key, c.value, "uiConstants"), c.expected)
        << c.all << "|" << c.messages << "|" << c.lang << " " << c.key;
  }
  locale("", "", "de_DE.UTF-8");
  EXPECT_EQ(bundle.localizedStringForKeyValueTable("Start", "Start", "noSuchTable"), "Start");
  EXPECT_EQ(NSBundle(root.string() + "-missing")
                .localizedStringForKeyValueTable("Start", "", "uiConstants"),
            "Start");
}

TEST_F(LocalizedStringsTest, AMoreSpecificLanguageComesFirst) {
  write("de_AT", "uiConstants", "\"Start\" = \"Loslegen\"\n");
  locale("", "", "de_AT.UTF-8");
  // The encoding is dropped and the bare language follows the full one. English is not in this
  // list, though a lookup still falls back to it.
  EXPECT_EQ(NSBundle::preferredLocalizations(), (std::vector<std::string>{"de_AT", "de"}));
  EXPECT_EQ(NSBundle(root.string()).localizedStringForKeyValueTable("Start", "", "uiConstants"),
            "Loslegen");
}

TEST(StringTableTest, EntriesEscapesAndLinesThatAreNotEntries) {
  // A line that is not an entry costs just itself: the missing closing quote, the unknown escape
  // \q, the text after the semicolon and the bare key are each skipped and parsing goes on to the
  // next line.
  auto table = NSBundle::parseStringTable(
      "\"plain\" = \"text\";\n"
      "  \"blanks around\"   =   \"ok\"  ;  \r\n"
      "\"no semicolon\" = \"fine\"\n"
      "\"escapes\" = \"a \\\"quote\\\", a \\\\ and\\na line\\tbreak\";\n"
      "# a comment\n"
      "// another = \"x\";\n"
      "\"unterminated\" = \"value;\n"
      "\"bad escape\" = \"\\q\";\n"
      "\"trailing\" = \"x\"; junk\n"
      "key = \"unquoted key\";\n"
      "\"plain\" = \"later wins\";\n");
  EXPECT_EQ(table, (std::map<std::string, std::string>{
                       {"plain", "later wins"},
                       {"blanks around", "ok"},
                       {"no semicolon", "fine"},
                       {"escapes", "a \"quote\", a \\ and\na line\tbreak"},
                   }));
}

}  // namespace
}  // namespace pellum
