// Work of the adapter that later steps build: the hardware cursor, VRAM
// dirty tracking, guest memory regions, the screen object and the
// diagnostic reports. Each does nothing yet.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

void cursor_update_from_fifo(vmsvga_state_s *) {}
void vmsvga_cursor_apply(vmsvga_state_s *) {}
void vmsvga_cursor_latch(vmsvga_state_s *) {}
void vmsvga_cursor_palette_changed(vmsvga_state_s *) {}
void vmsvga_cursor_define_from_mob(vmsvga_state_s *, uint32_t) {}
void vmsvga_cursors_free(vmsvga_state_s *) {}
void vmsvga_set_dirty_log(vmsvga_state_s *, bool) {}
void vmsvga_update_dirty_log(vmsvga_state_s *) {}
void vmsvga_gmr_descriptor_write(vmsvga_state_s *, uint32_t) {}
void vmsvga_gmrs_free(vmsvga_state_s *) {}
void vmsvga_screen_reset(vmsvga_state_s *) {}
void vmsvga_screen_direct_detach(vmsvga_state_s *, const char *) {}
void vmsvga_migration_buffers_clear(vmsvga_state_s *) {}
void vmsvga_trace_reset(vmsvga_state_s *) {}
void vmsvga_trace_fifo_record(vmsvga_state_s *, uint32_t, bool, bool) {}
void vmsvga_trace_final_report(vmsvga_state_s *, const char *) {}
void vmsvga_trace_resource_snapshot(vmsvga_state_s *, const char *) {}
void vmsvga_trace_vga_state(vmsvga_state_s *, const char *) {}
void vmsvga_trace_gmr2_clear(vmsvga_state_s *) {}
