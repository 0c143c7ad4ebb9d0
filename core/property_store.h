// PropertyStore: the configuration held in memory, backed by config.ini.
//
// A locked list of key=value pairs in file order, then keys added at run time.
// Keys compare without regard to ASCII case; readers take the first matching
// pair, writers replace every match by one pair at the end. Every change marks
// the store dirty; configWriteThread rewrites the file within about five seconds.
//
// Locks: writeMu_ (changes and write-back) before the list's own lock. Readers
// take only the list's lock; a writer appends its new pair before it removes
// the old ones, so a reader sees either the old value or the new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/queue.h"

namespace kestrun {

struct PropertyPair {
    std::string key;
    std::string value;
};

class PropertyStore {
  public:
    PropertyStore() = default;
    ~PropertyStore() { pairs_.queueClearFree(); }
    PropertyStore(const PropertyStore&) = delete;
    PropertyStore& operator=(const PropertyStore&) = delete;

    // Finds the file (path from -c, else next to the executable, else $HOME,
    // else the working directory) and reads it. 1 on success, 0 on failure.
    [[nodiscard]] int loadConfig(const char* path, bool verbose);
    // Reads an explicit file; for tests and for loadConfig.
    [[nodiscard]] int loadFrom(const std::string& path, bool verbose);

    std::optional<std::string> getRawStringProperty(std::string_view key,
                                                    const char* def = nullptr);
    std::optional<std::string> getStringProperty(std::string_view key, const char* def = nullptr);
    bool getBoolProperty(std::string_view key, const char* def = nullptr);
    int32_t getIntProperty(std::string_view key, int32_t def);

    // 1 stored, 0 refused: a key with "=" or a control character, a value
    // with a control character (a line break would read back as another
    // line; the rest must not reach config.ini raw either).
    [[nodiscard]] int setProperty(std::string_view key, const char* value) EXCLUDES(writeMu_);
    // Replaces every pair of key by one whose value starts as the first
    // match's; edit may change it, under the store's lock, or return false to
    // leave the store as it is. 1 stored, 0 refused (by edit or as above).
    [[nodiscard]] int updateProperty(std::string_view key,
                                     const std::function<bool(std::string& value)>& edit)
        EXCLUDES(writeMu_);
    // One read-modify-write under the writers' lock: edit gets the value
    // with ${NAME} references expanded (none when the key is absent) and
    // returns true to store what it leaves in value, false to change nothing.
    // 1 stored or left alone, 0 refused as above.
    [[nodiscard]] int editProperty(
        std::string_view key, const std::function<bool(std::optional<std::string>& value)>& edit)
        EXCLUDES(writeMu_);
    // Removes every pair of key; returns how many were removed.
    size_t removeProperty(std::string_view key) EXCLUDES(writeMu_);

    // Calls fn(pair) for every pair in order, under the store's lock.
    void forEachProperty(const std::function<void(const PropertyPair&)>& fn);

    // Rewrites the file when the store is dirty (atomically: temporary file,
    // fsync, rename). 1 written or nothing to do, 0 failed (still dirty).
    int writeBackIfDirty() EXCLUDES(writeMu_);
    bool dirty() const { return dirty_.load(); }
    const std::string& path() const { return path_; }

    // The write-back thread's loop: runs until stop is set and the waiters
    // are woken. It sleeps until a change makes the store dirty, then writes
    // the file five seconds later.
    void configWriteThread(const std::atomic<bool>& stop) EXCLUDES(writeMu_);
    // Wakes every thread that waits on the store (the writer, waitForChange)
    // so that it looks at its stop flag; for the one that sets it.
    void wakeWaiters() EXCLUDES(writeMu_);
    // Counts the changes made so far.
    uint64_t changeCount() EXCLUDES(writeMu_);
    // Waits until the store has changed since changeCount gave seen, the
    // deadline (time_point::max(): none) passed, or stop() (looked at on every
    // wake, under the store's lock) is true.
    void waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& stop) EXCLUDES(writeMu_);

    void clear() EXCLUDES(writeMu_);

  private:
    void replaceLocked(std::string_view key, std::string value) REQUIRES(writeMu_);
    int writeFileLocked() REQUIRES(writeMu_);
    void markChangedLocked() REQUIRES(writeMu_);

    Mutex writeMu_;
    CondVar changed_{&writeMu_};
    uint64_t changes_ GUARDED_BY(writeMu_) = 0;
    Queue<PropertyPair> pairs_;
    std::atomic<bool> dirty_{false};
    std::string path_;
};

// Bounds on what clients can make the server keep. A request that would go
// beyond one is refused with a warning and nothing is stored.
constexpr size_t kMaxClientKeyLength = 128;  // a key that a custom event creates
constexpr size_t kMaxCustomEventKeys = 256;  // pairs with an empty value
constexpr size_t kMaxReverseClients = 64;    // entries of (SSL)ReverseClients
constexpr size_t kMaxDeviceNicknames = 256;  // entries of DeviceNicknames
constexpr size_t kMaxIgnoredDevices = 256;   // entries of IgnoredDevices

// The entries of a comma-separated list value, empty ones not counted.
size_t countListEntries(std::string_view list);

// The process's store and its getters, as the rest of the server uses them.
PropertyStore& propertyStore();
inline std::optional<std::string> getRawStringProperty(std::string_view key,
                                                       const char* def = nullptr) {
    return propertyStore().getRawStringProperty(key, def);
}
inline std::optional<std::string> getStringProperty(std::string_view key,
                                                    const char* def = nullptr) {
    return propertyStore().getStringProperty(key, def);
}
inline bool getBoolProperty(std::string_view key, const char* def = nullptr) {
    return propertyStore().getBoolProperty(key, def);
}
inline int32_t getIntProperty(std::string_view key, int32_t def) {
    return propertyStore().getIntProperty(key, def);
}
[[nodiscard]] inline int setProperty(std::string_view key, const char* value) {
    return propertyStore().setProperty(key, value);
}

}  // namespace kestrun
