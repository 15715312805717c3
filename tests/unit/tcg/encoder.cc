// The x86-64 encoder against Zydis: every emitter's bytes are decoded and
// the instruction, its length and every operand compared with what the
// emitter was asked for, over registers, sizes, conditions, addressing
// forms and immediate boundaries.
#include <gtest/gtest.h>

#include <functional>

#include "tcg-test.h"
#include "tcg/tcg-pool.h"
#include "tcg/x86_64/tcg-target.h"

// These four tables are indexed by the hardware register number, the same number that is passed to
// the emitters, so their order is fixed: 4 is rsp and 5 is rbp. The spelling has to match the
// decoder's text exactly.
static const char *const r64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                    "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
static const char *const r32[16] = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                    "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
static const char *const r16[16] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                    "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
// Entries 4 to 7 are the low bytes spl to dil, which an instruction reaches only with a REX
// prefix; without one the same numbers mean ah, ch, dh and bh.
static const char *const r8n[16] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                    "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};

// Vector registers are numbered from 16 in TCGReg, and the mask accepts both numberings: 18 and 2
// both give xmm2.
static std::string xmm(int r)
{
    return "xmm" + std::to_string(r & 15);
}
static std::string ymm(int r)
{
    return "ymm" + std::to_string(r & 15);
}
static std::string hx(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
    return b;
}
// Formats a displacement as the decoder prints it, with a sign and a hex magnitude: -128 becomes
// "-0x80". The negation is done on the unsigned value, so even the smallest int64_t does not
// overflow.
static std::string disp(int64_t d)
{
    return d < 0 ? "-" + hx(-(uint64_t)d) : "+" + hx(d);
}

// The index is the operation number in the x86 encoding, add 0 to cmp 7, and the test below passes
// it straight to the emitter as the opcode. Reordering the names would break that match.
static const char *const arith_name[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

TEST(TcgEncoder, RegisterArithmeticOverEveryRegisterPairAndSize)
{
    EmitBuffer e;
    for (int op = 0; op < 8; op++) {
        for (int w = 0; w < 2; w++) {
            for (int d = 0; d < 16; d++) {
                for (int sreg = 0; sreg < 16; sreg++) {
                    e.reset();
                    tgen_arithr(e.s, op | (w ? P_REXW : 0), d, sreg);
                    const char *const *n = w ? r64 : r32;
                    ASSERT_EQ(e.one(), std::string(arith_name[op]) + " " + n[d] + "," + n[sreg]);
                    // REX only when a register needs it or for REX.W.
                    ASSERT_EQ(e.size(), 2u + (w || d >= 8 || sreg >= 8));
                }
            }
        }
    }
}

// One request to tgen_arithi and the text it must decode to. With cf set the carry result is
// needed, which rules out forms that leave a different carry.
struct ArithiCase {
    int op;
    bool rexw;
    int64_t val;
    bool cf;
    const char *expect; // %s = the register name of the expected width
    int width;          // 8, 16, 32 or 64: the register names used in EXPECT
    int width2;         // second register's width (0: none)
};

// Shorter forms are allowed only if the result stays the same. Adding 128 becomes subtracting
// -128, because -128 fits a sign-extended byte and 128 does not; that flips the carry, so with cf
// set the longer add stays.
TEST(TcgEncoder, ImmediateArithmeticChoosesTheShortestSafeForm)
{
    // In the logical rows, OR with 0x80 works on the byte register, since a sign-extended byte
    // immediate would also set the upper bits. AND with 0x80000000 drops to 32 bits even under
    // REX.W: the 32-bit write clears the upper half, whereas a 64-bit AND would sign-extend the
    // immediate and keep it.
    static const ArithiCase cases[] = {
        {ARITH_ADD, false, 1, false, "inc %s", 32, 0},
        {ARITH_ADD, true, -1, false, "dec %s", 64, 0},
        {ARITH_SUB, false, 1, false, "dec %s", 32, 0},
        {ARITH_SUB, true, -1, false, "inc %s", 64, 0},
        // With the carry consumed INC/DEC would be wrong.
        {ARITH_ADD, false, 1, true, "add %s,0x1", 32, 0},
        {ARITH_ADD, false, 128, false, "sub %s,0xffffff80", 32, 0},
        {ARITH_ADD, true, 128, false, "sub %s,0xffffffffffffff80", 64, 0},
        {ARITH_SUB, false, 128, false, "add %s,0xffffff80", 32, 0},
        {ARITH_ADD, false, 128, true, "add %s,0x80", 32, 0},
        {ARITH_ADD, false, 127, false, "add %s,0x7f", 32, 0},
        {ARITH_ADD, false, -128, false, "add %s,0xffffff80", 32, 0},
        {ARITH_ADD, true, -129, false, "add %s,0xffffffffffffff7f", 64, 0},
        {ARITH_CMP, true, 0x7fffffff, false, "cmp %s,0x7fffffff", 64, 0},
        {ARITH_CMP, true, -0x80000000ll, false, "cmp %s,0xffffffff80000000", 64, 0},
        {ARITH_OR, false, 0x80, false, "or %s,0x80", 8, 0},
        {ARITH_XOR, true, 0xff, false, "xor %s,0xff", 8, 0},
        {ARITH_OR, false, 0x100, false, "or %s,0x100", 32, 0},
        {ARITH_AND, true, 0xff, false, "movzx %s,%s", 32, 8},
        {ARITH_AND, true, 0xffff, false, "movzx %s,%s", 32, 16},
        {ARITH_AND, true, 0xffffffff, false, "mov %s,%s", 32, 32},
        {ARITH_AND, true, 0x7f, false, "and %s,0x7f", 32, 0},
        {ARITH_AND, true, 0x12345678, false, "and %s,0x12345678", 32, 0},
        {ARITH_AND, true, 0x80000000, false, "and %s,0x80000000", 32, 0},
        {ARITH_AND, true, -2, false, "and %s,0xfffffffffffffffe", 64, 0},
    };
    EmitBuffer e;
    for (const ArithiCase &c : cases) {
        for (int r = 0; r < 16; r++) {
            e.reset();
            tgen_arithi(e.s, c.op | (c.rexw ? P_REXW : 0), r, c.val, c.cf);
            auto name = [&](int w) {
                return w == 8 ? r8n[r] : w == 16 ? r16[r] : w == 32 ? r32[r] : r64[r];
            };
            char want[96];
            // Both names belong to the same register r, as these forms work in place: AND with
            // 0xff on register 8 must read "movzx r8d,r8b".
            if (c.width2) {
                snprintf(want, sizeof(want), c.expect, name(c.width), name(c.width2));
            } else {
                snprintf(want, sizeof(want), c.expect, name(c.width));
            }
            ASSERT_EQ(e.one(), want) << "op " << c.op << " val " << c.val << " reg " << r;
        }
    }
}

// 0x100000000 needs 33 bits, so neither a sign-extended nor a zero-extended 32-bit immediate can
// hold it. The caller has to load such a value into a register first. The death test runs the
// block in a child process and looks for the message in its error output.
TEST(TcgEncoderDeath, ImmediateThatFitsNoFormIsAnInternalError)
{
    EXPECT_DEATH(
        {
            EmitBuffer e;
            tgen_arithi(e.s, ARITH_ADD | P_REXW, 0, 0x100000000ll, false);
        },
        "tcg/x86_64/tcg-target:tgen_arithi");
}

// Every base register with displacements 0, 8-bit and 32-bit, with and
// without an index, through 64-bit loads and stores.
TEST(TcgEncoder, MemoryOperandsOverEveryBaseIndexAndDisplacement)
{
    EmitBuffer e;
    // The values sit on both sides of each encoding limit: -128 and 127 still fit one byte, -129
    // and 128 take four, and the last two are the ends of the signed 32-bit range.
    static const int64_t disps[] = {0, 1, 127, -128, 128, -129, 0x7fffffff, -0x80000000ll};
    for (int base = 0; base < 16; base++) {
        for (int64_t d : disps) {
            for (int r = 0; r < 16; r++) {
                e.reset();
                tcg_out_ld(e.s, TCG_TYPE_I64, (TCGReg)r, (TCGReg)base, d);
                // RBP and R13 have low bits 5, which without a displacement would mean
                // RIP-relative rather than a base. They therefore carry an explicit zero byte, and
                // the decoder prints "+0x0".
                std::string m =
                    std::string("m64[") + r64[base] + (d || (base & 7) == 5 ? disp(d) : "") + "]";
                ASSERT_EQ(e.one(), std::string("mov ") + r64[r] + "," + m);
                // For example, RBP with 0 takes one displacement byte and 4 bytes in all, while
                // RSP with 128 takes a SIB and four displacement bytes, 8 in all.
                size_t dlen = (d == 0 && (base & 7) != 5) ? 0 : d == (int8_t)d ? 1 : 4;
                // REX.W, opcode, ModRM, a SIB for RSP/R12, the displacement.
                ASSERT_EQ(e.size(), 3 + ((base & 7) == 4) + dlen);
            }
            for (int index = 0; index < 16; index++) {
                // Index number 4 means "no index" in a SIB byte, so RSP cannot be one. R12 shares
                // the low bits but is told apart by REX, and is tested.
                if (index == TCG_REG_RSP) {
                    continue;
                }
                for (int shift = 0; shift < 4; shift++) {
                    // Here a store of RAX is emitted, so that the address form alone varies. The
                    // shift is the scale's logarithm: 3 prints as "*8".
                    e.reset();
                    tcg_out_modrm_sib_offset(e.s, 0x89 | P_REXW, TCG_REG_RAX, base, index, shift,
                                             d);
                    std::string m = std::string("m64[") + r64[base] + "+" + r64[index] + "*" +
                                    std::to_string(1 << shift) +
                                    (d || (base & 7) == 5 ? disp(d) : "") + "]";
                    ASSERT_EQ(e.one(), "mov " + m + ",rax");
                }
            }
        }
    }
}

TEST(TcgEncoder, MemoryOperandsWithoutBase)
{
    EmitBuffer e;
    // Index without base: SIB base 5, always a 32-bit displacement.
    for (int index = 0; index < 16; index++) {
        if (index == TCG_REG_RSP) {
            continue;
        }
        e.reset();
        // A base of -1 stands for no base register.
        tcg_out_modrm_sib_offset(e.s, 0x8b, TCG_REG_RDX, -1, index, 3, 0x40);
        ASSERT_EQ(e.one(), std::string("mov edx,m32[") + r64[index] + "*8+0x40]");
        // Opcode and ModRM make 2 bytes, the SIB 1 and the displacement 4, although 0x40 would fit
        // in one byte. R8 to R15 add a REX.
        ASSERT_EQ(e.size(), 2 + 1 + 4 + (index >= 8));
    }
    // RIP-relative when reachable.
    e.reset();
    uintptr_t near_target = (uintptr_t)e.buf + 1000;
    // With neither base nor index the offset is an absolute address. The decoder resolves the
    // RIP-relative form back to that address, hence the "abs" in the text.
    tcg_out_modrm_offset(e.s, 0x8b | P_REXW, TCG_REG_R9, -1, near_target);
    EXPECT_EQ(e.one(), "mov r9,m64[abs " + hx(near_target) + "]");
    // Byte 2 is the ModRM, after REX and the opcode. R9 leaves 1 in the reg field, so the byte is
    // 0x0d; r/m 5 with mode 0 selects RIP-relative.
    EXPECT_EQ(e.buf[2], (uint8_t)(((TCG_REG_R9 & 7) << 3) | 5));
    // Absolute through SIB 0x25 when not reachable.
    if ((uintptr_t)e.buf > 0x100000000ull) {
        // A buffer above 4 GiB puts address 0x1000 beyond the 2 GiB that RIP-relative can span,
        // which forces the other form. In a lower buffer the address might be reachable, so the
        // check is skipped there.
        e.reset();
        tcg_out_modrm_offset(e.s, 0x8b, TCG_REG_RCX, -1, 0x1000);
        EXPECT_EQ(e.one(), "mov ecx,m32[0x1000]");
        // No REX is needed here, so the ModRM is already byte 1: reg 1 for ECX, and r/m 4
        // announcing a SIB. SIB 0x25 then says neither base nor index.
        EXPECT_EQ(e.buf[1], (1 << 3) | 4);
        EXPECT_EQ(e.buf[2], 0x25);
    }
}

TEST(TcgEncoderDeath, AbsoluteAddressBeyond32BitsIsAnInternalError)
{
    // Flipping bit 45 puts the address 2^45 bytes from the buffer, far outside RIP-relative reach.
    EXPECT_DEATH(
        {
            EmitBuffer e;
            tcg_out_modrm_offset(e.s, 0x8b, 0, -1, (intptr_t)e.buf ^ (1ll << 45));
        },
        "tcg_out_sib_offset");
}

// The register numbers choose the instruction: below 16 is a general register, 16 and up a vector
// register, and a mixed pair becomes vmovq or vmovd.
TEST(TcgEncoder, RegisterMovesAcrossBothRegisterFiles)
{
    EmitBuffer e;
    for (int a = 0; a < 16; a++) {
        for (int b = 0; b < 16; b++) {
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_I64, (TCGReg)a, (TCGReg)b);
            // A move to the same register emits nothing. That holds for the 32-bit move below too,
            // so it must not be relied on to clear the upper half of a register.
            ASSERT_EQ(e.one(), a == b ? "(0 insns)" : std::string("mov ") + r64[a] + "," + r64[b]);
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_I32, (TCGReg)a, (TCGReg)b);
            ASSERT_EQ(e.one(), a == b ? "(0 insns)" : std::string("mov ") + r32[a] + "," + r32[b]);
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_I64, (TCGReg)(16 + a), (TCGReg)b);
            ASSERT_EQ(e.one(), "vmovq " + xmm(a) + "," + r64[b]);
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_I32, (TCGReg)a, (TCGReg)(16 + b));
            ASSERT_EQ(e.one(), std::string("vmovd ") + r32[a] + "," + xmm(b));
            if (a == b) {
                continue;
            }
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_V64, (TCGReg)(16 + a), (TCGReg)(16 + b));
            ASSERT_EQ(e.one(), "vmovq " + xmm(a) + "," + xmm(b));
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_V128, (TCGReg)(16 + a), (TCGReg)(16 + b));
            ASSERT_EQ(e.one(), "vmovdqa " + xmm(a) + "," + xmm(b));
            e.reset();
            tcg_out_mov(e.s, TCG_TYPE_V256, (TCGReg)(16 + a), (TCGReg)(16 + b));
            ASSERT_EQ(e.one(), "vmovdqa " + ymm(a) + "," + ymm(b));
            // The 2-byte VEX form whenever r/m is below 8.
            ASSERT_EQ(tcg_test_insn_encoding(e.buf, e.size()), b < 8 ? "vex2" : "vex3");
        }
    }
}

// One constant load. A null expect marks the row whose value depends on where the buffer lies, and
// a len of 0 skips the length check.
struct MoviCase {
    TCGType type;
    int64_t val;
    bool carry_live;
    const char *expect; // %s: register at WIDTH
    int width;
    size_t len; // for RAX
};

TEST(TcgEncoder, ImmediateLoadsPickTheSmallestForm)
{
    EmitBuffer e;
    // The target is 64 KiB past the buffer, so its value is known only at run time and is well
    // within RIP-relative reach.
    uint64_t rip_target = (uintptr_t)e.buf + 0x10000;
    // Zero is a 2-byte xor, but xor clears the carry, so with a live carry a 5-byte mov replaces
    // it. 0xffffffff also takes 5 bytes, as a 32-bit write zero-extends; a 64-bit -1 takes 7 with
    // a sign-extended immediate, and only a value fitting neither costs the full 10.
    static const MoviCase cases[] = {
        {TCG_TYPE_I64, 0, false, "xor %1$s,%1$s", 32, 2},
        {TCG_TYPE_I64, 0, true, "mov %s,0x0", 32, 5},
        {TCG_TYPE_I32, -1, false, "mov %s,0xffffffff", 32, 5},
        {TCG_TYPE_I64, 0xffffffff, false, "mov %s,0xffffffff", 32, 5},
        {TCG_TYPE_I64, -1, false, "mov %s,0xffffffffffffffff", 64, 7},
        {TCG_TYPE_I64, -0x80000000ll, false, "mov %s,0xffffffff80000000", 64, 7},
        {TCG_TYPE_I64, 0x100000000ll, false, nullptr, 64, 0},
        {TCG_TYPE_I64, 0x123456789abcdef0ll, false, "mov %s,0x123456789abcdef0", 64, 10},
    };
    for (const MoviCase &c : cases) {
        for (int r = 0; r < 16; r++) {
            e.reset();
            // The emitter learns from the context, not from an argument, that the flags are in
            // use. The flag is set for this one call and cleared straight after it.
            e.s->carry_live = c.carry_live;
            int64_t v = c.val;
            if (!c.expect) {
                // Near the code: a RIP-relative LEA.
                v = rip_target;
            }
            tcg_out_movi_int(e.s, c.type, (TCGReg)r, v);
            e.s->carry_live = false;
            char want[96];
            if (c.expect) {
                // The xor row names its single argument twice through %1$s, so one register name
                // fills both operands.
                snprintf(want, sizeof(want), c.expect, c.width == 32 ? r32[r] : r64[r]);
            } else {
                snprintf(want, sizeof(want), "lea %s,m64[abs %s]", r64[r], hx(v).c_str());
            }
            ASSERT_EQ(e.one(), want);
            // Lengths are listed for RAX alone, because R8 and up can need an extra REX: the
            // 5-byte mov to eax is 6 bytes for r8d.
            if (r == 0 && c.len) {
                ASSERT_EQ(e.size(), c.len) << want;
            }
        }
    }
}

// All zeros and all ones are made in the register itself, without touching memory. Other values
// are loaded from a constant pool that is written after the code.
TEST(TcgEncoder, VectorImmediatesAndPoolLoads)
{
    EmitBuffer e;
    e.reset();
    tcg_out_movi(e.s, TCG_TYPE_I64, TCG_REG_XMM3, 0);
    EXPECT_EQ(e.one(), "vpxor xmm3,xmm3,xmm3");
    e.reset();
    tcg_out_movi(e.s, TCG_TYPE_I64, TCG_REG_XMM4, -1);
    EXPECT_EQ(e.one(), "vpcmpeqb xmm4,xmm4,xmm4");
    e.reset();
    // The pool starts empty, and the high-water mark leaves 64 bytes at the end of the buffer.
    // Both must be set before the load is emitted and the pool is finalized.
    e.s->pool_labels = nullptr;
    e.s->code_gen_highwater = e.buf + sizeof(e.buf) - 64;
    tcg_out_movi(e.s, TCG_TYPE_I64, TCG_REG_XMM1, 0x1122334455667788ll);
    // The length is taken before finalizing, which appends the pool data; decoding past this point
    // would read that data as instructions. Decoding itself waits until afterwards, when the
    // load's displacement has been filled in.
    size_t insn = e.size();
    ASSERT_EQ(tcg_out_pool_finalize(e.s), 0);
    auto d = tcg_test_decode(e.buf, insn);
    ASSERT_EQ(d.size(), 1u);
    uint64_t data = (uintptr_t)e.s->data_gen_ptr;
    EXPECT_EQ(data % 8, 0u);
    EXPECT_EQ(d[0], "vmovq xmm1,m64[abs " + hx(data) + "]");
    uint64_t v;
    memcpy(&v, (void *)data, 8);
    EXPECT_EQ(v, 0x1122334455667788ull);
}

TEST(TcgEncoder, HostLoadsAndStoresByTypeAndRegisterFile)
{
    struct Case {
        TCGType type;
        int reg;
        bool store;
        std::string want;
    };
    // The 128-bit rows use vmovdqa, which faults unless the address is 16-byte aligned, so callers
    // must keep such slots aligned. The 256-bit rows use vmovdqu, which has no such demand.
    const Case cases[] = {
        {TCG_TYPE_I32, TCG_REG_R11, false, "mov r11d,m32[rbp+0x10]"},
        {TCG_TYPE_I32, TCG_REG_R11, true, "mov m32[rbp+0x10],r11d"},
        {TCG_TYPE_I64, TCG_REG_RSI, false, "mov rsi,m64[rbp+0x10]"},
        {TCG_TYPE_I64, TCG_REG_RSI, true, "mov m64[rbp+0x10],rsi"},
        {TCG_TYPE_I32, TCG_REG_XMM2, false, "vmovd xmm2,m32[rbp+0x10]"},
        {TCG_TYPE_I32, TCG_REG_XMM2, true, "vmovd m32[rbp+0x10],xmm2"},
        {TCG_TYPE_I64, TCG_REG_XMM9, false, "vmovq xmm9,m64[rbp+0x10]"},
        {TCG_TYPE_I64, TCG_REG_XMM9, true, "vmovq m64[rbp+0x10],xmm9"},
        {TCG_TYPE_V64, TCG_REG_XMM0, false, "vmovq xmm0,m64[rbp+0x10]"},
        {TCG_TYPE_V64, TCG_REG_XMM0, true, "vmovq m64[rbp+0x10],xmm0"},
        {TCG_TYPE_V128, TCG_REG_XMM4, false, "vmovdqa xmm4,m128[rbp+0x10]"},
        {TCG_TYPE_V128, TCG_REG_XMM4, true, "vmovdqa m128[rbp+0x10],xmm4"},
        {TCG_TYPE_V256, TCG_REG_XMM15, false, "vmovdqu ymm15,m256[rbp+0x10]"},
        {TCG_TYPE_V256, TCG_REG_XMM15, true, "vmovdqu m256[rbp+0x10],ymm15"},
    };
    EmitBuffer e;
    for (const Case &c : cases) {
        e.reset();
        if (c.store) {
            tcg_out_st(e.s, c.type, (TCGReg)c.reg, TCG_REG_RBP, 0x10);
        } else {
            tcg_out_ld(e.s, c.type, (TCGReg)c.reg, TCG_REG_RBP, 0x10);
        }
        EXPECT_EQ(e.one(), c.want);
    }
    // Immediate stores: 32-bit always, 64-bit only sign-extendable.
    e.reset();
    EXPECT_TRUE(tcg_out_sti(e.s, TCG_TYPE_I32, 0x89abcdef, TCG_REG_RSP, 0x100));
    EXPECT_EQ(e.one(), "mov m32[rsp+0x100],0x89abcdef");
    e.reset();
    EXPECT_TRUE(tcg_out_sti(e.s, TCG_TYPE_I64, -5, TCG_REG_R12, 8));
    EXPECT_EQ(e.one(), "mov m64[r12+0x8],0xfffffffffffffffb");
    e.reset();
    // As a sign-extended immediate 0x80000000 would store 0xffffffff80000000. The emitter returns
    // false and writes nothing, leaving the caller to go through a register.
    EXPECT_FALSE(tcg_out_sti(e.s, TCG_TYPE_I64, 0x80000000ll, TCG_REG_R12, 8));
    EXPECT_EQ(e.size(), 0u);
}

TEST(TcgEncoder, ExtensionsSwapsShiftsAndStackOps)
{
    EmitBuffer e;
    for (int d = 0; d < 16; d++) {
        for (int s = 0; s < 16; s++) {
            // Each entry pairs an emitter call with its expected text. The lambdas hold d and s by
            // reference, so they have to run within the same iteration, as the loop below does.
            struct {
                std::function<void()> emit;
                std::string want;
            } forms[] = {
                {[&] { tcg_out_ext8u(e.s, (TCGReg)d, (TCGReg)s); },
                 std::string("movzx ") + r32[d] + "," + r8n[s]},
                {[&] { tcg_out_ext8s(e.s, TCG_TYPE_I64, (TCGReg)d, (TCGReg)s); },
                 std::string("movsx ") + r64[d] + "," + r8n[s]},
                {[&] { tcg_out_ext8s(e.s, TCG_TYPE_I32, (TCGReg)d, (TCGReg)s); },
                 std::string("movsx ") + r32[d] + "," + r8n[s]},
                {[&] { tcg_out_ext16u(e.s, (TCGReg)d, (TCGReg)s); },
                 std::string("movzx ") + r32[d] + "," + r16[s]},
                {[&] { tcg_out_ext16s(e.s, TCG_TYPE_I64, (TCGReg)d, (TCGReg)s); },
                 std::string("movsx ") + r64[d] + "," + r16[s]},
                {[&] { tcg_out_ext32u(e.s, (TCGReg)d, (TCGReg)s); },
                 std::string("mov ") + r32[d] + "," + r32[s]},
                {[&] { tcg_out_ext32s(e.s, (TCGReg)d, (TCGReg)s); },
                 std::string("movsxd ") + r64[d] + "," + r32[s]},
                {[&] { tcg_out_xchg(e.s, TCG_TYPE_I64, (TCGReg)d, (TCGReg)s); },
                 std::string("xchg ") + r64[s] + "," + r64[d]},
                {[&] { tcg_out_addi_ptr(e.s, (TCGReg)d, (TCGReg)s, -8); },
                 std::string("lea ") + r64[d] + ",m64[" + r64[s] + "-0x8]"},
            };
            for (auto &f : forms) {
                e.reset();
                f.emit();
                ASSERT_EQ(e.one(), f.want);
            }
            // Unlike tcg_out_ext32u above, which emits "mov eax,eax" for equal registers, this one
            // emits nothing when d equals s. It clears no upper bits in place, so the value must
            // already be zero-extended there.
            e.reset();
            tcg_out_extu_i32_i64(e.s, (TCGReg)d, (TCGReg)s);
            ASSERT_EQ(e.one(), d == s ? "(0 insns)" : std::string("mov ") + r32[d] + "," + r32[s]);
        }
        // Shifts take their operation number with P_REXW added for 64 bits. The counts include the
        // largest for each width used, 31 and 63. The 16-bit rotate by 8 swaps the two low bytes.
        struct {
            std::function<void()> emit;
            std::string want;
        } unary[] = {
            {[&] { tcg_out_push(e.s, d); }, std::string("push ") + r64[d]},
            {[&] { tcg_out_pop(e.s, d); }, std::string("pop ") + r64[d]},
            {[&] { tcg_out_bswap32(e.s, (TCGReg)d); }, std::string("bswap ") + r32[d]},
            {[&] { tcg_out_bswap64(e.s, (TCGReg)d); }, std::string("bswap ") + r64[d]},
            {[&] { tcg_out_rolw_8(e.s, (TCGReg)d); }, std::string("rol ") + r16[d] + ",0x8"},
            {[&] { tcg_out_shifti(e.s, SHIFT_SHL | P_REXW, d, 1); },
             std::string("shl ") + r64[d] + ",0x1"},
            {[&] { tcg_out_shifti(e.s, SHIFT_SAR, d, 31); },
             std::string("sar ") + r32[d] + ",0x1f"},
            {[&] { tcg_out_shifti(e.s, SHIFT_SHR | P_REXW, d, 63); },
             std::string("shr ") + r64[d] + ",0x3f"},
            {[&] { tcg_out_shifti(e.s, SHIFT_ROR, d, 5); }, std::string("ror ") + r32[d] + ",0x5"},
        };
        for (auto &f : unary) {
            e.reset();
            f.emit();
            ASSERT_EQ(e.one(), f.want);
        }
    }
    // A shift by one has no immediate byte.
    e.reset();
    // The count of one is part of the opcode, leaving only opcode and ModRM; any other count adds
    // a byte.
    tcg_out_shifti(e.s, SHIFT_SHL, TCG_REG_RAX, 1);
    EXPECT_EQ(e.size(), 2u);
}

TEST(TcgEncoder, ByteRegistersForceRex)
{
    EmitBuffer e;
    for (int r = 0; r < 16; r++) {
        e.reset();
        // P_REXB_R says that the reg operand is a byte register. Without it, number 6 would store
        // dh instead of sil.
        tcg_out_modrm_offset(e.s, 0x88 | P_REXB_R, r, TCG_REG_RBX, 0);
        ASSERT_EQ(e.one(), std::string("mov m8[rbx],") + r8n[r]);
        // SPL..DIL need a REX prefix, even the bare 0x40.
        ASSERT_EQ(e.size(), 2u + (r >= 4));
        if (r >= 4 && r < 8) {
            ASSERT_EQ(e.buf[0], 0x40);
        }
    }
}

// One three-operand instruction: r is the destination, v the first source and rm the second, all
// numbered from 16. The encoding is the prefix kind the decoder must report.
struct VexCase {
    int opc;
    int r, v, rm;
    std::string want;
    const char *encoding;
};

TEST(TcgEncoder, VexAndEvexPrefixForms)
{
    // An opcode word holds the opcode in its low byte, and the P_ bits add the opcode map, the
    // mandatory prefix, the W bit and the choice of EVEX.
    const int PADDD = 0xfe | P_EXT | P_DATA16;
    const int PSHUFB = 0x00 | P_EXT38 | P_DATA16;
    const int PTERNLOGQ = 0x25 | P_EXT3A | P_DATA16 | P_REXW | P_EVEX;
    const int PMULLQ = 0x40 | P_EXT38 | P_DATA16 | P_REXW | P_EVEX;
    // The 2-byte VEX can extend the destination and the first source but not r/m, and it knows
    // only the 0F map. So vpaddd with xmm8 and xmm15 in those places stays short, xmm10 as r/m
    // needs three bytes, and vpshufb needs them with low registers too.
    const VexCase cases[] = {
        {PADDD, 16, 17, 18, "vpaddd xmm0,xmm1,xmm2", "vex2"},
        {PADDD, 24, 31, 18, "vpaddd xmm8,xmm15,xmm2", "vex2"},
        {PADDD, 16, 17, 26, "vpaddd xmm0,xmm1,xmm10", "vex3"},
        {PADDD | P_VEXL, 19, 20, 21, "vpaddd ymm3,ymm4,ymm5", "vex2"},
        {PADDD | P_VEXL, 19, 20, 29, "vpaddd ymm3,ymm4,ymm13", "vex3"},
        {PSHUFB, 16, 17, 18, "vpshufb xmm0,xmm1,xmm2", "vex3"},
        {PMULLQ, 17, 18, 19, "vpmullq xmm1,xmm2,xmm3", "evex"},
        {PMULLQ | P_VEXL, 25, 30, 28, "vpmullq ymm9,ymm14,ymm12", "evex"},
    };
    EmitBuffer e;
    for (const VexCase &c : cases) {
        e.reset();
        tcg_out_vex_modrm(e.s, c.opc, c.r, c.v, c.rm);
        EXPECT_EQ(e.one(), c.want);
        EXPECT_EQ(tcg_test_insn_encoding(e.buf, e.size()), c.encoding) << c.want;
    }
    // EVEX with an immediate and opmask/zeroing bits.
    e.reset();
    // This call writes only the prefix and opcode, so ModRM and immediate follow by hand. 0xc0 |
    // (1 << 3) | 3 is the register form with xmm1 as reg and xmm3 as r/m; these fields must agree
    // with the numbers 17 and 19 given above.
    tcg_out_evex_opc(e.s, PTERNLOGQ, 17, 18, 19, 0, 0, 0);
    tcg_out8(e.s, 0xc0 | (1 << 3) | 3);
    tcg_out8(e.s, 0xca);
    EXPECT_EQ(e.one(), "vpternlogq xmm1,xmm2,xmm3,0xca");
    const int BLENDMB = 0x66 | P_EXT38 | P_DATA16 | P_EVEX;
    e.reset();
    tcg_out_evex_opc(e.s, BLENDMB, 16, 17, 18, 0, 1, 1);
    tcg_out8(e.s, 0xc0 | 2);
    EXPECT_EQ(e.one(), "vpblendmb xmm0,k1,xmm1,xmm2");
    // Byte 3 is the last EVEX prefix byte. The mask keeps bit 7, zeroing, and bits 0 to 2, the
    // opmask number, so 0x81 means zeroing with k1.
    EXPECT_EQ(e.buf[3] & 0x87, 0x81) << "zeroing bit and opmask k1";
    // VEX memory operands.
    e.reset();
    // Base R13 and index R9 both need extension bits that only the 3-byte prefix has. The shift of
    // 2 prints as "*4".
    tcg_out_vex_modrm_sib_offset(e.s, 0x6f | P_EXT | P_SIMDF3, 17, 0, TCG_REG_R13, TCG_REG_R9, 2,
                                 -4);
    EXPECT_EQ(e.one(), "vmovdqu xmm1,m128[r13+r9*4-0x4]");
    EXPECT_EQ(tcg_test_insn_encoding(e.buf, e.size()), "vex3");
}

// The word 0x58 carries none of the map bits, and a VEX prefix cannot be built without a map.
TEST(TcgEncoderDeath, VexWordWithoutMapIsAnInternalError)
{
    EXPECT_DEATH(
        {
            EmitBuffer e;
            tcg_out_vex_opc(e.s, 0x58, 0, 0, 0, 0);
        },
        "tcg/x86_64/tcg-target:vex_map");
}

// Indexed by the x86 condition code, where each even code and the next odd one are opposites, as
// jz 4 and jnz 5.
static const char *const jcc_name[16] = {"jo", "jno", "jb", "jnb", "jz", "jnz", "jbe", "jnbe",
                                         "js", "jns", "jp", "jnp", "jl", "jnl", "jle", "jnle"};

TEST(TcgEncoder, JumpsToPlacedLabelsShortAndLong)
{
    EmitBuffer e;
    // The value -1 asks for an unconditional jump.
    for (int cc = -1; cc < 16; cc++) {
        const char *name = cc < 0 ? "jmp" : jcc_name[cc];
        // disp - 2 == -128 is the last short form; -129 needs the long one.
        for (int back : {2, 128, 129, 130, 1000}) {
            TCGLabel l = {};
            e.reset();
            // The jump is placed 1200 bytes in, so that the farthest target, 1000 back, still lies
            // inside the buffer at offset 202.
            e.s->code_ptr += 1200;
            l.has_value = true;
            // A short jump is 2 bytes long and counts from its end, so this target gives it a
            // displacement of exactly -back. With 2 the jump targets itself; 128 still fits a
            // signed byte and 129 does not.
            l.u.value_ptr = e.s->code_ptr - back + 2;
            uint8_t *at = e.s->code_ptr;
            tcg_out_jxx(e.s, cc, &l, false);
            auto d = tcg_test_decode(at, e.s->code_ptr - at);
            ASSERT_EQ(d.size(), 1u);
            ASSERT_EQ(d[0], std::string(name) + " " + hx((uintptr_t)l.u.value_ptr));
            bool is_short = back <= 128;
            // A long jmp has one opcode byte and four of displacement; a long conditional jump has
            // two opcode bytes.
            size_t len = is_short ? 2 : cc < 0 ? 5 : 6;
            ASSERT_EQ((size_t)(e.s->code_ptr - at), len) << name << " back " << back;
        }
    }
}

// A label not yet placed leaves a relocation behind, which is patched once the label has an
// address. The order matters: emit the jump, place the label, resolve, and only then decode.
TEST(TcgEncoder, ForwardJumpsRecordRelocationsThatPatchCorrectly)
{
    EmitBuffer e;
    for (bool small : {true, false}) {
        for (int cc = -1; cc < 16; cc++) {
            tcg_test_start_block();
            e.s->code_buf = e.s->code_ptr = e.buf;
            TCGLabel *l = gen_new_label();
            tcg_out_jxx(e.s, cc, l, small);
            size_t len = e.size();
            ASSERT_NE(l->relocs, nullptr);
            EXPECT_EQ(l->relocs->type, small ? R_386_PC8 : R_386_PC32);
            // The CPU counts from the end of the displacement field, while the relocation is
            // relative to its start. The addend makes up the field's size, 1 or 4 bytes.
            EXPECT_EQ(l->relocs->addend, small ? -1 : -4);
            // Three bytes of padding give a displacement of 3, so a field left at zero would not
            // pass. The distance also fits the one byte that the small form has.
            tcg_out_nopn(e.s, 3);
            tcg_out_label(e.s, l);
            ASSERT_TRUE(tcg_resolve_relocs(e.s));
            auto d = tcg_test_decode(e.buf, len);
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0], std::string(cc < 0 ? "jmp" : jcc_name[cc]) + " " +
                                hx((uintptr_t)l->u.value_ptr));
        }
    }
}

// A jump to a label that was used but never placed has no target to patch in, so resolving stops
// the process.
TEST(TcgEncoderDeath, LabelWithRelocationsNeverPlacedIsAnInternalError)
{
    EXPECT_DEATH(
        {
            EmitBuffer e;
            TCGLabel *l = gen_new_label();
            tcg_out_jxx(e.s, JCC_JE, l, false);
            tcg_resolve_relocs(e.s);
        },
        "l->has_value");
}

// The stored value is target plus addend minus the field's address: p + 127 + 1 - 1 - p gives 127,
// the last that fits a byte. One step further, and one below -128, the function returns false,
// which callers must check.
TEST(TcgEncoder, PatchRelocRefusesOutOfRangeDisplacements)
{
    uint8_t field[4] = {};
    uintptr_t p = (uintptr_t)field;
    EXPECT_TRUE(patch_reloc(field, R_386_PC8, p + 127 + 1, -1));
    EXPECT_EQ((int8_t)field[0], 127);
    EXPECT_TRUE(patch_reloc(field, R_386_PC8, p - 128 + 1, -1));
    EXPECT_EQ((int8_t)field[0], -128);
    EXPECT_FALSE(patch_reloc(field, R_386_PC8, p + 128 + 1, -1));
    EXPECT_FALSE(patch_reloc(field, R_386_PC8, p - 129 + 1, -1));
    int32_t v;
    EXPECT_TRUE(patch_reloc(field, R_386_PC32, p + 0x7fffffff + 4, -4));
    memcpy(&v, field, 4);
    EXPECT_EQ(v, 0x7fffffff);
    EXPECT_FALSE(patch_reloc(field, R_386_PC32, p + 0x80000000ll + 4, -4));
}

TEST(TcgEncoder, CallsAndJumpsToAbsoluteAddresses)
{
    EmitBuffer e;
    uintptr_t near_target = (uintptr_t)e.buf + 0x12345;
    e.reset();
    // A target within 2 GiB is reached directly: one opcode byte and a 32-bit displacement, 5
    // bytes.
    tcg_out_call_addr(e.s, (const tcg_insn_unit *)near_target);
    EXPECT_EQ(e.one(), "call " + hx(near_target));
    EXPECT_EQ(e.size(), 5u);
    e.reset();
    tcg_out_jmp(e.s, (const tcg_insn_unit *)near_target);
    EXPECT_EQ(e.one(), "jmp " + hx(near_target));

    // Out of reach: through a pool word.
    uintptr_t far_target = (uintptr_t)e.buf ^ (1ull << 44);
    for (int call : {0, 1}) {
        e.reset();
        e.s->pool_labels = nullptr;
        e.s->code_gen_highwater = e.buf + sizeof(e.buf) - 64;
        // Flipping bit 44 put the target out of direct reach, so the address goes into a pool word
        // and the branch jumps or calls through memory. The pool needs the same setup and
        // finalizing as the vector constants.
        tcg_out_branch(e.s, call, (const tcg_insn_unit *)far_target);
        size_t insn = e.size();
        ASSERT_EQ(tcg_out_pool_finalize(e.s), 0);
        auto d = tcg_test_decode(e.buf, insn);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0], std::string(call ? "call" : "jmp") + " m64[abs " +
                            hx((uintptr_t)e.s->data_gen_ptr) + "]");
        uint64_t v;
        memcpy(&v, e.s->data_gen_ptr, 8);
        // The pool word has to hold the complete 64-bit address, as the branch takes its target
        // from there.
        EXPECT_EQ(v, far_target);
    }
}

TEST(TcgEncoder, NopsOfEachLength)
{
    EmitBuffer e;
    for (int n = 1; n <= 3; n++) {
        e.reset();
        tcg_out_nopn(e.s, n);
        EXPECT_EQ(e.size(), (size_t)n);
        // The decoded length equals the whole padding, so the n bytes form a single instruction
        // rather than n one-byte nops.
        EXPECT_EQ(tcg_test_insn_length(e.buf, e.size()), (size_t)n);
        EXPECT_EQ(e.one(), "nop");
    }
}
