// Generic vector expansion and the operation catalogue: every operation
// over element sizes, operation sizes with tails and exactly aliased
// operands, expanded with host vectors, integer lanes or a helper (the
// back end's answers forced), run as host code and in the interpreter
// against a per-element reference.
#include <gtest/gtest.h>

#include <random>

#include "accel/tcg/tcg-runtime-gvec.h"
#include "gvec-test.h"

namespace
{

// Sign-extends the low bits of x. The left shift drops everything above the element and puts its
// sign at bit 63, and the arithmetic right shift copies it down: sx(0x80, 8) shifts by 56 both
// ways and gives -128. A zero width would shift by 64, which is undefined.
int64_t sx(uint64_t x, unsigned bits)
{
    return bits == 64 ? (int64_t)x : (int64_t)(x << (64 - bits)) >> (64 - bits);
}

// Mask of an element's bits. Width 64 is handled apart because shifting a 64-bit value by 64 is
// undefined.
uint64_t emask(unsigned bits)
{
    return bits == 64 ? ~0ull : (1ull << bits) - 1;
}

// Rotates left within an element. x must already be zero-extended, as higher bits would be shifted
// down into the result: rotl(0x81, 1, 8) is (0x102 | 0x01) & 0xff = 0x03.
uint64_t rotl(uint64_t x, unsigned c, unsigned bits)
{
    // The reduction lets the table write a right rotation as a left one by n - count: a count of 0
    // arrives as n and becomes 0. Zero then returns early, since x >> 64 would be undefined for
    // 64-bit elements.
    c %= bits;
    return c ? ((x << c) | (x >> (bits - c))) & emask(bits) : x;
}

// Reference for the compares. x and y come zero-extended, so the unsigned conditions use them as
// they are and the signed ones go through sx. A condition outside the conds table aborts instead
// of yielding a made-up answer.
bool cond_holds(TCGCond c, uint64_t x, uint64_t y, unsigned bits)
{
    int64_t a = sx(x, bits), b = sx(y, bits);
    switch (c) {
    case TCG_COND_EQ:
        return x == y;
    case TCG_COND_NE:
        return x != y;
    case TCG_COND_LT:
        return a < b;
    case TCG_COND_GE:
        return a >= b;
    case TCG_COND_GT:
        return a > b;
    case TCG_COND_LE:
        return a <= b;
    case TCG_COND_LTU:
        return x < y;
    case TCG_COND_GEU:
        return x >= y;
    case TCG_COND_GTU:
        return x > y;
    case TCG_COND_LEU:
        return x <= y;
    case TCG_COND_ALWAYS:
        return true;
    case TCG_COND_NEVER:
        return false;
    default:
        abort();
    }
}

// Saturating arithmetic in 128 bits.
uint64_t sat_signed(__int128 r, unsigned bits)
{
    // For 8 bits the range is -128 to 127, so 100 + 100 = 200 becomes 127. The 128-bit type holds
    // any sum or difference of two 64-bit elements exactly, so the clamp sees the true value. A
    // negative result keeps its high sign bits; the caller masks them off.
    __int128 lo = -((__int128)1 << (bits - 1)), hi = ((__int128)1 << (bits - 1)) - 1;
    return (uint64_t)(r < lo ? lo : r > hi ? hi : r);
}

// Clamps to 0 and the largest element. The table widens x before subtracting, so 0x10 - 0x20
// arrives here as -16 and becomes 0 instead of wrapping round.
uint64_t sat_unsigned(__int128 r, unsigned bits)
{
    __int128 hi = (__int128)emask(bits);
    return (uint64_t)(r < 0 ? 0 : r > hi ? hi : r);
}

// The operand shape of an operation, which decides how run derives y and which immediates and
// aliases are tried. The order counts: the main test uses kind >= KDUPI to pick out the
// broadcasts, so these must stay last.
enum Kind { K3, K2, K2I, K2S, KSHS, KCMP, KCMPS, K4, KDUPI, KDUP32, KDUP64, KDUPM };

// What one call gets: element size, offsets, sizes, the immediate (or
// scalar value), the condition; the IR values of the scalar forms.
struct Args {
    // Log2 of the element's bytes. It goes above MO_64 for dup_mem, whose reference is then
    // computed in 64-bit pieces.
    unsigned vece;
    uint32_t d, a, b, c, oprsz, maxsz;
    // Serves twice: passed directly to the immediate forms, and stored in the CPU state for the
    // scalar forms to load.
    int64_t imm;
    TCGCond cond;
    // Both stay null until run has started a block, because temporaries belong to the block being
    // built.
    TCGv_i64 s64;
    TCGv_i32 s32;
};

// One row of the catalogue: how to emit the operation and how to compute one element of it
// independently. ref may leave rubbish above the element width, as in ~x or x + y, because run
// masks the result.
struct Op {
    const char *name;
    Kind kind;
    std::function<void(const Args &)> emit;
    // The element result from the source elements x, y, z; y is the
    // truncated scalar or immediate for the scalar and immediate forms.
    std::function<uint64_t(uint64_t x, uint64_t y, uint64_t z, unsigned bits, const Args &)> ref;
};

// These adapt generator functions with different parameter lists to the one emit signature. Each
// picks from Args what its form needs, so a row must pair the macro with the matching Kind.
#define P3(F) [](const Args &g) { F(g.vece, g.d, g.a, g.b, g.oprsz, g.maxsz); }
#define P2(F) [](const Args &g) { F(g.vece, g.d, g.a, g.oprsz, g.maxsz); }
#define P2I(F) [](const Args &g) { F(g.vece, g.d, g.a, g.imm, g.oprsz, g.maxsz); }
#define P2S(F) [](const Args &g) { F(g.vece, g.d, g.a, g.s64, g.oprsz, g.maxsz); }
#define PSH(F) [](const Args &g) { F(g.vece, g.d, g.a, g.s32, g.oprsz, g.maxsz); }
// Turns an expression over x, y, z, n (the element's bits) and g into a reference function. The
// unused markings are there because few expressions need every parameter.
#define REF(EXPR)                                                                                  \
    []([[maybe_unused]] uint64_t x, [[maybe_unused]] uint64_t y, [[maybe_unused]] uint64_t z,      \
       [[maybe_unused]] unsigned n, [[maybe_unused]] const Args &g) -> uint64_t { return EXPR; }

// Names matter for the K2I rows: immediates takes a first letter of s or r to mean a shift or
// rotate and keeps the counts below the element width. A new K2I row of another sort with such a
// name would get just those small values.
const Op ops[] = {
    {"add", K3, P3(tcg_gen_gvec_add), REF(x + y)},
    {"sub", K3, P3(tcg_gen_gvec_sub), REF(x - y)},
    {"mul", K3, P3(tcg_gen_gvec_mul), REF(x *y)},
    {"ssadd", K3, P3(tcg_gen_gvec_ssadd), REF(sat_signed((__int128)sx(x, n) + sx(y, n), n))},
    {"sssub", K3, P3(tcg_gen_gvec_sssub), REF(sat_signed((__int128)sx(x, n) - sx(y, n), n))},
    {"usadd", K3, P3(tcg_gen_gvec_usadd), REF(sat_unsigned((__int128)x + y, n))},
    {"ussub", K3, P3(tcg_gen_gvec_ussub), REF(sat_unsigned((__int128)x - y, n))},
    {"smin", K3, P3(tcg_gen_gvec_smin), REF(sx(x, n) < sx(y, n) ? x : y)},
    {"umin", K3, P3(tcg_gen_gvec_umin), REF(x < y ? x : y)},
    {"smax", K3, P3(tcg_gen_gvec_smax), REF(sx(x, n) > sx(y, n) ? x : y)},
    {"umax", K3, P3(tcg_gen_gvec_umax), REF(x > y ? x : y)},
    {"and", K3, P3(tcg_gen_gvec_and), REF(x &y)},
    {"or", K3, P3(tcg_gen_gvec_or), REF(x | y)},
    {"xor", K3, P3(tcg_gen_gvec_xor), REF(x ^ y)},
    {"andc", K3, P3(tcg_gen_gvec_andc), REF(x & ~y)},
    {"orc", K3, P3(tcg_gen_gvec_orc), REF(x | ~y)},
    {"nand", K3, P3(tcg_gen_gvec_nand), REF(~(x &y))},
    {"nor", K3, P3(tcg_gen_gvec_nor), REF(~(x | y))},
    {"eqv", K3, P3(tcg_gen_gvec_eqv), REF(~(x ^ y))},
    {"shlv", K3, P3(tcg_gen_gvec_shlv), REF(x << (y % n))},
    {"shrv", K3, P3(tcg_gen_gvec_shrv), REF(x >> (y % n))},
    {"sarv", K3, P3(tcg_gen_gvec_sarv), REF((uint64_t)(sx(x, n) >> (y % n)))},
    {"rotlv", K3, P3(tcg_gen_gvec_rotlv), REF(rotl(x, y % n, n))},
    {"rotrv", K3, P3(tcg_gen_gvec_rotrv), REF(rotl(x, n - y % n, n))},
    {"neg", K2, P2(tcg_gen_gvec_neg), REF(-x)},
    {"abs", K2, P2(tcg_gen_gvec_abs), REF(sx(x, n) < 0 ? -x : x)},
    {"not", K2, P2(tcg_gen_gvec_not), REF(~x)},
    {"mov", K2, P2(tcg_gen_gvec_mov), REF(x)},
    {"shli", K2I, P2I(tcg_gen_gvec_shli), REF(x << g.imm)},
    {"shri", K2I, P2I(tcg_gen_gvec_shri), REF(x >> g.imm)},
    {"sari", K2I, P2I(tcg_gen_gvec_sari), REF((uint64_t)(sx(x, n) >> g.imm))},
    {"rotli", K2I, P2I(tcg_gen_gvec_rotli), REF(rotl(x, g.imm, n))},
    {"rotri", K2I, P2I(tcg_gen_gvec_rotri), REF(rotl(x, n - g.imm, n))},
    {"addi", K2I, P2I(tcg_gen_gvec_addi), REF(x + y)},
    {"muli", K2I, P2I(tcg_gen_gvec_muli), REF(x *y)},
    {"andi", K2I, P2I(tcg_gen_gvec_andi), REF(x &y)},
    {"ori", K2I, P2I(tcg_gen_gvec_ori), REF(x | y)},
    {"xori", K2I, P2I(tcg_gen_gvec_xori), REF(x ^ y)},
    {"adds", K2S, P2S(tcg_gen_gvec_adds), REF(x + y)},
    {"subs", K2S, P2S(tcg_gen_gvec_subs), REF(x - y)},
    {"muls", K2S, P2S(tcg_gen_gvec_muls), REF(x *y)},
    {"ands", K2S, P2S(tcg_gen_gvec_ands), REF(x &y)},
    {"andcs", K2S, P2S(tcg_gen_gvec_andcs), REF(x & ~y)},
    {"ors", K2S, P2S(tcg_gen_gvec_ors), REF(x | y)},
    {"xors", K2S, P2S(tcg_gen_gvec_xors), REF(x ^ y)},
    {"shls", KSHS, PSH(tcg_gen_gvec_shls), REF(x << g.imm)},
    {"shrs", KSHS, PSH(tcg_gen_gvec_shrs), REF(x >> g.imm)},
    {"sars", KSHS, PSH(tcg_gen_gvec_sars), REF((uint64_t)(sx(x, n) >> g.imm))},
    {"rotls", KSHS, PSH(tcg_gen_gvec_rotls), REF(rotl(x, g.imm, n))},
    {"rotrs", KSHS, PSH(tcg_gen_gvec_rotrs), REF(rotl(x, n - g.imm, n))},
    {"cmp", KCMP,
     [](const Args &g) { tcg_gen_gvec_cmp(g.cond, g.vece, g.d, g.a, g.b, g.oprsz, g.maxsz); },
     REF(cond_holds(g.cond, x, y, n) ? ~0ull : 0)},
    {"cmps", KCMPS,
     [](const Args &g) { tcg_gen_gvec_cmps(g.cond, g.vece, g.d, g.a, g.s64, g.oprsz, g.maxsz); },
     REF(cond_holds(g.cond, x, y, n) ? ~0ull : 0)},
    {"cmpi", KCMPS,
     [](const Args &g) { tcg_gen_gvec_cmpi(g.cond, g.vece, g.d, g.a, g.imm, g.oprsz, g.maxsz); },
     REF(cond_holds(g.cond, x, y, n) ? ~0ull : 0)},
    {"bitsel", K4,
     [](const Args &g) { tcg_gen_gvec_bitsel(g.vece, g.d, g.a, g.b, g.c, g.oprsz, g.maxsz); },
     REF((y & x) | (z & ~x))},
    {"dup_imm", KDUPI,
     [](const Args &g) { tcg_gen_gvec_dup_imm(g.vece, g.d, g.oprsz, g.maxsz, g.imm); }, REF(y)},
    {"dup_i32", KDUP32,
     [](const Args &g) { tcg_gen_gvec_dup_i32(g.vece, g.d, g.oprsz, g.maxsz, g.s32); }, REF(y)},
    {"dup_i64", KDUP64,
     [](const Args &g) { tcg_gen_gvec_dup_i64(g.vece, g.d, g.oprsz, g.maxsz, g.s64); }, REF(y)},
    {"dup_mem", KDUPM,
     [](const Args &g) { tcg_gen_gvec_dup_mem(g.vece, g.d, g.a, g.oprsz, g.maxsz); }, REF(y)},
};

// oprsz is the number of bytes computed and maxsz the number written; the bytes between them must
// end up zero.
struct Size {
    uint32_t oprsz, maxsz;
};
// In each pair oprsz is at most maxsz. Sizes such as 48 and 80 leave a 16-byte rest after the
// 32-byte chunks, 160 and 256 reach the out-of-line path for a byte add, and {16, 256} has a tail
// far longer than its operation.
const Size sizes[] = {{8, 8},     {8, 16},    {8, 32},    {16, 16},  {16, 32},
                      {32, 32},   {32, 64},   {48, 48},   {64, 64},  {80, 80},
                      {128, 128}, {160, 160}, {256, 256}, {16, 256}, {32, 256}};

// Which operands share a slot. Sharing is of the whole slot, so operands overlap exactly or not at
// all.
enum Alias { NONE, D_IS_A, D_IS_B, A_IS_B };
enum Caps { REAL, NO_VECTORS, NO_V256 };

// The main test steps through this table for both compare kinds. A condition added here also needs
// a case in cond_holds, which aborts otherwise.
const TCGCond conds[] = {TCG_COND_EQ,  TCG_COND_NE,  TCG_COND_LT,     TCG_COND_GE,
                         TCG_COND_GT,  TCG_COND_LE,  TCG_COND_LTU,    TCG_COND_GEU,
                         TCG_COND_GTU, TCG_COND_LEU, TCG_COND_ALWAYS, TCG_COND_NEVER};

// Edge elements: 0, 1, -1, the signed extremes, lane boundaries.
uint64_t edge(unsigned bits, uint64_t k)
{
    const uint64_t m = emask(bits);
    // For 8 bits, m >> 1 is 0x7f and the next entry 0x80, the signed extremes. The fixed values at
    // the end sit on the byte and 16-bit sign boundaries for wider elements; for narrow ones the
    // mask folds them, so 0x8000 becomes 0.
    const uint64_t e[] = {0, 1, m, m >> 1, (m >> 1) + 1, m - 1, 0x7f, 0x80, 0xff, 0x8000};
    return e[k % std::size(e)] & m;
}

// The scalar CPU-state words the scalar forms read.
constexpr uint32_t S64_OFS = 0, S32_OFS = 8 * 16;

// Holds the random source and the element count across all runs. The seed is fixed, so a failure
// repeats, but each run draws from the same sequence: adding or reordering cases changes the data
// of those after them.
struct Runner {
    std::mt19937_64 rng{140};
    long elements = 0;

    // Reads one element zero-extended: the bytes go into the low end of a zeroed word, which needs
    // a little-endian host. Copying also avoids any alignment demand on p + i.
    uint64_t elem(const uint8_t *p, uint32_t i, unsigned bytes)
    {
        uint64_t x = 0;
        memcpy(&x, p + i, bytes);
        return x;
    }

    // One operation at one shape; false after reporting a failure.
    bool run(const Op &op, unsigned vece, Size sz, Alias alias, Caps caps, int64_t imm,
             TCGCond cond)
    {
        // Elements wider than 64 bits are checked in 8-byte pieces: MO_16 gives 16 bits and 2
        // bytes, while MO_128 gives 64 bits and 8 bytes.
        unsigned bits = 8 << (vece > MO_64 ? (unsigned)MO_64 : vece), bytes = bits / 8;
        // Slots: d 0, a 1, b 2, c 3; an 8-byte maximum size sits at 8 mod 16.
        uint32_t shift = sz.maxsz == 8 ? 8 : 0;
        // Aliases are made by pointing two operands at one slot. Slot 3, the third source, is not
        // aliased.
        int ds = 0, as = 1, bs = 2;
        if (alias == D_IS_A) {
            ds = 1;
        } else if (alias == D_IS_B) {
            ds = 2;
        } else if (alias == A_IS_B) {
            bs = 1;
        }
        Args g = {vece,           vofs(ds, shift), vofs(as, shift), vofs(bs, shift),
                  vofs(3, shift), sz.oprsz,        sz.maxsz,        imm,
                  cond,           nullptr,         nullptr};

        GvecCPU *cpu = new GvecCPU();
        // Whole slots are filled, including the bytes outside the operands, so that a write before
        // or past the destination shows up in the final comparison.
        for (int k = 0; k < 4; k++) {
            for (uint32_t i = 0; i < GVEC_SLOT; i++) {
                cpu->v[k][i] = rng();
            }
        }
        // Edge values in some elements of a and b.
        for (uint32_t i = 0; i < sz.oprsz; i += bytes) {
            // About a third of the elements become edge values. Random data alone would hardly
            // ever hit zero or the signed extremes in a 64-bit element.
            if (rng() % 3 == 0) {
                uint64_t x = edge(bits, rng());
                memcpy(&cpu->v[1][shift + i], &x, bytes);
            }
            if (rng() % 3 == 0) {
                uint64_t y = edge(bits, rng());
                memcpy(&cpu->v[2][shift + i], &y, bytes);
            }
            // Copies some of a's elements into b. Without this, equality would almost never hold
            // for wide elements, and EQ, GE and LE would go untested at the point where they
            // differ from their neighbours.
            if (rng() % 5 == 0) {
                memcpy(&cpu->v[2][shift + i], &cpu->v[1][shift + i], bytes);
            }
        }
        // The scalar is placed in the CPU state at both widths. The block loads it from there, so
        // the generator sees a run-time value where the immediate forms give it a constant.
        uint64_t s64 = imm;
        memcpy(&cpu->cpu.regs[S64_OFS / 8], &s64, 8);
        uint32_t s32 = (uint32_t)imm;
        memcpy(&cpu->cpu.regs[S32_OFS / 8], &s32, 4);
        // Snapshot taken before the block runs, since cpu is overwritten and the destination may
        // be one of the sources.
        GvecCPU *before = new GvecCPU(*cpu);

        {
            // Must exist before op.emit, which is where the expansion is chosen. The braces end
            // its lifetime before the block is run.
            ForceCaps force;
            force.all_zero = caps != REAL;
            if (caps == NO_V256) {
                force.types = {TCG_TYPE_V256};
            }
            tcg_test_start_block();
            tcg_gen_insn_start(0, 0, 0);
            // Both scalars are created and loaded for every operation, used or not, so all kinds
            // share one block layout. This has to follow tcg_test_start_block.
            g.s64 = tcg_temp_new_i64();
            g.s32 = tcg_temp_new_i32();
            tcg_gen_ld_i64(g.s64, tcg_env, S64_OFS);
            tcg_gen_ld_i32(g.s32, tcg_env, S32_OFS);
            op.emit(g);
            tcg_gen_exit_tb(0);
        }
        std::string why;
        bool ok = gvec_run_both(cpu, &why);

        // The expected slots: every byte unchanged but the destination's
        // maximum size.
        GvecCPU *want = new GvecCPU(*before);
        // Sources are read from the snapshot and results written to want, so an aliased
        // destination cannot feed already computed elements back into the reference.
        const uint8_t *A = &before->v[as][shift], *B = &before->v[bs][shift],
                      *C = &before->v[3][shift];
        uint8_t *D = &want->v[ds][shift];
        // The full element size in bytes, 16 for MO_128 and 32 for MO_256, where bytes stays at 8.
        unsigned ebytes = vece > MO_64 ? 1 << vece : bytes;
        for (uint32_t i = 0; i < sz.oprsz; i += bytes) {
            uint64_t x = elem(A, i, bytes), y = elem(B, i, bytes), z = elem(C, i, bytes);
            // For forms without a second vector, y as read from slot b is meaningless and is
            // replaced by the value the operation really uses.
            switch (op.kind) {
            case K2I:
            case K2S:
            case KCMPS:
            case KDUPI:
            case KDUP64:
                // Cut to the element: -1 becomes 0xff for bytes, and 0x100000002 becomes 2 for
                // 32-bit elements.
                y = (uint64_t)imm & emask(bits);
                break;
            case KDUP32:
                y = (uint64_t)(uint32_t)imm & emask(bits);
                break;
            case KDUPM:
                // Each piece repeats the matching piece of the first element: with 16-byte
                // elements, the piece at i = 24 comes from offset 24 % 16 = 8.
                y = elem(A, i % ebytes, bytes);
                break;
            default:
                break;
            }
            uint64_t r = op.ref(x, y, z, bits, g) & emask(bits);
            memcpy(D + i, &r, bytes);
        }
        // The tail is zero whatever the destination held before: sizes {8, 32} clear 24 bytes.
        // With equal sizes the length is 0 and nothing is written.
        memset(D + sz.oprsz, 0, sz.maxsz - sz.oprsz);
        elements += sz.oprsz / bytes;

        // Compares all four slots, not just the destination, so changed sources and stray writes
        // fail too. A run that itself failed is not compared; why explains it.
        bool same = ok && memcmp(cpu->v, want->v, sizeof(cpu->v)) == 0;
        if (!same) {
            std::string where;
            if (ok) {
                const uint8_t *h = &cpu->v[0][0], *w = &want->v[0][0];
                size_t i = 0;
                // Needs no bound: this is reached after memcmp found a difference, so the scan
                // stops inside the array.
                while (h[i] == w[i]) {
                    i++;
                }
                char b[96];
                // The byte is given relative to the operand's start, so a write just before an
                // operand shifted by 8 prints as a negative number.
                snprintf(b, sizeof(b), "slot %zu byte %zd: got %02x want %02x", i / GVEC_SLOT,
                         (ssize_t)(i % GVEC_SLOT) - (ssize_t)shift, h[i], w[i]);
                where = b;
            }
            ADD_FAILURE() << op.name << " vece " << vece << " oprsz " << sz.oprsz << " maxsz "
                          << sz.maxsz << " alias " << alias << " caps " << caps << " imm " << imm
                          << " cond " << cond << ": " << (ok ? where : why);
        }
        delete cpu;
        delete before;
        delete want;
        return same;
    }
};

// Values to try for one operation. The list must not be empty, because the caller indexes it
// modulo its size.
std::vector<int64_t> immediates(const Op &op, unsigned bits, std::mt19937_64 &rng)
{
    switch (op.kind) {
    case K2I:
        // Shift counts stay in 0 to bits - 1. The reference shifts with plain C++ operators, where
        // a count of 64 would be undefined for 64-bit elements.
        if (op.name[0] == 's' || op.name[0] == 'r') {
            return {0, 1, (int64_t)bits - 1, (int64_t)(rng() % bits)};
        }
        return {0, -1, 0x80000000, INT64_MIN, (int64_t)rng()};
    case KSHS:
        return {0, 1, (int64_t)bits - 1, (int64_t)(rng() % bits)};
    case K2S:
    case KCMPS:
    case KDUPI:
    case KDUP32:
    case KDUP64:
        // Chosen for truncation: 0x4141414141414141 has the same byte throughout, INT64_MIN is
        // zero in its low 32 bits, and 0x100000002 has bits both below and above bit 32.
        return {0, -1, 0x80000000, INT64_MIN, 0x4141414141414141, 0x100000002, (int64_t)rng()};
    default:
        // One dummy entry, so that operations without an immediate still run once.
        return {0};
    }
}

// Crosses each operation with element size, shape, forced capabilities and alias, skipping
// combinations the interface does not accept or that add nothing. The first mismatch ends the
// test, so one broken operation does not flood the log.
TEST(GvecExpand, EveryOperationMatchesTheReference)
{
    Runner r;
    for (const Op &op : ops) {
        unsigned top = op.kind == KDUPM ? MO_256 : MO_64;
        for (unsigned vece = 0; vece <= top; vece++) {
            unsigned bits = 8 << (vece > MO_64 ? (unsigned)MO_64 : vece);
            for (const Size &sz : sizes) {
                // dup_i32 asserts that the element is at most 32 bits wide.
                if (op.kind == KDUP32 && vece == MO_64) {
                    continue;
                }
                // The operation must cover whole elements: 48 bytes cannot be filled with 32-byte
                // elements, so that pair is skipped.
                if (vece > MO_64 && sz.oprsz % (1u << vece)) {
                    continue;
                }
                for (Caps caps : {REAL, NO_VECTORS, NO_V256}) {
                    for (Alias alias : {NONE, D_IS_A, D_IS_B, A_IS_B}) {
                        // One alias form per shape is enough for the
                        // single-source operations.
                        if ((op.kind != K3 && op.kind != KCMP && op.kind != K4) && alias != NONE &&
                            alias != D_IS_A) {
                            continue;
                        }
                        // The immediate and scalar broadcasts have no vector source to alias;
                        // dup_mem has one, so it keeps the D_IS_A form.
                        if (op.kind >= KDUPI && alias != NONE &&
                            !(op.kind == KDUPM && alias == D_IS_A)) {
                            continue;
                        }
                        std::vector<int64_t> imms = immediates(op, bits, r.rng);
                        bool has_cond = op.kind == KCMP || op.kind == KCMPS;
                        // Compares step through the conditions and cycle the immediates alongside:
                        // with 7 values, condition 7 takes value 0 again. This avoids the full
                        // product of conditions and values.
                        for (size_t k = 0; k < (has_cond ? std::size(conds) : imms.size()); k++) {
                            int64_t imm = imms[k % imms.size()];
                            TCGCond cond = has_cond ? conds[k] : TCG_COND_EQ;
                            if (!r.run(op, vece, sz, alias, caps, imm, cond)) {
                                return;
                            }
                        }
                    }
                }
            }
        }
    }
    // Reported for the record: a few hundred thousand elements.
    RecordProperty("elements", (int)r.elements);
    // Guards against the skips above growing until hardly anything is tested.
    EXPECT_GT(r.elements, 100000);
}

} // namespace

namespace
{

typedef std::vector<std::string> Ops;

// The call ops of the list: function, and the constants of the pointer
// additions before it (the operand offsets, in argument order).
struct Call {
    void *func = nullptr;
    std::vector<int64_t> ofs;
    // -1 means that the last argument was not a constant, as when a run-time count is merged into
    // the descriptor.
    int64_t desc = -1;
};

// Scans the current block's ops and returns its final call. Each call takes the constants gathered
// since the one before and empties the list, so ofs holds no offsets from earlier calls. With no
// call in the block, func stays null.
Call last_call(void)
{
    Call c;
    std::vector<int64_t> ofs;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc == INDEX_op_add && arg_temp(op->args[2])->kind == TEMP_CONST) {
            ofs.push_back(arg_temp(op->args[2])->val);
        }
        if (op->opc == INDEX_op_call) {
            // A call op's arguments are laid out as outputs, inputs, then the function, so the
            // function is at no + ni and the last input just before it.
            int no = TCGOP_CALLO(op), ni = TCGOP_CALLI(op);
            c.func = (void *)op->args[no + ni];
            TCGTemp *last = arg_temp(op->args[no + ni - 1]);
            // Going through uint32_t keeps a descriptor with its top bit set positive, so it
            // cannot be mistaken for the -1 marker.
            c.desc = last->kind == TEMP_CONST ? (uint32_t)last->val : -1;
            c.ofs = ofs;
            ofs.clear();
        }
    }
    return c;
}

struct ChoiceCase {
    const char *what;
    Caps caps;
    std::function<void()> emit;
    Ops want;
};

// Unshifted slot offsets shared by the tests below, which check the generated ops or host code and
// do not run it.
const uint32_t D = vofs(0), A = vofs(1), B = vofs(2), C3 = vofs(3);

// Pins the exact op sequence for each choice, in order. A correct but longer expansion fails here
// even though the reference test accepts it.
TEST(GvecExpand, ChoiceOfExpansion)
{
    const Ops add256 = {"ld_vec.v256", "ld_vec.v256", "add_vec.v256", "st_vec.v256"};
    Ops two256 = add256;
    // Appends from add256 and not from two256 itself, because inserting a vector's own range into
    // it is not allowed.
    two256.insert(two256.end(), add256.begin(), add256.end());
    const ChoiceCase cases[] = {
        {"16-byte 64-bit add: one 128-bit vector add",
         REAL,
         [] { tcg_gen_gvec_add(MO_64, D, A, B, 16, 16); },
         {"ld_vec.v128", "ld_vec.v128", "add_vec.v128", "st_vec.v128"}},
        {"8-byte 64-bit add: one 64-bit integer add",
         REAL,
         [] { tcg_gen_gvec_add(MO_64, D, A, B, 8, 8); },
         {"ld", "ld", "add", "st"}},
        {"8-byte 32-bit add: one 64-bit vector add",
         REAL,
         [] { tcg_gen_gvec_add(MO_32, D, A, B, 8, 8); },
         {"ld_vec.v64", "ld_vec.v64", "add_vec.v64", "st_vec.v64"}},
        {"64-byte add: two 256-bit chunks", REAL, [] { tcg_gen_gvec_add(MO_8, D, A, B, 64, 64); },
         two256},
        {"48-byte add: a 256-bit chunk and a 128-bit rest",
         REAL,
         [] { tcg_gen_gvec_add(MO_16, D, A, B, 48, 48); },
         {"ld_vec.v256", "ld_vec.v256", "add_vec.v256", "st_vec.v256", "ld_vec.v128", "ld_vec.v128",
          "add_vec.v128", "st_vec.v128"}},
        {"160-byte add: out of line",
         REAL,
         [] { tcg_gen_gvec_add(MO_8, D, A, B, 160, 160); },
         {"add", "add", "add", "call"}},
        {"8-byte add, 32-byte maximum: the tail in a 64-bit and a 128-bit store",
         REAL,
         [] { tcg_gen_gvec_add(MO_32, D, A, B, 8, 32); },
         {"ld_vec.v64", "ld_vec.v64", "add_vec.v64", "st_vec.v64", "mov_vec.v128", "st_vec.v64",
          "st_vec.v128"}},
        {"8-byte byte add without vectors: one integer lane sequence",
         NO_VECTORS,
         [] { tcg_gen_gvec_add(MO_8, D, A, B, 8, 8); },
         {"ld", "ld", "and", "xor", "and", "add", "and", "xor", "st"}},
        {"8-byte signed saturation without vectors: the helper",
         NO_VECTORS,
         [] { tcg_gen_gvec_ssadd(MO_8, D, A, B, 8, 8); },
         {"add", "add", "add", "call"}},
        {"move onto itself: only the tail",
         REAL,
         [] { tcg_gen_gvec_mov(MO_8, D, D, 16, 32); },
         {"mov_vec.v128", "st_vec.v128"}},
        {"128-bit element broadcast onto itself: the upper half",
         REAL,
         [] { tcg_gen_gvec_dup_mem(MO_128, D, D, 32, 32); },
         {"ld_vec.v128", "st_vec.v128"}},
        {"256-byte byte broadcast: one memset",
         REAL,
         [] { tcg_gen_gvec_dup_imm(MO_8, D, 256, 256, 0x5a); },
         {"add", "call"}},
        {"zero broadcast of 16-bit elements: all 32 bytes at once",
         REAL,
         [] { tcg_gen_gvec_dup_imm(MO_16, D, 8, 32, 0); },
         {"mov_vec.v256", "st_vec.v256"}},
        {"x ^ x: zero without a load",
         REAL,
         [] { tcg_gen_gvec_xor(MO_8, D, A, A, 16, 32); },
         {"mov_vec.v256", "st_vec.v256"}},
        {"x orc x: all ones, then the tail",
         REAL,
         [] { tcg_gen_gvec_orc(MO_8, D, A, A, 16, 32); },
         {"mov_vec.v128", "st_vec.v128", "mov_vec.v128", "st_vec.v128"}},
        {"x nand x: a not",
         REAL,
         [] { tcg_gen_gvec_nand(MO_8, D, A, A, 16, 16); },
         {"ld_vec.v128", "xor_vec.v128", "st_vec.v128"}},
        {"x & x: a move",
         REAL,
         [] { tcg_gen_gvec_and(MO_8, D, A, A, 16, 16); },
         {"ld_vec.v128", "mov_vec.v128", "st_vec.v128"}},
        {"xor_var of equal offsets on other bases: a real xor",
         REAL,
         [] {
             // p holds the same address as tcg_env but is a different temporary. Folding x ^ x to
             // zero on equal offsets alone would be wrong here, so the bases must be compared as
             // well.
             TCGv_ptr p = tcg_temp_ebb_new_ptr();
             tcg_gen_mov_ptr(p, tcg_env);
             tcg_gen_gvec_xor_var(MO_8, tcg_env, D, tcg_env, A, p, A, 16, 16);
         },
         {"mov", "ld_vec.v128", "ld_vec.v128", "xor_vec.v128", "st_vec.v128"}},
        {"shli by 0: a move",
         REAL,
         [] { tcg_gen_gvec_shli(MO_16, D, A, 0, 16, 16); },
         {"ld_vec.v128", "mov_vec.v128", "st_vec.v128"}},
        {"rotri of bytes by 8: a move",
         REAL,
         [] { tcg_gen_gvec_rotri(MO_8, D, A, 8, 16, 16); },
         {"ld_vec.v128", "mov_vec.v128", "st_vec.v128"}},
        {"8-byte compare of 64-bit elements: one negsetcond",
         REAL,
         [] { tcg_gen_gvec_cmp(TCG_COND_GT, MO_64, D, A, B, 8, 8); },
         {"ld", "ld", "negsetcond", "st"}},
        {"shift by a count: the scalar-count vector op",
         REAL,
         [] { tcg_gen_gvec_shls(MO_16, D, A, tcg_constant_i32(3), 16, 16); },
         {"ld_vec.v128", "shls_vec.v128", "st_vec.v128"}},
        {"shift of 32-bit elements by a count without vectors: lanes",
         NO_VECTORS,
         [] { tcg_gen_gvec_shls(MO_32, D, A, tcg_constant_i32(3), 8, 8); },
         {"ld", "shl", "st", "ld", "shl", "st"}},
    };
    // The choices above are those of a host without AVX-512, whatever
    // this one has.
    ForceAvx512 no_avx512(false);
    for (const ChoiceCase &c : cases) {
        // Constructed anew for each case, so one case's forced answers do not carry into the next.
        ForceCaps force;
        force.all_zero = c.caps == NO_VECTORS;
        tcg_test_start_block();
        c.emit();
        EXPECT_EQ(gvec_ops(true), c.want) << c.what;
    }
    // With the ternary-logic instructions the same nand is one not.
    ForceAvx512 avx512(true);
    // Emits the same nand as in the table, which expected an xor_vec there.
    tcg_test_start_block();
    tcg_gen_gvec_nand(MO_8, D, A, A, 16, 16);
    EXPECT_EQ(gvec_ops(true), (Ops{"ld_vec.v128", "not_vec.v128", "st_vec.v128"}));
}

TEST(GvecExpand, StoresAndArguments)
{
    tcg_test_start_block();
    // The tail after an 8-byte operation at 0 mod 16.
    tcg_gen_gvec_add(MO_32, D, A, B, 8, 32);
    std::vector<std::pair<TCGType, int64_t>> stores;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc == INDEX_op_st_vec) {
            // For a vector store, args[2] is the offset from the base.
            stores.push_back({(TCGType)TCGOP_TYPE(op), (int64_t)op->args[2]});
        }
    }
    // The expected split depends on this alignment: the tail starts at 8 mod 16, so an 8-byte
    // store comes first and reaches the boundary for the 16-byte one, 24 bytes together.
    ASSERT_EQ(D % 16, 0u);
    EXPECT_EQ(stores, (std::vector<std::pair<TCGType, int64_t>>{
                          {TCG_TYPE_V64, D}, {TCG_TYPE_V64, D + 8}, {TCG_TYPE_V128, D + 16}}));

    tcg_test_start_block();
    tcg_gen_gvec_add(MO_8, D, A, B, 160, 160);
    Call call = last_call();
    EXPECT_EQ(call.func, (void *)helper_gvec_add8);
    // The size is held in 8-byte units less one: 160 / 8 - 1 = 19.
    EXPECT_EQ(call.desc & 0xff, 19);
    EXPECT_EQ(call.desc, (int64_t)simd_desc(160, 160, 0));
    EXPECT_EQ(call.ofs, (std::vector<int64_t>{D, A, B}));

    tcg_test_start_block();
    tcg_gen_gvec_dup_imm(MO_8, D, 256, 256, 0x5a);
    EXPECT_EQ(last_call().func, (void *)memset);

    {
        ForceCaps force;
        // Forces the left rotation by an immediate to count as supported, so the sequence does not
        // depend on the host.
        force.answers = {{INDEX_op_rotli_vec, 1}};
        tcg_test_start_block();
        tcg_gen_gvec_rotri(MO_8, D, A, 3, 16, 16);
        Ops want = {"ld_vec", "rotli_vec", "st_vec"};
        EXPECT_EQ(gvec_ops(), want);
        ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
        {
            if (op->opc == INDEX_op_rotli_vec) {
                // Rotating a byte right by 3 is rotating it left by 8 - 3 = 5.
                EXPECT_EQ(op->args[2], 5u);
            }
        }
    }
}

// Out of line, a condition without a helper swaps its operands (vector
// compares) or inverts the helper's result (scalar compares).
TEST(GvecExpand, OutOfLineCompares)
{
    struct Case {
        TCGCond cond;
        bool scalar;
        void *func;
        // True where a > b has to be computed as b < a, so the source offsets reach the helper in
        // reverse order.
        bool swapped;
        // The descriptor's data field. 1 asks a scalar helper for the inverted result: GT is
        // computed as not LE.
        int32_t data;
    };
    const Case cases[] = {
        {TCG_COND_GT, false, (void *)helper_gvec_lt8, true, 0},
        {TCG_COND_GE, false, (void *)helper_gvec_le8, true, 0},
        {TCG_COND_GTU, false, (void *)helper_gvec_ltu8, true, 0},
        {TCG_COND_LT, false, (void *)helper_gvec_lt8, false, 0},
        {TCG_COND_NE, false, (void *)helper_gvec_ne8, false, 0},
        {TCG_COND_NE, true, (void *)helper_gvec_eqs8, false, 1},
        {TCG_COND_GT, true, (void *)helper_gvec_les8, false, 1},
        {TCG_COND_GEU, true, (void *)helper_gvec_ltus8, false, 1},
        {TCG_COND_LEU, true, (void *)helper_gvec_leus8, false, 0},
    };
    for (const Case &c : cases) {
        tcg_test_start_block();
        if (c.scalar) {
            // 256 bytes are enough to force the out-of-line path for both forms.
            tcg_gen_gvec_cmpi(c.cond, MO_8, D, A, 5, 256, 256);
        } else {
            tcg_gen_gvec_cmp(c.cond, MO_8, D, A, B, 256, 256);
        }
        Call call = last_call();
        EXPECT_EQ(call.func, c.func) << c.cond << " scalar " << c.scalar;
        EXPECT_EQ(call.desc, (int64_t)simd_desc(256, 256, c.data)) << c.cond;
        // Only vector compares can exchange their sources, so the operand order is checked for
        // them alone.
        if (!c.scalar) {
            std::vector<int64_t> want =
                c.swapped ? std::vector<int64_t>{D, B, A} : std::vector<int64_t>{D, A, B};
            EXPECT_EQ(call.ofs, want) << c.cond;
        }
    }
}

// Shifts by a run-time count without host vectors go to the immediate
// helper with the count put into the descriptor's data field.
TEST(GvecExpand, RunTimeCountOutOfLine)
{
    tcg_test_start_block();
    TCGv_i32 n = tcg_temp_new_i32();
    tcg_gen_ld_i32(n, tcg_env, S32_OFS);
    tcg_gen_gvec_shls(MO_8, D, A, n, 16, 16);
    // The loaded count is shifted into place and or-ed into the constant part of the descriptor;
    // the two adds form the addresses of D and A.
    Ops want = {"ld", "shl", "or", "add", "add", "call"};
    EXPECT_EQ(gvec_ops(), want);
    EXPECT_EQ(last_call().func, (void *)helper_gvec_shl8i);
}

// Per-chunk vector temporaries go back to the pool: a long block of vector
// operations stays far below the 512 temporaries.
TEST(GvecExpand, LongBlocksReuseTemporaries)
{
    tcg_test_start_block();
    int before = tcg_ctx->nb_temps;
    for (int i = 0; i < 30; i++) {
        tcg_gen_gvec_add(MO_8, D, A, B, 64, 64);
        tcg_gen_gvec_cmp(TCG_COND_GT, MO_16, D, A, B, 32, 32);
        tcg_gen_gvec_adds(MO_32, D, A, tcg_constant_i64(3), 32, 32);
    }
    // 30 rounds emit 90 vector operations, each with several temporaries, so 40 new ones cannot
    // suffice unless they are reused.
    EXPECT_LT(tcg_ctx->nb_temps - before, 40);
}

TEST(GvecExpandDeathTest, MisusedInterfaces)
{
    // Has a 32-bit integer expansion but no out-of-line function; the members not named are null.
    // At 256 bytes the function is needed, so the assertion fires.
    static const GVecGen3 no_helper = {.fni4 = tcg_gen_add_i32, .vece = MO_32};
    EXPECT_DEATH(
        {
            tcg_test_start_block();
            tcg_gen_gvec_3(D, A, B, 256, 256, &no_helper);
        },
        "g->fno != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(
        {
            tcg_test_start_block();
            tcg_gen_gvec_cmp(TCG_COND_TSTEQ, MO_8, D, A, B, 256, 256);
        },
        "tcg-op-gvec.cc.*fn != \\(\\(void \\*\\)0\\)");
    EXPECT_DEATH(
        {
            tcg_test_start_block();
            tcg_gen_gvec_dup_i32(MO_64, D, 16, 16, tcg_constant_i32(1));
        },
        "vece <= \\(in_32 \\? MO_32 : MO_64\\)");
}

} // namespace

namespace
{

// The host instructions of the expansions, decoded by Zydis.
int count_prefix(const std::vector<std::string> &insns, const std::string &prefix)
{
    // A string shorter than the prefix compares unequal, so it is simply not counted.
    int n = 0;
    for (const std::string &s : insns) {
        n += s.compare(0, prefix.size(), prefix) == 0;
    }
    return n;
}

// Counts instructions that contain the part, not occurrences: two matches in one instruction count
// once.
int count_containing(const std::vector<std::string> &insns, const std::string &part)
{
    int n = 0;
    for (const std::string &s : insns) {
        n += s.find(part) != std::string::npos;
    }
    return n;
}

// Generates a block holding just the emitted operation and returns its decoded instructions
// without running it. If generation fails, the expectation is reported and the list comes back
// empty.
std::vector<std::string> host_code(const std::function<void()> &emit)
{
    tcg_test_start_block();
    tcg_gen_insn_start(0, 0, 0);
    emit();
    tcg_gen_exit_tb(0);
    TranslationBlock *tb;
    int size = tcg_test_gen(&tb);
    EXPECT_GT(size, 0);
    // The instructions only: the constant pool after them holds data (the
    // address of a helper out of a direct call's reach), which decoded as
    // code would add instructions that depend on where the program was
    // loaded.
    const uint8_t *code = (const uint8_t *)tb->tc.ptr;
    size_t len = size > 0 ? size_t(size) : 0;
    // A null pointer means the block has no constant pool, and the whole size is code.
    if (tcg_ctx->data_gen_ptr) {
        len = size_t((const uint8_t *)tcg_ctx->data_gen_ptr - code);
    }
    return tcg_test_decode(code, len);
}

TEST(GvecExpand, HostInstructions)
{
    auto q = host_code([] { tcg_gen_gvec_add(MO_64, D, A, B, 16, 16); });
    EXPECT_EQ(count_prefix(q, "vpaddq xmm"), 1);

    auto i = host_code([] { tcg_gen_gvec_add(MO_64, D, A, B, 8, 8); });
    // A 64-bit element in 8 bytes is added in a general register, so no vector add may appear.
    EXPECT_EQ(count_prefix(i, "add r"), 1);
    EXPECT_EQ(count_prefix(i, "vpadd"), 0);

    auto d = host_code([] { tcg_gen_gvec_add(MO_32, D, A, B, 8, 8); });
    EXPECT_EQ(count_prefix(d, "vpaddd xmm"), 1);

    auto b = host_code([] { tcg_gen_gvec_add(MO_8, D, A, B, 64, 64); });
    EXPECT_EQ(count_prefix(b, "vpaddb ymm"), 2);

    // The tail of an 8-byte operation in a 32-byte destination: one 8-byte
    // and one 16-byte store of zero after the result.
    auto t = host_code([] { tcg_gen_gvec_add(MO_32, D, A, B, 8, 32); });
    // Matches stores alone, because the destination is printed first and a load starts with a
    // register. One stores the result and the other the first 8 zero bytes; the m128 store below
    // completes the 32 bytes.
    EXPECT_EQ(count_prefix(t, "vmovq m64[rbp+"), 2);
    EXPECT_EQ(count_containing(t, "m128[rbp+"), 1);

    auto o = host_code([] { tcg_gen_gvec_ssadd(MO_32, D, A, B, 16, 16); });
    // x86 has packed signed saturating adds for 8-bit and 16-bit elements but not for 32-bit ones,
    // so this goes to the helper.
    EXPECT_EQ(count_prefix(o, "call"), 1);
}

} // namespace
