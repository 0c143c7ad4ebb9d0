// Protocol test client for the test suite and the benchmarks: connects to a
// server, frames and unframes messages (LZ4 when asked or when the server
// compresses), waits for a reply by type and context words, and answers pings.
// One thread uses a client at a time.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/message.h"
#include "tests/testclient/tls_stream.h"

namespace kestrun::testing {

using Context = std::array<uint32_t, 5>;

struct TestMessage {
    MessageHeader header{};
    std::vector<uint8_t> payload;
    bool compressed = false;  // arrived as an LZ4 block

    Context context() const {
        return {header.context0.get(), header.context1.get(), header.context2.get(),
                header.context3.get(), header.context4.get()};
    }
    std::string text() const;  // the payload up to its first NUL
};

// A TLS peer that carries the client's stream: the client talks to it
// through a socket pair, it speaks TLS (as the TLS client) to the server.
struct TlsPeer {
    // kBuiltIn: mbedTLS inside this process, for where neither tool exists
    // (the rig guest) and for the benchmarks, which want no extra hop.
    enum class Tool { kOpenssl, kPython, kBuiltIn };
    Tool tool = Tool::kOpenssl;
    std::string cert;  // client certificate and its key, when one is shown
    std::string key;
    std::string ca;  // when set, the server's certificate is verified against it
};

class TestClient {
  public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Connects to host:port, retrying refused connects until the time-out;
    // from a local address of the caller's choosing when from is given
    // (another client host on loopback: 127.0.0.2, 127.0.0.3, ...).
    bool connect(const std::string& host, uint16_t port, int timeoutMs = 10000,
                 const std::string& from = "");
    // Connects through a TLS peer. true once the peer runs: a refused
    // handshake shows as a stream the peer closes (waitClosed). With the
    // built-in peer, true once the handshake is done (tlsPeerLog says why not).
    bool connectTls(const std::string& host, uint16_t port, const TlsPeer& peer);
    // Starts a Python TLS peer that listens on 127.0.0.1:port, accepts the
    // server's reverse connection and plays the TLS client on it.
    bool listenTls(uint16_t port, const TlsPeer& peer);
    // What the TLS peer wrote to its standard error so far.
    std::string tlsPeerLog() const;
    // Adopts a connected socket (for a listener the server connected to).
    void adopt(int fd);
    void close();
    int fd() const { return fd_; }

    bool send(uint8_t type, const void* payload, uint32_t length, const Context& context = {},
              uint32_t deviceAddress = 0, bool compress = false);
    bool send(uint8_t type, const std::string& payload, const Context& context = {},
              uint32_t deviceAddress = 0) {
        return send(type, payload.data(), static_cast<uint32_t>(payload.size()), context,
                    deviceAddress);
    }
    bool sendRaw(const void* bytes, size_t length);
    // The frame send writes for such a message, for a caller that sends one
    // many times (sendRaw) without framing it again.
    static std::vector<uint8_t> frame(uint8_t type, const void* payload, uint32_t length,
                                      const Context& context = {}, uint32_t deviceAddress = 0,
                                      bool compress = false);
    // The stream itself, for callers that frame messages on their own: the
    // buffers written in order (false on failure), and a read of at least one
    // byte (0 closed, -1 failed). Over TLS when connected so.
    bool writeStream(const iovec* iov, int count);
    ssize_t readStream(void* buf, size_t len);

    // The next message, from the backlog first; pings are answered (and
    // passed on) when autoPong is set. nullopt on time-out or a closed stream.
    std::optional<TestMessage> read(int timeoutMs = 10000);
    // The first message of the type (and context, when given); others wait in
    // the backlog.
    std::optional<TestMessage> waitFor(uint8_t type, std::optional<Context> context = std::nullopt,
                                       int timeoutMs = 10000);
    // True when the server closes the stream within the time-out (messages
    // that arrive first are dropped).
    bool waitClosed(int timeoutMs = 10000);
    // Reads for the time-out and answers the pings that came (whatever
    // autoPong says); other messages wait in the backlog. false once the
    // server closed the stream.
    bool keepAlive(int timeoutMs);

    // A hello with the given id, host name and version; returns the reply.
    std::optional<TestMessage> hello(const std::string& clientId, const std::string& host = "",
                                     std::array<uint8_t, 3> version = {6, 0, 0});

    bool autoPong = true;

  private:
    enum class ReadStatus { kOk, kTimeout, kClosed };
    ReadStatus readExact(void* dst, size_t length, int64_t deadlineMs);
    std::optional<TestMessage> readFrame(int64_t deadlineMs, bool* closed);

    bool startPeer(std::vector<std::string> args);

    int fd_ = -1;
    std::unique_ptr<TlsStream> tls_;  // the built-in TLS peer
    std::string tlsError_;            // why its handshake failed
    pid_t peerPid_ = -1;
    std::string peerLog_;
    std::vector<TestMessage> backlog_;
};

// Answers a client's pings from a thread of its own for as long as it lives,
// so that a client the test is not reading from for a while (while another
// one floods, while the test waits for a log line or a file) is not removed
// for silence however slow the host. Meanwhile the test leaves the client
// alone; what arrived waits in its backlog.
class PingAnswerer {
  public:
    explicit PingAnswerer(TestClient* client);
    ~PingAnswerer();
    PingAnswerer(const PingAnswerer&) = delete;
    PingAnswerer& operator=(const PingAnswerer&) = delete;

    // The server closed the client's stream meanwhile.
    bool closed() const { return closed_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// Milliseconds on the monotonic clock.
int64_t nowMs();

}  // namespace kestrun::testing
