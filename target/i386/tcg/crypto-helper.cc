// The guest's AES-NI, PCLMULQDQ and SHA instructions, and the AES round
// steps and carry-less multiply they are built from (crypto-helper.h).  The
// portable AES tables are those of FIPS-197, computed at compile time from
// the field arithmetic: the S-box and its inverse, the four encryption and
// four decryption round tables (S-box with MixColumns, inverse S-box with
// InvMixColumns; words most significant byte first, row 0 in the top byte)
// and InvMixColumns of a single byte.
#include "target/i386/tcg/crypto-helper.h"

#include <array>
#include <cstring>

#include <immintrin.h>

#include "target/i386/tcg/helper-proto.h"
#include "util/cpuinfo.h"

namespace
{

// Multiplies in the AES field by shift and add: each set bit of b adds the current a by XOR, and a
// doubles on every pass.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1) {
            p ^= a;
        }
        // The byte has no room for x^8, so a carry out of bit 7 is folded back as 0x1b. For a =
        // 0x80 and b = 2, a becomes 0x1b on the first pass and the second pass adds it, giving
        // 0x1b.
        a = uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return p;
}

constexpr uint8_t rotl8(uint8_t x, int n)
{
    // x is promoted to int, so the left shift can run past bit 7; the cast drops those bits.
    return uint8_t((x << n) | (x >> (8 - n)));
}

constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; x++) {
        // The multiplicative inverse is x^254 (0 for 0).
        uint8_t inv = 1, base = uint8_t(x);
        // Square and multiply: 254 is binary 11111110, so the factors taken are x^2, x^4 and so on
        // up to x^128, whose exponents sum to 254.
        for (int e = 254; e; e >>= 1) {
            if (e & 1) {
                inv = gf_mul(inv, base);
            }
            base = gf_mul(base, base);
        }
        if (x == 0) {
            inv = 0;
        }
        // The affine step of the S-box. For x = 1 the inverse is 1, the five rotations XOR to
        // 0x1f, and 0x1f ^ 0x63 gives 0x7c.
        t[x] = uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return t;
}

constexpr std::array<uint8_t, 256> sbox_table = make_sbox();

constexpr std::array<uint8_t, 256> make_isbox()
{
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; x++) {
        // The S-box is a permutation, so this writes each of the 256 entries exactly once.
        t[sbox_table[x]] = uint8_t(x);
    }
    return t;
}

constexpr uint32_t ror32(uint32_t x, int n)
{
    // A count of 0 is returned early because x << 32 would be undefined; the tables for row 0 are
    // built with that count. Other counts must lie in 1 to 31.
    return n ? (x >> n) | (x << (32 - n)) : x;
}

constexpr uint32_t word(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3)
{
    // The bytes are widened to uint32_t before shifting, since a promoted int could overflow into
    // its sign bit at << 24.
    return uint32_t(r0) << 24 | uint32_t(r1) << 16 | uint32_t(r2) << 8 | r3;
}

using Table = std::array<uint32_t, 256>;

// Te0 (rot 0) to Te3 (rot 24): the column 2s, s, s, 3s rotated right.
constexpr Table make_te(int rot)
{
    Table t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = sbox_table[x];
        // Rotating by 8 per row lets a byte from row r contribute its MixColumns column with a
        // single lookup. For x = 0, s is 0x63: Te0 holds 0xc66363a5 and Te1 holds 0xa5c66363.
        t[x] = ror32(word(gf_mul(s, 2), s, s, gf_mul(s, 3)), rot);
    }
    return t;
}

// InvMixColumns of one byte in row 0: 14x, 9x, 13x, 11x.
constexpr uint32_t imc_word(uint8_t x)
{
    return word(gf_mul(x, 14), gf_mul(x, 9), gf_mul(x, 13), gf_mul(x, 11));
}

constexpr std::array<uint8_t, 256> isbox_table = make_isbox();

constexpr Table make_td(int rot)
{
    Table t{};
    for (int x = 0; x < 256; x++) {
        // Folds the inverse S-box and InvMixColumns into one lookup. Entry 0 starts from isbox
        // 0x52, which gives 0x51f4a750 at rotation 0.
        t[x] = ror32(imc_word(isbox_table[x]), rot);
    }
    return t;
}

constexpr Table make_imc_rot()
{
    Table t{};
    for (int x = 0; x < 256; x++) {
        // Indexed by the byte itself, without the inverse S-box, because aesdec_IMC mixes columns
        // and does no substitution.
        t[x] = imc_word(uint8_t(x));
    }
    return t;
}

constexpr Table AES_Te0 = make_te(0), AES_Te1 = make_te(8), AES_Te2 = make_te(16),
                AES_Te3 = make_te(24);
constexpr Table AES_Td0 = make_td(0), AES_Td1 = make_td(8), AES_Td2 = make_td(16),
                AES_Td3 = make_td(24);
constexpr Table AES_imc_rot = make_imc_rot();
// Known entries checked at compile time, so a mistake in the field arithmetic or in the byte order
// of the words stops the build.
static_assert(sbox_table[0] == 0x63 && sbox_table[0x53] == 0xed && isbox_table[0x63] == 0);
static_assert(AES_Te0[0] == 0xc66363a5u && AES_Td0[0] == 0x51f4a750u);

// Column word W (row 0 in the top byte) into bytes 4c..4c+3 XOR the key.
void put_column(AESState *r, int c, uint32_t w, const AESState *rk)
{
    // Storing byte by byte puts row 0 at the lowest address. The key is read while r is written,
    // so a caller whose r may overlap the key has to pass a copy.
    r->b[4 * c + 0] = uint8_t((w >> 24) ^ rk->b[4 * c + 0]);
    r->b[4 * c + 1] = uint8_t((w >> 16) ^ rk->b[4 * c + 1]);
    r->b[4 * c + 2] = uint8_t((w >> 8) ^ rk->b[4 * c + 2]);
    r->b[4 * c + 3] = uint8_t(w ^ rk->b[4 * c + 3]);
}

// The state byte of row R that ShiftRows (DIR 1) or InvShiftRows (DIR 3)
// moves into column C.
inline uint8_t shifted(const AESState &st, int c, int r, int dir)
{
    // Modulo 4, adding 3r is the same as subtracting r, so one formula serves both directions. For
    // column 0, row 1, DIR 1 reads byte 5 (column 1) and DIR 3 reads byte 13 (column 3).
    return st.b[4 * ((c + dir * r) & 3) + r];
}

// The middle rounds: per output column the four table lookups of the
// bytes (Inv)ShiftRows brings, XOR the key.
void full_round(AESState *r, const AESState *st, const AESState *rk, const Table &t0,
                const Table &t1, const Table &t2, const Table &t3, int dir)
{
    // Copies let r be the same object as st or rk. Without them column 0 would be overwritten
    // before column 3 reads its row 1 byte from there.
    AESState s = *st, k = *rk;
    for (int c = 0; c < 4; c++) {
        put_column(r, c,
                   t0[shifted(s, c, 0, dir)] ^ t1[shifted(s, c, 1, dir)] ^
                       t2[shifted(s, c, 2, dir)] ^ t3[shifted(s, c, 3, dir)],
                   &k);
    }
}

// The last rounds: BOX on the bytes (Inv)ShiftRows brings, XOR the key.
void last_round(AESState *r, const AESState *st, const AESState *rk,
                const std::array<uint8_t, 256> &box, int dir)
{
    // Copied for the same reason as in full_round: later columns still need bytes from columns
    // already written.
    AESState s = *st, k = *rk;
    for (int c = 0; c < 4; c++) {
        for (int row = 0; row < 4; row++) {
            r->b[4 * c + row] = uint8_t(box[shifted(s, c, row, dir)] ^ k.b[4 * c + row]);
        }
    }
}

} // namespace

// A plain array with the contents of sbox_table, for code that indexes bytes directly, such as
// sub_word. Each S16 expands to 16 consecutive entries, and sixteen of them fill the 256.
const uint8_t AES_sbox[256] = {
#define S4(i) sbox_table[i], sbox_table[i + 1], sbox_table[i + 2], sbox_table[i + 3]
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
    S16(0),   S16(16),  S16(32),  S16(48),  S16(64),  S16(80),  S16(96),  S16(112),
    S16(128), S16(144), S16(160), S16(176), S16(192), S16(208), S16(224), S16(240),
#undef S16
#undef S4
};

// ---- Portable forms -----------------------------------------------------------------

void aesenc_SB_SR_MC_AK_gen(AESState *r, const AESState *st, const AESState *rk)
{
    full_round(r, st, rk, AES_Te0, AES_Te1, AES_Te2, AES_Te3, 1);
}

void aesenc_SB_SR_AK_gen(AESState *r, const AESState *st, const AESState *rk)
{
    last_round(r, st, rk, sbox_table, 1);
}

void aesdec_ISB_ISR_IMC_AK_gen(AESState *r, const AESState *st, const AESState *rk)
{
    // InvMixColumns is applied to the state before the key is XORed in, so the middle round keys
    // must themselves have been through InvMixColumns, which is the job of aesdec_IMC.
    full_round(r, st, rk, AES_Td0, AES_Td1, AES_Td2, AES_Td3, 3);
}

void aesdec_ISB_ISR_AK_gen(AESState *r, const AESState *st, const AESState *rk)
{
    last_round(r, st, rk, isbox_table, 3);
}

void aesdec_IMC_gen(AESState *r, const AESState *st)
{
    // The all-zero key turns the XOR in put_column into a plain store, and the copy of st allows r
    // to be the same object.
    AESState s = *st, zero{};
    for (int c = 0; c < 4; c++) {
        const uint8_t *col = &s.b[4 * c];
        // One table serves all four rows: the word for row r is rotated right by 8r bits here,
        // where the round functions use four prebuilt tables.
        put_column(r, c,
                   AES_imc_rot[col[0]] ^ ror32(AES_imc_rot[col[1]], 8) ^
                       ror32(AES_imc_rot[col[2]], 16) ^ ror32(AES_imc_rot[col[3]], 24),
                   &zero);
    }
}

Clmul128 clmul_64_gen(uint64_t n, uint64_t m)
{
    // Bit 0 is handled outside the loop because its high part would need m >> 64, which is
    // undefined.
    uint64_t rl = (n & 1) ? m : 0, rh = 0;
    for (int i = 1; i < 64; i++) {
        // Partial products are combined with XOR, so no carries arise: 3 times 3 gives 3 ^ 6 = 5.
        // The bits that m << i loses go to the high half: n = 2 with m = 1 << 63 gives lo 0 and hi
        // 1.
        if (n >> i & 1) {
            rl ^= m << i;
            rh ^= m >> (64 - i);
        }
    }
    return {rl, rh};
}

// ---- Host forms: operands through aligned temporaries --------------------------------

#define AES_ACCEL(name, insn)                                                                      \
    __attribute__((target("aes,ssse3"))) void name##_accel(AESState *r, const AESState *st,        \
                                                           const AESState *rk)                     \
    {                                                                                              \
        alignas(16) AESState s = *st, k = *rk;                                                     \
        __m128i v = insn(_mm_load_si128(reinterpret_cast<const __m128i *>(&s)),                    \
                         _mm_load_si128(reinterpret_cast<const __m128i *>(&k)));                   \
        alignas(16) AESState out;                                                                  \
        _mm_store_si128(reinterpret_cast<__m128i *>(&out), v);                                     \
        *r = out;                                                                                  \
    }
// The target attribute allows AES instructions inside these functions alone, so they may be called
// only after the CPU has been found to have them. The result is built in a local before *r is
// assigned, so r may be st or rk.
AES_ACCEL(aesenc_SB_SR_MC_AK, _mm_aesenc_si128)
AES_ACCEL(aesenc_SB_SR_AK, _mm_aesenclast_si128)
AES_ACCEL(aesdec_ISB_ISR_IMC_AK, _mm_aesdec_si128)
AES_ACCEL(aesdec_ISB_ISR_AK, _mm_aesdeclast_si128)
#undef AES_ACCEL

__attribute__((target("aes,ssse3"))) void aesdec_IMC_accel(AESState *r, const AESState *st)
{
    // The aligned load and store used below fault on an address that is not a multiple of 16,
    // hence the alignas.
    alignas(16) AESState s = *st, out;
    _mm_store_si128(reinterpret_cast<__m128i *>(&out),
                    _mm_aesimc_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(&s))));
    *r = out;
}

__attribute__((target("pclmul"))) Clmul128 clmul_64_accel(uint64_t n, uint64_t m)
{
    // Selector 0x00 multiplies the low quadwords of both operands, which is where
    // _mm_cvtsi64_si128 puts n and m.
    __m128i p =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(n)), _mm_cvtsi64_si128(int64_t(m)), 0x00);
    alignas(16) uint64_t out[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(out), p);
    // x86 stores the low quadword first, so out[0] is lo, matching the order clmul_64_gen returns.
    return {out[0], out[1]};
}

// ---- The choice, made at every call ---------------------------------------------------

#define AES_PICK(name)                                                                             \
    void name(AESState *r, const AESState *st, const AESState *rk)                                 \
    {                                                                                              \
        if (cpuinfo & CPUINFO_AES) {                                                               \
            name##_accel(r, st, rk);                                                               \
        } else {                                                                                   \
            name##_gen(r, st, rk);                                                                 \
        }                                                                                          \
    }
// Both forms must give identical results for the same input, since the cpuinfo bit alone decides
// which one runs.
AES_PICK(aesenc_SB_SR_MC_AK)
AES_PICK(aesenc_SB_SR_AK)
AES_PICK(aesdec_ISB_ISR_IMC_AK)
AES_PICK(aesdec_ISB_ISR_AK)
#undef AES_PICK

void aesdec_IMC(AESState *r, const AESState *st)
{
    if (cpuinfo & CPUINFO_AES) {
        aesdec_IMC_accel(r, st);
    } else {
        aesdec_IMC_gen(r, st);
    }
}

Clmul128 clmul_64(uint64_t n, uint64_t m)
{
    // Carry-less multiply has its own feature bit, so it can take the host path while AES takes
    // the portable one, or the reverse.
    return (cpuinfo & CPUINFO_PCLMUL) ? clmul_64_accel(n, m) : clmul_64_gen(n, m);
}

// ---- Guest helpers ---------------------------------------------------------------------

namespace
{

using AesRound = void (*)(AESState *, const AESState *, const AESState *);

// The round on LANES 128-bit lanes, state from V and key from S.
void aes_lanes(ZMMReg *d, const ZMMReg *v, const ZMMReg *s, int lanes, AesRound f)
{
    // Each lane is read in full before its result is stored, and lanes do not overlap, so d may be
    // v or s. Bytes of d past the last lane are left as they were.
    for (int l = 0; l < lanes; l++) {
        AESState st, rk, r;
        memcpy(&st, &v->ZMM_B(16 * l), 16);
        memcpy(&rk, &s->ZMM_B(16 * l), 16);
        f(&r, &st, &rk);
        memcpy(&d->ZMM_B(16 * l), &r, 16);
    }
}

} // namespace

// Defines the one-lane and two-lane helper for an instruction. STEP is the dispatching function,
// so the host or portable choice is made anew for each lane.
#define AES_HELPERS(insn, step)                                                                    \
    void target_i386_helper_##insn##_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s)           \
    {                                                                                              \
        aes_lanes(d, v, s, 1, step);                                                               \
    }                                                                                              \
    void target_i386_helper_##insn##_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s)           \
    {                                                                                              \
        aes_lanes(d, v, s, 2, step);                                                               \
    }
AES_HELPERS(aesenc, aesenc_SB_SR_MC_AK)
AES_HELPERS(aesenclast, aesenc_SB_SR_AK)
AES_HELPERS(aesdec, aesdec_ISB_ISR_IMC_AK)
AES_HELPERS(aesdeclast, aesdec_ISB_ISR_AK)
#undef AES_HELPERS

void target_i386_helper_aesimc_xmm(CPUX86State *, ZMMReg *d, ZMMReg *s)
{
    AESState st, r;
    // Only the low 16 bytes are read and written; the rest of d keeps its value.
    memcpy(&st, s, 16);
    aesdec_IMC(&r, &st);
    memcpy(d, &r, 16);
}

namespace
{

uint32_t sub_word(uint32_t x)
{
    // Each byte is substituted in place, so the byte order of the word is kept.
    return uint32_t(AES_sbox[x & 0xff]) | uint32_t(AES_sbox[(x >> 8) & 0xff]) << 8 |
           uint32_t(AES_sbox[(x >> 16) & 0xff]) << 16 | uint32_t(AES_sbox[x >> 24]) << 24;
}

} // namespace

void target_i386_helper_aeskeygenassist_xmm(CPUX86State *, ZMMReg *d, ZMMReg *s, uint32_t ctrl)
{
    // Both source dwords are read before d is written, so d may be s.
    uint32_t x1 = s->ZMM_L(1), x3 = s->ZMM_L(3);
    d->ZMM_L(0) = sub_word(x1);
    // The words are little-endian, so a right rotation by 8 moves the first byte in memory to the
    // end, which is RotWord, and ctrl lands on the new first byte. For x1 = 0 and ctrl = 1 the
    // result is 0x63636362.
    d->ZMM_L(1) = ror32(sub_word(x1), 8) ^ ctrl;
    d->ZMM_L(2) = sub_word(x3);
    d->ZMM_L(3) = ror32(sub_word(x3), 8) ^ ctrl;
}

namespace
{

void pclmul_lanes(ZMMReg *d, const ZMMReg *v, const ZMMReg *s, uint32_t ctrl, int lanes)
{
    for (int l = 0; l < lanes; l++) {
        // Bit 0 of ctrl picks the quadword of v and bit 4 that of s, the same way in every lane.
        // With ctrl 0x10, lane 1 multiplies quadword 2 of v by quadword 3 of s. The product is
        // held in p, so d may be a source.
        Clmul128 p = clmul_64(v->ZMM_Q(2 * l + (ctrl & 1)), s->ZMM_Q(2 * l + ((ctrl >> 4) & 1)));
        d->ZMM_Q(2 * l) = p.lo;
        d->ZMM_Q(2 * l + 1) = p.hi;
    }
}

} // namespace

void target_i386_helper_pclmulqdq_xmm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t ctrl)
{
    pclmul_lanes(d, v, s, ctrl, 1);
}

void target_i386_helper_pclmulqdq_ymm(CPUX86State *, ZMMReg *d, ZMMReg *v, ZMMReg *s, uint32_t ctrl)
{
    pclmul_lanes(d, v, s, ctrl, 2);
}

// ---- SHA (L3 is the most significant dword) ---------------------------------------------

namespace
{

constexpr uint32_t rol32(uint32_t x, int n)
{
    // Has no guard for 0, unlike ror32, so n must be from 1 to 31; the callers use 1, 5 and 30.
    return (x << n) | (x >> (32 - n));
}

// Four SHA-1 rounds, with F choosing both the logic function and the constant at compile time.
template <int F> void sha1rnds4(ZMMReg *d, const ZMMReg *a, const ZMMReg *b)
{
    static constexpr uint32_t k[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};
    // E starts at 0 because the top dword of b is expected to hold E already added to the first
    // message word, as sha1nexte produces it.
    uint32_t A = a->ZMM_L(3), B = a->ZMM_L(2), C = a->ZMM_L(1), D = a->ZMM_L(0), E = 0;
    const uint32_t w[4] = {b->ZMM_L(3), b->ZMM_L(2), b->ZMM_L(1), b->ZMM_L(0)};
    for (uint32_t W : w) {
        // F 0 is the choose function and F 2 the majority; F 1 and F 3 share the parity function
        // and differ only in k.
        uint32_t f = F == 0 ? (B & C) | (~B & D) : F == 2 ? (B & C) | (B & D) | (C & D) : B ^ C ^ D;
        uint32_t T = f + rol32(A, 5) + W + E + k[F];
        // The shifts run from E back to A so that each variable takes its neighbour's old value; T
        // is computed first because it needs all five.
        E = D;
        D = C;
        C = rol32(B, 30);
        B = A;
        A = T;
    }
    // E is not returned. After four rounds it equals the original A rotated left by 30, which
    // sha1nexte recomputes from the earlier state.
    d->ZMM_L(3) = A;
    d->ZMM_L(2) = B;
    d->ZMM_L(1) = C;
    d->ZMM_L(0) = D;
}

} // namespace

void target_i386_helper_sha1rnds4_f0(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    sha1rnds4<0>(d, a, b);
}
void target_i386_helper_sha1rnds4_f1(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    sha1rnds4<1>(d, a, b);
}
void target_i386_helper_sha1rnds4_f2(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    sha1rnds4<2>(d, a, b);
}
void target_i386_helper_sha1rnds4_f3(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    sha1rnds4<3>(d, a, b);
}

void target_i386_helper_sha1nexte(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    // Dword 3 of a is the A from before the last four rounds; rotated by 30 it is the current E,
    // added here to the next message word. The other three words pass through from b.
    uint32_t l3 = rol32(a->ZMM_L(3), 30) + b->ZMM_L(3);
    d->ZMM_L(2) = b->ZMM_L(2);
    d->ZMM_L(1) = b->ZMM_L(1);
    d->ZMM_L(0) = b->ZMM_L(0);
    d->ZMM_L(3) = l3;
}

void target_i386_helper_sha1msg1(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    // With a holding W0 to W3 and b starting with W4 and W5, highest dword first, this forms
    // W0^W2, W1^W3, W2^W4 and W3^W5. All four are computed before any store because d may be a or
    // b.
    uint32_t l3 = a->ZMM_L(3) ^ a->ZMM_L(1), l2 = a->ZMM_L(2) ^ a->ZMM_L(0),
             l1 = a->ZMM_L(1) ^ b->ZMM_L(3), l0 = a->ZMM_L(0) ^ b->ZMM_L(2);
    d->ZMM_L(3) = l3;
    d->ZMM_L(2) = l2;
    d->ZMM_L(1) = l1;
    d->ZMM_L(0) = l0;
}

void target_i386_helper_sha1msg2(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    uint32_t w16 = rol32(a->ZMM_L(3) ^ b->ZMM_L(2), 1);
    uint32_t w17 = rol32(a->ZMM_L(2) ^ b->ZMM_L(1), 1);
    uint32_t w18 = rol32(a->ZMM_L(1) ^ b->ZMM_L(0), 1);
    // W19 depends on W16, which is not in either operand, so w16 must be computed first and fed in
    // here.
    uint32_t w19 = rol32(a->ZMM_L(0) ^ w16, 1);
    d->ZMM_L(3) = w16;
    d->ZMM_L(2) = w17;
    d->ZMM_L(1) = w18;
    d->ZMM_L(0) = w19;
}

namespace
{

constexpr uint32_t sigma0(uint32_t x)
{
    // The last term is a plain shift, not a rotation, so the top three bits of x do not wrap
    // round. The rotation-only sums of the round function are written out in sha256rnds2.
    return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3);
}
constexpr uint32_t sigma1(uint32_t x)
{
    return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10);
}

} // namespace

void target_i386_helper_sha256rnds2(ZMMReg *d, ZMMReg *a, ZMMReg *b, uint32_t wk0, uint32_t wk1)
{
    // The state is split across the operands: a holds C, D, G, H and b holds A, B, E, F, each from
    // dword 3 down.
    uint32_t C = a->ZMM_L(3), D = a->ZMM_L(2), G = a->ZMM_L(1), H = a->ZMM_L(0);
    uint32_t A = b->ZMM_L(3), B = b->ZMM_L(2), E = b->ZMM_L(1), F = b->ZMM_L(0);
    // wk0 belongs to the first round and wk1 to the second; each is added as is, so it must
    // already include the round constant.
    for (uint32_t wk : {wk0, wk1}) {
        uint32_t t1 = H + (ror32(E, 6) ^ ror32(E, 11) ^ ror32(E, 25)) + ((E & F) ^ (~E & G)) + wk;
        uint32_t t2 = (ror32(A, 2) ^ ror32(A, 13) ^ ror32(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
        H = G;
        G = F;
        F = E;
        E = D + t1;
        D = C;
        C = B;
        B = A;
        A = t1 + t2;
    }
    // Only A, B, E and F are returned. After two rounds the new C, D, G and H are the old A, B, E
    // and F, so the old b can serve as a in the next call.
    d->ZMM_L(3) = A;
    d->ZMM_L(2) = B;
    d->ZMM_L(1) = E;
    d->ZMM_L(0) = F;
}

void target_i386_helper_sha256msg1(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    // Here dword 0 is the earliest message word, the reverse of the SHA-1 helpers. Each word gets
    // sigma0 of its successor, and the last takes its successor from dword 0 of b.
    uint32_t l0 = a->ZMM_L(0) + sigma0(a->ZMM_L(1)), l1 = a->ZMM_L(1) + sigma0(a->ZMM_L(2)),
             l2 = a->ZMM_L(2) + sigma0(a->ZMM_L(3)), l3 = a->ZMM_L(3) + sigma0(b->ZMM_L(0));
    d->ZMM_L(0) = l0;
    d->ZMM_L(1) = l1;
    d->ZMM_L(2) = l2;
    d->ZMM_L(3) = l3;
}

void target_i386_helper_sha256msg2(ZMMReg *d, ZMMReg *a, ZMMReg *b)
{
    uint32_t l0 = a->ZMM_L(0) + sigma1(b->ZMM_L(2));
    uint32_t l1 = a->ZMM_L(1) + sigma1(b->ZMM_L(3));
    // The upper two words need the two just produced: with l0 as W16 and l1 as W17, W18 uses
    // sigma1(W16) and W19 uses sigma1(W17). The order of these lines therefore matters.
    uint32_t l2 = a->ZMM_L(2) + sigma1(l0);
    uint32_t l3 = a->ZMM_L(3) + sigma1(l1);
    d->ZMM_L(0) = l0;
    d->ZMM_L(1) = l1;
    d->ZMM_L(2) = l2;
    d->ZMM_L(3) = l3;
}
