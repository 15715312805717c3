// The Direct3D 9 shader fixtures (see sm3-fixtures.h).
#include "sm3-fixtures.h"

#include <stdio.h>
#include <string.h>

#include <span>

#include "compat/d3d/sm3-validate.h"

using namespace sm3_asm;

namespace
{

constexpr uint32_t XYZW = 0xe4, XXXX = 0x00, YYYY = 0x55, WWWW = 0xff;
constexpr bool sm1 = false, sm2 = true;

Tokens def_c(bool len, uint32_t index, float a, float b, float c, float d)
{
    return op(len, 81, {dst(C, index), f(a), f(b), f(c), f(d)});
}

std::vector<Sm3Fixture> build_hand_fixtures()
{
    std::vector<Sm3Fixture> out;
    // vs_1_1
    //   dcl_position v0
    //   dcl_color v1
    //   def c10, 1, 0.5, 0, -2
    //   m4x4 oPos, v0, c0
    //   mov oD0, v1
    //   mov a0.x, c8.x
    //   mov oT0, c[a0.x + 1]
    //   mul r0, v0, c10.y
    //   expp r1, r0.w
    //   logp r2, -r1.w
    //   mov oFog, r0.x
    //   mov oPts.x, c10.x
    out.push_back({"vs_1_1 transform", cat({{vs(1, 1)},
                                            op(sm1, 31, {usage(0), dst(V, 0)}),
                                            op(sm1, 31, {usage(10), dst(V, 1)}),
                                            def_c(sm1, 10, 1, 0.5f, 0, -2),
                                            op(sm1, 20, {dst(RASTOUT, 0), src(V, 0), src(C, 0)}),
                                            op(sm1, 1, {dst(ATTROUT, 0), src(V, 1)}),
                                            op(sm1, 1, {dst(A, 0, 0x1), src(C, 8, XXXX)}),
                                            op(sm1, 1, {dst(OUT, 0), src(C, 1) | 0x2000}),
                                            op(sm1, 5, {dst(R, 0), src(V, 0), src(C, 10, YYYY)}),
                                            op(sm1, 78, {dst(R, 1), src(R, 0, WWWW)}),
                                            op(sm1, 79, {dst(R, 2), src(R, 1, WWWW, 1)}),
                                            op(sm1, 1, {dst(RASTOUT, 1, 0x1), src(R, 0, XXXX)}),
                                            op(sm1, 1, {dst(RASTOUT, 2, 0x1), src(C, 10, XXXX)}),
                                            {end_token}})});
    // vs_2_0
    //   dcl_position v0
    //   defi i0, 3, 0, 1, 0
    //   mov r0, c0
    //   loop aL, i0
    //     add r0, r0, c[aL + 1]
    //   endloop
    //   call l0
    //   mova a0.x, c4.x
    //   mov oPos, c[a0.x + 5]
    //   mov oD0, r0
    //   ret
    // label l0
    //   rep i0
    //     add r0, r0, c2
    //   endrep
    //   ret
    out.push_back({"vs_2_0 loop call",
                   cat({{vs(2, 0)},
                        op(sm2, 31, {usage(0), dst(V, 0)}),
                        op(sm2, 48, {dst(I, 0), 3, 0, 1, 0}),
                        op(sm2, 1, {dst(R, 0), src(C, 0)}),
                        op(sm2, 27, {src(AL, 0), src(I, 0)}),
                        op(sm2, 2, {dst(R, 0), src(R, 0), src(C, 1) | 0x2000, src(AL, 0, XXXX)}),
                        op(sm2, 29, {}),
                        op(sm2, 25, {src(LABEL, 0, 0)}),
                        op(sm2, 46, {dst(A, 0, 0x1), src(C, 4, XXXX)}),
                        op(sm2, 1, {dst(RASTOUT, 0), src(C, 5) | 0x2000, src(A, 0, XXXX)}),
                        op(sm2, 1, {dst(ATTROUT, 0), src(R, 0)}),
                        op(sm2, 28, {}),
                        op(sm2, 30, {src(LABEL, 0, 0)}),
                        op(sm2, 38, {src(I, 0)}),
                        op(sm2, 2, {dst(R, 0), src(R, 0), src(C, 2)}),
                        op(sm2, 39, {}),
                        op(sm2, 28, {}),
                        {end_token}})});
    // vs_3_0
    //   dcl_position v0
    //   dcl_texcoord0 v1
    //   dcl_position o0
    //   dcl_texcoord0 o1
    //   dcl_2d s0
    //   texldl r0, v1, s0
    //   if b0
    //     mov o1, r0
    //   else
    //     mov o1, v1
    //   endif
    //   setp_gt p0.x, v0.x, c0.x
    //   (p0.x) mov_sat r1, c1
    //   sincos r2.xy, v0.x
    //   add o0, -|v0|, c2
    out.push_back(
        {"vs_3_0 sample predicate",
         cat({{vs(3, 0)},
              op(sm2, 31, {usage(0), dst(V, 0)}),
              op(sm2, 31, {usage(5), dst(V, 1)}),
              op(sm2, 31, {usage(0), dst(OUT, 0)}),
              op(sm2, 31, {usage(5), dst(OUT, 1)}),
              op(sm2, 31, {sampler_kind(2), dst(S, 0)}),
              op(sm2, 95, {dst(R, 0), src(V, 1), src(S, 0)}),
              op(sm2, 40, {src(B, 0, 0)}),
              op(sm2, 1, {dst(OUT, 1), src(R, 0)}),
              op(sm2, 42, {}),
              op(sm2, 1, {dst(OUT, 1), src(V, 1)}),
              op(sm2, 43, {}),
              op(sm2, 94, {dst(P, 0, 0x1), src(V, 0, XXXX), src(C, 0, XXXX)}, 1),
              Tokens{0x10000000u | 1 | 3u << 24, dst(R, 1, 0xf, 1), src(P, 0, XXXX), src(C, 1)},
              op(sm2, 37, {dst(R, 2, 0x3), src(V, 0, XXXX)}),
              op(sm2, 2, {dst(OUT, 0), src(V, 0, XYZW, 12), src(C, 2)}),
              {end_token}})});
    // ps_1_1
    //   def c0, 0.5, 0.5, 0.5, 1
    //   tex t0
    //   texbem t1, t0
    //   mul r0.rgb, t1, v0
    //  +mov r0.a, c0
    //   mul_x2 r0.rgb, r0, c0_bx2
    //   add_d2 r1, 1-r0, -v1_bias
    out.push_back({"ps_1_1 bump",
                   cat({{ps(1, 1)},
                        def_c(sm1, 0, 0.5f, 0.5f, 0.5f, 1),
                        op(sm1, 66, {dst(T, 0)}),
                        op(sm1, 67, {dst(T, 1), src(T, 0)}),
                        op(sm1, 5, {dst(R, 0, 0x7), src(T, 1), src(V, 0)}),
                        Tokens{0x40000001u, dst(R, 0, 0x8), src(C, 0)},
                        op(sm1, 5, {dst(R, 0, 0x7, 0, 1), src(R, 0), src(C, 0, XYZW, 4)}),
                        op(sm1, 2, {dst(R, 1, 0xf, 0, 15), src(R, 0, XYZW, 6), src(V, 1, XYZW, 3)}),
                        {end_token}})});
    // ps_1_3
    //   tex t0
    //   texm3x3pad t1, t0
    //   texm3x3pad t2, t0
    //   texm3x3spec t3, t0, c0
    //   texm3x2depth... (ps_1_3 only) is left to the opcode fixtures
    //   cmp r0, r0, t3, v0
    out.push_back(
        {"ps_1_3 cube reflection", cat({{ps(1, 3)},
                                        op(sm1, 66, {dst(T, 0)}),
                                        op(sm1, 73, {dst(T, 1), src(T, 0)}),
                                        op(sm1, 73, {dst(T, 2), src(T, 0)}),
                                        op(sm1, 76, {dst(T, 3), src(T, 0), src(C, 0)}),
                                        op(sm1, 88, {dst(R, 0), src(R, 0), src(T, 3), src(V, 0)}),
                                        {end_token}})});
    // ps_1_4
    //   texld r0, t0
    //   texcrd r1.rgb, t1
    //   phase
    //   texld r2, r0
    //   mul_x8 r0, r2, c0
    //   cnd r0, r0.a, c1, c2_x2
    //   bem r3.rg, r0, r1
    out.push_back({"ps_1_4 dependent read",
                   cat({{ps(1, 4)},
                        op(sm1, 66, {dst(R, 0), src(T, 0)}),
                        op(sm1, 64, {dst(R, 1, 0x7), src(T, 1)}),
                        op(sm1, zuvo_d3d::SM3_OP_PHASE, {}),
                        op(sm1, 66, {dst(R, 2), src(R, 0)}),
                        op(sm1, 5, {dst(R, 0, 0xf, 0, 3), src(R, 2), src(C, 0)}),
                        op(sm1, 80, {dst(R, 0), src(R, 0, WWWW), src(C, 1), src(C, 2, XYZW, 7)}),
                        op(sm1, 89, {dst(R, 3, 0x3), src(R, 0), src(R, 1)}),
                        {end_token}})});
    // ps_2_0
    //   dcl t0.xy
    //   dcl v0
    //   dcl_2d s0
    //   texld r0, t0, s0
    //   texldp r1, t0, s0
    //   texldb r3, t0, s0
    //   dp2add r2.x, t0, c0, c0.x
    //   mul_sat_pp r0, r0, v0
    //   mov oC0, r0
    //   mov oDepth, r2.x
    out.push_back({"ps_2_0 texture",
                   cat({{ps(2, 0)},
                        op(sm2, 31, {0x80000000u, dst(T, 0, 0x3)}),
                        op(sm2, 31, {0x80000000u, dst(V, 0)}),
                        op(sm2, 31, {sampler_kind(2), dst(S, 0)}),
                        op(sm2, 66, {dst(R, 0), src(T, 0), src(S, 0)}),
                        op(sm2, 66, {dst(R, 1), src(T, 0), src(S, 0)}, 1),
                        op(sm2, 66, {dst(R, 3), src(T, 0), src(S, 0)}, 2),
                        op(sm2, 90, {dst(R, 2, 0x1), src(T, 0), src(C, 0), src(C, 0, XXXX)}),
                        op(sm2, 5, {dst(R, 0, 0xf, 3), src(R, 0), src(V, 0)}),
                        op(sm2, 1, {dst(OC, 0), src(R, 0)}),
                        op(sm2, 1, {dst(ODEPTH, 0, 0x1), src(R, 2, XXXX)}),
                        {end_token}})});
    // ps_3_0
    //   dcl_texcoord0 v0
    //   dcl vPos.xy
    //   dcl_2d s0
    //   defi i0, 2, 0, 0, 0
    //   // a comment of two words
    //   mov r0, c0
    //   loop aL, i0
    //     add r0, r0, v[aL]
    //     breakc_gt r0.x, c0.x
    //   endloop
    //   dsx r1, v0
    //   texldd r2, v0, s0, r1, r1
    //   texkill r2
    //   add oC0, r0, -|r2|
    out.push_back({"ps_3_0 gradients",
                   cat({{ps(3, 0)},
                        op(sm2, 31, {usage(5), dst(V, 0)}),
                        op(sm2, 31, {0x80000000u, dst(MISC, 0, 0x3)}),
                        op(sm2, 31, {sampler_kind(2), dst(S, 0)}),
                        op(sm2, 48, {dst(I, 0), 2, 0, 0, 0}),
                        Tokens{0x0002fffe, 0x12345678, 0x9abcdef0},
                        op(sm2, 1, {dst(R, 0), src(C, 0)}),
                        op(sm2, 27, {src(AL, 0), src(I, 0)}),
                        op(sm2, 2, {dst(R, 0), src(R, 0), src(V, 0) | 0x2000, src(AL, 0, XXXX)}),
                        op(sm2, 45, {src(R, 0, XXXX), src(C, 0, XXXX)}, 1),
                        op(sm2, 29, {}),
                        op(sm2, 91, {dst(R, 1), src(V, 0)}),
                        op(sm2, 93, {dst(R, 2), src(V, 0), src(S, 0), src(R, 1), src(R, 1)}),
                        op(sm2, 65, {dst(R, 2)}),
                        op(sm2, 2, {dst(OC, 0), src(R, 0), src(R, 2, XYZW, 12)}),
                        {end_token}})});
    return out;
}

// A legal operand for each role letter of the opcode table.
uint32_t operand(char role, bool pixel, uint16_t v)
{
    switch (role) {
    case 'D':
        return dst(R, 0);
    case 'A':
        return dst(A, 0, 0x1);
    case 'T':
        return dst(T, 1);
    case 'K':
        return dst(R, 0);
    case 'P':
        return dst(P, 0, 0x1);
    case 'S':
        return src(pixel && v < 0x200 ? R : C, 0);
    case 't':
        return src(T, 0);
    case 'Z':
        return src(S, 0);
    case 'I':
        return src(I, 0);
    case 'B':
        return src(B, 0, 0);
    case 'p':
        return src(P, 0, 0);
    case 'l':
        return src(AL, 0);
    case 'L':
        return src(LABEL, 0, 0);
    }
    return 0;
}

} // namespace

const std::vector<Sm3Fixture> &sm3_hand_fixtures()
{
    static const std::vector<Sm3Fixture> fixtures = build_hand_fixtures();
    return fixtures;
}

std::vector<Sm3Fixture> sm3_opcode_fixtures()
{
    static const uint16_t vs_versions[] = {0x101, 0x200, 0x201, 0x300};
    static const uint16_t ps_versions[] = {0x101, 0x102, 0x103, 0x104, 0x200, 0x201, 0x300};
    std::vector<Sm3Fixture> out;
    for (const auto &row : zuvo_d3d::sm3_opcodes()) {
        for (int pixel = 0; pixel < 2; pixel++) {
            uint16_t lo = pixel ? row.ps_min : row.vs_min, hi = pixel ? row.ps_max : row.vs_max;
            for (uint16_t v : pixel ? std::span<const uint16_t>(ps_versions)
                                    : std::span<const uint16_t>(vs_versions)) {
                if (!lo || v < lo || v > hi) {
                    continue;
                }
                bool len = v >= 0x200;
                uint32_t version = (pixel ? ps(v >> 8, v & 0xff) : vs(v >> 8, v & 0xff));
                Tokens body;
                Tokens after;
                uint32_t o = row.opcode;
                auto push = [&](Tokens t) { body.insert(body.end(), t.begin(), t.end()); };
                if (o == 31) {
                    push(pixel ? op(len, 31, {sampler_kind(2), dst(S, 0)})
                               : op(len, 31, {usage(0), dst(V, 0)}));
                } else if (o == 81) {
                    push(def_c(len, 3, 1, 2, 3, 4));
                } else if (o == 48) {
                    push(op(len, 48, {dst(I, 3), 1, 2, 3, 4}));
                } else if (o == 47) {
                    push(op(len, 47, {dst(B, 3), 1}));
                } else if (o == zuvo_d3d::SM3_OP_PHASE) {
                    push(op(len, 66, {dst(R, 0), src(T, 0)}));
                    push(op(len, o, {}));
                } else if (o == 42 || o == 43) { // else, endif
                    push(op(len, 40, {src(B, 0, 0)}));
                    push(op(len, 42, {}));
                    push(op(len, 43, {}));
                } else if (o == 29) { // endloop
                    push(op(len, 27, {src(AL, 0), src(I, 0)}));
                    push(op(len, 29, {}));
                } else if (o == 39) { // endrep
                    push(op(len, 38, {src(I, 0)}));
                    push(op(len, 39, {}));
                } else if (o == 30) { // label
                    push(op(len, 28, {}));
                    push(op(len, 30, {src(LABEL, 0, 0)}));
                    push(op(len, 28, {}));
                } else {
                    Tokens params;
                    for (const char *r = row.operands; *r; r++) {
                        params.push_back(operand(*r, pixel, v));
                    }
                    uint32_t control = (o == 41 || o == 45 || o == 94) ? 1 : 0;
                    Tokens inst = op(len, o, {}, control);
                    inst[0] |= len ? uint32_t(params.size()) << 24 : 0;
                    inst.insert(inst.end(), params.begin(), params.end());
                    bool in_loop = o == 44 || o == 45 || o == 96;
                    bool opens = o == 40 || o == 41 || o == 27 || o == 38;
                    if (in_loop) {
                        push(op(len, 38, {src(I, 0)}));
                    }
                    // ps 1.x texture matrices: the pads, then the use.
                    uint32_t pads = (o == 72 || o == 84)                         ? 1
                                    : (o == 74 || o == 76 || o == 77 || o == 86) ? 2
                                                                                 : 0;
                    for (uint32_t k = 0; k < pads; k++) {
                        push(op(len, pads == 1 ? 71 : 73, {dst(T, 1 + k), src(T, 0)}));
                    }
                    push(inst);
                    if (o == 73) {
                        push(op(len, 73, {dst(T, 2), src(T, 0)}));
                    }
                    if (o == 71 || o == 73) {
                        push(op(len, o == 71 ? 72 : 74, {dst(T, 3), src(T, 0)}));
                    }
                    if (in_loop) {
                        push(op(len, 39, {}));
                    }
                    if (opens) {
                        push(op(len, o == 27 ? 29 : o == 38 ? 39 : 43, {}));
                    }
                    if (o == 25 || o == 26) {
                        push(op(len, 28, {}));
                        push(op(len, 30, {src(LABEL, 0, 0)}));
                        push(op(len, 28, {}));
                    }
                }
                // Pixel shaders of ps_2_x read t# and v# only once declared.
                Tokens decls;
                if (pixel && v >= 0x200 && v < 0x300) {
                    decls = op(len, 31, {0x80000000u, dst(T, 0)});
                }
                // Sampling rows declare their 2D sampler.
                if (strchr(row.operands, 'Z') && (pixel || v >= 0x300)) {
                    decls = cat({decls, op(len, 31, {sampler_kind(2), dst(S, 0)})});
                }
                Tokens t = cat({{version}, decls, body, after, {end_token}});
                char name[64];
                snprintf(name, sizeof name, "%s %s_%u_%u", row.name, pixel ? "ps" : "vs",
                         unsigned(v >> 8), unsigned(v & 0xff));
                out.push_back({name, t});
            }
        }
    }
    return out;
}
