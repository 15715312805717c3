// What the integer op emitters compute, with and without the back end's
// logical ops: each block runs on seeded random and edge operands, in the
// IR interpreter before code generation and as host code after it, and
// every result is compared with a C++ reference.
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "edges.h"
#include "tcg/tcg-op.h"
#include "tcg-interp/interp.h"
#include "unit/tcg/tcg-test.h"

namespace
{

// Opcodes that hook reports as unsupported. Forced fills the set while a block is being emitted,
// and it is empty the rest of the time.
std::set<TCGOpcode> forced_off;
// An opcode in forced_off is refused for every type and flag combination; for the others the
// answer of tcg_op_supported stands.
bool hook(TCGOpcode op, TCGType type, unsigned flags)
{
    return !forced_off.count(op) && tcg_op_supported(op, type, flags);
}

enum Kind { REG, IMM };

// One emitter pair is filled per entry, chosen by kind: reg32 and reg64 for REG, imm32 and imm64
// for IMM. The other pair holds empty functions, and calling one throws, so the tests filter on
// kind first.
struct OpCase {
    const char *name;
    Kind kind;
    bool shift; // operand b (or the immediate) is a count below the width
    // Emitters for each width: ret, a, b (REG) or ret, a, imm (IMM).
    std::function<void(TCGv_i32, TCGv_i32, TCGv_i32)> reg32;
    std::function<void(TCGv_i64, TCGv_i64, TCGv_i64)> reg64;
    std::function<void(TCGv_i32, TCGv_i32, int32_t)> imm32;
    std::function<void(TCGv_i64, TCGv_i64, int64_t)> imm64;
    // The reference on 64-bit values; 32-bit results use the low half of
    // the 32-bit operands sign- or zero-extended as BITS asks.
    std::function<uint64_t(uint64_t a, uint64_t b, unsigned bits)> ref;
};

// Drops the upper half of a 32-bit operand and replaces it with copies of bit 31, so
// 0x1234567880000000 becomes 0xffffffff80000000. At 64 bits the value passes through unchanged.
uint64_t sx(uint64_t v, unsigned bits)
{
    return bits == 64 ? v : (uint64_t)(int64_t)(int32_t)v;
}

// F is pasted into the body of a lambda that captures nothing, so it can use just the names a, b
// and bits. The cast to void keeps expressions that ignore bits from raising an unused-parameter
// warning.
#define OP_CASE(N, KIND, SH, R32, R64, I32, I64, F)                                                \
    {                                                                                              \
#N, KIND, SH, R32, R64, I32, I64, [](uint64_t a, uint64_t b, unsigned bits) -> uint64_t {      \
         (void)bits;                                                                               \
         return F;                                                                                 \
     }   \
    }
#define REG_CASE(N, F) OP_CASE(N, REG, false, tcg_gen_##N##_i32, tcg_gen_##N##_i64, {}, {}, F)
// The true flag makes fill reduce the count registers, because a shift by the width or more has no
// defined result in the emitters or in the C++ reference.
#define SHIFT_CASE(N, F) OP_CASE(N, REG, true, tcg_gen_##N##_i32, tcg_gen_##N##_i64, {}, {}, F)
#define IMM_CASE(N, SH, F) OP_CASE(N, IMM, SH, {}, {}, tcg_gen_##N##_i32, tcg_gen_##N##_i64, F)

// The table is built on the first call and lives until exit, so the reference stays valid. Only
// the right shifts look at bits: they move upper bits down into the low half, so a 32-bit operand
// has to be narrowed or sign-extended first. In the other ops the low 32 result bits depend on the
// low 32 operand bits alone, and run_block cuts off the rest.
const std::vector<OpCase> &cases()
{
    static const std::vector<OpCase> c = {
        REG_CASE(add, a + b),
        REG_CASE(sub, a - b),
        REG_CASE(and, a & b),
        REG_CASE(or, a | b),
        REG_CASE(xor, a ^ b),
        REG_CASE(mul, a * b),
        REG_CASE(andc, a & ~b),
        REG_CASE(orc, a | ~b),
        REG_CASE(nand, ~(a & b)),
        REG_CASE(nor, ~(a | b)),
        REG_CASE(eqv, ~(a ^ b)),
        SHIFT_CASE(shl, a << b),
        SHIFT_CASE(shr, (bits == 64 ? a : (uint32_t)a) >> b),
        SHIFT_CASE(sar, (uint64_t)((int64_t)sx(a, bits) >> b)),
        IMM_CASE(addi, false, a + b),
        IMM_CASE(subi, false, a - b),
        IMM_CASE(andi, false, a & b),
        IMM_CASE(ori, false, a | b),
        IMM_CASE(xori, false, a ^ b),
        IMM_CASE(muli, false, a * b),
        IMM_CASE(shli, true, a << b),
        IMM_CASE(shri, true, (bits == 64 ? a : (uint32_t)a) >> b),
        IMM_CASE(sari, true, (uint64_t)((int64_t)sx(a, bits) >> b)),
    };
    return c;
}

// Unary ops and subfi, one reference each.
struct UnCase {
    const char *name;
    std::function<void(TCGv_i32, TCGv_i32)> e32;
    std::function<void(TCGv_i64, TCGv_i64)> e64;
    // No width is passed, since the low half of a move, negation or complement depends only on the
    // low half of its operand.
    uint64_t (*ref)(uint64_t);
};

// The 32-bit emitters get these values cut to int32_t, so some change meaning with the width:
// 0xffffffff is 4294967295 for the 64-bit form and -1 for the 32-bit one, and 0x100000000 becomes
// 0.
const int64_t imms[] = {0,          -1,         1, 0x80000000, INT64_MIN, 0xff, 0xffff,
                        0xffffffff, 0x7fffffff, 8, 5,          -5,        6,    0x100000000};

// Register layout: inputs in r0..r7 (e0..e7), outputs in r8..r15
// (e8..e15), and three aliased forms: ret == a, ret == b, a == b.
struct Slot {
    int ret, a, b;
};
// No slot reads a register that another slot writes, which lets the expected results be computed
// from the starting state alone. Keep that true when adding a slot: one that read r3 or r8 after
// these would see a result instead of an input.
const Slot reg_slots[] = {{8, 0, 1}, {9, 2, 2}, {3, 3, 4}, {5, 6, 5}};
// The immediate and unary forms ignore b. The second slot writes its result over its own input.
const Slot imm_slots[] = {{8, 0, 0}, {1, 1, 1}};

// Number of starting states per block, 300 unless the environment variable sets another. The first
// 40 take only edge values, so a setting of 40 or less leaves the random operands out.
int runs()
{
    const char *e = getenv("ZUVO_TCG_OP_RUNS");
    return e ? atoi(e) : 300;
}

// Fills the 64-bit globals in regs[0..15] and the 32-bit ones in regs[16..31] alike. A 32-bit
// global therefore starts with unrelated bits in its upper half, which shows up an emitter that
// lets them leak into the result.
void fill(FakeCPU *c, std::mt19937_64 &rng, int iter, bool shift)
{
    for (int i = 0; i < 32; i++) {
        uint64_t v = rng();
        if (iter < 40) {
            // The different strides for iteration and register give neighbouring registers
            // different edge values: iteration 2 takes index 14 for register 0 and 17 for register
            // 1, modulo the table size.
            v = tcg_op_edges[(iter * 7 + i * 3) % std::size(tcg_op_edges)];
        } else if (rng() % 4 == 0) {
            // After the fixed walk about a quarter of the registers still get an edge value, so
            // edges also meet random operands.
            v = tcg_op_edges[rng() % std::size(tcg_op_edges)];
        }
        c->regs[i] = v;
    }
    if (shift) {
        // Counts below the width in every register that is an operand b;
        // both widths share one block, so below 32.
        for (int i : {1, 2, 4, 5}) {
            // These are the b fields of reg_slots, so a new slot with another b needs its register
            // added here. Register 2 is also operand a of its slot, which therefore shifts a small
            // number by itself.
            c->regs[i] &= 31;
            c->regs[16 + i] &= 31;
        }
    }
}

// Generates the block, runs it RUNS times in both ways, checks each output
// slot with WANT(cpu before, slot, bits) for 64 and 32 bits.
void run_block(const std::string &what, const Slot *slots, size_t nslots, bool shift,
               const std::function<uint64_t(const FakeCPU &, const Slot &, unsigned)> &want)
{
    TranslationBlock *tb;
    // The op list is run by the interpreter first, then compiled.
    std::vector<FakeCPU> starts, interp;
    // Seeding from the block's name gives differently named blocks different operands, while
    // blocks of the same name see the same ones within a program run.
    std::mt19937_64 rng(std::hash<std::string>()(what));
    int n = runs();
    for (int i = 0; i < n; i++) {
        FakeCPU c = {};
        fill(&c, rng, i, shift);
        starts.push_back(c);
        // The interpreter works on a copy, because the untouched state is needed again for the
        // host run and for the reference.
        FakeCPU ref = c;
        tcg_interp_run(tcg_ctx, fake_env(&ref));
        interp.push_back(ref);
    }
    // A failed assertion returns from run_block only, so the calling test goes on with its next
    // block.
    ASSERT_GE(tcg_test_gen(&tb), 0) << what;
    for (int i = 0; i < n; i++) {
        FakeCPU host = starts[i];
        tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
        for (size_t k = 0; k < nslots; k++) {
            const Slot &s = slots[k];
            // The reference reads the starting state and not the result, since an aliased slot
            // such as {3, 3, 4} has overwritten its own operand by now.
            uint64_t w64 = want(starts[i], s, 64);
            // The reference computes in 64 bits, so its upper half means nothing for a 32-bit op:
            // 0xffffffff + 1 gives 0x100000000 there and must compare as 0.
            uint64_t w32 = (uint32_t)want(starts[i], s, 32);
            ASSERT_EQ(interp[i].regs[s.ret], w64) << what << " i64 slot " << k << " interp";
            ASSERT_EQ(host.regs[s.ret], w64) << what << " i64 slot " << k << " host";
            // Only the low half of a 32-bit global is compared; what the upper half of its
            // register slot holds is left open.
            ASSERT_EQ((uint32_t)interp[i].regs[16 + s.ret], w32)
                << what << " i32 slot " << k << " interp";
            ASSERT_EQ((uint32_t)host.regs[16 + s.ret], w32) << what << " i32 slot " << k << " host";
        }
    }
}

// Withdraws the logical ops for the lifetime of the object, so that the emitters have to reach the
// same results by other ops. It must enclose the emitter calls, because that is where the hook is
// meant to act.
struct Forced {
    explicit Forced(bool on)
    {
        if (on) {
            forced_off = {INDEX_op_not,  INDEX_op_andc, INDEX_op_orc,
                          INDEX_op_nand, INDEX_op_nor,  INDEX_op_eqv};
            tcg_op_supported_hook = hook;
        }
    }
    // Clears the hook even if the constructor set none, and does not bring back an earlier one, so
    // these objects must not be nested.
    ~Forced()
    {
        tcg_op_supported_hook = nullptr;
        forced_off.clear();
    }
};

// Each op gets one block holding all four slots in both widths, emitted once normally and once
// with the logical ops withdrawn. The 64-bit and 32-bit emitters can share it because their
// globals occupy separate registers.
TEST(TcgOpValues, RegisterForms)
{
    for (bool force : {false, true}) {
        for (const OpCase &c : cases()) {
            if (c.kind != REG) {
                continue;
            }
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            {
                // The inner scope ends before run_block, so the hook is gone again by the time the
                // block is interpreted and compiled.
                Forced f(force);
                for (const Slot &s : reg_slots) {
                    c.reg64(tcg_test_r[s.ret], tcg_test_r[s.a], tcg_test_r[s.b]);
                    c.reg32(tcg_test_e[s.ret], tcg_test_e[s.a], tcg_test_e[s.b]);
                }
            }
            tcg_gen_exit_tb(0);
            run_block(std::string(c.name) + (force ? " forced" : ""), reg_slots,
                      std::size(reg_slots), c.shift,
                      [&](const FakeCPU &cpu, const Slot &s, unsigned bits) {
                          // The 32-bit globals start at regs[16], so e3 is read from regs[19].
                          int o = bits == 64 ? 0 : 16;
                          return c.ref(cpu.regs[o + s.a], cpu.regs[o + s.b], bits);
                      });
        }
    }
}

TEST(TcgOpValues, ImmediateForms)
{
    for (const OpCase &c : cases()) {
        if (c.kind != IMM) {
            continue;
        }
        for (int64_t imm : imms) {
            // Of the table, 0, 1, 8, 5 and 6 remain as shift counts.
            if (c.shift && (imm < 0 || imm > 31)) {
                continue;
            }
            // A shift also runs with 31, the largest count valid at both widths, so imm 8 gives
            // blocks for 8 and 31. For the other ops both entries are the same immediate.
            for (int64_t use : {imm, c.shift ? int64_t(31) : imm}) {
                tcg_test_start_block();
                tcg_gen_insn_start(0, 0, 0);
                for (const Slot &s : imm_slots) {
                    c.imm64(tcg_test_r[s.ret], tcg_test_r[s.a], use);
                    c.imm32(tcg_test_e[s.ret], tcg_test_e[s.a], (int32_t)use);
                }
                tcg_gen_exit_tb(0);
                // The shift argument is false even for shift ops: the count is in the immediate,
                // so the registers can keep their full range.
                run_block(std::string(c.name) + " " + std::to_string(use), imm_slots,
                          std::size(imm_slots), false,
                          [&](const FakeCPU &cpu, const Slot &s, unsigned bits) {
                              int o = bits == 64 ? 0 : 16;
                              // Mirrors the cut to int32_t made for the 32-bit emitter, so that
                              // both sides start from the same number.
                              uint64_t b = bits == 64 ? (uint64_t)use : sx((uint32_t)use, 32);
                              return c.ref(cpu.regs[o + s.a], b, bits);
                          });
            }
        }
    }
}

TEST(TcgOpValues, UnaryFormsAndSubfi)
{
    static const UnCase un[] = {
        {"mov", tcg_gen_mov_i32, tcg_gen_mov_i64, [](uint64_t a) { return a; }},
        {"neg", tcg_gen_neg_i32, tcg_gen_neg_i64, [](uint64_t a) { return 0 - a; }},
        {"not", tcg_gen_not_i32, tcg_gen_not_i64, [](uint64_t a) { return ~a; }},
    };
    for (bool force : {false, true}) {
        for (const UnCase &u : un) {
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            {
                Forced f(force);
                for (const Slot &s : imm_slots) {
                    u.e64(tcg_test_r[s.ret], tcg_test_r[s.a]);
                    u.e32(tcg_test_e[s.ret], tcg_test_e[s.a]);
                }
            }
            tcg_gen_exit_tb(0);
            // The name is the same with and without the forced expansion, so both passes run on
            // identical operands.
            run_block(u.name, imm_slots, std::size(imm_slots), false,
                      [&](const FakeCPU &cpu, const Slot &s, unsigned bits) {
                          return u.ref(cpu.regs[(bits == 64 ? 0 : 16) + s.a]);
                      });
        }
    }
    for (int64_t imm : imms) {
        tcg_test_start_block();
        tcg_gen_insn_start(0, 0, 0);
        for (const Slot &s : imm_slots) {
            tcg_gen_subfi_i64(tcg_test_r[s.ret], imm, tcg_test_r[s.a]);
            tcg_gen_subfi_i32(tcg_test_e[s.ret], (int32_t)imm, tcg_test_e[s.a]);
        }
        tcg_gen_exit_tb(0);
        run_block("subfi " + std::to_string(imm), imm_slots, std::size(imm_slots), false,
                  [&](const FakeCPU &cpu, const Slot &s, unsigned bits) {
                      uint64_t c = bits == 64 ? (uint64_t)imm : sx((uint32_t)imm, 32);
                      // The immediate is the minuend: 5 with a register value of 7 gives
                      // 0xfffffffffffffffe, and 0xfffffffe at 32 bits.
                      return c - cpu.regs[(bits == 64 ? 0 : 16) + s.a];
                  });
    }
}

TEST(TcgOpValues, WidthConversionsAnd128BitValues)
{
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    // r8 = concat(e0, e1); e9:e10 = extr(r2); r11:r12 = extr32(r3);
    // r13 = concat32(r4, r5); r14:r15 = the 128-bit value at regs[6..7].
    tcg_gen_concat_i32_i64(tcg_test_r[8], tcg_test_e[0], tcg_test_e[1]);
    tcg_gen_extr_i64_i32(tcg_test_e[9], tcg_test_e[10], tcg_test_r[2]);
    tcg_gen_extr32_i64(tcg_test_r[11], tcg_test_r[12], tcg_test_r[3]);
    tcg_gen_concat32_i64(tcg_test_r[13], tcg_test_r[4], tcg_test_r[5]);
    TCGv_i128 v = tcg_temp_new_i128();
    // The offset is in bytes, so 6 * 8 addresses regs[6]. Nothing in this block writes r6 or r7,
    // so memory still holds their starting values.
    tcg_gen_ld_i128(v, tcg_env, 6 * 8);
    tcg_gen_extr_i128_i64(tcg_test_r[14], tcg_test_r[15], v);
    // Aliased: r3 = low half of itself, r7 = high half of r7 (in e7 too).
    tcg_gen_extr32_i64(tcg_test_r[3], tcg_test_r[0], tcg_test_r[3]);
    tcg_gen_exit_tb(0);

    std::mt19937_64 rng(99);
    std::vector<FakeCPU> starts, interp;
    for (int i = 0; i < runs(); i++) {
        FakeCPU c = {};
        fill(&c, rng, i, false);
        // Saved before the interpreter runs, because it changes c in place.
        starts.push_back(c);
        tcg_interp_run(tcg_ctx, fake_env(&c));
        interp.push_back(c);
    }
    TranslationBlock *tb;
    ASSERT_GE(tcg_test_gen(&tb), 0);
    for (size_t i = 0; i < starts.size(); i++) {
        const FakeCPU &s = starts[i];
        FakeCPU host = s;
        tcg_zuvo_tb_exec(fake_env(&host), tb->tc.ptr);
        uint64_t want[16] = {};
        // The first operand is the low half: e0 = 0x11111111 and e1 = 0x22222222 give
        // 0x2222222211111111. The widening cast must come before the shift, as shifting a 32-bit
        // value by 32 is undefined.
        want[8] = (uint32_t)s.regs[16] | (uint64_t)(uint32_t)s.regs[17] << 32;
        want[11] = (uint32_t)s.regs[3];
        want[12] = s.regs[3] >> 32;
        want[13] = (uint32_t)s.regs[4] | (uint64_t)(uint32_t)s.regs[5] << 32;
        want[14] = s.regs[6];
        want[15] = s.regs[7];
        // The last op reads r3 and also writes its low half back there, so a low write done before
        // the high half is taken would spoil r0. It has to stay last in the block, because the
        // split into r11 and r12 needs the original r3.
        want[3] = (uint32_t)s.regs[3];
        want[0] = s.regs[3] >> 32;
        for (const FakeCPU *got : {&interp[i], &host}) {
            for (int k : {0, 3, 8, 11, 12, 13, 14, 15}) {
                ASSERT_EQ(got->regs[k], want[k]) << "r" << k << (got == &host ? " host" : "");
            }
            ASSERT_EQ((uint32_t)got->regs[16 + 9], (uint32_t)s.regs[2]);
            ASSERT_EQ((uint32_t)got->regs[16 + 10], (uint32_t)(s.regs[2] >> 32));
        }
    }
}

} // namespace
