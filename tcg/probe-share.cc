// Which guest accesses of a block share one TLB probe: an access whose
// address is the same base value as the access before it plus a nearby
// constant is likely on the same page, so the back end compares it
// against the entry that access found (kept in RCX) instead of hashing
// its page again.  The grouping is only a guess about pages: the back end
// checks every access against its entry's live comparator, so a wrong
// guess costs a full probe out of line, never a wrong result.  What the
// grouping must get right is that RCX still holds the entry: nothing
// between two accesses of a run may write it (the allocator does not
// while it is reserved, see tcg_gen_code), call out, or be entered from
// elsewhere.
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

// Whether RCX survives OP with its value, OP neither calling out nor
// being a branch or a branch target.  The back end's own ops and vector
// ops may have slow paths or scratch registers of their own.
bool keeps_rcx(const TCGOp *op)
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
        if (ct[i].regs == (TCGRegSet)1 << TCG_REG_RCX) {
            return false;
        }
    }
    return true;
}

} // namespace

void tcg_plan_probe_sharing(TCGContext *s)
{
    s->probe_share_roles = nullptr;
    s->probe_share_ops = nullptr;
    s->probe_share_count = 0;
    s->probe_share_next = 0;
    s->probe_share_role = 0;
    if (s->reference_shape) {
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

    bool open = false;
    AddrDef prev = {};
    unsigned prev_mmu = 0;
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
            if (open && cur.base == prev.base && cur.ver == prev.ver && mmu == prev_mmu &&
                cur.ofs - prev.ofs < share_distance && prev.ofs - cur.ofs < share_distance) {
                roles[k - 1] |= TCG_PROBE_SHARE_CONT;
                roles[k] |= TCG_PROBE_SHARE_JOIN;
            }
            ops[k] = op;
            prev = cur;
            prev_mmu = mmu;
            open = true;
            k++;
        } else if (!keeps_rcx(op)) {
            open = false;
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
