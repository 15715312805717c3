// The x86 translator's spine: the IR globals over the CPU state, the lazy
// eip, raising exceptions at the current instruction, and the log of
// instructions that decode to nothing this translator builds.
#include "target/i386/tcg/translate.h"

#include <cassert>
#include <cstddef>

#include "target/i386/tcg/helper-gen.h"
#include "util/log.h"

TCGv_i32 cpu_cc_op;
TCGv cpu_cc_dst, cpu_cc_src, cpu_cc_src2;
TCGv cpu_eip;
TCGv cpu_regs[CPU_NB_REGS];
TCGv cpu_seg_base[6];
TCGv_i64 cpu_bndl[4], cpu_bndu[4];

static_assert(std::is_standard_layout_v<CPUX86State>);

void tcg_x86_init(void)
{
    static const char reg_names[CPU_NB_REGS][4] = {"eax", "ecx", "edx", "ebx",
                                                   "esp", "ebp", "esi", "edi"};
    static const char seg_base_names[6][8] = {"es_base", "cs_base", "ss_base",
                                              "ds_base", "fs_base", "gs_base"};
    static const char bnd_regl_names[4][8] = {"bnd0_lb", "bnd1_lb", "bnd2_lb", "bnd3_lb"};
    static const char bnd_regu_names[4][8] = {"bnd0_ub", "bnd1_ub", "bnd2_ub", "bnd3_ub"};

    cpu_cc_op = tcg_global_mem_new_i32(tcg_env, offsetof(CPUX86State, cc_op), "cc_op");
    cpu_cc_dst = tcg_global_mem_new_i32(tcg_env, offsetof(CPUX86State, cc_dst), "cc_dst");
    cpu_cc_src = tcg_global_mem_new_i32(tcg_env, offsetof(CPUX86State, cc_src), "cc_src");
    cpu_cc_src2 = tcg_global_mem_new_i32(tcg_env, offsetof(CPUX86State, cc_src2), "cc_src2");
    cpu_eip = tcg_global_mem_new_i32(tcg_env, offsetof(CPUX86State, eip), "eip");
    for (int i = 0; i < CPU_NB_REGS; i++) {
        cpu_regs[i] = tcg_global_mem_new_i32(
            tcg_env, offsetof(CPUX86State, regs) + i * sizeof(target_ulong), reg_names[i]);
    }
    for (int i = 0; i < 6; i++) {
        cpu_seg_base[i] = tcg_global_mem_new_i32(
            tcg_env,
            offsetof(CPUX86State, segs) + i * sizeof(SegmentCache) + offsetof(SegmentCache, base),
            seg_base_names[i]);
    }
    for (int i = 0; i < 4; i++) {
        size_t bnd = offsetof(CPUX86State, bnd_regs) + i * sizeof(BNDReg);
        cpu_bndl[i] =
            tcg_global_mem_new_i64(tcg_env, bnd + offsetof(BNDReg, lb), bnd_regl_names[i]);
        cpu_bndu[i] =
            tcg_global_mem_new_i64(tcg_env, bnd + offsetof(BNDReg, ub), bnd_regu_names[i]);
    }
}

bool x86_pc_relative(const DisasContext *s)
{
    return s->base.tb && (s->base.tb->cflags & CF_PC_RELATIVE);
}

void gen_update_cc_op(DisasContext *s)
{
    if (s->cc_op_dirty) {
        tcg_gen_movi_i32(cpu_cc_op, s->cc_op);
        s->cc_op_dirty = false;
    }
}

// eip is kept lazily: pc_save says which linear pc env eip holds.
static void gen_update_eip_to(DisasContext *s, target_ulong pc)
{
    if (x86_pc_relative(s)) {
        assert(s->pc_save != (target_ulong)-1 && "pc_save unknown");
        tcg_gen_addi_i32(cpu_eip, cpu_eip, (int32_t)(pc - s->pc_save));
    } else {
        tcg_gen_movi_i32(cpu_eip, (int32_t)(pc - s->cs_base));
    }
    s->pc_save = pc;
}

void gen_update_eip_cur(DisasContext *s)
{
    gen_update_eip_to(s, (target_ulong)s->base.pc_next);
}

void gen_update_eip_next(DisasContext *s)
{
    gen_update_eip_to(s, s->pc);
}

void gen_exception(DisasContext *s, int trapno)
{
    x86_xmm_cache_flush(s);
    gen_update_cc_op(s);
    gen_update_eip_cur(s);
    gen_helper_raise_exception(tcg_env, tcg_constant_i32(trapno));
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_exception_gpf(DisasContext *s)
{
    gen_exception(s, 13);
}

void x86_log_illegal_opcode(DisasContext *s)
{
    CPUX86State *env = s->env;
    if (!zuvo_loglevel_mask(LOG_UNIMP)) {
        return;
    }
    FILE *f = zuvo_log_trylock();
    if (!f) {
        return;
    }
    target_ulong start = (target_ulong)s->base.pc_next;
    fprintf(f, "ILLOPC: %08x:", start);
    for (target_ulong a = start; a != s->pc; a++) {
        fprintf(f, " %02x", s->ldub_code(s, env, a));
    }
    fprintf(f, "\n");
    zuvo_log_unlock(f);
}

void gen_illegal_opcode(DisasContext *s)
{
    x86_log_illegal_opcode(s);
    gen_exception(s, 6);
}
