// Frames: the 8-byte FrameHeader and a body that is either the message itself
// or one LZ4 block that expands to it.
//
// FrameReader and FrameWriter are the stream halves of the receive and
// transmit threads, kept apart from the connection so that tests, the fuzzer
// and the benchmarks drive them over any Transport. Each keeps its own buffers
// for the life of its thread; they only grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/message.h"
#include "net/transport.h"

namespace kestrun {

struct [[gnu::packed]] FrameHeader {
    uint32_t compressedSize;    // 0: the body is the message as is
    uint32_t uncompressedSize;  // 33 + payloadLength
};
static_assert(sizeof(FrameHeader) == kFrameReserve);

// Largest size accepted or sent in either header field (50 MiB).
constexpr uint64_t kMaxFrameSize = 52428800;
// The most an LZ4 block of n bytes can expand to.
constexpr uint64_t lz4MaxExpansion(uint64_t n) {
    return 255 * n + 16;
}

enum class FrameResult {
    kMessage,       // *out holds a new message
    kStopped,       // stop() answered true before a read
    kClosedHeader,  // the peer closed the stream in (or before) a header
    kErrorHeader,   // a header read failed; errno saved in readErrno()
    kClosedBody,    // the peer closed the stream inside a body
    kErrorBody,     // a body read failed; errno saved
    kBadFrame,      // sizes refused or the block undecodable (logged)
};

class FrameReader {
  public:
    FrameReader() = default;
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads one frame. stop, when given, is asked before every read. Framing
    // errors are logged here; what a closed or failed stream means is the
    // caller's to say.
    FrameResult readFrame(Transport& t, const std::function<bool()>& stop, MessageHeader** out);
    int readErrno() const { return readErrno_; }

  private:
    // Reads len bytes into *buf (capacity *cap, kept across calls), growing it
    // only as bytes arrive so that a size claim alone costs no memory.
    int readGrowing(Transport& t, const std::function<bool()>& stop, uint8_t** buf, size_t* cap,
                    size_t offset, size_t len);

    uint8_t* rxBuffer_ = nullptr;  // compressed bodies
    size_t rxCapacity_ = 0;
    int readErrno_ = 0;
};

enum class WriteResult {
    kWritten,
    kTooBig,  // above kMaxFrameSize (logged); nothing written
    kClosed,  // a write returned 0
    kError,   // a write failed, errno set
};

class FrameWriter {
  public:
    explicit FrameWriter(int32_t compressionLimit) : compressionLimit_(compressionLimit) {}
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Frames and writes m, which stays the caller's. A partial write is
    // continued where it stopped, with the same more.
    WriteResult writeMessage(Transport& t, MessageHeader* m, bool more);

  private:
    int32_t compressionLimit_;
    uint8_t* txBuffer_ = nullptr;
    size_t txCapacity_ = 0;
};

}  // namespace kestrun
