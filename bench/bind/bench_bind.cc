// bench-bind: the client side of the bind benchmark, run in the rig guest.
// One loop measures every path, so the figures differ only by the road:
//   bench-bind kestrund PORT ADDRESS MiB CONTROLS SIZExDEPTH...
//     binds the device through kestrund and drives it through the protocol
//     (kestrund-tls: the same over TLS);
//   bench-bind usbfs NODE MiB CONTROLS SIZExDEPTH...
//     drives a usbfs node straight (the gadget itself, or its USB/IP copy).
// For each SIZExDEPTH case it moves MiB mebibytes out, then in, in transfers
// of SIZE bytes with DEPTH outstanding (at least 4 x DEPTH transfers, so that
// the queue's fill and drain stay a small part), and prints
//   "case SIZE DEPTH OUT <MB/s> IN <MB/s>"; then CONTROLS GET_DESCRIPTOR
// round trips, one at a time: "control <ms>" (their average).
//
// With BENCH_COUNT_PID set (kestrund's pid) it also counts what kestrund's
// threads spent on each case and on the control round trips, per transfer:
//   "count SIZE DEPTH WAY syscalls S switches V+N name=n... thread=n..."
// (WAY OUT, IN, or "count control" for the round trips), where S is the
// system calls, V and N the voluntary and involuntary context switches, then
// the system calls by name and by thread (digits dropped from thread names).
// System calls come from the tracing histogram the caller has set on
// raw_syscalls/sys_enter keyed by common_pid and id.syscall; context switches
// from /proc/PID/task/*/status. Counts do not depend on the machine's load.
#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <lz4.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "net/frame.h"
#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;
using kestrun::FrameHeader;
using kestrun::getLe32;
using kestrun::kMessageHeaderSize;
using kestrun::MessageHeader;
using kestrun::putLe32;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Case {
    uint32_t size;
    int depth;
};

// What one path has to offer the common loops: a transfer started under a
// tag, the oldest one's result waited for, and one control round trip.
class Road {
  public:
    virtual ~Road() = default;
    virtual void submit(uint8_t endpoint, bool in, uint32_t tag, uint8_t* buffer,
                        uint32_t size) = 0;
    // The actual length of the transfer of that tag (they finish in order).
    virtual int32_t wait(uint32_t tag) = 0;
    virtual void control() = 0;
};

// The protocol without the test client's copies: frames written with one
// gathered write, replies read into buffers that are reused, pings answered. The
// test client has read whole frames only, so the stream is at a frame start.
class KestrundRoad final : public Road {
  public:
    KestrundRoad(kestrun::testing::TestClient& c, uint32_t address) : c_(c), address_(address) {}

    void submit(uint8_t endpoint, bool in, uint32_t tag, uint8_t* buffer, uint32_t size) override {
        uint8_t head[13] = {};
        head[0] = endpoint;
        head[5] = 3;
        putLe32(&head[9], size);
        send(18, tag, head, sizeof head, buffer, in ? 0 : size);
    }
    int32_t wait(uint32_t tag) override {
        const uint8_t* m = waitReply(19, tag);
        return static_cast<int32_t>(getLe32(m + kMessageHeaderSize));
    }
    void control() override {
        uint8_t head[16] = {};
        head[8] = 0x80;  // GET_DESCRIPTOR(device), 18 bytes
        head[9] = 6;
        head[11] = 1;
        head[14] = 18;
        uint32_t tag = ++controlTag_;
        send(13, tag, head, sizeof head, nullptr, 0);
        const uint8_t* m = waitReply(14, tag);
        const auto status = static_cast<int32_t>(getLe32(m + kMessageHeaderSize + 8));
        const auto actual = static_cast<int32_t>(getLe32(m + kMessageHeaderSize + 12));
        if (status != 0 || actual != 18) fail("control answered %d, %d bytes", status, actual);
    }

  private:
    void send(uint8_t type, uint32_t tag, const uint8_t* head, size_t headLength,
              const uint8_t* data, size_t dataLength) {
        MessageHeader h{};
        h.type = type;
        h.context0.set(tag);
        h.deviceAddress.set(address_);
        h.payloadLength.set(static_cast<uint32_t>(headLength + dataLength));
        FrameHeader frame{};
        frame.uncompressedSize.set(
            static_cast<uint32_t>(kMessageHeaderSize + headLength + dataLength));
        iovec v[4] = {{&frame, 8},
                      {&h, kMessageHeaderSize},
                      {const_cast<uint8_t*>(head), headLength},
                      {const_cast<uint8_t*>(data), dataLength}};
        if (!c_.writeStream(v, 4)) fail("write");
    }

    // The message (header first) of the reply of that type and tag.
    const uint8_t* waitReply(uint8_t type, uint32_t tag) {
        for (;;) {
            FrameHeader fh;
            readExact(&fh, 8);
            const uint32_t frame[2] = {fh.compressedSize.get(), fh.uncompressedSize.get()};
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
            if (h.type == type && h.context0.get() == tag) return m;
        }
    }

    void readExact(void* dst, size_t length) {
        auto* p = static_cast<uint8_t*>(dst);
        while (length > 0) {
            ssize_t n = c_.readStream(p, length);
            if (n <= 0) fail("read");
            p += n;
            length -= static_cast<size_t>(n);
        }
    }

    kestrun::testing::TestClient& c_;
    uint32_t address_;
    uint32_t controlTag_ = 1u << 30;
    std::vector<uint8_t> body_, plain_;
};

// usbfs straight: the loop a careful native client would run.
class UsbfsRoad final : public Road {
  public:
    explicit UsbfsRoad(const char* node) {
        fd_ = open(node, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) fail("open %s: %s", node, strerror(errno));
        // Interface 0's driver (none on the rig's SourceSink) goes first.
        usbdevfs_ioctl disconnect = {0, USBDEVFS_DISCONNECT, nullptr};
        (void)ioctl(fd_, USBDEVFS_IOCTL, &disconnect);
        unsigned int interface = 0;
        if (ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
            fail("claim interface 0: %s", strerror(errno));
        }
    }
    ~UsbfsRoad() override { close(fd_); }

    void submit(uint8_t endpoint, bool, uint32_t tag, uint8_t* buffer, uint32_t size) override {
        usbdevfs_urb* u = &urbs_[tag % urbs_.size()];
        *u = {};
        u->type = USBDEVFS_URB_TYPE_BULK;
        u->endpoint = endpoint;
        u->buffer = buffer;
        u->buffer_length = static_cast<int>(size);
        u->usercontext = reinterpret_cast<void*>(static_cast<uintptr_t>(tag));
        if (ioctl(fd_, USBDEVFS_SUBMITURB, u) < 0) fail("SUBMITURB: %s", strerror(errno));
    }
    int32_t wait(uint32_t tag) override {
        usbdevfs_urb* r = nullptr;
        if (ioctl(fd_, USBDEVFS_REAPURB, &r) < 0) fail("REAPURB: %s", strerror(errno));
        if (reinterpret_cast<uintptr_t>(r->usercontext) != tag) fail("URBs out of order");
        return r->status != 0 ? r->status : r->actual_length;
    }
    void control() override {
        uint8_t d[18];
        usbdevfs_ctrltransfer ct = {0x80, 6, 0x0100, 0, sizeof d, 1000, d};
        int r = ioctl(fd_, USBDEVFS_CONTROL, &ct);
        if (r != 18) fail("control answered %d", r);
    }
    // Each tag in flight has its own URB; depth never passes this.
    void reserve(int depth) { urbs_.resize(static_cast<size_t>(depth)); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::vector<usbdevfs_urb> urbs_;
};

// What kestrund's threads have spent so far: system calls by (thread, name)
// and context switches.
struct Spent {
    std::map<std::pair<int, std::string>, uint64_t> calls;
    std::map<int, std::string> threads;  // tid: name without digits
    uint64_t voluntary = 0, involuntary = 0;
};

std::string readText(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

uint64_t statusField(const std::string& status, const char* name) {
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + strlen(name), nullptr, 10);
}

constexpr const char* kSyscallHist = "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/hist";

Spent spentBy(int pid) {
    Spent s;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int tid = atoi(e->d_name);
            std::string status = readText(dir + "/" + e->d_name + "/status");
            s.voluntary += statusField(status, "voluntary_ctxt_switches:");
            s.involuntary += statusField(status, "nonvoluntary_ctxt_switches:");
            std::string name = readText(dir + "/" + e->d_name + "/comm");
            std::string plain;
            for (char ch : name) {
                if (ch == ' ' || ch == '=') plain += '_';
                if (ch > ' ' && ch != '=' && (ch < '0' || ch > '9')) plain += ch;
            }
            s.threads[tid] = plain.empty() ? "-" : plain;
        }
        closedir(d);
    }
    // Lines like "{ common_pid: 137, id: sys_read [ 0] } hitcount: 12".
    std::string hist = readText(kSyscallHist);
    size_t at = 0;
    while ((at = hist.find("common_pid:", at)) != std::string::npos) {
        int tid = atoi(hist.c_str() + at + 11);
        at += 11;
        size_t id = hist.find(" id:", at), hits = hist.find("hitcount:", at);
        if (id == std::string::npos || hits == std::string::npos) break;
        if (s.threads.count(tid) == 0) continue;
        size_t from = hist.find_first_not_of(' ', id + 4);
        size_t to = hist.find_first_of(" [", from);
        std::string name = hist.substr(from, to - from);
        if (name.rfind("sys_", 0) == 0) name.erase(0, 4);
        s.calls[{tid, name}] += strtoull(hist.c_str() + hits + 9, nullptr, 10);
    }
    return s;
}

// Counts between two snapshots, per transfer, as one "count" line.
void printSpent(const char* what, const Spent& before, const Spent& after, uint64_t transfers) {
    std::map<std::string, uint64_t> byName, byThread;
    uint64_t total = 0;
    for (const auto& [key, n] : after.calls) {
        auto b = before.calls.find(key);
        uint64_t d = n - (b == before.calls.end() ? 0 : b->second);
        if (d == 0) continue;
        total += d;
        byName[key.second] += d;
        byThread[after.threads.at(key.first)] += d;
    }
    const double t = static_cast<double>(transfers);
    printf("count %s syscalls %.2f switches %.2f+%.2f", what, static_cast<double>(total) / t,
           static_cast<double>(after.voluntary - before.voluntary) / t,
           static_cast<double>(after.involuntary - before.involuntary) / t);
    for (const auto& [name, n] : byName)
        printf(" %s=%.2f", name.c_str(), static_cast<double>(n) / t);
    printf(" |");
    for (const auto& [name, n] : byThread) {
        printf(" %s=%.2f", name.c_str(), static_cast<double>(n) / t);
    }
    printf("\n");
}

// kestrund's pid when counting, else 0.
int countedPid() {
    const char* pid = getenv("BENCH_COUNT_PID");
    return pid != nullptr ? atoi(pid) : 0;
}

double stream(Road& road, uint8_t endpoint, bool in, uint64_t total, uint32_t size, int depth) {
    // One buffer per outstanding transfer, as a client that reads its data needs.
    std::vector<uint8_t> buffers(static_cast<size_t>(size) * static_cast<size_t>(depth), 0);
    uint64_t count = total / size;
    std::deque<uint32_t> pending;
    uint64_t sent = 0, done = 0;
    uint32_t tag = 0;
    double t0 = now();
    while (done < count) {
        while (sent < count && pending.size() < static_cast<size_t>(depth)) {
            ++tag;
            road.submit(endpoint, in, tag, &buffers[(tag % depth) * static_cast<size_t>(size)],
                        size);
            pending.push_back(tag);
            ++sent;
        }
        int32_t status = road.wait(pending.front());
        pending.pop_front();
        if (status != static_cast<int32_t>(size)) fail("transfer answered %d", status);
        ++done;
    }
    return static_cast<double>(count * size) / (now() - t0) / 1e6;
}

// The first bulk IN and OUT endpoints after the device descriptor.
Endpoints bulkPair(const uint8_t* d, size_t n) {
    Endpoints e;
    size_t i = 18;
    while (i + 4 <= n && d[i] >= 2) {
        if (d[i + 1] == 5 && d[i] >= 7 && (d[i + 3] & 3) == 2) {
            uint8_t addr = d[i + 2];
            if ((addr & 0x80) != 0 && e.bulkIn == 0) e.bulkIn = addr;
            if ((addr & 0x80) == 0 && e.bulkOut == 0) e.bulkOut = addr;
        }
        i += d[i];
    }
    return e;
}

void run(Road& road, Endpoints ep, uint64_t total, int controls, const std::vector<Case>& cases) {
    if (ep.bulkIn == 0 || ep.bulkOut == 0) fail("no bulk endpoint pair");
    for (const Case& c : cases) {
        uint64_t bytes = std::max<uint64_t>(total, 4ull * c.size * static_cast<uint64_t>(c.depth));
        const int pid = countedPid();
        double rate[2];
        for (int way = 0; way < 2; ++way) {
            const bool in = way == 1;
            Spent before;
            if (pid != 0) before = spentBy(pid);
            rate[way] = stream(road, in ? ep.bulkIn : ep.bulkOut, in, bytes, c.size, c.depth);
            if (pid != 0) {
                char what[64];
                snprintf(what, sizeof what, "%u %d %s", c.size, c.depth, in ? "IN" : "OUT");
                printSpent(what, before, spentBy(pid), bytes / c.size);
            }
        }
        printf("case %u %d OUT %.2f IN %.2f\n", c.size, c.depth, rate[0], rate[1]);
    }
    if (controls > 0) {
        road.control();  // the first one pays for cold caches
        const int pid = countedPid();
        Spent before;
        if (pid != 0) before = spentBy(pid);
        double t0 = now();
        for (int i = 0; i < controls; ++i) road.control();
        double ms = (now() - t0) * 1e3 / controls;
        if (pid != 0) printSpent("control", before, spentBy(pid), static_cast<uint64_t>(controls));
        printf("control %.4f\n", ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool viaTls = argc > 1 && strcmp(argv[1], "kestrund-tls") == 0;
    bool viaKestrund = viaTls || (argc > 1 && strcmp(argv[1], "kestrund") == 0);
    bool viaUsbfs = argc > 1 && strcmp(argv[1], "usbfs") == 0;
    int first = viaKestrund ? 6 : 5;
    if ((!viaKestrund && !viaUsbfs) || argc < first) {
        fprintf(stderr,
                "usage: bench-bind kestrund|kestrund-tls PORT ADDRESS MiB CONTROLS SIZExDEPTH...\n"
                "       bench-bind usbfs NODE MiB CONTROLS SIZExDEPTH...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t total = strtoull(argv[first - 2], nullptr, 10) << 20;
    int controls = atoi(argv[first - 1]);
    std::vector<Case> cases;
    int maxDepth = 1;
    for (int i = first; i < argc; ++i) {
        Case c{};
        if (sscanf(argv[i], "%ux%d", &c.size, &c.depth) != 2 || c.size == 0 || c.depth < 1) {
            fail("bad case %s", argv[i]);
        }
        cases.push_back(c);
        if (c.depth > maxDepth) maxDepth = c.depth;
    }
    if (viaUsbfs) {
        UsbfsRoad road(argv[2]);
        road.reserve(maxDepth);
        uint8_t d[4096];
        ssize_t n = read(road.fd(), d, sizeof d);
        run(road, bulkPair(d, n > 0 ? static_cast<size_t>(n) : 0), total, controls, cases);
        return 0;
    }
    // The session connects over TLS (the built-in client) when RIG_TLS is set.
    if (viaTls) setenv("RIG_TLS", "1", 1);
    Session s(static_cast<uint16_t>(atoi(argv[2])),
              static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    int32_t bound = s.bind("bench");
    if (bound != 1) fail("bind answered %d", bound);
    KestrundRoad road(s.client(), s.address());
    run(road, s.bulkEndpoints(), total, controls, cases);
    // Unbind before the next run binds again (a dropped connection is only
    // removed once its ping watchdog gives up).
    s.client().send(35, nullptr, 0, {}, s.address());
    if (!s.client().waitFor(7, std::nullopt, 60000)) fail("no MSG_DEVICE_UNBOUND");
    return 0;
}
