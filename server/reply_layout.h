// Where the fields of the replies to device requests lie in their payloads:
// the handlers that build them, the completions that fill them and the
// request codec that sizes them read these offsets from here. Every status
// is a little-endian 32-bit word.
#pragma once

#include <cstdint>

namespace kestrun {

// 14 (control transfer): the request's setup packet, the status, the actual
// length, then the IN data.
constexpr uint32_t kControlReplySetup = 0;
constexpr uint32_t kControlReplyStatus = 8;
constexpr uint32_t kControlReplyActualLength = 12;
constexpr uint32_t kControlReplyData = 16;

// 19 (bulk and interrupt), 60 (synchronous control): the status, or the
// actual length of a transfer that did not fail, then the IN data.
constexpr uint32_t kTransferReplyStatus = 0;
constexpr uint32_t kTransferReplyData = 4;

// 37 and 76 (isochronous): the status (or the actual length), the error
// count and the start frame, then each packet's 12-byte result, then the IN
// data (unpacked in 37, each packet's received bytes back to back in 76).
constexpr uint32_t kIsoReplyStatus = 0;
constexpr uint32_t kIsoReplyErrorCount = 4;
constexpr uint32_t kIsoReplyStartFrame = 8;
constexpr uint32_t kIsoReplyHeaderSize = 12;  // where the results begin

// The replies that carry a status alone (23, 27, 29, 31, 32, 49, 71, 73, and
// any refused request's but 14 and 37).
constexpr uint32_t kStatusReplyStatus = 0;
constexpr uint32_t kStatusReplySize = 4;

// 21 (port status): the status (as in every status reply), then wPortStatus
// (16 bits).
constexpr uint32_t kPortStatusReplyPortStatus = 4;
constexpr uint32_t kPortStatusReplySize = 6;

}  // namespace kestrun
