// Guest vector registers kept in host vector registers across a self
// loop's back edge.
//
// A front end keeps a guest vector register in a 16-byte slot of env, and
// a run of translated vector code loads the slots it reads once and stores
// the ones it wrote once, where the run ends.  In a self loop the next pass
// loads again what the pass before stored: a chain through memory on every
// pass.  Here each such slot the loop uses takes a reserved host vector
// register for the whole block instead: loaded once
// before the loop head (shared with tcg_pin_loop_globals, or placed here),
// its loads in the block made copies out of the register and its stores
// copies into it, and the slots the block writes stored before every way out
// of the block but the chained back edge (the slot unchained falls through
// to its exit_tb, which stores them).  So env holds every guest vector
// register whenever the vCPU is out of the loop (an exit, the stop check an
// interrupt or the debugger waits on), as the reference shape leaves it.
//
// What this relies on:
// - The block calls nothing and makes no guest access (no op that clobbers
//   the call-clobbered registers): so nothing leaves it but its exits, no
//   fault is raised in it, and no helper reads a slot from env.  A block
//   with either keeps the old shape.
// - The one op of the back end with a hidden call, x86_fpop_vec's slow
//   path, keeps these registers across its helper (it saves
//   loop_pinned_vec_regs with the allocator's), and its helper works on the
//   saved copies of its operands, not on env's slots.
// - Every access of env in the block is a plain load or store of a known
//   offset (env as an operand of anything else keeps the old shape), and a
//   slot is kept only when every access touching its 16 bytes is a 16-byte
//   vector load or store of exactly that offset and no global overlaps it.
// - The registers are reserved in the back end and used by nothing else.
#include <cstring>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg.h"

bool tcg_loop_vectors_disabled;
uint64_t tcg_loop_vector_blocks;

namespace
{

constexpr TCGReg vec_regs[] = {TCG_REG_XMM12, TCG_REG_XMM13, TCG_REG_XMM14, TCG_REG_XMM15};
constexpr int max_slots = sizeof(vec_regs) / sizeof(vec_regs[0]);
// Distinct 16-byte slots followed in a block.
constexpr int max_seen = 32;

struct Slot {
    intptr_t ofs;
    int uses;
    bool stored;
    bool excluded;
};

} // namespace

int tcg_env_access_size(const TCGOp *op)
{
    switch ((TCGOpcode)op->opc) {
    case INDEX_op_ld8u:
    case INDEX_op_ld8s:
    case INDEX_op_st8:
        return 1;
    case INDEX_op_ld16u:
    case INDEX_op_ld16s:
    case INDEX_op_st16:
        return 2;
    case INDEX_op_ld32u:
    case INDEX_op_ld32s:
    case INDEX_op_st32:
        return 4;
    case INDEX_op_ld:
    case INDEX_op_st:
        return TCGOP_TYPE(op) == TCG_TYPE_I32 ? 4 : 8;
    case INDEX_op_ld_vec:
    case INDEX_op_st_vec:
        return TCGOP_TYPE(op) == TCG_TYPE_V64 ? 8 : TCGOP_TYPE(op) == TCG_TYPE_V128 ? 16 : 32;
    case INDEX_op_dupm_vec:
        return 32;
    default:
        return 0;
    }
}

namespace
{

bool slot_access(const TCGOp *op, TCGTemp *env)
{
    TCGOpcode opc = (TCGOpcode)op->opc;
    return (opc == INDEX_op_ld_vec || opc == INDEX_op_st_vec) && TCGOP_TYPE(op) == TCG_TYPE_V128 &&
           arg_temp(op->args[1]) == env;
}

void exclude_overlaps(Slot *slots, int n, intptr_t lo, intptr_t hi)
{
    for (int i = 0; i < n; i++) {
        if (slots[i].ofs < hi && lo < slots[i].ofs + 16) {
            slots[i].excluded = true;
        }
    }
}

} // namespace

bool tcg_pin_loop_vectors(TCGContext *s)
{
    s->loop_pinned_vec_regs = 0;
    if (!s->loop_discarded || tcg_loop_vectors_disabled) {
        return false;
    }
    TCGTemp *env = tcgv_ptr_temp(tcg_env);
    Slot slots[max_seen];
    int n = 0;
    TCGOp *op, *op_next, *self = nullptr;
    // First the slots, then every other access and operand that rules one
    // (or the block) out.
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        if (!slot_access(op, env)) {
            continue;
        }
        intptr_t ofs = (intptr_t)op->args[2];
        int i = 0;
        while (i < n && slots[i].ofs != ofs) {
            i++;
        }
        if (i == n) {
            if (n == max_seen) {
                continue;
            }
            slots[n++] = Slot{ofs, 0, false, false};
        }
        slots[i].uses++;
        if (op->opc == INDEX_op_st_vec) {
            slots[i].stored = true;
            // A constant has no register to copy from.
            slots[i].excluded |= arg_temp(op->args[0])->kind == TEMP_CONST;
        }
    }
    if (n == 0) {
        return false;
    }
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (tcg_op_defs[opc].flags & TCG_OPF_CALL_CLOBBER) {
            return false;
        }
        if (opc == INDEX_op_goto_tb && (int)op->args[0] == s->self_loop_jump) {
            self = op;
        }
        if (opc == INDEX_op_set_label || opc == INDEX_op_insn_start || opc == INDEX_op_discard ||
            opc == INDEX_op_goto_tb || opc == INDEX_op_exit_tb || opc == INDEX_op_br) {
            continue;
        }
        int nb_oargs, nb_iargs;
        tcg_op_counts(op, &nb_oargs, &nb_iargs);
        for (int a = 0; a < nb_oargs + nb_iargs; a++) {
            if (arg_temp(op->args[a]) != env) {
                continue;
            }
            int size = tcg_env_access_size(op);
            if (size == 0 || a != 1) {
                return false;
            }
            intptr_t lo = (intptr_t)op->args[2];
            bool exact = slot_access(op, env);
            for (int i = 0; i < n; i++) {
                if (slots[i].ofs < lo + size && lo < slots[i].ofs + 16 &&
                    !(exact && slots[i].ofs == lo)) {
                    slots[i].excluded = true;
                }
            }
        }
    }
    if (!self) {
        return false;
    }
    for (int i = 0; i < s->nb_globals; i++) {
        const TCGTemp *g = &s->temps[i];
        if (g->mem_base == env) {
            int size = g->type == TCG_TYPE_I32 ? 4 : g->type == TCG_TYPE_I64 ? 8 : 32;
            exclude_overlaps(slots, n, g->mem_offset, g->mem_offset + size);
        }
    }

    // The most used slots the block stores (their chain through memory is
    // the cost), then the ones it only loads.
    TCGTemp *pinned[max_slots];
    intptr_t pinned_ofs[max_slots];
    bool pinned_stored[max_slots];
    int np = 0;
    for (; np < max_slots; np++) {
        int best = -1;
        for (int i = 0; i < n; i++) {
            if (slots[i].excluded) {
                continue;
            }
            if (best < 0 || (slots[i].stored && !slots[best].stored) ||
                (slots[i].stored == slots[best].stored && slots[i].uses > slots[best].uses)) {
                best = i;
            }
        }
        if (best < 0) {
            break;
        }
        slots[best].excluded = true;
        TCGTemp *p = tcg_temp_new_internal(TCG_TYPE_V128, TEMP_TB);
        p->loop_pinned = 1;
        p->reg = vec_regs[np];
        p->mem_base = env;
        p->mem_offset = slots[best].ofs;
        pinned[np] = p;
        pinned_ofs[np] = slots[best].ofs;
        pinned_stored[np] = slots[best].stored;
        tcg_regset_set_reg(s->loop_pinned_vec_regs, vec_regs[np]);
    }
    if (np == 0) {
        return false;
    }
    auto find = [&](const TCGOp *o) {
        if (!slot_access(o, env)) {
            return -1;
        }
        for (int k = 0; k < np; k++) {
            if (pinned_ofs[k] == (intptr_t)o->args[2]) {
                return k;
            }
        }
        return -1;
    };
    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if ((opc == INDEX_op_exit_tb || opc == INDEX_op_goto_tb) && op != self) {
            for (int k = 0; k < np; k++) {
                if (!pinned_stored[k]) {
                    continue; // env's slot is the register's value
                }
                TCGOp *st = tcg_op_insert_before(s, op, INDEX_op_st_vec, TCG_TYPE_V128, 3);
                st->args[0] = temp_arg(pinned[k]);
                st->args[1] = temp_arg(env);
                st->args[2] = pinned_ofs[k];
            }
            continue;
        }
        int k = find(op);
        if (k < 0) {
            continue;
        }
        TCGOp *mov = tcg_op_insert_before(s, op, INDEX_op_mov_vec, TCG_TYPE_V128, 2);
        if (opc == INDEX_op_ld_vec) {
            mov->args[0] = op->args[0];
            mov->args[1] = temp_arg(pinned[k]);
        } else {
            mov->args[0] = temp_arg(pinned[k]);
            mov->args[1] = op->args[0];
        }
        tcg_op_remove(s, op);
    }

    // The loads ahead of the loop head (tcg_pin_loop_globals' own, or one
    // placed here).
    TCGOp *first = ZTAILQ_FIRST(&s->ops);
    for (int k = 0; k < np; k++) {
        TCGOp *ld = tcg_op_insert_before(s, first, INDEX_op_ld_vec, TCG_TYPE_V128, 3);
        ld->args[0] = temp_arg(pinned[k]);
        ld->args[1] = temp_arg(env);
        ld->args[2] = pinned_ofs[k];
    }
    if (!s->loop_head_label) {
        s->loop_head_label = gen_new_label();
        TCGOp *head = tcg_op_insert_before(s, first, INDEX_op_set_label, TCG_TYPE_I32, 1);
        head->args[0] = label_arg(s->loop_head_label);
    }
    tcg_loop_vector_blocks++;
    return true;
}
