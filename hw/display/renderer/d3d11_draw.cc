// The renderer's Direct3D 11 bindings and draws for DX contexts: constant
// buffers per (context, stage, slot) with each stage's range of slots still
// to be bound, views, samplers, buffers from host surfaces, output-merger
// and rasterizer state, and the draw and dispatch calls.
//
// Deliberate behaviour: the binding cache records what was bound but never
// suppresses a call; slots 14 and 15 take constant buffers and windows but
// are never bound (the device has 14 per stage); every id and surface is
// resolved before the single device call, so a refused bind changes
// nothing; an indirect draw or dispatch without a usable argument buffer
// fails with no call.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

namespace C = zuvo_slot::ID3D11DeviceContext1;

// These types describe methods fetched by slot number from an object's method table. The first
// parameter is the object itself, which a C++ member call would pass unseen. A type that does not
// match its slot still compiles and corrupts the call, so the type and the slot must be changed
// together.
typedef HRESULT (*CreateBufferFn)(void *, const D3D11_BUFFER_DESC *, const D3D11_SUBRESOURCE_DATA *,
                                  void **);
typedef void (*UpdateSubresourceFn)(void *, void *resource, UINT subresource, const D3D11_BOX *box,
                                    const void *data, UINT row_pitch, UINT depth_pitch);
typedef void (*SetArrayFn)(void *, UINT start, UINT count, void *const *objects);
typedef void (*SetConstantBuffers1Fn)(void *, UINT start, UINT count, void *const *buffers,
                                      const UINT *first, const UINT *counts);
typedef void (*SetVertexBuffersFn)(void *, UINT start, UINT count, void *const *buffers,
                                   const UINT *strides, const UINT *offsets);
typedef void (*SetIndexBufferFn)(void *, void *buffer, DXGI_FORMAT format, UINT offset);
typedef void (*GetIndexBufferFn)(void *, void **buffer, DXGI_FORMAT *format, UINT *offset);
typedef void (*SOSetTargetsFn)(void *, UINT count, void *const *buffers, const UINT *offsets);
typedef void (*SetRenderTargetsFn)(void *, UINT count, void *const *views, void *dsv);
typedef void (*SetRenderTargetsAndUavsFn)(void *, UINT count, void *const *views, void *dsv,
                                          UINT uav_start, UINT uav_count, void *const *uavs,
                                          const UINT *initial_counts);
typedef void (*CSSetUavsFn)(void *, UINT start, UINT count, void *const *uavs,
                            const UINT *initial_counts);
typedef void (*SetBlendStateFn)(void *, void *state, const FLOAT factor[4], UINT mask);
typedef void (*SetDepthStencilStateFn)(void *, void *state, UINT ref);
typedef void (*SetStateFn)(void *, void *state);
typedef void (*SetTopologyFn)(void *, D3D11_PRIMITIVE_TOPOLOGY topology);
// ITEMS is untyped so that one type serves both viewports and scissor rectangles, whose setters
// otherwise have the same shape.
typedef void (*SetViewportsFn)(void *, UINT count, const void *items);
typedef void (*GetBufferDescFn)(void *, D3D11_BUFFER_DESC *desc);
typedef void (*CopySubresourceRegionFn)(void *, void *dst, UINT dst_sub, UINT x, UINT y, UINT z,
                                        void *src, UINT src_sub, const D3D11_BOX *box);
typedef HRESULT (*MapFn)(void *, void *resource, UINT sub, D3D11_MAP type, UINT flags,
                         D3D11_MAPPED_SUBRESOURCE *mapped);
typedef void (*UnmapFn)(void *, void *resource, UINT sub);
typedef void (*Draw2Fn)(void *, UINT, UINT);
typedef void (*DrawIndexedFn)(void *, UINT, UINT, INT);
typedef void (*Draw4Fn)(void *, UINT, UINT, UINT, UINT);
typedef void (*DrawIndexedInstancedFn)(void *, UINT, UINT, UINT, INT, UINT);
// Shared by the two indirect draws and the indirect dispatch, which all take an argument buffer
// and a byte offset.
typedef void (*IndirectFn)(void *, void *args, UINT offset);
typedef void (*DrawAutoFn)(void *);
typedef void (*DispatchFn)(void *, UINT, UINT, UINT);

// The id that asks for an empty binding on purpose. It is kept apart from an id that names no
// object, which some binds refuse and others turn into null.
constexpr uint32_t INVALID_ID = 0xFFFFFFFFu;
constexpr uint32_t STAGES = 6;
// Slots that can be recorded per stage. It exceeds CB_BINDABLE by two, so slots 14 and 15 can be
// defined and marked pending, and the flush cuts them off.
constexpr uint32_t CB_SLOTS = 16;
// Slots the device binds: 14 constant buffers per stage.
constexpr uint32_t CB_BINDABLE = 14;

// The binding methods of each stage (-1: the stage has none).
struct StageMethods {
    int shader_resources, samplers, constant_buffers, constant_buffers1;
};
// Indexed by the stage index used throughout: 0 vertex, 1 pixel, 2 geometry, 3 hull, 4 domain, 5
// compute. The order must match the per-stage arrays and the callers. The last three have no plain
// constant-buffer setter here, so they can be bound only through the windowed one.
constexpr StageMethods stage_methods[STAGES] = {
    {C::VSSetShaderResources, C::VSSetSamplers, C::VSSetConstantBuffers, C::VSSetConstantBuffers1},
    {C::PSSetShaderResources, C::PSSetSamplers, C::PSSetConstantBuffers, C::PSSetConstantBuffers1},
    {C::GSSetShaderResources, C::GSSetSamplers, C::GSSetConstantBuffers, C::GSSetConstantBuffers1},
    {C::HSSetShaderResources, C::HSSetSamplers, -1, C::HSSetConstantBuffers1},
    {C::DSSetShaderResources, C::DSSetSamplers, -1, C::DSSetConstantBuffers1},
    {C::CSSetShaderResources, C::CSSetSamplers, -1, C::CSSetConstantBuffers1},
};

// Creating objects needs the device, while binding and drawing need the immediate context. The two
// are tested apart, so a call checks only what it uses, and reading an index buffer back checks
// both.
bool device_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_device;
}

bool context_ready(VMSVGA3DDxvk *dxvk)
{
    return vmsvga3d_dxvk_renderer_d3d11_ready(dxvk) && dxvk->d3d11_context;
}

// METHOD of the immediate context into FN; false without a ready renderer,
// a context or the entry.
template <typename Fn> bool context_method(VMSVGA3DDxvk *dxvk, int method, Fn *fn)
{
    // METHOD must be tested while it is still signed: a -1 from the stage table would turn into
    // 4294967295 as an unsigned slot. The && order also ensures that dxvk->d3d11_context is not
    // read before the renderer is known to be ready.
    return context_ready(dxvk) && method >= 0 &&
           vmsvga3d_dxvk_get_method(dxvk->d3d11_context, unsigned(method), fn, sizeof(*fn));
}

bool slot_in_range(uint32_t stage_index, uint32_t slot)
{
    // Guards the [stage][slot] arrays against ids that come from the caller. Stage 5 with slot 15
    // is the last pair that passes.
    return stage_index < STAGES && slot < CB_SLOTS;
}

// A constant-buffer description of SIZE bytes, bound as a constant buffer.
bool create_constant_buffer(VMSVGA3DDxvk *dxvk, const void *data, uint32_t size, void **out)
{
    CreateBufferFn create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateBuffer)) {
        return false;
    }
    // Default usage lets the contents be replaced later through UpdateSubresource, which the
    // update call relies on; an immutable buffer would refuse that and a dynamic one has to be
    // mapped instead.
    const D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA init = {data, size, size};
    void *buffer = nullptr;
    // With null DATA the buffer is created without initial contents, which are then undefined and
    // not zero. Callers that need zeros come through the padded copy.
    HRESULT hr = create(dxvk->d3d11_device, &bd, data ? &init : nullptr, &buffer);
    // A success code with no buffer counts as failure too, so OUT is written only with a real
    // object, and the caller then owns that reference.
    if (!vmsvga3d_dxvk_succeeded(hr) || !buffer) {
        vmsvga3d_dxvk_release(&buffer);
        return false;
    }
    *out = buffer;
    return true;
}

// SIZE zeroed bytes with the first COPY_SIZE taken from DATA (g_free).
uint8_t *padded_copy(const void *data, uint32_t copy_size, uint32_t size)
{
    // The try variant returns null when memory runs out, where g_malloc0 would end the process. It
    // also returns null for size 0, which padded_arguments refuses beforehand.
    auto *copy = static_cast<uint8_t *>(g_try_malloc0(size));
    // DATA may be null when there is nothing to copy, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (copy && copy_size) {
        memcpy(copy, data, copy_size);
    }
    return copy;
}

bool padded_arguments(uint32_t stage_index, uint32_t slot, const void *data, uint32_t copy_size,
                      uint32_t size)
{
    // Null data is accepted only with a copy size of 0, which gives a buffer of zeros. For example
    // 20 bytes of data for a size of 32 pass and leave 12 zero bytes at the end, while 40 bytes
    // for a size of 32 are refused.
    return slot_in_range(stage_index, slot) && size && copy_size <= size && (data || !copy_size);
}

// The buffers of slots START..START+COUNT of (CID, STAGE) into OUT: null
// for a slot without a buffer; false for a node without one.
bool gather_constant_buffers(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stage, uint32_t start,
                             uint32_t count, void **out)
{
    for (uint32_t i = 0; i < count; i++) {
        VMSVGA3DDxvkConstantBuffer *cb =
            vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, cid, stage, start + i, nullptr);
        // A missing node is an ordinary empty slot, but a node with no buffer is a broken record,
        // and the whole bind is refused instead of quietly unbinding the slot. The pointers stored
        // in OUT are borrowed from the nodes.
        if (cb && !cb->buffer) {
            return false;
        }
        out[i] = cb ? cb->buffer : nullptr;
    }
    return true;
}

// A buffer surface's resource, or null when the surface is not a Direct3D
// 11 buffer.
void *buffer_resource(const VMSVGA3DDxvkSurface *surface)
{
    // The resource is returned without an added reference, so it is valid only as long as the
    // surface keeps it. The bind flags are not looked at here; callers that need a certain use go
    // through vmsvga3d_dxvk_d3d11_buffer_binding.
    if (!surface || !surface->d3d11_resident || !surface->d3d11_resource ||
        !surface->d3d11_desc.valid ||
        surface->d3d11_desc.resource_dimension != D3D11_RESOURCE_DIMENSION_BUFFER) {
        return nullptr;
    }
    return surface->d3d11_resource;
}

// The views of KIND for IDS into OUT: 0xFFFFFFFF gives null; any other id
// without a view fails.
bool resolve_views(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkViewKind kind, uint32_t cid, const uint32_t *ids,
                   uint32_t count, void **out)
{
    // A failure part of the way leaves the earlier entries of OUT filled in. The callers pass
    // local arrays and drop them on failure, so no half-resolved set reaches the device.
    for (uint32_t i = 0; i < count; i++) {
        out[i] = nullptr;
        if (ids[i] == INVALID_ID) {
            continue;
        }
        out[i] = vmsvga3d_dxvk_d3d11_view_object(dxvk, kind, cid, ids[i]);
        if (!out[i]) {
            return false;
        }
    }
    return true;
}

bool resolve_depth_stencil(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t id, void **out)
{
    // A single id is handled as an array of one, so the depth-stencil view follows the same rule
    // as the others: 0xFFFFFFFF means none, and an unknown id fails the bind.
    return resolve_views(dxvk, VMSVGA3D_DXVK_VIEW_DEPTH_STENCIL, cid, &id, 1, out);
}

void *state_object(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkStateKind kind, uint32_t cid, uint32_t id)
{
    // Unlike resolve_views this gives null for an unknown id and reports no failure. In Direct3D a
    // null state object selects the default state, so the callers go on with the bind.
    VMSVGA3DDxvkState *state = vmsvga3d_dxvk_d3d11_state_find(dxvk, kind, cid, id);
    return state ? state->state : nullptr;
}

// Whether BYTES bytes at OFFSET lie inside SURFACE's buffer (in 64 bits).
bool buffer_range_fits(const VMSVGA3DDxvkSurface *surface, uint64_t offset, uint64_t bytes)
{
    // SURFACE must already be known to be a buffer. The 64-bit sum keeps a large offset from
    // wrapping: 0xFFFFFFFC plus 20 is 0x100000010 and is refused, where a 32-bit sum would give 16
    // and pass. With BYTES at 0, an offset equal to the buffer's width is still accepted.
    return offset + bytes <= surface->d3d11_desc.byte_width;
}

// The windows of BUFFERS: each must lie inside its buffer.
bool windows_fit(void *const *buffers, uint32_t count, const uint32_t *first,
                 const uint32_t *counts)
{
    for (uint32_t i = 0; i < count; i++) {
        // An empty slot has no size to compare with, so its window may hold any numbers.
        if (!buffers[i]) {
            continue;
        }
        GetBufferDescFn get_desc = nullptr;
        if (!VMSVGA3D_DXVK_METHOD(get_desc, buffers[i], ID3D11Buffer, GetDesc)) {
            return false;
        }
        D3D11_BUFFER_DESC bd = {};
        get_desc(buffers[i], &bd);
        // Windows count constants of 16 bytes each. First 16 with count 16 ends at constant 32, so
        // the buffer must hold at least 512 bytes. The sum is widened before the addition so that
        // it cannot wrap.
        if ((uint64_t(first[i]) + counts[i]) * 16 > bd.ByteWidth) {
            return false;
        }
    }
    return true;
}

// ARGS_BYTES bytes of arguments at a 4-byte aligned OFFSET of ARGS.
bool indirect(VMSVGA3DDxvk *dxvk, int method, VMSVGA3DDxvkSurface *args, uint32_t offset,
              uint32_t args_bytes)
{
    IndirectFn call = nullptr;
    void *buffer = buffer_resource(args);
    // buffer_resource has to come first, because buffer_range_fits reads the surface without a
    // null test. The range covers the full set of arguments, so the device never reads past the
    // end of the buffer for them.
    if (!buffer || (offset & 3) || !buffer_range_fits(args, offset, args_bytes) ||
        !context_method(dxvk, method, &call)) {
        return false;
    }
    call(dxvk->d3d11_context, buffer, offset);
    return true;
}

} // namespace

// ---- Constant buffers ----

VMSVGA3DDxvkConstantBuffer *
vmsvga3d_dxvk_d3d11_constant_buffer_find(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stage_index,
                                         uint32_t slot, VMSVGA3DDxvkConstantBuffer ***link_out)
{
    // The search yields the address of the pointer that leads to the node, either the list head or
    // the previous node's next field. Through it a caller can replace or unlink the node without a
    // second walk. LINK_OUT is left untouched when nothing is found, so callers initialise it to
    // null.
    VMSVGA3DDxvkConstantBuffer **link =
        dxvk
            ? vmsvga3d_dxvk_list_find(&dxvk->d3d11_constant_buffers,
                                      [&](const VMSVGA3DDxvkConstantBuffer *cb) {
                                          return cb->cid == cid && cb->stage_index == stage_index &&
                                                 cb->slot == slot;
                                      })
            : nullptr;
    if (link && link_out) {
        *link_out = link;
    }
    return link ? *link : nullptr;
}

// Drops the node's reference to its buffer, then the node. It does not unlink, so the caller must
// take the node out of the list first.
void vmsvga3d_dxvk_d3d11_constant_buffer_free(VMSVGA3DDxvkConstantBuffer *cb)
{
    vmsvga3d_dxvk_release(&cb->buffer);
    g_free(cb);
}

bool vmsvga3d_dxvk_d3d11_constant_buffer_define(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                uint32_t stage_index, uint32_t slot,
                                                const void *data, uint32_t size)
{
    if (!device_ready(dxvk) || !slot_in_range(stage_index, slot) || !size) {
        return false;
    }
    void *buffer = nullptr;
    // The buffer and the node are both made before the list is touched. If either fails, the old
    // constant buffer of the slot stays defined and in use.
    if (!create_constant_buffer(dxvk, data, size, &buffer)) {
        return false;
    }
    auto *node = static_cast<VMSVGA3DDxvkConstantBuffer *>(
        g_try_malloc0(sizeof(VMSVGA3DDxvkConstantBuffer)));
    if (!node) {
        vmsvga3d_dxvk_release(&buffer);
        return false;
    }
    node->cid = cid;
    node->stage_index = stage_index;
    node->slot = slot;
    node->buffer = buffer;
    VMSVGA3DDxvkConstantBuffer **link = nullptr;
    if (VMSVGA3DDxvkConstantBuffer *old =
            vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, cid, stage_index, slot, &link)) {
        // The new node takes over the old one's place in the list, so each (context, stage, slot)
        // has at most one node. The old node is freed only after the link has moved past it.
        node->next = old->next;
        *link = node;
        vmsvga3d_dxvk_d3d11_constant_buffer_free(old);
    } else {
        node->next = dxvk->d3d11_constant_buffers;
        dxvk->d3d11_constant_buffers = node;
    }
    // The window starts out as the whole buffer, so a size of 256 gives 16 constants. The call
    // also marks the slot as pending; without that the next flush would leave the former buffer
    // bound.
    return vmsvga3d_dxvk_d3d11_constant_buffer_range_set(dxvk, stage_index, slot, 0, size / 16);
}

bool vmsvga3d_dxvk_d3d11_constant_buffer_snapshot(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                  uint32_t stage_index, uint32_t slot,
                                                  const void *data, uint32_t copy_size,
                                                  uint32_t size)
{
    if (!padded_arguments(stage_index, slot, data, copy_size, size)) {
        return false;
    }
    uint8_t *copy = padded_copy(data, copy_size, size);
    if (!copy) {
        return false;
    }
    // The temporary copy can be freed right after this, because the device takes over the initial
    // data before CreateBuffer returns. The define runs on SIZE bytes, so the padding becomes part
    // of the buffer.
    bool ok = vmsvga3d_dxvk_d3d11_constant_buffer_define(dxvk, cid, stage_index, slot, copy, size);
    g_free(copy);
    return ok;
}

bool vmsvga3d_dxvk_d3d11_constant_buffer_update(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                uint32_t stage_index, uint32_t slot,
                                                const void *data, uint32_t copy_size, uint32_t size)
{
    UpdateSubresourceFn update = nullptr;
    if (!padded_arguments(stage_index, slot, data, copy_size, size) ||
        !context_method(dxvk, C::UpdateSubresource, &update)) {
        return false;
    }
    VMSVGA3DDxvkConstantBuffer *cb =
        vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, cid, stage_index, slot, nullptr);
    // An update never creates a buffer: the slot must have been defined before, otherwise the call
    // fails and nothing changes.
    if (!cb || !cb->buffer) {
        return false;
    }
    uint8_t *copy = padded_copy(data, copy_size, size);
    if (!copy) {
        return false;
    }
    // The null box replaces the whole buffer, so SIZE must match the size it was defined with;
    // that is why short data is padded with zeros. The buffer object stays the same, so its
    // binding remains good and the slot is not marked pending.
    update(dxvk->d3d11_context, cb->buffer, 0, nullptr, copy, size, size);
    g_free(copy);
    return true;
}

bool vmsvga3d_dxvk_d3d11_constant_buffer_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t stage_index, uint32_t slot)
{
    if (!dxvk || !slot_in_range(stage_index, slot)) {
        return false;
    }
    VMSVGA3DDxvkConstantBuffer **link = nullptr;
    VMSVGA3DDxvkConstantBuffer *cb =
        vmsvga3d_dxvk_d3d11_constant_buffer_find(dxvk, cid, stage_index, slot, &link);
    // Destroying an empty slot succeeds, so a caller may repeat the call. In that case no window
    // is reset and nothing is marked pending.
    if (!cb) {
        return true;
    }
    *link = cb->next;
    vmsvga3d_dxvk_d3d11_constant_buffer_free(cb);
    // The empty window marks the slot as pending, and with the node gone the next flush binds null
    // there.
    return vmsvga3d_dxvk_d3d11_constant_buffer_range_set(dxvk, stage_index, slot, 0, 0);
}

void vmsvga3d_dxvk_renderer_d3d11_constant_buffer_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (!dxvk) {
        return;
    }
    // The cache forgets each buffer that is about to be freed.
    vmsvga3d_dxvk_list_remove_if(
        &dxvk->d3d11_constant_buffers,
        [dxvk, cid](const VMSVGA3DDxvkConstantBuffer *cb) {
            if (cb->cid != cid) {
                return false;
            }
            // The cache is kept per stage and slot, not per context, so the slot may by now hold
            // another context's buffer. Only an entry that still points at this very buffer is
            // cleared. The range test comes first because the node's numbers are used as array
            // indexes.
            if (slot_in_range(cb->stage_index, cb->slot) &&
                dxvk->d3d11_bound_constant_buffer_valid[cb->stage_index][cb->slot] &&
                dxvk->d3d11_bound_constant_buffers[cb->stage_index][cb->slot] == cb->buffer) {
                dxvk->d3d11_bound_constant_buffers[cb->stage_index][cb->slot] = nullptr;
                dxvk->d3d11_bound_constant_buffer_valid[cb->stage_index][cb->slot] = false;
            }
            return true;
        },
        vmsvga3d_dxvk_d3d11_constant_buffer_free);
}

// Keeps one contiguous range per stage and widens it to take in the slot. The range may then cover
// slots that did not change; the flush binds those again from their recorded state.
bool vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(VMSVGA3DDxvk *dxvk, uint32_t stage_index,
                                                      uint32_t slot)
{
    if (!dxvk || !slot_in_range(stage_index, slot)) {
        return false;
    }
    uint32_t &start = dxvk->d3d11_constant_buffer_start_slot[stage_index];
    uint32_t &count = dxvk->d3d11_constant_buffer_num_buffers[stage_index];
    // A count of 0 means that nothing is pending, and the start value is then ignored. Taking it
    // into the minimum would stretch the range down to a stale start, such as 0 after a flush.
    if (!count) {
        start = slot;
        count = 1;
        return true;
    }
    uint32_t first = std::min(start, slot);
    // END is one past the last slot. A pending range of start 2 and count 1 that takes slot 5 gets
    // first 2 and end 6, so its count becomes 4.
    uint32_t end = std::max(start + count, slot + 1);
    start = first;
    count = end - first;
    return true;
}

bool vmsvga3d_dxvk_d3d11_constant_buffer_range_set(VMSVGA3DDxvk *dxvk, uint32_t stage_index,
                                                   uint32_t slot, uint32_t first_constant,
                                                   uint32_t num_constants)
{
    if (!dxvk || !slot_in_range(stage_index, slot)) {
        return false;
    }
    // Only records the window; nothing reaches the device until the stage is flushed. The numbers
    // are not compared with the buffer here, since windows_fit does that at bind time.
    dxvk->d3d11_bound_constant_buffer_first_constant[stage_index][slot] = first_constant;
    dxvk->d3d11_bound_constant_buffer_num_constants[stage_index][slot] = num_constants;
    return vmsvga3d_dxvk_d3d11_constant_buffer_mark_pending(dxvk, stage_index, slot);
}

bool vmsvga3d_dxvk_d3d11_set_constant_buffers(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stage_index, uint32_t start_slot,
                                              uint32_t buffer_count)
{
    // Stages 3 to 5 have no entry for this call in the table. The start slot is tested before the
    // subtraction, which would wrap if the start were above 16.
    if (!context_ready(dxvk) || stage_index > 2 || start_slot > CB_SLOTS ||
        buffer_count > CB_SLOTS - start_slot) {
        return false;
    }
    if (!buffer_count) {
        return true;
    }
    void *buffers[CB_SLOTS] = {};
    SetArrayFn set = nullptr;
    if (!gather_constant_buffers(dxvk, cid, stage_index, start_slot, buffer_count, buffers) ||
        !context_method(dxvk, stage_methods[stage_index].constant_buffers, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, start_slot, buffer_count, buffers);
    // The record follows the device call, so it never claims a bind that was refused. The valid
    // flag tells a slot known to hold null from one that was never set.
    for (uint32_t i = 0; i < buffer_count; i++) {
        dxvk->d3d11_bound_constant_buffers[stage_index][start_slot + i] = buffers[i];
        dxvk->d3d11_bound_constant_buffer_valid[stage_index][start_slot + i] = true;
    }
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_constant_buffers1(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                               uint32_t stage_index, uint32_t start_slot,
                                               uint32_t buffer_count,
                                               const uint32_t *first_constants,
                                               const uint32_t *constant_counts)
{
    // This needs the extended context interface as well as the plain one, because windows on
    // constant buffers came with Direct3D 11.1. All six stages are allowed, unlike in the call
    // without windows.
    if (!context_ready(dxvk) || !dxvk->d3d11_context1 || stage_index >= STAGES ||
        start_slot > CB_SLOTS || buffer_count > CB_SLOTS - start_slot) {
        return false;
    }
    if (!buffer_count) {
        return true;
    }
    void *buffers[CB_SLOTS] = {};
    SetConstantBuffers1Fn set = nullptr;
    // Buffers are gathered first, since the window test needs them to ask for their sizes. All
    // checks finish before the device is called, so one bad window refuses the whole range.
    if (!first_constants || !constant_counts ||
        !gather_constant_buffers(dxvk, cid, stage_index, start_slot, buffer_count, buffers) ||
        !windows_fit(buffers, buffer_count, first_constants, constant_counts) ||
        !vmsvga3d_dxvk_get_method(dxvk->d3d11_context1,
                                  unsigned(stage_methods[stage_index].constant_buffers1), &set,
                                  sizeof(set))) {
        return false;
    }
    set(dxvk->d3d11_context1, start_slot, buffer_count, buffers, first_constants, constant_counts);
    return true;
}

bool vmsvga3d_dxvk_d3d11_constant_buffers1_flush(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t stage_index)
{
    if (!dxvk || stage_index >= STAGES) {
        return false;
    }
    uint32_t start = dxvk->d3d11_constant_buffer_start_slot[stage_index];
    uint32_t count = dxvk->d3d11_constant_buffer_num_buffers[stage_index];
    if (!count) {
        return true;
    }
    // The range becomes an index into the per-stage arrays and the argument of a subtraction, so
    // it is checked again before use.
    if (start >= CB_SLOTS || count > CB_SLOTS - start) {
        return false;
    }
    if (start < CB_BINDABLE) {
        // Cuts the range to the slots the device can bind. Start 12 with count 4 binds slots 12
        // and 13 only. A range that starts at 14 makes no call at all, yet is cleared below like
        // any other.
        uint32_t end = std::min(start + count, CB_BINDABLE);
        if (!vmsvga3d_dxvk_d3d11_set_constant_buffers1(
                dxvk, cid, stage_index, start, end - start,
                &dxvk->d3d11_bound_constant_buffer_first_constant[stage_index][start],
                &dxvk->d3d11_bound_constant_buffer_num_constants[stage_index][start])) {
            // The pending range is kept on failure, so the next flush tries the same slots again.
            return false;
        }
    }
    dxvk->d3d11_constant_buffer_start_slot[stage_index] = 0;
    dxvk->d3d11_constant_buffer_num_buffers[stage_index] = 0;
    return true;
}

bool vmsvga3d_dxvk_d3d11_constant_buffers1_flush_all(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    // Stops at the first stage that fails. Stages before it have already cleared their ranges, so
    // a repeated call starts its real work at the failed one.
    for (uint32_t stage = 0; stage < STAGES; stage++) {
        if (!vmsvga3d_dxvk_d3d11_constant_buffers1_flush(dxvk, cid, stage)) {
            return false;
        }
    }
    return true;
}

// ---- Shader resources and samplers ----

bool vmsvga3d_dxvk_d3d11_set_shader_resources(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                              uint32_t stage_index, uint32_t start_slot,
                                              uint32_t view_count, const uint32_t *view_ids)
{
    constexpr uint32_t SLOTS = 128;
    if (!context_ready(dxvk) || stage_index >= STAGES || start_slot > SLOTS ||
        view_count > SLOTS - start_slot || (view_count && !view_ids)) {
        return false;
    }
    if (!view_count) {
        return true;
    }
    SetArrayFn set = nullptr;
    if (!context_method(dxvk, stage_methods[stage_index].shader_resources, &set)) {
        return false;
    }
    void *views[SLOTS] = {};
    for (uint32_t i = 0; i < view_count; i++) {
        // The array starts out as nulls, so skipping an id leaves that slot to be unbound.
        if (view_ids[i] == INVALID_ID) {
            continue;
        }
        views[i] = vmsvga3d_dxvk_d3d11_view_object(dxvk, VMSVGA3D_DXVK_VIEW_SHADER_RESOURCE, cid,
                                                   view_ids[i]);
        // An unknown view id does not refuse the bind as it does for render targets: the slot gets
        // null, and a trace line is written when tracing is on. In Direct3D a shader reads zeros
        // from an empty slot, so the draw can still go on.
        if (!views[i] && vmsvga_trace_enabled()) {
            vmsvga_trace_line("VMVGA-DX-SRV-BIND cid=%u stage=%u slot=%u srvid=%u native=0 "
                              "result=NULL\n",
                              cid, stage_index, start_slot + i, view_ids[i]);
        }
    }
    set(dxvk->d3d11_context, start_slot, view_count, views);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_samplers(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t stage_index,
                                      uint32_t start_slot, uint32_t sampler_count,
                                      const uint32_t *state_ids)
{
    constexpr uint32_t SLOTS = 16;
    SetArrayFn set = nullptr;
    // The start slot is compared with the limit before it is subtracted, which keeps the
    // subtraction from wrapping. With 16 slots, start 12 and count 4 pass while start 12 and count
    // 5 fail.
    if (sampler_count > SLOTS || start_slot > SLOTS || sampler_count > SLOTS - start_slot ||
        stage_index >= STAGES || (sampler_count && !state_ids) ||
        !context_method(dxvk, stage_methods[stage_index].samplers, &set)) {
        return false;
    }
    void *samplers[SLOTS] = {};
    for (uint32_t i = 0; i < sampler_count; i++) {
        // Both the empty id and an id without a sampler end as null, for which Direct3D uses its
        // default sampler. A count of 0 still reaches the device call and sets no slot.
        if (state_ids[i] != INVALID_ID) {
            samplers[i] = state_object(dxvk, VMSVGA3D_DXVK_STATE_SAMPLER, cid, state_ids[i]);
        }
    }
    set(dxvk->d3d11_context, start_slot, sampler_count, samplers);
    return true;
}

// ---- Buffers from surfaces ----

bool vmsvga3d_dxvk_d3d11_buffer_binding(const VMSVGA3DDxvkSurface *surface, uint32_t bind_flag)
{
    // A surface qualifies only when its resource was created with the wanted bind flag, since
    // Direct3D fixes the allowed uses at creation. It takes a null surface and answers false.
    return buffer_resource(surface) && (surface->d3d11_desc.bind_flags & bind_flag);
}

bool vmsvga3d_dxvk_d3d11_set_vertex_buffers(VMSVGA3DDxvk *dxvk, uint32_t start_slot,
                                            uint32_t buffer_count,
                                            const VMSVGA3DDxvkSurface *const *surfaces,
                                            const uint32_t *strides, const uint32_t *offsets)
{
    constexpr uint32_t SLOTS = 32;
    if (!context_ready(dxvk) || start_slot > SLOTS || buffer_count > SLOTS - start_slot) {
        return false;
    }
    if (!buffer_count) {
        return true;
    }
    if (!surfaces || !strides || !offsets) {
        return false;
    }
    void *buffers[SLOTS] = {};
    for (uint32_t i = 0; i < buffer_count; i++) {
        // A null surface unbinds its slot; its stride and offset are still passed on and recorded,
        // but have no buffer to apply to.
        if (!surfaces[i]) {
            continue;
        }
        // One bad surface refuses the whole set before the device is called. The offset may equal
        // the buffer's width, which binds a buffer with nothing left to read; how far a draw reads
        // is not checked here.
        if (!vmsvga3d_dxvk_d3d11_buffer_binding(surfaces[i], D3D11_BIND_VERTEX_BUFFER) ||
            !buffer_range_fits(surfaces[i], offsets[i], 0)) {
            return false;
        }
        buffers[i] = surfaces[i]->d3d11_resource;
    }
    SetVertexBuffersFn set = nullptr;
    if (!context_method(dxvk, C::IASetVertexBuffers, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, start_slot, buffer_count, buffers, strides, offsets);
    // Keeps a record of what each slot holds now. The buffer pointers are stored without an added
    // reference, so they are there to be compared and do not keep a buffer alive.
    for (uint32_t i = 0; i < buffer_count; i++) {
        uint32_t slot = start_slot + i;
        dxvk->d3d11_bound_vertex_buffers[slot] = buffers[i];
        dxvk->d3d11_bound_vertex_strides[slot] = strides[i];
        dxvk->d3d11_bound_vertex_offsets[slot] = offsets[i];
        dxvk->d3d11_bound_vertex_buffer_valid[slot] = true;
    }
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_index_buffer(VMSVGA3DDxvk *dxvk, const VMSVGA3DDxvkSurface *surface,
                                          uint32_t format, uint32_t offset)
{
    void *buffer = nullptr;
    if (surface) {
        // Direct3D 11 takes only 16-bit and 32-bit unsigned indices, so other formats are refused
        // along with surfaces that are not index buffers.
        if ((format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R32_UINT) ||
            !vmsvga3d_dxvk_d3d11_buffer_binding(surface, D3D11_BIND_INDEX_BUFFER) ||
            !buffer_range_fits(surface, offset, 0)) {
            return false;
        }
        buffer = surface->d3d11_resource;
    } else {
        // Unbinding ignores the caller's format and offset and sets both to 0, so the record of an
        // empty binding looks the same each time.
        format = 0;
        offset = 0;
    }
    SetIndexBufferFn set = nullptr;
    if (!context_method(dxvk, C::IASetIndexBuffer, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, buffer, DXGI_FORMAT(format), offset);
    dxvk->d3d11_bound_index_buffer = buffer;
    dxvk->d3d11_bound_index_format = format;
    dxvk->d3d11_bound_index_offset = offset;
    dxvk->d3d11_bound_index_buffer_valid = true;
    return true;
}

// Binds a buffer that has no surface behind it, such as one made by
// vmsvga3d_dxvk_d3d11_create_immutable_index_buffer. The recorded index binding is left alone and
// goes on describing the last bind made from a surface. The buffer, format and offset are passed
// on unchecked.
bool vmsvga3d_dxvk_d3d11_set_native_index_buffer(VMSVGA3DDxvk *dxvk, void *buffer, uint32_t format,
                                                 uint32_t offset)
{
    SetIndexBufferFn set = nullptr;
    if (!context_method(dxvk, C::IASetIndexBuffer, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, buffer, DXGI_FORMAT(format), offset);
    return true;
}

// Asks the context itself, so it also sees a buffer bound by the native call, which the record
// does not hold. The returned buffer carries a reference added by Direct3D, and the caller must
// drop it with vmsvga3d_dxvk_d3d11_release_index_buffer. After a failure BINDING is all zero.
bool vmsvga3d_dxvk_d3d11_get_index_buffer(VMSVGA3DDxvk *dxvk,
                                          VMSVGA3DDxvkD3D11IndexBinding *binding)
{
    if (!binding) {
        return false;
    }
    *binding = {};
    GetIndexBufferFn get = nullptr;
    if (!context_method(dxvk, C::IAGetIndexBuffer, &get)) {
        return false;
    }
    DXGI_FORMAT format = DXGI_FORMAT(0);
    UINT offset = 0;
    get(dxvk->d3d11_context, &binding->buffer, &format, &offset);
    binding->format = format;
    binding->offset = offset;
    return true;
}

namespace
{
// Direct3D getters add a reference to each object they hand out, so what comes back through these
// types has to be released.
typedef void (*GetObjectFn)(void *, void **object);
typedef void (*GetShaderFn)(void *, void **shader, void **instances, UINT *count);
typedef void (*GetArrayFn)(void *, UINT start, UINT count, void **objects);
typedef void (*GetVertexBuffersFn)(void *, UINT start, UINT count, void **buffers, UINT *strides,
                                   UINT *offsets);
typedef void (*GetRenderTargetsFn)(void *, UINT count, void **views, void **dsv);
typedef void (*GetBlendStateFn)(void *, void **state, FLOAT factor[4], UINT *mask);
typedef void (*GetTopologyFn)(void *, D3D11_PRIMITIVE_TOPOLOGY *topology);
typedef void (*GetViewportsFn)(void *, UINT *count, D3D11_VIEWPORT *viewports);
} // namespace

// Takes a summary of what the device context holds now, asked from the device and not from the
// recorded bindings. Each bit in the get mask says that the question could be asked, which
// separates "nothing bound" from "not known". A missing getter only leaves its bit clear, and the
// call still succeeds.
bool vmsvga3d_dxvk_d3d11_bound_state(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkD3D11BoundState *state)
{
    if (!state || !context_ready(dxvk)) {
        return false;
    }
    *state = {};
    void *c = dxvk->d3d11_context;
    // Turns a fetched object into yes or no and drops the reference the getter added. Without the
    // release each snapshot would leak a reference and keep the objects alive.
    auto bound = [](void *object) {
        bool any = object != nullptr;
        vmsvga3d_dxvk_release(&object);
        return any;
    };
    // The two shaders, the layout and the rasterizer state: one object each.
    struct One {
        int method;
        uint32_t bit;
        bool *flag;
        bool shader;
    } ones[] = {{C::VSGetShader, VMSVGA3D_DXVK_BOUND_VS, &state->vs, true},
                {C::PSGetShader, VMSVGA3D_DXVK_BOUND_PS, &state->ps, true},
                {C::IAGetInputLayout, VMSVGA3D_DXVK_BOUND_LAYOUT, &state->layout, false},
                {C::RSGetState, VMSVGA3D_DXVK_BOUND_RASTERIZER, &state->raster, false}};
    for (const One &k : ones) {
        GetShaderFn shader = nullptr;
        GetObjectFn object = nullptr;
        void *o = nullptr;
        UINT n = 0;
        // Shader getters also take a list of class instances and its count, so the two kinds of
        // getter need different function types. Passing null for the list and 0 for the count asks
        // for the shader alone, which leaves no instances to release.
        if (k.shader && context_method(dxvk, k.method, &shader)) {
            shader(c, &o, nullptr, &n);
        } else if (!k.shader && context_method(dxvk, k.method, &object)) {
            object(c, &o);
        } else {
            continue;
        }
        state->get |= k.bit;
        *k.flag = bound(o);
    }
    GetVertexBuffersFn buffers = nullptr;
    if (context_method(dxvk, C::IAGetVertexBuffers, &buffers)) {
        state->get |= VMSVGA3D_DXVK_BOUND_VERTEX_BUFFERS;
        void *o = nullptr;
        UINT stride = 0, offset = 0;
        buffers(c, 0, 1, &o, &stride, &offset);
        state->vb0 = bound(o);
        state->stride = stride;
        state->offset = offset;
    }
    GetArrayFn array = nullptr;
    if (context_method(dxvk, C::VSGetConstantBuffers, &array)) {
        state->get |= VMSVGA3D_DXVK_BOUND_CONSTANT_BUFFERS;
        void *o = nullptr;
        array(c, 0, 1, &o);
        state->cb0 = bound(o);
    }
    GetRenderTargetsFn targets = nullptr;
    if (context_method(dxvk, C::OMGetRenderTargets, &targets)) {
        state->get |= VMSVGA3D_DXVK_BOUND_TARGETS;
        void *o = nullptr;
        // Only the first target is asked for. The null for the depth-stencil view tells the device
        // not to return one, so there is nothing more to release.
        targets(c, 1, &o, nullptr);
        state->rtv0 = bound(o);
    }
    GetBlendStateFn blend = nullptr;
    if (context_method(dxvk, C::OMGetBlendState, &blend)) {
        state->get |= VMSVGA3D_DXVK_BOUND_BLEND;
        void *o = nullptr;
        FLOAT factor[4];
        UINT mask = 0;
        blend(c, &o, factor, &mask);
        state->blend = bound(o);
        state->sample_mask = mask;
    }
    GetTopologyFn topology = nullptr;
    if (context_method(dxvk, C::IAGetPrimitiveTopology, &topology)) {
        state->get |= VMSVGA3D_DXVK_BOUND_TOPOLOGY;
        D3D11_PRIMITIVE_TOPOLOGY t = 0;
        topology(c, &t);
        state->topology = uint32_t(t);
    }
    GetViewportsFn viewports = nullptr;
    if (context_method(dxvk, C::RSGetViewports, &viewports)) {
        state->get |= VMSVGA3D_DXVK_BOUND_VIEWPORTS;
        // Without an array the call tells the count; with one it fills it.
        D3D11_VIEWPORT vp[16] = {};
        UINT n = 0;
        viewports(c, &n, nullptr);
        state->viewports = n;
        if (n) {
            // The array holds 16 viewports, and the count passed in tells the device how many it
            // may write. Only the first viewport is kept, while state->viewports holds the full
            // count from the first call.
            n = std::min(n, 16u);
            viewports(c, &n, vp);
            const float v[6] = {vp[0].TopLeftX, vp[0].TopLeftY, vp[0].Width,
                                vp[0].Height,   vp[0].MinDepth, vp[0].MaxDepth};
            memcpy(state->vp0, v, sizeof(v));
        }
    }
    return true;
}

bool vmsvga3d_dxvk_d3d11_create_immutable_index_buffer(VMSVGA3DDxvk *dxvk, const void *indices,
                                                       uint32_t size, void **buffer)
{
    if (!buffer) {
        return false;
    }
    *buffer = nullptr;
    CreateBufferFn create = nullptr;
    if (!device_ready(dxvk) || !indices || !size ||
        !VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateBuffer)) {
        return false;
    }
    // An immutable buffer must receive its contents at creation, which is why missing data or a
    // zero size was refused above. The caller owns the new buffer and gives it back through
    // vmsvga3d_dxvk_d3d11_release_index_buffer.
    const D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_IMMUTABLE, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA init = {indices, size, size};
    HRESULT hr = create(dxvk->d3d11_device, &bd, &init, buffer);
    if (!vmsvga3d_dxvk_succeeded(hr)) {
        vmsvga3d_dxvk_release(buffer);
        return false;
    }
    return *buffer != nullptr;
}

// Copies a piece of a buffer back to memory through a staging buffer, since a default or immutable
// buffer cannot be mapped for reading. Mapping waits until the device has finished the copy, so
// this call can stall. On success the caller owns DATA and must free it with free(), not g_free;
// after a failure both outputs are zero.
bool vmsvga3d_dxvk_d3d11_read_index_buffer(VMSVGA3DDxvk *dxvk, void *buffer, uint32_t offset,
                                           uint32_t bytes, void **data, uint32_t *data_bytes)
{
    if (!data || !data_bytes) {
        return false;
    }
    *data = nullptr;
    *data_bytes = 0;
    GetBufferDescFn get_desc = nullptr;
    CreateBufferFn create = nullptr;
    CopySubresourceRegionFn copy = nullptr;
    MapFn map = nullptr;
    UnmapFn unmap = nullptr;
    if (!device_ready(dxvk) || !context_ready(dxvk) || !buffer || !bytes ||
        !VMSVGA3D_DXVK_METHOD(get_desc, buffer, ID3D11Buffer, GetDesc) ||
        !VMSVGA3D_DXVK_METHOD(create, dxvk->d3d11_device, ID3D11Device1, CreateBuffer) ||
        !context_method(dxvk, C::CopySubresourceRegion, &copy) ||
        !context_method(dxvk, C::Map, &map) || !context_method(dxvk, C::Unmap, &unmap)) {
        return false;
    }
    D3D11_BUFFER_DESC bd = {};
    get_desc(buffer, &bd);
    // Written as a subtraction so that it cannot wrap: the first test makes sure that the offset
    // is below the width. With a width of 100 and an offset of 60, 40 bytes pass and 41 fail. It
    // also keeps offset + bytes in the box below within 32 bits.
    if (offset >= bd.ByteWidth || bytes > bd.ByteWidth - offset) {
        return false;
    }
    void *out = malloc(bytes);
    if (!out) {
        return false;
    }
    const D3D11_BUFFER_DESC sd = {
        bytes, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE, 0, 0};
    void *staging = nullptr;
    HRESULT hr = create(dxvk->d3d11_device, &sd, nullptr, &staging);
    bool ok = vmsvga3d_dxvk_succeeded(hr) && staging;
    if (ok) {
        // For a buffer the box counts bytes along its first axis, and the other two axes must run
        // from 0 to 1; an empty axis would copy nothing. The piece lands at the start of the
        // staging buffer, which is exactly BYTES long.
        const D3D11_BOX box = {offset, 0, 0, offset + bytes, 1, 1};
        copy(dxvk->d3d11_context, staging, 0, 0, 0, 0, buffer, 0, &box);
        D3D11_MAPPED_SUBRESOURCE mapped = {};
        ok = vmsvga3d_dxvk_succeeded(
                 map(dxvk->d3d11_context, staging, 0, D3D11_MAP_READ, 0, &mapped)) &&
             mapped.pData;
        if (ok) {
            memcpy(out, mapped.pData, bytes);
            unmap(dxvk->d3d11_context, staging, 0);
        }
    }
    // The staging buffer is released on success and failure alike, after the bytes have been
    // copied out and the mapping has ended.
    vmsvga3d_dxvk_release(&staging);
    if (!ok) {
        free(out);
        return false;
    }
    *data = out;
    *data_bytes = bytes;
    return true;
}

// Takes the pointer by value, so the caller's own variable is not cleared and must not be used
// afterwards.
void vmsvga3d_dxvk_d3d11_release_index_buffer(void *buffer)
{
    vmsvga3d_dxvk_release(&buffer);
}

bool vmsvga3d_dxvk_d3d11_set_stream_output_targets(VMSVGA3DDxvk *dxvk,
                                                   const VMSVGA3DDxvkSurface *const surfaces[4],
                                                   const uint32_t offsets[4])
{
    if (!surfaces || !offsets) {
        return false;
    }
    void *buffers[4] = {};
    for (uint32_t i = 0; i < 4; i++) {
        if (!surfaces[i]) {
            continue;
        }
        // An offset of 0xFFFFFFFF tells Direct3D to append after the data already written, so it
        // is not a position and skips the range test. Other offsets must not lie beyond the end of
        // the buffer.
        if (!vmsvga3d_dxvk_d3d11_buffer_binding(surfaces[i], D3D11_BIND_STREAM_OUTPUT) ||
            (offsets[i] != 0xFFFFFFFFu && !buffer_range_fits(surfaces[i], offsets[i], 0))) {
            return false;
        }
        buffers[i] = surfaces[i]->d3d11_resource;
    }
    SOSetTargetsFn set = nullptr;
    if (!context_method(dxvk, C::SOSetTargets, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, 4, buffers, offsets);
    return true;
}

// ---- Output merger and compute views ----

bool vmsvga3d_dxvk_d3d11_set_render_targets(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                            uint32_t render_target_count,
                                            const uint32_t *render_target_ids,
                                            uint32_t depth_stencil_view_id, uint32_t)
{
    void *views[8] = {};
    void *dsv = nullptr;
    SetRenderTargetsFn set = nullptr;
    // The count is tested before the ids are resolved into the array of eight. An unknown target
    // or depth id refuses the whole bind, so the previous targets stay in place. The last
    // parameter has no name and is not used.
    if (render_target_count > 8 || (render_target_count && !render_target_ids) ||
        !context_ready(dxvk) ||
        !resolve_views(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, render_target_ids,
                       render_target_count, views) ||
        !resolve_depth_stencil(dxvk, cid, depth_stencil_view_id, &dsv) ||
        !context_method(dxvk, C::OMSetRenderTargets, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, render_target_count, views, dsv);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_render_targets_and_uavs(
    VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t render_target_count,
    const uint32_t *render_target_ids, uint32_t depth_stencil_view_id, uint32_t uav_start_slot,
    uint32_t uav_count, const uint32_t *uav_ids, const uint32_t *initial_counts)
{
    constexpr uint32_t UAV_SLOTS = 64;
    // With a count above zero both the ids and the initial counts must be there, because the
    // device reads one initial count for each view. The start slot is tested before the
    // subtraction so that this cannot wrap.
    if (render_target_count > 8 || uav_start_slot > UAV_SLOTS ||
        uav_count > UAV_SLOTS - uav_start_slot || (render_target_count && !render_target_ids) ||
        (uav_count && (!uav_ids || !initial_counts)) || !context_ready(dxvk)) {
        return false;
    }
    void *views[8] = {};
    void *dsv = nullptr;
    void *uavs[UAV_SLOTS] = {};
    SetRenderTargetsAndUavsFn set = nullptr;
    // Targets, depth view and unordered access views are resolved before one device call sets them
    // together, so an unknown id in any group leaves the three groups as they were.
    if (!resolve_views(dxvk, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, cid, render_target_ids,
                       render_target_count, views) ||
        !resolve_depth_stencil(dxvk, cid, depth_stencil_view_id, &dsv) ||
        !resolve_views(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid, uav_ids, uav_count, uavs) ||
        !context_method(dxvk, C::OMSetRenderTargetsAndUnorderedAccessViews, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, render_target_count, views, dsv, uav_start_slot, uav_count, uavs,
        initial_counts);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_cs_unordered_access_views(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                       uint32_t start_slot, uint32_t view_count,
                                                       const uint32_t *view_ids,
                                                       const uint32_t *initial_counts)
{
    constexpr uint32_t UAV_SLOTS = 64;
    if (!context_ready(dxvk) || start_slot > UAV_SLOTS || view_count > UAV_SLOTS - start_slot) {
        return false;
    }
    if (!view_count) {
        return true;
    }
    void *uavs[UAV_SLOTS] = {};
    CSSetUavsFn set = nullptr;
    // The arrays are tested only after the zero-count return, so a call with no views may pass
    // null for both.
    if (!view_ids || !initial_counts ||
        !resolve_views(dxvk, VMSVGA3D_DXVK_VIEW_UNORDERED_ACCESS, cid, view_ids, view_count,
                       uavs) ||
        !context_method(dxvk, C::CSSetUnorderedAccessViews, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, start_slot, view_count, uavs, initial_counts);
    return true;
}

bool vmsvga3d_dxvk_d3d11_unbind_cs_unordered_access_views(VMSVGA3DDxvk *dxvk, uint32_t start_slot,
                                                          uint32_t view_count,
                                                          const uint64_t *modified)
{
    constexpr uint32_t UAV_SLOTS = 64;
    // Here a start slot of 64 is refused even with a count of 0, because the slot is used below as
    // a bit position in MODIFIED. That bitmap is indexed by absolute slot, not relative to the
    // start.
    if (!context_ready(dxvk) || start_slot >= UAV_SLOTS || view_count > UAV_SLOTS - start_slot ||
        (view_count && !modified)) {
        return false;
    }
    if (!view_count) {
        return true;
    }
    CSSetUavsFn set = nullptr;
    if (!context_method(dxvk, C::CSSetUnorderedAccessViews, &set)) {
        return false;
    }
    void *const none[1] = {nullptr};
    for (uint32_t slot = start_slot; slot < start_slot + view_count; slot++) {
        // Unbinds only the slots whose bit is set, one call per slot. With start 2, count 3 and a
        // first word of 0x28, the loop visits slots 2, 3 and 4 and unbinds slot 3; bit 5 lies
        // outside the range. No initial counts are needed for a null view.
        if (modified[slot / 64] & (uint64_t(1) << (slot % 64))) {
            set(dxvk->d3d11_context, slot, 1, none, nullptr);
        }
    }
    return true;
}

// ---- Output-merger and rasterizer state ----

bool vmsvga3d_dxvk_d3d11_set_blend_state(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id,
                                         const float blend_factor[4], uint32_t sample_mask)
{
    SetBlendStateFn set = nullptr;
    if ((state_id != INVALID_ID && !blend_factor) ||
        !context_method(dxvk, C::OMSetBlendState, &set)) {
        return false;
    }
    void *state = nullptr;
    const float *factor = nullptr;
    // The empty id passes a null state and a null factor, for which Direct3D uses default blending
    // and a factor of 1 in each channel. An id that names no state also gives a null state but
    // keeps the caller's factor. The sample mask is passed on in both cases.
    if (state_id != INVALID_ID) {
        state = state_object(dxvk, VMSVGA3D_DXVK_STATE_BLEND, cid, state_id);
        factor = blend_factor;
    }
    set(dxvk->d3d11_context, state, factor, sample_mask);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-BLEND-BIND cid=%u id=%u native=%u sampleMask=0x%08x "
                          "result=OK\n",
                          cid, state_id, state ? 1u : 0u, sample_mask);
    }
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_depth_stencil_state(VMSVGA3DDxvk *dxvk, uint32_t cid,
                                                 uint32_t state_id, uint32_t stencil_ref)
{
    SetDepthStencilStateFn set = nullptr;
    if (!context_method(dxvk, C::OMSetDepthStencilState, &set)) {
        return false;
    }
    void *state = nullptr;
    // Unbinding also resets the stencil reference to 0. An id without a state object binds the
    // default state too, but with the caller's reference value.
    if (state_id == INVALID_ID) {
        stencil_ref = 0;
    } else {
        state = state_object(dxvk, VMSVGA3D_DXVK_STATE_DEPTH_STENCIL, cid, state_id);
    }
    set(dxvk->d3d11_context, state, stencil_ref);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_rasterizer_state(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t state_id)
{
    SetStateFn set = nullptr;
    if (!context_method(dxvk, C::RSSetState, &set)) {
        return false;
    }
    // Both the empty id and an unknown one bind null, the default rasterizer state, and the call
    // still reports success. The trace line's native field shows whether an object was found.
    void *state = state_id == INVALID_ID
                      ? nullptr
                      : state_object(dxvk, VMSVGA3D_DXVK_STATE_RASTERIZER, cid, state_id);
    set(dxvk->d3d11_context, state);
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line("VMVGA-DX-RASTER-BIND cid=%u id=%u native=%u result=OK\n", cid, state_id,
                          state ? 1u : 0u);
    }
    return true;
}

// The number goes to the device as it is, with no range test; only a missing context or method
// makes this fail.
bool vmsvga3d_dxvk_d3d11_set_primitive_topology(VMSVGA3DDxvk *dxvk, uint32_t topology)
{
    SetTopologyFn set = nullptr;
    if (!context_method(dxvk, C::IASetPrimitiveTopology, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, topology);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_viewports(VMSVGA3DDxvk *dxvk, uint32_t viewport_count,
                                       const void *viewports)
{
    SetViewportsFn set = nullptr;
    // Direct3D 11 has 16 viewport slots. A count of 0 may come with a null array and is still
    // sent, which clears the viewports. The array must hold COUNT items in the layout of
    // D3D11_VIEWPORT, since the type is not checked.
    if (viewport_count > 16 || (viewport_count && !viewports) ||
        !context_method(dxvk, C::RSSetViewports, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, viewport_count, viewports);
    return true;
}

bool vmsvga3d_dxvk_d3d11_set_scissor_rects(VMSVGA3DDxvk *dxvk, uint32_t rect_count,
                                           const void *rects)
{
    // Uses the viewport setter's type, as both setters take a count and an array. The items here
    // must have the layout of D3D11_RECT.
    SetViewportsFn set = nullptr;
    if (rect_count > 16 || (rect_count && !rects) ||
        !context_method(dxvk, C::RSSetScissorRects, &set)) {
        return false;
    }
    set(dxvk->d3d11_context, rect_count, rects);
    return true;
}

// ---- Draws and dispatches ----

bool vmsvga3d_dxvk_d3d11_draw(VMSVGA3DDxvk *dxvk, uint32_t vertex_count,
                              uint32_t start_vertex_location)
{
    // A draw uses the state that is bound at that moment and flushes nothing. Constant buffers
    // that are only marked pending must be flushed first, or the shaders read the former ones.
    // True means that the call was issued, not that anything was drawn.
    Draw2Fn draw = nullptr;
    if (!context_method(dxvk, C::Draw, &draw)) {
        return false;
    }
    draw(dxvk->d3d11_context, vertex_count, start_vertex_location);
    return true;
}

bool vmsvga3d_dxvk_d3d11_draw_indexed(VMSVGA3DDxvk *dxvk, uint32_t index_count,
                                      uint32_t start_index_location, int32_t base_vertex_location)
{
    DrawIndexedFn draw = nullptr;
    if (!context_method(dxvk, C::DrawIndexed, &draw)) {
        return false;
    }
    // The base vertex is signed and is added to each index before the vertex is fetched, so index
    // 5 with a base of -2 reads vertex 3.
    draw(dxvk->d3d11_context, index_count, start_index_location, base_vertex_location);
    return true;
}

bool vmsvga3d_dxvk_d3d11_draw_instanced(VMSVGA3DDxvk *dxvk, uint32_t vertex_count_per_instance,
                                        uint32_t instance_count, uint32_t start_vertex_location,
                                        uint32_t start_instance_location)
{
    Draw4Fn draw = nullptr;
    if (!context_method(dxvk, C::DrawInstanced, &draw)) {
        return false;
    }
    // The two counts come before the two start positions. All four are plain 32-bit numbers, so a
    // swapped pair would compile without a warning.
    draw(dxvk->d3d11_context, vertex_count_per_instance, instance_count, start_vertex_location,
         start_instance_location);
    return true;
}

bool vmsvga3d_dxvk_d3d11_draw_indexed_instanced(
    VMSVGA3DDxvk *dxvk, uint32_t index_count_per_instance, uint32_t instance_count,
    uint32_t start_index_location, int32_t base_vertex_location, uint32_t start_instance_location)
{
    DrawIndexedInstancedFn draw = nullptr;
    if (!context_method(dxvk, C::DrawIndexedInstanced, &draw)) {
        return false;
    }
    // Here the signed base vertex sits between the start index and the start instance, which is
    // why this call has a function type of its own instead of sharing Draw4Fn.
    draw(dxvk->d3d11_context, index_count_per_instance, instance_count, start_index_location,
         base_vertex_location, start_instance_location);
    return true;
}

bool vmsvga3d_dxvk_d3d11_draw_indexed_instanced_indirect(VMSVGA3DDxvk *dxvk,
                                                         VMSVGA3DDxvkSurface *args_buffer,
                                                         uint32_t aligned_byte_offset)
{
    // The device reads five 32-bit values for an indexed draw: index count, instance count, start
    // index, base vertex and start instance, so 20 bytes must fit behind the offset. In a 32-byte
    // buffer offset 12 is the last that passes.
    return indirect(dxvk, C::DrawIndexedInstancedIndirect, args_buffer, aligned_byte_offset, 20);
}

bool vmsvga3d_dxvk_d3d11_draw_instanced_indirect(VMSVGA3DDxvk *dxvk,
                                                 VMSVGA3DDxvkSurface *args_buffer,
                                                 uint32_t aligned_byte_offset)
{
    // Without indices there is no base vertex, which leaves four 32-bit values, 16 bytes.
    return indirect(dxvk, C::DrawInstancedIndirect, args_buffer, aligned_byte_offset, 16);
}

// Takes no vertex count, because Direct3D derives it from how much stream output wrote to the
// buffer now bound as vertex buffer 0. That buffer has to be bound before the call.
bool vmsvga3d_dxvk_d3d11_draw_auto(VMSVGA3DDxvk *dxvk)
{
    DrawAutoFn draw = nullptr;
    if (!context_method(dxvk, C::DrawAuto, &draw)) {
        return false;
    }
    draw(dxvk->d3d11_context);
    return true;
}

bool vmsvga3d_dxvk_d3d11_dispatch(VMSVGA3DDxvk *dxvk, uint32_t thread_group_count_x,
                                  uint32_t thread_group_count_y, uint32_t thread_group_count_z)
{
    DispatchFn dispatch = nullptr;
    if (!context_method(dxvk, C::Dispatch, &dispatch)) {
        return false;
    }
    // The numbers are thread groups, not threads; the group size is fixed in the compute shader.
    // If any of the three is 0, the dispatch does no work, yet the call still returns true.
    dispatch(dxvk->d3d11_context, thread_group_count_x, thread_group_count_y, thread_group_count_z);
    return true;
}

bool vmsvga3d_dxvk_d3d11_dispatch_indirect(VMSVGA3DDxvk *dxvk, VMSVGA3DDxvkSurface *args_buffer,
                                           uint32_t aligned_byte_offset)
{
    // A dispatch reads three 32-bit group counts, 12 bytes, from the argument buffer.
    return indirect(dxvk, C::DispatchIndirect, args_buffer, aligned_byte_offset, 12);
}

#endif
