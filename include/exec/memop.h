// The access descriptor of typed guest memory accesses: the size code in
// bits 0-2 and the big-endian flag.
#pragma once

#include "util/osdep.h"

typedef enum MemOp {
    MO_8 = 0,
    MO_16 = 1,
    MO_32 = 2,
    MO_64 = 3,
    MO_SIZE = 7,
    MO_BSWAP = 0x10,
    MO_LE = 0,
    MO_BE = MO_BSWAP,
    MO_LEUW = MO_LE | MO_16,
    MO_LEUL = MO_LE | MO_32,
    MO_LEUQ = MO_LE | MO_64,
    MO_BEUW = MO_BE | MO_16,
    MO_BEUL = MO_BE | MO_32,
    MO_BEUQ = MO_BE | MO_64,
} MemOp;

static inline unsigned memop_size(MemOp op) { return 1u << (op & MO_SIZE); }

// The size code of a power-of-two access size of 1 to 8 bytes.
static inline MemOp size_memop(unsigned size)
{
    assert(size == 1 || size == 2 || size == 4 || size == 8);
    return (MemOp)__builtin_ctz(size);
}
