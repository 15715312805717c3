// The passes between the optimizer and the register allocator: removal of
// unreachable code, demotion of block-local temporaries, the backward
// liveness pass that writes each op's life word and register preferences,
// and the lowering of indirect globals.
#include "tcg/tcg.h"

#include <cstring>

#include "tcg/helper-info.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-liveness.h"
#include "tcg/x86_64/tcg-target.h"

#define TS_DEAD 1
#define TS_MEM 2

static unsigned tcg_call_flags(const TCGOp *op)
{
    return tcg_call_info(op)->flags;
}

// ---- Extended basic blocks of block-wide temporaries -------------------

#define MULTIPLE_EBB ((TCGOp *)(uintptr_t)-1)

static void ebb_uses_start(TCGContext *s)
{
    for (int i = s->nb_globals; i < s->nb_temps; ++i) {
        s->temps[i].state_ptr = nullptr;
    }
}

// Calls FN on each block-wide temporary OP uses (a discard is no use).
template <typename F> static void ebb_each_use(const TCGOp *op, F fn)
{
    if (op->opc == INDEX_op_set_label || op->opc == INDEX_op_discard) {
        return;
    }
    int nb_oargs, nb_iargs;
    tcg_op_counts(op, &nb_oargs, &nb_iargs);
    for (int i = 0; i < nb_oargs + nb_iargs; ++i) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts->kind == TEMP_TB) {
            fn(ts);
        }
    }
}

// Notes the block-wide temporaries OP uses in the extended basic block
// that starts at *EBB (any unique token before the first label).
static void ebb_uses_note(TCGOp *op, TCGOp **ebb)
{
    if (op->opc == INDEX_op_set_label) {
        *ebb = op;
        return;
    }
    ebb_each_use(op, [ebb](TCGTemp *ts) {
        if (ts->state_ptr == nullptr) {
            ts->state_ptr = *ebb;
        } else if (ts->state_ptr != *ebb) {
            ts->state_ptr = MULTIPLE_EBB;
        }
    });
}

// What the reachability walk saw of the ops it keeps, for pass 0: whether
// a label was kept, and whether an op past the first such label uses a
// block-wide temporary.  Without such a use, every block-wide temporary
// is used in the first extended basic block alone (or nowhere), which is
// all the per-op notes would find.  Most blocks qualify: their labels lead
// only to the exits (the not-taken side of the last branch, the exit
// request of the block's start).
struct EbbWatch {
    bool past_label = false;
    bool used_past = false;

    void see(const TCGOp *op)
    {
        if (!past_label) {
            past_label = op->opc == INDEX_op_set_label;
        } else if (!used_past) {
            ebb_each_use(op, [this](TCGTemp *) { used_past = true; });
        }
    }
};

// With ONE_EBB no note was taken: each block-wide temporary is used in one
// extended basic block alone (see EbbWatch).
static void ebb_uses_finish(TCGContext *s, bool one_ebb = false)
{
    for (int i = s->nb_globals; i < s->nb_temps; ++i) {
        TCGTemp *ts = &s->temps[i];
        if (ts->kind == TEMP_TB && (one_ebb || ts->state_ptr != MULTIPLE_EBB) && !ts->loop_pinned) {
            ts->kind = TEMP_EBB;
        }
    }
}

// ---- Reachability ------------------------------------------------------

// With WATCH, also watches the ops it keeps for pass 0: an op kept here is
// never removed later in the walk (only labels merged into the next one,
// and branches to the next op, go after their own visit, and neither uses
// a temporary), so the kept ops are the list pass 0 walks.
static bool reachable_code_walk(TCGContext *s, EbbWatch *watch)
{
    TCGOp *op, *op_next, *op_prev;
    bool dead = false, changed = false;

    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        bool remove = dead;
        TCGLabel *label;

        switch (op->opc) {
        case INDEX_op_set_label:
            label = arg_label(op->args[0]);
            // Merge with a label right before it.
            op_prev = ZTAILQ_PREV(op, link);
            while (op_prev && op_prev->opc == INDEX_op_set_label &&
                   arg_label(op_prev->args[0]) != s->loop_head_given) {
                TCGLabel *from = arg_label(op_prev->args[0]);
                move_label_uses(label, from);
                tcg_op_remove(s, op_prev);
                changed = true;
                op_prev = ZTAILQ_PREV(op, link);
            }
            // A branch to the next op.
            if (op_prev && op_prev->opc == INDEX_op_br && label == arg_label(op_prev->args[0])) {
                tcg_op_remove(s, op_prev);
                changed = true;
                dead = false;
            }
            // The loop head the translator placed is entered from the
            // chained back edge, which no op shows.
            if (label->branches == nullptr && label != s->loop_head_given) {
                remove = true;
            } else {
                remove = false;
                dead = false;
            }
            break;

        case INDEX_op_br:
        case INDEX_op_exit_tb:
        case INDEX_op_goto_ptr:
            dead = true;
            break;

        case INDEX_op_call:
            if (tcg_call_flags(op) & TCG_CALL_NO_RETURN) {
                dead = true;
            }
            break;

        case INDEX_op_insn_start:
            // Never removed: the instruction records need every one.
            remove = false;
            break;

        default:
            break;
        }

        if (remove) {
            tcg_op_remove(s, op);
            changed = true;
        } else if (watch) {
            watch->see(op);
        }
    }
    return changed;
}

bool reachable_code_pass(TCGContext *s)
{
    return reachable_code_walk(s, nullptr);
}

// ---- Pass 0 ----------------------------------------------------------

void liveness_pass_0(TCGContext *s)
{
    TCGOp *op, *ebb = ZTAILQ_FIRST(&s->ops);
    ebb_uses_start(s);
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        ebb_uses_note(op, &ebb);
    }
    ebb_uses_finish(s);
}

bool reachable_code_and_pass_0(TCGContext *s)
{
    EbbWatch watch;
    bool changed = reachable_code_walk(s, &watch);
    if (watch.used_past) {
        liveness_pass_0(s);
    } else {
        ebb_uses_finish(s, true);
    }
    return changed;
}

// ---- Pass 1 ----------------------------------------------------------

static TCGRegSet *la_temp_pref(TCGTemp *ts)
{
    return (TCGRegSet *)ts->state_ptr;
}

static void la_reset_pref(TCGTemp *ts)
{
    *la_temp_pref(ts) = (ts->state == TS_DEAD ? 0 : tcg_target_available_regs[ts->type]);
}

// The temporaries pass 1 visits at block ends and calls.  A block has a
// few dozen globals but often hundreds of temporaries, almost all dead
// wherever they are not used, so sweeping every temporary at each block
// end, conditional branch and call was most of the pass's time.  The pass
// instead keeps the set of non-global temporaries whose state or
// preference may differ from what a block exit gives them ("dirty": those
// an op touched since the last exit, and the pinned ones, which no exit
// makes dead), and sweeps only those and the block-wide temporaries.  A
// temporary outside the set is dead with no preference, so an exit does
// not change it.  A call changes only the live ones: the pass also keeps
// the temporaries an op reads that no later op (earlier in the list) wrote
// since, and the globals an access or a block end keeps live ("live", a
// superset of the live ones, with the pinned ones beside).  An input
// sets only its "live" bit: a non-global temporary in "live" was touched
// as well, and an output or discard that clears the bit sets "dirty", so
// the touched ones are the non-globals of the two sets together.  That
// keeps one bit write per input, where two made each input wait for the
// one before.  With ALL set, every sweep takes every temporary (the
// reference shape, and the rows that compare the two).
struct LaSets {
    static constexpr int words = TCG_MAX_TEMPS / 64;
    uint64_t dirty[words];
    uint64_t live[words];
    uint64_t tb[words];     // non-global TEMP_TB
    uint64_t pinned[words]; // non-global loop_pinned
    bool all;
};

static void la_set_bit(uint64_t *set, size_t i)
{
    set[i / 64] |= uint64_t(1) << (i % 64);
}

// An output or discard of TS: it is dead above the op.
static void la_mark_dead(TCGContext *s, LaSets *la, TCGTemp *ts)
{
    size_t i = ts - s->temps;
    la_set_bit(la->dirty, i);
    la->live[i / 64] &= ~(uint64_t(1) << (i % 64));
}

// An input of TS: it is live above the op (and so touched, see LaSets).
static void la_mark_live(TCGContext *s, LaSets *la, TCGTemp *ts)
{
    la_set_bit(la->live, ts - s->temps);
}

// The non-global temporaries an op touched since the last exit, with the
// pinned and block-wide ones the exit left in "dirty".
static void la_touched(const LaSets *la, uint64_t *set)
{
    for (int w = 0; w < LaSets::words; ++w) {
        set[w] = la->dirty[w] | la->live[w];
    }
}

// Calls FN on each non-global temporary of SET, or on every one with ALL.
template <typename F>
static void la_each(const LaSets *la, const uint64_t *set, int ng, int nt, F fn)
{
    if (la->all) {
        for (int i = ng; i < nt; ++i) {
            fn(i);
        }
        return;
    }
    for (int w = 0; w < LaSets::words; ++w) {
        for (uint64_t bits = set[w]; bits; bits &= bits - 1) {
            int i = w * 64 + __builtin_ctzll(bits);
            if (i >= ng) {
                fn(i);
            }
        }
    }
}

static void la_sets_init(TCGContext *s, LaSets *la, int ng, int nt)
{
    memset(la, 0, sizeof(*la));
    la->all = s->reference_shape || tcg_liveness_sweep_all;
    // Word by word in registers: a bit set into memory each time made every
    // temporary wait for the one before.
    for (int w = ng / 64; w * 64 < nt; ++w) {
        uint64_t tb = 0, pinned = 0;
        int lo = w * 64 > ng ? w * 64 : ng, hi = w * 64 + 64 < nt ? w * 64 + 64 : nt;
        for (int i = lo; i < hi; ++i) {
            const TCGTemp *ts = &s->temps[i];
            uint64_t bit = uint64_t(1) << (i % 64);
            tb |= ts->kind == TEMP_TB ? bit : 0;
            pinned |= ts->loop_pinned ? bit : 0;
        }
        la->tb[w] = tb;
        la->pinned[w] = pinned;
        // The first exit sets every temporary.
        uint64_t span = hi - lo == 64 ? ~uint64_t(0) : (uint64_t(1) << (hi - lo)) - 1;
        la->dirty[w] = span << (lo % 64);
    }
}

static void la_func_end(TCGContext *s, LaSets *la, int ng, int nt)
{
    for (int i = 0; i < ng; ++i) {
        s->temps[i].state = TS_DEAD | TS_MEM;
        la_reset_pref(&s->temps[i]);
    }
    uint64_t touched[LaSets::words];
    la_touched(la, touched);
    la_each(la, touched, ng, nt, [s](int i) {
        // A pinned temporary is live wherever the block may go on to its
        // loop head (see tcg_pin_loop_globals).
        s->temps[i].state = s->temps[i].loop_pinned ? 0 : TS_DEAD;
        la_reset_pref(&s->temps[i]);
    });
    memcpy(la->dirty, la->pinned, sizeof(la->dirty));
    memset(la->live, 0, sizeof(la->live));
}

static void la_bb_end_temp(TCGTemp *ts)
{
    int state;
    switch (ts->kind) {
    case TEMP_FIXED:
    case TEMP_GLOBAL:
    case TEMP_TB:
        state = ts->loop_pinned ? 0 : TS_DEAD | TS_MEM;
        break;
    case TEMP_EBB:
    case TEMP_CONST:
        state = TS_DEAD;
        break;
    default:
        tcg_unreachable("temporary kind at a block end");
    }
    ts->state = state;
    la_reset_pref(ts);
}

static void la_bb_end(TCGContext *s, LaSets *la, int ng, int nt)
{
    // A clean block-local temporary is already dead with no preference.
    uint64_t set[LaSets::words];
    la_touched(la, set);
    for (int w = 0; w < LaSets::words; ++w) {
        set[w] |= la->tb[w];
        la->dirty[w] = la->tb[w] | la->pinned[w];
    }
    memset(la->live, 0, sizeof(la->live));
    for (int i = 0; i < ng; ++i) {
        la_bb_end_temp(&s->temps[i]);
        if (!(s->temps[i].state & TS_DEAD)) {
            la_set_bit(la->live, i);
        }
    }
    la_each(la, set, ng, nt, [s](int i) { la_bb_end_temp(&s->temps[i]); });
}

static void la_global_sync(TCGContext *s, int ng)
{
    for (int i = 0; i < ng; ++i) {
        int state = s->temps[i].state;
        s->temps[i].state = state | TS_MEM;
        if (state == TS_DEAD) {
            la_reset_pref(&s->temps[i]);
        }
    }
}

// Guest memory access ops: their fast path never leaves the block, so the
// guest state in env is read only on their slow path, which stores the
// globals still changed in host registers before it calls out (the record
// the register allocator makes for each access).  A global needs no store
// of its own before such an op then: it stays live up to the op (its value
// feeds the slow path's store), and when nothing reads it after the op
// before it is written again, a discard right after the op drops its
// register without a store.  An output of the op is written by it, so its
// old value goes to env first, as at any other side effect; and so does a
// global some later op needs in memory (a call, a block end).
// This relies on: nothing reading env while the fast path runs (no host
// signal handler looks at guest state in the middle of a block; every
// exception, interrupt, debugger stop, snapshot and replay event reaches
// env through a helper call or a block exit); a helper that returns to the
// block leaving the globals as they were (the reference shape relies on
// that too: it keeps the register copies across the access); and the
// kept values sitting in call-saved registers (the allocator frees the
// others at the access), which the helper call preserves.
bool tcg_op_is_guest_memop(TCGOpcode opc)
{
    switch (opc) {
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
    case INDEX_op_zuvo_atomic:
    case INDEX_op_zuvo_ld_vec:
    case INDEX_op_zuvo_st_vec:
        return true;
    default:
        return false;
    }
}

// Only direct integer globals of env are kept for the slow path.
bool tcg_global_kept_across_memop(const TCGTemp *ts)
{
    return ts->kind == TEMP_GLOBAL && !ts->indirect_reg && !ts->indirect_base &&
           ts->type <= TCG_TYPE_I64;
}

static bool discarded_after(TCGOp *op, TCGTemp *ts)
{
    for (TCGOp *d = ZTAILQ_NEXT(op, link); d && d->opc == INDEX_op_discard;
         d = ZTAILQ_NEXT(d, link)) {
        if (arg_temp(d->args[0]) == ts) {
            return true;
        }
    }
    return false;
}

static void la_memop_globals(TCGContext *s, LaSets *la, TCGOp *op, int ng, int nb_oargs)
{
    for (int i = 0; i < ng; ++i) {
        TCGTemp *ts = &s->temps[i];
        int state = ts->state;
        // Already needed in memory: the op would only add TS_MEM again, and
        // the state is not the bare TS_DEAD whose preference it resets.
        // The full sweep takes the long way, for the rows that compare.
        if ((state & TS_MEM) && !la->all) {
            continue;
        }
        bool output = false;
        for (int k = 0; k < nb_oargs; k++) {
            output |= arg_temp(op->args[k]) == ts;
        }
        if (output || (state & TS_MEM) || !tcg_global_kept_across_memop(ts)) {
            ts->state = state | TS_MEM;
            if (state == TS_DEAD) {
                la_reset_pref(ts);
            }
            continue;
        }
        if (state == TS_DEAD) {
            if (!discarded_after(op, ts)) {
                TCGOp *d = tcg_op_insert_after(s, op, INDEX_op_discard, (TCGType)ts->type, 1);
                d->args[0] = temp_arg(ts);
            }
            ts->state = 0;
            la_reset_pref(ts);
            la_set_bit(la->live, i);
        }
    }
}

// The slow path of an access stores every pinned register, an output's
// old value among them: each is read there.
static void la_memop_pinned(TCGContext *s, const LaSets *la, int ng, int nt)
{
    la_each(la, la->pinned, ng, nt, [s](int i) {
        if (s->temps[i].loop_pinned) {
            s->temps[i].state = 0;
        }
    });
}

static void la_bb_sync(TCGContext *s, LaSets *la, int ng, int nt)
{
    la_global_sync(s, ng);
    // Only block-wide temporaries change here.
    la_each(la, la->tb, ng, nt, [s](int i) {
        TCGTemp *ts = &s->temps[i];
        int state;
        switch (ts->kind) {
        case TEMP_TB:
            if (ts->loop_pinned) {
                ts->state = 0;
                return;
            }
            state = ts->state;
            ts->state = state | TS_MEM;
            if (state != TS_DEAD) {
                return;
            }
            break;
        case TEMP_EBB:
        case TEMP_CONST:
            return;
        default:
            tcg_unreachable("temporary kind at a conditional branch");
        }
        la_reset_pref(ts);
    });
    for (int w = 0; w < LaSets::words; ++w) {
        la->dirty[w] |= la->tb[w];
    }
}

static void la_global_kill(TCGContext *s, int ng)
{
    for (int i = 0; i < ng; i++) {
        s->temps[i].state = TS_DEAD | TS_MEM;
        la_reset_pref(&s->temps[i]);
    }
}

static void la_cross_call_temp(TCGTemp *ts, TCGRegSet mask)
{
    if (!(ts->state & TS_DEAD)) {
        TCGRegSet *pset = la_temp_pref(ts);
        TCGRegSet set = *pset;
        set &= mask;
        if (set == 0) {
            set = tcg_target_available_regs[ts->type] & mask;
        }
        *pset = set;
    }
}

static void la_cross_call(TCGContext *s, const LaSets *la, int ng, int nt)
{
    TCGRegSet mask = ~tcg_target_call_clobber_regs;
    if (la->all) {
        for (int i = 0; i < ng; i++) {
            la_cross_call_temp(&s->temps[i], mask);
        }
    } else {
        // The live globals: "live" holds them too.
        for (int w = 0; w * 64 < ng; ++w) {
            uint64_t bits = la->live[w];
            if (ng - w * 64 < 64) {
                bits &= (uint64_t(1) << (ng - w * 64)) - 1;
            }
            for (; bits; bits &= bits - 1) {
                la_cross_call_temp(&s->temps[w * 64 + __builtin_ctzll(bits)], mask);
            }
        }
    }
    uint64_t set[LaSets::words];
    for (int w = 0; w < LaSets::words; ++w) {
        set[w] = la->live[w] | la->pinned[w];
    }
    la_each(la, set, ng, nt, [s, mask](int i) { la_cross_call_temp(&s->temps[i], mask); });
}

// A constant created by the pass gets a preference word of its own.
static void la_new_constant(TCGContext *s, TCGTemp *ts, int *nb_temps)
{
    if ((int)temp_idx(ts) >= *nb_temps) {
        TCGRegSet *pref = (TCGRegSet *)tcg_malloc(sizeof(TCGRegSet));
        *pref = 0;
        ts->state_ptr = pref;
        ts->state = TS_DEAD;
        *nb_temps = s->nb_temps;
    }
}

static bool arg_in_register(const TCGCallArgumentLoc *loc)
{
    switch (loc->kind) {
    case TCG_CALL_ARG_NORMAL:
    case TCG_CALL_ARG_EXTEND_U:
    case TCG_CALL_ARG_EXTEND_S:
        return arg_slot_reg_p(loc->arg_slot);
    default:
        return false;
    }
}

void liveness_pass_1(TCGContext *s)
{
    int nb_globals = s->nb_globals;
    int nb_temps = s->nb_temps;
    TCGOp *op, *op_prev;
    TCGRegSet *prefs;

    prefs = (TCGRegSet *)tcg_malloc(sizeof(TCGRegSet) * TCG_MAX_TEMPS);
    for (int i = 0; i < nb_temps; ++i) {
        s->temps[i].state_ptr = prefs + i;
    }

    LaSets la;
    la_sets_init(s, &la, nb_globals, nb_temps);
    la_func_end(s, &la, nb_globals, nb_temps);
    s->carry_live = false;
    // Whether the op visited last was an exit without operands (or the end
    // of the list): every temporary is then as an exit leaves it, so the
    // exit right before it (a goto_tb before its exit_tb) changes nothing.
    bool at_exit = true;

    ZTAILQ_FOREACH_REVERSE_SAFE(op, &s->ops, link, op_prev)
    {
        bool after_exit = at_exit;
        at_exit = false;
        int nb_iargs, nb_oargs;
        TCGOpcode opc_new, opc_new2;
        TCGLifeData arg_life = 0;
        TCGTemp *ts;
        TCGOpcode opc = (TCGOpcode)op->opc;
        const TCGOpDef *def;
        const TCGArgConstraint *args_ct;

        switch (opc) {
        case INDEX_op_call: {
            const TCGHelperInfo *info = tcg_call_info(op);
            int call_flags = tcg_call_flags(op);

            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);

            // A pure call whose results are unused goes.
            if (call_flags & TCG_CALL_NO_SIDE_EFFECTS) {
                bool all_dead = true;
                for (int i = 0; i < nb_oargs; i++) {
                    ts = arg_temp(op->args[i]);
                    if (ts->state != TS_DEAD) {
                        all_dead = false;
                        break;
                    }
                }
                if (all_dead) {
                    tcg_op_remove(s, op);
                    continue;
                }
            }

            for (int i = 0; i < nb_oargs; i++) {
                ts = arg_temp(op->args[i]);
                if (ts->state & TS_DEAD) {
                    arg_life |= DEAD_ARG << i;
                }
                if (ts->state & TS_MEM) {
                    arg_life |= SYNC_ARG << i;
                }
                ts->state = TS_DEAD;
                la_reset_pref(ts);
                la_mark_dead(s, &la, ts);
            }
            op->output_pref[0] = op->output_pref[1] = 0;

            if (!(call_flags & (TCG_CALL_NO_WRITE_GLOBALS | TCG_CALL_NO_READ_GLOBALS))) {
                la_global_kill(s, nb_globals);
            } else if (!(call_flags & TCG_CALL_NO_READ_GLOBALS)) {
                la_global_sync(s, nb_globals);
            }

            for (int i = nb_oargs; i < nb_iargs + nb_oargs; i++) {
                ts = arg_temp(op->args[i]);
                if (ts->state & TS_DEAD) {
                    arg_life |= DEAD_ARG << i;
                }
            }

            la_cross_call(s, &la, nb_globals, nb_temps);

            // Inputs that were dead want no register unless they travel in
            // an argument register.
            for (int i = nb_iargs - 1; i >= 0; i--) {
                const TCGCallArgumentLoc *loc = &info->in[i];
                ts = arg_temp(op->args[nb_oargs + i]);
                la_mark_live(s, &la, ts);
                if (ts->state & TS_DEAD) {
                    *la_temp_pref(ts) =
                        arg_in_register(loc) ? 0 : tcg_target_available_regs[ts->type];
                    ts->state &= ~TS_DEAD;
                }
            }
            for (int i = 0; i < nb_iargs; i++) {
                const TCGCallArgumentLoc *loc = &info->in[i];
                ts = arg_temp(op->args[nb_oargs + i]);
                if (arg_in_register(loc)) {
                    tcg_regset_set_reg(*la_temp_pref(ts), tcg_target_call_iarg_regs[loc->arg_slot]);
                }
            }
            break;
        }
        case INDEX_op_insn_start:
            break;
        case INDEX_op_discard:
            ts = arg_temp(op->args[0]);
            ts->state = TS_DEAD;
            la_reset_pref(ts);
            la_mark_dead(s, &la, ts);
            break;

        case INDEX_op_muls2:
            opc_new = INDEX_op_mul;
            opc_new2 = INDEX_op_mulsh;
            goto do_mul2;
        case INDEX_op_mulu2:
            opc_new = INDEX_op_mul;
            opc_new2 = INDEX_op_muluh;
        do_mul2:
            if (arg_temp(op->args[1])->state == TS_DEAD) {
                if (arg_temp(op->args[0])->state == TS_DEAD) {
                    goto do_remove;
                }
                // The high half is unused.
                op->opc = opc = opc_new;
                op->args[1] = op->args[2];
                op->args[2] = op->args[3];
            } else if (arg_temp(op->args[0])->state == TS_DEAD &&
                       tcg_op_supported(opc_new2, (TCGType)TCGOP_TYPE(op), 0)) {
                // The low half is unused.
                op->opc = opc = opc_new2;
                op->args[0] = op->args[1];
                op->args[1] = op->args[2];
                op->args[2] = op->args[3];
            } else {
                goto do_not_remove;
            }
            goto do_remove_test;

        case INDEX_op_x86_pcmpistri_vec:
            opc_new = INDEX_op_x86_pcmpistri_index_vec;
            goto do_string_index;
        case INDEX_op_x86_pcmpestri_vec:
            opc_new = INDEX_op_x86_pcmpestri_index_vec;
        do_string_index:
            // Flags nobody reads: the form without them (the host reads
            // its flags back through the stack, slowly).
            if (arg_temp(op->args[1])->state == TS_DEAD &&
                arg_temp(op->args[0])->state != TS_DEAD &&
                tcg_op_supported(opc_new, (TCGType)TCGOP_TYPE(op), 0)) {
                op->opc = opc = opc_new;
                for (int i = 1; i < tcg_op_defs[opc].nb_args; i++) {
                    op->args[i] = op->args[i + 1];
                }
            }
            goto do_remove_test;

        case INDEX_op_addco:
            if (s->carry_live) {
                goto do_not_remove;
            }
            op->opc = opc = INDEX_op_add;
            goto do_remove_test;
        case INDEX_op_addcio:
            if (s->carry_live) {
                goto do_not_remove;
            }
            op->opc = opc = INDEX_op_addci;
            goto do_remove_test;
        case INDEX_op_subbio:
            if (s->carry_live) {
                goto do_not_remove;
            }
            op->opc = opc = INDEX_op_subbi;
            goto do_remove_test;
        case INDEX_op_subbo:
            if (s->carry_live) {
                goto do_not_remove;
            }
            ts = arg_temp(op->args[2]);
            if (ts->kind == TEMP_CONST) {
                TCGTemp *c = tcg_constant_internal((TCGType)TCGOP_TYPE(op), -ts->val);
                la_new_constant(s, c, &nb_temps);
                op->opc = opc = INDEX_op_add;
                op->args[2] = temp_arg(c);
            } else {
                op->opc = opc = INDEX_op_sub;
            }
            goto do_remove_test;
        case INDEX_op_addc1o:
        case INDEX_op_subb1o: {
            if (s->carry_live) {
                goto do_not_remove;
            }
            // a + b + 1 as two adds, a - b - 1 as a sub and an add of -1.
            bool add = opc == INDEX_op_addc1o;
            TCGType type = (TCGType)TCGOP_TYPE(op);
            TCGOp *op2 = tcg_op_insert_before(s, op, add ? INDEX_op_add : INDEX_op_sub, type, 3);
            op2->args[0] = op->args[0];
            op2->args[1] = op->args[1];
            op2->args[2] = op->args[2];
            TCGTemp *c = tcg_constant_internal(type, add ? 1 : -1);
            la_new_constant(s, c, &nb_temps);
            op->opc = opc = INDEX_op_add;
            op->args[1] = op->args[0];
            op->args[2] = temp_arg(c);
            // The inserted op is visited next.
            op_prev = op2;
            goto do_remove_test;
        }

        default:
        do_remove_test:
            def = &tcg_op_defs[opc];
            nb_iargs = def->nb_iargs;
            nb_oargs = def->nb_oargs;
            if (!(def->flags & TCG_OPF_SIDE_EFFECTS) && nb_oargs != 0) {
                for (int i = 0; i < nb_oargs; i++) {
                    if (arg_temp(op->args[i])->state != TS_DEAD) {
                        goto do_not_remove;
                    }
                }
                goto do_remove;
            }
            goto do_not_remove;

        do_remove:
            tcg_op_remove(s, op);
            break;

        do_not_remove:
            def = &tcg_op_defs[opc];
            nb_iargs = def->nb_iargs;
            nb_oargs = def->nb_oargs;

            for (int i = 0; i < nb_oargs; i++) {
                ts = arg_temp(op->args[i]);
                if (i < 2) {
                    op->output_pref[i] = *la_temp_pref(ts);
                }
                if (ts->state & TS_DEAD) {
                    arg_life |= DEAD_ARG << i;
                }
                if (ts->state & TS_MEM) {
                    arg_life |= SYNC_ARG << i;
                }
                ts->state = TS_DEAD;
                la_reset_pref(ts);
                la_mark_dead(s, &la, ts);
            }

            if (def->flags & TCG_OPF_BB_EXIT) {
                if (!after_exit || la.all) {
                    la_func_end(s, &la, nb_globals, nb_temps);
                }
                at_exit = nb_oargs + nb_iargs == 0;
            } else if (def->flags & TCG_OPF_COND_BRANCH) {
                la_bb_sync(s, &la, nb_globals, nb_temps);
            } else if (def->flags & TCG_OPF_BB_END) {
                la_bb_end(s, &la, nb_globals, nb_temps);
            } else if (def->flags & TCG_OPF_SIDE_EFFECTS) {
                if (!s->reference_shape && tcg_op_is_guest_memop(opc)) {
                    la_memop_globals(s, &la, op, nb_globals, nb_oargs);
                    la_memop_pinned(s, &la, nb_globals, nb_temps);
                } else {
                    la_global_sync(s, nb_globals);
                }
                if (def->flags & TCG_OPF_CALL_CLOBBER) {
                    la_cross_call(s, &la, nb_globals, nb_temps);
                }
            }

            for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
                ts = arg_temp(op->args[i]);
                if (ts->state & TS_DEAD) {
                    arg_life |= DEAD_ARG << i;
                }
            }
            if (def->flags & TCG_OPF_CARRY_OUT) {
                s->carry_live = false;
            }
            for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
                ts = arg_temp(op->args[i]);
                la_mark_live(s, &la, ts);
                if (ts->state & TS_DEAD) {
                    *la_temp_pref(ts) = tcg_target_available_regs[ts->type];
                    ts->state &= ~TS_DEAD;
                }
            }
            if (def->flags & TCG_OPF_CARRY_IN) {
                s->carry_live = true;
            }

            switch (opc) {
            case INDEX_op_mov:
            case INDEX_op_mov_vec:
                if (IS_DEAD_ARG(1)) {
                    *la_temp_pref(arg_temp(op->args[0])) = *la_temp_pref(arg_temp(op->args[1]));
                }
                break;
            default:
                if (def->flags & TCG_OPF_NOT_PRESENT) {
                    break;
                }
                args_ct = opcode_args_ct(opc, (TCGType)TCGOP_TYPE(op), TCGOP_FLAGS(op));
                for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
                    const TCGArgConstraint *ct = &args_ct[i];
                    TCGRegSet set, *pset;

                    ts = arg_temp(op->args[i]);
                    pset = la_temp_pref(ts);
                    set = *pset;

                    set &= ct->regs;
                    if (ct->ialias) {
                        set &= ct->alias_index < 2 ? op->output_pref[ct->alias_index] : 0;
                    }
                    if (set == 0) {
                        set = ct->regs;
                    }
                    *pset = set;
                }
                break;
            }
            break;
        }
        op->life = arg_life;
    }
}

// ---- Pass 2 ----------------------------------------------------------

bool liveness_pass_2(TCGContext *s)
{
    int nb_globals = s->nb_globals;
    int nb_temps;
    bool changes = false;
    TCGOp *op, *op_next;

    for (int i = 0; i < nb_globals; ++i) {
        TCGTemp *its = &s->temps[i];
        if (its->indirect_reg) {
            TCGTemp *dts = tcg_temp_new_internal((TCGType)its->base_type, TEMP_EBB);
            dts->type = its->type;
            dts->base_type = its->base_type;
            dts->temp_subindex = its->temp_subindex;
            its->state_ptr = dts;
        } else {
            its->state_ptr = nullptr;
        }
        its->state = TS_DEAD;
    }
    nb_temps = s->nb_temps;
    for (int i = nb_globals; i < nb_temps; ++i) {
        s->temps[i].state_ptr = nullptr;
        s->temps[i].state = TS_DEAD;
    }

    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        TCGLifeData arg_life = op->life;
        int nb_iargs, nb_oargs;
        TCGTemp *arg_ts, *dir_ts;

        if (opc == INDEX_op_call) {
            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);
        } else {
            nb_iargs = tcg_op_defs[opc].nb_iargs;
            nb_oargs = tcg_op_defs[opc].nb_oargs;
        }

        for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
            arg_ts = arg_temp(op->args[i]);
            dir_ts = (TCGTemp *)arg_ts->state_ptr;
            if (dir_ts && arg_ts->state == TS_DEAD) {
                TCGOp *lop = tcg_op_insert_before(s, op, INDEX_op_ld, (TCGType)arg_ts->type, 3);
                lop->args[0] = temp_arg(dir_ts);
                lop->args[1] = temp_arg(arg_ts->mem_base);
                lop->args[2] = arg_ts->mem_offset;
                arg_ts->state = TS_MEM;
            }
        }
        for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
            arg_ts = arg_temp(op->args[i]);
            dir_ts = (TCGTemp *)arg_ts->state_ptr;
            if (dir_ts) {
                op->args[i] = temp_arg(dir_ts);
                changes = true;
                if (IS_DEAD_ARG(i)) {
                    arg_ts->state = TS_DEAD;
                }
            }
        }

        if (opc == INDEX_op_mov) {
            arg_ts = arg_temp(op->args[0]);
            dir_ts = (TCGTemp *)arg_ts->state_ptr;
            if (dir_ts) {
                op->args[0] = temp_arg(dir_ts);
                changes = true;
                arg_ts->state = 0;
                if (NEED_SYNC_ARG(0)) {
                    TCGOp *sop = tcg_op_insert_after(s, op, INDEX_op_st, (TCGType)arg_ts->type, 3);
                    TCGTemp *out_ts = dir_ts;
                    if (IS_DEAD_ARG(0)) {
                        out_ts = arg_temp(op->args[1]);
                        arg_ts->state = TS_DEAD;
                        tcg_op_remove(s, op);
                    } else {
                        arg_ts->state = TS_MEM;
                    }
                    sop->args[0] = temp_arg(out_ts);
                    sop->args[1] = temp_arg(arg_ts->mem_base);
                    sop->args[2] = arg_ts->mem_offset;
                }
            }
        } else {
            for (int i = 0; i < nb_oargs; i++) {
                arg_ts = arg_temp(op->args[i]);
                dir_ts = (TCGTemp *)arg_ts->state_ptr;
                if (!dir_ts) {
                    continue;
                }
                op->args[i] = temp_arg(dir_ts);
                changes = true;
                arg_ts->state = 0;
                if (NEED_SYNC_ARG(i)) {
                    TCGOp *sop = tcg_op_insert_after(s, op, INDEX_op_st, (TCGType)arg_ts->type, 3);
                    sop->args[0] = temp_arg(dir_ts);
                    sop->args[1] = temp_arg(arg_ts->mem_base);
                    sop->args[2] = arg_ts->mem_offset;
                    arg_ts->state = TS_MEM;
                }
                if (IS_DEAD_ARG(i)) {
                    arg_ts->state = TS_DEAD;
                }
            }
        }
    }
    return changes;
}
