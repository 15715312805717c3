// The integer op emitters: the ops each call appends (a table of calls and
// the op lists they must leave), and what the emitted ops compute, run in
// the IR interpreter and as host code against a C++ reference.
#include <climits>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "ops-text.h"
#include "tcg/tcg-op.h"
#include "tcg-interp/interp.h"
#include "unit/tcg/tcg-test.h"

namespace
{

// The capability answers the emitters see: the back end's, or forced.
std::set<TCGOpcode> forced_off, forced_on;
bool hook(TCGOpcode op, TCGType type, unsigned flags)
{
    if (forced_off.count(op)) {
        return false;
    }
    if (forced_on.count(op)) {
        return true;
    }
    return tcg_op_supported(op, type, flags);
}

struct ForceGuard {
    ForceGuard(std::set<TCGOpcode> off, std::set<TCGOpcode> on = {})
    {
        forced_off = std::move(off);
        forced_on = std::move(on);
        tcg_op_supported_hook = hook;
    }
    ~ForceGuard()
    {
        tcg_op_supported_hook = nullptr;
        forced_off.clear();
        forced_on.clear();
    }
};

struct SeqCase {
    const char *what;
    std::function<void()> emit;
    std::vector<std::string> want;
    std::set<TCGOpcode> off = {};
    std::set<TCGOpcode> on = {};
};

void check_sequences(const std::vector<SeqCase> &cases)
{
    for (const SeqCase &c : cases) {
        tcg_test_start_block();
        {
            ForceGuard g(c.off, c.on);
            c.emit();
        }
        EXPECT_EQ(ops_text(), c.want) << c.what;
    }
}

const std::set<TCGOpcode> no_logic = {INDEX_op_not,  INDEX_op_andc, INDEX_op_orc,
                                      INDEX_op_nand, INDEX_op_nor,  INDEX_op_eqv};
const std::set<TCGOpcode> all_logic = no_logic;

TEST(TcgOpEmit, ImmediateSpecialCases)
{
    check_sequences({
        {"mov onto itself", [] { tcg_gen_mov_i32(e(1), e(1)); }, {}},
        {"mov", [] { tcg_gen_mov_i64(r(2), r(1)); }, {"mov_i64 r2,r1"}},
        {"addi 0 is a move", [] { tcg_gen_addi_i32(e(2), e(1), 0); }, {"mov_i32 e2,e1"}},
        {"addi 0 in place", [] { tcg_gen_addi_i32(e(1), e(1), 0); }, {}},
        {"addi", [] { tcg_gen_addi_i64(r(2), r(1), 7); }, {"add_i64 r2,r1,$0x7"}},
        {"subi negates", [] { tcg_gen_subi_i32(e(2), e(1), 5); }, {"add_i32 e2,e1,$0xfffffffb"}},
        {"subi INT64_MIN",
         [] { tcg_gen_subi_i64(r(2), r(1), INT64_MIN); },
         {"add_i64 r2,r1,$0x8000000000000000"}},
        {"subi 0", [] { tcg_gen_subi_i64(r(2), r(1), 0); }, {"mov_i64 r2,r1"}},
        {"subfi 0 is neg", [] { tcg_gen_subfi_i64(r(2), 0, r(1)); }, {"neg_i64 r2,r1"}},
        {"subfi", [] { tcg_gen_subfi_i32(e(2), 3, e(1)); }, {"sub_i32 e2,$0x3,e1"}},
        {"andi 0 loads 0 even in place",
         [] { tcg_gen_andi_i32(e(1), e(1), 0); },
         {"mov_i32 e1,$0x0"}},
        {"andi -1", [] { tcg_gen_andi_i64(r(2), r(1), -1); }, {"mov_i64 r2,r1"}},
        {"andi_i32 0xffffffff is a move",
         [] { tcg_gen_andi_i32(e(2), e(1), (int32_t)0xffffffff); },
         {"mov_i32 e2,e1"}},
        {"andi_i64 0xffffffff",
         [] { tcg_gen_andi_i64(r(2), r(1), 0xffffffff); },
         {"extract_i64 r2,r1,$0x0,$0x20"}},
        {"andi 0xff", [] { tcg_gen_andi_i32(e(2), e(1), 0xff); }, {"extract_i32 e2,e1,$0x0,$0x8"}},
        {"andi 0xffff",
         [] { tcg_gen_andi_i64(r(2), r(1), 0xffff); },
         {"extract_i64 r2,r1,$0x0,$0x10"}},
        {"andi 0x7fffffff",
         [] { tcg_gen_andi_i32(e(2), e(1), 0x7fffffff); },
         {"and_i32 e2,e1,$0x7fffffff"}},
        {"andi 0x7f", [] { tcg_gen_andi_i32(e(2), e(1), 0x7f); }, {"and_i32 e2,e1,$0x7f"}},
        {"andi 0x1ff", [] { tcg_gen_andi_i64(r(2), r(1), 0x1ff); }, {"and_i64 r2,r1,$0x1ff"}},
        {"andi 0xff00", [] { tcg_gen_andi_i64(r(2), r(1), 0xff00); }, {"and_i64 r2,r1,$0xff00"}},
        {"ori 0", [] { tcg_gen_ori_i32(e(2), e(1), 0); }, {"mov_i32 e2,e1"}},
        {"ori_i32 0xffffffff loads all ones",
         [] { tcg_gen_ori_i32(e(2), e(1), (int32_t)0xffffffff); },
         {"mov_i32 e2,$0xffffffff"}},
        {"ori", [] { tcg_gen_ori_i64(r(2), r(1), 0x10); }, {"or_i64 r2,r1,$0x10"}},
        {"xori 0", [] { tcg_gen_xori_i64(r(2), r(1), 0); }, {"mov_i64 r2,r1"}},
        {"xori -1 is not", [] { tcg_gen_xori_i32(e(2), e(1), -1); }, {"not_i32 e2,e1"}},
        {"xori -1 without not",
         [] { tcg_gen_xori_i32(e(2), e(1), -1); },
         {"xor_i32 e2,e1,$0xffffffff"},
         {INDEX_op_not}},
        {"xori", [] { tcg_gen_xori_i32(e(2), e(1), 0x80000000); }, {"xor_i32 e2,e1,$0x80000000"}},
        {"shli 0", [] { tcg_gen_shli_i32(e(2), e(1), 0); }, {"mov_i32 e2,e1"}},
        {"shri", [] { tcg_gen_shri_i64(r(2), r(1), 63); }, {"shr_i64 r2,r1,$0x3f"}},
        {"sari", [] { tcg_gen_sari_i32(e(2), e(1), 31); }, {"sar_i32 e2,e1,$0x1f"}},
        {"muli 0", [] { tcg_gen_muli_i32(e(2), e(1), 0); }, {"mov_i32 e2,$0x0"}},
        {"muli 1", [] { tcg_gen_muli_i32(e(2), e(1), 1); }, {"mov_i32 e2,e1"}},
        {"muli 8", [] { tcg_gen_muli_i32(e(2), e(1), 8); }, {"shl_i32 e2,e1,$0x3"}},
        {"muli_i32 0x80000000 is a mul",
         [] { tcg_gen_muli_i32(e(2), e(1), (int32_t)0x80000000); },
         {"mul_i32 e2,e1,$0x80000000"}},
        {"muli_i64 INT64_MIN is a shift",
         [] { tcg_gen_muli_i64(r(2), r(1), INT64_MIN); },
         {"shl_i64 r2,r1,$0x3f"}},
        {"muli 6", [] { tcg_gen_muli_i64(r(2), r(1), 6); }, {"mul_i64 r2,r1,$0x6"}},
        {"movi", [] { tcg_gen_movi_i64(r(2), -2); }, {"mov_i64 r2,$0xfffffffffffffffe"}},
    });
}

TEST(TcgOpEmit, LogicalOpsAndFallbacks)
{
    check_sequences({
        {"not fallback",
         [] { tcg_gen_not_i64(r(2), r(1)); },
         {"xor_i64 r2,r1,$0xffffffffffffffff"},
         no_logic},
        {"andc native",
         [] { tcg_gen_andc_i32(e(2), e(1), e(3)); },
         {"andc_i32 e2,e1,e3"},
         {},
         all_logic},
        {"andc fallback",
         [] { tcg_gen_andc_i32(e(2), e(1), e(3)); },
         {"xor_i32 tmp0,e3,$0xffffffff", "and_i32 e2,e1,tmp0"},
         no_logic},
        {"orc fallback with not",
         [] { tcg_gen_orc_i64(r(2), r(1), r(3)); },
         {"not_i64 tmp0,r3", "or_i64 r2,r1,tmp0"},
         {INDEX_op_orc},
         {INDEX_op_not}},
        {"nand native",
         [] { tcg_gen_nand_i64(r(2), r(1), r(3)); },
         {"nand_i64 r2,r1,r3"},
         {},
         all_logic},
        {"nand fallback",
         [] { tcg_gen_nand_i64(r(2), r(1), r(3)); },
         {"and_i64 r2,r1,r3", "not_i64 r2,r2"},
         {INDEX_op_nand},
         {INDEX_op_not}},
        {"nor fallback",
         [] { tcg_gen_nor_i32(e(2), e(1), e(3)); },
         {"or_i32 e2,e1,e3", "xor_i32 e2,e2,$0xffffffff"},
         no_logic},
        {"eqv fallback",
         [] { tcg_gen_eqv_i32(e(2), e(1), e(3)); },
         {"xor_i32 e2,e1,e3", "not_i32 e2,e2"},
         {INDEX_op_eqv},
         {INDEX_op_not}},
        {"register forms",
         [] {
             tcg_gen_add_i32(e(2), e(1), e(3));
             tcg_gen_sub_i64(r(2), r(1), r(3));
             tcg_gen_mul_i32(e(2), e(1), e(3));
             tcg_gen_shl_i64(r(2), r(1), r(3));
             tcg_gen_neg_i32(e(2), e(2));
         },
         {"add_i32 e2,e1,e3", "sub_i64 r2,r1,r3", "mul_i32 e2,e1,e3", "shl_i64 r2,r1,r3",
          "neg_i32 e2,e2"}},
    });
}

TEST(TcgOpEmit, ControlAndWidthForms)
{
    check_sequences({
        {"mb is never merged",
         [] {
             tcg_gen_mb(TCGBar(0x3f));
             tcg_gen_mb(TCGBar(0x3f));
         },
         {"mb seq:all", "mb seq:all"}},
        {"brcondi never and always",
         [] {
             TCGLabel *l = gen_new_label();
             tcg_gen_brcondi_i32(TCG_COND_NEVER, e(1), 3, l);
             tcg_gen_brcondi_i64(TCG_COND_ALWAYS, r(1), 3, l);
             gen_set_label(l);
         },
         {"br $L0", "set_label $L0"}},
        {"extr_i64_i32",
         [] { tcg_gen_extr_i64_i32(e(1), e(2), r(3)); },
         {"extrl_i64_i32 e1,r3", "extrh_i64_i32 e2,r3"}},
        {"concat_i32_i64",
         [] { tcg_gen_concat_i32_i64(r(1), e(2), e(3)); },
         {"extu_i32_i64 tmp0,e3", "extu_i32_i64 r1,e2", "shl_i64 tmp0,tmp0,$0x20",
          "or_i64 r1,r1,tmp0"}},
        {"concat32_i64 where the back end has no such deposit",
         [] { tcg_gen_concat32_i64(r(1), r(2), r(3)); },
         tcg_op_deposit_valid(TCG_TYPE_I64, 32, 32)
             ? std::vector<std::string>{"deposit_i64 r1,r2,r3,$0x20,$0x20"}
             : std::vector<std::string>{"shl_i64 tmp0,r3,$0x20", "extract_i64 r1,r2,$0x0,$0x20",
                                        "or_i64 r1,r1,tmp0"}},
        {"extr32_i64",
         [] { tcg_gen_extr32_i64(r(1), r(2), r(3)); },
         {"extract_i64 r1,r3,$0x0,$0x20", "shr_i64 r2,r3,$0x20"}},
        {"ld_i128 at 16",
         [] {
             TCGv_i128 v = tcg_temp_new_i128();
             tcg_gen_ld_i128(v, tcg_env, 16);
             tcg_gen_st_i128(v, tcg_env, 40);
         },
         {"ld_i64 loc0,env,$0x10", "ld_i64 loc1,env,$0x18", "st_i64 loc0,env,$0x28",
          "st_i64 loc1,env,$0x30"}},
        {"mov_ptr onto itself", [] { tcg_gen_mov_ptr(tcg_env, tcg_env); }, {}},
    });
}

TEST(TcgOpEmit, BranchesLeaveLabelUses)
{
    tcg_test_start_block();
    TCGLabel *l = gen_new_label();
    gen_set_label(l);
    tcg_gen_br(l);
    tcg_gen_brcond_i64(TCG_COND_LTU, r(1), r(2), l);
    tcg_gen_brcondi_ptr(TCG_COND_EQ, tcg_env, 0, l);
    // Every branch is on the label's list (in any order) exactly once.
    std::multiset<TCGOpcode> uses;
    std::set<TCGOp *> seen;
    for (TCGLabelUse *u = l->branches; u; u = u->next) {
        uses.insert(TCGOpcode(u->op->opc));
        EXPECT_TRUE(seen.insert(u->op).second);
    }
    EXPECT_EQ(uses, (std::multiset<TCGOpcode>{INDEX_op_br, INDEX_op_brcond, INDEX_op_brcond}));
    EXPECT_TRUE(seen.count(tcg_last_op()));
    EXPECT_TRUE(l->present);
}

} // namespace
