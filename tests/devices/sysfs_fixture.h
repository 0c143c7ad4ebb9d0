// A fixture sysfs tree for the device manager's tests: a fixture root
// (tests/support/sysroot_fixture.h) with /sys/devices/..., the
// /sys/bus/usb/devices links, /dev/bus/usb nodes (plain files) and the
// kernel's drivers_probe / drivers_autoprobe files. Also fakes of the usbfs calls and
// of the other subsystems' calls, which record what the code asked for.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/property_store.h"
#include "devices/admission.h"
#include "devices/device_peers.h"
#include "devices/device_record.h"
#include "devices/device_table.h"
#include "devices/hooks.h"
#include "devices/hub_ports.h"
#include "devices/nicknames.h"
#include "devices/usbfs_ops.h"
#include "tests/support/sysroot_fixture.h"
#include "tests/support/temp_dir.h"
#include "transfer/device_transfer_state.h"
#include "transfer/transfer_engine.h"

namespace kestrun::testing {

constexpr const char* kPciDir = "/sys/devices/pci0000:00/0000:00:14.0";

struct FixtureDevice {
    std::string name;  // sysfs name: usb1, 1-1, 1-1.2
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    uint8_t deviceClass = 0;
    uint16_t bcdUsb = 0x0200;
    uint8_t interfaceClass = 0xff;
    std::string speed = "480";
    std::optional<std::string> product = "Widget";
    std::optional<std::string> manufacturer = "Acme";
    std::optional<std::string> serial{};
    int maxchild = 0;
    bool makeNode = true;  // a /dev/bus/usb file for it
    // Raw descriptors to use instead of the built ones.
    std::optional<std::string> descriptors{};
    std::vector<std::string> interfaces{};  // names of interface directories
};

inline std::string buildDescriptors(const FixtureDevice& d) {
    std::string b;
    auto put = [&](std::initializer_list<int> bytes) {
        for (int v : bytes) b.push_back(static_cast<char>(v));
    };
    put({18, 1, d.bcdUsb & 0xff, d.bcdUsb >> 8, d.deviceClass, 0, 0, 64, d.vendorId & 0xff,
         d.vendorId >> 8, d.productId & 0xff, d.productId >> 8, 0, 1, 1, 2, 3, 1});
    put({9, 2, 18, 0, 1, 1, 0, 0x80, 50});
    put({9, 4, 0, 0, 0, d.interfaceClass, 6, 80, 0});
    return b;
}

class SysfsFixture : public SysRootFixture {
  public:
    SysfsFixture() {
        dir("/sys/bus/usb/devices");
        dir(kPciDir);
        write("/sys/bus/usb/drivers_probe", "");
        write("/sys/bus/usb/drivers_autoprobe", "1\n");
    }

    // The directory the root hubs hang from (kPciDir unless set): a tree as
    // deep as a machine's bridges can make it. Set it before adding devices.
    void setControllerDir(std::string dir) { controllerDir_ = std::move(dir); }

    // The device's directory in system form (/sys/devices/...).
    std::string deviceDir(const std::string& name) const {
        if (name.starts_with("usb")) return controllerDir_ + "/" + name;
        // 1-1.2 hangs under 1-1; 1-1 under usb1.
        size_t dot = name.rfind('.');
        std::string parent =
            dot != std::string::npos ? name.substr(0, dot) : "usb" + name.substr(0, name.find('-'));
        return deviceDir(parent) + "/" + name;
    }

    // Node path of the device: /dev/bus/usb/BBB/DDD, DDD from a counter.
    std::string add(const FixtureDevice& d) {
        std::string dir = deviceDir(d.name);
        std::string real = path(dir);
        std::filesystem::create_directories(real);
        int bus = d.name.starts_with("usb") ? atoi(d.name.c_str() + 3) : atoi(d.name.c_str());
        int devnum = d.name.starts_with("usb") ? 1 : ++nextDevnum_;
        char devname[32];
        snprintf(devname, sizeof(devname), "bus/usb/%03d/%03d", bus, devnum);
        char uevent[512];
        snprintf(uevent, sizeof(uevent),
                 "MAJOR=189\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=usb_device\nDRIVER=usb\n"
                 "PRODUCT=%x/%x/100\nTYPE=%d/0/0\nBUSNUM=%03d\nDEVNUM=%03d\n",
                 (bus - 1) * 128 + devnum - 1, devname, d.vendorId, d.productId, d.deviceClass, bus,
                 devnum);
        writeFile(real + "/uevent", uevent);
        writeFile(real + "/descriptors", d.descriptors ? *d.descriptors : buildDescriptors(d));
        writeFile(real + "/speed", d.speed + "\n");
        writeFile(real + "/busnum", std::to_string(bus) + "\n");
        writeFile(real + "/maxchild", std::to_string(d.maxchild) + "\n");
        if (d.product) writeFile(real + "/product", *d.product + "\n");
        if (d.manufacturer) writeFile(real + "/manufacturer", *d.manufacturer + "\n");
        if (d.serial) writeFile(real + "/serial", *d.serial + "\n");
        for (const std::string& i : d.interfaces) {
            std::filesystem::create_directories(real + "/" + i);
        }
        std::string link = path("/sys/bus/usb/devices/" + d.name);
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(real, path("/sys/bus/usb/devices")), link);
        std::string node = path("/dev/" + std::string(devname));
        if (d.makeNode) writeFile(node, "");
        return node;
    }

    // Overwrites one attribute of a device.
    void set(const std::string& name, const std::string& file, const std::string& content) {
        writeFile(path(deviceDir(name)) + "/" + file, content);
    }
    std::string uevent(const std::string& name) const {
        return readFile(path(deviceDir(name)) + "/uevent");
    }
    std::string driversProbe() const { return read("/sys/bus/usb/drivers_probe"); }

    // A root hub and the usual tree: usb1 with a hub 1-1 and a device 1-1.2.
    void addStandardTree() {
        add({.name = "usb1",
             .vendorId = 0x1d6b,
             .productId = 0x0002,
             .deviceClass = 9,
             .manufacturer = "Linux 6.1.0 xhci-hcd",
             .maxchild = 4});
        add({.name = "1-1",
             .vendorId = 0x05e3,
             .productId = 0x0610,
             .deviceClass = 9,
             .maxchild = 4});
        add({.name = "1-1.2",
             .vendorId = 0x046d,
             .productId = 0xc52b,
             .product = "Receiver",
             .manufacturer = "Logitech",
             .serial = "ABC"});
    }

  private:
    int nextDevnum_ = 1;
    std::string controllerDir_ = kPciDir;
};

// usbfs calls against the fixture: nodes are plain files; control transfers
// answer BOS requests from a table by node path, and other requests from
// canned replies (an OUT request without one succeeds, an IN one stalls);
// claims, releases and every request but the BOS reads are recorded.
class FakeUsbfs final : public UsbfsOps {
  public:
    int openNode(const char* path, int flags) override {
        {
            MutexLock l(&mu_);
            if (failOpen_.count(realNode(path)) != 0) return -EACCES;
        }
        int fd = ::open(path, flags | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    int control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                void* data, uint16_t length, uint32_t) override {
        std::string path = pathOf(fd);
        MutexLock l(&mu_);
        if (request == 6 && value == 0x0f00) {
            auto it = bos_.find(path);
            if (it == bos_.end()) return -EPIPE;
            return copyOut(it->second, data, length);
        }
        char line[96];
        snprintf(line, sizeof line, " %02x %u %u %u", requestType, request, value, index);
        requests_.push_back(path + line);
        auto it = replies_.find(path + line);
        if (it == replies_.end()) return (requestType & 0x80) != 0 ? -EPIPE : 0;
        if (it->second.error != 0) return it->second.error;
        return copyOut(it->second.bytes, data, length);
    }
    int claimPort(int fd, uint32_t port) override {
        std::string path = pathOf(fd);
        MutexLock l(&mu_);
        claims_.push_back(path + "#" + std::to_string(port));
        return claimResult_;
    }
    int releasePort(int fd, uint32_t port) override {
        std::string path = pathOf(fd);
        MutexLock l(&mu_);
        claims_.push_back("release " + path + "#" + std::to_string(port));
        return claimResult_;
    }

    void setBos(const std::string& nodePath, std::string bos) {
        MutexLock l(&mu_);
        bos_[realNode(nodePath)] = std::move(bos);
    }
    // The answer to one request on a node: the bytes, or error (-errno).
    void setReply(const std::string& nodePath, uint8_t requestType, uint8_t request, uint16_t value,
                  uint16_t index, std::string bytes, int error = 0) {
        char line[96];
        snprintf(line, sizeof line, " %02x %u %u %u", requestType, request, value, index);
        MutexLock l(&mu_);
        replies_[realNode(nodePath) + line] = {std::move(bytes), error};
    }
    void failOpen(const std::string& nodePath) {
        MutexLock l(&mu_);
        failOpen_.insert(realNode(nodePath));
    }
    void setClaimResult(int result) {
        MutexLock l(&mu_);
        claimResult_ = result;
    }
    std::vector<std::string> claims() {
        MutexLock l(&mu_);
        return claims_;
    }
    // "node requestType request value index", in order.
    std::vector<std::string> requests() {
        MutexLock l(&mu_);
        return requests_;
    }

  private:
    struct Reply {
        std::string bytes;
        int error = 0;
    };
    // Nodes by their real path: a duplicate of an opened descriptor, and a
    // number that a closed one had, name what they have open now.
    static std::string pathOf(int fd) {
        char link[64], target[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    static std::string realNode(const std::string& path) {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    }
    static int copyOut(const std::string& bytes, void* data, uint16_t length) {
        size_t n = std::min<size_t>(length, bytes.size());
        if (n > 0) memcpy(data, bytes.data(), n);
        return static_cast<int>(n);
    }
    Mutex mu_;
    std::map<std::string, std::string> bos_ GUARDED_BY(mu_);
    std::map<std::string, Reply> replies_ GUARDED_BY(mu_);
    std::vector<std::string> claims_ GUARDED_BY(mu_);
    std::vector<std::string> requests_ GUARDED_BY(mu_);
    std::set<std::string> failOpen_ GUARDED_BY(mu_);
    int claimResult_ GUARDED_BY(mu_) = 0;
};

// A BOS descriptor with one Container ID capability of id bytes 1..16 + base.
inline std::string bosWithContainerId(uint8_t base) {
    std::string b = {5, 0x0f, 25, 0, 1};
    b += std::string{20, 0x10, 4, 0};
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<char>(base + i));
    return b;
}

// A SCSI disk of one LUN of a USB storage device, under the device's first
// interface and linked from /sys/block as the kernel does it.
inline void addDisk(const SysRootFixture& fx, const std::string& deviceDir, int lun,
                    const std::string& disk) {
    std::string name = deviceDir.substr(deviceDir.rfind('/') + 1);
    std::string dir = deviceDir + "/" + name +
                      ":1.0/host0/target0:0:0/0:0:0:" + std::to_string(lun) + "/block/" + disk;
    fx.dir(dir);
    fx.dir("/sys/block");
    std::filesystem::create_directory_symlink(fx.path(dir), fx.path("/sys/block/" + disk));
}

// An umount that notes each argument in log and fails (32, as util-linux's
// does for a busy file system) for one whose name holds "busy".
inline std::string writeFakeUmount(const std::string& dir, const std::string& log) {
    std::string path = dir + "/umount";
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log +
                        "'\ncase \"$1\" in *busy*) exit 32;; esac\nexit 0\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Records the bytes written to /sys/bus/usb/drivers_probe, in order: the file
// becomes a FIFO that a thread drains. Writes that follow each other closely
// may arrive joined, so tests compare the whole stream.
class ProbeRecorder {
  public:
    explicit ProbeRecorder(const SysfsFixture& fx) : fifo_(fx.path("/sys/bus/usb/drivers_probe")) {
        unlink(fifo_.c_str());
        mkfifo(fifo_.c_str(), 0600);
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        reader_ = std::thread([this] { drain(); });
    }
    ~ProbeRecorder() { stop(); }

    // Everything written, once the reader has taken all of it.
    std::string stop() {
        if (reader_.joinable()) {
            int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, kEnd, strlen(kEnd));
                ::close(fd);
            }
            reader_.join();
        }
        return written_;
    }

  private:
    static constexpr const char* kEnd = "\x01end";
    // Holding the FIFO open for reading and writing, the reader never sees an
    // end of file between writers, and no writer finds it without a reader.
    void drain() {
        int fd = fd_;
        if (fd < 0) return;
        char buf[256];
        ssize_t n;
        while (!written_.ends_with(kEnd) && (n = ::read(fd, buf, sizeof(buf))) > 0) {
            written_.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        if (written_.ends_with(kEnd)) written_.resize(written_.size() - strlen(kEnd));
    }
    std::string fifo_;
    int fd_ = -1;
    std::thread reader_;
    std::string written_;  // only the reader writes it until joined
};

// The other subsystems' calls, recorded.
class FakePeers final : public DevicePeers {
  public:
    struct Sent {
        int connection;  // -1 broadcast, -2 hub-aware broadcast
        std::vector<uint8_t> bytes;
    };

    void startDeviceWorkerThread(DeviceRecord& r) override { started("op", r); }
    void startUrbReaperThread(DeviceRecord& r) override {
        started("rt", r);
        if (TransferEngine* e = engine.load(); e && driveReapers && r.transfer) {
            e->startUrbReaper(*r.transfer);
        }
    }
    void startCompletionDispatchThread(DeviceRecord& r) override { started("cd", r); }
    void stopUrbReaperThread(DeviceTransferState& t) override {
        {
            MutexLock l(&mu_);
            calls_.push_back("stop rt");
        }
        if (TransferEngine* e = engine.load(); e && driveReapers) e->stopUrbReaper(t);
    }
    void releaseHandedBackTransfers(DeviceTransferState& t) override {
        {
            MutexLock l(&mu_);
            calls_.push_back(std::string("release handed back") +
                             (t.handle.isOpen() ? " with the handle open" : ""));
        }
        if (TransferEngine* e = engine.load()) e->releaseHandedBackTransfers(t);
    }
    TransferEngine* transferEngine() override { return engine.load(); }
    // The engine a test drives devices with; none by default.
    std::atomic<TransferEngine*> engine{nullptr};
    // The reaper calls reach the engine too (set before any device is added).
    bool driveReapers = false;
    int prepareDeviceForCapture(uint32_t address, uint16_t connectionId) override {
        MutexLock l(&mu_);
        calls_.push_back("capture " + std::to_string(address) + " " + std::to_string(connectionId));
        return captureResult;
    }
    bool takeDevicePassword(uint16_t id, uint32_t address, char out[128]) override {
        MutexLock l(&mu_);
        auto it = passwords.find({id, address});
        if (it == passwords.end()) return false;
        memset(out, 0, 128);
        memcpy(out, it->second.data(), std::min<size_t>(it->second.size(), 128));
        passwords.erase(it);
        return true;
    }
    int syncSetConfig(uint32_t address, int config) override {
        MutexLock l(&mu_);
        calls_.push_back("syncSetConfig " + std::to_string(address) + " " + std::to_string(config));
        return syncSetConfigResult;
    }
    // The power cycle hook reaches these hub ports; none by default.
    std::atomic<HubPorts*> hubPorts{nullptr};
    void startPortPowerCycle(uint32_t address) override {
        if (HubPorts* ports = hubPorts.load()) ports->startPortPowerCycle(address);
    }
    void sendMessage(uint16_t id, std::vector<uint8_t> m) override { record(id, std::move(m)); }
    void broadcastMessage(std::vector<uint8_t> m) override { record(-1, std::move(m)); }
    void broadcastToHubAwareClients(std::vector<uint8_t> m) override { record(-2, std::move(m)); }
    void sendText(uint16_t id, const char* text) override {
        MutexLock l(&mu_);
        calls_.push_back("text " + std::to_string(id) + " " + text);
    }
    std::optional<ClientVersion> connectionClientVersion(uint16_t id) override {
        MutexLock l(&mu_);
        auto it = versions.find(id);
        if (it == versions.end()) return std::nullopt;
        return it->second;
    }
    std::optional<ConnectionIdentity> connectionIdentity(uint16_t id) override {
        MutexLock l(&mu_);
        auto it = identities.find(id);
        if (it == identities.end()) return std::nullopt;
        return it->second;
    }
    uint16_t nextConnectionId() override {
        MutexLock l(&mu_);
        if (++lastId_ == 0) ++lastId_;
        return lastId_;
    }
    void removeConnection(uint16_t, const char*) override {}
    std::optional<BindingInfo> findBinding(uint16_t id) override {
        MutexLock l(&mu_);
        auto it = bindings.find(id);
        if (it == bindings.end()) return std::nullopt;
        return it->second;
    }
    std::optional<DeviceHolder> findDeviceHolder(uint32_t address) override {
        MutexLock l(&mu_);
        auto it = holders.find(address);
        if (it == holders.end()) return std::nullopt;
        return it->second;
    }
    bool lookupNickname(uint32_t address, uint16_t productId, uint16_t vendorId, const char* serial,
                        char* dest) override {
        return nicknames_ && nicknames_->lookupNickname(address, productId, vendorId, serial, dest);
    }

    std::vector<Sent> sent() {
        MutexLock l(&mu_);
        return sent_;
    }
    std::vector<std::string> calls() {
        MutexLock l(&mu_);
        return calls_;
    }

    // Test set-up, before the code under test runs.
    std::map<uint16_t, ClientVersion> versions;
    std::map<uint16_t, ConnectionIdentity> identities;
    std::map<uint32_t, DeviceHolder> holders;
    std::map<uint16_t, BindingInfo> bindings;
    int syncSetConfigResult = 0;
    int captureResult = 1;
    std::map<std::pair<uint16_t, uint32_t>, std::string> passwords;

  private:
    void started(const char* which, DeviceRecord& r) {
        MutexLock l(&mu_);
        // The record must be complete when its threads start.
        calls_.push_back(std::string(which) + " " + std::to_string(r.deviceAddress) +
                         (r.transfer && r.transfer->handle.isOpen() && r.idVendor != 0
                              ? " complete"
                              : " partial"));
    }
    void record(int id, std::vector<uint8_t> m) {
        MutexLock l(&mu_);
        sent_.push_back({id, std::move(m)});
    }
    Mutex mu_;
    std::vector<Sent> sent_ GUARDED_BY(mu_);
    std::vector<std::string> calls_ GUARDED_BY(mu_);
    uint16_t lastId_ GUARDED_BY(mu_) = 0;

  public:
    // The nicknames the device side reads, over the test's table and changed
    // through these peers; none until a test makes them.
    Nicknames& useNicknames(DeviceTable& table) {
        nicknames_ = std::make_unique<Nicknames>(table, *this);
        return *nicknames_;
    }

  private:
    // Last, so that a change still running goes before what it calls.
    std::unique_ptr<Nicknames> nicknames_;
};

// Empties a table, closing its records' handles, and the configuration: what
// a test's cases leave behind.
inline void resetDeviceState(DeviceTable& table) {
    table.clearWith([](std::unique_ptr<DeviceRecord>) {});
    propertyStore().clear();
}

inline std::vector<DeviceRecord*> listedDevices(DeviceTable& table) {
    std::vector<DeviceRecord*> out;
    table.forEach([](const DeviceRecord&) { return true; },
                  [&](DeviceRecord& d) { out.push_back(&d); });
    return out;
}

inline DeviceRecord* findListed(DeviceTable& table, uint32_t address) {
    DeviceRecord* found = nullptr;
    table.withRecord(address, [&](DeviceRecord& d) { found = &d; });
    return found;
}

}  // namespace kestrun::testing
