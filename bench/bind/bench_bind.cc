// bench-bind: kestrund's side of the bind benchmark, run in the rig guest
// beside kestrund. Binds a SourceSink gadget, then moves MiB mebibytes each
// way in transfers of SIZE bytes with DEPTH requests outstanding, and times
// the control round trip (GET_DESCRIPTOR by type 13, average of 200).
//   bench-bind PORT ADDRESS MiB SIZE DEPTH
// Prints "OUT <MB/s>", "IN <MB/s>" and "control <ms>" lines.
#include <lz4.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;
using kestrun::kMessageHeaderSize;
using kestrun::MessageHeader;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The data path without the test client's copies: frames written with one
// writev, replies read into buffers that are reused, pings answered. The
// test client has read whole frames only, so the stream is at a frame start.
class LeanPath {
  public:
    LeanPath(int fd, uint32_t address) : fd_(fd), address_(address) {}

    void send(uint8_t type, uint32_t tag, const uint8_t* head, size_t headLength,
              const uint8_t* data, size_t dataLength) {
        MessageHeader h{};
        h.type = type;
        h.context0 = tag;
        h.deviceAddress = address_;
        h.payloadLength = static_cast<uint32_t>(headLength + dataLength);
        uint32_t frame[2] = {0, static_cast<uint32_t>(kMessageHeaderSize + h.payloadLength)};
        iovec v[4] = {{frame, 8},
                      {&h, kMessageHeaderSize},
                      {const_cast<uint8_t*>(head), headLength},
                      {const_cast<uint8_t*>(data), dataLength}};
        size_t total = 8 + kMessageHeaderSize + headLength + dataLength;
        size_t done = 0;
        int first = 0;
        while (done < total) {
            ssize_t n = writev(fd_, v + first, 4 - first);
            if (n <= 0) fail("write");
            done += static_cast<size_t>(n);
            size_t k = static_cast<size_t>(n);
            while (first < 4 && k >= v[first].iov_len) k -= v[first++].iov_len;
            if (first < 4) {
                v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + k;
                v[first].iov_len -= k;
            }
        }
    }

    // The status word of the reply of that tag (replies come in order).
    int32_t waitStatus(uint32_t tag) {
        for (;;) {
            uint32_t frame[2];
            readExact(frame, 8);
            body_.resize(frame[0] != 0 ? frame[0] : frame[1]);
            readExact(body_.data(), body_.size());
            const uint8_t* m = body_.data();
            if (frame[0] != 0) {
                plain_.resize(frame[1]);
                if (LZ4_decompress_safe(reinterpret_cast<const char*>(body_.data()),
                                        reinterpret_cast<char*>(plain_.data()),
                                        static_cast<int>(body_.size()),
                                        static_cast<int>(frame[1])) != static_cast<int>(frame[1])) {
                    fail("bad LZ4 frame");
                }
                m = plain_.data();
            }
            MessageHeader h;
            memcpy(&h, m, kMessageHeaderSize);
            if (h.type == 12) {
                send(15, 0, nullptr, 0, nullptr, 0);
                continue;
            }
            if (h.type != 19 || h.context0 != tag) continue;
            int32_t status;
            memcpy(&status, m + kMessageHeaderSize, 4);
            return status;
        }
    }

  private:
    void readExact(void* dst, size_t length) {
        auto* p = static_cast<uint8_t*>(dst);
        while (length > 0) {
            ssize_t n = recv(fd_, p, length, 0);
            if (n <= 0) fail("read");
            p += n;
            length -= static_cast<size_t>(n);
        }
    }
    int fd_;
    uint32_t address_;
    std::vector<uint8_t> body_, plain_;
};

double stream(LeanPath& lean, uint8_t endpoint, bool in, uint64_t total, uint32_t size, int depth) {
    std::vector<uint8_t> out(in ? 0 : size, 0);
    uint8_t head[13] = {};
    head[0] = endpoint;
    head[5] = 3;
    memcpy(&head[9], &size, 4);
    uint64_t count = total / size;
    std::deque<uint32_t> pending;
    uint64_t sent = 0, done = 0;
    uint32_t tag = 1000;
    double t0 = now();
    while (done < count) {
        while (sent < count && pending.size() < static_cast<size_t>(depth)) {
            lean.send(18, ++tag, head, sizeof head, out.data(), out.size());
            pending.push_back(tag);
            ++sent;
        }
        int32_t status = lean.waitStatus(pending.front());
        pending.pop_front();
        if (status != static_cast<int32_t>(size)) fail("transfer answered %d", status);
        ++done;
    }
    return static_cast<double>(count * size) / (now() - t0) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: bench-bind PORT ADDRESS MiB SIZE DEPTH\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Session s(static_cast<uint16_t>(atoi(argv[1])),
              static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
    uint64_t total = strtoull(argv[3], nullptr, 10) << 20;
    uint32_t size = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
    int depth = atoi(argv[5]);
    int32_t bound = s.bind("bench");
    if (bound != 1) fail("bind answered %d", bound);
    Endpoints ep = s.bulkEndpoints();
    LeanPath lean(s.client().fd(), s.address());
    printf("OUT %.1f\n", stream(lean, ep.bulkOut, false, total, size, depth));
    printf("IN %.1f\n", stream(lean, ep.bulkIn, true, total, size, depth));
    const int rounds = 200;
    double t0 = now();
    for (int i = 0; i < rounds; ++i) {
        Reply r = s.control(0x80, 6, 0x0100, 0, 18, {});
        if (r.status != 0 || r.actual != 18) fail("control answered %d", r.status);
    }
    printf("control %.3f\n", (now() - t0) * 1e3 / rounds);
    // Unbind before the next run binds again (a dropped connection is only
    // removed once its ping watchdog gives up).
    s.client().send(35, nullptr, 0, {}, s.address());
    if (!s.client().waitFor(7, std::nullopt, 60000)) fail("no MSG_DEVICE_UNBOUND");
    return 0;
}
