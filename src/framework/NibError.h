#pragma once

#include <stdexcept>

namespace pellum {

// Thrown when an interface file cannot be found or loaded; the message names the file.
class NibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pellum
