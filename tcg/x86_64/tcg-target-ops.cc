// The x86-64 block-level emitters: prologue and epilogues, block exits,
// chained jumps and their patching, indirect jumps and memory barriers.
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
    tcg_out_modrm(s, 0xff, EXT5_JMPN_Ev, TCG_REG_RSI);

    tcg_code_gen_epilogue = s->code_ptr;
    tcg_out_movi(s, TCG_TYPE_REG, TCG_REG_RAX, 0);

    tb_ret_addr = s->code_ptr;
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
