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

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/store/paths.h"
#include "tillora/offline/offline_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/store/stored_date.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace {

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
        const std::string document =
            layer.generateCashChequeRequestXMLWithAmountReferenceProcessTypeTransactionTypeError(
                std::string("1000"), reference, 4, 0, &error);
        if (error) return 4;
        const OfflineTransactionRecord sale(document, StoredDate::storedForm(vplatform::wallClockNow()), url,
                                            45, "1000", "0", reference, kOfflineRecordStatePending,
                                            std::string(TLROfflineRequestTypeSale), kOfflineAuthTypeOffline,
                                            std::string(TLROfflineTransactionScopePublic), std::nullopt);
        SQLiteHelper::init().insertTransactionRecordError(sale, &error);
        if (error) return 5;
        const std::string line = reference + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
    }
}
