#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "facade/sale_journal.h"
#include "platform/core/value.h"

namespace vendamo {

// What is done with an operation that an ended process left in the journal (SaleJournal), decided in one
// place from the steps its entry holds, whatever the gateway. A gateway's driver supplies only how to undo
// a charge and how to look a follow-up up at its gateway (LeftGateway); its row here says how its steps
// read. Owns no state and no thread; a table test holds every row.
//
// A sale or an authorisation:
// - nothing left for the gateway, or the gateway declined it: forgotten;
// - the gateway approved it (its answer's reference is on the disk), or a void of it was held before it
//   left: undone (voided); a void the gateway refuses is told;
// - it left and no answer came, with nothing to void it by: told in doubt.
// A refund, void or capture (a follow-up):
// - nothing left, or the gateway refused it: forgotten;
// - under a gateway whose maker's server carries follow-ups out (Pavora), one it answered as carried out:
//   that server holds it;
// - else, when its steps can find it (an operation, a client UUID, an idempotency key, or for a void or
//   capture the sale it acts on): looked up; what the gateway applied is recorded (a refund) or updates
//   its sale's record (a void, a capture), once, or, where the maker's server carried it out, is that
//   server's; what it did not apply (refused, or not there) is forgotten;
// - with nothing to find it by: told in doubt. A follow-up is never sent again, nor undone.
// An entry that cannot be read as one (a gateway no row knows, a kind, steps or facts of the wrong shape or
// missing, a merchant or an amount that is no text) is told in doubt with what can be read of it: whether
// it left or what came of it cannot be known. A gateway out of reach keeps the entry for the next start.
enum class Settle {
    Forget,       // nothing moved, or what moved was undone: the entry goes, nothing is told
    Undo,         // a charge the gateway may hold is voided, by `reference` or by what the steps hold
    LookUp,       // the follow-up is looked up at the gateway
    Record,       // what the gateway applied is kept for the maker's server in the entry's place
    HeldByPeer,   // the maker's server shows the follow-up carried out and keeps it: the entry goes
    TellInDoubt,  // nothing can settle it: the app is told once (transactionInDoubt) and it is logged
    Keep,         // the gateway could not be reached: the entry stays for the next start
};

struct Settling {
    Settle action = Settle::Keep;
    // Undo: what the charge is voided by. TellInDoubt: what the app is told it by. Record: the reference
    // the record is kept under (a refund's own, or the sale's that an update changes).
    std::string reference;
    std::string why;          // what the log says; the app's `Why` when it is told
    vplatform::Value record;  // Record: the record, or the update of its sale's record
    bool update = false;      // Record: an update of the sale's record, not a record of its own
};

// How one gateway's steps read.
struct JournalGatewayRow {
    const char* gateway;       // the journal's name: "vuredudu", "draviton", "pavora"
    const char* answeredKey;   // the answered step's reference ("chargeId", "refNum"); null: it notes none
    const char* heldUndoKey;   // a leaving step's void held to undo the sale ("heldVoid"); null: none
    const char* findsBy;       // a leaving step's fact that finds the operation again; null: none
    const char* toldBy;        // a leaving step's fact the app is told an unanswered sale by; null: none
    bool findsByReference;     // a void or a capture is found by the sale it acts on
    bool followUpsHeldByPeer;  // the maker's server carries follow-ups out and keeps them: nothing to record
};

// What a driver's undo came to.
enum class Undone {
    Undone,          // voided now
    NothingCharged,  // the gateway holds no charge of it (declined, or voided already)
    Unreachable,     // the gateway could not be reached
    Refused,         // the gateway keeps the charge
};

// What a driver's look-up found.
struct Found {
    enum class Kind {
        Applied,      // the gateway applied it; `record` is what is kept for it
        NotApplied,   // the gateway holds nothing of it
        Unreachable,  // the gateway could not be reached
        CannotTell,   // the gateway cannot say
    };
    Kind kind = Kind::Unreachable;
    // Applied: a refund's own record, or the sale's record as the void or capture leaves it.
    vplatform::Value record;
    std::string reference;  // Applied: a refund's own reference
    // For the log (what the peer holds, when the driver can say it better), and the app when it cannot tell.
    std::string why;
};

class JournalSettling {
  public:
    // The row of a gateway; null for one the journal does not know.
    static const JournalGatewayRow* rowOf(std::string_view gateway);
    // Whether the entry is a refund, a void or a capture.
    static bool isFollowUp(const SaleJournal::Left& left);
    // What of the entry cannot be read as the settling reads it; empty when all of it can.
    static std::string unreadable(const SaleJournal::Left& left);
    // What to do first with a left entry.
    static Settling decide(const SaleJournal::Left& left);
    // What to do once the driver's undo came to `outcome` (`why`: the gateway's words).
    static Settling afterUndo(const SaleJournal::Left& left, Undone outcome, const std::string& why);
    // What to do once the driver's look-up found `found`.
    static Settling afterLookUp(const SaleJournal::Left& left, const Found& found);
};

// What one gateway's driver does at its gateway for the settling. Completions may come on any thread.
class LeftGateway {
  public:
    virtual ~LeftGateway() = default;
    // Voids the charge of a left sale: by `reference` (the gateway's answer), or, empty, by what its steps
    // hold (a held void).
    virtual void undo(const SaleJournal::Left& left, const std::string& reference,
                      std::function<void(Undone, const std::string& why)> done) = 0;
    // Looks a left follow-up up at the gateway.
    virtual void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)> done) = 0;
};

}  // namespace vendamo
