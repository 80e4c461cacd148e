/*
 * Derives a reader's attachment type from its model, prints the descriptor and converts it to and
 * from a dictionary. Printing goes through describedMetadata(), which hides a swipe reader's
 * serial number, while encode() writes the metadata in full. decode() fills a default object field
 * by field, so missing entries still leave a usable descriptor.
 */
#include "draviton/common/dvt_card_reader_info.h"

#include <functional>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_enum_to_string.h"

namespace draviton {

using vplatform::Value;

DVTCardReaderInfo::DVTCardReaderInfo(std::int64_t model)
    : cardReaderType_(readerTypeForModel(model)), cardReaderModel_(model) {}

// Used when only a model is known; setCardReaderModel() does not call it, so a later change of
// model leaves the type as it was.
std::int64_t DVTCardReaderInfo::readerTypeForModel(std::int64_t model) {
    switch (model) {
        case DVTReaderModelBTSwipe:
        case DVTReaderModelR850:
        case DVTReaderModelR820:
        case DVTReaderModelR620:
        case DVTReaderModelR650:
            return DVTReaderTypeBluetooth;
        case DVTReaderModelJ310:
        case DVTReaderModelJ420:
        case DVTReaderModelJ450:
            return DVTReaderTypeAudioJack;
        default:
            return DVTReaderTypeUnknown;
    }
}

// Uses the name alone, as isEqual() does, so equal descriptors hash alike; a rename changes the
// hash.
std::size_t DVTCardReaderInfo::hash() const { return std::hash<std::string>{}(name_); }

std::string DVTCardReaderInfo::description() const {
    std::string out = "DVTCardReaderInfo [name: " + name_;
    out +=
        ", cardReaderType: " + std::string(textOrNull(DVTEnumToString::stringForReaderType(cardReaderType_)));
    out += ", cardReaderModel: " +
           std::string(textOrNull(DVTEnumToString::stringForReaderModel(cardReaderModel_)));
    out += ", batteryStatus: " +
           std::string(textOrNull(DVTEnumToString::stringForBatteryStatus(batteryStatus_)));
    out += ", readerStatus: " +
           std::string(textOrNull(DVTEnumToString::stringForCardReaderStatus(readerStatus_)));
    out += ", metadata: " + vplatform::describe(describedMetadata()) + "]";
    return out;
}

vplatform::Value DVTCardReaderInfo::describedMetadata() const {
    // A swipe reader's serial number is its KSN, which no description (and so no log line) shows.
    if (cardReaderModel_ != DVTReaderModelJ310 || !metadata_.is_object()) return metadata_;
    const auto serial = metadata_.find(kReaderSerialNumber);
    if (serial == metadata_.end() || !serial->is_string()) return metadata_;
    // Works on a copy, so the stored serial number stays whole; one of 20 characters shows as "<20
    // characters>".
    Value shown = metadata_;
    shown[kReaderSerialNumber] = "<" + std::to_string(serial->get<std::string>().size()) + " characters>";
    return shown;
}

Value DVTCardReaderInfo::encode() const {
    Value object = Value::object();
    object["name"] = name_;
    object["cardReaderType"] = cardReaderType_;
    object["cardReaderModel"] = cardReaderModel_;
    // The metadata may hold raw data, which JSON cannot carry, so it takes the encoding that
    // decode() undoes.
    object["metadata"] = archive::encodeValue(metadata_);
    object["batteryStatus"] = batteryStatus_;
    object["readerStatus"] = readerStatus_;
    return object;
}

// Gives null for anything but a dictionary. A scalar entry that is absent or of the wrong type
// takes the default of a new descriptor, and the reader type is read as stored, not derived from
// the model.
std::shared_ptr<DVTCardReaderInfo> DVTCardReaderInfo::decode(const Value& object) {
    if (!object.is_object()) return nullptr;
    auto info = std::make_shared<DVTCardReaderInfo>();
    info->name_ = archive::stringAt(object, "name").value_or("");
    info->cardReaderType_ = archive::integerAt(object, "cardReaderType").value_or(DVTReaderTypeUnknown);
    info->cardReaderModel_ = archive::integerAt(object, "cardReaderModel").value_or(DVTReaderModelUnknown);
    info->batteryStatus_ = archive::integerAt(object, "batteryStatus").value_or(DVTBatteryStatusUnknown);
    info->readerStatus_ = archive::integerAt(object, "readerStatus").value_or(DVTCardReaderStatusAvailable);
    if (object.contains("metadata")) info->metadata_ = archive::decodeValue(object["metadata"]);
    return info;
}

}  // namespace draviton
