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
    // 15 characters, as the kernel keeps it.
    [[nodiscard]] int start(const char* name, std::function<void()> body);
    void join();
    bool joinable() const { return started_; }

  private:
    static void* trampoline(void* arg);

    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace kestrun
