#include "net/shell_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace

int runShellCommand(const ShellCommand& command, int* waitStatus) {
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command.text.c_str()), nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, sh, nullptr, &attr, argv, envp.data());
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
