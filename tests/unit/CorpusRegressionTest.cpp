// Every file of tests/unit/corpus, read as the programs read outside files: inputs the fuzzer
// found or that are known to be nasty. None may crash; a name starting with "bad-" must fail
// with a message, one starting with "ok-" must read. bench/fuzz adds to the corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/NSNib.h"
#include "framework/NibError.h"
#include "framework/PropertyList.h"
#include "pane/PaneClasses.h"
#include "platform/PlistValue.h"
#include "support/SimFixture.h"

namespace pellum {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus(const char* folder) {
  std::vector<fs::path> files;
  for (const auto& entry :
       fs::directory_iterator(fs::path(PELLUM_SOURCE_DIR) / "tests/unit/corpus" / folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool startsWith(const fs::path& p, const char* prefix) {
  return p.filename().string().rfind(prefix, 0) == 0;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Touches every part of a value, as readers of settings do.
void walk(const PlistValue& v) {
  (void)v.doubleValue();
  (void)v.longLongValue();
  (void)v.unsignedIntValue();
  (void)v.boolValue();
  (void)v.stringValue();
  if (const auto* a = v.asArray()) {
    for (const auto& item : *a) walk(item);
  }
  if (const auto* d = v.asDictionary()) {
    for (const auto& [k, item] : *d) walk(item);
  }
}

TEST(CorpusRegressionTest, PropertyListsReadOrFailWithAReasonAndWhatIsReadWritesBack) {
  auto files = corpus("plist");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string error;
    auto value = plist::parse(contents(file), &error);
    if (startsWith(file, "bad-")) {
      EXPECT_FALSE(value);
    }
    if (startsWith(file, "ok-")) {
      EXPECT_TRUE(value) << error;
    }
    if (!value) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    walk(*value);
    (void)value->description();
    // Settings read from a file are written back whole; what is written must read again as
    // the same value.
    auto xml = plist::toXml(*value);
    ASSERT_TRUE(xml);
    auto again = plist::parse(*xml, &error);
    ASSERT_TRUE(again) << error << "\n" << *xml;
    // NaN is unequal to itself; its rendering is not.
    EXPECT_TRUE(*again == *value || again->description() == value->description()) << *xml;
  }
}

class CorpusInterfaceTest : public test::SimTest {
 protected:
  CorpusInterfaceTest() { registerPaneClasses(); }
};

TEST_F(CorpusInterfaceTest, InterfaceFilesLoadOrFailNamingTheFile) {
  auto files = corpus("interface");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    NSObject owner;
    NSNib nib(file.string());
    try {
      auto objects = nib.instantiateWithOwner(&owner);
      EXPECT_FALSE(startsWith(file, "bad-")) << "loaded " << objects.size() << " objects";
    } catch (const NibError& e) {
      EXPECT_FALSE(startsWith(file, "ok-")) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(file.string() + ": ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace pellum
