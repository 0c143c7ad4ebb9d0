/*
 * Polls a condition every 5 ms against a steady-clock deadline and gives false only once the
 * deadline has passed.
 */
#include "tests/support/wait.h"

#include <thread>

namespace kestrun::testing {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestrun::testing
