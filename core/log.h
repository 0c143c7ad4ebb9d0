// The one logger. Every thread logs through it; one lock serialises writers,
// so lines never interleave. Levels are syslog's numbers.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace kestrun {

#define KESTRUN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void logMessage(int level, const char* format, va_list args) KESTRUN_PRINTF(2, 0);
void logWithLevel(int level, const char* format, ...) KESTRUN_PRINTF(2, 3);
void logError(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logWarning(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logInfo(const char* format, ...) KESTRUN_PRINTF(1, 2);
void logDebug(const char* format, ...) KESTRUN_PRINTF(1, 2);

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
