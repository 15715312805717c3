// The Direct3D 9 layer on lavapipe: a frame of 2,000 fixed-function draws
// of 100 small lit, textured triangles each at 1024 x 768 (two lights, one
// texture stage), the blend state and the texture factor changing every
// 10 draws, once the layer's caches are warm.  Also: the cost of one SM2
// shader's way to SPIR-V (token check, up-conversion, compile) and of one
// fixed-function state-key miss (program generation, check, up-conversion,
// compile).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/d3d/d3d9-draw.h"
#include "compat/d3d/d3d9-fixed.h"
#include "compat/d3d/shaders.h"
#include "compat/d3d/sm3-to-sm4.h"
#include "compat/d3d/sm3-validate.h"
#include "compat/win32/d3d9.h"
#include "compat/win32/window.h"

namespace
{

constexpr uint32_t W = 1024, H = 768, draws = 2000, triangles = 100, per_state = 10;

// Every run on lavapipe, whatever the machine has.
struct Pin {
    Pin()
    {
        setenv("VK_ICD_FILENAMES", ZUVO_BENCH_LVP_ICD, 1);
        setenv("VK_DRIVER_FILES", ZUVO_BENCH_LVP_ICD, 1);
    }
};
Pin pin;

struct Vertex {
    float pos[3];
    float normal[3];
    float uv[2];
};
constexpr DWORD fvf = 0x002 | 0x010 | 0x100; // XYZ, NORMAL, TEX1

// 100 triangles of about 24 x 24 pixels spread over the target.
std::vector<Vertex> scene()
{
    std::vector<Vertex> v;
    for (uint32_t t = 0; t < triangles; t++) {
        float x = -0.95f + 1.9f * float(t % 10) / 10, y = -0.95f + 1.9f * float(t / 10) / 10;
        const float dx = 48.0f / W, dy = 48.0f / H;
        v.push_back({{x, y, 0.5f}, {0, 0, -1}, {0, 0}});
        v.push_back({{x, y + dy, 0.5f}, {0.3f, 0, -1}, {0, 1}});
        v.push_back({{x + dx, y, 0.5f}, {0, 0.3f, -1}, {1, 0}});
    }
    return v;
}

class Scene
{
  public:
    bool open()
    {
        window_ = CreateWindowExA(0, "STATIC", "bench", WS_POPUP | WS_DISABLED, 0, 0, W, H, nullptr,
                                  nullptr, GetModuleHandleA(nullptr), nullptr);
        d3d9_ = Direct3DCreate9(D3D_SDK_VERSION);
        if (!window_ || !d3d9_) {
            return false;
        }
        D3DPRESENT_PARAMETERS pp = {};
        pp.BackBufferWidth = W;
        pp.BackBufferHeight = H;
        pp.BackBufferFormat = D3DFMT_X8R8G8B8;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.hDeviceWindow = window_;
        pp.Windowed = TRUE;
        if (d3d9_->CreateDevice(0, D3DDEVTYPE_HAL, window_, D3DCREATE_HARDWARE_VERTEXPROCESSING,
                                &pp, &device_) != D3D_OK) {
            return false;
        }
        const std::vector<Vertex> v = scene();
        void *p = nullptr;
        if (device_->CreateVertexBuffer(UINT(v.size() * sizeof(Vertex)), 0, fvf, D3DPOOL_DEFAULT,
                                        &vb_, nullptr) != D3D_OK ||
            vb_->Lock(0, 0, &p, 0) != D3D_OK) {
            return false;
        }
        memcpy(p, v.data(), v.size() * sizeof(Vertex));
        vb_->Unlock();
        D3DLOCKED_RECT lr = {};
        if (device_->CreateTexture(64, 64, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture_,
                                   nullptr) != D3D_OK ||
            texture_->LockRect(0, &lr, nullptr, 0) != D3D_OK) {
            return false;
        }
        for (uint32_t y = 0; y < 64; y++) {
            for (uint32_t x = 0; x < 64; x++) {
                reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch)[x] =
                    0xff000000u | (x * 4) << 16 | (y * 4) << 8 | ((x ^ y) * 4);
            }
        }
        texture_->UnlockRect(0);
        if (device_->CreateQuery(D3DQUERYTYPE_EVENT, &done_) != D3D_OK) {
            return false;
        }
        device_->SetFVF(fvf);
        device_->SetStreamSource(0, vb_, 0, sizeof(Vertex));
        device_->SetTexture(0, texture_);
        device_->SetRenderState(22, 1); // CULLMODE NONE
        D3DMATERIAL9 m = {{0.8f, 0.8f, 0.8f, 1}, {0.2f, 0.2f, 0.2f, 1}, {}, {}, 0};
        device_->SetMaterial(&m);
        for (DWORD i = 0; i < 2; i++) {
            D3DLIGHT9 l = {};
            l.Type = 3; // directional
            l.Diffuse = {0.6f, 0.5f + 0.2f * float(i), 0.4f, 1};
            l.Direction = {0.3f - 0.6f * float(i), 0.2f, 1};
            device_->SetLight(i, &l);
            device_->LightEnable(i, TRUE);
        }
        device_->SetTextureStageState(0, 1, 4); // MODULATE
        device_->SetTextureStageState(0, 2, 2); // TEXTURE
        device_->SetTextureStageState(0, 3, 0); // DIFFUSE
        device_->SetRenderState(19, 2);         // SRCBLEND ONE
        device_->SetRenderState(20, 2);         // DESTBLEND ONE
        return true;
    }
    ~Scene()
    {
        if (done_) {
            done_->Release();
        }
        if (texture_) {
            texture_->Release();
        }
        if (vb_) {
            vb_->Release();
        }
        if (device_) {
            device_->Release();
        }
        if (d3d9_) {
            d3d9_->Release();
        }
        if (window_) {
            DestroyWindow(window_);
        }
    }
    // One frame, waited for.  False when a draw is refused.
    bool frame()
    {
        device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1, 0);
        device_->BeginScene();
        bool ok = true;
        for (uint32_t d = 0; d < draws; d++) {
            if (d % per_state == 0) {
                const uint32_t k = d / per_state;
                device_->SetRenderState(27, k & 1);                     // ALPHABLENDENABLE
                device_->SetRenderState(60, 0xff000000u | k * 0x10203); // TEXTUREFACTOR
            }
            ok = ok && device_->DrawPrimitive(4, 0, triangles) == D3D_OK;
        }
        device_->EndScene();
        done_->Issue(D3DISSUE_END);
        while (done_->GetData(nullptr, 0, D3DGETDATA_FLUSH) == S_FALSE) {
        }
        return ok;
    }

  private:
    HWND window_ = nullptr;
    IDirect3D9 *d3d9_ = nullptr;
    IDirect3DDevice9 *device_ = nullptr;
    IDirect3DVertexBuffer9 *vb_ = nullptr;
    IDirect3DTexture9 *texture_ = nullptr;
    IDirect3DQuery9 *done_ = nullptr;
};

void BM_LayerFixedFunctionFrame(benchmark::State &state)
{
    Scene s;
    if (!s.open() || !s.frame()) { // the caches warm
        state.SkipWithError("no Direct3D 9 device, or a refused draw");
        return;
    }
    for (auto _ : state) {
        s.frame();
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayerFixedFunctionFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// ps_2_0: dcl t0 / dcl_2d s0 / def c1 / texld r0, t0, s0 / mad r0, r0, c0, c1 /
// mul r0.xyz, r0, v0 / mov oC0, r0
std::vector<uint32_t> sm2_program()
{
    auto reg = [](uint32_t type, uint32_t index) {
        return 0x80000000u | (type & 7) << 28 | (type & 0x18) << 8 | index;
    };
    auto dst = [&](uint32_t type, uint32_t index, uint32_t mask = 0xf) {
        return reg(type, index) | mask << 16;
    };
    auto src = [&](uint32_t type, uint32_t index) { return reg(type, index) | 0xe4u << 16; };
    auto op = [](uint32_t opcode, uint32_t n) { return opcode | n << 24; };
    const uint32_t half = 0x3f000000;
    return {0xffff0200u, op(31, 2),  0x80000000u,    dst(3, 0), op(31, 2), 0x80000000u | 2u << 27,
            dst(10, 0),  op(31, 2),  0x80000000u,    dst(1, 0), op(81, 5), dst(2, 1),
            half,        half,       half,           0,         op(66, 3), dst(0, 0),
            src(3, 0),   src(10, 0), op(4, 4),       dst(0, 0), src(0, 0), src(2, 0),
            src(2, 1),   op(5, 3),   dst(0, 0, 0x7), src(0, 0), src(1, 0), op(1, 2),
            dst(8, 0),   src(0, 0),  0x0000ffffu};
}

void BM_Sm2ShaderToSpirv(benchmark::State &state)
{
    const std::vector<uint32_t> tokens = sm2_program();
    for (auto _ : state) {
        zuvo_d3d::Sm3Program p;
        zuvo_d3d::Sm4Conversion c;
        zuvo_d3d::CompiledShader cs;
        if (!zuvo_d3d::sm3_validate(tokens, &p).ok() || !zuvo_d3d::sm3_to_sm4(tokens, p, &c) ||
            !zuvo_d3d::compile_shader(c.container.data(), c.container.size(),
                                      zuvo_d3d::ShaderStage::pixel, nullptr, &cs)
                 .ok()) {
            state.SkipWithError("the program was refused");
            break;
        }
    }
}
BENCHMARK(BM_Sm2ShaderToSpirv)->Unit(benchmark::kMicrosecond);

// A state key the cache has not seen: both programs generated for two
// lights and one texture stage, then checked, up-converted and compiled.
void BM_FixedFunctionKeyMiss(benchmark::State &state)
{
    zuvo_d3d::DeviceState9 s;
    zuvo_d3d::d3d9_default_state(&s, false);
    s.viewport = {0, 0, W, H, 0, 1};
    s.lights.resize(2);
    for (auto &l : s.lights) {
        l.light.Type = 3;
        l.light.Direction = {0, 0, 1};
        l.set = l.enabled = true;
    }
    std::vector<D3DVERTEXELEMENT9> decl;
    const char *why = nullptr;
    if (!zuvo_d3d::d3d9_fvf_declaration(fvf, &decl, &why)) {
        state.SkipWithError(why);
        return;
    }
    zuvo_d3d::D3D9BoundTexture textures[zuvo_d3d::d3d9_samplers];
    for (auto _ : state) {
        auto ff = std::make_unique<zuvo_d3d::D3D9FixedPrograms>();
        std::string reason;
        if (!zuvo_d3d::d3d9_fixed_function(s, decl, textures, true, true, ff.get(), &reason)) {
            state.SkipWithError(reason.c_str());
            break;
        }
        for (const std::vector<uint32_t> *t : {&ff->vs, &ff->ps}) {
            zuvo_d3d::Sm3Program p;
            if (!zuvo_d3d::sm3_validate(*t, &p).ok()) {
                state.SkipWithError("a generated program was refused");
                return;
            }
            zuvo_d3d::D3D9Program program(*t, p);
            if (!program.variant(nullptr)) {
                state.SkipWithError("a generated program did not compile");
                return;
            }
        }
    }
}
BENCHMARK(BM_FixedFunctionKeyMiss)->Unit(benchmark::kMicrosecond);

} // namespace
