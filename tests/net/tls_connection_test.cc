// The TLS services inside the test process (so that the sanitizers see the
// server's threads), with openssl s_client carrying the test client's stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/settings.h"
#include "net/tls_service.h"
#include "tests/net/server_fixture.h"
#include "tests/net/tls_files.h"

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
        } else if (m->header.type == 17 && m->header.context4 == 1) {
            inOrder = inOrder && m->header.context0 == answered;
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

// A listener whose open failed has no socket of its own: releasing it must
// close nothing, not even descriptor 0.
TEST_F(TlsConnectionTest, ReleaseAfterAFailedOpenClosesNothing) {
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    ServerSettings& s = mutableServerSettings();
    s.sslCert = "/nonexistent/server.pem";
    {
        TlsService listener;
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
