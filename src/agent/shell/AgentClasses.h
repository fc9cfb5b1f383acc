#pragma once

namespace pellum {

// Registers every class that the agent's interface file may name. Safe to call more than once.
void registerAgentClasses();

}  // namespace pellum
