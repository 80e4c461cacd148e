// The facade's side of the one log masker, whose rules the platform's tables hold; and the facade's lines
// that carry a card summary or a record, in every log mode, without the cardholder's name or the card's
// expiry, and with the card number's first six and last four digits only.

#include "facade/log_masking.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "facade/file_control.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "facade/logfile_controller.h"
#include "facade/record_outbox.h"
#include "facade/tests/test_support.h"
#include "platform/core/log.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::LogLevel;
using vplatform::Value;

TEST(LogMasking, SecretNamesIgnoreCaseAndPunctuation) {
    const std::pair<const char*, bool> names[] = {
        {"passkey", true},
        {"Passkey", true},
        {"passkey2", true},
        {"apiKey", true},
        {"API_KEY", true},
        {"token", true},
        {"X-Authorization", true},
        {"client_secret", true},
        {"Track2", true},
        {"track1", true},
        {"CVV", true},
        {"cvc2", true},
        {"PAN", true},
        {"pin", true},
        {"PinBlock", true},
        {"card_number", true},
        {"login", true},
        {"password", true},
        {"Reference", false},
        {"name", false},
        {"First6", false},
        {"Last4", false},
        {"Cardinfo", false},
        {"sandbox", false},
        {"pinpad", false},
        {"company", false},
        {"transactionid", false},
        {"data", false},
        {"expiry", true},
        {"ExpirationDate", true},
        {"exp_date", true},
        {"exp", true},
        {"UMexpir", true},
        {"CardHolderName", true},
        {"holder_name", true},
        {"5F20", true},
        {"5f24", true},
        {"0x5F24", true},
        {"9F0B", true},
        {"9F02", false},
        {"5F2A", false},
        {"5A", false},
        {"57", false},
        {"expected", false},
        {"export", false},
    };
    for (const auto& [name, secret] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LogMasking::isSecretName(name), secret);
    }
}

constexpr const char* kHolder = "CARD/TEST ";
constexpr const char* kExpiry = "3912";

// The ways the facade's lines reach a reader.
struct LogMode {
    const char* name;
    bool logMode;
    bool fileLog;
};
constexpr LogMode kLogModes[] = {
    {"console", true, false},
    {"log file", true, true},
    // Without the log mode the lines are debug lines, shown at a debug threshold.
    {"no log mode, debug threshold", false, false},
};

class CardDataInLogLines : public ::testing::Test {
  protected:
    void SetUp() override { Global::resetForTesting(); }
    void TearDown() override { Global::resetForTesting(); }

    // Everything the facade wrote in `mode` while `write` ran: the console's lines and the log file's.
    static std::string written(const LogMode& mode, const std::function<void()>& write) {
        Global::resetForTesting();
        Global::sharedGlobal().setLogMode(mode.logMode);
        Global::sharedGlobal().setFilelog(mode.fileLog);
        vplatform::LogCapture console;
        write();
        std::string all = console.joined();
        if (const auto file = FileControl().readFileAtFile("logs", LogfileController::currentFileName()))
            all += *file;
        return all;
    }

    // The lines are there, with the number's ends, which they may show, and nothing more of the card.
    static void expectNoCardData(const std::string& all) {
        EXPECT_NE(all.find("476173"), std::string::npos) << all;
        EXPECT_NE(all.find("0010"), std::string::npos) << all;
        EXPECT_EQ(all.find("CARD/TEST"), std::string::npos) << all;
        EXPECT_EQ(all.find("CARD%2FTEST"), std::string::npos) << all;
        EXPECT_EQ(all.find(kExpiry), std::string::npos) << all;
    }
};

// The card summary as each gateway's driver writes it: Pavora's from the reader's answer, VureDudu's
// with an empty expiry and name, Draviton's with the number's ends alone.
std::string summary(const char* gateway) {
    const std::string g = gateway;
    Value s{{"First6", "476173"}, {"Last4", "0010"}};
    if (g != "Draviton") s["Type"] = "VISA";
    if (g == "Pavora") {
        s["ExpDate"] = kExpiry;
        s["Name"] = kHolder;
    }
    if (g == "VureDudu") {
        s["ExpDate"] = "";
        s["Name"] = "";
    }
    return s.dump();
}

Value record(const char* gateway) {
    return Value{{"AuthorizedAmount", "1250"}, {"Reference", std::string("R-") + gateway},
                 {"Transtype", "SALE"},        {"cardinfo", summary(gateway)},
                 {"status", "pending"},        {"result", "Approved"}};
}

Value appResult(const char* gateway) {
    return Value{{"AuthorizedAmount", "1250"}, {"Cardinfo", summary(gateway)}, {"Status", "APPROVED"}};
}

// The maker's server's answer to a lookup of a record it keeps.
std::string lookupAnswer(const char* gateway) {
    return Value{
        {"status", "success"},
        {"data", {{"details", {{"transactionid", "7"}, {"gateway", gateway}, {"record", record(gateway)}}}}}}
        .dump();
}

// Every line that carries a card summary or a record, as the facade writes it, in every log mode.
TEST_F(CardDataInLogLines, NoLineCarriesTheCardholderNameOrTheExpiry) {
    struct Line {
        const char* what;
        std::function<void()> write;
        bool withoutLogMode;  // written while the log mode is off
    };
    const std::vector<Line> lines{
        {"a record and a result, logged by a driver",
         [] {
             for (const char* g : {"Pavora", "VureDudu", "Draviton"}) {
                 Global::sharedGlobal().LibLog("%s", record(g).dump().c_str());
                 Global::sharedGlobal().LibLog("%s", appResult(g).dump().c_str());
             }
         },
         false},
        {"the maker's answer to a lookup, as every answer is logged",
         [] {
             for (const char* g : {"Pavora", "VureDudu", "Draviton"})
                 consolePrint(Global::maskedForLog(lookupAnswer(g)));
         },
         true},
        {"the signed record on its way",
         [] {
             for (const char* g : {"Pavora", "VureDudu", "Draviton"}) {
                 const auto body = HTTPSControl::genRSASignrequestForGateWay(record(g).dump(), g);
                 ASSERT_TRUE(body);
                 consolePrint("return:\r\n" + *body);
             }
         },
         true},
        {"the app's own line with a result",
         [] { Global::sharedGlobal().APPLog(appResult("Pavora").dump()); }, false},
        {"an error line", [] { consolePrint(LogLevel::Error, "refused: " + record("Pavora").dump()); }, true},
    };
    MakerFixture maker;  // the server's public key, which signs the record
    for (const auto& mode : kLogModes) {
        for (const auto& line : lines) {
            SCOPED_TRACE(std::string(mode.name) + ": " + line.what);
            const std::string all = written(mode, line.write);
            if (!mode.logMode && !line.withoutLogMode) {
                EXPECT_EQ(all, "");
                continue;
            }
            expectNoCardData(all);
        }
    }
}

// A kept update (as a start sends one) looks the record up at the maker's server first, and logs the
// server's answer: the record, with its card summary in it.
TEST_F(CardDataInLogLines, TheMakersAnswerToALookupShowsNeitherTheCardholderNameNorTheExpiry) {
    MakerFixture maker;
    ASSERT_TRUE(maker.started);
    maker.server.allowToken("merchant-1");
    int n = 0;
    for (const auto& mode : kLogModes) {
        SCOPED_TRACE(mode.name);
        const std::string reference = "R-" + std::to_string(++n);
        Value sale = record("Pavora");
        sale["Reference"] = reference;
        const std::string all = written(mode, [&] {
            ASSERT_TRUE(RecordOutbox::shared().keep(RecordOutbox::Kind::Store, "merchant-1", "pavora",
                                                    reference, sale));
            ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
            Value voided = sale;
            voided["Voided"] = "Voided";
            ASSERT_TRUE(RecordOutbox::shared().keep(RecordOutbox::Kind::Update, "merchant-1", "pavora",
                                                    reference, voided));
            ASSERT_TRUE(pumpUntil([&] { return RecordOutbox::shared().pendingCount() == 0; }));
        });
        ASSERT_EQ(maker.server.records().back().data["cardinfo"], sale["cardinfo"])
            << "the server keeps the summary whole";
        EXPECT_NE(all.find("getTransacti"), std::string::npos) << all;
        EXPECT_NE(all.find("\"record\":{"), std::string::npos) << "the answer is logged: " << all;
        expectNoCardData(all);
    }
}

}  // namespace
}  // namespace vendamo
