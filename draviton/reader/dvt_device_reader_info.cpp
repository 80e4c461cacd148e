/*
 * Builds a reader descriptor from what a discovered peripheral or accessory announces about
 * itself. Text that is too short gives null, while an unrecognised model still gives a descriptor,
 * with model Unknown.
 */
#include "draviton/reader/dvt_device_reader_info.h"

#include <cctype>
#include <string>
#include <string_view>

#include "draviton/common/dvt_logger.h"

namespace draviton {

namespace {

std::string withoutLeSuffixes(std::string name) {
    // Each search resumes where the last cut was made, so suffixes in a row all go: "A-LE-LE"
    // becomes "A".
    for (auto at = name.find("-LE"); at != std::string::npos; at = name.find("-LE", at)) name.erase(at, 3);
    return name;
}

}  // namespace

std::shared_ptr<DVTCardReaderInfo> DVTKestrelHelper::cardReaderInfo(
    const vplatform::ble::Peripheral& peripheral) {
    const std::string name = peripheral.name().value_or("");
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) logger.printLog({"Name: ", name});
    // This check also keeps name[3] below within the string. A peripheral without a name counts as
    // an empty one and ends here.
    if (name.size() < 7) return nullptr;

    const char digit = name[3];
    const int modelDigit = std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0;
    const std::string stripped = withoutLeSuffixes(name);
    // "RDR10123-LE" is first stripped to "RDR10123" and then gives "0123". Stripping can leave
    // four characters or fewer, as "RDR1-LE" does; such a rest is kept whole.
    const std::string shortId = stripped.substr(stripped.size() > 4 ? stripped.size() - 4 : 0);

    std::string readerName = "Bluetooth Reader";
    std::int64_t model = DVTReaderModelUnknown;
    if (modelDigit == 1) {
        readerName = std::string(kReaderModelNameR620) + " " + shortId;
        model = DVTReaderModelR620;
    } else if (modelDigit == 2) {
        readerName = std::string(kReaderModelNameR650) + " " + shortId;
        model = DVTReaderModelR650;
    }
    const bool connected = peripheral.state() == vplatform::ble::PeripheralState::Connected;
    return std::make_shared<DVTCardReaderInfo>(
        std::move(readerName), DVTReaderTypeBluetooth, model, vplatform::Value::object(),
        DVTBatteryStatusUnknown, connected ? DVTCardReaderStatusConnected : DVTCardReaderStatusAvailable);
}

std::shared_ptr<DVTCardReaderInfo> DVTAnvilHelper::cardReaderInfo(
    const vplatform::accessory::Accessory& accessory) {
    const std::string& modelNumber = accessory.modelNumber();
    if (modelNumber.size() < 4) return nullptr;
    std::int64_t model = DVTReaderModelUnknown;
    // The model codes are digits, which have no letter case: a plain search finds them.
    const auto has = [&modelNumber](std::string_view code) {
        return modelNumber.find(code) != std::string::npos;
    };
    // The order decides when several codes occur: "010016" contains both "010" and "016" and is
    // taken as the R820.
    if (has("016") || has("006")) {
        model = DVTReaderModelR820;
    } else if (has("010")) {
        model = DVTReaderModelR850;
    }
    return std::make_shared<DVTCardReaderInfo>(
        accessory.name(), DVTReaderTypeBluetooth, model, vplatform::Value::object(), DVTBatteryStatusUnknown,
        accessory.isConnected() ? DVTCardReaderStatusConnected : DVTCardReaderStatusAvailable);
}

}  // namespace draviton
