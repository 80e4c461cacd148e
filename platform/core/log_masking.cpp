#include "platform/core/log_masking.h"

#include <cstdint>
#include <vector>

#include "platform/core/ber_tlv.h"
#include "platform/core/hex.h"

namespace vplatform {

namespace {

bool isCardDigit(char c) { return c >= '0' && c <= '9'; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A card number written in groups ("4111 1111 1111 1111", "3782-822463-10005"): digit groups joined
// by one blank or dash. Every span of two or more groups with 13 to 19 digits in all, starting with 1
// to 6 and passing the Luhn check, has its digits masked as an unbroken number would be (first six and
// last four kept); the separators stay. The longest such span from each group wins.
void maskGroupedNumbers(std::string& text) {
    struct Group {
        std::size_t at;
        std::size_t length;
    };
    std::size_t p = 0;
    while (p < text.size()) {
        if (!isCardDigit(text[p])) {
            ++p;
            continue;
        }
        std::vector<Group> chain;
        std::size_t q = p;
        while (true) {
            const std::size_t start = q;
            while (q < text.size() && isCardDigit(text[q])) ++q;
            chain.push_back({start, q - start});
            const bool joined =
                q + 1 < text.size() && (text[q] == ' ' || text[q] == '-') && isCardDigit(text[q + 1]);
            if (!joined) break;
            ++q;
        }
        for (std::size_t i = 0; i + 1 < chain.size();) {
            std::size_t masked = 0;
            if (text[chain[i].at] >= '1' && text[chain[i].at] <= '6') {
                std::string digits;
                std::vector<std::size_t> ends;  // digit count after each group
                for (std::size_t j = i; j < chain.size() && digits.size() <= 19; ++j) {
                    digits.append(text, chain[j].at, chain[j].length);
                    ends.push_back(digits.size());
                }
                for (std::size_t k = ends.size(); k-- > 1;) {
                    if (ends[k] < 13 || ends[k] > 19) continue;
                    if (!isLuhnValid(std::string_view(digits).substr(0, ends[k]))) continue;
                    std::size_t seen = 0;
                    for (std::size_t g = i; g <= i + k; ++g) {
                        for (std::size_t d = 0; d < chain[g].length; ++d, ++seen) {
                            if (seen >= 6 && seen < ends[k] - 4) text[chain[g].at + d] = '*';
                        }
                    }
                    masked = k + 1;
                    break;
                }
            }
            i += masked ? masked : 1;
        }
        p = q;
    }
}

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
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || isCardDigit(c)) {
            out.push_back(c);
        }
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

std::string maskCardNumbers(std::string_view text) {
    // Candidate runs as the pattern ([1-6]\d{5})\d{3,9}(\d{4}) finds them, left to right without
    // overlap: a start digit 1 to 6 followed by as many digits as fit, 13 to 19 in all.
    struct Run {
        std::size_t at;
        std::size_t length;
    };
    std::vector<Run> runs;
    for (std::size_t p = 0; p < text.size();) {
        if (text[p] >= '1' && text[p] <= '6') {
            std::size_t q = p;
            while (q < text.size() && q - p < 19 && isCardDigit(text[q])) ++q;
            if (q - p >= 13) {
                runs.push_back({p, q - p});
                p = q;
                continue;
            }
        }
        ++p;
    }

    std::string out(text);
    for (const Run& run : runs) {
        // An earlier replacement may have masked this place already; then the check fails on '*'.
        const std::string digits = out.substr(run.at, run.length);
        if (!isLuhnValid(digits)) continue;
        const std::string masked =
            digits.substr(0, 6) + std::string(run.length - 10, '*') + digits.substr(run.length - 4);
        replaceAll(out, digits, masked);
    }
    maskGroupedNumbers(out);
    return out;
}

}  // namespace vplatform
