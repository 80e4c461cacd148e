/*
 * Pins down how a card reader descriptor behaves as a plain value, with no driver, audio or clock
 * involved. The tests build descriptors either from a bare model number or from six constructor
 * arguments: name, attachment type, model, metadata, battery status and reader status. They then
 * pass them through comparison, copying, archiving or description and read the result back through
 * the getters. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_card_reader_info.h"

namespace draviton {
namespace {

using vplatform::Value;

TEST(CardReaderInfo, BareModelsGetTheirAttachment) {
    // The last row passes a raw number instead of a named model. It still has to yield a usable
    // descriptor with an unknown attachment and the same defaults as the named models, not null.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {DVTReaderModelUnknown, DVTReaderTypeUnknown},
        {DVTReaderModelShuttle, DVTReaderTypeUnknown},
        {DVTReaderModelBTSwipe, DVTReaderTypeBluetooth},
        {DVTReaderModelJ310, DVTReaderTypeAudioJack},
        {DVTReaderModelJ420, DVTReaderTypeAudioJack},
        {DVTReaderModelR850, DVTReaderTypeBluetooth},
        {DVTReaderModelR820, DVTReaderTypeBluetooth},
        {DVTReaderModelJ450, DVTReaderTypeAudioJack},
        {DVTReaderModelR620, DVTReaderTypeBluetooth},
        {DVTReaderModelR650, DVTReaderTypeBluetooth},
        {42, DVTReaderTypeUnknown},
    };
    for (const auto& [model, type] : cases) {
        const auto info = DVTCardReaderInfo::initWithModel(model);
        EXPECT_EQ(info->cardReaderType(), type) << model;
        EXPECT_EQ(info->name(), "");
        EXPECT_EQ(info->batteryStatus(), DVTBatteryStatusUnknown);
        EXPECT_EQ(info->readerStatus(), DVTCardReaderStatusAvailable);
        EXPECT_TRUE(info->metadata().is_null());
    }
}

TEST(CardReaderInfo, IdentityIsTheName) {
    const DVTCardReaderInfo a("Kestrel 1A2B", DVTReaderTypeBluetooth, DVTReaderModelR620, Value(), 0, 0);
    // Model, metadata and both statuses differ from a, so equality holds only if they are ignored.
    // Equal descriptors must also hash alike, or hashed lookups would miss them.
    const DVTCardReaderInfo b("Kestrel 1A2B", DVTReaderTypeBluetooth, DVTReaderModelR650, Value{{"x", 1}}, 2,
                              1);
    const DVTCardReaderInfo c("Kestrel 9Z9Z", DVTReaderTypeBluetooth, DVTReaderModelR620, Value(), 0, 0);
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqual(&c));
    EXPECT_FALSE(a.isEqual(nullptr));
}

TEST(CardReaderInfo, CopyIsIndependent) {
    const auto original = std::make_shared<DVTCardReaderInfo>(
        "Anvil R850", DVTReaderTypeBluetooth, DVTReaderModelR850, Value{{kReaderSerialNumber, "SN1"}}, 2, 1);
    const auto copy = original->copy();
    EXPECT_TRUE(copy->isEqual(original.get()));
    // The write goes to the copy alone. The original was built with battery status 2, which must
    // still read back as nominal.
    copy->setBatteryStatus(DVTBatteryStatusLow);
    EXPECT_EQ(original->batteryStatus(), DVTBatteryStatusNominal);
}

TEST(CardReaderInfo, ArchiveKeepsAllSixFields) {
    // Both statuses differ from the bare-model defaults, so a field lost in the archive cannot
    // pass as a default. The metadata mixes text with raw bytes to cover binary values too.
    const DVTCardReaderInfo info(
        "Anvil R850", DVTReaderTypeBluetooth, DVTReaderModelR850,
        Value{{kReaderSerialNumber, "SN1"}, {"firmware", vplatform::dataValue({1, 2})}},
        DVTBatteryStatusPluggedIn, DVTCardReaderStatusConnected);
    const auto root = archive::unarchivedObject(archive::archivedData("DVTCardReaderInfo", info.encode()),
                                                "DVTCardReaderInfo");
    // Stops the test here if unarchiving gave nothing, because the next lines dereference the
    // result.
    ASSERT_TRUE(root);
    EXPECT_TRUE((*root)["cardReaderModel"].is_number_integer());
    const auto restored = DVTCardReaderInfo::decode(*root);
    EXPECT_EQ(restored->name(), "Anvil R850");
    EXPECT_EQ(restored->cardReaderType(), DVTReaderTypeBluetooth);
    EXPECT_EQ(restored->cardReaderModel(), DVTReaderModelR850);
    EXPECT_EQ(restored->batteryStatus(), DVTBatteryStatusPluggedIn);
    EXPECT_EQ(restored->readerStatus(), DVTCardReaderStatusConnected);
    EXPECT_EQ(restored->metadata(), info.metadata());
}

TEST(CardReaderInfo, DescriptionUsesDisplayTexts) {
    const DVTCardReaderInfo info("Corona J420", DVTReaderTypeAudioJack, DVTReaderModelJ420,
                                 Value{{"serialNumber", "7"}}, DVTBatteryStatusLow,
                                 DVTCardReaderStatusAvailable);
    EXPECT_EQ(info.description(),
              "DVTCardReaderInfo [name: Corona J420, cardReaderType: Audio Jack, cardReaderModel: J420, "
              "batteryStatus: "
              "Low, readerStatus: Available, metadata: {serialNumber=7}]");
}

// A swipe reader's serial number is its KSN: descriptions reach log lines, so they show its length only.
TEST(CardReaderInfo, DescriptionHidesTheSwipeReadersKsnButKeepsIt) {
    const std::string ksn = "FFFF9876543210E00001";
    DVTCardReaderInfo info("Audio Jack Input", DVTReaderTypeAudioJack, DVTReaderModelJ310,
                           Value{{"serialNumber", ksn}, {"other", "x"}}, DVTBatteryStatusUnknown,
                           DVTCardReaderStatusConnected);
    EXPECT_EQ(info.description(),
              "DVTCardReaderInfo [name: Audio Jack Input, cardReaderType: Audio Jack, cardReaderModel: J310, "
              "batteryStatus: Unknown, readerStatus: Connected, metadata: {serialNumber=<20 characters>, "
              "other=x}]");
    EXPECT_EQ(info.metadata()["serialNumber"], ksn) << "the descriptor itself keeps the serial number";
    // Only the model changes, while the attachment and metadata stay. The serial masked as "<20
    // characters>" a moment ago now appears in full, so masking depends on the model at the time
    // of the call.
    info.setCardReaderModel(DVTReaderModelJ420);
    EXPECT_NE(info.description().find(ksn), std::string::npos) << "other readers' serials are shown";
}

}  // namespace
}  // namespace draviton
