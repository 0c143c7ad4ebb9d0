// The core's Thread with the advertisement's results: 1 created, 0 not. Tests
// make a start fail with Thread::failStartForTesting, to check that nothing
// then waits for or joins it.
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

  private:
    Thread thread_;
};

}  // namespace kestrun
