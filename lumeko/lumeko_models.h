#pragma once

#include <optional>
#include <string>

#include "platform/core/value.h"

namespace draviton {

using vplatform::Bytes;

struct ServiceCode {
    unsigned long firstDigit = 0;
    unsigned long secondDigit = 0;
    unsigned long thirdDigit = 0;

    std::string stringValue() const;
    std::string description() const;
};

// The masked track 2 as the device reports it; the device masks the card number before sending it.
struct Track2Data {
    std::optional<std::string> data;
    std::optional<std::string> PAN;
    std::optional<std::string> expirationDate;
    std::optional<ServiceCode> serviceCode;

    std::string description() const;
};

struct CardStatus {
    bool isCardPresent = false;
    bool isEMVCompatible = false;
    bool isMSRDataAvailable = false;
    bool isTrack1DataAvailable = false;
    bool isTrack2DataAvailable = false;
    bool isTrack3DataAvailable = false;

    // From the two bytes of the card-status tag; a missing byte reads as 0.
    static CardStatus fromBytes(const Bytes& value);
    std::string description() const;
};

struct CardData {
    Bytes raw;
    std::optional<CardStatus> cardStatus;
    std::optional<std::string> answerToReset;
    std::optional<std::string> sredData;
    std::optional<std::string> sredKSN;
    std::optional<Track2Data> track2Data;

    std::string description() const;
};

// The enciphered PIN block and its key serial number.
struct OnlinePinResponse {
    std::optional<std::string> pinData;
    std::optional<std::string> pinKSN;

    // The PIN block is left out: even enciphered it does not belong in a log.
    std::string description() const;
};

struct P2PEStatus {
    bool isInitialised = false;
    bool isPINReady = false;
    bool isSREDReady = false;

    static P2PEStatus fromByte(std::uint8_t bits);
    std::string description() const;
};

struct SoftwareInfo {
    std::optional<Bytes> raw;
    std::optional<std::string> serialNumber;
    std::optional<std::string> OSVersion;
    std::optional<std::string> OSType;
    std::optional<std::string> MPIVersion;
    std::optional<std::string> MPIType;

    std::string description() const;
};

}  // namespace draviton
