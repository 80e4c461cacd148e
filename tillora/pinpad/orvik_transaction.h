#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/pinpad/orvik_answer_decoder.h"
#include "tillora/pinpad/orvik_command.h"
#include "tillora/pinpad/orvik_state.h"
#include "tillora/pinpad/orvik_transaction_flow.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

// What the host's start call asks of an Orvik transaction.
struct OrvikTransactionRequest {
    std::int64_t amount = 0;
    std::int64_t amountType = 0;
    OptionalText reference;
    std::optional<std::chrono::system_clock::time_point> date;
    std::shared_ptr<CurrencyImpl> currency;
    std::optional<VureDuduXml> vureDuduXml;
};

// The masked card number, masked track 2 and expiry the host is told of.
struct OrvikCardDetails {
    OptionalText maskedPan;
    OptionalText maskedTrack2;
    OptionalText expiry;
};

class ReceiptData;
class TransactionDetails;

// The closing display of an approval or decline, "Please Remove Card" on the fourth line while the card
// is in.
struct OrvikCompletionDisplay {
    bool approved = false;
    bool terminated = false;
    bool cardInserted = false;
    bool partial = false;
    std::string approvedAmount;  // major units, with partial approvals
    std::optional<std::string> balance;
    const CurrencyImpl* transactionCurrency = nullptr;
    const CurrencyImpl* configurationCurrency = nullptr;
};

// A completed transaction's record as the driver kept it: the last completed transaction's details and
// the receipt made of them (none without a configuration).
struct OrvikKeptRecord {
    std::shared_ptr<TransactionDetails> details;
    std::shared_ptr<ReceiptData> receipt;
};

// What a transaction's steps ask of the driver that runs them: moves of the machine, commands and texts
// for the pad, and the transaction's check list, errors and progress as the host sees them. All on the
// write thread.
class OrvikTransactionDriver {
  public:
    virtual void moveTo(OrvikState state) = 0;
    virtual void send(std::shared_ptr<Command> command) = 0;
    // A command of a type, built from what the driver holds; the driver logs it as it queues it.
    virtual void sendCommandOfType(std::int32_t type) = 0;
    // An action of the write thread (a gateway step, an operator question), queued behind the commands.
    virtual void queueAction(std::int32_t actionType) = 0;
    // Drops the commands not yet sent.
    virtual void dropQueuedCommands() = 0;
    virtual void show(std::string_view text) = 0;
    // A text with the contactless symbol between its first and second part.
    virtual void showContactlessPrompt(std::string_view prompt1, std::string_view prompt2,
                                       std::string_view prompt3) = 0;
    virtual void showIdleText() = 0;               // the merchant's name, centred, with the icons
    virtual void fail(long code) = 0;              // a transaction error the host is told of
    virtual void progress(std::int32_t code) = 0;  // a step the host is told of
    // What the transaction's commands carry besides the amount (currency, type, date, debit mode).
    virtual OrvikTransactionFields fields() const = 0;
    virtual std::int64_t maximumAmount() const = 0;  // -1: none
    virtual TransactionCheckList checks() const = 0;
    virtual void updateChecks(const std::function<void(TransactionCheckList&)>& change) = 0;
    // The host's kind of transaction (1 sale, 2 refund) and the card's interface (0 none yet, 1 chip,
    // 2 stripe, 3 and 4 contactless), as the host and the record read them.
    virtual std::int64_t transactionKind() const = 0;
    virtual std::uint64_t cardInterface() const = 0;
    virtual void setCardInterface(std::uint64_t type) = 0;
    // The masked card the host and the record read.
    virtual void noteMaskedCard(const OptionalText& maskedPan, const OptionalText& maskedTrack2) = 0;
    virtual void noteMaskedTrack2(const OptionalText& maskedTrack2) = 0;
    // The card details read, to the host.
    virtual void reportCardDetails(const OrvikCardDetails& card) = 0;
    // The end of a transaction: the record kept (with the card's tags for a chip or a tap), and the
    // outcome told to the host once the machine is idle. A terminated card-details read, and a
    // transaction that ends before any card was read, tell the host so with the transaction's errors
    // once the machine is idle.
    virtual OrvikKeptRecord keepRecord(bool withCardTags) = 0;
    virtual void reportOutcome(const TransactionCheckList& checks, const OrvikKeptRecord& record) = 0;
    virtual void endFailedCardDetailsRead() = 0;
    virtual void endWithoutTransaction() = 0;
    // Whether the configuration gives the terminal capabilities for these card tags.
    virtual bool terminalCapabilitiesKnown(const std::vector<std::shared_ptr<CEXIccTag>>& tags) const = 0;
    // The configuration's currency, for a balance the card reports.
    virtual std::shared_ptr<CurrencyImpl> configuredCurrency() const = 0;
    // Whether the host's rules ask for an amount confirmation or a gratuity now (each asked once).
    virtual bool amountConfirmationAsked() const = 0;
    virtual bool gratuityAsked() const = 0;
    // The configuration's say in the card dialogue, and whether the card is in date (an error added
    // when it is not).
    virtual OrvikFlowSettings flowSettings() const = 0;
    virtual bool cardInDate() = 0;
    // The gateway's answers: the authorisation's, and the one to the last notification, confirmation or
    // void.
    enum class Answer { Authorisation, Request };
    virtual bool answered(Answer answer) const = 0;
    // An answer's online result code; 0 without one.
    virtual std::int32_t onlineResultOf(Answer answer) const = 0;
    // The amount the authorisation approved, as the gateway wrote it.
    virtual OptionalText approvedAmount() const = 0;
    // Adds an answer's errors to the transaction's; clears them all.
    virtual void addErrorsOf(Answer answer) = 0;
    virtual void clearErrors() = 0;
    // An approved chip sale the issuer asks to honour with an ID check marks the check as needed.
    virtual void noteHonourWithId() = 0;
    // The card interfaces the configuration enables besides contactless, and contactless as the pad
    // and the configuration both allow it.
    virtual bool chipEnabled() const = 0;
    virtual bool stripeEnabled() const = 0;
    virtual bool contactlessEnabled() const = 0;
    // The stripe floor limit in minor units; none without a configuration.
    virtual std::optional<std::int64_t> stripeFloorLimit() const = 0;
    // Whether the pad can take a PIN for a stripe card's debit account.
    virtual bool padTakesPin() const = 0;
    // The operator's verdict on the signature; the signed transaction kept for the receipt is let go.
    virtual bool operatorVerifiedSignature() const = 0;
    virtual void forgetSignedTransaction() = 0;

  protected:
    ~OrvikTransactionDriver() = default;
};

// One Orvik transaction: the host's request and what the transaction gathers from the card, the pad
// and the gateway, and every step of it (the work of its states on entry, the pad's answers and events
// that belong to it). What it needs of the link, the host and the configuration it asks of the driver.
// The driver's write thread owns it; a new transaction begins it whole, so nothing of the one before is
// carried over.
class OrvikTransaction {
  public:
    using Request = OrvikTransactionRequest;
    using Values = std::map<std::string, vplatform::Bytes>;

    struct Data {
        std::int64_t gratuity = 0;
        std::int32_t numInsertAttempts = 0;
        Values track2Data;
        std::vector<std::shared_ptr<CEXIccTag>> iccTags;
        std::vector<std::shared_ptr<CEXIccTag>> fallForwardIccTags;
        OptionalText track2;
        OptionalText keySerialNumber;
        std::int32_t transactionState = 0;
        std::uint64_t currentProcessType = 0;
        OptionalText offlineAuthCode;
        OptionalText storedReference;  // of the request stored for the gateway, when one was
        std::optional<vplatform::location::Location> location;
    };

    // Where the card's details were read from: the stripe's track 2, a contactless read (its track 2
    // equivalent), or the chip's tags.
    enum class CardSource { Chip, Stripe, ContactlessRead };
    using CardDetails = OrvikCardDetails;

    explicit OrvikTransaction(OrvikTransactionDriver& driver) : driver_(driver) {}
    OrvikTransaction(const OrvikTransaction&) = delete;
    OrvikTransaction& operator=(const OrvikTransaction&) = delete;

    // Clears what the last transaction gathered and takes the host's request.
    void begin(Request request);

    Data& data() { return data_; }
    const Data& data() const { return data_; }
    Request& request() { return request_; }
    const Request& request() const { return request_; }

    // The amount with the gratuity, in minor units.
    std::int64_t totalMinor() const { return request_.amount + data_.gratuity; }
    // Whether the total is over a configured maximum (-1: none).
    bool exceedsMaximum(std::int64_t maximum) const { return maximum != -1 && maximum < totalMinor(); }
    // The request's currency, or the given one when the host named none.
    std::shared_ptr<CurrencyImpl> currencyOr(std::shared_ptr<CurrencyImpl> fallback) const {
        return request_.currency ? request_.currency : std::move(fallback);
    }
    // The masked track 2 the pad reported for a swiped card, empty when it reported none.
    vplatform::Bytes maskedStripeTrack2() const;
    // The masked card number, masked track 2 and expiry the host is told of.
    CardDetails cardDetails(CardSource source) const;

    // The pad's answers and events that belong to the transaction, taken in `state`: a card template,
    // the online PIN, a number entered (gratuity, account), a card inserted, removed or swiped, a key,
    // the answer to an abort.
    void takeCardTemplate(const OrvikCardTemplate& card);
    void takeOnlinePin(const OrvikOnlinePinAnswer& answer);
    void takeNumber(std::int32_t state, const OrvikNumberAnswer& answer);
    void processCardStatusChangeMessage(std::int32_t state, const OrvikCardEvent& event);
    void processKeyPressMessage(std::int32_t state, std::uint8_t key, bool onDeviceTipping);
    void takeAbortAnswer(std::int32_t state);
    // The contactless reader's mode a tap's tags name (DF30): 3 or 4, 0 for none.
    static std::uint64_t contactlessInterfaceOf(const std::vector<std::shared_ptr<CEXIccTag>>& tags);

    // What a card event, a key on the pad or the answer to an abort leads to, applied.
    void applyEventStep(const OrvikEventStep& step);
    // A contactless card without CVM results is given zero-filled ones for the gateway.
    void defaultContactlessCvmResults();
    // The start of the pad's prompt for a card, by the interfaces enabled besides contactless.
    static const char* cardPromptStart(bool chip, bool stripe);

    // The amount the cardholder confirms: the total in major units by a fixed routine, the symbol
    // terminal management delivered appended as plain text (it never becomes a format).
    static std::string amountConfirmationText(std::int64_t totalMinor, const CurrencyImpl* currency);

    // The work of the transaction's states on entry, as the driver's state table names them.
    void enterAmountConfirmation(OrvikState previous);
    void enterStartGratuity(OrvikState previous);
    void enterGratuityEntry(OrvikState previous);
    void enterGratuityComplete(OrvikState previous);
    void enterCreditOrDebitRequest(OrvikState previous);
    void enterCreditOrDebitSelectionCompleted(OrvikState previous);
    void enterMagstripeOnlinePin(OrvikState previous);
    void enterIdVerificationComplete(OrvikState previous);
    void enterForcedAcceptanceComplete(OrvikState previous);
    void enterDeferredAuthorizationComplete(OrvikState previous);
    // The card asked for another way: a stripe after a failed chip, a chip or stripe after a
    // contactless read, as far as the configuration allows.
    void enterEmvMsrFallback(OrvikState previous);
    void enterICCRequestedByContactless(OrvikState previous);
    void enterICCOrSwipeRequestedByContactless(OrvikState previous);
    // The start of a sale or of a card-details read: the pad reset, the card asked for (after the
    // amount's confirmation and gratuity where a gratuity is asked for).
    void enterStart(OrvikState previous);
    void enterGetCardDetails(OrvikState previous);
    void enterGetCardDetailsStart(OrvikState previous);
    void enterGetCardDetailsContactlessStart(OrvikState previous);
    void enterStartContactlessTransaction(OrvikState previous);
    void enterEmvStart(OrvikState previous);
    void enterGetCardDetailsComplete(OrvikState previous);
    // A card arrived: a chip inserted, a stripe swiped.
    void enterEmvCardInserted(OrvikState previous);
    void enterCardInsertedSwiped(OrvikState previous);
    void enterAmountConfirmed(OrvikState previous);
    void enterCreditOrDebitSelection(OrvikState previous);
    void enterTerminalRiskManagement(OrvikState previous);
    void enterOnlineAuthorisation(OrvikState previous);
    void enterOnlineAuthComplete(OrvikState previous);
    // The end of the transaction: its closing display, record and outcome; a terminate ends it at once
    // when no card was read, or completes it declined.
    void enterComplete(OrvikState previous);
    void enterTerminate(OrvikState previous);
    OrvikCompletionDisplay completionDisplay(const TransactionCheckList& checks) const;
    static std::string completionText(const OrvikCompletionDisplay& display);
    // The operator's answers to a signature, a voice referral and a partial approval.
    void enterSignatureVerificationComplete(OrvikState previous);
    void enterVoiceReferralComplete(OrvikState previous);
    void enterPartialApprovalConfirmationComplete(OrvikState previous);
    // After the gateway's answer to a confirmation, void or notification: what the record's commit
    // state is, and whether the transaction stands.
    void enterOnlineConfComplete(OrvikState previous);
    void enterOnlineVoidComplete(OrvikState previous);
    void enterOfflineNotificationComplete(OrvikState previous);
    void enterDeferredAuthorizationNotificationComplete(OrvikState previous);
    void enterVoiceReferralNotificationComplete(OrvikState previous);

  private:
    // The pad's tags of a swiped card's masked track 2, encrypted track 2 and key serial number.
    static constexpr const char* kMaskedTrack2Key = "dfae22";
    static constexpr const char* kEncryptedTrack2Key = "dfae02";
    static constexpr const char* kKeySerialNumberKey = "dfae03";

    // The card dialogue's facts as the flow's decisions take them, and a step they answer applied: the
    // check list, the record's process type and commit state, a declined tap's tags kept aside, the
    // next state.
    OrvikFlowFacts flowFacts();
    void applyFlowStep(const OrvikFlowStep& step);
    // The swiped card's encrypted track 2, key serial number and masked track 2, taken from its items;
    // false when one of them is missing.
    bool takeStripeTrack2();
    // Whether the card's track 2 equivalent names a MasterCard or Maestro card.
    bool mastercardOrMaestro() const;
    void setApproved(bool approved);
    // The pad reset and its keyboard and card reader asked for their state, before a card is asked for.
    void resetPad();
    // The card asked for by every interface enabled; without one, the transaction ends.
    void askForCard();
    void startContactless();
    // A declined tap's tags are the transaction's again: it completes, declined.
    void abandonFallForward();
    void afterStripeAnswer();
    void afterContactlessRefund();
    bool contactlessCard() const;
    // A chip, stripe or contactless sale or refund whose amount the host's rules ask confirmed.
    bool amountConfirmationDue() const;

    // The gateway took the request, or it was stored to go later: whether the transaction stands, and
    // clears the errors of a request stored.
    bool requestTaken();

    OrvikTransactionDriver& driver_;
    Request request_;
    Data data_;
};

}  // namespace vendamo
