// A guest virtual address, as wide as the widest guest this build runs.
#pragma once

#include "util/osdep.h"

typedef uint64_t vaddr;
