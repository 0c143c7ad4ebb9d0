// A hostile client against the real kestrund binary: each case makes the
// server spend something a client can make it spend (memory, descriptors,
// threads, shells, shutdown time) and checks that the spending stays bounded,
// that the server goes on serving others, and that SIGTERM still ends it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/little_endian.h"
#include "net/frame.h"
#include "tests/support/emulator.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/proc_files.h"
#include "tests/support/sanitized.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

constexpr uint8_t kPing = 12;
constexpr uint8_t kRename = 40;
constexpr uint8_t kChangeNickname = 42;
constexpr uint8_t kForwardToClient = 45;
constexpr uint8_t kUnbind = 35;
constexpr uint8_t kIgnoreDevice = 61;
constexpr uint8_t kUnignoreDevice = 80;
constexpr uint8_t kClaimPort = 83;
constexpr uint8_t kReleasePort = 84;

// Connects without waiting: past the server's backlog a blocking connect
// would wait for the SYN retries.
int connectNonBlocking(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// True when the server closes the stream within the time-out; what arrives
// first is dropped unread (a flood's frames would each expand to megabytes).
bool closedUnread(int fd, int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    char buf[65536];
    for (;;) {
        int64_t left = deadline - nowMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The highest thread and child counts while an attack runs.
class Sampler {
  public:
    explicit Sampler(pid_t pid) : pid_(pid) {
        thread_ = std::thread([this] {
            for (;;) {
                bool last = stop_.load();
                threads_ = std::max(threads_.load(), procStatusField(pid_, "Threads"));
                children_ = std::max(children_.load(), childProcessCount(pid_));
                if (last) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a sampling rate
            }
        });
    }
    ~Sampler() { finish(); }
    // Takes a last sample: an attack may be over before the first.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long threads() const { return threads_; }
    int children() const { return children_; }

  private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> threads_{0};
    std::atomic<int> children_{0};
    std::thread thread_;
};

class HostileClientTest;

struct HostileCase {
    const char* name;
    // Settings and files before the start.
    std::function<void(HostileClientTest&)> configure;
    // The attack; returns once the server has had to deal with it.
    std::function<void(HostileClientTest&)> attack;
    long maxThreads;       // above the idle server's
    int maxChildren;       // shells at once
    long maxPeakRssMiB;    // the server's high-water mark
    long maxRssGrowthMiB;  // left above the idle server's once the attack is over
    size_t maxLogBytes;
    const char* logText;  // a line the server must have logged
    bool needsOwnDescriptors = false;
    // The test build of the server, on the fixture root dir/root that
    // configure made.
    bool onFixtureRoot = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileClientTest : public ::testing::TestWithParam<HostileCase> {
  public:
    void SetUp() override {
        dir = makeTempDir("kestrund-hostile-");
        server = std::make_unique<KestrundProcess>(dir);
    }
    void TearDown() override {
        extra.clear();
        server.reset();
        for (int fd : fds) close(fd);
        std::string cleanup = "rm -rf " + dir;
        (void)system(cleanup.c_str());
    }

    std::unique_ptr<TestClient> client() {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->connect("127.0.0.1", server->port()));
        return c;
    }
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string dir;
    std::unique_ptr<KestrundProcess> server;
    std::vector<std::unique_ptr<TestClient>> extra;
    std::vector<int> fds;
};

// A listener whose backlog is full: a connect to it waits for the whole
// connect time-out.
uint16_t blackHoleListener(std::vector<int>* fds) {
    LoopbackListener ls(0);
    fds->push_back(ls.release());
    for (int i = 0; i < 2; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)connect(c, ls.address(), ls.addressLength());
        fds->push_back(c);
    }
    return ls.port();
}

// The frames of the messages, the whole run repeated count times, in a few
// large writes: a flood as fast as the server reads.
bool flood(TestClient& c, const std::vector<std::pair<uint8_t, std::string>>& run,
           uint32_t deviceAddress, int count) {
    std::vector<uint8_t> block;
    for (const auto& [type, payload] : run) {
        FrameHeader sizes{};
        sizes.uncompressedSize.set(static_cast<uint32_t>(kMessageHeaderSize + payload.size()));
        MessageHeader h{};
        h.type = type;
        h.deviceAddress.set(deviceAddress);
        h.payloadLength.set(static_cast<uint32_t>(payload.size()));
        const auto* s = reinterpret_cast<const uint8_t*>(&sizes);
        const auto* m = reinterpret_cast<const uint8_t*>(&h);
        block.insert(block.end(), s, s + sizeof sizes);
        block.insert(block.end(), m, m + kMessageHeaderSize);
        block.insert(block.end(), payload.begin(), payload.end());
    }
    std::vector<uint8_t> batch;
    for (int i = 0; i < count; ++i) {
        batch.insert(batch.end(), block.begin(), block.end());
        if (batch.size() >= (1 << 20) || i + 1 == count) {
            if (!c.sendRaw(batch.data(), batch.size())) return false;
            batch.clear();
        }
    }
    return true;
}

// A flood from one client, then an echo behind it: once that is answered
// the server has read and dispatched every message.
std::function<void(HostileClientTest&)> requestFlood(
    std::vector<std::pair<uint8_t, std::string>> run, int count) {
    return [run, count](HostileClientTest& t) {
        auto c = t.client();
        ASSERT_TRUE(c->hello("flood"));
        ASSERT_TRUE(flood(*c, run, 999, count));
        ASSERT_TRUE(c->send(2, "done", {7, 7, 7, 7, 7}));
        EXPECT_TRUE(c->waitFor(17, Context{7, 7, 7, 7, 7}, 60000));
    };
}

// The machine of the test build: an interface for the serial number, and a
// USB device directory that is empty until the attack fills it.
void makeFixtureRoot(const std::string& root) {
    for (const char* d : {"/proc", "/sys/class/net/lo", "/sys/class/net/eth0",
                          "/sys/bus/usb/devices", "/dev/bus/usb/001"}) {
        std::string cmd = "mkdir -p '" + root + d + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::ofstream(root + "/proc/version") << "Linux version 6.1.0-13-amd64 (fixture)\n";
    std::ofstream(root + "/sys/class/net/lo/address") << "00:00:00:00:00:00\n";
    std::ofstream(root + "/sys/class/net/eth0/address") << "52:54:00:12:34:56\n";
    std::ofstream(root + "/dev/bus/usb/001/001") << "";
}

// Unignores, each removing the entry the ignore before it added, while a
// rescan cannot finish: a device whose uevent is a FIFO that only gives
// something once the flood is over.
void unignoreFlood(HostileClientTest& t) {
    std::string device = t.dir + "/root/sys/bus/usb/devices/1-1";
    ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
    std::string uevent = device + "/uevent";
    ASSERT_EQ(mkfifo(uevent.c_str(), 0600), 0);
    int feed = open(uevent.c_str(), O_RDWR | O_CLOEXEC);  // a reader's open never waits
    ASSERT_GE(feed, 0);
    t.fds.push_back(feed);
    std::string ignore(4, '\0');
    ignore[0] = 0x34;
    ignore[1] = 0x12;
    ignore[2] = 0x78;
    ignore[3] = 0x56;
    requestFlood({{kIgnoreDevice, ignore}, {kUnignoreDevice, std::string("1234/5678\0", 10)}},
                 2000)(t);
    // What still waits reads a plain file; the one at the FIFO gets this.
    const std::string text = "DEVTYPE=usb_interface\n";
    std::ofstream(uevent + ".plain") << text;
    ASSERT_EQ(rename((uevent + ".plain").c_str(), uevent.c_str()), 0);
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(t.server->log().find("Error 24"), std::string::npos);
}

std::vector<uint8_t> nicknameRequest(uint32_t address, const std::string& nickname) {
    std::vector<uint8_t> p(72, 0);
    p[0] = 0xff;
    p[1] = 0xff;
    p[2] = 0xff;
    p[3] = 0xff;
    putLe32(&p[4], address);
    memcpy(&p[8], nickname.data(), std::min<size_t>(nickname.size(), 63));
    return p;
}

// Eight clients each send 16 messages of the size (to nobody: the all-zero
// uuid names no client), then wait for an echo behind them.
std::function<void(HostileClientTest&)> burst(size_t size) {
    return [size](HostileClientTest& t) {
        std::vector<uint8_t> payload(size, 0);
        for (int i = 0; i < 8; ++i) {
            t.extra.push_back(t.client());
            ASSERT_TRUE(t.extra.back()->hello("burst" + std::to_string(i)));
        }
        // Each waits for its echo on its own, answering its pings: the
        // server works through every client's burst before the last echo.
        std::atomic<int> echoed{0};
        std::vector<std::thread> senders;
        for (auto& c : t.extra) {
            senders.emplace_back([&payload, &echoed, client = c.get()] {
                for (int i = 0; i < 16; ++i) {
                    client->send(kForwardToClient, payload.data(),
                                 static_cast<uint32_t>(payload.size()), {}, 0, true);
                }
                if (client->send(2, "done", {7, 7, 7, 7, 7}) &&
                    client->waitFor(17, Context{7, 7, 7, 7, 7}, 60000)) {
                    ++echoed;
                }
            });
        }
        for (auto& s : senders) s.join();
        EXPECT_EQ(echoed.load(), 8);
    };
}

// A client from another loopback address than the rest.
std::unique_ptr<TestClient> clientFrom(const char* source, uint16_t port) {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->connect("127.0.0.1", port, 10000, source)) << source;
    return c;
}

// The id the log gave the n-th connection (from 1) made from the address.
unsigned connectionIdOf(const std::string& log, const std::string& address, int n) {
    const std::string text = " " + address + " connected as connection ";
    size_t at = std::string::npos;
    for (size_t from = 0; n-- > 0; from = at + 1) {
        at = log.find(text, from);
        if (at == std::string::npos) return 0;
    }
    return static_cast<unsigned>(strtoul(log.c_str() + at + text.size(), nullptr, 10));
}

// Hello requests, whose replies are about five times their size.
bool hellos(TestClient& c, int count) {
    std::string hello(131, '\0');
    hello[0] = 'n';
    hello[128] = 6;
    return flood(c, {{0, hello}}, 0, count);
}

// Connections that never read, past the total of what all connections'
// queues may hold (64 MiB on the fixture's 512 MiB machine, 16 MiB for one
// connection), while a client from another address reads: the one that
// holds the most goes, the reader is served throughout.
void nonReadersPastTheTotal(HostileClientTest& t) {
    auto reader = clientFrom("127.0.0.2", t.server->port());
    ASSERT_TRUE(reader->hello("reader"));
    uint32_t echoes = 0;
    auto served = [&reader, &echoes] {
        Context ctx{++echoes, 2, 3, 4, 5};
        return reader->send(2, "still there", ctx) && reader->waitFor(17, ctx, 30000);
    };
    // Replies of about 14 MiB for the largest: more than the host's socket
    // buffers take (a few MiB), less than its own bound.
    auto largest = t.client();
    ASSERT_TRUE(largest->hello("largest"));
    ASSERT_TRUE(hellos(*largest, 18000));
    // The server judges a client that took nothing for two seconds as not
    // reading; the reader is served meanwhile.
    for (const int64_t stalled = nowMs() + 2500; nowMs() < stalled;) ASSERT_TRUE(served());
    // Ten more that do not read take the total past its bound in small
    // steps; none of them holds as much as the largest when it is passed.
    std::vector<std::unique_ptr<TestClient>> others;
    for (int i = 0; i < 10; ++i) {
        others.push_back(t.client());
        ASSERT_TRUE(others.back()->hello("other" + std::to_string(i)));
    }
    const std::string chosen = ", the most while all connections hold ";
    const int64_t deadline = nowMs() + 60000;
    while (t.server->log().find(chosen) == std::string::npos && nowMs() < deadline) {
        // One that went (past the total as well) takes nothing more.
        for (auto& c : others) (void)hellos(*c, 128);
        ASSERT_TRUE(served());
    }
    const std::string log = t.server->log();
    const size_t at = log.find(chosen);
    ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
    const unsigned largestId = connectionIdOf(log, "127.0.0.1", 1);
    const std::string warned =
        "Warning, connection " + std::to_string(largestId) + " does not read";
    EXPECT_EQ(log.rfind("Warning, connection ", at), log.rfind(warned, at)) << log.substr(0, 4000);
    EXPECT_TRUE(t.server->waitForLog("Connection " + std::to_string(largestId) +
                                     " successfully removed (reason:transmit queue full)"));
    EXPECT_TRUE(closedUnread(largest->fd(), 30000));
    EXPECT_TRUE(served());
    // Only the reader stays; the rest close.
    t.extra.push_back(std::move(reader));
}

// Clients from 127.0.1.x that each send their frames over and over as fast
// as the server takes them, and read what they are sent at readPerSecond
// bytes a second (0: never), for a few seconds, while a client from
// 127.0.0.2 is served. What the server holds meanwhile is bounded by the
// total its machine gets, whatever each client sends.
struct SmallMachineFlood {
    int clients;
    // The frames one client sends, once its hello is answered (its reply's
    // payload given), or nothing to send the frame once only.
    std::vector<uint8_t> (*frames)(const std::vector<uint8_t>& helloReply);
    bool repeat;
    size_t readPerSecond;
    int seconds;
};

std::vector<uint8_t> helloFrames(const std::vector<uint8_t>&) {
    std::string hello(131, '\0');
    hello[0] = 'n';
    hello[128] = 6;
    std::vector<uint8_t> frames;
    const std::vector<uint8_t> one =
        TestClient::frame(0, hello.data(), static_cast<uint32_t>(hello.size()));
    for (int i = 0; i < 512; ++i) frames.insert(frames.end(), one.begin(), one.end());
    return frames;
}

// A zero payload that expands from about a 255th of its size.
std::vector<uint8_t> bomb(uint8_t type, size_t size) {
    std::vector<uint8_t> zeros(size - kMessageHeaderSize);
    return TestClient::frame(type, zeros.data(), static_cast<uint32_t>(zeros.size()), {}, 0, true);
}

// A forward of size bytes to the sender itself, which does not read it.
std::vector<uint8_t> selfForward(const std::vector<uint8_t>& helloReply, size_t size) {
    std::vector<uint8_t> payload(size - kMessageHeaderSize);
    memcpy(payload.data(), helloReply.data() + 168, 16);
    return TestClient::frame(kForwardToClient, payload.data(),
                             static_cast<uint32_t>(payload.size()), {}, 0, true);
}

std::function<void(HostileClientTest&)> smallMachineFlood(SmallMachineFlood f) {
    return [f](HostileClientTest& t) {
        auto bystander = clientFrom("127.0.0.2", t.server->port());
        ASSERT_TRUE(bystander->hello("bystander"));
        struct Flooder {
            std::unique_ptr<TestClient> client;
            std::vector<uint8_t> frames;
            size_t sent = 0;
            size_t read = 0;
            bool closed = false;
        };
        std::vector<Flooder> flooders(static_cast<size_t>(f.clients));
        for (size_t i = 0; i < flooders.size(); ++i) {
            const std::string source = "127.0.1." + std::to_string(i + 1);
            flooders[i].client = clientFrom(source.c_str(), t.server->port());
            auto reply = flooders[i].client->hello("flood" + std::to_string(i));
            ASSERT_TRUE(reply);
            flooders[i].frames = f.frames(reply->payload);
        }
        // Served throughout: it answers its pings while the flood lasts.
        auto answering = std::make_unique<PingAnswerer>(bystander.get());
        const int64_t start = nowMs();
        std::vector<uint8_t> sink(1 << 16);
        while (nowMs() < start + f.seconds * 1000) {
            bool busy = false;
            for (Flooder& c : flooders) {
                if (c.closed) continue;
                const int fd = c.client->fd();
                if (c.sent == c.frames.size() && f.repeat) c.sent = 0;
                if (c.sent < c.frames.size()) {
                    ssize_t n = ::send(fd, c.frames.data() + c.sent,
                                       std::min<size_t>(c.frames.size() - c.sent, 1 << 16),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += static_cast<size_t>(n);
                        busy = true;
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        c.closed = true;
                    }
                }
                const size_t due = static_cast<size_t>(
                    (nowMs() - start) * static_cast<int64_t>(f.readPerSecond) / 1000);
                const size_t allowed = due > c.read ? due - c.read : 0;
                if (f.readPerSecond == 0 && !f.repeat) {
                    // Once sent, only whether the server closed it matters.
                    char b;
                    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
                    if (n == 0) c.closed = true;
                } else if (allowed > 0) {
                    ssize_t n =
                        ::recv(fd, sink.data(), std::min(allowed, sink.size()), MSG_DONTWAIT);
                    if (n > 0) c.read += static_cast<size_t>(n);
                    if (n == 0) c.closed = true;
                }
            }
            // A pacing rate for the flooders, not a wait for the server.
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(answering->closed());
        answering.reset();
        ASSERT_TRUE(bystander->send(2, "still there", {1, 2, 3, 4, 5}));
        EXPECT_TRUE(bystander->waitFor(17, Context{1, 2, 3, 4, 5}, 30000));
        t.extra.push_back(std::move(bystander));
    };
}

// The test build on a fixture machine of memKiB: a total of an eighth.
std::function<void(HostileClientTest&)> smallMachine(const char* memKiB) {
    return [memKiB](HostileClientTest& t) {
        makeFixtureRoot(t.dir + "/root");
        std::ofstream(t.dir + "/root/proc/meminfo") << "MemTotal:         " << memKiB << " kB\n";
        t.server->config["PingTimeout"] = "60";
        t.server->config["CompressionLimit"] = "-1";
    };
}

const HostileCase kCases[] = {
    {"ForwardAmplification", [](HostileClientTest&) {},
     [](HostileClientTest& t) {
         // Zero messages of 50 MB compress to about 200 KB each on the wire;
         // the server would keep every forwarded copy for a client that
         // never reads. How many copies the host's socket buffers take
         // before the server has to hold them depends on the host: the
         // offender floods until the server says what it holds.
         auto other = t.client();
         ASSERT_TRUE(other->hello("bystander"));
         auto offender = t.client();
         auto hello = offender->hello("offender");
         ASSERT_TRUE(hello);
         std::vector<uint8_t> payload(50000000, 0);
         memcpy(payload.data(), hello->payload.data() + 168, 16);
         const std::vector<uint8_t> frame = TestClient::frame(
             kForwardToClient, payload.data(), static_cast<uint32_t>(payload.size()), {}, 0, true);
         ASSERT_FALSE(frame.empty());
         // Forwards that do not compress fill the host's socket buffers
         // first, at little cost to the server: each zero message costs it
         // some 150 MB of memory traffic, and the dozens it took to fill
         // those buffers outlasted the flood's deadline on a loaded host.
         // Their 12 MiB are under the bound less one zero message, so the
         // server still has to hold one before it refuses the next.
         std::vector<uint8_t> filler(1 << 20);
         std::mt19937 random(45);
         std::generate(filler.begin(), filler.end(),
                       [&random] { return static_cast<uint8_t>(random()); });
         memcpy(filler.data(), payload.data(), 16);
         const std::vector<uint8_t> fillerFrame = TestClient::frame(
             kForwardToClient, filler.data(), static_cast<uint32_t>(filler.size()), {}, 0, false);
         int sent = 0;
         {
             // Served throughout: the bystander answers its pings while the
             // flood lasts, however slow the host.
             PingAnswerer answering(other.get());
             for (int i = 0; i < 12; ++i) {
                 ASSERT_TRUE(offender->sendRaw(fillerFrame.data(), fillerFrame.size()));
             }
             const std::string held = "does not read: ";
             const int64_t deadline = nowMs() + 120000;
             for (; sent < 4000 && nowMs() < deadline; ++sent) {
                 if (sent % 8 == 0 && t.server->log().find(held) != std::string::npos) break;
                 if (!offender->sendRaw(frame.data(), frame.size())) break;
             }
             EXPECT_TRUE(t.server->waitForLog("(reason:transmit queue full)", 30000));
             EXPECT_TRUE(closedUnread(offender->fd(), 30000));
             EXPECT_FALSE(answering.closed());
         }
         // What the server held when it gave the offender up is its bound at
         // most.
         std::string log = t.server->log();
         size_t at = log.find("does not read: ");
         ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
         unsigned long long queued = strtoull(log.c_str() + at + 15, nullptr, 10);
         printf(
             "[ figures ] ForwardAmplification: %d frames sent, %llu bytes queued when refused\n",
             sent, queued);
         EXPECT_GT(queued, 0u);
         EXPECT_LE(queued, 64ull << 20);
         ASSERT_TRUE(other->send(2, "still there", {1, 2, 3, 4, 5}));
         EXPECT_TRUE(other->waitFor(17, Context{1, 2, 3, 4, 5}));
     },
     16, 0, 400, 48, 1 << 20, "Warning, connection"},
    // Several connections (several heap arenas) stay connected after a burst;
    // messages under the allocator's largest own-pages size, and under 1 MiB.
    {"LargeMessageBurst", [](HostileClientTest&) {}, burst(3 << 20), 8 * 5 + 8, 0, 800, 8, 1 << 20,
     "connected as connection"},
    {"MediumMessageBurst", [](HostileClientTest&) {}, burst(700 << 10), 8 * 5 + 8, 0, 800, 8,
     1 << 20, "connected as connection"},
    {"DescriptorLimit", [](HostileClientTest& t) { t.server->config["PingInterval"] = "1"; },
     [](HostileClientTest& t) {
         auto watcher = t.client();
         ASSERT_TRUE(watcher->hello("watcher"));
         pid_t pid = t.server->pid();
         int open = countEntries("/proc/" + std::to_string(pid) + "/fd");
         ASSERT_GT(open, 0);
         rlimit before{};
         ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
         // Only the soft limit: raising it back needs no privilege.
         rlimit limit{static_cast<rlim_t>(open + 8), before.rlim_max};
         ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
         std::vector<int> waiting;
         for (int i = 0; i < 40; ++i) waiting.push_back(connectNonBlocking(t.server->port()));
         ASSERT_TRUE(t.server->waitForLog("Error 24 accepting a new socket"));
         // The limit holds over a few ping intervals while clients wait.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(watcher->waitFor(kPing));
         for (int fd : waiting) close(fd);
         ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
         // Descriptors are free again: a new client is served.
         auto late = t.client();
         EXPECT_TRUE(late->hello("late"));
         EXPECT_LE(occurrences(t.server->log(), "accepting a new socket"), 3u);
     },
     41 * 5 + 16, 0, 200, 64, 1 << 20, "Error 24 accepting a new socket", true},
    {"RenameStormWithScript",
     [](HostileClientTest& t) {
         t.server->config["OnServerRename"] = t.script("rename.sh", "sleep 60\nexit 1\n");
     },
     [](HostileClientTest& t) {
         auto c = t.client();
         ASSERT_TRUE(c->hello("storm"));
         for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c->send(kRename, "name" + std::to_string(i)));
         EXPECT_TRUE(t.server->waitForLog("Warning, refusing a client script"));
     },
     16, 8, 200, 64, 1 << 20, "Warning, refusing a client script"},
    {"ConnectStormWithScript",
     [](HostileClientTest& t) {
         t.server->config["onClientConnect"] = t.script("connect.sh", "sleep 60\n");
     },
     [](HostileClientTest& t) {
         // Each connection has its threads; the scripts share a few.
         for (int i = 0; i < 40; ++i) {
             t.extra.push_back(t.client());
             ASSERT_TRUE(t.extra.back()->hello("c" + std::to_string(i)));
         }
         EXPECT_TRUE(t.server->waitForLog("connected as connection", 15000, 40));
     },
     40 * 5 + 16, 8, 200, 64, 1 << 20, "connected as connection"},
    {"NicknameStormWithHook",
     [](HostileClientTest& t) {
         t.server->config["onChangeNickname"] = t.script("nick.sh", "sleep 60\n");
     },
     [](HostileClientTest& t) {
         auto c = t.client();
         ASSERT_TRUE(c->hello("storm"));
         for (int i = 0; i < 20000; ++i) {
             std::vector<uint8_t> p = nicknameRequest(0x10000 + i, "n" + std::to_string(i));
             ASSERT_TRUE(c->send(kChangeNickname, p.data(), static_cast<uint32_t>(p.size())));
         }
         EXPECT_TRUE(t.server->waitForLog("Warning, refusing a nickname change"));
     },
     8, 1, 200, 64, 1 << 20, "Warning, refusing a nickname change"},
    {"LongReverseClientList",
     [](HostileClientTest& t) {
         std::string entry = "127.0.0.1:" + std::to_string(blackHoleListener(&t.fds));
         std::string list = entry;
         for (int i = 1; i < 500; ++i) list += "," + entry;
         t.server->config["ReverseClients"] = list;
     },
     [](HostileClientTest& t) {
         auto c = t.client();
         EXPECT_TRUE(c->hello("any"));
     },
     8, 0, 200, 64, 1 << 20, "Listening on"},
    // One rescan at a time, however many unignores: few threads, and the
    // descriptors of none of the enumerations that did not start.
    {"UnignoreFlood", [](HostileClientTest& t) { makeFixtureRoot(t.dir + "/root"); }, unignoreFlood,
     16, 0, 200, 64, 1 << 20, "connected as connection", false, true},
    // Claims and releases for an address without a device: each kind's
    // warning once an interval.
    {"ClaimFloodForNoDevice", [](HostileClientTest&) {},
     requestFlood({{kClaimPort, ""}, {kReleasePort, ""}}, 100000), 16, 0, 200, 64, 1 << 16,
     "dynamically CLAIMing port for device 999"},
    // Unbinds for an address nobody holds: what the bind queue holds of one
    // connection is bounded, beyond it they are dropped. The peak is what
    // the receive queue holds (8 MiB) above the idle server; unbounded, the
    // bind queue took some 60 MB.
    {"UnbindFloodForNobody", [](HostileClientTest&) {}, requestFlood({{kUnbind, ""}}, 1000000), 16,
     0, 40, 16, 1 << 16, "Warning, dropping bind and unbind requests of connection"},
    // The peak: the total, and what the others queue within their own bounds
    // before the server judges them (their requests wait in the sockets).
    {"NonReadersPastTheTotal",
     [](HostileClientTest& t) {
         makeFixtureRoot(t.dir + "/root");
         std::ofstream(t.dir + "/root/proc/meminfo") << "MemTotal:         524288 kB\n";
         t.server->config["PingTimeout"] = "60";
         t.server->config["CompressionLimit"] = "-1";
     },
     nonReadersPastTheTotal, 12 * 5 + 16, 0, 256, 96, 1 << 20,
     "Queued messages are held to 64 MiB for all connections", false, true},
    // On a 256 MiB machine (a total of 32 MiB, 8 MiB for one connection) the
    // peak is at most twice the total above an idle server's few MiB,
    // whatever the clients send: frames that expand to 50 MiB (refused at
    // their header, as are forwards of 50 MiB to themselves), frames of a
    // type that takes no payload (refused once their message header is
    // expanded), frames within the bound that wait for room, and requests
    // whose replies they do not read.
    {"FrameBombsOnASmallMachine", smallMachine("262144"),
     smallMachineFlood(
         {12, [](const std::vector<uint8_t>&) { return bomb(2, 50 << 20); }, false, 0, 3}),
     12 * 5 + 16, 0, 80, 16, 1 << 20, "Error received message is too big", false, true},
    {"PayloadsATypeCannotTakeOnASmallMachine", smallMachine("262144"),
     smallMachineFlood(
         {12, [](const std::vector<uint8_t>&) { return bomb(9, 7 << 20); }, false, 0, 3}),
     12 * 5 + 16, 0, 80, 16, 1 << 20, "Error received message is too big", false, true},
    {"BodiesWithinTheBoundOnASmallMachine", smallMachine("262144"),
     smallMachineFlood(
         {12, [](const std::vector<uint8_t>&) { return bomb(2, 7 << 20); }, true, 0, 4}),
     12 * 5 + 16, 0, 80, 16, 1 << 20, "Queued messages are held to 32 MiB for all connections",
     false, true},
    {"SelfForwardsOnASmallMachine", smallMachine("262144"),
     smallMachineFlood(
         {8, [](const std::vector<uint8_t>& r) { return selfForward(r, 50 << 20); }, true, 0, 4}),
     8 * 5 + 16, 0, 80, 16, 1 << 20, "Error received message is too big", false, true},
    {"NonReadersOnASmallMachine", smallMachine("262144"),
     smallMachineFlood({32, helloFrames, true, 0, 5}), 33 * 5 + 16, 0, 80, 16, 1 << 20,
     "Queued messages are held to 32 MiB for all connections", false, true},
    // Clients that read, but a trickle, on the 512 MiB machine (a total of
    // 64 MiB): their requests wait once they hold more than their share.
    {"TrickleReadersPastTheTotal", smallMachine("524288"),
     smallMachineFlood({16, helloFrames, true, 256 << 10, 8}), 17 * 5 + 16, 0, 144, 16, 1 << 20,
     "Queued messages are held to 64 MiB for all connections", false, true},
};

TEST_P(HostileClientTest, SpendingStaysBoundedAndShutdownIsPrompt) {
    const HostileCase& c = GetParam();
    if (kSanitized && c.needsOwnDescriptors) GTEST_SKIP() << "the sanitizer needs descriptors";
    c.configure(*this);
    if (c.onFixtureRoot) setenv("KESTRUND_TEST_SYSROOT", (dir + "/root").c_str(), 1);
    bool started = server->start(c.onFixtureRoot ? KESTRUND_TESTROOT_BINARY : KESTRUND_BINARY);
    unsetenv("KESTRUND_TEST_SYSROOT");
    ASSERT_TRUE(started) << server->log();
    const pid_t pid = server->pid();
    const long idleThreads = procStatusField(pid, "Threads");
    const long idleRss = procStatusField(pid, "VmRSS");
    Sampler sampler(pid);
    c.attack(*this);
    sampler.finish();
    // The clients the attack left connected stay so, however long the
    // figures below take: they answer their pings from now on.
    std::vector<std::unique_ptr<PingAnswerer>> answering;
    for (auto& e : extra) answering.push_back(std::make_unique<PingAnswerer>(e.get()));
    const long peakRss = procStatusField(pid, "VmHWM");
    // The heap is given back within a tick of the burst's end; polled.
    const long rssBound = idleRss + c.maxRssGrowthMiB * 1024;
    long rssAfter = procStatusField(pid, "VmRSS");
    for (int64_t deadline = nowMs() + (kSanitized ? 0 : 10000);
         rssAfter > rssBound && nowMs() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rssAfter = procStatusField(pid, "VmRSS");
    }
    printf(
        "[ figures ] %s: threads %ld -> %ld, children %d, RSS %ld KiB idle, %ld KiB peak, %ld "
        "KiB after, log %zu bytes\n",
        c.name, idleThreads, sampler.threads(), sampler.children(), idleRss, peakRss, rssAfter,
        server->log().size());
    EXPECT_LE(sampler.threads(), idleThreads + c.maxThreads);
    EXPECT_LE(sampler.children(), c.maxChildren);
    // Under qemu-user the resident set is the emulator's too, its
    // translated code growing with every path the attack takes.
    if (!kSanitized && !underEmulator()) {
        EXPECT_LE(peakRss, c.maxPeakRssMiB * 1024);
        EXPECT_LE(rssAfter, rssBound);
    }
    EXPECT_NE(server->log().find(c.logText), std::string::npos) << server->log().substr(0, 4000);
    for (const auto& a : answering) EXPECT_FALSE(a->closed()) << "a client was dropped";

    // A generous bound that only fails a shutdown that hangs on the attack.
    int64_t stopStart = nowMs();
    EXPECT_EQ(server->stop(15000), 0) << "not stopped within 15 s";
    printf("[ figures ] %s: shutdown %lld ms\n", c.name,
           static_cast<long long>(nowMs() - stopStart));
    EXPECT_LE(server->log().size(), c.maxLogBytes);
    // Nothing the server started outlives it: what it killed at its stop
    // is gone within moments, however busy the host.
    EXPECT_TRUE(waitFor([this] { return processesNaming(dir) == 0; }, std::chrono::seconds(10)))
        << processesNaming(dir) << " left";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClientTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrun
