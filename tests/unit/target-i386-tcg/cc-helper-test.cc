// Lazy condition codes against the host CPU: each operation runs on the host
// with random operands and incoming flags, its lazy state is recorded as
// translated code records it, and compute-all, compute-C and compute-NZ must
// give the host's flags (those the architecture leaves undefined masked).
#include "util/osdep.h"
#include "target/i386/tcg/cc-helper.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <random>

namespace
{

// The host's EFLAGS after an instruction.  The stack pointer steps past the
// red zone before the flags are pushed.
#define HOST_PRE "lea -128(%%rsp), %%rsp\n\tpushq %[fl]\n\tpopfq\n\t"
// PUSHFQ directly follows the tested instruction, so nothing can alter its flags before they are
// saved. The flags value has to sit in a register: a memory operand addressed from the stack
// pointer would move with it between the two LEAs.
#define HOST_POST "\n\tpushfq\n\tpopq %[fl]\n\tlea 128(%%rsp), %%rsp"

// Results are zero-extended from the operand width, so bits above it are clear here; the lazy
// functions add garbage there later.
struct HostOut {
    uint32_t r = 0;  // destination
    uint32_t r2 = 0; // high half (MUL)
    // The low half of the pushed flags register as it stands, with bits such as IF and bit 1 in
    // it, so it is masked with CC_MASK before any comparison.
    uint32_t flags = 0;
};

// x = x INSN y
#define HOST_BIN(NAME, INSN)                                                                       \
    template <typename T> HostOut NAME(uint32_t a, uint32_t b, uint32_t fin)                       \
    {                                                                                              \
        T x = T(a), y = T(b);                                                                      \
        uint64_t fl = fin;                                                                         \
        asm volatile(HOST_PRE INSN " %[y], %[x]" HOST_POST                                         \
                     : [x] "+q"(x), [fl] "+r"(fl)                                                  \
                     : [y] "q"(y)                                                                  \
                     : "cc", "memory");                                                            \
        return {x, 0, uint32_t(fl)};                                                               \
    }
// x = INSN x
#define HOST_UN(NAME, INSN)                                                                        \
    template <typename T> HostOut NAME(uint32_t a, uint32_t, uint32_t fin)                         \
    {                                                                                              \
        T x = T(a);                                                                                \
        uint64_t fl = fin;                                                                         \
        asm volatile(HOST_PRE INSN " %[x]" HOST_POST                                               \
                     : [x] "+q"(x), [fl] "+r"(fl)                                                  \
                     :                                                                             \
                     : "cc", "memory");                                                            \
        return {x, 0, uint32_t(fl)};                                                               \
    }
// x = x INSN cl
#define HOST_SHIFT(NAME, INSN)                                                                     \
    template <typename T> HostOut NAME(uint32_t a, uint32_t b, uint32_t fin)                       \
    {                                                                                              \
        T x = T(a);                                                                                \
        uint8_t c = uint8_t(b);                                                                    \
        uint64_t fl = fin;                                                                         \
        asm volatile(HOST_PRE INSN " %%cl, %[x]" HOST_POST                                         \
                     : [x] "+q"(x), [fl] "+r"(fl)                                                  \
                     : "c"(c)                                                                      \
                     : "cc", "memory");                                                            \
        return {x, 0, uint32_t(fl)};                                                               \
    }
// x = INSN y (destination only written)
#define HOST_MOVLIKE(NAME, INSN)                                                                   \
    template <typename T> HostOut NAME(uint32_t, uint32_t b, uint32_t fin)                         \
    {                                                                                              \
        T x = 0, y = T(b);                                                                         \
        uint64_t fl = fin;                                                                         \
        asm volatile(HOST_PRE INSN " %[y], %[x]" HOST_POST                                         \
                     : [x] "=&r"(x), [fl] "+r"(fl)                                                 \
                     : [y] "r"(y)                                                                  \
                     : "cc", "memory");                                                            \
        return {x, 0, uint32_t(fl)};                                                               \
    }

// The assembler takes the operand size from the register names, which follow T. CMP and TEST write
// no destination, so their r is still the first operand; lazy_cmp and lazy_test therefore compute
// the result themselves.
HOST_BIN(host_add, "add")
HOST_BIN(host_adc, "adc")
HOST_BIN(host_sub, "sub")
HOST_BIN(host_sbb, "sbb")
HOST_BIN(host_and, "and")
HOST_BIN(host_or, "or")
HOST_BIN(host_xor, "xor")
HOST_BIN(host_cmp, "cmp")
HOST_BIN(host_test, "test")
HOST_UN(host_inc, "inc")
HOST_UN(host_dec, "dec")
HOST_UN(host_neg, "neg")
HOST_SHIFT(host_shl, "shl")
HOST_SHIFT(host_shr, "shr")
HOST_SHIFT(host_sar, "sar")
HOST_MOVLIKE(host_popcnt, "popcnt")
HOST_MOVLIKE(host_blsi, "blsi")
HOST_MOVLIKE(host_blsr, "blsr")
HOST_MOVLIKE(host_blsmsk, "blsmsk")

// SBB of a register with itself.
template <typename T> HostOut host_sbb_self(uint32_t a, uint32_t, uint32_t fin)
{
    // One asm operand serves as both source and destination, which makes it the same register. The
    // value cancels out and the result is minus the incoming CF: zero, or ones across the width.
    T x = T(a);
    uint64_t fl = fin;
    asm volatile(HOST_PRE "sbb %[x], %[x]" HOST_POST
                 : [x] "+q"(x), [fl] "+r"(fl)
                 :
                 : "cc", "memory");
    return {x, 0, uint32_t(fl)};
}

// One-operand MUL and IMUL: the accumulator times b, high half in r2.
template <typename T, bool SIGNED> HostOut host_mul(uint32_t a, uint32_t b, uint32_t fin)
{
    uint64_t fl = fin;
    if constexpr (sizeof(T) == 1) {
        // The byte forms multiply AL and leave the whole product in AX, so one 16-bit variable is
        // input and output, and the halves are split afterwards: 0x80 times 2 unsigned gives AX =
        // 0x0100, so r = 0 and r2 = 1.
        uint16_t ax = uint8_t(a);
        uint8_t y = uint8_t(b);
        if constexpr (SIGNED) {
            asm volatile(HOST_PRE "imulb %[y]" HOST_POST
                         : "+a"(ax), [fl] "+r"(fl)
                         : [y] "q"(y)
                         : "cc", "memory");
        } else {
            asm volatile(HOST_PRE "mulb %[y]" HOST_POST
                         : "+a"(ax), [fl] "+r"(fl)
                         : [y] "q"(y)
                         : "cc", "memory");
        }
        return {uint32_t(ax & 0xff), uint32_t(ax >> 8), uint32_t(fl)};
    } else {
        // The wider forms write the high half to DX or EDX. The compiler may place y in that same
        // register, which works because the multiply reads its operand before it writes the
        // result.
        T lo = T(a), hi = 0, y = T(b);
        if constexpr (SIGNED) {
            asm volatile(HOST_PRE "imul %[y]" HOST_POST
                         : "+a"(lo), "=d"(hi), [fl] "+r"(fl)
                         : [y] "r"(y)
                         : "cc", "memory");
        } else {
            asm volatile(HOST_PRE "mul %[y]" HOST_POST
                         : "+a"(lo), "=d"(hi), [fl] "+r"(fl)
                         : [y] "r"(y)
                         : "cc", "memory");
        }
        return {uint32_t(lo), uint32_t(hi), uint32_t(fl)};
    }
}

// For the shift rows b is replaced by the shift count; otherwise a and b are already cut to n bits
// by pick.
struct Operands {
    uint32_t a, b, cf; // first and second operand, incoming CF
    int n;             // width in bits
};

// The arguments of the compute helpers, in their order. compute_nz takes no src2, so zero or
// non-zero has to follow from dst, src and op alone.
struct Lazy {
    uint32_t dst, src, src2;
    int op;
};

// 32 bits is a case of its own because shifting a 32-bit value by 32 is undefined; 8 gives 0xff
// and 16 gives 0xffff.
uint32_t width_mask(int n)
{
    return n == 32 ? 0xffffffffu : (1u << n) - 1;
}

// Relies on the byte, word and long members of a group being consecutive in the CC_OP numbering:
// CC_OP_ADDB with n = 16 gives the member one above it.
int sized(int group_b, int n)
{
    return group_b + (n == 8 ? 0 : n == 16 ? 1 : 2);
}

// Moves the sign bit of the n-bit value to bit 31 and shifts it back arithmetically; bits above n
// fall out on the way. With n = 8, 0x80 becomes 0x80000000 and then -128.
int32_t sext(uint32_t v, int n)
{
    return int32_t(v << (32 - n)) >> (32 - n);
}

// One signature for unary, binary and shift forms, so that a single table can hold them; a form
// simply ignores the operand it has no use for.
typedef HostOut (*HostFn)(uint32_t, uint32_t, uint32_t);
// What translated code records for the operation, from its operands and
// the host's result; GARBAGE fills bits above the width where the kind must
// ignore them.
typedef Lazy (*LazyFn)(const Operands &, const HostOut &, uint32_t garbage);

// The index into host is also the width: entry wi runs with 8 << wi bits. The same lazy function
// serves the three widths and picks the member through sized or by masking.
struct OracleRow {
    const char *name;
    HostFn host[3]; // 8, 16, 32 bits; null where the host has no form
    LazyFn lazy;
    uint32_t undefined;                   // flags the architecture leaves undefined
    // A min_count of 0 marks a row without a count, whose b stays random. A negative second value
    // pins the upper bound to 1, so {1, -1} means a count of exactly 1, while {2, 1} means 2 to 7
    // for bytes and 2 to 31 for longs.
    int min_count, max_count_below_width; // shift counts: [min, n - below]
};

#define WIDTHS(F)                                                                                  \
    {                                                                                              \
        F<uint8_t>, F<uint16_t>, F<uint32_t>                                                       \
    }
// POPCNT has no byte form; the null entry makes the test skip that width.
#define WIDE_ONLY(F)                                                                               \
    {                                                                                              \
        nullptr, F<uint16_t>, F<uint32_t>                                                          \
    }
// The BMI1 instructions used here exist only for 32-bit and 64-bit operands.
#define LONG_ONLY(F)                                                                               \
    {                                                                                              \
        nullptr, nullptr, F<uint32_t>                                                              \
    }

// Keeps the low n bits of v and takes the rest from garbage: v = 0x12, n = 8 and garbage
// 0xabcdef99 give 0xabcdef12. At 32 bits nothing is left to fill and v comes back unchanged.
uint32_t hi_garbage(uint32_t v, int n, uint32_t garbage)
{
    return (v & width_mask(n)) | (garbage & ~width_mask(n));
}

// The first operand is not recorded, since it is dst - src modulo the width. Shifting g by 3 for
// src gives the two fields different garbage, so a helper that compares them without truncating
// gets caught.
Lazy lazy_add(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), hi_garbage(o.b, o.n, g >> 3), 0, sized(CC_OP_ADDB, o.n)};
}
// The carry-in must be kept as well: the first operand is now dst - src - src2, and the result
// alone cannot tell whether a carry was added.
Lazy lazy_adc(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), hi_garbage(o.b, o.n, g >> 3), o.cf, sized(CC_OP_ADCB, o.n)};
}
// Here the first operand is recovered as dst + src, so result and subtrahend are enough.
Lazy lazy_sub(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), hi_garbage(o.b, o.n, g >> 3), 0, sized(CC_OP_SUBB, o.n)};
}
// The difference is computed here because the host's r holds the untouched first operand. It is
// recorded with the same kind as SUB, as the flags are the same.
Lazy lazy_cmp(const Operands &o, const HostOut &, uint32_t g)
{
    return {hi_garbage(o.a - o.b, o.n, g), o.b, 0, sized(CC_OP_SUBB, o.n)};
}
// NEG is 0 - a, so it is recorded as a subtraction whose subtrahend is a: byte a = 1 gives dst
// 0xff and src 1, the same state as 0 - 1, with CF set.
Lazy lazy_neg(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), o.a, 0, sized(CC_OP_SUBB, o.n)};
}
Lazy lazy_sbb(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), hi_garbage(o.b, o.n, g >> 3), o.cf, sized(CC_OP_SBBB, o.n)};
}
// The logic operations clear CF and OF, and the other defined flags depend on the result, so no
// operand is recorded.
Lazy lazy_logic(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), 0, 0, sized(CC_OP_LOGICB, o.n)};
}
Lazy lazy_test(const Operands &o, const HostOut &, uint32_t g)
{
    return {hi_garbage(o.a & o.b, o.n, g), 0, 0, sized(CC_OP_LOGICB, o.n)};
}
// INC leaves CF alone, so the incoming CF travels in src; without it the old carry would be lost
// once the lazy state is replaced.
Lazy lazy_inc(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), o.cf, 0, sized(CC_OP_INCB, o.n)};
}
Lazy lazy_dec(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), o.cf, 0, sized(CC_OP_DECB, o.n)};
}
// src is the value one step before the last shift, so the last bit shifted out is the top bit of
// the width: byte 0x41 by 2 gives src 0x82, whose bit 7 is CF, and dst 0x04. The count must be at
// least 1, which the rows' min_count ensures.
Lazy lazy_shl(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), (o.a & width_mask(o.n)) << (o.b - 1), 0,
            sized(CC_OP_SHLB, o.n)};
}
// For right shifts the last bit out is bit 0 of src: 6 by 2 gives src 3, so CF is 1, and dst 1.
// SHR shares the SAR kind because the top bits of src and dst also settle OF for a count of 1:
// byte 0x80 gives 0x80 and 0x40, which differ, so OF is set.
Lazy lazy_shr(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), (o.a & width_mask(o.n)) >> (o.b - 1), 0,
            sized(CC_OP_SARB, o.n)};
}
// The value is sign-extended before the partial shift so that copies of the sign bit come in from
// above. Byte 0x80 by 1 records src with bit 7 set and dst 0xc0; the top bits agree and OF is
// clear.
Lazy lazy_sar(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), uint32_t(sext(o.a, o.n) >> (o.b - 1)), 0,
            sized(CC_OP_SARB, o.n)};
}
// Unsigned multiplication sets CF and OF together when the high half is non-zero, so the high half
// itself is the record.
Lazy lazy_mul(const Operands &o, const HostOut &h, uint32_t g)
{
    return {hi_garbage(h.r, o.n, g), h.r2, 0, sized(CC_OP_MULB, o.n)};
}
Lazy lazy_imul(const Operands &o, const HostOut &h, uint32_t g)
{
    // Non-zero exactly when the high half is not the sign extension of the low.
    uint32_t ext = sext(h.r, o.n) < 0 ? width_mask(o.n) : 0;
    // Byte -1 times 2 is 0xfffe: r2 = 0xff and ext = 0xff, so src is 0 and CF is clear. Byte 0x40
    // times 2 is 0x0080: r2 = 0 but ext = 0xff, so src is non-zero and CF is set, because 128 does
    // not fit a signed byte. This lets IMUL share the MUL kind.
    return {hi_garbage(h.r, o.n, g), h.r2 - ext, 0, sized(CC_OP_MULB, o.n)};
}
// Records the source and not the count: ZF is set exactly when the source is zero and the other
// flags are cleared. Masking to the width here is what lets one kind serve both sizes.
Lazy lazy_popcnt(const Operands &o, const HostOut &, uint32_t)
{
    return {o.b & width_mask(o.n), 0, 0, CC_OP_POPCNT};
}
// BLSR and BLSMSK set CF when the source is zero, which the result does not show: BLSR of 1 also
// gives 0. The source is therefore recorded beside the result.
Lazy lazy_bmilg(const Operands &o, const HostOut &h, uint32_t)
{
    return {h.r, o.b, 0, sized(CC_OP_BMILGB, o.n)};
}
// BLSI has the opposite carry rule, CF set when the source is non-zero, hence a kind separate from
// the other two.
Lazy lazy_blsi(const Operands &o, const HostOut &h, uint32_t)
{
    return {h.r, o.b, 0, sized(CC_OP_BLSIB, o.n)};
}
// The result is widened to 32 bits whatever the operand size, 0 or 0xffffffff, so one kind without
// a size is enough.
Lazy lazy_sbb_self(const Operands &o, const HostOut &, uint32_t)
{
    return {0u - o.cf, 0, 0, CC_OP_SBB_SELF};
}

// Leaves CF and OF as the only multiply flags compared. Having CC_Z in it also switches off the
// compute_nz check for these rows.
constexpr uint32_t U_MUL = CC_S | CC_Z | CC_A | CC_P;

// Each shift has two rows because OF is defined only for a count of 1; the rows for longer counts
// mask it. The BMI rows are recognised in the test by their lazy function.
const OracleRow oracle_rows[] = {
    {"add", WIDTHS(host_add), lazy_add, 0, 0, 0},
    {"adc", WIDTHS(host_adc), lazy_adc, 0, 0, 0},
    {"sub", WIDTHS(host_sub), lazy_sub, 0, 0, 0},
    {"cmp", WIDTHS(host_cmp), lazy_cmp, 0, 0, 0},
    {"neg", WIDTHS(host_neg), lazy_neg, 0, 0, 0},
    {"sbb", WIDTHS(host_sbb), lazy_sbb, 0, 0, 0},
    {"and", WIDTHS(host_and), lazy_logic, CC_A, 0, 0},
    {"or", WIDTHS(host_or), lazy_logic, CC_A, 0, 0},
    {"xor", WIDTHS(host_xor), lazy_logic, CC_A, 0, 0},
    {"test", WIDTHS(host_test), lazy_test, CC_A, 0, 0},
    {"inc", WIDTHS(host_inc), lazy_inc, 0, 0, 0},
    {"dec", WIDTHS(host_dec), lazy_dec, 0, 0, 0},
    {"shl1", WIDTHS(host_shl), lazy_shl, CC_A, 1, -1},
    {"shr1", WIDTHS(host_shr), lazy_shr, CC_A, 1, -1},
    {"sar1", WIDTHS(host_sar), lazy_sar, CC_A, 1, -1},
    {"shl", WIDTHS(host_shl), lazy_shl, CC_A | CC_O, 2, 1},
    {"shr", WIDTHS(host_shr), lazy_shr, CC_A | CC_O, 2, 1},
    {"sar", WIDTHS(host_sar), lazy_sar, CC_A | CC_O, 2, 1},
    {"mul",
     {host_mul<uint8_t, false>, host_mul<uint16_t, false>, host_mul<uint32_t, false>},
     lazy_mul,
     U_MUL,
     0,
     0},
    {"imul",
     {host_mul<uint8_t, true>, host_mul<uint16_t, true>, host_mul<uint32_t, true>},
     lazy_imul,
     U_MUL,
     0,
     0},
    {"popcnt", WIDE_ONLY(host_popcnt), lazy_popcnt, 0, 0, 0},
    {"blsr", LONG_ONLY(host_blsr), lazy_bmilg, CC_A | CC_P, 0, 0},
    {"blsmsk", LONG_ONLY(host_blsmsk), lazy_bmilg, CC_A | CC_P, 0, 0},
    {"blsi", LONG_ONLY(host_blsi), lazy_blsi, CC_A | CC_P, 0, 0},
    {"sbb_self", WIDTHS(host_sbb_self), lazy_sbb_self, 0, 0, 0},
};

// CPUID leaf 7, subleaf 0 reports BMI1 in bit 3 of EBX.
bool host_has_bmi1()
{
    uint32_t a, b, c, d;
    asm("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return b & (1u << 3);
}

// Base 0 lets the variable be given in decimal or, with a 0x prefix, in hex. Without it each run
// draws a new seed, which the test prints.
unsigned test_seed()
{
    const char *s = getenv("ZUVO_TEST_SEED");
    return s ? unsigned(strtoul(s, nullptr, 0)) : std::random_device{}();
}

// The count applies to each row and width separately. A value that atoi turns into 0 runs no
// rounds.
int test_rounds()
{
    const char *s = getenv("ZUVO_TEST_ROUNDS");
    return s ? atoi(s) : 3000;
}

// Operands biased towards the boundaries where the flags change.
uint32_t pick(std::mt19937 &rng, int n)
{
    static const uint32_t edges[] = {0,          1,          2,      0x7f,   0x80,
                                     0xff,       0x7fff,     0x8000, 0xffff, 0x7fffffff,
                                     0x80000000, 0xffffffff, 0xf,    0x10};
    // About one draw in four comes from the table. The mask below folds wide edges onto narrow
    // ones: for bytes 0x7fff becomes 0xff and 0x8000 becomes 0.
    uint32_t v = rng() % 4 == 0 ? edges[rng() % std::size(edges)] : rng();
    return v & width_mask(n);
}

TEST(CcOracle, ComputeAllCAndNzMatchHostFlags)
{
    unsigned seed = test_seed();
    printf("cc oracle seed %u (ZUVO_TEST_SEED repeats it)\n", seed);
    // One generator runs through the whole table, so repeating a failure needs the same round
    // count as well as the seed. A skipped row, or one that stops early, also shifts the operands
    // of the rows after it.
    std::mt19937 rng(seed);
    bool bmi1 = host_has_bmi1();
    int rounds = test_rounds();
    for (const OracleRow &row : oracle_rows) {
        // A new row for a BMI1 instruction with another lazy function has to be added to this
        // condition, or it would run on hosts that lack the instruction.
        if ((row.lazy == lazy_bmilg || row.lazy == lazy_blsi) && !bmi1) {
            continue;
        }
        for (int wi = 0; wi < 3; wi++) {
            if (!row.host[wi]) {
                continue;
            }
            int n = 8 << wi;
            int failures = 0;
            // Five failures end this row and width only; the remaining ones still run.
            for (int i = 0; i < rounds && failures < 5; i++) {
                // The braces matter: initialisers in a braced list are evaluated left to right, so
                // the order of the draws, and with it the meaning of a seed, is fixed.
                Operands o{pick(rng, n), pick(rng, n), uint32_t(rng() & 1), n};
                if (row.min_count) {
                    // For bytes, {2, 1} gives hi = 7 and a count of 2 + (0 to 5); {1, -1} gives hi
                    // = 1 and always 1. Staying below the width avoids zero counts, which leave
                    // the flags unchanged and have no lazy record.
                    int hi = row.max_count_below_width < 0 ? 1 : n - row.max_count_below_width;
                    o.b = row.min_count + rng() % (hi - row.min_count + 1);
                }
                // Incoming flags: random arithmetic bits, CF as chosen.
                uint32_t fin = (rng() & CC_MASK & ~CC_C) | o.cf | 0x2;
                HostOut h = row.host[wi](o.a, o.b, fin);
                Lazy l = row.lazy(o, h, rng());
                // Undefined flags are masked on both sides of the comparison, since the host may
                // leave either value in them.
                uint32_t want = h.flags & CC_MASK & ~row.undefined;
                uint32_t all = target_i386_helper_cc_compute_all(l.dst, l.src, l.src2, l.op);
                uint32_t c = target_i386_helper_cc_compute_c(l.dst, l.src, l.src2, l.op);
                uint32_t nz = target_i386_helper_cc_compute_nz(l.dst, l.src, l.op);
                // No bit outside CC_MASK may appear even where flags are undefined. compute_c must
                // agree with compute_all and return exactly 0 or 1, and compute_nz must be zero
                // exactly when ZF is set, unless ZF is undefined.
                bool ok = (all & ~CC_MASK) == 0 && (all & ~row.undefined) == want &&
                          c == (all & CC_C) &&
                          ((row.undefined & CC_Z) || (nz != 0) == !(want & CC_Z));
                if (!ok) {
                    failures++;
                    ADD_FAILURE() << row.name << " n=" << n << std::hex << " a=0x" << o.a << " b=0x"
                                  << o.b << " cf=" << o.cf << " host=0x" << (h.flags & CC_MASK)
                                  << " all=0x" << all << " c=" << c << " nz=0x" << nz
                                  << " undefined=0x" << row.undefined << " (seed " << std::dec
                                  << seed << ")";
                }
            }
        }
    }
}

// Fixed cases, and the kinds the host cannot run here (ADCX/ADOX results,
// conditional compare).
struct FixedCase {
    const char *what;
    Lazy l;
    // Compared without a mask, so these rows also pin the helper's choice for flags the
    // architecture leaves undefined, such as SF and PF after a multiply.
    uint32_t flags;
};

// The rows with y=~0 and a carry or borrow of 1 are the hard ones: 0x1234 + 0xffffffff + 1 is
// 0x1234 again with a carry out, so the result equals the first operand and a strict comparison of
// the two would miss the carry.
const FixedCase fixed_cases[] = {
    {"add byte 0xff+1", {0x00, 0x01, 0, CC_OP_ADDB}, CC_C | CC_A | CC_Z | CC_P},
    {"add byte 0x7f+1", {0x80, 0x01, 0, CC_OP_ADDB}, CC_O | CC_S | CC_A},
    {"adc long y=~0 c=1", {0x1234, 0xffffffff, 1, CC_OP_ADCL}, CC_C | CC_A},
    {"adc long y=~0 c=1 x=0", {0x0, 0xffffffff, 1, CC_OP_ADCL}, CC_C | CC_A | CC_Z | CC_P},
    {"sub word 0-1", {0xffff, 0x0001, 0, CC_OP_SUBW}, CC_C | CC_A | CC_S | CC_P},
    {"sbb long y=~0 b=1", {0x5, 0xffffffff, 1, CC_OP_SBBL}, CC_C | CC_A | CC_P},
    {"inc word 0x7fff, CF kept", {0x8000, 1, 0, CC_OP_INCW}, CC_O | CC_A | CC_S | CC_P | CC_C},
    {"dec byte 0x80", {0x7f, 0, 0, CC_OP_DECB}, CC_O | CC_A},
    {"sbb self CF set", {0xffffffff, 0, 0, CC_OP_SBB_SELF}, 0x95},
    {"sbb self CF clear", {0, 0, 0, CC_OP_SBB_SELF}, 0x44},
    {"popcnt zero", {0, 0, 0, CC_OP_POPCNT}, CC_Z},
    {"popcnt non-zero", {0x100, 0, 0, CC_OP_POPCNT}, 0},
    {"stored flags", {0, 0xffffffff, 0, CC_OP_EFLAGS}, CC_MASK},
    {"adcx CF=1", {1, CC_O | CC_Z, 0, CC_OP_ADCX}, CC_O | CC_Z | CC_C},
    {"adcx CF=0 clears stored CF", {0, CC_C | CC_S, 0, CC_OP_ADCX}, CC_S},
    {"adox OF=1", {0, CC_C | CC_P, 1, CC_OP_ADOX}, CC_C | CC_P | CC_O},
    {"adox OF=0 clears stored OF", {1, CC_O | CC_A, 0, CC_OP_ADOX}, CC_A},
    {"adcox", {1, CC_O | CC_Z, 0, CC_OP_ADCOX}, CC_Z | CC_C},
    {"adcox OF", {0, CC_C, 1, CC_OP_ADCOX}, CC_O},
    // Conditional compare: src is a borrow vector, src2 gives SF and PF.
    {"ccmp byte", {0x100, 0x80 | 0x40 | 0x08, 0x83, CC_OP_CCMPB}, CC_C | CC_A | CC_S | CC_Z},
    {"ccmp long OF", {0x1, 0x80000000, 0, CC_OP_CCMPL}, CC_C | CC_O | CC_P},
    {"mul long fits", {0x80000000, 0, 0, CC_OP_MULL}, CC_S | CC_P},
    {"shl byte OF from bit 7", {0x80, 0x40, 0, CC_OP_SHLB}, CC_O | CC_S},
    {"blsi byte source zero in low bits", {0, 0x100, 0, CC_OP_BLSIB}, CC_Z | CC_P},
    {"bmilg word source zero in low bits", {0, 0x10000, 0, CC_OP_BMILGW}, CC_Z | CC_P | CC_C},
    {"quad member never recorded", {0, 0xffffffff, 0xffffffff, CC_OP_ADDQ}, 0},
    {"byte popcnt member never recorded", {0, 0, 0, CC_OP_POPCNTB__}, 0},
    {"marker", {0, 0, 0, CC_OP_DYNAMIC}, 0},
};

TEST(CcFixed, TableOfFlags)
{
    for (const FixedCase &t : fixed_cases) {
        SCOPED_TRACE(t.what);
        const Lazy &l = t.l;
        uint32_t all = target_i386_helper_cc_compute_all(l.dst, l.src, l.src2, l.op);
        EXPECT_EQ(all, t.flags);
        EXPECT_EQ(target_i386_helper_cc_compute_c(l.dst, l.src, l.src2, l.op), t.flags & CC_C);
        // Leaves out the kinds for which the table makes no claim about compute_nz. CC_OP_ADDQ
        // must stay out, since asking for it ends the process, as the death test below expects.
        if (l.op <= CC_OP_SBB_SELFQ__ && l.op != CC_OP_POPCNTB__ && l.op != CC_OP_ADDQ &&
            l.op != CC_OP_DYNAMIC && (l.op < CC_OP_CCMPB || l.op > CC_OP_CCMPQ)) {
            EXPECT_EQ(target_i386_helper_cc_compute_nz(l.dst, l.src, l.op) != 0, !(t.flags & CC_Z));
        }
    }
}

TEST(CcFixed, ComputeNzTruncatesBySize)
{
    // The upper bytes are non-zero but lie outside the byte kind's width, so the answer must be
    // zero; the next line sets one bit inside the width.
    EXPECT_EQ(target_i386_helper_cc_compute_nz(0x12345600, 0, CC_OP_ADDB), 0u);
    EXPECT_NE(target_i386_helper_cc_compute_nz(0x12345601, 0, CC_OP_ADDB), 0u);
    EXPECT_EQ(target_i386_helper_cc_compute_nz(0xffff0000, 0, CC_OP_SUBW), 0u);
    EXPECT_NE(target_i386_helper_cc_compute_nz(0x80000000, 0, CC_OP_LOGICL), 0u);
    // Stored-flags kinds take ZF from cc_src.
    EXPECT_EQ(target_i386_helper_cc_compute_nz(0, CC_Z, CC_OP_ADCX), 0u);
    // cc_dst is zero here and the answer must still be non-zero, because ZF is clear in cc_src.
    EXPECT_NE(target_i386_helper_cc_compute_nz(0, 0, CC_OP_EFLAGS), 0u);
}

TEST(CcFixedDeathTest, ComputeNzRefusesUnknownKinds)
{
    // The pattern is matched against the text of the failed assertion, so rewording that condition
    // in the helper breaks this test. 63 tries the upper bound and -1 the lower.
    EXPECT_DEATH(target_i386_helper_cc_compute_nz(0, 0, 63),
                 "op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__");
    EXPECT_DEATH(target_i386_helper_cc_compute_nz(0, 0, -1),
                 "op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__");
    // The quad add kind lies within the accepted range and is stopped by the second assertion, on
    // the operand size.
    EXPECT_DEATH(target_i386_helper_cc_compute_nz(0, 0, CC_OP_ADDQ), "size <= MO_32");
}

// Fields not set here, among them cc_src2 and hflags, start at zero. df is the string direction, 1
// or -1, and not the flag bit: the tests below pair -1 with DF_MASK.
CPUX86State lazy_env(uint32_t dst, uint32_t src, int op, uint32_t eflags, int df)
{
    CPUX86State env{};
    env.cc_dst = dst;
    env.cc_src = src;
    env.cc_op = uint32_t(op);
    env.eflags = eflags;
    env.df = df;
    return env;
}

TEST(CcEflags, ReadCollapsesTheLazyStateAndHidesVmRf)
{
    // After ADD byte 0xff + 1, in V86 with RF set.
    CPUX86State env = lazy_env(0, 1, CC_OP_ADDB, 0x2 | IF_MASK | VM_MASK | RF_MASK, -1);
    // This call also changes env: the pending ADD is replaced by its computed flags, which the
    // checks after it look at.
    uint32_t f = target_i386_helper_read_eflags(&env);
    EXPECT_EQ(f, uint32_t(0x2 | IF_MASK | DF_MASK | CC_C | CC_A | CC_Z | CC_P));
    EXPECT_EQ(env.cc_op, uint32_t(CC_OP_EFLAGS));
    EXPECT_EQ(env.cc_src, uint32_t(CC_C | CC_A | CC_Z | CC_P));
    // A later consumer sees the same flags.
    EXPECT_EQ(cpu_cc_compute_all(&env), f & CC_MASK);
    // The second read starts from the stored-flags kind instead of the byte add, and must give the
    // same value, DF included.
    EXPECT_EQ(target_i386_helper_read_eflags(&env), f);
    EXPECT_EQ(env.eflags & (VM_MASK | RF_MASK),
              uint32_t(VM_MASK | RF_MASK)); // stored bits untouched
}

TEST(CcEflags, LoadTakesArithmeticFlagsAndDfWhateverTheMask)
{
    struct {
        // mask governs only the bits kept in env.eflags; DF is expected in df, which is why
        // want_eflags omits it even where value has it set.
        uint32_t old_eflags, value, mask, want_eflags;
        int want_df;
    } cases[] = {
        // POPF whose mask excludes IF: IF kept, the six flags and DF loaded.
        {0x2 | IF_MASK, CC_MASK | DF_MASK | TF_MASK, TF_MASK, 0x2 | IF_MASK | TF_MASK, -1},
        {0x2 | IF_MASK | TF_MASK, 0, IF_MASK | TF_MASK, 0x2, 1},
        // Bit 1 always set; masked bits outside the mask never change.
        {0, IOPL_MASK | NT_MASK, IOPL_MASK, 0x2 | IOPL_MASK, 1},
        {AC_MASK | ID_MASK, 0, 0, 0x2 | AC_MASK | ID_MASK, 1},
    };
    for (const auto &t : cases) {
        // The old state is a subtraction with arbitrary operands, so any part of it that survived
        // the load would show in cc_op or cc_src.
        CPUX86State env = lazy_env(0x55, 0x66, CC_OP_SUBL, t.old_eflags, 1);
        target_i386_helper_write_eflags(&env, t.value, t.mask);
        EXPECT_EQ(env.eflags, t.want_eflags) << std::hex << t.value;
        EXPECT_EQ(env.df, t.want_df);
        EXPECT_EQ(env.cc_op, uint32_t(CC_OP_EFLAGS));
        // Only the six arithmetic flags may land in cc_src; the DF and TF bits of the first case
        // must not.
        EXPECT_EQ(env.cc_src, t.value & CC_MASK);
    }
}

TEST(CcEflags, CltsClearsTsOnly)
{
    CPUX86State env{};
    env.cr[0] = CR0_PE_MASK | CR0_TS_MASK | CR0_PG_MASK;
    // TS is held twice, in cr[0] and as a copy in hflags, and both must be cleared together. PE,
    // PG and MP are set beside it to show that neighbouring bits survive.
    env.hflags = HF_TS_MASK | HF_PE_MASK | HF_MP_MASK;
    target_i386_helper_clts(&env);
    EXPECT_EQ(env.cr[0], uint32_t(CR0_PE_MASK | CR0_PG_MASK));
    EXPECT_EQ(env.hflags, uint32_t(HF_PE_MASK | HF_MP_MASK));
}

} // namespace
