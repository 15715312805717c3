// vgpu10 decoder rows that hand a command to another step: the present
// blit, subresource updates, readbacks and transfers, the resolve (on the
// Direct3D 9 device without a context, on the Direct3D 11 one with), the
// clears, mipmaps, copies, converts and buffer rows of a context, and the
// query rows that only touch the query's entry (binding its MOB, the
// readback that polling makes unnecessary).
//
// A false answer leaves a DX command in the FIFO for good, so the resolve
// without a context never answers false for a resolve the Direct3D 9
// device cannot do: it copies the images on the CPU where they match, and
// otherwise drops the command with a line.
#include "util/osdep.h"
#include "util/log.h"
#include "util/perf-stat.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/svga3d/dx/misc.h"

#include <cstring>

namespace
{
VMSVGA3DSurfaceImage *image_of(vmsvga_state_s *s, uint32_t sid, uint32_t subresource,
                               VMSVGA3DSurface **surface)
{
    *surface = s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? s->svga3d->surfaces[sid] : nullptr;
    if (!*surface || !(*surface)->mips || subresource >= (*surface)->mip_count) {
        return nullptr;
    }
    return &(*surface)->mips[subresource];
}

// The whole source image copied onto a destination image of the same size
// and block layout, through the CPU images; the destination's host copy
// follows. Empty (nothing done) for images that do not match.
const char *resolve_on_cpu(vmsvga_state_s *s, const SVGA3dCmdDXResolveCopy &cmd)
{
    VMSVGA3DSurface *src_surface, *dst_surface;
    VMSVGA3DSurfaceImage *src = image_of(s, cmd.srcSid, cmd.srcSubResource, &src_surface);
    VMSVGA3DSurfaceImage *dst = image_of(s, cmd.dstSid, cmd.dstSubResource, &dst_surface);
    if (!src || !dst || src_surface == dst_surface) {
        return "surfaces";
    }
    const svga3d_surface_desc *sd = svga3dsurface_get_desc(src_surface->format);
    const svga3d_surface_desc *dd = svga3dsurface_get_desc(dst_surface->format);
    if (!sd || !dd || sd->bytes_per_block != dd->bytes_per_block ||
        sd->block_size.width != dd->block_size.width ||
        sd->block_size.height != dd->block_size.height ||
        sd->block_size.depth != dd->block_size.depth) {
        return "formats";
    }
    if (src->size.width != dst->size.width || src->size.height != dst->size.height ||
        src->size.depth != dst->size.depth) {
        return "sizes";
    }
    if (!vmsvga3d_legacy_surface_leave_d3d11(s, src_surface) ||
        !vmsvga3d_legacy_surface_leave_d3d11(s, dst_surface) ||
        !vmsvga3d_surface_readback_to_shadow(s, src_surface, src, cmd.srcSubResource)) {
        return "readback";
    }
    SVGA3dCopyBox box = {};
    box.w = dst->size.width;
    box.h = dst->size.height;
    box.d = dst->size.depth;
    if (!vmsvga3d_surface_copy_box(src_surface, src, dst_surface, dst, &box, nullptr, 0, true,
                                   nullptr)) {
        return "copy";
    }
    vmsvga3d_dxvk_sync_surface_from_cpu(s, dst_surface);
    return nullptr;
}

const char *accel_name(VMSVGA3DD3D9AccelResult r)
{
    return r == VMSVGA3D_D3D9_ACCEL_COMPLETE ? "complete"
           : r == VMSVGA3D_D3D9_ACCEL_FAILED ? "failed"
                                             : "unavailable";
}
} // namespace

bool vmsvga3d_dx_row_present_blt(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    SVGA3dCmdDXPresentBlt cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return vmsvga3d_d3d10_present_blt_live(s, cid, &cmd);
}

bool vmsvga3d_dx_row_resolve_copy(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    SVGA3dCmdDXResolveCopy cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    if (cid != SVGA3D_INVALID_ID) {
        return vmsvga3d_d3d10_resolve_copy_live(s, cid, &cmd, true);
    }
    VMSVGA3DD3D9AccelResult r = vmsvga3d_d3d9_runtime_resolve_copy(
        s, cmd.dstSid, cmd.dstSubResource, cmd.srcSid, cmd.srcSubResource, cmd.copyFormat);
    if (r == VMSVGA3D_D3D9_ACCEL_COMPLETE) {
        return true;
    }
    const char *refused = r == VMSVGA3D_D3D9_ACCEL_UNAVAILABLE ? resolve_on_cpu(s, cmd) : "d3d9";
    if (refused && s->cb_shadow_yield_pending) {
        // The source's readback waits for the command buffer to yield; the
        // command runs again after it.
        return false;
    }
    vmsvga_trace_line("VMVGA-DX-RESOLVE-COPY cid=%u src=%u:%u dst=%u:%u format=%u d3d9=%s "
                      "path=%s%s\n",
                      cid, cmd.srcSid, cmd.srcSubResource, cmd.dstSid, cmd.dstSubResource,
                      cmd.copyFormat, accel_name(r), refused ? "refused reason=" : "cpu",
                      refused ? refused : "");
    if (refused) {
        zuvo_log_mask(LOG_UNIMP, "vmvga: resolve of surface %u into %u dropped (%s)\n", cmd.srcSid,
                      cmd.dstSid, refused);
    }
    return true;
}

namespace
{
// A row that copies its record out of the payload and hands it on.
template <class Cmd, class Step> bool hand_on(const void *payload, Step step)
{
    Cmd cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return step(cmd);
}
} // namespace

bool vmsvga3d_dx_row_update_subresource(vmsvga_state_s *s, uint32_t, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXUpdateSubResource>(payload, [&](const auto &cmd) {
        uint64_t t0 = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL);
        bool ok = vmsvga3d_d3d10_update_subresource_live_impl(s, &cmd);
        zuvo_perf_stats_end(ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL, t0);
        return ok;
    });
}

bool vmsvga3d_dx_row_readback_subresource(vmsvga_state_s *s, uint32_t, const void *payload,
                                          uint32_t)
{
    return hand_on<SVGA3dCmdDXReadbackSubResource>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_readback_subresource_live(s, &cmd);
    });
}

bool vmsvga3d_dx_row_transfer_from_buffer(vmsvga_state_s *s, uint32_t, const void *payload,
                                          uint32_t)
{
    return hand_on<SVGA3dCmdDXTransferFromBuffer>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_transfer_from_buffer_live(s, &cmd);
    });
}

bool vmsvga3d_dx_row_clear_rtv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXClearRenderTargetView>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_clear_rtv_live(s, cid, &cmd); });
}

bool vmsvga3d_dx_row_clear_dsv(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXClearDepthStencilView>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_clear_dsv_live(s, cid, &cmd); });
}

bool vmsvga3d_dx_row_genmips(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXGenMips>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_gen_mips_live(s, cid, &cmd); });
}

bool vmsvga3d_dx_row_pred_copy_region(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                      uint32_t)
{
    return hand_on<SVGA3dCmdDXPredCopyRegion>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_pred_copy_region_live(s, cid, &cmd, SVGA_3D_CMD_DX_PRED_COPY_REGION);
    });
}

bool vmsvga3d_dx_row_pred_copy(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXPredCopy>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_pred_copy_live(s, cid, &cmd, SVGA_3D_CMD_DX_PRED_COPY, false);
    });
}

bool vmsvga3d_dx_row_pred_convert_region(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                         uint32_t)
{
    return hand_on<SVGA3dCmdDXPredConvertRegion>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_pred_convert_region_live(s, cid, &cmd);
    });
}

bool vmsvga3d_dx_row_pred_convert(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXPredConvert>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_pred_convert_live(s, cid, &cmd); });
}

bool vmsvga3d_dx_row_whole_surface_copy(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                        uint32_t)
{
    return hand_on<SVGA3dCmdWholeSurfaceCopy>(payload, [&](const auto &cmd) {
        return vmsvga3d_d3d10_whole_surface_copy_live(s, cid, &cmd);
    });
}

bool vmsvga3d_dx_row_buffer_copy(vmsvga_state_s *s, uint32_t, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXBufferCopy>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_buffer_copy_live(s, &cmd); });
}

bool vmsvga3d_dx_row_buffer_update(vmsvga_state_s *s, uint32_t, const void *payload, uint32_t)
{
    return hand_on<SVGA3dCmdDXBufferUpdate>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_buffer_update_live(s, &cmd); });
}

bool vmsvga3d_dx_row_bind_shader(vmsvga_state_s *s, uint32_t, const void *payload, uint32_t)
{
    // The record's own cid names the context.
    return hand_on<SVGA3dCmdDXBindShader>(
        payload, [&](const auto &cmd) { return vmsvga3d_d3d10_shader_bind_live(s, &cmd); });
}
