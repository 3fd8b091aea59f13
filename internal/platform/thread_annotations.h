// Lock annotations: which mutex guards a member, and which locks a function
// wants held or not held when it is called.
//
// Under clang they are its thread-safety attributes, and scripts/thread-safety.sh
// (part of the test command) checks every translation unit with
// -Wthread-safety -Werror; under other compilers they expand to nothing. The
// analysis only knows mutex types annotated as capabilities: guard members with
// platform::Mutex and take it with platform::MutexLock (internal/platform/mutex.h),
// wait with platform::CondVar or platform::WaitFor; a std::mutex cannot be
// named in these annotations.
//
// How the tree uses them:
// - A member read or written only under a lock is GUARDED_BY(that lock); a
//   member set before any other thread can see the object and only read
//   afterwards needs no annotation (say so beside it).
// - A helper that is called with the lock held is REQUIRES(lock); a function
//   that takes the lock itself, or calls out (callbacks, the network, the
//   store) and must therefore be called without it, is EXCLUDES(lock).
// - A condition-wait predicate runs with the lock held, but the analysis sees
//   a lambda as a function of its own: write it `[&]() REQUIRES(mu_) { ... }`.
// - NO_THREAD_SAFETY_ANALYSIS only where sound code is beyond the analysis
//   (say why beside it); never to silence a real unguarded access.
#pragma once

#if defined(__clang__)
#define HALVORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVORN_THREAD_ANNOTATION(x)
#endif

// The type is a lock ("mutex" in the analysis' messages).
#define CAPABILITY(x) HALVORN_THREAD_ANNOTATION(capability(x))
// The type holds a lock for its lifetime (an RAII lock such as MutexLock).
#define SCOPED_CAPABILITY HALVORN_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with `x` held.
#define GUARDED_BY(x) HALVORN_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is read and written only with `x` held
// (the pointer itself is not guarded).
#define PT_GUARDED_BY(x) HALVORN_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) HALVORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HALVORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The function is called with these locks held, and leaves them held.
#define REQUIRES(...) HALVORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called with these locks not held (it takes them itself).
#define EXCLUDES(...) HALVORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (lets go of) these locks, or the object's own lock when
// none is named, and returns with them held (released).
#define ACQUIRE(...) HALVORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) HALVORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `x` (true or false).
#define TRY_ACQUIRE(...) HALVORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller holds the lock from here on, as far as the analysis is told;
// for code that holds it where the analysis cannot see (a callback run under
// the lock).
#define ASSERT_CAPABILITY(x) HALVORN_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) HALVORN_THREAD_ANNOTATION(lock_returned(x))

// The analysis skips the function. Only where it cannot follow sound code;
// the reason goes beside it.
#define NO_THREAD_SAFETY_ANALYSIS HALVORN_THREAD_ANNOTATION(no_thread_safety_analysis)
