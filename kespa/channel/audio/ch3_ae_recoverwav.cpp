#include "kespa/channel/audio/ch3_ae_recoverwav.h"

#include <string_view>
#include <system_error>

#include "platform/store/paths.h"
#include "platform/store/private_file.h"

namespace draviton {
namespace {

constexpr int kFrames = 117;
constexpr int kBitRate = 128000;
constexpr int kSampleRate = 44100;

vplatform::Bytes makeClip() {
    // Frame lengths follow the usual padding rule so the stream averages exactly 128 kbit/s.
    vplatform::Bytes frames;
    long remainder = 0;
    for (int i = 0; i < kFrames; ++i) {
        const long numerator = 144L * kBitRate;
        long length = numerator / kSampleRate;
        remainder += numerator % kSampleRate;
        bool padded = false;
        if (remainder >= kSampleRate) {
            remainder -= kSampleRate;
            padded = true;
            ++length;
        }
        // Sync, MPEG-1, Layer III, no CRC; 128 kbit/s (index 9), 44100 Hz (index 0); mono. The side
        // information and main data are zero: every granule decodes to silence.
        const std::uint8_t header[4] = {0xFF, 0xFB, static_cast<std::uint8_t>(0x90 | (padded ? 0x02 : 0)),
                                        0xC4};
        frames.insert(frames.end(), header, header + 4);
        frames.insert(frames.end(), static_cast<std::size_t>(length - 4), 0);
    }
    // An ID3v2.3 tag of padding only brings the file to its fixed size.
    const std::size_t tagBody = CH3_AE_Recoverwav::kClipSize - frames.size() - 10;
    vplatform::Bytes clip = {'I', 'D', '3', 3, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        clip.push_back(static_cast<std::uint8_t>((tagBody >> shift) & 0x7F));
    clip.insert(clip.end(), tagBody, 0);
    clip.insert(clip.end(), frames.begin(), frames.end());
    return clip;
}

}  // namespace

const vplatform::Bytes& CH3_AE_Recoverwav::clip() {
    static const vplatform::Bytes& bytes = *new vplatform::Bytes(makeClip());
    return bytes;
}

std::filesystem::path CH3_AE_Recoverwav::path() { return vplatform::Paths::temporaryDirectory() / kFileName; }

bool CH3_AE_Recoverwav::CreateRecoverWavInTemp() {
    // Written whole beside its place and renamed over it, owner-only like every file of the SDK.
    const auto& bytes = clip();
    return vplatform::writePrivateFileAtomically(
        path(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void CH3_AE_Recoverwav::DeleteRecoverWavInTemp() {
    std::error_code ignored;
    std::filesystem::remove(path(), ignored);
}

void CH3_AE_Recoverwav::TryRecover() {
    DeleteRecoverWavInTemp();
    CreateRecoverWavInTemp();
}

}  // namespace draviton
