// Work of the SVGA3D layer's later pieces, as this build has it: the
// handlers their rows name consume the command as the row says (every such
// row skips it), and the calls the surface and state code makes into them
// answer as those pieces answer with nothing of theirs to do (no legacy
// contexts, DX contexts or queries exist yet). Each piece moves its part out.
#include "util/osdep.h"
#include "hw/display/vmware_vga_3d.h"

uint64_t vmsvga3d_legacy_binding_resets = 0;

bool vmsvga3d_handle_pending(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    vmsvga3d_fifo_discard_packet(s, len, fifo_start);
    return true;
}

void vmsvga3d_gb_query_unlink_all(vmsvga3d_state_s *state, const char *)
{
    // No query is ever linked before the query piece exists.
    g_assert(!state->gb_queries);
}

void vmsvga3d_context_free(VMSVGA3DContext *context)
{
    g_assert(!context);
}

void vmsvga3d_dx_context_free(VMSVGA3DDXContext *context)
{
    g_assert(!context);
}

void vmsvga3d_gb_query_unlink(vmsvga_state_s *s, uint32_t, const char *)
{
    // No query is ever linked before the query piece exists.
    g_assert(!s->svga3d || !s->svga3d->gb_queries);
}

bool vmsvga3d_gb_queries_pending(vmsvga_state_s *s)
{
    return s->svga3d && s->svga3d->gb_queries;
}

void vmsvga3d_d3d9_process_pending_gb_queries(vmsvga_state_s *, const char *) {}

void vmsvga3d_surface_clear_legacy_bindings(vmsvga3d_state_s *state, uint32_t)
{
    for (VMSVGA3DContext *context : state->contexts) {
        g_assert(!context);
    }
    vmsvga3d_legacy_binding_resets++;
}

void vmsvga3d_surface_destroy_view_live(void *opaque, VMSVGA3DDxvkViewKind, uint32_t cid, uint32_t)
{
    // No DX context holds a view table before the DX context piece exists.
    auto *s = static_cast<vmsvga_state_s *>(opaque);
    g_assert(!s->svga3d || cid >= SVGA3D_MAX_CONTEXT_IDS || !s->svga3d->dx_contexts[cid]);
}

void vmsvga3d_legacy_surface_bindings_dirty(vmsvga_state_s *s, uint32_t)
{
    // No legacy context binds a surface before the legacy context piece.
    for (uint32_t cid = 0; s->svga3d && cid < SVGA3D_MAX_CONTEXT_IDS; cid++) {
        g_assert(!s->svga3d->contexts[cid]);
    }
}
