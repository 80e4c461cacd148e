// Turning one generic event into the application's delegate calls: the event key, the disconnect
// gate, the settings conversion and the table of rows.

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/api/kespa_enum_conversion.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using vplatform::Value;
using namespace emv3_key;
using Delegate = KespaControllerDelegate;
using Names = KespaEnumConversion;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at each position and the
// loop would not come to an end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// Gives the name used in log lines and handed to the enum conversion: a callback name
// "PS_onError:errorMessage:" becomes "onError".
std::string eventKeyOf(const EmvDevice3_EventDict& dict) {
    std::string name = dict.callbackName();
    replaceAll(name, "PS_", "");
    // A name without a colon is kept whole, because find then returns npos and substr takes
    // everything.
    return name.substr(0, name.find(':'));
}

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

// A card number as receipts show it: the first six and last four digits; a short one by its length.
std::string maskedCardNumber(const std::string& number) {
    // Sixteen digits show 6 + 4 and hide 6; thirteen still hide 3. The limit also keeps size() -
    // 10 from wrapping round to a huge count for texts shorter than ten characters.
    if (number.size() < 13) return "<" + std::to_string(number.size()) + " chars>";
    return number.substr(0, 6) + std::string(number.size() - 10, '*') + number.substr(number.size() - 4);
}

// The second spelling of a flag in log lines; a row's format string picks between this and yesNo.
std::string d01(bool b) { return b ? "1" : "0"; }

// What a row reads from the event and how it reaches the delegate.
struct Event {
    // These three are references to things that live for the length of dispatch. A row must
    // therefore read what it needs while it runs and capture copies in the operation it queues,
    // never the Event itself.
    KespaController& kc;
    const EmvDevice3_EventDict& dict;
    const std::string& key;
    // Filled by dispatch before the row runs, for the settings events alone; for other events it
    // stays an empty object.
    Value settings;  // converted settings of the settings keys

    // A null pointer means the slot is absent, which the controller's accessors do not tell apart
    // here. The pointer leads into the event's own values and must not be kept after the row
    // returns.
    const Value* slot(const char* name) const {
        if (!dict.values.is_object()) return nullptr;
        const auto it = dict.values.find(name);
        return it == dict.values.end() ? nullptr : &*it;
    }
    std::uint64_t E() const {
        // The step through a signed 64-bit type extends the sign, so a result of -1 becomes all
        // bits set, the form in which the delegate receives a missing value. The event key goes
        // along so that the conversion knows which event the number belongs to.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(
            kc.getLocalEnumKeyNameCallFrom(dict, kEmvDevice3_Wrapper_EnumValue1, key)));
    }
    bool B() const { return kc.controller()->getDictData_BoolValue(dict); }
    std::string S1() const {
        return kc.controller()->getDictData_StringDataKeyName(dict, kEmvDevice3_Wrapper_StringData1);
    }
    std::string S2() const {
        return kc.controller()->getDictData_StringDataKeyName(dict, kEmvDevice3_Wrapper_StringData2);
    }
    // Reads the slot directly, so that a missing or non-string message stays distinct from an
    // empty one.
    std::optional<std::string> S1raw() const {
        const Value* v = slot(kEmvDevice3_Wrapper_StringData1);
        if (!v || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    }
    Value D() const { return kc.controller()->getDictData_DictData(dict); }
    // The dictionary as the event has it, without the controller's accessor and without a type
    // check; a null Value when the slot is absent.
    Value Draw() const {
        const Value* v = slot(kEmvDevice3_Wrapper_DictData);
        return v ? *v : Value();
    }
    Value A() const { return kc.controller()->getDictData_ArrayData(dict); }
    // An absent slot and one of another type both give an empty array, so a caller that must know
    // about absence asks slot first.
    Value A2() const {
        const Value* v = slot(kEmvDevice3_Wrapper_ArrayData2);
        return v && v->is_array() ? *v : Value::array();
    }
    std::int32_t I() const {
        return kc.controller()->getDictData_IntValueKeyName(dict, kEmvDevice3_Wrapper_IntValue1);
    }
    std::any O() const { return kc.controller()->getDictData_NSObject(dict); }
    std::string M() const {
        std::string text = S1();
        // The longer prefix has to go first. "EmvDevice3_GlobalEnum_Timeout" becomes "Timeout"; in
        // the other order it would turn into "Kespa3_GlobalEnum_Timeout" and the longer prefix
        // would no longer be found.
        replaceAll(text, "EmvDevice3_GlobalEnum_", "");
        replaceAll(text, "EmvDevice", "Kespa");
        return text;
    }
    std::string firmwareVersion() const {
        // This slot is named by a literal and not by a wrapper key. Without it the connection line
        // simply ends after "firmwareVersion: ".
        const Value* v = slot("firmwareVersion");
        return v && v->is_string() ? v->get<std::string>() : std::string();
    }

    // A value as the row's line shows it; nothing when debug logging is off, where the line would be
    // dropped anyway (a redacted copy and a dump of the reader's data on every event).
    std::string shown(const Value& v) const { return kc.forDebugLine(v); }

    // One main-queue operation: the row's line (when logging), then the delegate calls.
    void queue(std::string line, std::function<void(Delegate&)> calls, std::string head = {}) const {
        // The queued operation holds no ownership, so a controller released in the meantime is not
        // kept alive by waiting events; those are dropped. It needs a controller owned by a
        // shared_ptr, as weak_from_this gives an empty pointer otherwise and no call would arrive.
        std::weak_ptr<KespaController> weak = kc.weak_from_this();
        // Everything is moved or copied into the closure. The key in particular is copied, since
        // it refers to a local string of dispatch that is gone when the operation runs.
        vplatform::MainQueue::shared()->post([weak, head = head.empty() ? key : std::move(head),
                                              line = std::move(line), calls = std::move(calls)] {
            // The locked pointer holds the controller for the whole operation, including the
            // delegate calls, even if the application lets go of it from inside one.
            auto self = weak.lock();
            if (!self) return;
            // An empty line means that the row has logged elsewhere or wants only the head that
            // dispatch writes. The logging switch is read here, when the operation runs, so a
            // change made after posting counts.
            if (!line.empty() && self->isDebugLogEnabled())
                vplatform::log(vplatform::LogLevel::Debug, "KespaController",
                               KespaController::sanitizedForLog(
                                   self->getDebugLogHeaderStringIsCallback(head, true) + " - " + line));
            // The delegate is fetched when the operation runs. One that was replaced after the
            // event gets the call in place of the old one, and if it was cleared the line above is
            // still logged but nothing is called.
            if (auto delegate = self->delegate()) calls(*delegate);
        });
    }
    // Writes at once on the calling thread, so the line stands in the log before the lines of the
    // operation that the row queues afterwards.
    void lineNow(std::string_view head, std::string_view rest = {}) const {
        if (!kc.isDebugLogEnabled()) return;
        std::string line = kc.getDebugLogHeaderStringIsCallback(head, true);
        if (!rest.empty()) line += " - " + std::string(rest);
        vplatform::log(vplatform::LogLevel::Debug, "KespaController", KespaController::sanitizedForLog(line));
    }
};

// Only the operations the delegate implements are called.
#define CALL(selector, ...)                        \
    do {                                           \
        if (d.respondsTo(selector)) d.__VA_ARGS__; \
    } while (0)

// One entry of the dispatch table: how an event is read, logged and passed on. The builders below
// make the common shapes, and events with special needs fill the two members directly.
struct Row {
    bool generic;  // the head-only line at dispatch
    // An empty function marks an event without a row; dispatch tests for that before it looks at
    // the flag.
    std::function<void(const Event&)> run;
};

// The queue gets an empty line because the generic flag already makes dispatch log the name; a
// text here would log the event twice. The member pointer still calls virtually, so the
// application's override runs.
Row plain(const char* selector, void (Delegate::*op)()) {
    return {true, [selector, op](const Event& e) {
                e.queue({}, [selector, op](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)();
                });
            }};
}

// The format is compared with the four known texts and is not a real format string. Empty makes
// the row generic; an unknown text would give neither a generic line nor one of its own, so a new
// format needs a branch here.
Row boolRow(const char* selector, void (Delegate::*op)(bool), std::string format = {}) {
    return {format.empty(), [selector, op, format](const Event& e) {
                // Read now and captured by value, because the event no longer exists when the
                // queued call runs.
                const bool b = e.B();
                std::string line;
                if (format == "isSuccess %@") line = std::string("isSuccess: ") + yesNo(b);
                if (format == "isSuccess %d") line = "isSuccess: " + d01(b);
                if (format == "isConfirm %d") line = "isConfirm: " + d01(b);
                if (format == "isHere %@") line = std::string("isHere: ") + yesNo(b);
                e.queue(line, [selector, op, b](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)(b);
                });
            }};
}

// A "tlv" label shows the length only: the reader's TLV data carry card data.
Row stringRow(const char* selector, void (Delegate::*op)(const std::string&), std::string label = {}) {
    return {label.empty(), [selector, op, label](const Event& e) {
                const std::string s = e.S1();
                const std::string shown =
                    label == "tlv" ? "<" + std::to_string(s.size()) + " chars>" : e.shown(Value(s));
                // The delegate gets the full text even where the line gives the length. With no
                // label the text is left out of the log and just the event name appears.
                e.queue(label.empty() ? std::string() : label + ": " + shown, [selector, op, s](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)(s);
                });
            }};
}

Row dictRow(const char* selector, void (Delegate::*op)(const Value&), std::string label = {}) {
    // A row without a label is generic, so its data do not appear in the log; with one, the line
    // is for example "deviceInfo: " and the dictionary as shown prints it.
    return {label.empty(), [selector, op, label](const Event& e) {
                const Value v = e.D();
                e.queue(label.empty() ? std::string() : label + ": " + e.shown(v),
                        [selector, op, v](Delegate& d) {
                            if (d.respondsTo(selector)) (d.*op)(v);
                        });
            }};
}

Row arrayRow(const char* selector, void (Delegate::*op)(const Value&), std::string label = {}) {
    // Differs from dictRow in the accessor: the value comes from the event's array and not from
    // its dictionary.
    return {label.empty(), [selector, op, label](const Event& e) {
                const Value v = e.A();
                e.queue(label.empty() ? std::string() : label + ": " + e.shown(v),
                        [selector, op, v](Delegate& d) {
                            if (d.respondsTo(selector)) (d.*op)(v);
                        });
            }};
}

// E alone, with the name of the value in the row's line.
Row enumRow(const char* selector, void (Delegate::*op)(std::uint64_t), std::string label,
            std::string (*name)(std::uint64_t)) {
    // The name function serves the line only; the delegate receives the number. The row is not
    // generic because it has a line of its own in each case.
    return {false, [selector, op, label, name](const Event& e) {
                const std::uint64_t v = e.E();
                e.queue(label + ": " + name(v), [selector, op, v](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)(v);
                });
            }};
}

Row boolDictRow(const char* selector, void (Delegate::*op)(bool, const Value&), std::string format,
                bool settings = false, bool atDispatch = false) {
    // The formats "%@" and "%d" differ in how the flag is written, as YES and NO or as 1 and 0. An
    // empty format makes the row generic and keeps the data out of the log.
    return {format.empty(), [selector, op, format, settings, atDispatch](const Event& e) {
                const bool b = e.B();
                // For settings events the data must come from the copy that dispatch has
                // converted; reading the event again would hand out the controller's own status
                // numbers.
                const Value v = settings ? e.settings : e.D();
                std::string line;
                if (format == "%@") line = std::string("isSuccess: ") + yesNo(b) + ", data: " + e.shown(v);
                if (format == "%d") line = "isSuccess: " + d01(b) + ", data: " + e.shown(v);
                // Logs before the call is queued. Clearing the line afterwards is needed, as queue
                // would write it a second time.
                if (atDispatch) {
                    e.lineNow(e.key, line);
                    line.clear();
                }
                e.queue(line, [selector, op, b, v](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)(b, v);
                });
            }};
}

Row enumDictRow(const char* selector, void (Delegate::*op)(std::uint64_t, const Value&), std::string label,
                std::string (*name)(std::uint64_t)) {
    return {false, [selector, op, label, name](const Event& e) {
                const std::uint64_t v = e.E();
                const Value data = e.D();
                // The label follows the selector: "onReturnCheckCardResult:cardData:" gives
                // "cardData: ", while "onReturnVASResult:data:" gives "data: ".
                e.queue(label + ": " + name(v) + ", " +
                            (std::string(selector).find("cardData") != std::string::npos ? "cardData: "
                                                                                         : "data: ") +
                            e.shown(data),
                        [selector, op, v, data](Delegate& d) {
                            if (d.respondsTo(selector)) (d.*op)(v, data);
                        });
            }};
}

// Works only for events whose settings dispatch prepares. For another event the delegate would get
// an empty object, so a new row of this kind also needs its event in the conditions there.
Row settingsRow(const char* selector, void (Delegate::*op)(const Value&)) {
    return {false, [selector, op](const Event& e) {
                const Value v = e.settings;
                e.queue("data: " + e.shown(v), [selector, op, v](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)(v);
                });
            }};
}

// A row with no argument, and a line of its own at dispatch under another name.
Row namedAtDispatch(const char* selector, void (Delegate::*op)(), const char* head) {
    // Used where the event's name differs from the operation's, as with PS_onAudioPlugged and
    // onAudioDevicePlugged; the generic line would show the former. The queue gets no line, as
    // this one is already written.
    return {false, [selector, op, head](const Event& e) {
                e.lineNow(head);
                e.queue({}, [selector, op](Delegate& d) {
                    if (d.respondsTo(selector)) (d.*op)();
                });
            }};
}

using E = EmvDevice3_UnifiedEvent;
// The table is both filled and read through this function, so the two cannot disagree about an
// event's place. The index has to stay below kUnifiedEventCount, since the array access is
// unchecked.
constexpr std::size_t at(E event) { return emv3_event::indexOf(event); }

// The row of each event, by the event's index; an event without a row reaches no delegate call.
using Rows = std::array<Row, emv3_event::kUnifiedEventCount>;

// The table is built on the first call, and the language makes that happen once even with several
// threads. It is allocated and not deleted, so an event that comes in while static objects are
// being destroyed still finds it.
const Rows& rows() {
    static const Rows& table = *new Rows([] {
        Rows t;
        // Device, power and errors.
        t[at(E::PS_onReturnFirmwareDebugMessage)] =
            stringRow("onReturnFirmwareDebugMessage:", &Delegate::onReturnFirmwareDebugMessage, "message");
        // Ends in the log: no delegate member is called, and the head is the fixed text "Kespa
        // Log" in place of the event name.
        t[at(E::PS_onReturnChannelStatus)] = {
            false, [](const Event& e) { e.lineNow("Kespa Log", "Status: " + std::to_string(e.I())); }};
        t[at(E::PS_onBatteryLow)] = enumRow("onBatteryLow:", &Delegate::onBatteryLow, "batteryStatus",
                                            &Names::getBatteryStatusString);
        t[at(E::PS_onPowerButtonPressed)] = plain("onPowerButtonPressed", &Delegate::onPowerButtonPressed);
        t[at(E::PS_onDeviceReset)] = plain("onDeviceReset", &Delegate::onDeviceReset);
        t[at(E::PS_onPowerDown)] = plain("onPowerDown", &Delegate::onPowerDown);
        t[at(E::PS_onEnterStandbyMode)] = plain("onEnterStandbyMode", &Delegate::onEnterStandbyMode);
        t[at(E::PS_onError)] = {
            false, [](const Event& e) {
                const auto type = e.E();
                // Taken through the cleaning accessor, so the log line and the delegate see the
                // same public wording.
                const std::string message = e.M();
                e.queue("errorType: " + Names::getErrorTypeString(type) + ", errorMessage: " + message,
                        [type, message](Delegate& d) {
                            // CALL expects the delegate under the name d, so a lambda that uses it
                            // must name its parameter that way.
                            CALL("onError:errorMessage:", onErrorErrorMessage(type, message));
                        });
            }};
        t[at(E::PS_onReturnDeviceHere)] = boolRow("onDeviceHere:", &Delegate::onDeviceHere, "isHere %@");
        t[at(E::PS_onReturnDeviceInfo)] =
            dictRow("onReturnDeviceInfo:", &Delegate::onReturnDeviceInfo, "deviceInfo");
        // Without a label the line has the name alone and the KSN data stay out of it.
        t[at(E::PS_onReturnKsn)] = dictRow("onReturnKsn:", &Delegate::onReturnKsn);

        // Card detection and EMV.
        t[at(E::PS_onWaitingForCard)] = {
            false, [](const Event& e) {
                // Without a mode the reader waits for a swipe or an insert.
                const std::uint64_t mode = e.slot(kEmvDevice3_Wrapper_EnumValue1) ? e.E() : std::uint64_t{3};
                // The fallback mode of 3 is applied before both uses, so the line names the same
                // mode that the delegate receives.
                e.queue("checkCardMode: " + Names::getCheckCardModeString(mode),
                        [mode](Delegate& d) { CALL("onWaitingForCard:", onWaitingForCard(mode)); });
            }};
        t[at(E::PS_onReturnCheckCardResult)] =
            enumDictRow("onReturnCheckCardResult:cardData:", &Delegate::onReturnCheckCardResultCardData,
                        "checkCardResult", &Names::getCheckCardResultString);
        t[at(E::PS_onReturnMagStripeCardNumber)] = {true, [](const Event& e) {
                                                        const auto v = e.E();
                                                        const auto s = e.S1();
                                                        // The empty line keeps the card number out of the
                                                        // log; the generic flag leaves just the event name
                                                        // there.
                                                        e.queue({}, [v, s](Delegate& d) {
                                                            CALL("onReturnMagStripeCardNumber:cardNumber:",
                                                                 onReturnMagStripeCardNumberCardNumber(v, s));
                                                        });
                                                    }};
        t[at(E::PS_onReturnCancelCheckCardResult)] =
            boolRow("onReturnCancelCheckCardResult:", &Delegate::onReturnCancelCheckCardResult);
        t[at(E::PS_onRequestDisplayText)] = enumRow("onRequestDisplayText:", &Delegate::onRequestDisplayText,
                                                    "DisplayText", &Names::getDisplayTextString);
        // The event and the operation have different names here, and the log head follows the
        // event.
        t[at(E::PS_onRequestClearDisplayText)] =
            plain("onRequestClearDisplay", &Delegate::onRequestClearDisplay);
        t[at(E::PS_onRequestTerminalTime)] = plain("onRequestTerminalTime", &Delegate::onRequestTerminalTime);
        t[at(E::PS_onRequestSetAmount)] = plain("onRequestSetAmount", &Delegate::onRequestSetAmount);
        t[at(E::PS_onRequestFinalConfirm)] = plain("onRequestFinalConfirm", &Delegate::onRequestFinalConfirm);
        t[at(E::PS_onRequestPanConfirm)] = plain("onRequestPanConfirm", &Delegate::onRequestPanConfirm);
        // The applications reach the delegate as one array, in the order in which the event holds
        // them.
        t[at(E::PS_onRequestSelectApplication)] = arrayRow(
            "onRequestSelectApplication:", &Delegate::onRequestSelectApplication, "applicationArray");
        t[at(E::PS_onRequestVerifyID)] = stringRow("onRequestVerifyID:", &Delegate::onRequestVerifyID);
        // The reader's request is answered at once, with or without a delegate operation for it.
        t[at(E::PS_onRequestCheckServerConnectivity)] = {
            true, [](const Event& e) { e.kc.sendServerConnectivity(true); }};
        t[at(E::PS_onRequestOnlineProcess)] =
            stringRow("onRequestOnlineProcess:", &Delegate::onRequestOnlineProcess, "tlv");
        t[at(E::PS_onReturnBatchData)] = stringRow("onReturnBatchData:", &Delegate::onReturnBatchData, "tlv");
        t[at(E::PS_onReturnReversalData)] =
            stringRow("onReturnReversalData:", &Delegate::onReturnReversalData, "tlv");
        t[at(E::PS_onReturnTransactionResult)] =
            enumRow("onReturnTransactionResult:", &Delegate::onReturnTransactionResult, "transactionResult",
                    &Names::getTransactionResultString);
        t[at(E::PS_onRequestStartEmv)] = {
            false, [](const Event& e) {
                // Logged during dispatch, ahead of the queued call. The row is not generic, so
                // that dispatch does not add a second head line.
                e.lineNow(e.key);
                e.queue({}, [](Delegate& d) { CALL("onRequestStartEmv", onRequestStartEmv()); });
            }};
        t[at(E::PS_onReturnPanConfirmResult)] =
            boolRow("onReturnPanConfirmResult:", &Delegate::onReturnPanConfirmResult);

        // Amounts, prompts and account selection.
        t[at(E::PS_onReturnAmountConfirmResult)] =
            boolRow("onReturnAmountConfirmResult:", &Delegate::onReturnAmountConfirmResult, "isConfirm %d");
        t[at(E::PS_onReturnAmount)] = {
            false, [](const Event& e) {
                const auto amount = e.S1();
                const auto currency = e.S2();
                // Both forms are read from one event: two texts for the form with a currency code
                // and the untouched dictionary for the other.
                const Value raw = e.Draw();
                // The switch is read at dispatch here, while queue reads it for its own lines when
                // the operation runs.
                const bool log = e.kc.isDebugLogEnabled();
                // A plain pointer is enough because it is used inside a queued operation, and
                // queue holds a locked shared_ptr around the calls.
                auto* kc = &e.kc;
                // The line is written inside the call and not given to queue, so it appears only
                // if the delegate implements this form. An application with one of the two forms
                // sees one line, not two.
                e.queue({}, [=](Delegate& d) {
                    if (!d.respondsTo("onReturnAmount:currencyCode:")) return;
                    if (log)
                        vplatform::log(vplatform::LogLevel::Debug, "KespaController",
                                       KespaController::sanitizedForLog(
                                           kc->getDebugLogHeaderStringIsCallback("onReturnAmount", true) +
                                           " - amount: " + amount + ", currencyCode: " + currency));
                    d.onReturnAmountCurrencyCode(amount, currency);
                });
                // Posted as a second operation, so each form is tested, logged and called apart
                // from the other.
                e.queue({}, [=](Delegate& d) {
                    if (!d.respondsTo("onReturnAmount:")) return;
                    if (log)
                        vplatform::log(vplatform::LogLevel::Debug, "KespaController",
                                       KespaController::sanitizedForLog(
                                           kc->getDebugLogHeaderStringIsCallback("onReturnAmount", true) +
                                           " - returnDictionary: " + KespaController::describeForLog(raw)));
                    d.onReturnAmount(raw);
                });
            }};
        // Both tuples must have the same type to stand in one list. The selectors decay to const
        // char pointers, so their different lengths do not matter, and both members take a single
        // bool.
        for (auto [key, sel, op] :
             {std::tuple{E::PS_onReturnEnableInputAmountResult,
                         "onReturnEnableInputAmountResult:", &Delegate::onReturnEnableInputAmountResult},
              std::tuple{E::PS_onReturnDisableInputAmountResult,
                         "onReturnDisableInputAmountResult:", &Delegate::onReturnDisableInputAmountResult}}) {
            // Copies, as structured bindings cannot be captured by every compiler we build with.
            const char* const selector = sel;
            const auto member = op;
            t[at(key)] = {false, [sel = selector, op = member](const Event& e) {
                              const bool b = e.B();
                              // The line goes out at dispatch, and the queued operation gets an
                              // empty one so that it is not repeated.
                              e.lineNow(e.key, std::string("isSuccess: ") + yesNo(b));
                              e.queue({}, [sel, op, b](Delegate& d) {
                                  if (d.respondsTo(sel)) (d.*op)(b);
                              });
                          }};
        }
        t[at(E::PS_onReturnEnableAccountSelectionResult)] =
            boolRow("onReturnEnableAccountSelectionResult:", &Delegate::onReturnEnableAccountSelectionResult,
                    "isSuccess %@");
        t[at(E::PS_onReturnDisableAccountSelectionResult)] = boolRow(
            "onReturnDisableAccountSelectionResult:", &Delegate::onReturnDisableAccountSelectionResult,
            "isSuccess %@");
        t[at(E::PS_onReturnAccountSelectionResult)] = {
            false, [](const Event& e) {
                const auto v = e.E();
                const auto i = e.I();
                // The result is logged by name, but the account type by its number.
                e.queue("result: " + Names::getAccountSelectionResultString(v) +
                            ", selectedAccountType: " + std::to_string(i),
                        [v, i](Delegate& d) {
                            CALL("onReturnAccountSelectionResult:selectedAccountType:",
                                 onReturnAccountSelectionResultSelectedAccountType(v, i));
                        });
            }};
        t[at(E::PS_onReturnControlLEDResult)] = {
            false, [](const Event& e) {
                const bool b = e.B();
                const auto s = e.S1raw();
                // The log writes "(null)" for a missing message, while the delegate gets the
                // nullopt itself and can tell it from that text.
                e.queue(std::string("isSuccess: ") + yesNo(b) + ", errorMessage: " + (s ? *s : "(null)"),
                        [b, s](Delegate& d) {
                            CALL("onReturnControlLEDResult:errorMessage:",
                                 onReturnControlLEDResultErrorMessage(b, s));
                        });
            }};
        t[at(E::PS_onDeviceDisplayingPrompt)] =
            plain("onDeviceDisplayingPrompt", &Delegate::onDeviceDisplayingPrompt);
        t[at(E::PS_onRequestKeypadResponse)] =
            plain("onRequestKeypadResponse", &Delegate::onRequestKeypadResponse);
        t[at(E::PS_onReturnDisplayPromptResult)] =
            enumRow("onReturnDisplayPromptResult:", &Delegate::onReturnDisplayPromptResult, "result",
                    &Names::getDisplayPromptResultString);

        // PIN, keys and encryption.
        t[at(E::PS_onRequestPinEntry)] = {true, [](const Event& e) {
                                              const auto v = e.E();
                                              e.queue({}, [v](Delegate& d) {
                                                  // One request calls both forms in one operation, the
                                                  // one without an argument first. As respondsTo is
                                                  // true by default, an application that starts PIN
                                                  // entry in both would do so twice; its respondsTo
                                                  // has to name the form it uses.
                                                  CALL("onRequestPinEntry", onRequestPinEntry());
                                                  CALL("onRequestPinEntry:", onRequestPinEntry(v));
                                              });
                                          }};
        t[at(E::PS_onReturnPinEntryResult)] = {
            false, [](const Event& e) {
                const auto v = e.E();
                const Value data = e.D();
                const auto epb = e.S1();
                const auto ksn = e.S2();
                // The line holds the result number alone; the data, epb and ksn stay out of it.
                // The cast back to signed prints a missing value as -1 and not as
                // 18446744073709551615.
                e.queue("pinEntryResult: " + std::to_string(static_cast<std::int64_t>(v)), [=](Delegate& d) {
                    // Both forms describe the same result: one takes the dictionary, the other the
                    // two strings of the event.
                    CALL("onReturnPinEntryResult:data:", onReturnPinEntryResultData(v, data));
                    CALL("onReturnPinEntryResult:epb:ksn:", onReturnPinEntryResultEpbKsn(v, epb, ksn));
                });
            }};
        t[at(E::PS_onReturnEncryptPinResult)] =
            boolDictRow("onReturnEncryptPinResult:data:", &Delegate::onReturnEncryptPinResultData, "%@");
        t[at(E::PS_onReturnEncryptDataResult)] =
            boolDictRow("onReturnEncryptDataResult:data:", &Delegate::onReturnEncryptDataResultData, "%@");
        t[at(E::PS_onReturnKeyExchangeResult)] =
            boolDictRow("onReturnKeyExchangeResult:data:", &Delegate::onReturnKeyExchangeResultData, "%@");
        t[at(E::PS_onReturnInjectSessionKeyResult)] = {
            false, [](const Event& e) {
                const bool b = e.B();
                const Value data = e.D();
                e.queue(std::string("isSuccess: ") + yesNo(b) + ", data: " + e.shown(data), [b, data](
                                                                                                Delegate& d) {
                    // Three forms of one result, called in a fixed order in one operation: flag
                    // alone, flag with message, flag with data. An application that implements
                    // several hears the same result several times.
                    CALL("onReturnInjectSessionKeyResult:", onReturnInjectSessionKeyResult(b));
                    // The event's own text is not used; the flag alone decides between the two
                    // words.
                    CALL("onReturnInjectSessionKeyResult:message:",
                         onReturnInjectSessionKeyResultMessage(b, b ? "Success" : "Failed"));
                    CALL("onReturnInjectSessionKeyResult:data:", onReturnInjectSessionKeyResultData(b, data));
                });
            }};
        // The last two arguments take the data from the event's dictionary, not from the settings,
        // and write the line at dispatch.
        t[at(E::PS_onReturnInjectMasterKeyResult)] =
            boolDictRow("onReturnInjectMasterKeyResult:data:", &Delegate::onReturnInjectMasterKeyResultData,
                        "%@", false, true);
        // The braces give an empty format, so the row is generic and its data are not logged.
        t[at(E::PS_onReturnDisableInjectMasterKeyResult)] = boolDictRow(
            "onReturnDisableInjectMasterKeyResult:data:", &Delegate::onReturnDisableInjectMasterKeyResultData,
            {});
        t[at(E::PS_onReturnIntegrityCheckResult)] =
            boolRow("onReturnIntegrityCheckResult:", &Delegate::onReturnIntegrityCheckResult, "isSuccess %d");

        // ICC, APDU and NFC.
        t[at(E::PS_onReturnPowerOnIccResult)] = {
            true, [](const Event& e) {
                const bool b = e.B();
                const auto ksn = e.S1();
                const auto atr = e.S2();
                const auto len = e.I();
                // The ksn, the ATR and its length are captured as separate copies. The row is
                // generic, so none of them is logged.
                e.queue({}, [=](Delegate& d) {
                    CALL("onReturnPowerOnIccResult:ksn:atr:atrLength:",
                         onReturnPowerOnIccResultKsnAtrAtrLength(b, ksn, atr, len));
                });
            }};
        t[at(E::PS_onReturnPowerOffIccResult)] =
            boolRow("onReturnPowerOffIccResult:", &Delegate::onReturnPowerOffIccResult);
        t[at(E::PS_onReturnApduResult)] = {true, [](const Event& e) {
                                               const bool b = e.B();
                                               // The untouched dictionary is used, so the delegate
                                               // can tell a result without data, a null Value, from
                                               // one with an empty dictionary.
                                               const Value raw = e.Draw();
                                               e.queue({}, [b, raw](Delegate& d) {
                                                   CALL("onReturnApduResult:data:",
                                                        onReturnApduResultData(b, raw));
                                               });
                                           }};
        // No label, so the response is not written to the log, in keeping with the other APDU
        // results.
        t[at(E::PS_onReturnTarmuExchangeApduResult)] =
            stringRow("onReturnTarmuExchangeApduResult:", &Delegate::onReturnTarmuExchangeApduResult);
        t[at(E::PS_onReturnTarmuBatchExchangeApduResult)] =
            dictRow("onReturnTarmuBatchExchangeApduResult:", &Delegate::onReturnTarmuBatchExchangeApduResult);
        t[at(E::PS_onReturnNfcDetectCardResult)] =
            enumDictRow("onReturnNfcDetectCardResult:data:", &Delegate::onReturnNfcDetectCardResultData,
                        "nfcDetectCardResult", &Names::getNfcDetectCardResultString);
        t[at(E::PS_onReturnNfcDataExchangeResult)] = boolDictRow(
            "onReturnNfcDataExchangeResult:data:", &Delegate::onReturnNfcDataExchangeResultData, "%d");
        // Logged by the name of the result with "data: " after it, since the selector has no
        // "cardData" in it.
        t[at(E::PS_onReturnVASResult)] =
            enumDictRow("onReturnVASResult:data:", &Delegate::onReturnVASResultData, "result",
                        &Names::getVASResultString);

        // EMV card data and phone number.
        t[at(E::PS_onReturnEmvCardDataResult)] = {
            false, [](const Event& e) {
                const bool b = e.B();
                const auto tlv = e.S1();
                // Card data is shown by its length only.
                e.queue("isSuccess: " + d01(b) + ", tlv: <" + std::to_string(tlv.size()) + " chars>",
                        [b, tlv](Delegate& d) {
                            // The delegate receives the whole text; the shortening applies to the
                            // line alone.
                            CALL("onReturnEmvCardDataResult:tlv:", onReturnEmvCardDataResultTlv(b, tlv));
                        });
            }};
        t[at(E::PS_onReturnEmvCardNumber)] = {
            false, [](const Event& e) {
                const bool b = e.B();
                const auto number = e.S1();
                // Masked here: the log's own masker only finds numbers whose check digit holds.
                e.queue("isSuccess: " + d01(b) + ", cardNumber: " + maskedCardNumber(number),
                        [b, number](Delegate& d) {
                            // The number goes to the application unmasked, so any log or screen of
                            // its own must do its own masking.
                            CALL("onReturnEmvCardNumber:cardNumber:",
                                 onReturnEmvCardNumberCardNumber(b, number));
                        });
            }};
        // Generic like the two log rows below: the balance and the logs reach the delegate but not
        // the debug line.
        t[at(E::PS_onReturnEmvCardBalance)] =
            stringRow("onReturnEmvCardBalance:", &Delegate::onReturnEmvCardBalance);
        t[at(E::PS_onReturnEmvTransactionLog)] =
            arrayRow("onReturnEmvTransactionLog:", &Delegate::onReturnEmvTransactionLog);
        t[at(E::PS_onReturnEmvLoadLog)] = arrayRow("onReturnEmvLoadLog:", &Delegate::onReturnEmvLoadLog);
        t[at(E::PS_onReturnPhoneNumber)] = {true, [](const Event& e) {
                                                const auto v = e.E();
                                                const auto s = e.S1();
                                                e.queue({}, [v, s](Delegate& d) {
                                                    CALL("onReturnPhoneNumber:phoneNumber:",
                                                         onReturnPhoneNumberPhoneNumber(v, s));
                                                });
                                            }};

        // Settings, CA public keys and EMV reports.
        t[at(E::PS_onReturnReadTerminalSettingResult)] =
            settingsRow("onReturnReadTerminalSettingResult:", &Delegate::onReturnReadTerminalSettingResult);
        t[at(E::PS_onReturnReadAIDResult)] =
            settingsRow("onReturnReadAIDResult:", &Delegate::onReturnReadAIDResult);
        t[at(E::PS_onReturnUpdateAIDResult)] =
            settingsRow("onReturnUpdateAIDResult:", &Delegate::onReturnUpdateAIDResult);
        t[at(E::PS_onReturnUpdateTerminalSettingResult)] =
            enumRow("onReturnUpdateTerminalSettingResult:", &Delegate::onReturnUpdateTerminalSettingResult,
                    "TerminalSettingStatus", &Names::getTerminalSettingStatusString);
        // Several settings at once: the status, and on failure each refused tag's own status.
        t[at(E::PS_onReturnUpdateTerminalSettingsResult)] = {
            false, [](const Event& e) {
                const std::uint64_t v = e.E();
                // The overall status is not in these data: dispatch removes the EnumValue1 entry,
                // so the status reaches the delegate as the first argument only.
                const Value data = e.settings;
                e.queue("TerminalSettingStatus: " + Names::getTerminalSettingStatusString(v) +
                            ", data: " + e.shown(data),
                        [v, data](Delegate& d) {
                            CALL("onReturnUpdateTerminalSettingsResult:data:",
                                 onReturnUpdateTerminalSettingsResultData(v, data));
                        });
            }};
        // The true at the end takes the converted settings; on failure the data then hold public
        // status values and on success the settings themselves.
        t[at(E::PS_onReturnReadGprsSettingsResult)] =
            boolDictRow("onReturnReadGprsSettingsResult:data:", &Delegate::onReturnReadGprsSettingsResultData,
                        "%d", true);
        t[at(E::PS_onReturnUpdateGprsSettingsResult)] = boolDictRow(
            "onReturnUpdateGprsSettingsResult:data:", &Delegate::onReturnUpdateGprsSettingsResultData, "%d",
            true);
        t[at(E::PS_onReturnReadWiFiSettingsResult)] =
            boolDictRow("onReturnReadWiFiSettingsResult:data:", &Delegate::onReturnReadWiFiSettingsResultData,
                        "%d", true);
        t[at(E::PS_onReturnUpdateWiFiSettingsResult)] = boolDictRow(
            "onReturnUpdateWiFiSettingsResult:data:", &Delegate::onReturnUpdateWiFiSettingsResultData, "%d",
            true);
        t[at(E::PS_onReturnCAPKList)] = arrayRow("onReturnCAPKList:", &Delegate::onReturnCAPKList);
        t[at(E::PS_onReturnCAPKDetail)] = {true, [](const Event& e) {
                                               // The key record stays wrapped in std::any, so the
                                               // delegate has to cast it to the type the controller
                                               // stored. An empty one stands for nil, and a cast
                                               // that expects a value must allow for it.
                                               const std::any record = e.O();
                                               e.queue({}, [record](Delegate& d) {
                                                   CALL("onReturnCAPKDetail:", onReturnCAPKDetail(record));
                                               });
                                           }};
        t[at(E::PS_onReturnCAPKLocation)] =
            stringRow("onReturnCAPKLocation:", &Delegate::onReturnCAPKLocation, "location");
        t[at(E::PS_onReturnUpdateCAPKResult)] =
            boolRow("onReturnUpdateCAPKResult:", &Delegate::onReturnUpdateCAPKResult, "isSuccess %d");
        t[at(E::PS_onReturnRemoveCAPKResult)] =
            boolRow("onReturnRemoveCAPKResult:", &Delegate::onReturnRemoveCAPKResult, "isSuccess %d");
        t[at(E::PS_onReturnEmvReportList)] =
            dictRow("onReturnEmvReportList:", &Delegate::onReturnEmvReportList);
        t[at(E::PS_onReturnEmvReport)] = stringRow("onReturnEmvReport:", &Delegate::onReturnEmvReport);

        // Printing.
        t[at(E::PS_onRequestPrintData)] = {
            false, [](const Event& e) {
                const auto i = e.I();
                const bool b = e.B();
                // With index 2 and no reprint the line reads "index: 2, isReprint: 0".
                e.queue("index: " + std::to_string(i) + ", isReprint: " + d01(b), [i, b](Delegate& d) {
                    CALL("onRequestPrintData:isReprint:", onRequestPrintDataIsReprint(i, b));
                });
            }};
        t[at(E::PS_onWaitingReprintOrPrintNext)] =
            plain("onWaitingReprintOrPrintNext", &Delegate::onWaitingReprintOrPrintNext);
        t[at(E::PS_onPrintDataEnd)] = plain("onPrintDataEnd", &Delegate::onPrintDataEnd);
        t[at(E::PS_onPrintDataCancelled)] = plain("onPrintDataCancelled", &Delegate::onPrintDataCancelled);
        t[at(E::PS_onReturnPrintResult)] = enumRow("onReturnPrintResult:", &Delegate::onReturnPrintResult,
                                                   "PrintResult", &Names::getPrintResultString);

        // Session.
        t[at(E::PS_onSessionInitialized)] = plain("onSessionInitialized", &Delegate::onSessionInitialized);
        t[at(E::PS_onSessionReset)] = plain("onSessionReset", &Delegate::onSessionReset);
        t[at(E::PS_onSessionError)] = {
            false, [](const Event& e) {
                const auto v = e.E();
                const auto s = e.S1();
                // The error is logged as a number, not a name. The cast to signed prints a missing
                // value as -1.
                e.queue(
                    "sessionError: " + std::to_string(static_cast<std::int64_t>(v)) + ", errorMessage: " + s,
                    [v, s](Delegate& d) {
                        CALL("onSessionError:errorMessage:", onSessionErrorErrorMessage(v, s));
                    });
            }};

        // Links.
        t[at(E::PS_onAudioPlugged)] =
            namedAtDispatch("onAudioDevicePlugged", &Delegate::onAudioDevicePlugged, "onAudioDevicePlugged");
        t[at(E::PS_onAudioUnplugged)] = namedAtDispatch(
            "onAudioDeviceUnplugged", &Delegate::onAudioDeviceUnplugged, "onAudioDeviceUnplugged");
        t[at(E::PS_onAudioNoDeviceDetected)] = namedAtDispatch(
            "onNoAudioDeviceDetected", &Delegate::onNoAudioDeviceDetected, "onNoAudioDeviceDetected");
        t[at(E::PS_onAudioInterrupted)] = plain("onAudioInterrupted", &Delegate::onAudioInterrupted);
        t[at(E::PS_onBTScanStopped)] = plain("onBTScanStopped", &Delegate::onBTScanStopped);
        t[at(E::PS_onBTScanTimeout)] = plain("onBTScanTimeout", &Delegate::onBTScanTimeout);
        t[at(E::PS_onRequestEnableBluetoothInSettings)] =
            plain("onRequestEnableBluetoothInSettings", &Delegate::onRequestEnableBluetoothInSettings);
        t[at(E::PS_onUsbConnected)] = plain("onUsbConnected", &Delegate::onUsbConnected);
        t[at(E::PS_onUsbDisconnected)] = plain("onUsbDisconnected", &Delegate::onUsbDisconnected);
        t[at(E::PS_onReturnEnableBluetoothByAudioResult)] =
            boolRow("onReturnEnableBluetoothByAudioResult:", &Delegate::onReturnEnableBluetoothByAudioResult);
        t[at(E::PS_onBTDeviceListRefresh)] = {
            false, [](const Event& e) {
                const Value found = e.A();
                // The presence of the second array picks one of two operations, so one event
                // causes one scan report. The test is on the slot itself, as A2 would give an
                // empty array for a missing one too.
                if (e.slot(kEmvDevice3_Wrapper_ArrayData2)) {
                    const Value rssi = e.A2();
                    e.queue({}, [found, rssi](Delegate& d) {
                        CALL("onBTReturnScanResults:rssi:", onBTReturnScanResultsRssi(found, rssi));
                    });
                    // Without this return the same devices would be reported a second time through
                    // the one-array form.
                    return;
                }
                // The third argument replaces the event's key as log head, so the line carries the
                // name of the operation that is called.
                e.queue(
                    "foundDevices: " + e.shown(found),
                    [found](Delegate& d) { CALL("onBTReturnScanResults:", onBTReturnScanResults(found)); },
                    "onBTReturnScanResults");
            }};
        // The v2 and v4 lists go to the same operation as the common one. Both rows are generic,
        // and dispatch takes the version out of the head it logs.
        t[at(E::PS_onBTv2DeviceListRefresh)] =
            arrayRow("onBTReturnScanResults:", &Delegate::onBTReturnScanResults);
        t[at(E::PS_onBTv4DeviceListRefresh)] =
            arrayRow("onBTReturnScanResults:", &Delegate::onBTReturnScanResults);
        t[at(E::PS_onBTv2ScanTimeout)] = plain("onBTScanTimeout", &Delegate::onBTScanTimeout);
        t[at(E::PS_onBTv4ScanTimeout)] = plain("onBTScanTimeout", &Delegate::onBTScanTimeout);
        t[at(E::PS_onBTv4ConnectTimeout)] = plain("onBTConnectTimeout", &Delegate::onBTConnectTimeout);
        t[at(E::PS_onBTConnected)] = {
            false, [](const Event& e) {
                // A delivered connection re-arms the report of the next disconnection.
                e.kc.controller()->cmdTempData()->with(
                    [](auto& f) { f.isAllowToTriggerOnBTDisconnected = true; });
                // The flag above is set during dispatch and not in the queued call, so a
                // disconnection dispatched right afterwards already finds the gate open.
                const std::any device = e.O();
                e.queue(std::string("device: <object>, KespaControllerVersion: ") + e.kc.getApiVersion() +
                            ", firmwareVersion: " + e.firmwareVersion(),
                        [device](Delegate& d) { CALL("onBTConnected:", onBTConnected(device)); });
            }};
        t[at(E::PS_onBTv2Connected)] = {
            true, [](const Event& e) {
                const std::any device = e.O();
                e.queue({}, [device](Delegate& d) { CALL("onBTConnected:", onBTConnected(device)); });
            }};
        t[at(E::PS_onBTv4Connected)] = {
            false, [](const Event& e) {
                // The device is held as std::any, which has no text form, hence the fixed
                // "<object>" in the line.
                const std::any device = e.O();
                e.queue("device: <object>, firmwareVersion: " + e.firmwareVersion(),
                        [device](Delegate& d) { CALL("onBTConnected:", onBTConnected(device)); });
            }};
        t[at(E::PS_onBTDisconnected)] = {
            false, [](const Event& e) {
                // Reached only if dispatch let the disconnection through the gate, so a suppressed
                // repeat leaves no line either.
                e.lineNow(e.key);
                e.queue({}, [](Delegate& d) { CALL("onBTDisconnected", onBTDisconnected()); });
            }};
        t[at(E::PS_onBTv4Disconnected)] = plain("onBTDisconnected", &Delegate::onBTDisconnected);
        return t;
    }());
    return table;
}

// The settings events whose data hold a status per setting.
bool isStatusSettingsEvent(E event) {
    // Read terminal settings and read AID are left out on purpose of the test in dispatch: their
    // data mix setting values with status numbers and are converted entry by entry. A new event
    // with one status per setting has to be added here as well as to the table.
    return event == E::PS_onReturnReadGprsSettingsResult || event == E::PS_onReturnUpdateGprsSettingsResult ||
           event == E::PS_onReturnReadWiFiSettingsResult || event == E::PS_onReturnUpdateWiFiSettingsResult ||
           event == E::PS_onReturnUpdateAIDResult || event == E::PS_onReturnUpdateTerminalSettingsResult;
}

}  // namespace

// Stops standard exceptions from the accessors, the conversion or a row before they reach the
// engine; the event is then lost apart from the error line. Delegate calls run later from the main
// queue and are outside this try, so an exception thrown by the application is not caught here.
void KespaController::onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) {
    // Declared outside the try so that the handler can print it; it is still empty if building the
    // key is what failed.
    std::string key;
    try {
        key = eventKeyOf(dict);
        dispatch(dict);
    } catch (const std::exception& ex) {
        vplatform::log(
            vplatform::LogLevel::Error, "KespaController",
            std::string("\u274CError at -[KespaController onEmvDeviceGenericCallback:] - exception: ") +
                ex.what() + " (" + key + ")");
    }
}

// The steps depend on their order: the gate comes first so that a suppressed disconnection leaves
// no trace, then the generic line, then the test for a delegate, then the settings conversion, and
// last the row, which reads the converted settings.
void KespaController::dispatch(const EmvDevice3_EventDict& dict) {
    // The Event below keeps a reference to this string, so it has to outlive the row's run.
    const std::string key = eventKeyOf(dict);
    // An event that the enumeration does not know gives an empty optional. It compares unequal to
    // each value below, finds no row and ends after its head line.
    const std::optional<E> event = dict.unifiedEvent();
    // Both kinds of disconnection share one flag. If a link reports PS_onBTv4Disconnected and then
    // PS_onBTDisconnected, the first passes and the second stops here.
    if (event == E::PS_onBTDisconnected || event == E::PS_onBTv4Disconnected) {
        // One report per connection or request: the gate closes as a disconnection passes.
        const bool allowed = controller_->cmdTempData()->with([](auto& f) {
            // The old value has to be saved before the flag is cleared, and both happen within one
            // with call.
            const bool was = f.isAllowToTriggerOnBTDisconnected;
            f.isAllowToTriggerOnBTDisconnected = false;
            return was;
        });
        // Returns before any logging, and before the test for a delegate. The flag is thus used up
        // by a disconnection even when no delegate is set to hear of it.
        if (!allowed) return;
    }
    const Row* row = event ? &rows()[at(*event)] : nullptr;
    // An unfilled table entry has an empty run, and calling it would throw. It is treated as no
    // row before the generic flag is read, as that flag has no meaning in such an entry.
    if (row && !row->run) row = nullptr;
    // Events without a row still get their head line, so they can be seen in the log although no
    // delegate call follows.
    if (!row || row->generic) {
        std::string head = key;
        // Only the copy for the log is changed: "onBTv4Disconnected" is shown as
        // "onBTDisconnected", while the enum conversion goes on using the real key.
        replaceAll(head, "onBTv2", "onBT");
        replaceAll(head, "onBTv4", "onBT");
        debugLine(head, {}, true);
    }
    // Rows run only with a delegate set. This covers their own side effects too, such as the
    // connectivity answer and the re-arming of the disconnect flag.
    if (!delegate()) return;

    // Borrows the event and the key, which is enough as the row finishes before this method
    // returns.
    Event e{*this, dict, key, Value::object()};
    const bool perStatus = event && isStatusSettingsEvent(*event);
    if (perStatus || event == E::PS_onReturnReadTerminalSettingResult ||
        event == E::PS_onReturnReadAIDResult) {
        // Works on a copy, so the event itself keeps the controller's values.
        Value copy = e.D();
        // This entry is the status of the whole operation, not a setting. It goes before the loop,
        // so that the loop sees nothing but settings.
        if (perStatus) copy.erase(kEmvDevice3_Wrapper_EnumValue1);
        // On failure each entry holds the public status of its setting.
        if (!perStatus || !e.B()) {
            EmvDevice3_EventDict view;
            // The accessor takes an event and looks a key up in its values, so the settings are
            // dressed up as an event. The view has its own copy and does not change while the loop
            // writes to the other one.
            view.values = copy;
            for (auto it = copy.begin(); it != copy.end(); ++it) {
                // In the two read events a number is a status, and text or any other type is a
                // setting's value that must stay as it is. For a failed status event each entry is
                // converted, whatever its type.
                if (!perStatus && !it.value().is_number()) continue;
                // Replaces the value in place and adds or removes no key, so the iterator stays
                // valid. A setting that held a controller status now holds the public one, and a
                // text next to it in a read result is unchanged.
                it.value() = convertGlobalEnumToKespaEnumCallFrom(
                    controller_->getDictData_EmvDevice3_GlobalEnumKeyName(view, it.key()), key);
            }
        }
        // For the read events the entry is removed after the loop, so in both cases the delegate's
        // data are free of it.
        if (!perStatus) copy.erase(kEmvDevice3_Wrapper_EnumValue1);
        e.settings = std::move(copy);
    }
    if (!row) return;
    // Runs the row at once on the calling thread; what it queues reaches the delegate later, after
    // this method may have returned.
    row->run(e);
}

}  // namespace draviton
