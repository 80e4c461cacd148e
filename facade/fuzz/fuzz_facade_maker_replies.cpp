// Maker's-server replies, as bytes off the wire, through what the facade does with them: the hand-over
// to the delegate (nesting bound, logging), the start-up's configuration check and driver creation,
// the lookup's transaction id, and the masking of every line logged on the way.
//
// Then card data is planted beside the input (in a reply, in the form body of a "return:" line and in
// plain text), and no line logged may carry it. The input keeps every character but digits and
// control characters there, so that no run of digits in a line can have come from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "facade/log_masking.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo.h"
#include "platform/core/log.h"

namespace {

using vplatform::Error;
using vplatform::Value;

constexpr std::string_view kPan = "4111111111111111";
constexpr std::string_view kTrackTail = "25121019998887776";

struct Lines {
    std::vector<std::string> all;
    void check() const {
        for (const auto& line : all) {
            if (line.find(kPan) != std::string::npos || line.find(kTrackTail) != std::string::npos) {
                std::fprintf(stderr, "card data logged: %s\n", line.c_str());
                std::abort();
            }
        }
    }
};

struct NullDriver final : vendamo::CallOneProtocol {
    void initwithWithTokenToServerAndDelegate(const Value& configuration, const std::string&,
                                              const std::optional<std::string>&,
                                              std::weak_ptr<vendamo::VendamoDelegate>) override {
        (void)configuration.dump();
    }
    std::vector<std::string> getPinPads() override { return {}; }
    void selectPinPadConfigurationError(const std::string&, std::optional<Error>*) override {}
    void connectPinPad(std::optional<Error>*) override {}
    void processSaleWithError(const Value&, std::optional<Error>*) override {}
    void processReturnWithError(const Value&, std::optional<Error>*) override {}
    void processVoidWithError(const Value&, std::optional<Error>*) override {}
    void phoneReferralWithAuthcode(bool, const std::string&) override {}
    void processAuthorizationWithError(const Value&, std::optional<Error>*) override {}
    void processCaptureWithError(const Value&, std::optional<Error>*) override {}
    void terminateTransaction() override {}
    void applicationSelected(long) override {}
    void signatureCapturedWithImag(bool, const vplatform::Bytes&) override {}
};

struct QuietApp final : vendamo::VendamoDelegate {
    void initialisCompletedWithError(bool, const std::optional<Error>&) override {}
    void deviceconnectionComplete(const std::optional<Error>&) override {}
    void transactionSaleCompleted(const Value&) override {}
    void transAuthorizationCompleted(const Value&) override {}
    void transactionReturnCompleted(const Value&) override {}
    void transactionCaptureCompleted(const Value&) override {}
    void transactionVoidCompleted(const Value&) override {}
    void voiceReferralWithphone(bool, const std::string&) override {}
    void transactionMessageUpdate(const std::string&) override {}
};

Lines& lines() {
    static Lines l;
    return l;
}

bool setUp() {
    vplatform::setLogSink(
        [](vplatform::LogLevel, std::string_view, std::string_view line) { lines().all.emplace_back(line); });
    for (const char* cls : {"VureDuduDriver", "Dravitonv4", "PavoraDriver"}) {
        vendamo::DriverFactory::registerDriver(cls, [] { return std::make_shared<NullDriver>(); });
    }
    vendamo::Global::sharedGlobal().setLogMode(true);
    return true;
}

// One reply through the hand-over, then through start-up or the lookup, as its first byte chooses.
void handle(const std::string& reply, std::uint8_t choice) {
    vplatform::HttpResponse response;
    response.status = 200;
    response.body = vplatform::bytesOf(reply);
    const auto outcome = vendamo::HTTPSControl::replyOutcome(vplatform::HttpResult::of(std::move(response)));
    if (choice & 1) {
        const auto facade = std::make_shared<vendamo::Vendamo>();
        facade->setCalldelegates(std::make_shared<QuietApp>());
        facade->HttpOpteraionCompleteWithError(outcome.body, outcome.error);
    } else {
        (void)vendamo::TransactionComm::transactionIdFrom(outcome.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    lines().all.clear();

    // The input as the whole reply: anything may happen, except a crash.
    handle(input, choice);
    (void)vendamo::Global::maskedForLog(input);
    (void)vendamo::LogMasking::maskLine(input);

    // The input beside card data, in a reply, a form body and plain text: the card data stays out.
    lines().all.clear();
    std::string context;
    for (const char c : input) {
        const auto u = static_cast<unsigned char>(c);
        if ((c < '0' || c > '9') && u >= 0x20 && u != 0x7F) context.push_back(c);
    }
    const std::string pan(kPan);
    const std::string track = ";" + pan + "=" + std::string(kTrackTail) + "?";
    const Value beside = Value::parse(context, nullptr, false);
    Value configuration = {{"name", "pavora"}, {"login", "L"}, {"passkey", "P"}, {"CardNumber", pan}};
    configuration["note"] = "card " + pan + " then " + track;
    configuration["input"] = beside.is_discarded() ? Value(context) : beside;
    std::string reply;
    try {
        reply = Value{{"status", "success"}, {"data", configuration}}.dump();
    } catch (const Value::exception&) {
        configuration.erase("input");  // not UTF-8
        reply = Value{{"status", "success"}, {"data", configuration}}.dump();
    }
    handle(reply, choice);
    vendamo::consolePrint("return:\r\n" + vendamo::HTTPSControl::encodeFormValue(reply));
    vendamo::consolePrint(context + " " + pan + " " + context);
    vendamo::consolePrint(context + track + context);
    lines().check();
    vendamo::Vendamo::resetForTesting();
    return 0;
}
