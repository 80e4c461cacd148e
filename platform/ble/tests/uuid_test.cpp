/*
 * Checks the ways of making a Uuid against each other. A table of texts goes through parsing,
 * stored bytes and printing, so both letter cases and both spellings of a base UUID must meet in
 * one form. Malformed texts and the fixed bits of random identifiers have tests of their own.
 */
#include "platform/ble/uuid.h"

#include <gtest/gtest.h>

#include "platform/core/error.h"

namespace vplatform::ble {
namespace {

TEST(UuidTest, TextsParseToTheirShortestFormAndPrintBack) {
    struct Case {
        const char* text;
        Bytes data;
        const char* printed;
    };
    const Case cases[] = {
        {"FFA0", {0xFF, 0xA0}, "FFA0"},
        {"ffa1", {0xFF, 0xA1}, "FFA1"},
        {"0000FFA2-0000-1000-8000-00805F9B34FB", {0xFF, 0xA2}, "FFA2"},
        {"0000ffa3-0000-1000-8000-00805f9b34fb", {0xFF, 0xA3}, "FFA3"},
        {"12345678-0000-1000-8000-00805F9B34FB", {0x12, 0x34, 0x56, 0x78}, "12345678"},
        {"6E400001B5A3F393E0A9E50E24DCCA9E",
         {0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93, 0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E},
         "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
    };
    for (const auto& c : cases) {
        const auto uuid = Uuid::fromString(c.text);
        // A failed parse has to stop the test here, because the lines below dereference the
        // optional.
        ASSERT_TRUE(uuid) << c.text;
        EXPECT_EQ(uuid->data(), c.data) << c.text;
        EXPECT_EQ(uuid->UUIDString(), c.printed) << c.text;
        EXPECT_EQ(Uuid::fromString(uuid->UUIDString()), uuid) << c.text;
    }
    EXPECT_EQ(Uuid::UUIDWithString("FFA0"), Uuid::fromData({0x00, 0x00, 0xFF, 0xA0, 0x00, 0x00, 0x10, 0x00,
                                                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}));
    EXPECT_FALSE(Uuid::UUIDWithString("FFA0") == Uuid::UUIDWithString("FFA1"));
}

TEST(UuidTest, MalformedTextsAreRejected) {
    // The first three fail on length alone and GFA0 on its digits. The other three are 36
    // characters long and so reach the hyphen check: an underscore stands at index 23, a digit at
    // index 13, a digit at index 8.
    for (const char* text :
         {"", "FFA", "FFA0F", "GFA0", "0000FFA0-0000-1000-8000_00805F9B34FB",
          "0000FFA0-00001000-8000-00805F9B34FB-", "0000FFA00-000-1000-8000-00805F9B34FB"}) {
        EXPECT_FALSE(Uuid::fromString(text)) << text;
    }
    EXPECT_THROW(Uuid::UUIDWithString("xyz"), ProgrammingError);
}

TEST(UuidTest, RandomIdentifiersAreVersionFourAndDistinct) {
    const auto a = Uuid::random();
    const auto b = Uuid::random();
    EXPECT_NE(a.UUIDString(), b.UUIDString());
    ASSERT_EQ(a.data().size(), 16u);
    EXPECT_EQ(a.data()[6] >> 4, 4);
    EXPECT_EQ(a.data()[8] & 0xC0, 0x80);
    EXPECT_EQ(a.UUIDString().size(), 36u);
}

}  // namespace
}  // namespace vplatform::ble
