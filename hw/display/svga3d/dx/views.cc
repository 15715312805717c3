// Render-target, depth-stencil, shader-resource and unordered-access views:
// the object-table entries the define commands fill, their translation into
// the device's view descriptions (vgpu10 and vgpu11), and their realisation
// on the host device the first time a draw, clear or dispatch needs them,
// after the surface's resource. A host view is found again by (kind,
// context, id) alone, so a second realisation creates nothing.
//
// Descriptions choose array and multisample forms by the surface's own
// element and sample counts, not by the view's slice count; the slices,
// mips and elements a view names are checked against the surface before a
// view is made.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/objects.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <algorithm>

namespace view = vmsvga_d3d11_view;

namespace
{
// A rejected level doubles as "false": several callers below test a level with plain truth, so
// this value has to stay zero in its enumeration.
constexpr VMSVGA3DD3D10Level kReject10 = VMSVGA3D_D3D10_LEVEL_INVALID;
constexpr VMSVGA3DD3D11Level kReject11 = VMSVGA3D_D3D11_LEVEL_INVALID;
// The highest surface id accepted, inclusive, so 32767 passes and 32768 does not. It is tested
// before an id from a view entry is used as an index into the surface array.
constexpr uint32_t kMaxSid = 0x7FFF;

// The view's format: a buffer surface's views have none at 10_0; any other
// format must map.
bool view_format(uint32_t format, bool buffer_allowed, uint32_t *dxgi, VMSVGA3DD3D10Level *level)
{
    // With buffer_allowed false, as for depth-stencil views, SVGA3D_BUFFER gets no special
    // treatment and must pass the format map like the rest.
    if (buffer_allowed && format == SVGA3D_BUFFER) {
        *dxgi = vmsvga_dxgi::UNKNOWN;
        *level = VMSVGA3D_D3D10_LEVEL_10_0;
        return true;
    }
    // Both outputs are written before the verdict, so a caller must go by the return value and not
    // by what is left in them.
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(format);
    *dxgi = f.dxgi_format;
    *level = f.min_level;
    return f.min_level != kReject10;
}

// The vgpu11 form of a vgpu10 shader-resource description (no flags).
void srv_desc_widen(const VMSVGA3DD3D10SRVDesc &d, VMSVGA3DD3D11SRVDesc *out)
{
    *out = {d.format,        d.view_dimension,    d.most_detailed_mip,
            d.mip_levels,    d.first_array_slice, d.array_size,
            d.first_element, d.num_elements,      0};
}

// A vgpu10 level becomes the vgpu11 level that covers it: rejected stays rejected, 11_1 stays
// 11_1, and whatever lies between, such as 10_0 or 10_1, is raised to 11_0.
VMSVGA3DD3D11Level to_d3d11_level(VMSVGA3DD3D10Level level)
{
    return level == kReject10                   ? kReject11
           : level == VMSVGA3D_D3D10_LEVEL_11_1 ? VMSVGA3D_D3D11_LEVEL_11_1
                                                : VMSVGA3D_D3D11_LEVEL_11_0;
}
} // namespace

// ---- Entries ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_define_entry(const SVGA3dCmdDXDefineRenderTargetView *cmd,
                                                   SVGACOTableDXRTViewEntry *entry)
{
    // The view id in the command is not looked at here. The caller has to have checked it and
    // picked the matching table entry.
    if (!cmd || !entry) {
        return kReject10;
    }
    // Nothing is validated while copying: a bad surface id, format or slice range is stored as
    // given and refused only when the view is realised.
    entry->sid = cmd->sid;
    entry->format = cmd->format;
    entry->resourceDimension = cmd->resourceDimension;
    entry->desc = cmd->desc;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_define_entry(const SVGA3dCmdDXDefineShaderResourceView *cmd,
                                                   SVGACOTableDXSRViewEntry *entry)
{
    if (!cmd || !entry) {
        return kReject10;
    }
    entry->sid = cmd->sid;
    entry->format = cmd->format;
    entry->resourceDimension = cmd->resourceDimension;
    entry->desc = cmd->desc;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Unlike the render-target and shader-resource entries, this one keeps mip and slices as plain
// fields and also carries flags. Flags other than zero later raise the level
// vmsvga3d_d3d10_dsv_desc reports.
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_define_entry(const SVGA3dCmdDXDefineDepthStencilView_v2 *cmd,
                                                   SVGACOTableDXDSViewEntry *entry)
{
    if (!cmd || !entry) {
        return kReject10;
    }
    entry->sid = cmd->sid;
    entry->format = cmd->format;
    entry->resourceDimension = cmd->resourceDimension;
    entry->mipSlice = cmd->mipSlice;
    entry->firstArraySlice = cmd->firstArraySlice;
    entry->arraySize = cmd->arraySize;
    entry->flags = cmd->flags;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_entry(const SVGA3dCmdDXDefineUAView *cmd,
                                                   SVGACOTableDXUAViewEntry *entry)
{
    if (!cmd || !entry) {
        return kReject11;
    }
    entry->sid = cmd->sid;
    entry->format = cmd->format;
    entry->resourceDimension = cmd->resourceDimension;
    entry->desc = cmd->desc;
    // The command supplies no count, so a view defined again under the same id starts from zero
    // and does not keep the count its entry held before.
    entry->structureCount = 0;
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

namespace
{
// Shared body of the four destroy functions. It reports whether there was an entry to clear, which
// each of them turns into its own success or reject level.
template <class Entry> bool zero_entry(Entry *entry)
{
    if (entry) {
        memset(entry, 0, sizeof(*entry));
    }
    // The pointer converts to bool, so a null entry gives false.
    return entry;
}
} // namespace

// Only the table entry is cleared. Bindings that still name the view are dropped separately by
// vmsvga3d_d3d10_rtv_destroy_shadow_refs.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_destroy_entry(SVGACOTableDXRTViewEntry *entry)
{
    return zero_entry(entry) ? VMSVGA3D_D3D10_LEVEL_10_0 : kReject10;
}
VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_destroy_entry(SVGACOTableDXSRViewEntry *entry)
{
    return zero_entry(entry) ? VMSVGA3D_D3D10_LEVEL_10_0 : kReject10;
}
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_destroy_entry(SVGACOTableDXDSViewEntry *entry)
{
    return zero_entry(entry) ? VMSVGA3D_D3D10_LEVEL_10_0 : kReject10;
}
// The table entry and the host view are separate things: this clears the first,
// vmsvga3d_d3d11_uav_destroy_live removes the second.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_entry(SVGACOTableDXUAViewEntry *entry)
{
    return zero_entry(entry) ? VMSVGA3D_D3D11_LEVEL_11_0 : kReject11;
}

// Unbinds a destroyed view from the render-target slots, so that no later draw tries to realise an
// id whose entry is gone. The array must hold SVGA3D_DX_MAX_RENDER_TARGETS ids.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_destroy_shadow_refs(uint32_t view_id, uint32_t *slots)
{
    if (!slots) {
        return kReject10;
    }
    // The scan does not stop at the first match, because one view may sit in several slots: with
    // view 5 destroyed, slots 5, 7, 5 become invalid, 7, invalid.
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        if (slots[i] == view_id) {
            slots[i] = SVGA3D_INVALID_ID;
        }
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Checks the command and builds the finished entry apart from the table, so the caller can store
// it once everything has been accepted.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_plan(const SVGA3dCmdDXDefineUAView *cmd,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D11UAVDefinePlan *plan)
{
    // Ids run from 0 to entry_count - 1; a table of 8 entries takes id 7 and refuses id 8, and an
    // empty table refuses every id. On refusal the plan is left untouched.
    if (!cmd || !plan || cmd->uaViewId >= entry_count) {
        return kReject11;
    }
    *plan = {};
    plan->view_id = cmd->uaViewId;
    // The result can be ignored, since a null argument is the one thing that function rejects and
    // both pointers are known to be set here.
    vmsvga3d_d3d11_uav_define_entry(cmd, &plan->entry);
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// The same id check as for a define. The plan carries just the id, as there is no entry to build.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_plan(const SVGA3dCmdDXDestroyUAView *cmd,
                                                   uint32_t entry_count,
                                                   VMSVGA3DD3D11UAVDestroyPlan *plan)
{
    if (!cmd || !plan || cmd->uaViewId >= entry_count) {
        return kReject11;
    }
    *plan = {};
    plan->view_id = cmd->uaViewId;
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// A UAV's host view is made when a draw or dispatch binds it.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_define_live(VMSVGA3DDxvk *, uint32_t, uint32_t,
                                                  const SVGACOTableDXUAViewEntry *)
{
    // Success is reported without looking at the arguments, so a define with an unusable format or
    // range is noticed only when the view is realised.
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// Removes the host view. As host views are looked up by kind, context and id, one left behind
// would be found again for a new entry defined under the same id.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_destroy_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                   uint32_t view_id)
{
    // The tests run left to right, so the host is asked only with a renderer and a real id. A
    // refusal by the host is passed on as a reject.
    if (!renderer || view_id == SVGA3D_INVALID_ID ||
        !vmsvga3d_dxvk_d3d11_view_destroy(renderer, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid,
                                          view_id)) {
        return kReject11;
    }
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

// ---- Descriptions ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_srv_desc(const SVGACOTableDXSRViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10SRVDesc *out)
{
    // The output pointer is checked first and the description cleared next, so fields that a view
    // form does not use are zero in the result.
    if (!out) {
        return kReject10;
    }
    *out = {};
    VMSVGA3DD3D10Level level;
    // The entry test comes first and guards the format read. Once past this line, level holds the
    // minimum the format needs, and the cases below may raise it.
    if (!entry || !view_format(entry->format, true, &out->format, &level)) {
        return kReject10;
    }
    // Both counts treat 0 and 1 alike, as a plain surface; the array and multisample forms start
    // at 2.
    bool array = array_elements >= 2, multisample = sample_count >= 2;
    const auto &tex = entry->desc.tex;
    // The mip count is passed on unchanged, including the value of all ones by which Direct3D
    // means every level from the first one down.
    auto mips = [&] {
        out->most_detailed_mip = tex.mostDetailedMip;
        out->mip_levels = tex.mipLevels;
    };
    auto slices = [&] {
        out->first_array_slice = tex.firstArraySlice;
        out->array_size = tex.arraySize;
    };
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_BUFFER:
        out->view_dimension = view::SRV_BUFFER;
        out->first_element = entry->desc.buffer.firstElement;
        out->num_elements = entry->desc.buffer.numElements;
        break;
    case SVGA3D_RESOURCE_TEXTURE1D:
        // A surface of 4 elements gets the array form even if the view names a single slice. First
        // slice 2 with size 1 then selects that slice, which the plain form has no fields to
        // express.
        out->view_dimension = array ? view::SRV_TEXTURE1DARRAY : view::SRV_TEXTURE1D;
        mips();
        if (array) {
            slices();
        }
        break;
    case SVGA3D_RESOURCE_TEXTURE2D:
        // Direct3D's multisample view forms have no mip fields, so the entry's mip values are left
        // out and those fields stay zero.
        if (multisample) {
            out->view_dimension = array ? view::SRV_TEXTURE2DMSARRAY : view::SRV_TEXTURE2DMS;
        } else {
            out->view_dimension = array ? view::SRV_TEXTURE2DARRAY : view::SRV_TEXTURE2D;
            mips();
        }
        if (array) {
            slices();
        }
        break;
    case SVGA3D_RESOURCE_TEXTURE3D:
        out->view_dimension = view::SRV_TEXTURE3D;
        mips();
        break;
    case SVGA3D_RESOURCE_TEXTURECUBE:
        mips();
        // array_elements counts faces, so up to 6 is one cube. The plain cube form has no slice
        // fields, and the entry's slices are ignored.
        if (array_elements <= 6) {
            out->view_dimension = view::SRV_TEXTURECUBE;
            break;
        }
        out->view_dimension = view::SRV_TEXTURECUBEARRAY;
        out->first_array_slice = tex.firstArraySlice;
        // The view counts whole cubes here while the entry counts faces: 12 faces make 2 cubes,
        // and 13 also make 2. The first slice above remains a face index.
        out->array_size = tex.arraySize / 6;
        // Cube arrays came with Direct3D 10.1. The maximum keeps a higher level that the format
        // already asked for, and depends on the levels being ordered in the enumeration.
        level = std::max(level, VMSVGA3D_D3D10_LEVEL_10_1);
        break;
    // Only the format is filled in when this case returns. The 11_0 level makes a caller that
    // accepts just 10.x levels, checked with level_10, refuse the view.
    case SVGA3D_RESOURCE_BUFFEREX:
        // Only a vgpu11 view; the vgpu11 description fills it.
        return VMSVGA3D_D3D10_LEVEL_11_0;
    // The format was already written above, so the description is cleared again before the
    // dimension is refused.
    default:
        *out = {};
        return kReject10;
    }
    return level;
}

// Built like the shader-resource description, except that a render target names one mip and never
// a run of them.
VMSVGA3DD3D10Level vmsvga3d_d3d10_rtv_desc(const SVGACOTableDXRTViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10RTVDesc *out)
{
    if (!out) {
        return kReject10;
    }
    *out = {};
    VMSVGA3DD3D10Level level;
    if (!entry || !view_format(entry->format, true, &out->format, &level)) {
        return kReject10;
    }
    bool array = array_elements >= 2, multisample = sample_count >= 2;
    const auto &tex = entry->desc.tex;
    auto slices = [&] {
        out->first_array_slice = tex.firstArraySlice;
        out->array_size = tex.arraySize;
    };
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_BUFFER:
        out->view_dimension = view::RTV_BUFFER;
        out->first_element = entry->desc.buffer.firstElement;
        out->num_elements = entry->desc.buffer.numElements;
        break;
    case SVGA3D_RESOURCE_TEXTURE1D:
        out->view_dimension = array ? view::RTV_TEXTURE1DARRAY : view::RTV_TEXTURE1D;
        out->mip_slice = tex.mipSlice;
        if (array) {
            slices();
        }
        break;
    case SVGA3D_RESOURCE_TEXTURE2D:
        // A multisample target has no mip field either, so the entry's mip slice is dropped and
        // only the slices below are taken over.
        if (multisample) {
            out->view_dimension = array ? view::RTV_TEXTURE2DMSARRAY : view::RTV_TEXTURE2DMS;
        } else {
            out->view_dimension = array ? view::RTV_TEXTURE2DARRAY : view::RTV_TEXTURE2D;
            out->mip_slice = tex.mipSlice;
        }
        if (array) {
            slices();
        }
        break;
    // Depth slices take the place of array slices here. They are counted at the chosen mip, and a
    // size of all ones is handed on to mean the rest of the depth.
    case SVGA3D_RESOURCE_TEXTURE3D:
        out->view_dimension = view::RTV_TEXTURE3D;
        out->mip_slice = entry->desc.tex3D.mipSlice;
        out->first_w_slice = entry->desc.tex3D.firstW;
        out->w_size = entry->desc.tex3D.wSize;
        break;
    case SVGA3D_RESOURCE_TEXTURECUBE:
        // All six faces of the mip, whatever the entry's slices say.
        out->view_dimension = view::RTV_TEXTURE2DARRAY;
        out->mip_slice = tex.mipSlice;
        out->first_array_slice = 0;
        out->array_size = 6;
        break;
    case SVGA3D_RESOURCE_BUFFEREX:
        return VMSVGA3D_D3D10_LEVEL_11_0;
    default:
        *out = {};
        return kReject10;
    }
    return level;
}

// Only 1D and 2D surfaces have a depth-stencil form, so buffer, 3D and cube dimensions end in the
// default case and are rejected with a cleared description.
VMSVGA3DD3D10Level vmsvga3d_d3d10_dsv_desc(const SVGACOTableDXDSViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10DSVDesc *out)
{
    if (!out) {
        return kReject10;
    }
    *out = {};
    VMSVGA3DD3D10Level level;
    if (!entry || !view_format(entry->format, false, &out->format, &level)) {
        return kReject10;
    }
    bool array = array_elements >= 2, multisample = sample_count >= 2;
    out->flags = entry->flags;
    // View flags exist only from Direct3D 11 on, so any flag raises the level to at least 11_0,
    // even for a format that is content with 10_0.
    if (entry->flags) {
        level = std::max(level, VMSVGA3D_D3D10_LEVEL_11_0);
    }
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_TEXTURE1D:
        out->view_dimension = array ? view::DSV_TEXTURE1DARRAY : view::DSV_TEXTURE1D;
        out->mip_slice = entry->mipSlice;
        break;
    case SVGA3D_RESOURCE_TEXTURE2D:
        if (multisample) {
            out->view_dimension = array ? view::DSV_TEXTURE2DMSARRAY : view::DSV_TEXTURE2DMS;
        } else {
            out->view_dimension = array ? view::DSV_TEXTURE2DARRAY : view::DSV_TEXTURE2D;
            out->mip_slice = entry->mipSlice;
        }
        break;
    default:
        *out = {};
        return kReject10;
    }
    // Placed after the switch because the 1D, 2D and multisample array forms all fill the slices
    // in the same way. For a surface with a single element they stay zero.
    if (array) {
        out->first_array_slice = entry->firstArraySlice;
        out->array_size = entry->arraySize;
    }
    return level;
}

// Handles the one dimension that exists only in vgpu11 itself, and leaves the others to the vgpu10
// builder, whose result is then widened.
VMSVGA3DD3D11Level vmsvga3d_d3d11_srv_desc(const SVGACOTableDXSRViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D11SRVDesc *out)
{
    if (!out) {
        return kReject11;
    }
    *out = {};
    if (entry && entry->resourceDimension == SVGA3D_RESOURCE_BUFFEREX) {
        // Filled in by view_format but not used afterwards: this view form needs 11_0 whatever
        // lower level the format would do with.
        VMSVGA3DD3D10Level level;
        if (!view_format(entry->format, true, &out->format, &level)) {
            return kReject11;
        }
        out->view_dimension = view::SRV_BUFFEREX;
        out->first_element = entry->desc.bufferex.firstElement;
        out->num_elements = entry->desc.bufferex.numElements;
        out->flags = entry->desc.bufferex.flags;
        return VMSVGA3D_D3D11_LEVEL_11_0;
    }
    VMSVGA3DD3D10SRVDesc base;
    // A null entry also comes this way and is rejected by the vgpu10 builder, so it needs no test
    // of its own here.
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_srv_desc(entry, array_elements, sample_count, &base);
    if (level == kReject10) {
        return kReject11;
    }
    srv_desc_widen(base, out);
    return to_d3d11_level(level);
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_rtv_desc(const SVGACOTableDXRTViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D10RTVDesc *out)
{
    if (!out) {
        return kReject11;
    }
    *out = {};
    // This dimension is refused up front, because the vgpu10 builder would answer it with an 11_0
    // level and a description holding nothing but the format.
    if (!entry || entry->resourceDimension == SVGA3D_RESOURCE_BUFFEREX) {
        return kReject11;
    }
    return to_d3d11_level(vmsvga3d_d3d10_rtv_desc(entry, array_elements, sample_count, out));
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_dsv_desc(const SVGACOTableDXDSViewEntry *entry,
                                           uint32_t array_elements, uint32_t sample_count,
                                           VMSVGA3DD3D11DSVDesc *out)
{
    // The vgpu10 builder checks and clears the output itself. It can fill this description
    // directly, flags included, so no widening step is needed.
    return vmsvga3d_d3d10_dsv_desc(entry, array_elements, sample_count, out) == kReject10
               ? kReject11
               : VMSVGA3D_D3D11_LEVEL_11_0;
}

// Takes no sample count, since Direct3D 11 has no multisample form for unordered access.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_desc(const SVGACOTableDXUAViewEntry *entry,
                                           uint32_t array_elements, VMSVGA3DD3D11UAVDesc *out)
{
    if (!out) {
        return kReject11;
    }
    *out = {};
    VMSVGA3DD3D10Level level;
    if (!entry || !view_format(entry->format, true, &out->format, &level)) {
        return kReject11;
    }
    bool array = array_elements > 1;
    const auto &tex = entry->desc.tex;
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_BUFFER:
        out->view_dimension = view::UAV_BUFFER;
        out->first_element = entry->desc.buffer.firstElement;
        out->num_elements = entry->desc.buffer.numElements;
        out->flags = entry->desc.buffer.flags;
        break;
    // 1D and 2D share one case, as they differ only in the dimension value. The mip is set for
    // both forms, the slices for the array form alone.
    case SVGA3D_RESOURCE_TEXTURE1D:
    case SVGA3D_RESOURCE_TEXTURE2D: {
        bool one_d = entry->resourceDimension == SVGA3D_RESOURCE_TEXTURE1D;
        out->view_dimension = one_d ? (array ? view::UAV_TEXTURE1DARRAY : view::UAV_TEXTURE1D)
                                    : (array ? view::UAV_TEXTURE2DARRAY : view::UAV_TEXTURE2D);
        out->mip_slice = tex.mipSlice;
        if (array) {
            out->first_array_slice = tex.firstArraySlice;
            out->array_size = tex.arraySize;
        }
        break;
    }
    case SVGA3D_RESOURCE_TEXTURE3D:
        out->view_dimension = view::UAV_TEXTURE3D;
        out->mip_slice = entry->desc.tex3D.mipSlice;
        out->first_w_slice = entry->desc.tex3D.firstW;
        out->w_size = entry->desc.tex3D.wSize;
        break;
    // Cube surfaces land here too: Direct3D 11 has no cube form for unordered access.
    default:
        *out = {};
        return kReject11;
    }
    return to_d3d11_level(level);
}

// ---- Ranges against the surface ----

namespace
{
// The count that stands for "everything from the first one on" in mip and depth ranges.
constexpr uint32_t kAll = 0xFFFFFFFF;

// FIRST..FIRST+COUNT within LIMIT; COUNT may be "all" where ALL_OK.
bool run_fits(uint32_t first, uint32_t count, uint32_t limit, bool all_ok)
{
    // With "all" only the start can be wrong, and it must name something that exists: with 5
    // levels, first 4 passes and first 5 does not.
    if (all_ok && count == kAll) {
        return first < limit;
    }
    // The sum is made in 64 bits, because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and
    // pass. With a limit of 5, first 2 and count 3 fit, count 4 does not. An empty run may start
    // at the limit itself.
    return (uint64_t)first + count <= limit;
}

// Bytes of one element of a buffer view of FORMAT on SURFACE.
uint32_t element_bytes(uint32_t format, const VMSVGA3DSurface *surface)
{
    // A view with the buffer format counts in structures, so the surface's stride is its element
    // size. A stride of zero counts as single bytes.
    if (format == SVGA3D_BUFFER) {
        return surface->buffer_byte_stride ? surface->buffer_byte_stride : 1;
    }
    // The table size is tested before the table is indexed. A format outside it, or one with no
    // block size, is counted in single bytes.
    return format < std::size(svga3d_surface_descs) && svga3d_surface_descs[format].bytes_per_block
               ? svga3d_surface_descs[format].bytes_per_block
               : 1;
}

// Compares the end of the range in bytes with the surface's first mip: with a 16-byte element,
// first 4 and count 12 end at byte 256, which just fits a buffer of 256 bytes. The caller must
// have checked that mips is set.
bool buffer_fits(uint32_t format, uint32_t first, uint32_t count, const VMSVGA3DSurface *surface)
{
    uint64_t bytes = surface->mips[0].data_size;
    uint64_t end = ((uint64_t)first + count) * element_bytes(format, surface);
    return end <= bytes;
}

uint32_t depth_of_mip(const VMSVGA3DSurface *surface, uint32_t mip)
{
    uint32_t depth = surface->mips[0].size.depth;
    // Depth halves per level and stops at 1: a depth of 16 is 4 at mip 2 and 1 at mip 5. Shifting
    // a 32-bit value by 32 or more is undefined in C++, hence the test on mip.
    return std::max(1u, mip < 32 ? depth >> mip : 0);
}

// What a texture view asks of its surface, in one shape for all view kinds, so that a single check
// serves them.
struct TexRange {
    uint32_t mip, mips;
    uint32_t first_slice, slices;
    // mips_all_ok is set for shader-resource views alone, the other kinds naming exactly one mip.
    // slices_checked is off where the description leaves the slices out, so unused entry values
    // cannot cause a refusal.
    bool mips_all_ok, slices_checked;
};

bool texture_fits(const TexRange &r, const VMSVGA3DSurface *surface)
{
    // The first face's level count is taken to hold for all faces and slices.
    uint32_t levels = surface->face[0].numMipLevels;
    // Slices never accept "all": a count of 0xFFFFFFFF is treated as a number and exceeds any real
    // array size.
    return run_fits(r.mip, r.mips, levels, r.mips_all_ok) &&
           (!r.slices_checked || run_fits(r.first_slice, r.slices, surface->array_elements, false));
}
} // namespace

// The kind decides which entry type the untyped pointer is cast to, and nothing verifies it, so
// the caller must pass an entry of the matching type. The cases follow the description builders
// above; a change to the fields used there needs the same change here.
bool vmsvga3d_dx_view_fits_surface(VMSVGA3DDxvkViewKind kind, const void *entry,
                                   const VMSVGA3DSurface *surface)
{
    // The helpers read the first mip without testing it, so a surface with no mips is refused
    // before any of them runs.
    if (!entry || !surface || !surface->mips || !surface->mip_count) {
        return false;
    }
    bool array = surface->array_elements >= 2;
    switch (kind) {
    case VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE: {
        const auto *e = static_cast<const SVGACOTableDXSRViewEntry *>(entry);
        const auto &t = e->desc.tex;
        switch (e->resourceDimension) {
        case SVGA3D_RESOURCE_BUFFER:
            return buffer_fits(e->format, e->desc.buffer.firstElement, e->desc.buffer.numElements,
                               surface);
        case SVGA3D_RESOURCE_BUFFEREX:
            return buffer_fits(e->format, e->desc.bufferex.firstElement,
                               e->desc.bufferex.numElements, surface);
        case SVGA3D_RESOURCE_TEXTURECUBE: {
            // Slices count only above 6 faces, because the plain cube form does not name any.
            bool cube_array = surface->array_elements > 6;
            // The face count is rounded down to whole cubes, as the description does: 13 faces are
            // checked as 12, the range the view will really cover.
            return texture_fits({t.mostDetailedMip, t.mipLevels, t.firstArraySlice,
                                 t.arraySize / 6 * 6, true, cube_array},
                                surface);
        }
        default:
            // A multisample view carries no mip count, so 1 is checked in place of the entry's
            // value, which might otherwise refuse a usable view.
            return texture_fits({t.mostDetailedMip,
                                 surface->multisample_count >= 2 ? 1 : t.mipLevels,
                                 t.firstArraySlice, t.arraySize, true, array},
                                surface);
        }
    }
    case VMSVGA3D_DXVK_VIEW_RENDER_TARGET: {
        const auto *e = static_cast<const SVGACOTableDXRTViewEntry *>(entry);
        switch (e->resourceDimension) {
        case SVGA3D_RESOURCE_BUFFER:
            return buffer_fits(e->format, e->desc.buffer.firstElement, e->desc.buffer.numElements,
                               surface);
        case SVGA3D_RESOURCE_TEXTURE3D: {
            const auto &w = e->desc.tex3D;
            // The mip is checked first, and the depth limit is then taken at that mip: with a
            // depth of 16, mip 1 has 8 slices, so first 6 with size 2 fits and size 3 does not.
            return texture_fits({w.mipSlice, 1, 0, 0, false, false}, surface) &&
                   run_fits(w.firstW, w.wSize, depth_of_mip(surface, w.mipSlice), true);
        }
        case SVGA3D_RESOURCE_TEXTURECUBE:
            // Checks the six faces from slice 0 that the description will name, so a surface with
            // fewer than 6 elements is refused whatever the entry says.
            return texture_fits({e->desc.tex.mipSlice, 1, 0, 6, false, true}, surface);
        default:
            return texture_fits({e->desc.tex.mipSlice, 1, e->desc.tex.firstArraySlice,
                                 e->desc.tex.arraySize, false, array},
                                surface);
        }
    }
    case VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL: {
        const auto *e = static_cast<const SVGACOTableDXDSViewEntry *>(entry);
        return texture_fits({e->mipSlice, 1, e->firstArraySlice, e->arraySize, false, array},
                            surface);
    }
    case VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS: {
        const auto *e = static_cast<const SVGACOTableDXUAViewEntry *>(entry);
        switch (e->resourceDimension) {
        case SVGA3D_RESOURCE_BUFFER:
            return buffer_fits(e->format, e->desc.buffer.firstElement, e->desc.buffer.numElements,
                               surface);
        case SVGA3D_RESOURCE_TEXTURE3D: {
            const auto &w = e->desc.tex3D;
            return texture_fits({w.mipSlice, 1, 0, 0, false, false}, surface) &&
                   run_fits(w.firstW, w.wSize, depth_of_mip(surface, w.mipSlice), true);
        }
        default:
            return texture_fits({e->desc.tex.mipSlice, 1, e->desc.tex.firstArraySlice,
                                 e->desc.tex.arraySize, false, array},
                                surface);
        }
    }
    }
    // Reached only for a kind outside the four handled above.
    return false;
}

// ---- Realisation ----

namespace
{
// Creates the host resource together with its first contents. The subresource array is needed just
// for the call and is released on success and failure alike.
bool surface_resource_create(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                             const VMSVGA3DD3D10ResourcePlan *plan)
{
    VMSVGA3DDxvkSubresourceData *data = nullptr;
    uint32_t count = 0;
    if (!vmsvga3d_d3d10_initial_subresources_live(surface, &plan->primary, &data, &count)) {
        return false;
    }
    bool ok = vmsvga3d_dxvk_d3d11_surface_materialize(s->dxvk, surface->dxvk_surface,
                                                      &plan->primary, data, count);
    g_free(data);
    return ok;
}

bool renderer_ready(const vmsvga_state_s *s)
{
    // The pointers are tested before the calls that use them. view_surface relies on this for its
    // own null check of the device state.
    return s && s->svga3d && s->dxvk && vmsvga3d_dxvk_ready(s->dxvk) &&
           vmsvga3d_dxvk_d3d11_ready(s->dxvk);
}

// A depth-stencil surface the guest defined only in its surface object
// table, rebuilt from that entry.
VMSVGA3DSurface *dsv_surface_recover(vmsvga_state_s *s, uint32_t sid)
{
    SVGAOTableSurfaceEntry e;
    // Besides refusing an empty entry, the limits bound the work that guest values can cause: at
    // most 2048 * 16 = 32768 sizes are allocated below.
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_SURFACE, sid, sizeof(e), &e, sizeof(e)) ||
        e.format == 0 || e.numMipLevels == 0 || e.numMipLevels > 16 || e.arraySize > 2048) {
        return nullptr;
    }
    // The upper word is widened before it is shifted, since shifting a 32-bit value by 32 is
    // undefined.
    SVGA3dSurfaceAllFlags flags = (SVGA3dSurfaceAllFlags)e.surface2Flags << 32 | e.surface1Flags;
    bool cube = e.surface1Flags & 1;
    // A cube needs whole sets of six faces. An array size of 0 passes this test and becomes 6 just
    // below, or 1 for a surface that is not a cube.
    if (cube && e.arraySize % 6) {
        return nullptr;
    }
    uint32_t arrays = e.arraySize ? e.arraySize : cube ? 6 : 1;
    uint32_t count = arrays * e.numMipLevels;
    // This allocator returns null when memory runs out, where g_new would abort the whole process.
    SVGA3dSize *sizes = g_try_new(SVGA3dSize, count);
    if (!sizes) {
        return nullptr;
    }
    auto shifted = [](uint32_t v, uint32_t m) { return std::max(1u, m < 32 ? v >> m : 0); };
    for (uint32_t a = 0; a < arrays; a++) {
        for (uint32_t m = 0; m < e.numMipLevels; m++) {
            // Sizes are laid out slice by slice, each with its full mip chain: with 3 mips, slice
            // 1 and mip 2 go to index 5. Each dimension stops at 1, so 64x16x1 is 8x2x1 at mip 3
            // and 2x1x1 at mip 5.
            sizes[a * e.numMipLevels + m] = {shifted(e.size.width, m), shifted(e.size.height, m),
                                             shifted(e.size.depth, m)};
        }
    }
    SVGA3dSurfaceFace face[SVGA3D_MAX_SURFACE_FACES] = {};
    for (uint32_t f = 0; f < SVGA3D_MAX_SURFACE_FACES; f++) {
        // A cube has the mip chain on every face; any other surface has it on face 0 only, and
        // zero levels on the rest.
        face[f].numMipLevels = f == 0 || cube ? e.numMipLevels : 0;
    }
    bool small_limit =
        s->svga3d_capable && !s->svga3d_dx_capable && s->vgpu_generation != VMSVGA_VGPU_9;
    VMSVGA3DSurface *surface = vmsvga3d_surface_prepare(
        s, sid, flags, e.format, face, e.multisampleCount, e.multisamplePattern, e.autogenFilter,
        arrays, sizes, count, true, small_limit ? 0x20000000 : 0x40000000);
    // Freed before the result is looked at, so that both outcomes release it.
    g_free(sizes);
    if (surface) {
        // These two values are not among the arguments above and are filled in before the surface
        // is committed. The stride is what element_bytes later uses.
        surface->multisample_quality = e.qualityLevel;
        surface->buffer_byte_stride = e.bufferByteStride;
        vmsvga3d_surface_commit(s, surface);
    }
    vmsvga_trace_line("VMVGA-DX-SURFACE-RECOVER sid=%u format=%u flags=0x%016llx mips=%u "
                      "arrays=%u size=%ux%ux%u result=%s\n",
                      sid, e.format, (unsigned long long)flags, e.numMipLevels, arrays,
                      e.size.width, e.size.height, e.size.depth, surface ? "OK" : "FAIL");
    return surface;
}

bool resource_create(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                     const VMSVGA3DD3D10ResourcePlan &plan)
{
    return surface_resource_create(s, surface, &plan);
}

} // namespace

bool vmsvga3d_d3d10_resource_create_live(vmsvga_state_s *s, VMSVGA3DSurface *surface,
                                         const VMSVGA3DD3D10ResourcePlan *plan)
{
    return surface && plan && resource_create(s, surface, *plan);
}

namespace
{
// Ties a host view kind to the object table holding its entries. The two must agree with the entry
// type whose address and size the caller passes.
struct ViewKindTraits {
    VMSVGA3DDxvkViewKind kind;
    uint32_t cotable;
};

// The surface behind view VIEW_ID of KIND, its resource made (or found);
// the entry is copied into ENTRY (ENTRY_SIZE bytes).
VMSVGA3DSurface *view_surface(vmsvga_state_s *s, uint32_t cid, uint32_t view_id,
                              const ViewKindTraits &k, void *entry, size_t entry_size, bool *reused)
{
    *reused = false;
    if (!renderer_ready(s)) {
        return nullptr;
    }
    // Fetched on each call, so the entry as it stands now decides which surface is meant, even
    // when the host view already exists.
    const void *table_entry = vmsvga3d_dx_cotable_entry_ptr(s, cid, k.cotable, view_id);
    if (!table_entry) {
        return nullptr;
    }
    // The checks below and the caller's description all work from this copy and so see the same
    // values. entry_size must be the size of the table's own entry type.
    memcpy(entry, table_entry, entry_size);
    uint32_t sid, dimension;
    // Read by byte offset so that one function serves all four entry types. This needs the surface
    // id at byte 0 and the resource dimension at byte 8 in each of them.
    memcpy(&sid, entry, sizeof(sid));
    memcpy(&dimension, static_cast<const uint8_t *>(entry) + 8, sizeof(dimension));
    if (sid > kMaxSid) {
        return nullptr;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[sid];
    // Only depth-stencil views get this second chance; for the other kinds an unknown surface id
    // is a failure.
    if (!surface && k.kind == VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL) {
        surface = dsv_surface_recover(s, sid);
    }
    if (!surface || !surface->dxvk_surface) {
        return nullptr;
    }
    VMSVGA3DDxvkSurface *host = surface->dxvk_surface;
    // Remembered from before any creation, since it decides below whether the resource still has
    // to be made.
    bool resident = host->d3d11_resident;
    if (resident) {
        // The handoff comes before the lookup, so it runs each time a resident surface's view is
        // asked for, and its failure fails even a view that exists already.
        if (!vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, surface)) {
            return nullptr;
        }
        if (vmsvga3d_dx_view_reuse(s->dxvk, k.kind, cid, view_id, host)) {
            *reused = true;
            return surface;
        }
    }
    // A buffer and a texture need different resource plans. Depth-stencil views are never buffers,
    // and the extended buffer dimension counts only for shader resources.
    bool buffer =
        k.kind != VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL &&
        (dimension == SVGA3D_RESOURCE_BUFFER ||
         (k.kind == VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE && dimension == SVGA3D_RESOURCE_BUFFEREX));
    VMSVGA3DD3D10ResourcePlan plan;
    if (!vmsvga3d_dx_resource_plan_live(s, surface,
                                        buffer ? VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER
                                               : VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE,
                                        &plan)) {
        return nullptr;
    }
    // For a surface not yet resident the handoff must come first, because creating the resource
    // takes its initial contents from the surface.
    if (!resident && (!vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, surface) ||
                      !resource_create(s, surface, plan))) {
        return nullptr;
    }
    // Asked again now that the resource exists; for a surface that was not resident this is the
    // first lookup.
    if (vmsvga3d_dx_view_reuse(s->dxvk, k.kind, cid, view_id, host)) {
        *reused = true;
        return surface;
    }
    // Reached only when a new view has to be made. The range is checked here, before the caller
    // turns the entry into a description for the host.
    if (!vmsvga3d_dx_view_fits_surface(k.kind, entry, surface)) {
        vmsvga_trace_line("VMVGA-DX-VIEW-RANGE kind=%u cid=%u id=%u sid=%u result=REJECT\n",
                          (unsigned)k.kind, cid, view_id, sid);
        return nullptr;
    }
    return surface;
}

// Levels 10_0 and 10_1 are accepted without asking the device; the render-target and depth-stencil
// functions check any higher level with vmsvga3d_dx_level_supported.
bool level_10(VMSVGA3DD3D10Level level)
{
    return level == VMSVGA3D_D3D10_LEVEL_10_0 || level == VMSVGA3D_D3D10_LEVEL_10_1;
}
} // namespace

// Looks for an existing host view by passing no description. False is an ordinary answer here:
// callers go on to build a description and call the same host function with it.
bool vmsvga3d_dx_view_reuse(VMSVGA3DDxvk *renderer, VMSVGA3DDxvkViewKind kind, uint32_t cid,
                            uint32_t view_id, VMSVGA3DDxvkSurface *host)
{
    switch (kind) {
    case VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE:
        return vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(renderer, cid, view_id, host,
                                                               nullptr);
    case VMSVGA3D_DXVK_VIEW_RENDER_TARGET:
        return vmsvga3d_dxvk_d3d11_render_target_view_ensure(renderer, cid, view_id, host, nullptr);
    case VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL:
        return vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(renderer, cid, view_id, host, nullptr);
    case VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS:
        return vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(renderer, cid, view_id, host,
                                                                nullptr);
    }
    return false;
}

bool vmsvga3d_d3d10_rtv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id)
{
    // An unbound slot counts as success with nothing to do, so callers can pass their slots
    // without filtering them.
    if (view_id == SVGA3D_INVALID_ID) {
        return true;
    }
    SVGACOTableDXRTViewEntry entry;
    bool reused;
    VMSVGA3DSurface *surface =
        view_surface(s, cid, view_id, {VMSVGA3D_DXVK_VIEW_RENDER_TARGET, SVGA_COTABLE_RTVIEW},
                     &entry, sizeof(entry), &reused);
    if (!surface || reused) {
        // The pointer converts to bool: false when no surface was found, true when the view exists
        // already and needs no description.
        return surface;
    }
    VMSVGA3DD3D10RTVDesc desc;
    VMSVGA3DD3D10Level level =
        vmsvga3d_d3d10_rtv_desc(&entry, surface->array_elements, surface->multisample_count, &desc);
    // A level above 10.x must be a real one and supported by the device. Testing it before the
    // host call means that a rejected description is never used.
    return (level_10(level) || (level && vmsvga3d_dx_level_supported(s, level))) &&
           vmsvga3d_dxvk_d3d11_render_target_view_ensure(s->dxvk, cid, view_id,
                                                         surface->dxvk_surface, &desc);
}

bool vmsvga3d_d3d10_dsv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id)
{
    if (view_id == SVGA3D_INVALID_ID) {
        return true;
    }
    SVGACOTableDXDSViewEntry entry;
    bool reused;
    VMSVGA3DSurface *surface =
        view_surface(s, cid, view_id, {VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, SVGA_COTABLE_DSVIEW},
                     &entry, sizeof(entry), &reused);
    if (!surface || reused) {
        return surface;
    }
    VMSVGA3DD3D10DSVDesc desc;
    VMSVGA3DD3D10Level level =
        vmsvga3d_d3d10_dsv_desc(&entry, surface->array_elements, surface->multisample_count, &desc);
    return (level_10(level) || (level && vmsvga3d_dx_level_supported(s, level))) &&
           vmsvga3d_dxvk_d3d11_depth_stencil_view_ensure(s->dxvk, cid, view_id,
                                                         surface->dxvk_surface, &desc);
}

bool vmsvga3d_d3d10_srv_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t view_id)
{
    if (view_id == SVGA3D_INVALID_ID) {
        return true;
    }
    SVGACOTableDXSRViewEntry entry;
    bool reused;
    VMSVGA3DSurface *surface =
        view_surface(s, cid, view_id, {VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, SVGA_COTABLE_SRVIEW},
                     &entry, sizeof(entry), &reused);
    if (!surface || reused) {
        return surface;
    }
    VMSVGA3DD3D11SRVDesc desc;
    // A vgpu11 device uses the full description. Older generations accept 10.x levels only, so an
    // extended buffer view fails there, and the result is widened because the host call takes the
    // vgpu11 form.
    if (s->vgpu_generation == VMSVGA_VGPU_11) {
        if (!vmsvga3d_d3d11_srv_desc(&entry, surface->array_elements, surface->multisample_count,
                                     &desc)) {
            return false;
        }
    } else {
        VMSVGA3DD3D10SRVDesc base;
        if (!level_10(vmsvga3d_d3d10_srv_desc(&entry, surface->array_elements,
                                              surface->multisample_count, &base))) {
            return false;
        }
        srv_desc_widen(base, &desc);
    }
    return vmsvga3d_dxvk_d3d11_shader_resource_view_ensure(s->dxvk, cid, view_id,
                                                           surface->dxvk_surface, &desc);
}

// Finds the surface for an unordered-access view and makes its resource if needed, leaving the
// view itself to vmsvga3d_d3d11_uav_ensure_live. The host surface and element count returned here
// are that function's inputs.
bool vmsvga3d_d3d11_uav_surface_live(vmsvga_state_s *s, const SVGACOTableDXUAViewEntry *entry,
                                     VMSVGA3DDxvkSurface **host, uint32_t *array_elements)
{
    if (!s || !s->svga3d || !entry || !host || !array_elements || entry->sid > kMaxSid) {
        return false;
    }
    VMSVGA3DSurface *surface = s->svga3d->surfaces[entry->sid];
    if (!surface || !surface->dxvk_surface) {
        return false;
    }
    // Checked before the resource is made, so a view with a bad range does not cause one to be
    // created.
    if (!vmsvga3d_dx_view_fits_surface(VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, entry, surface)) {
        return false;
    }
    if (surface->dxvk_surface->d3d11_resident) {
        *host = surface->dxvk_surface;
        *array_elements = surface->array_elements;
        // An element count of zero fails after both outputs have been set, so the caller must go
        // by the return value.
        return surface->array_elements != 0;
    }
    VMSVGA3DD3D10SurfaceInfo info;
    VMSVGA3DD3D10ResourcePlan plan;
    bool buffer = entry->resourceDimension == SVGA3D_RESOURCE_BUFFER;
    // Each step needs the one before it: the surface information feeds the plan, and the plan
    // feeds the creation. The outputs are written only after all three succeed.
    if (!vmsvga3d_d3d10_surface_info_live(surface, &info) ||
        !vmsvga3d_dx_resource_plan_info(s, &info,
                                        buffer ? VMSVGA3D_D3D10_RESOURCE_USE_GENERIC_BUFFER
                                               : VMSVGA3D_D3D10_RESOURCE_USE_TEXTURE,
                                        &plan) ||
        !resource_create(s, surface, plan)) {
        return false;
    }
    *host = surface->dxvk_surface;
    *array_elements = info.array_elements;
    return true;
}

// Does not check the view's range itself; vmsvga3d_d3d11_uav_surface_live does that, so it has to
// run first.
VMSVGA3DD3D11Level vmsvga3d_d3d11_uav_ensure_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                  uint32_t view_id, VMSVGA3DDxvkSurface *host,
                                                  const SVGACOTableDXUAViewEntry *entry,
                                                  uint32_t array_elements)
{
    // An existing view is reported as 11_0 without reading the entry, so the level returned can
    // differ from the one given when the view was made.
    if (vmsvga3d_dx_view_reuse(renderer, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid, view_id, host)) {
        return VMSVGA3D_D3D11_LEVEL_11_0;
    }
    VMSVGA3DD3D11UAVDesc desc;
    VMSVGA3DD3D11Level level = vmsvga3d_d3d11_uav_desc(entry, array_elements, &desc);
    // The level is tested first, so the host never receives a rejected description. A host failure
    // is reported in the same way as an unusable entry.
    if (level == kReject11 ||
        !vmsvga3d_dxvk_d3d11_unordered_access_view_ensure(renderer, cid, view_id, host, &desc)) {
        return kReject11;
    }
    return level;
}
