#include "transfer/message_release.h"

#include <cstdlib>

namespace kestrun {

void freeMessage(MessageHeader* message) {
    if (message == nullptr) return;
    // Every message is a plain block for now: the frame reserve starts it.
    free(messageBlock(message));
}

}  // namespace kestrun
