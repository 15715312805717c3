// The passes between the optimizer and the register allocator.
#pragma once

#include "tcg/tcg.h"

// Removes unreachable ops, unused labels and branches to the next op, and
// merges adjacent labels; true when the op list changed.
bool reachable_code_pass(TCGContext *s);
// Block-wide temporaries used inside one extended basic block become EBB.
void liveness_pass_0(TCGContext *s);
// Both in one walk over the ops, with the same result.
bool reachable_code_and_pass_0(TCGContext *s);
// Backward pass: removes dead ops, lowers carry ops whose carry is unused,
// writes each op's life word and output preferences.
void liveness_pass_1(TCGContext *s);
// Replaces indirect globals by direct temporaries with explicit loads and
// stores; true when it changed anything.
bool liveness_pass_2(TCGContext *s);
// In the faster shape, after liveness, a block whose jump slot chains back
// to its own start and which calls no helper keeps the globals its loop reads in reserved
// host registers (tcg_loop_pin_regs) for the whole block: loaded before a
// loop head at its start, stored before every exit.  True when it did.
bool tcg_pin_loop_globals(TCGContext *s);
// Before liveness adds discards of its own: the globals the translator
// discards, which are not kept.
void tcg_note_loop_discards(TCGContext *s);
TCGRegSet tcg_loop_pin_regs();
// The bytes of env from its offset on that a plain env load or store (of a
// known offset: ld*, st*, ld_vec, st_vec, dupm_vec) touches; 0 for any
// other op.
int tcg_env_access_size(const TCGOp *op);
// Whether every way on from CALL reaches an exit of the block without a
// branch or label between: such a call runs once per way out, never on a
// pass of the loop, so the loop's call-clobbered registers need not
// survive it.
bool tcg_loop_call_leads_to_exit(const TCGContext *s, const TCGOp *call);
// After tcg_pin_loop_globals, in the same blocks when they neither call nor
// access guest memory: the 16-byte vector slots of env the loop loads and
// stores are kept in reserved host vector registers (XMM12-15) for
// the whole block, loaded before the loop head, stored before every
// exit.  True when it did.  tcg_loop_vectors_disabled keeps the old shape.
bool tcg_pin_loop_vectors(TCGContext *s);
extern bool tcg_loop_vectors_disabled;
// The blocks translated with vector slots kept so (for the rows that must
// know the shape ran).
extern uint64_t tcg_loop_vector_blocks;
// The ops whose slow path stores the changed globals it finds in host
// registers, and the globals it does that for (the rest are stored before
// the op, as before any other side effect).
bool tcg_op_is_guest_memop(TCGOpcode opc);
bool tcg_global_kept_across_memop(const TCGTemp *ts);
// In the faster shape, after liveness: which integer accesses share the
// TLB entry found by an earlier one (see prepare_host_addr).  An access
// JOINs the run of the last access before it that went off the same base
// value at a displacement close enough to be on one page, with the same
// MMU index, when nothing between them can write the run's register,
// call out or be a branch target; that access then has CONT.  Two runs
// may be open at once, one with its entry in RCX and one (SECOND) in R8,
// so that an access off another base between two accesses of a run does
// not end it; every access of the faster shape probes with the register
// of its run.  The register is kept from the allocator for each access
// that uses it and from one access of its run to the next.
//
// A self loop, whose pinned globals leave the runs no registers, groups
// loads and stores instead, and other blocks group stores (a frame's
// pushes): integer accesses of one kind off one base value with one MMU
// index whose bytes all lie within less than a page, with nothing between
// that calls out, branches or is a branch target (other accesses may come
// between).  The group's first access (GROUP_HEAD) checks once that the
// whole range is on one page whose entry allows that kind of access, and
// keeps that entry's addend in tcg_probe_group_reg (zero when the check
// failed); every access of the group (GROUP) then only tests it before its
// access.  A group's access is no run's.  CONT as for a run.  A self loop's
// only group, of loads off a base the loop does not write, keeps its check
// across passes (TCGContext::probe_group_kept): its register is kept for
// the whole block, zeroed before the loop head and by every slow path, and
// the first access checks only while it is zero.  A self loop with no
// group whose one store is after the loop head keeps that store's entry
// and addend across passes instead (KEPT_STORE, see
// TCGContext::probe_store_kept), and one whose one load is after the loop
// head keeps that load's page and addend (KEPT_LOAD, see
// TCGContext::probe_load_kept).
enum {
    TCG_PROBE_SHARE_JOIN = 1,
    TCG_PROBE_SHARE_CONT = 2,
    TCG_PROBE_SHARE_SECOND = 4,
    TCG_PROBE_SHARE_GROUP = 8,
    TCG_PROBE_SHARE_GROUP_HEAD = 16,
    TCG_PROBE_SHARE_KEPT_STORE = 32,
    TCG_PROBE_SHARE_KEPT_LOAD = 64,
};
void tcg_plan_probe_sharing(TCGContext *s);
// The register holding the entry of an access with ROLE (a group's addend
// for GROUP).
TCGReg tcg_probe_share_reg(unsigned role);
TCGReg tcg_probe_group_reg();
// The groups planned so far (for the rows that must know the shape ran).
extern uint64_t tcg_probe_groups;
// Of them, the groups of stores, and the groups whose check a self loop
// keeps across its passes (TCGContext::probe_group_kept).
extern uint64_t tcg_probe_store_groups;
extern uint64_t tcg_probe_kept_groups;
// The stores whose check a self loop keeps across its passes
// (TCGContext::probe_store_kept), and the registers that hold the check:
// the entry the store last hit (tlb_probe_slot_empty when none) and that
// entry's addend.
extern uint64_t tcg_probe_kept_stores;
constexpr TCGReg tcg_probe_store_entry_reg()
{
    return TCG_REG_RBX;
}
constexpr TCGReg tcg_probe_store_addend_reg()
{
    return TCG_REG_RSI;
}
// The loads whose check a self loop keeps across its passes
// (TCGContext::probe_load_kept), and the registers that hold the check:
// minus the page the load last hit (tcg_probe_load_no_page when none), and
// that page's addend.  R9 is the last loop register a loop pins (see
// tcg_loop_pin_regs); a loop that pins it keeps no load.
extern uint64_t tcg_probe_kept_loads;
constexpr TCGReg tcg_probe_load_page_reg()
{
    return TCG_REG_RDI;
}
constexpr TCGReg tcg_probe_load_addend_reg()
{
    return TCG_REG_R9;
}
// Added to a zero-extended 32-bit address, it leaves every one of them
// above any offset in a page: the kept load's check fails.
constexpr uint64_t tcg_probe_load_no_page = uint64_t(1) << 32;
