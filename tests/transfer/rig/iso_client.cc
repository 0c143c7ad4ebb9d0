// iso-client: binds one device through kestrund on the guest's loopback and
// drives its isochronous endpoints with requests 36 and 77. One scenario per
// run; it prints what it checked and "OK" at the end, or "FAIL ..." and
// exits 1.
//   iso-client PORT ADDRESS in TYPE N       the usbredir device's iso IN 0x83
//   iso-client PORT ADDRESS out TYPE N      its iso OUT 0x03: "sent" line to compare
//   iso-client PORT ADDRESS anyout N        the first iso OUT endpoint found
//   iso-client PORT ADDRESS inflight N      iso IN left in flight: prints INFLIGHT,
//                                           then the reply's status, which must fail
//   iso-client PORT ADDRESS hold N          the same, which must succeed
//   iso-client PORT ADDRESS bulk SIZE...    the first bulk pair as a loopback, compared
//   iso-client PORT ADDRESS synchang N unbind|unplug
//                                           N synchronous controls (59) of the usbredir
//                                           device's vendor request 0x5A, which it is
//                                           told never to answer; prints QUEUED, then
//                                           unbinds at once ("unbound after MS") or waits
//                                           for the device's removal ("removed"); every
//                                           one must be answered once, -19 or -1
// The usbredir device's iso IN packets carry a 32-bit sequence number, then
// byte i = (seq + i) & 0xff; a packet it fails has an error status and no data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/devices/rig/rig_client.h"

using namespace kestrun::rig;

namespace {

constexpr uint32_t kPacket = 256;  // alt setting 1 of the usbredir device

// CRC-32 (the zlib one, as the usbredir device counts what it receives).
uint32_t crc32Of(const uint8_t* data, size_t length) {
    uint32_t c = 0xffffffff;
    for (size_t i = 0; i < length; ++i) {
        c ^= data[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    return ~c;
}

struct IsoReply {
    uint8_t type = 0;
    int32_t status = 0;
    int32_t errors = 0;
    std::vector<uint32_t> lengths, actual;
    std::vector<int32_t> statuses;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> isoRequest(uint8_t endpoint, uint32_t n, uint32_t packet,
                                const std::vector<uint8_t>& out) {
    std::vector<uint8_t> p(17 + 12 * n, 0);
    p[0] = endpoint;
    kestrun::putLe32(&p[5], n * packet);
    kestrun::putLe32(&p[13], n);
    for (uint32_t k = 0; k < n; ++k) kestrun::putLe32(&p[17 + 12 * k], packet);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

// A failed transfer is answered 37 whichever type was asked for.
IsoReply waitIso(Session& s, uint8_t type, uint32_t tag, uint32_t n, int timeoutMs = 60000) {
    const uint8_t reply = type == 36 ? 37 : 76;
    const int64_t until = kestrun::testing::nowMs() + timeoutMs;
    std::optional<kestrun::testing::TestMessage> m;
    while (!m && kestrun::testing::nowMs() < until) {
        m = s.client().waitFor(reply, kestrun::testing::Context{tag, 0, 0, 0, 0}, 50);
        if (!m && reply != 37)
            m = s.client().waitFor(37, kestrun::testing::Context{tag, 0, 0, 0, 0}, 50);
    }
    if (!m) fail("no reply to %u", type);
    IsoReply r;
    r.type = m->header.type;
    const std::vector<uint8_t>& p = m->payload;
    if (p.size() < 12 + 12 * size_t{n}) fail("reply of %zu bytes for %u packets", p.size(), n);
    r.status = static_cast<int32_t>(kestrun::getLe32(&p[0]));
    r.errors = static_cast<int32_t>(kestrun::getLe32(&p[4]));
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* d = &p[12 + 12 * k];
        r.lengths.push_back(kestrun::getLe32(d));
        r.actual.push_back(kestrun::getLe32(d + 4));
        r.statuses.push_back(static_cast<int32_t>(kestrun::getLe32(d + 8)));
    }
    r.data.assign(p.begin() + 12 + 12 * n, p.end());
    return r;
}

void setAlt(Session& s, uint16_t interface, uint16_t alt) {
    Reply r = s.control(0x01, 11, alt, interface, 0, {});
    if (r.status != 0) fail("SET_INTERFACE %u alt %u: %d", interface, alt, r.status);
}

// One packet's bytes as the usbredir device sends them.
void checkPacket(const uint8_t* d, uint32_t length, uint32_t k) {
    if (length < 4) fail("packet %u: %u bytes", k, length);
    uint32_t seq;
    memcpy(&seq, d, 4);
    for (uint32_t i = 4; i < length; ++i) {
        if (d[i] != static_cast<uint8_t>(seq + i)) fail("packet %u byte %u differs", k, i);
    }
}

int isoIn(Session& s, uint8_t type, uint32_t n) {
    setAlt(s, 1, 1);
    IsoReply r = waitIso(s, type, s.sendRaw(type, isoRequest(0x83, n, kPacket, {})), n);
    if (r.status < 0) fail("status %d", r.status);
    if (r.type != (type == 36 ? 37 : 76)) fail("reply type %u", r.type);
    uint64_t total = 0, offset = 0;
    int32_t errors = 0, empty = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (r.lengths[k] != kPacket) fail("packet %u length %u", k, r.lengths[k]);
        if (r.statuses[k] != 0) ++errors;
        if (r.actual[k] == 0) ++empty;
        const uint8_t* d = r.data.data() + (type == 36 ? k * uint64_t{kPacket} : offset);
        if (r.actual[k] > 0) checkPacket(d, r.actual[k], k);
        if (type == 36) {
            for (uint32_t i = r.actual[k]; i < kPacket; ++i) {
                if (d[i] != 0) fail("packet %u: byte %u behind its data is not 0", k, i);
            }
        }
        offset += r.actual[k];
        total += r.actual[k];
    }
    if (r.status != static_cast<int32_t>(total))
        fail("status %d, packets %llu", r.status, static_cast<unsigned long long>(total));
    // The error count is the kernel's sum over the URBs; host controllers
    // differ in what they count, so it is reported, not checked.
    if (r.data.size() != (type == 36 ? n * uint64_t{kPacket} : total))
        fail("data of %zu bytes", r.data.size());
    printf("in %u packets %u bytes %llu errors %d empty %d errorcount %d\n", type, n,
           static_cast<unsigned long long>(total), errors, empty, r.errors);
    return 0;
}

int isoOut(Session& s, uint8_t type, uint32_t n) {
    setAlt(s, 1, 1);
    std::vector<uint8_t> data(n * size_t{kPacket});
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    IsoReply r = waitIso(s, type, s.sendRaw(type, isoRequest(0x03, n, kPacket, data)), n);
    if (r.type != (type == 36 ? 37 : 76)) fail("reply type %u", r.type);
    if (r.status != static_cast<int32_t>(data.size())) fail("status %d", r.status);
    if (!r.data.empty()) fail("OUT reply with %zu data bytes", r.data.size());
    for (uint32_t k = 0; k < n; ++k) {
        if (r.statuses[k] != 0 || r.actual[k] != kPacket)
            fail("packet %u: %u bytes, status %d", k, r.actual[k], r.statuses[k]);
    }
    printf("sent packets %u bytes %zu crc %08x\n", n, data.size(),
           crc32Of(data.data(), data.size()));
    return 0;
}

// The first isochronous OUT endpoint of the configuration, with its
// interface, alt setting and packet size.
int anyOut(Session& s, uint32_t n) {
    const std::vector<uint8_t>& d = s.descriptors();
    uint8_t interface = 0, alt = 0, ep = 0;
    uint16_t mps = 0;
    for (size_t i = 18; i + 2 <= d.size() && d[i] >= 2 && ep == 0; i += d[i]) {
        if (d[i + 1] == 4) {
            interface = d[i + 2];
            alt = d[i + 3];
        } else if (d[i + 1] == 5 && (d[i + 3] & 3) == 1 && (d[i + 2] & 0x80) == 0) {
            ep = d[i + 2];
            mps = static_cast<uint16_t>((d[i + 4] | (d[i + 5] << 8)) & 0x7ff);
        }
    }
    if (ep == 0) fail("no isochronous OUT endpoint");
    setAlt(s, interface, alt);
    std::vector<uint8_t> silence(n * size_t{mps}, 0);
    IsoReply r = waitIso(s, 36, s.sendRaw(36, isoRequest(ep, n, mps, silence)), n);
    // The device takes what its sample rate lets it.
    if (r.status <= 0) fail("status %d", r.status);
    for (uint32_t k = 0; k < n; ++k) {
        if (r.statuses[k] != 0) fail("packet %u status %d", k, r.statuses[k]);
    }
    printf("anyout ep %02x interface %u alt %u mps %u packets %u status %d\n", ep, interface, alt,
           mps, n, r.status);
    return 0;
}

int inflight(Session& s, uint32_t n, bool unplugged) {
    setAlt(s, 1, 1);
    uint32_t tag = s.sendRaw(36, isoRequest(0x83, n, kPacket, {}));
    printf("INFLIGHT\n");
    fflush(stdout);
    IsoReply r = waitIso(s, 36, tag, n, 120000);
    printf("reply type %u status %d\n", r.type, r.status);
    if (unplugged && r.status >= 0) fail("a transfer through the unplug succeeded");
    if (!unplugged && r.status < 0) fail("status %d", r.status);
    return 0;
}

// The 59s wait for the server's few control workers, each of which waits
// for its request's 500 ms time-out: the unbind's hand-back, or the
// unmanage of the unplug, comes while most of them are still queued.
int syncHang(Session& s, uint32_t n, bool unbind) {
    using kestrun::testing::nowMs;
    std::set<uint32_t> tags;
    for (uint32_t i = 0; i < n; ++i) tags.insert(s.sendSyncControl(0xc0, 0x5a, 0, 0, 4, {}));
    printf("QUEUED %u\n", n);
    const int64_t start = nowMs();
    if (unbind) s.client().send(35, nullptr, 0, {}, s.address());
    std::set<uint32_t> answered;
    int gone = 0, failed = 0;
    bool ended = false;  // unbound, or removed
    auto take = [&](const kestrun::testing::TestMessage& m) {
        if (m.header.type == 60 && tags.count(m.header.context0.get()) != 0) {
            if (!answered.insert(m.header.context0.get()).second)
                fail("%u answered twice", +m.header.context0.get());
            int32_t status = -2;
            if (m.payload.size() >= 4)
                status = static_cast<int32_t>(kestrun::getLe32(m.payload.data()));
            if (status == -19 && m.payload.size() == 4) {
                ++gone;
            } else if (status == -1) {
                ++failed;
            } else {
                fail("status %d in %zu bytes", status, m.payload.size());
            }
        } else if (unbind && m.header.type == 7 && !ended) {
            ended = true;
            printf("unbound after %lld ms\n", static_cast<long long>(nowMs() - start));
        } else if (!unbind && m.header.type == 16 && m.payload.size() >= 137 &&
                   m.payload[136] == 0) {
            const uint32_t address = kestrun::getLe32(&m.payload[132]);
            if (address == s.address() && !ended) {
                ended = true;
                printf("removed\n");
            }
        }
    };
    const int64_t deadline = start + 120000;
    while (answered.size() < n || !ended) {
        if (nowMs() > deadline) fail("%zu of %u answered, ended %d", answered.size(), n, ended);
        std::optional<kestrun::testing::TestMessage> m = s.client().read(1000);
        if (m) take(*m);
    }
    // A round trip behind every answer: none of them comes a second time.
    const kestrun::testing::Context last{0xfeed, 0, 0, 0, 0};
    s.client().send(2, nullptr, 0, last);
    for (;;) {
        std::optional<kestrun::testing::TestMessage> m = s.client().read(30000);
        if (!m) fail("no echo");
        if (m->header.type == 17 && m->context() == last) break;
        take(*m);
    }
    printf("answered %zu of %u: %d gone, %d failed\n", answered.size(), n, gone, failed);
    return 0;
}

int bulk(Session& s, int argc, char** argv) {
    Endpoints ep = s.bulkEndpoints();
    for (int i = 0; i < argc; ++i) {
        uint32_t size = static_cast<uint32_t>(strtoul(argv[i], nullptr, 0));
        std::vector<uint8_t> back = s.loopbackRound(ep, size, i);
        printf("bulk %u crc %08x\n", size, crc32Of(back.data(), size));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4) {
        fprintf(stderr, "usage: iso-client PORT ADDRESS SCENARIO ...\n");
        return 2;
    }
    Session s(static_cast<uint16_t>(atoi(argv[1])),
              static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)));
    int32_t bound = s.bind("rig-iso");
    if (bound != 1) fail("bind answered %d", bound);
    std::string scenario = argv[3];
    auto number = [&](int i) { return static_cast<uint32_t>(strtoul(argv[i], nullptr, 0)); };
    int rc = 2;
    bool handBack = true;  // unbound at the end
    if (scenario == "in" && argc == 6) {
        rc = isoIn(s, static_cast<uint8_t>(number(4)), number(5));
    } else if (scenario == "out" && argc == 6) {
        rc = isoOut(s, static_cast<uint8_t>(number(4)), number(5));
    } else if (scenario == "anyout" && argc == 5) {
        rc = anyOut(s, number(4));
    } else if (scenario == "inflight" && argc == 5) {
        rc = inflight(s, number(4), true);
    } else if (scenario == "hold" && argc == 5) {
        rc = inflight(s, number(4), false);
    } else if (scenario == "bulk" && argc >= 5) {
        rc = bulk(s, argc - 4, argv + 4);
    } else if (scenario == "synchang" && argc == 6) {
        rc = syncHang(s, number(4), std::string(argv[5]) == "unbind");
        handBack = false;
    } else {
        fprintf(stderr, "unknown scenario\n");
    }
    // Handed back before the next client binds it.
    if (rc == 0) {
        if (handBack) s.unbind();
        printf("OK\n");
    }
    return rc;
}
