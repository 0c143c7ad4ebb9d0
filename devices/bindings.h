// The bindings: which connection holds which device.
//
// A BindingRecord is added by bindDevice and removed by unbindDevice, both
// on the DeviceManager thread (or main at shutdown); everyone else only
// reads, each time by a fresh look-up under the table's lock, and gets a
// copy. At most one binding exists per device address. The transfer
// requests check the holder that bind and unbind mirror in the device's
// transfer state instead, in the look-up that queues the request. Lock
// order: the bindings before the connection list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/mutex.h"

namespace kestrun {

struct BindingRecord {
    uint16_t bindingId = 0;
    uint16_t connectionId = 0;
    uint32_t deviceAddress = 0;
    int64_t boundAt = 0;  // monotonic seconds; 0 when the clock failed
    char clientId[64] = {};
};

class BindingTable {
  public:
    BindingTable() = default;
    BindingTable(const BindingTable&) = delete;
    BindingTable& operator=(const BindingTable&) = delete;

    void add(const BindingRecord& binding) EXCLUDES(mu_);
    void remove(uint16_t bindingId) EXCLUDES(mu_);
    void clear() EXCLUDES(mu_);

    std::optional<BindingRecord> ofDevice(uint32_t deviceAddress) EXCLUDES(mu_);
    std::optional<BindingRecord> byId(uint16_t bindingId) EXCLUDES(mu_);
    bool idInUse(uint16_t id) { return byId(id).has_value(); }
    // Bindings the connection holds, counted in 8 bits ("$NUM_BINDINGS$").
    uint8_t countOfConnection(uint16_t connectionId) EXCLUDES(mu_);
    std::vector<uint16_t> idsOfConnection(uint16_t connectionId) EXCLUDES(mu_);
    // Appends the connection id of every binding.
    void appendConnectionIds(std::vector<uint16_t>* ids) EXCLUDES(mu_);
    size_t count() EXCLUDES(mu_);

  private:
    Mutex mu_;
    std::vector<BindingRecord> bindings_ GUARDED_BY(mu_);
};

}  // namespace kestrun
