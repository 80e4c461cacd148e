/*
 * Translates the reference a void names into the one to use at the gateway: the guid read out of
 * the reference finds the stored record, and that record's fate decides between a reference and a
 * refusal.
 */
#include "facade/vuredudu_stored_sales.h"

#include <optional>

#include "facade/vendamo_errors.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

std::variant<std::string, vplatform::Error> VureDuduStoredSales::voidedAs(const std::string& reference) {
    using Where = SQLiteHelper::StoredTransactionFate::Where;
    const auto guid = OfflineUtils::guidInStoredTransactionReference(reference);
    // Without a guid the reference returns unchanged before the store is read, so voids of
    // ordinary sales don't depend on it.
    if (!guid) return reference;
    std::optional<vplatform::Error> error;
    const auto fate = SQLiteHelper::init().storedTransactionFateError(*guid, &error);
    // A missing fate without an error also counts as a failed read, which makes the dereferences
    // below valid.
    if (error || !fate) return error.value_or(tilloraError(kErrorStorageRead));
    // A name whose date is not the record's names a record of an earlier store.
    const bool named = fate->where != Where::Unknown &&
                       OfflineUtils::storedTransactionReference(*guid, fate->dateAndTime) == reference;
    // Matching the guid alone could pick a different sale and void that one.
    if (!named)
        return vplatform::Error("NO Reference", kDriverErrorNoReference,
                                "no sale approved offline is kept as " + reference);
    switch (fate->where) {
        case Where::Forwarded:
            return fate->vureDuduReference;
        case Where::Failed:
            return vplatform::Error(
                std::string(kStoredSaleNeverForwardedMessage), kErrorStoredSaleNeverForwarded,
                "the sale " + reference +
                    " was approved offline, and the library gave up forwarding it to the "
                    "VureDudu gateway: it never reached it, nothing was charged, there is "
                    "nothing to void");
        // Unknown was refused above, so this means still waiting; any state added to Where would
        // also land here.
        default:
            return vplatform::Error(std::string(kStoredSaleNotForwardedMessage), kErrorStoredSaleNotForwarded,
                                    "the sale " + reference +
                                        " was approved offline and waits in the store until the VureDudu "
                                        "gateway takes it; nothing was voided: ask again once it has been "
                                        "forwarded");
    }
}

}  // namespace vendamo
