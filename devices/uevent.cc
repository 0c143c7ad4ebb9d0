#include "devices/uevent.h"

#include <cstring>
#include <string_view>

#include "devices/sysfs.h"

namespace kestrun {

namespace {

// The NUL-terminated text at data[pos], ending at the end of the bytes when
// its NUL is missing; *next is where the following text begins.
std::string_view textAt(const uint8_t* data, size_t size, size_t pos, size_t* next) {
    const char* begin = reinterpret_cast<const char*>(data) + pos;
    const void* nul = memchr(begin, '\0', size - pos);
    size_t len =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : size - pos;
    *next = pos + len + 1;
    return std::string_view(begin, len);
}

// False when a SUBSYSTEM or DEVTYPE property among the texts from pos on
// names something other than a USB device. A property cut off by the buffer
// is simply absent: the devpath then has to speak for itself.
bool propertiesAllowUsbDevice(const uint8_t* data, size_t size, size_t pos) {
    while (pos < size) {
        size_t next;
        std::string_view p = textAt(data, size, pos, &next);
        bool complete = next <= size;
        if (complete && p.starts_with("SUBSYSTEM=") && p.substr(10) != "usb") return false;
        if (complete && p.starts_with("DEVTYPE=") && p.substr(8) != "usb_device") return false;
        pos = next;
    }
    return true;
}

int finish(std::string_view devpath, uint8_t add, HotplugEvent* event) {
    std::string path(devpath);
    if (!isUsbDeviceName(path.c_str())) return 0;
    event->devpath = std::move(path);
    event->add = add;
    event->rescan = false;
    return 1;
}

int parseKernelFormat(const uint8_t* data, size_t size, HotplugEvent* event) {
    size_t next;
    std::string_view header = textAt(data, size, 0, &next);
    size_t nl = header.find('\n');
    if (nl != std::string_view::npos) header = header.substr(0, nl);
    uint8_t add;
    if (header.starts_with("add@")) {
        add = 1;
        header.remove_prefix(4);
    } else if (header.starts_with("remove@")) {
        add = 0;
        header.remove_prefix(7);
    } else {
        return 0;
    }
    if (!propertiesAllowUsbDevice(data, size, next)) return 0;
    return finish(header, add, event);
}

int parseUdevFormat(const uint8_t* data, size_t size, HotplugEvent* event) {
    if (size < 20) return 0;
    if (data[8] != 0xfe || data[9] != 0xed || data[10] != 0xca || data[11] != 0xfe) return 0;
    uint32_t offset;
    memcpy(&offset, data + 16, 4);  // the sender's byte order: same machine
    if (static_cast<uint64_t>(offset) + 32 > kUeventBufferSize) return 0;
    if (offset >= size || data[offset] == 0) return 0;
    size_t next;
    std::string_view action = textAt(data, size, offset, &next);
    uint8_t add;
    if (action == "ACTION=add") {
        add = 1;
    } else if (action == "ACTION=remove") {
        add = 0;
    } else {
        return 0;
    }
    if (next >= size) return 0;
    size_t after;
    std::string_view devpath = textAt(data, size, next, &after);
    // The second property is DEVPATH=; its key is not compared.
    devpath.remove_prefix(std::min<size_t>(8, devpath.size()));
    if (!propertiesAllowUsbDevice(data, size, after)) return 0;
    return finish(devpath, add, event);
}

}  // namespace

int parseUeventMessage(const uint8_t* data, size_t size, bool udevMode, HotplugEvent* event) {
    if (data == nullptr || size == 0) return 0;
    if (size > kUeventBufferSize) size = kUeventBufferSize;
    return udevMode ? parseUdevFormat(data, size, event) : parseKernelFormat(data, size, event);
}

bool ueventSenderAccepted(bool udevMode, const UeventSender& sender) {
    if (!udevMode) return sender.portId == 0 && (sender.groups & kUeventGroupKernel) != 0;
    if (sender.portId == 0 || (sender.groups & kUeventGroupUdev) == 0) return false;
    return sender.hasCredentials && sender.uid == 0;
}

}  // namespace kestrun
