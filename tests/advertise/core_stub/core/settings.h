// Temporary stand-in until the core's settings are merged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
namespace kestrun {
struct ServerSettings {
    std::string serialNumber;
    std::optional<std::string> sslCert;
    bool useAvahi = true;
    uint32_t listenPort = 0;
    bool tls() const { return sslCert.has_value(); }
};
const ServerSettings& serverSettings();
ServerSettings& mutableServerSettings();
}  // namespace kestrun
