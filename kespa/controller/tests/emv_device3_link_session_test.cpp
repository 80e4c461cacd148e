// The controller's link session on its own: which session delayed work and a lost link's report belong
// to, when a close the app asked for is still to be made, and when a connect waits for it. The orders
// that threads make rare are written out here one by one.

#include "kespa/controller/engine/emv_device3_link_session.h"

#include <gtest/gtest.h>

#include <string>

namespace draviton {
namespace {

TEST(LinkSessionTest, DelayedWorkRunsOnlyInTheSessionItWasMadeIn) {
    EmvDevice3_LinkSession session;
    const auto made = session.current();
    int ran = 0;
    EXPECT_TRUE(session.runIn(made, [&] {
        ++ran;
        EXPECT_EQ(EmvDevice3_LinkSession::running(), made);
    }));
    EXPECT_EQ(EmvDevice3_LinkSession::running(), std::nullopt);
    session.begin();
    EXPECT_FALSE(session.runIn(made, [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
}

TEST(LinkSessionTest, AClosedLinkAndTheNextConnectInEveryOrder) {
    // L: the link is seen to go; F: the controller finishes its close (its reset); C: the app asks for
    // the next connect. Asked while the link is still up, the connect goes to the Bluetooth component,
    // which refuses it ("already connected"): nothing is held, no session begins, and the app hears the
    // loss of the link it closed. Asked once the link has gone, it is made once the close is finished
    // too, never before, and only once; the loss of the closed link is then not reported to it.
    const char* orders[] = {"LFC", "LCF", "FLC", "FCL", "CLF", "CFL"};
    for (const std::string order : orders) {
        SCOPED_TRACE(order);
        EmvDevice3_LinkSession session;
        session.closeAsked();
        const auto closing = session.current();
        EmvDevice3_LinkSession::Loss loss;
        int connects = 0;
        bool lost = false, finished = false, madeAfterLoss = false;
        auto run = [&](EmvDevice3_LinkSession::Work held) {
            if (held) held();
        };
        for (char step : order) {
            if (step == 'L') {
                loss = session.linkLost();
                lost = true;
                run(loss.heldConnect);
            } else if (step == 'F') {
                finished = true;
                run(session.closeFinished());
            } else if (!lost) {
                EXPECT_TRUE(session.connectAsked(true)) << "refused by the component as it stands";
                EXPECT_TRUE(session.isCurrent(closing)) << "a refused connect begins no session";
            } else {
                madeAfterLoss = true;
                const bool over = finished;
                EXPECT_EQ(session.connectAsked(false), over) << "a close under way holds the connect";
                if (over)
                    ++connects;
                else
                    session.hold([&] { ++connects; });
            }
            EXPECT_EQ(connects, madeAfterLoss && finished ? 1 : 0) << "after " << step;
            EXPECT_EQ(session.isClosing(closing), !lost && !finished) << "after " << step;
        }
        EXPECT_EQ(loss.session, closing) << "the loss is reported under the close's session";
        EXPECT_EQ(session.isCurrent(loss.session), !madeAfterLoss)
            << "only a connect made after the loss drops its report";
        EXPECT_FALSE(session.closeFinished()) << "the held connect is handed out once";
        EXPECT_EQ(connects, madeAfterLoss ? 1 : 0);
    }
}

TEST(LinkSessionTest, ACloseWithNoConnectAfterItReportsItsLossAndHoldsNothing) {
    EmvDevice3_LinkSession session;
    session.closeAsked();
    const auto closing = session.current();
    EXPECT_TRUE(session.isClosing(closing));
    EXPECT_FALSE(session.closeFinished());
    EXPECT_FALSE(session.isClosing(closing)) << "the controller's close is made once";
    const auto loss = session.linkLost();
    EXPECT_TRUE(session.isCurrent(loss.session));
    EXPECT_FALSE(loss.heldConnect);
    EXPECT_TRUE(session.connectAsked(false)) << "the close is over: the next connect goes now";
}

TEST(LinkSessionTest, AStaleCloseStepDoesNotFinishALaterClose) {
    EmvDevice3_LinkSession session;
    session.closeAsked();
    const auto first = session.current();
    session.closeFinished(first);
    session.linkLost();
    EXPECT_TRUE(session.connectAsked(false));
    session.closeAsked();
    const auto second = session.current();
    int connects = 0;
    EXPECT_FALSE(session.linkLost().heldConnect) << "nothing asked to connect yet";
    EXPECT_FALSE(session.connectAsked(false)) << "the second close is not finished yet";
    session.hold([&] { ++connects; });
    EXPECT_FALSE(session.closeFinished(first)) << "the first close's late step";
    auto held = session.closeFinished(second);
    ASSERT_TRUE(held);
    held();
    EXPECT_EQ(connects, 1);
}

TEST(LinkSessionTest, ALinkNobodyAskedToCloseKeepsItsSessionAndItsReport) {
    EmvDevice3_LinkSession session;
    const auto before = session.current();
    EXPECT_TRUE(session.connectAsked(true)) << "refused as it stands elsewhere; changes nothing here";
    EXPECT_EQ(session.current(), before);
    const auto loss = session.linkLost();
    EXPECT_TRUE(session.isCurrent(loss.session));
    EXPECT_FALSE(loss.heldConnect);
}

}  // namespace
}  // namespace draviton
