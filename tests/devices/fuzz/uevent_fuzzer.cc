// libFuzzer target: a datagram as the uevent socket delivers it, parsed in
// both formats, bounded by the bytes given (ASan catches a read past them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "devices/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so reading one byte past the datagram is caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) memcpy(bytes.get(), data, size);
    for (bool udevMode : {false, true}) {
        kestrun::HotplugEvent event;
        if (kestrun::parseUeventMessage(bytes.get(), size, udevMode, &event) == 1) {
            // What is queued is a USB device's devpath taken from the bytes.
            if (event.devpath.empty() || event.devpath.size() > size || event.add > 1)
                __builtin_trap();
        }
    }
    return 0;
}
