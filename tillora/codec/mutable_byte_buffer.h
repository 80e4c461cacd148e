#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/value.h"

namespace vendamo {

// A byte queue: producers append at the end, one consumer looks at, takes or drops bytes from the
// front. Each operation holds the buffer's lock, so one thread may append while another takes.
// Capacity starts at 1024 and grows in steps of 1024; it never shrinks.
class MutableByteBuffer {
  public:
    static constexpr std::int64_t kBlockSize = 1024;

    MutableByteBuffer();
    MutableByteBuffer(const MutableByteBuffer&) = delete;
    MutableByteBuffer& operator=(const MutableByteBuffer&) = delete;

    void addByte(std::uint8_t byte);
    // Appends the low eight bits of `value`.
    void appendByte(int value);
    void appendBytesLength(const std::uint8_t* bytes, std::uint64_t length);
    void appendBytes(std::span<const std::uint8_t> bytes) { appendBytesLength(bytes.data(), bytes.size()); }

    // A copy of all held bytes, emptying the buffer; nothing when it is empty.
    std::optional<vplatform::Bytes> getBytes();
    // A copy of all held bytes, keeping them; nothing when it is empty.
    std::optional<vplatform::Bytes> peak() const;
    // Drops `count` bytes from the front (at most what is held).
    void popBytes(std::uint64_t count);
    void clear();

    std::int64_t size() const;
    std::int64_t capacity() const;

  private:
    void growFor(std::uint64_t extra);  // lock held

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> block_;  // block_.size() is the capacity
    std::int64_t size_ = 0;
};

}  // namespace vendamo
