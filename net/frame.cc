#include "net/frame.h"

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace kestrun {

namespace {

// Bodies are read in steps of at most this size until the buffer has held a
// frame that large; a peer's size claim alone never allocates more.
constexpr size_t kReadStep = 64 * 1024;

void* reallocOrAbort(void* p, size_t size) {
    void* q = realloc(p, size);
    if (q == nullptr) abort();
    return q;
}

// Reads exactly len bytes; 1, or the failing read's result (0 closed,
// negative error with errno). EAGAIN and EINTR are repeated.
int readFully(Transport& t, const std::function<bool()>& stop, uint8_t* dst, size_t len,
              bool* stopped) {
    size_t done = 0;
    while (done < len) {
        if (stop && stop()) {
            *stopped = true;
            return 0;
        }
        int n = t.read(dst + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return n;
    }
    return 1;
}

}  // namespace

FrameReader::~FrameReader() {
    free(rxBuffer_);
}

int FrameReader::readGrowing(Transport& t, const std::function<bool()>& stop, uint8_t** buf,
                             size_t* cap, size_t offset, size_t len) {
    size_t done = 0;
    while (done < len) {
        if (offset + done >= *cap) {
            size_t want = offset + done + (done < kReadStep ? kReadStep : done);
            if (want > offset + len) want = offset + len;
            *buf = static_cast<uint8_t*>(reallocOrAbort(*buf, want));
            *cap = want;
        }
        size_t room = *cap - offset - done;
        if (room > len - done) room = len - done;
        bool stopped = false;
        int r = readFully(t, stop, *buf + offset + done, room, &stopped);
        if (stopped) return -ECANCELED;
        if (r <= 0) return r;
        done += room;
    }
    return 1;
}

FrameResult FrameReader::readFrame(Transport& t, const std::function<bool()>& stop,
                                   MessageHeader** out) {
    FrameHeader fh;
    bool stopped = false;
    int r = readFully(t, stop, reinterpret_cast<uint8_t*>(&fh), sizeof fh, &stopped);
    if (stopped) return FrameResult::kStopped;
    if (r == 0) return FrameResult::kClosedHeader;
    if (r < 0) {
        readErrno_ = errno;
        return FrameResult::kErrorHeader;
    }

    const uint64_t comp = fh.compressedSize;
    const uint64_t uncomp = fh.uncompressedSize;
    if (comp > kMaxFrameSize || uncomp > kMaxFrameSize) {
        logError("Error received message is too big (comp=%u, uncomp=%u)", fh.compressedSize,
                 fh.uncompressedSize);
        return FrameResult::kBadFrame;
    }
    if (uncomp < kMessageHeaderSize) {
        logError("Error received message is too small (comp=%u, uncomp=%u)", fh.compressedSize,
                 fh.uncompressedSize);
        return FrameResult::kBadFrame;
    }
    if (comp != 0 && uncomp > lz4MaxExpansion(comp)) {
        logError("Error decompressing message");
        return FrameResult::kBadFrame;
    }

    // The message block is allocated for the bytes that arrived (an
    // uncompressed body) or for what the received block can expand to.
    uint8_t* block = nullptr;
    if (comp == 0) {
        size_t cap = 0;
        r = readGrowing(t, stop, &block, &cap, kFrameReserve, uncomp);
    } else {
        r = readGrowing(t, stop, &rxBuffer_, &rxCapacity_, 0, comp);
    }
    if (r == -ECANCELED) {
        free(block);
        return FrameResult::kStopped;
    }
    if (r <= 0) {
        readErrno_ = errno;
        free(block);
        return r == 0 ? FrameResult::kClosedBody : FrameResult::kErrorBody;
    }
    if (comp != 0) {
        block = static_cast<uint8_t*>(malloc(kFrameReserve + uncomp));
        if (block == nullptr) abort();
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(rxBuffer_),
                                    reinterpret_cast<char*>(block + kFrameReserve),
                                    static_cast<int>(comp), static_cast<int>(uncomp));
        if (n < 0 || static_cast<uint64_t>(n) != uncomp) {
            logError("Error decompressing message");
            free(block);
            return FrameResult::kBadFrame;
        }
    }
    auto* m = reinterpret_cast<MessageHeader*>(block + kFrameReserve);
    if (uncomp != kMessageHeaderSize + static_cast<uint64_t>(m->payloadLength)) {
        logError("Error received message size %u does not match its payload length %u",
                 fh.uncompressedSize, m->payloadLength);
        free(block);
        return FrameResult::kBadFrame;
    }
    *out = m;
    return FrameResult::kMessage;
}

FrameWriter::~FrameWriter() {
    free(txBuffer_);
}

WriteResult FrameWriter::writeMessage(Transport& t, MessageHeader* m, bool more) {
    const uint64_t total = kMessageHeaderSize + static_cast<uint64_t>(m->payloadLength);
    if (total > kMaxFrameSize) {
        logError("Error processing message (type %u). It is too big (%u bytes) to transmit",
                 m->type, static_cast<unsigned>(total));
        return WriteResult::kTooBig;
    }
    auto* reserve = reinterpret_cast<FrameHeader*>(messageBlock(m));
    reserve->compressedSize = 0;
    reserve->uncompressedSize = static_cast<uint32_t>(total);
    const uint8_t* frame = messageBlock(m);
    size_t frameLength = kFrameReserve + total;

    // Unsigned comparison: a negative limit never compresses, 0 always tries.
    if (total > static_cast<uint32_t>(compressionLimit_)) {
        if (txCapacity_ < total + kFrameReserve) {
            free(txBuffer_);
            txCapacity_ = total + kFrameReserve;
            txBuffer_ = static_cast<uint8_t*>(malloc(txCapacity_));
            if (txBuffer_ == nullptr) abort();
        }
        int n = LZ4_compress_default(reinterpret_cast<const char*>(m),
                                     reinterpret_cast<char*>(txBuffer_ + kFrameReserve),
                                     static_cast<int>(total), static_cast<int>(total));
        if (n > 0) {
            FrameHeader fh{static_cast<uint32_t>(n), static_cast<uint32_t>(total)};
            memcpy(txBuffer_, &fh, sizeof fh);
            frame = txBuffer_;
            frameLength = kFrameReserve + static_cast<size_t>(n);
        }
    }

    size_t done = 0;
    while (done < frameLength) {
        int n = t.write(frame + done, frameLength - done, more);
        if (n == 0) return WriteResult::kClosed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return WriteResult::kError;
        }
        done += static_cast<size_t>(n);
    }
    return WriteResult::kWritten;
}

}  // namespace kestrun
