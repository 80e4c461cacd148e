#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

// What the library remembers of the terminal-management service: when the last status check and
// configuration ran, what the service said about the terminal and the application, and the two
// intervals it set. One class-wide instance is loaded at start; every user works on a working copy
// (init()) and save() makes the copy's values the class-wide ones and writes them to "tms_properties".
// Times are milliseconds since 1970 read from the platform's wall clock.
class TmsUpdateProperty {
  public:
    using Error = std::optional<vplatform::Error>;

    // Loads the class-wide instance from the store, replacing any earlier one. A storage failure
    // leaves none and returns false with the store's error code.
    static bool initialise(Error* error);
    static void dispose();
    static bool isInitialised();
    static void copyInstanceVariablesFromPropertiesToProperties(const TmsUpdateProperty& from,
                                                                TmsUpdateProperty& to);

    // A working copy of the class-wide instance; raises InitialisationException when there is none.
    static TmsUpdateProperty init();
    // The eleven rows of the store, each with its default; nothing (and the error) on a storage failure.
    static std::optional<TmsUpdateProperty> initFromStore(Error* error);

    // Copies every field into the class-wide instance, then writes the rows; stops at a failing row.
    bool save(Error* error);

    // --- events ---
    void setStatusUpdateAttempted();
    void setStatusUpdateComplete();
    void setConfigUpdateComplete();
    void setRequireFullConfigUpdate();

    // --- service values; a refused text leaves the field unchanged ---
    bool setTerminalStateConfigurationError(const OptionalText& text, Error* error);
    bool setApplicationStateConfigurationError(const OptionalText& text, Error* error);
    void setConfigRequiredUtc(const OptionalText& text);
    bool setMaximumDaysBetweenConfigUpdatesConfigurationError(const OptionalText& text, Error* error);
    bool setMinimumMinutesBetweenStatusChecksConfigurationError(const OptionalText& text, Error* error);

    // --- questions, on the current clock ---
    bool isStatusUpdateRequired() const;
    bool isStatusUpdateCritical() const;
    bool isConfigUpdateRequired() const;
    bool isConfigUpdateCritical() const;
    bool isConfigUpdateRecommended(double fraction) const;
    bool isFullConfigUpdateRequired() const { return requireFullConfigUpdate_; }
    bool isTerminalEnabled() const { return terminalState_; }
    bool isApplicationUpdateRequired() const;

    // --- plain fields ---
    bool configUpdateRequired() const { return configUpdateRequired_; }
    void setConfigUpdateRequired(bool v) { configUpdateRequired_ = v; }
    bool requireFullConfigUpdate() const { return requireFullConfigUpdate_; }
    void setRequireFullConfigUpdate(bool v) { requireFullConfigUpdate_ = v; }
    bool terminalState() const { return terminalState_; }
    void setTerminalState(bool v) { terminalState_ = v; }
    const OptionalText& lastConfigUpdateUtc() const { return lastConfigUpdateUtc_; }
    void setLastConfigUpdateUtc(OptionalText v) { lastConfigUpdateUtc_ = std::move(v); }
    const OptionalText& applicationUpdateRequired() const { return applicationUpdateRequired_; }
    void setApplicationUpdateRequired(OptionalText v) { applicationUpdateRequired_ = std::move(v); }
    std::int64_t lastAttemptedStatusUpdateTime() const { return lastAttemptedStatusUpdateTime_; }
    void setLastAttemptedStatusUpdateTime(std::int64_t v) { lastAttemptedStatusUpdateTime_ = v; }
    std::int64_t lastSuccessfulConfigUpdateTime() const { return lastSuccessfulConfigUpdateTime_; }
    void setLastSuccessfulConfigUpdateTime(std::int64_t v) { lastSuccessfulConfigUpdateTime_ = v; }
    std::int64_t lastSuccessfulStatusUpdateTime() const { return lastSuccessfulStatusUpdateTime_; }
    void setLastSuccessfulStatusUpdateTime(std::int64_t v) { lastSuccessfulStatusUpdateTime_ = v; }
    const OptionalText& lastVersionConfigUpdatePerformed() const { return lastVersionConfigUpdatePerformed_; }
    void setLastVersionConfigUpdatePerformed(OptionalText v) {
        lastVersionConfigUpdatePerformed_ = std::move(v);
    }
    std::int64_t maximumDaysBetweenConfigUpdates() const { return maximumDaysBetweenConfigUpdates_; }
    void setMaximumDaysBetweenConfigUpdates(std::int64_t v) { maximumDaysBetweenConfigUpdates_ = v; }
    std::int64_t minimumMinutesBetweenStatusChecks() const { return minimumMinutesBetweenStatusChecks_; }
    void setMinimumMinutesBetweenStatusChecks(std::int64_t v) { minimumMinutesBetweenStatusChecks_ = v; }

    // Milliseconds since 1970 on the platform's wall clock.
    static std::int64_t now();

  private:
    TmsUpdateProperty() = default;

    bool configUpdateRequired_ = false;
    bool requireFullConfigUpdate_ = false;
    bool terminalState_ = false;
    OptionalText lastConfigUpdateUtc_;
    OptionalText applicationUpdateRequired_;
    std::int64_t lastAttemptedStatusUpdateTime_ = 0;
    std::int64_t lastSuccessfulConfigUpdateTime_ = 0;
    std::int64_t lastSuccessfulStatusUpdateTime_ = 0;
    OptionalText lastVersionConfigUpdatePerformed_;
    std::int64_t maximumDaysBetweenConfigUpdates_ = 0;
    std::int64_t minimumMinutesBetweenStatusChecks_ = 60;
};

}  // namespace vendamo
