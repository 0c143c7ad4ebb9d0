// Thread: a joinable thread that reports a failed creation as a result
// instead of aborting (std::thread needs exceptions for that). Owned by one
// object; joined by its owner or, at the latest, by its destructor.
#pragma once

#include <pthread.h>

#include <functional>
#include <utility>

namespace kestrun {

class Thread {
  public:
    Thread() = default;
    ~Thread() { join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 when the thread runs, else -errno (nothing started). name is at most
    // 15 characters, as the kernel keeps it; NULL or "" keeps the name the
    // thread inherits from its creator.
    [[nodiscard]] int start(const char* name, std::function<void()> body);
    void join();
    bool joinable() const { return started_; }

    // For tests: the nth start from now (1: the next), of any Thread or
    // ThreadGroup of the process, fails with -EAGAIN as if the system had
    // refused the thread.
    static void failStartForTesting(int nth);

  private:
    // Detached threads are started only by a ThreadGroup, which counts them.
    friend class ThreadGroup;
    // 0 when body runs on a detached thread that keeps its creator's name,
    // else -errno (body is dropped).
    [[nodiscard]] static int startDetached(std::function<void()> body);
    static void* trampoline(void* arg);

    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace kestrun
