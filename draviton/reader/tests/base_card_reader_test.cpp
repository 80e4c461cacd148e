/*
 * Runs the base driver class through a subclass that overrides nothing, so the behaviour under
 * test is the base's own. One table raises a report per row on a fresh driver, and a recording
 * delegate captures the event number and keyed payload for comparison. The remaining tests cover
 * the typed payload look-ups, the respondsTo check that stands in front of both delegate
 * callbacks, the weak hold on the delegate, and the exception thrown by operations that a driver
 * leaves unimplemented.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_error.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_base_card_reader.h"

namespace draviton {
namespace {

// A driver that overrides nothing and exposes the reporting operations.
class BareDriver : public DVTBaseCardReader {
  public:
    using DVTBaseCardReader::cardInserted;
    using DVTBaseCardReader::cardRemoved;
    using DVTBaseCardReader::cardTapErrored;
    using DVTBaseCardReader::cardTapped;
    using DVTBaseCardReader::insertErrored;
    using DVTBaseCardReader::insertErroredSwipeOnly;
    using DVTBaseCardReader::insertErroredWithFallback;
    using DVTBaseCardReader::readerConnected;
    using DVTBaseCardReader::readerConnecting;
    using DVTBaseCardReader::readerConnectionErroredWithData;
    using DVTBaseCardReader::readerDisconnected;
    using DVTBaseCardReader::readerFatalError;
    using DVTBaseCardReader::readerRequestDisplayMessage;
    using DVTBaseCardReader::readerUpdatedBatteryStateWith;
    using DVTBaseCardReader::receivedEmvDataWithTlv;
    using DVTBaseCardReader::receivedSwipe;
    using DVTBaseCardReader::requestCardAidSelection;
    using DVTBaseCardReader::requestConfirmationWithTLV;
    using DVTBaseCardReader::requestFinishWithResult;
    using DVTBaseCardReader::requestReversalWithTLV;
    using DVTBaseCardReader::requestTerminalTimeWithDateFormat;
    using DVTBaseCardReader::sensorTimedOut;
    using DVTBaseCardReader::swipeErrored;
};

// The reader is a bare pointer kept for an identity check. It owns nothing, so it is meaningful
// only while the driver that reported is still in scope.
struct Report {
    DVTBaseCardReader* reader;
    std::int64_t code;
    std::optional<DVTReaderEventData> data;
};

// Two flags decide what respondsTo answers, which lets one class play a delegate that offers only
// events or only date requests. The callbacks record whatever reaches them regardless of the
// flags, so a driver that skipped the respondsTo check would leave an entry in a list the test
// expects to be empty.
class RecordingDelegate : public DVTCardReaderDelegate {
  public:
    explicit RecordingDelegate(bool events = true, bool dates = true) : events_(events), dates_(dates) {}
    void cardReaderDidReportEvent(DVTBaseCardReader& reader, std::int64_t code,
                                  const std::optional<DVTReaderEventData>& data) override {
        reports.push_back({&reader, code, data});
    }
    void cardReaderDidRequestDateFormat(DVTBaseCardReader&, const std::string& format,
                                        const std::string& locale) override {
        // Joining format and locale with a bar lets one string comparison check both values and
        // their order.
        dateRequests.push_back(format + "|" + locale);
    }
    // A selector other than these two gets false even when both flags are set.
    bool respondsTo(std::string_view selector) const override {
        return (events_ && selector == kDidReportEventSelector) ||
               (dates_ && selector == kDidRequestDateFormatSelector);
    }
    std::vector<Report> reports;
    std::vector<std::string> dateRequests;

  private:
    bool events_;
    bool dates_;
};

// An absent payload in the last field means that the report must carry no data at all, which is a
// different expectation from an empty map.
struct ReportCase {
    const char* name;
    std::function<void(BareDriver&)> raise;
    std::int64_t code;
    std::optional<DVTReaderEventData> data;
};

// Compares two payload values by kind first and then by content. Descriptors must be the same
// object, while errors must also agree in their description, so a wrong message fails the test
// whether or not the error's own equality looks at it.
bool sameValue(const DVTReaderEventValue& a, const DVTReaderEventValue& b) {
    // The kinds have to match before the std::get calls below, which throw when the variant holds
    // another alternative. A text compared with DVTNull is therefore a plain mismatch and not an
    // exception.
    if (a.index() != b.index()) return false;
    if (auto* infoA = std::get_if<std::shared_ptr<DVTCardReaderInfo>>(&a)) {
        return *infoA == std::get<std::shared_ptr<DVTCardReaderInfo>>(b);  // the same object
    }
    if (auto* errorA = std::get_if<vplatform::Error>(&a)) {
        const auto& errorB = std::get<vplatform::Error>(b);
        return *errorA == errorB && errorA->localizedDescription == errorB.localizedDescription;
    }
    // Texts, flags, numbers, card application lists and the null object are left to the variant's
    // own equality.
    return a == b;
}

// The expected codes are written as plain numbers and not as the enum's names, so renumbering an
// event fails here. Battery, for example, has to stay 22. The table has no row for 13, 14 or 15.
TEST(BaseCardReader, EachReportCarriesItsCodeAndData) {
    // Several rows share this descriptor and compare it by pointer, so a driver that passed on a
    // copy would fail them.
    auto info = std::make_shared<DVTCardReaderInfo>("Kestrel 0042", DVTReaderTypeBluetooth,
                                                    DVTReaderModelR620, vplatform::Value(), 0, 0);
    const auto fatal = dvtError(kErrorCodeReaderFatalBusy, kErrorReaderFatal);
    const std::vector<DVTCardAID> aids = {{"VISA CREDIT", 0}, {"VISA DEBIT", 1}};
    // Some lambdas capture info, fatal and aids by reference. Those locals have to be declared
    // before the table and outlive the loop that runs it.
    const std::vector<ReportCase> cases = {
        {"disconnected", [](BareDriver& d) { d.readerDisconnected(); }, 1, std::nullopt},
        {"connected", [&](BareDriver& d) { d.readerConnected(info); }, 2,
         DVTReaderEventData{{kReaderCardInfoKey, info}}},
        {"connection errored keeps the driver's data",
         [&](BareDriver& d) {
             d.readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, info}});
         },
         3, DVTReaderEventData{{kReaderCardInfoKey, info}}},
        {"connection errored without data",
         [](BareDriver& d) { d.readerConnectionErroredWithData(std::nullopt); }, 3, std::nullopt},
        {"swipe with every field",
         [](BareDriver& d) {
             // The six arguments are all text, so two swapped ones would still compile. Giving
             // each a different value shows that every one lands under its own key.
             d.receivedSwipe("401200******0026", "2812", "LEE/ANN", "ENC", "FFFF01", "201");
         },
         4,
         DVTReaderEventData{{kReaderMaskedPanKey, std::string("401200******0026")},
                            {kReaderExpiryDateKey, std::string("2812")},
                            {kReaderCardholderNameKey, std::string("LEE/ANN")},
                            {kReaderTrackDataKey, std::string("ENC")},
                            {kReaderKsnKey, std::string("FFFF01")},
                            {kReaderServiceCodeKey, std::string("201")}}},
        {"swipe with absent fields keeps all six keys",
         [](BareDriver& d) {
             // An absent field is stored as DVTNull, so finding the key does not prove that there
             // is text behind it. Code reading a swipe has to go through a typed look-up or check
             // the kind.
             d.receivedSwipe("401200******0026", std::nullopt, std::nullopt, "ENC", std::nullopt,
                             std::nullopt);
         },
         4,
         DVTReaderEventData{{kReaderMaskedPanKey, std::string("401200******0026")},
                            {kReaderExpiryDateKey, DVTNull{}},
                            {kReaderCardholderNameKey, DVTNull{}},
                            {kReaderTrackDataKey, std::string("ENC")},
                            {kReaderKsnKey, DVTNull{}},
                            {kReaderServiceCodeKey, DVTNull{}}}},
        {"swipe errored", [](BareDriver& d) { d.swipeErrored(); }, 5, std::nullopt},
        {"inserted", [](BareDriver& d) { d.cardInserted(); }, 6, std::nullopt},
        {"insert errored, fallback", [](BareDriver& d) { d.insertErroredWithFallback(); }, 7,
         DVTReaderEventData{{kReaderForceFallbackKey, true}, {kReaderSwipeOnlyKey, false}}},
        {"insert errored, swipe only", [](BareDriver& d) { d.insertErroredSwipeOnly(); }, 7,
         DVTReaderEventData{{kReaderForceFallbackKey, false}, {kReaderSwipeOnlyKey, true}}},
        {"insert errored", [](BareDriver& d) { d.insertErrored(); }, 7,
         DVTReaderEventData{{kReaderForceFallbackKey, false}, {kReaderSwipeOnlyKey, false}}},
        {"removed", [](BareDriver& d) { d.cardRemoved(); }, 8, std::nullopt},
        {"emv data", [](BareDriver& d) { d.receivedEmvDataWithTlv("9F0206000000001000"); }, 9,
         DVTReaderEventData{{kReaderTlvKey, std::string("9F0206000000001000")}}},
        {"tapped", [](BareDriver& d) { d.cardTapped(); }, 10, std::nullopt},
        {"tap errored", [](BareDriver& d) { d.cardTapErrored(); }, 11, std::nullopt},
        {"sensor timed out", [](BareDriver& d) { d.sensorTimedOut(); }, 12, std::nullopt},
        {"aid selection", [&](BareDriver& d) { d.requestCardAidSelection(aids); }, 16,
         DVTReaderEventData{{kReaderAidArrayKey, aids}}},
        {"confirmation", [](BareDriver& d) { d.requestConfirmationWithTLV("8A023030"); }, 17,
         DVTReaderEventData{{kReaderTlvKey, std::string("8A023030")}}},
        {"reversal", [](BareDriver& d) { d.requestReversalWithTLV("8A023035"); }, 18,
         DVTReaderEventData{{kReaderTlvKey, std::string("8A023035")}}},
        {"finish with message", [](BareDriver& d) { d.requestFinishWithResult(2, "Declined by card"); }, 19,
         DVTReaderEventData{{kReaderTransactionResultKey, std::int64_t{2}},
                            {kReaderTransactionErrorMessageKey, std::string("Declined by card")}}},
        {"finish without message", [](BareDriver& d) { d.requestFinishWithResult(1, std::nullopt); }, 19,
         DVTReaderEventData{{kReaderTransactionResultKey, std::int64_t{1}},
                            {kReaderTransactionErrorMessageKey, DVTNull{}}}},
        {"fatal error", [&](BareDriver& d) { d.readerFatalError(fatal); }, 20,
         DVTReaderEventData{{kReaderFatalErrorKey, fatal}}},
        {"connecting", [&](BareDriver& d) { d.readerConnecting(info); }, 21,
         DVTReaderEventData{{kReaderCardInfoKey, info}}},
        {"battery", [](BareDriver& d) { d.readerUpdatedBatteryStateWith(DVTBatteryStatusLow); }, 22,
         DVTReaderEventData{{kReaderBatteryLevelKey, std::int64_t{DVTBatteryStatusLow}}}},
        {"display message", [](BareDriver& d) { d.readerRequestDisplayMessage("REMOVE CARD"); }, 23,
         DVTReaderEventData{{"Reader Generated Message", std::string("REMOVE CARD")}}},
    };
    // Each row gets its own driver and delegate, so the count of one report below belongs to that
    // row alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BareDriver driver;
        auto delegate = std::make_shared<RecordingDelegate>();
        driver.setDelegate(delegate);
        c.raise(driver);
        // This has to stop the test, because the next line indexes the first report. It also
        // catches an operation that reports twice.
        ASSERT_EQ(delegate->reports.size(), 1u);
        const Report& report = delegate->reports[0];
        EXPECT_EQ(report.reader, &driver);
        EXPECT_EQ(report.code, c.code);
        // Presence is compared before either payload is dereferenced. Once it matches, a row
        // without expected data has nothing left to check.
        ASSERT_EQ(report.data.has_value(), c.data.has_value());
        if (!c.data) continue;
        // Equal sizes, together with every expected key being found below, rule out extra keys in
        // the report.
        ASSERT_EQ(report.data->size(), c.data->size());
        for (const auto& [key, value] : *c.data) {
            SCOPED_TRACE(key);
            auto it = report.data->find(key);
            ASSERT_NE(it, report.data->end());
            EXPECT_TRUE(sameValue(it->second, value));
        }
    }
}

// A look-up answers with a null pointer or an empty optional when the key is missing, the value
// has another kind, or there is no payload. Callers can therefore chain look-ups without first
// testing for data.
TEST(BaseCardReader, TypedLookUpsRefuseTheWrongKind) {
    const std::optional<DVTReaderEventData> data =
        DVTReaderEventData{{kReaderTlvKey, std::string("9F02")},
                           {kReaderForceFallbackKey, true},
                           {kReaderExpiryDateKey, DVTNull{}},
                           {kReaderTransactionResultKey, std::int64_t{3}}};
    // Asserted first because the next line dereferences the result.
    ASSERT_NE(readerEventText(data, kReaderTlvKey), nullptr);
    EXPECT_EQ(*readerEventText(data, kReaderTlvKey), "9F02");
    EXPECT_EQ(readerEventText(data, kReaderExpiryDateKey), nullptr);  // the null object is no text
    EXPECT_EQ(readerEventText(data, kReaderForceFallbackKey), nullptr);
    // Comparing with a filled optional checks the value as well as its presence. Testing the
    // optional's truth alone would also pass for a stored false.
    EXPECT_EQ(readerEventFlag(data, kReaderForceFallbackKey), std::optional<bool>(true));
    EXPECT_EQ(readerEventFlag(data, kReaderSwipeOnlyKey), std::nullopt);
    EXPECT_EQ(readerEventNumber(data, kReaderTransactionResultKey), std::optional<std::int64_t>(3));
    // The map holds no card info key, so the descriptor look-up has nothing to return.
    EXPECT_EQ(readerEventCardInfo(data), nullptr);
    EXPECT_EQ(readerEventText(std::nullopt, kReaderTlvKey), nullptr);
}

// One driver passes through four situations in turn: no delegate, one that takes only date
// requests, one that takes only events, and one that has been destroyed.
TEST(BaseCardReader, ReportsReachOnlyADelegateThatOffersThem) {
    BareDriver driver;
    driver.cardInserted();  // no delegate: dropped without harm
    driver.requestTerminalTimeWithDateFormat("yyMMddHHmmss", "en_US");

    auto datesOnly = std::make_shared<RecordingDelegate>(/*events=*/false, /*dates=*/true);
    driver.setDelegate(datesOnly);
    // The callback exists on this delegate, but respondsTo denies the event selector, so the
    // report is dropped before it gets there.
    driver.cardInserted();
    driver.requestTerminalTimeWithDateFormat("yyMMddHHmmss", "en_US_POSIX");
    EXPECT_TRUE(datesOnly->reports.empty());
    EXPECT_EQ(datesOnly->dateRequests, std::vector<std::string>{"yyMMddHHmmss|en_US_POSIX"});

    auto eventsOnly = std::make_shared<RecordingDelegate>(/*events=*/true, /*dates=*/false);
    // The new delegate replaces the earlier one, although the earlier one is still alive in this
    // scope.
    driver.setDelegate(eventsOnly);
    driver.requestTerminalTimeWithDateFormat("yyMMddHHmmss", "en_US");
    driver.cardTapped();
    EXPECT_TRUE(eventsOnly->dateRequests.empty());
    ASSERT_EQ(eventsOnly->reports.size(), 1u);
    EXPECT_EQ(eventsOnly->reports[0].code, DVTReaderEventCodeCardTapped);

    // The delegate is weak: once its owner lets it go, the driver reaches nobody.
    eventsOnly.reset();
    // The weak pointer can no longer be locked, so this call has to return normally without
    // touching the destroyed recorder.
    driver.cardRemoved();
    EXPECT_TRUE(driver.delegate().expired());
}

// The base throws from these operations, so a driver that lacks an override is noticed at the
// first call instead of silently ignoring the request.
TEST(BaseCardReader, OperationsADriverDoesNotImplementFailLoudly) {
    BareDriver driver;
    // Each operation is wrapped in a function without arguments so that one loop can run them all
    // against the same driver.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"connect", [&] { driver.connect({}, nullptr); }},
        {"disconnect", [&] { driver.disconnect(); }},
        {"updateCardInputMethods",
         [&] {
             driver.updateCardInputMethods({2, 3});
         }},
        {"enableCardEvents", [&] { driver.enableCardEvents(true); }},
        {"unsupportedInputMethod", [&] { driver.unsupportedInputMethod(3); }},
        {"collectCardData",
         [&] { driver.collectCardDataWithInputMethod(3, DVTAmount::initWithInteger(100)); }},
        {"setTerminalTime", [&] { driver.setTerminalTime("261214034500"); }},
        {"displayMessage", [&] { driver.displayMessage("INSERT CARD"); }},
        {"selectCardAid",
         [&] {
             driver.selectCardAid({"VISA", 0});
         }},
        {"finishProcessing", [&] { driver.finishProcessingWithTLV(std::nullopt); }},
        {"finishTransaction", [&] { driver.finishTransactionWithInputMethod(2); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The macro catches the exception, so the remaining rows still run. No exception, or one
        // of an unrelated type, fails the row.
        EXPECT_THROW(call(), DVTUnrecognizedOperation);
    }
}

}  // namespace
}  // namespace draviton
