/*
 * Reads /proc entries with raw open and read, so that a process vanishing mid-read becomes an
 * error code rather than an exception, and parses the status, stat and cmdline files from them.
 * The two counters walk the pid directories of /proc once each and query every pid. A process that
 * exits during the walk just fails its read and is not counted.
 */
#include "tests/support/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrun::testing {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Calls f with each pid listed in /proc; processes come and go meanwhile.
template <typename F>
void forEachProcess(F f) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Only names made wholly of digits are pids; an entry such as "self" leaves end short of
        // the terminator.
        if (pid > 0 && *end == '\0') f(static_cast<pid_t>(pid));
    }
    closedir(d);
}

}  // namespace

int readProcFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error closes the fd and reports -errno,
        // leaving *out untouched.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    *out = std::move(text);
    return 1;
}

long procStatusField(pid_t pid, const char* name) {
    std::string text;
    if (readProcFile(procPath(pid, "status"), &text) != 1) return -1;
    const std::string key = "\n" + std::string(name) + ":";
    // The leading newline lets the first line match the same "\nName:" key as the others, and
    // keeps a name from matching the tail of a longer one, as "RSS" would inside "VmRSS".
    text.insert(0, "\n");
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    long value = strtol(text.c_str() + at + key.size(), &end, 10);
    // strtol skips the blanks after the colon; if no digits follow, end stays at the start and the
    // field counts as absent.
    return end == text.c_str() + at + key.size() ? -1 : value;
}

pid_t procParent(pid_t pid) {
    std::string text;
    if (readProcFile(procPath(pid, "stat"), &text) != 1) return -1;
    // The command name in parentheses may hold blanks and parentheses itself.
    size_t close = text.rfind(')');
    char state;
    long parent;
    if (close == std::string::npos ||
        sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) {
        return -1;
    }
    return static_cast<pid_t>(parent);
}

int childProcessCount(pid_t pid) {
    int n = 0;
    forEachProcess([&](pid_t p) {
        if (procParent(p) == pid) ++n;
    });
    return n;
}

int processesNaming(const std::string& text) {
    int n = 0;
    forEachProcess([&](pid_t p) {
        std::string cmdline;
        if (readProcFile(procPath(p, "cmdline"), &cmdline) == 1 &&
            cmdline.find(text) != std::string::npos) {
            ++n;
        }
    });
    return n;
}

}  // namespace kestrun::testing
