// make-help GUIDE.md OUT.html: the help document, made from the user guide.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "HelpDocument.h"

// Returns 2 for a wrong call and 1 when a file cannot be read or written, so a build step can tell
// them apart.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-help GUIDE.md OUT.html\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "make-help: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream markdown;
  markdown << in.rdbuf();
  std::ofstream out(argv[2], std::ios::trunc);
  out << pellum::help::htmlFromMarkdown(markdown.str());
  // Closing flushes the buffered text, so a write that fails only now still shows in the test
  // below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "make-help: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
