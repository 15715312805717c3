// Guest globals kept in host registers across a self loop's back edge.
//
// A block whose jump slot chains back to its own start runs its loop as
// block entry, body, slot, block entry again: every pass loads the guest
// registers it reads from env and stores the ones it changed, and each load
// waits for the store the same block made on its last pass.  Here the
// globals the loop reads take reserved call-saved host registers for the
// whole block instead: they are loaded once before a loop head placed ahead
// of the stop and instruction-count check, and stored before every way out
// (the exit_tb ops, the stop check's exit among them, the other slot, and
// the self slot's own unchained path).  The run-time chains the self slot
// to the loop head (tb_add_jump) once its lookup has found this very block
// again, so the check still runs on every pass and anything that unlinks
// the slot (invalidation, a flush) sends the next pass out through the
// stores.
//
// What this relies on:
// - Guest state in env is read only where the block leaves or calls out.
//   The block has no helper call (it is not transformed otherwise); the
//   slow path of a guest access stores every pinned register from the
//   access's record before it calls out, so a fault, watchpoint or device
//   access sees env complete, and the helper preserves the call-saved
//   registers when it returns.  An exception raised there restores only
//   what the instruction-start data gives, as in the reference shape.
// - The block touches a pinned global's env slot through no op other than
//   the global itself (an op with env as an operand outside the plain
//   loads and stores of a known offset makes the block keep its shape).
// - No global the block discards is kept: its value may be left stale.
// - The registers are never the single register of a constraint nor a
//   scratch register of the back end, and the prologue saves them.
#include "tcg/tcg.h"

#include "tcg/tcg-internal.h"
#include "tcg/tcg-liveness.h"
#include "tcg/x86_64/tcg-target.h"

namespace
{

constexpr TCGReg loop_regs[] = {TCG_REG_R12, TCG_REG_R13, TCG_REG_R14, TCG_REG_R15};
constexpr int max_pinned = sizeof(loop_regs) / sizeof(loop_regs[0]);

// Plain env loads and stores with the offset as their constant.
bool env_access_op(TCGOpcode opc)
{
    switch (opc) {
    case INDEX_op_ld8u:
    case INDEX_op_ld8s:
    case INDEX_op_ld16u:
    case INDEX_op_ld16s:
    case INDEX_op_ld32u:
    case INDEX_op_ld32s:
    case INDEX_op_ld:
    case INDEX_op_st8:
    case INDEX_op_st16:
    case INDEX_op_st32:
    case INDEX_op_st:
    case INDEX_op_ld_vec:
    case INDEX_op_st_vec:
    case INDEX_op_dupm_vec:
        return true;
    default:
        return false;
    }
}

int type_size(TCGType type)
{
    return type == TCG_TYPE_I32 ? 4 : 8;
}

struct Candidate {
    int reads = 0;
    int uses = 0;
    bool excluded = false;
};

} // namespace

TCGRegSet tcg_loop_pin_regs()
{
    TCGRegSet set = 0;
    for (TCGReg r : loop_regs) {
        tcg_regset_set_reg(set, r);
    }
    return set;
}

bool tcg_pin_loop_globals(TCGContext *s)
{
    s->loop_head_label = nullptr;
    s->loop_pinned_regs = 0;
    if (s->reference_shape || s->self_loop_jump < 0) {
        return false;
    }
    TCGTemp *env = tcgv_ptr_temp(tcg_env);
    const int ng = s->nb_globals;
    Candidate *cand = (Candidate *)tcg_malloc(sizeof(Candidate) * ng);
    for (int i = 0; i < ng; i++) {
        cand[i] = Candidate{};
        cand[i].excluded =
            !tcg_global_kept_across_memop(&s->temps[i]) || s->temps[i].mem_base != env;
    }

    TCGOp *op, *self = nullptr;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        switch (opc) {
        case INDEX_op_call:
            return false;
        case INDEX_op_goto_tb:
            if ((int)op->args[0] == s->self_loop_jump) {
                self = op;
            }
            continue;
        case INDEX_op_discard: {
            size_t i = temp_idx(arg_temp(op->args[0]));
            if ((int)i < ng) {
                cand[i].excluded = true;
            }
            continue;
        }
        case INDEX_op_set_label:
        case INDEX_op_insn_start:
            continue;
        default:
            break;
        }
        int nb_oargs, nb_iargs;
        tcg_op_counts(op, &nb_oargs, &nb_iargs);
        for (int a = 0; a < nb_oargs + nb_iargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            if (ts == env) {
                if (!env_access_op(opc) || a != 1) {
                    return false;
                }
                // Any global overlapping the access keeps its slot in env.
                intptr_t lo = (intptr_t)op->args[2], hi = lo + 32;
                for (int i = 0; i < ng; i++) {
                    const TCGTemp *g = &s->temps[i];
                    intptr_t glo = g->mem_offset, ghi = glo + type_size((TCGType)g->type);
                    if (g->mem_base == env && glo < hi && lo < ghi) {
                        cand[i].excluded = true;
                    }
                }
                continue;
            }
            size_t i = temp_idx(ts);
            if ((int)i < ng) {
                cand[i].uses++;
                cand[i].reads += a >= nb_oargs;
            }
        }
    }
    if (!self) {
        return false;
    }

    // The most used globals the loop reads.
    TCGTemp *pinned[max_pinned];
    TCGTemp *globals[max_pinned];
    int n = 0;
    for (; n < max_pinned; n++) {
        int best = -1;
        for (int i = 0; i < ng; i++) {
            if (!cand[i].excluded && cand[i].reads > 0 &&
                (best < 0 || cand[i].uses > cand[best].uses)) {
                best = i;
            }
        }
        if (best < 0) {
            break;
        }
        cand[best].excluded = true;
        TCGTemp *g = &s->temps[best];
        TCGTemp *p = tcg_temp_new_internal((TCGType)g->base_type, TEMP_TB);
        p->loop_pinned = 1;
        p->reg = loop_regs[n];
        p->mem_base = env;
        p->mem_offset = g->mem_offset;
        g->state_ptr = p;
        globals[n] = g;
        pinned[n] = p;
        tcg_regset_set_reg(s->loop_pinned_regs, loop_regs[n]);
    }
    if (n == 0) {
        return false;
    }
    for (int i = 0; i < ng; i++) {
        s->temps[i].state_ptr = nullptr;
    }
    for (int k = 0; k < n; k++) {
        globals[k]->state_ptr = pinned[k];
    }

    auto insert_stores = [&](TCGOp *before) {
        for (int k = 0; k < n; k++) {
            TCGOp *st = tcg_op_insert_before(s, before, INDEX_op_st, (TCGType)pinned[k]->type, 3);
            st->args[0] = temp_arg(pinned[k]);
            st->args[1] = temp_arg(env);
            st->args[2] = pinned[k]->mem_offset;
        }
    };
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (opc == INDEX_op_set_label || opc == INDEX_op_insn_start) {
            continue;
        }
        if (opc == INDEX_op_exit_tb || opc == INDEX_op_goto_ptr ||
            (opc == INDEX_op_goto_tb && op != self)) {
            insert_stores(op);
            continue;
        }
        int nb_oargs, nb_iargs;
        tcg_op_counts(op, &nb_oargs, &nb_iargs);
        for (int a = 0; a < nb_oargs + nb_iargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            size_t i = ts == env ? ng : temp_idx(ts);
            if ((int)i < ng && ts->state_ptr) {
                op->args[a] = temp_arg((TCGTemp *)ts->state_ptr);
            }
        }
    }
    for (int k = 0; k < n; k++) {
        globals[k]->state_ptr = nullptr;
    }

    // The loads, then the loop head, ahead of everything the block does.
    TCGOp *first = ZTAILQ_FIRST(&s->ops);
    for (int k = 0; k < n; k++) {
        TCGOp *ld = tcg_op_insert_before(s, first, INDEX_op_ld, (TCGType)pinned[k]->type, 3);
        ld->args[0] = temp_arg(pinned[k]);
        ld->args[1] = temp_arg(env);
        ld->args[2] = pinned[k]->mem_offset;
    }
    s->loop_head_label = gen_new_label();
    TCGOp *head = tcg_op_insert_before(s, first, INDEX_op_set_label, TCG_TYPE_I32, 1);
    head->args[0] = label_arg(s->loop_head_label);
    return true;
}
