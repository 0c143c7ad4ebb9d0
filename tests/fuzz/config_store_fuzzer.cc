// libFuzzer target: config.ini as the store loads it, the getters the server
// reads its settings through (with ${NAME} expansion), and a write-back that
// must read back as the same pairs.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/property_store.h"

using namespace kestrun;

namespace {

std::string gPath;

// Keys of the settings the server reads at start-up and on requests.
const char* const kKeys[] = {
    "TCPPort",         "NetworkInterface",    "PingTimeout",    "ControlTimeout",
    "SSLCert",         "RemoteAdmin",         "HideClientInfo", "UseAVAHI",
    "DeviceNicknames", "IgnoredDevices",      "AllowedDevices", "IgnoredBuses",
    "ServerName",      "ClientAuthorization", "OnServerRename", "MinIsoZeroCopySize",
};

std::vector<PropertyPair> pairsOf(PropertyStore& store) {
    std::vector<PropertyPair> out;
    store.forEachProperty([&out](const PropertyPair& p) { out.push_back(p); });
    return out;
}

bool samePairs(const std::vector<PropertyPair>& a, const std::vector<PropertyPair>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
    }
    return true;
}

bool sameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) !=
            tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

void writeFile(const uint8_t* data, size_t size) {
    FILE* f = fopen(gPath.c_str(), "we");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tmpfs where there is one: write-back fsyncs every time.
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    gPath = std::string(dir) + "/kestrund-config-fuzz-" + std::to_string(getpid()) + ".ini";
    setenv("KESTRUND_FUZZ_VAR", "${KESTRUND_FUZZ_VAR}x", 1);
    // Warnings about unset variables and bad numbers are expected here.
    setLogFile(fopen("/dev/null", "we"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeFile(data, size);
    std::vector<PropertyPair> expected;
    {
        PropertyStore store;
        if (store.loadFrom(gPath, false) != 1) abort();
        for (const char* key : kKeys) {
            (void)store.getStringProperty(key);
            (void)store.getIntProperty(key, 7);
            (void)store.getBoolProperty(key);
        }
        std::vector<PropertyPair> loaded = pairsOf(store);
        for (const PropertyPair& p : loaded) {
            (void)store.getStringProperty(p.key);
            (void)store.getIntProperty(p.key, 0);
        }
        expected = loaded;
        // Setting a loaded key replaces every pair of it (ASCII case aside)
        // by one at the end; the file must read back as exactly that.
        if (!loaded.empty() && store.setProperty(loaded[0].key, "changed") == 1) {
            if (store.writeBackIfDirty() != 1) abort();
            expected.clear();
            for (const PropertyPair& p : loaded) {
                if (!sameKey(p.key, loaded[0].key)) expected.push_back(p);
            }
            expected.push_back({loaded[0].key, "changed"});
        }
    }
    PropertyStore store;
    if (store.loadFrom(gPath, false) != 1) abort();
    if (!samePairs(pairsOf(store), expected)) abort();
    return 0;
}
