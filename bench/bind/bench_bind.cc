// bench-bind: kestrund's side of the bind benchmark, run in the rig guest
// beside kestrund. Binds a SourceSink gadget, then moves MiB mebibytes each
// way in transfers of SIZE bytes with DEPTH requests outstanding, and times
// the control round trip (GET_DESCRIPTOR by type 13, average of 200).
//   bench-bind PORT ADDRESS MiB SIZE DEPTH
// Prints "OUT <MB/s>", "IN <MB/s>" and "control <ms>" lines.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double stream(Session& s, uint8_t endpoint, bool in, uint64_t total, uint32_t size, int depth) {
    std::vector<uint8_t> out(in ? 0 : size, 0);
    uint64_t count = total / size;
    std::deque<uint32_t> pending;
    uint64_t sent = 0, done = 0;
    double t0 = now();
    while (done < count) {
        while (sent < count && pending.size() < static_cast<size_t>(depth)) {
            pending.push_back(s.sendBulk(endpoint, 3, out, in ? size : 0));
            ++sent;
        }
        Reply r = s.waitReply(19, pending.front());
        pending.pop_front();
        if (r.status != static_cast<int32_t>(size)) fail("transfer answered %d", r.status);
        ++done;
    }
    return static_cast<double>(count * size) / (now() - t0) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: bench-bind PORT ADDRESS MiB SIZE DEPTH\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Session s(static_cast<uint16_t>(atoi(argv[1])),
              static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
    uint64_t total = strtoull(argv[3], nullptr, 10) << 20;
    uint32_t size = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
    int depth = atoi(argv[5]);
    int32_t bound = s.bind("bench");
    if (bound != 1) fail("bind answered %d", bound);
    Endpoints ep = s.bulkEndpoints();
    printf("OUT %.1f\n", stream(s, ep.bulkOut, false, total, size, depth));
    printf("IN %.1f\n", stream(s, ep.bulkIn, true, total, size, depth));
    const int rounds = 200;
    double t0 = now();
    for (int i = 0; i < rounds; ++i) {
        Reply r = s.control(0x80, 6, 0x0100, 0, 18, {});
        if (r.status != 0 || r.actual != 18) fail("control answered %d", r.status);
    }
    printf("control %.3f\n", (now() - t0) * 1e3 / rounds);
    // Unbind before the next run binds again (a dropped connection is only
    // removed once its ping watchdog gives up).
    s.client().send(35, nullptr, 0, {}, s.address());
    if (!s.client().waitFor(7, std::nullopt, 60000)) fail("no MSG_DEVICE_UNBOUND");
    return 0;
}
