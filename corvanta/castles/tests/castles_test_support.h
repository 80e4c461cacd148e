/*
 * Declares shared equipment for the middleware tests: a delegate and a flow that record calls
 * instead of acting on them, a collector of notification texts, and a wrapper that connects an
 * emulated reader to the host. The recorders append to plain vectors in call order and take no
 * lock, so calls and checks belong on one thread. pumpUntil runs the main queue while a test waits
 * for a recorded state, and PluggedReader keeps its transport alive until it is unplugged or
 * destroyed.
 */
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/castles/corvanta_castle_flow.h"
#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "platform/accessory/accessory.h"
#include "platform/accessory/in_process_link.h"
#include "platform/core/notification_center.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"

namespace vendamo::testing {

// The parts one after another, as they go on the wire.
inline vplatform::Bytes concat(std::initializer_list<vplatform::Bytes> parts) {
    vplatform::Bytes out;
    // An empty part adds nothing, so optional pieces can be passed as empty vectors.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Records what the middleware reports; answers respondsTo for the selectors it is given.
class RecordingDelegate : public CorvantaMiddlewareDelegate {
  public:
    // A smaller set stands for a delegate that lacks some callbacks. It changes only what
    // respondsTo answers; a callback made regardless is still recorded.
    explicit RecordingDelegate(std::set<std::string> implemented = allSelectors())
        : implemented_(std::move(implemented)) {}
    static std::set<std::string> allSelectors();

    bool respondsTo(std::string_view selector) const override {
        // The match is exact, including a trailing colon. The view is copied because this set can
        // be searched only by std::string.
        return implemented_.count(std::string(selector));
    }
    void deviceConnected() override { events.push_back("deviceConnected"); }
    void deviceDisconnected() override { events.push_back("deviceDisconnected"); }
    void startUpdatingTerminal() override { events.push_back("startUpdatingTerminal"); }
    void updateTerminalConfigComplete() override { events.push_back("updateTerminalConfigComplete"); }
    // The reason is kept apart from the event name, so events can be compared by name; the nth
    // reason belongs to the nth event of this name.
    void updateTerminalConfigFailed(const std::string& reason) override {
        events.push_back("updateTerminalConfigFailed");
        updateFailures.push_back(reason);
    }
    // An absent info is stored as nullopt, so deviceInfos grows by one with each call.
    void readDeviceInfoComplete(const std::optional<vplatform::Value>& info) override {
        events.push_back("readDeviceInfoComplete");
        deviceInfos.push_back(info);
    }
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>&) override {
        events.push_back("getMerchantCapabilitiesComplete");
    }
    void createCertKeyComplete(const std::optional<vplatform::Value>&) override {
        events.push_back("createCertKeyComplete");
    }
    // A null response is stored too, which keeps responses in step with the events of this name.
    void transactionComplete(std::shared_ptr<CorvantaTransactionResponse> response) override {
        events.push_back("transactionComplete");
        responses.push_back(std::move(response));
    }
    // The response is not kept here, nor for signatures and adjustments. An index into responses
    // therefore counts only transactionComplete calls.
    void voidTransactionCompleted(std::shared_ptr<CorvantaTransactionResponse>) override {
        events.push_back("voidTransactionCompleted");
    }
    void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse>) override {
        events.push_back("captureSignatureComplete");
    }
    void adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse>) override {
        events.push_back("adjustTranstionComplete");
    }
    void returnReceiptCompleted(const std::string& receipt) override {
        events.push_back("returnReceiptCompleted");
        receipts.push_back(receipt);
    }

    std::size_t count(const std::string& event) const;

    std::vector<std::string> events;
    std::vector<std::optional<vplatform::Value>> deviceInfos;
    std::vector<std::shared_ptr<CorvantaTransactionResponse>> responses;
    std::vector<std::string> receipts;
    std::vector<std::string> updateFailures;

  private:
    // The selectors respondsTo admits, with their colons; set once, at construction.
    std::set<std::string> implemented_;
};

// Records every step handed to the flow, as "name" or "name(argument)".
class RecordingFlow : public CorvantaCastleFlow {
  public:
    // Records the bare name and puts the request into requests, where a test can also check that
    // it is the same shared object.
    void startTransaction(std::shared_ptr<vplatform::Value> request) override;
    void cancelTransaction() override { calls.push_back("cancelTransaction"); }
    void voidTransaction(const std::optional<std::string>& refNum) override;
    void captureSignature(std::shared_ptr<vplatform::Value>) override { calls.push_back("captureSignature"); }
    void adjustTransaction(std::shared_ptr<vplatform::Value>) override {
        calls.push_back("adjustTransaction");
    }
    void changeContactlessInterface(const std::shared_ptr<CorvantaTransactionResponse>&) override {
        calls.push_back("changeContactlessInterface");
    }
    void parseStartTransInfo(const std::string& answer) override;
    void captureTrans() override { calls.push_back("captureTrans"); }
    void sendVoidRelease(const std::optional<std::string>& refNum) override;
    // Answers with changeInterface, so a test decides whether an interface change is called for.
    // The question itself appears in calls among the steps.
    bool checkChangeInterfaceRequire(const std::shared_ptr<CorvantaTransactionResponse>&) override {
        calls.push_back("checkChangeInterfaceRequire");
        return changeInterface;
    }
    // The argument is dropped, unlike in voidTransaction, so the entry is the same for any
    // reference number.
    void getReceipt(const std::optional<std::string>&) override { calls.push_back("getReceipt"); }
    void getMerchantCapabilities(bool automatic) override;
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>&) override {
        calls.push_back("getMerchantCapabilitiesComplete");
    }
    void getTerminalFileHash() override { calls.push_back("getTerminalFileHash"); }
    // Recorded as "getTerminalFileHash(name)", not under the method's own name; the call without a
    // name is recorded as "getTerminalFileHash".
    void getTerminalFileHashOf(const std::string& name) override {
        calls.push_back("getTerminalFileHash(" + name + ")");
    }
    void updateTerminalConfigs() override { calls.push_back("updateTerminalConfigs"); }
    void getListOfCerts() override { calls.push_back("getListOfCerts"); }
    void createCertKeys(const vplatform::Value&) override { calls.push_back("createCertKeys"); }
    void sendLogToGateway(const vplatform::Value&) override { calls.push_back("sendLogToGateway"); }
    void sendLogComplete(const std::optional<vplatform::Value>&) override {
        calls.push_back("sendLogComplete");
    }
    void findFileFromDevice(const std::string& name) override {
        calls.push_back("findFileFromDevice(" + name + ")");
    }
    void readFileFromDevice(const std::string& name) override {
        calls.push_back("readFileFromDevice(" + name + ")");
    }
    void updateFile(const std::string& name, const std::optional<vplatform::Bytes>& content) override;
    void getKSN() override { calls.push_back("getKSN"); }
    void startReadingFile() override { calls.push_back("startReadingFile"); }
    void getFileDataToWrite() override { calls.push_back("getFileDataToWrite"); }
    // Hands out the same chunk each time until the test changes nextChunk. Nothing here runs down
    // like a real file, so a test that needs an end must empty it.
    vplatform::Bytes getSubDataToWrite() override {
        calls.push_back("getSubDataToWrite");
        return nextChunk;
    }
    void writeFileDataToDevice(const vplatform::Bytes& chunk) override;
    void closingWriteBinary() override { calls.push_back("closingWriteBinary"); }
    void verifyWriteBinary() override { calls.push_back("verifyWriteBinary"); }

    // Compares whole entries, arguments included: count("updateFile") does not find
    // "updateFile(EMV.xml)".
    std::size_t count(const std::string& call) const;

    std::vector<std::string> calls;
    std::vector<std::shared_ptr<vplatform::Value>> requests;  // as startTransaction received them
    // An absent content stays nullopt and so differs from an empty file.
    std::vector<std::optional<vplatform::Bytes>> contents;    // as updateFile received them
    bool changeInterface = false;
    // Makes parseStartTransInfo throw once it has recorded the call.
    bool throwOnStartAnswer = false;
    vplatform::Bytes nextChunk{0x01, 0x02};
};

// Every text posted with one notification name while alive.
class NotificationTexts {
  public:
    // The observer's callback captures this object's address, so the object must stay where it was
    // built.
    explicit NotificationTexts(const char* name);
    const std::vector<std::string>& texts() const { return texts_; }
    // True when a text has the part anywhere inside it; use texts() to compare whole texts and
    // their order.
    bool contains(std::string_view part) const;

  private:
    std::vector<std::string> texts_;
    // Declared after texts_ so that it is destroyed first: the callback writes to the vector and
    // must not outlive it.
    vplatform::ScopedObserver observer_;
};

// The ways a reader reaches the host: the in-process backend, a loopback TCP port, and a serial line
// (a pseudo-terminal whose other end the emulator serves).
enum class Backend { InProcess, Tcp, Serial };
std::string backendName(Backend backend);

// An emulated reader plugged in through one backend.
class PluggedReader {
  public:
    // Connects at once and throws std::runtime_error if no accessory results. The reader is shared
    // with the caller, who can go on steering it.
    PluggedReader(Backend backend, std::shared_ptr<sim::CastlesReader> reader);
    ~PluggedReader();
    // The destructor unplugs, so a copy going out of scope would cut the connection of the other.
    PluggedReader(const PluggedReader&) = delete;
    PluggedReader& operator=(const PluggedReader&) = delete;

    const std::shared_ptr<sim::CastlesReader>& reader() const { return reader_; }
    // The in-process link and its knobs; null for the other backends.
    const std::shared_ptr<vplatform::accessory::InProcessLink>& link() const { return link_; }
    // The accessory as the host sees it, once connected.
    std::shared_ptr<vplatform::accessory::Accessory> accessory() const;
    // The destructor calls this again, so each backend's branch has to bear a second call.
    void unplug();

  private:
    // Defined in the source file; a shared_ptr may be declared and destroyed with the type still
    // incomplete here.
    class PtyBridge;
    Backend backend_;
    std::shared_ptr<sim::CastlesReader> reader_;
    // Of link_, server_ and pty_ only the one that belongs to backend_ is set; the other two stay
    // null.
    std::shared_ptr<vplatform::accessory::InProcessLink> link_;
    std::unique_ptr<sim::TcpDeviceServer> server_;
    std::shared_ptr<PtyBridge> pty_;
    std::shared_ptr<vplatform::accessory::Accessory> accessory_;
};

// Pumps the main queue until `predicate` holds; false after five seconds.
bool pumpUntil(const std::function<bool()>& predicate);

// Lowercase hex text of bytes, as the link hands answers on.
std::string hexOf(const vplatform::Bytes& bytes);

}  // namespace vendamo::testing
