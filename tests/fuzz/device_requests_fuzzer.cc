// libFuzzer target: every message type of the server's dispatch table through
// its handler, the transfer and device requests included, against devices
// the server found in a fixture sysfs tree and drives through scripted usbfs
// handles (no real device, no real /sys). One connection sends everything;
// the input picks how the devices complete their URBs, then holds records of
//   type (1 byte), device (1 byte), payload length (2 bytes, LE), payload.
// The device byte picks a listed device by index (0 the bound one), or, with
// bit 7 set, the address 0..127 itself.
//
// Every transfer and device-operation request must be answered exactly once
// (but those in flight when the device is unbound): the input ends only when
// all of them have been, and a request left without its reply aborts.
#include <arpa/inet.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/client_id_map.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "devices/admission.h"
#include "devices/bindings.h"
#include "devices/device_manager.h"
#include "devices/device_operations.h"
#include "devices/device_table.h"
#include "devices/discovery.h"
#include "devices/hub_ports.h"
#include "devices/ignore.h"
#include "devices/nicknames.h"
#include "devices/storage_release.h"
#include "devices/sysfs.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/network_requests.h"
#include "server/daemon_peers.h"
#include "server/device_handlers.h"
#include "server/device_requests.h"
#include "server/port_requests.h"
#include "server/transfer_requests.h"
#include "tests/devices/sysfs_fixture.h"
#include "tests/transfer/fake_usbfs.h"
#include "transfer/transfer_engine.h"

namespace {

using namespace kestrun;

constexpr uint16_t kConnectionId = 1;
constexpr int kMaxMessages = 64;

// How the scripted devices complete each URB, for the current input. Pending
// URBs stay in flight while the input's later requests (aborts, resets,
// clear-halts, more transfers) run, and complete when the input settles.
enum CompletionMode : uint8_t { kFull, kShort, kStall, kOverflow, kPending, kModes };
std::atomic<uint8_t> gMode{kFull};

// One adopted handle's device and the URBs it holds back.
struct ScriptedDevice {
    std::shared_ptr<test::FakeDevice> fake = std::make_shared<test::FakeDevice>();
    Mutex mu;  // after the fake's own lock
    size_t submitted GUARDED_BY(mu) = 0;
    std::vector<size_t> pending GUARDED_BY(mu);

    // The fake's completion policy, under its lock, once per accepted URB.
    bool complete(usbdevfs_urb* urb) EXCLUDES(mu) {
        uint8_t mode = gMode.load();
        {
            MutexLock l(&mu);
            size_t index = submitted++;
            if (mode == kPending) {
                pending.push_back(index);
                return false;
            }
        }
        int length = urb->buffer_length;
        bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
        int data = control ? std::max(length - 8, 0) : length;
        uint8_t* buffer = static_cast<uint8_t*>(urb->buffer) + (control ? 8 : 0);
        urb->status = mode == kStall ? -EPIPE : mode == kOverflow ? -EOVERFLOW : 0;
        urb->actual_length = mode == kFull ? data : mode == kShort ? data / 2 : 0;
        if (buffer != nullptr && urb->actual_length > 0 && (urb->endpoint & 0x80) != 0) {
            memset(buffer, 0x5a, static_cast<size_t>(urb->actual_length));
        }
        return true;
    }

    // Completes what was held back (those discarded meanwhile are skipped).
    void release() EXCLUDES(mu) {
        std::vector<size_t> held;
        {
            MutexLock l(&mu);
            held.swap(pending);
        }
        for (size_t index : held) fake->complete(index, 0, 0);
    }
};

// usbfs for discovery: the fixture's nodes are plain files, and each handle
// the engine adopts becomes a scripted device of its own.
class ScriptedNodes final : public UsbfsOps {
  public:
    int openNode(const char* path, int flags) override {
        int fd = ::open(path, flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int control(int, uint8_t, uint8_t, uint16_t, uint16_t, void*, uint16_t, uint32_t) override {
        return -EPIPE;
    }
    int claimPort(int, uint32_t) override { return 0; }
    int releasePort(int, uint32_t) override { return 0; }
    std::unique_ptr<Usbfs> adopt(int fd) override EXCLUDES(mu_) {
        ::close(fd);
        auto device = std::make_unique<ScriptedDevice>();
        ScriptedDevice* d = device.get();
        d->fake->setAutoComplete([d](usbdevfs_urb* urb) { return d->complete(urb); });
        d->fake->setControlResponder(
            [](uint8_t requestType, uint8_t, uint16_t, uint16_t, void* data, uint16_t length) {
                if ((requestType & 0x80) != 0 && data != nullptr) memset(data, 0x5a, length);
                return gMode.load() == kStall ? -EPIPE : static_cast<int>(length);
            });
        std::unique_ptr<Usbfs> handle = d->fake->open();
        MutexLock l(&mu_);
        // A closed handle submits nothing more: its device can go (every
        // unbind reopens the node).
        std::erase_if(devices_, [](const std::unique_ptr<ScriptedDevice>& old) {
            return old->fake->closed();
        });
        devices_.push_back(std::move(device));
        return handle;
    }
    void releasePending() EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (auto& d : devices_) d->release();
    }

  private:
    Mutex mu_;  // before each device's own
    std::vector<std::unique_ptr<ScriptedDevice>> devices_ GUARDED_BY(mu_);
};

ScriptedNodes* gNodes = nullptr;

// Replies of the transfer, device-operation and port requests: counted,
// then released (the other handlers' replies queue on the connection).
Mutex gRepliesMu;
CondVar gRepliesCv{&gRepliesMu};
uint64_t gReplies GUARDED_BY(gRepliesMu) = 0;

void countReply(uint16_t, MessagePtr reply) {
    reply.reset();
    MutexLock l(&gRepliesMu);
    ++gReplies;
    gRepliesCv.signalAll();
}

uint64_t repliesSoFar() {
    MutexLock l(&gRepliesMu);
    return gReplies;
}

// Completes the URBs held back, again as long as requests still wait (one
// may go on with another URB), until every request so far has its reply.
// False when they did not all come within a minute, or more came.
bool settle(uint64_t expected) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        gNodes->releasePending();
        MutexLock l(&gRepliesMu);
        if (gReplies < expected) gRepliesCv.waitFor(&gRepliesMu, std::chrono::milliseconds(100));
        if (gReplies >= expected) return gReplies == expected;
        if (std::chrono::steady_clock::now() > until) return false;
    }
}

[[noreturn]] void lostReply() {
    fprintf(stderr, "a transfer or device request got no reply, or more than one\n");
    abort();
}

TransferSettings engineSettings() {
    TransferSettings settings;
    settings.reaperPollMs = 50;
    return settings;
}

// The server, as main assembles it, over the fixture: made once for the
// process; the device, engine and connection threads it starts are stopped
// at exit (stopServer), before the statics they use go.
struct Fixture {
    testing::SysfsFixture sysfs;
    ScriptedNodes nodes;
    NoConnectionEvents connectionEvents;
    DetachedThreads detached;
    DispatchTable table;
    ConnectionList connections{connectionEvents, table, detached};
    NetworkRequests networkRequests{connections, detached.scripts()};
    // The manager keeps its reference to peers, made further down.
    DeviceManager devices{peers, nodes};
    TransferEngine engine{&devices.directory(), &devices.operations(), engineSettings()};
    HubPorts hubPorts{devices.table(), nodes};
    StorageRelease storage;
    DaemonPeers peers{engine, connections, devices, storage, nicknames, hubPorts};
    Nicknames nicknames{devices.table(), peers};
    AdmissionLists admission;
    Rescans rescans{[this] { enumerateDevices(devices, admission); }};
    DeviceInfoRequests deviceInfoRequests{devices, rescans};
    TransferRequests transferRequests{engine, nullptr, detached.controlTransfers(), hubPorts,
                                      countReply};
    DeviceRequests deviceRequests{engine, nullptr, countReply};
    PortRequests portRequests{hubPorts, nullptr, countReply};
    std::vector<uint32_t> addresses;
    uint32_t heldAddress = 0;
};
Fixture* gFixture = nullptr;
// A connection without a transport or threads: the handlers find it and
// queue their replies on it.
Connection* gConnection = nullptr;

// The types whose handlers answer through the reply sink: those the
// transfer and port requests register that answer, whatever they are.
std::array<bool, 256> gAnsweredThroughSink{};

bool isTransferRequest(uint8_t type) {
    return gAnsweredThroughSink[type];
}

void bindHeldDevice() {
    // The bind queue's own processing, on this thread, so that the bind is
    // complete when the next message is dispatched.
    gFixture->devices.processBindRequest({kConnectionId, gFixture->heldAddress, 1});
}

void stopServer() {
    Fixture& f = *gFixture;
    f.detached.waitIdle(std::chrono::seconds(30));
    f.rescans.stop();
    f.nicknames.waitForNicknameChanges();
    f.devices.stopBindUnbindProcessingThread();
    f.hubPorts.stopPortThreads();
    f.devices.stopDeviceManager();
    f.hubPorts.clearPortPowerList();
    f.engine.stopTransferThreads();
    gConnection->dropQueuedMessages();
    {
        MutexLock identity(&gConnection->identityMu);
        gConnection->devicePasswords.clear();
    }
    f.nicknames.freeNicknameList();
    propertyStore().clear();
    // The fixture tree goes with it.
    delete gFixture;
    gFixture = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals and device errors are logged for every input: shown only
    // with KESTRUND_FUZZ_LOG set, for reading what a finding does.
    setLogFile(getenv("KESTRUND_FUZZ_LOG") != nullptr ? stderr : fopen("/dev/null", "we"));
    gFixture = new Fixture;
    Fixture& f = *gFixture;
    f.sysfs.addStandardTree();
    gNodes = &f.nodes;
    mutableServerSettings().serialNumber = "0011223344ff";

    DispatchTable& table = f.table;
    f.networkRequests.registerHandlers(table);
    registerDeviceHandlers(table, f.devices, f.deviceInfoRequests, f.nicknames);
    f.transferRequests.registerHandlers(table);
    f.deviceRequests.registerHandlers(table);
    f.portRequests.registerHandlers(table);
    DispatchTable answeredTypes{};
    f.transferRequests.registerHandlers(answeredTypes);
    f.deviceRequests.registerHandlers(answeredTypes);
    f.portRequests.registerHandlers(answeredTypes);
    // Claims and releases have no reply.
    answeredTypes.set(MSG_CLAIM_PORT, nullptr);
    answeredTypes.set(MSG_RELEASE_PORT, nullptr);
    for (size_t type = 0; type < answeredTypes.size(); ++type) {
        gAnsweredThroughSink[type] = static_cast<bool>(answeredTypes[type]);
    }
    table.set(MSG_BIND, [](void*, uint16_t id, MessagePtr& m) {
        gFixture->devices.processBindRequest({id, m->deviceAddress.get(), 1});
    });
    table.set(MSG_UNBIND, [](void*, uint16_t id, MessagePtr& m) {
        gFixture->devices.processBindRequest({id, m->deviceAddress.get(), 0});
    });

    if (f.engine.startCancelPendingThread() != 0) abort();

    // A peer address: binds need one.
    sockaddr_storage peer{};
    auto* in = reinterpret_cast<sockaddr_in*>(&peer);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    in->sin_addr.s_addr = htonl(0xc0000207);
    auto connection = std::make_unique<Connection>(f.connections, kConnectionId, nullptr, peer);
    memset(connection->uuid, 0x5a, sizeof connection->uuid);
    gConnection = &f.connections.adopt(std::move(connection));

    f.hubPorts.startPortThreads();
    if (f.devices.startDeviceManager() != 0) abort();
    enumerateDevices(f.devices, f.admission);
    f.devices.table().forEach([](const DeviceRecord&) { return true; },
                              [&f](const DeviceRecord& d) {
                                  f.addresses.push_back(d.deviceAddress);
                                  // The leaf device is the one bound for transfers.
                                  if (!d.isHub()) f.heldAddress = d.deviceAddress;
                              });
    if (f.addresses.empty() || f.heldAddress == 0) abort();
    // The held device first, so that device pick 0 names it.
    std::stable_partition(f.addresses.begin(), f.addresses.end(),
                          [&f](uint32_t a) { return a == f.heldAddress; });
    // The lists the server keeps in function statics, made now: statics made
    // after this registration would be destroyed before it runs.
    (void)clientIdMap();
    (void)propertyStore();
    atexit(stopServer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& f = *gFixture;
    gMode.store(data[0] % kModes);
    // Each input starts from the same settings: no hooks, gates or custom
    // events that an earlier one's requests stored.
    propertyStore().clear();
    f.nicknames.freeNicknameList();
    bindHeldDevice();
    const DispatchTable& table = f.table;
    uint64_t expected = repliesSoFar();
    size_t at = 1;
    for (int n = 0; n < kMaxMessages && size - at >= 4; ++n) {
        uint8_t type = data[at];
        uint8_t device = data[at + 1];
        size_t length = std::min<size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
        at += 4;
        MessageHeader* m = allocMessage(type, static_cast<uint32_t>(length));
        if (length > 0) memcpy(messagePayload(m), data + at, length);
        at += length;
        m->deviceAddress.set((device & 0x80) != 0 ? device & 0x7f
                                                  : f.addresses[device % f.addresses.size()]);
        m->context0.set(static_cast<uint32_t>(n));
        MessagePtr owned(m);
        const DispatchEntry& entry = table[type];
        if (!entry) continue;
        // An unbind hands the device back to the kernel, which cancels the
        // URBs in flight on the old handle: by design their requests are
        // never answered. Those before it are answered first, so that every
        // request still counts.
        if (type == MSG_UNBIND && !settle(expected)) lostReply();
        if (isTransferRequest(type)) ++expected;
        entry.run(kConnectionId, owned);
    }
    if (!settle(expected)) lostReply();
    // Nickname changes and renames run on threads of their own; their
    // replies land on the connection too.
    f.detached.waitIdle(std::chrono::seconds(30));
    f.nicknames.waitForNicknameChanges();
    gConnection->dropQueuedMessages();
    MutexLock identity(&gConnection->identityMu);
    gConnection->devicePasswords.clear();
    return 0;
}
