// A bound session for the rig's guest programs (bind-client, bench-bind):
// the test client plus the bind and the transfer requests, waited for by
// their context words.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "tests/testclient/test_client.h"

namespace kestrun::rig {

// Prints "FAIL " and the formatted message on stdout, then exits with status 1; being noreturn, it
// can end a function that returns a value, as the scenarios' last lines do.
[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    printf("FAIL ");
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
    exit(1);
}

// Copies v in the host's byte order, unlike the putLe32 calls used for the other payloads.
inline std::vector<uint8_t> word(uint32_t v) {
    std::vector<uint8_t> w(4);
    memcpy(w.data(), &v, 4);
    return w;
}

// Filled by waitReply: status and data come from offsets that depend on the reply type.
struct Reply {
    int32_t status = 0;
    int32_t actual = 0;  // 14 only
    std::vector<uint8_t> data;
};

// Each field is the address of the first endpoint of that kind in the descriptors, or 0 when there
// is none.
struct Endpoints {
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t intIn = 0;
};

// One connection and one device address; each request gets a tag from tag_, sent in context word
// 0, and waitReply matches the answer by that tag.
class Session {
  public:
    Session(uint16_t port, uint32_t address) : port_(port), address_(address) {}
    uint16_t port() const { return port_; }
    uint32_t address() const { return address_; }
    testing::TestClient& client() { return c_; }

    // Over TLS when RIG_TLS is set (the built-in TLS client), showing the
    // certificate RIG_TLS_CERT with the key RIG_TLS_KEY when they are set.
    void connectOnly(const char* clientId) {
        // Only whether RIG_TLS is set counts, not its value.
        if (getenv("RIG_TLS") != nullptr) {
            testing::TlsPeer peer;
            peer.tool = testing::TlsPeer::Tool::kBuiltIn;
            if (const char* cert = getenv("RIG_TLS_CERT")) peer.cert = cert;
            if (const char* key = getenv("RIG_TLS_KEY")) peer.key = key;
            if (!c_.connectTls("127.0.0.1", port_, peer)) {
                fail("TLS connect to %u: %s", port_, c_.tlsPeerLog().c_str());
            }
        } else if (!c_.connect("127.0.0.1", port_, 20000)) {
            fail("connect to %u", port_);
        }
        // Both the TLS and the plain path go on to the same hello.
        if (!c_.hello(clientId)) fail("hello");
    }

    // The bind result of MSG_BIND_REPLY; keeps the descriptors.
    int32_t bind(const char* clientId) {
        connectOnly(clientId);
        return bindAgain();
    }
    // Sends 25 for address_ and takes the first 39 whatever its context; the status is the first
    // word, and callers treat 1 as bound. The descriptors are copied from offset 5 onward, 65553
    // bytes.
    int32_t bindAgain() {
        c_.send(25, nullptr, 0, {}, address_);
        auto r = c_.waitFor(39, std::nullopt, 60000);
        if (!r) fail("no bind reply");
        const auto result = static_cast<int32_t>(kestrun::getLe32(r->payload.data()));
        descriptors_.assign(r->payload.begin() + 5, r->payload.begin() + 5 + 65553);
        return result;
    }

    // MSG_SET_DEVICE_PASSWORD, answered by 67.
    void setPassword(const std::string& password) {
        // The password goes without a terminating zero; its length is the string's size.
        c_.send(66, password.data(), static_cast<uint32_t>(password.size()), {}, address_);
        if (!c_.waitFor(67, std::nullopt, 30000)) fail("no password reply");
    }
    // Waits for any 7, not one tied to this request.
    void unbind() {
        c_.send(35, nullptr, 0, {}, address_);
        if (!c_.waitFor(7, std::nullopt, 60000)) fail("no MSG_DEVICE_UNBOUND");
    }

    const std::vector<uint8_t>& descriptors() const { return descriptors_; }

    // Walks the descriptors from offset 18, past the 18-byte device descriptor; type 5 is an
    // endpoint, bit 0x80 of its address means IN, and attribute bits 2 and 3 mean bulk and
    // interrupt. For 07 05 81 02 00 02 00, bulkIn becomes 0x81.
    Endpoints bulkEndpoints() const {
        Endpoints e;
        size_t i = 18;
        // Stops at the end or at a length below 2, which would otherwise never advance i.
        while (i + 2 <= descriptors_.size() && descriptors_[i] >= 2) {
            uint8_t len = descriptors_[i], type = descriptors_[i + 1];
            if (type == 5 && len >= 7) {
                uint8_t addr = descriptors_[i + 2], kind = descriptors_[i + 3] & 3;
                bool in = addr & 0x80;
                if (kind == 2 && in && e.bulkIn == 0) e.bulkIn = addr;
                if (kind == 2 && !in && e.bulkOut == 0) e.bulkOut = addr;
                if (kind == 3 && in && e.intIn == 0) e.intIn = addr;
            }
            i += len;
        }
        return e;
    }

    // Layout: endpoint at 0, byte 4 left zero, urbType (or streamWord when type is 74) at 5,
    // length at 9, OUT data from 13. A 4096-byte OUT gives a 4109-byte payload with 4096 at 9; an
    // IN sends only the 13 bytes with inLength at 9.
    uint32_t sendBulk(uint8_t endpoint, uint8_t urbType, const std::vector<uint8_t>& out,
                      uint32_t inLength, uint8_t type = 18, uint32_t streamWord = 0) {
        std::vector<uint8_t> p(13 + out.size());
        kestrun::putLe32(&p[0], endpoint);
        kestrun::putLe32(&p[5], type == 74 ? streamWord : urbType);
        kestrun::putLe32(&p[9], out.empty() ? inLength : static_cast<uint32_t>(out.size()));
        if (!out.empty()) memcpy(&p[13], out.data(), out.size());
        return sendRaw(type, p);
    }
    uint32_t sendControl(uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                         const std::vector<uint8_t>& out) {
        // The 8-byte setup packet sits at offsets 8 to 15, after 8 zero bytes, with any OUT data
        // behind it; answered by 14.
        std::vector<uint8_t> p(16 + out.size(), 0);
        p[4] = 0;
        p[8] = rt;
        p[9] = req;
        kestrun::putLe16(&p[10], value);
        kestrun::putLe16(&p[12], index);
        kestrun::putLe16(&p[14], length);
        if (!out.empty()) memcpy(&p[16], out.data(), out.size());
        return sendRaw(13, p);
    }
    uint32_t sendSyncControl(uint8_t rt, uint8_t req, uint16_t value, uint16_t index,
                             uint16_t length, const std::vector<uint8_t>& out) {
        // Here the setup packet alone heads the payload; answered by 60.
        std::vector<uint8_t> p(8 + out.size(), 0);
        p[0] = rt;
        p[1] = req;
        kestrun::putLe16(&p[2], value);
        kestrun::putLe16(&p[4], index);
        kestrun::putLe16(&p[6], length);
        if (!out.empty()) memcpy(&p[8], out.data(), out.size());
        return sendRaw(59, p);
    }
    uint32_t sendSimple(uint8_t type, const std::vector<uint8_t>& payload) {
        return sendRaw(type, payload);
    }

    // Pre-increment makes the first tag 1, so no request carries tag 0.
    uint32_t sendRaw(uint8_t type, const std::vector<uint8_t>& payload) {
        uint32_t tag = ++tag_;
        if (!c_.send(type, payload.data(), static_cast<uint32_t>(payload.size()), {tag, 0, 0, 0, 0},
                     address_)) {
            fail("send %u", type);
        }
        return tag;
    }

    Reply waitReply(uint8_t type, uint32_t tag, int timeoutMs = 60000) {
        auto m = c_.waitFor(type, testing::Context{tag, 0, 0, 0, 0}, timeoutMs);
        if (!m) fail("no reply %u for %u", type, tag);
        Reply r;
        const std::vector<uint8_t>& p = m->payload;
        // For 14, status is at 8, actual at 12 and data from 16; for other types status is at 0
        // and data from 4. A 19 of 4100 bytes gives the status word and 4096 data bytes.
        size_t statusAt = type == 14 ? 8 : 0;
        size_t dataAt = type == 14 ? 16 : 4;
        // A payload too short for the status ends the program rather than reading past it.
        if (p.size() < statusAt + 4) fail("reply %u too short", type);
        r.status = static_cast<int32_t>(kestrun::getLe32(&p[statusAt]));
        if (type == 14) r.actual = static_cast<int32_t>(kestrun::getLe32(&p[12]));
        if (p.size() > dataAt) r.data.assign(p.begin() + dataAt, p.end());
        return r;
    }

    Reply bulk(uint8_t endpoint, const std::vector<uint8_t>& out, uint32_t inLength) {
        return waitReply(19, sendBulk(endpoint, 3, out, inLength));
    }
    // size bytes through a loopback gadget, OUT and IN sent at once (the
    // gadget holds far less than the largest sizes and loops back only what
    // an IN asks for); fails unless both complete in full and the data comes
    // back. Returns what came back.
    std::vector<uint8_t> loopbackRound(const Endpoints& ep, uint32_t size, int seed) {
        std::vector<uint8_t> data(size);
        for (uint32_t j = 0; j < size; ++j) {
            // The j >> 9 term changes the pattern every 512 bytes, so a wrongly repeated block
            // differs; with seed 0, byte 513 is (3591 + 1) mod 256 = 8.
            data[j] = static_cast<uint8_t>(j * 7 + static_cast<uint32_t>(seed) + (j >> 9));
        }
        uint32_t out = sendBulk(ep.bulkOut, 3, data, 0);
        uint32_t in = sendBulk(ep.bulkIn, 3, {}, size);
        // The OUT's answer is waited for first; both were already sent.
        Reply ro = waitReply(19, out);
        Reply ri = waitReply(19, in);
        if (ro.status != static_cast<int32_t>(size)) fail("OUT %u answered %d", size, ro.status);
        if (ri.status != static_cast<int32_t>(size)) fail("IN %u answered %d", size, ri.status);
        if (memcmp(ri.data.data(), data.data(), size) != 0) fail("IN %u data differs", size);
        return ri.data;
    }
    Reply control(uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                  const std::vector<uint8_t>& out) {
        return waitReply(14, sendControl(rt, req, value, index, length, out));
    }
    Reply syncControl(uint8_t rt, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                      const std::vector<uint8_t>& out) {
        return waitReply(60, sendSyncControl(rt, req, value, index, length, out));
    }

  private:
    // tag_ counts every request of this session; descriptors_ stays empty until a bind answers.
    uint16_t port_;
    uint32_t address_;
    testing::TestClient c_;
    std::vector<uint8_t> descriptors_;
    uint32_t tag_ = 0;
};

}  // namespace kestrun::rig
