// The validator's rules for hull and domain shaders, row by row: each
// change of the hull or domain fixture is refused with its reason at its
// offset (the instruction or operand for program faults, the chunk for
// signature ones), and the accepted rows beside them compile to valid
// SPIR-V, so a rule that refuses too much fails here too.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "compat/d3d/shaders.h"
#include "dxbc-asm.h"
#include "dxbc-fixtures.h"

using namespace zuvo_d3d;
using namespace dxbc_asm;

namespace
{

// The instructions of a container's program, each with its tokens.
std::vector<Tokens> instructions_of(const std::vector<uint8_t> &c)
{
    const size_t at = program_offset(c);
    const uint32_t n = get32(c, at + 4);
    std::vector<Tokens> v;
    for (uint32_t i = 2; i < n;) {
        uint32_t len = get32(c, at + 4 * i) >> 24 & 0x7f;
        Tokens t;
        for (uint32_t k = 0; k < len; k++) {
            t.push_back(get32(c, at + 4 * (i + k)));
        }
        v.push_back(t);
        i += len;
    }
    return v;
}

// The token offset of instruction K.
uint32_t offset_of(const std::vector<Tokens> &ins, size_t k)
{
    uint32_t at = 2;
    for (size_t i = 0; i < k; i++) {
        at += uint32_t(ins[i].size());
    }
    return at;
}

// The byte offset of chunk I.
uint32_t chunk(const std::vector<uint8_t> &c, uint32_t i)
{
    return get32(c, 32 + 4 * i);
}

// The byte offset of field AT of element K of the signature chunk I.
size_t element(const std::vector<uint8_t> &c, uint32_t i, uint32_t k, uint32_t at)
{
    return chunk(c, i) + 8 + 8 + 24 * k + at;
}

using Edit = std::function<void(std::vector<Tokens> *)>;

// Fixture F with EDIT applied to its instructions (left in *INS), not yet
// resealed.
std::vector<uint8_t> edited(const DxbcFixture &f, const Edit &edit, std::vector<Tokens> *ins)
{
    std::vector<uint8_t> c = f.dxbc;
    *ins = instructions_of(c);
    edit(ins);
    Tokens p{get32(c, program_offset(c)), 0};
    for (const Tokens &t : *ins) {
        p.insert(p.end(), t.begin(), t.end());
    }
    p[1] = uint32_t(p.size());
    replace_program(&c, p);
    return c;
}
using SignatureEdit = std::function<void(std::vector<uint8_t> *)>;

struct Row {
    const char *what;
    const char *fixture;
    Edit edit;
    SignatureEdit signature; // may be empty
    DxbcReason want;
    // Where: instruction AT_INSTRUCTION (after the edit) plus AT_TOKEN
    // tokens, or with IN_CHUNK set the byte offset of that chunk.
    size_t at_instruction;
    uint32_t at_token;
    int in_chunk = -1;
};

const uint32_t POS = 1, F = 3;
// Operands of the tessellation stages.
const Tokens cp_id = {0x00016001},        // vOutputControlPointID
    fork_id = {0x00017001},               // vForkInstanceID
    vicp_3_0 = {0x002190f2, 3, 0};        // vicp[3][0] declared
Tokens vicp(uint32_t point, uint32_t reg) // vicp[POINT][REG]
{
    return {0x00219e46, point, reg};
}

Edit replace(size_t k, Tokens t)
{
    return [k, t](std::vector<Tokens> *v) { (*v)[k] = t; };
}
Edit insert(size_t k, std::vector<Tokens> t)
{
    return [k, t](std::vector<Tokens> *v) { v->insert(v->begin() + long(k), t.begin(), t.end()); };
}
Edit erase(size_t k, size_t n = 1)
{
    return [k, n](std::vector<Tokens> *v) {
        v->erase(v->begin() + long(k), v->begin() + long(k + n));
    };
}
Edit both(Edit a, Edit b)
{
    return [a, b](std::vector<Tokens> *v) {
        a(v);
        b(v);
    };
}
const Edit none = [](std::vector<Tokens> *) {};

// The hull fixture's instructions (see dxbc-fixtures.cc):
//   0 hs_decls, 1-2 control point counts, 3 domain, 4 partitioning,
//   5 output primitive, 6 max factor, 7 cb0, 8 hs_control_point_phase,
//   9-13 its declarations, 14-15 movs, 16 ret, 17 hs_fork_phase, 18-20
//   the edge factors, 21 dcl_temps 1, 22-25 movs, 26 ret, 27
//   hs_fork_phase, 28 the inside factor, 29 mov, 30 ret.
// The domain fixture's: 0 control point count, 1 domain, 2 vDomain.xyz,
//   3-4 vicp, 5-6 outputs, 7 dcl_temps 2, 8-13 arithmetic, 14 ret.
std::vector<Row> rows()
{
    using R = DxbcReason;
    const char *HS = "hs_triangle", *DS = "ds_triangle";
    const Tokens ret = ins(62), fork = ins(115), join = ins(116);
    return {
        // Accepted variants: a join phase with its instance count and id,
        // a fork phase reading the input and output control points, a
        // domain shader reading the primitive id.
        {"a join phase after the forks",
         HS,
         insert(31, {join, ins(154, {raw({2})}), ins(95, {raw({0x00018001})}), ins(104, {raw({1})}),
                     ins(86, {dst(TEMP, 0, 1), raw({0x00018001})}), ret}),
         {},
         R::OK,
         0,
         0},
        {"a fork phase reading both kinds of control point",
         HS,
         insert(22, {ins(95, {vicp_3_0}), ins(95, {raw({0x0021a0f2, 3, 1})}),
                     ins(54, {dst(TEMP, 0), raw({0x0021ae46, 2, 1})}),
                     ins(0, {dst(TEMP, 0), src(TEMP, 0), vicp(1, 0)})}),
         {},
         R::OK,
         0,
         0},
        {"a fork phase with instances",
         HS,
         insert(18, {ins(153, {raw({3})}), ins(95, {fork_id})}),
         {},
         R::OK,
         0,
         0},
        {"a domain shader reading the primitive id",
         DS,
         both(insert(7, {ins(95, {raw({0x0000b001})})}),
              insert(9, {ins(43, {dst(TEMP, 1, 1), raw({0x0000b001})})})),
         {},
         R::OK,
         0,
         0},

        // The phases and their order.
        {"no declarations phase first", HS, erase(0), {}, R::BAD_DECLARATION, 0, 0},
        {"a second declarations phase", HS, insert(8, {ins(113)}), {}, R::BAD_DECLARATION, 8, 0},
        {"code in the declarations phase", HS, insert(8, {ins(58)}), {}, R::BAD_DECLARATION, 8, 0},
        {"a phase opcode with a control bit",
         HS,
         replace(17, {115u | 1u << 24 | 1u << 11}),
         {},
         R::BAD_DECLARATION,
         17,
         0},
        {"no control-point phase", HS, erase(8, 9), {}, R::OK, 0, 0},
        {"no control-point phase for more output points",
         HS,
         both(erase(8, 9), replace(2, ins(148, {}, 4))),
         {},
         R::UNSUPPORTED_FEATURE,
         8,
         0},
        {"no control-point phase for other outputs", HS, erase(8, 9),
         [](std::vector<uint8_t> *c) { (*c)[element(*c, 1, 1, 20)] = 0x7; }, R::UNSUPPORTED_FEATURE,
         8, 0},
        {"a control-point phase after a fork",
         HS,
         insert(27, {ins(114), ret}),
         {},
         R::BAD_DECLARATION,
         27,
         0},
        {"a second control-point phase",
         HS,
         insert(17, {ins(114), ret}),
         {},
         R::BAD_DECLARATION,
         17,
         0},
        {"a fork after a join", HS, insert(27, {join, ret}), {}, R::BAD_DECLARATION, 29, 0},
        {"a phase that does not return", HS, erase(26), {}, R::CONTROL_FLOW, 26, 0},
        {"a phase that leaves a block open",
         HS,
         insert(26, {ins(31, {sel1(TEMP, 0, 0)}, 0x80)}),
         {},
         R::CONTROL_FLOW,
         28,
         0},
        {"an empty last phase", HS, erase(28, 3), {}, R::CONTROL_FLOW, 28, 0},

        // The declarations phase.
        {"no partitioning", HS, erase(4), {}, R::UNDECLARED, 7, 0},
        {"no output control point count", HS, erase(2), {}, R::UNDECLARED, 7, 0},
        {"lines out of a triangle", HS, replace(5, ins(151, {}, 2)), {}, R::BAD_DECLARATION, 8, 0},
        {"no input control points", HS, replace(1, ins(147, {}, 0)), {}, R::BAD_DECLARATION, 1, 0},
        {"33 output control points",
         HS,
         replace(2, ins(148, {}, 33)),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"a second domain", HS, insert(4, {ins(149, {}, 3)}), {}, R::BAD_DECLARATION, 4, 0},
        {"a domain of 0", HS, replace(3, ins(149, {}, 0)), {}, R::BAD_DECLARATION, 3, 0},
        {"triangles out of an isoline", HS, replace(3, ins(149, {}, 1)), {}, R::BAD_DECLARATION,
         8, 0},
        {"an isoline's domain shader reading a third domain coordinate",
         DS,
         replace(1, ins(149, {}, 1)),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        // vDomain declared before the domain (as a guest's driver orders
        // them) has its components checked when the domain comes.
        {"vDomain.xyz before a quad's domain",
         DS,
         [](std::vector<Tokens> *v) {
             std::swap((*v)[1], (*v)[2]);
             (*v)[2] = ins(149, {}, 3);
         },
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"partitioning 5", HS, replace(4, ins(150, {}, 5)), {}, R::BAD_DECLARATION, 4, 0},
        {"a control bit beyond the domain",
         HS,
         replace(3, ins(149, {}, 2 | 1 << 5)),
         {},
         R::BAD_DECLARATION,
         3,
         0},
        {"a max factor of 65",
         HS,
         replace(6, ins(152, {raw({f2u(65.0f)})})),
         {},
         R::BAD_DECLARATION,
         6,
         0},
        {"a max factor of 0.5",
         HS,
         replace(6, ins(152, {raw({f2u(0.5f)})})),
         {},
         R::BAD_DECLARATION,
         6,
         0},
        {"temps in the declarations phase",
         HS,
         insert(7, {ins(104, {raw({1})})}),
         {},
         R::BAD_DECLARATION,
         7,
         0},
        {"a constant buffer in a fork phase",
         HS,
         insert(18, {ins(89, {raw({0x00208e46, 1, 1})})}),
         {},
         R::BAD_DECLARATION,
         18,
         0},

        // Each phase's own temps and outputs.
        {"a temp of the phase before",
         HS,
         insert(29, {ins(54, {dst(OUTPUT, 3, 1), sel1(TEMP, 0, 0)})}),
         {},
         R::INDEX_OUT_OF_RANGE,
         29,
         3},
        {"an output of the phase before",
         HS,
         insert(29, {ins(54, {dst(OUTPUT, 0, 1), imm1(0)})}),
         {},
         R::UNDECLARED,
         29,
         1},
        {"a control point output in a fork phase",
         HS,
         insert(29, {ins(54, {dst(OUTPUT, 1), imm(0, 0, 0, 0)})}),
         {},
         R::UNDECLARED,
         29,
         1},

        // Control points.
        {"the input array of another count",
         HS,
         replace(10, ins(95, {raw({0x002190f2, 4, 0})})),
         {},
         R::BAD_DECLARATION,
         10,
         0},
        {"an input control point past the count",
         HS,
         replace(14, ins(54, {dst(OUTPUT, 0), vicp(3, 0)})),
         {},
         R::INDEX_OUT_OF_RANGE,
         14,
         3},
        {"an input control point of a temp's index",
         HS,
         both(insert(14, {ins(104, {raw({1})})}),
              replace(15, ins(54, {dst(OUTPUT, 0), raw({0x00a19e46, 0x0010000a, 0, 0})}))),
         {},
         R::BAD_RELATIVE,
         15,
         3},
        {"more output points than input ones read by id",
         HS,
         replace(2, ins(148, {}, 4)),
         {},
         R::BAD_RELATIVE,
         14,
         3},
        {"the output point's id without its declaration", HS, erase(9), {}, R::UNDECLARED, 13, 4},
        {"the output point's id in a fork phase",
         HS,
         insert(18, {ins(95, {cp_id})}),
         {},
         R::BAD_DECLARATION,
         18,
         0},
        {"output control points in the control-point phase",
         HS,
         insert(12, {ins(95, {raw({0x0021a0f2, 3, 0})})}),
         {},
         R::BAD_DECLARATION,
         12,
         0},
        {"v# in a fork phase",
         HS,
         insert(18, {ins(95, {raw({0x002010f2, 3, 0})})}),
         {},
         R::BAD_DECLARATION,
         18,
         0},
        {"an input control point of an undeclared register",
         HS,
         insert(22, {ins(95, {vicp_3_0}), ins(54, {dst(TEMP, 0), vicp(0, 1)})}),
         {},
         R::UNDECLARED,
         23,
         3},
        {"a fork instance id undeclared",
         HS,
         insert(22, {ins(86, {dst(TEMP, 0, 1), fork_id})}),
         {},
         R::UNDECLARED,
         22,
         3},
        {"a fork instance count in a join phase",
         HS,
         insert(31, {join, ins(153, {raw({2})}), ret}),
         {},
         R::BAD_DECLARATION,
         32,
         0},
        {"a fork instance count of 0",
         HS,
         insert(18, {ins(153, {raw({0})})}),
         {},
         R::BAD_DECLARATION,
         18,
         0},
        {"two fork instance counts",
         HS,
         insert(18, {ins(153, {raw({2})}), ins(153, {raw({2})})}),
         {},
         R::BAD_DECLARATION,
         19,
         0},

        // The factors.
        {"a quad's factor on a triangle",
         HS,
         replace(18, ins(103, {dst(OUTPUT, 0, 1), raw({11})})),
         {},
         R::BAD_DECLARATION,
         18,
         0},
        {"a factor over two components",
         HS,
         replace(18, ins(103, {dst(OUTPUT, 0, 3), raw({17})})),
         {},
         R::BAD_DECLARATION,
         18,
         0},
        {"a factor declared twice",
         HS,
         replace(28, ins(103, {dst(OUTPUT, 3, 1), raw({17})})),
         {},
         R::BAD_DECLARATION,
         28,
         0},
        {"a factor in the control-point phase",
         HS,
         insert(12, {ins(103, {dst(OUTPUT, 2, 1), raw({17})})}),
         {},
         R::BAD_DECLARATION,
         12,
         0},
        {"a factor past the names",
         HS,
         replace(28, ins(103, {dst(OUTPUT, 3, 1), raw({23})})),
         {},
         R::BAD_DECLARATION,
         28,
         0},
        {"a factor whose element is of another kind", HS, none,
         [](std::vector<uint8_t> *c) { set32(c, element(*c, 2, 3, 8), 13); }, R::BAD_SIGNATURE, 28,
         0},
        {"a factor element of another semantic index", HS, none,
         [](std::vector<uint8_t> *c) { set32(c, element(*c, 2, 1, 4), 2); }, R::BAD_SIGNATURE, 19,
         0},
        {"a factor element past its kind's indices", HS, none,
         [](std::vector<uint8_t> *c) { set32(c, element(*c, 2, 3, 4), 1); }, R::BAD_SIGNATURE, 0, 0,
         2},
        {"a factor element of two components", HS, none,
         [](std::vector<uint8_t> *c) { (*c)[element(*c, 2, 0, 20)] = 0x3; }, R::BAD_SIGNATURE, 0, 0,
         2},
        {"a patch constant written with components never written", HS, none,
         [](std::vector<uint8_t> *c) { (*c)[element(*c, 2, 1, 21)] = 0xf; }, R::BAD_SIGNATURE, 0, 0,
         2},
        {"a control point output never written over a component it has", HS, none,
         [](std::vector<uint8_t> *c) { (*c)[element(*c, 1, 0, 21)] = 0x1; }, R::BAD_SIGNATURE, 0, 0,
         1},
        {"a control point position of three components", HS, none,
         [](std::vector<uint8_t> *c) {
             set32(c, element(*c, 0, 0, 8), 1);
             (*c)[element(*c, 0, 0, 20)] = 0x7;
         },
         R::BAD_SIGNATURE, 10, 0},
        {"a control point position of unknown type", DS, none,
         [](std::vector<uint8_t> *c) {
             set32(c, element(*c, 0, 0, 8), 1);
             set32(c, element(*c, 0, 0, 12), 0);
         },
         R::BAD_SIGNATURE, 0, 0, 0},
        {"a control point position beside a plain element", HS, none,
         [](std::vector<uint8_t> *c) { set32(c, element(*c, 1, 0, 8), 1); }, R::OK, 0, 0},
        {"a control point element of unknown type", HS, none,
         [](std::vector<uint8_t> *c) { set32(c, element(*c, 0, 1, 12), 0); }, R::BAD_SIGNATURE, 0,
         0, 0},

        // Domain shaders.
        {"a domain shader without its domain", DS, erase(1, 2), {}, R::UNDECLARED, 6, 0},
        // The control point and fork instance ids declared without
        // components, as a guest's driver declares them.
        {"vOutputControlPointID declared without components",
         HS,
         replace(9, ins(95, {raw({0x00016000})})),
         {},
         R::OK,
         0,
         0},
        {"vPrim declared without components",
         DS,
         insert(2, {ins(95, {raw({0x0000b000})})}),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        // Taken, as a guest's driver orders them.
        {"vDomain before the domain",
         DS,
         both(erase(1), insert(2, {ins(149, {}, 2)})),
         {},
         R::OK,
         0,
         0},
        {"w of a quad's domain location",
         DS,
         replace(1, ins(149, {}, 3)),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"vDomain.w read",
         DS,
         replace(8, ins(56, {dst(TEMP, 0), raw({0x0001cff6}), vicp(0, 0)})),
         {},
         R::UNDECLARED,
         8,
         3},
        {"an input control point past the count",
         DS,
         replace(8, ins(56, {dst(TEMP, 0), raw({0x0001c006}), vicp(3, 0)})),
         {},
         R::INDEX_OUT_OF_RANGE,
         8,
         4},
        {"a domain shader's factor input",
         DS,
         insert(2, {ins(97, {raw({0x0011b012, 0}), raw({17})})}),
         {},
         R::OK,
         0,
         0},
        {"a factor input of the other domain",
         DS,
         insert(2, {ins(97, {raw({0x0011b012, 0}), raw({11})})}),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"a factor input at a register its element is not",
         DS,
         insert(2, {ins(97, {raw({0x0011b012, 1}), raw({17})})}),
         {},
         R::BAD_SIGNATURE,
         2,
         0},
        {"a factor input of two components",
         DS,
         insert(2, {ins(97, {raw({0x0011b032, 0}), raw({17})})}),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"a factor input declared twice",
         DS,
         insert(2, {ins(97, {raw({0x0011b012, 0}), raw({17})}),
                    ins(97, {raw({0x0011b012, 0}), raw({17})})}),
         {},
         R::BAD_DECLARATION,
         3,
         0},
        {"a factor as a control point input",
         DS,
         insert(2, {ins(97, {raw({0x002190f2, 3, 0}), raw({17})})}),
         {},
         R::BAD_DECLARATION,
         2,
         0},
        {"a patch constant not in the signature",
         DS,
         insert(2, {ins(95, {raw({0x0011b0f2, 5})})}),
         {},
         R::BAD_SIGNATURE,
         2,
         0},
        {"a partitioning in a domain shader",
         DS,
         insert(2, {ins(150, {}, 1)}),
         {},
         R::UNSUPPORTED_FEATURE,
         2,
         0},
        {"a control point id in a domain shader",
         DS,
         insert(2, {ins(95, {cp_id})}),
         {},
         R::BAD_OPERAND,
         2,
         1},
    };
}

TEST(DxbcValidatorTessellation, EachRuleRefusesWithItsReasonAtItsOffset)
{
    set_spirv_validation(true);
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.what);
        const DxbcFixture &f = dxbc_fixture(row.fixture);
        std::vector<Tokens> ins;
        std::vector<uint8_t> c = edited(f, row.edit, &ins);
        if (row.signature) {
            row.signature(&c);
        }
        reseal(&c);
        DxbcVerdict v = dxbc_validate(c.data(), c.size(), f.stage, nullptr);
        EXPECT_STREQ(dxbc_reason_name(v.reason), dxbc_reason_name(row.want));
        if (row.want != DxbcReason::OK) {
            if (row.in_chunk >= 0) {
                EXPECT_FALSE(v.in_program);
                EXPECT_EQ(v.offset, chunk(c, uint32_t(row.in_chunk)));
            } else {
                EXPECT_TRUE(v.in_program);
                EXPECT_EQ(v.offset, offset_of(ins, row.at_instruction) + row.at_token);
            }
        }
        CompiledShader s;
        v = compile_shader(c.data(), c.size(), f.stage, nullptr, &s);
        EXPECT_EQ(v.ok(), row.want == DxbcReason::OK) << dxbc_reason_name(v.reason);
    }
}

// What vkd3d-shader gets wrong of the tessellation stages, measured on the
// compiler itself (in a child, as it may abort): the validator refuses it,
// or (OK) the layer lowers it to what the compiler takes.
//   a fork phase writing its factors by index (dcl_indexrange over them):
//     "Unhandled index range write mask", then invalid SPIR-V (and, with
//     a source indexed by the same temp, a temp-count assertion);
//   a domain shader reading the factors: invalid SPIR-V (the factor's
//     whole array loaded as one number).
// The compiler's verdict in a child: 0 valid SPIR-V, 1 refused, 2 invalid
// SPIR-V, 128 + signal when it died.
int compiler_verdict(const std::vector<uint8_t> &c)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<uint32_t> spirv;
        if (!vkd3d_compile_unchecked(c, &spirv)) {
            _exit(1);
        }
        _exit(spirv_valid(spirv, nullptr) ? 0 : 2);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        return 255;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(DxbcValidatorTessellation, WhatTheCompilerGetsWrongIsRefused)
{
    using R = DxbcReason;
    const Tokens fork_id = {0x00017001}, r0x = {0x0010000a, 0};
    const struct {
        const char *what;
        const char *fixture;
        Edit edit;
        int compiler;
        DxbcReason want;
    } rows[] = {
        {"factors written by index", "hs_triangle",
         // The first fork phase: three instances, each writing
         // o[vForkInstanceID].x through r0.x (the instance count first in
         // the phase, as the compiler needs; the range after the outputs).
         // The compiler takes it (its patch constants live in an array it
         // indexes); the layer compiles the lowered program, whose points
         // are checked in d3d11-tessellation-test.cc.
         both(both(erase(21, 5),
                   insert(21, {ins(104, {raw({1})}), ins(91, {raw({0x00102012, 0}), raw({3})}),
                               ins(54, {dst(TEMP, 0, 1), fork_id}),
                               ins(54, {raw({0x00d02012, 0, r0x[0], r0x[1]}), imm1(f2u(2.0f))})})),
              insert(18, {ins(153, {raw({3})}), ins(95, {fork_id})})),
         0, R::OK},
        // The compiler gives invalid SPIR-V (the factors' array loaded as
        // one number); the layer compiles the program with the factor
        // read as a plain patch constant.
        {"factors read by a domain shader", "ds_triangle",
         both(insert(2, {ins(97, {raw({0x0011b012, 0}), raw({17})})}),
              insert(14, {ins(54, {dst(OUTPUT, 1, 1), raw({0x0011b00a, 0})})})),
         2, R::OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const DxbcFixture &f = dxbc_fixture(row.fixture);
        std::vector<Tokens> ins;
        std::vector<uint8_t> c = edited(f, row.edit, &ins);
        reseal(&c);
        EXPECT_EQ(compiler_verdict(c), row.compiler);
        EXPECT_STREQ(dxbc_reason_name(dxbc_validate(c.data(), c.size(), f.stage, nullptr).reason),
                     dxbc_reason_name(row.want));
        if (row.want == R::OK) {
            CompiledShader s;
            DxbcVerdict v = compile_shader(c.data(), c.size(), f.stage, nullptr, &s);
            EXPECT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
            EXPECT_TRUE(spirv_valid(s.spirv, nullptr));
        }
    }
}

} // namespace

namespace
{

// Replaces, in the program of C, each operand OPERAND of patch-constant
// register FROM by TO (and its token by TOKEN).
void move_patch_operand(std::vector<uint8_t> *c, uint32_t operand, uint32_t from, uint32_t token,
                        uint32_t to)
{
    const size_t prog = program_offset(*c);
    for (size_t at = prog + 8; at + 8 <= c->size(); at += 4) {
        if (get32(*c, at) == operand && get32(*c, at + 4) == from) {
            set32(c, at, token);
            set32(c, at + 4, to);
        }
    }
}

} // namespace

// A domain shader's factors the layer cannot pass as plain patch constants
// are refused before the compiler sees them, though the validator takes
// the guest's program: a factor whose spare register would lie past the
// 32 patch constants, and a factor sharing its register with another.
TEST(DxbcValidatorTessellation, FactorsTheLayerCannotPassAreRefused)
{
    const uint32_t decl = 0x0011b012, read = 0x0011b00a; // vpc#.x as declared and read
    struct {
        const char *what;
        std::function<void(std::vector<uint8_t> *)> change;
    } rows[] = {
        {"the inside factor in register 31",
         [&](std::vector<uint8_t> *c) {
             set32(c, element(*c, 2, 3, 16), 31);
             move_patch_operand(c, decl, 3, decl, 31);
             move_patch_operand(c, read, 3, read, 31);
         }},
        {"two edge factors in register 0",
         [&](std::vector<uint8_t> *c) {
             set32(c, element(*c, 2, 1, 16), 0);
             (*c)[element(*c, 2, 1, 20)] = 0x2;
             (*c)[element(*c, 2, 1, 21)] = 0x2;
             move_patch_operand(c, decl, 1, 0x0011b022, 0); // vpc0.y
             move_patch_operand(c, read, 1, 0x0011b01a, 0); // vpc0.y
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> c = dxbc_fixture("ds_triangle_factors").dxbc;
        row.change(&c);
        reseal(&c);
        DxbcProgram p;
        ASSERT_TRUE(dxbc_validate(c.data(), c.size(), ShaderStage::domain, &p).ok());
        EXPECT_TRUE(p.tess_factors_read);
        CompiledShader s;
        EXPECT_STREQ(
            dxbc_reason_name(
                compile_shader(c.data(), c.size(), ShaderStage::domain, nullptr, &s).reason),
            "UNSUPPORTED_FEATURE");
        EXPECT_TRUE(s.spirv.empty());
    }
}
