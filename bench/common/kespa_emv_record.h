/*
 * Builds a fixed EMV record by passing a table of tags and hex text values through the library's
 * own utility controller and joining the results, so the record's bytes follow that encoder and
 * change if it does.
 */
#pragma once

// A contact EMV record as a Kespa reader returns it: about 300 bytes in 30 tags. The codec and the
// legacy decoder benchmarks measure against the same record, so their ratios compare.

#include <utility>

#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace vbench {

// Each call encodes the whole table again and returns a new buffer the caller owns, so a benchmark
// that means to time only decoding has to call this before its timed loop.
inline vplatform::Bytes kespaEmvRecord() {
    // Table order is record order, and adding or lengthening an entry changes the amount of work
    // in every benchmark that uses the record.
    static const std::pair<const char*, const char*> kTags[] = {
        {"9F02", "000000001000"},
        {"9F03", "000000000000"},
        {"9F1A", "0840"},
        {"5F2A", "0840"},
        {"9A", "210531"},
        {"9C", "00"},
        {"9F37", "A1B2C3D4"},
        {"95", "0000008000"},
        {"82", "1980"},
        {"9F36", "001E"},
        {"9F26", "A1B2C3D4E5F60708"},
        {"9F27", "80"},
        {"9F10", "0110A040032200000000000000000000000000FF0000000000000000000000000000"},
        {"9F33", "E0F0C8"},
        {"9F34", "1E0300"},
        {"9F35", "22"},
        {"9F09", "0002"},
        {"5A", "4761739001010010"},
        {"5F24", "251231"},
        {"5F34", "01"},
        {"57", "4761739001010010D25122011234567899"},
        {"9F6E", "20700000"},
        {"84", "A0000000031010"},
        {"9F06", "A0000000031010"},
        {"9F41", "00000042"},
        {"9F53", "52"},
        {"9F1E", "3132333435363738"},
        {"50", "5649534120435245444954"},
        {"DF8315", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324"},
        {"C4", "476173FFFFFF0010"}};
    vplatform::Bytes record;
    for (const auto& [tag, value] : kTags) {
        const auto tlv =
            draviton::CH3_UtilityController::sharedController().getTlvDataValue(tag, vplatform::Value(value));
        // Pieces are appended end to end, with no separator or outer header added here.
        record.insert(record.end(), tlv->begin(), tlv->end());
    }
    return record;
}

}  // namespace vbench
