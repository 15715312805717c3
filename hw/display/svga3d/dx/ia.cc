// The DX context's input assembler: element layouts and the host input
// layouts made from them, vertex and index buffer plans and their draw-time
// binding (changed vertex-buffer slots in runs, one host call each), the
// primitive topology, and triangle fans, which the host cannot draw,
// turned into triangle lists. A fan list keeps the source's index width,
// so 32-bit indices stay whole.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "hw/display/svga3d/dx/pipeline_host.h"
#include "util/log.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace dxgi = vmsvga_dxgi;

// ---- Element layouts ----

VMSVGA3DD3D10Level
vmsvga3d_d3d10_element_layout_define_entry(uint32_t layout_id, uint32_t count,
                                           const SVGA3dInputElementDesc *elements,
                                           SVGACOTableDXElementLayoutEntry *entry)
{
    // A null element list is accepted when the count is zero, which defines an empty layout.
    if (!entry || (count && !elements)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Too large a count is cut down, not refused, and numDescs records the reduced number. It thus
    // never exceeds the limit that vmsvga3d_d3d10_input_layout_realize_live checks before it reads
    // descs.
    uint32_t stored = std::min(count, VMSVGA3D_DX_MAX_ELEMENTS);
    memset(entry, 0, sizeof(*entry));
    entry->elid = layout_id;
    entry->numDescs = stored;
    if (stored) {
        memcpy(entry->descs, elements, stored * sizeof(*elements));
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level
vmsvga3d_d3d10_element_layout_destroy_entry(SVGACOTableDXElementLayoutEntry *entry)
{
    if (!entry) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // Zeroing alone would leave the entry carrying layout id 0, which is an ordinary id, so the
    // invalid id is written afterwards.
    memset(entry, 0, sizeof(*entry));
    entry->elid = SVGA3D_INVALID_ID;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_input_layout_set_plan(uint32_t layout_id, uint32_t entry_count,
                                                        VMSVGA3DD3D10InputLayoutSetPlan *plan)
{
    // The invalid id is exempt from the range check because it is the request to unbind. Any other
    // id must name an entry: with 8 entries, 7 passes and 8 is refused.
    if (!plan || (layout_id != SVGA3D_INVALID_ID && layout_id >= entry_count)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->layout_id = layout_id;
    plan->shadow_update = true;
    plan->unbind = layout_id == SVGA3D_INVALID_ID;
    // Direct3D checks an input layout against the vertex shader's input signature when the layout
    // is created. The guest may set the layout before the shader, so creation waits for the draw,
    // when both are known.
    plan->create_lazily_at_draw = plan->requires_vertex_shader_dxbc = !plan->unbind;
    plan->bind_every_draw = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Translates one element and returns the level its format needs, leaving it to the caller to
// decide whether the device reaches that level. If the format is unknown, the output is left
// untouched.
VMSVGA3DD3D10Level vmsvga3d_d3d10_input_element(const SVGA3dInputElementDesc *desc,
                                                VMSVGA3DD3D10HostInputElement *out)
{
    if (!desc || !out) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    VMSVGA3DD3D10Format f = vmsvga3d_d3d10_surface_format_map(desc->format);
    if (f.min_level == VMSVGA3D_D3D10_LEVEL_INVALID) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    // The guest's register number becomes the semantic index, which is what ties an element to the
    // shader input it feeds.
    out->semantic_index = desc->inputRegister;
    out->format = f.dxgi_format;
    out->input_slot = desc->inputSlot;
    out->aligned_byte_offset = desc->alignedByteOffset;
    out->input_slot_class = desc->inputSlotClass;
    out->instance_data_step_rate = desc->instanceDataStepRate;
    return f.min_level;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_input_element(const SVGA3dInputElementDesc *desc,
                                                VMSVGA3DD3D10HostInputElement *out)
{
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_input_element(desc, out);
    if (level == VMSVGA3D_D3D10_LEVEL_INVALID) {
        return VMSVGA3D_D3D11_LEVEL_INVALID;
    }
    return level == VMSVGA3D_D3D10_LEVEL_11_1 ? VMSVGA3D_D3D11_LEVEL_11_1
                                              : VMSVGA3D_D3D11_LEVEL_11_0;
}

bool vmsvga3d_d3d10_input_layout_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t layout_id,
                                              uint32_t vs_id)
{
    VMSVGA3DDxvk *renderer = vmsvga3d_dx_pipeline_renderer(s);
    const auto *entry = static_cast<const SVGACOTableDXElementLayoutEntry *>(
        renderer ? vmsvga3d_dx_cotable_entry_ptr(s, cid, SVGA_COTABLE_ELEMENTLAYOUT, layout_id)
                 : nullptr);
    // The number of descriptors comes from the table entry and bounds the loop that fills the
    // fixed array below, so it is checked first. A missing renderer also ends here, because the
    // entry is then null.
    if (!entry || entry->numDescs > VMSVGA3D_DX_MAX_ELEMENTS) {
        return false;
    }
    VMSVGA3DD3D10HostInputElement elements[VMSVGA3D_DX_MAX_ELEMENTS];
    bool vgpu11 = s->vgpu_generation == VMSVGA_VGPU_11;
    for (uint32_t i = 0; i < entry->numDescs; i++) {
        VMSVGA3DD3D10Level level = vmsvga3d_d3d10_input_element(&entry->descs[i], &elements[i]);
        // One unusable element rejects the whole layout, and the host is not called. The
        // comparison relies on the level constants rising with the feature level.
        if (level == VMSVGA3D_D3D10_LEVEL_INVALID ||
            (level > VMSVGA3D_D3D10_LEVEL_10_1 && !vgpu11)) {
            return false;
        }
    }
    return vmsvga3d_dx_host_input_layout_ensure(renderer, cid, layout_id, vs_id, elements,
                                                entry->numDescs);
}

// Drops the context's host layouts, which depend on more than the element entry. The dirty bit is
// set only while a layout is selected, since otherwise there is nothing to rebuild at the next
// draw.
void vmsvga3d_d3d10_input_layout_dependency_invalidate_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c) {
        return;
    }
    vmsvga3d_dx_host_input_layout_context_invalidate(s->dxvk, cid);
    if (c->shadow.inputAssembly.layoutId != SVGA3D_INVALID_ID) {
        c->renderer_dirty |= VMSVGA3D_DX_DIRTY_INPUT_LAYOUT;
    }
}

// ---- Vertex and index buffers ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_vertex_buffers_set_plan(uint32_t start_buffer, uint32_t count,
                                                          const SVGA3dVertexBuffer *buffers,
                                                          VMSVGA3DD3D10VertexBufferSetPlan *plan)
{
    // The count is compared with the room left after start_buffer because a sum could wrap: start
    // 1 with count 0xFFFFFFFF adds up to 0 and would pass. The first test keeps the subtraction
    // from going below zero.
    if (!plan || start_buffer >= SVGA3D_DX_MAX_VERTEXBUFFERS ||
        count > SVGA3D_DX_MAX_VERTEXBUFFERS - start_buffer || (count && !buffers)) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = VMSVGA3DD3D10VertexBufferSetPlan();
    plan->start_buffer = start_buffer;
    plan->count = count;
    plan->shadow_update_count = count;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    for (uint32_t i = 0; i < count; i++) {
        VMSVGA3DD3D10VertexBufferBinding &b = plan->bindings[i];
        b.sid = buffers[i].sid;
        b.stride = buffers[i].stride;
        b.offset = buffers[i].offset;
        // Unbinding is decided slot by slot, so one command can bind some slots and clear others.
        b.unbind = b.sid == SVGA3D_INVALID_ID;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Works out what the host may be given for one slot. An absent buffer is a success with stride and
// offset zero, while a buffer that is too small is a failure, also with a zeroed binding.
VMSVGA3DD3D10Level
vmsvga3d_d3d10_vertex_buffer_pipeline_binding(bool has_buffer, uint64_t buffer_bytes,
                                              uint32_t stride, uint32_t offset,
                                              VMSVGA3DD3D10VertexBufferPipelineBinding *binding)
{
    if (!binding) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *binding = {};
    if (!has_buffer) {
        return VMSVGA3D_D3D10_LEVEL_10_0;
    }
    bool fits;
    // A stride above the limit is replaced by zero, which makes every vertex read the same bytes.
    // Only the offset is then left to check, and it may equal the buffer's size.
    if (stride > VMSVGA3D_DX_MAX_VERTEX_STRIDE) {
        stride = 0;
        fits = offset <= buffer_bytes;
    } else {
        // Requires room for one whole stride at the offset: in a 100-byte buffer with stride 16,
        // offset 84 fits and 85 does not. The size test comes first so that the unsigned
        // subtraction cannot wrap.
        fits = buffer_bytes >= stride && offset <= buffer_bytes - stride;
    }
    if (!fits) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    binding->stride = stride;
    binding->offset = offset;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// Records new buffer sizes and marks only the slots whose size really changed, so repeating the
// same sizes causes no rebinding. Unlike the set plan, it accepts a start equal to the slot limit,
// provided the count is zero.
bool vmsvga3d_d3d10_vertex_buffer_sizes_update(VMSVGA3DDXContext *context, uint32_t start_buffer,
                                               uint32_t count, const uint64_t *sizes)
{
    if (!context || start_buffer > SVGA3D_DX_MAX_VERTEXBUFFERS ||
        count > SVGA3D_DX_MAX_VERTEXBUFFERS - start_buffer || (count && !sizes)) {
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot = start_buffer + i;
        if (context->vertex_buffer_size[slot] != sizes[i]) {
            context->vertex_buffer_size[slot] = sizes[i];
            // Both marks are needed. The renderer bit makes
            // vmsvga3d_d3d10_pipeline_vertex_buffers_live do any work at all, and the slot bit
            // makes it visit this slot.
            context->vertex_buffer_modified |= 1ull << slot;
            context->renderer_dirty |= VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
        }
    }
    return true;
}

// The format is carried through unchecked. Whether it can index anything is settled by
// vmsvga3d_d3d10_index_format when the buffer is bound for a draw.
VMSVGA3DD3D10Level vmsvga3d_d3d10_index_buffer_set_plan(uint32_t sid, uint32_t format,
                                                        uint32_t offset,
                                                        VMSVGA3DD3D10IndexBufferSetPlan *plan)
{
    if (!plan) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    *plan = {};
    plan->sid = sid;
    plan->format = format;
    plan->offset = offset;
    plan->unbind = sid == SVGA3D_INVALID_ID;
    // The guest's own offset stays in plan->offset even when unbinding; only the value meant for
    // the backend is cleared.
    plan->backend_offset = plan->unbind ? 0 : offset;
    plan->shadow_update = true;
    plan->bind_timing = VMSVGA3D_D3D10_BIND_DRAW_SETUP;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

void vmsvga3d_d3d10_pipeline_vertex_buffers_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !(c->renderer_dirty & VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS)) {
        return;
    }
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_VERTEX_BUFFERS;
    VMSVGA3DDxvk *renderer = vmsvga3d_dx_pipeline_renderer(s);
    // The context's count is capped because it bounds the indexing of the fixed arrays below.
    uint32_t bound = std::min(c->vertex_buffer_max_bound, SVGA3D_DX_MAX_VERTEXBUFFERS);
    const VMSVGA3DDxvkSurface *surfaces[SVGA3D_DX_MAX_VERTEXBUFFERS] = {};
    uint32_t strides[SVGA3D_DX_MAX_VERTEXBUFFERS] = {}, offsets[SVGA3D_DX_MAX_VERTEXBUFFERS] = {};
    uint32_t run_start = 0, run_count = 0;
    // The arrays are indexed by slot, not by position in the run, hence the added run_start. If
    // slots 0, 1 and 3 are modified, the host gets two calls: two buffers from slot 0, then one
    // from slot 3.
    auto flush_run = [&]() {
        if (run_count && renderer) {
            vmsvga3d_dx_host_set_vertex_buffers(renderer, run_start, run_count,
                                                surfaces + run_start, strides + run_start,
                                                offsets + run_start);
        }
        run_count = 0;
    };
    for (uint32_t slot = 0; slot < bound; slot++) {
        // An unmodified slot must end the run. Its array entries are still null, so a call that
        // spanned it would clear a binding meant to stay.
        if (!(c->vertex_buffer_modified & (1ull << slot))) {
            flush_run();
            continue;
        }
        if (!run_count) {
            run_start = slot;
        }
        run_count++;
        const SVGA3dVertexBuffer &vb = c->shadow.inputAssembly.vertexBuffers[slot];
        // The id limit also screens out the invalid id, so an unbound slot ends up with no surface
        // and takes the clearing branch below.
        VMSVGA3DSurface *surface =
            vb.sid <= 0x7FFF ? vmsvga3d_dx_pipeline_surface(s, vb.sid) : nullptr;
        VMSVGA3DD3D10VertexBufferPipelineBinding binding;
        // The order matters: the buffer is materialized before dxvk_surface is read, and binding
        // is filled in only by the last call.
        if (surface &&
            vmsvga3d_dx_pipeline_buffer_materialize_live(s, surface,
                                                         VMSVGA3D_D3D10_RESOURCE_USE_BUFFER) &&
            vmsvga3d_d3d10_vertex_buffer_pipeline_binding(
                true, vmsvga3d_dx_pipeline_surface_bytes(surface), vb.stride, vb.offset,
                &binding)) {
            surfaces[slot] = surface->dxvk_surface;
            strides[slot] = binding.stride;
            offsets[slot] = binding.offset;
        } else {
            // A slot that cannot be bound stays in the run with a null buffer, so the host drops
            // whatever it held there before.
            surfaces[slot] = nullptr;
            strides[slot] = offsets[slot] = 0;
        }
    }
    // A run that reaches the last bound slot meets no unmodified slot to end it, so it is sent
    // here.
    flush_run();
}

void vmsvga3d_d3d10_pipeline_index_buffer_live(vmsvga_state_s *s, uint32_t cid)
{
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, cid);
    if (!c || !(c->renderer_dirty & VMSVGA3D_DX_DIRTY_INDEX_BUFFER)) {
        return;
    }
    c->renderer_dirty &= ~VMSVGA3D_DX_DIRTY_INDEX_BUFFER;
    VMSVGA3DDxvk *renderer = vmsvga3d_dx_pipeline_renderer(s);
    if (!renderer) {
        return;
    }
    const SVGADXInputAssemblyMobFormat &ia = c->shadow.inputAssembly;
    uint32_t dxgi_format = 0, bytes_per_index = 0;
    const VMSVGA3DDxvkSurface *host = nullptr;
    bool bound = false;
    if (ia.indexBufferSid != SVGA3D_INVALID_ID &&
        vmsvga3d_d3d10_index_format(ia.indexBufferFormat, &dxgi_format, &bytes_per_index)) {
        VMSVGA3DSurface *surface = ia.indexBufferSid <= 0x7FFF
                                       ? vmsvga3d_dx_pipeline_surface(s, ia.indexBufferSid)
                                       : nullptr;
        uint64_t bytes = vmsvga3d_dx_pipeline_surface_bytes(surface);
        // At least one index must fit after the offset: with 10 bytes of 16-bit indices, offset 8
        // passes and 9 does not. Comparing the offset with the size first keeps the subtraction
        // from wrapping.
        if (surface && surface->face[0].numMipLevels &&
            vmsvga3d_dx_pipeline_buffer_materialize_live(s, surface,
                                                         VMSVGA3D_D3D10_RESOURCE_USE_BUFFER) &&
            ia.indexBufferOffset <= bytes && bytes - ia.indexBufferOffset >= bytes_per_index) {
            host = surface->dxvk_surface;
        }
    }
    // Every failure above leaves host null, and the host's index buffer is then cleared so that a
    // draw cannot go on using the previous one.
    if (host) {
        bound =
            vmsvga3d_dx_host_set_index_buffer(renderer, host, dxgi_format, ia.indexBufferOffset);
    } else {
        vmsvga3d_dx_host_set_index_buffer(renderer, nullptr, 0, 0);
    }
    // In the trace, native tells whether a usable host buffer was found and result whether the
    // host accepted it. A native of 0 therefore always comes with FAIL.
    if (ia.indexBufferSid != SVGA3D_INVALID_ID) {
        vmsvga_trace_line("VMVGA-DX-IA-INDEX-BIND cid=%u sid=%u svga-format=%u dxgi=%u offset=%u "
                          "size=%llu native=%u result=%s\n",
                          cid, ia.indexBufferSid, ia.indexBufferFormat, dxgi_format,
                          ia.indexBufferOffset, (unsigned long long)c->index_buffer_size,
                          host ? 1u : 0u, bound ? "OK" : "FAIL");
    }
}

// ---- Topology ----

namespace
{
// Indexed by the guest's topology and holding Direct3D's number for it. Entries 5 and 6 both give
// 5, the triangle strip: the host has no fan, so a fan is bound as a strip until the fan draw
// below replaces it with a list.
constexpr uint32_t kTopology[11] = {0, 4, 1, 2, 3, 5, 5, 10, 11, 12, 13};
} // namespace

// Topologies up to 10 come from the table. Those above are patch lists, which run consecutively on
// both sides, so a fixed distance converts them: 11 becomes 33, the patch of one control point.
// They need level 11.0 because tessellation arrived with it.
VMSVGA3DD3D10Level vmsvga3d_d3d10_primitive_topology(uint32_t topology, uint32_t *native)
{
    if (!native || topology > VMSVGA3D_DX_PRIMITIVE_MAX) {
        return VMSVGA3D_D3D10_LEVEL_INVALID;
    }
    if (topology < 11) {
        *native = kTopology[topology];
        return VMSVGA3D_D3D10_LEVEL_10_0;
    }
    *native = topology + 22;
    return VMSVGA3D_D3D10_LEVEL_11_0;
}

// Uses the D3D10 level purely as a yes or no, which relies on the invalid level being zero. Every
// accepted topology reports 11.0.
VMSVGA3DD3D11Level vmsvga3d_d3d11_primitive_topology(uint32_t topology, uint32_t *native)
{
    return vmsvga3d_d3d10_primitive_topology(topology, native) ? VMSVGA3D_D3D11_LEVEL_11_0
                                                               : VMSVGA3D_D3D11_LEVEL_INVALID;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_topology_set_plan(uint32_t topology,
                                                    VMSVGA3DD3D10TopologySetPlan *plan)
{
    uint32_t native = 0;
    VMSVGA3DD3D10Level level =
        plan ? vmsvga3d_d3d10_primitive_topology(topology, &native) : VMSVGA3D_D3D10_LEVEL_INVALID;
    // The plan is written only for a valid topology; on failure the caller's plan keeps its old
    // contents.
    if (level) {
        *plan = {};
        plan->topology = topology;
        plan->native_topology = native;
        // Topology is bound at once, whereas the layout and buffer plans in this code wait for
        // draw setup.
        plan->shadow_update = plan->immediate_bind = true;
    }
    return level;
}

// ---- Triangle fans ----

uint32_t vmsvga3d_dx_fan_vertex_limit(uint32_t source_format)
{
    // Any format other than R32_UINT gets the 16-bit limit, even one that is no index format, so
    // callers have to check the format themselves.
    return source_format == dxgi::R32_UINT ? VMSVGA3D_DX_MAX_FAN_VERTICES_32
                                           : VMSVGA3D_DX_MAX_FAN_VERTICES;
}

// Turns a fan into a list in which every triangle starts from the fan's first vertex. Five
// vertices 0 to 4 give 0 1 2, 0 2 3, 0 3 4. With an index list, the values come from the source
// instead of from counting.
bool vmsvga3d_d3d10_triangle_fan_generate(bool indexed, uint32_t count, uint32_t source_format,
                                          const void *source, uint32_t source_bytes, void *output,
                                          uint32_t output_capacity, uint32_t *generated)
{
    // Cleared before any check, so a refused call reports zero indices.
    if (generated) {
        *generated = 0;
    }
    // Without an index list SOURCE_FORMAT names the list to make: 32-bit
    // indices for R32_UINT, else 16-bit ones.
    if (!output || !generated || count < 3 || count > vmsvga3d_dx_fan_vertex_limit(source_format)) {
        return false;
    }
    uint32_t width = source_format == dxgi::R32_UINT ? 4 : 2;
    if (indexed) {
        if (source_format != dxgi::R32_UINT && source_format != dxgi::R16_UINT) {
            return false;
        }
        if (!source || (uint64_t)source_bytes < (uint64_t)count * width) {
            return false;
        }
    }
    // A fan of count vertices has count - 2 triangles, so 5 vertices make 9 indices, or 18 bytes
    // at 16 bits. The earlier minimum of 3 keeps this from going below zero, and the 64-bit
    // constant keeps the product from wrapping.
    uint64_t total = 3ull * count - 6;
    if ((uint64_t)output_capacity < total * width) {
        return false;
    }
    auto index = [&](uint32_t i) -> uint32_t {
        if (!indexed) {
            return i;
        }
        if (width == 4) {
            uint32_t v;
            // Copied bytewise because the source is an untyped pointer with no promised alignment.
            memcpy(&v, static_cast<const uint8_t *>(source) + 4ull * i, 4);
            return v;
        }
        uint16_t v;
        memcpy(&v, static_cast<const uint8_t *>(source) + 2ull * i, 2);
        return v;
    };
    auto *out = static_cast<uint8_t *>(output);
    auto put = [&](uint64_t at, uint32_t v) {
        if (width == 4) {
            memcpy(out + 4 * at, &v, 4);
        } else {
            // Values from a 16-bit source always fit. Without an index list the largest value is
            // count - 1, so the vertex limit is what bounds the number narrowed here.
            uint16_t h = (uint16_t)v;
            memcpy(out + 2 * at, &h, 2);
        }
    };
    uint32_t first = index(0);
    uint64_t at = 0;
    // Each step needs a following vertex, so i stops at count - 2. That makes count - 2 rounds of
    // three writes, exactly the total checked against the capacity.
    for (uint32_t i = 1; i + 1 < count; i++) {
        put(at++, first);
        put(at++, index(i));
        put(at++, index(i + 1));
    }
    *generated = (uint32_t)at;
    return true;
}

// Reads the fan's indices back from the bound buffer, expands them into a temporary index buffer,
// draws that as a list and then puts the previous bindings back. Any step that fails skips the
// draw and returns false.
bool vmsvga3d_d3d10_draw_indexed_triangle_fan_live(vmsvga_state_s *s, uint32_t index_count,
                                                   uint32_t start_index_location,
                                                   int32_t base_vertex_location)
{
    VMSVGA3DDxvk *renderer = vmsvga3d_dx_pipeline_renderer(s);
    if (!renderer || index_count < 3) {
        return false;
    }
    // The buffer obtained here is released at the end of the function, so no return may be added
    // in between without releasing it.
    VMSVGA3DDxvkD3D11IndexBinding saved;
    if (!vmsvga3d_dx_host_get_index_buffer(renderer, &saved)) {
        return false;
    }
    bool ok = false;
    void *read = nullptr, *list = nullptr, *temporary = nullptr;
    uint32_t read_bytes = 0, generated = 0;
    uint32_t width = saved.format == dxgi::R32_UINT ? 4 : 2;
    // Computed in 64 bits because the guest chooses the start: 16-bit indices at offset 64 with
    // start 10 give byte 84, but a large start can pass 32 bits. The condition below refuses that
    // before the value is narrowed.
    uint64_t offset = saved.offset + (uint64_t)start_index_location * width;
    uint64_t want = (uint64_t)index_count * width, total = 3ull * index_count - 6;
    // This only logs. The same limit appears again in the condition below, which is what stops the
    // draw.
    if (saved.buffer && index_count > vmsvga3d_dx_fan_vertex_limit(saved.format)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX triangle fan of %u indices not drawn\n",
                      index_count);
    }
    // The list is made only once the bound buffer has shown it holds every
    // index the guest named.
    if (saved.buffer && (saved.format == dxgi::R16_UINT || saved.format == dxgi::R32_UINT) &&
        index_count <= vmsvga3d_dx_fan_vertex_limit(saved.format) && offset <= UINT32_MAX &&
        vmsvga3d_dx_host_read_index_buffer(renderer, saved.buffer, (uint32_t)offset, (uint32_t)want,
                                           &read, &read_bytes) &&
        read_bytes >= want && (list = g_try_malloc(total * width)) &&
        vmsvga3d_d3d10_triangle_fan_generate(true, index_count, saved.format, read, read_bytes,
                                             list, (uint32_t)(total * width), &generated) &&
        generated == total &&
        vmsvga3d_dx_host_create_immutable_index_buffer(renderer, list, generated * width,
                                                       &temporary) &&
        vmsvga3d_dx_host_set_native_index_buffer(renderer, temporary, saved.format, 0)) {
        // The list topology holds for this one draw, and the strip that stands for a fan is
        // restored after it. The draw starts at index 0 because the list holds just the requested
        // range, while the base vertex passes through unchanged because the list keeps the guest's
        // index values.
        vmsvga3d_dx_host_set_primitive_topology(renderer, VMSVGA3D_D3D11_TOPOLOGY_TRIANGLELIST);
        ok = vmsvga3d_dx_host_draw_indexed(renderer, generated, 0, base_vertex_location);
        vmsvga3d_dx_host_set_primitive_topology(renderer, VMSVGA3D_D3D11_TOPOLOGY_TRIANGLESTRIP);
        // Restoring sits inside the branch because the bindings change only once the temporary
        // buffer has been set.
        vmsvga3d_dx_host_set_native_index_buffer(renderer, saved.buffer, saved.format,
                                                 saved.offset);
    }
    // Logged only when the read returned data but less than was asked for, which separates a range
    // past the buffer's end from a read that returned nothing.
    if (read && read_bytes < want) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "vmvga: DX triangle fan of %u indices from %u past its index buffer\n",
                      index_count, start_index_location);
    }
    vmsvga3d_dx_host_release_index_buffer(renderer, temporary);
    vmsvga3d_dx_host_release_index_buffer(renderer, saved.buffer);
    // The two blocks have different allocators: the list came from g_try_malloc and goes to
    // g_free, while the data read back goes to free.
    free(read);
    g_free(list);
    return ok;
}
