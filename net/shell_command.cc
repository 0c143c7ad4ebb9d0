#include "net/shell_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace kestrun {

int runShellCommand(const std::string& command, int* waitStatus, char* const* envp) {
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, sh, nullptr, &attr, argv, envp != nullptr ? envp : environ);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return -err;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    *waitStatus = status;
    return 0;
}

}  // namespace kestrun
