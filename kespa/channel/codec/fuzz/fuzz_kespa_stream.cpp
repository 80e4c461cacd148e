// The channel's Bluetooth stream reassembly for every project code, as the controller drives it:
// the input is cut into chunks of varying size arriving at varying times, each chunk goes through the
// project's reassembly (or straight to the validator when it has none), re-checks run when their
// deadline passes, and every frame out is read by the project's frame reader. Long inputs exercise
// bursts of many frames and buffers near their limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/codec/ch3_bt_frame_reassembler.h"
#include "kespa/channel/codec/ch3_validate_signal_result.h"

namespace {

using namespace draviton;
using ByteView = std::span<const std::uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

void read(CH3_ValidateSignalResult& validator, CH3_ReceivedFrames reader, ByteView frame) {
    if (reader == CH3_ReceivedFrames::C11) validator.decodeReceivedChannelData_C11(frame);
    if (reader == CH3_ReceivedFrames::C05) validator.decodeReceivedChannelData_C05(frame);
}

// What each mode may hand on.
void checkFrame(CH3_BtFrameReassembler::Mode mode, ByteView frame) {
    check(!frame.empty());
    if (mode != CH3_BtFrameReassembler::Mode::C11) return;
    const bool oldAnswer = frame.size() > 2 && frame[0] == 0xAA;
    check(oldAnswer ||
          (frame.size() >= 5 && frame.size() == (static_cast<std::size_t>(frame[2]) << 8 | frame[3]) + 5));
}

void run(std::int32_t code, ByteView stream, std::uint32_t seed) {
    const CH3_ProjectProfile& profile = CH3_ProjectProfile::of(code);
    CH3_ValidateSignalResult validator;
    validator.setObserver([](CH3_ValidateSignalResult& v) { (void)v.commandDataResultDict().dump(); });
    std::optional<CH3_BtFrameReassembler> reassembler;
    if (profile.btReassembly == CH3_BtReassembly::C11ByLength)
        reassembler.emplace(CH3_BtFrameReassembler::Mode::C11);
    if (profile.btReassembly == CH3_BtReassembly::Stuffed)
        reassembler.emplace(CH3_BtFrameReassembler::Mode::Stuffed);
    const std::size_t limit = reassembler && reassembler->mode() == CH3_BtFrameReassembler::Mode::C11
                                  ? CH3_BtFrameReassembler::kMaxC11Frame
                                  : CH3_BtFrameReassembler::kMaxStuffedFrame;

    vplatform::TimePoint now{};
    std::size_t in = 0, out = 0;
    for (std::size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t size = std::min<std::size_t>(1 + (seed >> 8) % 4096, stream.size() - at);
        const ByteView chunk = stream.subspan(at, size);
        at += size;
        now += std::chrono::milliseconds((seed >> 20) % 2000);
        if (!reassembler) {
            read(validator, profile.receivedFrames, chunk);
            continue;
        }
        // A deadline that passed before this chunk came is checked first, as the armed re-check would.
        if (const auto due = reassembler->deadline(); due && *due <= now) {
            const auto step = reassembler->recheck(now);
            for (std::size_t i = 0; i < step.frames.size(); ++i) {
                checkFrame(reassembler->mode(), step.frames[i]);
                read(validator, profile.receivedFrames, step.frames[i]);
            }
        }
        const auto step = reassembler->feed(chunk, now);
        in += chunk.size();
        for (std::size_t i = 0; i < step.frames.size(); ++i) {
            checkFrame(reassembler->mode(), step.frames[i]);
            out += step.frames[i].size();
            read(validator, profile.receivedFrames, step.frames[i]);
        }
        const std::size_t held = reassembler->buffered().size();
        check(held <= limit + chunk.size());
        check(held == 0 || reassembler->deadline().has_value());
        // By length nothing is made up: what comes out or stays came in.
        if (reassembler->mode() == CH3_BtFrameReassembler::Mode::C11) check(out + held <= in);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t seed =
        static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
        static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    const ByteView stream(data + 4, size - 4);
    // Every project code, those without a row included.
    for (std::int32_t code = -1; code <= 14; ++code) run(code, stream, seed);
    return 0;
}
