/*
 * Builds merchant accounts from XML events. A start tag stores its attributes, character data
 * gathers in a buffer, and an end tag turns both into a detail block or a list entry. The end of a
 * MerchantAccount element bundles what was gathered since its start and passes it to the delegate,
 * so accounts arrive one by one while parsing is still going on.
 */
#include "tillora/services/merchant_account/merchant_account_xml_parser.h"

#include "tillora/services/xml_document_feed.h"

namespace vendamo {

// The error is stored before the delegate is told, so the callback can already read
// parsingErrors(). If the delegate has gone, parsing still runs and only the calls are skipped.
void MerchantAccountXmlParser::parse(std::size_t chunkSize) {
    parsingErrors_ = feedXmlDocument(xmlString_, *this, chunkSize);
    if (const auto delegate = delegate_.lock()) delegate->parserFiniedParsingSuccessfully(!parsingErrors_);
}

// Clears the details as well as the lists; otherwise an account without a Provider element would
// inherit the previous account's provider.
void MerchantAccountXmlParser::beginNewMerchant() {
    merchantCardSchemes_.emplace();
    merchantTransactionTypes_.emplace();
    merchantCurrencies_.emplace();
    currentMerchantDetails_.reset();
    currentProviderDetails_.reset();
    currentAcquirerDetails_.reset();
}

// Absent lists become empty ones, so this also works before any beginNewMerchant(). The lists are
// copied, which keeps the finished account independent of later parsing.
void MerchantAccountXmlParser::finishMerchantAccount() {
    currentMerchantAccount_ = std::make_shared<TmsMerchantAccount>(
        currentMerchantDetails_, currentAcquirerDetails_, currentProviderDetails_,
        merchantCardSchemes_.value_or(std::vector<MerchantCardScheme>{}),
        merchantTransactionTypes_.value_or(std::vector<MerchantTransactionType>{}),
        merchantCurrencies_.value_or(TmsMerchantAccount::Currencies{}));
    if (const auto delegate = delegate_.lock())
        delegate->parserFinishedParsingAccount(*this, currentMerchantAccount_);
}

void MerchantAccountXmlParser::startElement(std::string_view name,
                                            const vplatform::XmlAttributes& attributes) {
    if (name == "MerchantAccount") beginNewMerchant();
    currentAttributes_.clear();
    for (const auto& a : attributes) currentAttributes_.emplace(std::string(a.name), std::string(a.value));
}

void MerchantAccountXmlParser::endElement(std::string_view name) {
    if (name == "MerchantAccount") {
        finishMerchantAccount();
    } else if (name == "Merchant") {
        // `<Merchant id="7">Shop</Merchant>` arrives here with the value "Shop" and the attribute
        // id = "7".
        currentMerchantDetails_ = std::make_shared<MerchantDetails>(currentElementValue_, currentAttributes_);
    } else if (name == "Acquirer") {
        currentAcquirerDetails_ = std::make_shared<AcquirerDetails>(currentElementValue_, currentAttributes_);
    } else if (name == "Provider") {
        currentProviderDetails_ = std::make_shared<ProviderDetails>(currentElementValue_, currentAttributes_);
    } else if (name == "TransactionType") {
        if (merchantTransactionTypes_)
            merchantTransactionTypes_->emplace_back(currentElementValue_, currentAttributes_);
    } else if (name == "CardScheme") {
        if (merchantCardSchemes_)
            merchantCardSchemes_->emplace_back(currentElementValue_, currentAttributes_);
    } else if (name == "Currency") {
        if (merchantCurrencies_) {
            merchantCurrencies_->push_back(
                std::make_shared<CurrencyImpl>(CurrencyImpl::initWithAttributes(currentAttributes_)));
        }
    }
    // Each end tag uses up the attributes and text, so an element that contains others no longer
    // has its own attributes when it closes.
    currentAttributes_.clear();
    currentElementValue_.clear();
}

}  // namespace vendamo
