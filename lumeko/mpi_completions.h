#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumeko/lumeko_models.h"
#include "lumeko/mpi_response_data.h"
#include "platform/core/value.h"

namespace draviton {

class OrvikManager;

// How commands report. Any completion may be empty; an empty one is simply not called.
using MPIResponseCompletion = std::function<void(OrvikManager& manager, const MPIResponsePtr& response)>;
using MPISuccessCompletion = std::function<void(bool success)>;
// 0 for success, else the device's code (the first body byte), see MPICommandExecutor.
using MPICodeCompletion = std::function<void(unsigned long code)>;
using MPIBatteryCompletion = std::function<void(unsigned long status, unsigned long percentage)>;
using MPIStatusCompletion = std::function<void(unsigned long status)>;
using MPIDictionaryCompletion = std::function<void(std::optional<vplatform::Value> dictionary)>;
using MPINamesCompletion = std::function<void(std::optional<std::vector<std::string>> names)>;
using MPIDateCompletion = std::function<void(std::optional<std::chrono::system_clock::time_point> date)>;
using MPISoftwareInfoCompletion = std::function<void(std::optional<SoftwareInfo> info)>;
using MPIOnlinePinCompletion = std::function<void(std::optional<OnlinePinResponse> pin)>;
using MPIP2PEStatusCompletion = std::function<void(std::optional<P2PEStatus> status)>;
using MPIDataCompletion = std::function<void(std::optional<Bytes> data)>;

}  // namespace draviton
