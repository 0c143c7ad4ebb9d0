// MessageFifo: the first-in, first-out queue of owning message handles that
// a connection keeps for each direction, used under its owner's lock.
//
// A ring of slots that grows by doubling. It holds no storage until the
// first push, so an idle connection pays nothing for it, and it allocates
// nothing per message while traffic flows; once emptied after holding more
// than kKeptSlots, it gives the larger ring back, so a burst leaves no high
// mark behind.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "net/message.h"

namespace kestrun {

class MessageFifo {
  public:
    static constexpr size_t kKeptSlots = 64;

    MessageFifo() = default;
    MessageFifo(const MessageFifo&) = delete;
    MessageFifo& operator=(const MessageFifo&) = delete;

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // The oldest message; only while not empty.
    MessagePtr& front() { return slots_[head_]; }

    void push_back(MessagePtr m) {
        if (count_ == capacity_) grow();
        slots_[(head_ + count_) & (capacity_ - 1)] = std::move(m);
        ++count_;
    }
    // Takes the oldest message out; only while not empty.
    MessagePtr pop_front() {
        MessagePtr m = std::move(slots_[head_]);
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--count_ == 0) {
            head_ = 0;
            if (capacity_ > kKeptSlots) {
                slots_.reset();
                capacity_ = 0;
            }
        }
        return m;
    }
    // Exchanges the contents, so that the caller can release them after its
    // lock is given back.
    void swap(MessageFifo& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

  private:
    void grow() {
        const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        auto slots = std::make_unique<MessagePtr[]>(capacity);
        for (size_t i = 0; i < count_; ++i) {
            slots[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
        }
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<MessagePtr[]> slots_;
    size_t capacity_ = 0;  // 0 or a power of two
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace kestrun
