// Settings and facts the network server reads without a lock: set once by
// main during start-up, before any service opens, and never changed after.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrun {

struct NetSettings {
    std::string serialNumber;
    std::string defaultServerName = "Lirra ($SERIAL$)";
    bool kernelAtLeast315 = false;  // byte 723 of the hello reply
    bool remoteAdmin = false;
    int32_t pingTimeout = 9;
    bool traceMsgs = false;
    bool tls = false;         // SSLCert is set
    bool preferIpv6 = false;  // -i
    int platformId = 0;       // 4 changes the default TCPPort
    // ClientIdMap pairs {from, to}, first match wins, compared ignoring case.
    std::vector<std::pair<std::string, std::string>> clientIdMap;
};

NetSettings& netSettings();

// Splits the raw ClientIdMap value into pairs; a pair that lacks its second
// token is logged ("Invalid format for %s") and ends the parse.
std::vector<std::pair<std::string, std::string>> parseClientIdMap(const std::string& raw);

}  // namespace kestrun
