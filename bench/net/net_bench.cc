// Network server benchmarks, each printed as a ratio against a baseline
// measured in the same run, side by side, beside its target (a missed target
// is printed, never a failure):
//  1. frame encode/decode of 64 KiB messages (compressible and random) against
//     plain LZ4_compress_default / LZ4_decompress_safe on the same buffers;
//  2. echo round trips on one loopback connection to kestrund against a
//     minimal TCP ping-pong of the same sizes, with the cost of one thread
//     hand-over on the same machine to say where the difference goes;
//  3. 1,000 idle connections: resident memory and threads per connection;
//  4. TLS: echo round trips over TLS against plain TCP, both to kestrund, and
//     connections set up a second (connect, handshake, hello) against plain.
#include <dirent.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "tests/support/loopback_listener.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

using namespace kestrun;
using namespace kestrun::testing;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A Transport with no socket: every write is accepted and dropped, and reads replay the bytes in
// `in` over and over, so the frame writer and reader can be timed without any I/O.
class NullTransport final : public Transport {
  public:
    int setNoDelay() override { return 0; }
    void shutdown() override {}
    int getSockName(sockaddr*, socklen_t*) override { return -1; }
    int handshake() override { return 1; }
    int read(void* buf, size_t len) override {
        // Hands out at most what is left of `in`; for example, with a 100-byte `in`, pos 90 and
        // len 64, it returns 10 bytes and pos wraps to 0. With an empty `in`, every read returns
        // 0.
        size_t n = std::min(len, in.size() - pos);
        memcpy(buf, in.data() + pos, n);
        pos += n;
        if (pos == in.size()) pos = 0;  // the same frame again and again
        return static_cast<int>(n);
    }
    // Reports the full length as written and keeps nothing, so an encode costs only the framing
    // work itself.
    int write(const void*, size_t len, bool) override { return static_cast<int>(len); }
    void close() override {}
    const char* describe(char* buf, size_t) override { return buf; }
    std::vector<uint8_t> in;
    size_t pos = 0;
};

// Runs fn repeatedly for about a tenth of a second; seconds per call.
template <typename F>
double timePerCall(F&& fn) {
    // Fifty untimed calls come first, so first-call costs such as cold caches and first
    // allocations stay out of the figure.
    for (int i = 0; i < 50; ++i) fn();
    long calls = 0;
    auto start = Clock::now();
    Clock::duration elapsed{};
    // The clock is read once per 100 calls, keeping its own cost small, until at least 100 ms have
    // passed. For example, a 0.3 ms call gives 30 ms batches, 400 calls in about 120 ms, and a
    // result of about 0.3 ms.
    do {
        for (int i = 0; i < 100; ++i) fn();
        calls += 100;
        elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::milliseconds(100));
    return seconds(elapsed) / static_cast<double>(calls);
}

const char* verdict(bool ok) {
    return ok ? "ok" : "MISS";
}

constexpr double kEchoTarget = 1.25;   // echo time at most this times the ping-pong's
constexpr double kFrameTarget = 1.11;  // framing at most this times plain LZ4

struct Comparison {
    double ours, base, ratio;  // seconds per call, each side's best; ratio of ours to base
};

// The two alternately, so a change in the machine's load falls on both. That
// load only ever slows a side down, so each side's best is the figure it
// disturbs least.
template <typename F, typename G>
Comparison compare(F&& ours, G&& base) {
    // Starting both at 1e9 lets the first measurement of each side become its best. The ratio is
    // ours over base, so 11 us against 10 us gives 1.10, which is within kFrameTarget.
    double o = 1e9, b = 1e9;
    for (int i = 0; i < 5; ++i) {
        o = std::min(o, timePerCall(ours));
        b = std::min(b, timePerCall(base));
    }
    return {o, b, o / b};
}

void frameBenchmarks() {
    constexpr uint32_t kSize = 64 * 1024;
    std::printf("== 1. frame encode/decode, 64 KiB messages ==\n");
    for (bool random : {false, true}) {
        // The payload is sized so that header plus payload come to kSize, the same number of bytes
        // the LZ4 baseline compresses from the message's start.
        MessageHeader* m = allocMessage(19, kSize - static_cast<uint32_t>(kMessageHeaderSize));
        // The fixed seed gives the same random bytes on every run. The compressible case repeats a
        // 14-character text instead.
        std::mt19937 rng(1);
        uint8_t* p = messagePayload(m);
        for (uint32_t i = 0; i < m->payloadLength.get(); ++i) {
            p[i] = random ? static_cast<uint8_t>(rng())
                          : static_cast<uint8_t>("usb bulk data "[i % 14]);
        }
        const char* src = reinterpret_cast<const char*>(m);
        // LZ4_compressBound sizes the output so that even incompressible input fits.
        std::vector<char> out(LZ4_compressBound(kSize));
        std::vector<char> back(kSize);

        NullTransport sink;
        FrameWriter writer(384);
        Comparison c = compare(
            [&] { (void)writer.writeMessage(sink, m, false); },
            [&] { LZ4_compress_default(src, out.data(), kSize, static_cast<int>(out.size())); });
        std::printf(
            "%-13s encode: framing %8.1f us, LZ4_compress_default %8.1f us, ratio %.2f"
            " (target <= %.2f) %s\n",
            random ? "random" : "compressible", c.ours * 1e6, c.base * 1e6, c.ratio, kFrameTarget,
            verdict(c.ratio <= kFrameTarget));

        // The frame as the writer produces it, read back through the reader.
        struct Capture final : public Transport {
            int setNoDelay() override { return 0; }
            void shutdown() override {}
            int getSockName(sockaddr*, socklen_t*) override { return -1; }
            int handshake() override { return 1; }
            int read(void*, size_t) override { return 0; }
            // Keeps every byte the writer emits, so the reader below decodes exactly the frame the
            // writer produced.
            int write(const void* b, size_t n, bool) override {
                bytes.insert(bytes.end(), static_cast<const uint8_t*>(b),
                             static_cast<const uint8_t*>(b) + n);
                return static_cast<int>(n);
            }
            void close() override {}
            const char* describe(char* buf, size_t) override { return buf; }
            std::vector<uint8_t> bytes;
        } capture;
        (void)writer.writeMessage(capture, m, false);
        NullTransport source;
        // The source replays the captured frame over and over, so each timed readFrame call finds
        // the same frame again.
        source.in = capture.bytes;
        FrameReader reader;
        // The decompress baseline needs the exact compressed length, so it decodes LZ4's own block
        // of the same message rather than the captured frame body.
        int blockSize = LZ4_compress_default(src, out.data(), kSize, static_cast<int>(out.size()));
        c = compare(
            [&] {
                MessagePtr got;
                (void)reader.readFrame(source, nullptr, &got);
            },
            [&] { LZ4_decompress_safe(out.data(), back.data(), blockSize, kSize); });
        uint32_t comp;
        // The frame's first four bytes are its compressed-size word, which is zero when the writer
        // sent the body uncompressed.
        memcpy(&comp, capture.bytes.data(), 4);
        std::printf(
            "%-13s decode: framing %8.1f us, LZ4_decompress_safe  %8.1f us, ratio %.2f"
            " (target <= %.2f) %s (frame sent %s)\n",
            random ? "random" : "compressible", c.ours * 1e6, c.base * 1e6, c.ratio, kFrameTarget,
            verdict(c.ratio <= kFrameTarget), comp ? "compressed" : "uncompressed");
        freeMessage(m);
    }
}

// The baseline: one thread that reads a frame header and body and answers
// with a 41-byte frame, as the echo does.
class PingPongServer {
  public:
    // The port is read from the listener before the thread starts, so a client can connect as soon
    // as the constructor returns.
    PingPongServer() {
        port = listener_.port();
        thread_ = std::thread([this] { serve(); });
    }
    // The join returns only once serve's loop ends, which happens when a recv or send fails, as it
    // does after the client closes.
    ~PingPongServer() { thread_.join(); }
    uint16_t port = 0;
    // Written by the serving thread and read by the main thread for sleeps(). It stays 0 until
    // serve runs, and a tid of 0 makes sleeps() count every thread of the process.
    std::atomic<pid_t> tid{0};

  private:
    void serve() {
        tid = static_cast<pid_t>(gettid());
        int fd = listener_.accept();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> body;
        // The reply is an 8-byte frame header with a compressed size of 0 and an uncompressed size
        // of 33, followed by a 33-byte message. Byte 8, the message's first byte, is 17, the type
        // secondsPerRoundTrip waits for.
        uint8_t reply[41] = {};
        uint32_t replySize = 33;
        memcpy(reply + 4, &replySize, 4);
        reply[8] = 17;
        for (;;) {
            uint32_t sizes[2];
            // The second word of the frame header gives the body length. The first word is read
            // but not used.
            if (recv(fd, sizes, 8, MSG_WAITALL) != 8) break;
            body.resize(sizes[1]);
            if (recv(fd, body.data(), body.size(), MSG_WAITALL) !=
                static_cast<ssize_t>(body.size()))
                break;
            // Echoing these bytes back lets the client's waitFor match the reply to its request's
            // context.
            memcpy(reply + 9, body.data() + 1, 24);  // the context words and reserved
            // MSG_NOSIGNAL turns a closed peer into an error return, which ends the loop, rather
            // than a SIGPIPE that would kill the benchmark.
            if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
        }
        close(fd);
    }
    LoopbackListener listener_{1};
    std::thread thread_;
};

// Times the threads of a process (or one thread, with tid) went to sleep
// waiting: each is a wake-up someone paid for.
long sleeps(pid_t pid, pid_t tid = 0) {
    // Returns the voluntary_ctxt_switches value, skipping its 24-character prefix. The result is 0
    // when the file cannot be read, for example because the thread has already exited. A
    // "nonvoluntary_" line never matches, because the prefix is checked at position 0.
    auto fromStatus = [](const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
        return 0L;
    };
    std::string base = "/proc/" + std::to_string(pid) + "/task/";
    if (tid != 0) return fromStatus(base + std::to_string(tid) + "/status");
    long total = 0;
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') total += fromStatus(base + e->d_name + "/status");
    }
    closedir(d);
    return total;
}

// Seconds per echo round trip, over about duration; *count says how many.
double secondsPerRoundTrip(TestClient& c, const std::string& data,
                           std::chrono::milliseconds duration, long* count = nullptr) {
    // The counter is static, so it is shared across calls and connections. Every request therefore
    // carries a context not used before in this process, and waitFor cannot match a stale reply.
    static uint32_t n = 0;
    auto once = [&] {
        Context ctx{++n, 0, 0, 0, 0};
        c.send(2, data.data(), static_cast<uint32_t>(data.size()), ctx);
        c.waitFor(17, ctx);
    };
    long trips = 0;
    auto start = Clock::now();
    // The clock is checked only every 20 trips, so a round can run slightly past its duration and
    // the trip count is always a multiple of 20.
    while (Clock::now() - start < duration) {
        for (int i = 0; i < 20; ++i) once();
        trips += 20;
    }
    if (count != nullptr) *count = trips;
    return seconds(Clock::now() - start) / static_cast<double>(trips);
}

// One hand-over between two threads through a mutex and a condition, as a
// queue push wakes its consumer: half a ping-pong between two threads.
double secondsPerHandOver() {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    constexpr int kTrips = 20000;
    auto start = Clock::now();
    std::thread other([&] {
        for (int i = 0; i < kTrips; ++i) {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return turn == 1; });
            turn = 0;
            cv.notify_one();
        }
    });
    for (int i = 0; i < kTrips; ++i) {
        std::unique_lock l(mu);
        turn = 1;
        cv.notify_one();
        cv.wait(l, [&] { return turn == 0; });
    }
    other.join();
    // Each of the kTrips loops hands the turn over twice, once each way, hence the division by 2 ×
    // kTrips.
    return seconds(Clock::now() - start) / (2.0 * kTrips);
}

// Takes its argument by value, so sorting does not disturb the caller's order. With 9 rounds it
// picks index 4, the fifth smallest value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void echoBenchmarks(const std::string& binary) {
    std::printf("== 2. echo round trips, one loopback connection, alternating rounds ==\n");
    std::string dir = makeTempDir("kestrund-bench-");
    KestrundProcess server(dir);
    server.config["PingTimeout"] = "3600";
    if (!server.start(binary)) {
        std::printf("kestrund did not start\n");
        return;
    }
    // The machine is shared: short rounds of each, alternating, and the
    // median of the per-round ratios.
    constexpr int kRounds = 9;
    constexpr std::chrono::milliseconds kRound{150};
    // Measured once and reused: the extra time per trip is expressed in hand-overs. For example,
    // 40 us against 30 us with 5 us hand-overs gives 2.0 hand-overs' worth.
    double handOver = secondsPerHandOver();
    // 2u << 20 is 2 MiB.
    for (uint32_t payload : {0u, 1024u, 65536u - 33u, 2u << 20}) {
        std::string data(payload, 'e');
        TestClient c;
        c.connect("127.0.0.1", server.port());
        // A fresh ping-pong server is needed for each payload, because serve accepts a single
        // connection and ends when it closes.
        PingPongServer pingPong;
        TestClient b;
        b.connect("127.0.0.1", pingPong.port);
        (void)secondsPerRoundTrip(c, data, kRound);
        (void)secondsPerRoundTrip(b, data, kRound);
        std::vector<double> ours, base, ratio;
        long ourSleeps = 0, baseSleeps = 0, ourTrips = 0, baseTrips = 0, trips = 0;
        for (int r = 0; r < kRounds; ++r) {
            // For kestrund, every thread of the process counts. For the baseline only the serving
            // thread counts, since this process also runs the client.
            long before = sleeps(server.pid());
            ours.push_back(secondsPerRoundTrip(c, data, kRound, &trips));
            ourSleeps += sleeps(server.pid()) - before;
            ourTrips += trips;
            before = sleeps(getpid(), pingPong.tid);
            base.push_back(secondsPerRoundTrip(b, data, kRound, &trips));
            baseSleeps += sleeps(getpid(), pingPong.tid) - before;
            baseTrips += trips;
            // A ratio per round pairs the two sides under the same load, and the median of the
            // nine damps rounds that were disturbed.
            ratio.push_back(ours.back() / base.back());
        }
        // Closing the baseline client ends serve's loop, so pingPong's destructor can join its
        // thread.
        b.close();
        double o = median(ours), p = median(base);
        // This ratio of best times is the same figure compare() uses for the frame benchmarks,
        // printed beside the median ratio.
        double best = *std::min_element(ours.begin(), ours.end()) /
                      *std::min_element(base.begin(), base.end());
        std::printf(
            "payload %6u: kestrund %6.1f us, ping-pong %6.1f us, ratio (time) %.2f"
            " (best %.2f); %.1f us more a trip, %.1f hand-overs' worth;"
            " server sleeps a trip: %.1f against %.1f (target <= %.2f) %s\n",
            payload, o * 1e6, p * 1e6, median(ratio), best, (o - p) * 1e6, (o - p) / handOver,
            static_cast<double>(ourSleeps) / static_cast<double>(ourTrips),
            static_cast<double>(baseSleeps) / static_cast<double>(baseTrips), kEchoTarget,
            verdict(median(ratio) <= kEchoTarget));
    }
    std::printf("one thread hand-over on this machine: %.1f us\n", handOver * 1e6);
    server.stop();
    std::string cleanup = "rm -rf " + dir;
    (void)system(cleanup.c_str());
}

// Parses the number after the field name; stol skips the whitespace and stops before " kB". For
// example, "VmRSS:\t  1234 kB" gives 1234. Returns -1 when the field is absent.
long statusField(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, n, name) == 0) return std::stol(line.substr(n + 1));
    }
    return -1;
}

void idleConnections(const std::string& binary) {
    constexpr int kClients = 1000;
    std::printf("== 3. %d idle connections ==\n", kClients);
    rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    // The soft limit on open files is raised to the hard limit, because this process holds one
    // socket per client, 1000 in all. Failures of these calls are ignored.
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    std::string dir = makeTempDir("kestrund-bench-");
    KestrundProcess server(dir);
    server.config["PingTimeout"] = "3600";
    server.config["PingInterval"] = "3600";
    if (!server.start(binary)) {
        std::printf("kestrund did not start\n");
        return;
    }
    pid_t pid = server.pid();
    // Snapshots are taken after start and before any client connects, so the differences below are
    // due to the connections alone.
    long rssBefore = statusField(pid, "VmRSS:");
    long threadsBefore = statusField(pid, "Threads:");
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        if (!clients.back()->connect("127.0.0.1", server.port()) ||
            !clients.back()->hello("idle" + std::to_string(i))) {
            std::printf("client %d failed\n", i);
            break;
        }
    }
    long rssAfter = statusField(pid, "VmRSS:");
    long threadsAfter = statusField(pid, "Threads:");
    // Counts every client created, including one whose connect or hello failed, since it was
    // pushed before the attempt.
    size_t n = clients.size();
    // For example, 20000 kB more with 1000 clients prints 20.0 kB per connection.
    std::printf("resident memory: %ld kB before, %ld kB with %zu clients: %.1f kB per connection\n",
                rssBefore, rssAfter, n, static_cast<double>(rssAfter - rssBefore) / n);
    std::printf("threads: %ld before, %ld with %zu clients: %.2f per connection\n", threadsBefore,
                threadsAfter, n, static_cast<double>(threadsAfter - threadsBefore) / n);
    clients.clear();
    server.stop(60000);
    std::string cleanup = "rm -rf " + dir;
    (void)system(cleanup.c_str());
}

// Connections set up (connect, handshake when TLS, hello) a second, over about
// duration; each closed again before the next.
double setUpsPerSecond(uint16_t port, const TlsPeer* tls, std::chrono::milliseconds duration) {
    long n = 0;
    auto start = Clock::now();
    while (Clock::now() - start < duration) {
        TestClient c;
        // A null tls connects over plain TCP. Each TestClient goes out of scope at the end of its
        // iteration, which closes it before the next one.
        bool ok = tls ? c.connectTls("127.0.0.1", port, *tls) : c.connect("127.0.0.1", port);
        if (!ok || !c.hello("setup")) {
            std::printf("connection %ld failed: %s\n", n, c.tlsPeerLog().c_str());
            // Returning 0 on failure puts a 0 into the caller's set of rates.
            return 0;
        }
        ++n;
    }
    return static_cast<double>(n) / seconds(Clock::now() - start);
}

void tlsBenchmarks(const std::string& binary) {
    std::printf("== 4. TLS against plain TCP, both to kestrund, alternating rounds ==\n");
    std::string files = makeTempDir("kestrund-bench-tls-");
    std::string make = std::string(KESTRUND_TLS_FILES_SCRIPT) + " " + files;
    if (system(make.c_str()) != 0) {
        std::printf("the TLS files could not be made\n");
        return;
    }
    std::string plainDir = makeTempDir("kestrund-bench-");
    std::string tlsDir = makeTempDir("kestrund-bench-");
    KestrundProcess plain(plainDir), tls(tlsDir);
    // Both servers get the same settings, and only the TLS one gets SSLCert, so TLS is the only
    // difference between the two sides.
    for (KestrundProcess* p : {&plain, &tls}) p->config["PingTimeout"] = "3600";
    tls.config["SSLCert"] = files + "/server.pem";
    if (!plain.start(binary) || !tls.start(binary)) {
        std::printf("kestrund did not start\n");
        return;
    }
    TlsPeer peer;
    peer.tool = TlsPeer::Tool::kBuiltIn;
    constexpr int kRounds = 9;
    constexpr std::chrono::milliseconds kRound{150};
    // The largest payload here is 1 MiB, against 2 MiB in the echo benchmark.
    for (uint32_t payload : {0u, 1024u, 65536u - 33u, 1048576u}) {
        std::string data(payload, 'e');
        TestClient a, b;
        if (!a.connectTls("127.0.0.1", tls.port(), peer) || !b.connect("127.0.0.1", plain.port())) {
            std::printf("connect failed: %s\n", a.tlsPeerLog().c_str());
            return;
        }
        (void)secondsPerRoundTrip(a, data, kRound);
        (void)secondsPerRoundTrip(b, data, kRound);
        std::vector<double> ours, base, ratio;
        for (int r = 0; r < kRounds; ++r) {
            ours.push_back(secondsPerRoundTrip(a, data, kRound));
            base.push_back(secondsPerRoundTrip(b, data, kRound));
            ratio.push_back(ours.back() / base.back());
        }
        double o = median(ours), p = median(base);
        // One-way rate is payload over median trip time. For example, 1048576 bytes at 2000 us
        // gives about 524 MB/s; a zero payload prints 0.
        std::printf(
            "payload %7u: TLS %7.1f us, TCP %7.1f us, ratio (time) %.2f;"
            " %.0f MB/s against %.0f MB/s one way\n",
            payload, o * 1e6, p * 1e6, median(ratio), payload / o / 1e6, payload / p / 1e6);
    }
    std::vector<double> tlsRate, plainRate;
    // Three 700 ms rounds per side, alternating so that load changes fall on both, each summed up
    // by its median.
    for (int r = 0; r < 3; ++r) {
        tlsRate.push_back(setUpsPerSecond(tls.port(), &peer, std::chrono::milliseconds(700)));
        plainRate.push_back(setUpsPerSecond(plain.port(), nullptr, std::chrono::milliseconds(700)));
    }
    std::printf("connections set up a second: TLS %.0f (RSA 2048, ECDHE), plain TCP %.0f\n",
                median(tlsRate), median(plainRate));
    plain.stop(60000);
    tls.stop(60000);
    std::string cleanup = "rm -rf " + plainDir + " " + tlsDir + " " + files;
    (void)system(cleanup.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The kestrund binary path is optional; without it only the frame benchmarks run, since they
    // never start a server, while the echo, idle-connection and TLS benchmarks each start their
    // own kestrund processes from this path.
    std::string binary = argc > 1 ? argv[1] : "";
    frameBenchmarks();
    if (binary.empty()) {
        std::printf("(no kestrund binary given: benchmarks 2 and 3 skipped)\n");
        return 0;
    }
    echoBenchmarks(binary);
    idleConnections(binary);
    tlsBenchmarks(binary);
    return 0;
}
