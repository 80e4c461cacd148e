// The AID-settings names of the channel's TLV decoding, every row.
#include <gtest/gtest.h>

#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"

namespace draviton {
namespace {

using vplatform::Value;

struct AidRow {
    const char* tag;
    const char* name;
};
// As the reader's AID settings are named.
const AidRow kRows[] = {
    {"DF837C", "appIndex"},
    {"9F06", "aid"},
    {"9F09", "appVersion"},
    {"9F1B", "terminalFloorLimit"},
    {"DF8120", "contactTACDefault"},
    {"DF8121", "contactTACDenial"},
    {"DF8122", "contactTACOnline"},
    {"97", "defaultTDOL"},
    {"9F49", "defaultDDOL"},
    {"DF24", "contactlessTransactionLimit"},
    {"DF26", "contactlessCVMRequiredLimit"},
    {"DF23", "contactlessFloorLimit"},
    {"DF20", "contactlessTACDefault"},
    {"DF21", "contactlessTACDenial"},
    {"DF22", "contactlessTACOnline"},
    {"DF25", "contactlessTransactionLimitODCV"},
};

// A two-byte value of its own for row i.
std::string valueOf(std::size_t i) {
    std::string v;
    ch3_hex::appendByte(v, static_cast<std::uint8_t>(0xA0 + i));
    ch3_hex::appendByte(v, static_cast<std::uint8_t>(i));
    return v;
}

TEST(TlvAidSettings, EveryTagHasItsName) {
    std::string all;
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        SCOPED_TRACE(kRows[i].tag);
        const std::string tlv = std::string(kRows[i].tag) + "02" + valueOf(i);
        // Alone, beside tags that have no name here.
        const Value r = CH3_TlvCodec::decodeTlv_AID("5A0111" + tlv + "9F0201FF");
        EXPECT_EQ(r, (Value{{kRows[i].name, valueOf(i)}}));
        all += tlv;
    }
    const Value r = CH3_TlvCodec::decodeTlv_AID(all);
    ASSERT_EQ(r.size(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i) EXPECT_EQ(r.value(kRows[i].name, ""), valueOf(i));
    EXPECT_TRUE(CH3_TlvCodec::decodeTlv_AID("5A0111").empty());
}

}  // namespace
}  // namespace draviton
