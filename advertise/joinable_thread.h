// The core's Thread with a seam for tests: a start can be made to fail as
// if the system had refused the thread, to check that nothing then waits for
// or joins it.
#pragma once

#include <functional>

#include "core/thread.h"

namespace kestrun {

class JoinableThread {
  public:
    // 1 created, 0 not (the body will not run). name: at most 15 characters.
    [[nodiscard]] int start(const char* name, std::function<void()> body);
    // Joins when the thread was created; otherwise does nothing.
    void join() { thread_.join(); }
    bool created() const { return thread_.joinable(); }

    // For tests: makes the nth start() from now (1: the next) fail.
    static void failStartForTesting(int nth);

  private:
    Thread thread_;
};

}  // namespace kestrun
