// Host-side protocol client for the device manager's rig group: the group
// (rig_devices.py) drives it line by line on stdin and reads one JSON object
// per command on stdout. Several named connections can be open at a time, so
// one test can watch what a change made by one client shows to another.
//
//   connect NAME PORT MAJOR.MINOR.PATCH   connect to 127.0.0.1:PORT, hello
//   list NAME                    MSG_LIST_DEVICES; every MSG_DEVICE_INFO up to an echo
//   nick NAME VID PID ADDR NICK SERIAL    MSG_CHANGE_NICKNAME ("-": empty text)
//   waitinfo NAME NICK ADDR...   unsolicited MSG_DEVICE_INFO carrying NICK ("-":
//                                none) for each ADDR, in any order; others are dropped
//   bound NAME ADDR              MSG_GET_BOUND_TIME; answered or not, up to an echo
//   idle NAME ADDR               MSG_GET_IDLE_TIME
//   bind NAME ADDR               MSG_BIND; the bind reply's result
//   unbind NAME ADDR             MSG_UNBIND; waits for MSG_DEVICE_UNBOUND, gives its reason
//   kick NAME ADDR               MSG_UNBIND of a device another connection holds, up to
//                                an echo (the kick itself is decided later)
//   texts NAME                   the MSG_TEXT texts that arrived up to an echo
//   ignore NAME VID PID SERIAL   MSG_IGNORE_DEVICE, then IgnoredDevices as
//                                MSG_GET_IGNORED_DEVICES_REPLY gives it, and the texts
//   unignore NAME TEXT           MSG_UNIGNORE_DEVICE, then the same
//   portstatus NAME ADDR         MSG_GET_PORT_STATUS: status and wPortStatus
//   portpower NAME ADDR 0|1      MSG_PORT_POWER: status
//   claim NAME ADDR, release NAME ADDR   MSG_CLAIM_PORT / MSG_RELEASE_PORT, up to an echo
//   ignores NAME VID PID COUNT   COUNT MSG_IGNORE_DEVICE at once (no reply); a connection
//                                then left alone answers no pings
//   close NAME
//
// The echo request after a list or a query marks the end of its answer: one
// connection's requests are handled in order, so anything the server sends
// for the earlier request is queued before the echo reply.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/little_endian.h"
#include "net/message.h"
#include "tests/testclient/test_client.h"

namespace {

using kestrun::testing::Context;
using kestrun::testing::TestClient;
using kestrun::testing::TestMessage;

constexpr uint8_t kListDevices = 9;
constexpr uint8_t kDeviceInfo = 16;
constexpr uint8_t kChangeNickname = 42;
constexpr uint8_t kText = 24;
constexpr uint8_t kIgnoreDevice = 61;
constexpr uint8_t kGetIgnoredDevices = 78;
constexpr uint8_t kIgnoredDevicesReply = 79;
constexpr uint8_t kUnignoreDevice = 80;
constexpr uint8_t kGetBoundTime = 81;
constexpr uint8_t kBoundTimeReply = 82;
constexpr uint8_t kGetIdleTime = 85;
constexpr uint8_t kIdleTimeReply = 86;
constexpr size_t kDeviceInfoLength = 539;
// Generous: a TCG guest under a loaded CI machine is slow.
constexpr int kTimeoutMs = 60000;

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string fixedText(const uint8_t* p, size_t n) {
    size_t len = strnlen(reinterpret_cast<const char*>(p), n);
    return std::string(reinterpret_cast<const char*>(p), len);
}

uint32_t u32(const uint8_t* p) {
    return kestrun::getLe32(p);
}

uint16_t u16(const uint8_t* p) {
    return kestrun::getLe16(p);
}

std::string hex4(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

std::string deviceJson(const TestMessage& m) {
    if (m.payload.size() != kDeviceInfoLength) {
        return "{\"badLength\":" + std::to_string(m.payload.size()) + "}";
    }
    const uint8_t* p = m.payload.data();
    std::ostringstream o;
    o << "{\"vendor\":" << jsonText(hex4(u16(p))) << ",\"product\":" << jsonText(hex4(u16(p + 2)))
      << ",\"manufacturer\":" << jsonText(fixedText(p + 4, 64))
      << ",\"productText\":" << jsonText(fixedText(p + 68, 64)) << ",\"address\":" << u32(p + 132)
      << ",\"state\":" << unsigned(p[136]) << ",\"nickname\":" << jsonText(fixedText(p + 157, 64))
      << ",\"numConfigs\":" << unsigned(p[221]) << ",\"numInterfaces\":" << unsigned(p[222])
      << ",\"ifClass\":" << unsigned(p[223]) << ",\"ifSubClass\":" << unsigned(p[224])
      << ",\"ifProtocol\":" << unsigned(p[225])
      << ",\"serial\":" << jsonText(fixedText(p + 306, 128)) << ",\"port\":" << unsigned(p[499])
      << ",\"parentHub\":" << u32(p + 500) << ",\"portCount\":" << unsigned(p[538])
      << ",\"context\":[";
    Context c = m.context();
    for (size_t i = 0; i < c.size(); ++i) o << (i ? "," : "") << c[i];
    o << "],\"deviceField\":" << m.header.deviceAddress.get() << "}";
    return o.str();
}

std::string fail(const std::string& why) {
    return "{\"ok\":false,\"error\":" + jsonText(why) + "}";
}

class Session {
  public:
    std::string run(const std::vector<std::string>& w) {
        const std::string& cmd = w[0];
        if (w.size() < 2) return fail("no connection name");
        if (cmd == "connect" && w.size() == 4) return connect(w[1], w[2], w[3]);
        TestClient* c = find(w[1]);
        if (c == nullptr) return fail("no connection " + w[1]);
        if (cmd == "list") return list(*c);
        if (cmd == "nick" && w.size() == 7) return nick(*c, w);
        if (cmd == "waitinfo" && w.size() >= 4) {
            return waitInfo(*c, w[2], std::vector<std::string>(w.begin() + 3, w.end()));
        }
        if (cmd == "ignores" && w.size() == 5) return ignoreMany(*c, w);
        if (cmd == "bound" && w.size() == 3) return bound(*c, w[2]);
        if (cmd == "texts") return texts(*c);
        if (cmd == "ignore" && w.size() == 5) return ignore(*c, w);
        if (cmd == "unignore" && w.size() == 3) {
            return ignoredAfter(*c, kUnignoreDevice, w[2].c_str(),
                                static_cast<uint32_t>(w[2].size() + 1));
        }
        if (cmd == "idle" && w.size() == 3) return idle(*c, w[2]);
        if (w.size() >= 3) {
            uint32_t addr = static_cast<uint32_t>(strtoul(w[2].c_str(), nullptr, 10));
            if (cmd == "bind") return bind(*c, addr);
            if (cmd == "unbind") return unbind(*c, addr);
            if (cmd == "kick") return kick(*c, addr);
            if (cmd == "portstatus") return portStatus(*c, addr);
            if (cmd == "portpower" && w.size() == 4) return portPower(*c, addr, w[3] != "0");
            if (cmd == "claim") return portClaim(*c, addr, 83);
            if (cmd == "release") return portClaim(*c, addr, 84);
        }
        if (cmd == "close") {
            texts_.erase(c);
            clients_.erase(w[1]);
            return "{\"ok\":true}";
        }
        return fail("bad command");
    }

  private:
    TestClient* find(const std::string& name) {
        auto it = clients_.find(name);
        return it == clients_.end() ? nullptr : it->second.get();
    }

    std::string connect(const std::string& name, const std::string& port,
                        const std::string& version) {
        std::array<uint8_t, 3> v{};
        if (sscanf(version.c_str(), "%hhu.%hhu.%hhu", &v[0], &v[1], &v[2]) != 3) {
            return fail("bad version");
        }
        auto c = std::make_unique<TestClient>();
        if (!c->connect("127.0.0.1", static_cast<uint16_t>(atoi(port.c_str())), kTimeoutMs)) {
            return fail("connect failed");
        }
        if (!c->hello("devrig-" + name, "righost-" + name, v)) return fail("no hello reply");
        clients_[name] = std::move(c);
        return "{\"ok\":true}";
    }

    // Sends an echo and returns every message that arrives before its reply;
    // texts among them are kept for the next texts command.
    bool drainToEcho(TestClient& c, std::vector<TestMessage>* before) {
        Context mark{0xec, 0xec, 0xec, 0xec, ++echoes_};
        if (!c.send(kestrun::MSG_ECHO, nullptr, 0, mark)) return false;
        while (true) {
            std::optional<TestMessage> m = c.read(kTimeoutMs);
            if (!m) return false;
            if (m->header.type == kestrun::MSG_ECHO_REPLY && m->context() == mark) return true;
            if (m->header.type == kText) texts_[&c].push_back(m->text());
            before->push_back(std::move(*m));
        }
    }

    // The texts kept for the connection, as a JSON array; forgotten after.
    std::string takeTexts(TestClient& c) {
        std::string out = "[";
        for (const std::string& t : texts_[&c]) out += (out.size() > 1 ? "," : "") + jsonText(t);
        texts_.erase(&c);
        return out + "]";
    }

    std::string texts(TestClient& c) {
        std::vector<TestMessage> got;
        if (!drainToEcho(c, &got)) return fail("no echo reply");
        return "{\"ok\":true,\"texts\":" + takeTexts(c) + "}";
    }

    std::string list(TestClient& c) {
        Context ctx{1, 2, 3, 4, 5};
        if (!c.send(kListDevices, nullptr, 0, ctx, 7)) return fail("send failed");
        std::vector<TestMessage> got;
        if (!drainToEcho(c, &got)) return fail("no echo reply");
        std::string out = "{\"ok\":true,\"devices\":[";
        bool first = true;
        for (const TestMessage& m : got) {
            if (m.header.type != kDeviceInfo || m.context() != ctx) continue;
            out += (first ? "" : ",") + deviceJson(m);
            first = false;
        }
        return out + "]}";
    }

    std::string nick(TestClient& c, const std::vector<std::string>& w) {
        uint8_t p[200] = {};
        uint16_t vid = static_cast<uint16_t>(strtoul(w[2].c_str(), nullptr, 16));
        uint16_t pid = static_cast<uint16_t>(strtoul(w[3].c_str(), nullptr, 16));
        uint32_t addr = static_cast<uint32_t>(strtoul(w[4].c_str(), nullptr, 10));
        kestrun::putLe16(p, vid);
        kestrun::putLe16(p + 2, pid);
        kestrun::putLe32(p + 4, addr);
        std::string name = w[5] == "-" ? "" : w[5];
        std::string serial = w[6] == "-" ? "" : w[6];
        memcpy(p + 8, name.data(), std::min<size_t>(name.size(), 63));
        memcpy(p + 72, serial.data(), std::min<size_t>(serial.size(), 127));
        if (!c.send(kChangeNickname, p, sizeof p)) return fail("send failed");
        return "{\"ok\":true}";
    }

    std::string waitInfo(TestClient& c, const std::string& nickText,
                         const std::vector<std::string>& addrTexts) {
        std::map<uint32_t, std::string> wanted;  // address -> its message once seen
        for (const std::string& a : addrTexts) {
            wanted[static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 10))] = "";
        }
        std::string want = nickText == "-" ? "" : nickText;
        size_t missing = wanted.size();
        int64_t deadline = kestrun::testing::nowMs() + kTimeoutMs;
        while (missing > 0) {
            int64_t left = deadline - kestrun::testing::nowMs();
            std::optional<TestMessage> m;
            if (left > 0) m = c.read(static_cast<int>(left));
            if (!m) return fail("no device information with nickname " + nickText);
            if (m->header.type != kDeviceInfo || m->context() != Context{} ||
                m->payload.size() != kDeviceInfoLength) {
                continue;
            }
            auto it = wanted.find(u32(m->payload.data() + 132));
            if (it == wanted.end() || !it->second.empty()) continue;
            if (fixedText(m->payload.data() + 157, 64) != want) continue;
            it->second = deviceJson(*m);
            --missing;
        }
        std::string out = "{\"ok\":true,\"devices\":[";
        bool first = true;
        for (const auto& [addr, json] : wanted) {
            out += (first ? "" : ",") + json;
            first = false;
        }
        return out + "]}";
    }

    std::string ignoreMany(TestClient& c, const std::vector<std::string>& w) {
        uint16_t vid = static_cast<uint16_t>(strtoul(w[2].c_str(), nullptr, 16));
        uint16_t pid = static_cast<uint16_t>(strtoul(w[3].c_str(), nullptr, 16));
        uint8_t p[4];
        kestrun::putLe16(p, vid);
        kestrun::putLe16(p + 2, pid);
        for (int i = atoi(w[4].c_str()); i > 0; --i) {
            if (!c.send(kIgnoreDevice, p, sizeof p)) return fail("send failed");
        }
        return "{\"ok\":true}";
    }

    std::string bound(TestClient& c, const std::string& addrText) {
        uint32_t addr = static_cast<uint32_t>(strtoul(addrText.c_str(), nullptr, 10));
        Context ctx{81, 0, 0, 0, addr};
        if (!c.send(kGetBoundTime, nullptr, 0, ctx, addr)) return fail("send failed");
        std::vector<TestMessage> got;
        if (!drainToEcho(c, &got)) return fail("no echo reply");
        for (const TestMessage& m : got) {
            if (m.header.type == kBoundTimeReply && m.context() == ctx) {
                int64_t s = 0;
                if (m.payload.size() == 8)
                    s = static_cast<int64_t>(kestrun::getLe64(m.payload.data()));
                return "{\"ok\":true,\"answered\":true,\"seconds\":" + std::to_string(s) +
                       ",\"length\":" + std::to_string(m.payload.size()) + "}";
            }
        }
        return "{\"ok\":true,\"answered\":false}";
    }

    std::string idle(TestClient& c, const std::string& addrText) {
        uint32_t addr = static_cast<uint32_t>(strtoul(addrText.c_str(), nullptr, 10));
        Context ctx{85, 0, 0, 0, addr};
        if (!c.send(kGetIdleTime, nullptr, 0, ctx, addr)) return fail("send failed");
        std::optional<TestMessage> m = c.waitFor(kIdleTimeReply, ctx, kTimeoutMs);
        if (!m) return fail("no idle-time reply");
        int32_t v = 0;
        if (m->payload.size() == 4) v = static_cast<int32_t>(kestrun::getLe32(m->payload.data()));
        return "{\"ok\":true,\"idle\":" + std::to_string(v) +
               ",\"length\":" + std::to_string(m->payload.size()) +
               ",\"deviceField\":" + std::to_string(m->header.deviceAddress.get()) + "}";
    }

    std::string bind(TestClient& c, uint32_t addr) {
        if (!c.send(25, nullptr, 0, {}, addr)) return fail("send failed");
        std::optional<TestMessage> m = c.waitFor(39, std::nullopt, kTimeoutMs);
        if (!m || m->payload.size() < 4) return fail("no bind reply");
        return "{\"ok\":true,\"result\":" +
               std::to_string(static_cast<int32_t>(u32(m->payload.data()))) + "}";
    }

    std::string unbind(TestClient& c, uint32_t addr) {
        if (!c.send(35, nullptr, 0, {}, addr)) return fail("send failed");
        std::optional<TestMessage> m = c.waitFor(7, std::nullopt, kTimeoutMs);
        if (!m || m->payload.size() < 4) return fail("no MSG_DEVICE_UNBOUND");
        return "{\"ok\":true,\"reason\":" + std::to_string(u32(m->payload.data())) + "}";
    }

    // Once the echo is answered the request waits in the server's bind and
    // unbind queue: a request sent after it on any connection comes later.
    std::string kick(TestClient& c, uint32_t addr) {
        if (!c.send(35, nullptr, 0, {}, addr)) return fail("send failed");
        std::vector<TestMessage> got;
        if (!drainToEcho(c, &got)) return fail("no echo reply");
        return "{\"ok\":true}";
    }

    std::string ignore(TestClient& c, const std::vector<std::string>& w) {
        uint8_t p[133] = {};
        uint16_t vid = static_cast<uint16_t>(strtoul(w[2].c_str(), nullptr, 16));
        uint16_t pid = static_cast<uint16_t>(strtoul(w[3].c_str(), nullptr, 16));
        kestrun::putLe16(p, vid);
        kestrun::putLe16(p + 2, pid);
        p[4] = 1;
        memcpy(p + 5, w[4].data(), std::min<size_t>(w[4].size(), 127));
        return ignoredAfter(c, kIgnoreDevice, p, sizeof p);
    }

    // The connection's requests are handled one after another, and an ignore
    // or unignore has run its script and written the setting before the
    // request behind it is looked at.
    std::string ignoredAfter(TestClient& c, uint8_t type, const void* payload, uint32_t length) {
        if (!c.send(type, payload, length) || !c.send(kGetIgnoredDevices, nullptr, 0)) {
            return fail("send failed");
        }
        int64_t deadline = kestrun::testing::nowMs() + kTimeoutMs;
        for (;;) {
            int64_t left = deadline - kestrun::testing::nowMs();
            std::optional<TestMessage> m;
            if (left > 0) m = c.read(static_cast<int>(left));
            if (!m) return fail("no ignored devices reply");
            if (m->header.type == kText) texts_[&c].push_back(m->text());
            if (m->header.type != kIgnoredDevicesReply) continue;
            return "{\"ok\":true,\"ignored\":" + jsonText(m->text()) +
                   ",\"texts\":" + takeTexts(c) + "}";
        }
    }

    std::string portStatus(TestClient& c, uint32_t addr) {
        Context ctx{20, 0, 0, ++tags_, addr};
        if (!c.send(20, nullptr, 0, ctx, addr)) return fail("send failed");
        std::optional<TestMessage> m = c.waitFor(21, ctx, kTimeoutMs);
        if (!m || m->payload.size() < 6) return fail("no port status reply");
        uint16_t word = static_cast<uint16_t>(m->payload[4] | (m->payload[5] << 8));
        return "{\"ok\":true,\"status\":" +
               std::to_string(static_cast<int32_t>(u32(m->payload.data()))) +
               ",\"portStatus\":" + std::to_string(word) +
               ",\"length\":" + std::to_string(m->payload.size()) + "}";
    }

    std::string portPower(TestClient& c, uint32_t addr, bool on) {
        Context ctx{48, 0, 0, ++tags_, addr};
        uint8_t flag = on ? 1 : 0;
        if (!c.send(48, &flag, 1, ctx, addr)) return fail("send failed");
        std::optional<TestMessage> m = c.waitFor(49, ctx, kTimeoutMs);
        if (!m || m->payload.size() < 4) return fail("no port power reply");
        return "{\"ok\":true,\"status\":" +
               std::to_string(static_cast<int32_t>(u32(m->payload.data()))) + "}";
    }

    // No reply: the echo behind it says it has been handled.
    std::string portClaim(TestClient& c, uint32_t addr, uint8_t type) {
        if (!c.send(type, nullptr, 0, {}, addr)) return fail("send failed");
        std::vector<TestMessage> got;
        if (!drainToEcho(c, &got)) return fail("no echo reply");
        return "{\"ok\":true}";
    }

    std::map<std::string, std::unique_ptr<TestClient>> clients_;
    std::map<TestClient*, std::vector<std::string>> texts_;
    uint32_t tags_ = 0;
    uint32_t echoes_ = 0;
};

}  // namespace

int main() {
    Session session;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) continue;
        if (words[0] == "quit") break;
        std::cout << session.run(words) << std::endl;
    }
    return 0;
}
