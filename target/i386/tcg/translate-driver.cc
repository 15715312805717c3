// The translation driver: block start, the per-instruction flow (decode,
// checks, operand load, emitter, write-back, condition codes), the restart
// that ends a block before an instruction crossing its page, and every way
// a block ends (the end-of-block sequence and direct, chained jumps).
#include <cassert>
#include <cstddef>

#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/jump-ic.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op-ldst.h"

static DisasContext *to_dc(DisasContextBase *dcbase)
{
    static_assert(offsetof(DisasContext, base) == 0);
    return reinterpret_cast<DisasContext *>(dcbase);
}

static uint8_t x86_translator_ldub(DisasContext *s, CPUX86State *env, target_ulong addr)
{
    return translator_ldub(env, &s->base, addr);
}

void x86_init_disas(DisasContext *s, CPUX86State *env, uint32_t flags, target_ulong cs_base)
{
    s->env = env;
    s->flags = flags;
    s->cs_base = cs_base;
    s->pc_save = (target_ulong)s->base.pc_next;
    s->cpl = flags & HF_CPL_MASK;
    s->iopl = (flags >> HF_IOPL_SHIFT) & 3;
    assert(!(flags & HF_CS64_MASK) && "CODE64(dc) == ((flags & HF_CS64_MASK) != 0)");
    assert(!(flags & HF_LMA_MASK) && "LMA(dc) == ((flags & HF_LMA_MASK) != 0)");
    s->cc_op = CC_OP_DYNAMIC;
    s->cc_op_dirty = false;
    s->carry_op = s->carry_insn_start = nullptr;
    s->carry_value_ops[0] = s->carry_value_ops[1] = nullptr;
    s->carry_value = nullptr;
    s->likely_cc_op =
        s->head_likely != CC_OP_DYNAMIC ? s->head_likely : x86_entry_likely_cc_op(env);
    for (TCGv_vec &x : s->xmm_cache) {
        x = nullptr;
    }
    s->xmm_cache_valid = s->xmm_cache_dirty = 0;
    s->xmm_cache_insn = false;
    s->mem_index = x86_cpu_mmu_index(env);
    s->cpuid_features = (int)env->features[FEAT_1_EDX];
    s->cpuid_ext_features = (int)env->features[FEAT_1_ECX];
    s->cpuid_ext2_features = (int)env->features[FEAT_8000_0001_EDX];
    s->cpuid_ext3_features = (int)env->features[FEAT_8000_0001_ECX];
    s->cpuid_7_0_ebx_features = (int)env->features[FEAT_7_0_EBX];
    s->cpuid_7_0_ecx_features = (int)env->features[FEAT_7_0_ECX];
    s->cpuid_7_1_eax_features = (int)env->features[FEAT_7_1_EAX];
    s->cpuid_xsave_features = (int)env->features[FEAT_XSAVE];
    // "GenuineIntel" in the vendor words EBX, EDX, ECX.
    s->vendor_intel = env->cpuid_vendor1 == 0x756e6547 && env->cpuid_vendor2 == 0x49656e69 &&
                      env->cpuid_vendor3 == 0x6c65746e;
    uint32_t cflags = s->base.tb ? s->base.tb->cflags : 0;
    s->jmp_opt =
        !(cflags & CF_NO_CHAIN) && !(flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK | HF_RF_MASK));
    s->T0 = tcg_temp_new_i32();
    s->T1 = tcg_temp_new_i32();
    s->A0 = tcg_temp_new_i32();
    s->cc_srcT = nullptr;
    s->temps_seen_op = nullptr;
    s->eob_key_changed = false;
    s->nb_joins = 0;
    s->nb_kept = 0; // join_cut is the caller's
    s->nb_side = 0;
    s->join_stop = false;
    s->fall_dead = false;
    s->goto_tb_used = 0;
    s->frame_end = DisasContext::FRAME_NONE;
    if (!s->ldub_code) {
        s->ldub_code = x86_translator_ldub;
    }
    assert(s->ldub_code && "a code reader");
}

void i386_tr_init_disas_context(DisasContextBase *dcbase, CPUState *cpu)
{
    DisasContext *s = to_dc(dcbase);
    X86CPU *xcpu = X86_CPU(cpu);
    x86_init_disas(s, &xcpu->env, s->base.tb->flags, (target_ulong)s->base.tb->cs_base);
}

void i386_tr_tb_start(DisasContextBase *, CPUState *) {}

// ---- Forward jumps kept inside the block ---------------------------------------
//
// In the faster shape a conditional jump a short way ahead on the block's
// page does not end the block: its taken edge branches to a label that is
// placed where the translation reaches the target instruction, and the
// fall-through is translated on.  What this relies on:
// - Every edge into the label agrees on what the translator knows
//   statically.  The jump stores a pending cc_op before it branches; the
//   fall-through stores its own at the label and empties the XMM cache (the
//   jump's edge has it empty: a jump never runs on it).  When both edges
//   know the same kind from the same values (cc_srcT the same temporary),
//   the kind stays known; otherwise it becomes the one env holds.  The
//   block-key state (flags, jmp_opt, whether the key changed) only changes
//   in instructions that end the block, so it agrees; were it to differ,
//   the block ends before the target instead.
// - The restore data stay right: the translation is still one pass in
//   guest order, so the instruction-start records are in host-code order
//   and each holds the kind known on every edge into its instruction (the
//   label comes before the target's record).
// - env eip, which position-independent blocks keep lazily (pc_save): the
//   fall-through brings it to the pc the taken edges left it at (a fault's
//   restore needs only its page, the block's own); taken edges that left
//   it at different pcs end the block before the target instead.
// - The instruction count (tb->icount) is what was translated, not what a
//   pass runs: nothing reads it but instruction counting, which keeps the
//   reference's one exit per jump (translator_forward_join_ok), and the
//   restore data, which it sizes.
// - tb->size covers every byte translated, the skipped stretch included,
//   so a write to it invalidates the block; the target is on the block's
//   first page (a block that goes on into the next page keeps no jump
//   there, see below).  Blocks on a page with a breakpoint are one
//   instruction long and keep the reference's exits.
// - A jump whose target the translation does not reach (the block ends
//   first, or the target is inside an instruction) would leave through an
//   exit at the block's end, and most often without a jump slot left: the
//   block is translated again, ending at the first jump that does not join
//   (x86_join_cut), as the reference does.  Such exits remain only as the
//   fallback should the second translation still not reach a target.
// - A look-ahead over the instructions up to the target (stretch_reaches)
//   keeps no jump the translation would plainly not join, so that most
//   such blocks are translated once; it decides nothing else.
// - The JMP that closes a then arm (jcc else; then; jmp end; else: ...)
//   is kept the same way, but only where the instruction after it is a
//   kept jump's target: nothing else reaches that code.  After it no code
//   runs on the fall-through's state (fall_dead), so the next join takes
//   the state its edges agree on instead of merging the fall-through, and
//   a block that ends before that join leaves through the joins' exits
//   alone.  The JMP stores a pending cc_op before it branches, as a
//   conditional jump does.

// The emitters of instructions that always end the block they are in
// (a repeated string instruction too: its loop ends the block).
static bool ends_every_block(X86GenFunc gen, uint16_t prefix)
{
    static const X86GenFunc enders[] = {
        gen_RET,    gen_RETF,    gen_IRET,   gen_CALL, gen_CALL_m,   gen_JMP_m,   gen_CALLF,
        gen_JMPF,   gen_CALLF_m, gen_JMPF_m, gen_INT,  gen_INT1,     gen_INT3,    gen_HLT,
        gen_PAUSE,  gen_STI,     gen_POPF,   gen_UD,   gen_SYSENTER, gen_SYSEXIT, gen_SYSCALL,
        gen_SYSRET, gen_LDS,     gen_LES,    gen_LSS,  gen_LFS,      gen_LGS,     gen_unbuilt,
    };
    for (X86GenFunc e : enders) {
        if (gen == e) {
            return true;
        }
    }
    static const X86GenFunc strings[] = {gen_MOVS, gen_STOS, gen_LODS, gen_SCAS,
                                         gen_CMPS, gen_INS,  gen_OUTS};
    for (X86GenFunc e : strings) {
        if (gen == e && (prefix & (PFX_REPZ | PFX_REPNZ))) {
            return true;
        }
    }
    return false;
}

static bool is_direct_jump(X86GenFunc gen)
{
    return gen == gen_Jcc || gen == gen_JMP || gen == gen_LOOP || gen == gen_LOOPE ||
           gen == gen_LOOPNE || gen == gen_JCXZ;
}

// The target of a relative jump by DIFF from NEXT, in the operand size
// the jump takes.
static target_ulong jump_target(const DisasContext *s, target_ulong next, target_long diff)
{
    target_ulong mask = s->dflag == MO_16 ? 0xffff : 0xffffffff;
    return ((next + (target_ulong)diff - s->cs_base) & mask) + s->cs_base;
}

// Decodes the instruction at PROBE's pc_next on the probe's context: true
// when it decodes, never ends a block and writes no segment, control or
// debug register (such a write may end the block).
static bool probe_decodes(DisasContext *probe, X86DecodedInsn *d)
{
    return x86_decode_insn(probe, probe->env, d) == X86_DECODE_OK &&
           !ends_every_block(d->e.gen, probe->prefix) && d->op[0].unit != X86_OP_SEG &&
           d->op[0].unit != X86_OP_CR && d->op[0].unit != X86_OP_DR;
}

bool x86_join_lookahead = true;

// Whether a jump kept earlier in the block lands at PC, so that code there
// is reached through its label.
static bool is_open_join_target(const DisasContext *s, target_ulong pc)
{
    for (int i = 0; i < s->nb_joins; i++) {
        if (s->joins[i].pc == pc) {
            return true;
        }
    }
    return false;
}

// Whether the translation can be expected to join the jump to DEST just
// decoded: the instructions from the next one on, read by the decoder on a
// copy of the context (nothing is emitted, the block's own state is
// untouched), fit in the block, decode, hold none that always ends a block,
// and reach DEST and the target of every jump among them on an instruction
// start (a jump among them that did not join would take this one's join
// with it: its target lies past that jump).  Every such jump could be kept:
// forward within reach, a JMP only where the instruction after it is a
// join target.  This is a filter only: what it relies on is that a jump it
// lets through and that still does not join (a block end it does not know,
// such as a write to a control register) gets the block translated again,
// cut at that jump.  Code not in RAM is not read twice: its block is not
// filtered.  A segment, control or debug register write may end the block
// and counts as one that does.
static bool stretch_reaches(const DisasContext *s, target_ulong dest)
{
    if (!x86_join_lookahead || s->base.tb->page_addr[0] == (tb_page_addr_t)-1) {
        return true;
    }
    DisasContext probe = *s;
    probe.base.num_insns = 2; // an instruction that crosses the page stops the probe
    struct {
        target_ulong pc;
        bool reached;
    } opened[8] = {{dest, dest == s->pc}};
    int nb_opened = 1;
    target_ulong end = dest;
    int room = s->base.max_insns - s->base.num_insns - 1; // the last target's own place
    target_ulong pc = s->pc;
    while (pc < end) {
        if (--room < 0) {
            return false;
        }
        probe.base.pc_next = pc;
        X86DecodedInsn d;
        if (!probe_decodes(&probe, &d)) {
            return false;
        }
        target_ulong next = probe.pc;
        if (is_direct_jump(d.e.gen)) {
            target_ulong to = jump_target(&probe, next, (target_long)d.immediate);
            if (to < next || to - next > X86_FORWARD_JOIN_REACH ||
                !translator_is_same_page(&s->base, to)) {
                return false;
            }
            if (d.e.gen == gen_JMP) {
                bool next_joins = is_open_join_target(s, next);
                for (int i = 0; i < nb_opened; i++) {
                    next_joins |= opened[i].pc == next;
                }
                if (!next_joins) {
                    return false;
                }
            }
            if (nb_opened == (int)(sizeof(opened) / sizeof(opened[0]))) {
                return false;
            }
            opened[nb_opened++] = {to, false};
            end = to > end ? to : end;
        }
        pc = next;
        for (int i = 0; i < nb_opened; i++) {
            opened[i].reached |= opened[i].pc == pc;
        }
    }
    for (int i = 0; i < nb_opened; i++) {
        if (!opened[i].reached) {
            return false;
        }
    }
    return true;
}

// ---- A self loop across a page boundary ----------------------------------------
//
// In the faster shape a block whose translation reaches the end of its
// first page may go on into the next page when the code from there on is a
// loop's rest: the block then ends in the direct jump back to its own start
// and becomes a self loop (its registers kept in host registers across the
// back edge, tcg/loop.cc).  The reference ends the block at the page and
// the loop is two blocks.  What this relies on:
// - The block's key holds both pages.  The second is locked and recorded as
//   page_addr[1] once the translation reads it (a last translation that
//   did not read it lets it go); the lookup of a block on two pages checks,
//   without a fault, that the virtual page after the key's still maps to
//   it, and the jump cache forgets the blocks of the page before a flushed
//   page (and does not keep blocks on two pages across a flush of the
//   non-global entries), so a remapped second page is never run from an old
//   block.
// - A block on two pages is never the target of another block's chained
//   jump; the only chain into it is its own back edge (cpu-exec.cc), taken
//   after an entry through the lookup and with nothing in the block that
//   could change a mapping (every such instruction ends a block, so a block
//   that holds one never reaches its back edge).  A mapping changed by
//   another vCPU reaches this one as work that stops it at the loop head.
// - A write to either page invalidates the block: tb->size covers every
//   byte up to the back edge, and the block is listed on both pages.
// - The second page is probed without a fault (translator_may_span_page):
//   a fetch fault there, or code there not in RAM, leaves the block ending
//   at the page, and the fault is the next block's as in the reference.
// - The look-ahead (x86_loop_spans_page) only lets the block go on where
//   the instructions on the next page decode, hold no jump but the back
//   edge and none that always ends a block; a block that goes on and still
//   does not end in its back edge (a block end the look-ahead does not
//   know, such as an I/O instruction or the op limit) is translated again
//   with span_ok off, ending at the page as the reference does.
// - The back edge's goto_tb is allowed (its target is on the first page);
//   every other exit to the second page goes through the lookup.  Jumps
//   kept inside the block stay on its first page.
// - A position-independent block's restore takes the page from env eip,
//   which it keeps lazily: eip is brought to the second page before the
//   first instruction that starts there, so a fault or an exit from a
//   helper on either page restores the right pc.
// - A breakpoint on the second page makes the blocks of the first page one
//   instruction long (check_for_breakpoints), as for a breakpoint on their
//   own page.  Single-stepping, instruction counting, record/replay and
//   plugins keep the reference's blocks.

static uint8_t span_probe_ldub(DisasContext *s, CPUX86State *env, target_ulong addr)
{
    if (translator_is_same_page(&s->base, addr)) {
        return x86_translator_ldub(s, env, addr);
    }
    return s->span_host[addr & ~TARGET_PAGE_MASK];
}

bool x86_on_block_pages(const DisasContext *s, target_ulong addr)
{
    if (translator_is_same_page(&s->base, addr)) {
        return true;
    }
    vaddr next = (s->base.pc_first & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    return s->span_page && ((vaddr)addr & TARGET_PAGE_MASK) == next;
}

// Reads the instructions from FROM on with PROBE, ROOM at most: true when
// each decodes and ends no block (probe_decodes) up to a direct jump back to
// the block's start.  Any other direct jump ends the search with false, but
// with OVER_CONDITIONAL one that is conditional (it may go on as a join or a
// side exit) is read past, and the jump back must be a JMP: a loop whose
// back edge is conditional has a way out of its own, and the exits in its
// body are then often its common ones (a bit decoder's few passes, leaving
// at either bit), where a self loop's entry and exit cost more a pass than
// the reference's chained blocks.
static bool probe_reaches_own_start(DisasContext *probe, target_ulong from, int room,
                                    bool over_conditional)
{
    target_ulong pc = from;
    while (room-- > 0) {
        probe->base.pc_next = pc;
        X86DecodedInsn d;
        if (!probe_decodes(probe, &d)) {
            return false;
        }
        if (is_direct_jump(d.e.gen)) {
            target_ulong to = jump_target(probe, probe->pc, (target_long)d.immediate);
            if (to == (target_ulong)probe->base.pc_first) {
                return !over_conditional || d.e.gen == gen_JMP;
            }
            if (!over_conditional || d.e.gen == gen_JMP) {
                return false;
            }
        }
        pc = probe->pc;
    }
    return false;
}

// Whether the block may go on into the next page from FROM (the first
// instruction that reaches into it), with room for ROOM more
// instructions: read by the decoder on a copy of the context (the next
// page from its host bytes, nothing locked or emitted), every instruction
// up to a direct jump decodes on the two pages, ends no block and writes
// no segment, control or debug register, and that jump goes back to the
// block's start.
static bool x86_loop_spans_page(DisasContext *s, target_ulong from, int room)
{
    if (!s->span_ok || !s->jmp_opt || s->ldub_code != x86_translator_ldub) {
        return false;
    }
    const uint8_t *host = nullptr;
    if (!translator_may_span_page(&s->base, env_cpu_any(s->env), &host)) {
        return false;
    }
    DisasContext probe = *s;
    probe.base.num_insns = 2; // an instruction past the next page stops the probe
    probe.span_page = true;
    probe.span_host = host;
    probe.ldub_code = span_probe_ldub;
    return probe_reaches_own_start(&probe, from, room, false);
}

// What the translator knows here, for an edge that leaves this point.
static X86EdgeState edge_here(const DisasContext *s)
{
    return {s->cc_op, s->cc_srcT, s->pc_save, s->flags, s->jmp_opt, s->eob_key_changed};
}

// Keeps the jump by DIFF inside the block: a conditional one (its branches
// to TAKEN are emitted) or, with UNCONDITIONAL, a JMP (the branch to TAKEN
// is emitted here).  False when the block ends with the jump instead.
static bool keep_forward_jump(DisasContext *s, target_long diff, TCGLabel *taken,
                              bool unconditional = false)
{
    int max = (int)(sizeof(s->joins) / sizeof(s->joins[0]));
    int max_kept = (int)(sizeof(s->kept) / sizeof(s->kept[0]));
    if (!s->jmp_opt || s->nb_joins == max || s->nb_kept == max_kept || s->xmm_cache_valid ||
        s->pc_save == (target_ulong)-1 || (target_ulong)s->base.pc_next >= s->join_cut) {
        return false;
    }
    target_ulong dest = jump_target(s, s->pc, diff);
    if (!translator_forward_join_ok(&s->base, dest, s->pc, X86_FORWARD_JOIN_REACH)) {
        return false;
    }
    if (unconditional) {
        // Only the closing JMP of an if/else: the code after it must be
        // reached through a kept jump's label, or nothing would run it.
        if (!is_open_join_target(s, s->pc)) {
            return false;
        }
    }
    if (!stretch_reaches(s, dest)) {
        return false;
    }
    assert(!s->cc_op_dirty && "cc_op stored before a kept jump");
    s->kept[s->nb_kept].pc = (target_ulong)s->base.pc_next;
    s->kept[s->nb_kept].target = dest;
    s->kept[s->nb_kept].joined = false;
    s->nb_kept++;
    X86ForwardJoin &j = s->joins[s->nb_joins++];
    j.pc = dest;
    j.label = taken;
    j.edge = edge_here(s);
    if (unconditional) {
        tcg_gen_br(taken);
        s->fall_dead = true;
    }
    return true;
}

bool x86_keep_forward_jmp(DisasContext *s, target_long diff)
{
    return keep_forward_jump(s, diff, gen_new_label(), true);
}

// Joins the kept jumps that target the instruction about to start with the
// fall-through, or asks for the block to end before it (join_stop).
static void place_joins(DisasContext *s)
{
    target_ulong pc = (target_ulong)s->base.pc_next;
    bool pcrel = x86_pc_relative(s);
    const X86ForwardJoin *first = nullptr;
    bool mergeable = !pcrel || s->fall_dead || s->pc_save != (target_ulong)-1;
    for (int i = 0; i < s->nb_joins; i++) {
        const X86ForwardJoin &j = s->joins[i];
        if (j.pc == pc) {
            first = first ? first : &j;
            // After a kept JMP the edges only need to agree among
            // themselves: the first one stands for the fall-through.
            const X86EdgeState here = s->fall_dead ? first->edge : edge_here(s);
            mergeable &= j.edge.flags == here.flags && j.edge.jmp_opt == here.jmp_opt &&
                         j.edge.eob_key_changed == here.eob_key_changed &&
                         (!pcrel || j.edge.pc_save == first->edge.pc_save);
        }
    }
    if (!first) {
        return;
    }
    if (!mergeable) {
        s->join_stop = true;
        return;
    }
    if (s->fall_dead) {
        // Nothing runs on the fall-through: the state is the edges'.
        s->fall_dead = false;
        s->cc_op = first->edge.cc_op;
        s->cc_op_dirty = false;
        s->cc_srcT = first->edge.cc_srcT;
        s->pc_save = first->edge.pc_save;
        s->flags = first->edge.flags;
        s->jmp_opt = first->edge.jmp_opt;
        s->eob_key_changed = first->edge.eob_key_changed;
    } else {
        x86_xmm_cache_flush(s);
        gen_update_cc_op(s);
        if (pcrel && s->pc_save != first->edge.pc_save) {
            tcg_gen_addi_i32(cpu_eip, cpu_eip, (int32_t)(first->edge.pc_save - s->pc_save));
            s->pc_save = first->edge.pc_save;
        }
    }
    bool same_kind = true;
    bool srcT_read = cc_op_live(s->cc_op) & 8; // the kind reads cc_srcT
    int kept = 0;
    for (int i = 0; i < s->nb_joins; i++) {
        const X86ForwardJoin j = s->joins[i];
        if (j.pc != pc) {
            s->joins[kept++] = j;
            continue;
        }
        same_kind &= j.edge.cc_op == s->cc_op && (!srcT_read || j.edge.cc_srcT == s->cc_srcT);
        gen_set_label(j.label);
    }
    for (int i = 0; i < s->nb_kept; i++) {
        s->kept[i].joined |= s->kept[i].target == pc;
    }
    s->nb_joins = kept;
    if (!same_kind) {
        // Each edge has stored its kind; the one that came is in env.
        if (s->cc_op != CC_OP_DYNAMIC) {
            s->likely_cc_op = s->cc_op;
        }
        s->cc_op = CC_OP_DYNAMIC;
        s->cc_srcT = nullptr;
    }
}

// Places LABEL after the block's end and takes on what the translator knew
// on its edge (edge_here's record).
static void enter_edge(DisasContext *s, TCGLabel *label, const X86EdgeState &edge)
{
    gen_set_label(label);
    s->cc_op = edge.cc_op;
    s->cc_op_dirty = false;
    s->cc_srcT = edge.cc_srcT;
    s->pc_save = edge.pc_save;
    s->flags = edge.flags;
    s->jmp_opt = edge.jmp_opt;
    s->eob_key_changed = edge.eob_key_changed;
}

// The kept jumps whose target was not reached, each from its own edge's
// state: a free jump slot, else an exit (a self loop's block keeps out of
// the lookup's helper call, which would stop its registers being kept).
static void gen_unreached_joins(DisasContext *s)
{
    for (int i = 0; i < s->nb_joins; i++) {
        const X86ForwardJoin j = s->joins[i];
        enter_edge(s, j.label, j.edge);
        s->pc = j.pc;
        int slot = (s->goto_tb_used & 1) ? 1 : 0;
        if (!(s->goto_tb_used & (1u << slot))) {
            gen_jmp_rel(s, MO_32, 0, slot);
        } else {
            tcg_gen_movi_i32(cpu_eip, (int32_t)(j.pc - s->cs_base));
            gen_eob(s, tcg_ctx->self_loop_jump >= 0 ? DISAS_TARGET_2 : DISAS_TARGET_3);
        }
    }
    s->nb_joins = 0;
}

// The side exits, in the order taken, each from its own edge's state: a
// free jump slot, else the jump cache's lookup (a call that only leads to
// the exit, so a self loop keeps its registers, tcg/loop.cc).
static void gen_side_exits(DisasContext *s)
{
    for (int i = 0; i < s->nb_side; i++) {
        const X86SideExit &x = s->side_exits[i];
        enter_edge(s, x.label, x.edge);
        s->pc = x.next;
        int slot = (s->goto_tb_used & 1) ? 1 : 0;
        gen_jmp_rel(s, x.ot, (int)x.diff, slot);
    }
}

void x86_insn_start(DisasContext *s)
{
    if (s->nb_joins) {
        place_joins(s);
    }
    if (s->base.plugin_enabled && s->cc_op_dirty) {
        gen_update_cc_op(s);
    }
    s->prev_insn_start = s->base.insn_start;
    s->prev_insn_end = tcg_last_op();
    uint64_t pc_arg = s->base.pc_next;
    if (x86_pc_relative(s)) {
        pc_arg &= 0xfff;
    }
    tcg_gen_insn_start(pc_arg, s->cc_op, 0);
    s->base.insn_start = tcg_last_op();
}

void i386_tr_insn_start(DisasContextBase *dcbase, CPUState *)
{
    x86_insn_start(to_dc(dcbase));
}

static bool any_memory_operand(const X86DecodedInsn *d)
{
    return d->op[0].has_ea || d->op[1].has_ea || d->op[2].has_ea;
}

// Records the condition codes the emitter left.
static void record_cc(DisasContext *s, X86DecodedInsn *d)
{
    if (d->cc_op == -1) {
        return;
    }
    if (d->cc_dst) {
        tcg_gen_mov_i32(cpu_cc_dst, d->cc_dst);
    }
    if (d->cc_src) {
        tcg_gen_mov_i32(cpu_cc_src, d->cc_src);
    }
    if (d->cc_src2) {
        tcg_gen_mov_i32(cpu_cc_src2, d->cc_src2);
    }
    if (d->cc_op == CC_OP_DYNAMIC) {
        tcg_gen_mov_i32(cpu_cc_op, d->cc_op_dynamic);
        s->likely_cc_op = d->cc_op_likely >= 0 ? (CCOp)d->cc_op_likely : CC_OP_DYNAMIC;
    }
    set_cc_op(s, (CCOp)d->cc_op, d->cc_op != CC_OP_DYNAMIC);
}

static void raise_decode_failure(DisasContext *s, X86DecodeResult r)
{
    switch (r) {
    case X86_DECODE_UD:
        gen_exception(s, 6);
        break;
    case X86_DECODE_ILLOPC:
        gen_illegal_opcode(s);
        break;
    case X86_DECODE_NM:
        gen_exception(s, 7);
        break;
    case X86_DECODE_TOO_LONG:
    case X86_DECODE_GP:
        gen_exception_gpf(s);
        break;
    default:
        assert(!"unexpected decode result");
    }
}

// Runs the instruction's emitter between the operand load and write-back.
static void emit_decoded(DisasContext *s, X86DecodedInsn *d)
{
    if (d->e.gen == gen_unbuilt) {
        gen_illegal_opcode(s);
        return;
    }
    if (d->e.special == X86_SPECIAL_MMX && !(s->prefix & (PFX_DATA | PFX_REPZ | PFX_REPNZ))) {
        gen_helper_enter_mmx(tcg_env);
    }
    if (d->e.special != X86_SPECIAL_NoLoadEA && any_memory_operand(d)) {
        gen_lea_modrm(s, d);
    }
    if (s->prefix & PFX_LOCK) {
        gen_load(s, d, 2, s->T1);
        d->e.gen(s, d);
        // A locked instruction is a full barrier.  The atomic helpers'
        // host operation is one; where the read-modify-write is a plain
        // load and store instead (the exclusive step), the device models
        // still run on other host threads and rely on the guest's barriers
        // (a ring index published, then the device's suppression field
        // read): the host must not let later loads pass the store.
        if (tcg_atomic_ops_are_plain() && s->base.is_jmp != DISAS_NORETURN) {
            tcg_gen_mb((TCGBar)(TCG_MO_ALL | TCG_BAR_SC));
        }
    } else {
        gen_load(s, d, 1, s->T0);
        gen_load(s, d, 2, s->T1);
        d->e.gen(s, d);
        if (s->base.is_jmp == DISAS_NORETURN) {
            return;
        }
        gen_writeback(s, d, 0, s->T0);
    }
    record_cc(s, d);
}

bool x86_label_placed_since(TCGOp **seen)
{
    bool placed = false;
    TCGOp *op = *seen ? ZTAILQ_NEXT(*seen, link) : ZTAILQ_FIRST(&tcg_ctx->ops);
    for (; op; op = ZTAILQ_NEXT(op, link)) {
        placed |= op->opc == INDEX_op_set_label;
        *seen = op;
    }
    return placed;
}

// The operand temporaries stay block-local values (no copy kept in the
// stack frame across branches) as long as their uses lie in one basic
// block: after an instruction that placed a label, the next one gets
// fresh ones.
static void renew_operand_temps(DisasContext *s)
{
    if (x86_label_placed_since(&s->temps_seen_op)) {
        s->T0 = tcg_temp_new_i32();
        s->T1 = tcg_temp_new_i32();
        s->A0 = tcg_temp_new_i32();
    }
}

// The instruction whose start was just emitted begins the next block
// instead.
static void end_before_insn(DisasContext *s)
{
    s->pc = (target_ulong)s->base.pc_next;
    s->base.num_insns--;
    tcg_remove_ops_after(s->prev_insn_end);
    s->temps_seen_op = s->prev_insn_end;
    s->base.insn_start = s->prev_insn_start;
    s->base.is_jmp = DISAS_TOO_MANY;
}

// After the first pass's back edge: the loop's copy, from the block's
// first instruction again, for the kind that back edge (and the copy's
// own) brings, behind its own stop check (the loop head: the copy's back
// edge enters there).  Nothing is known at the head but what both edges
// into it agree on: the kind, stored; env eip at the block's start; no
// XMM register cached (the branch's instruction emptied the cache); a SUB
// kind's minuend rebuilt from the flag words.
static void start_loop_copy(DisasContext *s)
{
    s->peel_pending = false;
    s->peel_loop = true;
    s->base.is_jmp = DISAS_NEXT;
    s->base.pc_next = s->base.pc_first;
    s->pc = (target_ulong)s->base.pc_first;
    s->pc_save = (target_ulong)s->base.pc_first;
    s->goto_tb_used = 0;
    gen_set_label(s->peel_head);
    tcg_ctx->loop_head_given = s->peel_head;
    if (tcg_ctx->exitreq_label) {
        TCGv_i32 word = tcg_temp_new_i32();
        tcg_gen_ld_i32(word, tcg_env, NEG_ICOUNT_DECR_OFS);
        tcg_gen_brcondi_i32(TCG_COND_LT, word, 0, tcg_ctx->exitreq_label);
    }
    s->cc_op = s->peel_kind;
    s->cc_op_dirty = false;
    s->likely_cc_op = s->peel_kind;
    s->cc_srcT = nullptr;
    if (cc_op_live(s->peel_kind) & 8) {
        s->cc_srcT = tcg_temp_new_i32();
        tcg_gen_add_i32(s->cc_srcT, cpu_cc_dst, cpu_cc_src);
    }
}

void x86_translate_insn(DisasContext *s, CPUX86State *env)
{
    bool orig_cc_op_dirty = s->cc_op_dirty;
    CCOp orig_cc_op = s->cc_op;
    target_ulong orig_pc_save = s->pc_save;
    X86DecodedInsn decode;

    if (s->join_stop) {
        s->join_stop = false;
        end_before_insn(s);
        return;
    }
    renew_operand_temps(s);

    X86DecodeResult r = x86_decode_insn(s, env, &decode);
    if (r == X86_DECODE_PAGE_CROSS && !s->span_page &&
        x86_loop_spans_page(s, (target_ulong)s->base.pc_next,
                            s->base.max_insns - s->base.num_insns + 1)) {
        s->span_page = true;
        r = x86_decode_insn(s, env, &decode);
    }
    if (r == X86_DECODE_PAGE_CROSS) {
        assert(orig_cc_op_dirty == s->cc_op_dirty && orig_cc_op == s->cc_op &&
               orig_pc_save == s->pc_save);
        end_before_insn(s);
        return;
    }
    if (r == X86_DECODE_OK) {
        r = x86_check_cpl0(s, &decode);
    }
    if (r == X86_DECODE_OK) {
        x86_xmm_cache_qualify(s, &decode);
        if (decode.e.has_intercept && (s->flags & HF_GUEST_MASK)) {
            gen_update_cc_op(s);
            gen_update_eip_cur(s);
            gen_svm_check_intercept(s, decode.e.intercept);
        }
        r = x86_check_smm_iopl(s, &decode);
    }
    if (r != X86_DECODE_OK) {
        raise_decode_failure(s, r);
    } else {
        emit_decoded(s, &decode);
    }

    bool on_first_page = translator_is_same_page(&s->base, s->base.pc_next);
    s->base.pc_next = s->pc;
    if (s->base.is_jmp == DISAS_NEXT) {
        if (s->flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK)) {
            s->base.is_jmp = DISAS_TARGET_0;
        } else if (on_first_page && !translator_is_same_page(&s->base, s->pc)) {
            // The first instruction on the next page comes next.  A
            // position-independent block's restore takes the page from env
            // eip (kept lazily), so eip goes to the next page first.
            bool pcrel = x86_pc_relative(s);
            if ((pcrel && s->pc_save == (target_ulong)-1) ||
                (!s->span_page &&
                 !x86_loop_spans_page(s, s->pc, s->base.max_insns - s->base.num_insns))) {
                s->base.is_jmp = DISAS_TOO_MANY;
            } else {
                s->span_page = true;
                if (pcrel) {
                    gen_update_eip_cur(s);
                }
            }
        } else if (!x86_on_block_pages(s, s->pc)) {
            s->base.is_jmp = DISAS_TOO_MANY;
        }
    }
    if (s->peel_pending) {
        start_loop_copy(s);
    }
}

void i386_tr_translate_insn(DisasContextBase *dcbase, CPUState *cpu)
{
    x86_translate_insn(to_dc(dcbase), &X86_CPU(cpu)->env);
}

// ---- Block ends ------------------------------------------------------------------

void gen_set_hflag(DisasContext *s, uint32_t mask)
{
    if (!(s->flags & mask)) {
        TCGv_i32 t = tcg_temp_new_i32();
        tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, hflags));
        tcg_gen_ori_i32(t, t, mask);
        tcg_gen_st_i32(t, tcg_env, offsetof(CPUX86State, hflags));
        s->flags |= mask;
    }
}

void gen_reset_hflag(DisasContext *s, uint32_t mask)
{
    if (s->flags & mask) {
        TCGv_i32 t = tcg_temp_new_i32();
        tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, hflags));
        tcg_gen_andi_i32(t, t, ~mask);
        tcg_gen_st_i32(t, tcg_env, offsetof(CPUX86State, hflags));
        s->flags &= ~mask;
    }
}

void gen_svm_check_intercept(DisasContext *s, uint32_t type)
{
    if (s->flags & HF_GUEST_MASK) {
        gen_helper_svm_check_intercept(tcg_env, tcg_constant_i32(type));
    }
}

void gen_bnd_jmp(DisasContext *s)
{
    if (!(s->prefix & PFX_REPNZ) && (s->flags & HF_MPX_EN_MASK) && (s->flags & HF_MPX_IU_MASK)) {
        gen_helper_bnd_jmp(tcg_env);
    }
}

// The inline jump-cache probe for the block at CS base + eip.  Unless the
// block changed them, CS and the flags word are the block's own: its CS base,
// and its flags without RF, which the block end has just cleared.
static void gen_lookup_next_block(DisasContext *s)
{
    TCGv_i32 cs, flags;
    if (s->eob_key_changed) {
        cs = tcg_temp_new_i32();
        tcg_gen_ld_i32(cs, tcg_env,
                       offsetof(CPUX86State, segs) + R_CS * sizeof(SegmentCache) +
                           offsetof(SegmentCache, base));
        flags = tcg_temp_new_i32();
        TCGv_i32 ef = tcg_temp_new_i32();
        tcg_gen_ld_i32(flags, tcg_env, offsetof(CPUX86State, hflags));
        tcg_gen_ld_i32(ef, tcg_env, offsetof(CPUX86State, eflags));
        tcg_gen_andi_i32(ef, ef, HF_TB_EFLAGS_MASK);
        tcg_gen_or_i32(flags, flags, ef);
    } else {
        cs = tcg_constant_i32((int32_t)s->cs_base);
        flags = tcg_constant_i32((int32_t)(s->flags & ~HF_RF_MASK));
        s->flags_embedded = true;
    }
    TCGv_i32 pc32 = tcg_temp_new_i32();
    tcg_gen_add_i32(pc32, cs, cpu_eip);
    TCGv_i64 pc = tcg_temp_new_i64(), cs_base = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(pc, pc32);
    tcg_gen_extu_i32_i64(cs_base, cs);
    tcg_gen_lookup_and_goto_ptr_state(pc, cs_base, flags);
}

// Whether the lookup after the block's exit keys on the block's own state
// but for eip: CS base 0, the block's flags word, which no flag the block
// end clears or sets changes; position-independent blocks only, where eip
// in env is up to date at every exit.
static bool own_key_exit(DisasContext *s)
{
    return s->jmp_opt && s->cs_base == 0 && !s->eob_key_changed && x86_pc_relative(s) &&
           !(s->flags & (HF_TF_MASK | HF_INHIBIT_IRQ_MASK | HF_RF_MASK));
}

// Host frames of near calls (tcg_gen_frame_call): a call's frame is keyed
// by the eip its return lands on and the flags word the return's lookup
// keys on; only with CS base 0 on both sides, which the key leaves out.
// The key is the state the return leaves behind, compared at run time, so
// a return that pops something else, or runs with other flags, takes its
// ordinary exit.
static bool host_frames_allowed(DisasContext *s)
{
    return own_key_exit(s) && translator_use_host_frames(&s->base);
}

void gen_frame_call_key(DisasContext *s, int32_t diff)
{
    // The key's eip is the target's less the displacement: a 16-bit call
    // would mask it.
    if (s->dflag == MO_32 && host_frames_allowed(s)) {
        s->frame_end = DisasContext::FRAME_CALL;
        s->frame_call_diff = diff;
    }
}

void gen_frame_ret_key(DisasContext *s)
{
    if (host_frames_allowed(s)) {
        s->frame_end = DisasContext::FRAME_RET;
    }
}

// Right before the block's exit, after every store of the guest state the
// exit leaves (eip is the call's target): the frame the call opens or the
// return takes.  DEST is a direct call's destination.  Returns the
// continuation to place after the exit (gen_frame_cont), null if none.
static TCGLabel *gen_frame_exit(DisasContext *s, target_ulong dest)
{
    DisasContext::FrameEnd kind = s->frame_end;
    s->frame_end = DisasContext::FRAME_NONE;
    if (kind == DisasContext::FRAME_NONE || !host_frames_allowed(s)) {
        return nullptr;
    }
    uint32_t key_hi = s->flags & ~HF_RF_MASK;
    s->flags_embedded = true;
    if (kind == DisasContext::FRAME_RET) {
        tcg_gen_frame_ret(cpu_eip, key_hi);
        return nullptr;
    }
    // A call to the block's own start may become a loop, whose spill
    // slots must not move under it.
    if (dest == s->base.pc_first) {
        return nullptr;
    }
    TCGLabel *cont = gen_new_label();
    tcg_gen_frame_call(cpu_eip, (uint32_t)-s->frame_call_diff, key_hi, cont);
    return cont;
}

static void gen_lookup_next_block(DisasContext *s);

// The lookup of a direct exit's block: through an inline cache where the
// exit's key is the block's own (own_key_exit), else the probe.
static void gen_lookup_direct_exit(DisasContext *s)
{
    TBJumpIC *ic =
        own_key_exit(s) && translator_use_jump_ic(&s->base) ? tb_jump_ic_alloc() : nullptr;
    if (ic) {
        tcg_gen_lookup_and_goto_ptr_ic(cpu_eip, ic);
    } else {
        gen_lookup_next_block(s);
    }
}

// Whether a direct exit to DEST on the block's page had better not take a
// chaining slot: a block there may start with an instruction that reaches
// into the next page, and a block on two pages is never a chaining target
// (cpu-exec.cc), so the slot would leave for the execution loop on every
// pass; through an inline cache it enters the block as the lookup would.
// The block's own start is the exception: its back edge may chain.
static bool exit_to_page_end(DisasContext *s, target_ulong dest)
{
    const target_ulong longest_insn = 15;
    return dest != (target_ulong)s->base.pc_first &&
           (dest & ~TARGET_PAGE_MASK) > TARGET_PAGE_SIZE - longest_insn && own_key_exit(s) &&
           translator_use_jump_ic(&s->base);
}

// The continuation of a call's frame: the return has left the state of
// the key (its eip in env, CS base 0, this block's flags word) with no
// mapping changed and no block invalidated since the call, so it goes on
// as this block's exit to the return address would, chained when on the
// block's page; nothing of this block's own state is left.
static void gen_frame_cont(DisasContext *s, TCGLabel *cont)
{
    if (!cont) {
        return;
    }
    gen_set_label(cont);
    if (!(s->goto_tb_used & 2) && !exit_to_page_end(s, s->pc) &&
        translator_use_goto_tb(&s->base, s->pc)) {
        s->goto_tb_used |= 2;
        tcg_gen_goto_tb(1);
        tcg_gen_exit_tb(s->base.tb, 1);
    } else {
        gen_lookup_direct_exit(s);
    }
}

void gen_eob(DisasContext *s, DisasJumpType mode)
{
    bool inhibit_reset = false;

    gen_update_cc_op(s);
    if (s->flags & HF_INHIBIT_IRQ_MASK) {
        gen_reset_hflag(s, HF_INHIBIT_IRQ_MASK);
        inhibit_reset = true;
    } else if (mode == DISAS_TARGET_1) {
        gen_set_hflag(s, HF_INHIBIT_IRQ_MASK);
    }
    if (s->flags & HF_RF_MASK) {
        TCGv_i32 t = tcg_temp_new_i32();
        tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, eflags));
        tcg_gen_andi_i32(t, t, ~RF_MASK);
        tcg_gen_st_i32(t, tcg_env, offsetof(CPUX86State, eflags));
    }
    uint32_t cflags = s->base.tb ? s->base.tb->cflags : 0;
    if (mode == DISAS_TARGET_4) {
        gen_helper_rechecking_single_step(tcg_env);
        tcg_gen_exit_tb(nullptr, 0);
    } else if (s->flags & HF_TF_MASK) {
        gen_helper_single_step(tcg_env);
    } else if (mode == DISAS_TARGET_3 && !inhibit_reset && !(cflags & CF_NO_LOOKUP_JUMP)) {
        TCGLabel *cont = gen_frame_exit(s, (target_ulong)-1);
        if (s->jump_ic) {
            gen_lookup_direct_exit(s);
        } else {
            gen_lookup_next_block(s);
        }
        gen_frame_cont(s, cont);
    } else {
        tcg_gen_exit_tb(nullptr, 0);
    }
    s->frame_end = DisasContext::FRAME_NONE;
    s->jump_ic = false;
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_jmp_rel(DisasContext *s, MemOp ot, int diff, int tb_num)
{
    bool use_goto_tb = s->jmp_opt;
    target_ulong mask = 0xffffffff;
    target_ulong dest = s->pc + diff;
    target_ulong new_eip = dest - s->cs_base;
    bool pcrel = x86_pc_relative(s);

    assert(!s->cc_op_dirty && "cc_op stored before a direct jump");
    if (ot == MO_16) {
        new_eip &= 0xffff;
        mask = 0xffff;
        if (pcrel && (s->flags & HF_CS32_MASK)) {
            use_goto_tb = false;
        }
    }
    if (pcrel && exit_to_page_end(s, dest)) {
        use_goto_tb = false;
    }
    if (pcrel) {
        assert(s->pc_save != (target_ulong)-1 && "pc_save unknown");
        tcg_gen_addi_i32(cpu_eip, cpu_eip, (int32_t)(dest - s->pc_save));
        if (!use_goto_tb || !translator_is_same_page(&s->base, dest)) {
            tcg_gen_andi_i32(cpu_eip, cpu_eip, (int32_t)mask);
            use_goto_tb = false;
        }
    } else {
        dest = new_eip + s->cs_base;
    }
    // A slot is used once; only the exits of kept jumps ask for a used one.
    if (s->goto_tb_used & (1u << tb_num)) {
        use_goto_tb = false;
    }
    if (use_goto_tb && s->peel_branch && translator_is_same_page(&s->base, dest)) {
        // The first pass of a loop translated twice over: its back edge
        // goes to the loop's copy, its other way to that copy's exit.
        if (!pcrel) {
            tcg_gen_movi_i32(cpu_eip, (int32_t)new_eip);
        }
        TCGLabel *l = gen_new_label();
        tcg_gen_br(l);
        if (dest == (target_ulong)s->base.pc_first) {
            s->peel_head = l;
            s->peel_pending = true;
        } else {
            s->peel_exit = l;
            s->peel_exit_pc = dest;
        }
        s->base.is_jmp = DISAS_NORETURN;
        return;
    }
    if (use_goto_tb && translator_use_goto_tb(&s->base, dest)) {
        if (s->peel_exit && dest == s->peel_exit_pc) {
            gen_set_label(s->peel_exit);
            s->peel_exit = nullptr;
        }
        s->goto_tb_used |= 1u << tb_num;
        TCGLabel *cont = gen_frame_exit(s, dest);
        tcg_gen_goto_tb(tb_num);
        if (tcg_ctx->self_loop_jump == tb_num) {
            s->back_edge_cc_op = s->cc_op;
            s->back_edge_insn = s->base.num_insns;
        }
        if (!pcrel) {
            tcg_gen_movi_i32(cpu_eip, (int32_t)new_eip);
        }
        tcg_gen_exit_tb(s->base.tb, tb_num);
        gen_frame_cont(s, cont);
        s->base.is_jmp = DISAS_NORETURN;
    } else {
        if (!pcrel) {
            tcg_gen_movi_i32(cpu_eip, (int32_t)new_eip);
        }
        // A direct exit the block cannot chain (its target on another
        // page, mostly) keeps the block it reached in an inline cache.
        s->jump_ic = true;
        gen_eob(s, s->jmp_opt ? DISAS_TARGET_3 : DISAS_TARGET_2);
        s->jump_ic = false;
    }
}

void gen_jmp_rel_csize(DisasContext *s, int diff, int tb_num)
{
    gen_jmp_rel(s, (s->flags & HF_CS32_MASK) ? MO_32 : MO_16, diff, tb_num);
}

// ---- Side exits ------------------------------------------------------------------
//
// In the faster shape a conditional jump that is not kept inside the block
// (its target behind it, or too far ahead, or never reached) may still not
// end the block: where the code after it runs on to a jump back to the
// block's start, its taken edge branches to an exit of its own placed after
// the block's end, and the translation goes on along the fall-through.  A
// loop whose body holds such exits (strlen's unrolled test of each word)
// then is one block whose back edge chains to its own start: a self loop,
// its guest registers kept in host registers on every pass and stored on
// the way out through a side exit alone (tcg/loop.cc stores them before
// every exit but the back edge).  The reference ends the block at every
// such jump.  What this relies on:
// - The exit leaves the state the reference's exit of the same jump would:
//   the jump stores the pending cc_op before it branches, and the exit is
//   the reference's own end of the block at that jump (gen_jmp_rel from the
//   pc after it, in its operand size, so that a 16-bit target wraps the
//   same way) from what the translator knew on the taken edge (the kind,
//   env eip's lazy pc_save, the flags, jmp_opt, whether the key changed).
//   The XMM cache is empty on that edge: no jump leaves while it holds a
//   register.
// - The restore data stay right: the exits follow every instruction's code
//   and hold nothing that can fault, and the instructions after the jump
//   are in guest order as the fall-through runs them.
// - Interrupts and the stop flag are checked where the block is entered:
//   at its start, at the self loop's head on each pass, and at the start of
//   the block a side exit goes to.
// - Instruction counting, record and replay, plug-ins, single steps,
//   breakpoint pages and blocks that may not chain keep one exit per jump
//   (translator_side_exit_ok): a pass that leaves early would not run the
//   count the block took at entry, nor stop where a step stops.
// - tb->size covers every byte translated, past the jumps, so a store into
//   the loop's code invalidates the block as in the reference.
// - A loop translated twice over (loop_peel_kind) holds no side exit: its
//   two copies must end in the same two ways.
// - Which jumps become side exits is a matter of speed alone: only where
//   the code after the jump, read by the decoder on the block's page, runs
//   on to a JMP to the block's start without an instruction that
//   always ends a block or a JMP elsewhere (runs_on_to_own_start), so that
//   the exits are a loop's ways out, taken once a loop; a block that still
//   does not reach its back edge (an end the look-ahead does not know) has
//   its extra exits and is right all the same.

// Whether the code after the jump just decoded runs on, within the block's
// room and on its page, to a JMP back to the block's start.
static bool runs_on_to_own_start(const DisasContext *s)
{
    if (s->base.tb->page_addr[0] == (tb_page_addr_t)-1 || s->ldub_code != x86_translator_ldub) {
        return false;
    }
    DisasContext probe = *s;
    probe.base.num_insns = 2; // an instruction that crosses the page stops the probe
    return probe_reaches_own_start(&probe, s->pc, s->base.max_insns - s->base.num_insns - 1, true);
}

// Makes the conditional jump by DIFF, whose branch to TAKEN is emitted, a
// side exit: false when it ends the block instead.
static bool keep_side_exit(DisasContext *s, target_long diff, TCGLabel *taken)
{
    int max = (int)(sizeof(s->side_exits) / sizeof(s->side_exits[0]));
    if (!s->jmp_opt || s->nb_side == max || s->xmm_cache_valid || s->pc_save == (target_ulong)-1 ||
        s->peel_kind != CC_OP_DYNAMIC || !translator_side_exit_ok(&s->base)) {
        return false;
    }
    target_ulong dest = jump_target(s, s->pc, diff);
    if (dest == (target_ulong)s->base.pc_first || !runs_on_to_own_start(s)) {
        return false;
    }
    assert(!s->cc_op_dirty && "cc_op stored before a side exit");
    X86SideExit &j = s->side_exits[s->nb_side++];
    j.next = s->pc;
    j.diff = diff;
    j.ot = s->dflag;
    j.label = taken;
    j.edge = edge_here(s);
    return true;
}

void gen_conditional_jump_labels(DisasContext *s, target_long diff, TCGLabel *not_taken,
                                 TCGLabel *taken)
{
    if (keep_forward_jump(s, diff, taken) || keep_side_exit(s, diff, taken)) {
        if (not_taken) {
            gen_set_label(not_taken);
        }
        return;
    }
    if (not_taken) {
        gen_set_label(not_taken);
    }
    // The first pass's back edge, where the loop is translated twice over
    // and the flags' kind here is the one the loop's copy starts with.
    s->peel_branch = s->peel_kind != CC_OP_DYNAMIC && !s->peel_loop && !s->cc_op_dirty &&
                     s->cc_op == s->peel_kind &&
                     jump_target(s, s->pc, diff) == (target_ulong)s->base.pc_first;
    gen_jmp_rel_csize(s, 0, 1);
    gen_set_label(taken);
    gen_jmp_rel(s, s->dflag, diff, 0);
    s->peel_branch = false;
}

// The one flags bit a block may leave out of its key: CR4.OSFXSR decides
// only whether the SSE forms (LDMXCSR and STMXCSR among them) decode
// (x86_key_flag in the decoder); FXSAVE and FXRSTOR test CR4 at run time.
static_assert(TB_FLAGS_REUSE_MASK == HF_OSFXSR_MASK);

// Whether the block's chained exits may enter a later block of the page
// past its exit-request check (tb_chain_enters_past_check).  An I/O
// instruction ends its block so that an interrupt it raises is taken at
// the next instruction: that block's exits keep the check.  Under
// instruction counting (and so record and replay) the check also takes
// the budget; single steps and breakpoint pages stop at every block.
static bool x86_chains_past_check(const DisasContext *s)
{
    return !s->base.io_seen &&
           translator_faster_shape(&s->base, CF_ICOUNT | CF_NO_CHAIN | CF_STEP | CF_IO_ONLY |
                                                 CF_BREAKPOINT_PAGE | CF_EXCLUSIVE_STEP |
                                                 CF_COUNT_MASK);
}

void x86_tb_stop(DisasContext *s)
{
    if (s->base.tb) {
        s->base.tb->chains_past_check = x86_chains_past_check(s);
    }
    x86_xmm_cache_flush(s);
    // After a kept JMP whose join was not placed no code runs on the
    // fall-through: the block leaves through the joins' own exits.
    switch (s->fall_dead ? DISAS_NORETURN : s->base.is_jmp) {
    case DISAS_TOO_MANY:
        gen_update_cc_op(s);
        gen_jmp_rel_csize(s, 0, 0);
        break;
    case DISAS_NORETURN:
        break;
    case DISAS_TARGET_0:
    case DISAS_TARGET_1:
        assert(s->base.pc_next == s->pc);
        gen_update_eip_cur(s);
        gen_eob(s, s->base.is_jmp);
        break;
    case DISAS_TARGET_2:
    case DISAS_TARGET_3:
    case DISAS_TARGET_4:
        gen_eob(s, s->base.is_jmp);
        break;
    default:
        assert(!"unexpected block end");
    }
    if (s->nb_joins) {
        gen_unreached_joins(s);
    }
    if (s->nb_side) {
        gen_side_exits(s);
    }
    if (s->peel_exit) {
        // The loop's copy left its way out otherwise: the first pass's
        // leaves on its own, eip and the kind stored.
        gen_set_label(s->peel_exit);
        s->peel_exit = nullptr;
        tcg_gen_exit_tb(nullptr, 0);
    }
    if (s->base.tb) {
        s->base.tb->flags_unread = TB_FLAGS_REUSE_MASK & ~s->flags_used;
        s->base.tb->flags_free = s->flags_embedded ? 0 : s->base.tb->flags_unread;
    }
}

void i386_tr_tb_stop(DisasContextBase *dcbase, CPUState *)
{
    x86_tb_stop(to_dc(dcbase));
}

TCGv eip_next_tl(DisasContext *s)
{
    if (x86_pc_relative(s)) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_addi_i32(t, cpu_eip, (int32_t)(s->pc - s->pc_save));
        return t;
    }
    return tcg_constant_i32((int32_t)(s->pc - s->cs_base));
}

TCGv eip_cur_tl(DisasContext *s)
{
    if (x86_pc_relative(s)) {
        TCGv t = tcg_temp_new_i32();
        tcg_gen_addi_i32(t, cpu_eip, (int32_t)((target_ulong)s->base.pc_next - s->pc_save));
        return t;
    }
    return tcg_constant_i32((int32_t)((target_ulong)s->base.pc_next - s->cs_base));
}

const TranslatorOps i386_tr_ops = {
    .init_disas_context = i386_tr_init_disas_context,
    .tb_start = i386_tr_tb_start,
    .insn_start = i386_tr_insn_start,
    .translate_insn = i386_tr_translate_insn,
    .tb_stop = i386_tr_tb_stop,
};

target_ulong x86_join_cut(const DisasContext *s)
{
    target_ulong cut = (target_ulong)-1;
    for (int i = 0; i < s->nb_kept; i++) {
        if (!s->kept[i].joined) {
            cut = s->kept[i].pc;
            break;
        }
    }
    // A jump ahead of the cut whose target lies past it would not join
    // either: the cut moves up to it, until none is left.
    for (bool moved = true; moved;) {
        moved = false;
        for (int i = 0; i < s->nb_kept && s->kept[i].pc < cut; i++) {
            if (s->kept[i].target > cut) {
                cut = s->kept[i].pc;
                moved = true;
                break;
            }
        }
    }
    return cut;
}

// The kind a self loop's start is better translated for: the one its back
// edge brings, where the block read the flags while the kind was unknown and
// the entry it was translated for brought another; CC_OP_DYNAMIC otherwise.
// Only the kind tested first changes (both ways stay correct for any kind),
// so the reference shape, whose figures the rows compare, keeps the entry's.
// (The translation reads the shape switch itself: the code generator's
// copy of it is the last block's until this one is generated.)
static CCOp loop_back_edge_kind(const DisasContext &dc)
{
    if (tcg_reference_shape || tcg_ctx->self_loop_jump < 0 || !dc.read_dynamic_flags ||
        dc.head_likely != CC_OP_DYNAMIC) {
        return CC_OP_DYNAMIC;
    }
    return dc.back_edge_cc_op;
}

static CCOp loop_head_likely(const DisasContext &dc, CPUState *cpu)
{
    if (loop_back_edge_kind(dc) == CC_OP_DYNAMIC) {
        return CC_OP_DYNAMIC;
    }
    if (dc.back_edge_cc_op == x86_entry_likely_cc_op(&X86_CPU(cpu)->env)) {
        return CC_OP_DYNAMIC;
    }
    return dc.back_edge_cc_op;
}

// The kind a self loop is translated twice over for, or CC_OP_DYNAMIC: the
// one its back edge brings, where the block read the flags while their
// kind was unknown.  The first pass is the block as it was, for any kind
// the entry brings; the loop's copy after it is translated for the back
// edge's kind, so that its flag readers need no test of env's kind.  What
// this relies on:
// - The two copies are the same instructions: the back edge is the last
//   one's, no forward jump is kept, the block stays on its first page and
//   changes no part of its key, so both copies end in the same two ways
//   with the same state, and the first pass's fall-through shares the
//   loop copy's exit (its slot).
// - The instruction count and the restore data: tb->icount counts both
//   copies, as the restore data do (each record is right for the code it
//   covers); nothing else reads it where this applies (no instruction
//   counting, record and replay, plug-ins or single steps).
// - The head is entered only from the two back edges, both with the kind
//   stored in env and env eip at the block's start.
static CCOp loop_peel_kind(const DisasContext &dc, int limit)
{
    if (loop_back_edge_kind(dc) == CC_OP_DYNAMIC || dc.peel_kind != CC_OP_DYNAMIC) {
        return CC_OP_DYNAMIC;
    }
    if (dc.nb_kept || dc.nb_side || dc.span_page || dc.eob_key_changed || !dc.base.host_addr[0] ||
        !translator_faster_shape(&dc.base, CF_ICOUNT | CF_NO_CHAIN | CF_STEP | CF_IO_ONLY |
                                               CF_BREAKPOINT_PAGE)) {
        return CC_OP_DYNAMIC;
    }
    if (dc.back_edge_insn != dc.base.num_insns || 2 * dc.base.num_insns >= limit ||
        2 * tcg_ctx->nb_ops + 64 >= TRANSLATOR_MAX_OPS) {
        return CC_OP_DYNAMIC;
    }
    return dc.back_edge_cc_op;
}

void x86_translate_code(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc,
                        void *host_pc)
{
    int limit = *max_insns;
    DisasContext dc{};
    translator_loop(cpu, tb, max_insns, pc, host_pc, &i386_tr_ops, &dc.base, TCG_TYPE_I32);
    target_ulong cut = x86_join_cut(&dc);
    // A block that went on into the next page must end in its back edge.
    bool span_ok = !dc.span_page || tcg_ctx->self_loop_jump >= 0;
    // What the next translation of a self loop changes, once: the loop
    // translated twice over, else the kind likely at its start.
    CCOp head = CC_OP_DYNAMIC, peel = CC_OP_DYNAMIC;
    auto reshape = [&](const DisasContext &d) {
        if (head != CC_OP_DYNAMIC || peel != CC_OP_DYNAMIC) {
            return false;
        }
        peel = loop_peel_kind(d, limit);
        head = peel == CC_OP_DYNAMIC ? loop_head_likely(d, cpu) : CC_OP_DYNAMIC;
        return head != CC_OP_DYNAMIC || peel != CC_OP_DYNAMIC;
    };
    if (cut == (target_ulong)-1 && span_ok && !reshape(dc)) {
        return;
    }
    // Again from scratch, the block ending at the cut's jump, or at its
    // first page's end, or reshaped.  Nothing of the translation before
    // outlives it: the ops, temporaries and labels go, and the block's
    // fields are set anew (its pages stay locked until the last translation
    // is done; then a second page it did not read is let go).
    for (int pass = 0;; pass++) {
        tcg_func_start(tcg_ctx);
        *max_insns = limit;
        DisasContext again{};
        again.join_cut = cut;
        again.span_ok = span_ok;
        again.head_likely = head;
        again.peel_kind = peel;
        translator_loop(cpu, tb, max_insns, pc, host_pc, &i386_tr_ops, &again.base, TCG_TYPE_I32);
        if (!again.span_page || tcg_ctx->self_loop_jump >= 0) {
            if (!reshape(again)) {
                translator_drop_unread_page(&again.base);
                return;
            }
        } else {
            span_ok = false;
        }
        assert(pass < 2 && "a block is translated at most four times");
    }
}
