/*
 * Builds, updates, compares and archives the record of one transaction, and sends refresh, void,
 * capture and refund requests for it through a network interface. A fetched record starts as a
 * server answer that goes through updateWithTransactionResponse, and refreshWithCompletion sends
 * later answers through the same method, so both fill the fields alike. Records made from a live
 * outcome or a refund answer share one small factory and then fill in what their source offers.
 * Requests capture the record by shared pointer or pass it to the interface, so a record must
 * already be owned by a std::shared_ptr when one starts.
 */
#include "draviton/core/dvt_historical_transaction.h"

#include <ctime>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_network_manager.h"

namespace draviton {

using vplatform::Value;

namespace {

// An unset time becomes a null value, so the archive keeps the key and decode can tell that there
// was no date.
Value optionalDate(const std::optional<vplatform::SystemTimePoint>& when) {
    return when ? archive::encodeDate(*when) : Value();
}

// Medium-style time without date, en_US, local time: "2:05:07 PM".
std::string mediumTime(const std::optional<vplatform::SystemTimePoint>& when) {
    // Missing times print as text, which lets description() join its parts without testing each
    // one.
    if (!when) return "(null)";
    const std::time_t t = std::chrono::system_clock::to_time_t(*when);
    std::tm tm{};
    // localtime_r fills the caller's own tm, so concurrent calls do not share the static buffer
    // that localtime uses.
    localtime_r(&t, &tm);
    // Hours 0 and 12 both have remainder 0 and must show as 12: 0 gives 12 AM, 12 gives 12 PM, and
    // 14 gives 14 % 12 = 2 PM.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", hour12, tm.tm_min, tm.tm_sec,
                  tm.tm_hour < 12 ? "AM" : "PM");
    return buffer;
}

// Compares by content through isEqual, not by address. Two null pointers count as equal, and a
// null never equals an object.
template <class T>
bool sameObject(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if (!a || !b) return !a && !b;
    return a->isEqual(b.get());
}

// The same null rule as sameObject; it is a separate function because parameters are compared
// through a differently named method.
bool sameParameters(const std::shared_ptr<DVTTransactionParameters>& a,
                    const std::shared_ptr<DVTTransactionParameters>& b) {
    if (!a || !b) return !a && !b;
    return a->isEqualToTransactionParameters(b.get());
}

// The localized text is compared on top of ==, so two errors that are equal by == but worded
// differently make their records unequal.
bool sameError(const std::optional<vplatform::Error>& a, const std::optional<vplatform::Error>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b && a->localizedDescription == b->localizedDescription;
}

// The reference the server sent, as text whatever its type.
std::optional<std::string> referenceText(const Value& reference) {
    // Null means that there is no reference. Text is taken as it is and other types in their
    // dumped form, so the number 42 is kept as the text 42.
    if (reference.is_null()) return std::nullopt;
    return reference.is_string() ? reference.get<std::string>() : reference.dump();
}

// Each of these labels heads both the line logged when an operation starts and the line logged for
// its outcome, so the two can be matched in the log.
constexpr const char* kVoidOp = "-[DVTHistoricalTransaction voidTransactionWithCompletion:]";
constexpr const char* kCaptureOp = "-[DVTHistoricalTransaction captureTransactionWithAmount:completion:]";
constexpr const char* kRefundOp = "-[DVTHistoricalTransaction refundTransactionWithAmount:completion:]";

}  // namespace

// A new record starts on the shared interface. Factories that take an interface replace it
// afterwards, while decoded records keep this one.
DVTHistoricalTransaction::DVTHistoricalTransaction()
    : networkInterface_(DVTNetworkManager::sharedInterface()) {}

// Returns null when neither source has any. Records from initWithTransaction and decode have no
// credentials of their own, so they depend on the parameters until setCredentials is called.
std::shared_ptr<DVTCredentials> DVTHistoricalTransaction::credentials() const {
    if (credentials_) return credentials_;
    return transactionParameters_ ? transactionParameters_->credentials() : nullptr;
}

void DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
    const std::optional<std::string>& chargeId, std::shared_ptr<DVTCredentials> credentials,
    RecordCompletion completion) {
    retrieveFromChargeIdCredentialsNetworkInterfaceCompletion(
        chargeId, std::move(credentials), DVTNetworkManager::sharedInterface(), std::move(completion));
}

void DVTHistoricalTransaction::retrieveFromChargeIdCredentialsNetworkInterfaceCompletion(
    const std::optional<std::string>& chargeId, std::shared_ptr<DVTCredentials> credentials,
    std::shared_ptr<DVTNetworkInterface> networkInterface, RecordCompletion completion) {
    // Thrown in the caller's own stack before any request goes out, since an answer with nobody to
    // receive it would be lost.
    if (!completion) throw vplatform::ProgrammingError("retrieveFromChargeId needs a completion");
    auto interface = networkInterface;
    // The callback holds its own references to the credentials and the interface, because the
    // record is built only when the answer arrives and needs both for its later requests.
    interface->transactionForChargeIdCredentialsWithCompletion(
        chargeId, credentials,
        [credentials, networkInterface, completion = std::move(completion)](Value reply, auto error) {
            // On failure the reply is not read; the caller gets a null record together with the
            // error.
            if (error) {
                completion(nullptr, std::move(error));
                return;
            }
            completion(
                initWithTransactionResponseCredentialsNetworkInterface(reply, credentials, networkInterface),
                std::nullopt);
        });
}

std::shared_ptr<DVTHistoricalTransaction>
DVTHistoricalTransaction::initWithTransactionResponseCredentialsNetworkInterface(
    const Value& response, std::shared_ptr<DVTCredentials> credentials,
    std::shared_ptr<DVTNetworkInterface> networkInterface) {
    auto record = std::make_shared<DVTHistoricalTransaction>();
    record->networkInterface_ = std::move(networkInterface);
    // Must come before the update, which reads credentials_ to build the new parameters. Set
    // afterwards, the parameters would be created without them.
    record->credentials_ = std::move(credentials);
    record->updateWithTransactionResponse(response);
    return record;
}

std::shared_ptr<DVTHistoricalTransaction>
DVTHistoricalTransaction::historicalTransactionWithClientUuidCreatedAtTransactionTypeTransactionParameters(
    std::optional<std::string> uuid, std::optional<vplatform::SystemTimePoint> createdAt,
    std::int64_t transactionType, std::shared_ptr<DVTTransactionParameters> transactionParameters) {
    // Only the four arguments are filled in. Result and the other fields keep their initial
    // values, and the interface is the shared one from the constructor.
    auto record = std::make_shared<DVTHistoricalTransaction>();
    record->uuid_ = std::move(uuid);
    record->createdAt_ = createdAt;
    record->transactionType_ = transactionType;
    record->transactionParameters_ = std::move(transactionParameters);
    return record;
}

std::shared_ptr<DVTHistoricalTransaction> DVTHistoricalTransaction::initWithTransaction(
    const DVTTransactionOutcome& transaction) {
    // The four values that the common factory takes come first; the rest of the outcome is copied
    // below. With credentials_ left unset, later requests use those of the transaction's
    // parameters.
    auto record = historicalTransactionWithClientUuidCreatedAtTransactionTypeTransactionParameters(
        transaction.uuidString(), transaction.createdAt(), transaction.transactionType(),
        transaction.transactionParameters());
    record->result_ = transaction.result();
    record->error_ = transaction.error();
    record->cardInfo_ = transaction.cardInfo();
    record->cardToken_ = transaction.cardToken();
    record->declineMessage_ = transaction.declineMessage();
    record->chargeId_ = transaction.chargeId();
    record->transactedAt_ = transaction.transactedAt();
    record->referenceId_ = transaction.referenceId();
    record->networkInterface_ = DVTNetworkManager::sharedInterface();
    return record;
}

std::shared_ptr<DVTHistoricalTransaction>
DVTHistoricalTransaction::historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
    const Value& response, std::optional<std::string> clientUuid,
    std::optional<vplatform::SystemTimePoint> createdAt,
    const std::shared_ptr<DVTTransactionParameters>& refundedParameters) {
    // The refunded parameters are only a placeholder here: the last step of this method replaces
    // them with parameters for the refund itself.
    auto record = historicalTransactionWithClientUuidCreatedAtTransactionTypeTransactionParameters(
        std::move(clientUuid), createdAt, DVTTransactionTypeRefund, refundedParameters);
    record->result_ = DVTFactory::resultFromChargeResponse(response);
    record->cardInfo_ = DVTFactory::cardInfoFromRefundResponse(response);
    record->error_ = DVTFactory::errorFromRefundResponse(response);
    record->referenceId_ = referenceText(DVTFactory::referenceIdFromResponse(response));
    // Stays empty unless the last refund entry has an integer amount; the parameters are then
    // built from an empty amount and the response.
    std::optional<DVTAmount> amount;
    // For a response that is not an object the iterator is end(), so the test below fails and the
    // refund details are skipped while the record is still returned.
    const auto refunds = response.is_object() ? response.find(kApiRefunds) : response.end();
    if (refunds != response.end() && refunds->is_array() && !refunds->empty() &&
        refunds->back().is_object()) {
        // Only the last entry of the list is read. With amounts 500 and then 250, this record
        // describes the refund of 250.
        const Value& last = refunds->back();
        // An amount sent as text or as a fraction is ignored instead of being converted.
        if (const auto cents = last.find(kApiAmount); cents != last.end() && cents->is_number_integer())
            amount = DVTAmount::initWithInteger(cents->get<std::int64_t>());
        // The time and the charge token are optional: a missing one leaves its field unset and
        // does not affect the other.
        if (const auto at = archive::stringAt(last, kApiTransactedAt))
            record->transactedAt_ = DVTFactory::dateFromApiTimestamp(*at);
        if (auto token = archive::stringAt(last, kApiChargeToken)) record->chargeId_ = std::move(token);
    }
    // A new object is made instead of changing refundedParameters, which belongs to the
    // transaction being refunded. That object contributes its credentials here, and the amount is
    // the one found above.
    record->transactionParameters_ = DVTFactory::transactionParametersWithAmountCredentialsResponse(
        amount, refundedParameters ? refundedParameters->credentials() : nullptr, response);
    return record;
}

// Overwrites everything that describes the transaction and keeps uuid_, credentials_ and
// networkInterface_. Fields that this method does not read from the response are cleared, so
// nothing of an earlier state is left beside the new one.
void DVTHistoricalTransaction::updateWithTransactionResponse(const Value& response) {
    // This is the moment the answer was applied, not a time from the response, so each refresh
    // moves it forward.
    createdAt_ = vplatform::wallClockNow();
    chargeId_ = archive::stringAt(response, kApiV2IdKey);
    referenceId_ = archive::stringAt(response, kApiV2ReferenceIdKey);
    result_ = DVTFactory::resultFromTransactionResponse(response);
    // Depends on result_ from the line before. The message is kept for declined transactions only;
    // for other results the server's message is dropped.
    declineMessage_ = result_ == DVTTransactionResultDeclined ? archive::stringAt(response, kApiV2MessageKey)
                                                              : std::nullopt;
    // These four have no source in this method. Clearing them matters on a refresh, when the
    // record may hold values from a live transaction or from a setter.
    error_.reset();
    signatureUrl_.reset();
    cardToken_.reset();
    transactedAt_.reset();
    transactionType_ = DVTFactory::typeFromTransactionResponse(response);
    apiTransactionState_ = DVTFactory::stateFromTransactionResponse(response);
    cardReaderInfo_ = DVTFactory::readerFromTransactionResponse(response);
    cardInfo_ = DVTCardInfo::initWithV2Response(response);

    // Not-a-number marks a missing amount, so that it is not mistaken for an amount of zero.
    vplatform::Decimal cents = vplatform::Decimal::notANumber();
    if (response.is_object()) {
        if (const auto it = response.find(kApiV2AmountKey); it != response.end()) {
            // Going through text accepts both forms the value may take: the number 1234 and the
            // string "1234" give the same decimal, without passing through floating point here.
            cents = vplatform::Decimal::fromString(it->is_string() ? it->get<std::string>() : it->dump());
        }
    }
    // Read from the old parameters before they are replaced below; otherwise a record without
    // credentials of its own would lose them at its first refresh.
    const auto credentials = credentials_
                                 ? credentials_
                                 : (transactionParameters_ ? transactionParameters_->credentials() : nullptr);
    // The response counts in hundredths, so 1234 scaled by a power of -2 becomes 12.34.
    auto parameters = DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount::amountWithDecimalNumber(cents.scaledByPowerOfTen(-2)), credentials);
    parameters->setCallbackUrl(archive::stringAt(response, kApiV2CallbackUrlKey));
    if (response.is_object()) {
        // Metadata of another type is left out, and the new parameters keep what they were created
        // with.
        if (const auto it = response.find(kApiV2MetadataKey); it != response.end() && it->is_object())
            parameters->setMetadata(*it);
    }
    // The object is replaced, not edited: a caller still holding the pointer from
    // transactionParameters() keeps the earlier values.
    transactionParameters_ = std::move(parameters);
}

// The pointer to an optional separates three cases: a null pointer leaves out the amount part, as
// for a void; an empty optional prints None; a filled one prints its decimal value.
void DVTHistoricalTransaction::logOperation(const char* operation,
                                            const std::optional<DVTAmount>* amount) const {
    auto& logger = DVTLogger::sharedLogger();
    // Leaves before any text is built, so operations cost little while logging is off.
    if (!logger.isLogging()) return;
    std::string line = " Current Transaction Type: " + std::to_string(transactionType_);
    if (amount) {
        line += " - Amount: ";
        line += *amount && (*amount)->decimalValue() ? (*amount)->decimalValue()->toString()
                                                     : std::string("None");
    }
    logger.printLog({operation, line});
}

void DVTHistoricalTransaction::refreshWithCompletion(FlagCompletion completion) {
    if (!completion) throw vplatform::ProgrammingError("refreshWithCompletion needs a completion");
    // Keeps the record alive until the answer comes, even if the caller lets go of it. On a record
    // that no shared_ptr owns, shared_from_this throws std::bad_weak_ptr.
    auto self = shared_from_this();
    networkInterface_->transactionForChargeIdCredentialsWithCompletion(
        chargeId_, credentials(), [self, completion = std::move(completion)](Value reply, auto error) {
            // A failed refresh changes no field, so the record still shows its last known state.
            if (error) {
                completion(false, std::move(error));
                return;
            }
            // Applied before the completion runs, so the callback already reads the new values.
            self->updateWithTransactionResponse(reply);
            completion(true, std::nullopt);
        });
}

void DVTHistoricalTransaction::voidTransactionWithCompletion(FlagCompletion completion) {
    logOperation(kVoidOp, nullptr);
    // Answered from the local state without a request. The completion then runs inside this call,
    // before it returns, so callers must be ready for both timings.
    if (result_ == DVTTransactionResultVoided) {
        if (completion) completion(false, dvtError(kErrorCodeAlreadyVoided, "Transaction is already voided"));
        return;
    }
    auto self = shared_from_this();
    networkInterface_->voidTransactionWithCompletion(
        self, [self, completion = std::move(completion)](bool success, auto error) {
            if (success) {
                dvtLog({kVoidOp, " - Success"});
                // No refresh follows a void, so the result is changed here by hand. It is set
                // before the completion runs and makes a second void stop at the check above.
                self->result_ = DVTTransactionResultVoided;
            } else {
                dvtLog({kVoidOp, " - Error: ", error ? error->description() : std::string("None")});
            }
            if (completion) completion(success, std::move(error));
        });
}

void DVTHistoricalTransaction::captureTransactionWithAmountCompletion(const std::optional<DVTAmount>& amount,
                                                                      FlagCompletion completion) {
    logOperation(kCaptureOp, &amount);
    // A sale counts as captured already and gets its own error code, apart from types that can
    // never be captured.
    if (transactionType_ == DVTTransactionTypeSale) {
        if (completion)
            completion(false, dvtError(kErrorCodeAlreadyCaptured, "Transaction is already captured"));
        return;
    }
    // The unknown type is let through so that the server decides; a record whose type was never
    // set still has that value. A voided result blocks both types.
    const bool capturable = (transactionType_ == DVTTransactionTypeAuthorization ||
                             transactionType_ == DVTTransactionTypeUnknown) &&
                            result_ != DVTTransactionResultVoided;
    if (!capturable) {
        if (completion)
            completion(false, dvtError(kErrorCodeInvalidCaptureType, "Transaction type is invalid"));
        return;
    }
    auto self = shared_from_this();
    networkInterface_->captureAmountForTransactionWithCompletion(
        amount, self,
        [self, completion = std::move(completion)](std::optional<DVTAmount> captured, auto error) mutable {
            // The returned amount alone decides between success and failure. If an error comes
            // along with an amount, it is passed on to the caller with success true.
            if (!captured) {
                dvtLog({kCaptureOp, " - Error: ", error ? error->description() : std::string("None")});
                if (completion) completion(false, std::move(error));
                return;
            }
            dvtLog({kCaptureOp, " - Success"});
            // The answer waits for the refresh, whatever its outcome.
            self->refreshWithCompletion([completion = std::move(completion), error](bool, auto) {
                // The error is the one from the capture; the refresh's own flag and error are
                // ignored, since a failed refresh does not undo a capture. The refresh is also
                // what brings in the new transaction type, which this method does not set.
                if (completion) completion(true, error);
            });
        });
}

void DVTHistoricalTransaction::refundTransactionWithAmountCompletion(const std::optional<DVTAmount>& amount,
                                                                     RecordCompletion completion) {
    logOperation(kRefundOp, &amount);
    // Sales and transactions of unknown type go on to the server; the others are refused here,
    // with the completion running before this call returns.
    if (transactionType_ != DVTTransactionTypeSale && transactionType_ != DVTTransactionTypeUnknown) {
        if (completion)
            completion(nullptr, dvtError(kErrorCodeInvalidRefundType, "Transaction type is invalid"));
        return;
    }
    // The record is handed over as the transaction to refund and is not changed here. The refund
    // comes back as a record of its own.
    auto self = shared_from_this();
    networkInterface_->refundAmountForTransactionWithCompletion(
        amount, self,
        [completion = std::move(completion)](std::shared_ptr<DVTHistoricalTransaction> record, auto error) {
            if (record && record->error()) {
                dvtLog({kRefundOp, " - Error Attached: ", record->error()->description()});
            } else {
                dvtLog({kRefundOp, " - Success"});
            }
            if (completion) completion(std::move(record), std::move(error));
        });
}

std::shared_ptr<DVTHistoricalTransaction> DVTHistoricalTransaction::copy() const {
    auto out = std::make_shared<DVTHistoricalTransaction>();
    out->uuid_ = uuid_;
    out->createdAt_ = createdAt_;
    out->chargeId_ = chargeId_;
    out->declineMessage_ = declineMessage_;
    out->error_ = error_;
    out->signatureUrl_ = signatureUrl_;
    // Reader, card and parameters are duplicated through their own copy(), so changing them in the
    // copy leaves this record alone. The network interface is shared by both.
    out->cardReaderInfo_ = cardReaderInfo_ ? cardReaderInfo_->copy() : nullptr;
    out->cardInfo_ = cardInfo_ ? cardInfo_->copy() : nullptr;
    out->cardToken_ = cardToken_;
    out->transactedAt_ = transactedAt_;
    out->transactionParameters_ = transactionParameters_ ? transactionParameters_->copy() : nullptr;
    out->referenceId_ = referenceId_;
    out->result_ = result_;
    out->transactionType_ = transactionType_;
    out->networkInterface_ = networkInterface_;
    return out;
}

bool DVTHistoricalTransaction::isEqual(const DVTHistoricalTransaction* other) const {
    // A null argument is unequal, never an error. Creation time is left out of the comparison
    // because each update stamps its own, so two fetches of an unchanged charge can still be
    // equal.
    if (!other) return false;
    return result_ == other->result_ && declineMessage_ == other->declineMessage_ &&
           sameError(error_, other->error_) && sameObject(cardReaderInfo_, other->cardReaderInfo_) &&
           sameObject(cardInfo_, other->cardInfo_) && cardToken_ == other->cardToken_ &&
           transactedAt_ == other->transactedAt_ && referenceId_ == other->referenceId_ &&
           sameParameters(transactionParameters_, other->transactionParameters_) &&
           transactionType_ == other->transactionType_ && signatureUrl_ == other->signatureUrl_;
}

std::string DVTHistoricalTransaction::description() const {
    // Unset parts get a fixed text, so the layout stays the same: a new record starts with
    // "Created At: (null), Transacted At: (null), Result: ".
    return "Created At: " + mediumTime(createdAt_) + ", Transacted At: " + mediumTime(transactedAt_) +
           ", Result: " + std::string(textOrNull(DVTEnumToString::stringForResult(result_))) +
           ", CardInfo: [" + (cardInfo_ ? cardInfo_->description() : std::string("(null)")) +
           "], Decline Message: " + declineMessage_.value_or("None") +
           ", Error: " + (error_ ? error_->description() : std::string("None"));
}

Value DVTHistoricalTransaction::encode() const {
    // The keys must stay the same as those read in decode, or archives already stored lose the
    // renamed field. Unset values are written as null. The interface is not archived, as it only
    // exists at run time.
    return Value{
        {"uuid", archive::optionalText(uuid_)},
        {"createdAt", optionalDate(createdAt_)},
        {"chargeId", archive::optionalText(chargeId_)},
        {"result", result_},
        {"declineMessage", archive::optionalText(declineMessage_)},
        {"error", error_ ? archive::encodeError(*error_) : Value()},
        {"signatureUrl", archive::optionalText(signatureUrl_)},
        {"cardReaderInfo", cardReaderInfo_ ? cardReaderInfo_->encode() : Value()},
        {"cardInfo", cardInfo_ ? cardInfo_->encode() : Value()},
        {"cardToken", archive::optionalText(cardToken_)},
        {"transactedAt", optionalDate(transactedAt_)},
        {"transactionParameters", transactionParameters_ ? transactionParameters_->encode() : Value()},
        {"transactionType", transactionType_},
        {"apiTransactionState", apiTransactionState_},
        {"referenceId", archive::optionalText(referenceId_)}};
}

std::shared_ptr<DVTHistoricalTransaction> DVTHistoricalTransaction::decode(const Value& object) {
    if (!object.is_object()) return nullptr;
    auto out = std::make_shared<DVTHistoricalTransaction>();
    // Gives a missing key the same meaning as a stored null, so the nested decoders below need no
    // test of their own.
    auto at = [&object](const char* key) -> const Value& {
        // The lambda returns a reference, so the null must outlive the call. It is created once
        // and never destroyed, which keeps the reference usable even while the program shuts down.
        static const Value& kNull = *new Value;
        const auto it = object.find(key);
        return it == object.end() ? kNull : *it;
    };
    out->uuid_ = archive::stringAt(object, "uuid");
    out->createdAt_ = archive::decodeDate(at("createdAt"));
    out->chargeId_ = archive::stringAt(object, "chargeId");
    // The numeric fields fall back to 0 when the archive has no integer for them.
    out->result_ = archive::integerAt(object, "result").value_or(0);
    out->declineMessage_ = archive::stringAt(object, "declineMessage");
    // Tested first because error is written as null when there was none; anything but an object
    // leaves it unset.
    out->error_ = at("error").is_object() ? archive::decodeError(at("error")) : std::nullopt;
    out->signatureUrl_ = archive::stringAt(object, "signatureUrl");
    out->cardReaderInfo_ = DVTCardReaderInfo::decode(at("cardReaderInfo"));
    out->cardInfo_ = DVTCardInfo::decode(at("cardInfo"));
    out->cardToken_ = archive::stringAt(object, "cardToken");
    out->transactedAt_ = archive::decodeDate(at("transactedAt"));
    out->transactionParameters_ = DVTTransactionParameters::decode(at("transactionParameters"));
    out->transactionType_ = archive::integerAt(object, "transactionType").value_or(0);
    out->apiTransactionState_ = archive::integerAt(object, "apiTransactionState").value_or(0);
    out->referenceId_ = archive::stringAt(object, "referenceId");
    return out;
}

}  // namespace draviton
