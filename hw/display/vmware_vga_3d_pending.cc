// Work of the SVGA3D layer's later pieces, as this build has it: the
// handlers their rows name consume the command as the row says (every such
// row skips it), and the calls the surface and state code makes into them
// answer as those pieces answer with nothing of theirs to do (no queries
// exist yet). Each piece moves its part out.
#include "util/osdep.h"
#include "hw/display/vmware_vga_3d.h"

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
