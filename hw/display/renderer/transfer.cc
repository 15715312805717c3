// Uploads and readbacks of the real renderer: one level of a host surface written from
// CPU memory through its lockable twin (the bounce), or through the
// resource itself where the device allows locking it. The guest image is
// described by the caller (row bytes, rows, slices, slice distance); each
// size is checked before any lock, and a lock whose pitch cannot hold a row
// is undone and fails the upload.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <vector>

namespace
{

// Uploads copy guest rows into a lockable surface or buffer, then hand it to the device; readbacks
// go the other way, and a clear binds its own targets for a moment. Direct3D 9 methods are called
// through function pointers that take the object as their first argument. Each operation fills
// them with VMSVGA3D_DXVK_METHOD and gives up when one is not found, before the lock or state
// change that needs it. The host surface carries the shared state: its resource, its bounce, the
// cached readback pair and the buffer ring marks.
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
    // The sign is tested before the cast: a negative pitch turned into uint32_t would look huge
    // and pass the width test.
    if (!locked.pBits || locked.Pitch < 0 || uint32_t(locked.Pitch) < row_bytes) {
        return false;
    }
    auto *dst = static_cast<uint8_t *>(locked.pBits);
    for (uint32_t y = 0; y < rows; y++) {
        // Offsets are formed in size_t so that row number times pitch is not cut to 32 bits on a
        // 64-bit host. Padding bytes between ROW_BYTES and the pitch are left as they were.
        memcpy(dst + size_t(y) * uint32_t(locked.Pitch), data + size_t(y) * row_bytes, row_bytes);
    }
    return true;
}

typedef HRESULT (*SurfaceGetDescFn)(void *self, D3DSURFACE_DESC *desc);
typedef HRESULT (*LevelDescFn)(void *self, UINT level, D3DSURFACE_DESC *desc);
typedef HRESULT (*VolumeLevelDescFn)(void *self, UINT level, D3DVOLUME_DESC *desc);

// The rows a lock of a level HEIGHT pixels high holds (block rows for the
// block-compressed formats).
uint64_t locked_rows(uint32_t format, uint32_t height)
{
    switch (format) {
    case D3DFMT_DXT1:
    case D3DFMT_DXT2:
    case D3DFMT_DXT3:
    case D3DFMT_DXT4:
    case D3DFMT_DXT5:
    case D3DFMT_ATI1:
    case D3DFMT_ATI2:
        // Four pixel rows share one block row, rounded up: a level 10 high gives (10 + 3) / 4 = 3
        // rows, and one 1 high still gives 1. Widening first keeps the + 3 from wrapping for
        // heights near the 32-bit limit.
        return (uint64_t(height) + 3) / 4;
    default:
        return height;
    }
}

// Whether SURFACE (a level) holds ROWS rows, so that no copy runs past its
// lock whatever row count the guest gave.
bool surface_holds(void *surface, uint32_t rows)
{
    SurfaceGetDescFn get_desc = nullptr;
    D3DSURFACE_DESC desc = {};
    // The description is asked of the surface itself, so the limit follows the real level and not
    // the guest's figures. A method that is not found or a failed GetDesc counts as "does not
    // hold", and the caller then refuses the transfer.
    return VMSVGA3D_DXVK_METHOD(get_desc, surface, IDirect3DSurface9, GetDesc) &&
           vmsvga3d_dxvk_succeeded(get_desc(surface, &desc)) &&
           rows <= locked_rows(desc.Format, desc.Height);
}

// Locks SURFACE whole, copies, unlocks; the unlock's success when the copy
// was possible.
bool upload_surface(void *surface, const uint8_t *data, uint32_t row_bytes, uint32_t rows)
{
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    // Both methods are looked up before the lock is taken, so a lock is not opened that could not
    // be closed again.
    if (!surface_holds(surface, rows) ||
        !VMSVGA3D_DXVK_METHOD(lock, surface, IDirect3DSurface9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, surface, IDirect3DSurface9, UnlockRect)) {
        return false;
    }
    D3DLOCKED_RECT locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(surface, &locked, nullptr, 0))) {
        return false;
    }
    bool copied = copy_rows(locked, data, row_bytes, rows);
    // The unlock runs whether or not the rows were copied; leaving early on a failed copy would
    // keep the surface locked.
    bool unlocked = vmsvga3d_dxvk_succeeded(unlock(surface));
    return copied && unlocked;
}

void release_surface(IDirect3DSurface9 **surface)
{
    // The release helper takes a void pointer by address, so the typed pointer goes through a
    // local copy, and the caller's variable is then nulled so that it does not keep a dead
    // reference.
    void *object = *surface;
    vmsvga3d_dxvk_release(&object);
    *surface = nullptr;
}

// LEVEL counts through the mips of one face before going on to the next face. The rows are written
// to that face and mip of the bounce, and UpdateTexture then carries the bounce to the resource.
bool upload_cube(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t level, const uint8_t *data,
                 uint32_t row_bytes, uint32_t rows)
{
    uint32_t levels = host->d3d9_levels;
    // The zero test must come before the division. With 4 levels per face the valid values are 0
    // to 23; level 24 gives 24 / 4 = 6, past the last face, and is refused.
    if (!host->d3d9_bounce || levels == 0 || level / levels > 5) {
        return false;
    }
    void *bounce = host->d3d9_bounce;
    // With 4 levels per face, level 9 is face 9 / 4 = 2 and mip 9 % 4 = 1.
    auto face = D3DCUBEMAP_FACES(level / levels);
    uint32_t mip = level % levels;
    CubeLockRectFn lock = nullptr;
    CubeUnlockRectFn unlock = nullptr;
    UpdateTextureFn update = nullptr;
    LevelDescFn level_desc = nullptr;
    D3DSURFACE_DESC desc = {};
    if (!VMSVGA3D_DXVK_METHOD(lock, bounce, IDirect3DCubeTexture9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, bounce, IDirect3DCubeTexture9, UnlockRect) ||
        !VMSVGA3D_DXVK_METHOD(level_desc, bounce, IDirect3DCubeTexture9, GetLevelDesc) ||
        !VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateTexture) ||
        !vmsvga3d_dxvk_succeeded(level_desc(bounce, mip, &desc)) ||
        rows > locked_rows(desc.Format, desc.Height)) {
        return false;
    }
    D3DLOCKED_RECT locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(bounce, face, mip, &locked, nullptr, 0))) {
        return false;
    }
    bool copied = copy_rows(locked, data, row_bytes, rows);
    bool unlocked = vmsvga3d_dxvk_succeeded(unlock(bounce, face, mip));
    // The device copy is skipped when the rows did not fit or the unlock failed, so the resource
    // keeps its former contents in that case.
    if (!copied || !unlocked) {
        return false;
    }
    return vmsvga3d_dxvk_succeeded(
        update(dxvk->d3d9_device, static_cast<IDirect3DBaseTexture9 *>(bounce),
               static_cast<IDirect3DBaseTexture9 *>(host->d3d9_resource)));
}

typedef HRESULT (*VolumeLockBoxFn)(void *self, UINT level, D3DLOCKED_BOX *locked, const D3DBOX *box,
                                   DWORD flags);
typedef HRESULT (*VolumeUnlockBoxFn)(void *self, UINT level);

// DEPTH slices of ROWS rows of ROW_BYTES (guest rows ROW_BYTES apart,
// slices SLICE_BYTES apart) into level LEVEL of a volume texture's bounce,
// then the whole texture onto the device.
bool upload_volume(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t level,
                   const uint8_t *data, uint32_t row_bytes, uint32_t rows, uint32_t depth,
                   uint32_t slice_bytes)
{
    // A volume is locked as a box with two distances, one between rows and one between slices, so
    // the copy_rows helper for flat levels does not serve here.
    void *bounce = host->d3d9_bounce;
    VolumeLockBoxFn lock = nullptr;
    VolumeUnlockBoxFn unlock = nullptr;
    UpdateTextureFn update = nullptr;
    VolumeLevelDescFn level_desc = nullptr;
    D3DVOLUME_DESC desc = {};
    if (!bounce || level >= host->d3d9_levels ||
        !VMSVGA3D_DXVK_METHOD(lock, bounce, IDirect3DVolumeTexture9, LockBox) ||
        !VMSVGA3D_DXVK_METHOD(unlock, bounce, IDirect3DVolumeTexture9, UnlockBox) ||
        !VMSVGA3D_DXVK_METHOD(level_desc, bounce, IDirect3DVolumeTexture9, GetLevelDesc) ||
        !VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateTexture) ||
        !vmsvga3d_dxvk_succeeded(level_desc(bounce, level, &desc)) ||
        rows > locked_rows(desc.Format, desc.Height) || depth > desc.Depth) {
        return false;
    }
    D3DLOCKED_BOX locked = {};
    if (!vmsvga3d_dxvk_succeeded(lock(bounce, level, &locked, nullptr, 0))) {
        return false;
    }
    // Both pitches must be non-negative before they are cast. The slice pitch must hold all ROWS
    // rows; otherwise the last rows of one slice would land in the next. The product is taken in
    // 64 bits because row bytes times rows can exceed 32.
    bool copied = locked.pBits && locked.RowPitch >= 0 && locked.SlicePitch >= 0 &&
                  uint32_t(locked.RowPitch) >= row_bytes &&
                  uint64_t(uint32_t(locked.SlicePitch)) >= uint64_t(row_bytes) * rows;
    if (copied) {
        auto *dst = static_cast<uint8_t *>(locked.pBits);
        for (uint32_t z = 0; z < depth; z++) {
            for (uint32_t y = 0; y < rows; y++) {
                // The two sides step differently: the lock by its own slice and row pitch, the
                // guest by SLICE_BYTES and ROW_BYTES. With 16-byte rows, 4 rows and slices 80
                // bytes apart, row 2 of slice 1 is read from byte 80 + 32 = 112.
                memcpy(dst + size_t(z) * uint32_t(locked.SlicePitch) +
                           size_t(y) * uint32_t(locked.RowPitch),
                       data + size_t(z) * slice_bytes + size_t(y) * row_bytes, row_bytes);
            }
        }
    }
    // Unlocked on the failure path too; the update to the device then depends on both the copy and
    // the unlock.
    bool unlocked = vmsvga3d_dxvk_succeeded(unlock(bounce, level));
    return copied && unlocked &&
           vmsvga3d_dxvk_succeeded(
               update(dxvk->d3d9_device, static_cast<IDirect3DBaseTexture9 *>(bounce),
                      static_cast<IDirect3DBaseTexture9 *>(host->d3d9_resource)));
}

} // namespace

// Entry point for textures, cubes, volumes and plain surfaces; buffers fall to the default case
// and are refused. DATA must hold DEPTH slices lying SLICE_BYTES apart, a size the caller answers
// for since no total length is passed in.
bool vmsvga3d_dxvk_surface_upload_level(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                        uint32_t level, const void *data, uint32_t row_bytes,
                                        uint32_t rows, uint32_t depth, uint32_t slice_bytes)
{
    // An empty row, row count or depth is a failure and not a successful upload of nothing. The
    // slice test multiplies in 64 bits: 65536 row bytes times 65536 rows is 2^32, which would wrap
    // to 0 in 32 bits and let any slice size through.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || !host->d3d9_resident ||
        !host->d3d9_resource || !data || row_bytes == 0 || rows == 0 || depth == 0 ||
        slice_bytes < row_bytes || uint64_t(slice_bytes) < uint64_t(row_bytes) * rows) {
        return false;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    switch (host->d3d9_resource_type) {
    case VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE:
        return depth == 1 && upload_cube(dxvk, host, level, bytes, row_bytes, rows);
    case VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE:
        return upload_volume(dxvk, host, level, bytes, row_bytes, rows, depth, slice_bytes);
    case VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE:
    case VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE:
        break;
    default:
        return false;
    }
    // Flat textures and surfaces have one slice, so a deeper request is refused and not cut down
    // to its first slice.
    if (depth != 1) {
        return false;
    }
    IDirect3DSurface9 *source = nullptr;
    // Without a bounce there is no second surface to go through, so the rows are written straight
    // into the resource, and this is allowed for one narrow kind of texture. Any other surface
    // without a bounce fails here.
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
    // The flag of the acquire call picks the side: true gives the bounce level, false the level of
    // the resource. The chain stops at the first failure, so UpdateSurface runs only after the
    // rows are in the bounce and its lock is closed.
    bool ok = vmsvga3d_dxvk_surface_level_acquire(host, true, level, &source) &&
              vmsvga3d_dxvk_surface_level_acquire(host, false, level, &dest) &&
              VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateSurface) &&
              upload_surface(source, bytes, row_bytes, rows) &&
              vmsvga3d_dxvk_succeeded(update(dxvk->d3d9_device, source, nullptr, dest, nullptr));
    // Reached on success and failure alike: both locals start as null, and the references from the
    // acquire calls belong to this function.
    release_surface(&source);
    release_surface(&dest);
    return ok;
}

namespace
{

// Where the rows of one plane of a guest video image go in the locked
// level: COUNT rows of WIDTH bytes, PITCH apart from OFFSET in the guest
// data and LOCKED_PITCH apart from LOCKED_OFFSET in the lock.
struct VideoPlane {
    // Offsets, pitches and widths are in bytes, for chroma planes too. 64-bit fields let the plane
    // sums be formed without 32-bit wrapping.
    uint64_t offset, pitch, rows, width, locked_offset, locked_pitch;
};

} // namespace

// Writes one complete video frame into the bounce and pushes it to a single-level texture. Unlike
// the level upload it accepts padded guest rows, PITCH apart, and checks them against DATA_SIZE. A
// frame that covers just part of the texture is refused.
bool vmsvga3d_dxvk_surface_upload_video(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                        uint32_t format, uint32_t width, uint32_t height,
                                        const void *data, uint32_t pitch, uint64_t data_size)
{
    // Packed formats keep brightness and colour together in one run of rows; planar ones put the
    // chroma after the full brightness plane. This choice sets the row width, the size test and
    // the number of planes below.
    bool packed = format == SVGA3D_UYVY || format == SVGA3D_YUY2;
    bool planar = format == SVGA3D_NV12 || format == SVGA3D_YV12;
    // The texture must already have the host format that belongs to FORMAT, since the bytes are
    // moved without conversion. An odd width is refused because two neighbouring pixels share
    // their chroma in all four formats.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || (!packed && !planar) ||
        !host->d3d9_resident || !host->d3d9_resource || !host->d3d9_bounce ||
        host->d3d9_resource_type != VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE || host->d3d9_levels != 1 ||
        host->d3d9_usage != 0 || host->d3d9_format != vmsvga3d_d3d9_surface_format(format) ||
        !data || width == 0 || height == 0 || pitch == 0 || (width & 1)) {
        return false;
    }
    // The guest layout, in 64 bits, before anything is locked.
    uint64_t w = width, h = height, p = pitch;
    // Packed pixels take 2 bytes each, so a 640-pixel row is 1280 bytes; a planar brightness row
    // is 640.
    uint64_t row_width = packed ? w * 2 : w;
    if (p < row_width) {
        return false;
    }
    // A planar frame needs half as much again for its chroma: 480 rows at pitch 640 take 307200 +
    // 153600 = 460800 bytes. Height and pitch must be even there, since the chroma planes use h /
    // 2 and p / 2 and an odd value would shift them. The last row must be present with its full
    // pitch.
    if (packed ? data_size < h * p
               : ((h & 1) || (p & 1) || h * p * 3 / 2 > UINT32_MAX || data_size < h * p * 3 / 2)) {
        return false;
    }
    IDirect3DSurface9 *source = nullptr, *dest = nullptr;
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    UpdateSurfaceFn update = nullptr;
    // SOURCE is the bounce and DEST the resource. The acquire calls come first in the chain
    // because the lock and unlock methods are looked up on SOURCE itself.
    bool ok = vmsvga3d_dxvk_surface_level_acquire(host, true, 0, &source) &&
              vmsvga3d_dxvk_surface_level_acquire(host, false, 0, &dest) &&
              VMSVGA3D_DXVK_METHOD(lock, source, IDirect3DSurface9, LockRect) &&
              VMSVGA3D_DXVK_METHOD(unlock, source, IDirect3DSurface9, UnlockRect) &&
              VMSVGA3D_DXVK_METHOD(update, dxvk->d3d9_device, IDirect3DDevice9, UpdateSurface);
    // The image is the whole level: the lock's planes follow its height.
    SurfaceGetDescFn get_desc = nullptr;
    D3DSURFACE_DESC desc = {};
    // Size must match exactly. In a taller surface the chroma would start at its own height times
    // the pitch, so placing it after H rows would drop it into the brightness area.
    ok = ok && VMSVGA3D_DXVK_METHOD(get_desc, source, IDirect3DSurface9, GetDesc) &&
         vmsvga3d_dxvk_succeeded(get_desc(source, &desc)) && desc.Width == width &&
         desc.Height == height;
    D3DLOCKED_RECT locked = {};
    if (ok && !vmsvga3d_dxvk_succeeded(lock(source, &locked, nullptr, 0))) {
        ok = false;
    } else if (ok) {
        // A negative pitch becomes 0 and then fails the row width test below, which is at least 2
        // bytes for any accepted width.
        uint64_t lp = locked.Pitch > 0 ? uint64_t(locked.Pitch) : 0;
        uint64_t locked_size = planar ? lp * h * 3 / 2 : lp * h;
        // The test happens under the lock, as the pitch is not known sooner. When it fails, no
        // byte is written, but the unlock further down still runs.
        bool fits = locked.pBits && lp >= row_width && locked_size <= UINT32_MAX;
        if (fits) {
            // The first plane is the whole image for packed formats and the brightness plane for
            // planar ones. COUNT tells how many of the three entries are filled; the copy loop
            // stops there.
            VideoPlane planes[3] = {{0, p, h, row_width, 0, lp}};
            uint32_t count = 1;
            if (format == SVGA3D_NV12) {
                // NV12 has one chroma plane of interleaved pairs: half the rows, but the full
                // width in bytes and the full pitch. It starts right after H rows on both sides,
                // counted with each side's own pitch.
                planes[count++] = {h * p, p, h / 2, w, h * lp, lp};
            } else if (format == SVGA3D_YV12) {
                // Two chroma planes of half rows at half the pitch, one
                // after the other (two of their rows share one locked row).
                planes[count++] = {h * p, p / 2, h / 2, w / 2, h * lp, lp / 2};
                // For 640 x 480 at guest pitch 640 and locked pitch 1024, the first chroma plane
                // is read from 307200 and written at 491520. This second one is read from 307200 +
                // 76800 = 384000 and written at 491520 + 240 * 512 = 614400. The two planes keep
                // their guest order.
                planes[count++] = {h * p + h * p / 4,         p / 2, h / 2, w / 2,
                                   h * lp + h / 2 * (lp / 2), lp / 2};
            }
            const auto *from = static_cast<const uint8_t *>(data);
            auto *to = static_cast<uint8_t *>(locked.pBits);
            for (uint32_t i = 0; i < count; i++) {
                const VideoPlane &plane = planes[i];
                for (uint64_t y = 0; y < plane.rows; y++) {
                    memcpy(to + plane.locked_offset + y * plane.locked_pitch,
                           from + plane.offset + y * plane.pitch, size_t(plane.width));
                }
            }
        }
        bool unlocked = vmsvga3d_dxvk_succeeded(unlock(source));
        // The bounce reaches the device only after a full copy and a successful unlock, so a
        // refused frame leaves the texture showing the previous one.
        ok = fits && unlocked &&
             vmsvga3d_dxvk_succeeded(update(dxvk->d3d9_device, source, nullptr, dest, nullptr));
    }
    release_surface(&source);
    release_surface(&dest);
    return ok;
}

// Mirror of copy_rows: the locked side is stepped by its pitch, while DATA comes out packed,
// ROW_BYTES apart. DATA must have room for ROW_BYTES times ROWS, and ROWS must already have been
// checked against the locked surface; neither can be seen from here.
bool vmsvga3d_dxvk_copy_locked_rows_out(const D3DLOCKED_RECT &locked, void *data,
                                        uint32_t row_bytes, uint32_t rows)
{
    if (!locked.pBits || locked.Pitch < 0 || uint32_t(locked.Pitch) < row_bytes) {
        return false;
    }
    auto *dst = static_cast<uint8_t *>(data);
    const auto *src = static_cast<const uint8_t *>(locked.pBits);
    for (uint32_t y = 0; y < rows; y++) {
        memcpy(dst + size_t(y) * row_bytes, src + size_t(y) * uint32_t(locked.Pitch), row_bytes);
    }
    return true;
}

// Reads the top ROWS rows of one level into packed memory. No buffer size is passed in, so the
// caller guarantees ROW_BYTES times ROWS bytes at DATA.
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
    // Other textures are locked directly, so the readable surface starts out as the level itself
    // and is swapped for the bounce below.
    IDirect3DSurface9 *readable = source;
    // A render target or plain surface is read through its bounce.
    if ((host->d3d9_usage & D3DUSAGE_RENDERTARGET) ||
        host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE) {
        GetRenderTargetDataFn get_data = nullptr;
        // The bounce level must match the source in size and format, as GetRenderTargetData
        // neither scales nor converts. It copies the whole level, even when fewer rows are wanted.
        ok = vmsvga3d_dxvk_surface_level_acquire(host, true, level, &bounce) &&
             VMSVGA3D_DXVK_METHOD(get_data, dxvk->d3d9_device, IDirect3DDevice9,
                                  GetRenderTargetData);
        if (ok) {
            uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA);
            ok = vmsvga3d_dxvk_succeeded(get_data(dxvk->d3d9_device, source, bounce));
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA, start);
        }
        // BOUNCE may still be null here if the acquire failed, but then OK is false and the chain
        // below stops before touching it.
        readable = bounce;
    }
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    ok = ok && surface_holds(readable, rows) &&
         VMSVGA3D_DXVK_METHOD(lock, readable, IDirect3DSurface9, LockRect) &&
         VMSVGA3D_DXVK_METHOD(unlock, readable, IDirect3DSurface9, UnlockRect);
    if (ok) {
        // This timer spans the lock, copy and unlock, which are also timed one by one inside it,
        // so the figures overlap and must not be added together.
        uint64_t whole = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_LOCK_COPY);
        D3DLOCKED_RECT locked = {};
        uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_LOCK);
        // Read-only, since nothing is written through this lock.
        ok = vmsvga3d_dxvk_succeeded(lock(readable, &locked, nullptr, D3DLOCK_READONLY));
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_LOCK, start);
        if (ok) {
            start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_COPY);
            bool copied = vmsvga3d_dxvk_copy_locked_rows_out(locked, data, row_bytes, rows);
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_COPY, start);
            start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_FULL_UNLOCK);
            // The unlock stands on the left of the && so that it runs even when the rows could not
            // be copied.
            ok = vmsvga3d_dxvk_succeeded(unlock(readable)) && copied;
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_FULL_UNLOCK, start);
        }
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_LOCK_COPY, whole);
    }
    if (bounce) {
        release_surface(&bounce);
    }
    release_surface(&source);
    return ok;
}

// Fills a vertex or index buffer from its start. REQUIRE_FULL_RANGE makes any size other than the
// full buffer length an error; without it a shorter size is accepted, but a longer one is still
// refused.
bool vmsvga3d_dxvk_surface_upload_buffer_impl(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                              const void *data, uint32_t size,
                                              bool require_full_range)
{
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
    // Discard gives up the old contents of the whole buffer, not just of the locked range. After a
    // partial upload only the first SIZE bytes have known contents, so later draws must not count
    // on older data behind them.
    HRESULT hr = lock(buffer, 0, size, &locked, D3DLOCK_DISCARD);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK, start);
    // Counted lock kinds (no work of their own).
    zuvo_perf_stats_record_work(vertex ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_VERTEX
                                       : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_INDEX,
                                0);
    // These counters are recorded before the result of the lock is looked at, so failed locks are
    // counted as well.
    zuvo_perf_stats_record_work(size == host->d3d9_length
                                    ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_FULL_RANGE
                                    : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_PARTIAL_RANGE,
                                0);
    zuvo_perf_stats_record_work(ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_DISCARD, 0);
    // The limits are inclusive and tested from the smallest up: 4096 bytes count as the 4K class,
    // 4097 as the 64K class.
    ZuvoPerfStat bucket = size <= 4096     ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_4K
                          : size <= 65536  ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_64K
                          : size <= 262144 ? ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_LE_256K
                                           : ZUVO_PERF_DXVK_UPLOAD_BUFFER_LOCK_SIZE_GT_256K;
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
    host->d3d9_ring_high = size;
    vmsvga3d_dxvk_surface_buffer_fresh(host);
    return true;
}

namespace
{

typedef HRESULT (*StretchRectFn)(void *self, IDirect3DSurface9 *source, const RECT *source_rect,
                                 IDirect3DSurface9 *dest, const RECT *dest_rect,
                                 D3DTEXTUREFILTERTYPE filter);

// Whether RECT can be written into a buffer of SIZE bytes, PITCH apart,
// BPP bytes a pixel (all in 64 bits).
bool rect_fits(const VMSVGA3DD3D9Rect &r, uint32_t bpp, uint32_t pitch, uint64_t size)
{
    uint64_t row = uint64_t(bpp) * uint32_t(r.right - r.left);
    return pitch >= row && pitch >= uint64_t(uint32_t(r.right)) * bpp &&
           size >=
               row + uint64_t(uint32_t(r.left)) * bpp + uint64_t(pitch) * uint32_t(r.bottom - 1);
}

// The readback render target and staging surface of HOST, made or kept
// for a W x H box.
bool readback_cache(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host, uint32_t w, uint32_t h)
{
    if (host->d3d9_readback_render_target && host->d3d9_readback_staging &&
        host->d3d9_readback_width == w && host->d3d9_readback_height == h) {
        return true;
    }
    void *device = dxvk->d3d9_device;
    VMSVGA3DDxvkCreateRenderTarget create_rt = nullptr;
    VMSVGA3DDxvkCreateOffscreenPlainSurface create_plain = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create_rt, device, IDirect3DDevice9, CreateRenderTarget) ||
        !VMSVGA3D_DXVK_METHOD(create_plain, device, IDirect3DDevice9,
                              CreateOffscreenPlainSurface)) {
        return false;
    }
    IDirect3DSurface9 *target = nullptr, *staging = nullptr;
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_TRACE_CREATE_RENDER_TARGET);
    // Plain, not multisampled and not lockable: the target is only a stop on the way to the
    // staging surface. Both get the same size and format, which GetRenderTargetData requires of
    // its two surfaces.
    HRESULT hr = create_rt(device, w, h, D3DFORMAT(host->d3d9_format), D3DMULTISAMPLE_NONE, 0,
                           FALSE, &target, nullptr);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_TRACE_CREATE_RENDER_TARGET, start);
    bool ok = vmsvga3d_dxvk_succeeded(hr) && target;
    if (ok) {
        start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_TRACE_CREATE_STAGING);
        hr = create_plain(device, w, h, D3DFORMAT(host->d3d9_format), D3DPOOL_SYSTEMMEM, &staging,
                          nullptr);
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_TRACE_CREATE_STAGING, start);
        ok = vmsvga3d_dxvk_succeeded(hr) && staging;
    }
    // The new pair is built in locals, so a failure halfway releases what was made and leaves the
    // cached pair and its recorded size untouched.
    if (!ok) {
        release_surface(&target);
        release_surface(&staging);
        return false;
    }
    // The old pair goes only after both new surfaces exist. From here on the host surface owns the
    // references, which is why the users of the cache do not release them.
    vmsvga3d_dxvk_release(&host->d3d9_readback_render_target);
    vmsvga3d_dxvk_release(&host->d3d9_readback_staging);
    host->d3d9_readback_render_target = target;
    host->d3d9_readback_staging = staging;
    host->d3d9_readback_width = w;
    host->d3d9_readback_height = h;
    return true;
}

// Rectangle mode: each rectangle into the cached target at its place in
// BOX, the target into staging, then the rows out to DATA and SECONDARY.
bool readback_through_cache(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                            IDirect3DSurface9 *source, const VMSVGA3DD3D9Rect *rects,
                            uint32_t count, const VMSVGA3DD3D9Rect &box, uint8_t *data,
                            uint32_t bpp, uint32_t pitch, uint8_t *secondary,
                            uint32_t secondary_pitch)
{
    // The box is in source coordinates and encloses all rectangles, so width and height are
    // positive and every rectangle shifted by its corner falls inside the target.
    uint32_t w = uint32_t(box.right - box.left), h = uint32_t(box.bottom - box.top);
    StretchRectFn stretch = nullptr;
    GetRenderTargetDataFn get_data = nullptr;
    if (!readback_cache(dxvk, host, w, h) ||
        !VMSVGA3D_DXVK_METHOD(stretch, dxvk->d3d9_device, IDirect3DDevice9, StretchRect) ||
        !VMSVGA3D_DXVK_METHOD(get_data, dxvk->d3d9_device, IDirect3DDevice9, GetRenderTargetData)) {
        return false;
    }
    auto *target = static_cast<IDirect3DSurface9 *>(host->d3d9_readback_render_target);
    auto *staging = static_cast<IDirect3DSurface9 *>(host->d3d9_readback_staging);
    for (uint32_t i = 0; i < count; i++) {
        const VMSVGA3DD3D9Rect &r = rects[i];
        RECT from = {r.left, r.top, r.right, r.bottom};
        // With a box starting at 10,5, a rectangle from 12,7 to 20,9 lands at 2,2 to 10,4. Both
        // sizes are equal, so the copy does not scale and needs no filter.
        RECT to = {r.left - box.left, r.top - box.top, r.right - box.left, r.bottom - box.top};
        uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_STRETCH_RECT);
        HRESULT hr = stretch(dxvk->d3d9_device, source, &from, target, &to, D3DTEXF_NONE);
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_STRETCH_RECT, start);
        zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_READBACK_STRETCH_RECT,
                                 uint64_t(r.right - r.left) * uint32_t(r.bottom - r.top));
        // Leaving here needs no cleanup: nothing is locked yet, and the two surfaces stay in the
        // cache.
        if (!vmsvga3d_dxvk_succeeded(hr)) {
            return false;
        }
    }
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA);
    // The whole target is fetched, including parts outside the rectangles, which may hold pixels
    // of an earlier readback. That is why the copy below goes rectangle by rectangle and not by
    // the full box.
    HRESULT hr = get_data(dxvk->d3d9_device, target, staging);
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA, start);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_READBACK_GET_RENDER_TARGET_DATA, uint64_t(w) * h);
    SurfaceLockRectFn lock = nullptr;
    SurfaceUnlockRectFn unlock = nullptr;
    if (!vmsvga3d_dxvk_succeeded(hr) ||
        !VMSVGA3D_DXVK_METHOD(lock, staging, IDirect3DSurface9, LockRect) ||
        !VMSVGA3D_DXVK_METHOD(unlock, staging, IDirect3DSurface9, UnlockRect)) {
        return false;
    }
    uint64_t whole = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_LOCK_COPY);
    D3DLOCKED_RECT locked = {};
    start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_TRACE_LOCK);
    bool ok = vmsvga3d_dxvk_succeeded(lock(staging, &locked, nullptr, D3DLOCK_READONLY));
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_TRACE_LOCK, start);
    if (ok) {
        // The staging rows must hold the full box width, since a rectangle may reach its right
        // edge.
        bool copied =
            locked.pBits && locked.Pitch >= 0 && uint64_t(locked.Pitch) >= uint64_t(w) * bpp;
        start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_TRACE_COPY);
        for (uint32_t i = 0; copied && i < count; i++) {
            const VMSVGA3DD3D9Rect &r = rects[i];
            size_t row = size_t(bpp) * uint32_t(r.right - r.left);
            for (int32_t y = r.top; y < r.bottom; y++) {
                // Staging is addressed relative to the box, the destinations by absolute surface
                // position. With the box at 10,5 and 4 bytes a pixel, row 7 of a rectangle
                // starting at x = 12 is read from staging row 2, byte 8, and written to row 7,
                // byte 48.
                const uint8_t *from = static_cast<const uint8_t *>(locked.pBits) +
                                      size_t(y - box.top) * uint32_t(locked.Pitch) +
                                      size_t(r.left - box.left) * bpp;
                memcpy(data + size_t(y) * pitch + size_t(r.left) * bpp, from, row);
                if (secondary) {
                    memcpy(secondary + size_t(y) * secondary_pitch + size_t(r.left) * bpp, from,
                           row);
                }
            }
        }
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_TRACE_COPY, start);
        start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_TRACE_UNLOCK);
        // The staging surface is kept for later calls, so it is unlocked even after a refused
        // copy; a lock left open would spoil the next readback.
        ok = vmsvga3d_dxvk_succeeded(unlock(staging)) && copied;
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_TRACE_UNLOCK, start);
    }
    zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_LOCK_COPY, whole);
    zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_READBACK_LOCK_COPY, uint64_t(w) * h);
    return ok;
}

} // namespace

// Brings rectangles of a render target into DATA, and into SECONDARY if given, at their own
// surface positions. All rectangles are checked before anything is read, so one bad rectangle
// fails the call with both buffers unchanged.
bool vmsvga3d_dxvk_surface_readback_rects(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *host,
                                          uint32_t level, const VMSVGA3DD3D9Rect *rects,
                                          uint32_t count, uint32_t source_width,
                                          uint32_t source_height, uint8_t *data, uint32_t bpp,
                                          uint32_t pitch, uint32_t data_size, uint8_t *secondary,
                                          uint32_t secondary_pitch, uint32_t secondary_size)
{
    // A null SECONDARY means one destination only; if it is given, its pitch and size must not be
    // zero.
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !host || !host->d3d9_resident ||
        !host->d3d9_resource || !(host->d3d9_usage & D3DUSAGE_RENDERTARGET) || !rects ||
        count == 0 || source_width == 0 || source_height == 0 || !data || bpp == 0 || pitch == 0 ||
        data_size == 0 || (secondary && (secondary_pitch == 0 || secondary_size == 0))) {
        return false;
    }
    // Seeding the box with the first rectangle is harmless before it is checked, because the loop
    // also starts at index 0 and returns if that rectangle is bad.
    VMSVGA3DD3D9Rect box = rects[0];
    for (uint32_t i = 0; i < count; i++) {
        const VMSVGA3DD3D9Rect &r = rects[i];
        // The sign and order tests come first in the chain; rect_fits and the unsigned casts
        // depend on them.
        if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom ||
            uint32_t(r.right) > source_width || uint32_t(r.bottom) > source_height ||
            !rect_fits(r, bpp, pitch, data_size) ||
            (secondary && !rect_fits(r, bpp, secondary_pitch, secondary_size))) {
            return false;
        }
        box.left = std::min(box.left, r.left);
        box.top = std::min(box.top, r.top);
        box.right = std::max(box.right, r.right);
        box.bottom = std::max(box.bottom, r.bottom);
    }
    // The whole level is read as tightly packed rows, so only into rows
    // that are packed the same way; padded rows go the rectangle way.
    bool whole = box.left == 0 && box.top == 0 && uint32_t(box.right) == source_width &&
                 uint32_t(box.bottom) == source_height &&
                 data_size >= uint64_t(source_height) * pitch &&
                 uint64_t(source_width) * bpp == pitch;
    bool ok;
    if (whole) {
        uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_FULL_SURFACE);
        // The pitch can stand in for the row bytes, since the test above made them equal. The size
        // test covers the missing length parameter of the level readback.
        ok = vmsvga3d_dxvk_surface_readback_level(dxvk, host, level, data, pitch, source_height);
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_FULL_SURFACE, start);
        zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_READBACK_FULL_SURFACE,
                                 uint64_t(source_width) * source_height);
        if (ok && secondary) {
            start = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_READBACK_SECONDARY_COPY);
            uint64_t pixels = 0;
            for (uint32_t i = 0; i < count; i++) {
                const VMSVGA3DD3D9Rect &r = rects[i];
                size_t row = size_t(bpp) * uint32_t(r.right - r.left);
                for (int32_t y = r.top; y < r.bottom; y++) {
                    // The second buffer is filled from DATA, not from the device again, so this
                    // must follow a successful readback. Its pitch may differ, hence the copy row
                    // by row.
                    memcpy(secondary + size_t(y) * secondary_pitch + size_t(r.left) * bpp,
                           data + size_t(y) * pitch + size_t(r.left) * bpp, row);
                }
                pixels += uint64_t(r.right - r.left) * uint32_t(r.bottom - r.top);
            }
            zuvo_perf_stats_end(ZUVO_PERF_DXVK_READBACK_SECONDARY_COPY, start);
            zuvo_perf_stats_add_work(ZUVO_PERF_DXVK_READBACK_SECONDARY_COPY, pixels);
        }
    } else {
        IDirect3DSurface9 *source = nullptr;
        ok = vmsvga3d_dxvk_surface_level_acquire(host, false, level, &source) &&
             readback_through_cache(dxvk, host, source, rects, count, box, data, bpp, pitch,
                                    secondary, secondary_pitch);
        release_surface(&source);
    }
    if (ok && vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-D3D9-READBACK sid=%u mode=%s rects=%u bbox=%u,%u/%ux%u\n",
                          host->sid, whole ? "full" : "rects", count, unsigned(box.left),
                          unsigned(box.top), unsigned(box.right - box.left),
                          unsigned(box.bottom - box.top));
    }
    return ok;
}

// Copies between levels of two host surfaces on the device, scaling if the rectangles differ in
// size. A null rectangle stands for the whole level. The rectangles are handed on without a range
// check, so Direct3D decides whether they are acceptable.
bool vmsvga3d_dxvk_surface_stretch_rect(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *source,
                                        uint32_t source_level, const VMSVGA3DD3D9Rect *source_rect,
                                        VMSVGA3DDxvkSurface *destination,
                                        uint32_t destination_level,
                                        const VMSVGA3DD3D9Rect *destination_rect, uint32_t filter)
{
    StretchRectFn stretch = nullptr;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !source || !destination ||
        !VMSVGA3D_DXVK_METHOD(stretch, dxvk->d3d9_device, IDirect3DDevice9, StretchRect)) {
        return false;
    }
    IDirect3DSurface9 *from = nullptr, *to = nullptr;
    bool ok = vmsvga3d_dxvk_surface_level_acquire(source, false, source_level, &from) &&
              vmsvga3d_dxvk_surface_level_acquire(destination, false, destination_level, &to);
    if (ok) {
        // The empty RECT made for a null input is just a filler: the call below passes a null
        // pointer in that case, so the device does not see an empty rectangle.
        auto rect = [](const VMSVGA3DD3D9Rect *r) {
            return r ? RECT{r->left, r->top, r->right, r->bottom} : RECT{};
        };
        RECT from_rect = rect(source_rect), to_rect = rect(destination_rect);
        ok = vmsvga3d_dxvk_succeeded(
            stretch(dxvk->d3d9_device, from, source_rect ? &from_rect : nullptr, to,
                    destination_rect ? &to_rect : nullptr, D3DTEXTUREFILTERTYPE(filter)));
    }
    // Both references are dropped on every path from here, including the one where the second
    // acquire failed and TO is still null.
    void *objects[2] = {from, to};
    for (void *&object : objects) {
        vmsvga3d_dxvk_release(&object);
    }
    return ok;
}

namespace
{

typedef HRESULT (*SetRenderTargetFn)(void *self, DWORD index, IDirect3DSurface9 *surface);
typedef HRESULT (*GetRenderTargetFn)(void *self, DWORD index, IDirect3DSurface9 **surface);
typedef HRESULT (*SetDepthStencilFn)(void *self, IDirect3DSurface9 *surface);
typedef HRESULT (*GetDepthStencilFn)(void *self, IDirect3DSurface9 **surface);
typedef HRESULT (*ClearFn)(void *self, DWORD count, const D3DRECT *rects, DWORD flags,
                           D3DCOLOR color, float z, DWORD stencil);
typedef HRESULT (*SetScissorRectFn)(void *self, const RECT *rect);
typedef HRESULT (*GetScissorRectFn)(void *self, RECT *rect);
typedef HRESULT (*SetViewportFn)(void *self, const D3DVIEWPORT9 *viewport);
typedef HRESULT (*GetViewportFn)(void *self, D3DVIEWPORT9 *viewport);

// The device methods one clear needs, gathered so that they are found together before any device
// state changes. A missing setter discovered halfway would leave the guest's targets unbound.
struct ClearMethods {
    SetRenderTargetFn set_target = nullptr;
    GetRenderTargetFn get_target = nullptr;
    SetDepthStencilFn set_depth = nullptr;
    GetDepthStencilFn get_depth = nullptr;
    ClearFn clear = nullptr;
    SetScissorRectFn set_scissor = nullptr;
    GetScissorRectFn get_scissor = nullptr;
    SetViewportFn set_viewport = nullptr;
    GetViewportFn get_viewport = nullptr;

    // Stops at the first method that is not found and leaves the later pointers null, so the set
    // may be used only when this returns true.
    bool load(void *d)
    {
        return VMSVGA3D_DXVK_METHOD(set_target, d, IDirect3DDevice9, SetRenderTarget) &&
               VMSVGA3D_DXVK_METHOD(get_target, d, IDirect3DDevice9, GetRenderTarget) &&
               VMSVGA3D_DXVK_METHOD(set_depth, d, IDirect3DDevice9, SetDepthStencilSurface) &&
               VMSVGA3D_DXVK_METHOD(get_depth, d, IDirect3DDevice9, GetDepthStencilSurface) &&
               VMSVGA3D_DXVK_METHOD(clear, d, IDirect3DDevice9, Clear) &&
               VMSVGA3D_DXVK_METHOD(set_scissor, d, IDirect3DDevice9, SetScissorRect) &&
               VMSVGA3D_DXVK_METHOD(get_scissor, d, IDirect3DDevice9, GetScissorRect) &&
               VMSVGA3D_DXVK_METHOD(set_viewport, d, IDirect3DDevice9, SetViewport) &&
               VMSVGA3D_DXVK_METHOD(get_viewport, d, IDirect3DDevice9, GetViewport);
    }
};

// The renderer's record of the Direct3D 9 targets, copied aside.
struct TargetCache {
    VMSVGA3DDxvkSurface *target[8];
    uint32_t level[8];
    bool valid[8];
    VMSVGA3DDxvkSurface *depth;
    uint32_t depth_level;
    bool depth_valid;

    explicit TargetCache(const VMSVGA3DDxvk *dxvk)
    {
        memcpy(target, dxvk->d3d9_bound_render_target, sizeof(target));
        memcpy(level, dxvk->d3d9_bound_render_target_level, sizeof(level));
        memcpy(valid, dxvk->d3d9_bound_render_target_valid, sizeof(valid));
        depth = dxvk->d3d9_bound_depth_stencil;
        depth_level = dxvk->d3d9_bound_depth_stencil_level;
        depth_valid = dxvk->d3d9_bound_depth_stencil_valid;
    }
    // Correct only when the device again has the bindings it had when the copy was made; otherwise
    // the record would claim targets that are not bound.
    void restore(VMSVGA3DDxvk *dxvk) const
    {
        memcpy(dxvk->d3d9_bound_render_target, target, sizeof(target));
        memcpy(dxvk->d3d9_bound_render_target_level, level, sizeof(level));
        memcpy(dxvk->d3d9_bound_render_target_valid, valid, sizeof(valid));
        dxvk->d3d9_bound_depth_stencil = depth;
        dxvk->d3d9_bound_depth_stencil_level = depth_level;
        dxvk->d3d9_bound_depth_stencil_valid = depth_valid;
    }
};

// True when the record shows the wanted targets and depth surface already bound. A slot marked
// invalid counts as a mismatch even if its pointer agrees. Levels are compared only where there is
// a surface, as an empty slot has no meaningful level.
bool cache_holds(const VMSVGA3DDxvk *dxvk, uint32_t slots, VMSVGA3DDxvkSurface *const *targets,
                 const uint32_t *levels, VMSVGA3DDxvkSurface *depth, uint32_t depth_level)
{
    for (uint32_t i = 0; i < slots; i++) {
        if (!dxvk->d3d9_bound_render_target_valid[i] ||
            dxvk->d3d9_bound_render_target[i] != targets[i] ||
            (targets[i] && dxvk->d3d9_bound_render_target_level[i] != levels[i])) {
            return false;
        }
    }
    return dxvk->d3d9_bound_depth_stencil_valid && dxvk->d3d9_bound_depth_stencil == depth &&
           (!depth || dxvk->d3d9_bound_depth_stencil_level == depth_level);
}

} // namespace

// Clears the given targets and then puts the device back as it was. If the wanted surfaces are
// already bound, only viewport and scissor are saved; otherwise all bindings are saved, replaced
// and restored. Target 0 and the scissor are mandatory, other targets and the depth surface may be
// null.
bool vmsvga3d_dxvk_clear(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *const *targets,
                         const uint32_t *levels, VMSVGA3DDxvkSurface *depth_stencil,
                         uint32_t depth_level, const VMSVGA3DD3D9Rect *rects, uint32_t rect_count,
                         const VMSVGA3DD3D9Rect *clear_scissor, uint32_t flags, uint32_t color,
                         float depth, uint32_t stencil)
{
    ClearMethods m;
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !targets || !levels || !targets[0] ||
        (rect_count && !rects) || !clear_scissor || !m.load(dxvk->d3d9_device)) {
        return false;
    }
    void *device = dxvk->d3d9_device;
    // At least four slots are handled, more only if a higher target is given: with target 5 set,
    // slots is 6. Empty slots below that count are unbound for the clear, so that a target left
    // there is not cleared too.
    uint32_t slots = 4;
    for (uint32_t i = 0; i < 8; i++) {
        if (targets[i] && i + 1 > slots) {
            slots = i + 1;
        }
    }
    std::vector<D3DRECT> d3d_rects(rect_count);
    for (uint32_t i = 0; i < rect_count; i++) {
        // D3DRECT holds two corners, not a width and height, so the edges carry over in the same
        // order.
        d3d_rects[i] = {rects[i].left, rects[i].top, rects[i].right, rects[i].bottom};
    }
    const RECT scissor = {clear_scissor->left, clear_scissor->top, clear_scissor->right,
                          clear_scissor->bottom};
    // With no rectangles a null pointer is passed and Clear covers the whole viewport. In both
    // cases the viewport and the scissor limit what is cleared, which is why they are set up
    // first.
    auto do_clear = [&] {
        return vmsvga3d_dxvk_succeeded(m.clear(device, rect_count,
                                               rect_count ? d3d_rects.data() : nullptr, flags,
                                               color, depth, stencil));
    };
    D3DVIEWPORT9 viewport = {};
    RECT saved_scissor = {};
    if (cache_holds(dxvk, slots, targets, levels, depth_stencil, depth_level)) {
        if (!vmsvga3d_dxvk_succeeded(m.get_viewport(device, &viewport)) ||
            !vmsvga3d_dxvk_succeeded(m.get_scissor(device, &saved_scissor))) {
            return false;
        }
        IDirect3DSurface9 *first = nullptr;
        // Binding the same surface to slot 0 again is not idle: SetRenderTarget on slot 0 resets
        // the viewport and scissor to the full target. This frees the clear from the guest's
        // viewport, and the wanted scissor must be set after it.
        bool set = vmsvga3d_dxvk_succeeded(m.get_target(device, 0, &first)) && first &&
                   vmsvga3d_dxvk_succeeded(m.set_target(device, 0, first)) &&
                   vmsvga3d_dxvk_succeeded(m.set_scissor(device, &scissor));
        release_surface(&first);
        bool cleared = set && do_clear();
        // Runs even if the setup failed, since slot 0 may already have been set again and the
        // guest's viewport lost.
        bool restored = vmsvga3d_dxvk_succeeded(m.set_scissor(device, &saved_scissor)) &&
                        vmsvga3d_dxvk_succeeded(m.set_viewport(device, &viewport));
        // After a failed step the device state is uncertain, so the record is dropped and later
        // binds cannot rely on it. A clear that fails with its state properly restored keeps the
        // record.
        if (!set || !restored) {
            vmsvga3d_dxvk_d3d9_target_cache_invalidate(dxvk);
            return false;
        }
        return cleared;
    }
    // SAVED holds the references handed out by the device's getters, WANTED those from the acquire
    // calls. Both kinds belong to this function, and release_all gives them back on each way out.
    IDirect3DSurface9 *saved[8] = {}, *wanted[8] = {};
    IDirect3DSurface9 *saved_depth = nullptr, *wanted_depth = nullptr;
    auto release_all = [&] {
        for (uint32_t i = 0; i < 8; i++) {
            release_surface(&saved[i]);
            release_surface(&wanted[i]);
        }
        release_surface(&saved_depth);
        release_surface(&wanted_depth);
    };
    bool complete = true;
    for (uint32_t i = 0; i < slots; i++) {
        // Slot 0 must have a target to return to, so failing there ends the call. The getter also
        // fails for a slot with nothing bound; a higher slot is then taken as empty, and COMPLETE
        // notes that the saved picture is not certain.
        if (!vmsvga3d_dxvk_succeeded(m.get_target(device, i, &saved[i]))) {
            saved[i] = nullptr;
            if (i == 0) {
                release_all();
                return false;
            }
            complete = false;
        }
        if (targets[i] &&
            !vmsvga3d_dxvk_surface_level_acquire(targets[i], false, levels[i], &wanted[i])) {
            release_all();
            return false;
        }
    }
    // A device without a depth surface also reports failure here, so the call goes on with null
    // and will unbind the depth surface again at the end.
    if (!vmsvga3d_dxvk_succeeded(m.get_depth(device, &saved_depth))) {
        saved_depth = nullptr;
        complete = false;
    }
    // This is the last group of steps that may return early. Nothing on the device has changed up
    // to here, so releasing the references is enough.
    if ((depth_stencil &&
         !vmsvga3d_dxvk_surface_level_acquire(depth_stencil, false, depth_level, &wanted_depth)) ||
        !vmsvga3d_dxvk_succeeded(m.get_scissor(device, &saved_scissor)) ||
        !vmsvga3d_dxvk_succeeded(m.get_viewport(device, &viewport))) {
        release_all();
        return false;
    }
    // The copy must be taken before the invalidation on the next line, or it would save the
    // emptied record. The record is dropped before the first bind so that it does not describe
    // targets the device no longer has.
    TargetCache cache(dxvk);
    vmsvga3d_dxvk_d3d9_target_cache_invalidate(dxvk);
    bool set = true;
    for (uint32_t i = 0; set && i < slots; i++) {
        set = vmsvga3d_dxvk_succeeded(m.set_target(device, i, wanted[i]));
    }
    // The scissor comes after the targets because binding slot 0 resets it. The viewport is left
    // at the full target that the same bind gave it.
    set = set && vmsvga3d_dxvk_succeeded(m.set_depth(device, wanted_depth)) &&
          vmsvga3d_dxvk_succeeded(m.set_scissor(device, &scissor));
    bool ok = set && do_clear();
    bool restored = true;
    for (uint32_t i = 0; i < slots; i++) {
        // Slot 0 always had a target; the others may have had none.
        restored = vmsvga3d_dxvk_succeeded(m.set_target(device, i, saved[i])) && restored;
    }
    restored = vmsvga3d_dxvk_succeeded(m.set_depth(device, saved_depth)) && restored;
    // Scissor and viewport go last: put back before the targets, they would be overwritten by the
    // bind of slot 0.
    restored = vmsvga3d_dxvk_succeeded(m.set_scissor(device, &saved_scissor)) && restored;
    restored = vmsvga3d_dxvk_succeeded(m.set_viewport(device, &viewport)) && restored;
    // The record returns only if every binding was read and every restore worked. Otherwise it
    // stays invalidated, which costs fresh binds later but does not claim a state that may be
    // wrong.
    if (complete && restored) {
        cache.restore(dxvk);
    }
    release_all();
    // A clear that worked is still reported as failed if the guest's state could not be put back.
    return ok && restored;
}

#endif
