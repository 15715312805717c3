// Guest loads and stores: the inline probe of the software TLB, the direct
// host access on a hit, and the out-of-line slow paths that call the
// software MMU's helpers and jump back.
#include "accel/tcg/cpu-neg.h"
#include "exec/atomic-helpers.h"
#include "exec/cpu-common.h"
#include "exec/mmu-helpers.h"
#include "exec/tlb-common.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-ldst.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"
#include "util/cpuinfo.h"

void *zuvo_ld_helpers[MO_128 + 1] = {
    (void *)helper_ldub_mmu, (void *)helper_lduw_mmu, (void *)helper_ldul_mmu,
    (void *)helper_ldq_mmu,  (void *)helper_ld16_mmu,
};
void *zuvo_st_helpers[MO_128 + 1] = {
    (void *)helper_stb_mmu, (void *)helper_stw_mmu,  (void *)helper_stl_mmu,
    (void *)helper_stq_mmu, (void *)helper_st16_mmu,
};

static constexpr int OPC_MOVZBL = 0xb6 | P_EXT;
static constexpr int OPC_MOVZWL = 0xb7 | P_EXT;
static constexpr int OPC_MOVSBL = 0xbe | P_EXT;
static constexpr int OPC_MOVSWL = 0xbf | P_EXT;
static constexpr int OPC_MOVSLQ = 0x63 | P_REXW;
static constexpr int OPC_MOVL_GvEv = 0x8b;
static constexpr int OPC_MOVL_EvGv = 0x89;
static constexpr int OPC_MOVB_EvGv = 0x88;
static constexpr int OPC_MOVBE_GyMy = 0xf0 | P_EXT38;
static constexpr int OPC_MOVBE_MyGy = 0xf1 | P_EXT38;
static constexpr int OPC_LEA = 0x8d;
static constexpr int OPC_MOVDQA_VxWx = 0x6f | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQA_WxVx = 0x7f | P_EXT | P_DATA16;
static constexpr int OPC_MOVDQU_VxWx = 0x6f | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVDQU_WxVx = 0x7f | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVQ_VqWq = 0x7e | P_EXT | P_SIMDF3;
static constexpr int OPC_MOVD_VyEy = 0x6e | P_EXT | P_DATA16;
static constexpr int OPC_MOVD_EyVy = 0x7e | P_EXT | P_DATA16;
static constexpr int OPC_PINSRQ = 0x22 | P_EXT3A | P_DATA16 | P_REXW;
static constexpr int OPC_PEXTRQ = 0x16 | P_EXT3A | P_DATA16 | P_REXW;
static constexpr int OPC_TESTi = 0xf7;
static constexpr int OPC_TESTL = 0x85;

typedef struct HostAddress {
    TCGReg base;
    int index;
    int ofs;
    int seg;
    TCGAtomAlign aa;
} HostAddress;

static bool addr_is_32bit(TCGContext *s)
{
    return s->addr_type == TCG_TYPE_I32;
}

// The compare value of an access at ADDR (in RDX): the page, plus the low
// bits of a misaligned address, plus a page step for an access that would
// run over the page end, so that either fails the compare.
static void out_probe_compare_value(TCGContext *s, TCGReg addr, unsigned a_mask, unsigned s_mask,
                                    int hrexw)
{
    if (a_mask < s_mask) {
        tcg_out_modrm_offset(s, OPC_LEA + hrexw, TCG_REG_RDX, addr, s_mask - a_mask);
    } else {
        tcg_out_mov(s, addr_is_32bit(s) ? TCG_TYPE_I32 : TCG_TYPE_I64, TCG_REG_RDX, addr);
    }
    tgen_arithi(s, ARITH_AND + hrexw, TCG_REG_RDX, target_page.mask | a_mask, false);
}

// E = the main-table entry of ADDR's page for MMU index FAST_OFS.
static void out_probe_entry(TCGContext *s, TCGReg e, TCGReg addr, int fast_ofs, int hrexw)
{
    if (addr >= TCG_REG_XMM0) {
        tcg_out_vex_modrm(s, OPC_MOVD_EyVy | P_REXW, addr, 0, e);
    } else if (addr != e) {
        tcg_out_mov(s, TCG_TYPE_I64, e, addr);
    }
    tcg_out_shifti(s, SHIFT_SHR + P_REXW, e, target_page.bits - CPU_TLB_ENTRY_BITS);
    tcg_out_modrm_offset(s, 0x23 + hrexw, e, TCG_AREG0, fast_ofs);
    tcg_out_modrm_offset(s, 0x03 | P_REXW, e, TCG_AREG0,
                         fast_ofs + offsetof(CPUTLBDescFast, table));
}

// Jcc rel32 (OPC the second opcode byte); returns the rel32 field.
static tcg_insn_unit *out_probe_jcc(TCGContext *s, int opc)
{
    tcg_out_opc(s, opc | P_EXT, 0, 0, 0);
    tcg_insn_unit *rel = s->code_ptr;
    tcg_out32(s, 0);
    return rel;
}

// The comparator an access's probe reads: a load's is the read one, a
// read-modify-write's load (MO_RMW) the write one, as its store's.  Its
// hit is then also a hit of the store's probe; a miss (not writable,
// not dirty, a code page, a watchpoint: the write comparator of a page
// with a read watchpoint forces the slow path too) is the load's slow
// path, which checks for writing and then reads.
static int probe_cmp_ofs(bool is_ld, MemOpIdx oi)
{
    bool read = is_ld && !(get_memop(oi) & MO_RMW);
    return read ? offsetof(CPUTLBEntry, addr_read) : offsetof(CPUTLBEntry, addr_write);
}

// cmp rdx, [E + CMP_OFS]; jne rel32 (returns the rel32 field).
static tcg_insn_unit *out_probe_compare(TCGContext *s, TCGReg e, int cmp_ofs, int hrexw)
{
    tcg_out_modrm_offset(s, 0x3b + hrexw, TCG_REG_RDX, e, cmp_ofs);
    return out_probe_jcc(s, 0x85);
}

// AREG = the addend of the entry E points at.
static void out_probe_addend(TCGContext *s, TCGReg e, TCGReg areg)
{
    tcg_out_modrm_offset(s, OPC_MOVL_GvEv | P_REXW, areg, e, offsetof(CPUTLBEntry, addend));
}

// The compare, then on the fall-through AREG = the entry's addend.
static tcg_insn_unit *out_probe_hit_check(TCGContext *s, TCGReg e, int cmp_ofs, int hrexw,
                                          TCGReg areg)
{
    tcg_insn_unit *rel = out_probe_compare(s, e, cmp_ofs, hrexw);
    out_probe_addend(s, e, areg);
    return rel;
}

// In the faster shape a self loop's site (see tcg_short_probe_in_every_block)
// first tries the entry its slot remembers (see TLBProbeSlots): one load of
// the slot, which does not wait for the address, then the same compare of
// page, alignment and page end against the same entry the full probe would
// find, so hits, misses and the slow path are the reference shape's.  The
// full probe runs out of line on a slot miss.  What this relies on:
// - The slot holds no copy of an entry, only where it is: the comparator
//   (with its invalid, not-dirty and force-slow bits) is read at every
//   access, so a fill, a flush, a victim swap or the not-dirty bit that
//   another thread's dirty-log pass sets is seen exactly as the full probe
//   sees it.
// - An entry holds a page only at that page's index in the current table,
//   so a match in the slot's entry is the entry the hash would give, once
//   the access is known to start in the page it matched: the compare value
//   is the page of the access's last byte, which the hashed entry of the
//   first byte's page never holds but the slot's entry may (a site that
//   last ran in the next page), so an access that may cross also checks
//   that its first and last bytes share a page.
// - The slot points into the current table: a table is freed only by the
//   resize in a flush (run on the vCPU's own thread, in a helper or between
//   blocks) or at the vCPU's end, and both reset the slots before any
//   generated code reads them again; only this vCPU's generated code
//   writes them otherwise.
static void tcg_out_zuvo_ld_direct(TCGContext *s, TCGReg datalo, TCGReg datahi,
                                   const HostAddress &h, TCGType type, MemOp memop);
static void tcg_out_zuvo_st_direct(TCGContext *s, TCGReg datalo, TCGReg datahi,
                                   const HostAddress &h, MemOp memop);

// An access of a probe group (see tcg_plan_probe_sharing).  The group's
// first access checks that the bytes from the group's lowest address to
// the end of its highest access lie on one page, and compares that page
// with the read comparator (a group of loads) or the write comparator (of
// stores) of the entry its slot remembers (or, out of line, the hashed
// one); on a match the entry's addend goes into the group's register, else
// zero.  Each access of the group then tests that register and accesses
// through it; on zero it probes its own address in full out of line, as
// the reference shape would.  What this relies on:
// - The page compare is the one an access of the range would make (the
//   same comparator, flags in its low bits included: invalid, MMIO,
//   watchpoint, force-slow fail it, and for stores not-dirty, which a code
//   page's and a clean page's entries carry, and discard-write), and every
//   access of the group lies on that page, so each would have hit that
//   same entry in the reference shape.
// - Nothing between the group's accesses changes a comparator on this
//   thread: no helper call, no branch in or out (the plan ends a group
//   there), and the slow path of any access in between (whose helper may
//   fill, evict, flush or resize, or as a store into code end the block)
//   zeroes the register after its helper (forget_shared_entry), so the
//   accesses after it probe in full.  A store of the group itself only
//   writes RAM the check found dirty and holding no code.
// - The only writer of an entry on another thread is the dirty-log pass
//   (tlb_reset_dirty), which sets not-dirty in write comparators: read
//   comparators never change under a group of loads.  A store checked
//   before that write and made after it is not logged; the reference
//   shape has that window between each store's compare and its move, and
//   the log's readers take it as it is: nothing stops or waits for the
//   vCPU between a reset and the readers' use of the memory (the display
//   reads VRAM after its test-and-clear, migration sends a page after its
//   sync, its last pass with the vCPUs stopped between blocks, where every
//   started store has landed).  A group widens the window from one
//   compare-to-move to the block's straight-line code from the head's
//   compare to the last store: no helper call, lock, wait or loop pass
//   between (every way back to the head is a branch, which ends the
//   group), so a store so missed was made within the same run of host
//   instructions that a check before the reset began, the guarantee the
//   single store gives.  The next check after the reset (the next pass,
//   block or group) sees not-dirty and takes the slow path, which logs.
//   Another vCPU's translation protects its code page the same way (its
//   test-and-clear of the code log): a store of the group made after that
//   is missed by the invalidation just as a single store checked before
//   it and made after it is, within the same bound.
// - A fault, a watchpoint, MMIO of an access is its own slow path's, with
//   its own restore data, reached in program order: the group changes
//   which compare an access makes, never which accesses run or in what
//   order.
// - An addend of zero is a host mapping at guest address zero's place;
//   such a page only takes each access's full probe, which still hits.
static void prepare_group_addr(TCGContext *s, TCGLabelZuvoLdst *ldst, TCGReg addr, MemOpIdx oi,
                               unsigned role)
{
    TCGReg g = tcg_probe_group_reg();
    tcg_insn_unit *kept = nullptr;
    if ((role & TCG_PROBE_SHARE_GROUP_HEAD) && s->probe_group_kept) {
        // A check an earlier pass made holds while the register is not
        // zero (see keep_group_across_passes).
        tcg_out_modrm(s, OPC_TESTL | P_REXW, g, g);
        kept = out_probe_jcc(s, 0x85); // JNE
    }
    if (role & TCG_PROBE_SHARE_GROUP_HEAD) {
        unsigned k = s->probe_share_next - 1;
        int lo = s->probe_group_lo[k];
        uint32_t span = s->probe_group_span[k];
        uint32_t page_size = 1u << target_page.bits;
        ldst->probe_slot_ofs =
            tlb_probe_slot_ofs(get_mmuidx(oi), s->probe_slot_next++ % TLB_PROBE_SLOTS);
        tcg_out_modrm_offset(s, OPC_MOVL_GvEv | P_REXW, TCG_REG_RCX, TCG_AREG0,
                             ldst->probe_slot_ofs);
        // In 32 bits, as the accesses' addresses are: a range that wraps
        // at 4 GiB starts at the end of a page and fails here.
        tcg_out_modrm_offset(s, OPC_LEA, TCG_REG_RDX, addr, lo);
        tgen_arithi(s, ARITH_AND, TCG_REG_RDX, page_size - 1, false);
        tgen_arithi(s, ARITH_CMP, TCG_REG_RDX, page_size - span, false);
        ldst->group_fail_ptr = out_probe_jcc(s, 0x87); // JA
        tcg_out_modrm_offset(s, OPC_LEA, TCG_REG_RDX, addr, lo);
        tgen_arithi(s, ARITH_AND, TCG_REG_RDX, (uint32_t)target_page.mask, false);
        ldst->group_slot_miss_ptr =
            out_probe_compare(s, TCG_REG_RCX, probe_cmp_ofs(ldst->is_ld, oi), 0);
        out_probe_addend(s, TCG_REG_RCX, g);
    }
    ldst->group_test = s->code_ptr;
    if (kept) {
        tcg_patch_rel32(kept, s->code_ptr);
    }
    tcg_out_modrm(s, OPC_TESTL | P_REXW, g, g);
    ldst->group_miss_ptr = out_probe_jcc(s, 0x84); // JE
}

// The out-of-line code of a group's access: the first access's slot miss,
// which hashes its own address (on the range's page, which the check
// before the compare found) and goes back to the test; its failed check,
// which leaves zero for the group; and each access's own full probe, whose
// hit makes the access here (through RDX) and whose miss is the slow path.
static void out_group_miss(TCGContext *s, TCGLabelZuvoLdst *l)
{
    TCGReg g = tcg_probe_group_reg();
    int fast_ofs = tlb_mask_table_ofs(get_mmuidx(l->oi));
    int cmp_ofs = probe_cmp_ofs(l->is_ld, l->oi);
    if (l->group_slot_miss_ptr) {
        tcg_patch_rel32(l->group_slot_miss_ptr, s->code_ptr);
        out_probe_entry(s, TCG_REG_RCX, l->addr_reg, fast_ofs, 0);
        tcg_out_st(s, TCG_TYPE_PTR, TCG_REG_RCX, TCG_AREG0, l->probe_slot_ofs);
        tcg_insn_unit *fail = out_probe_compare(s, TCG_REG_RCX, cmp_ofs, 0);
        out_probe_addend(s, TCG_REG_RCX, g);
        tcg_out_jmp(s, l->group_test);
        tcg_patch_rel32(fail, s->code_ptr);
        tcg_patch_rel32(l->group_fail_ptr, s->code_ptr);
        tgen_arithr(s, ARITH_XOR, g, g);
    }
    tcg_patch_rel32(l->group_miss_ptr, s->code_ptr);
    MemOp opc = get_memop(l->oi);
    TCGAtomAlign aa = atom_and_align_for_opc(s, opc, false);
    unsigned a_mask = (1u << aa.align) - 1;
    unsigned s_mask = (1u << (opc & MO_SIZE)) - 1;
    out_probe_entry(s, TCG_REG_RCX, l->addr_reg, fast_ofs, 0);
    out_probe_compare_value(s, l->addr_reg, a_mask, s_mask, 0);
    l->label_ptr[0] = out_probe_hit_check(s, TCG_REG_RCX, cmp_ofs, 0, TCG_REG_RDX);
    HostAddress h = {.base = l->addr_reg, .index = TCG_REG_RDX, .ofs = 0, .seg = 0, .aa = aa};
    if (l->is_ld) {
        tcg_out_zuvo_ld_direct(s, l->datalo_reg, l->datahi_reg, h, l->type, opc);
    } else {
        tcg_out_zuvo_st_direct(s, l->datalo_reg, l->datahi_reg, h, opc);
    }
    tcg_out_jmp(s, l->raddr);
}

// The store whose check a self loop keeps across its passes (see
// keep_store_across_passes): the entry it last hit stays in
// tcg_probe_store_entry_reg and that entry's addend in
// tcg_probe_store_addend_reg, so a pass compares the short probe's value
// (the page of the store's last byte) against that entry's write
// comparator, checks that its first byte is on that page too, and stores
// through the kept addend: no slot, no hash, no addend load.  A miss
// probes in full out of line (out_kept_store_miss), which on a hit keeps
// the new entry and its addend, and else is the slow path.  What this
// relies on:
// - The comparator is read at every pass, as the short probe reads it
//   through its slot, so every flag a store must honour is seen as the
//   reference shape sees it: invalid (a flush), not-dirty (a clean page,
//   a page holding translated code, including the loop's own), watchpoint,
//   MMIO, discard-write, and the not-dirty that another thread's dirty-log
//   pass or another vCPU's translation sets while the loop runs.  Nothing
//   but the addend is kept from an earlier pass.
// - The register holds the entry the addend was read with, and an entry
//   holds a page only at that page's index in the current table (as for
//   the slot), so a match is the hashed entry's hit once the first byte
//   is known to be on the matched page.  An entry's page and addend
//   change together, by a fill or a victim swap on this vCPU's thread,
//   and the table is resized or freed only there: in a helper (a slow
//   path, whose end points the register at tlb_probe_slot_empty again,
//   see forget_shared_entry; the block has no other call) or between
//   blocks (every entry to the block resets the register before the loop
//   head, and every exit of the loop, its stop check at the head
//   included, leaves the block).  Another thread only sets flags in an
//   entry's comparators or invalidates it, which fails the compare.
static TCGLabelZuvoLdst *prepare_kept_store(TCGContext *s, HostAddress *h, TCGReg addr, MemOpIdx oi,
                                            const TCGAtomAlign &aa)
{
    MemOp opc = get_memop(oi);
    unsigned a_mask = (1u << aa.align) - 1;
    unsigned s_mask = (1u << (opc & MO_SIZE)) - 1;
    bool may_cross = a_mask < s_mask;
    TCGReg e = tcg_probe_store_entry_reg();
    TCGLabelZuvoLdst *ldst = new_ldst_label(s);
    ldst->is_ld = false;
    ldst->kept_store = true;
    ldst->oi = oi;
    ldst->addr_reg = addr;
    ldst->entry_reg = e;
    ldst->addend_reg = tcg_probe_store_addend_reg();
    ldst->forget_regs = s->probe_share_live;
    // Summed in 64 bits where it may cross, as the short probe does: a
    // store that wraps at 4 GiB ends above its start and fails the
    // crossing test.
    out_probe_compare_value(s, addr, a_mask, s_mask, may_cross ? P_REXW : 0);
    ldst->probe_miss_ptr = out_probe_compare(s, e, probe_cmp_ofs(false, oi), 0);
    if (may_cross) {
        tgen_arithr(s, ARITH_CMP + P_REXW, addr, TCG_REG_RDX);
        ldst->kept_cross_ptr = out_probe_jcc(s, 0x82); // JB
    }
    ldst->probe_hit = s->code_ptr;
    *h = HostAddress{
        .base = addr, .index = tcg_probe_store_addend_reg(), .ofs = 0, .seg = 0, .aa = aa};
    return ldst;
}

// The kept store's full probe out of line, for a miss or a store that
// crosses into the matched page: RDX still holds the compare value.  The
// hashed entry is the first byte's page's, which never holds the last
// byte's page of a store that crosses, so a hit does not cross: it keeps
// that entry and its addend and stores.
static void out_kept_store_miss(TCGContext *s, TCGLabelZuvoLdst *l)
{
    tcg_patch_rel32(l->probe_miss_ptr, s->code_ptr);
    if (l->kept_cross_ptr) {
        tcg_patch_rel32(l->kept_cross_ptr, s->code_ptr);
    }
    out_probe_entry(s, TCG_REG_RCX, l->addr_reg, tlb_mask_table_ofs(get_mmuidx(l->oi)), 0);
    l->label_ptr[0] = out_probe_compare(s, TCG_REG_RCX, probe_cmp_ofs(false, l->oi), 0);
    out_probe_addend(s, TCG_REG_RCX, tcg_probe_store_addend_reg());
    tcg_out_mov(s, TCG_TYPE_PTR, tcg_probe_store_entry_reg(), TCG_REG_RCX);
    tcg_out_jmp(s, l->probe_hit);
}

// The load whose check a self loop keeps across its passes (see
// keep_load_across_passes): minus the page it last hit stays in
// tcg_probe_load_page_reg and that page's addend in
// tcg_probe_load_addend_reg, so a pass only checks in registers that the
// load's bytes lie in that page (its address less the page, summed in 64
// bits, is at most the page size less the load's) and loads through the
// kept addend: no slot, comparator, hash or addend load.  Nothing waits on
// memory before the load's address is known.  A miss probes in full out of
// line (out_kept_load_miss), which on a hit keeps the page and addend and
// else is the slow path.  What this relies on:
// - A read comparator is written only on this vCPU's thread (the one
//   writer of its TLB but for the dirty-log pass, which sets not-dirty in
//   write comparators alone, see cputlb.cc): by a fill, a flush, a victim
//   swap or a watchpoint's or MMIO's flags, always in a helper or between
//   blocks.  A page and addend the full probe found with no flag in the
//   read comparator (an MMIO page, a read watchpoint, a page that must go
//   slow never match) hold until then: the reference shape's probe would
//   find the same entry with the same comparator and addend.
// - Every helper of the block is a slow path (the planner admits no other
//   call), whose end puts the page register on no page again
//   (forget_shared_entry), and every entry to the block does so before the
//   loop head; every exit of the loop, its stop check included, leaves the
//   block.  A flush another vCPU asks for runs on this thread after the
//   loop has exited.
// - Summed in 64 bits, a zero-extended address less a page below 4 GiB
//   is a page offset only for the bytes of that page: a load that wraps at
//   4 GiB ends past it and fails, and tcg_probe_load_no_page fails every
//   address.  The out-of-line hit is the hashed entry's, whose page is
//   the first byte's and so never that of the last byte of a load that
//   crosses: the page it keeps holds the whole load.
// - The load never runs before its check: a host load through a stale
//   addend is only ever speculative.
static TCGLabelZuvoLdst *prepare_kept_load(TCGContext *s, HostAddress *h, TCGReg addr, MemOpIdx oi,
                                           const TCGAtomAlign &aa)
{
    MemOp opc = get_memop(oi);
    unsigned a_mask = (1u << aa.align) - 1;
    uint32_t page_size = 1u << target_page.bits;
    TCGLabelZuvoLdst *ldst = new_ldst_label(s);
    ldst->is_ld = true;
    ldst->kept_load = true;
    ldst->oi = oi;
    ldst->addr_reg = addr;
    ldst->entry_reg = TCG_REG_RCX;
    ldst->addend_reg = tcg_probe_load_addend_reg();
    ldst->forget_regs = s->probe_share_live;
    tcg_out_modrm_sib_offset(s, OPC_LEA + P_REXW, TCG_REG_RDX, addr, tcg_probe_load_page_reg(), 0,
                             0);
    tgen_arithi(s, ARITH_CMP + P_REXW, TCG_REG_RDX, page_size - (1u << (opc & MO_SIZE)), false);
    ldst->probe_miss_ptr = out_probe_jcc(s, 0x87); // JA
    if (a_mask) {
        tcg_out_modrm(s, OPC_TESTi, 0, addr);
        tcg_out32(s, a_mask);
        ldst->kept_cross_ptr = out_probe_jcc(s, 0x85); // JNE
    }
    ldst->probe_hit = s->code_ptr;
    *h = HostAddress{
        .base = addr, .index = tcg_probe_load_addend_reg(), .ofs = 0, .seg = 0, .aa = aa};
    return ldst;
}

// The kept load's full probe out of line.  Its compare value is the short
// probe's (the page of the last byte, summed in 64 bits), so a hit is of a
// load within the first byte's page, which the page register then names.
static void out_kept_load_miss(TCGContext *s, TCGLabelZuvoLdst *l)
{
    MemOp opc = get_memop(l->oi);
    TCGAtomAlign aa = atom_and_align_for_opc(s, opc, false);
    unsigned a_mask = (1u << aa.align) - 1;
    unsigned s_mask = (1u << (opc & MO_SIZE)) - 1;
    TCGReg page = tcg_probe_load_page_reg();
    tcg_patch_rel32(l->probe_miss_ptr, s->code_ptr);
    if (l->kept_cross_ptr) {
        tcg_patch_rel32(l->kept_cross_ptr, s->code_ptr);
    }
    out_probe_entry(s, TCG_REG_RCX, l->addr_reg, tlb_mask_table_ofs(get_mmuidx(l->oi)), 0);
    out_probe_compare_value(s, l->addr_reg, a_mask, s_mask, P_REXW);
    l->label_ptr[0] = out_probe_compare(s, TCG_REG_RCX, probe_cmp_ofs(true, l->oi), 0);
    out_probe_addend(s, TCG_REG_RCX, tcg_probe_load_addend_reg());
    tgen_arithr(s, ARITH_XOR, page, page);
    tgen_arithr(s, ARITH_SUB + P_REXW, page, TCG_REG_RDX);
    tcg_out_jmp(s, l->probe_hit);
}

static TCGLabelZuvoLdst *prepare_host_addr(TCGContext *s, HostAddress *h, TCGReg addr, MemOpIdx oi,
                                           bool is_ld)
{
    MemOp opc = get_memop(oi);
    TCGAtomAlign aa = atom_and_align_for_opc(s, opc, (opc & MO_SIZE) == MO_128);
    unsigned a_mask = (1u << aa.align) - 1;
    unsigned s_bits = opc & MO_SIZE;
    unsigned s_mask = (1u << s_bits) - 1;
    int fast_ofs = tlb_mask_table_ofs(get_mmuidx(oi));
    int hrexw = addr_is_32bit(s) ? 0 : P_REXW;
    int cmp_ofs = probe_cmp_ofs(is_ld, oi);

    TCGLabelZuvoLdst *ldst = new_ldst_label(s);
    ldst->is_ld = is_ld;
    ldst->oi = oi;
    ldst->addr_reg = addr;

    bool short_probe = s->self_loop_jump >= 0 || tcg_short_probe_in_every_block;
    // A run of accesses sharing one probe (see tcg_plan_probe_sharing):
    // the entry goes into the run's register (RCX or R8) and the addend
    // into RDX, so the register still points at the entry after the
    // access, and a JOINed access compares against that entry as a slot
    // hit does (with the same reasons for being the hashed entry's hit).
    // The register holds no copy: the comparator is read at each access.
    // Nothing between two accesses of a run calls out or writes the
    // register, and a slow path (whose helper may fill, flush or resize
    // the table) leaves every run's register on tlb_probe_slot_empty,
    // which matches nothing.
    unsigned role = s->reference_shape ? 0 : s->probe_share_role;
    if (role & TCG_PROBE_SHARE_KEPT_STORE) {
        tcg_debug_assert(addr < TCG_REG_XMM0 && addr_is_32bit(s));
        return prepare_kept_store(s, h, addr, oi, aa);
    }
    if (role & TCG_PROBE_SHARE_KEPT_LOAD) {
        tcg_debug_assert(addr < TCG_REG_XMM0 && addr_is_32bit(s));
        return prepare_kept_load(s, h, addr, oi, aa);
    }
    TCGReg e = tcg_probe_share_reg(role);
    TCGReg areg = role ? TCG_REG_RDX : TCG_REG_RCX;
    bool join = role & TCG_PROBE_SHARE_JOIN;
    ldst->entry_reg = e;
    ldst->addend_reg = areg;
    // The runs' registers live across this access, which its slow path
    // must point at the entry that matches nothing.
    if (!s->reference_shape) {
        TCGRegSet live = s->probe_share_live;
        if (!(role & TCG_PROBE_SHARE_CONT)) {
            tcg_regset_reset_reg(live, e);
        }
        ldst->forget_regs = live;
    }
    if (role & TCG_PROBE_SHARE_GROUP) {
        // Only integer accesses are planned into groups, and their address
        // is in a general register: the probe below would put an entry into
        // the group's register.
        tcg_debug_assert(addr < TCG_REG_XMM0);
        prepare_group_addr(s, ldst, addr, oi, role);
        *h = HostAddress{.base = addr, .index = e, .ofs = 0, .seg = 0, .aa = aa};
        return ldst;
    }
    if ((join || short_probe) && !s->reference_shape && addr < TCG_REG_XMM0) {
        if (join) {
            ldst->share_no_slot = true;
        } else {
            ldst->probe_slot_ofs =
                tlb_probe_slot_ofs(get_mmuidx(oi), s->probe_slot_next++ % TLB_PROBE_SLOTS);
            tcg_out_modrm_offset(s, OPC_MOVL_GvEv | P_REXW, e, TCG_AREG0, ldst->probe_slot_ofs);
        }
        // The compare value is the page of the access's last byte, and the
        // slot's entry may be that page's: the hashed entry of the first
        // byte's page never is, so the full probe needs no more.  Here an
        // access that may cross must also start in that page.
        bool may_cross = a_mask < s_mask;
        if (may_cross && addr_is_32bit(s)) {
            // Summed in 64 bits, an access that wraps at 4 GiB ends in the
            // page at 1 << 32, above its start as any crossing one is; the
            // compare itself is on the low 32 bits.
            tcg_out_modrm_offset(s, OPC_LEA + P_REXW, TCG_REG_RDX, addr, s_mask - a_mask);
            tgen_arithi(s, ARITH_AND + P_REXW, TCG_REG_RDX, target_page.mask | a_mask, false);
        } else {
            out_probe_compare_value(s, addr, a_mask, s_mask, hrexw);
        }
        ldst->probe_miss_ptr = out_probe_compare(s, e, cmp_ofs, hrexw);
        if (may_cross && addr_is_32bit(s)) {
            // RDX is the matched page: an access starting below it crosses.
            tgen_arithr(s, ARITH_CMP + P_REXW, addr, TCG_REG_RDX);
            ldst->label_ptr[1] = out_probe_jcc(s, 0x82); // JB
        } else if (may_cross) {
            tgen_arithr(s, ARITH_XOR + hrexw, TCG_REG_RDX, addr);
            tcg_out_modrm(s, OPC_TESTi + hrexw, 0, TCG_REG_RDX);
            tcg_out32(s, (uint32_t)target_page.mask);
            ldst->label_ptr[1] = out_probe_jcc(s, 0x85); // JNE
        }
        out_probe_addend(s, e, areg);
        ldst->probe_hit = s->code_ptr;
    } else {
        out_probe_entry(s, e, addr, fast_ofs, hrexw);
        out_probe_compare_value(s, addr, a_mask, s_mask, hrexw);
        ldst->label_ptr[0] = out_probe_hit_check(s, e, cmp_ofs, hrexw, areg);
    }

    *h = HostAddress{.base = addr, .index = areg, .ofs = 0, .seg = 0, .aa = aa};
    return ldst;
}

// The full probe of a short-probe site: RDX still holds the compare value
// and nothing between the site and here touched a register.  The slot takes
// the entry found whether or not it matches, so the refill the slow path
// makes is found by the slot next time.
static void out_probe_miss(TCGContext *s, TCGLabelZuvoLdst *l)
{
    int hrexw = addr_is_32bit(s) ? 0 : P_REXW;
    int cmp_ofs = probe_cmp_ofs(l->is_ld, l->oi);
    tcg_patch_rel32(l->probe_miss_ptr, s->code_ptr);
    TCGReg e = (TCGReg)l->entry_reg;
    out_probe_entry(s, e, l->addr_reg, tlb_mask_table_ofs(get_mmuidx(l->oi)), hrexw);
    if (!l->share_no_slot) {
        tcg_out_st(s, TCG_TYPE_PTR, e, TCG_AREG0, l->probe_slot_ofs);
    }
    l->label_ptr[0] = out_probe_hit_check(s, e, cmp_ofs, hrexw, (TCGReg)l->addend_reg);
    tcg_out_jmp(s, l->probe_hit);
}

// After a slow path the next access of each run finds its register on
// the entry that matches nothing, and so probes in full.
void tcg_out_probe_reg_forget(TCGContext *s, TCGReg r)
{
    if (r == tcg_probe_group_reg()) {
        // A group's addend: zero sends its accesses to their own probes.
        tgen_arithr(s, ARITH_XOR, r, r);
    } else if (r == tcg_probe_load_page_reg()) {
        tcg_out_movi(s, TCG_TYPE_I64, r, tcg_probe_load_no_page);
    } else {
        tcg_out_movi(s, TCG_TYPE_PTR, r, (uintptr_t)&tlb_probe_slot_empty);
    }
}

static void forget_shared_entry(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    for (int r = 0; r < TCG_TARGET_NB_REGS; r++) {
        if (tcg_regset_test_reg(l->forget_regs, r)) {
            tcg_out_probe_reg_forget(s, (TCGReg)r);
        }
    }
}

static void out_mem(TCGContext *s, int opc, int r, const HostAddress &h, int ofs)
{
    tcg_out_modrm_sib_offset(s, opc | h.seg, r, h.base, h.index, 0, h.ofs + ofs);
}

static void out_vex_mem(TCGContext *s, int opc, int r, const HostAddress &h, int ofs)
{
    tcg_out_vex_modrm_sib_offset(s, opc | h.seg, r, 0, h.base, h.index, 0, h.ofs + ofs);
}

static bool have_atomic_vmovdqu(void)
{
    return cpuinfo & CPUINFO_ATOMIC_VMOVDQU;
}

// A 16-byte vector access of XMM: aligned, declared atomic unaligned, or
// chosen at run time by the address's low bits.
static void out_vec16(TCGContext *s, bool load, int xmm, const HostAddress &h)
{
    int aligned = load ? OPC_MOVDQA_VxWx : OPC_MOVDQA_WxVx;
    int unaligned = load ? OPC_MOVDQU_VxWx : OPC_MOVDQU_WxVx;
    if (h.aa.align >= MO_128) {
        out_vex_mem(s, aligned, xmm, h, 0);
    } else if (h.aa.atom < MO_128 || have_atomic_vmovdqu()) {
        out_vex_mem(s, unaligned, xmm, h, 0);
    } else {
        TCGLabel *l1 = gen_new_label();
        TCGLabel *l2 = gen_new_label();
        tcg_out_modrm(s, OPC_TESTi, 0, h.base);
        tcg_out32(s, 15);
        tcg_out_jxx(s, JCC_JNE, l1, true);
        out_vex_mem(s, aligned, xmm, h, 0);
        tcg_out_jxx(s, JCC_JMP, l2, true);
        tcg_out_label(s, l1);
        out_vex_mem(s, unaligned, xmm, h, 0);
        tcg_out_label(s, l2);
    }
}

static void tcg_out_zuvo_ld_direct(TCGContext *s, TCGReg datalo, TCGReg datahi,
                                   const HostAddress &h, TCGType type, MemOp memop)
{
    bool use_movbe = memop & MO_BSWAP;
    int rexw = type == TCG_TYPE_I32 ? 0 : P_REXW;
    int movop = OPC_MOVL_GvEv;

    switch (memop & MO_SSIZE) {
    case MO_UB:
        out_mem(s, OPC_MOVZBL, datalo, h, 0);
        break;
    case MO_SB:
        out_mem(s, OPC_MOVSBL + rexw, datalo, h, 0);
        break;
    case MO_UW:
        if (use_movbe) {
            // XOR clears the upper bits unless it would clobber the address.
            if (datalo != h.base && datalo != h.index) {
                tgen_arithr(s, ARITH_XOR, datalo, datalo);
                out_mem(s, OPC_MOVBE_GyMy | P_DATA16, datalo, h, 0);
            } else {
                out_mem(s, OPC_MOVBE_GyMy | P_DATA16, datalo, h, 0);
                tcg_out_ext16u(s, datalo, datalo);
            }
        } else {
            out_mem(s, OPC_MOVZWL, datalo, h, 0);
        }
        break;
    case MO_SW:
        if (use_movbe) {
            out_mem(s, OPC_MOVBE_GyMy | P_DATA16, datalo, h, 0);
            tcg_out_ext16s(s, type, datalo, datalo);
        } else {
            out_mem(s, OPC_MOVSWL + rexw, datalo, h, 0);
        }
        break;
    case MO_UL:
        out_mem(s, use_movbe ? OPC_MOVBE_GyMy : movop, datalo, h, 0);
        break;
    case MO_SL:
        if (use_movbe) {
            out_mem(s, OPC_MOVBE_GyMy, datalo, h, 0);
            tcg_out_ext32s(s, datalo, datalo);
        } else {
            out_mem(s, OPC_MOVSLQ, datalo, h, 0);
        }
        break;
    case MO_UQ:
        out_mem(s, (use_movbe ? OPC_MOVBE_GyMy : movop) | P_REXW, datalo, h, 0);
        break;
    case MO_128:
        if (h.aa.atom < MO_128) {
            int op = (use_movbe ? OPC_MOVBE_GyMy : movop) | P_REXW;
            TCGReg lo = use_movbe ? datahi : datalo;
            TCGReg hi = use_movbe ? datalo : datahi;
            if (datalo == h.base || datalo == h.index) {
                // Load both halves through the second destination.
                tcg_out_modrm_sib_offset(s, OPC_LEA | P_REXW, datahi, h.base, h.index, 0, h.ofs);
                HostAddress h2 = {.base = datahi, .index = -1, .ofs = 0, .seg = h.seg, .aa = h.aa};
                // DATAHI holds the address: the half going into it last.
                if (use_movbe) {
                    out_mem(s, op, hi, h2, 8);
                    out_mem(s, op, lo, h2, 0);
                } else {
                    out_mem(s, op, lo, h2, 0);
                    out_mem(s, op, hi, h2, 8);
                }
            } else {
                out_mem(s, op, lo, h, 0);
                out_mem(s, op, hi, h, 8);
            }
        } else {
            tcg_debug_assert(!use_movbe);
            out_vec16(s, true, TCG_REG_XMM5, h);
            tcg_out_vex_modrm(s, OPC_MOVD_EyVy | P_REXW, TCG_REG_XMM5, 0, datalo);
            tcg_out_vex_modrm(s, OPC_PEXTRQ, TCG_REG_XMM5, 0, datahi);
            tcg_out8(s, 1);
        }
        break;
    default:
        tcg_unreachable("access size of 8 to 128 bits");
    }
}

static void tcg_out_zuvo_st_direct(TCGContext *s, TCGReg datalo, TCGReg datahi,
                                   const HostAddress &h, MemOp memop)
{
    bool use_movbe = memop & MO_BSWAP;
    int movop = use_movbe ? OPC_MOVBE_MyGy : OPC_MOVL_EvGv;

    switch (memop & MO_SIZE) {
    case MO_8:
        out_mem(s, OPC_MOVB_EvGv | P_REXB_R, datalo, h, 0);
        break;
    case MO_16:
        out_mem(s, movop | P_DATA16, datalo, h, 0);
        break;
    case MO_32:
        out_mem(s, movop, datalo, h, 0);
        break;
    case MO_64:
        out_mem(s, movop | P_REXW, datalo, h, 0);
        break;
    case MO_128:
        if (h.aa.atom < MO_128) {
            TCGReg lo = use_movbe ? datahi : datalo;
            TCGReg hi = use_movbe ? datalo : datahi;
            out_mem(s, movop | P_REXW, lo, h, 0);
            out_mem(s, movop | P_REXW, hi, h, 8);
        } else {
            tcg_debug_assert(!use_movbe);
            tcg_out_vex_modrm(s, OPC_MOVD_VyEy | P_REXW, TCG_REG_XMM5, 0, datalo);
            tcg_out_vex_modrm(s, OPC_PINSRQ, TCG_REG_XMM5, TCG_REG_XMM5, datahi);
            tcg_out8(s, 1);
            out_vec16(s, false, TCG_REG_XMM5, h);
        }
        break;
    default:
        tcg_unreachable("access size of 8 to 128 bits");
    }
}

void tcg_out_zuvo_ldst(TCGContext *s, bool is_ld, TCGType type, TCGReg datalo, TCGReg datahi,
                       TCGReg addr, MemOpIdx oi)
{
    HostAddress h;
    TCGLabelZuvoLdst *ldst;

    ldst = prepare_host_addr(s, &h, addr, oi, is_ld);
    if (is_ld) {
        tcg_out_zuvo_ld_direct(s, datalo, datahi, h, type, get_memop(oi));
    } else {
        tcg_out_zuvo_st_direct(s, datalo, datahi, h, get_memop(oi));
    }
    ldst->type = datahi == TCG_REG_NONE ? type : TCG_TYPE_I128;
    ldst->datalo_reg = datalo;
    ldst->datahi_reg = datahi;
    ldst->raddr = s->code_ptr;
}

void tcg_out_zuvo_ldst_vec(TCGContext *s, TCGOpcode opc, TCGReg data, TCGReg addr, MemOpIdx oi)
{
    HostAddress h;
    bool is_ld = opc == INDEX_op_zuvo_ld_vec;
    TCGLabelZuvoLdst *ldst = prepare_host_addr(s, &h, addr, oi, is_ld);
    int op = h.aa.align >= MO_128 ? (is_ld ? OPC_MOVDQA_VxWx : OPC_MOVDQA_WxVx)
                                  : (is_ld ? OPC_MOVDQU_VxWx : OPC_MOVDQU_WxVx);
    out_vex_mem(s, op, data, h, 0);
    ldst->is_vec = true;
    ldst->vec_reg = data;
    ldst->type = TCG_TYPE_I128;
    if (is_ld) {
        ldst->datalo_reg = TCG_REG_RAX;
        ldst->datahi_reg = TCG_REG_RDX;
    } else {
        // The first two of RAX, RDX, RCX, R8, R9 apart from the address.
        static const TCGReg cand[] = {TCG_REG_RAX, TCG_REG_RDX, TCG_REG_RCX, TCG_REG_R8,
                                      TCG_REG_R9};
        int n = 0;
        for (TCGReg r : cand) {
            if (r != addr && n < 2) {
                (n++ ? ldst->datahi_reg : ldst->datalo_reg) = r;
            }
        }
    }
    ldst->raddr = s->code_ptr;
}

static TCGReg ldst_ra_gen(TCGContext *s, const TCGLabelZuvoLdst *l, int arg)
{
    if (arg < 0) {
        arg = TCG_REG_RAX;
    }
    tcg_out_movi(s, TCG_TYPE_PTR, (TCGReg)arg, (uintptr_t)l->raddr);
    return (TCGReg)arg;
}

static const TCGLdstHelperParam ldst_helper_param = {.ra_gen = ldst_ra_gen, .ntmp = 0, .tmp = {}};

void tcg_out_ldst_patch_jumps(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    for (tcg_insn_unit *p : l->label_ptr) {
        if (p) {
            tcg_patch_rel32(p, s->code_ptr);
        }
    }
}

// The guest state the helper may show (a fault, a watchpoint, device
// code) is complete in env once the changed globals the fast path kept in
// registers are stored.  They sit in call-saved registers (the allocator
// freed the others before the access), or in a self loop's pinned
// registers, which the probe does not touch, so they still hold their
// values here (and the call-saved ones after the helper returns).
static void store_kept_globals(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    for (int i = 0; i < l->nb_stores; i++) {
        const TCGSlowPathStore &st = l->stores[i];
        tcg_out_st(s, (TCGType)st.type, (TCGReg)st.reg, (TCGReg)st.base, st.offset);
    }
}

// A self loop's pinned registers may be call-clobbered ones: they were
// stored above, and the helper leaves the guest registers in env as they
// were (the assumption every register kept across an access relies on), so
// they come back from there.
static void reload_clobbered_kept_globals(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    for (int i = 0; i < l->nb_stores; i++) {
        const TCGSlowPathStore &st = l->stores[i];
        if (tcg_regset_test_reg(tcg_target_call_clobber_regs, st.reg)) {
            tcg_out_ld(s, (TCGType)st.type, (TCGReg)st.reg, (TCGReg)st.base, st.offset);
        }
    }
}

// An access of an instruction before the block's last one, in the faster
// shape: the helper sees can_do_io clear, as the reference shape has it
// there, and the fast path goes on with it set (see tcg_gen_code).
static void set_can_do_io(TCGContext *s, const TCGLabelZuvoLdst *l, bool value)
{
    if (l->clears_can_do_io) {
        tcg_out_sti(s, TCG_TYPE_I32, value, TCG_AREG0, NEG_CAN_DO_IO_OFS);
    }
}

static bool tcg_out_zuvo_ld_slow_path(TCGContext *s, TCGLabelZuvoLdst *l)
{
    MemOp opc = get_memop(l->oi);
    tcg_out_ldst_patch_jumps(s, l);
    store_kept_globals(s, l);
    set_can_do_io(s, l, false);
    tcg_out_ld_helper_args(s, l, &ldst_helper_param);
    tcg_out_branch(s, 1, (const tcg_insn_unit *)zuvo_ld_helpers[opc & MO_SIZE]);
    set_can_do_io(s, l, true);
    tcg_out_ld_helper_ret(s, l, false, &ldst_helper_param);
    reload_clobbered_kept_globals(s, l);
    if (l->is_vec) {
        tcg_out_vex_modrm(s, OPC_MOVD_VyEy | P_REXW, l->vec_reg, 0, l->datalo_reg);
        tcg_out_vex_modrm(s, OPC_PINSRQ, l->vec_reg, l->vec_reg, l->datahi_reg);
        tcg_out8(s, 1);
    }
    forget_shared_entry(s, l);
    tcg_out_jmp(s, l->raddr);
    return true;
}

static bool tcg_out_zuvo_st_slow_path(TCGContext *s, TCGLabelZuvoLdst *l)
{
    MemOp opc = get_memop(l->oi);
    tcg_out_ldst_patch_jumps(s, l);
    store_kept_globals(s, l);
    set_can_do_io(s, l, false);
    if (l->is_vec) {
        tcg_out_vex_modrm(s, OPC_MOVD_EyVy | P_REXW, l->vec_reg, 0, l->datalo_reg);
        tcg_out_vex_modrm(s, OPC_PEXTRQ, l->vec_reg, 0, l->datahi_reg);
        tcg_out8(s, 1);
    }
    tcg_out_st_helper_args(s, l, &ldst_helper_param);
    tcg_out_branch(s, 1, (const tcg_insn_unit *)zuvo_st_helpers[opc & MO_SIZE]);
    set_can_do_io(s, l, true);
    reload_clobbered_kept_globals(s, l);
    forget_shared_entry(s, l);
    tcg_out_jmp(s, l->raddr);
    return true;
}

// ---- Locked read-modify-writes -------------------------------------------------------

// Little-endian: the guest's order.
#define ATOMIC_SLOW_ROW(NAME)                                                                      \
    {                                                                                              \
        (void *)cpu_atomic_##NAME##b_mmu, (void *)cpu_atomic_##NAME##w_le_mmu,                     \
            (void *)cpu_atomic_##NAME##l_le_mmu, (void *)cpu_atomic_##NAME##q_le_mmu               \
    }
void *zuvo_atomic_helpers[TCG_ATOMIC_NB_KINDS][MO_64 + 1] = {
    ATOMIC_SLOW_ROW(xchg),       ATOMIC_SLOW_ROW(fetch_add), ATOMIC_SLOW_ROW(cmpxchg),
    ATOMIC_SLOW_ROW(fetch_and),  ATOMIC_SLOW_ROW(fetch_or),  ATOMIC_SLOW_ROW(fetch_xor),
    ATOMIC_SLOW_ROW(fetch_rsub),
};
#undef ATOMIC_SLOW_ROW

// OPC on [RCX] with R, sized: the byte form is the opcode below the others.
static void out_atomic_mem(TCGContext *s, int opc, int r, MemOp size)
{
    switch (size) {
    case MO_8:
        opc = (opc - 1) | P_REXB_R;
        break;
    case MO_16:
        opc |= P_DATA16;
        break;
    case MO_64:
        opc |= P_REXW;
        break;
    default:
        break;
    }
    tcg_out_modrm_offset(s, opc, r, TCG_REG_RCX, 0);
}

static void out_lock(TCGContext *s)
{
    tcg_out8(s, 0xf0);
}

// The slow path: the helper makes the access as the reference shape's
// call does (its own lookup, faults, watchpoints, a device's register read
// and written once, a code page's invalidation, plug-in reports), with the
// fast path's return address as the place to restore state from.
// Arguments: RDX and RCX are no input's (see the 'M' constraint), so they
// take the operands first; then RSI the address, RDI env (either may hold
// an input, already copied), R8/R9 constants.
static void tcg_out_zuvo_atomic_slow_path(TCGContext *s, const TCGLabelZuvoLdst *l)
{
    TCGAtomicKind kind = (TCGAtomicKind)(uintptr_t)l->priv;
    MemOp opc = get_memop(l->oi);
    TCGType vt = (opc & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
    tcg_out_ldst_patch_jumps(s, l);
    store_kept_globals(s, l);
    set_can_do_io(s, l, false);
    if (kind == TCG_ATOMIC_CMPXCHG) {
        tcg_out_mov(s, vt, TCG_REG_RDX, l->datahi_reg);
        tcg_out_mov(s, vt, TCG_REG_RCX, l->datalo_reg);
    } else {
        tcg_out_mov(s, vt, TCG_REG_RDX, l->datalo_reg);
    }
    tcg_out_mov(s, addr_is_32bit(s) ? TCG_TYPE_I32 : TCG_TYPE_I64, TCG_REG_RSI, l->addr_reg);
    tcg_out_mov(s, TCG_TYPE_PTR, TCG_REG_RDI, TCG_AREG0);
    bool cx = kind == TCG_ATOMIC_CMPXCHG;
    tcg_out_movi(s, TCG_TYPE_I32, cx ? TCG_REG_R8 : TCG_REG_RCX, l->oi);
    tcg_out_movi(s, TCG_TYPE_PTR, cx ? TCG_REG_R9 : TCG_REG_R8, (uintptr_t)l->raddr);
    tcg_out_branch(s, 1, (const tcg_insn_unit *)zuvo_atomic_helpers[kind][opc & MO_SIZE]);
    set_can_do_io(s, l, true);
    reload_clobbered_kept_globals(s, l);
    forget_shared_entry(s, l);
    tcg_out_jmp(s, l->raddr);
}

// The fast path of a locked read-modify-write, into RET (RAX) the old
// value zero-extended from its size.  What it relies on:
// - The probe takes the hit only where the atomic helpers' own lookup
//   would use the host bytes: the page compare against the write
//   comparator and against the read one (so that a read watchpoint, a
//   page readable only through the slow path, MMIO, not-dirty (a code
//   page, a clean page), discard-write and force-slow all go to the
//   helper), on an operand that lies in one page.
// - One host locked instruction on those bytes is the guest's locked
//   operation, atomic against every other host thread (other vCPUs,
//   device models, DMA, the debugger stub): XCHG, XADD, CMPXCHG where the
//   guest's result is the old value, and for the others a compare-exchange
//   loop, which makes one locked store of old-op-operand and ends with the
//   old value that store replaced.  The translator works out the new
//   value (and the flags) from the old one.
// - An operand unaligned but inside one 64-byte host cache line is atomic
//   for the host's locked instructions; one that splits a line would be a
//   split lock (slow for the whole machine, or a fault where the host
//   kernel forbids them), so it goes to the helper, which makes it as it
//   always has (a plain load and store in a serial block, the exclusive
//   step in a parallel one).
// - The locked instruction is a full barrier, the guest's too: no fence
//   around it.
// - Nothing the guest sees differs from the helper: the same bytes
//   written, the same old value, and every case the helper treats apart
//   (a fault, a watchpoint, a device, a code page) is the helper's.
void tcg_out_zuvo_atomic(TCGContext *s, TCGType type, TCGReg ret, TCGReg addr, TCGReg val,
                         TCGReg cmpv, MemOpIdx oi, TCGAtomicKind kind)
{
    (void)type;
    MemOp opc = get_memop(oi);
    MemOp size = (MemOp)(opc & MO_SIZE);
    unsigned s_mask = (1u << size) - 1;
    int hrexw = addr_is_32bit(s) ? 0 : P_REXW;
    int vrexw = size == MO_64 ? P_REXW : 0;
    tcg_debug_assert(ret == TCG_REG_RAX && !(opc & MO_BSWAP));

    TCGLabelZuvoLdst *l = new_ldst_label(s);
    l->is_ld = false;
    l->oi = oi;
    l->addr_reg = addr;
    l->type = type;
    l->datalo_reg = val;
    l->datahi_reg = cmpv;
    l->emit = tcg_out_zuvo_atomic_slow_path;
    l->priv = (const void *)(uintptr_t)kind;

    // With plug-ins, an instruction whose memory callbacks are set takes the
    // helper, which reports the access to them.
    bool plugins = s->plugin_tb != nullptr;
    if (size > MO_8) {
        // The operand inside one host cache line (atomic_operand_splits).
        tcg_out_modrm_offset(s, OPC_LEA, TCG_REG_RAX, addr, s_mask);
        tgen_arithr(s, ARITH_XOR, TCG_REG_RAX, addr);
        tgen_arithi(s, ARITH_AND, TCG_REG_RAX, ~(HOST_LOCK_LINE_SIZE - 1), false);
        if (plugins) {
            tcg_out_modrm_offset(s, (ARITH_OR << 3) + 0x03 + P_REXW, TCG_REG_RAX, TCG_AREG0,
                                 NEG_OFS(plugin_mem_cbs));
        }
        l->label_ptr[2] = out_probe_jcc(s, 0x85); // JNE
    } else if (plugins) {
        tcg_out_modrm_offset(s, 0x83 + P_REXW, ARITH_CMP, TCG_AREG0, NEG_OFS(plugin_mem_cbs));
        tcg_out8(s, 0);
        l->label_ptr[2] = out_probe_jcc(s, 0x85); // JNE
    }
    // The compare value is the page of the last byte: an operand that
    // runs over the page end fails both compares.
    out_probe_entry(s, TCG_REG_RCX, addr, tlb_mask_table_ofs(get_mmuidx(oi)), hrexw);
    // The alignment the MemOp asks for fails them too: its fault is the
    // helper's.
    unsigned a_mask = (1u << atom_and_align_for_opc(s, opc, false).align) - 1;
    out_probe_compare_value(s, addr, a_mask, s_mask, hrexw);
    l->label_ptr[0] = out_probe_compare(s, TCG_REG_RCX, offsetof(CPUTLBEntry, addr_write), hrexw);
    l->label_ptr[1] = out_probe_compare(s, TCG_REG_RCX, offsetof(CPUTLBEntry, addr_read), hrexw);
    out_probe_addend(s, TCG_REG_RCX, TCG_REG_RDX);
    tcg_out_modrm_sib_offset(s, OPC_LEA | P_REXW, TCG_REG_RCX, addr, TCG_REG_RDX, 0, 0);

    switch (kind) {
    case TCG_ATOMIC_XCHG:
        // XCHG with memory is locked without the prefix.
        tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_RAX, val);
        out_atomic_mem(s, 0x87, TCG_REG_RAX, size);
        break;
    case TCG_ATOMIC_ADD:
        tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_RAX, val);
        out_lock(s);
        out_atomic_mem(s, 0xc1 | P_EXT, TCG_REG_RAX, size);
        break;
    case TCG_ATOMIC_CMPXCHG:
        tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_RAX, cmpv);
        out_lock(s);
        out_atomic_mem(s, 0xb1 | P_EXT, val, size);
        break;
    default: {
        // RAX = memory; loop: RDX = RAX op operand, locked compare-exchange
        // (a mismatch reloads RAX).
        static const int movs[] = {OPC_MOVZBL, OPC_MOVZWL, OPC_MOVL_GvEv, OPC_MOVL_GvEv | P_REXW};
        tcg_out_modrm_offset(s, movs[size], TCG_REG_RAX, TCG_REG_RCX, 0);
        tcg_insn_unit *loop = s->code_ptr;
        if (kind == TCG_ATOMIC_RSUB) {
            tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_RDX, val);
            tgen_arithr(s, ARITH_SUB + vrexw, TCG_REG_RDX, TCG_REG_RAX);
        } else {
            tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_RDX, TCG_REG_RAX);
            int sub = kind == TCG_ATOMIC_AND  ? ARITH_AND
                      : kind == TCG_ATOMIC_OR ? ARITH_OR
                                              : ARITH_XOR;
            tgen_arithr(s, sub + vrexw, TCG_REG_RDX, val);
        }
        out_lock(s);
        out_atomic_mem(s, 0xb1 | P_EXT, TCG_REG_RDX, size);
        tcg_out8(s, 0x75); // JNE rel8
        tcg_out8(s, (uint8_t)(loop - (s->code_ptr + 1)));
        break;
    }
    }
    if (size == MO_8) {
        tcg_out_ext8u(s, TCG_REG_RAX, TCG_REG_RAX);
    } else if (size == MO_16) {
        tcg_out_ext16u(s, TCG_REG_RAX, TCG_REG_RAX);
    } else if (size == MO_32 && kind == TCG_ATOMIC_CMPXCHG) {
        // A matching compare-exchange leaves RAX as the compare value put
        // it, higher half included.
        tcg_out_ext32u(s, TCG_REG_RAX, TCG_REG_RAX);
    }
    l->raddr = s->code_ptr;
}

int tcg_out_ldst_finalize(TCGContext *s)
{
    for (TCGLabelZuvoLdst *l = s->ldst_labels; l; l = l->next) {
        if (l->kept_store) {
            out_kept_store_miss(s, l);
        } else if (l->kept_load) {
            out_kept_load_miss(s, l);
        } else if (l->probe_miss_ptr) {
            out_probe_miss(s, l);
        }
        if (l->group_miss_ptr) {
            out_group_miss(s, l);
        }
        if (l->emit) {
            l->emit(s, l);
        } else if (l->is_ld) {
            tcg_out_zuvo_ld_slow_path(s, l);
        } else {
            tcg_out_zuvo_st_slow_path(s, l);
        }
        if ((void *)s->code_ptr > s->code_gen_highwater) {
            return -1;
        }
    }
    return 0;
}

bool tcg_target_has_memory_bswap(MemOp memop)
{
    if ((memop & MO_SIZE) < MO_128) {
        return true;
    }
    TCGAtomAlign aa = atom_and_align_for_opc(tcg_ctx, memop, true);
    return aa.atom < MO_128;
}
