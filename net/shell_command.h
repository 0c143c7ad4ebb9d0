// Runs an administrator's command through the system shell.
#pragma once

#include <sys/types.h>

#include <vector>

#include "core/mutex.h"
#include "core/text.h"

namespace kestrun {

// The scripts that a connection's requests wait for (its gates: the thread
// that runs one answers the client only once the script has ended). Each runs
// in a process group of its own, so that end() takes the script and whatever
// it started along. The connection's removal calls end(): the client is gone,
// nobody is left to answer, and the removal must not wait for the scripts.
// Any thread.
class GateScripts {
  public:
    GateScripts() = default;
    GateScripts(const GateScripts&) = delete;
    GateScripts& operator=(const GateScripts&) = delete;

    // Kills the process group of every gate running now (SIGKILL, as the
    // shutdown ends the server's scripts), and of every one started later.
    void end() EXCLUDES(mu_);
    bool ended() EXCLUDES(mu_);

  private:
    friend int runShellCommand(const ShellCommand& command, int* waitStatus, GateScripts* gates);
    // Lists a started script's group; false once ended (the caller kills it).
    bool add(pid_t group) EXCLUDES(mu_);
    // Called before the script is reaped, so that end() never signals a
    // group whose number may be given to another process; whether end() came.
    bool forget(pid_t group) EXCLUDES(mu_);

    Mutex mu_;
    std::vector<pid_t> groups_ GUARDED_BY(mu_);
    bool ended_ GUARDED_BY(mu_) = false;
};

// Runs "/bin/sh -c command.text" and waits for it, with the server's
// environment plus command.environment (which replaces inherited variables of
// the same names). 0 with *waitStatus set, or -errno when the shell could not
// be started. With gates, the script is one of theirs: -ECANCELED when
// gates->end() ended it, or came before it (then it is not started).
[[nodiscard]] int runShellCommand(const ShellCommand& command, int* waitStatus,
                                  GateScripts* gates = nullptr);

}  // namespace kestrun
