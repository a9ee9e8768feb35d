// Clang's thread-safety analysis: which lock guards which field, and which functions expect
// a lock held. `make lint` compiles the tree with -Werror=thread-safety; other compilers see
// nothing. Guarded code takes the base lock types (base/lock.h), which the analysis can follow.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_(x)
#endif

// A lock type; the name appears in the analysis's messages.
#define CAPABILITY(x) THREAD_ANNOTATION_(capability(x))
// A guard that holds a lock for its lifetime.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_(scoped_lockable)

// A field read or written only with the lock held (shared for reads of a shared lock).
#define GUARDED_BY(x) THREAD_ANNOTATION_(guarded_by(x))
// A pointer whose pointee is guarded (the pointer itself is not).
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// The caller holds these locks (the ...Locked helpers).
#define REQUIRES(...) THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// The caller must not hold these locks: the function takes them itself.
#define EXCLUDES(...) THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

#define ACQUIRE(...) THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// Tells the analysis the lock is held from here on (a lambda run under its caller's lock).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) THREAD_ANNOTATION_(assert_shared_capability(x))
// A function returning a reference to the named lock.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_(no_thread_safety_analysis)
