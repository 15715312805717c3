// Which copy of a guest surface is current, and moving it where the legacy
// runtime needs it: before a surface is used on the Direct3D 9 device (as
// texture, render target or depth target) its contents held only by
// Direct3D 11 come back into the shadow, the resource is planned, kept
// when it fits or re-created (saving what the re-creation would lose), and
// a new one is filled from the shadow. Eviction flushes pending buffer
// bytes and marks every legacy binding of the surface for rebinding.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

// Exclusive upper bound on storage_bytes. attempt() narrows that count to 32 bits for the planner,
// so shape_ok() has to refuse anything from 4 GiB up before the cast.
constexpr uint64_t k4G = uint64_t(1) << 32;
// Either hint on a video surface keeps it off the native video texture path in attempt(), so it
// goes through the planner instead.
constexpr uint32_t kHintRenderTarget = 1u << 6, kHintDepthStencil = 1u << 7;
constexpr uint32_t kAutogenMipmaps = 1u << 10;

// These formats have two possible device forms, a native video texture or a converted A8R8G8B8
// copy, and attempt() picks between them. The test also selects the stricter shape rules and the
// readback before a replacement.
bool video_format(uint32_t format)
{
    return format == SVGA3D_UYVY || format == SVGA3D_YUY2 || format == SVGA3D_NV12 ||
           format == SVGA3D_YV12;
}

// Images without data are skipped, so a surface that has no shadow bytes at all counts as zero.
// attempt() relies on this to replace an upload with a clear.
bool all_zero(const VMSVGA3DSurface *surface)
{
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        const VMSVGA3DSurfaceImage &m = surface->mips[i];
        for (size_t b = 0; m.data && b < m.data_size; b++) {
            if (m.data[b]) {
                return false;
            }
        }
    }
    return true;
}

// The shapes a Direct3D 9 resource can hold.
bool shape_ok(const VMSVGA3DSurface *surface)
{
    // The null and count tests come first because the next statement reads mips[0]. attempt()
    // likewise reads the top image only after this function has accepted the surface.
    if (!surface->mips || surface->mip_count == 0 || surface->face[0].numMipLevels == 0 ||
        surface->storage_bytes >= k4G) {
        return false;
    }
    const SVGA3dSize &top = surface->mips[0].size;
    uint64_t flags = surface->surface_flags;
    if (video_format(surface->format)) {
        // Both planar formats halve the chroma vertically as well as horizontally, so they need an
        // even height too. A 6x3 YUY2 surface passes here, while a 6x3 NV12 surface is refused.
        bool planar = surface->format == SVGA3D_NV12 || surface->format == SVGA3D_YV12;
        return surface->mip_count == 1 && surface->array_elements <= 1 && top.depth == 1 &&
               top.width % 2 == 0 && (!planar || top.height % 2 == 0) &&
               surface->multisample_count <= 1 &&
               !(flags & (SVGA3D_SURFACE_CUBEMAP | kAutogenMipmaps | SVGA3D_SURFACE_VOLUME));
    }
    // A cube needs exactly six faces, square and of depth 1. Anything else may have at most one
    // array element, and a count of 0 is accepted like 1.
    if (flags & SVGA3D_SURFACE_CUBEMAP) {
        return surface->array_elements == 6 && top.width == top.height && top.depth == 1;
    }
    return surface->array_elements <= 1;
}

// Whether the resource BEFORE already holds PLAN's resource.
bool compatible(const VMSVGA3DD3D9TransferSurface &before, const VMSVGA3DD3D9ResourcePlan &plan)
{
    if (!before.resident) {
        return false;
    }
    const VMSVGA3DD3D9CreateDesc &p = plan.primary;
    auto type = before.resource_type;
    switch (plan.use) {
    case VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET:
        // A planned cube target needs a cube texture. For other plans a plain surface and a
        // texture serve equally, so a texture made with render target usage is kept rather than
        // replaced when it is next drawn to.
        if (p.resource_type == uint32_t(D3DRTYPE_CUBETEXTURE)
                ? type != VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE
                : type != VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE &&
                      type != VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE) {
            return false;
        }
        return (before.usage & D3DUSAGE_RENDERTARGET) && before.format == p.format;
    case VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET:
        if (!(before.usage & D3DUSAGE_DEPTHSTENCIL)) {
            return false;
        }
        // A plan for a depth texture may have ended up as its surface fallback. Accepting that
        // surface here keeps it, with its depth contents, instead of re-creating it on each use.
        if (p.resource_type == uint32_t(D3DRTYPE_TEXTURE)) {
            return (type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE && before.format == p.format) ||
                   (plan.has_surface_fallback && type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE &&
                    before.format == plan.surface_fallback.format);
        }
        return type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE && before.format == p.format;
    // Only type and format count for sampling. Usage is not compared, so a texture that is also a
    // render target still fits and keeps what was drawn into it.
    case VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE:
        switch (p.resource_type) {
        case uint32_t(D3DRTYPE_VOLUMETEXTURE):
            return type == VMSVGA3D_D3D9_HOST_RESOURCE_VOLUME_TEXTURE && before.format == p.format;
        case uint32_t(D3DRTYPE_CUBETEXTURE):
            return type == VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE && before.format == p.format;
        default:
            return type == VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE && before.format == p.format;
        }
    default:
        // Buffers are planned by the draw's own materialisation.
        return false;
    }
}

bool is_buffer(VMSVGA3DD3D9HostResourceType type)
{
    return type == VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER ||
           type == VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER;
}

// A scratch device copy for a replacement, released with its owner.
struct Scratch {
    VMSVGA3DDxvkSurface *host = nullptr;
    Scratch() = default;
    ~Scratch() { release(); }
    // Copying is disabled because two owners of the same host would both destroy it.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    // A host surface for SID holding PLAN's resource.
    bool make(VMSVGA3DDxvk *dxvk, uint32_t sid, const VMSVGA3DD3D9ResourcePlan &plan)
    {
        // Dropping any earlier copy first lets the same object be filled again without leaking it.
        release();
        host = vmsvga3d_dxvk_surface_create(dxvk, sid);
        // A host whose resource could not be made is destroyed at once, so a non-null host after
        // make() means a usable resource. The returned pointer converts to the success flag.
        if (host && !vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan)) {
            release();
        }
        return host;
    }
    void release()
    {
        if (host) {
            vmsvga3d_dxvk_surface_destroy(host);
            // Clearing the pointer makes a second release harmless, which matters because the
            // destructor releases again after an explicit call.
            host = nullptr;
        }
    }
};

// What the device rendered into SOURCE, a multisampled colour copy of
// SURFACE held in FORMAT, resolved through a single-sampled target of that
// format into the shadow; traced with FROM naming the copy.
bool resolve_rendered(VMSVGA3DDxvk *dxvk, VMSVGA3DSurface *surface, VMSVGA3DDxvkSurface *source,
                      uint32_t format, const char *from)
{
    const SVGA3dSize &size = surface->mips[0].size;
    // The plan starts zeroed, which leaves the multisample type at none. Stretching a multisampled
    // source into such a target is what performs the resolve, and giving both the same format
    // keeps format conversion out of that step.
    VMSVGA3DD3D9ResourcePlan flat = {};
    flat.use = VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET;
    flat.requested_format = flat.actual_format = format;
    VMSVGA3DD3D9CreateDesc &d = flat.primary;
    d.valid = true;
    d.resource_type = D3DRTYPE_SURFACE;
    d.width = size.width;
    d.height = size.height;
    d.depth = d.levels = 1;
    d.usage = D3DUSAGE_RENDERTARGET;
    d.format = format;
    d.pool = D3DPOOL_DEFAULT;
    // Lives just for this call: the result that outlasts it is the pixels read back into the
    // shadow's top image.
    Scratch resolved;
    bool ok =
        source && resolved.make(dxvk, surface->sid, flat) &&
        vmsvga3d_dxvk_surface_stretch_rect(dxvk, source, 0, nullptr, resolved.host, 0, nullptr,
                                           D3DTEXF_NONE) &&
        vmsvga3d_dxvk_readback_image(dxvk, resolved.host, surface->format, 0, &surface->mips[0]);
    // A null source, passed for depth copies, ends the chain above before any device call but
    // still reaches this trace, so the lost contents show up as UNSUPPORTED.
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-COHERENCE op=recreate-resolve sid=%u samples=%u from=%s "
                          "result=%s\n",
                          surface->sid, surface->multisample_count, from,
                          ok ? "OK" : "UNSUPPORTED");
    }
    return ok;
}

// What the device rendered into SURFACE's resident target copy BEFORE,
// kept before the copy is replaced by one made from PLAN. A multisampled
// colour copy replaced by one of as many samples is copied sample by
// sample into a scratch copy of the new resource, which KEPT holds for
// the new copy to take over. Otherwise the shadow receives it (read back,
// or resolved when multisampled), so that the new copy starts from it
// rather than from older shadow contents. A copy that cannot be read
// loses them, traced.
void save_rendered(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                   const VMSVGA3DD3D9TransferSurface &before, const VMSVGA3DD3D9ResourcePlan &plan,
                   Scratch *kept)
{
    // A resource without target usage has had nothing rendered into it, so there is nothing to
    // carry over.
    if (!(before.usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL))) {
        return;
    }
    VMSVGA3DDxvk *dxvk = s->dxvk;
    if (surface->multisample_count <= 1) {
        // Reading stops at the first level that fails, and levels already read stay in the shadow.
        // With four levels and a failure at level 2, levels 0 and 1 are new, 2 and 3 keep their
        // older contents, and i ends at 2, which is traced as UNSUPPORTED. The caller re-creates
        // the resource either way.
        uint32_t i = 0;
        while (i < surface->mip_count &&
               vmsvga3d_dxvk_readback_image(dxvk, surface->dxvk_surface, surface->format, i,
                                            &surface->mips[i])) {
            i++;
        }
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-COHERENCE op=recreate-readback sid=%u levels=%u result=%s\n",
                              surface->sid, surface->mip_count,
                              i == surface->mip_count ? "OK" : "UNSUPPORTED");
        }
        return;
    }
    bool colour = before.usage & D3DUSAGE_RENDERTARGET;
    // A sample by sample copy needs a plain surface with the same multisample type on both sides;
    // any other plan falls through to the resolve. The formats may differ, as when an
    // alpha-promoted target is replaced.
    if (colour && plan.use == VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET &&
        plan.primary.resource_type == uint32_t(D3DRTYPE_SURFACE) &&
        plan.primary.multisample_type ==
            vmsvga3d_d3d9_multisample_type(surface->multisample_count)) {
        bool ok = kept->make(dxvk, surface->sid, plan) &&
                  vmsvga3d_dxvk_surface_stretch_rect(dxvk, surface->dxvk_surface, 0, nullptr,
                                                     kept->host, 0, nullptr, D3DTEXF_NONE);
        if (vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-COHERENCE op=recreate-copy sid=%u samples=%u format=%u->%u "
                              "result=%s\n",
                              surface->sid, surface->multisample_count, before.format,
                              plan.primary.format, ok ? "OK" : "UNSUPPORTED");
        }
        // Returning with kept->host set is the signal to attempt() that the rendering waits there
        // and the shadow is older.
        if (ok) {
            return;
        }
        // An unfilled scratch copy must not stay in KEPT, or attempt() would restore from it. The
        // resolve below then tries to save the rendering in the shadow instead.
        kept->release();
    }
    // A depth copy has no resolve.
    resolve_rendered(dxvk, surface, colour ? surface->dxvk_surface : nullptr, before.format,
                     colour ? "colour" : "depth");
}

// retry_converted reports that the native video path failed and a converted copy may still work.
// vmsvga3d_dxvk_materialize_surface_ex() answers it with one more attempt that has native video
// turned off.
enum class Attempt { ok, failed, retry_converted };

Attempt attempt(vmsvga_state_s *s, VMSVGA3DSurface *surface, VMSVGA3DD3D9ResourceUse use,
                bool upload_cpu, bool allow_native)
{
    VMSVGA3DDxvk *dxvk = s->dxvk;
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    VMSVGA3DD3D9TransferSurface before;
    // The handoff has to come before the description: it can evict the device copies, and BEFORE
    // must describe what is left afterwards. It also makes the shadow current for any later
    // upload.
    if (!vmsvga3d_dxvk_handoff_d3d11_to_shadow(s, surface) ||
        !vmsvga3d_dxvk_runtime_describe_surface(surface, &before)) {
        return Attempt::failed;
    }
    bool video = video_format(surface->format);
    // A video surface already held as A8R8G8B8 stays converted. Choosing the native format for it
    // again would make the resident copy unfit and force a replacement.
    bool native = allow_native && !(before.resident && before.format == D3DFMT_A8R8G8B8 && video);
    if (!shape_ok(surface)) {
        return Attempt::failed;
    }
    const VMSVGA3DSurfaceImage &top = surface->mips[0];
    VMSVGA3DD3D9SurfaceInfo info = {};
    info.surface_flags = uint32_t(surface->surface_flags);
    // The promotion changes only what is planned. surface->format keeps X8R8G8B8, and the
    // readbacks in this function and its helpers go on using that as the shadow's format.
    info.format = surface->format == SVGA3D_X8R8G8B8 && surface->d3d9_swapchain_alpha_promoted
                      ? uint32_t(SVGA3D_A8R8G8B8)
                      : uint32_t(surface->format);
    info.width = top.size.width;
    info.height = top.size.height;
    info.depth = top.size.depth;
    info.mip_levels = surface->face[0].numMipLevels;
    info.multisample_count = surface->multisample_count;
    info.autogen_filter = surface->autogen_filter;
    // No bits are lost here, since shape_ok() has refused sizes of 4 GiB and more.
    info.surface_bytes = uint32_t(surface->storage_bytes);
    info.index_width = surface->buffer_byte_stride == 2 ? 2 : 4;
    VMSVGA3DD3D9ResourcePlan plan = {};
    uint32_t mapped = vmsvga3d_d3d9_surface_format(surface->format);
    // Native video is for sampling only. Target uses, hinted surfaces and devices without support
    // for the format go to the planner, which may convert to A8R8G8B8.
    bool native_video = use == VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE && video && native &&
                        !(surface->surface_flags & (kHintRenderTarget | kHintDepthStencil)) &&
                        vmsvga3d_dxvk_d3d9_supports_video(dxvk, mapped);
    if (native_video) {
        plan.use = use;
        plan.requested_format = plan.actual_format = mapped;
        VMSVGA3DD3D9CreateDesc d = {};
        d.valid = true;
        d.resource_type = D3DRTYPE_TEXTURE;
        d.width = info.width;
        d.height = info.height;
        d.depth = 1;
        d.levels = 1;
        d.format = mapped;
        // The texture in the default pool cannot be locked directly, so a system memory twin of
        // the same size and format is planned as the bounce copy that carries its pixels.
        d.pool = D3DPOOL_DEFAULT;
        plan.primary = d;
        d.pool = D3DPOOL_SYSTEMMEM;
        plan.bounce = d;
        plan.has_bounce = true;
    } else {
        // The planner chooses by what this device supports, so both capabilities are queried
        // first. INTZ is a depth format that can also be sampled as a texture.
        VMSVGA3DD3D9ResourceCaps caps = {};
        caps.supports_a8b8g8r8 =
            vmsvga3d_dxvk_renderer_d3d9_qualify_format_caps(dxvk, D3DFMT_A8B8G8R8, 0x4001) != 0;
        caps.supports_intz = vmsvga3d_dxvk_d3d9_check_format(
            dxvk, D3DFMT_INTZ, D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_TEXTURE);
        if (!vmsvga3d_d3d9_resource_plan(&info, use, &caps, &plan)) {
            return Attempt::failed;
        }
        // A plan that alters the format is accepted in two cases: video, or R8G8B8A8_UNORM, and
        // only when the result is A8R8G8B8. Other altered plans are refused before the old
        // resource is touched.
        bool changed = plan.actual_format != plan.requested_format || plan.has_emulated ||
                       plan.needs_format_conversion;
        if (changed && !(plan.actual_format == D3DFMT_A8R8G8B8 &&
                         (video || surface->format == SVGA3D_R8G8B8A8_UNORM))) {
            return Attempt::failed;
        }
    }
    // Decided before the resource is materialized, because the answer is needed again afterwards:
    // a copy that fits keeps its contents, a replaced one has to be filled.
    bool fits = compatible(before, plan);
    // Declared at function level so the saved rendering outlives the replacement and is released
    // on whichever return is taken.
    Scratch kept;
    if (before.resident && !fits) {
        // The flush gets a shadow to work with only for a single image; with several, it is passed
        // null and size 0.
        const VMSVGA3DSurfaceImage *shadow = surface->mip_count == 1 ? &surface->mips[0] : nullptr;
        if (is_buffer(before.resource_type) &&
            !vmsvga3d_dxvk_surface_flush_buffer_range(dxvk, host, shadow ? shadow->data : nullptr,
                                                      shadow ? shadow->data_size : 0, false,
                                                      VMSVGA3D_DXVK_BUFFER_FLUSH_REPLACE)) {
            return Attempt::failed;
        }
        // What only the old resource holds: a video surface's pixels, and
        // an alpha-promoted target's before it changes format.
        bool readable =
            before.has_bounce || !((before.usage & D3DUSAGE_RENDERTARGET) ||
                                   before.resource_type == VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE);
        // Covers the X8 to A8 change of a single-level, single-sampled target that can be read
        // directly. When one of these conditions fails, save_rendered() handles the old contents
        // instead.
        bool promoted = upload_cpu && surface->d3d9_swapchain_alpha_promoted &&
                        surface->multisample_count <= 1 && surface->mip_count == 1 &&
                        before.format == D3DFMT_X8R8G8B8 && plan.actual_format == D3DFMT_A8R8G8B8 &&
                        readable;
        // Video pixels are read back even when the caller asked for no upload. A failure here
        // gives up while the old resource is still in place, whereas save_rendered() traces a loss
        // and lets the replacement go on.
        if ((video || promoted) &&
            !vmsvga3d_dxvk_readback_image(dxvk, host, surface->format, 0, &surface->mips[0])) {
            return Attempt::failed;
        }
        if (upload_cpu && !video && !promoted) {
            save_rendered(s, surface, before, plan, &kept);
        }
        // Bindings may still refer to the resource about to be replaced, so they are marked before
        // it goes.
        vmsvga3d_legacy_surface_bindings_dirty(s, surface->sid);
    }
    bool made = vmsvga3d_dxvk_surface_materialize(dxvk, host, &plan);
    VMSVGA3DD3D9TransferSurface after;
    if (made && vmsvga3d_dxvk_runtime_describe_surface(surface, &after) && after.resident) {
        // A fitting resource may hold rendering newer than the shadow, so uploading over it would
        // undo that rendering. Without upload_cpu a new resource is left unfilled.
        if (!upload_cpu || fits) {
            return Attempt::ok;
        }
        if (kept.host) {
            // The rendering kept across the replacement comes back as it
            // was, sample by sample; the shadow is older than it.
            bool ok = vmsvga3d_dxvk_surface_stretch_rect(dxvk, kept.host, 0, nullptr, host, 0,
                                                         nullptr, D3DTEXF_NONE);
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-COHERENCE op=recreate-restore sid=%u samples=%u "
                                  "result=%s\n",
                                  surface->sid, surface->multisample_count, ok ? "OK" : "FAIL");
            }
            if (ok) {
                return Attempt::ok;
            }
            // The restore failed, so the kept copy is resolved into the shadow and the steps below
            // fill the new resource from there. The format is the plan's because the scratch copy
            // was made from that plan. Releasing it keeps the end of the function from resolving
            // it a second time.
            resolve_rendered(dxvk, surface, kept.host, plan.primary.format, "copy");
            kept.release();
        }
        if (after.usage & D3DUSAGE_DEPTHSTENCIL) {
            // A new depth copy starts from what the guest gave the
            // surface, a clear made while it had no device copy included.
            vmsvga3d_dxvk_upload_depth_shadow(dxvk, surface, "depth-init",
                                              VMSVGA3D_DXVK_ALL_LEVELS);
            return Attempt::ok;
        }
        // Without a bounce copy a multisampled target takes no direct upload. An all-zero shadow
        // can be matched by a clear; other contents are traced as UNSUPPORTED and still go on to
        // the general sync below.
        if (use == VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET && surface->multisample_count > 1 &&
            !after.has_bounce) {
            if (all_zero(surface)) {
                // Nothing to upload into a multisampled target: clear it.
                VMSVGA3DDxvkSurface *targets[8] = {host};
                uint32_t levels[8] = {};
                VMSVGA3DD3D9Rect whole = {0, 0, int32_t(top.size.width), int32_t(top.size.height)};
                if (vmsvga3d_dxvk_clear(dxvk, targets, levels, nullptr, 0, &whole, 1, &whole,
                                        D3DCLEAR_TARGET, 0, 1.0f, 0)) {
                    if (vmsvga_trace_enabled()) {
                        vmsvga_trace_line(
                            "VMVGA-D3D9-MSAA sid=%u samples=%u init=zero-shadow result=OK\n",
                            surface->sid, surface->multisample_count);
                    }
                    return Attempt::ok;
                }
            } else if (vmsvga_trace_enabled()) {
                vmsvga_trace_line(
                    "VMVGA-D3D9-MSAA sid=%u samples=%u init=cpu-shadow result=UNSUPPORTED\n",
                    surface->sid, surface->multisample_count);
            }
        }
        // The sync's outcome is judged by whether the surface is still resident on the Direct3D 9
        // device afterwards.
        vmsvga3d_dxvk_runtime_sync_surface_from_cpu(s, surface);
        if (host->d3d9_resident) {
            return Attempt::ok;
        }
    }
    // kept.host is still set here only if no restore was tried, since a failed restore releases
    // it.
    if (kept.host && !host->d3d9_resident) {
        // The new copy could not be made: the rendering stays in the shadow.
        resolve_rendered(dxvk, surface, kept.host, plan.primary.format, "copy");
    }
    // With allow_native false native_video is false too, so the second attempt cannot ask for a
    // third.
    return native_video ? Attempt::retry_converted : Attempt::failed;
}

} // namespace

bool vmsvga3d_dxvk_upload_depth_shadow(VMSVGA3DDxvk *dxvk, VMSVGA3DSurface *surface, const char *op,
                                       uint32_t level)
{
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    bool all = level == VMSVGA3D_DXVK_ALL_LEVELS;
    // The range is half open. For a surface with three levels, level 2 gives 2 to 3 and uploads
    // one image, while level 3 gives an end of 4, which exceeds the count, so nothing is uploaded
    // and the result is false.
    uint32_t first = all ? 0 : level, end = all ? surface->mip_count : level + 1;
    bool ok = end <= surface->mip_count;
    for (uint32_t i = first; ok && i < end; i++) {
        ok = vmsvga3d_dxvk_upload_image(dxvk, host, surface->format, i, &surface->mips[i]);
    }
    if (vmsvga_trace_enabled()) {
        // The level count traced is the number requested, not the number uploaded before a
        // failure.
        vmsvga_trace_line("VMVGA-COHERENCE op=%s sid=%u levels=%u result=%s\n", op, surface->sid,
                          end - first, ok ? "OK" : "UNSUPPORTED");
    }
    return ok;
}

bool vmsvga3d_dxvk_handoff_d3d11_to_shadow(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    // With no Direct3D 11 copy the shadow has nothing to receive, so this counts as success. Null
    // arguments return true as well, which means callers must check the surface themselves.
    if (!s || !surface || !surface->dxvk_surface || !surface->dxvk_surface->d3d11_resident) {
        return true;
    }
    if (!surface->mips || surface->mip_count == 0) {
        return false;
    }
    // The active screen target is quiesced before its images are read, and the handoff is
    // abandoned if that does not succeed.
    if (s->svga3d && surface->sid == s->svga3d->active_screen_target_sid &&
        !vmsvga3d_screen_target_quiesce_live(s)) {
        return false;
    }
    // Every image must arrive before the eviction below. A failure part way returns with the
    // device copy still in place, so its contents are not dropped and a later call starts over at
    // image 0.
    for (uint32_t i = 0; i < surface->mip_count; i++) {
        if (!vmsvga3d_d3d11_readback_shadow_image(s, surface, &surface->mips[i], i)) {
            if (vmsvga_trace_enabled()) {
                vmsvga_trace_line("VMVGA-COHERENCE op=handoff sid=%u from=d3d11 to=d3d9 sub=%u "
                                  "result=FAIL\n",
                                  surface->sid, i);
            }
            return false;
        }
    }
    // The shadow is current now: neither device copy is kept.
    vmsvga3d_legacy_surface_bindings_dirty(s, surface->sid);
    vmsvga3d_dxvk_surface_evict(surface->dxvk_surface);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-COHERENCE op=handoff sid=%u from=d3d11 to=d3d9 subresources=%u "
                          "result=OK\n",
                          surface->sid, surface->mip_count);
    }
    return true;
}

bool vmsvga3d_dxvk_materialize_surface_ex(vmsvga_state_s *s, VMSVGA3DSurface *surface, uint32_t use,
                                          bool upload_cpu, bool allow_native)
{
    if (!s || !vmsvga3d_dxvk_renderer_ready(s->dxvk) || !surface || !surface->dxvk_surface) {
        return false;
    }
    auto u = VMSVGA3DD3D9ResourceUse(use);
    Attempt a = attempt(s, surface, u, upload_cpu, allow_native);
    // At most one repeat. Pixels the first attempt read back from a resident video copy are
    // already in the shadow, ready for the converted copy to be filled from.
    if (a == Attempt::retry_converted) {
        a = attempt(s, surface, u, upload_cpu, false);
    }
    return a == Attempt::ok;
}

void vmsvga3d_dxvk_runtime_legacy_surface_evict(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    if (!surface || !surface->dxvk_surface) {
        return;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // Pending buffer bytes exist only in the copy about to be dropped, so they are flushed first.
    // A failed flush is traced and does not hold up the eviction.
    if (s && vmsvga3d_dxvk_renderer_ready(s->dxvk) && host->d3d9_buffer_dirty) {
        const VMSVGA3DSurfaceImage *shadow =
            surface->mip_count == 1 && surface->mips ? &surface->mips[0] : nullptr;
        if (!vmsvga3d_dxvk_surface_flush_buffer_range(
                s->dxvk, host, shadow ? shadow->data : nullptr, shadow ? shadow->data_size : 0,
                false, VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT) &&
            vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-D3D9-BUFFER sid=%u stage=evict-flush result=FAIL\n",
                              surface->sid);
        }
    }
    // Without a device state no bindings can be marked, but the copy is still evicted.
    if (s) {
        vmsvga3d_legacy_surface_bindings_dirty(s, surface->sid);
    }
    // Drops the Direct3D 9 copy alone, unlike the handoff, which gives up both device copies.
    vmsvga3d_dxvk_surface_evict_d3d9(host);
}

#endif
