// The frame reader and writer against a transport that moves 1 to 7 bytes per
// call, so that every boundary of a header or body falls inside a read.
#include "net/frame.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "core/little_endian.h"
#include "tests/support/log_capture.h"

namespace kestrun {
namespace {

using testing::LogCapture;

// Serves in_ and collects writes in memory, moving a random 1 to 7 bytes per call by default. The
// counters record how many reads were made, the largest read asked for, and each write's more
// flag.
class TrickleTransport final : public Transport {
  public:
    // A fixed seed makes the pattern of step sizes the same on every run.
    explicit TrickleTransport(std::vector<uint8_t> in = {}, unsigned seed = 1)
        : in_(std::move(in)), rng_(seed) {}

    int setNoDelay() override { return 0; }
    void shutdown() override {}
    int getSockName(sockaddr*, socklen_t*) override { return -1; }
    int handshake() override { return 1; }
    int read(void* buf, size_t len) override {
        ++reads;
        maxReadAsked = std::max(maxReadAsked, len);
        // At the end of the input, a read gives 0 (the stream closed) or -ECONNRESET when
        // resetAtEnd is set.
        if (pos_ == in_.size()) {
            if (resetAtEnd) return -ECONNRESET;
            return 0;
        }
        // Gives the smallest of what was asked, what is left and one random step.
        size_t n = std::min({len, in_.size() - pos_, step()});
        memcpy(buf, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    // As the TCP transport: one step of bytes spread over the buffers.
    int readvAvailable(const iovec* iov, int count) override {
        ++reads;
        size_t want = 0;
        for (int i = 0; i < count; ++i) {
            maxReadAsked = std::max(maxReadAsked, iov[i].iov_len);
            want += iov[i].iov_len;
        }
        if (pos_ == in_.size()) return resetAtEnd ? -ECONNRESET : 0;
        size_t n = std::min({want, in_.size() - pos_, step()});
        size_t left = n;
        // Fills the buffers in order, stopping once n bytes are placed.
        for (int i = 0; i < count && left > 0; ++i) {
            size_t k = std::min(left, iov[i].iov_len);
            memcpy(iov[i].iov_base, in_.data() + pos_, k);
            pos_ += k;
            left -= k;
        }
        return static_cast<int>(n);
    }
    int write(const void* buf, size_t len, bool more) override {
        // Once out holds failAfter bytes, each write gives 0, which the writer reports as a closed
        // stream.
        if (failAfter >= 0 && out.size() >= static_cast<size_t>(failAfter)) return 0;
        size_t n = std::min(len, step());
        const auto* p = static_cast<const uint8_t*>(buf);
        out.insert(out.end(), p, p + n);
        // Every call records its more flag, even a short one, so tests can check that each call
        // carried the caller's flag.
        moreFlags.push_back(more);
        return static_cast<int>(n);
    }
    // Everything not yet read has arrived, when the stream tells.
    size_t waitingBytes() override {
        ++waitingAsked;
        // Without tellsWaiting, the stream claims nothing waits, so the reader cannot lean on it.
        return tellsWaiting ? in_.size() - pos_ : 0;
    }
    void close() override {}
    const char* describe(char* buf, size_t) override { return buf; }

    size_t consumed() const { return pos_; }

    std::vector<uint8_t> out;
    std::vector<bool> moreFlags;
    size_t maxReadAsked = 0;
    size_t reads = 0;
    size_t waitingAsked = 0;
    bool tellsWaiting = false;
    long failAfter = -1;
    bool resetAtEnd = false;
    size_t maxStep = 7;  // bytes a call takes or gives at most
    size_t minStep = 1;  // and at least, where there are that many

  private:
    // Draws from the closed range minStep to maxStep; setting both to the same value gives a fixed
    // step.
    size_t step() { return std::uniform_int_distribution<size_t>(minStep, maxStep)(rng_); }

    std::vector<uint8_t> in_;
    size_t pos_ = 0;
    std::mt19937 rng_;
};

// resize and copy rather than insert: gcc 12 at -O3 reports vector::insert
// into a small vector as out of bounds (a false positive).
void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& from) {
    if (from.empty()) return;
    size_t at = to->size();
    to->resize(at + from.size());
    memcpy(to->data() + at, from.data(), from.size());
}

// The context0 and device address are fixed, so byte comparisons cover the header as well as the
// payload.
std::vector<uint8_t> messageBytes(uint8_t type, const std::vector<uint8_t>& payload) {
    MessageHeader h{};
    h.type = type;
    h.context0.set(0xdeadbeef);
    h.deviceAddress.set(112);
    h.payloadLength.set(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> m(sizeof h);
    memcpy(m.data(), &h, sizeof h);
    append(&m, payload);
    return m;
}

// Two little-endian 32-bit words: the compressed size, where 0 marks a plain frame (as decode
// reads it), then the uncompressed size.
std::vector<uint8_t> frameHeader(uint32_t comp, uint32_t uncomp) {
    std::vector<uint8_t> f(8);
    putLe32(f.data(), comp);
    putLe32(f.data() + 4, uncomp);
    return f;
}

std::vector<uint8_t> plainFrame(const std::vector<uint8_t>& message) {
    auto f = frameHeader(0, static_cast<uint32_t>(message.size()));
    append(&f, message);
    return f;
}

std::vector<uint8_t> lz4Block(const std::vector<uint8_t>& data) {
    // LZ4_compressBound is the worst case; the vector is then cut to the size actually produced.
    std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(data.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                 reinterpret_cast<char*>(out.data()), static_cast<int>(data.size()),
                                 static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The claimed size is passed separately from the real one, so tests can give a block a false
// uncompressed size.
std::vector<uint8_t> compressedFrame(const std::vector<uint8_t>& message, uint32_t claimed) {
    auto block = lz4Block(message);
    auto f = frameHeader(static_cast<uint32_t>(block.size()), claimed);
    append(&f, block);
    return f;
}

// The same seed always gives the same bytes.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

FrameResult readOne(TrickleTransport& t, MessagePtr* m) {
    FrameReader reader;
    return reader.readFrame(t, nullptr, m);
}

TEST(FrameReader, ReadsPlainAndCompressedMessagesInTrickles) {
    // Seeding the transport with the payload size gives each size its own pattern of read lengths.
    for (size_t payload : {0u, 1u, 100u, 5000u, 200000u}) {
        auto msg = messageBytes(2, randomBytes(payload));
        for (bool compressed : {false, true}) {
            auto bytes = compressed ? compressedFrame(msg, static_cast<uint32_t>(msg.size()))
                                    : plainFrame(msg);
            TrickleTransport t(bytes, static_cast<unsigned>(payload));
            MessagePtr m;
            ASSERT_EQ(readOne(t, &m), FrameResult::kMessage) << payload << " " << compressed;
            ASSERT_EQ(messageSize(m.get()), msg.size());
            EXPECT_EQ(memcmp(m.get(), msg.data(), msg.size()), 0);
        }
    }
}

TEST(FrameReader, BackToBackFramesKeepTheirBytesWhateverTheReadsReturn) {
    // What one read returns may end anywhere in a later frame.
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> stream;
    // Fourteen frames, alternating plain and compressed, with empty and multi-read bodies
    // included.
    for (size_t payload : {0u, 100u, 4100u, 5000u, 0u, 70000u, 3u}) {
        for (bool compressed : {false, true}) {
            messages.push_back(messageBytes(2, randomBytes(payload)));
            auto frame = compressed ? compressedFrame(messages.back(),
                                                      static_cast<uint32_t>(messages.back().size()))
                                    : plainFrame(messages.back());
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
    }
    // One step size takes the whole stream in a single read, so the reader must keep the bytes
    // past each frame for the next call.
    for (size_t maxStep : {size_t{7}, size_t{5000}, stream.size()}) {
        TrickleTransport t(stream);
        t.maxStep = maxStep;
        FrameReader reader;
        for (const auto& msg : messages) {
            MessagePtr m;
            ASSERT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kMessage) << maxStep;
            ASSERT_EQ(messageSize(m.get()), msg.size());
            EXPECT_EQ(memcmp(m.get(), msg.data(), msg.size()), 0) << maxStep;
        }
        MessagePtr m;
        // Every byte belonged to a frame, so the next read ends cleanly at a header boundary.
        EXPECT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kClosedHeader);
    }
}

TEST(FrameReader, LargeBodiesTheStreamHoldsComeInOneRead) {
    // With the frame behind it, whether the reads then give all that is asked
    // or a little at a time.
    for (size_t payload : {size_t{70000}, size_t{1} << 20, (size_t{3} << 20) + 5}) {
        for (bool compressed : {false, true}) {
            auto big = messageBytes(2, randomBytes(payload, static_cast<unsigned>(payload)));
            auto next = messageBytes(3, randomBytes(10));
            auto stream = compressed ? compressedFrame(big, static_cast<uint32_t>(big.size()))
                                     : plainFrame(big);
            append(&stream, plainFrame(next));
            for (size_t maxStep : {size_t{1000}, stream.size()}) {
                TrickleTransport t(stream);
                // With both bounds equal, every read gives exactly maxStep bytes until the input
                // runs out.
                t.maxStep = t.minStep = maxStep;
                t.tellsWaiting = true;
                FrameReader reader;
                for (const auto* msg : {&big, &next}) {
                    MessagePtr m;
                    ASSERT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kMessage)
                        << payload << " " << compressed << " " << maxStep;
                    ASSERT_EQ(messageSize(m.get()), msg->size());
                    EXPECT_EQ(memcmp(m.get(), msg->data(), msg->size()), 0)
                        << payload << " " << compressed << " " << maxStep;
                }
                // The header with the read-ahead, then the rest and the next
                // frame together.
                if (maxStep == stream.size()) {
                    EXPECT_EQ(t.reads, 2u) << payload << " " << compressed;
                }
                MessagePtr m;
                EXPECT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kClosedHeader);
            }
        }
    }
}

TEST(FrameReader, WhatArrivedBoundsTheRoomForALargeClaim) {
    // 50 MiB announced, 300000 bytes of it sent: the room asked for never
    // passes what came, however the stream tells it.
    constexpr size_t kSent = 300000;
    for (bool compressed : {false, true}) {
        for (bool tells : {false, true}) {
            // Both sizes claim 50 MiB when compressed; only the uncompressed size does when plain.
            auto bytes = frameHeader(compressed ? 52428800 : 0, 52428800);
            if (!compressed) {
                // A header that agrees with the frame, so the claim is read.
                auto header = messageBytes(2, {});
                // The payload length is the 50 MiB claim less the header size, written
                // little-endian into bytes 29 to 32 of the message header.
                const uint32_t payload = 52428800 - kMessageHeaderSize;
                for (int i = 0; i < 4; ++i)
                    header[29 + i] = static_cast<uint8_t>(payload >> (8 * i));
                append(&bytes, header);
            }
            append(&bytes, randomBytes(kSent));
            TrickleTransport t(bytes);
            // The transport could hand over everything at once, so maxReadAsked shows what the
            // reader itself asked for.
            t.maxStep = bytes.size();
            t.tellsWaiting = tells;
            MessagePtr m;
            EXPECT_EQ(readOne(t, &m), FrameResult::kClosedBody) << compressed << " " << tells;
            // All the bytes sent are taken before the stream ends inside the body.
            EXPECT_EQ(t.consumed(), bytes.size()) << compressed << " " << tells;
            EXPECT_LE(t.maxReadAsked, kSent) << compressed << " " << tells;
        }
    }
}

TEST(FrameReader, AcceptsTheLargestSizeInBothFields) {
    const uint32_t max = static_cast<uint32_t>(kMaxFrameSize);
    // The zero payload makes the compressed case compressible while both sizes stay at the limit.
    std::vector<uint8_t> zeros(max - kMessageHeaderSize);
    auto msg = messageBytes(18, zeros);
    for (bool compressed : {true, false}) {
        auto bytes = compressed ? compressedFrame(msg, max) : plainFrame(msg);
        TrickleTransport t(bytes);
        MessagePtr m;
        ASSERT_EQ(readOne(t, &m), FrameResult::kMessage);
        // The unary plus turns the stored field into a plain integer for the comparison.
        EXPECT_EQ(+m->payloadLength.get(), max - kMessageHeaderSize);
    }
}

TEST(FrameReader, RefusesBadHeadersWithTheirLogLine) {
    struct Case {
        const char* name;
        uint32_t comp, uncomp;
        const char* log;
    } cases[] = {
        {"uncompressed above limit", 0, 52428801,
         "Error received message is too big (comp=0, uncomp=52428801)"},
        {"compressed above limit", 52428801, 100,
         "Error received message is too big (comp=52428801, uncomp=100)"},
        {"both zero", 0, 0, "Error received message is too small (comp=0, uncomp=0)"},
        {"shorter than a header", 0, 32, "Error received message is too small (comp=0, uncomp=32)"},
        {"more than a block can expand to", 10, 10 * 255 + 17, "Error decompressing message"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto bytes = frameHeader(c.comp, c.uncomp);
        // Sixty-four zero bytes follow the header, so reading too far would show in consumed().
        bytes.resize(bytes.size() + 64);  // body bytes that must stay unread
        TrickleTransport t(bytes);
        MessagePtr m;
        EXPECT_EQ(readOne(t, &m), FrameResult::kBadFrame) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
        // No read after the one that completed the header (a read gives at
        // most 7 bytes here).
        EXPECT_LT(t.consumed(), 8u + 7) << c.name;
    }
}

// What a reader takes from its room, in order; refuses (as a stopping
// connection does) once told to.
class RecordingRoom final : public FrameRoom {
  public:
    bool takeBody(size_t bytes) override {
        if (refuse) return false;
        taken.push_back(bytes);
        held += bytes;
        return true;
    }
    void giveBody(size_t bytes) override { held -= bytes; }

    std::vector<size_t> taken;
    size_t held = 0;
    bool refuse = false;
};

// A message header as it goes on the wire: type, reserved, five context
// words, device address, payload length.
std::vector<uint8_t> headerBytes(uint8_t type, uint32_t payloadLength) {
    std::vector<uint8_t> h = {type, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0,
                              0,    0, 4, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0};
    // Appending the length makes 33 bytes, the header size the cases below are sized against.
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(payloadLength >> (8 * i)));
    return h;
}

TEST(FrameReader, RefusesWhatTheConnectionCannotHoldBeforeItCostsAnything) {
    // The limit for one connection is 1 MiB; plain(2, kLimit - 33) makes a message of exactly that
    // size, which is accepted, while one byte more is refused.
    constexpr uint32_t kLimit = 1 << 20;  // what one connection may hold
    // A zero payload of n bytes expands from a block of about n / 255.
    auto bomb = [](uint8_t type, uint32_t payload) {
        // The payload is left zero, so 50 MiB compresses to a small block yet claims far more than
        // the limit.
        auto message = headerBytes(type, payload);
        message.resize(message.size() + payload);
        return compressedFrame(message, static_cast<uint32_t>(message.size()));
    };
    auto plain = [](uint8_t type, uint32_t payload) {
        auto message = headerBytes(type, payload);
        message.resize(message.size() + payload);
        return plainFrame(message);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        FrameResult result;
        const char* log;
        std::vector<size_t> taken;  // from the room, in order
    } cases[] = {
        {"plain, one past the limit",
         {0, 0, 0, 0, 0x01, 0x00, 0x10, 0x00},
         FrameResult::kBadFrame,
         "Error received message is too big (comp=0, uncomp=1048577)",
         {}},
        {"compressed, one past the limit",
         {0x01, 0x00, 0x10, 0x00, 0x29, 0, 0, 0},
         FrameResult::kBadFrame,
         "Error received message is too big (comp=1048577, uncomp=41)",
         {}},
        {"a bomb past the limit",
         bomb(2, 50u << 20),
         FrameResult::kBadFrame,
         "Error received message is too big (comp=",
         {}},
        // The header is expanded alone: the message is never counted.
        {"a listing that carries a payload, compressed",
         bomb(9, kLimit - 33),
         FrameResult::kBadFrame,
         "Error received message is too big (comp=",
         {}},
        {"a listing that carries a payload",
         plain(9, 4),
         FrameResult::kBadFrame,
         "Error received message is too big (comp=0, uncomp=37)",
         {}},
        {"a port claim that carries a payload",
         plain(83, 100),
         FrameResult::kBadFrame,
         "Error received message is too big (comp=0, uncomp=133)",
         {}},
        {"a listing", plain(9, 0), FrameResult::kMessage, nullptr, {33}},
        {"an echo of the whole limit",
         plain(2, kLimit - 33),
         FrameResult::kMessage,
         nullptr,
         {kLimit}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        TrickleTransport t(c.frame);
        // A 64 KiB step lets each frame arrive in few reads without changing what is counted.
        t.maxStep = 1 << 16;
        RecordingRoom room;
        FrameReader reader(&room, kLimit);
        MessagePtr m;
        EXPECT_EQ(reader.readFrame(t, nullptr, &m), c.result) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
        }
        // A compressed block is counted while it is read and given back; the
        // message stays counted for whoever handles it.
        std::vector<size_t> taken;
        for (size_t n : room.taken) {
            // A first byte of 0 is taken as a plain frame, whose takes are all kept; for other
            // frames, the take equal to the block size is the block itself and is dropped.
            if (c.frame[0] == 0 || n != c.frame.size() - 8) taken.push_back(n);
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        // Once the call returns, the room holds exactly the delivered message, or nothing when
        // none was delivered.
        EXPECT_EQ(room.held, m ? messageSize(m.get()) : 0) << c.name;
    }
}

TEST(FrameReader, ABodyIsCountedBeforeItIsRead) {
    // A room that has none: the reader stops after the headers, reading and
    // allocating nothing of the body.
    for (bool compressed : {false, true}) {
        auto message = headerBytes(2, 100000);
        message.resize(message.size() + 100000, 'x');
        auto frame = compressed ? compressedFrame(message, static_cast<uint32_t>(message.size()))
                                : plainFrame(message);
        TrickleTransport t(frame);
        // Reads of at most 8 bytes keep the reader from taking body bytes beyond what it asks for.
        t.maxStep = 8;  // reads no further than asked
        RecordingRoom room;
        room.refuse = true;
        FrameReader reader(&room);
        MessagePtr m;
        EXPECT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kStopped) << compressed;
        // The compressed case stops after the 8-byte frame header and the plain case after the
        // 33-byte message header too, each with less than one more step read.
        EXPECT_LE(t.consumed(), compressed ? 8u + 7 : 8u + 33 + 7) << compressed;
        EXPECT_EQ(room.held, 0u);
    }
}

TEST(FrameReader, AsksWhatTheStreamHoldsOnlyWhenItCanHelp) {
    auto big = messageBytes(2, randomBytes(1 << 20));
    const auto stream = plainFrame(big);
    struct Case {
        size_t step;  // what one read gives at most
        bool asked;
    } cases[] = {
        {stream.size(), true},  // the read behind the header filled all it asked
        {1000, false},          // each read came back short: the stream was empty
    };
    for (const Case& c : cases) {
        TrickleTransport t(stream);
        t.maxStep = t.minStep = c.step;
        t.tellsWaiting = true;
        FrameReader reader;
        MessagePtr m;
        ASSERT_EQ(reader.readFrame(t, nullptr, &m), FrameResult::kMessage) << c.step;
        EXPECT_EQ(t.waitingAsked != 0, c.asked) << c.step;
    }
}

TEST(FrameReader, SizeClaimAloneAllocatesNothingLarge) {
    // 50 MiB announced, 8 bytes sent: the reader never asks for more room
    // than one read step.
    auto bytes = frameHeader(0, 52428800);
    bytes.resize(16);
    TrickleTransport t(bytes);
    MessagePtr m;
    EXPECT_EQ(readOne(t, &m), FrameResult::kClosedBody);
    EXPECT_LE(t.maxReadAsked, 64u * 1024);

    // The compressed claim of 1000000 must also be read in bounded steps.
    auto compressed = frameHeader(1000000, 52428800);
    compressed.resize(16);
    TrickleTransport t2(compressed);
    EXPECT_EQ(readOne(t2, &m), FrameResult::kClosedBody);
    EXPECT_LE(t2.maxReadAsked, 64u * 1024);
}

TEST(FrameReader, LyingBlockSizesAreDecodingErrors) {
    auto msg = messageBytes(2, std::vector<uint8_t>(1000, 'a'));
    uint32_t real = static_cast<uint32_t>(msg.size());
    // One byte short, one byte over and 500 bytes over all fail: the decoded size must equal the
    // claim exactly.
    for (uint32_t claimed : {real - 1, real + 1, real + 500}) {
        LogCapture log;
        TrickleTransport t(compressedFrame(msg, claimed));
        MessagePtr m;
        EXPECT_EQ(readOne(t, &m), FrameResult::kBadFrame) << claimed;
        EXPECT_TRUE(log.contains("Error decompressing message")) << claimed;
    }
    // Garbage that is no LZ4 block at all.
    auto garbage = frameHeader(40, 100);
    auto junk = randomBytes(40, 3);
    junk[0] = 0xff;
    garbage.insert(garbage.end(), junk.begin(), junk.end());
    TrickleTransport t(garbage);
    MessagePtr m;
    EXPECT_EQ(readOne(t, &m), FrameResult::kBadFrame);
}

TEST(FrameReader, FrameSizeMustMatchThePayloadLength) {
    auto msg = messageBytes(2, std::vector<uint8_t>(10));
    // The frame claims one byte more than the message's payload length accounts for; the extra
    // byte is sent, so only the mismatch can fail the read.
    auto bytes = frameHeader(0, static_cast<uint32_t>(msg.size() + 1));
    bytes.insert(bytes.end(), msg.begin(), msg.end());
    bytes.push_back(0);
    TrickleTransport t(bytes);
    MessagePtr m;
    EXPECT_EQ(readOne(t, &m), FrameResult::kBadFrame);
}

TEST(FrameReader, ShortStreamsEndInTheRightPlace) {
    // The frame is 91 bytes: 8 for the frame header, 33 for the message header and 50 for the
    // payload.
    auto frame = plainFrame(messageBytes(2, std::vector<uint8_t>(50)));
    struct Case {
        size_t keep;
        bool reset;
        FrameResult expected;
    } cases[] = {
        {0, false, FrameResult::kClosedHeader}, {5, false, FrameResult::kClosedHeader},
        {8, false, FrameResult::kClosedBody},   {40, false, FrameResult::kClosedBody},
        {3, true, FrameResult::kErrorHeader},   {60, true, FrameResult::kErrorBody},
    };
    for (const Case& c : cases) {
        TrickleTransport t(std::vector<uint8_t>(frame.begin(), frame.begin() + c.keep));
        t.resetAtEnd = c.reset;
        FrameReader reader;
        MessagePtr m;
        EXPECT_EQ(reader.readFrame(t, nullptr, &m), c.expected) << c.keep;
        if (c.reset) {
            // The reader keeps the errno of the failed read for the caller.
            EXPECT_EQ(reader.readErrno(), ECONNRESET);
        }
    }
}

TEST(FrameReader, StopIsAskedBeforeEveryRead) {
    auto frame = plainFrame(messageBytes(2, std::vector<uint8_t>(50)));
    TrickleTransport t(frame);
    int calls = 0;
    FrameReader reader;
    MessagePtr m;
    // The callback says stop on its fourth call, so three reads of at most 7 bytes each take at
    // most 21 of the 91 bytes.
    EXPECT_EQ(reader.readFrame(
                  t, [&] { return ++calls > 3; }, &m),
              FrameResult::kStopped);
    EXPECT_LT(t.consumed(), frame.size());
}

struct Written {
    uint32_t comp, uncomp;
    std::vector<uint8_t> message;  // decoded
};

// Decodes one frame from its bytes; a compressed body must fill exactly the claimed uncompressed
// size.
Written decode(const std::vector<uint8_t>& out) {
    Written w{};
    w.comp = getLe32(out.data());
    w.uncomp = getLe32(out.data() + 4);
    std::vector<uint8_t> body(out.begin() + 8, out.end());
    if (w.comp == 0) {
        w.message = body;
    } else {
        EXPECT_EQ(body.size(), w.comp);
        w.message.resize(w.uncomp);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                    reinterpret_cast<char*>(w.message.data()),
                                    static_cast<int>(body.size()), static_cast<int>(w.uncomp));
        EXPECT_EQ(n, static_cast<int>(w.uncomp));
    }
    return w;
}

// Which bytes of a message are random (the rest stay zero).
enum class Fill { kZeros, kRandom, kRandomHead, kRandomTail };

MessageHeader* buildMessage(uint32_t total, Fill fill) {
    // Type 18 with a payload sized so the whole message is total bytes; it starts zeroed where
    // fill leaves it.
    MessageHeader* m = allocMessage(18, total - static_cast<uint32_t>(kMessageHeaderSize));
    auto* bytes = reinterpret_cast<uint8_t*>(m);
    auto r = randomBytes(total, total);
    // Header words too, so that nothing in the message repeats; type,
    // reserved and payloadLength stay.
    auto put = [&](size_t from, size_t to) {
        // Bytes 0 to 4 (type and reserved) and 29 to 32 (payloadLength) are skipped, so the
        // message stays well formed.
        for (size_t i = std::max<size_t>(from, 5); i < std::min<size_t>(to, total); ++i) {
            if (i < 29 || i >= 33) bytes[i] = r[i];
        }
    };
    switch (fill) {
        case Fill::kZeros:
            break;
        case Fill::kRandom:
            put(0, total);
            break;
        case Fill::kRandomHead:
            // Only the first kProbeBytes bytes become random, which fools a probe that looks only
            // at the head.
            put(0, FrameWriter::kProbeBytes);
            break;
        case Fill::kRandomTail:
            put(total / 2, total);
            break;
    }
    return m;
}
MessageHeader* buildMessage(uint32_t total, bool random) {
    return buildMessage(total, random ? Fill::kRandom : Fill::kZeros);
}

TEST(FrameWriter, CompressesOnlyAboveTheLimitAndOnlyWhenItHelps) {
    struct Case {
        const char* name;
        int32_t limit;
        uint32_t total;
        Fill fill;
        bool compressed;
    } cases[] = {
        {"384 at the default limit", 384, 384, Fill::kZeros, false},
        {"385 at the default limit", 384, 385, Fill::kZeros, true},
        {"385 incompressible", 384, 385, Fill::kRandom, false},
        {"limit 0 offers everything", 0, 100, Fill::kZeros, true},
        {"limit -1 offers nothing", -1, 1 << 20, Fill::kZeros, false},
        {"64 KiB incompressible", 384, 65536, Fill::kRandom, false},
        {"64 KiB compressible", 384, 65536, Fill::kZeros, true},
        {"just longer than the probe, compressible", 384, 1025, Fill::kZeros, true},
        {"just longer than the probe, incompressible", 384, 1025, Fill::kRandom, false},
        // The probe judges by the first bytes only.
        {"incompressible head", 384, 65536, Fill::kRandomHead, false},
        {"incompressible tail", 384, 65536, Fill::kRandomTail, true},
        {"probe size is no limit", 2000, 1500, Fill::kZeros, false},
    };
    for (const Case& c : cases) {
        FrameWriter writer(c.limit);
        TrickleTransport t;
        MessageHeader* m = buildMessage(c.total, c.fill);
        std::vector<uint8_t> expected(reinterpret_cast<uint8_t*>(m),
                                      reinterpret_cast<uint8_t*>(m) + messageSize(m));
        ASSERT_EQ(writer.writeMessage(t, m, false), WriteResult::kWritten) << c.name;
        freeMessage(m);
        Written w = decode(t.out);
        EXPECT_EQ(w.comp != 0, c.compressed) << c.name;
        EXPECT_EQ(w.uncomp, c.total) << c.name;
        EXPECT_EQ(w.message, expected) << c.name;
        if (c.compressed) {
            // A compressed frame is never longer than the message it carries.
            EXPECT_LE(w.comp, c.total) << c.name;
        }
    }
}

TEST(FrameWriter, PartialWritesContinueWithoutRepeatingTheHeader) {
    FrameWriter writer(384);
    for (bool more : {true, false}) {
        for (uint32_t total : {40u, 5000u}) {
            TrickleTransport t;
            MessageHeader* m = buildMessage(total, true);
            ASSERT_EQ(writer.writeMessage(t, m, more), WriteResult::kWritten);
            freeMessage(m);
            // The output is one 8-byte header plus the message, even though each write call took
            // at most 7 bytes.
            EXPECT_EQ(t.out.size(), 8u + total);
            // More than one call was needed, and each carried the caller's more flag.
            EXPECT_GT(t.moreFlags.size(), 1u);
            for (bool flag : t.moreFlags) EXPECT_EQ(flag, more);
        }
    }
}

// The frames of a byte stream, decoded.
std::vector<Written> decodeAll(const std::vector<uint8_t>& out) {
    // Walks the stream frame by frame; a body is comp bytes long when comp is nonzero, otherwise
    // uncomp bytes. A partial frame stops the walk and fails the check that the whole stream was
    // used.
    std::vector<Written> frames;
    size_t at = 0;
    while (at + 8 <= out.size()) {
        const uint32_t comp = getLe32(out.data() + at);
        const uint32_t uncomp = getLe32(out.data() + at + 4);
        size_t end = at + 8 + (comp != 0 ? comp : uncomp);
        if (end > out.size()) break;
        frames.push_back(decode(std::vector<uint8_t>(out.begin() + at, out.begin() + end)));
        at = end;
    }
    EXPECT_EQ(at, out.size());
    return frames;
}

TEST(FrameWriter, BatchesGoOutInOrderThroughPartialWrites) {
    // Plain and compressed frames mixed, each write taking 1 to 7 bytes.
    const uint32_t totals[] = {33, 5000, 40, 70000, 385};
    const Fill fills[] = {Fill::kZeros, Fill::kZeros, Fill::kRandom, Fill::kRandom, Fill::kZeros};
    std::vector<MessageHeader*> batch;
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < std::size(totals); ++i) {
        batch.push_back(buildMessage(totals[i], fills[i]));
        auto* p = reinterpret_cast<uint8_t*>(batch.back());
        expected.emplace_back(p, p + messageSize(batch.back()));
    }
    FrameWriter writer(384);
    TrickleTransport t;
    ASSERT_EQ(writer.writeMessages(t, batch.data(), batch.size(), true), WriteResult::kWritten);
    // Every write of a batch sent with more set carries it.
    for (bool flag : t.moreFlags) EXPECT_TRUE(flag);
    std::vector<Written> frames = decodeAll(t.out);
    ASSERT_EQ(frames.size(), batch.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].message, expected[i]) << i;
        EXPECT_EQ(frames[i].comp != 0, fills[i] == Fill::kZeros && totals[i] > 384) << i;
    }

    // Large compressed frames split the batch over several writes; the
    // stream is the same.
    std::vector<MessageHeader*> large;
    for (uint32_t i = 0; i < 4; ++i) {
        large.push_back(buildMessage(3u << 20, Fill::kRandomTail));
        // context0 carries the index i, read back from offset 5 of each decoded message, so the
        // order can be checked.
        large.back()->context0.set(i);
    }
    TrickleTransport split;
    ASSERT_EQ(writer.writeMessages(split, large.data(), large.size(), false),
              WriteResult::kWritten);
    frames = decodeAll(split.out);
    ASSERT_EQ(frames.size(), large.size());
    for (uint32_t i = 0; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].comp, 0u);
        EXPECT_EQ(getLe32(frames[i].message.data() + 5), i);
    }
    // The last write of a batch sent without more drops the flag, while earlier writes keep it.
    EXPECT_FALSE(split.moreFlags.back());
    EXPECT_TRUE(split.moreFlags.front());
    for (MessageHeader* m : large) freeMessage(m);

    // A message too big to send ends the batch after those before it.
    LogCapture log;
    // This makes the third message claim a payload of kMaxFrameSize on its own, too large for a
    // frame; the first two are still written.
    batch[2]->payloadLength.set(static_cast<uint32_t>(kMaxFrameSize));
    TrickleTransport cut;
    EXPECT_EQ(writer.writeMessages(cut, batch.data(), batch.size(), false), WriteResult::kTooBig);
    frames = decodeAll(cut.out);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].message, expected[1]);
    EXPECT_TRUE(log.contains("It is too big"));
    // The payload length is put back to the allocated size before the messages are freed.
    batch[2]->payloadLength.set(totals[2] - static_cast<uint32_t>(kMessageHeaderSize));
    for (MessageHeader* m : batch) freeMessage(m);
}

TEST(FrameWriter, CompressionBufferShrinksBackAfterALargeFrame) {
    FrameWriter writer(384);
    TrickleTransport t;
    t.maxStep = 1 << 20;
    // Ordinary compressed frames keep their buffer from one write to the next.
    MessageHeader* small = allocMessage(19, 1 << 20);
    ASSERT_EQ(writer.writeMessage(t, small, false), WriteResult::kWritten);
    const size_t kept = writer.scratchCapacity();
    // A 1 MiB compressed frame needs more than 1 MiB of scratch, and the second write of that size
    // keeps the same capacity.
    EXPECT_GT(kept, size_t{1} << 20);
    ASSERT_EQ(writer.writeMessage(t, small, false), WriteResult::kWritten);
    EXPECT_EQ(writer.scratchCapacity(), kept);
    // One frame of the largest size grows it for its own write only: a
    // connection sent one large reply does not keep that much for its life.
    MessageHeader* large = allocMessage(19, kMaxFrameSize - kMessageHeaderSize);
    ASSERT_EQ(writer.writeMessage(t, large, false), WriteResult::kWritten);
    EXPECT_LT(writer.scratchCapacity(), kBatchBufferBytes * 2);
    // The stream is whole, and the next frame is compressed as before.
    ASSERT_EQ(writer.writeMessage(t, small, false), WriteResult::kWritten);
    std::vector<Written> frames = decodeAll(t.out);
    // Four frames: the small one, the small one again, the large one at index 2, then the small
    // one, which decodes the same as the first.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_NE(frames[2].comp, 0u);
    EXPECT_EQ(frames[2].uncomp, kMaxFrameSize);
    EXPECT_EQ(frames[2].message.size(), kMaxFrameSize);
    EXPECT_NE(frames[3].comp, 0u);
    EXPECT_EQ(frames[3].message, frames[0].message);
    freeMessage(small);
    freeMessage(large);
}

TEST(FrameWriter, RefusesTooBigMessagesAndReportsClosedStreams) {
    LogCapture log;
    FrameWriter writer(384);
    TrickleTransport t;
    MessageHeader* big = allocMessage(19, 0);
    // One byte more than a frame may hold makes the message 52428801 bytes, matching the logged
    // size.
    big->payloadLength.set(static_cast<uint32_t>(kMaxFrameSize - kMessageHeaderSize + 1));
    EXPECT_EQ(writer.writeMessage(t, big, false), WriteResult::kTooBig);
    EXPECT_TRUE(t.out.empty());
    EXPECT_TRUE(log.contains(
        "Error processing message (type 19). It is too big (52428801 bytes) to transmit"));
    // The payload length is reset to 0, the length the message was allocated with, before it is
    // freed.
    big->payloadLength.set(0);
    freeMessage(big);

    TrickleTransport closing;
    // After 10 bytes, every write returns 0, so the frame cannot finish and the writer reports the
    // stream closed.
    closing.failAfter = 10;
    MessageHeader* m = buildMessage(100, true);
    EXPECT_EQ(writer.writeMessage(closing, m, false), WriteResult::kClosed);
    freeMessage(m);
}

}  // namespace
}  // namespace kestrun
