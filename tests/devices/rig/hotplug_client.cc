// hotplug-client: a client inside the rig guest for devices that come and
// go. Prints what it saw and "OK" at the end, or "FAIL ..." and exits 1.
//   hotplug-client PORT watch STOPFILE            prints "info ADDRESS STATE" per 16 until
//                                                 STOPFILE exists
//   hotplug-client PORT unplug ADDRESS N          binds, leaves N bulk IN requests pending,
//                                                 prints "pending"; then every request answered,
//                                                 7 before the 16 of the removal
//   hotplug-client PORT ignore ADDRESS VID PID SERIAL
//                                                 binds, ignores by 61; 7, the removal, then 79
//   hotplug-client PORT unignore TEXT ADDRESS     80, then waits for the device's 16 (available)
//   hotplug-client PORT autoprobe on|off          88 or 87, then a 78 round trip
//   hotplug-client PORT soak ADDRESS UDCFILE UDC CYCLES PID
//                                                 plug, bind, transfer, unplug mid-transfer
//   hotplug-client PORT zcsoak ADDRESS UDCFILE UDC CYCLES PID
//                                                 the same under zero copy: usbfs mappings are
//                                                 seen during the cycles and none is left after
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/devices/rig/rig_client.h"
#include "tests/support/temp_dir.h"

using namespace kestrun::rig;
using kestrun::testing::TestClient;
using kestrun::testing::TestMessage;

namespace {

constexpr int kWaitMs = 120000;

uint32_t infoAddress(const TestMessage& m) {
    return m.payload.size() >= 137 ? kestrun::getLe32(&m.payload[132]) : 0;
}
int infoState(const TestMessage& m) {
    return m.payload.size() >= 137 ? m.payload[136] : -1;
}

int watch(uint16_t port, const char* stopFile) {
    TestClient c;
    if (!c.connect("127.0.0.1", port, 20000) || !c.hello("rig-watch")) fail("connect");
    printf("watching\n");
    while (access(stopFile, F_OK) != 0) {
        std::optional<TestMessage> m = c.read(200);
        if (m && m->header.type == 16) printf("info %u %d\n", infoAddress(*m), infoState(*m));
    }
    printf("OK\n");
    return 0;
}

// Reads until the device's removal (16 with state 0) arrived, collecting
// replies of type 19 and the 7; fails on a time-out.
struct RemovalSeen {
    std::set<uint32_t> replies;
    bool unbound = false;
    bool unboundFirst = false;
};

RemovalSeen waitRemoval(Session& s, const std::set<uint32_t>& tags) {
    RemovalSeen seen;
    int64_t deadline = kestrun::testing::nowMs() + kWaitMs;
    for (;;) {
        if (kestrun::testing::nowMs() > deadline) fail("no removal");
        std::optional<TestMessage> m = s.client().read(1000);
        if (!m) continue;
        if (m->header.type == 19 && tags.count(m->header.context0.get()) != 0) {
            seen.replies.insert(m->header.context0.get());
        } else if (m->header.type == 7) {
            seen.unbound = true;
        } else if (m->header.type == 16 && infoAddress(*m) == s.address() && infoState(*m) == 0) {
            seen.unboundFirst = seen.unbound;
            // Replies of a removed device may still trail the removal.
            while (seen.replies.size() < tags.size()) {
                std::optional<TestMessage> r = s.client().read(10000);
                if (!r) break;
                if (r->header.type == 19 && tags.count(r->header.context0.get()) != 0) {
                    seen.replies.insert(r->header.context0.get());
                }
            }
            return seen;
        }
    }
}

int unplug(Session& s, int n) {
    if (s.bind("rig-unplug") != 1) fail("bind");
    Endpoints ep = s.bulkEndpoints();
    std::set<uint32_t> tags;
    // A loopback gadget answers IN only after OUT data: these stay pending.
    for (int i = 0; i < n; ++i) tags.insert(s.sendBulk(ep.bulkIn, 3, {}, 16384));
    printf("pending %d\n", n);
    RemovalSeen seen = waitRemoval(s, tags);
    printf("replies %zu of %d\n", seen.replies.size(), n);
    if (seen.replies.size() != tags.size()) fail("requests left unanswered");
    if (!seen.unboundFirst) fail("no 7 before the removal");
    printf("OK\n");
    return 0;
}

int ignore(Session& s, uint16_t vid, uint16_t pid, const char* serial) {
    if (s.bind("rig-ignore") != 1) fail("bind");
    std::vector<uint8_t> p(133, 0);
    kestrun::putLe16(&p[0], vid);
    kestrun::putLe16(&p[2], pid);
    p[4] = 1;
    strncpy(reinterpret_cast<char*>(&p[5]), serial, 127);
    s.sendSimple(61, p);
    RemovalSeen seen = waitRemoval(s, {});
    if (!seen.unboundFirst) fail("no 7 before the removal");
    s.client().send(78, nullptr, 0);
    std::optional<TestMessage> r = s.client().waitFor(79, std::nullopt, kWaitMs);
    if (!r) fail("no 79");
    printf("ignored %s\n", r->text().c_str());
    printf("OK\n");
    return 0;
}

int unignore(uint16_t port, const char* text, uint32_t address) {
    TestClient c;
    if (!c.connect("127.0.0.1", port, 20000) || !c.hello("rig-unignore")) fail("connect");
    c.send(80, text, static_cast<uint32_t>(strlen(text) + 1));
    int64_t deadline = kestrun::testing::nowMs() + kWaitMs;
    while (kestrun::testing::nowMs() < deadline) {
        std::optional<TestMessage> m = c.read(1000);
        if (m && m->header.type == 16 && infoAddress(*m) == address && infoState(*m) == 1) {
            printf("OK\n");
            return 0;
        }
    }
    fail("device %u not back", address);
}

int autoprobe(uint16_t port, const char* onOff) {
    TestClient c;
    if (!c.connect("127.0.0.1", port, 20000) || !c.hello("rig-autoprobe")) fail("connect");
    c.send(strcmp(onOff, "on") == 0 ? 88 : 87, nullptr, 0);
    // One dispatch thread per connection: once 79 is here, 87/88 is done.
    c.send(78, nullptr, 0);
    if (!c.waitFor(79, std::nullopt, kWaitMs)) fail("no 79");
    printf("OK\n");
    return 0;
}

void writeFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open %s", path);
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    if (n < 0 && !text.empty() && text != "\n") fail("write %s", path);
}

// Lines of /proc/PID/maps that map a usbfs node: kestrund's zero-copy buffers.
size_t countUsbfsMappings(const std::string& proc) {
    FILE* f = fopen((proc + "/maps").c_str(), "re");
    if (f == nullptr) fail("open %s/maps", proc.c_str());
    size_t n = 0;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, "/dev/bus/usb/") != nullptr) ++n;
    }
    fclose(f);
    return n;
}

// 0 when the directory cannot be read.
size_t countEntries(const std::string& dir) {
    return static_cast<size_t>(std::max(0, kestrun::testing::countEntries(dir)));
}

// Reads another connection's broadcasts until the device's removal (16 with
// state 0): kestrund sends it once the device's transfers are released.
void waitRemovalOn(TestClient& c, uint32_t address, int cycle) {
    int64_t deadline = kestrun::testing::nowMs() + kWaitMs;
    for (;;) {
        if (kestrun::testing::nowMs() > deadline) fail("cycle %d: no removal", cycle);
        std::optional<TestMessage> m = c.read(1000);
        if (m && m->header.type == 16 && infoAddress(*m) == address && infoState(*m) == 0) return;
    }
}

// Each cycle on a sourcesink gadget: plug (UDC bound), wait for the device,
// bind, transfer, unplug with requests in flight; every request must be answered and the removal
// seen. Thread and fd counts of kestrund are compared at the unplugged state.
// With zeroCopy (kestrund mapping every bulk buffer) requests must have been
// served from usbfs mappings, and once the reaper has seen them idle no
// mapping of the removed devices may be left.
int soak(uint16_t port, uint32_t address, const char* udcFile, const char* udc, int cycles,
         const char* pid, bool zeroCopy) {
    std::string proc = std::string("/proc/") + pid;
    size_t threads0 = countEntries(proc + "/task"), fds0 = countEntries(proc + "/fd");
    size_t maps0 = countUsbfsMappings(proc);
    printf("baseline threads %zu fds %zu usbfs mappings %zu\n", threads0, fds0, maps0);
    if (zeroCopy && maps0 != 0) fail("usbfs mappings before the first cycle");
    size_t answered = 0, sent = 0, mappedCycles = 0, mapsPeak = 0;
    std::optional<TestClient> watcher;
    if (zeroCopy) {
        watcher.emplace();
        if (!watcher->connect("127.0.0.1", port, 20000) || !watcher->hello("rig-soak-watch"))
            fail("watcher connect");
    }
    for (int i = 0; i < cycles; ++i) {
        Session s(port, address);
        s.connectOnly("rig-soak");
        writeFile(udcFile, udc);
        // The device is announced once admitted.
        int64_t deadline = kestrun::testing::nowMs() + kWaitMs;
        for (;;) {
            if (kestrun::testing::nowMs() > deadline) fail("cycle %d: device not announced", i);
            std::optional<TestMessage> m = s.client().read(1000);
            if (m && m->header.type == 16 && infoAddress(*m) == address && infoState(*m) == 1)
                break;
        }
        if (s.bindAgain() != 1) fail("cycle %d: bind", i);
        Endpoints ep = s.bulkEndpoints();
        std::vector<uint8_t> data(4096, 0);  // the sink checks for zeros
        Reply o = s.waitReply(19, s.sendBulk(ep.bulkOut, 3, data, 0));
        Reply in = s.waitReply(19, s.sendBulk(ep.bulkIn, 3, {}, 4096));
        if (o.status != 4096 || in.status != 4096) fail("cycle %d: transfer", i);
        // Large enough that some are still in flight when the unplug lands.
        std::set<uint32_t> tags;
        std::vector<uint8_t> big(1 << 20, 0);
        for (int k = 0; k < 4; ++k) {
            tags.insert(s.sendBulk(ep.bulkIn, 3, {}, 1 << 20));
            tags.insert(s.sendBulk(ep.bulkOut, 3, big, 0));
        }
        sent += tags.size() + 2;
        // Freed buffers stay mapped for 2 s at least: the 4096-byte pair's
        // are still there, and so are those of requests still in flight.
        size_t maps = countUsbfsMappings(proc);
        mapsPeak = std::max(mapsPeak, maps);
        if (maps != 0) ++mappedCycles;
        writeFile(udcFile, "\n");
        if (watcher) {
            // Replies left unread until the removal is done: those the
            // socket cannot take still hold their buffers when the device
            // goes, and must be unmapped once sent all the same.
            waitRemovalOn(*watcher, address, i);
        }
        RemovalSeen seen = waitRemoval(s, tags);
        if (seen.replies.size() != tags.size()) fail("cycle %d: requests left unanswered", i);
        if (!seen.unboundFirst) fail("cycle %d: no 7 before the removal", i);
        answered += seen.replies.size() + 2;
    }
    // Connections of the cycles are closed; kestrund takes them down once
    // their ping watchdog sees them gone.
    // The reaper unmaps an idle buffer on its second pass, 2 to 4 s after it
    // was freed.
    size_t threads1 = 0, fds1 = 0, maps1 = 0;
    for (int tries = 0; tries < 1800; ++tries) {
        threads1 = countEntries(proc + "/task");
        fds1 = countEntries(proc + "/fd");
        maps1 = countUsbfsMappings(proc);
        if (threads1 <= threads0 && fds1 <= fds0 && maps1 <= maps0) break;
        usleep(100000);
    }
    printf("cycles %d requests %zu answered %zu\n", cycles, sent, answered);
    printf("cycles with usbfs mappings %zu peak %zu\n", mappedCycles, mapsPeak);
    printf("after threads %zu fds %zu usbfs mappings %zu\n", threads1, fds1, maps1);
    if (threads1 != threads0 || fds1 != fds0) fail("threads or fds not back at the baseline");
    if (zeroCopy && mappedCycles == 0) fail("no request was served from a usbfs mapping");
    if (maps1 != maps0) fail("usbfs mappings left behind");
    printf("OK\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: hotplug-client PORT SCENARIO [ARGS]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto port = static_cast<uint16_t>(atoi(argv[1]));
    std::string scenario = argv[2];
    if (scenario == "watch" && argc > 3) return watch(port, argv[3]);
    if (scenario == "unignore" && argc > 4) {
        return unignore(port, argv[3], static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)));
    }
    if (scenario == "autoprobe" && argc > 3) return autoprobe(port, argv[3]);
    if ((scenario == "soak" || scenario == "zcsoak") && argc > 7) {
        return soak(port, static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)), argv[4], argv[5],
                    atoi(argv[6]), argv[7], scenario == "zcsoak");
    }
    if (argc < 4) fail("missing address");
    Session s(port, static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)));
    if (scenario == "unplug" && argc > 4) return unplug(s, atoi(argv[4]));
    if (scenario == "ignore" && argc > 6) {
        return ignore(s, static_cast<uint16_t>(strtoul(argv[4], nullptr, 16)),
                      static_cast<uint16_t>(strtoul(argv[5], nullptr, 16)), argv[6]);
    }
    fail("unknown scenario %s", scenario.c_str());
}
