// What a hostile client can make the real kestrund store, log or run: custom
// events against the administrator's gates and hooks, floods of stored text,
// log forging, and hostile values in every template form of a script.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/little_endian.h"
#include "core/property_store.h"
#include "core/text.h"
#include "tests/net/server_process.h"
#include "tests/support/shell_templates.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun {
namespace {

using namespace kestrun::testing;

// Waits up to 15 s until the file reads text exactly (a script writes it).
bool waitForFile(const std::string& path, const std::string& text) {
    return waitFor([&] { return readFile(path) == text; }, std::chrono::seconds(15));
}

bool holdsControl(const std::string& text, bool newlinesAllowed) {
    return std::any_of(text.begin(), text.end(), [newlinesAllowed](char c) {
        if (c == '\n') return !newlinesAllowed;
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// MSG_CHANGE_NICKNAME for vendor:product at any address.
std::vector<uint8_t> nicknameRequest(uint16_t vendor, uint16_t product, const char* nickname) {
    std::vector<uint8_t> p(200, 0);
    putLe16(p.data(), vendor);
    putLe16(p.data() + 2, product);
    memcpy(p.data() + 8, nickname, strlen(nickname));
    return p;
}

class HostileTextTest : public ServerProcessTest {
  protected:
    HostileTextTest() : ServerProcessTest("kestrund-hostile-") {}
    // Everything sent before has been handled: requests of one connection
    // are dispatched in order.
    void drain(TestClient& c, uint32_t tag) {
        ASSERT_TRUE(c.send(2, "", {tag, 0, 0, 0, 0}));
        ASSERT_TRUE(c.waitFor(17, Context{tag, 0, 0, 0, 0}, 60000));
    }
};

// The administrator's deny-all gates, scripts and hooks survive every custom
// event, and no client creates a hook key: an empty one would replace its
// operation (or shadow the administrator's hook for every device).
TEST_F(HostileTextTest, CustomEventsNeverUndoTheAdministrator) {
    std::map<std::string, std::string> admin = {
        {"OnServerRename", ""},
        {"OnAddReverseClient", ""},
        {"onReset", ""},
        {"onBind.1234.5678", "logger bound"},
        {"onChangeNickname", "exit 2"},
        {"ClientDeauthorization", "logger gone"},
    };
    for (const auto& [k, v] : admin) server_->config[k] = v;
    start();
    auto c = client();
    ASSERT_TRUE(c->hello("hostile"));
    struct Case {
        const char* request;
        bool stored;
    } cases[] = {
        {"OnServerRename=REMOVE", false},
        {"onserverrename=remove", false},
        {"OnServerRename=", false},
        {"OnAddReverseClient=REMOVE", false},
        {"OnRemoveReverseClient=", false},  // would refuse every removal
        {"ClientAuthorization=", false},    // would refuse every bind
        {"OnDeviceKick=", false},
        {"ClientDeauthorization=", false},
        {"ServerName=", false},
        {"onReset=REMOVE", false},
        {"onBind.1234.5678=", false},
        {"ONBIND.1234.5678=REMOVE", false},
        {"onBind=", false},
        {"onResetEp.abcd.0001=", false},  // would stop that device's endpoint resets
        {"OnReset.ABCD=", false},
        {"onChangeNickname.1234.5678=", false},
        {"onChangeNickname.1234.5678=REMOVE", false},
        {"onReset.12=", true},  // no hook lookup reads this key
        {"onReset.12=REMOVE", true},
        {"onReset.1234.5678.9=", true},
    };
    for (const Case& k : cases) {
        // Its requests are handled in order: the echo's answer comes after
        // the event's outcome.
        auto one = client();
        ASSERT_TRUE(one->send(47, k.request));
        ASSERT_TRUE(one->send(2, "", {9, 9, 9, 9, 9}));
        ASSERT_TRUE(one->waitFor(17, Context{9, 9, 9, 9, 9}));
        // Refusals of a kind are logged a few times an interval, however
        // many clients send them; what was stored is logged each time.
        if (k.stored) {
            std::string request = k.request;
            bool removal = strcasecmp(request.c_str() + request.find('=') + 1, "REMOVE") == 0;
            std::string line =
                std::string(removal ? "Removed" : "Set") + " custom event \"" + request + "\"";
            EXPECT_TRUE(server_->waitForLog(line)) << line << "\n" << server_->log();
        }
    }
    EXPECT_TRUE(server_->waitForLog("Not setting custom event \"OnServerRename=REMOVE\""))
        << server_->log();

    // The gates still refuse this client.
    ASSERT_TRUE(c->send(62, "evil"));
    ASSERT_TRUE(c->send(64, ""));
    auto list = c->waitFor(65);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload, std::vector<uint8_t>(1, 0));
    ASSERT_TRUE(c->send(40, "Hijacked"));
    // The administrator's hook for every device still refuses.
    std::vector<uint8_t> rename = nicknameRequest(0x1234, 0x5678, "Mine");
    ASSERT_TRUE(c->send(42, rename.data(), static_cast<uint32_t>(rename.size())));
    auto refused = c->waitFor(24);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "INSUFFICIENT_PERMISSIONS_MSG");
    EXPECT_FALSE(c->waitFor(41, std::nullopt, 500));

    EXPECT_EQ(server_->stop(), 0);
    std::string conf = "\n" + server_->configText();
    for (const auto& [k, v] : admin) {
        EXPECT_NE(conf.find("\n" + k + "=" + v + "\n"), std::string::npos) << k << "\n" << conf;
    }
    EXPECT_NE(conf.find("\nonReset.1234.5678.9=\n"), std::string::npos) << conf;
    for (const char* absent :
         {"ClientAuthorization", "OnRemoveReverseClient", "OnDeviceKick", "ServerName", "Hijacked",
          "DeviceNicknames", "onReset.12=", "\nonBind=", "onResetEp", "OnReset.ABCD",
          "onChangeNickname.1234.5678"}) {
        EXPECT_EQ(conf.find(absent), std::string::npos) << absent << "\n" << conf;
    }
}

// Huge names and floods of names leave config.ini small; the first events
// within the bounds are kept.
TEST_F(HostileTextTest, CustomEventFloodLeavesConfigBounded) {
    start();
    auto c = client();
    std::string huge(1 << 20, 'N');
    for (int i = 0; i < 40; ++i) {
        huge[0] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(c->send(47, huge + "="));
    }
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c->send(47, "Flood" + std::to_string(i) + "="));
    drain(*c, 1);
    EXPECT_TRUE(server_->waitForLog("config.ini holds 256 empty keys already"));
    EXPECT_EQ(server_->stop(), 0);
    std::string conf = server_->configText();
    EXPECT_EQ(static_cast<size_t>(std::count(conf.begin(), conf.end(), '\n')),
              kMaxCustomEventKeys + 3);  // and TCPPort, NetworkInterface, UseAVAHI
    EXPECT_LT(conf.size(), 8192u);
    EXPECT_NE(conf.find("\nFlood0=\n"), std::string::npos);
    EXPECT_EQ(conf.find("NNNN"), std::string::npos);
    EXPECT_LT(server_->log().size(), 2000u * 200);  // a refusal shows a bounded part of a name
}

TEST_F(HostileTextTest, ReverseClientFloodStopsAtTheBound) {
    UnusedPort nobody;
    ASSERT_NE(nobody.port(), 0);
    server_->config["ReverseClientsPort"] = std::to_string(nobody.port());
    server_->config["ReverseClientsRetryPeriod"] = "255";
    start();
    auto c = client();
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(
            c->send(62, "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    }
    ASSERT_TRUE(c->send(64, ""));
    auto list = c->waitFor(65, std::nullopt, 60000);
    ASSERT_TRUE(list);
    EXPECT_EQ(countListEntries(list->text()), kMaxReverseClients);
    EXPECT_TRUE(server_->waitForLog("from connection 1: the list holds "));
    // A full list still shrinks, and then takes a new entry.
    ASSERT_TRUE(c->send(63, "127.0.0.0"));
    ASSERT_TRUE(c->send(62, "late"));
    ASSERT_TRUE(c->send(64, ""));
    list = c->waitFor(65);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->text().find("127.0.0.0:"), std::string::npos);
    EXPECT_NE(list->text().find(",late:"), std::string::npos);
    EXPECT_EQ(server_->stop(), 0);
}

TEST_F(HostileTextTest, ClientTextCannotForgeLogLinesOrReachConfigRaw) {
    std::string seen = dir_ + "/seen";
    server_->config["onClientDisconnect"] = "printf %s $CLIENT_ID$ > " + seen;
    // A closed connection goes within a few seconds; the client answers its
    // pings until then.
    server_->config["PingInterval"] = "1";
    server_->config["PingTimeout"] = "3";
    start();
    std::string forged = "x\nThu Jan  1 00:00:00 1970 LOG_ERR     forged\x1b[2J";
    {
        auto gone = client();
        ASSERT_TRUE(gone->hello(forged));
        for (const char* event : {"a\nforged=", "b\rforged=", "c\x1b]0;forged\x07="}) {
            ASSERT_TRUE(gone->send(47, event));
        }
        ASSERT_TRUE(gone->send(40, "name\nforged"));
        ASSERT_TRUE(gone->send(62, "host\x1b[2Jforged"));
        drain(*gone, 1);
    }
    // The script still receives the id as it was sent.
    EXPECT_TRUE(waitForFile(seen, forged)) << readFile(seen);
    EXPECT_TRUE(server_->waitForLog("onClientDisconnect '"));
    EXPECT_EQ(server_->stop(), 0);
    std::string log = server_->log();
    EXPECT_FALSE(holdsControl(log, true)) << log;
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nThu Jan  1 00:00:00 1970"), std::string::npos) << log;
    EXPECT_NE(log.find("Not setting custom event \"a\\x0aforged=\""), std::string::npos) << log;
    EXPECT_NE(log.find("refusing server rename to \"name\\x0aforged\""), std::string::npos) << log;
    std::string conf = server_->configText();
    EXPECT_FALSE(holdsControl(conf, true)) << conf;
    EXPECT_EQ(conf.find("forged"), std::string::npos) << conf;
}

// Every template form, one after the other in one OnServerRename command,
// gets each hostile name as the literal text it was and runs nothing of it.
TEST_F(HostileTextTest, TemplateFormsThroughTheServer) {
    std::string command;
    int n = 0;
    for (const ShellTemplateForm& form : shellTemplateForms()) {
        // The trailing comment ends the command, so it comes last.
        command += "exec > " + dir_ + "/form" + std::to_string(n++) + "; " +
                   replaceAll(form.text, "$V$", "$NEW_NAME$") + "\n";
    }
    command = replaceAll(command, "\n", "; ");
    server_->config["OnServerRename"] = command.substr(0, command.size() - 2);
    start();
    auto c = client();
    ASSERT_TRUE(c->hello("x"));
    std::string pwned = dir_ + "/PWNED";
    std::string names[] = {
        "a  b * $(touch " + pwned + ") `touch " + pwned + "`",
        "x'; touch " + pwned + "; '",
        "\"; touch " + pwned + "; \" } )",
        "it's \\\"quoted\\\" $HOME",
        "-n",
        "",
    };
    std::span<const ShellTemplateForm> forms = shellTemplateForms();
    std::string last = dir_ + "/form" + std::to_string(forms.size() - 1);
    for (const std::string& name : names) {
        unlink(last.c_str());
        ASSERT_TRUE(c->send(40, name));
        // The shells may take a while on a busy host.
        PingAnswerer answering(c.get());
        ASSERT_TRUE(waitForFile(last, expectedOutput(forms.back(), name))) << name;
        for (size_t i = 0; i < forms.size(); ++i) {
            EXPECT_EQ(readFile(dir_ + "/form" + std::to_string(i)), expectedOutput(forms[i], name))
                << forms[i].name << " with <" << name << ">";
        }
    }
    EXPECT_NE(access(pwned.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kestrun
