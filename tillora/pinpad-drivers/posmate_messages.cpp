/*
 * Builds the message texts sent to the PIN pad and takes its messages apart; STX, ETX and LRC are
 * not added here. Answers to a PIN pad message start with that message's own first three
 * characters, copied by answerHeader(), while messages the driver starts carry a fixed three-digit
 * prefix. Most variable fields end with kPosMateFs, and an empty one keeps its separator so that
 * later fields hold their place. Supplementary data takes two steps: getSupplementaryMessage()
 * asks for a tag list, and getSupplementaryResponse() matches the values to tags by position
 * alone, so both need the same list in the same order.
 */
#include "tillora/pinpad-drivers/posmate_messages.h"

#include <array>
#include <ctime>

#include "tillora/common/delegate_callback.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// Strips spaces only, not tabs or other white space; a text made only of spaces becomes empty.
std::string posMateTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// An unset property adds no characters and no padding, so in a run of fields without separators
// the ones after it move left.
std::string posMateText(const OptionalText& text) { return text.value_or(std::string()); }

// Writes the text when it is set and not empty; the separators around it are the caller's.
void posMateOptional(std::string& out, const OptionalText& text, std::size_t keep = std::string::npos) {
    // keep cuts the text to the width of its field: "051" with keep 2 writes "05".
    if (text && !text->empty()) out += text->substr(0, keep);
}

// The table built from these rows is indexed by the reason number, so the order of its rows is
// part of the mapping: reason 13 gives 5078 and reason 19 gives 5088. The codes are not
// consecutive, so they can't be computed from the reason.
struct PosMateTerminationRow {
    long code;
    const char* text;
};

// Reasons 00 to 20 of a terminate request.
constexpr std::array<PosMateTerminationRow, 21> kPosMateTerminations{{
    {5065, "(PosMate) General Failure"},
    {5066, "(Chip) Application Selection Failure"},
    {5067, "(Chip) Initiate Application Processing Failure"},
    {5068, "(Chip) Read Application Data Failure"},
    {5069, "(Chip) Offline Data Authentication Failure"},
    {5070, "(Chip) Process Restrictions Failure"},
    {5071, "(Chip) Terminal Risk Management Failure"},
    {5072, "(Chip) Cardholder Verification Method Failure"},
    {5073, "(Chip) Terminal Action Analysis Failure"},
    {5074, "(Chip) Card Action Analysis Failure"},
    {5075, "(Chip) Completion Failure"},
    {5076, "(EPOS) Transaction Terminated"},
    {5077, "(Chip) No Answer To Reset"},
    {5078, "(Swipe) Read Failure"},
    {5079, "(Chip) Card Removed"},
    {5080, "(PosMate) User Cancelled"},
    {5081, "(Chip) No Supported Applications"},
    {5082, "(Chip) Card Blocked"},
    {5083, "(Chip) Read Failure"},
    {5088, "(PosMate) Cardholder Action Timed Out"},
    {5089, "(PosMate) DUKPT Key Failure"},
}};

// Rows are found by comparing code, so their order has no effect on the result. A row whose update
// is 0 supplies a log text but reports no progress.
struct PosMateStatusRow {
    const char* code;
    const char* text;
    std::int32_t update;  // 0: none
};

constexpr std::array<PosMateStatusRow, 30> kPosMateStatuses{{
    {"A0", "Card Entry Prompted", CardEntryPrompted},
    {"A1", "Smartcard Inserted", SmartcardInserted},
    {"A2", "Smartcard Remove Prompted", SmartcardRemovePrompted},
    {"A3", "Smartcard Removed", 0},
    {"A4", "Card Entry Bypassed", CardEntryBypassed},
    {"A5", "Card Entry Timed Out", CardEntryTimedOut},
    {"A6", "Card Entry Aborted", CardEntryAborted},
    {"A7", "Card Swiped", CardSwiped},
    {"A8", "Card Swipe Error", CardSwipeError},
    {"B0", "Application Selection Started", ApplicationSelectionStarted},
    {"B1", "Application Selection Completed", ApplicationSelectionCompleted},
    {"C0", "PIN Entry Started", PinEntryStarted},
    {"C1", "PIN Entry Completed", PinEntryCompleted},
    {"C2", "PIN Entry Aborted", PinEntryAborted},
    {"C3", "PIN Entry Bypassed", PinEntryBypassed},
    {"C4", "PIN Entry Timed Out", PinEntryTimedOut},
    {"C5", "Last PIN Entry", LastPinEntry},
    {"D0", "Amount Confirmation Started", AmountConfirmationStarted},
    {"D1", "Amount Confirmation Completed", AmountConfirmationCompleted},
    {"D2", "Amount Confirmation Aborted", AmountConfirmationAborted},
    {"D3", "Amount Confirmation Bypassed", AmountConfirmationBypassed},
    {"D4", "Amount Confirmation Timed Out", AmountConfirmationTimedOut},
    {"E0", "DCC Selection Started", 0},
    {"E1", "DCC Cardholder Currency Selected", 0},
    {"E2", "DCC Cardholder Currency Not Selected", 0},
    {"E3", "DCC Selection Timed Out", 0},
    {"F0", "Gratuity Entry Started", 0},
    {"F1", "Gratuity Entered", 0},
    {"F2", "Gratuity Not Entered", 0},
    {"F3", "Gratuity Entry Timed Out", 0},
}};

}  // namespace

// ---- tag lists ----
// Never destroyed: a PIN pad's thread may still be reading a card's answer when the app exits.

const PosMateMessages::TagList& PosMateMessages::authorisationTagList() {
    // Built on the first call; C++ runs this initialisation once even when several threads arrive
    // together. The order of the tags is the order in which the values are read back, so inserting
    // or moving one changes both request and parsing.
    static const TagList* const list =
        new TagList{"D7",   "D8",   "5F24", "5F34", "9F02", "9F03", "9F26", "82",   "9F36", "9F37", "95",
                    "9C",   "9F10", "9F06", "9F09", "9F27", "9F34", "9F35", "9B",   "4F",   "9F08", "9F07",
                    "5F28", "9F0D", "9F0E", "9F0F", "9F33", "9A",   "84",   "5F2A", "9F42", "50"};
    return *list;
}

const PosMateMessages::TagList& PosMateMessages::completionTagListSeqNumOne() {
    // The only list here with 5A, whose odd-length values getSupplementaryResponse() pads at the
    // end instead of the front. It has neither D7 nor D8, so it does not depend on secure mode.
    static const TagList* const list = new TagList{
        "9F26", "9F27", "9F10", "9F37", "9F36", "95",   "9A", "9C",   "9F02", "5F2A", "82",   "9F1A", "9F34",
        "9F03", "9B",   "9F0D", "9F0E", "9F0F", "9F12", "50", "9F11", "8A",   "5A",   "5F24", "5F25", "5F34"};
    return *list;
}

PosMateMessages::TagList PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(bool secureMode) {
    TagList list{"D7",   "5F24", "5F34", "9F02", "9F03", "9F26", "82",   "9F36", "9F37", "95",
                 "9C",   "9F10", "9F06", "9F09", "9F27", "9F34", "9F35", "9B",   "4F",   "9F08",
                 "9F07", "5F28", "9F0D", "9F0E", "9F0F", "9F33", "9A",   "84"};
    // D8 goes right after D7, giving D7, D8, 5F24 and so on. The list is returned by value because
    // its content depends on the flag, so the request and the parsing of its answer must be given
    // the same secureMode.
    if (secureMode) list.insert(list.begin() + 1, "D8");
    return list;
}

PosMateMessages::TagList PosMateMessages::completionTagListSeqNumTwoSuplementaryInformation(bool secureMode) {
    TagList list{"D7", "9F26", "9F27", "9F10", "9F12", "50", "9F36", "95", "9B"};
    // The same rule as in the longer list: D8 takes second place, so each later value moves by one
    // position.
    if (secureMode) list.insert(list.begin() + 1, "D8");
    return list;
}

// ---- supplementary data ----

std::string PosMateMessages::answerHeader(std::string_view message) {
    // Copies the two identifier characters and the sequence number as they stand, without checking
    // for digits. A message shorter than three characters gives an equally short header, since
    // readFixed() takes what is left.
    PosMateMessageReader reader(message);
    std::string out(reader.readFixed(2));
    out += reader.readFixed(1);
    return out;
}

std::string PosMateMessages::getSupplementaryMessage(std::string_view current, const TagList& tags) {
    std::string out = answerHeader(current);
    out += '2';
    for (const auto& tag : tags) {
        out += tag;
        // Two-character tags are filled up to four, so the tags need no separator between them.
        // With header "451" and the tags D7 and 5F24 the message is "4512D7005F24".
        if (tag.size() == 2) out += "00";
    }
    return out;
}

PosMateMessages::IccTags PosMateMessages::getSupplementaryResponse(PosMateMessageReader& reader,
                                                                   const TagList& tags, OptionalText* label,
                                                                   OptionalText* preferredName) {
    // The reader must already stand on the first value. One entry comes out for each tag: once the
    // text has run out, the remaining tags get empty values instead of being left out.
    IccTags out;
    out.reserve(tags.size());
    for (const auto& tag : tags) {
        std::string value(reader.readVariable());
        // Hex values need whole pairs, so an odd length is evened out in a way that depends on the
        // tag: 5A gets a trailing F, the two text tags a trailing space, and the others a leading
        // zero, so "5" becomes "05". D7 is left as received.
        if (value.size() % 2 == 1) {
            if (tag == "5A")
                value += 'F';
            else if (tag == "9F12" || tag == "50")
                value += ' ';
            else if (tag != "D7")
                value.insert(value.begin(), '0');
        }
        if (tag == "9F12" || tag == "50") {
            // Either pointer may be null when the caller has no use for that text. The copy is
            // trimmed, which also removes the padding space, while the tag itself keeps the
            // untrimmed value.
            if (OptionalText* keep = tag == "50" ? label : preferredName) *keep = posMateTrimmed(value);
            out.push_back(CEXIccTag::iccTagWithTagTypeValue("0x" + tag, CEXIccTagValueTypeString, value));
        } else {
            out.push_back(CEXIccTag::iccTagWithTagTypeValue("0x" + tag, CEXIccTagValueTypeAsciiHex, value));
        }
        // readVariable() stops on the separator; without this step every following value would
        // read as empty.
        if (!reader.atEnd()) reader.skip();
    }
    return out;
}

// ---- the driver's own messages ----

std::string PosMateMessages::getLevel2InitialisationMessage(TilloraPropertiesImpl& p) {
    // Identifier 12, sequence number 1. From here to the merchant name the fields follow each
    // other without separators, so the widths of the property values decide where each one starts.
    std::string out = "121";
    out += posMateText(p.terminalSerialNumber());
    out += posMateText(p.terminalType());
    out += posMateText(p.countryCode());
    out += posMateText(p.terminalCapabilities());
    out += posMateText(p.terminalAdditionalCapabilities());
    const auto& currency = p.currency();
    out += currency ? currency->numericCode() : std::string();
    // The remainder keeps the exponent to one digit: 2 writes "2". Without a currency the numeric
    // code is left out and the exponent is "0".
    out += std::to_string(currency ? currency->exponent() % 10 : 0);
    out += merchantCategoryField(p.merchantCategoryCode());
    out += merchantNameField(p.merchantNameAddress());
    out += kPosMateFs;
    posMateOptional(out, p.transactionCategoryCode());
    out += kPosMateFs;
    posMateOptional(out, p.timeOut1());
    out += kPosMateFs;
    posMateOptional(out, p.timeOut2());
    out += kPosMateFs;
    posMateOptional(out, p.timeOut3());
    out += kPosMateFs;
    // The PIN goes into the message only when verification asks for it. The separator below is
    // written either way, so the language stays in its own field.
    if (p.isOperatorPinRequiredForVerification()) posMateOptional(out, p.operatorPin());
    out += kPosMateFs;
    posMateOptional(out, p.terminalLanguage());
    return out;
}

std::string PosMateMessages::merchantCategoryField(const OptionalText& code) {
    // Gives exactly four characters: short codes get zeros in front and long ones keep their last
    // four, so "742" becomes "0742", "15411" becomes "5411" and an unset code "0000".
    std::string category = posMateText(code);
    if (category.size() < 4) category.insert(0, 4 - category.size(), '0');
    return category.substr(category.size() - 4);
}

std::string PosMateMessages::merchantNameField(const OptionalText& nameAddress) {
    // Cuts at 32 characters but does not pad; the separator written by the caller marks the end of
    // a shorter name.
    return posMateText(nameAddress).substr(0, 32);
}

std::string PosMateMessages::getStartProcessMessage(const TilloraPropertiesImpl& p) {
    std::string out = "411";
    // One character of process type, then at most two of entry mode. Both may be missing, which
    // leaves the bare "411".
    out += posMateText(p.processType()).substr(0, 1);
    posMateOptional(out, p.posModeEntryCode(), 2);
    return out;
}

std::string PosMateMessages::getInitiateFileDownloadMessage(std::string_view fileName, std::size_t length) {
    // A file name "A.BIN" of length 1200 gives "621A.BIN", FS, "1200", FS, "4". The name is not
    // checked, so it must not contain the separator itself.
    std::string out = "621";
    out += fileName;
    out += kPosMateFs;
    out += std::to_string(length);
    out += kPosMateFs;
    out += '4';
    return out;
}

bool PosMateMessages::getRestartResponse(std::string_view message) {
    PosMateMessageReader reader(message);
    reader.readFixed(3);
    // The character after the header decides. A message that ends before it reads as empty and so
    // counts as false.
    return reader.readFixed(1) == "0";
}

std::optional<PosMateMessages::Information> PosMateMessages::getInformationResponse(
    std::string_view message) {
    PosMateMessageReader reader(message);
    reader.readFixed(3);
    // Any result other than "0", or none at all, gives no information. After a "0" the fields are
    // not checked for length, so a short message can still return a cut or empty serial number or
    // version.
    if (reader.readFixed(1) != "0") return std::nullopt;
    Information info;
    info.serialNumber = std::string(reader.readFixed(8));
    info.softwareVersion = std::string(reader.readVariable());
    return info;
}

std::int32_t PosMateMessages::level2SecureMode(std::string_view message) {
    // Index 4 is past the header and the character after it, which is not looked at here. For
    // "1210ABC", FS, "1" the reader passes over ABC and the separator and returns 1. The rest must
    // be exactly "1"; a longer text or a missing field gives 0.
    PosMateMessageReader reader(message, 4);
    reader.readVariable();
    if (reader.atEnd()) return 0;
    reader.skip();
    return reader.text().substr(reader.index()) == "1" ? 1 : 0;
}

std::int32_t PosMateMessages::loadFileResult(std::string_view message) {
    PosMateMessageReader reader(message, 3);
    const std::string_view digit = reader.readFixed(1);
    // Tests the digit itself instead of using readNumber(), which would turn a missing or wrong
    // character into 0. Here that case is -1 and stays apart from a real 0.
    return digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9' ? digit[0] - '0' : -1;
}

// ---- answers from configuration ----

std::string PosMateMessages::getTransactionAndApplicationDataMessage(
    std::string_view message, TilloraPropertiesImpl& p, const std::string& additionalChecksIcc,
    std::int64_t amount, std::int64_t transactionType, std::chrono::system_clock::time_point now) {
    PosMateMessageReader reader(message, 3);
    // The PIN pad names the chosen application, and the AID selects most of the properties below.
    // The optional is set even when the message holds no AID; it then contains an empty text.
    const OptionalText aid = std::string(reader.readVariable());
    std::string out = answerHeader(message);
    out += '0';
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r() fills the caller's own struct, where localtime() would share one between
    // threads. The stamp is in the device's local time and takes 12 digits and a terminator, which
    // fits the 16 bytes.
    localtime_r(&t, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &local);
    out += stamp;
    out += transactionType == 2 ? "20" : "00";
    // The amount is written without padding, so its separator is what ends it. The second
    // separator closes an empty field.
    out += std::to_string(amount);
    out += kPosMateFs;
    out += kPosMateFs;
    out += "00000000000";
    out += kPosMateFs;
    // Terminal and merchant identifiers share one field with nothing between them, so their widths
    // must come from the configured values. The same holds for the version number and the three
    // TAC values in the next field.
    out += posMateText(p.getTerminalIdentifierAID(aid));
    out += posMateText(p.getMerchantIdentifierAID(aid));
    out += kPosMateFs;
    out += posMateText(p.getApplicationVersionNumber(aid));
    out += posMateText(p.getTACDefault(aid));
    out += posMateText(p.getTACDenial(aid));
    out += posMateText(p.getTACOnline(aid));
    posMateOptional(out, p.getTerminalRiskManagementData(aid));
    out += kPosMateFs;
    // The cuts here and below keep the field to its width, one character for this flag and two for
    // each percentage; an unset value leaves only the separator.
    posMateOptional(out, p.getForceOnline(aid), 1);
    out += kPosMateFs;
    posMateOptional(out, p.getRandomTargetPercentage(aid), 2);
    out += kPosMateFs;
    posMateOptional(out, p.getMaxRandomTargetPercentage(aid), 2);
    out += kPosMateFs;
    posMateOptional(out, p.getRandomThresholdValue(aid));
    out += kPosMateFs;
    posMateOptional(out, p.getFloorLimit(aid));
    out += kPosMateFs;
    posMateOptional(out, p.getTdol(aid));
    out += kPosMateFs;
    posMateOptional(out, p.getDdol(aid));
    out += kPosMateFs;
    posMateOptional(out, p.constraintChecks());
    out += kPosMateFs;
    // The last field, so no separator follows it.
    out += additionalChecksIcc;
    return out;
}

std::string PosMateMessages::getCheckExceptionFileMessage(std::string_view message) {
    return answerHeader(message) + "00";
}

PosMateMessages::Termination PosMateMessages::getTerminateTransactionMessage(std::string_view message) {
    PosMateMessageReader reader(message, 3);
    // Characters that are not digits read as 0, so an unreadable reason is reported as the first
    // row of the table.
    const std::int64_t reason = reader.readNumber(2);
    Termination out;
    out.answer = answerHeader(message) + "0";
    // decimalValue() never returns a negative number, so the upper bound is the only check the
    // index needs. Reason 20 is the last row; 25 takes the other branch and logs "Terminating for
    // unknown reason: 25".
    if (reason < static_cast<std::int64_t>(kPosMateTerminations.size())) {
        out.errorCode = kPosMateTerminations[reason].code;
        out.logText = kPosMateTerminations[reason].text;
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "Terminating for unknown reason: %02d", static_cast<int>(reason));
        out.errorCode = kErrorUnmappedGatewayError;
        out.logText = text;
    }
    return out;
}

PosMateMessages::Status PosMateMessages::getStatusMessage(std::string_view message) {
    PosMateMessageReader reader(message, 3);
    const std::string_view code = reader.readFixed(2);
    Status out;
    out.answer = answerHeader(message) + "0";
    // A linear search over 30 short codes. A message cut before its second code character matches
    // no row and ends up in the unknown case.
    for (const auto& row : kPosMateStatuses) {
        if (code != row.code) continue;
        out.logText = row.text;
        // A zero leaves processUpdate as Status initialises it, so the caller can tell that there
        // is nothing to report.
        if (row.update) out.processUpdate = row.update;
        return out;
    }
    // An unknown status still returns the normal answer, so the PIN pad gets the same reply and
    // only the log text differs.
    out.logText = "Status update for unknown status: 0x" + std::string(code);
    return out;
}

std::string PosMateMessages::getCashbackAmountMessage(std::string_view message) {
    return answerHeader(message) + "0";
}

std::string PosMateMessages::getDccAmountMessage(std::string_view message) {
    std::string out = answerHeader(message) + "0";
    // Two separators with nothing before or between them: both fields are sent empty.
    out += kPosMateFs;
    out += kPosMateFs;
    return out;
}

std::string PosMateMessages::getSwipedTransactionDataMessage(std::string_view message, std::int64_t amount,
                                                             const std::string& additionalChecksSwipe) {
    // The "0" is a character of its own in front of the amount: header "461" and amount 1250 give
    // "46101250", then the separator and the checks.
    std::string out = answerHeader(message) + "0";
    out += std::to_string(amount);
    out += kPosMateFs;
    out += additionalChecksSwipe;
    return out;
}

}  // namespace vendamo
