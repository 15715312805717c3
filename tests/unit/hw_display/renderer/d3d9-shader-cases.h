// Guest-style legacy shader streams and their normalised forms, shared by
// the normalisation tests and the Direct3D layer's creation tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_shader_normalize.h"

namespace vmvga_shader_cases
{

using Words = std::vector<uint32_t>;

constexpr VMSVGA3DD3D9ShaderStage VS = VMSVGA3D_D3D9_SHADER_STAGE_VERTEX;
constexpr VMSVGA3DD3D9ShaderStage PS = VMSVGA3D_D3D9_SHADER_STAGE_PIXEL;

// Parameter tokens.
constexpr uint32_t v(uint32_t n, uint32_t swz = 0xE4)
{
    return 0x90000000u | swz << 16 | n;
}
constexpr uint32_t r_dst(uint32_t n, uint32_t mask = 0xF)
{
    return 0x80000000u | mask << 16 | n;
}
constexpr uint32_t r_src(uint32_t n, uint32_t swz = 0xE4)
{
    return 0x80000000u | swz << 16 | n;
}
constexpr uint32_t O_POS = 0xC00F0000, O_T0 = 0xE00F0000, O_D0 = 0xD00F0000;
constexpr uint32_t o_fog(uint32_t mask)
{
    return 0xC0000001u | mask << 16;
}
constexpr uint32_t DCL = 0x0000001F, END = 0x0000FFFF, MOV = 1, RCP = 6, MUL = 5;
constexpr uint32_t dcl_usage(uint32_t usage, uint32_t index = 0)
{
    return 0x80000000u | index << 16 | usage;
}

inline SVGA3dVertexDecl vdecl(uint32_t usage, uint32_t index)
{
    SVGA3dVertexDecl d = {};
    d.usage = usage;
    d.usageIndex = index;
    return d;
}

// A vertex shader that declares v0 as its position and writes it out.
inline const Words vs_head = {DCL, dcl_usage(0), 0x900F0000, MOV, O_POS, v(0)};

inline Words cat(std::initializer_list<Words> parts)
{
    Words w;
    for (const Words &p : parts) {
        w.insert(w.end(), p.begin(), p.end());
    }
    return w;
}

struct Case {
    const char *what;
    VMSVGA3DD3D9ShaderStage stage;
    Words src;
    std::vector<SVGA3dVertexDecl> decls;
    Words want; // the normalised stream
    // The layer refuses the raw stream. It takes partial oFog masks and
    // full rcp swizzles as they are, so those rewrites never need a retry.
    bool layer_refuses_raw = true;
};

// The older runtime's fixed input semantics (usage, index) by register.
constexpr uint32_t d3d8_semantics[16][2] = {{0, 0},  {1, 0}, {2, 0}, {3, 0}, {4, 0}, {10, 0},
                                            {10, 1}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4},
                                            {5, 5},  {5, 6}, {5, 7}, {0, 1}};

// A vs_1_1 stream reading all sixteen inputs without a dcl: oT0 is the sum
// of each input weighted by a constant of its own (def c0..c15), oPos v0;
// with DECLARED, the dcls of the older runtime's semantics come first.
inline Words sixteen_inputs(bool declared)
{
    constexpr uint32_t DEF = 81, MAD = 4;
    Words w = {0xFFFE0101};
    for (uint32_t r = 0; declared && r < 16; ++r) {
        w.insert(w.end(), {DCL, dcl_usage(d3d8_semantics[r][0], d3d8_semantics[r][1]),
                           0x900F0000u | r});
    }
    for (uint32_t r = 0; r < 16; ++r) {
        const float k[4] = {1.0f / (r + 2), -0.5f / (r + 3), 0.25f * (r + 1) / 16, 1.0f / 64};
        uint32_t bits[4];
        memcpy(bits, k, sizeof(bits));
        w.insert(w.end(), {DEF, 0xA00F0000u | r, bits[0], bits[1], bits[2], bits[3]});
    }
    w.insert(w.end(), {MUL, r_dst(0), v(0), 0xA0E40000u});
    for (uint32_t r = 1; r < 16; ++r) {
        w.insert(w.end(), {MAD, r_dst(0), v(r), 0xA0E40000u | r, r_src(0)});
    }
    w.insert(w.end(), {MOV, O_POS, v(0), MOV, O_T0, r_src(0), END});
    return w;
}

inline const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        {"1.0 vertex shader raised to 1.1",
         VS,
         cat({{0xFFFE0100}, vs_head, {END}}),
         {},
         cat({{0xFFFE0101}, vs_head, {END}})},
        {"undeclared inputs take the older runtime's semantics (score 3 against 1)",
         VS,
         {0xFFFE0101, MOV, O_POS, v(0), MOV, O_D0, v(3), MOV, O_T0, v(7), END},
         {vdecl(0, 0), vdecl(3, 0), vdecl(5, 0)},
         {0xFFFE0101, DCL,          dcl_usage(0), 0x900F0000, DCL,   dcl_usage(3), 0x900F0003,
          DCL,        dcl_usage(5), 0x900F0007,   MOV,        O_POS, v(0),         MOV,
          O_D0,       v(3),         MOV,          O_T0,       v(7),  END}},
        {"undeclared inputs take the texcoord convention (score 3 against 1)",
         VS,
         {0xFFFE0101, MOV, O_POS, v(0), MOV, O_D0, v(3), MOV, O_T0, v(7), END},
         {vdecl(5, 0), vdecl(5, 3), vdecl(5, 7)},
         {0xFFFE0101, DCL, dcl_usage(5, 0),
          0x900F0000, DCL, dcl_usage(5, 3),
          0x900F0003, DCL, dcl_usage(5, 7),
          0x900F0007, MOV, O_POS,
          v(0),       MOV, O_D0,
          v(3),       MOV, O_T0,
          v(7),       END}},
        {"undeclared inputs without a vertex layout",
         VS,
         {0xFFFE0101, MOV, O_POS, v(0), MOV, O_D0, v(5), END},
         {},
         {0xFFFE0101, DCL, dcl_usage(0), 0x900F0000, DCL, dcl_usage(10), 0x900F0005, MOV, O_POS,
          v(0), MOV, O_D0, v(5), END}},
        {"oFog written through a partial mask",
         VS,
         cat({{0xFFFE0101}, vs_head, {MOV, o_fog(0x1), v(0, 0xE4), END}}),
         {},
         cat({{0xFFFE0101}, vs_head, {MOV, o_fog(0xF), v(0, 0x00), END}}),
         false},
        {"oFog from a product keeps replicate swizzles",
         VS,
         cat({{0xFFFE0101}, vs_head, {MUL, o_fog(0x1), v(0, 0x1B), v(0, 0x55), END}}),
         {},
         cat({{0xFFFE0101}, vs_head, {MUL, o_fog(0xF), v(0, 0xFF), v(0, 0x55), END}}),
         false},
        {"rcp of a full swizzle reads .w",
         VS,
         cat({{0xFFFE0101}, vs_head, {RCP, r_dst(1), v(0), MOV, O_T0, r_src(1), END}}),
         {},
         cat({{0xFFFE0101}, vs_head, {RCP, r_dst(1), v(0, 0xFF), MOV, O_T0, r_src(1), END}}),
         false},
        {"1.x length fields cleared",
         VS,
         {0xFFFE0101, 0x0200001F, dcl_usage(0), 0x900F0000, 0x02000001, O_POS, v(0), END},
         {},
         cat({{0xFFFE0101}, vs_head, {END}})},
        {"all sixteen undeclared inputs take the older runtime's semantics",
         VS,
         sixteen_inputs(false),
         {},
         sixteen_inputs(true)},
        {"a missing end token is appended",
         VS,
         cat({{0xFFFE0101}, vs_head}),
         {},
         cat({{0xFFFE0101}, vs_head, {END}})},
    };
    return c;
}

} // namespace vmvga_shader_cases
