// Guest atomic op emission: serial blocks expand each operation inline and
// run on host code with the results of a reference model; parallel blocks
// call the helper the tables choose, with the MemOpIdx, extensions and
// widened address the helpers expect; 128-bit forms without a helper exit
// to the exclusive step.
#include "emit-util.h"

#include <string>

#include "accel/tcg/tcg-runtime.h"
#include "exec/mmu-helpers.h"

namespace
{

typedef void (*EmitRmw)(TCGType, TCGTemp *, TCGTemp *, TCGTemp *, TCGArg, MemOp, TCGType);

struct RmwOp {
    const char *name;
    EmitRmw emit;
    bool new_val;
};

#define RMW_ROW(NAME, NEW, O) {#NAME, tcg_gen_atomic_##NAME##_chk, NEW},
const RmwOp rmw_ops[] = {TCG_ATOMIC_RMW_LIST(RMW_ROW)};
#undef RMW_ROW

uint64_t ext(uint64_t v, MemOp mop, TCGType type)
{
    unsigned bits = 8u << (mop & MO_SIZE);
    unsigned width = type == TCG_TYPE_I32 ? 32 : 64;
    if (bits < 64) {
        uint64_t m = (1ull << bits) - 1;
        v = (mop & MO_SIGN) ? (uint64_t)(((int64_t)(v << (64 - bits))) >> (64 - bits)) : (v & m);
    }
    return width == 32 ? (uint32_t)v : v;
}

// The serial semantics: operands extended as the MemOp says, compared at
// the value type's width.
uint64_t reference_op(const std::string &name, uint64_t a, uint64_t b, TCGType type)
{
    bool w32 = type == TCG_TYPE_I32;
    int64_t sa = w32 ? (int32_t)a : (int64_t)a, sb = w32 ? (int32_t)b : (int64_t)b;
    uint64_t r;
    if (name == "xchg") {
        r = b;
    } else if (name == "fetch_rsub") {
        r = b - a;
    } else if (name.find("add") != std::string::npos) {
        r = a + b;
    } else if (name.find("and") != std::string::npos) {
        r = a & b;
    } else if (name.find("xor") != std::string::npos) {
        r = a ^ b;
    } else if (name.find("or") != std::string::npos) {
        r = a | b;
    } else if (name.find("smin") != std::string::npos) {
        r = sa < sb ? a : b;
    } else if (name.find("umin") != std::string::npos) {
        r = a < b ? a : b;
    } else if (name.find("smax") != std::string::npos) {
        r = sa > sb ? a : b;
    } else {
        r = a > b ? a : b;
    }
    return w32 ? (uint32_t)r : r;
}

uint64_t mem_read(const uint8_t *p, MemOp mop)
{
    unsigned n = memop_size(mop);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned k = (mop & MO_BSWAP) ? n - 1 - i : i;
        v |= (uint64_t)p[k] << (8 * i);
    }
    return v;
}

void mem_write(uint8_t *p, uint64_t v, MemOp mop)
{
    unsigned n = memop_size(mop);
    for (unsigned i = 0; i < n; i++) {
        unsigned k = (mop & MO_BSWAP) ? n - 1 - i : i;
        p[k] = v >> (8 * i);
    }
}

const MemOp serial_mops[] = {MO_UB,   MO_SB,   MO_LEUW, MO_BESW, MO_LESW,
                             MO_LEUL, MO_BEUL, MO_LESL, MO_LEUQ, MO_BEUQ};
const uint64_t edge_values[] = {
    0, 1, 0x7f, 0x80, 0xffff8000, 0x7fffffff, 0x80000001, 0xfedcba9876543210ull, ~0ull};

} // namespace

// Serial blocks call the helpers as parallel ones do (other host threads
// change guest RAM too); only the exclusive step's block has the plain
// load, operation and store, which the rows after this check.
TEST(SoftmmuAtomicEmit, OnlyTheExclusiveStepHasThePlainForm)
{
    for (const RmwOp &op : rmw_ops) {
        for (uint32_t cflags : {0u, unsigned(CF_ICOUNT), unsigned(CF_EXCLUSIVE_STEP)}) {
            start_block(false, 13, cflags);
            tcg_gen_insn_start(0, 0, 0);
            op.emit(TCG_TYPE_I32, tcgv_i32_temp(tcg_test_e[1]), tcgv_i32_temp(tcg_test_e[0]),
                    tcgv_i32_temp(tcg_test_e[2]), 1, MO_UL, TCG_TYPE_I32);
            bool plain = cflags == CF_EXCLUSIVE_STEP;
            EXPECT_EQ(ops_of(INDEX_op_call).size(), plain ? 0u : 1u) << op.name << " " << cflags;
            EXPECT_EQ(ops_of(INDEX_op_zuvo_st).size(), plain ? 1u : 0u) << op.name << " " << cflags;
        }
    }
    for (uint32_t cflags : {0u, unsigned(CF_EXCLUSIVE_STEP)}) {
        start_block(false, 13, cflags);
        tcg_gen_insn_start(0, 0, 0);
        tcg_gen_atomic_cmpxchg_chk(TCG_TYPE_I32, tcgv_i32_temp(tcg_test_e[1]),
                                   tcgv_i32_temp(tcg_test_e[0]), tcgv_i32_temp(tcg_test_e[3]),
                                   tcgv_i32_temp(tcg_test_e[2]), 1, MO_UL, TCG_TYPE_I32);
        EXPECT_EQ(ops_of(INDEX_op_call).size(), cflags ? 0u : 1u) << "cmpxchg " << cflags;
    }
}

TEST(SoftmmuAtomicEmit, SerialFormsAgreeWithTheReferenceOnHostCode)
{
    trap_slow_paths();
    static EmitTLB tlb;
    for (const RmwOp &op : rmw_ops) {
        for (MemOp mop : serial_mops) {
            for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
                if (type == TCG_TYPE_I32 && (mop & MO_SIZE) == MO_64) {
                    continue;
                }
                for (uint64_t m : edge_values) {
                    uint64_t v = edge_values[(m + 3) % ARRAY_SIZE(edge_values)] ^ 0x5a;
                    start_block(false, 13, CF_EXCLUSIVE_STEP);
                    tcg_gen_insn_start(0, 0, 0);
                    TCGTemp *ret = type == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[1])
                                                        : tcgv_i64_temp(tcg_test_r[1]);
                    TCGTemp *val = type == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[2])
                                                        : tcgv_i64_temp(tcg_test_r[2]);
                    op.emit(type, ret, tcgv_i32_temp(tcg_test_e[0]), val, 1, mop, TCG_TYPE_I32);
                    EXPECT_TRUE(ops_of(INDEX_op_call).empty()) << op.name;
                    tcg_gen_exit_tb(1);

                    FakeCPU cpu = {};
                    tlb.install(&cpu, 1);
                    memcpy(tlb.page + 0x40, &m, 8);
                    memset(tlb.page + 0x48, 0xcc, 8);
                    cpu.regs[16] = EMIT_GUEST_PAGE + 0x40;
                    cpu.regs[2] = cpu.regs[18] = v;
                    cpu.regs[1] = cpu.regs[17] = 0xdeadbeefdeadbeefull;
                    tcg_test_run(&cpu);

                    uint64_t old = ext(mem_read((uint8_t *)&m, mop), mop, type);
                    uint64_t nv = reference_op(op.name, old, ext(v, mop, type), type);
                    uint64_t want = ext(op.new_val ? nv : old, mop, type);
                    uint64_t got = type == TCG_TYPE_I32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
                    uint8_t want_mem[8];
                    memcpy(want_mem, &m, 8);
                    mem_write(want_mem, nv, mop);
                    EXPECT_EQ(got, want) << op.name << " mop " << mop << " type " << type << " mem "
                                         << std::hex << m << " val " << v;
                    EXPECT_EQ(memcmp(tlb.page + 0x40, want_mem, 8), 0)
                        << op.name << " mop " << mop << " mem " << std::hex << m;
                }
            }
        }
    }
}

TEST(SoftmmuAtomicEmit, SerialCompareAndExchangeStoresEvenOnAMismatch)
{
    trap_slow_paths();
    static EmitTLB tlb;
    for (bool match : {true, false}) {
        for (MemOp mop : serial_mops) {
            TCGType type = (mop & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
            uint64_t m = 0x8182838485868788ull;
            uint64_t cmp = match ? mem_read((uint8_t *)&m, mop) : 0x1234;
            // High garbage in the compare value must not matter.
            if (match && type == TCG_TYPE_I64 && (mop & MO_SIZE) < MO_64) {
                cmp |= 0xabcd000000000000ull;
            }
            start_block(false, 13, CF_EXCLUSIVE_STEP);
            tcg_gen_insn_start(0, 0, 0);
            bool w32 = type == TCG_TYPE_I32;
            TCGTemp *ret = w32 ? tcgv_i32_temp(tcg_test_e[1]) : tcgv_i64_temp(tcg_test_r[1]);
            TCGTemp *c = w32 ? tcgv_i32_temp(tcg_test_e[3]) : tcgv_i64_temp(tcg_test_r[3]);
            TCGTemp *n = w32 ? tcgv_i32_temp(tcg_test_e[2]) : tcgv_i64_temp(tcg_test_r[2]);
            tcg_gen_atomic_cmpxchg_chk(type, ret, tcgv_i32_temp(tcg_test_e[0]), c, n, 1, mop,
                                       TCG_TYPE_I32);
            ASSERT_EQ(ops_of(INDEX_op_zuvo_st).size(), 1u) << "the store is unconditional";
            ASSERT_EQ(ops_of(INDEX_op_movcond).size(), 1u);
            tcg_gen_exit_tb(1);

            FakeCPU cpu = {};
            tlb.install(&cpu, 1);
            memcpy(tlb.page + 0x40, &m, 8);
            cpu.regs[16] = EMIT_GUEST_PAGE + 0x40;
            cpu.regs[2] = cpu.regs[18] = 0x0102030405060708ull;
            cpu.regs[3] = cpu.regs[19] = cmp;
            tcg_test_run(&cpu);
            uint64_t got = w32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
            EXPECT_EQ(got, ext(mem_read((uint8_t *)&m, mop), mop, type)) << "mop " << mop;
            uint8_t want_mem[8];
            memcpy(want_mem, &m, 8);
            if (match) {
                mem_write(want_mem, 0x0102030405060708ull, mop);
            }
            EXPECT_EQ(memcmp(tlb.page + 0x40, want_mem, 8), 0) << "mop " << mop << " " << match;
        }
    }
}

namespace
{

struct ParallelCase {
    const char *what;
    TCGType type;
    MemOp mop;
    const char *helper;
    MemOp helper_mop; // the MemOp of the MemOpIdx passed
    TCGOpcode after;  // the op after the call (the extension), or the call itself
    bool cmpxchg;
};

} // namespace

TEST(SoftmmuAtomicEmit, ParallelFormsCallTheTableHelper)
{
    const ParallelCase cases[] = {
        {"signed halfword cmpxchg into 32 bits", TCG_TYPE_I32, MO_SW, "atomic_cmpxchgw_le", MO_UW,
         INDEX_op_sextract, true},
        {"big-endian word cmpxchg", TCG_TYPE_I32, MO_BEUL, "atomic_cmpxchgl_be", MO_BEUL,
         INDEX_op_call, true},
        {"quad cmpxchg by byte order", TCG_TYPE_I64, MO_BEUQ, "atomic_cmpxchgq_be", MO_BEUQ,
         INDEX_op_call, true},
        {"MO_SL fetch_add into 64 bits", TCG_TYPE_I64, MO_SL, "atomic_fetch_addl_le", MO_UL,
         INDEX_op_ext_i32_i64, false},
        {"MO_UL fetch_add into 64 bits", TCG_TYPE_I64, MO_UL, "atomic_fetch_addl_le", MO_UL,
         INDEX_op_extu_i32_i64, false},
        {"signed byte fetch_add", TCG_TYPE_I32, MO_SB, "atomic_fetch_addb", MO_UB | MO_ALIGN,
         INDEX_op_sextract, false},
        {"little-endian quad xchg", TCG_TYPE_I64, MO_LEUQ, "atomic_xchgq_le", MO_LEUQ,
         INDEX_op_call, false},
        {"big-endian quad xchg", TCG_TYPE_I64, MO_BEUQ, "atomic_xchgq_be", MO_BEUQ, INDEX_op_call,
         false},
    };
    for (const ParallelCase &c : cases) {
        start_block(true);
        bool w32 = c.type == TCG_TYPE_I32;
        TCGTemp *ret = w32 ? tcgv_i32_temp(tcg_test_e[1]) : tcgv_i64_temp(tcg_test_r[1]);
        TCGTemp *v = w32 ? tcgv_i32_temp(tcg_test_e[2]) : tcgv_i64_temp(tcg_test_r[2]);
        TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
        if (c.cmpxchg) {
            tcg_gen_atomic_cmpxchg_chk(c.type, ret, addr, v, v, 5, c.mop, TCG_TYPE_I32);
        } else if (std::string(c.helper).find("xchg") != std::string::npos) {
            tcg_gen_atomic_xchg_chk(c.type, ret, addr, v, 5, c.mop, TCG_TYPE_I32);
        } else {
            tcg_gen_atomic_fetch_add_chk(c.type, ret, addr, v, 5, c.mop, TCG_TYPE_I32);
        }
        std::vector<TCGOp *> ops = emitted_ops();
        std::vector<TCGOp *> calls = ops_of(INDEX_op_call);
        ASSERT_EQ(calls.size(), 1u) << c.what;
        const TCGOp *call = calls[0];
        EXPECT_STREQ(tcg_call_info(call)->name, c.helper) << c.what;
        EXPECT_TRUE(ops_of(INDEX_op_zuvo_ld).empty()) << c.what;

        // The address: zero-extended from the 32-bit guest address.
        TCGTemp *a64 = call_in(call, 1);
        EXPECT_EQ(a64->base_type, TCG_TYPE_I64) << c.what;
        bool widened = false;
        for (TCGOp *op : ops) {
            widened |= op->opc == INDEX_op_extu_i32_i64 && arg_temp(op->args[0]) == a64 &&
                       arg_temp(op->args[1]) == addr;
        }
        EXPECT_TRUE(widened) << c.what;

        TCGTemp *oi = call_in(call, c.cmpxchg ? 4 : 3);
        ASSERT_EQ(oi->kind, TEMP_CONST) << c.what;
        EXPECT_EQ((MemOpIdx)oi->val, make_memop_idx(c.helper_mop, 5)) << c.what;

        size_t at = 0;
        while (ops[at] != call) {
            at++;
        }
        if (c.after == INDEX_op_call) {
            EXPECT_EQ(at, ops.size() - 1) << c.what << ": nothing after the call";
        } else {
            ASSERT_LT(at + 1, ops.size()) << c.what;
            EXPECT_EQ(ops[at + 1]->opc, c.after) << c.what;
            if (c.after == INDEX_op_sextract) {
                EXPECT_EQ(ops[at + 1]->args[3], 8u << (c.mop & MO_SIZE)) << c.what;
            }
        }
    }
}

TEST(SoftmmuAtomicEmit, SixteenBytesWithoutAHelperExitToTheExclusiveStep)
{
    start_block(true);
    TCGv_i128 ret = tcg_temp_new_i128(), val = tcg_temp_new_i128();
    TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
    tcg_gen_atomic_xchg_chk_i128(ret, addr, val, 0, MO_256, TCG_TYPE_I32);
    std::vector<TCGOp *> ops = emitted_ops();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(tcg_call_info(ops[0]), &helper_info_exit_atomic);
    EXPECT_EQ(helper_info_exit_atomic.flags, 0xa);
    for (int h = 0; h < 2; h++) {
        EXPECT_EQ(ops[1 + h]->opc, INDEX_op_mov);
        EXPECT_EQ(ops[1 + h]->args[0], tcgv_i64_arg(h ? tcg_i128_high(ret) : tcg_i128_low(ret)));
        TCGTemp *src = arg_temp(ops[1 + h]->args[1]);
        EXPECT_EQ(src->kind, TEMP_CONST);
        EXPECT_EQ(src->val, 0);
    }

    // With a helper the same call carries the 128-bit value.
    start_block(true);
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_fetch_or_chk_i128(ret, addr, val, 0, MO_BE | MO_128, TCG_TYPE_I32);
    std::vector<TCGOp *> calls = ops_of(INDEX_op_call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(tcg_call_info(calls[0])->name, "atomic_fetch_oro_be");
    start_block(true);
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_cmpxchg_chk_i128(ret, addr, val, val, 0, MO_LEUO, TCG_TYPE_I32);
    calls = ops_of(INDEX_op_call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(tcg_call_info(calls[0])->name, "atomic_cmpxchgo_le");

    // A serial block expands them inline.
    start_block(false);
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_cmpxchg_chk_i128(ret, addr, val, val, 0, MO_LEUO, TCG_TYPE_I32);
    EXPECT_TRUE(ops_of(INDEX_op_call).empty() ||
                tcg_call_info(ops_of(INDEX_op_call)[0]) == &helper_info_ld_i128);
    EXPECT_EQ(ops_of(INDEX_op_movcond).size(), 2u);
}

// Which slots each table fills, and that every record names its helper
// with the type mask of its width.
TEST(SoftmmuAtomicEmit, TablesAndRecords)
{
    auto slots = [](auto *table) {
        std::string s;
        for (int i = 0; i < 24; i++) {
            if (table[i]) {
                s += std::to_string(i) + " ";
            }
        }
        return s;
    };
    EXPECT_EQ(slots(table_cmpxchg), "0 1 2 17 18 ");
    for (auto *t : {table_xchg, table_fetch_and, table_fetch_or}) {
        EXPECT_EQ(slots(t), "0 1 2 3 4 17 18 19 20 ");
    }
    for (auto *t : {table_fetch_add, table_fetch_xor, table_fetch_smin, table_fetch_umin,
                    table_fetch_smax, table_fetch_umax, table_add_fetch, table_and_fetch,
                    table_or_fetch, table_xor_fetch, table_smin_fetch, table_umin_fetch,
                    table_smax_fetch, table_umax_fetch, table_fetch_rsub}) {
        EXPECT_EQ(slots(t), "0 1 2 3 17 18 19 ");
    }

    // Type masks by width: the values the call layer decodes.
    struct Rec {
        const TCGHelperInfo *info;
        const char *name;
        bool cx;
        unsigned bytes;
    };
#define REC_CX(NAME, SUF, SIZE, BSW, T)                                                            \
    {&helper_info_atomic_##NAME##SUF, "atomic_" #NAME #SUF, true, sizeof(T)},
#define REC_OP(NAME, SUF, SIZE, BSW, T)                                                            \
    {&helper_info_atomic_##NAME##SUF, "atomic_" #NAME #SUF, false, sizeof(T)},
    const Rec recs[] = {ATOMIC_HELPER_LIST(REC_CX, REC_OP)};
#undef REC_CX
#undef REC_OP
    ASSERT_EQ(ARRAY_SIZE(recs), 141u);
    for (const Rec &r : recs) {
        // Result, env, address, operand(s), MemOpIdx: 3 bits each.
        uint32_t want = r.bytes == 4   ? (r.cx ? 0x12532 : 0x2532)
                        : r.bytes == 8 ? (r.cx ? 0x14934 : 0x2934)
                                       : (r.cx ? 0x17f37 : 0x2f37);
        EXPECT_EQ(r.info->typemask, want) << r.name;
        EXPECT_STREQ(r.info->name, r.name);
        EXPECT_EQ(r.info->flags, TCG_CALL_NO_WG) << r.name;
    }
}
