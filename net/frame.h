// Frames: the 8-byte FrameHeader and a body that is either the message itself
// or one LZ4 block that expands to it.
//
// FrameReader and FrameWriter are the stream halves of the receive and
// transmit threads, kept apart from the connection so that tests, the fuzzer
// and the benchmarks drive them over any Transport. Each keeps its own buffers
// for the life of its thread: the reader's only grow; the writer's
// compression buffer is given back after a frame larger than a batch needs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/message.h"
#include "net/transport.h"

namespace kestrun {

// Little-endian fields, as the message header's.
struct FrameHeader {
    Le32 compressedSize;    // 0: the body is the message as is
    Le32 uncompressedSize;  // 33 + payloadLength
};
static_assert(sizeof(FrameHeader) == kFrameReserve);

// Largest size accepted or sent in either header field (50 MiB).
constexpr uint64_t kMaxFrameSize = 52428800;
// The most an LZ4 block of n bytes can expand to.
constexpr uint64_t lz4MaxExpansion(uint64_t n) {
    return 255 * n + 16;
}

enum class FrameResult {
    kMessage,       // *out owns a new message (a plain block)
    kStopped,       // stop() answered true before a read
    kClosedHeader,  // the peer closed the stream in (or before) a header
    kErrorHeader,   // a header read failed; its errno in readErrno()
    kClosedBody,    // the peer closed the stream inside a body
    kErrorBody,     // a body read failed; its errno in readErrno()
    kBadFrame,      // sizes refused or the block undecodable (logged)
};

// Where a reader counts the bodies it reads before it allocates them.
class FrameRoom {
  public:
    // Waits until bytes more may be held, and counts them; false when the
    // reader must stop (nothing counted).
    virtual bool takeBody(size_t bytes) = 0;
    // Bytes counted by takeBody that are no longer held.
    virtual void giveBody(size_t bytes) = 0;

  protected:
    ~FrameRoom() = default;
};

// Reads frames of at most maxMessage bytes in either size (the protocol's
// largest by default). Before a body is allocated its bytes are taken from
// room, when one is given: a compressed block until it is expanded, then
// the message, whose bytes (messageSize) pass to the caller with it, to be
// given back once the message is handled. A compressed message's header is
// expanded first, so that a size its type cannot take is refused before
// the rest costs anything.
class FrameReader {
  public:
    explicit FrameReader(FrameRoom* room = nullptr, uint64_t maxMessage = kMaxFrameSize)
        : room_(room), maxMessage_(maxMessage < kMaxFrameSize ? maxMessage : kMaxFrameSize) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads one frame. stop, when given, is asked before every read. Framing
    // errors are logged here; what a closed or failed stream means is the
    // caller's to say.
    FrameResult readFrame(Transport& t, const std::function<bool()>& stop, MessagePtr* out);
    int readErrno() const { return readErrno_; }

  private:
    // Reads exactly len bytes: first what was read ahead, then from t; 1, or
    // the failing read's result (0 closed, -errno).
    int readBytes(Transport& t, const std::function<bool()>& stop, uint8_t* dst, size_t len,
                  bool* stopped);
    // readBytes for a rest of at least kReadAhead bytes, with the read-ahead
    // empty: one read into dst and the read-ahead behind it, then what is
    // missing of dst alone.
    int readLargeRest(Transport& t, const std::function<bool()>& stop, uint8_t* dst, size_t len,
                      bool* stopped);
    // Reads len bytes into *buf (capacity *cap, kept across calls), growing it
    // only as bytes arrive (to twice those read, or to those the stream
    // holds) so that a size claim alone costs no memory.
    int readGrowing(Transport& t, const std::function<bool()>& stop, uint8_t** buf, size_t* cap,
                    size_t offset, size_t len);
    // The body of a frame whose header passed: the message, or nullptr with
    // *result set.
    MessageHeader* readPlain(Transport& t, const std::function<bool()>& stop, uint64_t size,
                             FrameResult* result);
    MessageHeader* readCompressed(Transport& t, const std::function<bool()>& stop, uint64_t comp,
                                  uint64_t uncomp, FrameResult* result);
    // What a failed body read means.
    FrameResult bodyFailure(int r);
    bool take(uint64_t bytes) { return room_ == nullptr || room_->takeBody(bytes); }
    void give(uint64_t bytes) {
        if (room_ != nullptr) room_->giveBody(bytes);
    }

    FrameRoom* const room_;
    const uint64_t maxMessage_;
    uint8_t* rxBuffer_ = nullptr;  // compressed bodies
    size_t rxCapacity_ = 0;
    int readErrno_ = 0;
    // Bytes read past the last frame asked for: headers and small bodies are
    // read in one go with what follows them.
    static constexpr size_t kReadAhead = 4096;
    uint8_t ahead_[kReadAhead];
    size_t aheadStart_ = 0, aheadEnd_ = 0;
    // The last read took less than it asked for: the stream held no more
    // then, so asking how much it holds cannot help at once.
    bool lastReadShort_ = false;
};

// Whether a message header's sizes are ones its type can take: the frame's
// size matches the header's payloadLength, and a request whose handler reads
// no payload carries none.
bool headerFitsType(const MessageHeader& h, uint64_t frameSize);

enum class WriteResult {
    kWritten,
    kTooBig,   // above kMaxFrameSize (logged); nothing of it written
    kClosed,   // a write returned 0
    kError,    // a write failed; -errno in writeError()
    kPartial,  // writeMessageNow: the stream took only part of it
};

// At most this many messages go out in one writev, and compressed frames of
// at most about this many bytes.
constexpr size_t kMaxBatch = 16;
constexpr size_t kBatchBufferBytes = 4 << 20;

class FrameWriter {
  public:
    explicit FrameWriter(int32_t compressionLimit) : compressionLimit_(compressionLimit) {}
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Frames and writes m, which stays the caller's. A partial write is
    // continued where it stopped, with the same more.
    WriteResult writeMessage(Transport& t, MessageHeader* m, bool more) {
        return writeMessages(t, &m, 1, more);
    }
    // As writeMessage for up to kMaxBatch messages in order, in one writev
    // when the transport takes it whole (several when their compressed frames
    // pass kBatchBufferBytes). A message too big to send ends the batch:
    // those before it are written, nothing after it.
    WriteResult writeMessages(Transport& t, MessageHeader* const* ms, size_t count, bool more);
    // Frames m and writes what the transport takes without waiting
    // (writevNow). kPartial: *rest is the tail not yet written, in m's block
    // or in this writer's buffer, valid until the writer frames another
    // message; writeRest sends it.
    WriteResult writeMessageNow(Transport& t, MessageHeader* m, iovec* rest);
    WriteResult writeRest(Transport& t, iovec rest, bool more);
    int writeError() const { return writeError_; }
    // Where each write that took bytes stores the time (queueClockMs): how
    // the transmit side tells a client that reads.
    void setProgressClock(std::atomic<int64_t>* lastWriteMs) { progressMs_ = lastWriteMs; }
    // The compression buffer's size between writes.
    size_t scratchCapacity() const { return txCapacity_; }

    // Whether a message of total bytes starting with these bytes is offered to
    // LZ4: only above the limit, and when it is longer than the probe, only
    // when its first kProbeBytes shrink by at least a sixteenth. Payloads that
    // are already compressed or encrypted then cost a 1 KiB probe instead of a
    // full pass on each side.
    bool worthCompressing(const uint8_t* bytes, uint64_t total);
    static constexpr size_t kProbeBytes = 1024;

  private:
    // Compresses total bytes into txBuffer_ at offset (room for its frame
    // header in front); the block size, or 0 to send it as it is.
    size_t compress(const uint8_t* bytes, uint64_t total, size_t offset);
    // Frames m for a write that has used bytes of txBuffer_: *iov is the
    // frame in m's block, or compressed in txBuffer_ at *at (else SIZE_MAX).
    // Returns the bytes of txBuffer_ it took.
    size_t frame(MessageHeader* m, uint64_t total, size_t used, iovec* iov, size_t* at);
    WriteResult writeAll(Transport& t, iovec* iov, int count, bool more);
    WriteResult writeBatches(Transport& t, MessageHeader* const* ms, size_t count, bool more);
    // Frees the compression buffer once a frame has grown it past what a
    // batch needs.
    void releaseLargeScratch();
    void noteProgress();

    int32_t compressionLimit_;
    uint8_t* txBuffer_ = nullptr;
    size_t txCapacity_ = 0;
    // Allocated at the first compression, so an idle connection pays none.
    // The probe runs on a stream that resets cheaply; whole messages run on a
    // state of their own, as LZ4_compress_default would, which picks the
    // faster 16-bit tables for messages under 64 KiB.
    void* probeStream_ = nullptr;
    void* blockState_ = nullptr;
    // The probe's block, thrown away.
    uint8_t probe_[kProbeBytes + kProbeBytes / 255 + 16];
    int writeError_ = 0;
    std::atomic<int64_t>* progressMs_ = nullptr;
};

}  // namespace kestrun
