// pools-client: two clients of kestrund inside the rig guest, one making the
// server's shared pools and queues busy, the other checking that its own
// requests are answered as when it is alone. Prints what it measured and
// "OK" at the end, or "FAIL ..." and exits 1.
//   pools-client PORT hungsync HUNG OTHER REQ COUNT
//       A holds HUNG (which leaves vendor request REQ unanswered) and sends
//       COUNT type-59 requests REQ; B then reads OTHER's device descriptor
//       with a 59 and must be answered while most of A's still wait. Every
//       answer A has by then is -1 (a time-out or a refusal).
//   pools-client PORT portstatus A B COUNT_A COUNT_B
//       A floods port status requests for A; meanwhile B's COUNT_B port
//       status requests for B, four at a time, are each answered 4.
//   pools-client PORT bindturns FLOODERS EACH HELD B MARKER KICKS LOG
//       FLOODERS connections each queue EACH unbinds of HELD (held by another
//       client; the OnDeviceKick script notes "[$KICKER_ID$]" in KICKS and
//       refuses): B's bind of B comes before most of them. Then the flooders
//       leave; once LOG shows them removed, none of theirs runs any more (a
//       bind of MARKER, served in turn, tells).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;
using kestrun::testing::nowMs;
using kestrun::testing::TestMessage;

namespace {

int32_t statusOf(const TestMessage& m) {
    return m.payload.size() >= 4 ? static_cast<int32_t>(kestrun::getLe32(m.payload.data())) : 0;
}

void bindOrFail(Session& s, const char* id) {
    int32_t r = s.bind(id);
    if (r != 1) fail("%s: bind of %u answered %d", id, s.address(), r);
}

int hungsync(uint16_t port, uint32_t hung, uint32_t other, uint8_t req, int count) {
    Session a(port, hung), b(port, other);
    bindOrFail(a, "pools-a");
    bindOrFail(b, "pools-b");
    for (int i = 0; i < count; ++i) a.sendSyncControl(0x40, req, 0, 0, 0, {});
    int answered = 0, otherStatus = 0, notFailed = 0;
    auto take = [&](const TestMessage& m) {
        if (m.header.type != 60) return;
        ++answered;
        if (statusOf(m) != -1) {
            ++notFailed;
            otherStatus = statusOf(m);
        }
    };
    // A's first answer is a refusal: what the pool keeps of A's is there.
    while (answered == 0) {
        std::optional<TestMessage> m = a.client().read(60000);
        if (!m) fail("A's 59s unanswered");
        take(*m);
    }
    const int64_t sentB = nowMs();
    Reply r = b.syncControl(0x80, 6, 0x0100, 0, 18, {});
    const int64_t waitedB = nowMs() - sentB;
    if (r.status != 18) fail("B's 59 answered %d", r.status);
    while (std::optional<TestMessage> m = a.client().read(0)) take(*m);
    printf("B answered 18 in %lld ms while A had %d of %d answered\n",
           static_cast<long long>(waitedB), answered, count);
    if (answered >= count / 2) fail("B's 59 waited behind A's");
    // Those beyond what the pool keeps are answered at once, as failed.
    const int beyond = count - 4 - 256;
    const int64_t start = nowMs();
    while (answered < beyond) {
        std::optional<TestMessage> m = a.client().read(60000);
        if (!m) fail("A had %d answers, %d expected at once", answered, beyond);
        take(*m);
    }
    printf("A had %d answered, %d of them not -1, %lld ms later\n", answered, notFailed,
           static_cast<long long>(nowMs() - start));
    if (notFailed != 0) fail("A's 59 answered %d", otherStatus);
    return 0;
}

int portstatus(uint16_t port, uint32_t addressA, uint32_t addressB, int countA, int countB) {
    Session a(port, addressA), b(port, addressB);
    bindOrFail(a, "pools-a");
    bindOrFail(b, "pools-b");
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    int goneA = 0, answeredA = 0;
    std::thread flood([&] {
        for (int i = 0; i < countA && !stop.load(); ++i) {
            a.sendRaw(20, {});
            sent = i + 1;
            // A reads what came now and then, as a client does.
            if (i % 256 == 0) {
                while (std::optional<TestMessage> m = a.client().read(0)) {
                    if (m->header.type != 21) continue;
                    ++answeredA;
                    if (statusOf(*m) == -19) ++goneA;
                }
            }
        }
    });
    const int64_t deadline = nowMs() + 120000;
    while (sent.load() < countA / 10) {
        if (nowMs() > deadline) fail("A's flood stalled at %d", sent.load());
        usleep(1000);
    }
    std::vector<uint32_t> window;
    int answeredB = 0, next = 0;
    while (answeredB < countB) {
        while (next < countB && window.size() < 4) {
            window.push_back(b.sendRaw(20, {}));
            ++next;
        }
        Reply r = b.waitReply(21, window.front());
        window.erase(window.begin());
        if (r.status != 4) fail("B's port status %d answered %d", answeredB, r.status);
        ++answeredB;
    }
    int sentWhenDone = sent.load();
    stop = true;
    flood.join();
    // A's answers, for the figures: the -19s are those its share refused.
    while (answeredA < sent.load()) {
        std::optional<TestMessage> m = a.client().read(60000);
        if (!m) fail("A had %d of %d answered", answeredA, sent.load());
        if (m->header.type != 21) continue;
        ++answeredA;
        if (statusOf(*m) == -19) ++goneA;
    }
    printf("B's %d answered 4 while A sent %d; of A's %d, %d were answered -19\n", countB,
           sentWhenDone, answeredA, goneA);
    return 0;
}

size_t lines(const char* path, size_t* empty) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    *empty = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line == "[]") ++*empty;
    }
    return n;
}

size_t occurrences(const char* path, const std::string& what) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

int bindturns(uint16_t port, int flooders, int each, uint32_t held, uint32_t addressB,
              uint32_t marker, const char* kicks, const char* log) {
    // The holder stays bound throughout: its kicks are refused, and it
    // answers its pings while the others run.
    Session holder(port, held);
    bindOrFail(holder, "pools-holder");
    kestrun::testing::PingAnswerer holderAnswers(&holder.client());
    const std::string removed = "successfully removed";
    const size_t removedBefore = occurrences(log, removed);
    std::vector<std::unique_ptr<Session>> flood;
    for (int i = 0; i < flooders; ++i) {
        flood.push_back(std::make_unique<Session>(port, held));
        flood.back()->connectOnly(("pools-flood" + std::to_string(i)).c_str());
    }
    for (int j = 0; j < each; ++j) {
        for (auto& f : flood) f->sendRaw(35, {});
    }
    // The flooders stay until B is bound, however long that takes.
    std::vector<std::unique_ptr<kestrun::testing::PingAnswerer>> answerers;
    for (auto& f : flood) {
        answerers.push_back(std::make_unique<kestrun::testing::PingAnswerer>(&f->client()));
    }
    Session b(port, addressB);
    bindOrFail(b, "pools-b");
    size_t empty = 0;
    size_t before = lines(kicks, &empty);
    const int total = flooders * each;
    printf("B bound after %zu of %d queued kicks\n", before, total);
    if (before >= static_cast<size_t>(total / 2)) fail("B's bind waited behind the flood");

    answerers.clear();
    for (auto& f : flood) f->client().close();
    const int64_t deadline = nowMs() + 300000;
    while (occurrences(log, removed) < removedBefore + static_cast<size_t>(flooders)) {
        if (nowMs() > deadline) fail("the flooders were not removed");
        usleep(20000);
    }
    const size_t atRemoval = lines(kicks, &empty);
    // Served in turn: behind one of each removed connection's requests, had
    // they been left.
    b.client().send(25, nullptr, 0, {}, marker);
    if (!b.client().waitFor(39, std::nullopt, 120000)) fail("no bind reply for the marker");
    size_t after = lines(kicks, &empty);
    printf(
        "%zu kicks of %d run (%zu when the flooders were removed), %zu for a connection that "
        "was gone\n",
        after, total, atRemoval, empty);
    if (empty != 0) fail("a removed connection's unbind ran");
    if (atRemoval >= static_cast<size_t>(total)) fail("nothing was left to drop at the removals");
    // At most the one under way when the last removal began.
    if (after > atRemoval + 1) fail("%zu unbinds ran after the removals", after - atRemoval);
    if (holderAnswers.closed()) fail("the holder was removed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pools-client PORT SCENARIO ARGS\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint16_t port = static_cast<uint16_t>(atoi(argv[1]));
    std::string scenario = argv[2];
    auto number = [&](int i) { return static_cast<uint32_t>(strtoul(argv[i], nullptr, 0)); };
    int rc;
    if (scenario == "hungsync" && argc == 7) {
        rc = hungsync(port, number(3), number(4), static_cast<uint8_t>(number(5)),
                      static_cast<int>(number(6)));
    } else if (scenario == "portstatus" && argc == 7) {
        rc = portstatus(port, number(3), number(4), static_cast<int>(number(5)),
                        static_cast<int>(number(6)));
    } else if (scenario == "bindturns" && argc == 10) {
        rc = bindturns(port, static_cast<int>(number(3)), static_cast<int>(number(4)), number(5),
                       number(6), number(7), argv[8], argv[9]);
    } else {
        fail("unknown scenario or arguments: %s", scenario.c_str());
    }
    if (rc == 0) printf("OK\n");
    return rc;
}
