#include "net/shell_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace kestrun {

namespace {

// An inherited variable that one of the command's entries names.
bool replaced(const char* inherited, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        size_t eq = e.find('=');
        if (strncmp(inherited, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
}

// Waits until the child has ended and leaves it unreaped: until it is
// reaped, its pid (and so its group's id) is given to no other process.
int waitUnreaped(pid_t pid) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return -errno;
    }
    return 0;
}

}  // namespace

void GateScripts::end() {
    MutexLock l(&mu_);
    ended_ = true;
    // Unreaped (forget comes first), so each number still names its group.
    for (pid_t group : groups_) kill(-group, SIGKILL);
}

bool GateScripts::ended() {
    MutexLock l(&mu_);
    return ended_;
}

bool GateScripts::add(pid_t group) {
    MutexLock l(&mu_);
    if (ended_) return false;
    groups_.push_back(group);
    return true;
}

bool GateScripts::forget(pid_t group) {
    MutexLock l(&mu_);
    std::erase(groups_, group);
    return ended_;
}

int runShellCommand(const ShellCommand& command, int* waitStatus, GateScripts* gates) {
    if (gates != nullptr && gates->ended()) return -ECANCELED;
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!replaced(*e, command.environment)) envp.push_back(*e);
    }
    for (const std::string& e : command.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The server ignores SIGPIPE; scripts get the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A gate leads a group of its own (group id = its pid), which end() kills.
    if (gates != nullptr) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.text.c_str()), nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, sh, nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (err != 0) return -err;
    bool endedByGates = false;
    if (gates != nullptr) {
        // posix_spawn returns once the child has exec'd, so its group exists:
        // an end() that came meanwhile is carried out here.
        if (!gates->add(pid)) kill(-pid, SIGKILL);
        int r = waitUnreaped(pid);
        endedByGates = gates->forget(pid);
        if (r < 0) return r;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    if (endedByGates && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -ECANCELED;
    *waitStatus = status;
    return 0;
}

}  // namespace kestrun
