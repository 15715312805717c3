// Uploads and readbacks of the real renderer: one level of a host surface written from
// CPU memory through its lockable twin (the bounce), or through the
// resource itself where the device allows locking it. The guest image is
// described by the caller (row bytes, rows, slices, slice distance); each
// size is checked before any lock, and a lock whose pitch cannot hold a row
// is undone and fails the upload.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga_dxvk.h"
#include "util/perf-stat.h"

namespace
{

// Moves texture, surface and buffer contents between CPU memory and Direct3D 9 resources. An
// upload normally fills the lockable bounce, unlocks it and then has the device copy it to the
// real resource; readback runs the other way for render targets and plain surfaces. Row copies
// allow for the pitch the lock reports. Each successful lock is paired with an unlock even when
// the copy was refused, and acquired level surfaces are released on the failure paths too.
typedef HRESULT (*SurfaceLockRectFn)(void *self, D3DLOCKED_RECT *locked, const RECT *rect,
                                     DWORD flags);
typedef HRESULT (*SurfaceUnlockRectFn)(void *self);
typedef HRESULT (*CubeLockRectFn)(void *self, D3DCUBEMAP_FACES face, UINT level,
                                  D3DLOCKED_RECT *locked, const RECT *rect, DWORD flags);
typedef HRESULT (*CubeUnlockRectFn)(void *self, D3DCUBEMAP_FACES face, UINT level);
typedef HRESULT (*UpdateSurfaceFn)(void *self, IDirect3DSurface9 *source, const RECT *source_rect,
                                   IDirect3DSurface9 *dest, const POINT *dest_point);
typedef HRESULT (*GetRenderTargetDataFn)(void *self, IDirect3DSurface9 *target,
                                         IDirect3DSurface9 *dest);
typedef HRESULT (*BufferLockFn)(void *self, UINT offset, UINT size, void **data, DWORD flags);
typedef HRESULT (*BufferUnlockFn)(void *self);
typedef HRESULT (*UpdateTextureFn)(void *self, IDirect3DBaseTexture9 *source,
                                   IDirect3DBaseTexture9 *dest);

// Copies ROWS rows of ROW_BYTES from consecutive guest rows into a locked
// level; false when the lock cannot hold them.
bool copy_rows(const D3DLOCKED_RECT &locked, const uint8_t *data, uint32_t row_bytes, uint32_t rows)
{
    // Pitch is signed, so a negative value must be refused before the cast would turn it into a
    // huge one.
    if (!locked.pBits || locked.Pitch < 0 || uint32_t(locked.Pitch) < row_bytes) {
        return false;
    }
    auto *dst = static_cast<uint8_t *>(locked.pBits);
    for (uint32_t y = 0; y < rows; y++) {
        // Source rows are packed while target rows are a pitch apart. With row_bytes 100 and a
        // pitch of 128, row 2 is read at 200 and written at 256. The size_t casts keep the offsets
        // from wrapping at 32 bits.
        memcpy(dst + size_t(y) * uint32_t(locked.Pitch), data + size_t(y) * row_bytes, row_bytes);
    }
    return true;
}

// Locks SURFACE whole, copies, unlocks; the unlock's success when the copy
// was possible.
bool upload_surface(void *surface, const uint8_t *data, uint32_t row_bytes, uint32_t rows)
{
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    // Both methods are found before locking, so a surface is never locked without a way to unlock
    // it.
    if (!VMSVGA3D_DXVK_METHOD(lock, surface, IDirect3DSurface9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, surface, IDirect3DSurface9, UnlockRect)) {
        return false;
    }
    D3DLOCKED_RECT locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(surface, &locked, nullptr, 0))) {
        return false;
    }
    bool copied = copy_rows(locked, data, row_bytes, rows);
    // Runs even when copy_rows refused the lock, otherwise the surface would stay locked.
    bool unlocked = vmsvga3d_dxvk_succeeded(unlock(surface));
    return copied && unlocked;
}

// Goes through a void pointer because the release helper takes the address of one, then clears the
// caller's pointer so that it cannot be used or released again.
void release_surface(IDirect3DSurface9 **surface)
{
    void *object = *surface;
    vmsvga3d_dxvk_release(&object);
    *surface = nullptr;
}

// Writes one mip of one cube face into the bounce texture, then has the device update the real
// texture from it. UpdateTexture takes whole textures, so no level surfaces are acquired here.
bool upload_cube(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t level, const uint8_t *data,
                 uint32_t row_bytes, uint32_t rows)
{
    uint32_t levels = host->d3d9_levels;
    // The test for zero levels must come before the division. A quotient above 5 would name a
    // seventh face.
    if (!host->d3d9_bounce || levels == 0 || level / levels > 5) {
        return false;
    }
    void *bounce = host->d3d9_bounce;
    // The level number counts all mips of face 0, then those of face 1, and so on. With 5 levels,
    // level 13 is face 2, mip 3.
    auto face = D3DCUBEMAP_FACES(level / levels);
    uint32_t mip = level % levels;
    CubeLockRectFn lock = nullptr;
    CubeUnlockRectFn unlock = nullptr;
    UpdateTextureFn update = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(lock, bounce, IDirect3DCubeTexture9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, bounce, IDirect3DCubeTexture9, UnlockRect) ||
        !VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateTexture)) {
        return false;
    }
    D3DLOCKED_RECT locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(bounce, face, mip, &locked, nullptr, 0))) {
        return false;
    }
    bool copied = copy_rows(locked, data, row_bytes, rows);
    bool unlocked = vmsvga3d_dxvk_succeeded(unlock(bounce, face, mip));
    // The bounce must be filled and unlocked before the device may read it, so either failure ends
    // the upload with the real texture untouched.
    if (!copied || !unlocked) {
        return false;
    }
    return vmsvga3d_dxvk_succeeded(
        update(dxvk->d3d9_device, static_cast<IDirect3DBaseTexture9 *>(bounce),
               static_cast<IDirect3DBaseTexture9 *>(host->d3d9_resource)));
}

} // namespace

// Dispatches on the resource type. Cube textures take their own path, 2D textures and plain
// surfaces continue below, and any other type fails. Since depth must be 1 on each path,
// slice_bytes serves only as a consistency check on the caller's sizes.
bool vmsvga3d_dxvk_surface_upload_level(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                        uint32_t level, const void *data, uint32_t row_bytes,
                                        uint32_t rows, uint32_t depth, uint32_t slice_bytes)
{
    // The product is taken in 64 bits because it can exceed 32: 65536 bytes by 65536 rows would
    // wrap to 0 and pass.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || !host->d3d9_resident ||
        !host->d3d9_resource || !data || row_bytes == 0 || rows == 0 || depth == 0 ||
        slice_bytes < row_bytes || uint64_t(slice_bytes) < uint64_t(row_bytes) * rows) {
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    switch (host->d3d9_resource_type) {
    case VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE:
        return depth == 1 && upload_cube(dxvk, host, level, bytes, row_bytes, rows);
    case VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE:
    case VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE:
        break;
    default:
        return false;
    }
    if (depth != 1) {
        return false;
    }
    IDirect3DSurface9 *source = nullptr;
    // Without a bounce, the resource's own level is locked, and only if every condition for the
    // in-place case holds. A host flagged as having a bounce but lacking the pointer fails here.
    if (!host->d3d9_bounce) {
        // Only a depth texture sampled as INTZ is locked in place.
        bool intz = host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE &&
                    host->d3d9_format == D3DFMT_INTZ &&
                    (host->d3d9_usage & D3DUSAGE_DEPTHSTENCIL) && !host->d3d9_has_bounce;
        if (!intz || !vmsvga3d_dxvk_surface_level_acquire(host, false, level, &source)) {
            return false;
        }
        bool ok = upload_surface(source, bytes, row_bytes, rows);
        release_surface(&source);
        return ok;
    }
    IDirect3DSurface9 *dest = nullptr;
    UpdateSurfaceFn update = nullptr;
    // The chain stops at the first failure. Both levels and the device method are obtained before
    // a byte is copied, and the device copy runs only after the bounce is unlocked. The null
    // rectangle and point mean the whole source, placed at the origin.
    bool ok = vmsvga3d_dxvk_surface_level_acquire(host, true, level, &source) &&
              vmsvga3d_dxvk_surface_level_acquire(host, false, level, &dest) &&
              VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateSurface) &&
              upload_surface(source, bytes, row_bytes, rows) &&
              vmsvga3d_dxvk_succeeded(update(dxvk->d3d9_device, source, nullptr, dest, nullptr));
    // The chain may have stopped between the two acquires, so each reference is checked and
    // released on its own.
    if (source) {
        release_surface(&source);
    }
    if (dest) {
        release_surface(&dest);
    }
    return ok;
}

// Fills data with tightly packed rows, dropping any padding the lock's pitch adds. The caller's
// buffer must hold row_bytes times rows. A false result doesn't mean data is unchanged, since an
// unlock can fail after the copy.
bool vmsvga3d_dxvk_surface_readback_level(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                          uint32_t level, void *data, uint32_t row_bytes,
                                          uint32_t rows)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || !host->d3d9_resident ||
        !host->d3d9_resource || !data || row_bytes == 0 || rows == 0) {
        return false;
    }
    IDirect3DSurface9 *source = nullptr;
    IDirect3DSurface9 *bounce = nullptr;
    if (!vmsvga3d_dxvk_surface_level_acquire(host, false, level, &source)) {
        return false;
    }
    bool ok = true;
    // A texture that is not a render target is locked directly; the branch below switches to the
    // bounce when that isn't possible.
    IDirect3DSurface9 *readable = source;
    // A render target or plain surface is read through its bounce.
    if ((host->d3d9_usage & D3DUSAGE_RENDERTARGET) ||
        host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE) {
        GetRenderTargetDataFn get_data = nullptr;
        ok = vmsvga3d_dxvk_surface_level_acquire(host, true, level, &bounce) &&
             VMSVGA3D_DXVK_METHOD(get_data, dxvk->d3d9_device, IDirect3DDevice9,
                                  GetRenderTargetData);
        if (ok) {
            uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA);
            // This copies the target into the bounce, and the lock below then reads the bounce.
            // The time spent is recorded whether or not it succeeds.
            ok = vmsvga3d_dxvk_succeeded(get_data(dxvk->d3d9_device, source, bounce));
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA, start);
        }
        // The bounce may still be null here, but then ok is false and the lookups below are
        // skipped.
        readable = bounce;
    }
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    ok = ok && VMSVGA3D_DXVK_METHOD(lock, readable, IDirect3DSurface9, LockRect) &&
         VMSVGA3D_DXVK_METHOD(unlock, readable, IDirect3DSurface9, UnlockRect);
    if (ok) {
        uint64_t whole = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_LOCK_COPY);
        D3DLOCKED_RECT locked = {};
        uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_LOCK);
        ok = vmsvga3d_dxvk_succeeded(lock(readable, &locked, nullptr, D3DLOCK_READONLY));
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_LOCK, start);
        if (ok) {
            start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_COPY);
            // Kept apart from ok so that a pitch too small for a row still reaches the unlock.
            bool copied = locked.pBits && locked.Pitch >= 0 && uint32_t(locked.Pitch) >= row_bytes;
            if (copied) {
                auto *dst = static_cast<uint8_t *>(data);
                const auto *src = static_cast<const uint8_t *>(locked.pBits);
                for (uint32_t y = 0; y < rows; y++) {
                    // The reverse of the upload's stepping: with row_bytes 256 and a pitch of 320,
                    // row 1 is read at 320 and stored at 256.
                    memcpy(dst + size_t(y) * row_bytes, src + size_t(y) * uint32_t(locked.Pitch),
                           row_bytes);
                }
            }
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_COPY, start);
            start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_UNLOCK);
            // The unlock stands first in the expression because a false copied on the left would
            // skip it.
            ok = vmsvga3d_dxvk_succeeded(unlock(readable)) && copied;
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_UNLOCK, start);
        }
        // Closes the outer timing on the failed-lock path as well, keeping begin and end paired.
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_LOCK_COPY, whole);
    }
    if (bounce) {
        release_surface(&bounce);
    }
    release_surface(&source);
    return ok;
}

// Writes size bytes at the start of a vertex or index buffer. With require_full_range the size
// must equal the buffer's length; otherwise a shorter prefix is accepted.
bool vmsvga3d_dxvk_surface_upload_buffer_impl(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                              const void *data, uint32_t size,
                                              bool require_full_range)
{
    // Zero must be refused here, since Direct3D takes a lock size of 0 to mean the entire buffer.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || !host->d3d9_resident ||
        !host->d3d9_resource || !data || size == 0 || size > host->d3d9_length ||
        (require_full_range && size != host->d3d9_length)) {
        return false;
    }
    bool vertex = host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER;
    if (!vertex && host->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER) {
        return false;
    }
    void *buffer = host->d3d9_resource;
    BufferLockFn lock = nullptr;
    BufferUnlockFn unlock = nullptr;
    // The two buffer interfaces share their slots.
    if (!VMSVGA3D_DXVK_METHOD(lock, buffer, IDirect3DVertexBuffer9, Lock) ||
        !VMSVGA3D_DXVK_METHOD(unlock, buffer, IDirect3DVertexBuffer9, Unlock)) {
        return false;
    }
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK);
    void *locked = nullptr;
    // Discard lets the driver hand out fresh memory instead of waiting for the GPU. The old
    // contents are given up, so after a partial upload the bytes beyond size can't be relied on.
    HRESULT hr = lock(buffer, 0, size, &locked, D3DLOCK_DISCARD);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK, start);
    // Counted lock kinds (no work of their own).
    zuvo_perf_stats_record_work(vertex ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_VERTEX
                                       : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_INDEX,
                                0);
    zuvo_perf_stats_record_work(size == host->d3d9_length
                                    ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_FULL_RANGE
                                    : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_PARTIAL_RANGE,
                                0);
    zuvo_perf_stats_record_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_DISCARD, 0);
    // The limits are inclusive: 4096 bytes count in the first bucket and 4097 in the second.
    ZuvoPerfStat bucket = size <= 4096     ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_4K
                          : size <= 65536  ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_64K
                          : size <= 262144 ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_256K
                                           : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_GT_256K;
    // Recorded before the result is checked, so the lock counters include failed attempts, while
    // the copy's bytes are added only after a real copy.
    zuvo_perf_stats_record_work(bucket, size);
    if (!vmsvga3d_dxvk_succeeded(hr) || !locked) {
        return false;
    }
    start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY);
    memcpy(locked, data, size);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY, start);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_COPY, size);
    start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_UNLOCK);
    bool ok = vmsvga3d_dxvk_succeeded(unlock(buffer));
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_UNLOCK, start);
    if (!ok) {
        return false;
    }
    // The whole buffer is fresh now.
    host->d3d9_ring_base = 0;
    // Reached only after a successful unlock. The range starts at 0 and ends at what was written:
    // 1000 bytes sent to a 4096-byte buffer leave base 0 and high 1000.
    host->d3d9_ring_high = size;
    vmsvga3d_dxvk_surface_buffer_fresh(host);
    return true;
}

#endif
