// The smallest host: points the SDK at the maker's server, creates the facade with a merchant token,
// waits for its start-up report and prints the gateway the token selected. Exits 0 when start-up
// succeeded, 1 when it failed, 2 when no report came within a minute.
//   host_app [<merchant token> [<maker-server base URL> [<file of the authorities to trust>]]]
#include <facade/maker_server_settings.h>
#include <facade/vendamo.h>
#include <platform/runtime/main_queue.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

class AppDelegate : public vendamo::VendamoDelegate {
  public:
    // The start-up outcome. Every delegate call comes on the main queue, which this host pumps on its
    // main thread (a report made inside one of its own calls would come on that thread too): the
    // outcome is read and written there only, without a lock.
    std::optional<bool> started;

    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override {
        std::printf("start-up %s%s\n",
                    success ? "succeeded" : "failed: ", error ? error->description().c_str() : "");
        std::fflush(stdout);
        // The first report decides: a start-up that failed stays failed.
        if (!started) started = success;
    }
    void deviceconnectionComplete(const std::optional<vplatform::Error>&) override {}
    void transactionSaleCompleted(const vplatform::Value& result) override {
        std::printf("sale: %s\n", result.dump().c_str());
    }
    void transAuthorizationCompleted(const vplatform::Value&) override {}
    void transactionReturnCompleted(const vplatform::Value&) override {}
    void transactionCaptureCompleted(const vplatform::Value&) override {}
    void transactionVoidCompleted(const vplatform::Value&) override {}
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string& message) override {
        std::printf("%s\n", message.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        auto settings = vendamo::MakerServerSettings::current();
        settings.baseUrl = argv[2];
        if (argc > 3) settings.caFile = argv[3];
        vendamo::MakerServerSettings::set(settings);
    }
    auto delegate = std::make_shared<AppDelegate>();
    auto sdk = vendamo::Vendamo::initwithDelegate(argc > 1 ? argv[1] : "merchant-token", delegate);
    // Replies arrive on the main queue, which this host pumps itself.
    vplatform::MainQueue::shared()->runUntil([&] { return delegate->started.has_value(); },
                                             std::chrono::seconds(60));
    if (!delegate->started) {
        std::printf("no start-up report\n");
        return 2;
    }
    // The gateway the token selected (vendamo::VendamoMode: 1 VureDudu, 2 Draviton, 3 Pavora; 0 none).
    std::printf("gateway mode %ld\n", sdk->mode());
    return *delegate->started ? 0 : 1;
}
