#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vendamo {

// The command queue of a PIN-pad driver: many threads append, the driver's write thread drains from
// the head. Each operation is atomic on its own; a sequence of them is not, so the consumer takes the
// head with takeHead(), which cannot fail when another thread empties the queue in between.
template <class T>
class SynchronisedQueue {
  public:
    void addObject(T entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    // An index at or past the count raises std::out_of_range, leaving the queue as it was.
    T objectAtIndex(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return entries_.at(index);
    }
    void removeObjectAtIndex(std::size_t index) {
        std::lock_guard lock(mutex_);
        if (index >= entries_.size()) throw std::out_of_range("SynchronisedQueue index beyond bounds");
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void removeAllObjects() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    // The head, removed; none when the queue is empty.
    std::optional<T> takeHead() {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        // Swapped out rather than move-constructed: g++ 12 at -O2 takes a moved variant's vector for
        // uninitialised and fails the Release build.
        std::optional<T> head(std::in_place);
        std::swap(*head, entries_.front());
        entries_.pop_front();
        return head;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> entries_;
};

}  // namespace vendamo
