// Constant buffers of DX contexts: a guest binding (surface, offset, size)
// of a stage's slot becomes a host buffer holding a copy of the range,
// rounded up to 256 bytes with zeroes and at most 64 KiB, made when the
// guest binds it, rewritten when the guest writes the surface, and bound
// at the next draw through each stage's pending slot range. The host has
// 14 slots per stage: slots 14 and 15 take buffers but are never bound.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint32_t kBindConstantBuffer = 4;
// Tested by the refresh at the end, which passes over surfaces without this bit instead of walking
// every context for them.
constexpr uint64_t kSurfaceBoundAsConstantBuffer = 1ull << 22;

// Whether a binding of OFFSET and COPY bytes lies inside an image of BYTES.
bool range_fits(uint64_t offset, uint64_t copy, uint64_t bytes)
{
    // OFFSET is compared first so that the subtraction cannot wrap.
    return offset <= bytes && bytes - offset >= copy;
}

// The common part of both generations' plans: false refuses.
template <typename Plan>
bool fill_plan(Plan *plan, uint32_t slot, uint32_t type, uint32_t types, uint32_t sid,
               uint32_t offset, uint32_t size, bool has_images, uint64_t image_bytes,
               bool image_has_data)
{
    // TYPES is the highest type allowed, inclusive: 3 for the 10 plan and 6 for the 11 plan. This
    // is the one refusal that leaves *PLAN untouched.
    if (!plan || slot >= SVGA3D_DX_MAX_CONSTBUFFERS || type < 1 || type > types) {
        return false;
    }
    *plan = {};
    // The guest's values are stored before its surface is looked at, so a plan refused below still
    // carries what the shadow needs.
    plan->stage_index = type - 1;
    plan->slot = slot;
    plan->sid = sid;
    plan->offset_in_bytes = offset;
    plan->size_in_bytes = size;
    plan->shadow_update = true;
    // Unbinding needs no image. The sizes stay 0 and create_buffer stays false.
    if (sid == SVGA3D_INVALID_ID) {
        plan->unbind = true;
        return true;
    }
    uint32_t host_size, copy_size;
    vmsvga3d_dx_constant_buffer_sizes(size, &host_size, &copy_size);
    plan->backend_buffer_size = host_size;
    plan->backend_copy_size = copy_size;
    // Only the bytes to be copied must lie in the image, not the rounded size: 100 bytes at offset
    // 0 fit a 100-byte image although the host buffer has 256. A size of 0 on a real surface still
    // needs an image with data and an offset inside it.
    if (!has_images || !image_has_data || !range_fits(offset, copy_size, image_bytes)) {
        return false;
    }
    plan->has_initial_data = true;
    plan->initial_data_offset = offset;
    // A size of 0 is accepted without a buffer; the live functions then destroy the slot's buffer.
    plan->create_buffer = size != 0;
    return true;
}

// A host-size block holding COPY bytes of DATA followed by zeroes (null:
// no memory); the caller frees it.
uint8_t *padded_block(const uint8_t *data, uint32_t copy, uint32_t size)
{
    // The try variant returns null where g_malloc0 would abort the process. The block comes
    // zeroed, so only the head has to be written. SIZE must be at least COPY.
    auto *block = static_cast<uint8_t *>(g_try_malloc0(size));
    if (block) {
        memcpy(block, data, copy);
    }
    return block;
}

// Widens the stage's pending range to take in SLOT. There is one range per stage, so slots lying
// between two marked ones become pending too: with slot 2 pending, marking slot 5 gives start 2
// and count 4.
void mark_pending(VMSVGA3DDXContext *c, uint32_t stage, uint32_t slot)
{
    uint32_t &start = c->constant_buffer_start_slot[stage];
    uint32_t &count = c->constant_buffer_num_buffers[stage];
    // A count of 0 means nothing is pending, and the old start is then meaningless and must not
    // take part in the minimum.
    if (!count) {
        start = slot;
        count = 1;
        return;
    }
    // The end is taken before start is lowered, or the old range would lose its tail. With start 5
    // and count 2, marking slot 3 gives end 7, start 3 and count 4.
    uint32_t end = std::max(start + count, slot + 1);
    start = std::min(start, slot);
    count = end - start;
}

const VMSVGA3DSurfaceImage *first_image(const VMSVGA3DSurface *surface)
{
    // Null covers no surface, no image array and an empty one. The image's data may still be null,
    // which callers test themselves.
    return surface && surface->mips && surface->mip_count ? &surface->mips[0] : nullptr;
}
} // namespace

void vmsvga3d_dx_constant_buffer_sizes(uint32_t size, uint32_t *host_size, uint32_t *copy_size)
{
    // Computed in 64 bits, as a guest size near 4 GiB would wrap when the alignment is added. A
    // size of 100 gives 256 host and 100 copied bytes, 70000 gives 65536 for both, and 0 gives 0
    // for both.
    uint64_t rounded =
        ((uint64_t)size + VMSVGA3D_DX_CB_ALIGN - 1) / VMSVGA3D_DX_CB_ALIGN * VMSVGA3D_DX_CB_ALIGN;
    *host_size = (uint32_t)std::min<uint64_t>(rounded, VMSVGA3D_DX_CB_MAX_BYTES);
    *copy_size = std::min(size, *host_size);
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_constant_buffer_plan(uint32_t slot, uint32_t shader_type,
                                                       uint32_t sid, uint32_t offset, uint32_t size,
                                                       bool has_images, uint64_t image_bytes,
                                                       bool image_has_data,
                                                       VMSVGA3DD3D10ConstantBufferPlan *plan)
{
    // INVALID does not mean an empty plan: when the surface or range was at fault, the slot, sid,
    // offset and size are filled in.
    if (!fill_plan(plan, slot, shader_type, 3, sid, offset, size, has_images, image_bytes,
                   image_has_data)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    plan->replace_only_on_create_success = true;
    plan->preserve_old_buffer_on_create_failure = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    // For an unbind or a size of 0 the description stays zeroed, with valid false.
    if (plan->create_buffer) {
        VMSVGA3DD3D10CreateDesc &d = plan->create_desc;
        d.valid = true;
        d.resource_dimension = 1;
        // The rounded size, not the guest's.
        d.byte_width = plan->backend_buffer_size;
        d.bind_flags = kBindConstantBuffer;
        d.initial_subresource_count = 1;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_constant_buffer_plan(uint32_t slot, uint32_t shader_type,
                                                       uint32_t sid, uint32_t offset, uint32_t size,
                                                       bool has_images, uint64_t image_bytes,
                                                       bool image_has_data,
                                                       VMSVGA3DD3D11ConstantBufferPlan *plan)
{
    if (!fill_plan(plan, slot, shader_type, 6, sid, offset, size, has_images, image_bytes,
                   image_has_data)) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    // Kept beside stage_index because the live function checks the two against each other.
    plan->shader_type = shader_type;
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

bool vmsvga3d_d3d10_constant_buffer_live(vmsvga_state_s *s, uint32_t cid,
                                         const VMSVGA3DD3D10ConstantBufferPlan *plan,
                                         const VMSVGA3DSurface *surface)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    // Stages 0 to 2 only, matching the three types the 10 plan accepts.
    if (!c || !plan || plan->stage_index > 2 || plan->slot >= SVGA3D_DX_MAX_CONSTBUFFERS) {
        return false;
    }
    VMSVGA3DDxvk *r = s->dxvk;
    // A binding of size 0 has no host buffer, so it is treated like an unbind.
    if (plan->unbind || plan->backend_buffer_size == 0) {
        return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(constant_buffer_destroy), r, cid,
                                     plan->stage_index, plan->slot);
    }
    const VMSVGA3DSurfaceImage *image = first_image(surface);
    // The range is checked again because the image comes as a separate argument, and nothing ties
    // it to the image size the plan was made with.
    if (!plan->create_buffer || !plan->has_initial_data || !image || !image->data ||
        !range_fits(plan->offset_in_bytes, plan->backend_copy_size, image->data_size)) {
        return false;
    }
    const uint8_t *data = image->data + plan->offset_in_bytes;
    uint8_t *block = nullptr;
    // The host call is given the full buffer size to read, which would run past the bound range
    // when that is shorter. A range of 100 bytes is copied into a 256-byte block with 156 zeroes;
    // a range that already fills the buffer is passed straight from the image.
    if (plan->backend_copy_size < plan->backend_buffer_size) {
        block = padded_block(data, plan->backend_copy_size, plan->backend_buffer_size);
        if (!block) {
            return false;
        }
        data = block;
    }
    bool ok =
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(constant_buffer_define), r, cid, plan->stage_index,
                              plan->slot, (const void *)data, plan->backend_buffer_size);
    // Freed whether or not the call succeeded; g_free accepts the null left when no block was
    // needed.
    g_free(block);
    if (ok) {
        // Only a buffer that was really defined becomes pending; after a failure the range stays
        // as it was.
        mark_pending(c, plan->stage_index, plan->slot);
    }
    return ok;
}

bool vmsvga3d_d3d11_constant_buffer_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                         const VMSVGA3DD3D11ConstantBufferPlan *plan,
                                         const void *image_data, uint64_t image_bytes)
{
    // shadow_update is set by fill_plan, so the test turns away a cleared plan that was never
    // filled. The type is bounded before 1 is subtracted from it.
    if (!plan || !plan->shadow_update || plan->slot >= SVGA3D_DX_MAX_CONSTBUFFERS ||
        plan->shader_type < 1 || plan->shader_type > 6 ||
        plan->stage_index != plan->shader_type - 1) {
        return false;
    }
    if (plan->unbind || plan->backend_buffer_size == 0) {
        return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(constant_buffer_destroy), renderer, cid,
                                     plan->stage_index, plan->slot);
    }
    // A plan that fill_plan refused for its surface or range has has_initial_data false and stops
    // here.
    if (!plan->create_buffer || !plan->has_initial_data || !image_data ||
        !range_fits(plan->offset_in_bytes, plan->backend_copy_size, image_bytes)) {
        return false;
    }
    const void *data = static_cast<const uint8_t *>(image_data) + plan->offset_in_bytes;
    // Both sizes are handed over, so no padded block is built here as in the 10 path. The slot is
    // not marked pending either: that is left to the caller.
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(constant_buffer_snapshot), renderer, cid,
                                 plan->stage_index, plan->slot, data, plan->backend_copy_size,
                                 plan->backend_buffer_size);
}

VMSVGA3DD3D11Level
vmsvga3d_d3d11_constant_buffer_offset_plan(const SVGA3dCmdDXSetConstantBufferOffset *cmd,
                                           uint32_t shader_type,
                                           VMSVGA3DD3D11ConstantBufferOffsetPlan *plan)
{
    // Only slot and type are judged here. Whether the offset lies inside the surface is decided
    // later by the snapshot plan, which has the binding and the image size.
    if (!cmd || !plan || cmd->slot >= SVGA3D_DX_MAX_CONSTBUFFERS || shader_type < 1 ||
        shader_type > 6) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    *plan = {shader_type, shader_type - 1, cmd->slot, cmd->offsetInBytes};
    return VMSVGA3D_D3D11_LEVEL_11_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_constant_buffer_offset_snapshot_plan(
    const VMSVGA3DD3D11ConstantBufferOffsetPlan *offset, const SVGA3dConstantBufferBinding *binding,
    bool has_images, uint64_t image_bytes, bool image_has_data,
    VMSVGA3DD3D11ConstantBufferPlan *plan)
{
    if (!offset || !binding) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    // Surface and size come from the existing binding and the offset from the command; the
    // binding's own offset is not read.
    return vmsvga3d_d3d11_constant_buffer_plan(offset->slot, offset->shader_type, binding->sid,
                                               offset->offset_in_bytes, binding->sizeInBytes,
                                               has_images, image_bytes, image_has_data, plan);
}

bool vmsvga3d_d3d11_constant_buffer_offset_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                                const VMSVGA3DD3D11ConstantBufferOffsetPlan *offset,
                                                const SVGA3dConstantBufferBinding *binding,
                                                const void *image_data, uint64_t image_bytes,
                                                bool has_images, bool has_data)
{
    VMSVGA3DD3D11ConstantBufferPlan plan;
    // The level is used as a truth value, which relies on INVALID being zero. The live call runs
    // only after the plan was accepted, so PLAN is filled by then.
    return vmsvga3d_d3d11_constant_buffer_offset_snapshot_plan(offset, binding, has_images,
                                                               image_bytes, has_data, &plan) &&
           vmsvga3d_d3d11_constant_buffer_live(renderer, cid, &plan, image_data, image_bytes);
}

bool vmsvga3d_d3d10_constant_buffer_offset_live(vmsvga_state_s *s, uint32_t cid,
                                                uint32_t shader_type,
                                                const SVGA3dCmdDXSetConstantBufferOffset *cmd)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !cmd || cmd->slot >= SVGA3D_DX_MAX_CONSTBUFFERS || shader_type < 1 ||
        shader_type > 6) {
        return false;
    }
    // A reference into the context's shadow, so writing to it changes the stored binding.
    SVGA3dConstantBufferBinding &binding =
        c->shadow.shaderState[shader_type - 1].constantBuffers[cmd->slot];
    // The stored id is bounded before it indexes the table. An unbound or out-of-range id gives a
    // null surface; the plans take the first as an unbind and refuse the second for having no
    // image.
    VMSVGA3DSurface *surface = binding.sid != SVGA3D_INVALID_ID && binding.sid <= 0x7FFF
                                   ? s->svga3d->surfaces[binding.sid]
                                   : nullptr;
    const VMSVGA3DSurfaceImage *image = first_image(surface);
    uint64_t bytes = image ? image->data_size : 0;
    bool has_data = image && image->data;
    // Generation 11 handles all six types on its own path; what follows it serves types 1 to 3
    // only.
    if (s->vgpu_generation == VMSVGA_VGPU_11) {
        VMSVGA3DD3D11ConstantBufferOffsetPlan offset_plan;
        if (!vmsvga3d_d3d11_constant_buffer_offset_plan(cmd, shader_type, &offset_plan)) {
            return false;
        }
        // Stored before the host is asked, so the shadow keeps the new offset even if the snapshot
        // fails.
        binding.offsetInBytes = offset_plan.offset_in_bytes;
        // The slot becomes pending only when the snapshot succeeded, since && stops at the first
        // failure.
        return vmsvga3d_d3d11_constant_buffer_offset_live(s->dxvk, cid, &offset_plan, &binding,
                                                          has_data ? image->data : nullptr, bytes,
                                                          image != nullptr, has_data) &&
               vmsvga3d_d3d11_constant_buffer_mark_pending(c, shader_type - 1, cmd->slot) != 0;
    }
    if (shader_type > 3) {
        return false;
    }
    VMSVGA3DD3D10ConstantBufferPlan plan;
    // Slot and type were checked above, so the plan is filled even when it is refused, and the
    // shadow update below can read it either way.
    bool accepted = vmsvga3d_d3d10_constant_buffer_plan(cmd->slot, shader_type, binding.sid,
                                                        cmd->offsetInBytes, binding.sizeInBytes,
                                                        image != nullptr, bytes, has_data, &plan);
    // The shadow takes the guest's binding whether or not the host can.
    bool stored = vmsvga3d_state_dx_apply_constant_buffer(s, cid, &plan);
    // The host is asked only when the plan was accepted and the shadow has taken it.
    return accepted && stored && vmsvga3d_d3d10_constant_buffer_live(s, cid, &plan, surface);
}

uint32_t vmsvga3d_d3d11_constant_buffer_mark_pending(VMSVGA3DDXContext *context, uint32_t stage,
                                                     uint32_t slot)
{
    // The checks mark_pending leaves out: it indexes the per-stage arrays without any.
    if (!context || stage >= SVGA3D_NUM_SHADERTYPE || slot >= SVGA3D_DX_MAX_CONSTBUFFERS) {
        return 0;
    }
    mark_pending(context, stage, slot);
    return 1;
}

bool vmsvga3d_d3d11_constant_buffers_bind_live(VMSVGA3DDxvk *renderer, uint32_t cid,
                                               uint32_t shader_type, uint32_t start_slot,
                                               uint32_t count, const uint32_t *first_constants,
                                               const uint32_t *constant_counts)
{
    // A start equal to the limit passes only with a count of 0. Subtracting keeps a huge count
    // from wrapping.
    if (start_slot > SVGA3D_DX_MAX_CONSTBUFFERS ||
        count > SVGA3D_DX_MAX_CONSTBUFFERS - start_slot) {
        return false;
    }
    bool type_ok = shader_type >= 1 && shader_type <= 6;
    // An empty range needs no arrays and no host call; the result only says whether the type is
    // valid.
    if (count == 0) {
        return type_ok;
    }
    if (!first_constants || !constant_counts || !type_ok) {
        return false;
    }
    // A range wholly above the host's slots counts as done, and the subtraction below relies on it
    // having been turned away here.
    if (start_slot >= VMSVGA3D_DX_CB_HOST_SLOTS) {
        return true;
    }
    // With 14 host slots, start 12 and count 4 bind slots 12 and 13; the array entries for the
    // other two are not used.
    uint32_t bound = std::min(count, VMSVGA3D_DX_CB_HOST_SLOTS - start_slot);
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_constant_buffers1), renderer, cid,
                                 shader_type - 1, start_slot, bound, first_constants,
                                 constant_counts);
}

// Rewrites every host buffer made from surface SID, in all contexts, from the surface's CPU image.
// The image must already hold the new bytes. False means a bad argument or that the walk stopped
// at a failure.
bool vmsvga3d_dx_constant_buffers_refresh_sid_live(vmsvga_state_s *s, uint32_t sid)
{
    if (!s || !s->svga3d || sid >= SVGA3D_MAX_SURFACE_IDS) {
        return false;
    }
    const VMSVGA3DSurface *surface = s->svga3d->surfaces[sid];
    const VMSVGA3DSurfaceImage *image = first_image(surface);
    // Nothing to refresh counts as success, including an id with no surface behind it.
    if (!surface || surface->format != SVGA3D_BUFFER ||
        !(surface->surface_flags & kSurfaceBoundAsConstantBuffer) || !image || !image->data) {
        return true;
    }
    uint32_t stages = vmsvga3d_dx_pipeline_stage_count(s);
    // One surface may be bound in several contexts, stages and slots at once, each with its own
    // offset and size, so the walk does not stop at the first match.
    for (uint32_t cid = 0; cid < SVGA3D_MAX_CONTEXT_IDS; cid++) {
        VMSVGA3DDXContext *c = s->svga3d->dx_contexts[cid];
        if (!c) {
            continue;
        }
        for (uint32_t stage = 0; stage < stages; stage++) {
            for (uint32_t slot = 0; slot < SVGA3D_DX_MAX_CONSTBUFFERS; slot++) {
                const SVGA3dConstantBufferBinding &b =
                    c->shadow.shaderState[stage].constantBuffers[slot];
                uint32_t host_size, copy_size;
                // The sizes are worked out again from the shadow binding by the same function the
                // plans use, so they agree with the buffer made at bind time.
                vmsvga3d_dx_constant_buffer_sizes(b.sizeInBytes, &host_size, &copy_size);
                if (b.sid != sid || host_size == 0) {
                    continue;
                }
                // The shadow can hold a range the host path refused, so it has to be checked
                // before the image is read. A misfit ends the whole refresh: buffers visited
                // earlier are already rewritten, later ones keep their old contents.
                if (!range_fits(b.offsetInBytes, copy_size, image->data_size)) {
                    vmsvga_trace_line("VMVGA-DX-CB-REFRESH cid=%u stage=%u slot=%u sid=%u "
                                      "offset=%u size=%u result=FAIL reason=range\n",
                                      cid, stage, slot, sid, b.offsetInBytes, b.sizeInBytes);
                    return false;
                }
                // The whole bound range is sent, not only the bytes that changed. COPY_SIZE bounds
                // what may be read from the image; HOST_SIZE is the buffer's rounded size.
                bool ok = vmsvga3d_dx_host_call(
                    VMSVGA3D_DX_HOST(constant_buffer_update), s->dxvk, cid, stage, slot,
                    (const void *)(image->data + b.offsetInBytes), copy_size, host_size);
                vmsvga_trace_line("VMVGA-DX-CB-REFRESH cid=%u stage=%u slot=%u sid=%u offset=%u "
                                  "size=%u backend=%u result=%s\n",
                                  cid, stage, slot, sid, b.offsetInBytes, b.sizeInBytes, host_size,
                                  ok ? "OK" : "FAIL");
                if (!ok) {
                    return false;
                }
            }
        }
    }
    return true;
}
