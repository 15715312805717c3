// The first include of every source file: the C and GLib headers used
// everywhere, the compiler helpers and the handful of universal macros.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <assert.h>

#include <glib.h>

#include <type_traits>

#include "util/compiler.h"

#ifndef MIN
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
#endif

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))

// Round NUMBER to a multiple of DENOM (DENOM need not be a power of two).
#define ROUND_DOWN_ANY(n, d) ((n) / (d) * (d))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ROUND_UP_ANY(n, d) (DIV_ROUND_UP(n, d) * (d))

// Power-of-two alignment helpers.
#define ROUND_DOWN(n, d) ((n) & -(0 ? (n) : (d)))
#define ROUND_UP(n, d) ROUND_DOWN((n) + (d) - 1, (d))
#define IS_POW2_ALIGNED(n, m) (((n) & ((m) - 1)) == 0)
#define IS_ALIGNED(n, m) (((n) % (m)) == 0)

#define KiB (INT64_C(1) << 10)
#define MiB (INT64_C(1) << 20)
#define GiB (INT64_C(1) << 30)
#define TiB (INT64_C(1) << 40)
#define PiB (INT64_C(1) << 50)
#define EiB (INT64_C(1) << 60)

#define NANOSECONDS_PER_SECOND 1000000000LL
#define SCALE_MS 1000000
#define SCALE_US 1000
#define SCALE_NS 1

#ifndef ENOTSUP
#define ENOTSUP 4096
#endif
