// The legacy present's host side on the real renderer's Direct3D 9 device:
// a render target of the mode's size that the present's rectangles are
// copied into from the guest surface's host resource (StretchRect, point
// sampled), and the readback of that whole target through a system-memory
// twin into the adapter's buffer when the queue is flushed. The target and
// its twin are made at the first copy and kept while the size and format
// stay; a device that reports itself lost drops both, so that the next
// copy starts with fresh ones. Every failure is false (the present then
// takes the CPU road) and, with diagnostics on, one line.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"

#include <cstring>

namespace
{

typedef HRESULT (*StretchRectFn)(void *self, IDirect3DSurface9 *source, const RECT *source_rect,
                                 IDirect3DSurface9 *dest, const RECT *dest_rect,
                                 D3DTEXTUREFILTERTYPE filter);
typedef HRESULT (*GetRenderTargetDataFn)(void *self, IDirect3DSurface9 *target,
                                         IDirect3DSurface9 *dest);
typedef HRESULT (*LockRectFn)(void *self, D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
typedef HRESULT (*UnlockRectFn)(void *self);

void fail_line(const char *stage, const VMSVGA3DDxvk *dxvk, HRESULT hr)
{
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-D3D9-DXVK result=FAIL operation=LegacyPresent stage=%s "
                          "size=%ux%u format=%u hr=0x%08x\n",
                          stage, dxvk->d3d9_legacy_present_width,
                          dxvk->d3d9_legacy_present_height, dxvk->d3d9_legacy_present_format,
                          unsigned(hr));
    }
}

// What the device answers once it is lost: nothing made on it before can
// be trusted afterwards.
bool device_lost(HRESULT hr)
{
    return hr == D3DERR_DEVICELOST || hr == D3DERR_DEVICENOTRESET;
}

void drop_if_lost(VMSVGA3DDxvk *dxvk, HRESULT hr)
{
    if (device_lost(hr)) {
        vmsvga3d_dxvk_d3d9_legacy_present_release(dxvk);
    }
}

// R fits in a W x H surface and holds at least one pixel.
bool rect_inside(const VMSVGA3DD3D9Rect &r, uint32_t w, uint32_t h)
{
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
           uint32_t(r.right) <= w && uint32_t(r.bottom) <= h;
}

// The present target, kept when it has this size and format, else made
// anew (the old target and its twin released first).
bool present_target(VMSVGA3DDxvk *dxvk, uint32_t width, uint32_t height, uint32_t format)
{
    if (dxvk->d3d9_legacy_present_render_target && dxvk->d3d9_legacy_present_width == width &&
        dxvk->d3d9_legacy_present_height == height && dxvk->d3d9_legacy_present_format == format) {
        return true;
    }
    vmsvga3d_dxvk_d3d9_legacy_present_release(dxvk);
    VMSVGA3DDxvkCreateRenderTarget create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9, CreateRenderTarget)) {
        return false;
    }
    IDirect3DSurface9 *target = nullptr;
    HRESULT hr = create(dxvk->d3d9_device, width, height, D3DFORMAT(format), D3DMULTISAMPLE_NONE,
                        0, FALSE, &target, nullptr);
    if (!vmsvga3d_dxvk_succeeded(hr) || !target) {
        void *object = target;
        vmsvga3d_dxvk_release(&object);
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-D3D9-DXVK result=FAIL operation=LegacyPresent "
                              "stage=CreateRenderTarget size=%ux%u format=%u hr=0x%08x\n",
                              width, height, format, unsigned(hr));
        }
        return false;
    }
    dxvk->d3d9_legacy_present_render_target = target;
    dxvk->d3d9_legacy_present_width = width;
    dxvk->d3d9_legacy_present_height = height;
    dxvk->d3d9_legacy_present_format = format;
    return true;
}

} // namespace

void vmsvga3d_dxvk_d3d9_legacy_present_release(VMSVGA3DDxvk *dxvk)
{
    if (!dxvk) {
        return;
    }
    vmsvga3d_dxvk_release(&dxvk->d3d9_legacy_present_staging);
    vmsvga3d_dxvk_release(&dxvk->d3d9_legacy_present_render_target);
    dxvk->d3d9_legacy_present_width = 0;
    dxvk->d3d9_legacy_present_height = 0;
    dxvk->d3d9_legacy_present_format = 0;
}

bool vmsvga3d_dxvk_renderer_d3d9_legacy_present_copy(VMSVGA3DDxvk *dxvk,
                                                     VMSVGA3DDxvkSurface *source, uint32_t level,
                                                     uint32_t width, uint32_t height,
                                                     uint32_t d3d9_format,
                                                     const VMSVGA3DD3D9Rect *source_rect,
                                                     const VMSVGA3DD3D9Rect *destination_rect)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !source || !source->d3d9_resident ||
        !source->d3d9_resource || source->d3d9_format != d3d9_format || !source_rect ||
        !destination_rect || !width || !height || !d3d9_format ||
        !rect_inside(*destination_rect, width, height) || source_rect->left < 0 ||
        source_rect->top < 0 || source_rect->left >= source_rect->right ||
        source_rect->top >= source_rect->bottom) {
        return false;
    }
    StretchRectFn stretch = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(stretch, dxvk->d3d9_device, IDirect3DDevice9, StretchRect) ||
        !present_target(dxvk, width, height, d3d9_format)) {
        return false;
    }
    IDirect3DSurface9 *from = nullptr;
    if (!vmsvga3d_dxvk_surface_level_acquire(source, false, level, &from)) {
        fail_line("GetSurfaceLevel", dxvk, E_FAIL);
        return false;
    }
    RECT s = {source_rect->left, source_rect->top, source_rect->right, source_rect->bottom};
    RECT d = {destination_rect->left, destination_rect->top, destination_rect->right,
              destination_rect->bottom};
    HRESULT hr = stretch(dxvk->d3d9_device, from, &s,
                         static_cast<IDirect3DSurface9 *>(dxvk->d3d9_legacy_present_render_target),
                         &d, D3DTEXF_NONE);
    void *object = from;
    vmsvga3d_dxvk_release(&object);
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        fail_line("StretchRect", dxvk, hr);
        drop_if_lost(dxvk, hr);
        return false;
    }
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d9_legacy_present_readback(VMSVGA3DDxvk *dxvk, void *data,
                                                         uint32_t row_bytes, uint32_t rows)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !data || !row_bytes || !rows ||
        !dxvk->d3d9_legacy_present_render_target || !dxvk->d3d9_legacy_present_width ||
        !dxvk->d3d9_legacy_present_format || rows != dxvk->d3d9_legacy_present_height) {
        return false;
    }
    void *device = dxvk->d3d9_device;
    if (!dxvk->d3d9_legacy_present_staging) {
        VMSVGA3DDxvkCreateOffscreenPlainSurface create = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(create, device, IDirect3DDevice9, CreateOffscreenPlainSurface)) {
            return false;
        }
        IDirect3DSurface9 *staging = nullptr;
        HRESULT hr = create(device, dxvk->d3d9_legacy_present_width, rows,
                            D3DFORMAT(dxvk->d3d9_legacy_present_format), D3DPOOL_SYSTEMMEM,
                            &staging, nullptr);
        if (!vmsvga3d_dxvk_succeeded(hr) || !staging) {
            void *object = staging;
            vmsvga3d_dxvk_release(&object);
            fail_line("CreateOffscreenPlainSurface", dxvk, hr);
            drop_if_lost(dxvk, hr);
            return false;
        }
        dxvk->d3d9_legacy_present_staging = staging;
    }
    void *staging = dxvk->d3d9_legacy_present_staging;
    GetRenderTargetDataFn get_data = nullptr;
    LockRectFn lock = nullptr;
    UnlockRectFn unlock = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(get_data, device, IDirect3DDevice9, GetRenderTargetData) ||
        !VMSVGA3D_DXVK_METHOD(lock, staging, IDirect3DSurface9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, staging, IDirect3DSurface9, UnlockRect)) {
        return false;
    }
    HRESULT hr =
        get_data(device, static_cast<IDirect3DSurface9 *>(dxvk->d3d9_legacy_present_render_target),
                 static_cast<IDirect3DSurface9 *>(staging));
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        fail_line("GetRenderTargetData", dxvk, hr);
        drop_if_lost(dxvk, hr);
        return false;
    }
    D3DLOCKED_RECT locked = {};
    hr = lock(staging, &locked, nullptr, D3DLOCK_READONLY);
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        fail_line("LockRect", dxvk, hr);
        drop_if_lost(dxvk, hr);
        return false;
    }
    bool copied = vmsvga3d_dxvk_copy_locked_rows_out(locked, data, row_bytes, rows);
    if (!copied) {
        fail_line("LockRect", dxvk, E_FAIL);
    }
    hr = unlock(staging);
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        fail_line("UnlockRect", dxvk, hr);
        drop_if_lost(dxvk, hr);
        return false;
    }
    return copied;
}

#endif
