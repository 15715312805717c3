// Work of the SVGA3D layer's later pieces, as this build has it: the
// handlers their rows name consume the command as the row says (every such
// row skips it). Each piece moves its part out.
#include "util/osdep.h"
#include "hw/display/vmware_vga_3d.h"

bool vmsvga3d_handle_pending(vmsvga_state_s *s, uint32_t, int32_t *len, uint32_t fifo_start)
{
    vmsvga3d_fifo_discard_packet(s, len, fifo_start);
    return true;
}
