// The fixture programs, each as its assembly listing beside the tokens.
#include "dxbc-fixtures.h"

#include <string.h>

#include <stdexcept>

#include <vkd3d/vkd3d_shader.h>

#include "compat/d3d/shaders.h"
#include "dxbc-asm.h"

using namespace dxbc_asm;
using zuvo_d3d::ShaderStage;

namespace
{

constexpr uint32_t F = 3, U = 1; // component types
constexpr uint32_t POS = 1;      // system value: position
constexpr uint32_t CLIP = 2, CULL = 3; // system values: clip and cull distances
// Signature codes of a triangle's tessellation factors.
constexpr uint32_t TRI_EDGE = 13, TRI_INSIDE = 14;
// ... and of an isoline's.
constexpr uint32_t LINE_DETAIL = 15, LINE_DENSITY = 16;
constexpr uint32_t DEPTH = 65; // system value: depth
// oDepth: one component, no index.
const Tokens odepth = {0x0000c001};
// Opcodes.
enum : uint32_t {
    ADD = 0,
    AND = 1,
    BREAK = 2,
    BREAKC = 3,
    CASE = 6,
    CUT = 9,
    DEFAULT = 10,
    DISCARD = 13,
    ELSE = 18,
    EMIT = 19,
    ENDIF = 21,
    ENDLOOP = 22,
    ENDSWITCH = 23,
    FTOU = 28,
    IADD = 30,
    IF = 31,
    IEQ = 32,
    IGE = 33,
    LD = 45,
    LD_MS = 46,
    LOOP = 48,
    LT = 49,
    MOV = 54,
    MOVC = 55,
    UGE = 80,
    UTOF = 86,
    DCL_INDEX_RANGE = 91,
    RET = 62,
    RESINFO = 61,
    UMIN = 84,
    SAMPLE = 69,
    SWITCH = 76,
    DCL_RESOURCE = 88,
    DCL_CB = 89,
    DCL_SAMPLER = 90,
    DCL_OUT_TOPOLOGY = 92,
    DCL_IN_PRIMITIVE = 93,
    DCL_MAXOUT = 94,
    DCL_INPUT = 95,
    DCL_INPUT_SIV = 97,
    DCL_INPUT_PS = 98,
    DCL_INPUT_PS_SIV = 100,
    DCL_OUTPUT = 101,
    DCL_OUTPUT_SIV = 103,
    DCL_TEMPS = 104,
    DCL_INDEXABLE_TEMP = 105,
    DCL_GLOBAL_FLAGS = 106,
    DCL_THREAD_GROUP = 155,
    DCL_UAV_TYPED = 156,
    DCL_UAV_STRUCTURED = 158,
    STORE_STRUCTURED = 168,
    IMM_ATOMIC_ALLOC = 178,
    DCL_RESOURCE_STRUCTURED = 162,
    STORE_UAV_TYPED = 164,
    LD_STRUCTURED = 167,
    MUL = 56,
    MAD = 50,
    SAMPLE_L = 72,
    HS_DECLS = 113,
    HS_CONTROL_POINT = 114,
    HS_FORK = 115,
    DCL_FORK_INSTANCES = 153,
    DCL_INPUT_CP_COUNT = 147,
    DCL_OUTPUT_CP_COUNT = 148,
    DCL_TESS_DOMAIN = 149,
    DCL_TESS_PARTITIONING = 150,
    DCL_TESS_OUTPUT = 151,
    DCL_MAX_TESSFACTOR = 152,
};
constexpr uint32_t NZ = 0x80; // the test-nonzero control of if/breakc/discard
// r0.x as a relative index, after an immediate part of 0.
const Tokens rel_r0x = {0, 0x0010000a, 0};
// r0.x as a relative index after its operand's immediate part.
const Tokens rel_r0x_only = {0x0010000a, 0};

// The patch constants of a triangle: its three edge factors and its
// inside one, each in a register of its own.
std::vector<Element> triangle_factors(uint8_t rw_mask)
{
    return {{"SV_TessFactor", 0, TRI_EDGE, F, 0, 0x1, rw_mask},
            {"SV_TessFactor", 1, TRI_EDGE, F, 1, 0x1, rw_mask},
            {"SV_TessFactor", 2, TRI_EDGE, F, 2, 0x1, rw_mask},
            {"SV_InsideTessFactor", 0, TRI_INSIDE, F, 3, 0x1, rw_mask}};
}

std::vector<uint8_t> hull_triangle_program(uint32_t output_primitive, bool plain_copies = false);

// hs_5_0: a triangle's three control points (position and colour) through,
// tessellated by the factors in cb0[0] (edges u = 0, v = 0, w = 0 in x, y
// and z; inside in w) with integer partitioning into OUTPUT_PRIMITIVE (1
// points, 3 clockwise triangles).  The edge factors come from one fork
// phase, the inside one from another.  Without CONTROL_POINTS the program
// has no control-point phase: the points pass through as they come.
std::vector<uint8_t> hull_triangle(uint32_t output_primitive, bool control_points = true)
{
    std::vector<uint8_t> c = hull_triangle_program(output_primitive);
    if (!control_points) {
        // Instructions 8 to 16 are the control-point phase.
        const size_t at = program_offset(c);
        uint32_t n;
        memcpy(&n, c.data() + at + 4, 4);
        Tokens p;
        for (uint32_t i = 0, k = 0; i < n; k++) {
            uint32_t t;
            memcpy(&t, c.data() + at + 4 * i, 4);
            uint32_t len = i < 2 ? 1 : t >> 24 & 0x7f;
            for (uint32_t j = 0; j < len && (k < 10 || k > 18); j++) {
                memcpy(&t, c.data() + at + 4 * (i + j), 4);
                p.push_back(t);
            }
            i += len;
        }
        p[1] = uint32_t(p.size());
        replace_program(&c, p);
        reseal(&c);
    }
    return c;
}

// The plain patch constants holding copies of a triangle's factors (the
// three edges, then the inside) in registers 4 to 7.
std::vector<Element> triangle_factor_copies(uint8_t rw_mask)
{
    std::vector<Element> v;
    for (uint32_t i = 0; i < 4; i++) {
        v.push_back({"FACTOR", i, 0, F, 4 + i, 0x1, rw_mask});
    }
    return v;
}

// The listing of hull_triangle; with PLAIN_COPIES a third fork phase also
// writes the four factors to the plain patch constants o4.x to o7.x.
std::vector<uint8_t> hull_triangle_program(uint32_t output_primitive, bool plain_copies)
{
    std::vector<Element> patch = triangle_factors(0xe);
    std::vector<Tokens> code = {
        ins(HS_DECLS),                                // hs_decls
        ins(DCL_INPUT_CP_COUNT, {}, 3),               // dcl_input_control_point_count 3
        ins(DCL_OUTPUT_CP_COUNT, {}, 3),              // dcl_output_control_point_count 3
        ins(DCL_TESS_DOMAIN, {}, 2),                  // dcl_tessellator_domain domain_tri
        ins(DCL_TESS_PARTITIONING, {}, 1),            // dcl_tessellator_partitioning
                                                      //   partitioning_integer
        ins(DCL_TESS_OUTPUT, {}, output_primitive),   // dcl_tessellator_output_primitive
        ins(DCL_MAX_TESSFACTOR, {raw({f2u(64.0f)})}), // dcl_hs_max_tessfactor l(64.0)
        ins(DCL_CB, {raw({0x00208e46, 0, 1})}),       // dcl_constantbuffer cb0[1]
        ins(HS_CONTROL_POINT),                        // hs_control_point_phase
        ins(DCL_INPUT, {raw({0x00016001})}),          // dcl_input vOutputControlPointID
        ins(DCL_INPUT, {raw({0x002190f2, 3, 0})}),    // dcl_input vicp[3][0].xyzw
        ins(DCL_INPUT, {raw({0x002190f2, 3, 1})}),    // dcl_input vicp[3][1].xyzw
        ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),            // dcl_output o0.xyzw
        ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),            // dcl_output o1.xyzw
        ins(MOV,
            {dst(OUTPUT, 0), raw({0x00a19e46, 0x00016001, 0})}), // mov o0.xyzw,
                                                                 //   vicp[vOutputControlPointID][0]
        ins(MOV,
            {dst(OUTPUT, 1), raw({0x00a19e46, 0x00016001, 1})}), // mov o1.xyzw,
                                                                 //   vicp[vOutputControlPointID][1]
        ins(RET),                                                // ret
        ins(HS_FORK),                                            // hs_fork_phase
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0, 0x1), raw({17})}),   // dcl_output_siv o0.x,
                                                                 //   finalTriUeq0EdgeTessFactor
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 1, 0x1), raw({18})}),   // dcl_output_siv o1.x,
                                                                 //   finalTriVeq0EdgeTessFactor
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2, 0x1), raw({19})}),   // dcl_output_siv o2.x,
                                                                 //   finalTriWeq0EdgeTessFactor
        ins(DCL_TEMPS, {raw({1})}),                              // dcl_temps 1
        ins(MOV, {dst(TEMP, 0), src2(CB, 0, 0)}),                // mov r0.xyzw, cb0[0].xyzw
        ins(MOV, {dst(OUTPUT, 0, 0x1), sel1(TEMP, 0, 0)}),       // mov o0.x, r0.x
        ins(MOV, {dst(OUTPUT, 1, 0x1), sel1(TEMP, 0, 1)}),       // mov o1.x, r0.y
        ins(MOV, {dst(OUTPUT, 2, 0x1), sel1(TEMP, 0, 2)}),       // mov o2.x, r0.z
        ins(RET),                                                // ret
        ins(HS_FORK),                                            // hs_fork_phase
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 3, 0x1), raw({20})}),   // dcl_output_siv o3.x,
                                                                 //   finalTriInsideTessFactor
        ins(MOV, {dst(OUTPUT, 3, 0x1), raw({0x0020803a, 0, 0})}), // mov o3.x, cb0[0].w
        ins(RET),                                                 // ret
    };
    if (plain_copies) {
        const std::vector<Element> copies = triangle_factor_copies(0xe);
        patch.insert(patch.end(), copies.begin(), copies.end());
        code.push_back(ins(HS_FORK)); // hs_fork_phase
        for (uint32_t i = 0; i < 4; i++) {
            code.push_back(ins(DCL_OUTPUT, {dst(OUTPUT, 4 + i, 0x1)})); // dcl_output o(4+i).x
        }
        for (uint32_t i = 0; i < 4; i++) {
            // mov o(4+i).x, cb0[0].(x, y, z, w)
            code.push_back(ins(MOV, {dst(OUTPUT, 4 + i, 0x1), raw({0x0020800a | i << 4, 0, 0})}));
        }
        code.push_back(ins(RET)); // ret
    }
    return container({{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
                     {{"POSITION", 0, 0, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}}, patch,
                     program(hs_5_0, code));
}

// hull_triangle's points with the edge factors' fork phase written as a
// compiler writes it: three instances, each writing its own edge's factor
// o[r0.x + 0].x (r0.x its instance id) of the range o0..o2, the factor
// picked from cb0[0] by the instance.
std::vector<uint8_t> hull_triangle_indexed()
{
    std::vector<uint8_t> c = hull_triangle_program(1);
    const size_t at = program_offset(c);
    uint32_t n;
    memcpy(&n, c.data() + at + 4, 4);
    std::vector<Tokens> code;
    for (uint32_t i = 2; i < n;) {
        uint32_t t;
        memcpy(&t, c.data() + at + 4 * i, 4);
        const uint32_t len = t >> 24 & 0x7f;
        Tokens one(len);
        memcpy(one.data(), c.data() + at + 4 * i, 4 * len);
        code.push_back(one);
        i += len;
    }
    size_t first = 0, second = 0; // the two fork phases
    for (size_t i = 0; i < code.size(); i++) {
        if ((code[i][0] & 0x7ff) == HS_FORK) {
            (first ? second : first) = i;
        }
    }
    const Tokens fork_id = {0x00017001}; // vForkInstanceID
    const std::vector<Tokens> fork = {
        ins(HS_FORK),                                          // hs_fork_phase
        ins(DCL_FORK_INSTANCES, {raw({3})}),                   // dcl_hs_fork_phase_instance_count 3
        ins(DCL_INPUT, {fork_id}),                             // dcl_input vForkInstanceID
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0, 0x1), raw({17})}), // dcl_output_siv o0.x, U edge
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 1, 0x1), raw({18})}), // dcl_output_siv o1.x, V edge
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2, 0x1), raw({19})}), // dcl_output_siv o2.x, W edge
        ins(DCL_TEMPS, {raw({2})}),                            // dcl_temps 2
        ins(DCL_INDEX_RANGE, {dst(OUTPUT, 0, 0x1), raw({3})}), // dcl_indexrange o0.x 3
        ins(MOV, {dst(TEMP, 0, 1), fork_id}),                  // mov r0.x, vForkInstanceID
        ins(IEQ, {dst(TEMP, 1, 0x7), src(TEMP, 0, 0x00),
                  imm(0, 1, 2, 0)}), // ieq r1.xyz, r0.xxxx, l(0, 1, 2, 0)
        ins(AND, {dst(TEMP, 1, 0x7), src(TEMP, 1), src2(CB, 0, 0)}),     // and r1.xyz, r1, cb0[0]
        ins(ADD, {dst(TEMP, 1, 1), sel1(TEMP, 1, 0), sel1(TEMP, 1, 1)}), // add r1.x, r1.x, r1.y
        ins(ADD, {dst(TEMP, 1, 1), sel1(TEMP, 1, 0), sel1(TEMP, 1, 2)}), // add r1.x, r1.x, r1.z
        // mov o[r0.x + 0].x, r1.x
        ins(MOV, {raw({0x00d02012, 0}), rel_r0x_only, sel1(TEMP, 1, 0)}),
        ins(RET), // ret
    };
    code.erase(code.begin() + long(first), code.begin() + long(second));
    code.insert(code.begin() + long(first), fork.begin(), fork.end());
    replace_program(&c, program(hs_5_0, code));
    reseal(&c);
    return c;
}

// Element E of the triangle's three control points weighted by the domain
// location into TO (of TO_TYPE), through temp T.
std::vector<Tokens> weighted_by_domain(uint32_t e, uint32_t t, uint32_t to_type, uint32_t to)
{
    return {
        ins(MUL, {dst(TEMP, t), raw({0x0001c006}),
                  raw({0x00219e46, 0, e})}), // mul r<t>, vDomain.xxxx, vicp[0][e]
        ins(MAD, {dst(TEMP, t), raw({0x0001c556}), raw({0x00219e46, 1, e}),
                  src(TEMP, t)}), // mad r<t>, vDomain.yyyy, vicp[1][e], r<t>
        ins(MAD, {dst(to_type, to), raw({0x0001caa6}), raw({0x00219e46, 2, e}),
                  src(TEMP, t)}), // mad <to>, vDomain.zzzz, vicp[2][e], r<t>
    };
}

// ds_5_0: the triangle's control points (position and colour) weighted by
// the domain location; TEXTURED: the colour is texture 0 sampled at
// (0.5, 0.5) by sampler 0 instead.
std::vector<uint8_t> domain_triangle(bool textured, bool clip = false)
{
    std::vector<Tokens> p = {
        ins(DCL_INPUT_CP_COUNT, {}, 3),                    // dcl_input_control_point_count 3
        ins(DCL_TESS_DOMAIN, {}, 2),                       // dcl_tessellator_domain domain_tri
        ins(DCL_INPUT, {raw({0x0001c072})}),               // dcl_input vDomain.xyz
        ins(DCL_INPUT, {raw({0x002190f2, 3, 0})}),         // dcl_input vicp[3][0].xyzw
        ins(DCL_INPUT, {raw({0x002190f2, 3, 1})}),         // dcl_input vicp[3][1].xyzw
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
        ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1.xyzw
        ins(DCL_TEMPS, {raw({2})}),                        // dcl_temps 2
    };
    const std::vector<Tokens> position = weighted_by_domain(0, 0, OUTPUT, 0);
    p.insert(p.end(), position.begin(), position.end());
    if (textured) {
        p.insert(p.begin() + 2,
                 {ins(DCL_SAMPLER, {raw({0x00106000, 0})}), // dcl_sampler s0, mode_default
                  ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})},
                      3)}); // dcl_resource_texture2d (float,float,float,float) t0
        p.push_back(ins(SAMPLE_L,
                        {dst(OUTPUT, 1), fimm(0.5f, 0.5f, 0, 0), src(RESOURCE, 0),
                         raw({0x00106000, 0}), imm1(0)})); // sample_l o1, l(0.5, 0.5), t0, s0, l(0)
    } else {
        const std::vector<Tokens> colour = weighted_by_domain(1, 1, OUTPUT, 1);
        p.insert(p.end(), colour.begin(), colour.end());
    }
    std::vector<Element> outs = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0},
                                 {"COLOR", 0, 0, F, 1, 0xf, 0}};
    if (clip) {
        // A clip distance, the position's x: what lies left of the middle
        // is clipped.
        outs.push_back({"SV_ClipDistance", 0, CLIP, F, 2, 0x1, 0xe});
        p.insert(p.begin() + 7,
                 ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2, 0x1), raw({CLIP})})); // dcl_output_siv o2.x
        for (const Tokens &t : {
                 ins(MAD, {dst(TEMP, 0), raw({0x0001caa6}), raw({0x00219e46, 2, 0}),
                           src(TEMP, 0)}), // mad r0, vDomain.zzzz, vicp[2][0], r0
                 ins(MOV, {dst(OUTPUT, 2, 0x1), sel1(TEMP, 0, 0)}), // mov o2.x, r0.x
             }) {
            p.push_back(t);
        }
    }
    p.push_back(ins(RET)); // ret
    return container({{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}}, outs,
                     triangle_factors(0), program(ds_5_0, p));
}

// ds_5_0: domain_triangle's positions, coloured by the tessellation
// factors (the three edges, then the inside) over 16, read as the factors
// a hull shader wrote or, with PLAIN, as plain copies in vpc4 to vpc7.
std::vector<uint8_t> domain_triangle_factors(bool plain)
{
    std::vector<Tokens> p = {
        ins(DCL_INPUT_CP_COUNT, {}, 3),                    // dcl_input_control_point_count 3
        ins(DCL_TESS_DOMAIN, {}, 2),                       // dcl_tessellator_domain domain_tri
        ins(DCL_INPUT, {raw({0x0001c072})}),               // dcl_input vDomain.xyz
        ins(DCL_INPUT, {raw({0x002190f2, 3, 0})}),         // dcl_input vicp[3][0].xyzw
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
        ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1.xyzw
        ins(DCL_TEMPS, {raw({2})}),                        // dcl_temps 2
    };
    for (uint32_t i = 0; i < 4; i++) {
        if (plain) {
            p.push_back(ins(DCL_INPUT, {dst(PATCH_CONSTANT, 4 + i, 0x1)})); // dcl_input vpc(4+i).x
        } else {
            // dcl_input_siv vpc(i).x, finalTri{U,V,W}eq0EdgeTessFactor or
            // finalTriInsideTessFactor
            p.push_back(ins(DCL_INPUT_SIV, {dst(PATCH_CONSTANT, i, 0x1), raw({17 + i})}));
        }
    }
    const std::vector<Tokens> position = weighted_by_domain(0, 0, OUTPUT, 0);
    p.insert(p.end(), position.begin(), position.end());
    for (uint32_t i = 0; i < 4; i++) {
        // mov r1.(x, y, z, w), vpc(i or 4+i).x
        p.push_back(ins(MOV, {dst(TEMP, 1, 1u << i), sel1(PATCH_CONSTANT, plain ? 4 + i : i, 0)}));
    }
    // mul o1, r1, l(1/16)
    p.push_back(ins(MUL, {dst(OUTPUT, 1), src(TEMP, 1), fimm(0.0625f, 0.0625f, 0.0625f, 0.0625f)}));
    p.push_back(ins(RET)); // ret
    std::vector<Element> patch = triangle_factors(plain ? 0 : 0x1);
    if (plain) {
        const std::vector<Element> copies = triangle_factor_copies(0x1);
        patch.insert(patch.end(), copies.begin(), copies.end());
    }
    // The colour control point stays in the signature, unread: the stages'
    // control points have one layout.
    return container({{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0}},
                     {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}}, patch,
                     program(ds_5_0, p));
}

// The patch constants of a quad: edges u = 0, v = 0, u = 1, v = 1 in
// registers 0-3, inside u and v in 4-5.
std::vector<Element> quad_factors()
{
    std::vector<Element> v;
    for (uint32_t i = 0; i < 6; i++) {
        v.push_back({i < 4 ? "SV_TessFactor" : "SV_InsideTessFactor", i < 4 ? i : i - 4,
                     i < 4 ? 11u : 12u, F, i, 0x1, 0});
    }
    return v;
}

// The patch constants of an isoline, as the compiler lays them out: the
// density (how many lines) in register 0, the detail (segments per line)
// in register 1.
// With DETAIL_FIRST as the guest's driver declares them: the detail in
// register 0, the density in register 1, numbered in that order.
std::vector<Element> isoline_factors(uint8_t rw_mask = 0, bool detail_first = false)
{
    if (detail_first) {
        return {{"SV_TessFactor", 0, LINE_DETAIL, F, 0, 0x1, rw_mask},
                {"SV_TessFactor", 1, LINE_DENSITY, F, 1, 0x1, rw_mask}};
    }
    return {{"SV_TessFactor", 0, LINE_DENSITY, F, 0, 0x1, rw_mask},
            {"SV_TessFactor", 1, LINE_DETAIL, F, 1, 0x1, rw_mask}};
}

// hs_5_0 of a quad: four control points (an origin with its colour, then
// the u and v axes) passed through, into POINTS or clockwise triangles;
// one fork phase writes the factors from cb0: the edges from cb0[0].xyzw,
// the inside u and v from cb0[1].xy.  With ISOLINE the same points are an
// isoline patch cut into POINTS or lines, the density from cb0[0].x and
// the detail from cb0[0].y (with DETAIL_FIRST declared as the guest's
// driver does: the detail in o0 from cb0[0].y, the density in o1).
std::vector<uint8_t> hull_quad(bool points, bool isoline = false, bool detail_first = false)
{
    const uint32_t primitive = points ? 1 : isoline ? 2 : 3; // points, lines, triangles
    std::vector<Tokens> p = {
        ins(HS_DECLS),                             // hs_decls
        ins(DCL_INPUT_CP_COUNT, {}, 4),            // dcl_input_control_point_count 4
        ins(DCL_OUTPUT_CP_COUNT, {}, 4),           // dcl_output_control_point_count 4
        ins(DCL_TESS_DOMAIN, {}, isoline ? 1 : 3), // dcl_tessellator_domain domain_quad/isoline
        ins(DCL_TESS_PARTITIONING, {}, 1),         // dcl_tessellator_partitioning integer
        ins(DCL_TESS_OUTPUT, {}, primitive),       // dcl_tessellator_output_primitive
        ins(DCL_CB, {raw({0x00208e46, 0, 2})}),    // dcl_constantbuffer cb0[2]
        ins(HS_FORK),                              // hs_fork_phase
    };
    // 11-14 the edges, 15-16 the inside; an isoline's density 22, its
    // detail 21.
    const std::vector<uint32_t> names = !isoline ? std::vector<uint32_t>{11, 12, 13, 14, 15, 16}
                                        : detail_first ? std::vector<uint32_t>{21, 22}
                                                       : std::vector<uint32_t>{22, 21};
    for (uint32_t i = 0; i < names.size(); i++) {
        p.push_back(ins(DCL_OUTPUT_SIV, {dst(OUTPUT, i, 0x1), raw({names[i]})})); // dcl_output_siv
    }
    for (uint32_t i = 0; i < names.size(); i++) {
        const uint32_t c = detail_first ? 1 - i : i % 4;
        p.push_back(ins(MOV, {dst(OUTPUT, i, 0x1),
                              raw({0x0020800a | c << 4, 0, i / 4})})); // mov oI.x, cb0[I/4].c
    }
    p.push_back(ins(RET)); // ret
    Tokens prog{hs_5_0, 0};
    for (const Tokens &t : p) {
        prog.insert(prog.end(), t.begin(), t.end());
    }
    prog[1] = uint32_t(prog.size());
    const std::vector<Element> cp = {{"POSITION", 0, 0, F, 0, 0xf, 0},
                                     {"COLOR", 0, 0, F, 1, 0xf, 0}};
    return container(cp, cp, isoline ? isoline_factors(0, detail_first) : quad_factors(), prog);
}

// ds_5_0 of the same patch: o0 = vicp[0][0] + u vicp[1][0] + v vicp[2][0],
// the colour vicp[0][1]; with ISOLINE of the isoline patch (v the line's
// place, u the place along it).
std::vector<uint8_t> domain_quad(bool isoline = false)
{
    const Tokens p = program(
        ds_5_0,
        {
            ins(DCL_INPUT_CP_COUNT, {}, 4),                    // dcl_input_control_point_count 4
            ins(DCL_TESS_DOMAIN, {}, isoline ? 1 : 3),         // dcl_tessellator_domain
            ins(DCL_INPUT, {raw({0x0001c032})}),               // dcl_input vDomain.xy
            ins(DCL_INPUT, {raw({0x002190f2, 4, 0})}),         // dcl_input vicp[4][0]
            ins(DCL_INPUT, {raw({0x002190f2, 4, 1})}),         // dcl_input vicp[4][1]
            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0, position
            ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1
            ins(DCL_TEMPS, {raw({1})}),                        // dcl_temps 1
            ins(MAD, {dst(TEMP, 0), raw({0x0001c006}), raw({0x00219e46, 1, 0}),
                      raw({0x00219e46, 0, 0})}), // mad r0, vDomain.xxxx, vicp[1][0], vicp[0][0]
            ins(MAD, {dst(OUTPUT, 0), raw({0x0001c556}), raw({0x00219e46, 2, 0}),
                      src(TEMP, 0)}), // mad o0, vDomain.yyyy, vicp[2][0], r0
            ins(MOV, {dst(OUTPUT, 1), raw({0x00219e46, 0, 1})}), // mov o1, vicp[0][1]
            ins(RET),                                            // ret
        });
    const std::vector<Element> cp = {{"POSITION", 0, 0, F, 0, 0xf, 0xf},
                                     {"COLOR", 0, 0, F, 1, 0xf, 0xf}};
    return container(cp, {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}},
                     isoline ? isoline_factors() : quad_factors(), p);
}

// vs_4_0: the pass-through vertex shader (v0 to o0 as the position, v1
// to o1) with OUTS after its two output elements, DCLS after its
// declarations and WRITES after its moves.
std::vector<uint8_t> passthrough_with(const std::vector<Element> &outs,
                                      std::initializer_list<Tokens> dcls,
                                      std::initializer_list<Tokens> writes)
{
    std::vector<Element> sig = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0},
                                {"COLOR", 0, 0, F, 1, 0xf, 0}};
    sig.insert(sig.end(), outs.begin(), outs.end());
    std::vector<Tokens> code = {
        ins(DCL_INPUT, {dst(INPUT, 0)}),                   // dcl_input v0.xyzw
        ins(DCL_INPUT, {dst(INPUT, 1)}),                   // dcl_input v1.xyzw
        ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
        ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1.xyzw
    };
    code.insert(code.end(), dcls.begin(), dcls.end());
    code.push_back(ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)})); // mov o0, v0
    code.push_back(ins(MOV, {dst(OUTPUT, 1), src(INPUT, 1)})); // mov o1, v1
    code.insert(code.end(), writes.begin(), writes.end());
    code.push_back(ins(RET)); // ret
    return container({{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}}, sig,
                     program(vs_4_0, code));
}

std::vector<DxbcFixture> build()
{
    std::vector<DxbcFixture> v;
    // vs_4_0: position and colour through.
    v.push_back(
        {"vs_passthrough", ShaderStage::vertex,
         container(
             {{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}},
             program(vs_4_0,
                     {
                         ins(DCL_INPUT, {dst(INPUT, 0)}), // dcl_input v0.xyzw
                         ins(DCL_INPUT, {dst(INPUT, 1)}), // dcl_input v1.xyzw
                         ins(DCL_OUTPUT_SIV,
                             {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
                         ins(DCL_OUTPUT, {dst(OUTPUT, 1)}), // dcl_output o1.xyzw
                         ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}), // mov o0.xyzw, v0.xyzw
                         ins(MOV, {dst(OUTPUT, 1), src(INPUT, 1)}), // mov o1.xyzw, v1.xyzw
                         ins(RET),                                  // ret
                     }))});
    // vs_4_0: outputs packed two to a register, as a compiler packs
    // two-component and three-component outputs: o1 holds the colour as
    // TEXCOORD0 (xy) and TEXCOORD1 (zw), o2 the colour's w as TEXCOORD2 (x)
    // and the position's xyz as TEXCOORD3 (yzw).
    v.push_back(
        {"vs_packed_outputs", ShaderStage::vertex,
         container(
             {{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0},
              {"TEXCOORD", 0, 0, F, 1, 0x3, 0},
              {"TEXCOORD", 1, 0, F, 1, 0xc, 0},
              {"TEXCOORD", 2, 0, F, 2, 0x1, 0},
              {"TEXCOORD", 3, 0, F, 2, 0xe, 0}},
             program(
                 vs_4_0,
                 {
                     ins(DCL_INPUT, {dst(INPUT, 0)}), // dcl_input v0.xyzw
                     ins(DCL_INPUT, {dst(INPUT, 1)}), // dcl_input v1.xyzw
                     ins(DCL_OUTPUT_SIV,
                         {dst(OUTPUT, 0), raw({POS})}),         // dcl_output_siv o0, position
                     ins(DCL_OUTPUT, {dst(OUTPUT, 1, 0x3)}),    // dcl_output o1.xy
                     ins(DCL_OUTPUT, {dst(OUTPUT, 1, 0xc)}),    // dcl_output o1.zw
                     ins(DCL_OUTPUT, {dst(OUTPUT, 2, 0x1)}),    // dcl_output o2.x
                     ins(DCL_OUTPUT, {dst(OUTPUT, 2, 0xe)}),    // dcl_output o2.yzw
                     ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}), // mov o0, v0
                     ins(MOV, {dst(OUTPUT, 1, 0x3), src(INPUT, 1, 0x04)}), // mov o1.xy, v1.xyxx
                     ins(MOV, {dst(OUTPUT, 1, 0xc), src(INPUT, 1, 0xe0)}), // mov o1.zw, v1.xxzw
                     ins(MOV, {dst(OUTPUT, 2, 0x1), src(INPUT, 1, 0xff)}), // mov o2.x, v1.wwww
                     ins(MOV, {dst(OUTPUT, 2, 0xe), src(INPUT, 0, 0x90)}), // mov o2.yzw, v0.xxyz
                     ins(RET),                                             // ret
                 }))});
    // vs_4_0: the pass-through vertex shader with eight clip distances,
    // two registers of four as Mesa's svga driver writes user clip
    // planes: each is 1 (inside) but the last, which is the position's x:
    // what lies left of the middle is clipped.
    v.push_back({"vs_clip_distances", ShaderStage::vertex,
                 passthrough_with({{"SV_ClipDistance", 0, CLIP, F, 2, 0xf, 0},
                                   {"SV_ClipDistance", 1, CLIP, F, 3, 0xf, 0}},
                                  {
                                      // dcl_output_siv o2.xyzw, clip
                                      ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2), raw({CLIP})}),
                                      // dcl_output_siv o3.xyzw, clip
                                      ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 3), raw({CLIP})}),
                                  },
                                  {
                                      // mov o2, v0.wwww
                                      ins(MOV, {dst(OUTPUT, 2), src(INPUT, 0, 0xff)}),
                                      // mov o3, v0.wwwx
                                      ins(MOV, {dst(OUTPUT, 3), src(INPUT, 0, 0x3f)}),
                                  })});
    // vs_4_0: a clip and a cull distance sharing o2: the clip distance
    // (x) is 1, the cull distance (y) the position's y: a triangle wholly
    // below the middle is dropped, one across it drawn whole.
    v.push_back({"vs_cull_distance", ShaderStage::vertex,
                 passthrough_with({{"SV_ClipDistance", 0, CLIP, F, 2, 0x1, 0xe},
                                   {"SV_CullDistance", 0, CULL, F, 2, 0x2, 0xd}},
                                  {
                                      // dcl_output_siv o2.x, clip
                                      ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2, 0x1), raw({CLIP})}),
                                      // dcl_output_siv o2.y, cull
                                      ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2, 0x2), raw({CULL})}),
                                  },
                                  {
                                      // mov o2.x, v0.w
                                      ins(MOV, {dst(OUTPUT, 2, 0x1), src(INPUT, 0, 0xff)}),
                                      // mov o2.y, v0.y
                                      ins(MOV, {dst(OUTPUT, 2, 0x2), src(INPUT, 0, 0x55)}),
                                  })});
    // Inputs and outputs selected by an index, each beside the same
    // program written without one.  The vertex shader writes its colour
    // times 1/4, 2/4 and 3/4 to o1..o3 (TEXCOORD0..2); the pixel shader
    // picks one of them by the pixel's place, (x & 1) + (y & 1).
    const std::vector<Element> three = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0},
                                        {"TEXCOORD", 0, 0, F, 1, 0xf, 0},
                                        {"TEXCOORD", 1, 0, F, 2, 0xf, 0},
                                        {"TEXCOORD", 2, 0, F, 3, 0xf, 0}};
    const std::vector<Element> vertex_in = {{"POSITION", 0, 0, F, 0, 0xf, 0xf},
                                            {"COLOR", 0, 0, F, 1, 0xf, 0xf}};
    // vs_4_0: the outputs written in a loop, by the loop's counter; and
    // written one by one.
    for (bool with_range : {true, false}) {
        std::vector<Tokens> code = {
            ins(DCL_INPUT, {dst(INPUT, 0)}),                   // dcl_input v0.xyzw
            ins(DCL_INPUT, {dst(INPUT, 1)}),                   // dcl_input v1.xyzw
            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0, position
            ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1.xyzw
            ins(DCL_OUTPUT, {dst(OUTPUT, 2)}),                 // dcl_output o2.xyzw
            ins(DCL_OUTPUT, {dst(OUTPUT, 3)}),                 // dcl_output o3.xyzw
        };
        const std::vector<Tokens> by_index = {
            ins(DCL_INDEX_RANGE, {dst(OUTPUT, 1), raw({3})}),        // dcl_indexrange o1.xyzw 3
            ins(DCL_TEMPS, {raw({1})}),                              // dcl_temps 1
            ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}),               // mov o0, v0
            ins(MOV, {dst(TEMP, 0, 1), imm1(0)}),                    // mov r0.x, l(0)
            ins(LOOP),                                               // loop
            ins(UGE, {dst(TEMP, 0, 2), sel1(TEMP, 0, 0), imm1(3)}),  //   uge r0.y, r0.x, l(3)
            ins(BREAKC, {sel1(TEMP, 0, 1)}, NZ),                     //   breakc_nz r0.y
            ins(IADD, {dst(TEMP, 0, 4), sel1(TEMP, 0, 0), imm1(1)}), //   iadd r0.z, r0.x, l(1)
            ins(UTOF, {dst(TEMP, 0, 4), sel1(TEMP, 0, 2)}),          //   utof r0.z, r0.z
            ins(MUL,
                {dst(TEMP, 0, 4), sel1(TEMP, 0, 2), imm1(f2u(0.25f))}), //   mul r0.z, r0.z, l(0.25)
            // mul o[r0.x + 1].xyzw, v1.xyzw, r0.zzzz
            ins(MUL, {raw({0x00d020f2, 1}), rel_r0x_only, src(INPUT, 1), src(TEMP, 0, 0xaa)}),
            ins(IADD, {dst(TEMP, 0, 1), sel1(TEMP, 0, 0), imm1(1)}), //   iadd r0.x, r0.x, l(1)
            ins(ENDLOOP),                                            // endloop
        };
        const std::vector<Tokens> one_by_one = {
            ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}),                   // mov o0, v0
            ins(MUL, {dst(OUTPUT, 1), src(INPUT, 1), imm1(f2u(0.25f))}), // mul o1, v1, l(0.25)
            ins(MUL, {dst(OUTPUT, 2), src(INPUT, 1), imm1(f2u(0.5f))}),  // mul o2, v1, l(0.5)
            ins(MUL, {dst(OUTPUT, 3), src(INPUT, 1), imm1(f2u(0.75f))}), // mul o3, v1, l(0.75)
        };
        const std::vector<Tokens> &rest = with_range ? by_index : one_by_one;
        code.insert(code.end(), rest.begin(), rest.end());
        code.push_back(ins(RET)); // ret
        v.push_back({with_range ? "vs_index_range_outputs" : "vs_three_outputs",
                     ShaderStage::vertex, container(vertex_in, three, program(vs_4_0, code))});
    }
    const std::vector<Element> three_in = {{"SV_POSITION", 0, POS, F, 0, 0xf, 0x3},
                                           {"TEXCOORD", 0, 0, F, 1, 0xf, 0xf},
                                           {"TEXCOORD", 1, 0, F, 2, 0xf, 0xf},
                                           {"TEXCOORD", 2, 0, F, 3, 0xf, 0xf}};
    // ps_4_0: the pixel's place in r0.x (0, 1 or 2), then the input it
    // names.  WITH_RANGE: read by the index; else by compares.
    for (bool with_range : {true, false}) {
        std::vector<Tokens> code = {
            ins(DCL_INPUT_PS_SIV, {dst(INPUT, 0, 0x3), raw({POS})},
                4),                                // dcl_input_ps_siv noperspective v0.xy, position
            ins(DCL_INPUT_PS, {dst(INPUT, 1)}, 2), // dcl_input_ps linear v1.xyzw
            ins(DCL_INPUT_PS, {dst(INPUT, 2)}, 2), // dcl_input_ps linear v2.xyzw
            ins(DCL_INPUT_PS, {dst(INPUT, 3)}, 2)}; // dcl_input_ps linear v3.xyzw
        if (with_range) {
            code.push_back(ins(DCL_INDEX_RANGE, {dst(INPUT, 1), raw({3})})); // dcl_indexrange v1 3
        }
        for (const Tokens &t : {
                 ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),                   // dcl_output o0.xyzw
                 ins(DCL_TEMPS, {raw({2})}),                          // dcl_temps 2
                 ins(FTOU, {dst(TEMP, 0, 0x3), src(INPUT, 0, 0x04)}), // ftou r0.xy, v0.xyxx
                 ins(AND, {dst(TEMP, 0, 0x3), src(TEMP, 0, 0x04),
                           imm(1, 1, 0, 0)}), // and r0.xy, r0.xyxx, l(1, 1, 0, 0)
                 ins(IADD, {dst(TEMP, 0, 1), sel1(TEMP, 0, 0),
                            sel1(TEMP, 0, 1)}), // iadd r0.x, r0.x, r0.y
             }) {
            code.push_back(t);
        }
        if (with_range) {
            // mov o0.xyzw, v[r0.x + 1].xyzw
            code.push_back(ins(MOV, {dst(OUTPUT, 0), raw({0x00d01e46, 1}), rel_r0x_only}));
        } else {
            for (const Tokens &t : {
                     ins(IEQ, {dst(TEMP, 0, 0x6), src(TEMP, 0, 0x00),
                               imm(0, 1, 2, 0)}), // ieq r0.yz, r0.xxxx, l(0, 1, 2, 0)
                     ins(MOVC, {dst(TEMP, 1), src(TEMP, 0, 0xaa), src(INPUT, 3),
                                src(INPUT, 1)}), // movc r1, r0.zzzz, v3, v1
                     ins(MOVC, {dst(OUTPUT, 0), src(TEMP, 0, 0x55), src(INPUT, 2),
                                src(TEMP, 1)}), // movc o0, r0.yyyy, v2, r1
                 }) {
                code.push_back(t);
            }
        }
        code.push_back(ins(RET)); // ret
        v.push_back(
            {with_range ? "ps_index_range_inputs" : "ps_three_inputs", ShaderStage::pixel,
             container(three_in, {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}}, program(ps_4_0, code))});
    }
    // ps_4_0: the interpolated colour.
    v.push_back(
        {"ps_colour", ShaderStage::pixel,
         container({{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
                   {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
                   program(ps_4_0,
                           {
                               ins(DCL_INPUT_PS, {dst(INPUT, 1)}, 2), // dcl_input_ps linear v1.xyzw
                               ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),     // dcl_output o0.xyzw
                               ins(MOV, {dst(OUTPUT, 0), src(INPUT, 1)}), // mov o0.xyzw, v1.xyzw
                               ins(RET),                                  // ret
                           }))});
    // ps_4_0: a texture sampled at the interpolated coordinate.
    v.push_back(
        {"ps_texture", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"TEXCOORD", 0, 0, F, 1, 0x3, 0x3}},
             {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
             program(
                 ps_4_0,
                 {
                     ins(DCL_SAMPLER, {raw({0x00106000, 0})}), // dcl_sampler s0, mode_default
                     ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})},
                         3), // dcl_resource_texture2d (float,float,float,float) t0
                     ins(DCL_INPUT_PS, {dst(INPUT, 1, 0x3)}, 2), // dcl_input_ps linear v1.xy
                     ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),          // dcl_output o0.xyzw
                     ins(DCL_TEMPS, {raw({1})}),                 // dcl_temps 1
                     ins(SAMPLE, {dst(TEMP, 0), src(INPUT, 1, 0x04), src(RESOURCE, 0),
                                  raw({0x00106000, 0})}), // sample r0.xyzw, v1.xyxx, t0.xyzw, s0
                     ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0)}), // mov o0.xyzw, r0.xyzw
                     ins(RET),                                 // ret
                 }))});
    // ps_4_1: a 2D texture array sampled at the interpolated coordinate and
    // array index, and a cube array at the interpolated direction and cube.
    constexpr uint32_t ps_4_1 = 0x00000041;
    struct ArraySample {
        const char *name;
        uint32_t dimension;
        uint8_t mask;
        uint32_t swizzle;
    };
    for (const ArraySample &a : {ArraySample{"ps_texture_array", 8, 0x7, 0x24},
                                 ArraySample{"ps_texture_cube_array", 10, 0xf, 0xe4}}) {
        v.push_back(
            {a.name, ShaderStage::pixel,
             container(
                 {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"TEXCOORD", 0, 0, F, 1, a.mask, a.mask}},
                 {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
                 program(ps_4_1, {
                                     ins(DCL_SAMPLER, {raw({0x00106000, 0})}), // dcl_sampler s0
                                     ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})},
                                         a.dimension), // dcl_resource_texture2darray / cubearray t0
                                     ins(DCL_INPUT_PS, {dst(INPUT, 1, a.mask)}, 2), // linear v1
                                     ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),             // dcl_output o0
                                     ins(DCL_TEMPS, {raw({1})}),                    // dcl_temps 1
                                     ins(SAMPLE, {dst(TEMP, 0), src(INPUT, 1, a.swizzle),
                                                  src(RESOURCE, 0), raw({0x00106000, 0})}),
                                     ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0)}), // mov o0, r0
                                     ins(RET),
                                 }))});
    }
    // ps_4_1: two samples of a four-sample texture averaged at the pixel's
    // texel, clamped to the size resinfo gives (the second sample's index
    // is resinfo's level count, 1).
    v.push_back(
        {"ps_texture_ms", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0x3}}, {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
             program(
                 ps_4_1,
                 {
                     ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})},
                         4 | 4 << 5), // dcl_resource_texture2dms(4) (float,float,float,float) t0
                     ins(DCL_INPUT_PS_SIV, {dst(INPUT, 0, 0x3), raw({POS})},
                         4), // dcl_input_ps_siv linear noperspective v0.xy, position
                     ins(DCL_OUTPUT, {dst(OUTPUT, 0)}), // dcl_output o0.xyzw
                     ins(DCL_TEMPS, {raw({3})}),        // dcl_temps 3
                     ins(RESINFO, {dst(TEMP, 0), imm1(0), src(RESOURCE, 0)},
                         2), // resinfo_uint r0.xyzw, l(0), t0.xyzw
                     ins(FTOU, {dst(TEMP, 1, 0x3), src(INPUT, 0, 0x04)}), // ftou r1.xy, v0.xyxx
                     ins(IADD, {dst(TEMP, 0, 0x3), src(TEMP, 0, 0x04),
                                imm(0xffffffff, 0xffffffff, 0,
                                    0)}), // iadd r0.xy, r0.xyxx, l(-1, -1, 0, 0)
                     ins(UMIN, {dst(TEMP, 1, 0x3), src(TEMP, 1, 0x04),
                                src(TEMP, 0, 0x04)}),                // umin r1.xy, r1.xyxx, r0.xyxx
                     ins(MOV, {dst(TEMP, 1, 0xc), imm(0, 0, 0, 0)}), // mov r1.zw, l(0, 0, 0, 0)
                     ins(LD_MS, {dst(TEMP, 2), src(TEMP, 1), src(RESOURCE, 0),
                                 imm1(0)}), // ld_ms r2.xyzw, r1.xyzw, t0.xyzw, l(0)
                     ins(LD_MS, {dst(TEMP, 1), src(TEMP, 1), src(RESOURCE, 0),
                                 sel1(TEMP, 0, 3)}), // ld_ms r1.xyzw, r1.xyzw, t0.xyzw, r0.w
                     ins(ADD, {dst(TEMP, 2), src(TEMP, 2), src(TEMP, 1)}), // add r2, r2, r1
                     ins(MUL, {dst(OUTPUT, 0), src(TEMP, 2),
                               fimm(0.5f, 0.5f, 0.5f, 0.5f)}), // mul o0, r2, l(0.5, ...)
                     ins(RET),                                 // ret
                 }))});
    // vs_4_0: constants copied through an indexable temp in a loop, then a
    // switch and an if.
    v.push_back(
        {"vs_control_flow", ShaderStage::vertex,
         container(
             {{"POSITION", 0, 0, F, 0, 0xf, 0xf}}, {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}},
             program(vs_4_0,
                     {
                         ins(DCL_CB, {raw({0x00208e46, 0, 4})},
                             1), // dcl_constantbuffer cb0[4], dynamicIndexed
                         ins(DCL_INPUT, {dst(INPUT, 0)}), // dcl_input v0.xyzw
                         ins(DCL_OUTPUT_SIV,
                             {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
                         ins(DCL_TEMPS, {raw({2})}),        // dcl_temps 2
                         ins(DCL_INDEXABLE_TEMP, {raw({0, 4, 4})}), // dcl_indexableTemp x0[4], 4
                         ins(MOV, {dst(TEMP, 0, 1), imm1(0)}),      // mov r0.x, l(0)
                         ins(LOOP),                                 // loop
                         ins(IGE, {dst(TEMP, 0, 2), sel1(TEMP, 0, 0),
                                   imm1(4)}),                 //   ige r0.y, r0.x, l(4)
                         ins(BREAKC, {sel1(TEMP, 0, 1)}, NZ), //   breakc_nz r0.y
                         ins(MOV, {raw({0x062030f2, 0}), rel_r0x, raw({0x06208e46, 0}),
                                   rel_r0x}), //   mov x0[r0.x + 0].xyzw, cb0[r0.x + 0].xyzw
                         ins(IADD, {dst(TEMP, 0, 1), sel1(TEMP, 0, 0),
                                    imm1(1)}),                        //   iadd r0.x, r0.x, l(1)
                         ins(ENDLOOP),                                // endloop
                         ins(MOV, {dst(TEMP, 1), src2(XTEMP, 0, 2)}), // mov r1.xyzw, x0[2].xyzw
                         ins(SWITCH, {sel1(TEMP, 0, 0)}),             // switch r0.x
                         ins(CASE, {imm1(4)}),                        //   case l(4)
                         ins(ADD, {dst(TEMP, 1), src(TEMP, 1),
                                   src(INPUT, 0)}),               //   add r1.xyzw, r1.xyzw, v0.xyzw
                         ins(BREAK),                              //   break
                         ins(DEFAULT),                            //   default
                         ins(MOV, {dst(TEMP, 1), src(INPUT, 0)}), //   mov r1.xyzw, v0.xyzw
                         ins(BREAK),                              //   break
                         ins(ENDSWITCH),                          // endswitch
                         ins(IF, {sel1(TEMP, 1, 3)}, NZ),         // if_nz r1.w
                         ins(MOV, {dst(OUTPUT, 0), src(TEMP, 1)}),  //   mov o0.xyzw, r1.xyzw
                         ins(ELSE),                                 // else
                         ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}), //   mov o0.xyzw, v0.xyzw
                         ins(ENDIF),                                // endif
                         ins(RET),                                  // ret
                     }))});
    // gs_4_0: each triangle through unchanged.
    v.push_back(
        {"gs_triangle", ShaderStage::geometry,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf}}, {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}},
             program(gs_4_0,
                     {
                         ins(DCL_INPUT_SIV, {raw({0x002010f2, 3, 0}),
                                             raw({POS})}), // dcl_input_siv v[3][0].xyzw, position
                         ins(DCL_IN_PRIMITIVE, {}, 3),     // dcl_inputprimitive triangle
                         ins(DCL_OUT_TOPOLOGY, {}, 5),     // dcl_outputtopology trianglestrip
                         ins(DCL_OUTPUT_SIV,
                             {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
                         ins(DCL_MAXOUT, {raw({3})}),       // dcl_maxout 3
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}), // mov o0.xyzw, v[0][0].xyzw
                         ins(EMIT),                                     // emit
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 1, 0)}), // mov o0.xyzw, v[1][0].xyzw
                         ins(EMIT),                                     // emit
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 2, 0)}), // mov o0.xyzw, v[2][0].xyzw
                         ins(EMIT),                                     // emit
                         ins(CUT),                                      // cut
                         ins(RET),                                      // ret
                     }))});
    // cs_5_0: every thread writes its id to a typed UAV.
    v.push_back(
        {"cs_store", ShaderStage::compute,
         container({}, {},
                   program(cs_5_0,
                           {
                               ins(DCL_GLOBAL_FLAGS, {}, 1), // dcl_globalFlags refactoringAllowed
                               ins(DCL_UAV_TYPED, {raw({0x0011e000, 0}), raw({0x4444})},
                                   3), // dcl_uav_typed_texture2d (uint,uint,uint,uint) u0
                               ins(DCL_INPUT, {raw({0x00020032})}),     // dcl_input vThreadID.xy
                               ins(DCL_THREAD_GROUP, {raw({8, 8, 1})}), // dcl_thread_group 8, 8, 1
                               ins(STORE_UAV_TYPED,
                                   {raw({0x0011e0f2, 0}), raw({0x00020546}),
                                    raw({0x00020046})}), // store_uav_typed u0.xyzw, vThreadID.xyyy,
                                                         // vThreadID.xyxx
                               ins(RET),                 // ret
                           }))});
    // ps_4_0: colour from an immediate constant buffer by column parity,
    // the upper rows discarded.
    v.push_back(
        {"ps_icb_discard", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0x3}}, {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
             program(ps_4_0, {
                                 raw({0x00001835, 10, f2u(1), 0, 0, f2u(1), 0, f2u(1), 0,
                                      f2u(1)}), // dcl_immediateConstantBuffer {{1,0,0,1},{0,1,0,1}}
                                 ins(DCL_INPUT_PS_SIV, {dst(INPUT, 0, 0x3), raw({POS})},
                                     4), // dcl_input_ps_siv linear noperspective v0.xy, position
                                 ins(DCL_OUTPUT, {dst(OUTPUT, 0)}), // dcl_output o0.xyzw
                                 ins(DCL_TEMPS, {raw({1})}),        // dcl_temps 1
                                 ins(FTOU, {dst(TEMP, 0, 1), sel1(INPUT, 0, 0)}), // ftou r0.x, v0.x
                                 ins(AND, {dst(TEMP, 0, 1), sel1(TEMP, 0, 0),
                                           imm1(1)}), // and r0.x, r0.x, l(1)
                                 ins(MOV, {dst(OUTPUT, 0), raw({0x00d09e46}),
                                           rel_r0x}), // mov o0.xyzw, icb[r0.x + 0].xyzw
                                 ins(LT, {dst(TEMP, 0, 2), sel1(INPUT, 0, 1),
                                          imm1(f2u(2))}),              // lt r0.y, v0.y, l(2.0)
                                 ins(DISCARD, {sel1(TEMP, 0, 1)}, NZ), // discard_nz r0.y
                                 ins(RET),                             // ret
                             }))});
    // ps_4_0: the colour of constant 0 of buffer 0.
    v.push_back(
        {"ps_constant", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}}, {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
             program(ps_4_0,
                     {
                         ins(DCL_CB, {raw({0x00208e46, 0,
                                           1})}), // dcl_constantbuffer cb0[1], immediateIndexed
                         ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),          // dcl_output o0.xyzw
                         ins(MOV, {dst(OUTPUT, 0), src2(CB, 0, 0)}), // mov o0.xyzw, cb0[0].xyzw
                         ins(RET),                                   // ret
                     }))});
    // ps_5_0: each pixel stores its position to a typed UAV in slot 1 (the
    // render target takes slot 0) and writes white.
    v.push_back(
        {"ps_uav_store", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0x3}}, {{"SV_TARGET", 0, 0, F, 0, 0xf, 0}},
             program(ps_5_0,
                     {
                         ins(DCL_UAV_TYPED, {raw({0x0011e000, 1}), raw({0x4444})},
                             3), // dcl_uav_typed_texture2d (uint,uint,uint,uint) u1
                         ins(DCL_INPUT_PS_SIV, {dst(INPUT, 0, 0x3), raw({POS})},
                             4), // dcl_input_ps_siv linear noperspective v0.xy, position
                         ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),                   // dcl_output o0.xyzw
                         ins(DCL_TEMPS, {raw({1})}),                          // dcl_temps 1
                         ins(FTOU, {dst(TEMP, 0, 0x3), src(INPUT, 0, 0x04)}), // ftou r0.xy, v0.xyxx
                         ins(STORE_UAV_TYPED,
                             {raw({0x0011e0f2, 1}), src(TEMP, 0, 0x54),
                              src(TEMP, 0, 0x04)}), // store_uav_typed u1.xyzw, r0.xyyy, r0.xyxx
                         ins(MOV, {dst(OUTPUT, 0), fimm(1, 1, 1, 1)}), // mov o0.xyzw, l(1,1,1,1)
                         ins(RET),                                     // ret
                     }))});
    // cs_5_0: element i of a typed buffer UAV is element i of a typed
    // buffer resource plus (100, 200, 300, 400).
    v.push_back(
        {"cs_buffer_add", ShaderStage::compute,
         container(
             {}, {},
             program(cs_5_0,
                     {
                         ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x4444})},
                             1), // dcl_resource_buffer (uint,uint,uint,uint) t0
                         ins(DCL_UAV_TYPED, {raw({0x0011e000, 0}), raw({0x4444})},
                             1), // dcl_uav_typed_buffer (uint,uint,uint,uint) u0
                         ins(DCL_INPUT, {raw({0x00020012})}),     // dcl_input vThreadID.x
                         ins(DCL_TEMPS, {raw({1})}),              // dcl_temps 1
                         ins(DCL_THREAD_GROUP, {raw({4, 1, 1})}), // dcl_thread_group 4, 1, 1
                         ins(LD, {dst(TEMP, 0), raw({0x00020006}),
                                  src(RESOURCE, 0)}), // ld r0.xyzw, vThreadID.xxxx, t0.xyzw
                         ins(IADD, {dst(TEMP, 0), src(TEMP, 0),
                                    imm(100, 200, 300, 400)}), // iadd r0, r0, l(100,200,300,400)
                         ins(STORE_UAV_TYPED,
                             {raw({0x0011e0f2, 0}), raw({0x00020006}),
                              src(TEMP, 0)}), // store_uav_typed u0.xyzw, vThreadID.xxxx, r0.xyzw
                         ins(RET),            // ret
                     }))});
    (void)U;
    // Last, so that the mutation test's streams of the others stay as they were.
    // ps_4_0: green at depth 0.25, whatever the rasterized depth.  The
    // depth element has no register, as compilers write it.
    v.push_back(
        {"ps_depth", ShaderStage::pixel,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}},
             {{"SV_TARGET", 0, 0, F, 0, 0xf, 0},
              {"SV_DEPTH", 0, DEPTH, F, zuvo_d3d::dxbc_no_register, 0x1, 0xe}},
             program(ps_4_0, {
                                 ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),            // dcl_output o0.xyzw
                                 ins(DCL_OUTPUT, {odepth}),                    // dcl_output oDepth
                                 ins(MOV, {dst(OUTPUT, 0), fimm(0, 1, 0, 1)}), // mov o0, l(0,1,0,1)
                                 ins(MOV, {odepth, imm1(f2u(0.25f))}), // mov oDepth, l(0.25)
                                 ins(RET),                             // ret
                             }))});
    // cs_5_0: element i of a typed buffer UAV is fields 1 and 2 of
    // element i of a structured buffer of 12-byte elements, then (7, 7).
    v.push_back(
        {"cs_structured", ShaderStage::compute,
         container(
             {}, {},
             program(cs_5_0,
                     {
                         ins(DCL_RESOURCE_STRUCTURED,
                             {raw({0x00107000, 0}), raw({12})}), // dcl_resource_structured t0, 12
                         ins(DCL_UAV_TYPED, {raw({0x0011e000, 0}), raw({0x4444})},
                             1), // dcl_uav_typed_buffer (uint,uint,uint,uint) u0
                         ins(DCL_INPUT, {raw({0x00020012})}),     // dcl_input vThreadID.x
                         ins(DCL_TEMPS, {raw({1})}),              // dcl_temps 1
                         ins(DCL_THREAD_GROUP, {raw({4, 1, 1})}), // dcl_thread_group 4, 1, 1
                         ins(LD_STRUCTURED, {dst(TEMP, 0, 0x3), raw({0x00020006}), imm1(4),
                                             src(RESOURCE, 0, 0x04)}),
                         // ld_structured r0.xy, vThreadID.x, l(4), t0.xyxx
                         ins(MOV, {dst(TEMP, 0, 0xc), imm(0, 0, 7, 7)}), // mov r0.zw, l(0,0,7,7)
                         ins(STORE_UAV_TYPED,
                             {raw({0x0011e0f2, 0}), raw({0x00020006}),
                              src(TEMP, 0)}), // store_uav_typed u0.xyzw, vThreadID.xxxx, r0.xyzw
                         ins(RET),            // ret
                     }))});
    // gs_4_0: each vertex's colour read from v[n][r0.x + 1] with r0.x = 1,
    // inside the range v[3][1..2]: the second of the two (TEXCOORD1).
    {
        const Tokens by_index = {0x06201e46}; // v[n][r0.x + 1].xyzw, n the next token
        auto vertex = [&](uint32_t n) {
            Tokens read = by_index;
            read.insert(read.end(), {n, 1, 0x0010000a, 0});
            return std::vector<Tokens>{
                ins(MOV, {dst(OUTPUT, 0), src2(INPUT, n, 0)}), // mov o0, v[n][0]
                ins(MOV, {dst(OUTPUT, 1), read}),              // mov o1, v[n][r0.x + 1]
                ins(EMIT)};                                    // emit
        };
        std::vector<Tokens> code = {
            ins(DCL_INPUT_SIV,
                {raw({0x002010f2, 3, 0}), raw({POS})}), // dcl_input_siv v[3][0], position
            ins(DCL_INPUT, {raw({0x002010f2, 3, 1})}),  // dcl_input v[3][1].xyzw
            ins(DCL_INPUT, {raw({0x002010f2, 3, 2})}),  // dcl_input v[3][2].xyzw
            ins(DCL_INDEX_RANGE, {raw({0x002010f2, 3, 1}), raw({2})}), // dcl_indexrange v[3][1] 2
            ins(DCL_IN_PRIMITIVE, {}, 3),                      // dcl_inputprimitive triangle
            ins(DCL_OUT_TOPOLOGY, {}, 5),                      // dcl_outputtopology trianglestrip
            ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0, position
            ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),                 // dcl_output o1.xyzw
            ins(DCL_MAXOUT, {raw({3})}),                       // dcl_maxout 3
            ins(DCL_TEMPS, {raw({1})}),                        // dcl_temps 1
            ins(MOV, {dst(TEMP, 0, 1), imm1(1)})};             // mov r0.x, l(1)
        for (uint32_t n = 0; n < 3; n++) {
            for (const Tokens &t : vertex(n)) {
                code.push_back(t);
            }
        }
        code.push_back(ins(CUT)); // cut
        code.push_back(ins(RET)); // ret
        const Tokens p = program(gs_4_0, code);
        v.push_back(
            {"gs_index_range_inputs", ShaderStage::geometry,
             container({{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf},
                        {"TEXCOORD", 0, 0, F, 1, 0xf, 0xf},
                        {"TEXCOORD", 1, 0, F, 2, 0xf, 0xf}},
                       {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}}, p)});
    }
    // gs_4_0: a triangle's vertices with a clip distance each, written
    // before every emit: the position's x.
    v.push_back(
        {"gs_clip_distance", ShaderStage::geometry,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0},
              {"COLOR", 0, 0, F, 1, 0xf, 0},
              {"SV_ClipDistance", 0, CLIP, F, 2, 0x1, 0xe}},
             program(
                 gs_4_0,
                 {
                     ins(DCL_INPUT_SIV, {raw({0x002010f2, 3, 0}),
                                         raw({POS})}), // dcl_input_siv v[3][0].xyzw, position
                     ins(DCL_INPUT, {raw({0x002010f2, 3, 1})}), // dcl_input v[3][1].xyzw
                     ins(DCL_IN_PRIMITIVE, {}, 3),              // dcl_inputprimitive triangle
                     ins(DCL_OUT_TOPOLOGY, {}, 5),              // dcl_outputtopology trianglestrip
                     ins(DCL_OUTPUT_SIV,
                         {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
                     ins(DCL_OUTPUT, {dst(OUTPUT, 1)}), // dcl_output o1.xyzw
                     ins(DCL_OUTPUT_SIV,
                         {dst(OUTPUT, 2, 0x1), raw({CLIP})}),       // dcl_output_siv o2.x, clip
                     ins(DCL_MAXOUT, {raw({3})}),                   // dcl_maxout 3
                     ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}), // mov o0, v[0][0]
                     ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 0, 1)}), // mov o1, v[0][1]
                     ins(MOV, {dst(OUTPUT, 2, 0x1), src2(INPUT, 0, 0, 0)}), // mov o2.x, v[0][0].x
                     ins(EMIT),                                             // emit
                     ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 1, 0)}),         // mov o0, v[1][0]
                     ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 1, 1)}),         // mov o1, v[1][1]
                     ins(MOV, {dst(OUTPUT, 2, 0x1), src2(INPUT, 1, 0, 0)}), // mov o2.x, v[1][0].x
                     ins(EMIT),                                             // emit
                     ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 2, 0)}),         // mov o0, v[2][0]
                     ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 2, 1)}),         // mov o1, v[2][1]
                     ins(MOV, {dst(OUTPUT, 2, 0x1), src2(INPUT, 2, 0, 0)}), // mov o2.x, v[2][0].x
                     ins(EMIT),                                             // emit
                     ins(CUT),                                              // cut
                     ins(RET),                                              // ret
                 }))});
    // gs_4_0: each triangle through unchanged with its colours (for stream
    // output: the vertices as the pass-through vertex shader reads them).
    v.push_back(
        {"gs_colour", ShaderStage::geometry,
         container(
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
             {{"SV_POSITION", 0, POS, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}},
             program(gs_4_0,
                     {
                         ins(DCL_INPUT_SIV, {raw({0x002010f2, 3, 0}),
                                             raw({POS})}), // dcl_input_siv v[3][0].xyzw, position
                         ins(DCL_INPUT, {raw({0x002010f2, 3, 1})}), // dcl_input v[3][1].xyzw
                         ins(DCL_IN_PRIMITIVE, {}, 3),              // dcl_inputprimitive triangle
                         ins(DCL_OUT_TOPOLOGY, {}, 5), // dcl_outputtopology trianglestrip
                         ins(DCL_OUTPUT_SIV,
                             {dst(OUTPUT, 0), raw({POS})}), // dcl_output_siv o0.xyzw, position
                         ins(DCL_OUTPUT, {dst(OUTPUT, 1)}), // dcl_output o1.xyzw
                         ins(DCL_MAXOUT, {raw({3})}),       // dcl_maxout 3
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}), // mov o0.xyzw, v[0][0].xyzw
                         ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 0, 1)}), // mov o1.xyzw, v[0][1].xyzw
                         ins(EMIT),                                     // emit
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 1, 0)}), // mov o0.xyzw, v[1][0].xyzw
                         ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 1, 1)}), // mov o1.xyzw, v[1][1].xyzw
                         ins(EMIT),                                     // emit
                         ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 2, 0)}), // mov o0.xyzw, v[2][0].xyzw
                         ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 2, 1)}), // mov o1.xyzw, v[2][1].xyzw
                         ins(EMIT),                                     // emit
                         ins(CUT),                                      // cut
                         ins(RET),                                      // ret
                     }))});
    // cs_5_0: each thread takes the next element of an append buffer and
    // writes its id there.
    v.push_back(
        {"cs_append", ShaderStage::compute,
         container(
             {}, {},
             program(cs_5_0,
                     {
                         ins(DCL_UAV_STRUCTURED | 0x00800000,
                             {raw({0x0011e000, 0}), raw({4})}),   // dcl_uav_structured_opc u0, 4
                         ins(DCL_INPUT, {raw({0x00020012})}),     // dcl_input vThreadID.x
                         ins(DCL_TEMPS, {raw({1})}),              // dcl_temps 1
                         ins(DCL_THREAD_GROUP, {raw({4, 1, 1})}), // dcl_thread_group 4, 1, 1
                         ins(IMM_ATOMIC_ALLOC, {dst(TEMP, 0, 0x1),
                                                raw({0x0011e000, 0})}), // imm_atomic_alloc r0.x, u0
                         ins(STORE_STRUCTURED,
                             {dst(UAV, 0, 0x1), sel1(TEMP, 0, 0), imm1(0),
                              raw({0x00020006})}), // store_structured u0.x, r0.x, l(0),
                                                   //   vThreadID.x
                         ins(RET),                 // ret
                     }))});
    // vs_5_0: position and colour through as plain outputs, the control
    // points of a patch.
    v.push_back(
        {"vs_control_point", ShaderStage::vertex,
         container(
             {{"POSITION", 0, 0, F, 0, 0xf, 0xf}, {"COLOR", 0, 0, F, 1, 0xf, 0xf}},
             {{"POSITION", 0, 0, F, 0, 0xf, 0}, {"COLOR", 0, 0, F, 1, 0xf, 0}},
             program(vs_5_0, {
                                 ins(DCL_INPUT, {dst(INPUT, 0)}),           // dcl_input v0.xyzw
                                 ins(DCL_INPUT, {dst(INPUT, 1)}),           // dcl_input v1.xyzw
                                 ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),         // dcl_output o0.xyzw
                                 ins(DCL_OUTPUT, {dst(OUTPUT, 1)}),         // dcl_output o1.xyzw
                                 ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}), // mov o0.xyzw, v0.xyzw
                                 ins(MOV, {dst(OUTPUT, 1), src(INPUT, 1)}), // mov o1.xyzw, v1.xyzw
                                 ins(RET),                                  // ret
                             }))});
    for (bool points : {false, true}) {
        v.push_back({points ? "hs_triangle_points" : "hs_triangle", ShaderStage::hull,
                     hull_triangle(points ? 1 : 3)});
    }
    v.push_back({"hs_triangle_points_through", ShaderStage::hull, hull_triangle(1, false)});
    v.push_back({"hs_triangle_points_indexed", ShaderStage::hull, hull_triangle_indexed()});
    v.push_back({"ds_triangle", ShaderStage::domain, domain_triangle(false)});
    v.push_back({"ds_triangle_textured", ShaderStage::domain, domain_triangle(true)});
    v.push_back({"ds_triangle_clip_distance", ShaderStage::domain, domain_triangle(false, true)});
    v.push_back({"ds_triangle_factors", ShaderStage::domain, domain_triangle_factors(false)});
    // Their reference: the factors passed as plain patch constants.
    v.push_back(
        {"hs_triangle_points_plain_factors", ShaderStage::hull, hull_triangle_program(1, true)});
    v.push_back({"ds_triangle_plain_factors", ShaderStage::domain, domain_triangle_factors(true)});
    // The same triangle with its position a system value, as a vertex
    // shader writes it: the first element of the control points' chunks
    // (ISGN and OSGN of the hull shader, ISGN of the domain shader).
    auto as_position = [](std::vector<uint8_t> c, uint32_t chunks) {
        for (uint32_t i = 0; i < chunks; i++) {
            const uint32_t position = POS;
            memcpy(c.data() + get32(c, 32 + 4 * i) + 8 + 8 + 8, &position, 4);
        }
        reseal(&c);
        return c;
    };
    v.push_back(
        {"hs_triangle_points_position", ShaderStage::hull, as_position(hull_triangle(1), 2)});
    v.push_back({"hs_triangle_points_through_position", ShaderStage::hull,
                 as_position(hull_triangle(1, false), 2)});
    v.push_back(
        {"ds_triangle_position", ShaderStage::domain, as_position(domain_triangle(false), 1)});
    v.push_back({"hs_quad_points", ShaderStage::hull, hull_quad(true)});
    v.push_back({"hs_quad", ShaderStage::hull, hull_quad(false)});
    v.push_back({"ds_quad", ShaderStage::domain, domain_quad()});
    v.push_back({"hs_isoline_points", ShaderStage::hull, hull_quad(true, true)});
    v.push_back({"hs_isoline", ShaderStage::hull, hull_quad(false, true)});
    v.push_back({"hs_isoline_points_detail_first", ShaderStage::hull, hull_quad(true, true, true)});
    v.push_back({"ds_isoline", ShaderStage::domain, domain_quad(true)});
    return v;
}

} // namespace

const std::vector<DxbcFixture> &dxbc_fixtures()
{
    static const std::vector<DxbcFixture> v = build();
    return v;
}

const DxbcFixture &dxbc_fixture(const char *name)
{
    for (const DxbcFixture &f : dxbc_fixtures()) {
        if (!strcmp(f.name, name)) {
            return f;
        }
    }
    throw std::logic_error(name);
}

bool dxbc_fixture_spirv(const char *name, zuvo_d3d::ShaderStage stage, std::vector<uint32_t> *out)
{
    const std::vector<uint8_t> &c = dxbc_fixture(name).dxbc;
    zuvo_d3d::CompiledShader s;
    if (!zuvo_d3d::compile_shader(c.data(), c.size(), stage, nullptr, &s).ok()) {
        return false;
    }
    *out = s.spirv;
    return true;
}

bool vkd3d_compile_unchecked(const std::vector<uint8_t> &c, std::vector<uint32_t> *spirv)
{
    vkd3d_shader_compile_info info = {};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source.code = c.data();
    info.source.size = c.size();
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_NONE;
    vkd3d_shader_code out = {};
    if (vkd3d_shader_compile(&info, &out, nullptr) < 0) {
        return false;
    }
    if (spirv) {
        spirv->resize(out.size / 4);
        memcpy(spirv->data(), out.code, spirv->size() * 4);
    }
    vkd3d_shader_free_shader_code(&out);
    return true;
}
