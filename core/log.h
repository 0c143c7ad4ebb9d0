// The one logger. Every thread logs through it; one lock serialises writers,
// so lines never interleave. Levels are syslog's numbers.
#pragma once

#include <syslog.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace kestrun {

#define KESTRUN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void logMessage(int level, const char* format, va_list args) KESTRUN_PRINTF(2, 0);
void logWithLevel(int level, const char* format, ...) KESTRUN_PRINTF(2, 3);
void logError(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logWarning(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logInfo(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logDebug(const char* format, ...) KESTRUN_PRINTF(1, 2);

// A warning that a peer can make the server repeat as fast as it sends (the
// refusal of its requests, a failing accept): logged once an interval, the
// line after a gap saying how many were left out.
constexpr std::chrono::seconds kRepeatedWarningInterval{10};

// One such warning's state; the caller guards it.
class RepeatedReport {
  public:
    // true when this occurrence is to be logged, with *leftOut the number
    // that were not since the last one logged.
    bool admit(std::chrono::steady_clock::time_point now, unsigned* leftOut);
    // The last one logged is an interval old: the next is logged whatever
    // this state holds, so it may go (with a count no line will carry).
    bool stale(std::chrono::steady_clock::time_point now) const;

  private:
    std::chrono::steady_clock::time_point last_;
    bool reported_ = false;
    unsigned leftOut_ = 0;
};

// logWarning for a warning of one kind (its format) from one source (a
// connection id), limited as above for each pair.
void logRepeatedWarning(uint32_t source, const char* format, ...) KESTRUN_PRINTF(2, 3);

// The log file chosen with -r: stdout, stderr or a stream opened for
// appending (the logger takes ownership of the latter). NULL: syslog, or the
// QNAP log tool on that platform.
void setLogFile(FILE* stream);
// Closes syslog and the log file at exit.
void closeLog();

// For the fatal-signal handler: writes text to the log without waiting for the
// logger's lock (a faulting thread may hold it), falling back to write(2).
void logCrashText(const char* text);

}  // namespace kestrun
