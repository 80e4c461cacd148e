#pragma once

// The recovery sound: a short MPEG-1 Layer III clip (44100 Hz, one channel, 128 kbit/s, 117 frames,
// 50176 bytes) that the play-and-record engine rewrites into the temporary folder when it cannot set
// up audio. Nothing reads it back; it is kept so the folder looks as the reader's tools expect.

#include <filesystem>

#include "platform/core/value.h"

namespace draviton {

class CH3_AE_Recoverwav {
  public:
    static constexpr std::size_t kClipSize = 50176;
    static constexpr const char* kFileName = "recoversound.mp3";

    // The clip's bytes: an ID3v2 tag followed by 117 silent frames.
    static const vplatform::Bytes& clip();
    static std::filesystem::path path();  // "recoversound.mp3" in the temporary folder

    // Written atomically (a temporary name, then a rename); false when the folder cannot be written.
    static bool CreateRecoverWavInTemp();
    static void DeleteRecoverWavInTemp();  // errors ignored
    static void TryRecover();
};

}  // namespace draviton
