// Work of the adapter that later steps build: VRAM dirty tracking, screen
// definitions with their hand-off, direct scan-out and the diagnostic
// reports. Each does nothing yet. Until screens and hand-offs exist no
// screen can be defined (DEFINE_SCREEN and DESTROY_SCREEN wait in the ring)
// and no hand-off holds the display: the hand-off answers "nothing to hold"
// (arming fails, every rectangle is shown now).
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

void vmsvga_screen_direct_detach(vmsvga_state_s *, const char *) {}
void vmsvga_migration_buffers_clear(vmsvga_state_s *) {}
void vmsvga_trace_reset(vmsvga_state_s *) {}
void vmsvga_trace_fifo_record(vmsvga_state_s *, uint32_t, bool, bool) {}
void vmsvga_trace_final_report(vmsvga_state_s *, const char *) {}
void vmsvga_trace_resource_snapshot(vmsvga_state_s *, const char *) {}
void vmsvga_trace_vga_state(vmsvga_state_s *, const char *) {}
void vmsvga_trace_gmr2_clear(vmsvga_state_s *) {}
void vmsvga_trace_gmr2_define(vmsvga_state_s *, uint32_t, uint32_t) {}
void vmsvga_trace_gmr2_remap(vmsvga_state_s *, uint32_t, uint32_t, uint32_t, uint32_t) {}

bool vmsvga_legacy_handoff_arm(vmsvga_state_s *)
{
    return false;
}
bool vmsvga_screen_handoff_present_rect(vmsvga_state_s *, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return true;
}
void vmsvga_screen_handoff_complete(vmsvga_state_s *s, const char *)
{
    s->screen_handoff_active = false;
    s->screen_handoff_hold_frames = 0;
}
void vmsvga_legacy_handoff_present_rect(vmsvga_state_s *, uint32_t, uint32_t, uint32_t, uint32_t) {}
void vmsvga_legacy_handoff_copy_rect(vmsvga_state_s *, uint32_t, uint32_t, uint32_t, uint32_t) {}
