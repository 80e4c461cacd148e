/*
 * Builds the two configuration objects from XML literals and checks what their lookups answer.
 * Each document is parsed again for every chunk size and put through the same expectations, so a
 * result that depends on where the text is cut shows up as a failure. The expected values come
 * straight from the literals, including their element order, duplicates and incomplete entries, so
 * a literal and its checks must be changed together. Malformed input has its own tests, which
 * expect no object at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tillora/services/p2pe_configuration_impl.h"
#include "tillora/services/terminal_configuration_impl.h"

namespace vendamo {
namespace {

// Small sizes make cuts fall inside markup: "&amp;" has five characters, so pieces of 1 or 3
// cannot hold it whole.
const std::vector<std::size_t> kChunkSizes = {0, 1, 3, 7, 32};

// The XML declaration must directly follow the opening parenthesis, because XML allows nothing
// before it, not even a line break. The odd entries each serve a check: ids differing only in
// case, a tag without an id, an application without a name, one without an identifier, and a tag
// outside any section.
const char* const kTerminalConfiguration = R"(<?xml version="1.0"?>
<TerminalConfiguration>
  <Config type="EMV" interface="contact">
    <Application name="Visa rid" rid="A000000003">
      <Tag id="0x9F33">E0F8C8</Tag>
      <Tag id="0x9F1A">0826</Tag>
    </Application>
    <Application name="Visa credit" aid="A0000000031010">
      <Tag id="0x9f1a">1F2A</Tag>
      <Tag id="0x9F1A">1F&amp;2B</Tag>
      <Tag>no id</Tag>
    </Application>
    <Application name="Both" aid="B0000000041010" rid="B000000004">
      <Tag id="0x9F33">AA</Tag>
    </Application>
    <Application aid="C000000001"><Tag id="0x9F33">BB</Tag></Application>
    <Application name="No identifier"><Tag id="0x9F33">CC</Tag></Application>
  </Config>
  <Config type="EMV" interface="contactless">
    <Application name="Visa ctls" aid="D0000000031010"><Tag id="0x9F33">DD</Tag></Application>
  </Config>
  <Tag id="0x9F33">outside</Tag>
</TerminalConfiguration>)";

TEST(TerminalConfigurationDocument, LookupByAidAndRidWhateverTheChunkSize) {
    for (const auto chunk : kChunkSizes) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto config = TerminalConfigurationImpl::buildInstance(kTerminalConfiguration, chunk);
        // A failed ASSERT leaves the whole test, so a null config is never dereferenced, but the
        // remaining chunk sizes are not tried either.
        ASSERT_TRUE(config);
        // Applications without a name or an identifier are not made; contactless ones have no tags.
        ASSERT_EQ(config->applications().size(), 4u);
        // Document order would put the 10-character A000000003 first. Three identifiers have 14
        // characters, so only the length is checked, not which of them leads.
        EXPECT_EQ(config->applications().front()->identifier().size(), 14u);  // longest first
        struct Case {
            const char* what;
            std::string identifier;
            std::string tag;
            bool matchRid;
            OptionalText expected;
        };
        // A0000000032010 equals no AID, but its first ten characters are the RID A000000003, so it
        // finds E0F8C8 only with matchRid set. A0000000031010 has its own entry, which hides that
        // RID entry even for a tag it lacks.
        const std::vector<Case> cases = {
            {"AID entry, lower-cased value, later tag wins", "a0000000031010", "0x9F1A", false, "1f&2b"},
            {"AID entry lacks the tag: no shorter entry is tried", "A0000000031010", "0x9f33", true,
             std::nullopt},
            {"RID only matches when asked", "A0000000032010", "0x9f33", false, std::nullopt},
            {"RID entry", "A0000000032010", "0X9F33", true, "e0f8c8"},
            {"aid and rid: an AID entry", "B0000000041010", "0x9f33", false, "aa"},
            {"contactless section is not kept", "D0000000031010", "0x9f33", true, std::nullopt},
            {"unknown", "E000", "0x9f33", true, std::nullopt},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(config->getTagValueForIdentifierWithTagIdMatchRid(c.identifier, c.tag, c.matchRid),
                      c.expected);
        }
        // An absent identifier finds nothing, even with RID matching on and a tag that the
        // document does contain.
        EXPECT_EQ(config->getTagValueForIdentifierWithTagIdMatchRid(std::nullopt, "0x9f33", true),
                  std::nullopt);
    }
}

TEST(TerminalConfigurationDocument, UnparsableTextGivesNothing) {
    // The closing tag does not match the open Application element; the next input has no element
    // at all.
    EXPECT_FALSE(TerminalConfigurationImpl::buildInstance("<Config><Application></Config>"));
    EXPECT_FALSE(TerminalConfigurationImpl::buildInstance("plain text"));
}

// File order matters here: b precedes a, the sha entry of a precedes its md5 entry, and the
// preferred c precedes a later c that is not preferred.
const char* const kP2PEConfiguration = R"(<?xml version="1.0"?>
<Root>
  <SerialNumber>before any device</SerialNumber>
  <PciP2PEConfig device="Orvik" model="M010">
    <SerialNumber>SN-1</SerialNumber>
    <SerialNumber>SN-&amp;2</SerialNumber>
    <PaymentApplication><Version>1.0</Version><Version preferred="true">1.1</Version><Version>1.2</Version></PaymentApplication>
    <Firmware><Version preferred="true">F1</Version><Version preferred="true">F2</Version></Firmware>
    <Version>outside both</Version>
    <Files>
      <File name="b" version="1" hash="h-b" hashType="md5"/>
      <File name="a" version="2" hash="h-a-sha" hashType="sha"/>
      <File name="a" version="3" hash="h-a-md5" hashType="md5"/>
      <File name="c" version="9" hash="h-c" hashType="md5" preferred="true"/>
      <File name="c" version="10" hash="h-c2" hashType="md5"/>
      <File name="d" version="1" hash="h-d"/>
    </Files>
  </PciP2PEConfig>
  <PciP2PEConfig device="Orvik" model="M010"><SerialNumber>SECOND</SerialNumber></PciP2PEConfig>
  <PciP2PEConfig device="Datecs"><SerialNumber>no model</SerialNumber></PciP2PEConfig>
  <PciP2PEConfig device="Bare" model="B1">
    <Firmware><Version>G1</Version><Version>G2</Version></Firmware>
  </PciP2PEConfig>
</Root>)";

TEST(P2PEConfigurationDocument, QueriesWhateverTheChunkSize) {
    using Texts = P2PEConfiguration::Texts;
    for (const auto chunk : kChunkSizes) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const auto config = P2PEConfigurationImpl::buildInstance(kP2PEConfiguration, chunk);
        ASSERT_TRUE(config);
        // Both Orvik M010 sections count, so duplicates are kept side by side and not merged.
        ASSERT_EQ(config->deviceConfigurations().size(), 3u);  // none for the section without a model

        // A make and model configured twice answers from the first; case counts.
        EXPECT_EQ(config->getDeviceWhitelistModel("Orvik", "M010"), (Texts{"SN-1", "SN-&2"}));
        EXPECT_EQ(config->getDeviceWhitelistModel("ORVIK", "M010"), std::nullopt);
        EXPECT_EQ(config->getDeviceWhitelistModel("Bare", "B1"), std::nullopt);  // no serial numbers
        EXPECT_EQ(config->getSupportedPaymentApplicationsForDeviceModel("Orvik", "M010"),
                  (Texts{"1.0", "1.1", "1.2"}));
        EXPECT_EQ(config->getSupportedFirmwareForDeviceModel("Orvik", "M010"), (Texts{"F1", "F2"}));
        // 1.1 is marked preferred and so beats 1.2, which comes later.
        EXPECT_EQ(config->getPreferredPaymentApplicationForDeviceModel("Orvik", "M010"), "1.1");
        EXPECT_EQ(config->getPreferredFirmwareForDeviceModel("Orvik", "M010"), "F2");  // later preferred wins
        EXPECT_EQ(config->getPreferredFirmwareForDeviceModel("Bare", "B1"), "G2");     // none preferred: last
        // Bare has firmware versions but no payment application, and the one does not stand in for
        // the other.
        EXPECT_EQ(config->getPreferredPaymentApplicationForDeviceModel("Bare", "B1"), std::nullopt);

        // Neither entry of a is preferred, so the last one, version 3, wins. For c the preferred 9
        // holds against the later 10. File d has no hashType and yields no version.
        EXPECT_EQ(config->getPreferredVersionForFilenameModelFilename("Orvik", "M010", "a"), "3");
        EXPECT_EQ(config->getPreferredVersionForFilenameModelFilename("Orvik", "M010", "c"), "9");
        EXPECT_EQ(config->getPreferredVersionForFilenameModelFilename("Orvik", "M010", "d"), std::nullopt);
        EXPECT_EQ(config->getPreferredVersionForFilenameModelFilename("Other", "M010", "a"), std::nullopt);

        // The md5 argument does not filter this result: the sha entry of a is returned too, in
        // document order.
        const auto filesA =
            config->getConfigurationFilesForDeviceModelHashTypeFilename("Orvik", "M010", "md5", "a");
        ASSERT_TRUE(filesA);
        ASSERT_EQ(filesA->size(), 2u);
        EXPECT_EQ((*filesA)[0].hashValue(), "h-a-sha");
        EXPECT_EQ((*filesA)[1].hashType(), "md5");
        EXPECT_EQ(config->getConfigurationFilesForDeviceModelHashTypeFilename("Bare", "B1", "md5", "a"),
                  std::nullopt);

        // Device files a and b against b (md5), a (sha), a (md5), c, c: check b, then a.
        const P2PEConfiguration::Files device = {P2PEDeviceConfigurationFile("a", "3"),
                                                 P2PEDeviceConfigurationFile("b", "1")};
        // The names follow the configuration's order, not the device's, which lists a first. File
        // c is left out because the device does not have it.
        EXPECT_EQ(config->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles("Orvik", "M010",
                                                                                            "md5", device),
                  (Texts{"b", "a"}));
        // Here the hash type does filter: b has only an md5 entry. File a is named although its
        // sha entry has version 2 and the device's a was built with "3".
        EXPECT_EQ(config->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles("Orvik", "M010",
                                                                                            "sha", device),
                  (Texts{"a"}));
        // With no device files the answer is nullopt, not an empty list.
        EXPECT_EQ(config->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles("Orvik", "M010",
                                                                                            "md5", {}),
                  std::nullopt);
        EXPECT_EQ(config->getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles("Bare", "B1",
                                                                                            "md5", device),
                  std::nullopt);
    }
}

TEST(P2PEConfigurationDocument, UnparsableTextGivesNothing) {
    // The section has both attributes but is never closed, so a device already begun must not lead
    // to a partial configuration.
    EXPECT_FALSE(P2PEConfigurationImpl::buildInstance("<PciP2PEConfig device='a' model='b'>"));
    EXPECT_FALSE(P2PEConfigurationImpl::buildInstance("<a></b>"));
}

}  // namespace
}  // namespace vendamo
