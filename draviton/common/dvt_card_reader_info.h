#pragma once

// Describes one card reader: what a reader list shows, what the app hands back to select a reader,
// what reader events carry and what a completed transaction records. Its identity is its name.

#include <cstddef>
#include <memory>
#include <string>

#include "draviton/common/dvt_reader_enums.h"
#include "libinfo/draviton_export.h"
#include "platform/core/value.h"

namespace draviton {

class DRAVITON_EXPORT DVTCardReaderInfo {
  public:
    DVTCardReaderInfo() = default;
    DVTCardReaderInfo(std::string name, std::int64_t cardReaderType, std::int64_t cardReaderModel,
                      vplatform::Value metadata, std::int64_t batteryStatus, std::int64_t readerStatus)
        : name_(std::move(name)),
          cardReaderType_(cardReaderType),
          cardReaderModel_(cardReaderModel),
          batteryStatus_(batteryStatus),
          readerStatus_(readerStatus),
          metadata_(std::move(metadata)) {}
    // A bare model: empty name, the model's type, no metadata, battery Unknown, Available.
    explicit DVTCardReaderInfo(std::int64_t model);
    static std::shared_ptr<DVTCardReaderInfo> initWithModel(std::int64_t model) {
        return std::make_shared<DVTCardReaderInfo>(model);
    }
    // The attachment a model implies (Unknown for a number outside the models).
    static std::int64_t readerTypeForModel(std::int64_t model);

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::int64_t cardReaderType() const { return cardReaderType_; }
    void setCardReaderType(std::int64_t type) { cardReaderType_ = type; }
    std::int64_t cardReaderModel() const { return cardReaderModel_; }
    void setCardReaderModel(std::int64_t model) { cardReaderModel_ = model; }
    std::int64_t batteryStatus() const { return batteryStatus_; }
    void setBatteryStatus(std::int64_t status) { batteryStatus_ = status; }
    std::int64_t readerStatus() const { return readerStatus_; }
    void setReaderStatus(std::int64_t status) { readerStatus_ = status; }
    // A dictionary (the serial number under kReaderSerialNumber and driver details), or null.
    const vplatform::Value& metadata() const { return metadata_; }
    void setMetadata(vplatform::Value metadata) { metadata_ = std::move(metadata); }

    // Equal names make equal descriptors; type, model, statuses and metadata do not count.
    bool isEqual(const DVTCardReaderInfo* other) const { return other && other->name_ == name_; }
    bool operator==(const DVTCardReaderInfo& other) const { return isEqual(&other); }
    std::size_t hash() const;
    std::shared_ptr<DVTCardReaderInfo> copy() const { return std::make_shared<DVTCardReaderInfo>(*this); }

    // The metadata's J310 serial number (the reader's KSN) shows only as its length.
    std::string description() const;

    vplatform::Value encode() const;
    static std::shared_ptr<DVTCardReaderInfo> decode(const vplatform::Value& object);

  private:
    vplatform::Value describedMetadata() const;

    std::string name_;
    std::int64_t cardReaderType_ = DVTReaderTypeUnknown;
    std::int64_t cardReaderModel_ = DVTReaderModelUnknown;
    std::int64_t batteryStatus_ = DVTBatteryStatusUnknown;
    std::int64_t readerStatus_ = DVTCardReaderStatusAvailable;
    vplatform::Value metadata_;
};

}  // namespace draviton
