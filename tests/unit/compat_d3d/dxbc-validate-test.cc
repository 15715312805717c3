// The DXBC validator: the fixture programs pass and compile to valid
// SPIR-V; vkd3d-compiler and spirv-val give the same verdicts; crafted
// containers are refused with their reason; seeded mutations of every
// fixture never abort the process and never yield invalid SPIR-V.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include <spirv-tools/libspirv.h>

#include "compat/d3d/shaders.h"
#include "dxbc-asm.h"
#include "dxbc-fixtures.h"

using namespace zuvo_d3d;
using dxbc_asm::get32;
using dxbc_asm::set32;
using dxbc_asm::Tokens;

namespace
{

// The token at INDEX of the program of C.
size_t token_at(const std::vector<uint8_t> &c, size_t index)
{
    // Byte offset, not a token index: tokens are four bytes wide and are counted from the
    // program's start. Tokens 0 and 1 are the version and the length in tokens, so index 2, the
    // first instruction, lies 8 bytes past program_offset. The crafted rows pass fixed indices
    // here, so a changed layout of their fixture moves what they hit.
    return dxbc_asm::program_offset(c) + 4 * index;
}

// Switches SPIR-V validation on before each test of the suite. The seeded mutation test depends on
// it: that test does not call spirv_valid itself and only looks for the reason INVALID_SPIRV in
// the verdict of compile_shader.
class DxbcValidator : public ::testing::Test
{
  protected:
    void SetUp() override { set_spirv_validation(true); }
};

// Each fixture is taken through both entry points, dxbc_validate alone and then compile_shader.
// The last part tests the SPIR-V check itself: a module known to be broken has to be refused,
// which shows that an accepting verdict elsewhere in these tests carries meaning.
TEST_F(DxbcValidator, FixturesAreAcceptedAndCompileToValidSpirv)
{
    for (const DxbcFixture &f : dxbc_fixtures()) {
        SCOPED_TRACE(f.name);
        DxbcProgram p;
        DxbcVerdict v = dxbc_validate(f.dxbc.data(), f.dxbc.size(), f.stage, &p);
        ASSERT_TRUE(v.ok()) << dxbc_reason_name(v.reason) << " at " << v.offset;
        CompiledShader s;
        v = compile_shader(f.dxbc.data(), f.dxbc.size(), f.stage, nullptr, &s);
        ASSERT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
        std::string why;
        EXPECT_TRUE(spirv_valid(s.spirv, &why)) << why;
        // The SPIR-V header is five words long, so more than five means that at least one
        // instruction follows. The size has to be checked before back() is read and before the
        // last word is cut off.
        ASSERT_GT(s.spirv.size(), 5u);
        // Without its last instruction (the entry point's end) it is
        // refused, with a reason.
        ASSERT_EQ(s.spirv.back(), 0x00010038u); // OpFunctionEnd
        // The high half of a SPIR-V instruction's first word is its length in words and the low
        // half its opcode. 0x00010038 is therefore one word of opcode 56, and dropping a single
        // word removes exactly one whole instruction, leaving the last function without its end.
        std::vector<uint32_t> cut(s.spirv.begin(), s.spirv.end() - 1);
        // The string was already handed to the accepting call above. It is emptied so that the
        // text checked below can only come from the refusal.
        why.clear();
        EXPECT_FALSE(spirv_valid(cut, &why));
        EXPECT_NE(why, "");
    }
}

// Each system value without a register in a pixel shader's outputs, with
// oDepth written or not: accepted only as valid SPIR-V, never an abort.
TEST_F(DxbcValidator, RegisterLessPixelOutputsCompileToValidSpirv)
{
    using namespace dxbc_asm;
    // The operand for oDepth is a single token: the low bits say one component, bits 12 to 19 hold
    // operand type 12, and the index dimension in bits 20 and 21 is 0, so no register number
    // follows. This matches a signature element that has no register.
    const Tokens odepth = {0x0000c001};
    const Element target = {"SV_TARGET", 0, 0, 3, 0, 0xf, 0};
    // These are the values the validator takes without a register in a pixel shader's outputs. The
    // crafted table holds the upper border: 70 in the same place is refused with BAD_SIGNATURE.
    // When oDepth is written, it is written whatever the system value is, so signature and program
    // also meet in combinations that do not belong together.
    for (uint32_t sv = 65; sv <= 69; sv++) {
        for (bool writes : {false, true}) {
            SCOPED_TRACE(testing::Message() << "system value " << sv << (writes ? ", oDepth" : ""));
            Tokens p =
                writes ? program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(101, {odepth}),
                                          ins(54, {dst(OUTPUT, 0), fimm(0, 1, 0, 1)}),
                                          ins(54, {odepth, imm1(f2u(0.25f))}), ins(62)})
                       : program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}),
                                          ins(54, {dst(OUTPUT, 0), fimm(0, 1, 0, 1)}), ins(62)});
            // The signature is the same for both variants. Without the oDepth write it lists a
            // second output that the program neither declares nor writes, and the container must
            // still be accepted.
            std::vector<uint8_t> c =
                container({}, {target, {"SV_X", 0, sv, 3, dxbc_no_register, 1, 0xe}}, p);
            DxbcProgram prog;
            ASSERT_TRUE(dxbc_validate(c.data(), c.size(), ShaderStage::pixel, &prog).ok());
            // The outputs are expected in signature order, target first, so the element without a
            // register is number 1. The assertion on the count stops the test before that index
            // could run past the end.
            ASSERT_EQ(prog.outputs.size(), 2u);
            EXPECT_EQ(prog.outputs[1].register_index, dxbc_no_register);
            CompiledShader s;
            DxbcVerdict v = compile_shader(c.data(), c.size(), ShaderStage::pixel, nullptr, &s);
            EXPECT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
            std::string why;
            EXPECT_TRUE(spirv_valid(s.spirv, &why)) << why;
        }
    }
}

// Reads of input components, output writes, interpolation modes and
// system-value declarations, each against what was declared: the refused
// rows made vkd3d-shader abort on an assertion (a read of an undeclared
// component) or emit SPIR-V that fails validation (a system value of the
// wrong shape or place, an interpolated integer input); the accepted
// rows beside them compile to valid SPIR-V, so a check that refuses too
// much fails here too.
TEST_F(DxbcValidator, InputReadsAndSystemValuesMatchTheirDeclarations)
{
    using namespace dxbc_asm;
    const ShaderStage VS = ShaderStage::vertex, PS = ShaderStage::pixel;
    // The values of an Element are, in order: semantic name, semantic index, system value (0 for a
    // plain element), component type (1 uint, 2 sint, 3 float), register, component mask, and the
    // second mask of used components. In the masks bit 0 is x, so 0xf is xyzw and 0x3 is xy.
    const Element target = {"SV_TARGET", 0, 0, 3, 0, 0xf, 0};
    const Element position = {"SV_POSITION", 0, 1, 3, 0, 0xf, 0};
    const Element vs_in = {"POSITION", 0, 0, 3, 0, 0xf, 0xf};
    // A pixel shader with v0.y declared (linear), writing READ to o0.
    auto ps_reads_v0y = [&](const Tokens &read) {
        // The signature gives the element x and y (mask 0x3), but the declaration names y alone
        // (0x2). A read of v0.x is thus covered by the signature and still refused, which pins the
        // check to the declaration. Swizzles hold two bits per component from the lowest up: 0x04
        // is x, y, x, x and 0xd5 is y, y, y, w.
        return container(
            {{"TEXCOORD", 0, 0, 3, 0, 0x3, 0x2}}, {target},
            program(ps_4_0, {ins(98, {dst(INPUT, 0, 0x2)}, 2), ins(101, {dst(OUTPUT, 0)}),
                             ins(54, {dst(OUTPUT, 0), read}), ins(62)}));
    };
    // A pixel shader with front face in v1 declared with MASK.
    auto ps_front_face = [&](uint8_t mask) {
        // MASK goes into the signature and the declaration alike, while the movc tests v1.x
        // whatever MASK is. With 0xf the refusal therefore comes from the declared shape of the
        // front face and not from a read outside the declaration.
        return container({position, {"SV_IsFrontFace", 0, 9, 1, 1, mask, 1}}, {target},
                         program(ps_4_0, {ins(99, {dst(INPUT, 1, mask), raw({9})}, 1),
                                          ins(101, {dst(OUTPUT, 0)}),
                                          ins(55, {dst(OUTPUT, 0), src(INPUT, 1, 0x00),
                                                   fimm(1, 1, 1, 1), fimm(0, 0, 0, 1)}),
                                          ins(62)}));
    };
    // A vertex shader with a second output o1 declared as system value SV
    // over MASK, written over WRITE.
    auto vs_output = [&](uint32_t sv, uint8_t mask, uint8_t write = 0) {
        // A WRITE of 0 means the declared mask, so vs_output(0, 0x3) writes o1.xy as declared.
        // Passing 0x7 as well writes o1.xyz against a declaration of o1.xy, and the undeclared z
        // is what gets refused. An SV of 0 also picks the plain dcl_output in place of
        // dcl_output_siv.
        write = write ? write : mask;
        return container(
            {vs_in}, {position, {"SV_X", 0, sv, 1, 1, mask, 0}},
            program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(103, {dst(OUTPUT, 0), raw({1})}),
                             sv ? ins(103, {dst(OUTPUT, 1, mask), raw({sv})})
                                : ins(101, {dst(OUTPUT, 1, mask)}),
                             ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}),
                             ins(54, {dst(OUTPUT, 1, write), imm(0, 0, 0, 0)}), ins(62)}));
    };
    // A vertex shader with v0 declared as system value SV.
    auto vs_input = [&](uint32_t sv) {
        // The element is a uint in x alone, so the program converts it with utof before it reaches
        // the float position; the swizzle 0x00 copies x into all four components. Only the number
        // SV differs between the rows, so it alone decides between OK and BAD_DECLARATION.
        return container(
            {{"SV_X", 0, sv, 1, 0, 0x1, 0x1}}, {position},
            program(vs_4_0,
                    {ins(96, {dst(INPUT, 0, 0x1), raw({sv})}), ins(103, {dst(OUTPUT, 0), raw({1})}),
                     ins(86, {dst(OUTPUT, 0), src(INPUT, 0, 0x00)}), ins(62)}));
    };
    // A pixel shader with v0.x declared as system value SV.
    auto ps_input = [&](uint32_t sv) {
        // The pixel shader counterpart of vs_input, with the declaration's control value 1
        // (constant interpolation), because the element is an integer. The two builders show that
        // a system value is judged together with its stage: 6 passes in a vertex shader and is
        // refused here.
        return container(
            {{"SV_X", 0, sv, 1, 0, 0x1, 0x1}}, {target},
            program(ps_4_0,
                    {ins(99, {dst(INPUT, 0, 0x1), raw({sv})}, 1), ins(101, {dst(OUTPUT, 0)}),
                     ins(86, {dst(OUTPUT, 0), src(INPUT, 0, 0x00)}), ins(62)}));
    };
    // A pixel shader with the position in v0 over MASK and, when PLAIN,
    // a plain element in v0.z beside it; writes v0.xyxy.
    auto ps_position = [&](uint8_t mask, bool plain) {
        std::vector<Element> in = {{"SV_POSITION", 0, 1, 3, 0, mask, mask}};
        // The swizzle 0x44 reads x, y, x, y, which stays inside the position's components even for
        // a mask of 3. The plain v0.z is declared but not read, so the refusal of that variant
        // rests on the two declarations sharing a register. They also differ in interpolation
        // mode, 4 for the position and 2 for the plain element.
        Tokens p =
            plain ? program(ps_4_0, {ins(100, {dst(INPUT, 0, mask), raw({1})}, 4),
                                     ins(98, {dst(INPUT, 0, 4)}, 2), ins(101, {dst(OUTPUT, 0)}),
                                     ins(54, {dst(OUTPUT, 0), src(INPUT, 0, 0x44)}), ins(62)})
                  : program(ps_4_0, {ins(100, {dst(INPUT, 0, mask), raw({1})}, 4),
                                     ins(101, {dst(OUTPUT, 0)}),
                                     ins(54, {dst(OUTPUT, 0), src(INPUT, 0, 0x44)}), ins(62)});
        if (plain) {
            in.push_back({"TEXCOORD", 0, 0, 3, 0, 4, 4});
        }
        return container(in, {target}, p);
    };
    // A pixel shader with front face in v0.x and, in v0.y, primitive id
    // (SECOND 7) or a plain element (SECOND 0).
    auto ps_front_face_and = [&](uint32_t second) {
        // A nonzero SECOND is declared as a system value with its number as an extra token; 0
        // gives a plain input declaration without one. Both use constant interpolation, so the two
        // variants differ in the kind of the second element and not in its mode.
        Tokens d =
            second ? ins(99, {dst(INPUT, 0, 2), raw({second})}, 1) : ins(98, {dst(INPUT, 0, 2)}, 1);
        // The program starts with the version and a placeholder for the length. The length counts
        // these two tokens as well, so it can be filled in only after all instructions have been
        // appended.
        Tokens p{ps_4_0, 0};
        for (const Tokens &i :
             {ins(99, {dst(INPUT, 0, 1), raw({9})}, 1), d, ins(101, {dst(OUTPUT, 0)}),
              ins(86, {dst(OUTPUT, 0), src(INPUT, 0, 0x44)}), ins(62)}) {
            p.insert(p.end(), i.begin(), i.end());
        }
        p[1] = uint32_t(p.size());
        return container({{"SV_IsFrontFace", 0, 9, 1, 0, 1, 1}, {"X", 0, second, 1, 0, 2, 2}},
                         {target}, p);
    };
    // A pixel shader with a plain v0 of component TYPE declared with
    // interpolation MODE.
    auto ps_typed = [&](uint32_t type, uint32_t mode) {
        // MODE is the control value of the input declaration: 0 none, 1 constant, 2 linear, 3
        // linear centroid. The rows below show the rule: uint passes with 1 and is refused with 0
        // and 2, sint is refused with 3, and float passes with 2.
        return container(
            {{"TEXCOORD", 0, 0, type, 0, 0xf, 0xf}}, {target},
            program(ps_4_0, {ins(98, {dst(INPUT, 0)}, mode), ins(101, {dst(OUTPUT, 0)}),
                             ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}), ins(62)}));
    };
    // Refused rows expect one of two reasons. UNDECLARED means that an instruction touches a
    // component no declaration covers; BAD_DECLARATION means that the declaration is refused
    // whatever the instructions do. Most refused rows have an accepted neighbour that differs in
    // one argument, so keep such pairs together when a rule changes.
    const struct {
        const char *what;
        ShaderStage stage;
        std::vector<uint8_t> dxbc;
        DxbcReason want;
    } rows[] = {
        {"a uint input constant", PS, ps_typed(1, 1), DxbcReason::OK},
        {"a uint input linear", PS, ps_typed(1, 2), DxbcReason::BAD_DECLARATION},
        {"a sint input linear centroid", PS, ps_typed(2, 3), DxbcReason::BAD_DECLARATION},
        {"a uint input of no mode", PS, ps_typed(1, 0), DxbcReason::BAD_DECLARATION},
        {"a float input linear", PS, ps_typed(3, 2), DxbcReason::OK},
        {"v0.yyyy with v0.y declared", PS, ps_reads_v0y(src(INPUT, 0, 0x55)), DxbcReason::OK},
        {"v0.xyxx with only v0.y declared", PS, ps_reads_v0y(src(INPUT, 0, 0x04)),
         DxbcReason::UNDECLARED},
        {"v0.yyyw with only v0.y declared", PS, ps_reads_v0y(src(INPUT, 0, 0xd5)),
         DxbcReason::UNDECLARED},
        {"v0.y selected with v0.y declared", PS, ps_reads_v0y(sel1(INPUT, 0, 1)), DxbcReason::OK},
        {"v0.x selected with only v0.y declared", PS, ps_reads_v0y(sel1(INPUT, 0, 0)),
         DxbcReason::UNDECLARED},
        {"front face of one component", PS, ps_front_face(0x1), DxbcReason::OK},
        {"front face of four components", PS, ps_front_face(0xf), DxbcReason::BAD_DECLARATION},
        {"front face as a vertex shader's output", VS, vs_output(9, 0xf),
         DxbcReason::BAD_DECLARATION},
        {"front face of one component as a vertex shader's output", VS, vs_output(9, 0x1),
         DxbcReason::BAD_DECLARATION},
        {"primitive id as a vertex shader's output", VS, vs_output(7, 0x1),
         DxbcReason::BAD_DECLARATION},
        {"o1.xy written with o1.xy declared", VS, vs_output(0, 0x3), DxbcReason::OK},
        {"o1.xyz written with o1.xy declared", VS, vs_output(0, 0x3, 0x7), DxbcReason::UNDECLARED},
        {"position in v0.xy alone", PS, ps_position(3, false), DxbcReason::OK},
        {"position in v0.xyzw alone", PS, ps_position(0xf, false), DxbcReason::OK},
        {"position in v0.xy beside a plain v0.z", PS, ps_position(3, true),
         DxbcReason::BAD_DECLARATION},
        {"front face beside primitive id in one register", PS, ps_front_face_and(7),
         DxbcReason::OK},
        {"front face beside a plain element in one register", PS, ps_front_face_and(0),
         DxbcReason::BAD_DECLARATION},
        {"position written as o1.xy", VS, vs_output(1, 0x3), DxbcReason::BAD_DECLARATION},
        {"vertex id as a vertex shader's input", VS, vs_input(6), DxbcReason::OK},
        {"instance id as a vertex shader's input", VS, vs_input(8), DxbcReason::OK},
        {"position as a vertex shader's input", VS, vs_input(1), DxbcReason::BAD_DECLARATION},
        {"front face as a vertex shader's input", VS, vs_input(9), DxbcReason::BAD_DECLARATION},
        {"vertex id as a pixel shader's input", PS, ps_input(6), DxbcReason::BAD_DECLARATION},
        {"primitive id as a pixel shader's input", PS, ps_input(7), DxbcReason::OK},
        {"sample index as a pixel shader's input", PS, ps_input(10), DxbcReason::OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        DxbcVerdict v = dxbc_validate(row.dxbc.data(), row.dxbc.size(), row.stage, nullptr);
        // Names are compared instead of the enum values so that a failure prints readable reasons.
        // Wrapping one side in std::string makes the comparison go by content; two plain char
        // pointers would be compared by address.
        EXPECT_EQ(dxbc_reason_name(v.reason), std::string(dxbc_reason_name(row.want)))
            << "at " << v.offset;
        CompiledShader s;
        v = compile_shader(row.dxbc.data(), row.dxbc.size(), row.stage, nullptr, &s);
        if (row.want == DxbcReason::OK) {
            EXPECT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
            std::string why;
            EXPECT_TRUE(spirv_valid(s.spirv, &why)) << why;
        } else {
            EXPECT_FALSE(v.ok());
            // A refusal must leave no words behind, so that a caller who looks at the result and
            // not at the verdict has nothing to use.
            EXPECT_TRUE(s.spirv.empty());
        }
    }
}

// A row of the crafted table: a change to a fixture and the reason.
struct Crafted {
    const char *what;
    const char *fixture;
    // The stage passed to the validator, which need not be the fixture's own: the row for a
    // mismatched program type hands a vertex shader over as a pixel shader and changes no byte.
    ShaderStage stage;
    // Works on a private copy of the fixture. It may patch single bytes, swap the program and keep
    // the signatures, or assign a whole new container, in which case nothing of the fixture's
    // content remains.
    std::function<void(std::vector<uint8_t> *)> change;
    // Whether the checksum is computed again after the change. It has to be true for patched
    // bytes, as the checksum would otherwise be the reason for the refusal, and false for the row
    // that damages the checksum itself. Rows built by container() can leave it false, since such
    // containers already carry a matching checksum.
    bool reseal;
    DxbcReason want;
};

// The helpers below return closures over ready-made programs, so a row only states what is
// particular to it. The table is built anew on each call and serves two tests: the one that checks
// the reasons and the one that runs the external tools.
std::vector<Crafted> crafted_rows()
{
    using namespace dxbc_asm;
    const ShaderStage VS = ShaderStage::vertex, PS = ShaderStage::pixel;
    auto vs_body = [](std::initializer_list<Tokens> body) {
        // dcl_input v0; dcl_output_siv o0, position; dcl_temps 2; BODY; ret
        std::vector<Tokens> all = {ins(95, {dst(INPUT, 0)}), ins(103, {dst(OUTPUT, 0), raw({1})}),
                                   ins(104, {raw({2})})};
        // BODY follows the declarations directly. A body that begins with a declaration therefore
        // still stands in the declaration part, as in the row declaring o5, while a dcl_temps
        // behind a mov in BODY comes too late. The temps declared here are r0 and r1, which makes
        // r5 out of range.
        all.insert(all.end(), body.begin(), body.end());
        all.push_back(ins(62));
        Tokens p = program(vs_4_0, all);
        // The program is captured by value because the closure runs long after this helper has
        // returned. Only the program is swapped, so the fixture's signatures still apply to the
        // new body.
        return [p](std::vector<uint8_t> *c) { dxbc_asm::replace_program(c, p); };
    };
    // The pass-through vertex shader writing OUTS' elements after its
    // own two: DCLS are (register, mask, system value) of
    // dcl_output_siv, each register written from v0.
    struct DistanceDcl {
        uint32_t reg, mask, name;
    };
    // The pixel shader reading v1..v3 (and v0.xy, its position) with
    // RANGES declared after its inputs and READ (an operand) moved to o0.
    auto ps_range = [](std::vector<Tokens> ranges, Tokens read) {
        std::vector<Tokens> all = {ins(100, {dst(INPUT, 0, 0x3), raw({1})}, 4),
                                   ins(98, {dst(INPUT, 1)}, 2), ins(98, {dst(INPUT, 2)}, 2),
                                   ins(98, {dst(INPUT, 3)}, 2)};
        // The ranges stand before dcl_temps, which is added further down. A row whose range
        // declaration uses r0 as an index therefore has to bring its own dcl_temps in RANGES.
        all.insert(all.end(), ranges.begin(), ranges.end());
        // The destination is assembled by hand: 0xf0 is the write mask xyzw, 2 means four
        // components, 2 << 12 is the output register type and 1 << 20 says one index, the 0 that
        // follows. Together they are o0.
        Tokens mov = {54, 0xf0 | 2u | 2u << 12 | 1u << 20, 0};
        mov.insert(mov.end(), read.begin(), read.end());
        // The length sits in bits 24 to 30 and counts the opcode token, so it is added once READ
        // has been appended. With a four-token operand from v_rel it is 3 + 4 = 7, which makes the
        // first token 0x07000036.
        mov[0] |= uint32_t(mov.size()) << 24;
        // The ftou fills r0.x with an integer taken from v0.x before the mov uses r0.x as an
        // index, so the relative read has a written index register.
        for (const Tokens &t : {ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({2})}),
                                ins(28, {dst(TEMP, 0, 1), sel1(INPUT, 0, 0)}), mov, ins(62)}) {
            all.push_back(t);
        }
        Tokens p = program(ps_4_0, all);
        return [p](std::vector<uint8_t> *c) { dxbc_asm::replace_program(c, p); };
    };
    // v[r0.x + BASE] through SWIZZLE.
    auto v_rel = [](uint32_t base, uint32_t swizzle) {
        // Bits 22 to 24 of the first token hold 3, an immediate index plus a relative one, so BASE
        // is followed by a second operand: 0x0010000a and 0 select r0.x. The swizzle goes into
        // bits 4 to 11; 0xe4 (xyzw) gives 0x00d01e46, the form some rows write out in full.
        return Tokens{0x00d01006 | swizzle << 4, base, 0x0010000a, 0};
    };
    auto with_distances = [](std::vector<Element> outs, std::vector<DistanceDcl> dcls) {
        std::vector<Element> sig = {{"SV_POSITION", 0, 1, 3, 0, 0xf, 0},
                                    {"COLOR", 0, 0, 3, 1, 0xf, 0}};
        // The two fixed outputs take registers 0 and 1, so the distances in the rows begin at
        // register 2.
        sig.insert(sig.end(), outs.begin(), outs.end());
        std::vector<Tokens> all = {ins(95, {dst(INPUT, 0)}), ins(95, {dst(INPUT, 1)}),
                                   ins(103, {dst(OUTPUT, 0), raw({1})}),
                                   ins(101, {dst(OUTPUT, 1)})};
        // Declarations and signature elements are separate arguments so that they can disagree. In
        // the row with nine clip distances the signature has masks 0xf, 0xf and 0x1, 4 + 4 + 1
        // components, but only the first two are declared; the refusal shows that the signature's
        // total counts.
        for (const DistanceDcl &d : dcls) {
            all.push_back(ins(103, {dst(OUTPUT, d.reg, d.mask), raw({d.name})}));
        }
        all.push_back(ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}));
        all.push_back(ins(54, {dst(OUTPUT, 1), src(INPUT, 1)}));
        for (const DistanceDcl &d : dcls) {
            all.push_back(ins(54, {dst(OUTPUT, d.reg, d.mask), src(INPUT, 0)}));
        }
        all.push_back(ins(62));
        Tokens p = program(vs_4_0, all);
        // The distances change the output signature, so replacing the program alone would not do
        // and a whole container is built. The closure then discards the fixture's bytes.
        std::vector<uint8_t> made = container(
            {{"POSITION", 0, 0, 3, 0, 0xf, 0xf}, {"COLOR", 0, 0, 3, 1, 0xf, 0xf}}, sig, p);
        return [made](std::vector<uint8_t> *c) { *c = made; };
    };
    // The depth-writing pixel shader (ps_depth) with other signatures.
    auto depth_shader = [](std::vector<Element> in, std::vector<Element> out) {
        const Tokens odepth = {0x0000c001};
        Tokens p = program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(101, {odepth}),
                                    ins(54, {dst(OUTPUT, 0), fimm(0, 1, 0, 1)}),
                                    ins(54, {odepth, imm1(f2u(0.25f))}), ins(62)});
        // The program stays the same, declaring o0 and oDepth and writing both, while the rows
        // vary the signatures. A refusal of these rows can therefore be traced to the element
        // lists.
        return [=](std::vector<uint8_t> *c) { *c = container(in, out, p); };
    };
    const uint32_t NR = dxbc_no_register;
    const Element target = {"SV_TARGET", 0, 0, 3, 0, 0xf, 0};
    const Element position = {"SV_POSITION", 0, 1, 3, 0, 0xf, 0};
    return {
        {"SV_TARGET without a register", "ps_depth", PS,
         depth_shader({position}, {{"SV_TARGET", 0, 0, 3, NR, 0xf, 0}}), true,
         DxbcReason::BAD_SIGNATURE},
        {"a plain output without a register beside the depth", "ps_depth", PS,
         depth_shader({position},
                      {target, {"SV_DEPTH", 0, 65, 3, NR, 1, 0xe}, {"COLOR", 0, 0, 3, NR, 0xf, 0}}),
         true, DxbcReason::BAD_SIGNATURE},
        {"a position without a register", "ps_depth", PS,
         depth_shader({position}, {target, {"SV_POSITION", 0, 1, 3, NR, 0xf, 0}}), true,
         DxbcReason::BAD_SIGNATURE},
        {"the depth with register 5", "ps_depth", PS,
         depth_shader({position}, {target, {"SV_DEPTH", 0, 65, 3, 5, 1, 0xe}}), true,
         DxbcReason::BAD_SIGNATURE},
        {"a system value past the register-less ones", "ps_depth", PS,
         depth_shader({position}, {target, {"SV_DEPTH", 0, 70, 3, NR, 1, 0xe}}), true,
         DxbcReason::BAD_SIGNATURE},
        {"a register-less depth among the inputs", "ps_depth", PS,
         depth_shader({position, {"SV_DEPTH", 0, 65, 3, NR, 1, 1}}, {target}), true,
         DxbcReason::BAD_SIGNATURE},
        {"a register-less depth among a vertex shader's outputs", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) {
             *c = container(
                 {{"POSITION", 0, 0, 3, 0, 0xf, 0xf}},
                 {{"SV_POSITION", 0, 1, 3, 0, 0xf, 0},
                  {"SV_DEPTH", 0, 65, 3, dxbc_no_register, 1, 0xe}},
                 program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(103, {dst(OUTPUT, 0), raw({1})}),
                                  ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}), ins(62)}));
         },
         true, DxbcReason::BAD_SIGNATURE},
        {"checksum off by one bit", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { (*c)[9] ^= 0x10; }, false, DxbcReason::BAD_CHECKSUM},
        {"total_size one byte short", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { set32(c, 24, get32(*c, 24) - 1); }, true,
         DxbcReason::BAD_TOTAL_SIZE},
        {"blob one byte longer than total_size", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { c->push_back(0); }, true, DxbcReason::BAD_TOTAL_SIZE},
        {"chunk offset past the end", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { set32(c, 36, uint32_t(c->size()) + 16); }, true,
         DxbcReason::BAD_CHUNK_OFFSET},
        {"chunks overlapping", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { set32(c, 36, get32(*c, 32) + 8); }, true,
         DxbcReason::BAD_CHUNK_OFFSET},
        {"signature name offset outside its chunk", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { set32(c, get32(*c, 32) + 8 + 8, 0x1000); }, true,
         DxbcReason::BAD_SIGNATURE},
        {"signature count beyond its chunk", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) { set32(c, get32(*c, 32) + 8, 30); }, true,
         DxbcReason::BAD_SIGNATURE},
        {"bad magic", "vs_passthrough", VS, [](std::vector<uint8_t> *c) { (*c)[0] = 'Y'; }, true,
         DxbcReason::BAD_MAGIC},
        {"version 2", "vs_passthrough", VS, [](std::vector<uint8_t> *c) { set32(c, 20, 2); }, true,
         DxbcReason::BAD_VERSION},
        {"dcl_temps 2 then r5", "vs_passthrough", VS,
         vs_body({ins(54, {dst(TEMP, 5), src(INPUT, 0)})}), true, DxbcReason::INDEX_OUT_OF_RANGE},
        {"a relative index on v0", "vs_passthrough", VS,
         vs_body({ins(54, {dst(OUTPUT, 0), raw({0x00c01e46 | 0x00100000, 0, 0x0010000a, 0})})}),
         true, DxbcReason::BAD_RELATIVE},
        {"o0[1][2]", "vs_passthrough", VS,
         vs_body({ins(54, {raw({0x002020f2, 1, 2}), src(INPUT, 0)})}), true,
         DxbcReason::BAD_INDEX_DIMENSION},
        {"an empty write mask", "vs_passthrough", VS,
         vs_body({ins(54, {dst(OUTPUT, 0, 0), src(INPUT, 0)})}), true, DxbcReason::EMPTY_MASK},
        {"an instruction length of 0", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) {
             // Index 2 is the first instruction after the version and the length. The mask clears
             // bits 24 to 30, the instruction length, and leaves the opcode and bit 31 as they
             // were. With a length of 0, a walk over the instructions would stay on the same token
             // for ever unless it is refused.
             size_t at = token_at(*c, 2);
             set32(c, at, get32(*c, at) & 0x80ffffffu);
         },
         true, DxbcReason::BAD_LENGTH},
        {"a length past the end", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) {
             size_t at = token_at(*c, 15); // the ret
             // Sets all seven length bits, so the instruction claims 127 tokens, more than the
             // program has left. The index above is tied to the layout of this fixture and must
             // follow it.
             set32(c, at, get32(*c, at) | 0x7f000000u);
         },
         true, DxbcReason::BAD_LENGTH},
        {"a program type that does not match its creation call", "vs_passthrough", PS,
         [](std::vector<uint8_t> *) {}, true, DxbcReason::PROGRAM_TYPE},
        {"call (not compiled by the back end)", "vs_passthrough", VS,
         vs_body({ins(4, {raw({0x0000a000 | 0x00100000, 0})})}), true,
         DxbcReason::UNSUPPORTED_OPCODE},
        {"an undeclared sampler", "ps_texture", PS,
         // dcl_sampler s0 becomes dcl_sampler s1.
         [](std::vector<uint8_t> *c) { set32(c, token_at(*c, 4), 1); }, true,
         DxbcReason::UNDECLARED},
        {"a sample of a four-sample texture", "ps_texture", PS,
         // dcl_resource_texture2d t0 becomes dcl_resource_texture2dms(4) t0.
         [](std::vector<uint8_t> *c) {
             size_t at = token_at(*c, 5);
             // The resource dimension occupies bits 11 to 15 and the sample count bits 16 to 22,
             // twelve bits together, which the mask clears. Dimension 4 is the multisampled 2D
             // texture and 4 << 5 places four samples above it. The sample instruction is left
             // alone and no longer fits its texture.
             set32(c, at, (get32(*c, at) & ~(0xfffu << 11)) | (4u | 4u << 5) << 11);
         },
         true, DxbcReason::BAD_OPERAND},
        {"an ld_ms of a texture of one sample", "ps_texture_ms", PS,
         // dcl_resource_texture2dms(4) t0 becomes dcl_resource_texture2d t0:
         // resinfo still takes it, ld_ms does not.
         [](std::vector<uint8_t> *c) {
             size_t at = token_at(*c, 2);
             // The reverse of the row above: dimension 3 is the plain 2D texture, and the sample
             // count becomes 0 because its bits are cleared along with the dimension.
             set32(c, at, (get32(*c, at) & ~(0xfffu << 11)) | 3u << 11);
         },
         true, DxbcReason::BAD_OPERAND},
        {"break outside a loop", "vs_passthrough", VS, vs_body({ins(2)}), true,
         DxbcReason::CONTROL_FLOW},
        {"an if never closed", "vs_passthrough", VS, vs_body({ins(31, {sel1(TEMP, 0, 0)}, 0x80)}),
         true, DxbcReason::CONTROL_FLOW},
        {"endloop without loop", "vs_passthrough", VS, vs_body({ins(22)}), true,
         DxbcReason::CONTROL_FLOW},
        {"a program that ends without ret", "vs_passthrough", VS,
         [](std::vector<uint8_t> *c) {
             // Everything but the ret is in order here: input and output are declared and the
             // position is written. Reaching the end of the tokens thus does not count as
             // returning.
             dxbc_asm::replace_program(
                 c, program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(103, {dst(OUTPUT, 0), raw({1})}),
                                     ins(54, {dst(OUTPUT, 0), src(INPUT, 0)})}));
         },
         true, DxbcReason::CONTROL_FLOW},
        {"a second default in one switch", "vs_passthrough", VS,
         vs_body({ins(76, {sel1(TEMP, 0, 0)}), ins(6, {imm1(1)}), ins(2), ins(10), ins(2), ins(10),
                  ins(2), ins(23)}),
         true, DxbcReason::CONTROL_FLOW},
        {"a case value twice in one switch", "vs_passthrough", VS,
         vs_body({ins(76, {sel1(TEMP, 0, 0)}), ins(6, {imm1(1)}), ins(2), ins(6, {imm1(1)}), ins(2),
                  ins(23)}),
         true, DxbcReason::CONTROL_FLOW},
        {"a declaration after the first instruction", "vs_passthrough", VS,
         vs_body({ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}), ins(104, {raw({3})})}), true,
         DxbcReason::BAD_DECLARATION},
        {"an output the signature lacks", "vs_passthrough", VS,
         vs_body({ins(101, {dst(OUTPUT, 5)})}), true, DxbcReason::BAD_SIGNATURE},
        {"a constant buffer never declared", "vs_passthrough", VS,
         vs_body({ins(54, {dst(OUTPUT, 0), src2(CB, 0, 0)})}), true, DxbcReason::UNDECLARED},
        {"an implicit-lod sample in a vertex shader", "vs_passthrough", VS,
         vs_body({ins(69, {dst(TEMP, 0), src(INPUT, 0), src(RESOURCE, 0), raw({0x00106000, 0})})}),
         true, DxbcReason::UNSUPPORTED_FEATURE},
        // Clip and cull distances.  The pass-through vertex shader with
        // o2 (and o3) holding distances: the output elements and the
        // declarations given.
        {"nine clip and cull components", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 0, 2, 3, 2, 0xf, 0},
                         {"SV_ClipDistance", 1, 2, 3, 3, 0xf, 0},
                         {"SV_CullDistance", 0, 3, 3, 4, 0x1, 0}},
                        {{2, 0xf, 2}, {3, 0xf, 2}, {4, 0x1, 3}}),
         false, DxbcReason::BAD_SIGNATURE},
        {"nine clip distances of one kind, one undeclared", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 0, 2, 3, 2, 0xf, 0},
                         {"SV_ClipDistance", 1, 2, 3, 3, 0xf, 0},
                         {"SV_ClipDistance", 1, 2, 3, 4, 0x1, 0}},
                        {{2, 0xf, 2}, {3, 0xf, 2}}),
         false, DxbcReason::BAD_SIGNATURE},
        {"a clip distance of semantic index 2", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 2, 2, 3, 2, 0x1, 0}}, {{2, 0x1, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"two clip elements on the same places", "vs_passthrough", VS,
         with_distances(
             {{"SV_ClipDistance", 0, 2, 3, 2, 0x3, 0}, {"SV_ClipDistance", 0, 2, 3, 3, 0x2, 0}},
             {{2, 0x3, 2}, {3, 0x2, 2}}),
         false, DxbcReason::BAD_SIGNATURE},
        {"a clip distance of integers", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 0, 2, 1, 2, 0x1, 0}}, {{2, 0x1, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"a clip declaration of fewer components than its element", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 0, 2, 3, 2, 0xf, 0}}, {{2, 0x3, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"a clip declaration of an element that is a cull distance", "vs_passthrough", VS,
         with_distances({{"SV_CullDistance", 0, 3, 3, 2, 0x1, 0}}, {{2, 0x1, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"a clip declaration of a plain element", "vs_passthrough", VS,
         with_distances({{"TEXCOORD", 0, 0, 3, 2, 0x1, 0}}, {{2, 0x1, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"a clip element's mask past four components", "vs_passthrough", VS,
         with_distances({{"SV_ClipDistance", 0, 2, 3, 2, 0x11, 0}}, {{2, 0x1, 2}}), false,
         DxbcReason::BAD_SIGNATURE},
        {"a clip distance read by a pixel shader", "ps_colour", PS,
         [](std::vector<uint8_t> *c) {
             *c =
                 container({{"SV_POSITION", 0, 1, 3, 0, 0xf, 0},
                            {"COLOR", 0, 0, 3, 1, 0xf, 0xf},
                            {"SV_ClipDistance", 0, 2, 3, 2, 0x1, 0x1}},
                           {{"SV_TARGET", 0, 0, 3, 0, 0xf, 0}},
                           program(ps_4_0, {ins(98, {dst(INPUT, 1)}, 2),
                                            ins(100, {dst(INPUT, 2, 0x1), raw({2})}, 2),
                                            ins(101, {dst(OUTPUT, 0)}),
                                            ins(54, {dst(OUTPUT, 0), src(INPUT, 2, 0)}), ins(62)}));
         },
         false, DxbcReason::UNSUPPORTED_FEATURE},
        {"a clip distance written by a pixel shader", "ps_colour", PS,
         [](std::vector<uint8_t> *c) {
             *c = container(
                 {{"COLOR", 0, 0, 3, 1, 0xf, 0xf}},
                 {{"SV_TARGET", 0, 0, 3, 0, 0xf, 0}, {"SV_ClipDistance", 0, 2, 3, 1, 0x1, 0}},
                 program(ps_4_0, {ins(98, {dst(INPUT, 1)}, 2), ins(101, {dst(OUTPUT, 0)}),
                                  ins(103, {dst(OUTPUT, 1, 0x1), raw({2})}),
                                  ins(54, {dst(OUTPUT, 0), src(INPUT, 1)}), ins(62)}));
         },
         false, DxbcReason::UNSUPPORTED_FEATURE},
        // Index ranges: the pixel shader reading v1..v3 by r0.x, with the
        // range declaration and the read given.
        {"a range past the declared inputs", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({4})})}, v_rel(1, 0xe4)), true,
         DxbcReason::BAD_DECLARATION},
        {"a range of no registers", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({0})})}, v_rel(1, 0xe4)), true,
         DxbcReason::BAD_DECLARATION},
        {"a range of components a register lacks", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 0), raw({2})})}, v_rel(0, 0xe4)), true,
         DxbcReason::BAD_DECLARATION},
        {"two ranges over one register", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({2})}), ins(91, {dst(INPUT, 2), raw({2})})},
                  v_rel(1, 0xe4)),
         true, DxbcReason::BAD_DECLARATION},
        {"a range declared by a relative index", "ps_index_range_inputs", PS,
         // (with temps declared before it, so that r0 exists)
         ps_range({ins(104, {raw({2})}), ins(91, {raw({0x00d010f2, 1, 0x0010000a, 0}), raw({3})})},
                  v_rel(1, 0xe4)),
         true, DxbcReason::BAD_RELATIVE},
        {"a relative read from no range", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({2})})}, v_rel(3, 0xe4)), true,
         DxbcReason::BAD_RELATIVE},
        {"a relative read without a range", "ps_index_range_inputs", PS,
         ps_range({}, v_rel(1, 0xe4)), true, DxbcReason::BAD_RELATIVE},
        {"a relative read of components outside the range", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1, 0x3), raw({3})})}, v_rel(1, 0xe4)), true,
         DxbcReason::UNDECLARED},
        {"a relative index of another register than a temp", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({3})})},
                  {0x00d01e46, 1, 0x0010100a, 2}), // v[v2.x + 1]
         true, DxbcReason::BAD_RELATIVE},
        {"a relative read past the temps", "ps_index_range_inputs", PS,
         ps_range({ins(91, {dst(INPUT, 1), raw({3})})}, {0x00d01e46, 1, 0x0010000a, 9}), true,
         DxbcReason::INDEX_OUT_OF_RANGE},
        {"an operand chain that never ends", "vs_passthrough", VS,
         vs_body({ins(54, {dst(OUTPUT, 0), raw({0x80101e46, 0x80000001, 0x80000001})})}), true,
         DxbcReason::BAD_LENGTH},
    };
}

// Global flags that only permit (refactoring, double precision, raw and
// structured buffers outside compute, as a guest's driver declares them
// for shader model 5) are taken; those that change what a program does
// (early depth and stencil, skipped optimization, minimum precision) are
// refused, as the compiler would ignore them.
TEST_F(DxbcValidator, GlobalFlagsThatOnlyPermitAreTaken)
{
    using namespace dxbc_asm;
    // The flags are single bits and each must be allowed. 0xb is 0x1 | 0x2 | 0x8, all permitted,
    // and passes; 0x7 contains 0x4 and is refused although its other two bits are fine. 0x100
    // shows that a bit outside the listed ones is refused instead of skipped.
    const struct {
        uint32_t flags;
        bool taken;
    } rows[] = {{0x1, true},  {0x2, true},   {0x8, true},   {0xb, true},  {0x0, true},
                {0x4, false}, {0x10, false}, {0x20, false}, {0x7, false}, {0x100, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.flags);
        std::vector<uint8_t> c = dxbc_fixture("vs_passthrough").dxbc;
        const size_t at = program_offset(c);
        uint32_t n;
        // The second token of the program is its length in tokens, the two header tokens included,
        // so 4 * n bytes are exactly the program. The bytes are copied because a byte vector's
        // content is not to be read through a pointer to 32-bit values.
        memcpy(&n, c.data() + at + 4, 4);
        Tokens p(n);
        memcpy(p.data(), c.data() + at, 4 * n);
        const Tokens flags = ins(106, {}, row.flags); // dcl_globalFlags
        // Behind the two header tokens and before the first declaration. The flags must stay among
        // the declarations, since a declaration after the first instruction is refused with the
        // same reason the refused rows expect here.
        p.insert(p.begin() + 2, flags.begin(), flags.end());
        // The stored length has to grow with the insertion, or the program would end before its
        // last instruction.
        p[1] = uint32_t(p.size());
        replace_program(&c, p);
        // Comes after the last change to the bytes, so that the verdict depends on the flags and
        // not on an outdated checksum.
        reseal(&c);
        CompiledShader s;
        DxbcVerdict v = compile_shader(c.data(), c.size(), ShaderStage::vertex, nullptr, &s);
        EXPECT_EQ(v.ok(), row.taken) << dxbc_reason_name(v.reason);
        if (row.taken) {
            EXPECT_TRUE(spirv_valid(s.spirv, nullptr));
        } else {
            EXPECT_EQ(v.reason, DxbcReason::BAD_DECLARATION);
        }
    }
}

// movc with saturation (a guest's driver writes a colour picked from two
// constants so): the compiler clamps the float it moves, as it does for
// mov; the unsaturated form has no clamp.
TEST_F(DxbcValidator, SaturatedMovcClampsWhatItMoves)
{
    using namespace dxbc_asm;
    // The unsaturated pass is the control: it shows that the clamp found in the other pass comes
    // from the saturation bit and not from something the compiler emits for this program anyway.
    for (bool saturated : {false, true}) {
        SCOPED_TRACE(saturated);
        std::vector<uint8_t> c = dxbc_fixture("vs_passthrough").dxbc;
        // movc[_sat] o1, v1.x, v1, l(2, -1, 0.5, 3)
        const Tokens movc =
            ins(55, {dst(OUTPUT, 1), sel1(INPUT, 1, 0), src(INPUT, 1), fimm(2, -1, 0.5f, 3)});
        Tokens p =
            program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(95, {dst(INPUT, 1)}),
                             ins(103, {dst(OUTPUT, 0), raw({1})}), ins(101, {dst(OUTPUT, 1)}),
                             ins(54, {dst(OUTPUT, 0), src(INPUT, 0)}), movc, ins(62)});
        if (saturated) {
            for (size_t i = 2; i < p.size(); i++) {
                // The opcode is the low eleven bits of an instruction's first token, and bit 13 is
                // the saturation flag. The scan looks at operand tokens too; none of this program
                // has 55 in those bits, so only the movc is changed. A new operand or literal in
                // the program must keep it that way.
                if ((p[i] & 0x7ff) == 55) {
                    p[i] |= 1u << 13;
                }
            }
        }
        replace_program(&c, p);
        reseal(&c);
        CompiledShader s;
        ASSERT_TRUE(compile_shader(c.data(), c.size(), ShaderStage::vertex, nullptr, &s).ok());
        ASSERT_TRUE(spirv_valid(s.spirv, nullptr));
        spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
        spv_text text = nullptr;
        ASSERT_EQ(spvBinaryToText(ctx, s.spirv.data(), s.spirv.size(), 0, &text, nullptr),
                  SPV_SUCCESS);
        // Copies the disassembly by its length before the text object that owns it is destroyed;
        // the check below and its failure message need it afterwards.
        const std::string dis(text->str, text->length);
        spvTextDestroy(text);
        spvContextDestroy(ctx);
        // Searches the listing for the instruction's name, which contains Clamp in each of its
        // GLSL.std.450 forms. The values are not computed, so this shows that a clamp is present
        // and not what it yields.
        EXPECT_EQ(dis.find("Clamp") != std::string::npos, saturated) << dis;
    }
}

TEST_F(DxbcValidator, CraftedRowsAreRefusedWithTheirReason)
{
    for (const Crafted &row : crafted_rows()) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> c = dxbc_fixture(row.fixture).dxbc;
        row.change(&c);
        // The fixed header is 32 bytes: magic, a checksum of 16 bytes from offset 4, version at
        // 20, total size at 24 and chunk count at 28. Below that size there is no complete header
        // to seal.
        if (row.reseal && c.size() >= 32) {
            dxbc_asm::reseal(&c);
        }
        DxbcVerdict v = dxbc_validate(c.data(), c.size(), row.stage, nullptr);
        EXPECT_EQ(dxbc_reason_name(v.reason), std::string(dxbc_reason_name(row.want)))
            << "at " << v.offset;
        // Refused by the whole creation path too, with nothing compiled.
        CompiledShader s;
        EXPECT_FALSE(compile_shader(c.data(), c.size(), row.stage, nullptr, &s).ok());
        EXPECT_TRUE(s.spirv.empty());
    }
    // Truncations of a good container at every length.
    const std::vector<uint8_t> &good = dxbc_fixture("ps_texture").dxbc;
    // Starts at the empty input and stops one byte before the full length, which would be
    // accepted. The bytes stay unchanged, so the stored total size exceeds n in each step where it
    // is present.
    for (size_t n = 0; n < good.size(); n++) {
        EXPECT_FALSE(dxbc_validate(good.data(), n, ShaderStage::pixel, nullptr).ok()) << n;
    }
}

// The checksum's two endings (the hashed length modulo 64 below 56 and at
// 56 or more) checked by vkd3d-shader's own check, through chunks of
// padding.
TEST_F(DxbcValidator, ChecksumEndingsAgreeWithTheCompiler)
{
    // Sixteen pads in steps of four span one 64-byte block, so the hashed length modulo 64 falls
    // on both sides of 56, whatever the fixture's own size is.
    for (uint32_t pad = 0; pad < 64; pad += 4) {
        std::vector<uint8_t> c = dxbc_fixture("ps_colour").dxbc;
        // A fourth chunk of PAD bytes that nothing reads.
        uint32_t n = get32(c, 28);
        // The steps below rely on exactly three chunks: their offsets fill bytes 32 to 43, which
        // puts the fourth entry at 44.
        ASSERT_EQ(n, 3u);
        c.insert(c.begin() + 44, 4, 0);
        for (int i = 0; i < 3; i++) {
            // The new table entry pushes the three chunks back by its four bytes, and their
            // offsets count from the start of the container, so each grows by 4.
            set32(&c, 32 + 4 * i, get32(c, 32 + 4 * i) + 4);
        }
        set32(&c, 28, 4);
        // The new chunk is appended at the present end, so its offset must be taken before its
        // header is added.
        set32(&c, 44, uint32_t(c.size()));
        // A chunk header is a four-character tag and the size of its content, low byte first. The
        // pad stays below 64, so one byte holds it.
        const uint8_t head[8] = {'P', 'A', 'D', '_', uint8_t(pad), 0, 0, 0};
        c.insert(c.end(), head, head + 8);
        c.resize(c.size() + pad, 0xab);
        // The total size is written after the container has stopped growing, and the checksum
        // after that, because the checksum covers the total size as well.
        set32(&c, 24, uint32_t(c.size()));
        dxbc_asm::reseal(&c);
        SCOPED_TRACE(testing::Message() << "hashed length mod 64 = " << (c.size() - 20) % 64);
        CompiledShader s;
        // compile_shader is used here instead of dxbc_validate because the bytes must also pass
        // the compiler's own checksum check. A checksum that only this code base agrees with would
        // fail.
        EXPECT_TRUE(compile_shader(c.data(), c.size(), ShaderStage::pixel, nullptr, &s).ok());
    }
}

// Runs COMMAND; true when it exits 0.  An abort or other signal counts as
// a refusal.
int run(const std::string &command)
{
    int st = system(command.c_str());
    // The result is a status, so 0 is the only success. A command that exits by itself gives its
    // exit code; one ended by a signal gives 128 plus the signal number, for example 134 for
    // signal 6, the abort. Any other state, such as a failed start, gives 128.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

TEST_F(DxbcValidator, VerdictsAgreeWithVkd3dCompilerAndSpirvVal)
{
    if (run("command -v vkd3d-compiler >/dev/null && command -v spirv-val >/dev/null") != 0) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val not installed";
    }
    // A writable array, because mkdtemp replaces the six X characters in place; the two paths are
    // built from it only afterwards.
    char dir[] = "/tmp/zuvo-dxbc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in.dxbc", out = std::string(dir) + "/out.spv";
    auto tools_accept = [&](const std::vector<uint8_t> &c) {
        FILE *f = fopen(in.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // The file is closed before the tools start, as bytes still in the stream's buffer would
        // be missing from what they read.
        fwrite(c.data(), 1, c.size(), f);
        fclose(f);
        // Removes the output of the previous call, so that spirv-val cannot pass judgement on an
        // old module. It runs only when the compiler has exited with 0.
        unlink(out.c_str());
        return run("vkd3d-compiler -x dxbc-tpf -b spirv-binary -o " + out + " " + in +
                   " >/dev/null 2>&1") == 0 &&
               run("spirv-val --target-env vulkan1.0 " + out + " >/dev/null 2>&1") == 0;
    };
    // A domain shader reading the tessellation factors is what the tools
    // cannot take (the factors' array loaded as one number): the layer
    // compiles it to valid SPIR-V all the same.
    for (const DxbcFixture &f : dxbc_fixtures()) {
        SCOPED_TRACE(f.name);
        DxbcProgram p;
        EXPECT_TRUE(dxbc_validate(f.dxbc.data(), f.dxbc.size(), f.stage, &p).ok());
        // An equality, so it fails in both directions: when the tools refuse an ordinary fixture,
        // and also when they begin to take one that reads the tessellation factors. In the second
        // case the exception described above has become obsolete.
        EXPECT_EQ(tools_accept(f.dxbc), !p.tess_factors_read);
        if (p.tess_factors_read) {
            CompiledShader s;
            EXPECT_TRUE(compile_shader(f.dxbc.data(), f.dxbc.size(), f.stage, nullptr, &s).ok());
            EXPECT_TRUE(spirv_valid(s.spirv, nullptr));
        }
    }
    // The crafted rows that are faults of the container itself (not of the
    // creation call): where the tools refuse, so does the validator; where
    // they would abort, the validator must refuse.
    for (const Crafted &row : crafted_rows()) {
        // That row leaves an intact container and is wrong only through the stage passed along
        // with it. The command line of the tools names no stage, so they have nothing to refuse.
        if (row.want == DxbcReason::PROGRAM_TYPE) {
            continue;
        }
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> c = dxbc_fixture(row.fixture).dxbc;
        row.change(&c);
        if (row.reseal) {
            dxbc_asm::reseal(&c);
        }
        bool ours = dxbc_validate(c.data(), c.size(), row.stage, nullptr).ok();
        EXPECT_FALSE(ours);
        // The tools' verdict on a crafted row is recorded in the test report and not asserted.
        // What the test demands is the refusal by the validator above.
        RecordProperty(row.what, tools_accept(c) ? "tools accept" : "tools refuse");
    }
    // rmdir removes only an empty directory, so both files go first. An out.spv that was not
    // written makes its unlink fail without effect.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

// Seeded mutations of every fixture's tokens, the checksum recomputed:
// each goes through validate, compile and SPIR-V validation.  A compiler
// abort kills this test; an accepted stream must give valid SPIR-V.
TEST_F(DxbcValidator, SeededMutationsNeverAbortNorYieldInvalidSpirv)
{
    // Eight fixed seeds with 250 mutations each make 2000 containers per fixture, the same ones in
    // each run with the same fixtures.
    const uint32_t seeds[] = {1, 2, 3, 5, 8, 13, 21, 34};
    const int per_seed = 250;
    int accepted = 0, refused = 0;
    const char *trace = getenv("ZUVO_DXBC_FUZZ_TRACE");
    for (uint32_t seed : seeds) {
        // One generator per seed runs through all fixtures in turn. Adding or reordering fixtures,
        // or drawing one number more or less per mutation, therefore changes the containers of
        // everything that follows, and a noted seed and mutation number no longer lead to the same
        // bytes.
        std::mt19937 rng(seed);
        for (const DxbcFixture &f : dxbc_fixtures()) {
            const size_t prog = dxbc_asm::program_offset(f.dxbc);
            // Counts from the program to the end of the container, so it takes the program to be
            // the last chunk. More than the two header tokens are needed, or the remainder below
            // would divide by zero.
            const size_t tokens = (f.dxbc.size() - prog) / 4;
            for (int i = 0; i < per_seed; i++) {
                std::vector<uint8_t> c = f.dxbc;
                int changes = 1 + int(rng() % 3);
                for (int k = 0; k < changes; k++) {
                    // Picks a token from 2 up to tokens - 1, sparing the version and the length.
                    // With 20 tokens these are indices 2 to 19. The draw may hit one token twice,
                    // and as the token is read from the changed copy, the changes then add up.
                    size_t at = prog + 4 * (2 + rng() % (tokens - 2));
                    uint32_t t = get32(c, at);
                    // The token is chosen without regard to its role, so each case names what it
                    // does when it lands on a fitting one. The same bits in a literal or a
                    // register number simply become another value.
                    switch (rng() % 9) {
                    case 0: // one bit
                        t ^= 1u << (rng() % 32);
                        break;
                    case 1: // any value
                        t = rng();
                        break;
                    case 2: // a register index off by a little
                        t += 1 + rng() % 8;
                        break;
                    case 3: // a write mask emptied
                        t &= ~0xf0u;
                        break;
                    case 4: // another index dimension (a second index)
                        t = (t & ~(3u << 20)) | (rng() % 4) << 20;
                        break;
                    case 5: // relative addressing where it was immediate
                        t = (t & ~(7u << 22)) | (1 + rng() % 4) << 22;
                        break;
                    case 6: // another instruction length
                        t = (t & ~(0x7fu << 24)) | (rng() % 128) << 24;
                        break;
                    case 7: // another opcode
                        t = (t & ~0x7ffu) | rng() % 220;
                        break;
                    case 8: // a big register index
                        // Values at which 32-bit arithmetic on an index wraps: 0xffffffff + 1 and
                        // 0x80000000 * 2 are both 0. A bounds check that adds or multiplies before
                        // it compares would let them through.
                        t = rng() % 2 ? 0xffffffffu : 0x80000000u + rng() % 64;
                        break;
                    }
                    set32(&c, at, t);
                }
                // Without a new checksum practically all mutations would be refused for the
                // checksum, and the checks behind it would not be reached.
                dxbc_asm::reseal(&c);
                if (trace) {
                    // ZUVO_DXBC_FUZZ_TRACE=FILE keeps the container under
                    // test in FILE, to find the one that killed the run.
                    FILE *t = fopen(trace, "wb");
                    // The file is rewritten for each mutation and closed before the compiler runs,
                    // so after an abort it still holds the container that caused it. If it cannot
                    // be opened, the run goes on without a trace.
                    if (t) {
                        fwrite(c.data(), 1, c.size(), t);
                        fclose(t);
                    }
                }
                CompiledShader s;
                DxbcVerdict v = compile_shader(c.data(), c.size(), f.stage, nullptr, &s);
                // A refusal with another reason is a proper outcome for a damaged program.
                // INVALID_SPIRV means that the validator let a program through for which the
                // compiler then produced a bad module, which is the gap this test looks for.
                ASSERT_NE(v.reason, DxbcReason::INVALID_SPIRV)
                    << f.name << " seed " << seed << " mutation " << i;
                (v.ok() ? accepted : refused)++;
            }
        }
    }
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
    printf("mutations: %d accepted and compiled to valid SPIR-V, %d refused\n", accepted, refused);
    // Both counts must be above zero. With nothing accepted, the mutations would not have tested
    // the compiler's output; with nothing refused, they would not have tested the validator.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
