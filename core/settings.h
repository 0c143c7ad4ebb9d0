// ServerSettings: the settings main reads once during start-up and the rest of
// the server reads without a lock afterwards. Only the main thread writes them,
// and only before the thread that reads a field is started (listenPort is
// filled by the listener's open, useAvahi by the advertisement start).
//
// Which key fills which field, with its default, is the settings table's
// (core/settings_table.h); a plain ServerSettings{} holds zeros, the
// process's snapshot starts from the table's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrun {

struct ServerSettings {
    std::string serialNumber;               // loadSerialNumber
    std::optional<std::string> sslCert;     // set = TLS services
    std::optional<std::string> sslCaFile;   // only with sslCert
    std::optional<std::string> sslCrlFile;  // only with sslCert
    bool remoteAdmin = false;
    std::optional<std::string> remoteAdminPassword;  // only when remoteAdmin
    bool hideClientInfo = false;
    bool enableIsoZeroCopy = false;
    bool enableBulkIntZeroCopy = false;
    int32_t minIsoZeroCopySize = 0;
    int32_t minBulkIntZeroCopySize = 0;
    std::optional<std::string> clientIdMap;  // raw; main parses it into the id map
    int32_t pingTimeout = 0;                 // seconds
    bool traceMsgs = false;
    int32_t controlTimeout = 0;  // seconds
    bool useAvahi = false;
    bool udevMode = false;
    uint32_t listenPort = 0;  // reported by the listener's open

    bool tls() const { return sslCert.has_value(); }
};

const ServerSettings& serverSettings();
// For main's start-up steps and for tests.
ServerSettings& mutableServerSettings();

}  // namespace kestrun
