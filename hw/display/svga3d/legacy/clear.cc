// Legacy clears and the zero-surface commands. A CLEAR goes to the
// renderer's Direct3D 9 device first; when the device cannot take it, the
// clear runs on the CPU shadows of the context's targets with the colour,
// depth and stencil packed into each target's format, and the host copies
// are brought up to date afterwards. A CPU clear checks every requested
// target before it writes a pixel, so a refused clear leaves all of them as
// they were. Targets held by Direct3D 11 are first read back and moved off
// it, so that the clear lands on the path a CPU-held target takes.
#include "util/osdep.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/trace.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "util/perf-stat.h"

#include <cmath>
#include <vector>

namespace
{
// Scope timer: the counter starts in the constructor and ends in the destructor, so a function
// with several returns is still measured on each of them.
class Timed
{
  public:
    explicit Timed(ZuvoPerfStat stat) : stat_(stat), start_(zuvo_perf_stats_begin(stat)) {}
    ~Timed() { zuvo_perf_stats_end(stat_, start_); }

  private:
    ZuvoPerfStat stat_;
    uint64_t start_;
};

// Builds the value byte by byte, lowest address first, so P needs no alignment and 3-byte pixels
// work: 34 12 in memory gives 0x1234. BYTES must not exceed 4, or the shift would pass the width
// of V.
uint32_t load_pixel(const uint8_t *p, uint32_t bytes)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) {
        v |= (uint32_t)p[i] << (8 * i);
    }
    return v;
}

// The inverse of load_pixel: low byte first, and bits of V above 8 * BYTES are dropped.
void store_pixel(uint8_t *p, uint32_t bytes, uint32_t v)
{
    for (uint32_t i = 0; i < bytes; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

// (2^DEPTH - 1) << OFFSET, for DEPTH ≤ 32 - OFFSET.
uint32_t channel_mask(uint32_t depth, uint32_t offset)
{
    // The shift is done in 64 bits because a DEPTH of 32 would overflow a 32-bit one. Depth 24 at
    // offset 8 gives 0xFFFFFF00.
    return depth ? (uint32_t)((((uint64_t)1 << depth) - 1) << offset) : 0;
}

// OFFSET is bounded before the subtraction, which would otherwise wrap. Depth 8 at offset 24 fits,
// depth 9 there does not; depth 0, an absent channel, fits at any offset up to 31.
bool channel_fits(uint32_t depth, uint32_t offset)
{
    return depth <= 32 && offset <= 31 && depth <= 32 - offset;
}

// A one-texel format of 1 to 4 bytes whose descriptor row matches it.
const svga3d_surface_desc *texel_desc(uint32_t format, uint32_t multisample_count)
{
    const svga3d_surface_desc *d = svga3dsurface_get_desc(format);
    // The row's own format is compared with the one asked for, so a lookup that yields another
    // format's row is refused. The limit of 4 bytes is what load_pixel and store_pixel rely on.
    // Sample counts 0 and 1 both pass.
    if (format >= 154 || multisample_count > 1 || !d || d->format != format ||
        d->block_size.width != 1 || d->block_size.height != 1 || d->block_size.depth != 1 ||
        d->bytes_per_block < 1 || d->bytes_per_block > 4) {
        return nullptr;
    }
    return d;
}

// Writes VALUE into every pixel of the clipped rectangles of IMAGE (the
// whole image without rectangles), keeping the bits of KEEP. The number of
// pixels written.
uint64_t fill_rects(VMSVGA3DSurfaceImage *image, uint32_t bytes, uint32_t value, uint32_t keep,
                    const SVGA3dRect *rects, uint32_t rect_count)
{
    SVGA3dRect whole = {0, 0, image->size.width, image->size.height};
    // Without rectangles the loop still runs once, on WHOLE, and RECTS is never dereferenced, so
    // it may be null then.
    uint32_t n = rect_count ? rect_count : 1;
    uint64_t pixels = 0;
    for (uint32_t i = 0; i < n; i++) {
        SVGA3dRect r;
        // A rectangle that is empty or starts outside the image is skipped; the ones after it are
        // still filled.
        if (!vmsvga3d_clear_rect(rect_count ? &rects[i] : &whole, &image->size, &r)) {
            continue;
        }
        for (uint32_t y = r.y; y < r.y + r.h; y++) {
            uint64_t row = (uint64_t)image->pitch * y + (uint64_t)r.x * bytes;
            // The row's end is checked against the buffer before a pointer is formed, with 64-bit
            // offsets so that pitch times y cannot wrap. Later rows lie no lower in the buffer, so
            // the first one that does not fit ends the rectangle.
            if (row + (uint64_t)r.w * bytes > image->data_size) {
                break;
            }
            uint8_t *p = image->data + row;
            for (uint32_t x = 0; x < r.w; x++, p += bytes) {
                // With nothing to keep, the old pixel is not read. VALUE must have no bits inside
                // KEEP, since the two are joined with OR. Overlapping rectangles are harmless:
                // writing the same pixel twice gives the same result.
                uint32_t old = keep ? load_pixel(p, bytes) : 0;
                store_pixel(p, bytes, (old & keep) | value);
            }
        }
        pixels += (uint64_t)r.w * r.h;
    }
    return pixels;
}

// Any slot that is neither depth nor stencil counts as colour, so one colour flag selects all
// colour slots.
bool slot_requested(uint32_t flags, uint32_t type)
{
    if (type == SVGA3D_RT_DEPTH) {
        return flags & SVGA3D_CLEAR_DEPTH;
    }
    if (type == SVGA3D_RT_STENCIL) {
        return flags & SVGA3D_CLEAR_STENCIL;
    }
    return flags & SVGA3D_CLEAR_COLOR;
}

// The requested slots in clear order: colour 2..9, depth, stencil.
std::vector<uint32_t> requested_slots(uint32_t flags)
{
    // Chosen by the flags alone: slots with nothing bound are listed too, and
    // vmsvga3d_clear_target later passes them as done.
    std::vector<uint32_t> out;
    for (uint32_t t = SVGA3D_RT_COLOR0; t < VMSVGA3D_RENDER_TARGETS; t++) {
        if (slot_requested(flags, t)) {
            out.push_back(t);
        }
    }
    for (uint32_t t : {SVGA3D_RT_DEPTH, SVGA3D_RT_STENCIL}) {
        if (slot_requested(flags, t)) {
            out.push_back(t);
        }
    }
    return out;
}

// The surface bound to slot TYPE, or null when there is no 3D state, the id is out of range, the
// table entry is empty, or the bound face and level have no image. TYPE is used as an index
// unchecked, so callers must keep it below VMSVGA3D_RENDER_TARGETS. IMAGE is optional and is set
// only on success.
VMSVGA3DSurface *slot_surface(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t type,
                              VMSVGA3DSurfaceImage **image)
{
    const SVGA3dSurfaceImageId &id = c->render_targets[type];
    VMSVGA3DSurface *surface =
        s->svga3d && id.sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[id.sid] : nullptr;
    VMSVGA3DSurfaceImage *img = nullptr;
    if (!surface || !vmsvga3d_surface_image(surface, &id, &img)) {
        return nullptr;
    }
    if (image) {
        *image = img;
    }
    return surface;
}

// Brings the CPU shadows of the requested targets up to date before they are drawn on. A clear
// limited to rectangles, or to depth or stencil alone, leaves other bytes and bits in place, and
// those must be current. Unbound slots pass, because their id is out of range.
bool clear_readback_targets(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t flags)
{
    if (flags & SVGA3D_CLEAR_COLOR) {
        for (uint32_t t = SVGA3D_RT_COLOR0; t < VMSVGA3D_RENDER_TARGETS; t++) {
            if (!vmsvga3d_clear_readback_image(s, &c->render_targets[t])) {
                return false;
            }
        }
    }
    const SVGA3dSurfaceImageId &depth = c->render_targets[SVGA3D_RT_DEPTH];
    const SVGA3dSurfaceImageId &stencil = c->render_targets[SVGA3D_RT_STENCIL];
    if ((flags & SVGA3D_CLEAR_DEPTH) && !vmsvga3d_clear_readback_image(s, &depth)) {
        return false;
    }
    // Depth and stencil are often one packed image bound to both slots. When depth was requested
    // it has been read back by this point, so an identical stencil binding needs no second read.
    bool same = (flags & SVGA3D_CLEAR_DEPTH) && memcmp(&depth, &stencil, sizeof(depth)) == 0;
    return !(flags & SVGA3D_CLEAR_STENCIL) || same || vmsvga3d_clear_readback_image(s, &stencil);
}

// Colour slots 2..5 bound at face 0, level 0: the rectangles as sent (the
// whole level without any) are reported as written.
void note_clear(vmsvga_state_s *s, const VMSVGA3DContext *c, const SVGA3dRect *rects,
                uint32_t rect_count)
{
    Timed t(ZUVO_PERF_VMVGA_CLEAR_NOTE);
    for (uint32_t type = SVGA3D_RT_COLOR0; type < SVGA3D_RT_COLOR0 + 4; type++) {
        const SVGA3dSurfaceImageId &id = c->render_targets[type];
        VMSVGA3DSurface *surface = slot_surface(s, c, type, nullptr);
        // The boxes below are reported for image index 0, which matches only a binding at face 0,
        // level 0.
        if (!surface || id.face || id.mipmap) {
            continue;
        }
        if (!rect_count) {
            SVGA3dBox box = {0, 0, 0, surface->mips[0].size.width, surface->mips[0].size.height, 1};
            vmsvga3d_surface_rendered_live(s, id.sid, 0, &box);
        }
        for (uint32_t i = 0; i < rect_count; i++) {
            SVGA3dBox box = {rects[i].x, rects[i].y, 0, rects[i].w, rects[i].h, 1};
            vmsvga3d_surface_rendered_live(s, id.sid, 0, &box);
        }
    }
    if (vmvga_trace_debug_capture_devices.load(std::memory_order_relaxed)) {
        vmsvga3d_trace_vgpu9_render_target_write(s, c->cid, VMSVGA3D_TRACE_VGPU9_WRITE_CLEAR);
    }
}

// The device's attempt; UNAVAILABLE sends the clear to the CPU.
VMSVGA3DD3D9AccelResult try_clear(vmsvga_state_s *s, const VMSVGA3DContext *c,
                                  const SVGA3dCmdClear &cmd, const SVGA3dRect *rects,
                                  uint32_t rect_count)
{
    Timed t(ZUVO_PERF_VMVGA_CLEAR_ACCEL);
    VMSVGA3DSurface *surface = slot_surface(s, c, SVGA3D_RT_COLOR0, nullptr);
    // The plan is built from the size of colour slot 0, so a clear with no usable surface there,
    // such as a depth-only pass, goes to the CPU.
    if (!surface || !surface->mip_count) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    uint32_t mask = 0;
    for (uint32_t i = 0; i < VMSVGA3D_RENDER_TARGETS; i++) {
        // One bit for each bound slot, whether or not this clear asks for it: slots 0 and 2 bound
        // give 0b101.
        mask |= c->render_targets[i].sid != SVGA3D_INVALID_ID ? 1u << i : 0;
    }
    VMSVGA3DD3D9ClearPlan plan;
    if (!vmsvga3d_d3d9_clear_plan(cmd.clearFlag, cmd.color, cmd.depth, cmd.stencil, rect_count,
                                  surface->mips[0].size.width, surface->mips[0].size.height, mask,
                                  &plan)) {
        return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    }
    return vmsvga3d_d3d9_runtime_clear(s, &cmd, rects, rect_count, &plan);
}

bool cpu_clear(vmsvga_state_s *s, const VMSVGA3DContext *c, const SVGA3dCmdClear &cmd,
               const SVGA3dRect *rects, uint32_t rect_count)
{
    Timed t(ZUVO_PERF_VMVGA_CLEAR_FALLBACK);
    // Must come before any write: a read-back done later would copy the device's old pixels over
    // the cleared ones.
    if (!clear_readback_targets(s, c, cmd.clearFlag)) {
        return false;
    }
    std::vector<uint32_t> slots = requested_slots(cmd.clearFlag);
    // The first pass only tests whether each target's format can be cleared, the second writes. A
    // format refused in the last slot is thus found before the first slot is touched.
    for (bool execute : {false, true}) {
        for (uint32_t type : slots) {
            if (!vmsvga3d_clear_target(s, c, type, cmd.color, cmd.depth, cmd.stencil, rects,
                                       rect_count, execute)) {
                return false;
            }
        }
    }
    // Reached only after every requested target has been written to its shadow, since the host
    // copies are refreshed from those shadows.
    vmsvga3d_dxvk_sync_clear_targets_from_cpu(s, c->cid, cmd.clearFlag);
    return true;
}
} // namespace

bool vmsvga3d_clear_rect(const SVGA3dRect *rect, const SVGA3dSize *size, SVGA3dRect *out)
{
    // An empty rectangle, or one starting at or beyond the edge, is refused and OUT stays
    // untouched. This also guarantees x < width and y < height, so the subtractions below cannot
    // wrap. The sums are 64-bit because x + w from the guest can pass 32 bits. With width 640, x
    // 600 and w 100, the result is 640 - 600 = 40.
    if (!rect->w || !rect->h || rect->x >= size->width || rect->y >= size->height) {
        return false;
    }
    *out = {rect->x, rect->y,
            (uint32_t)(std::min<uint64_t>(size->width, (uint64_t)rect->x + rect->w) - rect->x),
            (uint32_t)(std::min<uint64_t>(size->height, (uint64_t)rect->y + rect->h) - rect->y)};
    return true;
}

// Packs COLOR into the target's format and, with EXECUTE, fills the rectangles. Without EXECUTE it
// answers only whether the format can be cleared here: normalized colour formats of one texel per
// block, not compressed, floating point or planar.
bool vmsvga3d_clear_color_image(uint32_t format, uint32_t multisample_count,
                                VMSVGA3DSurfaceImage *image, uint32_t color,
                                const SVGA3dRect *rects, uint32_t rect_count, bool execute)
{
    constexpr uint32_t refused = SVGA3DBLOCKDESC_COMPRESSED | SVGA3DBLOCKDESC_FP |
                                 SVGA3DBLOCKDESC_PLANAR_YUV | SVGA3DBLOCKDESC_2PLANAR_YUV |
                                 SVGA3DBLOCKDESC_3PLANAR_YUV;
    const svga3d_surface_desc *d = texel_desc(format, multisample_count);
    if (!d || !image || !(d->block_desc & SVGA3DBLOCKDESC_COLOR) ||
        !(d->block_desc & SVGA3DBLOCKDESC_NORM) || (d->block_desc & refused)) {
        return false;
    }
    // Blue, green, red, alpha is the order of the bytes in COLOR from the lowest up, so the index
    // ch picks both the source byte and its place in the format. Reordering one of the arrays
    // would swap channels.
    const uint8_t depth[4] = {d->bitDepth.blue, d->bitDepth.green, d->bitDepth.red,
                              d->bitDepth.alpha};
    const uint8_t offset[4] = {d->bitOffset.blue, d->bitOffset.green, d->bitOffset.red,
                               d->bitOffset.alpha};
    uint32_t packed = 0;
    for (uint32_t ch = 0; ch < 4; ch++) {
        if (!channel_fits(depth[ch], offset[ch])) {
            return false;
        }
        if (!depth[ch]) {
            continue;
        }
        // Scales 0..255 to the channel's range, rounding to nearest. For a 5-bit channel, 128
        // becomes (128 * 31 + 127) / 255 = 16; for an 8-bit channel the value comes out unchanged.
        uint64_t v = (color >> (8 * ch)) & 0xFF;
        uint64_t max = ((uint64_t)1 << depth[ch]) - 1;
        packed |= (uint32_t)(((v * max + 127) / 255) << offset[ch]);
    }
    if (!execute) {
        return true;
    }
    if (!image->data) {
        return false;
    }
    Timed t(ZUVO_PERF_VMVGA_CLEAR_SHADOW_COLOR);
    // KEEP is 0, so whole pixels are replaced and bits that belong to no channel become 0.
    fill_rects(image, d->bytes_per_block, packed, 0, rects, rect_count);
    return true;
}

// Clears or, without EXECUTE, checks one slot. Depth and stencil are separate calls even when they
// share an image; each keeps the other's bits, so their order does not matter.
bool vmsvga3d_clear_target(vmsvga_state_s *s, const VMSVGA3DContext *c, uint32_t type,
                           uint32_t color, float depth, uint32_t stencil, const SVGA3dRect *rects,
                           uint32_t rect_count, bool execute)
{
    if (!c || type >= VMSVGA3D_RENDER_TARGETS) {
        return false;
    }
    // An unbound slot is a success with nothing to do. It must be caught before slot_surface,
    // whose null would fail the whole clear as soon as one colour slot was empty.
    if (c->render_targets[type].sid == SVGA3D_INVALID_ID) {
        return true;
    }
    VMSVGA3DSurfaceImage *image = nullptr;
    VMSVGA3DSurface *surface = slot_surface(s, c, type, &image);
    if (!surface) {
        return false;
    }
    if (type >= SVGA3D_RT_COLOR0) {
        return vmsvga3d_clear_color_image(surface->format, surface->multisample_count, image, color,
                                          rects, rect_count, execute);
    }
    const svga3d_surface_desc *d = texel_desc(surface->format, surface->multisample_count);
    bool is_depth = type == SVGA3D_RT_DEPTH;
    if (!d || !(d->block_desc & SVGA3DBLOCKDESC_NORM) || (d->block_desc & SVGA3DBLOCKDESC_FP)) {
        return false;
    }
    // In depth-stencil formats the descriptor's red channel describes depth and its green channel
    // stencil.
    uint32_t dd = d->bitDepth.red, doff = d->bitOffset.red;
    uint32_t sd = d->bitDepth.green, soff = d->bitOffset.green;
    if (is_depth ? !(d->block_desc & SVGA3DBLOCKDESC_DEPTH) || !dd
                 : !(d->block_desc & SVGA3DBLOCKDESC_STENCIL) || !sd) {
        return false;
    }
    // Both channels are checked even if only one is cleared, because both masks are built below.
    if (!channel_fits(dd, doff) || !channel_fits(sd, soff)) {
        return false;
    }
    uint32_t depth_mask = channel_mask(dd, doff), stencil_mask = channel_mask(sd, soff);
    uint32_t value, keep;
    if (is_depth) {
        // NaN needs its own test: it fails both comparisons and would otherwise reach the integer
        // conversion. Everything else is clamped to 0..1.
        double z = std::isnan(depth) || depth < 0 ? 0.0 : depth > 1 ? 1.0 : depth;
        // Rounds to nearest by adding one half and cutting off the fraction. For 24 bits, 0.5
        // gives 8388607.5 + 0.5 = 0x800000, and 1.0 gives 0xFFFFFF, so the top value does not
        // overflow the channel.
        uint64_t q = (uint64_t)std::trunc(std::fma(z, (double)(((uint64_t)1 << dd) - 1), 0.5));
        value = (uint32_t)(q << doff) & depth_mask;
        // With a stencil channel all bits outside depth survive: depth 24 at offset 0 keeps
        // 0xFF000000. Without one nothing needs keeping, and the fill can skip reading old pixels.
        keep = sd ? ~depth_mask : 0;
    } else {
        // The stencil value is cut to the channel's width before the shift, so 0x1FF in 8 bits
        // becomes 0xFF and cannot spill into neighbouring bits.
        value = (uint32_t)((stencil & channel_mask(sd, 0)) << soff);
        keep = ~stencil_mask;
    }
    if (!execute) {
        return true;
    }
    if (!image->data) {
        return false;
    }
    uint32_t bytes = d->bytes_per_block;
    // For pixels under 4 bytes the inverted masks also cover bits the pixel does not have.
    // Dropping them lets KEEP become 0 when nothing real is kept.
    if (bytes < 4) {
        keep &= channel_mask(8 * bytes, 0);
    }
    // The layout travels as one number with a field every 8 bits. Only the last needs the 64-bit
    // cast, as its shift is 32. Four bytes with depth 24 at 0 and stencil 8 at 24 give
    // 0x1808001804.
    zuvo_perf_stats_add_work(ZUVO_PERF_VMVGA_CLEAR_DEPTH_FORMAT,
                             bytes | dd << 8 | doff << 16 | sd << 24 | (uint64_t)soff << 32);
    Timed t(ZUVO_PERF_VMVGA_CLEAR_SHADOW_DEPTH);
    uint64_t pixels = fill_rects(image, bytes, value, keep, rects, rect_count);
    zuvo_perf_stats_add_work(ZUVO_PERF_VMVGA_CLEAR_SHADOW_DEPTH, pixels * bytes);
    zuvo_perf_stats_add_work(is_depth ? ZUVO_PERF_VMVGA_CLEAR_DEPTH_ONLY_PIXELS
                                      : ZUVO_PERF_VMVGA_CLEAR_STENCIL_ONLY_PIXELS,
                             pixels);
    return true;
}

bool vmsvga3d_clear_target_d3d11_resident(vmsvga_state_s *s, const VMSVGA3DContext *c,
                                          uint32_t type)
{
    // The range of TYPE is checked here because slot_surface indexes with it directly.
    VMSVGA3DSurface *surface =
        c && type < VMSVGA3D_RENDER_TARGETS ? slot_surface(s, c, type, nullptr) : nullptr;
    return surface && surface->dxvk_surface && surface->dxvk_surface->d3d11_resident;
}

bool vmsvga3d_clear_readback_image(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id)
{
    // An id outside the table means nothing is bound, which counts as success. An id inside it
    // with no surface or no such image is a failure.
    if (!s->svga3d || id->sid >= SVGA3D_MAX_SURFACE_IDS) {
        return true;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[id->sid];
    VMSVGA3DSurfaceImage *image = nullptr;
    if (!surface || !surface->face[0].numMipLevels ||
        !vmsvga3d_surface_image(surface, id, &image)) {
        return false;
    }
    // The image's index is recovered from its position, which relies on vmsvga3d_surface_image
    // returning a pointer into surface->mips.
    uint32_t index = (uint32_t)(image - surface->mips);
    return vmsvga3d_surface_readback_to_shadow(s, surface, image, index);
}

// Moves a surface from Direct3D 11 back to its CPU images; true also when it was not held there.
// The order matters: contents are read back, then views are destroyed, then the host copy is
// evicted.
bool vmsvga3d_legacy_surface_leave_d3d11(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    VMSVGA3DDxvkSurface *host = surface ? surface->dxvk_surface : nullptr;
    if (!host || !host->d3d11_resident) {
        return true;
    }
    // All images are read, not only the bound one, because the eviction applies to the whole
    // surface. A failed read returns before any view is destroyed or anything is evicted.
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        if (!vmsvga3d_surface_readback_to_shadow(s, surface, &surface->mips[i], i)) {
            return false;
        }
    }
    if (host->renderer) {
        vmsvga3d_dxvk_d3d11_surface_visit_views(host->renderer, host,
                                                vmsvga3d_surface_destroy_view_live, s);
    }
    vmsvga3d_dxvk_surface_evict(host);
    // The flag is read again, so success is reported only if the surface has really left.
    return !host->d3d11_resident;
}

bool vmsvga3d_handle_clear(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        SVGA3dCmdClear cmd;
        // The payload is the command followed by whole rectangles. The lower bound is tested first
        // because the unsigned subtraction would wrap; a malformed payload is dropped without
        // clearing.
        if (size < sizeof(cmd) || (size - sizeof(cmd)) % sizeof(SVGA3dRect) != 0) {
            return;
        }
        // Copied out rather than cast, as the payload pointer need not be aligned for these types.
        memcpy(&cmd, p, sizeof(cmd));
        uint32_t rect_count = (size - sizeof(cmd)) / sizeof(SVGA3dRect);
        std::vector<SVGA3dRect> rects(rect_count);
        if (rect_count) {
            memcpy(rects.data(), p + sizeof(cmd), rect_count * sizeof(SVGA3dRect));
        }
        VMSVGA3DContext *c = vmsvga3d_legacy_context(s, cmd.cid);
        if (c) {
            // A target held by Direct3D 11 is moved back to the CPU images
            // first; the clear then takes the path of any other target.
            for (uint32_t type : requested_slots(cmd.clearFlag)) {
                // A surface bound to two slots is moved at the first and found not resident at the
                // second. If a move fails, the command ends here with no target cleared.
                if (vmsvga3d_clear_target_d3d11_resident(s, c, type) &&
                    !vmsvga3d_legacy_surface_leave_d3d11(s, slot_surface(s, c, type, nullptr))) {
                    vmsvga_trace_line("VMVGA-D3D9-CLEAR result cid=%u accel=0 wrote=0\n", cmd.cid);
                    return;
                }
            }
            // Three outcomes: COMPLETE only reports the colour targets, FAILED ends the command
            // without trying the CPU, and UNAVAILABLE falls through to cpu_clear.
            VMSVGA3DD3D9AccelResult r = try_clear(s, c, cmd, rects.data(), rect_count);
            if (r == VMSVGA3D_D3D9_ACCEL_COMPLETE) {
                if (cmd.clearFlag & SVGA3D_CLEAR_COLOR) {
                    note_clear(s, c, rects.data(), rect_count);
                }
                return;
            }
            if (r == VMSVGA3D_D3D9_ACCEL_FAILED) {
                vmsvga_trace_line("VMVGA-D3D9-CLEAR result cid=%u accel=2 wrote=0\n", cmd.cid);
                return;
            }
        }
        // An unknown context also ends up here, so it leaves the same trace line as a refused CPU
        // clear.
        if (!c || !cpu_clear(s, c, cmd, rects.data(), rect_count)) {
            vmsvga_trace_line("VMVGA-D3D9-CLEAR result cid=%u accel=0 wrote=0\n", cmd.cid);
            return;
        }
        // Reported only after cpu_clear has succeeded, so nothing is announced as written before
        // the pixels are there.
        if (cmd.clearFlag & SVGA3D_CLEAR_COLOR) {
            note_clear(s, c, rects.data(), rect_count);
        }
        vmsvga_trace_line("VMVGA-D3D9-CLEAR result cid=%u accel=0 wrote=1\n", cmd.cid);
    });
}

// ---- Zero surfaces ----

namespace
{
// Zeroes every image of SURFACE that has bytes, hands each to HOST (its
// index and image) and reports it written; false when an image had none.
template <typename F> bool zero_images(vmsvga_state_s *s, VMSVGA3DSurface *surface, F host)
{
    bool all = true;
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        VMSVGA3DSurfaceImage &image = surface->mips[i];
        // An image without bytes makes the result false but does not stop the loop; the remaining
        // images are still zeroed.
        if (!image.data || !image.pitch || !image.plane_size || !image.data_size) {
            all = false;
            continue;
        }
        // Zeroing comes before HOST, which uploads from these bytes, and the change is reported
        // after both. No read-back is needed first because every byte is overwritten.
        memset(image.data, 0, image.data_size);
        host(i, image);
        SVGA3dBox box = {0, 0, 0, image.size.width, image.size.height, image.size.depth};
        vmsvga3d_surface_changed_live(s, surface->sid, i, &box);
    }
    return all;
}

// With 3D: every image and whichever host copy holds the surface.
bool zero_surface_3d(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // Refused before any byte is touched.
    if (!host) {
        return false;
    }
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    bool d3d9 = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info) && info.resident;
    bool d3d11 = host->d3d11_resident;
    // When both devices claim the surface, it is evicted rather than choosing one, and only the
    // CPU images are zeroed.
    if (d3d9 && d3d11) {
        vmsvga3d_legacy_surface_evict(s, surface);
        d3d9 = d3d11 = false;
    }
    // The flags are captured by reference: once an upload fails and the surface is evicted, later
    // images skip the upload and are zeroed on the CPU only. Such a failure does not change the
    // result, which depends only on whether all images had bytes.
    bool all = zero_images(s, surface, [&](uint32_t i, VMSVGA3DSurfaceImage &image) {
        if (d3d9) {
            if (vmsvga3d_d3d9_runtime_upload_surface_image(
                    s, surface, &image, i, 0, image.data_size) != VMSVGA3D_D3D9_ACCEL_COMPLETE) {
                vmsvga3d_legacy_surface_evict(s, surface);
                vmsvga_trace_line("VMVGA-COHERENCE op=zero sid=%u sub=%u backend=d3d9 "
                                  "action=evict\n",
                                  surface->sid, i);
                d3d9 = d3d11 = false;
            }
        } else if (d3d11) {
            VMSVGA3DD3D10Box b = {0, 0, 0, image.size.width, image.size.height, image.size.depth};
            // Multisampled surfaces are not updated through the subresource path; the host copy is
            // evicted instead.
            if (surface->multisample_count > 1) {
                vmsvga3d_dxvk_surface_evict(host);
                d3d11 = false;
            } else if (!vmsvga3d_dxvk_d3d11_update_subresource(host->renderer, host, i, &b,
                                                               image.data, image.pitch,
                                                               image.plane_size)) {
                vmsvga3d_dxvk_surface_evict(host);
                vmsvga_trace_line("VMVGA-COHERENCE op=zero sid=%u sub=%u backend=d3d11 "
                                  "action=evict\n",
                                  surface->sid, i);
                d3d11 = false;
            }
        }
    });
    if (!all) {
        return false;
    }
    // One bit per image is set, since all of them now hold known contents: 3 images give 0b111.
    // The count is limited to the 64 bits of the mask, and exactly 64 is handled apart because
    // shifting a 64-bit value by 64 is undefined.
    if (surface->format == SVGA3D_D24_UNORM_S8_UINT && (surface->surface_flags & (1ull << 18)) &&
        surface->mip_count <= 64) {
        surface->d3d11_1d_d24s8_shadow_valid_mask =
            surface->mip_count == 64 ? ~0ull : (1ull << surface->mip_count) - 1;
        vmsvga_trace_line("VMVGA-DX-1D-DS-SHADOW action=zero sid=%u mask=0x%016llx\n", surface->sid,
                          (unsigned long long)surface->d3d11_1d_d24s8_shadow_valid_mask);
    }
    return true;
}

// Without 3D: the CPU images only (and the scan-out's MOB shadow first when
// the scan-out shows this surface from elsewhere).
bool zero_surface_2d(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    // This must precede the zeroing, and if it fails, no image is touched. Reading mips[0] is
    // allowed because the caller has checked that the surface has images.
    if (s->screen_direct_active && s->screen_direct_sid == surface->sid &&
        surface->mips[0].data != s->screen_direct_base &&
        !vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(s, "2d-zero-surface", true)) {
        return false;
    }
    // Reset before zero_images, so the change reports it sends already run with the flag false.
    surface->vmsvga2d_mob_authoritative = false;
    return zero_images(s, surface, [](uint32_t, VMSVGA3DSurfaceImage &) {});
}
} // namespace

bool vmsvga3d_handle_zero_surface(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                  uint32_t fifo_start)
{
    return vmsvga3d_with_payload(s, len, fifo_start, [&](const uint8_t *p, uint32_t size) {
        uint32_t sid;
        if (!vmsvga3d_payload_as(p, size, &sid)) {
            return;
        }
        VMSVGA3DSurface *surface =
            s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
        // Both zeroing paths rely on this check; the 2D one reads mips[0] directly. A missing
        // surface is therefore traced as PARTIAL, like one whose images lack bytes.
        bool has_images = surface && surface->mips && surface->mip_count;
        if (s->svga3d_capable) {
            bool ok = has_images && zero_surface_3d(s, surface);
            // The command number affects only this text: anything other than the WRITE command is
            // traced as HINT, and both zero the surface the same way.
            vmsvga_trace_line("VMVGA-ZERO-SURFACE cmd=%u kind=%s sid=%u result=%s\n", cmd,
                              cmd == SVGA_3D_CMD_WRITE_ZERO_SURFACE ? "WRITE" : "HINT", sid,
                              ok ? "OK" : "PARTIAL");
        } else {
            bool ok = has_images && zero_surface_2d(s, surface);
            vmsvga_trace_line("VMVGA-2D-GB-ZERO sid=%u result=%s\n", sid, ok ? "OK" : "PARTIAL");
        }
    });
}
