// bind-client: a client inside the rig guest that binds one device through
// kestrund on the guest's loopback and drives it. One scenario per run; it
// prints what it checked and "OK" at the end, or "FAIL ..." and exits 1.
//   bind-client PORT ADDRESS loopback SIZE...      bulk OUT then IN, compared
//   bind-client PORT ADDRESS descriptors SYSFSDIR   GET_DESCRIPTOR by 13 and 59
//   bind-client PORT ADDRESS nonholder              a second client gets -19
//   bind-client PORT ADDRESS msc IMAGE              BOT read, stall, clear halt
//   bind-client PORT ADDRESS reset                  22 and 51, then a transfer
//   bind-client PORT ADDRESS hid HIDG               interrupt IN of a report
//   bind-client PORT ADDRESS uas                    streams on QEMU's usb-uas
//   bind-client PORT ADDRESS hold FILE              binds, waits for FILE, exits
//   bind-client PORT ADDRESS password               stored passwords reach the script
//   bind-client PORT ADDRESS bindresult             prints the bind result only
//   bind-client PORT ADDRESS share HID HID2 FILE    another client leaves an 8-byte interrupt
//                                                   IN waiting on the idle HID gadget at HID:
//                                                   this one's 16 MiB OUT and IN in flight
//                                                   together come whole; then it and a third
//                                                   client on HID2 fill their shares with INs
//                                                   and this one's 1 MiB INs come whole; the
//                                                   others unbind, it prints "unbound" and
//                                                   all stay until FILE exists
//   bind-client PORT ADDRESS handback ROUNDS        a bulk IN left in flight by an unbind
//   bind-client PORT ADDRESS zcqueue HOW N FILE     N loopback rounds of 1 MiB whose replies
//                                                   it does not read, one IN more left in
//                                                   flight, then an unbind (HOW unbind) or an
//                                                   ignore by the device's ids (ignore);
//                                                   prints "sent", reads once FILE exists:
//                                                   every request answered once, and the 7
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;

namespace {

int loopback(Session& s, int argc, char** argv) {
    Endpoints ep = s.bulkEndpoints();
    for (int i = 0; i < argc; ++i) {
        uint32_t size = static_cast<uint32_t>(strtoul(argv[i], nullptr, 0));
        s.loopbackRound(ep, size, i);
        printf("loopback %u ok\n", size);
    }
    return 0;
}

int descriptors(Session& s, const char* sysfsDir) {
    std::ifstream f(std::string(sysfsDir) + "/descriptors", std::ios::binary);
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), {});
    if (want.size() < 18 + 9) fail("sysfs descriptors too short");
    uint16_t total = static_cast<uint16_t>(want[18 + 2] | (want[18 + 3] << 8));
    // Device descriptor, then the first configuration, by both requests.
    struct Ask {
        uint16_t value;
        uint16_t length;
        size_t offset;
    } asks[] = {{0x0100, 18, 0}, {0x0200, total, 18}};
    for (const Ask& a : asks) {
        Reply r13 = s.control(0x80, 6, a.value, 0, a.length, {});
        Reply r59 = s.syncControl(0x80, 6, a.value, 0, a.length, {});
        if (r13.status != 0 || r13.actual != a.length)
            fail("13: status %d actual %d", r13.status, r13.actual);
        if (r59.status != a.length) fail("59: status %d", r59.status);
        if (memcmp(r13.data.data(), &want[a.offset], a.length) != 0)
            fail("13 data differs from sysfs");
        if (memcmp(r59.data.data(), &want[a.offset], a.length) != 0)
            fail("59 data differs from sysfs");
        printf("descriptor 0x%04x %u bytes equal sysfs\n", a.value, a.length);
    }
    return 0;
}

int nonholder(Session& s) {
    Endpoints ep = s.bulkEndpoints();
    Session other(s.port(), s.address());
    other.connectOnly("rig-other");
    std::vector<uint8_t> one(64, 0x5a);
    uint32_t c = other.sendControl(0x80, 6, 0x0100, 0, 18, {});
    Reply r = other.waitReply(14, c);
    if (r.status != -19) fail("13 from another client: %d", r.status);
    uint32_t b = other.sendBulk(ep.bulkOut, 3, one, 0);
    r = other.waitReply(19, b);
    if (r.status != -19) fail("18 from another client: %d", r.status);
    uint32_t t = other.sendSimple(22, {});
    r = other.waitReply(23, t);
    if (r.status != -19) fail("22 from another client: %d", r.status);
    printf("another client refused -19\n");
    // The holder still drives it.
    Reply mine = s.control(0x80, 6, 0x0100, 0, 18, {});
    if (mine.status != 0 || mine.actual != 18) fail("holder after refusals: %d", mine.status);
    return 0;
}

std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) {
    std::vector<uint8_t> c(31, 0);
    memcpy(&c[0], "USBC", 4);
    kestrun::putLe32(&c[4], tag);  // the bulk-only transport is little-endian too
    kestrun::putLe32(&c[8], length);
    c[12] = in ? 0x80 : 0;
    c[14] = static_cast<uint8_t>(cdb.size());
    memcpy(&c[15], cdb.data(), cdb.size());
    return c;
}

int msc(Session& s, const char* image) {
    Endpoints ep = s.bulkEndpoints();
    std::ifstream f(image, std::ios::binary);
    std::vector<uint8_t> want(4096);
    f.seekg(512 * 8);
    f.read(reinterpret_cast<char*>(want.data()), 4096);
    // The first command after the capture's reset meets a unit attention:
    // TEST UNIT READY and REQUEST SENSE take it away.
    for (uint32_t tag = 10; tag < 12; ++tag) {
        bool sense = tag == 11;
        std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
        std::vector<uint8_t> rs = {0x03, 0, 0, 0, 18, 0};
        Reply c = s.bulk(ep.bulkOut, cbw(tag, sense ? 18 : 0, true, sense ? rs : tur), 0);
        if (c.status != 31) fail("CBW %u: %d", tag, c.status);
        if (sense) {
            Reply d = s.bulk(ep.bulkIn, {}, 18);
            if (d.status == -32) (void)s.waitReply(27, s.sendSimple(26, word(ep.bulkIn)));
        }
        Reply csw = s.bulk(ep.bulkIn, {}, 13);
        if (csw.status != 13) fail("CSW %u: %d", tag, csw.status);
    }
    // READ(10) of 8 blocks from block 8.
    std::vector<uint8_t> cdb = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
    Reply r = s.bulk(ep.bulkOut, cbw(1, 4096, true, cdb), 0);
    if (r.status != 31) fail("CBW: %d", r.status);
    r = s.bulk(ep.bulkIn, {}, 4096);
    if (r.status != 4096 || memcmp(r.data.data(), want.data(), 4096) != 0)
        fail("READ(10) data: %d", r.status);
    r = s.bulk(ep.bulkIn, {}, 13);
    if (r.status != 13 || memcmp(r.data.data(), "USBS", 4) != 0 || r.data[12] != 0) fail("CSW");
    printf("msc READ(10) 4096 bytes equal the image\n");
    // The host halts bulk IN (SET_FEATURE ENDPOINT_HALT): the next IN
    // transfer stalls until the halt is cleared.
    Reply sf = s.control(0x02, 3, 0, ep.bulkIn, 0, {});
    if (sf.status != 0) fail("SET_FEATURE(ENDPOINT_HALT): %d", sf.status);
    r = s.bulk(ep.bulkIn, {}, 512);
    if (r.status != -32) fail("expected a stall, got %d", r.status);
    uint32_t t = s.sendSimple(26, word(ep.bulkIn));
    Reply ch = s.waitReply(27, t);
    if (ch.status != 0) fail("clear halt: %d", ch.status);
    r = s.bulk(ep.bulkOut, cbw(2, 4096, true, cdb), 0);
    if (r.status != 31) fail("CBW 2: %d", r.status);
    r = s.bulk(ep.bulkIn, {}, 4096);
    if (r.status != 4096 || memcmp(r.data.data(), want.data(), 4096) != 0)
        fail("READ after clear halt: %d", r.status);
    r = s.bulk(ep.bulkIn, {}, 13);
    if (r.status != 13 || memcmp(r.data.data(), "USBS", 4) != 0 || r.data[12] != 0)
        fail("CSW after clear halt: %d", r.status);
    printf("stall then clear halt ok\n");
    return 0;
}

int reset(Session& s) {
    uint32_t t = s.sendSimple(22, {});
    Reply r = s.waitReply(23, t);
    if (r.status != 0) fail("reset: %d", r.status);
    t = s.sendSimple(51, {1, 1, 0});
    r = s.waitReply(23, t);
    if (r.status != 0) fail("reset and restore: %d", r.status);
    Reply d = s.control(0x80, 6, 0x0100, 0, 18, {});
    if (d.status != 0 || d.actual != 18) fail("transfer after reset: %d", d.status);
    Endpoints ep = s.bulkEndpoints();
    std::vector<uint8_t> data(512, 0x33);
    uint32_t out = s.sendBulk(ep.bulkOut, 3, data, 0);
    uint32_t in = s.sendBulk(ep.bulkIn, 3, {}, 512);
    if (s.waitReply(19, out).status != 512 || s.waitReply(19, in).status != 512)
        fail("bulk after restore");
    printf("reset and reset-and-restore ok\n");
    return 0;
}

int hid(Session& s, const char* hidg) {
    Endpoints ep = s.bulkEndpoints();
    if (ep.intIn == 0) fail("no interrupt IN endpoint");
    uint32_t in = s.sendBulk(ep.intIn, 1, {}, 8);
    std::string cmd = std::string("printf '\\001\\000\\004\\005\\006\\000\\000\\000' > ") + hidg;
    if (system(cmd.c_str()) != 0) fail("writing the report");
    Reply r = s.waitReply(19, in);
    const uint8_t want[8] = {1, 0, 4, 5, 6, 0, 0, 0};
    if (r.status != 8 || memcmp(r.data.data(), want, 8) != 0) fail("interrupt IN: %d", r.status);
    printf("hid interrupt IN 8 bytes ok\n");
    return 0;
}

// UAS on QEMU's usb-uas: the alternate setting of protocol 0x62, its pipes
// found by their
// pipe-usage descriptors, streams allocated on the status and data pipes,
// an INQUIRY carried by stream transfers, streams freed.
int uas(Session& s) {
    const std::vector<uint8_t>& d = s.descriptors();
    uint8_t pipes[5] = {};
    bool inUas = false;
    int uasAlt = -1;
    uint8_t lastEp = 0;
    for (size_t i = 18; i + 2 <= d.size() && d[i] >= 2; i += d[i]) {
        if (d[i + 1] == 4) {
            inUas = d[i + 7] == 0x62;
            if (inUas) uasAlt = d[i + 3];
        }
        if (d[i + 1] == 5 && inUas) lastEp = d[i + 2];
        if (d[i + 1] == 0x24 && inUas && d[i + 2] >= 1 && d[i + 2] <= 4) pipes[d[i + 2]] = lastEp;
    }
    uint8_t cmd = pipes[1], status = pipes[2], dataIn = pipes[3], dataOut = pipes[4];
    if (!cmd || !status || !dataIn || !dataOut) fail("no UAS pipes");
    Reply si = s.control(0x01, 11, static_cast<uint16_t>(uasAlt), 0, 0, {});
    if (si.status != 0) fail("SET_INTERFACE alt %d: %d", uasAlt, si.status);
    std::vector<uint8_t> alloc = word(16);
    std::vector<uint8_t> count = word(3);
    alloc.insert(alloc.end(), count.begin(), count.end());
    alloc.push_back(status);
    alloc.push_back(dataIn);
    alloc.push_back(dataOut);
    Reply as = s.waitReply(71, s.sendSimple(70, alloc));
    if (as.status <= 0) fail("alloc streams: %d", as.status);
    printf("streams allocated: %d\n", as.status);
    // Stream id = tag 1 on the data-in and status pipes, then the command.
    uint32_t in = s.sendBulk(dataIn, 3, {}, 36, 74, 1);
    uint32_t st = s.sendBulk(status, 3, {}, 64, 74, 1);
    std::vector<uint8_t> iu(32, 0);
    iu[0] = 0x01;
    iu[3] = 1;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    memcpy(&iu[16], inquiry, 6);
    Reply c = s.bulk(cmd, iu, 0);
    if (c.status != 32) fail("command IU: %d", c.status);
    Reply ri = s.waitReply(19, in);
    Reply rs = s.waitReply(19, st);
    if (ri.status != 36 || memcmp(&ri.data[8], "QEMU", 4) != 0) fail("INQUIRY data: %d", ri.status);
    if (rs.status < 8 || rs.data[0] != 0x03 || rs.data[3] != 1 || rs.data[6] != 0)
        fail("sense IU: %d", rs.status);
    printf("INQUIRY over streams ok\n");
    std::vector<uint8_t> freeing = word(0);
    freeing.insert(freeing.end(), count.begin(), count.end());
    freeing.push_back(status);
    freeing.push_back(dataIn);
    freeing.push_back(dataOut);
    Reply fs = s.waitReply(73, s.sendSimple(72, freeing));
    if (fs.status != 0) fail("free streams: %d", fs.status);
    return 0;
}

// Bulk IN the loopback gadget never answers (nothing was sent to it), then
// an unbind that hands the device to the kernel: the transfer is answered,
// and the device binds again, round after round. Releasing the interface
// kills its URBs and the reaper, still running, answers them -108; what is
// left at the hand-back's close is answered -19.
int handback(Session& s, int rounds) {
    Endpoints ep = s.bulkEndpoints();
    for (int round = 0; round < rounds; ++round) {
        if (round > 0 && s.bindAgain() != 1) fail("bind %d", round);
        uint32_t in = s.sendBulk(ep.bulkIn, 3, {}, 16u << 20);
        s.unbind();
        Reply r = s.waitReply(19, in, 30000);
        if (r.status != -19 && r.status != -108) fail("IN left in flight answered %d", r.status);
        printf("round %d: IN left in flight answered %d\n", round, r.status);
    }
    return 0;
}

// Replies queued to a reader that does not read, while the device leaves the
// client: with zero copy each IN reply is a usbfs mapping. The reads come
// only once FILE exists (the test looks at the device and kestrund first).
int zcqueue(Session& s, const std::string& how, int rounds, const char* file) {
    // A small window, so that the replies wait in kestrund rather than in
    // this socket's buffer (the server's send buffer still takes its share).
    int window = 64 << 10;
    (void)setsockopt(s.client().fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    Endpoints ep = s.bulkEndpoints();
    constexpr uint32_t kSize = 1u << 20;
    std::vector<uint8_t> data(kSize);
    // Incompressible, so that the frames stay as large as the replies.
    uint32_t x = 2463534242u;
    for (uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    std::map<uint32_t, int> answers;
    for (int i = 0; i < rounds; ++i) {
        answers[s.sendBulk(ep.bulkOut, 3, data, 0)] = 0;
        answers[s.sendBulk(ep.bulkIn, 3, {}, kSize)] = 0;
    }
    // Nothing is sent for this one: it is in flight when the device goes.
    answers[s.sendBulk(ep.bulkIn, 3, {}, kSize)] = 0;
    if (how == "unbind") {
        s.sendSimple(35, {});
    } else {
        // By vendor and product (the serial flag clear).
        std::vector<uint8_t> p(133, 0);
        memcpy(&p[0], &s.descriptors()[8], 4);
        s.sendSimple(61, p);
    }
    printf("sent %zu\n", answers.size());
    while (access(file, F_OK) != 0) usleep(20000);
    bool unbound = false;
    size_t answered = 0, succeeded = 0;
    const int64_t deadline = kestrun::testing::nowMs() + 120000;
    while (answered < answers.size() || !unbound) {
        if (kestrun::testing::nowMs() > deadline) fail("%zu answered, 7 %d", answered, unbound);
        std::optional<kestrun::testing::TestMessage> m = s.client().read(1000);
        if (!m) continue;
        if (m->header.type == 7) unbound = true;
        if (m->header.type != 19) continue;
        auto it = answers.find(m->header.context0.get());
        if (it == answers.end()) continue;
        if (++it->second > 1) fail("request %u answered twice", it->first);
        ++answered;
        int32_t status = 0;
        if (m->payload.size() >= 4)
            status = static_cast<int32_t>(kestrun::getLe32(m->payload.data()));
        if (status >= 0) ++succeeded;
    }
    // A round trip behind them: a second answer would have come before it.
    s.client().send(78, nullptr, 0);
    for (;;) {
        std::optional<kestrun::testing::TestMessage> m = s.client().read(60000);
        if (!m) fail("no 79");
        if (m->header.type == 79) break;
        if (m->header.type == 19 && answers.count(m->header.context0.get()) != 0) {
            fail("request %u answered twice", m->header.context0.get());
        }
    }
    printf("answered %zu once each, %zu succeeded\n", answered, succeeded);
    return 0;
}

// Leaves interrupt INs waiting on the idle HID gadget a holds, big ones of
// 2 MiB first, then small ones of smallSize to fill what they leave, and
// returns how many were answered at once. The refused big ones' replies
// (their whole data area) must stay below what a connection may have queued.
// A control request carried out behind them on the same device marks when
// every IN has been submitted or refused; the refused ones' replies are read
// on the way, so that they do not pile up.
int leaveWaiting(Session& a, int big, int small, uint32_t smallSize) {
    Endpoints aep = a.bulkEndpoints();
    if (aep.intIn == 0) fail("no interrupt IN endpoint");
    for (int i = 0; i < big + small; ++i)
        a.sendBulk(aep.intIn, 1, {}, i < big ? 2u << 20 : smallSize);
    uint32_t barrier = a.sendControl(0x80, 6, 0x0100, 0, 18, {});
    int refused = 0;
    for (;;) {
        auto m = a.client().read(60000);
        if (!m) fail("no reply to the barrier");
        if (m->header.type == 14 && m->header.context0.get() == barrier) break;
        if (m->header.type == 19) {
            const auto status = static_cast<int32_t>(kestrun::getLe32(m->payload.data()));
            printf("waiting IN answered %d\n", status);
            ++refused;
        }
    }
    return refused;
}

// usbfs memory is shared by every device: other clients' INs waiting on idle
// devices must leave room for this one's transfers. A mouse-sized IN waiting
// elsewhere leaves it an OUT and an IN of 16 MiB in flight together; two
// clients that leave as many INs waiting as they may (more than
// usbfs_memory_mb in all, each filling its share to the last small IN) still
// leave it 1 MiB INs.
int share(Session& b, uint32_t hidAddress, uint32_t hid2Address, const char* file) {
    Endpoints ep = b.bulkEndpoints();
    if (ep.bulkIn == 0 || ep.bulkOut == 0) fail("no bulk endpoints");
    Session a(b.port(), hidAddress);
    if (a.bind("rig-waiting") != 1) fail("bind of the HID gadget");
    if (leaveWaiting(a, 0, 1, 8) != 0) fail("the mouse's IN was refused");
    constexpr uint32_t kBig = 16u << 20;
    uint32_t out = b.sendBulk(ep.bulkOut, 3, std::vector<uint8_t>(kBig), 0);
    uint32_t in = b.sendBulk(ep.bulkIn, 3, {}, kBig);
    Reply ro = b.waitReply(19, out);
    Reply ri = b.waitReply(19, in);
    if (ro.status != static_cast<int32_t>(kBig)) fail("OUT %u answered %d", kBig, ro.status);
    if (ri.status != static_cast<int32_t>(kBig)) fail("IN %u answered %d", kBig, ri.status);
    printf("OUT and IN of %u in flight together whole\n", kBig);

    printf("waiting INs in, %d answered at once\n", leaveWaiting(a, 24, 160, 16u << 10));
    Session c(b.port(), hid2Address);
    if (c.bind("rig-waiting-too") != 1) fail("bind of the second HID gadget");
    printf("second client's waiting INs in, %d answered at once\n",
           leaveWaiting(c, 12, 160, 16u << 10));
    constexpr uint32_t kMiB = 1u << 20;
    uint32_t ins[2];
    for (uint32_t& t : ins) t = b.sendBulk(ep.bulkIn, 3, {}, kMiB);
    for (uint32_t t : ins) {
        Reply r = b.waitReply(19, t);
        if (r.status != static_cast<int32_t>(kMiB)) fail("bulk IN %u answered %d", kMiB, r.status);
    }
    printf("bulk INs of %u whole\n", kMiB);
    // The unbinds cancel the waiting INs; their replies are not read.
    a.sendSimple(35, {});
    c.sendSimple(35, {});
    printf("unbound\n");
    while (access(file, F_OK) != 0) usleep(20000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bind-client PORT ADDRESS SCENARIO [ARGS]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    uint32_t address = static_cast<uint32_t>(strtoul(argv[2], nullptr, 10));
    std::string scenario = argv[3];
    Session s(port, address);
    if (scenario == "password") {
        // Two passwords before a bind: the script sees the second; the next
        // bind, with none set, sees an empty one.
        s.connectOnly("rig-client");
        s.setPassword("first");
        s.setPassword("second");
        if (s.bindAgain() != 1) fail("first bind");
        s.unbind();
        if (s.bindAgain() != 1) fail("second bind");
        printf("OK\n");
        return 0;
    }
    int32_t bound = s.bind("rig-client");
    printf("bind result %d\n", bound);
    if (scenario == "bindresult") return 0;
    if (bound != 1) fail("bind answered %d", bound);
    int rc = 0;
    if (scenario == "loopback") {
        rc = loopback(s, argc - 4, argv + 4);
    } else if (scenario == "descriptors" && argc > 4) {
        rc = descriptors(s, argv[4]);
    } else if (scenario == "nonholder") {
        rc = nonholder(s);
    } else if (scenario == "msc" && argc > 4) {
        rc = msc(s, argv[4]);
    } else if (scenario == "reset") {
        rc = reset(s);
    } else if (scenario == "hid" && argc > 4) {
        rc = hid(s, argv[4]);
    } else if (scenario == "handback" && argc > 4) {
        rc = handback(s, atoi(argv[4]));
    } else if (scenario == "zcqueue" && argc > 6) {
        rc = zcqueue(s, argv[4], atoi(argv[5]), argv[6]);
    } else if (scenario == "share" && argc > 6) {
        rc = share(s, static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)),
                   static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)), argv[6]);
    } else if (scenario == "uas") {
        rc = uas(s);
    } else if (scenario == "hold" && argc > 4) {
        printf("holding\n");
        while (access(argv[4], F_OK) != 0) usleep(20000);
    } else {
        fail("unknown scenario %s", scenario.c_str());
    }
    if (rc == 0) printf("OK\n");
    return rc;
}
