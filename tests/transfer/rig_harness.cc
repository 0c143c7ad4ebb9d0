// transfer-harness: drives the transfer engine directly on one real usbfs
// node, for the rig's transfer group. It stands in for the device list (one
// device) and the device operations (plain usbfs calls), runs the engine's
// threads for the device, carries out one command, and ends every run with the
// device's unmanage sequence and a count of what is left of the process.
//
//   transfer-harness [--small] [--control-timeout S] NODE COMMAND ARGS...
//
//   --small              the small URB limits (16 KiB), so transfers split
//   loopback BYTES [N]   N rounds of a bulk OUT of BYTES, then a bulk IN of as
//                        many, on interface 0's bulk pair; data compared
//   short OUT IN         a bulk OUT of OUT bytes, then a bulk IN asking for IN
//   source BYTES [N]     bulk IN of BYTES, checked against SourceSink's
//                        pattern 1 (offset % wMaxPacketSize % 63)
//   sink BYTES [N]       bulk OUT of BYTES in that pattern
//   bulk EP BYTES        one bulk transfer on endpoint EP (hex)
//   control TYPE REQ VALUE INDEX LENGTH [N]
//                        N (default 1) control transfers at once (hex
//                        fields), then every reply; IN data printed
//   getdesc              GET_DESCRIPTOR of the device and of configuration 0
//   unplug COUNT BYTES [EPS]
//                        COUNT transfers of BYTES left in flight on each of the
//                        endpoints EPS (hex, comma-separated; default interface
//                        0's bulk IN, or its interrupt IN without one); prints
//                        "INFLIGHT n" once all n URBs are submitted and waits
//                        for every reply (the test unplugs the device), then
//                        one more transfer for the gone device
//
// Lines: "reply ID status S length L ms T" for each transfer, then
// "END threads T/S fds F/B released R" (threads and fds now and before the
// node was opened, URBs still in flight at the unmanage). Exit status 0 when
// every check held, 1 when one failed, 2 on bad usage.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "tests/support/one_device_directory.h"
#include "tests/support/temp_dir.h"
#include "transfer/transfer_engine.h"
#include "transfer/urb_builder.h"
#include "transfer/usbfs.h"

namespace kestrun {
namespace {

constexpr uint32_t kAddress = 1;
constexpr int kReplyTimeoutS = 60;

using Clock = std::chrono::steady_clock;

using testing::countEntries;

// A joined thread can stay listed for a moment after the join returns (the
// kernel wakes the joiner before it has finished the thread's exit), so the
// counts below wait for the list to settle.

// The thread count once it has stayed the same for 200 ms.
int steadyThreadCount() {
    int n = countEntries("/proc/self/task");
    for (int same = 0; same < 20;) {
        usleep(10 * 1000);
        const int m = countEntries("/proc/self/task");
        same = m == n ? same + 1 : 0;
        n = m;
    }
    return n;
}

// The thread count once it is down to expected, or after 10 s.
int threadCountDownTo(int expected) {
    int n = countEntries("/proc/self/task");
    for (int i = 0; i < 1000 && n > expected; ++i) {
        usleep(10 * 1000);
        n = countEntries("/proc/self/task");
    }
    return n;
}

struct Reply {
    int32_t status = 0;
    int32_t length = 0;
    long ms = 0;
};

// Replies by request id; each id must be answered exactly once.
class Replies {
  public:
    // One request's completion, by its id.
    struct Completion final : RequestCompletion {
        explicit Completion(int i) : id(i) {}
        void requestDone(const TransferResult& r) override {
            instance().add(id, r.status, r.actualLength);
            delete this;
        }
        int id;
    };
    static Replies& instance() {
        static Replies r;
        return r;
    }
    void started(int id) {
        MutexLock l(&mu_);
        start_[id] = Clock::now();
    }
    bool wait(int id, Reply* out) {
        MutexLock l(&mu_);
        const auto until = Clock::now() + std::chrono::seconds(kReplyTimeoutS);
        while (got_.count(id) == 0) {
            if (Clock::now() > until) return false;
            cv_.waitFor(&mu_, std::chrono::milliseconds(200));
        }
        *out = got_[id].front();
        return true;
    }
    // Ids answered more than once.
    std::vector<int> duplicates() {
        MutexLock l(&mu_);
        std::vector<int> d;
        for (auto& [id, v] : got_) {
            if (v.size() > 1) d.push_back(id);
        }
        return d;
    }

  private:
    void add(int id, int32_t status, int32_t length) {
        MutexLock l(&mu_);
        long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_[id])
                      .count();
        got_[id].push_back({status, length, ms});
        cv_.signalAll();
    }
    Mutex mu_;
    CondVar cv_{&mu_};
    std::map<int, Clock::time_point> start_ GUARDED_BY(mu_);
    std::map<int, std::vector<Reply>> got_ GUARDED_BY(mu_);
};

// The device operations as bare usbfs calls (no hooks): 0, -1, or -19.
class UsbfsOperations final : public DeviceOperations {
  public:
    int32_t clearHaltOp(DeviceTransferState& d, uint8_t ep) override {
        return run(d, [&](Usbfs& u) { return u.clearHalt(ep); });
    }
    int32_t clearHalt(DeviceTransferState& d, uint32_t ep) override {
        return run(d, [&](Usbfs& u) { return u.clearHalt(ep & 0xff); });
    }
    int32_t resetEndpoint(DeviceTransferState& d, uint8_t ep) override {
        return run(d, [&](Usbfs& u) { return u.resetEndpoint(ep); });
    }
    int32_t resetDevice(DeviceTransferState& d) override {
        return run(d, [](Usbfs& u) { return u.resetDevice(); });
    }
    int32_t syncSetConfig(DeviceTransferState& d, int32_t value) override {
        return run(d, [&](Usbfs& u) { return u.setConfiguration(value); });
    }

  private:
    template <typename Fn>
    static int32_t run(DeviceTransferState& device, Fn&& fn) {
        int r = device.handle.call(fn);
        return r == -ENODEV ? -19 : r < 0 ? -1 : 0;
    }
};

struct Endpoints {
    uint8_t in = 0, out = 0;
    uint16_t inPacket = 0, outPacket = 0;
    uint8_t interruptIn = 0;
    // Every endpoint of the first configuration's alternate settings 0: its
    // usbfs URB type and interface.
    std::map<uint8_t, std::pair<uint8_t, uint8_t>> all;
};

// The bulk pair of interface 0, alternate setting 0, from the descriptors that
// read() on the node returns.
bool findBulkPair(const char* node, Endpoints* eps) {
    int fd = ::open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> d(65536);
    ssize_t n = ::read(fd, d.data(), d.size());
    ::close(fd);
    if (n < 18) return false;
    int iface = -1, alt = -1;
    for (ssize_t i = 18; i + 6 <= n && d[i] >= 2; i += d[i]) {
        if (d[i + 1] == USB_DT_CONFIG && i > 18) break;  // only the first configuration
        if (d[i + 1] == USB_DT_INTERFACE) {
            iface = d[i + 2];
            alt = d[i + 3];
            continue;
        }
        const uint8_t kind = d[i + 3] & 3;
        if (d[i + 1] != USB_DT_ENDPOINT || alt != 0 ||
            (kind != USB_ENDPOINT_XFER_BULK && kind != USB_ENDPOINT_XFER_INT)) {
            continue;
        }
        const uint8_t ep = d[i + 2];
        const uint16_t mps = static_cast<uint16_t>(d[i + 4] | (d[i + 5] << 8));
        const bool bulk = kind == USB_ENDPOINT_XFER_BULK;
        eps->all[ep] = {
            bulk ? uint8_t{USBDEVFS_URB_TYPE_BULK} : uint8_t{USBDEVFS_URB_TYPE_INTERRUPT},
            static_cast<uint8_t>(iface)};
        if (iface != 0) continue;
        if (!bulk) {
            if ((ep & 0x80) && eps->interruptIn == 0) eps->interruptIn = ep;
        } else if ((ep & 0x80) && eps->in == 0) {
            eps->in = ep;
            eps->inPacket = mps;
        } else if (!(ep & 0x80) && eps->out == 0) {
            eps->out = ep;
            eps->outPacket = mps;
        }
    }
    return eps->in != 0 && eps->out != 0;
}

class Harness {
  public:
    Harness(TransferSettings settings) : engine_(&directory_, &operations_, settings) {}

    int open(const char* node) {
        int error = 0;
        std::unique_ptr<Usbfs> u = openUsbfs(node, &error);
        if (u == nullptr) {
            printf("open %s: %s\n", node, strerror(-error));
            return 0;
        }
        device_ = std::make_unique<DeviceTransferState>(kAddress, std::move(u), node);
        // What a capture does first; on these devices no driver holds it.
        int r = device_->handle.call([](Usbfs& x) { return x.disconnectClaim(0); });
        if (r < 0) printf("claim interface 0: %s\n", strerror(-r));
        directory_.set(device_.get());
        if (engine_.startCancelPendingThread() != 0 || engine_.startDeviceWorker(*device_) != 1 ||
            engine_.startUrbReaper(*device_) != 1 ||
            engine_.startCompletionDispatcher(*device_) != 1) {
            printf("threads did not start\n");
            return 0;
        }
        return 1;
    }

    void claim(unsigned interface) {
        int r = device_->handle.call([&](Usbfs& x) { return x.disconnectClaim(interface); });
        if (r < 0 && interface != 0) printf("claim interface %u: %s\n", interface, strerror(-r));
    }

    int bulk(uint8_t ep, uint8_t* data, uint32_t length, uint8_t urbType = USBDEVFS_URB_TYPE_BULK) {
        BulkIntTransferRequest r;
        r.endpoint = ep;
        r.urbType = urbType;
        r.length = length;
        if (ep & 0x80) {
            r.inData = data;
        } else {
            r.outData = data;
        }
        return queue(r);
    }

    int control(UsbSetup setup, uint8_t* data) {
        ControlTransferRequest r;
        r.setup = setup;
        if (setup.bmRequestType & 0x80) {
            r.inData = data;
        } else {
            r.outData = data;
        }
        return queue(r);
    }

    // Waits for the reply and prints it; false on a time-out.
    bool wait(int id, Reply* out) {
        if (!Replies::instance().wait(id, out)) {
            printf("reply %d TIMEOUT\n", id);
            return false;
        }
        printf("reply %d status %d length %d ms %ld\n", id, out->status, out->length, out->ms);
        return true;
    }

    size_t inflight() { return engine_.countInflightUrbs(*device_); }

    // Waits until the kernel has marked the device gone, from which on usbfs
    // refuses every new URB with ENODEV. The URBs of an unplugged device can
    // all end before that: the hub thread disconnects it a moment later, and a
    // URB submitted in between fails on the bus instead. False on a time-out.
    bool waitGone() {
        const auto until = Clock::now() + std::chrono::seconds(kReplyTimeoutS);
        for (;;) {
            // usbfs reports POLLHUP once the device is not attached.
            const int hup = device_->handle.call([](Usbfs& x) {
                pollfd p{x.fd(), 0, 0};
                return ::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP) != 0 ? 1 : 0;
            });
            if (hup == 1) return true;
            if (Clock::now() > until) return false;
        }
    }

    // The unmanage sequence, then the engine's own end.
    size_t close() {
        engine_.discardInflightUrbs(*device_, "device removed");
        // The grace time: discarded URBs are reaped within it.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (inflight() > 0 && Clock::now() < until) {
            usleep(10 * 1000);
        }
        engine_.stopUrbReaper(*device_);
        engine_.stopCompletionDispatcher(*device_);
        engine_.closeDeviceHandle(*device_);
        engine_.stopDeviceWorker(*device_);
        const size_t left = engine_.releaseDeviceTransfers(*device_);
        directory_.set(nullptr);
        device_.reset();
        engine_.stopTransferThreads();
        return left;
    }

  private:
    template <typename K>
    int queue(K kind) {
        const int id = nextId_++;
        Replies::instance().started(id);
        engine_.queueDeviceRequest(kAddress, 0,
                                   new DeviceRequest(kind, *new Replies::Completion(id)));
        return id;
    }

    testing::OneDeviceDirectory directory_;
    UsbfsOperations operations_;
    TransferEngine engine_;
    std::unique_ptr<DeviceTransferState> device_;
    int nextId_ = 1;
};

uint8_t sourceSinkByte(uint64_t offset, uint16_t packet) {
    return static_cast<uint8_t>((offset % packet) % 63);
}

// Fills with a pattern that differs per round, so a stale buffer never matches.
void fillRound(std::vector<uint8_t>& b, unsigned round) {
    uint32_t x = 0x9e3779b9u * (round + 1);
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
}

std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

unsigned long argNumber(const char* s, int base = 10) {
    return strtoul(s, nullptr, base);
}

class Commands {
  public:
    Commands(Harness& h, Endpoints eps) : h_(h), eps_(eps) {}

    // 1 every check held, 0 one failed.
    int loopback(uint32_t bytes, unsigned rounds) {
        std::vector<uint8_t> out(bytes), in(bytes + 1);
        for (unsigned k = 0; k < rounds; ++k) {
            fillRound(out, k);
            memset(in.data(), 0, in.size());
            Reply o, i;
            if (!h_.wait(h_.bulk(eps_.out, out.data(), bytes), &o)) return 0;
            if (!h_.wait(h_.bulk(eps_.in, in.data(), bytes), &i)) return 0;
            if (o.status != 0 || i.status != 0 || o.length != static_cast<int32_t>(bytes) ||
                i.length != static_cast<int32_t>(bytes)) {
                return 0;
            }
            if (memcmp(out.data(), in.data(), bytes) != 0) {
                printf("MISMATCH in round %u\n", k);
                return 0;
            }
        }
        printf("loopback %u bytes x %u: data equal\n", bytes, rounds);
        return 1;
    }

    // A bulk IN that ends short is a success with the bytes received.
    int shortIn(uint32_t outBytes, uint32_t inBytes) {
        std::vector<uint8_t> out(outBytes), in(inBytes);
        fillRound(out, 7);
        Reply o, i;
        if (!h_.wait(h_.bulk(eps_.out, out.data(), outBytes), &o)) return 0;
        if (!h_.wait(h_.bulk(eps_.in, in.data(), inBytes), &i)) return 0;
        if (i.length < 0 || static_cast<uint32_t>(i.length) > outBytes) return 0;
        const bool equal = memcmp(out.data(), in.data(), static_cast<size_t>(i.length)) == 0;
        printf("short: %s\n", equal ? "data equal" : "MISMATCH");
        return equal ? 1 : 0;
    }

    int source(uint32_t bytes, unsigned rounds) {
        std::vector<uint8_t> in(bytes);
        for (unsigned k = 0; k < rounds; ++k) {
            // Never a byte of the pattern: shows the data really landed.
            memset(in.data(), 0xaa, bytes);
            Reply r;
            if (!h_.wait(h_.bulk(eps_.in, in.data(), bytes), &r)) return 0;
            if (r.status != 0 || r.length != static_cast<int32_t>(bytes)) return 0;
            for (uint32_t j = 0; j < bytes; ++j) {
                if (in[j] != sourceSinkByte(j, eps_.inPacket)) {
                    printf("MISMATCH at %u: %02x\n", j, in[j]);
                    return 0;
                }
            }
        }
        printf("source %u bytes x %u: pattern equal\n", bytes, rounds);
        return 1;
    }

    int sink(uint32_t bytes, unsigned rounds) {
        std::vector<uint8_t> out(bytes);
        for (uint32_t j = 0; j < bytes; ++j) out[j] = sourceSinkByte(j, eps_.outPacket);
        for (unsigned k = 0; k < rounds; ++k) {
            Reply r;
            if (!h_.wait(h_.bulk(eps_.out, out.data(), bytes), &r)) return 0;
            if (r.status != 0 || r.length != static_cast<int32_t>(bytes)) return 0;
        }
        printf("sink %u bytes x %u: accepted\n", bytes, rounds);
        return 1;
    }

    int bulk(uint8_t ep, uint32_t bytes) {
        std::vector<uint8_t> b(bytes + 1);
        Reply r;
        return h_.wait(h_.bulk(ep, b.data(), bytes), &r) ? 1 : 0;
    }

    int control(UsbSetup s, unsigned count) {
        std::vector<std::vector<uint8_t>> b(count, std::vector<uint8_t>(s.wLength + 1u));
        std::vector<int> ids;
        for (unsigned k = 0; k < count; ++k) ids.push_back(h_.control(s, b[k].data()));
        for (unsigned k = 0; k < count; ++k) {
            Reply r;
            if (!h_.wait(ids[k], &r)) return 0;
            if ((s.bmRequestType & 0x80) && r.length > 0) {
                printf("data %s\n", hex(b[k].data(), static_cast<size_t>(r.length)).c_str());
            }
        }
        return 1;
    }

    int getdesc() {
        uint8_t dev[18] = {};
        uint8_t head[9] = {};
        Reply r;
        if (!h_.wait(h_.control({0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18}, dev),
                     &r) ||
            r.status != 0) {
            return 0;
        }
        printf("device %s\n", hex(dev, static_cast<size_t>(r.length)).c_str());
        if (!h_.wait(h_.control({0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 9}, head),
                     &r) ||
            r.status != 0) {
            return 0;
        }
        const uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
        std::vector<uint8_t> config(total);
        if (!h_.wait(h_.control({0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, total},
                                config.data()),
                     &r) ||
            r.status != 0) {
            return 0;
        }
        printf("config %s\n", hex(config.data(), static_cast<size_t>(r.length)).c_str());
        return 1;
    }

    // endpoints: a comma-separated hex list, or NULL for interface 0's bulk
    // IN (without one, its interrupt IN: an input device).
    int unplug(unsigned count, uint32_t bytes, const char* endpoints, uint32_t urbSizeLimit) {
        std::vector<uint8_t> list;
        if (endpoints == nullptr) {
            list.push_back(eps_.in != 0 ? eps_.in : eps_.interruptIn);
        } else {
            for (const char* p = endpoints; *p != '\0';) {
                char* end = nullptr;
                list.push_back(static_cast<uint8_t>(strtoul(p, &end, 16)));
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') return 0;
            }
        }
        for (uint8_t ep : list) {
            if (eps_.all.count(ep) == 0) {
                printf("no endpoint %02x\n", ep);
                return 0;
            }
            h_.claim(eps_.all[ep].second);
        }
        const uint8_t ep = list[0];
        const uint8_t type = eps_.all[ep].first;  // the transfer after the unplug
        std::vector<std::vector<uint8_t>> buffers(count * list.size(), std::vector<uint8_t>(bytes));
        std::vector<int> ids;
        for (size_t k = 0; k < buffers.size(); ++k) {
            const uint8_t e = list[k % list.size()];
            ids.push_back(h_.bulk(e, buffers[k].data(), bytes, eps_.all[e].first));
        }
        const size_t urbs = buffers.size() * ((bytes + urbSizeLimit - 1) / urbSizeLimit);
        const auto until = Clock::now() + std::chrono::seconds(kReplyTimeoutS);
        while (h_.inflight() < urbs) {
            if (Clock::now() > until) {
                printf("only %zu of %zu URBs in flight\n", h_.inflight(), urbs);
                return 0;
            }
            usleep(1000);
        }
        printf("INFLIGHT %zu\n", urbs);
        fflush(stdout);
        int ok = 1;
        for (int id : ids) {
            Reply r;
            if (!h_.wait(id, &r) || r.status >= 0) ok = 0;
        }
        // Once the kernel has it gone, a new transfer is answered -19.
        const auto replied = Clock::now();
        if (!h_.waitGone()) {
            printf("the device was never marked gone\n");
            return 0;
        }
        printf("marked gone %ld ms after the last reply\n",
               static_cast<long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - replied)
                       .count()));
        std::vector<uint8_t> b(bytes);
        Reply r;
        if (!h_.wait(h_.bulk(ep, b.data(), bytes, type), &r) || r.status != -19) ok = 0;
        printf("after unplug: %d\n", r.status);
        return ok;
    }

  private:
    Harness& h_;
    Endpoints eps_;
};

int usage() {
    fprintf(stderr, "usage: transfer-harness [--small] [--control-timeout S] NODE COMMAND ...\n");
    return 2;
}

int run(int argc, char** argv) {
    TransferSettings settings;
    bool small = false;
    int a = 1;
    for (; a < argc && strncmp(argv[a], "--", 2) == 0; ++a) {
        if (strcmp(argv[a], "--small") == 0) {
            small = true;
        } else if (strcmp(argv[a], "--control-timeout") == 0 && a + 1 < argc) {
            settings.controlTimeoutSeconds = static_cast<int>(argNumber(argv[++a]));
        } else {
            return usage();
        }
    }
    if (argc - a < 2) return usage();
    const char* node = argv[a];
    const std::string cmd = argv[a + 1];
    char** args = argv + a + 2;
    const int nargs = argc - a - 2;
    auto need = [&](int n) { return nargs >= n; };

    setLogFile(stdout);
    settings.limits = small ? UrbSizeLimits{} : loadUrbSizeLimits();
    printf("urb limit %u\n", settings.limits.urbSizeLimit);

    // Sanitizer runtimes start a helper thread of their own with the first
    // thread: start and join one before the threads are counted.
    std::thread([] {}).join();
    const int baseThreads = steadyThreadCount();
    const int baseFds = countEntries("/proc/self/fd");
    Endpoints eps;
    const bool havePair = findBulkPair(node, &eps);
    if (havePair)
        printf("bulk in %02x/%u out %02x/%u\n", eps.in, eps.inPacket, eps.out, eps.outPacket);

    int ok = 0;
    size_t released = 0;
    {
        Harness h(settings);
        if (h.open(node) == 1) {
            Commands c(h, eps);
            auto pair = [&]() {
                if (!havePair) printf("no bulk pair on interface 0\n");
                return havePair;
            };
            if (cmd == "loopback" && need(1) && pair()) {
                ok = c.loopback(argNumber(args[0]), nargs > 1 ? argNumber(args[1]) : 1);
            } else if (cmd == "short" && need(2) && pair()) {
                ok = c.shortIn(argNumber(args[0]), argNumber(args[1]));
            } else if (cmd == "source" && need(1) && pair()) {
                ok = c.source(argNumber(args[0]), nargs > 1 ? argNumber(args[1]) : 1);
            } else if (cmd == "sink" && need(1) && pair()) {
                ok = c.sink(argNumber(args[0]), nargs > 1 ? argNumber(args[1]) : 1);
            } else if (cmd == "bulk" && need(2)) {
                ok = c.bulk(static_cast<uint8_t>(argNumber(args[0], 16)), argNumber(args[1]));
            } else if (cmd == "control" && need(5)) {
                ok = c.control({static_cast<uint8_t>(argNumber(args[0], 16)),
                                static_cast<uint8_t>(argNumber(args[1], 16)),
                                static_cast<uint16_t>(argNumber(args[2], 16)),
                                static_cast<uint16_t>(argNumber(args[3], 16)),
                                static_cast<uint16_t>(argNumber(args[4], 16))},
                               nargs > 5 ? static_cast<unsigned>(argNumber(args[5])) : 1);
            } else if (cmd == "getdesc") {
                ok = c.getdesc();
            } else if (cmd == "unplug" && need(2) && (eps.in != 0 || eps.interruptIn != 0)) {
                ok = c.unplug(argNumber(args[0]), argNumber(args[1]), nargs > 2 ? args[2] : nullptr,
                              settings.limits.urbSizeLimit);
            } else {
                printf("unknown command or missing arguments: %s\n", cmd.c_str());
            }
        }
        released = h.close();
    }
    for (int id : Replies::instance().duplicates()) {
        printf("DUPLICATE reply %d\n", id);
        ok = 0;
    }
    const int threads = threadCountDownTo(baseThreads);
    const int fds = countEntries("/proc/self/fd");
    printf("END threads %d/%d fds %d/%d released %zu\n", threads, baseThreads, fds, baseFds,
           released);
    if (threads != baseThreads || fds != baseFds) ok = 0;
    printf("%s\n", ok ? "OK" : "FAILED");
    fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace kestrun

int main(int argc, char** argv) {
    return kestrun::run(argc, argv);
}
