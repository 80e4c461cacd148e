#pragma once

// What the demo's gateway flows share: an app that prints every delegate call as a step, a workspace
// of app folders with the maker-server emulator behind the facade, and the bookkeeping of one flow.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/demo_flows.h"
#include "apps/demo_report.h"
#include "facade/vendamo.h"
#include "facade/vendamo_delegate.h"
#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/core/value.h"
#include "platform/store/paths.h"
#include "sim/maker/maker_server.h"
#include "sim/peers/served_peers.h"

namespace vendamo::demo {

// The libraries' log while the demo runs: kept out of the demo's own output (stdout) and shown on
// stderr only when VENDAMO_LOG_LEVEL names a level. Listeners see every line at info and above
// whatever that level is: the workspaces count the maker server's answers in it.
class DemoLog {
  public:
    using Listener = std::function<void(vplatform::LogLevel, std::string_view line)>;

    DemoLog();  // installs the demo's sink for as long as it lives
    ~DemoLog();
    DemoLog(const DemoLog&) = delete;
    DemoLog& operator=(const DemoLog&) = delete;

    static int listen(Listener listener);
    static void stopListening(int id);
};

// Runs the main queue until `done` holds or the limit passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string describeError(const std::optional<vplatform::Error>& error);

// The merchant app: prints each delegate call as a step and keeps the results by kind. Calls may
// arrive on any thread.
class DemoApp : public VendamoDelegate {
  public:
    explicit DemoApp(StepPrinter printer) : print_(std::move(printer)) {}

    void initialisCompletedWithError(bool success, const std::optional<vplatform::Error>& error) override;
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) override;
    void transactionSaleCompleted(const vplatform::Value& result) override;
    void transAuthorizationCompleted(const vplatform::Value& result) override;
    void transactionReturnCompleted(const vplatform::Value& result) override;
    void transactionCaptureCompleted(const vplatform::Value& result) override;
    void transactionVoidCompleted(const vplatform::Value& result) override;
    void voiceReferralWithphone(bool referral, const std::string& phone) override;
    void transactionMessageUpdate(const std::string& message) override;
    void devicedisattached() override;
    void captureSignature() override;
    bool respondsTo(std::string_view selector) const override;

    // Outcomes so far: start-up (0 none, 1 success, -1 failure), connections, results by kind.
    int started() const { return started_; }
    std::optional<vplatform::Error> lastStartError() const;
    int connections() const { return connections_; }
    std::optional<vplatform::Error> lastConnectionError() const;
    std::size_t resultCount(const std::string& kind) const;
    vplatform::Value lastResult(const std::string& kind) const;

    // Called (on the calling thread) with each message update, to act as the cardholder would.
    void setOnMessage(std::function<void(const std::string&)> onMessage);

  private:
    void result(const std::string& kind, const vplatform::Value& value);

    StepPrinter print_;
    mutable std::mutex mutex_;
    std::atomic<int> started_{0};
    std::atomic<int> connections_{0};
    std::optional<vplatform::Error> startError_;
    std::optional<vplatform::Error> connectionError_;
    std::vector<std::pair<std::string, vplatform::Value>> results_;
    std::function<void(const std::string&)> onMessage_;
};

// App folders of the demo's own with the maker's server the facade talks to: its emulator, or the
// one the endpoints name; the answers the maker's server gave to stores and updates are counted from
// the facade's log. Undone on destruction.
class DemoWorkspace {
  public:
    explicit DemoWorkspace(const char* tag, const std::optional<DemoEndpoints>& endpoints = std::nullopt);
    ~DemoWorkspace();
    DemoWorkspace(const DemoWorkspace&) = delete;
    DemoWorkspace& operator=(const DemoWorkspace&) = delete;

    bool ready() const { return ready_; }
    // Whether the maker's server is another process's (the endpoints'), not this workspace's emulator.
    bool external() const { return external_.has_value(); }
    // The emulator; not started when external().
    sim::MakerServer& maker() { return maker_; }
    std::string makerUrl() const { return external_ ? external_->maker : maker_.baseUrl(); }
    const std::filesystem::path& root() const { return root_; }
    int storeAnswers() const { return *storeAnswers_; }
    int updateAnswers() const { return *updateAnswers_; }

    // The merchant the flows start up as; the emulator learns its configuration.
    void useMerchant(const sim::DemoMerchant& merchant);
    // The signed record of an approved transaction by its reference, as the maker's server keeps it
    // (the emulator keeps only records whose signature it verified); a short description, or nothing.
    std::optional<std::string> storedRecord(const std::string& reference);

  private:
    sim::MakerServer maker_;
    std::optional<DemoEndpoints> external_;
    std::string token_;
    std::filesystem::path root_;
    vplatform::PathRoots previousRoots_;
    std::shared_ptr<std::atomic<int>> storeAnswers_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> updateAnswers_ = std::make_shared<std::atomic<int>>(0);
    int listener_ = -1;
    bool ready_ = false;
};

// One flow as it runs: its steps printed, its outcome for the summary.
class Flow {
  public:
    Flow(const StepPrinter& printer, std::string flow, std::string device, std::string gateway);

    void step(const std::string& line) const;
    // Ends the flow as failed at the named step.
    FlowOutcome fail(const std::string& failedStep);
    FlowOutcome pass(const std::string& detail);

  private:
    const StepPrinter& print_;
    FlowOutcome outcome_;
};

// Looks on the maker-server emulator for the signed record of an approved transaction by its
// reference; the emulator keeps only records whose signature it verified. Empty when there is none,
// else a short description for the summary.
std::optional<std::string> verifiedRecord(const sim::MakerServer& maker, const std::string& reference);
// The id of that record, to follow it through updates that change its reference ("" when none).
std::string recordIdOf(const sim::MakerServer& maker, const std::string& reference);
// The record by id once it has been updated more than `updatesBefore` times; described as above.
std::optional<std::string> updatedRecord(const sim::MakerServer& maker, const std::string& id,
                                         int updatesBefore);

// Each of a gateway's flows on `device` (sale, refund and void; the sale alone when asked) ended as
// failed at `failedStep`, added to `outcomes`.
void failDemoFlows(std::vector<FlowOutcome>& outcomes, const DemoRequest& request, const StepPrinter& print,
                   const std::string& device, const char* gateway, const std::string& failedStep);

// The facade made for the merchant's token, as an app does at launch, and its start-up awaited;
// `*started` tells whether it succeeded in time. The token, a credential, is not printed.
std::shared_ptr<Vendamo> startDemoFacade(const std::string& token, const std::shared_ptr<DemoApp>& app,
                                         const StepPrinter& print, bool* started);

// The first sale's result awaited and checked: its `reference` taken, what the gateway saw of it
// printed, approved for `amount`, its record stored after `storedBefore` store answers and verified
// on the maker's server.
FlowOutcome concludeDemoSale(Flow& flow, DemoApp& app, DemoWorkspace& workspace, long amount,
                             int storedBefore, std::string& reference,
                             const std::function<std::string(const std::string&)>& gatewaySaw);

// Approved in any of the spellings the drivers use.
bool approved(const vplatform::Value& result);

}  // namespace vendamo::demo
