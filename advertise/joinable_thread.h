// A thread whose creation can fail without ending the process (std::thread
// reports that by exception, which this build does not have). Joined by its
// owner, or on destruction.
#pragma once

#include <pthread.h>

#include <functional>

namespace kestrun {

class JoinableThread {
public:
    JoinableThread() = default;
    ~JoinableThread() { join(); }
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;

    // 1 created, 0 not (the body will not run).
    [[nodiscard]] int start(std::function<void()> body);
    // Joins when the thread was created; otherwise does nothing.
    void join();
    bool created() const { return created_; }

    // For tests: makes the nth start() from now (1: the next) fail as if the
    // system refused.
    static void failStartForTesting(int nth);

private:
    static void* trampoline(void* arg);

    pthread_t handle_{};
    bool created_ = false;
    std::function<void()> body_;
};

}  // namespace kestrun
