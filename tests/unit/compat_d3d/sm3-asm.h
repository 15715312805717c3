// A tiny assembler for Direct3D 9 shader tokens, for fixtures written by
// hand: each helper returns the token(s) the runtime's format gives.
#pragma once

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

namespace sm3_asm
{

using Tokens = std::vector<uint32_t>;

inline uint32_t vs(uint32_t major, uint32_t minor)
{
    return 0xfffe0000u | major << 8 | minor;
}
inline uint32_t ps(uint32_t major, uint32_t minor)
{
    return 0xffff0000u | major << 8 | minor;
}
constexpr uint32_t end_token = 0x0000ffff;

// Register types.
enum : uint32_t {
    R = 0,
    V = 1,
    C = 2,
    A = 3,
    T = 3,
    RASTOUT = 4,
    ATTROUT = 5,
    OUT = 6,
    I = 7,
    OC = 8,
    ODEPTH = 9,
    S = 10,
    B = 14,
    AL = 15,
    MISC = 17,
    LABEL = 18,
    P = 19
};

inline uint32_t reg(uint32_t type, uint32_t index)
{
    return 0x80000000u | (type & 7) << 28 | (type & 0x18) << 8 | (index & 0x7ff);
}
// A destination with write mask MASK (xyzw = 0xf), result modifier MODS
// (1 saturate, 2 partial precision, 4 centroid) and shift SHIFT.
inline uint32_t dst(uint32_t type, uint32_t index, uint32_t mask = 0xf, uint32_t mods = 0,
                    uint32_t shift = 0)
{
    return reg(type, index) | mask << 16 | mods << 20 | shift << 24;
}
// A source with swizzle SWZ (0xe4 = xyzw) and modifier MOD (1 negate, ...).
inline uint32_t src(uint32_t type, uint32_t index, uint32_t swz = 0xe4, uint32_t mod = 0)
{
    return reg(type, index) | swz << 16 | mod << 24;
}
inline uint32_t f(float x)
{
    uint32_t u;
    memcpy(&u, &x, 4);
    return u;
}

// An instruction of OPCODE with its parameters; SM2+ streams carry the
// parameter count in the token (LENGTH true), SM1 streams do not.
inline Tokens op(bool length, uint32_t opcode, std::initializer_list<uint32_t> params,
                 uint32_t control = 0)
{
    Tokens t{opcode | control << 16 | (length ? uint32_t(params.size()) << 24 : 0)};
    t.insert(t.end(), params);
    return t;
}

// Concatenates pieces into one stream.
inline Tokens cat(std::initializer_list<Tokens> pieces)
{
    Tokens t;
    for (const Tokens &p : pieces) {
        t.insert(t.end(), p.begin(), p.end());
    }
    return t;
}

// dcl usage tokens.
inline uint32_t usage(uint32_t u, uint32_t index = 0)
{
    return 0x80000000u | u | index << 16;
}
inline uint32_t sampler_kind(uint32_t kind)
{
    return 0x80000000u | kind << 27;
}

} // namespace sm3_asm
