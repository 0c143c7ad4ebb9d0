// For a process a test forks (a server, a tool): it must not outlive the
// test, or a test process that crashed or was killed leaves it running, and
// whatever holds the test's output pipe keeps CTest waiting.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrun::testing {

// Called in the child between fork and exec (so only async-signal-safe
// calls): SIGKILL once the thread that forked it ends, which for a test's
// main thread is the end of the test process. parent is getpid() as taken
// before the fork: a parent that is already gone would never send the
// signal, so the child does not start at all.
inline void dieWithParent(pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
}

}  // namespace kestrun::testing
