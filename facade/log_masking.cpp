#include "facade/log_masking.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/core/hex.h"
#include "platform/core/log_masking.h"

namespace vendamo {

namespace {

constexpr std::size_t kMinCardDigits = 13;
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kMinTrackPanDigits = 12;
// A number split into groups: each group this long, at most this many groups.
constexpr std::size_t kMinGroupDigits = 3;
constexpr std::size_t kMaxGroupDigits = 8;
constexpr std::size_t kMaxGroups = 6;
constexpr std::size_t kMaxTrack1Name = 26;
// A masked card number keeps at least its last four digits.
constexpr std::size_t kMinMaskedPanDigits = 4;

// How a missing value is written in a line ("%@" of nil): it stays, as a JSON null does.
constexpr std::string_view kNullText = "(null)";

// Words that come before the credentials in an authorization value ("Bearer <token>").
constexpr std::array<std::string_view, 4> kAuthSchemes = {"bearer", "basic", "digest", "token"};

// One character as it reads once percent-decoded, and the bytes [begin, end) of the line it came from.
struct Unit {
    char c;
    std::size_t begin;
    std::size_t end;
    bool encoded() const { return end - begin > 1; }
};

struct Replacement {
    std::size_t begin;
    std::size_t end;
    std::string text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isGroupSeparator(char c) { return c == ' ' || c == '-' || c == '+'; }
// What stands for a hidden digit of a masked card number; a pad writes "F" in hex.
bool isPanMask(char c) { return c == '*' || c == 'X' || c == 'x' || c == '#' || c == 'F' || c == 'f'; }

// Where an unquoted value ends.
bool endsBareValue(char c) {
    static constexpr std::string_view kEnds = " \t\r\n&,;)]}\"'\\<>";
    return kEnds.find(c) != std::string_view::npos;
}

// "%41" reads as "A". Only ASCII is decoded: "%B4" in track 1 ("%B4111...") is its start sentinel
// and format code, not an escape.
std::vector<Unit> unitsOf(std::string_view line) {
    std::vector<Unit> units;
    units.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '%' && i + 2 < line.size()) {
            const int high = vplatform::hex::digitValue(line[i + 1]);
            const int low = vplatform::hex::digitValue(line[i + 2]);
            if (high >= 0 && low >= 0 && high < 8) {
                units.push_back({static_cast<char>(high * 16 + low), i, i + 3});
                i += 3;
                continue;
            }
        }
        units.push_back({line[i], i, i + 1});
        ++i;
    }
    return units;
}

bool sameWord(const std::vector<Unit>& u, std::size_t from, std::size_t to, std::string_view word) {
    if (to - from != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(u[from + i].c) != word[i]) return false;
    }
    return true;
}

bool passesLuhn(std::string_view digits) {
    int sum = 0;
    bool twice = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice && (d *= 2) > 9) d -= 9;
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

std::string maskedNumber(std::string_view digits) {
    return std::string(digits.substr(0, 6)) + std::string(digits.size() - 10, '*') +
           std::string(digits.substr(digits.size() - 4));
}

class Masker {
  public:
    explicit Masker(std::string_view line) : line_(line), u_(unitsOf(line)) {}

    std::string run() {
        maskSecretFields();
        maskCardNumbers();
        maskTracksOfMaskedNumbers();
        return apply();
    }

  private:
    void replace(std::size_t firstUnit, std::size_t endUnit, std::string text) {
        replacements_.push_back({u_[firstUnit].begin, u_[endUnit - 1].end, std::move(text)});
    }

    // --- fields whose name marks a secret

    void maskSecretFields() {
        const std::size_t n = u_.size();
        std::size_t k = 0;
        while (k < n) {
            if (!isNameChar(u_[k].c) || (k > 0 && isNameChar(u_[k - 1].c))) {
                ++k;
                continue;
            }
            std::size_t end = k;
            std::string name;
            while (end < n && isNameChar(u_[end].c)) name.push_back(u_[end++].c);
            k = end;
            if (!LogMasking::isSecretName(name)) continue;
            const std::size_t separator = separatorAfter(end);
            if (separator == n) continue;
            const auto [from, to] = valueSpan(separator);
            if (from < to && !sameWord(u_, from, to, "null") && !spellsAt(from, kNullText))
                replace(from, to, std::string(LogMasking::kMask));
            k = std::max(k, to);
        }
    }

    // Whether the units from `at` on read `text`.
    bool spellsAt(std::size_t at, std::string_view text) const {
        if (at + text.size() > u_.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (u_[at + i].c != text[i]) return false;
        }
        return true;
    }

    // The ":" or "=" after a name ending at `p`, past the name's closing quote (plain or escaped)
    // and blanks; n when there is none.
    std::size_t separatorAfter(std::size_t p) const {
        const std::size_t n = u_.size();
        for (std::size_t quotes = 0;
             p < n && quotes < 3 && (u_[p].c == '"' || u_[p].c == '\'' || u_[p].c == '\\'); ++quotes)
            ++p;
        while (p < n && isBlank(u_[p].c)) ++p;
        return p < n && (u_[p].c == ':' || u_[p].c == '=') ? p : n;
    }

    // The value after the separator. Its end is found at the separator's level: in "p=a%26b" the
    // "&" is part of the value, in "%22k%22%3A1%2C" the "," ends it.
    std::pair<std::size_t, std::size_t> valueSpan(std::size_t separator) const {
        const std::size_t n = u_.size();
        const bool level = u_[separator].encoded();
        auto ends = [&](std::size_t i, char c) { return u_[i].c == c && (!u_[i].encoded() || level); };
        std::size_t p = separator + 1;
        while (p < n && isBlank(u_[p].c)) ++p;
        if (p >= n) return {p, p};
        const char c = u_[p].c;
        if (c == '\\' && p + 1 < n && u_[p + 1].c == '"') {
            // A quoted value inside a JSON string: it ends at the next escaped quote.
            std::size_t e = p + 2;
            while (e < n && !(u_[e].c == '\\' && e + 1 < n && u_[e + 1].c == '"')) ++e;
            return {p + 2, e};
        }
        if (c == '"' || c == '\'') {
            std::size_t e = p + 1;
            while (e < n && !ends(e, c)) e += u_[e].c == '\\' && e + 1 < n ? 2 : 1;
            return {p + 1, std::min(e, n)};
        }
        if (c == '{' || c == '[') return {p, structureEnd(p)};
        auto endsBare = [&](std::size_t i) { return endsBareValue(u_[i].c) && (!u_[i].encoded() || level); };
        std::size_t e = p;
        while (e < n && !endsBare(e)) ++e;
        // "Bearer <credentials>": the credentials are the secret, not the scheme's name.
        for (const auto scheme : kAuthSchemes) {
            if (sameWord(u_, p, e, scheme) && e + 1 < n && u_[e].c == ' ' && !endsBare(e + 1)) {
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
            const char c = u_[e].c;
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

    void maskCardNumbers() {
        const std::size_t n = u_.size();
        std::vector<Group> groups;
        std::size_t k = 0;
        while (k < n) {
            if (!isDigit(u_[k].c)) {
                ++k;
                continue;
            }
            // Digit groups split by single separators.
            groups.clear();
            std::size_t p = k;
            for (;;) {
                const std::size_t first = p;
                while (p < n && isDigit(u_[p].c)) ++p;
                groups.push_back({first, p});
                if (p + 1 < n && isGroupSeparator(u_[p].c) && isDigit(u_[p + 1].c)) {
                    ++p;
                    continue;
                }
                break;
            }
            if (const std::size_t trackEnd = trackDataEnd(groups.back()); trackEnd != 0) {
                const Group pan = groups.back();
                groups.pop_back();
                replace(pan.first, trackEnd,
                        maskedNumber(digitsOf(pan.first, pan.end)) + u_[pan.end].c +
                            std::string(LogMasking::kMask));
                p = trackEnd;
            }
            maskGroups(groups);
            k = p;
        }
    }

    std::string digitsOf(std::size_t from, std::size_t to) const {
        std::string digits;
        for (std::size_t i = from; i < to; ++i) {
            if (isDigit(u_[i].c)) digits.push_back(u_[i].c);
        }
        return digits;
    }

    std::size_t digitsFrom(std::size_t p) const {
        while (p < u_.size() && isDigit(u_[p].c)) ++p;
        return p;
    }

    // The end of the track data whose card number is `pan`; 0 when none follows it.
    std::size_t trackDataEnd(const Group& pan) const {
        const std::size_t n = u_.size();
        const std::size_t sep = pan.end;
        if (pan.digits() < kMinTrackPanDigits || pan.digits() > kMaxCardDigits || sep >= n) return 0;
        const char c = u_[sep].c;
        std::size_t p = sep + 1;
        if (c == '^') {
            const std::size_t nameEnd = std::min(n, p + kMaxTrack1Name + 1);
            while (p < nameEnd && u_[p].c != '^') ++p;
            if (p >= nameEnd) return 0;
            ++p;
        } else if (c != '=' && c != 'D' && c != 'd') {
            return 0;
        }
        const std::size_t end = digitsFrom(p);
        if (end - p < 4) return 0;
        // Track 2 equivalent data is padded to whole bytes with "F".
        if ((c == 'D' || c == 'd') && end < n && (u_[end].c == 'F' || u_[end].c == 'f')) return end + 1;
        return end;
    }

    // Track data whose card number is masked already ("476173******0010=3911201...", a pad's
    // "476173FFFFFF0010D3911..."): the number stays as it is, what follows it (expiry, name, service
    // code, discretionary data) goes.
    void maskTracksOfMaskedNumbers() {
        const std::size_t n = u_.size();
        std::size_t k = 0;
        while (k < n) {
            // Each run is read once from its start: k moves past it whatever it held.
            if (!isDigit(u_[k].c) && !isPanMask(u_[k].c)) {
                ++k;
                continue;
            }
            std::size_t p = k;
            std::size_t digits = 0;
            while (p < n && (isDigit(u_[p].c) || isPanMask(u_[p].c))) digits += isDigit(u_[p++].c) ? 1 : 0;
            const Group number{k, p};
            if (digits >= kMinMaskedPanDigits && digits < number.digits()) {
                if (const std::size_t trackEnd = trackDataEnd(number); trackEnd != 0) {
                    replace(p + 1, trackEnd, std::string(LogMasking::kMask));
                    p = trackEnd;
                }
            }
            k = std::max(p, k + 1);
        }
    }

    // From each group on, the longest run of groups that reads as a card number.
    void maskGroups(const std::vector<Group>& groups) {
        auto splittable = [](const Group& g) {
            return g.digits() >= kMinGroupDigits && g.digits() <= kMaxGroupDigits;
        };
        std::size_t i = 0;
        while (i < groups.size()) {
            std::size_t best = 0;
            std::size_t total = 0;
            for (std::size_t w = 1; i + w <= groups.size() && w <= kMaxGroups; ++w) {
                const Group& g = groups[i + w - 1];
                if (w == 2 && !splittable(groups[i])) break;
                if (w >= 2 && !splittable(g)) break;
                total += g.digits();
                if (total > kMaxCardDigits) break;
                if (total >= kMinCardDigits && passesLuhn(digitsOf(groups[i].first, g.end))) best = w;
            }
            if (best == 0) {
                ++i;
                continue;
            }
            const std::size_t end = groups[i + best - 1].end;
            replace(groups[i].first, end, maskedNumber(digitsOf(groups[i].first, end)));
            i += best;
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
            Replacement r = replacements_[i++];
            // Spans that overlap become one, masked whole.
            while (i < replacements_.size() && replacements_[i].begin < r.end) {
                r.end = std::max(r.end, replacements_[i++].end);
                r.text = LogMasking::kMask;
            }
            out.append(line_.substr(at, r.begin - at));
            out.append(r.text);
            at = r.end;
        }
        out.append(line_.substr(at));
        return out;
    }

    std::string_view line_;
    std::vector<Unit> u_;
    std::vector<Replacement> replacements_;
};

}  // namespace

bool LogMasking::isSecretName(std::string_view name) { return vplatform::isSecretFieldName(name); }

namespace {
thread_local std::uint64_t linesMasked = 0;
}  // namespace

std::string LogMasking::maskLine(std::string_view line) {
    ++linesMasked;
    return Masker(line).run();
}

std::uint64_t LogMasking::linesMaskedOnThisThread() { return linesMasked; }

}  // namespace vendamo
