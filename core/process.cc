/*
 * Supports the process frame with a usbfs permission probe, signal handlers and a stop-signal
 * wait. The stop-signal pieces share file-scope flags. onStopSignal sets gStopRequested, which
 * waitForStopSignal and stopRequested read. blockStopSignals is meant to run before other threads
 * start, so SIGTERM and SIGINT stay pending until the wait unblocks them.
 */
#include "core/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/platform.h"
#include "core/sysroot.h"

namespace kestrun {

namespace {
// The handler writes this flag and the wait loop reads it, so it is a volatile sig_atomic_t.
volatile sig_atomic_t gStopRequested = 0;
// The mask from before blockStopSignals. The wait restores it, minus the stop signals, so any
// other signals that were blocked stay blocked.
sigset_t gMaskBeforeBlocking;
bool gStopSignalsBlocked = false;
}  // namespace

int usbfsNeedsPrivilege() {
    struct stat st;
    if (stat(sysPath("/dev/bus/usb/001/001").c_str(), &st) != 0 &&
        stat(sysPath("/proc/bus/usb/001/001").c_str(), &st) != 0) {
        return 1;
    }
    // Both read and write for "other" are required: mode 0664 gives 1, and 0666 gives 0.
    return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH) ? 0 : 1;
}

void onStopSignal(int /*sig*/) {
    gStopRequested = 1;
}

void fatalSignalHandler(int sig) {
    char text[256];
    snprintf(text, sizeof text,
             "Kestrune %d.%d.%d caught signal %d (%s) and must exit. Please send this log to "
             "Kestrune support so that we can find the cause.",
             4, 7, 8, sig, strsignal(sig));
    logCrashText(text);
    size_t len = strlen(text);
    text[len] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, len + 1);
    (void)ignored;
    signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action when this handler returns
}

int installSignalHandler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr);
}

void blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &gMaskBeforeBlocking);
    gStopSignalsBlocked = true;
}

void waitForStopSignal() {
    sigset_t waitMask;
    if (gStopSignalsBlocked) {
        waitMask = gMaskBeforeBlocking;
    } else {
        pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    }
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    // sigsuspend unblocks and waits in one step, so a signal that arrived while
    // blocked (during start-up) is taken here, not lost.
    while (gStopRequested == 0) sigsuspend(&waitMask);
}

bool stopRequested() {
    return gStopRequested != 0;
}

bool isReadyNas() {
    return platformInfo().platformId == PLATFORM_READYNAS;
}

}  // namespace kestrun
