// Nicknames: the DeviceNicknames format both ways, the match rules, and the
// change request with its hook, refusals and announcements.
#include "devices/nicknames.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/property_store.h"
#include "devices/device_info.h"
#include "devices/device_table.h"
#include "devices/message_bytes.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kestrun {
namespace {

using testing::FakePeers;
using testing::LogCapture;
using testing::TempDir;

// Each test gets a fresh device table, fake peers and log capture, and the fake peers supply the
// Nicknames object under test.
class NicknamesTest : public ::testing::Test {
  protected:
    // Runs after every test and clears the device state held for table_, so devices and state from
    // one test do not leak into the next.
    void TearDown() override { testing::resetDeviceState(table_); }
    // Writes the setting, then has Nicknames parse it. A failed ASSERT here returns only from this
    // helper, not from the calling test.
    void load(const std::string& setting) {
        ASSERT_EQ(setProperty("DeviceNicknames", setting.c_str()), 1);
        nicknames_.loadDeviceNicknames();
    }
    // Takes vendor before product, but lookupNickname takes product before vendor, and the
    // arguments are swapped to match. The zeroed buffer yields "" when nothing matches, because a
    // failed lookup leaves the buffer untouched.
    std::string nicknameOf(uint32_t address, uint16_t vendor, uint16_t product,
                           const char* serial) {
        char out[64] = {};
        nicknames_.lookupNickname(address, product, vendor, serial, out);
        return out;
    }
    // "<absent>" tells a missing property apart from one stored as an empty string, which is what
    // the corrupt-setting test expects.
    std::string saved() { return getRawStringProperty("DeviceNicknames").value_or("<absent>"); }
    // The serial must fit in DeviceRecord::serial, since strcpy does no bounds check. The table
    // takes ownership of the record.
    void addDevice(uint32_t address, uint16_t vendor, uint16_t product, const char* serial) {
        auto* d = new DeviceRecord;
        d->deviceAddress = address;
        d->idVendor = vendor;
        d->idProduct = product;
        strcpy(d->serial, serial);
        table_.add(std::unique_ptr<DeviceRecord>(d));
    }
    // Builds the wire payload. Vendor is LE16 at byte 0, product LE16 at 2, address LE32 at 4, the
    // nickname field runs from byte 8 to 71, and the serial field from 72 to 199. A length of 72
    // leaves the serial out entirely; any length under 200 drops it.
    NicknameRequest request(uint16_t vendor, uint16_t product, uint32_t address,
                            const char* nickname, const char* serial = "", size_t length = 200) {
        uint8_t payload[200] = {};
        putLe16(payload, vendor);
        putLe16(payload + 2, product);
        putLe32(payload + 4, address);
        strcpy(reinterpret_cast<char*>(payload + 8), nickname);
        strcpy(reinterpret_cast<char*>(payload + 72), serial);
        NicknameRequest r;
        EXPECT_TRUE(parseNicknameRequest(payload, length, &r));
        return r;
    }
    // Nicknames announced, by device address.
    std::map<uint32_t, std::string> announced() {
        std::map<uint32_t, std::string> out;
        for (const FakePeers::Sent& s : peers_.sent()) {
            // The 33 skips the message header, the same offset newMessage payloads use further
            // down. A later announcement for the same address overwrites an earlier one, so the
            // map holds the latest.
            const uint8_t* p = s.bytes.data() + 33;
            out[getLe32(p + 132)] = reinterpret_cast<const char*>(p + 157);
        }
        return out;
    }

    DeviceTable table_;
    FakePeers peers_;
    // Declared after table_ and peers_ because members initialize in declaration order; moving it
    // up would call into peers_ before it exists.
    Nicknames& nicknames_ = peers_.useNicknames(table_);
    LogCapture log_;
};

TEST_F(NicknamesTest, LoadSaveRoundTrip) {
    std::string longSerial(50, 'S');
    // Serial entries store 0000,0000 as their ids and the serial's length in place of an address.
    // The serial is that many trailing characters of the first field. For example,
    // "ScannerA1B2C3,…,6" gives nickname "Scanner" and serial "A1B2C3", and "Desk"+50 S+"Lamp"
    // with 54 gives "Desk".
    std::string setting =
        "Printer,04f9,0042,0,Hub,ffff,ffff,112,ScannerA1B2C3,0000,0000,6,"
        "Desk" +
        longSerial + "Lamp,0000,0000,54,Cam,046d,0825,23";
    load(setting);
    EXPECT_EQ(nicknames_.count(), 5u);
    EXPECT_EQ(nicknameOf(5, 0x04f9, 0x0042, ""), "Printer");
    // ffff,ffff entries match by address alone, whatever the device's ids.
    EXPECT_EQ(nicknameOf(112, 0x1111, 0x2222, "X"), "Hub");
    EXPECT_EQ(nicknameOf(7, 0x1111, 0x2222, "A1B2C3"), "Scanner");
    EXPECT_EQ(nicknameOf(7, 0x1111, 0x2222, (longSerial + "Lamp").c_str()), "Desk");
    EXPECT_EQ(nicknameOf(23, 0x046d, 0x0825, ""), "Cam");
    EXPECT_EQ(nicknameOf(24, 0x046d, 0x0825, ""), "");  // tied to address 23
    nicknames_.saveDeviceNicknames();
    // Saving writes the entries back in load order, byte for byte.
    EXPECT_EQ(saved(), setting);
}

// One bad entry discards the whole setting, including good entries before it. The property is left
// empty rather than removed.
TEST_F(NicknamesTest, CorruptEntriesDeleteTheSetting) {
    struct Case {
        const char* setting;
        const char* reason;
    } cases[] = {
        {"Printer", "1st comma missing"},
        {"Printer,04f9", "2nd comma missing"},
        {"Printer,04f9,0042", "3rd comma missing"},
        {"Good,1,2,0,Printer,04f9", "2nd comma missing"},
        {"Printer,zz,0042,0", "invalid vendorId zz"},
        {"Printer,04f9,qq,0", "invalid productId qq"},
        {"Printer,04f9,0042,x", "invalid address x"},
        {"AB,0000,0000,6", "serial nickname length wrong 2 6"},
        // A comma inside a nickname shifts every later field.
        {"Ink,Jet,04f9,0042,0", "invalid vendorId Jet"},
    };
    for (const Case& c : cases) {
        // A separate capture per case, so each expected message is found only in that case's log.
        LogCapture log;
        load(c.setting);
        EXPECT_NE(log.text().find(std::string("Corrupt nicknames in server configuration (") +
                                  c.reason + "), deleting..."),
                  std::string::npos)
            << c.setting << "\n"
            << log.text();
        EXPECT_EQ(nicknames_.count(), 0u) << c.setting;
        EXPECT_EQ(saved(), "") << c.setting;
    }
}

TEST_F(NicknamesTest, DeviceMatchRules) {
    load("Zero,0000,0000,0,BySerial,0000,0000,0,Any,1234,5678,0");
    // The serial entry "Zero" has an empty serial: it matches devices of
    // vendor 0 without a serial, by vendor and product.
    EXPECT_EQ(nicknameOf(3, 0x0000, 0x0000, ""), "Zero");
    // An id entry with address 0 matches any address, with or without a serial.
    EXPECT_EQ(nicknameOf(3, 0x1234, 0x5678, ""), "Any");
    EXPECT_EQ(nicknameOf(3, 0x1234, 0x5678, "SN"), "Any");
    char untouched[64] = "keep";
    // Vendor and product are both 0x9999 here, so the swapped parameter order does not matter.
    EXPECT_FALSE(nicknames_.lookupNickname(3, 0x9999, 0x9999, "SN", untouched));
    EXPECT_STREQ(untouched, "keep");
}

TEST_F(NicknamesTest, ChangesApplySaveAndAnnounceEveryMatchingDevice) {
    addDevice(11, 0x1234, 0x5678, "");
    addDevice(12, 0x1234, 0x5678, "");
    addDevice(13, 0x9999, 0x0001, "SER");
    // Address 0 names no single device, so the announcement goes to every device with these ids
    // (11 and 12) and never to 13.
    nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, "Twins", "", 72));
    EXPECT_EQ(saved(), "Twins,1234,5678,0");
    EXPECT_EQ(announced(), (std::map<uint32_t, std::string>{{11, "Twins"}, {12, "Twins"}}));

    // A serial request replaces the serial entry whatever address it names.
    nicknames_.changeNickname(4, request(0x9999, 0x0001, 13, "First", "SER"));
    nicknames_.changeNickname(4, request(0x9999, 0x0001, 99, "Second", "SER"));
    // The serial entry keeps its 0000,0000 ids and the serial length 3, not address 99. The second
    // request replaced the first.
    EXPECT_EQ(saved(), "Twins,1234,5678,0,SecondSER,0000,0000,3");
    EXPECT_EQ(announced()[13], "Second");

    // An empty nickname removes and adds nothing.
    nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, "", "", 72));
    EXPECT_EQ(saved(), "SecondSER,0000,0000,3");
    EXPECT_EQ(announced()[11], "");
}

// The hook is looked up by the vendor id in hex. Its $…$ placeholders are given the old nickname,
// the new nickname, the client id of connection 4 and the request's address.
TEST_F(NicknamesTest, HookDecides) {
    TempDir dir;
    std::string out = dir / "out";
    ConnectionIdentity who;
    who.clientId = "client 1";
    peers_.identities[4] = who;
    addDevice(11, 0x1234, 0x5678, "");
    load("Old,1234,5678,0");

    ASSERT_EQ(setProperty(
                  "onChangeNickname.1234",
                  ("printf '%s|%s|%s|%s' $NICKNAME$ $NEW_NICKNAME$ $CLIENT_ID$ $ADDRESS$ > " + out)
                      .c_str()),
              1);
    nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, "New", "", 72));
    EXPECT_EQ(testing::readFile(out), "Old|New|client 1|0");
    EXPECT_EQ(saved(), "New,1234,5678,0");

    // Exit status 2 refuses the change and sends connection 4 the permissions text.
    ASSERT_EQ(setProperty("onChangeNickname.1234", "exit 2"), 1);
    nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, "Refused", "", 72));
    EXPECT_EQ(saved(), "New,1234,5678,0");
    EXPECT_EQ(peers_.calls(), std::vector<std::string>{"text 4 INSUFFICIENT_PERMISSIONS_MSG"});

    size_t sentBefore = peers_.sent().size();
    // Exit status 1 refuses silently: no new text and no announcement. calls() accumulates across
    // the test, hence the unchanged size of 1.
    ASSERT_EQ(setProperty("onChangeNickname.1234", "exit 1"), 1);
    nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, "Silent", "", 72));
    EXPECT_EQ(saved(), "New,1234,5678,0");
    EXPECT_EQ(peers_.calls().size(), 1u);
    EXPECT_EQ(peers_.sent().size(), sentBefore);
}

// DeviceNicknames has no escaping: text that would read back differently is
// refused like a refused hook.
TEST_F(NicknamesTest, UnstorableTextIsRefused) {
    load("Keep,1234,5678,0");
    struct Case {
        const char* nickname;
        const char* serial;
    } cases[] = {{"a,b", ""},  {"a\rb", ""},    {"a\nb", ""},  {"${HOME}", ""}, {"\x1b[2J", ""},
                 {"a\tb", ""}, {"del\x7f", ""}, {"ok", "S,N"}, {"ok", "${X}"},  {"ok", "S\x1b"}};
    for (const Case& c : cases)
        nicknames_.changeNickname(4, request(0x1234, 0x5678, 0, c.nickname, c.serial));
    EXPECT_EQ(saved(), "Keep,1234,5678,0");
    // Every refused case sends one permissions text, so the call count equals the number of cases.
    EXPECT_EQ(peers_.calls().size(), std::size(cases));
    EXPECT_NE(log_.text().find("refusing nickname change"), std::string::npos);
    EXPECT_TRUE(peers_.sent().empty());
}

// A client cannot grow the list without limit: a full list still takes
// changes of its own entries and removals.
TEST_F(NicknamesTest, CountBound) {
    // Each request creates a new address-only entry, filling the list to kMaxDeviceNicknames,
    // which the log message shows is 256.
    for (uint32_t address = 1; address <= kMaxDeviceNicknames; ++address) {
        nicknames_.changeNickname(4, request(0xffff, 0xffff, address, "n", "", 72));
    }
    EXPECT_EQ(nicknames_.count(), kMaxDeviceNicknames);
    std::string full = saved();
    nicknames_.changeNickname(4, request(0xffff, 0xffff, 9999, "one too many", "", 72));
    EXPECT_EQ(saved(), full);
    EXPECT_NE(
        log_.text().find("refusing nickname change for device 9999: 256 nicknames are stored"),
        std::string::npos);
    EXPECT_EQ(peers_.calls(), std::vector<std::string>{"text 4 INSUFFICIENT_PERMISSIONS_MSG"});

    nicknames_.changeNickname(4, request(0xffff, 0xffff, 1, "renamed", "", 72));
    EXPECT_EQ(nicknameOf(1, 0, 0, ""), "renamed");
    nicknames_.changeNickname(4, request(0xffff, 0xffff, 2, "", "", 72));
    nicknames_.changeNickname(4, request(0xffff, 0xffff, 9999, "fits now", "", 72));
    EXPECT_EQ(nicknameOf(9999, 0, 0, ""), "fits now");
    EXPECT_EQ(nicknames_.count(), kMaxDeviceNicknames);
}

// Nor can a setting written by hand or by another build: the first entries
// as stored are loaded, up to what clients may store, with one line.
TEST_F(NicknamesTest, LoadStopsAtTheCountBound) {
    std::string setting;
    // 1000 entries, n1..n1000, each tied to its own address.
    for (uint32_t address = 1; address <= 1000; ++address) {
        setting += (address > 1 ? ",n" : "n") + std::to_string(address) + ",ffff,ffff," +
                   std::to_string(address);
    }
    load(setting);
    EXPECT_EQ(nicknames_.count(), kMaxDeviceNicknames);
    EXPECT_EQ(nicknameOf(kMaxDeviceNicknames, 0, 0, ""), "n256");
    EXPECT_EQ(nicknameOf(kMaxDeviceNicknames + 1, 0, 0, ""), "");
    EXPECT_EQ(log_.count("only the first 256 are used"), 1u) << log_.text();
    // Loading with truncation does not rewrite the property, so all 1000 entries remain stored.
    EXPECT_EQ(saved(), setting);
}

TEST_F(NicknamesTest, RequestParsingAndTheDetachedThread) {
    NicknameRequest r;
    // 71 bytes is one short of the 72-byte minimum (ids, address and nickname field), so parsing
    // fails.
    uint8_t shortPayload[71] = {};
    EXPECT_FALSE(parseNicknameRequest(shortPayload, sizeof(shortPayload), &r));
    // Below 200 bytes the serial field does not count.
    r = request(1, 2, 3, "Name", "SER", 199);
    EXPECT_EQ(r.serial, "");
    uint8_t unterminated[200];
    memset(unterminated, 'n', sizeof(unterminated));
    // With no NUL anywhere, each field is cut one byte short of its width: 64 to 63 and 128 to
    // 127.
    ASSERT_TRUE(parseNicknameRequest(unterminated, 200, &r));
    EXPECT_EQ(r.nickname.size(), 63u);
    EXPECT_EQ(r.serial.size(), 127u);

    // A 72-byte payload after the 33-byte header, with the address left at 0 and no serial field.
    std::vector<uint8_t> message = newMessage(MSG_CHANGE_NICKNAME, 72, nullptr);
    putLe16(&message[33], 0x1234);
    putLe16(&message[35], 0x5678);
    strcpy(reinterpret_cast<char*>(&message[33 + 8]), "Threaded");
    nicknames_.handleChangeNicknameRequest(4,
                                           reinterpret_cast<const MessageHeader*>(message.data()));
    // The request is handled on a detached thread, so this wait must come before checking the
    // saved setting, or the check would race the change.
    nicknames_.waitForNicknameChanges();
    EXPECT_EQ(saved(), "Threaded,1234,5678,0");
}

}  // namespace
}  // namespace kestrun
