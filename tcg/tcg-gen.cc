// The register allocator and the code generation driver: one forward walk
// over a block's ops that places every value in a host register, frame
// slot or immediate as the liveness annotations say, emits each op through
// the back end, then the slow paths, the constant pool and the relocations.
#include "tcg/tcg.h"

#include "accel/tcg/cpu-neg.h"
#include "exec/tlb-common.h"
#include "tcg/helper-info.h"
#include "tcg/optimize.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-outop.h"
#include "tcg/tcg-liveness.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"
#include "util/log.h"

// ---- Register bookkeeping ------------------------------------------------

static void set_temp_val_reg(TCGContext *s, TCGTemp *ts, TCGReg reg)
{
    if (ts->val_type == TEMP_VAL_REG) {
        if (ts->reg == reg) {
            return;
        }
        tcg_debug_assert(s->reg_to_temp[ts->reg] == ts);
        s->reg_to_temp[ts->reg] = nullptr;
    }
    tcg_debug_assert(s->reg_to_temp[reg] == nullptr);
    s->reg_to_temp[reg] = ts;
    ts->val_type = TEMP_VAL_REG;
    ts->reg = reg;
}

static void set_temp_val_nonreg(TCGContext *s, TCGTemp *ts, TCGTempVal type)
{
    tcg_debug_assert(type != TEMP_VAL_REG);
    if (ts->val_type == TEMP_VAL_REG) {
        TCGReg reg = (TCGReg)ts->reg;
        tcg_debug_assert(s->reg_to_temp[reg] == ts);
        s->reg_to_temp[reg] = nullptr;
    }
    ts->val_type = type;
}

void tcg_reg_alloc_start(TCGContext *s)
{
    s->nb_pinned_temps = 0;
    memset(s->const_globals, 0, sizeof(uint64_t) * ((s->nb_globals + 63) / 64));
    for (int i = 0, n = s->nb_temps; i < n; i++) {
        TCGTemp *ts = &s->temps[i];
        if (ts->loop_pinned) {
            // Its register and env slot for the whole block; the slot is
            // written only by the block's own stores.
            ts->val_type = TEMP_VAL_REG;
            ts->mem_coherent = 1;
            ts->mem_allocated = 1;
            if (i >= s->nb_globals) {
                tcg_debug_assert(s->nb_pinned_temps < TCG_TARGET_NB_REGS);
                s->pinned_temps[s->nb_pinned_temps++] = (uint16_t)i;
            }
            continue;
        }
        TCGTempVal val = TEMP_VAL_MEM;
        switch (ts->kind) {
        case TEMP_CONST:
            val = TEMP_VAL_CONST;
            break;
        case TEMP_FIXED:
            val = TEMP_VAL_REG;
            break;
        case TEMP_GLOBAL:
            break;
        case TEMP_EBB:
            val = TEMP_VAL_DEAD;
            [[fallthrough]];
        case TEMP_TB:
            ts->mem_allocated = 0;
            break;
        }
        ts->val_type = val;
    }
    memset(s->reg_to_temp, 0, sizeof(s->reg_to_temp));
}

static void temp_allocate_frame(TCGContext *s, TCGTemp *ts)
{
    intptr_t off;
    int size, align;

    switch (ts->base_type) {
    case TCG_TYPE_I32:
        align = size = 4;
        break;
    case TCG_TYPE_I64:
    case TCG_TYPE_V64:
        align = size = 8;
        break;
    case TCG_TYPE_I128:
    case TCG_TYPE_V128:
        align = size = 16;
        break;
    case TCG_TYPE_V256:
        size = 32, align = 16;
        break;
    default:
        tcg_unreachable("known base type");
    }

    off = ROUND_UP(s->current_frame_offset, (intptr_t)align);
    if (off + size > s->frame_end) {
        tcg_raise_tb_overflow(s);
    }
    s->current_frame_offset = off + size;

    if (ts->type == ts->base_type) {
        ts->mem_offset = off;
        ts->mem_base = s->frame_temp;
        ts->mem_allocated = 1;
        return;
    }
    // The pieces of a larger value share its slot, subindex 0 first.
    int part_size = ts->type == TCG_TYPE_I64 ? 8 : 4;
    int n = size / part_size;
    ts -= ts->temp_subindex;
    for (int i = 0; i < n; ++i) {
        ts[i].mem_offset = off + i * part_size;
        ts[i].mem_base = s->frame_temp;
        ts[i].mem_allocated = 1;
    }
}

// Negative FREE_OR_DEAD frees, positive marks dead.
static void temp_free_or_dead(TCGContext *s, TCGTemp *ts, int free_or_dead)
{
    TCGTempVal new_type;
    if (ts->loop_pinned) {
        return;
    }
    switch (ts->kind) {
    case TEMP_FIXED:
        return;
    case TEMP_GLOBAL:
    case TEMP_TB:
        new_type = TEMP_VAL_MEM;
        break;
    case TEMP_EBB:
        new_type = free_or_dead < 0 ? TEMP_VAL_MEM : TEMP_VAL_DEAD;
        break;
    case TEMP_CONST:
        new_type = TEMP_VAL_CONST;
        break;
    default:
        tcg_unreachable("known temporary kind");
    }
    set_temp_val_nonreg(s, ts, new_type);
}

static void temp_dead(TCGContext *s, TCGTemp *ts)
{
    temp_free_or_dead(s, ts, 1);
}

TCGReg tcg_reg_alloc(TCGContext *s, TCGRegSet required_regs, TCGRegSet allocated_regs,
                     TCGRegSet preferred_regs, bool rev);

static void temp_sync(TCGContext *s, TCGTemp *ts, TCGRegSet allocated_regs,
                      TCGRegSet preferred_regs, int free_or_dead)
{
    if (!temp_readonly(ts) && !ts->mem_coherent) {
        if (!ts->mem_allocated) {
            temp_allocate_frame(s, ts);
        }
        switch (ts->val_type) {
        case TEMP_VAL_CONST:
            // A dying constant goes to memory as an immediate where it can.
            if (free_or_dead && tcg_out_sti(s, (TCGType)ts->type, ts->val,
                                            (TCGReg)ts->mem_base->reg, ts->mem_offset)) {
                break;
            }
            {
                TCGReg reg = tcg_reg_alloc(s, tcg_target_available_regs[ts->type], allocated_regs,
                                           preferred_regs, ts->indirect_base);
                if (ts->type <= TCG_TYPE_I64) {
                    tcg_out_movi(s, (TCGType)ts->type, reg, ts->val);
                } else {
                    tcg_out_dupi_vec(s, (TCGType)ts->type, MO_64, reg, ts->val);
                }
                set_temp_val_reg(s, ts, reg);
                ts->mem_coherent = 0;
            }
            [[fallthrough]];
        case TEMP_VAL_REG:
            tcg_out_st(s, (TCGType)ts->type, (TCGReg)ts->reg, (TCGReg)ts->mem_base->reg,
                       ts->mem_offset);
            break;
        case TEMP_VAL_MEM:
            break;
        case TEMP_VAL_DEAD:
        default:
            tcg_unreachable("sync of a live temporary");
        }
        ts->mem_coherent = 1;
    }
    if (free_or_dead) {
        temp_free_or_dead(s, ts, free_or_dead);
    }
}

static void tcg_reg_free(TCGContext *s, TCGReg reg, TCGRegSet allocated_regs)
{
    TCGTemp *ts = s->reg_to_temp[reg];
    if (ts != nullptr) {
        temp_sync(s, ts, allocated_regs, 0, -1);
    }
}

TCGReg tcg_reg_alloc(TCGContext *s, TCGRegSet required_regs, TCGRegSet allocated_regs,
                     TCGRegSet preferred_regs, bool rev)
{
    int f, n = ARRAY_SIZE(tcg_target_reg_alloc_order);
    TCGRegSet reg_ct[2];
    const TCGReg *order;

    reg_ct[1] = required_regs & ~allocated_regs;
    tcg_debug_assert(reg_ct[1] != 0);
    reg_ct[0] = reg_ct[1] & preferred_regs;

    // Try the preferred set first unless it is empty or the same.
    f = reg_ct[0] == 0 || reg_ct[0] == reg_ct[1];
    order = rev ? indirect_reg_alloc_order : tcg_target_reg_alloc_order;

    for (int j = f; j < 2; j++) {
        TCGRegSet set = reg_ct[j];
        if (__builtin_popcount(set) == 1) {
            TCGReg reg = (TCGReg)__builtin_ctz(set);
            if (s->reg_to_temp[reg] == nullptr) {
                return reg;
            }
        } else {
            for (int i = 0; i < n; i++) {
                TCGReg reg = order[i];
                if (s->reg_to_temp[reg] == nullptr && tcg_regset_test_reg(set, reg)) {
                    return reg;
                }
            }
        }
    }

    // Nothing free: spill.
    for (int j = f; j < 2; j++) {
        TCGRegSet set = reg_ct[j];
        if (__builtin_popcount(set) == 1) {
            TCGReg reg = (TCGReg)__builtin_ctz(set);
            tcg_reg_free(s, reg, allocated_regs);
            return reg;
        }
        for (int i = 0; i < n; i++) {
            TCGReg reg = order[i];
            if (tcg_regset_test_reg(set, reg)) {
                tcg_reg_free(s, reg, allocated_regs);
                return reg;
            }
        }
    }
    tcg_unreachable("a register to allocate");
}

static void temp_load(TCGContext *s, TCGTemp *ts, TCGRegSet desired_regs, TCGRegSet allocated_regs,
                      TCGRegSet preferred_regs)
{
    TCGReg reg;

    switch (ts->val_type) {
    case TEMP_VAL_REG:
        return;
    case TEMP_VAL_CONST:
        reg = tcg_reg_alloc(s, desired_regs, allocated_regs, preferred_regs, ts->indirect_base);
        if (ts->type <= TCG_TYPE_I64) {
            tcg_out_movi(s, (TCGType)ts->type, reg, ts->val);
        } else {
            tcg_out_dupi_vec(s, (TCGType)ts->type, MO_64, reg, ts->val);
        }
        ts->mem_coherent = 0;
        break;
    case TEMP_VAL_MEM:
        if (!ts->mem_allocated) {
            temp_allocate_frame(s, ts);
        }
        reg = tcg_reg_alloc(s, desired_regs, allocated_regs, preferred_regs, ts->indirect_base);
        tcg_out_ld(s, (TCGType)ts->type, reg, (TCGReg)ts->mem_base->reg, ts->mem_offset);
        ts->mem_coherent = 1;
        break;
    case TEMP_VAL_DEAD:
    default:
        tcg_unreachable("load of a live temporary");
    }
    set_temp_val_reg(s, ts, reg);
}

static void tcg_reg_alloc_do_movi(TCGContext *s, TCGTemp *ots, int64_t val, TCGLifeData arg_life,
                                  TCGRegSet preferred_regs)
{
    tcg_debug_assert(!temp_readonly(ots));
    if (ots->loop_pinned) {
        tcg_out_movi(s, (TCGType)ots->type, (TCGReg)ots->reg, val);
        return;
    }
    set_temp_val_nonreg(s, ots, TEMP_VAL_CONST);
    size_t idx = temp_idx(ots);
    if ((int)idx < s->nb_globals) {
        s->const_globals[idx / 64] |= uint64_t(1) << (idx % 64);
    }
    ots->val = val;
    ots->mem_coherent = 0;
    if (NEED_SYNC_ARG(0)) {
        temp_sync(s, ots, s->reserved_regs, preferred_regs, IS_DEAD_ARG(0));
    } else if (IS_DEAD_ARG(0)) {
        temp_dead(s, ots);
    }
}

static void tcg_reg_alloc_mov(TCGContext *s, const TCGOp *op)
{
    const TCGLifeData arg_life = op->life;
    TCGRegSet allocated_regs, preferred_regs;
    TCGTemp *ts, *ots;
    TCGType otype, itype;
    TCGReg oreg, ireg;

    allocated_regs = s->reserved_regs;
    preferred_regs = op->output_pref[0];
    ots = arg_temp(op->args[0]);
    ts = arg_temp(op->args[1]);

    tcg_debug_assert(!temp_readonly(ots));
    otype = (TCGType)ots->type;
    itype = (TCGType)ts->type;

    if (ts->val_type == TEMP_VAL_CONST) {
        int64_t val = ts->val;
        if (IS_DEAD_ARG(1)) {
            temp_dead(s, ts);
        }
        tcg_reg_alloc_do_movi(s, ots, val, arg_life, preferred_regs);
        return;
    }

    if (ts->val_type == TEMP_VAL_MEM) {
        temp_load(s, ts, tcg_target_available_regs[itype], allocated_regs, preferred_regs);
    }
    tcg_debug_assert(ts->val_type == TEMP_VAL_REG);
    ireg = (TCGReg)ts->reg;

    if (ots->loop_pinned) {
        if (ireg != ots->reg) {
            tcg_out_mov(s, otype, (TCGReg)ots->reg, ireg);
        }
        if (IS_DEAD_ARG(1)) {
            temp_dead(s, ts);
        }
        return;
    }

    if (IS_DEAD_ARG(0)) {
        // Kept only to be stored: store the input straight to its slot.
        tcg_debug_assert(NEED_SYNC_ARG(0));
        if (!ots->mem_allocated) {
            temp_allocate_frame(s, ots);
        }
        tcg_out_st(s, otype, ireg, (TCGReg)ots->mem_base->reg, ots->mem_offset);
        if (IS_DEAD_ARG(1)) {
            temp_dead(s, ts);
        }
        temp_dead(s, ots);
        return;
    }

    if (IS_DEAD_ARG(1) && ts->kind != TEMP_FIXED && !ts->loop_pinned) {
        // The output takes over the input's register: no code.
        oreg = ireg;
        temp_dead(s, ts);
    } else {
        if (ots->val_type == TEMP_VAL_REG) {
            oreg = (TCGReg)ots->reg;
        } else {
            TCGRegSet a = allocated_regs;
            tcg_regset_set_reg(a, ireg);
            oreg = tcg_reg_alloc(s, tcg_target_available_regs[otype], a, preferred_regs,
                                 ots->indirect_base);
        }
        tcg_out_mov(s, otype, oreg, ireg);
    }
    set_temp_val_reg(s, ots, oreg);
    ots->mem_coherent = 0;
    if (NEED_SYNC_ARG(0)) {
        temp_sync(s, ots, allocated_regs, 0, 0);
    }
}

static void tcg_reg_alloc_dup(TCGContext *s, const TCGOp *op)
{
    const TCGLifeData arg_life = op->life;
    TCGRegSet dup_out_regs, dup_in_regs;
    const TCGArgConstraint *dup_args_ct;
    TCGTemp *its, *ots;
    TCGType itype, vtype;
    unsigned vece;

    ots = arg_temp(op->args[0]);
    its = arg_temp(op->args[1]);
    tcg_debug_assert(!temp_readonly(ots));

    itype = (TCGType)its->type;
    vece = TCGOP_VECE(op);
    vtype = (TCGType)TCGOP_TYPE(op);

    if (its->val_type == TEMP_VAL_CONST) {
        int64_t val = dup_const(vece, its->val);
        if (IS_DEAD_ARG(1)) {
            temp_dead(s, its);
        }
        tcg_reg_alloc_do_movi(s, ots, val, arg_life, op->output_pref[0]);
        return;
    }

    dup_args_ct = opcode_args_ct(INDEX_op_dup_vec, vtype, 0);
    dup_out_regs = dup_args_ct[0].regs;
    dup_in_regs = dup_args_ct[1].regs;

    if (ots->val_type != TEMP_VAL_REG) {
        TCGRegSet allocated_regs = s->reserved_regs;
        if (!IS_DEAD_ARG(1) && its->val_type == TEMP_VAL_REG) {
            tcg_regset_set_reg(allocated_regs, its->reg);
        }
        TCGReg oreg =
            tcg_reg_alloc(s, dup_out_regs, allocated_regs, op->output_pref[0], ots->indirect_base);
        set_temp_val_reg(s, ots, oreg);
    }

    switch (its->val_type) {
    case TEMP_VAL_REG:
        if (tcg_regset_test_reg(dup_in_regs, its->reg)) {
            if (tcg_out_dup_vec(s, vtype, vece, (TCGReg)ots->reg, (TCGReg)its->reg)) {
                goto done;
            }
        }
        if (!its->mem_coherent || its->loop_pinned) {
            // A general register: through the output register.
            tcg_out_mov(s, itype, (TCGReg)ots->reg, (TCGReg)its->reg);
            tcg_out_dup_vec(s, vtype, vece, (TCGReg)ots->reg, (TCGReg)ots->reg);
            goto done;
        }
        [[fallthrough]];
    case TEMP_VAL_MEM:
        tcg_out_dupm_vec(s, vtype, vece, (TCGReg)ots->reg, (TCGReg)its->mem_base->reg,
                         its->mem_offset);
        break;
    default:
        tcg_unreachable("dup of a live temporary");
    }

done:
    ots->mem_coherent = 0;
    if (IS_DEAD_ARG(1)) {
        temp_dead(s, its);
    }
    if (NEED_SYNC_ARG(0)) {
        temp_sync(s, ots, s->reserved_regs, 0, 0);
    }
    if (IS_DEAD_ARG(0)) {
        temp_dead(s, ots);
    }
}

static TCGCond op_imm_cond(const TCGOp *op)
{
    switch (op->opc) {
    case INDEX_op_brcond:
        return (TCGCond)op->args[2];
    case INDEX_op_movcond:
    case INDEX_op_cmpsel_vec:
        return (TCGCond)op->args[5];
    case INDEX_op_setcond:
    case INDEX_op_negsetcond:
    case INDEX_op_cmp_vec:
        return (TCGCond)op->args[3];
    default:
        return TCG_COND_ALWAYS;
    }
}

// A guest memory access in the faster shape: a changed global held as a
// constant has no register for the slow path to store from, so it goes to
// env here, as the reference shape would have stored it after its write.
static void memop_sync_constant_global(TCGContext *s, TCGTemp *ts, TCGRegSet allocated_regs)
{
    if (ts->val_type == TEMP_VAL_CONST && tcg_global_kept_across_memop(ts)) {
        temp_sync(s, ts, allocated_regs, 0, 0);
    }
}

static void memop_sync_constant_globals(TCGContext *s, TCGRegSet allocated_regs)
{
    if (tcg_regalloc_scan_all) {
        for (int i = 0; i < s->nb_globals; i++) {
            memop_sync_constant_global(s, &s->temps[i], allocated_regs);
        }
        return;
    }
    // Only a global given a constant can hold one; those that no longer
    // do leave the set.  Ascending, as the walk over every global went.
    for (int w = 0; w < (s->nb_globals + 63) / 64; w++) {
        for (uint64_t bits = s->const_globals[w]; bits; bits &= bits - 1) {
            int i = w * 64 + __builtin_ctzll(bits);
            TCGTemp *ts = &s->temps[i];
            if (ts->val_type != TEMP_VAL_CONST) {
                s->const_globals[w] &= ~(uint64_t(1) << (i % 64));
                continue;
            }
            memop_sync_constant_global(s, ts, allocated_regs);
        }
    }
}

// The access's record of changed globals still in host registers once its
// registers are placed (the outputs are new values, not the guest state
// the slow path must show).
static void memop_record_kept_globals(TCGContext *s, const TCGOp *op, int nb_oargs)
{
    TCGSlowPathStore buf[TCG_TARGET_NB_REGS];
    int n = 0;
    // The access freed the call-clobbered registers of every value but its
    // outputs: the rest need no look.
    uint64_t regs = (uint64_t(1) << TCG_TARGET_NB_REGS) - 1;
    if (!tcg_regalloc_scan_all) {
        regs &= ~(uint64_t)tcg_target_call_clobber_regs;
    }
    for (; regs; regs &= regs - 1) {
        int r = __builtin_ctzll(regs);
        TCGTemp *ts = s->reg_to_temp[r];
        if (!ts || ts->mem_coherent || !tcg_global_kept_across_memop(ts)) {
            continue;
        }
        bool output = false;
        for (int k = 0; k < nb_oargs; k++) {
            output |= arg_temp(op->args[k]) == ts;
        }
        if (output) {
            continue;
        }
        // The helper call keeps only the call-saved registers.
        tcg_debug_assert(!tcg_regset_test_reg(tcg_target_call_clobber_regs, r));
        buf[n++] = TCGSlowPathStore{.reg = (uint8_t)r,
                                    .type = (uint8_t)ts->type,
                                    .base = (uint8_t)ts->mem_base->reg,
                                    .offset = ts->mem_offset};
    }
    // The pinned registers hold guest state too, an output's old value
    // among them (its result is moved there after the access).
    auto pinned = [&buf, &n](const TCGTemp *ts) {
        buf[n++] = TCGSlowPathStore{.reg = (uint8_t)ts->reg,
                                    .type = (uint8_t)ts->type,
                                    .base = (uint8_t)ts->mem_base->reg,
                                    .offset = ts->mem_offset};
    };
    if (tcg_regalloc_scan_all) {
        for (int i = s->nb_globals; i < s->nb_temps; i++) {
            if (s->temps[i].loop_pinned) {
                pinned(&s->temps[i]);
            }
        }
    } else {
        for (int k = 0; k < s->nb_pinned_temps; k++) {
            pinned(&s->temps[s->pinned_temps[k]]);
        }
    }
    TCGSlowPathStore *st = nullptr;
    if (n) {
        st = (TCGSlowPathStore *)tcg_malloc(sizeof(*st) * n);
        memcpy(st, buf, sizeof(*st) * n);
    }
    s->memop_stores = st;
    s->nb_memop_stores = n;
}

static void tcg_reg_alloc_op(TCGContext *s, const TCGOp *op)
{
    const TCGLifeData arg_life = op->life;
    const TCGOpDef *def = &tcg_op_defs[op->opc];
    TCGRegSet i_allocated_regs, o_allocated_regs;
    int nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs;
    TCGArg new_args[TCG_MAX_OP_ARGS];
    int const_args[TCG_MAX_OP_ARGS];
    TCGCond op_cond = op_imm_cond(op);
    const TCGArgConstraint *args_ct = op_args_ct(op);
    TCGType type = (TCGType)TCGOP_TYPE(op);

    memcpy(new_args + nb_oargs + nb_iargs, op->args + nb_oargs + nb_iargs,
           sizeof(TCGArg) * def->nb_cargs);

    i_allocated_regs = s->reserved_regs;
    o_allocated_regs = s->reserved_regs;

    for (int k = 0; k < nb_iargs; k++) {
        TCGRegSet i_preferred_regs, i_required_regs;
        bool allocate_new_reg;
        TCGReg reg;
        TCGTemp *ts;

        int i = args_ct[nb_oargs + k].sort_index;
        TCGArg arg = op->args[i];
        const TCGArgConstraint *arg_ct = &args_ct[i];
        ts = arg_temp(arg);

        if (ts->val_type == TEMP_VAL_CONST) {
            if (ts->val == 0 && (arg_ct->ct & TCG_CT_REG_ZERO)) {
                const_args[i] = 0;
                new_args[i] = (TCGArg)(intptr_t)TCG_REG_NONE;
                continue;
            }
            if ((arg_ct->ct & TCG_CT_CONST) ||
                tcg_target_const_match(ts->val, arg_ct->ct, type, op_cond, TCGOP_VECE(op))) {
                const_args[i] = 1;
                new_args[i] = ts->val;
                continue;
            }
        }

        reg = (TCGReg)ts->reg;
        i_preferred_regs = 0;
        i_required_regs = arg_ct->regs;
        allocate_new_reg = false;
        // No constraint set of this back end pairs registers.
        tcg_debug_assert(arg_ct->pair == 0);

        if (arg_ct->ialias) {
            int o = arg_ct->alias_index;
            i_preferred_regs = o < 2 ? op->output_pref[o] : 0;
            // The input is overwritten: it needs its own register when it
            // lives on, is read-only, or another input uses the register.
            if (ts->loop_pinned) {
                // Overwritten in place only by the op that writes it.
                allocate_new_reg = arg_temp(op->args[o]) != ts || args_ct[o].newreg ||
                                   !tcg_regset_test_reg(i_required_regs, reg);
            } else if (ts->kind == TEMP_FIXED || ts->kind == TEMP_CONST || !IS_DEAD_ARG(i) ||
                       args_ct[o].newreg) {
                allocate_new_reg = true;
            } else if (ts->val_type == TEMP_VAL_REG) {
                allocate_new_reg = tcg_regset_test_reg(i_allocated_regs, reg);
            }
        }
        if (!allocate_new_reg) {
            temp_load(s, ts, i_required_regs, i_allocated_regs, i_preferred_regs);
            reg = (TCGReg)ts->reg;
            allocate_new_reg = !tcg_regset_test_reg(i_required_regs, reg);
        }
        if (allocate_new_reg && ts->val_type == TEMP_VAL_CONST) {
            // The constant goes straight into the register the op overwrites.
            reg = tcg_reg_alloc(s, i_required_regs, i_allocated_regs, i_preferred_regs,
                                ts->indirect_base);
            if (ts->type <= TCG_TYPE_I64) {
                tcg_out_movi(s, (TCGType)ts->type, reg, ts->val);
            } else {
                tcg_out_dupi_vec(s, (TCGType)ts->type, MO_64, reg, ts->val);
            }
        } else if (allocate_new_reg) {
            temp_load(s, ts, tcg_target_available_regs[ts->type], i_allocated_regs, 0);
            reg = tcg_reg_alloc(s, i_required_regs, i_allocated_regs, i_preferred_regs,
                                ts->indirect_base);
            tcg_out_mov(s, (TCGType)ts->type, reg, (TCGReg)ts->reg);
        }
        new_args[i] = reg;
        const_args[i] = 0;
        tcg_regset_set_reg(i_allocated_regs, reg);
    }

    // Inputs dying here free their registers for the outputs.
    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        if (IS_DEAD_ARG(i)) {
            temp_dead(s, arg_temp(op->args[i]));
        }
    }

    // At a basic-block end every global and block temporary is already in
    // memory and out of its register (the liveness pass marked it so), and
    // extended-basic-block temporaries are dead: nothing is left to do.
    bool keep_globals = !s->reference_shape && tcg_op_is_guest_memop((TCGOpcode)op->opc);
    if (keep_globals) {
        memop_sync_constant_globals(s, i_allocated_regs);
    }
    if (!(def->flags & (TCG_OPF_COND_BRANCH | TCG_OPF_BB_END))) {
        if (def->flags & TCG_OPF_CALL_CLOBBER) {
            for (int i = 0; i < TCG_TARGET_NB_REGS; i++) {
                if (tcg_regset_test_reg(tcg_target_call_clobber_regs, i)) {
                    tcg_reg_free(s, (TCGReg)i, i_allocated_regs);
                }
            }
        }

        for (int k = 0; k < nb_oargs; k++) {
            int i = args_ct[k].sort_index;
            TCGArg arg = op->args[i];
            const TCGArgConstraint *arg_ct = &args_ct[i];
            TCGTemp *ts = arg_temp(arg);
            TCGReg reg;

            tcg_debug_assert(!temp_readonly(ts));
            TCGRegSet pref = i < 2 ? op->output_pref[i] : 0;
            if (arg_ct->oalias && !const_args[arg_ct->alias_index]) {
                reg = (TCGReg)new_args[arg_ct->alias_index];
            } else if (ts->loop_pinned && !arg_ct->newreg &&
                       tcg_regset_test_reg(arg_ct->regs, ts->reg) &&
                       !tcg_op_is_guest_memop((TCGOpcode)op->opc)) {
                // An access's slow path stores the old value from the
                // pinned register, so its result goes there only after.
                reg = (TCGReg)ts->reg;
            } else if (arg_ct->newreg) {
                reg = tcg_reg_alloc(s, arg_ct->regs, i_allocated_regs | o_allocated_regs, pref,
                                    ts->indirect_base);
            } else {
                reg = tcg_reg_alloc(s, arg_ct->regs, o_allocated_regs, pref, ts->indirect_base);
            }
            tcg_regset_set_reg(o_allocated_regs, reg);
            new_args[i] = reg;
            if (ts->loop_pinned) {
                continue;
            }
            set_temp_val_reg(s, ts, reg);
            ts->mem_coherent = 0;
        }
    }

    if (keep_globals) {
        memop_record_kept_globals(s, op, nb_oargs);
    }
    if (def->flags & TCG_OPF_VECTOR) {
        tcg_out_vec_op(s, (TCGOpcode)op->opc, type, TCGOP_VECE(op), new_args, const_args);
    } else {
        tcg_out_op_through_record(s, (TCGOpcode)op->opc, type, new_args, const_args);
    }
    s->memop_stores = nullptr;
    s->nb_memop_stores = 0;

    if (def->flags & TCG_OPF_CARRY_IN) {
        s->carry_live = false;
    }
    if (def->flags & TCG_OPF_CARRY_OUT) {
        s->carry_live = true;
    }

    for (int i = 0; i < nb_oargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts->loop_pinned) {
            if (new_args[i] != ts->reg) {
                tcg_out_mov(s, (TCGType)ts->type, (TCGReg)ts->reg, (TCGReg)new_args[i]);
            }
        } else if (NEED_SYNC_ARG(i)) {
            temp_sync(s, ts, o_allocated_regs, 0, IS_DEAD_ARG(i));
        } else if (IS_DEAD_ARG(i)) {
            temp_dead(s, ts);
        }
    }
}

static void load_arg_reg(TCGContext *s, TCGReg reg, TCGTemp *ts, TCGRegSet allocated_regs)
{
    if (ts->val_type == TEMP_VAL_REG) {
        if (ts->reg != reg) {
            tcg_reg_free(s, reg, allocated_regs);
            // The temporary stays where it is; the argument is a copy.
            tcg_out_mov(s, (TCGType)ts->type, reg, (TCGReg)ts->reg);
        }
    } else {
        tcg_reg_free(s, reg, allocated_regs);
        temp_load(s, ts, 1u << reg, allocated_regs, 0);
        // temp_load put the temporary itself into REG; that is fine: it
        // now lives there until the call clobbers it.
    }
}

static void load_arg_stk(TCGContext *s, unsigned arg_slot, TCGTemp *ts, TCGRegSet allocated_regs)
{
    temp_load(s, ts, tcg_target_available_regs[ts->type], allocated_regs, 0);
    tcg_out_st(s, (TCGType)ts->type, (TCGReg)ts->reg, TCG_REG_CALL_STACK,
               arg_slot_stk_ofs(arg_slot));
}

static void tcg_reg_alloc_call(TCGContext *s, TCGOp *op)
{
    const int nb_oargs = TCGOP_CALLO(op);
    const int nb_iargs = TCGOP_CALLI(op);
    const TCGLifeData arg_life = op->life;
    const TCGHelperInfo *info = (const TCGHelperInfo *)op->args[nb_oargs + nb_iargs + 1];
    TCGRegSet allocated_regs = s->reserved_regs;

    // Stack arguments first (they are last), then the registers.
    for (int i = nb_iargs - 1; i >= 0; --i) {
        const TCGCallArgumentLoc *loc = &info->in[i];
        TCGTemp *ts = arg_temp(op->args[nb_oargs + i]);

        switch (loc->kind) {
        case TCG_CALL_ARG_NORMAL:
        case TCG_CALL_ARG_EXTEND_U:
        case TCG_CALL_ARG_EXTEND_S:
            if (arg_slot_reg_p(loc->arg_slot)) {
                TCGReg reg = tcg_target_call_iarg_regs[loc->arg_slot];
                load_arg_reg(s, reg, ts, allocated_regs);
                tcg_regset_set_reg(allocated_regs, reg);
            } else {
                load_arg_stk(s, loc->arg_slot, ts, allocated_regs);
            }
            break;
        default:
            tcg_unreachable("argument kind of this host's layout");
        }
    }

    for (int i = nb_oargs; i < nb_iargs + nb_oargs; i++) {
        if (IS_DEAD_ARG(i)) {
            temp_dead(s, arg_temp(op->args[i]));
        }
    }

    for (int i = 0; i < TCG_TARGET_NB_REGS; i++) {
        if (tcg_regset_test_reg(tcg_target_call_clobber_regs, i)) {
            tcg_reg_free(s, (TCGReg)i, allocated_regs);
        }
    }

    tcg_out_call_addr(s, (const tcg_insn_unit *)op->args[nb_oargs + nb_iargs]);

    switch (info->out_kind) {
    case TCG_CALL_RET_NORMAL:
        for (int i = 0; i < nb_oargs; i++) {
            TCGTemp *ts = arg_temp(op->args[i]);
            TCGReg reg = tcg_target_call_oarg_regs[i];
            tcg_debug_assert(s->reg_to_temp[reg] == nullptr);
            set_temp_val_reg(s, ts, reg);
            ts->mem_coherent = 0;
        }
        break;
    default:
        tcg_unreachable("return kind of this host's layout");
    }

    for (int i = 0; i < nb_oargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (NEED_SYNC_ARG(i)) {
            temp_sync(s, ts, s->reserved_regs, 0, IS_DEAD_ARG(i));
        } else if (IS_DEAD_ARG(i)) {
            temp_dead(s, ts);
        }
    }
}

// ---- Driver --------------------------------------------------------------

static void log_ops(TCGContext *s, uint32_t mask, uint64_t pc_start, const char *heading,
                    bool prefs)
{
    if (!zuvo_loglevel_mask(mask) || !zuvo_log_in_addr_range(pc_start)) {
        return;
    }
    FILE *logfile = zuvo_log_trylock();
    if (logfile) {
        fprintf(logfile, "%s", heading);
        tcg_dump_ops(s, logfile, prefs);
        fprintf(logfile, "\n");
        zuvo_log_unlock(logfile);
    }
}

// can_do_io in the faster shape.  The reference clears the flag before a
// block's first instruction and sets it before the last, so that whatever
// runs for an earlier instruction sees it clear.  Only run-time code reads
// it (the I/O, icount and watchpoint checks), reached from generated code
// through a helper call or an access's slow path, and every block is
// entered with it set: each block sets it before its last instruction, and
// the vCPU's reset and thread start, the block lookup and every return or
// long jump out of generated code set it.  So an earlier instruction's
// helper call gets a store of 0 before it (none for a helper without side
// effects, which reads no vCPU state), and its access slow paths store 0
// before their helper and 1 after.  A store of 0 holds for later readers up
// to the next label, as the reference's single store does, since the
// helpers that return leave the flag alone.  The last instruction, and any
// way out of the block from an earlier one, gets a store of 1 once some 0
// was stored.
struct CanDoIoWindow {
    bool active = false;
    bool in_window = false; // within an instruction before the last
    bool clear = false;     // 0 is stored on the only way to this point
    bool stored = false;    // some store of 0 was emitted in this block

    void set(TCGContext *s, bool value)
    {
        tcg_out_sti(s, TCG_TYPE_I32, value, TCG_AREG0, NEG_CAN_DO_IO_OFS);
        clear = !value;
        stored |= !value;
    }
    void restore(TCGContext *s)
    {
        if (stored) {
            set(s, true);
            stored = false;
        }
    }
    void insn_start(TCGContext *s, int insn, int icount)
    {
        if (active) {
            in_window = insn < icount - 1;
            if (!in_window) {
                restore(s);
            }
        }
    }
    void before_op(TCGContext *s, const TCGOp *op)
    {
        s->memop_clears_can_do_io = false;
        if (!in_window) {
            return;
        }
        TCGOpcode opc = (TCGOpcode)op->opc;
        switch (opc) {
        case INDEX_op_set_label:
            clear = false;
            break;
        case INDEX_op_call:
            if (!clear && !(tcg_call_info(op)->flags & TCG_CALL_NO_SE)) {
                set(s, false);
            }
            break;
        case INDEX_op_exit_tb:
        case INDEX_op_goto_tb:
        case INDEX_op_goto_ptr:
            if (stored) {
                set(s, true);
            }
            break;
        default:
            s->memop_clears_can_do_io = !clear && tcg_op_is_guest_memop(opc);
            break;
        }
    }
};

// The register of a run of accesses sharing one TLB entry (see
// tcg_plan_probe_sharing) is kept from the allocator while an access of
// the run is emitted (its probe writes it, so its value is freed first)
// and from each access with CONT to the next of its run.
static void probe_share_before(TCGContext *s, const TCGOp *op)
{
    s->probe_share_role = 0;
    if (s->probe_share_next < s->probe_share_count &&
        s->probe_share_ops[s->probe_share_next] == op) {
        s->probe_share_role = s->probe_share_roles[s->probe_share_next++];
    }
    TCGReg r = tcg_probe_share_reg(s->probe_share_role);
    if (s->probe_share_role && !tcg_regset_test_reg(s->probe_share_live, r)) {
        tcg_reg_free(s, r, s->reserved_regs);
        tcg_regset_set_reg(s->reserved_regs, r);
        tcg_regset_set_reg(s->probe_share_live, r);
    }
}

static void probe_share_after(TCGContext *s)
{
    if (s->probe_share_role && !(s->probe_share_role & TCG_PROBE_SHARE_CONT)) {
        TCGReg r = tcg_probe_share_reg(s->probe_share_role);
        tcg_regset_reset_reg(s->reserved_regs, r);
        tcg_regset_reset_reg(s->probe_share_live, r);
    }
    s->probe_share_role = 0;
}

// A host frame's op.  Its key's low word comes in a register: where the
// block has just computed and stored it (the eip of a call's target or of
// a return's address), the op compares the register and no load of env's
// copy waits on that store.  The op is a block end, so nothing but its
// input is live in a register here (liveness synced and freed every
// global before it); the scratch register is any other, freed first.
static void tcg_out_frame_op(TCGContext *s, const TCGOp *op)
{
    const TCGLifeData arg_life = op->life;
    TCGTemp *key = arg_temp(op->args[0]);
    TCGRegSet i32_regs = tcg_target_available_regs[TCG_TYPE_I32];
    temp_load(s, key, i32_regs, s->reserved_regs, 0);
    TCGReg key_lo = (TCGReg)key->reg;
    TCGReg scratch = key_lo == TCG_REG_RAX ? TCG_REG_RCX : TCG_REG_RAX;
    TCGRegSet allocated = s->reserved_regs;
    tcg_regset_set_reg(allocated, key_lo);
    tcg_reg_free(s, scratch, allocated);
    if (op->opc == INDEX_op_x86_frame_call) {
        tcg_out_frame_call(s, key_lo, (uint32_t)op->args[1], (uint32_t)op->args[2],
                           arg_label(op->args[3]), scratch);
    } else {
        tcg_out_frame_ret(s, key_lo, (uint32_t)op->args[1], scratch);
    }
    if (IS_DEAD_ARG(0)) {
        temp_dead(s, key);
    }
}

// Where the block's code is the exit-request check alone up to the branch
// OP on it: LD_FIRST when the op before it, the load of the request word,
// began the code and nothing came between the two (a loop's pinned loads
// ahead of the check must never be skipped).  A chained entry from an
// earlier block of the page may start there (tb_add_jump says when).  The
// counting form of the check (a half-word load, the budget's subtraction
// and store) never has this shape, so it is never skipped.
static void note_check_end(TCGContext *s, TranslationBlock *tb, TCGOp *op, bool ld_first)
{
    TCGOp *ld = ZTAILQ_PREV(op, link);
    if (tb->past_check_offset || !s->exitreq_label || !ld_first ||
        arg_label(op->args[3]) != s->exitreq_label || (TCGCond)op->args[2] != TCG_COND_LT ||
        arg_temp(op->args[1])->kind != TEMP_CONST || arg_temp(op->args[1])->val != 0 || !ld ||
        ld->opc != INDEX_op_ld || TCGOP_TYPE(ld) != TCG_TYPE_I32 ||
        arg_temp(ld->args[1]) != tcgv_ptr_temp(tcg_env) ||
        (intptr_t)ld->args[2] != NEG_ICOUNT_DECR_OFS ||
        arg_temp(ld->args[0]) != arg_temp(op->args[0])) {
        return;
    }
    tb->past_check_offset = (uint16_t)(s->code_ptr - s->code_buf);
}

int tcg_gen_code(TCGContext *s, TranslationBlock *tb, uint64_t pc_start)
{
    int i, start_words, num_insns;
    TCGOp *op;

    log_ops(s, CPU_LOG_TB_OP, pc_start, "OP:\n", false);

    // Temporaries made from here on take fresh indexes.
    memset(s->free_temps, 0, sizeof(s->free_temps));

    s->reference_shape = tcg_reference_shape;
    tcg_optimize(s);
    if (s->reference_shape || tcg_liveness_sweep_all) {
        reachable_code_pass(s);
        liveness_pass_0(s);
    } else {
        reachable_code_and_pass_0(s);
    }
    // Reads the discards only.
    tcg_note_loop_discards(s);
    liveness_pass_1(s);

    if (s->nb_indirects > 0) {
        log_ops(s, CPU_LOG_TB_OP_IND, pc_start, "OP before indirect lowering:\n", false);
        if (liveness_pass_2(s)) {
            liveness_pass_1(s);
        }
    }
    bool pinned = tcg_pin_loop_globals(s);
    if (tcg_pin_loop_vectors(s) || pinned) {
        liveness_pass_1(s);
    }
    tcg_plan_probe_sharing(s);

    log_ops(s, CPU_LOG_TB_OP_OPT, pc_start, "OP after optimization and liveness analysis:\n", true);

    tb->jmp_reset_offset[0] = TB_JMP_OFFSET_INVALID;
    tb->jmp_reset_offset[1] = TB_JMP_OFFSET_INVALID;
    tb->jmp_insn_offset[0] = TB_JMP_OFFSET_INVALID;
    tb->jmp_insn_offset[1] = TB_JMP_OFFSET_INVALID;
    s->gen_tb = tb;

    tb->loop_jump = -1;
    tb->self_jump = -1;
    tb->loop_head_offset = 0;
    tb->loop_pinned = 0;
    tb->past_check_offset = 0;
    size_t prev_op_start = 0, prev_op_end = 0;
    int loop_head_off = -1;
    s->loop_edge_now = false;
    s->loop_edge_done = false;
    // Left over from a block abandoned by a long jump, or this block's own.
    s->reserved_regs &= ~s->probe_share_live;
    s->probe_share_live = 0;
    s->reserved_regs = (s->reserved_regs & ~tcg_loop_pin_regs()) | s->loop_pinned_regs;
    // A load group whose check its self loop keeps across passes (see
    // tcg_plan_probe_sharing) holds its register for the whole block.
    if (s->probe_group_kept) {
        tcg_regset_set_reg(s->reserved_regs, tcg_probe_group_reg());
        tcg_regset_set_reg(s->probe_share_live, tcg_probe_group_reg());
    }
    // So does a store whose check its self loop keeps: every slow path
    // resets its entry register (see forget_shared_entry).
    if (s->probe_store_kept) {
        for (TCGReg r : {tcg_probe_store_addend_reg(), tcg_probe_store_entry_reg()}) {
            tcg_regset_set_reg(s->reserved_regs, r);
            tcg_regset_set_reg(s->probe_share_live, r);
        }
    }
    if (s->probe_load_kept) {
        for (TCGReg r : {tcg_probe_load_addend_reg(), tcg_probe_load_page_reg()}) {
            tcg_regset_set_reg(s->reserved_regs, r);
            tcg_regset_set_reg(s->probe_share_live, r);
        }
    }

    tcg_reg_alloc_start(s);
    s->fp_run_live = false;
    s->memop_stores = nullptr;
    s->nb_memop_stores = 0;

    s->code_buf = (tcg_insn_unit *)tb->tc.ptr;
    s->code_ptr = s->code_buf;
    s->data_gen_ptr = nullptr;
    s->ldst_labels = nullptr;
    s->pool_labels = nullptr;

    start_words = TCG_INSN_START_WORDS;
    s->gen_insn_data = (uint64_t *)tcg_malloc(sizeof(uint64_t) * tb->icount * start_words);
    s->carry_live = false;

    CanDoIoWindow io;
    io.active = s->can_do_io_at_codegen;
    s->memop_clears_can_do_io = false;

    num_insns = -1;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        size_t op_start = s->code_ptr - s->code_buf;
        io.before_op(s, op);
        tcg_out_fp_run_note(s, op);

        switch (opc) {
        case INDEX_op_mov:
        case INDEX_op_mov_vec:
            tcg_reg_alloc_mov(s, op);
            break;
        case INDEX_op_dup_vec:
            tcg_reg_alloc_dup(s, op);
            break;
        case INDEX_op_insn_start:
            if (num_insns >= 0) {
                size_t off = s->code_ptr - s->code_buf;
                s->gen_insn_end_off[num_insns] = off;
                tcg_debug_assert(s->gen_insn_end_off[num_insns] == off);
            }
            num_insns++;
            tcg_debug_assert(num_insns < tb->icount);
            io.insn_start(s, num_insns, tb->icount);
            for (i = 0; i < start_words; ++i) {
                s->gen_insn_data[num_insns * start_words + i] = op->args[i];
            }
            break;
        case INDEX_op_discard:
            temp_dead(s, arg_temp(op->args[0]));
            break;
        case INDEX_op_set_label:
            if (arg_label(op->args[0]) == s->loop_head_label) {
                // No kept check yet on entry: the first pass makes it.
                if (s->probe_group_kept) {
                    tcg_out_probe_reg_forget(s, tcg_probe_group_reg());
                }
                if (s->probe_store_kept) {
                    tcg_out_probe_reg_forget(s, tcg_probe_store_entry_reg());
                }
                if (s->probe_load_kept) {
                    tcg_out_probe_reg_forget(s, tcg_probe_load_page_reg());
                }
                tcg_out_loop_head_align(s);
                loop_head_off = s->code_ptr - s->code_buf;
            }
            tcg_out_label(s, arg_label(op->args[0]));
            break;
        case INDEX_op_call:
            // A loop with calls pins call-saved registers only, but for the
            // calls of a first pass ahead of the head and those that only
            // lead to an exit (stored around them).
            tcg_debug_assert(loop_head_off < 0 ||
                             !(s->loop_pinned_regs & tcg_target_call_clobber_regs) ||
                             tcg_loop_call_leads_to_exit(s, op));
            tcg_reg_alloc_call(s, op);
            break;
        case INDEX_op_exit_tb:
            tcg_out_exit_tb(s, op->args[0]);
            break;
        case INDEX_op_goto_tb:
            if (s->loop_edge_done && (int)op->args[0] == s->self_loop_jump) {
                // The back edge's branch is the slot: unchained it comes
                // here, to the slot's exit.
                tb->jmp_reset_offset[op->args[0]] = s->code_ptr - s->code_buf;
                break;
            }
            tcg_out_goto_tb(s, op->args[0]);
            break;
        case INDEX_op_br:
            tcg_out_jxx(s, JCC_JMP, arg_label(op->args[0]), false);
            break;
        case INDEX_op_x86_frame_call:
        case INDEX_op_x86_frame_ret:
            // A host frame moves the stack pointer, which a loop's blocks
            // address their spill slots from across the back edge: such a
            // block keeps the plain exit, which the op always falls to.
            if (!s->loop_head_label) {
                tcg_out_frame_op(s, op);
            } else if (op->life & DEAD_ARG) {
                temp_dead(s, arg_temp(op->args[0]));
            }
            break;
        case INDEX_op_mb:
            tcg_out_mb(s, op->args[0]);
            break;
        case INDEX_op_zuvo_ld:
        case INDEX_op_zuvo_st:
            probe_share_before(s, op);
            tcg_reg_alloc_op(s, op);
            probe_share_after(s);
            break;
        case INDEX_op_extrl_i64_i32:
            // Only stored: a 32-bit store of the 64-bit input.
            if (op->life & DEAD_ARG) {
                tcg_reg_alloc_mov(s, op);
                break;
            }
            [[fallthrough]];
        case INDEX_op_brcond:
            // Only in the block's last instruction, where no can_do_io
            // store comes before the slot's jump.
            s->loop_edge_now =
                s->loop_edge_label && !io.in_window && arg_label(op->args[3]) == s->loop_edge_label;
            tcg_reg_alloc_op(s, op);
            s->loop_edge_now = false;
            if (opc == INDEX_op_brcond) {
                note_check_end(s, tb, op, prev_op_start == 0 && prev_op_end == op_start);
            }
            break;
        default:
            tcg_debug_assert(!(tcg_op_defs[opc].flags & TCG_OPF_NOT_PRESENT));
            tcg_reg_alloc_op(s, op);
            break;
        }

        prev_op_start = op_start;
        prev_op_end = s->code_ptr - s->code_buf;
        // One op fits in the reserve above the high-water mark.
        if ((void *)s->code_ptr > s->code_gen_highwater) {
            return -1;
        }
        if (s->code_ptr - s->code_buf > UINT16_MAX) {
            return -2;
        }
    }
    tcg_debug_assert(num_insns + 1 == tb->icount);
    s->memop_clears_can_do_io = false;
    if (num_insns >= 0) {
        s->gen_insn_end_off[num_insns] = s->code_ptr - s->code_buf;
    }

    i = tcg_out_ldst_finalize(s);
    if (i < 0) {
        return i;
    }
    i = tcg_out_pool_finalize(s);
    if (i < 0) {
        return i;
    }
    if (!tcg_resolve_relocs(s)) {
        return -2;
    }
    s->reserved_regs &= ~s->loop_pinned_regs;
    if (s->self_loop_jump >= 0 && tb->jmp_insn_offset[s->self_loop_jump] != TB_JMP_OFFSET_INVALID) {
        tb->self_jump = (int8_t)s->self_loop_jump;
    }
    if (loop_head_off >= 0 && tb->jmp_insn_offset[s->self_loop_jump] != TB_JMP_OFFSET_INVALID) {
        tb->loop_jump = (int8_t)s->self_loop_jump;
        tb->loop_head_offset = (uint16_t)loop_head_off;
        tb->loop_pinned = (uint8_t)__builtin_popcount(s->loop_pinned_regs);
    }
    return s->code_ptr - s->code_buf;
}
