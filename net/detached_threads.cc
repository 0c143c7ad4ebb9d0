/*
 * Keeps the server's detached threads in three groups, waits for or counts all of them together,
 * and closes or reopens only the scripts and control-transfer pools. endServerScripts finds every
 * descendant of the server process through /proc and kills each with SIGKILL.
 */
#include "net/detached_threads.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include "core/log.h"

namespace kestrun {

bool DetachedThreads::waitIdle(std::chrono::milliseconds timeout) {
    // One deadline covers all three groups, so the whole wait never much exceeds timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (ThreadGroup* group : {&oneShot_, &scripts_, &controlTransfers_}) {
        // Rounded up so that a remainder under a millisecond still waits. A group reached after
        // the deadline gets zero, and the first group not idle in time returns false without the
        // rest being waited on.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (!group->waitIdle(std::max(left, std::chrono::milliseconds::zero()))) return false;
    }
    return true;
}

int DetachedThreads::count() {
    return oneShot_.running() + scripts_.running() + controlTransfers_.running();
}

// The one-shot group stays open.
void DetachedThreads::closePools() {
    scripts_.close();
    controlTransfers_.close();
}

void DetachedThreads::reopenPools() {
    scripts_.reopen();
    controlTransfers_.reopen();
}

int endServerScripts() {
    // Every process's parent, from /proc: the server's children are its
    // scripts, and what they started is theirs.
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Entries whose names are not wholly a number are not processes and are skipped.
        if (end == e->d_name || *end != '\0') continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* f = fopen(path, "re");
        if (f == nullptr) continue;
        char text[512];
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        // The name in parentheses may hold anything: the fields after the
        // last ')' are the state and the parent.
        const char* close = strrchr(text, ')');
        char state;
        long parent;
        if (close == nullptr || sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
        children[static_cast<pid_t>(parent)].push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    // Breadth-first from the server: each found process's children are appended, so found ends
    // holding every descendant.
    std::vector<pid_t> found{getpid()};
    for (size_t i = 0; i < found.size(); ++i) {
        auto it = children.find(found[i]);
        if (it != children.end()) found.insert(found.end(), it->second.begin(), it->second.end());
    }
    int ended = 0;
    // Starts at 1 to spare the server itself. A process that exited meanwhile or cannot be
    // signalled is not counted.
    for (size_t i = 1; i < found.size(); ++i) {
        if (kill(found[i], SIGKILL) == 0) ++ended;
    }
    return ended;
}

}  // namespace kestrun
