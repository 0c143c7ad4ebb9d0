// The configuration store and its file. Reading keeps every byte of a line but
// the newline; writing goes through a temporary file and a rename, so that
// config.ini is either the old file or the new one, never a torn one.
#include "core/property_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sysroot.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace kestrun {

namespace {

// Rounds of ${NAME} expansion for one value; bounds self-referencing values.
constexpr int kMaxExpansionRounds = 32;
constexpr size_t kMaxEnvNameLength = 63;

// Folds ASCII case only. Other bytes, including UTF-8, must match exactly, so "Port" equals
// "PORT".
bool keysEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Bytes below 0x20 (tab and newline included) and DEL count as control characters; bytes 0x80 and
// above do not.
bool holdsControl(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A key or value that would not read back as the same pair, or would put a
// control character into config.ini.
bool storable(std::string_view key, std::string_view value) {
    // loadFrom splits a line at its first '=', so a key holding '=' would read back split
    // differently. An '=' inside the value is harmless.
    return key.find('=') == std::string_view::npos && !holdsControl(key) && !holdsControl(value);
}

constexpr const char* kRefusedText =
    "Warning, refused to store property \"%.*s\": a key may not hold \"=\" or a control "
    "character, a value no control character";

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// An explicit path is returned as given, even if it does not exist; loadFrom then treats it as a
// new file.
std::string findConfigFile(const char* path) {
    if (path != nullptr) return path;
    char exe[256];
    ssize_t n = readlink(sysPath("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) {
        int err = errno;
        logWarning("Warning, cannot lookup the exe path, %d (%s) (defaulting to HOME)", err,
                   strerror(err));
    } else {
        exe[n] = '\0';
        const char* slash = strrchr(exe, '/');
        std::string candidate =
            slash != nullptr ? std::string(exe, slash - exe) + "/config.ini" : "config.ini";
        // The file holds commands that run as root: only root may read it.
        UniqueFd fd(open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        // This open tests that the directory is writable and creates an empty 0600 file if none
        // exists. The fd closes at once.
        if (fd) return candidate;
    }
    const char* home = getenv("HOME");  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    if (home != nullptr) return std::string(home) + "/config.ini";
    logWarning(
        "Warning, tried finding HOME directory but that also failed, config.ini will be "
        "loaded from pwd");
    return "config.ini";
}

}  // namespace

int PropertyStore::loadConfig(const char* path, bool verbose) {
    return loadFrom(findConfigFile(path), verbose);
}

// Returns 1 for a readable file and also for a missing one, so a first start runs on defaults.
// Other open errors and read errors return 0, and any pairs read before a read error stay in the
// store.
int PropertyStore::loadFrom(const std::string& path, bool verbose) {
    // Absolute, so that write-back finds the file after the daemon's chdir("/").
    path_ = absolute(path);
    FILE* file = fopen(path_.c_str(), "re");
    if (file == nullptr) {
        int err = errno;
        if (err == ENOENT) {
            if (verbose) logInfo("Creating default configuration %s", path_.c_str());
            return 1;
        }
        logError("Error %d loading config file %s, (%s)", err, path_.c_str(), strerror(err));
        return 0;
    }
    if (verbose) logInfo("Using configuration %s", path_.c_str());
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    // Lines without '=' are dropped. "a=b=c" stores key "a" with value "b=c". A last line without
    // a newline is kept, and a trailing '\r' stays in the value.
    while ((length = getline(&line, &capacity, file)) >= 0) {
        std::string_view text(line, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        pairs_.queuePush(
            new PropertyPair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
    }
    int err = ferror(file) ? errno : 0;
    free(line);
    fclose(file);
    if (err != 0) {
        logError("Error %d loading config file %s, (%s)", err, path_.c_str(), strerror(err));
        return 0;
    }
    return 1;
}

// Returns the value without ${NAME} expansion. def applies only when no pair matches, so a stored
// empty value comes back as "".
std::optional<std::string> PropertyStore::getRawStringProperty(std::string_view key,
                                                               const char* def) {
    std::optional<std::string> value;
    pairs_.queueApplyFirst([key](PropertyPair* p) { return keysEqual(p->key, key); },
                           [&value](PropertyPair* p) { value = p->value; });
    if (!value && def != nullptr) value = def;
    return value;
}

namespace {

// Every ${NAME} reference replaced by the environment's value, in rounds.
void expandReferences(std::string_view key, std::string& text) {
    // from skips past references that are left in place. After each replacement the scan restarts
    // at 0, so text taken from the environment is expanded too. Only replacements count as rounds,
    // so a value that keeps producing references stops after 32 of them.
    size_t from = 0;
    for (int rounds = 0; rounds < kMaxExpansionRounds;) {
        size_t open = text.find("${", from);
        if (open == std::string::npos) break;
        size_t close = text.find('}', open + 2);
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 2, close - open - 2);
        if (name.size() > kMaxEnvNameLength) {
            from = open + 2;  // left as it stands
            continue;
        }
        const char* env = getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): never set
        // A missing variable expands to nothing, with a warning: "${NOPE}/x" becomes "/x".
        if (env == nullptr) {
            logWarning("Did not find environment variable '%s' for property '%.*s'", name.c_str(),
                       static_cast<int>(key.size()), key.data());
            env = "";
        }
        text = replaceAll(text, std::string("${").append(name).append("}"), env);
        from = 0;  // text from the environment is expanded as well
        ++rounds;
    }
}

}  // namespace

std::optional<std::string> PropertyStore::getStringProperty(std::string_view key, const char* def) {
    std::optional<std::string> value = getRawStringProperty(key, def);
    if (value) expandReferences(key, *value);
    return value;
}

// Only the exact text "1" is true. "true", " 1", and a missing key with no def are all false.
bool PropertyStore::getBoolProperty(std::string_view key, const char* def) {
    std::optional<std::string> value = getStringProperty(key, def);
    return value && *value == "1";
}

// def is passed as text, so a missing key gives def. Leading whitespace and one sign are accepted,
// then digits are read up to the first non-digit: "  42abc" gives 42, while "abc" or a lone "-"
// logs an error and gives 0.
int32_t PropertyStore::getIntProperty(std::string_view key, int32_t def) {
    char defText[16];
    snprintf(defText, sizeof defText, "%d", def);
    std::optional<std::string> value = getStringProperty(key, defText);
    if (!value) {
        logError("Error, invalid value for property \"%.*s\"", static_cast<int>(key.size()),
                 key.data());
        return 0;
    }
    const char* p = value->c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') {
        logError("Error, property \"%.*s\" is not a number \"%s\"", static_cast<int>(key.size()),
                 key.data(), value->c_str());
        return 0;
    }
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // n stops growing once it passes INT32_MAX+1, so a long digit string cannot overflow
        // int64. The clamps below then apply: "99999999999" gives INT32_MAX, and "-2147483648"
        // stays exact.
        if (n <= static_cast<int64_t>(INT32_MAX) + 1) n = n * 10 + (*p - '0');
    }
    if (negative) n = -n;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

// The new pair is appended before the old ones are removed, so a reader never finds the key
// missing. The key moves to the end of the file order.
void PropertyStore::replaceLocked(std::string_view key, std::string value) {
    auto* fresh = new PropertyPair{std::string(key), std::move(value)};
    pairs_.queuePush(fresh);
    // fresh is excluded by pointer so that the pair just added survives. All older matches, in any
    // case spelling, are freed.
    pairs_.queueRemoveIf(
        [fresh, key](PropertyPair* p) { return p != fresh && keysEqual(p->key, key); },
        [](PropertyPair* p) { delete p; });
    markChangedLocked();
}

void PropertyStore::markChangedLocked() {
    dirty_ = true;
    ++changes_;
    changed_.signalAll();
}

// A null value stores an empty string. Validation runs before the lock is taken, so a refused call
// changes nothing.
int PropertyStore::setProperty(std::string_view key, const char* value) {
    std::string_view text = value != nullptr ? value : "";
    if (!storable(key, text)) {
        logWarning(kRefusedText, static_cast<int>(key.size()), key.data());
        return 0;
    }
    MutexLock l(&writeMu_);
    replaceLocked(key, std::string(text));
    return 1;
}

// An absent key starts edit from an empty string. Unlike editProperty, the value is not expanded.
int PropertyStore::updateProperty(std::string_view key,
                                  const std::function<bool(std::string& value)>& edit) {
    MutexLock l(&writeMu_);
    // Start from the value readers see: the first matching pair.
    std::string value;
    pairs_.queueApplyFirst([key](PropertyPair* p) { return keysEqual(p->key, key); },
                           [&value](PropertyPair* p) { value = p->value; });
    if (!edit(value)) return 0;
    if (!storable(key, value)) {
        logWarning(kRefusedText, static_cast<int>(key.size()), key.data());
        return 0;
    }
    replaceLocked(key, std::move(value));
    return 1;
}

int PropertyStore::editProperty(
    std::string_view key, const std::function<bool(std::optional<std::string>& value)>& edit) {
    MutexLock l(&writeMu_);
    std::optional<std::string> value;
    pairs_.queueApplyFirst([key](PropertyPair* p) { return keysEqual(p->key, key); },
                           [&value](PropertyPair* p) { value = p->value; });
    // The expanded text is what gets stored, so an edit writes back ${NAME} references resolved to
    // their current values.
    if (value) expandReferences(key, *value);
    // If edit returns false or leaves value empty, nothing is stored and the call still returns 1,
    // so edit cannot remove a key this way.
    if (!edit(value) || !value) return 1;
    if (!storable(key, *value)) {
        logWarning(kRefusedText, static_cast<int>(key.size()), key.data());
        return 0;
    }
    replaceLocked(key, std::move(*value));
    return 1;
}

size_t PropertyStore::removeProperty(std::string_view key) {
    MutexLock l(&writeMu_);
    size_t removed = pairs_.queueRemoveIf([key](PropertyPair* p) { return keysEqual(p->key, key); },
                                          [](PropertyPair* p) { delete p; });
    // The store is marked changed even when nothing matched, so the file is rewritten and waiters
    // wake anyway.
    markChangedLocked();
    return removed;
}

void PropertyStore::forEachProperty(const std::function<void(const PropertyPair&)>& fn) {
    pairs_.queueForEach([](PropertyPair*) { return true; }, [&fn](PropertyPair* p) { fn(*p); });
}

// Builds the whole file in memory, then writes it to a temporary file in the same directory as
// config.ini, so the rename stays on one filesystem.
int PropertyStore::writeFileLocked() {
    std::string content;
    forEachProperty([&content](const PropertyPair& p) {
        content += p.key;
        content += '=';
        content += p.value;
        content += '\n';
    });
    std::string temp = path_ + ".XXXXXX";
    int err = 0;
    {
        UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
        if (!fd) {
            err = errno;
            logError("Error %d updating %s, %s", err, path_.c_str(), strerror(err));
            return 0;
        }
        // Keep the mode and owner of the file it replaces; a new file is 0600.
        struct stat st;
        if (stat(path_.c_str(), &st) == 0) {
            if (fchmod(fd.get(), st.st_mode & 07777) != 0 ||
                (fchown(fd.get(), st.st_uid, st.st_gid) != 0 && geteuid() == 0)) {
                err = errno;
            }
        } else if (fchmod(fd.get(), 0600) != 0) {
            err = errno;
        }
        const char* p = content.data();
        size_t left = content.size();
        while (err == 0 && left > 0) {
            ssize_t n = write(fd.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
            } else {
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
        if (err == 0 && fsync(fd.get()) != 0) err = errno;
        if (err == 0 && close(fd.release()) != 0) err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        logError("Error %d updating %s, %s", err, path_.c_str(), strerror(err));
        return 0;
    }
    // Make the rename itself durable; the data already is.
    size_t slash = path_.rfind('/');
    // After loadFrom path_ is absolute, so "." is used only for a path without a slash. A failed
    // open or fsync of the directory is ignored, because the new file is already in place.
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) fsync(dirFd.get());
    return 1;
}

int PropertyStore::writeBackIfDirty() {
    MutexLock l(&writeMu_);
    if (!dirty_) return 1;
    if (writeFileLocked() == 0) return 0;  // still dirty: the next pass retries
    dirty_ = false;
    return 1;
}

void PropertyStore::configWriteThread(const std::atomic<bool>& stop) {
    MutexLock l(&writeMu_);
    while (!stop) {
        if (!dirty_) {
            changed_.wait(&writeMu_);
            continue;
        }
        // Written five seconds after the change that made the store dirty,
        // so that a burst of changes is written once.
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A change before the due time wakes this wait, which then sleeps again until the same due
        // time. The five seconds therefore count from when the store first became dirty, not from
        // the last change.
        while (!stop && changed_.waitUntil(&writeMu_, due)) {
        }
        if (stop) break;
        // A failed write leaves dirty_ set, so the outer loop skips the idle wait and tries again
        // five seconds later.
        if (dirty_ && writeFileLocked() != 0) dirty_ = false;  // else retried in five seconds
    }
}

void PropertyStore::wakeWaiters() {
    MutexLock l(&writeMu_);
    changed_.signalAll();
}

uint64_t PropertyStore::changeCount() {
    MutexLock l(&writeMu_);
    return changes_;
}

void PropertyStore::waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& stop) {
    MutexLock l(&writeMu_);
    // changes_ is checked again after every wake, which also covers spurious wakeups. stop() runs
    // with writeMu_ held.
    while (changes_ == seen && !stop()) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            changed_.wait(&writeMu_);
        } else if (!changed_.waitUntil(&writeMu_, deadline)) {
            return;
        }
    }
}

// Neither bumps changes_ nor signals, so waiters do not see a clear as a change. Resetting dirty_
// means nothing is written back.
void PropertyStore::clear() {
    MutexLock l(&writeMu_);
    pairs_.queueClearFree();
    dirty_ = false;
}

// Empty entries are skipped: "a,,b" counts 2, while "" and "," count 0.
size_t countListEntries(std::string_view list) {
    size_t n = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        size_t end = comma == std::string_view::npos ? list.size() : comma;
        if (end > start) ++n;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return n;
}

PropertyStore& propertyStore() {
    static PropertyStore store;
    return store;
}

}  // namespace kestrun
