/*
 * Implements recorders that turn calls into text for later comparison, and the helper that plugs
 * an emulated reader into the host over one of three transports. For the serial transport a bridge
 * thread polls the master side of a pseudo-terminal and feeds the host's bytes to the emulator,
 * whose answers are written back through the same descriptor. The bridge has to be owned by a
 * shared_ptr before it starts, and its descriptor is closed only after the thread has ended.
 */
#include "corvanta/castles/tests/castles_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "corvanta/common/corvanta_notifications.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/fd_link.h"
#include "platform/runtime/main_queue.h"

namespace vendamo::testing {

using vplatform::Bytes;

// A selector whose callback takes an argument ends in a colon, while the recorded event names have
// none. A test therefore counts "transactionComplete" but restricts "transactionComplete:".
std::set<std::string> RecordingDelegate::allSelectors() {
    return {"deviceConnected",           "deviceDisconnected",
            "startUpdatingTerminal",     "updateTerminalConfigComplete",
            "readDeviceInfoComplete:",   "getMerchantCapabilitiesComplete:",
            "createCertKeyComplete:",    "transactionComplete:",
            "voidTransactionCompleted:", "captureSignatureComplete:",
            "adjustTranstionComplete:",  "returnReceiptCompleted:",
            "sendLogComplete:",          "updateTerminalConfigFailed:"};
}

std::size_t RecordingDelegate::count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

void RecordingFlow::startTransaction(std::shared_ptr<vplatform::Value> request) {
    calls.push_back("startTransaction");
    requests.push_back(std::move(request));
}

// An absent reference number is recorded as "voidTransaction((null))", which keeps it apart from
// an empty one, recorded as "voidTransaction()".
void RecordingFlow::voidTransaction(const std::optional<std::string>& refNum) {
    calls.push_back("voidTransaction(" + refNum.value_or("(null)") + ")");
}

void RecordingFlow::parseStartTransInfo(const std::string& answer) {
    calls.push_back("parseStartTransInfo(" + answer + ")");
    // The throw comes after the recording, so a test can still see which step failed.
    if (throwOnStartAnswer) throw std::runtime_error("flow step failed");
}

void RecordingFlow::sendVoidRelease(const std::optional<std::string>& refNum) {
    calls.push_back("sendVoidRelease(" + refNum.value_or("(null)") + ")");
}

void RecordingFlow::getMerchantCapabilities(bool automatic) {
    calls.push_back(std::string("getMerchantCapabilities(") + (automatic ? "true" : "false") + ")");
}

void RecordingFlow::updateFile(const std::string& name, const std::optional<Bytes>& content) {
    calls.push_back("updateFile(" + name + ")");
    contents.push_back(content);
}

void RecordingFlow::writeFileDataToDevice(const Bytes& chunk) {
    calls.push_back("writeFileDataToDevice(" + hexOf(chunk) + ")");
}

std::size_t RecordingFlow::count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

NotificationTexts::NotificationTexts(const char* name)
    : observer_(name, nullptr, [this](const vplatform::Notification& n) {
          // A string payload is kept bare; any other payload is kept as its JSON text.
          texts_.push_back(n.userInfo.is_string() ? n.userInfo.get<std::string>() : n.userInfo.dump());
      }) {}

bool NotificationTexts::contains(std::string_view part) const {
    return std::any_of(texts_.begin(), texts_.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

std::string backendName(Backend backend) {
    switch (backend) {
        case Backend::InProcess:
            return "InProcess";
        case Backend::Tcp:
            return "Tcp";
        case Backend::Serial:
            return "Serial";
    }
    return "?";
}

// Serves the emulator on the master side of a pseudo-terminal whose slave the host opened as a serial
// accessory.
class PluggedReader::PtyBridge : public vplatform::accessory::DeviceSideLink,
                                 public std::enable_shared_from_this<PtyBridge> {
  public:
    // Takes over the master descriptor, which stop() closes. The link is not raised here because
    // shared_from_this() does not work inside a constructor.
    PtyBridge(int master, std::shared_ptr<sim::CastlesReader> reader)
        : master_(master), reader_(std::move(reader)) {}
    ~PtyBridge() override { stop(); }

    void start() {
        // The reader gets its way back to the host before the thread can deliver the first bytes,
        // so an answer has somewhere to go.
        reader_->linkUp(shared_from_this());
        thread_ = std::thread([this] { run(); });
    }

    void stop() {
        stopping_ = true;
        // The thread is joined before the lock is taken. If the reader answers from within
        // bytesFromHost, that thread needs the mutex in sendToHost, and joining while holding it
        // would deadlock. A second call finds master_ at -1 and does nothing more, so the
        // destructor may follow an explicit stop.
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
            reader_->linkDown();
        }
    }

    void sendToHost(Bytes bytes) override {
        std::lock_guard lock(mutex_);
        std::size_t at = 0;
        while (master_ >= 0 && at < bytes.size()) {
            // A write may take only part of the data: if 6 of 10 bytes go out, the next pass sends
            // the other 4. An interrupted write is retried; after any other failure the rest is
            // dropped.
            const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }

    // Only raises the flag, which also works on the bridge's own thread, where a join would fail.
    // Closing the descriptor is left to stop().
    void hangUp() override { stopping_ = true; }

  private:
    void run() {
        std::uint8_t buffer[512];
        while (!stopping_) {
            pollfd p{master_, POLLIN, 0};
            // The 20 ms limit bounds how long the loop needs to notice stopping_ on a quiet line.
            const int ready = ::poll(&p, 1, 20);
            if (ready <= 0) continue;
            // Input is looked at before the hang-up flags, so bytes still waiting when the host
            // closes are delivered first.
            if (p.revents & POLLIN) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) reader_->bytesFromHost(Bytes(buffer, buffer + n));
                if (n < 0 && errno != EINTR && errno != EAGAIN) return;
            } else if (p.revents & (POLLHUP | POLLERR)) {
                return;  // the host closed its end
            }
        }
    }

    std::mutex mutex_;  // guards writes and the closing of master_
    int master_;
    std::shared_ptr<sim::CastlesReader> reader_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

PluggedReader::PluggedReader(Backend backend, std::shared_ptr<sim::CastlesReader> reader)
    : backend_(backend), reader_(std::move(reader)) {
    std::optional<vplatform::Error> error;
    const auto info = reader_->accessoryInfo();
    switch (backend) {
        case Backend::InProcess:
            link_ = reader_->connectInProcess();
            accessory_ = link_->accessory();
            break;
        case Backend::Tcp:
            // Port 0 lets the system choose a free port, so tests running side by side do not
            // collide; the host then connects to the port the server reports.
            server_ = sim::TcpDeviceServer::start(reader_, 0, &error);
            if (!server_) throw std::runtime_error("no TCP server");
            accessory_ =
                vplatform::accessory::connectTcpAccessory(info, "127.0.0.1", server_->port(), &error);
            break;
        case Backend::Serial: {
            int master = -1;
            int slave = -1;
            char path[256] = {};
            if (::openpty(&master, &slave, path, nullptr, nullptr) != 0) throw std::runtime_error("no pty");
            // The slave descriptor stays open until the host has opened the device by its path.
            // Closing it earlier would leave the line without a slave, and the master would see a
            // hang-up.
            accessory_ = vplatform::accessory::openSerialAccessory(info, path, 115200, &error);
            ::close(slave);  // the host holds its own descriptor
            pty_ = std::make_shared<PtyBridge>(master, reader_);
            pty_->start();
            break;
        }
    }
    // Connection failures end here as an exception, so a constructed object has an accessory.
    if (!accessory_) throw std::runtime_error("the reader did not connect: " + backendName(backend));
}

PluggedReader::~PluggedReader() { unplug(); }

std::shared_ptr<vplatform::accessory::Accessory> PluggedReader::accessory() const { return accessory_; }

// Cuts the connection from the reader's side and leaves accessory_ in place, so a test can still
// examine the accessory after the loss.
void PluggedReader::unplug() {
    switch (backend_) {
        case Backend::InProcess:
            if (link_) link_->disconnect();
            break;
        case Backend::Tcp:
            if (server_) server_->stop();
            break;
        case Backend::Serial:
            if (pty_) pty_->stop();
            break;
    }
}

bool pumpUntil(const std::function<bool()>& predicate) {
    return vplatform::MainQueue::shared()->runUntil(predicate, std::chrono::seconds(5));
}

std::string hexOf(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        // The high half comes first: 0x2D becomes "2d".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace vendamo::testing
