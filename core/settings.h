// ServerSettings: the settings main reads once during start-up and the rest of
// the server reads without a lock afterwards. Only the main thread writes them,
// and only before the thread that reads a field is started (listenPort is
// filled by the listener's open, useAvahi by the advertisement start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrun {

struct ServerSettings {
    std::string serialNumber;                        // loadSerialNumber
    std::optional<std::string> sslCert;              // SSLCert: set = TLS services
    std::optional<std::string> sslCaFile;            // SSLCAFile, only with SSLCert
    std::optional<std::string> sslCrlFile;           // SSLCRLFile, only with SSLCert
    bool sslUseClientCerts = false;                  // SSLUseClientCerts, only with SSLCert
    bool remoteAdmin = false;                        // RemoteAdmin
    std::optional<std::string> remoteAdminPassword;  // only when remoteAdmin
    bool hideClientInfo = false;                     // HideClientInfo
    bool enableIsoZeroCopy = false;                  // EnableIsoZeroCopy
    bool enableBulkIntZeroCopy = false;              // EnableBulkIntZeroCopy
    int32_t minIsoZeroCopySize = 16384;              // MinIsoZeroCopySize
    int32_t minBulkIntZeroCopySize = 16384;          // MinBulkIntZeroCopySize
    int32_t pingTimeout = 9;                         // PingTimeout, seconds
    bool traceMsgs = false;                          // TraceMsgs
    int32_t controlTimeout = 3;                      // ControlTimeout, seconds
    bool useAvahi = true;                            // UseAVAHI
    bool udevMode = false;                           // UdevMode
    uint32_t listenPort = 0;                         // reported by the listener's open

    bool tls() const { return sslCert.has_value(); }
};

const ServerSettings& serverSettings();
// For main's start-up steps and for tests.
ServerSettings& mutableServerSettings();

}  // namespace kestrun
