// The controller's link session on its own: which session delayed work and a lost link's report belong
// to, when a close the app asked for is still to be made, and when a connect waits for it. The orders
// that threads make rare are written out here one by one.

#include "kespa/controller/engine/emv_device3_link_session.h"

#include <gtest/gtest.h>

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
    struct Case {
        const char* what;
        bool linkUpAtConnect;    // the closing link still up when the next connect is asked for
        bool lossBeforeConnect;  // its loss reported before the connect
        bool connectGoesNow;
        bool closeStillDue;      // the close step, when due, still closes
        bool lossReported;       // the loss's report reaches the app
    };
    const Case cases[] = {
        {"the link went and its loss was seen before the connect", false, true, true, false, false},
        {"the link went, its loss is seen after the connect", false, false, true, false, false},
        {"the link is still up: the connect waits for the close", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmvDevice3_LinkSession session;
        session.closeAsked();
        const auto closing = session.current();
        EmvDevice3_LinkSession::Loss loss;
        if (c.lossBeforeConnect) loss = session.linkLost();
        int connects = 0;
        EXPECT_EQ(session.connectAsked(c.linkUpAtConnect), c.connectGoesNow);
        if (!c.connectGoesNow) session.hold([&] { ++connects; });
        EXPECT_EQ(session.isClosing(closing), c.closeStillDue);
        if (!c.lossBeforeConnect) loss = session.linkLost();
        EXPECT_EQ(session.isCurrent(loss.session), c.lossReported);
        if (loss.heldConnect) loss.heldConnect();
        EXPECT_EQ(connects, c.connectGoesNow ? 0 : 1) << "a held connect is made once the link has gone";
        EXPECT_FALSE(session.isClosing(closing)) << "a lost link is closed already";
    }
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
