#include <memory>

#include "platform/ble/bluez_backend.h"
#include "platform/core/vplatform_export.h"

// The module's entry, which libvplatform looks up by name when a host picks the BlueZ backend.
extern "C" VPLATFORM_EXPORT void vplatformMakeBluezRadio(std::shared_ptr<vplatform::ble::RadioBackend>* out) {
    *out = vplatform::ble::makeBluezRadio();
}
