// Guest-backed surfaces: DEFINE_GB_SURFACE (four payload versions) and
// DESTROY_GB_SURFACE with the surface object-table entry, the binding of a
// MOB (BIND, BIND_WITH_PITCH, COND_BIND), the transfers between MOB and
// surface (UPDATE, READBACK, READBACK_PARTIAL, INVALIDATE), the placement of
// subresources in a MOB and of boxes in a CPU image, the rule that brings a
// CPU image up to date from the host copy holding the current picture, and
// the per-packet journal of those readbacks inside command buffers.
//
// A 3D adapter hands the transfers to the DX layer; an adapter without 3D
// has CPU-only surfaces whose pixels this file copies itself, tracking
// whether the MOB or the CPU image holds the current picture of image 0.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/svga3d_surfacedefs.h"
#include "ui/console.h"
#include "util/log.h"
#include "util/perf-stat.h"

#include <algorithm>

namespace
{
constexpr uint32_t kEntrySize = sizeof(SVGAOTableSurfaceEntry);
// Offsets and sizes are computed in 64 bits but passed on in 32. Values are compared with this
// limit before they are narrowed.
constexpr uint64_t k4G = 1ull << 32;
// Block descriptor bits of the planar video formats.
constexpr uint32_t kPlanarBlockDesc = (1u << 7) | (1u << 8) | (1u << 9);

bool read_entry(vmsvga_state_s *s, uint32_t sid, SVGAOTableSurfaceEntry *entry)
{
    return vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, sid, kEntrySize, entry, kEntrySize);
}

bool write_entry(vmsvga_state_s *s, uint32_t sid, const SVGAOTableSurfaceEntry &entry)
{
    return vmsvga3d_otable_write(s, SVGA_OTABLE_SURFACE, sid, kEntrySize, &entry, kEntrySize);
}

// The MOB id is set by hand because 0 could be a real MOB. The zero numMipLevels matters as well:
// the layout walk and the whole-surface transfer both refuse an entry without levels.
SVGAOTableSurfaceEntry destroyed_entry()
{
    SVGAOTableSurfaceEntry e = {};
    e.mobid = SVGA3D_INVALID_ID;
    return e;
}

VMSVGA3DSurface *surface_of(vmsvga_state_s *s, uint32_t sid)
{
    return s && s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
}

// Code that reads mips[0] or loops over the array elements checks this first, since a surface
// record can exist without image storage.
bool has_images(const VMSVGA3DSurface *surface)
{
    return surface && surface->mips && surface->mip_count && surface->array_elements;
}

// The pitch, plane and data sizes of an image agree with each other.
bool image_consistent(const VMSVGA3DSurfaceImage *image)
{
    // Makes the later divisions exact. A 64x64 image of 4-byte pixels has pitch 256 and plane and
    // data sizes of 16384, which gives 16384 / 256 = 64 rows and one slice. Zero sizes are refused
    // before they could become divisors.
    return image->pitch && image->plane_size && image->data_size &&
           image->plane_size % image->pitch == 0 && image->data_size % image->plane_size == 0;
}

void guest_error(const char *what, uint32_t sid)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: guest-backed surface %u: %s\n", sid, what);
}
} // namespace

// ---- Layouts ----

bool vmsvga3d_otable_index_valid(vmsvga_state_s *s, SVGAOTableType type, uint32_t index,
                                 uint32_t entry_size)
{
    // Counts only whole entries. A table of 1000 bytes with 64-byte entries holds 15 of them, so
    // index 14 is the last one accepted. A table without a size accepts no index.
    if (!s || !s->svga3d || type >= VMSVGA3D_OTABLE_COUNT || !entry_size) {
        return false;
    }
    const VMSVGA3DGBO &table = s->svga3d->otables[type];
    return table.size && index < table.size / entry_size;
}

// Finds where a subresource starts in the MOB by adding up the sizes of all images before it.
// Images follow each other level by level within an array element, then element by element. The
// entry comes from guest memory, so it is checked against the surface before the walk trusts it.
// OUT is written only on success.
bool vmsvga3d_d3d10_mob_subresource_layout_live(const SVGAOTableSurfaceEntry *entry,
                                                const VMSVGA3DSurface *surface,
                                                uint32_t subresource, VMSVGA3DD3D10MobLayout *out)
{
    uint32_t sid = surface ? surface->sid : SVGA3D_INVALID_ID;
    if (!entry || !surface || !out || !surface->mips || subresource >= surface->mip_count) {
        vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u stage=arguments mip_count=%u "
                          "entry=%u mips=%u layout=%u result=REJECT\n",
                          sid, subresource, surface ? surface->mip_count : 0, entry != nullptr,
                          surface && surface->mips, out != nullptr);
        return false;
    }
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(surface->format);
    if (!desc || desc->format != surface->format || !desc->bytes_per_block) {
        vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u stage=format surface_format=%u "
                          "desc_format=%u result=REJECT\n",
                          sid, subresource, surface->format, desc ? (uint32_t)desc->format : 0u);
        return false;
    }
    // The walk below counts levels as the surface has them: an entry that
    // the guest changed since the definition describes another surface.
    uint32_t levels = surface->face[0].numMipLevels;
    if (!entry->numMipLevels || entry->numMipLevels != levels || entry->format != surface->format) {
        vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u stage=levels levels=%u "
                          "result=REJECT\n",
                          sid, subresource, entry->numMipLevels);
        return false;
    }
    // A pitch chosen by the guest counts only while its flag is set and the format is not planar.
    // Zero stands for the image's own pitch from here on.
    uint32_t mob_pitch =
        (entry->surface1Flags & SVGA3D_SURFACE_MOB_PITCH) && !(desc->block_desc & kPlanarBlockDesc)
            ? entry->mobPitch
            : 0;
    bool align16 = entry->surface1Flags & SVGA3D_SURFACE_ALIGN16;
    uint64_t offset = 0;
    for (uint32_t i = 0; i <= subresource; i++) {
        const VMSVGA3DSurfaceImage &image = surface->mips[i];
        if (!image_consistent(&image)) {
            vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u image=%u stage=image-layout "
                              "pitch=%u plane=%u data=%u result=REJECT\n",
                              sid, subresource, i, image.pitch, image.plane_size, image.data_size);
            return false;
        }
        uint64_t row_pitch = image.pitch;
        // The guest's pitch belongs to the base level of each array element. With 3 levels that is
        // images 0, 3 and 6; the smaller levels keep their own pitch.
        if (mob_pitch && i % levels == 0) {
            // A pitch shorter than the image's row would make neighbouring rows overlap in the
            // MOB.
            if (mob_pitch < image.pitch) {
                vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u image=%u stage=row-pitch "
                                  "mob_pitch=%u row_pitch=%u image_pitch=%u flags=0x%08x "
                                  "levels=%u result=REJECT\n",
                                  sid, subresource, i, mob_pitch, mob_pitch, image.pitch,
                                  entry->surface1Flags, levels);
                return false;
            }
            row_pitch = mob_pitch;
        }
        if (align16) {
            // Rounds the start of each image up to a multiple of 16, so 20 becomes 32 and 32 stays
            // as it is.
            offset = (offset + 15) & ~15ull;
        }
        uint64_t rows = image.plane_size / image.pitch, depth = image.data_size / image.plane_size;
        // A worked case: a 64x64 base level has pitch 256 and 64 rows. With a guest pitch of 512
        // it takes 512 * 64 = 32768 bytes in the MOB instead of 16384, so the second level starts
        // at offset 32768.
        uint64_t plane = row_pitch * rows;
        uint64_t bytes = plane * depth;
        if (offset >= k4G || plane >= k4G || bytes >= k4G) {
            vmsvga_trace_line("VMVGA-GB-MOB-LAYOUT sid=%u sub=%u image=%u stage=overflow "
                              "row_pitch=%u rows=%u depth=%u plane=%llu data=%llu offset=%llu "
                              "result=REJECT\n",
                              sid, subresource, i, (uint32_t)row_pitch, (uint32_t)rows,
                              (uint32_t)depth, (unsigned long long)plane, (unsigned long long)bytes,
                              (unsigned long long)offset);
            return false;
        }
        // The wanted image has passed the same checks as those before it, but its size is not
        // added, so offset is still its first byte.
        if (i == subresource) {
            out->subresource_offset = (uint32_t)offset;
            out->row_pitch = (uint32_t)row_pitch;
            out->plane_size = (uint32_t)plane;
            return true;
        }
        offset += bytes;
    }
    return false;
}

// Clips a box to its image and works out which bytes of the CPU image it covers. The result is
// counted in blocks, so for a compressed format row_count is the number of block rows, not of
// pixel rows. OUT stays untouched on false.
bool vmsvga3d_d3d10_update_box_live(const VMSVGA3DSurface *surface,
                                    const VMSVGA3DSurfaceImage *image, const SVGA3dBox *box,
                                    VMSVGA3DD3D10UpdateLayout *out)
{
    if (!surface || !image || !box || !out) {
        return false;
    }
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(surface->format);
    if (!desc || !desc->block_size.width || !desc->block_size.height || !desc->block_size.depth ||
        !image->pitch || !image->plane_size) {
        return false;
    }
    const SVGA3dSize &size = image->size;
    // An origin outside the image is refused rather than clipped. That also keeps the subtractions
    // below from wrapping.
    if (box->x >= size.width || box->y >= size.height || box->z >= size.depth) {
        return false;
    }
    SVGA3dBox b = *box;
    b.w = std::min(b.w, size.width - b.x);
    b.h = std::min(b.h, size.height - b.y);
    b.d = std::min(b.d, size.depth - b.z);
    if (!b.w || !b.h || !b.d) {
        return false;
    }
    const SVGA3dSize &block = desc->block_size;
    uint32_t ex = b.x + b.w, ey = b.y + b.h, ez = b.z + b.d;
    // Blocks cannot be split, so a box starts on a block boundary and ends on one or at the image
    // edge. With 4x4 blocks and a width of 10, x 8 with w 2 ends at the edge and passes; x 4 with
    // w 2 ends at 6 and is refused.
    if (b.x % block.width || b.y % block.height || b.z % block.depth ||
        (ex % block.width && ex != size.width) || (ey % block.height && ey != size.height) ||
        (ez % block.depth && ez != size.depth)) {
        return false;
    }
    uint64_t bx0 = b.x / block.width, by0 = b.y / block.height, bz0 = b.z / block.depth;
    // The end is rounded up so that a partial block at the edge counts in full. An end of 10 with
    // blocks of 4 gives (10 + 3) / 4 = 3 blocks.
    uint64_t bx1 = ((uint64_t)ex + block.width - 1) / block.width;
    uint64_t by1 = ((uint64_t)ey + block.height - 1) / block.height;
    uint64_t bz1 = ((uint64_t)ez + block.depth - 1) / block.depth;
    uint64_t row_bytes = desc->pitch_bytes_per_block * (bx1 - bx0);
    uint64_t offset =
        by0 * image->pitch + desc->pitch_bytes_per_block * bx0 + bz0 * image->plane_size;
    uint64_t rows = by1 - by0, depth = bz1 - bz0;
    // The last row counts only the bytes it uses, not a full pitch. A box of 8x8 pixels of 4 bytes
    // at the origin, with pitch 256, ends at 7 * 256 + 32 = 1824. Keeping this end within
    // data_size is what lets copies use the layout without leaving the image.
    uint64_t end = offset + (depth - 1) * image->plane_size + (rows - 1) * image->pitch + row_bytes;
    if (!row_bytes || end > image->data_size) {
        return false;
    }
    out->box = b;
    out->box_offset = (uint32_t)offset;
    out->row_bytes = (uint32_t)row_bytes;
    out->row_count = (uint32_t)rows;
    out->depth_count = (uint32_t)depth;
    return true;
}

// Resolves a guest image id to the surface, the image and its subresource number. The three
// outputs are written only on success, so callers may leave them uninitialised but must not read
// them after false.
bool vmsvga3d_gb_surface_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                    VMSVGA3DSurface **surface, VMSVGA3DSurfaceImage **image,
                                    uint32_t *subresource)
{
    if (!s || !id || id->sid >= SVGA3D_MAX_SURFACE_IDS || !s->svga3d) {
        return false;
    }
    VMSVGA3DSurface *found = s->svga3d->surfaces[id->sid];
    VMSVGA3DSurfaceImage *img = nullptr;
    if (!vmsvga3d_surface_image(found, id, &img)) {
        return false;
    }
    *surface = found;
    *image = img;
    *subresource = id->face * found->face[0].numMipLevels + id->mipmap;
    return true;
}

// ---- Definition and destruction ----

namespace
{
// The surface a guest-backed definition describes, checked as
// DEFINE_GB_SURFACE checks it, with its storage but not yet installed; null
// (with its line) when refused.
VMSVGA3DSurface *gb_surface_build(vmsvga_state_s *s, bool cpu_only, uint32_t sid,
                                  SVGA3dSurfaceAllFlags flags, uint32_t format,
                                  uint32_t num_mip_levels, uint32_t multisample_count,
                                  SVGA3dMSPattern multisample_pattern, uint32_t multisample_quality,
                                  SVGA3dTextureFilter autogen_filter, SVGA3dSize size,
                                  uint32_t array_size, uint32_t buffer_byte_stride)
{
    // Nothing in this function touches the object table or the surface table. The caller decides
    // whether to commit the result or free it.
    const char *tag = cpu_only ? "VMVGA-2D-GB-SURFACE" : "VMVGA-GB-SURFACE";
    if (sid >= SVGA3D_MAX_SURFACE_IDS || num_mip_levels < 1 ||
        num_mip_levels > SVGA3D_MAX_MIP_LEVELS || array_size > 2048) {
        guest_error("levels, array size or sid out of range", sid);
        vmsvga_trace_line("%s result=REJECT reason=RANGE sid=%u format=%u mips=%u arrays=%u\n", tag,
                          sid, format, num_mip_levels, array_size);
        return nullptr;
    }
    bool cube = flags & SVGA3D_SURFACE_CUBEMAP;
    // An explicit array size wins; without one a cube map has 6 elements and any other surface has
    // 1. For a cube map, 12 elements are two cubes and pass, while 8 are refused below.
    uint32_t elements = array_size ? array_size : cube ? 6 : 1;
    if (cube && elements % 6) {
        guest_error("cube map array not a multiple of 6", sid);
        vmsvga_trace_line("%s result=REJECT reason=ARRAY sid=%u flags=0x%016llx mips=%u "
                          "arrays=%u elements=%u\n",
                          tag, sid, (unsigned long long)flags, num_mip_levels, array_size,
                          elements);
        return nullptr;
    }
    // Cannot overflow: the checks above limit elements to 2048 and the levels to
    // SVGA3D_MAX_MIP_LEVELS.
    uint32_t count = elements * num_mip_levels;
    SVGA3dSize *sizes = g_try_new(SVGA3dSize, count);
    if (!sizes) {
        vmsvga_trace_line("%s result=REJECT reason=ALLOC_MIPS sid=%u mips=%u\n", tag, sid, count);
        return nullptr;
    }
    for (uint32_t e = 0; e < elements; e++) {
        for (uint32_t m = 0; m < num_mip_levels; m++) {
            // Each level halves the one before and stops at 1 in every direction. A 16x4 base
            // gives 8x2, 4x1 and 2x1. The same chain is repeated for every array element, in the
            // order in which subresources are numbered.
            sizes[e * num_mip_levels + m] = {std::max(1u, size.width >> m),
                                             std::max(1u, size.height >> m),
                                             std::max(1u, size.depth >> m)};
        }
    }
    SVGA3dSurfaceFace face[SVGA3D_MAX_SURFACE_FACES] = {};
    for (uint32_t f = 0; f < SVGA3D_MAX_SURFACE_FACES; f++) {
        // Only a cube map fills in all the faces. The level count in face[0] is set either way,
        // and the rest of the code reads it from there, also for array surfaces.
        face[f].numMipLevels = f == 0 || cube ? num_mip_levels : 0;
    }
    VMSVGA3DSurface *surface =
        cpu_only
            ? vmsvga2d_surface_prepare(s, sid, flags, format, face, multisample_count,
                                       multisample_pattern, autogen_filter, elements, sizes, count)
            : vmsvga3d_surface_prepare(s, sid, flags, format, face, multisample_count,
                                       multisample_pattern, autogen_filter, elements, sizes, count,
                                       true, vmsvga3d_gb_surface_memory_size(s));
    g_free(sizes);
    if (surface) {
        // Both values end up in narrow fields of the object-table entry, so they are cut to range
        // here. The surface and the entry written from it then agree.
        surface->multisample_quality = std::min(multisample_quality, 3u);
        surface->buffer_byte_stride = buffer_byte_stride & 0xFFFF;
    }
    return surface;
}
} // namespace

// Defines a surface in three steps: build it, write its object-table entry, then commit it. The
// order lets either of the first two fail without a new surface being installed.
bool vmsvga_gb_surface_define_live(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                                   uint32_t format, uint32_t num_mip_levels,
                                   uint32_t multisample_count, SVGA3dMSPattern multisample_pattern,
                                   uint32_t multisample_quality, SVGA3dTextureFilter autogen_filter,
                                   SVGA3dSize size, uint32_t array_size,
                                   uint32_t buffer_byte_stride)
{
    bool cpu_only = !s->svga3d_capable;
    const char *tag = cpu_only ? "VMVGA-2D-GB-SURFACE" : "VMVGA-GB-SURFACE";
    // If a screen target is being defined before any screen exists, the picture now on the console
    // is captured first. This is done once: a capture that already exists is kept.
    if ((flags & SVGA3D_SURFACE_SCREENTARGET) && !s->screen_defined && !s->screen_preseed_base &&
        s->vga.con) {
        vmsvga_screen_preseed_capture(s, zuvo_console_surface(s->vga.con),
                                      "gb-screentarget-surface");
    }
    VMSVGA3DSurface *surface = gb_surface_build(
        s, cpu_only, sid, flags, format, num_mip_levels, multisample_count, multisample_pattern,
        multisample_quality, autogen_filter, size, array_size, buffer_byte_stride);
    if (!surface) {
        return false;
    }
    SVGAOTableSurfaceEntry entry = {};
    entry.format = format;
    // The 64-bit flags are split over two fields of the entry. The low half goes here and the high
    // half to surface2Flags.
    entry.surface1Flags = (uint32_t)flags;
    entry.numMipLevels = num_mip_levels;
    entry.multisampleCount = multisample_count;
    entry.autogenFilter = autogen_filter;
    entry.size = size;
    // A new surface has no MOB. Until a bind command names one, the transfers in this file find
    // nothing to move and leave its contents alone.
    entry.mobid = SVGA3D_INVALID_ID;
    entry.arraySize = array_size;
    entry.surface2Flags = (uint32_t)(flags >> 32);
    entry.multisamplePattern = (uint8_t)multisample_pattern;
    entry.qualityLevel = (uint8_t)surface->multisample_quality;
    entry.bufferByteStride = (uint16_t)surface->buffer_byte_stride;
    if (!write_entry(s, sid, entry)) {
        guest_error("no surface object table entry", sid);
        vmsvga_trace_line("%s result=REJECT reason=OTABLE sid=%u format=%u flags=0x%016llx "
                          "mips=%u arrays=%u size=%ux%ux%u\n",
                          tag, sid, format, (unsigned long long)flags, num_mip_levels, array_size,
                          size.width, size.height, size.depth);
        // The surface was never committed, so it is freed directly instead of going through the
        // destroy path.
        vmsvga3d_surface_free(surface);
        return false;
    }
    if (cpu_only) {
        vmsvga2d_surface_commit(s, surface);
    } else {
        vmsvga3d_surface_commit(s, surface);
    }
    return true;
}

// Rebuilds a CPU-only surface without writing its object-table entry. It checks that the table has
// room for the sid and leaves the entry's contents as they are. Returns null if the table is too
// small or the definition is refused.
VMSVGA3DSurface *vmsvga2d_gb_surface_restore(vmsvga_state_s *s, uint32_t sid,
                                             SVGA3dSurfaceAllFlags flags, uint32_t format,
                                             uint32_t num_mip_levels, uint32_t multisample_count,
                                             SVGA3dMSPattern multisample_pattern,
                                             uint32_t multisample_quality,
                                             SVGA3dTextureFilter autogen_filter, SVGA3dSize size,
                                             uint32_t array_size, uint32_t buffer_byte_stride)
{
    if (!vmsvga3d_otable_index_valid(s, SVGA_OTABLE_SURFACE, sid, kEntrySize)) {
        guest_error("no surface object table entry", sid);
        return nullptr;
    }
    VMSVGA3DSurface *surface = gb_surface_build(
        s, true, sid, flags, format, num_mip_levels, multisample_count, multisample_pattern,
        multisample_quality, autogen_filter, size, array_size, buffer_byte_stride);
    if (surface) {
        vmsvga2d_surface_commit(s, surface);
    }
    return surface;
}

bool vmsvga3d_handle_define_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                       uint32_t fifo_start)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    // The four versions share this handler and differ in payload size. Anything that is not one of
    // the first three is taken as version 4.
    size_t need = cmd == SVGA_3D_CMD_DEFINE_GB_SURFACE      ? sizeof(SVGA3dCmdDefineGBSurface)
                  : cmd == SVGA_3D_CMD_DEFINE_GB_SURFACE_V2 ? sizeof(SVGA3dCmdDefineGBSurface_v2)
                  : cmd == SVGA_3D_CMD_DEFINE_GB_SURFACE_V3 ? sizeof(SVGA3dCmdDefineGBSurface_v3)
                                                            : sizeof(SVGA3dCmdDefineGBSurface_v4);
    // A short payload, or version 4 on an adapter of another generation, is dropped without a
    // message. The payload must still be released.
    bool usable = size >= need &&
                  (cmd != SVGA_3D_CMD_DEFINE_GB_SURFACE_V4 || s->vgpu_generation == VMSVGA_VGPU_11);
    if (!usable) {
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    if (cmd == SVGA_3D_CMD_DEFINE_GB_SURFACE || cmd == SVGA_3D_CMD_DEFINE_GB_SURFACE_V2) {
        // The older payload is copied into the start of the zeroed newer one. A version 1 command
        // therefore leaves arraySize at 0, which gb_surface_build takes to mean no explicit array.
        SVGA3dCmdDefineGBSurface_v2 c = {};
        memcpy(&c, payload, need);
        vmsvga3d_fifo_release_payload(s, payload);
        // These versions carry no sample pattern, so it follows from the count: 4 samples give the
        // standard pattern, 0 or 1 give none.
        SVGA3dMSPattern pattern =
            c.base.multisampleCount > 1 ? SVGA3D_MS_PATTERN_STANDARD : SVGA3D_MS_PATTERN_NONE;
        vmsvga_gb_surface_define_live(s, c.base.sid, c.base.surfaceFlags, c.base.format,
                                      c.base.numMipLevels, c.base.multisampleCount, pattern, 0,
                                      c.base.autogenFilter, c.base.size, c.arraySize, 0);
        return true;
    }
    // The same widening for the later versions: version 3 fills the first part and
    // bufferByteStride stays 0.
    SVGA3dCmdDefineGBSurface_v4 c = {};
    memcpy(&c, payload, need);
    vmsvga3d_fifo_release_payload(s, payload);
    vmsvga_gb_surface_define_live(s, c.v3.sid, c.v3.surfaceFlags, c.v3.format, c.v3.numMipLevels,
                                  c.v3.multisampleCount, c.v3.multisamplePattern, c.v3.qualityLevel,
                                  c.v3.autogenFilter, c.v3.size, c.v3.arraySize,
                                  c.bufferByteStride);
    return true;
}

namespace
{
void destroy_3d(vmsvga_state_s *s, uint32_t sid)
{
    vmsvga3d_state_s *state = s->svga3d;
    // If the screen cannot let go of this surface yet, the command is dropped and both the entry
    // and the surface stay in place.
    if (state && sid == state->active_screen_target_sid &&
        !vmsvga3d_screen_target_quiesce_live(s)) {
        return;
    }
    write_entry(s, sid, destroyed_entry());
    vmsvga3d_surface_destroy_live(s, sid);
}

// Destroys in an order that keeps every failure harmless: first the screen lets go, then the entry
// is cleared, and only then is the surface released. A refusal on the way leaves the surface
// installed.
void destroy_2d(vmsvga_state_s *s, uint32_t sid)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state || sid >= SVGA3D_MAX_SURFACE_IDS) {
        return;
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    if (surface) {
        if (sid == state->active_screen_target_sid && !vmsvga2d_screen_target_quiesce_live(s)) {
            vmsvga_trace_line("VMVGA-2D-SURFACE-DESTROY result=REJECT "
                              "reason=SCREEN_TARGET_PENDING sid=%u\n",
                              sid);
            return;
        }
        // The screen may be showing this surface straight from its MOB. The picture is copied out
        // before the surface disappears, and if that fails the destroy is refused.
        if (s->screen_direct_active && s->screen_direct_sid == sid &&
            !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, "2d-surface-destroy",
                                                                     true)) {
            vmsvga_trace_line("VMVGA-2D-SURFACE-DESTROY result=REJECT reason=DIRECT_DETACH "
                              "sid=%u\n",
                              sid);
            return;
        }
    }
    // Runs even when no surface is installed under the sid, so a stale entry is cleared as well.
    if (!write_entry(s, sid, destroyed_entry())) {
        guest_error("no surface object table entry to clear", sid);
        vmsvga_trace_line("VMVGA-2D-SURFACE-DESTROY result=REJECT reason=OTABLE sid=%u\n", sid);
        return;
    }
    if (surface) {
        vmsvga2d_surface_release(s, sid);
        vmsvga_trace_line("VMVGA-2D-SURFACE-DESTROY sid=%u result=OK\n", sid);
    }
}
} // namespace

bool vmsvga_handle_destroy_gb_surface(vmsvga_state_s *s, uint32_t, int32_t *len,
                                      uint32_t fifo_start)
{
    SVGA3dCmdDestroyGBSurface c = {};
    if (!vmsvga3d_fifo_read_prefix(s, len, fifo_start, &c, sizeof(c))) {
        return true;
    }
    if (s->svga3d_capable) {
        destroy_3d(s, c.sid);
    } else {
        destroy_2d(s, c.sid);
    }
    return true;
}

// ---- CPU-only transfers ----

namespace
{
// The surface's MOB changed: the CPU image no longer mirrors it.
void see_mob(VMSVGA3DSurface *surface, uint32_t mobid)
{
    // The flag says that the bound MOB holds the current picture of image 0. It was earned with
    // the old MOB and says nothing about the new one. With an unchanged id it is kept.
    if (surface->vmsvga2d_mobid != mobid) {
        surface->vmsvga2d_mobid = mobid;
        surface->vmsvga2d_mob_authoritative = false;
    }
}

// The MOB bound to SID's entry; null (true) without one, false when the
// entry is missing.
bool bound_mob(vmsvga_state_s *s, uint32_t sid, SVGAOTableSurfaceEntry *entry, VMSVGA3DMob **mob)
{
    *mob = nullptr;
    if (!read_entry(s, sid, entry)) {
        return false;
    }
    // An entry can name a MOB that the device does not have. The result is then the same as for an
    // unbound surface: true with a null MOB.
    if (entry->mobid != SVGA3D_INVALID_ID) {
        *mob = vmsvga3d_mob_get(s, entry->mobid);
    }
    return true;
}

// One CPU-only transfer of an image: its surface, index, entry and MOB.
struct Transfer {
    VMSVGA3DSurface *surface = nullptr;
    VMSVGA3DSurfaceImage *image = nullptr;
    uint32_t index = 0;
    // One snapshot of the guest's entry, read when the transfer opens. The layout is computed from
    // this copy, so a guest write during the transfer cannot mix two versions.
    SVGAOTableSurfaceEntry entry = {};
    VMSVGA3DMob *mob = nullptr;
};

// The transfer functions report Done as success and Refused as failure, so a guest that transfers
// an unbound surface gets no error.
enum class Step { Refused, Done, Go };

// Refused without the image or its entry; done (nothing to move) without a
// bound MOB; otherwise the surface has seen the MOB.
Step transfer_open(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id, Transfer *x)
{
    if (!vmsvga3d_gb_surface_image_live(s, id, &x->surface, &x->image, &x->index) ||
        !bound_mob(s, id->sid, &x->entry, &x->mob)) {
        return Step::Refused;
    }
    if (!x->mob) {
        return Step::Done;
    }
    see_mob(x->surface, x->mob->mobid);
    return Step::Go;
}

// Moves ROWS rows of ROW_BYTES in each of SLICES slices between the MOB
// (from START, MOB_PITCH and MOB_PLANE apart) and the image (from OFFSET,
// its pitch and plane size apart). Full rows of one slice in both places
// go in one access.
bool copy_rows(vmsvga_state_s *s, VMSVGA3DMob *mob, uint64_t start, uint64_t mob_pitch,
               uint64_t mob_plane, VMSVGA3DSurfaceImage *image, uint64_t offset, uint32_t row_bytes,
               uint32_t rows, uint32_t slices, bool to_mob)
{
    // When rows are tightly packed on both sides, 64 rows of 256 bytes become one access of 16384
    // bytes. Several slices do not qualify, because the plane sizes may differ.
    if (slices == 1 && row_bytes == image->pitch && row_bytes == mob_pitch) {
        uint64_t n = (uint64_t)rows * row_bytes;
        if (n >= k4G || start + n > k4G || offset + n > image->data_size) {
            return false;
        }
        uint8_t *at = image->data + offset;
        return to_mob ? vmsvga3d_mob_write(s, mob, (uint32_t)start, at, (uint32_t)n)
                      : vmsvga3d_mob_read(s, mob, (uint32_t)start, at, (uint32_t)n);
    }
    // A single cursor is handed to every row access, so it lives outside both loops.
    VMSVGA3DGBOCursor cursor = {};
    for (uint32_t z = 0; z < slices; z++) {
        for (uint32_t y = 0; y < rows; y++) {
            uint64_t mo = start + z * mob_plane + y * mob_pitch;
            uint64_t io = offset + (uint64_t)z * image->plane_size + (uint64_t)y * image->pitch;
            // Checked for each row, because the offsets are about to be narrowed and used as a
            // pointer. A failure part of the way through leaves the earlier rows copied.
            if (mo + row_bytes > k4G || io + row_bytes > image->data_size) {
                return false;
            }
            uint8_t *at = image->data + io;
            if (!vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, &cursor, (uint32_t)mo,
                                              to_mob ? at : nullptr, to_mob ? nullptr : at,
                                              row_bytes, to_mob)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool vmsvga2d_mob_copy_rows(vmsvga_state_s *s, VMSVGA3DMob *mob, uint64_t start, uint64_t mob_pitch,
                            uint64_t mob_plane, VMSVGA3DSurfaceImage *image, uint64_t offset,
                            uint32_t row_bytes, uint32_t rows, uint32_t slices, bool to_mob)
{
    return copy_rows(s, mob, start, mob_pitch, mob_plane, image, offset, row_bytes, rows, slices,
                     to_mob);
}

// Lists the boxes to transfer: the box itself or, with INVERT, everything around it in up to six
// pieces that do not overlap. The box must already be clipped to SIZE, or the subtractions wrap.
// Returns the number of regions, which is 0 when an inverted box covers the whole image.
uint32_t vmsvga3d_gb_readback_regions(const SVGA3dSize &size, const SVGA3dBox &b, bool invert,
                                      SVGA3dBox regions[6])
{
    if (!invert) {
        regions[0] = b;
        return 1;
    }
    // In order: the slices before the box, those after it, the rows above, the rows below, then
    // the parts to the left and right. For 100x50x1 and a 20x10 box at 10,5, the slice pieces are
    // empty and the others cover 500, 3500, 100 and 700 pixels. That is 4800, the 5000 of the
    // image less the 200 of the box.
    const SVGA3dBox candidates[6] = {
        {0, 0, 0, size.width, size.height, b.z},
        {0, 0, b.z + b.d, size.width, size.height, size.depth - b.z - b.d},
        {0, 0, b.z, size.width, b.y, b.d},
        {0, b.y + b.h, b.z, size.width, size.height - b.y - b.h, b.d},
        {0, b.y, b.z, b.x, b.h, b.d},
        {b.x + b.w, b.y, b.z, size.width - b.x - b.w, b.h, b.d},
    };
    uint32_t count = 0;
    // Empty pieces are dropped, so the result is packed at the front of the array.
    for (const SVGA3dBox &c : candidates) {
        if (c.w && c.h && c.d) {
            regions[count++] = c;
        }
    }
    return count;
}

// Converts a byte offset in the CPU image into the offset of the same pixel in the MOB, where rows
// and planes may be further apart. The callers make sure that the plane size is a multiple of the
// pitch; otherwise the remainder below would not be the position within a row.
bool vmsvga2d_mob_box_start(const VMSVGA3DSurface *surface, uint32_t index,
                            const VMSVGA3DSurfaceImage *image, const VMSVGA3DD3D10UpdateLayout &box,
                            const VMSVGA3DD3D10MobLayout &mob, const char *stage, uint64_t *start)
{
    // Take pitch 256, plane 16384 and box_offset 16936: that is slice 1, row 2, byte 40. With a
    // MOB pitch of 512 and plane of 32768, the start is 32768 + 2 * 512 + 40 = 33832 past the
    // subresource.
    uint32_t x = box.box_offset % image->pitch;
    if ((uint64_t)x + box.row_bytes > mob.row_pitch) {
        vmsvga_trace_line("VMVGA-2D-GB-MOB-LAYOUT sid=%u sub=%u stage=%s guest_x=%u row_bytes=%u "
                          "mob_row_pitch=%u host_pitch=%u rows=%u depth=%u result=REJECT\n",
                          surface->sid, index, stage, x, box.row_bytes, mob.row_pitch, image->pitch,
                          box.row_count, box.depth_count);
        return false;
    }
    *start = mob.subresource_offset +
             (uint64_t)(box.box_offset / image->plane_size) * mob.plane_size + x +
             (uint64_t)mob.row_pitch * ((box.box_offset % image->plane_size) / image->pitch);
    return *start < k4G;
}

namespace
{
// Only a transfer of all of image 0 proves that the MOB and the CPU image agree. After a smaller
// box the rest could still differ, so the authoritative flag is not set.
bool whole_image0(uint32_t index, const VMSVGA3DSurfaceImage *image, const SVGA3dBox &b)
{
    return index == 0 && b.x == 0 && b.y == 0 && b.z == 0 && b.w == image->size.width &&
           b.h == image->size.height && b.d == 1 && image->size.depth == 1;
}

void trace_box(const char *fmt_head, const VMSVGA3DSurface *surface, uint32_t index,
               const SVGA3dBox &b, const char *path)
{
    vmsvga_trace_line("%s sid=%u sub=%u box=%u,%u,%u/%ux%ux%u path=%s result=OK\n", fmt_head,
                      surface->sid, index, b.x, b.y, b.z, b.w, b.h, b.d, path);
}
} // namespace

// Copies a box from the bound MOB into the CPU image and reports the change. Without a bound MOB
// there is nothing to copy and the call succeeds.
bool vmsvga2d_gb_update_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                   const SVGA3dBox *box)
{
    Transfer x;
    if (Step step = transfer_open(s, id, &x); step != Step::Go) {
        return step == Step::Done;
    }
    VMSVGA3DSurface *surface = x.surface;
    VMSVGA3DSurfaceImage *image = x.image;
    uint32_t index = x.index;
    const SVGAOTableSurfaceEntry &entry = x.entry;
    VMSVGA3DMob *mob = x.mob;
    // Multisampled surfaces are accepted but no pixels are moved for them.
    if (surface->multisample_count > 1) {
        return true;
    }
    VMSVGA3DD3D10UpdateLayout layout;
    VMSVGA3DD3D10MobLayout place;
    // The plane size must divide evenly by the pitch, because vmsvga2d_mob_box_start splits the
    // offset into slice, row and byte with these two values.
    if (!image->data || !vmsvga3d_d3d10_update_box_live(surface, image, box, &layout) ||
        !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, index, &place) ||
        !image->pitch || !image->plane_size || image->plane_size % image->pitch) {
        guest_error("update box or MOB layout refused", id->sid);
        return false;
    }
    uint64_t start;
    if (!vmsvga2d_mob_box_start(surface, index, image, layout, place, "update-box-row", &start)) {
        guest_error("update box outside the MOB row", id->sid);
        return false;
    }
    // The screen is showing image 0 from the MOB itself, so the new pixels are already where it
    // reads them. The copy is skipped, but the change still has to be reported.
    if (index == 0 && vmsvga2d_screen_direct_matches_mob_live(s, surface)) {
        trace_box("VMVGA-2D-GB-UPDATE", surface, index, layout.box, "DIRECT-MOB");
        vmsvga3d_surface_changed_live(s, surface->sid, index, &layout.box);
        return true;
    }
    if (!copy_rows(s, mob, start, place.row_pitch, place.plane_size, image, layout.box_offset,
                   layout.row_bytes, layout.row_count, layout.depth_count, false)) {
        guest_error("MOB read failed", id->sid);
        return false;
    }
    if (whole_image0(index, image, layout.box)) {
        surface->vmsvga2d_mobid = mob->mobid;
        surface->vmsvga2d_mob_authoritative = true;
    }
    trace_box("VMVGA-2D-GB-UPDATE", surface, index, layout.box, "CPU-SHADOW");
    // Reported after the copy and with the clipped box, so whoever reacts to it finds the new
    // pixels in place and no coordinates outside the image.
    vmsvga3d_surface_changed_live(s, surface->sid, index, &layout.box);
    return true;
}

// Writes a whole image from the CPU copy to the bound MOB. Image 0 is skipped when the screen
// works directly on the MOB, which then already holds the picture; copying the CPU image over it
// could replace it with an older one.
bool vmsvga2d_gb_readback_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id)
{
    Transfer x;
    if (Step step = transfer_open(s, id, &x); step != Step::Go) {
        return step == Step::Done;
    }
    VMSVGA3DSurface *surface = x.surface;
    VMSVGA3DSurfaceImage *image = x.image;
    uint32_t index = x.index;
    const SVGAOTableSurfaceEntry &entry = x.entry;
    VMSVGA3DMob *mob = x.mob;
    if (index == 0 && vmsvga2d_screen_direct_matches_mob_live(s, surface)) {
        vmsvga_trace_line("VMVGA-2D-GB-READBACK sid=%u sub=%u path=DIRECT-MOB result=OK\n",
                          surface->sid, index);
        return true;
    }
    if (surface->multisample_count > 1) {
        return true;
    }
    VMSVGA3DD3D10MobLayout place;
    if (!image->data || !image_consistent(image) ||
        !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, index, &place)) {
        guest_error("readback image or MOB layout refused", id->sid);
        return false;
    }
    // Whole rows are written, including any padding up to the pitch. If the MOB uses the same
    // pitch and there is one slice, copy_rows does this in a single access.
    if (!copy_rows(s, mob, place.subresource_offset, place.row_pitch, place.plane_size, image, 0,
                   image->pitch, image->plane_size / image->pitch,
                   image->data_size / image->plane_size, true)) {
        guest_error("MOB write failed", id->sid);
        return false;
    }
    // The MOB now has everything the CPU image has, so it can count as the current picture. Other
    // subresources do not touch the flag, which describes image 0.
    if (index == 0) {
        surface->vmsvga2d_mobid = mob->mobid;
        surface->vmsvga2d_mob_authoritative = true;
    }
    vmsvga_trace_line("VMVGA-2D-GB-READBACK sid=%u sub=%u path=CPU-SHADOW result=OK\n",
                      surface->sid, index);
    return true;
}

// Writes one box of the CPU image to the MOB or, with INVERT, everything outside that box. The box
// is clipped first, as vmsvga3d_gb_readback_regions requires.
bool vmsvga2d_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                             const SVGA3dBox *box, bool invert)
{
    Transfer x;
    if (Step step = transfer_open(s, id, &x); step != Step::Go) {
        return step == Step::Done;
    }
    VMSVGA3DSurface *surface = x.surface;
    VMSVGA3DSurfaceImage *image = x.image;
    uint32_t index = x.index;
    const SVGAOTableSurfaceEntry &entry = x.entry;
    VMSVGA3DMob *mob = x.mob;
    if (surface->multisample_count > 1) {
        return true;
    }
    VMSVGA3DD3D10UpdateLayout clipped;
    VMSVGA3DD3D10MobLayout place;
    if (!image->data || !image_consistent(image) ||
        !vmsvga3d_d3d10_update_box_live(surface, image, box, &clipped) ||
        !vmsvga3d_d3d10_mob_subresource_layout_live(&entry, surface, index, &place)) {
        guest_error("partial readback box or MOB layout refused", id->sid);
        return false;
    }
    const SVGA3dBox &b = clipped.box;
    if (surface->vmsvga2d_mob_authoritative) {
        vmsvga_trace_line("VMVGA-2D-GB-READBACK-PARTIAL sid=%u sub=%u box=%u,%u,%u/%ux%ux%u "
                          "invert=%u path=DIRECT-MOB result=OK\n",
                          surface->sid, index, b.x, b.y, b.z, b.w, b.h, b.d, invert);
        return true;
    }
    SVGA3dBox regions[6];
    uint32_t count = vmsvga3d_gb_readback_regions(image->size, b, invert, regions);
    // An inverted box that covers the whole image leaves nothing outside it, which is a success.
    if (!count) {
        return true;
    }
    for (uint32_t i = 0; i < count; i++) {
        VMSVGA3DD3D10UpdateLayout layout;
        uint64_t start;
        // Every region goes through the same clipping and block checks as a guest box, since this
        // is also where its byte layout is computed. If one region fails, those before it have
        // already been written.
        if (!vmsvga3d_d3d10_update_box_live(surface, image, &regions[i], &layout) ||
            !vmsvga2d_mob_box_start(surface, index, image, layout, place, "readback-partial-row",
                                    &start) ||
            !copy_rows(s, mob, start, place.row_pitch, place.plane_size, image, layout.box_offset,
                       layout.row_bytes, layout.row_count, layout.depth_count, true)) {
            guest_error("partial readback region refused", id->sid);
            return false;
        }
    }
    // As with a full readback, the MOB counts as current only if all of image 0 was written. An
    // inverted transfer leaves out the box and cannot qualify.
    if (!invert && index == 0 && b.x == 0 && b.y == 0 && b.z == 0 && b.w == image->size.width &&
        b.h == image->size.height && b.d == image->size.depth) {
        surface->vmsvga2d_mobid = mob->mobid;
        surface->vmsvga2d_mob_authoritative = true;
    }
    vmsvga_trace_line("VMVGA-2D-GB-READBACK-PARTIAL sid=%u sub=%u box=%u,%u,%u/%ux%ux%u "
                      "invert=%u regions=%u path=CPU-SHADOW result=OK\n",
                      surface->sid, index, b.x, b.y, b.z, b.w, b.h, b.d, invert, count);
    return true;
}

// ---- 3D adapter transfers ----

bool vmsvga3d_gb_update_image_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                   const SVGA3dBox *box)
{
    VMSVGA3DSurface *surface;
    VMSVGA3DSurfaceImage *image;
    uint32_t index;
    if (!vmsvga3d_gb_surface_image_live(s, id, &surface, &image, &index)) {
        return false;
    }
    // The DX layer names an image by surface and subresource number, so the face and mip level of
    // the guest's id are replaced by the index just computed.
    SVGA3dCmdDXUpdateSubResource c = {id->sid, index, *box};
    uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL);
    bool ok = vmsvga3d_d3d10_update_subresource_live_impl(s, &c);
    zuvo_perf_stats_end(ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL, t0);
    return ok;
}

namespace
{
bool readback_3d(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id)
{
    VMSVGA3DSurface *surface;
    VMSVGA3DSurfaceImage *image;
    uint32_t index;
    if (!vmsvga3d_gb_surface_image_live(s, id, &surface, &image, &index)) {
        return false;
    }
    SVGA3dCmdDXReadbackSubResource c = {id->sid, index};
    return vmsvga3d_d3d10_readback_subresource_live(s, &c);
}

// Transfers every image of a surface, to the MOB with READBACK and from it otherwise. It returns
// without a message if the surface, its entry, its images or its MOB is missing, so callers need
// not check for a binding first.
void surface_transfer(vmsvga_state_s *s, uint32_t sid, bool readback, bool cpu_only)
{
    SVGAOTableSurfaceEntry entry;
    VMSVGA3DSurface *surface = surface_of(s, sid);
    if (!surface || !read_entry(s, sid, &entry) || !s->svga3d->mobs ||
        entry.mobid == SVGA3D_INVALID_ID || !vmsvga3d_mob_get(s, entry.mobid) ||
        !has_images(surface) || !entry.numMipLevels) {
        return;
    }
    bool all = true;
    for (uint32_t e = 0; e < surface->array_elements; e++) {
        for (uint32_t m = 0; m < entry.numMipLevels; m++) {
            SVGA3dSurfaceImageId id = {sid, e, m};
            bool ok;
            if (readback) {
                ok = cpu_only ? vmsvga2d_gb_readback_image_live(s, &id) : readback_3d(s, &id);
            } else {
                VMSVGA3DSurfaceImage *image = nullptr;
                ok = vmsvga3d_surface_image(surface, &id, &image);
                if (ok) {
                    // A whole-surface update is a series of full-image updates. The size comes
                    // from the image itself, because smaller levels need smaller boxes.
                    SVGA3dBox whole = {
                        0, 0, 0, image->size.width, image->size.height, image->size.depth};
                    ok = cpu_only ? vmsvga2d_gb_update_image_live(s, &id, &whole)
                                  : vmsvga3d_gb_update_image_live(s, &id, &whole);
                }
            }
            if (!ok) {
                all = false;
                // Leaves the loop over the levels only. If level 1 of one element fails, its
                // remaining levels are skipped, but the next element still starts at level 0.
                break;
            }
        }
    }
    // The transfers may have replaced nothing but the images: SURFACE
    // still names this sid's record.
    if (cpu_only && all && (surface->surface_flags & SVGA3D_SURFACE_SCREENTARGET)) {
        // A screen target is marked as current in the MOB only if every image was transferred,
        // since one failure clears ALL.
        surface->vmsvga2d_mobid = entry.mobid;
        surface->vmsvga2d_mob_authoritative = true;
    }
}
} // namespace

void vmsvga3d_gb_surface_transfer_live(vmsvga_state_s *s, uint32_t sid, bool readback)
{
    surface_transfer(s, sid, readback, false);
}

void vmsvga2d_gb_surface_transfer_live(vmsvga_state_s *s, uint32_t sid, bool readback)
{
    surface_transfer(s, sid, readback, true);
}

// The guest declares that the contents of an image or a surface no longer matter. No pixels are
// moved; what is dropped is state derived from them, such as host views.
void vmsvga_gb_surface_invalidate_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                       uint32_t sid, bool whole_surface)
{
    VMSVGA3DSurface *surface = surface_of(s, sid);
    if (!surface) {
        return;
    }
    VMSVGA3DSurfaceImage *image = nullptr;
    bool target = whole_surface || (id && vmsvga3d_surface_image(surface, id, &image));
    // The handoff state concerns image 0, so it is dropped for the whole surface or when the id
    // resolves to the first image. Other images leave it alone.
    if (target && (whole_surface || image == surface->mips)) {
        vmsvga3d_screen_handoff_device_forget(surface);
    }
    // A CPU-only surface has no host resources to drop, so the work ends here with a trace line.
    if (!s->svga3d_capable) {
        if (has_images(surface) && target) {
            vmsvga_trace_line("VMVGA-2D-GB-INVALIDATE sid=%u scope=%s result=OK\n", sid,
                              whole_surface ? "surface" : "image");
        }
        return;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    if (!host || !target || !host->renderer) {
        return;
    }
    // Vertex and index buffers resident in D3D9 are invalidated through the renderer, and the time
    // spent is measured.
    if (host->d3d9_resident &&
        (host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
         host->d3d9_resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER)) {
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_DXVK_UPLOAD_BUFFER_INVALIDATE);
        vmsvga3d_dxvk_surface_invalidate_buffer(host->renderer, host);
        zuvo_perf_stats_end(ZUVO_PERF_DXVK_UPLOAD_BUFFER_INVALIDATE, t0);
    }
    // Views exist to read images as textures or to present them, so they are destroyed for image
    // formats and left alone for plain buffers.
    if (surface->format != SVGA3D_BUFFER) {
        vmsvga3d_dxvk_d3d11_view_surface_destroy(host->renderer, host);
        vmsvga3d_dxvk_d3d11_present_views_destroy(host->renderer, host);
    }
}

// ---- The synchronisation commands ----

bool vmsvga3d_handle_gb_surface_sync(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start)
{
    // The commands carry payloads of different length, and exactly the part each one needs is
    // read. The surface-wide commands send nothing but the sid.
    size_t need = cmd == SVGA_3D_CMD_UPDATE_GB_IMAGE ? sizeof(SVGA3dCmdUpdateGBImage)
                  : cmd == SVGA_3D_CMD_READBACK_GB_IMAGE_PARTIAL
                      ? sizeof(SVGA3dCmdReadbackGBImagePartial)
                  : cmd == SVGA_3D_CMD_READBACK_GB_IMAGE || cmd == SVGA_3D_CMD_INVALIDATE_GB_IMAGE
                      ? sizeof(SVGA3dSurfaceImageId)
                      : sizeof(uint32_t);
    // One zeroed structure serves every command, because each payload is a leading part of this
    // one: the sid, then face and mip level, then the box, then the invert word. That is why
    // c.image.sid is valid in all cases.
    SVGA3dCmdReadbackGBImagePartial c = {};
    if (!vmsvga3d_fifo_read_prefix(s, len, fifo_start, &c, need)) {
        return true;
    }
    bool cpu_only = !s->svga3d_capable;
    const SVGA3dSurfaceImageId *id = &c.image;
    uint32_t sid = c.image.sid;
    switch (cmd) {
    case SVGA_3D_CMD_UPDATE_GB_IMAGE:
        if (cpu_only) {
            vmsvga2d_gb_update_image_live(s, id, &c.box);
        } else {
            vmsvga3d_gb_update_image_live(s, id, &c.box);
        }
        break;
    case SVGA_3D_CMD_UPDATE_GB_SURFACE:
    case SVGA_3D_CMD_READBACK_GB_SURFACE:
        surface_transfer(s, sid, cmd == SVGA_3D_CMD_READBACK_GB_SURFACE, cpu_only);
        break;
    case SVGA_3D_CMD_READBACK_GB_IMAGE:
        if (cpu_only) {
            vmsvga2d_gb_readback_image_live(s, id);
        } else {
            readback_3d(s, id);
        }
        break;
    case SVGA_3D_CMD_INVALIDATE_GB_IMAGE:
        vmsvga_gb_surface_invalidate_live(s, id, sid, false);
        break;
    case SVGA_3D_CMD_INVALIDATE_GB_SURFACE:
        vmsvga_gb_surface_invalidate_live(s, nullptr, sid, true);
        break;
    case SVGA_3D_CMD_READBACK_GB_IMAGE_PARTIAL: {
        bool invert = c.invertBox != 0;
        bool ok = cpu_only ? vmsvga2d_gb_readback_image_partial_live(s, id, &c.box, invert)
                           : vmsvga3d_gb_readback_image_partial_live(s, id, &c.box, invert);
        // A refused partial readback gets a trace line of its own here. The results of the other
        // transfers are ignored, and the command counts as handled either way.
        if (!ok) {
            vmsvga_trace_line("VMVGA-GB-READBACK-PARTIAL sid=%u face=%u mip=%u "
                              "box=%u,%u,%u/%ux%ux%u invert=%u result=REJECT\n",
                              sid, id->face, id->mipmap, c.box.x, c.box.y, c.box.z, c.box.w,
                              c.box.h, c.box.d, invert);
        }
        break;
    }
    default:
        break;
    }
    return true;
}

namespace
{
// The CPU-only surface follows a binding change to MOBID; false when the
// picture a direct scan-out shows could not be copied out first.
bool rebind_2d(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t mobid, const char *reason)
{
    // Copying out is needed only if the screen reads from somewhere other than the CPU image, as
    // it does when it shows the old MOB directly. The surface must have images, because mips[0] is
    // read here; the callers check that.
    if (s->screen_direct_active && s->screen_direct_sid == surface->sid &&
        s->screen_direct_base != surface->mips[0].data &&
        !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, reason, true)) {
        return false;
    }
    // After the binding changes, the CPU image is the one known copy of the picture. The new MOB
    // has to earn the flag through a transfer.
    surface->vmsvga2d_mob_authoritative = false;
    surface->vmsvga2d_mobid = mobid;
    return true;
}

// A MOB id other than none names an entry of the MOB table.
bool mob_id_usable(vmsvga_state_s *s, uint32_t mobid)
{
    // The invalid id is allowed on purpose: binding to it is how the guest unbinds a surface.
    return mobid == SVGA3D_INVALID_ID ||
           vmsvga3d_otable_index_valid(s, SVGA_OTABLE_MOB, mobid, sizeof(SVGAOTableMobEntry));
}
} // namespace

// Serves the plain bind and the bind with a pitch. The surface follows the new binding first and
// the entry is written afterwards, so if the picture cannot be saved the old binding stays in the
// table.
bool vmsvga3d_handle_bind_gb_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                     uint32_t fifo_start)
{
    bool with_pitch = cmd == SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH;
    size_t need =
        with_pitch ? sizeof(SVGA3dCmdBindGBSurfaceWithPitch) : sizeof(SVGA3dCmdBindGBSurface);
    // The plain command fills just the leading part, so its baseLevelPitch would read as 0.
    SVGA3dCmdBindGBSurfaceWithPitch c = {};
    bool usable = vmsvga3d_fifo_read_prefix(s, len, fifo_start, &c, need);
    SVGAOTableSurfaceEntry entry;
    if (!usable || !s->svga3d || !mob_id_usable(s, c.mobid) || !read_entry(s, c.sid, &entry)) {
        if (usable && s->svga3d) {
            guest_error("bind to a MOB or surface entry that does not exist", c.sid);
        }
        return true;
    }
    uint32_t pitch = with_pitch ? c.baseLevelPitch : 0;
    VMSVGA3DSurface *surface = surface_of(s, c.sid);
    if (!s->svga3d_capable && c.sid < SVGA3D_MAX_SURFACE_IDS) {
        // The pitch counts as part of the binding, because changing it moves every row in the MOB.
        // Binding the same MOB again with the same pitch changes nothing and keeps the
        // authoritative flag.
        bool changed = entry.mobid != c.mobid || (with_pitch && entry.mobPitch != pitch);
        // A plain bind drops any pitch. If the same MOB was bound with pitch 512, the layout
        // changes although the id does not, so this counts as a change too.
        if (!with_pitch && entry.mobid == c.mobid) {
            changed = entry.mobPitch != 0 && has_images(surface);
        }
        if (changed && has_images(surface) && !rebind_2d(s, surface, c.mobid, "2d-gb-bind")) {
            return true;
        }
    }
    entry.mobid = c.mobid;
    // The flag and the pitch are always set or cleared together, since the layout code looks at
    // mobPitch only when the flag is set. Unbinding clears both.
    if (c.mobid != SVGA3D_INVALID_ID && pitch) {
        entry.surface1Flags |= SVGA3D_SURFACE_MOB_PITCH;
        entry.mobPitch = pitch;
    } else {
        entry.surface1Flags &= ~SVGA3D_SURFACE_MOB_PITCH;
        entry.mobPitch = 0;
    }
    write_entry(s, c.sid, entry);
    if (with_pitch) {
        vmsvga_trace_line("VMVGA-GB-BIND-PITCH sid=%u mobid=%u pitch=%u flags=0x%08x\n", c.sid,
                          c.mobid, pitch, entry.surface1Flags);
    }
    // A surface the host holds no copy of takes its contents from the MOB
    // it is bound to: the guest may have written them there before the
    // bind, and then sends no update.
    const VMSVGA3DDxvkSurface *host = surface ? surface->dxvk_surface : nullptr;
    // This has to come after write_entry, because surface_transfer takes the MOB id from the table
    // and not from the command. A surface already resident on the host is left alone, as its copy
    // may be newer than the MOB.
    if (s->svga3d_capable && c.mobid != SVGA3D_INVALID_ID && has_images(surface) &&
        !(host && (host->d3d11_resident || host->d3d9_resident))) {
        surface_transfer(s, c.sid, false, false);
    }
    return true;
}

bool vmsvga3d_handle_cond_bind_gb_surface(vmsvga_state_s *s, uint32_t, int32_t *len,
                                          uint32_t fifo_start)
{
    SVGA3dCmdCondBindGBSurface c = {};
    bool usable = vmsvga3d_fifo_read_prefix(s, len, fifo_start, &c, sizeof(c));
    SVGAOTableSurfaceEntry entry;
    if (!usable || !s->svga3d || !mob_id_usable(s, c.mobid) || !read_entry(s, c.sid, &entry)) {
        return true;
    }
    // Serves the trace line only. A bind to a MOB that has a table slot but no host object still
    // goes ahead.
    bool present = c.mobid == SVGA3D_INVALID_ID || vmsvga3d_mob_get(s, c.mobid);
    vmsvga_trace_line("VMVGA-COND-BIND sid=%u test=%u old=%u new=%u flags=0x%08x host-mob=%s\n",
                      c.sid, c.testMobid, entry.mobid, c.mobid, c.flags,
                      present ? "present" : "missing");
    // The bind happens only if the surface is still bound to the MOB the guest expects. With test
    // 7 and new 9, a surface bound to 7 moves to 9 and one bound to 5 is left alone. If the new
    // MOB is already bound there is nothing to do.
    if (entry.mobid != c.testMobid || entry.mobid == c.mobid) {
        return true;
    }
    bool cpu_only = !s->svga3d_capable;
    // The readback must run before the entry changes, so that the pixels land in the MOB the
    // surface is leaving.
    if (c.flags & 1) {
        surface_transfer(s, c.sid, true, cpu_only);
    }
    if (c.flags & 2) {
        surface_transfer(s, c.sid, false, cpu_only);
    }
    VMSVGA3DSurface *surface = surface_of(s, c.sid);
    // As in the plain bind, a picture that cannot be saved stops the command before the entry is
    // written.
    if (cpu_only && has_images(surface) && !rebind_2d(s, surface, c.mobid, "2d-cond-bind")) {
        return true;
    }
    entry.mobid = c.mobid;
    write_entry(s, c.sid, entry);
    return true;
}

// ---- Coherence of the CPU shadow ----

void vmsvga3d_command_buffer_shadow_packet_begin(vmsvga_state_s *s, uint32_t fifo_start)
{
    // The journal is used only while a command buffer runs from the scratch FIFO. Outside of that
    // the journal state is left untouched.
    if (!s->cb_fifo_scratch_in_use || fifo_start < s->fifo_min) {
        return;
    }
    // Gives the packet's place in the command buffer, which stays the same even if the scratch
    // copy is loaded again further on. With base 0x1000, fifo_min 0x100 and fifo_start 0x140 the
    // packet is at 0x1040.
    uint64_t offset = (uint64_t)s->cb_shadow_exec_base_offset + (fifo_start - s->fifo_min);
    if (offset >= k4G) {
        // An offset that does not fit in 32 bits cannot identify the packet. Setting the flag
        // makes vmsvga3d_surface_readback_to_shadow read synchronously, which needs no journal.
        s->cb_shadow_journal_oom = true;
        s->cb_shadow_journal_count = 0;
        s->cb_shadow_packet_valid = false;
        s->cb_shadow_packet_side_effect_done = false;
        return;
    }
    // The same offset again means the same packet is being run once more, for example after it had
    // to wait for a readback. Its journal is kept, so finished readbacks are not repeated. A
    // different offset starts an empty journal.
    if (!s->cb_shadow_packet_valid || offset != s->cb_shadow_packet_offset) {
        s->cb_shadow_packet_offset = (uint32_t)offset;
        s->cb_shadow_journal_count = 0;
        s->cb_shadow_packet_valid = true;
        s->cb_shadow_packet_side_effect_done = false;
        s->cb_shadow_journal_oom = false;
    }
}

bool vmsvga3d_command_buffer_shadow_journal_contains(vmsvga_state_s *s, uint32_t sid,
                                                     uint32_t subresource)
{
    if (!s->cb_shadow_packet_valid) {
        return false;
    }
    // Surface and subresource are packed into one 64-bit key, so sid 3 with subresource 2 becomes
    // 0x300000002. The search is linear, and entries are dropped whenever a new packet starts.
    uint64_t key = (uint64_t)sid << 32 | subresource;
    return std::find(s->cb_shadow_journal, s->cb_shadow_journal + s->cb_shadow_journal_count,
                     key) != s->cb_shadow_journal + s->cb_shadow_journal_count;
}

void vmsvga3d_command_buffer_shadow_journal_add(vmsvga_state_s *s, uint32_t sid,
                                                uint32_t subresource)
{
    // Without a valid packet there is nothing to attach the entry to. An image already listed is
    // not added twice.
    if (!s->cb_shadow_packet_valid ||
        vmsvga3d_command_buffer_shadow_journal_contains(s, sid, subresource)) {
        return;
    }
    if (s->cb_shadow_journal_count == s->cb_shadow_journal_capacity) {
        uint32_t capacity = s->cb_shadow_journal_capacity ? s->cb_shadow_journal_capacity * 2 : 8;
        // The capacity grows 8, 16, 32 and so on. If doubling wraps, the result is not larger than
        // before and is handled like a failed allocation. The old array survives a failure, as
        // realloc leaves it alone then.
        void *grown = capacity > s->cb_shadow_journal_capacity
                          ? g_try_realloc_n(s->cb_shadow_journal, capacity, sizeof(uint64_t))
                          : nullptr;
        if (!grown) {
            // From here on the current packet reads back synchronously, because a readback that
            // cannot be recorded would be started again each time the packet runs.
            s->cb_shadow_journal_oom = true;
            return;
        }
        s->cb_shadow_journal = static_cast<uint64_t *>(grown);
        s->cb_shadow_journal_capacity = capacity;
    }
    s->cb_shadow_journal[s->cb_shadow_journal_count++] = (uint64_t)sid << 32 | subresource;
}

// Reads a whole image from the D3D11 copy into the CPU image and waits for it. If the surface has
// no D3D11 copy in use, the CPU image is left as it is and the call succeeds.
bool vmsvga3d_d3d11_readback_shadow_image(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                          VMSVGA3DSurfaceImage *image, uint32_t index)
{
    if (!s || !surface || !image || !surface->dxvk_surface || !image->data ||
        !image_consistent(image)) {
        return false;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    if (!host->d3d11_resident) {
        return true;
    }
    vmsvga3d_dxvk_d3d11_shadow_readback_release(host->renderer, host);
    return vmsvga3d_dxvk_d3d11_readback_subresource_box(
        host->renderer, host, index, nullptr, image->data, image->pitch, image->pitch,
        image->plane_size / image->pitch, image->plane_size, image->data_size / image->plane_size);
}

// Brings the CPU image up to date from whichever host API holds the picture. False has two
// meanings: the readback failed, or it is still in flight. In the second case
// cb_shadow_yield_pending is set and the caller must let the packet run again later.
bool vmsvga3d_surface_readback_to_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         VMSVGA3DSurfaceImage *image, uint32_t index)
{
    // The image has to be the very one the index names. Otherwise the pixels of one subresource
    // would be stored in the memory of another.
    if (!s || !surface || !image || !surface->mips || !surface->mip_count ||
        index >= surface->mip_count || image != &surface->mips[index]) {
        return false;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    bool d3d9 = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
    const char *backend;
    bool ok = false;
    if (d3d9) {
        // If both APIs hold a resident copy, nothing here tells which one is newer, so the
        // readback is refused rather than risk an old picture.
        if (host && host->d3d11_resident) {
            vmsvga_trace_line("VMVGA-COHERENCE op=readback sid=%u sub=%u backend=conflict "
                              "result=REJECT\n",
                              surface->sid, index);
            return false;
        }
        backend = "d3d9";
        ok = vmsvga3d_d3d9_runtime_readback_surface_image(s, surface, index) ==
             VMSVGA3D_D3D9_ACCEL_COMPLETE;
    } else if (!host || !host->d3d11_resident) {
        // No host copy exists, so the CPU image is already the current one.
        backend = "cpu";
        ok = true;
    } else {
        backend = "d3d11";
        // Waiting by running the packet again works only if the caller allows it and the journal
        // can remember what is finished. In any other case the read happens at once.
        if (!s->cb_shadow_yield_allowed || s->cb_shadow_journal_oom) {
            ok = vmsvga3d_d3d11_readback_shadow_image(s, surface, image, index);
        } else if (s->cb_shadow_packet_valid &&
                   vmsvga3d_command_buffer_shadow_journal_contains(s, surface->sid, index)) {
            // An earlier run of this packet already fetched this image. Reading it again could
            // overwrite changes made to the CPU image since then.
            vmsvga_trace_line("VMVGA-DX-SHADOW-READBACK phase=journal-hit sid=%u sub=%u\n",
                              surface->sid, index);
            ok = true;
        } else if (image->data && image_consistent(image)) {
            switch (vmsvga3d_dxvk_d3d11_readback_subresource_async(
                host->renderer, host, index, image->data, image->pitch, image->pitch,
                image->plane_size / image->pitch, image->plane_size,
                image->data_size / image->plane_size)) {
            case VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT:
                // The copy is still on its way, so ok stays false. The surface and subresource are
                // noted to tell the waiting side which readback to expect.
                s->cb_shadow_yield_pending = true;
                s->cb_shadow_yield_sid = surface->sid;
                s->cb_shadow_yield_subresource = index;
                break;
            // The asynchronous path cannot serve this image, and the ordinary blocking read takes
            // its place.
            case VMSVGA3D_DXVK_ASYNC_READBACK_SYNC:
                ok = vmsvga3d_d3d11_readback_shadow_image(s, surface, image, index);
                break;
            case VMSVGA3D_DXVK_ASYNC_READBACK_DONE:
                ok = true;
                break;
            default:
                break;
            }
        }
        // Recorded after success only, for synchronous reads and journal hits as well; adding an
        // image twice has no effect. A pending readback is not recorded, so the next run asks for
        // it again and finds it done.
        if (ok && s->cb_shadow_packet_valid) {
            vmsvga3d_command_buffer_shadow_journal_add(s, surface->sid, index);
        }
    }
    vmsvga_trace_line("VMVGA-COHERENCE op=readback sid=%u sub=%u backend=%s result=%s\n",
                      surface->sid, index, backend,
                      s->cb_shadow_yield_pending ? "PENDING"
                      : ok                       ? "OK"
                                                 : "FAIL");
    return ok;
}
