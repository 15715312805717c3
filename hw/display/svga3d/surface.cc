// SVGA3D surfaces: the record and its CPU images, the image layout rules,
// the definition path every kind of surface shares (prepare builds the
// whole replacement first, commit swaps it in), destruction, ACTIVATE and
// DEACTIVATE, the byte accounting and the move of host surfaces to a new
// renderer. Every surface keeps a zero-filled CPU copy of all its images;
// a legacy definition also needs a ready host renderer for its host record.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/svga3d_surfacedefs.h"
#include "util/log.h"

#include <algorithm>

const svga3d_surface_desc *svga3dsurface_get_desc(uint32_t format)
{
    return format < SVGA3D_FORMAT_COUNT ? &svga3d_surface_descs[format] : nullptr;
}

bool vmsvga3d_surface_faces_valid(SVGA3dSurfaceAllFlags flags, const SVGA3dSurfaceFace *face,
                                  uint32_t array_elements, uint32_t mip_count)
{
    uint32_t levels = face[0].numMipLevels;
    if (mip_count == 0 || levels < 1 || levels > SVGA3D_MAX_MIP_LEVELS ||
        (uint64_t)array_elements * levels != mip_count) {
        return false;
    }
    bool cube = flags & SVGA3D_SURFACE_CUBEMAP;
    if (cube && array_elements % 6) {
        return false;
    }
    for (uint32_t f = 1; f < SVGA3D_MAX_SURFACE_FACES; f++) {
        if (face[f].numMipLevels != (cube ? levels : 0)) {
            return false;
        }
    }
    return true;
}

bool vmsvga3d_surface_sizes_valid(SVGA3dSurfaceAllFlags flags, uint32_t format,
                                  const SVGA3dSurfaceFace *face, const SVGA3dSize *sizes,
                                  uint32_t array_elements, uint32_t mip_count)
{
    if (mip_count == 0) {
        return false;
    }
    const SVGA3dSize base = sizes[0];
    if (!base.width || !base.height || !base.depth) {
        return false;
    }
    if (format != SVGA3D_BUFFER) {
        if (flags & SVGA3D_SURFACE_VOLUME) {
            if (base.width > 2048 || base.height > 2048 || base.depth > 2048) {
                return false;
            }
        } else if (base.width > 16384 || base.depth != 1) {
            return false;
        } else if (flags & SVGA3D_SURFACE_1D ? base.height != 1 : base.height > 16384) {
            return false;
        }
    }
    uint32_t levels = face[0].numMipLevels;
    for (uint64_t e = 0; e < array_elements; e++) {
        uint64_t b = e * levels;
        if (b >= mip_count || sizes[b].width != base.width || sizes[b].height != base.height ||
            sizes[b].depth != base.depth) {
            return false;
        }
        for (uint32_t m = 0; m < levels; m++) {
            if (b + m >= mip_count) {
                return false;
            }
            const SVGA3dSize &z = sizes[b + m];
            if (z.width != std::max(1u, base.width >> m) ||
                z.height != std::max(1u, base.height >> m) ||
                z.depth != std::max(1u, base.depth >> m)) {
                return false;
            }
        }
    }
    return true;
}

bool vmsvga3d_surface_image_layout(uint32_t format, SVGA3dSize size, uint32_t multisample_count,
                                   VMSVGA3DSurfaceImage *image)
{
    const svga3d_surface_desc *desc = svga3dsurface_get_desc(format);
    if (!desc || desc->format != format || !desc->bytes_per_block || !desc->pitch_bytes_per_block ||
        !desc->block_size.width || !desc->block_size.height || !desc->block_size.depth) {
        return false;
    }
    uint64_t bx = ((uint64_t)size.width + desc->block_size.width - 1) / desc->block_size.width;
    uint64_t by = ((uint64_t)size.height + desc->block_size.height - 1) / desc->block_size.height;
    uint64_t bz = ((uint64_t)size.depth + desc->block_size.depth - 1) / desc->block_size.depth;
    uint64_t samples = multisample_count ? multisample_count : 1;
    uint64_t pitch, row_plane, plane, slices, data;
    if (__builtin_mul_overflow(desc->pitch_bytes_per_block, bx, &pitch) ||
        __builtin_mul_overflow(desc->bytes_per_block, bx, &row_plane) ||
        __builtin_mul_overflow(row_plane, by, &plane) ||
        __builtin_mul_overflow(plane, bz, &slices) ||
        __builtin_mul_overflow(slices, samples, &data)) {
        return false;
    }
    if (!pitch || !plane || !data || pitch > UINT32_MAX || plane > UINT32_MAX ||
        data > UINT32_MAX) {
        return false;
    }
    image->size = size;
    image->pitch = (uint32_t)pitch;
    image->plane_size = (uint32_t)plane;
    image->data_size = (uint32_t)data;
    return true;
}

bool vmsvga3d_surface_image(VMSVGA3DSurface *surface, const SVGA3dSurfaceImageId *id,
                            VMSVGA3DSurfaceImage **image)
{
    if (!surface || !id || !surface->mips) {
        return false;
    }
    uint32_t levels = surface->face[0].numMipLevels;
    if (!levels || !surface->array_elements || id->face >= surface->array_elements ||
        id->mipmap >= levels) {
        return false;
    }
    uint64_t index = (uint64_t)id->face * levels + id->mipmap;
    if (index >= surface->mip_count) {
        return false;
    }
    *image = &surface->mips[index];
    return true;
}

size_t vmsvga3d_gb_surface_memory_size(vmsvga_state_s *s)
{
    if (!s->svga3d_capable || s->svga3d_dx_capable || s->vgpu_generation == VMSVGA_VGPU_9) {
        return VMSVGA3D_GB_SURFACE_MEMORY;
    }
    return VMSVGA3D_LEGACY_SURFACE_MEMORY;
}

// ---- Accounting ----

namespace
{
size_t &pool_of(vmsvga3d_state_s *state, const VMSVGA3DSurface *surface)
{
    return surface->guest_backed ? state->gb_surface_bytes : state->legacy_surface_bytes;
}

void account_remove(vmsvga3d_state_s *state, const VMSVGA3DSurface *surface)
{
    size_t &pool = pool_of(state, surface);
    pool -= std::min(pool, surface->storage_bytes);
    state->surface_bytes -= std::min(state->surface_bytes, surface->storage_bytes);
}

void account_add(vmsvga3d_state_s *state, const VMSVGA3DSurface *surface)
{
    pool_of(state, surface) += surface->storage_bytes;
    state->surface_bytes += surface->storage_bytes;
}

void reject(uint32_t sid, const char *reason)
{
    zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: SVGA3D surface %u refused (%s)\n", sid, reason);
}

// The tag of a variant's lines: CPU-only guest-backed surfaces have their
// own.
const char *tag_of(bool cpu_only)
{
    return cpu_only ? "VMVGA-2D-SURFACE" : "VMVGA-SURFACE";
}

void reject_shape(bool cpu_only, const char *reason, uint32_t sid, uint32_t format, uint64_t flags,
                  uint32_t mips, uint32_t arrays)
{
    reject(sid, reason);
    vmsvga_trace_line("%s result=REJECT reason=%s sid=%u format=%u flags=0x%016llx "
                      "mips=%u arrays=%u\n",
                      tag_of(cpu_only), reason, sid, format, (unsigned long long)flags, mips,
                      arrays);
}

void reject_bytes(bool cpu_only, const char *reason, const VMSVGA3DSurface *surface)
{
    reject(surface->sid, reason);
    vmsvga_trace_line("%s result=REJECT reason=%s sid=%u format=%u flags=0x%016llx "
                      "bytes=%zu\n",
                      tag_of(cpu_only), reason, surface->sid, surface->format,
                      (unsigned long long)surface->surface_flags, surface->storage_bytes);
}

// Visitor of the Direct3D 11 views made on a host surface that goes away.
void destroy_views(vmsvga_state_s *s, VMSVGA3DDxvkSurface *host)
{
    if (host && host->renderer) {
        vmsvga3d_dxvk_d3d11_surface_visit_views(host->renderer, host,
                                                vmsvga3d_surface_destroy_view_live, s);
    }
}
} // namespace

// ---- Definition ----

void vmsvga3d_surface_free(VMSVGA3DSurface *surface)
{
    if (!surface) {
        return;
    }
    vmsvga3d_dxvk_surface_destroy(surface->present_d3d9_bridge);
    vmsvga3d_dxvk_surface_destroy(surface->dxvk_surface);
    if (surface->mips) {
        for (uint32_t i = 0; i < surface->mip_count; i++) {
            g_free(surface->mips[i].data);
        }
        g_free(surface->mips);
    }
    g_free(surface);
}

namespace
{
// Builds the whole replacement surface of SID, or nothing (with the line of
// the refusal). A CPU-only surface gets no host record and its own tag.
VMSVGA3DSurface *surface_prepare(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                                 uint32_t format, const SVGA3dSurfaceFace *face,
                                 uint32_t multisample_count, SVGA3dMSPattern multisample_pattern,
                                 SVGA3dTextureFilter autogen_filter, uint32_t array_elements,
                                 const SVGA3dSize *sizes, uint32_t mip_count, bool guest_backed,
                                 size_t limit, bool cpu_only)
{
    const char *tag = tag_of(cpu_only);
    if (sid >= SVGA3D_MAX_SURFACE_IDS) {
        reject_shape(cpu_only, "SID_RANGE", sid, format, flags, mip_count, array_elements);
        return nullptr;
    }
    if (!vmsvga3d_surface_faces_valid(flags, face, array_elements, mip_count)) {
        reject_shape(cpu_only, "FACES", sid, format, flags, mip_count, array_elements);
        return nullptr;
    }
    if (!vmsvga3d_surface_sizes_valid(flags, format, face, sizes, array_elements, mip_count)) {
        reject_shape(cpu_only, "SIZES", sid, format, flags, mip_count, array_elements);
        return nullptr;
    }
    auto *surface = static_cast<VMSVGA3DSurface *>(g_try_malloc0(sizeof(VMSVGA3DSurface)));
    if (!surface) {
        reject_shape(cpu_only, "ALLOC_SURFACE", sid, format, flags, mip_count, array_elements);
        return nullptr;
    }
    surface->mips = static_cast<VMSVGA3DSurfaceImage *>(
        g_try_malloc0_n(mip_count, sizeof(VMSVGA3DSurfaceImage)));
    if (!surface->mips) {
        g_free(surface);
        reject_shape(cpu_only, "ALLOC_MIPS", sid, format, flags, mip_count, array_elements);
        return nullptr;
    }
    surface->sid = sid;
    surface->surface_flags = flags;
    surface->format = (SVGA3dSurfaceFormat)format;
    std::copy(face, face + SVGA3D_MAX_SURFACE_FACES, surface->face);
    surface->multisample_count = multisample_count;
    surface->multisample_pattern = std::min(multisample_pattern, SVGA3D_MS_PATTERN_MAX);
    surface->autogen_filter = autogen_filter;
    surface->array_elements = array_elements;
    surface->mip_count = mip_count;
    surface->guest_backed = guest_backed;
    for (uint32_t i = 0; i < mip_count; i++) {
        if (!vmsvga3d_surface_image_layout(format, sizes[i], multisample_count,
                                           &surface->mips[i])) {
            reject(sid, "IMAGE_LAYOUT");
            vmsvga_trace_line("%s result=REJECT reason=IMAGE_LAYOUT sid=%u format=%u "
                              "flags=0x%016llx mip=%u size=%ux%ux%u samples=%u\n",
                              tag, sid, format, (unsigned long long)flags, i, sizes[i].width,
                              sizes[i].height, sizes[i].depth, multisample_count);
            vmsvga3d_surface_free(surface);
            return nullptr;
        }
        surface->storage_bytes += surface->mips[i].data_size;
    }
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state) {
        reject_bytes(cpu_only, "STATE", surface);
        vmsvga3d_surface_free(surface);
        return nullptr;
    }
    VMSVGA3DSurface *old = state->surfaces[sid];
    if (!vmsvga3d_surface_memory_available(state, surface, old, limit)) {
        size_t credit = old && old->guest_backed == guest_backed ? old->storage_bytes : 0;
        reject(sid, "SURFACE_MEMORY");
        vmsvga_trace_line("%s result=REJECT reason=SURFACE_MEMORY sid=%u format=%u "
                          "flags=0x%016llx bytes=%zu current=%zu old=%zu limit=%zu\n",
                          tag, sid, format, (unsigned long long)flags, surface->storage_bytes,
                          pool_of(state, surface), credit, limit);
        vmsvga3d_surface_free(surface);
        return nullptr;
    }
    for (uint32_t i = 0; i < mip_count; i++) {
        surface->mips[i].data = static_cast<uint8_t *>(g_try_malloc0(surface->mips[i].data_size));
        if (!surface->mips[i].data) {
            reject(sid, "ALLOC_IMAGE");
            vmsvga_trace_line("%s result=REJECT reason=ALLOC_IMAGE sid=%u format=%u "
                              "flags=0x%016llx mip=%u bytes=%u\n",
                              tag, sid, format, (unsigned long long)flags, i,
                              surface->mips[i].data_size);
            vmsvga3d_surface_free(surface);
            return nullptr;
        }
    }
    if (cpu_only) {
        surface->vmsvga2d_mobid = SVGA3D_INVALID_ID;
    } else {
        if (s->dxvk && vmsvga3d_dxvk_ready(s->dxvk)) {
            surface->dxvk_surface = vmsvga3d_dxvk_surface_create(s->dxvk, sid);
        }
        if (!surface->dxvk_surface) {
            reject_bytes(cpu_only, "DXVK_SURFACE_CREATE", surface);
            vmsvga3d_surface_free(surface);
            return nullptr;
        }
    }
    if (old && sid == state->active_screen_target_sid) {
        bool quiesced = cpu_only ? vmsvga2d_screen_target_quiesce_live(s)
                                 : vmsvga3d_screen_target_quiesce_live(s);
        if (!quiesced) {
            reject(sid, "SCREEN_TARGET_PENDING");
            vmsvga_trace_line("%s result=REJECT reason=SCREEN_TARGET_PENDING sid=%u\n", tag, sid);
            vmsvga3d_surface_free(surface);
            return nullptr;
        }
        if (sid == state->active_screen_target_sid && s->screen_direct_active &&
            s->screen_direct_sid == sid &&
            !(cpu_only ? vmsvga2d_screen_direct_materialize_mob_shadow_live_mode(
                             s, "surface-redefine", false)
                       : vmsvga_screen_direct_materialize(s, "surface-redefine"))) {
            vmsvga3d_surface_free(surface);
            return nullptr;
        }
    }
    return surface;
}
} // namespace

VMSVGA3DSurface *vmsvga3d_surface_prepare(vmsvga_state_s *s, uint32_t sid,
                                          SVGA3dSurfaceAllFlags flags, uint32_t format,
                                          const SVGA3dSurfaceFace *face, uint32_t multisample_count,
                                          SVGA3dMSPattern multisample_pattern,
                                          SVGA3dTextureFilter autogen_filter,
                                          uint32_t array_elements, const SVGA3dSize *sizes,
                                          uint32_t mip_count, bool guest_backed, size_t limit)
{
    return surface_prepare(s, sid, flags, format, face, multisample_count, multisample_pattern,
                           autogen_filter, array_elements, sizes, mip_count, guest_backed, limit,
                           false);
}

VMSVGA3DSurface *
vmsvga2d_surface_prepare(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                         uint32_t format, const SVGA3dSurfaceFace *face, uint32_t multisample_count,
                         SVGA3dMSPattern multisample_pattern, SVGA3dTextureFilter autogen_filter,
                         uint32_t array_elements, const SVGA3dSize *sizes, uint32_t mip_count)
{
    return surface_prepare(s, sid, flags, format, face, multisample_count, multisample_pattern,
                           autogen_filter, array_elements, sizes, mip_count, true,
                           vmsvga3d_gb_surface_memory_size(s), true);
}

namespace
{
void surface_commit(vmsvga_state_s *s, VMSVGA3DSurface *surface, bool cpu_only)
{
    vmsvga3d_state_s *state = s->svga3d;
    g_assert(state && surface && surface->sid < SVGA3D_MAX_SURFACE_IDS);
    uint32_t sid = surface->sid;
    VMSVGA3DSurface *old = state->surfaces[sid];
    if (old) {
        if (sid == state->active_screen_target_sid) {
            vmsvga3d_surface_direct_scanout_commit(s, sid);
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        }
        account_remove(state, old);
        if (!cpu_only) {
            vmsvga3d_surface_clear_legacy_bindings(state, sid);
            destroy_views(s, old->dxvk_surface);
        }
        if (state->last_presented_sid == sid) {
            state->last_presented_sid = SVGA3D_INVALID_ID;
        }
        vmsvga3d_surface_free(old);
    } else if (cpu_only && sid == state->active_screen_target_sid) {
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
    }
    state->surfaces[sid] = surface;
    account_add(state, surface);
    SVGA3dSize first = surface->mip_count ? surface->mips[0].size : SVGA3dSize{0, 0, 0};
    vmsvga_trace_line(
        "%s result=OK sid=%u format=%u flags=0x%016llx mips=%u "
        "arrays=%u size=%ux%ux%u samples=%u bytes=%zu total=%zu redefined=%u\n",
        tag_of(cpu_only), sid, surface->format, (unsigned long long)surface->surface_flags,
        surface->mip_count, surface->array_elements, first.width, first.height, first.depth,
        surface->multisample_count, surface->storage_bytes, state->surface_bytes, old ? 1u : 0u);
}
} // namespace

void vmsvga3d_surface_commit(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    surface_commit(s, surface, false);
}

void vmsvga2d_surface_commit(vmsvga_state_s *s, VMSVGA3DSurface *surface)
{
    surface_commit(s, surface, true);
}

bool vmsvga3d_surface_install(vmsvga_state_s *s, uint32_t sid, SVGA3dSurfaceAllFlags flags,
                              uint32_t format, const SVGA3dSurfaceFace *face,
                              uint32_t multisample_count, SVGA3dMSPattern multisample_pattern,
                              SVGA3dTextureFilter autogen_filter, uint32_t array_elements,
                              const SVGA3dSize *sizes, uint32_t mip_count)
{
    VMSVGA3DSurface *surface = vmsvga3d_surface_prepare(
        s, sid, flags, format, face, multisample_count, multisample_pattern, autogen_filter,
        array_elements, sizes, mip_count, false, VMSVGA3D_LEGACY_SURFACE_MEMORY);
    if (!surface) {
        return false;
    }
    vmsvga3d_surface_commit(s, surface);
    return true;
}

namespace
{
// SURFACE_DEFINE and SURFACE_DEFINE_V2: the fixed part, then one size per
// image.
bool define_legacy(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, bool v2)
{
    const char *suffix = v2 ? "_V2" : "";
    size_t fixed = v2 ? sizeof(SVGA3dCmdDefineSurface_v2) : sizeof(SVGA3dCmdDefineSurface);
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        vmsvga_trace_line("VMVGA-SURFACE result=REJECT reason=PAYLOAD_READ%s fifo=0x%08x\n", suffix,
                          fifo_start);
        return true;
    }
    if (size < fixed) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: SVGA3D surface definition of %u bytes\n", size);
        vmsvga_trace_line("VMVGA-SURFACE result=REJECT reason=PACKET_SHORT%s fifo=0x%08x "
                          "bytes=%u expected=%zu\n",
                          suffix, fifo_start, size, fixed);
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    size_t mip_bytes = size - fixed;
    if (mip_bytes % sizeof(SVGA3dSize)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: SVGA3D surface size array of %zu bytes\n",
                      mip_bytes);
        vmsvga_trace_line("VMVGA-SURFACE result=REJECT reason=MIP_PAYLOAD%s fifo=0x%08x bytes=%u "
                          "mip_bytes=%u\n",
                          suffix, fifo_start, size, (uint32_t)mip_bytes);
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    SVGA3dCmdDefineSurface_v2 cmd = {};
    memcpy(&cmd, payload, fixed);
    uint32_t samples = v2 ? cmd.multisampleCount : 0;
    SVGA3dMSPattern pattern = samples > 1 ? SVGA3D_MS_PATTERN_STANDARD : SVGA3D_MS_PATTERN_NONE;
    SVGA3dTextureFilter filter = v2 ? cmd.autogenFilter : SVGA3D_TEX_FILTER_NONE;
    uint32_t mip_count = (uint32_t)(mip_bytes / sizeof(SVGA3dSize));
    // The sizes are copied out: the payload buffer is not aligned for them.
    SVGA3dSize *sizes = mip_count ? g_try_new(SVGA3dSize, mip_count) : nullptr;
    if (mip_count && !sizes) {
        reject_shape(false, "ALLOC_MIPS", cmd.sid, cmd.format, cmd.surfaceFlags, mip_count, 0);
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    if (mip_count) {
        memcpy(sizes, static_cast<uint8_t *>(payload) + fixed, mip_bytes);
    }
    vmsvga3d_fifo_release_payload(s, payload);
    SVGA3dSurfaceAllFlags flags = cmd.surfaceFlags;
    uint32_t elements = flags & SVGA3D_SURFACE_CUBEMAP ? 6 : 1;
    static const SVGA3dSize kNoSize = {0, 0, 0};
    vmsvga3d_surface_install(s, cmd.sid, flags, cmd.format, cmd.face, samples, pattern, filter,
                             elements, sizes ? sizes : &kNoSize, mip_count);
    g_free(sizes);
    return true;
}
} // namespace

bool vmsvga3d_handle_surface_define(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    return define_legacy(s, len, fifo_start, false);
}

bool vmsvga3d_handle_surface_define_v2(vmsvga_state_s *s, uint32_t, int32_t *len,
                                       uint32_t fifo_start)
{
    return define_legacy(s, len, fifo_start, true);
}

// ---- Destruction and activation ----

void vmsvga3d_surface_destroy_live(vmsvga_state_s *s, uint32_t sid)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || sid >= SVGA3D_MAX_SURFACE_IDS || !state->surfaces[sid]) {
        return;
    }
    if (sid == state->active_screen_target_sid) {
        if (!vmsvga3d_screen_target_quiesce_live(s)) {
            vmsvga_trace_line(
                "VMVGA-SURFACE_DESTROY result=REJECT reason=SCREEN_TARGET_PENDING sid=%u\n", sid);
            return;
        }
        if (sid == state->active_screen_target_sid) {
            if (s->screen_direct_active && s->screen_direct_sid == sid &&
                !vmsvga_screen_direct_detach(s, "surface-destroy")) {
                vmsvga_trace_line("VMVGA-SURFACE_DESTROY result=REJECT reason=DIRECT_DETACH "
                                  "sid=%u\n",
                                  sid);
                return;
            }
            vmsvga3d_screen_target_write_tracking_reset_live(s, false);
        }
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    account_remove(state, surface);
    vmsvga3d_surface_clear_legacy_bindings(state, sid);
    if (sid == state->legacy_present_sid) {
        if (state->legacy_present_pending) {
            vmsvga3d_legacy_present_flush_live(s);
        }
        vmsvga3d_legacy_present_reset_live(s);
        vmsvga_legacy_handoff_arm_timeout(s);
    }
    destroy_views(s, surface->dxvk_surface);
    if (state->last_presented_sid == sid) {
        state->last_presented_sid = SVGA3D_INVALID_ID;
    }
    vmsvga3d_surface_free(surface);
    state->surfaces[sid] = nullptr;
}

void vmsvga2d_surface_release(vmsvga_state_s *s, uint32_t sid)
{
    vmsvga3d_state_s *state = s ? s->svga3d : nullptr;
    if (!state || sid >= SVGA3D_MAX_SURFACE_IDS || !state->surfaces[sid]) {
        return;
    }
    if (sid == state->active_screen_target_sid) {
        vmsvga3d_screen_target_write_tracking_reset_live(s, false);
    }
    VMSVGA3DSurface *surface = state->surfaces[sid];
    account_remove(state, surface);
    vmsvga3d_surface_free(surface);
    state->surfaces[sid] = nullptr;
}

bool vmsvga3d_handle_surface_destroy(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    SVGA3dCmdDestroySurface cmd;
    if (vmsvga3d_fifo_read_prefix(s, len, fifo_start, &cmd, sizeof(cmd))) {
        vmsvga3d_surface_destroy_live(s, cmd.sid);
    }
    return true;
}

bool vmsvga3d_handle_surface_activation(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                        uint32_t fifo_start)
{
    const char *name = cmd == SVGA_3D_CMD_ACTIVATE_SURFACE ? "activate" : "deactivate";
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return true;
    }
    if (size < sizeof(SVGA3dCmdActivateSurface)) {
        vmsvga_trace_line("VMVGA-SURFACE-ACTIVE cmd=%s result=short bytes=%u expected=%zu\n", name,
                          size, sizeof(SVGA3dCmdActivateSurface));
        vmsvga3d_fifo_release_payload(s, payload);
        return true;
    }
    SVGA3dCmdActivateSurface args;
    memcpy(&args, payload, sizeof(args));
    vmsvga3d_fifo_release_payload(s, payload);
    bool active = cmd == SVGA_3D_CMD_ACTIVATE_SURFACE;
    VMSVGA3DSurface *surface =
        s->svga3d && args.sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[args.sid] : nullptr;
    if (!surface) {
        vmsvga_trace_line("VMVGA-SURFACE-ACTIVE cmd=%s sid=%u present=0 old=0 new=%u\n", name,
                          args.sid, active);
        return true;
    }
    bool old = surface->legacy_active;
    surface->legacy_active = active;
    if (vmsvga_trace_enabled()) {
        VMSVGA3DD3D9RuntimeSurfaceInfo info = {};
        bool described = vmsvga3d_d3d9_runtime_surface_info(s, surface, &info);
        vmsvga_trace_line("VMVGA-SURFACE-ACTIVE cmd=%s sid=%u present=1 old=%u new=%u "
                          "flags=0x%016llx d3d9-info=%u d3d9-resident=%u d3d9-bounce=%u "
                          "d3d11-resident=%u\n",
                          name, args.sid, old, active, (unsigned long long)surface->surface_flags,
                          described, info.resident, info.bounce,
                          surface->dxvk_surface ? surface->dxvk_surface->d3d11_resident : 0);
    }
    return true;
}

// ---- Moving host surfaces to another renderer ----

void vmsvga3d_layer_surface_renderer_set(vmsvga_state_s *s, VMSVGA3DDxvk *renderer, bool evict)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return;
    }
    for (uint32_t sid = 0; sid < SVGA3D_MAX_SURFACE_IDS; sid++) {
        VMSVGA3DSurface *surface = state->surfaces[sid];
        if (!surface || !surface->dxvk_surface) {
            continue;
        }
        if (evict) {
            if (s->dxvk && vmsvga3d_dxvk_ready(s->dxvk)) {
                bool single = surface->mip_count == 1;
                if (!vmsvga3d_dxvk_surface_flush_buffer_range_bounded(
                        s->dxvk, surface->dxvk_surface, single ? surface->mips[0].data : nullptr,
                        single ? surface->mips[0].data_size : 0, false,
                        VMSVGA3D_DXVK_BUFFER_FLUSH_EVICT, 0xFFFFFFFFu)) {
                    vmsvga_trace_line(
                        "VMVGA-D3D9-BUFFER sid=%u stage=renderer-evict-flush result=FAIL\n", sid);
                }
            }
            vmsvga3d_dxvk_surface_evict(surface->dxvk_surface);
            vmsvga3d_dxvk_surface_evict(surface->present_d3d9_bridge);
        }
        vmsvga3d_dxvk_surface_set_renderer(surface->dxvk_surface, renderer);
        vmsvga3d_dxvk_surface_set_renderer(surface->present_d3d9_bridge, renderer);
    }
}
