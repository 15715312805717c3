// The screen object's GMRFB and annotation state and the GMRFB format
// word. Defining a screen and the blits between the GMRFB and the screen
// are not built yet: their commands wait in the ring (see the command
// table), so the state kept here is only what the guest has declared.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"

bool vmsvga_screen_format_decode(uint32_t value, uint32_t *bpp, uint32_t *depth,
                                 uint32_t *bytes_per_pixel)
{
    if (value > 0xFFFF) {
        return false;
    }
    uint32_t b = value & 0xFF, d = (value >> 8) & 0xFF;
    if (!(((b == 24 || b == 32) && d == 24) || (b == 16 && (d == 15 || d == 16)))) {
        return false;
    }
    *bpp = b;
    *depth = d;
    *bytes_per_pixel = (b + 7) / 8;
    return true;
}

void vmsvga_screen_reset(vmsvga_state_s *s)
{
    s->gmrfb_defined = false;
    s->gmrfb_gmr_id = 0xFFFFFFFFu;
    s->gmrfb_offset = s->gmrfb_bytes_per_line = s->gmrfb_format = 0;
    s->screen_annotation_type = s->screen_annotation_color = 0;
    s->screen_annotation_src_x = s->screen_annotation_src_y = 0;
    s->screen_annotation_src_id = 0xFFFFFFFFu;
}
