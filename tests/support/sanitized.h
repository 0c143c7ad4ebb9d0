// Whether this test binary runs under a sanitizer, whose runtime brings its
// own allocator (freed blocks are held in quarantine), threads and
// descriptors: the memory, wake-up and descriptor figures are not the
// server's alone there.
#pragma once

namespace kestrun::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace kestrun::testing
