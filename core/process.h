// Helpers of the process frame (main.cc): the privilege test, the signal
// handlers and the wait for a stop signal, the service-manager reports.
#pragma once

#include <signal.h>

namespace kestrun {

enum ServerState : int {
    SERVER_STARTING = 0,
    SERVER_INITIALISED = 1,
    SERVER_RUNNING = 4,
    SERVER_STOPPED = 5,
    SERVER_FAILED = 6,
};

// 1 when using usbfs needs root: neither /dev/bus/usb/001/001 nor (when the
// first is missing) /proc/bus/usb/001/001 exists, or the one found lacks
// either "other" read or write permission. Else 0.
int usbfsNeedsPrivilege();

// SIGTERM and SIGINT: records the request; main's wait ends on it.
void onStopSignal(int sig);
// SIGILL, SIGBUS, SIGSEGV, SIGABRT: logs the crash text, writes it to standard
// error, and re-raises with the default action so the process ends by it.
void fatalSignalHandler(int sig);
// sigaction with SA_RESTART and an empty mask; -1 with errno on failure.
int installSignalHandler(int sig, void (*handler)(int));

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// creates later): only main's wait takes them.
void blockStopSignals();
// Waits until a stop signal arrived, also one that arrived while blocked.
void waitForStopSignal();
bool stopRequested();

// The service manager hears of start-up results on ReadyNAS only.
bool isReadyNas();

}  // namespace kestrun
