/*
 * Checks, against a settings store that the tests fill, which files a pad needs and which commands
 * write them. Comparing the versions the pad reports with the stored ones gives file names by
 * category; the loaders turn such names into a plan of open, write and end commands, with a count
 * of the end commands and a possible failure. In a name like "c3,e1" the first half is the tag the
 * pad reports the version under, the second the byte sent to open the file. The converted
 * contactless configuration goes into an optional owned by the caller, so that later transactions
 * can use it again.
 */
#include "tillora/pinpad-drivers/bluepad50_file_load.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "tillora/settings/tests/store_test_support.h"

namespace vendamo {
namespace {

constexpr const char* kPadName = "DBP0-0042";

// A four-line configuration as the file holds it, and the bytes the pad takes for it.
constexpr const char* kTerminalText = "9F1A 0826\n-\n9F1A 0826\nVersion 1.0.0.2\n";
constexpr const char* kTerminalBytes = "E1059F1A020826E1059F1A020826EA06CA0401000002";
// Two E7 groups, one for each application identifier. DF8123 has 01 in its fourth byte, so a
// refund variant that clears the value can be told from the sale.
constexpr const char* kContactlessText =
    "- E7\n9F06 A0000000041010\nDF8123 000000010000\n- E7\n9F06 A0000000031010\nDF8123 000000010000\n";

std::string bytesHex(const vplatform::Bytes& bytes) { return vplatform::hex::encode(bytes); }

// Each command as its CLA INS P1 P2 and its data length.
std::string listedCommands(const std::vector<Bluepad50Command>& commands) {
    // The 6 taken off are the header and the length field. A write also has the low offset byte in
    // its data, so a full chunk of 256 is listed as 257, and P1 P2 go up by one per chunk.
    std::string text;
    for (const auto& c : commands) {
        const auto& b = c.buffer();
        text += bytesHex({b.begin(), b.begin() + 4});
        text += ":" + std::to_string(b.size() - 6) + ";";
    }
    return text;
}

class Bluepad50FileLoadTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        StoreServiceHooks hooks;
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kPadName}; };
        StoreServices::setHooks(hooks);
        openStore();
        properties_ = TilloraPropertiesImpl::init();
        ASSERT_TRUE(properties_->setPinpadNameConfigurationError(std::string(kPadName), &error_));
        // Read after the pad has been chosen, since store() files everything under this type.
        type_ = properties_->getPinPadType();
    }

    // Takes the data as plain bytes and encodes them to base64 itself. A failed ASSERT here leaves
    // only this helper, so the calling test would carry on without the file.
    void store(const std::string& name, std::string_view category, std::string_view data,
               const char* version) {
        ASSERT_TRUE(properties_->setFileFileCategoryDataVersionFilenamePinPadTypeError(
            name, category, vplatform::base64Encode(data), std::string(version), name, type_, &error_))
            << (error_ ? error_->code : 0);
    }

    std::shared_ptr<TilloraPropertiesImpl> properties_;
    std::optional<vplatform::Error> error_;
    std::string type_;
};

TEST_F(Bluepad50FileLoadTest, FilesWhoseVersionsDifferFromThePads) {
    store("c3,e1", FileCategoryConfiguration, kTerminalText, "1.0.0.2");
    store("c5,e3", FileCategoryConfiguration, kTerminalText, "2.0.0.0");
    store("cf,e5", FileCategoryConfiguration, kTerminalText, "1.0.0.0");
    store("d3,e7", FileCategoryContactlessConfiguration, kContactlessText, "1.0.0.0");
    store("c1,e9", FileCategorySoftware, "firmware", "5.0.0.1");
    const Bluepad50TagValues pad{{"c1", {5, 0, 0, 0}},
                                 {"c3", {1, 0, 0, 2}},
                                 {"c5", {2, 0, 0, 1}},
                                 {"cf", {1, 0, 0, 0}},
                                 {"d3", {1, 0, 0, 1}}};
    const auto files =
        Bluepad50FileLoad::processGetInformationForUpdateConfigurationProperties(pad, *properties_);
    EXPECT_EQ(files,
              (Bluepad50FileLoad::FilesByCategory{{std::string(FileCategoryConfiguration), {"c5,e3"}}}))
        << "no contactless reader: its file is not compared";
    const Bluepad50TagValues contactlessPad{
        {"c3", {1, 0, 0, 2}}, {"c5", {2, 0, 0, 0}}, {"cf", {1, 0, 0, 0}}, {"d2", {1}}, {"d3", {1, 0, 0, 1}}};
    EXPECT_EQ(
        Bluepad50FileLoad::processGetInformationForUpdateConfigurationProperties(contactlessPad,
                                                                                 *properties_),
        (Bluepad50FileLoad::FilesByCategory{{std::string(FileCategoryContactlessConfiguration), {"d3,e7"}}}));
    EXPECT_EQ(Bluepad50FileLoad::processGetInformationForUpdateSoftwareProperties(pad, *properties_),
              std::vector<std::string>{"c1,e9"});
    EXPECT_TRUE(Bluepad50FileLoad::processGetInformationForUpdateSoftwareProperties({{"c1", {5, 0, 0, 1}}},
                                                                                    *properties_)
                    .empty());
}

TEST_F(Bluepad50FileLoadTest, ConfigurationFilesBecomeTheCommandsThatWriteThem) {
    store("c3,e1", FileCategoryConfiguration, kTerminalText, "1.0.0.2");
    // Long enough to cross two chunk borders: 256 + 256 + 88 bytes.
    const std::string prompts(600, 'P');
    store("c7,e4", FileCategoryConfiguration, prompts, "1.0.0.0");
    store("d3,e7", FileCategoryContactlessConfiguration, kContactlessText, "1.0.0.0");
    std::optional<Bluepad50ContactlessConfig> contactless;
    const auto plan = Bluepad50FileLoad::loadInConfigurationFiles(
        {{std::string(FileCategoryConfiguration), {"c3,e1", "c7,e4"}},
         {std::string(FileCategoryContactlessConfiguration), {"d3,e7"}}},
        *properties_, contactless);
    EXPECT_FALSE(plan.failure);
    EXPECT_EQ(plan.endFileLoads, 3);
    // The fatal check on contactless comes further down, so this line must cope with an empty one.
    // Entry 1 is the variant written to the pad, entry 2 the one for refunds.
    const std::size_t saleSize = contactless ? contactless->at(1).size() : 0;
    EXPECT_EQ(listedCommands(plan.commands),
              "00A40000:1;00D60000:23;00D70000:0;"                 // c3,e1
              "00A40000:1;00D60000:257;00D60001:257;00D60002:89;"  // c7,e4 at 0, 256, 512
              "00D70000:0;"
              "00A40000:1;00D60000:" +
                  std::to_string(saleSize + 1) + ";00D70000:0;");
    EXPECT_EQ(bytesHex(plan.commands[0].buffer()),
              "00A4000000"
              "01E1");
    const auto& write = plan.commands[1].buffer();
    // The file's bytes start at index 7, after the six leading bytes and the low offset byte.
    EXPECT_EQ(bytesHex({write.begin() + 7, write.end()}), kTerminalBytes);
    EXPECT_EQ(plan.commands[3].buffer().back(), 0xE4);
    ASSERT_TRUE(contactless);
    EXPECT_NE(contactless->at(1), contactless->at(2)) << "the refund variant differs for the MasterCard AID";
    // The first file takes commands 0 to 2 and the second 3 to 7; 8 opens the contactless file and
    // 9 writes it.
    const auto& sale = plan.commands[9].buffer();
    EXPECT_EQ(vplatform::Bytes(sale.begin() + 7, sale.end()), contactless->at(1));
}

TEST_F(Bluepad50FileLoadTest, AFileTheStoreCannotGiveFailsOnceAndEndsItsCategory) {
    store("c3,e1", FileCategoryConfiguration, "9F1A 0826\n", "1.0.0.2");  // no version: not convertible
    store("c5,e3", FileCategoryConfiguration, kTerminalText, "1.0.0.2");
    std::optional<Bluepad50ContactlessConfig> contactless;
    const auto plan = Bluepad50FileLoad::loadInConfigurationFiles(
        {{std::string(FileCategoryConfiguration), {"c3,e1", "c5,e3"}},
         {std::string(FileCategoryContactlessConfiguration), {"d3,e7"}}},
        *properties_, contactless);
    ASSERT_TRUE(plan.failure);
    EXPECT_EQ(plan.failure->code, Bluepad50FileLoad::kConfigurationUpdateFailure);
    EXPECT_EQ(plan.failure->domain, "Tillora");
    // c3,e1 opened and left; c5,e3 not reached; the contactless file is missing from the store: its
    // opened file is closed and the first failure stays the one reported.
    EXPECT_EQ(listedCommands(plan.commands), "00A40000:1;00A40000:1;00D70000:0;");
    EXPECT_EQ(plan.endFileLoads, 1);
    EXPECT_FALSE(contactless);

    // A configuration file absent from the store ends like one that cannot be converted: it is
    // opened, the failure is set and no end command follows.
    const auto missing = Bluepad50FileLoad::loadInConfigurationFiles(
        {{std::string(FileCategoryConfiguration), {"c4,e2"}}}, *properties_, contactless);
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(listedCommands(missing.commands), "00A40000:1;");
}

TEST_F(Bluepad50FileLoadTest, OneSoftwareFileAConnectionWrittenAsStored) {
    const std::string image(513, '\x5A');
    store("c1,e9", FileCategorySoftware, image, "5.0.0.1");
    // c2,e9 is not in the store, yet nothing fails, because the loader takes just the first name
    // of the list. The 513 bytes split into 256, 256 and 1.
    const auto plan = Bluepad50FileLoad::loadInSoftwareFiles({"c1,e9", "c2,e9"}, *properties_);
    EXPECT_FALSE(plan.failure);
    EXPECT_EQ(listedCommands(plan.commands), "00A40000:1;00D60000:257;00D60001:257;00D60002:2;00D70000:0;");
    EXPECT_EQ(plan.endFileLoads, 1);
    // With the absent file in first place the failure is set and there is no end command to count.
    const auto missing = Bluepad50FileLoad::loadInSoftwareFiles({"c2,e9"}, *properties_);
    EXPECT_TRUE(missing.failure);
    EXPECT_EQ(missing.endFileLoads, 0);
}

TEST_F(Bluepad50FileLoadTest, TransactionConfigurationReadsTheFileOnceAndPicksTheType) {
    std::optional<Bluepad50ContactlessConfig> kept;
    EXPECT_FALSE(Bluepad50FileLoad::performTransactionConfiguration(1, *properties_, kept)) << "no file yet";
    store("d3,e7", FileCategoryContactlessConfiguration, kContactlessText, "1.0.0.0");
    // This is the first call that finds the file. It fills kept with the variants by transaction
    // type and returns the open, write and end commands for type 2.
    const auto refund = Bluepad50FileLoad::performTransactionConfiguration(2, *properties_, kept);
    ASSERT_TRUE(refund);
    ASSERT_TRUE(kept);
    ASSERT_EQ(refund->size(), 3u);
    EXPECT_EQ(bytesHex((*refund)[0].buffer()),
              "00A4000000"
              "01E7");
    const auto& write = (*refund)[1].buffer();
    EXPECT_EQ(vplatform::Bytes(write.begin() + 7, write.end()), kept->at(2));
    // The stored value is 000000010000. Five zero bytes after the length 06 reach past its fourth
    // byte, so the 01 is gone in the refund variant.
    EXPECT_NE(bytesHex(kept->at(2)).find("DF8123060000000000"), std::string::npos);

    store("d3,e7", FileCategoryContactlessConfiguration, "", "");  // gone from the store
    // Type 1 was not asked for while the file was there, but its variant was kept along with the
    // refund's.
    EXPECT_TRUE(Bluepad50FileLoad::performTransactionConfiguration(1, *properties_, kept)) << "kept";
    // The kept configuration has no variant for type 3, so there is nothing to return.
    EXPECT_FALSE(Bluepad50FileLoad::performTransactionConfiguration(3, *properties_, kept));
}

}  // namespace
}  // namespace vendamo
