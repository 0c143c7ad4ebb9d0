/*
 * Gives Thread::start 1/0 results; starting an already created thread returns 0.
 */
#include "advertise/joinable_thread.h"

namespace kestrun {

int JoinableThread::start(const char* name, std::function<void()> body) {
    if (created()) return 0;
    return thread_.start(name, std::move(body)) == 0 ? 1 : 0;
}

}  // namespace kestrun
