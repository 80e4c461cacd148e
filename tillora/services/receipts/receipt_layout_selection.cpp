/*
 * Picks the receipt object a transaction is printed with. The main entry point takes an acquirer
 * and a provider identifier, either from test overrides or from the merchant account that fits the
 * card payment, and looks the pair up in a table whose rows each carry a factory. A pair that is
 * incomplete or unknown falls back to the plain layout. Signature and linked-refund receipts skip
 * the lookup and have fixed types.
 */
#include "tillora/services/receipts/receipt_layout_selection.h"

#include "platform/core/ascii_case.h"
#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/receipts/signature_receipt_data.h"
#include "tillora/services/receipts/us_acquirer_receipt_data.h"
#include "tillora/services/receipts/us_large_acquirer_receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

using Factory = std::shared_ptr<ReceiptData> (*)(ReceiptData::Details);

// Gives every layout type a plain function with one shared signature, so that the table can store
// its address.
template <class T>
std::shared_ptr<ReceiptData> build(ReceiptData::Details details) {
    return ReceiptData::make<T>(std::move(details));
}

struct LayoutRow {
    // Row texts must be upper case, because the incoming identifiers are upper-cased and then
    // compared exactly.
    std::string_view acquirerLive, acquirerStaging, providerLive, providerStaging;
    Factory factory;
};

// In the order they are tested: Elavon and Chase share an acquirer and differ by provider.
const LayoutRow kLayouts[] = {
    {kTLRUsFirstDataAcquirerGuidLive, kTLRUsFirstDataAcquirerGuidStaging, kTLRUsFirstDataProviderGuidLive,
     kTLRUsFirstDataProviderGuidStaging, &build<UsFirstDataReceiptData>},
    {kTLRUsTsysAcquirerGuidLive, kTLRUsTsysAcquirerGuidStaging, kTLRUsTsysProviderGuidLive,
     kTLRUsTsysProviderGuidStaging, &build<UsTsysReceiptData>},
    {kTLRUsElavonAcquirerGuidLive, kTLRUsElavonAcquirerGuidStaging, kTLRUsElavonProviderGuidLive,
     kTLRUsElavonProviderGuidStaging, &build<UsElavonReceiptData>},
    {kTLRUsChaseAcquirerGuidLive, kTLRUsChaseAcquirerGuidStaging, kTLRUsChaseProviderGuidLive,
     kTLRUsChaseProviderGuidStaging, &build<UsChaseReceiptData>},
    {kTLRUsGlobalAcquirerGuidLive, kTLRUsGlobalAcquirerGuidStaging, kTLRUsGlobalProviderGuidLive,
     kTLRUsGlobalProviderGuidStaging, &build<UsGlobalReceiptData>},
    {kTLRUsHeartlandAcquirerGuidLive, kTLRUsHeartlandAcquirerGuidStaging, kTLRUsHeartlandProviderGuidLive,
     kTLRUsHeartlandProviderGuidStaging, &build<UsHeartlandReceiptData>},
    {kTLRUsWorldpayAcquirerGuidLive, kTLRUsWorldpayAcquirerGuidStaging, kTLRUsWorldpayProviderGuidLive,
     kTLRUsWorldpayProviderGuidStaging, &build<UsWorldpayReceiptData>},
};

std::string upperOrEmpty(const OptionalText& text) { return vplatform::asciiUpper(text.value_or("")); }

}  // namespace

std::shared_ptr<ReceiptData> ReceiptData::getReceiptDataWithTransactionDetails(Details details) {
    const auto config = TilloraPropertiesImpl::init();
    OptionalText acquirer, provider;
    // Both overrides must be set; a single one is ignored and the merchant account decides.
    if (config->getTestReceiptSelectorAcquirerOverride() &&
        config->getTestReceiptSelectorProviderOverride()) {
        acquirer = config->getTestReceiptSelectorAcquirerOverride();
        provider = config->getTestReceiptSelectorProviderOverride();
    } else if (const auto accounts =
                   std::dynamic_pointer_cast<TmsMerchantAccountsImpl>(config->merchantAccounts())) {
        // The card method whatever the process type: layouts are chosen per card acquirer.
        const auto account = accounts->findMerchantAccountByPaymentMethod(
            kTLRPaymentMethodCard, details->currency(), details->applicationIdentifier(),
            details->getFullMaskPan());
        if (account && account->acquirerDetails()) acquirer = account->acquirerDetails()->acquirerGuid();
        if (account && account->providerDetails()) provider = account->providerDetails()->providerGuid();
    }
    // An account may yield only one of the two identifiers. The lookup needs both, since the
    // acquirer alone cannot tell Elavon from Chase.
    if (acquirer && provider) {
        const auto a = upperOrEmpty(acquirer);
        const auto p = upperOrEmpty(provider);
        for (const auto& row : kLayouts) {
            // Live pairs with live and staging with staging. For example, an acquirer starting
            // 6987c6a7 with a provider starting 37954670 fails Elavon's row on the provider and
            // matches Chase's.
            if ((a == row.acquirerLive && p == row.providerLive) ||
                (a == row.acquirerStaging && p == row.providerStaging)) {
                // details is moved only when the function returns here, so the fallback below
                // still has it when no row matches.
                return row.factory(std::move(details));
            }
        }
    }
    return make<ReceiptData>(std::move(details));
}

std::shared_ptr<ReceiptData> ReceiptData::getSignatureReceiptDataWithTransactionDetails(Details details) {
    return make<SignatureReceiptData>(std::move(details));
}

std::shared_ptr<ReceiptData> ReceiptData::getLinkedRefundReceiptDataWithTransactionDetails(Details details) {
    return make<ReceiptData>(std::move(details));
}

}  // namespace vendamo
