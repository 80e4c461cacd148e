// Received-frame validation and Bluetooth unstuffing on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_mapping_byte_command_format.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    const std::span<const std::uint8_t> bytes(data, size);
    CH3_ValidateSignalResult validator;
    // Whenever the validator calls back, its result dictionary is serialised, so a value that
    // cannot be dumped fails inside the run.
    validator.setObserver([](CH3_ValidateSignalResult& v) { (void)v.commandDataResultDict().dump(); });
    // One validator takes all of these calls, so whatever state a decode leaves behind is carried
    // into the next one.
    validator.decodeReceivedChannelData_C05(bytes);
    validator.decodeReceivedChannelData_C11(bytes);
    validator.decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(static_cast<std::int32_t>(size),
                                                                             bytes);
    (void)CH3_ValidateSignalResult::getExpectedCommandLength_C11(bytes);
    // Frames that survive unstuffing go back through the C05 reader, which so sees unstuffed
    // content as well as the raw bytes.
    for (const auto& frame : CH3_ByteStuffing::decodeStuffedBuffer(bytes))
        validator.decodeReceivedChannelData_C05(frame);
    (void)CH3_ByteStuffing::isCompleteStuffedFrame(bytes);
    // Static, so the field list is parsed on the first input and reused afterwards.
    static const auto fields = vplatform::Value::parse(
        R"([{"a": 2}, {"b": -1}, {"c": 1}, {"d": 3}, {"e": -1}, {"f": 0}, {"g": 4}, {"h": 1}, {"i": -1}])");
    (void)CH3_MappingByteCommandFormat::decodeMappingByteCommandFormatDataKeyAndLengthArray(bytes, fields);
    return 0;
}
