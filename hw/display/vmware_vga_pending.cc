// Work of the adapter that a later step builds: the diagnostic reports and
// the GMR2 page monitor, and the clearing of the saved-state buffers. Each
// does nothing yet.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

void vmsvga_migration_buffers_clear(vmsvga_state_s *) {}
void vmsvga_trace_reset(vmsvga_state_s *) {}
void vmsvga_trace_fifo_record(vmsvga_state_s *, uint32_t, bool, bool) {}
void vmsvga_trace_final_report(vmsvga_state_s *, const char *) {}
void vmsvga_trace_resource_snapshot(vmsvga_state_s *, const char *) {}
void vmsvga_trace_vga_state(vmsvga_state_s *, const char *) {}
void vmsvga_trace_gmr2_clear(vmsvga_state_s *) {}
void vmsvga_trace_gmr2_define(vmsvga_state_s *, uint32_t, uint32_t) {}
void vmsvga_trace_gmr2_remap(vmsvga_state_s *, uint32_t, uint32_t, uint32_t, uint32_t) {}
