/*
 * Builds the text of the one DNS-SD record: the instance name and service type from settings, cut
 * to their byte limits, and the avahi service file as escaped XML. cutUtf8 enforces the byte
 * limits on names and TXT, so those never end inside a character.
 */
#include "advertise/dnssd_record.h"

#include "core/property_store.h"

namespace kestrun {

std::string cutUtf8(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t end = max;
    // Back off over continuation bytes (10xxxxxx) so the lead byte goes too.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

std::string makeInstanceName(std::string_view friendlyName, bool tls) {
    std::string name(friendlyName);
    if (tls) name += " (SSL)";
    return cutUtf8(name, kInstanceNameMax);
}

std::string makeServiceType(std::string_view mdnsServiceName, bool tls) {
    std::string type = tls ? "_ssl" : "";
    type += mdnsServiceName;
    // A plain byte cut: "_ssl" in front of a 30-byte name makes 34 bytes, of which the first 31
    // are kept.
    if (type.size() > kServiceTypeMax) type.resize(kServiceTypeMax);
    return type;
}

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string formatAvahiServiceFile(const DnssdRecord& record, bool preferIpv6) {
    std::string out = "<service-group>\n\t<name>";
    out += xmlEscape(record.instanceName);
    out += "</name>\n\t<service protocol=\"";
    out += preferIpv6 ? "ipv6" : "ipv4";
    out += "\">\n\t\t<type>";
    out += xmlEscape(record.serviceType);
    out += "</type>\n\t\t<port>";
    out += std::to_string(record.port);
    out += "</port>\n\t\t<txt-record>";
    // 255 is the most a TXT string's single length byte can describe.
    out += xmlEscape(cutUtf8(record.txt, kTxtStringMax));
    out += "</txt-record>\n\t</service>\n</service-group>";
    return out;
}

std::string getDnsFriendlyName(bool tls) {
    // An empty optional becomes an empty name, which under TLS leaves only " (SSL)".
    return makeInstanceName(getStringProperty("DNSFriendlyName", "LIRRA USB Sharing").value_or(""),
                            tls);
}

std::string getServiceType(bool tls) {
    return makeServiceType(getStringProperty("MDNSServiceName", "_lrusb._tcp").value_or(""), tls);
}

}  // namespace kestrun
