/*
 * Runs a command through /bin/bash with a chosen working directory and reads all of its standard
 * output through a pipe. The pipe and a /dev/null descriptor are held by FdCloser, so every return
 * closes them. After the spawn, the parent closes its write end, reads to end of file, reaps the
 * child, and only then reports a read error, a signal or a non-zero exit status.
 */
#include "tools/modesnap/shell_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "tools/common/errno_text.h"

namespace kestrun::modesnap {

extern "C" char** environ;

namespace {

using tools::errnoText;

// Closes the fds it holds on every return path.
struct FdCloser {
    // Read end, write end, and /dev/null; -1 marks a slot as closed.
    int fds[3] = {-1, -1, -1};
    ~FdCloser() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void close(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
};

}  // namespace

int runShellCapture(const std::string& dir, const std::string& command, std::string* output,
                    std::string* errorText) {
    FdCloser fds;
    int pipeFds[2];
    // O_CLOEXEC keeps the originals out of bash; the dup2 copies on stdout and stderr survive
    // exec, because dup2 clears that flag on the new descriptor.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *errorText = errnoText("pipe", errno);
        return 0;
    }
    fds.fds[0] = pipeFds[0];
    fds.fds[1] = pipeFds[1];
    // The command's standard error is not shown; without /dev/null it keeps ours.
    fds.fds[2] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (fds.fds[2] >= 0) posix_spawn_file_actions_adddup2(&actions, fds.fds[2], STDERR_FILENO);
    // The change of directory happens in the child only, so the caller's working directory stays
    // as it was.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    char bash[] = "/bin/bash";
    char dashC[] = "-c";
    std::string commandCopy = command;
    // argv needs non-const char*, so the command is copied into writable storage.
    char* argv[] = {bash, dashC, commandCopy.data(), nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, bash, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        *errorText = errnoText("fork/exec /bin/bash", err);
        return 0;
    }
    // Our copy of the write end must go, or the read below never sees the end.
    fds.close(1);
    fds.close(2);

    std::string captured;
    int readErr = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readErr = errno;
            break;
        }
        if (n == 0) break;
        captured.append(buffer, static_cast<size_t>(n));
    }
    fds.close(0);

    int status;
    // Retried on EINTR; the child is reaped before any read error is reported.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *errorText = errnoText("waitpid", errno);
            return 0;
        }
    }
    if (readErr != 0) {
        *errorText = errnoText("read", readErr);
        return 0;
    }
    if (WIFSIGNALED(status)) {
        *errorText = "signal: ";
        *errorText += strsignal(WTERMSIG(status));
        return 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *errorText = "exit status " + std::to_string(WEXITSTATUS(status));
        return 0;
    }
    *output = std::move(captured);
    return 1;
}

}  // namespace kestrun::modesnap
