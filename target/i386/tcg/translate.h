// The x86 translator's per-block state, its prefix bits and the code-fetch
// rule that every decoded byte goes through.
#pragma once

#include <csetjmp>

#include "target/i386/cpu.h"
#include "target/i386/tcg/decode.h"
#include "tcg/tcg.h"

#include "exec/translator.h"
#include "tcg/tcg-op.h"

// Prefix bits of DisasContext::prefix.
#define PFX_REPZ 0x01
#define PFX_REPNZ 0x02
#define PFX_LOCK 0x04
#define PFX_DATA 0x08
#define PFX_ADR 0x10
#define PFX_VEX 0x20
#define PFX_REX2 0x80
#define PFX_EVEX 0x100

// What the translator knows statically on one edge into an instruction.
struct X86EdgeState {
    CCOp cc_op = CC_OP_DYNAMIC; // stored in env (a kept jump stores a pending kind)
    TCGv cc_srcT = nullptr;
    target_ulong pc_save = 0;
    uint32_t flags = 0;
    bool jmp_opt = false;
    bool eob_key_changed = false;
};

// A conditional jump kept inside the block, waiting for the translation to
// reach its target: what the translator knew on the taken edge.
struct X86ForwardJoin {
    target_ulong pc = 0; // the target's linear address
    TCGLabel *label = nullptr;
    X86EdgeState edge;
};

// A conditional jump that leaves the block through an exit of its own: the
// jump as the reference ends a block with it (from NEXT, the instruction
// after it, by DIFF in operand size OT) and what the translator knew on the
// taken edge.
struct X86SideExit {
    target_ulong next = 0;
    target_long diff = 0;
    MemOp ot = MO_32;
    TCGLabel *label = nullptr;
    X86EdgeState edge;
};

typedef struct DisasContext {
    DisasContextBase base;

    target_ulong pc = 0;      // next byte to fetch; after decoding, the next insn
    target_ulong cs_base = 0; // CS base from the block key
    target_ulong pc_save = 0; // linear pc that env eip holds here; -1 unknown

    MemOp aflag = MO_32;
    MemOp dflag = MO_32;
    uint16_t prefix = 0;
    int8_t override = -1;
    bool has_modrm = false;
    uint8_t modrm = 0;

    uint8_t cpl = 0;
    uint8_t iopl = 0;
    uint8_t vex_l = 0;
    uint8_t vex_v = 0;
    bool vex_ndd = false;
    bool vex_w = false;
    uint8_t rip_offset = 0;
    uint8_t rex_r = 0, rex_x = 0, rex_b = 0;
    uint8_t evex2 = 0, evex3 = 0, evex4 = 0;

    bool jmp_opt = false;
    // The bits of TB_FLAGS_REUSE_MASK an instruction's decoding read
    // (x86_key_flag), and whether the code embeds the block's flags word
    // (an exit's probe key, a host frame's key), which makes the block's
    // key keep all of them.  The others are the block's free bits.
    uint32_t flags_used = 0;
    bool flags_embedded = false;
    // Code in the block changes CS or the flags word of the block key at run
    // time (a far transfer, a repeat pass setting RF), so the block end reads
    // them back from env instead of taking the block's own.
    bool eob_key_changed = false;
    bool cc_op_dirty = false;
    CCOp cc_op = CC_OP_DYNAMIC;
    // While cc_op is CC_OP_DYNAMIC, the kind env most likely holds at run
    // time: at block start the one env holds while the block is translated
    // (what this entry into the block runs with), later the one an emitter
    // leaving a run-time kind names.  Flag readers test for it first and
    // take the inline form of that kind; CC_OP_DYNAMIC when none is known.
    CCOp likely_cc_op = CC_OP_DYNAMIC;
    // A self loop's back edge brings the same kind on every pass but the
    // first: the block is translated again with that kind as the one likely
    // at its start (head_likely), where a flag reader before the first flag
    // writer found the kind unknown (read_dynamic_flags) and the entry's
    // kind differs.  back_edge_cc_op is the kind at the self slot's goto_tb.
    CCOp head_likely = CC_OP_DYNAMIC;
    CCOp back_edge_cc_op = CC_OP_DYNAMIC;
    bool read_dynamic_flags = false;
    // The instruction (its number in the block) whose back edge set
    // back_edge_cc_op.
    int back_edge_insn = 0;
    // A self loop translated twice over in one block (x86_peel_loop): the
    // first pass for the kind the entry brings, the loop for peel_kind,
    // the kind its back edge brings (CC_OP_DYNAMIC: not so translated).
    // peel_loop while the loop's copy is translated; peel_head its top,
    // where the first pass's back edge goes; peel_exit the fall-through
    // exit of the loop's copy, which the first pass's leads to.
    CCOp peel_kind = CC_OP_DYNAMIC;
    bool peel_loop = false;
    bool peel_pending = false;
    TCGLabel *peel_head = nullptr;
    TCGLabel *peel_exit = nullptr;
    target_ulong peel_exit_pc = 0;
    // The jump being emitted is the first pass's back edge (see peel_kind).
    bool peel_branch = false;
    int mem_index = 0;
    uint32_t flags = 0;

    int cpuid_features = 0;
    int cpuid_ext_features = 0;
    int cpuid_ext2_features = 0;
    int cpuid_ext3_features = 0;
    int cpuid_7_0_ebx_features = 0;
    int cpuid_7_0_ecx_features = 0;
    int cpuid_7_1_eax_features = 0;
    int cpuid_xsave_features = 0;
    bool vendor_intel = false; // the CPU's vendor string reads "GenuineIntel"

    TCGv_vec xmm_cache[8] = {};
    uint8_t xmm_cache_valid = 0;
    uint8_t xmm_cache_dirty = 0;
    bool xmm_cache_insn = false;
    // The run has an op sharing the run's inexact watch (X86FpWatch): its
    // end is emitted with the flush.
    bool xmm_cache_watch = false;

    TCGv cc_srcT = nullptr;
    TCGv A0 = nullptr;
    TCGv T0 = nullptr;
    TCGv T1 = nullptr;

    sigjmp_buf jmpbuf;
    TCGOp *prev_insn_start = nullptr;
    TCGOp *prev_insn_end = nullptr;
    // The host op of the last dword ADD, ADC, SUB or SBB on registers and
    // the start of its instruction (faster shape): an ADC or SBB right
    // after it may take its carry from the host's flags (emit-int.cc).
    // After an ADC or SBB that took it so, the ops that found its carry in
    // as a value, and that value.
    TCGOp *carry_op = nullptr;
    TCGOp *carry_insn_start = nullptr;
    TCGOp *carry_value_ops[2] = {};
    TCGv carry_value = nullptr;
    // The last op checked for labels since T0, T1 and A0 were allocated.
    TCGOp *temps_seen_op = nullptr;

    // Forward conditional jumps not yet joined, in the order taken.
    X86ForwardJoin joins[8];
    int nb_joins = 0;
    // The instruction about to be translated is the target of a join whose
    // taken edge the translator cannot merge with the fall-through: the
    // block ends before it instead.
    bool join_stop = false;
    // A kept JMP has just branched to its join: the code after it is
    // reached only through the labels of the joins at the next
    // instruction, and no code runs on the fall-through's state.
    bool fall_dead = false;
    // The jump slots a goto_tb has used (bit per slot).
    uint8_t goto_tb_used = 0;
    // The near call or return the block ends with, whose exit may open or
    // take a host call frame (see gen_frame_exit).
    enum FrameEnd : uint8_t { FRAME_NONE, FRAME_CALL, FRAME_RET } frame_end = FRAME_NONE;
    // The block ends with an exit through an inline cache (gen_eob): a
    // direct one, or an indirect one through a fixed pointer.
    bool jump_ic = false;
    // The call's displacement: its return eip is the target's less it.
    int32_t frame_call_diff = 0;
    // Every jump kept so far, in order: its pc, its target, whether the
    // target was joined.  A block translated again keeps none at or after
    // join_cut (-1: no limit).
    struct {
        target_ulong pc, target;
        bool joined;
    } kept[32];
    int nb_kept = 0;
    target_ulong join_cut = (target_ulong)-1;
    // Conditional jumps that leave the block through an exit of their own on
    // the taken edge, the translation going on along the fall-through: the
    // target and what the translator knew on that edge (see side_exit_ok).
    X86SideExit side_exits[16];
    int nb_side = 0;

    // The block goes on into the page after its first: a self loop whose
    // body crosses the page (x86_loop_spans_page).  span_ok false keeps
    // every block on its first page (the translation again, when a block
    // that went on did not end in its back edge after all).
    bool span_page = false;
    bool span_ok = true;
    // The next page's host bytes, for the look-ahead only.
    const uint8_t *span_host = nullptr;

    CPUX86State *env = nullptr;
    // Reads one code byte; the translator's own reader by default, a byte
    // buffer in the decoder tests.
    uint8_t (*ldub_code)(DisasContext *s, CPUX86State *env, target_ulong addr) = nullptr;
} DisasContext;

static_assert(std::is_trivially_destructible_v<DisasContext>,
              "a restart jumps over frames that hold a DisasContext");

// Restart codes of the fetch rule, delivered to DisasContext::jmpbuf.
enum {
    X86_RESTART_TOO_LONG = 1,
    X86_RESTART_PAGE_CROSS = 2,
};

// The fetch rule: consumes N bytes, restarting the instruction when it
// would leave the block's page or grow beyond 15 bytes; returns the address
// of the first consumed byte.
target_ulong advance_pc(CPUX86State *env, DisasContext *s, int num_bytes);
uint8_t x86_ldub_code(CPUX86State *env, DisasContext *s);
uint16_t x86_lduw_code(CPUX86State *env, DisasContext *s);
uint32_t x86_ldl_code(CPUX86State *env, DisasContext *s);
// The ModRM byte, fetched on first use.
uint8_t get_modrm(DisasContext *s, CPUX86State *env);

// Collects the prefixes and decodes one instruction at s->pc into DECODE,
// with every check of the decoder.  Sets up its own restart point; no IR is
// emitted.
X86DecodeResult x86_decode_insn(DisasContext *s, CPUX86State *env, X86DecodedInsn *decode);

// The privilege checks after decoding, in two steps because the SVM
// intercept check comes between them: CPL 0 (#GP); then SMM (#UD) and the
// IOPL rules of virtual-8086 and protected mode (#GP).
X86DecodeResult x86_check_cpl0(const DisasContext *s, const X86DecodedInsn *decode);
X86DecodeResult x86_check_smm_iopl(const DisasContext *s, const X86DecodedInsn *decode);

// Whether the block's feature words include FEATURE.
bool has_cpuid_feature(DisasContext *s, X86CPUIDFeature feature);
bool decode_op_size(DisasContext *s, X86OpEntry *e, X86OpSize size, MemOp *ot);

// The translator's IR globals over the CPU state.
extern TCGv_i32 cpu_cc_op;
extern TCGv cpu_cc_dst, cpu_cc_src, cpu_cc_src2;
extern TCGv cpu_eip;
extern TCGv cpu_regs[CPU_NB_REGS];
extern TCGv cpu_seg_base[6];
extern TCGv_i64 cpu_bndl[4], cpu_bndu[4];

void tcg_x86_init(void);

// Whether a label was placed among the ops emitted after *SEEN (from the
// first op when it is null); *SEEN moves to the last op.
bool x86_label_placed_since(TCGOp **seen);

// Whether the block is position-independent (its eip kept relative).
bool x86_pc_relative(const DisasContext *s);
// Stores a pending translation-time cc_op into env.
void gen_update_cc_op(DisasContext *s);
// env eip = the current instruction / the next one.
void gen_update_eip_cur(DisasContext *s);
void gen_update_eip_next(DisasContext *s);
// Raises TRAPNO at the current instruction and ends the block.
void gen_exception(DisasContext *s, int trapno);
void gen_exception_gpf(DisasContext *s);
// #UD, with the "ILLOPC" line under the unimp log item.
void gen_illegal_opcode(DisasContext *s);
void x86_log_illegal_opcode(DisasContext *s);
// The XMM register cache (emit-vec-cache.cc): stores the dirty cached
// registers and empties it; decides whether the decoded instruction runs on
// it, flushing it otherwise.
void x86_xmm_cache_flush(DisasContext *s);
void x86_xmm_cache_qualify(DisasContext *s, X86DecodedInsn *decode);

// ---- Lazy condition codes ----------------------------------------------

typedef enum CCPrepareRHS {
    CC_PREPARE_IMM,    // compare reg with the constant imm (also in reg2)
    CC_PREPARE_REG,    // compare reg with reg2
    CC_PREPARE_DIRECT, // reg holds the flag as 0 or 1; cond is EQ or NE against 0
} CCPrepareRHS;

typedef struct CCPrepare {
    TCGCond cond = TCG_COND_NEVER;
    TCGv reg = nullptr;
    TCGv reg2 = nullptr;
    target_ulong imm = 0;
    CCPrepareRHS rhs_type = CC_PREPARE_IMM;
} CCPrepare;

// The values a kind reads (bits: cc_dst 1, cc_src 2, cc_src2 4, cc_srcT 8).
int cc_op_live(CCOp op);
// The operand size of a sized kind.
MemOp cc_op_size(CCOp op);
// Records the kind known from here on; discards the values it leaves dead.
void set_cc_op(DisasContext *s, CCOp op, bool dirty);
// The kind env holds at the start of the block being translated, as a
// likely run-time kind (CC_OP_DYNAMIC when it is none the translator
// produces).
CCOp x86_entry_likely_cc_op(const CPUX86State *env);
// REG = the six arithmetic flags; the second form also makes the kind EFLAGS.
void gen_mov_eflags(DisasContext *s, TCGv reg);
void gen_compute_eflags(DisasContext *s);
// Condition B (Jcc numbering: b & 1 inverts, (b >> 1) & 7 picks O, B, Z, BE,
// S, P, L, LE) as one comparison; REG is a temporary it may use.
CCPrepare gen_prepare_cc(DisasContext *s, int b, TCGv reg);
// REG = 1 (gen_setcc) or -1 (gen_neg_setcc) when condition B holds, else 0.
void gen_setcc(DisasContext *s, int b, TCGv reg);
void gen_neg_setcc(DisasContext *s, int b, TCGv reg);

// ---- Operands ------------------------------------------------------------

// base + index * scale + displacement, without segment; may return the base
// register's global itself.
TCGv gen_lea_modrm_1(DisasContext *s, const AddressParts *mem, bool is_vsib);
// The segment whose base the segment rules add to an offset with default
// segment DEF_SEG and override OVR_SEG (-1 for none); -1 when none is added.
int x86_lea_seg(const DisasContext *s, int def_seg, int ovr_seg);
// DEST = the linear address of offset A0 under the segment rules.
void gen_lea_v_seg_dest(DisasContext *s, MemOp aflag, TCGv dest, TCGv a0, int def_seg, int ovr_seg);
// A0 = the effective address of the memory operand.
void gen_lea_modrm(DisasContext *s, X86DecodedInsn *decode);
void gen_add_A0_im(DisasContext *s, int val);
void gen_op_ld_v(DisasContext *s, MemOp ot, TCGv t0, TCGv a0);
void gen_op_st_v(DisasContext *s, MemOp ot, TCGv t0, TCGv a0);
// T0 merged at size OT into register REG (AH..BH for 4..7 at MO_8), left
// in DEST when given, else in the register; returns the 32-bit register
// that holds REG (EAX..EBX for AH..BH).
TCGv gen_op_deposit_reg_v(DisasContext *s, MemOp ot, int reg, TCGv dest, TCGv t0);
void gen_op_mov_reg_v(DisasContext *s, MemOp ot, int reg, TCGv t0);
void gen_op_add_reg(DisasContext *s, MemOp ot, int reg, TCGv val);
void gen_op_add_reg_im(DisasContext *s, MemOp ot, int reg, int32_t val);
void gen_load(DisasContext *s, X86DecodedInsn *decode, int opn, TCGv v);
void gen_writeback(DisasContext *s, X86DecodedInsn *decode, int opn, TCGv v);
// Loads segment SEG_REG with SRC; with INHIBIT_IRQ the next instruction runs
// in the interrupt shadow.
void gen_movl_seg(DisasContext *s, int seg_reg, TCGv src, bool inhibit_irq);

// ---- The driver and block ends ---------------------------------------------

// The hooks' work on the translator's own state: block start (the block's
// hidden flags and CS base), instruction start, one instruction, block stop.
void x86_init_disas(DisasContext *s, CPUX86State *env, uint32_t flags, target_ulong cs_base);
// Whether the block's flags word has the bit MASK of TB_FLAGS_REUSE_MASK,
// which the translation then depends on.
static inline bool x86_key_flag(DisasContext *s, uint32_t mask)
{
    s->flags_used |= mask;
    return (s->flags & mask) != 0;
}
void x86_insn_start(DisasContext *s);
void x86_translate_insn(DisasContext *s, CPUX86State *env);
void x86_tb_stop(DisasContext *s);

// The CPU class's translate hook: one block through the generic loop.
void x86_translate_code(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc,
                        void *host_pc);
extern const TranslatorOps i386_tr_ops;

void i386_tr_init_disas_context(DisasContextBase *dcbase, CPUState *cpu);
void i386_tr_tb_start(DisasContextBase *dcbase, CPUState *cpu);
void i386_tr_insn_start(DisasContextBase *dcbase, CPUState *cpu);
void i386_tr_translate_insn(DisasContextBase *dcbase, CPUState *cpu);
void i386_tr_tb_stop(DisasContextBase *dcbase, CPUState *cpu);

void gen_eob(DisasContext *s, DisasJumpType mode);
// A direct near call by DIFF that has pushed its return address, and a near
// return that has set eip: the block's exit opens or takes a host call
// frame where it may.
void gen_frame_call_key(DisasContext *s, int32_t diff);
void gen_frame_ret_key(DisasContext *s);
void gen_jmp_rel(DisasContext *s, MemOp ot, int diff, int tb_num);
void gen_jmp_rel_csize(DisasContext *s, int diff, int tb_num);
// The pc from which a block translated again keeps no forward jump, so that
// every jump it keeps joins: the first kept jump whose target was not
// reached, or an earlier one jumping past that; -1 when all joined.
target_ulong x86_join_cut(const DisasContext *s);
// Whether ADDR lies on a page of the block: its first, or the next one
// once the block goes on into it.
bool x86_on_block_pages(const DisasContext *s, target_ulong addr);
// The reach of a forward conditional jump kept inside the block.
constexpr int X86_FORWARD_JOIN_REACH = 256;
// The two edges of a conditional jump whose branches to TAKEN (and to
// NOT_TAKEN, when given) are emitted, cc_op stored: the jump by DIFF at the
// operand size either continues the block (a join, when the target lies a
// short way ahead) or ends it with both exits.
// In the faster shape, keeps the forward JMP by DIFF inside the block when
// the instruction after it is a kept jump's target (the closing JMP of an
// if/else): it branches to a join at its target instead of ending the block.
bool x86_keep_forward_jmp(DisasContext *s, target_long diff);
// Whether a jump is kept only when a look-ahead over the instructions up to
// its target finds nothing that would end the block first (on by default;
// the tests turn it off to reach the blocks translated again).
extern bool x86_join_lookahead;
void gen_conditional_jump_labels(DisasContext *s, target_long diff, TCGLabel *not_taken,
                                 TCGLabel *taken);
void gen_set_hflag(DisasContext *s, uint32_t mask);
void gen_reset_hflag(DisasContext *s, uint32_t mask);
void gen_svm_check_intercept(DisasContext *s, uint32_t type);
void gen_bnd_jmp(DisasContext *s);
// The next instruction's eip as an IR value, not stored.
TCGv eip_next_tl(DisasContext *s);
TCGv eip_cur_tl(DisasContext *s);
