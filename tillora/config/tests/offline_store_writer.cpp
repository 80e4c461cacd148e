// Stores offline sales in a loop until it is killed. Each sale's user reference is written to standard
// output, one per line, only after its store call has returned.
//
//   offline_store_writer <documents> <temporary> <application data> <gateway URL> <first number>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/store/paths.h"
#include "tillora/config/offline_record.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/stored_date.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

// Prepares the store once, then repeats build document, wrap it in a pending sale record, insert
// it, report it. The folder roots are set before the database is opened, and the configuration is
// loaded after that. Each step that fails ends the process with its own exit code, 64 for a wrong
// argument count and 2 to 6 for the later steps, so a parent can tell where it stopped.
int main(int argc, char** argv) {
    using namespace vendamo;
    if (argc != 6) return 64;
    vplatform::PathRoots roots;
    roots.documents = argv[1];
    roots.temporary = argv[2];
    roots.applicationData = argv[3];
    vplatform::Paths::setRoots(roots);
    const std::string url = argv[4];
    // Text that does not start with a number gives 0, so the references would then begin at
    // kill-0.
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
        // Any error ends the run, so the shared error variable is empty again whenever a new round
        // starts.
        if (error) return 4;
        const OfflineTransactionRecord sale(document, StoredDate::storedForm(vplatform::wallClockNow()), url,
                                            45, "1000", "0", reference, kOfflineRecordStatePending,
                                            std::string(TLROfflineRequestTypeSale), kOfflineAuthTypeOffline,
                                            std::string(TLROfflineTransactionScopePublic), std::nullopt);
        SQLiteHelper::init().insertTransactionRecordError(sale, &error);
        if (error) return 5;
        const std::string line = reference + "\n";
        // Written straight to the descriptor, with no stdio buffer in which a kill could lose a
        // reference already stored.
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
    }
}
