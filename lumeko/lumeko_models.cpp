/*
 * Decodes the device's status bits into flags and renders the model structs as one-line text.
 * Optional members pass through text() or object(), so an absent one prints as (null), and
 * booleans print as 1 or 0. Nested models supply their own description().
 */
#include "lumeko/lumeko_models.h"

namespace draviton {
namespace {

std::string text(const std::optional<std::string>& value) { return value ? *value : "(null)"; }

template <typename T>
std::string object(const std::optional<T>& value) {
    return value ? value->description() : "(null)";
}

std::string flag(bool value) { return value ? "1" : "0"; }

}  // namespace

// Joins the digits without separators: 2, 0 and 1 give "201".
std::string ServiceCode::stringValue() const {
    return std::to_string(firstDigit) + std::to_string(secondDigit) + std::to_string(thirdDigit);
}

std::string ServiceCode::description() const { return "ServiceCode [" + stringValue() + "]"; }

std::string Track2Data::description() const {
    return "Track2Data [PAN=" + text(PAN) + ", exp=" + text(expirationDate) +
           ", serviceCode=" + object(serviceCode) + "]";
}

// Bytes after the second are ignored. For example, 03 05 means card present, EMV compatible, and
// MSR and track 2 data available, with tracks 1 and 3 absent.
CardStatus CardStatus::fromBytes(const Bytes& value) {
    const std::uint8_t first = value.size() > 0 ? value[0] : 0;
    const std::uint8_t second = value.size() > 1 ? value[1] : 0;
    CardStatus status;
    status.isCardPresent = first & 0x01;
    status.isEMVCompatible = first & 0x02;
    status.isMSRDataAvailable = second & 0x01;
    status.isTrack1DataAvailable = second & 0x02;
    status.isTrack2DataAvailable = second & 0x04;
    status.isTrack3DataAvailable = second & 0x08;
    return status;
}

std::string CardStatus::description() const {
    return "CardStatus [isInserted=" + flag(isCardPresent) + ", isEMV=" + flag(isEMVCompatible) +
           ", isMSR=" + flag(isMSRDataAvailable) + ", isTrack1=" + flag(isTrack1DataAvailable) +
           ", isTrack2=" + flag(isTrack2DataAvailable) + ", isTrack3=" + flag(isTrack3DataAvailable) + "]";
}

std::string CardData::description() const {
    return "CardData [status=" + object(cardStatus) + ", ATR=" + text(answerToReset) +
           ", sred=" + text(sredData) + ", KSN=" + text(sredKSN) + ", track2=" + object(track2Data) + "]";
}

std::string OnlinePinResponse::description() const {
    // Shows only the length, counting two characters per byte: 16 characters print as "<8 bytes
    // masked>".
    const std::string pin = pinData ? "<" + std::to_string(pinData->size() / 2) + " bytes masked>" : "(null)";
    return "OnlinePinResponse [pinData=" + pin + ", pinKSN=" + text(pinKSN) + "]";
}

P2PEStatus P2PEStatus::fromByte(std::uint8_t bits) {
    // The values are positional, so they must follow the field order of the struct. 0x05 gives
    // initialised and SRED ready, but PIN not ready; higher bits are ignored.
    return P2PEStatus{(bits & 0x01) != 0, (bits & 0x02) != 0, (bits & 0x04) != 0};
}

std::string P2PEStatus::description() const {
    return "P2PEStatus [isInitialised=" + flag(isInitialised) + ", isPINReady=" + flag(isPINReady) +
           ", isSREDReady=" + flag(isSREDReady) + "]";
}

std::string SoftwareInfo::description() const {
    return "SoftwareInfo [serialNo=" + text(serialNumber) + ", OSVersion=" + text(OSVersion) +
           ", OSType=" + text(OSType) + ", MPIVersion=" + text(MPIVersion) + ", MPIType=" + text(MPIType) +
           "]";
}

}  // namespace draviton
