// The one-shot threads the server detaches (ping watchdogs, client scripts,
// renames). They are counted so that shutdown can wait for them before the
// lists they touch are destroyed.
#pragma once

#include <chrono>
#include <functional>

#include "core/mutex.h"

namespace kestrun {

void startDetached(std::function<void()> fn);
// true when every detached thread has ended within the time-out.
bool waitDetachedThreads(std::chrono::milliseconds timeout);
int detachedThreadCount();

// A flag that a sleeping thread can be woken by; held through a shared_ptr by
// the sleeper and whoever stops it, so it may outlive either.
class StopEvent {
  public:
    // Sleeps up to timeout; true when the event is (or becomes) set.
    bool sleepFor(std::chrono::milliseconds timeout) EXCLUDES(mu_);
    void set() EXCLUDES(mu_);
    bool isSet() EXCLUDES(mu_);

  private:
    Mutex mu_;
    CondVar cv_{&mu_};
    bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrun
