// TLS end to end through the real kestrund binary: certificates, keys, a CA
// and a CRL made by the openssl tool for this run, and real TLS clients
// (openssl s_client, Python's ssl) carrying the test client's stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/tls_files.h"
#include "tests/support/emulator.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

using Tool = TlsPeer::Tool;

// Below the 10 seconds a handshake may hang, far above what a hello takes
// on a loaded machine; an emulated server and peer (a cross build's test)
// take a few times longer for the same handshake.
int64_t promptMs() {
    return underEmulator() ? 8000 : 4000;
}

class TlsProcessTest : public TlsFilesTest {
  protected:
    static TlsPeer peer(Tool tool, const std::string& name = "") {
        TlsPeer p;
        p.tool = tool;
        p.ca = file("ca.pem");
        if (!name.empty()) {
            p.cert = file(name + ".pem");
            p.key = file(name + ".key");
        }
        return p;
    }

    void SetUp() override {
        dir_ = makeTempDir("kestrund-tls-");
        server_ = std::make_unique<KestrundProcess>(dir_);
        server_->config["SSLCert"] = file("server.pem");
    }
    void TearDown() override {
        server_.reset();
        std::string cleanup = "rm -rf " + dir_;
        (void)system(cleanup.c_str());
    }
    void start() { ASSERT_TRUE(server_->start(KESTRUND_BINARY)) << server_->log(); }
    std::unique_ptr<TestClient> tlsClient(const TlsPeer& p) {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->connectTls("127.0.0.1", server_->port(), p));
        return c;
    }
    // A new client's hello is answered soon, whatever else waits for its
    // handshake.
    void expectPromptHello(const char* id, Tool tool) {
        int64_t begin = nowMs();
        auto c = tlsClient(peer(tool));
        EXPECT_TRUE(c->hello(id)) << c->tlsPeerLog();
        EXPECT_LT(nowMs() - begin, promptMs()) << id;
    }

    std::string dir_;
    std::unique_ptr<KestrundProcess> server_;
};

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

// Hello, echo and frames of many records each way through both TLS peers;
// the shutdown closes the TLS stream.
TEST_F(TlsProcessTest, EveryPeerSpeaksTheProtocol) {
    start();
    // SSLPort 0: the port the system chose is the one logged (and reported).
    EXPECT_NE(server_->port(), 0);
    EXPECT_NE(server_->log().find("Listening on 127.0.0.1 at TCP SSL port " +
                                  std::to_string(server_->port()) + " \n"),
              std::string::npos);
    for (Tool tool : {Tool::kOpenssl, Tool::kPython, Tool::kBuiltIn}) {
        SCOPED_TRACE(tool == Tool::kOpenssl  ? "openssl"
                     : tool == Tool::kPython ? "python"
                                             : "built-in");
        auto c = tlsClient(peer(tool));
        auto reply = c->hello("tls-client");
        ASSERT_TRUE(reply) << c->tlsPeerLog();
        EXPECT_EQ(reply->payload.size(), 724u);
        Context ctx{1, 2, 3, 4, 5};
        ASSERT_TRUE(c->send(2, "payload", ctx, 0x42));
        auto echo = c->waitFor(17, ctx);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->header.deviceAddress.get(), 0x42u);
        // Requests of a few megabytes, plain and compressed, span hundreds of
        // records; each is answered once it arrived whole.
        std::string big(3 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
        for (bool compress : {false, true}) {
            Context bigCtx{9, compress ? 1u : 0u, 0, 0, 0};
            ASSERT_TRUE(
                c->send(2, big.data(), static_cast<uint32_t>(big.size()), bigCtx, 0, compress));
            EXPECT_TRUE(c->waitFor(17, bigCtx)) << c->tlsPeerLog();
        }
        // A reply that the server compresses (the list of reverse clients
        // is short; this only checks the path works after big frames).
        ASSERT_TRUE(c->send(64, ""));
        EXPECT_TRUE(c->waitFor(65));
    }
    EXPECT_TRUE(server_->waitForLog("(TCP SSL with no Client Certificate)", 15000, 3));

    auto c = tlsClient(peer(Tool::kPython));
    ASSERT_TRUE(c->hello("last"));
    EXPECT_EQ(exitCode(server_->stop()), 0) << server_->log();
    EXPECT_TRUE(c->waitClosed());
}

// Client certificates: required ("1") or optional (anything else), checked
// against SSLCAFile and SSLCRLFile.
TEST_F(TlsProcessTest, ClientCertificatesAreCheckedAtTheHandshake) {
    struct Case {
        const char* name;
        const char* useClientCerts;
        const char* certificate;  // "" for none
        bool connects;
        const char* logText;
    } cases[] = {
        {"required, none shown", "1", "", false,
         "Error -0x7480 during SSL handshake, SSL - No client certification received"},
        {"required, another CA", "1", "stranger", false,
         "Error -0x2700 during SSL handshake, X509 - Certificate verification failed"},
        {"required, revoked", "1", "revoked", false,
         "Error -0x2700 during SSL handshake, X509 - Certificate verification failed"},
        {"required, valid", "1", "client", true, "(TCP SSL with Client Certificate:cert. version"},
        {"optional, none shown", "true", "", true, "(TCP SSL with no Client Certificate)"},
        {"optional, valid", "0", "client", true, "subject name      : CN=kestrund-test-client"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        server_->config["SSLCAFile"] = file("ca.pem");
        server_->config["SSLCRLFile"] = file("crl.pem");
        server_->config["SSLUseClientCerts"] = k.useClientCerts;
        start();
        auto c = tlsClient(peer(Tool::kOpenssl, k.certificate));
        if (k.connects) {
            EXPECT_TRUE(c->hello("cert-client")) << c->tlsPeerLog();
        } else {
            EXPECT_TRUE(c->waitClosed());
        }
        EXPECT_TRUE(server_->waitForLog(k.logText)) << server_->log();
        if (k.connects) {
            // The description is one line: the certificate's line breaks are
            // blanks, and the line ends with the closing parenthesis.
            std::string log = server_->log();
            size_t at = log.find("connected as connection");
            ASSERT_NE(at, std::string::npos);
            std::string line = log.substr(at, log.find('\n', at) - at);
            EXPECT_EQ(line.back(), ')') << line;
            EXPECT_EQ(line.find('\t'), std::string::npos);
            EXPECT_EQ(line.find('\r'), std::string::npos);
        }
    }
}

// The files are read at the start: a file that cannot be used stops the
// server with exit code 5 and the reason.
TEST_F(TlsProcessTest, UnusableFilesStopTheStart) {
    std::string garbage = dir_ + "-garbage.pem";
    std::ofstream(garbage) << "not a certificate\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> config;
        const char* logText;  // nullptr: the server starts
    } cases[] = {
        {"missing certificate",
         {{"SSLCert", "/nonexistent/server.pem"}},
         "loading SSL Certificate file /nonexistent/server.pem, PK - Read/write of file failed"},
        {"certificate that is not one", {{"SSLCert", garbage}}, "loading SSL Certificate file"},
        {"certificate without its key",
         {{"SSLCert", file("server-cert.pem")}},
         "loading SSL Certificate (key) file"},
        {"missing CA", {{"SSLCAFile", "/nonexistent/ca.pem"}}, "loading SSL CA file"},
        {"missing CRL with a CA",
         {{"SSLCAFile", file("ca.pem")}, {"SSLCRLFile", "/nonexistent/crl.pem"}},
         "loading SSL CRL file /nonexistent/crl.pem"},
        // Without a CA the CRL is never read.
        {"missing CRL without a CA", {{"SSLCRLFile", "/nonexistent/crl.pem"}}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        for (const auto& [key, value] : k.config) server_->config[key] = value;
        bool started = server_->start(KESTRUND_BINARY);
        if (k.logText == nullptr) {
            EXPECT_TRUE(started) << server_->log();
            EXPECT_EQ(server_->log().find("CRL file"), std::string::npos);
            continue;
        }
        EXPECT_FALSE(started);
        EXPECT_EQ(exitCode(server_->exitStatus()), 5) << server_->log();
        std::string log = server_->log();
        EXPECT_NE(log.find(k.logText), std::string::npos) << log;
        EXPECT_NE(log.find("Error starting server"), std::string::npos) << log;
    }
    unlink(garbage.c_str());
}

// True when the server closed fd within the time-out (what it sent first,
// such as an alert, is skipped).
bool closedByServer(int fd, int timeoutMs = 30000) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
}

// A peer that connects and says nothing, again each time the server cuts it.
class Reconnector {
  public:
    explicit Reconnector(uint16_t port, uint32_t source = INADDR_ANY)
        : thread_([this, port, source] {
              while (!stop_.load()) {
                  int fd = connectToLoopback(port, source);
                  if (fd < 0) return;
                  connects_.fetch_add(1);
                  // Short polls so that the destructor need not wait for the cut.
                  while (!stop_.load() && !closedByServer(fd, 100)) {
                  }
                  close(fd);
              }
          }) {}
    ~Reconnector() {
        stop();
        thread_.join();
    }
    // Stops connecting again; for many at once, before their destructors.
    void stop() { stop_.store(true); }
    int connects() const { return connects_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
    std::thread thread_;
};

// A client that does not speak TLS, and ones that say nothing at all, are
// dropped at the handshake. The silent ones wait side by side, so they hold
// up neither the clients behind them nor each other's time-out; one that
// connects again each time it is cut holds up nobody either.
TEST_F(TlsProcessTest, PlainAndSilentPeersAreDroppedAtTheHandshake) {
    start();
    TestClient plain;
    ASSERT_TRUE(plain.connect("127.0.0.1", server_->port()));
    ASSERT_TRUE(plain.send(0, std::string(131, 'x')));
    EXPECT_TRUE(plain.waitClosed());
    EXPECT_TRUE(server_->waitForLog("during SSL handshake")) << server_->log();

    int silent[4];
    for (int& fd : silent) ASSERT_GE(fd = connectToLoopback(server_->port()), 0);
    Reconnector reconnector(server_->port());
    ASSERT_TRUE(waitFor([&] { return reconnector.connects() >= 1; }));
    expectPromptHello("before the time-out", Tool::kOpenssl);

    for (int fd : silent) {
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
    }
    ASSERT_TRUE(waitFor([&] { return reconnector.connects() >= 2; }));
    expectPromptHello("after the time-out", Tool::kPython);
    EXPECT_EQ(exitCode(server_->stop()), 0);
}

// A peer that fails handshake after handshake leaves a line an interval, and
// a client's handshake after them is still prompt.
TEST_F(TlsProcessTest, RepeatedFailedHandshakesLeaveTheLogSmall) {
    start();
    constexpr int kFailures = 300;
    for (int i = 0; i < kFailures; ++i) {
        TestClient plain;
        ASSERT_TRUE(plain.connect("127.0.0.1", server_->port()));
        ASSERT_TRUE(plain.send(0, std::string(131, 'x')));
        ASSERT_TRUE(plain.waitClosed()) << i;
    }
    expectPromptHello("after the failures", Tool::kOpenssl);
    EXPECT_EQ(exitCode(server_->stop()), 0);
    std::string log = server_->log();
    size_t lines = 0;
    for (size_t p = log.find("during SSL handshake"); p != std::string::npos;
         p = log.find("during SSL handshake", p + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << "one an interval, however slow the host; unlimited, one each";
}

// Many silent peers from one address, each connecting again as soon as it is
// cut, hold only that address's places: a client from another address is
// answered promptly for as long as they go on.
TEST_F(TlsProcessTest, SilentPeersFromOneAddressLeaveOthersRoom) {
    start();
    std::vector<std::unique_ptr<Reconnector>> flood;
    for (int i = 0; i < 64; ++i) {
        flood.push_back(std::make_unique<Reconnector>(server_->port(), INADDR_LOOPBACK + 2));
    }
    auto connects = [&] {
        int n = 0;
        for (const auto& r : flood) n += r->connects();
        return n;
    };
    // Past every place and the backlog, and cut and back again.
    ASSERT_TRUE(waitFor([&] { return connects() >= 128; }, std::chrono::seconds(60))) << connects();
    expectPromptHello("beside the flood", Tool::kOpenssl);
    expectPromptHello("still beside the flood", Tool::kPython);
    EXPECT_TRUE(server_->waitForLog("refusing an SSL client from 127.0.0.3")) << server_->log();
    for (const auto& r : flood) r->stop();
    flood.clear();
    EXPECT_EQ(exitCode(server_->stop()), 0) << server_->log();
    // Once an interval, however many were refused.
    std::string log = server_->log();
    size_t lines = 0;
    for (size_t at = log.find("refusing an SSL client"); at != std::string::npos;
         at = log.find("refusing an SSL client", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 3u);
}

// Peers that send a TLS client hello and never finish their handshake, and
// connect again as soon as they find themselves cut: perAddress from each of
// addresses loopback sources (127.0.0.2 on), all on one thread with
// non-blocking sockets, so that a connect waiting in a full backlog holds up
// none of the others. How they send:
enum class Pace {
    // a byte every 0.3 to 0.9 s, never quiet for a second;
    kTrickle,
    // the whole hello at once, then nothing;
    kWholeHello,
    // the first 60 bytes at once (enough to look under way), then a byte
    // every 0.5 s.
    kUnderWay,
};

class HandshakeFlood {
  public:
    HandshakeFlood(uint16_t port, uint32_t addresses, uint32_t perAddress,
                   Pace pace = Pace::kTrickle, int64_t settleMs = 0)
        : port_(port), pace_(pace), settleMs_(settleMs) {
        for (uint32_t a = 0; a < addresses; ++a) {
            for (uint32_t i = 0; i < perAddress; ++i)
                peers_.push_back(Peer{INADDR_LOOPBACK + 1 + a});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HandshakeFlood() {
        stop_.store(true);
        thread_.join();
        for (Peer& p : peers_) {
            if (p.fd >= 0) close(p.fd);
        }
    }
    // Every peer has sent twice and the flood has gone on for settleMs: it
    // holds what it can.
    bool settled() const { return settled_.load(); }
    // Connections made, the first ones included.
    int connects() const { return connects_.load(); }

  private:
    struct Peer {
        uint32_t source;
        int fd = -1;
        size_t at = 0;
        int64_t nextMs = 0;
        int sent = 0;
    };

    // A real TLS 1.2 ClientHello that the server answers: ECDHE and plain
    // RSA suites, the groups, point formats and signature algorithms.
    static constexpr uint8_t kHello[] = {
        0x16, 0x03, 0x01, 0x00, 0x4f, 0x01, 0x00, 0x00, 0x4b, 0x03, 0x03, 0x0b, 0x30, 0x55,
        0x7a, 0x9f, 0xc4, 0xe9, 0x0e, 0x33, 0x58, 0x7d, 0xa2, 0xc7, 0xec, 0x11, 0x36, 0x5b,
        0x80, 0xa5, 0xca, 0xef, 0x14, 0x39, 0x5e, 0x83, 0xa8, 0xcd, 0xf2, 0x17, 0x3c, 0x61,
        0x86, 0x00, 0x00, 0x08, 0xc0, 0x2f, 0xc0, 0x30, 0x00, 0x9c, 0x00, 0x2f, 0x01, 0x00,
        0x00, 0x1a, 0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x1d, 0x00, 0x0b,
        0x00, 0x02, 0x01, 0x00, 0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x04, 0x01, 0x05, 0x01};
    static constexpr size_t kUnderWayBurst = 60;

    void connectPeer(Peer& p, int64_t now) {
        if (p.fd >= 0) close(p.fd);
        p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(p.source);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        (void)connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        connects_.fetch_add(1);
        p.at = 0;
        p.nextMs = pace_ == Pace::kTrickle ? now + pause() : now;
    }
    int64_t pause() { return 300 + static_cast<int64_t>(random_() % 601); }

    // What p sends next, and when after that.
    std::pair<size_t, int64_t> nextSend(const Peer& p) {
        switch (pace_) {
            case Pace::kTrickle:
                return {1, pause()};
            case Pace::kWholeHello:
                return {p.at == 0 ? sizeof kHello : 0, 500};
            case Pace::kUnderWay:
                return {p.at == 0 ? kUnderWayBurst : 1, 500};
        }
        return {0, 0};
    }

    void run() {
        int64_t now = nowMs();
        const int64_t began = now;
        for (Peer& p : peers_) connectPeer(p, now);
        std::vector<pollfd> fds(peers_.size());
        while (!stop_.load()) {
            for (size_t i = 0; i < peers_.size(); ++i) fds[i] = {peers_[i].fd, POLLIN, 0};
            (void)poll(fds.data(), fds.size(), 20);
            now = nowMs();
            bool all = true;
            for (size_t i = 0; i < peers_.size(); ++i) {
                Peer& p = peers_[i];
                if (fds[i].revents != 0) {
                    // What the server answers is dropped; its close is a cut.
                    char buf[4096];
                    ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        connectPeer(p, now);
                        continue;
                    }
                }
                if (now >= p.nextMs) {
                    auto [length, gap] = nextSend(p);
                    ssize_t n = 0;
                    if (length > 0) {
                        uint8_t bytes[sizeof kHello];
                        for (size_t k = 0; k < length; ++k)
                            bytes[k] = kHello[(p.at + k) % sizeof kHello];
                        n = send(p.fd, bytes, length, MSG_NOSIGNAL);
                    }
                    if (n > 0 || length == 0) {
                        p.at += static_cast<size_t>(n);
                        ++p.sent;
                        p.nextMs = now + gap;
                    } else if (errno != EAGAIN && errno != ENOTCONN) {
                        // Cut by the server (or refused): again, at once.
                        connectPeer(p, now);
                    }
                }
                all = all && p.sent >= 2;
            }
            if (all && now - began >= settleMs_) settled_.store(true);
        }
    }

    const uint16_t port_;
    const Pace pace_;
    const int64_t settleMs_;
    std::vector<Peer> peers_;
    std::minstd_rand random_{7};
    std::atomic<bool> stop_{false};
    std::atomic<bool> settled_{false};
    std::atomic<int> connects_{0};
    std::thread thread_;
};

// Peers that never finish their handshakes, from few addresses or many,
// one peer an address or several, sending a byte at a time, a whole hello or
// enough of one to look under way: they hold every place they can and come
// back whenever they are cut. TLS clients from another address are answered
// as if alone, however the flood is shaped: a fresh handshake is kept, and
// the addresses whose handshakes are cut run out of turns. The bound fails
// only a lock-out.
TEST_F(TlsProcessTest, TricklingPeersLeaveTlsClientsRoom) {
    constexpr int kLockOutMs = 20000;
    struct Shape {
        const char* name;
        uint32_t addresses, perAddress;
        Pace pace;
        // How long the flood goes on before the clients come. In its first
        // seconds every place is fresh, from addresses with no record, and
        // only a newcomer can be dropped, a client among them; from many
        // addresses that lasts a few rounds of cuts (and the connects the
        // full backlog dropped come back 1 and 3 s later, with no record).
        int64_t settleMs;
    };
    const Shape shapes[] = {
        {"48 peers on 6 addresses", 6, 8, Pace::kTrickle, 0},
        {"120 peers on 40 addresses", 40, 3, Pace::kTrickle, 0},
        {"32 peers on 4 addresses", 4, 8, Pace::kTrickle, 0},
        {"150 peers on 150 addresses", 150, 1, Pace::kTrickle, 8000},
        {"120 addresses sending whole hellos", 120, 1, Pace::kWholeHello, 8000},
        {"80 peers on 40 addresses, under way", 40, 2, Pace::kUnderWay, 8000},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // A server of its own: no address has a record from another shape.
        TearDown();
        SetUp();
        start();
        HandshakeFlood flood(server_->port(), shape.addresses, shape.perAddress, shape.pace,
                             shape.settleMs);
        ASSERT_TRUE(waitFor([&] { return flood.settled(); }));
        for (Tool tool : {Tool::kOpenssl, Tool::kPython, Tool::kOpenssl, Tool::kPython}) {
            int64_t begin = nowMs();
            auto c = tlsClient(peer(tool));
            EXPECT_TRUE(c->hello("beside the flood")) << c->tlsPeerLog();
            EXPECT_LT(nowMs() - begin, kLockOutMs);
        }
        // The flood came back after its cuts: it was one.
        EXPECT_GT(flood.connects(), static_cast<int>(shape.addresses * shape.perAddress));
        EXPECT_EQ(exitCode(server_->stop()), 0) << server_->log();
    }
}

// A stop does not wait for the handshakes in progress to time out: neither
// the listener's nor the one the reverse connector runs with a reverse client
// that takes the connection and says nothing.
TEST_F(TlsProcessTest, StopEndsHangingHandshakesAtOnce) {
    uint16_t reversePort = freeLoopbackPort();
    LoopbackListener listener(4, reversePort);
    ASSERT_TRUE(listener.ok());
    server_->config["SSLReverseClients"] = "127.0.0.1:" + std::to_string(reversePort);
    start();
    int reverse = listener.acceptWithin(30000);
    ASSERT_GE(reverse, 0);

    int silent[4];
    for (int& fd : silent) ASSERT_GE(fd = connectToLoopback(server_->port()), 0);
    // Answered only once the listener has taken the silent peers before it.
    expectPromptHello("behind the silent", Tool::kOpenssl);
    int64_t begin = nowMs();
    EXPECT_EQ(exitCode(server_->stop(30000)), 0) << server_->log();
    EXPECT_LT(nowMs() - begin, promptMs());
    for (int fd : silent) {
        EXPECT_TRUE(closedByServer(fd));
        close(fd);
    }
    EXPECT_TRUE(closedByServer(reverse));
    close(reverse);
    EXPECT_EQ(server_->log().find("The operation timed out"), std::string::npos);
}

// After the handshake, bytes that are no record of the session end the
// connection at once, logged as a stream that broke off, and its socket is
// closed; the watchdog would take 10 seconds. An OpenSSL client makes the
// session and then writes past its TLS layer.
TEST_F(TlsProcessTest, CorruptRecordEndsItsConnectionAtOnce) {
    struct Case {
        const char* name;
        std::string bytes;  // hex
    } cases[] = {
        // Application data of a plausible size whose MAC cannot match.
        {"bad MAC", "1703030030" + std::string(96, 'a')},
        {"random bytes", "9f3c07e1a85d22b46e0d71c9fa3358e4b02c6d1e97f3a4085b61ce2d39f7a016"},
        {"0xffff length", "170303ffff" + std::string(64, '0')},
        // A fatal alert in the clear, as from a peer that lost its keys.
        {"alert", "15030300020228"},
    };
    start();
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++n;
        std::string command = std::string("/usr/bin/python3 ") + KESTRUND_TLS_RAW_SCRIPT +
                              " 127.0.0.1:" + std::to_string(server_->port()) + " " + k.bytes +
                              " 30";
        FILE* peer = popen(command.c_str(), "r");
        ASSERT_NE(peer, nullptr);
        char line[256] = {};
        EXPECT_NE(fgets(line, sizeof line, peer), nullptr);
        EXPECT_STREQ(line, "established\n");
        EXPECT_TRUE(server_->waitForLog("connected as connection", 15000, n));
        int64_t begin = nowMs();
        EXPECT_TRUE(server_->waitForLog("remotely disconnected abruptly (rx msg size)", 15000, n))
            << server_->log();
        EXPECT_TRUE(server_->waitForLog("successfully removed (reason:read error)", 15000, n))
            << server_->log();
        EXPECT_LT(nowMs() - begin, promptMs());
        // The peer saw its stream closed.
        EXPECT_NE(fgets(line, sizeof line, peer), nullptr);
        EXPECT_STREQ(line, "closed\n");
        EXPECT_EQ(exitCode(pclose(peer)), 0);
    }
    EXPECT_EQ(server_->log().find("reason:timeout"), std::string::npos);
    EXPECT_EQ(exitCode(server_->stop()), 0);
}

// The server connects out to a TLS reverse client and still plays the TLS
// server; the client shows a certificate, which the description carries.
TEST_F(TlsProcessTest, ReverseClientIsReachedOverTls) {
    uint16_t port = freeLoopbackPort();
    TestClient reverse;
    ASSERT_TRUE(reverse.listenTls(port, peer(Tool::kPython, "client")));
    server_->config["SSLReverseClients"] = "127.0.0.1:" + std::to_string(port);
    server_->config["ReverseClientsRetryPeriod"] = "1";
    start();
    auto reply = reverse.hello("reverse-tls");
    ASSERT_TRUE(reply) << reverse.tlsPeerLog() << server_->log();
    EXPECT_TRUE(server_->waitForLog("(Reverse TCP SSL with Client Certificate:cert. version"));
    EXPECT_TRUE(server_->waitForLog("subject name      : CN=kestrund-test-client"));
    EXPECT_EQ(exitCode(server_->stop()), 0);
}

// The entry without a port goes to SSLReverseClientsPort, and a name that
// does not resolve is logged with the TLS text.
TEST_F(TlsProcessTest, ReverseEntriesUseTheTlsPortAndTexts) {
    uint16_t port = freeLoopbackPort();
    TestClient reverse;
    ASSERT_TRUE(reverse.listenTls(port, peer(Tool::kPython)));
    server_->config["SSLReverseClients"] = "127.0.0.1,nonexistent.invalid:1";
    server_->config["SSLReverseClientsPort"] = std::to_string(port);
    server_->config["ReverseClientsRetryPeriod"] = "1";
    start();
    ASSERT_TRUE(reverse.hello("reverse-default-port")) << server_->log();
    EXPECT_TRUE(server_->waitForLog("(Reverse TCP SSL with no Client Certificate)"));
    EXPECT_TRUE(
        server_->waitForLog("calling getaddrinfo for reverse SSL client nonexistent.invalid:1"));
}

}  // namespace
}  // namespace kestrun
