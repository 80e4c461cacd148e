/*
 * Supplies two doubles for the start-up's checks, one on each side of the driver. The
 * configuration feeds it answers from public lists that a test fills and may change between runs,
 * because the getters read them at call time. The recorder takes the events that result and turns
 * them into short text lines for comparison. The preferred versions handed out by the first come
 * back as the last word of the lines kept by the second.
 */
#pragma once

// The P2PE configuration of one Orvik model and terminal management as the driver's start-up reports to
// it, for the tests of the start-up's checks.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/common/terminal_management_client.h"
#include "tillora/config/store_services.h"

namespace vendamo::testing {

// One device's P2PE configuration: the firmware and payment applications it allows and the MD5 of
// each configuration file.
class OneDeviceP2pe : public P2PEConfiguration {
  public:
    // An empty list is handed out as an empty list, which is not the same as having no entry for
    // the device: the software test expects empty lists to pass.
    Texts firmware;
    Texts paymentApplications;
    Files files;
    std::optional<Texts> getDeviceWhitelistModel(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    // A device other than the one served gets no value at all, so a caller can tell an unknown
    // device from one with nothing listed.
    std::optional<Texts> getSupportedFirmwareForDeviceModel(std::string_view make,
                                                            std::string_view model) const override {
        return ours(make, model) ? std::optional(firmware) : std::nullopt;
    }
    std::optional<Texts> getSupportedPaymentApplicationsForDeviceModel(
        std::string_view make, std::string_view model) const override {
        return ours(make, model) ? std::optional(paymentApplications) : std::nullopt;
    }
    // The preferred versions ignore make and model. Being fixed, they are easy to find in an
    // event: firmware 3-01 of M000-TESTOS is told as "firmware M000-TESTOS 3-01 3-20".
    OptionalText getPreferredFirmwareForDeviceModel(std::string_view, std::string_view) const override {
        return std::string("3-20");
    }
    OptionalText getPreferredPaymentApplicationForDeviceModel(std::string_view,
                                                              std::string_view) const override {
        return std::string("1-50");
    }
    // This ends the line of a wrong file, as in "configuration emv.cfg 1-4 9".
    OptionalText getPreferredVersionForFilenameModelFilename(std::string_view, std::string_view,
                                                             std::string_view) const override {
        return std::string("9");
    }
    // The hash type is not looked at. A file name that is not listed gives an empty list for the
    // served device, and no value for another one.
    std::optional<Files> getConfigurationFilesForDeviceModelHashTypeFilename(
        std::string_view make, std::string_view model, std::string_view,
        std::string_view name) const override {
        if (!ours(make, model)) return std::nullopt;
        Files named;
        for (const auto& f : files)
            if (f.name() == name) named.push_back(f);
        return named;
    }
    // The names come from the configured files alone, in their order and with duplicates kept; the
    // device's own files, passed last, have no influence.
    std::optional<Texts> getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
        std::string_view make, std::string_view model, std::string_view, const Files&) const override {
        if (!ours(make, model)) return std::nullopt;
        Texts names;
        for (const auto& f : files) names.push_back(f.name());
        return names;
    }

  private:
    // The comparison is exact, case included, so the point of interaction stored in the properties
    // has to carry these same texts.
    static bool ours(std::string_view make, std::string_view model) {
        return make == "Orvik" && model == "R850";
    }
};

// P2PE events as terminal management would receive them.
class EventRecorder : public TerminalManagementClient {
  public:
    // The updates and the message sending below report no success and leave the error argument
    // untouched.
    std::optional<Date> performStatusUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            Error*) override {
        return std::nullopt;
    }
    std::optional<Date> performConfigUpdate(const std::shared_ptr<TilloraPropertiesImpl>&, TmsUpdateProperty&,
                                            bool, Error*) override {
        return std::nullopt;
    }
    bool sendSmsData(const std::string&, const std::string&, const std::string&, const OptionalText&,
                     const std::string&, Error*) override {
        return false;
    }
    bool sendEmailData(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, const OptionalText&, const std::string&,
                       const std::optional<vplatform::location::Location>&, Error*) override {
        return false;
    }
    // Events of this kind are dropped, so events() cannot show whether one was sent.
    void sendUnknownDeviceEvent(const OptionalText&) override {}
    void sendEncryptionErrorEvent(const std::string& name) override { add("encryption " + name); }
    // The line is the file, the version on the pad and the preferred version; "-" keeps the number
    // of words the same when there is no preferred one.
    void sendConfigurationEventVersionOldVersion(const std::string& file, const std::string& version,
                                                 const OptionalText& preferred) override {
        add("configuration " + file + " " + version + " " + preferred.value_or("-"));
    }
    void sendFirmwareEventVersionOldVersion(const std::string& component, const std::string& version,
                                            const OptionalText& preferred) override {
        add("firmware " + component + " " + version + " " + preferred.value_or("-"));
    }
    // Returns a copy made under the lock, so a test can walk through it while another thread adds
    // events.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(line));
    }
    // Mutable because the const reader has to lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace vendamo::testing
