// The FIFO's register area as the register file sees it: which words exist
// for the guest's MIN, the BUSY word, and dropping pending commands.
//
// The guest owns the FIFO memory and may change any word at any time, so
// every word is read once into a local and checked before it is used.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"

uint32_t vmsvga_fifo_reg(vmsvga_state_s *s, uint32_t i)
{
    return __atomic_load_n(&s->fifo[i], __ATOMIC_RELAXED);
}

void vmsvga_fifo_set_reg(vmsvga_state_s *s, uint32_t i, uint32_t v)
{
    __atomic_store_n(&s->fifo[i], v, __ATOMIC_RELAXED);
}

bool vmsvga_fifo_has_reg(vmsvga_state_s *s, uint32_t i)
{
    if (!s->fifo) {
        return false;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    return min <= s->fifo_size && (uint64_t)min >= 4ull * (i + 1);
}

void vmsvga_fifo_set_busy(vmsvga_state_s *s, uint32_t v)
{
    if (vmsvga_fifo_has_reg(s, SVGA_FIFO_BUSY)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_BUSY, v);
    }
}

namespace
{
// The consistent ring bounds of the guest's words, read once each.
bool vmsvga_fifo_bounds_read(vmsvga_state_s *s, uint32_t *next_out)
{
    if (!s->fifo) {
        return false;
    }
    uint32_t min = vmsvga_fifo_reg(s, SVGA_FIFO_MIN);
    uint32_t max = vmsvga_fifo_reg(s, SVGA_FIFO_MAX);
    uint32_t next = vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD);
    *next_out = next;
    return !(min & 3) && !(max & 3) && !(next & 3) && min >= 16 && min < max &&
           max <= s->fifo_size && next >= min && next < max;
}
} // namespace

bool vmsvga_fifo_bounds_consistent(vmsvga_state_s *s)
{
    uint32_t next;
    return vmsvga_fifo_bounds_read(s, &next);
}

void vmsvga_fifo_discard_pending(vmsvga_state_s *s)
{
    uint32_t next;
    if (vmsvga_fifo_bounds_read(s, &next)) {
        vmsvga_fifo_set_reg(s, SVGA_FIFO_STOP, next);
        s->fifo_stop = next;
    }
    vmsvga_fifo_upload_reset(s);
    s->sync.store(0, std::memory_order_release);
    vmsvga_fifo_set_busy(s, 0);
}

bool vmsvga_fifo_pending(vmsvga_state_s *s)
{
    return s->fifo && vmsvga_fifo_reg(s, SVGA_FIFO_NEXT_CMD) != vmsvga_fifo_reg(s, SVGA_FIFO_STOP);
}
