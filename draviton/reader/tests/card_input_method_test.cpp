/*
 * Checks which card input methods the manager offers for a connected reader and when it tells its
 * delegate. The set follows from the reader's model, the enabled-readers source, reachability, the
 * transaction type, and the failures or reader requests reported since the last reset. Real
 * credentials serve as the source, filled by a scripted server and run on a virtual clock so that
 * they can expire without waiting. Each test builds a manager, gives it a source and a reader,
 * changes one input and compares the resulting set or the delegate's history.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "draviton/common/dvt_credentials.h"
#include "draviton/reader/dvt_available_card_input_method_manager.h"
#include "platform/runtime/clock.h"

namespace draviton {
namespace {

using Methods = std::vector<std::int64_t>;
using vplatform::Value;

// Sets are compared as vectors, so order counts: swipe comes first, followed by dip, tap and quick
// chip where they are offered.
constexpr std::int64_t Swipe = DVTCardInputMethodSwipe;
constexpr std::int64_t Dip = DVTCardInputMethodDip;
constexpr std::int64_t Tap = DVTCardInputMethodTap;
constexpr std::int64_t QuickChip = DVTCardInputMethodQuickChip;
constexpr std::int64_t Fallback = DVTCardInputMethodSwipeFallback;

// Runs the completion before returning, so credentials set up against it need no waiting.
class MerchantDataServer : public DVTCredentialsNetworkInterface {
  public:
    void refreshCredentialsWithCompletion(const DVTCredentials&, Completion completion) override {
        completion(true, merchantData, std::nullopt);
    }
    Value merchantData;
};

// Keeps the whole history and not just the latest set, so that telling the same set twice shows as
// two entries.
class RecordingInputMethodDelegate : public DVTAvailableCardInputMethodDelegate {
  public:
    void managerDidUpdateAvailableCardInputMethodsTo(DVTAvailableCardInputMethodManager&,
                                                     const std::vector<std::int64_t>& methods) override {
        told.push_back(methods);
    }
    std::vector<Methods> told;
};

// Real credentials as the enabled-readers source: R850 may dip, tap and quick-chip, R650 dip and tap.
class CardInputMethods : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data has to be in place before the credentials are set up, because the server
        // answers with whatever it holds when asked. Number 5 is in both lists and 9 only in the
        // first, which gives the R850 quick chip and leaves the R650 with plain dip.
        server->merchantData = Value{{"emv_approved_readers", {5, 9}}, {"quickchip_approved_readers", {5}}};
        credentials->setupWithApiKeyAccountTokenCompletion("k", "t");
        // With quick chip enabled for the R850, chip reading on it is quick chip only.
        ASSERT_FALSE(credentials->checkForValidationError());
    }

    // The descriptor is also kept in the fixture because the manager holds its reader weakly.
    // Without that share it would expire at the end of the calling statement. A second call
    // replaces the first descriptor.
    std::shared_ptr<DVTCardReaderInfo> reader(std::int64_t model) {
        connected = std::make_shared<DVTCardReaderInfo>(
            "reader", DVTCardReaderInfo::readerTypeForModel(model), model, Value(), DVTBatteryStatusUnknown,
            DVTCardReaderStatusConnected);
        return connected;
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Member order matters: the scope needs the clock above it, and the credentials below are
    // created while the virtual clock is in force.
    vplatform::ClockScope scope{clock};
    std::shared_ptr<MerchantDataServer> server = std::make_shared<MerchantDataServer>();
    std::shared_ptr<DVTCredentials> credentials = DVTCredentials::initWithNetworkInterface(server);
    std::shared_ptr<RecordingInputMethodDelegate> delegate = std::make_shared<RecordingInputMethodDelegate>();
    std::shared_ptr<DVTCardReaderInfo> connected;
};

TEST_F(CardInputMethods, OfferedSetByModelReachabilityAndType) {
    struct Case {
        const char* name;
        std::int64_t model;
        std::int64_t reachability;
        std::int64_t type;
        Methods expected;
    };
    // For a sale at full reachability the R850 gets quick chip in place of dip. Restricted or
    // unknown reachability and tokenizing each cut the R850 and R650 down to swipe.
    const Case cases[] = {
        {"R850 sale",
         DVTReaderModelR850,
         DVTReachabilityFull,
         DVTTransactionTypeSale,
         {Swipe, Tap, QuickChip}},
        {"R650 sale", DVTReaderModelR650, DVTReachabilityFull, DVTTransactionTypeSale, {Swipe, Dip, Tap}},
        {"R650 authorization",
         DVTReaderModelR650,
         DVTReachabilityFull,
         DVTTransactionTypeAuthorization,
         {Swipe, Dip, Tap}},
        {"R850 restricted", DVTReaderModelR850, DVTReachabilityRestricted, DVTTransactionTypeSale, {Swipe}},
        {"R650 unknown reachability",
         DVTReaderModelR650,
         DVTReachabilityUnknown,
         DVTTransactionTypeSale,
         {Swipe}},
        {"R850 tokenize", DVTReaderModelR850, DVTReachabilityFull, DVTTransactionTypeTokenize, {Swipe}},
        {"R650 tokenize", DVTReaderModelR650, DVTReachabilityFull, DVTTransactionTypeTokenize, {Swipe}},
        {"model enabled for nothing",
         DVTReaderModelR620,
         DVTReachabilityFull,
         DVTTransactionTypeSale,
         {Swipe}},
        {"BTSwipe tokenize is not a swipe model",
         DVTReaderModelBTSwipe,
         DVTReachabilityFull,
         DVTTransactionTypeTokenize,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is new for each row but the delegate is shared, so its history grows and
        // only the last entry belongs to the current row.
        DVTAvailableCardInputMethodManager manager(delegate);
        manager.setEnabledReadersSource(credentials);
        manager.setReachability(c.reachability);
        manager.setTransactionType(c.type);
        // The reader goes in last, so the notice it causes already reflects source, reachability
        // and type.
        manager.setConnectedCardReader(reader(c.model));
        EXPECT_EQ(manager.availableCardInputMethods(), c.expected);
        EXPECT_EQ(delegate->told.back(), c.expected);
    }
}

// One failed tap removes tap at once, while dip survives two failures. The third failed dip
// replaces the whole set with swipe fallback.
TEST_F(CardInputMethods, FailuresNarrowTheSetUntilReset) {
    DVTAvailableCardInputMethodManager manager(delegate);
    manager.setEnabledReadersSource(credentials);
    manager.setConnectedCardReader(reader(DVTReaderModelR650));
    ASSERT_EQ(manager.availableCardInputMethods(), (Methods{Swipe, Dip, Tap}));

    manager.reportTapFailure();
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe, Dip}));
    manager.reportDipFailure();
    manager.reportDipFailure();
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe, Dip}));
    manager.reportDipFailure();
    EXPECT_TRUE(manager.shouldUseSwipeFallback());
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Fallback}));

    manager.reset();
    EXPECT_EQ(manager.availableCardInputMethods(), Methods{});  // reset drops the reader and the source
    // Both inputs must be supplied again after a reset. Tap and dip then return, which shows that
    // the failure counts were cleared too.
    manager.setEnabledReadersSource(credentials);
    manager.setConnectedCardReader(connected);
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe, Dip, Tap}));
}

TEST_F(CardInputMethods, ReaderRequestsForceFallbackOrSwipeOnly) {
    DVTAvailableCardInputMethodManager manager(delegate);
    manager.setEnabledReadersSource(credentials);
    manager.setConnectedCardReader(reader(DVTReaderModelR620));  // not enabled for chip
    // Neither approved list names this model. Forcing fallback on it leaves no method at all, not
    // even the ordinary swipe.
    manager.forceSwipeFallback();
    EXPECT_EQ(manager.availableCardInputMethods(), Methods{});  // fallback needs an EMV-enabled model

    manager.reset();
    manager.setEnabledReadersSource(credentials);
    manager.setConnectedCardReader(reader(DVTReaderModelR850));
    // The request removes tap and quick chip, which this reader would otherwise offer.
    manager.forceSwipeOnly();
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe}));
    // The swipe-only request ends with the connection it came from.
    manager.reset();
    manager.setEnabledReadersSource(credentials);
    manager.setConnectedCardReader(connected);
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe, Tap, QuickChip}));
}

TEST_F(CardInputMethods, DelegateIsToldEveryChangeButRepeatedEmptiness) {
    DVTAvailableCardInputMethodManager manager(delegate);
    ASSERT_EQ(delegate->told, std::vector<Methods>{Methods{}});  // told at creation
    manager.setReachability(DVTReachabilityRestricted);          // no reader: still empty, not told
    EXPECT_EQ(delegate->told.size(), 1u);
    manager.setConnectedCardReader(reader(DVTReaderModelR650));
    // The notices are the empty set from creation, then swipe for the reader, then swipe again for
    // this refresh. Reachability is still restricted, which is why the R650 offers nothing more.
    manager.refreshAvailableCardInputMethods();  // same set again is told again
    EXPECT_EQ(delegate->told, (std::vector<Methods>{{}, {Swipe}, {Swipe}}));
    connected.reset();  // the reader is held weakly
    manager.refreshAvailableCardInputMethods();
    EXPECT_EQ(delegate->told.back(), Methods{});
}

TEST_F(CardInputMethods, WithoutValidCredentialsOnlyTheUnconditionalSwipeRemains) {
    DVTAvailableCardInputMethodManager manager(delegate);
    manager.setConnectedCardReader(reader(DVTReaderModelR850));
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe}));  // no source
    // The per-model check denies the swipe that the offered set still contains, so the two answers
    // are not interchangeable when there is no source.
    EXPECT_FALSE(manager.canUseInputMethodWithCardReaderModel(Swipe, DVTReaderModelR850));

    manager.setEnabledReadersSource(credentials);
    // Seven hours pass on the virtual clock at once. The same R850 that had tap and quick chip
    // with valid credentials is then left with swipe.
    clock->advance(std::chrono::hours(7));  // merchant data expired
    manager.refreshAvailableCardInputMethods();
    EXPECT_EQ(manager.availableCardInputMethods(), (Methods{Swipe}));
}

}  // namespace
}  // namespace draviton
