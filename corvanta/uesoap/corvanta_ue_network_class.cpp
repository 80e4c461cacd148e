/*
 * Finds a gateway host that answers. pingGateway() registers two observers, stores a provisional
 * host and starts one CorvantaUeConnection per candidate; each ping reports through the
 * notification centre, not by a direct call. The first ready event removes both observers and
 * fixes the host, while failures before it are counted. Two locks are involved: the holder's
 * guards the shared instance, and the instance's own mutex_ guards its fields and observer tokens.
 */
#include "corvanta/uesoap/corvanta_ue_network_class.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/pavora_gateway_client.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/net/http_client.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

namespace {

struct Holder {
    std::mutex mutex;
    std::shared_ptr<CorvantaUeNetworkClass> instance;
};

// Allocated once and never deleted, so the holder stays usable while other static objects are
// destroyed at exit.
Holder& holder() {
    static auto* h = new Holder;
    return *h;
}

std::shared_ptr<vplatform::Executor> currentLoop() {
    if (auto* loop = vplatform::RunLoop::current()) return loop->shared_from_this();
    return vplatform::MainQueue::shared();
}

}  // namespace

std::shared_ptr<CorvantaUeConnection> CorvantaUeConnection::initWithHost(std::string host) {
    return std::make_shared<CorvantaUeConnection>(std::move(host));
}

// The host is used as it stands, with nothing put in front of it, so it must bring its own scheme.
void CorvantaUeConnection::ping() {
    vplatform::HttpRequest request;
    request.method = "GET";
    request.url = host_ + "/ping";
    request.timeout = kPingTimeout;
    auto self = shared_from_this();
    auto client = pavoraGatewayClient();  // kept by the request, so that new settings do not cancel it
    // Capturing self keeps this object alive until the answer, since pingGateway() drops its
    // pointer as soon as ping() returns.
    client->send(std::move(request), currentLoop(), [self, client](vplatform::HttpResult result) {
        auto& center = vplatform::NotificationCenter::defaultCenter();
        if (result.error) {
            center.post(
                kUEConnectionFailed, self.get(),
                vplatform::Value{{"host", self->host_}, {"error", result.error->localizedDescription}});
            return;
        }
        // Case-sensitive search of the whole body; without a match no event is posted, so neither
        // the host nor the failure count changes.
        if (result.response->text().find("UP") != std::string::npos) {
            center.post(kUEConnectionReady, self.get(), vplatform::Value{{"host", self->host_}});
        }
    });
}

std::shared_ptr<CorvantaUeNetworkClass> CorvantaUeNetworkClass::sharedManager() {
    std::lock_guard lock(holder().mutex);
    if (!holder().instance) {
        holder().instance = std::make_shared<CorvantaUeNetworkClass>(Key{});
        holder().instance->host_.clear();
        holder().instance->connected_ = true;
    }
    return holder().instance;
}

// The inner block releases the holder's lock before sharedManager() takes it again; std::mutex is
// not recursive, so holding it would deadlock.
std::shared_ptr<CorvantaUeNetworkClass> CorvantaUeNetworkClass::allocWithZone() {
    {
        std::lock_guard lock(holder().mutex);
        if (holder().instance) return nullptr;
    }
    return sharedManager();
}

void CorvantaUeNetworkClass::resetForTesting() {
    std::lock_guard lock(holder().mutex);
    if (holder().instance) holder().instance->removeRegistrations();
    holder().instance.reset();
}

CorvantaUeNetworkClass::~CorvantaUeNetworkClass() { removeRegistrations(); }

// The tokens are swapped for 0 under the lock, so two callers cannot both remove the same
// observer. The centre is called after the lock is released, which keeps mutex_ out of whatever it
// does.
void CorvantaUeNetworkClass::removeRegistrations() {
    vplatform::NotificationCenter::Token ready;
    vplatform::NotificationCenter::Token failed;
    {
        std::lock_guard lock(mutex_);
        ready = std::exchange(readyToken_, 0);
        failed = std::exchange(failedToken_, 0);
    }
    auto& center = vplatform::NotificationCenter::defaultCenter();
    if (ready) center.removeObserver(ready);
    if (failed) center.removeObserver(failed);
}

void CorvantaUeNetworkClass::pingGateway() {
    // A check replaces the registrations of an earlier one, so that no answer is counted twice.
    removeRegistrations();
    auto& center = vplatform::NotificationCenter::defaultCenter();
    // The observers hold the instance weakly: the notification centre outlives any instance.
    std::weak_ptr<CorvantaUeNetworkClass> weak = sharedManager();
    const auto ready =
        center.addObserver(kUEConnectionReady, nullptr, [weak](const vplatform::Notification& n) {
            if (auto self = weak.lock()) self->handleGotConnection(n);
        });
    const auto failed =
        center.addObserver(kUEConnectionFailed, nullptr, [weak](const vplatform::Notification& n) {
            if (auto self = weak.lock()) self->handleGotFailedConnection(n);
        });

    // Lower-casing lets "Production" match the comparison below. The lambda takes unsigned char
    // because tolower is undefined for negative values.
    std::string mode = CorvantaMiddlewareSettings::getInstance()->currentMode();
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto settings = PavoraGatewaySettings::current();
    std::vector<std::string> hosts;
    if (mode == "production") {
        hosts = {settings.productionHost1, settings.productionHost2, settings.productionHost3};
    } else {
        hosts = {settings.baseUrlForMode(mode)};
    }
    {
        // This must come before the pings start, or an early answer could be overwritten by the
        // provisional host. Both branches above give at least one host, so back() is valid.
        std::lock_guard lock(mutex_);
        readyToken_ = ready;
        failedToken_ = failed;
        failedConnections_ = 0;
        host_ = hosts.back();
    }
    for (const auto& h : hosts) CorvantaUeConnection::initWithHost(h)->ping();
}

std::string CorvantaUeNetworkClass::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

void CorvantaUeNetworkClass::setHost(std::string host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

bool CorvantaUeNetworkClass::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::int32_t CorvantaUeNetworkClass::failedConnections() const {
    std::lock_guard lock(mutex_);
    return failedConnections_;
}

// removeRegistrations() locks mutex_ itself, so it has to run before the lock here. Dropping the
// observers first is what lets the earliest answer win. An event without "host" still marks the
// connection but leaves host_ as it was.
void CorvantaUeNetworkClass::handleGotConnection(const vplatform::Notification& notification) {
    removeRegistrations();
    std::lock_guard lock(mutex_);
    if (notification.userInfo.is_object() && notification.userInfo.contains("host")) {
        host_ = notification.userInfo["host"].get<std::string>();
    }
    connected_ = true;
}

// Leaves host_ and connected_ alone: if all three production pings fail, the count is 3 and host_
// is still the third host.
void CorvantaUeNetworkClass::handleGotFailedConnection(const vplatform::Notification&) {
    std::lock_guard lock(mutex_);
    ++failedConnections_;
}

}  // namespace vendamo
