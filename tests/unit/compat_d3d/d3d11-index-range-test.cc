// Inputs and outputs selected by an index inside a declared range, drawn
// on lavapipe: a vertex shader writing its outputs by a loop's counter and
// a pixel shader reading its inputs by the pixel's place, each against the
// same program written without an index.  The compiler alone compiles
// every such operand as the range's first register.
#include <set>

#include "compat/d3d/shaders.h"
#include "d3d-test-util.h"
#include "dxbc-asm.h"
#include "dxbc-fixtures.h"

namespace
{

constexpr uint32_t W = 16, H = 16;
const float black[4] = {0, 0, 0, 1};

class D3D11IndexRangeTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(render_target(W, H, &rt, &rtv));
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        for (auto [name, out] : {std::pair{"vs_index_range_outputs", &vs_indexed},
                                 std::pair{"vs_three_outputs", &vs_plain}}) {
            const std::vector<uint8_t> &c = dxbc_fixture(name).dxbc;
            ASSERT_EQ(device->CreateVertexShader(c.data(), c.size(), nullptr, out), S_OK) << name;
        }
        const std::vector<uint8_t> &g = dxbc_fixture("gs_index_range_inputs").dxbc;
        ASSERT_EQ(device->CreateGeometryShader(g.data(), g.size(), nullptr, &gs), S_OK);
        ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs_colour, &ps_colour));
        for (auto [name, out] : {std::pair{"ps_index_range_inputs", &ps_indexed},
                                 std::pair{"ps_three_inputs", &ps_plain}}) {
            const std::vector<uint8_t> &c = dxbc_fixture(name).dxbc;
            ASSERT_EQ(device->CreatePixelShader(c.data(), c.size(), nullptr, out), S_OK) << name;
        }
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        for (ID3D11DeviceChild *x : std::initializer_list<ID3D11DeviceChild *>{
                 vs_indexed, vs_plain, ps_indexed, ps_plain, gs, vs_colour, ps_colour, layout, rtv,
                 rt}) {
            if (x) {
                x->Release();
            }
        }
        D3D11Test::TearDown();
    }

    // A triangle over the whole target (clockwise), its colour changing
    // across it.
    std::vector<uint8_t> draw(ID3D11VertexShader *vs, ID3D11PixelShader *ps,
                              ID3D11GeometryShader *geometry = nullptr)
    {
        const Vertex v[3] = {{{-1, -1, 0.5f, 1}, {1, 0, 0.5f, 1}},
                             {{-1, 3, 0.5f, 1}, {0.5f, 0.5f, 1, 1}},
                             {{3, -1, 0.5f, 1}, {0, 1, 0.5f, 1}}};
        D3D11_BUFFER_DESC bd = {sizeof(v), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {v, 0, 0};
        ID3D11Buffer *vb = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &vb), S_OK);
        if (!vb) {
            return {};
        }
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(H));
        context->GSSetShader(geometry, nullptr, 0);
        context->Draw(3, 0);
        context->ClearState();
        vb->Release();
        return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 4);
    }

    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11VertexShader *vs_indexed = nullptr, *vs_plain = nullptr;
    ID3D11PixelShader *ps_indexed = nullptr, *ps_plain = nullptr;
    ID3D11GeometryShader *gs = nullptr;
    ID3D11VertexShader *vs_colour = nullptr; // the pass-through ones
    ID3D11PixelShader *ps_colour = nullptr;
};

// Every pairing of indexed and plain shaders gives the plain pair's pixels
// byte for byte; those hold the three outputs' colours side by side (a
// read of the first register only would give one).
TEST_F(D3D11IndexRangeTest, IndexedRegistersDrawAsThePlainProgram)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<uint8_t> want = draw(vs_plain, ps_plain);
    ASSERT_EQ(want.size(), W * H * 4);
    // Neighbouring pixels read different outputs: each of a 2x2 block its
    // own, the two of (x & 1) + (y & 1) = 1 alike in their scale.
    for (uint32_t y = 0; y + 1 < H; y += 2) {
        for (uint32_t x = 0; x + 1 < W; x += 2) {
            SCOPED_TRACE(testing::Message() << "block " << x << "," << y);
            const uint8_t *a = &want[(y * W + x) * 4], *d = &want[((y + 1) * W + x + 1) * 4];
            EXPECT_NE(a[3], d[3]); // alpha: 1/4 against 3/4 of 1
            EXPECT_NEAR(a[3], 64, 1);
            EXPECT_NEAR(d[3], 191, 1);
            EXPECT_NEAR(want[(y * W + x + 1) * 4 + 3], 128, 1);
        }
    }
    for (auto [vs, ps, what] : {std::tuple{vs_indexed, ps_plain, "outputs by index"},
                                std::tuple{vs_plain, ps_indexed, "inputs by index"},
                                std::tuple{vs_indexed, ps_indexed, "both"}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(draw(vs, ps), want);
    }
}

// A geometry shader reading its vertices' second range register by index
// passes on the colour times 2/4 (the range's first would be 1/4), which
// the pass-through pixel shader draws as it comes.
TEST_F(D3D11IndexRangeTest, AGeometryShaderReadsItsVerticesByIndex)
{
    if (!device) {
        GTEST_SKIP();
    }
    const std::vector<uint8_t> got = draw(vs_plain, ps_colour, gs),
                               whole = draw(vs_colour, ps_colour);
    ASSERT_EQ(got.size(), W * H * 4);
    ASSERT_EQ(whole.size(), W * H * 4);
    for (uint32_t i = 0; i < W * H * 4; i++) {
        SCOPED_TRACE(testing::Message() << "byte " << i);
        EXPECT_NEAR(got[i], whole[i] / 2.0, 1.0);
    }
}

// The lowered program reaches the compiler, not the guest's: its SPIR-V
// has no trace of the range (the compiler's own compile of the guest's
// container, which ignores it, gives other code).
TEST(D3D11IndexRangeCompile, TheLoweredProgramIsCompiled)
{
    for (const char *name :
         {"vs_index_range_outputs", "ps_index_range_inputs", "gs_index_range_inputs"}) {
        SCOPED_TRACE(name);
        const DxbcFixture &f = dxbc_fixture(name);
        zuvo_d3d::CompiledShader s;
        ASSERT_TRUE(
            zuvo_d3d::compile_shader(f.dxbc.data(), f.dxbc.size(), f.stage, nullptr, &s).ok());
        EXPECT_TRUE(s.program.index_ranges);
        std::vector<uint32_t> unchecked;
        ASSERT_TRUE(vkd3d_compile_unchecked(f.dxbc, &unchecked));
        EXPECT_NE(s.spirv, unchecked);
    }
}

// A program of many reads over a range of 32 registers would grow past
// the largest container when lowered: it is refused, nothing compiled.
TEST(D3D11IndexRangeCompile, AProgramThatWouldGrowPastTheLargestContainerIsRefused)
{
    using namespace dxbc_asm;
    std::vector<Element> in;
    std::vector<Tokens> code;
    static const char *const names[32] = {"T0",  "T1",  "T2",  "T3",  "T4",  "T5",  "T6",  "T7",
                                          "T8",  "T9",  "T10", "T11", "T12", "T13", "T14", "T15",
                                          "T16", "T17", "T18", "T19", "T20", "T21", "T22", "T23",
                                          "T24", "T25", "T26", "T27", "T28", "T29", "T30", "T31"};
    for (uint32_t r = 0; r < 32; r++) {
        in.push_back({names[r], 0, 0, 3, r, 0xf, 0xf});
        code.push_back(ins(98, {dst(INPUT, r)}, 1)); // dcl_input_ps constant v#
    }
    code.push_back(ins(91, {dst(INPUT, 0), raw({32})})); // dcl_indexrange v0 32
    code.push_back(ins(101, {dst(OUTPUT, 0)}));          // dcl_output o0
    code.push_back(ins(104, {raw({1})}));                // dcl_temps 1
    code.push_back(ins(54, {dst(TEMP, 0, 1), imm1(0)})); // mov r0.x, l(0)
    for (int n = 0; n < 9000; n++) {
        // mov o0, v[r0.x + 0]
        code.push_back(ins(54, {dst(OUTPUT, 0), raw({0x00d01e46, 0, 0x0010000a, 0})}));
    }
    code.push_back(ins(62));
    const std::vector<uint8_t> c =
        container(in, {{"SV_TARGET", 0, 0, 3, 0, 0xf, 0}}, program(ps_4_0, code));
    ASSERT_TRUE(
        zuvo_d3d::dxbc_validate(c.data(), c.size(), zuvo_d3d::ShaderStage::pixel, nullptr).ok());
    zuvo_d3d::CompiledShader s;
    zuvo_d3d::DxbcVerdict v =
        zuvo_d3d::compile_shader(c.data(), c.size(), zuvo_d3d::ShaderStage::pixel, nullptr, &s);
    EXPECT_EQ(v.reason, zuvo_d3d::DxbcReason::UNSUPPORTED_FEATURE);
    EXPECT_TRUE(s.spirv.empty());
}

} // namespace
