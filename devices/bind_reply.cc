/*
 * Builds the two binding messages as a header from newMessage plus a payload at fixed offsets. The
 * bind reply carries the result word, the speed, the descriptor block from offset 5, then product,
 * serial and server-serial text at 65558, 65686 and 65814. The unbound notice carries only a
 * reason word, and bindResultName gives the log names.
 */
#include "devices/bind_reply.h"

#include <cstdio>
#include <cstring>

#include "devices/device_record.h"
#include "devices/message_bytes.h"

namespace kestrun {

const char* bindResultName(int32_t result) {
    switch (result) {
        case BIND_OK:
            return "BIND_OK";
        case BIND_ERROR:
            return "BIND_ERROR";
        case BIND_UNAUTHORIZED:
            return "BIND_UNAUTHORIZED";
        case BIND_PASSWORD_REQUIRED:
            return "BIND_PASSWORD_REQUIRED";
        default:
            return "BIND UNKNOWN ERROR";
    }
}

std::vector<uint8_t> buildDescriptorDumpMessage(uint32_t deviceAddress, uint8_t speed,
                                                const uint8_t* descriptors, const char* serial,
                                                const char* product, int32_t result,
                                                const char* serverSerial) {
    std::vector<uint8_t> m = newMessage(MSG_BIND_REPLY, kBindReplyPayloadSize, nullptr);
    putLe32(&m[kHeaderDeviceOffset], deviceAddress);
    uint8_t* p = &m[kMessageHeaderSize];
    // Negative codes go out in two's complement: BIND_ERROR (-1) becomes the bytes FF FF FF FF.
    putLe32(p, static_cast<uint32_t>(result));
    p[4] = speed;
    if (descriptors != nullptr) memcpy(p + 5, descriptors, kDescriptorsSize);
    // snprintf cuts the product to 121 characters and its NUL.
    snprintf(reinterpret_cast<char*>(p + 65558), 122, "%s", product != nullptr ? product : "");
    // strncpy writes at most 127 bytes and adds no NUL to a longer serial.
    if (serial != nullptr) strncpy(reinterpret_cast<char*>(p + 65686), serial, 127);
    if (serverSerial != nullptr) strncpy(reinterpret_cast<char*>(p + 65814), serverSerial, 63);
    return m;
}

std::vector<uint8_t> buildDeviceUnboundMessage(uint32_t deviceAddress, bool kicked) {
    std::vector<uint8_t> m = newMessage(MSG_DEVICE_UNBOUND, 4, nullptr);
    putLe32(&m[kHeaderDeviceOffset], deviceAddress);
    putLe32(&m[kMessageHeaderSize], kicked ? 2 : 1);
    return m;
}

}  // namespace kestrun
