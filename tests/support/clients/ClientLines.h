#pragma once

// What the test clients (GTK 3, GTK 4, Qt 5) have in common: their command line and how they
// print their lines (see pellum-test-client.cpp).

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pellum::client {

struct Options {
  std::string className = "PellumTestClient";
  std::string title = "Pellum test client";
  int widgets = 0;  // more buttons, for a large accessibility tree (GTK 3 only)
  int labels = 0;   // a grid of labels, for a container with many children (GTK 3 only)
  int left = 0, top = 0;
  bool geometry = false;
  bool clock = false;
  // Where the controls stand: "" in the window's box; "notebook" or "notebook-hidden" on the
  // first page of a notebook with its tabs shown or hidden (GTK 3); "stack" on the first page of
  // a stack beside its sidebar (GTK 4); "overlay" keeps the overlay scroll bars, drawn over the
  // text they scroll (GTK 3, GTK 4); "csd" gives the window a title bar of its own (GTK 4);
  // "combos" adds a combo box with a text entry and a plain one.
  std::string layout;
};

inline Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) {
      o.className = argv[++i];
    } else if (std::strcmp(argv[i], "--widgets") == 0 && i + 1 < argc) {
      o.widgets = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--labels") == 0 && i + 1 < argc) {
      o.labels = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      o.title = argv[++i];
    } else if (std::strcmp(argv[i], "--geometry") == 0) {
      o.geometry = true;
    } else if (std::strcmp(argv[i], "--layout") == 0 && i + 1 < argc) {
      o.layout = argv[++i];
    } else if (std::strcmp(argv[i], "--clock") == 0) {
      o.clock = true;
    } else if (std::strcmp(argv[i], "--position") == 0 && i + 2 < argc) {
      o.left = std::atoi(argv[++i]);
      o.top = std::atoi(argv[++i]);
    }
  }
  return o;
}

// Whether every line ends with " @MICROSECONDS" of CLOCK_MONOTONIC.
inline bool stampLines = false;

// One line on standard output, flushed at once.
inline void say(const std::string& line) {
  if (stampLines) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    std::printf("%s @%lld\n", line.c_str(), micros);
  } else {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

}  // namespace pellum::client
