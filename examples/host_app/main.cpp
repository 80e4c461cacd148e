// The smallest host: create the facade with a merchant token and wait for its start-up report.
#include <facade/vendamo.h>
#include <platform/runtime/main_queue.h>

#include <chrono>
#include <cstdio>

namespace {

class AppDelegate : public vendamo::VendamoDelegate {
  public:
    bool done = false;
    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override {
        std::printf("start-up %s%s\n",
                    success ? "succeeded" : "failed: ", error ? error->description().c_str() : "");
        done = true;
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
    auto delegate = std::make_shared<AppDelegate>();
    auto sdk = vendamo::Vendamo::initwithDelegate(argc > 1 ? argv[1] : "merchant-token", delegate);
    // Replies arrive on the main queue, which this host pumps itself.
    vplatform::MainQueue::shared()->runUntil([&] { return delegate->done; }, std::chrono::seconds(60));
    return delegate->done ? 0 : 1;
}
