#include "corvanta/castles/corvanta_capture_outbox.h"

#include <atomic>

#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"

namespace vendamo {

using vplatform::Value;

namespace {

constexpr const char* kFileName = "pavora-capture-outbox.json";
constexpr const char* kTag = "corvanta";

// A source key is kept only as this digest: enough to tell whose capture it is, nothing to send with.
std::string merchantDigest(const std::string& sourceKey) {
    const auto digest =
        vplatform::crypto::sha256(vplatform::crypto::asBytes("pavora-capture-outbox:" + sourceKey));
    return digest.ok() ? vplatform::hex::encode(*digest, vplatform::hex::Case::Lower) : std::string();
}

// The digest of the source key last asked for: the key rarely changes, and every capture and pass asks.
std::string currentMerchant() {
    struct Cache {
        std::mutex mutex;
        std::string sourceKey;
        std::string digest;
    };
    static Cache* const cache = new Cache;  // never destroyed, as the outbox is not
    std::string sourceKey = CorvantaMiddlewareSettings::getInstance()->sourceKey();
    std::lock_guard lock(cache->mutex);
    if (cache->digest.empty() || cache->sourceKey != sourceKey) {
        cache->digest = merchantDigest(sourceKey);
        cache->sourceKey = std::move(sourceKey);
    }
    return cache->digest;
}

std::string textAt(const Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tags as they may be written down: no card number, track, name or PIN data. The expiry, masked
// in logs, stays: without the card number it names no card, and the capture carries it as it did.
std::string keptTags(const CorvantaCastleTags& tags) {
    CorvantaCastleTags kept;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const auto entry = tags.at(i);
        if (!CorvantaCastleTagTable::isMaskedTag(entry.tag) || entry.tag == "5F24")
            kept.appendNew(entry.tag, entry.value);
    }
    return kept.toJson();
}

std::shared_ptr<Value> captureRequest(const std::string& refNum, const std::string& iccdata) {
    return std::make_shared<Value>(Value{{"refNum", refNum}, {"iccdata", iccdata}});
}

}  // namespace

// Hands the gateway's reply of one capture to the outbox, then to the flow.
class CorvantaCaptureOutbox::Completion final : public CorvantaUesoapDelegate {
  public:
    Completion(std::string id, std::function<void(Response)> then)
        : id_(std::move(id)), then_(std::move(then)) {}
    void captureTransComplete(Response reply) override {
        CorvantaCaptureOutbox::shared().answered(id_, reply);
        if (then_) then_(std::move(reply));
    }

  private:
    std::string id_;
    std::function<void(Response)> then_;
};

CorvantaCaptureOutbox& CorvantaCaptureOutbox::shared() {
    // Never destroyed: a completion on a library thread may still keep a request while the process
    // exits, after static destructors have run.
    static CorvantaCaptureOutbox* outbox = new CorvantaCaptureOutbox();
    return *outbox;
}

void CorvantaCaptureOutbox::resetForTesting() {
    CorvantaCaptureOutbox& o = shared();
    std::lock_guard lock(o.mutex_);
    o.schedule_.reset();
    o.holding_ = false;
}

std::filesystem::path CorvantaCaptureOutbox::file() {
    return vplatform::Paths::applicationDataDirectory() / kFileName;
}

namespace {
std::atomic<vplatform::FileSync*> gSync{nullptr};
}  // namespace

void CorvantaCaptureOutbox::setFileSyncForTesting(vplatform::FileSync* sync) { gSync = sync; }

vplatform::DurableList CorvantaCaptureOutbox::list() {
    vplatform::FileSync* sync = gSync.load();
    return vplatform::DurableList(file(), sync ? *sync : vplatform::FileSync::system());
}

bool CorvantaCaptureOutbox::reachedGateway(const CorvantaTransactionResponse& reply) {
    // The client's own failure texts stand on its default response; the gateway's replies replace it.
    const bool defaults = reply.Status == "Error" && reply.Result == "E" && reply.ErrorCode == "0";
    const bool unreached = reply.Error == CorvantaUesoapService::formErrorText("") ||
                           reply.Error == CorvantaUesoapService::formErrorText(
                                              "Operation could not be completed. Invalid argument");
    return !(defaults && unreached);
}

void CorvantaCaptureOutbox::capture(const std::string& refNum, const CorvantaCastleTags& tags,
                                    std::function<void(Response)> completion) {
    bool hold = false;
    {
        std::lock_guard lock(mutex_);
        hold = holding_;
    }
    Value entry{{"refNum", refNum}, {"iccdata", keptTags(tags)}, {"merchant", currentMerchant()}};
    if (hold) entry["held"] = true;
    std::string why;
    auto id = list().append(entry, &why);
    if (!id) {
        vplatform::log(vplatform::LogLevel::Error, kTag, "the capture of " + refNum + " is not kept: " + why);
        // A held capture that is not kept could reach the gateway without its sale's record: it goes
        // nowhere, and the sale that was not recorded is undone by whoever holds it.
        if (hold) return;
        id = std::string();  // sent from memory only
    } else if (hold) {
        return;
    } else {
        std::lock_guard lock(mutex_);
        schedule_.sending(*id);
    }
    send(*id, refNum, tags.toJson(), std::move(completion));
}

void CorvantaCaptureOutbox::setHoldingCaptures(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
}

bool CorvantaCaptureOutbox::release(const std::string& refNum) {
    const vplatform::DurableList list = CorvantaCaptureOutbox::list();
    bool all = true;
    for (const auto& item : list.items()) {
        if (textAt(item.entry, "refNum") != refNum || !item.entry.value("held", false)) continue;
        Value entry = item.entry;
        entry.erase("held");
        {
            // On its way before a pass can see it released, so that no pass sends it a second time.
            std::lock_guard lock(mutex_);
            schedule_.sending(item.id);
        }
        std::string why;
        if (!list.replace(item.id, entry, &why)) {
            vplatform::log(vplatform::LogLevel::Error, kTag,
                           "the capture of " + refNum + " stays held: " + why);
            std::lock_guard lock(mutex_);
            schedule_.answered(item.id);
            all = false;
            continue;
        }
        send(item.id, refNum, textAt(entry, "iccdata"), nullptr);
    }
    return all;
}

bool CorvantaCaptureOutbox::drop(const std::string& refNum) {
    const vplatform::DurableList list = CorvantaCaptureOutbox::list();
    bool all = true;
    for (const auto& item : list.items()) {
        if (textAt(item.entry, "refNum") != refNum || !item.entry.value("held", false)) continue;
        std::string why;
        if (!list.remove(item.id, &why)) {
            vplatform::log(vplatform::LogLevel::Error, kTag,
                           "a held capture of " + refNum + " stays: " + why);
            all = false;
        }
    }
    return all;
}

std::vector<std::string> CorvantaCaptureOutbox::heldReferences() const {
    std::vector<std::string> held;
    if (vplatform::DurableList::keepsNothing(file())) return held;
    const std::string merchant = currentMerchant();
    for (const auto& item : list().items()) {
        if (item.entry.value("held", false) && textAt(item.entry, "merchant") == merchant)
            held.push_back(textAt(item.entry, "refNum"));
    }
    return held;
}

void CorvantaCaptureOutbox::resume() {
    const auto kept = vplatform::Paths::roots().applicationData / kFileName;
    // Writes a kill cut short left their temporary files (holding what the file held) beside it.
    vplatform::DurableList(kept).removeLeftovers();
    // Nothing is kept here: nothing to look at (and no file to make).
    if (vplatform::DurableList::keepsNothing(kept)) return;
    {
        std::lock_guard lock(mutex_);
        schedule_.forgetPauses();
    }
    schedulePass();
}

std::size_t CorvantaCaptureOutbox::pendingCount() const { return list().items().size(); }

void CorvantaCaptureOutbox::schedulePass() {
    vplatform::MainQueue::shared()->post([this] { pass(); });
}

void CorvantaCaptureOutbox::pass() {
    const vplatform::DurableList list = CorvantaCaptureOutbox::list();
    // A file that is no list is logged (and told) where it is set aside.
    const auto items = list.items();
    const std::string merchant = currentMerchant();
    std::vector<vplatform::DurableList::Item> toSend;
    {
        std::lock_guard lock(mutex_);
        const auto turn = schedule_.claim(list, items.size());
        if (turn == vplatform::OutboxSchedule::Turn::Idle) return;
        if (turn == vplatform::OutboxSchedule::Turn::OthersSend) {
            vplatform::MainQueue::shared()->postAfter(kFirstRetry, [this] { pass(); });
            return;
        }
        const auto now = vplatform::monotonicNow();
        for (const auto& item : items) {
            if (item.entry.value("held", false)) continue;  // its release sends it
            if (textAt(item.entry, "merchant") == merchant && schedule_.startIfDue(item.id, now))
                toSend.push_back(item);
        }
    }
    for (const auto& item : toSend) {
        const std::string refNum = textAt(item.entry, "refNum");
        vplatform::log(vplatform::LogLevel::Info, kTag, "sending the kept capture of " + refNum + " again");
        send(item.id, refNum, textAt(item.entry, "iccdata"), nullptr);
    }
}

void CorvantaCaptureOutbox::send(const std::string& id, const std::string& refNum, const std::string& iccdata,
                                 std::function<void(Response)> completion) {
    auto service = CorvantaUesoapService::init();
    const auto network = CorvantaUeNetworkClass::sharedManager();
    network->pingGateway();
    service->setHost(network->host());
    service->captureTransactionAsyncDelegate(captureRequest(refNum, iccdata),
                                             std::make_shared<Completion>(id, std::move(completion)));
}

void CorvantaCaptureOutbox::answered(const std::string& id, const Response& reply) {
    if (id.empty()) return;
    if (reply && reachedGateway(*reply)) {
        std::string why;
        if (!list().remove(id, &why))
            vplatform::log(vplatform::LogLevel::Error, kTag, "an answered capture stays kept: " + why);
        std::lock_guard lock(mutex_);
        schedule_.answered(id);
        return;
    }
    std::chrono::seconds pause;
    {
        std::lock_guard lock(mutex_);
        pause = schedule_.failed(id, vplatform::monotonicNow());
    }
    vplatform::log(vplatform::LogLevel::Warning, kTag,
                   "a capture did not reach the gateway; it is sent again later");
    vplatform::MainQueue::shared()->postAfter(pause, [this] { pass(); });
}

}  // namespace vendamo
