// The DX present blit: one rectangle of a surface subresource onto one of
// another (usually a screen target), scaled and converted where needed,
// then reported to the screen-target presentation. Four roads: a source
// the legacy path left on the Direct3D 9 device is copied into the
// destination's CPU image when the two match exactly, or else bridged into
// a Direct3D 11 copy kept on the source; an unscaled same-format copy uses
// CopySubresourceRegion; anything else is drawn by the renderer's present
// blit, which borrows the shared Direct3D 11 context, so the DX context
// active on the device re-applies what it changed at its next draw.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/misc.h"

#include <cstring>

namespace
{
// The largest surface id accepted, itself included. Ids index surfaces[] directly, so each lookup
// in this code stays behind a comparison with this bound.
constexpr uint32_t kMaxSid = 0x7FFF;
// A surface with any one of these bits set is kept off both the CPU-shadow path and the region
// copy. Such a surface can still be drawn by the present blit.
constexpr SVGA3dSurfaceAllFlags kShapeFlags = 0x48001;
// The source must carry this bit, and the destination the one below, before either of the two
// direct copies is considered.
constexpr SVGA3dSurfaceAllFlags kShaderResourceBind = 0x800000;
constexpr SVGA3dSurfaceAllFlags kRenderTargetBind = 0x1000000;

// Entries of the renderer table are optional: every use here tests the pointer first and treats a
// null one as a step that failed or does not apply.
const VMSVGA3DRendererOps *ops()
{
    return vmsvga3d_get_renderer();
}

// The null test comes first, so the two readiness queries are only made with a renderer present.
bool d3d11_ready(vmsvga_state_s *s)
{
    return s->dxvk && vmsvga3d_dxvk_ready(s->dxvk) && vmsvga3d_dxvk_d3d11_ready(s->dxvk);
}

uint32_t image_depth(const VMSVGA3DSurfaceImage &image)
{
    return image.size.depth;
}

bool multisampled(const VMSVGA3DSurface *surface)
{
    return surface->multisample_count > 1;
}

// Logs the boxes exactly as the command gave them, before clipping, so that a rejected command can
// be compared with what the guest sent.
void reject_line(vmsvga_state_s *s, const char *reason, uint32_t cid,
                 const SVGA3dCmdDXPresentBlt &c)
{
    vmsvga_trace_line("VMVGA-PRESENTBLT reject=%s gen=%u cid=%u src=%u/%u dst=%u/%u "
                      "srcbox=%u,%u,%u+%ux%ux%u dstbox=%u,%u,%u+%ux%ux%u mode=0x%08x\n",
                      reason, (uint32_t)s->vgpu_generation, cid, c.srcSid, c.srcSubResource,
                      c.dstSid, c.destSubResource, c.boxSrc.x, c.boxSrc.y, c.boxSrc.z, c.boxSrc.w,
                      c.boxSrc.h, c.boxSrc.d, c.boxDest.x, c.boxDest.y, c.boxDest.z, c.boxDest.w,
                      c.boxDest.h, c.boxDest.d, c.mode);
}

// One side of the blit, as validated.
struct Side {
    uint32_t sid = 0;
    // Index into the surface's mips array. side_check accepts only values below mip_count.
    uint32_t subresource = 0;
    VMSVGA3DSurface *surface = nullptr;
    // Points into surface->mips and is not owned. It is set only once the subresource index has
    // passed its range check.
    VMSVGA3DSurfaceImage *image = nullptr;
    // The command's box clipped to the image, so x + w and y + h never exceed the image size and
    // cannot wrap.
    SVGA3dBox box = {};
    VMSVGA3DD3D10Format format = {};
    // The host object the copy or blit works on. It starts as the surface's own dxvk_surface; for
    // a source resident on Direct3D 9 it is replaced by the bridge.
    VMSVGA3DDxvkSurface *host = nullptr;
};

void formats_line(const Side &src, const Side &dst)
{
    vmsvga_trace_line("VMVGA-PRESENTBLT formats src-svga=%u src-dxgi=%u src-level=%u "
                      "dst-svga=%u dst-dxgi=%u dst-level=%u\n",
                      src.surface->format, src.format.dxgi_format, src.format.min_level,
                      dst.surface->format, dst.format.dxgi_format, dst.format.min_level);
}

void box_text(const SVGA3dBox &b, char *out, size_t size)
{
    snprintf(out, size, "%u,%u,%u+%ux%ux%u", b.x, b.y, b.z, b.w, b.h, b.d);
}

// ---- The CPU-shadow fast path for a Direct3D 9 source ----

const char *cpu_shadow_skip(vmsvga_state_s *s, const SVGA3dCmdDXPresentBlt &cmd, const Side &src,
                            const Side &dst)
{
    // Returns the name of the first condition that fails, for the trace line, or null when the
    // source can be read straight into the destination's memory. The order matters in places: the
    // pitch is known to be nonzero before it is used as a divisor.
    const VMSVGA3DSurface *a = src.surface, *b = dst.surface;
    const VMSVGA3DSurfaceImage &ai = *src.image, &bi = *dst.image;
    // Modes 0 and 1 both pass, because nothing is scaled here. copy_route is stricter and takes
    // mode 0 only.
    if (cmd.mode > 1) {
        return "mode";
    }
    if (a->format != b->format) {
        return "svga-format";
    }
    if (src.format.dxgi_format != dst.format.dxgi_format) {
        return "dxgi-format";
    }
    if (vmsvga3d_d3d10_is_srgb_format(src.format.dxgi_format)) {
        return "srgb-format";
    }
    if (multisampled(a) || multisampled(b)) {
        return "multisample";
    }
    if (a->mip_count != 1 || b->mip_count != 1) {
        return "mip-count";
    }
    if (a->array_elements != 1 || b->array_elements != 1) {
        return "array-elements";
    }
    if (image_depth(ai) != 1 || image_depth(bi) != 1) {
        return "depth";
    }
    if (ai.size.width != bi.size.width || ai.size.height != bi.size.height) {
        return "surface-size";
    }
    // The source is tested with the unclipped command box, which may be larger than the image,
    // while the destination is tested with its clipped box, which must match exactly. With two
    // 1920x1080 images, a width of 2048 passes on both sides: 2048 is not below 1920, and the
    // destination's was clipped to 1920.
    if (cmd.boxSrc.x || cmd.boxSrc.y || cmd.boxSrc.w < ai.size.width ||
        cmd.boxSrc.h < ai.size.height) {
        return "source-box";
    }
    if (dst.box.x || dst.box.y || dst.box.w != bi.size.width || dst.box.h != bi.size.height) {
        return "destination-box";
    }
    if (a->surface_flags & kShapeFlags) {
        return "source-shape";
    }
    if (b->surface_flags & kShapeFlags) {
        return "destination-shape";
    }
    if (!(a->surface_flags & kShaderResourceBind)) {
        return "source-bind";
    }
    if (!(b->surface_flags & kRenderTargetBind)) {
        return "destination-bind";
    }
    // The readback writes into the destination's buffer, and the source's layout describes the
    // rows, so both images need CPU storage.
    if (!ai.data || !bi.data) {
        return "shadow-data";
    }
    if (!ai.pitch) {
        return "source-pitch-zero";
    }
    if (ai.pitch != bi.pitch) {
        return "pitch";
    }
    if (!ai.plane_size) {
        return "source-plane-zero";
    }
    if (ai.plane_size != bi.plane_size) {
        return "plane-size";
    }
    // Both buffers must be exactly one plane long. The readback fills plane_size bytes taken from
    // the source's layout, so a destination of another size would be overrun or left partly stale.
    if (ai.data_size != ai.plane_size) {
        return "source-data-size";
    }
    if (bi.data_size != ai.plane_size) {
        return "destination-data-size";
    }
    // The row count passed to the readback is plane_size / pitch; a remainder would leave a
    // partial last row uncopied.
    if (ai.plane_size % ai.pitch) {
        return "destination-pitch-layout";
    }
    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    if (!vmsvga3d_d3d9_runtime_surface_info(s, b, &info)) {
        return "destination-surface-info";
    }
    // A destination that is itself live on Direct3D 9 is left to the other paths, since its CPU
    // image is not where its current content is kept.
    if (info.resident) {
        return "destination-d3d9-resident";
    }
    return nullptr;
}

VMSVGA3DDXContext *active_context(vmsvga_state_s *s)
{
    // The stored id can lie outside the context range, which is treated as having no active
    // context.
    uint32_t cid = s->svga3d->active_dx_context_id;
    return cid < SVGA3D_MAX_CONTEXT_IDS ? vmsvga3d_dx_context_get(s, cid) : nullptr;
}

// True when the destination's CPU image now holds the frame.
bool present_d3d9_cpu_shadow_live(vmsvga_state_s *s, const SVGA3dCmdDXPresentBlt &cmd,
                                  const Side &src, const Side &dst)
{
    // A skip is not an error. The caller goes on to the bridge, and the trace line records which
    // condition ruled this path out.
    const char *skip = cpu_shadow_skip(s, cmd, src, dst);
    if (skip) {
        char sbox[64], dbox[64];
        box_text(src.box, sbox, sizeof(sbox));
        box_text(dst.box, dbox, sizeof(dbox));
        const VMSVGA3DSurfaceImage &ai = *src.image, &bi = *dst.image;
        vmsvga_trace_line(
            "VMVGA-PRESENTBLT fast=d3d9-cpu-shadow skip=%s mode=0x%08x src=%u/%u dst=%u/%u "
            "src-size=%ux%ux%u dst-size=%ux%ux%u src-box=%s dst-box=%s src-pitch=%u "
            "dst-pitch=%u src-mips=%u dst-mips=%u src-arrays=%u dst-arrays=%u src-samples=%u "
            "dst-samples=%u\n",
            skip, cmd.mode, src.sid, src.subresource, dst.sid, dst.subresource, ai.size.width,
            ai.size.height, ai.size.depth, bi.size.width, bi.size.height, bi.size.depth, sbox, dbox,
            ai.pitch, bi.pitch, src.surface->mip_count, dst.surface->mip_count,
            src.surface->array_elements, dst.surface->array_elements,
            src.surface->multisample_count, dst.surface->multisample_count);
        return false;
    }
    // Rows are counted from the layout and not from the height in pixels. A pitch of 7680 and a
    // plane of 8294400 bytes give 1080 rows; for a block-compressed format the same division gives
    // rows of blocks.
    const VMSVGA3DSurfaceImage &ai = *src.image;
    uint32_t bytes = ai.plane_size;
    bool read =
        ops()->d3d9_surface_readback_level &&
        ops()->d3d9_surface_readback_level(s->dxvk, src.host, src.subresource, dst.image->data,
                                           ai.pitch, ai.plane_size / ai.pitch);
    // A failed readback also sends the caller on to the bridge. Nothing has been evicted yet, so
    // the destination's host copies are still there for the blit.
    if (!read) {
        vmsvga_trace_line("VMVGA-PRESENTBLT fast=d3d9-cpu-shadow src=%u/%u dst=%u/%u bytes=%u "
                          "result=FAIL\n",
                          src.sid, src.subresource, dst.sid, dst.subresource, bytes);
        return false;
    }
    // Read before the eviction below, which changes it.
    bool evicted_d3d11 = dst.surface->dxvk_surface && dst.surface->dxvk_surface->d3d11_resident;
    if (evicted_d3d11) {
        // Views and bindings may name the resource that goes now.
        if (VMSVGA3DDXContext *context = active_context(s)) {
            context->renderer_dirty |= VMSVGA3D_DX_DIRTY_INITIAL;
        }
    }
    // Every host copy goes, the Direct3D 11 one included: the CPU image is
    // the only current one now.
    vmsvga3d_dxvk_surface_evict(dst.surface->dxvk_surface);
    vmsvga_trace_line("VMVGA-PRESENTBLT fast=d3d9-cpu-shadow src=%u/%u dst=%u/%u bytes=%u "
                      "evicted-d3d11=%u result=OK\n",
                      src.sid, src.subresource, dst.sid, dst.subresource, bytes,
                      (uint32_t)evicted_d3d11);
    return true;
}

// ---- The Direct3D 9 bridge ----

bool level_fits(const VMSVGA3DSurfaceImage &image)
{
    // Demands one tightly described plane per level: nonzero pointer, pitch and sizes, depth 1,
    // whole rows, and no bytes beyond the plane. The divisions in the readback rely on the nonzero
    // pitch.
    return image.data && image.pitch && image.plane_size && image.data_size &&
           image.size.depth == 1 && image.plane_size % image.pitch == 0 &&
           image.plane_size == image.data_size && image.plane_size >= image.pitch;
}

// Every level of SOURCE read back from Direct3D 9 into its own images.
bool bridge_read_levels(vmsvga_state_s *s, VMSVGA3DSurface *source, uint64_t *bytes)
{
    // The level number serves both as the mips index and as the Direct3D 9 level, which works
    // because the caller has checked that the surface has a single array element. Levels read
    // before a failure stay overwritten.
    for (uint32_t level = 0; level < source->mip_count; level++) {
        VMSVGA3DSurfaceImage &image = source->mips[level];
        if (!level_fits(image) || !ops()->d3d9_surface_readback_level ||
            !ops()->d3d9_surface_readback_level(s->dxvk, source->dxvk_surface, level, image.data,
                                                image.pitch, image.plane_size / image.pitch)) {
            return false;
        }
        *bytes += image.data_size;
    }
    return true;
}

bool bridge_upload_levels(vmsvga_state_s *s, const VMSVGA3DSurface *source,
                          VMSVGA3DDxvkSurface *bridge)
{
    for (uint32_t level = 0; level < source->mip_count; level++) {
        const VMSVGA3DSurfaceImage &image = source->mips[level];
        // The box holds start and end coordinates, not a size. As it starts at zero, the end
        // equals the level's width and height.
        VMSVGA3DD3D10Box box = {0, 0, 0, image.size.width, image.size.height, 1};
        if (!vmsvga3d_dxvk_d3d11_update_subresource(s->dxvk, bridge, level, &box, image.data,
                                                    image.pitch, image.plane_size)) {
            return false;
        }
    }
    return true;
}

bool bridge_create(vmsvga_state_s *s, const VMSVGA3DSurface *source, VMSVGA3DDxvkSurface *bridge,
                   const VMSVGA3DD3D10ResourcePlan &plan)
{
    // The helper allocates the array of subresource descriptions and this function frees it,
    // whether or not the host resource could be created.
    VMSVGA3DDxvkSubresourceData *data = nullptr;
    uint32_t count = 0;
    if (!vmsvga3d_d3d10_initial_subresources_live(source, &plan.primary, &data, &count)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_d3d11_surface_materialize(s->dxvk, bridge, &plan.primary, data, count);
    g_free(data);
    return ok;
}

// The Direct3D 11 copy of SOURCE the blit reads from, or null.
VMSVGA3DDxvkSurface *present_bridge_d3d9_source_live(vmsvga_state_s *s, VMSVGA3DSurface *source)
{
    const char *cache = "none";
    uint64_t bytes = 0;
    VMSVGA3DDxvkSurface *bridge = nullptr;
    VMSVGA3DD3D10SurfaceInfo info;
    VMSVGA3DD3D10ResourcePlan plan;
    // The order of this chain is significant. The cheap shape tests come first, and the readback
    // has to finish before anything is uploaded, because the bridge is filled from the CPU images.
    // When the chain fails, bridge is still null and a cached bridge is left alone.
    bool ok = source->dxvk_surface && source->mips && source->mip_count &&
              source->array_elements == 1 && !multisampled(source) && d3d11_ready(s) &&
              vmsvga3d_d3d10_surface_info_live(source, &info) &&
              bridge_read_levels(s, source, &bytes) &&
              vmsvga3d_dx_resource_plan_live(s, source, VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE, &plan);
    if (ok) {
        bridge = source->present_d3d9_bridge;
        if (!bridge) {
            cache = "create";
            bridge = vmsvga3d_dxvk_surface_create(s->dxvk, source->sid);
            ok = bridge && bridge_create(s, source, bridge, plan);
        } else if (bridge->d3d11_resident) {
            cache = "reuse";
            ok = bridge_upload_levels(s, source, bridge);
        } else {
            cache = "rematerialize";
            ok = bridge_create(s, source, bridge, plan);
        }
    }
    vmsvga_trace_line("VMVGA-PRESENTBLT bridge=d3d9-readback sid=%u subresources=%u cache=%s "
                      "upload-bytes=%llu result=%s\n",
                      source->sid, source->mip_count, cache, (unsigned long long)bytes,
                      ok ? "OK" : "FAIL");
    if (ok) {
        // The source surface keeps the bridge for later presents. Until this line a newly created
        // one belongs to this function alone.
        source->present_d3d9_bridge = bridge;
        return bridge;
    }
    if (bridge) {
        // A bridge that could not be filled is destroyed. If it was the cached one, the surface's
        // pointer has to be cleared first, or the next present would use a freed object.
        if (source->present_d3d9_bridge == bridge) {
            source->present_d3d9_bridge = nullptr;
        }
        vmsvga3d_dxvk_surface_destroy(bridge);
    }
    return nullptr;
}

// ---- Copy and blit ----

bool overlaps(const SVGA3dBox &a, const SVGA3dBox &b)
{
    // Edges are half open, so rectangles that merely touch do not overlap: with a at x 0 and width
    // 10 and b at x 10, the test 10 < 10 fails. The sums cannot wrap because both boxes were
    // clipped.
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool copy_route(const SVGA3dCmdDXPresentBlt &cmd, const Side &src, const Side &dst)
{
    const VMSVGA3DSurface *a = src.surface, *b = dst.surface;
    // The sizes must be equal but the positions may differ. The destination is known to be
    // non-empty, so equal sizes also rule out an empty source.
    if (cmd.mode != 0 || a->format != b->format ||
        src.format.dxgi_format != dst.format.dxgi_format ||
        vmsvga3d_d3d10_is_srgb_format(src.format.dxgi_format) || src.box.w != dst.box.w ||
        src.box.h != dst.box.h || a->multisample_count > 1 || b->multisample_count > 1 ||
        a->array_elements > 1 || b->array_elements > 1 || image_depth(*src.image) != 1 ||
        image_depth(*dst.image) != 1 || (a->surface_flags & kShapeFlags) ||
        !(a->surface_flags & kShaderResourceBind) || (b->surface_flags & kShapeFlags) ||
        !(b->surface_flags & kRenderTargetBind)) {
        return false;
    }
    // CopySubresourceRegion must not be given overlapping regions of one subresource. Such a copy
    // goes to the present blit instead.
    return src.host != dst.host || src.subresource != dst.subresource ||
           !overlaps(src.box, dst.box);
}

bool copy_region(vmsvga_state_s *s, const Side &src, const Side &dst)
{
    // The source region is given by its end coordinates: 640x480 at 100,50 becomes 100,50 to
    // 740,530.
    VMSVGA3DD3D10Box box = {src.box.x, src.box.y, 0, src.box.x + src.box.w, src.box.y + src.box.h,
                            1};
    return ops()->d3d11_copy_subresource_region &&
           ops()->d3d11_copy_subresource_region(s->dxvk, dst.host, dst.subresource, dst.box.x,
                                                dst.box.y, 0, src.host, src.subresource, &box);
}

bool present_blt(vmsvga_state_s *s, const Side &src, const Side &dst)
{
    // The renderer gets a flat destination box whatever the command's box held. The source box was
    // already flattened by the caller.
    SVGA3dBox dst_box = dst.box;
    dst_box.z = 0;
    dst_box.d = 1;
    return ops()->d3d11_present_blt &&
           ops()->d3d11_present_blt(
               s->dxvk, src.host, src.subresource, src.format.dxgi_format, &src.box,
               &src.image->size, vmsvga3d_d3d10_is_srgb_format(src.format.dxgi_format), dst.host,
               dst.subresource, dst.format.dxgi_format, &dst_box, &dst.image->size);
}

// The rectangle that landed, reported to the screen-target presentation.
bool surface_presented_live(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                            const SVGA3dBox &box)
{
    if (!s->svga3d) {
        return false;
    }
    SVGA3dRect rect = {box.x, box.y, box.w, box.h};
    // The id is checked again because this step does not depend on the blit's own validation.
    VMSVGA3DSurface *surface = sid <= kMaxSid ? s->svga3d->surfaces[sid] : nullptr;
    if (surface && subresource == 0) {
        // A rectangle that clips to nothing counts as success, with nothing to report. Otherwise
        // the clipped rectangle is the one used by every step below.
        if (!vmsvga3d_screen_target_clip_rect(surface, &rect)) {
            return true;
        }
        surface->screen_target_content_valid = true;
        vmsvga3d_screen_handoff_device_write(surface, &rect, true);
    }
    if (s->screen_frontend_deferred) {
        vmsvga3d_screen_handoff_coverage_add_live(s, sid, subresource, &rect, "presentblt");
    }
    return vmsvga3d_screen_target_mark_dirty_live(s, sid, subresource, &rect, true);
}

// Steps 5 to 11 of the checks for one side; the reject reason, or null.
const char *side_check(vmsvga_state_s *s, Side *side, const SVGA3dBox &box)
{
    // Indexes by sid without a test of its own, so the caller must have checked the range. The
    // fields from image onward are set only when every test has passed.
    side->surface = s->svga3d->surfaces[side->sid];
    if (!side->surface) {
        return "missing-surface";
    }
    if (!side->surface->dxvk_surface) {
        return "missing-dxvk-surface";
    }
    if (!side->surface->mips) {
        return "missing-subresources";
    }
    // The limit is the mip count alone, so on an array surface only the levels of the first
    // element can be named.
    if (side->subresource >= side->surface->mip_count) {
        return "subresource-range";
    }
    side->image = &side->surface->mips[side->subresource];
    side->host = side->surface->dxvk_surface;
    vmsvga3d_d3d10_present_blt_clip_box(&box, &side->image->size, &side->box);
    side->format = vmsvga3d_d3d10_surface_format(side->surface->format);
    return nullptr;
}
} // namespace

void vmsvga3d_d3d10_present_blt_clip_box(const SVGA3dBox *box, const SVGA3dSize *size,
                                         SVGA3dBox *out)
{
    *out = *box;
    // The origin is clamped before the size is, so the subtractions cannot wrap. For a width of
    // 800, x 700 with w 200 gives w 100, and x 900 gives x 800 with w 0. The z and d values pass
    // through unchanged.
    out->x = MIN(box->x, size->width);
    out->w = MIN(box->w, size->width - out->x);
    out->y = MIN(box->y, size->height);
    out->h = MIN(box->h, size->height - out->y);
}

void vmsvga3d_d3d10_present_blt_dirty_active_context(vmsvga_state_s *s)
{
    // Works on the context active on the device, which need not be the one the command named.
    VMSVGA3DDXContext *context = s && s->svga3d ? active_context(s) : nullptr;
    if (!context) {
        return;
    }
    bool vgpu11 = s->vgpu_generation == VMSVGA_VGPU_11;
    context->renderer_dirty |=
        vgpu11 ? VMSVGA3D_DX_PRESENT_BLT_DIRTY_VGPU11 : VMSVGA3D_DX_PRESENT_BLT_DIRTY;
    // The range is widened to begin at slot 0 and still end where it did. Start 2 with 3 buffers
    // becomes start 0 with 5, and an empty range becomes one slot, so slot 0 is always re-applied.
    uint32_t count =
        MAX(context->constant_buffer_start_slot[0] + context->constant_buffer_num_buffers[0], 1u);
    context->constant_buffer_start_slot[0] = 0;
    context->constant_buffer_num_buffers[0] = count;
    if (vgpu11 && s->dxvk && ops()->d3d11_constant_buffer_mark_pending) {
        // The count comes from context state, so it is capped before it is used as a slot number.
        for (uint32_t slot = 0; slot < MIN(count, SVGA3D_DX_MAX_CONSTBUFFERS); slot++) {
            ops()->d3d11_constant_buffer_mark_pending(s->dxvk, 0, slot);
        }
    }
    // At least one shader resource slot must count as bound, otherwise the re-apply could pass
    // over the slot the blit replaced.
    context->shader_resource_max_bound[1] = MAX(context->shader_resource_max_bound[1], 1u);
}

bool vmsvga3d_d3d10_present_blt_live(vmsvga_state_s *s, uint32_t cid,
                                     const SVGA3dCmdDXPresentBlt *cmd)
{
    // These two cases return without a trace, since the reject line reads both the state and the
    // command.
    if (!s || !cmd) {
        return false;
    }
    const SVGA3dCmdDXPresentBlt &c = *cmd;
    auto reject = [&](const char *reason) {
        reject_line(s, reason, cid, c);
        return false;
    };
    if (!s->svga3d) {
        return reject("no-3d-state");
    }
    // The invalid id stands for no context and is accepted; any other id must name an existing
    // context.
    if (cid != SVGA3D_INVALID_ID && !vmsvga3d_dx_context_get(s, cid)) {
        return reject("invalid-context");
    }
    if (!d3d11_ready(s)) {
        return reject("d3d11-not-ready");
    }
    if (c.boxDest.z != 0 || c.boxDest.d != 1 || c.boxSrc.z != 0 || c.boxSrc.d != 1) {
        return reject("non-2d-box");
    }
    // Must precede side_check, which indexes the surface table with these ids.
    if (c.srcSid > kMaxSid || c.dstSid > kMaxSid) {
        return reject("sid-range");
    }
    Side src, dst;
    src.sid = c.srcSid;
    src.subresource = c.srcSubResource;
    dst.sid = c.dstSid;
    dst.subresource = c.destSubResource;
    // Each check over both sides before the next, in the order of the reasons.
    for (const char *reason :
         {"missing-surface", "missing-dxvk-surface", "missing-subresources", "subresource-range"}) {
        // Both sides are evaluated afresh in each round, which is harmless since it only refills
        // the Side. A destination without a surface is thus reported before a source without a
        // host object. After the last round both sides are known to be complete.
        const char *a = side_check(s, &src, c.boxSrc);
        const char *b = side_check(s, &dst, c.boxDest);
        if ((a && !strcmp(a, reason)) || (b && !strcmp(b, reason))) {
            return reject(reason);
        }
    }
    if (!dst.box.w || !dst.box.h || !image_depth(*dst.image)) {
        return reject("empty-destination");
    }
    // Set after the loop, because each successful side_check writes the whole box again.
    src.box.z = 0;
    src.box.d = image_depth(*src.image) ? 1 : 0;
    if (!vmsvga3d_dx_level_supported(s, src.format.min_level) ||
        !vmsvga3d_dx_level_supported(s, dst.format.min_level)) {
        formats_line(src, dst);
        return reject("format-level");
    }

    VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
    // When the legacy device holds the source, its content has to be fetched from there before
    // Direct3D 11 can use it.
    bool d3d9_source = vmsvga3d_d3d9_runtime_surface_info(s, src.surface, &info) && info.resident;
    if (d3d9_source) {
        if (present_d3d9_cpu_shadow_live(s, c, src, dst)) {
            return surface_presented_live(s, dst.sid, dst.subresource, dst.box) ||
                   reject("dirty-mark");
        }
        src.host = present_bridge_d3d9_source_live(s, src.surface);
        if (!src.host) {
            return reject("source-d3d9-bridge");
        }
    } else if (!vmsvga3d_d3d10_copy_surface_materialize_live(s, src.surface,
                                                             VMSVGA3D_D3D10_CREATE_TEXTURE)) {
        return reject("source-materialize");
    }
    // Only reached when the CPU path did not serve. Both remaining roads write into the
    // destination's Direct3D 11 resource, so it must exist by now.
    if (!vmsvga3d_d3d10_copy_surface_materialize_live(s, dst.surface,
                                                      VMSVGA3D_D3D10_CREATE_TEXTURE)) {
        return reject("destination-materialize");
    }
    // A region copy that is refused or fails is not final: the draw below gets its turn.
    bool placed = copy_route(c, src, dst) && copy_region(s, src, dst);
    if (!placed) {
        // Marked before the draw is tried, so the context state is re-applied even if the blit
        // fails part-way.
        vmsvga3d_d3d10_present_blt_dirty_active_context(s);
        if (!present_blt(s, src, dst)) {
            formats_line(src, dst);
            return reject("dxvk-blit");
        }
    }
    return surface_presented_live(s, dst.sid, dst.subresource, dst.box) || reject("dirty-mark");
}

