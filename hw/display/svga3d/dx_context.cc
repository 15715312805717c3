// DX contexts: the 256 slots of DX context records, DX_DEFINE_CONTEXT,
// DX_DESTROY_CONTEXT, DX_BIND_CONTEXT and DX_READBACK_CONTEXT, and the
// state-application operations through which the DX layer records its
// bindings in a context's state shadow. The shadow is the guest-visible
// context image itself, so binding and reading back are plain copies
// between it and the context's MOB; the binding lives in the guest's
// DX context object table.
#include "util/osdep.h"
#include "hw/display/svga3d/dx-seam.h"
#include "util/log.h"

#include <cstring>

namespace
{
// Keeps one heap record per context id and moves its shadow image between host and guest memory.
// The FIFO handler copies a command out of its payload and calls define, destroy, bind or
// readback, which use the guest's table entry to find the MOB and the slot array to find the
// record. The apply operations change the shadow in place and, for samplers, vertex buffers and
// index buffers, raise renderer_dirty bits when a value differs. Those changes reach the guest
// when the context is read back or bound to a different MOB.
constexpr uint32_t kMobEntrySize = 16;

// The host objects are keyed by context id, not by record, so they outlive the record unless
// dropped here. Without this a context defined again under the same id would meet the objects of
// its predecessor.
void drop_host_objects(vmsvga_state_s *s, uint32_t cid)
{
    vmsvga3d_dxvk_d3d11_query_context_destroy(s->dxvk, cid);
    vmsvga3d_dxvk_d3d11_state_context_destroy(s->dxvk, cid);
    vmsvga3d_dxvk_d3d11_constant_buffer_context_destroy(s->dxvk, cid);
    vmsvga3d_dxvk_d3d11_view_context_destroy(s->dxvk, cid);
    vmsvga3d_dxvk_d3d11_shader_context_destroy(s->dxvk, cid);
}

// INDEX and CID are separate because destroy clears the entry at the context's index by writing a
// cid of 0 into it.
bool write_entry(vmsvga_state_s *s, uint32_t index, uint32_t cid, uint32_t mobid)
{
    SVGAOTableDXContextEntry entry = {cid, mobid};
    return vmsvga3d_otable_write(s, SVGA_OTABLE_DXCONTEXT, index, sizeof(entry), &entry,
                                 sizeof(entry));
}

void forget_active(vmsvga3d_state_s *state, uint32_t cid)
{
    // Only a matching id is reset, so replacing, destroying or reloading one context leaves
    // another one active.
    if (state->active_dx_context_id == cid) {
        state->active_dx_context_id = SVGA3D_INVALID_ID;
    }
}

void new_shadow(SVGADXContextMobFormat *m)
{
    // All ones turns each 32-bit id field into SVGA3D_INVALID_ID, that is, nothing bound. The fill
    // must come first, since the lines below then zero the offsets, counts and values for which
    // all ones would be wrong. A field not named below keeps all ones.
    memset(m, 0xFF, sizeof(*m));
    for (SVGA3dVertexBuffer &vb : m->inputAssembly.vertexBuffers) {
        vb.stride = 0;
        vb.offset = 0;
    }
    m->inputAssembly.indexBufferOffset = 0;
    m->inputAssembly.indexBufferFormat = 0;
    m->inputAssembly.topology = 0;
    memset(m->renderState.blendFactor, 0, sizeof(m->renderState.blendFactor));
    m->renderState.sampleMask = 0;
    m->renderState.stencilRef = 0;
    m->uavSpliceIndex = 0;
    m->numViewports = 0;
    m->numScissorRects = 0;
    memset(m->viewports, 0, sizeof(m->viewports));
    memset(m->scissorRects, 0, sizeof(m->scissorRects));
    m->predication.value = 0;
    m->shaderIfaceOffset = 0;
    for (auto &stage : m->shaderState) {
        for (SVGA3dConstantBufferBinding &cb : stage.constantBuffers) {
            cb.offsetInBytes = 0;
            cb.sizeInBytes = 0;
        }
    }
}

// The record of CID when the 3D state exists and CID is a slot.
VMSVGA3DDXContext *slot(vmsvga_state_s *s, uint32_t cid)
{
    // S must not be null here; vmsvga3d_dx_context_get adds that test for outside callers. A null
    // result covers a missing 3D state, an id past the last slot and a slot with no context.
    if (!s->svga3d || cid >= SVGA3D_MAX_CONTEXT_IDS) {
        return nullptr;
    }
    return s->svga3d->dx_contexts[cid];
}
} // namespace

VMSVGA3DDXContext *vmsvga3d_dx_context_get(vmsvga_state_s *s, uint32_t cid)
{
    return s ? slot(s, cid) : nullptr;
}

void vmsvga3d_dx_context_init(VMSVGA3DDXContext *c, uint32_t cid)
{
    // The record comes from g_try_malloc with unset contents, so this must run before any other
    // use. Zeroing also leaves the tables' host pointers null, which lets vmsvga3d_dx_context_free
    // work on a context that never had a table.
    memset(static_cast<void *>(c), 0, sizeof(*c));
    c->cid = cid;
    c->renderer_dirty = VMSVGA3D_DX_DIRTY_INITIAL;
    for (uint64_t &size : c->vertex_buffer_size) {
        size = UINT64_MAX;
    }
    c->index_buffer_size = UINT64_MAX;
    new_shadow(&c->shadow);
    for (VMSVGA3DDXCOTable &table : c->cotables) {
        // Zero would name MOB 0, so an unbound table needs the invalid id set explicitly.
        table.mobid = SVGA3D_INVALID_ID;
    }
}

void vmsvga3d_dx_context_free(VMSVGA3DDXContext *context)
{
    if (!context) {
        return;
    }
    // The tables' host copies are owned by the record and reachable only through it, so they go
    // first.
    vmsvga3d_dx_cotables_free(context);
    g_free(context);
}

void vmsvga3d_dx_context_define(vmsvga_state_s *s, uint32_t cid)
{
    // Redefining a live id replaces its record and host objects, so the host work recorded so far
    // is flushed before either goes.
    if (slot(s, cid)) {
        vmsvga3d_dxvk_d3d11_flush(s->dxvk);
    }
    bool written = write_entry(s, cid, cid, SVGA3D_INVALID_ID);
    if (cid >= SVGA3D_MAX_CONTEXT_IDS || !written) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX_DEFINE_CONTEXT %u refused (no context id or object table)\n",
                      cid);
        return;
    }
    auto *context = static_cast<VMSVGA3DDXContext *>(g_try_malloc(sizeof(VMSVGA3DDXContext)));
    if (!context) {
        return;
    }
    // The state may not exist yet, which is why the slot lookup above accepts its absence. The new
    // record is not in a slot at this point, so a failure here has to free it.
    vmsvga3d_state_s *state = vmsvga3d_state_ensure(s);
    if (!state) {
        g_free(context);
        return;
    }
    vmsvga3d_dx_context_init(context, cid);
    // The old record is freed only once the new one is complete, so a failed allocation leaves it
    // in its slot. An empty slot passes null, which the free function accepts.
    vmsvga3d_dx_context_free(state->dx_contexts[cid]);
    state->dx_contexts[cid] = context;
    state->dx_context_ever_defined = true;
    forget_active(state, cid);
    drop_host_objects(s, cid);
}

void vmsvga3d_dx_context_destroy(vmsvga_state_s *s, uint32_t cid)
{
    // The guest's entry is cleared first and regardless of what follows, so it is zeroed even when
    // no 3D state or record exists for the id.
    write_entry(s, cid, 0, 0);
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return;
    }
    forget_active(state, cid);
    VMSVGA3DDXContext *context = slot(s, cid);
    if (!context) {
        return;
    }
    // Flush, free, then drop: the flush has to come while the context's host objects still exist,
    // and the slot is nulled so that later lookups do not find the freed record.
    vmsvga3d_dxvk_d3d11_flush(s->dxvk);
    vmsvga3d_dx_context_free(context);
    state->dx_contexts[cid] = nullptr;
    drop_host_objects(s, cid);
}

void vmsvga3d_dx_context_bind(vmsvga_state_s *s, uint32_t cid, uint32_t mobid,
                              uint32_t valid_contents)
{
    // The invalid id is a legal argument and means unbind; any other id must fall inside the MOB
    // table.
    if (mobid != SVGA3D_INVALID_ID &&
        !vmsvga3d_otable_index_valid(s, SVGA_OTABLE_MOB, mobid, kMobEntrySize)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX_BIND_CONTEXT %u to MOB %u outside the table\n",
                      cid, mobid);
        return;
    }
    SVGAOTableDXContextEntry entry;
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_DXCONTEXT, cid, sizeof(entry), &entry,
                              sizeof(entry))) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX_BIND_CONTEXT %u without its table entry\n",
                      cid);
        return;
    }
    VMSVGA3DDXContext *context = slot(s, cid);
    uint32_t old = entry.mobid;
    // The outgoing MOB receives the current shadow, or the changes since the last readback would
    // be missing from it. Binding the same MOB again skips this copy, so with valid_contents set
    // the MOB's image replaces the shadow without a save.
    if (old != mobid && old != SVGA3D_INVALID_ID && context) {
        VMSVGA3DMob *mob = vmsvga3d_mob_get(s, old);
        if (mob) {
            vmsvga3d_mob_write(s, mob, 0, &context->shadow, sizeof(context->shadow));
        }
    }
    if (mobid != SVGA3D_INVALID_ID && valid_contents) {
        VMSVGA3DMob *mob = vmsvga3d_mob_get(s, mobid);
        // The image is read into a temporary, so a failed read leaves the shadow as it was instead
        // of half overwritten.
        auto *image = static_cast<SVGADXContextMobFormat *>(
            mob ? g_try_malloc(sizeof(SVGADXContextMobFormat)) : nullptr);
        if (image && vmsvga3d_mob_read(s, mob, 0, image, sizeof(*image))) {
            if (context) {
                for (uint32_t i = 0; i < SVGA3D_DX_MAX_VERTEXBUFFERS; i++) {
                    bool bound = image->inputAssembly.vertexBuffers[i].sid != SVGA3D_INVALID_ID;
                    // The sizes follow the new image: UINT64_MAX for a bound buffer, 0 for an
                    // empty slot. The bound mark is only raised: slots 0 and 3 bound lift a mark
                    // of 2 to 4, while a mark of 6 stays 6.
                    context->vertex_buffer_size[i] = bound ? UINT64_MAX : 0;
                    if (bound && context->vertex_buffer_max_bound < i + 1) {
                        context->vertex_buffer_max_bound = i + 1;
                    }
                }
                context->index_buffer_size =
                    image->inputAssembly.indexBufferSid != SVGA3D_INVALID_ID ? UINT64_MAX : 0;
                context->shadow = *image;
                context->pending_so_targets_valid = false;
                // The whole image was replaced without a field-by-field comparison, so the
                // renderer is told through one flag that everything may differ.
                context->renderer_dirty |= VMSVGA3D_DX_DIRTY_NEW_IMAGE;
            }
            forget_active(s->svga3d, cid);
        }
        g_free(image);
    }
    // The entry is rewritten last because its old mobid was needed above, and it keeps its cid.
    // This also happens when no image was loaded; the shadow then stays as it is and goes to the
    // new MOB at the next readback.
    write_entry(s, cid, entry.cid, mobid);
}

void vmsvga3d_dx_context_readback(vmsvga_state_s *s, uint32_t cid)
{
    SVGAOTableDXContextEntry entry;
    // An unreadable entry and an unbound context both end the readback silently, as there is no
    // MOB to write to.
    if (!vmsvga3d_otable_read(s, SVGA_OTABLE_DXCONTEXT, cid, sizeof(entry), &entry,
                              sizeof(entry)) ||
        entry.mobid == SVGA3D_INVALID_ID) {
        return;
    }
    VMSVGA3DMob *mob = vmsvga3d_mob_get(s, entry.mobid);
    VMSVGA3DDXContext *context = slot(s, cid);
    if (mob && context) {
        vmsvga3d_mob_write(s, mob, 0, &context->shadow, sizeof(context->shadow));
    }
}

// Returns true on all paths, also for a short or unreadable payload. Once the payload has been
// read, each way out must release it.
bool vmsvga3d_handle_dx_context_lifecycle(vmsvga_state_s *s, uint32_t cmd, int32_t *len,
                                          uint32_t fifo_start)
{
    void *data = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &data, &size)) {
        return true;
    }
    // CMD must be one of the four lifecycle commands. Define, destroy and readback carry a single
    // 4-byte cid and share one struct below; the default case takes whatever is left as a bind and
    // relies on the larger size demanded here.
    uint32_t need = cmd == SVGA_3D_CMD_DX_BIND_CONTEXT ? sizeof(SVGA3dCmdDXBindContext) : 4;
    if (size < need) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX context command %u of %u bytes ignored\n", cmd,
                      size);
        vmsvga3d_fifo_release_payload(s, data);
        return true;
    }
    switch (cmd) {
    case SVGA_3D_CMD_DX_DEFINE_CONTEXT:
    case SVGA_3D_CMD_DX_DESTROY_CONTEXT:
    case SVGA_3D_CMD_DX_READBACK_CONTEXT: {
        SVGA3dCmdDXDefineContext c;
        memcpy(&c, data, sizeof(c));
        if (cmd == SVGA_3D_CMD_DX_DEFINE_CONTEXT) {
            vmsvga3d_dx_context_define(s, c.cid);
        } else if (cmd == SVGA_3D_CMD_DX_DESTROY_CONTEXT) {
            vmsvga3d_dx_context_destroy(s, c.cid);
        } else {
            vmsvga3d_dx_context_readback(s, c.cid);
        }
        break;
    }
    default: {
        SVGA3dCmdDXBindContext c;
        memcpy(&c, data, sizeof(c));
        vmsvga3d_dx_context_bind(s, c.cid, c.mobid, c.validContents);
        break;
    }
    }
    vmsvga3d_fifo_release_payload(s, data);
    return true;
}

// ---- State application for the DX layer ----

namespace
{
bool store_constant_buffer(VMSVGA3DDXContext *c, uint32_t stage, uint32_t slot_index,
                           uint32_t sid, uint32_t offset, uint32_t size)
{
    if (stage >= SVGA3D_NUM_SHADERTYPE || slot_index >= SVGA3D_DX_MAX_CONSTBUFFERS) {
        return false;
    }
    c->shadow.shaderState[stage].constantBuffers[slot_index] = {sid, offset, size};
    // The mark is one past the highest slot ever bound in this stage: binding slot 5 raises it to
    // 6, and unbinding does not lower it. Unlike the other apply operations, this one sets no
    // renderer_dirty bit.
    if (sid != SVGA3D_INVALID_ID && c->constant_buffer_max_bound[stage] < slot_index + 1) {
        c->constant_buffer_max_bound[stage] = slot_index + 1;
    }
    return true;
}
} // namespace

bool vmsvga3d_state_dx_apply_constant_buffer(vmsvga_state_s *s, uint32_t cid,
                                             const VMSVGA3DD3D10ConstantBufferPlan *plan)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    // A plan without shadow_update gives false, the same result as a missing context, and leaves
    // the shadow untouched.
    if (!c || !plan || !plan->shadow_update) {
        return false;
    }
    return store_constant_buffer(c, plan->stage_index, plan->slot, plan->sid,
                                 plan->offset_in_bytes, plan->size_in_bytes);
}

bool vmsvga3d_state_dx_apply_constant_buffer_d3d11(vmsvga_state_s *s, uint32_t cid,
                                                   const VMSVGA3DD3D11ConstantBufferPlan *plan)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    // shader_type counts from 1 and stage_index from 0, so type 3 must come with stage 2. Testing
    // for less than 1 first keeps the subtraction from wrapping.
    if (!c || !plan || !plan->shadow_update || plan->shader_type < 1 ||
        plan->shader_type > SVGA3D_NUM_SHADERTYPE || plan->stage_index != plan->shader_type - 1) {
        return false;
    }
    return store_constant_buffer(c, plan->stage_index, plan->slot, plan->sid,
                                 plan->offset_in_bytes, plan->size_in_bytes);
}

bool vmsvga3d_state_dx_apply_samplers(vmsvga_state_s *s, uint32_t cid,
                                      const VMSVGA3DD3D10SamplerSetPlan *plan)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !plan || plan->stage_index >= SVGA3D_NUM_SHADERTYPE ||
        plan->start_sampler > SVGA3D_DX_MAX_SAMPLERS ||
        plan->shadow_update_count > SVGA3D_DX_MAX_SAMPLERS - plan->start_sampler) {
        return false;
    }
    uint32_t *samplers = c->shadow.shaderState[plan->stage_index].samplers;
    bool changed = false;
    for (uint32_t i = 0; i < plan->shadow_update_count; i++) {
        changed |= samplers[plan->start_sampler + i] != plan->ids[i];
        samplers[plan->start_sampler + i] = plan->ids[i];
    }
    if (changed) {
        // Each stage has its own bit, so a change in stage 2 sets the base bit plus 2 and leaves
        // the other stages clean.
        c->renderer_dirty |= 1ull << (VMSVGA3D_DX_DIRTY_SAMPLERS_BASE + plan->stage_index);
    }
    return true;
}

bool vmsvga3d_state_dx_apply_vertex_buffers(vmsvga_state_s *s, uint32_t cid,
                                            const VMSVGA3DD3D10VertexBufferSetPlan *plan)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !plan || plan->start_buffer > SVGA3D_DX_MAX_VERTEXBUFFERS ||
        plan->shadow_update_count > SVGA3D_DX_MAX_VERTEXBUFFERS - plan->start_buffer) {
        return false;
    }
    bool changed = false;
    uint32_t max_bound = 0;
    for (uint32_t i = 0; i < plan->shadow_update_count; i++) {
        uint32_t slot_index = plan->start_buffer + i;
        const VMSVGA3DD3D10VertexBufferBinding &b = plan->bindings[i];
        SVGA3dVertexBuffer &vb = c->shadow.inputAssembly.vertexBuffers[slot_index];
        if (vb.sid != b.sid || vb.stride != b.stride || vb.offset != b.offset) {
            vb = {b.sid, b.stride, b.offset};
            // Two levels of marking: this mask names the slots that differ, and the dirty flag
            // below says that there are some. Rebinding identical values sets neither.
            c->vertex_buffer_modified |= 1ull << slot_index;
            changed = true;
        }
        if (b.sid != SVGA3D_INVALID_ID) {
            // Slots are visited in rising order, so the last bound one wins: slots 2 and 3 bound
            // and slot 4 unbound give 4. The context's mark is then raised to it if lower.
            max_bound = slot_index + 1;
        }
    }
    if (changed) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
    }
    if (c->vertex_buffer_max_bound < max_bound) {
        c->vertex_buffer_max_bound = max_bound;
    }
    return true;
}

bool vmsvga3d_state_dx_apply_index_buffer(vmsvga_state_s *s, uint32_t cid,
                                          const VMSVGA3DD3D10IndexBufferSetPlan *plan)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !plan || !plan->shadow_update) {
        return false;
    }
    SVGADXInputAssemblyMobFormat &ia = c->shadow.inputAssembly;
    // Setting the same buffer, offset and format again succeeds without making the renderer redo
    // the binding.
    if (ia.indexBufferSid != plan->sid || ia.indexBufferOffset != plan->offset ||
        ia.indexBufferFormat != plan->format) {
        ia.indexBufferSid = plan->sid;
        ia.indexBufferOffset = plan->offset;
        ia.indexBufferFormat = plan->format;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    }
    return true;
}
