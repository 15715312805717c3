// The DX command decoder: one table of rows by command id, the context
// lookup, the payload-size check every row shares, the feature-level gate
// and the rows that need nothing else of the DX layer (invalidating a
// subresource's host views, the 64-bit MOB fence, the hint). An id without
// a row is refused, so a command family is refused until its rows exist;
// the DX ids no row carries out are consumed by name (see kSkipped).
#include "util/osdep.h"
#include "hw/display/svga3d/dx/dx.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/svga3d/dx/query.h"
#include "util/log.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/misc.h"
#include "hw/display/svga3d/dx/draw.h"
#include "hw/display/svga3d/dx/rows.h"

#include <algorithm>
#include <iterator>

namespace
{
// Drops the host views kept for the surface that holds the named subresource. A false result means
// the command itself is bad (id out of range, or no readable entry in the guest's surface table).
// A surface with no host views to drop, or a subresource outside its shape, still counts as
// carried out and gives true.
bool invalidate_subresource(vmsvga_state_s *s, VMSVGA3DDXContext *, const void *payload, uint32_t)
{
    // Copied out instead of cast, so the payload needs no alignment. The decoder has already
    // checked that at least this many bytes are there.
    SVGA3dCmdDXInvalidateSubResource cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    // The id must be in range before it indexes the surface array further down.
    if (!s->svga3d || cmd.sid >= SVGA3D_MAX_SURFACE_IDS) {
        return false;
    }
    SVGAOTableSurfaceEntry entry;
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, cmd.sid, sizeof(entry), &entry,
                              sizeof(entry))) {
        return false;
    }
    // Subresources are numbered slice by slice, so with 4 mip levels number 6 is slice 1, mip 2.
    // An entry with zero levels would divide by zero and is read as slice 0, mip 0 instead.
    uint32_t m = entry.numMipLevels;
    uint32_t slice = m ? cmd.subResource / m : 0;
    uint32_t mip = m ? cmd.subResource % m : 0;
    VMSVGA3DSurface *surface = s->svga3d->surfaces[cmd.sid];
    if (!surface || !surface->mips || !surface->dxvk_surface || surface->format == SVGA3D_BUFFER) {
        return true;
    }
    // The split above used the guest's table entry, while these bounds come from the surface the
    // device model holds, and the two can differ. With 4 levels in the entry and 3 here,
    // subresource 3 becomes mip 3 and is left alone. The 64-bit product keeps a large slice number
    // from wrapping below mip_count.
    uint32_t levels = surface->face[0].numMipLevels;
    if (levels == 0 || slice >= surface->array_elements || mip >= levels ||
        (uint64_t)slice * levels + mip >= surface->mip_count) {
        return true;
    }
    // Both calls take the whole host surface, so slice and mip decide whether views are dropped,
    // not which ones.
    vmsvga3d_dxvk_d3d11_view_surface_destroy(s->dxvk, surface->dxvk_surface);
    vmsvga3d_dxvk_d3d11_present_views_destroy(s->dxvk, surface->dxvk_surface);
    return true;
}

// Writes the command's 64-bit value into a MOB at the given byte offset. It finds the MOB by id
// and uses no context, which is why its id may run without one.
bool mob_fence_64(vmsvga_state_s *s, VMSVGA3DDXContext *, const void *payload, uint32_t)
{
    SVGA3dCmdDXMobFence64 cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    // The flush comes before the fence value is written. It also precedes the id checks, so a
    // fence that is then refused has flushed all the same.
    vmsvga3d_layer_gart_txn_flush(s);
    if (cmd.mobId == SVGA3D_INVALID_ID) {
        return false;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, cmd.mobId);
    if (!mob) {
        return false;
    }
    VMSVGA3DGBOCursor cursor;
    // The transfer's result is the command's result, so a value that could not be written refuses
    // the command.
    return vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, &cursor, cmd.mobOffset, &cmd.value, nullptr,
                                        sizeof(cmd.value), true);
}

// Accepts the command and does nothing. The row is still needed, because an id with neither a row
// nor a skip entry is refused. The shared size and context checks apply to it as to other rows.
bool hint(vmsvga_state_s *, VMSVGA3DDXContext *, const void *, uint32_t)
{
    return true;
}

// A command whose handler takes the resolved context pointer; the rows below that take a context
// id instead have a type of their own.
struct Row {
    uint32_t id;
    // Least payload size in bytes. Longer payloads pass and the handler gets the real size.
    uint32_t min;
    // The context is null for the ids listed in vmsvga3d_d3d10_command_allows_invalid_context, so
    // a handler for one of those must not dereference it.
    bool (*run)(vmsvga_state_s *s, VMSVGA3DDXContext *context, const void *payload, uint32_t size);
};

// Searched before the other tables. The search stops at the first match, so an id repeated here or
// in a later table would reach just its first handler.
constexpr Row kRows[] = {
    {SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE, sizeof(SVGA3dCmdDXInvalidateSubResource),
     invalidate_subresource},
    {SVGA_3D_CMD_DX_MOB_FENCE_64, sizeof(SVGA3dCmdDXMobFence64), mob_fence_64},
    {SVGA_3D_CMD_DX_HINT, sizeof(SVGA3dCmdDXHint), hint},
    {SVGA_3D_CMD_DX_DEFINE_QUERY, sizeof(SVGA3dCmdDXDefineQuery), vmsvga3d_dx_query_row_define},
    {SVGA_3D_CMD_DX_DESTROY_QUERY, sizeof(SVGA3dCmdDXDestroyQuery), vmsvga3d_dx_query_row_destroy},
    {SVGA_3D_CMD_DX_BIND_QUERY, sizeof(SVGA3dCmdDXBindQuery), vmsvga3d_dx_query_row_bind},
    {SVGA_3D_CMD_DX_SET_QUERY_OFFSET, sizeof(SVGA3dCmdDXSetQueryOffset),
     vmsvga3d_dx_query_row_set_offset},
    {SVGA_3D_CMD_DX_BEGIN_QUERY, sizeof(SVGA3dCmdDXBeginQuery), vmsvga3d_dx_query_row_begin},
    {SVGA_3D_CMD_DX_END_QUERY, sizeof(SVGA3dCmdDXEndQuery), vmsvga3d_dx_query_row_end},
    {SVGA_3D_CMD_DX_READBACK_QUERY, sizeof(SVGA3dCmdDXReadbackQuery),
     vmsvga3d_dx_query_row_readback},
    {SVGA_3D_CMD_DX_MOVE_QUERY, sizeof(SVGA3dCmdDXMoveQuery), vmsvga3d_dx_query_row_move},
    {SVGA_3D_CMD_DX_BIND_ALL_QUERY, sizeof(SVGA3dCmdDXBindAllQuery),
     vmsvga3d_dx_query_row_bind_all},
    {SVGA_3D_CMD_DX_READBACK_ALL_QUERY, sizeof(SVGA3dCmdDXReadbackAllQuery),
     vmsvga3d_dx_query_row_readback_all},
    {SVGA_3D_CMD_DX_SET_PREDICATION, sizeof(SVGA3dCmdDXSetPredication),
     vmsvga3d_dx_query_row_set_predication},
};

// Rows that take the command's context id (hw/display/svga3d/dx/cmd_misc.cc).
using CidRow = VMSVGA3DDXCidRow;

// These handlers receive the raw context id, since several of the commands may run with an id that
// names no live context. The plain and the predicated transfer from a buffer share one payload
// struct and one handler.
constexpr CidRow kCidRows[] = {
    {SVGA_3D_CMD_DX_PRESENTBLT, sizeof(SVGA3dCmdDXPresentBlt), vmsvga3d_dx_row_present_blt},
    {SVGA_3D_CMD_DX_RESOLVE_COPY, sizeof(SVGA3dCmdDXResolveCopy), vmsvga3d_dx_row_resolve_copy},
    {SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, sizeof(SVGA3dCmdDXUpdateSubResource),
     vmsvga3d_dx_row_update_subresource},
    {SVGA_3D_CMD_DX_READBACK_SUBRESOURCE, sizeof(SVGA3dCmdDXReadbackSubResource),
     vmsvga3d_dx_row_readback_subresource},
    {SVGA_3D_CMD_DX_TRANSFER_FROM_BUFFER, sizeof(SVGA3dCmdDXTransferFromBuffer),
     vmsvga3d_dx_row_transfer_from_buffer},
    {SVGA_3D_CMD_DX_PRED_TRANSFER_FROM_BUFFER, sizeof(SVGA3dCmdDXTransferFromBuffer),
     vmsvga3d_dx_row_transfer_from_buffer},
    {SVGA_3D_CMD_DX_CLEAR_RENDERTARGET_VIEW, sizeof(SVGA3dCmdDXClearRenderTargetView),
     vmsvga3d_dx_row_clear_rtv},
    {SVGA_3D_CMD_DX_CLEAR_DEPTHSTENCIL_VIEW, sizeof(SVGA3dCmdDXClearDepthStencilView),
     vmsvga3d_dx_row_clear_dsv},
    {SVGA_3D_CMD_DX_GENMIPS, sizeof(SVGA3dCmdDXGenMips), vmsvga3d_dx_row_genmips},
    {SVGA_3D_CMD_DX_PRED_COPY_REGION, sizeof(SVGA3dCmdDXPredCopyRegion),
     vmsvga3d_dx_row_pred_copy_region},
    {SVGA_3D_CMD_DX_PRED_COPY, sizeof(SVGA3dCmdDXPredCopy), vmsvga3d_dx_row_pred_copy},
    {SVGA_3D_CMD_DX_PRED_CONVERT_REGION, sizeof(SVGA3dCmdDXPredConvertRegion),
     vmsvga3d_dx_row_pred_convert_region},
    {SVGA_3D_CMD_DX_PRED_CONVERT, sizeof(SVGA3dCmdDXPredConvert), vmsvga3d_dx_row_pred_convert},
    {SVGA_3D_CMD_WHOLE_SURFACE_COPY, sizeof(SVGA3dCmdWholeSurfaceCopy),
     vmsvga3d_dx_row_whole_surface_copy},
    {SVGA_3D_CMD_DX_BUFFER_COPY, sizeof(SVGA3dCmdDXBufferCopy), vmsvga3d_dx_row_buffer_copy},
    {SVGA_3D_CMD_DX_BUFFER_UPDATE, sizeof(SVGA3dCmdDXBufferUpdate), vmsvga3d_dx_row_buffer_update},
    {SVGA_3D_CMD_DX_BIND_SHADER, sizeof(SVGA3dCmdDXBindShader), vmsvga3d_dx_row_bind_shader},
    // The draws (hw/display/svga3d/dx/cmd_draw.cc).
    {SVGA_3D_CMD_DX_DRAW, sizeof(SVGA3dCmdDXDraw), vmsvga3d_dx_row_draw},
    {SVGA_3D_CMD_DX_DRAW_INDEXED, sizeof(SVGA3dCmdDXDrawIndexed), vmsvga3d_dx_row_draw_indexed},
    {SVGA_3D_CMD_DX_DRAW_INSTANCED, sizeof(SVGA3dCmdDXDrawInstanced),
     vmsvga3d_dx_row_draw_instanced},
    {SVGA_3D_CMD_DX_DRAW_INDEXED_INSTANCED, sizeof(SVGA3dCmdDXDrawIndexedInstanced),
     vmsvga3d_dx_row_draw_indexed_instanced},
    {SVGA_3D_CMD_DX_DRAW_AUTO, sizeof(SVGA3dCmdDXDrawAuto), vmsvga3d_dx_row_draw_auto},
};

// DX ids a vgpu10/11 guest can send that the adapter does not carry out
// (no host action is defined for them). Refusing one would leave the FIFO
// waiting at it for good, so it is consumed and named in the trace: the
// context invalidation, the surface copy with readback, the two bind-all-
// shader forms, the screen copy, the transfer to a buffer, the minimum LOD,
// the shader interface, the copy of an object table into a MOB and the two
// predicated staging conversions.
constexpr uint32_t kSkipped[] = {
    SVGA_3D_CMD_DX_INVALIDATE_CONTEXT,
    SVGA_3D_CMD_DX_SURFACE_COPY_AND_READBACK,
    SVGA_3D_CMD_DX_BIND_ALL_SHADER,
    SVGA_3D_CMD_DX_COND_BIND_ALL_SHADER,
    SVGA_3D_CMD_SCREEN_COPY,
    SVGA_3D_CMD_DX_TRANSFER_TO_BUFFER,
    SVGA_3D_CMD_DX_SET_MIN_LOD,
    SVGA_3D_CMD_DX_SET_SHADER_IFACE,
    SVGA_3D_CMD_DX_COPY_COTABLE_INTO_MOB,
    SVGA_3D_CMD_DX_PRED_STAGING_CONVERT_REGION,
    SVGA_3D_CMD_DX_PRED_STAGING_CONVERT,
};

// Asked once every row table has missed, so giving one of these ids a row takes effect even while
// it is still listed here.
bool skipped(uint32_t cmd)
{
    return std::find(std::begin(kSkipped), std::end(kSkipped), cmd) != std::end(kSkipped);
}

// Falls back to a fixed string when the id or its name is absent, so the trace's %s does not get a
// null pointer.
const char *command_name(uint32_t cmd)
{
    const vmsvga3d_command_info_s *row = vmsvga3d_command_lookup(cmd);
    return row && row->name ? row->name : "UNKNOWN";
}

// Linear search of a fixed array whose length N is deduced from the reference, so adding a row
// needs no count to be kept in step. The result points into the table itself, or is null.
template <class R, size_t N> const R *find_in(const R (&rows)[N], uint32_t cmd)
{
    for (const R &row : rows) {
        if (row.id == cmd) {
            return &row;
        }
    }
    return nullptr;
}

const Row *find_row(uint32_t cmd)
{
    return find_in(kRows, cmd);
}

// The definition and state rows (hw/display/svga3d/dx/cmd_define.cc,
// _cmd_state.cc), as the context rows above.
const CidRow *find_object_row(uint32_t cmd)
{
    // Each accessor returns its table and stores the length in count, which must happen before the
    // inner loop reads it. The definition rows are tried before the state rows.
    for (auto rows : {vmsvga3d_dx_define_rows, vmsvga3d_dx_state_rows}) {
        uint32_t count;
        const VMSVGA3DDXCidRow *table = rows(&count);
        for (uint32_t i = 0; i < count; i++) {
            if (table[i].id == cmd) {
                return &table[i];
            }
        }
    }
    return nullptr;
}
} // namespace

// The 10.x levels hold for every adapter, even with a null state. The 11.x levels need a state
// whose generation is exactly VMSVGA_VGPU_11, and an unknown level is refused.
bool vmsvga3d_dx_level_supported(const vmsvga_state_s *s, uint32_t level)
{
    switch (level) {
    case VMSVGA3D_D3D10_LEVEL_10_0:
    case VMSVGA3D_D3D10_LEVEL_10_1:
        return true;
    case VMSVGA3D_D3D10_LEVEL_11_0:
    case VMSVGA3D_D3D10_LEVEL_11_1:
        return s && s->vgpu_generation == VMSVGA_VGPU_11;
    default:
        return false;
    }
}

// For these ids the decoder skips the context lookup altogether, so a pointer-taking row gets null
// even when the id is valid. Add an id here only if its handler copes with that.
bool vmsvga3d_d3d10_command_allows_invalid_context(uint32_t cmd)
{
    switch (cmd) {
    case SVGA_3D_CMD_DX_PRESENTBLT:
    case SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE:
    case SVGA_3D_CMD_DX_READBACK_SUBRESOURCE:
    case SVGA_3D_CMD_DX_INVALIDATE_SUBRESOURCE:
    case SVGA_3D_CMD_DX_BIND_SHADER:
    case SVGA_3D_CMD_DX_TRANSFER_FROM_BUFFER:
    case SVGA_3D_CMD_DX_BIND_ALL_QUERY:
    case SVGA_3D_CMD_DX_READBACK_ALL_QUERY:
    case SVGA_3D_CMD_DX_PRED_TRANSFER_FROM_BUFFER:
    case SVGA_3D_CMD_DX_MOB_FENCE_64:
    case SVGA_3D_CMD_DX_RESOLVE_COPY:
        return true;
    default:
        return false;
    }
}

// Finds the row, then the context, then checks the size and runs the handler. False refuses the
// command and true consumes it, whether it was carried out or skipped.
bool vmsvga3d_d3d10_command_decode(vmsvga_state_s *s, uint32_t cid, uint32_t cmd,
                                   const void *payload, uint32_t size)
{
    if (!s) {
        return false;
    }
    const Row *row = find_row(cmd);
    // A later table is searched only when the earlier ones missed, so at most one of row and
    // cid_row is set from here on.
    const CidRow *cid_row = row ? nullptr : find_in(kCidRows, cmd);
    if (!row && !cid_row) {
        cid_row = find_object_row(cmd);
    }
    if (!row && !cid_row) {
        // A skipped id is consumed before the context and size checks, so neither a dead context
        // nor a short payload can refuse it.
        if (!skipped(cmd)) {
            return false;
        }
        vmsvga_trace_line("VMVGA-3D-DX-SKIP name=%s id=%u cid=%u bytes=%u\n", command_name(cmd),
                          cmd, cid, size);
        return true;
    }
    VMSVGA3DDXContext *context = nullptr;
    if (!vmsvga3d_d3d10_command_allows_invalid_context(cmd)) {
        context = vmsvga3d_dx_context_get(s, cid);
        if (!context) {
            return false;
        }
    }
    if (cid_row) {
        // The handler gets the id, so the lookup above serves here just as a test that the context
        // exists. A null payload is refused whatever the minimum.
        return size >= cid_row->min && payload && cid_row->run(s, cid, payload, size);
    }
    // A row with a minimum of zero may run with a null payload; any other needs both the pointer
    // and the bytes.
    if (size < row->min || (row->min && !payload)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX command %u of %u bytes, needs %u\n", cmd, size,
                      row->min);
        return false;
    }
    return row->run(s, context, payload, size);
}

// The table through which the rest of the device reaches the DX layer. The 10-level entry is the
// decoder above; a new operation has to be named here to be reachable.
const VMSVGA3DDXLayerOps vmsvga3d_dx_layer = {
    .available = true,
    .d3d10_command = vmsvga3d_d3d10_command_decode,
    .d3d11_command = vmsvga3d_d3d11_command_decode,
    .d3d10_surface_format = vmsvga3d_d3d10_surface_format_map,
    .d3d10_update_subresource_live_impl = vmsvga3d_dx_update_subresource_live,
    .d3d10_readback_subresource_live = vmsvga3d_dx_readback_subresource_live,
    .gb_readback_image_partial_live = vmsvga3d_dx_gb_readback_image_partial_live,
    .d3d10_context_switch_live = vmsvga3d_dx_context_switch_live,
    .d3d10_constant_buffers_refresh_sid_live = vmsvga3d_dx_constant_buffers_refresh_sid_live,
    .d3d10_process_pending_queries = vmsvga3d_d3d10_process_pending_queries,
    .d3d10_finish_pending_queries = vmsvga3d_d3d10_finish_pending_queries,
    .d3d10_query_detach_predication_live = vmsvga3d_d3d10_query_detach_predication_live,
};
