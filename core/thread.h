// Thread: a joinable thread that reports a failed creation as a result
// instead of aborting (std::thread needs exceptions for that). Owned by one
// object; joined by its owner or, at the latest, by its destructor.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace kestrun {

class Thread {
  public:
    // What a thread gets unless its owner asks for more: room for the deepest
    // paths the daemon's threads take (a TLS handshake in mbedTLS, an LZ4
    // block compressed with its state on the stack, the resolver, the
    // logger's formatting, a script's spawn) several times over, where the
    // system's default of 8 MiB would cost a client's five threads 40 MiB of
    // address space, more than a 32-bit machine has for its 768 places.
    // Sanitized builds put redzones around every frame and need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t kDefaultStackSize = size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr size_t kDefaultStackSize = size_t{1} << 20;
#else
    static constexpr size_t kDefaultStackSize = size_t{256} << 10;
#endif
#else
    static constexpr size_t kDefaultStackSize = size_t{256} << 10;
#endif

    Thread() = default;
    ~Thread() {
        join();
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0 when the thread runs, else -errno (nothing started). name is at most
    // 15 characters, as the kernel keeps it; NULL or "" keeps the name the
    // thread inherits from its creator. stackSize: bytes of stack, rounded
    // up to whole pages.
    [[nodiscard]] int start(const char* name, std::function<void()> body,
                            size_t stackSize = kDefaultStackSize);
    void join();
    bool joinable() const {
        return started_;
    }

    // For tests: the nth start from now (1: the next), of any Thread or
    // ThreadGroup of the process, fails with -EAGAIN as if the system had
    // refused the thread.
    static void failStartForTesting(int nth);

  private:
    // Detached threads are started only by a ThreadGroup, which counts them.
    friend class ThreadGroup;
    // 0 when body runs on a detached thread that keeps its creator's name,
    // else -errno (body is dropped). Its stack is kDefaultStackSize.
    [[nodiscard]] static int startDetached(std::function<void()> body);
    // Initialises attr for a thread of stackSize bytes, detached or not; 0,
    // or -errno with attr left uninitialised.
    static int makeAttributes(pthread_attr_t* attr, bool detached, size_t stackSize);
    static void* trampoline(void* arg);

    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace kestrun
