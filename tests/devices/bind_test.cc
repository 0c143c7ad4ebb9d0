// Binding: MSG_BIND_REPLY bytes, the ClientAuthorization exit-status table,
// device passwords, and every DeviceManager work kind, on a hand-made device
// record with the other subsystems faked (FakePeers).
#include "devices/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/property_store.h"
#include "devices/bind_queue.h"
#include "devices/bind_reply.h"
#include "devices/bindings.h"
#include "devices/client_authorization.h"
#include "devices/device_manager.h"
#include "devices/device_table.h"
#include "devices/message_bytes.h"
#include "devices/usbfs_ops.h"
#include "net/shell_command.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "transfer/device_transfer_state.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::LogCapture;
using testing::TempDir;

// Address of the single hand-made device record; the golden message below carries it as header
// byte 25, and the log lines expected later print it as "Device 112".
constexpr uint32_t kAddress = 112;
// Connection ids that the log lines expect to see, as in "to connection 9"; kOtherConn plays the
// second client in the bind, kick and removal cases.
constexpr uint16_t kConn = 9;
constexpr uint16_t kOtherConn = 10;

// Reads back the file a ClientAuthorization or password script wrote, so its text can be compared
// byte for byte with the value that was passed in.
std::string slurp(const std::string& path) {
    return testing::readFile(path);
}

// Builds one descriptor dump with result -7, speed 3 and a 130-character product, then checks the
// fixed layout: a 33-byte header, followed by a 65878-byte body with fields at fixed offsets.
TEST(BindReplyTest, GoldenBytes) {
    std::vector<uint8_t> descriptors(kDescriptorsSize, 0);
    descriptors[0] = 18;
    descriptors[kDescriptorsSize - 1] = 0xee;
    std::string product(130, 'p');
    std::vector<uint8_t> m = buildDescriptorDumpMessage(kAddress, 3, descriptors.data(), "SER-1",
                                                        product.c_str(), -7, "SRV-9");
    ASSERT_EQ(m.size(), 33u + 65878u);
    const uint8_t header[33] = {39, 0, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0,    0,    0,    0,   0,
                                0,  0, 0, 0, 0, 0, 0, 0, 112, 0, 0, 0, 0x56, 0x01, 0x01, 0x00};
    EXPECT_EQ(memcmp(m.data(), header, 33), 0);
    const uint8_t* p = m.data() + 33;
    // Body start: the result -7 as a little-endian 32-bit word (f9 ff ff ff), then the speed 3,
    // then descriptor byte 0, which the test set to 18.
    const uint8_t head[6] = {0xf9, 0xff, 0xff, 0xff, 3, 18};
    EXPECT_EQ(memcmp(p, head, 6), 0);
    EXPECT_EQ(p[5 + kDescriptorsSize - 1], 0xee);
    // The product is cut to 121 characters and its NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 65558)), std::string(121, 'p'));
    // The product field runs from offset 65558 to 65686, so it is 128 bytes. After the 121 kept
    // characters, every byte up to the serial field must be zero, including the terminating NUL.
    for (size_t i = 65558 + 121; i < 65686; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 65686), "SER-1");
    EXPECT_STREQ(reinterpret_cast<const char*>(p + 65814), "SRV-9");
    // The server string field ends at the message's last byte, which stays NUL.
    EXPECT_EQ(p[65877], 0);
}

// Only 1, -1, -4 and -7 have their own names. Any other value, such as -8 or -99, gets "BIND
// UNKNOWN ERROR", with spaces. The exit-status table test matches on that exact text.
TEST(BindReplyTest, ResultNames) {
    EXPECT_STREQ(bindResultName(1), "BIND_OK");
    EXPECT_STREQ(bindResultName(-1), "BIND_ERROR");
    EXPECT_STREQ(bindResultName(-4), "BIND_UNAUTHORIZED");
    EXPECT_STREQ(bindResultName(-7), "BIND_PASSWORD_REQUIRED");
    EXPECT_STREQ(bindResultName(-8), "BIND UNKNOWN ERROR");
    EXPECT_STREQ(bindResultName(-99), "BIND UNKNOWN ERROR");
}

// Values that would run commands if they reached the shell unquoted.
const char* const kHostile[] = {
    "plain",
    "a b  c",
    "x'; touch HOSTILE; '",
    "$(touch HOSTILE)",
    "`touch HOSTILE`",
    "\"; touch HOSTILE; \"",
    "${HOME}\\n*",
};

// Runs every template against every hostile value, 4 × 7 runs. The built command must mention
// KESTRUND_PASSWORD by name and must never contain the password text itself. The script must still
// print the password exactly, as a single printf argument.
TEST(PasswordTest, ReachesTheScriptAsOneWordAndNeverTheCommandLine) {
    TempDir dir;
    // The token in every quoting context an administrator may write.
    const char* templates[] = {
        "printf %s $PASSWORD$ > OUT",
        "printf %s '$PASSWORD$' > OUT",
        "printf %s \"$PASSWORD$\" > OUT",
        "printf %s \"${UNSET_X:-$PASSWORD$}\" > OUT",
    };
    for (const char* t : templates) {
        for (const char* pw : kHostile) {
            std::string out = dir.path() + "/out";
            std::string text = replaceAll(t, "OUT", out);
            ShellCommand command = buildAuthorizationCommand(text, {}, pw);
            EXPECT_EQ(command.text.find(pw), std::string::npos) << command.text;
            EXPECT_NE(command.text.find("KESTRUND_PASSWORD"), std::string::npos) << command.text;
            command.text = "cd " + dir.path() + " && " + command.text;
            int status = 0;
            ASSERT_EQ(runShellCommand(command, &status), 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command.text;
            EXPECT_EQ(slurp(out), pw) << t;
            EXPECT_FALSE(std::filesystem::exists(dir.path() + "/HOSTILE")) << t << " " << pw;
        }
    }
}

// The first 32 characters are the password and the rest is the client id, capped at 63. For
// example, 32 'a' followed by 90 'c' is 122 stored bytes, which splits into 32 'a' and 63 'c'.
TEST(PasswordTest, SplitAt32Characters) {
    struct Case {
        std::string text, password, clientId;
    } cases[] = {
        {"", "", ""},
        {"short", "short", ""},
        {std::string(32, 'a'), std::string(32, 'a'), ""},
        {std::string(32, 'a') + "CLIENT08", std::string(32, 'a'), "CLIENT08"},
        {std::string(32, 'a') + std::string(90, 'c'), std::string(32, 'a'), std::string(63, 'c')},
    };
    for (const Case& c : cases) {
        char stored[128] = {};
        // Copies at most 127 bytes into the zeroed 128-byte buffer, so the stored text always
        // keeps a NUL at index 127.
        memcpy(stored, c.text.data(), std::min<size_t>(c.text.size(), 127));
        DevicePasswordParts parts = splitDevicePassword(stored, sizeof stored);
        EXPECT_EQ(parts.password, c.password) << c.text;
        EXPECT_EQ(parts.clientId, c.clientId) << c.text;
    }
}

TEST(AuthorizationOutcomeTest, CannotStartIsAnError) {
    LogCapture log;
    // -ENOENT stands for a script that could not start. The outcome is -1, and the log shows errno
    // 2 with its strerror text.
    EXPECT_EQ(authorizationOutcome(-ENOENT, 0), -1);
    EXPECT_NE(log.text().find("Error 2 starting client authorization, No such file or directory"),
              std::string::npos);
}

// Counts calls to the ignore handler. It is atomic because the DeviceManager thread calls the
// handler, while the test thread reads the count.
std::atomic<int> gIgnored{0};
void countIgnore(DeviceManager&, uint16_t, uint16_t, uint16_t, const char*) {
    ++gIgnored;
}

// Each test starts with one available device at kAddress, vendor 1234 and product 5678 as the logs
// print them. Its sysfs path is the temp dir. Both connections have identities registered in
// FakePeers.
class BindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto* d = new DeviceRecord;
        d->deviceAddress = kAddress;
        d->idVendor = 0x1234;
        d->idProduct = 0x5678;
        d->descriptors[0] = 18;
        d->descriptors[1] = 1;
        d->speed = 3;
        // A non-empty sysfs path is required for binding; clearing it is one of the unanswered
        // cases below.
        d->sysfsPath = dir_.path();
        snprintf(d->product, sizeof d->product, "Widget");
        snprintf(d->serial, sizeof d->serial, "SN1");
        manager_.table().add(std::unique_ptr<DeviceRecord>(d));
        identify(kConn, "client-nine");
        identify(kOtherConn, "client-ten");
    }
    void TearDown() override { testing::resetDeviceState(manager_.table()); }
    // Overwrites any earlier identity for the id, so tests can give kConn a new client id, as the
    // hostile-id loop does. The peer is a fixed IPv4 address and is marked known.
    void identify(uint16_t id, const std::string& clientId) {
        ConnectionIdentity who;
        who.clientId = clientId;
        who.clientHostname = "host";
        auto* in = reinterpret_cast<sockaddr_in*>(&who.peer);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(0x0a010203);
        who.peerKnown = true;
        peers_.identities[id] = who;
    }
    void set(const char* key, const std::string& value) {
        ASSERT_EQ(setProperty(key, value.c_str()), 1);
    }
    // The result word of the last MSG_BIND_REPLY to conn; 0 when none.
    int32_t bindReply(uint16_t conn) {
        // The last MSG_BIND_REPLY wins, because replies from earlier iterations stay in sent().
        // The result word sits at offset 33, just after the 33-byte header. Every real result is
        // nonzero, so 0 means no reply was sent.
        int32_t r = 0;
        for (const auto& s : peers_.sent()) {
            if (s.connection == conn && s.bytes[0] == MSG_BIND_REPLY)
                r = static_cast<int32_t>(getLe32(&s.bytes[33]));
        }
        return r;
    }
    // Reasons are returned in the order they were sent. The tests expect 1 when the holder's own
    // unbind or removal releases the device, and 2 when another client kicks it.
    std::vector<uint32_t> unboundReasons(uint16_t conn) {
        std::vector<uint32_t> out;
        for (const auto& s : peers_.sent()) {
            if (s.connection == conn && s.bytes[0] == MSG_DEVICE_UNBOUND)
                out.push_back(getLe32(&s.bytes[33]));
        }
        return out;
    }
    uint8_t deviceState() {
        // 0xff is left in place when no record exists at kAddress.
        uint8_t state = 0xff;
        manager_.table().withRecord(kAddress, [&](const DeviceRecord& d) { state = d.state; });
        return state;
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    TempDir dir_;
    FakePeers peers_;
    LogCapture log_;
    // Declared after peers_, so peers_ is built first and destroyed last. The manager is handed
    // peers_, the kernel usbfs ops, and countIgnore as its ignore handler.
    DeviceManager manager_{peers_, kernelUsbfsOps(), countIgnore};
};

// Exit 1 is the only status that binds and captures. Exit 0, 2 and 3 give their refusal codes; any
// other exit and death by signal give -1. Each hostile client id is run through every case, and
// the script must receive the id verbatim without running any part of it.
TEST_F(BindTest, ClientAuthorizationExitStatusTable) {
    struct Case {
        const char* script;
        int32_t reply;
        bool captured;
        const char* log;
    } cases[] = {
        {"exit 0", -4, false, "to connection 9, BIND_UNAUTHORIZED"},
        {"exit 1", 1, true, "Device 112 [1234:5678] BOUND to connection 9"},
        {"exit 2", -7, false, "to connection 9, BIND_PASSWORD_REQUIRED"},
        {"exit 3", -8, false, "to connection 9, BIND UNKNOWN ERROR"},
        {"exit 5", -1, false, "Unknown return value 5 from clientAuthorization"},
        {"kill -9 $$", -1, false, "unhandled signal 9:9 running client authorization"},
    };
    for (const char* clientId : kHostile) {
        identify(kConn, clientId);
        for (const Case& c : cases) {
            std::string seen = dir_.path() + "/seen";
            std::filesystem::remove(seen);
            set("ClientAuthorization",
                std::string("printf %s $CLIENT_ID$ > ") + seen + "; " + c.script);
            // Captures are counted before and after, because peers_ keeps every call from earlier
            // iterations.
            size_t capturesBefore = 0;
            for (const auto& call : peers_.calls()) capturesBefore += call.starts_with("capture");
            bindDevice(manager_, kConn, kAddress);
            EXPECT_EQ(bindReply(kConn), c.reply) << c.script << " " << clientId;
            size_t captures = 0;
            for (const auto& call : peers_.calls()) captures += call.starts_with("capture");
            EXPECT_EQ(captures - capturesBefore, c.captured ? 1u : 0u) << c.script;
            EXPECT_TRUE(logged(c.log)) << c.script;
            EXPECT_EQ(slurp(seen), clientId);
            EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/HOSTILE"));
            EXPECT_EQ(manager_.bindings().ofDevice(kAddress).has_value(), c.captured);
            EXPECT_EQ(deviceState(), c.captured ? DEVICE_BOUND : DEVICE_AVAILABLE);
            // A successful case releases its binding, so the next case starts with the device
            // available again.
            if (auto b = manager_.bindings().ofDevice(kAddress)) {
                EXPECT_STREQ(b->clientId, clientId);
                unbindDevice(manager_, b->bindingId, true, false);
            }
        }
    }
}

// The stored password is split as splitDevicePassword does. The script gets the 32 'p' characters,
// and the trailing "HOLDER08" replaces the connection's client id, both for the script and in the
// binding.
TEST_F(BindTest, PasswordsAreUsedOnceAndCarryTheClientId) {
    std::string seen = dir_.path() + "/pw";
    set("ClientAuthorization", "printf '%s|%s' $PASSWORD$ $CLIENT_ID$ > " + seen + "; exit 1");
    peers_.passwords[{kConn, kAddress}] = std::string(32, 'p') + "HOLDER08";
    bindDevice(manager_, kConn, kAddress);
    EXPECT_EQ(slurp(seen), std::string(32, 'p') + "|HOLDER08");
    std::optional<BindingRecord> b = manager_.bindings().ofDevice(kAddress);
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->clientId, "HOLDER08");
    unbindDevice(manager_, b->bindingId, true, false);

    // Used up: the next bind sees an empty password and the connection's id.
    bindDevice(manager_, kConn, kAddress);
    // The password was consumed by the first bind, so $PASSWORD$ expands to nothing and the
    // connection's own id comes back.
    EXPECT_EQ(slurp(seen), "|client-nine");
}

// With no ClientAuthorization set, the bind succeeds without reading the password: the entry stays
// in peers_.passwords and the binding takes the connection's id.
TEST_F(BindTest, WithoutClientAuthorizationPasswordsStay) {
    peers_.passwords[{kConn, kAddress}] = "kept";
    bindDevice(manager_, kConn, kAddress);
    EXPECT_EQ(bindReply(kConn), 1);
    EXPECT_EQ(peers_.passwords.count({kConn, kAddress}), 1u);
    std::optional<BindingRecord> b = manager_.bindings().ofDevice(kAddress);
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->clientId, "client-nine");
}

TEST_F(BindTest, UnbindableDevicesGetNoAnswer) {
    struct Case {
        const char* name;
        std::function<void(DeviceRecord&)> change;
    } cases[] = {
        {"hub", [](DeviceRecord& d) { d.descriptors[4] = kHubClass; }},
        {"vendor 0", [](DeviceRecord& d) { d.idVendor = 0; }},
        {"already bound", [](DeviceRecord& d) { d.state = DEVICE_BOUND; }},
        {"no sysfs path", [](DeviceRecord& d) { d.sysfsPath.clear(); }},
    };
    // Each case rebuilds a fresh record: clearWith destroys the old ones, and SetUp adds a new one
    // and re-registers both identities. A change from the previous case therefore never leaks into
    // the next.
    for (const Case& c : cases) {
        manager_.table().clearWith([](std::unique_ptr<DeviceRecord>) {});
        SetUp();
        manager_.table().withRecord(kAddress, [&](DeviceRecord& d) { c.change(d); });
        bindDevice(manager_, kConn, kAddress);
        EXPECT_EQ(bindReply(kConn), 0) << c.name;
    }
    // An unknown address and a connection with no identity must not reach a capture either; only
    // the last recorded call is checked for that.
    bindDevice(manager_, kConn, 999);  // no such device
    peers_.identities.erase(kConn);
    bindDevice(manager_, kConn, kAddress);  // connection gone
    EXPECT_TRUE(peers_.calls().empty() ||
                peers_.calls().back().find("capture") == std::string::npos);
}

TEST_F(BindTest, FailedCaptureAnswersTheError) {
    // Makes the fake capture fail: the client gets -1, no binding is recorded, and the error is
    // logged.
    peers_.captureResult = -1;
    bindDevice(manager_, kConn, kAddress);
    EXPECT_EQ(bindReply(kConn), -1);
    EXPECT_FALSE(manager_.bindings().ofDevice(kAddress));
    EXPECT_TRUE(logged("Error binding device 112 [1234:5678] to connection 9, BIND_ERROR"));
}

// Runs the real DeviceManager thread. The thread must be stopped in TearDown before the base
// fixture resets device state.
class WorkQueueTest : public BindTest {
  protected:
    void SetUp() override {
        BindTest::SetUp();
        // gIgnored is global, so it is reset for each test.
        gIgnored = 0;
        ASSERT_EQ(manager_.startDeviceManagerThread(), 0);
    }
    void TearDown() override {
        manager_.stopDeviceManagerThread();
        BindTest::TearDown();
    }
    void post(uint32_t kind, uint16_t conn, uint32_t address = kAddress) {
        DeviceManagerWorkItem item;
        item.kind = kind;
        item.connectionId = conn;
        item.deviceAddress = address;
        ASSERT_EQ(manager_.postWorkItem(&item), 1);
    }
    // A second device, kFree, left free, while kOtherConn binds kAddress.
    static constexpr uint32_t kFree = 113;
    // Device 113 at dir/2 stays free, while kOtherConn binds kAddress. The third field of a
    // request is 1 for bind and 0 for unbind.
    void addFreeDeviceWhileOtherHoldsFirst() {
        auto* second = new DeviceRecord;
        second->deviceAddress = kFree;
        second->idVendor = 0x1234;
        second->idProduct = 0x9999;
        second->descriptors[0] = 18;
        second->sysfsPath = dir_.path() + "/2";
        manager_.table().add(std::unique_ptr<DeviceRecord>(second));
        manager_.processBindRequest({kOtherConn, kAddress, 1});
        ASSERT_EQ(bindReply(kOtherConn), 1);
    }
};

TEST_F(WorkQueueTest, BindUnbindAndKick) {
    // The holder the transfer requests check follows the binding.
    manager_.table().withRecord(kAddress, [](DeviceRecord& d) {
        // The transfer state is attached so the test can watch holderConnectionId follow the
        // binding: set to the binder, and back to 0 when released.
        d.transfer = std::make_unique<DeviceTransferState>(kAddress, nullptr, d.sysfsPath);
    });
    auto holder = [this] {
        // 0xffff is returned when the record is missing, which is distinct from both a holder id
        // and 0.
        uint16_t id = 0xffff;
        manager_.table().withRecord(
            kAddress, [&](const DeviceRecord& d) { id = d.transfer->holderConnectionId.load(); });
        return id;
    };
    manager_.processBindRequest({kConn, kAddress, 1});
    EXPECT_EQ(bindReply(kConn), 1);
    EXPECT_EQ(holder(), kConn);
    // Bound already: a second bind, from anyone, is dropped unanswered.
    manager_.processBindRequest({kOtherConn, kAddress, 1});
    EXPECT_EQ(bindReply(kOtherConn), 0);

    // The holder's unbind: released, everyone told.
    manager_.processBindRequest({kConn, kAddress, 0});
    EXPECT_EQ(unboundReasons(kConn), std::vector<uint32_t>{1});
    EXPECT_EQ(deviceState(), DEVICE_AVAILABLE);
    EXPECT_EQ(holder(), 0);

    // Another client's unbind kicks; a kick script that exits 0 refuses it.
    manager_.processBindRequest({kConn, kAddress, 1});
    set("ondevicekick", "exit 0");
    // kOtherConn is not the holder, so its unbind is a kick. With ondevicekick exiting 0, the kick
    // is refused and kConn keeps the device.
    manager_.processBindRequest({kOtherConn, kAddress, 0});
    EXPECT_TRUE(manager_.bindings().ofDevice(kAddress));
    EXPECT_EQ(holder(), kConn);
    ASSERT_EQ(setProperty("ondevicekick", nullptr), 1);
    propertyStore().clear();
    manager_.processBindRequest({kOtherConn, kAddress, 0});
    EXPECT_FALSE(manager_.bindings().ofDevice(kAddress));
    EXPECT_EQ(unboundReasons(kConn), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(holder(), 0);

    // Nobody holds it: nothing happens.
    size_t sent = peers_.sent().size();
    // An unbind of a device nobody holds sends nothing at all.
    manager_.processBindRequest({kConn, kAddress, 0});
    EXPECT_EQ(peers_.sent().size(), sent);
}

TEST_F(WorkQueueTest, DeadHoldersRemovalFreesTheDeviceForTheNextBind) {
    // The first bind succeeds. kOtherConn's bind while the device is bound is dropped outright,
    // not kept for later.
    manager_.processBindRequest({kConn, kAddress, 1});
    ASSERT_EQ(bindReply(kConn), 1);
    // The holder has gone but its removal has not run yet: the other
    // client's bind is dropped, not kept for later.
    manager_.processBindRequest({kOtherConn, kAddress, 1});
    EXPECT_EQ(bindReply(kOtherConn), 0);

    // The holder's removal (the DeviceManager thread is idle meanwhile).
    manager_.connectionRemovalBegins(kConn);
    EXPECT_FALSE(manager_.bindings().ofDevice(kAddress));
    EXPECT_EQ(deviceState(), DEVICE_AVAILABLE);
    EXPECT_EQ(unboundReasons(kConn), std::vector<uint32_t>{1});
    // The dropped request is not carried out by the release...
    EXPECT_EQ(bindReply(kOtherConn), 0);
    // ...the client's next bind is.
    manager_.processBindRequest({kOtherConn, kAddress, 1});
    EXPECT_EQ(bindReply(kOtherConn), 1);
}

TEST_F(WorkQueueTest, IgnoreGateUnmanageAndUnknownKinds) {
    // With no OnDeviceIgnore set the handler runs. A script exiting 0 blocks it, and one exiting 1
    // lets it run, which takes the count from 1 to 2.
    post(WORK_IGNORE_DEVICE, kConn);
    EXPECT_EQ(gIgnored.load(), 1);
    set("OnDeviceIgnore", "exit 0");
    post(WORK_IGNORE_DEVICE, kConn);
    EXPECT_EQ(gIgnored.load(), 1);
    set("OnDeviceIgnore", "exit 1");
    post(WORK_IGNORE_DEVICE, kConn);
    EXPECT_EQ(gIgnored.load(), 2);

    // An unknown kind is accepted and completed with no effect.
    post(77, kConn);  // no such kind: done, nothing else

    manager_.processBindRequest({kConn, kAddress, 1});
    // Unmanaging a bound device first tells the holder with reason 1 and logs a SURPRISE UNBOUND.
    // It then removes the record and broadcasts MSG_DEVICE_INFO to connection -1.
    post(WORK_UNMANAGE_DEVICE, 0);
    EXPECT_FALSE(manager_.table().listed(kAddress));
    EXPECT_FALSE(manager_.bindings().ofDevice(kAddress));
    // The holder is told (a surprise unbind), then everyone gets the removal.
    EXPECT_EQ(unboundReasons(kConn), std::vector<uint32_t>{1});
    EXPECT_TRUE(logged("Device 112 [1234:5678] SURPRISE UNBOUND from connection 9"));
    EXPECT_TRUE(logged("Unmanaging device 112 [1234:5678]"));
    const auto last = peers_.sent().back();
    EXPECT_EQ(last.connection, -1);
    EXPECT_EQ(last.bytes[0], MSG_DEVICE_INFO);
}

// Allocated with new because postConnectionWorkItem takes the pointer. The manager frees an item
// it gives up, so the caller must not touch it afterwards.
DeviceManagerWorkItem* ignoreFrom(uint16_t conn) {
    auto* item = new DeviceManagerWorkItem;
    item->kind = WORK_IGNORE_DEVICE;
    item->connectionId = conn;
    return item;
}

// kOtherConn's gated ignore keeps the DeviceManager thread busy. kConn's work, whether queued
// before the removal mark or posted after it, must return 0 without running, even though the
// thread is still busy.
TEST_F(WorkQueueTest, AConnectionsWorkIsDroppedOnceItsRemovalBegins) {
    ASSERT_NO_FATAL_FAILURE(addFreeDeviceWhileOtherHoldsFirst());

    // Another connection's ignore holds the DeviceManager thread until the
    // test lets go, as a slow unbind holds it in a removal.
    std::string ran = dir_.path() + "/ran", gate = dir_.path() + "/go";
    set("OnDeviceIgnore",
        "echo >> " + ran + "; while [ ! -e " + gate + " ]; do sleep 0.01; done; exit 1");
    std::thread busy([this] { post(WORK_IGNORE_DEVICE, kOtherConn); });
    // Waits for the script to start, so the thread is certainly busy before kConn's item is
    // posted.
    ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(ran); }));

    // Queued behind it: given up by the mark (or, posted after it, refused).
    std::atomic<int> queued{-1};
    std::thread waiter([&] { queued = manager_.postConnectionWorkItem(ignoreFrom(kConn)); });
    // The mark is repeated on each poll until the waiter returns. Whether the item was queued
    // before some mark (given up) or posted after one (refused), the result is 0.
    ASSERT_TRUE(testing::waitFor([&] {
        manager_.markConnectionRemoving(kConn);
        return queued.load() != -1;
    }));
    waiter.join();
    EXPECT_EQ(queued.load(), 0);

    // Every kind the connection's requests post, after the mark: refused at
    // once, although the thread is still busy.
    std::atomic<int> returned{0};
    std::vector<std::thread> later;
    later.emplace_back([&] {
        EXPECT_EQ(manager_.postConnectionWorkItem(ignoreFrom(kConn)), 0);
        ++returned;
    });
    later.emplace_back([&] {
        manager_.processBindRequest({kConn, kFree, 1});
        ++returned;
    });
    later.emplace_back([&] {
        manager_.processBindRequest({kConn, kAddress, 0});  // would kick the holder
        ++returned;
    });
    // All three calls must return while the gate is still shut. That shows they never waited for
    // the busy thread.
    EXPECT_TRUE(testing::waitFor([&] { return returned.load() == 3; }, std::chrono::seconds(10)));
    testing::writeFile(gate, "");
    for (auto& t : later) t.join();
    busy.join();
    manager_.clearConnectionRemoving(kConn);

    // Everything queued before this has run (the given-up item is freed
    // unread, ASan watches): nothing was ignored, bound or kicked for kConn.
    post(77, kConn);
    EXPECT_EQ(gIgnored.load(), 1);
    EXPECT_EQ(slurp(ran), "\n");
    EXPECT_EQ(bindReply(kConn), 0);
    EXPECT_FALSE(manager_.bindings().ofDevice(kFree));
    ASSERT_TRUE(manager_.bindings().ofDevice(kAddress));
    EXPECT_EQ(manager_.bindings().ofDevice(kAddress)->connectionId, kOtherConn);
    EXPECT_TRUE(unboundReasons(kOtherConn).empty());

    // Once the removal is over the id is served again (ids come round).
    manager_.processBindRequest({kConn, kFree, 1});
    EXPECT_EQ(bindReply(kConn), 1);
}

// The bind queue: connections served in turn, each in its own order and up
// to its bound; a connection's requests dropped, the held one marked.
TEST(BindQueueTest, ConnectionsInTurnAndARemovedOnesDropped) {
    // Three requests from connection 1, two from 2 and one from 3 pop round-robin as 11, 21, 31:
    // one from each connection in turn, each in its own order.
    BindQueue q;
    size_t waiting = 0;
    for (auto [conn, address] :
         {std::pair<uint16_t, uint32_t>{1, 11}, {1, 12}, {1, 13}, {2, 21}, {2, 22}, {3, 31}}) {
        ASSERT_TRUE(q.push({conn, address, 0}, &waiting));
    }
    std::vector<uint32_t> order;
    BindRequest r;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(q.pop(&r));
        order.push_back(r.deviceAddress);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{11, 21, 31}));
    // Holding 31: dropping 3 marks it, dropping 1 takes what it has waiting.
    EXPECT_FALSE(q.heldDropped(3));
    // Connection 3 has nothing waiting, so 0 are removed. Its held request, 31, is still flagged,
    // so its consumer can tell it was dropped. Connection 1 loses 12 and 13.
    EXPECT_EQ(q.dropConnection(3), 0u);
    EXPECT_TRUE(q.heldDropped(3));
    EXPECT_EQ(q.dropConnection(1), 2u);
    ASSERT_TRUE(q.pop(&r));
    EXPECT_EQ(r.deviceAddress, 22u);
    EXPECT_FALSE(q.heldDropped(2));
    EXPECT_EQ(q.waiting(), 0u);

    // The limit applies per connection. Connection 4 fills its kMaxQueuedBindRequests slots, and
    // the next push is refused with waiting reporting the full count. Connection 5 is still
    // accepted.
    for (size_t i = 0; i < kMaxQueuedBindRequests; ++i) ASSERT_TRUE(q.push({4, 1, 1}, &waiting));
    EXPECT_FALSE(q.push({4, 1, 1}, &waiting));
    EXPECT_EQ(waiting, kMaxQueuedBindRequests);
    EXPECT_TRUE(q.push({5, 1, 1}, &waiting)) << "the bound is each connection's";
    ASSERT_TRUE(q.pop(&r));
    ASSERT_TRUE(q.pop(&r));
    EXPECT_EQ(r.connectionId, 5u) << "second in turn, behind one of the 256";
    // Stopped: what waits is still handed out, then the consumer is told.
    q.stop();
    // After stop, the queue still hands out what it holds before pop returns false. That is
    // kMaxQueuedBindRequests + 1 pushed minus 2 popped, which is kMaxQueuedBindRequests - 1.
    size_t left = 0;
    while (q.pop(&r)) ++left;
    EXPECT_EQ(left, kMaxQueuedBindRequests - 1);
}

// A connection's unbind still queued when its removal begins is dropped:
// carried out after the removal it would kick another client's device in
// the name of a connection that no longer exists.
TEST_F(WorkQueueTest, ARemovedConnectionsQueuedUnbindsAreDropped) {
    ASSERT_NO_FATAL_FAILURE(addFreeDeviceWhileOtherHoldsFirst());
    // The bind/unbind thread feeds the DeviceManager thread, so queued unbinds pile up while the
    // ignore holds the DeviceManager thread.
    ASSERT_EQ(manager_.startBindUnbindProcessingThread(), 0);

    // The DeviceManager thread held by an ignore while the unbinds queue.
    std::string ran = dir_.path() + "/ran", gate = dir_.path() + "/go";
    set("OnDeviceIgnore",
        "echo >> " + ran + "; while [ ! -e " + gate + " ]; do sleep 0.01; done; exit 1");
    std::thread busy([this] { post(WORK_IGNORE_DEVICE, kOtherConn); });
    ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(ran); }));
    // kConn does not hold kAddress, so each of these unbinds would kick kOtherConn.
    for (int i = 0; i < 3; ++i) manager_.handleUnbindRequest(kConn, kAddress);

    // Marking and clearing back to back shows that the queued unbinds are dropped at the mark.
    // Clearing the mark does not bring them back.
    manager_.markConnectionRemoving(kConn);
    manager_.clearConnectionRemoving(kConn);
    testing::writeFile(gate, "");
    busy.join();
    // Behind whatever was left of kConn's: another bind of the holder's.
    manager_.handleBindRequest(kOtherConn, kFree);
    // Seeing kFree bound shows the queue has moved past kConn's requests. The holder of kAddress
    // must be untouched, and no unbind must have been sent to it.
    EXPECT_TRUE(testing::waitFor([&] { return manager_.bindings().ofDevice(kFree).has_value(); }));
    manager_.stopBindUnbindProcessingThread();
    ASSERT_TRUE(manager_.bindings().ofDevice(kAddress));
    EXPECT_EQ(manager_.bindings().ofDevice(kAddress)->connectionId, kOtherConn);
    EXPECT_TRUE(unboundReasons(kOtherConn).empty());
}

TEST_F(WorkQueueTest, RefusedOnceStopped) {
    // Once stopped, both post calls refuse with 0. The thread is restarted so TearDown's stop has
    // a running thread to stop.
    manager_.stopDeviceManagerThread();
    DeviceManagerWorkItem item;
    item.kind = WORK_BIND;
    EXPECT_EQ(manager_.postWorkItem(&item), 0);
    EXPECT_EQ(manager_.postConnectionWorkItem(new DeviceManagerWorkItem), 0);
    ASSERT_EQ(manager_.startDeviceManagerThread(), 0);
}

}  // namespace
}  // namespace kestrun
