// The DX shader path: token parser, rewriter, signatures, component-type
// inference, container and cross-stage linking, with the layer's validator,
// vkd3d-compiler and spirv-val as peers of every container built.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <memory>
#include <string>

#include "util/osdep.h"
#include "hw/display/svga3d/dx/shader.h"
#include "hw/display/vmware_vga.h"
#include "hw_display_dx_shader/dx-shader-fixtures.h"
#include "util/dxbc.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/include/svga3d_protocol_ids.h"

using namespace dxs;

namespace
{

struct Parsed {
    VMSVGA3DD3D10ShaderInfo info;
    ShaderError err;
    uint32_t level = 0;
};

std::unique_ptr<Parsed> parse(const Tokens &t, const std::vector<uint8_t> &appendix = {})
{
    std::vector<uint8_t> blob(t.size() * 4);
    memcpy(blob.data(), t.data(), blob.size());
    blob.insert(blob.end(), appendix.begin(), appendix.end());
    auto p = std::make_unique<Parsed>();
    p->level = vmsvga3d_d3d10_shader_parse(blob.data(), uint32_t(blob.size()), &p->info, &p->err);
    return p;
}

std::vector<uint8_t> container(const VMSVGA3DD3D10ShaderInfo &info)
{
    std::vector<uint8_t> c;
    ShaderError err;
    EXPECT_NE(vmsvga3d_d3d10_shader_create_dxbc(&info, &c, &err), 0u)
        << shader_refusal_name(err.reason) << " at " << err.offset;
    return c;
}

uint32_t rd32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

// Opcode of each instruction of a rewritten program.
std::vector<uint32_t> opcodes(const std::vector<uint32_t> &prog)
{
    std::vector<uint32_t> ops;
    ShaderTokenReader r;
    r.base = prog.data();
    r.token = prog.data() + 2;
    r.remaining = uint32_t(prog.size() - 2);
    ShaderOpcode op;
    while (r.remaining && shader_parse_opcode(&r, &op)) {
        ops.push_back(op.opcode_type);
    }
    EXPECT_EQ(r.remaining, 0u);
    return ops;
}

} // namespace

// ---- Every fixture through the whole path and its peers ----

TEST(DxShaderPeer, EveryFixtureCompilesAndValidates)
{
    if (!have_peer()) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val missing";
    }
    for (const Fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        auto p = parse(f.tokens);
        ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason) << " at " << p->err.offset;
        std::vector<uint8_t> c = container(p->info);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(layer_validate(c, p->info.program_type), "");
        EXPECT_EQ(compile_with_peer(c), "");
        // The peer checks the checksum: one flipped bit is refused.
        c[4 + 7] ^= 0x10;
        EXPECT_NE(compile_with_peer(c), "");
    }
}

TEST(DxShaderPeer, RenderTargetsKeepTheirRegisters)
{
    if (!have_peer()) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val missing";
    }
    auto p = parse(ps_targets_and_depth());
    ASSERT_NE(p->level, 0u);
    std::string spirv;
    ASSERT_EQ(compile_with_peer(container(p->info), &spirv), "");
    // Both targets reach the SPIR-V, at the locations of their registers.
    EXPECT_NE(spirv.find("Location 0"), std::string::npos) << spirv;
    EXPECT_NE(spirv.find("Location 2"), std::string::npos) << spirv;
    EXPECT_NE(spirv.find("FragDepth"), std::string::npos) << spirv;
}

// ---- Token parser ----

namespace
{

struct ParseCase {
    const char *name;
    Tokens body;          // instructions after the header
    bool ok;              // the first instruction decodes
    uint32_t token_count; // its length when it does
    ShaderRefusal reason; // the refusal when it does not
    uint32_t at;          // the cursor afterwards (ok), the refused token (not ok)
};

struct Decoded {
    bool ok;
    ShaderOpcode op;
    ShaderError err;
    uint32_t cursor; // token offset after the instruction
};

// Decodes the first instruction of BODY placed after two header tokens.
std::unique_ptr<Decoded> decode_first(const Tokens &body)
{
    auto d = std::make_unique<Decoded>();
    Tokens t = {0, 0};
    t.insert(t.end(), body.begin(), body.end());
    ShaderTokenReader r;
    r.base = t.data();
    r.token = t.data() + 2;
    r.remaining = uint32_t(body.size());
    d->ok = shader_parse_opcode(&r, &d->op, &d->err);
    d->cursor = uint32_t(r.token - t.data());
    if (d->ok) {
        EXPECT_EQ(r.remaining, t.size() - d->cursor);
    }
    return d;
}

} // namespace

TEST(DxShaderParse, InstructionLengthsAndRefusals)
{
    const uint32_t mov_r0_r1 = 0x05000036;
    const ParseCase cases[] = {
        {"custom data of length 0 is two tokens", {53, 0, 0x0100003E}, true, 2, {}, 4},
        {"custom data of length 1 is two tokens", {53, 1, 0x0100003E}, true, 2, {}, 4},
        {"custom data of length 4", {53, 4, 7, 7, 0x0100003E}, true, 4, {}, 6},
        {"custom data past the end", {53, 9, 7}, false, 0, ShaderRefusal::BAD_LENGTH, 2},
        {"opcode 112", {0x01000070}, false, 0, ShaderRefusal::BAD_OPCODE, 2},
        {"opcode 218", {0x010000DA}, false, 0, ShaderRefusal::BAD_OPCODE, 2},
        {"length 0", {0x00000036, 0, 0}, false, 0, ShaderRefusal::BAD_LENGTH, 2},
        {"length past the end",
         {0x09000036, 0x00100072, 0, 0x00100E46, 1},
         false,
         0,
         ShaderRefusal::BAD_LENGTH,
         2},
        {"operands past their own length",
         // mov claims 3 tokens but its operands take 4: the extra operand
         // token is not read from the next instruction.
         {0x03000036, 0x00100072, 0, 0x00100E46, 1, 0x0100003E},
         false,
         0,
         ShaderRefusal::BAD_LENGTH,
         5},
        {"the cursor follows the length, not the operands",
         // mov with one spare token inside its length that looks like the
         // vendor opcode: it stays inside the instruction.
         {0x06000036, 0x00100072, 0, 0x00100E46, 1, 0x0900006B, 0x0100003E},
         true,
         6,
         {},
         8},
        {"extended opcode chain followed",
         {0x87000036, 0x80000001, 0x00000001, 0x00100012, 0, 0x00004001, 5, 0x0100003E},
         true,
         7,
         {},
         9},
        {"extended opcode chain past the end",
         {0x83000036, 0x80000001, 0x80000001},
         false,
         0,
         ShaderRefusal::EXTENDED_CHAIN,
         5},
        {"extended opcode chain past the length",
         {0x82000036, 0x80000001, 0x80000001, 0x00000001, 0x00100012, 0},
         false,
         0,
         ShaderRefusal::EXTENDED_CHAIN,
         2},
        {"an extended operand chain that runs past the length",
         {0x06000036, 0x00100012, 0, 0x8010000A, 0x80000041, 0x00000001, 1, 0x0100003E},
         false,
         0,
         ShaderRefusal::BAD_LENGTH,
         8},
        {"vendor subtype 3",
         {0x0900006B | 3 << 11, 0, 0, 0, 0, 0, 0, 0, 0},
         false,
         0,
         ShaderRefusal::BAD_OPCODE,
         2},
        {"vendor length 2", {0x0200006B, 0x00100012}, false, 0, ShaderRefusal::BAD_LENGTH, 2},
        {"four-component operand with selection 3",
         {0x05000036, 0x0010000E, 0, 0x00100E46, 1},
         false,
         0,
         ShaderRefusal::BAD_OPERAND,
         3},
        {"operand with three components",
         {0x05000036, 0x00100003, 0, 0x00100E46, 1},
         false,
         0,
         ShaderRefusal::BAD_OPERAND,
         3},
        {"operand type above 40",
         {0x05000036, 0x00129012, 0, 0x00100E46, 1},
         false,
         0,
         ShaderRefusal::BAD_OPERAND,
         3},
        {"index representation 5",
         {0x05000036, 0x01500012, 0, 0x00100E46, 1},
         false,
         0,
         ShaderRefusal::BAD_INDEX,
         4},
        {"mov r0, r1", {mov_r0_r1, 0x00100072, 0, 0x00100E46, 1}, true, 5, {}, 7},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode_first(c.body);
        ASSERT_EQ(d->ok, c.ok) << shader_refusal_name(d->err.reason);
        if (d->ok) {
            EXPECT_EQ(d->op.token_count, c.token_count);
            EXPECT_EQ(d->cursor, c.at);
        } else {
            EXPECT_EQ(d->err.reason, c.reason) << shader_refusal_name(d->err.reason);
            EXPECT_EQ(d->err.offset, c.at);
        }
    }
}

TEST(DxShaderParse, SecondExtendedOperandTokenIsFollowed)
{
    // mov r0.x, r1.x where the source carries two extended tokens.
    Tokens body = {0x07000036, 0x00100012, 0, 0x8010000A, 0x80000041, 0x00000001, 1, 0x0100003E};
    auto d = decode_first(body);
    ASSERT_TRUE(d->ok) << shader_refusal_name(d->err.reason);
    const ShaderOperand &s = d->op.operands[d->op.operand_index[1]];
    EXPECT_EQ(s.token_count, 4u);
    EXPECT_EQ(s.index[0].immediate, 1u);
    EXPECT_EQ(d->cursor, 9u);
}

TEST(DxShaderParse, ThreeIndexOperandDecodesEveryIndex)
{
    // mov r0, vicp[2][5][7]: three immediate indices.
    Tokens body = {0x07000036, 0x001000F2, 0, 0x00319E46, 2, 5, 7, 0x0100003E};
    auto d = decode_first(body);
    ASSERT_TRUE(d->ok) << shader_refusal_name(d->err.reason);
    const ShaderOperand &s = d->op.operands[d->op.operand_index[1]];
    EXPECT_EQ(s.index_dimension, 3u);
    EXPECT_EQ(s.index[0].immediate, 2u);
    EXPECT_EQ(s.index[1].immediate, 5u);
    EXPECT_EQ(s.index[2].immediate, 7u);
    EXPECT_EQ(s.token_count, 4u);
    EXPECT_EQ(d->cursor, 9u);
    // The third index relative to r3.x: a nested operand after the two
    // immediate indices.
    Tokens rel = {0x08000036, 0x001000F2, 0, 0x20319E46, 2, 5, 0x0010000A, 3, 0x0100003E};
    d = decode_first(rel);
    ASSERT_TRUE(d->ok) << shader_refusal_name(d->err.reason);
    const ShaderOperand &r = d->op.operands[d->op.operand_index[1]];
    EXPECT_EQ(r.index[2].representation, 2u);
    ASSERT_NE(r.relative[2], 0xff);
    EXPECT_EQ(d->op.operands[r.relative[2]].index[0].immediate, 3u);
    EXPECT_EQ(r.token_count, 5u);
    EXPECT_EQ(d->cursor, 10u);
}

TEST(DxShaderParse, NestedRelativeOperandsBeyondSixteenSlotsFail)
{
    // r[r[r[...]]]: each relative index nests one more operand.
    auto nested = [](int depth) {
        Tokens ins_ = {0, 0x00100072, 0};
        Tokens src;
        for (int i = 0; i < depth; i++) {
            src.push_back(0x0090000A); // one relative index on r#, select x
        }
        src.push_back(0x0010000A);
        src.push_back(0);
        ins_.insert(ins_.end(), src.begin(), src.end());
        ins_[0] = 0x36 | uint32_t(ins_.size()) << 24;
        return ins_;
    };
    for (int depth : {13, 14, 15}) {
        SCOPED_TRACE(depth);
        auto d = decode_first(nested(depth));
        // Destination, source and DEPTH nested operands take the slots.
        EXPECT_EQ(d->ok, depth + 2 <= 16);
        if (!d->ok) {
            EXPECT_EQ(d->err.reason, ShaderRefusal::BAD_INDEX);
        }
    }
}

// ---- Rewriter ----

TEST(DxShaderRewrite, VendorDivideBecomesUdivInPlace)
{
    const Fixture *cs = nullptr;
    for (const Fixture &f : fixtures()) {
        if (strcmp(f.name, "cs-vendor-divide") == 0) {
            cs = &f;
        }
    }
    ASSERT_NE(cs, nullptr);
    auto p = parse(cs->tokens);
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    const std::vector<uint32_t> &out = p->info.rewritten_bytecode;
    // Same length and layout: nothing appended, every position kept.
    ASSERT_EQ(out.size(), cs->tokens.size());
    EXPECT_EQ(out[1], cs->tokens[1]);
    uint32_t vendors = 0;
    for (size_t i = 2; i < cs->tokens.size(); i++) {
        uint32_t g = cs->tokens[i];
        if ((g & 0x7ff) != 107 || i + 1 >= cs->tokens.size() || cs->tokens[i + 1] != 0x00100012) {
            continue;
        }
        // A vendor instruction of length L: UDIV over the same operand
        // tokens, then NOPs up to L.
        SCOPED_TRACE(i);
        vendors++;
        uint32_t len = (g >> 24) & 0x7f;
        EXPECT_EQ(out[i], 78u | 9u << 24);
        for (uint32_t k = 1; k < 9; k++) {
            EXPECT_EQ(out[i + k], cs->tokens[i + k]);
        }
        for (uint32_t k = 9; k < len; k++) {
            EXPECT_EQ(out[i + k], 0x0100003Au);
        }
    }
    EXPECT_EQ(vendors, 2u);
    std::vector<uint32_t> ops = opcodes(out);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 78u), 2);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 107u), 0);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 4u), 0);  // no CALL
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 44u), 0); // no LABEL
}

TEST(DxShaderRewrite, DoubleVendorOperationsBecomeMovesInPlace)
{
    // Double fraction (1) and double reciprocal square root (2) of r0.xy
    // into r0.zw, with and without padding: a MOV of the same destination
    // and source, then NOPs up to the guest's length. Subtype 0 stays a
    // divide, so a rewrite that turned every vendor form into one opcode
    // fails here.
    struct Case {
        uint32_t subtype, pad, opcode;
    } cases[] = {{1, 0, 54}, {2, 0, 54}, {1, 3, 54}, {2, 1, 54}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "subtype " << k.subtype << " pad " << k.pad);
        Tokens v = ins(107, {dst(TEMP, 0, 0xc), src(TEMP, 0, 0x44)}, k.subtype);
        for (uint32_t i = 0; i < k.pad; i++) {
            v.push_back(0x0100003A);
        }
        v[0] = (v[0] & 0x80ffffffu) | uint32_t(v.size()) << 24;
        Tokens t = program(cs_5_0, {ins(104, {raw({1})}), ins(155, {raw({1, 1, 1})}), v, ins(62)});
        auto p = parse(t);
        ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason) << " " << p->err.offset;
        const std::vector<uint32_t> &out = p->info.rewritten_bytecode;
        ASSERT_EQ(out.size(), t.size());
        const size_t at = 8; // after the version, length and both declarations
        const uint32_t used = 1 + 2 + 2;
        EXPECT_EQ(out[at], k.opcode | used << 24);
        for (uint32_t i = 1; i < used; i++) {
            EXPECT_EQ(out[at + i], t[at + i]) << i;
        }
        for (uint32_t i = used; i < v.size(); i++) {
            EXPECT_EQ(out[at + i], 0x0100003Au) << i;
        }
        EXPECT_EQ(out[at + v.size()], t[at + v.size()]); // the RET after it
        std::vector<uint32_t> ops = opcodes(out);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), 107u), 0);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), 78u), 0);
    }
}

// Unsigned multiplies of the low half and multiply-adds are given to the
// host compiler as the signed forms, which give the same low 32 bits; a
// multiply that keeps its high half is copied as it is.
TEST(DxShaderRewrite, UnsignedMultipliesBecomeTheSignedFormsOfTheirLowHalf)
{
    const Tokens null_dst = raw({0x0000D000});
    struct Case {
        const char *name;
        Tokens instruction;
        uint32_t opcode; // after the rewrite
        bool layer_takes;
    } cases[] = {
        {"umul", ins(81, {null_dst, dst(TEMP, 0), src(INPUT, 0), src(INPUT, 0)}), 38, true},
        {"umad", ins(82, {dst(TEMP, 0), src(INPUT, 0), src(INPUT, 0), src(INPUT, 0)}), 35, true},
        {"umul high", ins(81, {dst(TEMP, 1), dst(TEMP, 0), src(INPUT, 0), src(INPUT, 0)}), 81,
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Tokens t = program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(101, {dst(OUTPUT, 0)}),
                                    ins(104, {raw({2})}), k.instruction,
                                    ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}), ins(62)});
        auto p = parse(t);
        ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason) << " " << p->err.offset;
        const std::vector<uint32_t> &out = p->info.rewritten_bytecode;
        ASSERT_EQ(out.size(), t.size());
        EXPECT_EQ(opcodes(out)[3], k.opcode);
        // Only the opcode changes.
        const size_t at = 2 + 3 + 3 + 2;
        EXPECT_EQ(out[at] & ~0x7FFu, t[at] & ~0x7FFu);
        EXPECT_TRUE(std::equal(out.begin() + at + 1, out.begin() + at + k.instruction.size(),
                               t.begin() + at + 1));
        std::vector<uint8_t> c = container(p->info);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(layer_validate(c, p->info.program_type).empty(), k.layer_takes)
            << layer_validate(c, p->info.program_type);
    }
}

// A loop left by "if r0.x / break / endif": the conditional break on the
// same test in its place, which the layer takes; the same statement in a
// switch is copied as it is.
TEST(DxShaderRewrite, AnIfAroundABreakInALoopBecomesAConditionalBreak)
{
    const Tokens if_nz = ins(31, {sel1(TEMP, 0, 0)}, 0x80); // if_nz r0.x
    const Tokens loop = program(
        vs_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({1})}),
                 ins(54, {dst(TEMP, 0), imm(0, 0, 0, 0)}), ins(48), if_nz, ins(2), ins(21),
                 ins(30, {dst(TEMP, 0), src(TEMP, 0), imm(1, 1, 1, 1)}), ins(22),
                 ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}), ins(62)});
    auto p = parse(loop);
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason) << " " << p->err.offset;
    const std::vector<uint32_t> &out = p->info.rewritten_bytecode;
    ASSERT_EQ(out.size(), loop.size());
    EXPECT_EQ(opcodes(out), (std::vector<uint32_t>{101, 104, 54, 48, 3, 58, 58, 30, 22, 54, 62}));
    const size_t at = 2 + 3 + 2 + 8 + 1; // the if
    EXPECT_EQ(out[at], (if_nz[0] & ~0x7FFu) | 3u);
    EXPECT_EQ(out[at + 1], if_nz[1]);
    std::vector<uint8_t> c = container(p->info);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(layer_validate(c, p->info.program_type), "");

    const Tokens in_switch = program(
        vs_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({1})}),
                 ins(54, {dst(TEMP, 0), imm(0, 0, 0, 0)}), ins(76, {sel1(TEMP, 0, 0)}),
                 ins(10), if_nz, ins(2), ins(21), ins(2), ins(23),
                 ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}), ins(62)});
    auto q = parse(in_switch);
    ASSERT_NE(q->level, 0u) << shader_refusal_name(q->err.reason) << " " << q->err.offset;
    EXPECT_EQ(q->info.rewritten_bytecode, in_switch);
}

TEST(DxShaderRewrite, TokensHiddenInsideAnInstructionAreNotPatched)
{
    // A mov whose length covers one spare token shaped like a pixel
    // shader's buffer DCL_RESOURCE opcode token: it is copied unchanged.
    Tokens t = program(
        ps_4_0, {ins(101, {dst(OUTPUT, 0)}),
                 raw({0x09000036, 0x001020F2, 0, 0x00004002, 0, 0, 0, 0, 0x04000858}), ins(62)});
    auto p = parse(t);
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason) << " " << p->err.offset;
    EXPECT_EQ(p->info.rewritten_bytecode, t);
    EXPECT_EQ(p->info.resource_declaration_count, 0u);
    // The same with a spare token shaped like the vendor opcode.
    Tokens v = t;
    v[13] = 0x0300006B;
    auto q = parse(v);
    ASSERT_NE(q->level, 0u) << shader_refusal_name(q->err.reason) << " " << q->err.offset;
    EXPECT_EQ(q->info.rewritten_bytecode, v);
}

TEST(DxShaderRewrite, PixelShaderBufferResourceBecomesTexture)
{
    Tokens dcl = ins(88, {raw({0x00107000, 3}), raw({0x3333})}, 1); // t3, buffer, sint
    Tokens body = program(ps_4_0, {dcl, ins(62)});
    auto ps = parse(body);
    ASSERT_NE(ps->level, 0u);
    EXPECT_EQ(ps->info.rewritten_bytecode[2], (dcl[0] & ~(0x1fu << 11)) | 3u << 11);
    EXPECT_EQ(ps->info.rewritten_bytecode[5], 0x5555u);
    EXPECT_EQ(ps->info.resource_declaration_count, 4u);
    EXPECT_EQ(ps->info.resource_declaration_offsets[3], 8u);
    // Patching with no bindings: a 2D texture of FLOAT.
    std::vector<uint32_t> copy = ps->info.rewritten_bytecode;
    EXPECT_NE(vmsvga3d_d3d10_shader_update_resources(&ps->info, &copy, nullptr, 0), 0u);
    EXPECT_EQ((copy[2] >> 11) & 0x1f, 3u);
    // A bound 3D texture of UINT.
    VMSVGA3DD3D10ShaderResourceBinding b[4] = {{}, {}, {}, {5, 4, 0}};
    EXPECT_NE(vmsvga3d_d3d10_shader_update_resources(&ps->info, &copy, b, 4), 0u);
    EXPECT_EQ((copy[2] >> 11) & 0x1f, 5u);
    EXPECT_EQ(copy[5], 0x4444u);
    // A vertex shader's buffer stays a buffer.
    Tokens vsb = body;
    vsb[0] = vs_4_0;
    auto vs = parse(vsb);
    ASSERT_NE(vs->level, 0u);
    EXPECT_EQ(vs->info.rewritten_bytecode, vsb);
    // A pixel shader's DCL_RESOURCE of another length is refused.
    Tokens longer = program(ps_4_0, {ins(88, {raw({0x00107000, 3}), raw({0x5555, 0})}, 1)});
    auto bad = parse(longer);
    EXPECT_EQ(bad->level, 0u);
    EXPECT_EQ(bad->err.reason, ShaderRefusal::BAD_DECLARATION);
}

TEST(DxShaderRewrite, BadStreamsAreRefusedWithReasonAndOffset)
{
    struct Case {
        const char *name;
        Tokens tokens;
        ShaderRefusal reason;
        uint32_t offset;
    };
    Tokens inputs33 = {ps_4_0, 0};
    for (uint32_t i = 0; i < 33; i++) {
        Tokens d = ins(98, {dst(INPUT, i < 32 ? i : 0, 1)}, 2);
        inputs33.insert(inputs33.end(), d.begin(), d.end());
    }
    inputs33[1] = uint32_t(inputs33.size());
    const Case cases[] = {
        {"temp past dcl_temps",
         program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({1})}),
                          ins(54, {dst(OUTPUT, 0), src(TEMP, 1)}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 10},
        {"relative index on an input",
         program(ps_4_0,
                 {ins(98, {dst(INPUT, 0)}, 2), ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({1})}),
                  ins(54, {dst(OUTPUT, 0), raw({0x00901E46, 0x0010000A, 0})}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 13},
        {"second index on o0",
         program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}),
                          ins(54, {raw({0x002020F2, 0, 0}), imm(0, 0, 0, 0)}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 6},
        {"empty write mask",
         program(ps_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(54, {dst(OUTPUT, 0, 0), imm(0, 0, 0, 0)}),
                          ins(62)}),
         ShaderRefusal::INDEX_RANGE, 6},
        {"undeclared output",
         program(ps_4_0,
                 {ins(101, {dst(OUTPUT, 0)}), ins(54, {dst(OUTPUT, 1), imm(0, 0, 0, 0)}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 6},
        {"input component outside its declaration",
         // v0.y declared, v0.xy read: the compiler asserts on it.
         program(ps_4_0, {ins(98, {dst(INPUT, 0, 2)}, 2), ins(101, {dst(OUTPUT, 0)}),
                          ins(54, {dst(OUTPUT, 0), src(INPUT, 0, 0x04)}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 11},
        {"output component outside its declaration",
         program(vs_4_0, {ins(101, {dst(OUTPUT, 0, 3)}),
                          ins(54, {dst(OUTPUT, 0, 7), imm(0, 0, 0, 0)}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 6},
        {"front face as a vertex shader output",
         program(vs_4_0, {ins(103, {dst(OUTPUT, 0, 1), raw({9})}), ins(62)}),
         ShaderRefusal::BAD_DECLARATION, 2},
        {"primitive id on four components",
         program(ps_4_0, {ins(99, {dst(INPUT, 0), raw({7})}, 1), ins(62)}),
         ShaderRefusal::BAD_DECLARATION, 2},
        {"tessellation factor outside the patch constants",
         program(vs_4_0, {ins(103, {dst(OUTPUT, 0, 1), raw({11})}), ins(62)}),
         ShaderRefusal::BAD_DECLARATION, 2},
        {"undeclared resource",
         program(ps_4_0,
                 {ins(90, {raw({0x00106000, 0})}), ins(98, {dst(INPUT, 0, 3)}, 2),
                  ins(101, {dst(OUTPUT, 0)}),
                  ins(69, {dst(OUTPUT, 0), src(INPUT, 0, 0x04), src(7, 1), raw({0x00106000, 0})}),
                  ins(62)}),
         ShaderRefusal::INDEX_RANGE, 16},
        {"constant past its buffer",
         program(vs_4_0, {ins(89, {raw({0x00208E46, 0, 2})}), ins(101, {dst(OUTPUT, 0)}),
                          ins(54, {dst(OUTPUT, 0), raw({0x00208E46, 0, 2})}), ins(62)}),
         ShaderRefusal::INDEX_RANGE, 12},
        {"if without endif", program(ps_4_0, {ins(31, {imm1(1)}, 0x80), ins(62)}),
         ShaderRefusal::CONTROL_FLOW, 6},
        {"endif without if", program(ps_4_0, {ins(21), ins(62)}), ShaderRefusal::CONTROL_FLOW, 2},
        {"endloop closing an if", program(ps_4_0, {ins(31, {imm1(1)}, 0x80), ins(22), ins(62)}),
         ShaderRefusal::CONTROL_FLOW, 5},
        {"break outside a loop", program(ps_4_0, {ins(2), ins(62)}), ShaderRefusal::CONTROL_FLOW,
         2},
        {"33 inputs", inputs33, ShaderRefusal::TOO_MANY_SIGNATURES, 2 + 32 * 3},
        {"instruction length 0", {ps_4_0, 4, 0x00000036, 0}, ShaderRefusal::BAD_LENGTH, 2},
        {"extended chain past the end",
         {ps_4_0, 4, 0x83000036, 0x80000001},
         ShaderRefusal::EXTENDED_CHAIN,
         4},
        {"version 3", {0x00000030, 2}, ShaderRefusal::BAD_HEADER, 0},
        {"program type 6", {0x00060040, 2}, ShaderRefusal::BAD_HEADER, 0},
        {"length token past the blob", {ps_4_0, 3}, ShaderRefusal::BAD_HEADER, 1},
        {"length token below 2", {ps_4_0, 1}, ShaderRefusal::BAD_HEADER, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parse(c.tokens);
        EXPECT_EQ(p->level, 0u);
        EXPECT_EQ(p->err.reason, c.reason) << shader_refusal_name(p->err.reason);
        EXPECT_EQ(p->err.offset, c.offset);
        EXPECT_TRUE(p->info.rewritten_bytecode.empty());
    }
}

TEST(DxShaderRewrite, BlobSizeLimits)
{
    VMSVGA3DD3D10ShaderInfo info;
    ShaderError err;
    uint32_t four = ps_4_0;
    EXPECT_EQ(vmsvga3d_d3d10_shader_parse(&four, 4, &info, &err), 0u);
    EXPECT_EQ(err.reason, ShaderRefusal::BLOB_SIZE);
    // Exactly the header: accepted, and the program is just that.
    Tokens header = {ps_4_0, 2};
    EXPECT_EQ(vmsvga3d_d3d10_shader_parse(header.data(), 8, &info, &err), 1u);
    EXPECT_EQ(info.rewritten_bytecode, header);
    // 8 MiB is the last size accepted.
    std::vector<uint32_t> big((8u << 20) / 4 + 1, 0);
    big[0] = ps_4_0;
    big[1] = 2;
    EXPECT_EQ(vmsvga3d_d3d10_shader_parse(big.data(), 8u << 20, &info, &err), 1u);
    EXPECT_EQ(vmsvga3d_d3d10_shader_parse(big.data(), (8u << 20) + 4, &info, &err), 0u);
    EXPECT_EQ(err.reason, ShaderRefusal::BLOB_SIZE);
    EXPECT_EQ(vmsvga3d_d3d10_shader_parse(big.data(), 10, &info, &err), 0u);
}

// ---- Signatures ----

TEST(DxShaderSignature, TargetsByRegisterAndRegisterLessOutputs)
{
    auto p = parse(ps_targets_and_depth());
    ASSERT_NE(p->level, 0u);
    const VMSVGA3DD3D10ShaderInfo &i = p->info;
    ASSERT_EQ(i.output_signature_count, 3u);
    EXPECT_STREQ(i.output_semantic[0].semantic_name, "SV_TARGET");
    EXPECT_EQ(i.output_semantic[0].semantic_index, 0u);
    EXPECT_STREQ(i.output_semantic[1].semantic_name, "SV_TARGET");
    EXPECT_EQ(i.output_semantic[1].semantic_index, 2u);
    EXPECT_EQ(i.output_signature[2].registerIndex, 0xFFFFFFFFu);
    EXPECT_STREQ(i.output_semantic[2].semantic_name, "SV_Depth");
    // Coverage and conservative depth.
    using Kind = std::pair<uint32_t, const char *>;
    for (auto [type, name] : {Kind{COVERAGE, "SV_Coverage"}, Kind{DEPTH_GE, "SV_DepthGreaterEqual"},
                              Kind{39, "SV_DepthLessEqual"}}) {
        SCOPED_TRACE(name);
        auto q = parse(program(ps_5_0, {ins(101, {reg0(type, 1)}), ins(62)}));
        ASSERT_NE(q->level, 0u) << shader_refusal_name(q->err.reason);
        ASSERT_EQ(q->info.output_signature_count, 1u);
        EXPECT_STREQ(q->info.output_semantic[0].semantic_name, name);
        EXPECT_EQ(q->info.output_signature[0].registerIndex, 0xFFFFFFFFu);
    }
}

TEST(DxShaderSignature, GenericEntriesNumberedByPosition)
{
    auto p = parse(program(ps_4_0, {ins(98, {dst(INPUT, 3)}, 2), ins(98, {dst(INPUT, 1)}, 2),
                                    ins(99, {dst(INPUT, 0), raw({1})}, 4), ins(62)}));
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    const VMSVGA3DD3D10ShaderInfo &i = p->info;
    ASSERT_EQ(i.input_signature_count, 3u);
    EXPECT_STREQ(i.input_semantic[0].semantic_name, "SV_Position");
    EXPECT_EQ(i.input_signature[1].registerIndex, 1u);
    EXPECT_STREQ(i.input_semantic[1].semantic_name, "ATTRIB");
    EXPECT_EQ(i.input_semantic[1].semantic_index, 0u);
    EXPECT_EQ(i.input_signature[2].registerIndex, 3u);
    EXPECT_EQ(i.input_semantic[2].semantic_index, 1u);
}

namespace
{

std::vector<uint8_t> appendix(uint32_t magic, uint32_t ni, uint32_t no, uint32_t np,
                              const std::vector<SVGA3dDXShaderSignatureEntry> &entries)
{
    std::vector<uint8_t> a(16 + 20 * entries.size());
    uint32_t head[4] = {magic, ni, no, np};
    memcpy(a.data(), head, 16);
    if (!entries.empty()) {
        memcpy(a.data() + 16, entries.data(), 20 * entries.size());
    }
    return a;
}

} // namespace

TEST(DxShaderSignature, GuestAppendix)
{
    Tokens vs = fixtures()[0].tokens; // inputs v0, v1.xy; outputs o0 position, o1.xy
    // Outputs only: the parsed inputs stay, the outputs are the guest's.
    auto p = parse(vs, appendix(0x08A92D12, 0, 1, 0, {{0, 1, 0xf, 3, 0}}));
    ASSERT_NE(p->level, 0u);
    EXPECT_TRUE(p->info.guest_signatures);
    EXPECT_EQ(p->info.input_signature_count, 2u);
    EXPECT_EQ(p->info.output_signature_count, 1u);
    // A position named for o1, which the program declares plain (the
    // copy of the position a guest's driver streams): a plain element,
    // while o0's declared position stays one.
    auto copy = parse(vs, appendix(0x08A92D12, 0, 2, 0, {{0, 1, 0xf, 3, 0}, {1, 1, 0x3, 3, 0}}));
    ASSERT_NE(copy->level, 0u);
    ASSERT_EQ(copy->info.output_signature_count, 2u);
    EXPECT_EQ(copy->info.output_signature[0].semanticName, 1u);
    EXPECT_EQ(copy->info.output_signature[1].semanticName, 0u);
    EXPECT_EQ(layer_validate(container(copy->info), copy->info.program_type), "");
    // Another word first: no appendix.
    auto q = parse(vs, appendix(0x08A92D13, 0, 1, 0, {{0, 1, 0xf, 3, 0}}));
    ASSERT_NE(q->level, 0u);
    EXPECT_FALSE(q->info.guest_signatures);
    EXPECT_EQ(q->info.output_signature_count, 2u);
    // 33 entries in one list, or fewer entries than counted: refused.
    std::vector<SVGA3dDXShaderSignatureEntry> many(33, {0, 0, 1, 0, 0});
    auto r = parse(vs, appendix(0x08A92D12, 33, 0, 0, many));
    EXPECT_EQ(r->level, 0u);
    EXPECT_EQ(r->err.reason, ShaderRefusal::BAD_APPENDIX);
    auto s = parse(vs, appendix(0x08A92D12, 2, 0, 0, {{0, 0, 1, 0, 0}}));
    EXPECT_EQ(s->level, 0u);
    EXPECT_EQ(s->err.reason, ShaderRefusal::BAD_APPENDIX);
    // Entries the container could not describe.
    const SVGA3dDXShaderSignatureEntry bad[] = {{32, 0, 1, 0, 0}, {0xFFFFFFFF, 0, 1, 0, 0},
                                                {0, 0, 0, 0, 0},  {0, 0, 0x10, 0, 0},
                                                {0, 0, 1, 4, 0},  {0, 23, 1, 0, 0}};
    for (const SVGA3dDXShaderSignatureEntry &e : bad) {
        auto b = parse(vs, appendix(0x08A92D12, 1, 0, 0, {e}));
        EXPECT_EQ(b->level, 0u) << e.registerIndex << " " << e.mask;
        EXPECT_EQ(b->err.reason, ShaderRefusal::BAD_APPENDIX);
    }
    // A pixel shader's depth output keeps its name through the appendix.
    auto d = parse(ps_targets_and_depth(),
                   appendix(0x08A92D12, 0, 3, 0,
                            {{0, 0, 0xf, 3, 0}, {2, 0, 0xf, 3, 0}, {0xFFFFFFFF, 0, 1, 3, 0}}));
    ASSERT_NE(d->level, 0u) << shader_refusal_name(d->err.reason);
    EXPECT_TRUE(d->info.guest_signatures);
    EXPECT_STREQ(d->info.output_semantic[2].semantic_name, "SV_Depth");
    EXPECT_EQ(d->info.output_semantic[1].semantic_index, 2u);
}

// ---- Component-type inference ----

TEST(DxShaderInfer, CombineTable)
{
    // Rows: current, incoming, result.
    const uint8_t rows[][3] = {
        {0, 3, 3}, {3, 3, 3}, {4, 1, 1}, {4, 2, 2}, {1, 4, 1}, {2, 4, 2}, {1, 2, 5},
        {3, 1, 5}, {3, 4, 5}, {5, 0, 5}, {0, 5, 5}, {1, 5, 5}, {4, 4, 4}, {0, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(shader_infer_type_combine(r[0], r[1]), r[2]) << int(r[0]) << "," << int(r[1]);
    }
}

TEST(DxShaderInfer, OpcodeRules)
{
    // Each group: what one instruction of each of its opcodes, with the
    // temps r0-r5 as its operands, gives those temps (operand 0 the
    // destination): 1 unsigned, 2 signed, 3 float, 4 integer; 'A' marks
    // a group whose type holds for every operand.
    constexpr uint8_t A = 0xA;
    struct Group {
        uint8_t types[7];
        std::vector<uint32_t> opcodes;
    };
    const Group groups[] = {
        {{A, 3},
         {0,  11, 12, 14,  15,  16,  17,  25,  26,  47,  50,  51,  52,  56,  64,  65,  66, 67,
          68, 75, 77, 122, 123, 124, 125, 129, 191, 192, 193, 194, 201, 202, 210, 211, 212}},
        {{A, 1}, {78, 81, 82, 83, 84, 85, 132, 133, 134, 135, 136, 138}},
        {{A, 2}, {36, 37, 40, 42, 137, 139}},
        {{A, 4}, {1, 30, 35, 38, 41, 59, 60, 87, 140, 141}},
        {{1, 3, 3}, {24, 29, 49, 57, 195, 196, 197, 198}},
        {{1, 4, 4}, {32, 39}},
        {{1, 2, 2}, {33, 34}},
        {{1, 1, 1}, {79, 80}},
        {{4}, {3, 5, 6, 8, 13, 31, 63, 76}},
        {{2, 3}, {27, 214}},
        {{1, 3}, {28, 215, 130}},
        {{3, 2}, {43, 216}},
        {{3, 1}, {86, 131, 217}},
        {{0, 4}, {45}},
        {{0, 4, 0, 1}, {46}},
        {{0, 3}, {69, 109}},
        {{0, 3, 0, 0, 3}, {70, 71, 72, 74, 126}},
        {{0, 3, 0, 0, 3, 3}, {73}},
        {{3, 3}, {108}},
        {{3, 0, 1}, {110}},
        {{1}, {111, 121}},
        {{0, 3, 2}, {127}},
        {{0, 3, 2, 0, 0, 3}, {128}},
        // Links between unknown temps give nothing; no rule at all.
        {{0, 4}, {55, 200}},
        {{}, {54, 199, 203, 204, 205, 2, 58, 44, 48, 62, 10, 18, 21, 22, 23}},
    };
    auto run = [](uint32_t opcode, uint32_t controls, ShaderTypeInference *st) {
        uint32_t n = shader_opcode_operand_count[opcode];
        Tokens insn = {opcode | controls << 11};
        for (uint32_t k = 0; k < n; k++) {
            Tokens o = k == 0 ? dst(TEMP, k) : src(TEMP, k);
            insn.insert(insn.end(), o.begin(), o.end());
        }
        insn[0] |= uint32_t(insn.size()) << 24;
        auto info = std::make_unique<VMSVGA3DD3D10ShaderInfo>();
        info->rewritten_bytecode = {ps_5_0, 0};
        info->rewritten_bytecode.insert(info->rewritten_bytecode.end(), insn.begin(), insn.end());
        info->rewritten_bytecode[1] = uint32_t(info->rewritten_bytecode.size());
        shader_infer_run(info.get(), st);
        return n;
    };
    auto st = std::make_unique<ShaderTypeInference>();
    uint32_t checked = 0;
    for (const Group &g : groups) {
        for (uint32_t opcode : g.opcodes) {
            SCOPED_TRACE(opcode);
            uint32_t n = run(opcode, 0, st.get());
            ASSERT_LE(n, 6u);
            for (uint32_t k = 0; k < 6; k++) {
                uint8_t want = k >= n ? 0 : g.types[0] == A ? g.types[1] : g.types[k];
                EXPECT_EQ(st->temp[k][0], want) << "operand " << k;
                EXPECT_EQ(st->temp[k][3], want) << "operand " << k;
            }
            checked++;
        }
    }
    EXPECT_GE(checked, 125u);
    // resinfo: the result type follows its return-type control.
    const uint8_t resinfo[4] = {3, 3, 1, 0};
    for (uint32_t rt = 0; rt < 4; rt++) {
        SCOPED_TRACE(rt);
        run(61, rt, st.get());
        EXPECT_EQ(st->temp[0][0], resinfo[rt]);
        EXPECT_EQ(st->temp[1][0], 1);
    }
}

TEST(DxShaderInfer, PropagationThroughMovesAndConditionalMoves)
{
    // v0 -utof-> r0 -mov-> o0: input unsigned, output float, in one pass.
    auto p =
        parse(program(vs_4_0, {ins(95, {dst(INPUT, 0, 1)}), ins(101, {dst(OUTPUT, 0, 1)}),
                               ins(104, {raw({3})}), ins(86, {dst(TEMP, 0, 1), src(INPUT, 0, 0)}),
                               ins(54, {dst(OUTPUT, 0, 1), src(TEMP, 0, 0)}), ins(62)}));
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    auto st = std::make_unique<ShaderTypeInference>();
    shader_infer_state_init(&p->info, st.get());
    EXPECT_TRUE(shader_infer_run_pass(&p->info, st.get()));
    EXPECT_EQ(st->input[0], 1);
    EXPECT_EQ(st->output[0], 3);
    EXPECT_FALSE(shader_infer_run_pass(&p->info, st.get()));
    // movc r2, r1.x, r0, r0: the condition is integer, the result float.
    auto q = parse(program(
        ps_4_0, {ins(104, {raw({3})}), ins(0, {dst(TEMP, 0), src(TEMP, 0), src(TEMP, 0)}),
                 ins(55, {dst(TEMP, 2), src(TEMP, 1, 0), src(TEMP, 0), src(TEMP, 0)}), ins(62)}));
    ASSERT_NE(q->level, 0u) << shader_refusal_name(q->err.reason);
    shader_infer_run(&q->info, st.get());
    EXPECT_EQ(st->temp[1][0], 4);
    EXPECT_EQ(st->temp[2][2], 3);
    // A temp used as float and as signed: conflict, spread nowhere.
    auto c = parse(
        program(ps_4_0, {ins(104, {raw({3})}), ins(0, {dst(TEMP, 0), src(TEMP, 0), src(TEMP, 0)}),
                         ins(40, {dst(TEMP, 1), src(TEMP, 0)}),
                         ins(54, {dst(TEMP, 2), src(TEMP, 0)}), ins(62)}));
    ASSERT_NE(c->level, 0u);
    shader_infer_run(&c->info, st.get());
    EXPECT_EQ(st->temp[0][0], 5);
    EXPECT_EQ(st->temp[2][0], 0);
}

TEST(DxShaderContainer, ConflictingGenericOutputIsRefused)
{
    // o1 written once from a float and once from a signed value.
    auto p = parse(program(vs_4_0, {ins(101, {dst(OUTPUT, 1, 1)}), ins(104, {raw({2})}),
                                    ins(0, {dst(TEMP, 0, 1), src(TEMP, 0, 0), src(TEMP, 0, 0)}),
                                    ins(40, {dst(TEMP, 1, 1), src(TEMP, 1, 0)}),
                                    ins(54, {dst(OUTPUT, 1, 1), src(TEMP, 0, 0)}),
                                    ins(54, {dst(OUTPUT, 1, 1), src(TEMP, 1, 0)}), ins(62)}));
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    std::vector<uint8_t> c;
    ShaderError err;
    EXPECT_EQ(vmsvga3d_d3d10_shader_create_dxbc(&p->info, &c, &err), 0u);
    EXPECT_EQ(err.reason, ShaderRefusal::SIGNATURE_TYPE);
    EXPECT_TRUE(c.empty());
}

// o1 computed by integer adds only: unsigned in the container, which the
// layer takes (stream output copies its bits as they are).
TEST(DxShaderContainer, AnIntegerOutputOfUnknownSignIsUnsigned)
{
    auto p = parse(program(vs_4_0, {ins(95, {dst(INPUT, 0)}), ins(101, {dst(OUTPUT, 1)}),
                                    ins(30, {dst(OUTPUT, 1), src(INPUT, 0), imm(1, 2, 3, 4)}),
                                    ins(62)}));
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    std::vector<uint8_t> c = container(p->info);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(layer_validate(c, p->info.program_type), "");
    // The output signature's entry: its component type (1, unsigned).
    const std::string osgn = "OSGN";
    auto at = std::search(c.begin(), c.end(), osgn.begin(), osgn.end());
    ASSERT_NE(at, c.end());
    const size_t chunk = size_t(at - c.begin()) + 8;
    ASSERT_EQ(rd32(c, chunk), 1u); // one entry
    EXPECT_EQ(rd32(c, chunk + 8 + 12), 1u);
}

// ---- Container and checksum ----

TEST(DxShaderContainer, LayoutOfChunks)
{
    auto vs = parse(fixtures()[0].tokens);
    ASSERT_NE(vs->level, 0u);
    std::vector<uint8_t> c = container(vs->info);
    EXPECT_EQ(rd32(c, 0), zuvo_dxbc::tag_dxbc);
    EXPECT_EQ(rd32(c, 24), c.size());
    EXPECT_EQ(rd32(c, 28), 3u);
    EXPECT_EQ(rd32(c, 32), 44u);
    EXPECT_EQ(rd32(c, 44), zuvo_dxbc::tag_isgn);
    uint32_t osgn = rd32(c, 36);
    EXPECT_EQ(osgn, 44 + 8 + rd32(c, 48));
    EXPECT_EQ(rd32(c, osgn), zuvo_dxbc::tag_osgn);
    uint32_t shdr = rd32(c, 40);
    EXPECT_EQ(rd32(c, shdr), zuvo_dxbc::tag_shdr);
    EXPECT_EQ(rd32(c, shdr + 4), vs->info.rewritten_bytecode.size() * 4);
    // Inputs: two ATTRIB entries share one name; read masks are the masks.
    uint32_t body = 44 + 8;
    EXPECT_EQ(rd32(c, body), 2u);
    EXPECT_EQ(rd32(c, body + 8), rd32(c, body + 8 + 24));
    EXPECT_EQ(c[body + 8 + 24 + 20], 3);
    EXPECT_EQ(c[body + 8 + 24 + 21], 3);
    // Outputs: the write byte is the complement of the mask.
    EXPECT_EQ(c[osgn + 8 + 8 + 24 + 20], 3);
    EXPECT_EQ(c[osgn + 8 + 8 + 24 + 21], 0xc);

    for (const Fixture &f : fixtures()) {
        if (strcmp(f.name, "hs-isoline") != 0) {
            continue;
        }
        auto hs = parse(f.tokens);
        ASSERT_NE(hs->level, 0u) << shader_refusal_name(hs->err.reason);
        EXPECT_EQ(hs->level, 3u);
        std::vector<uint8_t> h = container(hs->info);
        EXPECT_EQ(rd32(h, 28), 4u);
        EXPECT_EQ(rd32(h, 32), 48u);
        // No control points: empty ISGN and OSGN bodies of 8 bytes.
        EXPECT_EQ(rd32(h, 52), 8u);
        EXPECT_EQ(rd32(h, 36), 48u + 16);
        EXPECT_EQ(rd32(h, rd32(h, 40)), zuvo_dxbc::tag_pcsg);
        EXPECT_EQ(rd32(h, rd32(h, 40) + 8), 2u);
        EXPECT_EQ(rd32(h, rd32(h, 44)), zuvo_dxbc::tag_shdr);
    }
}

TEST(DxShaderContainer, ChecksumBothPaddingBranches)
{
    // The hashed length L is the container size minus 20.  Containers of
    // whole tokens meet L mod 64 = 56 (the two-block ending) directly; for
    // 55 (one block, the 0x80 byte at offset 59) three bytes are appended
    // to a container with L mod 64 = 52.  The peer verifies checksums, so
    // it is the oracle: it takes each container and refuses each with one
    // flipped checksum bit.
    bool seen[2] = {};
    for (uint32_t nops = 0; nops < 16; nops++) {
        Tokens t = program(
            ps_4_0, {ins(101, {dst(OUTPUT, 0)}), ins(54, {dst(OUTPUT, 0), imm(0, 0, 0, 0)})});
        for (uint32_t k = 0; k < nops; k++) {
            t.push_back(0x0100003A);
        }
        t.push_back(0x0100003E);
        t[1] = uint32_t(t.size());
        auto p = parse(t);
        ASSERT_NE(p->level, 0u);
        std::vector<uint8_t> c = container(p->info);
        uint32_t r = uint32_t(c.size() - 20) % 64;
        if (r != 52 && r != 56) {
            continue;
        }
        EXPECT_EQ(layer_validate(c, 0), "");
        if (r == 52) {
            c.insert(c.end(), 3, 0);
            uint32_t total = uint32_t(c.size());
            memcpy(c.data() + 24, &total, 4);
            zuvo_dxbc::checksum(c.data(), c.size(), c.data() + 4);
            r = 55;
        }
        seen[r == 56] = true;
        SCOPED_TRACE(r);
        if (have_peer()) {
            EXPECT_EQ(compile_with_peer(c), "");
            for (int bit : {0, 77, 127}) {
                std::vector<uint8_t> f = c;
                f[4 + bit / 8] ^= uint8_t(1 << (bit % 8));
                EXPECT_NE(compile_with_peer(f), "") << bit;
            }
        }
    }
    EXPECT_TRUE(seen[0] && seen[1]);
    // The compression function is RFC 1321's: MD5("abc").
    uint8_t abc[64] = {'a', 'b', 'c', 0x80};
    abc[56] = 24;
    uint32_t s[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    zuvo_dxbc::md5_transform(s, abc);
    const uint8_t want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(memcmp(s, want, 16), 0);
}

// ---- Cross-stage linking ----

namespace
{

void entry(VMSVGA3DD3D10ShaderInfo *info, bool input, uint32_t reg, uint32_t mask,
           uint32_t type = 0, uint32_t name = 0)
{
    uint32_t &n = input ? info->input_signature_count : info->output_signature_count;
    (input ? info->input_signature : info->output_signature)[n++] = {reg, name, mask, type, 0};
}

std::unique_ptr<VMSVGA3DD3D10ShaderInfo> shader(uint32_t type)
{
    auto i = std::make_unique<VMSVGA3DD3D10ShaderInfo>();
    i->program_type = type;
    return i;
}

} // namespace

TEST(DxShaderLink, PixelInputsAgainstVertexOutputs)
{
    auto vs = shader(VMSVGA3D_VS);
    entry(vs.get(), false, 0, 0xf, 0, 1); // position
    entry(vs.get(), false, 1, 0x1);
    entry(vs.get(), false, 2, 0x7, 1);
    entry(vs.get(), false, 1, 0x6);
    vmsvga3d_d3d10_shader_finalize_signatures(vs.get());
    // Sorted: o0 position, o1.x (ATTRIB0), o1.yz (ATTRIB1), o2.xyz (ATTRIB2).
    auto ps = shader(VMSVGA3D_PS);
    entry(ps.get(), true, 2, 0x3);
    entry(ps.get(), true, 1, 0x6);
    entry(ps.get(), true, 1, 0x4);
    vmsvga3d_d3d10_shader_finalize_signatures(ps.get());
    // Sorted: v1.z (ATTRIB0), v1.yz (ATTRIB1), v2.xy (ATTRIB2).
    EXPECT_EQ(vmsvga3d_d3d10_shader_match_signatures(2, ps.get(), vs.get(), nullptr, nullptr,
                                                     nullptr, nullptr),
              1u);
    EXPECT_TRUE(ps->match_masks_covered);
    // v1.z matches the last producer entry of register 1 (yz), v1.yz the
    // equal one, v2.xy the xyz output, taking its type.
    EXPECT_EQ(ps->input_semantic[0].semantic_index, 1u);
    EXPECT_EQ(ps->input_semantic[1].semantic_index, 1u);
    EXPECT_EQ(ps->input_semantic[2].semantic_index, 2u);
    EXPECT_EQ(ps->input_signature[2].componentType, 1u);
    EXPECT_EQ(ps->pipeline_linked_input_component_mask, 4u);
    EXPECT_EQ(ps->pipeline_linked_input_semantic_mask, 7u);
    // Against an x-only output the xy input is no longer covered.
    vs->output_signature[3].mask = 0x1;
    vmsvga3d_d3d10_shader_unlink(ps.get());
    vmsvga3d_d3d10_shader_match_signatures(2, ps.get(), vs.get(), nullptr, nullptr, nullptr,
                                           nullptr);
    EXPECT_FALSE(ps->match_masks_covered);
    // Undo: positional indices and no taken types.
    vmsvga3d_d3d10_shader_unlink(ps.get());
    EXPECT_EQ(ps->input_semantic[0].semantic_index, 0u);
    EXPECT_EQ(ps->input_semantic[1].semantic_index, 1u);
    EXPECT_EQ(ps->input_semantic[2].semantic_index, 2u);
    EXPECT_EQ(ps->input_signature[2].componentType, 0u);
    EXPECT_EQ(ps->pipeline_linked_input_semantic_mask, 0u);
}

TEST(DxShaderLink, DeclaredTypesStayAndVertexInputsTakeRegisters)
{
    auto vs = shader(VMSVGA3D_VS);
    entry(vs.get(), true, 0, 0xf);
    entry(vs.get(), true, 2, 0xf);
    entry(vs.get(), true, 5, 0xf);
    entry(vs.get(), false, 1, 0xf, 2);
    vmsvga3d_d3d10_shader_finalize_signatures(vs.get());
    vmsvga3d_d3d10_shader_match_signatures(1, vs.get(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
    EXPECT_EQ(vs->input_semantic[1].semantic_index, 2u);
    EXPECT_EQ(vs->input_semantic[2].semantic_index, 5u);
    vmsvga3d_d3d10_shader_unlink(vs.get());
    EXPECT_EQ(vs->input_semantic[2].semantic_index, 5u); // carries no mark
    auto ps = shader(VMSVGA3D_PS);
    entry(ps.get(), true, 1, 0xf, 3);
    vmsvga3d_d3d10_shader_finalize_signatures(ps.get());
    vmsvga3d_d3d10_shader_match_signatures(2, ps.get(), vs.get(), nullptr, nullptr, nullptr,
                                           nullptr);
    EXPECT_EQ(ps->input_signature[0].componentType, 3u);
    EXPECT_EQ(ps->pipeline_linked_input_component_mask, 0u);
}

TEST(DxShaderLink, GeometryShaderWithoutSignaturesTakesItsNeighbours)
{
    auto vs = shader(VMSVGA3D_VS);
    entry(vs.get(), false, 0, 0xf, 0, 1);
    entry(vs.get(), false, 1, 0xf);
    entry(vs.get(), false, 2, 0x3);
    vmsvga3d_d3d10_shader_finalize_signatures(vs.get());
    auto ps = shader(VMSVGA3D_PS);
    entry(ps.get(), true, 1, 0xf);
    vmsvga3d_d3d10_shader_finalize_signatures(ps.get());
    auto gs = shader(VMSVGA3D_GS);
    vmsvga3d_d3d10_shader_match_signatures(3, gs.get(), vs.get(), nullptr, nullptr, nullptr,
                                           ps.get());
    EXPECT_TRUE(gs->input_signature_synthesized);
    EXPECT_TRUE(gs->output_signature_synthesized);
    ASSERT_EQ(gs->input_signature_count, 3u);
    EXPECT_STREQ(gs->input_semantic[0].semantic_name, "SV_Position");
    EXPECT_STREQ(gs->input_semantic[2].semantic_name, "ATTRIB");
    EXPECT_EQ(gs->input_semantic[2].semantic_index, 1u);
    EXPECT_EQ(gs->output_signature_count, 1u);
    vmsvga3d_d3d10_shader_unlink(gs.get());
    EXPECT_EQ(gs->input_signature_count, 0u);
    EXPECT_EQ(gs->output_signature_count, 0u);
    EXPECT_FALSE(gs->input_signature_synthesized);
}

TEST(DxShaderLink, DomainPatchConstantsTakeHullTypes)
{
    auto hs = shader(VMSVGA3D_HS);
    hs->patch_signature[0] = {0, 0, 0x3, 2, 0};
    hs->patch_signature[1] = {1, 0, 0x1, 0, 0};
    hs->patch_signature_count = 2;
    auto ds = shader(VMSVGA3D_DS);
    ds->patch_signature[0] = {0, 0, 0x3, 0, 0};
    ds->patch_signature[1] = {1, 0, 0x1, 0, 0};
    ds->patch_signature_count = 2;
    EXPECT_EQ(vmsvga3d_d3d10_shader_match_signatures(5, ds.get(), nullptr, hs.get(), nullptr,
                                                     nullptr, nullptr),
              3u);
    EXPECT_EQ(ds->patch_signature[0].componentType, 2u);
    EXPECT_EQ(ds->patch_signature[1].componentType, 0u);
    EXPECT_EQ(ds->pipeline_linked_patch_component_mask, 1u);
}

// ---- Types from formats, layouts and the output list ----

TEST(DxShaderSignature, TypesFromFormats)
{
    // Format codes of the SVGA3D protocol: component type, return type.
    struct Row {
        uint32_t format;
        uint32_t component, ret;
    };
    const Row rows[] = {
        {47, 1, 4},  // R32G32B32A32_UINT
        {48, 2, 3},  // R32G32B32A32_SINT
        {63, 1, 4},  // X32_G8X24_UINT
        {82, 1, 4},  // X24_G8_UINT
        {2, 3, 1},   // X8R8G8B8: UNORM
        {62, 3, 5},  // R32_FLOAT_X8X24
        {98, 3, 5},  // R9G9B9E5_SHAREDEXP
        {109, 3, 2}, // BC4_SNORM
        {76, 3, 5},  // D32_FLOAT
        {0xffff, 3, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.format);
        EXPECT_EQ(vmsvga3d_d3d10_shader_component_type_from_format(r.format), r.component);
        EXPECT_EQ(vmsvga3d_d3d10_shader_resource_return_type(r.format), r.ret);
    }
}

TEST(DxShaderSignature, LayoutTypesAndOutputList)
{
    auto p = parse(fixtures()[0].tokens); // inputs v0 and v1.xy, generic
    ASSERT_NE(p->level, 0u);
    VMSVGA3DD3D10InputElement layout[2] = {{1, 47}, {7, 48}};
    p->info.input_signature[1].componentType = 3;
    EXPECT_EQ(vmsvga3d_d3d10_shader_update_vs_input_signature(&p->info, layout, 2), 1u);
    EXPECT_EQ(p->info.input_signature[1].componentType, 1u); // overwritten
    EXPECT_EQ(p->info.input_signature[0].componentType, 0u); // no element for v0
    EXPECT_EQ(vmsvga3d_d3d10_shader_update_vs_input_signature(&p->info, nullptr, 1), 0u);
    VMSVGA3DD3D10ShaderOutputSemantic out[2];
    uint32_t n = 0;
    EXPECT_EQ(vmsvga3d_d3d10_shader_output_semantics(&p->info, out, 1, &n), 0u);
    EXPECT_EQ(vmsvga3d_d3d10_shader_output_semantics(&p->info, out, 2, &n), 1u);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(out[0].semantic_name, "SV_Position");
    EXPECT_STREQ(out[1].semantic_name, "ATTRIB");
    EXPECT_EQ(out[1].register_index, 1u);
    EXPECT_EQ(out[1].mask, 3u);
}

TEST(DxShaderLink, ProducerOutputsTakeTheConsumersInferredTypes)
{
    // The pixel shader converts v1.x from unsigned and reads v2 as float
    // and as signed: o1 of the vertex shader becomes UINT32, o2 (conflict)
    // and o3 (nothing read) stay untyped.
    auto ps = parse(program(ps_4_0, {ins(98, {dst(INPUT, 1, 1)}, 1), ins(98, {dst(INPUT, 2, 1)}, 1),
                                     ins(101, {dst(OUTPUT, 0)}), ins(104, {raw({1})}),
                                     ins(86, {dst(TEMP, 0, 1), src(INPUT, 1, 0)}),
                                     ins(0, {dst(TEMP, 0, 2), src(INPUT, 2, 0), src(TEMP, 0, 0)}),
                                     ins(40, {dst(TEMP, 0, 4), src(INPUT, 2, 0)}),
                                     ins(54, {dst(OUTPUT, 0), src(TEMP, 0)}), ins(62)}));
    ASSERT_NE(ps->level, 0u) << shader_refusal_name(ps->err.reason);
    auto st = std::make_unique<ShaderTypeInference>();
    shader_infer_run(&ps->info, st.get());
    auto vs = shader(VMSVGA3D_VS);
    entry(vs.get(), false, 1, 0x1);
    entry(vs.get(), false, 2, 0x1);
    entry(vs.get(), false, 3, 0x1);
    shader_infer_propagate_output_from_consumer(vs.get(), &ps->info, st.get());
    EXPECT_EQ(vs->output_signature[0].componentType, 1u);
    EXPECT_EQ(vs->output_signature[1].componentType, 0u);
    EXPECT_EQ(vs->output_signature[2].componentType, 0u);
    EXPECT_EQ(vs->pipeline_linked_output_component_mask, 1u);
    vmsvga3d_d3d10_shader_unlink(vs.get());
    EXPECT_EQ(vs->output_signature[0].componentType, 0u);
}

TEST(DxShaderPeer, SynthesizedGeometryInputsCompile)
{
    // A geometry shader that declares no inputs takes the vertex shader's
    // outputs; the container built from the linked record compiles.
    auto vs = parse(fixtures()[0].tokens);
    ASSERT_NE(vs->level, 0u);
    auto gs = parse(
        program(gs_4_0, {ins(93, {}, 1), ins(92, {}, 1), ins(103, {dst(OUTPUT, 0), raw({1})}),
                         ins(94, {raw({1})}), ins(54, {dst(OUTPUT, 0), imm(0, 0, 0, f2u(1.0f))}),
                         ins(19), ins(62)}));
    ASSERT_NE(gs->level, 0u) << shader_refusal_name(gs->err.reason);
    vmsvga3d_d3d10_shader_match_signatures(3, &gs->info, &vs->info, nullptr, nullptr, nullptr,
                                           nullptr);
    ASSERT_TRUE(gs->info.input_signature_synthesized);
    ASSERT_EQ(gs->info.input_signature_count, 2u);
    std::vector<uint8_t> c = container(gs->info);
    EXPECT_EQ(layer_validate(c, VMSVGA3D_GS), "");
    if (have_peer()) {
        EXPECT_EQ(compile_with_peer(c), "");
    }
}

TEST(DxShaderContainer, GatedDiagnosticLines)
{
    // An untouched generic input falls back to FLOAT32; a generic output of
    // conflicting type rejects the build.  Each says so while the
    // diagnostics gate is open, and only then.
    auto p = parse(program(vs_4_0, {ins(95, {dst(INPUT, 4, 3)}), ins(101, {dst(OUTPUT, 1, 1)}),
                                    ins(104, {raw({2})}),
                                    ins(0, {dst(TEMP, 0, 1), src(TEMP, 0, 0), src(TEMP, 0, 0)}),
                                    ins(40, {dst(TEMP, 1, 1), src(TEMP, 1, 0)}),
                                    ins(54, {dst(OUTPUT, 1, 1), src(TEMP, 0, 0)}),
                                    ins(54, {dst(OUTPUT, 1, 1), src(TEMP, 1, 0)}), ins(62)}));
    ASSERT_NE(p->level, 0u) << shader_refusal_name(p->err.reason);
    std::vector<uint8_t> c;
    for (uint32_t gate : {0u, 1u}) {
        vmvga_trace_debug_capture_devices.store(gate);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vmsvga3d_d3d10_shader_create_dxbc(&p->info, &c), 0u);
        std::string err = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.store(0);
        if (!gate) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_NE(err.find("VMVGA-DX-SIGNATURE-FALLBACK program=1 blob=0x4e475349 index=0 reg=4 "
                           "mask=0x03 inference=unknown fallback=FLOAT32\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("VMVGA-DX-SIGNATURE-REJECT program=1 blob=0x4e47534f index=0 reg=1 "
                           "mask=0x01 inference=conflict\n"),
                  std::string::npos)
            << err;
    }
}

TEST(DxShaderRewrite, WriterCap)
{
    // 16 MiB and not a byte more; a refusal sticks.
    ShaderByteWriter w;
    std::vector<uint32_t> block((4u << 20) / 4, 0x0100003A);
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(shader_writer_add_tokens(&w, block.data(), uint32_t(block.size())));
    }
    EXPECT_EQ(w.written, 16u << 20);
    uint32_t one = 0;
    EXPECT_FALSE(shader_writer_add_tokens(&w, &one, 1));
    EXPECT_TRUE(w.failed);
    w.offset = 0;
    EXPECT_FALSE(shader_writer_add_tokens(&w, &one, 1));
}

// A real guest driver's shaders: with ZUVO_DX_SHADER_DUMP_DIR naming the
// directory an adapter's x-dx-shader-dump wrote (the functional Mesa row
// sets it), every dumped shader goes the whole way: parse, rewrite,
// container, the layer's validator, vkd3d-compiler and spirv-val.
TEST(DxShaderPeer, GuestDumpedShadersCompileAndValidate)
{
    const char *dir = getenv("ZUVO_DX_SHADER_DUMP_DIR");
    if (!dir || !*dir) {
        GTEST_SKIP() << "ZUVO_DX_SHADER_DUMP_DIR not set (the Mesa functional row sets it)";
    }
    ASSERT_TRUE(have_peer()) << "vkd3d-compiler or spirv-val missing";
    GError *gerr = nullptr;
    GDir *d = g_dir_open(dir, 0, &gerr);
    ASSERT_NE(d, nullptr) << (gerr ? gerr->message : dir);
    std::vector<std::string> names;
    while (const char *n = g_dir_read_name(d)) {
        names.push_back(n);
    }
    g_dir_close(d);
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty()) << "no shader in " << dir;
    uint32_t stages[8] = {};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        gchar *data = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents((std::string(dir) + "/" + name).c_str(), &data, &len,
                                        nullptr));
        Parsed p;
        p.level = vmsvga3d_d3d10_shader_parse(data, uint32_t(len), &p.info, &p.err);
        g_free(data);
        ASSERT_NE(p.level, 0u) << shader_refusal_name(p.err.reason) << " at " << p.err.offset;
        std::vector<uint8_t> c = container(p.info);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(layer_validate(c, p.info.program_type), "");
        EXPECT_EQ(compile_with_peer(c), "");
        stages[p.info.program_type & 7]++;
    }
    printf("ZUVO-GUEST-SHADERS count=%zu ps=%u vs=%u gs=%u\n", names.size(),
           stages[VMSVGA3D_PS], stages[VMSVGA3D_VS], stages[VMSVGA3D_GS]);
}

// The binding a shader-resource view gives a declaration: every resource
// type with arrays and samples either side of their thresholds, and the
// return type of a format of each kind.
TEST(DxShaderResources, BindingOfAView)
{
    struct {
        uint32_t type, array, samples, dimension;
    } rows[] = {
        {1, 1, 1, 1},  {6, 4, 4, 1},  {2, 1, 1, 2},  {2, 2, 1, 7},   {3, 1, 1, 3},
        {3, 1, 2, 4},  {3, 2, 1, 8},  {3, 2, 4, 9},  {3, 0, 0, 3},   {4, 8, 1, 5},
        {5, 6, 1, 6},  {5, 7, 1, 10}, {5, 12, 1, 10}, {0, 1, 1, 3},  {7, 1, 1, 3},
        {0xFFFFFFFF, 1, 1, 3},
    };
    for (const auto &r : rows) {
        SVGACOTableDXSRViewEntry e = {};
        e.resourceDimension = r.type;
        e.format = SVGA3D_R8G8B8A8_UNORM;
        VMSVGA3DD3D10ShaderResourceBinding b = {};
        ASSERT_EQ(vmsvga3d_d3d10_shader_resource_binding(&e, r.array, r.samples, &b), 1u);
        EXPECT_EQ(b.resource_dimension, r.dimension)
            << "type " << r.type << " array " << r.array << " samples " << r.samples;
        EXPECT_EQ(b.format, uint32_t(SVGA3D_R8G8B8A8_UNORM));
        EXPECT_EQ(b.return_type, 1u);
    }
    struct {
        uint32_t format, type;
    } formats[] = {{SVGA3D_R32_UINT, 4}, {SVGA3D_R32_SINT, 3}, {SVGA3D_R8_SNORM, 2},
                   {SVGA3D_R16_FLOAT, 5}, {SVGA3D_R8G8B8A8_UNORM, 1}, {SVGA3D_BC1_UNORM, 1}};
    for (const auto &f : formats) {
        SVGACOTableDXSRViewEntry e = {};
        e.resourceDimension = 3;
        e.format = f.format;
        VMSVGA3DD3D10ShaderResourceBinding b = {};
        ASSERT_EQ(vmsvga3d_d3d10_shader_resource_binding(&e, 1, 1, &b), 1u);
        EXPECT_EQ(b.return_type, f.type) << f.format;
    }
    VMSVGA3DD3D10ShaderResourceBinding b;
    EXPECT_EQ(vmsvga3d_d3d10_shader_resource_binding(nullptr, 1, 1, &b), 0u);
}

// The stored guest shader NAME (tests/unit/hw_display_dx_shader/guest/)
// parsed into *P; false, with the reason printed, when it cannot be read or
// is refused.
bool parse_guest_fixture(const char *name, Parsed *p)
{
    gchar *data = nullptr;
    gsize len = 0;
    std::string path =
        std::string(ZUVO_SOURCE_DIR "/tests/unit/hw_display_dx_shader/guest/") + name;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        ADD_FAILURE() << "cannot read " << path;
        return false;
    }
    p->level = vmsvga3d_d3d10_shader_parse(data, uint32_t(len), &p->info, &p->err);
    g_free(data);
    if (!p->level) {
        ADD_FAILURE() << name << ": " << shader_refusal_name(p->err.reason) << " at "
                      << p->err.offset;
    }
    return p->level != 0;
}

// A geometry shader as Debian's Mesa svga driver gives it (stored from a
// guest's x-dx-shader-dump of the probe's square-per-point program): it
// declares and reads vPrim as a register of no components, with a mask
// left in the unused bits of its declaration. The whole path takes it and
// the layer's validator lets it through to the compiler, whose SPIR-V
// validates.
TEST(DxShaderPeer, MesaGeometryShaderReadingPrimitiveIdPasses)
{
    if (!have_peer()) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val missing";
    }
    Parsed p;
    ASSERT_TRUE(parse_guest_fixture("mesa-gs-primitive-id.bin", &p));
    EXPECT_EQ(p.info.program_type, uint32_t(VMSVGA3D_GS));
    std::vector<uint8_t> c = container(p.info);
    EXPECT_EQ(layer_validate(c, p.info.program_type), "");
    EXPECT_EQ(compile_with_peer(c), "");
}

// A pixel shader of Mesa's svga driver (a guest's x-dx-shader-dump while
// piglit drew with two-sided fixed-function state): it declares the
// front-face input with all four components (dcl_input_ps_siv v4.xyzw,
// is_front_face). The scalar value is narrowed to its one component in
// the declaration and the signature, and the whole path takes the shader.
TEST(DxShaderPeer, MesaPixelShaderDeclaringFrontFaceInFourComponentsPasses)
{
    if (!have_peer()) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val missing";
    }
    Parsed p;
    ASSERT_TRUE(parse_guest_fixture("mesa-ps-front-face.bin", &p));
    EXPECT_EQ(p.info.program_type, uint32_t(VMSVGA3D_PS));
    const SVGA3dDXShaderSignatureEntry *face = nullptr;
    for (uint32_t i = 0; i < p.info.input_signature_count; i++) {
        if (p.info.input_signature[i].semanticName == 9) {
            face = &p.info.input_signature[i];
        }
    }
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->registerIndex, 4u);
    EXPECT_EQ(face->mask, 1u);
    // The rewritten declaration reads the one component too.
    const std::vector<uint32_t> &code = p.info.rewritten_bytecode;
    auto dcl = std::find(code.begin(), code.end(), 0x04000863u);
    ASSERT_NE(dcl, code.end());
    EXPECT_EQ(dcl[1], 0x00101012u);
    std::vector<uint8_t> c = container(p.info);
    EXPECT_EQ(layer_validate(c, p.info.program_type), "");
    EXPECT_EQ(compile_with_peer(c), "");
}
