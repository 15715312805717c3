// The fixture streams (see dx-shader-fixtures.h).
#include "hw_display_dx_shader/dx-shader-fixtures.h"

namespace dxs
{

namespace
{

// Opcodes.
enum : uint32_t {
    // Opcode numbers go in the low eleven bits of an instruction's first token, because ins()
    // shifts its controls up from bit 11. An opcode of 2048 or more would spill into them. Some
    // fixtures, ps-alu above all, pass plain numbers instead, so a change here doesn't reach
    // those.
    EMIT = 19,
    MOV = 54,
    DP4 = 17,
    // The operand names the first register and the raw token after it gives the count: v1 with 3
    // covers v1 to v3 in ps-index-range.
    DCL_INDEX_RANGE = 91,
    ADD = 0,
    IADD = 30,
    ITOF = 43,
    UTOF = 86,
    RET = 62,
    // Passed with controls 0x80, which ins() moves to bit 18, the same bit BREAKC gets for its
    // test against nonzero.
    IF = 31,
    ENDIF = 21,
    // The loop in ps-control-flow starts r1.x at 0 and leaves once r1.x >= 4. The IF after it
    // therefore sees 4, the ITOF turns that into 4.0 in r0.x, and the last MOV spreads it over o0.
    LOOP = 48,
    ENDLOOP = 22,
    BREAKC = 3,
    DCL_RESOURCE = 88,
    DCL_SAMPLER = 90,
    DCL_CB = 89,
    // The geometry topology declarations take no operands; their value travels in the controls
    // argument of ins().
    DCL_GS_OUTPUT = 92,
    DCL_GS_INPUT = 93,
    // The vertex limit follows as a plain token. It must cover the EMITs that run: gs-triangle
    // declares 3 and emits three times.
    DCL_MAXOUT = 94,
    DCL_INPUT = 95,
    DCL_INPUT_SIV = 97,
    // The controls carry the interpolation mode. The fixtures pass 2 for inputs read as floats and
    // 1 for those read as integers, such as the index v4.x in ps-index-range.
    DCL_INPUT_PS = 98,
    DCL_OUTPUT = 101,
    // One more token with the system value has to follow the register operand, so these
    // declarations are a token longer than a plain DCL_OUTPUT.
    DCL_OUTPUT_SIV = 103,
    // The single token after it is a count, not a highest index: ps-alu uses r0 to r3 and declares
    // 4. A fixture that starts using another temp must raise it.
    DCL_TEMPS = 104,
    // Takes three tokens: the array's register number, its element count and its components per
    // element. The fixture's 0, 4, 4 declares x0[4], which leaves its access to x0[2] in range.
    DCL_INDEXABLE_TEMP = 105,
    SAMPLE = 69,
    HS_DECLS = 113,
    // Opens the fork phase, so order matters: in hs-isoline the declarations after HS_DECLS apply
    // to the whole shader, while the outputs and moves after HS_FORK belong to the phase that
    // writes the tessellation factors.
    HS_FORK = 115,
    DCL_IN_CP = 147,
    DCL_OUT_CP = 148,
    DCL_DOMAIN = 149,
    DCL_PARTITIONING = 150,
    DCL_OUTPUT_PRIMITIVE = 151,
    // Unlike the tessellation declarations just above, the value is a token of its own holding the
    // bits of a float, hence f2u(64.0f) and not the integer 64.
    DCL_MAX_TESS = 152,
    DCL_THREAD_GROUP = 155,
    DCL_UAV_TYPED = 156,
    // Operands are the destination view, the address and then the value. The fixtures store to
    // address zero, which keeps the results they compute in use.
    STORE_UAV_TYPED = 164,
    // One opcode serves several operations, told apart by the controls: 0 in vendor_divide(), 1
    // and 2 for the double operations in cs-vendor-double.
    VENDOR = 107,
};

// System value numbers, given as the raw token after the operand of a declaration. The hull and
// domain fixtures must agree on where the line factors live: hs-isoline writes detail to o0.x and
// density to o1.x, and ds-isoline declares them in patch registers 0 and 1.
constexpr uint32_t position = 1, line_detail = 21, line_density = 22;

} // namespace

// Builds one divide with two destinations, the quotient first. With PAD 0 it is nine tokens: the
// opcode token and four operands of two tokens each. A reader has to step by the length field
// rather than by the operands it knows, or it loses its place when PAD is above 0.
Tokens vendor_divide(uint32_t pad)
{
    // r0.x, r1.x = 7 / 2 (quotient, remainder); PAD extra tokens of
    // length the instruction claims beyond its operands.
    Tokens t = ins(VENDOR, {dst(TEMP, 0, 1), dst(TEMP, 1, 1), imm1(7), imm1(2)});
    // The padding goes after the last operand, so the operands keep their positions whatever PAD
    // is.
    for (uint32_t i = 0; i < pad; i++) {
        t.push_back(0x0100003A);
    }
    // ins() has already stored the length 9, so the field in bits 24 to 30 is cleared before the
    // new one goes in. With PAD 1, ORing 10 over 9 would give 11 and swallow the first token of
    // the next instruction. Seven bits hold at most 127 tokens.
    t[0] = (t[0] & 0x80ffffffu) | uint32_t(t.size()) << 24;
    return t;
}

// Pixel shader that writes o0, o2 and depth, leaving a gap at o1. Swizzle 0x04 reads v1 as xyxx,
// since only x and y are declared. Depth is a register without an index, so it is built with
// reg0() and takes a one-component immediate.
Tokens ps_targets_and_depth()
{
    return program(ps_4_0,
                   {ins(DCL_INPUT_PS, {dst(INPUT, 1, 3)}, 2), ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
                    ins(DCL_OUTPUT, {dst(OUTPUT, 2)}), ins(DCL_OUTPUT, {reg0(DEPTH, 1)}),
                    ins(MOV, {dst(OUTPUT, 0), src(INPUT, 1, 0x04)}),
                    ins(MOV, {dst(OUTPUT, 2), imm(f2u(0), f2u(1), f2u(0), f2u(1))}),
                    ins(MOV, {reg0(DEPTH, 1), imm1(f2u(0.5f))}), ins(RET)});
}

// Returns the table of named token streams. It is built on the first call and shared by later
// ones, so references into it stay valid until the program's static objects are destroyed.
const std::vector<Fixture> &fixtures()
{
    static const std::vector<Fixture> all = {
        {"vs-position-texcoord",
         program(vs_4_0, {ins(DCL_INPUT, {dst(INPUT, 0)}), ins(DCL_INPUT, {dst(INPUT, 1, 3)}),
                          ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                          ins(DCL_OUTPUT, {dst(OUTPUT, 1, 3)}), ins(DCL_TEMPS, {raw({1})}),
                          ins(ADD, {dst(TEMP, 0), src(INPUT, 0), imm(0, 0, 0, 0)}),
                          ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0)}),
                          ins(MOV, {dst(OUTPUT, 1, 3), src(INPUT, 1, 0x04)}), ins(RET)})},
        {"vs-integer-attribute",
         // An unsigned input converted to float: the input is typed UINT32.
         program(vs_4_0, {ins(DCL_INPUT, {dst(INPUT, 0)}), ins(DCL_INPUT, {dst(INPUT, 3, 1)}),
                          ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                          ins(DCL_OUTPUT, {dst(OUTPUT, 1, 1)}), ins(DCL_TEMPS, {raw({1})}),
                          ins(UTOF, {dst(TEMP, 0, 1), src(INPUT, 3, 0)}),
                          ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)}),
                          ins(MOV, {dst(OUTPUT, 1, 1), src(TEMP, 0, 0)}), ins(RET)})},
        {"vs-clip-planes",
         // User clip planes as Mesa's svga driver writes them: eight
         // distances, the position against the planes in cb0[0..7], in two
         // registers declared as clip distances.
         [] {
             // program() takes an initializer list, which a loop can't fill, so this entry gathers
             // its instructions in a vector and joins them itself.
             std::vector<Tokens> code = {
                 ins(DCL_CB, {raw({0x00208E46, 0, 8})}), ins(DCL_INPUT, {dst(INPUT, 0)}),
                 ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                 ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 1), raw({2})}),
                 ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 2), raw({2})}),
                 ins(MOV, {dst(OUTPUT, 0), src(INPUT, 0)})};
             // Four planes fill one register, one component each: plane 6 gives register 1 + 6 / 4
             // = o2 and mask 1 << 2, which is z.
             for (uint32_t plane = 0; plane < 8; plane++) {
                 // dp4 o[1 + plane / 4].c, v0, cb0[plane]
                 code.push_back(ins(DP4, {dst(OUTPUT, 1 + plane / 4, 1u << (plane % 4)),
                                          src(INPUT, 0), src2(CB, 0, plane)}));
             }
             code.push_back(ins(RET));
             // Same header as program() writes: the version, then a placeholder for the total
             // length.
             Tokens p{vs_4_0, 0};
             for (const Tokens &t : code) {
                 p.insert(p.end(), t.begin(), t.end());
             }
             // Set last because the count includes the two header tokens and every instruction.
             // Here that is 2 + 24 for the declarations and the position move, 8 * 8 for the dot
             // products and 1 for RET, 91 in all.
             p[1] = uint32_t(p.size());
             return p;
         }()},
        {"ps-index-range",
         // Three inputs read by an index inside their declared range.
         program(ps_4_0,
                 {ins(DCL_INPUT_PS, {dst(INPUT, 1)}, 2), ins(DCL_INPUT_PS, {dst(INPUT, 2)}, 2),
                  ins(DCL_INPUT_PS, {dst(INPUT, 3)}, 2), ins(DCL_INPUT_PS, {dst(INPUT, 4, 1)}, 1),
                  ins(DCL_INDEX_RANGE, {dst(INPUT, 1), raw({3})}),
                  ins(DCL_OUTPUT, {dst(OUTPUT, 0)}), ins(DCL_TEMPS, {raw({1})}),
                  ins(MOV, {dst(TEMP, 0, 1), src(INPUT, 4, 0)}),
                  // mov o0, v[r0.x + 1]
                  ins(MOV, {dst(OUTPUT, 0), raw({0x00D01E46, 1, 0x0010000A, 0})}), ins(RET)})},
        {"ps-targets-and-depth", ps_targets_and_depth()},
        {"ps-buffer-resource",
         // A buffer resource sampled as the guest's 2D texture.
         program(
             ps_4_0,
             {ins(DCL_SAMPLER, {raw({0x00106000, 0})}),
              ins(DCL_RESOURCE, {raw({0x00107000, 0}), raw({0x5555})}, 1),
              ins(DCL_INPUT_PS, {dst(INPUT, 0, 3)}, 2), ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
              ins(SAMPLE, {dst(OUTPUT, 0), src(INPUT, 0, 0x04), src(7, 0), raw({0x00106000, 0})}),
              ins(RET)})},
        {"ps-control-flow",
         program(ps_4_0,
                 {ins(DCL_INPUT_PS, {dst(INPUT, 0, 1)}, 2), ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
                  ins(DCL_TEMPS, {raw({2})}), ins(MOV, {dst(TEMP, 0), imm(0, 0, 0, 0)}),
                  ins(MOV, {dst(TEMP, 1, 1), imm1(0)}), ins(LOOP),
                  ins(33, {dst(TEMP, 0, 2), src(TEMP, 1, 0), imm1(4)}), // ige
                  ins(BREAKC, {sel1(TEMP, 0, 1)}, 0x80),                // breakc_nz
                  ins(IADD, {dst(TEMP, 1, 1), src(TEMP, 1, 0), imm1(1)}), ins(ENDLOOP),
                  ins(IF, {sel1(TEMP, 1, 0)}, 0x80), ins(ITOF, {dst(TEMP, 0, 1), src(TEMP, 1, 0)}),
                  ins(ENDIF), ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0, 0)}), ins(RET)})},
        {"gs-triangle",
         program(gs_4_0, {ins(DCL_GS_INPUT, {}, 3), ins(DCL_GS_OUTPUT, {}, 5),
                          ins(DCL_INPUT_SIV, {raw({0x002010F2, 3, 0}), raw({position})}),
                          ins(DCL_INPUT, {raw({0x002010F2, 3, 1})}),
                          ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                          ins(DCL_OUTPUT, {dst(OUTPUT, 1)}), ins(DCL_MAXOUT, {raw({3})}),
                          ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 0, 0)}),
                          ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 0, 1)}), ins(EMIT),
                          ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 1, 0)}),
                          ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 1, 1)}), ins(EMIT),
                          ins(MOV, {dst(OUTPUT, 0), src2(INPUT, 2, 0)}),
                          ins(MOV, {dst(OUTPUT, 1), src2(INPUT, 2, 1)}), ins(EMIT), ins(RET)})},
        {"hs-isoline",
         program(hs_5_0,
                 {ins(HS_DECLS), ins(DCL_IN_CP, {}, 1), ins(DCL_OUT_CP, {}, 1),
                  ins(DCL_DOMAIN, {}, 1), ins(DCL_PARTITIONING, {}, 1),
                  ins(DCL_OUTPUT_PRIMITIVE, {}, 2), ins(DCL_MAX_TESS, {raw({f2u(64.0f)})}),
                  ins(HS_FORK), ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0, 1), raw({line_detail})}),
                  ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 1, 1), raw({line_density})}),
                  ins(MOV, {dst(OUTPUT, 0, 1), imm1(f2u(1.0f))}),
                  ins(MOV, {dst(OUTPUT, 1, 1), imm1(f2u(1.0f))}), ins(RET)})},
        {"ds-isoline",
         program(ds_5_0, {ins(DCL_DOMAIN, {}, 1), ins(DCL_IN_CP, {}, 1),
                          ins(DCL_INPUT_SIV, {dst(INPUT_PATCH, 0, 1), raw({line_detail})}),
                          ins(DCL_INPUT_SIV, {dst(INPUT_PATCH, 1, 1), raw({line_density})}),
                          ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                          ins(MOV, {dst(OUTPUT, 0), imm(0, 0, 0, f2u(1.0f))}), ins(RET)})},
        {"cs-vendor-divide",
         // Two vendor divides four tokens apart, one of them padded.
         program(cs_5_0, {ins(DCL_UAV_TYPED, {raw({0x0011E000, 0}), raw({0x5555})}, 1),
                          ins(DCL_TEMPS, {raw({2})}), ins(DCL_THREAD_GROUP, {raw({1, 1, 1})}),
                          vendor_divide(), ins(MOV, {dst(TEMP, 1, 2), imm1(3)}), vendor_divide(2),
                          ins(STORE_UAV_TYPED, {dst(UAV, 0), imm(0, 0, 0, 0), src(TEMP, 0, 0)}),
                          ins(RET)})},
        {"cs-vendor-double",
         // Double fraction then double reciprocal square root, the second
         // padded: both taken as moves of r0.xy.
         program(cs_5_0,
                 {ins(DCL_UAV_TYPED, {raw({0x0011E000, 0}), raw({0x5555})}, 1),
                  ins(DCL_TEMPS, {raw({1})}), ins(DCL_THREAD_GROUP, {raw({1, 1, 1})}),
                  ins(MOV, {dst(TEMP, 0), imm(f2u(2.75f), f2u(1.0f), 0, 0)}),
                  ins(VENDOR, {dst(TEMP, 0, 0xc), src(TEMP, 0, 0x44)}, 1),
                  [] {
                      // Reads r0.zw into r0.xy, undoing the previous instruction, which put r0.xy
                      // into r0.zw. With both taken as moves, r0.x is still 2.75 when it is
                      // stored.
                      Tokens t = ins(VENDOR, {dst(TEMP, 0, 0x3), src(TEMP, 0, 0xee)}, 2);
                      t.push_back(0x0100003A);
                      // The length grows from 5 to 6. Without the mask, 5 | 6 would give 7 and run
                      // into the store that follows.
                      t[0] = (t[0] & 0x80ffffffu) | uint32_t(t.size()) << 24;
                      return t;
                  }(),
                  ins(STORE_UAV_TYPED, {dst(UAV, 0), imm(0, 0, 0, 0), src(TEMP, 0, 0)}),
                  ins(RET)})},
        {"ps-alu",
         // One of each arithmetic class on temps: float, integer, unsigned,
         // signed, compares, conversions, movc, derivatives and discard.
         program(ps_4_0, {ins(DCL_INPUT_PS, {dst(INPUT, 0)}, 2),
                          ins(DCL_INPUT_PS, {dst(INPUT, 1, 1)}, 1),
                          ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
                          ins(DCL_TEMPS, {raw({4})}),
                          ins(0, {dst(TEMP, 0), src(INPUT, 0), src(INPUT, 0)}),
                          ins(56, {dst(TEMP, 1), src(TEMP, 0), src(INPUT, 0)}),
                          ins(50, {dst(TEMP, 2), src(TEMP, 0), src(TEMP, 1), src(INPUT, 0)}),
                          ins(17, {dst(TEMP, 3, 1), src(TEMP, 0), src(TEMP, 1)}),
                          ins(16, {dst(TEMP, 3, 2), src(TEMP, 0), src(TEMP, 1)}),
                          ins(15, {dst(TEMP, 3, 4), src(TEMP, 0), src(TEMP, 1)}),
                          ins(51, {dst(TEMP, 0), src(TEMP, 0), src(TEMP, 1)}),
                          ins(52, {dst(TEMP, 0), src(TEMP, 0), src(TEMP, 2)}),
                          ins(26, {dst(TEMP, 1), src(TEMP, 0)}),
                          ins(64, {dst(TEMP, 1), src(TEMP, 1)}),
                          ins(65, {dst(TEMP, 1), src(TEMP, 1)}),
                          ins(66, {dst(TEMP, 1), src(TEMP, 1)}),
                          ins(67, {dst(TEMP, 1), src(TEMP, 1)}),
                          ins(68, {dst(TEMP, 2), src(TEMP, 1)}),
                          ins(75, {dst(TEMP, 2), src(TEMP, 2)}),
                          ins(25, {dst(TEMP, 2), src(TEMP, 2)}),
                          ins(47, {dst(TEMP, 2), src(TEMP, 2)}),
                          ins(14, {dst(TEMP, 2), src(TEMP, 2), src(TEMP, 1)}),
                          ins(77, {dst(TEMP, 0, 1), dst(TEMP, 1, 1), src(TEMP, 2, 0)}),
                          ins(11, {dst(TEMP, 2), src(INPUT, 0)}),
                          ins(12, {dst(TEMP, 3), src(INPUT, 0)}),
                          ins(24, {dst(TEMP, 3, 1), src(TEMP, 0, 0), src(TEMP, 1, 0)}),
                          ins(49, {dst(TEMP, 3, 2), src(TEMP, 0, 0), src(TEMP, 1, 0)}),
                          ins(29, {dst(TEMP, 3, 4), src(TEMP, 0, 0), src(TEMP, 1, 0)}),
                          ins(57, {dst(TEMP, 3, 8), src(TEMP, 0, 0), src(TEMP, 1, 0)}),
                          ins(27, {dst(TEMP, 1, 2), src(TEMP, 0, 0)}),
                          ins(28, {dst(TEMP, 1, 4), src(TEMP, 0, 0)}),
                          ins(86, {dst(TEMP, 1, 8), src(INPUT, 1, 0)}),
                          ins(30, {dst(TEMP, 2, 1), src(TEMP, 1, 0x55), imm1(3)}),
                          ins(1, {dst(TEMP, 2, 2), src(TEMP, 1, 0x55), imm1(0xff)}),
                          ins(60, {dst(TEMP, 2, 2), src(TEMP, 2, 0x55), imm1(0x100)}),
                          ins(87, {dst(TEMP, 2, 2), src(TEMP, 2, 0x55), imm1(0x3)}),
                          ins(59, {dst(TEMP, 2, 4), src(TEMP, 2, 0x55)}),
                          ins(41, {dst(TEMP, 2, 4), src(TEMP, 2, 0xaa), imm1(2)}),
                          ins(42, {dst(TEMP, 2, 4), src(TEMP, 2, 0xaa), imm1(1)}),
                          ins(85, {dst(TEMP, 2, 8), src(TEMP, 2, 0xaa), imm1(1)}),
                          ins(36, {dst(TEMP, 2, 1), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(37, {dst(TEMP, 2, 1), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(83, {dst(TEMP, 2, 2), src(TEMP, 2, 0xaa), src(TEMP, 2, 0xff)}),
                          ins(84, {dst(TEMP, 2, 2), src(TEMP, 2, 0xaa), src(TEMP, 2, 0xff)}),
                          ins(40, {dst(TEMP, 2, 1), src(TEMP, 2, 0)}),
                          ins(32, {dst(TEMP, 3, 1), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(33, {dst(TEMP, 3, 2), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(34, {dst(TEMP, 3, 4), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(39, {dst(TEMP, 3, 8), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(79, {dst(TEMP, 3, 1), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(80, {dst(TEMP, 3, 2), src(TEMP, 2, 0), src(TEMP, 2, 0x55)}),
                          ins(43, {dst(TEMP, 2, 1), src(TEMP, 2, 0)}),
                          ins(55, {dst(TEMP, 0), src(TEMP, 3), src(TEMP, 0), src(TEMP, 1)}),
                          ins(13, {sel1(TEMP, 3, 3)}, 0x80),
                          ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}),
                          ins(RET)})},
        {"vs-system-values",
         // Vertex and instance id in (the layer takes no clip distances).
         program(vs_4_0,
                 {ins(96, {dst(INPUT, 0, 1), raw({6})}), ins(96, {dst(INPUT, 1, 1), raw({8})}),
                  ins(DCL_OUTPUT_SIV, {dst(OUTPUT, 0), raw({position})}),
                  ins(DCL_OUTPUT, {dst(OUTPUT, 1, 3)}), ins(DCL_TEMPS, {raw({1})}),
                  ins(IADD, {dst(TEMP, 0, 1), src(INPUT, 0, 0), src(INPUT, 1, 0)}),
                  ins(86, {dst(TEMP, 0, 1), src(TEMP, 0, 0)}),
                  ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0, 0)}),
                  ins(MOV, {dst(OUTPUT, 1, 3), src(TEMP, 0, 0)}), ins(RET)})},
        {"ps-system-values",
         // Position, front face and primitive id in.
         program(ps_4_0,
                 {ins(100, {dst(INPUT, 0), raw({position})}, 4),
                  ins(99, {dst(INPUT, 1, 1), raw({9})}, 1),
                  ins(99, {dst(INPUT, 1, 2), raw({7})}, 1), ins(DCL_OUTPUT, {dst(OUTPUT, 0)}),
                  ins(DCL_TEMPS, {raw({1})}), ins(86, {dst(TEMP, 0, 2), src(INPUT, 1, 0x55)}),
                  ins(MOV, {dst(TEMP, 0, 0xd), src(INPUT, 0)}),
                  ins(1, {dst(TEMP, 0, 8), src(INPUT, 1, 0), imm1(0x3f800000)}),
                  ins(MOV, {dst(OUTPUT, 0), src(TEMP, 0)}), ins(RET)})},
        {"cs-indexable-temp",
         program(cs_5_0,
                 {ins(DCL_UAV_TYPED, {raw({0x0011E000, 0}), raw({0x5555})}, 1),
                  ins(DCL_TEMPS, {raw({1})}), ins(DCL_INDEXABLE_TEMP, {raw({0, 4, 4})}),
                  ins(DCL_THREAD_GROUP, {raw({4, 1, 1})}),
                  ins(MOV, {raw({0x002030F2, 0, 2}), imm(1, 2, 3, 4)}),
                  ins(MOV, {dst(TEMP, 0), raw({0x00203006 | 0xe4 << 4, 0, 2})}),
                  ins(STORE_UAV_TYPED, {dst(UAV, 0), imm(0, 0, 0, 0), src(TEMP, 0)}), ins(RET)})},
    };
    return all;
}

} // namespace dxs
