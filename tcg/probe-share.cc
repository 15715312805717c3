// Which guest accesses of a block share one TLB probe: an access whose
// address is the same base value as an access before it plus a nearby
// constant is likely on the same page, so the back end compares it
// against the entry that access found (kept in RCX or R8) instead of
// hashing its page again.  The grouping is only a guess about pages: the
// back end checks every access against its entry's live comparator, so a
// wrong guess costs a full probe out of line, never a wrong result.  What
// the grouping must get right is that the register still holds the entry:
// nothing between two accesses of a run may write it (the allocator does
// not while it is reserved, see tcg_gen_code), call out, or be entered
// from elsewhere.
#include "tcg/tcg-internal.h"
#include "tcg/tcg-liveness.h"
#include "tcg/x86_64/tcg-target.h"

namespace
{

// Displacements further apart than this are guessed to be on other pages.
constexpr int64_t share_distance = 0x400;

// An address temp as BASE + OFS, valid while BASE still has version VER.
struct AddrDef {
    int base;
    unsigned ver;
    int64_t ofs;
    bool valid;
};

bool is_shared_memop(TCGOpcode opc)
{
    return opc == INDEX_op_zuvo_ld || opc == INDEX_op_zuvo_st;
}

constexpr TCGReg share_regs[2] = {TCG_REG_RCX, TCG_REG_R8};
// The addend of a group: no loop register (see tcg_loop_pin_regs), no
// run's register (RCX, R8), no scratch register of the probe (RCX, RDX) or
// the single register of any constraint an op between the group's accesses
// may have.  A slow path's helper call may clobber it: the slow path writes it
// again after (see forget_shared_entry).
constexpr TCGReg group_reg = TCG_REG_RSI;

// Whether an argument of OP may be in no register but one of REGS.
template <size_t N> bool needs_one_of(const TCGOp *op, const TCGOpDef *def, const TCGReg (&regs)[N])
{
    const TCGArgConstraint *ct = op_args_ct(op);
    for (int i = 0; i < def->nb_oargs + def->nb_iargs; i++) {
        for (TCGReg r : regs) {
            if (ct[i].regs == (TCGRegSet)1 << r) {
                return true;
            }
        }
    }
    return false;
}

// Whether REGS survive OP with their values, OP neither calling out nor
// being a branch or a branch target.  The back end's own ops and vector
// ops may have slow paths or scratch registers of their own.
template <size_t N> bool keeps_regs(const TCGOp *op, const TCGReg (&regs)[N])
{
    TCGOpcode opc = (TCGOpcode)op->opc;
    if (opc == INDEX_op_insn_start || opc == INDEX_op_discard || opc == INDEX_op_mov) {
        return true;
    }
    const TCGOpDef *def = &tcg_op_defs[opc];
    if (opc > INDEX_op_last_generic || opc == INDEX_op_call || opc == INDEX_op_set_label ||
        (def->flags &
         (TCG_OPF_CALL_CLOBBER | TCG_OPF_BB_END | TCG_OPF_COND_BRANCH | TCG_OPF_VECTOR))) {
        return false;
    }
    return !needs_one_of(op, def, regs);
}

// Each temp's value as a base temp's value plus a constant, from the movs
// and constant adds of the ops seen so far.
struct AddrTracker {
    unsigned *ver;
    AddrDef *defs;

    explicit AddrTracker(const TCGContext *s)
    {
        ver = (unsigned *)tcg_malloc(sizeof(unsigned) * s->nb_temps);
        memset(ver, 0, sizeof(unsigned) * s->nb_temps);
        defs = (AddrDef *)tcg_malloc(sizeof(AddrDef) * s->nb_temps);
        memset(defs, 0, sizeof(AddrDef) * s->nb_temps);
    }

    // The address argument of the access OP.
    AddrDef address_of(const TCGOp *op) const
    {
        int a = (int)temp_idx(arg_temp(op->args[1]));
        if (defs[a].valid && ver[defs[a].base] == defs[a].ver) {
            return defs[a];
        }
        return AddrDef{a, ver[a], 0, true};
    }

    void note(const TCGOp *op)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        int nb_oargs = opc == INDEX_op_call ? TCGOP_CALLO(op) : tcg_op_defs[opc].nb_oargs;
        if (opc == INDEX_op_discard) {
            nb_oargs = 1;
        }
        for (int i = 0; i < nb_oargs; i++) {
            int t = (int)temp_idx(arg_temp(op->args[i]));
            AddrDef d = {};
            if (opc == INDEX_op_mov || opc == INDEX_op_add) {
                TCGTemp *x = arg_temp(op->args[1]);
                int64_t c = 0;
                bool ok = opc == INDEX_op_mov;
                if (!ok) {
                    TCGTemp *y = arg_temp(op->args[2]);
                    if (y->kind == TEMP_CONST) {
                        c = y->val;
                        ok = true;
                    } else if (x->kind == TEMP_CONST) {
                        c = x->val;
                        x = y;
                        ok = true;
                    }
                }
                if (TCGOP_TYPE(op) == TCG_TYPE_I32) {
                    c = (int32_t)c;
                }
                int xi = (int)temp_idx(x);
                if (ok && x->kind != TEMP_CONST) {
                    d = defs[xi].valid && ver[defs[xi].base] == defs[xi].ver
                            ? AddrDef{defs[xi].base, defs[xi].ver, defs[xi].ofs + c, true}
                            : AddrDef{xi, ver[xi], c, true};
                }
            }
            ver[t]++;
            // A value defined off itself no longer is that value.
            defs[t] = d.valid && d.base != t ? d : AddrDef{};
        }
    }
};

// An open run: its key, the displacement of its last access, that
// access's index, and when it was last used.
struct Run {
    AddrDef at;
    unsigned mmu;
    unsigned last;
    unsigned used;
    bool open;
};

} // namespace

TCGReg tcg_probe_share_reg(unsigned role)
{
    if (role & TCG_PROBE_SHARE_GROUP) {
        return group_reg;
    }
    return share_regs[(role & TCG_PROBE_SHARE_SECOND) != 0];
}

uint64_t tcg_probe_groups;
uint64_t tcg_probe_store_groups;
uint64_t tcg_probe_kept_groups;
uint64_t tcg_probe_kept_stores;
uint64_t tcg_probe_kept_loads;

TCGReg tcg_probe_group_reg()
{
    return group_reg;
}

namespace
{

// The most bytes a group covers: the further apart its accesses, the
// likelier a frame puts them on two pages, where the group's check fails
// on every pass and each access probes in full out of line.
constexpr int64_t group_span_limit = 0x100;

// Whether an access may be a group's: an integer load or store of at most
// 8 bytes with no alignment to check (the group's check is of pages alone:
// a byte's alignment to its size is none), of a 32-bit guest address
// (whose lowest and highest bytes the check sums in 32 bits, as the
// accesses do).  STORES says which kind the planner is grouping.  A
// read-modify-write's load is no load group's: the group compares the read
// comparator, and that load's probe compares the write one (see MO_RMW).
bool groupable(const TCGContext *s, const TCGOp *op, bool stores)
{
    MemOp mop = get_memop((MemOpIdx)op->args[2]);
    return op->opc == (stores ? INDEX_op_zuvo_st : INDEX_op_zuvo_ld) &&
           s->addr_type == TCG_TYPE_I32 && (mop & MO_SIZE) <= MO_64 &&
           memop_alignment_bits(mop) == 0 && !(mop & MO_RMW);
}

// An open group: the key of its accesses, their indexes, the lowest
// displacement and highest end of its bytes, and their kind.
struct Group {
    AddrDef at;
    unsigned mmu;
    unsigned *members;
    unsigned count;
    int64_t lo, hi;
    bool open;
    bool stores;
};

// Returns the base of the group closed, -1 when none was.
int close_group(TCGContext *s, Group &g, uint8_t *roles, const int64_t *ofs)
{
    int closed = -1;
    if (g.open && g.count >= 2) {
        closed = g.at.base;
        unsigned head = g.members[0];
        roles[head] |= TCG_PROBE_SHARE_GROUP_HEAD;
        for (unsigned i = 0; i < g.count; i++) {
            roles[g.members[i]] |=
                TCG_PROBE_SHARE_GROUP | (i + 1 < g.count ? TCG_PROBE_SHARE_CONT : 0);
        }
        s->probe_group_lo[head] = (int32_t)(g.lo - ofs[head]);
        s->probe_group_span[head] = (uint16_t)(g.hi - g.lo);
        tcg_probe_groups++;
        tcg_probe_store_groups += g.stores;
    }
    g.open = false;
    g.count = 0;
    return closed;
}

// Whether OP leaves the kept registers REGS as they are and the TLB as
// it is, for the whole of a self loop's block: no call (which may clobber
// them and may change the table; even one that leads to an exit is
// simplest left out), no back-end or vector op (which may have scratch
// registers of their own), nothing else that clobbers call-clobbered
// registers but a guest access (whose slow path resets them), and no op
// with one of them as its only register.
template <size_t N> bool keeps_regs_for_block(const TCGOp *op, const TCGReg (&regs)[N])
{
    TCGOpcode opc = (TCGOpcode)op->opc;
    if (opc == INDEX_op_insn_start || opc == INDEX_op_discard || opc == INDEX_op_set_label) {
        return true;
    }
    const TCGOpDef *def = &tcg_op_defs[opc];
    if (opc == INDEX_op_call || opc > INDEX_op_last_generic || (def->flags & TCG_OPF_VECTOR) ||
        ((def->flags & TCG_OPF_CALL_CLOBBER) && !is_shared_memop(opc))) {
        return false;
    }
    return !needs_one_of(op, def, regs);
}

// Whether the register of a self loop's only group may keep its check from
// one pass to the next.  The check's result depends on the base's value,
// the group's bounds and the read comparator of the entry found.  The base
// must be written nowhere after the loop head (its value is the one the
// loop was entered with), the group the block's only one (the register holds one
// addend), of loads (read comparators are written only on this thread, by
// a helper or a slow path, or between blocks: the dirty-log pass on other
// threads writes write comparators alone; a store group kept so would
// widen the pass's window of that pass to any number of passes), after
// the loop head (before it, it runs once).  Nothing in the block may write
// the register: no call (which may clobber it and may change the table,
// even one that leads to an exit is simplest left out), no op with it as
// its only register.  Every access's slow path zeroes it (all of the
// group's accesses keep CONT, so the register is live throughout), as the
// code before the loop head does on entry; the loop's exits leave the
// block, whose next entry zeroes it again.  A flush another vCPU asks for
// runs on this vCPU's thread after the loop has exited.
void keep_group_across_passes(TCGContext *s, uint8_t *roles, int base)
{
    unsigned n = s->probe_share_count, head = n, groups = 0;
    for (unsigned k = 0; k < n; k++) {
        if (roles[k] & TCG_PROBE_SHARE_GROUP_HEAD) {
            head = k;
            groups++;
        }
    }
    const TCGOp *head_op = groups == 1 ? s->probe_share_ops[head] : nullptr;
    if (!head_op || head_op->opc != INDEX_op_zuvo_ld || !s->loop_head_label) {
        return;
    }
    bool after_head = false, head_seen = false;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        head_seen |= op == head_op;
        if (opc == INDEX_op_set_label && arg_label(op->args[0]) == s->loop_head_label) {
            after_head = !head_seen;
        }
        // Written after the loop head, the base is another value on the
        // next pass (before it, it is written once on entry).
        int nb_oargs = opc == INDEX_op_discard ? 1 : tcg_op_defs[opc].nb_oargs;
        for (int i = 0; after_head && opc != INDEX_op_call && i < nb_oargs; i++) {
            if ((int)temp_idx(arg_temp(op->args[i])) == base) {
                return;
            }
        }
        static constexpr TCGReg kept[] = {group_reg};
        if (!keeps_regs_for_block(op, kept)) {
            return;
        }
    }
    if (!after_head) {
        return;
    }
    for (unsigned k = 0; k < n; k++) {
        if (roles[k] & TCG_PROBE_SHARE_GROUP) {
            roles[k] |= TCG_PROBE_SHARE_CONT;
        }
    }
    s->probe_group_kept = true;
    tcg_probe_kept_groups++;
}

// The block's one access of kind STORES whose check its self loop may keep
// in registers KEPT from one pass to the next, -1 when none: the block has
// no group, that access is its only one of the kind, of integers with no
// alignment to check and a 32-bit address, no read-modify-write's load (as
// groupable: that probe reads the write comparator), after the loop head,
// and nothing in the block may write the registers or call out
// (keeps_regs_for_block).
int kept_access(TCGContext *s, const uint8_t *roles, const TCGOp **ops, bool stores,
                const TCGReg (&kept)[2])
{
    unsigned n = s->probe_share_count;
    TCGOpcode opc = stores ? INDEX_op_zuvo_st : INDEX_op_zuvo_ld;
    int access = -1;
    for (unsigned k = 0; k < n; k++) {
        if (roles[k] & TCG_PROBE_SHARE_GROUP) {
            return -1;
        }
        if (ops[k]->opc == opc) {
            if (access >= 0 || !groupable(s, ops[k], stores)) {
                return -1;
            }
            access = (int)k;
        }
    }
    if (access < 0 || !s->loop_head_label) {
        return -1;
    }
    bool after_head = false;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        if (op->opc == INDEX_op_set_label && arg_label(op->args[0]) == s->loop_head_label) {
            after_head = true;
        }
        if ((op == ops[access] && !after_head) || !keeps_regs_for_block(op, kept)) {
            return -1;
        }
    }
    return access;
}

// Whether a self loop's one store may keep its check from one pass to the
// next (TCGContext::probe_store_kept): the entry it last hit and that
// entry's addend stay in tcg_probe_store_entry_reg and
// tcg_probe_store_addend_reg for the whole block, so a pass on the same
// page compares that entry's comparator and stores, with no slot, hash or
// addend load (see prepare_kept_store, which says what this relies on).
void keep_store_across_passes(TCGContext *s, uint8_t *roles, const TCGOp **ops)
{
    static constexpr TCGReg kept[] = {tcg_probe_store_entry_reg(), tcg_probe_store_addend_reg()};
    int store = kept_access(s, roles, ops, true, kept);
    if (store >= 0) {
        roles[store] |= TCG_PROBE_SHARE_KEPT_STORE;
        s->probe_store_kept = true;
        tcg_probe_kept_stores++;
    }
}

// Whether a self loop's one load may keep its check from one pass to the
// next (TCGContext::probe_load_kept): minus the page it last hit and that
// page's addend stay in tcg_probe_load_page_reg and
// tcg_probe_load_addend_reg for the whole block, so a pass on the same
// page checks its address in registers and loads (see prepare_kept_load,
// which says what this relies on).  The addend's register must be no loop
// register, and where the store keeps its check too, neither may R8 be:
// the allocator is then left two registers an access may take for its
// address and data (RAX and R8; the probe's scratch registers are not).
void keep_load_across_passes(TCGContext *s, uint8_t *roles, const TCGOp **ops)
{
    if (tcg_regset_test_reg(s->loop_pinned_regs, tcg_probe_load_addend_reg()) ||
        (s->probe_store_kept && tcg_regset_test_reg(s->loop_pinned_regs, TCG_REG_R8))) {
        return;
    }
    static constexpr TCGReg kept[] = {tcg_probe_load_page_reg(), tcg_probe_load_addend_reg()};
    int load = kept_access(s, roles, ops, false, kept);
    if (load >= 0) {
        roles[load] |= TCG_PROBE_SHARE_KEPT_LOAD;
        s->probe_load_kept = true;
        tcg_probe_kept_loads++;
    }
}

// The groups of a block (see tcg-liveness.h): of loads and of stores in a
// self loop, of stores alone elsewhere, where loads share runs.  A group
// holds one kind; an access of the other kind, off another base, or one
// that would widen the group too far, comes between a group's accesses
// without ending it.  One of the same kind starts a group of its own where
// the open one has no second access yet; one of the other kind only where
// no group is open (the group's register is one).
void plan_groups(TCGContext *s, uint8_t *roles, const TCGOp **ops, bool loads)
{
    static constexpr TCGReg kept[] = {group_reg};
    unsigned n = s->probe_share_count;
    s->probe_group_lo = (int32_t *)tcg_malloc(sizeof(int32_t) * n);
    s->probe_group_span = (uint16_t *)tcg_malloc(sizeof(uint16_t) * n);
    int64_t *ofs = (int64_t *)tcg_malloc(sizeof(int64_t) * n);
    AddrTracker track(s);
    Group g = {};
    g.members = (unsigned *)tcg_malloc(sizeof(unsigned) * n);
    int last_base = -1;
    auto close = [&] {
        int b = close_group(s, g, roles, ofs);
        last_base = b >= 0 ? b : last_base;
    };
    unsigned k = 0;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (is_shared_memop(opc)) {
            ops[k] = op;
            bool stores = opc == INDEX_op_zuvo_st;
            if ((loads || stores) && groupable(s, op, stores)) {
                AddrDef cur = track.address_of(op);
                unsigned mmu = get_mmuidx((MemOpIdx)op->args[2]);
                int64_t end = cur.ofs + (1 << (get_memop((MemOpIdx)op->args[2]) & MO_SIZE));
                int64_t lo = g.lo < cur.ofs ? g.lo : cur.ofs;
                int64_t hi = g.hi > end ? g.hi : end;
                bool fits = g.open && stores == g.stores && cur.base == g.at.base &&
                            cur.ver == g.at.ver && mmu == g.mmu && hi - lo <= group_span_limit;
                if (!fits && g.open && g.count < 2 && stores == g.stores) {
                    close();
                }
                if (fits) {
                    g.lo = lo;
                    g.hi = hi;
                    g.members[g.count++] = k;
                } else if (!g.open) {
                    g = Group{cur, mmu, g.members, 1, cur.ofs, end, true, stores};
                    g.members[0] = k;
                }
                ofs[k] = cur.ofs;
            }
            k++;
        } else if (g.open && !keeps_regs(op, kept)) {
            close();
        }
        track.note(op);
    }
    close();
    if (loads && last_base >= 0) {
        keep_group_across_passes(s, roles, last_base);
    }
}

} // namespace

void tcg_plan_probe_sharing(TCGContext *s)
{
    s->probe_share_roles = nullptr;
    s->probe_share_ops = nullptr;
    s->probe_share_count = 0;
    s->probe_share_next = 0;
    s->probe_share_role = 0;
    s->probe_group_lo = nullptr;
    s->probe_group_span = nullptr;
    s->probe_group_kept = false;
    s->probe_store_kept = false;
    s->probe_load_kept = false;
    if (s->reference_shape) {
        return;
    }
    TCGOp *op;
    unsigned n = 0;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        n += is_shared_memop((TCGOpcode)op->opc);
    }
    // A self loop's one access may still be a store whose check is kept.
    if (n < 1 || (n < 2 && !s->loop_pinned_regs)) {
        return;
    }
    uint8_t *roles = (uint8_t *)tcg_malloc(n);
    memset(roles, 0, n);
    const TCGOp **ops = (const TCGOp **)tcg_malloc(sizeof(*ops) * n);
    s->probe_share_roles = roles;
    s->probe_share_ops = ops;
    s->probe_share_count = n;
    // A self loop keeps guest registers in host registers across its whole
    // block, up to R8 among them, and its accesses have their own short
    // probe (the per-site slot): its blocks share no run, and only its
    // loads' groups keep one register from the allocator.
    if (s->loop_pinned_regs) {
        plan_groups(s, roles, ops, true);
        keep_store_across_passes(s, roles, ops);
        keep_load_across_passes(s, roles, ops);
        return;
    }
    // Elsewhere runs of stores (a frame's pushes) are grouped: a run would
    // still compare each store's page.
    plan_groups(s, roles, ops, false);
    AddrTracker track(s);

    Run runs[2] = {};
    unsigned k = 0;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (is_shared_memop(opc) && (roles[k] & TCG_PROBE_SHARE_GROUP)) {
            // A group's access is no run's, and the first run's register
            // is a scratch one of its probe (see out_group_miss).
            runs[0].open = false;
            if (++k == n) {
                break;
            }
        } else if (is_shared_memop(opc)) {
            AddrDef cur = track.address_of(op);
            unsigned mmu = get_mmuidx((MemOpIdx)op->args[2]);
            // The run whose last displacement is nearest.
            int r = -1;
            int64_t best = share_distance;
            for (int i = 0; i < 2; i++) {
                const Run &run = runs[i];
                int64_t dist = cur.ofs < run.at.ofs ? run.at.ofs - cur.ofs : cur.ofs - run.at.ofs;
                if (run.open && cur.base == run.at.base && cur.ver == run.at.ver &&
                    mmu == run.mmu && dist < best) {
                    r = i;
                    best = dist;
                }
            }
            if (r >= 0) {
                roles[runs[r].last] |= TCG_PROBE_SHARE_CONT;
                roles[k] |= TCG_PROBE_SHARE_JOIN;
            } else {
                // A new run, in a free register or the one used longest ago.
                r = !runs[0].open ? 0 : !runs[1].open ? 1 : runs[1].used < runs[0].used;
            }
            roles[k] |= r ? TCG_PROBE_SHARE_SECOND : 0;
            runs[r] = Run{cur, mmu, k, k, true};
            ops[k] = op;
            if (++k == n) {
                // No access is left to join a run: what follows the last
                // one changes no role.
                break;
            }
        } else if ((runs[0].open || runs[1].open) && !keeps_regs(op, share_regs)) {
            // With both runs closed there is nothing to close: the op's
            // constraints need not be looked up.
            runs[0].open = runs[1].open = false;
        }

        track.note(op);
    }
}
