// Per-device hooks: key resolution, built-in commands, the runner's results
// and exit statuses, the configuration remap and port power cycle, and client
// values that must stay one shell word.
#include "devices/hooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "devices/device_manager.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/event_scripts.h"
#include "devices/hub_ports.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::LogCapture;
using testing::TempDir;

// The temporary directory serves as the device path, the peers record calls, and the shared
// property store is cleared after each test.
class HooksTest : public ::testing::Test {
  protected:
    void TearDown() override { propertyStore().clear(); }
    void set(const char* key, const std::string& value) {
        // Fails the test when the store refuses the key.
        ASSERT_EQ(setProperty(key, value.c_str()), 1);
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    // Runs a command as the onBind hook of device 112, 046d:c52b, with the temporary directory as
    // $DEVPATH$.
    int run(const std::string& command, int* status = nullptr, std::span<const HookPair> pairs = {},
            const uint8_t* descriptors = nullptr) {
        return executeHookCommand(peers_, command, "onBind", dir_.path().c_str(), 112, 0x046d,
                                  0xc52b, descriptors, pairs, status);
    }

    TempDir dir_;
    FakePeers peers_;
    LogCapture log_;
};

TEST_F(HooksTest, KeyResolutionOrderAndBuiltins) {
    struct Setting {
        const char* key;
        const char* value;
    };
    // Each case sets properties, then expects the resolved command and the key that matched, or no
    // hook at all.
    struct Case {
        std::vector<Setting> settings;
        const char* event;
        uint16_t vendor, product;
        const char* productText;
        std::optional<std::pair<std::string, std::string>> expected;  // command, key
    } cases[] = {
        {{}, "onReset", 0x1234, 0x5678, nullptr, std::nullopt},
        {{{"onReset", "logger r"}}, "onReset", 0x1234, 0x5678, nullptr, {{"logger r", "onReset"}}},
        {{{"onReset", "a"}, {"onReset.1234", "b"}},
         "onReset",
         0x1234,
         0x5678,
         nullptr,
         {{"b", "onReset.1234"}}},
        {{{"onReset.1234", "b"}, {"onReset.1234.5678", "c"}},
         "onReset",
         0x1234,
         0x5678,
         nullptr,
         {{"c", "onReset.1234.5678"}}},
        // An empty value is a hook of its own, the empty command: it shadows
        // the keys after it.
        {{{"onReset.046d.c29b", ""}, {"onReset", "e"}},
         "onReset",
         0x046d,
         0xc29b,
         nullptr,
         {{"", "onReset.046d.c29b"}}},
        {{{"onReset.046d", ""}, {"onReset", "e"}},
         "onReset",
         0x046d,
         0xc52b,
         nullptr,
         {{"", "onReset.046d"}}},
        {{{"onReset", ""}}, "onReset", 0x1234, 0x5678, nullptr, {{"", "onReset"}}},
        {{{"onReset.046d.c29b", ""}},
         "onReset",
         0x046d,
         0xc29b,
         "G29 Driving Force",
         {{"", "onReset.046d.c29b"}}},
        {{{"ONRESET.046D.C29B", "caps"}},
         "onReset",
         0x046d,
         0xc29b,
         nullptr,
         {{"caps", "onReset.046d.c29b"}}},
        // Built-in rows win over E.V and E, lose to E.V.P.
        {{{"onReset", "logger"}},
         "onReset",
         0x046d,
         0xc29b,
         "G29 Driving Force",
         {{"", "onReset.046d.c29b"}}},
        {{{"onReset.046d", "v"}},
         "onReset",
         0x046d,
         0xc29b,
         "Racing WHEEL",
         {{"", "onReset.046d.c29b"}}},
        {{{"onReset.046d", "v"}}, "onReset", 0x046d, 0xc52b, "Receiver", {{"v", "onReset.046d"}}},
        {{}, "onReset", 0x046d, 0xc29b, nullptr, std::nullopt},  // no product text, no row
        {{}, "onReset", 0x044f, 0xb66e, "T150 Wheel", {{"", "onReset.044f.b66e"}}},
        {{}, "onReset", 0x044f, 0xb66e, "Driving pad", std::nullopt},
        {{}, "onReset", 0x9886, 0x0001, nullptr, {{"", "onReset.9886.0001"}}},
        {{}, "onReset", 0x9886, 0x0002, nullptr, std::nullopt},
        {{}, "onUnbind", 0x088e, 0x4321, nullptr, {{"power_cycle_port", "onUnbind.088e.4321"}}},
        {{}, "onUnbind", 0x1677, 0x0054, nullptr, {{"power_cycle_port", "onUnbind.1677.0054"}}},
        {{}, "onUnbind", 0x1677, 0x0055, nullptr, std::nullopt},
        {{}, "onUnbind", 0x110a, 0x0407, nullptr, {{"power_cycle_port", "onUnbind.110a.0407"}}},
        {{}, "onBind", 0x110a, 0x0407, nullptr, std::nullopt},
        {{{"onUnbind.088e.4321", "echo own"}},
         "onUnbind",
         0x088e,
         0x4321,
         nullptr,
         {{"echo own", "onUnbind.088e.4321"}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // The store is cleared per case so settings do not leak from one case into the next.
        propertyStore().clear();
        for (const Setting& s : c.settings) set(s.key, s.value);
        // Keys are tried from event.vendor.product to event.vendor to event, matched regardless of
        // case and reported in lower case; built-in rows, some chosen by product text, sit just
        // below event.vendor.product.
        std::optional<ResolvedHook> hook =
            resolveDeviceHook(c.event, c.vendor, c.product, c.productText);
        ASSERT_EQ(hook.has_value(), c.expected.has_value());
        if (hook) {
            EXPECT_EQ(hook->command, c.expected->first);
            EXPECT_EQ(hook->key, c.expected->second);
        }
    }
}

TEST_F(HooksTest, ResultsAndExitStatuses) {
    // 99 marks a status the hook never wrote.
    int status = 99;
    // The exit code goes to the status pointer and the hook counts as handled.
    EXPECT_EQ(run("exit 7", &status), kHookHandled);
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(logged("Executed \"exit 7\" for onBind"));

    status = 99;
    EXPECT_EQ(run("", &status), kHookHandled);  // the empty command exits 0
    EXPECT_EQ(status, 0);

    status = 99;
    // A killed shell reports status -1 and logs the signal number.
    EXPECT_EQ(run("kill -9 $$", &status), kHookHandled);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(logged(":9 running hook"));

    status = 99;
    // "#continue" in the command lets the caller go on to other handling and leaves the status as
    // it was.
    EXPECT_EQ(run("exit 4 #continue", &status), kHookContinue);
    EXPECT_EQ(status, 99);  // not reported
    EXPECT_TRUE(logged("Executed \"exit 4 #continue\" for onBind, continuing"));

    // A null status pointer is accepted.
    EXPECT_EQ(run("exit 3"), kHookHandled);  // no destination, nothing stored

    // runDeviceHook: no key gives 0 and runs nothing.
    EXPECT_EQ(
        runDeviceHook(peers_, "onReset", 0x1234, 0x5678, nullptr, nullptr, 1, nullptr, {}, nullptr),
        kHookNone);
}

TEST_F(HooksTest, TokensAreReplacedAsOneWordEach) {
    std::string out = dir_ / "out";
    // The value tries to close a quote, run commands and bring in another token; printf must get
    // it back byte for byte and no file may appear.
    std::string hostile = "x'; touch " + (dir_ / "PWNED") + "; echo '$ADDRESS$ `id` $(id)";
    // A null value leaves its token as written, and a value with a space stays one argument.
    HookPair pairs[] = {{"$CLIENT_ID$", hostile.c_str()},
                        {"$CLIENT_IP$", nullptr},  // missing: the token stays
                        {"$NICKNAME$", "nick name"}};
    EXPECT_EQ(run("printf '%s|' $DEVPATH$ $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$ "
                  "'$CLIENT_IP$' $NICKNAME$ > " +
                      out,
                  nullptr, pairs),
              kHookHandled);
    // Expected: the devpath, address 112, both ids in four lowercase hex digits, then each value
    // as given.
    EXPECT_EQ(testing::readFile(out),
              dir_.path() + "|112|046d|c52b|" + hostile + "|$CLIENT_IP$|nick name|");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "PWNED"));
}

// What a hook means is read from the administrator's text: a client's value
// cannot add "#continue", a remap or a power cycle.
TEST_F(HooksTest, ClientValuesCannotChangeWhatTheHookMeans) {
    struct Case {
        const char* command;
        const char* value;
    } cases[] = {
        {"true $NICKNAME$", "#continue"},
        {"echo $NICKNAME$ >/dev/null", "2 > /tmp/x/bConfigurationValue"},
        {"$NICKNAME$ 2>/dev/null", "power_cycle_port"},
    };
    // Each value looks like text the hook parser acts on; brought in through a token, it must run
    // as plain shell text.
    for (const Case& c : cases) {
        HookPair pairs[] = {{"$NICKNAME$", c.value}};
        EXPECT_EQ(run(c.command, nullptr, pairs), kHookHandled) << c.command;
    }
    // No syncSetConfig call and no port cycle reached the peers.
    EXPECT_TRUE(peers_.calls().empty());
}

TEST_F(HooksTest, ConfigurationRemap) {
    uint8_t descriptors[kDescriptorsSize] = {};
    // The descriptors give bNumConfigurations the value 3 for the cat form.
    descriptors[17] = 3;  // bNumConfigurations
    std::string dir = dir_.path();
    struct Case {
        std::string command;
        int result;
        const char* call;  // expected syncSetConfig call, or none
    } cases[] = {
        {"echo 2 > $DEVPATH$/bConfigurationValue", kHookHandled, "syncSetConfig 112 2"},
        {"echo '4' > " + dir + "/bConfigurationValue", kHookHandled, "syncSetConfig 112 4"},
        {"echo 0 > " + dir + "/bConfigurationValue", kHookHandled, "syncSetConfig 112 -1"},
        {"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue", kHookHandled,
         "syncSetConfig 112 3"},
        {"tee " + dir + "/bConfigurationValue", kHookFailed, nullptr},
    };
    // Echoing a value into bConfigurationValue becomes a syncSetConfig call: 0 is sent as -1, the
    // cat form copies bNumConfigurations, and tee is no recognized form, so it fails.
    for (const Case& c : cases) {
        size_t before = peers_.calls().size();
        // The descriptors reach the hook here, so bNumConfigurations has a value.
        EXPECT_EQ(run(c.command, nullptr, {}, descriptors), c.result) << c.command;
        std::vector<std::string> calls = peers_.calls();
        if (c.call != nullptr) {
            ASSERT_EQ(calls.size(), before + 1) << c.command;
            EXPECT_EQ(calls.back(), c.call);
        } else {
            EXPECT_EQ(calls.size(), before) << c.command;
        }
    }
    // No shell ran: the sysfs file was never written.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "bConfigurationValue"));
    EXPECT_TRUE(
        logged("Successfully remapped and executed \"echo 2 > $DEVPATH$/bConfigurationValue\""));
    EXPECT_TRUE(logged("Failed to remap set config parse (cat/echo 'tee')"));

    // Without descriptors bNumConfigurations has no value.
    size_t before = peers_.calls().size();
    // Without descriptors the cat form has nothing to copy and fails with no call.
    EXPECT_EQ(run("cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue"), kHookFailed);
    EXPECT_EQ(peers_.calls().size(), before);

    // A negative result from syncSetConfig fails the hook and logs its errno text, -5 giving err
    // 5.
    peers_.syncSetConfigResult = -5;
    EXPECT_EQ(run("echo 2 > $DEVPATH$/bConfigurationValue"), kHookFailed);
    EXPECT_TRUE(logged("Call to syncSetConfig 2 Failed with err 5 (Input/output error)"));
}

TEST_F(HooksTest, PowerCyclePort) {
    // A device behind a hub (1-1.2) and the hub itself on a root hub's port.
    testing::SysfsFixture fx;
    testing::FakeUsbfs usbfs;
    // Real discovery over a sysfs tree, with the fake usbfs recording each hub request.
    DeviceManager manager(peers_, usbfs);
    AdmissionLists lists;
    HubPorts ports(manager.table(), usbfs);
    // Zero delay lets each cycle finish at once.
    ports.setPortCycleDelay(std::chrono::milliseconds(0));
    // The peers reach the port cycler through this pointer; it is cleared at the end, before the
    // local ports object goes away.
    peers_.hubPorts = &ports;
    fx.addStandardTree();
    enumerateDevices(manager, lists);
    const std::string hub = fx.path("/dev/bus/usb/001/002");
    const std::string root = fx.path("/dev/bus/usb/001/001");

    // The built-in row for 1677:0054 and an administrator's own key; the
    // hook answers at once, the cycle runs on its own thread.
    EXPECT_EQ(runDeviceHook(peers_, "onUnbind", 0x1677, 0x0054, nullptr, nullptr, 112, nullptr, {},
                            nullptr),
              kHookHandled);
    // Waiting here keeps the first cycle's requests ahead of the second's.
    ports.waitPortThreadsIdle();
    set("onUnbind.1234", "POWER_CYCLE_PORT");
    EXPECT_EQ(runDeviceHook(peers_, "onUnbind", 0x1234, 0x0001, nullptr, nullptr, 11, nullptr, {},
                            nullptr),
              kHookHandled);
    ports.waitPortThreadsIdle();
    // Two requests per cycled port, the last field being the port: 2 on hub 11 for device 112, and
    // 1 on the root hub for hub 11.
    std::vector<std::string> expected = {hub + " 23 1 8 2", hub + " 23 3 8 2", root + " 23 1 8 1",
                                         root + " 23 3 8 1"};
    EXPECT_EQ(usbfs.requests(), expected);

    // A pause that would outlast the test: shutdown cuts it short and the
    // port goes on again before the devices are unmanaged.
    ports.setPortCycleDelay(std::chrono::hours(1));
    EXPECT_EQ(runDeviceHook(peers_, "onUnbind", 0x1677, 0x0054, nullptr, nullptr, 112, nullptr, {},
                            nullptr),
              kHookHandled);
    // Stopping cuts the hour-long pause short, and the last two requests are the hub port's full
    // pair, so it is switched back on.
    ports.stopPortThreads();
    std::vector<std::string> all = usbfs.requests();
    std::vector<std::string> last(all.end() - 2, all.end());
    EXPECT_EQ(last, (std::vector<std::string>{hub + " 23 1 8 2", hub + " 23 3 8 2"}));
    peers_.hubPorts = nullptr;
    // Resets the records before the local manager and tree are destroyed.
    testing::resetDeviceState(manager.table());
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

TEST(EventScripts, StatusDecoding) {
    struct Case {
        int status;
        int allow;
        bool refusalText;
        const char* log;
    } cases[] = {
        {1 << 8, 1, false, nullptr},
        {0, 0, false, nullptr},
        {2 << 8, 0, true, nullptr},
        {7 << 8, 0, false, "Unknown return value 7 from OnDeviceKick"},
        {9, 0, false, "unhandled signal 0:9 running OnDeviceKick"},
        {-ENOENT, 0, false, "Error 2 starting OnDeviceKick, No such file or directory"},
    };
    // Statuses are wait-style with the exit code in the high byte: 1 << 8 allows, 0 denies
    // silently, 2 << 8 denies with the refusal text, and 7 << 8 is unknown; a bare 9 is a signal,
    // and a negative value a start error with its errno.
    for (const Case& c : cases) {
        LogCapture log;
        // Starts the flag opposite to the expected value, so each case proves it is written.
        bool refusal = !c.refusalText;
        EXPECT_EQ(decodeEventScriptStatus("OnDeviceKick", "onDeviceKick", c.status, &refusal),
                  c.allow)
            << c.status;
        EXPECT_EQ(refusal, c.refusalText) << c.status;
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

class KickScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* d = new DeviceRecord;
        d->deviceAddress = 112;
        d->idVendor = 0x046d;
        d->idProduct = 0xc52b;
        strcpy(d->serial, "S/N 1");
        d->sysfsPath = "/sys/devices/x/1-1.2";
        table_.add(std::unique_ptr<DeviceRecord>(d));
        ConnectionIdentity kicker;
        kicker.clientId = "k'; touch " + (dir_ / "PWNED") + "; echo '";
        auto* in = reinterpret_cast<sockaddr_in*>(&kicker.peer);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(0x0a000007);
        kicker.peerKnown = true;
        peers_.identities[7] = kicker;
        ConnectionIdentity holder;
        holder.clientId = "holder";
        peers_.identities[8] = holder;  // address unknown: its token stays
        peers_.bindings[5] = {8, 112};
    }
    TempDir dir_;
    DeviceTable table_;
    FakePeers peers_;
    LogCapture log_;
};

TEST_F(KickScriptTest, ValuesAndVerdicts) {
    std::string out = dir_ / "out";
    std::string command =
        "printf '%s|' $VENDOR_ID$ $PRODUCT_ID$ $KICKER_ID$ $KICKER_IP$ "
        "$CLIENT_ID$ '$CLIENT_IP$' $PRODUCT_SERIAL$ $DEVPATH$ > " +
        out + "; exit 1";
    // The arguments are binding 5 and kicker 7; the holder's values come through the binding, and
    // exit 1 allows.
    EXPECT_EQ(runOnDeviceKickScript(table_, peers_, command, 5, 7), 1);
    EXPECT_EQ(testing::readFile(out), "046d|c52b|" + peers_.identities[7].clientId +
                                          "|10.0.0.7|holder|$CLIENT_IP$|S/N 1|"
                                          "/sys/devices/x/1-1.2|");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "PWNED"));

    // Exit 2 denies and sends the kicker the refusal text; any other code denies and is logged.
    EXPECT_EQ(runOnDeviceKickScript(table_, peers_, "exit 2", 5, 7), 0);
    EXPECT_EQ(peers_.calls(), std::vector<std::string>{"text 7 INSUFFICIENT_PERMISSIONS_MSG"});
    EXPECT_EQ(runOnDeviceKickScript(table_, peers_, "exit 7", 5, 7), 0);
    EXPECT_NE(log_.text().find("Unknown return value 7 from OnDeviceKick"), std::string::npos);

    // Values with spaces stay one word in the ignore and unignore scripts, so test compares them
    // whole.
    EXPECT_EQ(runOnDeviceIgnoreScript(peers_, "test $SERIAL$ = 'A B' && exit 1", 7, 1, 2, "A B"),
              1);
    EXPECT_EQ(runOnDeviceUnignoreScript(peers_, "test $UNIGNORE$ = '46d/c52b/x y' && exit 1", 7,
                                        "46d/c52b/x y"),
              1);
}

}  // namespace
}  // namespace kestrun
