// The four ways a translated block ends: a return to the execution loop
// naming the block and exit, a patchable chaining slot, and the two
// lookups of a successor known only at run time, one of them the inline
// two-way jump-cache probe whose hit path has no call.
#include "exec/translator.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/jump-ic.h"
#include "tcg/helper-info.h"
#include "tcg/region.h"
#include "tcg/tcg-op.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>

void tcg_gen_exit_tb(const TranslationBlock *tb, unsigned idx)
{
    uintptr_t val = 0;
    if (tb) {
        val = (uintptr_t)tcg_splitwx_to_rx((void *)tb) + idx;
    }
    tcg_gen_exit_tb(val);
}

// Before a block exit inside an instrumented instruction: the place where
// the memory-callback pointer for helpers is cleared, if the block sets it.
static void plugin_gen_disable_mem_helpers(void)
{
    if (tcg_ctx->plugin_insn) {
        tcg_gen_plugin_cb(PLUGIN_GEN_AFTER_TB);
    }
}

void tcg_gen_goto_tb(unsigned idx)
{
    assert(idx <= 1);
    if (tcg_ctx->self_loop_pending) {
        tcg_ctx->self_loop_jump = (int)idx;
        tcg_ctx->self_loop_pending = false;
    }
    plugin_gen_disable_mem_helpers();
    tcg_gen_op1(INDEX_op_goto_tb, TCG_TYPE_I32, idx);
}

static void gen_goto_ptr(TCGv_ptr ptr)
{
    tcg_gen_op1(INDEX_op_goto_ptr, TCG_TYPE_PTR, tcgv_ptr_arg(ptr));
}

// Calls the lookup helper FUNC (env first, then ARGS) and jumps to the host
// code it returns: every lookup's way in when its inline checks fail.
static void gen_goto_lookup_result(void *func, TCGHelperInfo *info,
                                   std::initializer_list<TCGTemp *> args)
{
    TCGTemp *in[4] = {tcgv_ptr_temp(tcg_env)};
    assert(args.size() < 4);
    std::copy(args.begin(), args.end(), in + 1);
    TCGv_ptr ptr = tcg_temp_ebb_new_ptr();
    tcg_gen_callN(func, info, tcgv_ptr_temp(ptr), in);
    gen_goto_ptr(ptr);
    tcg_temp_free_ptr(ptr);
}

static bool no_lookup_jump(void)
{
    if (tb_cflags(tcg_ctx->gen_tb) & CF_NO_LOOKUP_JUMP) {
        tcg_gen_exit_tb(nullptr, 0);
        return true;
    }
    return false;
}

void tcg_gen_lookup_and_goto_ptr(void)
{
    if (no_lookup_jump()) {
        return;
    }
    plugin_gen_disable_mem_helpers();
    gen_goto_lookup_result((void *)helper_lookup_tb_ptr, &helper_info_lookup_tb_ptr, {});
}

void tcg_gen_frame_call(TCGv_i32 key_lo, uint32_t key_lo_add, uint32_t key_hi, TCGLabel *cont)
{
    add_label_use(cont, tcg_gen_op4(INDEX_op_x86_frame_call, TCG_TYPE_I32, tcgv_i32_arg(key_lo),
                                    key_lo_add, key_hi, label_arg(cont)));
}

void tcg_gen_frame_ret(TCGv_i32 key_lo, uint32_t key_hi)
{
    tcg_gen_op2(INDEX_op_x86_frame_ret, TCG_TYPE_I32, tcgv_i32_arg(key_lo), key_hi);
}

static TCGv_i64 as_i64(TCGv_ptr p)
{
    return temp_tcgv_i64(tcgv_ptr_temp(p));
}

static void gen_movcond_eq0(TCGv_i64 ret, TCGv_i64 c, TCGv_i64 v1, TCGv_i64 v2)
{
    tcg_gen_op6(INDEX_op_movcond, TCG_TYPE_I64, tcgv_i64_arg(ret), tcgv_i64_arg(c),
                tcgv_i64_arg(tcg_constant_i64(0)), tcgv_i64_arg(v1), tcgv_i64_arg(v2), TCG_COND_EQ);
}

// One way of the set at SET: tc when pc, generation, cflags, cs_base and
// flags all match (and cs_base has no high bits), else 0.
static void gen_probe_way(TCGv_i64 out, TCGv_ptr set, int way, TCGv_i64 pc, TCGv_i64 gen_cflags,
                          TCGv_i64 cs_flags, TCGv_i64 cs_hi)
{
    TCGv_i64 tc = tcg_temp_ebb_new_i64();
    TCGv_i64 t1 = tcg_temp_ebb_new_i64();
    TCGv_i64 t2 = tcg_temp_ebb_new_i64();
    int base = 32 * way;
    tcg_gen_ld_i64(tc, set, base + 0);
    tcg_gen_ld_i64(t1, set, base + 8);
    tcg_gen_xor_i64(t1, t1, pc);
    tcg_gen_ld_i64(t2, set, base + 16);
    tcg_gen_xor_i64(t2, t2, gen_cflags);
    tcg_gen_or_i64(t1, t1, t2);
    tcg_gen_ld_i64(t2, set, base + 24);
    tcg_gen_xor_i64(t2, t2, cs_flags);
    tcg_gen_or_i64(t1, t1, t2);
    tcg_gen_or_i64(t1, t1, cs_hi);
    gen_movcond_eq0(out, t1, tc, tcg_constant_i64(0));
    tcg_temp_free_i64(tc);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void tcg_gen_lookup_and_goto_ptr_state(TCGv_i64 pc, TCGv_i64 cs_base, TCGv_i32 flags)
{
    if (no_lookup_jump()) {
        return;
    }
    plugin_gen_disable_mem_helpers();
    if (TARGET_PAGE_BITS < 8) {
        gen_goto_lookup_result((void *)helper_lookup_tb_ptr_state, &helper_info_lookup_tb_ptr_state,
                               {tcgv_i64_temp(pc), tcgv_i64_temp(cs_base), tcgv_i32_temp(flags)});
        return;
    }
    const int s = TARGET_PAGE_BITS - 7;
    TCGLabel *miss = gen_new_label();
    TCGv_i64 t1 = tcg_temp_ebb_new_i64();
    TCGv_i64 t2 = tcg_temp_ebb_new_i64();
    // The set index, then its byte offset.
    tcg_gen_shri_i64(t1, pc, s);
    tcg_gen_xor_i64(t1, t1, pc);
    tcg_gen_shri_i64(t2, t1, s);
    tcg_gen_andi_i64(t2, t2, 0x3f80);
    tcg_gen_andi_i64(t1, t1, 0x7f);
    tcg_gen_or_i64(t1, t1, t2);
    tcg_gen_shli_i64(t1, t1, 6);

    TCGv_ptr set = tcg_temp_ebb_new_ptr();
    tcg_gen_ld_ptr(set, tcg_env, NEG_TB_JMP_CACHE_SETS_OFS);
    tcg_gen_add_i64(as_i64(set), as_i64(set), t1);

    TCGv_i64 gen_cflags = tcg_temp_ebb_new_i64();
    tcg_gen_ld_i64(gen_cflags, tcg_env, NEG_TB_JMP_CACHE_GEN_CFLAGS_OFS);
    TCGv_i64 cs_hi = tcg_temp_ebb_new_i64();
    tcg_gen_shri_i64(cs_hi, cs_base, 32);
    TCGv_i64 cs_flags = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(t1, flags);
    tcg_gen_shli_i64(t1, t1, 32);
    tcg_gen_or_i64(cs_flags, t1, cs_base);

    TCGv_i64 cand = tcg_temp_ebb_new_i64();
    gen_probe_way(cand, set, 0, pc, gen_cflags, cs_flags, cs_hi);
    gen_probe_way(t1, set, 1, pc, gen_cflags, cs_flags, cs_hi);
    // Way 0 wins when both match.
    gen_movcond_eq0(cand, cand, t1, cand);
    tcg_gen_brcondi_i64(TCG_COND_EQ, cand, 0, miss);
    gen_goto_ptr(temp_tcgv_ptr(tcgv_i64_temp(cand)));

    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
    tcg_temp_free_ptr(set);
    tcg_temp_free_i64(gen_cflags);
    tcg_temp_free_i64(cs_hi);
    tcg_temp_free_i64(cs_flags);
    tcg_temp_free_i64(cand);

    gen_set_label(miss);
    gen_goto_lookup_result((void *)helper_lookup_tb_ptr_miss, &helper_info_lookup_tb_ptr_miss, {});
}

void tcg_gen_lookup_and_goto_ptr_ic(TCGv_i32 pc, void *slot)
{
    if (no_lookup_jump()) {
        return;
    }
    plugin_gen_disable_mem_helpers();
    // Loads in the order jump-ic.h gives, env last.
    TCGLabel *miss = gen_new_label();
    TCGv_ptr ic = tcg_constant_ptr_int((intptr_t)slot);
    TCGv_i64 tc = tcg_temp_ebb_new_i64();
    TCGv_i32 t32 = tcg_temp_ebb_new_i32();
    TCGv_i32 u32 = tcg_temp_ebb_new_i32();
    TCGv_i64 t64 = tcg_temp_ebb_new_i64();
    TCGv_i64 u64 = tcg_temp_ebb_new_i64();
    tcg_gen_ld_i64(tc, ic, offsetof(TBJumpIC, tc));
    tcg_gen_ld_i32(t32, ic, offsetof(TBJumpIC, pc));
    tcg_gen_brcond_i32(TCG_COND_NE, t32, pc, miss);
    tcg_gen_ld_i32(t32, ic, offsetof(TBJumpIC, epoch));
    tcg_gen_ld_i32(u32, tcg_env, NEG_HOST_FRAME_EPOCH_OFS);
    tcg_gen_brcond_i32(TCG_COND_NE, t32, u32, miss);
    tcg_gen_ld_i64(t64, ic, offsetof(TBJumpIC, gen_cflags));
    tcg_gen_ld_i64(u64, tcg_env, NEG_TB_JMP_CACHE_GEN_CFLAGS_OFS);
    tcg_gen_brcond_i64(TCG_COND_NE, t64, u64, miss);
    tcg_gen_ld_i64(t64, ic, offsetof(TBJumpIC, env));
    tcg_gen_brcond_i64(TCG_COND_NE, t64, as_i64(tcg_env), miss);
    gen_goto_ptr(temp_tcgv_ptr(tcgv_i64_temp(tc)));
    tcg_temp_free_i64(tc);
    tcg_temp_free_i32(t32);
    tcg_temp_free_i32(u32);
    tcg_temp_free_i64(t64);
    tcg_temp_free_i64(u64);

    gen_set_label(miss);
    gen_goto_lookup_result((void *)helper_lookup_tb_ptr_ic, &helper_info_lookup_tb_ptr_ic,
                           {tcgv_ptr_temp(ic)});
}
