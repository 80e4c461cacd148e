// Terminal-management replies and the documents they deliver, as any text: every reader ends in a
// result or an error, and each document reader that is fed in pieces reads the same document whatever
// the pieces, as a stream delivers it. The first byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"
#include "tillora/services/p2pe_configuration_impl.h"
#include "tillora/services/receipts/additional_receipt_data.h"
#include "tillora/services/soap/soap_parser.h"
#include "tillora/services/terminal_configuration_impl.h"
#include "tillora/services/tms/tms_response.h"

namespace {

using namespace vendamo;

using TmsItemKey = std::tuple<std::string, OptionalText, OptionalText, std::int64_t, std::int64_t>;

// Records what the receipt-data parser reports. Each item is flattened into a tuple of its values,
// because comparing the shared pointers of two separate parses would compare addresses and never
// content.
struct TmsItemCollector : AdditionalReceiptDataXmlParserDelegate {
    std::vector<TmsItemKey> items;
    int finished = 0;
    bool success = false;
    void parserFinishedParsingAdditionalReceiptDataItem(
        AdditionalReceiptDataXmlParser&, std::shared_ptr<AdditionalReceiptDataItem> item) override {
        items.emplace_back(item->itemId(), item->value(), item->label(), item->position(), item->req());
    }
    void parserFinishedParsingSuccessfully(bool ok) override {
        ++finished;
        success = ok;
    }
};

// Parses the text once in pieces of the given size and returns what was reported. The parser holds
// the collector by address, so the collector is declared first and outlives it.
TmsItemCollector receiptItems(const std::string& text, std::size_t chunk) {
    TmsItemCollector collector;
    AdditionalReceiptDataXmlParser parser(text);
    parser.setDelegate(&collector);
    parser.parse(chunk);
    // The parser must report its end exactly once, and its verdict must agree with its error:
    // success together with an error traps, and so does failure without one.
    if (collector.finished != 1 || collector.success == parser.parsingErrors().has_value()) __builtin_trap();
    return collector;
}

using TmsApplicationKey = std::tuple<std::string, std::string, bool, std::map<std::string, std::string>>;

// Flattens each application in list order, so two readings that hold the same applications in a
// different order count as different.
std::vector<TmsApplicationKey> applicationsOf(const std::shared_ptr<TerminalConfigurationImpl>& c) {
    std::vector<TmsApplicationKey> out;
    for (const auto& a : c->applications())
        out.emplace_back(a->identifier(), a->name(), a->isRID(), a->tags());
    return out;
}

using TmsAccountKey =
    std::tuple<std::string, OptionalText, std::string, std::string, std::size_t, std::size_t, std::size_t>;

// The detail blocks may be null, so each is tested before use. A missing block gives the same key
// as one with an empty name, and the three lists are compared by length only, not by content.
std::vector<TmsAccountKey> accountsOf(const std::shared_ptr<TmsMerchantAccountsImpl>& m) {
    std::vector<TmsAccountKey> out;
    for (const auto& a : m->merchantAccounts()) {
        out.emplace_back(a->merchantDetails() ? a->merchantDetails()->merchantName() : "",
                         a->merchantDetails() ? a->merchantDetails()->merchantIdentifier() : OptionalText(),
                         a->acquirerDetails() ? a->acquirerDetails()->acquirerName() : "",
                         a->providerDetails() ? a->providerDetails()->providerName() : "",
                         a->merchantCardSchemes().size(), a->merchantTransactionTypes().size(),
                         a->merchantCurrencies().size());
    }
    return out;
}

using TmsDeviceKey = std::tuple<std::string, std::string, P2PEConfiguration::Texts, P2PEConfiguration::Texts,
                                P2PEConfiguration::Texts, OptionalText, OptionalText>;

// Copies the fields of each device entry by value, which lets two configurations built separately
// be compared with a plain ==.
std::vector<TmsDeviceKey> devicesOf(const std::shared_ptr<P2PEConfigurationImpl>& p) {
    std::vector<TmsDeviceKey> out;
    for (const auto& d : p->deviceConfigurations()) {
        out.emplace_back(d->device(), d->model(), d->serialNumbers(), d->paymentApplications(), d->firmware(),
                         d->preferredPaymentApplication(), d->preferredFirmware());
    }
    return out;
}

// Both null, or both built with the same content.
template <class T, class Key>
void sameDocument(const std::shared_ptr<T>& whole, const std::shared_ptr<T>& pieces, Key key) {
    // The negations turn both pointers into bools, so this traps when exactly one of the two
    // readings gave a document.
    if (!whole != !pieces) __builtin_trap();
    // Both pointers are non-null whenever the right-hand side runs, so the key function may
    // dereference them.
    if (whole && (whole->success() != pieces->success() || key(whole) != key(pieces))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 32: a first byte of 0 gives 1, 31 gives 32, and 32 wraps back to 1. It is never
    // 0, the value used below for the reference reading of the receipt items.
    const std::size_t chunk = data[0] % 32 + 1;
    // A one-byte input leaves an empty text, which still goes through every reader.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const vplatform::Bytes body(text.begin(), text.end());

    // The overload without a piece size supplies the reference reading; the second must match it
    // for the same text.
    sameDocument(TerminalConfigurationImpl::buildInstance(text),
                 TerminalConfigurationImpl::buildInstance(text, chunk), applicationsOf);
    sameDocument(TmsMerchantAccountsImpl::buildInstance(text),
                 TmsMerchantAccountsImpl::buildInstance(text, chunk), accountsOf);
    sameDocument(P2PEConfigurationImpl::buildInstance(text),
                 P2PEConfigurationImpl::buildInstance(text, chunk), devicesOf);
    // This parser reports through a delegate instead of returning a document, so its two readings
    // are compared through their collectors.
    const auto whole = receiptItems(text, 0);
    const auto pieces = receiptItems(text, chunk);
    // Items are compared even when both readings failed, so those delivered before a fault must
    // also be the same for either piece size.
    if (whole.success != pieces.success || whole.items != pieces.items) __builtin_trap();

    // The replies read whole; an error comes with a failure and only with one.
    TmsResponse::Error error;
    TmsStatusResponse status;
    // The two bools must differ: true needs no error and false needs one. Equal values mean a
    // success with an error or a failure without one.
    if (status.readResponseXmlError(body, &error) == error.has_value()) __builtin_trap();
    // The error variable is shared by the three replies. Without the reset, an error left by one
    // could be taken for the next one's and trap on a good result.
    error.reset();
    TmsIpsekResponse ipsek;
    if (ipsek.readResponseXmlError(body, &error) == error.has_value()) __builtin_trap();
    error.reset();
    TmsIsekResponse isek;
    if (isek.readResponseXmlError(body, &error) == error.has_value()) __builtin_trap();

    (void)SOAPParser::transactionsFromSoapResponse(text);
    (void)SOAPParser::transactionStatisticsFromSoapResponse(text);
    (void)SOAPParser::transactionFromSoapResponse(text);
    // Getting here is the whole check for the three SOAP readers above: their results are
    // discarded, and only a crash or an escaping exception would count.
    return 0;
}
