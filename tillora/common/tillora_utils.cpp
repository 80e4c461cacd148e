/*
 * Forwards each host-facing check, with its argument and answer unchanged, to the function of the
 * same name in Utils, so a changed rule belongs there and a new check needs a forwarder here.
 */
#include "tillora/common/tillora_utils.h"

#include "tillora/config/utils.h"

namespace vendamo {

bool TilloraUtils::isValidEmailAddress(Text text) { return Utils::isValidEmailAddress(text); }
bool TilloraUtils::isValidPhoneNumber(Text text) { return Utils::isValidPhoneNumber(text); }
bool TilloraUtils::isValidAmount(Text amount) { return Utils::isValidAmount(amount); }
bool TilloraUtils::isValidReference(Text reference) { return Utils::isValidReference(reference); }
bool TilloraUtils::isValidTerminalID(Text text) { return Utils::isValidTerminalID(text); }
bool TilloraUtils::isValidTransactionKey(Text text) { return Utils::isValidTransactionKey(text); }

}  // namespace vendamo
