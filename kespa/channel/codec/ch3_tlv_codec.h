#pragma once

// BER-TLV of the current reader protocol: a flat reader (it never descends into constructed tags),
// dictionary and list parsers, filtering, building, DOL handling, card-data and AID-settings decoding
// and the reader's custom tag table. These are the channel controller's TLV operations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/channel/codec/ch3_tlv_dictionary.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/ber_tlv_index.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

struct CH3_TlvItem {
    vplatform::ByteView tag;
    vplatform::ByteView value;
    vplatform::ByteView whole;  // tag, length field and value
};

// Walks TLVs in place without allocating: the platform's walker under the reader protocol's rules. A
// tag continues while its first byte's low five bits are all 1 and further bytes have bit 8 set; a
// length is one byte below 0x80, or 0x81/0x82 followed by one or two bytes. A zero byte where a tag
// should begin ends the data.
class CH3_TlvReader {
  public:
    enum class Status {
        Item,       // a whole TLV
        End,        // no more data
        ZeroTag,    // a 00 tag: trailing fill
        LengthCut,  // the length field is cut short or malformed (item holds the tag, empty value)
        ValueCut,   // the value is cut short (item holds the bytes present)
    };

    static constexpr vplatform::ber::Rules kRules{2, false, 0, 0x00};

    explicit CH3_TlvReader(vplatform::ByteView data) : reader_(data, kRules) {}

    // Reads the next TLV into item. After anything but Item the reader stays at the end.
    Status next(CH3_TlvItem& item) {
        vplatform::ber::Item read;
        const auto status = reader_.next(read);
        item.tag = read.tag;
        item.value = read.value;
        item.whole = read.whole;
        switch (status) {
            case vplatform::ber::Status::Item:
                return Status::Item;
            case vplatform::ber::Status::End:
                return Status::End;
            case vplatform::ber::Status::EndTag:
                return Status::ZeroTag;
            case vplatform::ber::Status::ValueCut:
                return Status::ValueCut;
            default:  // a tag that runs into the end, then no length; a cut or unknown length form
                return Status::LengthCut;
        }
    }

    // A tag only (for tag lists); a tag that runs into the end of the data ends there. End or ZeroTag
    // stop.
    Status nextTag(vplatform::ByteView& tag) {
        switch (reader_.nextTag(tag)) {
            case vplatform::ber::Status::End:
                return Status::End;
            case vplatform::ber::Status::EndTag:
                return Status::ZeroTag;
            default:
                return Status::Item;
        }
    }

  private:
    vplatform::ber::Reader reader_;
};

class CH3_TlvCodec {
  public:
    using Value = vplatform::Value;
    using Index = vplatform::ber::Index;
    using Dictionary = CH3_TlvDictionary;

    // The flat result under every parser below: the record's bytes and one entry per whole TLV of the
    // one level, an incomplete last TLV left out (status() tells how the walk ended). Hot paths look
    // tags up in it instead of building a dictionary of text.
    static Index indexTlvData(vplatform::ByteView data);
    // Hex text read as convertTlvHexStringToDict reads it.
    static Index indexTlvHexString(std::string_view hex);
    // The entry a dictionary keeps for the tag (its last occurrence); Index::npos when absent.
    static std::size_t findTlv(const Index& index, std::uint64_t tag) { return index.findLast(tag); }
    // The value decodeTlv gives under one of its card-data names ("maskedPAN", "serviceCode", ...),
    // taken from the index; nothing when decodeTlv would not set it.
    static std::optional<std::string> decodedTlvField(const Index& index, std::string_view name);

    // Format 0 maps tag text to value hex, format 1 to the whole TLV's hex; another format gives an
    // empty dictionary. An incomplete last TLV is dropped; a later occurrence of a tag wins. The
    // dictionaries refer into one copy of the record (see CH3_TlvDictionary).
    static Dictionary convertTlvUnsignedCharDataToDictTlvLengthReturnDictFormat(const std::uint8_t* data,
                                                                                std::int32_t length,
                                                                                std::int32_t format);
    static Dictionary convertTlvUnsignedCharDataToDictTlvLength(const std::uint8_t* data,
                                                                std::int32_t length);
    static Dictionary convertTlvHexStringToDict(std::string_view hex);
    static Dictionary convertTlvDataToDict(vplatform::ByteView data);
    // Parses the binary under "tlvData".
    static Dictionary convertTlvToDict(const Value& dict);
    // An array of one-entry dictionaries in order of appearance, duplicates and an incomplete last TLV
    // kept.
    static Value convertTlvHexStringToArrayOfDict(std::string_view hex);
    // The whole TLVs whose tag text is in `tags`, in order of appearance.
    static std::string filterTlvIncludeTags(std::string_view hex, const std::vector<std::string>& tags);
    // Tag text, a length field from the value text's length, the value text. Empty when a value is
    // longer than 131071 characters or is not text.
    static std::string convertTlvDictToHexString(const Value& dict);
    // "dolString" (the tags joined) and "invalidTag" (unknown tags joined with ",").
    static Value convertTagArrayToDolDataIsRequireTagValidation(const std::vector<std::string>& tags,
                                                                bool isRequireTagValidation);
    // The TLV dictionary plus the named card-data entries.
    static Value decodeTlv(std::string_view hex);
    // Named AID-setting entries only.
    static Value decodeTlv_AID(std::string_view hex);
    // Field name to tag text of the reader's own tags; a new dictionary on each call.
    static Value getCustomTagDict();
};

}  // namespace draviton
