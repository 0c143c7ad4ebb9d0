// Runs the advertisement as the daemon would, with a given port and serial
// number, until SIGTERM or SIGINT; logs to standard output. The real-peer
// tests start it inside a network namespace of their own.
//
//   advertise_driver --port N --serial S [--name TEXT] [--type TEXT] [--ssl]
//                    [--ipv6] [--avahi-dir] [--sysroot DIR] [--set KEY=VALUE]...
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "advertise/advertisement.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/sysroot.h"

using namespace kestrun;

int main(int argc, char** argv) {
    AdvertisementParams params;
    params.serialNumber = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    params.listenPort = 12801;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--port" && next != nullptr)
            params.listenPort = static_cast<uint32_t>(atoi(argv[++i]));
        else if (a == "--serial" && next != nullptr)
            params.serialNumber = argv[++i];
        else if (a == "--name" && next != nullptr)
            (void)setProperty("DNSFriendlyName", argv[++i]);
        else if (a == "--type" && next != nullptr)
            (void)setProperty("MDNSServiceName", argv[++i]);
        else if (a == "--ssl")
            params.tls = true;
        else if (a == "--ipv6")
            params.preferIpv6 = true;
        else if (a == "--avahi-dir")
            params.hasAvahiServicesDir = true;
        else if (a == "--sysroot" && next != nullptr)
            setSysRootForTesting(argv[++i]);
        else if (a == "--set" && next != nullptr) {
            std::string kv = argv[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos) return 6;
            (void)setProperty(kv.substr(0, eq), kv.substr(eq + 1).c_str());
        } else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 6;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setLogFile(stdout);

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Advertisement advertisement(daemonResponderFactory());
    advertisement.startAdvertisement(params);
    printf("driver: started\n");
    int sig = 0;
    sigwait(&stopSignals, &sig);
    printf("driver: stopping\n");
    advertisement.stopAdvertisement();
    printf("driver: stopped\n");
    return 0;
}
