#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

class LeftGateway;
struct Settling;

// The operations that move money in flight (card sales and authorisations, and the refunds, voids and
// captures that follow them), so that a process killed at any moment of one leaves nothing charged or
// paid back that the merchant cannot see. Each is an entry of the record outbox's file (kind "sale") from
// before anything of it leaves until its outcome is kept:
//
// - begin marks a sale before the card is asked for, beginFollowUp a follow-up before its request is
//   made; one whose mark cannot be written does not start.
// - The gateway clients tell the journal each step (vplatform::announceGatewayStep): before the request
//   leaves, what can find or undo it at the gateway; when the gateway answered, the reference it gave.
//   Each step is written before the client goes on; a request whose step cannot be written does not
//   leave.
//   A follow-up's steps name it (GatewayStep::operation, and the reference it acts on), so that they reach
//   its own entry whatever else runs beside it.
// - The outcome's record (or, for a void or a capture, the update of its sale's record) replaces the
//   entry in one write (recorded, updated) before the app is told, or the entry goes (ended) when nothing
//   moved. A kill between any two of these leaves either the entry, which the next start settles, or the
//   record, which reaches the maker's server once.
// - At the next start each gateway's driver settles the entries an ended process left (settleLeft): what
//   to do is decided from the steps in one place (JournalSettling); the driver voids a charge or looks a
//   follow-up up at its gateway; where nothing can settle it, the app is told once (reportInDoubt,
//   VendamoDelegate::transactionInDoubt) and it is logged.
//
// A process's entries are never settled by another while it runs: each process holds the lock of a slot
// of its own in "<file>.owners" for as long as it lives, every entry names its owner's slot, and an
// entry is settled only once its owner's slot can be taken.
//
// Entries hold no card data, key or password. May be called from any thread.
class SaleJournal {
  public:
    // What an ended process left of one operation.
    struct Left {
        std::string id;
        vplatform::Value entry;

        std::string gateway() const;
        // kSale, kAuthorization, kRefund, kVoid or kCapture.
        std::string transtype() const;
        // The reference of the sale a follow-up acts on; empty for a sale.
        std::string of() const;
        // What the driver kept with a follow-up for its record (a card summary); an object.
        vplatform::Value context() const;
        // The facts of its steps of that kind ("leaving", "answered"), in the order they came.
        std::vector<vplatform::Value> steps(std::string_view kind) const;
        // The reference an answer gave (`key` of the answered steps), the last one; empty without one.
        std::string answered(const char* key) const;
        // What is known of it, as the app is told: "Gateway", "Transtype" ("Sale", "Authorization",
        // "Refund", "Void", "Capture"), "Amount", "Date" and, when not empty, "Reference".
        vplatform::Value details(const std::string& gatewayName, const std::string& reference) const;
    };

    static constexpr const char* kSale = "sale";
    static constexpr const char* kAuthorization = "authorization";
    static constexpr const char* kRefund = "refund";
    static constexpr const char* kVoid = "void";
    static constexpr const char* kCapture = "capture";

    static SaleJournal& shared();
    // As a new process: this one's slot is let go (its entries become an ended process's), the open
    // sales are forgotten and the step observer is put back.
    static void resetForTesting();

    // Marks a sale or an authorisation (kSale, kAuthorization) of `gateway` ("vuredudu", "draviton",
    // "pavora") for the merchant; its id, or nothing when the mark cannot be written.
    std::optional<std::string> begin(const std::string& token, const std::string& gateway,
                                     const std::string& transtype, const std::string& amount);
    // Marks a refund, void or capture (kRefund, kVoid, kCapture) of `gateway` acting on the sale `of`
    // (empty: a refund with the card read again), whose gateway client names its steps `announcedAs` (empty:
    // as the transtype). `context` keeps what its record needs at a later start (a "cardinfo" summary, cut
    // to its first six and last four digits). Its id, or nothing when the mark cannot be written.
    std::optional<std::string> beginFollowUp(const std::string& token, const std::string& gateway,
                                             const std::string& transtype, const std::string& amount,
                                             const std::string& of, const std::string& announcedAs = {},
                                             const vplatform::Value& context = vplatform::Value::object());
    // The outcome's record (for the maker's server, under `recordGateway` and `reference`) takes the
    // place of the entry, in one write. The entry as it was (its steps tell what they kept), or nothing
    // when the record could not be written: the entry then stays for the next start to settle.
    std::optional<vplatform::Value> recorded(const std::string& id, const std::string& token,
                                             const std::string& recordGateway, const std::string& reference,
                                             const vplatform::Value& record);
    // A void's or a capture's update of its sale's record (found by `reference`) takes the place of the
    // entry, in one write; as recorded.
    std::optional<vplatform::Value> updated(const std::string& id, const std::string& token,
                                            const std::string& recordGateway, const std::string& reference,
                                            const vplatform::Value& update);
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
    // Its outcome is not known (its answer was lost on the way): the entry stays for the next start to
    // settle, and no later step reaches it.
    void unsettled(const std::string& id);
    // Settles the entry `id` from `first` on (a charge this process could not record, say), as settleLeft
    // does.
    void settleEntry(const std::string& id, const Settling& first, std::shared_ptr<LeftGateway> hands,
                     const std::string& gatewayName, const std::string& recordGateway,
                     const MainQueueDelegate& delegate);
    // Settles the entries of this merchant and gateway that ended processes left, as JournalSettling
    // decides: `hands` undoes and looks up at the gateway; a follow-up's record is kept under
    // `recordGateway`; the app (`delegate`) is told what nothing can settle, with `gatewayName`.
    void settleLeft(const std::string& token, const std::string& gateway, std::shared_ptr<LeftGateway> hands,
                    const std::string& gatewayName, const std::string& recordGateway,
                    const MainQueueDelegate& delegate);
    // Tells the app what is known of a left sale that nothing can settle, logs it, then lets it go once
    // the app had the call (it stays for the next start when there is no delegate).
    void reportInDoubt(const Left& left, const std::string& gatewayName, const std::string& reference,
                       const std::string& why, const MainQueueDelegate& delegate);
    // Every sale and authorisation of `gateway`, whoever owns it: what a driver must not clean up as left
    // behind (follow-ups hold no held void or capture). A
    // driver reads what it would clean up before this, so that whatever it read was either named by
    // its entry or has no entry left.
    std::vector<Left> entriesOf(const std::string& gateway) const;
    // Runs once, after the next entriesOf has read the entries: where another process's sale moves on
    // in tests.
    static void setAfterReadForTesting(std::function<void()> hook);

    // The step observer: writes the step into this process's open operation it names: a follow-up's when
    // the step names an operation, else the latest sale of its gateway.
    bool noteStepForObserver(const vplatform::GatewayStep& step);

  private:
    SaleJournal() = default;
    // This process's slot, taken on first use.
    std::optional<std::uint32_t> ownSlot();
    bool noteStep(const vplatform::GatewayStep& step);
    // Reads the entry, lets `change` edit it and writes it back; false when it is gone or not written.
    bool rewrite(const std::string& id, const std::function<void(vplatform::Value&)>& change);
    void forget(const std::string& id);  // under the lock
    // Keeps a record (or an update) in the entry's place; as recorded.
    std::optional<vplatform::Value> kept(const std::string& id, bool update, const std::string& token,
                                         const std::string& recordGateway, const std::string& reference,
                                         const vplatform::Value& record);
    // One step of the settling of `left` (JournalSettling::decide, afterUndo, afterLookUp).
    struct Settler;

    std::mutex mutex_;  // guards the fields below and every rewrite of an entry
    std::optional<vplatform::FileLock> slotLock_;
    std::uint32_t slot_ = 0;
    // gateway -> ids of this process's sales in flight, in the order begun; steps go to the latest
    std::map<std::string, std::vector<std::string>> open_;
    // This process's follow-ups in flight, in the order begun: a step goes to the latest of its gateway
    // that its operation names (and the reference it acts on, when it names one).
    struct OpenFollowUp {
        std::string id;
        std::string gateway;
        std::string operation;
        std::string of;
    };
    std::vector<OpenFollowUp> openFollowUps_;
    static inline std::function<void()>& afterRead_ =
        *new std::function<void()>;  // tests only; set while no driver runs
};

}  // namespace vendamo
