// What vkd3d-shader 1.2 compiles, measured here and kept as a table: every
// opcode the validator accepts is compiled in a program of its own (each
// declaration inside such programs) and must give valid SPIR-V; the
// features the compiler refuses are measured on the compiler directly and
// must be refused by the validator with their reason.
//
// clang-format off
// Measured on Debian 12 (vkd3d-shader 1.2, lavapipe):
//
// | feature                                | vkd3d-shader 1.2               | validator          |
// |----------------------------------------|--------------------------------|--------------------|
// | vs/ps/gs 4.0-5.0, cs 5.0               | compiles, valid SPIR-V         | accepted           |
// | geometry shader with streams           | compiles, valid SPIR-V         | accepted           |
// | compute: typed/raw/structured UAVs,    | compiles, valid SPIR-V         | accepted           |
// |   atomics, thread-group memory, sync   |                                |                    |
// | indexable temps, immediate constants   | compiles, valid SPIR-V         | accepted           |
// | call / label subroutines               | "Unrecognized opcode 0x4"      | UNSUPPORTED_OPCODE |
// | emit_then_cut, emit_then_cut_stream    | "Unrecognized opcode"          | UNSUPPORTED_OPCODE |
// | dcl_output_sgv                         | "Unrecognized opcode 0x66"     | UNSUPPORTED_OPCODE |
// | umad                                   | "Unrecognized opcode 0x52"     | UNSUPPORTED_OPCODE |
// | umul                                   | "Unhandled instruction": gone  | UNSUPPORTED_OPCODE |
// | imul with a high-half destination      | "Extended multiplies not       | BAD_OPERAND        |
// |                                        |   implemented": dropped        |                    |
// | firstbit_hi, firstbit_shi              | invalid SPIR-V (vector ISub)   | UNSUPPORTED_OPCODE |
// | sample_c(_lz) into several components  | "Invalid swizzle for scalar"   | BAD_OPERAND        |
// | imm_atomic_* into several components   | invalid SPIR-V (Bitcast)       | BAD_OPERAND        |
// | continue                               | invalid SPIR-V                 | UNSUPPORTED_OPCODE |
// | break not before case/default/         | invalid SPIR-V ("Branch must   | CONTROL_FLOW       |
// |   endswitch, ret not last              |   appear in a block")          |                    |
// | clip and cull distances written by     | compiles, valid SPIR-V: one    | accepted where the |
// |   vertex, geometry and domain shaders  |   built-in array of each kind, |   declaration is   |
// |                                        |   sized by the signature's     |   its element's;   |
// |                                        |   elements (index x 4 + comp.) |   at most 8 in all |
// | distance elements of index 2 or more   | compiles, placed where no index| BAD_SIGNATURE      |
// |                                        |   says                         |                    |
// | distance elements on places taken twice| two declarations write one     | BAD_SIGNATURE      |
// |                                        |   place                        |                    |
// | more than 8 distance components        | an array past the device limit | BAD_SIGNATURE      |
// | distances of integers                  | compiles (distances are floats)| BAD_SIGNATURE      |
// | clip and cull distances read (pixel    | invalid SPIR-V (the array      | UNSUPPORTED_FEATURE|
// |   shader inputs)                       |   loaded as one number)        |                    |
// | inputs and outputs by a relative index | compiled as the range's first  | lowered to plain   |
// |   in a dcl_indexrange (vs, ps, gs)     |   register ("Relative address- |   registers: a     |
// |                                        |   ing not implemented")        |   movc or if ladder|
// | dcl_indexrange of hull shader inputs,  | not measured                   | BAD_DECLARATION,   |
// |   in domain shaders                    |                                | UNSUPPORTED_FEATURE|
// | streamed clip and cull distances       | not measured                   | BAD_STREAM_OUTPUT  |
// | stream output of a domain shader       | compiles, valid SPIR-V (Xfb    | accepted: the bound|
// |   (after tessellation)                 |   mode, buffer, stride and     |   domain shader    |
// |                                        |   offset on the outputs), the  |   streams (d3d11-  |
// |                                        |   factor-reading form as well  |   tessellation-    |
// |                                        |                                |   test.cc)         |
// | structured UAV counters: alloc and     | compiles, valid SPIR-V (the    | accepted (counter  |
// |   consume through counter bindings     |   flag itself "Unhandled")     |   on structured)   |
// | coherence flags                        | ignored ("Unhandled flags")    | BAD_DECLARATION    |
// | control point and fork instance ids    | compiles, valid SPIR-V         | accepted (other ids|
// |   declared with no components          |                                |   BAD_DECLARATION) |
// | input control points read by a temp    | not measured: an index the     | BAD_RELATIVE       |
// |   index (vicp[r#.c + k])               |   compiler leaves unbounded    |                    |
// | movc with saturation                   | compiles, valid SPIR-V: the    | accepted           |
// |                                        |   moved float clamped          |                    |
// | global flags that permit: refactoring, | ignored ("Unhandled flags")    | accepted           |
// |   doubles, raw buffers outside compute |                                |                    |
// | other global flags (early depth, ...)  | ignored ("Unhandled flags")    | BAD_DECLARATION    |
// | hull shaders: declarations, control-   | compiles, valid SPIR-V (the    | accepted           |
// |   point, fork and join phases; domain  |   hull shader carries spacing  |                    |
// |   shaders; every opcode above in both  |   and winding)                 |                    |
// | a hull shader without a control-point  | compiles, valid SPIR-V: each   | accepted where the |
// |   phase (points passed through)        |   input element copied to the  |   outputs are the  |
// |                                        |   output of its register       |   inputs, else     |
// |                                        |                                | UNSUPPORTED_FEATURE|
// | tessellation factors read by a domain  | invalid SPIR-V (the factors'   | accepted; each hull|
// |   shader                               |   array loaded as one number)  |   shader writes    |
// |                                        |                                |   each factor again|
// |                                        |                                |   to a plain patch |
// |                                        |                                |   constant past its|
// |                                        |                                |   highest register,|
// |                                        |                                |   the domain shader|
// |                                        |                                |   reads that       |
// | plain patch constants of hull and      | compiles, valid SPIR-V; a      | accepted           |
// |   domain shaders                       |   domain shader's vpcN at      |                    |
// |                                        |   Location (control-point      |                    |
// |                                        |   registers) + N, the hull     |                    |
// |                                        |   shader's alike (the pair     |                    |
// |                                        |   links: d3d11-tessellation-   |                    |
// |                                        |   test.cc)                     |                    |
// | a fork phase writing its factors by    | compiles, valid SPIR-V, the    | accepted; lowered  |
// |   index (dcl_indexrange, r#.c after    |   same points as plain writes  |   as every range   |
// |   its outputs)                         |   (a malformed range operand:  |   (an if ladder)   |
// |                                        |   "Unhandled index range write |                    |
// |                                        |   mask", invalid SPIR-V)       |                    |
// | the instance count declared after the  | refused (-4, no message)       | accepted; refused  |
// |   phase's outputs                      |                                |   by the compiler  |
// | a one-component register (an instance | asserts on the swizzle         | BAD_OPERAND        |
// |   or control point id) into several    |                                |                    |
// |   components                           |                                |                    |
// |   (both in dxbc-validate-tess-test.cc) |                                |                    |
// | a control point's position as a system | compiles, valid SPIR-V (read   | accepted: four     |
// |   value                                |   from the position built-in)  |   typed components |
// |                                        |   of unknown type: asserts     | BAD_SIGNATURE      |
// | other system values of control points  | not measured                   | UNSUPPORTED_FEATURE|
// | isolines                               | compiles, valid SPIR-V; the    | accepted; the hull |
// |                                        |   line-detail factor (21)      |   shader's two     |
// |                                        |   becomes the count of lines,  |   factors declared |
// |                                        |   the density (22) the segments|   as each other    |
// |                                        |   (by name: the elements'      |   (d3d11-tessella- |
// |                                        |   semantic indices unread)     |   tion-test.cc)    |
// | factor names of the signature's        | compiles, valid SPIR-V, other  | BAD_DECLARATION    |
// |   numbering in the tokens              |   factors written              |                    |
// | plain control-point elements of        | asserts (no component type)    | BAD_SIGNATURE      |
// |   unknown type                         |                                |                    |
// | hull outputs' never-written masks      | invalid SPIR-V (vector         | BAD_SIGNATURE      |
// |   other than none or the complement;   |   shuffles out of range)       |                    |
// |   factors of more than one component   |                                |                    |
// | double precision: dadd ... ftod (191 to| "Unrecognized opcode 0xbf" and | UNSUPPORTED_OPCODE |
// |   202), ddiv ... utod (210 to 217)     |   so on: none is read          |   (devcap off)     |
// | interfaces                             | not measured                   | UNSUPPORTED_OPCODE |
// clang-format on
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "compat/d3d/shaders.h"
#include "dxbc-asm.h"
#include "dxbc-fixtures.h"

using namespace zuvo_d3d;
using namespace dxbc_asm;

namespace
{

constexpr uint32_t F = 3, POS = 1;

struct Generated {
    ShaderStage stage;
    std::vector<uint8_t> dxbc;
};

enum : uint32_t {
    D_RESOURCE = 88,
    D_CB = 89,
    D_SAMPLER = 90,
    D_INDEX_RANGE = 91,
    D_OUT_TOPOLOGY = 92,
    D_IN_PRIMITIVE = 93,
    D_MAXOUT = 94,
    D_INPUT = 95,
    D_INPUT_SGV = 96,
    D_INPUT_SIV = 97,
    D_INPUT_PS = 98,
    D_INPUT_PS_SGV = 99,
    D_INPUT_PS_SIV = 100,
    D_OUTPUT = 101,
    D_OUTPUT_SIV = 103,
    D_TEMPS = 104,
    D_XTEMP = 105,
    D_GLOBAL_FLAGS = 106,
    D_STREAM = 143,
    D_THREAD_GROUP = 155,
    D_UAV_TYPED = 156,
    D_UAV_RAW = 157,
    D_UAV_STRUCTURED = 158,
    D_TGSM_RAW = 159,
    D_TGSM_STRUCTURED = 160,
    D_RESOURCE_RAW = 161,
    D_RESOURCE_STRUCTURED = 162,
    D_GS_INSTANCES = 206,
};

const Tokens sampler0 = {0x00106000, 0}, stream0 = {0x00110000, 0};

// The body that exercises OP: control flow in a structure of its own,
// anything else with an operand per role.
std::vector<Tokens> body_of(const DxbcOpcodeInfo &op)
{
    const Tokens x = sel1(TEMP, 2, 0), y = sel1(TEMP, 2, 1);
    switch (op.opcode) {
    case 31: // if
    case 18: // else
    case 21: // endif
        return {ins(31, {x}, 0x80), ins(54, {dst(TEMP, 0), src(TEMP, 1)}), ins(18),
                ins(54, {dst(TEMP, 0), src(TEMP, 2)}), ins(21)};
    case 48: // loop
    case 22: // endloop
    case 3:  // breakc
    case 8:  // continuec
        return {ins(48), ins(3, {x}, 0x80), ins(8, {y}), ins(22)};
    case 62: // ret: the program's own
        return {};
    case 76: // switch
    case 2:  // break
    case 6:  // case
    case 10: // default
    case 23: // endswitch
        return {ins(76, {x}), ins(6, {imm1(1)}), ins(2), ins(10), ins(2), ins(23)};
    case 190: // sync: thread group
        return {ins(190, {}, 1)};
    }
    if (op.declaration) {
        return {};
    }
    Tokens operands;
    uint32_t dests = 0;
    for (const char *r = op.operands; *r; r++) {
        Tokens o;
        switch (*r) {
        case 'd':
            o = dst(TEMP, dests++);
            break;
        case 'e':
            o = dst(TEMP, dests++, 0x1);
            break;
        case 'N':
            o = {0x0000d000};
            break;
        case 's':
            o = src(TEMP, 2);
            break;
        case 'c':
            o = imm1(1);
            break;
        case 'r':
        case 't':
        case 'q':
            o = src(RESOURCE, 0);
            break;
        case 'M':
            o = src(RESOURCE, 3);
            break;
        case 'm':
            o = sampler0;
            break;
        case 'n':
            o = stream0;
            break;
        case 'u':
            o = dst(UAV, 0);
            break;
        case 'U':
            o = src(UAV, 0);
            break;
        case 'a':
            o = src(RESOURCE, 1);
            break;
        case 'A':
            o = src(RESOURCE, 2);
            break;
        case 'w':
            o = dst(UAV, 1, 0x1);
            break;
        case 'W':
            o = dst(UAV, 2, 0x1);
            break;
        case 'x':
            o = dst(UAV, 1, 0x1);
            break;
        case 'C':
            o = raw({0x0011e000, 3});
            break;
        }
        operands.insert(operands.end(), o.begin(), o.end());
    }
    Tokens i{op.opcode};
    i.insert(i.end(), operands.begin(), operands.end());
    i[0] |= uint32_t(i.size()) << 24;
    return {i};
}

// The declarations every stage has: immediate constants, global flags, a
// constant buffer, a sampler and typed (one of them four-sampled), raw and
// structured resources.
template <typename Declare> void declare_shared(Declare &dcl, std::set<uint32_t> *used)
{
    dcl(raw({0x00001835, 6, 1, 2, 3, 4})); // dcl_immediateConstantBuffer {{1,2,3,4}}
    used->insert(53);
    dcl(ins(D_GLOBAL_FLAGS, {}, 1));
    dcl(ins(D_CB, {raw({0x00208e46, 0, 4})}));
    dcl(ins(D_SAMPLER, {sampler0}));
    dcl(ins(D_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})}, 3));
    dcl(ins(D_RESOURCE_RAW, {raw({0x00107000, 1})}));
    dcl(ins(D_RESOURCE_STRUCTURED, {raw({0x00107000, 2}), raw({16})}));
    // dcl_resource_texture2dms(4) t3
    dcl(ins(D_RESOURCE, {raw({0x00107000, 3}), raw({0x5555})}, 4 | 4 << 5));
}

// A whole program of the stage the opcode allows, with every declaration
// of that stage around the body.  Declarations used are added to USED.
Generated generate(const DxbcOpcodeInfo &op, std::set<uint32_t> *used)
{
    const uint8_t cs = 1u << unsigned(ShaderStage::compute),
                  ps = 1u << unsigned(ShaderStage::pixel), vs = 1u << unsigned(ShaderStage::vertex);
    ShaderStage stage = op.stages & cs   ? ShaderStage::compute
                        : op.stages & ps ? ShaderStage::pixel
                        : op.stages & vs ? ShaderStage::vertex
                                         : ShaderStage::geometry;
    if (op.declaration && op.opcode == D_INPUT_SGV) {
        stage = ShaderStage::vertex;
    }
    std::vector<Tokens> d;
    auto dcl = [&](Tokens t) {
        used->insert(t[0] & 0x7ff);
        d.push_back(std::move(t));
    };
    std::vector<Element> in, out;
    declare_shared(dcl, used);
    if (stage == ShaderStage::compute || stage == ShaderStage::pixel) {
        dcl(ins(D_UAV_TYPED, {raw({0x0011e000, 0}), raw({0x4444})}, 3));
        dcl(ins(D_UAV_RAW, {raw({0x0011e000, 1})}));
        dcl(ins(D_UAV_STRUCTURED, {raw({0x0011e000, 2}), raw({16})}));
        // With a counter.
        Tokens counted = ins(D_UAV_STRUCTURED, {raw({0x0011e000, 3}), raw({16})});
        counted[0] |= 0x00800000;
        dcl(counted);
    }
    switch (stage) {
    case ShaderStage::pixel:
        in = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0x3},
              {"SV_ISFRONTFACE", 0, 9, 1, 1, 0x1, 0x1},
              {"TEXCOORD", 0, 0, F, 2, 0x3, 0x3}};
        out = {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}};
        dcl(ins(D_INPUT_PS_SIV, {dst(INPUT, 0, 0x3), raw({POS})}, 4));
        dcl(ins(D_INPUT_PS_SGV, {dst(INPUT, 1, 0x1), raw({9})}, 1));
        dcl(ins(D_INPUT_PS, {dst(INPUT, 2, 0x3)}, 2));
        dcl(ins(D_INDEX_RANGE, {dst(INPUT, 2, 0x3), raw({1})}));
        dcl(ins(D_OUTPUT, {dst(OUTPUT, 0)}));
        break;
    case ShaderStage::vertex:
        in = {{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"SV_VERTEXID", 0, 6, 1, 1, 0x1, 0x1}};
        out = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}};
        dcl(ins(D_INPUT, {dst(INPUT, 0)}));
        dcl(ins(D_INPUT_SGV, {dst(INPUT, 1, 0x1), raw({6})}));
        dcl(ins(D_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}));
        break;
    case ShaderStage::geometry:
        in = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf}};
        out = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}};
        dcl(ins(D_INPUT_SIV, {raw({0x002010f2, 1, 0}), raw({POS})}));
        dcl(ins(D_IN_PRIMITIVE, {}, 1));
        dcl(ins(D_STREAM, {stream0}));
        dcl(ins(D_OUT_TOPOLOGY, {}, 1));
        dcl(ins(D_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}));
        dcl(ins(D_MAXOUT, {raw({2})}));
        dcl(ins(D_GS_INSTANCES, {raw({1})}));
        break;
    default:
        dcl(ins(D_TGSM_RAW, {raw({0x0011f000, 0}), raw({16})}));
        dcl(ins(D_TGSM_STRUCTURED, {raw({0x0011f000, 1}), raw({4}), raw({4})}));
        dcl(ins(D_THREAD_GROUP, {raw({1, 1, 1})}));
        break;
    }
    dcl(ins(D_TEMPS, {raw({4})}));
    dcl(ins(D_XTEMP, {raw({0, 2, 4})}));
    std::vector<Tokens> all = d;
    for (Tokens &t : body_of(op)) {
        all.push_back(t);
    }
    if (stage == ShaderStage::pixel || stage == ShaderStage::vertex) {
        all.push_back(ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}));
    } else if (stage == ShaderStage::geometry) {
        all.push_back(ins(54, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}));
        all.push_back(ins(117, {stream0})); // emit_stream m0
    }
    all.push_back(ins(62));
    uint32_t version = (stage == ShaderStage::compute  ? cs_5_0
                        : stage == ShaderStage::pixel  ? ps_5_0
                        : stage == ShaderStage::vertex ? vs_5_0
                                                       : gs_5_0);
    Tokens p{version, 0};
    for (const Tokens &t : all) {
        p.insert(p.end(), t.begin(), t.end());
    }
    p[1] = uint32_t(p.size());
    return {stage, container(in, out, p)};
}

// The same body in a hull shader's control-point phase (with fork and join
// phases around it writing a triangle's factors) or in a domain shader,
// with every declaration of that stage.
Generated generate_tessellation(const DxbcOpcodeInfo &op, ShaderStage stage,
                                std::set<uint32_t> *used)
{
    const bool hull = stage == ShaderStage::hull;
    std::vector<Tokens> d;
    auto dcl = [&](Tokens t) {
        used->insert(t[0] & 0x7ff);
        d.push_back(std::move(t));
    };
    const Tokens vicp = raw({0x002190f2, 3, 0}), vprim = {0x0000b001};
    if (hull) {
        dcl(ins(113)); // hs_decls
    }
    dcl(ins(147, {}, 3)); // dcl_input_control_point_count 3
    dcl(ins(149, {}, 2)); // dcl_tessellator_domain domain_tri
    if (hull) {
        dcl(ins(148, {}, 3));               // dcl_output_control_point_count 3
        dcl(ins(150, {}, 1));               // dcl_tessellator_partitioning integer
        dcl(ins(151, {}, 3));               // dcl_tessellator_output_primitive triangle_cw
        dcl(ins(152, {raw({f2u(16.0f)})})); // dcl_hs_max_tessfactor l(16.0)
    }
    declare_shared(dcl, used);
    if (hull) {
        dcl(ins(114));                          // hs_control_point_phase
        dcl(ins(D_INPUT, {raw({0x00016001})})); // dcl_input vOutputControlPointID
        dcl(ins(D_INPUT, {vicp}));              // dcl_input vicp[3][0]
        dcl(ins(D_INPUT, {vprim}));             // dcl_input vPrim
        dcl(ins(D_OUTPUT, {dst(OUTPUT, 0)}));   // dcl_output o0
    } else {
        dcl(ins(D_INPUT, {raw({0x0001c072})}));               // dcl_input vDomain.xyz
        dcl(ins(D_INPUT, {vicp}));                            // dcl_input vicp[3][0]
        dcl(ins(D_INPUT, {raw({0x0011b0f2, 4})}));            // dcl_input vpc4
        dcl(ins(D_INPUT, {vprim}));                           // dcl_input vPrim
        dcl(ins(D_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})})); // dcl_output_siv o0, position
    }
    dcl(ins(D_TEMPS, {raw({4})}));
    dcl(ins(D_XTEMP, {raw({0, 2, 4})}));
    std::vector<Tokens> all = d;
    // Every source kind of the stage once.
    if (hull) {
        all.push_back(ins(54, {dst(TEMP, 3), raw({0x00a19e46, 0x00016001, 0})}));
    } else {
        all.push_back(ins(54, {dst(TEMP, 3), raw({0x0001c0a6})}));
        all.push_back(ins(0, {dst(TEMP, 3), src(TEMP, 3), raw({0x00219e46, 1, 0})}));
        all.push_back(ins(0, {dst(TEMP, 3), src(TEMP, 3), raw({0x0011be46, 4})}));
    }
    all.push_back(ins(43, {dst(TEMP, 3, 0x1), vprim}));
    for (Tokens &t : body_of(op)) {
        all.push_back(t);
    }
    all.push_back(ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}));
    all.push_back(ins(62));
    if (hull) {
        const uint32_t one = f2u(1.0f);
        std::vector<Tokens> phases = {
            ins(115),                                // hs_fork_phase
            ins(153, {raw({1})}),                    // dcl_hs_fork_phase_instance_count 1
            ins(D_INPUT, {raw({0x00017001})}),       // dcl_input vForkInstanceID
            ins(D_INPUT, {vicp}),                    // dcl_input vicp[3][0]
            ins(D_INPUT, {raw({0x0021a0f2, 3, 0})}), // dcl_input vocp[3][0]
            ins(D_OUTPUT_SIV, {dst(OUTPUT, 0, 1), raw({17})}),
            ins(D_OUTPUT_SIV, {dst(OUTPUT, 1, 1), raw({18})}),
            ins(D_OUTPUT_SIV, {dst(OUTPUT, 2, 1), raw({19})}),
            ins(D_TEMPS, {raw({1})}),
            ins(86, {dst(TEMP, 0, 1), raw({0x00017001})}), // utof r0.x, vForkInstanceID
            ins(0, {dst(OUTPUT, 0, 1), sel1(TEMP, 0, 0), imm1(one)}),
            ins(54, {dst(OUTPUT, 1, 1), raw({0x0021a00a, 0, 0})}), // mov o1.x, vocp[0][0].x
            ins(54, {dst(OUTPUT, 2, 1), raw({0x0021900a, 1, 0})}), // mov o2.x, vicp[1][0].x
            ins(62),
            ins(116),                          // hs_join_phase
            ins(154, {raw({1})}),              // dcl_hs_join_phase_instance_count 1
            ins(D_INPUT, {raw({0x00018001})}), // dcl_input vJoinInstanceID
            ins(D_OUTPUT_SIV, {dst(OUTPUT, 3, 1), raw({20})}),
            ins(D_TEMPS, {raw({1})}),
            ins(86, {dst(TEMP, 0, 1), raw({0x00018001})}), // utof r0.x, vJoinInstanceID
            ins(0, {dst(OUTPUT, 3, 1), sel1(TEMP, 0, 0), imm1(one)}),
            ins(62),
        };
        for (Tokens &t : phases) {
            used->insert(t[0] & 0x7ff);
            all.push_back(t);
        }
    }
    Tokens p{hull ? hs_5_0 : ds_5_0, 0};
    for (const Tokens &t : all) {
        p.insert(p.end(), t.begin(), t.end());
    }
    p[1] = uint32_t(p.size());
    const std::vector<Element> points = {{"POSITION", 0, 0, F, 0, 0xf, 0xf}};
    std::vector<Element> patch = {{"SV_TessFactor", 0, 13, F, 0, 0x1, 0},
                                  {"SV_TessFactor", 1, 13, F, 1, 0x1, 0},
                                  {"SV_TessFactor", 2, 13, F, 2, 0x1, 0},
                                  {"SV_InsideTessFactor", 0, 14, F, 3, 0x1, 0}};
    if (hull) {
        return {stage, container(points, {{"POSITION", 0, 0, F, 0, 0xf, 0}}, patch, p)};
    }
    patch.push_back({"PATCH", 0, 0, F, 4, 0xf, 0xf});
    return {stage, container(points, {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}}, patch, p)};
}

TEST(Vkd3dFeatures, EveryOpcodeTheValidatorTakesCompilesToValidSpirv)
{
    set_spirv_validation(true);
    std::set<uint32_t> used;
    for (const DxbcOpcodeInfo &op : dxbc_supported_opcodes()) {
        SCOPED_TRACE(op.name);
        if (getenv("ZUVO_FEATURES_TRACE")) {
            fprintf(stderr, "op %s\n", op.name);
        }
        Generated g = generate(op, &used);
        DxbcVerdict v = dxbc_validate(g.dxbc.data(), g.dxbc.size(), g.stage, nullptr);
        ASSERT_TRUE(v.ok()) << dxbc_reason_name(v.reason) << " at " << v.offset;
        CompiledShader s;
        v = compile_shader(g.dxbc.data(), g.dxbc.size(), g.stage, nullptr, &s);
        EXPECT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
        // And in each tessellation stage that takes it.
        for (ShaderStage t : {ShaderStage::hull, ShaderStage::domain}) {
            if (!(op.stages & 1u << unsigned(t))) {
                continue;
            }
            SCOPED_TRACE(t == ShaderStage::hull ? "in a hull shader" : "in a domain shader");
            g = generate_tessellation(op, t, &used);
            v = dxbc_validate(g.dxbc.data(), g.dxbc.size(), g.stage, nullptr);
            ASSERT_TRUE(v.ok()) << dxbc_reason_name(v.reason) << " at " << v.offset;
            v = compile_shader(g.dxbc.data(), g.dxbc.size(), g.stage, nullptr, &s);
            EXPECT_TRUE(v.ok()) << dxbc_reason_name(v.reason);
        }
    }
    for (const DxbcOpcodeInfo &op : dxbc_supported_opcodes()) {
        if (op.declaration) {
            EXPECT_TRUE(used.count(op.opcode)) << op.name << " is in no measured program";
        }
    }
}

// Compiles with vkd3d-shader directly, without the validator: only for
// containers known to be well formed apart from the feature measured.
bool vkd3d_compiles(const std::vector<uint8_t> &dxbc)
{
    return vkd3d_compile_unchecked(dxbc, nullptr);
}

TEST(Vkd3dFeatures, WhatTheCompilerRefusesTheValidatorRefusesWithItsReason)
{
    struct Row {
        const char *what;
        ShaderStage stage;
        uint32_t version;
        std::vector<Tokens> body;
    } rows[] = {
        // call l0 / ret / label l0 / ret
        {"call",
         ShaderStage::vertex,
         vs_4_0,
         {ins(4, {raw({0x0010a000, 0})}), ins(62), ins(44, {raw({0x0010a000, 0})})}},
        {"emit_then_cut", ShaderStage::geometry, gs_4_0, {ins(20)}},
        {"emit_then_cut_stream", ShaderStage::geometry, gs_5_0, {ins(119, {stream0})}},
        {"dcl_output_sgv", ShaderStage::vertex, vs_4_0, {ins(102, {dst(OUTPUT, 1, 1), raw({8})})}},
    };
    // Every double-precision instruction, with its operands: a pair
    // destination and sources of pairs (one float for ftod, itod, utod).
    struct Double {
        uint32_t opcode;
        const char *name;
        int sources;
    } doubles[] = {{191, "dadd", 2}, {192, "dmax", 2},  {193, "dmin", 2}, {194, "dmul", 2},
                   {195, "deq", 2},  {196, "dge", 2},   {197, "dlt", 2},  {198, "dne", 2},
                   {199, "dmov", 1}, {200, "dmovc", 3}, {201, "dtof", 1}, {202, "ftod", 1},
                   {210, "ddiv", 2}, {211, "dfma", 3},  {212, "drcp", 1}, {214, "dtoi", 1},
                   {215, "dtou", 1}, {216, "itod", 1},  {217, "utod", 1}};
    std::vector<Row> all_rows(std::begin(rows), std::end(rows));
    for (const Double &d : doubles) {
        Tokens i = {d.opcode};
        Tokens o = dst(TEMP, 0, 0x3);
        i.insert(i.end(), o.begin(), o.end());
        for (int s = 0; s < d.sources; s++) {
            o = src(TEMP, 1 + s, 0x44);
            i.insert(i.end(), o.begin(), o.end());
        }
        i[0] |= uint32_t(i.size()) << 24;
        all_rows.push_back({d.name, ShaderStage::vertex, vs_5_0, {ins(104, {raw({4})}), i}});
    }
    for (const Row &row : all_rows) {
        SCOPED_TRACE(row.what);
        std::vector<Tokens> all;
        std::vector<Element> in, out = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}};
        if (row.stage == ShaderStage::geometry) {
            in = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf}};
            all = {ins(D_INPUT_SIV, {raw({0x002010f2, 1, 0}), raw({POS})}),
                   ins(D_IN_PRIMITIVE, {}, 1)};
            if (row.version == gs_5_0) {
                all.push_back(ins(D_STREAM, {stream0}));
            }
            all.push_back(ins(D_OUT_TOPOLOGY, {}, 1));
            all.push_back(ins(D_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}));
            all.push_back(ins(D_MAXOUT, {raw({1})}));
        } else {
            out.push_back({"SV_INSTANCEID", 0, 8, 1, 1, 0x1, 0xe});
            all = {ins(D_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})})};
        }
        all.insert(all.end(), row.body.begin(), row.body.end());
        all.push_back(ins(62));
        Tokens p{row.version, 0};
        for (const Tokens &t : all) {
            p.insert(p.end(), t.begin(), t.end());
        }
        p[1] = uint32_t(p.size());
        std::vector<uint8_t> c = container(in, out, p);
        EXPECT_FALSE(vkd3d_compiles(c));
        DxbcVerdict v = dxbc_validate(c.data(), c.size(), row.stage, nullptr);
        EXPECT_STREQ(dxbc_reason_name(v.reason), "UNSUPPORTED_OPCODE");
    }
}

// The tessellation factors have two numberings: one name per factor in the
// tokens (17-20 a triangle's), one code per kind in the signature (13 the
// triangle's edges, 14 its inside).  The compiler makes valid SPIR-V of the
// hull shader with the signature's codes in the tokens too (writing other
// factors than the program means), so compiling cannot tell right from
// wrong: the validator matches the two, and the pixels of the tessellated
// scenes check the right ones.
TEST(Vkd3dFeatures, TessellationFactorNumberingsCompileEitherWayAndOnlyTheMatchedPasses)
{
    const std::vector<uint8_t> &good = dxbc_fixture("hs_triangle").dxbc;
    auto rd = [](const std::vector<uint8_t> &c, size_t at) {
        uint32_t v;
        memcpy(&v, c.data() + at, 4);
        return v;
    };
    // The factors' names in the program, as the signature numbers them.
    std::vector<uint8_t> names_as_codes = good;
    const size_t prog = program_offset(good);
    for (size_t i = prog + 8; i + 16 <= good.size(); i += 4) {
        uint32_t t = rd(good, i), v = rd(good, i + 12);
        if ((t & 0x7ff) == 103 && (t >> 24) == 4 && v >= 17 && v <= 20) {
            uint32_t code = v == 20 ? 14 : 13;
            memcpy(names_as_codes.data() + i + 12, &code, 4);
        }
    }
    reseal(&names_as_codes);
    // The signature numbering each factor of its own (13-16), as the
    // tokens do the quad's.
    std::vector<uint8_t> codes_per_factor = good;
    const size_t pcsg = rd(good, 32 + 8) + 8;
    for (uint32_t k = 0; k < rd(good, pcsg); k++) {
        uint32_t code = 13 + k;
        memcpy(codes_per_factor.data() + pcsg + 8 + 24 * k + 8, &code, 4);
    }
    reseal(&codes_per_factor);
    const struct {
        const char *what;
        const std::vector<uint8_t> &dxbc;
        const char *verdict;
    } rows[] = {{"matched", good, "OK"},
                {"the signature's codes in the tokens", names_as_codes, "BAD_DECLARATION"},
                {"a code per factor in the signature", codes_per_factor, "BAD_SIGNATURE"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint32_t> spirv;
        ASSERT_TRUE(vkd3d_compile_unchecked(row.dxbc, &spirv));
        std::string why;
        EXPECT_TRUE(spirv_valid(spirv, &why)) << why;
        EXPECT_STREQ(
            dxbc_reason_name(
                dxbc_validate(row.dxbc.data(), row.dxbc.size(), ShaderStage::hull, nullptr).reason),
            row.verdict);
    }
}

} // namespace
