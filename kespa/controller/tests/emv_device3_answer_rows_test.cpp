// The decoders' answer rows against the command table: a row whose name the table lacks would never be
// reached, and a name two decoders took would be decoded by whichever is asked first.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "kespa/controller/commands/emv_device3_capk_answers.h"
#include "kespa/controller/commands/emv_device3_card_answers.h"
#include "kespa/controller/commands/emv_device3_card_data_answers.h"
#include "kespa/controller/commands/emv_device3_display_answers.h"
#include "kespa/controller/commands/emv_device3_emv_answers.h"
#include "kespa/controller/commands/emv_device3_firmware_relay_answers.h"
#include "kespa/controller/commands/emv_device3_icc_answers.h"
#include "kespa/controller/commands/emv_device3_key_answers.h"
#include "kespa/controller/commands/emv_device3_nfc_answers.h"
#include "kespa/controller/commands/emv_device3_pin_answers.h"
#include "kespa/controller/commands/emv_device3_print_answers.h"
#include "kespa/controller/commands/emv_device3_settings_answers.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"

namespace draviton {
namespace {

// Checks one decoder's rows and records each name in `owners`, which must be the same map for
// every decoder or shared names go unnoticed. The checks are EXPECTs, so one bad row does not hide
// the rest.
template <class Decoder>
void collect(std::map<std::string, std::string>& owners, const char* decoder) {
    const auto& table = EmvDevice3_FormatProtocol::sharedInstance();
    for (const auto& row : Decoder::rows()) {
        SCOPED_TRACE(std::string(decoder) + " " + std::string(row.name));
        EXPECT_TRUE(table.hasCommand(row.name)) << "not a name of the command table";
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(row.name.rfind("Device", 0), 0u) << "only the reader's answers are decoded";
        EXPECT_NE(row.decode, nullptr);
        // emplace leaves an existing entry alone, so when the name is already there `it->second`
        // still names the decoder that took it first. A name listed twice by one decoder fails
        // here too.
        const auto [it, fresh] = owners.emplace(std::string(row.name), decoder);
        EXPECT_TRUE(fresh) << "also taken by " << it->second;
    }
}

// Both tests see only the decoders listed here: a new one must be added, or its rows and any clash
// with them go unchecked. Each label is what a failure message shows as the owner.
void collectDecoders(std::map<std::string, std::string>& owners) {
    collect<EmvDevice3_CardAnswers>(owners, "card");
    collect<EmvDevice3_EmvAnswers>(owners, "EMV");
    collect<EmvDevice3_PinAnswers>(owners, "PIN");
    collect<EmvDevice3_NfcAnswers>(owners, "NFC");
    collect<EmvDevice3_DisplayAnswers>(owners, "display");
    collect<EmvDevice3_CapkAnswers>(owners, "CA keys");
    collect<EmvDevice3_KeyAnswers>(owners, "keys");
    collect<EmvDevice3_FirmwareRelayAnswers>(owners, "firmware relay");
    collect<EmvDevice3_PrintAnswers>(owners, "print");
    collect<EmvDevice3_IccAnswers>(owners, "ICC");
    collect<EmvDevice3_CardDataAnswers>(owners, "card data");
    collect<EmvDevice3_SettingsAnswers>(owners, "settings");
}

// The body asserts nothing itself; the expectations are in `collect`, run for each decoder over
// one shared map.
TEST(AnswerRowsTest, EveryRowNamesAnAnswerOfTheTableThatNoOtherDecoderTakes) {
    std::map<std::string, std::string> owners;
    collectDecoders(owners);
}

// The answers the controller decodes itself are keyed by name too: a misspelt one would never be
// decoded, and one a decoder also takes would be decoded twice over.
TEST(AnswerRowsTest, TheControllersOwnRowsNameAnswersOfTheTableThatNoDecoderTakes) {
    std::map<std::string, std::string> owners;
    // The decoders go in first, so a clash below is reported against the controller's name, with
    // the decoder shown as owner. Faulty decoder rows fail in this test as well.
    collectDecoders(owners);
    const auto& table = EmvDevice3_FormatProtocol::sharedInstance();
    const auto names = EmvDevice3_MainController::ownAnswerNames();
    // With an empty list the loop would check nothing and the test would pass.
    EXPECT_FALSE(names.empty());
    for (const std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(table.hasCommand(name)) << "not a name of the command table";
        EXPECT_EQ(name.rfind("Device", 0), 0u) << "only the reader's answers are decoded";
        // Adding the controller's names to the same map also catches a name it lists twice,
        // reported as taken by "controller".
        const auto [it, fresh] = owners.emplace(std::string(name), "controller");
        EXPECT_TRUE(fresh) << "also taken by " << it->second;
    }
}

}  // namespace
}  // namespace draviton
