#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/AtSpiSession.h"
#include "support/ChildProcess.h"
#include "support/GtkTestClient.h"
#include "support/SessionBus.h"
#include "support/TestHand.h"
#include "support/XvfbServer.h"

namespace pellum::test {

// The desktop that the real agent is tried on: Xvfb, a session bus, the accessibility bus, the
// GTK 3 test client (up and ready), the test hand, and a settings folder of its own holding the
// agent's domain. Nothing is left behind: the folder goes, and the hand lets go, at the end.
struct AgentDesktop {
  // what names the folder (/tmp/pellum-WHAT-XXXXXX); integers are more keys of the domain.
  explicit AgentDesktop(const std::string& what, double secondsUntilActivated,
                        const std::vector<std::pair<std::string, int>>& integers = {});
  ~AgentDesktop();
  AgentDesktop(const AgentDesktop&) = delete;
  AgentDesktop& operator=(const AgentDesktop&) = delete;

  // What the agent is started with: the accessibility bus, this folder's settings.
  AtSpiSession::Environment agentEnvironment() const;
  // Starts the agent on this desktop and waits until it has announced itself.
  std::unique_ptr<ChildProcess> startAgent() const;
  // The core pointer's buttons and modifiers, as clients see them.
  unsigned mask() { return hand.corePointerMask(); }

  std::string folder;
  XvfbServer server;
  SessionBus bus;
  AtSpiSession a11y{server.display(), bus.address()};
  GtkTestClient client{server.display(), a11y.environment()};
  TestHand hand{server.display()};
  std::unique_ptr<ChildProcess> agent;
};

}  // namespace pellum::test
