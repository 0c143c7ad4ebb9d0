// libFuzzer target: the bytes a peer sends, through the frame reader and the
// dispatch of every message type to its handler, for one connection whose
// replies are collected and released.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/settings.h"
#include "net/connection_list.h"
#include "net/detached_threads.h"
#include "net/dispatch.h"
#include "net/frame.h"
#include "net/network_requests.h"

namespace {

using namespace kestrun;

constexpr uint16_t kConnectionId = 1;

class InputTransport final : public Transport {
  public:
    InputTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int setNoDelay() override { return 0; }
    void shutdown() override {}
    int getSockName(sockaddr*, socklen_t*) override { return -1; }
    int handshake() override { return 1; }
    int read(void* buf, size_t len) override {
        size_t n = std::min(len, size_ - pos_);
        if (n == 0) return 0;
        memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    // As TCP does: what is there, spread over the buffers in order.
    int readvAvailable(const iovec* iov, int count) override {
        size_t n = 0;
        for (int i = 0; i < count && pos_ < size_; ++i) {
            size_t k = std::min(iov[i].iov_len, size_ - pos_);
            memcpy(iov[i].iov_base, data_ + pos_, k);
            pos_ += k;
            n += k;
        }
        return static_cast<int>(n);
    }
    // All of the input has arrived.
    size_t waitingBytes() override { return size_ - pos_; }
    int write(const void*, size_t len, bool) override { return static_cast<int>(len); }
    void close() override {}
    const char* describe(char* buf, size_t) override { return buf; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Static, so that nothing of the fixture counts as a leak at exit. A
// connection without a transport or threads: the handlers find it and queue
// replies.
NoConnectionEvents gEvents;
DispatchTable gTable;
DetachedThreads gDetached;
ConnectionList gConnections(gEvents, gTable, gDetached);
NetworkRequests gNetworkRequests(gConnections, gDetached.scripts());
Connection* gConnection = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mutableServerSettings().serialNumber = "0011223344ff";
    gNetworkRequests.registerHandlers(gTable);
    auto connection =
        std::make_unique<Connection>(gConnections, kConnectionId, nullptr, sockaddr_storage{});
    memset(connection->uuid, 0x5a, sizeof connection->uuid);
    gConnection = &gConnections.adopt(std::move(connection));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputTransport t(data, size);
    FrameReader reader;
    for (int frames = 0; frames < 64; ++frames) {
        MessagePtr m;
        if (reader.readFrame(t, nullptr, &m) != FrameResult::kMessage) break;
        if (const DispatchEntry& entry = gTable[m->type]) entry.run(kConnectionId, m);
    }
    // Renames run on threads of their own; their replies land here too.
    gDetached.waitIdle(std::chrono::seconds(30));
    gConnection->dropQueuedMessages();
    MutexLock identity(&gConnection->identityMu);
    gConnection->devicePasswords.clear();
    return 0;
}
