// The Direct3D 9 token-stream check: every fixture passes, every opcode row
// is accepted in its versions and refused outside them, crafted streams are
// refused with their reason and offset, and seeded mutations of every
// fixture never read outside the stream (run under ASan in CI).
#include <gtest/gtest.h>

#include <random>

#include "compat/d3d/sm3-validate.h"
#include "sm3-fixtures.h"

using namespace zuvo_d3d;
using namespace sm3_asm;

namespace
{

// A swizzle packs two bits per component with x in the lowest pair, so 0x00 reads x four times and
// 0xe4 is the plain .xyzw. Relative addressing needs one component replicated like this; 0x04
// selects x, y, x, x and is refused below.
constexpr uint32_t XXXX = 0x00;
// First argument of op(). Shader model 2 and later store the count of parameter tokens in bits
// 24-27 of the instruction token, while 1.x leaves them zero. Passing sm2 in a 1.x stream
// therefore builds a BAD_LENGTH case, not a valid instruction.
constexpr bool sm1 = false, sm2 = true;

// The tests here all reach the validator through this function. Pass p only when the summary is
// checked too; rows that need just the verdict leave it null.
Sm3Verdict check(const Tokens &t, Sm3Program *p = nullptr)
{
    // An exact-size copy, so that a read past the end is an ASan report.
    std::vector<uint32_t> copy(t);
    // The span points into the local copy, which is freed on return, so nothing may keep the span
    // after this call.
    return sm3_validate(std::span<const uint32_t>(copy.data(), copy.size()), p);
}

// A failure prints the reason and token offset next to the fixture's name, because the loop goes
// on to the other fixtures after a failed expectation.
TEST(Sm3Validate, HandFixturesPass)
{
    for (const Sm3Fixture &f : sm3_hand_fixtures()) {
        // Declared inside the loop so that one fixture's summary can't satisfy the expectations of
        // the next.
        Sm3Program p;
        Sm3Verdict v = check(f.tokens, &p);
        EXPECT_TRUE(v.ok()) << f.name << ": " << sm3_reason_name(v.reason) << " at " << v.offset;
        // The end token is the last token of every hand fixture, so its index is the size minus
        // one. A smaller value would mean that the walk took something earlier for the end.
        EXPECT_EQ(p.end_offset, f.tokens.size() - 1) << f.name;
        // The upper half of the version token gives the stage: 0xffff for a pixel shader and
        // 0xfffe for a vertex shader.
        EXPECT_EQ(p.pixel, (f.tokens[0] >> 16) == 0xffff) << f.name;
    }
}

TEST(Sm3Validate, ProgramSummary)
{
    // vs_2_0 loop call: 11 instructions in main and 4 in l0 (its label not
    // counted), inlined once.
    const Sm3Fixture &f = sm3_hand_fixtures()[1];
    Sm3Program p;
    // Asserted rather than expected, since the counts below mean nothing if the stream was
    // refused.
    ASSERT_TRUE(check(f.tokens, &p).ok());
    EXPECT_EQ(p.major, 2);
    EXPECT_EQ(p.minor, 0);
    EXPECT_EQ(p.labels, 1u);
    // One more than the 11 + 4 that are inlined: the label is an instruction of the stream and
    // counts here, but it disappears once the body of l0 is copied to its call.
    EXPECT_EQ(p.instructions, 16u);
    EXPECT_EQ(p.inlined_instructions, 11u + 4u);
}

// Every row is accepted in each of its versions, and refused in the other
// stage's versions it does not have.
TEST(Sm3Validate, EveryOpcodeRowInItsVersions)
{
    std::vector<Sm3Fixture> fixtures = sm3_opcode_fixtures();
    // Without a floor on the count, an empty or badly shortened table would let the loop below
    // pass while testing little or nothing.
    EXPECT_GT(fixtures.size(), 200u);
    for (const Sm3Fixture &f : fixtures) {
        Sm3Verdict v = check(f.tokens);
        EXPECT_TRUE(v.ok()) << f.name << ": " << sm3_reason_name(v.reason) << " at " << v.offset;
    }
}

// Samples the refusing side with opcodes that exist in some other stage or version. They must give
// OPCODE_VERSION, which is a different answer from the UNKNOWN_OPCODE of a number that is in no
// table.
TEST(Sm3Validate, OpcodesOutsideTheirVersions)
{
    // Some rows would be wrong in other ways as well: the loop is never closed, and texldl reads a
    // sampler that has no dcl. The expected reason holds only if the version is checked before
    // operands and block structure.
    struct Row {
        const char *name;
        Tokens t;
    } rows[] = {
        {"lit in a pixel shader",
         cat({{ps(2, 0)}, op(sm2, 16, {dst(R, 0), src(C, 0)}), {end_token}})},
        {"texbem in ps_1_4", cat({{ps(1, 4)}, op(sm1, 67, {dst(T, 1), src(T, 0)}), {end_token}})},
        {"texldl in ps_2_0",
         cat({{ps(2, 0)}, op(sm2, 95, {dst(R, 0), src(C, 0), src(S, 0)}), {end_token}})},
        {"loop in vs_1_1", cat({{vs(1, 1)}, op(sm1, 27, {src(AL, 0), src(I, 0)}), {end_token}})},
        {"dsx in ps_2_0", cat({{ps(2, 0)}, op(sm2, 91, {dst(R, 0), src(C, 0)}), {end_token}})},
        {"phase in ps_2_0", cat({{ps(2, 0)}, op(sm2, 0xfffd, {}), {end_token}})},
    };
    for (const Row &r : rows) {
        Sm3Verdict v = check(r.t);
        EXPECT_EQ(v.reason, Sm3Reason::OPCODE_VERSION)
            << r.name << ": " << sm3_reason_name(v.reason);
        // Offsets count tokens, not bytes. The version token is 0, so the instruction right after
        // it is 1 in each of these rows.
        EXPECT_EQ(v.offset, 1u) << r.name;
    }
}

// Loops nested N deep in a vs_3_0 program.
Tokens nested_loops(unsigned n)
{
    Tokens t{vs(3, 0)};
    // defi i0 = (1, 0, 1, 0) gives the rep instructions a defined count. It takes 6 tokens,
    // offsets 1 to 6, and each rep takes 2, so the reps start at 7, 9, 11, 13 and 15. That is why
    // the depth 5 row expects offset 15, the first rep beyond the limit of 4.
    t = cat({t, op(sm2, 48, {dst(I, 0), 1, 0, 1, 0})});
    for (unsigned i = 0; i < n; i++) {
        t = cat({t, op(sm2, 38, {src(I, 0)})});
    }
    // As many endrep as rep, so that the nesting is balanced and depth is the only thing left to
    // refuse.
    for (unsigned i = 0; i < n; i++) {
        t = cat({t, op(sm2, 39, {})});
    }
    return cat({t, {end_token}});
}

// Subroutines l0..l(n-1), each calling the next, called from main.
Tokens call_chain(unsigned n, unsigned body)
{
    // Main calls l0 before its label has appeared, so a call can't be judged until the labels are
    // known. n must be at least 1, or l0 would be undefined.
    Tokens t = cat({{vs(2, 0)}, op(sm2, 25, {src(LABEL, 0, 0)}), op(sm2, 28, {})});
    for (unsigned i = 0; i < n; i++) {
        t = cat({t, op(sm2, 30, {src(LABEL, i, 0)})});
        // body sets the size of each subroutine without touching the call depth, which lets one
        // builder reach either limit: 5 levels of 1 mov exceed the depth, and 4 levels of 3000
        // exceed the inlined size.
        for (unsigned k = 0; k < body; k++) {
            t = cat({t, op(sm2, 1, {dst(R, 0), src(C, 0)})});
        }
        // The last subroutine calls nothing, which ends the chain. The others emit their call
        // twice, so l(i) is inlined 2^i times: with n = 4 that is 1 + 2 + 4 + 8 = 15 bodies,
        // although the stream holds only 4.
        if (i + 1 < n) {
            t = cat({t, op(sm2, 25, {src(LABEL, i + 1, 0)}), op(sm2, 25, {src(LABEL, i + 1, 0)})});
        }
        t = cat({t, op(sm2, 28, {})});
    }
    return cat({t, {end_token}});
}

// Each stream is refused for one stated reason at one stated token. When adding a limit, put the
// first refused value here and the last accepted one in LimitsAccepted, so that the bound is held
// from both sides.
TEST(Sm3Validate, CraftedRefusals)
{
    // Three tokens long, which the offsets below rely on: after a version token the mov fills 1 to
    // 3, and a stream that stops there has its missing end at 4.
    Tokens mov_c = op(sm2, 1, {dst(R, 0), src(C, 0)});
    struct Row {
        const char *name;
        // Streams that need odd lengths or flags are spelled out as raw tokens. In an instruction
        // token bit 30 is co-issue, bit 28 is predication and bits 24-27 hold the length, so
        // 0x42000001 is a co-issued mov with two parameters. A comment token keeps its length from
        // bit 16 up: 0x0004fffe claims four tokens where only three follow. Bit 0x2000 on a source
        // means that an address token comes next.
        Tokens t;
        // The reason depends on where a value stands, not just on the value: c32 in ps_2_0 is
        // REGISTER_INDEX as a mov source but DEF_RANGE as the target of def. A matrix operand is
        // judged by its last row, so m4x4 from c253 fails because it would read c253 to c256.
        Sm3Reason reason;
        // The token blamed, not always the start of the instruction. A bad register points at its
        // operand, a bad length at the instruction, and a block left open at the end token. In a
        // recursion it is the call that closes the cycle: in the mutual case l0 calls l1 at 6, and
        // l1 calls back at 11. Truncation in 1.x can point one past the last token, where the
        // parameter was expected.
        uint32_t offset;
    } rows[] = {
        {"empty", {}, Sm3Reason::TOO_SHORT, 0},
        {"geometry version", {0xfffd0300, end_token}, Sm3Reason::BAD_VERSION, 0},
        {"vs_4_0", {vs(4, 0), end_token}, Sm3Reason::BAD_VERSION, 0},
        {"vs_1_2", {vs(1, 2), end_token}, Sm3Reason::BAD_VERSION, 0},
        {"vs_1_0", {vs(1, 0), end_token}, Sm3Reason::VERSION_1_0, 0},
        {"ps_1_0", {ps(1, 0), end_token}, Sm3Reason::VERSION_1_0, 0},
        {"comment past the end",
         {ps(2, 0), 0x0004fffe, 1, 2, end_token},
         Sm3Reason::COMMENT_OVERRUN,
         1},
        {"no end token", cat({{ps(2, 0)}, mov_c}), Sm3Reason::NO_END, 4},
        {"comment hides the end", {ps(2, 0), 0x0001fffe, end_token}, Sm3Reason::NO_END, 3},
        {"parameters past the end", {ps(2, 0), 0x02000001, dst(R, 0)}, Sm3Reason::TRUNCATED, 1},
        {"sm1 parameters past the end", {vs(1, 1), 0x00000001, dst(R, 0)}, Sm3Reason::TRUNCATED, 3},
        {"unknown opcode", {ps(2, 0), 0x00000063, end_token}, Sm3Reason::UNKNOWN_OPCODE, 1},
        {"length in a 1.x instruction",
         cat({{vs(1, 1)}, op(sm2, 1, {dst(R, 0), src(C, 0)}), {end_token}}), Sm3Reason::BAD_LENGTH,
         1},
        {"length one short",
         {ps(2, 0), 0x01000001, dst(R, 0), src(C, 0), end_token},
         Sm3Reason::TRUNCATED,
         3},
        {"length one long",
         {ps(2, 0), 0x03000001, dst(R, 0), src(C, 0), src(C, 1), end_token},
         Sm3Reason::BAD_LENGTH,
         1},
        {"stray parameter token in 1.x",
         {vs(1, 1), 0x00000001, dst(R, 0), src(C, 0), src(C, 1), end_token},
         Sm3Reason::BAD_TOKEN,
         4},
        // Register files of each version.
        {"c256 in vs", cat({{vs(3, 0)}, op(sm2, 1, {dst(R, 0), src(C, 256)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 3},
        {"c32 in ps_2_0", cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(C, 32)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 3},
        {"c224 in ps_3_0", cat({{ps(3, 0)}, op(sm2, 1, {dst(R, 0), src(C, 224)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 3},
        {"m4x4 rows past c255",
         cat({{vs(2, 0)}, op(sm2, 20, {dst(R, 0), src(C, 0), src(C, 253)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 4},
        {"m3x2 rows past c31 in ps_2_0",
         cat({{ps(2, 0)}, op(sm2, 24, {dst(R, 0, 0x3), src(C, 0), src(C, 31)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 4},
        {"r12 in vs_2_0", cat({{vs(2, 0)}, op(sm2, 1, {dst(R, 12), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 2},
        {"r32 in vs_3_0", cat({{vs(3, 0)}, op(sm2, 1, {dst(R, 32), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 2},
        {"r2 in ps_1_1", cat({{ps(1, 1)}, op(sm1, 1, {dst(R, 2), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 2},
        {"s4 in vs_3_0", cat({{vs(3, 0)}, op(sm2, 31, {sampler_kind(2), dst(S, 4)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 3},
        {"s16 in ps_3_0",
         cat({{ps(3, 0)}, op(sm2, 31, {sampler_kind(2), dst(S, 16)}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 3},
        {"i16", cat({{vs(2, 0)}, op(sm2, 38, {src(I, 16)}), op(sm2, 39, {}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 2},
        {"b16", cat({{vs(2, 0)}, op(sm2, 40, {src(B, 16, 0)}), op(sm2, 43, {}), {end_token}}),
         Sm3Reason::REGISTER_INDEX, 2},
        {"oPos in vs_3_0", cat({{vs(3, 0)}, op(sm2, 1, {dst(RASTOUT, 0), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 2},
        {"oC0 in a vertex shader",
         cat({{vs(2, 0)}, op(sm2, 1, {dst(OC, 0), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 2},
        {"constant as destination",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(C, 0), src(C, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 2},
        {"sampler as a plain source",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(S, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 3},
        {"register type 11", cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(11, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 3},
        // Relative addressing.
        {"relative constant in ps_2_0",
         cat({{ps(2, 0)},
              op(sm2, 1, {dst(R, 0), src(C, 0) | 0x2000, src(A, 0, XXXX)}),
              {end_token}}),
         Sm3Reason::RELATIVE_ADDRESSING, 3},
        {"relative temp in vs_2_0",
         cat({{vs(2, 0)},
              op(sm2, 1, {dst(R, 0), src(R, 0) | 0x2000, src(A, 0, XXXX)}),
              {end_token}}),
         Sm3Reason::RELATIVE_ADDRESSING, 3},
        {"aL outside a loop",
         cat({{vs(2, 0)},
              op(sm2, 1, {dst(R, 0), src(C, 0) | 0x2000, src(AL, 0, XXXX)}),
              {end_token}}),
         Sm3Reason::RELATIVE_ADDRESSING, 4},
        {"address of two components",
         cat({{vs(2, 0)},
              op(sm2, 1, {dst(R, 0), src(C, 0) | 0x2000, src(A, 0, 0x04)}),
              {end_token}}),
         Sm3Reason::RELATIVE_ADDRESSING, 4},
        {"relative input in vs_2_0",
         cat({{vs(2, 0)},
              op(sm2, 31, {usage(0), dst(V, 0)}),
              op(sm2, 1, {dst(R, 0), src(V, 0) | 0x2000, src(A, 0, XXXX)}),
              {end_token}}),
         Sm3Reason::RELATIVE_ADDRESSING, 6},
        // Masks and modifiers.
        {"empty write mask", cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0, 0), src(C, 0)}), {end_token}}),
         Sm3Reason::WRITE_MASK, 2},
        {"ps_1_1 mask .xy", cat({{ps(1, 1)}, op(sm1, 1, {dst(R, 0, 0x3), src(C, 0)}), {end_token}}),
         Sm3Reason::WRITE_MASK, 2},
        {"vs_1_1 a0.xy", cat({{vs(1, 1)}, op(sm1, 1, {dst(A, 0, 0x3), src(C, 0)}), {end_token}}),
         Sm3Reason::WRITE_MASK, 2},
        {"_bx2 in ps_2_0",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(C, 0, 0xe4, 4)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"_x2 source in ps_1_3",
         cat({{ps(1, 3)}, op(sm1, 1, {dst(R, 0), src(C, 0, 0xe4, 7)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"abs in ps_2_0",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(C, 0, 0xe4, 11)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"shift in ps_2_0",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0, 0xf, 0, 1), src(C, 0)}), {end_token}}),
         Sm3Reason::MODIFIER, 2},
        {"_x8 in ps_1_3",
         cat({{ps(1, 3)}, op(sm1, 1, {dst(R, 0, 0xf, 0, 3), src(C, 0)}), {end_token}}),
         Sm3Reason::MODIFIER, 2},
        {"saturate in vs_2_0",
         cat({{vs(2, 0)}, op(sm2, 1, {dst(R, 0, 0xf, 1), src(C, 0)}), {end_token}}),
         Sm3Reason::MODIFIER, 2},
        {"co-issue in ps_2_0",
         {ps(2, 0), 0x42000001, dst(R, 0), src(C, 0), end_token},
         Sm3Reason::MODIFIER,
         1},
        {"predicated in vs_2_0",
         {vs(2, 0), 0x13000001, dst(R, 0), src(P, 0, 0), src(C, 0), end_token},
         Sm3Reason::PREDICATION,
         1},
        // Control flow.
        {"endif without if", cat({{vs(2, 0)}, op(sm2, 43, {}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 1},
        {"if left open", cat({{vs(2, 0)}, op(sm2, 40, {src(B, 0, 0)}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 3},
        {"endrep closing a loop",
         cat({{vs(2, 0)}, op(sm2, 27, {src(AL, 0), src(I, 0)}), op(sm2, 39, {}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 4},
        {"else twice",
         cat({{vs(2, 0)},
              op(sm2, 40, {src(B, 0, 0)}),
              op(sm2, 42, {}),
              op(sm2, 42, {}),
              op(sm2, 43, {}),
              {end_token}}),
         Sm3Reason::CONTROL_FLOW, 4},
        {"break outside a loop", cat({{vs(2, 1)}, op(sm2, 44, {}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 1},
        {"loop depth 5", nested_loops(5), Sm3Reason::LOOP_DEPTH, 15},
        {"code after ret", cat({{vs(2, 0)}, op(sm2, 28, {}), mov_c, {end_token}}),
         Sm3Reason::CONTROL_FLOW, 2},
        {"label inside main", cat({{vs(2, 0)}, op(sm2, 30, {src(LABEL, 0, 0)}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 1},
        {"subroutine without ret",
         cat({{vs(2, 0)}, op(sm2, 28, {}), op(sm2, 30, {src(LABEL, 0, 0)}), mov_c, {end_token}}),
         Sm3Reason::CONTROL_FLOW, 7},
        {"call to an undefined label",
         cat({{vs(2, 0)}, op(sm2, 25, {src(LABEL, 7, 0)}), op(sm2, 28, {}), {end_token}}),
         Sm3Reason::UNDEFINED_LABEL, 1},
        {"label defined twice",
         cat({{vs(2, 0)},
              op(sm2, 28, {}),
              op(sm2, 30, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              op(sm2, 30, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              {end_token}}),
         Sm3Reason::DUPLICATE_LABEL, 5},
        {"recursive call",
         cat({{vs(2, 0)},
              op(sm2, 25, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              op(sm2, 30, {src(LABEL, 0, 0)}),
              op(sm2, 25, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              {end_token}}),
         Sm3Reason::RECURSIVE_CALL, 6},
        {"mutual recursion",
         cat({{vs(2, 0)},
              op(sm2, 25, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              op(sm2, 30, {src(LABEL, 0, 0)}),
              op(sm2, 25, {src(LABEL, 1, 0)}),
              op(sm2, 28, {}),
              op(sm2, 30, {src(LABEL, 1, 0)}),
              op(sm2, 25, {src(LABEL, 0, 0)}),
              op(sm2, 28, {}),
              {end_token}}),
         Sm3Reason::RECURSIVE_CALL, 11},
        {"call depth 5", call_chain(5, 1), Sm3Reason::CALL_DEPTH, 0},
        // Main calls l0 and each level calls the next twice: 15 copies of
        // a 3000-instruction body inline to more than the cap.
        {"inlined size over the cap", call_chain(4, 3000), Sm3Reason::INLINE_SIZE, 0},
        // Declarations.
        {"vertex input read without dcl",
         cat({{vs(2, 0)}, op(sm2, 1, {dst(R, 0), src(V, 3)}), {end_token}}),
         Sm3Reason::UNDECLARED_INPUT, 3},
        {"vs_1_1 input read without dcl",
         cat({{vs(1, 1)}, op(sm1, 1, {dst(R, 0), src(V, 0)}), {end_token}}),
         Sm3Reason::UNDECLARED_INPUT, 3},
        {"ps_2_0 texture coordinate without dcl",
         cat({{ps(2, 0)}, op(sm2, 1, {dst(R, 0), src(T, 0)}), {end_token}}),
         Sm3Reason::UNDECLARED_INPUT, 3},
        {"same register declared twice",
         cat({{vs(2, 0)},
              op(sm2, 31, {usage(0), dst(V, 0)}),
              op(sm2, 31, {usage(3), dst(V, 0)}),
              {end_token}}),
         Sm3Reason::DUPLICATE_DCL, 4},
        {"same semantic twice",
         cat({{vs(2, 0)},
              op(sm2, 31, {usage(5, 2), dst(V, 0)}),
              op(sm2, 31, {usage(5, 2), dst(V, 1)}),
              {end_token}}),
         Sm3Reason::DUPLICATE_DCL, 4},
        {"usage 14", cat({{vs(2, 0)}, op(sm2, 31, {usage(14), dst(V, 0)}), {end_token}}),
         Sm3Reason::BAD_DCL, 1},
        {"sampler of type 1",
         cat({{ps(2, 0)}, op(sm2, 31, {sampler_kind(1), dst(S, 0)}), {end_token}}),
         Sm3Reason::BAD_DCL, 1},
        {"dcl of a temp", cat({{vs(2, 0)}, op(sm2, 31, {usage(0), dst(R, 0)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 3},
        {"def c32 in ps_2_0", cat({{ps(2, 0)}, op(sm2, 81, {dst(C, 32), 0, 0, 0, 0}), {end_token}}),
         Sm3Reason::DEF_RANGE, 2},
        {"def c256 in vs_1_1",
         cat({{vs(1, 1)}, op(sm1, 81, {dst(C, 256), 0, 0, 0, 0}), {end_token}}),
         Sm3Reason::DEF_RANGE, 2},
        {"defi i16", cat({{vs(2, 0)}, op(sm2, 48, {dst(I, 16), 0, 0, 0, 0}), {end_token}}),
         Sm3Reason::DEF_RANGE, 2},
        {"defb b16", cat({{vs(2, 0)}, op(sm2, 47, {dst(B, 16), 1}), {end_token}}),
         Sm3Reason::DEF_RANGE, 2},
        {"def literals past the end", {vs(1, 1), 81, dst(C, 0), 0, 0}, Sm3Reason::TRUNCATED, 1},
        {"phase twice", cat({{ps(1, 4)}, op(sm1, 0xfffd, {}), op(sm1, 0xfffd, {}), {end_token}}),
         Sm3Reason::CONTROL_FLOW, 2},
        {"texm3x2tex without its pad",
         cat({{ps(1, 1)},
              op(sm1, 66, {dst(T, 0)}),
              op(sm1, 72, {dst(T, 1), src(T, 0)}),
              {end_token}}),
         Sm3Reason::TEXTURE_SEQUENCE, 3},
        {"texm3x3tex after one pad",
         cat({{ps(1, 1)},
              op(sm1, 73, {dst(T, 1), src(T, 0)}),
              op(sm1, 74, {dst(T, 2), src(T, 0)}),
              {end_token}}),
         Sm3Reason::TEXTURE_SEQUENCE, 4},
        {"arithmetic between pad and use",
         cat({{ps(1, 3)},
              op(sm1, 71, {dst(T, 1), src(T, 0)}),
              op(sm1, 1, {dst(R, 0), src(C, 0)}),
              op(sm1, 72, {dst(T, 2), src(T, 0)}),
              {end_token}}),
         Sm3Reason::TEXTURE_SEQUENCE, 4},
        {"pad left open at the end",
         cat({{ps(1, 1)}, op(sm1, 71, {dst(T, 1), src(T, 0)}), {end_token}}),
         Sm3Reason::TEXTURE_SEQUENCE, 4},
        // ps_1_x: texture instructions take no modifiers but ps_1_4's
        // _dz/_dw on texld and texcrd, which nothing else takes; a
        // co-issued instruction pairs with the arithmetic one before it.
        {"tex_x2 in ps_1_1", cat({{ps(1, 1)}, op(sm1, 66, {dst(T, 0, 0xf, 0, 1)}), {end_token}}),
         Sm3Reason::MODIFIER, 2},
        {"tex_sat in ps_1_3", cat({{ps(1, 3)}, op(sm1, 66, {dst(T, 0, 0xf, 1)}), {end_token}}),
         Sm3Reason::MODIFIER, 2},
        {"texbem of t0_bias",
         cat({{ps(1, 1)},
              op(sm1, 66, {dst(T, 0)}),
              op(sm1, 67, {dst(T, 1), src(T, 0, 0xe4, 2)}),
              {end_token}}),
         Sm3Reason::MODIFIER, 5},
        {"texld of -t0 in ps_1_4",
         cat({{ps(1, 4)}, op(sm1, 66, {dst(R, 0), src(T, 0, 0xe4, 1)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"_dz on add in ps_1_4",
         cat({{ps(1, 4)}, op(sm1, 2, {dst(R, 0), src(T, 0, 0xe4, 9), src(C, 0)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"_dw in ps_1_3",
         cat({{ps(1, 3)}, op(sm1, 1, {dst(R, 0), src(C, 0, 0xe4, 10)}), {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"co-issue on the first instruction",
         {ps(1, 1), 0x40000001u, dst(R, 0, 0x8), src(C, 0), end_token},
         Sm3Reason::MODIFIER,
         1},
        {"co-issue after a texture instruction",
         cat({{ps(1, 1)},
              op(sm1, 66, {dst(T, 0)}),
              {0x40000001u, dst(R, 0, 0x8), src(C, 0)},
              {end_token}}),
         Sm3Reason::MODIFIER, 3},
        {"co-issued pair writing one component twice",
         cat({{ps(1, 1)},
              op(sm1, 1, {dst(R, 0), src(C, 0)}),
              {0x40000001u, dst(R, 0, 0x8), src(C, 1)},
              {end_token}}),
         Sm3Reason::MODIFIER, 4},
        {"three co-issued instructions",
         cat({{ps(1, 4)},
              op(sm1, 1, {dst(R, 0, 0x7), src(C, 0)}),
              {0x40000001u, dst(R, 0, 0x8), src(C, 1)},
              {0x40000001u, dst(R, 1, 0x8), src(C, 1)},
              {end_token}}),
         Sm3Reason::MODIFIER, 7},
        {"co-issue in ps_2_0",
         cat({{ps(2, 0)},
              op(sm2, 1, {dst(R, 0, 0x7), src(C, 0)}),
              {0x42000001u, dst(R, 0, 0x8), src(C, 1)},
              {end_token}}),
         Sm3Reason::MODIFIER, 4},
        {"a0 written by add in vs_1_1",
         cat({{vs(1, 1)}, op(sm1, 2, {dst(A, 0, 0x1), src(C, 0), src(C, 1)}), {end_token}}),
         Sm3Reason::REGISTER_TYPE, 2},
        {"ifc with no comparison",
         cat({{vs(2, 1)}, op(sm2, 41, {src(C, 0, 0), src(C, 1, 0)}), op(sm2, 43, {}), {end_token}}),
         Sm3Reason::BAD_TOKEN, 1},
    };
    for (const Row &r : rows) {
        Sm3Verdict v = check(r.t);
        // A different reason is a failure even though the stream was refused, so reordering the
        // validator's checks can break rows whose stream is wrong in more than one way.
        EXPECT_EQ(v.reason, r.reason)
            << r.name << ": got " << sm3_reason_name(v.reason) << " at " << v.offset;
        // A 0 means that the offset is not compared. The empty and bad version rows use it, and so
        // do the call depth and inlined size rows, where the limit belongs to the whole call graph
        // and no token is pinned.
        if (r.offset) {
            EXPECT_EQ(v.offset, r.offset) << r.name;
        }
    }
}

// The bounds the refusals above sit on are accepted.
TEST(Sm3Validate, LimitsAccepted)
{
    // Mostly the neighbours of refused rows: c255 against c256, c223 against c224, s3 against s4,
    // depth 4 against 5. m4x4 from c252 reads exactly c252 to c255. The last two rows hold the
    // ends of the walk: a comment may reach right up to the end token, and whatever follows that
    // token is ignored.
    struct Row {
        const char *name;
        Tokens t;
    } rows[] = {
        {"c255 in vs", cat({{vs(3, 0)}, op(sm2, 1, {dst(R, 0), src(C, 255)}), {end_token}})},
        {"m4x4 rows up to c255",
         cat({{vs(2, 0)}, op(sm2, 20, {dst(R, 0), src(C, 0), src(C, 252)}), {end_token}})},
        {"c223 in ps_3_0", cat({{ps(3, 0)}, op(sm2, 1, {dst(R, 0), src(C, 223)}), {end_token}})},
        {"r31 in ps_3_0", cat({{ps(3, 0)}, op(sm2, 1, {dst(R, 31), src(C, 0)}), {end_token}})},
        {"s3 in vs_3_0", cat({{vs(3, 0)}, op(sm2, 31, {sampler_kind(3), dst(S, 3)}), {end_token}})},
        {"loop depth 4", nested_loops(4)},
        {"call depth 4", call_chain(4, 1)},
        {"comment up to the end", {ps(2, 0), 0x0001fffe, 7, end_token}},
        {"tokens after the end are not read", {ps(2, 0), end_token, 0xdeadbeef}},
    };
    for (const Row &r : rows) {
        Sm3Verdict v = check(r.t);
        EXPECT_TRUE(v.ok()) << r.name << ": " << sm3_reason_name(v.reason) << " at " << v.offset;
    }
}

// Seeded mutations of every fixture: single-bit flips, token overwrites,
// truncations and insertions.  Each verdict's offset lies inside the
// stream, and an accepted stream has its end token where it says.
TEST(Sm3Validate, FuzzedFixtures)
{
    std::vector<Sm3Fixture> all = sm3_hand_fixtures();
    // Moving the elements out empties the vector that was returned, so this needs a vector that no
    // other caller shares.
    for (Sm3Fixture &f : sm3_opcode_fixtures()) {
        all.push_back(std::move(f));
    }
    uint64_t accepted = 0, refused = 0;
    for (size_t fi = 0; fi < all.size(); fi++) {
        const Tokens &base = all[fi].tokens;
        for (uint32_t seed = 1; seed <= 64; seed++) {
            // The generator is seeded from the fixture's index and the run, so a failure can be
            // repeated alone. Runs stop at 64, well under 1000, so no two pairs share a seed:
            // fixture 2, run 5 gives 2005. Inserting a fixture shifts the seeds of those after it.
            std::mt19937 rng(uint32_t(fi * 1000 + seed));
            Tokens t = base;
            unsigned edits = 1 + rng() % 3;
            // A truncation at index 0 leaves no tokens, and the modulo by size below would then
            // divide by zero. The edits stop there, and the empty stream is still checked.
            for (unsigned e = 0; e < edits && !t.empty(); e++) {
                size_t at = rng() % t.size();
                switch (rng() % 5) {
                case 0:
                    t[at] ^= 1u << (rng() % 32);
                    break;
                case 1:
                    t[at] = rng();
                    break;
                case 2:
                    // Drops the chosen token and all after it, so at least one token goes and the
                    // end token is normally lost.
                    t.resize(at);
                    break;
                case 3:
                    // Half of the inserted tokens have bit 31 forced on, the mark of a parameter
                    // token; with random bits in the other half, about three in four carry it.
                    // Insertion shifts the later tokens, so parameters land where instructions are
                    // expected.
                    t.insert(t.begin() + at, rng() | (rng() % 2 ? 0x80000000u : 0));
                    break;
                case 4:
                    // Replaces the low half, where an instruction keeps its opcode, with 0 to 0x60
                    // and leaves length and flags alone. That yields real opcodes with the wrong
                    // parameters, which get further into the checks than random words do.
                    t[at] = (t[at] & 0xffff0000u) | (rng() % 0x61);
                    break;
                }
            }
            Sm3Program p;
            Sm3Verdict v = check(t, &p);
            // Equality is allowed because a missing end or parameter is reported one past the last
            // token, and an empty stream can only report 0.
            ASSERT_LE(v.offset, t.size()) << all[fi].name << " seed " << seed;
            if (v.ok()) {
                accepted++;
                // Has to come before the next line, which uses end_offset as an index into t.
                ASSERT_LT(p.end_offset, t.size());
                ASSERT_EQ(t[p.end_offset], end_token);
                // Acceptance also promises a bounded size after inlining, whatever calls a
                // mutation has added or redirected.
                ASSERT_LE(p.inlined_instructions, sm3_inline_cap);
            } else {
                refused++;
            }
        }
    }
    printf("sm3 fuzz: %llu accepted, %llu refused\n", (unsigned long long)accepted,
           (unsigned long long)refused);
    // Most mutations should break a stream. If acceptances caught up, either the edits would have
    // stopped biting or the validator would be letting too much through, and the checks inside the
    // loop could miss both.
    EXPECT_GT(refused, accepted);
}

} // namespace
