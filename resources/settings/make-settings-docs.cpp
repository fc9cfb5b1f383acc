// make-settings-docs PAGE.in PAGE VERSION: a manual page, its settings and version filled in from
// the settings table.
// make-settings-docs --markdown-table: the table that docs/settings.md shows, for pasting there
// when a setting changes.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "SettingsDocument.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--markdown-table") {
    std::fputs(pellum::settings::markdownTable().c_str(), stdout);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: make-settings-docs PAGE.in PAGE VERSION\n"
                 "       make-settings-docs --markdown-table\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "make-settings-docs: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string page;
  try {
    page = pellum::settings::fillManPage(text.str(), argv[3]);
  } catch (const pellum::settings::FieldError& e) {
    std::fprintf(stderr, "make-settings-docs: %s: %s\n", argv[1], e.what());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::fprintf(stderr, "make-settings-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
