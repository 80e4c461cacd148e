#pragma once

// The recorded samples of one recording: a ring the input thread appends to, and a linear buffer the
// decode job copies the newest samples into, oldest first. The card's signal is wiped from memory at
// every recording start and at destruction: each buffer is overwritten with 0xFF bytes, then zeros,
// before it is freed.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace draviton {

class Reader_WavBuffer {
  public:
    static constexpr int kCapacity = 352800;  // 8 s at 44100 samples/s

    Reader_WavBuffer() = default;
    ~Reader_WavBuffer() { Clear(); }
    Reader_WavBuffer(const Reader_WavBuffer&) = delete;
    Reader_WavBuffer& operator=(const Reader_WavBuffer&) = delete;

    // Wipes and frees what there is, then allocates both buffers zeroed.
    void CreateBuffer();
    void Clear();
    // Appends `count` samples at the write position, wrapping; nothing without storage.
    void InputCircularBuf(const std::int16_t* samples, int count);
    // The newest `count` samples of the ring (at most its capacity) into the linear buffer.
    void CircularBuf2Buffer(int count);

    bool hasStorage() const { return ring_ != nullptr; }
    const std::int16_t* buffer() const { return linear_.get(); }
    int bufferCount() const { return linearCount_; }
    int writePosition() const { return writePosition_; }

  private:
    std::unique_ptr<std::int16_t[]> linear_;
    std::unique_ptr<std::int16_t[]> ring_;
    int linearCount_ = 0;
    int writePosition_ = 0;
};

// Overwrites `count` samples with 0xFF bytes and then with zeros, in a way the compiler keeps even
// when the memory is freed next.
void Reader_wipeSamples(std::int16_t* samples, std::size_t count);

}  // namespace draviton
