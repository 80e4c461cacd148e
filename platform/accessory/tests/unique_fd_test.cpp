/*
 * Checks that a UniqueFd closes its descriptor when the last owner lets go, and not before. Each
 * table case passes the write ends of two fresh pipes to a function that moves, resets or releases
 * them and returns the surviving owner. The pipes are then polled for a hang-up, once while the
 * survivor lives and once after it is reset.
 */
#include "platform/accessory/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace vplatform::accessory {
namespace {

// A pipe whose write end is handed to the code under test: the read end hangs up exactly when the
// last descriptor of the write end is closed, whatever numbers the kernel hands out meanwhile.
class Pipe {
  public:
    Pipe() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    // The write end is left out because the UniqueFd under test owns it; closing it here too could
    // hit a reused number.
    ~Pipe() { ::close(ends_[0]); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writeEnd() const { return ends_[1]; }
    bool writeEndClosed() const {
        pollfd p{ends_[0], POLLIN, 0};
        // The zero timeout makes this a snapshot. With an open write end and no data, poll returns
        // 0, so the answer is false.
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

  private:
    int ends_[2] = {-1, -1};
};

TEST(UniqueFd, ClosesExactlyWhenItsLastOwnerLetsGo) {
    struct Case {
        const char* name;
        // Takes both write ends; returns the owner that is still alive when the pipes are checked.
        std::function<UniqueFd(int first, int second)> act;
        bool firstClosed;
        bool secondClosed;
    };
    const Case cases[] = {
        {"going out of scope closes",
         [](int first, int second) {
             UniqueFd a(first);
             UniqueFd b(second);
             // The survivor is empty, so both closes must come from a and b being destroyed.
             return UniqueFd();
         },
         true, true},
        {"a move hands over without closing",
         [](int first, int second) {
             UniqueFd moved;
             {
                 // from dies at the end of this block, before the pipes are checked, so a move
                 // that left it the descriptor would show up as a closed first pipe.
                 UniqueFd from(first);
                 moved = std::move(from);
             }
             { UniqueFd dropped(second); }
             return moved;
         },
         false, true},
        {"assigning over a held descriptor closes the old one",
         [](int first, int second) {
             UniqueFd held(first);
             held = UniqueFd(second);
             return held;
         },
         true, false},
        {"reset closes and takes the new one",
         [](int first, int second) {
             UniqueFd held(first);
             held.reset(second);
             return held;
         },
         true, false},
        {"self-move keeps the descriptor",
         [](int first, int second) {
             UniqueFd held(first);
             UniqueFd& alias = held;
             // The move assignment compares addresses and leaves fd_ alone here.
             held = std::move(alias);
             { UniqueFd dropped(second); }
             return held;
         },
         false, true},
        {"release gives up without closing",
         [](int first, int second) {
             int raw = -1;
             {
                 UniqueFd held(first);
                 raw = held.release();
                 // held is empty after release, so this closes nothing; second is then closed at
                 // the end of the block.
                 held.reset(second);
             }
             // Wrapping the raw number again gives the survivor something to close in the final
             // check.
             return UniqueFd(raw);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pipe a;
        const Pipe b;
        UniqueFd survivor = c.act(a.writeEnd(), b.writeEnd());
        EXPECT_EQ(a.writeEndClosed(), c.firstClosed);
        EXPECT_EQ(b.writeEndClosed(), c.secondClosed);
        survivor.reset();
        EXPECT_TRUE(a.writeEndClosed());
        EXPECT_TRUE(b.writeEndClosed());
    }
}

TEST(UniqueFd, NoDescriptorIsEmpty) {
    EXPECT_FALSE(UniqueFd());
    EXPECT_FALSE(UniqueFd(-5));
    // Any negative number is stored as -1, so -5 reads back as -1.
    EXPECT_EQ(UniqueFd(-5).get(), -1);
}

}  // namespace
}  // namespace vplatform::accessory
