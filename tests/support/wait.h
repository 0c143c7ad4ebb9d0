// Waiting for what another thread or process brings about, without guessing
// how long it takes.
#pragma once

#include <chrono>
#include <functional>

namespace kestrun::testing {

// Re-checks cond every few milliseconds until it holds; false only when the
// time-out passes, which a test that is not hung never reaches.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kestrun::testing
