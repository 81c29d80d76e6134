#pragma once
// Which sanitizer this test build runs under: KESTRIM_TEST_ASAN (address), KESTRIM_TEST_TSAN
// (thread), with GCC's and clang's spellings alike.

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIM_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KESTRIM_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRIM_TEST_TSAN 1
#endif
#endif
