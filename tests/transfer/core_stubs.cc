// Stand-ins for the core library's logger and sysroot, linked only while the
// core library is not part of the build.
#include <cstdio>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/sysroot.h"

namespace kestrun {
namespace {
// gMu guards gFile and keeps messages from different threads from interleaving.
std::mutex gMu;
FILE* gFile = nullptr;
std::string gRoot;
}  // namespace

void logMessage(int level, const char* format, va_list args) {
    std::lock_guard<std::mutex> l(gMu);
    // With no file set, messages go to stderr, each as the level number, a space, the text and a
    // line feed, flushed at once.
    FILE* f = gFile != nullptr ? gFile : stderr;
    fprintf(f, "%d ", level);
    vfprintf(f, format, args);
    fputc('\n', f);
    fflush(f);
}
void logWithLevel(int level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    logMessage(level, format, a);
    va_end(a);
}
// Defines one entry point per level, each forwarding to logMessage with its fixed level.
#define KESTRUN_STUB_LEVEL(name, level)    \
    void name(const char* format, ...) {   \
        va_list a;                         \
        va_start(a, format);               \
        logMessage(level, format, a);      \
        va_end(a);                         \
    }
KESTRUN_STUB_LEVEL(logError, LOG_ERR)
KESTRUN_STUB_LEVEL(logWarning, LOG_WARNING)
KESTRUN_STUB_LEVEL(logInfo, LOG_INFO)
KESTRUN_STUB_LEVEL(logDebug, LOG_DEBUG)

void setLogFile(FILE* stream) {
    std::lock_guard<std::mutex> l(gMu);
    // The previous stream is closed unless it is stdout or stderr; closeLog passes null, so later
    // messages go to stderr.
    if (gFile != nullptr && gFile != stdout && gFile != stderr) fclose(gFile);
    gFile = stream;
}
void closeLog() { setLogFile(nullptr); }
void logCrashText(const char* text) { fputs(text, stderr); }

// The path is prefixed with the root set for testing.
std::string sysPath(std::string_view absolutePath) { return gRoot + std::string(absolutePath); }
void setSysRootForTesting(std::string root) { gRoot = std::move(root); }

}  // namespace kestrun
