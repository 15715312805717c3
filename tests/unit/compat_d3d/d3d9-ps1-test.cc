// ps_1_1 to ps_1_4 programs drawn through the layer: each instruction,
// source modifier, result shift and the co-issue rule against its
// definition computed here, and against a GLSL twin of the program drawn
// by plain OpenGL (Mesa's llvmpipe) in the same run.  Every program reads the colours v0, v1 and
// the coordinates t0..t5 a vertex program writes from constants, the
// pixel constants c0..c4, and one 4x4 texture bound to every stage whose
// texels double as coordinates; the pixel is read from an A8R8G8B8
// target.
#include <math.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "d3d-test-util.h"
#include "gl-twin.h"
#include "sm3-asm.h"
#include "sm3-fixtures.h"

namespace
{

using namespace sm3_asm;
using V4 = std::array<float, 4>;

// Small enough to read back whole, yet the centre pixel (4, 4) that the tests look at lies well
// inside it. The same size goes to the OpenGL twin so that both draws cover equal targets.
constexpr uint32_t W = 8, H = 8;
// Handed to op() as its first argument for the 1.x pixel instructions; the vs_2_0 program in
// constants_vs() passes true there instead.
constexpr bool sm1 = false;
// A swizzle holds two bits for each component, x in the lowest pair. So 0xe4 is 11 10 01 00, which
// reads w, z, y, x from the top and leaves the register as it is, while 0xaa is 10 four times and
// copies z into the four components.
constexpr uint32_t XXXX = 0x00, ZZZZ = 0xaa, WWWW = 0xff, XYZW = 0xe4;
// Source modifiers.
enum : uint32_t { NEG = 1, BIAS = 2, BIAS_NEG = 3, BX2 = 4, BX2_NEG = 5, COMP = 6 };
// The cases that use these four modifiers run as ps_1_4. DZ and DW divide a coordinate by its z or
// its w, and appear on texld and texcrd sources.
enum : uint32_t { X2 = 7, X2_NEG = 8, DZ = 9, DW = 10 };
// Result shifts.
enum : uint32_t { SH_X2 = 1, SH_X4 = 2, SH_X8 = 3, SH_D8 = 13, SH_D4 = 14, SH_D2 = 15 };
// Opcodes.
enum : uint32_t {
    NOP = 0,
    MOV = 1,
    ADD = 2,
    SUB = 3,
    MAD = 4,
    MUL = 5,
    DP3 = 8,
    DP4 = 9,
    LRP = 18,
    TEXCOORD = 64, // texcrd in ps_1_4
    TEXKILL = 65,
    TEX = 66, // texld in ps_1_4
    TEXBEM = 67,
    TEXBEML = 68,
    TEXREG2AR = 69,
    TEXREG2GB = 70,
    TEXM3X2PAD = 71,
    TEXM3X2TEX = 72,
    TEXM3X3PAD = 73,
    TEXM3X3TEX = 74,
    TEXM3X3SPEC = 76,
    TEXM3X3VSPEC = 77,
    CND = 80,
    TEXREG2RGB = 82,
    TEXDP3TEX = 83,
    TEXDP3 = 85,
    TEXM3X3 = 86,
    CMP = 88,
    BEM = 89,
    PHASE = 0xfffd,
};

// Several cases lean on particular entries: c1.w is exactly 0.5, the cnd threshold and the scale
// that brings signed results into view, c1.x is 0.125 so that an x8 shift cancels it, and c2 mixes
// signs for cmp and for the lower register limit. Changing a value here can make a case stop
// telling a right result from a wrong one.
const V4 pc[5] = {{0.5f, 0.25f, 0.75f, 1.0f},
                  {0.125f, 0.625f, 0.375f, 0.5f},
                  {-0.5f, 0.25f, -0.25f, 0.75f},
                  {0.2f, 0.4f, 0.6f, 0.8f},
                  {0.9f, 0.1f, 0.3f, 0.45f}};
// These go to the vertex program as constants and come back as v0 and v1. They lie within 0 to 1,
// so a clamp on colour outputs does not change them.
const V4 colour[2] = {{0.25f, 0.5f, 0.75f, 0.5f}, {0.75f, 0.125f, 0.5f, 0.25f}};
// t3 has a negative z, for texkill.
const V4 coord[6] = {{0.6f, 0.3f, 0.1f, 0.7f},   {0.375f, 0.875f, 0.5f, 0.2f},
                     {0.3f, 0.2f, 0.7f, 0.35f},  {0.8f, 0.45f, -0.35f, 0.6f},
                     {0.55f, 0.15f, 0.4f, 0.9f}, {0.7f, 0.65f, 0.2f, 0.5f}};
// Every stage's bump matrix (00, 01, 10, 11), luminance scale and offset.
const float bump[4] = {0.5f, -0.25f, 0.25f, 0.5f}, lscale = 0.5f, loffset = 0.25f;

// Texel (x, y): every channel is 16 + 64 k, inside texel k when read back
// as a coordinate.
V4 texel(int x, int y)
{
    // The mask wraps k at 4, so x + y = 4 gives 16 again. The four levels are 16, 80, 144 and 208
    // out of 255; times 4 they are about 0.25, 1.25, 2.26 and 3.26, which floor to 0, 1, 2 and 3.
    // That leaves room for rounding when a fetched colour is used as a coordinate.
    auto q = [](int k) { return float(16 + 64 * (k & 3)) / 255.0f; };
    return {q(x), q(y), q(x + y), q(x + 2 * y)};
}
uint32_t texel_word(int x, int y)
{
    // Packs the texel as 0xAARRGGBB. Both the layer's texture and the twin's texels come from this
    // function, so the two renderers and the expected values share one pattern.
    const V4 t = texel(x, y);
    // Undoes the division by 255 in texel(); rounding to nearest instead of truncating recovers
    // the whole number even when the quotient was a hair low.
    auto b = [](float v) { return uint32_t(lrintf(v * 255)); };
    return b(t[3]) << 24 | b(t[0]) << 16 | b(t[1]) << 8 | b(t[2]);
}
// Point sampling with clamped addressing.
V4 sample(float u, float v)
{
    // Flooring comes before the clamp, so a negative coordinate lands on texel 0 and one of 1 or
    // more on texel 3. For example 0.6 gives floor(2.4) = 2, and 1.5 gives 6, held to 3.
    auto at = [](float c) { return std::clamp(int(floorf(c * 4)), 0, 3); };
    return texel(at(u), at(v));
}

V4 map(const V4 &a, const V4 &b, const std::function<float(float, float)> &f)
{
    // Works component by component. Cases with a one-operand formula pass some second vector and
    // ignore it in the callback.
    return {f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])};
}
V4 all(float x)
{
    return {x, x, x, x};
}
float dot3(const V4 &a, const V4 &b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
V4 clamp1(const V4 &a)
{
    // The range the tests expect a 1.x register to hold: a result beyond 1 in size is cut before
    // the next instruction reads it.
    return map(a, a, [](float x, float) { return std::clamp(x, -1.0f, 1.0f); });
}
V4 sat(const V4 &a)
{
    return map(a, a, [](float x, float) { return std::clamp(x, 0.0f, 1.0f); });
}
V4 texcoord(int n)
{
    // What texcoord leaves in t#: xyz cut to 0 to 1 and w forced to 1. For t3 = (0.8, 0.45, -0.35,
    // 0.6) that is (0.8, 0.45, 0, 1), so both the lost sign and the replaced w show.
    const V4 t = sat(coord[n]);
    return {t[0], t[1], t[2], 1};
}
V4 bumped(int n, const V4 &du)
{
    // Offsets the coordinates of stage n by the matrix times (du, dv), then samples. With du =
    // 0.565 and dv = 0.314 from t0, stage 1 moves from (0.375, 0.875) to about (0.736, 0.891),
    // which is texel (2, 3) where the unmoved coordinates would read texel (1, 3).
    return sample(coord[n][0] + bump[0] * du[0] + bump[2] * du[1],
                  coord[n][1] + bump[1] * du[0] + bump[3] * du[1]);
}
// The reflection of the eye ray E about N: 2 N (N.E) / (N.N) - E.
V4 reflect(const V4 &n, const V4 &e)
{
    // Dividing by N.N makes the length of N irrelevant, which matters because the rows are dot
    // products and not unit vectors. N must not be zero. The callers use only x and y of the
    // result as coordinates.
    const float k = 2 * dot3(n, e) / dot3(n, n);
    return {n[0] * k - e[0], n[1] * k - e[1], n[2] * k - e[2], 0};
}
V4 rows(const V4 &m, int first, int count)
{
    // Multiplies m by a matrix whose rows are the raw, unclamped coordinates from t[first] on.
    // Entries past count stay 0, and count must not exceed 4.
    V4 r = {0, 0, 0, 0};
    for (int i = 0; i < count; i++) {
        r[size_t(i)] = dot3(coord[first + i], m);
    }
    return r;
}

// One program and its expected pixel. cases() fills this by position, so the order of the fields
// is part of the contract: a trailing "4, true" means ps_1_4 and a killed pixel. A new field
// belongs at the end, or the rows change meaning.
struct Case {
    std::string name;
    Tokens body; // after the version token
    V4 want;
    uint32_t minor = 1;
    bool killed = false;
    uint32_t check = 0xf;   // components compared
    bool twin_only = false; // a hand fixture: compared with its GLSL twin alone
};

Tokens i1(uint32_t opcode, std::initializer_list<uint32_t> p)
{
    // The body tokens carry neither version nor end token; draw() adds both, which lets cat() join
    // instructions freely.
    return op(sm1, opcode, p);
}
// An instruction co-issued with the one before it.
Tokens coissued(uint32_t opcode, std::initializer_list<uint32_t> p)
{
    Tokens t = op(sm1, opcode, p);
    // Bit 30 of the instruction token is the co-issue flag. It belongs on the second instruction
    // of a pair, so the result must directly follow the instruction it pairs with.
    t[0] |= 1u << 30;
    return t;
}
uint32_t r(uint32_t n, uint32_t mask = 0xf, uint32_t mods = 0, uint32_t shift = 0)
{
    // A destination r#. The mask has x in bit 0 and w in bit 3, so 0x7 writes the colour part and
    // 0x8 alpha alone; mods of 1 is the saturate used by add_sat, and shift is one of the SH_
    // values.
    return dst(R, n, mask, mods, shift);
}
uint32_t c(uint32_t n, uint32_t swz = XYZW, uint32_t mod = 0)
{
    return src(C, n, swz, mod);
}
uint32_t rs(uint32_t n, uint32_t swz = XYZW, uint32_t mod = 0)
{
    return src(R, n, swz, mod);
}
uint32_t ts(uint32_t n, uint32_t swz = XYZW, uint32_t mod = 0)
{
    // A t# source. In ps_1_1 to ps_1_3 it reads the result of an earlier texture instruction on
    // that register, or the plain coordinates when none has written it, as the case of arithmetic
    // on t# shows.
    return src(T, n, swz, mod);
}

std::vector<Case> cases()
{
    // Short names so that each expected value reads like its instruction. They are computed here
    // on the CPU from the same tables that feed the device.
    const V4 &c0 = pc[0], &c1 = pc[1], &c2 = pc[2], &c3 = pc[3], &c4 = pc[4];
    const V4 &v0 = colour[0], &v1 = colour[1];
    auto plus = [](float a, float b) { return a + b; };
    auto times = [](float a, float b) { return a * b; };
    // Coordinates (0.6, 0.3) fall in texel (2, 1), so t0 is (144, 80, 208, 16) / 255. Many texture
    // cases below start from this value, and its four distinct channels show up a swapped .ar, .gb
    // or .rg read.
    const V4 t0 = sample(coord[0][0], coord[0][1]);
    // A target shows only 0 to 1, so signed results are scaled by a half and moved up by a half
    // first. For the upper limit, c0 + c0 = (1, 0.5, 1.5, 2) must be cut to (1, 0.5, 1, 1) before
    // halving, or blue would come out 0.75 instead of 0.5. In the first co-issued pair alpha must
    // be the old r0.b, 0.6, not the 0.45 that the other half writes.
    std::vector<Case> out =
        {
            // Arithmetic.
            {"mov", i1(MOV, {r(0), c(0)}), c0},
            {"add", i1(ADD, {r(0), c(1), c(3)}), map(c1, c3, plus)},
            {"sub", i1(SUB, {r(0), c(0), c(1)}),
             map(c0, c1, [](float a, float b) { return a - b; })},
            {"mul of the colours", i1(MUL, {r(0), src(V, 0), src(V, 1)}), map(v0, v1, times)},
            {"mad", i1(MAD, {r(0), src(V, 0), src(V, 1), c(1)}), map(map(v0, v1, times), c1, plus)},
            {"lrp",
             i1(LRP, {r(0), c(3), c(0), c(1)}),
             {c3[0] * (c0[0] - c1[0]) + c1[0], c3[1] * (c0[1] - c1[1]) + c1[1],
              c3[2] * (c0[2] - c1[2]) + c1[2], c3[3] * (c0[3] - c1[3]) + c1[3]}},
            {"dp3", i1(DP3, {r(0), c(0), c(3)}), all(dot3(c0, c3))},
            {"dp4 in ps_1_2", i1(DP4, {r(0), c(3), c(1)}), all(dot3(c3, c1) + c3[3] * c1[3]), 2},
            {"nop", cat({i1(MOV, {r(0), c(0)}), i1(NOP, {})}), c0},
            {"cnd on r0.a above a half",
             cat({i1(MOV, {r(0), c(3)}), i1(CND, {r(0), rs(0, WWWW), c(0), c(4)})}), c0},
            {"cnd on r0.a of a half",
             cat({i1(MOV, {r(0), c(1)}), i1(CND, {r(0), rs(0, WWWW), c(0), c(4)})}), c4},
            {"cnd per component in ps_1_4",
             i1(CND, {r(0), c(3), c(0), c(4)}),
             {c4[0], c4[1], c0[2], c0[3]},
             4},
            {"cmp in ps_1_2", i1(CMP, {r(0), c(2), c(0), c(1)}), {c1[0], c0[1], c1[2], c0[3]}, 2},
            // Source modifiers.
            {"-c2", i1(ADD, {r(0), c(0), c(2, XYZW, NEG)}),
             map(c0, c2, [](float a, float b) { return a - b; })},
            {"c3_bias", i1(ADD, {r(0), c(3, XYZW, BIAS), c(0)}),
             map(c3, c0, [](float a, float b) { return a - 0.5f + b; })},
            {"-c3_bias", i1(ADD, {r(0), c(3, XYZW, BIAS_NEG), c(0)}),
             map(c3, c0, [](float a, float b) { return 0.5f - a + b; })},
            {"c0_bx2", i1(MAD, {r(0), c(0, XYZW, BX2), c(1, WWWW), c(1, WWWW)}),
             map(c0, c0, [](float a, float) { return (2 * a - 1) * 0.5f + 0.5f; })},
            {"-c3_bx2", i1(MAD, {r(0), c(3, XYZW, BX2_NEG), c(1, WWWW), c(1, WWWW)}),
             map(c3, c3, [](float a, float) { return (1 - 2 * a) * 0.5f + 0.5f; })},
            {"1-c3", i1(MOV, {r(0), c(3, XYZW, COMP)}),
             map(c3, c3, [](float a, float) { return 1 - a; })},
            {"c3_x2 in ps_1_4", i1(MUL, {r(0), c(3, XYZW, X2), c(0, XXXX)}),
             map(c3, c3, [](float a, float) { return 2 * a * 0.5f; }), 4},
            {"-c3_x2 in ps_1_4", i1(MAD, {r(0), c(3, XYZW, X2_NEG), c(1, WWWW), c(0, WWWW)}),
             map(c3, c3, [](float a, float) { return 1 - a; }), 4},
            {"swizzles .a and .b", i1(ADD, {r(0), c(3, WWWW), c(1, ZZZZ)}), all(c3[3] + c1[2])},
            // Result shifts, saturation and the range of the registers.
            {"mul_x2", i1(MUL, {r(0, 0xf, 0, SH_X2), c(3), c(1, WWWW)}), c3},
            {"mul_x4", i1(MUL, {r(0, 0xf, 0, SH_X4), c(3), c(1)}),
             map(c3, c1, [](float a, float b) { return 4 * a * b; })},
            {"mul_x8 in ps_1_4", i1(MUL, {r(0, 0xf, 0, SH_X8), c(3), c(1, XXXX)}), c3, 4},
            {"add_d2", i1(ADD, {r(0, 0xf, 0, SH_D2), c(0), c(3)}),
             map(c0, c3, [](float a, float b) { return (a + b) / 2; })},
            {"add_d4 in ps_1_4", i1(ADD, {r(0, 0xf, 0, SH_D4), c(0), c(1)}),
             map(c0, c1, [](float a, float b) { return (a + b) / 4; }), 4},
            {"add_d8 in ps_1_4", i1(ADD, {r(0, 0xf, 0, SH_D8), c(3), c(4)}),
             map(c3, c4, [](float a, float b) { return (a + b) / 8; }), 4},
            {"add_sat",
             cat({i1(ADD, {r(1, 0xf, 1), c(2), c(1)}),
                  i1(MAD, {r(0), rs(1), c(1, WWWW), c(1, WWWW)})}),
             map(sat(map(c2, c1, plus)), c0, [](float a, float) { return a * 0.5f + 0.5f; })},
            {"results kept within 1",
             cat({i1(ADD, {r(1), c(0), c(0)}), i1(MUL, {r(0), rs(1), c(1, WWWW)})}),
             map(clamp1(map(c0, c0, plus)), c0, [](float a, float) { return a * 0.5f; })},
            {"results kept within -1",
             cat({i1(MUL, {r(1, 0xf, 0, SH_X4), c(2), c(0, WWWW)}),
                  i1(MAD, {r(1), rs(1), c(1, XXXX), c(1, WWWW)}), i1(MOV, {r(0), rs(1)})}),
             map(clamp1(map(c2, c2, [](float a, float) { return 4 * a; })),
                 c0, [](float a, float) { return a * 0.125f + 0.5f; })},
            // A co-issued pair reads the registers as they were before either.
            {"co-issued pair",
             cat({i1(MOV, {r(0), c(3)}), i1(MUL, {r(0, 0x7), c(3), c(0)}),
                  coissued(MOV, {r(0, 0x8), rs(0, ZZZZ)})}),
             {c3[0] * c0[0], c3[1] * c0[1], c3[2] * c0[2], c3[2]}},
            {"co-issued pair in ps_1_4",
             cat({i1(MOV, {r(1), c(4)}), i1(ADD, {r(1, 0x8), rs(1, WWWW), c(1, WWWW)}),
                  coissued(MOV, {r(1, 0x7), rs(1, WWWW)}), i1(MOV, {r(0), rs(1)})}),
             {c4[3], c4[3], c4[3], c4[3] + c1[3]},
             4},
            // ps_1_1-1_3 texture instructions.
            {"tex", cat({i1(TEX, {dst(T, 0)}), i1(MOV, {r(0), ts(0)})}), t0},
            {"texcoord", cat({i1(TEXCOORD, {dst(T, 1)}), i1(MOV, {r(0), ts(1)})}), texcoord(1)},
            {"texcoord clamps", cat({i1(TEXCOORD, {dst(T, 3)}), i1(MOV, {r(0), ts(3)})}),
             texcoord(3)},
            {"arithmetic on t# as coordinates", i1(MUL, {r(0), ts(2), c(0, WWWW)}), coord[2]},
            {"texkill of coordinates above zero",
             cat({i1(TEXKILL, {dst(T, 1)}), i1(MOV, {r(0), c(0)})}), c0},
            {"texkill of a negative coordinate",
             cat({i1(TEXKILL, {dst(T, 3)}), i1(MOV, {r(0), c(0)})}), c0, 1, true},
            {"texbem",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXBEM, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             bumped(1, t0)},
            {"texbeml",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXBEML, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             [&] {
                 // Blue of t0 drives the luminance: 208 / 255 * 0.5 + 0.25 is about 0.658. It
                 // scales red, green and blue of the bumped sample, and alpha stays as sampled.
                 V4 b = bumped(1, t0);
                 const float l = t0[2] * lscale + loffset;
                 return V4{b[0] * l, b[1] * l, b[2] * l, b[3]};
             }()},
            {"texreg2ar",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXREG2AR, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             sample(t0[3], t0[0])},
            {"texreg2gb",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXREG2GB, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             sample(t0[1], t0[2])},
            {"texreg2rgb in ps_1_2",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXREG2RGB, {dst(T, 1), ts(0)}),
                  i1(MOV, {r(0), ts(1)})}),
             sample(t0[0], t0[1]), 2},
            {"texm3x2pad, texm3x2tex",
             cat({i1(TEXCOORD, {dst(T, 0)}), i1(TEXM3X2PAD, {dst(T, 1), ts(0)}),
                  i1(TEXM3X2TEX, {dst(T, 2), ts(0)}), i1(MOV, {r(0), ts(2)})}),
             [&] {
                 // Uses the clamped texcoord value of t0 as the vector, since that program loads
                 // t0 with texcoord and not with tex. The two rows are t1 and t2, giving about
                 // (0.5375, 0.31).
                 const V4 m = rows(texcoord(0), 1, 2);
                 return sample(m[0], m[1]);
             }()},
            {"texm3x3pad, texm3x3tex",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXM3X3PAD, {dst(T, 1), ts(0)}),
                  i1(TEXM3X3PAD, {dst(T, 2), ts(0)}), i1(TEXM3X3TEX, {dst(T, 3), ts(0)}),
                  i1(MOV, {r(0), ts(3)})}),
             [&] {
                 // Here the vector is the colour fetched by tex. The third row, t3, is worked out
                 // too, but the texture is two-dimensional, so only the first two products pick
                 // the texel.
                 const V4 m = rows(t0, 1, 3);
                 return sample(m[0], m[1]);
             }()},
            {"texm3x3 in ps_1_2",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXM3X3PAD, {dst(T, 1), ts(0)}),
                  i1(TEXM3X3PAD, {dst(T, 2), ts(0)}), i1(TEXM3X3, {dst(T, 3), ts(0)}),
                  i1(MOV, {r(0), ts(3)})}),
             [&] {
                 V4 m = rows(t0, 1, 3);
                 // texm3x3 returns the three products themselves, without a fetch, and sets w to
                 // 1. The products are about 0.894, 0.803 and 0.307.
                 m[3] = 1;
                 return clamp1(m);
             }(),
             2},
            {"texm3x3spec",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXM3X3PAD, {dst(T, 1), ts(0)}),
                  i1(TEXM3X3PAD, {dst(T, 2), ts(0)}), i1(TEXM3X3SPEC, {dst(T, 3), ts(0), c(4)}),
                  i1(MOV, {r(0), ts(3)})}),
             [&] {
                 // The eye ray is a constant, c4. The rows (0.894, 0.803, 0.307) reflect it to
                 // about (0.236, 0.920), which is texel (0, 3).
                 const V4 m = reflect(rows(t0, 1, 3), c4);
                 return sample(m[0], m[1]);
             }()},
            {"texm3x3vspec",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXM3X3PAD, {dst(T, 1), ts(0)}),
                  i1(TEXM3X3PAD, {dst(T, 2), ts(0)}), i1(TEXM3X3VSPEC, {dst(T, 3), ts(0)}),
                  i1(MOV, {r(0), ts(3)})}),
             [&] {
                 // The eye ray comes from the w of the three row coordinates, here (0.2, 0.35,
                 // 0.6), which is why the coordinates have w values that differ. The reflection is
                 // about (0.549, 0.323), a different texel from the texm3x3spec case.
                 const V4 m = reflect(rows(t0, 1, 3), {coord[1][3], coord[2][3], coord[3][3], 0});
                 return sample(m[0], m[1]);
             }()},
            {"texdp3tex in ps_1_2",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXDP3TEX, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             sample(dot3(coord[1], t0), 0), 2},
            {"texdp3 in ps_1_2",
             cat({i1(TEX, {dst(T, 0)}), i1(TEXDP3, {dst(T, 1), ts(0)}), i1(MOV, {r(0), ts(1)})}),
             all(dot3(coord[1], t0)), 2},
            // ps_1_4: texld, texcrd and their _dz/_dw, texkill, bem, phase.
            {"texld", i1(TEX, {r(0), ts(0)}), t0, 4},
            {"texld of t2_dz", i1(TEX, {r(0), ts(2, XYZW, DZ)}),
             sample(coord[2][0] / coord[2][2], coord[2][1] / coord[2][2]), 4},
            {"texld of t2_dw", i1(TEX, {r(0), ts(2, XYZW, DW)}),
             sample(coord[2][0] / coord[2][3], coord[2][1] / coord[2][3]), 4},
            {"texcrd",
             cat({i1(MOV, {r(0), c(1)}), i1(TEXCOORD, {r(0, 0x7), ts(1)})}),
             {coord[1][0], coord[1][1], coord[1][2], c1[3]},
             4},
            {"texcrd of t5_dw",
             cat({i1(MOV, {r(0), c(1)}), i1(TEXCOORD, {r(0, 0x7), ts(5, XYZW, DW)})}),
             {coord[5][0] / coord[5][3], coord[5][1] / coord[5][3], coord[5][2] / coord[5][3],
              c1[3]},
             4},
            {"texkill of t3 in ps_1_4", cat({i1(TEXKILL, {dst(T, 3)}), i1(MOV, {r(0), c(0)})}), c0,
             4, true},
            {"texkill of r1 in ps_1_4",
             cat({i1(TEXCOORD, {r(1, 0x7), ts(4)}), i1(TEXKILL, {r(1)}), i1(MOV, {r(0), c(0)})}),
             c0, 4},
            {"dependent texld after the phase",
             cat({i1(TEXCOORD, {r(1, 0x7), ts(0)}), i1(PHASE, {}), i1(TEX, {r(0), rs(1)})}), t0, 4},
            {"bem",
             cat({i1(MOV, {r(0), c(4)}), i1(BEM, {r(0, 0x3), c(0), c(3)})}),
             {c0[0] + bump[0] * c3[0] + bump[2] * c3[1], c0[1] + bump[1] * c3[0] + bump[3] * c3[1],
              c4[2], c4[3]},
             4},
        };
    // The hand-assembled ps_1_x fixtures, against their twins.
    for (const Sm3Fixture &f : sm3_hand_fixtures()) {
        // rfind with position 0 is a prefix test. Two tokens is the least a program can have, its
        // version and its end token, and the slice below relies on that size.
        if (f.name.rfind("ps_1_", 0) == 0 && f.tokens.size() >= 2) {
            // The first and last tokens are cut off because draw() adds its own version and end
            // token. The minor version is kept from the low byte of the version token, so the
            // program is rebuilt with the version it had.
            Case k{
                f.name, Tokens(f.tokens.begin() + 1, f.tokens.end() - 1), {}, f.tokens[0] & 0xff};
            // The fixture has no expected value, so want is left at zeros and must not be
            // compared. Without an OpenGL reference such a program is still created and drawn, but
            // its pixel is not checked.
            k.twin_only = true;
            out.push_back(k);
        }
    }
    return out;
}

// The GLSL twin of each case: the statements of main() with the same
// registers (r0, r1, t0, t1 start at zero), the constants c[], the
// colours v0, v1, the coordinates T[], the texture s, the bump matrix M
// (00, 01, 10, 11) and its luminance L (scale, offset); k() is the 1.x
// registers' range, tc(n) texcoord's clamp and bem() the bump offset.
const std::map<std::string, std::string> &glsl_twins()
{
    // Keyed by Case::name, letter for letter, so renaming a case means renaming it here; the test
    // fails on a name without an entry. Bodies write r0 and wrap arithmetic results in k() at the
    // same points where the instruction would store them, since clamping only at the end would
    // hide an intermediate overflow. The co-issued twins read the old register before changing it.
    static const std::map<std::string, std::string> twins = {
        {"mov", "r0 = k(c[0]);"},
        {"add", "r0 = k(c[1] + c[3]);"},
        {"sub", "r0 = k(c[0] - c[1]);"},
        {"mul of the colours", "r0 = k(v0 * v1);"},
        {"mad", "r0 = k(v0 * v1 + c[1]);"},
        {"lrp", "r0 = k(mix(c[1], c[0], c[3]));"},
        {"dp3", "r0 = k(vec4(dot(c[0].xyz, c[3].xyz)));"},
        {"dp4 in ps_1_2", "r0 = k(vec4(dot(c[3], c[1])));"},
        {"nop", "r0 = k(c[0]);"},
        {"cnd on r0.a above a half", "r0 = k(c[3]); r0 = k(r0.a > 0.5 ? c[0] : c[4]);"},
        {"cnd on r0.a of a half", "r0 = k(c[1]); r0 = k(r0.a > 0.5 ? c[0] : c[4]);"},
        {"cnd per component in ps_1_4",
         "r0 = k(mix(c[4], c[0], vec4(greaterThan(c[3], vec4(0.5)))));"},
        {"cmp in ps_1_2", "r0 = k(mix(c[1], c[0], vec4(greaterThanEqual(c[2], vec4(0.0)))));"},
        {"-c2", "r0 = k(c[0] + -c[2]);"},
        {"c3_bias", "r0 = k((c[3] - 0.5) + c[0]);"},
        {"-c3_bias", "r0 = k(-(c[3] - 0.5) + c[0]);"},
        {"c0_bx2", "r0 = k((2.0 * c[0] - 1.0) * c[1].w + c[1].w);"},
        {"-c3_bx2", "r0 = k(-(2.0 * c[3] - 1.0) * c[1].w + c[1].w);"},
        {"1-c3", "r0 = k(1.0 - c[3]);"},
        {"c3_x2 in ps_1_4", "r0 = k(2.0 * c[3] * c[0].x);"},
        {"-c3_x2 in ps_1_4", "r0 = k(-2.0 * c[3] * c[1].w + c[0].w);"},
        {"swizzles .a and .b", "r0 = k(c[3].wwww + c[1].zzzz);"},
        {"mul_x2", "r0 = k(2.0 * (c[3] * c[1].w));"},
        {"mul_x4", "r0 = k(4.0 * (c[3] * c[1]));"},
        {"mul_x8 in ps_1_4", "r0 = k(8.0 * (c[3] * c[1].x));"},
        {"add_d2", "r0 = k((c[0] + c[3]) / 2.0);"},
        {"add_d4 in ps_1_4", "r0 = k((c[0] + c[1]) / 4.0);"},
        {"add_d8 in ps_1_4", "r0 = k((c[3] + c[4]) / 8.0);"},
        {"add_sat", "r1 = sat(c[2] + c[1]); r0 = k(r1 * c[1].w + c[1].w);"},
        {"results kept within 1", "r1 = k(c[0] + c[0]); r0 = k(r1 * c[1].w);"},
        {"results kept within -1",
         "r1 = k(4.0 * (c[2] * c[0].w)); r1 = k(r1 * c[1].x + c[1].w); r0 = r1;"},
        {"co-issued pair", "r0 = k(c[3]); r0 = vec4(k(c[3] * c[0]).xyz, r0.z);"},
        {"co-issued pair in ps_1_4",
         "r1 = k(c[4]); vec4 old = r1; r1.w = k(old + c[1].wwww).w; r1.xyz = old.www; r0 = r1;"},
        {"tex", "t0 = smp(T[0].xy); r0 = k(t0);"},
        {"texcoord", "t1 = tc(1); r0 = k(t1);"},
        {"texcoord clamps", "r0 = k(tc(3));"},
        {"arithmetic on t# as coordinates", "r0 = k(T[2] * c[0].w);"},
        {"texkill of coordinates above zero",
         "if (any(lessThan(T[1].xyz, vec3(0.0)))) discard; r0 = k(c[0]);"},
        {"texkill of a negative coordinate",
         "if (any(lessThan(T[3].xyz, vec3(0.0)))) discard; r0 = k(c[0]);"},
        {"texbem", "t0 = smp(T[0].xy); t1 = smp(bem(T[1], t0)); r0 = k(t1);"},
        {"texbeml",
         "t0 = smp(T[0].xy); t1 = smp(bem(T[1], t0)); t1.rgb *= t0.b * L.x + L.y; r0 = k(t1);"},
        {"texreg2ar", "t0 = smp(T[0].xy); r0 = k(smp(t0.ar));"},
        {"texreg2gb", "t0 = smp(T[0].xy); r0 = k(smp(t0.gb));"},
        {"texreg2rgb in ps_1_2", "t0 = smp(T[0].xy); r0 = k(smp(t0.rg));"},
        {"texm3x2pad, texm3x2tex",
         "t0 = tc(0); r0 = k(smp(vec2(dot(T[1].xyz, t0.xyz), dot(T[2].xyz, t0.xyz))));"},
        {"texm3x3pad, texm3x3tex",
         "t0 = smp(T[0].xy); r0 = k(smp(vec2(dot(T[1].xyz, t0.xyz), dot(T[2].xyz, t0.xyz))));"},
        {"texm3x3 in ps_1_2", "t0 = smp(T[0].xy); r0 = k(vec4(rows3(t0), 1.0));"},
        {"texm3x3spec", "t0 = smp(T[0].xy); r0 = k(smp(refl(rows3(t0), c[4].xyz).xy));"},
        {"texm3x3vspec",
         "t0 = smp(T[0].xy); r0 = k(smp(refl(rows3(t0), vec3(T[1].w, T[2].w, T[3].w)).xy));"},
        {"texdp3tex in ps_1_2",
         "t0 = smp(T[0].xy); r0 = k(smp(vec2(dot(T[1].xyz, t0.xyz), 0.0)));"},
        {"texdp3 in ps_1_2", "t0 = smp(T[0].xy); r0 = k(vec4(dot(T[1].xyz, t0.xyz)));"},
        {"texld", "r0 = smp(T[0].xy);"},
        {"texld of t2_dz", "r0 = smp(T[2].xy / T[2].z);"},
        {"texld of t2_dw", "r0 = smp(T[2].xy / T[2].w);"},
        {"texcrd", "r0 = c[1]; r0.xyz = T[1].xyz;"},
        {"texcrd of t5_dw", "r0 = c[1]; r0.xyz = T[5].xyz / T[5].w;"},
        {"texkill of t3 in ps_1_4",
         "if (any(lessThan(T[3].xyz, vec3(0.0)))) discard; r0 = k(c[0]);"},
        {"texkill of r1 in ps_1_4",
         "r1.xyz = T[4].xyz; if (any(lessThan(r1.xyz, vec3(0.0)))) discard; r0 = k(c[0]);"},
        {"dependent texld after the phase", "r1.xyz = T[0].xyz; r0 = smp(r1.xy);"},
        {"bem", "r0 = k(c[4]); r0.xy = k(vec4(bem(c[0], c[3]), 0.0, 0.0)).xy;"},
        // The hand fixtures (see sm3-fixtures.cc).
        {"ps_1_1 bump",
         "vec4 d0 = vec4(0.5, 0.5, 0.5, 1.0); t0 = smp(T[0].xy); t1 = smp(bem(T[1], t0)); "
         "r0.rgb = k(t1 * v0).rgb; r0.a = k(d0).a; r0.rgb = k(2.0 * (r0 * (2.0 * d0 - 1.0))).rgb; "
         "r1 = k(((1.0 - r0) + -(v1 - 0.5)) / 2.0);"},
        {"ps_1_3 cube reflection",
         "t0 = smp(T[0].xy); vec4 t3 = smp(refl(rows3(t0), c[0].xyz).xy); "
         "r0 = k(mix(v0, t3, vec4(greaterThanEqual(r0, vec4(0.0)))));"},
        {"ps_1_4 dependent read",
         "r0 = smp(T[0].xy); r1.xyz = T[1].xyz; vec4 r2 = smp(r0.xy); r0 = k(8.0 * (r2 * c[0])); "
         "r0 = k(r0.a > 0.5 ? c[1] : 2.0 * c[2]);"},
    };
    return twins;
}

// main() is left open on purpose: draw_twin() adds the body, the write of r0 to gl_FragColor and
// the closing brace. Uniform names and array sizes must agree with the list there. Bodies that
// need more registers, such as d0, t3 or r2, declare them themselves.
const char *const twin_ps_head = R"(#version 130
uniform vec4 c[5];
uniform vec4 v0, v1;
uniform vec4 T[6];
uniform vec4 M;
uniform vec4 L;
uniform sampler2D s;
vec4 k(vec4 x) { return clamp(x, -1.0, 1.0); }
vec4 sat(vec4 x) { return clamp(x, 0.0, 1.0); }
vec4 smp(vec2 uv) { return texture(s, uv); }
vec4 tc(int n) { return vec4(clamp(T[n].xyz, 0.0, 1.0), 1.0); }
vec2 bem(vec4 base, vec4 d) { return base.xy + vec2(M.x * d.x + M.z * d.y, M.y * d.x + M.w * d.y); }
vec3 refl(vec3 n, vec3 e) { return 2.0 * n * dot(n, e) / dot(n, n) - e; }
vec3 rows3(vec4 m) { return vec3(dot(T[1].xyz, m.xyz), dot(T[2].xyz, m.xyz), dot(T[3].xyz, m.xyz)); }
void main()
{
    vec4 r0 = vec4(0.0), r1 = vec4(0.0), t0 = vec4(0.0), t1 = vec4(0.0);
)";

// The centre pixel (R, G, B, A) of the twin with main()'s BODY over a
// target cleared to BACKGROUND (0xAARRGGBB), in 8 bits as the layer's
// target holds it; false with WHY when it does not compile.
bool draw_twin(const std::string &body, uint32_t background, uint8_t out[4], std::string *why)
{
    // The pattern is laid out row by row, index y * 4 + x, from the same texel_word() the Direct3D
    // texture uses.
    uint32_t texels[16];
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 4; x++) {
            texels[y * 4 + x] = texel_word(x, y);
        }
    }
    // Splits 0xAARRGGBB into the R, G, B, A order of the clear colour, so a discarded pixel shows
    // the same background as in the layer's target.
    const float clear[4] = {float((background >> 16) & 0xff) / 255,
                            float((background >> 8) & 0xff) / 255, float(background & 0xff) / 255,
                            float(background >> 24) / 255};
    // Padded with zeros because L is declared as a vec4; the shader reads only its x and y.
    const float lum[4] = {lscale, loffset, 0, 0};
    // The last number is the count of vec4 elements, not of floats. The tables are contiguous rows
    // of four floats, so the address of the first float covers the whole array.
    const std::vector<gl_twin::Uniform> uniforms = {
        {gl_twin::Uniform::vec4, "c", &pc[0][0], 5},
        {gl_twin::Uniform::vec4, "v0", colour[0].data(), 1},
        {gl_twin::Uniform::vec4, "v1", colour[1].data(), 1},
        {gl_twin::Uniform::vec4, "T", &coord[0][0], 6},
        {gl_twin::Uniform::vec4, "M", bump, 1},
        {gl_twin::Uniform::vec4, "L", lum, 1},
    };
    float px[4];
    // On failure out is left untouched, and the text in why comes from gl_twin::draw.
    if (!gl_twin::draw(std::string(twin_ps_head) + "    " + body + "\n    gl_FragColor = r0;\n}\n",
                       uniforms, texels, clear, W, H, px, why)) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        // Clamping comes first because a value outside 0 to 1 would wrap when narrowed to a byte;
        // 1.5 * 255 is about 382, which would turn into 126. Rounding to nearest matches how the
        // expected values are made.
        out[i] = uint8_t(lrintf(std::clamp(px[i], 0.0f, 1.0f) * 255));
    }
    return true;
}

// vs_2_0: dcl_position v0 / mov oPos, v0 / mov oD0, c0 / mov oD1, c1 /
// mov oT0..oT5, c2..c7
Tokens constants_vs()
{
    // The position passes through unchanged, so vertices are given directly in clip space. The
    // outputs come from constants and are equal at the three corners, so a pixel's interpolated
    // inputs are the table values themselves.
    Tokens t = cat({{vs(2, 0)},
                    op(true, 31, {usage(0), dst(V, 0)}),
                    op(true, MOV, {dst(RASTOUT, 0), src(V, 0)}),
                    op(true, MOV, {dst(ATTROUT, 0), src(C, 0)}),
                    op(true, MOV, {dst(ATTROUT, 1), src(C, 1)})});
    // Coordinate i is constant 2 + i, after the two colours. The tests fill their vertex constants
    // in this same order.
    for (uint32_t i = 0; i < 6; i++) {
        t = cat({t, op(true, MOV, {dst(OUT, i), src(C, 2 + i)})});
    }
    t.push_back(end_token);
    return t;
}

// Holds the vertex program and its declaration for the tests below. A test calls
// bind_constants_vs() once before it draws; TearDown releases both objects even when a test stops
// at an assertion.
class D3D9Ps1Test : public D3D9Test
{
  protected:
    // Binds the vertex program of constants over a position-only
    // declaration, with culling off; unbound and released at the end.
    bool bind_constants_vs()
    {
        const Tokens t = constants_vs();
        // Type 3 is four floats, which matches the x, y, z, w of the triangles drawn below; usage
        // 0 is the position that constants_vs() declares. The 0xff entry ends the list.
        const D3DVERTEXELEMENT9 elements[] = {{0, 0, 3, 0, 0, 0}, {0xff, 0, 17, 0, 0, 0}};
        // If the shader is created and the declaration is not, the shader stays in vs_ and
        // TearDown still releases it, so nothing is cleaned up on this path.
        if (device->CreateVertexShader(t.data(), &vs_) != D3D_OK ||
            device->CreateVertexDeclaration(elements, &decl_) != D3D_OK) {
            return false;
        }
        device->SetVertexDeclaration(decl_);
        device->SetVertexShader(vs_);
        device->SetRenderState(D3DRENDERSTATETYPE(22), 1); // CULLMODE NONE
        return true;
    }
    // Draws ps_1_MINOR of BODY over RT cleared to BACKGROUND; its centre
    // pixel (R, G, B, A) in GOT.
    void draw(uint32_t minor, const Tokens &body, IDirect3DSurface9 *rt, D3DCOLOR background,
              uint8_t got[4])
    {
        const Tokens t = cat({{ps(1, minor)}, body, {end_token}});
        IDirect3DPixelShader9 *ps_ = nullptr;
        // A failed assertion returns from this helper only and leaves got unset. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(device->CreatePixelShader(t.data(), &ps_), D3D_OK);
        device->SetPixelShader(ps_);
        // One triangle reaching to 3 in x and y covers the whole target, so no inner edge runs
        // through the centre as it would with two triangles.
        const float tri[3][4] = {{-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1}};
        EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, background, 1, 0), D3D_OK);
        EXPECT_EQ(device->DrawPrimitiveUP(D3DPRIMITIVETYPE(4), 1, tri, sizeof tri[0]), D3D_OK);
        // The program is unbound before the release so that the device does not keep it as the
        // current one between cases.
        device->SetPixelShader(nullptr);
        ps_->Release();
        const std::vector<uint8_t> px = read_target(rt, D3DFMT_A8R8G8B8, W, H);
        ASSERT_GE(px.size(), size_t(W * H * 4));
        // Pixel (4, 4): with W = 8 that is (32 + 4) * 4, byte 144. The index assumes rows packed
        // without padding in what read_target returns.
        const uint8_t *p = &px[(4 * W + 4) * 4]; // B, G, R, A
        // An A8R8G8B8 pixel lies in memory as blue, green, red, alpha; the reorder lets component
        // i mean the same thing here, in V4 and in the twin's output.
        const uint8_t rgba[4] = {p[2], p[1], p[0], p[3]};
        memcpy(got, rgba, 4);
    }
    void TearDown() override
    {
        // The device may be null when the set-up did not get that far, so the unbinding is guarded
        // separately from the releases.
        if (device) {
            device->SetVertexShader(nullptr);
            device->SetVertexDeclaration(nullptr);
        }
        for (IUnknown *u : {static_cast<IUnknown *>(vs_), static_cast<IUnknown *>(decl_)}) {
            if (u) {
                u->Release();
            }
        }
        // Comes last, so the objects made from the device are released before the base class takes
        // down what it owns.
        D3D9Test::TearDown();
    }
    IDirect3DVertexShader9 *vs_ = nullptr;
    IDirect3DVertexDeclaration9 *decl_ = nullptr;
};

TEST_F(D3D9Ps1Test, ProgramsComputeTheirDefinitions)
{
    IDirect3DSurface9 *rt = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt,
                                         nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, rt), D3D_OK);
    // The stage list covers 0 to 5 because ps_1_4 can sample six stages; the 1.1 to 1.3 programs
    // use at most the first four.
    IDirect3DTexture9 *tex = pattern_texture(texel_word, {0, 1, 2, 3, 4, 5});
    ASSERT_NE(tex, nullptr);
    // The stages share one matrix and one luminance, so the expected values need no stage index
    // for them.
    for (DWORD s = 0; s < 6; s++) {
        for (DWORD k = 0; k < 4; k++) {
            DWORD bits;
            // Stage states take a DWORD, and these expect the bit pattern of a float. Copying the
            // bytes keeps 0.5 as 0x3f000000, where a plain conversion would give 0.
            memcpy(&bits, &bump[k], 4);
            // States 7 to 10 are the four matrix entries 00, 01, 10 and 11, in the order of bump.
            device->SetTextureStageState(s, D3DTEXTURESTAGESTATETYPE(7 + k), bits);
        }
        DWORD bits;
        memcpy(&bits, &lscale, 4);
        // States 22 and 23 are the luminance scale and offset, which only texbeml reads.
        device->SetTextureStageState(s, D3DTEXTURESTAGESTATETYPE(22), bits);
        memcpy(&bits, &loffset, 4);
        device->SetTextureStageState(s, D3DTEXTURESTAGESTATETYPE(23), bits);
    }
    ASSERT_TRUE(bind_constants_vs());
    // Eight rows in the layout constants_vs() reads: two colours, then six coordinates. The copies
    // fill the array exactly, 2 + 6, so a change in either table's size needs a change here.
    float vc[8][4];
    memcpy(vc[0], colour, sizeof colour);
    memcpy(vc[2], coord, sizeof coord);
    device->SetVertexShaderConstantF(0, &vc[0][0], 8);
    device->SetPixelShaderConstantF(0, &pc[0][0], 5);
    std::string gl_why;
    const bool twins = gl_twin::ready(&gl_why);
    // A machine without a usable OpenGL context does not fail the test. The comparison with the
    // computed definitions still runs, and the message records that the second one did not.
    if (!twins) {
        printf("ps_1_x programs: no OpenGL reference for the twins: %s\n", gl_why.c_str());
    }
    int worst = 0, worst_twin = 0;
    for (const Case &k : cases()) {
        SCOPED_TRACE(k.name);
        // Alpha, red, green and blue are 0x20, 0x40, 0x60 and 0x80, all different, so a killed
        // pixel is recognised in each component. For component 0 the shift below is 16 and gives
        // 64; alpha takes the 24 branch.
        const D3DCOLOR background = 0x20406080;
        uint8_t got[4];
        // Stops the test if the program could not be created, since got would otherwise be read
        // without having been written.
        ASSERT_NO_FATAL_FAILURE(draw(k.minor, k.body, rt, background, got));
        // The twin_only test sits in the loop condition, so a fixture skips this comparison
        // entirely and goes on to its twin.
        for (int i = 0; i < 4 && !k.twin_only; i++) {
            if (!(k.check >> i & 1)) {
                continue;
            }
            // A killed pixel keeps the background.
            const int wanted = k.killed
                                   ? int((background >> (i == 3 ? 24 : 16 - 8 * i)) & 0xff)
                                   : int(lrintf(std::clamp(k.want[size_t(i)], 0.0f, 1.0f) * 255));
            // One step out of 255 is allowed for rounding in the renderer. The largest difference
            // is kept also for passing components, so the summary shows how near the limit a run
            // came.
            const int d = abs(int(got[i]) - wanted);
            worst = std::max(worst, d);
            EXPECT_LE(d, 1) << "component " << i << ": " << int(got[i]) << " want " << wanted;
        }
        if (twins) {
            // The lookup uses the case's name, and a missing entry is a failure, so a new case
            // cannot go without its twin unnoticed where OpenGL is available.
            auto twin = glsl_twins().find(k.name);
            ASSERT_NE(twin, glsl_twins().end()) << "no GLSL twin";
            uint8_t gl_px[4];
            std::string why;
            ASSERT_TRUE(draw_twin(twin->second, background, gl_px, &why)) << why;
            for (int i = 0; i < 4; i++) {
                // The same mask applies here, so a component left out of the definition check is
                // left out of the twin check too. Twin-only fixtures have the default 0xf and
                // compare the four components.
                if (k.check >> i & 1) {
                    const int d = abs(int(got[i]) - int(gl_px[i]));
                    worst_twin = std::max(worst_twin, d);
                    EXPECT_LE(d, 1)
                        << "component " << i << ": " << int(got[i]) << ", OpenGL " << int(gl_px[i]);
                }
            }
        }
    }
    printf("ps_1_x programs: largest difference %d from the definitions, %d from the GLSL twins\n",
           worst, worst_twin);
    // The stages are emptied before the texture is released, so the device does not carry it into
    // later work.
    for (DWORD s = 0; s < 6; s++) {
        device->SetTexture(s, nullptr);
    }
    tex->Release();
    rt->Release();
}

} // namespace

namespace
{

// texdepth and texm3x2depth write the pixel's depth: a first draw at
// z = 0 writes it, a second at z = 0.5 with LESS then passes where it is
// above 0.5 and fails where it is below.
TEST_F(D3D9Ps1Test, DepthInstructionsWriteTheDepth)
{
    IDirect3DSurface9 *rt = nullptr, *ds = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt,
                                         nullptr),
              D3D_OK);
    ASSERT_EQ(device->CreateDepthStencilSurface(W, H, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                &ds, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, rt), D3D_OK);
    ASSERT_EQ(device->SetDepthStencilSurface(ds), D3D_OK);
    ASSERT_TRUE(bind_constants_vs());
    device->SetRenderState(D3DRENDERSTATETYPE(7), 1);  // ZENABLE
    device->SetRenderState(D3DRENDERSTATETYPE(14), 1); // ZWRITEENABLE
    device->SetRenderState(D3DRENDERSTATETYPE(23), 2); // ZFUNC LESS
    // The second draw's colour: c1 of every program.
    const Tokens second = cat({{ps(1, 1)}, i1(MOV, {r(0), c(1)}), {end_token}});
    IDirect3DPixelShader9 *second_ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(second.data(), &second_ps), D3D_OK);
    // A program with the two numbers its depth is made from. They reach texdepth through pixel
    // constant c2, and texm3x2depth through the x of coordinates t1 and t2.
    struct DepthCase {
        const char *name;
        Tokens t;
        float x, y; // the depth is x / y
    };
    // ps_1_4: mov r5, c2 / texdepth r5 / mov r0, c0
    auto texdepth = [&] {
        // r5 takes c2 = (x, y, 0, 0), and texdepth, opcode 87, divides r5's first component by its
        // second. The red of c0 is written afterwards as the colour.
        return cat({{ps(1, 4)},
                    i1(MOV, {r(5), c(2)}),
                    i1(87, {r(5)}),
                    i1(MOV, {r(0), c(0)}),
                    {end_token}});
    };
    // ps_1_3: texcoord t0 / texm3x2pad t1, t0 / texm3x2depth t2, t0 / mov r0, c0
    // (t0 = (1, 0, 0, 1): the rows' x are z and w)
    auto texm3x2depth = [&] {
        // With (1, 0, 0, 1) in t0, each dot product picks out the x of its row: t1 gives k.x and
        // t2 gives k.y. Opcode 84 then forms the depth from the two, so 0.2 and 0.8 make 0.25.
        return cat({{ps(1, 3)},
                    i1(TEXCOORD, {dst(T, 0)}),
                    i1(TEXM3X2PAD, {dst(T, 1), ts(0)}),
                    i1(84, {dst(T, 2), ts(0)}),
                    i1(MOV, {r(0), c(0)}),
                    {end_token}});
    };
    // The depths lie on both sides of the second draw's 0.5. At 0.25 the test 0.5 < 0.25 fails and
    // red stays; at 0.75 it passes and green replaces it. If the geometry's own z of 0 were stored
    // instead, the 0.75 cases would stay red.
    const DepthCase cases[] = {
        {"texdepth of 0.25", texdepth(), 0.2f, 0.8f},
        {"texdepth of 0.75", texdepth(), 0.6f, 0.8f},
        {"texdepth with y = 0 (1)", texdepth(), 0.6f, 0.0f},
        {"texm3x2depth of 0.25", texm3x2depth(), 0.2f, 0.8f},
        {"texm3x2depth of 0.75", texm3x2depth(), 0.6f, 0.8f},
    };
    const float first[3][4] = {{-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1}};
    // The same covering triangle at z = 0.5, halfway between the two expected depths.
    const float later[3][4] = {{-1, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}, {3, -1, 0.5f, 1}};
    for (const DepthCase &k : cases) {
        SCOPED_TRACE(k.name);
        // The coordinates t0..t2 and the pixel constants c0..c2.
        const float vc[5][4] = {{}, {}, {1, 0, 0, 1}, {k.x, 0, 0, 0}, {k.y, 0, 0, 0}};
        // Five rows: two unused colours, then t0 to t2. The vertex program reads three more
        // constants for t3 to t5, but none of these pixel programs uses those coordinates.
        device->SetVertexShaderConstantF(0, &vc[0][0], 5);
        // Red for the first draw, green for the second, and the pair that texdepth divides. Both
        // programs are drawn with these constants in place.
        const float pcs[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {k.x, k.y, 0, 0}};
        device->SetPixelShaderConstantF(0, &pcs[0][0], 3);
        IDirect3DPixelShader9 *ps_ = nullptr;
        ASSERT_EQ(device->CreatePixelShader(k.t.data(), &ps_), D3D_OK);
        // Cleared to black and to depth 1 for each case, so neither the colour nor the depth of
        // the case before can decide the result.
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0, 1.0f, 0),
                  D3D_OK);
        device->SetPixelShader(ps_);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPRIMITIVETYPE(4), 1, first, sizeof first[0]), D3D_OK);
        // Must follow the first draw without a clear between them, since it tests against the
        // depth that draw left behind.
        device->SetPixelShader(second_ps);
        ASSERT_EQ(device->DrawPrimitiveUP(D3DPRIMITIVETYPE(4), 1, later, sizeof later[0]), D3D_OK);
        const std::vector<uint8_t> px = read_target(rt, D3DFMT_A8R8G8B8, W, H);
        ASSERT_GE(px.size(), size_t(W * H * 4));
        const uint8_t *p = &px[(4 * W + 4) * 4]; // B, G, R, A
        // A zero divisor counts as depth 1, so the case with y = 0 expects green; it also keeps
        // this line from dividing by zero.
        const float depth = k.y == 0 ? 1.0f : k.x / k.y;
        // Red where the second draw failed, green where it passed.
        EXPECT_EQ(p[2], depth > 0.5f ? 0 : 255) << "red";
        // Checked along with red because a pixel that neither draw reached would be black, which
        // fails one of the two comparisons in either outcome.
        EXPECT_EQ(p[1], depth > 0.5f ? 255 : 0) << "green";
        device->SetPixelShader(nullptr);
        ps_->Release();
    }
    // Depth testing is switched off and the surface detached before its release, so the device is
    // not left with depth state that refers to it.
    device->SetRenderState(D3DRENDERSTATETYPE(7), 0);
    device->SetDepthStencilSurface(nullptr);
    second_ps->Release();
    ds->Release();
    rt->Release();
}

} // namespace

namespace
{

// ps_1_1-1_3's tex divides its coordinates by one of them where the
// stage's TEXTURETRANSFORMFLAGS has PROJECTED: the COUNTn-th (w without a
// count); another stage's flag, and ps_1_4's texld, leave them alone.
TEST_F(D3D9Ps1Test, TexOfAProjectedStageDividesItsCoordinates)
{
    // One flag setting, the program drawn under it and the expected pixel from both references.
    // The twin's text is held here directly, so these rows need no entry in glsl_twins().
    struct Row {
        const char *name;
        uint32_t minor;
        DWORD flags[4]; // TEXTURETRANSFORMFLAGS of stages 0..3
        Tokens body;
        const char *twin;
        V4 want;
    };
    const V4 &t2 = coord[2];
    // Samples through stage 2 and copies the result, so only the flags of stage 2 should matter
    // for the programs that use it.
    const Tokens tex_t2 = cat({i1(TEX, {dst(T, 2)}), i1(MOV, {r(0), ts(2)})});
    // Bit 0x100 is PROJECTED and the low bits are the count. With t2 = (0.3, 0.2, 0.7, 0.35) the
    // outcomes fall in different texels: by w (0.857, 0.571) is (3, 2), by z (0.429, 0.286) is (1,
    // 1), by y (1.5, 1) clamps to (3, 3), and undivided is (1, 0). The row about another stage
    // gives stage 2 a count of 4 without the PROJECTED bit, so a count alone must not divide.
    const Row rows[] = {
        {"COUNT4 PROJECTED divides by w",
         1,
         {0, 0, 0x104, 0},
         tex_t2,
         "t1 = smp(T[2].xy / T[2].w); r0 = t1;",
         sample(t2[0] / t2[3], t2[1] / t2[3])},
        {"COUNT3 PROJECTED divides by z",
         2,
         {0, 0, 0x103, 0},
         tex_t2,
         "t1 = smp(T[2].xy / T[2].z); r0 = t1;",
         sample(t2[0] / t2[2], t2[1] / t2[2])},
        {"COUNT2 PROJECTED divides by y",
         3,
         {0, 0, 0x102, 0},
         tex_t2,
         "t1 = smp(T[2].xy / T[2].y); r0 = t1;",
         sample(t2[0] / t2[1], 1)},
        {"PROJECTED without a count divides by w",
         1,
         {0, 0, 0x100, 0},
         tex_t2,
         "t1 = smp(T[2].xy / T[2].w); r0 = t1;",
         sample(t2[0] / t2[3], t2[1] / t2[3])},
        {"another stage's PROJECTED leaves tex t2 alone",
         1,
         {0x104, 0x104, 4, 0x104},
         tex_t2,
         "t1 = smp(T[2].xy); r0 = t1;",
         sample(t2[0], t2[1])},
        {"ps_1_4 texld ignores PROJECTED",
         4,
         {0x104, 0, 0x104, 0},
         i1(TEX, {r(0), ts(2)}),
         "r0 = smp(T[2].xy);",
         sample(t2[0], t2[1])},
    };
    IDirect3DSurface9 *rt = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &rt,
                                         nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, rt), D3D_OK);
    // Four stages are enough, since these programs sample only stages 0 and 2 at most and the
    // flags are set for 0 to 3.
    IDirect3DTexture9 *tex = pattern_texture(texel_word, {0, 1, 2, 3});
    ASSERT_NE(tex, nullptr);
    ASSERT_TRUE(bind_constants_vs());
    float vc[8][4];
    memcpy(vc[0], colour, sizeof colour);
    memcpy(vc[2], coord, sizeof coord);
    // The pixel constants are not set here because the programs of the rows read only coordinates
    // and textures.
    device->SetVertexShaderConstantF(0, &vc[0][0], 8);
    std::string gl_why;
    const bool twins = gl_twin::ready(&gl_why);
    if (!twins) {
        printf("projected tex: no OpenGL reference for the twins: %s\n", gl_why.c_str());
    }
    int worst = 0, worst_twin = 0;
    for (const Row &k : rows) {
        SCOPED_TRACE(k.name);
        // Writes the flags of the four stages for each row, zeros included, so a PROJECTED bit
        // from the row before does not linger.
        for (DWORD s = 0; s < 4; s++) {
            device->SetTextureStageState(s, D3DTEXTURESTAGESTATETYPE(24), k.flags[s]);
        }
        const D3DCOLOR background = 0x20406080;
        uint8_t got[4];
        ASSERT_NO_FATAL_FAILURE(draw(k.minor, k.body, rt, background, got));
        // Zeroed because it stays unwritten when there is no OpenGL reference; the comparison
        // below is then skipped as well.
        uint8_t gl_px[4] = {};
        std::string why;
        if (twins) {
            ASSERT_TRUE(draw_twin(k.twin, background, gl_px, &why)) << why;
        }
        for (int i = 0; i < 4; i++) {
            const int wanted = int(lrintf(std::clamp(k.want[size_t(i)], 0.0f, 1.0f) * 255));
            // Recorded before the check so that the summary also counts differences that pass
            // within the allowed single step.
            worst = std::max(worst, abs(int(got[i]) - wanted));
            EXPECT_LE(abs(int(got[i]) - wanted), 1)
                << "component " << i << ": " << int(got[i]) << " want " << wanted;
            if (twins) {
                worst_twin = std::max(worst_twin, abs(int(got[i]) - int(gl_px[i])));
                EXPECT_LE(abs(int(got[i]) - int(gl_px[i])), 1)
                    << "component " << i << ": " << int(got[i]) << ", OpenGL " << int(gl_px[i]);
            }
        }
    }
    printf("projected tex: largest difference %d from the definitions, %d from the GLSL twins\n",
           worst, worst_twin);
    // Unbinds the texture from the stages it was put on, matching the list given to
    // pattern_texture, before the last references here are released.
    for (DWORD s = 0; s < 4; s++) {
        device->SetTexture(s, nullptr);
    }
    tex->Release();
    rt->Release();
}

} // namespace
