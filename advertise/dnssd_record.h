// The one DNS-SD service this server announces, and the avahi service file
// that describes it. Pure text work: the caller reads the settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun {

// Longest instance name either path announces. A DNS label holds 63 bytes;
// avahi refuses a longer name outright and the service would not appear.
inline constexpr size_t kInstanceNameMax = 63;
inline constexpr size_t kServiceTypeMax = 31;
inline constexpr size_t kTxtStringMax = 255;

struct DnssdRecord {
    std::string instanceName;  // at most kInstanceNameMax bytes, whole UTF-8 characters
    std::string serviceType;   // e.g. "_lrusb._tcp" or "_ssl_lrusb._tcp"
    std::string txt;           // the one TXT string: the serial number
    uint32_t port = 0;
};

// text cut to at most max bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string_view text, size_t max);

// DNSFriendlyName, " (SSL)" appended under TLS, cut to kInstanceNameMax.
std::string makeInstanceName(std::string_view friendlyName, bool tls);
// "_ssl" in front of the whole type under TLS, cut to kServiceTypeMax.
std::string makeServiceType(std::string_view mdnsServiceName, bool tls);

// The five characters XML gives meaning to, as entities.
std::string xmlEscape(std::string_view text);

// The whole content of kestrund.service; no line feed after the last line.
std::string formatAvahiServiceFile(const DnssdRecord& record, bool preferIpv6);

// The same values from the configuration store (DNSFriendlyName and
// MDNSServiceName, with ${NAME} expansion).
std::string getDnsFriendlyName(bool tls);
std::string getServiceType(bool tls);

}  // namespace kestrun
