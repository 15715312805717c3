// Direct3D 9 device operations of the real renderer: render-target binding
// through the target cache, and shader constants with their register
// limits. Every operation answers false without a call when the renderer
// is not ready, a required pointer is missing or the method is absent.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga_dxvk.h"

namespace
{

// Binds render targets and sets shader constants, looking up each device method at call time.
// Binding skips the device when the slot's remembered surface and level match, so that record must
// change with every real bind. Constants pass through a local array, where booleans are normalised
// first. Surface references taken for a bind are dropped before returning.
typedef HRESULT (*SetRenderTargetFn)(void *self, DWORD index, IDirect3DSurface9 *surface);
typedef HRESULT (*SetConstantsFn)(void *self, UINT start, const void *values, UINT count);

} // namespace

bool vmsvga3d_dxvk_set_render_target(VMSVGA3DDxvk *dxvk, uint32_t index,
                                     VMSVGA3DDxvkSurface *surface, uint32_t level)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    // Slots from 8 up bypass the record and reach the device each time.
    bool cached = index < 8;
    if (cached && dxvk->d3d9_bound_render_target_valid[index] &&
        dxvk->d3d9_bound_render_target[index] == surface &&
        dxvk->d3d9_bound_render_target_level[index] == level) {
        return true;
    }
    SetRenderTargetFn set = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(set, dxvk->d3d9_device, IDirect3DDevice9, SetRenderTarget)) {
        return false;
    }
    IDirect3DSurface9 *target = nullptr;
    // A null surface acquires nothing, so a null target goes to the device and unbinds the slot. A
    // failed acquire makes no device call but still forgets the record, forcing the next bind
    // through.
    if (surface && !vmsvga3d_dxvk_surface_level_acquire(surface, false, level, &target)) {
        if (cached) {
            dxvk->d3d9_bound_render_target_valid[index] = false;
        }
        return false;
    }
    bool ok = vmsvga3d_dxvk_succeeded(set(dxvk->d3d9_device, index, target));
    // The device holds its own reference to a bound target, so the one acquired here can go
    // whether or not the bind worked.
    if (target) {
        void *object = target;
        vmsvga3d_dxvk_release(&object);
    }
    if (cached) {
        // After a failure the slot is marked invalid, so repeating the same request tries the
        // device again.
        dxvk->d3d9_bound_render_target[index] = ok ? surface : nullptr;
        dxvk->d3d9_bound_render_target_level[index] = ok ? level : 0;
        dxvk->d3d9_bound_render_target_valid[index] = ok;
    }
    return ok;
}

bool vmsvga3d_dxvk_shader_constants(VMSVGA3DDxvk *dxvk, uint32_t target, uint32_t start,
                                    const uint32_t *values, uint32_t count)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !values || count == 0) {
        return false;
    }
    // Registers of each kind, and the words one register takes.
    uint32_t limit = 0, words = 4;
    SetConstantsFn set = nullptr;
    void *device = dxvk->d3d9_device;
    bool found = false;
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
    // This bound also protects the copy below: 256 registers of 4 words fill local exactly.
    if (!found || count > limit) {
        return false;
    }
    uint32_t local[256 * 4];
    for (uint32_t i = 0; i < count * words; i++) {
        // Any nonzero boolean becomes 1, so 5 is sent as 1; float and integer words keep their
        // bits.
        local[i] = words == 1 ? uint32_t(values[i] != 0) : values[i];
    }
    return vmsvga3d_dxvk_succeeded(set(device, start, local, count));
}

#endif
