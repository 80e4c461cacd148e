/*
 * Keeps queued bytes at the start of one vector, whose size is the capacity, while size_ counts
 * the bytes in use. Appending grows the vector when needed and writes at size_; taking or clearing
 * just resets that count, so the storage is reused. The mutex is not recursive, so growFor relies
 * on its caller's lock and takes none.
 */
#include "tillora/codec/mutable_byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/core/log.h"

namespace vendamo {
namespace {

// Ends the process, so no caller goes on with a buffer that failed to grow.
[[noreturn]] void allocationFailed() {
    vplatform::log(vplatform::LogLevel::Error, "MutableByteBuffer", "memory allocation failed");
    std::abort();
}

}  // namespace

MutableByteBuffer::MutableByteBuffer() {
    try {
        block_.resize(kBlockSize);
    } catch (const std::bad_alloc&) {
        allocationFailed();
    }
}

void MutableByteBuffer::growFor(std::uint64_t extra) {
    const std::uint64_t needed = static_cast<std::uint64_t>(size_) + extra;
    if (needed <= block_.size()) return;
    // The smallest multiple of the block size strictly above what is needed.
    const std::uint64_t capacity = (needed / kBlockSize + 1) * kBlockSize;
    // With 1024 bytes held, 1 more needs 1025 and gives 2048; 1024 more needs 2048 and gives 3072.
    try {
        block_.resize(capacity);
    } catch (const std::bad_alloc&) {
        allocationFailed();
    } catch (const std::length_error&) {
        allocationFailed();
    }
}

void MutableByteBuffer::addByte(std::uint8_t byte) {
    std::lock_guard lock(mutex_);
    growFor(1);
    block_[static_cast<std::size_t>(size_++)] = byte;
}

// No lock here, since addByte takes it.
void MutableByteBuffer::appendByte(int value) { addByte(static_cast<std::uint8_t>(value & 0xFF)); }

void MutableByteBuffer::appendBytesLength(const std::uint8_t* bytes, std::uint64_t length) {
    // An empty span may have a null pointer, which must not reach memcpy.
    if (length == 0) return;
    std::lock_guard lock(mutex_);
    growFor(length);
    std::memcpy(block_.data() + size_, bytes, length);
    size_ += static_cast<std::int64_t>(length);
}

std::optional<vplatform::Bytes> MutableByteBuffer::getBytes() {
    std::lock_guard lock(mutex_);
    if (size_ == 0) return std::nullopt;
    vplatform::Bytes out(block_.begin(), block_.begin() + size_);
    // Reset after the copy, so the bytes stay queued if copying throws.
    size_ = 0;
    return out;
}

std::optional<vplatform::Bytes> MutableByteBuffer::peak() const {
    std::lock_guard lock(mutex_);
    if (size_ == 0) return std::nullopt;
    return vplatform::Bytes(block_.begin(), block_.begin() + size_);
}

void MutableByteBuffer::popBytes(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    // The clamp keeps size_ from going negative.
    const auto n =
        static_cast<std::int64_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(size_)));
    // Source and target can overlap, hence memmove: dropping 4 of 10 bytes moves the other 6 to
    // the front.
    std::memmove(block_.data(), block_.data() + n, static_cast<std::size_t>(size_ - n));
    size_ -= n;
}

void MutableByteBuffer::clear() {
    std::lock_guard lock(mutex_);
    size_ = 0;
}

std::int64_t MutableByteBuffer::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

std::int64_t MutableByteBuffer::capacity() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(block_.size());
}

}  // namespace vendamo
