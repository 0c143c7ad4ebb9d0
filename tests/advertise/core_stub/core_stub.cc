// Temporary stand-in for the core library until its branch is merged.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include "core/log.h"
#include "core/platform.h"
#include "core/property_store.h"
#include "core/settings.h"
#include "core/sysroot.h"

namespace kestrun {
namespace {
// Serializes every log write with setLogFile's swap of gFile, so a line is never written to a
// stream that another thread is closing.
Mutex gMu;
// Null sends output to stderr; a stream handed to setLogFile is owned here and closed on the next
// swap unless it is stdout or stderr.
FILE* gFile = nullptr;
// Prefixed to every path by sysPath and replaced by setSysRootForTesting, so lookups such as the
// avahi services directory can be pointed at another tree.
std::string gRoot;
}  // namespace

// Formats into a 512-byte buffer, so vsnprintf cuts longer messages instead of overflowing; each
// line reads as "L" plus the numeric level and is flushed at once.
void logMessage(int level, const char* format, va_list args) {
    MutexLock l(&gMu);
    FILE* f = gFile != nullptr ? gFile : stderr;
    char msg[512];
    vsnprintf(msg, sizeof msg, format, args);
    fprintf(f, "L%d %s\n", level, msg);
    fflush(f);
}
void logWithLevel(int level, const char* format, ...) {
    va_list a; va_start(a, format); logMessage(level, format, a); va_end(a);
}
void logError(const char* format, ...) { va_list a; va_start(a, format); logMessage(LOG_ERR, format, a); va_end(a); }
void logWarning(const char* format, ...) { va_list a; va_start(a, format); logMessage(LOG_WARNING, format, a); va_end(a); }
void logInfo(const char* format, ...) { va_list a; va_start(a, format); logMessage(LOG_INFO, format, a); va_end(a); }
void logDebug(const char* format, ...) { va_list a; va_start(a, format); logMessage(LOG_DEBUG, format, a); va_end(a); }
// Takes ownership of stream; the old one is closed under the same lock that logMessage holds.
void setLogFile(FILE* stream) {
    MutexLock l(&gMu);
    if (gFile != nullptr && gFile != stdout && gFile != stderr) fclose(gFile);
    gFile = stream;
}
// Passing null closes an owned stream and returns later output to stderr.
void closeLog() { setLogFile(nullptr); }
void logCrashText(const char* text) { logError("%s", text); }

// Plain concatenation with no separator added: root "/tmp/r" and "/etc/avahi/services" give
// "/tmp/r/etc/avahi/services".
std::string sysPath(std::string_view p) { return gRoot + std::string(p); }
void setSysRootForTesting(std::string root) { gRoot = std::move(root); }

namespace {
Mutex gPropMu;
// A function-local static, built on first use; every access holds gPropMu.
std::map<std::string, std::string>& props() { static std::map<std::string, std::string> m; return m; }
}  // namespace
PropertyStore& propertyStore() { static PropertyStore s; return s; }
// A stored value wins, even an empty one; otherwise def is copied, and a null def yields nullopt.
std::optional<std::string> PropertyStore::getRawStringProperty(std::string_view key, const char* def) {
    MutexLock l(&gPropMu);
    auto it = props().find(std::string(key));
    if (it != props().end()) return it->second;
    if (def != nullptr) return std::string(def);
    return std::nullopt;
}
std::optional<std::string> PropertyStore::getStringProperty(std::string_view key, const char* def) {
    return getRawStringProperty(key, def);
}
// Only the exact text "1" is true, so "true" or an absent key with a null default reads false.
bool PropertyStore::getBoolProperty(std::string_view key, const char* def) {
    auto v = getStringProperty(key, def);
    return v && *v == "1";
}
// A null value is stored as an empty string; the result is always 1, which callers assert.
int PropertyStore::setProperty(std::string_view key, const char* value) {
    MutexLock l(&gPropMu);
    props()[std::string(key)] = value != nullptr ? value : "";
    return 1;
}
// Returns the erase count, so 0 when the key was absent and 1 otherwise.
size_t PropertyStore::removeProperty(std::string_view key) {
    MutexLock l(&gPropMu);
    return props().erase(std::string(key));
}
void PropertyStore::clear() {
    MutexLock l(&gPropMu);
    props().clear();
}

// Both accessors share one static, so tests set fields through mutablePlatformInfo and readers see
// them.
const PlatformInfo& platformInfo() { return mutablePlatformInfo(); }
PlatformInfo& mutablePlatformInfo() { static PlatformInfo p; return p; }
// False when stat fails or the path under sysPath is not a directory.
bool avahiServicesDirExists() {
    struct stat st;
    return ::stat(sysPath("/etc/avahi/services").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
const ServerSettings& serverSettings() { return mutableServerSettings(); }
ServerSettings& mutableServerSettings() { static ServerSettings s; return s; }
}  // namespace kestrun
