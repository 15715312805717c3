// The helper declarations: one record per helper with its type mask and
// flags, and one wrapper that appends exactly one call.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/helper-proto.h"
#include "tcg/tcg-test.h"

namespace
{

// Linear scan of the helper table, comparing names by content. A miss gives nullptr, so a caller
// that isn't sure of the name has to check before dereferencing. The record belongs to the table.
const TCGHelperInfo *find(const std::string &name)
{
    for (size_t i = 0; i < x86_helper_info_count; i++) {
        if (name == x86_helper_infos[i]->name) {
            return x86_helper_infos[i];
        }
    }
    return nullptr;
}

TEST(HelperDecls, OneRecordPerHelperWithTheFlagsOfItsGroup)
{
    // The declared helpers, the four bulk string repeats and the two
    // counted ones.
    EXPECT_EQ(807u, x86_helper_info_count);
    // insert().second is false for a repeated name, so this set catches a helper registered twice,
    // which the total count alone would not reveal.
    std::set<std::string> names;
    // Histogram from flags value to number of helpers. The expected counts add up to the total
    // above: 666 + 103 + 22 + 7 + 9 = 807, so adding a helper means raising both the total and the
    // count of its group.
    std::map<int, int> by_flags;
    for (size_t i = 0; i < x86_helper_info_count; i++) {
        const TCGHelperInfo *info = x86_helper_infos[i];
        EXPECT_TRUE(names.insert(info->name).second) << info->name;
        EXPECT_NE(nullptr, info->func) << info->name;
        by_flags[info->flags]++;
    }
    // write_crN is 2 rather than 1: a refused CR4 value faults after
    // registers changed earlier in the block were to stay in host registers.
    EXPECT_EQ((std::map<int, int>{{0, 666}, {1, 103}, {2, 22}, {5, 7}, {10, 9}}), by_flags);
    EXPECT_EQ(TCG_CALL_NO_WG, find("write_crN")->flags);
    // The counted repeats read and write ECX, EDI and ESI in env.
    for (const char *name : {"rep_stos_counted", "rep_movs_counted"}) {
        // ASSERT rather than EXPECT: a missing helper has to end the test here, before the next
        // line dereferences the null result.
        ASSERT_NE(nullptr, find(name)) << name;
        // Flags 0 promises nothing about globals, so the guest registers are written back to env
        // before the call and reloaded after it. With any "no globals" flag the helper could see a
        // stale ECX, or its update could be lost.
        EXPECT_EQ(0u, find(name)->flags) << name;
    }
}

struct MaskCase {
    const char *name;
    uint32_t typemask;
    uint8_t flags;
};

TEST(HelperDecls, TypeMasksAndFlags)
{
    // A mask packs one 3-bit code per value, result in the lowest bits, then the arguments in
    // order. 0x6db0 splits into 0,6,6,6,6: no result and four pointers. 0x1b2 is 2,6,6: a 32-bit
    // result from two pointers. 0x496db0 is 0,6,6,6,6,2,2,2, seven arguments.
    const MaskCase cases[] = {
        {"addps_xmm", 0x6db0, 0},
        {"movmskps_xmm", 0x1b2, 0},
        {"vpgatherdd_xmm", 0x496db0, 0},
        {"cc_compute_all", tcg_typemask(2, 2, 2, 2, 3), 5},
        {"cc_compute_nz", tcg_typemask(2, 2, 2, 3), 5},
        {"raise_exception", tcg_typemask(0, 6, 3), 10},
        {"raise_interrupt", tcg_typemask(0, 6, 3, 3), 10},
        {"rdpkru", tcg_typemask(4, 6, 2), 2},
        {"fistll_ST0", tcg_typemask(5, 6), 1},
        {"fildll_ST0", tcg_typemask(0, 6, 5), 1},
        {"fma4ps_ymm", tcg_typemask(0, 6, 6, 6, 6, 6, 3, 3), 0},
        {"read_cr8", tcg_typemask(2, 6), 1},
        {"pshufw_mmx", tcg_typemask(0, 6, 6, 3), 0},
        {"sha256rnds2", tcg_typemask(0, 6, 6, 6, 2, 2), 0},
        {"lcall_real", tcg_typemask(0, 6, 2, 2, 3, 2), 0},
        {"lcall_protected", tcg_typemask(0, 6, 3, 2, 3, 2), 0},
        {"xsetbv", tcg_typemask(0, 6, 2, 4), 2},
    };
    for (const MaskCase &c : cases) {
        const TCGHelperInfo *info = find(c.name);
        ASSERT_NE(nullptr, info) << c.name;
        EXPECT_EQ(c.typemask, info->typemask) << c.name;
        EXPECT_EQ(c.flags, info->flags) << c.name;
    }
}

// Wrapper parameters follow the type codes: a result handle first, then one
// handle per argument.
static_assert(std::is_same_v<decltype(&gen_helper_rdpkru), void (*)(TCGv_i64, TCGv_ptr, TCGv_i32)>);
// Codes 4 and 5 both become a TCGv_i64 handle and code 6 a TCGv_ptr.
static_assert(std::is_same_v<decltype(&gen_helper_fistll_ST0), void (*)(TCGv_i64, TCGv_ptr)>);
static_assert(std::is_same_v<decltype(&gen_helper_inb), void (*)(TCGv_i32, TCGv_ptr, TCGv_i32)>);
// Result code 0 contributes no parameter, so the list starts with the first argument.
static_assert(std::is_same_v<decltype(&gen_helper_raise_exception), void (*)(TCGv_ptr, TCGv_i32)>);
static_assert(std::is_same_v<decltype(&gen_helper_addps_xmm), SSEFunc_0_eppp>);
static_assert(std::is_same_v<decltype(&gen_helper_movmskps_xmm), SSEFunc_i_ep>);
static_assert(std::is_same_v<decltype(&gen_helper_vpgatherdd_ymm), SSEFunc_0_eppptit>);
static_assert(std::is_same_v<decltype(&gen_helper_fma4pd_xmm), SSEFunc_0_eppppii>);
// The helper functions themselves take native C types instead of IR handles.
static_assert(
    std::is_same_v<decltype(&target_i386_helper_cvtsd2si), int32_t (*)(CPUX86State *, ZMMReg *)>);
static_assert(std::is_same_v<decltype(&target_i386_helper_pfadd),
                             void (*)(CPUX86State *, MMXReg *, MMXReg *)>);

// The call ops of the current block: (record, output count, the inputs).
struct CallOp {
    const TCGHelperInfo *info;
    int nb_out;
    std::vector<TCGArg> in;
};

// Walks the op list of tcg_ctx in emission order, so it has to run after the wrappers under test
// and before the next block is started.
std::vector<CallOp> call_ops()
{
    std::vector<CallOp> out;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc != INDEX_op_call) {
            continue;
        }
        int no = TCGOP_CALLO(op), ni = TCGOP_CALLI(op);
        // A call op stores its outputs, then its inputs, then the function and last the record.
        // With one output and four inputs, the inputs are args[1] to args[4] and the record is
        // args[6].
        CallOp c{(const TCGHelperInfo *)op->args[no + ni + 1], no, {}};
        for (int i = 0; i < ni; i++) {
            c.in.push_back(op->args[no + i]);
        }
        out.push_back(c);
    }
    return out;
}

TEST(HelperDecls, AWrapperEmitsOneCallOfItsHelper)
{
    // Each count below covers the whole op list, so it has to start from an empty block.
    tcg_test_start_block();
    TCGv_ptr env = tcg_temp_new_ptr();
    TCGv_i32 r = tcg_temp_new_i32();
    TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32(), c = tcg_temp_new_i32();
    gen_helper_cc_compute_all(r, a, b, c, tcg_constant_i32(CC_OP_ADDL));
    std::vector<CallOp> calls = call_ops();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(&target_i386_helper_info_cc_compute_all, calls[0].info);
    EXPECT_EQ(1, calls[0].nb_out);
    ASSERT_EQ(4u, calls[0].in.size());
    EXPECT_EQ(tcgv_i32_arg(a), calls[0].in[0]);
    // Checked after the wrapper has run: by then the record must be marked as set up, with an
    // input count that agrees with the four argument codes in its type mask.
    EXPECT_EQ(1u, target_i386_helper_info_cc_compute_all.init);
    EXPECT_EQ(4, target_i386_helper_info_cc_compute_all.nr_in);

    // A new block drops the first call; otherwise the list would hold two.
    tcg_test_start_block();
    gen_helper_raise_exception(env, tcg_constant_i32(6));
    calls = call_ops();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0, calls[0].nb_out);
    (void)c;
}

TEST(HelperDecls, SevenArgumentsIsTheLargestCall)
{
    tcg_test_start_block();
    TCGv_ptr p[4];
    for (TCGv_ptr &x : p) {
        x = tcg_temp_new_ptr();
    }
    // Four pointers and three 32-bit values give seven inputs; with the result code that makes
    // eight 3-bit codes, 24 bits of the type mask.
    gen_helper_vpgatherqq_ymm(p[0], p[1], p[2], p[3], tcg_temp_new_i32(), tcg_temp_new_i32(),
                              tcg_temp_new_i32());
    std::vector<CallOp> calls = call_ops();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(7u, calls[0].in.size());
}

TEST(HelperDecls, PavgusbPassesItsFirstRegisterTwice)
{
    tcg_test_start_block();
    TCGv_ptr env = tcg_temp_new_ptr(), a = tcg_temp_new_ptr(), b = tcg_temp_new_ptr();
    gen_helper_pavgusb(env, a, b);
    std::vector<CallOp> calls = call_ops();
    ASSERT_EQ(1u, calls.size());
    // No separate helper is called: the two-operand instruction reuses the three-operand byte
    // average, with its destination also serving as first source. Input 0 is env, hence the checks
    // from index 1.
    EXPECT_EQ(&target_i386_helper_info_pavgb_mmx, calls[0].info);
    ASSERT_EQ(4u, calls[0].in.size());
    EXPECT_EQ(tcgv_ptr_arg(a), calls[0].in[1]);
    EXPECT_EQ(tcgv_ptr_arg(a), calls[0].in[2]);
    EXPECT_EQ(tcgv_ptr_arg(b), calls[0].in[3]);
}

TEST(HelperDecls, CompareAnd3DNowTables)
{
    // The row is the comparison predicate, 0 to 31, and the column the operand form: 2 is ss, 3 is
    // sd, 4 is ps_ymm and 5 is pd_ymm. Swapping rows or columns would still compile, since the
    // entries share a type.
    EXPECT_EQ(gen_helper_cmpeqps_xmm, gen_helper_cmp_funcs[0][0]);
    EXPECT_EQ(gen_helper_cmpeqpd_ymm, gen_helper_cmp_funcs[0][5]);
    EXPECT_EQ(gen_helper_cmpltss, gen_helper_cmp_funcs[1][2]);
    EXPECT_EQ(gen_helper_cmpnequps_ymm, gen_helper_cmp_funcs[12][4]);
    EXPECT_EQ(gen_helper_cmpnleqpd_ymm, gen_helper_cmp_funcs[22][5]);
    EXPECT_EQ(gen_helper_cmptruessd, gen_helper_cmp_funcs[31][3]);
    // Indexed by the opcode byte that ends a 3DNow! instruction. A null entry marks a byte with no
    // operation, and the value 1 is a marker, not a function, so both have to be ruled out before
    // calling through the table.
    EXPECT_EQ(gen_helper_pavgusb, fns_3dnow[0xbf]);
    EXPECT_EQ(gen_helper_pi2fw, fns_3dnow[0x0c]);
    EXPECT_EQ(nullptr, fns_3dnow[0x00]);
    EXPECT_EQ(nullptr, fns_3dnow[0xb5]);
    EXPECT_EQ(1u, (uintptr_t)fns_3dnow[0xa6]); // a plain 64-bit copy
}

} // namespace
