#include "platform/core/log_masking.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace vplatform {

namespace {

constexpr std::size_t kMinCardDigits = 13;
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kMinTrackPanDigits = 12;
// A number split into groups of this many digits (so six at most in the longest number); or any groups
// from a digit that starts card numbers.
constexpr std::size_t kMinGroupDigits = 3;
constexpr std::size_t kMaxGroupDigits = 8;
constexpr std::size_t kMaxTrack1Name = 26;
// A masked card number keeps at least its last four digits.
constexpr std::size_t kMinMaskedPanDigits = 4;
constexpr std::size_t kKeptFirstDigits = 6;
constexpr std::size_t kKeptLastDigits = 4;

// How a missing value is written in a line ("%@" of nil): it stays, as a JSON null does.
constexpr std::string_view kNullText = "(null)";

// Words that come before the credentials in an authorization value ("Bearer <token>").
constexpr std::array<std::string_view, 4> kAuthSchemes = {"bearer", "basic", "digest", "token"};

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDecimalDigit(c) || isLetter(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isGroupSeparator(char c) { return c == ' ' || c == '-' || c == '+'; }
// The digits card numbers start with.
bool startsCardNumbers(char c) { return c >= '1' && c <= '6'; }
// What stands for a hidden digit of a masked card number; a pad writes "F" in hex.
bool isHiddenDigit(char c) { return c == '*' || c == 'X' || c == 'x' || c == '#'; }
bool isPanMask(char c) { return isHiddenDigit(c) || c == 'F' || c == 'f'; }

// Where an unquoted value ends.
bool endsBareValue(char c) {
    static constexpr std::string_view kEnds = " \t\r\n&,;)]}\"'\\<>";
    return kEnds.find(c) != std::string_view::npos;
}

// Whether a name reads as `word` (lower case) once folded as secret names are: letter case and
// characters other than letters and digits left out.
bool foldsTo(std::string_view name, std::string_view word) {
    std::size_t at = 0;
    for (const char c : name) {
        if (!isAlnum(c)) continue;
        if (at == word.size() || word[at] != lower(c)) return false;
        ++at;
    }
    return at == word.size();
}

// The field that holds a card summary ({"First6", "Last4", "Type", "ExpDate", "Name"}), and the field of
// it that names the cardholder, a name too common to be secret anywhere else.
bool namesCardSummary(std::string_view name) { return foldsTo(name, "cardinfo"); }
bool namesCardholder(std::string_view name) { return foldsTo(name, "name"); }
// A field that holds a card number, which a layer may show masked to its ends.
bool namesCardNumber(std::string_view name) {
    return foldsTo(name, "pan") || foldsTo(name, "card") || foldsTo(name, "cardno") ||
           foldsTo(name, "cardnumber");
}

// "%41" reads as "A". Only ASCII is decoded: "%B4" in track 1 ("%B4111...") is its start sentinel and
// format code, not an escape.
std::optional<char> escapeAt(std::string_view line, std::size_t i) {
    if (line[i] != '%' || i + 2 >= line.size()) return std::nullopt;
    const int high = hex::digitValue(line[i + 1]);
    const int low = hex::digitValue(line[i + 2]);
    if (high < 0 || low < 0 || high >= 8) return std::nullopt;
    return static_cast<char>(high * 16 + low);
}

bool holdsEscapes(std::string_view line) {
    for (std::size_t i = line.find('%'); i != std::string_view::npos; i = line.find('%', i + 1)) {
        if (escapeAt(line, i)) return true;
    }
    return false;
}

// The line as it reads once percent-decoded: one unit per character, each with the bytes [begin, end)
// of the line it came from. A line without escapes is read in place.
class Units {
  public:
    explicit Units(std::string_view line) : line_(line) {
        if (holdsEscapes(line)) decode();
    }

    std::size_t size() const { return plain() ? line_.size() : decoded_.size(); }
    char operator[](std::size_t i) const { return plain() ? line_[i] : decoded_[i].c; }
    std::size_t begin(std::size_t i) const { return plain() ? i : decoded_[i].begin; }
    std::size_t end(std::size_t i) const { return plain() ? i + 1 : decoded_[i].end; }
    bool encoded(std::size_t i) const { return !plain() && decoded_[i].end - decoded_[i].begin > 1; }

    // Units [from, to) as text: a view of the line itself when it holds no escapes, else `scratch`.
    std::string_view text(std::size_t from, std::size_t to, std::string& scratch) const {
        if (plain()) return line_.substr(from, to - from);
        scratch.clear();
        for (std::size_t i = from; i < to; ++i) scratch.push_back(decoded_[i].c);
        return scratch;
    }

  private:
    struct Unit {
        char c;
        std::size_t begin;
        std::size_t end;
    };

    bool plain() const { return decoded_.empty(); }

    void decode() {
        decoded_.reserve(line_.size());
        for (std::size_t i = 0; i < line_.size();) {
            if (const auto c = escapeAt(line_, i)) {
                decoded_.push_back({*c, i, i + 3});
                i += 3;
            } else {
                decoded_.push_back({line_[i], i, i + 1});
                ++i;
            }
        }
    }

    std::string_view line_;
    std::vector<Unit> decoded_;
};

struct Replacement {
    std::size_t firstUnit;  // units [firstUnit, endUnit), bytes [begin, end) of the line
    std::size_t endUnit;
    std::size_t begin;
    std::size_t end;
    std::string text;
};

class Masker {
  public:
    explicit Masker(std::string_view line) : line_(line), u_(line) {}

    std::string run() {
        maskSecretFields();
        maskCardNumbers();
        maskOtherPlacesOfMaskedNumbers();
        maskTracksOfMaskedNumbers();
        return apply();
    }

  private:
    void replace(std::size_t firstUnit, std::size_t endUnit, std::string text) {
        replacements_.push_back(
            {firstUnit, endUnit, u_.begin(firstUnit), u_.end(endUnit - 1), std::move(text)});
    }

    // --- fields whose name marks a secret

    void maskSecretFields() {
        const std::size_t n = u_.size();
        // Units before this one lie inside a card summary.
        std::size_t summaryEnd = 0;
        std::size_t k = 0;
        while (k < n) {
            if (!isNameChar(u_[k]) || (k > 0 && isNameChar(u_[k - 1]))) {
                ++k;
                continue;
            }
            const std::size_t first = k;
            while (k < n && isNameChar(u_[k])) ++k;
            // Only a name with a value after it is worth reading.
            const std::size_t separator = separatorAfter(k);
            if (separator == n) continue;
            const std::string_view name = u_.text(first, k, scratch_);
            if (namesCardSummary(name)) {
                // One inside another is read as part of it, its value not read again: a line of them
                // costs its length, not its length squared.
                if (first >= summaryEnd) summaryEnd = valueSpan(separator).second;
                continue;
            }
            if (!isSecretFieldName(name) && !(first < summaryEnd && namesCardholder(name))) continue;
            const auto [from, to] = valueSpan(separator);
            if (from < to && !showsNoSecret(name, from, to)) replace(from, to, std::string(kLogMask));
            k = std::max(k, to);
        }
    }

    // A null, or what some layer showed in place of the value of the field `name`: its length, or a
    // card number masked to its ends.
    bool showsNoSecret(std::string_view name, std::size_t from, std::size_t to) const {
        return sameWord(from, to, "null") || spellsAt(from, kNullText) || showsOnlyALength(from, to) ||
               (namesCardNumber(name) && isMaskedCardNumber(from, to));
    }

    // "476173******0010", "************0010": no more than the first six and the last four digits.
    bool isMaskedCardNumber(std::size_t from, std::size_t to) const {
        if (to - from < kMinTrackPanDigits || to - from > kMaxCardDigits) return false;
        std::size_t p = from;
        while (p < to && p - from < kKeptFirstDigits && isDecimalDigit(u_[p])) ++p;
        const std::size_t maskFrom = p;
        while (p < to && isHiddenDigit(u_[p])) ++p;
        const std::size_t maskEnd = p;
        while (p < to && isDecimalDigit(u_[p])) ++p;
        return p == to && maskEnd > maskFrom && to - maskEnd <= kKeptLastDigits;
    }

    // "<16 chars>", "<8 bytes>".
    bool showsOnlyALength(std::size_t from, std::size_t to) const {
        if (to - from < 4 || u_[from] != '<' || u_[to - 1] != '>') return false;
        std::size_t p = from + 1;
        while (p < to && isDecimalDigit(u_[p])) ++p;
        if (p == from + 1 || p == to || u_[p] != ' ') return false;
        return sameWord(p + 1, to - 1, "chars") || sameWord(p + 1, to - 1, "bytes");
    }

    bool sameWord(std::size_t from, std::size_t to, std::string_view word) const {
        if (to - from != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (lower(u_[from + i]) != word[i]) return false;
        }
        return true;
    }

    // Whether the units from `at` on read `text`.
    bool spellsAt(std::size_t at, std::string_view text) const {
        if (at + text.size() > u_.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (u_[at + i] != text[i]) return false;
        }
        return true;
    }

    // The ":" or "=" after a name ending at `p`, past the name's closing quote (plain or escaped) and
    // blanks; n when there is none.
    std::size_t separatorAfter(std::size_t p) const {
        const std::size_t n = u_.size();
        for (std::size_t quotes = 0; p < n && quotes < 3 && (u_[p] == '"' || u_[p] == '\'' || u_[p] == '\\');
             ++quotes)
            ++p;
        while (p < n && isSpaceOrTab(u_[p])) ++p;
        return p < n && (u_[p] == ':' || u_[p] == '=') ? p : n;
    }

    // The value after the separator. Its end is found at the separator's level: in "p=a%26b" the "&" is
    // part of the value, in "%22k%22%3A1%2C" the "," ends it.
    std::pair<std::size_t, std::size_t> valueSpan(std::size_t separator) const {
        const std::size_t n = u_.size();
        const bool level = u_.encoded(separator);
        auto ends = [&](std::size_t i, char c) { return u_[i] == c && (!u_.encoded(i) || level); };
        std::size_t p = separator + 1;
        while (p < n && isSpaceOrTab(u_[p])) ++p;
        if (p >= n) return {p, p};
        const char c = u_[p];
        if (c == '\\' && p + 1 < n && u_[p + 1] == '"') {
            // A quoted value inside a JSON string: it ends at the next escaped quote.
            std::size_t e = p + 2;
            while (e < n && !(u_[e] == '\\' && e + 1 < n && u_[e + 1] == '"')) ++e;
            return {p + 2, e};
        }
        if (c == '"' || c == '\'') {
            std::size_t e = p + 1;
            while (e < n && !ends(e, c)) e += u_[e] == '\\' && e + 1 < n ? 2 : 1;
            return {p + 1, std::min(e, n)};
        }
        if (c == '{' || c == '[') return {p, structureEnd(p)};
        auto endsBare = [&](std::size_t i) { return endsBareValue(u_[i]) && (!u_.encoded(i) || level); };
        std::size_t e = p;
        while (e < n && !endsBare(e)) ++e;
        // "Bearer <credentials>": the credentials are the secret, not the scheme's name.
        for (const auto scheme : kAuthSchemes) {
            if (sameWord(p, e, scheme) && e + 1 < n && u_[e] == ' ' && !endsBare(e + 1)) {
                ++e;
                while (e < n && !endsBare(e)) ++e;
                break;
            }
        }
        return {p, e};
    }

    // Past the bracket that closes the one at `p`, or the end of the line.
    std::size_t structureEnd(std::size_t p) const {
        std::size_t depth = 0;
        bool inString = false;
        for (std::size_t e = p; e < u_.size(); ++e) {
            const char c = u_[e];
            if (inString) {
                if (c == '\\') {
                    ++e;
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return e + 1;
            }
        }
        return u_.size();
    }

    // --- card numbers and track data

    struct Group {
        std::size_t first;  // units [first, end) are digits
        std::size_t end;
        std::size_t digits() const { return end - first; }
    };

    std::size_t digitsFrom(std::size_t p) const {
        while (p < u_.size() && isDecimalDigit(u_[p])) ++p;
        return p;
    }

    Group groupAt(std::size_t first) const { return {first, digitsFrom(first)}; }

    // The group joined to `g` by one separator; none when `g` ends its chain.
    std::optional<Group> nextInChain(const Group& g) const {
        const std::size_t p = g.end;
        if (p + 1 < u_.size() && isGroupSeparator(u_[p]) && isDecimalDigit(u_[p + 1])) return groupAt(p + 1);
        return std::nullopt;
    }

    // Chains of digit groups, each read once from its start.
    void maskCardNumbers() {
        const std::size_t n = u_.size();
        std::size_t k = 0;
        while (k < n) {
            if (!isDecimalDigit(u_[k])) {
                ++k;
                continue;
            }
            const Group first = groupAt(k);
            Group last = first;
            while (const auto next = nextInChain(last)) last = *next;
            k = last.end;
            // The chain's last number may start track data: the groups before it are read without it.
            std::size_t stop = n;
            if (const std::size_t trackEnd = trackDataEnd(last); trackEnd != 0) {
                replace(last.first, trackEnd,
                        maskedNumber(last.first, last.end) + u_[last.end] + std::string(kLogMask));
                found_.push_back(digitsOf(last.first, last.end));
                stop = last.first;
                k = trackEnd;
            }
            if (first.first < stop) maskChain(first, stop);
        }
    }

    // From each group on, the longest run of groups that reads as a card number; a group that starts
    // none is looked into.
    void maskChain(Group g, std::size_t stop) {
        for (;;) {
            Group read = g;
            if (const auto number = cardNumberFrom(g, stop)) {
                maskNumber(g.first, number->end);
                read = *number;
            } else {
                maskInsideRun(g);
            }
            const auto next = nextInChain(read);
            if (!next || next->first >= stop) return;
            g = *next;
        }
    }

    // The last group of the longest run of groups from `from` on that reads as a card number; none when
    // no run does.
    std::optional<Group> cardNumberFrom(const Group& from, std::size_t stop) const {
        std::optional<Group> best;
        std::size_t total = 0;
        bool splittable = true;
        Group g = from;
        for (std::size_t groups = 1;; ++groups) {
            total += g.digits();
            if (total > kMaxCardDigits) break;
            splittable = splittable && g.digits() >= kMinGroupDigits && g.digits() <= kMaxGroupDigits;
            const bool one = groups == 1 || splittable || startsCardNumbers(u_[from.first]);
            if (total >= kMinCardDigits && one && passesLuhn(from.first, g.end)) best = g;
            const auto next = nextInChain(g);
            if (!next || next->first >= stop) break;
            g = *next;
        }
        return best;
    }

    // Luhn over the digits of units [from, to), separators left out.
    bool passesLuhn(std::size_t from, std::size_t to) const {
        int sum = 0;
        bool twice = false;
        for (std::size_t i = to; i-- > from;) {
            if (!isDecimalDigit(u_[i])) continue;
            int d = u_[i] - '0';
            if (twice && (d *= 2) > 9) d -= 9;
            sum += d;
            twice = !twice;
        }
        return sum % 10 == 0;
    }

    std::string digitsOf(std::size_t from, std::size_t to) const {
        std::string digits;
        for (std::size_t i = from; i < to; ++i) {
            if (isDecimalDigit(u_[i])) digits.push_back(u_[i]);
        }
        return digits;
    }

    // The digits of units [from, to), at least ten of them, written unbroken with all but the first six
    // and last four masked.
    std::string maskedNumber(std::size_t from, std::size_t to) const {
        std::string out = digitsOf(from, to);
        std::fill(out.begin() + kKeptFirstDigits, out.end() - kKeptLastDigits, '*');
        return out;
    }

    void maskNumber(std::size_t from, std::size_t to) {
        replace(from, to, maskedNumber(from, to));
        found_.push_back(digitsOf(from, to));
    }

    // The end of the track data whose card number is `pan`; 0 when none follows it.
    std::size_t trackDataEnd(const Group& pan) const {
        const std::size_t n = u_.size();
        const std::size_t sep = pan.end;
        if (pan.digits() < kMinTrackPanDigits || pan.digits() > kMaxCardDigits || sep >= n) return 0;
        const char c = u_[sep];
        std::size_t p = sep + 1;
        if (c == '^') {
            const std::size_t nameEnd = std::min(n, p + kMaxTrack1Name + 1);
            while (p < nameEnd && u_[p] != '^') ++p;
            if (p >= nameEnd) return 0;
            ++p;
        } else if (c != '=' && c != 'D' && c != 'd') {
            return 0;
        }
        const std::size_t end = digitsFrom(p);
        if (end - p < 4) return 0;
        // Track 2 equivalent data is padded to whole bytes with "F".
        if ((c == 'D' || c == 'd') && end < n && (u_[end] == 'F' || u_[end] == 'f')) return end + 1;
        return end;
    }

    // Inside a run that is no card number as a whole: each span from a digit that starts card numbers
    // on, as long as it can be, left to right without overlap.
    void maskInsideRun(const Group& run) {
        std::size_t p = run.first;
        while (run.end - p >= kMinCardDigits) {
            if (!startsCardNumbers(u_[p])) {
                ++p;
                continue;
            }
            const std::size_t end = p + std::min(kMaxCardDigits, run.end - p);
            if (passesLuhn(p, end)) maskNumber(p, end);
            p = end;
        }
    }

    // A card number found in one place is masked in every other, inside longer runs too. Each run of
    // digits is read once, whatever the number of card numbers found.
    void maskOtherPlacesOfMaskedNumbers() {
        if (found_.empty()) return;
        std::sort(found_.begin(), found_.end());
        found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
        std::vector<bool> masked(u_.size());
        for (const Replacement& r : replacements_)
            std::fill(masked.begin() + r.firstUnit, masked.begin() + r.endUnit, true);
        std::string scratch;
        for (std::size_t k = 0; k < u_.size();) {
            if (!isDecimalDigit(u_[k])) {
                ++k;
                continue;
            }
            const Group run = groupAt(k);
            k = run.end;
            const std::string_view digits = u_.text(run.first, run.end, scratch);
            for (std::size_t at = 0; at + kMinCardDigits <= digits.size(); ++at) {
                const std::size_t length = foundAt(digits, at);
                const auto from = masked.begin() + run.first + at;
                if (length == 0 || std::find(from, from + length, true) != from + length) continue;
                replace(run.first + at, run.first + at + length,
                        maskedNumber(run.first + at, run.first + at + length));
                at += length - 1;
            }
        }
    }

    // The length of a card number found elsewhere that `digits` holds from `at` on; 0 when none.
    std::size_t foundAt(std::string_view digits, std::size_t at) const {
        for (std::size_t length = kMinCardDigits; length <= kMaxCardDigits && at + length <= digits.size();
             ++length) {
            if (std::binary_search(found_.begin(), found_.end(), digits.substr(at, length), std::less<>()))
                return length;
        }
        return 0;
    }

    // Track data whose card number is masked already ("476173******0010=3911201...", a pad's
    // "476173FFFFFF0010D3911..."): the number stays as it is, what follows it (expiry, name, service
    // code, discretionary data) goes.
    void maskTracksOfMaskedNumbers() {
        const std::size_t n = u_.size();
        std::size_t k = 0;
        while (k < n) {
            // Each run is read once from its start: k moves past it whatever it held.
            if (!isDecimalDigit(u_[k]) && !isPanMask(u_[k])) {
                ++k;
                continue;
            }
            std::size_t p = k;
            std::size_t digits = 0;
            while (p < n && (isDecimalDigit(u_[p]) || isPanMask(u_[p])))
                digits += isDecimalDigit(u_[p++]) ? 1 : 0;
            const Group number{k, p};
            if (digits >= kMinMaskedPanDigits && digits < number.digits()) {
                if (const std::size_t trackEnd = trackDataEnd(number); trackEnd != 0) {
                    replace(p + 1, trackEnd, std::string(kLogMask));
                    p = trackEnd;
                }
            }
            k = std::max(p, k + 1);
        }
    }

    // --- output

    std::string apply() {
        if (replacements_.empty()) return std::string(line_);
        std::sort(replacements_.begin(), replacements_.end(),
                  [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
        std::string out;
        out.reserve(line_.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < replacements_.size();) {
            Replacement r = std::move(replacements_[i++]);
            // Spans that overlap become one, masked whole.
            while (i < replacements_.size() && replacements_[i].begin < r.end) {
                r.end = std::max(r.end, replacements_[i++].end);
                r.text = kLogMask;
            }
            out.append(line_.substr(at, r.begin - at));
            out.append(r.text);
            at = r.end;
        }
        out.append(line_.substr(at));
        return out;
    }

    std::string_view line_;
    Units u_;
    std::vector<Replacement> replacements_;
    // The digits of every card number masked so far.
    std::vector<std::string> found_;
    std::string scratch_;
};

// A name that reads as an EMV tag of two or more bytes ("5F20", "0x5f24") whose value the shared tag
// table keeps out of logs. One-byte tags ("5A", "57") are left out: as names they stand for other things
// too ("12:56:03"), and the card numbers and tracks they carry are masked by their form.
bool isMaskedTagName(std::string_view folded) {
    if (folded.size() > 2 && folded[0] == '0' && folded[1] == 'x') folded.remove_prefix(2);
    if (folded.size() < 4 || folded.size() > 8) return false;
    std::uint64_t tag = 0;
    for (const char c : folded) {
        const int digit = hex::digitValue(c);
        if (digit < 0) return false;
        tag = tag << 4 | static_cast<std::uint64_t>(digit);
    }
    return ber::emvSensitiveTags().isMasked(tag);
}

bool isSecretFolded(std::string_view folded) {
    static constexpr std::string_view kParts[] = {
        "key",   "pass",     "token",      "secret",        "track",     "cvv",
        "cvc",   "pinblock", "cardnumber", "authorization", "magstripe", "iccdata",
        "dukpt", "expir",    "expdate",    "cardholder",    "holdername"};
    static constexpr std::string_view kNames[] = {"pan",  "pin",  "cid", "csc",   "cardno",
                                                  "card", "hash", "ksn", "login", "exp"};
    for (const auto part : kParts) {
        if (folded.find(part) != std::string_view::npos) return true;
    }
    for (const auto whole : kNames) {
        if (folded == whole) return true;
    }
    return isMaskedTagName(folded);
}

// Lower case, letters and digits only.
template <class Out>
void fold(std::string_view name, Out& out) {
    for (const char c : name) {
        if (isAlnum(c)) out.push_back(lower(c));
    }
}

// A few characters on the stack.
struct ShortText {
    static constexpr std::size_t kRoom = 64;
    char chars[kRoom];
    std::size_t size = 0;
    void push_back(char c) { chars[size++] = c; }
};

}  // namespace

std::string maskLogLine(std::string_view line) { return Masker(line).run(); }

bool isSecretFieldName(std::string_view name) {
    // Names are short: folded on the stack, so that asking about one allocates nothing.
    if (name.size() <= ShortText::kRoom) {
        ShortText folded;
        fold(name, folded);
        return isSecretFolded(std::string_view(folded.chars, folded.size));
    }
    std::string folded;
    fold(name, folded);
    return isSecretFolded(folded);
}

bool isLuhnValid(std::string_view digits) {
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it < '0' || *it > '9') return false;
        int d = *it - '0';
        if (doubled) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

}  // namespace vplatform
