// The logger: a log file (-r), the QNAP log tool, or syslog, in that order of
// preference. One mutex serialises every writer; it is held across the flush
// and across the log tool's run so that lines never interleave.
//
// Messages carry text that clients chose (client ids, names, commands built
// from them): every control character is written as \xHH, so that no such
// text can end a line, forge the next one or drive a terminal.
#include "core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/mutex.h"
#include "core/platform.h"
#include "core/sysroot.h"

extern char** environ;

namespace kestrun {

namespace {

constexpr size_t kMessageSize = 512;
constexpr const char* kLevelNames[] = {"LOG_ERR    ", "LOG_WARNING", "LOG_       ", "LOG_INFO   ",
                                       "LOG_DEBUG  "};

Mutex gLogMutex;
FILE* gLogFile GUARDED_BY(gLogMutex) = nullptr;
bool gSyslogOpened GUARDED_BY(gLogMutex) = false;
char gSyslogIdent[256] GUARDED_BY(gLogMutex);  // openlog keeps the pointer
// The log file's descriptor for the crash handler, which must not take the lock.
std::atomic<int> gCrashFd{-1};

// Control characters: below 0x20, and DEL.
template <typename Char>
bool isControl(Char c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
}

// text with its control characters escaped into out (size characters with
// the NUL); an escape is never cut. Allocates nothing: the crash handler's
// text comes this way.
template <typename Char>
const Char* escapeControls(const Char* text, Char* out, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    for (const Char* p = text; *p != 0; ++p) {
        if (!isControl(*p)) {
            if (n + 1 >= size) break;
            out[n++] = *p;
            continue;
        }
        if (n + 4 >= size) break;
        auto c = static_cast<unsigned>(static_cast<std::make_unsigned_t<Char>>(*p));
        out[n++] = static_cast<Char>('\\');
        out[n++] = static_cast<Char>('x');
        out[n++] = static_cast<Char>(kHex[c >> 4]);
        out[n++] = static_cast<Char>(kHex[c & 0xf]);
    }
    out[n] = 0;
    return out;
}

const char* levelName(int level) {
    if (level < LOG_ERR || level > LOG_DEBUG) return "LOG_       ";
    return kLevelNames[level - LOG_ERR];
}

void formatTime(char* buf, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(buf, size, "%c", &local) == 0) {
        buf[0] = '\0';
    }
}

void writeFileLine(FILE* file, int level, const char* format, va_list args) REQUIRES(gLogMutex) {
    char when[64];
    formatTime(when, sizeof when);
    if (strstr(format, "%S") != nullptr) {
        // A wide-text message: widen the format byte by byte and format wide.
        wchar_t wideFormat[kMessageSize];
        size_t i = 0;
        for (; format[i] != '\0' && i < kMessageSize - 1; ++i) {
            wideFormat[i] = static_cast<wchar_t>(static_cast<unsigned char>(format[i]));
        }
        wideFormat[i] = L'\0';
        wchar_t wide[kMessageSize];
        if (vswprintf(wide, kMessageSize, wideFormat, args) < 0) wide[kMessageSize - 1] = L'\0';
        wchar_t escaped[kMessageSize];
        fprintf(file, "%s %s %ls\n", when, levelName(level),
                escapeControls(wide, escaped, kMessageSize));
    } else {
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        char escaped[kMessageSize];
        fprintf(file, "%s %s %s\n", when, levelName(level),
                escapeControls(message, escaped, kMessageSize));
    }
    fflush(file);
}

// Runs "/sbin/log_tool" directly (no shell), so the message stays one argument.
void runLogTool(const char* format, va_list args) {
    char message[kMessageSize];
    vsnprintf(message, sizeof message, format, args);
    char escaped[kMessageSize];
    std::string last = std::string("[kestrune] ") + escapeControls(message, escaped, kMessageSize);
    std::string tool = sysPath("/sbin/log_tool");
    const char* argv[] = {tool.c_str(),  "-t2", "-uSystem",   "-p127.0.0.1",
                          "-mlocalhost", "-a",  last.c_str(), nullptr};
    // The server blocks its stop signals and ignores SIGPIPE; the tool gets
    // the ordinary dispositions back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv), environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attr);
}

void openSyslogOnce() REQUIRES(gLogMutex) {
    if (gSyslogOpened) return;
    char exe[sizeof gSyslogIdent];
    ssize_t n = readlink(sysPath("/proc/self/exe").c_str(), exe, sizeof exe - 1);
    if (n < 0) n = 0;
    exe[n] = '\0';
    const char* slash = strrchr(exe, '/');
    snprintf(gSyslogIdent, sizeof gSyslogIdent, "%s", slash != nullptr ? slash + 1 : exe);
    openlog(gSyslogIdent, LOG_PID | LOG_CONS, LOG_USER);
    gSyslogOpened = true;
}

}  // namespace

void logMessage(int level, const char* format, va_list args) {
    MutexLock l(&gLogMutex);
    if (gLogFile != nullptr) {
        writeFileLine(gLogFile, level, format, args);
    } else if (platformInfo().platformId == PLATFORM_QNAP) {
        if (level == LOG_ERR) runLogTool(format, args);
    } else {
        openSyslogOnce();
        // Formatted here, whole (syslog does not cut), so that it can be escaped.
        va_list sizing;
        va_copy(sizing, args);
        int n = vsnprintf(nullptr, 0, format, sizing);
        va_end(sizing);
        if (n < 0) return;
        std::string message(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(message.data(), message.size(), format, args);
        std::string escaped(4 * message.size() + 1, '\0');
        syslog(level, "%s", escapeControls(message.c_str(), escaped.data(), escaped.size()));
    }
}

void logWithLevel(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logMessage(level, format, args);
    va_end(args);
}

#define KESTRUN_LOG_AT(name, level)      \
    void name(const char* format, ...) { \
        va_list args;                    \
        va_start(args, format);          \
        logMessage(level, format, args); \
        va_end(args);                    \
    }
KESTRUN_LOG_AT(logError, LOG_ERR)
KESTRUN_LOG_AT(logWarning, LOG_WARNING)
KESTRUN_LOG_AT(logInfo, LOG_INFO)
KESTRUN_LOG_AT(logDebug, LOG_DEBUG)
#undef KESTRUN_LOG_AT

bool RepeatedReport::admit(std::chrono::steady_clock::time_point now, unsigned* leftOut) {
    if (reported_ && now - last_ < kRepeatedWarningInterval) {
        ++leftOut_;
        return false;
    }
    *leftOut = leftOut_;
    reported_ = true;
    last_ = now;
    leftOut_ = 0;
    return true;
}

bool RepeatedReport::stale(std::chrono::steady_clock::time_point now) const {
    return !reported_ || now - last_ >= kRepeatedWarningInterval;
}

namespace {

// Pairs of source and format, kept while they repeat: sources come and go
// (connection ids), so past this many the stale ones go, and while all are
// recent the new ones share one entry.
constexpr size_t kRepeatedSources = 1024;
constexpr uint32_t kOverflowSource = 0xffffffff;

Mutex gRepeatedMu;  // never held while logging
std::map<std::pair<uint32_t, std::string_view>, RepeatedReport>& repeatedReports()
    REQUIRES(gRepeatedMu) {
    static auto* reports = new std::map<std::pair<uint32_t, std::string_view>, RepeatedReport>;
    return *reports;
}

bool admitRepeated(uint32_t source, const char* format, unsigned* leftOut) EXCLUDES(gRepeatedMu) {
    auto now = std::chrono::steady_clock::now();
    MutexLock l(&gRepeatedMu);
    auto& reports = repeatedReports();
    std::pair<uint32_t, std::string_view> key{source, format};
    if (reports.size() >= kRepeatedSources && reports.count(key) == 0) {
        std::erase_if(reports, [now](const auto& r) { return r.second.stale(now); });
        if (reports.size() >= kRepeatedSources) key.first = kOverflowSource;
    }
    return reports[key].admit(now, leftOut);
}

}  // namespace

void logRepeatedWarning(uint32_t source, const char* format, ...) {
    unsigned leftOut = 0;
    if (!admitRepeated(source, format, &leftOut)) return;
    va_list args;
    va_start(args, format);
    if (leftOut == 0) {
        logMessage(LOG_WARNING, format, args);
    } else {
        char message[kMessageSize];
        vsnprintf(message, sizeof message, format, args);
        logWarning("%s (%u more since the last report)", message, leftOut);
    }
    va_end(args);
}

void setLogFile(FILE* stream) {
    MutexLock l(&gLogMutex);
    if (gLogFile != nullptr && gLogFile != stdout && gLogFile != stderr) fclose(gLogFile);
    gLogFile = stream;
    gCrashFd.store(stream != nullptr ? fileno(stream) : -1);
}

void closeLog() {
    MutexLock l(&gLogMutex);
    if (gLogFile != nullptr && gLogFile != stdout && gLogFile != stderr) fclose(gLogFile);
    gLogFile = nullptr;
    gCrashFd.store(-1);
    if (gSyslogOpened) {
        closelog();
        gSyslogOpened = false;
    }
}

void logCrashText(const char* text) {
    // The faulting thread may hold the logger's lock: never wait for it.
    if (gLogMutex.tryLock()) {
        FILE* file = gLogFile;
        bool qnap = file == nullptr && platformInfo().platformId == PLATFORM_QNAP;
        gLogMutex.unlock();
        if (!qnap) {
            logError("%s", text);
            return;
        }
    }
    // Lock busy (or the log tool would have to be spawned from a signal
    // handler): write(2) to the log file, else to standard error.
    int fd = gCrashFd.load();
    if (fd < 0) fd = STDERR_FILENO;
    size_t len = strlen(text);
    ssize_t ignored = write(fd, text, len);
    (void)ignored;
    ignored = write(fd, "\n", 1);
    (void)ignored;
}

}  // namespace kestrun
