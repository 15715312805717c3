// Direct3D 9 device operations of the real renderer: render-target binding
// through the target cache, shader constants with their register limits,
// and the draw path's stream, index and declaration bindings (each skipped
// when the binding cache already holds it; a stream's offset moves with
// its vertex-buffer ring), the vertex-declaration cache, scenes and draws. Every operation answers
// false without a call when the renderer is not ready, a required pointer is missing or the method
// is absent.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/perf-stat.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace
{

// Methods are called as plain functions, so the interface pointer goes in explicitly as the first
// argument. Each signature has to match its device method in argument order and width, because
// nothing checks the pointer's type once it is fetched.
typedef HRESULT (*SetRenderTargetFn)(void *self, DWORD index, IDirect3DSurface9 *surface);
// One type serves the float, integer and boolean setters of both shader stages, which is why the
// values are untyped. COUNT is in registers, not in words.
typedef HRESULT (*SetConstantsFn)(void *self, UINT start, const void *values, UINT count);
typedef HRESULT (*SetStreamSourceFn)(void *self, UINT stream, IDirect3DVertexBuffer9 *buffer,
                                     UINT offset, UINT stride);
typedef HRESULT (*SetStreamSourceFreqFn)(void *self, UINT stream, UINT setting);
typedef HRESULT (*SetIndicesFn)(void *self, IDirect3DIndexBuffer9 *buffer);
typedef HRESULT (*CreateVertexDeclarationFn)(void *self, const D3DVERTEXELEMENT9 *elements,
                                             IDirect3DVertexDeclaration9 **declaration);
typedef HRESULT (*SetVertexDeclarationFn)(void *self, IDirect3DVertexDeclaration9 *declaration);
typedef HRESULT (*SceneFn)(void *self);
typedef HRESULT (*DrawPrimitiveFn)(void *self, D3DPRIMITIVETYPE type, UINT start_vertex,
                                   UINT primitive_count);
typedef HRESULT (*DrawIndexedPrimitiveFn)(void *self, D3DPRIMITIVETYPE type, INT base_vertex,
                                          UINT min_vertex, UINT num_vertices, UINT start_index,
                                          UINT primitive_count);

// Equal size lets the creation path hand the caller's array to Direct3D through a cast, with no
// conversion per element.
static_assert(sizeof(VMSVGA3DD3D9VertexElement) == sizeof(D3DVERTEXELEMENT9),
              "a vertex element is laid out as D3DVERTEXELEMENT9");

// Counts the end marker too, so a list may hold at most 32 real elements.
constexpr uint32_t kMaxElements = 33;
// The cache starts again once it holds more declarations than this.
constexpr size_t kMaxDeclarations = 255;

// The element list up to and including its end marker, as bytes.
struct DeclKey {
    // Raw bytes, zeros included, so two lists are equal only if they match element for element in
    // the same order. Two elements and the marker, at 8 bytes each, make a 24-byte key.
    std::string bytes;
    bool operator==(const DeclKey &o) const { return bytes == o.bytes; }
};

// FNV-1a over the key's bytes, with the element count mixed into the seed. Unsigned arithmetic
// wraps by design. Collisions cost only time, as the table still compares the full bytes.
struct DeclKeyHash {
    size_t operator()(const DeclKey &k) const
    {
        uint32_t count = uint32_t(k.bytes.size() / sizeof(VMSVGA3DD3D9VertexElement));
        uint32_t h = 2166136261u ^ count;
        for (unsigned char c : k.bytes) {
            h = (h ^ c) * 16777619u;
        }
        return h;
    }
};

// The key of ELEMENTS; false without an end marker among the first 33.
bool decl_key(const VMSVGA3DD3D9VertexElement *elements, DeclKey *key)
{
    // The scan stops at the marker and reads nothing behind it, so a shorter array is fine as long
    // as it is terminated. A marker at index 2 gives a key of 3 elements. KEY is left untouched on
    // failure.
    for (uint32_t i = 0; i < kMaxElements; i++) {
        if (elements[i].stream == 0xFF) {
            key->bytes.assign(reinterpret_cast<const char *>(elements),
                              (i + 1) * sizeof(VMSVGA3DD3D9VertexElement));
            return true;
        }
    }
    return false;
}

} // namespace

struct vmsvga3d_dxvk_vertex_decl_cache_s {
    // Each entry owns one reference to its declaration.
    std::unordered_map<DeclKey, void *, DeclKeyHash> table;
    // The most recent lookup, kept so that a run of draws with one layout skips hashing. The
    // pointer is borrowed from the table and holds no reference of its own, so it must never
    // outlive the entry.
    DeclKey last_key;
    void *last = nullptr;

    void clear()
    {
        // References are given back before the table is emptied, since the map holds bare pointers
        // and would drop them without a release. The shortcut is reset as well, or it would go on
        // returning a released declaration.
        for (auto &e : table) {
            vmsvga3d_dxvk_release(&e.second);
        }
        table.clear();
        last = nullptr;
        last_key.bytes.clear();
    }
};

namespace
{

typedef HRESULT (*SetDepthStencilFn)(void *self, IDirect3DSurface9 *surface);
typedef HRESULT (*SetTextureFn)(void *self, DWORD stage, IDirect3DBaseTexture9 *texture);
typedef HRESULT (*SetRenderStateFn)(void *self, D3DRENDERSTATETYPE state, DWORD value);

// One entry of the target cache: the host surface and level bound, and
// whether they are known (null for a slot the cache does not keep).
struct TargetSlot {
    VMSVGA3DDxvkSurface **surface;
    uint32_t *level;
    bool *valid;
};

// Binds level LEVEL of SURFACE (or nothing) through SET unless SLOT
// already holds it; SLOT records the outcome.
template <typename Set>
bool bind_target(VMSVGA3DDxvkSurface *surface, uint32_t level, const TargetSlot *slot, Set set)
{
    // The match is on the surface pointer and level, not on the Direct3D surface behind them.
    // Nothing is acquired on this path, so there is nothing to release.
    if (slot && *slot->valid && *slot->surface == surface && *slot->level == level) {
        return true;
    }
    IDirect3DSurface9 *target = nullptr;
    // A null SURFACE skips the acquire and leaves the target null, which asks the device to
    // unbind. If the acquire fails the device is not called, but the slot is marked unknown so
    // that the next request goes through in full.
    if (surface && !vmsvga3d_dxvk_surface_level_acquire(surface, false, level, &target)) {
        if (slot) {
            *slot->valid = false;
        }
        return false;
    }
    // The reference from the acquire is needed only for the duration of the call. Direct3D 9 holds
    // its own on a bound target, so ours is dropped whether or not the call worked.
    bool ok = vmsvga3d_dxvk_succeeded(set(target));
    void *object = target;
    vmsvga3d_dxvk_release(&object);
    // After a failed call the slot is unknown rather than unchanged, so the same request is tried
    // again instead of being answered from the cache.
    if (slot) {
        *slot->surface = ok ? surface : nullptr;
        *slot->level = ok ? level : 0;
        *slot->valid = ok;
    }
    return ok;
}

} // namespace

bool vmsvga3d_dxvk_set_render_target(VMSVGA3DDxvk *dxvk, uint32_t index,
                                     VMSVGA3DDxvkSurface *surface, uint32_t level)
{
    SetRenderTargetFn set = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetRenderTarget)) {
        return false;
    }
    // Indices past the cache's 8 are passed through every time.
    TargetSlot slot = {};
    // The slot points straight into the renderer's arrays, so the outcome recorded by the bind
    // lands there. Index 7 is the last one kept; index 8 gets no slot and reaches the device on
    // each call.
    if (index < 8) {
        slot = {&dxvk->d3d9_bound_render_target[index],
                &dxvk->d3d9_bound_render_target_level[index],
                &dxvk->d3d9_bound_render_target_valid[index]};
    }
    return bind_target(surface, level, index < 8 ? &slot : nullptr,
                       [&](IDirect3DSurface9 *t) { return set(dxvk->d3d9_device, index, t); });
}

bool vmsvga3d_dxvk_set_depth_stencil(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface,
                                     uint32_t level)
{
    SetDepthStencilFn set = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetDepthStencilSurface)) {
        return false;
    }
    // There is a single depth-stencil binding, so it has a slot in every case. A null surface
    // unbinds it and is remembered like any other binding.
    const TargetSlot slot = {&dxvk->d3d9_bound_depth_stencil, &dxvk->d3d9_bound_depth_stencil_level,
                             &dxvk->d3d9_bound_depth_stencil_valid};
    return bind_target(surface, level, &slot,
                       [&](IDirect3DSurface9 *t) { return set(dxvk->d3d9_device, t); });
}

// No binding cache is consulted here, so each valid request reaches the device. A null surface
// clears the stage.
bool vmsvga3d_dxvk_set_texture(VMSVGA3DDxvk *dxvk, uint32_t stage, VMSVGA3DDxvkSurface *surface)
{
    SetTextureFn set = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetTexture)) {
        return false;
    }
    void *texture = nullptr;
    if (surface) {
        // The resource is stored untyped and is cast to a base texture below, so its recorded type
        // must be one of the three texture kinds. A vertex or index buffer passing here would be
        // called through the wrong interface.
        if (!surface->d3d9_resident || !surface->d3d9_resource ||
            (surface->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE &&
             surface->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE &&
             surface->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE)) {
            return false;
        }
        texture = surface->d3d9_resource;
    }
    return vmsvga3d_dxvk_succeeded(
        set(dxvk->d3d9_device, stage, static_cast<IDirect3DBaseTexture9 *>(texture)));
}

bool vmsvga3d_dxvk_set_render_state(VMSVGA3DDxvk *dxvk, uint32_t state, uint32_t value)
{
    SetRenderStateFn set = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) ||
        !VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetRenderState)) {
        // The trace tells two failures apart: stage=method means the device was not called, either
        // because the renderer was not ready or the method was not found, while stage=call carries
        // the device's own result.
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-D3D9-SETRENDERSTATE fail stage=method state=%u value=0x%08x\n",
                              state, value);
        }
        return false;
    }
    HRESULT hr = set(dxvk->d3d9_device, D3DRENDERSTATETYPE(state), value);
    // The result is printed as unsigned hex to keep the familiar form of the code, so
    // D3DERR_INVALIDCALL appears as 0x8876086c.
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line(
                "VMVGA-D3D9-SETRENDERSTATE fail stage=call state=%u value=0x%08x hr=0x%08x\n",
                state, value, unsigned(hr));
        }
        return false;
    }
    return true;
}

// ---- Fixed-function and sampler state ----

namespace
{

// The material and light setters copy these structures whole with memcpy, so a size mismatch has
// to stop the build.
static_assert(sizeof(VMSVGA3DD3D9Material) == sizeof(D3DMATERIAL9), "D3DMATERIAL9 layout");
static_assert(sizeof(VMSVGA3DD3D9Light) == sizeof(D3DLIGHT9), "D3DLIGHT9 layout");

// Method SLOT of the device (of type FN) with ARGS, on a ready renderer.
template <typename Fn, typename... Args>
bool device_call(VMSVGA3DDxvk *dxvk, unsigned slot, Args... args)
{
    Fn fn = nullptr;
    return vmsvga3d_dxvk_renderer_ready(dxvk) &&
           vmsvga3d_dxvk_get_method(dxvk->d3d9_device, slot, &fn, sizeof(fn)) &&
           vmsvga3d_dxvk_succeeded(fn(dxvk->d3d9_device, args...));
}

namespace slot = zuvo_slot::IDirect3DDevice9;

} // namespace

bool vmsvga3d_dxvk_set_viewport(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Viewport *v)
{
    if (!v) {
        return false;
    }
    // Built field by field, so the caller's structure need not share the layout of D3DVIEWPORT9.
    // The pointer is to a local, which is enough because Direct3D reads it during the call.
    D3DVIEWPORT9 vp = {v->x, v->y, v->width, v->height, v->min_z, v->max_z};
    return device_call<HRESULT (*)(void *, const D3DVIEWPORT9 *)>(dxvk, slot::SetViewport, &vp);
}

bool vmsvga3d_dxvk_set_scissor(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Rect *r)
{
    if (!r) {
        return false;
    }
    // These are edges, not a size: left 10 and right 110 cover 100 pixels, 10 to 109.
    RECT rect = {r->left, r->top, r->right, r->bottom};
    return device_call<HRESULT (*)(void *, const RECT *)>(dxvk, slot::SetScissorRect, &rect);
}

bool vmsvga3d_dxvk_set_transform(VMSVGA3DDxvk *dxvk, uint32_t type, const float matrix[16])
{
    if (!matrix) {
        return false;
    }
    D3DMATRIX m;
    static_assert(sizeof(m) == 16 * sizeof(float), "a matrix is 16 floats");
    // The floats keep their order, with no transpose: matrix[0] to matrix[3] become the first row
    // and matrix[4] becomes _21.
    memcpy(&m, matrix, sizeof(m));
    return device_call<HRESULT (*)(void *, D3DTRANSFORMSTATETYPE, const D3DMATRIX *)>(
        dxvk, slot::SetTransform, D3DTRANSFORMSTATETYPE(type), &m);
}

bool vmsvga3d_dxvk_set_material(VMSVGA3DDxvk *dxvk, const VMSVGA3DD3D9Material *material)
{
    if (!material) {
        return false;
    }
    D3DMATERIAL9 m;
    memcpy(&m, material, sizeof(m));
    return device_call<HRESULT (*)(void *, const D3DMATERIAL9 *)>(dxvk, slot::SetMaterial, &m);
}

bool vmsvga3d_dxvk_set_light(VMSVGA3DDxvk *dxvk, uint32_t index, const VMSVGA3DD3D9Light *light)
{
    if (!light) {
        return false;
    }
    D3DLIGHT9 l;
    memcpy(&l, light, sizeof(l));
    return device_call<HRESULT (*)(void *, DWORD, const D3DLIGHT9 *)>(dxvk, slot::SetLight, index,
                                                                      &l);
}

bool vmsvga3d_dxvk_light_enable(VMSVGA3DDxvk *dxvk, uint32_t index, bool enabled)
{
    return device_call<HRESULT (*)(void *, DWORD, BOOL)>(dxvk, slot::LightEnable, index,
                                                         BOOL(enabled));
}

bool vmsvga3d_dxvk_set_clip_plane(VMSVGA3DDxvk *dxvk, uint32_t index, const float plane[4])
{
    // The null test comes first, so a missing plane never reaches the device.
    return plane && device_call<HRESULT (*)(void *, DWORD, const float *)>(dxvk, slot::SetClipPlane,
                                                                           index, plane);
}

bool vmsvga3d_dxvk_set_texture_stage_state(VMSVGA3DDxvk *dxvk, uint32_t stage, uint32_t state,
                                           uint32_t value)
{
    return device_call<HRESULT (*)(void *, DWORD, DWORD, DWORD)>(dxvk, slot::SetTextureStageState,
                                                                 stage, state, value);
}

bool vmsvga3d_dxvk_set_sampler_state(VMSVGA3DDxvk *dxvk, uint32_t sampler, uint32_t state,
                                     uint32_t value)
{
    return device_call<HRESULT (*)(void *, DWORD, DWORD, DWORD)>(dxvk, slot::SetSamplerState,
                                                                 sampler, state, value);
}

bool vmsvga3d_dxvk_shader_constants(VMSVGA3DDxvk *dxvk, uint32_t target, uint32_t start,
                                    const uint32_t *values, uint32_t count)
{
    // A count of zero is refused, not treated as an empty success.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !values || count == 0) {
        return false;
    }
    // Registers of each kind, and the words one register takes.
    uint32_t limit = 0, words = 4;
    SetConstantsFn set = nullptr;
    void *device = dxvk->d3d9_device;
    bool found = false;
    // The kind picks three things together: the setter, the register limit and the words per
    // register. A float or integer register takes 4 words and a boolean one takes 1, so 2 integer
    // registers read 8 words from VALUES while 2 booleans read 2.
    switch (target) {
    case VMSVGA3D_D3D9_CONST_TARGET_VS_FLOAT:
        limit = 256;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetVertexShaderConstantF);
        break;
    case VMSVGA3D_D3D9_CONST_TARGET_VS_INT:
        limit = 16;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetVertexShaderConstantI);
        break;
    case VMSVGA3D_D3D9_CONST_TARGET_VS_BOOL:
        limit = 16;
        words = 1;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetVertexShaderConstantB);
        break;
    case VMSVGA3D_D3D9_CONST_TARGET_PS_FLOAT:
        limit = 256;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetPixelShaderConstantF);
        break;
    case VMSVGA3D_D3D9_CONST_TARGET_PS_INT:
        limit = 16;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetPixelShaderConstantI);
        break;
    case VMSVGA3D_D3D9_CONST_TARGET_PS_BOOL:
        limit = 16;
        words = 1;
        found = VMSVGA3D_DXVK_METHOD(set, device, IDirect3DDevice9, SetPixelShaderConstantB);
        break;
    default:
        return false;
    }
    // This test must stay ahead of the copy, because it bounds the local array: the largest case,
    // 256 float registers of 4 words, fills its 1024 words exactly.
    if (!found || count > limit) {
        return false;
    }
    uint32_t local[256 * 4];
    for (uint32_t i = 0; i < count * words; i++) {
        // Only booleans have one word per register, so that test singles them out. Any nonzero
        // value becomes 1, so 5 is sent as 1. Float and integer words are copied bit for bit.
        local[i] = words == 1 ? uint32_t(values[i] != 0) : values[i];
    }
    return vmsvga3d_dxvk_succeeded(set(device, start, local, count));
}

// ---- Shaders ----

namespace
{
typedef HRESULT (*CreateShaderFn)(void *self, const DWORD *function, void **shader);
typedef HRESULT (*SetShaderFn)(void *self, void *shader);
} // namespace

void *vmsvga3d_dxvk_shader_create_with_hr(VMSVGA3DDxvk *dxvk, uint32_t stage,
                                          const uint32_t *tokens, uint32_t *hr)
{
    // Set before anything can fail, so a caller that still sees UINT32_MAX after a null return can
    // take it that the lookup or an argument failed rather than the shader itself.
    if (hr) {
        *hr = UINT32_MAX;
    }
    CreateShaderFn create = nullptr;
    // A null token pointer or an unknown stage ends here as well. No length is passed along, so
    // the token stream has to carry its own end token.
    bool found =
        vmsvga3d_dxvk_renderer_ready(dxvk) && tokens &&
        (stage == VMSVGA3D_D3D9_SHADER_STAGE_VERTEX
             ? VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9, CreateVertexShader)
         : stage == VMSVGA3D_D3D9_SHADER_STAGE_PIXEL
             ? VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9, CreatePixelShader)
             : false);
    if (!found) {
        return nullptr;
    }
    void *shader = nullptr;
    // Only the device call is timed; the checks and the method lookup stay outside the
    // measurement.
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_SHADER_CREATE);
    HRESULT result = create(dxvk->d3d9_device, reinterpret_cast<const DWORD *>(tokens), &shader);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_SHADER_CREATE, start);
    if (hr) {
        *hr = uint32_t(result);
    }
    if (!vmsvga3d_dxvk_succeeded(result)) {
        vmsvga3d_dxvk_release(&shader);
        return nullptr;
    }
    // The caller owns the one reference returned here and gives it back through the destroy
    // function.
    return shader;
}

void *vmsvga3d_dxvk_shader_create(VMSVGA3DDxvk *dxvk, uint32_t stage, const uint32_t *tokens)
{
    return vmsvga3d_dxvk_shader_create_with_hr(dxvk, stage, tokens, nullptr);
}

void vmsvga3d_dxvk_shader_destroy(void *shader)
{
    // Works on the parameter's own copy, so the caller's pointer keeps its old value and must not
    // be used afterwards.
    vmsvga3d_dxvk_release(&shader);
}

bool vmsvga3d_dxvk_shader_bind(VMSVGA3DDxvk *dxvk, uint32_t stage, void *shader)
{
    SetShaderFn set = nullptr;
    bool found =
        vmsvga3d_dxvk_renderer_ready(dxvk) &&
        (stage == VMSVGA3D_D3D9_SHADER_STAGE_VERTEX
             ? VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetVertexShader)
         : stage == VMSVGA3D_D3D9_SHADER_STAGE_PIXEL
             ? VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetPixelShader)
             : false);
    // A null shader is passed on, which in Direct3D 9 returns that stage to the fixed-function
    // pipeline.
    return found && vmsvga3d_dxvk_succeeded(set(dxvk->d3d9_device, shader));
}

// ---- Streams, indices, declarations, scenes and draws ----

bool vmsvga3d_dxvk_set_stream_source(VMSVGA3DDxvk *dxvk, uint32_t stream,
                                     VMSVGA3DDxvkSurface *surface, uint32_t offset, uint32_t stride)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    void *buffer = nullptr;
    if (surface) {
        // The surface is checked before the cache is consulted, so one that is no longer resident
        // fails even while its buffer is still recorded as bound. These early failures leave the
        // cache alone, as the device binding has not changed.
        if (!surface->d3d9_resident || !surface->d3d9_resource ||
            surface->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER) {
            return false;
        }
        // The sum is made in 64 bits so that overflow is seen. Offset 64 with ring base 4096 gives
        // 4160, whereas 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and is refused.
        uint64_t adjusted = uint64_t(offset) + surface->d3d9_ring_base;
        if (adjusted > UINT32_MAX) {
            return false;
        }
        buffer = surface->d3d9_resource;
        offset = uint32_t(adjusted);
    }
    bool cached = stream < 32;
    // The offset compared is the adjusted one, so a moved ring forces a new bind even when the
    // caller passes the same surface and offset. Streams from 32 up are not cached.
    if (cached && dxvk->d3d9_bound_stream_source_valid[stream] &&
        dxvk->d3d9_bound_stream_source[stream] == buffer &&
        dxvk->d3d9_bound_stream_offset[stream] == offset &&
        dxvk->d3d9_bound_stream_stride[stream] == stride) {
        return true;
    }
    SetStreamSourceFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetStreamSource)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_succeeded(set(
        dxvk->d3d9_device, stream, static_cast<IDirect3DVertexBuffer9 *>(buffer), offset, stride));
    // A failed call clears the entry, so the next request goes to the device whatever it asks for.
    if (cached) {
        dxvk->d3d9_bound_stream_source_valid[stream] = ok;
        dxvk->d3d9_bound_stream_source[stream] = ok ? buffer : nullptr;
        dxvk->d3d9_bound_stream_offset[stream] = ok ? offset : 0;
        dxvk->d3d9_bound_stream_stride[stream] = ok ? stride : 0;
    }
    return ok;
}

bool vmsvga3d_dxvk_set_stream_frequency(VMSVGA3DDxvk *dxvk, uint32_t stream, uint32_t frequency)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    bool cached = stream < 32;
    // The whole word is compared, because Direct3D 9 packs the indexed-data and instance-data
    // flags into the same value as the count.
    if (cached && dxvk->d3d9_bound_stream_frequency_valid[stream] &&
        dxvk->d3d9_bound_stream_frequency[stream] == frequency) {
        return true;
    }
    SetStreamSourceFreqFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetStreamSourceFreq)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_succeeded(set(dxvk->d3d9_device, stream, frequency));
    if (cached) {
        dxvk->d3d9_bound_stream_frequency_valid[stream] = ok;
        dxvk->d3d9_bound_stream_frequency[stream] = ok ? frequency : 0;
    }
    return ok;
}

bool vmsvga3d_dxvk_set_indices(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *surface)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    void *buffer = nullptr;
    if (surface) {
        if (!surface->d3d9_resident || !surface->d3d9_resource ||
            surface->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER) {
            return false;
        }
        buffer = surface->d3d9_resource;
    }
    // SetIndices takes no offset, so the buffer pointer alone identifies the binding. A null
    // surface unbinds and is cached too.
    if (dxvk->d3d9_bound_index_buffer_valid && dxvk->d3d9_bound_index_buffer == buffer) {
        return true;
    }
    SetIndicesFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetIndices)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_succeeded(
        set(dxvk->d3d9_device, static_cast<IDirect3DIndexBuffer9 *>(buffer)));
    dxvk->d3d9_bound_index_buffer_valid = ok;
    dxvk->d3d9_bound_index_buffer = ok ? buffer : nullptr;
    return ok;
}

// Makes a new declaration on each call, owned by the caller. The list must finish with the end
// marker, since no element count is passed.
void *vmsvga3d_dxvk_vertex_declaration_create(VMSVGA3DDxvk *dxvk,
                                              const VMSVGA3DD3D9VertexElement *elements)
{
    CreateVertexDeclarationFn create = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !elements ||
        !VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9,
                              CreateVertexDeclaration)) {
        return nullptr;
    }
    IDirect3DVertexDeclaration9 *declaration = nullptr;
    if (!vmsvga3d_dxvk_succeeded(create(dxvk->d3d9_device,
                                        reinterpret_cast<const D3DVERTEXELEMENT9 *>(elements),
                                        &declaration))) {
        return nullptr;
    }
    return declaration;
}

void vmsvga3d_dxvk_vertex_declaration_destroy(void *declaration)
{
    vmsvga3d_dxvk_release(&declaration);
}

// Looks in the last result, then in the table, and only then creates. The cache keeps ownership:
// callers must not destroy the pointer, and it stays valid only until the cache is emptied, which
// a later lookup of a new layout can cause.
void *vmsvga3d_dxvk_vertex_declaration_get_cached(VMSVGA3DDxvk *dxvk,
                                                  const VMSVGA3DD3D9VertexElement *elements)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !elements) {
        return nullptr;
    }
    DeclKey key;
    if (!decl_key(elements, &key)) {
        return nullptr;
    }
    auto *cache = dxvk->d3d9_vertex_declarations;
    if (cache && cache->last && cache->last_key == key) {
        return cache->last;
    }
    if (!cache) {
        // Created on first use. If memory runs out the lookup returns null and the next one tries
        // again.
        cache = new (std::nothrow) vmsvga3d_dxvk_vertex_decl_cache_s;
        if (!cache) {
            return nullptr;
        }
        dxvk->d3d9_vertex_declarations = cache;
    }
    auto hit = cache->table.find(key);
    if (hit != cache->table.end()) {
        cache->last_key = key;
        cache->last = hit->second;
        return hit->second;
    }
    // Tested only on a miss, before the insert. The table can therefore reach 256 entries, and the
    // 257th distinct layout empties it and becomes the sole entry.
    if (cache->table.size() > kMaxDeclarations) {
        cache->clear();
        // A new declaration may reuse a freed one's address.
        dxvk->d3d9_bound_vertex_declaration = nullptr;
        dxvk->d3d9_bound_vertex_declaration_valid = false;
    }
    void *declaration = vmsvga3d_dxvk_vertex_declaration_create(dxvk, elements);
    // A failure is not remembered, so the same list is tried again next time.
    if (!declaration) {
        return nullptr;
    }
    // The table takes a copy of the key first and the shortcut then takes the original by move. In
    // the other order the entry would be stored under a moved-from key.
    cache->table.emplace(key, declaration);
    cache->last_key = std::move(key);
    cache->last = declaration;
    return declaration;
}

bool vmsvga3d_dxvk_vertex_declaration_bind(VMSVGA3DDxvk *dxvk, void *declaration)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    // Only addresses are compared, which is why emptying the declaration cache also has to forget
    // this binding.
    if (dxvk->d3d9_bound_vertex_declaration_valid &&
        dxvk->d3d9_bound_vertex_declaration == declaration) {
        return true;
    }
    SetVertexDeclarationFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetVertexDeclaration)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_succeeded(
        set(dxvk->d3d9_device, static_cast<IDirect3DVertexDeclaration9 *>(declaration)));
    dxvk->d3d9_bound_vertex_declaration_valid = ok;
    dxvk->d3d9_bound_vertex_declaration = ok ? declaration : nullptr;
    return ok;
}

void vmsvga3d_dxvk_vertex_declarations_release(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk || !dxvk->d3d9_vertex_declarations) {
        return;
    }
    // The explicit clear is what releases the references: the structure has no destructor for
    // that, so delete alone would leak them. With the pointer nulled, a second call returns at
    // once and a later lookup starts a fresh cache.
    dxvk->d3d9_vertex_declarations->clear();
    delete dxvk->d3d9_vertex_declarations;
    dxvk->d3d9_vertex_declarations = nullptr;
    dxvk->d3d9_bound_vertex_declaration = nullptr;
    dxvk->d3d9_bound_vertex_declaration_valid = false;
}

uint32_t vmsvga3d_dxvk_vertex_declaration_cache_size(const VMSVGA3DDxvk *dxvk)
{
    return dxvk && dxvk->d3d9_vertex_declarations
               ? uint32_t(dxvk->d3d9_vertex_declarations->table.size())
               : 0;
}

namespace
{
// Keeps no record of whether a scene is open. Pairing begin with end, and drawing between them, is
// up to the caller, and Direct3D's refusal of a wrong order comes back as false.
bool scene_call(VMSVGA3DDxvk *dxvk, bool begin)
{
    SceneFn call = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    bool found = begin ? VMSVGA3D_DXVK_METHOD(call, dxvk->d3d9_device, IDirect3DDevice9, BeginScene)
                       : VMSVGA3D_DXVK_METHOD(call, dxvk->d3d9_device, IDirect3DDevice9, EndScene);
    return found && vmsvga3d_dxvk_succeeded(call(dxvk->d3d9_device));
}
} // namespace

bool vmsvga3d_dxvk_begin_scene(VMSVGA3DDxvk *dxvk)
{
    return scene_call(dxvk, true);
}

bool vmsvga3d_dxvk_end_scene(VMSVGA3DDxvk *dxvk)
{
    return scene_call(dxvk, false);
}

// The count is in primitives, not vertices: a triangle list with start 6 and count 2 reads
// vertices 6 to 11.
bool vmsvga3d_dxvk_draw_primitive(VMSVGA3DDxvk *dxvk, uint32_t type, uint32_t start_vertex,
                                  uint32_t primitive_count)
{
    DrawPrimitiveFn draw = nullptr;
    return vmsvga3d_dxvk_renderer_ready(dxvk) &&
           VMSVGA3D_DXVK_METHOD(draw, dxvk->d3d9_device, IDirect3DDevice9, DrawPrimitive) &&
           vmsvga3d_dxvk_succeeded(
               draw(dxvk->d3d9_device, D3DPRIMITIVETYPE(type), start_vertex, primitive_count));
}

// The base is signed and is added to each index, so index 5 with base 100 fetches vertex 105. The
// minimum and the vertex count describe the range before the base is added: minimum 0 and 4
// vertices then mean 100 to 103.
bool vmsvga3d_dxvk_draw_indexed_primitive(VMSVGA3DDxvk *dxvk, uint32_t type,
                                          int32_t base_vertex_index, uint32_t min_vertex_index,
                                          uint32_t num_vertices, uint32_t start_index,
                                          uint32_t primitive_count)
{
    DrawIndexedPrimitiveFn draw = nullptr;
    return vmsvga3d_dxvk_renderer_ready(dxvk) &&
           VMSVGA3D_DXVK_METHOD(draw, dxvk->d3d9_device, IDirect3DDevice9, DrawIndexedPrimitive) &&
           vmsvga3d_dxvk_succeeded(draw(dxvk->d3d9_device, D3DPRIMITIVETYPE(type),
                                        base_vertex_index, min_vertex_index, num_vertices,
                                        start_index, primitive_count));
}

// Does not ask whether the renderer is ready, so it also runs on one that is not. The renderer
// structure itself is kept.
void vmsvga3d_dxvk_d3d9_guest_objects_purge(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    vmsvga3d_dxvk_vertex_declarations_release(dxvk);
    vmsvga3d_dxvk_d3d9_legacy_present_release(dxvk);
    vmsvga3d_dxvk_d3d9_queries_purge(dxvk);
}

#endif
