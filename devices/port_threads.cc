/*
 * Thin wrappers joining the client request pool and the power-cycle threads under one close,
 * reopen and idle wait.
 */
#include "devices/port_threads.h"

namespace kestrun {

int PortThreads::startThread(std::function<void()> body) {
    int r = cycles_.submit(std::move(body));
    // submit's 1 (accepted) becomes 0; any negative -errno passes through unchanged.
    return r == 1 ? 0 : r;
}

void PortThreads::close() {
    requests_.close();
    cycles_.stop();
    requests_.waitIdle();
}

void PortThreads::reopen() {
    requests_.reopen();
    cycles_.reopen();
}

void PortThreads::waitIdle() {
    requests_.waitIdle();
    cycles_.waitIdle();
}

}  // namespace kestrun
