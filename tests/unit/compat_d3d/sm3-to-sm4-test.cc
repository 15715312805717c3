// The up-converter: every fixture it converts passes the DXBC check,
// compiles and gives valid SPIR-V; seeded mutations of the fixtures that
// the token check accepts and the converter converts do the same.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "compat/d3d/shaders.h"
#include "compat/d3d/sm3-to-sm4.h"
#include "sm3-fixtures.h"

using namespace zuvo_d3d;

namespace
{

// Converts T when the check accepts it; a converted program must compile
// to valid SPIR-V.  Returns whether it was converted.
bool convert_and_compile(const std::vector<uint32_t> &t, const std::string &name,
                         std::string *why_not = nullptr)
{
    // The validator fills this description of the program, and the converter and the choice of
    // stage below both use it. A stream the check rejects ends here with false and leaves why_not
    // untouched, so a caller then sees the string it passed in.
    Sm3Program p;
    if (!sm3_validate(t, &p).ok()) {
        return false;
    }
    Sm4Conversion c;
    // A refused conversion has its own contract: the container stays empty and unsupported names
    // the reason, with offset saying where. Both halves are checked, so a half-built container
    // cannot pass for a refusal.
    if (!sm3_to_sm4(t, p, &c)) {
        EXPECT_TRUE(c.container.empty());
        EXPECT_NE(c.unsupported, nullptr);
        if (why_not && c.unsupported) {
            *why_not = std::string(c.unsupported) + " at " + std::to_string(c.offset);
        }
        return false;
    }
    CompiledShader out;
    // The converted container goes through the ordinary DXBC entry point, with the stage taken
    // from the validated program rather than from the caller. The container carries nothing but
    // the conversion result, so a failure below belongs to the converter or the compiler, not to
    // the fixture's token check.
    DxbcVerdict v =
        compile_shader(c.container.data(), c.container.size(),
                       p.pixel ? ShaderStage::pixel : ShaderStage::vertex, nullptr, &out);
    // The verdict's offset counts tokens when the fault lies in the program and bytes otherwise,
    // so the message names the unit. These are EXPECTs: a program that converts but fails to
    // compile fails the test, yet still returns true and counts as converted.
    EXPECT_TRUE(v.ok()) << name << ": " << dxbc_reason_name(v.reason) << " at " << v.offset
                        << (v.in_program ? " (token)" : " (byte)");
    std::string why;
    EXPECT_TRUE(spirv_valid(out.spirv, &why)) << name << ": " << why;
    return true;
}

TEST(Sm3ToSm4, ConvertedFixturesCompileToValidSpirv)
{
    set_spirv_validation(true);
    int converted = 0, total = 0;
    std::vector<std::string> left;
    for (const Sm3Fixture &f : sm3_hand_fixtures()) {
        total++;
        std::string why;
        if (convert_and_compile(f.tokens, f.name, &why)) {
            converted++;
        } else {
            // A hand fixture that fails is reported twice: as a test failure by name, and again in
            // the list printed after the totals. The reason after the colon is empty when the
            // token check, not the converter, turned the program down.
            left.push_back(f.name + ": " + why);
            // Every hand fixture converts.
            ADD_FAILURE() << f.name << ": " << why;
        }
    }
    for (const Sm3Fixture &f : sm3_opcode_fixtures()) {
        total++;
        const bool ok = convert_and_compile(f.tokens, f.name);
        converted += ok;
        // Generated programs may stay unconverted, unless their name contains ps_1_: a failure
        // there fails the test. For the other versions a refusal just leaves the converted count
        // lower, which the bound below watches.
        EXPECT_TRUE(ok || f.name.find("ps_1_") == std::string::npos) << f.name;
    }
    printf("sm3-to-sm4: %d of %d fixtures converted\n", converted, total);
    // The SM2 and SM3 hand fixtures without flow control convert.
    EXPECT_GE(converted, 60);
    for (const std::string &n : left) {
        printf("  not converted: %s\n", n.c_str());
    }
}

// Each arithmetic opcode of vs_2_0 and ps_2_0 converts.
TEST(Sm3ToSm4, CoreOpcodesConvert)
{
    // The list mixes opcodes of both stages; slt, for instance, belongs to vertex shaders and cmp
    // to pixel shaders. An opcode therefore needs a fixture in one of the two 2_0 versions, not in
    // both.
    const char *expected[] = {"mov",  "add",  "sub",  "mad",    "mul",   "rcp",    "rsq", "dp3",
                              "dp4",  "min",  "max",  "slt",    "sge",   "exp",    "log", "frc",
                              "m4x4", "m4x3", "m3x4", "m3x3",   "m3x2",  "pow",    "crs", "abs",
                              "nrm",  "lrp",  "cmp",  "dp2add", "texld", "texkill"};
    std::vector<Sm3Fixture> fixtures = sm3_opcode_fixtures();
    for (const char *name : expected) {
        bool found = false;
        for (const Sm3Fixture &f : fixtures) {
            // The trailing space makes this match a whole opcode name: "exp " does not match a
            // fixture for expp, nor "mov " one for mova. rfind with position 0 tests for a prefix,
            // and "_2_0" in the name then picks vs_2_0 and ps_2_0 alike.
            std::string want = std::string(name) + " ";
            if (f.name.rfind(want, 0) == 0 && (f.name.find("_2_0") != std::string::npos)) {
                found = true;
                EXPECT_TRUE(convert_and_compile(f.tokens, f.name)) << f.name;
            }
        }
        // Without this an opcode whose fixtures were renamed or dropped from the table would pass
        // without a single conversion being tried.
        EXPECT_TRUE(found) << name;
    }
}

TEST(Sm3ToSm4, FuzzedFixturesThatConvertCompile)
{
    set_spirv_validation(true);
    std::vector<Sm3Fixture> all = sm3_hand_fixtures();
    for (Sm3Fixture &f : sm3_opcode_fixtures()) {
        all.push_back(std::move(f));
    }
    int converted = 0;
    for (size_t fi = 0; fi < all.size(); fi++) {
        for (uint32_t seed = 1; seed <= 16; seed++) {
            // Each fixture and seed pair gets its own generator, so a failure can be repeated from
            // the name and seed in its message. Index 2 with seed 3 gives 2 * 7919 + 3 = 15841; 16
            // seeds are far fewer than 7919, so neighbouring fixtures do not share a sequence.
            // Reordering the fixtures changes which mutations are tried.
            std::mt19937 rng(uint32_t(fi * 7919 + seed));
            std::vector<uint32_t> t = all[fi].tokens;
            // Position 0 holds the version token and is left alone, so a mutant keeps its
            // fixture's stage and version. A fixture needs at least two tokens, since the modulus
            // is its length less one.
            size_t at = 1 + rng() % (t.size() - 1);
            switch (rng() % 3) {
            case 0:
                // Flips one bit anywhere in the token: opcode, register number, flag or literal,
                // depending on what the token is.
                t[at] ^= 1u << (rng() % 32);
                break;
            case 1:
                // Replaces the low 16 bits, which hold the opcode in an instruction token, with a
                // value from 0 to 0x60 (96, breakp) and keeps the upper half. The old length and
                // control bits then meet a new opcode.
                t[at] = (t[at] & 0xffff0000u) | (rng() % 0x61);
                break;
            case 2:
                // Flips one of bits 16 to 27. In an instruction token these hold the control field
                // and the length; in a destination the write mask, result modifier and shift; in a
                // source the swizzle and the source modifier.
                t[at] ^= 1u << (16 + rng() % 12);
                break;
            }
            // Mutants that the token check or the converter refuses add 0 and are no failure. What
            // is tested is that whatever does convert also compiles to valid SPIR-V.
            converted += convert_and_compile(t, all[fi].name + " seed " + std::to_string(seed));
        }
    }
    printf("sm3-to-sm4 fuzz: %d converted\n", converted);
    // Guards against an empty pass: if nearly every mutant were refused, the loop above would have
    // checked next to nothing.
    EXPECT_GT(converted, 100);
}

} // namespace

// ---- What the converted programs compute --------------------------------------
//
// Each ps_2_0/ps_3_0 program below computes r0 from constants c0..c4 and
// writes it to oC0; it runs through the Direct3D 11 side (the same DXBC
// path) onto a 32-bit float target, and the centre pixel is compared with
// the Direct3D 9 instruction's definition computed here.

#include <math.h>

#include <map>

#include "d3d-test-util.h"
#include "dxbc-fixtures.h"
#include "gl-twin.h"

namespace
{

using namespace sm3_asm;
using V4 = std::array<float, 4>;

// Row n is the constant register cn in the pixel test. The matrix opcodes take c0 as the vector
// and c1 to c4 as rows, so five registers are needed. c0.y is negative on purpose of the rsq, log,
// abs and cmp cases, and changing a value here can alter the branch or loop count traced beside a
// program.
const V4 k[5] = {{0.5f, -0.25f, 2.0f, 0.75f},
                 {1.5f, 0.5f, -1.0f, 0.25f},
                 {0.125f, 0.75f, -0.5f, 1.0f},
                 {-2.0f, 1.0f, 0.5f, 3.0f},
                 {0.25f, -1.5f, 1.0f, 2.0f}};

// The first n components count: n = 3 gives dp3 and the m3x* rows, with w left out, and n = 4
// gives dp4 and the m4x* rows.
float dot(const V4 &a, const V4 &b, int n)
{
    float s = 0;
    for (int i = 0; i < n; i++) {
        s += a[i] * b[i];
    }
    return s;
}

// Builds an expected result one component at a time, handing f the matching components of c0, c1
// and c2. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
V4 each(float (*f)(float, float, float))
{
    V4 r;
    for (int i = 0; i < 4; i++) {
        r[i] = f(k[0][i], k[1][i], k[2][i]);
    }
    return r;
}

V4 all(float x)
{
    return {x, x, x, x};
}

// One test case. The render test wraps body in a version token, the final mov and an end token,
// draws it, and compares the pixel with want. It also looks up a GLSL twin under name, so a new
// program needs an entry of the same name in glsl_twins().
struct Program {
    const char *name;
    Tokens body; // between the version token and the final mov oC0, r0
    V4 want;
    // ps3 wins over ps21 when the version is chosen; with neither set the program is ps_2_0.
    bool ps3 = false;
    bool ps21 = false; // ps_2_x: i#, b# and flow control
    // When this is not empty the test puts a ret after main's final mov and appends these tokens,
    // so that main ends before the first label.
    Tokens subs = {};  // subroutines, after main's ret
};

// i0 = (3, 0, 1), i1 = (300, ...), i2 = (0, ...), i3 = (3, 1, 1), i4 =
// (2, 0, 2); b0 true, b1 false.
const int32_t int_constants[5][4] = {
    {3, 0, 1, 0}, {300, 0, 1, 0}, {0, 0, 1, 0}, {3, 1, 1, 0}, {2, 0, 2, 0}};
// The value 7 checks that a true boolean need not be 1: any non-zero word in the constant buffer
// has to take the branch.
const uint32_t bool_constants[2] = {7, 0};

// The leading true selects the instruction encoding of shader model 2 and later; the vertex test
// below passes false for its vs_1_1 rows. control goes to the opcode's control field, such as the
// comparison of ifc, breakc and setp: 1 is gt, 3 ge, 6 le.
Tokens op2(uint32_t o, std::initializer_list<uint32_t> p, uint32_t control = 0)
{
    return op(true, o, p, control);
}

// A predicated instruction: destination, predicate, sources.
Tokens predicated(uint32_t o, std::initializer_list<uint32_t> p)
{
    // The predicate is passed as an ordinary parameter right after the destination, so it is
    // encoded with the other operands. Bit 28 of the instruction token then marks the instruction
    // as predicated; without it the predicate would be read as the first source.
    Tokens t = op(true, o, p);
    t[0] |= 1u << 28;
    return t;
}

std::vector<Program> programs()
{
    const uint32_t r0 = dst(R, 0), c0 = src(C, 0), c1 = src(C, 1), c2 = src(C, 2);
    // A swizzle holds two bits per component, x in the lowest pair. 0x55 is 01 four times, so it
    // replicates y; 0x00 replicates x and 0xaa z. Likewise 0xe4 is the identity, and 0x1b reads as
    // wzyx.
    constexpr uint32_t X = 0x00, Y = 0x55, Z = 0xaa;
    V4 m4, m3, cross, nrm;
    for (int i = 0; i < 4; i++) {
        // Component i is the dot product of c0 with row c(1 + i), because the matrix opcodes read
        // consecutive registers from their second operand on. The three-row and two-row forms
        // below take the leading components of the same vectors.
        m4[i] = dot(k[0], k[1 + i], 4);
        m3[i] = dot(k[0], k[1 + i], 3);
    }
    // crs writes just xyz. Its program first moves c2 into r0, so the expected w is c2.w, which
    // also checks that the write mask is kept.
    cross = {k[0][1] * k[1][2] - k[0][2] * k[1][1], k[0][2] * k[1][0] - k[0][0] * k[1][2],
             k[0][0] * k[1][1] - k[0][1] * k[1][0], k[2][3]};
    // len is the reciprocal of the length. nrm measures xyz alone but scales w as well: the
    // squares add up to 0.25 + 0.0625 + 4 = 4.3125, the factor is about 0.4815, and the expected w
    // is 0.75 * 0.4815, about 0.361.
    float len = 1.0f / sqrtf(dot(k[0], k[0], 3));
    for (int i = 0; i < 4; i++) {
        nrm[i] = k[0][i] * len;
    }
    // Opcodes are given by their Direct3D 9 numbers. Cases with a partial write mask load r0 from
    // c2 first, so untouched components have known values. In the def'd case (1, -2, 3, -4)
    // swizzled to wzyx is (-4, 3, -2, 1), negated (4, -3, 2, -1). Bit 0x2000 on a source marks
    // relative addressing, and the next token names the index register. "rep 300" starts at c2 and
    // adds it 255 times, so x ends at 256 * 0.125 = 32. Of the four calls, the one on b1 is
    // skipped, which leaves three additions of c1.
    return {
        {"add", op2(2, {r0, c0, c1}), each([](float a, float b, float) { return a + b; })},
        {"sub", op2(3, {r0, c0, c1}), each([](float a, float b, float) { return a - b; })},
        {"mul", op2(5, {r0, c0, c1}), each([](float a, float b, float) { return a * b; })},
        {"mad", op2(4, {r0, c0, c1, c2}),
         each([](float a, float b, float c) { return a * b + c; })},
        {"min", op2(10, {r0, c0, c1}), each([](float a, float b, float) { return fminf(a, b); })},
        {"max", op2(11, {r0, c0, c1}), each([](float a, float b, float) { return fmaxf(a, b); })},
        {"dp3", op2(8, {r0, c0, c1}), all(dot(k[0], k[1], 3))},
        {"dp4", op2(9, {r0, c0, c1}), all(dot(k[0], k[1], 4))},
        {"frc", op2(19, {r0, c0}), each([](float a, float, float) { return a - floorf(a); })},
        {"abs", op2(35, {r0, c0}), each([](float a, float, float) { return fabsf(a); })},
        {"rcp c0.x", op2(6, {r0, src(C, 0, X)}), all(2.0f)},
        {"rsq of a negative c0.y", op2(7, {r0, src(C, 0, Y)}), all(2.0f)},
        {"exp c0.z", op2(14, {r0, src(C, 0, Z)}), all(4.0f)},
        {"log c0.y", op2(15, {r0, src(C, 0, Y)}), all(-2.0f)},
        {"pow c0.z, c1.x", op2(32, {r0, src(C, 0, Z), src(C, 1, X)}), all(powf(2.0f, 1.5f))},
        {"m4x4", op2(20, {r0, c0, c1}), m4},
        {"m3x4", op2(22, {r0, c0, c1}), m3},
        {"m4x3",
         cat({op2(1, {r0, c2}), op2(21, {dst(R, 0, 0x7), c0, c1})}),
         {m4[0], m4[1], m4[2], k[2][3]}},
        {"m3x2",
         cat({op2(1, {r0, c2}), op2(24, {dst(R, 0, 0x3), c0, c1})}),
         {m3[0], m3[1], k[2][2], k[2][3]}},
        {"crs", cat({op2(1, {r0, c2}), op2(33, {dst(R, 0, 0x7), c0, c1})}), cross},
        {"nrm", op2(36, {r0, c0}), nrm},
        {"lrp", op2(18, {r0, c0, c1, c2}),
         each([](float a, float b, float c) { return a * (b - c) + c; })},
        {"cmp", op2(88, {r0, c0, c1, c2}),
         each([](float a, float b, float c) { return a >= 0 ? b : c; })},
        {"cmp_sat", op2(88, {dst(R, 0, 0xf, 1), c0, c1, c2}),
         each([](float a, float b, float c) { return fminf(fmaxf(a >= 0 ? b : c, 0), 1); })},
        {"dp2add", op2(90, {r0, c0, c1, src(C, 2, X)}),
         all(k[0][0] * k[1][0] + k[0][1] * k[1][1] + k[2][0])},
        {"add_sat", op2(2, {dst(R, 0, 0xf, 1), c0, c1}),
         each([](float a, float b, float) { return fminf(fmaxf(a + b, 0), 1); })},
        {"def'd constant, negated and swizzled",
         cat({op2(81, {dst(C, 5), f(1), f(-2), f(3), f(-4)}), op2(1, {r0, src(C, 5, 0x1b, 1)})}),
         {4, -3, 2, -1}},
        {"dst in a source (mad r0, r0, r0, c0)",
         cat({op2(1, {r0, c1}), op2(4, {r0, src(R, 0), src(R, 0), c0})}),
         each([](float a, float b, float) { return b * b + a; })},
        {"-|c0| + c1 in ps_3_0", op2(2, {r0, src(C, 0, 0xe4, 12), c1}),
         each([](float a, float b, float) { return b - fabsf(a); }), true},
        // mov r0, c2 / sincos r0.xy, c0.z (x = cos, y = sin; z, w kept)
        {"sincos in ps_3_0",
         cat({op2(1, {r0, c2}), op2(37, {dst(R, 0, 0x3), src(C, 0, Z)})}),
         {cosf(2.0f), sinf(2.0f), k[2][2], k[2][3]},
         true},
        {"sincos in ps_2_0 with its two constants",
         cat({op2(1, {r0, c2}), op2(37, {dst(R, 0, 0x1), src(C, 0, Z), c1, c2})}),
         {cosf(2.0f), k[2][1], k[2][2], k[2][3]}},
        {"dsx of a constant", op2(91, {r0, c0}), all(0), false, true},
        // mov r0, c4 / loop aL, i3 / add r0, r0, c[aL] / endloop: c4 + c1 + c2 + c3
        {"loop aL from 1 by 1, 3 times",
         cat({op2(1, {r0, src(C, 4)}), op2(27, {src(AL, 0), src(I, 3)}),
              op2(2, {r0, src(R, 0), src(C, 0) | 0x2000, src(AL, 0, X)}), op2(29, {})}),
         {k[4][0] + k[1][0] + k[2][0] + k[3][0], k[4][1] + k[1][1] + k[2][1] + k[3][1],
          k[4][2] + k[1][2] + k[2][2] + k[3][2], k[4][3] + k[1][3] + k[2][3] + k[3][3]},
         true},
        // mov r0, c4 / loop aL, i4 / add r0, r0, c[aL + 1] / endloop: c4 + c1 + c3
        {"loop aL from 0 by 2, twice",
         cat({op2(1, {r0, src(C, 4)}), op2(27, {src(AL, 0), src(I, 4)}),
              op2(2, {r0, src(R, 0), src(C, 1) | 0x2000, src(AL, 0, X)}), op2(29, {})}),
         {k[4][0] + k[1][0] + k[3][0], k[4][1] + k[1][1] + k[3][1], k[4][2] + k[1][2] + k[3][2],
          k[4][3] + k[1][3] + k[3][3]},
         true},
        // mov r0, c0 / call l0 / call l0 / callnz l0, b1 / callnz l0, b0 ...
        // label l0 / add r0, r0, c1 / ret
        {"calls inlined",
         cat({op2(1, {r0, c0}), op2(25, {src(LABEL, 0, 0)}), op2(25, {src(LABEL, 0, 0)}),
              op2(26, {src(LABEL, 0, 0), src(B, 1, 0)}),
              op2(26, {src(LABEL, 0, 0), src(B, 0, 0)})}),
         each([](float a, float b, float) { return a + 3 * b; }), false, true,
         cat({op2(30, {src(LABEL, 0, 0)}), op2(2, {r0, src(R, 0), c1}), op2(28, {})})},
        // defi i5, 2, 0, 1, 0 / mov r0, c0 / rep i5 / add r0, r0, c1 / endrep
        {"defi overrides i5",
         cat({op2(48, {dst(I, 5), 2, 0, 1, 0}), op2(1, {r0, c0}), op2(38, {src(I, 5)}),
              op2(2, {r0, src(R, 0), c1}), op2(39, {})}),
         each([](float a, float b, float) { return a + 2 * b; }), false, true},
        // setp_gt p0, c0, c1 (false, false, true, true) / mov r0, c2 / (p0) mov r0, c0
        {"(p0) mov",
         cat({op2(94, {dst(P, 0), c0, c1}, 1), op2(1, {r0, c2}),
              predicated(1, {r0, src(P, 0), c0})}),
         {k[2][0], k[2][1], k[0][2], k[0][3]},
         false,
         true},
        // ... / (!p0) add r0, c0, c1
        {"(!p0) add",
         cat({op2(94, {dst(P, 0), c0, c1}, 1), op2(1, {r0, c2}),
              predicated(2, {r0, src(P, 0, 0xe4, 13), c0, c1})}),
         {k[0][0] + k[1][0], k[0][1] + k[1][1], k[2][2], k[2][3]},
         false,
         true},
        // ... / mov r0, c1 / if p0.z / mov r0, c0 / endif / if !p0.x / add r0, r0, c1 / endif
        {"if p0.z and if !p0.x",
         cat({op2(94, {dst(P, 0), c0, c1}, 1), op2(1, {r0, c1}), op2(40, {src(P, 0, Z)}),
              op2(1, {r0, c0}), op2(43, {}), op2(40, {src(P, 0, X, 13)}),
              op2(2, {r0, src(R, 0), c1}), op2(43, {})}),
         each([](float a, float b, float) { return a + b; }), false, true},
        // mov r0, c0.x / rep i1 / add r0, r0, c1.x / setp_gt p0.x, r0.x, c4.w
        // / breakp p0.x / endrep: 0.5, 2, 3.5 (> 2: out)
        {"breakp",
         cat({op2(1, {r0, src(C, 0, X)}), op2(38, {src(I, 1)}),
              op2(2, {r0, src(R, 0), src(C, 1, X)}),
              op2(94, {dst(P, 0, 0x1), src(R, 0, X), src(C, 4, 0xff)}, 1), op2(96, {src(P, 0, X)}),
              op2(39, {})}),
         all(3.5f), false, true},
        // if b0 / mov r0, c0 / else / mov r0, c1 / endif
        {"if on a true b0",
         cat({op2(40, {src(B, 0, 0)}), op2(1, {r0, c0}), op2(42, {}), op2(1, {r0, c1}),
              op2(43, {})}),
         k[0], false, true},
        {"if on a false b1",
         cat({op2(40, {src(B, 1, 0)}), op2(1, {r0, c0}), op2(42, {}), op2(1, {r0, c1}),
              op2(43, {})}),
         k[1], false, true},
        // mov r0, c0 / rep i0 / add r0, r0, c1 / endrep
        {"rep 3",
         cat({op2(1, {r0, c0}), op2(38, {src(I, 0)}), op2(2, {r0, src(R, 0), c1}), op2(39, {})}),
         each([](float a, float b, float) { return a + 3 * b; }), false, true},
        {"rep 300 runs 255 times",
         cat({op2(1, {r0, c2}), op2(38, {src(I, 1)}), op2(2, {r0, src(R, 0), src(C, 2)}),
              op2(39, {})}),
         each([](float, float, float c) { return 256 * c; }), false, true},
        {"rep 0 runs no time",
         cat({op2(1, {r0, c0}), op2(38, {src(I, 2)}), op2(1, {r0, c1}), op2(39, {})}), k[0], false,
         true},
        // mov r0, c0.x / rep i1 / add r0, r0, c1.x / breakc_ge r0.x, c3.z / endrep
        // (0.5 + 1.5 = 2 >= 0.5 at the first pass)
        {"breakc_ge",
         cat({op2(1, {r0, src(C, 0, X)}), op2(38, {src(I, 1)}),
              op2(2, {r0, src(R, 0), src(C, 1, X)}), op2(45, {src(R, 0, X), src(C, 3, Z)}, 3),
              op2(39, {})}),
         all(0.5f + 1.5f), false, true},
        // mov r0, c2.x / rep i1 / add r0, r0, c2.y / ifc_gt r0.x, c4.z / break
        // / endif / endrep (0.125 + 0.75 + 0.75 > 1 at the second pass)
        {"break in an ifc_gt",
         cat({op2(1, {r0, src(C, 2, X)}), op2(38, {src(I, 1)}),
              op2(2, {r0, src(R, 0), src(C, 2, Y)}), op2(41, {src(R, 0, X), src(C, 4, Z)}, 1),
              op2(44, {}), op2(43, {}), op2(39, {})}),
         all(0.125f + 2 * 0.75f), false, true},
        // mov r0, c1 / ifc_le c0.x, c0.y / mov r0, c0 / endif (0.5 <= -0.25 is false)
        {"ifc_le false",
         cat({op2(1, {r0, c1}), op2(41, {src(C, 0, X), src(C, 0, Y)}, 6), op2(1, {r0, c0}),
              op2(43, {})}),
         k[1], false, true},
    };
}

// The GLSL twin of each program: the statements of main() computing r0
// from the constants c[], the integer constants i[] (x count, y start, z
// step) and the boolean constants b[], drawn by plain OpenGL.
const std::map<std::string, std::string> &glsl_twins()
{
    // Keys must equal the Program names exactly. Each rep twin that reads its count from i[]
    // applies the cap of 255 itself, so i1 = 300 loops 255 times. abs stands inside inversesqrt,
    // log2 and pow because Direct3D 9 uses the magnitude while GLSL leaves negative input
    // undefined. Values set by def or defi are written as literals, since the uniforms hold just
    // the application's constants.
    static const std::map<std::string, std::string> twins = {
        {"add", "r0 = c[0] + c[1];"},
        {"sub", "r0 = c[0] - c[1];"},
        {"mul", "r0 = c[0] * c[1];"},
        {"mad", "r0 = c[0] * c[1] + c[2];"},
        {"min", "r0 = min(c[0], c[1]);"},
        {"max", "r0 = max(c[0], c[1]);"},
        {"dp3", "r0 = vec4(dot(c[0].xyz, c[1].xyz));"},
        {"dp4", "r0 = vec4(dot(c[0], c[1]));"},
        {"frc", "r0 = fract(c[0]);"},
        {"abs", "r0 = abs(c[0]);"},
        {"rcp c0.x", "r0 = vec4(1.0 / c[0].x);"},
        {"rsq of a negative c0.y", "r0 = vec4(inversesqrt(abs(c[0].y)));"},
        {"exp c0.z", "r0 = vec4(exp2(c[0].z));"},
        {"log c0.y", "r0 = vec4(log2(abs(c[0].y)));"},
        {"pow c0.z, c1.x", "r0 = vec4(pow(abs(c[0].z), c[1].x));"},
        {"m4x4", "r0 = vec4(dot(c[0], c[1]), dot(c[0], c[2]), dot(c[0], c[3]), dot(c[0], c[4]));"},
        {"m3x4", "r0 = vec4(dot(c[0].xyz, c[1].xyz), dot(c[0].xyz, c[2].xyz), "
                 "dot(c[0].xyz, c[3].xyz), dot(c[0].xyz, c[4].xyz));"},
        {"m4x3", "r0 = c[2]; r0.xyz = vec3(dot(c[0], c[1]), dot(c[0], c[2]), dot(c[0], c[3]));"},
        {"m3x2", "r0 = c[2]; r0.xy = vec2(dot(c[0].xyz, c[1].xyz), dot(c[0].xyz, c[2].xyz));"},
        {"crs", "r0 = c[2]; r0.xyz = cross(c[0].xyz, c[1].xyz);"},
        {"nrm", "r0 = c[0] * inversesqrt(dot(c[0].xyz, c[0].xyz));"},
        {"lrp", "r0 = mix(c[2], c[1], c[0]);"},
        {"cmp", "r0 = mix(c[2], c[1], vec4(greaterThanEqual(c[0], vec4(0.0))));"},
        {"cmp_sat",
         "r0 = clamp(mix(c[2], c[1], vec4(greaterThanEqual(c[0], vec4(0.0)))), 0.0, 1.0);"},
        {"dp2add", "r0 = vec4(dot(c[0].xy, c[1].xy) + c[2].x);"},
        {"add_sat", "r0 = clamp(c[0] + c[1], 0.0, 1.0);"},
        {"def'd constant, negated and swizzled", "r0 = -vec4(1.0, -2.0, 3.0, -4.0).wzyx;"},
        {"dst in a source (mad r0, r0, r0, c0)", "r0 = c[1]; r0 = r0 * r0 + c[0];"},
        {"-|c0| + c1 in ps_3_0", "r0 = -abs(c[0]) + c[1];"},
        {"sincos in ps_3_0", "r0 = c[2]; r0.xy = vec2(cos(c[0].z), sin(c[0].z));"},
        {"sincos in ps_2_0 with its two constants", "r0 = c[2]; r0.x = cos(c[0].z);"},
        {"dsx of a constant", "r0 = dFdx(c[0]);"},
        {"loop aL from 1 by 1, 3 times", "r0 = c[4]; int aL = i[3].y; for (int n = 0; n < i[3].x; "
                                         "n++) { r0 += c[aL]; aL += i[3].z; }"},
        {"loop aL from 0 by 2, twice",
         "r0 = c[4]; int aL = i[4].y; for (int n = 0; n < i[4].x; n++) { r0 += c[aL + 1]; "
         "aL += i[4].z; }"},
        {"calls inlined",
         "r0 = c[0]; r0 += c[1]; r0 += c[1]; if (b[1]) r0 += c[1]; if (b[0]) r0 += c[1];"},
        {"defi overrides i5", "r0 = c[0]; for (int n = 0; n < 2; n++) r0 += c[1];"},
        {"(p0) mov", "bvec4 p = greaterThan(c[0], c[1]); r0 = mix(c[2], c[0], vec4(p));"},
        {"(!p0) add", "bvec4 p = greaterThan(c[0], c[1]); r0 = mix(c[0] + c[1], c[2], vec4(p));"},
        {"if p0.z and if !p0.x",
         "bvec4 p = greaterThan(c[0], c[1]); r0 = c[1]; if (p.z) r0 = c[0]; if (!p.x) r0 += c[1];"},
        {"breakp", "r0 = c[0].xxxx; for (int n = 0; n < min(i[1].x, 255); n++) { r0 += c[1].xxxx; "
                   "if (r0.x > c[4].w) break; }"},
        {"if on a true b0", "if (b[0]) r0 = c[0]; else r0 = c[1];"},
        {"if on a false b1", "if (b[1]) r0 = c[0]; else r0 = c[1];"},
        {"rep 3", "r0 = c[0]; for (int n = 0; n < min(i[0].x, 255); n++) r0 += c[1];"},
        {"rep 300 runs 255 times",
         "r0 = c[2]; for (int n = 0; n < min(i[1].x, 255); n++) r0 += c[2];"},
        {"rep 0 runs no time", "r0 = c[0]; for (int n = 0; n < min(i[2].x, 255); n++) r0 = c[1];"},
        {"breakc_ge",
         "r0 = c[0].xxxx; for (int n = 0; n < min(i[1].x, 255); n++) { r0 += c[1].xxxx; "
         "if (r0.x >= c[3].z) break; }"},
        {"break in an ifc_gt",
         "r0 = c[2].xxxx; for (int n = 0; n < min(i[1].x, 255); n++) { r0 += c[2].yyyy; "
         "if (r0.x > c[4].z) break; }"},
        {"ifc_le false", "r0 = c[1]; if (c[0].x <= c[0].y) r0 = c[0];"},
    };
    return twins;
}

// The twin of NAME in TWINS drawn by plain OpenGL into OUT, with the
// float constants C (COUNT of them); false with WHY.
bool draw_twin(const std::map<std::string, std::string> &twins, const std::string &name,
               const float *c, int count, float out[4], std::string *why)
{
    auto twin = twins.find(name);
    // A missing twin counts as an error, not as a skip: the callers assert on the result, so a
    // program added without its twin is noticed wherever OpenGL is available.
    if (twin == twins.end()) {
        *why = "no GLSL twin";
        return false;
    }
    // The constant array is sized by the caller, 5 registers for the pixel programs and 10 for the
    // vertex ones. GLSL 1.30 gives the integer vectors and loops the twins use. The twin's
    // statements are pasted into main() after r0 is zeroed, so they may declare locals but must
    // leave the result in r0.
    const std::string fragment = "#version 130\n"
                                 "uniform vec4 c[" +
                                 std::to_string(count) +
                                 "];\n"
                                 "uniform ivec4 i[5];\n"
                                 "uniform bool b[2];\n"
                                 "void main()\n"
                                 "{\n"
                                 "    vec4 r0 = vec4(0.0);\n    " +
                                 twin->second + "\n    gl_FragColor = r0;\n}\n";
    // The raw constants are turned into 0 or 1 here, so the twin sees b0 = 7 as plain true.
    int32_t bools[2] = {int32_t(bool_constants[0] != 0), int32_t(bool_constants[1] != 0)};
    // Each entry points at the first element of a flattened array and gives the number of array
    // elements, not of scalars: 5 for the ivec4 array means 20 integers. The pointers refer to
    // locals and to the caller's data, which outlive the draw below.
    const std::vector<gl_twin::Uniform> uniforms = {
        {gl_twin::Uniform::vec4, "c", c, count},
        {gl_twin::Uniform::ivec4, "i", &int_constants[0][0], 5},
        {gl_twin::Uniform::boolean, "b", bools, 2},
    };
    // The twins sample no texture, so a blank 4x4 image fills that parameter.
    const uint32_t texels[16] = {};
    const float clear[4] = {};
    return gl_twin::draw(fragment, uniforms, texels, clear, 4, 4, out, why);
}

// The vertex instructions' twins (computed where GLSL can read the same
// constants; the value is the same in every pixel).
const std::map<std::string, std::string> &vertex_twins()
{
    // The middle term is y to the power w, with w clamped to Direct3D 9's range, and it is 0
    // unless both x and y are positive. For (0.5, 0.8, 0, 2) the result is (1, 0.5, 0.64, 1). It
    // must be defined before the map, whose first three entries append it.
    static const std::string lit = "r0 = vec4(1.0, max(s.x, 0.0), s.x > 0.0 && s.y > 0.0 ? "
                                   "pow(s.y, clamp(s.w, -127.9961, 127.9961)) : 0.0, 1.0);";
    // c[9].w is 2.5 for expp and -6 for logp; the caller sets it by row name. logp works on the
    // magnitude: log2(6) is about 2.585, its floor 2, and 6 / 4 = 1.5 the mantissa. mova rounds to
    // nearest, hence floor(x + 0.5), while the vs_1_1 mov to a0 rounds down: 1.5 gives 2 in the
    // first and 1 in the second. The c30 twin tests the index itself, as the def'd value is not in
    // c[].
    static const std::map<std::string, std::string> twins = {
        {"lit", "vec4 s = c[5]; " + lit},
        {"lit with x <= 0", "vec4 s = c[6]; " + lit},
        {"lit with y <= 0", "vec4 s = c[7]; " + lit},
        {"dst", "r0 = vec4(1.0, c[0].y * c[1].y, c[0].z, c[1].w);"},
        {"sgn", "r0 = sign(c[0]);"},
        {"sgn of zeros", "r0 = sign(c[8]);"},
        {"expp in vs_2_0", "r0 = vec4(exp2(c[0].z));"},
        {"expp in vs_1_1",
         "float w = c[9].w; r0 = vec4(exp2(floor(w)), w - floor(w), exp2(w), 1.0);"},
        {"logp in vs_1_1", "float w = abs(c[9].w), e = floor(log2(w)); "
                           "r0 = vec4(e, w / exp2(e), log2(w), 1.0);"},
        {"mova and c[a0.x + 3]", "int a = int(floor(c[0].z + 0.5)); r0 = c[a + 3];"},
        {"mova rounds to nearest", "int a = int(floor(c[1].x + 0.5)); r0 = c[a + 4];"},
        {"vs_1_1 mov a0.x and c[a0.x + 4]", "int a = int(floor(c[1].x)); r0 = c[a + 4];"},
        {"c[a0.x + 28] naming a def'd c30", "int a = int(floor(c[0].z + 0.5)); "
                                            "r0 = a + 28 == 30 ? vec4(0.25, -0.5, 8.0, 3.0) : "
                                            "vec4(0.0);"},
        {"-c[a0.x + 3].yxwz beside a def'd c30",
         "int a = int(floor(c[0].z + 0.5)); r0 = -c[a + 3].yxwz;"},
    };
    return twins;
}

// The centre pixel of a 4x4 float target against WANT: the largest
// relative difference (checked to be within 1e-5).
float centre_error(const std::vector<uint8_t> &target, const V4 &want, const char *name)
{
    float px[4], worst = 0;
    // A pixel takes 16 bytes, so this reads pixel 5, which is (1, 1) in rows of four. The data
    // must be tightly packed and four pixels wide.
    memcpy(px, target.data() + 16 * 5, 16);
    for (int i = 0; i < 4; i++) {
        // The divisor is at least 1, so small expected values are compared by absolute difference
        // and an expected 0 causes no division by zero. An expected 32 allows a difference of
        // 3.2e-4. A NaN fails the comparison, but fmaxf leaves it out of the returned maximum.
        float err = fabsf(px[i] - want[i]) / fmaxf(1.0f, fabsf(want[i]));
        worst = fmaxf(worst, err);
        EXPECT_LE(err, 1e-5f) << name << " component " << i << ": " << px[i] << " want " << want[i];
    }
    return worst;
}

TEST_F(D3D11Test, UpConvertedProgramsComputeTheDirect3D9Results)
{
    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *unused = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &unused));
    // Just the vertex half of the pair is wanted; each converted program brings its own pixel
    // shader.
    unused->Release();
    ID3D11InputLayout *layout = nullptr;
    ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
    // One oversized triangle: its corners at -1 and 3 enclose the whole clip square, so every
    // pixel of the target is covered without an inner edge.
    const Vertex tri[3] = {{{-1, -1, 0, 1}, {}}, {{-1, 3, 0, 1}, {}}, {{3, -1, 0, 1}, {}}};
    D3D11_BUFFER_DESC bd = {sizeof(tri), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {tri, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    // Register cn lies at byte 16 * n, and 224 is the number of float constants in ps_3_0. The
    // registers from c5 on stay zero.
    float constants[224][4] = {};
    for (int i = 0; i < 5; i++) {
        memcpy(constants[i], k[i].data(), 16);
    }
    bd = {sizeof(constants), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    init.pSysMem = constants;
    ID3D11Buffer *cb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb), S_OK);
    // The integer registers i0 to i15 take rows 0 to 15 and the booleans follow from row 16, one
    // row each with the value in x. This is the layout the converted shaders read from buffer slot
    // 2, so b1 is found at row 17.
    uint32_t ints_bools[32][4] = {};
    memcpy(ints_bools, int_constants, sizeof int_constants);
    for (int i = 0; i < 2; i++) {
        ints_bools[16 + i][0] = bool_constants[i];
    }
    bd.ByteWidth = sizeof ints_bools;
    init.pSysMem = ints_bools;
    ID3D11Buffer *cb2 = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb2), S_OK);
    // A float target keeps results outside 0 to 1, such as -4 or 32, as they are; a normalized
    // format would clamp them and hide differences.
    const DXGI_FORMAT format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    ID3D11Texture2D *rt = texture(format, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    float worst = 0, worst_twin = 0;
    std::string gl_why;
    // Without an OpenGL reference the test still compares with the computed definitions and just
    // leaves the twins out.
    const bool twins = gl_twin::ready(&gl_why);
    if (!twins) {
        printf("up-converted programs: no OpenGL reference for the twins: %s\n", gl_why.c_str());
    }
    // Each shader is released after its draw: the next one is often made at
    // its address, and must still draw with a pipeline of its own.
    for (const Program &p : programs()) {
        // The tokens are put together in the order a Direct3D 9 program needs: version, body, the
        // mov to oC0, then a ret and the subroutines if there are any, and the end token.
        Tokens t = cat({{p.ps3    ? ps(3, 0)
                         : p.ps21 ? ps(2, 1)
                                  : ps(2, 0)},
                        p.body,
                        op2(1, {dst(OC, 0), src(R, 0)}),
                        p.subs.empty() ? Tokens{} : cat({op2(28, {}), p.subs}),
                        {end_token}});
        Sm3Program prog;
        Sm3Verdict v = sm3_validate(t, &prog);
        ASSERT_TRUE(v.ok()) << p.name << ": " << sm3_reason_name(v.reason) << " at " << v.offset;
        Sm4Conversion c;
        ASSERT_TRUE(sm3_to_sm4(t, prog, &c)) << p.name << ": " << c.unsupported;
        ID3D11PixelShader *shader = nullptr;
        ASSERT_EQ(
            device->CreatePixelShader(c.container.data(), c.container.size(), nullptr, &shader),
            S_OK)
            << p.name;
        // The triangle covers the whole target, so each draw replaces the previous program's
        // pixels and no clear is needed in between.
        bind_scene(context, layout, vb, sizeof(Vertex), vs, shader, rtv, 4, 4);
        // The converted pixel shader finds its float constants in slot 0 and its integers and
        // booleans in slot 2.
        context->PSSetConstantBuffers(0, 1, &cb);
        context->PSSetConstantBuffers(2, 1, &cb2);
        context->Draw(3, 0);
        const std::vector<uint8_t> got = read_texture(rt, format, 4, 4, 16);
        worst = fmaxf(worst, centre_error(got, p.want, p.name));
        if (twins) {
            V4 gl_px;
            std::string why;
            ASSERT_TRUE(draw_twin(glsl_twins(), p.name, k[0].data(), 5, gl_px.data(), &why))
                << p.name << ": " << why;
            // The twin is compared with the drawn pixel, not with p.want, so the converter's
            // output is held against two results reached independently.
            worst_twin = fmaxf(worst_twin, centre_error(got, gl_px, p.name));
        }
        // Unbinding comes first so that the context keeps no hold on the shader and Release can
        // return 0, which is asserted. A count above 0 would mean that something still refers to
        // it, and its address could not be reused by the next shader.
        context->PSSetShader(nullptr, nullptr, 0);
        EXPECT_EQ(shader->Release(), 0u) << p.name;
    }
    printf("up-converted programs: largest relative difference %g from the definitions, %g from "
           "the GLSL twins\n",
           double(worst), double(worst_twin));
    // Drops the context's bindings before the objects are released one by one.
    context->ClearState();
    cb->Release();
    cb2->Release();
    vb->Release();
    layout->Release();
    vs->Release();
    rtv->Release();
    rt->Release();
}

} // namespace

namespace
{

// A converted program as a Direct3D 11 shader of its stage.
std::vector<uint8_t> converted(const Tokens &t)
{
    Sm3Program p;
    // EXPECT is used because an ASSERT cannot return from a function with a result. After a
    // refused conversion the caller gets an empty container and has to cope with it.
    EXPECT_TRUE(sm3_validate(t, &p).ok());
    Sm4Conversion c;
    EXPECT_TRUE(sm3_to_sm4(t, p, &c)) << (c.unsupported ? c.unsupported : "");
    return c.container;
}

// Direct3D 9 puts pixel centres at integer coordinates: a triangle with
// vertices on pixel corners (1,1), (5,1), (1,5) of an 8x8 target covers
// the pixels whose integer point it contains by the top-left rule (x >= 1,
// y >= 1, x + y < 6), ten of them.  The converted vertex shader moves the
// position by the viewport's half-pixel offset from cb1[0] (half a pixel
// right and down: +1/width, -1/height in clip space); with a zero
// offset the same triangle covers the pixels whose centre (x + 0.5,
// y + 0.5) it contains, as later Direct3D and Vulkan sample, six of them.
TEST_F(D3D11Test, UpConvertedVertexShaderKeepsDirect3D9PixelCentres)
{
    using namespace sm3_asm;
    const uint32_t W = 8, H = 8;
    // vs_2_0 / dcl_position v0 / mov oPos, v0
    std::vector<uint8_t> vsc = converted(cat({{vs(2, 0)},
                                              op(true, 31, {usage(0), dst(V, 0)}),
                                              op(true, 1, {dst(RASTOUT, 0), src(V, 0)}),
                                              {end_token}}));
    // ps_2_0 / def c0, 1, 0.5, 0.25, 1 / mov oC0, c0
    std::vector<uint8_t> psc =
        converted(cat({{ps(2, 0)},
                       op(true, 81, {dst(C, 0), f(1), f(0.5f), f(0.25f), f(1)}),
                       op(true, 1, {dst(OC, 0), src(C, 0)}),
                       {end_token}}));
    // The trailing underscores keep these apart from the vs() and ps() helpers of sm3_asm, which
    // locals of the same name would hide.
    ID3D11VertexShader *vs_ = nullptr;
    ID3D11PixelShader *ps_ = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs_), S_OK);
    ASSERT_EQ(device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps_), S_OK);
    const D3D11_INPUT_ELEMENT_DESC els[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout *layout = nullptr;
    // The layout is matched against the input signature in the converted container, so this also
    // checks that dcl_position v0 comes out as the semantic POSITION 0.
    ASSERT_EQ(device->CreateInputLayout(els, 1, vsc.data(), vsc.size(), &layout), S_OK);
    // Maps pixel corners to clip space, with y turned over because rows count downwards: corner
    // (1, 1) of the 8x8 target becomes (2/8 - 1, 1 - 2/8) = (-0.75, 0.75).
    auto clip = [&](float px, float py) {
        return std::array<float, 4>{2 * px / W - 1, 1 - 2 * py / H, 0, 1};
    };
    // The corners run clockwise on the screen, which is front-facing under Direct3D 11's default
    // rasterizer state.
    const std::array<float, 4> tri[3] = {clip(1, 1), clip(5, 1), clip(1, 5)};
    D3D11_BUFFER_DESC bd = {sizeof(tri), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {tri, 0, 0};
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    ID3D11Texture2D *rt =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, H, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);

    // covered gives the rule for each pixel and pixels the total worked out by hand, so a mistake
    // in the rule would show in the total. With x and y from 1 and x + y < 6 the columns hold 4 +
    // 3 + 2 + 1 = 10 pixels; with x + y < 5 they hold 3 + 2 + 1 = 6. Pixels whose sample point
    // lies exactly on the slanted edge are left out by the top-left rule.
    struct Case {
        const char *name;
        float offset[4];
        bool (*covered)(int x, int y);
        int pixels;
    } cases[] = {
        {"Direct3D 9 centres",
         {1.0f / W, -1.0f / H, 0, 0},
         [](int x, int y) { return x >= 1 && y >= 1 && x + y < 6; },
         10},
        {"no offset", {0, 0, 0, 0}, [](int x, int y) { return x >= 1 && y >= 1 && x + y < 5; }, 6},
    };
    for (const Case &c : cases) {
        // Each case gets a buffer of its own with a single four-float register, 16 bytes being the
        // smallest size a constant buffer can have.
        bd = {16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        init.pSysMem = c.offset;
        ID3D11Buffer *cb = nullptr;
        ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb), S_OK);
        const float black[4] = {0, 0, 0, 0};
        // The clear is needed here: the second case covers fewer pixels, and those lit by the
        // first would otherwise still be counted.
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, 16, vs_, ps_, rtv, float(W), float(H));
        // Slot 1 of the vertex stage is where the converted shader reads the half-pixel offset.
        // One clip unit is half the target, so 1/8 on a width of 8 moves the triangle by half a
        // pixel.
        context->VSSetConstantBuffers(1, 1, &cb);
        context->Draw(3, 0);
        std::vector<uint8_t> got = read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
        int lit = 0;
        for (int y = 0; y < int(H); y++) {
            std::string row;
            for (int x = 0; x < int(W); x++) {
                // The pixel shader writes red as 1, which is 255 in this format, over a black
                // background, so the red byte alone tells covered from uncovered. Pixels are four
                // bytes each in rows of W.
                bool on = got[(y * W + x) * 4] == 255;
                lit += on;
                row += on ? '#' : '.';
                EXPECT_EQ(on, c.covered(x, y)) << c.name << " pixel " << x << "," << y;
            }
            printf("%s  %s\n", row.c_str(), y == 0 ? c.name : "");
        }
        EXPECT_EQ(lit, c.pixels) << c.name;
        // Unbinds the buffer before it is released; bind_scene sets the scene up again for the
        // next case.
        context->ClearState();
        cb->Release();
    }
    vb->Release();
    layout->Release();
    vs_->Release();
    ps_->Release();
    rtv->Release();
    rt->Release();
}

} // namespace

namespace
{

// Vertex-shader instructions: each program computes r0 from constants and
// writes it to oD0, which the fixtures' colour pixel shader writes out.
TEST_F(D3D11Test, UpConvertedVertexInstructionsComputeTheDirect3D9Results)
{
    using namespace sm3_asm;
    // c0 and c1 feed the arithmetic and the address register. c5 to c7 are the lit inputs: both
    // positive, x negative, y negative. They also serve as distinct targets for relative
    // addressing, so an index that is off by one reads a different value. c8 mixes zeros with both
    // signs for sgn.
    const V4 kv[10] = {{0.5f, -0.25f, 2.0f, 0.75f},
                       {1.5f, 0.5f, -1.0f, 0.25f},
                       {0, 0, 0, 0},
                       {0, 0, 0, 0},
                       {0, 0, 0, 0},
                       {0.5f, 0.8f, 0, 2},
                       {-1, 0.8f, 0, 2},
                       {0.5f, -0.3f, 0, 2},
                       {0, -3, 5, 0},
                       {0, 0, 0, -6}};
    // sm1 selects vs_1_1 instead of vs_2_0, for both the version token and the encoding of each
    // instruction. name is the key into vertex_twins(), and a name containing "logp" also selects
    // the second constant buffer.
    struct Row {
        const char *name;
        bool sm1;
        Tokens body;
        V4 want;
    };
    const uint32_t r0 = dst(R, 0);
    // op() takes true for the shader model 2 encoding, hence the negation of sm1.
    auto o = [](bool sm1, uint32_t opcode, std::initializer_list<uint32_t> p) {
        return op(!sm1, opcode, p);
    };
    // dst gives (1, -0.25 * 0.5, c0.z, c1.w). sgn names r1 and r2 because its vs_2_0 form takes
    // two scratch registers. In vs_1_1 a relative source has no index token, as a0.x is implied.
    // For the def'd c30 the index is 2 + 28 = 30; the buffer holds zeros there, so the right
    // answer can come just from the def. The last row reads c5 = (0.5, 0.8, 0, 2) as yxwz, (0.8,
    // 0.5, 2, 0), and negates it.
    const Row rows[] = {
        {"lit", false, o(false, 16, {r0, src(C, 5)}), {1, 0.5f, 0.64f, 1}},
        {"lit with x <= 0", false, o(false, 16, {r0, src(C, 6)}), {1, 0, 0, 1}},
        {"lit with y <= 0", false, o(false, 16, {r0, src(C, 7)}), {1, 0.5f, 0, 1}},
        {"dst", false, o(false, 17, {r0, src(C, 0), src(C, 1)}), {1, -0.125f, 2.0f, 0.25f}},
        {"sgn", false, o(false, 34, {r0, src(C, 0), src(R, 1), src(R, 2)}), {1, -1, 1, 1}},
        {"sgn of zeros", false, o(false, 34, {r0, src(C, 8), src(R, 1), src(R, 2)}), {0, -1, 1, 0}},
        {"expp in vs_2_0", false, o(false, 78, {r0, src(C, 0, 0xaa)}), {4, 4, 4, 4}},
        {"expp in vs_1_1", true, o(true, 78, {r0, src(C, 9)}), {4, 0.5f, 5.656854f, 1}},
        {"logp in vs_1_1", true, o(true, 79, {r0, src(C, 9)}), {2, 1.5f, 2.5849625f, 1}},
        // mova a0.x, c0.z (2) / mov r0, c[a0.x + 3]
        {"mova and c[a0.x + 3]", false,
         cat({o(false, 46, {dst(A, 0, 0x1), src(C, 0, 0xaa)}),
              o(false, 1, {r0, src(C, 3) | 0x2000, src(A, 0, 0x00)})}),
         kv[5]},
        // mova a0.y, c1.x (1.5 rounds to 2) / mov r0, c[a0.y + 4]
        {"mova rounds to nearest", false,
         cat({o(false, 46, {dst(A, 0, 0x2), src(C, 1, 0x00)}),
              o(false, 1, {r0, src(C, 4) | 0x2000, src(A, 0, 0x55)})}),
         kv[6]},
        // vs_1_1: mov a0.x, c1.x (1.5 rounds down to 1) / mov r0, c[a0.x + 4]
        {"vs_1_1 mov a0.x and c[a0.x + 4]", true,
         cat({o(true, 1, {dst(A, 0, 0x1), src(C, 1, 0x00)}), o(true, 1, {r0, src(C, 4) | 0x2000})}),
         kv[5]},
        // def c30, 0.25, -0.5, 8, 3 / mova a0.x, c0.z (2) / mov r0, c[a0.x + 28]
        {"c[a0.x + 28] naming a def'd c30",
         false,
         cat({o(false, 81, {dst(C, 30), f(0.25f), f(-0.5f), f(8), f(3)}),
              o(false, 46, {dst(A, 0, 0x1), src(C, 0, 0xaa)}),
              o(false, 1, {r0, src(C, 28) | 0x2000, src(A, 0, 0x00)})}),
         {0.25f, -0.5f, 8, 3}},
        // def c30, ... / mova a0.x, c0.z / mov r0, -c[a0.x + 3].yxwz
        {"-c[a0.x + 3].yxwz beside a def'd c30",
         false,
         cat({o(false, 81, {dst(C, 30), f(0.25f), f(-0.5f), f(8), f(3)}),
              o(false, 46, {dst(A, 0, 0x1), src(C, 0, 0xaa)}),
              o(false, 1, {r0, src(C, 3, 0xb1, 1) | 0x2000, src(A, 0, 0x00)})}),
         {-0.8f, -0.5f, -2, 0}},
    };
    ID3D11VertexShader *unused_vs = nullptr;
    ID3D11PixelShader *colour = nullptr;
    ASSERT_NO_FATAL_FAILURE(passthrough(device, &unused_vs, &colour));
    unused_vs->Release();
    float constants[256][4] = {};
    for (int i = 0; i < 10; i++) {
        memcpy(constants[i], kv[i].data(), 16);
    }
    // c9 for expp: w = 2.5.
    constants[9][3] = 2.5f;
    D3D11_BUFFER_DESC bd = {
        sizeof(constants), D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {constants, 0, 0};
    ID3D11Buffer *cb = nullptr, *zero = nullptr, *cb_logp = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb), S_OK);
    // CreateBuffer has copied the first version, so the same array can be changed and used for the
    // logp buffer. From here on the array holds -6.
    constants[9][3] = -6.0f;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &cb_logp), S_OK);
    // The converted vertex shaders add the offset in slot 1 to the position, and zeros leave the
    // triangle where it is.
    const float zeros[4] = {};
    bd.ByteWidth = 16;
    init.pSysMem = zeros;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &zero), S_OK);
    const std::array<float, 4> tri[3] = {{-1, -1, 0, 1}, {-1, 3, 0, 1}, {3, -1, 0, 1}};
    bd = {sizeof(tri), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    init.pSysMem = tri;
    ID3D11Buffer *vb = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
    const DXGI_FORMAT format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    ID3D11Texture2D *rt = texture(format, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(rt, nullptr);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
    // Shaders and layouts stay alive until the end, unlike in the pixel test, which releases each
    // shader so that addresses are reused.
    std::vector<IUnknown *> keep; // no two shaders share an address
    float worst = 0, worst_twin = 0;
    std::string gl_why;
    const bool twins = gl_twin::ready(&gl_why);
    for (const Row &r : rows) {
        // The shader passes the position through and writes r0 to oD0. The value depends on
        // constants alone, so the three vertices agree and interpolation gives the same colour in
        // every pixel.
        Tokens t = cat({{r.sm1 ? vs(1, 1) : vs(2, 0)},
                        op(!r.sm1, 31, {usage(0), dst(V, 0)}),
                        op(!r.sm1, 1, {dst(RASTOUT, 0), src(V, 0)}),
                        r.body,
                        op(!r.sm1, 1, {dst(ATTROUT, 0), src(R, 0)}),
                        {end_token}});
        std::vector<uint8_t> c = converted(t);
        // converted() reports a refusal without stopping the test, so the empty container is
        // caught here, before a shader is made from it.
        ASSERT_FALSE(c.empty()) << r.name;
        ID3D11VertexShader *shader = nullptr;
        ASSERT_EQ(device->CreateVertexShader(c.data(), c.size(), nullptr, &shader), S_OK) << r.name;
        keep.push_back(shader);
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        ID3D11InputLayout *layout = nullptr;
        ASSERT_EQ(device->CreateInputLayout(els, 1, c.data(), c.size(), &layout), S_OK);
        keep.push_back(layout);
        bind_scene(context, layout, vb, 16, shader, colour, rtv, 4, 4);
        // The two buffers fill slots 0 and 1 in one call: the float constants, with c9.w at -6 for
        // the logp row and 2.5 for the others, and the zero offset.
        ID3D11Buffer *const bufs[2] = {strstr(r.name, "logp") ? cb_logp : cb, zero};
        context->VSSetConstantBuffers(0, 2, bufs);
        context->Draw(3, 0);
        const std::vector<uint8_t> got = read_texture(rt, format, 4, 4, 16);
        worst = fmaxf(worst, centre_error(got, r.want, r.name));
        if (twins) {
            V4 gl_px;
            std::string why;
            float twin_constants[10][4];
            // Copies the first ten registers, which is as many as the twins declare. c9.w is then
            // set for either case, because the source array was left at the logp value.
            memcpy(twin_constants, constants, sizeof twin_constants);
            twin_constants[9][3] = strstr(r.name, "logp") ? -6.0f : 2.5f;
            ASSERT_TRUE(
                draw_twin(vertex_twins(), r.name, &twin_constants[0][0], 10, gl_px.data(), &why))
                << r.name << ": " << why;
            worst_twin = fmaxf(worst_twin, centre_error(got, gl_px, r.name));
        }
    }
    printf("up-converted vertex instructions: largest relative difference %g from the "
           "definitions, %g from the GLSL twins\n",
           double(worst), double(worst_twin));
    // The bindings go first, then the shaders and layouts kept from the loop, then the shared
    // objects.
    context->ClearState();
    for (IUnknown *u : keep) {
        u->Release();
    }
    cb->Release();
    cb_logp->Release();
    zero->Release();
    vb->Release();
    colour->Release();
    rtv->Release();
    rt->Release();
}

} // namespace
