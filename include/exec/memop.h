// The descriptor of one guest memory access: the size code in bits 0-2, the
// sign and byte-swap flags, the alignment field (bits 5-7), the TLB-only
// alignment flag, the atomicity field (bits 9-11) and the read-modify-write
// flag; and MemOpIdx, the descriptor together with the MMU index, as
// generated code and every memory and atomic helper receive it.
#pragma once

#include "util/osdep.h"

typedef enum MemOp {
    MO_8 = 0,
    MO_16 = 1,
    MO_32 = 2,
    MO_64 = 3,
    MO_128 = 4,
    MO_256 = 5,
    MO_512 = 6,
    MO_1024 = 7,
    MO_SIZE = 7,

    MO_SIGN = 0x8,
    // The host is little-endian: a big-endian access is a swapped one.
    MO_BSWAP = 0x10,
    MO_LE = 0,
    MO_BE = MO_BSWAP,
    // The guest is little-endian.
    MO_TE = MO_LE,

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
    // The alignment is enforced only where the page's TLB entry asks for it.
    MO_ALIGN_TLB_ONLY = 0x100,

    MO_ATOM_SHIFT = 9,
    MO_ATOM_IFALIGN = 0 << MO_ATOM_SHIFT,
    MO_ATOM_IFALIGN_PAIR = 1 << MO_ATOM_SHIFT,
    MO_ATOM_WITHIN16 = 2 << MO_ATOM_SHIFT,
    MO_ATOM_WITHIN16_PAIR = 3 << MO_ATOM_SHIFT,
    MO_ATOM_SUBALIGN = 4 << MO_ATOM_SHIFT,
    MO_ATOM_NONE = 5 << MO_ATOM_SHIFT,
    MO_ATOM_MASK = 7 << MO_ATOM_SHIFT,

    // A load of bytes that the same instruction then stores back (a
    // read-modify-write): the processor checks such a destination for
    // writing before it reads it, so the load probes and faults as a write
    // (and so a page that is readable only, or not writable at this
    // privilege, faults with the write bit in its error code) and then
    // reads as a load.
    MO_RMW = 0x1000,

    MO_UB = MO_8,
    MO_UW = MO_16,
    MO_UL = MO_32,
    MO_UQ = MO_64,
    MO_UO = MO_128,
    MO_SB = MO_SIGN | MO_8,
    MO_SW = MO_SIGN | MO_16,
    MO_SL = MO_SIGN | MO_32,
    MO_SQ = MO_SIGN | MO_64,
    MO_SO = MO_SIGN | MO_128,
    MO_SSIZE = MO_SIZE | MO_SIGN,

    MO_LEUW = MO_LE | MO_UW,
    MO_LEUL = MO_LE | MO_UL,
    MO_LEUQ = MO_LE | MO_UQ,
    MO_LEUO = MO_LE | MO_UO,
    MO_LESW = MO_LE | MO_SW,
    MO_LESL = MO_LE | MO_SL,
    MO_LESQ = MO_LE | MO_SQ,
    MO_BEUW = MO_BE | MO_UW,
    MO_BEUL = MO_BE | MO_UL,
    MO_BEUQ = MO_BE | MO_UQ,
    MO_BESW = MO_BE | MO_SW,
    MO_BESL = MO_BE | MO_SL,
    MO_BESQ = MO_BE | MO_SQ,

    MO_TEUW = MO_TE | MO_UW,
    MO_TEUL = MO_TE | MO_UL,
    MO_TEUQ = MO_TE | MO_UQ,
    MO_TEUO = MO_TE | MO_UO,
    MO_TESW = MO_TE | MO_SW,
    MO_TESL = MO_TE | MO_SL,
    MO_TESQ = MO_TE | MO_SQ,
} MemOp;

static_assert(MO_LEUL + MO_ALIGN + MO_ATOM_NONE == 2786);

static inline constexpr MemOp operator|(MemOp a, MemOp b)
{
    return (MemOp)((unsigned)a | (unsigned)b);
}
static inline constexpr MemOp operator&(MemOp a, MemOp b)
{
    return (MemOp)((unsigned)a & (unsigned)b);
}
static inline constexpr MemOp operator~(MemOp a)
{
    return (MemOp)(~(unsigned)a);
}
static inline MemOp &operator|=(MemOp &a, MemOp b)
{
    return a = a | b;
}
static inline MemOp &operator&=(MemOp &a, MemOp b)
{
    return a = a & b;
}

static inline constexpr unsigned memop_size(MemOp op)
{
    return 1u << (op & MO_SIZE);
}

// The size code of a power-of-two access size of 1 to 8 bytes.
static inline MemOp size_memop(unsigned size)
{
    assert(size == 1 || size == 2 || size == 4 || size == 8);
    return (MemOp)__builtin_ctz(size);
}

// log2 of the alignment the access demands: 0 without an alignment field,
// the size code for MO_ALIGN, else the field itself.
static inline constexpr unsigned memop_alignment_bits(MemOp op)
{
    unsigned a = op & MO_AMASK;
    if (a == MO_UNALN) {
        return 0;
    }
    if (a == MO_ALIGN) {
        return op & MO_SIZE;
    }
    return a >> MO_ASHIFT;
}

// The MemOp in bits 5 and up, the MMU index (0..31) in bits 0-4.
typedef uint32_t MemOpIdx;

static inline MemOpIdx make_memop_idx(MemOp op, unsigned idx)
{
    assert(idx <= 31 && "make_memop_idx");
    return ((unsigned)op << 5) | idx;
}
static inline constexpr MemOp get_memop(MemOpIdx oi)
{
    return (MemOp)(oi >> 5);
}
static inline constexpr unsigned get_mmuidx(MemOpIdx oi)
{
    return oi & 31;
}
