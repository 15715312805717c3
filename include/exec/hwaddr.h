// Guest physical addresses and sizes.
#pragma once

#include "util/osdep.h"

typedef uint64_t hwaddr;
#define HWADDR_MAX UINT64_MAX
#define HWADDR_BITS 64
#define HWADDR_PRIx PRIx64
#define HWADDR_PRId PRId64
#define HWADDR_PRIu PRIu64
