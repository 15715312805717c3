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

// Whether both registers survive OP with their values, OP neither calling
// out nor being a branch or a branch target.  The back end's own ops and
// vector ops may have slow paths or scratch registers of their own.
bool keeps_share_regs(const TCGOp *op)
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
    const TCGArgConstraint *ct = op_args_ct(op);
    for (int i = 0; i < def->nb_oargs + def->nb_iargs; i++) {
        for (TCGReg r : share_regs) {
            if (ct[i].regs == (TCGRegSet)1 << r) {
                return false;
            }
        }
    }
    return true;
}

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
    return share_regs[(role & TCG_PROBE_SHARE_SECOND) != 0];
}

void tcg_plan_probe_sharing(TCGContext *s)
{
    s->probe_share_roles = nullptr;
    s->probe_share_ops = nullptr;
    s->probe_share_count = 0;
    s->probe_share_next = 0;
    s->probe_share_role = 0;
    // A self loop keeps guest registers in host registers across its whole
    // block, up to R8 among them, and its accesses have their own short
    // probe (the per-site slot): its blocks share no probe, and every
    // register the loop does not keep stays the allocator's.
    if (s->reference_shape || s->loop_pinned_regs) {
        return;
    }
    TCGOp *op;
    unsigned n = 0;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        n += is_shared_memop((TCGOpcode)op->opc);
    }
    if (n < 2) {
        return;
    }
    uint8_t *roles = (uint8_t *)tcg_malloc(n);
    memset(roles, 0, n);
    const TCGOp **ops = (const TCGOp **)tcg_malloc(sizeof(*ops) * n);
    unsigned *ver = (unsigned *)tcg_malloc(sizeof(unsigned) * s->nb_temps);
    memset(ver, 0, sizeof(unsigned) * s->nb_temps);
    AddrDef *defs = (AddrDef *)tcg_malloc(sizeof(AddrDef) * s->nb_temps);
    memset(defs, 0, sizeof(AddrDef) * s->nb_temps);

    Run runs[2] = {};
    unsigned k = 0;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        const TCGOpDef *def = &tcg_op_defs[opc];
        if (is_shared_memop(opc)) {
            int a = (int)temp_idx(arg_temp(op->args[1]));
            AddrDef cur = {a, ver[a], 0, true};
            if (defs[a].valid && ver[defs[a].base] == defs[a].ver) {
                cur = defs[a];
            }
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
        } else if ((runs[0].open || runs[1].open) && !keeps_share_regs(op)) {
            // With both runs closed there is nothing to close: the op's
            // constraints need not be looked up.
            runs[0].open = runs[1].open = false;
        }

        int nb_oargs = opc == INDEX_op_call ? TCGOP_CALLO(op) : def->nb_oargs;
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
    s->probe_share_roles = roles;
    s->probe_share_ops = ops;
    s->probe_share_count = n;
}
