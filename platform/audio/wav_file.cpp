/*
 * Converts between 16-bit PCM samples and the bytes of a RIFF/WAVE file. Reading loads the whole
 * file, walks its chunks and ends at the samples or at an error with an empty optional. The
 * in-memory encoder and the streaming writer share one 44-byte header layout, and the writer goes
 * back to the start of its file to rewrite that header as its frame count grows. Appending,
 * flushing and closing do nothing while the writer has no file open.
 */
#include "platform/audio/wav_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vplatform::audio {
namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more does not reach the sign bit
// of an int. Assembling by shifts also makes the result independent of the host's byte order.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::optional<WavData> fail(std::optional<Error>* error, long code, const std::string& text) {
    setError(error, Error(kWavErrorDomain, code, text));
    return std::nullopt;
}

// For 100 stereo frames at 44100 Hz: 400 data bytes, a RIFF size of 436, a byte rate of 176400 and
// 4 bytes per frame.
Bytes header(double sampleRate, unsigned channels, std::size_t frames) {
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * 2);
    Bytes out;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and 8 of
    // the data chunk's head, then the samples.
    put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, static_cast<std::uint16_t>(channels));
    put32(out, static_cast<std::uint32_t>(sampleRate));
    put32(out, static_cast<std::uint32_t>(sampleRate) * channels * 2);
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataBytes);
    return out;
}

}  // namespace

std::optional<WavData> parseWav(const Bytes& file, std::optional<Error>* error) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return fail(error, WavErrorFormat, "not a RIFF/WAVE file");
    }
    std::optional<WavData> format;
    std::size_t at = 12;
    // Fewer than 8 bytes left cannot hold a chunk's head, so a short tail ends the walk.
    while (at + 8 <= file.size()) {
        const std::uint8_t* chunk = file.data() + at;
        const std::uint64_t size = le32(chunk + 4);
        const std::size_t body = at + 8;
        if (size > file.size() - body) {
            // A writer that died before completing the header leaves the data size short or open.
            if (std::memcmp(chunk, "data", 4) != 0)
                return fail(error, WavErrorFormat, "chunk runs past the end");
        }
        // An open data chunk is cut to what the file holds: a declared 0xFFFFFFFF with 1000 bytes
        // left gives 1000.
        const std::size_t available =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size() - body));
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (available < 16) return fail(error, WavErrorFormat, "format chunk too short");
            const std::uint16_t tag = le16(chunk + 8);
            const std::uint16_t channels = le16(chunk + 10);
            const std::uint32_t rate = le32(chunk + 12);
            const std::uint16_t bits = le16(chunk + 22);
            // The extensible form keeps its real format tag 24 bytes into the chunk's body, hence
            // the 26 bytes needed to read it.
            const bool extensiblePcm = tag == 0xFFFE && available >= 26 && le16(chunk + 8 + 24) == 1;
            if ((tag != 1 && !extensiblePcm) || bits != 16) {
                return fail(error, WavErrorUnsupported, "only 16-bit linear PCM is supported");
            }
            if (channels == 0 || rate == 0)
                return fail(error, WavErrorFormat, "no channels or no sample rate");
            format = WavData{static_cast<double>(rate), channels, {}};
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format) return fail(error, WavErrorFormat, "data before format");
            const std::size_t frameBytes = format->channels * 2u;
            // A torn last frame is left out: 1003 bytes of stereo become 1000, which is 500
            // samples.
            const std::size_t usable = available - available % frameBytes;
            format->samples.resize(usable / 2);
            for (std::size_t i = 0; i < format->samples.size(); ++i) {
                format->samples[i] = static_cast<std::int16_t>(le16(chunk + 8 + 2 * i));
            }
            return format;
        }
        at = body + available + (available & 1);  // chunks are padded to even sizes
    }
    return fail(error, WavErrorFormat, format ? "no data chunk" : "no format chunk");
}

std::optional<WavData> readWavFile(const std::string& path, std::optional<Error>* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, WavErrorIO, "cannot open " + path + ": " + std::strerror(errno));
    // The extra parentheses keep this from being read as a function declaration.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseWav(file, error);
}

Bytes encodeWav(const WavData& data) {
    Bytes out = header(data.sampleRate, data.channels, data.frames());
    // Counting whole frames keeps the samples written equal to the size in the header, even when
    // the vector ends in a partial frame.
    for (std::size_t i = 0; i < data.frames() * data.channels; ++i)
        put16(out, static_cast<std::uint16_t>(data.samples[i]));
    return out;
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, double sampleRate, unsigned channels,
                     std::optional<Error>* error) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        setError(error,
                 Error(kWavErrorDomain, WavErrorIO, "cannot create " + path + ": " + std::strerror(errno)));
        return false;
    }
    sampleRate_ = sampleRate;
    channels_ = channels;
    frames_ = 0;
    writeHeader();
    return true;
}

void WavWriter::writeHeader() {
    const Bytes head = header(sampleRate_, channels_, frames_);
    // On a new file the position is 0 and stays behind the header just written. Later the old end
    // is restored, so that the next append does not overwrite samples.
    const long end = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(head.data(), 1, head.size(), file_);
    if (end > 0) std::fseek(file_, end, SEEK_SET);
}

void WavWriter::append(const std::int16_t* interleaved, std::size_t frames) {
    if (!file_ || frames == 0) return;
    std::uint8_t buffer[512];
    std::size_t done = 0;
    const std::size_t total = frames * channels_;
    while (done < total) {
        // Samples go out in blocks of 256: 300 stereo frames are 600 samples, written as 256, 256
        // and 88.
        const std::size_t n = std::min<std::size_t>(sizeof buffer / 2, total - done);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint16_t>(interleaved[done + i]);
            buffer[2 * i] = static_cast<std::uint8_t>(v);
            buffer[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        std::fwrite(buffer, 1, 2 * n, file_);
        done += n;
    }
    frames_ += frames;
}

void WavWriter::flush() {
    if (!file_) return;
    writeHeader();
    std::fflush(file_);
}

void WavWriter::close() {
    if (!file_) return;
    // The header must get its final sizes while the file is still open. Clearing the pointer
    // afterwards makes a second close, the destructor's included, do nothing.
    flush();
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace vplatform::audio
