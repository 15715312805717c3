// Legacy surface copies and stretch blits. Each command goes to the
// renderer's Direct3D 9 device when its plan prefers the device, and
// otherwise runs on the CPU images of the surfaces, after which the
// destination's host copy is brought up to date. A surface held by
// Direct3D 11 is read back and moved off it first, so that its texels take
// the same road. The CPU copies move whole rows; a copy within one image
// goes through a scratch so that overlapping boxes copy as from a snapshot.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/dx-seam.h"
#include "hw/display/svga3d/trace.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"

#include <vector>

namespace
{
// One command's scratch buffer, grown with the failing allocator.
struct Scratch {
    // Owned by this object. Null until the first reserve() of more than 0 bytes.
    uint8_t *data = nullptr;
    size_t size = 0;
    Scratch() = default;
    // Copying is forbidden because two copies would free the same block.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { g_free(data); }
    // Makes room for at least N bytes and never shrinks. A request for 0 bytes succeeds without
    // allocating, so data can still be null afterwards, which suits boxes that need no scratch.
    bool reserve(size_t n)
    {
        if (n <= size) {
            return true;
        }
        // The result goes to a separate pointer first: when the reallocation fails, the old block
        // is still valid and must stay in data for the destructor to free.
        void *p = g_try_realloc(data, n);
        if (!p) {
            return false;
        }
        data = static_cast<uint8_t *>(p);
        size = n;
        return true;
    }
};

// Length of the part of START..START+LEN that lies below LIMIT. START must be below LIMIT, or the
// subtraction wraps; the callers test that first. The sum is taken in 64 bits, so start 10, length
// 0xFFFFFFFF and limit 64 give 54 rather than a wrapped value.
uint32_t clip_extent(uint32_t start, uint32_t len, uint32_t limit)
{
    return (uint32_t)(std::min<uint64_t>((uint64_t)start + len, limit) - start);
}

// Descriptor of a format whose texels can be moved as plain blocks, or null. Callers divide by the
// block dimensions and thus rely on the zero checks made here.
const svga3d_surface_desc *copy_desc(uint32_t format)
{
    const svga3d_surface_desc *d = format < 154 ? svga3dsurface_get_desc(format) : nullptr;
    // The entry must describe the format that was asked for, and a block must take the same number
    // of bytes in memory as in the pitch. One bytes-per-block figure then serves for both offsets
    // and row lengths.
    if (!d || d->format != format || !d->bytes_per_block ||
        d->bytes_per_block != d->pitch_bytes_per_block || !d->block_size.width ||
        !d->block_size.height || !d->block_size.depth) {
        return nullptr;
    }
    return d;
}

// Division rounding up, used to count blocks: 10 texels in blocks of 4 make 3 blocks. B must not
// be zero.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// START + (SLICES-1) * PLANE + (ROWS-1) * PITCH + ROW_BYTES lies within
// SIZE (nothing overflows).
bool span_fits(uint64_t start, uint64_t slices, uint64_t plane, uint64_t rows, uint64_t pitch,
               uint64_t row_bytes, uint64_t size)
{
    // SLICES and ROWS must be at least 1, since 1 is subtracted from each. The last row counts
    // with its own bytes, not a full pitch: 3 rows of 100 bytes at pitch 256 end at 2 * 256 + 100
    // = 612, so an image without padding after its last row still fits.
    uint64_t a, b, end;
    return !__builtin_mul_overflow(slices - 1, plane, &a) &&
           !__builtin_mul_overflow(rows - 1, pitch, &b) &&
           !__builtin_add_overflow(start, a, &end) && !__builtin_add_overflow(end, b, &end) &&
           !__builtin_add_overflow(end, row_bytes, &end) && end <= size;
}

// The video planes of a copy between two NV12 or YV12 images.
bool video_copy_box(VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                    VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst, const SVGA3dCopyBox &b,
                    uint8_t *scratch, size_t scratch_size, bool execute, size_t *scratch_needed)
{
    // Expects a box that is already clipped and not empty. EXECUTE false makes it a check that
    // also reports the scratch size.
    uint32_t format = src_surface->format;
    VMSVGA3DVideoLayout sl, dl;
    // Both images must share one format, as planes are copied without conversion, and both must be
    // flat. Odd coordinates are refused because the chroma planes hold one sample for two luma
    // samples in each direction, so an odd start has no chroma position of its own.
    if (dst_surface->format != format || !src->data || !dst->data || src->size.depth != 1 ||
        dst->size.depth != 1 || b.z || b.srcz || b.d != 1 ||
        !vmsvga3d_video_layout(format, src->size.width, src->size.height, src->pitch, &sl) ||
        !vmsvga3d_video_layout(format, dst->size.width, dst->size.height, dst->pitch, &dl) ||
        src->data_size < sl.size || dst->data_size < dl.size || (b.x | b.y | b.srcx | b.srcy) & 1) {
        return false;
    }
    // Decided by image, not by surface: two mipmaps of one surface cannot overlap and need no
    // scratch.
    bool same = src == dst;
    uint64_t need = 0;
    for (uint32_t k = 0; k < sl.planes; k++) {
        VMSVGA3DVideoPlaneBox sb = vmsvga3d_video_plane_box(format, k, b.srcx, b.srcy, b.w, b.h);
        VMSVGA3DVideoPlaneBox db = vmsvga3d_video_plane_box(format, k, b.x, b.y, b.w, b.h);
        // Each plane is checked on both sides before the first byte moves, so a box that fits in
        // luma but not in chroma changes nothing.
        if (!vmsvga3d_video_plane_fits(sl, k, sb) || !vmsvga3d_video_plane_fits(dl, k, db)) {
            return false;
        }
        need += (uint64_t)sb.span * sb.rows;
    }
    if (same) {
        *scratch_needed = need;
    }
    if (!execute) {
        return true;
    }
    // The caller's buffer is tested against the size found in this very call, so a stale
    // measurement is refused.
    if (same && (!scratch || scratch_size < need)) {
        return false;
    }
    // Within one image, pass 0 gathers the planes in the scratch and pass 1 writes them out. Two
    // different images start at pass 1 and copy directly.
    for (int pass = same ? 0 : 1; pass < 2; pass++) {
        // The scratch position restarts with each pass, so pass 1 finds each row where pass 0 put
        // it.
        uint64_t at = 0;
        for (uint32_t k = 0; k < sl.planes; k++) {
            VMSVGA3DVideoPlaneBox sb =
                vmsvga3d_video_plane_box(format, k, b.srcx, b.srcy, b.w, b.h);
            VMSVGA3DVideoPlaneBox db = vmsvga3d_video_plane_box(format, k, b.x, b.y, b.w, b.h);
            for (uint32_t r = 0; r < sb.rows; r++, at += sb.span) {
                uint8_t *from =
                    src->data + sl.offset[k] + (uint64_t)(sb.row + r) * sl.pitch[k] + sb.start;
                uint8_t *to =
                    dst->data + dl.offset[k] + (uint64_t)(db.row + r) * dl.pitch[k] + db.start;
                if (!same) {
                    memcpy(to, from, sb.span);
                } else if (pass == 0) {
                    memcpy(scratch + at, from, sb.span);
                } else {
                    memcpy(to, scratch + at, sb.span);
                }
            }
        }
    }
    return true;
}

// Reports the destination part of a copy box as rendered. The source coordinates are dropped.
void report_box(vmsvga_state_s *s, uint32_t sid, uint32_t subresource, const SVGA3dCopyBox &b)
{
    SVGA3dBox box = {b.x, b.y, b.z, b.w, b.h, b.d};
    vmsvga3d_surface_rendered_live(s, sid, subresource, &box);
}

// Resolves a guest image id to its surface and image. Null means that the id is out of range, the
// surface is undefined or it has no such face and mipmap; IMAGE should be used only when the
// result is not null.
VMSVGA3DSurface *image_surface(vmsvga_state_s *s, const SVGA3dSurfaceImageId &id,
                               VMSVGA3DSurfaceImage **image)
{
    VMSVGA3DSurface *surface =
        s->svga3d && id.sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[id.sid] : nullptr;
    return surface && vmsvga3d_surface_image(surface, &id, image) ? surface : nullptr;
}

// Index of IMAGE within the surface's mips array, which is also the subresource number given to
// the renderer. IMAGE must point into that same array.
uint32_t image_index(const VMSVGA3DSurface *surface, const VMSVGA3DSurfaceImage *image)
{
    return (uint32_t)(image - surface->mips);
}

// Covers the packed formats UYVY and YUY2 as well as the planar ones. The copy command keeps these
// away from the device, while the stretch command sends them there first.
bool video_format(uint32_t format)
{
    return format == SVGA3D_UYVY || format == SVGA3D_YUY2 || format == SVGA3D_NV12 ||
           format == SVGA3D_YV12;
}

// Both surfaces' CPU images current (and, for a surface held by
// Direct3D 11, that copy dropped).
bool prepare_cpu(vmsvga_state_s *s, VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                 VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst)
{
    // The destination is read back as well, because a copy may cover just part of it and the
    // surface is later synchronised from the CPU images. Without this, the untouched texels would
    // be overwritten with stale ones. One image used on both sides is read back once.
    return vmsvga3d_surface_readback_to_shadow(s, src_surface, src,
                                               image_index(src_surface, src)) &&
           (src == dst || vmsvga3d_surface_readback_to_shadow(s, dst_surface, dst,
                                                              image_index(dst_surface, dst)));
}

// A is moved first. If B then fails, A has already left Direct3D 11 and stays so.
bool leave_d3d11(vmsvga_state_s *s, VMSVGA3DSurface *a, VMSVGA3DSurface *b)
{
    return vmsvga3d_legacy_surface_leave_d3d11(s, a) && vmsvga3d_legacy_surface_leave_d3d11(s, b);
}

bool d3d11_involved(vmsvga_state_s *s, const VMSVGA3DSurface *a, const VMSVGA3DSurface *b)
{
    // A surface without a host object counts as not resident.
    auto resident = [](const VMSVGA3DSurface *x) {
        return x->dxvk_surface && x->dxvk_surface->d3d11_resident;
    };
    return vmsvga3d_dxvk_ready(s->dxvk) && (resident(a) || resident(b));
}
} // namespace

// Gathers what the planning functions need to know about a surface. OUT is written after both
// lookups have succeeded, so on failure it keeps its old contents.
bool vmsvga3d_d3d9_transfer_surface(vmsvga_state_s *s, const VMSVGA3DSurface *surface,
                                    VMSVGA3DD3D9TransferSurface *out)
{
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    const svga3d_surface_desc *d = svga3dsurface_get_desc(surface->format);
    if (!d || !vmsvga3d_d3d9_runtime_surface_info(s, surface, &info)) {
        return false;
    }
    const VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    *out = {};
    // Without a host object the surface is described as having no resource and no usage, and
    // planning goes on with that.
    out->resource_type = host ? host->d3d9_resource_type : VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
    out->surface_flags = (uint32_t)surface->surface_flags;
    out->usage = host ? host->d3d9_usage : 0;
    out->format = info.d3d9_format;
    out->block_width = d->block_size.width;
    out->block_height = d->block_size.height;
    out->block_depth = d->block_size.depth;
    out->bytes_per_block = d->bytes_per_block;
    out->resident = info.resident;
    out->has_bounce = info.bounce;
    return true;
}

void vmsvga3d_clip_surface_copy_box(const SVGA3dCopyBox *box, const SVGA3dSize *source,
                                    const SVGA3dSize *destination, SVGA3dCopyBox *out)
{
    *out = *box;
    // These tests have to come before clip_extent, which needs each start below its limit. A box
    // that is empty or begins outside either image keeps its coordinates but gets size 0, which
    // callers take as nothing to do.
    if (!box->w || !box->h || !box->d || box->x >= destination->width ||
        box->y >= destination->height || box->z >= destination->depth ||
        box->srcx >= source->width || box->srcy >= source->height || box->srcz >= source->depth) {
        out->w = out->h = out->d = 0;
        return;
    }
    // The same width applies to both sides, so the tighter one wins. Width 16 to x = 60 of a 64
    // wide destination, from x = 0 of a 100 wide source, becomes min(4, 16) = 4.
    out->w = std::min(clip_extent(box->x, box->w, destination->width),
                      clip_extent(box->srcx, box->w, source->width));
    out->h = std::min(clip_extent(box->y, box->h, destination->height),
                      clip_extent(box->srcy, box->h, source->height));
    out->d = std::min(clip_extent(box->z, box->d, destination->depth),
                      clip_extent(box->srcz, box->d, source->depth));
}

// The counterpart for one image, used by the stretch blit, where source and destination have sizes
// of their own. An empty or outlying box again ends up with size 0.
void vmsvga3d_clip_surface_box(const SVGA3dBox *box, const SVGA3dSize *size, SVGA3dBox *out)
{
    *out = *box;
    if (!box->w || !box->h || !box->d || box->x >= size->width || box->y >= size->height ||
        box->z >= size->depth) {
        out->w = out->h = out->d = 0;
        return;
    }
    out->w = clip_extent(box->x, box->w, size->width);
    out->h = clip_extent(box->y, box->h, size->height);
    out->d = clip_extent(box->z, box->d, size->depth);
}

// Copies one box between CPU images, in two steps for the caller. With EXECUTE false it checks
// everything and reports the scratch size in SCRATCH_NEEDED; with EXECUTE true it copies. The size
// is 0 unless source and destination are the same image. Both steps repeat the checks, so the
// second does not depend on the first.
bool vmsvga3d_surface_copy_box(VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                               VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst,
                               const SVGA3dCopyBox *box, uint8_t *scratch, size_t scratch_size,
                               bool execute, size_t *scratch_needed)
{
    size_t unused;
    // Gives the code below a place to write the size even when the caller does not want it.
    size_t *need_out = scratch_needed ? scratch_needed : &unused;
    *need_out = 0;
    if (!src_surface || !src || !dst_surface || !dst || !box) {
        return false;
    }
    SVGA3dCopyBox b;
    vmsvga3d_clip_surface_copy_box(box, &src->size, &dst->size, &b);
    if (!b.w || !b.h || !b.d) {
        // A box clipped to nothing is a success with no scratch needed, so one such box does not
        // stop the boxes after it.
        return true;
    }
    if (src_surface->multisample_count > 1 || dst_surface->multisample_count > 1) {
        return false;
    }
    if (vmsvga3d_video_planar(src_surface->format)) {
        return video_copy_box(src_surface, src, dst_surface, dst, b, scratch, scratch_size, execute,
                              need_out);
    }
    // A planar source was handled above, so here the source is not planar, and planes cannot be
    // filled from it.
    if (vmsvga3d_video_planar(dst_surface->format)) {
        return false;
    }
    const svga3d_surface_desc *sd = copy_desc(src_surface->format);
    const svga3d_surface_desc *dd = copy_desc(dst_surface->format);
    // The formats may differ as long as blocks have the same shape and byte count. The bits are
    // then copied as they are, without conversion.
    if (!sd || !dd || sd->block_size.width != dd->block_size.width ||
        sd->block_size.height != dd->block_size.height ||
        sd->block_size.depth != dd->block_size.depth ||
        sd->bytes_per_block != dd->bytes_per_block || !src->data || !dst->data) {
        return false;
    }
    const uint32_t bw = sd->block_size.width, bh = sd->block_size.height, bd = sd->block_size.depth;
    // Both corners must lie on block boundaries. The size need not: the rounding below takes a
    // partial block at the edge whole.
    if (b.srcx % bw || b.srcy % bh || b.srcz % bd || b.x % bw || b.y % bh || b.z % bd) {
        return false;
    }
    const uint64_t bpb = sd->bytes_per_block;
    // With 4x4 blocks of 8 bytes, a box 10 texels wide and 6 high has rows of 3 * 8 = 24 bytes and
    // 2 block rows.
    const uint64_t row_bytes = bpb * ceil_div(b.w, bw);
    const uint64_t rows = ceil_div(b.h, bh), slices = ceil_div(b.d, bd);
    // A row longer than the pitch would run into the next row.
    if (src->pitch < row_bytes || dst->pitch < row_bytes) {
        return false;
    }
    // Byte offset of the first block. With 4x4 blocks of 8 bytes and a pitch of 128, the corner x
    // = 8, y = 4 gives 8 * 2 + 128 * 1 = 144.
    const uint64_t src_start = bpb * (b.srcx / bw) + (uint64_t)src->pitch * (b.srcy / bh) +
                               (uint64_t)src->plane_size * (b.srcz / bd);
    const uint64_t dst_start = bpb * (b.x / bw) + (uint64_t)dst->pitch * (b.y / bh) +
                               (uint64_t)dst->plane_size * (b.z / bd);
    // Both ends are checked in full before any row moves, so the loops below need no checks of
    // their own.
    if (!span_fits(src_start, slices, src->plane_size, rows, src->pitch, row_bytes,
                   src->data_size) ||
        !span_fits(dst_start, slices, dst->plane_size, rows, dst->pitch, row_bytes,
                   dst->data_size)) {
        return false;
    }
    auto src_row = [&](uint64_t z, uint64_t r) {
        return src->data + src_start + z * src->plane_size + r * src->pitch;
    };
    auto dst_row = [&](uint64_t z, uint64_t r) {
        return dst->data + dst_start + z * dst->plane_size + r * dst->pitch;
    };
    // Different images have separate storage, so rows go straight across and the reported scratch
    // size stays 0.
    if (src != dst) {
        if (execute) {
            for (uint64_t z = 0; z < slices; z++) {
                for (uint64_t r = 0; r < rows; r++) {
                    memcpy(dst_row(z, r), src_row(z, r), row_bytes);
                }
            }
        }
        return true;
    }
    uint64_t need;
    // The snapshot holds the rows packed without pitch, so its size is the product of three
    // numbers, each step checked for overflow.
    if (__builtin_mul_overflow(row_bytes, rows, &need) ||
        __builtin_mul_overflow(need, slices, &need) || need > SIZE_MAX) {
        return false;
    }
    *need_out = (size_t)need;
    if (!execute) {
        return true;
    }
    if (!scratch || scratch_size < need) {
        return false;
    }
    uint8_t *at = scratch;
    // The whole box is read before anything is written. Copying row by row in place would read
    // rows that the copy had already overwritten whenever the boxes overlap.
    for (uint64_t z = 0; z < slices; z++) {
        for (uint64_t r = 0; r < rows; r++, at += row_bytes) {
            memcpy(at, src_row(z, r), row_bytes);
        }
    }
    // Back to the start: the second loop takes the rows in the order in which the first stored
    // them.
    at = scratch;
    for (uint64_t z = 0; z < slices; z++) {
        for (uint64_t r = 0; r < rows; r++, at += row_bytes) {
            memcpy(dst_row(z, r), at, row_bytes);
        }
    }
    return true;
}

// Stretches one box with point sampling on the CPU images. It follows the same two steps as
// vmsvga3d_surface_copy_box: measure with EXECUTE false, then run with a scratch of the reported
// size, which is needed within one image.
bool vmsvga3d_surface_stretchblt_point(VMSVGA3DSurface *src_surface, VMSVGA3DSurfaceImage *src,
                                       VMSVGA3DSurface *dst_surface, VMSVGA3DSurfaceImage *dst,
                                       const SVGA3dBox *src_box, const SVGA3dBox *dst_box,
                                       uint8_t *scratch, size_t scratch_size, bool execute,
                                       size_t *scratch_needed)
{
    size_t unused;
    size_t *need_out = scratch_needed ? scratch_needed : &unused;
    *need_out = 0;
    // The formats must be equal here, which is stricter than for a copy.
    if (!src_surface || !src || !dst_surface || !dst || !src_box || !dst_box ||
        src_surface->format != dst_surface->format || src_surface->multisample_count > 1 ||
        dst_surface->multisample_count > 1) {
        return false;
    }
    SVGA3dBox sb, db;
    // Each box is clipped against its own image, and the scale used below is the ratio of the
    // clipped boxes.
    vmsvga3d_clip_surface_box(src_box, &src->size, &sb);
    vmsvga3d_clip_surface_box(dst_box, &dst->size, &db);
    if (!sb.w || !sb.h || !sb.d || !db.w || !db.h || !db.d) {
        return true;
    }
    // Equal sizes need no scaling. The copy also handles block-compressed formats, which the code
    // below refuses, and reports the scratch size itself.
    if (sb.w == db.w && sb.h == db.h && sb.d == db.d) {
        SVGA3dCopyBox c = {db.x, db.y, db.z, db.w, db.h, db.d, sb.x, sb.y, sb.z};
        return vmsvga3d_surface_copy_box(src_surface, src, dst_surface, dst, &c, scratch,
                                         scratch_size, execute, need_out);
    }
    const svga3d_surface_desc *d = copy_desc(src_surface->format);
    // Scaling picks single texels, which is possible only where a block is one texel.
    if (!d || d->block_size.width != 1 || d->block_size.height != 1 || d->block_size.depth != 1 ||
        !src->data || !dst->data) {
        return false;
    }
    const uint64_t B = d->bytes_per_block;
    // Each row must end within the pitch on both sides, so that a texel taken at the right edge
    // does not come from the next row.
    if ((uint64_t)sb.x * B >= src->pitch || (uint64_t)db.x * B >= dst->pitch ||
        ((uint64_t)sb.x + sb.w) * B > src->pitch || ((uint64_t)db.x + db.w) * B > dst->pitch) {
        return false;
    }
    auto offset = [](const VMSVGA3DSurfaceImage *img, uint64_t x, uint64_t y, uint64_t z,
                     uint64_t bytes) { return y * img->pitch + z * img->plane_size + x * bytes; };
    const bool same = src == dst;
    const uint64_t row = (uint64_t)sb.w * B;
    if (same) {
        uint64_t need = row * sb.h * sb.d; // each factor below 2^32 and B ≤ 16
        if (need > SIZE_MAX) {
            return false;
        }
        *need_out = (size_t)need;
        if (!execute) {
            return true;
        }
        if (!scratch || scratch_size < need) {
            return false;
        }
        // Packs the source box into the scratch, row after row without pitch, so that later writes
        // into the same image cannot change what is sampled.
        for (uint64_t z = 0; z < sb.d; z++) {
            for (uint64_t y = 0; y < sb.h; y++) {
                uint64_t from = offset(src, sb.x, sb.y + y, sb.z + z, B);
                if (from + row > src->data_size) {
                    return false;
                }
                memcpy(scratch + (z * sb.h + y) * row, src->data + from, row);
            }
        }
    } else if (!execute) {
        return true;
    }
    for (uint64_t dz = 0; dz < db.d; dz++) {
        // Rounds down to the nearest source slice, and rows and columns below do the same.
        // Stretching 2 columns to 4 reads 0, 0, 1, 1; shrinking 4 to 2 reads 0 and 2. As dz is
        // below db.d, the result stays below sb.d.
        uint64_t z = dz * sb.d / db.d;
        for (uint64_t dy = 0; dy < db.h; dy++) {
            uint64_t y = dy * sb.h / db.h;
            for (uint64_t dx = 0; dx < db.w; dx++) {
                uint64_t x = dx * sb.w / db.w;
                uint64_t to = offset(dst, db.x + dx, db.y + dy, db.z + dz, B);
                if (to + B > dst->data_size) {
                    return false;
                }
                const uint8_t *from;
                if (same) {
                    // Position in the packed snapshot, relative to the source box. With a box 4
                    // wide, 4 bytes per texel, z = 0, y = 1 and x = 2, this is 4 * (4 * 1 + 2) =
                    // 24.
                    uint64_t at = B * (sb.w * (sb.h * z + y) + x);
                    if (at + B > scratch_size) {
                        return false;
                    }
                    from = scratch + at;
                } else {
                    // Reading directly from another image, the box corner has to be added, which
                    // the snapshot already left out.
                    uint64_t at = offset(src, sb.x + x, sb.y + y, sb.z + z, B);
                    if (at + B > src->data_size) {
                        return false;
                    }
                    from = src->data + at;
                }
                memcpy(dst->data + to, from, B);
            }
        }
    }
    return true;
}

bool vmsvga3d_handle_surface_copy(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        SVGA3dCmdSurfaceCopy cmd;
        // A fixed header followed by whole boxes. Testing the header size first keeps the
        // subtraction from wrapping. No boxes at all is accepted.
        if (size < sizeof(cmd) || (size - sizeof(cmd)) % sizeof(SVGA3dCopyBox) != 0) {
            return;
        }
        memcpy(&cmd, p, sizeof(cmd));
        uint32_t count = (size - sizeof(cmd)) / sizeof(SVGA3dCopyBox);
        // The boxes are copied into an array of their own, as the payload need not be aligned for
        // them and the renderer takes a pointer to the boxes.
        std::vector<SVGA3dCopyBox> boxes(count);
        if (count) {
            memcpy(boxes.data(), p + sizeof(cmd), count * sizeof(SVGA3dCopyBox));
        }
        VMSVGA3DSurfaceImage *src = nullptr, *dst = nullptr;
        VMSVGA3DSurface *src_surface = image_surface(s, cmd.src, &src);
        VMSVGA3DSurface *dst_surface = image_surface(s, cmd.dest, &dst);
        if (!src_surface || !dst_surface) {
            return;
        }
        // This has to happen before the transfer descriptions are taken below, since those record
        // where the surfaces reside at that moment.
        if (d3d11_involved(s, src_surface, dst_surface)) {
            vmsvga_trace_line(
                "VMVGA-D3D9-COPY src=%u:%u:%u dst=%u:%u:%u boxes=%u src-active=%u "
                "dst-active=%u path=d3d11 src-d3d11=%u dst-d3d11=%u\n",
                cmd.src.sid, cmd.src.face, cmd.src.mipmap, cmd.dest.sid, cmd.dest.face,
                cmd.dest.mipmap, count, src_surface->legacy_active, dst_surface->legacy_active,
                src_surface->dxvk_surface && src_surface->dxvk_surface->d3d11_resident,
                dst_surface->dxvk_surface && dst_surface->dxvk_surface->d3d11_resident);
            if (!leave_d3d11(s, src_surface, dst_surface)) {
                return;
            }
        }
        VMSVGA3DD3D9TransferSurface st, dt;
        VMSVGA3DD3D9SurfaceCopyPlan plan;
        if (!vmsvga3d_d3d9_transfer_surface(s, src_surface, &st) || !vmsvga3d_d3d9_transfer_surface(s, dst_surface, &dt) ||
            !vmsvga3d_d3d9_surface_copy_plan(&st, &dt, &plan)) {
            return;
        }
        // Anything but an explicit CPU plan counts as a preference for the device.
        bool gpu = plan.execution != VMSVGA3D_D3D9_EXECUTION_CPU;
        vmsvga_trace_line("VMVGA-D3D9-COPY src=%u:%u:%u dst=%u:%u:%u boxes=%u src-active=%u "
                          "dst-active=%u src-resident=%u src-bounce=%u src-kind=%u "
                          "src-usage=0x%08x dst-resident=%u dst-bounce=%u dst-kind=%u "
                          "dst-usage=0x%08x plan=%s lock-single=%u lock-src-ro=%u "
                          "update-dst=%u\n",
                          cmd.src.sid, cmd.src.face, cmd.src.mipmap, cmd.dest.sid, cmd.dest.face,
                          cmd.dest.mipmap, count, src_surface->legacy_active,
                          dst_surface->legacy_active, st.resident, st.has_bounce, st.resource_type,
                          st.usage, dt.resident, dt.has_bounce, dt.resource_type, dt.usage,
                          gpu ? "gpu-preferred" : "cpu", plan.lock_single_gpu_surface,
                          plan.lock_source_readonly, plan.update_destination_texture);
        for (uint32_t i = 0; i < count; i++) {
            const SVGA3dCopyBox &b = boxes[i];
            vmsvga_trace_line("VMVGA-D3D9-COPY box[%u] src=%u,%u,%u dst=%u,%u,%u "
                              "size=%ux%ux%u\n",
                              i, b.srcx, b.srcy, b.srcz, b.x, b.y, b.z, b.w, b.h, b.d);
        }
        // Stays false when the device was not tried or could not take the copy, which sends the
        // boxes to the CPU path below.
        bool done = false;
        // Video formats on either side skip the device, whatever the plan says.
        if (gpu && !video_format(src_surface->format) && !video_format(dst_surface->format)) {
            VMSVGA3DD3D9AccelResult r = vmsvga3d_d3d9_runtime_surface_copy(
                s, &cmd.src, &cmd.dest, boxes.data(), count, &plan);
            vmsvga_trace_line("VMVGA-D3D9-COPY result src=%u dst=%u accel=%s fallback=%s\n",
                              cmd.src.sid, cmd.dest.sid,
                              r == VMSVGA3D_D3D9_ACCEL_COMPLETE ? "complete"
                              : r == VMSVGA3D_D3D9_ACCEL_FAILED ? "failed"
                                                                : "unavailable",
                              r == VMSVGA3D_D3D9_ACCEL_UNAVAILABLE ? "cpu-shadow" : "none");
            // A failure ends the command, whereas unavailable means that the CPU does the work
            // instead.
            if (r == VMSVGA3D_D3D9_ACCEL_FAILED) {
                return;
            }
            done = r == VMSVGA3D_D3D9_ACCEL_COMPLETE;
        } else {
            vmsvga_trace_line("VMVGA-D3D9-COPY result src=%u dst=%u accel=unavailable "
                              "fallback=cpu-shadow\n",
                              cmd.src.sid, cmd.dest.sid);
        }
        if (!done) {
            if (!prepare_cpu(s, src_surface, src, dst_surface, dst)) {
                return;
            }
            // Shared by the boxes of the command, so it grows to the largest need and is freed
            // once.
            Scratch scratch;
            // Boxes run in order, each measured and then copied. The snapshot holds for one box:
            // within one image, a later box sees what earlier ones wrote.
            for (const SVGA3dCopyBox &b : boxes) {
                size_t need = 0;
                if (!vmsvga3d_surface_copy_box(src_surface, src, dst_surface, dst, &b, nullptr, 0,
                                               false, &need) ||
                    !scratch.reserve(need)) {
                    return;
                }
                if (!vmsvga3d_surface_copy_box(src_surface, src, dst_surface, dst, &b, scratch.data,
                                               scratch.size, true, nullptr)) {
                    return;
                }
            }
            // One synchronisation after the last box rather than one per box.
            vmsvga3d_dxvk_sync_surface_from_cpu(s, dst_surface);
        }
        // Only face 0, mipmap 0 is reported, and its subresource number is 0.
        if (cmd.dest.face == 0 && cmd.dest.mipmap == 0) {
            for (const SVGA3dCopyBox &b : boxes) {
                SVGA3dCopyBox c;
                // The boxes are still as the guest sent them. Clipping again reports the region
                // that was really written and leaves out boxes that came to nothing.
                vmsvga3d_clip_surface_copy_box(&b, &src->size, &dst->size, &c);
                if (c.w && c.h && c.d) {
                    report_box(s, cmd.dest.sid, 0, c);
                }
            }
        }
        if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
            // The write counts as full when a single box starts at the origin and has exactly the
            // size of the destination image. The count is tested first, since boxes[0] exists only
            // then.
            bool full = count == 1 && !boxes[0].x && !boxes[0].y && !boxes[0].z &&
                        boxes[0].w == dst->size.width && boxes[0].h == dst->size.height &&
                        boxes[0].d == dst->size.depth;
            vmsvga3d_trace_vgpu9_surface_write(s, cmd.dest.sid, VMSVGA3D_TRACE_VGPU9_WRITE_COPY,
                                               SVGA3D_INVALID_ID, full);
        }
    });
}

bool vmsvga3d_handle_surface_stretchblt(vmsvga_state_s *s, uint32_t, int32_t *len,
                                        uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        SVGA3dCmdSurfaceStretchBlt cmd;
        // No list follows this command, so the size must match exactly.
        if (size != sizeof(cmd)) {
            return;
        }
        memcpy(&cmd, p, sizeof(cmd));
        VMSVGA3DSurfaceImage *src = nullptr, *dst = nullptr;
        VMSVGA3DSurface *src_surface = image_surface(s, cmd.src, &src);
        VMSVGA3DSurface *dst_surface = image_surface(s, cmd.dest, &dst);
        if (!src_surface || !dst_surface) {
            return;
        }
        // Texels held by Direct3D 11 come back to the CPU images first; the
        // stretch then runs as between surfaces that never were there.
        if (d3d11_involved(s, src_surface, dst_surface) &&
            !leave_d3d11(s, src_surface, dst_surface)) {
            return;
        }
        VMSVGA3DD3D9TransferSurface st, dt;
        VMSVGA3DD3D9StretchBltPlan plan;
        if (!vmsvga3d_d3d9_transfer_surface(s, src_surface, &st) || !vmsvga3d_d3d9_transfer_surface(s, dst_surface, &dt) ||
            !vmsvga3d_d3d9_stretch_blt_plan(&st, &dt, cmd.mode, &plan)) {
            return;
        }
        // This starting value leads to the CPU path when neither branch below tries the device.
        VMSVGA3DD3D9AccelResult r = VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
        // A video source is tried on the device even against a CPU plan. The change is made on a
        // copy of the plan, with textures requested for both sides.
        if (video_format(src_surface->format)) {
            VMSVGA3DD3D9StretchBltPlan forced = plan;
            forced.execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
            forced.create_source_texture = forced.create_destination_texture = true;
            r = vmsvga3d_d3d9_runtime_stretch_blt(s, &cmd, &forced);
        } else if (plan.execution != VMSVGA3D_D3D9_EXECUTION_CPU) {
            r = vmsvga3d_d3d9_runtime_stretch_blt(s, &cmd, &plan);
        }
        if (r == VMSVGA3D_D3D9_ACCEL_FAILED) {
            return;
        }
        if (r != VMSVGA3D_D3D9_ACCEL_COMPLETE) {
            // The CPU knows point sampling only. A stretch with another filter that the device did
            // not take is dropped.
            if (cmd.mode != SVGA3D_STRETCH_BLT_POINT ||
                !prepare_cpu(s, src_surface, src, dst_surface, dst)) {
                return;
            }
            size_t need = 0;
            Scratch scratch;
            // First call to learn the scratch size, second call to do the work. For two different
            // images the size is 0, and the second call gets an empty scratch.
            if (!vmsvga3d_surface_stretchblt_point(src_surface, src, dst_surface, dst, &cmd.boxSrc,
                                                   &cmd.boxDest, nullptr, 0, false, &need) ||
                !scratch.reserve(need)) {
                return;
            }
            if (!vmsvga3d_surface_stretchblt_point(src_surface, src, dst_surface, dst, &cmd.boxSrc,
                                                   &cmd.boxDest, scratch.data, scratch.size, true,
                                                   nullptr)) {
                return;
            }
            vmsvga3d_dxvk_sync_surface_from_cpu(s, dst_surface);
        }
        if (cmd.dest.face == 0 && cmd.dest.mipmap == 0) {
            vmsvga3d_surface_rendered_live(s, cmd.dest.sid, 0, &cmd.boxDest);
        }
        // When the destination is the surface currently shown as screen target, its write tracking
        // is started afresh after the stretch.
        if (s->svga3d->active_screen_target_sid == cmd.dest.sid) {
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        }
        if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
            vmsvga3d_trace_vgpu9_surface_write(s, cmd.dest.sid, VMSVGA3D_TRACE_VGPU9_WRITE_STRETCH,
                                               SVGA3D_INVALID_ID, false);
        }
    });
}

// Copies a box within one image. Unlike the two commands above, a surface held by Direct3D 11
// stays there: the copy is made on the CPU image and the changed part is uploaded to whichever
// side holds the surface.
bool vmsvga3d_handle_intra_surface_copy(vmsvga_state_s *s, uint32_t, int32_t *len,
                                        uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        SVGA3dCmdIntraSurfaceCopy cmd;
        if (!vmsvga3d_payload_as(p, size, &cmd)) {
            return;
        }
        const SVGA3dCopyBox &b = cmd.box;
        VMSVGA3DSurfaceImage *image = nullptr;
        VMSVGA3DSurface *surface = image_surface(s, cmd.surface, &image);
        VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
        // The && also guards the missing surface. INFO starts zeroed, so the flag is false when
        // the lookup fails.
        bool d3d9 =
            surface && vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
        bool d3d11 = surface && surface->dxvk_surface && surface->dxvk_surface->d3d11_resident;
        auto line = [&](const char *result) {
            vmsvga_trace_line("VMVGA-INTRA-SURFACE-COPY sid=%u face=%u mip=%u src=%u,%u,%u "
                              "dst=%u,%u,%u size=%ux%ux%u d3d9=%u d3d11=%u result=%s\n",
                              cmd.surface.sid, cmd.surface.face, cmd.surface.mipmap, b.srcx, b.srcy,
                              b.srcz, b.x, b.y, b.z, b.w, b.h, b.d, d3d9, d3d11, result);
        };
        // A surface resident on both sides at once is refused, because the upload below updates
        // one side only.
        if (!surface || (d3d9 && d3d11)) {
            line("REJECT");
            return;
        }
        uint32_t index = image_index(surface, image);
        size_t need = 0;
        Scratch scratch;
        // The order counts: the readback makes the CPU image current, the measuring call fills
        // NEED, the reservation uses it, and the last call copies. The first step that fails skips
        // the rest.
        if (!vmsvga3d_surface_readback_to_shadow(s, surface, image, index) ||
            !vmsvga3d_surface_copy_box(surface, image, surface, image, &b, nullptr, 0, false,
                                       &need) ||
            !scratch.reserve(need) ||
            !vmsvga3d_surface_copy_box(surface, image, surface, image, &b, scratch.data,
                                       scratch.size, true, nullptr)) {
            line("REJECT");
            return;
        }
        // The same clipping the copy applied, repeated to learn which region has to be uploaded
        // and reported.
        SVGA3dCopyBox c;
        vmsvga3d_clip_surface_copy_box(&b, &image->size, &image->size, &c);
        // Nothing was copied, so there is nothing to upload, and the command still counts as done.
        if (!c.w || !c.h || !c.d) {
            line("OK");
            return;
        }
        VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
        if (d3d11) {
            bool ok;
            if (surface->format == SVGA3D_BUFFER) {
                // A buffer is one row of bytes, so anything beyond the first row or slice is
                // refused, and so is a range past the end of the data.
                if (c.y || c.z || c.h != 1 || c.d != 1 || (uint64_t)c.x + c.w > image->data_size) {
                    line("REJECT");
                    return;
                }
                // Left, top and front first, then right, bottom and back, which are exclusive: x =
                // 16 with width 64 covers bytes 16 to 79 and is given as 16 and 80.
                VMSVGA3DD3D10Box box = {c.x, 0, 0, c.x + c.w, 1, 1};
                ok = vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, index, &box,
                                                            image->data + c.x, c.w, c.w);
            } else {
                ok = vmsvga3d_surface_dma_d3d11_upload_box(s, surface, image, index, &c);
            }
            if (!ok) {
                uint32_t active = s->svga3d->active_dx_context_id;
                // The eviction takes away a host object that the active DX context may have bound,
                // so that context is marked for rebinding first. The id can also be the invalid
                // one, hence the range test.
                if (active < SVGA3D_MAX_CONTEXT_IDS && s->svga3d->dx_contexts[active]) {
                    s->svga3d->dx_contexts[active]->renderer_dirty |= 0xFF3F7DB3u;
                }
                // The CPU image holds the result but the host copy does not, so the host copy is
                // dropped instead of being left out of date.
                vmsvga3d_legacy_surface_evict(s, surface);
            }
        } else if (d3d9) {
            bool buffer = surface->format == SVGA3D_BUFFER;
            // For a buffer just the changed bytes are sent. Other formats send the whole image,
            // because a box is not one contiguous range there.
            uint32_t offset = buffer ? c.x : 0, bytes = buffer ? c.w : image->data_size;
            if (vmsvga3d_d3d9_runtime_upload_surface_image(s, surface, image, index, offset,
                                                           bytes) != VMSVGA3D_D3D9_ACCEL_COMPLETE) {
                vmsvga3d_legacy_surface_evict(s, surface);
            }
        }
        // Constant buffers taken from this surface must see the new contents. Only subresource 0
        // matters for that, and a failed refresh ends the command before anything is reported.
        if (index == 0 && !vmsvga3d_d3d10_constant_buffers_refresh_sid_live(s, cmd.surface.sid)) {
            line("REJECT");
            return;
        }
        // Mipmaps and faces other than the first are reported here too, under their own
        // subresource number, unlike in the copy between surfaces.
        report_box(s, cmd.surface.sid, index, c);
        if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
            vmsvga3d_trace_vgpu9_surface_write(s, cmd.surface.sid, VMSVGA3D_TRACE_VGPU9_WRITE_COPY,
                                               SVGA3D_INVALID_ID, false);
        }
        line("OK");
    });
}
