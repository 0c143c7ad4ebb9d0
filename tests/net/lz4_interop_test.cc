// Frames checked against an independent LZ4 implementation: Debian's
// python3-lz4 (lz4.block) decodes what the writer produced, and compresses
// frames that the reader must accept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core/little_endian.h"
#include "net/frame.h"
#include "tests/testclient/kestrund_process.h"

namespace kestrun {
namespace {

// The test is skipped, not failed, when this interpreter is not executable.
constexpr const char* kPython = "/usr/bin/python3";

// Decodes every frame of frames.bin and compares it with messages.bin (one
// 4-byte length and the message, per message); writes a compressed frame of
// each message to python_frames.bin.
constexpr const char* kScript = R"PY(
import struct, sys, lz4.block
d = sys.argv[1]
frames = open(d + '/frames.bin', 'rb').read()
raw = open(d + '/messages.bin', 'rb').read()
messages = []
i = 0
while i < len(raw):
    n, = struct.unpack_from('<I', raw, i)
    messages.append(raw[i + 4:i + 4 + n]); i += 4 + n
i = 0; k = 0; compressed = 0
while i < len(frames):
    comp, uncomp = struct.unpack_from('<II', frames, i); i += 8
    if comp:
        body = frames[i:i + comp]; i += comp
        msg = lz4.block.decompress(body, uncompressed_size=uncomp)
        compressed += 1
    else:
        msg = frames[i:i + uncomp]; i += uncomp
    assert msg == messages[k], 'message %d differs' % k
    assert len(msg) == 33 + struct.unpack_from('<I', msg, 29)[0]
    k += 1
assert k == len(messages), (k, len(messages))
# 385 bytes, 64 KiB and 3 MiB of text; neither random message
assert compressed == 3, compressed
out = open(d + '/python_frames.bin', 'wb')
for m in messages:
    block = lz4.block.compress(m, store_size=False)
    out.write(struct.pack('<II', len(block), len(m)) + block)
print('ok', k, compressed)
)PY";

// A transport held in memory: writes append to out, and reads take from in starting at pos, so the
// writer's frames can be saved to a file and Python's frames can be fed back to the reader.
class BufferTransport final : public Transport {
  public:
    int setNoDelay() override { return 0; }
    void shutdown() override {}
    int getSockName(sockaddr*, socklen_t*) override { return -1; }
    int handshake() override { return 1; }
    int read(void* buf, size_t len) override {
        // The read is capped by what is left: with 10 bytes in, pos 8 and len 4, it copies 2 bytes
        // and moves pos to 10; the next read returns 0.
        size_t n = std::min(len, in.size() - pos);
        if (n == 0) return 0;
        memcpy(buf, in.data() + pos, n);
        pos += n;
        return static_cast<int>(n);
    }
    int write(const void* buf, size_t len, bool) override {
        const auto* p = static_cast<const uint8_t*>(buf);
        out.insert(out.end(), p, p + len);
        return static_cast<int>(len);
    }
    void close() override {}
    const char* describe(char* buf, size_t) override { return buf; }

    std::vector<uint8_t> in, out;
    size_t pos = 0;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read; if the file cannot be opened, the iterator is at its end at once and
    // the vector is empty.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(Lz4Interop, PythonDecodesOurFramesAndWeDecodeItsFrames) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    std::string dir = testing::makeTempDir("kestrund-lz4-");
    // A fixed seed gives the same random payloads on every run, so the script's count of
    // compressed frames is repeatable.
    std::mt19937 rng(5);

    // Small, at the boundary, text-like, random (under and over the
    // compressor's probe) and large messages.
    std::vector<std::vector<uint8_t>> messages;
    // The type is payload % 250, which keeps it in a byte. For 3u << 20 = 3145728 the type is 228,
    // and for 1000 it is 0.
    for (uint32_t payload : {0u, 351u, 352u, 1000u, 65536u, 3u << 20, 65535u}) {
        MessageHeader* m = allocMessage(static_cast<uint8_t>(payload % 250), payload);
        m->context0.set(payload);
        m->deviceAddress.set(1121);
        uint8_t* p = messagePayload(m);
        for (uint32_t i = 0; i < payload; ++i) {
            bool random = payload == 1000u || payload == 65535u;
            // Repeating the 15-character text makes a payload that compresses, while bytes from
            // rng() do not. That is why the script expects exactly 3 compressed frames: the
            // 385-byte, 64 KiB and 3 MiB messages. The 384-byte message from payload 351 stays
            // plain.
            p[i] = random ? static_cast<uint8_t>(rng()) : "kestrund frame "[i % 15];
        }
        messages.emplace_back(reinterpret_cast<uint8_t*>(m),
                              reinterpret_cast<uint8_t*>(m) + messageSize(m));
        freeMessage(m);
    }

    BufferTransport t;
    FrameWriter writer(384);
    std::vector<uint8_t> raw;
    for (const auto& bytes : messages) {
        // Each message is rebuilt in its own allocation, with bytes[0] passed as the type, and
        // then overwritten whole by the saved bytes.
        MessageHeader* m =
            allocMessage(bytes[0], static_cast<uint32_t>(bytes.size() - kMessageHeaderSize));
        memcpy(m, bytes.data(), bytes.size());
        ASSERT_EQ(writer.writeMessage(t, m, false), WriteResult::kWritten);
        freeMessage(m);
        // messages.bin holds a 4-byte little-endian length before each message, the layout the
        // script reads with '<I'.
        uint8_t n[4];
        putLe32(n, static_cast<uint32_t>(bytes.size()));
        raw.insert(raw.end(), n, n + 4);
        raw.insert(raw.end(), bytes.begin(), bytes.end());
    }
    writeFile(dir + "/frames.bin", t.out);
    writeFile(dir + "/messages.bin", raw);
    writeFile(dir + "/check.py", std::vector<uint8_t>(kScript, kScript + strlen(kScript)));

    std::string command = std::string(kPython) + " " + dir + "/check.py " + dir;
    // system returns a wait status. An exit of 0 means every assert in the script held and
    // python_frames.bin was written.
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

    BufferTransport back;
    // Each Python frame is a little-endian compressed length and uncompressed length followed by
    // the block. The reader must return them in the order the messages were written.
    back.in = readFile(dir + "/python_frames.bin");
    FrameReader reader;
    for (const auto& expected : messages) {
        MessagePtr m;
        ASSERT_EQ(reader.readFrame(back, nullptr, &m), FrameResult::kMessage);
        ASSERT_EQ(messageSize(m.get()), expected.size());
        EXPECT_EQ(memcmp(m.get(), expected.data(), expected.size()), 0);
    }
    // The temporary directory is removed only when every assertion above passed; a failed ASSERT
    // returns earlier and leaves it behind.
    std::string cleanup = "rm -rf " + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace kestrun
