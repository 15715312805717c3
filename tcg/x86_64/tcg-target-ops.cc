// The x86-64 block-level emitters: prologue and epilogues, block exits,
// chained jumps and their patching, indirect jumps and memory barriers.
#include "accel/tcg/cpu-neg.h"
#include "tcg/tcg-internal.h"
#include "tcg/x86_64/tcg-target.h"

tcg_zuvo_tb_exec_fn tcg_zuvo_tb_exec;
const void *tcg_code_gen_epilogue;
const void *tb_ret_addr;

// Callee-saved registers of the System V convention, in push order.
static const TCGReg tcg_target_callee_save_regs[] = {
    TCG_REG_RBP, TCG_REG_RBX, TCG_REG_R12, TCG_REG_R13, TCG_REG_R14, TCG_REG_R15,
};

// Six pushes and the return address take 56 bytes; lowering RSP by 648
// more keeps it 16-byte aligned at every call from translated code.
#define PUSH_SIZE ((1 + ARRAY_SIZE(tcg_target_callee_save_regs)) * 8)
#define FRAME_SIZE 648
static_assert((PUSH_SIZE + FRAME_SIZE) % TCG_TARGET_STACK_ALIGN == 0);
static_assert(TCG_STATIC_CALL_ARGS_SIZE + 512 <= FRAME_SIZE);

void tcg_target_zuvo_prologue(TCGContext *s)
{
    tcg_set_frame(s, TCG_REG_CALL_STACK, TCG_STATIC_CALL_ARGS_SIZE, 512);

    tcg_zuvo_tb_exec = (tcg_zuvo_tb_exec_fn)(void *)s->code_ptr;
    for (TCGReg r : tcg_target_callee_save_regs) {
        tcg_out_push(s, r);
    }
    // env in RDI, the code address in RSI.
    tcg_out_mov(s, TCG_TYPE_PTR, TCG_AREG0, TCG_REG_RDI);
    tcg_out_modrm(s, 0x81 | P_REXW, ARITH_ADD, TCG_REG_RSP);
    tcg_out32(s, (uint32_t)-FRAME_SIZE);
    tcg_out_st(s, TCG_TYPE_PTR, TCG_REG_RSP, TCG_AREG0, NEG_HOST_FRAME_BASE_OFS);
    tcg_out_modrm(s, 0xff, EXT5_JMPN_Ev, TCG_REG_RSI);

    tcg_code_gen_epilogue = s->code_ptr;
    tcg_out_movi(s, TCG_TYPE_REG, TCG_REG_RAX, 0);

    tb_ret_addr = s->code_ptr;
    // Host frames of near calls may be open below the entry's frame: they
    // all end here.
    tcg_out_ld(s, TCG_TYPE_PTR, TCG_REG_RSP, TCG_AREG0, NEG_HOST_FRAME_BASE_OFS);
    tcg_out_modrm(s, 0x81 | P_REXW, ARITH_ADD, TCG_REG_RSP);
    tcg_out32(s, FRAME_SIZE);
    // No dirty upper vector state may leak into non-VEX callers.
    tcg_out8(s, 0xc5);
    tcg_out8(s, 0xf8);
    tcg_out8(s, 0x77);
    for (int i = ARRAY_SIZE(tcg_target_callee_save_regs) - 1; i >= 0; i--) {
        tcg_out_pop(s, tcg_target_callee_save_regs[i]);
    }
    tcg_out8(s, 0xc3); // RET
}

void tcg_out_exit_tb(TCGContext *s, uintptr_t a0)
{
    if (a0 == 0) {
        tcg_out_jmp(s, (const tcg_insn_unit *)tcg_code_gen_epilogue);
    } else {
        tcg_out_movi(s, TCG_TYPE_PTR, TCG_REG_RAX, a0);
        tcg_out_jmp(s, (const tcg_insn_unit *)tb_ret_addr);
    }
}

void tcg_out_goto_tb(TCGContext *s, int which)
{
    // The displacement must be 4-byte aligned so that one store patches it.
    int gap = (int)((((uintptr_t)s->code_ptr + 4) & ~(uintptr_t)3) - (uintptr_t)s->code_ptr);
    if (gap > 1) {
        tcg_out_nopn(s, gap - 1);
    }
    tcg_out8(s, 0xe9);
    s->gen_tb->jmp_insn_offset[which] = s->code_ptr - s->code_buf;
    tcg_out32(s, 0);
    s->gen_tb->jmp_reset_offset[which] = s->code_ptr - s->code_buf;
}

// A self loop's head sits on this boundary of the host code.
static constexpr int loop_head_align = 64;

void tcg_out_loop_head_align(TCGContext *s)
{
    // Where a tight pass falls against the host's fetch blocks moves its
    // speed by a quarter and more: the head, the back edge's target, starts
    // one.  The entry from the block's start jumps over a long padding.
    int pad = (int)(-(uintptr_t)s->code_ptr % loop_head_align);
    if (pad > 8) {
        tcg_out8(s, 0xeb); // JMP rel8
        tcg_out8(s, (uint8_t)(pad - 2));
        pad -= 2;
    }
    for (; pad > 0; pad -= 4) {
        tcg_out_nopn(s, pad < 4 ? pad : 4);
    }
}

void tcg_out_loop_edge_jcc(TCGContext *s, tcg_insn_unit *cmp, int jcc)
{
    // The displacement 4-byte aligned, as a goto_tb's; the NOPs go ahead of
    // the comparison, which stays next to its branch (the host fuses them).
    size_t len = s->code_ptr - cmp;
    int gap = (int)(-((uintptr_t)s->code_ptr + 2) & 3);
    if (gap) {
        memmove(cmp + gap, cmp, len);
        s->code_ptr = cmp;
        tcg_out_nopn(s, gap);
        s->code_ptr += len;
    }
    tcg_out8(s, 0x0f);
    tcg_out8(s, 0x80 + jcc);
    s->gen_tb->jmp_insn_offset[s->self_loop_jump] = s->code_ptr - s->code_buf;
    tcg_out32(s, 0); // set by the slot's reset before the block runs
    s->loop_edge_done = true;
}

void tb_target_set_jmp_target(const TranslationBlock *tb, int n, uintptr_t jmp_rx, uintptr_t jmp_rw)
{
    uintptr_t addr = tb->jmp_target_addr[n];
    int32_t disp = (int32_t)(addr - (jmp_rx + 4));
    tcg_debug_assert((jmp_rw & 3) == 0);
    // One aligned 4-byte store: atomic for a vCPU running the jump.
    __atomic_store_n((int32_t *)jmp_rw, disp, __ATOMIC_RELAXED);
}

void tcg_out_goto_ptr(TCGContext *s, TCGReg a0)
{
    tcg_out_modrm(s, 0xff, EXT5_JMPN_Ev, a0);
}

void tcg_out_mb(TCGContext *s, unsigned a0)
{
    // Only store-then-load ordering needs a fence on x86.
    if (a0 & TCG_MO_ST_LD) {
        tcg_out8(s, 0xf0); // LOCK
        tcg_out_modrm_offset(s, 0x83, ARITH_OR, TCG_REG_RSP, 0);
        tcg_out8(s, 0);
    }
}

// ---- Host call frames of guest near calls ------------------------------------------

// A near call opens a host frame: a key naming the state its return will
// leave (eip, the flags word) and the vCPU's jump-cache epoch, then a host
// CALL whose return address is a jump to the call's continuation.  The
// block's own frame area, addressed upwards from RSP, lies above the key,
// so a frame lowers RSP by the area's size again: the callee's area never
// covers an open frame, and RSP stays 16-byte aligned for every helper
// call.  A return that leaves the state of the top key, with the epoch
// unchanged, returns through the host RET, which the host's own return
// predictor has seen coming; anything else, including no open frame (RSP
// at the entry's), takes the ordinary exit.  The epoch stands for what the
// return's lookup would check: no TLB flush and no block invalidated since
// the call, so the continuation may jump to the block the lookup found
// the last time.  A frame left open by a longjmp or a task switch costs
// only depth, and every way back to the execution loop drops them all.
// What this relies on: a block's code stays in the buffer while a frame
// may return into it, even once the block is invalidated (code is freed
// only by a full flush, which runs with every vCPU out of translated
// code); every change of a mapping or of a block either raises the epoch
// (the jump cache's flushes do) or passes through the execution loop; and
// the host checks no return against a shadow stack (the epilogue drops
// frames without returning through them).
//
// The key's low word comes in a register, which the ops only read: the
// value the block has stored to env's eip just before (a block end, so the
// store comes first), compared or keyed from the register, since a load of
// env's copy would wait on that store on every call and return.
//
// Frame, from the host return address up: 8 bytes of it, the key's eip
// and flags word, the epoch, 12 bytes of padding; then the caller's area.
#define HOST_FRAME_GAP (FRAME_SIZE + 8)
#define HOST_FRAME_WORDS 32
#define HOST_FRAME_SIZE (HOST_FRAME_GAP + HOST_FRAME_WORDS)
#define HOST_FRAME_DEPTH 64
static_assert(HOST_FRAME_SIZE % TCG_TARGET_STACK_ALIGN == 0);

// Emits a short forward conditional jump; returns the byte to patch.
static uint8_t *jcc_fwd8(TCGContext *s, int cond)
{
    tcg_out8(s, 0x70 + cond);
    uint8_t *at = s->code_ptr;
    tcg_out8(s, 0);
    return at;
}

static void patch_fwd8(TCGContext *s, uint8_t *at)
{
    ptrdiff_t d = s->code_ptr - (at + 1);
    tcg_debug_assert(d >= 0 && d < 128);
    *at = (uint8_t)d;
}

void tcg_out_frame_call(TCGContext *s, TCGReg key_lo, uint32_t key_lo_add, uint32_t key_hi,
                        TCGLabel *cont, TCGReg scratch)
{
    tcg_debug_assert(key_lo != scratch);
    // HOST_FRAME_DEPTH frames open: none more, the exit as always.
    tcg_out_modrm_offset(s, 0x8d | P_REXW, scratch, TCG_REG_RSP,
                         HOST_FRAME_DEPTH * HOST_FRAME_SIZE);
    tcg_out_modrm_offset(s, 0x3b | P_REXW, scratch, TCG_AREG0, NEG_HOST_FRAME_BASE_OFS);
    uint8_t *full = jcc_fwd8(s, JCC_JBE);
    // The 32-bit LEA wraps as the guest's eip does.
    tcg_out_modrm_offset(s, 0x8d, scratch, key_lo, (int32_t)key_lo_add);
    tcg_out_modrm_offset(s, 0x8d | P_REXW, TCG_REG_RSP, TCG_REG_RSP, 8 - HOST_FRAME_WORDS);
    tcg_out_modrm_offset(s, 0x89, scratch, TCG_REG_RSP, 0);
    tcg_out_modrm_offset(s, 0xc7, 0, TCG_REG_RSP, 4);
    tcg_out32(s, key_hi);
    tcg_out_modrm_offset(s, 0x8b, scratch, TCG_AREG0, NEG_HOST_FRAME_EPOCH_OFS);
    tcg_out_modrm_offset(s, 0x89, scratch, TCG_REG_RSP, 8);
    // CALL over the 5-byte JMP that the frame's return lands on.
    tcg_out8(s, 0xe8);
    tcg_out32(s, 5);
    tcg_debug_assert(!cont->has_value);
    tcg_out_jxx(s, JCC_JMP, cont, false);
    tcg_out_modrm_offset(s, 0x8d | P_REXW, TCG_REG_RSP, TCG_REG_RSP, -HOST_FRAME_GAP);
    patch_fwd8(s, full);
}

void tcg_out_frame_ret(TCGContext *s, TCGReg key_lo, uint32_t key_hi, TCGReg scratch)
{
    tcg_debug_assert(key_lo != scratch);
    tcg_out_modrm_offset(s, 0x3b | P_REXW, TCG_REG_RSP, TCG_AREG0, NEG_HOST_FRAME_BASE_OFS);
    uint8_t *none = jcc_fwd8(s, JCC_JE);
    tcg_out_modrm_offset(s, 0x39, key_lo, TCG_REG_RSP, HOST_FRAME_GAP + 8);
    uint8_t *other_eip = jcc_fwd8(s, JCC_JNE);
    tcg_out_modrm_offset(s, 0x81, ARITH_CMP, TCG_REG_RSP, HOST_FRAME_GAP + 12);
    tcg_out32(s, key_hi);
    uint8_t *other_flags = jcc_fwd8(s, JCC_JNE);
    tcg_out_modrm_offset(s, 0x8b, scratch, TCG_AREG0, NEG_HOST_FRAME_EPOCH_OFS);
    tcg_out_modrm_offset(s, 0x39, scratch, TCG_REG_RSP, HOST_FRAME_GAP + 16);
    uint8_t *other_epoch = jcc_fwd8(s, JCC_JNE);
    tcg_out_modrm_offset(s, 0x8d | P_REXW, TCG_REG_RSP, TCG_REG_RSP, HOST_FRAME_GAP);
    tcg_out8(s, 0xc2); // RET imm16: the key goes with the return address
    tcg_out16(s, HOST_FRAME_WORDS - 8);
    patch_fwd8(s, none);
    patch_fwd8(s, other_eip);
    patch_fwd8(s, other_flags);
    patch_fwd8(s, other_epoch);
}
