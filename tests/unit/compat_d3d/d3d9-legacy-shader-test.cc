// Legacy guest shaders on the layer's Direct3D 9 device: each stream the
// layer refuses as the guest sent it is created after normalisation, and
// the legacy shader step retries a refused creation with the normalised
// stream and keeps the result.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "d3d-test-util.h"
#include "hw/display/vmware_vga_d3d9_state.h"
#include "hw_display/renderer/d3d9-shader-cases.h"
#include "sm3-asm.h"

namespace
{

using namespace vmvga_shader_cases;

bool has_end(const Words &w)
{
    for (uint32_t t : w) {
        if (t == END) {
            return true;
        }
    }
    return false;
}

HRESULT create(IDirect3DDevice9 *device, const Words &tokens)
{
    IDirect3DVertexShader9 *vs = nullptr;
    HRESULT hr = device->CreateVertexShader(tokens.data(), &vs);
    if (vs) {
        vs->Release();
    }
    return hr;
}

TEST_F(D3D9Test, LegacyShadersAreCreatedAfterNormalisation)
{
    for (const Case &c : cases()) {
        ASSERT_EQ(c.stage, VMSVGA3D_D3D9_SHADER_STAGE_VERTEX) << c.what;
        // The layer reads a stream up to its end token; one without is
        // never handed to it as sent.
        if (has_end(c.src)) {
            EXPECT_EQ(create(device, c.src), c.layer_refuses_raw ? D3DERR_INVALIDCALL : D3D_OK)
                << c.what;
        }
        Words dst(c.src.size() + 64);
        uint32_t n = 0;
        ASSERT_TRUE(vmsvga3d_d3d9_normalize_legacy_shader_bytecode(
            c.stage, c.src.data(), uint32_t(c.src.size()),
            c.decls.empty() ? nullptr : c.decls.data(), uint32_t(c.decls.size()), dst.data(),
            uint32_t(dst.size()), &n))
            << c.what;
        dst.resize(n);
        EXPECT_EQ(create(device, dst), D3D_OK) << c.what;
    }
}

struct Layer {
    IDirect3DDevice9 *device;
    int creates = 0;
};

TEST_F(D3D9Test, LegacyShaderStepRetriesWithTheNormalisedStream)
{
    Layer layer{device};
    char *buf = nullptr;
    size_t len = 0;
    FILE *trace = open_memstream(&buf, &len);
    VMSVGA3DD3D9StateDevice d = {};
    d.opaque = &layer;
    d.trace = trace;
    d.shader_create = [](void *o, VMSVGA3DD3D9ShaderStage, const uint32_t *t, uint32_t,
                         uint32_t *hr) -> void * {
        Layer &l = *static_cast<Layer *>(o);
        ++l.creates;
        IDirect3DVertexShader9 *vs = nullptr;
        *hr = uint32_t(l.device->CreateVertexShader(t, &vs));
        return vs;
    };
    d.shader_bind = [](void *o, VMSVGA3DD3D9ShaderStage st, void *s) {
        IDirect3DDevice9 *dev = static_cast<Layer *>(o)->device;
        return st == VMSVGA3D_D3D9_SHADER_STAGE_VERTEX
                   ? dev->SetVertexShader(static_cast<IDirect3DVertexShader9 *>(s)) == D3D_OK
                   : dev->SetPixelShader(static_cast<IDirect3DPixelShader9 *>(s)) == D3D_OK;
    };
    d.shader_constants = [](void *o, VMSVGA3DD3D9ShaderConstTarget t, uint32_t first, uint32_t n,
                            const uint32_t *v) {
        IDirect3DDevice9 *dev = static_cast<Layer *>(o)->device;
        return t == VMSVGA3D_D3D9_CONST_TARGET_VS_FLOAT &&
               dev->SetVertexShaderConstantF(first, reinterpret_cast<const float *>(v), n) ==
                   D3D_OK;
    };

    auto ctx = std::make_unique<VMSVGA3DContext>();
    ctx->cid = 2;
    ctx->bound_shader[1] = 0xFFFFFFFF;
    // vs_1_1 writing its position from v0, read without a dcl.
    Words code = {0xFFFE0101, MOV, O_POS, v(0), END};
    VMSVGA3DShader sh;
    sh.shid = 6;
    sh.bytecode = code.data();
    sh.bytecode_size = uint32_t(code.size() * 4);
    ctx->shader[0][6] = &sh;
    ctx->bound_shader[0] = 6;
    ctx->legacy_shader_dirty = 1;
    for (uint32_t reg : {0u, 1u, 2u, 3u, 8u, 9u}) {
        ctx->shader_float[0][reg].valid = true;
        ctx->legacy_shader_float_dirty[0][0] |= uint64_t(1) << reg;
    }
    ctx->shader_float[0][1].values[0] = 0x3F800000; // 1.0
    ctx->shader_float[0][9].values[3] = 0x40000000; // 2.0
    ctx->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    SVGA3dVertexDecl pos = vdecl(0, 0);
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, ctx.get(), false, &pos, 1));
    fflush(trace);
    std::string text(buf, len);
    EXPECT_EQ(layer.creates, 2);
    EXPECT_EQ(
        text.rfind(
            "VMVGA-D3D9-SHADER normalized cid=2 shid=6 stage=1 raw_hr=0x8876086c src_dwords=5 "
            "dst_dwords=8\n",
            0),
        0u)
        << text;
    IDirect3DVertexShader9 *bound = nullptr;
    ASSERT_EQ(device->GetVertexShader(&bound), D3D_OK);
    EXPECT_EQ(static_cast<void *>(bound), sh.d3d9_native_shader);
    if (bound) {
        bound->Release();
    }
    float c[4] = {};
    ASSERT_EQ(device->GetVertexShaderConstantF(1, c, 1), D3D_OK);
    EXPECT_EQ(c[0], 1.0f);
    ASSERT_EQ(device->GetVertexShaderConstantF(9, c, 1), D3D_OK);
    EXPECT_EQ(c[3], 2.0f);

    // The kept shader is bound again without another creation.
    ctx->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    ctx->legacy_shader_dirty = 1;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, ctx.get(), false, &pos, 1));
    EXPECT_EQ(layer.creates, 2);

    // A guest stream without an end token, in a buffer of exactly its
    // words: the layer, which reads to the end token, is handed only the
    // normalised stream.
    Words unended = {0xFFFE0101, DCL, dcl_usage(0), 0x900F0000, MOV, O_POS, v(0)};
    VMSVGA3DShader open_sh;
    open_sh.shid = 7;
    open_sh.bytecode = unended.data();
    open_sh.bytecode_size = uint32_t(unended.size() * 4);
    ctx->shader[0][7] = &open_sh;
    ctx->bound_shader[0] = 7;
    ctx->legacy_pipeline_dirty = VMSVGA3D_LEGACY_DIRTY_SHADERS;
    ctx->legacy_shader_dirty = 1;
    ASSERT_TRUE(vmsvga3d_d3d9_apply_shaders(&d, ctx.get(), false, &pos, 1));
    EXPECT_EQ(layer.creates, 3);
    ASSERT_NE(open_sh.d3d9_native_shader, nullptr);

    device->SetVertexShader(nullptr);
    for (VMSVGA3DShader *kept : {&sh, &open_sh}) {
        static_cast<IDirect3DVertexShader9 *>(kept->d3d9_native_shader)->Release();
        kept->d3d9_native_shader = nullptr;
        kept->bytecode = nullptr;
    }
    fclose(trace);
    free(buf);
}

// What the pixel program of a twin comparison shows of the vertex
// program's outputs.
enum class Shows { constant, colour, coordinates, colour_and_coordinates };

// The hand-normalised twin of a guest stream: what the guest's program
// means, written by hand for the runtime the layer implements (vs_2_0,
// every input declared, at registers of its own choosing), with the
// vertex layout both are drawn with (FLOAT4 elements of these usages, in
// order) and what is looked at.
struct Twin {
    const char *what; // the case's name
    sm3_asm::Tokens vs;
    std::vector<std::pair<uint8_t, uint8_t>> layout; // usage, usage index
    Shows shows;
    bool fog;
};

// The vertex layout of the sixteen-input stream: every semantic the older
// runtime gives an input register, the position first and the rest out of
// register order.
constexpr uint32_t sixteen_order[16] = {0, 7, 12, 3, 15, 9, 1, 5, 14, 2, 10, 6, 13, 4, 11, 8};

std::vector<std::pair<uint8_t, uint8_t>> sixteen_layout()
{
    std::vector<std::pair<uint8_t, uint8_t>> l;
    for (uint32_t r : sixteen_order) {
        l.push_back({uint8_t(d3d8_semantics[r][0]), uint8_t(d3d8_semantics[r][1])});
    }
    return l;
}

// Its twin: vs_2_0 declaring each layout element at the register of its
// place in the layout, each weighted by the constant the guest gives the
// register of that semantic.
sm3_asm::Tokens sixteen_twin()
{
    using namespace sm3_asm;
    const Words guest = sixteen_inputs(false);
    Tokens t = {vs(2, 0)};
    for (uint32_t p = 0; p < 16; ++p) {
        const uint32_t r = sixteen_order[p];
        t = sm3_asm::cat({t, op(true, 31, {usage(d3d8_semantics[r][0], d3d8_semantics[r][1]),
                                           dst(V, p)})});
    }
    // The guest's def instructions, as they are, with their lengths.
    for (uint32_t r = 0; r < 16; ++r) {
        const uint32_t *d = &guest[1 + 6 * r];
        t = sm3_asm::cat({t, op(true, 81, {d[1], d[2], d[3], d[4], d[5]})});
    }
    // The same sum in the guest's order: register r is at place p.
    for (uint32_t r = 0; r < 16; ++r) {
        uint32_t p = 0;
        while (sixteen_order[p] != r) {
            ++p;
        }
        t = sm3_asm::cat({t, r == 0 ? op(true, 5, {dst(R, 0), src(V, p), src(C, 0)})
                                    : op(true, 4, {dst(R, 0), src(V, p), src(C, r), src(R, 0)})});
    }
    return sm3_asm::cat({t, op(true, 1, {dst(RASTOUT, 0), src(V, 0)}),
                         op(true, 1, {dst(OUT, 0), src(R, 0)}), {end_token}});
}

std::vector<Twin> twins()
{
    using namespace sm3_asm;
    auto dcl = [](uint32_t u, uint32_t index, uint32_t r) {
        return op(true, 31, {usage(u, index), dst(V, r)});
    };
    auto mov = [](uint32_t d, uint32_t s) { return op(true, 1, {d, s}); };
    const uint32_t opos = dst(RASTOUT, 0), od0 = dst(ATTROUT, 0), ot0 = dst(OUT, 0);
    const Tokens position_only = sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), mov(opos, src(V, 0)), {end_token}});
    const std::pair<uint8_t, uint8_t> POS0 = {0, 0};
    return {
        {"1.0 vertex shader raised to 1.1", position_only, {POS0}, Shows::constant, false},
        {"undeclared inputs take the older runtime's semantics (score 3 against 1)",
         sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), dcl(3, 0, 1), dcl(5, 0, 2), mov(opos, src(V, 0)),
              mov(od0, src(V, 1)), mov(ot0, src(V, 2)), {end_token}}),
         {POS0, {3, 0}, {5, 0}},
         Shows::colour_and_coordinates,
         false},
        {"undeclared inputs take the texcoord convention (score 3 against 1)",
         sm3_asm::cat({{vs(2, 0)}, dcl(5, 0, 0), dcl(5, 3, 1), dcl(5, 7, 2), mov(opos, src(V, 0)),
              mov(od0, src(V, 1)), mov(ot0, src(V, 2)), {end_token}}),
         {{5, 0}, {5, 3}, {5, 7}},
         Shows::colour_and_coordinates,
         false},
        {"undeclared inputs without a vertex layout",
         sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), dcl(10, 0, 1), mov(opos, src(V, 0)), mov(od0, src(V, 1)),
              {end_token}}),
         {POS0, {10, 0}},
         Shows::colour,
         false},
        // The fog factor is a scalar: one component written from one read.
        {"oFog written through a partial mask",
         sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), mov(opos, src(V, 0)),
              mov(dst(RASTOUT, 1, 0x1), src(V, 0, 0x00)), {end_token}}),
         {POS0},
         Shows::constant,
         true},
        {"oFog from a product keeps replicate swizzles",
         sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), mov(opos, src(V, 0)),
              op(true, 5, {dst(RASTOUT, 1, 0x1), src(V, 0, 0xFF), src(V, 0, 0x55)}),
              {end_token}}),
         {POS0},
         Shows::constant,
         true},
        {"rcp of a full swizzle reads .w",
         sm3_asm::cat({{vs(2, 0)}, dcl(0, 0, 0), mov(opos, src(V, 0)),
              op(true, 6, {dst(R, 1), src(V, 0, 0xFF)}), mov(ot0, src(R, 1)), {end_token}}),
         {POS0},
         Shows::coordinates,
         false},
        {"1.x length fields cleared", position_only, {POS0}, Shows::constant, false},
        {"all sixteen undeclared inputs take the older runtime's semantics", sixteen_twin(),
         sixteen_layout(), Shows::coordinates, false},
        {"a missing end token is appended", position_only, {POS0}, Shows::constant, false},
    };
}

sm3_asm::Tokens pixel_program(Shows shows)
{
    using namespace sm3_asm;
    const Tokens dcl_v0 = op(true, 31, {0x80000000u, dst(V, 0)});
    const Tokens dcl_t0 = op(true, 31, {0x80000000u, dst(T, 0)});
    switch (shows) {
    case Shows::constant:
        return sm3_asm::cat({{ps(2, 0)}, op(true, 1, {dst(OC, 0), src(C, 0)}), {end_token}});
    case Shows::colour:
        return sm3_asm::cat({{ps(2, 0)}, dcl_v0, op(true, 1, {dst(OC, 0), src(V, 0)}), {end_token}});
    case Shows::coordinates:
        return sm3_asm::cat({{ps(2, 0)}, dcl_t0, op(true, 1, {dst(OC, 0), src(T, 0)}), {end_token}});
    case Shows::colour_and_coordinates:
        break;
    }
    return sm3_asm::cat({{ps(2, 0)}, dcl_v0, dcl_t0, op(true, 2, {dst(R, 0), src(V, 0), src(T, 0)}),
                op(true, 1, {dst(OC, 0), src(R, 0)}), {end_token}});
}

class D3D9LegacyTwinTest : public D3D9Test
{
  protected:
    static constexpr uint32_t W = 24, H = 24;

    // One triangle list of three vertices drawn with TOKENS and the pixel
    // program of SHOWS over a cleared float target; its pixels, or an
    // empty vector when the layer refused the vertex program.
    std::vector<uint8_t> draw(const sm3_asm::Tokens &tokens, const Twin &t)
    {
        std::vector<D3DVERTEXELEMENT9> elements;
        for (size_t k = 0; k < t.layout.size(); ++k) {
            elements.push_back({0, WORD(16 * k), 3, 0, t.layout[k].first, t.layout[k].second});
        }
        elements.push_back({0xff, 0, 17, 0, 0, 0});
        // Element 0 places the triangle; every other element of every
        // vertex holds values of its own.
        const uint32_t stride = uint32_t(16 * t.layout.size());
        std::vector<float> vertices(3 * stride / 4);
        const float corners[3][4] = {{-0.9f, -0.8f, 0.5f, 1}, {0.85f, -0.9f, 0.25f, 1},
                                     {-0.1f, 0.95f, 0.75f, 1}};
        for (uint32_t i = 0; i < 3; ++i) {
            float *v = &vertices[i * stride / 4];
            memcpy(v, corners[i], 16);
            for (uint32_t k = 1; k < t.layout.size(); ++k) {
                float *e = v + 4 * k;
                e[0] = 0.1f * k + 0.3f * i;
                e[1] = 0.7f - 0.15f * k - 0.2f * i;
                e[2] = 0.05f * k * (i + 1);
                e[3] = 1.0f - 0.25f * i;
            }
        }
        IDirect3DVertexDeclaration9 *decl = nullptr;
        IDirect3DVertexShader9 *vs = nullptr;
        IDirect3DPixelShader9 *ps = nullptr;
        std::vector<uint8_t> px;
        const sm3_asm::Tokens pixel = pixel_program(t.shows);
        EXPECT_EQ(device->CreateVertexDeclaration(elements.data(), &decl), D3D_OK);
        EXPECT_EQ(device->CreatePixelShader(pixel.data(), &ps), D3D_OK);
        if (decl && ps && device->CreateVertexShader(tokens.data(), &vs) == D3D_OK) {
            const float c0[4] = {0.2f, 0.9f, 0.45f, 1};
            device->SetPixelShaderConstantF(0, c0, 1);
            device->SetVertexDeclaration(decl);
            device->SetVertexShader(vs);
            device->SetPixelShader(ps);
            device->SetRenderState(D3DRENDERSTATETYPE(22), 1);  // CULLMODE NONE
            device->SetRenderState(D3DRENDERSTATETYPE(28), t.fog); // FOGENABLE
            device->SetRenderState(D3DRENDERSTATETYPE(34), 0x00C02080); // FOGCOLOR
            EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x10203040, 1, 0), D3D_OK);
            EXPECT_EQ(device->DrawPrimitiveUP(D3DPRIMITIVETYPE(4), 1, vertices.data(), stride),
                      D3D_OK);
            px = read_target(rt, D3DFMT_A32B32G32R32F, W, H);
            device->SetVertexShader(nullptr);
            device->SetPixelShader(nullptr);
            device->SetVertexDeclaration(nullptr);
        }
        for (IUnknown *o : std::initializer_list<IUnknown *>{vs, ps, decl}) {
            if (o) {
                o->Release();
            }
        }
        return px;
    }

    void SetUp() override
    {
        D3D9Test::SetUp();
        ASSERT_EQ(device->CreateRenderTarget(W, H, D3DFMT_A32B32G32R32F, D3DMULTISAMPLE_NONE, 0,
                                             FALSE, &rt, nullptr),
                  D3D_OK);
        ASSERT_EQ(device->SetRenderTarget(0, rt), D3D_OK);
    }
    void TearDown() override
    {
        if (rt) {
            device->SetRenderTarget(0, nullptr);
            rt->Release();
        }
        D3D9Test::TearDown();
    }

    IDirect3DSurface9 *rt = nullptr;
};

// Each normalised guest stream, accepted by the layer, draws exactly the
// pixels of its hand-normalised twin: the same inputs reach the same
// outputs, the fog factor included.
TEST_F(D3D9LegacyTwinTest, NormalisedStreamsDrawLikeTheirHandNormalisedTwins)
{
    const std::vector<Twin> all = twins();
    ASSERT_EQ(all.size(), cases().size());
    for (size_t n = 0; n < all.size(); ++n) {
        const Case &c = cases()[n];
        const Twin &t = all[n];
        ASSERT_STREQ(c.what, t.what);
        SCOPED_TRACE(c.what);
        Words norm(c.src.size() + 64);
        uint32_t words = 0;
        ASSERT_TRUE(vmsvga3d_d3d9_normalize_legacy_shader_bytecode(
            c.stage, c.src.data(), uint32_t(c.src.size()),
            c.decls.empty() ? nullptr : c.decls.data(), uint32_t(c.decls.size()), norm.data(),
            uint32_t(norm.size()), &words));
        norm.resize(words);
        const std::vector<uint8_t> got = draw(norm, t);
        const std::vector<uint8_t> want = draw(t.vs, t);
        ASSERT_FALSE(got.empty()) << "the layer refused the normalised stream";
        ASSERT_FALSE(want.empty()) << "the layer refused the twin";
        // The triangle covers part of the target and the rest keeps the
        // clear colour, so an empty or a whole-target draw cannot match.
        const float bg[4] = {0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f, 0x10 / 255.0f};
        size_t covered = 0, differing = 0;
        for (size_t i = 0; i + 16 <= want.size(); i += 16) {
            float a[4], b[4];
            memcpy(a, &got[i], 16);
            memcpy(b, &want[i], 16);
            covered += memcmp(b, bg, 16) != 0;
            differing += memcmp(a, b, 16) != 0;
        }
        EXPECT_GT(covered, size_t(W * H / 4));
        EXPECT_LT(covered, size_t(W * H));
        EXPECT_EQ(differing, 0u) << "pixels differing from the twin's";
        if (t.fog) {
            // The fog factor shows: without fog the twin draws otherwise.
            Twin clear_air = t;
            clear_air.fog = false;
            EXPECT_NE(draw(t.vs, clear_air), want);
        }
    }
}

} // namespace
