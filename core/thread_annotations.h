// Clang thread-safety annotations; they compile to nothing elsewhere.
#pragma once

#if defined(__clang__)
// Under Clang each macro becomes the attribute that its thread-safety analysis checks at compile
// time. Other compilers get an empty expansion, so annotated declarations build unchanged.
#define KESTRUN_TSA(x) __attribute__((x))
#else
#define KESTRUN_TSA(x)
#endif

// Marks a type as a lock-like capability. x is the kind of capability named in Clang's
// diagnostics.
#define CAPABILITY(x) KESTRUN_TSA(capability(x))
#define SCOPED_CAPABILITY KESTRUN_TSA(scoped_lockable)
#define GUARDED_BY(x) KESTRUN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRUN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRUN_TSA(acquired_after(__VA_ARGS__))
// The annotated function may only be called with these capabilities held. EXCLUDES asks for the
// opposite: they must not be held.
#define REQUIRES(...) KESTRUN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTRUN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTRUN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTRUN_TSA(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUN_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUN_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTRUN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUN_TSA(no_thread_safety_analysis)
