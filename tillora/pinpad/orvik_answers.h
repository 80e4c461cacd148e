#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "tillora/codec/tlv_data_object.h"

namespace vendamo {

// What the Orvik driver reads out of the pad's answers, as small rules with no driver state: each
// takes what it needs and answers, so that every rule has its own table test.
class OrvikAnswers {
  public:
    using Versions = std::map<std::string, std::string>;  // component or file name -> version

    // SW1 SW2 of a response (the last two bytes); 0 when the message is shorter.
    static std::uint8_t sw1(std::span<const std::uint8_t> message);
    static std::uint8_t sw2(std::span<const std::uint8_t> message);

    // The content of a template (tag byte, BER length, items), bounded by its length and by the
    // message; empty when the length cannot be read.
    static std::span<const std::uint8_t> templateContent(std::span<const std::uint8_t> message);
    static std::vector<TlvDataObject> templateObjects(std::span<const std::uint8_t> message);
    static std::map<std::string, vplatform::Bytes> templateValues(std::span<const std::uint8_t> message);

    struct NamedVersion {
        std::string name;
        std::string version;
    };
    // The "ed" items (tag compared without regard to case) with a non-empty "df0d" name, in order.
    static std::vector<NamedVersion> namedVersions(const std::vector<TlvDataObject>& objects);
    // The "9f1e" serial number, if any.
    static std::optional<std::string> serialNumber(const std::vector<TlvDataObject>& objects);

    // Which stored files the pad needs. `stored` is identifier -> "version[,minimum MPI version]";
    // `mpiReaches` tells whether the pad's MPI version reaches a minimum. Identifiers whose version
    // is empty travel only beside one with a real version: `anyReal` reports whether there was one.
    static std::vector<std::string> filesToSend(const Versions& device, const Versions& stored,
                                                const std::function<bool(std::string_view)>& mpiReaches,
                                                bool* anyReal);
    // A signature (".sig") travels only with the file it signs.
    static void removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(
        std::vector<std::string>& updates, const std::vector<std::string>& signatureNames);

    // Both "major-minor" with numbers: whether `device` is `wanted` or later.
    static bool isVersionSameOrHigher(std::string_view device, std::string_view wanted);

    // Lays a text out for the pad's 21-column screen: at most three centred lines.
    static std::string centreAlignDisplayText(std::string_view text);

    // The pad's clock from its "9a" (YYMMDD) and "9f21" (hhmmss) BCD items, read on the phone's time
    // zone; nothing when they do not make a date.
    static std::optional<std::chrono::system_clock::time_point> padClock(
        const std::map<std::string, vplatform::Bytes>& values);

    // P2PE error codes: status byte with bit 7 set, and SW2 of failed initialise and import answers.
    static long p2peStatusError(std::uint8_t status);
    static long p2peInitialiseError(std::uint8_t sw2);
    static long p2peImportError(std::uint8_t sw2);
};

}  // namespace vendamo
