/*
 * Extracts a client-sent text from a message payload and checks it before it may go into the
 * configuration. clientText takes the text up to the first NUL, cut to maxLength, and notes
 * whether anything nonzero follows; acceptable then rejects it on those findings.
 */
#include "net/client_text.h"

#include <cstring>

namespace kestrun {

ClientText clientText(const MessageHeader* m, size_t maxLength) {
    ClientText t;
    const char* p = reinterpret_cast<const char*>(messagePayload(m));
    size_t nul = payloadTextLength(m, m->payloadLength.get());
    t.text = std::string_view(p, nul < maxLength ? nul : maxLength);
    // Only bytes after the NUL are scanned: payload "ab\0\0" gives embeddedNul false, "ab\0c"
    // gives true.
    for (size_t i = nul; i < m->payloadLength.get(); ++i) {
        if (p[i] != '\0') {
            t.embeddedNul = true;
            break;
        }
    }
    return t;
}

bool ClientText::acceptable(bool listEntry) const {
    if (embeddedNul) return false;
    for (char c : text) {
        // The cast keeps bytes 0x80 and above, such as UTF-8, acceptable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    if (text.find("${") != std::string_view::npos) return false;
    if (listEntry && text.find(',') != std::string_view::npos) return false;
    return true;
}

}  // namespace kestrun
