#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::audio {

inline constexpr const char* kWavErrorDomain = "WavFileErrorDomain";
enum WavErrorCode : long { WavErrorIO = 1, WavErrorFormat = 2, WavErrorUnsupported = 3 };

// 16-bit linear PCM samples, interleaved when there is more than one channel.
struct WavData {
    double sampleRate = 44100;
    unsigned channels = 1;
    std::vector<std::int16_t> samples;
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a RIFF/WAVE file of 16-bit PCM. Anything else is refused with a clear error.
VPLATFORM_EXPORT std::optional<WavData> parseWav(const Bytes& file, std::optional<Error>* error = nullptr);
VPLATFORM_EXPORT std::optional<WavData> readWavFile(const std::string& path,
                                                    std::optional<Error>* error = nullptr);
VPLATFORM_EXPORT Bytes encodeWav(const WavData& data);

// Appends 16-bit PCM frames to a WAV file as they come; the header is completed on every flush and
// on close, so a file cut short by a crash still reads.
class VPLATFORM_EXPORT WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, double sampleRate, unsigned channels,
              std::optional<Error>* error = nullptr);
    void append(const std::int16_t* interleaved, std::size_t frames);
    void flush();
    void close();
    bool isOpen() const { return file_ != nullptr; }
    std::size_t framesWritten() const { return frames_; }

  private:
    void writeHeader();
    std::FILE* file_ = nullptr;
    double sampleRate_ = 44100;
    unsigned channels_ = 1;
    std::size_t frames_ = 0;
};

}  // namespace vplatform::audio
