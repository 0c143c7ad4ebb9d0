// Connection teardown inside one process, where threads and descriptors can
// be counted: churn while sending, a client that vanishes mid-frame, shutdown
// with clients connected, and a connection's own threads ending without the
// connection list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "net/tcp_transport.h"
#include "tests/net/server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

TEST(Teardown, TwoHundredClientsComeAndGoWhileSending) {
    // A sanitizer's own helper thread starts with the first thread.
    std::thread([] {}).join();
    int threadsBefore = threadCount();
    int fdsBefore = fdCount();
    {
        InProcessServer server({{"PingInterval", "1"}, {"PingTimeout", "2"}});
        ASSERT_TRUE(server.ok());
        std::atomic<int> echoes{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < 25; ++i) {
                    TestClient c;
                    if (!c.connect("127.0.0.1", server.port())) continue;
                    Context ctx{static_cast<uint32_t>(w), static_cast<uint32_t>(i), 0, 0, 0};
                    std::string payload(static_cast<size_t>(i * 100), 'x');
                    for (int k = 0; k < 3; ++k) c.send(MSG_ECHO, payload, ctx);
                    // Half wait for their answer, half leave with replies in flight.
                    if (i % 2 == 0 && c.waitFor(MSG_ECHO_REPLY, ctx)) ++echoes;
                    if (i % 3 == 0) c.send(MSG_HELLO, std::string(200, 'h'));
                }
            });
        }
        for (auto& t : workers) t.join();
        EXPECT_EQ(echoes.load(), 8 * 13);
        // Some go by the watchdog, the rest with the shutdown below.
        server.stop();
        EXPECT_EQ(server.connections(), 0u);
    }
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
    EXPECT_EQ(fdCount(), fdsBefore);
}

TEST(Teardown, ClientVanishingMidFrameLeavesTheServerServing) {
    LogCapture log;
    InProcessServer server({{"PingTimeout", "1"}, {"PingInterval", "1"}});
    ASSERT_TRUE(server.ok());
    {
        TestClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
        uint32_t header[2] = {0, 1000};
        uint8_t partial[20] = {};
        ASSERT_TRUE(c.sendRaw(header, sizeof header));
        ASSERT_TRUE(c.sendRaw(partial, sizeof partial));
        // An abortive close: the server's read fails with ECONNRESET.
        linger abortive{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    EXPECT_TRUE(waitFor([&] {
        return log.contains("remotely disconnected abruptly (rx msg data)");
    })) << log.text();
    EXPECT_TRUE(waitFor([&] { return log.contains("successfully removed (reason:timeout)"); }));
    TestClient next;
    ASSERT_TRUE(next.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(next.send(MSG_ECHO, "still here", {7, 7, 7, 7, 7}));
    EXPECT_TRUE(next.waitFor(MSG_ECHO_REPLY, Context{7, 7, 7, 7, 7}));
}

TEST(Teardown, ShutdownRemovesConnectedClientsAndRefusesNewOnes) {
    LogCapture log;
    InProcessServer server({});
    ASSERT_TRUE(server.ok());
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->connect("127.0.0.1", server.port()));
        ASSERT_TRUE(clients.back()->hello("client" + std::to_string(i)));
    }
    EXPECT_EQ(server.connections(), 20u);
    closeConnectionList();
    TestClient late;
    ASSERT_TRUE(late.connect("127.0.0.1", server.port()));
    EXPECT_TRUE(late.waitClosed());
    server.stop();
    for (auto& c : clients) EXPECT_TRUE(c->waitClosed());
    std::string text = log.text();
    size_t removed = 0;
    for (size_t p = text.find("(reason:server shutdown)"); p != std::string::npos;
         p = text.find("(reason:server shutdown)", p + 1)) {
        ++removed;
    }
    EXPECT_EQ(removed, 20u);
}

TEST(Teardown, ConnectionThreadsEndOnTheClosingFlagWhileTheListIsLocked) {
    registerNetworkHandlers(dispatchTable());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int detachedBefore = detachedThreadCount();
    auto* c = new Connection(64999, new TcpTransport(sv[0]), sockaddr_storage{});
    connectionList().queuePush(c);
    c->startThreads();

    // One echo through rx, dispatch and tx, so that every thread has run.
    uint8_t frame[8 + 33] = {};
    frame[4] = 33;
    frame[8] = MSG_ECHO;
    frame[13] = 0x5a;  // context0
    ASSERT_EQ(send(sv[1], frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
    uint8_t reply[8 + 33];
    ASSERT_EQ(recv(sv[1], reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply[8], MSG_ECHO_REPLY);
    EXPECT_EQ(reply[13], 0x5a);

    // A request still on its way in: whatever rx makes of it, the teardown
    // must not wait for the list. A thread that took the list's lock here
    // would never be joined.
    ASSERT_EQ(send(sv[1], frame, 20, 0), 20);
    {
        MutexLock l(connectionList().mutex());
        c->stopThreads();
    }
    EXPECT_TRUE(c->rxEnded.load());
    EXPECT_TRUE(c->txEnded.load());
    connectionList().queueRemoveFirst([c](Connection* x) { return x == c; });
    c->dropQueuedMessages();
    delete c;
    close(sv[1]);
    // The watchdog keeps only its shared block and ends on the stop event.
    EXPECT_TRUE(waitFor([&] { return detachedThreadCount() == detachedBefore; }));
}

TEST(Teardown, WatchdogPostsNothingOnceTheDeviceManagerHasStopped) {
    stopDeviceManagerThread();
    EXPECT_EQ(postConnectionRemoval(1, "timeout"), 0);
}

}  // namespace
}  // namespace kestrun
