#pragma once

namespace vendamo {

// Fills the configuration store's service hooks with terminal management's real classes (the three
// document parsers, the scheduling state, the log upload and the transaction-history disposal) and
// makes the real terminal-management client the engine's default. Hooks owned by other subsystems
// are kept. The engine calls this at start-up, before it opens the configuration.
void installTerminalManagementServices();

}  // namespace vendamo
