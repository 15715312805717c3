// Guest RAM accesses with the single-copy atomicity a MemOp asks for, and
// the device-access pieces of the slow path: what the load and store
// workers use once the page of an access is known.
#pragma once

#include "util/osdep.h"
#include "exec/hwaddr.h"
#include "exec/int128.h"
#include "exec/memattrs.h"
#include "exec/memop.h"

typedef struct MemoryRegion MemoryRegion;

// log2 of the bytes that must be single-copy atomic for MEMOP at host
// address P, or -h: each half (2^h bytes) atomic although one crosses.
// A serial context needs none: 0.
int memop_required_atomicity(uintptr_t p, MemOp memop, bool parallel);

// Loads and stores of N bytes within one page at host address PV, in host
// (little-endian) order, atomic as ATOM (memop_required_atomicity) asks.
// A 16-byte store needing 16-byte atomicity at a misaligned address
// cannot be done here: false, and nothing is written.
uint16_t load_atom_2(const void *pv, int atom);
uint32_t load_atom_4(const void *pv, int atom);
uint64_t load_atom_8(const void *pv, int atom);
Int128 load_atom_16(const void *pv, int atom);
void store_atom_2(void *pv, uint16_t val, int atom);
void store_atom_4(void *pv, uint32_t val, int atom);
void store_atom_8(void *pv, uint64_t val, int atom);
[[nodiscard]] bool store_atom_16(void *pv, Int128 val, int atom);

// The parts of a page-crossing access that lie in one page (SIZE bytes).
// Loads shift the part's bytes into the big-endian accumulator RET_BE;
// stores write the low SIZE bytes of VAL_LE and return what is left.
uint64_t do_ld_bytes_beN(const void *pv, uint64_t ret_be, int size);
uint64_t do_ld_parts_beN(const void *pv, uint64_t ret_be, int size);
uint64_t do_ld_whole_be8(const void *pv, uint64_t ret_be, int size);
Int128 do_ld_whole_be16(const void *pv, Int128 ret_be, int size);
uint64_t store_bytes_leN(void *pv, int size, uint64_t val_le);
uint64_t store_parts_leN(void *pv, int size, uint64_t val_le);
uint64_t store_whole_le8(void *pv, int size, uint64_t val_le);
uint64_t store_whole_le16(void *pv, int size, Int128 val_le);

// Host atomic 16-byte read: the aligned vector load when the host makes it
// single-copy atomic, else a compare-exchange with zero.
Int128 atomic16_read(const void *pv);

// ---- Device pieces -------------------------------------------------------------------

// Reads SIZE (1..8) bytes of MR at OFFSET in pieces of ctz(size | addr | 8)
// bytes (ADDR the guest address, which decides the piece sizes), shifting
// each big-endian piece into RET_BE.  A piece that fails calls FAILED with
// its address, size and result; the access goes on with what was read.
typedef void (*mmio_failed_fn)(void *opaque, uint64_t addr, unsigned size, MemTxResult r);
uint64_t int_ld_mmio_beN(MemoryRegion *mr, hwaddr offset, MemTxAttrs attrs, uint64_t ret_be,
                         uint64_t addr, int size, mmio_failed_fn failed, void *opaque);
// Writes SIZE bytes of VAL_LE, lowest first, in the same pieces; returns
// VAL_LE shifted right by the bytes written.
uint64_t int_st_mmio_leN(MemoryRegion *mr, hwaddr offset, MemTxAttrs attrs, uint64_t val_le,
                         uint64_t addr, int size, mmio_failed_fn failed, void *opaque);

// Takes the BZL for a device access unless this thread holds it already or
// the region takes no lock; the wait is timed by counter 151.  True when
// it was taken: the caller ends the access with finish_mmio_access (no
// guard object: a guest fault may leave the frame by a long jump, and the
// long jump's clean-up ends the access then).
bool cputlb_mmio_bzl_lock(const MemoryRegion *mr);
