// The driver's state machine: the entry work of every state, the answers to each command type and the
// events the pad reports on its own. Runs on the write thread only.
#include <array>
#include <ctime>

#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/semaphore.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad-drivers/bluepad50_responses.h"
#include "tillora/pinpad-drivers/bluepad50_shared.h"
#include "tillora/pinpad-drivers/bluepad50_transaction_record.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// Indexed by command type when processResponseMessage logs an answer, so the order has to follow
// the command type values. A type outside the table is still dispatched, only without a name in
// the log.
constexpr std::array<std::string_view, 17> kCommandNames{
    "StartTransaction",
    "ContinueTransaction",
    "StartContactlessTransaction",
    "Abort",
    "GetInformation",
    "DisplayText",
    "GetDateAndTime",
    "SetDateAndTime",
    "RetrieveNumber",
    "SetLanguage",
    "Restart",
    "CardStatus",
    "KeyboardStatus",
    "StartFileLoad",
    "WriteFile",
    "EndFileLoad",
    "KeyStatus",
};

// Process updates of the entry work (the host's progress codes).
constexpr std::int32_t kUpdateTransactionStarted = StartingTransaction;
constexpr std::int32_t kUpdateOnlineAuthorisation = OnlineAuthorisation;
constexpr std::int32_t kUpdateCardEntryPrompted = CardEntryPrompted;
constexpr std::int32_t kUpdateCardInserted = SmartcardInserted;
constexpr std::int32_t kUpdateCardSwiped = CardSwiped;
constexpr std::int32_t kUpdateAmountConfirmation = AmountConfirmationStarted;
constexpr std::int32_t kUpdateAmountConfirmed = AmountConfirmationCompleted;
constexpr std::int32_t kUpdateGratuityStarted = GratuityStarted;
constexpr std::int32_t kUpdateGratuityCompleted = GratuityCompleted;

// Reads the pad's date and time as local time of the host. The C structure counts years from 1900
// and months from 0, so March 2024 goes in as 124 and 2.
std::chrono::system_clock::time_point localTime(const Bluepad50DateTime& d) {
    std::tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_sec = d.second;
    // A negative value makes mktime work out daylight saving for that date; a fixed 0 would put
    // summer times an hour off and make enterSystemClockUpdate see a difference that is not there.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The reverse of localTime, used to write the host's time to the pad, so both directions have to
// stay in local time.
Bluepad50DateTime dateTimeOf(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

// A state's log line without its "Set state: " lead.
std::string_view bareName(std::string_view logged) {
    // "Set state: Idle" gives "Idle". Extra blanks after the colon are skipped, as some names in
    // the table have two; a text without a colon comes back whole, and one with nothing after it
    // comes back empty.
    const auto colon = logged.find(':');
    if (colon == std::string_view::npos) return logged;
    const auto first = logged.find_first_not_of(' ', colon + 1);
    return first == std::string_view::npos ? std::string_view() : logged.substr(first);
}

// A card event in one of these steps belongs to the transaction under way.
bool transactionStep(Bluepad50Step step) {
    return step == Bluepad50Step::Transaction || step == Bluepad50Step::OperatorQuestion;
}

}  // namespace

// Commands and actions share one queue, so clearing it in enterTerminate, enterComplete or
// enterCloseConnection drops waiting actions such as a gateway request along with unsent commands.
void Bluepad50::queueCommand(Bluepad50Command command) {
    commandQueue_.addObject(std::make_shared<Bluepad50Command>(std::move(command)));
}

void Bluepad50::queueAction(std::int32_t type) {
    commandQueue_.addObject(std::make_shared<Bluepad50Action>(type));
}

void Bluepad50::queueTextLines(const std::vector<std::string>& lines, std::string_view codeTable) {
    queueCommand(Bluepad50Commands::getDisplayTextCommandCodeTable(lines, codeTable));
}

void Bluepad50::queueText(std::string_view key) {
    const auto lines = pinPadPrompts_->getPrompt(key);
    // A key without a prompt queues nothing, so callers need no check of their own, but they also
    // must not count on an answer to the text coming back.
    if (!lines) return;
    queueTextLines(*lines, pinPadPrompts_->getCodeTable(key));
}

// Builds either start command from the same transaction data, so a tapped and an inserted card are
// asked for the same amount, gratuity and type. A missing currency or country goes in as an empty
// string and is not reported here.
Bluepad50Command Bluepad50::startCommand(bool contactless) const {
    const auto snapshot = properties();
    const auto money = currency();
    const std::string currencyCode = money ? money->numericCode() : "";
    const std::string country = snapshot->countryCode().value_or("");
    const bool noCvm = snapshot->noCvmRefundsSupported();
    const int type = static_cast<int>(transaction_.transactionType);
    return contactless
               ? Bluepad50Commands::
                     getStartContactlessTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
                         transaction_.amount, gratuity_, type, currencyCode, country, noCvm)
               : Bluepad50Commands::
                     getStartTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
                         transaction_.amount, gratuity_, type, currencyCode, country, noCvm);
}

// Ends a start-up that cannot go on, with one failure report followed by the close. The closing
// state's entry work runs inside the setState call, so callers have to return straight afterwards
// and must not choose another state.
void Bluepad50::startupFailure(const vplatform::Error& error) {
    // A check has no start-up to fail: its own delegate hears the failure, and the close that
    // follows must not report the check as passed.
    if (configurationCheckOnly()) {
        checkFailed_ = true;
        pinPadCheckListenerConnectionCheckCompletedError(false, error);
    } else {
        pinpadDelegateInitialisationCompletedError(false, error);
    }
    setState(Bluepad50StateCloseConnection);
}

// The single description of the machine: each row gives a state its log line, its kind of step,
// its entry method and the states it may lead to. A row with nullptr as its entry method names an
// action instead, which setState queues. The targets also cover moves made by the answer handlers
// and by events, not only those in the entry methods.
const Bluepad50::StateTable& Bluepad50::stateTable() {
    using Next = StateTable::Targets;
    // What the answer to a card command (a start or a continue) leads to: the outcome template or the
    // device error decides. Taken in the states such a command may still be waiting in.
    static constexpr Next kAfterCardCommand{Bluepad50StateAmountConfirmation,
                                            Bluepad50StateOnlineAuthorisation,
                                            Bluepad50StateComplete,
                                            Bluepad50StateOnlineVoid,
                                            Bluepad50StatePartialApprovalConfirmation,
                                            Bluepad50StateSignatureVerification,
                                            Bluepad50StateOnlineConfirmation,
                                            Bluepad50StateIdVerification,
                                            Bluepad50StateOfflineNotification,
                                            Bluepad50StateIccOrSwipeRequestedByContactless,
                                            Bluepad50StateVoiceReferral,
                                            Bluepad50StateEMVFallback,
                                            Bluepad50StateTerminate};
    // A card presented while one is awaited: taken, or refused.
    static constexpr Next kCardForSale{Bluepad50StateCardInserted, Bluepad50StateCardSwiped,
                                       Bluepad50StateTerminate};
    // A new setState call needs its target listed in the row of the state it leaves, or in the
    // exits of that row's step; otherwise setState refuses the move and the machine stays where it
    // was. Sums of target sets join them, so Start accepts gratuity, contactless start and the
    // three targets of kCardForSale.
    static constexpr StateTable::Row kRows[] = {
        {Bluepad50StateIdle, "Set state: Idle", Bluepad50Step::Idle, &Bluepad50::enterIdle,
         Next{Bluepad50StateStart, Bluepad50StateTransactionConfiguration}},
        {Bluepad50StateStart, "Set state: Start", Bluepad50Step::Transaction, &Bluepad50::enterStart,
         Next{Bluepad50StateStartGratuity, Bluepad50StateContactlessStart} + kCardForSale},
        {Bluepad50StateContactlessStart, "Set State: Contactless Start", Bluepad50Step::Transaction,
         &Bluepad50::enterContactlessStart,
         Next{Bluepad50StateContactlessStart} + kCardForSale + kAfterCardCommand},
        {Bluepad50StateComplete, "Set state: Complete", Bluepad50Step::Transaction, &Bluepad50::enterComplete,
         Next{Bluepad50StateIdle}},
        {Bluepad50StateTerminate, "Set state: Terminate", Bluepad50Step::Transaction,
         &Bluepad50::enterTerminate, Next{Bluepad50StateIdle, Bluepad50StateComplete}},
        {Bluepad50StateCloseConnection, "Set state: Close Connection", Bluepad50Step::Settled,
         &Bluepad50::enterCloseConnection, Next{}},
        {Bluepad50StateRestart, "Set state: Restart", Bluepad50Step::Settled, &Bluepad50::enterRestart,
         Next{}},
        {Bluepad50StateCardSwiped, "Set state: Card Swiped", Bluepad50Step::Transaction,
         &Bluepad50::enterCardSwiped,
         Next{Bluepad50StateAmountConfirmation, Bluepad50StateOnlineAuthorisation}},
        {Bluepad50StateCardInserted, "Set state: Card Inserted", Bluepad50Step::Transaction,
         &Bluepad50::enterCardInserted, Next{Bluepad50StateAmountConfirmation, Bluepad50StateStartEMV}},
        {Bluepad50StateAmountConfirmation, "Set state: Amount Confirmation", Bluepad50Step::Transaction,
         &Bluepad50::enterAmountConfirmation,
         Next{Bluepad50StateAmountConfirmed, Bluepad50StateComplete} + kAfterCardCommand},
        {Bluepad50StateAmountConfirmed, "Set state: Amount Confirmed", Bluepad50Step::Transaction,
         &Bluepad50::enterAmountConfirmed,
         Next{Bluepad50StateStartGratuity, Bluepad50StateStartEMV, Bluepad50StateSignatureVerification,
              Bluepad50StateOfflineNotification, Bluepad50StateOnlineAuthorisation}},
        {Bluepad50StateStartEMV, "Set state: Start EMV", Bluepad50Step::Transaction,
         &Bluepad50::enterStartEMV, kAfterCardCommand},
        {Bluepad50StateEMVFallback, "Set state: EMV Fallback", Bluepad50Step::Transaction,
         &Bluepad50::enterEMVFallback, Next{Bluepad50StateOnlineAuthorisation}},
        {Bluepad50StateIccOrSwipeRequestedByContactless, "Set State: ICC or Swipe Requested by Contactless",
         Bluepad50Step::Transaction, &Bluepad50::enterIccOrSwipeRequestedByContactless,
         Next{Bluepad50StateComplete} + kCardForSale},
        {Bluepad50StateOnlineAuthorisation, "Set state: Online Authorisation", Bluepad50Step::Transaction,
         &Bluepad50::enterOnlineAuthorisation,
         Next{Bluepad50StateOnlineAuthorisationComplete} + kAfterCardCommand},
        {Bluepad50StateOnlineAuthorisationComplete, "Set state: Online Authorisation Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterOnlineAuthorisationComplete,
         Next{Bluepad50StateComplete, Bluepad50StateOnlineVoid, Bluepad50StatePartialApprovalConfirmation,
              Bluepad50StateSignatureVerification, Bluepad50StateOnlineConfirmation,
              Bluepad50StateVoiceReferral} +
             kAfterCardCommand},
        {Bluepad50StateOnlineConfirmation, "Set state: Online Confirmation", Bluepad50Step::Transaction,
         nullptr, Next{Bluepad50StateOnlineConfirmationComplete}, Bluepad50ActionOnlineConfirmation},
        {Bluepad50StateOnlineConfirmationComplete, "Set state: Online Confirmation Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterOnlineConfirmationComplete,
         Next{Bluepad50StateComplete}},
        {Bluepad50StateOnlineVoid, "Set state: Online Void", Bluepad50Step::Transaction, nullptr,
         Next{Bluepad50StateOnlineVoidComplete}, Bluepad50ActionOnlineVoid},
        {Bluepad50StateOnlineVoidComplete, "Set state: Online Void Complete", Bluepad50Step::Transaction,
         &Bluepad50::enterOnlineVoidComplete, Next{Bluepad50StateComplete}},
        {Bluepad50StateOfflineNotification, "Set state: Offline Notification", Bluepad50Step::Transaction,
         nullptr, Next{Bluepad50StateOfflineNotificationComplete}, Bluepad50ActionOfflineNotification},
        {Bluepad50StateOfflineNotificationComplete, "Set state: Offline Notification Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterOfflineNotificationComplete,
         Next{Bluepad50StateComplete}},
        {Bluepad50StateSignatureVerification, "Set state: Signature Verification",
         Bluepad50Step::OperatorQuestion, nullptr, Next{Bluepad50StateSignatureVerificationComplete},
         Bluepad50ActionSignatureVerificationCallback},
        {Bluepad50StateSignatureVerificationComplete, "Set state: Signature Verification Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterSignatureVerificationComplete,
         Next{Bluepad50StateComplete, Bluepad50StateVoiceReferralNotification, Bluepad50StateOnlineVoid,
              Bluepad50StateOfflineNotification, Bluepad50StateIdVerification,
              Bluepad50StateOnlineConfirmation}},
        {Bluepad50StateVoiceReferral, "Set state: Voice Referral", Bluepad50Step::OperatorQuestion, nullptr,
         Next{Bluepad50StateVoiceReferralComplete}, Bluepad50ActionVoiceReferralCallback},
        {Bluepad50StateVoiceReferralComplete, "Set state: Voice Referral Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterVoiceReferralComplete,
         Next{Bluepad50StateVoiceReferralNotification, Bluepad50StateSignatureVerification}},
        {Bluepad50StateVoiceReferralNotification, "Set state: Voice Referral Notification",
         Bluepad50Step::Transaction, nullptr, Next{Bluepad50StateVoiceReferralNotificationComplete},
         Bluepad50ActionVoiceReferral},
        {Bluepad50StateVoiceReferralNotificationComplete, "Set state: Voice Referral Notification Complete",
         Bluepad50Step::Transaction, &Bluepad50::enterVoiceReferralNotificationComplete,
         Next{Bluepad50StateComplete}},
        {Bluepad50StateIdVerification, "Set state: IdVerification", Bluepad50Step::OperatorQuestion, nullptr,
         Next{Bluepad50StateIdVerificationComplete}, Bluepad50ActionIdVerificationCallback},
        {Bluepad50StateIdVerificationComplete, "Set state: IdVerificationComplete",
         Bluepad50Step::Transaction, &Bluepad50::enterIdVerificationComplete,
         Next{Bluepad50StateOnlineConfirmation, Bluepad50StateOnlineVoid}},
        {Bluepad50StateSystemClockCheck, "Set state: System Clock Check", Bluepad50Step::StartUp,
         &Bluepad50::enterSystemClockCheck,
         Next{Bluepad50StateSystemClockUpdate, Bluepad50StateSystemClockUpdateComplete}},
        {Bluepad50StateSystemClockUpdate, "Set state: System Clock Update", Bluepad50Step::StartUp,
         &Bluepad50::enterSystemClockUpdate, Next{Bluepad50StateSystemClockUpdateComplete}},
        {Bluepad50StateSystemClockUpdateComplete, "Set state:  System Clock Update Complete",
         Bluepad50Step::StartUp, &Bluepad50::enterSystemClockUpdateComplete,
         Next{Bluepad50StateGetFileVersions}},
        {Bluepad50StateGetFileVersions, "Set state: Get File Versions", Bluepad50Step::StartUp,
         &Bluepad50::enterGetFileVersions, Next{Bluepad50StateConfigurationCheck}},
        {Bluepad50StateVerifyFileVersions, "Set state: Verify File Versions", Bluepad50Step::StartUp,
         &Bluepad50::enterVerifyFileVersions, Next{Bluepad50StateConfigUpdateVerification}},
        {Bluepad50StateConfigurationCheck, "Set state: Configuration Check", Bluepad50Step::StartUp,
         &Bluepad50::enterConfigurationCheck,
         Next{Bluepad50StateSoftwareFileUpdate, Bluepad50StateConfigurationFileUpdate,
              Bluepad50StateConfigurationFileUpdateComplete}},
        {Bluepad50StateConfigUpdateVerification, "Set state: ConfigUpdateVerification",
         Bluepad50Step::StartUp, &Bluepad50::enterConfigUpdateVerification,
         Next{Bluepad50StateConfigurationFileUpdateComplete}},
        {Bluepad50StateLanguageSelection, "Set state: Language Selection", Bluepad50Step::StartUp,
         &Bluepad50::enterLanguageSelection, Next{Bluepad50StateKeyStatusCheck}},
        {Bluepad50StateTransactionConfiguration, "Set State: Transaction Configuration",
         Bluepad50Step::Transaction, &Bluepad50::enterTransactionConfiguration, Next{Bluepad50StateStart}},
        {Bluepad50StateConfigurationFileUpdate, "Set state: Configuration File Update",
         Bluepad50Step::StartUp, &Bluepad50::enterConfigurationFileUpdate,
         Next{Bluepad50StateVerifyFileVersions}},
        {Bluepad50StateConfigurationFileUpdateComplete, "Set state: Configuration File Update Complete",
         Bluepad50Step::StartUp, &Bluepad50::enterConfigurationFileUpdateComplete,
         Next{Bluepad50StateLanguageSelection}},
        {Bluepad50StateSoftwareFileUpdate, "Set state: Software File Update", Bluepad50Step::StartUp,
         &Bluepad50::enterSoftwareFileUpdate, Next{Bluepad50StateRestart}},
        {Bluepad50StateKeyStatusCheck, "Set state: Key Status Check", Bluepad50Step::StartUp,
         &Bluepad50::enterKeyStatusCheck, Next{Bluepad50StateKeyStatusCheckComplete}},
        {Bluepad50StateKeyStatusCheckComplete, "Set state: Key Status Check Complete", Bluepad50Step::StartUp,
         &Bluepad50::enterKeyStatusCheckComplete, Next{Bluepad50StateIdle}},
        {Bluepad50StateStartGratuity, "Set state:  Start Gratuity", Bluepad50Step::Transaction,
         &Bluepad50::enterStartGratuity, Next{Bluepad50StateRequestGratuity, Bluepad50StateGratuityComplete}},
        {Bluepad50StateRequestGratuity, "Set state: Request Gratuity", Bluepad50Step::Transaction,
         &Bluepad50::enterRequestGratuity, Next{Bluepad50StateGratuityComplete}},
        {Bluepad50StateGratuityComplete, "Set state: Gratuity Complete", Bluepad50Step::Transaction,
         &Bluepad50::enterGratuityComplete, Next{Bluepad50StateStart}},
        {Bluepad50StatePartialApprovalConfirmation, "Set state: PartialApprovalConfirmation",
         Bluepad50Step::OperatorQuestion, nullptr, Next{Bluepad50StatePartialApprovalConfirmationComplete},
         Bluepad50ActionPartialApprovalCallback},
        {Bluepad50StatePartialApprovalConfirmationComplete, "Set state: PartialApprovalConfirmationComplete",
         Bluepad50Step::Transaction, &Bluepad50::enterPartialApprovalConfirmationComplete,
         Next{Bluepad50StateOnlineVoid, Bluepad50StateSignatureVerification,
              Bluepad50StateOnlineConfirmation}},
    };
    // Every step of a transaction may end in a terminate (a cancel key, the answer to an abort, a device
    // error), a void of an approval the terminate comes after, or the void a lost link leaves behind;
    // every start-up step may fail, which closes the connection.
    static constexpr StateTable::StepExits kExits[] = {
        {Bluepad50Step::Transaction,
         Next{Bluepad50StateTerminate, Bluepad50StateOnlineVoid, Bluepad50StateOnlineVoidComplete}},
        {Bluepad50Step::OperatorQuestion,
         Next{Bluepad50StateTerminate, Bluepad50StateOnlineVoid, Bluepad50StateOnlineVoidComplete}},
        {Bluepad50Step::StartUp, Next{Bluepad50StateCloseConnection}},
    };
    // A link that comes back starts the start-up again from wherever the machine was left.
    static constexpr StateTable kTable{
        kRows,
        kExits,
        {Next{Bluepad50StateSystemClockCheck}, Bluepad50StateIdle,
         Next{Bluepad50StateIdle, Bluepad50StateCloseConnection, Bluepad50StateRestart}}};
    // States 0 to 48 make 49 rows. Adding or removing a state without its row, or without changing
    // this number, stops the build instead of failing at the pad.
    static_assert(kTable.wellFormed() && kTable.size() == 49);
    return kTable;
}

// A number without a row counts as Settled, so transactionStep is false for it and late card
// answers are dropped.
Bluepad50Step Bluepad50::stepOf(std::int32_t state) {
    const auto* row = stateTable().row(state);
    return row ? row->step : Bluepad50Step::Settled;
}

// The gate for moves of the machine: it checks the move against the table, stores the new state
// and then runs that state's entry work before returning. Entry methods call setState themselves,
// so one call can run through a whole chain; code after such a call runs when the chain has come
// to rest, possibly several states further on.
void Bluepad50::setState(std::int32_t s) {
    const auto* row = stateTable().row(s);
    // An unknown number is only logged. The current state stays, and the refusal counter does not
    // move.
    if (!row) {
        log("Set state: default");
        return;
    }
    const std::int32_t current = state_.load();
    // A refused move runs no entry work and gives the caller no sign, so code after setState must
    // not assume that the state was reached.
    if (!stateTable().allows(current, s)) {
        // The numbers stay in the line: they are what the pad's traces and the host's logs show.
        const auto* from = stateTable().row(current);
        vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag,
                       "State change refused: " + std::to_string(current) + " " +
                           std::string(from ? bareName(from->name) : std::string_view()) + " -> " +
                           std::to_string(s) + " " + std::string(bareName(row->name)));
        ++refusedStateChanges_;
        return;
    }
    // The new state is stored before the entry work runs, because a setState nested in that work
    // is checked against it. Stored afterwards, the nested move would be checked from the old
    // state, and the outer call would then overwrite its result.
    const auto previous = static_cast<Bluepad50State>(state_.exchange(s));
    // The operator questions' states log without the driver's prefix.
    if (s == Bluepad50StateIdVerification || s == Bluepad50StateIdVerificationComplete ||
        s == Bluepad50StatePartialApprovalConfirmation ||
        s == Bluepad50StatePartialApprovalConfirmationComplete)
        vplatform::log(vplatform::LogLevel::Info, "Bluepad50", row->name);
    else
        log(row->name);
    // States that wait for the gateway or the operator have no entry method. Their action is
    // queued rather than run here, so commands queued earlier are not bypassed.
    if (row->enter) {
        (this->*row->enter)(previous);
    } else {
        queueAction(*row->action);
    }
}

// Asks for a card through the interfaces that are enabled. The state stays as it is, and the next
// move comes from a card event. The last argument is false for a first prompt;
// processEMVCommandErrors passes true for a repeated one.
void Bluepad50::startTransaction() {
    const auto snapshot = properties();
    const auto command = Bluepad50Utils::getDisplayTextForStartTransaction(
        contactlessEnabled_, snapshot->emvEnabled(), snapshot->magstripeEnabled(), *pinPadPrompts_, false);
    // No command means that no usable interface is left to prompt for, so waiting for a card would
    // never end.
    if (!command) {
        addError(kErrorNoCardInterface);
        setState(Bluepad50StateTerminate);
        return;
    }
    queueCommand(*command);
    delegateProcessUpdated(kUpdateCardEntryPrompted);
}

// Fits the confirmation prompt, the total and the cancel hint into four display lines, however
// many lines the translated prompts take.
void Bluepad50::showAmount() {
    const auto money = currency();
    // The total includes the gratuity. Without a currency there is no symbol, and two decimal
    // places are assumed.
    const std::string amountText = (money ? money->charCode() : std::string()) +
                                   TransactionUtils::getTotalAmountMajorGratuityExponent(
                                       transaction_.amount, gratuity_, money ? money->exponent() : 2);
    // A missing prompt becomes one empty line, so c[0] and k[0] below exist in that case too.
    const auto c = pinPadPrompts_->getPrompt(TLRPromptPleaseConfirmAmount).value_or(PromptLines{""});
    const auto k = pinPadPrompts_->getPrompt(TLRPromptPressCToCancel).value_or(PromptLines{""});
    std::vector<std::string> lines;
    // The amount gets a line to itself while there is room. With two confirmation lines and one
    // cancel line the display shows c[0], c[1], the amount and k[0]; with two of each, the amount
    // moves to the end of c[1] to stay within four lines.
    if (c.size() < 2 && k.size() < 2)
        lines = {c[0], amountText, "", k[0]};
    else if (c.size() < 2)
        lines = {c[0], amountText, k[0], k[1]};
    else if (k.size() < 2)
        lines = {c[0], c[1], amountText, k[0]};
    else
        lines = {c[0], c[1] + " " + amountText, k[0], k[1]};
    // One display command carries one code table for all of its lines. When the two prompts name
    // different tables, the general one from TLRPromptCodeTable is used, or "0" if there is none.
    std::string table = pinPadPrompts_->getCodeTable(TLRPromptPleaseConfirmAmount);
    if (table != pinPadPrompts_->getCodeTable(TLRPromptPressCToCancel)) {
        const auto codeTable = pinPadPrompts_->getPrompt(TLRPromptCodeTable);
        table = codeTable && !codeTable->empty() ? (*codeTable)[0] : "0";
    }
    queueTextLines(lines, table);
}

// Runs within the setState call of the state that ends a transaction or start-up, so the idle
// threads are set up and the library is released before that state reports its result to the host.
void Bluepad50::enterIdle(Bluepad50State previous) {
    setUpIdleThreads(previous);
    session_.releaseLibrary();
}

// Runs twice when a gratuity is asked for: the first pass leaves for StartGratuity, and
// enterGratuityComplete comes back here for the card prompt. Both status queries are therefore
// queued on each pass.
void Bluepad50::enterStart(Bluepad50State) {
    delegateProcessUpdated(kUpdateTransactionStarted);
    queueCommand(Bluepad50Commands::getKeyboardStatusCommand());
    // A card already in the slot causes no new event, so its status is asked for;
    // processCardStatusResponse then takes it as if it had just been inserted.
    queueCommand(Bluepad50Commands::getCardStatusCommand());
    if (gratuityRequired())
        setState(Bluepad50StateStartGratuity);
    else
        startTransaction();
}

// The answer arrives in answerCardCommand, while a card inserted or swiped in the meantime leaves
// this state through the table's kCardForSale targets.
void Bluepad50::enterContactlessStart(Bluepad50State) { queueCommand(startCommand(true)); }

// Ends a transaction early. With card data it goes on to Complete, so that a declined record and
// receipt exist; without it there is nothing to record, and the host gets a null result with the
// collected errors.
void Bluepad50::enterTerminate(Bluepad50State) {
    // Cleared before the text is queued; the other way round the termination message would be lost
    // with the rest.
    commandQueue_.removeAllObjects();
    queueText(TLRPromptTransactionTerminated);
    // A swipe counts only with all three parts present: track 2, its masked form and the key
    // serial number.
    const bool swipe = track2_ && maskedTrack2_ && dukptKsn_;
    if (!hasIccData() && !swipe) {
        setState(Bluepad50StateIdle);
        // Set before the delegate is called, so the flag already stands while the host handles the
        // result.
        resultReported_ = true;
        delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
        return;
    }
    // enterComplete derives the result and the display text from this flag, so an approval given
    // earlier has to be withdrawn before the move.
    updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
    setState(Bluepad50StateComplete);
}

// Also the regular end of a configuration check, which is why success is reported here.
// checkFailed_ keeps a check that startupFailure has already reported from being reported a second
// time as passed.
void Bluepad50::enterCloseConnection(Bluepad50State) {
    commandQueue_.removeAllObjects();
    close();
    session_.releaseLibrary();
    if (configurationCheckOnly() && !checkFailed_)
        pinPadCheckListenerConnectionCheckCompletedError(true, std::nullopt);
}

// The host is told first, because the connection is about to go away through the pad's own restart
// and not through a fault.
void Bluepad50::enterRestart(Bluepad50State) {
    pinpadDelegateRebootingDevice(true);
    queueCommand(Bluepad50Commands::getRestartCommand());
}

void Bluepad50::enterCardSwiped(Bluepad50State) {
    delegateProcessUpdated(kUpdateCardSwiped);
    // Set before amountConfirmationRequired is asked, because that rule reads the interface type
    // held by the driver.
    setInterfaceType(2);
    setState(amountConfirmationRequired() ? Bluepad50StateAmountConfirmation
                                          : Bluepad50StateOnlineAuthorisation);
}

// Expects interface type 1 to be set already, as processCardStatusResponse does before it enters
// this state. The EMV start is held back while the amount still has to be confirmed, since the
// start command begins the card's processing.
void Bluepad50::enterCardInserted(Bluepad50State) {
    delegateProcessUpdated(kUpdateCardInserted);
    setState(amountConfirmationRequired() ? Bluepad50StateAmountConfirmation : Bluepad50StateStartEMV);
}

// Shows the amount and stays in this state; a later event, such as a key press, moves the machine
// on.
void Bluepad50::enterAmountConfirmation(Bluepad50State) {
    showAmount();
    delegateProcessUpdated(kUpdateAmountConfirmation);
}

// Records the confirmation and picks up the transaction at the point where it was interrupted,
// which differs by card entry.
void Bluepad50::enterAmountConfirmed(Bluepad50State) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.amountConfirmationComplete = true; });
    delegateProcessUpdated(kUpdateAmountConfirmed);
    // The gratuity comes before anything is sent to the card or the gateway, because it changes
    // the total; the way back leads through Start.
    if (gratuityRequired()) {
        setState(Bluepad50StateStartGratuity);
        return;
    }
    queueText(TLRPromptProcessingTransaction);
    const auto c = checklist();
    // A chip card has not begun its EMV processing yet, so that starts now. A tapped card has
    // already given its outcome, so its signature and offline flags are known. The signature is
    // tested before the offline case, because signatureDecision leads on to the offline
    // notification by itself. What is left, such as a swipe, goes online.
    if (interfaceType() == 1)
        setState(Bluepad50StateStartEMV);
    else if (isContactless() && c.signatureRequired && !c.signatureCompleted)
        setState(Bluepad50StateSignatureVerification);
    else if (isContactless() && c.isOffline)
        setState(Bluepad50StateOfflineNotification);
    else
        setState(Bluepad50StateOnlineAuthorisation);
}

// The answer comes back through answerCardCommand, as an outcome template or as a device error.
void Bluepad50::enterStartEMV(Bluepad50State) { queueCommand(startCommand(false)); }

// Asks for the card to be swiped after its chip could not be used. The table leads from here to
// OnlineAuthorisation and not to CardSwiped, so a swipe taken in this state does not pass through
// enterCardSwiped and its amount confirmation.
void Bluepad50::enterEMVFallback(Bluepad50State) {
    queueText(TLRPromptPleaseRemoveAndSwipe);
    updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
}

// Continues a transaction that contactless could not finish, either after a device error or after
// a decline that allows another entry.
void Bluepad50::enterIccOrSwipeRequestedByContactless(Bluepad50State) {
    const auto snapshot = properties();
    // The tap's interface type is cleared, so the next card sets its own and nothing treats it as
    // contactless.
    setInterfaceType(0);
    // The first argument is false whatever contactlessEnabled_ says, so the prompt does not invite
    // another tap.
    const auto command = Bluepad50Utils::getDisplayTextForStartTransaction(
        false, snapshot->emvEnabled(), snapshot->magstripeEnabled(), *pinPadPrompts_, false);
    if (!command) {
        addError(kErrorNoCardEntryEnabled);
        setState(Bluepad50StateTerminate);
        return;
    }
    queueCommand(*command);
    delegateProcessUpdated(kUpdateCardEntryPrompted);
}

// The processing text is queued ahead of the action, so the display changes before the gateway
// request, which may take a while, is started.
void Bluepad50::enterOnlineAuthorisation(Bluepad50State) {
    queueText(TLRPromptProcessingTransaction);
    delegateProcessUpdated(kUpdateOnlineAuthorisation);
    queueAction(Bluepad50ActionOnlineAuthorisation);
}

void Bluepad50::enterOnlineAuthorisationComplete(Bluepad50State) {
    // Set before the next state is chosen: answerAbort and the outcome decision both read it to
    // tell an approval that needs a void from a transaction that never went online.
    updateTransactionCheckList([](TransactionCheckList& c) { c.onlineAuthCompleted = true; });
    recordHonourWithID();
    onlineAuthorisationComplete();
}

// The transaction counts as committed only when the confirmation itself was approved. A missing or
// refused answer leaves transactionState_ as it was, but the transaction still completes.
void Bluepad50::enterOnlineConfirmationComplete(Bluepad50State) {
    if (confResponse_ && confResponse_->onlineResultCode() == kOnlineResultApproved)
        transactionState_ = kTransactionStateCommitted;
    setState(Bluepad50StateComplete);
}

// A void without an approving answer, which includes one that never came, is recorded as
// uncommitted. The host can then tell that the gateway may still hold the authorisation.
void Bluepad50::enterOnlineVoidComplete(Bluepad50State) {
    transactionState_ = voidResponse_ && voidResponse_->onlineResultCode() == kOnlineResultApproved
                            ? kTransactionStateVoid
                            : kTransactionStateUncommittedVoid;
    setState(Bluepad50StateComplete);
}

// Settles an offline transaction from the answer to its notification. No answer, or one without a
// result, makes it not approved; an approval makes it approved and committed; other result codes
// leave the approval flag and the state untouched.
void Bluepad50::enterOfflineNotificationComplete(Bluepad50State) {
    const auto answer = auth();
    if (answer)
        for (const auto& e : answer->errors()) addError(e.code);
    const std::int32_t r = answer ? answer->onlineResultCode() : kOnlineResultNone;
    if (r == kOnlineResultNone)
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
    if (r == kOnlineResultApproved) {
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = true; });
        transactionState_ = kTransactionStateCommitted;
    }
    setState(Bluepad50StateComplete);
}

// The stored details of the open signature question are removed because it has now been answered;
// the choice of the next state is left to signatureDecision.
void Bluepad50::enterSignatureVerificationComplete(Bluepad50State) {
    const auto snapshot = properties();
    updateTransactionCheckList([](TransactionCheckList& c) { c.signatureCompleted = true; });
    snapshot->setLastSignatureTransactionDetails(nullptr);
    signatureDecision();
}

// Applies the operator's answer to a voice referral. A refused referral is notified to the gateway
// as well, but without setting the approval flag.
void Bluepad50::enterVoiceReferralComplete(Bluepad50State) {
    const auto snapshot = properties();
    const auto signatureToVerify = [&](const TransactionCheckList& c) {
        // For chip and type 3 contactless cards the outcome's checklist flag decides, and for a
        // swipe the general setting does, since a swiped card gives no verification flags. Other
        // interface types ask for no signature.
        const std::uint64_t i = interfaceType();
        return ((i == 1 || i == 3) && c.signatureRequired) || (i == 2 && snapshot->signatureCheckRequired());
    };
    const auto c = checklist();
    if (!c.voiceReferralApproved) {
        setState(Bluepad50StateVoiceReferralNotification);
        return;
    }
    // The approval is not set on this path, because the signature can still be rejected;
    // signatureDecision sets it later for a referral.
    if (signatureToVerify(c)) {
        setState(Bluepad50StateSignatureVerification);
        return;
    }
    updateTransactionCheckList([](TransactionCheckList& l) { l.transactionApproved = true; });
    setState(Bluepad50StateVoiceReferralNotification);
}

// As with the online confirmation, only an approving answer commits the transaction. It completes
// either way, and the approval flag chosen earlier is not changed.
void Bluepad50::enterVoiceReferralNotificationComplete(Bluepad50State) {
    if (voiceReferralResponse_ && voiceReferralResponse_->onlineResultCode() == kOnlineResultApproved)
        transactionState_ = kTransactionStateCommitted;
    setState(Bluepad50StateComplete);
}

// Identity is the last question before the confirmation, so the approval is set here. A failed
// check voids the authorisation instead of leaving it open.
void Bluepad50::enterIdVerificationComplete(Bluepad50State) {
    if (checklist().idVerified) {
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = true; });
        setState(Bluepad50StateOnlineConfirmation);
    } else {
        setState(Bluepad50StateOnlineVoid);
    }
}

// First state of the start-up chain. answerGetDateAndTime continues it, also when the pad's clock
// cannot be read.
void Bluepad50::enterSystemClockCheck(Bluepad50State) {
    queueText(TLRPromptCheckingConfiguration);
    queueCommand(Bluepad50Commands::getGetDateAndTimeCommand());
}

// Sets the pad's clock only when it is more than 60 seconds away from the host's, in either
// direction. A pad 45 seconds ahead is left alone, and one 90 seconds behind is set.
void Bluepad50::enterSystemClockUpdate(Bluepad50State) {
    if (pedClockTime_) {
        const auto difference = pedClockTime_->first - pedClockTime_->second;
        if (difference > std::chrono::seconds(60) || difference < -std::chrono::seconds(60)) {
            log("Set state: Set System Clock");
            // The host's time is read afresh here, so the time passed since the comparison is not
            // written to the pad as an error. The state then waits for the answer, which moves it
            // on even if the pad refused the new time.
            queueCommand(Bluepad50Commands::getSetDateAndTimeCommand(dateTimeOf(vplatform::wallClockNow())));
            return;
        }
    }
    setState(Bluepad50StateSystemClockUpdateComplete);
}

void Bluepad50::enterSystemClockUpdateComplete(Bluepad50State) {
    // Dropped so that a later start-up on the same driver cannot compare against this old reading.
    pedClockTime_.reset();
    setState(Bluepad50StateGetFileVersions);
}

void Bluepad50::enterGetFileVersions(Bluepad50State) {
    queueCommand(Bluepad50Commands::getGetInformationCommand());
}

// Sends the same query as the first reading. The state is what tells answerGetInformation whether
// to go on to the configuration check or to verify a finished update.
void Bluepad50::enterVerifyFileVersions(Bluepad50State previous) { enterGetFileVersions(previous); }

// Repeats the comparison that chose the files, now on information read after the load. Anything
// still outstanding ends the start-up as a failed update; loading again would repeat without end
// on a pad that does not take a file.
void Bluepad50::enterConfigUpdateVerification(Bluepad50State) {
    const auto snapshot = properties();
    configurationFilesToUpdate_ = Bluepad50FileLoad::processGetInformationForUpdateConfigurationProperties(
        pinPadInformation_, *snapshot);
    if (!configurationFilesToUpdate_.empty()) {
        log("Config update failure");
        setState(Bluepad50StateCloseConnection);
        pinpadDelegateInitialisationCompletedError(
            false, bluepad50ErrorForErrorCode(Bluepad50FileLoad::kConfigurationUpdateFailure));
        return;
    }
    setState(Bluepad50StateConfigurationFileUpdateComplete);
}

// English is used when no terminal language is set.
void Bluepad50::enterLanguageSelection(Bluepad50State) {
    const auto snapshot = properties();
    queueCommand(Bluepad50Commands::getSetLanguageCommand(snapshot->terminalLanguage().value_or("en")));
}

// Loads the settings for this transaction type before the transaction starts. The state waits for
// the answers: answerFileLoad queues the start once the end of the load is acknowledged.
void Bluepad50::enterTransactionConfiguration(Bluepad50State) {
    const auto snapshot = properties();
    const auto commands = Bluepad50FileLoad::performTransactionConfiguration(
        static_cast<int>(transaction_.transactionType), *snapshot, contactlessConfig_);
    if (!commands) {
        addError(kErrorPinPadBusy);
        setState(Bluepad50StateTerminate);
        return;
    }
    for (const auto& command : *commands) queueCommand(command);
}

// Loads the outdated configuration files as one batch between two display texts, then lets the pad
// be queried again to verify them.
void Bluepad50::enterConfigurationFileUpdate(Bluepad50State) {
    const auto snapshot = properties();
    pinpadDelegateUpdatingConfiguration();
    const auto plan = Bluepad50FileLoad::loadInConfigurationFiles(configurationFilesToUpdate_, *snapshot,
                                                                  contactlessConfig_);
    // The list is used up by the plan. enterConfigUpdateVerification fills it anew from what the
    // pad reports afterwards.
    configurationFilesToUpdate_.clear();
    // A file the store cannot give ends the start-up once, with the pad left as it was.
    if (plan.failure) {
        startupFailure(*plan.failure);
        return;
    }
    queueText(TLRPromptUpdating);
    // answerFileLoad counts this down with each acknowledged end of file. With three files it goes
    // 3, 2, 1, 0, and the zero leads to the verification.
    numberOfConfigurationFilesToLoad_ = plan.endFileLoads;
    for (const auto& command : plan.commands) queueCommand(command);
    queueText(TLRPromptUpdateComplete);
    // With no file to end, no answer would arrive to count down, and the start-up would hang in
    // this state.
    if (plan.endFileLoads == 0) setState(Bluepad50StateVerifyFileVersions);
}

// Meeting point of the start-ups that needed no update and those whose update has been verified.
void Bluepad50::enterConfigurationFileUpdateComplete(Bluepad50State) {
    setState(Bluepad50StateLanguageSelection);
}

// Works like the configuration load with its own counter, but the last acknowledged file leads to
// a restart instead of a verification.
void Bluepad50::enterSoftwareFileUpdate(Bluepad50State) {
    const auto snapshot = properties();
    pinpadDelegateUpdatingConfiguration();
    const auto plan = Bluepad50FileLoad::loadInSoftwareFiles(softwareFilesToUpdate_, *snapshot);
    softwareFilesToUpdate_.clear();
    if (plan.failure) {
        startupFailure(*plan.failure);
        return;
    }
    queueText(TLRPromptUpdating);
    numberOfSoftwareFilesToLoad_ = plan.endFileLoads;
    for (const auto& command : plan.commands) queueCommand(command);
}

// Last question of the start-up: answerKeyStatus either completes it or fails it.
void Bluepad50::enterKeyStatusCheck(Bluepad50State) {
    queueText(TLRPromptCheckingSecurityConfiguration);
    queueCommand(Bluepad50Commands::getKeyStatusCommand());
}

// The machine is idle before success is reported, so a host that starts a transaction from within
// the callback finds the driver ready.
void Bluepad50::enterKeyStatusCheckComplete(Bluepad50State) {
    setState(Bluepad50StateIdle);
    session_.releaseLibrary();
    pinpadDelegateInitialisationCompletedError(true, std::nullopt);
}

// Only shows the question; a later event leads to the amount entry or straight to
// GratuityComplete. The prompted flag records that the question was put, whatever the answer turns
// out to be.
void Bluepad50::enterStartGratuity(Bluepad50State) {
    delegateProcessUpdated(kUpdateGratuityStarted);
    updateTransactionCheckList([](TransactionCheckList& c) { c.gratuityPrompted = true; });
    queueText(TLRPromptEnterGratuity);
}

void Bluepad50::enterRequestGratuity(Bluepad50State) {
    const auto money = currency();
    // The exponent tells the pad how many decimal places the entry has; without a currency it is
    // two, as in showAmount.
    queueCommand(Bluepad50Commands::getGratuityCommandSymbol(money ? static_cast<int>(money->exponent()) : 2,
                                                             money ? money->charCode() : ""));
}

// Takes up the transaction again with the gratuity known, after checking the new total.
void Bluepad50::enterGratuityComplete(Bluepad50State) {
    const auto snapshot = properties();
    delegateProcessUpdated(kUpdateGratuityCompleted);
    updateTransactionCheckList([](TransactionCheckList& c) { c.gratuityPrompted = true; });
    const std::int64_t maximum = snapshot->maximumAmount();
    // A maximum of -1 means no limit, and a total equal to the maximum passes. With a maximum of
    // 10000, an amount of 9500 and a gratuity of 600 make 10100 and end the transaction.
    if (maximum != -1 && maximum < transaction_.amount + gratuity_) {
        addError(kErrorAmountAboveMaximum);
        setState(Bluepad50StateTerminate);
        return;
    }
    setState(Bluepad50StateStart);
}

// Applies the operator's answer to a partial approval. A refusal voids the authorised part; an
// acceptance goes on to a needed signature or straight to the confirmation.
void Bluepad50::enterPartialApprovalConfirmationComplete(Bluepad50State) {
    const auto snapshot = properties();
    const auto signatureToVerify = [&](const TransactionCheckList& c) {
        const std::uint64_t i = interfaceType();
        return ((i == 1 || i == 3) && c.signatureRequired) || (i == 2 && snapshot->signatureCheckRequired());
    };
    const auto c = checklist();
    if (!c.partialApprovalConfirmed) {
        setState(Bluepad50StateOnlineVoid);
        return;
    }
    // The approval flag stays unset while a signature is outstanding, and signatureDecision sets
    // it if the signature is accepted.
    if (signatureToVerify(c)) {
        setState(Bluepad50StateSignatureVerification);
        return;
    }
    updateTransactionCheckList([](TransactionCheckList& l) { l.transactionApproved = true; });
    setState(Bluepad50StateOnlineConfirmation);
}

// Judges the pad from what it reported about itself: it stores the pad's identity, rejects a pad
// in the wrong environment and chooses the updates to load. The identity is stored first, so it is
// known even when one of the later checks ends the start-up.
void Bluepad50::enterConfigurationCheck(Bluepad50State) {
    const auto snapshot = properties();
    const auto& info = pinPadInformation_;
    const bool hasContactlessReader = Bluepad50Utils::contactlessEnabled(info);
    TilloraLocalProperties::sharedInstance().setContactlessDevice(hasContactlessReader);
    OptionalText firmwareVersion;
    if (const auto app = info.find(TLRBluepad50GetInfoPaymentApp))
        firmwareVersion = Bluepad50Utils::getFileVersion(*app);
    CEXPointOfInteraction poi;
    poi.setMake(std::string("Datecs"));
    poi.setModel(std::string(hasContactlessReader ? "BluePad-50 Ctls" : "BluePad-50"));
    // A pad that does not report its serial number leaves the field unset and does not fail the
    // start-up.
    if (const auto serial = info.find(TLRBluepad50GetInfoTerminalSerialNumber)) {
        poi.setSerialNumber(Bluepad50Utils::hexStringToIntString(vplatform::hex::encode(*serial)));
    }
    if (const auto name = info.find(TLRBluepad50GetInfoTerminalName))
        poi.setFirmwareName(Bluepad50Utils::convertBytesToString(*name));
    poi.setFirmwareVersion(firmwareVersion);
    vplatform::Value archive = vplatform::Value::object();
    poi.encodeWithCoder(archive);
    snapshot->setPoiInformation(archive);
    // A failed save is passed over on purpose here: it does not stop the pad from being used.
    std::optional<vplatform::Error> ignored;
    snapshot->saveInternalPropertiesSavePublic(&ignored, false);

    // A configuration check ends here, with the close reporting its success. It never gets to the
    // environment test or to any update, so it does not change the pad.
    if (configurationCheckOnly()) {
        if (firmwareVersion) {
            snapshot->setKernelVersionOnPinPad(firmwareVersion);
            snapshot->saveInternalPropertiesSavePublic(&ignored, false);
        }
        setState(Bluepad50StateCloseConnection);
        return;
    }
    const auto environment = info.find(TLRBluepad50GetInfoDeviceEnvironment);
    // Without the environment value the next test could not be made, so the pad is refused rather
    // than taken as a test device.
    if (!environment || environment->empty()) {
        startupFailure(kErrorStartupSoftwareIncompatible);
        return;
    }
    const bool live = (*environment)[0] == 1;
    // Refused both ways: a test pad in live mode and a live pad outside it.
    if (live != snapshot->liveMode()) {
        startupFailure(kErrorStartupEnvironmentMismatch);
        return;
    }
    // Needs both the reader in the pad and the setting; the card prompts read this flag from now
    // on.
    contactlessEnabled_ = hasContactlessReader && snapshot->contactlessEnabled();
    softwareFilesToUpdate_ =
        Bluepad50FileLoad::processGetInformationForUpdateSoftwareProperties(pinPadInformation_, *snapshot);
    // Software goes before configuration because it ends in a restart. The start-up then begins
    // again from the clock check and compares the configuration against the new software.
    if (!softwareFilesToUpdate_.empty()) {
        setState(Bluepad50StateSoftwareFileUpdate);
        return;
    }
    configurationFilesToUpdate_ = Bluepad50FileLoad::processGetInformationForUpdateConfigurationProperties(
        pinPadInformation_, *snapshot);
    setState(configurationFilesToUpdate_.empty() ? Bluepad50StateConfigurationFileUpdateComplete
                                                 : Bluepad50StateConfigurationFileUpdate);
}

// Chooses the next state from the operator's verdict on the signature and the online result. The
// caller has already marked the signature as completed.
void Bluepad50::signatureDecision() {
    bool verified = false;
    {
        // The verdict is copied under the lock, and the lock is released before setState, whose
        // entry work may run long and call back into the host.
        std::lock_guard lock(callbackMutex_);
        verified = signatureVerified_;
    }
    const std::int32_t r = onlineResult();
    const auto approve = [this] {
        updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = true; });
    };
    // A rejected signature undoes what exists: with no online result there is nothing to void, a
    // referral is notified as not approved, and anything else is voided.
    if (!verified) {
        setState(r == kOnlineResultNone       ? Bluepad50StateComplete
                 : r == kOnlineResultReferral ? Bluepad50StateVoiceReferralNotification
                                              : Bluepad50StateOnlineVoid);
        return;
    }
    // The offline case sets no approval here, because enterOfflineNotificationComplete decides it
    // from the answer.
    if (r == kOnlineResultNone) {
        setState(Bluepad50StateOfflineNotification);
    } else if (r == kOnlineResultReferral) {
        approve();
        // Identity comes after an accepted signature in the branch below, and the approval waits
        // for it there; a referral does not ask for it.
        setState(Bluepad50StateVoiceReferralNotification);
    } else if (checklist().idVerificationRequired) {
        setState(Bluepad50StateIdVerification);
    } else {
        approve();
        setState(Bluepad50StateOnlineConfirmation);
    }
}

// Closes a transaction, approved or not: it shows the outcome, saves the record, builds the
// receipt and result, goes idle and reports. The checklist is read once at the start, so all of
// these agree with each other.
void Bluepad50::enterComplete(Bluepad50State) {
    commandQueue_.removeAllObjects();
    const auto snapshot = properties();
    const auto money = currency();
    const auto c = checklist();
    const auto answer = auth();
    std::optional<std::string> offlineSpending;
    if (isContactless()) {
        if (const auto spending = TransactionUtils::getOfflineSpendingAmount(&iccTags_)) {
            // Keeps just the digits, so a text such as "12.34" becomes 1234 minor units and is
            // then formatted with the currency's own number of decimals.
            std::int64_t minor = 0;
            for (const char ch : *spending)
                if (ch >= '0' && ch <= '9') minor = minor * 10 + (ch - '0');
            offlineSpending = TransactionUtils::getTotalAmountMajorGratuityExponent(
                minor, gratuity_, money ? money->exponent() : 2);
        }
    }
    // A terminated transaction gets the plain termination text, since enterComplete cleared the
    // queue and with it possibly the same text queued by enterTerminate.
    if (c.transactionTerminated) {
        queueText(TLRPromptTransactionTerminated);
    } else {
        queueCommand(
            Bluepad50Utils::
                getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
                    c.transactionApproved, c.cardInserted, *pinPadPrompts_, answer.get(),
                    offlineSpending ? std::optional<std::string_view>(*offlineSpending) : std::nullopt,
                    money.get()));
    }
    const std::int32_t r = answer ? answer->onlineResultCode() : kOnlineResultNone;
    // A partial approval is told apart only within an approved transaction; one that was voided or
    // rejected afterwards counts as declined.
    const std::int32_t result =
        c.transactionApproved ? (r == kOnlineResultPartiallyApproved ? kTransactionResultPartiallyApproved
                                                                     : kTransactionResultApproved)
                              : kTransactionResultDeclined;
    // Saved before the receipt is made, because the receipt is drawn from the last completed
    // transaction held in the settings.
    const auto record = buildRecord(result, true);
    const auto receipt =
        ReceiptData::getReceiptDataWithTransactionDetails(snapshot->lastCompletedTransactionDetails());
    const auto hash = getCardHash();
    // Transaction type 1 is reported as 0 and any other type as 1. Values from the gateway's
    // answer or the record stay empty when there is none, as after an offline decline.
    auto outcome = std::make_shared<StandaloneTransactionResult>(
        result, transactionState_, answer ? answer->authCode() : std::nullopt,
        transaction_.transactionType == 1 ? 0 : 1, answer ? answer->vureDuduReference() : std::nullopt,
        record ? record->getFullMaskPan() : std::nullopt,
        record ? OptionalText(record->getTotalAmountMinor()) : std::nullopt,
        answer ? answer->amountApproved() : std::nullopt, record ? record->dateTime() : std::nullopt,
        TransactionUtils::getDateTimeUTC(answer), receipt,
        hash ? std::make_shared<const CCCardHash>(*hash) : nullptr, getCardReference(), money);
    outcome->setCardSchemeId(getCardSchemeId());
    if (answer) outcome->setAcquirerResponseCode(answer->acquirerResponseCode());
    // Idle first, then the flag, then the report: the host may act on the result inside the
    // callback and must not find the old transaction still open.
    setState(Bluepad50StateIdle);
    resultReported_ = true;
    const auto errors = transactionErrors();
    delegateStandAloneTransactionCompletedTransactionErrorCodes(outcome, errors);
}

// Gathers the driver's fields into one input for the record builder. The result may be null, so
// callers have to check it; with save set, a record that was built is also stored.
std::shared_ptr<TransactionDetails> Bluepad50::buildRecord(std::int32_t result, bool save) {
    const auto snapshot = properties();
    const auto c = checklist();
    bool verified = false;
    {
        // Held only for the copy, as in signatureDecision, so building and saving the record do
        // not block the operator's callback.
        std::lock_guard lock(callbackMutex_);
        verified = signatureVerified_;
    }
    Bluepad50TransactionRecord::Input input;
    input.authResponse = auth();
    // The amount without the gratuity, which is passed separately in the next field.
    input.amount = std::to_string(transaction_.amount);
    input.gratuity = gratuity_;
    input.currency = currency();
    input.date = transactionDate_;
    input.location = transactionLocation_;
    input.transactionResult = result;
    input.transactionState = transactionState_;
    input.transactionType = transaction_.transactionType == 1 ? 0 : 1;
    input.signatureVerified = verified;
    input.emvCompatible = interfaceType() == 1;
    input.contactless = isContactless();
    input.onDeviceCVM = consumerDeviceVerification_;
    input.iccTags = iccTags_;
    // A swiped card has no masked PAN of its own: the one its masked track 2 gives.
    input.maskedPan = maskedPan_ ? maskedPan_ : getMaskedPan();
    input.signatureCompleted = c.signatureCompleted;
    auto record = Bluepad50TransactionRecord::build(input, *snapshot);
    // Chip and contactless transactions are saved with the second argument true, and swiped ones
    // with false.
    if (save && record)
        Bluepad50TransactionRecord::save(record, input.emvCompatible || input.contactless, *snapshot);
    return record;
}

// ---- answers ----

void Bluepad50::processResponseMessage(std::int32_t commandType, const vplatform::Bytes& message) {
    // Sends each answer to the handler for its command type. Answers can arrive after the machine
    // has moved on, so the handlers compare the state themselves where a late answer would do
    // harm.
    log("Process Response Message");
    if (commandType >= 0 && commandType < static_cast<std::int32_t>(kCommandNames.size()))
        log(kCommandNames[static_cast<std::size_t>(commandType)]);
    // The device error of a failed command: its library code, 16000 when the byte is missing.
    std::optional<long> error;
    // The error is worked out once here, and a handler that gets none may read the message as a
    // regular answer.
    if (Bluepad50Responses::isError(message)) {
        const auto errorByte = Bluepad50Responses::errorByte(message);
        error = errorByte ? static_cast<long>(Bluepad50Utils::getResponseError(*errorByte)) : 16000L;
    }
    switch (commandType) {
        case StartTransaction:
        case StartContactlessTransaction:
            log("StartTransaction/StartContactlessTransaction");
            [[fallthrough]];
        case ContinueTransaction:
            return answerCardCommand(commandType, message, error);
        case Abort:
            return answerAbort();
        case GetInformation:
            return answerGetInformation(message, error);
        case DisplayText:
            // In the idle state the text belongs to the idle display, and its answer ends that
            // thread's task. A failed text is only logged, because a message not shown must not
            // stop a payment.
            if (state_.load() == Bluepad50StateIdle) session_.idleSendMessageThread().endTask();
            if (error) log("Unexpected Error in Display Text " + std::to_string(*error));
            return;
        case GetDateAndTime:
            return answerGetDateAndTime(message, error);
        case SetDateAndTime:
            // A clock that could not be set does not fail the start-up; the state moves on with or
            // without the error.
            if (error) log("System clock not updated " + std::to_string(*error));
            if (state_.load() == Bluepad50StateSystemClockUpdate)
                setState(Bluepad50StateSystemClockUpdateComplete);
            return;
        case RetrieveNumber:
            return answerGratuity(message, error);
        case SetLanguage:
            // Unlike the clock, a language the pad refuses ends the start-up.
            if (error) return startupFailure(*error);
            if (state_.load() == Bluepad50StateLanguageSelection) setState(Bluepad50StateKeyStatusCheck);
            return;
        case Restart:
            // Success needs no step here, since the restarted pad comes back through a new
            // start-up.
            if (error) pinpadDelegateInitialisationCompletedError(false, bluepad50ErrorForErrorCode(*error));
            return;
        case CardStatus:
        case KeyboardStatus:
            return answerStatusQuery(commandType, message, error);
        case StartFileLoad:
        case WriteFile:
        case EndFileLoad:
            return answerFileLoad(commandType, error);
        case KeyStatus:
            return answerKeyStatus(message, error);
        default:
            log("default");
            return;
    }
}

void Bluepad50::answerCardCommand(std::int32_t commandType, const vplatform::Bytes& message,
                                  std::optional<long> error) {
    // An answer that arrives after the transaction has ended, for example behind an abort, must
    // not start it moving again.
    if (!transactionStep(stepOf(state_.load()))) {
        log("Answer out of place for the state, ignored");
        return;
    }
    // The 1 marks an error after the online result was passed to the card, where a missing card
    // has to be voided and not just terminated.
    if (error)
        processEMVCommandErrors(*error, commandType == ContinueTransaction ? 1 : 0);
    else
        processTemplateResponse(message);
}

// Decides how an aborted transaction ends once the pad has acknowledged the abort.
void Bluepad50::answerAbort() {
    const std::int32_t s = state_.load();
    const auto c = checklist();
    const std::int32_t r = onlineResult();
    // An authorisation the gateway has given must be voided before the transaction ends, so this
    // is tested first. Next comes a contactless decline that was waiting for another card and
    // still holds its earlier tags. The rest simply terminates, and outside a transaction the
    // answer changes nothing.
    if (c.transactionTerminated && c.onlineAuthCompleted &&
        (r == kOnlineResultApproved || r == kOnlineResultPartiallyApproved))
        setState(Bluepad50StateOnlineVoid);
    else if (s == Bluepad50StateIccOrSwipeRequestedByContactless && c.transactionTerminated &&
             !fallForwardIccTags_.empty())
        abortFallForward();
    else if (transactionStep(stepOf(s)))
        setState(Bluepad50StateTerminate);
}

void Bluepad50::answerGetInformation(const vplatform::Bytes& message, std::optional<long> error) {
    if (error) return startupFailure(*error);
    // Read once before any move. The first setState below can run all the way to
    // VerifyFileVersions, and testing the live state afterwards would verify the update against
    // the old information.
    const std::int32_t s = state_.load();
    pinPadInformation_ = Bluepad50Responses::processGetInformationResponse(message);
    log("Bluepad50 Information: " + Bluepad50Utils::convertGetInformationToString(pinPadInformation_));
    if (s == Bluepad50StateGetFileVersions) setState(Bluepad50StateConfigurationCheck);
    if (s == Bluepad50StateVerifyFileVersions) setState(Bluepad50StateConfigUpdateVerification);
}

// A clock that cannot be read or decoded skips the correction and lets the start-up continue,
// since the pad can work with its own time.
void Bluepad50::answerGetDateAndTime(const vplatform::Bytes& message, std::optional<long> error) {
    if (state_.load() != Bluepad50StateSystemClockCheck) return;
    if (error) {
        log("System clock not updated " + std::to_string(*error));
        setState(Bluepad50StateSystemClockUpdateComplete);
        return;
    }
    const auto clock = Bluepad50Responses::processGetDateTimeResponse(message);
    if (!clock) {
        log("System clock not updated");
        setState(Bluepad50StateSystemClockUpdateComplete);
        return;
    }
    // The host's time is taken at the moment of the answer and kept beside the pad's, so their
    // difference holds only the clock error and the short transfer time.
    pedClockTime_.emplace(localTime(*clock), vplatform::wallClockNow());
    setState(Bluepad50StateSystemClockUpdate);
}

void Bluepad50::answerGratuity(const vplatform::Bytes& message, std::optional<long> error) {
    if (state_.load() != Bluepad50StateRequestGratuity) {
        log("Answer out of place for the state, ignored");
        return;
    }
    // Reset first, so a cancelled, failed or unreadable entry cannot leave an earlier gratuity in
    // the total.
    gratuity_ = 0;
    if (!error) {
        gratuity_ = Bluepad50Responses::processGratuityResponse(message).value_or(0);
        setState(Bluepad50StateGratuityComplete);
        return;
    }
    // Cancelled or timed out on the pad: no gratuity. Any other error ends the transaction.
    if (*error == kBluepad50ErrorActionCancelled || *error == kBluepad50ErrorTimeOut) {
        setState(Bluepad50StateGratuityComplete);
        return;
    }
    addError(*error);
    setState(Bluepad50StateTerminate);
}

// Only the card status carries something to act on; a keyboard status without an error just shows
// that the pad answers.
void Bluepad50::answerStatusQuery(std::int32_t commandType, const vplatform::Bytes& message,
                                  std::optional<long> error) {
    if (!error) {
        if (commandType == CardStatus) processCardStatusResponse(message);
        return;
    }
    // Asked only during a transaction: the transaction ends with a result carrying the device error,
    // and the pad stays connected for the next one.
    if (transactionStep(stepOf(state_.load()))) {
        addError(*error);
        setState(Bluepad50StateTerminate);
    } else {
        startupFailure(*error);
    }
}

// Serves three kinds of load: the settings before a transaction, and configuration and software
// files at start-up. The state identifies the first, and the two counters tell the others apart.
void Bluepad50::answerFileLoad(std::int32_t commandType, std::optional<long> error) {
    const bool forTransaction = state_.load() == Bluepad50StateTransactionConfiguration;
    if (error) {
        if (forTransaction) {
            addError(*error);
            setState(Bluepad50StateTerminate);
        } else {
            startupFailure(*error);
        }
        return;
    }
    // Answers to the start and the blocks of a file are mere acknowledgements; progress is counted
    // per finished file.
    if (commandType != EndFileLoad) return;
    if (forTransaction) {
        // Remembers for which transaction type the pad is now configured. The start is queued as
        // an action instead of being entered from here.
        previousTransactionType_ = transaction_.transactionType;
        queueAction(Bluepad50ActionStartTransaction);
    } else if (numberOfConfigurationFilesToLoad_ > 0) {
        // The machine moves only on the last file, because leaving earlier would query the pad
        // while commands of the batch are still queued.
        if (--numberOfConfigurationFilesToLoad_ == 0) setState(Bluepad50StateVerifyFileVersions);
    } else if (numberOfSoftwareFilesToLoad_ > 0) {
        if (--numberOfSoftwareFilesToLoad_ == 0) setState(Bluepad50StateRestart);
    }
}

void Bluepad50::answerKeyStatus(const vplatform::Bytes& message, std::optional<long> error) {
    if (error) return startupFailure(*error);
    if (state_.load() != Bluepad50StateKeyStatusCheck) return;
    const auto status = Bluepad50Responses::processKeyStatusResponse(message);
    // Only bit 0x04 of the status counts: 0x05 completes the start-up and 0x03 fails it. A missing
    // status fails it too.
    if (status && (*status & 0x04))
        setState(Bluepad50StateKeyStatusCheckComplete);
    else
        startupFailure(kErrorStartupKeysNotReady);
}

// Takes events the pad sends by itself and handles one kind per message: a card change first, then
// a key press, then a progress code. An event with another template tag is ignored.
void Bluepad50::processUnsolicitedMessage(const vplatform::Bytes& message) {
    log("processUnsolicitedMessage");
    if (Bluepad50Responses::templateTag(message) != std::optional<std::uint8_t>(0xE1)) return;
    const auto tags = Bluepad50Responses::processUnsolicitedResponse(message);
    if (const auto c1 = tags.find("c1")) {
        // An empty value ends the handling too, so a message with an empty "c1" is not searched
        // for a key press.
        if (!c1->empty()) processCardStatusChangedMessage((*c1)[0], tags);
        return;
    }
    if (const auto c7 = tags.find("c7")) {
        if (!c7->empty()) processKeyPressedMessage((*c7)[0]);
        return;
    }
    if (const auto c8 = tags.find("c8")) {
        const int update = Bluepad50Utils::getProcessUpdate(*c8);
        // Zero stands for a code without a matching update, so the host is not told about it.
        if (update != 0) delegateProcessUpdated(update);
    }
}

// Handles the answer to the card query made in enterStart, for a card that was in the slot before
// the transaction began.
void Bluepad50::processCardStatusResponse(const vplatform::Bytes& payload) {
    // Only while a card is awaited: an insertion already reported has moved the machine on.
    const std::int32_t s = state_.load();
    if (s != Bluepad50StateStart && s != Bluepad50StateContactlessStart &&
        s != Bluepad50StateIccOrSwipeRequestedByContactless) {
        log("Card status out of place for the state, ignored");
        return;
    }
    const auto tags = Bluepad50Responses::processUnsolicitedResponse(payload);
    switch (bluepad50CardStatus(tags)) {
        case Bluepad50CardStatus::ChipInserted:
            // The flag and the interface type go in before the move, because the entry work of
            // CardInserted may ask for the amount rule or start EMV at once.
            updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
            setInterfaceType(1);
            setState(Bluepad50StateCardInserted);
            return;
        case Bluepad50CardStatus::NoChip:
            // Marked as inserted although the chip is not usable, because the card is physically
            // in the slot. The state stays the same, so the transaction goes on waiting while the
            // cardholder removes it.
            updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
            ++numInsertAttempts_;
            queueText(TLRPromptPleaseRemoveCard);
            return;
        case Bluepad50CardStatus::None:
            return;
    }
}

// Carries an outcome from the pad to the next state in three steps: collect the facts, let
// bluepad50ProcessTemplateResponse decide, then store the decision. The state changes last, since
// its entry work reads what was stored.
void Bluepad50::processTemplateResponse(const vplatform::Bytes& payload) {
    const auto tag = Bluepad50Responses::templateTag(payload);
    if (!tag) return;
    const auto snapshot = properties();
    const auto c = checklist();
    Bluepad50TagValues values;
    // The tags and the values come from the same content, and both are needed; a template that is
    // cut short changes nothing in the driver.
    const auto tags = Bluepad50Responses::processIccTagsTemplateData(payload, &values);
    if (!tags) {
        log("Template cut short, ignored");
        return;
    }
    Bluepad50OutcomeFacts facts;
    facts.transactionType = static_cast<int>(transaction_.transactionType);
    facts.interfaceType = static_cast<int>(interfaceType());
    facts.processType = static_cast<int>(currentProcessType_.load());
    facts.onlineAuthCompleted = c.onlineAuthCompleted;
    const auto answer = auth();
    facts.hasAuthResponse = answer != nullptr;
    facts.onlineResultCode = answer ? answer->onlineResultCode() : kOnlineResultNone;
    facts.signatureRequired = c.signatureRequired;
    facts.signatureCompleted = c.signatureCompleted;
    facts.idVerificationRequired = c.idVerificationRequired;
    facts.offlineAuthsSupported = snapshot->offlineAuthsSupported();
    facts.partialApprovalsSupported = snapshot->partialApprovalsSupported();
    facts.partialApprovalsAutoconfirmSupported = snapshot->partialApprovalsAutoconfirmSupported();
    // The scheme can be unknown, in which case the special handling of these refunds does not
    // apply.
    const auto scheme = TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(*tags, std::nullopt);
    facts.mastercardOrMaestro =
        scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                   scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
    facts.canFallForwardOnDecline = TransactionUtils::canFallForwardOnDecline(*tags);
    facts.cvm.signatureCheckRequiredWhenNoCvm = snapshot->signatureCheckRequiredWhenNoCvm();
    facts.cvm.contactlessRefundSignatureCheckRequired = snapshot->contactlessRefundSignatureCheckRequired();
    facts.cvm.iccRefundSignatureCheckRequired = snapshot->iccRefundSignatureCheckRequired();
    // Asked with the interface the outcome leaves; the base rule reads the driver's interface.
    facts.amountConfirmationRequired = [this](int interface) {
        setInterfaceType(static_cast<std::uint64_t>(interface));
        return amountConfirmationRequired();
    };
    std::optional<std::uint8_t> cvmFlags;
    // Left empty when the template has no "c1" or an empty one; the signature flag then stays as
    // the checklist has it.
    if (const auto c1 = values.find("c1"); c1 && !c1->empty()) cvmFlags = (*c1)[0];
    const auto decision = bluepad50ProcessTemplateResponse(*tag, facts, cvmFlags);
    if (!decision) return;
    // Stored even if the amount rule above already set it, since that rule is not asked on every
    // path.
    setInterfaceType(static_cast<std::uint64_t>(decision->interfaceType));
    currentProcessType_ = static_cast<std::uint64_t>(decision->processType);
    iccTags_ = *tags;
    consumerDeviceVerification_ = consumerDeviceVerification_ || decision->consumerDeviceVerification;
    // Offline and signature flags are only ever raised, so a later outcome cannot clear what an
    // earlier one required. The approval and abort flags are overwritten, but only when the
    // decision sets them.
    updateTransactionCheckList([&](TransactionCheckList& l) {
        if (decision->sendAbortWhenTerminating)
            l.sendAbortCommandWhenTerminating = *decision->sendAbortWhenTerminating;
        if (decision->isOffline) l.isOffline = true;
        if (decision->signatureRequired) l.signatureRequired = true;
        if (decision->transactionApproved) l.transactionApproved = *decision->transactionApproved;
    });
    // The declined tap's tags are put aside for abortFallForward, and the current ones are emptied
    // so that the next card does not inherit them.
    if (decision->fallForward) {
        fallForwardIccTags_ = iccTags_;
        iccTags_.clear();
    }
    setState(decision->nextState);
}

// Carries out the decision for a failed start or continue command. The retry cases stay in the
// current state and queue a new command, while the others move on, do nothing or void.
void Bluepad50::processEMVCommandErrors(long code, int commandType) {
    const auto snapshot = properties();
    const auto decision = bluepad50ProcessEMVCommandErrors(code, commandType, snapshot->emvEnabled(),
                                                           snapshot->magstripeEnabled());
    const auto pause = [] {
        // Nothing can signal this local semaphore, so the wait runs its full three seconds. It
        // holds up the write thread, which also delays queued commands for that long.
        vplatform::Semaphore never;
        never.waitFor(vplatform::secondsToDuration(3.0));
    };
    switch (decision.action) {
        case Bluepad50EmvErrorAction::Fallback:
            setState(Bluepad50StateEMVFallback);
            return;
        case Bluepad50EmvErrorAction::TerminateWithError:
            addError(decision.errorCode);
            setState(Bluepad50StateTerminate);
            return;
        case Bluepad50EmvErrorAction::Ignore:
            return;
        case Bluepad50EmvErrorAction::RetryPromptAfterPause: {
            pause();
            delegateProcessUpdated(kUpdateCardEntryPrompted);
            // Cleared so that the repeated prompt accepts a different kind of card entry from the
            // one that failed.
            setInterfaceType(0);
            const auto command = Bluepad50Utils::getDisplayTextForStartTransaction(
                contactlessEnabled_, snapshot->emvEnabled(), snapshot->magstripeEnabled(), *pinPadPrompts_,
                true);
            // Without a command there is simply no new prompt; unlike startTransaction, this does
            // not end the transaction.
            if (command) queueCommand(*command);
            return;
        }
        case Bluepad50EmvErrorAction::RetryContactlessAfterPause:
            pause();
            delegateProcessUpdated(kUpdateCardEntryPrompted);
            // Sends the contactless start again directly, without entering ContactlessStart a
            // second time, so the state may be a different one that was waiting for the card
            // command.
            queueCommand(startCommand(true));
            return;
        case Bluepad50EmvErrorAction::IccOrSwipe:
            setState(Bluepad50StateIccOrSwipeRequestedByContactless);
            return;
        case Bluepad50EmvErrorAction::VoidNow:
            addError(decision.errorCode);
            // Withdrawn before the void is run, so that the transaction cannot complete as
            // approved if the void itself fails.
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
            // Run directly and not queued, so the void does not wait behind commands for a card
            // that is no longer there.
            performAction(Bluepad50ActionOnlineVoid);
            return;
    }
}

}  // namespace vendamo
