// The DX layer as the SVGA3D layer calls it, through one replaceable table.
// This build has no DX layer: its decoders accept no command, no surface
// format has a Direct3D 11 mapping, the guest-backed surface transfers it
// owns refuse, and the adapter does not offer DX.
#include "util/osdep.h"
#include "hw/display/svga3d/dx-seam.h"

#include <algorithm>

namespace
{
bool no_command(vmsvga_state_s *, uint32_t, uint32_t, const void *, uint32_t)
{
    return false;
}
VMSVGA3DD3D10Format no_format(uint32_t)
{
    // An empty description, so a caller that looks up a format gets no DXGI format from this
    // table.
    return {};
}

bool no_update(vmsvga_state_s *, const SVGA3dCmdDXUpdateSubResource *)
{
    return false;
}
bool no_readback(vmsvga_state_s *, const SVGA3dCmdDXReadbackSubResource *)
{
    return false;
}
bool no_partial(vmsvga_state_s *, const SVGA3dSurfaceImageId *, const SVGA3dBox *, bool)
{
    return false;
}

// Points at a table defined further down. Taking its address is a constant, so the pointer is
// valid before any start-up code runs.
const VMSVGA3DDXLayerOps *current = &vmsvga3d_no_dx_layer;
} // namespace

// Hooks not named here stay empty. The wrappers below decide hook by hook whether an empty one
// means refusal, success or nothing to do.
const VMSVGA3DDXLayerOps vmsvga3d_no_dx_layer = {
    .available = false,
    .d3d10_command = no_command,
    .d3d11_command = no_command,
    .d3d10_surface_format = no_format,
    .d3d10_update_subresource_live_impl = no_update,
    .d3d10_readback_subresource_live = no_readback,
    .gb_readback_image_partial_live = no_partial,
};

const VMSVGA3DDXLayerOps *vmsvga3d_get_dx_layer(void)
{
    return current;
}

void vmsvga3d_set_dx_layer(const VMSVGA3DDXLayerOps *ops)
{
    // Null restores the built-in table, so CURRENT is never null and the wrappers need not test
    // it. The table is kept by address and must outlive its use.
    current = ops ? ops : &vmsvga3d_no_dx_layer;
}

bool vmsvga3d_dx_layer_available(void)
{
    return current->available;
}

bool vmsvga3d_d3d10_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size)
{
    // Called without a test for an empty entry: a replacement table must fill in both command
    // decoders and the format lookup.
    return current->d3d10_command(s, dx_context, cmd, payload, size);
}

bool vmsvga3d_d3d11_command(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                            const void *payload, uint32_t size)
{
    return current->d3d11_command(s, dx_context, cmd, payload, size);
}

VMSVGA3DD3D10Format vmsvga3d_d3d10_surface_format(uint32_t format)
{
    return current->d3d10_surface_format(format);
}

// A table that leaves an entry empty refuses it.
bool vmsvga3d_d3d10_update_subresource_live_impl(vmsvga_state_s *s,
                                                 const SVGA3dCmdDXUpdateSubResource *cmd)
{
    return current->d3d10_update_subresource_live_impl &&
           current->d3d10_update_subresource_live_impl(s, cmd);
}

bool vmsvga3d_d3d10_readback_subresource_live(vmsvga_state_s *s,
                                              const SVGA3dCmdDXReadbackSubResource *cmd)
{
    return current->d3d10_readback_subresource_live &&
           current->d3d10_readback_subresource_live(s, cmd);
}

bool vmsvga3d_gb_readback_image_partial_live(vmsvga_state_s *s, const SVGA3dSurfaceImageId *id,
                                             const SVGA3dBox *box, bool invert)
{
    return current->gb_readback_image_partial_live &&
           current->gb_readback_image_partial_live(s, id, box, invert);
}

bool vmsvga3d_d3d10_context_switch_live(vmsvga_state_s *s, uint32_t cid)
{
    // An empty hook means the switch failed, unlike the table replay below.
    return current->d3d10_context_switch_live && current->d3d10_context_switch_live(s, cid);
}

// Without a DX layer no host object belongs to a DX context: a table
// change has nothing to reconcile.
bool vmsvga3d_d3d10_state_cotable_replay_live(vmsvga_state_s *s, uint32_t cid, uint32_t type,
                                              uint32_t first, uint32_t end, bool after_set)
{
    return !current->d3d10_state_cotable_replay_live ||
           current->d3d10_state_cotable_replay_live(s, cid, type, first, end, after_set);
}

void vmsvga3d_dx_process_pending_queries_live(vmsvga_state_s *s, const char *source)
{
    // Without the hook there are no host queries to move along, so doing nothing is the complete
    // answer.
    if (current->d3d10_process_pending_queries) {
        current->d3d10_process_pending_queries(s, source);
    }
}

void vmsvga3d_dx_finish_pending_queries_live(vmsvga_state_s *s, const char *source)
{
    if (current->d3d10_finish_pending_queries) {
        current->d3d10_finish_pending_queries(s, source);
    }
}

bool vmsvga3d_dx_query_detach_predication(vmsvga_state_s *s, uint32_t cid, uint32_t query_id)
{
    // An empty hook is success: no host predication can be attached to the query.
    return !current->d3d10_query_detach_predication_live ||
           current->d3d10_query_detach_predication_live(s, cid, query_id);
}

namespace
{
uint32_t word(const uint8_t *entry, uint32_t index)
{
    uint32_t v;
    // INDEX counts four-byte words, so word 3 is bytes 12 to 15. Copying avoids any demand on the
    // alignment of the entry.
    memcpy(&v, entry + 4 * index, sizeof(v));
    return v;
}

bool all_zero(const uint8_t *entry, uint32_t size)
{
    return std::all_of(entry, entry + size, [](uint8_t b) { return b == 0; });
}

constexpr uint32_t kMaxElementDescs = 32;
constexpr uint8_t kMaxQueryType = 15;

// Whether a non-zero entry of TYPE may reach the DX layer as it is; an
// element layout's description count is clamped in place.
bool entry_usable(uint8_t *entry, uint32_t type, uint32_t capacity)
{
    switch (type) {
    case SVGA_COTABLE_ELEMENTLAYOUT:
        // The first word must stay below the number of entries the table can hold, or the entry is
        // rejected.
        if (word(entry, 0) >= capacity) {
            return false;
        }
        // A count of 40 becomes 32 and the entry stays usable. The change is made in the host copy
        // that the caller passes in.
        if (word(entry, 1) > kMaxElementDescs) {
            uint32_t clamped = kMaxElementDescs;
            memcpy(entry + 4, &clamped, sizeof(clamped));
        }
        return true;
    case SVGA_COTABLE_DXQUERY:
        // Only the first byte is tested; the rest of the entry goes through as it is.
        return entry[0] <= kMaxQueryType;
    case SVGA_COTABLE_DXSHADER: {
        uint32_t shader_type = word(entry, 0), size = word(entry, 1);
        bool empty = shader_type == 0 && size == 0 && word(entry, 2) == 0 &&
                     word(entry, 3) == SVGA3D_INVALID_ID;
        // Passes either the exact empty form, with three zero words and an invalid id, or a type
        // from 1 to 6 with at least 8 bytes of code.
        return empty || (shader_type >= 1 && shader_type <= 6 && size >= 8);
    }
    default:
        return true;
    }
}
} // namespace

void vmsvga3d_d3d10_cotable_sanitize_live(VMSVGA3DDXCOTable *table, uint32_t type)
{
    // The bytes that entry_usable reads: four words for a shader, two for an element layout, one
    // byte for a query. The minimum of 1 also keeps the division below away from zero.
    uint32_t need = type == SVGA_COTABLE_DXSHADER ? 16 : type == SVGA_COTABLE_ELEMENTLAYOUT ? 8 : 1;
    if (!table->host || table->entry_size < need) {
        return;
    }
    // The product is made in 64 bits and cut to the host copy. With 100 entries of 16 bytes but a
    // copy of 1000 bytes, 1000 / 16 leaves 62 whole entries to visit.
    uint64_t bytes = std::min<uint64_t>((uint64_t)table->valid_entries * table->entry_size,
                                        table->host_size);
    uint32_t entries = (uint32_t)(bytes / table->entry_size);
    for (uint32_t i = 0; i < entries; i++) {
        uint8_t *entry = table->host + (size_t)i * table->entry_size;
        // An entry that is already zero needs no check, since zeros are what a rejected entry is
        // turned into.
        if (!all_zero(entry, table->entry_size) &&
            !entry_usable(entry, type, table->capacity_entries)) {
            // The entry is blanked and not removed, so the entries after it keep their ids.
            memset(entry, 0, table->entry_size);
        }
    }
}
