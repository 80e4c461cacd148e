#pragma once

// The transaction state machine's tables: for every internal state, its candidate next states in
// tie-break order and the Manager Report event fed on entry; for every state, the requirement lists
// that lead into it.

#include "draviton/common/state_machine_table.h"
#include "draviton/core/dvt_transaction_state.h"

namespace draviton {

// Pending Card Input has the most candidates (7); the longest requirement list has 3 events.
using TransactionStateTable = StateMachineTable<DVTInternalTransactionState, DVTTransactionEvent, 7, 3>;

const TransactionStateTable& transactionStateTable();

}  // namespace draviton
