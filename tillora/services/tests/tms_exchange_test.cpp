/*
 * Sends status requests from TmsManager to an emulator on loopback and checks, as each case needs,
 * the request the emulator saw, the error handed back and the schedule read again from the store.
 * A test scripts the emulator's reply first, since the exchange runs to its end inside the helper
 * call. Where a reply has another status than 200, broken XML or no valid terminal state, the
 * terminal must stay disabled in the store.
 */
#include <gtest/gtest.h>

#include "platform/core/tests/held_port.h"
#include "platform/net/http_error.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/services/tests/tms_test_support.h"
#include "tillora/services/tms/tms_manager.h"

namespace vendamo {
namespace {

using testing::TmsServiceTest;
using Error = std::optional<vplatform::Error>;

// Padding puts that many ignored elements before the properties. With 300 of them, each 25
// characters plus the digits of its number, the reply grows by 7,500 + 790 = 8,290 bytes.
std::string statusReply(const std::string& properties, std::size_t padding = 0) {
    std::string pad;
    for (std::size_t i = 0; i < padding; ++i) pad += "<Note n=\"" + std::to_string(i) + "\">ignored</Note>";
    return "<?xml version=\"1.0\"?><VureDuduTms version=\"2.0.0\"><Response type=\"status\">" + pad +
           properties + "</Response></VureDuduTms>";
}

sim::Reply xml(const std::string& body, int status = 200) {
    return sim::Reply{status, {{"Content-Type", "text/xml"}}, body, {}};
}

class TmsExchangeTest : public TmsServiceTest {
  protected:
    // Works on a fresh copy of the class-wide schedule and drops it on return, so tests read the
    // outcome through storedSchedule(). An empty result does not by itself mean failure: a valid
    // status without a readable Utc also gives no time, so callers must look at the error.
    std::optional<TmsManager::Time> status(Error* error) {
        auto schedule = TmsUpdateProperty::init();
        return TmsManager("app.id").performStatusUpdateTmsUpdatePropertyError(TilloraPropertiesImpl::init(),
                                                                              schedule, error);
    }
};

// The body is compared as one string, so attribute order, quote style and escaping all count.
// Terminal, key and device values are the ones the fixture sets; a request reporting another
// application version than the one written here fails.
TEST_F(TmsExchangeTest, StatusRequestIsExactlyTheDocumentWithExactlyItsHeaders) {
    tms.setReply("status", xml(statusReply("<Property name=\"TerminalState\">1|1|1</Property>")));
    Error error;
    status(&error);
    ASSERT_FALSE(error) << error->code;
    const auto seen = tms.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/");
    EXPECT_EQ(
        seen[0].body,
        "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><VureDuduTms version='2.0.0'>"
        "<Request type='status'><Application version='1.19.4257' revision='app.id'>Tillora</Application>"
        "<Platform version='17.2'>iOS</Platform><Manufacturer>Apple</Manufacturer>"
        "<Device id='Till 3'>iPad</Device><Terminal format='vuredudu'><TerminalId>12345678</TerminalId>"
        "<TransactionKey>TkSecretKeyAbc</TransactionKey></Terminal><PinPad/><Response type=''/>"
        "</Request></VureDuduTms>");
    // The two fields of the exchange and what HTTP itself needs; nothing the transport adds.
    for (const auto& [name, value] : seen[0].headers) {
        SCOPED_TRACE(name);
        const bool allowed = name == "Host" || name == "Content-Length" ||
                             (name == "Content-Type" && value == "text/xml") ||
                             (name == "Accept-Encoding" && value == "gzip");
        EXPECT_TRUE(allowed) << name << ": " << value;
    }
    // The loop above only refuses extra headers; this line proves that the gzip one was really
    // sent.
    EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
}

TEST_F(TmsExchangeTest, PinPadElementFollowsTheNameKindAndThePointOfInteraction) {
    struct Case {
        const char* name;
        bool contactless;
        bool withPoi;
        const char* pinPad;
    };
    // The same name gives two texts depending on the contactless flag, and an unrecognised name
    // passes through unchanged. With a point of interaction the element also gains attributes,
    // where the serial number S&1 must arrive escaped as S&amp;1.
    const Case cases[] = {
        {"ShopPad", false, false, "<PinPad>ShopPad</PinPad>"},
        {"DBP0123", true, false, "<PinPad>Datecs-BluePad-50-Ctls-DBP0123</PinPad>"},
        {"DBP0123", false, false, "<PinPad>Datecs-BluePad-50-DBP0123</PinPad>"},
        {"Orvik-M010", false, true,
         "<PinPad make='Orvik' model='M010' serialNumber='S&amp;1'>Orvik-M010-</PinPad>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pinPad);
        // Without this the request count below would grow with each case and index 0 would stay
        // the first case's request.
        tms.server().clearRequests();
        setPinPad(c.name);
        TilloraLocalProperties::sharedInstance().setContactlessDevice(c.contactless);
        configure([&](TilloraPropertiesImpl& p, Error*) {
            vplatform::Value archive;
            if (c.withPoi)
                CEXPointOfInteraction("Orvik", "M010", std::nullopt, std::nullopt, "S&1")
                    .encodeWithCoder(archive);
            // Cases without a point of interaction write an empty one, so none can inherit it from
            // another case, whatever their order.
            p.setPoiInformation(c.withPoi ? std::optional(archive) : std::nullopt);
        });
        Error error;
        status(&error);
        ASSERT_EQ(tms.requests().size(), 1u);
        EXPECT_NE(tms.requests()[0].body.find(c.pinPad), std::string::npos) << tms.requests()[0].body;
    }
}

TEST_F(TmsExchangeTest, TransportFailuresAndStatusesMapToLibraryCodes) {
    // Lives until the loop has ended, because the refused case connects to its port number.
    const vplatform::testing::HeldPort closed;
    struct Case {
        std::string what;
        std::string url;
        int status;  // of the emulator's reply when the URL is the emulator's
        long code;
    };
    // A host that cannot be reached gives 3001 and a URL that cannot be parsed, here for want of
    // the closing bracket, gives 3016. Even 201 and 203, which are success statuses in HTTP, end
    // in 3005.
    const std::vector<Case> cases = {
        {"unresolvable host", "https://tms.host.invalid./", 0, 3001},
        {"refused", "https://127.0.0.1:" + std::to_string(closed.port()) + "/", 0, 3001},
        {"malformed URL", "https://[::1/", 0, 3016},
        {"HTTP 404", tms.url(), 404, 3005},
        {"HTTP 500", tms.url(), 500, 3005},
        {"HTTP 201", tms.url(), 201, 3005},
        {"HTTP 203", tms.url(), 203, 3005},
        {"HTTP 302", tms.url(), 302, 3005},
        {"HTTP 401", tms.url(), 401, 3005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes a copy of the current settings, so the emulator's certificate and the timeout
        // stay as the fixture set them.
        auto settings = TerminalManagementSettings::current();
        settings.testTmsUrl = c.url;
        TerminalManagementSettings::set(settings);
        // A valid status document in an error reply is still not read.
        tms.setReply("status",
                     xml(statusReply("<Property name=\"TerminalState\">1|1|1</Property>"), c.status));
        Error error;
        EXPECT_FALSE(status(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "Tillora");
        EXPECT_EQ(error->code, c.code);
        // The scripted state 1|1|1 would have enabled the terminal, so a disabled one shows that
        // the body was not applied.
        EXPECT_FALSE(storedSchedule().isTerminalEnabled());
    }
}

TEST_F(TmsExchangeTest, TimeOutIs3003WithTheTransportDetails) {
    auto settings = TerminalManagementSettings::current();
    // The reply comes after 3 s, ten times this limit. Under the fixture's own 10 s it would
    // arrive in time and the exchange would succeed.
    settings.requestTimeout = std::chrono::milliseconds(300);
    TerminalManagementSettings::set(settings);
    sim::Reply slow = xml(statusReply("<Property name=\"TerminalState\">1|1|1</Property>"));
    slow.delay = std::chrono::seconds(3);
    tms.setReply("status", slow);
    Error error;
    EXPECT_FALSE(status(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3003);
    EXPECT_FALSE(error->userInfo.empty()) << "the transport's own details travel with 3003";
}

TEST_F(TmsExchangeTest, GzipReplyIsInflatedAndApplied) {
    // The padding stands before both properties, so they are found only if the whole long body is
    // restored and read.
    const auto body = statusReply(
        "<Property name=\"TerminalState\">1|1|1</Property>"
        "<Property name=\"Utc\">20240305140709</Property>",
        300);
    tms.setReply("status", xml(body));
    Error error;
    const auto utc = status(&error);
    ASSERT_FALSE(error) << error->code;
    ASSERT_TRUE(utc);
    // 20240305140709 is read as UTC: midnight of that day is 1709596800, and 14:07:09 adds 50,829
    // seconds.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*utc), 1709647629);
    EXPECT_TRUE(storedSchedule().isTerminalEnabled());
}

// A reply without a usable terminal state is not a status: only the attempt is recorded, the rest of
// it is not applied and the check is not counted as successful.
TEST_F(TmsExchangeTest, StatusWithoutAValidTerminalStateAppliesNothingButTheAttempt) {
    const char* const replies[] = {
        "<Property name=\"ApplicationState\">0</Property><Property name=\"ConfigRequiredUtc\">x</Property>",
        ("<Property name=\"TerminalState\">1|1</Property><Property name=\"ApplicationState\">0</Property>"
         "<Property name=\"ConfigRequiredUtc\">x</Property>"),
        "<html><body>maintenance</body></html>",
    };
    for (const char* properties : replies) {
        SCOPED_TRACE(properties);
        tms.setReply("status", xml(statusReply(properties)));
        // Taken before the exchange, so the recorded attempt can only be equal or later; equality
        // is allowed because both may fall in the same millisecond.
        const auto before = TmsUpdateProperty::now();
        Error error;
        EXPECT_FALSE(status(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 6062);
        const auto stored = storedSchedule();
        EXPECT_GE(stored.lastAttemptedStatusUpdateTime(), before);
        // Still the default of a fresh store. The loop never resets the schedule, so one success
        // counted in an earlier round would show here too.
        EXPECT_EQ(stored.lastSuccessfulStatusUpdateTime(), 0);
        EXPECT_FALSE(stored.applicationUpdateRequired());
        EXPECT_FALSE(stored.configUpdateRequired());
        EXPECT_FALSE(stored.isTerminalEnabled());
    }
}

TEST_F(TmsExchangeTest, ValidStatusIsAppliedAndCounted) {
    tms.setReply("status", xml(statusReply("<Property name=\"TerminalState\">1|1|0</Property>"
                                           "<Property name=\"ApplicationState\">0</Property>"
                                           "<Property name=\"ConfigRequiredUtc\">20240101000000</Property>"
                                           "<Property name=\"Utc\">2024-03-05</Property>")));
    Error error;
    EXPECT_FALSE(status(&error)) << "a Utc not in the pattern gives no time";
    EXPECT_FALSE(error);
    const auto stored = storedSchedule();
    EXPECT_FALSE(stored.isTerminalEnabled()) << "a part beginning with 0 disables";
    EXPECT_TRUE(stored.isApplicationUpdateRequired());
    EXPECT_TRUE(stored.configUpdateRequired());
    EXPECT_GT(stored.lastSuccessfulStatusUpdateTime(), 0);
}

TEST_F(TmsExchangeTest, MalformedReplyGivesTheParserErrorAndChangesNoSetting) {
    // The root element is never closed. The property before the break is complete and would enable
    // the terminal, yet it must not take effect, and the error keeps the XML parser's domain
    // instead of the library's.
    tms.setReply("status", xml("<VureDuduTms><Property name=\"TerminalState\">1|1|1</Property>"));
    Error error;
    EXPECT_FALSE(status(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, vplatform::kXmlErrorDomain);
    EXPECT_FALSE(storedSchedule().isTerminalEnabled());
}

}  // namespace
}  // namespace vendamo
