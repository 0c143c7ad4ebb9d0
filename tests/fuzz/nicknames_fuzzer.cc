// libFuzzer target: the DeviceNicknames setting as it is loaded at start-up
// (and saved again after every change), and the nickname-change request's
// payload. Loading what was saved must give the same list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/property_store.h"
#include "devices/device_peers.h"
#include "devices/device_table.h"
#include "devices/nicknames.h"

using namespace kestrun;

namespace {

std::string savedText() {
    return getRawStringProperty("DeviceNicknames").value_or("");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Corrupt nicknames" lines are expected here.
    setLogFile(fopen("/dev/null", "we"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    NicknameRequest request;
    if (parseNicknameRequest(data, size, &request)) {
        if (request.nickname.size() > 63 || request.serial.size() > 127) abort();
        (void)nicknameTextStorable(request.nickname);
    }

    propertyStore().clear();
    // Loads, look-ups and saves reach neither the devices nor the peers.
    DeviceTable table;
    NoDevicePeers peers;
    Nicknames nicknames(table, peers);
    if (setProperty("DeviceNicknames", std::string(text, size).c_str()) != 1) return 0;
    nicknames.loadDeviceNicknames();
    char dest[64];
    for (uint32_t address : {0u, 1u, 112u, request.address}) {
        (void)nicknames.lookupNickname(address, request.productId, request.vendorId, "", dest);
        (void)nicknames.lookupNickname(address, request.productId, request.vendorId,
                                       request.serial.c_str(), dest);
    }
    nicknames.saveDeviceNicknames();
    // What the server saves reads back as the same list. The setting is read
    // with ${NAME} expansion, so text that still holds "${" (which only an
    // administrator can write there) may expand once more.
    std::string first = savedText();
    nicknames.freeNicknameList();
    nicknames.loadDeviceNicknames();
    nicknames.saveDeviceNicknames();
    if (first.find("${") == std::string::npos && savedText() != first) abort();
    return 0;
}
