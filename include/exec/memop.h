// The access descriptor of typed guest memory accesses: the size code in
// bits 0-2, the sign and byte-swap flags, the alignment field (bits 5-7)
// and the atomicity field (bits 9-11) that generated code honours.
#pragma once

#include "util/osdep.h"

typedef enum MemOp {
    MO_8 = 0,
    MO_16 = 1,
    MO_32 = 2,
    MO_64 = 3,
    MO_128 = 4,
    MO_SIZE = 7,
    MO_SIGN = 0x8,
    MO_SSIZE = MO_SIZE | MO_SIGN,
    MO_BSWAP = 0x10,
    MO_LE = 0,
    MO_BE = MO_BSWAP,
    MO_LEUW = MO_LE | MO_16,
    MO_LEUL = MO_LE | MO_32,
    MO_LEUQ = MO_LE | MO_64,
    MO_BEUW = MO_BE | MO_16,
    MO_BEUL = MO_BE | MO_32,
    MO_BEUQ = MO_BE | MO_64,
    MO_UB = MO_8,
    MO_UW = MO_16,
    MO_UL = MO_32,
    MO_UQ = MO_64,
    MO_UO = MO_128,
    MO_SB = MO_SIGN | MO_8,
    MO_SW = MO_SIGN | MO_16,
    MO_SL = MO_SIGN | MO_32,
    MO_SQ = MO_SIGN | MO_64,
    MO_LESW = MO_LE | MO_SW,
    MO_LESL = MO_LE | MO_SL,
    MO_LEUO = MO_LE | MO_UO,

    // Alignment: 0 none, v = 1..6 at 2^v bytes, 7 at the access size.
    MO_ASHIFT = 5,
    MO_AMASK = 0x7 << MO_ASHIFT,
    MO_UNALN = 0,
    MO_ALIGN_2 = 1 << MO_ASHIFT,
    MO_ALIGN_4 = 2 << MO_ASHIFT,
    MO_ALIGN_8 = 3 << MO_ASHIFT,
    MO_ALIGN_16 = 4 << MO_ASHIFT,
    MO_ALIGN_32 = 5 << MO_ASHIFT,
    MO_ALIGN_64 = 6 << MO_ASHIFT,
    MO_ALIGN = MO_AMASK,
    // The alignment is checked by the TLB (flag bits) instead of inline.
    MO_ALIGN_TLB_ONLY = 0x100,

    MO_ATOM_SHIFT = 9,
    MO_ATOM_IFALIGN = 0 << MO_ATOM_SHIFT,
    MO_ATOM_IFALIGN_PAIR = 1 << MO_ATOM_SHIFT,
    MO_ATOM_WITHIN16 = 2 << MO_ATOM_SHIFT,
    MO_ATOM_WITHIN16_PAIR = 3 << MO_ATOM_SHIFT,
    MO_ATOM_SUBALIGN = 4 << MO_ATOM_SHIFT,
    MO_ATOM_NONE = 5 << MO_ATOM_SHIFT,
    MO_ATOM_MASK = 7 << MO_ATOM_SHIFT,
} MemOp;

static inline MemOp operator|(MemOp a, MemOp b) { return (MemOp)((unsigned)a | (unsigned)b); }

static inline unsigned memop_size(MemOp op) { return 1u << (op & MO_SIZE); }

// The size code of a power-of-two access size of 1 to 8 bytes.
static inline MemOp size_memop(unsigned size)
{
    assert(size == 1 || size == 2 || size == 4 || size == 8);
    return (MemOp)__builtin_ctz(size);
}
