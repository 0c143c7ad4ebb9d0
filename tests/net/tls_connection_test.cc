// The TLS services inside the test process (so that the sanitizers see the
// server's threads), with openssl s_client carrying the test client's stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "net/tls_service.h"
#include "tests/net/server_fixture.h"
#include "tests/net/tls_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

class TlsConnectionTest : public TlsFilesTest {};

// The receive thread reads a stream of large requests while the transmit
// thread writes their answers and the pings: reads and writes overlap on the
// one TLS context the whole time.
TEST_F(TlsConnectionTest, ReadsAndWritesOverlapOnOneConnection) {
    InProcessServer server({{"SSLCert", file("server.pem")}, {"PingInterval", "1"}});
    ASSERT_TRUE(server.ok());
    // SSLPort 0: the listener reports the port the system chose.
    ASSERT_NE(server.port(), 0);
    TestClient c;
    c.autoPong = false;  // the sender thread is the only writer
    TlsPeer peer;
    ASSERT_TRUE(c.connectTls("127.0.0.1", server.port(), peer));
    ASSERT_TRUE(c.hello("streamer")) << c.tlsPeerLog();

    std::atomic<bool> enough{false};
    std::atomic<bool> senderDone{false};
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        std::string payload(40000, 'p');
        for (uint32_t i = 0; !enough.load(); ++i) {
            if (!c.send(2, payload.data(), static_cast<uint32_t>(payload.size()), {i, 0, 0, 0, 1}))
                break;
            sent.store(i + 1);
        }
        senderDone.store(true);
    });
    int pings = 0;
    uint32_t answered = 0;
    bool inOrder = true;
    // Stream until a few pings came between the answers, then take the
    // answers still on their way. Reading goes on until the sender is done:
    // a sender blocked on a full stream waits for these reads.
    while (!senderDone.load() || answered < sent.load()) {
        auto m = c.read(30000);
        if (!m) break;
        if (m->header.type == MSG_PING) {
            if (++pings == 3) enough.store(true);
        } else if (m->header.type == 17 && m->header.context4.get() == 1) {
            inOrder = inOrder && m->header.context0.get() == answered;
            ++answered;
        }
    }
    enough.store(true);
    if (!senderDone.load()) shutdown(c.fd(), SHUT_RDWR);  // the stream failed: free the sender
    sender.join();
    // With the client quiet, the receive thread waits for data: the pings
    // must still get out past it.
    EXPECT_TRUE(c.waitFor(MSG_PING));
    EXPECT_TRUE(c.waitFor(MSG_PING));
    EXPECT_GE(pings, 3);
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(answered, sent.load());
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(server.connections(), 1u);
}

// True when the server closed fd within the time-out.
bool closedByServer(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

// Silent peers hold a handshake thread each, up to the bound; each one beyond
// it takes the place of the stalest, a warning says so, and the stop ends them
// all at once instead of after the handshake time-out.
TEST_F(TlsConnectionTest, HandshakesRunSideBySideUpToTheirBound) {
    LogCapture log;
    InProcessServer server({{"SSLCert", file("server.pem")}});
    ASSERT_TRUE(server.ok());
    const int before = threadCount();
    const int extra = 8;
    std::vector<int> silent;
    // From as many addresses as it takes to fill every place.
    for (size_t i = 0; i < HandshakePool::kMaxHandshakes + extra; ++i) {
        int fd = connectToLoopback(server.port(),
                                   INADDR_LOOPBACK + 2 + i / HandshakePool::kMaxPerAddress);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    const int bounded = before + static_cast<int>(HandshakePool::kMaxHandshakes);
    EXPECT_TRUE(waitFor([&] { return threadCount() >= bounded; })) << threadCount();
    EXPECT_TRUE(waitFor([&] { return log.contains("SSL handshakes in progress"); }));
    // Those that gave way may still be ending.
    EXPECT_LE(threadCount(), before + static_cast<int>(HandshakePool::kMaxThreads));
    EXPECT_TRUE(waitFor([&] { return threadCount() <= bounded; })) << threadCount();

    auto begin = std::chrono::steady_clock::now();
    server.stop();
    // Well below the 10 s a handshake may wait for its peer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_EQ(log.count("The operation timed out"), 0u);
    // Each one taken is closed by the stop; the rest went with the listener.
    for (int fd : silent) {
        char byte;
        EXPECT_LE(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
}

// The places are shared out: one address past its share is dropped at once,
// and with every place taken by silent peers a client that speaks gets the
// place of the one quiet longest, without waiting for a handshake to time
// out.
TEST_F(TlsConnectionTest, SilentPeersGiveWayToAClientThatSpeaks) {
    LogCapture log;
    InProcessServer server({{"SSLCert", file("server.pem")}});
    ASSERT_TRUE(server.ok());
    const int before = threadCount();
    std::vector<int> silent;
    for (size_t i = 0; i < HandshakePool::kMaxPerAddress; ++i) {
        silent.push_back(connectToLoopback(server.port(), INADDR_LOOPBACK + 2));
        ASSERT_GE(silent.back(), 0);
    }
    const int perAddress = before + static_cast<int>(HandshakePool::kMaxPerAddress);
    ASSERT_TRUE(waitFor([&] { return threadCount() >= perAddress; })) << threadCount();
    int beyond = connectToLoopback(server.port(), INADDR_LOOPBACK + 2);
    ASSERT_GE(beyond, 0);
    EXPECT_TRUE(closedByServer(beyond, 30000));
    close(beyond);
    EXPECT_TRUE(log.contains("refusing an SSL client from 127.0.0.3"));

    for (size_t i = HandshakePool::kMaxPerAddress; i < HandshakePool::kMaxHandshakes; ++i) {
        silent.push_back(connectToLoopback(
            server.port(), INADDR_LOOPBACK + 2 + i / HandshakePool::kMaxPerAddress));
        ASSERT_GE(silent.back(), 0);
    }
    const int full = before + static_cast<int>(HandshakePool::kMaxHandshakes);
    ASSERT_TRUE(waitFor([&] { return threadCount() >= full; })) << threadCount();
    // Quiet for longer than a fresh handshake is kept whatever it heard.
    std::this_thread::sleep_for(HandshakePool::kGrace + std::chrono::milliseconds(100));

    TestClient c;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.connectTls("127.0.0.1", server.port(), TlsPeer{}));
    EXPECT_TRUE(c.hello("speaks")) << c.tlsPeerLog();
    // A second after the last silent peer came, against the ten a
    // handshake may wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(log.count("The operation timed out"), 0u);
    EXPECT_TRUE(log.contains("gives way to a new client"));
    size_t cut = 0;
    for (int fd : silent) {
        if (closedByServer(fd, 0)) ++cut;
    }
    EXPECT_EQ(cut, 1u);
    server.stop();
    for (int fd : silent) close(fd);
}

// The suite the server picks among what an openssl client offers: the
// server's order decides, ChaCha20-Poly1305 whenever it is offered (even
// behind AES-GCM); a client that offers only AES-GCM gets AES-GCM.
TEST_F(TlsConnectionTest, ServerPrefersChaCha20AndStillSpeaksAesGcm) {
    InProcessServer server({{"SSLCert", file("server.pem")}});
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        const char* offered;  // openssl's cipher list; empty for its default
        const char* chosen;   // a part of the suite's name
    } cases[] = {
        {"openssl's default offer", "", "-CHACHA20-POLY1305"},
        {"AES-GCM before ChaCha20",
         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305",
         "-CHACHA20-POLY1305"},
        {"AES-GCM only", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "-GCM-"},
    };
    for (const Case& c : cases) {
        std::string command = "timeout 30 /usr/bin/openssl s_client -brief -connect 127.0.0.1:" +
                              std::to_string(server.port());
        if (*c.offered != '\0') command += std::string(" -cipher ") + c.offered;
        command += " </dev/null 2>&1";
        FILE* tool = popen(command.c_str(), "r");
        ASSERT_NE(tool, nullptr) << c.name;
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tool)) > 0) out.append(buf, n);
        pclose(tool);
        size_t at = out.find("Ciphersuite: ");
        ASSERT_NE(at, std::string::npos) << c.name << ":\n" << out;
        std::string suite = out.substr(at + 13, out.find('\n', at) - at - 13);
        EXPECT_NE(suite.find(c.chosen), std::string::npos) << c.name << ": " << suite;
    }
}

// A listener whose open failed has no socket of its own: releasing it must
// close nothing, not even descriptor 0.
TEST_F(TlsConnectionTest, ReleaseAfterAFailedOpenClosesNothing) {
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    ServerSettings& s = mutableServerSettings();
    s.sslCert = "/nonexistent/server.pem";
    {
        NoConnectionEvents events;
        DispatchTable table;
        DetachedThreads detached;
        ConnectionList connections(events, table, detached);
        TlsService listener(connections);
        listener.init();
        uint32_t port = 0;
        EXPECT_EQ(listener.open(&port), 0);
        listener.release();
        listener.release();
    }
    s.sslCert.reset();
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

}  // namespace
}  // namespace kestrun
