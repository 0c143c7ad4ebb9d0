// The logger: a log file (-r), the QNAP log tool, or syslog, in that order of
// preference. One mutex serialises every writer; it is held across the flush
// and across the log tool's run so that lines never interleave.
//
// Messages carry text that clients chose (client ids, names, commands built
// from them): every control character is written as \xHH, so that no such
// text can end a line, forge the next one or drive a terminal.
#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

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

uint64_t rotl(uint64_t x, int b) {
    return x << b | x >> (64 - b);
}

void sipRound(uint64_t v[4]) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13) ^ v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17) ^ v[2];
    v[2] = rotl(v[2], 32);
}

// SipHash-2-4 of the 16 bytes under a key drawn once per process: a peer
// chooses the low 64 bits of its IPv6 address freely, and without the key it
// cannot choose them to share another host's entry.
uint64_t keyedHash(const uint8_t* address16) {
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) high = high << 8 | address16[i];
    for (int i = 8; i < 16; ++i) low = low << 8 | address16[i];
    static const std::array<uint64_t, 2> key = [] {
        std::array<uint64_t, 2> k{};
        if (getrandom(k.data(), sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            k[0] = static_cast<uint64_t>(now.tv_nsec) << 32 ^ static_cast<uint64_t>(now.tv_sec);
            k[1] = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15u ^ k[0];
        }
        return k;
    }();
    uint64_t v[4] = {key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du,
                     key[0] ^ 0x6c7967656e657261u, key[1] ^ 0x7465646279746573u};
    const uint64_t last = uint64_t{16} << 56;
    for (uint64_t m : {high, low, last}) {
        v[3] ^= m;
        sipRound(v);
        sipRound(v);
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

RepeatSource peerSource(const sockaddr* peer) {
    uint64_t value = 0;
    if (peer != nullptr && peer->sa_family == AF_INET) {
        value = ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr);
    } else if (peer != nullptr && peer->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(peer);
        const uint8_t* b = a6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            for (int i = 12; i < 16; ++i) value = value << 8 | b[i];
        } else {
            // The whole address: every host of a LAN shares its /64. Above
            // any IPv4 address, so the two never share an entry.
            value = keyedHash(b) | uint64_t{1} << 63;
        }
    }
    return {RepeatSource::Kind::kPeer, value};
}

bool RepeatedReports::admit(int level, RepeatSource source, const char* format, const char* text,
                            std::chrono::steady_clock::time_point now, unsigned* leftOut,
                            std::vector<Ended>* ended) {
    Key key{source.kind, source.value, format};
    auto found = index_.find(key);
    if (found != index_.end()) {
        // Admitted before the stale ones go: a run that goes on past its
        // interval is logged as one line with its count.
        auto entry = found->second;
        bool logNow = entry->report.admit(now, leftOut);
        if (logNow) {
            entry->lastLeftOut.clear();
            byAge_.splice(byAge_.end(), byAge_, entry);
        } else {
            entry->lastLeftOut.assign(text);
        }
        dropStale(now, ended);
        return logNow;
    }
    dropStale(now, ended);
    if (byAge_.size() >= kCapacity) drop(byAge_.begin(), ended);
    byAge_.push_back(Entry{key, level, {}, {}});
    index_.emplace(key, std::prev(byAge_.end()));
    return byAge_.back().report.admit(now, leftOut);
}

void RepeatedReports::clear() {
    index_.clear();
    byAge_.clear();
}

size_t RepeatedReports::KeyHash::operator()(const Key& k) const {
    size_t h = std::hash<uint64_t>()(k.value);
    h ^= std::hash<const void*>()(k.format) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ static_cast<size_t>(k.kind);
}

void RepeatedReports::dropStale(std::chrono::steady_clock::time_point now,
                                std::vector<Ended>* ended) {
    while (!byAge_.empty() && byAge_.front().report.stale(now)) drop(byAge_.begin(), ended);
}

void RepeatedReports::drop(Order::iterator entry, std::vector<Ended>* ended) {
    if (entry->report.leftOut() > 0) {
        ended->push_back({entry->level, entry->key.format, std::move(entry->lastLeftOut),
                          entry->report.leftOut()});
    }
    index_.erase(entry->key);
    byAge_.erase(entry);
}

bool RepeatedFormats::admit(int level, const char* format, const char* text, unsigned occurrences,
                            std::chrono::steady_clock::time_point now, std::vector<Ended>* ended) {
    // Intervals that are over go from the front, each once; a format's next
    // line starts its next interval.
    while (!byStart_.empty() && now - byStart_.front().start >= kRepeatedWarningInterval) {
        Interval& over = byStart_.front();
        if (over.leftOut > 0) {
            ended->push_back({over.level, over.format, std::move(over.lastLeftOut), over.leftOut});
        }
        index_.erase(over.format);
        byStart_.pop_front();
    }
    auto found = index_.find(format);
    if (found == index_.end()) {
        byStart_.push_back(Interval{format, level, now, 0, 0, {}});
        found = index_.emplace(format, std::prev(byStart_.end())).first;
    }
    Interval& interval = *found->second;
    if (interval.written < kLinesPerInterval) {
        ++interval.written;
        return true;
    }
    interval.leftOut += occurrences;
    interval.level = level;
    interval.lastLeftOut.assign(text);
    return false;
}

void RepeatedFormats::clear() {
    index_.clear();
    byStart_.clear();
}

namespace {

Mutex gRepeatedMu;  // never held while logging
// What the log's limits on repeated lines keep, together under their lock:
// the runs per source and format, the lines per format from all sources,
// and the client each connection's lines repeat as.
struct RepeatLimits {
    RepeatedReports reports;
    RepeatedFormats formats;
    std::unordered_map<uint32_t, RepeatSource> attributions;  // by connection id
};
RepeatLimits& repeatLimits() REQUIRES(gRepeatedMu) {
    static auto* limits = new RepeatLimits;
    return *limits;
}

// A line left out, logged with the count of the others left out beside it:
// of its source's run, or (acrossSources) of every source's lines of its kind.
void logLeftOut(int level, const char* text, unsigned others, bool acrossSources) {
    if (others == 0) {
        logWithLevel(level, "%s", text);
    } else if (acrossSources) {
        logWithLevel(level, "%s (%u more like it since the last report)", text, others);
    } else {
        logWithLevel(level, "%s (%u more since the last report)", text, others);
    }
}

void logRepeatedV(int level, RepeatSource source, const char* format, va_list args) {
    va_list original;
    va_copy(original, args);
    char message[kMessageSize];
    vsnprintf(message, sizeof message, format, args);
    unsigned leftOut = 0;
    // The ended runs, those of them written, and the ended intervals.
    std::vector<RepeatedReports::Ended> ended, runs, intervals;
    bool write = false;
    {
        MutexLock l(&gRepeatedMu);
        const auto now = std::chrono::steady_clock::now();
        if (source.kind == RepeatSource::Kind::kConnection) {
            auto& attributions = repeatLimits().attributions;
            auto it = attributions.find(static_cast<uint32_t>(source.value));
            if (it != attributions.end()) source = it->second;
        }
        bool admitted =
            repeatLimits().reports.admit(level, source, format, message, now, &leftOut, &ended);
        // The line that ends a run is a line of its kind like any other.
        for (RepeatedReports::Ended& e : ended) {
            if (repeatLimits().formats.admit(e.level, e.format, e.text.c_str(), e.leftOut, now,
                                             &intervals)) {
                runs.push_back(std::move(e));
            }
        }
        write = admitted &&
                repeatLimits().formats.admit(level, format, message, leftOut + 1, now, &intervals);
    }
    for (const RepeatedReports::Ended& e : intervals)
        logLeftOut(e.level, e.text.c_str(), e.leftOut - 1, true);
    for (const RepeatedReports::Ended& e : runs)
        logLeftOut(e.level, e.text.c_str(), e.leftOut - 1, false);
    if (write && leftOut == 0) {
        logMessage(level, format, original);
    } else if (write) {
        logLeftOut(level, message, leftOut, false);
    }
    va_end(original);
}

}  // namespace

void attributeConnection(uint32_t connectionId, RepeatSource client) {
    MutexLock l(&gRepeatedMu);
    repeatLimits().attributions[connectionId] = client;
}

void forgetConnection(uint32_t connectionId) {
    MutexLock l(&gRepeatedMu);
    repeatLimits().attributions.erase(connectionId);
}

void logRepeated(int level, RepeatSource source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logRepeatedV(level, source, format, args);
    va_end(args);
}

void logRepeatedWarning(uint32_t source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logRepeatedV(LOG_WARNING, connectionSource(source), format, args);
    va_end(args);
}

void setLogFile(FILE* stream) {
    {
        // Counts are of lines left out of a log: a new one starts afresh.
        MutexLock r(&gRepeatedMu);
        repeatLimits().reports.clear();
        repeatLimits().formats.clear();
    }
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
