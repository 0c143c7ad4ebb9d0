// Connection teardown inside one process, where threads and descriptors can
// be counted: churn while sending, a client that vanishes mid-frame, shutdown
// with clients connected, a connection's own threads ending without the
// connection list, and the requests a connection sends while it is removed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "devices/admission.h"
#include "devices/bindings.h"
#include "devices/device_peers.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/hub_ports.h"
#include "devices/ignore.h"
#include "devices/storage_release.h"
#include "net/network_requests.h"
#include "net/tcp_transport.h"
#include "server/daemon_peers.h"
#include "server/device_handlers.h"
#include "tests/net/server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// The ids of this process's threads.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(task.path().filename());
    }
    return ids;
}

TEST(Teardown, TwoHundredClientsComeAndGoWhileSending) {
    // A sanitizer's own helper thread starts with the first thread.
    std::thread([] {}).join();
    // Threads of an earlier test may still be ending: what must hold at the
    // end is that none of the server's is left, not a count.
    const std::set<std::string> threadsBefore = threadIds();
    int fdsBefore = fdCount();
    {
        InProcessServer server({{"PingInterval", "1"}, {"PingTimeout", "2"}});
        ASSERT_TRUE(server.ok());
        std::atomic<int> echoes{0}, removedWhileWaiting{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < 25; ++i) {
                    TestClient c;
                    if (!c.connect("127.0.0.1", server.port())) continue;
                    Context ctx{static_cast<uint32_t>(w), static_cast<uint32_t>(i), 0, 0, 0};
                    std::string payload(static_cast<size_t>(i * 100), 'x');
                    for (int k = 0; k < 3; ++k) c.send(MSG_ECHO, payload, ctx);
                    // Half wait for their answer, half leave with replies in
                    // flight. A waiting client answers pings, so only a host
                    // that stalls the server past PingTimeout has it removed
                    // for silence first: then its stream is closed.
                    if (i % 2 == 0) {
                        if (c.waitFor(MSG_ECHO_REPLY, ctx)) {
                            ++echoes;
                        } else if (c.waitClosed()) {
                            ++removedWhileWaiting;
                        }
                    }
                    if (i % 3 == 0) c.send(MSG_HELLO, std::string(200, 'h'));
                }
            });
        }
        for (auto& t : workers) t.join();
        EXPECT_EQ(echoes.load() + removedWhileWaiting.load(), 8 * 13)
            << echoes.load() << " echoes, " << removedWhileWaiting.load() << " removed waiting";
        EXPECT_GT(echoes.load(), 0);
        // Some go by the watchdog, the rest with the shutdown below.
        server.stop();
        EXPECT_EQ(server.connections(), 0u);
    }
    EXPECT_TRUE(waitFor([&] { return std::ranges::includes(threadsBefore, threadIds()); }))
        << threadCount() << " threads, " << threadsBefore.size() << " before";
    EXPECT_TRUE(waitFor([&] { return fdCount() == fdsBefore; }))
        << fdCount() << " descriptors, " << fdsBefore << " before";
}

TEST(Teardown, ClientVanishingMidFrameLeavesTheServerServing) {
    LogCapture log;
    // No ping within the test: on a loaded machine a ping written into the
    // reset stream could end the transmit side first, and the receive side
    // would then end without its line.
    InProcessServer server({{"PingTimeout", "120"}, {"PingInterval", "60"}});
    ASSERT_TRUE(server.ok());
    {
        TestClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
        // A plain frame of 1000 bytes, of which only 20 arrive.
        uint8_t header[8] = {};
        putLe32(header + 4, 1000);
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
    EXPECT_TRUE(waitFor(
        [&] { return log.contains("successfully removed (reason:remotely disconnected)"); }));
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
    server.connectionList().closeConnectionList();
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
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList connections(events, table, detached);
    NetworkRequests requests(connections, detached.scripts());
    requests.registerHandlers(table);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Connection* c = &connections.adopt(std::make_unique<Connection>(
        connections, 64999, new TcpTransport(sv[0]), sockaddr_storage{}));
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
        MutexLock l(connections.mutex());
        c->stopThreads();
    }
    EXPECT_TRUE(c->rxEnded.load());
    EXPECT_TRUE(c->txEnded.load());
    std::unique_ptr<Connection> taken = connections.release(c);
    ASSERT_EQ(taken.get(), c);
    c->dropQueuedMessages();
    taken.reset();
    close(sv[1]);
    // The watchdog keeps only its shared block and ends on the stop event.
    EXPECT_TRUE(waitFor([&] { return detached.count() == 0; }));
}

uint16_t connectionIdOf(ConnectionList& connections, const std::string& clientId) {
    uint16_t id = 0;
    connections.withFirst(
        [&](Connection& c) {
            MutexLock identity(&c.identityMu);
            return clientId == c.clientId;
        },
        [&](Connection& c) { id = c.id; });
    return id;
}

void holdDevice(ConnectionList& connections, BindingTable& bindings, uint16_t connectionId,
                uint32_t address) {
    BindingRecord b;
    b.bindingId = connections.nextConnectionId();
    b.connectionId = connectionId;
    b.deviceAddress = address;
    bindings.add(b);
}

// The removal joins the connection's threads from the DeviceManager thread,
// and is held there in its unbind by a slow ClientDeauthorization; what the
// connection sends meanwhile must neither wait behind the removal nor be
// carried out for it afterwards.
TEST(Teardown, RequestsOfAConnectionBeingRemovedNeitherWaitForItNorOutliveIt) {
    LogCapture log;
    TempDir dir;
    std::string started = dir / "deauth", gate = dir / "go", ignored = dir / "ignored";
    // The clients are silent for a while; only the test removes them.
    InProcessServer server({{"AutoAttachToKernel", "0"},
                            {"PingTimeout", "3600"},
                            {"ClientDeauthorization", "echo >> " + started + "; while [ ! -e " +
                                                          gate + " ]; do sleep 0.01; done"},
                            {"OnDeviceIgnore", "echo >> " + ignored + "; exit 0"}});
    ASSERT_TRUE(server.ok());
    AdmissionLists admission;
    Rescans rescans([&] { enumerateDevices(server.devices(), admission); });
    DeviceInfoRequests requests(server.devices(), rescans);
    registerDeviceHandlers(server.dispatchTable(), server.devices(), requests, server.nicknames());
    ASSERT_EQ(server.devices().startBindUnbindProcessingThread(), 0);

    TestClient going, staying;
    ASSERT_TRUE(going.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(going.hello("going"));
    ASSERT_TRUE(staying.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(staying.hello("staying"));
    uint16_t goingId = connectionIdOf(server.connectionList(), "going");
    uint16_t stayingId = connectionIdOf(server.connectionList(), "staying");
    ASSERT_NE(goingId, 0);
    ASSERT_NE(stayingId, 0);
    // What a completion asks, without the list's lock, before it builds a
    // reply.
    EXPECT_TRUE(server.connectionList().takesMessages(goingId));
    holdDevice(server.connectionList(), server.devices().bindings(), goingId, 1);
    holdDevice(server.connectionList(), server.devices().bindings(), stayingId, 2);

    // The watchdog's way, from a thread of its own.
    std::thread removal(
        [&] { EXPECT_EQ(server.devices().postConnectionRemoval(goingId, "timeout"), 1); });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(started); }));
    // The bind queue's thread takes an unbind of the other client's and waits
    // with it for the DeviceManager thread, so that the requests below are
    // still queued when the removal ends, however fast that thread is.
    // Handled in order, the echo says the unbind is queued.
    ASSERT_TRUE(staying.send(MSG_UNBIND, nullptr, 0, {}, 4));
    ASSERT_TRUE(staying.send(MSG_ECHO, "queued", {4, 4, 4, 4, 4}));
    ASSERT_TRUE(staying.waitFor(MSG_ECHO_REPLY, Context{4, 4, 4, 4, 4}));
    // Every request that posts work for the DeviceManager thread: an
    // ignore, a bind, an unbind of the other client's device (a kick).
    const uint8_t ignore[4] = {0x34, 0x12, 0x78, 0x56};
    ASSERT_TRUE(going.send(MSG_IGNORE_DEVICE, ignore, sizeof ignore));
    ASSERT_TRUE(going.send(MSG_BIND, nullptr, 0, {}, 3));
    ASSERT_TRUE(going.send(MSG_UNBIND, nullptr, 0, {}, 2));
    // One connection's requests are handled in order: the echo is answered
    // once the three handlers have returned.
    ASSERT_TRUE(going.send(MSG_ECHO, "after", {6, 1, 6, 1, 6}));
    if (!going.waitFor(MSG_ECHO_REPLY, Context{6, 1, 6, 1, 6})) {
        // Nothing ends a DeviceManager thread that waits for ever: fail now
        // rather than hang at the shutdown.
        ADD_FAILURE() << "the connection's requests wait behind its own removal";
        testing::writeFile(gate, "");
        fflush(stdout);
        std::_Exit(1);
    }

    testing::writeFile(gate, "");
    removal.join();
    EXPECT_FALSE(server.connectionList().takesMessages(goingId));
    EXPECT_TRUE(server.connectionList().takesMessages(stayingId));
    EXPECT_TRUE(log.contains("Connection " + std::to_string(goingId) +
                             " successfully removed (reason:timeout)"))
        << log.text();
    EXPECT_TRUE(going.waitClosed());

    // The other client is served; its own unbind comes after the kick in the
    // bind queue and finds its device still held (not kicked: reason 1).
    ASSERT_TRUE(staying.send(MSG_UNBIND, nullptr, 0, {}, 2));
    std::optional<TestMessage> unbound = staying.waitFor(MSG_DEVICE_UNBOUND);
    ASSERT_TRUE(unbound);
    ASSERT_GE(unbound->payload.size(), 4u);
    EXPECT_EQ(unbound->payload[0], 1);
    EXPECT_FALSE(std::filesystem::exists(ignored));
    EXPECT_FALSE(server.devices().bindings().ofDevice(3));

    // A later removal runs.
    EXPECT_EQ(server.devices().postConnectionRemoval(stayingId, "timeout"), 1);
    EXPECT_TRUE(log.contains("Connection " + std::to_string(stayingId) +
                             " successfully removed (reason:timeout)"));
    EXPECT_TRUE(staying.waitClosed());

    server.devices().stopBindUnbindProcessingThread();
    server.stop();
    server.devices().bindings().clear();
}

TEST(Teardown, WatchdogPostsNothingOnceTheDeviceManagerHasStopped) {
    NoDevicePeers peers;
    DeviceManager devices(peers, kernelUsbfsOps());
    ASSERT_EQ(devices.startDeviceManagerThread(), 0);
    devices.stopDeviceManagerThread();
    EXPECT_EQ(devices.postConnectionRemoval(1, "timeout"), 0);
}

}  // namespace
}  // namespace kestrun
