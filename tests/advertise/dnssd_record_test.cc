/*
 * Checks the DNS-SD record helpers: the whole Avahi service file text produced by
 * formatAvahiServiceFile, and the byte limits enforced by makeInstanceName and makeServiceType.
 * The parameterized suite clears the property store around each case, sets DNSFriendlyName and
 * MDNSServiceName only when the case supplies them, builds a DnssdRecord from getDnsFriendlyName
 * and getServiceType, and compares the file byte for byte. The expected texts show that TLS
 * appends " (SSL)" to the default name and prefixes the type with "_ssl". The limit tests call the
 * make functions directly, without the property store.
 */
#include "advertise/dnssd_record.h"

#include <gtest/gtest.h>

#include "core/property_store.h"

namespace kestrun {
namespace {

// One row per expected file; name becomes the test's suffix.
struct FileCase {
    const char* name;
    const char* friendlyName;  // nullptr: setting absent
    const char* serviceName;   // nullptr: setting absent
    bool tls;
    bool ipv6;
    const char* expected;
};

// Named in test output instead of a byte dump.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

// In the Escaped row, each of &, ', <, " and > in the name turns into its XML entity, while the
// type, port and txt lines stay unchanged.
const FileCase kFileCases[] = {
    {"Defaults", nullptr, nullptr, false, false,
     "<service-group>\n\t<name>LIRRA USB Sharing</name>\n\t<service protocol=\"ipv4\">\n"
     "\t\t<type>_lrusb._tcp</type>\n\t\t<port>12801</port>\n"
     "\t\t<txt-record>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</txt-record>\n\t</service>\n"
     "</service-group>"},
    {"Ssl", nullptr, nullptr, true, false,
     "<service-group>\n\t<name>LIRRA USB Sharing (SSL)</name>\n\t<service protocol=\"ipv4\">\n"
     "\t\t<type>_ssl_lrusb._tcp</type>\n\t\t<port>12801</port>\n"
     "\t\t<txt-record>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</txt-record>\n\t</service>\n"
     "</service-group>"},
    {"PreferIpv6", "Desk", "_x._tcp", false, true,
     "<service-group>\n\t<name>Desk</name>\n\t<service protocol=\"ipv6\">\n"
     "\t\t<type>_x._tcp</type>\n\t\t<port>12801</port>\n"
     "\t\t<txt-record>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</txt-record>\n\t</service>\n"
     "</service-group>"},
    {"Escaped", "Tom & Jerry's <\"lab\">", "_lrusb._tcp", false, false,
     "<service-group>\n\t<name>Tom &amp; Jerry&apos;s &lt;&quot;lab&quot;&gt;</name>\n"
     "\t<service protocol=\"ipv4\">\n"
     "\t\t<type>_lrusb._tcp</type>\n\t\t<port>12801</port>\n"
     "\t\t<txt-record>0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0</txt-record>\n\t</service>\n"
     "</service-group>"},
};

class AvahiServiceFileText : public testing::TestWithParam<FileCase> {
  protected:
    // Clearing before and after keeps a name set by one case from leaking into the next case or
    // into other suites.
    void SetUp() override { propertyStore().clear(); }
    void TearDown() override { propertyStore().clear(); }
};

TEST_P(AvahiServiceFileText, ByteForByte) {
    const FileCase& c = GetParam();
    if (c.friendlyName != nullptr) {
        ASSERT_EQ(setProperty("DNSFriendlyName", c.friendlyName), 1);
    }
    if (c.serviceName != nullptr) {
        ASSERT_EQ(setProperty("MDNSServiceName", c.serviceName), 1);
    }
    // The tls flag feeds both the name and the type, while the txt string and port 12801 are the
    // same in every row.
    DnssdRecord record{getDnsFriendlyName(c.tls), getServiceType(c.tls),
                       "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 12801};
    // ipv6 only selects the protocol attribute of the service element.
    EXPECT_EQ(formatAvahiServiceFile(record, c.ipv6), c.expected);
}

// Rows are named by their own name field, for example
// Cases/AvahiServiceFileText.ByteForByte/Escaped.
INSTANTIATE_TEST_SUITE_P(Cases, AvahiServiceFileText, testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DnssdRecord, InstanceNameIsCutTo63BytesOnACharacterBoundary) {
    // 200 bytes of 'a' are cut to the 63-byte limit.
    EXPECT_EQ(makeInstanceName(std::string(200, 'a'), false), std::string(63, 'a'));
    // 62 ASCII bytes then a two-byte character: the character must go whole.
    std::string name = std::string(62, 'b') + "\xC3\xA9" + "tail";
    EXPECT_EQ(makeInstanceName(name, false), std::string(62, 'b'));
    // Three-byte character straddling the limit from one byte earlier.
    name = std::string(61, 'c') + "\xE2\x82\xAC";
    // 61 + 3 = 64 bytes is over the limit, so the whole three-byte character is dropped.
    EXPECT_EQ(makeInstanceName(name, false), std::string(61, 'c'));
    // Fits exactly: kept whole.
    name = std::string(60, 'd') + "\xE2\x82\xAC";
    // 60 + 3 = 63 bytes is exactly the limit, so nothing is cut.
    EXPECT_EQ(makeInstanceName(name, false), name);
    // The " (SSL)" suffix counts towards the limit.
    EXPECT_EQ(makeInstanceName(std::string(60, 'e'), true), std::string(60, 'e') + " (S");
}

TEST(DnssdRecord, ServiceTypeIsCutTo31BytesAfterThePrefix) {
    std::string longType = "_averyveryverylongname._tcp";  // 27 bytes
    // 27 bytes is under the 31-byte limit, so the type is unchanged without TLS.
    EXPECT_EQ(makeServiceType(longType, false), longType);
    // "_ssl" plus 27 bytes is exactly 31, so the expectation equals the whole prefixed type and
    // the next line pins its length.
    EXPECT_EQ(makeServiceType(longType, true), ("_ssl" + longType).substr(0, 31));
    EXPECT_EQ(makeServiceType(longType, true).size(), 31u);
}

TEST(DnssdRecord, ServiceFileCutsTheNameAndTheTxtString) {
    // The name is already cut to 63 by makeInstanceName, and the txt string is 300 bytes.
    DnssdRecord record{makeInstanceName(std::string(100, 'n'), false), "_lrusb._tcp",
                       std::string(300, 's'), 1};
    std::string text = formatAvahiServiceFile(record, false);
    EXPECT_NE(text.find("<name>" + std::string(63, 'n') + "</name>"), std::string::npos);
    // The file itself cuts the txt string to 255 bytes.
    EXPECT_NE(text.find("<txt-record>" + std::string(255, 's') + "</txt-record>"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrun
