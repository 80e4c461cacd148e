// Reader services of the current protocol around its display and keypad: a prompt that may wait for
// the confirm or cancel key, the cardholder's choice of account type, and the reader's LEDs. Readers
// with old firmware have none of them (their routing rows refuse the prompt and the LEDs, and do
// nothing for account selection).

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Used when an option comes without displayPromptTimeout; the brief prompt overrides it with its
// own value.
constexpr std::int64_t kDisplayPromptDefaultTimeout = 30;
// Bounds the keys looked up in the LED input, ledIndex1 to ledIndex10; a higher index is not read.
constexpr int kDisplayLedCount = 10;

// The prompt options as the facade passes them (its 0 to 2).
enum DisplayPromptOption : std::int64_t {
    // These numbers stay on the app's side. The encoder turns them into the codes 0x00, 0x01 and
    // 0x02 for the reader.
    DisplayPromptOption_DisplayOnly = 270,
    DisplayPromptOption_WaitForKey = 271,
    DisplayPromptOption_ShowBriefly = 272,
};

// High byte first: 500 is 0x01F4 and becomes 01 F4. Just the low 16 bits are kept, so values are
// expected between 0 and 65535.
Bytes displayTwoBytes(std::int64_t value) {
    return {static_cast<std::uint8_t>((value >> 8) & 0xFF), static_cast<std::uint8_t>(value & 0xFF)};
}

emv3_steps::Payload displayPayload(Bytes data) { return {std::move(data), std::nullopt}; }
// Pairs the error with an empty payload, so a refused command carries none of the tags built
// before the fault was found.
emv3_steps::Payload displayRefusal(std::int32_t type, std::string message) {
    return {{}, EmvDevice3_InputError{type, std::move(message)}};
}

}  // namespace

// ---- Display prompt --------------------------------------------------------------------------------------

emv3_steps::Payload emv3_steps::displayPrompt::encode(Host&, const Value& input) {
    // Text and option are independent: either may be sent without the other, and an input with
    // neither gives an empty payload.
    Bytes payload;
    if (ch3_value::has(input, "promptData")) {
        const std::string prompt = ch3_value::text(input, "promptData");
        // The prompt is expected as hex text, two characters to a byte, so an odd length cannot be
        // whole bytes and is refused before the tag is added.
        if (prompt.size() % 2 != 0)
            return displayRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                                  "Invalid promptData");
        appendTlv(payload, "DF8522", prompt);
    }
    // The time-out travels only with an option.
    if (ch3_value::has(input, "option")) {
        const std::int64_t option = ch3_value::integer(input, "option");
        const std::optional<std::int64_t> timeout =
            ch3_value::has(input, "displayPromptTimeout")
                ? std::optional<std::int64_t>(ch3_value::integer(input, "displayPromptTimeout"))
                : std::nullopt;
        // The display-only mark is kept in this shared object, outside the payload, so it outlives
        // the encoder. It is set while the payload is built, before the command is sent.
        auto& options = *EmvDevice3_InputOption::sharedInstance();
        std::uint8_t code = 0x00;
        // Another option has no time-out of its own: it waits as long as a plain prompt.
        std::int64_t seconds = timeout.value_or(kDisplayPromptDefaultTimeout);
        // Each known option sets the reader's code and the shared mark together. WaitForKey is the
        // one that clears the mark, as it expects a key press.
        switch (option) {
            case DisplayPromptOption_DisplayOnly:
                options.setDisplayPromptOption_isDisplayOnly(true);
                break;
            case DisplayPromptOption_WaitForKey:
                code = 0x01;
                options.setDisplayPromptOption_isDisplayOnly(false);
                break;
            case DisplayPromptOption_ShowBriefly:
                code = 0x02;
                // Replaces the time-out of the input: with displayPromptTimeout 20 the reader is
                // still sent 1.
                seconds = 1;
                options.setDisplayPromptOption_isDisplayOnly(true);
                break;
            // An unlisted option is not refused. It goes out as code 0x00 and leaves the shared
            // mark as it was.
            default:
                break;
        }
        appendTlvBytes(payload, "DF8523", {code});
        appendTlvBytes(payload, "DF8521", decimalAsHex(seconds));
    }
    return displayPayload(std::move(payload));
}

emv3_steps::Payload emv3_steps::cancelDisplayPrompt::encode(Host&, const Value&) {
    Bytes payload;
    // DF59 names the command being cancelled, here the display prompt, in the same way as the
    // check-card cancel.
    appendTlv(payload, "DF59", commandIDOf(emv3_row::HostCmd_DisplayPrompt_0x8134));
    return displayPayload(std::move(payload));
}

void EmvDevice3_MainController::displayPrompt(const Value& input) {
    run(EmvDevice3_Op::displayPrompt, input);
}

void EmvDevice3_MainController::cancelDisplayPrompt() {
    run(EmvDevice3_Op::cancelDisplayPrompt, Value::object());
}

// ---- Account selection -----------------------------------------------------------------------------------

emv3_steps::Payload emv3_steps::enableAccountSelection_Internal::encode(Host&, const Value& input) {
    // Both settings are optional, so an empty input gives an empty payload.
    Bytes payload;
    if (ch3_value::has(input, "selectionTimeout"))
        appendTlvBytes(payload, "DF860B", decimalAsHex(ch3_value::integer(input, "selectionTimeout")));
    // Both spellings of the key are taken, the misspelt one first.
    for (const char* key : {"numberOfAccounTypes", "numberOfAccountTypes"}) {
        // An absent spelling is skipped rather than reported, so leaving out the number of
        // accounts is allowed.
        if (!ch3_value::has(input, key)) continue;
        // The type is tested before the value is read, so a count given as text is refused. The
        // message uses the correct spelling whichever key was found.
        if (!CH3_UtilityController::isValidClassKeyClassType(input, key, CH3_ValueClass::Number))
            return displayRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                  "Invalid numberOfAccountTypes");
        // One byte is sent, taken from the low eight bits: 3 becomes 03.
        appendTlvBytes(payload, "DF860D", {static_cast<std::uint8_t>(ch3_value::integer(input, key) & 0xFF)});
    }
    return displayPayload(std::move(payload));
}

emv3_steps::Payload emv3_steps::disableAccountSelection_Internal::encode(Host&, const Value&) {
    Bytes payload;
    appendTlv(payload, "DF59", commandIDOf(emv3_row::HostCmd_enableAccountSelection_0x8130));
    return displayPayload(std::move(payload));
}

void EmvDevice3_MainController::enableAccountSelection(const Value& input) {
    // Null or another non-object becomes an empty object, so the encoder can look up keys and
    // simply finds none.
    enableAccountSelection_Internal(input.is_object() ? Value(input) : Value::object());
}

void EmvDevice3_MainController::enableAccountSelection_Internal(const Value& input) {
    run(EmvDevice3_Op::enableAccountSelection_Internal, input);
}

void EmvDevice3_MainController::disableAccountSelection() {
    disableAccountSelection_Internal(Value::object());
}

void EmvDevice3_MainController::disableAccountSelection_Internal(const Value& input) {
    run(EmvDevice3_Op::disableAccountSelection_Internal, input);
}

// ---- LEDs ----------------------------------------------------------------------------------------------

emv3_steps::Payload emv3_steps::controlLED_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    // This duration stands at the top level of the payload. An LED's own duration uses the same
    // DF8616 tag but sits inside that LED's E5 entry, which keeps the two apart.
    if (ch3_value::has(input, "duration"))
        appendTlvBytes(payload, "DF8616", displayTwoBytes(ch3_value::integer(input, "duration")));
    // Walking the indexes upwards puts the entries in LED order, however the input was ordered,
    // and skips LEDs that are not named.
    for (int index = 1; index <= kDisplayLedCount; ++index) {
        const std::string key = "ledIndex" + std::to_string(index);
        const Value* led = ch3_value::find(input, key);
        if (!led) continue;
        // One bad LED refuses the whole command: entries already built for lower indexes are
        // dropped, so no partial setting is sent.
        if (!ch3_value::has(*led, "mode"))
            return displayRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                  "Missing mode input in " + key + " dictionary");
        // The fallback of -1 lies outside 0 to 3, so a lookup that ends with it is turned away by
        // the range check below.
        const std::int64_t mode = ch3_value::integer(*led, "mode", -1);
        if (mode < 0 || mode > 3)
            return displayRefusal(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                  "ErrorType_InvalidInput_InputValueOutOfRange: Unknown LEDMode.");
        Bytes entry;
        // The app counts LEDs from 1 and the reader from 0: ledIndex1 is sent as 00 and ledIndex10
        // as 09.
        appendTlvBytes(entry, "DF8614", {static_cast<std::uint8_t>(index - 1)});
        appendTlvBytes(entry, "DF8615", {static_cast<std::uint8_t>(mode)});
        // These timings are optional for each LED; an absent one sends no tag and gets no default
        // here.
        for (const auto& [field, tag] :
             {std::pair{"duration", "DF8616"}, std::pair{"flashOnInterval", "DF8617"},
              std::pair{"flashOffInterval", "DF8618"}}) {
            if (ch3_value::has(*led, field))
                appendTlvBytes(entry, tag, displayTwoBytes(ch3_value::integer(*led, field)));
        }
        // One E5 entry per LED groups its index, mode and timings, since the inner tags repeat
        // from one LED to the next.
        appendTlvBytes(payload, "E5", std::move(entry));
    }
    return displayPayload(std::move(payload));
}

void EmvDevice3_MainController::controlLED(const Value& input) {
    controlLED_Internal(input.is_object() ? Value(input) : Value::object());
}

void EmvDevice3_MainController::controlLED_Internal(const Value& input) {
    run(EmvDevice3_Op::controlLED_Internal, input);
}

}  // namespace draviton
