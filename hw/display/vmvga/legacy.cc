// The legacy VGA shadow: while SVGA owns VRAM, the 0xA0000 window and the
// VGA core's rendering use a copy of VRAM's first 512 KiB, so VGA output
// made meanwhile never lands in the SVGA framebuffer and comes back when
// SVGA is switched off, and the VGA core's picture and text dump drawn from
// it.
//
// Every time the core's vram_ptr is pointed at the shadow, its bound
// vram_ptr_size goes with it: the core's addressing (banks, chain modes)
// is computed against VRAM's size and would otherwise run past the shadow.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vga_regs.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "ui/console.h"
#include "ui/surface.h"

namespace
{
uint32_t shadow_span(vmsvga_state_s *s)
{
    return std::min<uint32_t>(s->vga.vram_size, SVGA_LEGACY_VGA_SHADOW);
}

uint8_t *vram_host(vmsvga_state_s *s)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram));
}

bool vbe_on(vmsvga_state_s *s)
{
    return s->vga.vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

// Points the VGA core at the shadow for one call when USE is set, and puts
// VRAM and its bound back afterwards.
class ShadowSwap
{
  public:
    ShadowSwap(vmsvga_state_s *s, bool use) : s_(s)
    {
        saved_ptr_ = s->vga.vram_ptr;
        saved_size_ = s->vga.vram_ptr_size;
        if (use) {
            s->vga.vram_ptr = s->legacy_vga_ptr;
            s->vga.vram_ptr_size = s->legacy_vga_size;
        }
    }
    ~ShadowSwap()
    {
        s_->vga.vram_ptr = saved_ptr_;
        s_->vga.vram_ptr_size = saved_size_;
    }
    ShadowSwap(const ShadowSwap &) = delete;
    ShadowSwap &operator=(const ShadowSwap &) = delete;

  private:
    vmsvga_state_s *s_;
    uint8_t *saved_ptr_;
    uint32_t saved_size_;
};
} // namespace

void vmsvga_legacy_vga_prime(vmsvga_state_s *s)
{
    uint32_t n = shadow_span(s);
    memcpy(s->legacy_vga_ptr, vram_host(s), n);
    s->legacy_vga_size = n;
    vmsvga_trace_line("VMVGA-VGA_SHADOW prime backup=%zu\n", (size_t)n);
}

void vmsvga_legacy_vga_enter(vmsvga_state_s *s)
{
    if (!s->legacy_vga_size) {
        vmsvga_legacy_vga_prime(s);
    }
    s->vga.vram_ptr = vram_host(s);
    s->vga.vram_ptr_size = s->vga.vram_size;
    s->svga_surface_bound = false;
    vmsvga_trace_line("VMVGA-VGA_SHADOW enter backup=%zu\n", (size_t)shadow_span(s));
}

void vmsvga_legacy_vga_leave(vmsvga_state_s *s)
{
    uint32_t n = shadow_span(s);
    if (s->legacy_vga_size) {
        uint32_t copy = std::min(n, s->legacy_vga_size);
        memcpy(vram_host(s), s->legacy_vga_ptr, copy);
        memory_region_set_dirty(&s->vga.vram, 0, copy);
    }
    s->vga.vram_ptr = vram_host(s);
    s->vga.vram_ptr_size = s->vga.vram_size;
    s->legacy_vga_size = 0;
    s->svga_surface_bound = false;
    vmsvga_trace_line("VMVGA-VGA_SHADOW leave size=%zu\n", (size_t)n);
}

bool vmsvga_legacy_vga_size_valid(vmsvga_state_s *s)
{
    uint32_t expected = shadow_span(s);
    return s->legacy_vga_size <= expected && (!s->enable || s->legacy_vga_size == expected);
}

uint64_t vmsvga_legacy_vga_read(void *opaque, hwaddr addr, unsigned)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    vmsvga_io_lock(s);
    uint32_t v;
    {
        ShadowSwap swap(s, s->legacy_vga_size != 0);
        v = vga_mem_readb(&s->vga, addr);
    }
    vmsvga_io_unlock(s);
    return v;
}

void vmsvga_legacy_vga_write(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    vmsvga_state_s *s = static_cast<vmsvga_state_s *>(opaque);
    vmsvga_io_lock(s);
    {
        ShadowSwap swap(s, s->legacy_vga_size != 0);
        vga_mem_writeb(&s->vga, addr, (uint32_t)value);
    }
    vmsvga_io_unlock(s);
}

bool vmsvga_legacy_vga_gfx_update(vmsvga_state_s *s)
{
    if (!s->vga.hw_ops || !s->vga.hw_ops->gfx_update) {
        return false;
    }
    if (s->vga.hw_ops->invalidate) {
        s->vga.hw_ops->invalidate(&s->vga);
    }
    return vmsvga_legacy_vga_render(s);
}

void vmsvga_console_hide_cursor(vmsvga_state_s *s)
{
    ZUVOCursor *hidden = cursor_builtin_hidden();
    if (hidden) {
        zuvo_console_set_cursor(s->vga.con, hidden);
        cursor_unref(hidden);
    }
    zuvo_console_set_mouse(s->vga.con, s->active_cursor_x, s->active_cursor_y, false);
}

bool vmsvga_legacy_vga_render(vmsvga_state_s *s)
{
    if (!s->vga.hw_ops || !s->vga.hw_ops->gfx_update) {
        return false;
    }
    ShadowSwap swap(s, s->legacy_vga_size && !vbe_on(s));
    return s->vga.hw_ops->gfx_update(&s->vga);
}

void vmsvga_legacy_vga_text_update(vmsvga_state_s *s, uint32_t *chardata)
{
    if (!s->vga.hw_ops || !s->vga.hw_ops->text_update) {
        return;
    }
    ShadowSwap swap(s, s->legacy_vga_size != 0);
    s->vga.hw_ops->text_update(&s->vga, chardata);
}
