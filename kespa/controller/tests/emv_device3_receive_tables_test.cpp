// The receive side's tables and small algorithms: payload validation, the reader's status tables, the
// device-information decoding, the session derivation and ciphers, the product capabilities, and the
// events whose side effects do not need a reader.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_payload_validation.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/engine/emv_device3_tag_decode_utility.h"
#include "kespa/controller/engine/kespa_controller_settings.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using namespace emv3_key;
using vplatform::Bytes;
using vplatform::Value;
namespace crypto = vplatform::crypto;

using test::h;

// A payload with its check byte appended.
Bytes sealed(std::string_view hex) {
    // The hex holds what precedes the check byte: two bytes of command ID, one status byte, two
    // length bytes, then the data. For "0239000000" that is command 0239, status 00 and length
    // 0000, and the result is six bytes, the shortest payload that passes validation.
    Bytes p = h(hex);
    // The check byte is computed over every byte before it, so a test that wants an otherwise
    // sound payload must finish its edits before this step.
    p.push_back(CH3_getCRC8_CCITT(p));
    return p;
}

// Enciphers as the session does: single DES in CBC mode with a zero initial vector, and padding
// whose bytes each hold the pad length. There is always at least one pad byte. Three bytes get
// five bytes of 05, while a plain text of exactly eight bytes grows to sixteen, because 8 - 8 % 8
// is 8.
Bytes desCbc(const Bytes& key, Bytes plain) {
    const std::size_t pad = 8 - plain.size() % 8;
    plain.resize(plain.size() + pad, static_cast<std::uint8_t>(pad));
    return crypto::desEncrypt(crypto::Mode::Cbc, key, Bytes(8, 0), plain).value();
}

// ---- Payload validation ---------------------------------------------------------------------------------

TEST(PayloadValidationTest, OutcomeOfEachPayload) {
    using Kind = emv3_validation::Report::Kind;
    // One row of the validation table. The trailing members have defaults so that a row names them
    // only when its outcome depends on them; they are positional, so a new member belongs at the
    // end.
    struct Case {
        const char* name;
        Bytes payload;
        std::string error;  // empty: valid
        // Expected in the order in which they are reported, since the check below compares them
        // index by index.
        std::vector<std::pair<Kind, std::string>> reports;
        std::string data;  // hex, when valid
        // The battery status of the payload before this one. 33 is the value for no warning, so by
        // default a low battery counts as newly seen.
        std::int32_t previousBattery = 33;
        bool afterStartEmv = false;
        bool unknownProduct = false;
        bool disconnect = false;
    };
    // The status byte carries two things. Its low four bits are the command's outcome: 0 and F
    // pass, the other values used here stop the action. Its top two bits are the battery: 40 is
    // low, 80 is critically low, and both together count as neither. So BF is outcome F with the
    // critical bit and stops, while FF passes without a report. In the busy row, length 0005
    // covers tag DF59, its length byte 02 and the value 8100, which the message names as
    // checkCard.
    const std::vector<Case> cases{
        {"five bytes", h("0239000000"), "ApiCmdValidationError_Length", {}, ""},
        {"six bytes, no data", sealed("0239000000"), "", {}, ""},
        {"data", sealed("023900000301020F"), "", {}, "01020F"},
        {"length says 3, carries 4", sealed("02390000030102030F"), "ApiCmdValidationError_Length", {}, ""},
        {"length says 3, carries 2", sealed("02390000030102"), "ApiCmdValidationError_Length", {}, ""},
        {"check byte",
         [] {
             auto p = sealed("0239000000");
             // Flipping one bit of the finished check byte guarantees a mismatch while the length
             // stays right, so the error can only come from the check byte.
             p.back() ^= 0x10;
             return p;
         }(),
         "ApiCmdValidationError_Crc",
         {},
         ""},
        {"status F, both battery bits", sealed("0239FF0000"), "", {}, ""},
        {"status F, critically low bit",
         sealed("0239BF0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::BatteryLow, ""}},
         ""},
        {"hardware not supported",
         sealed("0239090000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "Hardware not supported."}},
         ""},
        {"invalid session",
         sealed("02390A0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::SessionError, "Invalid session (E03)."}},
         ""},
        {"invalid session on the forced disconnect",
         sealed("002B0A0000"),
         "",
         {},
         "",
         33,
         false,
         false,
         true},
        {"busy without DF59",
         sealed("02390B0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "Device Busy"}},
         ""},
        {"busy with a running check",
         sealed("02390B0005DF59028100"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "Device busy with command or waiting for callback: checkCard"}},
         ""},
        {"data value",
         sealed("02390C0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "ErrorType_InvalidInput: Data value not support"}},
         ""},
        {"command not available",
         sealed("02390D0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "ErrorType_CommandNotAvailable: Command not available."}},
         ""},
        {"unknown status",
         sealed("02390E0000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::Error, "ErrorType_Unknown: Error 0E"}},
         ""},
        {"unknown status, unknown product",
         sealed("0239030000"),
         "ApiCmdValidationError_StopAction",
         {},
         "",
         33,
         false,
         true},
        {"low battery, first time", sealed("0239400000"), "", {{Kind::BatteryLow, ""}}, ""},
        {"low battery again", sealed("0239400000"), "", {}, "", 34},
        {"low battery again after an EMV start",
         sealed("0239400000"),
         "",
         {{Kind::BatteryLow, ""}},
         "",
         34,
         true},
        {"low battery on a suppressed answer", sealed("0008400000"), "", {}, ""},
        {"critically low on the initialisation result",
         sealed("5001800000"),
         "",
         {{Kind::BatteryLow, ""}},
         ""},
        {"critically low on a card result",
         sealed("0102800000"),
         "ApiCmdValidationError_StopAction",
         {{Kind::BatteryLow, ""}},
         ""},
        {"critically low on a power answer", sealed("0005800000"), "", {}, ""},
    };
    // The low battery rows show the repeat rule: 40 is reported when the previous status was 33,
    // stays quiet when it was already 34, and is reported again at 34 if an EMV start came before.
    // The command matters too: critically low stops a card result 0102, is reported without
    // stopping on 5001, and is neither reported nor a stop on 0005.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emv3_validation::Input in;
        in.payload = c.payload;
        in.previousBatteryStatus = c.previousBattery;
        in.isAfterStartEmvWithData = c.afterStartEmv;
        // With an unknown product the action still stops on an error status, but no report is
        // made, as the row with status 03 shows.
        in.isUnknownProduct = c.unknownProduct;
        const auto out = emv3_validation::validatePayload(in);
        EXPECT_EQ(out.error, c.error);
        // This has to be an assertion that ends the test, because the loop below indexes the
        // actual reports by the expected count.
        ASSERT_EQ(out.reports.size(), c.reports.size());
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(out.reports[i].kind, c.reports[i].first);
            // A battery report carries its meaning in its value and not in its message, so the
            // text is left out here and the value is checked in the next test.
            if (c.reports[i].first != Kind::BatteryLow) {
                EXPECT_EQ(out.reports[i].message, c.reports[i].second);
            }
        }
        // Only the forced disconnect 002B turns outcome 0A into a disconnect. The same outcome on
        // 0239 is a session error that stops the action.
        EXPECT_EQ(out.disconnectBTv4, c.disconnect);
        if (c.error.empty()) {
            // The data is cut out of the payload that was passed in, so the caller hands over the
            // same bytes again. It is compared only for valid payloads, as a refused one has no
            // data to rely on.
            EXPECT_EQ(ch3_hex::encode(out.data(c.payload)), c.data);
        }
    }
}

TEST(PayloadValidationTest, BatteryStatusValuesAndTheCriticalStop) {
    // Only the top two bits choose the battery value: 00 gives 33, 01 gives 34, 10 gives 35, and
    // 11 falls back to 33. The row 4F shows that outcome bits do not disturb it: 4F has 01 on top
    // and so gives 34.
    for (const auto& [status, battery] : std::vector<std::pair<std::string, std::int32_t>>{
             {"00", 33}, {"40", 34}, {"80", 35}, {"C0", 33}, {"4F", 34}}) {
        SCOPED_TRACE(status);
        // Command 5001 is used because a critically low battery on it is reported without stopping
        // the action, as the table above shows for status 80.
        const Bytes p = sealed("5001" + status + "0000");
        emv3_validation::Input in;
        in.payload = p;
        const auto out = emv3_validation::validatePayload(in);
        ASSERT_TRUE(out.batteryStatus);
        EXPECT_EQ(*out.batteryStatus, battery);
        // Rows without a warning have no reports, so this loop then checks nothing. Where there is
        // a report, its value must be the status found in the payload.
        for (const auto& r : out.reports) EXPECT_EQ(r.value, battery);
    }
}

// Enciphered payloads: deciphered before the checks, marked equal on the bytes as received, and a
// plain text too short to be a payload is a decryption failure, never read past its end.
TEST(PayloadValidationTest, EncipheredPayloads) {
    // Eight bytes, a single DES key, which is also the length of a session token.
    const Bytes key = h("0123456789ABCDEF");
    // The reverse of desCbc. It returns nothing for empty input, input that is not whole blocks, a
    // cipher failure or an impossible pad length, and validation turns that into a decryption
    // error.
    const emv3_validation::Decipher decipher = [&key](vplatform::ByteView data) -> std::optional<Bytes> {
        if (data.empty() || data.size() % 8) return std::nullopt;
        auto r = crypto::desDecrypt(crypto::Mode::Cbc, key, Bytes(8, 0), data);
        if (!r.ok()) return std::nullopt;
        Bytes p = r.value();
        // An empty plain text has no last byte to read. It is given a pad length of 0, which the
        // range check below then refuses.
        const std::size_t pad = p.empty() ? 0 : p.back();
        if (pad < 1 || pad > 8 || pad > p.size()) return std::nullopt;
        return Bytes(p.begin(), p.end() - static_cast<std::ptrdiff_t>(pad));
    };
    struct Case {
        const char* name;
        Bytes payload;
        bool hasSession;
        std::string error;
        std::string data;
    };
    // The plain text must hold at least six bytes. Five of them are a decryption error here,
    // whereas the same five bytes sent in clear are a length error. The row with the whole payload
    // also covers full padding: seven bytes and a check byte make eight, so a second block of
    // padding is added.
    const std::vector<Case> cases{
        {"whole", desCbc(key, sealed("02390000020102")), true, "", "0102"},
        {"no session", desCbc(key, sealed("02390000020102")), false, "ApiCmdValidationError_StopAction", ""},
        {"not whole blocks", h("0102030405060708090A"), true, "ApiCmdValidationError_Decrypt", ""},
        {"one plain byte", desCbc(key, h("02")), true, "ApiCmdValidationError_Decrypt", ""},
        {"five plain bytes", desCbc(key, h("0239000000")), true, "ApiCmdValidationError_Decrypt", ""},
        {"six plain bytes", desCbc(key, sealed("0239000000")), true, "", ""},
        {"plain text's check byte",
         [&] {
             Bytes p = sealed("0239000000");
             // The check byte is damaged before enciphering, so deciphering and padding succeed
             // and the failure is found by the check byte itself.
             p.back() ^= 1;
             return desCbc(key, p);
         }(),
         true, "ApiCmdValidationError_Crc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emv3_validation::Input in;
        in.payload = c.payload;
        in.enciphered = true;
        in.hasSession = c.hasSession;
        // Only the address is handed over, so the decipher object must outlive the call to
        // validatePayload.
        in.decipher = &decipher;
        const auto out = emv3_validation::validatePayload(in);
        EXPECT_EQ(out.error, c.error);
        if (c.error.empty()) {
            // The argument is still the enciphered payload, yet the data that comes back is plain
            // text: the result has to keep what it deciphered.
            EXPECT_EQ(ch3_hex::encode(out.data(c.payload)), c.data);
        }
        // Without a session the payload is not deciphered at all but refused, with one report. Its
        // text is E02, while an error status sent by the reader gives E03.
        if (!c.hasSession) {
            ASSERT_EQ(out.reports.size(), 1u);
            EXPECT_EQ(out.reports[0].message, "Invalid session (E02).");
        }
    }
    // The same enciphered payload twice is marked equal, though each copy is deciphered.
    const Bytes once = desCbc(key, sealed("02390000020102"));
    emv3_validation::Input in;
    in.payload = once;
    // The previous payload is kept as it was received, still enciphered. Comparing it with
    // deciphered bytes would never find a repeat.
    in.previous = once;
    in.enciphered = in.hasSession = true;
    in.decipher = &decipher;
    const auto out = emv3_validation::validatePayload(in);
    EXPECT_TRUE(out.error.empty());
    EXPECT_TRUE(out.isEqualToPrevious);
}

TEST(PayloadValidationTest, ChannelPayloadSplit) {
    // Three bytes cannot hold the five byte header, so the result is an empty object and not one
    // with missing or zero fields.
    EXPECT_EQ(emv3_validation::decodeChannelPayload(h("02390A")), Value::object());
    // The status is given without its battery bits: 4B becomes 0B. The check byte is not part of
    // the data string.
    EXPECT_EQ(emv3_validation::decodeChannelPayload(sealed("02394B0002ABCD")),
              (Value{{"commandID", "0239"},
                     {"commandStatus", 0x0B},
                     {"commandLength", 2},
                     {"commandDataString", "ABCD"}}));
    // The length field announces nine bytes but a single one follows the header. The data is then
    // an empty string and nothing is read past the end.
    EXPECT_EQ(emv3_validation::decodeChannelPayload(h("0239000009AB"))["commandDataString"], "");
}

// ---- The reader's status tables ---------------------------------------------------------------------------

TEST(DeviceStatusTest, ErrorTagTexts) {
    // One error tag with its optional additional information. The code is hexadecimal while the
    // message shows it in decimal, so 1B appears as 27 and 4B as 75.
    struct Case {
        std::string code;
        std::optional<std::string> extra;
        std::int32_t type;
        std::string message;
    };
    // Codes without a text of their own, such as 00, 4B and 52, share type 61 and "Unknown error".
    // The additional information is two bytes, key length and check value length: 1003 reads as 16
    // and 3. One byte alone, as in the last row, is too short and adds nothing to the message.
    const std::vector<Case> cases{
        {"1B", std::nullopt, 50, "Error Code 27 - PAN Wrong Length"},
        {"4B", std::nullopt, 61, "Error Code 75 - Unknown error"},
        {"00", std::nullopt, 61, "Error Code 0 - Unknown error"},
        {"49", std::nullopt, 74, "Error Code 73 - Invalid function in current connection mode"},
        {"4A", std::nullopt, 65,
         "Error Code 74 - Cannot start a new transaction within 30s of the last transaction."},
        {"52", std::nullopt, 61, "Error Code 82 - Unknown error"},
        {"09", std::string("1003"), 50,
         "Error Code 9 - Encrypted Key Wrong KCV. (Expected key length is 16 byte. Expected KCV length is 3 "
         "byte.)"},
        {"46", std::string("0801"), 50,
         "Error Code 70 - LED Control Duration not match the flashing ON-OFF Interval. (Expected key length "
         "is 8 "
         "byte. Expected KCV length is 1 byte.)"},
        {"09", std::string("10"), 50, "Error Code 9 - Encrypted Key Wrong KCV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The result is a dictionary, and both the type and the text are part of what callers see,
        // so a changed wording fails here as well.
        const Value r = emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(c.code, c.extra);
        EXPECT_EQ(r["errorType"], c.type);
        EXPECT_EQ(r["errorMessage"], c.message);
    }
}

TEST(DeviceStatusTest, ResultFlagsSettingStatusesAndAcknowledgements) {
    // Zero means success for this flag. Only the exact text "00" is true; an empty string and a
    // single "0" are false and not errors.
    EXPECT_TRUE(emv3_status::getBoolTagValue_DF35_DE("00"));
    for (const char* v : {"01", "FF", "", "0"}) EXPECT_FALSE(emv3_status::getBoolTagValue_DF35_DE(v)) << v;
    // The numbers do not follow the order of the codes: 03 gives 212, while 01 and 02 give 213 and
    // 214. Code 06 is a gap between known codes, and text that is not a number has no status
    // either.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> statuses{
        {"00", 211}, {"01", 213},          {"02", 214},          {"03", 212},
        {"04", 215}, {"05", 216},          {"06", std::nullopt}, {"07", 217},
        {"08", 218}, {"09", std::nullopt}, {"ZZ", std::nullopt}};
    for (const auto& [v, e] : statuses) EXPECT_EQ(emv3_status::terminalSettingStatus(v), e) << v;
    // The acknowledgement has to be looked up, as its number does not follow from the result's
    // number: 0102 is answered with 8103, but 012C with 8009.
    EXPECT_EQ(emv3_status::hostAckFor("DeviceResult_ReturnCheckCardResult_0x0102"),
              "HostAck_ReturnCheckCardResult_0x8103");
    EXPECT_EQ(emv3_status::hostAckFor("DeviceResult_FirmwareReturnDebugMessage_0x012C"),
              "HostAck_FirmwareReturnDebugMessage_0x8009");
    // An empty name means there is nothing to acknowledge. That holds for a result outside the
    // table and also for a command name.
    EXPECT_EQ(emv3_status::hostAckFor("DeviceResult_GetKsn_0x0239"), "");
    EXPECT_EQ(emv3_status::hostAckFor("DeviceCmd_RequestClearDisplay_0x0006"), "");
    EXPECT_TRUE(emv3_status::isExemptFromSharedDeviceError("DeviceResult_EncryptPin_0x0237"));
    EXPECT_FALSE(emv3_status::isExemptFromSharedDeviceError("DeviceResult_GetKsn_0x0239"));
}

// ---- Device information
// ------------------------------------------------------------------------------------

TEST(TagDecodeTest, DeviceInformationEntries) {
    // Each row gives raw tags and hex values, and lists only the decoded entries it is about.
    struct Case {
        const char* name;
        Value tlv;
        Value expected;  // the entries checked
        std::vector<std::string> absent;
    };
    // Text fields are ASCII in hex: 342E3130 is "4.10" and 3939 is "99", and both take precedence
    // over the values derived from D9. DF40 has one byte for each track and must have all three,
    // so 0101 supports none. The serial number drops zero bytes: 31 32 00 00 33 is "123". D7 is
    // the firmware version on its own, but becomes the main processor's version once DF10 brings a
    // coprocessor version.
    const std::vector<Case> cases{
        {"battery reading", {{"D9", "4164"}}, {{"batteryLevel", "3.600"}, {"batteryPercentage", "13"}}, {}},
        {"another reading", {{"D9", "4400"}}, {{"batteryLevel", "3.744"}, {"batteryPercentage", "53"}}, {}},
        {"voltage text and percentage win",
         {{"D9", "4164"}, {"DF8239", "342E3130"}, {"DF8237", "3939"}},
         {{"batteryLevel", "4.10"}, {"batteryPercentage", "99"}},
         {}},
        {"tracks 1 and 3",
         {{"DF40", "010001"}},
         {{"isSupportedTrack1", true}, {"isSupportedTrack2", false}, {"isSupportedTrack3", true}},
         {}},
        {"short track field",
         {{"DF40", "0101"}},
         {{"isSupportedTrack1", false}, {"isSupportedTrack2", false}, {"isSupportedTrack3", false}},
         {}},
        {"serial number without zero bytes", {{"DF826E", "3132000033"}}, {{"serialNumber", "123"}}, {}},
        {"firmware without a coprocessor",
         {{"D7", "312E30"}},
         {{"firmwareVersion", "1.0"}},
         {"mainProcessorVersion"}},
        {"coprocessor",
         {{"D7", "312E30"}, {"DF10", "322E30"}},
         {{"mainProcessorVersion", "1.0"}, {"coprocessorVersion", "2.0"}},
         {}},
        {"flags",
         {{"DA", "00"}, {"DB", "01"}, {"DF3F", "10"}},
         {{"isCharging", false}, {"isUsbConnected", true}, {"isSupportedNfc", true}},
         {}},
        {"hex entries",
         {{"D3", "0300"}, {"DF05", "FFFF"}, {"D8", "AB"}},
         {{"productID", "0300"}, {"pinKsn", "FFFF"}, {"uid", "AB"}},
         {}},
        {"empty firmware ID", {{"DF8625", ""}, {"DF8626", "4231"}}, {{"bootloaderID", "B1"}}, {"firmwareID"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value d = EmvDevice3_TagDecodeUtility::decodeDeviceInfoTlv(c.tlv);
        // Other decoded entries are allowed here. An entry that must not appear has to be named in
        // the absent list to be noticed.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(d[it.key()], it.value()) << it.key();
        for (const auto& key : c.absent) EXPECT_FALSE(d.contains(key)) << key;
    }
    // No tags give no entries: the decoder does not fill in defaults for what the reader left out.
    EXPECT_EQ(EmvDevice3_TagDecodeUtility::decodeDeviceInfoTlv(Value::object()), Value::object());
    // The whole object is compared, so this also proves that tag D3, which the device information
    // decoder uses, is ignored here.
    EXPECT_EQ(EmvDevice3_TagDecodeUtility::decodeKsnTlv({{"DF06", "01"}, {"DF834A", "02"}, {"D3", "03"}}),
              (Value{{"emvKsn", "01"}, {"messageKsn", "02"}}));
}

TEST(TagDecodeTest, VoltageToPercentage) {
    // The scale is not linear: 3.45 V is 1 percent and 3.7 V is already 42. It ends at 0 and 100,
    // and text that is not a number, or no text at all, counts as 0.
    for (const auto& [volts, percent] : std::vector<std::pair<std::string, std::string>>{{"3.3", "0"},
                                                                                         {"3.397", "0"},
                                                                                         {"3.45", "1"},
                                                                                         {"3.7", "42"},
                                                                                         {"4.11", "99"},
                                                                                         {"4.2", "100"},
                                                                                         {"abc", "0"},
                                                                                         {"", "0"}}) {
        EXPECT_EQ(EmvDevice3_TagDecodeUtility::batteryVoltageToPercentage(volts), percent) << volts;
    }
}

TEST(TagDecodeTest, EncryptionMethodFields) {
    // Twelve digits describe six fields, and each field has its own set of enum values. The
    // comparison covers the whole object, so a missing or additional field fails.
    const Value d = EmvDevice3_TagDecodeUtility::getEncryptionMethodDict("001110011001");
    EXPECT_EQ(d, (Value{{"kEmvDevice3_EncryptionMethod_EncryptionAlgorithm", 15},
                        {"kEmvDevice3_EncryptionMethod_EncryptionMode", 20},
                        {"kEmvDevice3_EncryptionMethod_PaddingMethod", 7},
                        {"kEmvDevice3_EncryptionMethod_KeyManagement", 24},
                        {"kEmvDevice3_EncryptionMethod_TrackFormat", 26},
                        {"kEmvDevice3_EncryptionMethod_TrackEncoding", 31}}));
    EXPECT_EQ(EmvDevice3_TagDecodeUtility::getEncryptionMethodDict("111011111110"),
              (Value{{"kEmvDevice3_EncryptionMethod_EncryptionAlgorithm", 18},
                     {"kEmvDevice3_EncryptionMethod_EncryptionMode", 19},
                     {"kEmvDevice3_EncryptionMethod_PaddingMethod", 8},
                     {"kEmvDevice3_EncryptionMethod_KeyManagement", 25},
                     {"kEmvDevice3_EncryptionMethod_TrackFormat", 29},
                     {"kEmvDevice3_EncryptionMethod_TrackEncoding", 30}}));
    // With eleven digits nothing is decoded. A partial result would look like a valid method with
    // some fields unset.
    EXPECT_EQ(EmvDevice3_TagDecodeUtility::getEncryptionMethodDict("00111001100"), Value::object());
}

// ---- Session derivation and ciphers
// -------------------------------------------------------------------------

// What a reader configured with the settings sends: its random number enciphered under the vendor
// token's key, and the check value; and the token both sides then hold.
struct ReaderSide {
    // The enciphered random number, eight bytes, followed by the first three bytes of the check
    // value: 22 hex digits in all.
    std::string encAndCheck;
    // Eight bytes as 16 hex digits, the form in which the session utility returns its token.
    std::string token;
};
// Computes the reader's half of the derivation independently of the session utility, so that the
// tests compare two calculations. The vendor token and the random number must both be eight bytes
// long.
ReaderSide readerSide(const std::string& vendor, const Bytes& random, const KespaControllerSettings& s) {
    // Stretches an eight byte half to the sixteen bytes of a two-key triple DES key. The second
    // half is the first one XORed byte by byte with the mask from the settings.
    const auto key = [&](const Bytes& half) {
        Bytes k = half;
        const Bytes mask = h(s.sessionKeyExtensionMaskHex);
        for (int i = 0; i < 8; ++i) k.push_back(half[i] ^ mask[i]);
        return k;
    };
    // One block in ECB mode, so no initial vector is passed and no padding is added.
    const auto enc = [](const Bytes& k, const Bytes& block) {
        return crypto::tripleDesEncrypt(crypto::Mode::Ecb, k, {}, block).value();
    };
    const Bytes v = h(vendor);
    const Bytes e = enc(key(v), random);
    // The check value is keyed with the random number and not with the vendor token. A receiver
    // can reproduce it only after recovering the right random number, which is how a wrong vendor
    // token is noticed.
    const Bytes check = enc(key(random), h(s.sessionCheckBlockHex));
    // The token is derived from a masked copy. The random number itself must stay unchanged, since
    // it is what was enciphered above.
    Bytes masked = random;
    const Bytes m = h(s.sessionMaskHex);
    for (int i = 0; i < 8; ++i) masked[i] ^= m[i];
    return {ch3_hex::encode(e) + ch3_hex::encode(vplatform::ByteView(check).first(3)),
            ch3_hex::encode(enc(key(v), masked))};
}

TEST(SessionTokenTest, DerivationAgreesWithTheReaderAndRefusesMismatches) {
    const std::string vendor = "00112233445566778899AABBCCDDEEFF";
    // Only the first 16 digits, eight bytes, are used as the vendor token. The reader side and the
    // session utility must be given the same part.
    const std::string v16 = vendor.substr(0, 16);
    const Bytes random = h("A1B2C3D4E5F60718");
    const auto reader = readerSide(v16, random, kespaControllerSettings());
    EmvDevice3_SessionTokenUtility session;
    const Value ok =
        session.getSessionTokenDictEncRandomNumberAndKcvVendorToken("00", reader.encAndCheck, v16);
    EXPECT_EQ(ok["sessionToken"], reader.token);
    EXPECT_EQ(ok["errorMessage"], "");

    std::string badCheck = reader.encAndCheck;
    // The new digit always differs from the old one: a 0 becomes 1 and anything else becomes 0.
    // The text stays valid hex of the right length, so the refusal comes from the check value.
    badCheck.back() = badCheck.back() == '0' ? '1' : '0';
    // S01 stands for well-formed input whose check value does not agree, S02 for input of the
    // wrong form. Cutting two digits leaves 20 of 22 or 14 of 16, and ZZ keeps the length but is
    // not hex. An unsupported mode is refused with its own text that names the mode.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refusals{
        {"01", reader.encAndCheck, v16,
         "Please update API to support the session mode of this firmware. (01)"},
        {"00", badCheck, v16, "Invalid vendorToken (S01)"},
        {"00", reader.encAndCheck, "FEDCBA9876543210", "Invalid vendorToken (S01)"},
        {"00", reader.encAndCheck.substr(2), v16, "Invalid vendorToken (S02)"},
        {"00", reader.encAndCheck, v16.substr(2), "Invalid vendorToken (S02)"},
        {"00", "ZZ" + reader.encAndCheck.substr(2), v16, "Invalid vendorToken (S02)"},
    };
    for (const auto& [mode, enc, token, text] : refusals) {
        SCOPED_TRACE(text + " / " + enc + " / " + token);
        const Value r = session.getSessionTokenDictEncRandomNumberAndKcvVendorToken(mode, enc, token);
        EXPECT_EQ(r["errorMessage"], text);
        // The same text is found under the generic wrapper key, which event receivers read, and
        // under errorMessage.
        EXPECT_EQ(r[kEmvDevice3_Wrapper_StringData1], text);
        // A refusal must not carry a token, or a caller that looks only for the token would take
        // the session as agreed.
        EXPECT_FALSE(r.contains("sessionToken"));
    }

    // Other constants on the reader: no agreement.
    KespaControllerSettings other;
    // Only the check block is replaced, while the vendor token and the random number stay as
    // before. The check bytes then disagree, which gives the same answer as a wrong vendor token.
    other.sessionCheckBlockHex = "0000000000000000";
    const auto stranger = readerSide(v16, random, other);
    EXPECT_EQ(session.getSessionTokenDictEncRandomNumberAndKcvVendorToken("00", stranger.encAndCheck,
                                                                          v16)["errorMessage"],
              "Invalid vendorToken (S01)");
}

TEST(SessionTokenTest, InitialisationResultSessionPart) {
    const std::string v16 = "0011223344556677";
    const auto reader = readerSide(v16, h("0102030405060708"), kespaControllerSettings());
    struct Case {
        const char* name;
        Value tlv;
        // True when the call returns nothing and leaves its error to be fetched with
        // takeTempSessionErrorDict.
        bool deferred;
        std::int32_t value;
        std::string text;
    };
    // A missing or different session mode is deferred with value 245. Once the mode matches, the
    // outcome is returned at once with value 248, for success as well as for failure, so success
    // is recognised by the empty message and not by the number.
    const std::vector<Case> cases{
        {"no session support", Value{{"D3", "30"}}, true, 245, "Firmware do not support session mode."},
        {"other mode", Value{{"DF8303", "01"}}, true, 245,
         "Session token mode do not match with current firmware."},
        {"no random number", Value{{"DF8303", "00"}}, false, 248, "Invalid session (S03)."},
        {"agreed", Value{{"DF8303", "00"}, {"DF826F", reader.encAndCheck}}, false, 248, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row, so that neither a token nor a deferred error is left from
        // the row before.
        EmvDevice3_SessionTokenUtility session;
        // Mode and vendor token must be set before the reader's tags are handled: the mode is
        // compared with DF8303, and the vendor token is needed to open DF826F.
        session.setCurrentSessionModeCallFrom("00");
        session.setCurrentVendorTokenCallFrom(v16);
        const auto result = session.handleSessionTokenTlvDict_AllCmdFormat(c.tlv);
        const Value r = c.deferred ? session.takeTempSessionErrorDict() : *result;
        EXPECT_EQ(result.has_value(), !c.deferred);
        EXPECT_EQ(r[kEmvDevice3_Wrapper_EnumValue1], c.value);
        EXPECT_EQ(r["errorMessage"], c.text);
        EXPECT_EQ(session.isSessionInitialized(), c.text.empty());
        if (c.text.empty()) {
            EXPECT_EQ(session.getCurrentSessionToken(), reader.token);
        }
    }
}

TEST(SessionTokenTest, PayloadAndLegacyCiphers) {
    EmvDevice3_SessionTokenUtility session;
    // Before a token is set the two ciphers fail differently: the payload cipher returns nothing,
    // the legacy one a dictionary with an error text.
    EXPECT_FALSE(session.getDecryptCommandData_EmvDevice(h("0011223344556677")));
    EXPECT_EQ(
        session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(0x27, 0x40, "00")["errorMessage"],
        "SessionNotInitialized (W03)");
    // Setting a token directly is enough to open a session without the exchange with a reader. The
    // token's eight bytes are the DES key used below.
    session.setCurrentSessionTokenCallFrom("0123456789ABCDEF");
    const Bytes key = h("0123456789ABCDEF");
    EXPECT_EQ(session.getDecryptCommandData_EmvDevice(desCbc(key, h("0102030405"))), h("0102030405"));
    EXPECT_FALSE(session.getDecryptCommandData_EmvDevice(h("01020304050607")));
    // Eight bytes are enciphered here without added padding, so the last plain byte, 09, is read
    // as the pad length. More than eight is impossible for an eight byte block.
    EXPECT_FALSE(session.getDecryptCommandData_EmvDevice(
        crypto::desEncrypt(crypto::Mode::Cbc, key, Bytes(8, 0), h("0102030405060709")).value()))
        << "a padding byte of 9 is malformed";

    // The legacy form puts a check byte behind the data before padding: three data bytes, one
    // check byte and four pad bytes make the eight expected here.
    const Bytes sealedOld = session.getEncryptedCommandData_OldFormat(h("A0A1A2"));
    EXPECT_EQ(sealedOld.size(), 8u);
    const Value back = session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
        0x27, 0x40, ch3_hex::encode(sealedOld));
    EXPECT_EQ(back["commandDataString"], "A0A1A2");
    EXPECT_EQ(back["errorMessage"], "");
    const Value empty = session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
        0x67, 0x40, ch3_hex::encode(session.getEncryptedCommandData_OldFormat(Bytes{})));
    EXPECT_EQ(empty["errorMessage"], "") << "an enciphered empty payload is its check byte alone";
    EXPECT_EQ(empty["commandDataString"], "");
    // Null is not an error dictionary: it says that this answer is not one to decipher. Both the
    // first argument F1 and a status byte of 00 lead to it, even though a session is open.
    EXPECT_TRUE(
        session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(0xF1, 0x40, "00").is_null());
    EXPECT_TRUE(
        session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(0x27, 0x00, "00").is_null());
    // The padding is sound, so deciphering succeeds and only the check byte inside is wrong, which
    // is W01. The two bytes used after it are not a whole block and fail earlier, as W02.
    Bytes damaged = desCbc(key, h("A0A1A2FF"));  // wrong check byte inside
    EXPECT_EQ(session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
                  0x27, 0x40, ch3_hex::encode(damaged))["errorMessage"],
              "Invalid session (W01)");
    EXPECT_EQ(session.getDecryptCommandDict_OldFormatCStatusByteCommandDataString(0x27, 0x40,
                                                                                  "0102")["errorMessage"],
              "Invalid session (W02)");
}

// ---- Controller without a reader: capabilities and event side effects
// --------------------------------------

class EventListRecorder final : public EmvDevice3_MainControllerDelegate {
  public:
    // Keeps the values in order of arrival. The tests rely on that order, because they address an
    // event by its position and take the count as proof that nothing else was reported.
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override {
        events.push_back(dict.values);
    }
    std::vector<Value> events;  // main thread only
};

class OtaRecorder final : public EmvDevice3_OTAController {
  public:
    // Claims a single selector, so the controller has to ask before it calls. The other method
    // fails the test if it is reached in spite of that answer.
    bool respondsTo(std::string_view selector) const override { return selector == "handleSessionError:"; }
    void handleSessionError(const Value& error) override { errors.push_back(error); }
    void receiveOTAResponse(const Value&) override { ADD_FAILURE() << "not implemented, must not be called"; }
    std::vector<Value> errors;
};

class ControllerWithoutReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        // The absent collaborators are passed as null, since these tests need no reader. Record,
        // session and link mode are shared with the fixture, which lets a test change the
        // controller's surroundings directly.
        controller = EmvDevice3_MainController::create(
            {nullptr, record, session, commMode, nullptr, nullptr, nullptr});
        controller->setDelegate(delegate);
    }
    void TearDown() override {
        // The controller is released before the queue is reset, so that anything it still posts
        // while ending is covered by the reset.
        controller.reset();
        vplatform::MainQueue::resetForTesting();
    }
    // Events reach the delegate through queued work, so expectations about them hold only after
    // this has run.
    void settle() { clock->runUntilIdle(); }
    void product(const std::string& id) {
        record->setCurrDeviceInfoDictionaryWithKeyData(kEmvDevice3_currDeviceInfoDictionary_deviceProductID,
                                                       id);
    }

    // The clock must be declared before the scope that installs it, as members are built in this
    // order and destroyed in reverse.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session =
        std::make_shared<EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<EventListRecorder> delegate = std::make_shared<EventListRecorder>();
    std::shared_ptr<EmvDevice3_MainController> controller;
};

TEST_F(ControllerWithoutReaderTest, ProductCapabilities) {
    struct Case {
        std::optional<std::string> product;
        bool lcd, keypad;
        std::int32_t core;
    };
    // Numeric product IDs are recognised by their beginning: 0300AB counts as 0300, while 030 is
    // too short to match. A display does not imply a keypad, as WPC1xx shows. Unknown and absent
    // products get neither and keep core format 10; the two old firmware names have formats of
    // their own.
    const std::vector<Case> cases{
        {std::nullopt, false, false, 10},
        {"0300AB", true, true, 10},
        {"0C00", true, true, 10},
        {"WPC1xx", true, false, 10},
        {"0100", false, false, 10},
        {"030", false, false, 10},
        {"ProductID_OldFW_OroPad", true, true, 3},
        {"ProductID_OldFW_OroSwipe", false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.product.value_or("(none)"));
        // Clears the previous row's product. Without it the result of a row would depend on its
        // place in the table, and the row without a product could not be tested.
        record->clearCurrDeviceInfoDictionary();
        if (c.product) product(*c.product);
        EXPECT_EQ(controller->isProductHasLCD(), c.lcd);
        EXPECT_EQ(controller->isProductHasKeypad(), c.keypad);
        // The source of the PIN entry key follows from the keypad alone: 244 with one, 243
        // without.
        EXPECT_EQ(controller->getDefaultValueByProductID_pinEntryKeySource(), c.keypad ? 244 : 243);
        EXPECT_EQ(controller->getApiCoreFormat(), c.core);
    }
}

TEST_F(ControllerWithoutReaderTest, EventsDroppedOrKeptByTheirRules) {
    // Battery warnings of an unknown product are never reported.
    EmvDevice3_EventDict low;
    low.values[kEmvDevice3_Wrapper_EnumValue1] = 34;
    controller->PS_onBatteryLow(low);
    settle();
    EXPECT_TRUE(delegate->events.empty());
    product("0300");
    // The same event is sent again now that the product is known. One event afterwards shows that
    // the first was dropped, not held back until the product was set.
    controller->PS_onBatteryLow(low);
    settle();
    ASSERT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(delegate->events[0][kEmvDevice3_Wrapper_CallbackName], "PS_onBatteryLow:");

    // A session error while no link is known clears the token but is not reported.
    auto ota = std::make_shared<OtaRecorder>();
    controller->setOTAController(ota);
    session->setCurrentSessionTokenCallFrom("0123456789ABCDEF");
    EmvDevice3_EventDict error;
    error.values[kEmvDevice3_Wrapper_EnumValue1] = 248;
    error.values[kEmvDevice3_Wrapper_StringData1] = "Invalid session (E01).";
    controller->PS_onSessionError(error);
    settle();
    // The token is cleared whether or not the error is reported, so an unusable session cannot
    // remain open just because the link is unknown.
    EXPECT_FALSE(session->isSessionInitialized());
    EXPECT_EQ(delegate->events.size(), 1u);
    EXPECT_TRUE(ota->errors.empty());

    commMode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv4);
    // The session is already closed at this point, yet the error is reported: the known link
    // decides that, not whether a token was still there.
    controller->PS_onSessionError(error);
    settle();
    ASSERT_EQ(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[1][kEmvDevice3_Wrapper_CallbackName], "PS_onSessionError:");
    ASSERT_EQ(ota->errors.size(), 1u);
    // The OTA controller gets the same number and text under different keys from those in the
    // delegate's event.
    EXPECT_EQ(ota->errors[0],
              (Value{{"KespaSessionError", 248}, {"errorMessage", "Invalid session (E01)."}}));

    // An old-protocol terminal-setting read.
    EmvDevice3_InputOption::sharedInstance()->setReadTerminalSetting_inputTag("9F1A");
    // The old protocol's answer does not name its tag, so the event uses the one stored in the
    // input options. With 213 the entry holds the status number itself; with 211, the status for
    // code 00, it holds the value that was read.
    controller->PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(213, "0840");
    controller->PS_onReturnReadTerminalSettingResult_OldProtocolTagValue(211, "0840");
    settle();
    ASSERT_EQ(delegate->events.size(), 4u);
    EXPECT_EQ(delegate->events[2][kEmvDevice3_Wrapper_DictData], (Value{{"9F1A", 213}}));
    EXPECT_EQ(delegate->events[3][kEmvDevice3_Wrapper_DictData], (Value{{"9F1A", "0840"}}));
}

TEST_F(ControllerWithoutReaderTest, SessionResetAndLargeDataAnnouncement) {
    session->setCurrentSessionTokenCallFrom("0123456789ABCDEF");
    controller->resetSession(false);
    settle();
    EXPECT_FALSE(controller->isSessionInitialized());
    EXPECT_TRUE(delegate->events.empty()) << "resetSession: NO ends the session silently";
    // Reports by default. The session has already been ended by the call above, so the event
    // follows from the request and not from a change of state.
    controller->resetSession();
    settle();
    ASSERT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(delegate->events[0][kEmvDevice3_Wrapper_CallbackName], "PS_onSessionReset:");

    // Block 0 of a large-data answer whose first tag is DF3C announces batch data once.
    const Bytes block0 = h("00F1100002480000FFDF3C8180");
    // Block 0 reads, after four leading bytes, as a payload: command 0248, status 00, length 00FF,
    // then tag DF3C with length 8180, which is 128 bytes. This following block carries only the
    // four leading bytes.
    const Bytes block1 = h("00F11100");
    // Four calls lead to a single announcement: the first block 0. The following block, the
    // repeated block 0 and the block 0 of command 0239 add nothing, and with the earlier reset
    // event the total is two.
    controller->TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(block0, 0);
    controller->TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(block1, 1);
    controller->TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(block0, 0);
    controller->TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(h("00F1100002390000FFDF3C8180"), 0);
    settle();
    ASSERT_EQ(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[1][kEmvDevice3_Wrapper_CallbackName], "PS_onBatchDataDetected:");
    // Five bytes end in the middle of the command ID, which lies behind the four leading bytes.
    // The answer is an empty string, so a caller can ask before enough has arrived.
    EXPECT_EQ(EmvDevice3_MainController::getCommandIdBeforeReceivedAllBlocks(h("0000000002")), "");
    EXPECT_EQ(EmvDevice3_MainController::getFirstTagIdBeforeReceivedAllBlocks(block0), "DF3C");
}

}  // namespace
}  // namespace draviton
