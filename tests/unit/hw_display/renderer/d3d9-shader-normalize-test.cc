// Legacy shader normalisation: each rewrite on a guest-style stream, pinned
// against the Direct3D layer's own shader check (the stream as the guest
// sent it is refused, the rewritten one accepted), malformed streams, the
// output bound, and the diagnostic dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_shader_normalize.h"
#include "hw_display/renderer/d3d9-shader-cases.h"

#ifdef ZUVO_HAVE_D3D
#include "compat/d3d/sm3-validate.h"
#endif

namespace
{

using namespace vmvga_shader_cases;

struct Result {
    bool ok;
    Words out;
};

Result normalize(VMSVGA3DD3D9ShaderStage stage, const Words &src,
                 const std::vector<SVGA3dVertexDecl> &decls = {}, uint32_t capacity = 0)
{
    if (!capacity) {
        capacity = uint32_t(src.size()) + 64;
    }
    Words dst(capacity + 8, 0xA5A5A5A5);
    uint32_t n = 0;
    bool ok = vmsvga3d_d3d9_normalize_legacy_shader_bytecode(
        stage, src.data(), uint32_t(src.size()), decls.empty() ? nullptr : decls.data(),
        uint32_t(decls.size()), dst.data(), capacity, &n);
    for (uint32_t i = capacity; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], 0xA5A5A5A5u) << "written past the output at " << i;
    }
    if (ok) {
        EXPECT_LE(n, capacity);
        dst.resize(n);
    }
    return {ok, ok ? dst : Words{}};
}

TEST(VmvgaD3D9ShaderNormalize, RewritesGuestStyleStreams)
{
    for (const Case &c : cases()) {
        Result r = normalize(c.stage, c.src, c.decls);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.out, c.want) << c.what;
    }
}

#ifdef ZUVO_HAVE_D3D
// The layer accepts every rewrite, and refuses the streams as the guest
// sent them where the table says so: the retry after a failed creation is
// what makes those shaders run. Pinned both ways so the two cannot drift.
TEST(VmvgaD3D9ShaderNormalize, LayerRefusesRawAndAcceptsNormalised)
{
    for (const Case &c : cases()) {
        zuvo_d3d::Sm3Verdict raw = zuvo_d3d::sm3_validate(c.src, nullptr);
        Result r = normalize(c.stage, c.src, c.decls);
        ASSERT_TRUE(r.ok) << c.what;
        zuvo_d3d::Sm3Verdict norm = zuvo_d3d::sm3_validate(r.out, nullptr);
        EXPECT_EQ(!raw.ok(), c.layer_refuses_raw)
            << c.what << ": " << zuvo_d3d::sm3_reason_name(raw.reason);
        EXPECT_TRUE(norm.ok()) << c.what << ": " << zuvo_d3d::sm3_reason_name(norm.reason) << " at "
                               << norm.offset;
    }
}
#endif

TEST(VmvgaD3D9ShaderNormalize, RefusesWhatCannotOrNeedNotBeRewritten)
{
    struct Bad {
        const char *what;
        VMSVGA3DD3D9ShaderStage stage;
        Words src;
    } bad[] = {
        {"valid 2.0 pixel shader needs nothing",
         PS,
         {0xFFFF0200, 0x0200001F, 0x90000000, 0xA00F0800, 0x02000001, 0x800F0800, 0xA0E40000, END}},
        {"comment overruns the stream", VS, {0xFFFE0101, 0x0005FFFE, 1, 2, END}},
        {"2.0 instruction length past the end", VS, {0xFFFE0200, 0x05000001, O_POS, v(0)}},
        {"vertex version for the pixel stage", PS, {0xFFFE0101, END}},
        {"pixel version for the vertex stage", VS, {0xFFFF0101, END}},
        {"one word", VS, {0xFFFE0101}},
        {"declared 1.1 shader needs nothing", VS, cat({{0xFFFE0101}, vs_head, {END}})},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(normalize(b.stage, b.src).ok) << b.what;
    }
    // Sampler type 6 in a pixel shader becomes 2D.
    Result r = normalize(PS, {0xFFFF0200, 0x0200001F, 0xB0000000, 0xA00F0800, END});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out[2], 0x90000000u);
}

TEST(VmvgaD3D9ShaderNormalize, OutputStaysWithinItsBound)
{
    // 100 words reading all 16 inputs undeclared: 48 declaration words fit in 164.
    Words src = {0xFFFE0101};
    for (uint32_t i = 0; i < 16; ++i) {
        src.insert(src.end(), {MOV, r_dst(0), v(i)});
    }
    src.push_back(0x0031FFFE); // a comment of 49 words
    src.insert(src.end(), 49, 0x12345678);
    src.push_back(END);
    ASSERT_EQ(src.size(), 100u);
    Result r = normalize(VS, src, {}, 164);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out.size(), 148u);
    EXPECT_TRUE(normalize(VS, src, {}, 148).ok);
    EXPECT_FALSE(normalize(VS, src, {}, 147).ok);
    EXPECT_FALSE(normalize(VS, src, {}, 40).ok);

    // Random guest streams never read or write out of bounds (the canary
    // check in normalize(), and the sanitizers in CI).
    std::mt19937 rng(205);
    for (int round = 0; round < 3000; ++round) {
        Words w(2 + rng() % 24);
        w[0] = rng() & 1 ? 0xFFFE0100 | (rng() % 4) : 0xFFFF0100 | (rng() % 4);
        if (rng() % 3 == 0) {
            w[0] = (w[0] & 0xFFFF00FF) | 0x0200;
        }
        for (size_t i = 1; i < w.size(); ++i) {
            uint32_t kind = rng() % 6;
            w[i] = kind == 0   ? (rng() % 100) | (rng() % 16) << 24
                   : kind == 1 ? 0xFFFE | (rng() % 40) << 16
                               : rng() | 0x80000000u;
        }
        normalize(w[0] >> 16 == 0xFFFE ? VS : PS, w, {vdecl(0, 0), vdecl(5, 1)},
                  uint32_t(w.size()) + rng() % 70);
    }
}

TEST(VmvgaD3D9ShaderNormalize, TraceDumpIsBounded)
{
    Words w(513);
    for (uint32_t i = 0; i < w.size(); ++i) {
        w[i] = 0x1000 + i;
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ASSERT_NE(f, nullptr);
    vmsvga3d_dxvk_trace_shader_bytecode_to(f, "raw", w.data(), uint32_t(w.size()), 512);
    vmsvga3d_dxvk_trace_shader_bytecode_to(f, "norm", w.data(), 0, 512);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 65u);
    EXPECT_EQ(lines[0],
              "VMVGA-D3D9-SHADER raw[0..7]=0x00001000 0x00001001 0x00001002 0x00001003 0x00001004 "
              "0x00001005 0x00001006 0x00001007");
    EXPECT_EQ(lines[63].substr(0, 32), "VMVGA-D3D9-SHADER raw[504..511]=");
    EXPECT_NE(lines[63].find("0x000011ff"), std::string::npos);
    EXPECT_EQ(lines[64], "VMVGA-D3D9-SHADER raw truncated=1 total=513");
}

} // namespace
