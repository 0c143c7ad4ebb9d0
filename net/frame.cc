#include "net/frame.h"

#include <lz4.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "net/queue_budget.h"

namespace kestrun {

namespace {

// Bodies are read in steps of at most this size until the buffer has held a
// frame that large; a peer's size claim alone never allocates more. Past it
// a body's buffer grows to twice what was read, or to what has arrived.
constexpr size_t kReadStep = size_t{64} * 1024;

void* reallocOrAbort(void* p, size_t size) {
    void* q = realloc(p, size);
    if (q == nullptr) abort();
    return q;
}

// Reads exactly len bytes; 1, or the failing read's result (0 closed,
// -errno). EAGAIN and EINTR are repeated. *lastShort: the last read took
// less than it asked for.
int readFully(Transport& t, const std::function<bool()>& stop, uint8_t* dst, size_t len,
              bool* stopped, bool* lastShort) {
    size_t done = 0;
    while (done < len) {
        if (stop && stop()) {
            *stopped = true;
            return 0;
        }
        int n = t.read(dst + done, len - done);
        if (n > 0) {
            *lastShort = static_cast<size_t>(n) < len - done;
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -EAGAIN || n == -EINTR) continue;
        return n;
    }
    return 1;
}

}  // namespace

FrameReader::~FrameReader() {
    free(rxBuffer_);
}

int FrameReader::readBytes(Transport& t, const std::function<bool()>& stop, uint8_t* dst,
                           size_t len, bool* stopped) {
    size_t take = aheadEnd_ - aheadStart_;
    if (take > len) take = len;
    memcpy(dst, ahead_ + aheadStart_, take);
    aheadStart_ += take;
    if (take == len) return 1;
    dst += take;
    len -= take;
    // A large rest goes straight to its place, with whatever follows it in
    // the same read (a client with transfers in flight has often sent the
    // next frame already); a small one comes with what follows it, so a
    // small request (and often the next one's header) costs one system call.
    aheadStart_ = aheadEnd_ = 0;
    if (len >= kReadAhead) return readLargeRest(t, stop, dst, len, stopped);
    while (aheadEnd_ < len) {
        if (stop && stop()) {
            *stopped = true;
            return 0;
        }
        const size_t room = sizeof ahead_ - aheadEnd_;
        int n = t.readAvailable(ahead_ + aheadEnd_, room);
        if (n > 0) {
            lastReadShort_ = static_cast<size_t>(n) < room;
            aheadEnd_ += static_cast<size_t>(n);
            continue;
        }
        if (n == -EAGAIN || n == -EINTR) continue;
        return n;
    }
    memcpy(dst, ahead_, len);
    aheadStart_ = len;
    return 1;
}

int FrameReader::readLargeRest(Transport& t, const std::function<bool()>& stop, uint8_t* dst,
                               size_t len, bool* stopped) {
    iovec v[2] = {{dst, len}, {ahead_, sizeof ahead_}};
    int n;
    do {
        if (stop && stop()) {
            *stopped = true;
            return 0;
        }
        n = t.readvAvailable(v, 2);
    } while (n == -EAGAIN || n == -EINTR);
    if (n <= 0) return n;
    const size_t got = static_cast<size_t>(n);
    lastReadShort_ = got < len + sizeof ahead_;
    if (got >= len) {
        aheadEnd_ = got - len;
        return 1;
    }
    // Not all there yet: the rest waits for its own bytes only.
    return readFully(t, stop, dst + got, len - got, stopped, &lastReadShort_);
}

int FrameReader::readGrowing(Transport& t, const std::function<bool()>& stop, uint8_t** buf,
                             size_t* cap, size_t offset, size_t len) {
    size_t done = 0;
    // A read that came back short found the stream empty: the body is still
    // arriving, and the question would only cost a system call.
    bool askWaiting = !lastReadShort_;
    while (done < len) {
        if (offset + done >= *cap) {
            size_t want = offset + done + (done < kReadStep ? kReadStep : done);
            // Bytes that have arrived may be taken whole, so that a large
            // body the stream already holds costs one read rather than one
            // per doubling. Not asked when the step's read can take the end
            // into the read-ahead, nor once an answer has not beaten the
            // doubling: a body that arrives slower than it is read would pay
            // the question on every step for nothing.
            if (askWaiting && want + kReadAhead < offset + len) {
                const size_t arrived = offset + done + (aheadEnd_ - aheadStart_) + t.waitingBytes();
                if (arrived > want) {
                    want = arrived;
                } else {
                    askWaiting = false;
                }
            }
            if (want > offset + len) want = offset + len;
            *buf = static_cast<uint8_t*>(reallocOrAbort(*buf, want));
            *cap = want;
        }
        size_t room = *cap - offset - done;
        if (room > len - done) room = len - done;
        bool stopped = false;
        int r = readBytes(t, stop, *buf + offset + done, room, &stopped);
        if (stopped) return -ECANCELED;
        if (r <= 0) return r;
        if (lastReadShort_) askWaiting = false;
        done += room;
    }
    return 1;
}

namespace {

// Requests whose handlers read no payload byte: a payload is a size they
// cannot take.
bool readsNoPayload(uint8_t type) {
    switch (type) {
        case MSG_LIST_DEVICES:
        case MSG_GET_IGNORED_DEVICES:
        case MSG_GET_BOUND_TIME:
        case MSG_CLAIM_PORT:
        case MSG_RELEASE_PORT:
        case MSG_GET_IDLE_TIME:
        case MSG_AUTOPROBE_OFF:
        case MSG_AUTOPROBE_ON:
            return true;
        default:
            return false;
    }
}

// A compressed block kept between frames; a larger one is given back after
// its frame, so that one large frame does not cost its connection that much
// for the connection's life.
constexpr size_t kKeptCompressedBytes = size_t{256} << 10;

void logTooBig(uint64_t comp, uint64_t uncomp) {
    logError("Error received message is too big (comp=%u, uncomp=%u)", static_cast<unsigned>(comp),
             static_cast<unsigned>(uncomp));
}

}  // namespace

bool headerFitsType(const MessageHeader& h, uint64_t frameSize) {
    if (frameSize != kMessageHeaderSize + static_cast<uint64_t>(h.payloadLength.get()))
        return false;
    return h.payloadLength.get() == 0 || !readsNoPayload(h.type);
}

FrameResult FrameReader::bodyFailure(int r) {
    if (r == -ECANCELED) return FrameResult::kStopped;
    readErrno_ = -r;
    return r == 0 ? FrameResult::kClosedBody : FrameResult::kErrorBody;
}

FrameResult FrameReader::readFrame(Transport& t, const std::function<bool()>& stop,
                                   MessagePtr* out) {
    FrameHeader fh;
    bool stopped = false;
    int r = readBytes(t, stop, reinterpret_cast<uint8_t*>(&fh), sizeof fh, &stopped);
    if (stopped) return FrameResult::kStopped;
    if (r == 0) return FrameResult::kClosedHeader;
    if (r < 0) {
        readErrno_ = -r;
        return FrameResult::kErrorHeader;
    }

    // Refused before anything is allocated: past what one connection may
    // hold, the frame is too big for this machine.
    const uint64_t comp = fh.compressedSize.get();
    const uint64_t uncomp = fh.uncompressedSize.get();
    if (comp > maxMessage_ || uncomp > maxMessage_) {
        logTooBig(comp, uncomp);
        return FrameResult::kBadFrame;
    }
    if (uncomp < kMessageHeaderSize) {
        logError("Error received message is too small (comp=%u, uncomp=%u)",
                 fh.compressedSize.get(), fh.uncompressedSize.get());
        return FrameResult::kBadFrame;
    }
    if (comp != 0 && uncomp > lz4MaxExpansion(comp)) {
        logError("Error decompressing message");
        return FrameResult::kBadFrame;
    }
    FrameResult result = FrameResult::kMessage;
    MessageHeader* m = comp == 0 ? readPlain(t, stop, uncomp, &result)
                                 : readCompressed(t, stop, comp, uncomp, &result);
    if (m != nullptr) *out = MessagePtr(m);
    return result;
}

namespace {

// A payload a type cannot take is refused as a frame too big for it. A
// compressed frame whose header does not match its size is told as a block
// that does not expand to the size claimed: whether it would is not known
// without the expansion this spares.
bool refusedHeader(const MessageHeader& h, uint64_t comp, uint64_t uncomp) {
    if (uncomp != kMessageHeaderSize + static_cast<uint64_t>(h.payloadLength.get())) {
        if (comp != 0) {
            logError("Error decompressing message");
        } else {
            logError("Error received message size %u does not match its payload length %u",
                     static_cast<unsigned>(uncomp), h.payloadLength.get());
        }
        return true;
    }
    if (headerFitsType(h, uncomp)) return false;
    logTooBig(comp, uncomp);
    return true;
}

}  // namespace

MessageHeader* FrameReader::readPlain(Transport& t, const std::function<bool()>& stop,
                                      uint64_t size, FrameResult* result) {
    // The header first; the rest is counted before the block grows for it,
    // as its bytes arrive.
    MessageHeader h;
    bool stopped = false;
    int r = readBytes(t, stop, reinterpret_cast<uint8_t*>(&h), sizeof h, &stopped);
    if (stopped || r <= 0) {
        *result = bodyFailure(stopped ? -ECANCELED : r);
        return nullptr;
    }
    if (refusedHeader(h, 0, size)) {
        *result = FrameResult::kBadFrame;
        return nullptr;
    }
    if (!take(size)) {
        *result = FrameResult::kStopped;
        return nullptr;
    }
    const size_t first = kFrameReserve + kMessageHeaderSize;
    size_t cap = first;
    auto* block = static_cast<uint8_t*>(reallocOrAbort(nullptr, cap));
    memcpy(block + kFrameReserve, &h, sizeof h);
    r = readGrowing(t, stop, &block, &cap, first, size - kMessageHeaderSize);
    if (r <= 0) {
        free(block);
        give(size);
        *result = bodyFailure(r);
        return nullptr;
    }
    return reinterpret_cast<MessageHeader*>(block + kFrameReserve);
}

MessageHeader* FrameReader::readCompressed(Transport& t, const std::function<bool()>& stop,
                                           uint64_t comp, uint64_t uncomp, FrameResult* result) {
    if (!take(comp)) {
        *result = FrameResult::kStopped;
        return nullptr;
    }
    MessageHeader* m = nullptr;
    int r = readGrowing(t, stop, &rxBuffer_, &rxCapacity_, 0, comp);
    if (r <= 0) {
        *result = bodyFailure(r);
    } else {
        // The header alone, so that a bomb's sizes are judged before it
        // expands; the block is whole, so the partial decoder may stop
        // anywhere in it.
        MessageHeader h;
        const int n = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(rxBuffer_),
                                                  reinterpret_cast<char*>(&h),
                                                  static_cast<int>(comp), sizeof h, sizeof h);
        if (n != static_cast<int>(sizeof h)) {
            logError("Error decompressing message");
            *result = FrameResult::kBadFrame;
        } else if (refusedHeader(h, comp, uncomp)) {
            *result = FrameResult::kBadFrame;
        } else if (!take(uncomp)) {
            *result = FrameResult::kStopped;
        } else {
            auto* block = static_cast<uint8_t*>(reallocOrAbort(nullptr, kFrameReserve + uncomp));
            const int d = LZ4_decompress_safe(reinterpret_cast<const char*>(rxBuffer_),
                                              reinterpret_cast<char*>(block + kFrameReserve),
                                              static_cast<int>(comp), static_cast<int>(uncomp));
            if (d < 0 || static_cast<uint64_t>(d) != uncomp) {
                logError("Error decompressing message");
                free(block);
                give(uncomp);
                *result = FrameResult::kBadFrame;
            } else {
                m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
            }
        }
    }
    if (rxCapacity_ > kKeptCompressedBytes) {
        free(rxBuffer_);
        rxBuffer_ = nullptr;
        rxCapacity_ = 0;
    }
    give(comp);
    return m;
}

namespace {

// What the compression buffer may keep between writes: room for a batch of
// compressed frames (kBatchBufferBytes, at LZ4's worst case). A larger frame
// grows it for its own write only; kept, one large reply would cost its
// connection that much for the connection's life.
constexpr size_t kKeptScratchBytes = kFrameReserve + LZ4_COMPRESSBOUND(kBatchBufferBytes);

}  // namespace

void FrameWriter::noteProgress() {
    if (progressMs_ != nullptr) progressMs_->store(queueClockMs(), std::memory_order_relaxed);
}

void FrameWriter::releaseLargeScratch() {
    if (txCapacity_ <= kKeptScratchBytes) return;
    free(txBuffer_);
    txBuffer_ = nullptr;
    txCapacity_ = 0;
}

FrameWriter::~FrameWriter() {
    LZ4_freeStream(static_cast<LZ4_stream_t*>(probeStream_));
    free(blockState_);
    free(txBuffer_);
}

bool FrameWriter::worthCompressing(const uint8_t* bytes, uint64_t total) {
    // Unsigned comparison: a negative limit never compresses, 0 always tries.
    if (total <= static_cast<uint32_t>(compressionLimit_)) return false;
    if (total <= kProbeBytes) return true;
    if (probeStream_ == nullptr) {
        probeStream_ = LZ4_createStream();
        if (probeStream_ == nullptr) abort();
    }
    auto* state = static_cast<LZ4_stream_t*>(probeStream_);
    LZ4_resetStream_fast(state);
    int n = LZ4_compress_fast_continue(state, reinterpret_cast<const char*>(bytes),
                                       reinterpret_cast<char*>(probe_), kProbeBytes,
                                       static_cast<int>(sizeof probe_), 1);
    return n > 0 && static_cast<size_t>(n) <= kProbeBytes - kProbeBytes / 16;
}

size_t FrameWriter::compress(const uint8_t* bytes, uint64_t total, size_t offset) {
    // Room for the worst case, so that LZ4 runs without its bounds checks; a
    // block longer than the message is then not sent, as if it had not fit.
    const size_t bound = static_cast<size_t>(LZ4_compressBound(static_cast<int>(total)));
    if (txCapacity_ < offset + kFrameReserve + bound) {
        txCapacity_ = offset + kFrameReserve + bound;
        txBuffer_ = static_cast<uint8_t*>(reallocOrAbort(txBuffer_, txCapacity_));
    }
    if (blockState_ == nullptr) blockState_ = reallocOrAbort(nullptr, LZ4_sizeofState());
    int n = LZ4_compress_fast_extState(blockState_, reinterpret_cast<const char*>(bytes),
                                       reinterpret_cast<char*>(txBuffer_ + offset + kFrameReserve),
                                       static_cast<int>(total), static_cast<int>(bound), 1);
    if (n <= 0 || static_cast<uint64_t>(n) > total) return 0;
    auto* fh = reinterpret_cast<FrameHeader*>(txBuffer_ + offset);
    fh->compressedSize.set(static_cast<uint32_t>(n));
    fh->uncompressedSize.set(static_cast<uint32_t>(total));
    return static_cast<size_t>(n);
}

namespace {

bool refusedAsTooBig(const MessageHeader* m, uint64_t total) {
    if (total <= kMaxFrameSize) return false;
    logError("Error processing message (type %u). It is too big (%u bytes) to transmit", m->type,
             static_cast<unsigned>(total));
    return true;
}

}  // namespace

size_t FrameWriter::frame(MessageHeader* m, uint64_t total, size_t used, iovec* iov, size_t* at) {
    auto* reserve = reinterpret_cast<FrameHeader*>(messageBlock(m));
    reserve->compressedSize.set(0);
    reserve->uncompressedSize.set(static_cast<uint32_t>(total));
    // The message is in memory, so its size fits a size_t.
    *iov = {messageBlock(m), static_cast<size_t>(kFrameReserve + total)};
    *at = SIZE_MAX;
    const auto* bytes = reinterpret_cast<const uint8_t*>(m);
    if (!worthCompressing(bytes, total)) return 0;
    size_t block = compress(bytes, total, used);
    if (block == 0) return 0;
    *at = used;
    iov->iov_base = txBuffer_ + used;
    iov->iov_len = kFrameReserve + block;
    return kFrameReserve + block;
}

WriteResult FrameWriter::writeMessageNow(Transport& t, MessageHeader* m, iovec* rest) {
    const uint64_t total = kMessageHeaderSize + static_cast<uint64_t>(m->payloadLength.get());
    if (refusedAsTooBig(m, total)) return WriteResult::kTooBig;
    iovec iov;
    size_t at;
    (void)frame(m, total, 0, &iov, &at);
    for (;;) {
        int n = t.writevNow(&iov, 1);
        if (n == -EINTR) continue;
        if (n == -EAGAIN) {
            // The rest may lie in the compression buffer: kept until writeRest.
            *rest = iov;
            return WriteResult::kPartial;
        }
        if (n <= 0) {
            releaseLargeScratch();
            if (n == 0) return WriteResult::kClosed;
            writeError_ = -n;
            return WriteResult::kError;
        }
        noteProgress();
        if (static_cast<size_t>(n) == iov.iov_len) {
            releaseLargeScratch();
            return WriteResult::kWritten;
        }
        iov.iov_base = static_cast<uint8_t*>(iov.iov_base) + n;
        iov.iov_len -= static_cast<size_t>(n);
    }
}

WriteResult FrameWriter::writeRest(Transport& t, iovec rest, bool more) {
    WriteResult r = writeAll(t, &rest, 1, more);
    releaseLargeScratch();
    return r;
}

WriteResult FrameWriter::writeMessages(Transport& t, MessageHeader* const* ms, size_t count,
                                       bool more) {
    WriteResult r = writeBatches(t, ms, count, more);
    releaseLargeScratch();
    return r;
}

WriteResult FrameWriter::writeBatches(Transport& t, MessageHeader* const* ms, size_t count,
                                      bool more) {
    if (count > kMaxBatch) count = kMaxBatch;
    size_t start = 0;
    while (start < count) {
        iovec iov[kMaxBatch];
        size_t compressedAt[kMaxBatch];  // offset in txBuffer_, or SIZE_MAX
        size_t used = 0;                 // of txBuffer_ by this write
        size_t n = start;
        WriteResult stop = WriteResult::kWritten;
        for (; n < count; ++n) {
            MessageHeader* m = ms[n];
            const uint64_t total =
                kMessageHeaderSize + static_cast<uint64_t>(m->payloadLength.get());
            if (refusedAsTooBig(m, total)) {
                stop = WriteResult::kTooBig;
                break;
            }
            // Compressed frames of one write share txBuffer_; past a few MiB
            // the rest goes in the next write, so the buffer stays the size
            // of one large frame.
            if (n > start && used + total > kBatchBufferBytes &&
                worthCompressing(reinterpret_cast<const uint8_t*>(m), total)) {
                break;
            }
            used += frame(m, total, used, &iov[n - start], &compressedAt[n - start]);
        }
        const size_t framed = n - start;
        // txBuffer_ may have moved while this write grew it.
        for (size_t i = 0; i < framed; ++i) {
            if (compressedAt[i] != SIZE_MAX) iov[i].iov_base = txBuffer_ + compressedAt[i];
        }
        if (framed > 0) {
            const bool rest = stop == WriteResult::kWritten && n < count;
            WriteResult r = writeAll(t, iov, static_cast<int>(framed), more || rest);
            if (r != WriteResult::kWritten) return r;
        }
        if (stop != WriteResult::kWritten) return stop;
        start = n;
    }
    return WriteResult::kWritten;
}

WriteResult FrameWriter::writeAll(Transport& t, iovec* iov, int count, bool more) {
    int first = 0;
    while (first < count) {
        int n = t.writev(iov + first, count - first, more);
        if (n == 0) return WriteResult::kClosed;
        if (n < 0) {
            if (n == -EINTR) continue;
            writeError_ = -n;
            return WriteResult::kError;
        }
        noteProgress();
        // Skip what went out; a partial buffer continues where it stopped.
        size_t done = static_cast<size_t>(n);
        while (first < count && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return WriteResult::kWritten;
}

}  // namespace kestrun
