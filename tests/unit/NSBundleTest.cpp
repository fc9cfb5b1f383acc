// A folder as a bundle: the version of an application that is a folder with application.ini
// beside its program and no Info.plist, as Firefox releases are installed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "framework/NSBundle.h"

namespace pellum::test {
namespace {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it.
struct TempFolder {
  // mkdtemp replaces the X's in name's own buffer and returns a pointer into it; path keeps a
  // copy, so it outlives name.
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "pellum-bundle-XXXXXX").string();
    path = mkdtemp(name.data());
  }
  // The error_code overload reports a failed removal through ec instead of throwing, which in a
  // destructor would end the program.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(ApplicationIniTest, TheVersionOfAFolderWithoutInfoPlist) {
  struct IniCase {
    const char* name;
    const char* ini;  // null: no application.ini
    bool executable;  // an executable beside it
    bool infoPlist;   // a Contents/Info.plist with version 9
    const char* expected;
  };
  // In the second row the Version under [Gecko] comes first but is passed over, and blanks inside
  // the brackets, around the key and after the value are dropped, which leaves 2.0.0.4.
  const std::vector<IniCase> cases = {
      {"plain", "[App]\nVersion=115.3.0esr\n", true, false, "115.3.0esr"},
      {"blanks, CRLF, comments and a byte-order mark",
       "\xEF\xBB\xBF; made by the build\r\n[Gecko]\r\nVersion=1.0\r\n[ App ]\r\n# the version\r\n"
       "  Version = 2.0.0.4  \r\n",
       true, false, "2.0.0.4"},
      {"another section's Version only", "[Gecko]\nVersion=1.9\n", true, false, nullptr},
      {"a key that only starts with Version", "[App]\nVersionName=3\n", true, false, nullptr},
      {"the first Version counts", "[App]\nVersion=3.0\nVersion=4.0\n", true, false, "3.0"},
      {"no executable beside it", "[App]\nVersion=3.0\n", false, false, nullptr},
      {"an Info.plist comes first", "[App]\nVersion=3.0\n", true, true, "9"},
      {"no application.ini", nullptr, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    // Binary mode writes the byte-order mark and the CRLF line ends exactly as the row spells
    // them.
    if (c.ini != nullptr) std::ofstream(temp.path / "application.ini", std::ios::binary) << c.ini;
    if (c.executable) {
      std::ofstream(temp.path / "run") << "#!/bin/sh\n";
      // The permission bits make this file count as a program; its name has no link to anything in
      // application.ini.
      fs::permissions(temp.path / "run", fs::perms::owner_all);
    } else {
      // Leaves an ordinary file instead, so the folder differs by having no executable and not by
      // being empty.
      std::ofstream(temp.path / "README") << "not a program\n";
    }
    if (c.infoPlist) {
      fs::create_directories(temp.path / "Contents");
      // Version 9 differs from the 3.0 in that row's application.ini, so the result shows which
      // file was used.
      std::ofstream(temp.path / "Contents/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleVersion</key><string>9</string></dict></plist>\n";
    }
    auto bundle = NSBundle::bundleWithPath(temp.path.string());
    // Even a folder with neither file gives a bundle; only its version is missing.
    ASSERT_NE(bundle, nullptr);
    auto version = bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue();
    if (c.expected == nullptr) {
      // A missing version has to be no value at all, which an empty string would not satisfy.
      EXPECT_EQ(version, std::nullopt);
    } else {
      EXPECT_EQ(version, std::optional<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace pellum::test
