#pragma once

namespace pellum {

// A toolkit's widget that shows a view, control or window. The platform object keeps the state
// and behaviour and tells its peer after every change; the peer mirrors it, and calls back into
// the object on the user's input. Headless objects have none.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void sync() = 0;
};

}  // namespace pellum
