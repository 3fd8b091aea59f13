// Lock annotations: which mutex guards a member, and which locks a function
// wants held or not held when it is called.
//
// Under clang they are its thread-safety attributes, so that a build with
// -Wthread-safety checks them (given a mutex type annotated as a capability);
// under other compilers they expand to nothing. Either way they promise no
// more than the comment they replace: a member marked GUARDED_BY(mu) is read
// and written only while `mu` is held.
#pragma once

#if defined(__clang__)
#define HALVORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HALVORN_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with `x` held.
#define GUARDED_BY(x) HALVORN_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is read and written only with `x` held
// (the pointer itself is not guarded).
#define PT_GUARDED_BY(x) HALVORN_THREAD_ANNOTATION(pt_guarded_by(x))
// The function is called with these locks held, and leaves them held.
#define REQUIRES(...) HALVORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called with these locks not held (it takes them itself).
#define EXCLUDES(...) HALVORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
