/*
 * Runs card payments for the facade through the Tillora library. Creating the driver resets its
 * state and starts the library, whose answer arrives in tlrInitialisationCompletedError; that
 * applies the settings, reports start-up and settles what an earlier run left unfinished. A sale,
 * refund or void goes through startCardRequest, which marks it in the sale journal before the
 * library gets it, and a completion callback deals with the mark before the app hears the outcome.
 * These calls share state_, which is used under mutex_, with the lock released before the library,
 * the journal or the app is called.
 */
#include "facade/vuredudu_driver.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <set>
#include <utility>
#include <variant>

#include "facade/driver_factory.h"
#include "facade/driver_support.h"
#include "facade/global.h"
#include "facade/journal_settling.h"
#include "facade/sale_journal.h"
#include "facade/tillora_error_descriptions.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo_errors.h"
#include "facade/vuredudu_stored_sales.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/utils.h"
#include "tillora/engine/tillora.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/settings/tillora_properties.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

// Goes with stored records and into the texts of unsupported operations. Journal marks are kept
// under the lower-case name below, so the two cannot stand in for each other.
constexpr const char* kVureDuduGatewayTag = "VureDudu";
// The gateway's name in the journal of sales in flight, as the library tells its steps.
constexpr const char* kJournalGateway = "vuredudu";
constexpr const char* kVureDuduModule = "M-10";
constexpr std::int64_t kVureDuduAmountActual = 1;

// One set of settings for the whole process, shared by its drivers. Readers get a copy, so a later
// set does not change what a call already under way is using.
struct VureDuduSettingsState {
    std::mutex mutex;
    VureDuduDriverSettings settings;
};

// Built on first use, so it also works while static objects of other source files are still being
// constructed. The language makes that first use thread-safe.
VureDuduSettingsState& vureDuduSettingsState() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new VureDuduSettingsState();
    return *s;
}

// Registered as the library loads, so that the facade finds the driver by its class name.
[[maybe_unused]] const bool kVureDuduRegistered = (VureDuduDriver::registerWithFactory(), true);

Global& vureDuduLog() { return Global::sharedGlobal(); }

// A request's text value: a string as it stands, an integer as its digits; nothing otherwise.
std::optional<std::string> vureDuduText(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Only integers are taken: 12 gives "12", while 12.5, true and null give nothing, so a
    // fraction is never silently rounded into a reference or a PIN.
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
}

// Absent text fails, as does text of another length: with a count of 6, "411111" passes and
// "41111" does not. The range comparison avoids isdigit, which is undefined for negative char
// values.
bool vureDuduDigits(const std::optional<std::string>& text, std::size_t count) {
    return text && text->size() == count &&
           std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Code 0 stands for no error, so this cannot tell an absent error from one whose code is 0.
long vureDuduCodeOf(const std::optional<Error>& error) { return error ? error->code : 0; }

// (the exception's reason, -9000): the library raised an exception instead of answering.
Error libraryExceptionError(const std::string& reason, std::string_view name) {
    std::string text = "the Tillora library refused the call (" + std::string(name) + "): " + reason;
    // The advice is added for this one reason only, since waiting for start-up would not help with
    // other refusals.
    if (reason == kTilloraNotInitialisedReason)
        text += "; call it once initialisCompletedWithError has said YES";
    // Every exception gets the same code, so it is the reason, passed first, that tells one from
    // another.
    return Error(reason, VureDuduDriver::kLibraryExceptionCode, std::move(text));
}

// Runs a library call; an exception it raises becomes an error in the out-parameter.
template <typename Call>
bool vureDuduGuarded(std::optional<Error>* error, Call&& call) {
    // The result is the call's own bool, or false after an exception. False with an empty error
    // therefore means that the library declined without saying why, and callers that must report
    // something fill in an error themselves. An exception not derived from either caught type
    // passes through.
    try {
        return call();
    } catch (const TilloraException& e) {
        vureDuduLog().LibLog("library refused: %s", e.reason().c_str());
        vplatform::setError(error, libraryExceptionError(e.reason(), e.name()));
    } catch (const std::exception& e) {
        vureDuduLog().LibLog("library refused: %s", e.what());
        vplatform::setError(error, libraryExceptionError(e.what(), "exception"));
    }
    return false;
}

// The library's errors carry a bare code: whichever way a call returns, the error its out-parameter
// holds for the app says the cause.
class DescribedOnReturn {
  public:
    // Takes the pointer and not the error, so it sees whatever is stored later in the call. The
    // destructor then covers early returns as well as the last one.
    explicit DescribedOnReturn(std::optional<Error>* error) : error_(error) {}
    ~DescribedOnReturn() {
        // Does nothing for a call that left no error. Otherwise the described error takes the
        // place of the bare one in the caller's variable.
        if (error_ && *error_) **error_ = describedForApp(std::move(**error_));
    }
    // A copy would describe the same error a second time when it was destroyed.
    DescribedOnReturn(const DescribedOnReturn&) = delete;
    DescribedOnReturn& operator=(const DescribedOnReturn&) = delete;

  private:
    // Not owned. When the app passed no pointer, it points to a local declared before this object,
    // which is therefore destroyed after it.
    std::optional<Error>* error_;
};

// The request as it may be logged: the operator PIN left out, secrets masked.
std::string vureDuduLoggable(const Value& request) {
    // Works on a copy, so the request itself keeps its PIN for the library.
    Value shown = request;
    // Erasing by key is valid only on an object, hence the test; a request without a PIN is left
    // as it is.
    if (shown.is_object()) shown.erase(std::string(VureDuduDriver::kOperatorPinKey));
    Global::maskSecrets(shown);
    return shown.dump();
}

std::vector<Error> vureDuduErrorsOf(const ErrorList& errors) {
    // A null list counts as an empty one, so callers can loop without testing for null.
    return errors ? *errors : std::vector<Error>{};
}

std::string vureDuduNow() { return Global::getDateStr(vplatform::wallClockNow()); }

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------------

VureDuduDriverSettings VureDuduDriverSettings::current() {
    std::lock_guard lock(vureDuduSettingsState().mutex);
    return vureDuduSettingsState().settings;
}

void VureDuduDriverSettings::set(VureDuduDriverSettings settings) {
    std::lock_guard lock(vureDuduSettingsState().mutex);
    vureDuduSettingsState().settings = std::move(settings);
}

void VureDuduDriverSettings::resetForTesting() { set(VureDuduDriverSettings{}); }

void VureDuduDriver::registerWithFactory() {
    // The driver has to be owned by a shared_ptr, because it hands weak references to itself to
    // the library through shared_from_this.
    DriverFactory::registerDriver("VureDuduDriver", [] { return std::make_shared<VureDuduDriver>(); });
}

// ---- State ------------------------------------------------------------------------------------------

MainQueueDelegate VureDuduDriver::appDelegate() const {
    // Returns a copy, so callers tell the app after the lock has been released.
    std::lock_guard lock(mutex_);
    return state_.delegate;
}

VureDuduDriver::State VureDuduDriver::snapshot() const {
    // Copies the whole state under one lock, so its fields belong together. Two snapshots may
    // differ if a request or callback ran between them; code that needs several fields of one
    // moment should take a single snapshot.
    std::lock_guard lock(mutex_);
    return state_;
}

void VureDuduDriver::report(const std::optional<Error>& error) {
    // Ends a connection attempt for the app: an empty error means that the pad is connected, and
    // any other is given its description first.
    appDelegate().deviceconnectionComplete(error ? std::optional<Error>(describedForApp(*error)) : error);
}

// Lets only the first outcome of a start through. After refusePassword has reported, for example,
// a failure the library still sends for the same start is dropped.
void VureDuduDriver::reportStartUp(bool success, const std::optional<Error>& error) {
    {
        std::lock_guard lock(mutex_);
        // Testing and setting under one lock means that two threads reporting together cannot both
        // get past this point.
        if (state_.startUpReported) return;
        state_.startUpReported = true;
    }
    appDelegate().initialisCompletedWithError(success,
                                              error ? std::optional<Error>(describedForApp(*error)) : error);
}

// ---- Creation and library start-up ------------------------------------------------------------------

void VureDuduDriver::initwithWithTokenToServerAndDelegate(const Value& configuration,
                                                          const std::string& token,
                                                          const std::optional<std::string>& server,
                                                          std::weak_ptr<VendamoDelegate> delegate) {
    {
        std::lock_guard lock(mutex_);
        // Replaces everything at once, so that passwordAnswered, startUpReported and the marks of
        // an earlier start do not carry over into this one.
        state_ = State{};
        state_.transactioncomm = TransactionComm::initwith(token);
        state_.driverDict = configuration;
        state_.delegate = MainQueueDelegate(delegate);
        state_.ktsToken = token;
        state_.serverUrl = server;
    }
    // The app hears false without an error here, which sets this case apart from a failed start,
    // whose report carries one.
    if (Tillora::isInitialised()) {
        // An earlier driver of this process started the library: nothing is applied.
        reportStartUp(false, std::nullopt);
        return;
    }
    std::optional<Error> error;
    // Only an exception makes this false. Whether the library really started is told to
    // tlrInitialisationCompletedError, so nothing is reported here after a call that went through.
    const bool started = vureDuduGuarded(&error, [&] {
        Tillora::initialiseApplicationIdentifier(
            std::weak_ptr<TilloraInitialisationDelegate>(shared_from_this()),
            VureDuduDriverSettings::current().applicationIdentifier);
        return true;
    });
    if (!started) {
        reportStartUp(false, error);
        return;
    }
    vureDuduLog().LibLog("%s", TilloraProperties::softwareVersion().c_str());
}

void VureDuduDriver::newPasswordRequired() {
    bool answered = false;
    {
        // The flag is copied out and the lock released first, because both answerPassword and
        // refusePassword take the mutex again.
        std::lock_guard lock(mutex_);
        answered = state_.passwordAnswered;
    }
    // A second question after an answer means the store was not opened with it.
    if (answered) return refusePassword();
    answerPassword();
}

// With 5 attempts left and nothing answered yet, the password is given. With 1 or 0 left, or after
// an earlier answer, it is refused, whatever the count.
void VureDuduDriver::passwordRequiredNumberOfRemainingAttempts(std::uint64_t remaining) {
    bool answered = false;
    {
        std::lock_guard lock(mutex_);
        answered = state_.passwordAnswered;
    }
    // The question after an answer is a refusal: answering again only counts down to the deletion of
    // the store with its unsent transactions. The last attempt is never spent either.
    if (answered || remaining <= 1) return refusePassword();
    answerPassword();
}

void VureDuduDriver::answerPassword() {
    {
        std::lock_guard lock(mutex_);
        // Set before the password is handed over, so that a question the library raises from
        // inside setPassword already counts as a refusal of it.
        state_.passwordAnswered = true;
    }
    Tillora::setPassword(VureDuduDriverSettings::current().databasePassword);
}

// Ends the start for the app with a database error. The library gets no answer, so its count of
// attempts does not go down.
void VureDuduDriver::refusePassword() {
    vureDuduLog().LibLog("the store refused the database password; it is not answered again");
    reportStartUp(false, tilloraError(kErrorOpenDatabase));
}

// Continues the start once the library has opened its store. The order matters: settings first,
// then the initialised flag, then the report, and only then the settling of old sales.
void VureDuduDriver::tlrInitialisationCompletedError(bool success, const std::optional<Error>& error) {
    vureDuduLog().LibLog("Complete");
    // Which gateway keys came, never their values.
    std::string keys;
    const auto dict = snapshot().driverDict;
    if (dict.is_object()) {
        // Names are joined with spaces, so keys "a" and "b" are logged as "a b". A configuration
        // that is not an object logs an empty list.
        for (const auto& [key, value] : dict.items()) keys += (keys.empty() ? "" : " ") + key;
    }
    vureDuduLog().LibLog("configuration keys: %s", keys.c_str());
    if (!success) {
        // A failure that comes without an error is given the database error, so the app has a code
        // to act on.
        reportStartUp(false, error ? error : std::optional<Error>(tilloraError(kErrorOpenDatabase)));
        return;
    }
    // Applied before success is reported, because the app may start a payment as soon as it hears
    // YES. A refused setting turns the library's success into a failed start.
    if (const auto refused = setProperty(Global::sharedGlobal().inProduction())) {
        reportStartUp(false, refused);
        return;
    }
    Global::sharedGlobal().setInitialized(true);
    reportStartUp(success, error);
    // Reached only when the library runs with its keys applied, since looking up old refunds and
    // voids needs the gateway.
    settleLeftSales();
}

// Applies the terminal id from "passkey" and the transaction key from "passkey2", to either the
// live or the test settings, then the mode and the currency, and saves them together. Returns
// nothing when all of it worked, otherwise the first refusal.
std::optional<Error> VureDuduDriver::setProperty(bool live) {
    const auto dict = snapshot().driverDict;
    std::optional<Error> error;
    // Declared outside the guarded call so that the object can be kept in the state even when a
    // later step fails. It stays null only if making it raised an exception.
    std::shared_ptr<TilloraProperties> properties;
    const bool applied = vureDuduGuarded(&error, [&] {
        properties = TilloraProperties::init();
        vureDuduLog().LibLog(live ? "production ?" : "sandbox ?");
        const auto terminalId = vureDuduText(dict, "passkey");
        const bool tid = live ? properties->setLiveVureDuduTerminalIdConfigurationError(terminalId, &error)
                              : properties->setTestVureDuduTerminalIdConfigurationError(terminalId, &error);
        if (!tid) {
            vureDuduLog().LibLog("properties set TID failed <%ld>", vureDuduCodeOf(error));
            return false;
        }
        const auto key = vureDuduText(dict, "passkey2");
        const bool tk = live ? properties->setLiveTransactionKeyConfigurationError(key, &error)
                             : properties->setTestTransactionKeyConfigurationError(key, &error);
        if (!tk) {
            vureDuduLog().LibLog("properties set TK failed <%ld>", vureDuduCodeOf(error));
            return false;
        }
        properties->setLiveMode(live);
        const auto currencyError = selectCurrency(*properties);
        // save stands first in the condition, so it runs even when the currency was refused and
        // the keys are stored anyway. The currency's error still fails the call, but an error from
        // saving takes precedence over it.
        if (!properties->save(&error) || currencyError) {
            if (!error) error = currencyError;
            vureDuduLog().LibLog("properties Save failed <%ld>", vureDuduCodeOf(error));
            return false;
        }
        return true;
    });
    {
        std::lock_guard lock(mutex_);
        state_.properties = properties;
    }
    if (applied) return std::nullopt;
    // Some step failed without giving a reason; callers read an empty result as success, so a
    // storage error is filled in.
    return error ? error : std::optional<Error>(tilloraError(kErrorStorageWrite));
}

// Sets the card currency whose code equals the configured one. With cardCurrency "GBP" and a list
// of USD and GBP, the first is passed over and the second is set. An error comes back only when
// the library refuses that currency; no list, or no match, leaves the present selection as it is.
std::optional<Error> VureDuduDriver::selectCurrency(TilloraProperties& properties) {
    const auto available = properties.availableCurrencies();
    if (!available) return std::nullopt;
    const auto cards = available->find(std::string(kTLRPaymentMethodCard));
    if (cards == available->end()) return std::nullopt;
    const std::string wanted = VureDuduDriverSettings::current().cardCurrency;
    for (const auto& currency : cards->second) {
        if (!currency) continue;
        vureDuduLog().LibLog("%s", currency->symbol().c_str());
        vureDuduLog().LibLog("%s", currency->charCode().c_str());
        if (currency->charCode() != wanted) continue;
        std::optional<Error> error;
        properties.setCurrencyConfigurationError(currency, &error);
        // The first match ends the search, and the error is empty when the library accepted it.
        return error;
    }
    return std::nullopt;
}

// Run after a sale was refused because no currency was selected, so that the next attempt finds
// one. The refused sale is not repeated, and a failure here is not told to the app.
void VureDuduDriver::setCurrenc() {
    std::optional<Error> error;
    vureDuduGuarded(&error, [&] {
        auto properties = snapshot().properties;
        if (!properties) return false;
        selectCurrency(*properties);
        return properties->save(&error);
    });
}

// ---- PIN pads and terminal management ---------------------------------------------------------------

std::vector<std::string> VureDuduDriver::getPinPads() {
    // Before start-up the answer is an empty list, and the library is not asked.
    if (!Tillora::isInitialised()) return {};
    return Tillora::pairedAndConnectedPinPads();
}

void VureDuduDriver::selectPinPadConfigurationError(const std::string& name, std::optional<Error>* error) {
    std::optional<Error> local;
    // With a local in place of a null pointer, the code below can test and fill *error without
    // asking each time. connectPinPad and startCardRequest do the same.
    if (!error) error = &local;
    const DescribedOnReturn described(error);
    const auto properties = snapshot().properties;
    // The properties exist once setProperty has run. Until then the refusal looks the same as the
    // library's own exception for a call made too early.
    if (!properties) {
        vplatform::setError(error, libraryExceptionError(std::string(kTilloraNotInitialisedReason),
                                                         TLRInitialisationException));
        return;
    }
    vureDuduGuarded(error, [&] {
        properties->setPinpadNameConfigurationError(name, error);
        // A name the library refused is not saved, so the pad stored earlier stays selected.
        if (vureDuduCodeOf(*error) == 0) properties->save(error);
        return true;
    });
}

// Starts just one of three steps: a pad check, an update or the connection. A check that passes
// goes on to an update or a connection in checkCompletedError, and a finished update connects in
// updateFinished, so a single call leads through the whole chain to one report.
void VureDuduDriver::connectPinPad(std::optional<Error>* error) {
    std::optional<Error> local;
    if (!error) error = &local;
    const DescribedOnReturn described(error);
    std::string message;
    // The update is only noted inside the guarded call and started after the message, so the app
    // sees "Updating Device" before the "Checking Device" that startUpdate may send.
    bool update = false;
    vureDuduGuarded(error, [&] {
        if (Tillora::isPinPadCheckRequired()) {
            Tillora::sharedInstance()->pinPadCheckError(
                std::weak_ptr<PinPadCheckDelegate>(shared_from_this()), error);
            vureDuduLog().LibLog("perform pinpad check %ld", vureDuduCodeOf(*error));
            message = "Checking Device";
        } else if (Tillora::sharedInstance()->isUpdateRequired()) {
            message = "Updating Device";
            update = true;
        } else {
            Tillora::sharedInstance()->connectToPinPadError(
                std::weak_ptr<PinPadConnectionDelegate>(shared_from_this()), error);
        }
        return true;
    });
    if (!message.empty()) {
        appDelegate().transactionMessageUpdate(message);
    }
    // The app's call is refused with the update's refusal, as with any other.
    if (update) {
        if (auto refused = startUpdate()) vplatform::setError(error, *refused);
    }
}

void VureDuduDriver::TMSupdate() {
    // A connection waits on this update: a refusal ends it instead of leaving the app waiting.
    if (auto refused = startUpdate()) report(refused);
}

// Returns nothing when an update is under way, or when a pad check was started in its place;
// otherwise returns the refusal. It reports nothing itself, because connectPinPad hands the
// refusal to its caller while the others send it through report.
std::optional<Error> VureDuduDriver::startUpdate() {
    std::optional<Error> error;
    bool checking = false;
    const bool started = vureDuduGuarded(&error, [&] {
        const auto library = Tillora::sharedInstance();
        if (library->updateFromTmsForceFullError(std::weak_ptr<TmsUpdateDelegate>(shared_from_this()),
                                                 library->isForcedUpdateRecommended(), true, &error))
            return true;
        // Only a pending pad check can be put right here; other refusals go back to the caller.
        if (vureDuduCodeOf(error) != kErrorPinPadCheckPending) return false;
        // Cleared so that an error left afterwards belongs to the check and not to the update it
        // replaces.
        error.reset();
        checking = Tillora::sharedInstance()->pinPadCheckError(
            std::weak_ptr<PinPadCheckDelegate>(shared_from_this()), &error);
        // A check that started counts as success, since checkCompletedError asks again whether an
        // update is required and starts it then.
        return checking;
    });
    if (checking) appDelegate().transactionMessageUpdate("Checking Device");
    if (started) return std::nullopt;
    // Callers take an empty result to mean that the update started, so a refusal without a reason
    // needs an error here.
    if (!error) error = unknownDriverError();
    vureDuduLog().LibLog("updateFromTms refused %ld", error->code);
    return error;
}

void VureDuduDriver::checkCompletedError(bool passed, const std::optional<Error>& error) {
    if (!passed) {
        // Reported once: nothing further runs that could connect and report again.
        if (error) {
            report(error);
            vureDuduLog().LibLog("performe pinpacke check completed error %ld", error->code);
        } else {
            report(unknownDriverError());
        }
        return;
    }
    vureDuduLog().LibLog("PINpad Check completed successfully");
    // After a passed check the library is asked again whether an update is due. If not, the pad is
    // connected at once, and a connection that started reports through
    // initialisationCompletedError.
    std::optional<Error> refused;
    bool updating = false;
    vureDuduGuarded(&refused, [&] {
        if (Tillora::sharedInstance()->isUpdateRequired()) {
            // Only noted here; startUpdate does its own guarding and is called after this block.
            updating = true;
            return true;
        }
        return Tillora::sharedInstance()->connectToPinPadError(
            std::weak_ptr<PinPadConnectionDelegate>(shared_from_this()), &refused);
    });
    if (!updating) {
        if (refused) report(refused);
        return;
    }
    // No partial update follows an update or a connection that started: one fast enough to end first
    // let the partial update in, and the connection behind it was then refused as busy (1008), or
    // found the pad connected (1009), with the pad ready.
    const auto updateRefused = startUpdate();
    if (!updateRefused) return;
    // The full update was refused, the library perhaps still finishing the check: a partial update
    // may still run, and ends in a connection of its own.
    std::optional<Error> partial;
    // Kept outside the guarded call for the log line after it.
    bool forced = false;
    const bool partialStarted = vureDuduGuarded(&partial, [&] {
        const auto library = Tillora::sharedInstance();
        forced = library->isForcedUpdateRecommended();
        return library->updateFromTmsForceFullError(std::weak_ptr<TmsUpdateDelegate>(shared_from_this()),
                                                    forced, false, &partial);
    });
    vureDuduLog().LibLog("updateFromTms %ld %d", vureDuduCodeOf(partial), forced ? 1 : 0);
    // When neither update starts, the app hears why the full one was refused; the partial one's
    // code goes only to the log.
    if (!partialStarted) report(updateRefused);
}

// Ends the connection that was waiting for the update. No connection is tried after a failed
// update, so this report is the app's answer.
void VureDuduDriver::updateFailed(std::int64_t code) {
    // The error stays ("ERROR", code) with an empty userInfo; its description names the service that
    // failed, the terminal management of the mode the library runs in.
    const auto settings = TerminalManagementSettings::current();
    const std::string& service =
        Global::sharedGlobal().inProduction() ? settings.liveTmsUrl : settings.testTmsUrl;
    report(Error("ERROR", code,
                 "The terminal-management update from " + service + " failed (" + std::to_string(code) + ").",
                 Value::object()));
}

void VureDuduDriver::updateFinished(std::optional<std::chrono::system_clock::time_point>) {
    std::optional<Error> error;
    vureDuduGuarded(&error, [&] {
        // Read afresh after the update and put in the state, so that later pad selections and
        // currency changes work on this object and not on the one from before the update.
        auto properties = TilloraProperties::init();
        {
            std::lock_guard lock(mutex_);
            state_.properties = properties;
        }
        selectCurrency(*properties);
        // A separate error, dropped on purpose: neither an unsaved currency nor an exception above
        // keeps the pad from being connected.
        std::optional<Error> saveError;
        properties->save(&saveError);
        return true;
    });
    connectAfterUpdate();
}

// Reports only a refusal. A connection that started is reported by the library's callback, and
// reporting here too would tell the app twice.
void VureDuduDriver::connectAfterUpdate() {
    std::optional<Error> refused;
    const bool started = vureDuduGuarded(&refused, [&] {
        return Tillora::sharedInstance()->connectToPinPadError(
            std::weak_ptr<PinPadConnectionDelegate>(shared_from_this()), &refused);
    });
    if (!started) report(refused ? refused : std::optional<Error>(unknownDriverError()));
}

// The library's answer to a pad connection, whether it was asked for directly, after a check or
// after an update. The currency is selected and saved before the app hears of the connection,
// since the app may start a sale on that report.
void VureDuduDriver::initialisationCompletedError(bool completed, const std::optional<Error>& error) {
    // Trouble with the currency is kept apart from the connection's own error, which is the one
    // the app is told.
    std::optional<Error> ignored;
    vureDuduGuarded(&ignored, [&] {
        auto properties = snapshot().properties;
        if (!properties) return false;
        selectCurrency(*properties);
        return properties->save(&ignored);
    });
    vureDuduLog().LibLog(" completed %ld", vureDuduCodeOf(error));
    // A start that failed without saying why is still a failure.
    report(!completed && !error ? std::optional<Error>(unknownDriverError()) : error);
}

void VureDuduDriver::disconnected() { appDelegate().devicedisattached(); }

// ---- Sales, refunds and voids -----------------------------------------------------------------------

bool VureDuduDriver::operatorPinCheck(const std::optional<std::string>& operatorPin,
                                      std::optional<Error>* error) {
    // A PIN that was given is passed on unchecked; the library judges it. This method only catches
    // a PIN that is needed and absent.
    if (operatorPin) return true;
    bool required = false;
    vureDuduGuarded(error, [&] {
        required = TilloraProperties::init()->isOperatorPinRequiredForRefunds();
        return true;
    });
    // What the out-parameter holds decides here, so it must not be null and must be empty on
    // entry: an old error in it would refuse the request.
    if (*error) return false;
    if (!required) return true;
    vplatform::setError(error, tilloraError(kErrorWrongOperatorPin));
    return false;
}

void VureDuduDriver::processSaleWithError(const Value& request, std::optional<Error>* error) {
    startCardRequest(Kind::Sale, request, error);
}

void VureDuduDriver::processReturnWithError(const Value& request, std::optional<Error>* error) {
    startCardRequest(Kind::Return, request, error);
}

void VureDuduDriver::processVoidWithError(const Value& request, std::optional<Error>* error) {
    startCardRequest(Kind::Void, request, error);
}

// Common path of sales, refunds and voids. Checks come first, then the journal mark, then the
// state, then the library, so a request refused by the checks leaves no trace. After the library
// has accepted the request the method returns without an error, and the outcome comes through a
// completion callback. The error passed in has to be empty, since the end of the method tells a
// refusal by it.
void VureDuduDriver::startCardRequest(Kind kind, const Value& request, std::optional<Error>* error) {
    std::optional<Error> local;
    if (!error) error = &local;
    const DescribedOnReturn described(error);
    const auto minorUnits = driver_support::requestAmount(request, driver_support::kVureDuduAmountForm);
    const auto reference = vureDuduText(request, "Reference");
    const auto operatorPin = vureDuduText(request, kOperatorPinKey);
    std::optional<std::string> cardinfo;
    std::string maskPan;
    if (kind == Kind::Void) {
        cardinfo = vureDuduText(request, "Cardinfo");
        // The card information is JSON text inside the request, in the form cardSummary writes, so
        // an app can hand back what it got with the sale.
        const auto card = cardinfo ? Global::dictionaryWithJsonString(cardinfo) : std::nullopt;
        const auto first6 = card ? vureDuduText(*card, "First6") : std::nullopt;
        const auto last4 = card ? vureDuduText(*card, "Last4") : std::nullopt;
        // The masked number is built from them: six and four digits, nothing else.
        if (!vureDuduDigits(first6, 6) || !vureDuduDigits(last4, 4))
            return vplatform::setError(error, noCardInfoError());
        // First6 "411111" and Last4 "1111" give "411111******1111".
        maskPan = *first6 + "******" + *last4;
    }
    // An amount the library cannot take as it stands is refused like a missing one, before the library.
    if (!minorUnits)
        return vplatform::setError(error, driver_support::noAmountError(driver_support::kVureDuduAmountForm));
    // The library reads whole minor units as digits: the driver writes the amount it read, never the
    // app's text again ("0012" goes as "12").
    const std::optional<std::string> amount = std::to_string(*minorUnits);
    // A void finds its sale by this reference. The test also makes it valid to dereference it
    // further down.
    if (kind == Kind::Void && (!reference || reference->empty()))
        return vplatform::setError(error, noReferenceError(kDriverErrorNoReference));
    if (kind == Kind::Return) {
        // Yields a text when the library's rules reject the reference, and that text serves as
        // both reason and description.
        if (auto problem = Utils::getErrorReferenceChecks(reference))
            return vplatform::setError(error, Error(*problem, kReferenceRefusedCode, *problem));
    }
    if (kind != Kind::Sale && !operatorPinCheck(operatorPin, error)) return;
    // A refund or a void is marked before anything of it leaves: one the journal does not know of never
    // reaches the gateway.
    std::optional<std::string> followUp;
    if (kind != Kind::Sale) {
        // The card information goes into the mark because a void settled after a restart has no
        // request left to read it from; foundOf takes it from there.
        followUp = SaleJournal::shared().beginFollowUp(
            snapshot().ktsToken, kJournalGateway,
            kind == Kind::Void ? SaleJournal::kVoid : SaleJournal::kRefund, *amount, reference.value_or(""),
            kind == Kind::Void ? VureDuduXml::kLinkedRefundStep : VureDuduXml::kRefundStep,
            Value{{"cardinfo", cardinfo.value_or("")}});
        if (!followUp) return vplatform::setError(error, followUpNotMarkedError());
    }
    {
        // Set before the library is called, because its callbacks read it: the kind tells a refund
        // from a sale, and the marks say which journal entry to close.
        std::lock_guard lock(mutex_);
        state_.transtype = kind;
        state_.operatorPin = operatorPin;
        // A PIN demand left by an earlier transaction's question must not apply to this one.
        state_.questionNeedsPin = false;
        // Kept for the void's completion, which needs the sale's reference from the request.
        if (kind != Kind::Sale) state_.transDict = request;
        if (cardinfo) state_.mcardinfostr = *cardinfo;
        if (kind == Kind::Return) state_.refundInFlight = followUp.value_or("");
        if (kind == Kind::Void) state_.voidInFlight = followUp.value_or("");
    }
    if (kind == Kind::Return) {
        vureDuduLog().LibLog("start return");
        vureDuduLog().LibLog(" return dic %s", vureDuduLoggable(request).c_str());
    }
    // Declared outside the guarded call so that the mark can be ended below if the library refuses
    // the sale.
    std::optional<std::string> inFlight;
    auto self = shared_from_this();
    vureDuduGuarded(error, [&] {
        const auto library = Tillora::sharedInstance();
        // Set again for each request, so the driver that makes the request gets its callbacks.
        library->setDelegate(std::weak_ptr<TilloraDelegate>(self));
        switch (kind) {
            case Kind::Sale:
                // Marked before the card is asked for: a sale the journal does not know of never
                // reaches the gateway.
                inFlight = SaleJournal::shared().begin(snapshot().ktsToken, kJournalGateway,
                                                       SaleJournal::kSale, *amount);
                if (!inFlight) {
                    vplatform::setError(error, saleNotMarkedError());
                    return false;
                }
                return library->processSaleTransactionReferenceAmountTypeError(amount, std::nullopt,
                                                                               kVureDuduAmountActual, error);
            case Kind::Return:
                return library->processRefundTransactionReferenceAmountTypeOperatorPinError(
                    amount, reference, kVureDuduAmountActual, operatorPin, error);
            default: {
                // A sale approved offline is voided under the reference the gateway gave it when forwarded.
                const auto voided = VureDuduStoredSales::voidedAs(*reference);
                // The look-up gives either the reference to void under or an error. With an error
                // the library is not called, and the mark made above is ended below.
                if (const auto* refused = std::get_if<Error>(&voided)) {
                    vplatform::setError(error, *refused);
                    return false;
                }
                return library->refundTransactionWithVureDuduReferenceReferenceMaskPanAmountOperatorPinError(
                    std::get<std::string>(voided), std::nullopt, maskPan, amount, operatorPin, error);
            }
        }
    });
    // Without an error the request is under way, and its mark has to stay until the completion
    // callback.
    if (!*error) return;
    // The library did not take the request, so nothing is in flight and the next start must not
    // find a mark for it.
    if (inFlight) SaleJournal::shared().ended(*inFlight);
    if (followUp) SaleJournal::shared().ended(*followUp);
    if (kind == Kind::Sale) {
        // Prepares the next attempt only; the app still gets this refusal.
        if ((*error)->code == kErrorNoCurrencySelected) setCurrenc();
        vureDuduLog().LibLog("processSale %ld", (*error)->code);
    } else {
        vureDuduLog().LibLog(kind == Kind::Return ? "returnSale %ld" : "voidSale %ld", (*error)->code);
    }
}

void VureDuduDriver::processAuthorizationWithError(const Value&, std::optional<Error>* error) {
    vplatform::setError(error, notSupportedError("processAuthorization:withError:", kVureDuduGatewayTag));
}

void VureDuduDriver::processCaptureWithError(const Value&, std::optional<Error>* error) {
    vplatform::setError(error, notSupportedError("processCapture:withError:", kVureDuduGatewayTag));
}

void VureDuduDriver::terminateTransaction() {
    driver_support::warnWithoutEffect("terminateTransaction", kVureDuduGatewayTag);
}

void VureDuduDriver::applicationSelected(long) {
    driver_support::warnWithoutEffect("applicationSelected:", kVureDuduGatewayTag);
}

// ---- Operator answers -------------------------------------------------------------------------------

void VureDuduDriver::signatureCapturedWithImag(bool accepted, const vplatform::Bytes&) {
    // The library is given only the decision and a PIN, not the image. The PIN is the one that
    // came with the request, if it had one.
    signatureVerifiedOperatorPin(accepted, snapshot().operatorPin);
}

void VureDuduDriver::phoneReferralWithAuthcode(bool approved, const std::string& authCode) {
    phoneReferralWithAuthcodeOperatorPin(approved, authCode, snapshot().operatorPin);
}

// The answering calls return nothing, so a refusal has no error parameter to go into. The app gets
// the bare code as a message: code 1008 arrives as "1008".
void VureDuduDriver::answerRefused(const Error& error) {
    vureDuduLog().LibLog("answer refused %ld", error.code);
    appDelegate().transactionMessageUpdate(std::to_string(error.code));
}

void VureDuduDriver::signatureVerifiedOperatorPin(bool accepted,
                                                  const std::optional<std::string>& operatorPin) {
    // Only an acceptance needs the PIN, so a decline goes through without one. The library is not
    // called here, which leaves its question open for another answer.
    if (accepted && !operatorPin && snapshot().questionNeedsPin)
        return answerRefused(tilloraError(kErrorWrongOperatorPin));
    std::optional<Error> error;
    const bool taken = vureDuduGuarded(&error, [&] {
        return Tillora::sharedInstance()->signatureVerifiedOperatorPinError(accepted, operatorPin, &error);
    });
    if (!taken && error) answerRefused(*error);
}

void VureDuduDriver::phoneReferralWithAuthcodeOperatorPin(bool approved, const std::string& authCode,
                                                          const std::optional<std::string>& operatorPin) {
    // The same rule as for signatures: an approval without the demanded PIN stops here, and a
    // decline goes on to the library.
    if (approved && !operatorPin && snapshot().questionNeedsPin)
        return answerRefused(tilloraError(kErrorWrongOperatorPin));
    std::optional<Error> error;
    const bool taken = vureDuduGuarded(&error, [&] {
        return Tillora::sharedInstance()->voiceReferralAuthCodeOperatorPinError(approved, authCode,
                                                                                operatorPin, &error);
    });
    if (!taken && error) answerRefused(*error);
}

// ---- Library results and prompts --------------------------------------------------------------------

void VureDuduDriver::standaloneTransactionCompletedTransactionErrorCodes(
    std::shared_ptr<StandaloneTransactionResult> result, const ErrorList& errors) {
    // Sales and refunds end in this one callback, and the kind stored by startCardRequest tells
    // them apart. It is read together with the rest under one lock, before anything else is done.
    bool sale = false;
    std::shared_ptr<TransactionComm> comm;
    std::string refund;
    {
        std::lock_guard lock(mutex_);
        sale = state_.transtype == Kind::Sale;
        comm = state_.transactioncomm;
        if (errors && !errors->empty()) state_.transtype = Kind::None;
        // Taking the mark out of the state means that a second completion cannot close it again.
        if (!sale) refund = std::exchange(state_.refundInFlight, std::string());
    }
    const auto d = appDelegate();
    auto& journal = SaleJournal::shared();
    // A refund's mark is remembered in the state, while a sale's is asked of the journal under
    // this gateway's name. Without a mark the record takes the direct way to the store below.
    const auto inFlight = sale             ? journal.inFlight(kJournalGateway)
                          : refund.empty() ? std::nullopt
                                           : std::optional<std::string>(refund);
    // Errors decide even if a result came with them, and no result at all is a failure too.
    if ((errors && !errors->empty()) || !result) {
        const Value failed = errors && !errors->empty() ? errorForm(*errors) : Value{{"error", "no result"}};
        if (!sale) vureDuduLog().LibLog("return Failed");
        // The library undid what a failed sale or refund moved (its own recovery void or reversal).
        if (inFlight) dropHeldVoids(journal.ended(*inFlight));
        // Codes 1008 and 1009 reach the app as {"error":"1008,1009"}.
        sale ? d.transactionSaleCompleted(failed) : d.transactionReturnCompleted(failed);
        return;
    }
    vureDuduLog().LibLog("trans is success");
    const auto records = cardRecords(*result, sale, vureDuduNow());
    vureDuduLog().LibLog("%s", records.record.dump().c_str());
    vureDuduLog().LibLog("%s", records.result.dump().c_str());
    // Kept before the app hears of it (in place of a sale's mark); then the sale's held recovery void
    // goes, whose only use was a sale nobody recorded.
    const std::string reference = records.result.value("Reference", "");
    if (inFlight) {
        // A successful call returns the mark's entry, from which the held voids are read. On
        // failure the mark and its voids are left in place for the next start.
        if (const auto marked = journal.recorded(*inFlight, snapshot().ktsToken, kVureDuduGatewayTag,
                                                 reference, records.record)) {
            dropHeldVoids(*marked);
        } else {
            vureDuduLog().LibLog(
                sale ? "the sale's record could not be kept; its recovery void stays for the "
                       "next start"
                     : "the refund's record could not be kept; it is looked up at the next start");
        }
    } else if (comm) {
        comm->uploadTransGateWay(records.record, kVureDuduGatewayTag);
    }
    // The app is told of the payment even when its record could not be kept, since the money has
    // moved either way.
    sale ? d.transactionSaleCompleted(records.result) : d.transactionReturnCompleted(records.result);
}

void VureDuduDriver::dropHeldVoids(const Value& entry) {
    // Wrapped only to use steps(), which finds the entry's "leaving" steps; the empty first member
    // plays no part in that.
    const SaleJournal::Left marked{"", entry};
    for (const auto& step : marked.steps("leaving")) {
        const auto held = step.find("heldVoid");
        // Steps that hold no void are passed over.
        if (held == step.end() || !held->is_number_integer()) continue;
        std::optional<Error> error;
        // A row that cannot be deleted is not reported. No mark names it any longer, so
        // settleLeftSales removes it at a later start.
        vureDuduGuarded(&error, [&] {
            SQLiteHelper::init().deleteTransactionRecordWithGuidError(held->get<std::int64_t>(), &error);
            return !error;
        });
    }
}

// ---- Sales an earlier run left in flight -------------------------------------------------------------

// How the gateway undoes a sale (the library's replay of a held recovery void) and finds a refund or a
// void again (by its reliability operation), for the journal's settling.
class VureDuduDriver::LeftOperations final : public LeftGateway {
  public:
    // Hands the held voids to the replay of stored requests, which voids the operations the gateway issued.
    void undo(const SaleJournal::Left& left, const std::string&,
              std::function<void(Undone, const std::string&)> done) override {
        std::optional<Error> error;
        // Turns false only when a release fails with an error. A mark with no held void has
        // nothing to release and counts as undone.
        bool released = true;
        const bool ran = vureDuduGuarded(&error, [&] {
            const SQLiteHelper& store = SQLiteHelper::init();
            for (const auto& step : left.steps("leaving")) {
                const auto held = step.find("heldVoid");
                if (held == step.end() || !held->is_number_integer()) continue;
                std::optional<Error> failed;
                if (!store.releaseHeldTransactionRecordError(held->get<std::int64_t>(),
                                                             TLROfflineTransactionScopePrivate, &failed) &&
                    failed)
                    released = false;
            }
            return true;
        });
        // One failure makes the whole sale Unreachable, although rows released before it stay
        // released.
        done(ran && released ? Undone::Undone : Undone::Unreachable, "");
    }

    // Fetches the answer the gateway holds for the request's operation, off the caller's thread.
    void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)> done) override {
        // Each step overwrites the token, so the last one decides, even if it has none. An earlier
        // operation must not be looked up in place of the last request.
        std::string token;
        for (const auto& step : left.steps("leaving"))
            token = vureDuduText(step, "operationToken").value_or("");
        if (token.empty())
            return done(
                Found{Found::Kind::CannotTell, {}, {}, "its request left without an operation to look up"});
        // The task runs after lookUp may have returned, so it holds copies of the mark, the token
        // and the callback.
        vplatform::GlobalQueue::shared()->post([left, token, done = std::move(done)] {
            std::optional<Error> error;
            // Unreachable until the look-up has answered, so an exception leaves it at that. done
            // is called on either path.
            Found found{Found::Kind::Unreachable, {}, {}, {}};
            vureDuduGuarded(&error, [&] {
                found = foundOf(left, VureDuduXml(TilloraPropertiesImpl::init()).lookUpOperation(token));
                return true;
            });
            done(found);
        });
    }

  private:
    // Turns the gateway's answer into what the journal should do. Not reached and not known are
    // kept apart from NotApplied, because only the last says that no money moved.
    static Found foundOf(const SaleJournal::Left& left, const VureDuduXml::OperationLookUp& lookUp) {
        switch (lookUp.kind) {
            case VureDuduXml::OperationLookUp::Kind::Unreachable:
                return Found{Found::Kind::Unreachable, {}, {}, {}};
            case VureDuduXml::OperationLookUp::Kind::Unknown:
                return Found{Found::Kind::CannotTell, {}, {}, "the gateway does not know its operation"};
            case VureDuduXml::OperationLookUp::Kind::NoAnswer:
                // The gateway answers an operation once its request came: this one's never did.
                return Found{Found::Kind::NotApplied, {}, {}, {}};
            case VureDuduXml::OperationLookUp::Kind::Answered:
                break;
        }
        const auto& answer = lookUp.answer;
        // An answer without content counts as no approval, and so as not applied.
        const std::int32_t code = answer ? answer->onlineResultCode() : kOnlineResultNone;
        if (code != kOnlineResultApproved && code != kOnlineResultPartiallyApproved)
            return Found{Found::Kind::NotApplied, {}, {}, {}};
        const std::string reference = answer->vureDuduReference().value_or("");
        // The day the request was made, taken from its mark, not the day of this look-up; the
        // present time serves only when the mark has none.
        const std::string date = vureDuduText(left.entry, "begun").value_or(vureDuduNow());
        const std::string cardinfo = vureDuduText(left.context(), "cardinfo").value_or("");
        // Zero makes cardSchemeName answer "UNKNOWN". An id is converted only if it is all digits,
        // because stoull throws on text without a leading number.
        std::uint64_t scheme = 0;
        if (const auto& id = answer->cardSchemeId();
            id && !id->empty() &&
            std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
            scheme = std::stoull(*id);
        const std::string amount = answer->amountApproved().value_or("0.00");
        // A void changes the record of its sale, while a refund below adds a record of its own.
        if (left.transtype() == SaleJournal::kVoid) {
            // The sale's record as the void leaves it, found by the sale's reference.
            Value update{
                {"AuthorizedAmount", amount}, {"Reference", left.of()},    {"Module", kVureDuduModule},
                {"Voided", "Voided"},         {"Refunded", "NOTRefunded"}, {"Date", date},
                {"Transtype", "Sale"},        {"status", "settled"},       {"result", "Approved"},
                {"cardinfo", cardinfo},       {"AuthCode", reference}};
            return Found{Found::Kind::Applied, std::move(update), {}, {}};
        }
        // The fields match those cardRecords writes for a refund completed normally. No masked
        // number is passed on here, so First6 and Last4 in the card summary are empty.
        Value record{{"AuthCode", answer->authCode().value_or("NULL")},
                     {"AuthorizedAmount", amount},
                     {"Reference", reference},
                     {"Module", kVureDuduModule},
                     {"Transtype", "Refund"},
                     {"Voided", "NOTVoided"},
                     {"Refunded", "Refunded"},
                     {"Date", date},
                     {"status", "settled"},
                     {"result", "APPROVED"},
                     {"cardinfo", cardSummary(std::nullopt, scheme)}};
        return Found{Found::Kind::Applied, std::move(record), reference, {}};
    }
};

// Works in two parts: the journal settles the marked transactions through LeftOperations, then
// held voids that belong to no mark are deleted from the library's store.
void VureDuduDriver::settleLeftSales() {
    auto& journal = SaleJournal::shared();
    journal.settleLeft(snapshot().ktsToken, kJournalGateway, std::make_shared<LeftOperations>(),
                       kVureDuduGatewayTag, kVureDuduGatewayTag, appDelegate());
    std::optional<Error> error;
    vureDuduGuarded(&error, [&] {
        const SQLiteHelper& store = SQLiteHelper::init();
        // Held voids that no mark names are those of sales whose record was kept before they were let go.
        // The rows are read first, then the marks: a row read here was inserted after its sale was
        // marked, so its mark names it, has no step yet (its process is between the two writes), or is
        // gone.
        std::optional<Error> readError;
        const auto rows = store.getTransactionRecordsScopeError(OfflineTransactionStatePending,
                                                                TLROfflineTransactionScopeHeld, &readError);
        std::set<std::int64_t> named;
        // Set when some mark has no step yet. Such a sale may already have a held void that its
        // mark does not name, and deleting it would take away the means to undo the sale.
        bool leaving = false;
        for (const auto& entry : journal.entriesOf(kJournalGateway)) {
            const auto steps = entry.steps("leaving");
            if (steps.empty()) leaving = true;
            for (const auto& step : steps) {
                const auto held = step.find("heldVoid");
                if (held != step.end() && held->is_number_integer()) named.insert(held->get<std::int64_t>());
            }
        }
        // One such mark keeps all the rows, since nothing tells which of them is its own; a later
        // start tries again.
        if (leaving) {
            vureDuduLog().LibLog("held recovery voids are kept: a sale is on its way to the gateway");
            return true;
        }
        std::size_t deleted = 0;
        // A failed read gives no rows, and so deletes nothing.
        for (const auto& row : rows.value_or(SQLiteHelper::TransactionRecords{})) {
            // With rows 4, 5 and 6 and a mark naming 5, rows 4 and 6 are deleted.
            if (named.count(row.guid())) continue;
            std::optional<Error> failed;
            store.deleteTransactionRecordWithGuidError(row.guid(), &failed);
            if (!failed) ++deleted;
        }
        vureDuduLog().LibLog("%zu held recovery void(s) of no sale in flight deleted", deleted);
        return true;
    });
}

// Ends a void, which the library carries out as a refund linked to the sale. On approval the
// sale's own stored record is changed; no new record is made.
void VureDuduDriver::refundCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                          const ErrorList& errors) {
    const auto d = appDelegate();
    std::string inFlight;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, so a repeated callback finds no mark to close.
        inFlight = std::exchange(state_.voidInFlight, std::string());
    }
    auto& journal = SaleJournal::shared();
    if ((errors && !errors->empty()) || !result) {
        // Refused, or undone by the library's own recovery void: nothing moved.
        if (!inFlight.empty()) journal.ended(inFlight);
        // The gateway answered nothing the library could read.
        d.transactionVoidCompleted(errors && !errors->empty() ? numberedErrorForm(*errors)
                                                              : Value{{"error", "no result"}});
        return;
    }
    // One snapshot supplies the request, the card information and the token, so they belong to the
    // same void.
    const auto state = snapshot();
    vureDuduLog().LibLog(" void trans is success");
    const auto reference = vureDuduText(state.transDict, "Reference");
    const auto records = voidRecords(*result, state.mcardinfostr, vureDuduNow(), reference.value_or(""));
    vureDuduLog().LibLog("%s", records.record.dump().c_str());
    vureDuduLog().LibLog("%s", records.result.dump().c_str());
    // Only an approved void changes the stored record of the transaction it voided; the update is kept, in
    // the void's mark's place, before the app hears of the void.
    const bool approved = result->transactionResult() == kTransactionResultApproved && reference;
    if (!inFlight.empty()) {
        // A void that was answered but not approved moved nothing, so its mark ends and the sale's
        // record stays as it was.
        if (!approved) {
            journal.ended(inFlight);
        } else if (!journal.updated(inFlight, state.ktsToken, kVureDuduGatewayTag, *reference,
                                    records.record)) {
            vureDuduLog().LibLog("the void's update could not be kept; it is looked up at the next start");
        }
    } else if (approved && state.transactioncomm) {
        state.transactioncomm->startupdateTranscontentGatway(*reference, records.record, kVureDuduGatewayTag);
    }
    // Sent whether or not the update could be kept, and for a declined void too; the status in the
    // result tells the app which it was.
    d.transactionVoidCompleted(records.result);
}

void VureDuduDriver::cashTransactionCompletedTransactionErrorCodes(std::shared_ptr<TransactionResult> result,
                                                                   const ErrorList& errors) {
    const auto d = appDelegate();
    if ((errors && !errors->empty()) || !result) {
        // Without errors the list is empty and the app gets the form {}. Cash and cheque
        // transactions have no journal mark to close.
        d.transactionSaleCompleted(numberedErrorForm(vureDuduErrorsOf(errors)));
        return;
    }
    const Value shown = cashChequeResult(*result);
    vureDuduLog().LibLog("%s", shown.dump().c_str());
    d.transactionSaleCompleted(shown);
}

void VureDuduDriver::chequeTransactionCompletedTransactionErrorCodes(
    std::shared_ptr<TransactionResult> result, const ErrorList& errors) {
    // Cheques share the cash path, so the app hears of both through transactionSaleCompleted.
    cashTransactionCompletedTransactionErrorCodes(std::move(result), errors);
}

void VureDuduDriver::processUpdated(std::int32_t code) {
    appDelegate().transactionMessageUpdate(processUpdateName(code));
    vureDuduLog().LibLog("UpDate:%d", code);
}

void VureDuduDriver::verifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
    bool, bool, bool operatorPinRequired, std::shared_ptr<ReceiptData>) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the app is asked, because signatureVerifiedOperatorPin reads it when the
        // answer comes.
        state_.questionNeedsPin = operatorPinRequired;
    }
    // No one may look at the signature: the library would wait for ever, so it is declined.
    appDelegate().captureSignature([weak = weak_from_this()] {
        vureDuduLog().LibLog("signature declined: the app does not capture signatures");
        // A decline needs no PIN, so it gets past the PIN check. The weak reference drops the
        // answer if the driver is gone by then.
        if (auto self = weak.lock()) self->signatureVerifiedOperatorPin(false, std::nullopt);
    });
    vureDuduLog().LibLog("signature");
}

void VureDuduDriver::voiceReferralPhoneNumberOperatorPinRequired(bool notifyResult,
                                                                 const OptionalText& phoneNumber,
                                                                 bool operatorPinRequired) {
    {
        std::lock_guard lock(mutex_);
        state_.questionNeedsPin = operatorPinRequired;
    }
    // An absent phone number goes to the app as empty text. The callback declines the referral
    // without a PIN, which the check allows.
    appDelegate().voiceReferralWithphone(notifyResult, phoneNumber.value_or(""), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->phoneReferralWithAuthcodeOperatorPin(false, "", std::nullopt);
    });
}

// ---- Records ----------------------------------------------------------------------------------------

std::string VureDuduDriver::cardSchemeName(std::uint64_t id) {
    static constexpr const char* kNames[] = {"VISA", "MASTERCARD", "MAESTRO", "AMEX",
                                             "JCB",  "DINERS",     "DISCOVER"};
    // Ids count from 1 and the table from 0, so 2 gives kNames[1], "MASTERCARD". Ids 0 and 8 fall
    // outside and give "UNKNOWN".
    if (id >= 1 && id <= std::size(kNames)) return kNames[id - 1];
    return "UNKNOWN";
}

std::string VureDuduDriver::resultText(std::int32_t result) {
    if (result == kTransactionResultApproved) return "APPROVED";
    if (result == kTransactionResultDeclined) return "DECLINED";
    return "UNKNOWN";
}

// The same outcomes as resultText but in another letter case, as a void's status is spelt for the
// app. Text comparisons must not mix the two.
std::string VureDuduDriver::linkedRefundResultText(std::int32_t result) {
    if (result == kTransactionResultApproved) return "Approved";
    if (result == kTransactionResultDeclined) return "Declined";
    return "UNKNOWN";
}

std::string VureDuduDriver::processUpdateName(std::int64_t code) {
    static constexpr const char* kNames[] = {"StartingTransaction",
                                             "OnlineAuthorisation",
                                             "CardEntryPrompted",
                                             "SmartcardInserted",
                                             "SmartcardRemovePrompted",
                                             "SmartcardRemoved",
                                             "CardEntryBypassed",
                                             "CardEntryTimedOut",
                                             "CardEntryAborted",
                                             "CardSwiped",
                                             "CardSwipeError",
                                             "ApplicationSelectionStarted",
                                             "ApplicationSelectionCompleted",
                                             "PinEntryStarted",
                                             "PinEntryCompleted",
                                             "PinEntryAborted",
                                             "PinEntryBypassed",
                                             "PinEntryTimedOut",
                                             "PinEntryIncorrect",
                                             "LastPinEntry",
                                             "AmountConfirmationStarted",
                                             "AmountConfirmationCompleted",
                                             "AmountConfirmationAborted",
                                             "AmountConfirmationBypassed",
                                             "AmountConfirmationTimedOut",
                                             "SignatureVerificationStarted",
                                             "SignatureVerificationCompleted",
                                             "VoiceReferralStarted",
                                             "VoiceReferralCompleted",
                                             "GratuityStarted",
                                             "GratuityCompleted",
                                             "IdVerificationStarted",
                                             "IdVerificationCompleted",
                                             "ForcedAcceptanceStarted",
                                             "ForcedAcceptanceCompleted",
                                             "PartialApprovalConfirmationStarted",
                                             "PartialApprovalConfirmationCompleted",
                                             nullptr,  // 8038 has no name
                                             "ProcessGetCardDetailsStarted",
                                             "ProcessGetCardDetailsCompleted",
                                             "ProcessUpdateDeferredAuthorizationStarted",
                                             "ProcessUpdateDeferredAuthorizationCompleted"};
    // Stops the build when a code is added without its name. It checks only the number of entries,
    // so their order has to be kept by hand.
    static_assert(std::size(kNames) == ProcessUpdateDeferredAuthorizationCompleted - StartingTransaction + 1);
    // The table is indexed by the distance from the first code. A code out of range, or one whose
    // entry is null, falls through and is returned as digits, so 8038 gives "8038".
    if (code >= StartingTransaction && code <= ProcessUpdateDeferredAuthorizationCompleted &&
        kNames[code - StartingTransaction])
        return kNames[code - StartingTransaction];
    return std::to_string(code);
}

Value VureDuduDriver::errorForm(const std::vector<Error>& errors) {
    std::string codes;
    // The comma goes in front of each code but the first; an empty list gives empty text.
    for (const auto& e : errors) codes += (codes.empty() ? "" : ",") + std::to_string(e.code);
    return Value{{"error", codes}};
}

Value VureDuduDriver::numberedErrorForm(const std::vector<Error>& errors) {
    Value form = Value::object();
    // Codes 1008 and 1009 give {"ERROR0":"1008","ERROR1":"1009"}, numbered from 0 in the library's
    // order.
    for (std::size_t i = 0; i < errors.size(); ++i)
        form["ERROR" + std::to_string(i)] = std::to_string(errors[i].code);
    return form;
}

std::string VureDuduDriver::cardSummary(const std::optional<std::string>& maskPan,
                                        std::uint64_t cardSchemeId) {
    const std::string masked = maskPan.value_or("");
    // The PosMate's driver names no scheme; the card's first six digits, which the result keeps, do.
    if (cardSchemeId == 0) {
        // Only an id of 0 is replaced; when the digits match no scheme it stays 0 and the type
        // reads "UNKNOWN".
        if (const auto scheme = CCCardSchemeID::cardSchemeIdForIin(masked))
            cardSchemeId = static_cast<std::uint64_t>(scheme->getCardSchemeID());
    }
    // "411111******1111" gives "411111" and "1111". The min calls keep short text within bounds:
    // "123" gives "123" for both, and empty text gives two empty fields.
    const Value summary{{"First6", masked.substr(0, std::min<std::size_t>(6, masked.size()))},
                        {"Last4", masked.substr(masked.size() - std::min<std::size_t>(4, masked.size()))},
                        {"Type", cardSchemeName(cardSchemeId)},
                        {"ExpDate", ""},
                        {"Name", ""}};
    // JSON text and not an object, because the records keep it as one string; startCardRequest
    // parses the same form for a void.
    return Global::genJSONFrom(summary).value_or("{}");
}

Value VureDuduDriver::cashChequeResult(const TransactionResult& result) {
    return Value{{"Amount", result.amount().value_or("")},
                 {"Result", std::to_string(static_cast<std::uint32_t>(result.transactionResult()))},
                 {"DateTime", result.dateTime().value_or("")},
                 {"Reference", result.vureDuduReference().value_or("")}};
}

VureDuduDriver::CardRecords VureDuduDriver::cardRecords(const StandaloneTransactionResult& r, bool sale,
                                                        const std::string& date) {
    const std::string text = resultText(r.transactionResult());
    const std::string cardinfo = cardSummary(r.maskPan(), r.cardSchemeId());
    // Approved without the gateway (offline, stored for forwarding): the whole amount was approved, and
    // the stored request names the sale until the gateway has given it a reference.
    const bool approved = r.transactionResult() == kTransactionResultApproved;
    // An offline approval of "10.00" with no online amount is recorded as "10.00", while a
    // declined one is recorded as "0.00". An amount the gateway authorised takes precedence over
    // both.
    const std::string withoutGateway = approved ? r.amount().value_or("0.00") : "0.00";
    const auto& gatewayReference = r.vureDuduReference();
    Value record{
        {"AuthCode", r.authCode().value_or("NULL")},
        {"AuthorizedAmount", r.amountAuthorisedOnline().value_or(withoutGateway)},
        {"Reference", gatewayReference && !gatewayReference->empty() ? *gatewayReference
                                                                     : r.storedReference().value_or("")},
        {"Module", kVureDuduModule},
        {"Transtype", sale ? "Sale" : "Refund"},
        {"Voided", "NOTVoided"},
        {"Refunded", sale ? "NOTRefunded" : "Refunded"},
        {"Date", date}};
    // Copied here so that both share the fields above. From here on they differ: the stored record
    // has the status "settled" and the key "cardinfo", the app's result has the outcome as its
    // status and the key "Cardinfo".
    Value result = record;
    record["status"] = "settled";
    record["result"] = text;
    if (text == "DECLINED") record["message"] = text;
    result["status"] = text;
    record["cardinfo"] = cardinfo;
    result["Cardinfo"] = cardinfo;
    // The app's result comes first and the stored record second; swapping them would compile,
    // since both are the same type.
    return {std::move(result), std::move(record)};
}

VureDuduDriver::CardRecords VureDuduDriver::voidRecords(const TransactionResult& r,
                                                        const std::string& cardinfo, const std::string& date,
                                                        const std::string& voided) {
    const bool approved = r.transactionResult() == kTransactionResultApproved;
    Value record{{"AuthorizedAmount", r.amount().value_or("0.00")},
                 {"Reference", r.vureDuduReference().value_or("")},
                 {"Module", kVureDuduModule},
                 {"Voided", approved ? "Voided" : "NOTVoided"},
                 {"Refunded", "NOTRefunded"},
                 {"Date", date}};
    Value result = record;
    // The record describes the sale that was voided and so keeps the type "Sale", while the app's
    // result describes the void.
    record["Transtype"] = "Sale";
    result["Transtype"] = "Void";
    record["status"] = "settled";
    result["status"] = linkedRefundResultText(r.transactionResult());
    // Fixed text, because the completion stores this record only for an approved void.
    record["result"] = "Approved";
    record["cardinfo"] = cardinfo;
    result["Cardinfo"] = cardinfo;
    result["AuthCode"] = r.vureDuduReference().value_or("");
    // For sale "A1" voided as "B2", the record gets Reference "A1", by which it is found, and
    // AuthCode "B2". The app's result has "B2" in both fields.
    if (!voided.empty()) {
        record["Reference"] = voided;
        record["AuthCode"] = r.vureDuduReference().value_or("");
    }
    return {std::move(result), std::move(record)};
}

}  // namespace vendamo
