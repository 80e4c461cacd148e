// Stores offline sales in a loop until it is killed. Each sale's user reference is written to standard
// output, one per line, only after its store call has returned.
//
//   offline_store_writer <documents> <temporary> <application data> <gateway URL> <first number>
//
// Or, with "forward" first, sends what is stored in back-to-back passes until it is killed, trusting
// the gateway certificate authority in the given file; "ready" is written once the store is open,
// "pass" after each pass.
//
//   offline_store_writer forward <documents> <temporary> <application data> <authority file>
//
// Or, with "crowd" first, as one of several processes started on one app folder together: waits until
// its standard input ends (the start line), opens the store ("started", or "start-failed <code>" and
// status 2), stores <count> sales named <prefix>-<n> ("stored <reference>" after each), then forwards
// until nothing is pending ("done"). Each sale's document is the template file's text with its
// reference in place of "@REFERENCE@": a store these processes make has no configuration to write one
// from. A pass whose forwarding lock another process holds does nothing: the process waits for that
// lock between passes instead of spinning.
//
//   offline_store_writer crowd <documents> <temporary> <application data> <authority file> <gateway URL>
//                        <template file> <prefix> <count>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/store/paths.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/store_lock.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace {

bool say(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

vendamo::OfflineTransactionRecord saleFor(const vendamo::VureDuduXml& layer, const std::string& url,
                                          const std::string& reference,
                                          std::optional<vplatform::Error>* error) {
    using namespace vendamo;
    // A sale approved offline, as a PIN pad's driver stores it: the moment it was made goes with it.
    const std::string document =
        layer
            .generateAuthRequestXMLWithRequestTypeAmountAmountTypeGratuityReferenceTrack2MaskedTrack2OfflineAuthCodeInterfaceTypeIccTagsExtendedPropertiesFallbackError(
                CEXRequestTypeOffline, std::string("1000"), 0, std::string("0"), reference,
                std::string(";4761730000000011=25122010000000000000?"), std::nullopt, std::string("12345"), 2,
                {}, {}, false, error);
    return OfflineTransactionRecord(document, StoredDate::storedForm(vplatform::wallClockNow()), url, 45,
                                    "1000", "0", reference, kOfflineRecordStatePending,
                                    std::string(TLROfflineRequestTypeSale), kOfflineAuthTypeOffline,
                                    std::string(TLROfflineTransactionScopePublic), std::nullopt);
}

std::optional<std::string> fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int crowd(const std::string& authorityFile, const std::string& url, const std::string& templateFile,
          const std::string& prefix, long count) {
    using namespace vendamo;
    const auto documentTemplate = fileText(templateFile);
    const std::string placeholder = "@REFERENCE@";
    if (!documentTemplate || documentTemplate->find(placeholder) == std::string::npos) {
        say("template-unusable " + templateFile);
        return 64;
    }
    VureDuduGatewaySettings settings;
    settings.caFile = authorityFile;
    VureDuduGatewaySettings::set(settings);
    // Every process of the crowd starts when the test closes the other end of this pipe.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::optional<vplatform::Error> error;
    if (!SQLiteHelper::initialiseWithPasswordError(std::string("correct horse"), &error) ||
        !TilloraPropertiesImpl::initialise(&error)) {
        say("start-failed " + std::to_string(error ? error->code : 0));
        return 2;
    }
    if (!say("started")) return 6;
    for (long n = 0; n < count; ++n) {
        const std::string reference = prefix + "-" + std::to_string(n);
        std::string document = *documentTemplate;
        document.replace(document.find(placeholder), placeholder.size(), reference);
        const OfflineTransactionRecord sale(document, StoredDate::storedForm(vplatform::wallClockNow()), url,
                                            45, "1000", "0", reference, kOfflineRecordStatePending,
                                            std::string(TLROfflineRequestTypeSale), kOfflineAuthTypeOffline,
                                            std::string(TLROfflineTransactionScopePublic), std::nullopt);
        SQLiteHelper::init().insertTransactionRecordError(sale, &error);
        if (error) {
            say("store-failed " + reference + " " + std::to_string(error->code));
            return 5;
        }
        if (!say("stored " + reference)) return 6;
    }
    const auto pending = [&] {
        std::optional<vplatform::Error> readError;
        const auto n = SQLiteHelper::init().getPendingTransactionCountWithScopeError(
            TLROfflineTransactionScopePublic, &readError);
        return readError ? std::int64_t{1} : n;
    };
    const auto store = SQLiteHelper::getDatabasePath(DatabaseNameEncrypted);
    // Bounded: a store that never empties ends the process with its own status.
    for (int pass = 0; pass < 2000; ++pass) {
        if (pending() == 0) return say("done") ? 0 : 6;
        {
            // Waits for another process's pass to end; let go before this process's own pass takes it.
            StoreLock other = StoreLock::take(store, StoreLock::Purpose::Forwarding, std::chrono::seconds(5));
        }
        const auto manager = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                                60);
        manager->processRequests();
        manager->dispose();
    }
    return 7;
}

int forwardUntilKilled(const std::string& authorityFile) {
    using namespace vendamo;
    VureDuduGatewaySettings settings;
    settings.caFile = authorityFile;
    VureDuduGatewaySettings::set(settings);
    std::optional<vplatform::Error> error;
    if (!SQLiteHelper::initialiseWithPasswordError(std::string("correct horse"), &error)) return 2;
    if (!TilloraPropertiesImpl::initialise(&error)) return 3;
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 6;
    for (;;) {
        // Passes are run here one after another instead of on the manager's own schedule.
        const auto manager = OfflineManager::
            initWithBaseRequestQueueIntervalUpperRequestQueueIntervalRandomProcessQueueInterval(86400, 172800,
                                                                                                60);
        manager->processRequests();
        manager->dispose();
        if (::write(STDOUT_FILENO, "pass\n", 5) != 5) return 6;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vendamo;
    const bool crowded = argc == 10 && std::string(argv[1]) == "crowd";
    if (crowded) {
        vplatform::PathRoots roots;
        roots.documents = argv[2];
        roots.temporary = argv[3];
        roots.applicationData = argv[4];
        vplatform::Paths::setRoots(roots);
        return crowd(argv[5], argv[6], argv[7], argv[8], std::strtol(argv[9], nullptr, 10));
    }
    const bool forward = argc == 6 && std::string(argv[1]) == "forward";
    if (forward) {
        ++argv;
        --argc;
    } else if (argc != 6) {
        return 64;
    }
    vplatform::PathRoots roots;
    roots.documents = argv[1];
    roots.temporary = argv[2];
    roots.applicationData = argv[3];
    vplatform::Paths::setRoots(roots);
    if (forward) return forwardUntilKilled(argv[4]);
    const std::string url = argv[4];
    long number = std::strtol(argv[5], nullptr, 10);

    std::optional<vplatform::Error> error;
    if (!SQLiteHelper::initialiseWithPasswordError(std::string("correct horse"), &error)) return 2;
    if (!TilloraPropertiesImpl::initialise(&error)) return 3;
    const VureDuduXml layer(TilloraPropertiesImpl::init());
    for (;; ++number) {
        const std::string reference = "kill-" + std::to_string(number);
        const auto sale = saleFor(layer, url, reference, &error);
        if (error) return 4;
        SQLiteHelper::init().insertTransactionRecordError(sale, &error);
        if (error) return 5;
        const std::string line = reference + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
    }
}
