// Every error the app can receive from the facade and the three gateway drivers says its cause: one
// table of codes, each made the way an app meets it (a call refused, a start-up or a connection that
// fails, against the maker-server, terminal-management and VureDudu emulators and the real library),
// and each asserted to reach the app with a description that names the cause.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facade/draviton_v4_driver.h"
#include "facade/pavora_driver.h"
#include "facade/tests/vuredudu_test_support.h"
#include "facade/tillora_error_descriptions.h"
#include "facade/vendamo_ios_bridge.h"
#include "platform/core/tests/held_port.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo::testing {
namespace {

using vplatform::Error;
using vplatform::Value;

// The app: each error it was handed, however it came, and the completions of refused calls.
class DescribedApp : public VureDuduApp {
  public:
    // The error is kept before the base class handles the report, so a test that waits on what the
    // base class has noted finds the error already in the list. Errors that reach the app through
    // other callbacks aren't counted here.
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        keep(error);
        VureDuduApp::initialisCompletedWithError(success, error);
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        keep(error);
        VureDuduApp::deviceconnectionComplete(error);
    }
    // Locked because a test polls this count while a delegate call may be adding to the list from
    // another thread.
    std::size_t errorCount() const {
        std::lock_guard lock(mutex_);
        return errors_.size();
    }
    // Returns a copy, since a reference into the vector could dangle as soon as a later error
    // makes it grow. An index past the end gives nothing.
    std::optional<Error> errorAt(std::size_t index) const {
        std::lock_guard lock(mutex_);
        if (index >= errors_.size()) return std::nullopt;
        return errors_[index];
    }

  private:
    // A report without an error means success and is skipped, so the count rises on failures
    // alone. That is what lets a test wait for the next error by watching the count.
    void keep(const std::optional<Error>& error) {
        if (!error) return;
        std::lock_guard lock(mutex_);
        errors_.push_back(*error);
    }
    mutable std::mutex mutex_;
    std::vector<Error> errors_;
};

// Two ways to collect an error: `reported` waits for one that arrives later through the delegate,
// `refusal` picks up one that the call itself returns through its out-parameter.
class ErrorDescriptionTest : public VureDuduFixture {
  protected:
    // The next error the app is handed through a delegate call, once `start` has run.
    std::optional<Error> reported(const std::function<void()>& start) {
        // Taken before `start` runs, so an error reported during `start` itself isn't missed. With
        // 3 errors kept so far, the wait ends once there are 4 and index 3 is returned, the first
        // new one even if more have followed. When the wait runs out the result is empty, which
        // expectDescribed turns into a failure.
        const std::size_t before = app->errorCount();
        start();
        if (!vureDuduWithin([&] { return app->errorCount() > before; })) return std::nullopt;
        return app->errorAt(before);
    }

    // A start-up of the facade for `token`, until its first error.
    std::optional<Error> startUpError(const std::string& token) {
        // The facade is stored in the fixture so that it outlives this call, as its start-up may
        // still be running when initwithDelegate returns.
        return reported([&] { facades.push_back(Vendamo::initwithDelegate(token, app)); });
    }

    // Stays empty when the call is accepted, so a row that expected a refusal fails with "no error
    // reached the app".
    static std::optional<Error> refusal(const std::function<void(std::optional<Error>*)>& call) {
        std::optional<Error> error;
        call(&error);
        return error;
    }

    // One app serves every facade of a test and its records add up. Waits therefore compare with a
    // count taken beforehand and not with zero.
    std::shared_ptr<DescribedApp> app = std::make_shared<DescribedApp>();
    std::vector<std::shared_ptr<Vendamo>> facades;
};

// One error the app meets: the words of its description that name the cause, and how it is made.
struct Row {
    // `make` runs when the loop reaches the row, not when the table is built. A row may therefore
    // depend on the state that earlier rows left behind, and the order of the tables is part of
    // the test.
    const char* what;
    std::string domain;
    long code;
    std::vector<std::string> cause;
    std::function<std::optional<Error>()> make;
};

// The fatal assertion leaves this helper and not the calling test, so a row whose error never came
// doesn't keep the later rows from being checked.
void expectDescribed(const Row& row, const std::optional<Error>& error) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(error) << "no error reached the app";
    EXPECT_EQ(error->domain, row.domain);
    EXPECT_EQ(error->code, row.code);
    EXPECT_FALSE(error->localizedDescription.empty()) << error->description();
    // Each fragment must occur as written, case and quotes included. The quotes matter: "passkey"
    // with its closing quote isn't found in a description that names "passkey2".
    for (const auto& word : row.cause)
        EXPECT_NE(error->localizedDescription.find(word), std::string::npos)
            << "\"" << word << "\" in: " << error->localizedDescription;
}

// Goes through the life of an app in order: before any start-up, after start-up without a PIN pad,
// connected, and then a later run. Each stage needs the state the one before it left, so its
// tables can't be swapped.
TEST_F(ErrorDescriptionTest, EveryErrorTheAppReceivesNamesItsCause) {
    const Value card{{"First6", "476173"}, {"Last4", "0010"}};
    // The drivers take "Cardinfo" as JSON text and not as a nested object.
    const std::string cardText = card.dump();
    const auto pem = *vplatform::Paths::pathForResourceOfType("public", "pem");
    // Kept so that the rows which remove or spoil public.pem can put the working key back.
    const std::string goodKey = maker.server.publicKeyPem();
    // A token the server knows, with a gateway name that has no driver. The rows about public.pem
    // use it too, and there the key's error has to arrive instead of the one about the driver.
    maker.server.setGatewayConfiguration("odd-gateway", {{"name", "vendx"}});
    // The number in each token is the code its row expects, so "draviton-6" leads to -6. The keys
    // before the null one are filled in where a case is about a later key: "draviton-6" has a
    // login, so the check gets past it and stops at the passkey.
    const std::pair<const char*, Value> nullKeys[] = {
        {"vuredudu-3", {{"name", "vuredudu"}, {"passkey", nullptr}}},
        {"vuredudu-4", {{"name", "vuredudu"}, {"passkey", "T"}, {"passkey2", nullptr}}},
        {"pavora-3", {{"name", "pavora"}, {"login", nullptr}}},
        {"draviton-5", {{"name", "draviton"}, {"login", nullptr}}},
        {"draviton-6", {{"name", "draviton"}, {"login", "L"}, {"passkey", nullptr}}},
    };
    for (const auto& [token, configuration] : nullKeys)
        maker.server.setGatewayConfiguration(token, configuration);

    // Drivers as the facade makes them, before any library or peer is reached.
    const auto early = DriverFactory::create("VureDuduDriver");
    const auto pavora = std::make_shared<PavoraDriver>();
    const auto draviton = std::make_shared<Dravitonv4>();
    // Kept as a lambda because the moment matters: the rows before its call need a driver with no
    // device chosen or connected.
    const auto connectDraviton = [&] {
        std::optional<Error> ignored;
        draviton->selectPinPadConfigurationError("R620", &ignored);
        draviton->connectPinPad(&ignored);
    };

    // The Draviton rows share one driver and build on each other. The refused name "R650" must
    // leave no device chosen for the next row, the sale and the refund then find no connection,
    // the amount row connects, and the reference row relies on that connection. The VureDudu rows
    // must come before the first successful start-up, because they need the library not to be
    // running.
    const std::vector<Row> beforeStartUp = {
        {"a call before start-up",
         "No gateway driver",
         kErrorNoDriver,
         {"start-up", "initialisCompletedWithError"},
         [&] {
             return refusal([](auto* e) {
                 // A facade made without a token has never started, so it has no driver to pass
                 // the sale to.
                 std::make_shared<Vendamo>()->processSaleWithError({{"Amount", 1}}, e);
             });
         }},
        {"an empty token",
         "No merchant token",
         kErrorNoToken,
         {"merchant token is empty"},
         [&] { return startUpError(" \n"); }},
        {"a token the maker's server does not know",
         "Dictionary Check Error",
         -1,
         {"unknown merchant token", "check the merchant token"},
         [&] { return startUpError("stranger"); }},
        {"a gateway the SDK has no driver for",
         "Dictionary Check Error",
         -1,
         {"\"vendx\"", "no driver"},
         [&] { return startUpError("odd-gateway"); }},
        {"VureDudu without its terminal id",
         "Dictionary Check Error",
         -3,
         {"vuredudu", "\"passkey\""},
         [&] { return startUpError("vuredudu-3"); }},
        {"VureDudu without its transaction key",
         "Dictionary Check Error",
         -4,
         {"\"passkey2\""},
         [&] { return startUpError("vuredudu-4"); }},
        {"Pavora without its source key",
         "Dictionary Check Error",
         -3,
         {"pavora", "\"login\""},
         [&] { return startUpError("pavora-3"); }},
        {"Draviton without its API key",
         "Dictionary Check Error",
         -5,
         {"draviton", "\"login\""},
         [&] { return startUpError("draviton-5"); }},
        {"Draviton without its account token",
         "Dictionary Check Error",
         -6,
         {"\"passkey\""},
         [&] { return startUpError("draviton-6"); }},
        {"no public.pem in the bundle",
         "NO PUB KEY",
         kErrorNoPublicKey,
         {"public.pem"},
         [&] {
             // The file is put back only after startUpError has waited for the report. Restoring
             // it earlier could let a start-up still under way find the key after all.
             std::filesystem::remove(pem);
             auto error = startUpError("odd-gateway");
             // The temporary stream is closed at the end of this statement, so the key is
             // completely written before the next row reads it.
             std::ofstream(pem, std::ios::trunc) << goodKey;
             return error;
         }},
        {"a public.pem without a key",
         std::string(kUnreadablePublicKeyMessage),
         kErrorUnreadablePublicKey,
         {"public.pem", "no public key that can be read"},
         [&] {
             // Here the file exists but its content is no key, which must be told apart from a
             // missing file by both domain and code.
             std::ofstream(pem, std::ios::trunc) << "not a key";
             auto error = startUpError("odd-gateway");
             std::ofstream(pem, std::ios::trunc) << goodKey;
             return error;
         }},
        {"the maker's server out of reach",
         std::string(vplatform::kNSURLErrorDomain),
         kMakerServerTransportError,
         {"connect"},
         [&] {
             // A copy of the working settings, restored below because later rows and the real
             // start-up need the maker-server emulator again.
             const auto settings = MakerServerSettings::current();
             auto unreachable = settings;
             // Has to live until the error has arrived, as its address is the one the start-up
             // tries to connect to.
             const vplatform::testing::HeldPort refusing;
             unreachable.baseUrl = refusing.url();
             MakerServerSettings::set(unreachable);
             auto error = startUpError("stranger");
             MakerServerSettings::set(settings);
             return error;
         }},
        {"offline",
         std::string(vplatform::kNSURLErrorDomain),
         kMakerServerOffline,
         {"offline"},
         [&] {
             // No network has to be switched off: the error a request would end with is handed
             // straight to the facade's completion method. This facade wasn't started with a
             // delegate, so the app has to be set before the completion can report to it.
             const auto offline = std::make_shared<Vendamo>();
             offline->setCalldelegates(app);
             return reported([&] {
                 offline->HttpOpteraionCompleteWithError(
                     std::nullopt, HTTPSControl::completionError(
                                       vplatform::urlError(vplatform::NSURLErrorNotConnectedToInternet)));
             });
         }},
        {"a bridge without a page",
         "No JavaScript context",
         kErrorNoJavaScriptContext,
         {"JavaScript context"},
         [] { return VendamoiOSBridge::initwith(nullptr)->exposeAs("vendamo"); }},
        {"VureDudu before its library started",
         "Tillora hasn't been initialised",
         kErrorLibraryException,
         {"Tillora", "initialisCompletedWithError"},
         [&] { return refusal([&](auto* e) {
                   early->processSaleWithError({{"Amount", "100"}}, e);
               }); }},
        {"VureDudu authorisation",
         std::string(kNotSupportedMessage),
         kErrorNotSupported,
         {"processAuthorization:withError:", "no effect"},
         [&] {
             // The driver's library isn't running here either, yet the expected error is the
             // unsupported operation. That refusal therefore comes ahead of the check for a
             // started library.
             return refusal([&](auto* e) { early->processAuthorizationWithError({{"Amount", "100"}}, e); });
         }},
        {"VureDudu void without the sale's card",
         "No card info",
         kDriverErrorNoCardInfo,
         {"Cardinfo", "First6"},
         [&] {
             // Amount and reference are both acceptable, which leaves the missing card as the sole
             // cause. The library isn't started, so this row also shows that the request is
             // checked first.
             return refusal([&](auto* e) {
                 early->processVoidWithError({{"Amount", "100"}, {"Reference", "R"}}, e);
             });
         }},
        {"VureDudu without an amount it takes",
         "NO Amount",
         kDriverErrorNoAmount,
         {"Amount", "9999999"},
         [&] {
             return refusal([&](auto* e) {
                 // 12.5 as a number is major units because of its fraction, and VureDudu takes
                 // whole minor units only.
                 early->processVoidWithError({{"Amount", 12.5}, {"Reference", "R"}, {"Cardinfo", cardText}},
                                             e);
             });
         }},
        {"VureDudu void without a reference",
         "NO Reference",
         kDriverErrorNoReference,
         {"Reference"},
         [&] {
             return refusal([&](auto* e) {
                 // The amount and the card are in order, so the check gets as far as the
                 // reference.
                 early->processVoidWithError({{"Amount", 1}, {"Cardinfo", cardText}}, e);
             });
         }},
        {"VureDudu refund reference too long",
         "Reference may have a maximum of 50 characters.",
         kDriverErrorNoReference,
         {"50 characters"},
         [&] {
             return refusal([&](auto* e) {
                 // 51 characters is one more than the limit. The code is the same as for a missing
                 // reference, so the domain and the description are what tell the two apart.
                 early->processReturnWithError({{"Amount", 1}, {"Reference", std::string(51, 'R')}}, e);
             });
         }},
        {"Pavora without an amount it takes",
         "NO Amount",
         kDriverErrorNoAmount,
         {"Amount", "two decimals"},
         [&] { return refusal([&](auto* e) {
                   pavora->processSaleWithError({{"Amount", "12.345"}}, e);
               }); }},
        {"Pavora without a reference",
         "NO Reference",
         kDriverErrorNoReference,
         {"Reference"},
         [&] { return refusal([&](auto* e) {
                   pavora->processReturnWithError({{"Amount", 1}}, e);
               }); }},
        {"Draviton device of another name",
         "PramixERRORListUnknow",
         kDriverErrorUnknownPinPad,
         {"\"R650\"", "R620"},
         [&] { return refusal([&](auto* e) { draviton->selectPinPadConfigurationError("R650", e); }); }},
        {"Draviton connection before a device was chosen",
         "Please Select Device",
         kDriverErrorNoDeviceSelected,
         {"no device was chosen", "R620"},
         [&] { return refusal([&](auto* e) { draviton->connectPinPad(e); }); }},
        {"Draviton sale before the connection",
         "PinPad not Connected",
         kDriverErrorPinPadNotConnected,
         {"no device is connected", "sale"},
         [&] { return refusal([&](auto* e) {
                   // The amount is a valid one, so the missing connection is what stops the sale.
                   draviton->processSaleWithError({{"Amount", 1}}, e);
               }); }},
        {"Draviton refund before the connection",
         "PinPad not Connected",
         kDriverErrorFollowUpPinPadNotConnected,
         {"no device is connected", "refund"},
         [&] { return refusal([&](auto* e) {
                   // The domain is the same as for the sale above, but follow-up operations have a
                   // code of their own.
                   draviton->processReturnWithError({{"Amount", 1}}, e);
               }); }},
        {"Draviton without an amount it takes",
         "NO Amount",
         kDriverErrorNoAmount,
         {"Amount", "\"$\""},
         [&] {
             // From here on the shared driver is connected, and the reference row below depends on
             // it.
             connectDraviton();
             return refusal([&](auto* e) { draviton->processSaleWithError({{"Amount", -1}}, e); });
         }},
        {"Draviton without a reference",
         "NO Reference",
         kDravitonDriverErrorNoReference,
         {"Reference"},
         [&] { return refusal([&](auto* e) {
                   draviton->processCaptureWithError({{"Amount", 1}}, e);
               }); }},
    };
    for (const auto& row : beforeStartUp) expectDescribed(row, row.make());

    // The VureDudu library started, no PIN pad connected yet.
    const std::size_t reports = app->count("initialisCompleted");
    const auto facade = Vendamo::initwithDelegate(kVureDuduToken, app);
    // The failed start-ups above have left reports in the same app, so this waits for one more
    // than there were.
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("initialisCompleted") > reports; }));
    ASSERT_TRUE(app->has("initialisCompleted YES nil")) << ::testing::PrintToString(app->lines());
    // These rows run before the pad is linked. The first two need that: no connection has brought
    // the terminal up to date yet, and no accessory offers the pad.
    const std::vector<Row> started = {
        {"a sale before the first connection",
         std::string(ErrorDomain),
         kErrorTmsUpdateCritical,
         {"out of date", "connectDeviceConfigerror"},
         [&] { return refusal([&](auto* e) {
                   facade->processSaleWithError({{"Amount", 100}}, e);
               }); }},
        {"a PIN pad no accessory offers",
         std::string(ErrorDomain),
         kErrorPinPadNotFound,
         {"accessory"},
         [&] {
             return refusal([&](auto* e) { facade->selectPinPadConfigurationError(kVureDuduPadName, e); });
         }},
        {"a sale that cannot be marked in flight",
         std::string(kSaleNotMarkedMessage),
         kErrorSaleNotMarked,
         {"app data folder", "nothing was sent"},
         [&] {
             // The failing disk lasts for this one call. The request equals that of the first row,
             // yet the error differs: the sale has to be marked before it is passed on, so the
             // failed mark is reported and the library's own refusal is never reached.
             FailingOutboxDisk failing;
             return refusal([&](auto* e) { facade->processSaleWithError({{"Amount", 100}}, e); });
         }},
        {"a terminal-management update that failed",
         "ERROR",
         kTmsErrorHostUnreachable,
         {"terminal-management update", TerminalManagementSettings::current().testTmsUrl},
         [&] { return reported([&] { driver()->updateFailed(kTmsErrorHostUnreachable); }); }},
        {"a check that failed without a reason",
         "unknown error",
         kDriverErrorUnknown,
         {"without saying why"},
         [&] { return reported([&] { driver()->checkCompletedError(false, std::nullopt); }); }},
        {"a PIN pad whose start-up failed",
         std::string(ErrorDomain),
         kErrorStartupFailed,
         {"start-up failed"},
         [&] {
             // The driver's callback is called directly with the error the library would give,
             // which avoids staging a real failure. The error still has to travel through the
             // driver and the facade to the app's delegate to be counted.
             return reported(
                 [&] { driver()->checkCompletedError(false, tilloraError(kErrorStartupFailed)); });
         }},
    };
    for (const auto& row : started) expectDescribed(row, row.make());

    // Connected once, then the pad gone.
    link = pad->connectInProcess();
    // The failed checks above may have reported through the same callback, hence a count to
    // compare with.
    const std::size_t connections = app->count("deviceconnectionComplete");
    std::optional<Error> refused;
    // The out-parameter tells only whether the attempt was refused at once. Its outcome comes
    // later through deviceconnectionComplete.
    facade->connectDeviceConfigerror(kVureDuduPadName, &refused);
    ASSERT_FALSE(refused) << refused->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") > connections; }));
    const auto lines = app->lines();
    // Searched from the end, because earlier lines of the same callback may carry the errors of
    // the rows above. The wait before it makes sure that there is a line to find.
    const auto report = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.rfind("deviceconnectionComplete", 0) == 0;
    });
    ASSERT_EQ(*report, "deviceconnectionComplete nil") << ::testing::PrintToString(lines);
    // The row that unplugs the pad has to stay last, as the others need it connected.
    const std::vector<Row> connected = {
        {"a second connection while the pad is connected",
         std::string(ErrorDomain),
         kErrorPinPadAlreadyConnected,
         {"already connected"},
         [&] { return refusal([&](auto* e) { facade->connectDeviceConfigerror(kVureDuduPadName, e); }); }},
        {"a refund without the operator PIN",
         std::string(ErrorDomain),
         kErrorWrongOperatorPin,
         {"operator PIN"},
         [&] {
             // Amount and reference are given, so the operator PIN is the one thing the refund
             // lacks.
             return refusal([&](auto* e) {
                 facade->processReturnWithError({{"Amount", 100}, {"Reference", "R-1"}}, e);
             });
         }},
        {"a sale with the PIN pad gone",
         std::string(ErrorDomain),
         kErrorPinPadNotConnected,
         {"no PIN pad is connected", "connectDeviceConfigerror"},
         [&] {
             link->disconnect();
             // The sale waits for the app to hear of the detachment; sent earlier, it could still
             // meet a driver that takes the pad as connected. EXPECT is used because a fatal
             // assertion can't stand in a lambda that returns a value.
             EXPECT_TRUE(vureDuduWithin([&] { return app->count("devicedisattached") > 0; }));
             return refusal([&](auto* e) { facade->processSaleWithError({{"Amount", 100}}, e); });
         }},
    };
    for (const auto& row : connected) expectDescribed(row, row.make());

    // A later run whose store refuses the driver's password: the start-up's report says so.
    endTheProcess();
    // The store on disk was created by the run above under the earlier password. The new one has
    // to be set before the next start-up, which then tries to open that same store with it.
    VureDuduDriverSettings other;
    other.databasePassword = "another pass";
    VureDuduDriverSettings::set(other);
    // Stands outside the tables because it can be made only after the earlier run has ended.
    const Row restarted{"a store that refuses the password",
                        std::string(ErrorDomain),
                        kErrorOpenDatabase,
                        {"password", "VureDuduDriverSettings::databasePassword"},
                        [&] { return startUpError(kVureDuduToken); }};
    expectDescribed(restarted, restarted.make());
}

// An app that passes no out-parameter receives the refusal as the completion it waits for, with the
// description beside the message.
TEST_F(ErrorDescriptionTest, ARefusalAsACompletionCarriesItsDescription) {
    const auto facade = std::make_shared<Vendamo>();
    facade->setCalldelegates(app);
    // The null out-parameter is the point of the test: with nowhere to return the refusal, the
    // facade has to deliver it as the result of the void.
    facade->processVoidWithError({{"Amount", 1}}, nullptr);
    const Value result = app->last("void");
    // The empty default turns an absent key into a failed comparison and not an exception. The
    // message here is the same text that the out-parameter carries as its domain.
    EXPECT_EQ(result.value("error", ""), "No gateway driver");
    EXPECT_NE(result.value("description", "").find("start-up"), std::string::npos) << result.dump();
}

// The codes of the library that the VureDudu driver hands on: every family has a description of its
// own, not the text of an unknown code, and a code the library does not name still says which it is.
TEST(TilloraErrorDescriptions, EveryFamilyOfTheLibrarysCodesHasACause) {
    // Both ends belong to the range, so a single code is written with `first` equal to `last`.
    struct Family {
        long first;
        long last;
        const char* cause;
    };
    // Wide ranges are cut where a code has a cause of its own: the failed transactions from 5001
    // to 5998 are interrupted at 5006 to 5009, at 5014 and at 5106. Codes between two families,
    // such as 1002 to 1004, aren't checked. A code that gets a description of its own needs its
    // range split here.
    const Family families[] = {
        {1001, 1001, "newer version"},
        {1005, 1005, "disabled"},
        {1007, 1007, "no completed transaction"},
        {1008, 1008, "busy"},
        {1009, 1009, "already connected"},
        {1010, 1010, "no PIN pad is connected"},
        {1011, 1011, "terminal id"},
        {1012, 1012, "out of date"},
        {1013, 1014, "refunds"},
        {1015, 1016, "payments"},
        {1018, 1018, "gratuity"},
        {1019, 1019, "currenc"},
        {1020, 1021, "currency"},
        {1022, 1023, "gratuity"},
        {1024, 1024, "check is pending"},
        {1025, 1026, "P2PE"},
        {3001, 3005, "terminal management"},
        {3015, 3015, "named no PIN pad"},
        {3016, 3016, "terminal management"},
        {4003, 4003, "no supported model"},
        {4006, 4006, "accessory"},
        {4007, 4007, "session"},
        {5001, 5005, "transaction failed"},
        {5006, 5006, "amount"},
        {5007, 5007, "amount is missing"},
        {5008, 5008, "maximum"},
        {5009, 5009, "minimum"},
        {5010, 5013, "transaction failed"},
        {5014, 5014, "reference"},
        {5015, 5105, "transaction failed"},
        {5106, 5106, "operator PIN"},
        {5107, 5998, "transaction failed"},
        {6001, 6116, "setting"},
        {7001, 7010, "terminal id"},
        {9001, 9001, "store"},
        {9002, 9002, "password"},
        {9003, 9007, "store"},
        {9008, 9008, "busy"},
        {10001, 10023, "key injection"},
        {11001, 11007, "start-up"},
        {16000, 16999, "BluePad 50"},
        {19000, 19004, "refused the operation"},
        {120000, 120005, "signature"},
        {130000, 130004, "receipt"},
        {170000, 170007, "transaction-history"},
    };
    for (const auto& family : families) {
        // Every code is tried and not just the ends, so a single code that falls through to the
        // text for unknown codes is caught and named by the trace.
        for (long code = family.first; code <= family.last; ++code) {
            SCOPED_TRACE(code);
            // The library's error goes through the same step that prepares it for the app, which
            // may add a description but must leave domain and code as they were.
            const Error described = describedForApp(tilloraError(code));
            EXPECT_EQ(described.domain, std::string(ErrorDomain));
            EXPECT_EQ(described.code, code);
            EXPECT_NE(described.localizedDescription.find(family.cause), std::string::npos)
                << described.localizedDescription;
        }
    }
    EXPECT_NE(tilloraErrorDescription(424242).find("424242"), std::string::npos);
    // Errors of other domains, and library errors that say their cause already, are handed on as they are.
    EXPECT_EQ(describedForApp(Error("VureDuduXmlErrorDomain", 5)).localizedDescription, "");
    // The domain and the code are ones the function has a text for, so this shows that a
    // description already present is kept and not replaced.
    EXPECT_EQ(
        describedForApp(Error(std::string(ErrorDomain), kErrorStoreBusy, "own words")).localizedDescription,
        "own words");
}

}  // namespace
}  // namespace vendamo::testing
