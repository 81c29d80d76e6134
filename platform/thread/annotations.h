// Clang's thread-safety annotations, so that the compiler checks which mutex guards which
// field (built with -Wthread-safety when KESTRIM_THREAD_SAFETY is on). Under GCC, and under
// clang without the analysis, every macro is empty and changes nothing.
//
// GUARDED_BY(mu) on a field: read or written only while `mu` is held. PT_GUARDED_BY(mu): the
// same for what a pointer field points to. REQUIRES(mu) on a function: the caller holds `mu`.
// EXCLUDES(mu): the caller does not hold it (the function takes it). The others mark the mutex
// type itself (platform/thread/mutex.h). Header only; any thread.
#pragma once

#if defined(__clang__)
#define KESTRIM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRIM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRIM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRIM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRIM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRIM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRIM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRIM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTRIM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRIM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRIM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRIM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRIM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRIM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KESTRIM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRIM_THREAD_ANNOTATION(no_thread_safety_analysis)
