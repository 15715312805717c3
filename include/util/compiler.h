// Compiler attributes and small type-level helpers used across the tree.
#pragma once

#include <stddef.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define ZUVO_NORETURN [[noreturn]]
#define ZUVO_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#define ZUVO_SENTINEL __attribute__((sentinel))
#define ZUVO_PACKED __attribute__((packed))
#define ZUVO_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZUVO_NOINLINE __attribute__((noinline))
#define ZUVO_UNUSED __attribute__((unused))
#define ZUVO_FLATTEN __attribute__((flatten))
#define ZUVO_COLD __attribute__((cold))
#define G_GNUC_PRINTF_CHECK(a, b) __attribute__((format(gnu_printf, a, b)))

#define stringify(s) tostring(s)
#define tostring(s) #s

#define glue(x, y) xglue(x, y)
#define xglue(x, y) x##y

// Pointer to the structure that embeds MEMBER at PTR.
#ifndef container_of
#define container_of(ptr, type, member)                                            \
    ((type *)((char *)(ptr) - offsetof(type, member)))
#endif

#define sizeof_field(type, field) sizeof(((type *)0)->field)

// Start-up constructors.  The host-CPU check uses priority 101 and runs first.
#define ZUVO_CONSTRUCTOR(fn) static void __attribute__((constructor)) fn(void)
