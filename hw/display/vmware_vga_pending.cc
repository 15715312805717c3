// Work of the adapter that a later step builds: clearing the buffers the
// saved state of the 2D objects and cursors keeps. It does nothing yet.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

void vmsvga_migration_buffers_clear(vmsvga_state_s *) {}
