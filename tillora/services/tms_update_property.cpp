/*
 * Works out when a status check or a configuration update is due, from remembered times, flags and
 * intervals. initialise() must succeed before init() or save(); a user then takes a copy with
 * init(), records events or service texts on it, asks its questions and calls save(). The setters
 * change that copy alone, so other users and the store see nothing before save(). Copies are saved
 * whole: when two are saved one after the other, the later one's fields win, including those it
 * did not touch.
 */
#include "tillora/services/tms_update_property.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/initialisation_exception.h"
#include "tillora/config/utils.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {
namespace {

// These names are the row keys in the store, read by initFromStore() and written by save().
// Renaming one makes terminals in the field lose the stored value and start again from its
// default.
constexpr std::string_view kConfigUpdateRequired = "configUpdateRequired";
constexpr std::string_view kRequireFullConfigUpdate = "requireFullConfigUpdate";
constexpr std::string_view kTerminalState = "terminalState";
constexpr std::string_view kLastConfigUpdateUtc = "lastConfigUpdateUtc";
constexpr std::string_view kApplicationUpdateRequired = "applicationUpdateRequired";
constexpr std::string_view kLastAttemptedStatusUpdateTime = "lastAttemptedStatusUpdateTime";
constexpr std::string_view kLastSuccessfulConfigUpdateTime = "lastSuccessfulConfigUpdateTime";
constexpr std::string_view kLastSuccessfulStatusUpdateTime = "lastSuccessfulStatusUpdateTime";
constexpr std::string_view kLastVersionConfigUpdatePerformed = "lastVersionConfigUpdatePerformed";
constexpr std::string_view kMaximumDaysBetweenConfigUpdates = "maximumDaysBetweenConfigUpdates";
constexpr std::string_view kMinimumMinutesBetweenStatusChecks = "minimumMinutesBetweenStatusChecks";

// 64-bit on purpose: 30 days are 2,592,000,000 ms, already beyond a signed 32-bit value. The
// largest interval int32Value() can give, 2147483647 days, comes to about 1.9e17 ms and still
// fits.
constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::int64_t kMillisPerMinute = 60'000;

// The class-wide instance and the lock that guards the reference and its fields: working copies are
// taken and saved from the engine's update queue and from receipt senders on other threads.
std::mutex& classLock() {
    static std::mutex m;
    return m;
}
// Takes no lock itself, so the caller must hold classLock() for as long as it uses the reference.
std::unique_ptr<TmsUpdateProperty>& sharedInstance() {
    // Never destroyed: library threads may use it while the process exits.
    static auto* const instance = new std::unique_ptr<TmsUpdateProperty>;
    return *instance;
}

std::string currentVersion() { return TilloraPropertiesImpl::softwareVersion(); }

// A digits-only text as a 32-bit value; longer runs saturate as the service's integer reading does.
std::int64_t int32Value(std::string_view digits) {
    std::int64_t v = 0;
    for (const char c : digits) {
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    }
    return v;
}

// Returns false so that a setter can report the code and leave in one statement, before it has
// assigned its field.
bool refuse(long code, TmsUpdateProperty::Error* error) {
    vplatform::setError(error, tilloraError(code));
    return false;
}

// Strictly greater: at exactly the limit the answer is still false.
bool elapsedExceeds(std::int64_t since, std::int64_t limit) {
    return TmsUpdateProperty::now() - since > limit;
}
// The factor scales the limit, not the elapsed time: 60 minutes (3,600,000 ms) with factor 1.5 is
// exceeded after 5,400,000 ms, which is 90 minutes.
bool elapsedExceeds(std::int64_t since, std::int64_t unitProduct, double factor) {
    return static_cast<double>(TmsUpdateProperty::now() - since) > static_cast<double>(unitProduct) * factor;
}

}  // namespace

std::int64_t TmsUpdateProperty::now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(vplatform::wallClockNow().time_since_epoch()).count();
}

// The lock is held through the whole load, so other threads see either no instance or a complete
// one. initFromStore() must therefore not call init(), isInitialised() or save(): the mutex is not
// recursive.
bool TmsUpdateProperty::initialise(Error* error) {
    std::lock_guard lock(classLock());
    sharedInstance().reset();
    auto loaded = initFromStore(error);
    if (!loaded) return false;
    sharedInstance() = std::make_unique<TmsUpdateProperty>(std::move(*loaded));
    return true;
}

// Working copies taken earlier remain usable objects, but save() on them raises
// InitialisationException until initialise() succeeds again.
void TmsUpdateProperty::dispose() {
    std::lock_guard lock(classLock());
    sharedInstance().reset();
}

bool TmsUpdateProperty::isInitialised() {
    std::lock_guard lock(classLock());
    return sharedInstance() != nullptr;
}

// Member-wise assignment without a lock. A field added to the class is copied here unasked, but
// needs its own row in both initFromStore() and save() to survive a restart.
void TmsUpdateProperty::copyInstanceVariablesFromPropertiesToProperties(const TmsUpdateProperty& from,
                                                                        TmsUpdateProperty& to) {
    to = from;
}

TmsUpdateProperty TmsUpdateProperty::init() {
    std::lock_guard lock(classLock());
    if (!sharedInstance()) throw InitialisationException();
    // The copy is made before the lock is released, so it cannot mix fields from two saves.
    return *sharedInstance();
}

// Touches neither the lock nor the class-wide instance. An empty store gives times of 0 and no
// recorded version, so both a status check and a configuration update are due at once.
std::optional<TmsUpdateProperty> TmsUpdateProperty::initFromStore(Error* error) {
    const std::string_view table = TMSPropertiesTable;
    TmsUpdateProperty p;
    try {
        const SQLiteHelper db = SQLiteHelper::init();
        // Lives to the end of the try block so that the reads below share one transaction.
        const SQLiteReadTransaction snapshot;
        p.configUpdateRequired_ = db.selectBooleanFromDefault(kConfigUpdateRequired, table, false);
        p.requireFullConfigUpdate_ = db.selectBooleanFromDefault(kRequireFullConfigUpdate, table, false);
        p.terminalState_ = db.selectBooleanFromDefault(kTerminalState, table, false);
        p.lastConfigUpdateUtc_ = db.selectStringFromDefault(kLastConfigUpdateUtc, table, std::nullopt);
        p.applicationUpdateRequired_ =
            db.selectStringFromDefault(kApplicationUpdateRequired, table, std::nullopt);
        p.lastAttemptedStatusUpdateTime_ =
            db.selectLongLongFromDefault(kLastAttemptedStatusUpdateTime, table, 0);
        p.lastSuccessfulConfigUpdateTime_ =
            db.selectLongLongFromDefault(kLastSuccessfulConfigUpdateTime, table, 0);
        p.lastSuccessfulStatusUpdateTime_ =
            db.selectLongLongFromDefault(kLastSuccessfulStatusUpdateTime, table, 0);
        p.lastVersionConfigUpdatePerformed_ =
            db.selectStringFromDefault(kLastVersionConfigUpdatePerformed, table, std::nullopt);
        p.maximumDaysBetweenConfigUpdates_ =
            db.selectIntegerFromDefault(kMaximumDaysBetweenConfigUpdates, table, 0);
        p.minimumMinutesBetweenStatusChecks_ =
            db.selectIntegerFromDefault(kMinimumMinutesBetweenStatusChecks, table, 60);
    } catch (const StorageException& e) {
        vplatform::setError(error, tilloraError(e.errorCode()));
        return std::nullopt;
    }
    return p;
}

// The class-wide instance is replaced first, under the lock, and the rows follow with the lock
// released, so storage work does not hold up init() on other threads. After a false return the
// class-wide instance already has the new values.
bool TmsUpdateProperty::save(Error* error) {
    {
        std::lock_guard lock(classLock());
        if (!sharedInstance()) throw InitialisationException();
        *sharedInstance() = *this;
    }
    const std::string_view table = TMSPropertiesTable;
    try {
        const SQLiteHelper db = SQLiteHelper::init();
        db.insertLongLongValueTo(kLastSuccessfulConfigUpdateTime, lastSuccessfulConfigUpdateTime_, table);
        db.insertBooleanValueTo(kRequireFullConfigUpdate, requireFullConfigUpdate_, table);
        db.insertStringValueTo(kLastConfigUpdateUtc, lastConfigUpdateUtc_, table);
        db.insertIntegerValueTo(kMaximumDaysBetweenConfigUpdates,
                                static_cast<long>(maximumDaysBetweenConfigUpdates_), table);
        db.insertStringValueTo(kApplicationUpdateRequired, applicationUpdateRequired_, table);
        db.insertBooleanValueTo(kConfigUpdateRequired, configUpdateRequired_, table);
        db.insertIntegerValueTo(kMinimumMinutesBetweenStatusChecks,
                                static_cast<long>(minimumMinutesBetweenStatusChecks_), table);
        db.insertLongLongValueTo(kLastSuccessfulStatusUpdateTime, lastSuccessfulStatusUpdateTime_, table);
        db.insertLongLongValueTo(kLastAttemptedStatusUpdateTime, lastAttemptedStatusUpdateTime_, table);
        db.insertBooleanValueTo(kTerminalState, terminalState_, table);
        db.insertStringValueTo(kLastVersionConfigUpdatePerformed, lastVersionConfigUpdatePerformed_, table);
    } catch (const StorageException& e) {
        vplatform::setError(error, tilloraError(e.errorCode()));
        return false;
    }
    return true;
}

void TmsUpdateProperty::setStatusUpdateAttempted() { lastAttemptedStatusUpdateTime_ = now(); }

// One clock reading serves both fields. The attempt time has to move too, because
// isStatusUpdateCritical() counts from it.
void TmsUpdateProperty::setStatusUpdateComplete() {
    lastSuccessfulStatusUpdateTime_ = now();
    lastAttemptedStatusUpdateTime_ = lastSuccessfulStatusUpdateTime_;
}

// Clears both request flags and records time and version together, since isConfigUpdateRequired()
// looks at the four of them; leaving one out would keep the update due.
void TmsUpdateProperty::setConfigUpdateComplete() {
    requireFullConfigUpdate_ = false;
    lastSuccessfulConfigUpdateTime_ = now();
    configUpdateRequired_ = false;
    lastVersionConfigUpdatePerformed_ = currentVersion();
}

void TmsUpdateProperty::setRequireFullConfigUpdate() { requireFullConfigUpdate_ = true; }

// Expects three one-character parts, such as "1|0|1": five characters with two bars and no empty
// part. A single "0" disables the terminal, so this example stores false, while "1|1|1" stores
// true.
bool TmsUpdateProperty::setTerminalStateConfigurationError(const OptionalText& text, Error* error) {
    if (!text || utf8Length(*text) != 5) return refuse(kTmsErrorTerminalState, error);
    std::vector<std::string_view> parts;
    std::string_view rest = *text;
    for (;;) {
        const auto bar = rest.find('|');
        // For the last part bar is npos and substr() takes the whole rest. A trailing bar yields
        // one more, empty part.
        parts.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (parts.size() != 3) return refuse(kTmsErrorTerminalState, error);
    bool enabled = true;
    for (const auto part : parts) {
        // An empty part says nothing about the terminal; refuse it rather than guess it enabled.
        if (part.empty()) return refuse(kTmsErrorTerminalState, error);
        if (part.front() == '0') enabled = false;
    }
    // Assigned after the last part has passed, so a refusal half-way leaves the earlier state in
    // place.
    terminalState_ = enabled;
    return true;
}

bool TmsUpdateProperty::setApplicationStateConfigurationError(const OptionalText& text, Error* error) {
    if (text && utf8Length(*text) >= 2) return refuse(kTmsErrorApplicationState, error);
    if (text && *text == "0") {
        // Stores the running version instead of a flag: once the application is replaced by
        // another version, isApplicationUpdateRequired() turns false without anyone clearing the
        // field.
        applicationUpdateRequired_ = currentVersion();
    } else {
        applicationUpdateRequired_.reset();
    }
    return true;
}

// Just the presence of a text counts; its content is neither checked nor kept, and
// lastConfigUpdateUtc_ is not touched.
void TmsUpdateProperty::setConfigRequiredUtc(const OptionalText& text) {
    configUpdateRequired_ = text && !text->empty();
}

// Zero is accepted here, unlike for the status interval, and makes the configuration overdue as
// soon as one millisecond has passed.
bool TmsUpdateProperty::setMaximumDaysBetweenConfigUpdatesConfigurationError(const OptionalText& text,
                                                                             Error* error) {
    if (!text || !Utils::validateNumericRange(std::string_view(*text)))
        return refuse(kTmsErrorMaximumDays, error);
    maximumDaysBetweenConfigUpdates_ = int32Value(*text);
    return true;
}

bool TmsUpdateProperty::setMinimumMinutesBetweenStatusChecksConfigurationError(const OptionalText& text,
                                                                               Error* error) {
    if (!text || !Utils::validateNumericRange(std::string_view(*text))) {
        return refuse(kTmsErrorMinimumMinutes, error);
    }
    const auto minutes = int32Value(*text);
    // An interval of zero would make a status check due again a millisecond after the last one.
    if (minutes == 0) return refuse(kTmsErrorMinimumMinutes, error);
    minimumMinutesBetweenStatusChecks_ = minutes;
    return true;
}

// Counts from the last success, so failed attempts do not postpone the next check.
bool TmsUpdateProperty::isStatusUpdateRequired() const {
    return elapsedExceeds(lastSuccessfulStatusUpdateTime_,
                          minimumMinutesBetweenStatusChecks_ * kMillisPerMinute);
}

// Counts from the last attempt: with 60 minutes set, it turns true more than 90 minutes after the
// terminal last tried, successful or not.
bool TmsUpdateProperty::isStatusUpdateCritical() const {
    return elapsedExceeds(lastAttemptedStatusUpdateTime_,
                          minimumMinutesBetweenStatusChecks_ * kMillisPerMinute, 1.5);
}

// Comes due at 95% of the interval, ahead of isConfigUpdateCritical(): with 20 days set, after 19
// days here and after 20 there. A missing recorded version differs from the running one and so
// also asks for an update.
bool TmsUpdateProperty::isConfigUpdateRequired() const {
    if (requireFullConfigUpdate_ || configUpdateRequired_) return true;
    if (lastVersionConfigUpdatePerformed_ != currentVersion()) return true;
    return elapsedExceeds(lastSuccessfulConfigUpdateTime_, maximumDaysBetweenConfigUpdates_ * kMillisPerDay,
                          0.95);
}

bool TmsUpdateProperty::isConfigUpdateCritical() const {
    if (requireFullConfigUpdate_ || configUpdateRequired_) return true;
    if (lastVersionConfigUpdatePerformed_ != currentVersion()) return true;
    return elapsedExceeds(lastSuccessfulConfigUpdateTime_, maximumDaysBetweenConfigUpdates_ * kMillisPerDay);
}

// Looks at elapsed time alone, ignoring the flags and the version: fraction 0.5 of 20 days means
// more than 10 days.
bool TmsUpdateProperty::isConfigUpdateRecommended(double fraction) const {
    return elapsedExceeds(lastSuccessfulConfigUpdateTime_, maximumDaysBetweenConfigUpdates_ * kMillisPerDay,
                          fraction);
}

bool TmsUpdateProperty::isApplicationUpdateRequired() const {
    return applicationUpdateRequired_ && *applicationUpdateRequired_ == currentVersion();
}

}  // namespace vendamo
