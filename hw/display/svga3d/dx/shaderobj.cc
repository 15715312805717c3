// DX shader objects: the shader COTable entries (define, destroy, bind),
// the bind to guest memory that copies a shader's bytes out of its MOB
// (never past the MOB's end), parses and rewrites them and hands the
// parsed shader to the renderer's record, the set-shader plan and the
// shader-type-to-stage map. The shader becomes host code at draw time.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"
#include "util/log.h"

#include <glib.h>

namespace
{
// A define that names fewer bytes than this is refused, so an entry filled by define never has
// size zero. Size zero is what destroy leaves behind.
constexpr uint32_t kMinShaderBytes = 8;

// Types 1 to 3 give level 10_0 and types 4 to 6 give 11_0. Type 0 and everything above 6 give
// INVALID, which callers test as false, so that value has to stay zero.
VMSVGA3DD3D10Level type_level(uint32_t type)
{
    if (type >= 1 && type <= 3) {
        return VMSVGA3D_D3D10_LEVEL_10_0;
    }
    return type >= 4 && type <= 6 ? VMSVGA3D_D3D10_LEVEL_11_0 : VMSVGA3D_D3D10_LEVEL_INVALID;
}
} // namespace

// Every check comes before the first write, so a refused define leaves the entry as it was. The
// result is the level of the type itself: type 2 returns 10_0, type 5 returns 11_0.
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_define_entry(const SVGA3dCmdDXDefineShader *cmd,
                                                      SVGACOTableDXShaderEntry *entry)
{
    if (!cmd || !entry || cmd->sizeInBytes < kMinShaderBytes || !type_level(cmd->type)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    entry->type = cmd->type;
    entry->sizeInBytes = cmd->sizeInBytes;
    entry->offsetInBytes = 0;
    // A defined shader has no bytes yet; they are found only once a bind gives the entry a MOB.
    entry->mobid = SVGA3D_INVALID_ID;
    return type_level(cmd->type);
}

// Accepts the same types, but any valid one returns 11_0, even types 1 to 3.
VMSVGA3DD3D11Level vmsvga3d_d3d11_shader_define_entry(const SVGA3dCmdDXDefineShader *cmd,
                                                      SVGACOTableDXShaderEntry *entry)
{
    return vmsvga3d_d3d10_shader_define_entry(cmd, entry) ? VMSVGA3D_D3D11_LEVEL_11_0
                                                          : VMSVGA3D_D3D11_LEVEL_INVALID;
}

// Type 0 lies outside the valid range, and the zero size makes a later live bind fail before
// anything is parsed.
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_destroy_entry(SVGACOTableDXShaderEntry *entry)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    entry->type = entry->sizeInBytes = entry->offsetInBytes = 0;
    entry->mobid = SVGA3D_INVALID_ID;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Records the binding without comparing the offset to the MOB; the live bind does that afterwards.
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_bind_entry(SVGACOTableDXShaderEntry *entry, uint32_t mobid,
                                                    uint32_t offset)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    entry->offsetInBytes = offset;
    entry->mobid = mobid;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// The entry is updated first and keeps the new binding even when a later step fails. True means
// unbound, or accepted by the host.
bool vmsvga3d_d3d10_shader_bind_live(vmsvga_state_s *s, const SVGA3dCmdDXBindShader *cmd)
{
    if (!s || !cmd) {
        return false;
    }
    auto *entry = static_cast<SVGACOTableDXShaderEntry *>(
        vmsvga3d_dx_cotable_entry_ptr(s, cmd->cid, SVGA_COTABLE_DXSHADER, cmd->shid));
    if (!entry) {
        return false;
    }
    VMSVGA3DMob *mob =
        s->svga3d && cmd->mobid != SVGA3D_INVALID_ID ? vmsvga3d_mob_get(s, cmd->mobid) : nullptr;
    if (!mob) {
        // Binding to no MOB, or to one that does not exist, unbinds.
        vmsvga3d_d3d10_shader_bind_entry(entry, SVGA3D_INVALID_ID, cmd->offsetInBytes);
        // This path makes no host call and marks nothing dirty.
        return true;
    }
    vmsvga3d_d3d10_shader_bind_entry(entry, cmd->mobid, cmd->offsetInBytes);
    uint32_t size = entry->sizeInBytes, type = entry->type;
    uint64_t mob_size = mob->gbo.size;
    // The offset is tested first so that the subtraction cannot wrap. In a MOB of 4096 bytes at
    // offset 4000, 96 bytes fit and 100 are refused.
    if (cmd->offsetInBytes >= mob_size || mob_size - cmd->offsetInBytes < size) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX shader %u of %u bytes at %u past the end of MOB %u (%llu bytes)\n",
                      cmd->shid, size, cmd->offsetInBytes, cmd->mobid,
                      (unsigned long long)mob_size);
        return false;
    }
    // A size of zero gives null and so takes the same exit as a failed allocation.
    void *bytes = size ? g_try_malloc(size) : nullptr;
    VMSVGA3DGBOCursor cursor;
    if (!bytes || !vmsvga3d_gbo_transfer_cursor(s, &mob->gbo, &cursor, cmd->offsetInBytes, nullptr,
                                                bytes, size, false)) {
        g_free(bytes);
        return false;
    }
    // Runs before the parse, so a shader that the parse refuses is dumped too.
    vmsvga3d_dx_shader_dump(s, cmd->cid, cmd->shid, type, bytes, size);
    auto *info = new (std::nothrow) VMSVGA3DD3D10ShaderInfo();
    bool ok = false;
    if (info) {
        ShaderError err;
        uint32_t level = vmsvga3d_d3d10_shader_parse(bytes, size, info, &err);
        // Levels 1 and 2 pass on every adapter, and any other nonzero level needs VMSVGA_VGPU_11.
        bool accepted =
            level == 1 || level == 2 || (level != 0 && s->vgpu_generation == VMSVGA_VGPU_11);
        if (!level) {
            zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX shader %u refused: %s at token %u\n",
                          cmd->shid, shader_refusal_name(err.reason), err.offset);
        } else if (!accepted) {
            zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX shader %u needs a vgpu11 adapter\n",
                          cmd->shid);
        }
        // A refused shader never reaches the host. The info is released below whatever the host
        // answers, so the host side must not keep the pointer after the call.
        ok = accepted &&
             vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(shader_bind_info), s->dxvk, cmd->cid, cmd->shid,
                                   type, (const VMSVGA3DD3D10ShaderInfo *)info);
        if (ok) {
            vmsvga3d_d3d10_bound_shader_dirty_live(s, cmd->cid, cmd->shid);
            // Type 1 is the vertex stage, whose input signature the input layouts depend on.
            if (type == 1) {
                vmsvga3d_d3d10_input_layout_dependency_invalidate_live(s, cmd->cid);
            }
        }
        vmsvga3d_d3d10_shader_release(info);
        delete info;
    }
    g_free(bytes);
    return ok;
}

// Only types 1 to 3 are planned here. With 6 entries, id 5 of type 3 gives stage 2, and id 6 is
// refused with the plan untouched. SVGA3D_INVALID_ID passes as an unbind.
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_set_plan(uint32_t shader_id, uint32_t shader_type,
                                                  uint32_t entry_count,
                                                  VMSVGA3DD3D10ShaderSetPlan *plan)
{
    if (!plan || shader_type < 1 || shader_type > 3 ||
        (shader_id != SVGA3D_INVALID_ID && shader_id >= entry_count)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    bool bind = shader_id != SVGA3D_INVALID_ID;
    plan->stage_index = shader_type - 1;
    plan->shader_id = shader_id;
    plan->shadow_update = true;
    plan->unbind = !bind;
    // The flags about creation stay false for an unbind, since there is no shader to create.
    plan->create_if_missing_at_draw = bind;
    plan->patch_pixel_resources_on_create = bind && shader_type == 2;
    plan->update_vs_input_signature_on_create = bind && shader_type == 1;
    plan->match_signatures_on_create = bind;
    plan->stream_output_affects_geometry_creation = bind && shader_type == 3;
    plan->bind_every_draw = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Writes the stage only for a valid type, so type 6 gives stage 5. Without a place to store it the
// result is INVALID, whatever the type.
VMSVGA3DD3D10Level vmsvga3d_d3d10_shader_stage(uint32_t shader_type, uint32_t *stage_index)
{
    VMSVGA3DD3D10Level level = type_level(shader_type);
    if (level && stage_index) {
        *stage_index = shader_type - 1;
    }
    return stage_index ? level : VMSVGA3D_D3D10_LEVEL_INVALID;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_shader_stage(uint32_t shader_type, uint32_t *stage_index)
{
    return vmsvga3d_d3d10_shader_stage(shader_type, stage_index) ? VMSVGA3D_D3D11_LEVEL_11_0
                                                                 : VMSVGA3D_D3D11_LEVEL_INVALID;
}
