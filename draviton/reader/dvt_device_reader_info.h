#pragma once

// Reader descriptors for the system's device objects found while scanning: a Bluetooth LE peripheral
// (Kestrel readers) and an external accessory (Anvil readers). Both derive the model from what the
// device itself announces.

#include <memory>

#include "draviton/common/dvt_card_reader_info.h"
#include "platform/accessory/accessory.h"
#include "platform/ble/peripheral.h"

namespace draviton {

struct DVTKestrelHelper {
    // "RDR10123-LE" is "Kestrel 0123" (R620), "RDR20123-LE" the R650, any other fourth character a
    // "Bluetooth Reader" of model Unknown. A name shorter than 7 characters gives none.
    static std::shared_ptr<DVTCardReaderInfo> cardReaderInfo(const vplatform::ble::Peripheral& peripheral);
};

struct DVTAnvilHelper {
    // By the model number: "016" or "006" is the R820, "010" the R850, anything else Unknown; a model
    // number shorter than 4 characters gives none.
    static std::shared_ptr<DVTCardReaderInfo> cardReaderInfo(
        const vplatform::accessory::Accessory& accessory);
};

}  // namespace draviton
