// The public/global enumeration tables: both directions, the defaults of out-of-range input and the
// name texts.

#include "kespa/controller/api/kespa_enum_conversion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kespa/controller/api/kespa_controller_enums.h"
#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {
namespace {

using vplatform::Value;
using Conv = KespaEnumConversion;

// Runs a public dictionary through convertKespaEnumToGlobalEnum and checks several rules at once.
// An accepted result carries checkCardMode and currencyCharacters even when the input lacks them.
// The other three enumerations appear just when they were given, and a key that is no enumeration,
// such as amount, passes through unchanged.
TEST(KespaEnumConversionTest, InputDictionaryIsMadeGlobalWithDefaults) {
    // A null expected stands for an input the converter must refuse as a whole. That is not the
    // same as an empty object, which no accepted row expects, since an accepted result holds at
    // least the two defaults.
    struct Case {
        const char* name;
        Value input;
        Value expected;  // nullptr: refused
    };
    // An absent mode and an out-of-range mode have different defaults: without the key the result
    // is 226, with 9 or the text "4" it is 225. The order of the currency array is kept, 20, 18, 3
    // becoming 178, 176, 161. There 39 is the last number in range and gives 197, while 40 and -1
    // both give 184. An empty array counts as absent and becomes {184}, but a text or a bare
    // number in its place refuses the whole dictionary.
    const Case cases[] = {
        {"empty", Value::object(), Value{{"checkCardMode", 226}, {"currencyCharacters", {184}}}},
        {"every key in range",
         Value{{"emvOption", 1},
               {"transactionType", 6},
               {"checkCardMode", 0},
               {"terminalCapabilities", 2},
               {"currencyCharacters", {20, 18, 3}},
               {"amount", "12.00"}},
         Value{{"emvOption", 37},
               {"transactionType", 108},
               {"checkCardMode", 224},
               {"terminalCapabilities", 255},
               {"currencyCharacters", {178, 176, 161}},
               {"amount", "12.00"}}},
        {"out of range takes each group's default",
         Value{{"emvOption", 2},
               {"transactionType", 9},
               {"checkCardMode", 9},
               {"terminalCapabilities", 7},
               {"currencyCharacters", {40, 39, -1}}},
         Value{{"emvOption", 36},
               {"transactionType", 102},
               {"checkCardMode", 225},
               {"terminalCapabilities", 253},
               {"currencyCharacters", {184, 197, 184}}}},
        {"empty currency array", Value{{"currencyCharacters", Value::array()}},
         Value{{"currencyCharacters", {184}}, {"checkCardMode", 226}}},
        {"currency characters as text", Value{{"currencyCharacters", "USD"}}, nullptr},
        {"currency characters as a number", Value{{"currencyCharacters", 20}}, nullptr},
        {"mode as text is out of range", Value{{"checkCardMode", "4"}},
         Value{{"checkCardMode", 225}, {"currencyCharacters", {184}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = Conv::convertKespaEnumToGlobalEnum(c.input);
        // A refused input leaves no dictionary to compare, so the row ends here. Falling through
        // would dereference an empty optional.
        if (c.expected.is_null()) {
            EXPECT_FALSE(out.has_value());
            continue;
        }
        // Fatal, unlike the EXPECT lines, because the comparisons below dereference the result.
        ASSERT_TRUE(out.has_value());
        // Key order is not part of the result.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ((*out)[it.key()], it.value()) << it.key();
        // The loop walks the expected keys and so can't notice one too many; the size does. For
        // the empty input it must be 2, so an emvOption made up by the converter would fail here.
        EXPECT_EQ(out->size(), c.expected.size());
    }
}

// Sends public numbers to the global side and back. Getting the same number again proves that the
// mapping is one-to-one over the range: if two public numbers shared a global one, at least one of
// them would come back wrong.
TEST(KespaEnumConversionTest, EveryPublicCheckCardModeRoundTrips) {
    // 8 is the last public mode. 9 would take the out-of-range default 225, which comes back as 3.
    for (std::uint64_t mode = 0; mode <= 8; ++mode) {
        SCOPED_TRACE(mode);
        const auto global = Conv::convertToGlobalEnum_CheckCardMode(mode);
        // Nine modes that come back unchanged need nine different global numbers, and 224 to 232
        // holds exactly nine. Together with the round trip these bounds show that the modes fill
        // the block without a gap.
        EXPECT_GE(global, 224);
        EXPECT_LE(global, 232);
        EXPECT_EQ(Conv::publicValueOf(global), static_cast<std::int32_t>(mode));
    }
    // Type 6, for example, goes to 108 and must return as 6. Type 9 is already out of range and
    // takes the default 102, so the loop stops at 8.
    for (std::uint64_t type = 0; type <= 8; ++type)
        EXPECT_EQ(Conv::publicValueOf(Conv::convertToGlobalEnum_TransactionType(type)),
                  static_cast<std::int32_t>(type));
    // The glyphs run from 0 to 39. 40 would become 184, the number of the blank, and come back as
    // the blank's public number instead of 40.
    for (std::uint64_t ch = 0; ch <= 39; ++ch)
        EXPECT_EQ(Conv::publicValueOf(Conv::convertToGlobalEnum_CurrencyCharacter(ch)),
                  static_cast<std::int32_t>(ch));
}

// publicValueOf gets a bare number without the enumeration it belongs to, so the global
// enumerations share one number space and the answer is a member number within one of them. 0, 34,
// 38 and 44 all give 0, so the caller has to know which enumeration it is reading.
TEST(KespaEnumConversionTest, GlobalValuesGiveTheirPublicMembers) {
    // nullopt and 0 are different answers. 0 is a real member, as for 34, while nullopt says that
    // the global number has no public counterpart, as for 33.
    struct Case {
        std::int64_t global;
        std::optional<std::int32_t> expected;
    };
    // A public number can't be had by subtracting the start of a block: 224, 225, 228 and 230 give
    // 0, 3, 1 and 2. Several global numbers may also share one public number, 46 and 48 giving 7,
    // 58 and 79 giving 11, and 56, 61 and 62 giving 6, so the way back is not unique. The nullopt
    // rows probe gaps such as 66, 127 and 201 and both ends, -1 and 278.
    const Case cases[] = {
        {232, 8},
        {3, std::nullopt},
        {0, 0},
        {2, 2},
        {33, std::nullopt},
        {34, 0},
        {35, 1},
        {38, 0},
        {44, 0},
        {45, 4},
        {46, 7},
        {48, 7},
        {47, 6},
        {49, 8},
        {50, 0},
        {52, 2},
        {57, 7},
        {58, 11},
        {79, 11},
        {59, 8},
        {61, 6},
        {62, 6},
        {56, 6},
        {66, std::nullopt},
        {76, 19},
        {77, 19},
        {81, 14},
        {80, 15},
        {64, 20},
        {65, 21},
        {82, 0},
        {88, 8},
        {92, 6},
        {93, 7},
        {90, 14},
        {101, 18},
        {115, 0},
        {127, std::nullopt},
        {136, 15},
        {157, 33},
        {128, 10},
        {139, 16},
        {158, 0},
        {197, 39},
        {201, std::nullopt},
        {202, 3},
        {203, 3},
        {205, 5},
        {224, 0},
        {225, 3},
        {228, 1},
        {230, 2},
        {233, std::nullopt},
        {236, 0},
        {242, 6},
        {248, 3},
        {261, std::nullopt},
        {269, 6},
        {273, 0},
        {277, 4},
        {278, std::nullopt},
        {-1, std::nullopt},
        {4, std::nullopt},
        {20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.global);
        // Compares two optionals, so a number given where none is expected fails just like a wrong
        // number.
        EXPECT_EQ(Conv::publicValueOf(c.global), c.expected);
    }
}

// The name functions take public numbers, not global ones, and answer a number outside their table
// with its decimal text. Pairs at a table's edge pin its length: error 21 is still PCIError and 22
// comes back as "22"; mode 8 has a name and 9 has none.
TEST(KespaEnumConversionTest, NameTablesAndTheirFallback) {
    EXPECT_EQ(Conv::getCheckCardModeString(8), "CheckCardMode_QRCode");
    EXPECT_EQ(Conv::getCheckCardModeString(9), "9");
    EXPECT_EQ(Conv::getErrorTypeString(7), "IllegalStateException");
    EXPECT_EQ(Conv::getErrorTypeString(21), "PCIError");
    EXPECT_EQ(Conv::getErrorTypeString(22), "22");
    EXPECT_EQ(Conv::getDisplayTextString(15), "PROCESSING");
    EXPECT_EQ(Conv::getDisplayTextString(33), "NO_EMV_APPS");
    EXPECT_EQ(Conv::getTransactionResultString(18), "Timeout");
    EXPECT_EQ(Conv::getConnectionModeString(2), "Bluetooth");
    EXPECT_EQ(Conv::getControllerStateString(3), "3");
    EXPECT_EQ(Conv::getVASResultString(6), "NonVASCardDetected");
    EXPECT_EQ(Conv::getDisplayPromptResultString(4), "DisplayEnd");
    // Every error type the global table reports has a name.
    for (std::int64_t g = 50; g <= 81; ++g) {
        // The global number has to become a public one first, because getErrorTypeString looks up
        // the latter: 58 becomes 11, and 11 is looked up.
        const auto p = Conv::publicValueOf(g);
        // 66 is the one number from 50 to 81 that may lack a public member. Any other gap ends the
        // test here.
        ASSERT_TRUE(p.has_value() || g == 66) << g;
        if (p) {
            // A missing name would show as the fallback, the number's own text, so a different
            // answer proves that there is a name. 56 gives 6, and the answer for 6 must not be
            // "6".
            EXPECT_NE(Conv::getErrorTypeString(*p), std::to_string(*p)) << g;
        }
    }
}

// Every member an app can name carries the number whose log name is its own, and the members cover
// the whole name table: the next number has no name.
#define NAMED(enumeration, member) \
    Member { enumeration##_##member, #member }

// NAMED pastes the enumeration and the member into the constant and turns the same member token
// into the expected text, so NAMED(KespaConnectionMode, USB) yields KespaConnectionMode_USB with
// "USB". Constant and text come from one token and can't drift apart.
TEST(KespaEnumConversionTest, EveryNamedMemberIsTheValueOfItsName) {
    // NAMED expands to an initialiser for a type called Member, so this struct must keep that name
    // and the order value, then name.
    struct Member {
        std::uint64_t value;
        const char* name;
    };
    // nameOf is a std::function so that one loop can call the name function of whichever
    // enumeration the row describes.
    struct Enumeration {
        const char* name;
        std::function<std::string(std::uint64_t)> nameOf;
        std::vector<Member> members;
    };
    // The order of the members is part of the test, as a member's position is taken as its number:
    // Bluetooth stands third among the connection modes and so must be 2. A new member goes to the
    // place of its number, and the name table has to grow with it. The check card modes repeat
    // CheckCardMode_ in the member because their name texts carry that prefix, as in
    // CheckCardMode_QRCode.
    const Enumeration enumerations[] = {
        {"KespaControllerState",
         &Conv::getControllerStateString,
         {
             NAMED(KespaControllerState, CommLinkUninitialized),
             NAMED(KespaControllerState, Idle),
             NAMED(KespaControllerState, WaitingForResponse),
         }},
        {"KespaConnectionMode",
         &Conv::getConnectionModeString,
         {
             NAMED(KespaConnectionMode, None),
             NAMED(KespaConnectionMode, Audio),
             NAMED(KespaConnectionMode, Bluetooth),
             NAMED(KespaConnectionMode, USB),
         }},
        {"KespaErrorType",
         &Conv::getErrorTypeString,
         {
             NAMED(KespaErrorType, InvalidInput),
             NAMED(KespaErrorType, InvalidInput_NotNumeric),
             NAMED(KespaErrorType, InvalidInput_InputValueOutOfRange),
             NAMED(KespaErrorType, InvalidInput_InvalidDataFormat),
             NAMED(KespaErrorType, InvalidInput_NotAcceptAmountForThisTransactionType),
             NAMED(KespaErrorType, InvalidInput_NotAcceptCashbackForThisTransactionType),
             NAMED(KespaErrorType, Unknown),
             NAMED(KespaErrorType, IllegalStateException),
             NAMED(KespaErrorType, CommError),
             NAMED(KespaErrorType, CommandNotAvailable),
             NAMED(KespaErrorType, DeviceBusy),
             NAMED(KespaErrorType, CommLinkUninitialized),
             NAMED(KespaErrorType, InvalidFunctionInCurrentConnectionMode),
             NAMED(KespaErrorType, AudioFailToStart),
             NAMED(KespaErrorType, AudioFailToStart_OtherAudioIsPlaying),
             NAMED(KespaErrorType, AudioRecordingPermissionDenied),
             NAMED(KespaErrorType, AudioBackgroundTimeout),
             NAMED(KespaErrorType, BTv4NotSupported),
             NAMED(KespaErrorType, BTFailToStart),
             NAMED(KespaErrorType, BTAlreadyConnected),
             NAMED(KespaErrorType, HardwareNotSupported),
             NAMED(KespaErrorType, PCIError),
         }},
        {"KespaBatteryStatus",
         &Conv::getBatteryStatusString,
         {
             NAMED(KespaBatteryStatus, Low),
             NAMED(KespaBatteryStatus, CriticallyLow),
         }},
        {"KespaCheckCardMode",
         &Conv::getCheckCardModeString,
         {
             NAMED(KespaCheckCardMode, CheckCardMode_Swipe),
             NAMED(KespaCheckCardMode, CheckCardMode_Insert),
             NAMED(KespaCheckCardMode, CheckCardMode_Tap),
             NAMED(KespaCheckCardMode, CheckCardMode_SwipeOrInsert),
             NAMED(KespaCheckCardMode, CheckCardMode_SwipeOrTap),
             NAMED(KespaCheckCardMode, CheckCardMode_SwipeOrInsertOrTap),
             NAMED(KespaCheckCardMode, CheckCardMode_InsertOrTap),
             NAMED(KespaCheckCardMode, CheckCardMode_ManualPanEntry),
             NAMED(KespaCheckCardMode, CheckCardMode_QRCode),
         }},
        {"KespaCheckCardResult",
         &Conv::getCheckCardResultString,
         {
             NAMED(KespaCheckCardResult, NoCard),
             NAMED(KespaCheckCardResult, InsertedCard),
             NAMED(KespaCheckCardResult, NotIccCard),
             NAMED(KespaCheckCardResult, BadSwipe),
             NAMED(KespaCheckCardResult, SwipedCard),
             NAMED(KespaCheckCardResult, MagHeadFail),
             NAMED(KespaCheckCardResult, UseIccCard),
             NAMED(KespaCheckCardResult, TapCardDetected),
             NAMED(KespaCheckCardResult, ManualPanEntry),
         }},
        {"KespaDisplayText",
         &Conv::getDisplayTextString,
         {
             NAMED(KespaDisplayText, APPROVED),
             NAMED(KespaDisplayText, CALL_YOUR_BANK),
             NAMED(KespaDisplayText, DECLINED),
             NAMED(KespaDisplayText, ENTER_AMOUNT),
             NAMED(KespaDisplayText, ENTER_PIN),
             NAMED(KespaDisplayText, INCORRECT_PIN),
             NAMED(KespaDisplayText, INSERT_CARD),
             NAMED(KespaDisplayText, NOT_ACCEPTED),
             NAMED(KespaDisplayText, PIN_OK),
             NAMED(KespaDisplayText, PLEASE_WAIT),
             NAMED(KespaDisplayText, REMOVE_CARD),
             NAMED(KespaDisplayText, USE_MAG_STRIPE),
             NAMED(KespaDisplayText, TRY_AGAIN),
             NAMED(KespaDisplayText, REFER_TO_YOUR_PAYMENT_DEVICE),
             NAMED(KespaDisplayText, TRANSACTION_TERMINATED),
             NAMED(KespaDisplayText, PROCESSING),
             NAMED(KespaDisplayText, LAST_PIN_TRY),
             NAMED(KespaDisplayText, SELECT_ACCOUNT),
             NAMED(KespaDisplayText, PRESENT_CARD),
             NAMED(KespaDisplayText, APPROVED_PLEASE_SIGN),
             NAMED(KespaDisplayText, PRESENT_CARD_AGAIN),
             NAMED(KespaDisplayText, AUTHORISING),
             NAMED(KespaDisplayText, INSERT_SWIPE_OR_TRY_ANOTHER_CARD),
             NAMED(KespaDisplayText, INSERT_OR_SWIPE_CARD),
             NAMED(KespaDisplayText, MULTIPLE_CARDS_DETECTED),
             NAMED(KespaDisplayText, TIMEOUT),
             NAMED(KespaDisplayText, APPLICATION_EXPIRED),
             NAMED(KespaDisplayText, FINAL_CONFIRM),
             NAMED(KespaDisplayText, SHOW_THANK_YOU),
             NAMED(KespaDisplayText, PIN_TRY_LIMIT_EXCEEDED),
             NAMED(KespaDisplayText, NOT_ICC_CARD),
             NAMED(KespaDisplayText, CARD_INSERTED),
             NAMED(KespaDisplayText, CARD_REMOVED),
             NAMED(KespaDisplayText, NO_EMV_APPS),
         }},
        {"KespaTransactionResult",
         &Conv::getTransactionResultString,
         {
             NAMED(KespaTransactionResult, Approved),
             NAMED(KespaTransactionResult, Terminated),
             NAMED(KespaTransactionResult, Declined),
             NAMED(KespaTransactionResult, CanceledOrTimeout),
             NAMED(KespaTransactionResult, CapkFail),
             NAMED(KespaTransactionResult, NotIcc),
             NAMED(KespaTransactionResult, CardBlocked),
             NAMED(KespaTransactionResult, DeviceError),
             NAMED(KespaTransactionResult, SelectApplicationFail),
             NAMED(KespaTransactionResult, CardNotSupported),
             NAMED(KespaTransactionResult, MissingMandatoryData),
             NAMED(KespaTransactionResult, NoEmvApps),
             NAMED(KespaTransactionResult, InvalidIccData),
             NAMED(KespaTransactionResult, ConditionsOfUseNotSatisfied),
             NAMED(KespaTransactionResult, ApplicationBlocked),
             NAMED(KespaTransactionResult, IccCardRemoved),
             NAMED(KespaTransactionResult, CardSchemeNotMatched),
             NAMED(KespaTransactionResult, Canceled),
             NAMED(KespaTransactionResult, Timeout),
         }},
        {"KespaNfcDetectCardResult",
         &Conv::getNfcDetectCardResultString,
         {
             NAMED(KespaNfcDetectCardResult, WaitingForCard),
             NAMED(KespaNfcDetectCardResult, WaitingCardRemoval),
             NAMED(KespaNfcDetectCardResult, CardDetected),
             NAMED(KespaNfcDetectCardResult, CardRemoved),
             NAMED(KespaNfcDetectCardResult, Timeout),
             NAMED(KespaNfcDetectCardResult, CardNotSupported),
             NAMED(KespaNfcDetectCardResult, MultipleCardDetected),
         }},
        {"KespaPrintResult",
         &Conv::getPrintResultString,
         {
             NAMED(KespaPrintResult, Success),
             NAMED(KespaPrintResult, NoPaperOrCoverOpened),
             NAMED(KespaPrintResult, WrongPrinterCommand),
             NAMED(KespaPrintResult, Overheat),
             NAMED(KespaPrintResult, PrinterError),
         }},
        {"KespaTerminalSettingStatus",
         &Conv::getTerminalSettingStatusString,
         {
             NAMED(KespaTerminalSettingStatus, Success),
             NAMED(KespaTerminalSettingStatus, InvalidTlvFormat),
             NAMED(KespaTerminalSettingStatus, TagNotFound),
             NAMED(KespaTerminalSettingStatus, InvalidLength),
             NAMED(KespaTerminalSettingStatus, BootLoaderNotSupported),
             NAMED(KespaTerminalSettingStatus, TagNotAllowedToAccess),
             NAMED(KespaTerminalSettingStatus, TagNotWrittenCorrectly),
             NAMED(KespaTerminalSettingStatus, InvalidValue),
         }},
        {"KespaAccountSelectionResult",
         &Conv::getAccountSelectionResultString,
         {
             NAMED(KespaAccountSelectionResult, Success),
             NAMED(KespaAccountSelectionResult, Canceled),
             NAMED(KespaAccountSelectionResult, Timeout),
             NAMED(KespaAccountSelectionResult, InvalidSelection),
         }},
        {"KespaVASResult",
         &Conv::getVASResultString,
         {
             NAMED(KespaVASResult, Success),
             NAMED(KespaVASResult, VASDataNotFound),
             NAMED(KespaVASResult, VASDataNotActivated),
             NAMED(KespaVASResult, UserInterventionRequired),
             NAMED(KespaVASResult, IncorrectData),
             NAMED(KespaVASResult, UnsupportedAppVersion),
             NAMED(KespaVASResult, NonVASCardDetected),
         }},
        {"KespaDisplayPromptResult",
         &Conv::getDisplayPromptResultString,
         {
             NAMED(KespaDisplayPromptResult, ConfirmButtonPressed),
             NAMED(KespaDisplayPromptResult, CancelButtonPressed),
             NAMED(KespaDisplayPromptResult, CancelledByCommand),
             NAMED(KespaDisplayPromptResult, ButtonConfirmationTimeout),
             NAMED(KespaDisplayPromptResult, DisplayEnd),
         }},
    };
    for (const auto& e : enumerations) {
        // Enumeration and member are both traced, because names such as Success and Timeout occur
        // in several enumerations and would not identify a failure alone.
        SCOPED_TRACE(e.name);
        for (std::size_t i = 0; i < e.members.size(); ++i) {
            SCOPED_TRACE(e.members[i].name);
            EXPECT_EQ(e.members[i].value, i) << "numbered from 0 in the order of the table";
            // Looks up the constant's own value rather than i, so this line still tells whether
            // constant and name belong together when the numbering check above has failed.
            EXPECT_EQ(e.nameOf(e.members[i].value), e.members[i].name);
        }
        // With four connection modes, nameOf(4) has to be "4". If the table held a fifth name,
        // that name would come back and reveal the member left out of the list.
        EXPECT_EQ(e.nameOf(e.members.size()), std::to_string(e.members.size())) << "a member is missing";
    }
}

#undef NAMED

// These constants are pinned through their global numbers instead of a name: 36, for example, has
// to turn into KespaEmvOption_Normal. A constant that was renumbered would still compile, and this
// is where it would show.
TEST(KespaEnumConversionTest, MembersWithoutNameTablesMeetTheGlobalNumbering) {
    // Some enumerations are sampled at their ends, such as 253 and 256 for the terminal
    // capabilities. The pin entry results show why a fixed offset would not do: 198 and 199 are 0
    // and 1, but 202 is 3.
    const std::pair<std::int64_t, std::uint64_t> fromGlobal[] = {
        {9, KespaAmountInputType_AmountOnly},
        {13, KespaAmountInputType_AmountAndTips},
        {EmvDevice3_GlobalEnum_PinEntrySource_Phone, KespaPinEntrySource_Phone},
        {EmvDevice3_GlobalEnum_PinEntrySource_Keypad, KespaPinEntrySource_Keypad},
        {EmvDevice3_GlobalEnum_SessionError_FirmwareNotSupported, KespaSessionErrorType_FirmwareNotSupported},
        {EmvDevice3_GlobalEnum_SessionError_SessionNotInitialized,
         KespaSessionErrorType_SessionNotInitialized},
        {EmvDevice3_GlobalEnum_SessionError_InvalidVendorToken, KespaSessionErrorType_InvalidVendorToken},
        {EmvDevice3_GlobalEnum_SessionError_InvalidSession, KespaSessionErrorType_InvalidSession},
        {198, KespaPinEntryResult_Value0},
        {199, KespaPinEntryResult_Value1},
        {202, KespaPinEntryResult_Value3},
        {205, KespaPinEntryResult_Value5},
        {219, KespaPhoneEntryResult_Value0},
        {222, KespaPhoneEntryResult_Value3},
        {223, KespaPhoneEntryResult_Value4},
        {36, KespaEmvOption_Normal},
        {37, KespaEmvOption_Full},
        {253, KespaTerminalCapabilities_Value0},
        {256, KespaTerminalCapabilities_Value3},
        {257, KespaVASTerminalMode_Value0},
        {260, KespaVASTerminalMode_Value3},
        {270, KespaDisplayPromptOption_Value0},
        {272, KespaDisplayPromptOption_Value2},
    };
    for (const auto& [global, member] : fromGlobal) {
        SCOPED_TRACE(global);
        // The constants are unsigned 64-bit numbers and publicValueOf answers with an optional
        // signed 32-bit one. Casting and wrapping the constant compares like with like, presence
        // included.
        EXPECT_EQ(Conv::publicValueOf(global),
                  std::optional<std::int32_t>(static_cast<std::int32_t>(member)));
    }

    // The currency letters an app spells "USD" with, the blank that pads, and the last glyph.
    const std::pair<std::uint64_t, std::int32_t> toGlobal[] = {
        {KespaCurrencyCharacter_U, 178},     {KespaCurrencyCharacter_S, 176},
        {KespaCurrencyCharacter_D, 161},     {KespaCurrencyCharacter_A, 158},
        {KespaCurrencyCharacter_Blank, 184}, {KespaCurrencyCharacter_Dollar, 186},
        {KespaCurrencyCharacter_Euro, 187},  {KespaCurrencyCharacter_Shekel, 197},
    };
    for (const auto& [member, global] : toGlobal) {
        SCOPED_TRACE(member);
        // U, S and D become 178, 176 and 161, the same numbers the array 20, 18, 3 gives in the
        // dictionary test.
        EXPECT_EQ(Conv::convertToGlobalEnum_CurrencyCharacter(member), global);
    }
    // Shekel has to be 39, since it gives 197. One more is 40, which takes the out-of-range
    // default.
    EXPECT_EQ(Conv::convertToGlobalEnum_CurrencyCharacter(KespaCurrencyCharacter_Shekel + 1), 184)
        << "the glyphs end with the last member";
    // Passes the constants through the dictionary as an app would. Both expected numbers differ
    // from the out-of-range defaults, 36 and 253, so a constant outside its range would be
    // noticed.
    const auto started = Conv::convertKespaEnumToGlobalEnum(Value{
        {"emvOption", KespaEmvOption_Full}, {"terminalCapabilities", KespaTerminalCapabilities_Value3}});
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["emvOption"], 37);
    EXPECT_EQ((*started)["terminalCapabilities"], 256);
}

}  // namespace
}  // namespace draviton
