#pragma once

// Mirrors the reader-session state and answers which requests are allowed now. The communicator
// passes it every state the machine reports; the transaction asks it from its own thread, hence the
// atomic state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "draviton/common/dvt_reader_enums.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"

namespace draviton {

class DRAVITON_EXPORT DVTReaderGatekeeper {
  public:
    static std::shared_ptr<DVTReaderGatekeeper> shared();
    static void resetForTesting();

    DVTReaderGatekeeper() = default;

    void stateManagerDidUpdateStateTo(std::uint64_t state) { state_.store(state); }
    std::uint64_t state() const { return state_.load(); }

    bool stateManagerTransactionSessionIsOpen() const;  // IdleTransaction to ConnectedTransaction
    bool stateManagerUtilitiesSessionIsOpen() const;    // IdleUtilities to ConnectedUtilities, not Locked
    bool canOpenTransactionSession() const;             // everywhere but LockedUtilities
    bool stateManagerIsConnected() const;               // ConnectedUtilities or ConnectedTransaction

    // Request kinds 0, 1, 2 and 8 need an open transaction session; 3 to 7 a connected one; 9 and 10
    // (select and scan for the utilities session) an open utilities session; 11 a connected reader.
    bool eventIsAllowedInCurrentContext(std::uint64_t request) const;

  private:
    std::atomic<std::uint64_t> state_{DVTReaderCommunicatorStateUnknown};
};

// How a session request ended, from whether the requested kind of session was open before and after.
DRAVITON_EXPORT DVTSessionRequestResult sessionRequestResult(bool openBefore, bool openAfter);

// The error for a session request that the machine found invalid (result 1), by the state it is in:
// "Utilities session is open", "Locked by utilities" or "Transaction is in progress"; nothing for any
// other result, and in Unknown or Idle.
DRAVITON_EXPORT std::optional<vplatform::Error> errorForSessionRequestWithResultState(std::int64_t result,
                                                                                      std::uint64_t state);

}  // namespace draviton
