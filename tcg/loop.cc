// Guest globals kept in host registers across a self loop's back edge.
//
// A block whose jump slot chains back to its own start runs its loop as
// block entry, body, slot, block entry again: every pass loads the guest
// registers it reads from env, and each of those loads waits for the store
// the same block made on its pass before (a loop-carried chain through
// memory, the bulk of the time of such loops).  Here the globals the loop
// reads take reserved host registers for the whole block instead: they are
// loaded once before a loop head placed ahead of the stop and
// instruction-count check, and the slot, once the run-time has chained it
// back to this very block, enters at the loop head (tb_add_jump).  The
// registers are stored before every way out of the block but the back
// edge: the slot is never chained to anything but this block's loop head,
// and unchained it falls through to its exit_tb, which stores them.  So
// env holds the guest registers whenever the vCPU is out of the loop (an
// exit, a fault, the stop check), not while it runs round it: nothing may
// read a running vCPU's guest registers from env.  The check still runs on
// every pass, and anything that unlinks the slot (invalidation, a flush)
// sends the next pass through the block's start and its loads again.
// Where the back edge is a conditional branch to the slot alone, that
// branch is the slot (lone_edge_label): its displacement is what chaining
// patches, to the loop head, and what unlinking resets, to the slot's exit.
//
// What this relies on:
// - Guest state in env is read only where the block leaves or calls out.
//   The slow path of a guest access stores every pinned register from the
//   access's record before it calls out, so a fault, watchpoint or device
//   access sees env complete; when the helper returns, the call-saved
//   registers are intact and the others come back from env (see the last
//   point).  An exception raised there restores only
//   what the instruction-start data gives, as in the reference shape.
// - A call that only leads to an exit (the jump cache's miss lookup of a
//   goto_ptr, say) is not one of the loop's: like the calls of a first
//   pass, it leaves the block the call-clobbered registers too, stored
//   before it and loaded after it (around_call), so that the stores
//   before the exit find them as the guest left them.
// - A helper call is trusted to do what its flags say, as liveness trusts
//   them in either shape: one that reads no globals (the flag helpers, the
//   x87 arithmetic, most of the arithmetic ones) neither reads nor writes
//   a guest register in env nor leaves the block by a long jump, so the
//   pinned registers simply stay across it; one that may read them (an
//   exception it raises reads them too) gets them stored before it; one
//   that may also write them gets them loaded again after it.  The pinned
//   registers of a block with calls are the call-saved ones only (R12-R15),
//   so that a call leaves them intact.  A global a call returns its result
//   in is never pinned (the call's result arrives in RAX).
// - The block touches a pinned global's env slot through no op other than
//   the global itself (an op with env as an operand outside the plain
//   loads and stores of a known offset makes the block keep its shape).
// - No global the translator discards is kept: the reference leaves its
//   env slot as it was, which the pinned register would not.  (The
//   discards liveness adds after an access only say that a value is dead;
//   a pinned register ignores them.)
// - It runs after liveness, so that calls and ops liveness removes do not
//   stop it, and liveness runs again on the result.
// - The registers are never the single register of a constraint nor a
//   scratch register of the back end; the prologue saves the call-saved
//   ones, and an access's slow path loads the others again from env after
//   its helper returns, which leaves the guest registers as they were.
#include "tcg/tcg.h"

#include "tcg/helper-info.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-liveness.h"
#include "tcg/x86_64/tcg-target.h"

namespace
{

// R10, R11, R8 and R9 are call-clobbered: an access's slow path loads
// them again after its helper.  None of loop_regs is the single register
// of any constraint, nor a scratch register of the probe (RCX, RDX) or of
// a slow path (whose helper arguments are all read before any is written,
// and whose vector data words take two of RAX, RDX and RCX).  What is
// left to the allocator then: RAX, RCX, RDX, RSI, RDI, which every
// constraint can be met from, and RBX, the one call-saved register left
// for the changed globals a loop does not pin to live in across an access
// (the discarded flag words, and a global with too few uses).
constexpr TCGReg loop_regs[] = {TCG_REG_R12, TCG_REG_R13, TCG_REG_R14, TCG_REG_R15,
                                TCG_REG_R10, TCG_REG_R11, TCG_REG_R8,  TCG_REG_R9};
constexpr int max_pinned = sizeof(loop_regs) / sizeof(loop_regs[0]);
// The call-saved ones, first in loop_regs: all a block with calls may use.
constexpr int max_pinned_with_calls = 4;
// What every block without calls may pin.  The rest of loop_regs go only
// where the body's own values leave the allocator the registers it needs
// (see pin_limit).
constexpr int base_pinned = 6;
// The general registers the allocator hands out at all (RSP and env
// apart), and what an op needs beyond the body's own live values: the
// probe's two scratch registers and one for a global it reads that is
// not pinned (or the copy of a pinned input it overwrites).
constexpr int general_regs = 14;
constexpr int allocator_slack = 3;

int type_size(TCGType type)
{
    return type == TCG_TYPE_I32 ? 4 : 8;
}

struct Candidate {
    int reads = 0;
    int uses = 0;
    bool excluded = false;
};

// A call's part in the choice: its inputs count as reads (env among them
// is the helper's own argument, not an access of a known slot), and the
// globals it returns its results in are left out.
void note_call(TCGContext *s, TCGOp *op, Candidate *cand)
{
    const int ng = s->nb_globals;
    int nb_oargs, nb_iargs;
    tcg_op_counts(op, &nb_oargs, &nb_iargs);
    for (int a = 0; a < nb_oargs + nb_iargs; a++) {
        size_t i = temp_idx(arg_temp(op->args[a]));
        if ((int)i >= ng) {
            continue;
        }
        if (a < nb_oargs) {
            cand[i].excluded = true;
        } else {
            cand[i].uses++;
            cand[i].reads++;
        }
    }
}

// What a call needs of the pinned registers, in liveness's own terms: a
// call that reads no globals nothing, one that writes none their stores
// before it, any other their stores before and their loads after it (none
// after a call that never returns).
//
// A call-clobbered register is kept only across the calls of a loop's first
// pass (see pin_limit): stored before the call and loaded again after it,
// whatever the call's flags.
void around_call(TCGContext *s, TCGOp *call, TCGTemp *const *pinned, int n)
{
    unsigned flags = tcg_call_info(call)->flags;
    bool reads = !(flags & TCG_CALL_NO_READ_GLOBALS);
    bool writes = reads && !(flags & TCG_CALL_NO_WRITE_GLOBALS);
    bool returns = !(flags & TCG_CALL_NO_RETURN);
    auto clobbered = [&](int k) {
        return tcg_regset_test_reg(tcg_target_call_clobber_regs, pinned[k]->reg);
    };
    TCGTemp *env = tcgv_ptr_temp(tcg_env);
    for (int k = 0; k < n; k++) {
        if (!reads && !(returns && clobbered(k))) {
            continue;
        }
        TCGOp *st = tcg_op_insert_before(s, call, INDEX_op_st, (TCGType)pinned[k]->type, 3);
        st->args[0] = temp_arg(pinned[k]);
        st->args[1] = temp_arg(env);
        st->args[2] = pinned[k]->mem_offset;
    }
    if (!returns) {
        return;
    }
    for (int k = n - 1; k >= 0; k--) {
        if (!writes && !clobbered(k)) {
            continue;
        }
        TCGOp *ld = tcg_op_insert_after(s, call, INDEX_op_ld, (TCGType)pinned[k]->type, 3);
        ld->args[0] = temp_arg(pinned[k]);
        ld->args[1] = temp_arg(env);
        ld->args[2] = pinned[k]->mem_offset;
    }
}

// Which ops may run on a pass of the loop, by their place in the block:
// those from which the self slot can be reached.  Backwards: the self
// slot reaches it, any other exit does not, a conditional branch does
// where its way on or its label does; a branch to a label not yet seen
// (one back into the block) and any other op that ends a stretch are
// taken to reach it.
bool *ops_on_pass(TCGContext *s, int n)
{
    bool *on = (bool *)tcg_malloc(n > 0 ? n : 1);
    bool *label_on = (bool *)tcg_malloc(s->nb_labels > 0 ? s->nb_labels : 1);
    bool *label_seen = (bool *)tcg_malloc(s->nb_labels > 0 ? s->nb_labels : 1);
    memset(label_seen, 0, s->nb_labels > 0 ? s->nb_labels : 1);
    auto reaches = [&](TCGLabel *l) { return !label_seen[l->id] || label_on[l->id]; };
    bool reach = false;
    int i = n;
    TCGOp *op;
    ZTAILQ_FOREACH_REVERSE(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        switch (opc) {
        case INDEX_op_goto_tb:
            reach = (int)op->args[0] == s->self_loop_jump;
            break;
        case INDEX_op_exit_tb:
        case INDEX_op_goto_ptr:
            reach = false;
            break;
        case INDEX_op_br:
            reach = reaches(arg_label(op->args[0]));
            break;
        case INDEX_op_brcond:
            reach = reach || reaches(arg_label(op->args[3]));
            break;
        case INDEX_op_set_label: {
            TCGLabel *l = arg_label(op->args[0]);
            label_seen[l->id] = true;
            label_on[l->id] = reach;
            break;
        }
        default:
            reach |= (tcg_op_defs[opc].flags & (TCG_OPF_BB_END | TCG_OPF_COND_BRANCH)) != 0;
            break;
        }
        on[--i] = reach;
    }
    return on;
}

// The most values of the block's own (not globals, not constants) live at
// once in general registers on a pass of the loop, from liveness's
// dead-argument bits: a value is live from the op that writes it to the op
// that reads it last.  The ways out alone do not count: the pinned
// registers are stored there, and what the lookup of a goto_ptr keeps live
// the allocator may spill; on a pass nothing of theirs is live.
int body_pressure(TCGContext *s)
{
    const int ng = s->nb_globals;
    const int nt = s->nb_temps;
    bool *live = (bool *)tcg_malloc(nt > ng ? nt - ng : 1);
    memset(live, 0, nt > ng ? nt - ng : 1);
    int n = 0;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        n++;
    }
    const bool *on_pass = ops_on_pass(s, n);
    int now = 0, most = 0, i = -1;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        i++;
        if (op->opc == INDEX_op_discard || op->opc == INDEX_op_insn_start ||
            op->opc == INDEX_op_set_label) {
            continue;
        }
        TCGLifeData arg_life = op->life;
        int nb_oargs, nb_iargs;
        tcg_op_counts(op, &nb_oargs, &nb_iargs);
        auto own = [&](TCGTemp *ts) {
            return (int)temp_idx(ts) >= ng && (ts->kind == TEMP_EBB || ts->kind == TEMP_TB) &&
                   (ts->base_type == TCG_TYPE_I32 || ts->base_type == TCG_TYPE_I64);
        };
        for (int a = nb_oargs; a < nb_oargs + nb_iargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            if (own(ts) && !live[temp_idx(ts) - ng]) {
                // Read before any write here: live from the block's start.
                live[temp_idx(ts) - ng] = true;
                now++;
            }
        }
        most = on_pass[i] && now > most ? now : most;
        for (int a = nb_oargs; a < nb_oargs + nb_iargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            if (own(ts) && IS_DEAD_ARG(a) && live[temp_idx(ts) - ng]) {
                live[temp_idx(ts) - ng] = false;
                now--;
            }
        }
        for (int a = 0; a < nb_oargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            if (own(ts) && !IS_DEAD_ARG(a) && !live[temp_idx(ts) - ng]) {
                live[temp_idx(ts) - ng] = true;
                now++;
            }
        }
        most = on_pass[i] && now > most ? now : most;
    }
    return most;
}

// The translator writes a result to a temporary and moves it to the
// guest register (op t, ...; mov reg, t).  Where the move is the
// temporary's last use, the op writes the pinned register itself, which
// spares the allocator a scratch register and the move.  Nothing runs
// between the two, so the register changes at the same point of the
// guest's instruction; the op is one that cannot fault or call out, and
// no guest access, whose slow path must store the old value, is ever one.
void coalesce_pinned_moves(TCGContext *s)
{
    const int ng = s->nb_globals;
    TCGOp *op, *op_next;
    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        if (op->opc != INDEX_op_mov) {
            continue;
        }
        TCGTemp *dst = arg_temp(op->args[0]);
        TCGTemp *src = arg_temp(op->args[1]);
        TCGOp *prev = ZTAILQ_PREV(op, link);
        TCGLifeData arg_life = op->life;
        if (!dst->loop_pinned || !IS_DEAD_ARG(1) || !prev || (int)temp_idx(src) < ng ||
            (src->kind != TEMP_EBB && src->kind != TEMP_TB) || src->loop_pinned ||
            TCGOP_TYPE(prev) != TCGOP_TYPE(op) || TCGOP_TYPE(op) != dst->type) {
            continue;
        }
        const TCGOpDef *def = &tcg_op_defs[prev->opc];
        if (def->nb_oargs != 1 || arg_temp(prev->args[0]) != src ||
            (def->flags & (TCG_OPF_BB_END | TCG_OPF_COND_BRANCH | TCG_OPF_CALL_CLOBBER |
                           TCG_OPF_SIDE_EFFECTS | TCG_OPF_VECTOR)) ||
            prev->opc == INDEX_op_call || tcg_op_is_guest_memop((TCGOpcode)prev->opc)) {
            continue;
        }
        prev->args[0] = temp_arg(dst);
        tcg_op_remove(s, op);
    }
}

// How many globals the block may pin: the call-saved registers only with
// calls, otherwise loop_regs as far as the body's values leave the
// allocator the registers it needs besides them.
//
// Calls before a loop head the translator placed run on the first pass
// only: those leave the block the registers a block without calls gets,
// the call-clobbered ones stored before each such call and loaded after
// it; but R8 and R9 where such a call has a fifth argument (they carry a
// helper's fifth and sixth).
int pin_limit(TCGContext *s, bool has_call, bool wide_first_pass_call)
{
    if (has_call) {
        return max_pinned_with_calls;
    }
    int room = general_regs - allocator_slack - body_pressure(s);
    int most = wide_first_pass_call ? base_pinned : max_pinned;
    return room < base_pinned ? base_pinned : room > most ? most : room;
}

// The label right before the self slot SELF that one conditional branch
// alone goes to, or null.  Nothing is emitted between the label and the
// slot's jump, so that branch may go where the slot goes instead: the
// head while the slot is chained to this block, the slot's exit (which
// stores the kept registers) once it is unchained.
TCGLabel *lone_edge_label(TCGOp *self)
{
    TCGOp *prev = ZTAILQ_PREV(self, link);
    if (!prev || prev->opc != INDEX_op_set_label) {
        return nullptr;
    }
    TCGLabel *l = arg_label(prev->args[0]);
    const TCGLabelUse *use = l->branches;
    if (!use || use->next || use->op->opc != INDEX_op_brcond) {
        return nullptr;
    }
    return l;
}

} // namespace

bool tcg_loop_call_leads_to_exit(const TCGContext *s, const TCGOp *call)
{
    for (const TCGOp *op = ZTAILQ_NEXT(call, link); op; op = ZTAILQ_NEXT(op, link)) {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (opc == INDEX_op_exit_tb || opc == INDEX_op_goto_ptr) {
            return true;
        }
        if (opc == INDEX_op_goto_tb) {
            return (int)op->args[0] != s->self_loop_jump;
        }
        if (opc == INDEX_op_set_label ||
            (tcg_op_defs[opc].flags & (TCG_OPF_BB_END | TCG_OPF_COND_BRANCH))) {
            return false;
        }
    }
    return false;
}

TCGRegSet tcg_loop_pin_regs()
{
    TCGRegSet set = 0;
    for (TCGReg r : loop_regs) {
        tcg_regset_set_reg(set, r);
    }
    return set;
}

void tcg_note_loop_discards(TCGContext *s)
{
    s->loop_discarded = nullptr;
    if (s->reference_shape || s->self_loop_jump < 0) {
        return;
    }
    bool *d = (bool *)tcg_malloc(s->nb_globals);
    memset(d, 0, s->nb_globals);
    TCGOp *op;
    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        if (op->opc == INDEX_op_discard) {
            size_t i = temp_idx(arg_temp(op->args[0]));
            if ((int)i < s->nb_globals) {
                d[i] = true;
            }
        }
    }
    s->loop_discarded = d;
}

bool tcg_pin_loop_globals(TCGContext *s)
{
    s->loop_head_label = nullptr;
    s->loop_edge_label = nullptr;
    s->loop_pinned_regs = 0;
    if (!s->loop_discarded) {
        return false;
    }
    TCGTemp *env = tcgv_ptr_temp(tcg_env);
    const int ng = s->nb_globals;
    Candidate *cand = (Candidate *)tcg_malloc(sizeof(Candidate) * ng);
    for (int i = 0; i < ng; i++) {
        cand[i] = Candidate{};
        cand[i].excluded = !tcg_global_kept_across_memop(&s->temps[i]) ||
                           s->temps[i].mem_base != env || s->loop_discarded[i];
    }

    // Backwards, so that the ops that only lead to an exit are known: a
    // global used there alone (eip, which only the exits advance) would
    // take a register for nothing on the passes.  Any label or branch ends
    // such a stretch: what comes before may go round the loop.
    TCGOp *op, *op_next, *self = nullptr;
    bool has_call = false, wide_first_pass_call = false, in_first_pass = false;
    bool exit_tail = false;
    ZTAILQ_FOREACH_REVERSE(op, &s->ops, link)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        switch (opc) {
        case INDEX_op_call: {
            // A call that only leads to an exit runs once per way out, as
            // one before the loop head runs once per entry: neither needs
            // the pinned registers to survive it (see pin_limit).
            note_call(s, op, cand);
            bool once = in_first_pass || tcg_loop_call_leads_to_exit(s, op);
            has_call |= !once;
            wide_first_pass_call |= once && TCGOP_CALLI(op) > 4;
            continue;
        }
        case INDEX_op_goto_tb:
            if ((int)op->args[0] == s->self_loop_jump) {
                self = op;
                exit_tail = false;
            } else {
                exit_tail = true;
            }
            continue;
        case INDEX_op_exit_tb:
        case INDEX_op_goto_ptr:
            exit_tail = true;
            continue;
        case INDEX_op_discard:
        case INDEX_op_insn_start:
            continue;
        case INDEX_op_set_label:
            exit_tail = false;
            in_first_pass |= s->loop_head_given && arg_label(op->args[0]) == s->loop_head_given;
            continue;
        default:
            break;
        }
        if (tcg_op_defs[opc].flags & (TCG_OPF_BB_END | TCG_OPF_COND_BRANCH)) {
            exit_tail = false;
        }
        int nb_oargs, nb_iargs;
        tcg_op_counts(op, &nb_oargs, &nb_iargs);
        for (int a = 0; a < nb_oargs + nb_iargs; a++) {
            TCGTemp *ts = arg_temp(op->args[a]);
            if (ts == env && opc == INDEX_op_brcond) {
                // The value of env compared (an exit's inline cache checking
                // which vCPU filled it): no access of env's slots.
                continue;
            }
            if (ts == env) {
                intptr_t size = tcg_env_access_size(op);
                if (size == 0 || a != 1) {
                    return false;
                }
                // Any global overlapping the access keeps its slot in env.
                // A scalar access is only as wide as itself: the block's env
                // words below env's start (the exit's jump cache, the stop
                // flag) leave the guest registers after them free to keep.
                intptr_t lo = (intptr_t)op->args[2], hi = lo + size;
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
                cand[i].uses += !exit_tail;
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
    const int limit = pin_limit(s, has_call, wide_first_pass_call);
    for (; n < limit; n++) {
        int best = -1;
        for (int i = 0; i < ng; i++) {
            if (!cand[i].excluded && cand[i].reads > 0 && cand[i].uses > 0 &&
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
    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        if (opc == INDEX_op_set_label || opc == INDEX_op_insn_start) {
            continue;
        }
        if (opc == INDEX_op_discard) {
            // Only liveness's own, after an access (the translator's keep
            // their global out): a pinned register is never dropped.
            TCGTemp *ts = arg_temp(op->args[0]);
            if ((int)temp_idx(ts) < ng && ts->state_ptr) {
                tcg_op_remove(s, op);
            }
            continue;
        }
        if (opc == INDEX_op_exit_tb || opc == INDEX_op_goto_ptr || opc == INDEX_op_goto_tb) {
            // The back edge carries the registers on: the slot only ever
            // chains to this block's loop head, and unchained it falls
            // through to the exit_tb, which stores them.
            if (op != self) {
                insert_stores(op);
            }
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
        if (opc == INDEX_op_call) {
            around_call(s, op, pinned, n);
        }
    }
    for (int k = 0; k < n; k++) {
        globals[k]->state_ptr = nullptr;
    }
    coalesce_pinned_moves(s);

    // The loads, then the loop head, ahead of everything the block does.
    TCGOp *first = ZTAILQ_FIRST(&s->ops);
    for (int k = 0; k < n; k++) {
        TCGOp *ld = tcg_op_insert_before(s, first, INDEX_op_ld, (TCGType)pinned[k]->type, 3);
        ld->args[0] = temp_arg(pinned[k]);
        ld->args[1] = temp_arg(env);
        ld->args[2] = pinned[k]->mem_offset;
    }
    if (s->loop_head_given) {
        // After the first pass the translator placed ahead of the loop.
        s->loop_head_label = s->loop_head_given;
    } else {
        s->loop_head_label = gen_new_label();
        TCGOp *head = tcg_op_insert_before(s, first, INDEX_op_set_label, TCG_TYPE_I32, 1);
        head->args[0] = label_arg(s->loop_head_label);
    }
    s->loop_edge_label = lone_edge_label(self);
    return true;
}
