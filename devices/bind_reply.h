// MSG_BIND_REPLY (type 39): the answer to every bind that reaches the
// authorization or capture step, success or failure, with one layout.
#pragma once

#include <cstdint>
#include <vector>

#include "net/message_types.h"

namespace kestrun {

constexpr uint32_t kBindReplyPayloadSize = 65878;

// Result codes of a bind (first payload word of the reply).
constexpr int32_t BIND_OK = 1;
constexpr int32_t BIND_ERROR = -1;
constexpr int32_t BIND_UNAUTHORIZED = -4;
constexpr int32_t BIND_PASSWORD_REQUIRED = -7;
constexpr int32_t BIND_UNKNOWN = -8;

// The log name of a result code; codes without one read "BIND UNKNOWN ERROR".
const char* bindResultName(int32_t result);

// The reply bytes (header and payload). descriptors: kDescriptorsSize bytes.
std::vector<uint8_t> buildDescriptorDumpMessage(uint32_t deviceAddress, uint8_t speed,
                                                const uint8_t* descriptors, const char* serial,
                                                const char* product, int32_t result,
                                                const char* serverSerial);

// MSG_DEVICE_UNBOUND to the holder: reason 1 released, 2 kicked.
std::vector<uint8_t> buildDeviceUnboundMessage(uint32_t deviceAddress, bool kicked);

}  // namespace kestrun
