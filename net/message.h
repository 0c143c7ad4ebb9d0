// The message block every subsystem builds and passes around.
//
// A plain message is one heap block: an 8-byte frame reserve, the 33-byte
// MessageHeader (net/message_types.h), then payloadLength bytes of payload.
// The raw handle is the address of the header, eight bytes into the block,
// so the transmit thread can write the frame header in front of an
// uncompressed message and send both in one write. Plain blocks are released
// only through freeMessage.
//
// MessagePtr owns one message and releases it exactly once. It carries the
// message's release hook: plain blocks by default, storage of another kind
// (a mapped usbfs buffer) through a MessageReleaser of its own. The handle
// goes through the queues, the transmit thread's write turn and the removal's
// drain as it is, so the storage is named by the one who built it, never
// guessed from the message's type or looked up by its address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "net/message_types.h"

namespace kestrun {

constexpr size_t kFrameReserve = 8;

inline uint8_t* messagePayload(MessageHeader* m) {
    return reinterpret_cast<uint8_t*>(m) + kMessageHeaderSize;
}
inline const uint8_t* messagePayload(const MessageHeader* m) {
    return reinterpret_cast<const uint8_t*>(m) + kMessageHeaderSize;
}
// Header and payload: the bytes a frame carries.
inline size_t messageSize(const MessageHeader* m) {
    return kMessageHeaderSize + m->payloadLength.get();
}
inline uint8_t* messageBlock(MessageHeader* m) {
    return reinterpret_cast<uint8_t*>(m) - kFrameReserve;
}

// A zero-filled plain block for a message of the given type and payload size.
// Aborts when memory runs out (payload sizes are bounded before this).
MessageHeader* allocMessage(uint8_t type, uint32_t payloadLength);
// Releases the plain block whose handle (address of its MessageHeader) is
// given; NULL is ignored. A MessagePtr without a hook of its own ends here.
// Any thread may call it; the caller gives up the handle.
void freeMessage(MessageHeader* message);
// A new plain block with the same header and payload.
MessageHeader* copyMessage(const MessageHeader* m);
// A reply that copies the request's five context words and deviceAddress.
MessageHeader* allocReply(const MessageHeader* request, uint8_t type, uint32_t payloadLength);

// As allocReply, but only the header and the first zeroedBytes of the
// payload are cleared: for replies whose data area the device fills anyway.
MessageHeader* allocReplyForFill(const MessageHeader* request, uint8_t type, uint32_t payloadLength,
                                 uint32_t zeroedBytes);

// The same reply built in storage the caller provides (at least the frame
// reserve, header and payload): the handle, 8 bytes into block.
MessageHeader* placeReply(uint8_t* block, const MessageHeader* request, uint8_t type,
                          uint32_t payloadLength, uint32_t zeroedBytes);

// Gives a message's storage back; a message that does not live in a plain
// block names its releaser. Any thread may call it.
class MessageReleaser {
  public:
    virtual void releaseMessage(MessageHeader* message) = 0;

  protected:
    ~MessageReleaser() = default;
};

class MessagePtr {
  public:
    MessagePtr() = default;
    // Takes a plain block (freeMessage), or a message of the releaser's.
    explicit MessagePtr(MessageHeader* message, MessageReleaser* releaser = nullptr)
        : message_(message), releaser_(releaser) {}
    MessagePtr(MessagePtr&& other) noexcept
        : message_(std::exchange(other.message_, nullptr)),
          releaser_(std::exchange(other.releaser_, nullptr)) {}
    MessagePtr& operator=(MessagePtr&& other) noexcept {
        if (this != &other) {
            reset();
            message_ = std::exchange(other.message_, nullptr);
            releaser_ = std::exchange(other.releaser_, nullptr);
        }
        return *this;
    }
    MessagePtr(const MessagePtr&) = delete;
    MessagePtr& operator=(const MessagePtr&) = delete;
    ~MessagePtr() { reset(); }

    MessageHeader* get() const { return message_; }
    MessageHeader* operator->() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

    // Releases the message now (through its hook); the handle is empty after.
    void reset() {
        if (message_ != nullptr) releaseNow();
    }

  private:
    void releaseNow();

    MessageHeader* message_ = nullptr;
    MessageReleaser* releaser_ = nullptr;  // nullptr: a plain block
};

// The text of a payload: up to its first NUL, never beyond payloadLength,
// nor beyond maxLength bytes.
size_t payloadTextLength(const MessageHeader* m, size_t maxLength);

}  // namespace kestrun
