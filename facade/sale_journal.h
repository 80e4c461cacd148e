#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facade/main_queue_delegate.h"
#include "platform/core/value.h"
#include "platform/store/file_lock.h"
#include "platform/store/gateway_steps.h"

namespace vendamo {

// The card sales and authorisations in flight, so that a process killed at any moment of one leaves
// nothing charged that the merchant cannot see. Each is an entry of the record outbox's file (kind
// "sale") from before anything of it leaves until its outcome is kept:
//
// - begin marks it before the card is asked for; a sale whose mark cannot be written does not start.
// - The gateway clients tell the journal each step (vplatform::announceGatewayStep): before the request
//   leaves, what can find or undo it at the gateway; when the gateway answered, the reference it gave.
//   Each step is written before the client goes on; a request whose step cannot be written does not
//   leave.
// - The outcome's record replaces the entry in one write (recorded) before the app is told, or the entry
//   goes (ended) when nothing was charged. A kill between any two of these leaves either the entry,
//   which the next start settles, or the record, which reaches the maker's server once.
// - At the next start each gateway's driver settles the entries an ended process left (claimLeft): it
//   voids the charge by what the steps hold; where nothing can find it, the app is told once
//   (reportInDoubt, VendamoDelegate::transactionInDoubt) and it is logged.
//
// A process's entries are never settled by another while it runs: each process holds the lock of a slot
// of its own in "<file>.owners" for as long as it lives, every entry names its owner's slot, and an
// entry is settled only once its owner's slot can be taken.
//
// Entries hold no card data, key or password. May be called from any thread.
class SaleJournal {
  public:
    // What an ended process left of one sale.
    struct Left {
        std::string id;
        vplatform::Value entry;

        std::string gateway() const;
        // The facts of its steps of that kind ("leaving", "answered"), in the order they came.
        std::vector<vplatform::Value> steps(std::string_view kind) const;
        // The reference an answer gave (`key` of the answered steps), the last one; empty without one.
        std::string answered(const char* key) const;
        // What is known of it, as the app is told: "Gateway", "Transtype", "Amount", "Date" and,
        // when not empty, "Reference".
        vplatform::Value details(const std::string& gatewayName, const std::string& reference) const;
    };

    static constexpr const char* kSale = "sale";
    static constexpr const char* kAuthorization = "authorization";

    static SaleJournal& shared();
    // As a new process: this one's slot is let go (its entries become an ended process's), the open
    // sales are forgotten and the step observer is put back.
    static void resetForTesting();

    // Marks a sale or an authorisation (kSale, kAuthorization) of `gateway` ("vuredudu", "draviton",
    // "pavora") for the merchant; its id, or nothing when the mark cannot be written.
    std::optional<std::string> begin(const std::string& token, const std::string& gateway,
                                     const std::string& transtype, const std::string& amount);
    // The outcome's record (for the maker's server, under `recordGateway` and `reference`) takes the
    // place of the entry, in one write. The entry as it was (its steps tell what they kept), or nothing
    // when the record could not be written: the entry then stays for the next start to settle.
    std::optional<vplatform::Value> recorded(const std::string& id, const std::string& token,
                                             const std::string& recordGateway, const std::string& reference,
                                             const vplatform::Value& record);
    // Nothing was charged, or the gateway's own means undo what was: the entry goes. The entry as it was.
    vplatform::Value ended(const std::string& id);
    // This process's sale in flight of `gateway` that an outcome belongs to: the one whose answer gave
    // `reference` (under `answeredKey`) when there is one, else the latest begun; nothing without any.
    std::optional<std::string> inFlight(const std::string& gateway, const char* answeredKey = nullptr,
                                        const std::string& reference = {});

    // The entries of this merchant and gateway that ended processes left; this process owns them from
    // now on, so that a process started beside it does not settle them too.
    std::vector<Left> claimLeft(const std::string& token, const std::string& gateway);
    // The entry of that id, as it stands.
    std::optional<Left> entry(const std::string& id) const;
    // A left entry was settled: it goes.
    void settled(const std::string& id);
    // Tells the app what is known of a left sale that nothing can settle, logs it, then lets it go once
    // the app had the call (it stays for the next start when there is no delegate).
    void reportInDoubt(const Left& left, const std::string& gatewayName, const std::string& reference,
                       const std::string& why, const MainQueueDelegate& delegate);
    // Every entry of `gateway`, whoever owns it: what a driver must not clean up as left behind. A
    // driver reads what it would clean up before this, so that whatever it read was either named by
    // its entry or has no entry left.
    std::vector<Left> entriesOf(const std::string& gateway) const;
    // Runs once, after the next entriesOf has read the entries: where another process's sale moves on
    // in tests.
    static void setAfterReadForTesting(std::function<void()> hook);

    // The step observer: writes the step into this process's open sale of its gateway.
    bool noteStepForObserver(const vplatform::GatewayStep& step);

  private:
    SaleJournal() = default;
    // This process's slot, taken on first use.
    std::optional<std::uint32_t> ownSlot();
    bool noteStep(const vplatform::GatewayStep& step);
    // Reads the entry, lets `change` edit it and writes it back; false when it is gone or not written.
    bool rewrite(const std::string& id, const std::function<void(vplatform::Value&)>& change);
    void forget(const std::string& id);  // under the lock

    std::mutex mutex_;  // guards the fields below and every rewrite of an entry
    std::optional<vplatform::FileLock> slotLock_;
    std::uint32_t slot_ = 0;
    // gateway -> ids of this process's sales in flight, in the order begun; steps go to the latest
    std::map<std::string, std::vector<std::string>> open_;
    static inline std::function<void()>& afterRead_ =
        *new std::function<void()>;  // tests only; set while no driver runs
};

}  // namespace vendamo
