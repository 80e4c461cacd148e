#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "facade/file_control.h"
#include "facade/logfile_controller.h"
#include "facade/maker_server_settings.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/vendamo.h"
#include "facade/vendamo_delegate.h"
#include "facade/vendamo_errors.h"
#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/private_file.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/maker/maker_server.h"

namespace vplatform {
// Readable failures for errors compared in tests.
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.description(); }
}  // namespace vplatform

namespace vendamo::testing {

// Pumps the main queue, where every maker-server reply is delivered, until `done` holds.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

// How many of the facade's lines so far hold `text`: on the console (the capture) and in the current log
// file, which takes them in the console's place while the file log is on.
inline std::size_t facadeLinesWith(const vplatform::LogCapture& log, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    const auto file = FileControl().readFileAtFile("logs", LogfileController::currentFileName());
    for (std::size_t at = file ? file->find(text) : std::string::npos; at != std::string::npos;
         at = file->find(text, at + text.size()))
        ++count;
    return count;
}

// A delegate that takes every required call and does nothing with it: a test overrides what it watches.
struct QuietApp : VendamoDelegate {
    void initialisCompletedWithError(bool, const std::optional<vplatform::Error>&) override {}
    void deviceconnectionComplete(const std::optional<vplatform::Error>&) override {}
    void transactionSaleCompleted(const vplatform::Value&) override {}
    void transAuthorizationCompleted(const vplatform::Value&) override {}
    void transactionReturnCompleted(const vplatform::Value&) override {}
    void transactionCaptureCompleted(const vplatform::Value&) override {}
    void transactionVoidCompleted(const vplatform::Value&) override {}
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string&) override {}
};

// A started maker emulator, app folders of its own with the server's public key in the bundle, and
// the maker-server settings pointed at the emulator.
struct MakerFixture {
    explicit MakerFixture(bool withPublicKey = true) {
        started = server.start();
        if (withPublicKey) paths.addBundleResource("public.pem", server.publicKeyPem());
        MakerServerSettings settings;
        settings.baseUrl = server.baseUrl();
        settings.caFile = server.caFile();
        MakerServerSettings::set(settings);
        RecordOutbox::resetForTesting();
        SaleJournal::resetForTesting();
    }
    ~MakerFixture() {
        SaleJournal::resetForTesting();
        RecordOutbox::resetForTesting();
        MakerServerSettings::resetForTesting();
    }

    vplatform::ScopedTestPaths paths;
    sim::MakerServer server;
    bool started = false;
};

// Flushes that fail, as on a full or failing disk: no durable write of the record outbox's file
// succeeds while it is set (RecordOutbox::setFileSyncForTesting).
struct FailingSync final : vplatform::FileSync {
    bool syncFile(int, const std::filesystem::path&) override { return false; }
    bool syncFolder(int, const std::filesystem::path&) override { return false; }
    bool syncData(int, const std::filesystem::path&) override { return false; }
};
struct FailingOutboxDisk {
    FailingOutboxDisk() { RecordOutbox::setFileSyncForTesting(&sync); }
    ~FailingOutboxDisk() { RecordOutbox::setFileSyncForTesting(nullptr); }
    FailingSync sync;
};

// A call the gateway's driver carries out without effect. With an out-parameter it is refused with
// notSupportedError; `completion` names the app's record of the result call a refusal without one
// comes as (empty for calls without an out-parameter, which write a warning line instead).
struct WithoutEffect {
    const char* operation;  // as the warning and the error name it
    std::function<void(Vendamo&, std::optional<vplatform::Error>*)> call;
    const char* completion;
};

// Runs each row through the facade; `resultOf(completion)` gives what the app last received there.
inline void expectWithoutEffect(Vendamo& facade, const char* gateway, const std::vector<WithoutEffect>& rows,
                                const std::function<vplatform::Value(const std::string&)>& resultOf) {
    const std::string tail = std::string(" has no effect on the ") + gateway + " gateway";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.operation);
        vplatform::LogCapture log;
        if (std::string_view(row.completion).empty()) {
            row.call(facade, nullptr);
            EXPECT_TRUE(log.contains(std::string(row.operation) + tail)) << log.joined();
            continue;
        }
        std::optional<vplatform::Error> error;
        row.call(facade, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, vplatform::Error(std::string(kNotSupportedMessage), kErrorNotSupported));
        EXPECT_EQ(error->localizedDescription, row.operation + tail);
        row.call(facade, nullptr);
        EXPECT_EQ(resultOf(row.completion),
                  (vplatform::Value{{"error", kNotSupportedMessage}, {"description", row.operation + tail}}));
    }
}

}  // namespace vendamo::testing
