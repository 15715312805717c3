// The vgpu10 rows that set a DX context's pipeline state: shaders and
// their resources, samplers and constant buffers, the input assembler,
// render targets, blend, depth-stencil and rasterizer state, stream-output
// targets, viewports and scissor rectangles. Each checks the guest's
// counts and ids against the context's tables, stores the state in the
// shadow image the guest reads back, and marks what changed for the
// draw-time setup; a few bind on the host at once.
//
// A surface that still waits for deferred stream-output work is realised
// before it is bound ("late"), and its content may move: the binding is
// then marked changed even when the ids are the same.
#include "util/osdep.h"
#include "util/log.h"
#include "hw/display/svga3d/dx/rows.h"
#include "hw/display/svga3d/dx/pipeline_host.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace
{
// The id for "nothing bound". It is valid in each binding command that checks ids here, so it must
// be tested for before an id is used as a table index or a surface is looked up.
constexpr uint32_t kNone = SVGA3D_INVALID_ID;
constexpr uint32_t kVertexShader = 1;
constexpr uint32_t kComputeShader = 6;
constexpr uint32_t kMaxSid = 0x7FFF;
// Stands in for a size in commands that carry none. It is 64 bits wide, so no 32-bit size given by
// the guest can equal it.
constexpr uint64_t kWholeBuffer = ~0ull;

// Copies the bytes out because the payload pointer promises no alignment for T. It reads sizeof(T)
// bytes without knowing the payload's length, so the caller must be sure that they are there.
template <class T> T record(const void *payload)
{
    T cmd;
    memcpy(&cmd, payload, sizeof(cmd));
    return cmd;
}

// The guest array after a header of HEADER bytes, as COUNT records.
template <class T> void array_of(const void *payload, uint32_t header, uint32_t count, T *out)
{
    // Neither side is checked here: each caller derives the count from the payload size and bounds
    // it by the capacity of its local array before calling. The cast makes the byte count a size_t
    // product.
    memcpy(out, static_cast<const uint8_t *>(payload) + header, (size_t)count * sizeof(T));
}

// The rows use the result without a null test, so they may run only for a context the decoder has
// already found.
VMSVGA3DDXContext *ctx(vmsvga_state_s *s, uint32_t cid)
{
    return vmsvga3d_dx_context_get(s, cid);
}

// The number of entries is the exclusive upper bound for ids of that table, which the guest can
// size differently for each type.
uint32_t capacity(const VMSVGA3DDXContext *c, uint32_t type)
{
    return c->cotables[type].capacity_entries;
}

// Unbinding must pass, so the none id is accepted whatever the capacity. With 64 entries, ids 0 to
// 63 and none pass and 64 fails; with an empty table only none passes.
bool id_fits(const VMSVGA3DDXContext *c, uint32_t type, uint32_t id)
{
    return id == kNone || id < capacity(c, type);
}

// One past the last shader type of this adapter.
uint32_t max_shader_type(const vmsvga_state_s *s)
{
    // The bound is exclusive: types 1 to 6 exist on a VGPU_11 adapter, types 1 to 3 otherwise.
    // Type 0 is below the range and is refused separately where the type is used as an index.
    return s->vgpu_generation == VMSVGA_VGPU_11 ? kComputeShader + 1 : 4;
}

// DISPLACED gathers over several calls: it is only ever raised, so one moved surface among many is
// remembered. The caller has to start it at false. On failure it is left as it was.
bool realize_late(vmsvga_state_s *s, uint32_t cid, uint32_t sid, bool *displaced)
{
    bool moved = false;
    if (!vmsvga3d_d3d10_deferred_so_realize_before_sid(s, cid, sid, &moved)) {
        return false;
    }
    *displaced |= moved;
    return true;
}

// The sid of a defined (not all-zero) view entry ID of TYPE, else none.
uint32_t view_sid(vmsvga_state_s *s, uint32_t cid, uint32_t type, uint32_t id)
{
    // Null stands for both the none id and an entry the table cannot supply; the two end in the
    // same answer below.
    const uint8_t *e =
        id == kNone ? nullptr
                    : static_cast<const uint8_t *>(vmsvga3d_dx_cotable_entry_ptr(s, cid, type, id));
    // An all-zero entry must not be read as a view of surface 0, so all 32 bytes are looked at
    // before the first four are taken as the sid.
    if (!e || std::all_of(e, e + 32, [](uint8_t b) { return b == 0; })) {
        return kNone;
    }
    uint32_t sid;
    memcpy(&sid, e, sizeof(sid));
    return sid;
}

// ---- Constant buffers ----

bool set_single_constant_buffer(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    // The binding is planned first, then stored in the shadow, then passed to the host. The
    // VGPU_11 path and the older one differ in their planner and host step but keep this order.
    auto cmd = record<SVGA3dCmdDXSetSingleConstantBuffer>(payload);
    const VMSVGA3DSurface *surface =
        cmd.sid <= kMaxSid && s->svga3d ? s->svga3d->surfaces[cmd.sid] : nullptr;
    // A surface without an image counts as absent. Its size and data then stay 0 and null, and
    // mips[0] is not touched.
    bool present = surface && surface->mip_count && surface->mips;
    uint64_t bytes = present ? surface->mips[0].data_size : 0;
    const void *data = present ? surface->mips[0].data : nullptr;
    if (s->vgpu_generation == VMSVGA_VGPU_11) {
        VMSVGA3DD3D11ConstantBufferPlan plan;
        VMSVGA3DD3D11Level level = vmsvga3d_d3d11_constant_buffer_plan(
            cmd.slot, cmd.type, cmd.sid, cmd.offsetInBytes, cmd.sizeInBytes, present, bytes,
            data != nullptr, &plan);
        // A refused plan may still ask for the shadow to be updated. The guest then reads back
        // what the plan stored, although the command answers false and the host binding is left
        // alone.
        if (level == VMSVGA3D_D3D11_LEVEL_INVALID) {
            if (plan.shadow_update) {
                vmsvga3d_state_dx_apply_constant_buffer_d3d11(s, cid, &plan);
            }
            return false;
        }
        // The order matters, as the chain stops at the first failure: the slot is marked pending
        // only once the shadow and the host step have both succeeded.
        return vmsvga3d_state_dx_apply_constant_buffer_d3d11(s, cid, &plan) &&
               vmsvga3d_d3d11_constant_buffer_live(s->dxvk, cid, &plan, data, bytes) &&
               vmsvga3d_d3d11_constant_buffer_mark_pending(ctx(s, cid), plan.stage_index,
                                                           plan.slot);
    }
    VMSVGA3DD3D10ConstantBufferPlan plan;
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_constant_buffer_plan(
        cmd.slot, cmd.type, cmd.sid, cmd.offsetInBytes, cmd.sizeInBytes, present, bytes,
        data != nullptr, &plan);
    // A valid plan is also refused when the host lacks the feature level it calls for; the shadow
    // rule is the same as for an invalid one.
    if (level == VMSVGA3D_D3D10_LEVEL_INVALID || !vmsvga3d_dx_level_supported(s, level)) {
        if (plan.shadow_update) {
            vmsvga3d_state_dx_apply_constant_buffer(s, cid, &plan);
        }
        return false;
    }
    return vmsvga3d_state_dx_apply_constant_buffer(s, cid, &plan) &&
           vmsvga3d_d3d10_constant_buffer_live(s, cid, &plan, surface);
}

// Type is the 1-based shader type, fixed by the row in kRows. Types above 3 need a VGPU_11
// adapter, the same split as in max_shader_type, and are refused before the payload is read.
template <uint32_t Type>
bool set_constant_buffer_offset(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    if (Type > 3 && s->vgpu_generation != VMSVGA_VGPU_11) {
        return false;
    }
    auto cmd = record<SVGA3dCmdDXSetConstantBufferOffset>(payload);
    return vmsvga3d_d3d10_constant_buffer_offset_live(s, cid, Type, &cmd);
}

// ---- Shaders, resources, samplers ----

// The shadow side of a shader-resource binding: the slots that change
// are stored and marked, the stage's bound range grows.
bool apply_shader_resources(VMSVGA3DDXContext *c, const VMSVGA3DD3D10ShaderResourceSetPlan &plan)
{
    uint32_t stage = plan.stage_index, start = plan.start_view, count = plan.count;
    // The start is tested first so that the subtraction cannot wrap, and the sum start + count is
    // never formed. If the limit is 128, a start of 120 leaves room for a count of 8 at most.
    if (stage >= SVGA3D_NUM_SHADERTYPE || start > SVGA3D_DX_MAX_SRVIEWS ||
        count > SVGA3D_DX_MAX_SRVIEWS - start) {
        return false;
    }
    uint32_t *slots = c->shadow.shaderState[stage].shaderResources;
    uint32_t last_valid = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot = start + i;
        // Only slots whose id differs get a bit, in words of 64 slots: slot 70 is bit 6 of word 1.
        // Bits from earlier commands are kept, not cleared.
        if (slots[slot] != plan.ids[i]) {
            slots[slot] = plan.ids[i];
            c->shader_resource_modified[stage][slot / 64] |= 1ull << (slot % 64);
        }
        if (plan.ids[i] != kNone) {
            last_valid = i + 1;
        }
    }
    // This is an upper bound for the slots in use and never shrinks here. Setting {9, none, 12}
    // from slot 4 gives last_valid 3 and a bound of at least 7; unbinding those slots later leaves
    // it at 7.
    c->shader_resource_max_bound[stage] =
        std::max(c->shader_resource_max_bound[stage], start + last_valid);
    // The flag is raised for any non-empty set, even when no id changed, while the bits above name
    // just the slots that did. Each stage has its own flag, found by shifting the one for stage 0.
    if (count) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADER_RESOURCES << stage;
    }
    return true;
}

// Everything that can refuse the command runs before the shadow is written: the count, the plan
// and the late surfaces. A surface realised before a later one fails stays realised.
bool set_shader_resources(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    uint32_t header[2];
    memcpy(header, payload, sizeof(header));
    // The payload is two words and then ids, so 20 bytes give 3 ids. Fewer than two words would
    // wrap to a huge count, which the next test refuses.
    uint32_t count = size / 4 - 2;
    if (count > SVGA3D_DX_MAX_SRVIEWS) {
        return false;
    }
    uint32_t ids[SVGA3D_DX_MAX_SRVIEWS];
    array_of(payload, 8, count, ids);
    VMSVGA3DDXContext *c = ctx(s, cid);
    VMSVGA3DD3D10ShaderResourceSetPlan plan;
    if (!vmsvga3d_dx_shader_resources_set_plan(header[0], header[1], max_shader_type(s), count, ids,
                                               capacity(c, SVGA_COTABLE_SRVIEW), &plan)) {
        return false;
    }
    bool displaced = false;
    for (uint32_t i = 0; i < plan.count; i++) {
        uint32_t sid = view_sid(s, cid, SVGA_COTABLE_SRVIEW, plan.ids[i]);
        if (sid != kNone && !realize_late(s, cid, sid, &displaced)) {
            return false;
        }
    }
    if (!apply_shader_resources(c, plan)) {
        return false;
    }
    uint32_t stage = plan.stage_index;
    // Changed slots are emptied on the host at once, one slot per call; the new views follow at
    // draw time through the dirty flag. A slot still marked from an earlier command is emptied
    // again. The outcome of these calls does not alter the row's answer.
    if (s->vgpu_generation == VMSVGA_VGPU_11 || stage <= 2) {
        const uint32_t none = kNone;
        for (uint32_t slot = plan.start_view; slot < plan.start_view + plan.count; slot++) {
            if (c->shader_resource_modified[stage][slot / 64] & (1ull << (slot % 64))) {
                vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_shader_resources), s->dxvk, cid, stage,
                                      slot, 1u, &none);
            }
        }
    }
    return true;
}

bool set_shader(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t f[2];
    memcpy(f, payload, sizeof(f));
    uint32_t shader_id = f[0], type = f[1];
    VMSVGA3DDXContext *c = ctx(s, cid);
    // The lower bound matters as much as the upper one: the type is 1-based and type - 1 becomes
    // the array index, so a vertex shader, type 1, lands in entry 0 and type 0 would fall before
    // the array.
    if (!id_fits(c, SVGA_COTABLE_DXSHADER, shader_id) || type < 1 || type >= max_shader_type(s)) {
        return false;
    }
    // A reference into the shadow image, so the assignment further down is what the guest reads
    // back. Setting the same id again returns early and invalidates nothing.
    uint32_t &bound = c->shadow.shaderState[type - 1].shaderId;
    if (bound == shader_id) {
        return true;
    }
    bound = shader_id;
    c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SHADERS;
    // The graphics stages are linked by their input and output signatures; a compute shader stands
    // alone, so changing it leaves those signatures valid.
    if (type != kComputeShader) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SIGNATURES;
    }
    // The result is kept rather than returned at once, so that the input layout is still
    // invalidated for a vertex shader when this step fails. By then the new id is already in the
    // shadow.
    bool ok = vmsvga3d_d3d10_pipeline_signature_dependency_invalidate_live(s, c, cid, type);
    // A Direct3D input layout is created against the input signature of a vertex shader, so a new
    // vertex shader puts the existing one in doubt.
    if (type == kVertexShader) {
        vmsvga3d_d3d10_input_layout_dependency_invalidate_live(s, cid);
    }
    return ok;
}

bool set_samplers(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    uint32_t header[2];
    memcpy(header, payload, sizeof(header));
    uint32_t count = size / 4 - 2;
    if (count > SVGA3D_DX_MAX_SAMPLERS) {
        return false;
    }
    uint32_t ids[SVGA3D_DX_MAX_SAMPLERS];
    array_of(payload, 8, count, ids);
    VMSVGA3DD3D10SamplerSetPlan plan;
    // The planner fills the plan even when it refuses. If it allows a partial update, the slots it
    // accepted are stored in the shadow, and the command still answers false without reaching the
    // host.
    if (!vmsvga3d_dx_samplers_set_plan(header[0], header[1], max_shader_type(s), count, ids,
                                       capacity(ctx(s, cid), SVGA_COTABLE_SAMPLER), &plan)) {
        if (plan.partial_shadow_update_on_failure && plan.shadow_update_count > 0) {
            vmsvga3d_state_dx_apply_samplers(s, cid, &plan);
        }
        return false;
    }
    // Samplers go to the host right away, unlike shader resources, whose new views wait for the
    // draw. The shadow comes first, so a host failure leaves the guest's state recorded.
    return vmsvga3d_state_dx_apply_samplers(s, cid, &plan) &&
           vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_samplers), s->dxvk, cid, plan.stage_index,
                                 plan.start_sampler, count, (const uint32_t *)ids);
}

// ---- Input assembler ----

bool set_input_layout(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    // The destroy record is borrowed only for its shape, a single id; nothing is destroyed here.
    uint32_t id = record<SVGA3dCmdDXDestroyObject>(payload).id;
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (!id_fits(c, SVGA_COTABLE_ELEMENTLAYOUT, id)) {
        return false;
    }
    // There is no host call: the flag alone makes the draw-time setup pick up the new layout, and
    // an unchanged id costs nothing.
    if (c->shadow.inputAssembly.layoutId != id) {
        c->shadow.inputAssembly.layoutId = id;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INPUT_LAYOUT;
    }
    return true;
}

// The binding steps of COUNT vertex buffers from START with their SIZES.
bool bind_vertex_buffers(vmsvga_state_s *s, uint32_t cid, uint32_t start, uint32_t count,
                         const SVGA3dVertexBuffer *records, const uint64_t *sizes)
{
    // The three vertex buffer commands meet here. The plan and the late surfaces come before the
    // shadow, so a refusal leaves the bound buffers unchanged. RECORDS and SIZES run in parallel,
    // both with COUNT entries.
    VMSVGA3DD3D10VertexBufferSetPlan plan;
    if (!vmsvga3d_d3d10_vertex_buffers_set_plan(start, count, records, &plan)) {
        return false;
    }
    bool displaced = false;
    for (uint32_t i = 0; i < plan.shadow_update_count; i++) {
        uint32_t sid = plan.bindings[i].sid;
        if (sid != kNone && !realize_late(s, cid, sid, &displaced)) {
            return false;
        }
    }
    if (!vmsvga3d_state_dx_apply_vertex_buffers(s, cid, &plan)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // The sids may be the same as before although the content has moved, so comparing ids would
    // miss it. The whole range is marked: start 2 with count 3 sets bits 2, 3 and 4, which is
    // 0x1c.
    if (displaced && plan.count) {
        for (uint32_t slot = plan.start_buffer; slot < plan.start_buffer + plan.count; slot++) {
            c->vertex_buffer_modified |= 1ull << slot;
        }
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
    }
    if (count) {
        uint64_t bound[SVGA3D_DX_MAX_VERTEXBUFFERS];
        for (uint32_t i = 0; i < count; i++) {
            // An unbound slot gets size 0, whatever size the command gave, so it cannot keep the
            // whole-buffer value.
            bound[i] = records[i].sid == kNone ? 0 : sizes[i];
        }
        vmsvga3d_d3d10_vertex_buffer_sizes_update(c, start, count, bound);
    }
    return true;
}

// One more than the slots, used as an exclusive limit on bytes. With 32 slots and 12-byte records,
// 384 to 395 bytes still give 32 records and 396 is refused. A payload shorter than its header
// wraps to a huge number and is refused too.
constexpr uint32_t kVertexBufferRecords = SVGA3D_DX_MAX_VERTEXBUFFERS + 1;

// Leftover bytes after the last full record are ignored here, while the two newer commands refuse
// them. The record has no size, so each buffer is bound whole.
bool set_vertex_buffers(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    if (size - 4 >= kVertexBufferRecords * sizeof(SVGA3dVertexBuffer)) {
        return false;
    }
    uint32_t start = record<uint32_t>(payload), count = (size - 4) / sizeof(SVGA3dVertexBuffer);
    SVGA3dVertexBuffer records[SVGA3D_DX_MAX_VERTEXBUFFERS];
    uint64_t sizes[SVGA3D_DX_MAX_VERTEXBUFFERS];
    count = std::min(count, SVGA3D_DX_MAX_VERTEXBUFFERS);
    array_of(payload, 4, count, records);
    std::fill(sizes, sizes + count, kWholeBuffer);
    return bind_vertex_buffers(s, cid, start, count, records, sizes);
}

void trace_vertex_buffer(const char *kind, uint32_t cid, uint32_t slot, uint32_t sid,
                         uint32_t stride, uint32_t offset, uint32_t size)
{
    vmsvga_trace_line("VMVGA-DX-IA-VB-CMD cid=%u kind=%s slot=%u sid=%u stride=%u offset=%u "
                      "size=%u\n",
                      cid, kind, slot, sid, stride, offset, size);
}

bool set_vertex_buffers_v2(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    uint32_t bytes = size - 4, start = record<uint32_t>(payload);
    uint32_t count = bytes / sizeof(SVGA3dVertexBuffer_v2);
    // Taking the smaller value keeps the subtraction from wrapping. With 32 slots and 4 records,
    // the highest start accepted is 28.
    if (bytes % sizeof(SVGA3dVertexBuffer_v2) ||
        bytes >= kVertexBufferRecords * sizeof(SVGA3dVertexBuffer_v2) ||
        start > SVGA3D_DX_MAX_VERTEXBUFFERS - std::min(count, SVGA3D_DX_MAX_VERTEXBUFFERS)) {
        return false;
    }
    SVGA3dVertexBuffer_v2 given[SVGA3D_DX_MAX_VERTEXBUFFERS];
    SVGA3dVertexBuffer records[SVGA3D_DX_MAX_VERTEXBUFFERS];
    uint64_t sizes[SVGA3D_DX_MAX_VERTEXBUFFERS];
    array_of(payload, 4, count, given);
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dVertexBuffer_v2 &g = given[i];
        trace_vertex_buffer("v2", cid, start + i, g.sid, g.stride, g.offset, g.sizeInBytes);
        // The shared path takes the older record, so the size travels in its own array at the same
        // index.
        records[i] = {g.sid, g.stride, g.offset};
        sizes[i] = g.sizeInBytes;
    }
    return bind_vertex_buffers(s, cid, start, count, records, sizes);
}

// Changes stride, offset and size of buffers that are already bound. The sids come from the
// shadow, so this depends on the vertex buffer commands run before it.
bool set_vertex_buffers_offset_and_size(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                        uint32_t size)
{
    uint32_t bytes = size - 4, start = record<uint32_t>(payload);
    uint32_t count = bytes / sizeof(SVGA3dVertexBufferOffsetAndSize);
    if (bytes % sizeof(SVGA3dVertexBufferOffsetAndSize) ||
        bytes >= kVertexBufferRecords * sizeof(SVGA3dVertexBufferOffsetAndSize) ||
        start > SVGA3D_DX_MAX_VERTEXBUFFERS - std::min(count, SVGA3D_DX_MAX_VERTEXBUFFERS)) {
        return false;
    }
    const VMSVGA3DDXContext *c = ctx(s, cid);
    SVGA3dVertexBufferOffsetAndSize given[SVGA3D_DX_MAX_VERTEXBUFFERS];
    SVGA3dVertexBuffer records[SVGA3D_DX_MAX_VERTEXBUFFERS];
    uint64_t sizes[SVGA3D_DX_MAX_VERTEXBUFFERS];
    array_of(payload, 4, count, given);
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dVertexBufferOffsetAndSize &g = given[i];
        // The shadow is indexed before the shared path plans anything, which is why the range of
        // start was checked above. A slot with nothing bound yields none and ends up with size 0.
        uint32_t sid = c->shadow.inputAssembly.vertexBuffers[start + i].sid;
        trace_vertex_buffer("offset-size", cid, start + i, sid, g.stride, g.offset, g.sizeInBytes);
        records[i] = {sid, g.stride, g.offset};
        sizes[i] = g.sizeInBytes;
    }
    return bind_vertex_buffers(s, cid, start, count, records, sizes);
}

// The three index buffer commands meet here. The plan is filled by hand rather than by a planner,
// and the host binding is left to the draw-time setup.
bool bind_index_buffer(vmsvga_state_s *s, uint32_t cid, uint32_t sid, uint32_t format,
                       uint32_t offset, uint64_t size)
{
    VMSVGA3DD3D10IndexBufferSetPlan plan;
    plan.sid = sid;
    plan.format = format;
    plan.offset = offset;
    // On unbinding, the host side gets offset 0 while the plan's own offset keeps the guest's
    // number.
    plan.backend_offset = sid == kNone ? 0 : offset;
    plan.shadow_update = true;
    plan.unbind = sid == kNone;
    plan.bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    bool displaced = false;
    // The surface is realised before the shadow is written, so a failure leaves the old binding in
    // place.
    if ((sid != kNone && !realize_late(s, cid, sid, &displaced)) ||
        !vmsvga3d_state_dx_apply_index_buffer(s, cid, &plan)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (displaced) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    }
    uint64_t bytes = sid == kNone ? 0 : size;
    // The size is not part of the plan, so a change in size alone has to raise the flag here: the
    // same sid and offset going from 4096 to 8192 bytes must still be bound again.
    if (c->index_buffer_size != bytes) {
        c->index_buffer_size = bytes;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    }
    return true;
}

bool set_index_buffer(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXSetIndexBuffer>(payload);
    vmsvga_trace_line("VMVGA-DX-IA-INDEX-CMD cid=%u kind=legacy sid=%u format=%u offset=%u\n", cid,
                      cmd.sid, cmd.format, cmd.offset);
    return bind_index_buffer(s, cid, cmd.sid, cmd.format, cmd.offset, kWholeBuffer);
}

bool set_index_buffer_v2(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXSetIndexBuffer_v2>(payload);
    vmsvga_trace_line("VMVGA-DX-IA-INDEX-CMD cid=%u kind=v2 sid=%u format=%u offset=%u size=%u\n",
                      cid, cmd.sid, cmd.format, cmd.offset, cmd.sizeInBytes);
    return bind_index_buffer(s, cid, cmd.sid, cmd.format, cmd.offset, cmd.sizeInBytes);
}

bool set_index_buffer_offset_and_size(vmsvga_state_s *s, uint32_t cid, const void *payload,
                                      uint32_t)
{
    auto cmd = record<SVGA3dCmdDXSetIndexBufferOffsetAndSize>(payload);
    // The command names no surface, so the one in the shadow is kept. If none is bound, the result
    // is an unbind with size 0.
    uint32_t sid = ctx(s, cid)->shadow.inputAssembly.indexBufferSid;
    vmsvga_trace_line("VMVGA-DX-IA-INDEX-CMD cid=%u kind=offset-size sid=%u format=%u offset=%u "
                      "size=%u\n",
                      cid, sid, cmd.format, cmd.offset, cmd.sizeInBytes);
    return bind_index_buffer(s, cid, sid, cmd.format, cmd.offset, cmd.sizeInBytes);
}

bool set_topology(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t topology = record<uint32_t>(payload);
    VMSVGA3DD3D10TopologySetPlan plan;
    // The plan translates the guest's number into the host's and says which feature level it
    // needs; without that level nothing is stored.
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_topology_set_plan(topology, &plan);
    if (level == VMSVGA3D_D3D10_LEVEL_INVALID || !vmsvga3d_dx_level_supported(s, level)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (c->shadow.inputAssembly.topology != topology) {
        // The shadow keeps the guest's number, not the host's. The indexed draw row reads it to
        // choose the fan emulation, so storing the native value would break that choice.
        c->shadow.inputAssembly.topology = topology;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_TOPOLOGY;
    }
    return vmsvga3d_dx_host_set_primitive_topology(s->dxvk, plan.native_topology);
}

// ---- Output merger ----

bool set_render_targets(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    // The depth view comes first, then the target ids: 12 bytes give 2 targets, and 4 bytes give
    // none and unbind them all. An empty payload would wrap and be refused by the count test.
    uint32_t dsv = record<uint32_t>(payload), count = size / 4 - 1;
    if (count > SVGA3D_DX_MAX_RENDER_TARGETS) {
        return false;
    }
    uint32_t ids[SVGA3D_DX_MAX_RENDER_TARGETS];
    array_of(payload, 4, count, ids);
    vmsvga_trace_line("VMVGA-DX-RT-CMD cid=%u dsv=%u count=%u\n", cid, dsv, count);
    for (uint32_t i = 0; i < count; i++) {
        vmsvga_trace_line("VMVGA-DX-RT-CMD-ID cid=%u slot=%u rtv=%u\n", cid, i, ids[i]);
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    VMSVGA3DD3D10RenderTargetsSetPlan plan;
    if (!vmsvga3d_d3d10_render_targets_set_plan(dsv, count, ids, capacity(c, SVGA_COTABLE_DSVIEW),
                                                capacity(c, SVGA_COTABLE_RTVIEW),
                                                c->render_target_count, &plan)) {
        return false;
    }
    // Bounds the loops below by the size of the id arrays, whatever count the plan reports.
    uint32_t updated = std::min(plan.shadow_update_count, SVGA3D_DX_MAX_RENDER_TARGETS);
    bool displaced = false;
    for (uint32_t i = 0; i < updated; i++) {
        uint32_t sid = view_sid(s, cid, SVGA_COTABLE_RTVIEW, plan.ids[i]);
        if (sid != kNone && !realize_late(s, cid, sid, &displaced)) {
            return false;
        }
    }
    auto &rs = c->shadow.renderState;
    bool changed = rs.depthStencilViewId != dsv;
    rs.depthStencilViewId = dsv;
    uint32_t highest = 0;
    // The loop covers every slot, not just those given, because targets the command leaves out
    // have to be unbound.
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        uint32_t id = i < updated ? plan.ids[i] : kNone;
        changed |= rs.renderTargetViewIds[i] != id;
        rs.renderTargetViewIds[i] = id;
        // The count runs up to the last bound slot and includes gaps: {7, none, 9} gives 3, and no
        // bound target gives 0.
        if (id != kNone) {
            highest = i + 1;
        }
    }
    c->render_target_count = highest;
    // A moved surface needs a new binding even when all view ids are the same as before.
    if (changed || displaced) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_RENDER_TARGETS;
    }
    return true;
}

bool set_blend_state(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXSetBlendState>(payload);
    vmsvga_trace_line("VMVGA-DX-BLEND-SET cid=%u id=%u sampleMask=0x%08x\n", cid, cmd.blendId,
                      cmd.sampleMask);
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (!id_fits(c, SVGA_COTABLE_BLENDSTATE, cmd.blendId)) {
        return false;
    }
    auto &rs = c->shadow.renderState;
    // The blend factors are compared as 16 raw bytes, so any change of bits counts. The flag
    // follows this test, but the host call below is made even for a repeated state.
    if (rs.blendStateId != cmd.blendId || memcmp(rs.blendFactor, cmd.blendFactor, 16) ||
        rs.sampleMask != cmd.sampleMask) {
        rs.blendStateId = cmd.blendId;
        memcpy(rs.blendFactor, cmd.blendFactor, 16);
        rs.sampleMask = cmd.sampleMask;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_BLEND;
    }
    float factor[4];
    memcpy(factor, cmd.blendFactor, sizeof(factor));
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_blend_state), s->dxvk, cid, cmd.blendId,
                                 (const float *)factor, cmd.sampleMask);
}

bool set_depth_stencil_state(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    auto cmd = record<SVGA3dCmdDXSetDepthStencilState>(payload);
    vmsvga_trace_line("VMVGA-DX-DEPTH-SET cid=%u id=%u stencilRef=%u\n", cid, cmd.depthStencilId,
                      cmd.stencilRef);
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (!id_fits(c, SVGA_COTABLE_DEPTHSTENCIL, cmd.depthStencilId)) {
        return false;
    }
    auto &rs = c->shadow.renderState;
    // The state id and the stencil reference form one binding, so a change of either stores both.
    // The host is called in either case.
    if (rs.depthStencilStateId != cmd.depthStencilId || rs.stencilRef != cmd.stencilRef) {
        rs.depthStencilStateId = cmd.depthStencilId;
        rs.stencilRef = cmd.stencilRef;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_DEPTH_STENCIL;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_depth_stencil_state), s->dxvk, cid,
                                 cmd.depthStencilId, cmd.stencilRef);
}

bool set_rasterizer_state(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t)
{
    uint32_t id = record<uint32_t>(payload);
    VMSVGA3DDXContext *c = ctx(s, cid);
    if (!id_fits(c, SVGA_COTABLE_RASTERIZERSTATE, id)) {
        return false;
    }
    // The flag is raised only for a new id; the host call is made each time, and its result is the
    // row's answer.
    if (c->shadow.renderState.rasterizerStateId != id) {
        c->shadow.renderState.rasterizerStateId = id;
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_RASTERIZER;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_rasterizer_state), s->dxvk, cid, id);
}

// ---- Stream output, viewports, scissors ----

bool set_so_targets(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    // The limit is exclusive and one record past the table, so a full set of targets passes. It
    // also stops a wrapped size - 4.
    if (size - 4 >= (SVGA3D_DX_MAX_SOTARGETS + 1) * sizeof(SVGA3dSoTarget)) {
        return false;
    }
    uint32_t count = (size - 4) / sizeof(SVGA3dSoTarget);
    if (count > SVGA3D_DX_MAX_SOTARGETS) {
        return false;
    }
    SVGA3dSoTarget targets[SVGA3D_DX_MAX_SOTARGETS];
    array_of(payload, 4, count, targets);
    vmsvga_trace_line("VMVGA-DX-SO-TARGETS cid=%u count=%u\n", cid, count);
    for (uint32_t i = 0; i < count; i++) {
        vmsvga_trace_line("VMVGA-DX-SO-TARGET cid=%u slot=%u sid=%u offset=%u size=%u\n", cid, i,
                          targets[i].sid, targets[i].offset, targets[i].sizeInBytes);
    }
    VMSVGA3DD3D10SOTargetsPlan plan;
    if (!vmsvga3d_d3d10_so_targets_plan(count, targets, &plan) || !plan.shadow_update) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // The whole table is copied from the plan, not just the given targets, so slots past the count
    // take the plan's values too.
    memcpy(c->shadow.streamOut.targets, plan.shadow_targets, sizeof(plan.shadow_targets));
    // The plan is parked in the context, where the flag and the dirty mask tell the draw-time
    // setup that it is waiting.
    c->pending_so_targets = plan;
    c->pending_so_targets_valid = true;
    c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SO_TARGETS;
    if (!plan.immediate_bind) {
        return true;
    }
    // The immediate case clears all targets on the host: null surfaces with zero offsets. The
    // bound count drops to 0 even if that call fails, and the failure is still the answer.
    const VMSVGA3DDxvkSurface *none[SVGA3D_DX_MAX_SOTARGETS] = {};
    const uint32_t offsets[SVGA3D_DX_MAX_SOTARGETS] = {};
    bool ok =
        s->dxvk && vmsvga3d_dxvk_d3d11_ready(s->dxvk) &&
        vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_stream_output_targets), s->dxvk,
                              (const VMSVGA3DDxvkSurface *const *)none, (const uint32_t *)offsets);
    c->stream_output_target_count = 0;
    return ok;
}

// Float fields compared as floats: a NaN never equals itself.
bool viewport_equal(const SVGA3dViewport &a, const SVGA3dViewport &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.minDepth == b.minDepth && a.maxDepth == b.maxDepth;
}

bool set_viewports(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    if (size - 4 >= (SVGA3D_DX_MAX_VIEWPORTS + 1) * sizeof(SVGA3dViewport)) {
        return false;
    }
    uint32_t count = (size - 4) / sizeof(SVGA3dViewport);
    if (count > SVGA3D_DX_MAX_VIEWPORTS) {
        return false;
    }
    SVGA3dViewport vps[SVGA3D_DX_MAX_VIEWPORTS];
    array_of(payload, 4, count, vps);
    vmsvga_trace_line("VMVGA-DX-VIEWPORTS-CMD cid=%u count=%u\n", cid, count);
    for (uint32_t i = 0; i < count; i++) {
        const SVGA3dViewport &v = vps[i];
        vmsvga_trace_line("VMVGA-DX-VIEWPORT-CMD cid=%u slot=%u x=%g y=%g w=%g h=%g min=%g "
                          "max=%g\n",
                          cid, i, v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth);
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    // The count is compared before it is narrowed to 8 bits. Viewports past the new count keep
    // their old values in the shadow.
    bool changed = c->shadow.numViewports != count;
    c->shadow.numViewports = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        // A viewport holding a NaN is stored and marked as changed each time it is set. Going from
        // 0.0 to -0.0 counts as equal, so the shadow keeps the old sign while the host receives
        // the new one.
        if (!viewport_equal(c->shadow.viewports[i], vps[i])) {
            c->shadow.viewports[i] = vps[i];
            changed = true;
        }
    }
    if (changed) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_VIEWPORTS;
    }
    // With no viewports the host gets a null pointer, since nothing in the local array has been
    // filled.
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_viewports), s->dxvk, count,
                                 (const void *)(count ? vps : nullptr));
}

bool set_scissor_rects(vmsvga_state_s *s, uint32_t cid, const void *payload, uint32_t size)
{
    if (size - 4 >= (SVGA3D_DX_MAX_VIEWPORTS + 1) * sizeof(SVGASignedRect)) {
        return false;
    }
    uint32_t count = (size - 4) / sizeof(SVGASignedRect);
    if (count > SVGA3D_DX_MAX_VIEWPORTS) {
        return false;
    }
    SVGASignedRect rects[SVGA3D_DX_MAX_VIEWPORTS];
    array_of(payload, 4, count, rects);
    vmsvga_trace_line("VMVGA-DX-SCISSORS-CMD cid=%u count=%u\n", cid, count);
    for (uint32_t i = 0; i < count; i++) {
        vmsvga_trace_line("VMVGA-DX-SCISSOR-CMD cid=%u slot=%u left=%d top=%d right=%d "
                          "bottom=%d\n",
                          cid, i, rects[i].left, rects[i].top, rects[i].right, rects[i].bottom);
    }
    VMSVGA3DD3D10ScissorPlan plan;
    // The rectangles are checked before the shadow is touched, a step viewports do not have. Only
    // the verdict is used: the host receives the guest's rectangles as they came.
    if (!vmsvga3d_d3d10_scissor_plan(count, rects, &plan)) {
        return false;
    }
    VMSVGA3DDXContext *c = ctx(s, cid);
    bool changed = c->shadow.numScissorRects != count;
    c->shadow.numScissorRects = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        // The fields are integers, so comparing the bytes is exact here, unlike for viewports.
        if (memcmp(&c->shadow.scissorRects[i], &rects[i], sizeof(rects[i]))) {
            c->shadow.scissorRects[i] = rects[i];
            changed = true;
        }
    }
    if (changed) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_SCISSORS;
    }
    return vmsvga3d_dx_host_call(VMSVGA3D_DX_HOST(set_scissor_rects), s->dxvk, count,
                                 (const void *)(count ? rects : nullptr));
}

// The number is the size in bytes of the fixed part. For the blend state that is the id, 16 bytes
// of factors and the mask, 24 in all. Rows followed by an array list only the header, 4 or 8
// bytes, and the handler derives the count from the rest, so both must change together. The
// template arguments 1 to 6 are shader types.
constexpr VMSVGA3DDXCidRow kRows[] = {
    {SVGA_3D_CMD_DX_SET_SINGLE_CONSTANT_BUFFER, 20, set_single_constant_buffer},
    {SVGA_3D_CMD_DX_SET_SHADER_RESOURCES, 8, set_shader_resources},
    {SVGA_3D_CMD_DX_SET_SHADER, 8, set_shader},
    {SVGA_3D_CMD_DX_SET_SAMPLERS, 8, set_samplers},
    {SVGA_3D_CMD_DX_SET_INPUT_LAYOUT, 4, set_input_layout},
    {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS, 4, set_vertex_buffers},
    {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_V2, 4, set_vertex_buffers_v2},
    {SVGA_3D_CMD_DX_SET_VERTEX_BUFFERS_OFFSET_AND_SIZE, 4, set_vertex_buffers_offset_and_size},
    {SVGA_3D_CMD_DX_SET_INDEX_BUFFER, 12, set_index_buffer},
    {SVGA_3D_CMD_DX_SET_INDEX_BUFFER_V2, 16, set_index_buffer_v2},
    {SVGA_3D_CMD_DX_SET_INDEX_BUFFER_OFFSET_AND_SIZE, 12, set_index_buffer_offset_and_size},
    {SVGA_3D_CMD_DX_SET_TOPOLOGY, 4, set_topology},
    {SVGA_3D_CMD_DX_SET_RENDERTARGETS, 4, set_render_targets},
    {SVGA_3D_CMD_DX_SET_BLEND_STATE, 24, set_blend_state},
    {SVGA_3D_CMD_DX_SET_DEPTHSTENCIL_STATE, 8, set_depth_stencil_state},
    {SVGA_3D_CMD_DX_SET_RASTERIZER_STATE, 4, set_rasterizer_state},
    {SVGA_3D_CMD_DX_SET_SOTARGETS, 4, set_so_targets},
    {SVGA_3D_CMD_DX_SET_VIEWPORTS, 4, set_viewports},
    {SVGA_3D_CMD_DX_SET_SCISSORRECTS, 4, set_scissor_rects},
    {SVGA_3D_CMD_DX_SET_VS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<1>},
    {SVGA_3D_CMD_DX_SET_PS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<2>},
    {SVGA_3D_CMD_DX_SET_GS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<3>},
    {SVGA_3D_CMD_DX_SET_HS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<4>},
    {SVGA_3D_CMD_DX_SET_DS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<5>},
    {SVGA_3D_CMD_DX_SET_CS_CONSTANT_BUFFER_OFFSET, 8, set_constant_buffer_offset<6>},
};
} // namespace

const VMSVGA3DDXCidRow *vmsvga3d_dx_state_rows(uint32_t *count)
{
    *count = (uint32_t)std::size(kRows);
    // The table is static and constant, so the pointer stays valid for the life of the program and
    // the caller frees nothing. The count is taken from the array, so a new row needs no change
    // here.
    return kRows;
}
