// DeviceTable: the records of the devices the server manages, and the lock
// that guards them.
//
// Every access follows one rule: take the table's lock, find the record by
// deviceAddress, copy or change what is needed, release the lock; the
// callbacks below run with the lock held and do short work only (no socket
// write, device ioctl, sleep or wait for another thread). addDevice fills a
// record completely (its transfer state and usbfs handle included) before it
// adds it, so no thread ever sees a half-built record. Its per-device threads
// are started after the add, in a second hold of the lock and only while it
// is still listed: a look-up in between finds the record without threads. It
// is removed only by unmanageDevice, so a pointer into a record (its
// transfer state) stays valid outside the lock on that thread. Lock order:
// the table before any queue of a record in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "devices/device_record.h"
#include "transfer/usbfs_handle.h"

namespace kestrun {

class DeviceTable {
  public:
    DeviceTable() = default;
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // Appends the record; the table owns it from here on. Returns it, for
    // the look-ups by identity that follow.
    DeviceRecord* add(std::unique_ptr<DeviceRecord> record) EXCLUDES(mu_);
    // Takes the first record with this address off the table; null when none.
    std::unique_ptr<DeviceRecord> remove(uint32_t deviceAddress) EXCLUDES(mu_);

    // Calls fn(record) for the first record with this address; false when none.
    template <typename Fn>
    bool withRecord(uint32_t deviceAddress, Fn&& fn) EXCLUDES(mu_) {
        return withFirst([=](const DeviceRecord& d) { return d.deviceAddress == deviceAddress; },
                         fn);
    }
    // Calls fn(record) for this very record while it is listed; false when
    // it is not (any more).
    template <typename Fn>
    bool withListed(const DeviceRecord* listed, Fn&& fn) EXCLUDES(mu_) {
        return withFirst([=](const DeviceRecord& d) { return &d == listed; }, fn);
    }
    // Calls fn(record) for the first record match(record) accepts.
    template <typename Match, typename Fn>
    bool withFirst(Match&& match, Fn&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (const std::unique_ptr<DeviceRecord>& d : records_) {
            if (match(static_cast<const DeviceRecord&>(*d))) {
                fn(*d);
                return true;
            }
        }
        return false;
    }
    // Calls fn(record) for every record match(record) accepts, in the order
    // they were added.
    template <typename Match, typename Fn>
    void forEach(Match&& match, Fn&& fn) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (const std::unique_ptr<DeviceRecord>& d : records_) {
            if (match(static_cast<const DeviceRecord&>(*d))) fn(*d);
        }
    }

    // The device's facts, copied in one look-up (zeroes when not listed).
    DeviceSummary summary(uint32_t deviceAddress) EXCLUDES(mu_);
    // True when the device's holder, as bind and unbind mirror it into its
    // transfer state, is this connection. Connection 0 is nobody's id and
    // holds nothing.
    bool heldBy(uint32_t deviceAddress, uint16_t connectionId) EXCLUDES(mu_);
    bool listed(uint32_t deviceAddress) EXCLUDES(mu_);
    // Every listed address, in the order the records were added.
    std::vector<uint32_t> addresses() EXCLUDES(mu_);
    size_t count() EXCLUDES(mu_);

    // Takes every record off, passing each to dispose (tests; the daemon
    // unmanages them one by one).
    template <typename Dispose>
    void clearWith(Dispose&& dispose) EXCLUDES(mu_) {
        std::vector<std::unique_ptr<DeviceRecord>> taken;
        {
            MutexLock l(&mu_);
            taken.swap(records_);
        }
        for (std::unique_ptr<DeviceRecord>& d : taken) dispose(std::move(d));
    }

    // Numbers the openings of every record's usbfs handle: work accepted on
    // one opening never reaches a later record at the same address.
    HandleOpenings& handleOpenings() { return openings_; }

  private:
    HandleOpenings openings_;
    Mutex mu_;
    std::vector<std::unique_ptr<DeviceRecord>> records_ GUARDED_BY(mu_);
};

}  // namespace kestrun
