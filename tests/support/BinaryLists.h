#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pellum::test {

// A binary property list of levels arrays, each holding two references to the next, and a
// true at the bottom: a few bytes that stand for 2^levels values once every reference is
// followed.
inline std::string doublingBinaryList(int levels) {
  std::string b = "bplist00";
  std::vector<size_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(b.size());
    b += static_cast<char>(0xA2);
    b += static_cast<char>(i + 1);
    b += static_cast<char>(i + 1);
  }
  offsets.push_back(b.size());
  b += static_cast<char>(0x09);
  size_t table = b.size();
  for (size_t o : offsets) b += static_cast<char>(o);
  char trailer[32] = {};
  trailer[6] = 1;  // offsets of one byte
  trailer[7] = 1;  // references of one byte
  trailer[15] = static_cast<char>(offsets.size());
  trailer[31] = static_cast<char>(table);
  b.append(trailer, sizeof trailer);
  return b;
}

}  // namespace pellum::test
