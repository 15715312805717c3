// Hand assembly of guest-style SM4/SM5 token streams for the DX shader
// tests: instructions from operand helpers, with the length fields filled
// in, and the peer checks (the layer's validator, vkd3d-compiler and
// spirv-val) of the containers built from them.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace dxs
{

using Tokens = std::vector<uint32_t>;

constexpr uint32_t ps_4_0 = 0x00000040, vs_4_0 = 0x00010040, gs_4_0 = 0x00020040,
                   ps_5_0 = 0x00000050, vs_5_0 = 0x00010050, hs_5_0 = 0x00030050,
                   ds_5_0 = 0x00040050, cs_5_0 = 0x00050050;

enum : uint32_t {
    TEMP = 0,
    INPUT = 1,
    OUTPUT = 2,
    XTEMP = 3,
    CB = 8,
    DEPTH = 12,
    COVERAGE = 15,
    UAV = 30,
    THREAD_ID = 32,
    INPUT_PATCH = 27,
    DEPTH_GE = 38,
};

inline uint32_t f2u(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// An instruction: opcode token (CONTROLS in bits 11-23, length filled in)
// and the operand token groups.
inline Tokens ins(uint32_t opcode, std::initializer_list<Tokens> operands = {},
                  uint32_t controls = 0)
{
    Tokens t = {opcode | controls << 11};
    for (const Tokens &o : operands) {
        t.insert(t.end(), o.begin(), o.end());
    }
    t[0] |= uint32_t(t.size()) << 24;
    return t;
}
// Four-component operands with one immediate index.
inline Tokens dst(uint32_t type, uint32_t reg, uint32_t mask = 0xf)
{
    return {0x00100002u | mask << 4 | type << 12, reg};
}
inline Tokens src(uint32_t type, uint32_t reg, uint32_t swizzle = 0xe4)
{
    return {0x00100006u | swizzle << 4 | type << 12, reg};
}
inline Tokens src2(uint32_t type, uint32_t i0, uint32_t i1, uint32_t swizzle = 0xe4)
{
    return {0x00200006u | swizzle << 4 | type << 12, i0, i1};
}
inline Tokens sel1(uint32_t type, uint32_t reg, uint32_t component)
{
    return {0x0010000Au | component << 4 | type << 12, reg};
}
// A register without index (oDepth, vThreadID).
inline Tokens reg0(uint32_t type, uint32_t ncomp_token)
{
    return {ncomp_token | type << 12};
}
inline Tokens imm(uint32_t x, uint32_t y, uint32_t z, uint32_t w)
{
    return {0x00004002u, x, y, z, w};
}
inline Tokens imm1(uint32_t x)
{
    return {0x00004001u, x};
}
inline Tokens raw(std::initializer_list<uint32_t> t)
{
    return Tokens(t);
}

inline Tokens program(uint32_t version, std::initializer_list<Tokens> instructions)
{
    Tokens p = {version, 0};
    for (const Tokens &i : instructions) {
        p.insert(p.end(), i.begin(), i.end());
    }
    p[1] = uint32_t(p.size());
    return p;
}

// Peer checks of one container: the vkd3d compiler to SPIR-V, then
// spirv-val.  Returns "" on success, else what failed.  DISASSEMBLY, when
// given, receives the SPIR-V text.
std::string compile_with_peer(const std::vector<uint8_t> &dxbc, std::string *disassembly = nullptr);
// The layer's own validator; "" when it accepts.
std::string layer_validate(const std::vector<uint8_t> &dxbc, uint32_t program_type);
bool have_peer();

} // namespace dxs
