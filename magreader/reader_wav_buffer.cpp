/*
 * Keeps the recording in a ring and copies its newest stretch out in time order. CreateBuffer has
 * to come first: without storage, appending does nothing and copying out leaves a count of 0.
 */
#include "magreader/reader_wav_buffer.h"

#include <algorithm>
#include <cstring>

namespace draviton {

void Reader_wipeSamples(std::int16_t* samples, std::size_t count) {
    if (!samples || count == 0) return;
    std::memset(samples, 0xFF, count * sizeof(std::int16_t));
    // The barrier makes both stores observable, so neither is dropped as dead before the free.
    asm volatile("" : : "r"(samples) : "memory");
    std::memset(samples, 0, count * sizeof(std::int16_t));
    asm volatile("" : : "r"(samples) : "memory");
}

void Reader_WavBuffer::CreateBuffer() {
    Clear();
    linear_ = std::make_unique<std::int16_t[]>(kCapacity);
    ring_ = std::make_unique<std::int16_t[]>(kCapacity);
}

// Wipes before freeing, and may be called when nothing was allocated, since the wipe accepts null.
void Reader_WavBuffer::Clear() {
    for (auto* buffer : {&linear_, &ring_}) {
        Reader_wipeSamples(buffer->get(), kCapacity);
        buffer->reset();
    }
    linearCount_ = 0;
    writePosition_ = 0;
}

void Reader_WavBuffer::InputCircularBuf(const std::int16_t* samples, int count) {
    if (!ring_ || !samples || count <= 0) return;
    while (count > 0) {
        // Copies up to the end of the ring, then loops for the rest: at position 352000, 882
        // samples go in as 800 at the end and 82 at the start.
        const int n = std::min(count, kCapacity - writePosition_);
        std::memcpy(ring_.get() + writePosition_, samples,
                    static_cast<std::size_t>(n) * sizeof(std::int16_t));
        samples += n;
        count -= n;
        writePosition_ = (writePosition_ + n) % kCapacity;
    }
}

void Reader_WavBuffer::CircularBuf2Buffer(int count) {
    if (!ring_ || !linear_) {
        linearCount_ = 0;
        return;
    }
    // The ring does not record how much was written, so asking for more than that yields the zeros
    // it was allocated with. At write position 100, 300 samples start at 352600: 200 come from the
    // end of the ring and 100 from its start.
    const int n = std::clamp(count, 0, kCapacity);
    // The oldest of the n samples sits n places before the write position, wrapping backwards.
    const int start = (writePosition_ - n + kCapacity) % kCapacity;
    const int firstPart = std::min(n, kCapacity - start);
    std::memcpy(linear_.get(), ring_.get() + start,
                static_cast<std::size_t>(firstPart) * sizeof(std::int16_t));
    std::memcpy(linear_.get() + firstPart, ring_.get(),
                static_cast<std::size_t>(n - firstPart) * sizeof(std::int16_t));
    linearCount_ = n;
}

}  // namespace draviton
