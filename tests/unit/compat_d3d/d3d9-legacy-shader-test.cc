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
#include "hw_display/vmvga-d3d9-shader-cases.h"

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

    device->SetVertexShader(nullptr);
    static_cast<IDirect3DVertexShader9 *>(sh.d3d9_native_shader)->Release();
    sh.d3d9_native_shader = nullptr;
    sh.bytecode = nullptr;
    fclose(trace);
    free(buf);
}

} // namespace
