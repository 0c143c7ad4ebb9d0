#include "net/detached_threads.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/log.h"

namespace kestrun {

namespace {

bool waitUntil(CondVar& cv, Mutex* mu, std::chrono::steady_clock::time_point deadline)
    REQUIRES(mu) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    cv.waitFor(mu, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    return true;
}

// Never destroyed: a detached thread may still be leaving finished() when
// the process exits.
struct DetachedCount {
    Mutex mu;
    CondVar done{&mu};
    int count GUARDED_BY(mu) = 0;
};
DetachedCount& detached() {
    static auto* count = new DetachedCount;
    return *count;
}

void finished() {
    DetachedCount& d = detached();
    MutexLock l(&d.mu);
    if (--d.count == 0) d.done.signalAll();
}

void* runDetached(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    delete body;
    finished();
    return nullptr;
}

}  // namespace

int startDetached(std::function<void()> fn) {
    {
        DetachedCount& d = detached();
        MutexLock l(&d.mu);
        ++d.count;
    }
    auto* body = new std::function<void()>(std::move(fn));
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, runDetached, body);
    if (err == 0) {
        pthread_detach(thread);
        return 1;
    }
    delete body;
    finished();
    return 0;
}

bool waitDetachedThreads(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    DetachedCount& d = detached();
    MutexLock l(&d.mu);
    while (d.count > 0) {
        if (!waitUntil(d.done, &d.mu, deadline)) return false;
    }
    return true;
}

int detachedThreadCount() {
    DetachedCount& d = detached();
    MutexLock l(&d.mu);
    return d.count;
}

namespace {

Mutex gPoolsMu;
std::vector<DetachedPool*>& pools() REQUIRES(gPoolsMu) {
    static auto* list = new std::vector<DetachedPool*>;
    return *list;
}

}  // namespace

DetachedPool::DetachedPool(const char* what, int maxThreads, size_t maxWaiting)
    : what_(what), maxThreads_(maxThreads), maxWaiting_(maxWaiting) {
    MutexLock l(&gPoolsMu);
    pools().push_back(this);
}

int DetachedPool::submit(std::function<void()> fn) {
    {
        MutexLock l(&mu_);
        if (closed_) {
            refusedLocked("the server is stopping");
            return 0;
        }
        if (running_ >= maxThreads_ && waiting_.size() >= maxWaiting_) {
            refusedLocked("too much of it waits");
            return 0;
        }
        waiting_.push_back(std::move(fn));
        if (running_ >= maxThreads_) return 1;
        ++running_;
    }
    if (startDetached([this] { worker(); }) == 1) return 1;
    MutexLock l(&mu_);
    --running_;
    // The workers still running take what waits; without any it is dropped.
    if (running_ == 0) {
        waiting_.clear();
        refusedLocked("no thread could be started");
        idle_.signalAll();
        return 0;
    }
    return 1;
}

void DetachedPool::worker() {
    for (;;) {
        std::function<void()> job;
        {
            MutexLock l(&mu_);
            if (waiting_.empty()) {
                if (--running_ == 0) idle_.signalAll();
                return;
            }
            job = std::move(waiting_.front());
            waiting_.pop_front();
        }
        job();
    }
}

void DetachedPool::refusedLocked(const char* why) {
    // A refusal repeats as fast as a client sends.
    unsigned unreported = 0;
    if (!refusals_.admit(std::chrono::steady_clock::now(), &unreported)) return;
    logWarning("Warning, refusing %s: %s (%u more refused since the last report)", what_, why,
               unreported);
}

void DetachedPool::close() {
    std::deque<std::function<void()>> dropped;
    {
        MutexLock l(&mu_);
        closed_ = true;
        dropped.swap(waiting_);
        if (running_ == 0) idle_.signalAll();
    }
    // The jobs' captures are released outside the lock.
}

void DetachedPool::reopen() {
    MutexLock l(&mu_);
    closed_ = false;
}

bool DetachedPool::waitIdle(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&mu_);
    while (running_ > 0 || !waiting_.empty()) {
        if (!waitUntil(idle_, &mu_, deadline)) return false;
    }
    return true;
}

void DetachedPool::waitIdle() {
    MutexLock l(&mu_);
    while (running_ > 0 || !waiting_.empty()) idle_.wait(&mu_);
}

DetachedPool& scriptPool() {
    static auto* pool = new DetachedPool("a client script", 8, 256);
    return *pool;
}

DetachedPool& controlTransferPool() {
    static auto* pool = new DetachedPool("a synchronous control transfer", 16, 256);
    return *pool;
}

void closeDetachedPools() {
    std::vector<DetachedPool*> list;
    {
        MutexLock l(&gPoolsMu);
        list = pools();
    }
    for (DetachedPool* p : list) p->close();
}

void reopenDetachedPools() {
    std::vector<DetachedPool*> list;
    {
        MutexLock l(&gPoolsMu);
        list = pools();
    }
    for (DetachedPool* p : list) p->reopen();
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
    std::vector<pid_t> found{getpid()};
    for (size_t i = 0; i < found.size(); ++i) {
        auto it = children.find(found[i]);
        if (it != children.end()) found.insert(found.end(), it->second.begin(), it->second.end());
    }
    int ended = 0;
    for (size_t i = 1; i < found.size(); ++i) {
        if (kill(found[i], SIGKILL) == 0) ++ended;
    }
    return ended;
}

bool StopEvent::sleepFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock l(&mu_);
    while (!set_) {
        if (!waitUntil(cv_, &mu_, deadline)) return false;
    }
    return true;
}

void StopEvent::set() {
    MutexLock l(&mu_);
    set_ = true;
    cv_.signalAll();
}

bool StopEvent::isSet() {
    MutexLock l(&mu_);
    return set_;
}

}  // namespace kestrun
