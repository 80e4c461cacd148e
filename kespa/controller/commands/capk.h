#pragma once

// One EMV certification-authority public key as the app and the reader exchange it, every field hex
// text (empty after construction), and the routines that read keys and EMV reports out of the
// reader's answers. The routines are also used for the answers of readers with old firmware.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace draviton {

class CAPK {
  public:
    std::string location;  // storage slot in the reader, 1 byte
    std::string index;     // key index (9F22), 1 byte
    std::string size;      // key size field, 2 bytes
    std::string rid;       // registered application provider identifier, 5 bytes
    std::string modulus;
    std::string exponent;  // 1 or 3 bytes
    std::string checksum;  // key check value: SHA-1, 40 upper-case hex digits

    bool operator==(const CAPK&) const = default;
};

namespace emv3_capk {

// The input lengths: the named fields of `fields` (field name to hex text) have their lengths
// (exponent 1 or 3 bytes); fields the table does not name are not checked.
bool validateCapkInput(const vplatform::Value& fields);
// The byte length a field must have, or 0 for an unchecked field (exponent included).
std::size_t capkFieldLength(std::string_view field);
// SHA-1 of the bytes of rid, index, modulus and exponent, as 40 upper-case hex digits.
std::string calculateCapkCheckSum(const CAPK& capk);

// Location, rid and index of every key of a list answer (the FF8241 template); empty without it.
std::vector<CAPK> CAPKUtility_getCAPKListArray(std::string_view hex);
// The first key entry (FF8242) with fields, in full; false when there is none.
bool CAPKUtility_getCAPKListDetailObject(std::string_view hex, CAPK& out);
// The DF824A value of a location answer; empty when absent.
std::string CAPKUtility_findCAPKLocationString(std::string_view hex);
// Later entries whose location repeats an earlier one removed.
std::vector<CAPK> CAPKUtility_filterDuplicatedCAPKListArray(const std::vector<CAPK>& keys);
// Application index (DF24) to AID (9F06) of every report entry (FF8240) of a list answer.
vplatform::Value EmvReportUtility_getEmvReportDict(std::string_view hex);

// Adds one page of a USB key list to the keys gathered so far; YES when the next page is to be asked
// for: 49 keys or fewer are held and this page brought a slot not seen before (a reader that repeats
// itself, or sends nothing, ends the list).
bool gatherUsbPage(std::vector<CAPK>& gathered, const std::vector<CAPK>& page);

// A key as the dictionary the event carries in arrays.
vplatform::Value toValue(const CAPK& capk);
// The key of such a dictionary; absent fields are empty.
std::shared_ptr<CAPK> fromValue(const vplatform::Value& value);

}  // namespace emv3_capk
}  // namespace draviton
