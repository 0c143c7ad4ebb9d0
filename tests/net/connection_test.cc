// Connection-level logic: the id sequence, comma lists, client texts, and
// sending to subsets of connections inside one process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/sysroot.h"
#include "devices/bindings.h"
#include "net/client_text.h"
#include "net/comma_list.h"
#include "net/connection_events.h"
#include "net/connection_list.h"
#include "net/tcp_service.h"
#include "net/tcp_transport.h"
#include "tests/net/server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// A binding holds one id.
class OneBusyBinding final : public ConnectionEvents {
  public:
    // Only the value in busy counts as held, so the test can pick exactly one id that the list
    // must pass over.
    bool bindingIdInUse(uint16_t id) override { return id == busy; }
    void connectionRemovalBegins(uint16_t) override {}
    int postConnectionRemoval(uint16_t, const char*) override { return 0; }
    // Zero matches no id the list hands out, so a fresh binding holds nothing.
    uint16_t busy = 0;
};

TEST(ConnectionIds, SkipZeroAndValuesStillHeld) {
    OneBusyBinding events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList list(events, table, detached);
    uint16_t a = list.nextConnectionId();
    EXPECT_EQ(a, 1) << "a new list starts the sequence";
    events.busy = static_cast<uint16_t>(a + 1);
    uint16_t b = list.nextConnectionId();
    // With a = 1 and 2 held, the list returns 3; the ternary only matters if a + 2 wrapped past
    // 65535 to 0.
    EXPECT_EQ(b, static_cast<uint16_t>(a + 2 == 0 ? 1 : a + 2));
    // Holding 1 and then running the sequence to its top makes the wrap show: after 65535 the list
    // must skip both 0 and the held 1, so it returns 2.
    events.busy = 1;
    uint16_t last = b;
    while (last != 65535) last = list.nextConnectionId();
    EXPECT_EQ(list.nextConnectionId(), 2) << "0 is never given, 1 is held";
}

// Whichever of a connection's five threads the system refuses (tx, rx,
// dispatch, ping sender, watchdog), the connection goes at once and its
// client sees the stream end, instead of waiting for replies for ever.
TEST(ConnectionThreads, AConnectionMissingAThreadIsRemovedAtOnce) {
    // Collects the log lines that the checks after the loop count.
    LogCapture log;
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    ConnectionList list(events, table, detached);
    // Each pass makes a different one of the five thread starts fail, counted from 1, on a fresh
    // loopback pair.
    for (int nth = 1; nth <= 5; ++nth) {
        LoopbackListener listener(1);
        ASSERT_TRUE(listener.ok());
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, listener.address(), listener.addressLength()), 0);
        int server = listener.accept();
        ASSERT_GE(server, 0);
        Thread::failStartForTesting(nth);
        // The list still takes the transport (result 1), yet the connection must already be gone
        // when addConnection returns, as the next check shows.
        ASSERT_EQ(list.addConnection(new TcpTransport(server), sockaddr_storage{}), 1);
        EXPECT_EQ(list.count(), 0u) << "thread " << nth;
        pollfd p{client, POLLIN, 0};
        // The 20-second bound only keeps a failure from hanging; a readable socket whose recv then
        // gives 0 means the server closed the stream rather than leaving the client waiting.
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "thread " << nth;
        char byte;
        EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "thread " << nth;
        close(client);
    }
    // Five passes, so five removals, each logged with the same reason.
    EXPECT_EQ(log.count("successfully removed (reason:threads not started)"), 5u) << log.text();
    // Once an interval, however many.
    EXPECT_LE(log.count("Warning, removing connection"), 1u);
    // Threads that did start are detached and must all finish; the list lives on the stack until
    // the test ends.
    EXPECT_TRUE(waitFor([&] { return detached.count() == 0; }));
}

// Clients added at once (TLS handshakes ending together, several
// listeners) each take a place of their own or a victim of their own: the
// places held never pass the limit.
TEST(ConnectionPlaces, ConcurrentAdditionsNeverPassTheLimit) {
    NoConnectionEvents events;
    DispatchTable table;
    DetachedThreads detached;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // 8 places.
    rlimit low{16, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto list = std::make_unique<ConnectionList>(events, table, detached);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(list->connectionLimit(), 8u);
    std::vector<int> peers;
    // Keeps the far end of each socketpair open in peers, so no connection sees its stream end
    // during the test; a refused transport is released here with dropTransport.
    auto add = [&](uint32_t address) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
        sockaddr_storage peer = {};
        auto* in = reinterpret_cast<sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(address);
        peers.push_back(fds[1]);
        Transport* t = new TcpTransport(fds[0]);
        if (list->addConnection(t, peer) == 1) return 1;
        dropTransport(t);
        return 0;
    };
    // Eight connections from one address fill all 8 places before the newcomers arrive.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(add(0x0a000001), 1);
    // Eight newcomers from addresses that hold none, all at once.
    std::vector<std::thread> adders;
    // Each adder increments ready and spins until all eight have, so the eight addConnection calls
    // overlap as closely as the scheduler allows.
    std::atomic<int> ready{0};
    std::vector<int> added(8, 0);
    std::vector<int> ends(8, -1);
    for (int i = 0; i < 8; ++i) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ends[i] = fds[1];
        // i and the descriptor are captured by value, because the loop variables change before the
        // thread runs.
        adders.emplace_back([&, i, fd = fds[0]] {
            sockaddr_storage peer = {};
            auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(0x0a000100 + static_cast<uint32_t>(i));
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            Transport* t = new TcpTransport(fd);
            added[i] = list->addConnection(t, peer);
            if (added[i] != 1) dropTransport(t);
        });
    }
    for (std::thread& t : adders) t.join();
    size_t holding = 0, listed = 0;
    // The first callback returns false for every connection, so the walk visits all of them; the
    // second callback is never needed.
    list->withFirst(
        [&](Connection& c) {
            ++listed;
            // A connection that is leaving still appears in the list but no longer holds a place.
            holding += c.leaving.load() ? 0 : 1;
            return false;
        },
        [](Connection&) {});
    // All eight newcomers are taken, all 16 connections are still listed, and only 8 hold a place:
    // each newcomer displaced exactly one of the first eight.
    EXPECT_EQ(std::count(added.begin(), added.end(), 1), 8);
    EXPECT_EQ(listed, 16u);
    EXPECT_EQ(holding, 8u) << "places held beyond the limit of 8";
    // The list is destroyed before the peer ends are closed, and the detached threads must then
    // drain to zero.
    list.reset();
    for (int fd : peers) close(fd);
    for (int fd : ends) close(fd);
    EXPECT_TRUE(waitFor([&] { return detached.count() == 0; }));
}

// The cases show that entries match only as whole entries: host:1 does not match inside myhost:1
// or host:12. Adding an entry already present leaves the list unchanged, and removing drops every
// copy, as in the last case.
TEST(CommaList, EditsWholeEntries) {
    struct Case {
        const char* list;
        const char* entry;
        const char* added;
        const char* removed;
    } cases[] = {
        {"", "h:1", "h:1", ""},
        {"a:1", "h:1", "a:1,h:1", "a:1"},
        {"h:1", "h:1", "h:1", ""},
        {"h:1,a:1", "h:1", "h:1,a:1", "a:1"},
        {"a:1,h:1,b:1", "h:1", "a:1,h:1,b:1", "a:1,b:1"},
        {"a:1,h:1", "h:1", "a:1,h:1", "a:1"},
        {"myhost:1", "host:1", "myhost:1,host:1", "myhost:1"},
        {"host:12", "host:1", "host:12,host:1", "host:12"},
        {"h:1,a:1,h:1", "h:1", "h:1,a:1,h:1", "a:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appendToCommaList(c.list, c.entry), c.added) << c.list;
        EXPECT_EQ(removeFromCommaList(c.list, c.entry), c.removed) << c.list;
    }
}

// Trailing NULs pass, but a NUL followed by more text fails. Control bytes fail, while UTF-8
// passes. ${ fails, but a bare $ passes. A comma fails only when the text is to become a list
// entry.
TEST(ClientText, RefusesWhatWouldChangeTheConfiguration) {
    struct Case {
        std::string payload;
        bool listEntry;
        bool ok;
    } cases[] = {
        {"plain name", false, true},
        {std::string("padded\0\0\0", 9), false, true},
        {std::string("hidden\0TCPPort=1", 16), false, false},
        {"two\nlines", false, false},
        {"carriage\rreturn", false, false},
        {"escape\x1b[2J", false, false},
        {"tab\there", false, false},
        {"del\x7f", false, false},
        {"utf-8 \xc3\xa9", false, true},
        {"${HOME}", false, false},
        {"$HOME is fine", false, true},
        {"a,b", false, true},
        {"a,b", true, false},
    };
    for (const Case& c : cases) {
        // The message is built with the payload's exact length, so the trailing NULs of the padded
        // case are part of what is judged.
        MessageHeader* m = allocMessage(40, static_cast<uint32_t>(c.payload.size()));
        memcpy(messagePayload(m), c.payload.data(), c.payload.size());
        EXPECT_EQ(clientText(m, 127).acceptable(c.listEntry), c.ok) << c.payload;
        freeMessage(m);
    }
}

// Versions 5.5.8 and above are expected to get the hub message; 5.5.7 and below are not; the last
// client never sends a hello.
TEST(Connections, HubInformationReachesOnlyNewEnoughClients) {
    InProcessServer server({});
    ASSERT_TRUE(server.ok());
    struct Client {
        std::optional<std::array<uint8_t, 3>> version;
        bool hubAware;
        TestClient c;
    } clients[] = {{{{5, 5, 8}}, true, {}},  {{{5, 6, 0}}, true, {}},  {{{6, 0, 0}}, true, {}},
                   {{{5, 5, 7}}, false, {}}, {{{4, 9, 9}}, false, {}}, {std::nullopt, false, {}}};
    for (auto& k : clients) {
        ASSERT_TRUE(k.c.connect("127.0.0.1", server.port()));
        if (k.version) {
            ASSERT_TRUE(k.c.hello("v", "h", *k.version));
        }
    }
    // Every connection exists once its hello is answered; the last has none.
    ASSERT_TRUE(waitFor([&] { return server.connections() == 6; }));
    // Type 16 goes only to hub-aware clients, and type 24 goes to every client after it.
    server.connectionList().broadcastToHubAwareClients(MessagePtr(allocMessage(16, 4)));
    server.connectionList().broadcastMessage(MessagePtr(allocMessage(24, 1)));
    for (auto& k : clients) {
        // The broadcast to all follows the hub one in every transmit queue.
        ASSERT_TRUE(k.c.waitFor(24));
        // A zero wait is enough because type 24 has already arrived and the queue order puts any
        // type 16 before it.
        EXPECT_EQ(k.c.waitFor(16, std::nullopt, 0).has_value(), k.hubAware);
    }
    // No such connection: released.
    server.connectionList().sendMessage(60000, MessagePtr(allocMessage(24, 0)));
}

TEST(Connections, WithoutAUuidGeneratorTheZeroUuidNamesNobody) {
    LogCapture log;
    std::string empty = makeTempDir("kestrund-root-");
    setSysRootForTesting(empty);
    InProcessServer server({});
    ASSERT_TRUE(server.ok());
    TestClient a, b;
    ASSERT_TRUE(a.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(b.connect("127.0.0.1", server.port()));
    auto hello = a.hello("a");
    ASSERT_TRUE(hello);
    // The 16 bytes at offsets 168 to 184 of the hello reply must all be zero.
    EXPECT_EQ(std::vector<uint8_t>(hello->payload.begin() + 168, hello->payload.begin() + 184),
              std::vector<uint8_t>(16, 0));
    EXPECT_TRUE(log.contains("Error opening uuid generator"));
    std::vector<uint8_t> zero(20, 0);
    // b sends a type 45 message whose 20 bytes are all zero, then a type 2 message whose reply
    // (type 17) shows the earlier message was handled.
    ASSERT_TRUE(b.send(45, zero.data(), 20));
    ASSERT_TRUE(b.send(2, "", {1, 0, 0, 0, 0}));
    ASSERT_TRUE(b.waitFor(17));  // the forward has been handled by now
    ASSERT_TRUE(a.send(2, "", {2, 0, 0, 0, 0}));
    ASSERT_TRUE(a.waitFor(17));
    // Neither client receives the type 45, not even a, whose own uuid is the zero one.
    EXPECT_FALSE(a.waitFor(45, std::nullopt, 0));
    EXPECT_FALSE(b.waitFor(45, std::nullopt, 0));
    // The system root is reset and the temporary directory removed, so later tests see the normal
    // root.
    setSysRootForTesting("");
    rmdir(empty.c_str());
}

// Every place taken, newcomers from addresses that hold none: room comes
// from connections without a bound device first, the address holding the
// most giving its idlest first, so a client that uses a device keeps it
// (and the connection that holds it) while anyone else's idle one can go.
TEST(Connections, AConnectionHoldingABoundDeviceGivesWayLast) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // 32 places, taken when the list is made.
    rlimit low{64, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    InProcessServer server(std::map<std::string, std::string>{{"PingTimeout", "120"}});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(server.ok());
    ConnectionList& list = server.connectionList();
    // Connects from a chosen local address 127.0.0.host and sends a hello; if the hello fails, the
    // client is closed, so fd() below 0 marks a refused client.
    auto from = [&](uint32_t host, const std::string& name) {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(
            c->connect("127.0.0.1", server.port(), 10000, "127.0.0." + std::to_string(host)));
        if (!c->hello(name)) c->close();
        return c;
    };
    // One client, three connections, the first of them (heard from least
    // lately) holding a device.
    std::vector<std::unique_ptr<TestClient>> user;
    for (int i = 0; i < 3; ++i) user.push_back(from(2, "user" + std::to_string(i)));
    uint16_t holder = 0;
    // Finds user0's connection by client id under its identity lock and records its id as the
    // device holder.
    list.withFirst(
        [](Connection& c) {
            MutexLock identity(&c.identityMu);
            return strcmp(c.clientId, "user0") == 0;
        },
        [&](Connection& c) { holder = c.id; });
    ASSERT_NE(holder, 0);
    BindingRecord binding;
    // The binding id is drawn from the list's own id sequence, so it clashes with no connection id
    // in use.
    binding.bindingId = list.nextConnectionId();
    binding.connectionId = holder;
    binding.deviceAddress = 7;
    server.devices().bindings().add(binding);
    // The other places, one an address.
    std::vector<std::unique_ptr<TestClient>> others;
    // Hosts 10 to 38 give 29 more clients; together with the user's three, all 32 places are held.
    for (uint32_t host = 10; host < 39; ++host) {
        others.push_back(from(host, "other"));
        ASSERT_GE(others.back()->fd(), 0) << host;
    }
    // A fourth connection from an address that already holds places is refused, which also proves
    // the places are full.
    ASSERT_LT(from(2, "a fourth")->fd(), 0) << "the places are not all taken";

    std::vector<std::unique_ptr<TestClient>> newcomers;
    // Six newcomers from new addresses need six victims: the user's two connections without a
    // device, then the first four others.
    for (uint32_t host = 100; host < 106; ++host) {
        newcomers.push_back(from(host, "newcomer"));
        EXPECT_GE(newcomers.back()->fd(), 0) << host;
    }
    // The user's two without a device, then the others' idlest.
    EXPECT_TRUE(user[1]->waitClosed());
    EXPECT_TRUE(user[2]->waitClosed());
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(others[i]->waitClosed()) << i;
    // user0 still gets a type 17 reply carrying its own context words, so its connection, and the
    // binding checked next, survived.
    EXPECT_TRUE(user[0]->send(2, "", {1, 2, 3, 4, 5}));
    EXPECT_TRUE(user[0]->waitFor(17, Context{1, 2, 3, 4, 5}));
    EXPECT_TRUE(server.devices().bindings().ofDevice(7));
    // The server is stopped before the bindings are cleared.
    server.stop();
    server.devices().bindings().clear();
}

TEST(ReverseConnect, WorksForSocketsNumberedBeyondFdSetSize) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Making a descriptor number as high as 1500 needs a hard limit at least this large; the soft
    // limit is then raised to it.
    if (limit.rlim_max < 2048) GTEST_SKIP() << "descriptor limit too low";
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    LoopbackListener listener(1);
    ASSERT_TRUE(listener.ok());

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // dup3 places the socket at descriptor 1500, above FD_SETSIZE (1024 on glibc), so
    // connectWithTimeout must not rely on an fd_set.
    int high = dup3(s, 1500, O_CLOEXEC);
    close(s);
    ASSERT_EQ(high, 1500);
    // A result of 1 means connected; the refused connection below must give 0.
    EXPECT_EQ(connectWithTimeout(high, listener.address(), listener.addressLength()), 1);
    close(high);

    listener.close();  // nobody listens on that port any more
    int refused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connectWithTimeout(refused, listener.address(), listener.addressLength()), 0);
    close(refused);
}

}  // namespace
}  // namespace kestrun
