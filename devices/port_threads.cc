#include "devices/port_threads.h"

#include <pthread.h>

#include <cerrno>

#include "core/mutex.h"
#include "net/detached_threads.h"

namespace kestrun {

namespace {

Mutex gMu;
CondVar gChanged{&gMu};  // a thread ended, or the group closed
int gRunning GUARDED_BY(gMu) = 0;
bool gClosed GUARDED_BY(gMu) = false;

void* runPortThread(void* arg) {
    auto* body = static_cast<std::function<void()>*>(arg);
    (*body)();
    delete body;
    MutexLock l(&gMu);
    --gRunning;
    gChanged.signalAll();
    return nullptr;
}

// Never destroyed, as every pool.
DetachedPool& portRequestPool() {
    static auto* pool =
        new DetachedPool("a port request", kPortRequestThreads, kPortRequestsWaiting);
    return *pool;
}

}  // namespace

int submitPortRequest(std::function<void()> body) {
    return portRequestPool().submit(std::move(body));
}

int startPortThread(std::function<void()> body) {
    {
        MutexLock l(&gMu);
        if (gClosed) return -ESHUTDOWN;
        ++gRunning;
    }
    auto* heap = new std::function<void()>(std::move(body));
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, runPortThread, heap);
    if (err == 0) {
        pthread_detach(thread);
        return 0;
    }
    delete heap;
    MutexLock l(&gMu);
    --gRunning;
    gChanged.signalAll();
    return -err;
}

bool portThreadPause(std::chrono::milliseconds delay) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    MutexLock l(&gMu);
    while (!gClosed) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        gChanged.waitFor(&gMu, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - now + std::chrono::milliseconds(1)));
    }
    return false;
}

void closePortThreads() {
    portRequestPool().close();
    {
        MutexLock l(&gMu);
        gClosed = true;
        gChanged.signalAll();
        while (gRunning > 0) gChanged.wait(&gMu);
    }
    portRequestPool().waitIdle();
}

void reopenPortThreads() {
    portRequestPool().reopen();
    MutexLock l(&gMu);
    gClosed = false;
}

void waitPortThreadsIdle() {
    portRequestPool().waitIdle();
    MutexLock l(&gMu);
    while (gRunning > 0) gChanged.wait(&gMu);
}

}  // namespace kestrun
