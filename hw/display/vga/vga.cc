// The VGA core: sequencer, graphics, attribute and CRT controller ports,
// the DAC, the Bochs display interface (VBE), the legacy window at 0xA0000
// with its planes, latches and chain-4 alias, retrace emulation, reset and
// the saved state.
//
// Quirks reproduced on purpose:
// - while VBE is enabled the sequencer registers the core uses come from a
//   second bank (sr_vbe) that only the VBE register update changes; the
//   ports always see the VGA bank, and the final chain-4 test of a memory
//   read uses the VGA bank too;
// - enabling VBE without "no clear" wipes YRES lines of VRAM;
// - protected CRTC writes and unknown ports are silently ignored (reads 0).
#include "util/osdep.h"
#include "hw/display/vga_int.h"
#include "hw/display/vga/draw.h"
#include "hw/display/include/vga_regs.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/resettable.h"
#include "hw/core/zdev.h"
#include "hw/i386/x86.h"
#include "migration/vmstate.h"
#include "migration/vmstate-ram.h"
#include "exec/cpu-common.h"
#include "system/ramblock.h"
#include "system/system.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/log.h"
#include "util/timer.h"
#include "trace/trace-hw_display_vga.h"

#include <algorithm>

// Register and window accesses take effect by changing VGACommonState, which the drawing code
// reads later. Port handlers mask and store a value, then re-run what depends on it:
// vbe_update_vgaregs forces the registers of an enabled VBE mode, vga_update_memory_access
// rebuilds the direct mapping of VRAM, and update_retrace_info refreshes the cached timing. Window
// accesses pass through vga_map_window to a four-byte cell holding one byte per plane, with the
// latch carrying a whole cell from a read to later writes. vga_common_init must run before
// vga_init, since it creates the VRAM and installs the callbacks that the handlers use.
uint32_t vga_expand4[256];
uint16_t vga_expand2[256];
uint8_t vga_expand4to8[16];

namespace
{
// Bits that a port write may change, by register index. A zero entry, as for sequencer registers 5
// and 6 or graphics registers 9 to 15, makes the write store 0 whatever the guest sent.
constexpr uint8_t sr_mask[8] = {0x03, 0x3D, 0x0F, 0x3F, 0x0E, 0x00, 0x00, 0xFF};
constexpr uint8_t gr_mask[16] = {0x0F, 0x0F, 0x0F, 0x1F, 0x03, 0x7B, 0x0F, 0x0F,
                                 0xFF, 0,    0,    0,    0,    0,    0,    0};

// A 4-bit plane set as a 32-bit mask with 0xFF in each selected plane byte.
constexpr uint32_t mask16_entry(unsigned n)
{
    // Bit k of n selects byte k of the result: n = 5 has bits 0 and 2 set and gives 0x00FF00FF.
    // The table built from this lets the window code treat all four planes in one 32-bit
    // operation.
    uint32_t m = 0;
    for (unsigned k = 0; k < 4; k++) {
        if (n & (1u << k)) {
            m |= 0xFFu << (8 * k);
        }
    }
    return m;
}
constexpr uint32_t mask16[16] = {
    mask16_entry(0),  mask16_entry(1),  mask16_entry(2),  mask16_entry(3),
    mask16_entry(4),  mask16_entry(5),  mask16_entry(6),  mask16_entry(7),
    mask16_entry(8),  mask16_entry(9),  mask16_entry(10), mask16_entry(11),
    mask16_entry(12), mask16_entry(13), mask16_entry(14), mask16_entry(15),
};

constexpr uint32_t kLowmemSize = 0x20000;

// Decides which sequencer bank sr() returns, so a change of this bit can alter window decoding at
// once. That is why vbe_write_enable ends by rebuilding the mapping.
bool vbe_enabled(const VGACommonState *s)
{
    return s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED;
}

// The sequencer register the core itself acts on.
uint8_t sr(const VGACommonState *s, int idx)
{
    return vbe_enabled(s) ? s->sr_vbe[idx] : s->sr[idx];
}

// Bytes that vram_ptr accesses may reach.
uint64_t vga_vram_bound(const VGACommonState *s)
{
    // Both sizes count because vram_ptr_size is kept apart from vram_size; the smaller one limits
    // each direct access made here.
    return std::min(s->vram_ptr_size, s->vram_size);
}

// Loads one cell, plane 0 in the low byte of the value. The caller has to check the offset against
// vga_vram_bound first; memcpy avoids any alignment demand on vram_ptr.
uint32_t vram_load32(const VGACommonState *s, uint64_t byte)
{
    uint32_t v;
    memcpy(&v, s->vram_ptr + byte, 4);
    return v;
}

void vram_store32(VGACommonState *s, uint64_t byte, uint32_t v)
{
    memcpy(s->vram_ptr + byte, &v, 4);
}

uint8_t rotate_right8(uint8_t v, unsigned n)
{
    // With n = 0 the left shift is by 8, and the cast drops those bits, so v comes back unchanged.
    // For example 0x01 rotated by 1 is 0x80.
    n &= 7;
    return (uint8_t)((v >> n) | (v << (8 - n)));
}

void vga_init_expand_tables()
{
    for (unsigned i = 0; i < 256; i++) {
        uint32_t v = 0;
        for (unsigned j = 0; j < 8; j++) {
            // Bit j becomes the lowest bit of nibble j, so 0x81 expands to 0x10000001. Shifted by
            // 0 to 3 and ORed together, four such words give eight 4-bit pixels, one plane per
            // bit.
            v |= ((i >> j) & 1u) << (j * 4);
        }
        vga_expand4[i] = v;
        uint16_t w = 0;
        for (unsigned j = 0; j < 4; j++) {
            // Pair j of bits moves into nibble j: 0xE4, the pairs 3, 2, 1, 0 from the top, becomes
            // 0x3210.
            w |= (uint16_t)(((i >> (2 * j)) & 3u) << (j * 4));
        }
        vga_expand2[i] = w;
    }
    for (unsigned i = 0; i < 16; i++) {
        uint8_t v = 0;
        for (unsigned j = 0; j < 4; j++) {
            uint8_t b = (i >> j) & 1;
            // Each of the four bits is doubled, so 0101 in binary becomes 00110011, or 0x33.
            v |= (uint8_t)((b << (2 * j)) | (b << (2 * j + 1)));
        }
        vga_expand4to8[i] = v;
    }
}

// ---- Retrace ---------------------------------------------------------------------------

uint8_t vga_dumb_retrace(VGACommonState *s)
{
    // Both bits are flipped against the stored st01, and the status port stores the result back.
    // Successive reads therefore alternate, and a guest polling for either level leaves its loop
    // without any real timing.
    return s->st01 ^ (VGA_ST01_V_RETRACE | VGA_ST01_DISP_ENABLE);
}

void vga_dumb_update_retrace_info(VGACommonState *) {}

void vga_precise_update_retrace_info(VGACommonState *s)
{
    // Pixel clocks in Hz, chosen by bits 2 and 3 of msr. Selections 2 and 3 fall back to the first
    // clock.
    static constexpr int clocks[4] = {25175000, 28322000, 25175000, 25175000};
    struct vga_precise_retrace *r = &s->retrace_info.precise;

    int htotal_chars = s->cr[VGA_CRTC_H_TOTAL] + 5;
    if (sr(s, VGA_SEQ_CLOCK_MODE) & VGA_SR01_CLOCK_DIV2) {
        htotal_chars <<= 1;
    }
    uint8_t ov = s->cr[VGA_CRTC_OVERFLOW];
    // Bits 0 and 5 of the overflow register are bits 8 and 9 of the total. With 0xBF in V_TOTAL
    // and 0x1F in the overflow register this is 0x1BF + 2 = 449 lines.
    int vtotal = (s->cr[VGA_CRTC_V_TOTAL] | ((ov & 1) << 8) | ((ov & 0x20) << 4)) + 2;
    int clk = clocks[(s->msr >> 2) & 3];
    int dots = (s->msr & 1) ? 8 : 9;
    int64_t chars_per_sec = clk / dots;

    r->vstart = s->cr[VGA_CRTC_V_SYNC_START] | ((ov & 0x04) << 6) | ((ov & 0x80) << 2);
    r->vend = r->vstart + (s->cr[VGA_CRTC_V_SYNC_END] & 0x0F) + 1;
    r->hstart = s->cr[VGA_CRTC_H_SYNC_START] + ((s->cr[VGA_CRTC_H_SYNC_END] >> 5) & 3);
    r->hend = r->hstart + (s->cr[VGA_CRTC_H_SYNC_END] & 0x1F) + 1;
    r->htotal = htotal_chars;
    r->total_chars = (int64_t)vtotal * htotal_chars;
    // Integer division drops the fraction: 25175000 / 8 is 3146875 characters a second, which
    // makes 317 ns per character. The emulated frame length is thus close to the programmed one,
    // not exact.
    r->ticks_per_char = NANOSECONDS_PER_SECOND / chars_per_sec;
    r->freq = 0;
}

// ---- VBE ---------------------------------------------------------------------------------

// Clamps the VBE registers to a mode that fits vbe_size.
void vbe_fixup_regs(VGACommonState *s)
{
    uint16_t *r = s->vbe_regs;
    if (!vbe_enabled(s)) {
        return;
    }
    // Bits a pixel takes in memory. Depth 15 is stored in 16 bits but keeps its register value,
    // while an unsupported depth is rewritten to 8 so that the guest reads back what it got.
    uint32_t bits;
    switch (r[VBE_DISPI_INDEX_BPP]) {
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        bits = r[VBE_DISPI_INDEX_BPP];
        break;
    case 15:
        bits = 16;
        break;
    default:
        bits = r[VBE_DISPI_INDEX_BPP] = 8;
        break;
    }

    // Widths are multiples of 8 pixels, so 1366 becomes 1360. A result of 0 is raised to 8, which
    // also keeps linelength above zero for the division below: even at 4 bits per pixel, 8 pixels
    // take 4 bytes.
    r[VBE_DISPI_INDEX_XRES] &= ~7u;
    if (r[VBE_DISPI_INDEX_XRES] == 0) {
        r[VBE_DISPI_INDEX_XRES] = 8;
    }
    r[VBE_DISPI_INDEX_XRES] = std::min<uint16_t>(r[VBE_DISPI_INDEX_XRES], VBE_DISPI_MAX_XRES);
    r[VBE_DISPI_INDEX_VIRT_WIDTH] &= ~7u;
    r[VBE_DISPI_INDEX_VIRT_WIDTH] =
        std::min<uint16_t>(r[VBE_DISPI_INDEX_VIRT_WIDTH], VBE_DISPI_MAX_XRES);
    // Done after XRES is final, since a line in memory can't be shorter than the visible one. A
    // VIRT_WIDTH of 0, as vbe_write_enable leaves it, thereby turns into XRES.
    r[VBE_DISPI_INDEX_VIRT_WIDTH] =
        std::max(r[VBE_DISPI_INDEX_VIRT_WIDTH], r[VBE_DISPI_INDEX_XRES]);

    uint32_t linelength = r[VBE_DISPI_INDEX_VIRT_WIDTH] * bits / 8;
    // The number of whole lines that fit: 1024 pixels at 32 bits make 4096 bytes a line, so 4 MiB
    // holds 1024 lines. YRES is cut to this below.
    uint32_t maxy = s->vbe_size / linelength;
    if (r[VBE_DISPI_INDEX_YRES] == 0) {
        r[VBE_DISPI_INDEX_YRES] = 1;
    }
    r[VBE_DISPI_INDEX_YRES] = std::min<uint16_t>(r[VBE_DISPI_INDEX_YRES], VBE_DISPI_MAX_YRES);
    if (r[VBE_DISPI_INDEX_YRES] > maxy) {
        r[VBE_DISPI_INDEX_YRES] = (uint16_t)maxy;
    }

    r[VBE_DISPI_INDEX_X_OFFSET] =
        std::min<uint16_t>(r[VBE_DISPI_INDEX_X_OFFSET], VBE_DISPI_MAX_XRES);
    r[VBE_DISPI_INDEX_Y_OFFSET] =
        std::min<uint16_t>(r[VBE_DISPI_INDEX_Y_OFFSET], VBE_DISPI_MAX_YRES);
    uint32_t screen = r[VBE_DISPI_INDEX_YRES] * linelength;
    uint32_t offset =
        r[VBE_DISPI_INDEX_X_OFFSET] * bits / 8 + r[VBE_DISPI_INDEX_Y_OFFSET] * linelength;
    // The vertical offset is given up first, and the horizontal one only if the screen still
    // doesn't fit. With 1024x768 at 32 bits in 4 MiB, Y_OFFSET 256 ends exactly at the limit and
    // stays, while 300 goes past it and is reset to 0. With both at 0 the screen fits, as YRES is
    // at most maxy.
    if (offset + screen > s->vbe_size) {
        r[VBE_DISPI_INDEX_Y_OFFSET] = 0;
        offset = r[VBE_DISPI_INDEX_X_OFFSET] * bits / 8;
        if (offset + screen > s->vbe_size) {
            r[VBE_DISPI_INDEX_X_OFFSET] = 0;
            offset = 0;
        }
    }

    // The register is 16 bits wide: a small line in a large VRAM saturates
    // it instead of wrapping to a tiny height.
    r[VBE_DISPI_INDEX_VIRT_HEIGHT] = (uint16_t)std::min<uint32_t>(maxy, 0xFFFF);
    s->vbe_line_offset = linelength;
    // Counted in four-byte cells, not bytes: 256 lines of 4096 bytes give 262144.
    s->vbe_start_addr = offset / 4;
}

// Points the VGA registers at the VBE mode.
void vbe_update_vgaregs(VGACommonState *s)
{
    if (!vbe_enabled(s)) {
        return;
    }
    vbe_fixup_regs(s);

    // This runs again after CRTC and graphics register writes, so a guest can't move these fields
    // away from the VBE mode while it is enabled.
    s->cr[VGA_CRTC_MODE] |= 3;
    // Sets the graphics bit and puts 1 into the memory map field, bits 2 and 3. For vga_map_window
    // that means a 64 KiB window at 0xA0000 shifted by bank_offset.
    s->gr[VGA_GFX_MISC] = (s->gr[VGA_GFX_MISC] & 0xF2) | 0x05;
    // Only the low 8 bits fit here; the full pitch stays in vbe_line_offset.
    s->cr[VGA_CRTC_OFFSET] = (uint8_t)(s->vbe_line_offset >> 3);
    s->cr[VGA_CRTC_H_DISP] = (uint8_t)((s->vbe_regs[VBE_DISPI_INDEX_XRES] >> 3) - 1);
    // The last visible line, split over two registers: bit 8 goes to overflow bit 1 and bit 9 to
    // overflow bit 6. For 768 lines h is 0x2FF, so V_DISP_END gets 0xFF, bit 1 is cleared and bit
    // 6 is set.
    unsigned h = s->vbe_regs[VBE_DISPI_INDEX_YRES] - 1u;
    s->cr[VGA_CRTC_V_DISP_END] = (uint8_t)h;
    s->cr[VGA_CRTC_OVERFLOW] =
        (uint8_t)((s->cr[VGA_CRTC_OVERFLOW] & ~0x42) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40));
    // Together with the 0xFF and the 0x40 below, this sets the ten-bit line compare value to
    // 0x3FF, so no split screen starts within a shorter picture. The mask 0x60 also clears double
    // scan and the character height.
    s->cr[VGA_CRTC_OVERFLOW] |= 0x10;
    s->cr[VGA_CRTC_LINE_COMPARE] = 0xFF;
    s->cr[VGA_CRTC_MAX_SCAN] = (s->cr[VGA_CRTC_MAX_SCAN] & 0x60) | 0x40;

    // Four bits per pixel stays planar, so the guest keeps control of plane writes. Other depths
    // use chain-4 with all planes writable, which is also what vga_update_memory_access requires
    // for direct mapping. Only sr_vbe changes, so the guest's own sequencer values return when VBE
    // is disabled.
    if (s->vbe_regs[VBE_DISPI_INDEX_BPP] == 4) {
        s->sr_vbe[VGA_SEQ_CLOCK_MODE] &= ~VGA_SR01_CLOCK_DIV2;
        s->gr[VGA_GFX_MODE] &= ~VGA_GR05_SHIFT_MASK;
    } else {
        s->sr_vbe[VGA_SEQ_MEMORY_MODE] |= VGA_SR04_CHN_4M;
        s->sr_vbe[VGA_SEQ_PLANE_WRITE] |= VGA_SR02_ALL_PLANES;
        s->gr[VGA_GFX_MODE] = (s->gr[VGA_GFX_MODE] & ~VGA_GR05_SHIFT_MASK) | VGA_GR05_SHIFT_256;
    }
}

void vbe_write_enable(VGACommonState *s, uint32_t val)
{
    // Only the step from disabled to enabled sets up a mode. Writing the register again while
    // enabled goes to the other branch, which keeps the picture and returns to bank 0.
    if ((val & VBE_DISPI_ENABLED) && !vbe_enabled(s)) {
        s->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH] = 0;
        s->vbe_regs[VBE_DISPI_INDEX_X_OFFSET] = 0;
        s->vbe_regs[VBE_DISPI_INDEX_Y_OFFSET] = 0;
        // Must be set before the update below, which does nothing while VBE is disabled. The wipe
        // then relies on the YRES and vbe_line_offset that the update has just clamped.
        s->vbe_regs[VBE_DISPI_INDEX_ENABLE] |= VBE_DISPI_ENABLED;
        vbe_update_vgaregs(s);
        if (!(val & VBE_DISPI_NOCLEARMEM)) {
            uint64_t len = (uint64_t)s->vbe_regs[VBE_DISPI_INDEX_YRES] * s->vbe_line_offset;
            memset(s->vram_ptr, 0, std::min(len, vga_vram_bound(s)));
        }
    } else {
        s->bank_offset = 0;
    }
    s->dac_8bit = (val >> 5) & 1;
    // Stored whole, so the other flags read back and VBE_DISPI_GETCAPS affects later data reads.
    // Clearing the enable bit here switches sr() back to the VGA bank, hence the rebuild that
    // follows.
    s->vbe_regs[VBE_DISPI_INDEX_ENABLE] = (uint16_t)val;
    vga_update_memory_access(s);
}

// ---- Legacy window -------------------------------------------------------------------

// Maps an offset of the 128 KiB window into plane space; false when the
// memory map leaves it out.
bool vga_map_window(const VGACommonState *s, hwaddr *addr)
{
    switch ((s->gr[VGA_GFX_MISC] >> 2) & 3) {
    case 0:
        return true;
    case 1:
        // In this map the upper half of the window is not decoded, and bank_offset moves the
        // remaining 64 KiB through memory.
        if (*addr >= 0x10000) {
            return false;
        }
        *addr += (uint32_t)s->bank_offset;
        return true;
    case 2:
        *addr -= 0x10000;
        // The offset is unsigned, so one below the subtracted base wraps to a huge number and
        // fails the same test as one above the 32 KiB range. The next case works alike.
        return *addr < 0x8000;
    default:
        *addr -= 0x18000;
        return *addr < 0x8000;
    }
}

// Computes new bytes for all four planes from one CPU byte and the latch. The caller stores only
// those planes that its plane mask allows.
uint32_t vga_write_mode_value(const VGACommonState *s, uint8_t val, uint32_t latch)
{
    uint32_t v;
    uint8_t bit_mask;
    switch (s->gr[VGA_GFX_MODE] & 3) {
    case 0: {
        // The rotated byte is copied to each plane, then planes enabled for set/reset are replaced
        // by 0x00 or 0xFF. With val 0xF0, no rotation, enable 1 and value 0, v is 0xF0F0F000; a
        // bit mask of 0xC0 over a zero latch then leaves 0xC0C0C000.
        v = rotate_right8(val, s->gr[VGA_GFX_DATA_ROTATE]) * 0x01010101u;
        uint32_t set_mask = mask16[s->gr[VGA_GFX_SR_ENABLE] & 0x0F];
        v = (v & ~set_mask) | (mask16[s->gr[VGA_GFX_SR_VALUE] & 0x0F] & set_mask);
        bit_mask = s->gr[VGA_GFX_BIT_MASK];
        break;
    }
    case 1:
        // Mode 1 copies the latched cell unchanged, skipping the logical operation and the bit
        // mask. One read and one write so move four bytes within VRAM.
        return latch;
    case 2:
        // The low four bits of the CPU byte are a colour, one bit per plane: 5 fills planes 0 and
        // 2 with 0xFF.
        v = mask16[val & 0x0F];
        bit_mask = s->gr[VGA_GFX_BIT_MASK];
        break;
    default:
        // The CPU byte narrows the bit mask instead of giving data: 0xF0 with a bit mask of 0x3C
        // leaves 0x30. The colour is the set/reset value for all planes, whatever the enable
        // register holds.
        bit_mask = s->gr[VGA_GFX_BIT_MASK] & rotate_right8(val, s->gr[VGA_GFX_DATA_ROTATE]);
        v = mask16[s->gr[VGA_GFX_SR_VALUE] & 0x0F];
        break;
    }
    // Bits 3 and 4 of the rotate register choose the operation against the latch: replace, AND, OR
    // or XOR. rotate_right8 looks at the low three bits only, so the two fields don't disturb each
    // other.
    switch ((s->gr[VGA_GFX_DATA_ROTATE] >> 3) & 3) {
    case 0:
        break;
    case 1:
        v &= latch;
        break;
    case 2:
        v |= latch;
        break;
    default:
        v ^= latch;
        break;
    }
    // Bits outside the mask come from the latch, not from the memory being written. A guest has to
    // read the target cell first if it wants to keep them.
    uint32_t bm = bit_mask * 0x01010101u;
    return (v & bm) | (latch & ~bm);
}

uint64_t vga_mem_read(void *opaque, hwaddr addr, unsigned)
{
    return vga_mem_readb(static_cast<VGACommonState *>(opaque), addr);
}

void vga_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    vga_mem_writeb(static_cast<VGACommonState *>(opaque), addr, (uint32_t)data);
}

// ---- Ports -----------------------------------------------------------------------------

const MemoryRegionPortio vga_portio_list[] = {
    {.offset = 0x04, .len = 2, .size = 1, .read = vga_ioport_read, .write = vga_ioport_write},
    {.offset = 0x0a, .len = 1, .size = 1, .read = vga_ioport_read, .write = vga_ioport_write},
    {.offset = 0x10, .len = 16, .size = 1, .read = vga_ioport_read, .write = vga_ioport_write},
    {.offset = 0x24, .len = 2, .size = 1, .read = vga_ioport_read, .write = vga_ioport_write},
    {.offset = 0x2a, .len = 1, .size = 1, .read = vga_ioport_read, .write = vga_ioport_write},
    PORTIO_END_OF_LIST(),
};

// vga_init places these lists at 0x1CE. Here the 16-bit data port answers at both 0x1CF and 0x1D0;
// the other list has it at 0x1D0 only.
const MemoryRegionPortio vbe_portio_list_x86[] = {
    {.offset = 0,
     .len = 1,
     .size = 2,
     .read = vbe_ioport_read_index,
     .write = vbe_ioport_write_index},
    {.offset = 1,
     .len = 2,
     .size = 2,
     .read = vbe_ioport_read_data,
     .write = vbe_ioport_write_data},
    PORTIO_END_OF_LIST(),
};

const MemoryRegionPortio vbe_portio_list_no_x86[] = {
    {.offset = 0,
     .len = 1,
     .size = 2,
     .read = vbe_ioport_read_index,
     .write = vbe_ioport_write_index},
    {.offset = 2,
     .len = 1,
     .size = 2,
     .read = vbe_ioport_read_data,
     .write = vbe_ioport_write_data},
    PORTIO_END_OF_LIST(),
};

bool machine_is_x86()
{
    // Without a machine object the answer is false, which selects the port list for other
    // machines.
    Object *m = object_resolve_path_component(object_get_root(), "machine");
    return m && object_dynamic_cast(m, TYPE_X86_MACHINE);
}

void vga_write_attribute(VGACommonState *s, uint32_t val)
{
    // One port takes index and data in turn, and a read of the input status port returns it to the
    // index phase. The index keeps six bits but only five select a register: 0x30 selects register
    // 0x10 and leaves bit 5 visible in ar_index.
    if (s->ar_flip_flop == 0) {
        s->ar_index = val & 0x3F;
        s->ar_flip_flop = 1;
        return;
    }
    unsigned index = s->ar_index & 0x1F;
    switch (index) {
    case 0x00 ... 0x0F:
    case VGA_ATC_PLANE_ENABLE:
        s->ar[index] = val & 0x3F;
        break;
    case VGA_ATC_MODE:
        s->ar[index] = val & ~0x10;
        break;
    case VGA_ATC_OVERSCAN:
        s->ar[index] = (uint8_t)val;
        break;
    case VGA_ATC_PEL:
    case VGA_ATC_COLOR_PAGE:
        s->ar[index] = val & 0x0F;
        break;
    default:
        break;
    }
    // Reached for unknown indexes too, so the alternation stays in step even when the data is
    // dropped.
    s->ar_flip_flop = 0;
}

void vga_write_crtc(VGACommonState *s, uint32_t val)
{
    // The lock covers registers 0 to 7, except for the one overflow bit in VGA_CR07_PROTECTED_BIT,
    // which extends the line compare value and stays writable.
    if ((s->cr[VGA_CRTC_V_SYNC_END] & VGA_CR11_LOCK_CR0_CR7) && s->cr_index <= VGA_CRTC_OVERFLOW) {
        if (s->cr_index == VGA_CRTC_OVERFLOW) {
            s->cr[VGA_CRTC_OVERFLOW] = (s->cr[VGA_CRTC_OVERFLOW] & ~VGA_CR07_PROTECTED_BIT) |
                                       (val & VGA_CR07_PROTECTED_BIT);
        }
        vbe_update_vgaregs(s);
        return;
    }
    // cr_index is a full byte and cr has 256 entries, so no range check is needed.
    s->cr[s->cr_index] = (uint8_t)val;
    vbe_update_vgaregs(s);
    switch (s->cr_index) {
    case VGA_CRTC_H_TOTAL:
    case VGA_CRTC_H_SYNC_START:
    case VGA_CRTC_H_SYNC_END:
    case VGA_CRTC_V_TOTAL:
    case VGA_CRTC_OVERFLOW:
    case VGA_CRTC_V_SYNC_END:
    case VGA_CRTC_MODE:
        // The precise emulation works from figures cached in retrace_info, so a write to the
        // registers above has to refresh them.
        s->update_retrace_info(s);
        break;
    default:
        break;
    }
}

// ---- Saved state ---------------------------------------------------------------------

bool vga_endian_state_needed(void *opaque)
{
    const VGACommonState *s = static_cast<VGACommonState *>(opaque);
    // The subsection is sent only when the framebuffer byte order differs from the default, so
    // streams of guests that never change it don't contain it.
    return s->default_endian_fb != s->big_endian_fb;
}

const VMStateField vmstate_vga_endian_fields[] = {
    VMSTATE_BOOL(big_endian_fb, VGACommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_vga_endian = {
    .name = "vga.endian",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vga_endian_state_needed,
    .fields = vmstate_vga_endian_fields,
};

const VMStateDescription *const vmstate_vga_subsections[] = {&vmstate_vga_endian, nullptr};

// The indexes and the bank arrive raw from the stream; the ports mask them.
bool vga_loaded_state_valid(const VGACommonState *s, Error **errp)
{
    // The port handlers index arrays with these values unchecked, relying on their own masking at
    // write time. A loaded value has to meet the same limits: sr has 8 entries, gr 16 and
    // dac_cache 3.
    if (s->sr_index > 7) {
        error_setg(errp, "vga: sr_index %u is out of range", s->sr_index);
        return false;
    }
    if (s->gr_index > 15) {
        error_setg(errp, "vga: gr_index %u is out of range", s->gr_index);
        return false;
    }
    if (s->ar_index > 0x3F) {
        error_setg(errp, "vga: ar_index 0x%x is out of range", s->ar_index);
        return false;
    }
    if (s->dac_sub_index > 2) {
        error_setg(errp, "vga: dac_sub_index %u is out of range", s->dac_sub_index);
        return false;
    }
    // 16 MiB of VRAM has 256 banks and so a mask of 255. The mask must match, because it is what
    // keeps later bank writes inside the VRAM.
    uint32_t bank_mask = s->vram_size / 65536 - 1;
    if (s->vbe_bank_mask != bank_mask) {
        error_setg(errp, "vga: vbe_bank_mask %u does not match the VRAM size (%u)",
                   s->vbe_bank_mask, bank_mask);
        return false;
    }
    // The sign is tested before the cast to unsigned. Together the conditions ensure that a 64 KiB
    // window at this offset lies within the VRAM, which vga_update_memory_access asserts.
    if (s->bank_offset < 0 || s->bank_offset % 65536 != 0 ||
        (uint32_t)s->bank_offset / 65536 > bank_mask) {
        error_setg(errp, "vga: bank_offset %d is not a bank of the VRAM", s->bank_offset);
        return false;
    }
    return true;
}

bool vga_post_load(void *opaque, int version_id, Error **errp)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    // Has to come before vga_common_post_load, which already maps memory using bank_offset.
    if (!vga_loaded_state_valid(s, errp)) {
        return false;
    }
    vga_common_post_load(s, version_id);
    return true;
}

// The order and types of these entries are the stream format, so changing them breaks loading of
// existing streams. is_vbe_vmstate is compared, not loaded: a stream with another value is
// refused.
const VMStateField vmstate_vga_common_fields[] = {
    VMSTATE_UINT32(latch, VGACommonState),
    VMSTATE_UINT8(sr_index, VGACommonState),
    VMSTATE_UINT8_SUB_ARRAY(sr, VGACommonState, 0, 8),
    VMSTATE_UINT8(gr_index, VGACommonState),
    VMSTATE_UINT8_SUB_ARRAY(gr, VGACommonState, 0, 16),
    VMSTATE_UINT8(ar_index, VGACommonState),
    VMSTATE_UINT8_ARRAY(ar, VGACommonState, 21),
    VMSTATE_INT32(ar_flip_flop, VGACommonState),
    VMSTATE_UINT8(cr_index, VGACommonState),
    VMSTATE_UINT8_ARRAY(cr, VGACommonState, 256),
    VMSTATE_UINT8(msr, VGACommonState),
    VMSTATE_UINT8(fcr, VGACommonState),
    VMSTATE_UINT8(st00, VGACommonState),
    VMSTATE_UINT8(st01, VGACommonState),
    VMSTATE_UINT8(dac_state, VGACommonState),
    VMSTATE_UINT8(dac_sub_index, VGACommonState),
    VMSTATE_UINT8(dac_read_index, VGACommonState),
    VMSTATE_UINT8(dac_write_index, VGACommonState),
    VMSTATE_UINT8_ARRAY(dac_cache, VGACommonState, 3),
    VMSTATE_UINT8_ARRAY(palette, VGACommonState, 768),
    VMSTATE_INT32(bank_offset, VGACommonState),
    VMSTATE_UINT8_EQUAL(is_vbe_vmstate, VGACommonState),
    VMSTATE_UINT16(vbe_index, VGACommonState),
    VMSTATE_UINT16_ARRAY(vbe_regs, VGACommonState, 10),
    VMSTATE_UINT32(vbe_start_addr, VGACommonState),
    VMSTATE_UINT32(vbe_line_offset, VGACommonState),
    VMSTATE_UINT32(vbe_bank_mask, VGACommonState),
    VMSTATE_END_OF_LIST(),
};
} // namespace

// The struct of the same name is the timing record this reads.
static uint8_t vga_precise_retrace(VGACommonState *s)
{
    const struct vga_precise_retrace *r = &s->retrace_info.precise;
    // After a reset the record is zero until a timing register is written, and the simple toggle
    // stands in. The test also rules out division by zero below, since a non-zero total_chars
    // means a non-zero htotal.
    if (r->total_chars == 0 || r->ticks_per_char <= 0) {
        return vga_dumb_retrace(s);
    }
    int64_t now = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    int64_t cur_char = (now / r->ticks_per_char) % r->total_chars;
    if (cur_char < 0) {
        cur_char += r->total_chars;
    }
    int64_t cur_line = cur_char / r->htotal;
    if (cur_line >= r->vstart && cur_line <= r->vend) {
        // During vertical retrace both bits are set. On the other lines DISP_ENABLE is set only
        // between hstart and hend, so a guest can tell the two kinds of retrace apart.
        return s->st01 | VGA_ST01_V_RETRACE | VGA_ST01_DISP_ENABLE;
    }
    int64_t pos = cur_char % r->htotal;
    uint8_t val = s->st01 & ~VGA_ST01_V_RETRACE;
    if (pos >= r->hstart && pos <= r->hend) {
        return val | VGA_ST01_DISP_ENABLE;
    }
    return val & ~VGA_ST01_DISP_ENABLE;
}

const VMStateDescription vmstate_vga_common = {
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load_errp = vga_post_load,
    .fields = vmstate_vga_common_fields,
    .subsections = vmstate_vga_subsections,
};

// The handlers take one byte at a time; the memory core splits wider accesses into bytes, lowest
// address first, so each byte gets its own plane decoding.
const MemoryRegionOps vga_mem_ops = {
    .read = vga_mem_read,
    .write = vga_mem_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Ports -------------------------------------------------------------------------------

bool vga_ioport_invalid(VGACommonState *s, uint32_t addr)
{
    // The CRTC and status ports exist at 0x3Bx and 0x3Dx, and the colour bit of msr decides which
    // block answers. The ports at 0x3Cx pass in both cases.
    if (s->msr & VGA_MIS_COLOR) {
        return addr >= 0x3b0 && addr <= 0x3bf;
    }
    return addr >= 0x3d0 && addr <= 0x3df;
}

uint32_t vga_ioport_read(void *opaque, uint32_t addr)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    uint32_t val = 0;

    if (vga_ioport_invalid(s, addr)) {
        val = 0xff;
        trace_vga_std_read_io(addr, val);
        return val;
    }
    switch (addr) {
    case 0x3c0:
        val = s->ar_flip_flop == 0 ? s->ar_index : 0;
        break;
    case 0x3c1: {
        unsigned index = s->ar_index & 0x1f;
        // The five-bit index can reach 31, beyond the end of ar, so higher indexes read as 0.
        val = index < VGA_ATT_C ? s->ar[index] : 0;
        break;
    }
    case 0x3c2:
        val = s->st00;
        break;
    case 0x3c4:
        val = s->sr_index;
        break;
    case 0x3c5:
        val = s->sr[s->sr_index];
        break;
    case 0x3c7:
        val = s->dac_state;
        break;
    case 0x3c8:
        val = s->dac_write_index;
        break;
    case 0x3c9:
        // Three reads step through one palette entry, then move to the next. The read index is a
        // byte, so after entry 255 it wraps to 0 and stays within the 768 bytes. dac_sub_index is
        // shared with writes, which is why selecting either index resets it.
        val = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        break;
    case 0x3ca:
        val = s->fcr;
        break;
    case 0x3cc:
        val = s->msr;
        break;
    case 0x3ce:
        val = s->gr_index;
        break;
    case 0x3cf:
        val = s->gr[s->gr_index];
        break;
    case 0x3b4:
    case 0x3d4:
        val = s->cr_index;
        break;
    case 0x3b5:
    case 0x3d5:
        val = s->cr[s->cr_index];
        break;
    case 0x3ba:
    case 0x3da:
        // The result is stored because vga_dumb_retrace derives the next value from it. Clearing
        // the flip-flop is a side effect guests depend on before they write an attribute index.
        s->st01 = s->retrace(s);
        val = s->st01;
        s->ar_flip_flop = 0;
        break;
    default:
        break;
    }
    trace_vga_std_read_io(addr, val);
    return val;
}

void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);

    if (vga_ioport_invalid(s, addr)) {
        return;
    }
    trace_vga_std_write_io(addr, val);
    val &= 0xff;
    switch (addr) {
    case 0x3c0:
        vga_write_attribute(s, val);
        break;
    case 0x3c2:
        s->msr = val & ~0x10;
        s->update_retrace_info(s);
        break;
    case 0x3c4:
        s->sr_index = val & 7;
        break;
    case 0x3c5:
        s->sr[s->sr_index] = val & sr_mask[s->sr_index];
        if (s->sr_index == VGA_SEQ_CLOCK_MODE) {
            s->update_retrace_info(s);
        }
        // The plane mask and the memory mode decide whether the window may be mapped directly, so
        // the mapping must follow each sequencer write.
        vga_update_memory_access(s);
        break;
    case 0x3c7:
        s->dac_read_index = (uint8_t)val;
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = (uint8_t)val;
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // Components wait in dac_cache until the third arrives, so the palette never holds a
        // half-written colour.
        s->dac_cache[s->dac_sub_index] = (uint8_t)val;
        if (++s->dac_sub_index == 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gr_index = val & 0x0f;
        break;
    case 0x3cf:
        s->gr[s->gr_index] = val & gr_mask[s->gr_index];
        // The VBE fields are forced back first, so that the mapping below is built from the final
        // memory map bits and not from what the guest just wrote.
        vbe_update_vgaregs(s);
        vga_update_memory_access(s);
        break;
    case 0x3b4:
    case 0x3d4:
        s->cr_index = (uint8_t)val;
        break;
    case 0x3b5:
    case 0x3d5:
        vga_write_crtc(s, val);
        break;
    case 0x3ba:
    case 0x3da:
        s->fcr = val & 0x10;
        break;
    default:
        break;
    }
}

uint32_t vbe_ioport_read_index(void *opaque, uint32_t)
{
    return static_cast<VGACommonState *>(opaque)->vbe_index;
}

void vbe_ioport_write_index(void *opaque, uint32_t, uint32_t val)
{
    static_cast<VGACommonState *>(opaque)->vbe_index = (uint16_t)val;
}

uint32_t vbe_ioport_read_data(void *opaque, uint32_t)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    uint32_t val = 0;
    uint16_t index = s->vbe_index;

    if (index < VBE_DISPI_INDEX_NB) {
        val = s->vbe_regs[index];
        // While this flag is set, the three size registers report their limits in place of the
        // current mode; the stored values are untouched.
        if (s->vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_GETCAPS) {
            switch (index) {
            case VBE_DISPI_INDEX_XRES:
                val = VBE_DISPI_MAX_XRES;
                break;
            case VBE_DISPI_INDEX_YRES:
                val = VBE_DISPI_MAX_YRES;
                break;
            case VBE_DISPI_INDEX_BPP:
                val = VBE_DISPI_MAX_BPP;
                break;
            default:
                break;
            }
        }
    } else if (index == VBE_DISPI_INDEX_VIDEO_MEMORY_64K) {
        // This index lies outside vbe_regs and is computed on demand, in units of 64 KiB: 16 MiB
        // reads as 256.
        val = s->vbe_size / (64 * KiB);
    }
    trace_vga_vbe_read(index, val);
    return val;
}

void vbe_ioport_write_data(void *opaque, uint32_t, uint32_t val)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    uint16_t index = s->vbe_index;

    val &= 0xffff;
    if (index >= VBE_DISPI_INDEX_NB) {
        return;
    }
    trace_vga_vbe_write(index, val);
    switch (index) {
    case VBE_DISPI_INDEX_ID:
        if (val >= VBE_DISPI_ID0 && val <= VBE_DISPI_ID5) {
            s->vbe_regs[index] = (uint16_t)val;
        }
        break;
    case VBE_DISPI_INDEX_XRES:
    case VBE_DISPI_INDEX_YRES:
    case VBE_DISPI_INDEX_BPP:
    case VBE_DISPI_INDEX_VIRT_WIDTH:
    case VBE_DISPI_INDEX_X_OFFSET:
    case VBE_DISPI_INDEX_Y_OFFSET:
        // While VBE is disabled the value is stored as given, since the update returns at once. It
        // is clamped when the mode is enabled.
        s->vbe_regs[index] = (uint16_t)val;
        vbe_update_vgaregs(s);
        break;
    case VBE_DISPI_INDEX_BANK:
        // The mask wraps the bank number into the VRAM: with 16 MiB, bank 256 becomes 0. The shift
        // turns it into a byte offset, so bank 3 is 0x30000.
        val &= s->vbe_bank_mask;
        s->vbe_regs[index] = (uint16_t)val;
        s->bank_offset = (int32_t)(val << 16);
        // The chain-4 alias of a banked mode shows the current bank.
        vga_update_memory_access(s);
        break;
    case VBE_DISPI_INDEX_ENABLE:
        vbe_write_enable(s, val);
        break;
    default:
        break;
    }
}

// ---- Legacy window -----------------------------------------------------------------------

uint32_t vga_mem_readb(VGACommonState *s, hwaddr addr)
{
    if (!vga_map_window(s, &addr)) {
        return 0xff;
    }
    unsigned plane;
    // In chain-4 the two low address bits pick the plane. Otherwise the read plane register does,
    // with bit 0 taken from the address in odd/even mode.
    if (sr(s, VGA_SEQ_MEMORY_MODE) & VGA_SR04_CHN_4M) {
        plane = addr & 3;
        addr &= ~(hwaddr)3;
    } else {
        plane = s->gr[VGA_GFX_PLANE_READ] & 3;
        if (s->gr[VGA_GFX_MODE] & VGA_GR05_HOST_ODD_EVEN) {
            plane = (s->gr[VGA_GFX_PLANE_READ] & 2) | (addr & 1);
        }
    }
    if (s->gr[VGA_GFX_MISC] & VGA_GR06_CHAIN_ODD_EVEN) {
        addr &= ~(hwaddr)1;
    }
    // With DOUBLEWORD set, chain-4 offset 0x1235 gives plane 1 and cell 0x1234 >> 2 = 0x48D, thus
    // byte 0x48D * 4 + 1 = 0x1235. That is the same linear layout the direct mapping shows.
    if (s->cr[VGA_CRTC_UNDERLINE] & VGA_CR14_DOUBLEWORD) {
        addr >>= 2;
    } else if ((s->gr[VGA_GFX_MODE] & VGA_GR05_HOST_ODD_EVEN) &&
               !(s->cr[VGA_CRTC_MODE] & VGA_CR17_BYTE_MODE)) {
        addr >>= 1;
    }
    // addr now counts cells of four bytes. The VRAM size is a multiple of four, so a cell that
    // starts below the limit also ends within it.
    if (addr * 4 >= vga_vram_bound(s)) {
        return 0xff;
    }
    if (s->sr[VGA_SEQ_MEMORY_MODE] & VGA_SR04_CHN_4M) {
        return s->vram_ptr[addr * 4 + plane];
    }
    // All four planes are latched even though one byte is returned, because the next window write
    // may combine with them. The chain-4 path above leaves the latch alone.
    s->latch = vram_load32(s, addr * 4);
    if (!(s->gr[VGA_GFX_MODE] & VGA_GR05_READ_MODE1)) {
        return (s->latch >> (plane * 8)) & 0xff;
    }
    // Colour compare: a result bit is 1 where the pixel matches the compare value in each plane
    // the mask selects. With compare value 5, mask 0x0F and latch 0x00FF00FF, t is 0 and the
    // result is 0xFF. Folding the four bytes together makes a mismatch in one plane enough to
    // clear the bit.
    uint32_t t = (s->latch ^ mask16[s->gr[VGA_GFX_COMPARE_VALUE] & 0x0F]) &
                 mask16[s->gr[VGA_GFX_COMPARE_MASK] & 0x0F];
    return ~(t | (t >> 8) | (t >> 16) | (t >> 24)) & 0xff;
}

void vga_mem_writeb(VGACommonState *s, hwaddr addr, uint32_t val)
{
    if (!vga_map_window(s, &addr)) {
        return;
    }
    uint8_t mask = sr(s, VGA_SEQ_PLANE_WRITE) & 0x0F;
    uint8_t memory_mode = sr(s, VGA_SEQ_MEMORY_MODE);
    bool chain4 = memory_mode & VGA_SR04_CHN_4M;
    unsigned plane = 0;
    if (chain4) {
        plane = addr & 3;
        mask &= 1u << plane;
        addr &= ~(hwaddr)3;
    } else {
        if (!(memory_mode & VGA_SR04_SEQ_MODE)) {
            // In odd/even mode even addresses reach planes 0 and 2 and odd ones planes 1 and 3.
            // Text memory uses this to put characters and attributes into separate planes.
            mask &= (addr & 1) ? 0x0A : 0x05;
        }
        if (s->gr[VGA_GFX_MISC] & VGA_GR06_CHAIN_ODD_EVEN) {
            addr &= ~(hwaddr)1;
        }
    }
    // The address scaling has to agree with vga_mem_readb, or a guest would read back a different
    // cell from the one it wrote.
    if (s->cr[VGA_CRTC_UNDERLINE] & VGA_CR14_DOUBLEWORD) {
        addr >>= 2;
    } else if (!(memory_mode & VGA_SR04_SEQ_MODE) && !(s->cr[VGA_CRTC_MODE] & VGA_CR17_BYTE_MODE)) {
        addr >>= 1;
    }
    if (addr * 4 >= vga_vram_bound(s)) {
        return;
    }
    if (chain4) {
        // The byte goes straight to memory, without write modes or latch. If the plane mask
        // excludes this plane, the write is dropped and nothing is marked as changed.
        if (mask) {
            s->vram_ptr[addr * 4 + plane] = (uint8_t)val;
            s->plane_updated |= mask;
            memory_region_set_dirty(&s->vram, addr * 4 + plane, 1);
        }
        return;
    }
    uint32_t v = vga_write_mode_value(s, (uint8_t)val, s->latch);
    uint32_t write_mask = mask16[mask];
    // Planes outside the mask keep what memory holds, unlike bits outside the bit mask, which came
    // from the latch. The store goes through a host pointer, so the dirty range has to be reported
    // by hand.
    vram_store32(s, addr * 4, (vram_load32(s, addr * 4) & ~write_mask) | (v & write_mask));
    s->plane_updated |= mask;
    memory_region_set_dirty(&s->vram, addr * 4, 4);
}

void vga_update_memory_access(VGACommonState *s)
{
    // Without a legacy address space there is nowhere to map the alias; this also makes calls
    // before vga_init harmless.
    if (!s->legacy_address_space) {
        return;
    }
    // The alias is always removed and built anew, as its base, size or offset may have changed.
    // Writes through it bypass vga_mem_writeb, so each plane is marked as updated here.
    if (s->has_chain4_alias) {
        memory_region_del_subregion(s->legacy_address_space, &s->chain4_alias);
        object_unparent(OBJECT(&s->chain4_alias));
        s->has_chain4_alias = false;
        s->plane_updated = 0xf;
    }
    // Direct mapping is equivalent to the handlers only if bytes go to memory unmodified, so
    // chain-4 and all four planes are required. In other modes accesses reach vga_mem_ops.
    if ((sr(s, VGA_SEQ_PLANE_WRITE) & VGA_SR02_ALL_PLANES) != VGA_SR02_ALL_PLANES ||
        !(sr(s, VGA_SEQ_MEMORY_MODE) & VGA_SR04_CHN_4M)) {
        return;
    }
    hwaddr base, offset = 0, size;
    switch ((s->gr[VGA_GFX_MISC] >> 2) & 3) {
    case 0:
        base = 0xa0000;
        size = 0x20000;
        break;
    case 1:
        base = 0xa0000;
        size = 0x10000;
        offset = (uint32_t)s->bank_offset;
        break;
    case 2:
        base = 0xb0000;
        size = 0x8000;
        break;
    default:
        base = 0xb8000;
        size = 0x8000;
        break;
    }
    assert(offset + size <= s->vram_size);
    memory_region_init_alias(&s->chain4_alias, memory_region_owner(&s->vram), "vga.chain4",
                             &s->vram, offset, size);
    // Priority 2 places the alias above the I/O region that vga_init maps with priority 1, so it
    // takes over the part of the window it covers.
    memory_region_add_subregion_overlap(s->legacy_address_space, base, &s->chain4_alias, 2);
    s->has_chain4_alias = true;
}

// ---- Display bookkeeping -----------------------------------------------------------------

void vga_invalidate_display(void *opaque)
{
    VGACommonState *s = static_cast<VGACommonState *>(opaque);
    // No real screen has this size, so the remembered dimensions can't match the next ones and the
    // screen counts as changed.
    s->last_width = UINT32_MAX;
    s->last_height = UINT32_MAX;
    s->last_text_width = UINT32_MAX;
    s->last_text_height = UINT32_MAX;
}

void vga_invalidate_scanlines(VGACommonState *s, int y1, int y2)
{
    y1 = std::max(y1, 0);
    y2 = std::min(y2, VGA_MAX_SCANLINES);
    for (int y = y1; y < y2; y++) {
        s->invalidated_y_table[y >> 5] |= 1u << (y & 0x1f);
    }
}

void vga_dirty_log_start(VGACommonState *s)
{
    memory_region_set_log(&s->vram, true, DIRTY_MEMORY_VGA);
}

void vga_dirty_log_stop(VGACommonState *s)
{
    memory_region_set_log(&s->vram, false, DIRTY_MEMORY_VGA);
}

// ---- Life cycle ---------------------------------------------------------------------------

void vga_common_reset(VGACommonState *s)
{
    memset(s->sr, 0, sizeof(s->sr));
    memset(s->sr_vbe, 0, sizeof(s->sr_vbe));
    memset(s->gr, 0, sizeof(s->gr));
    memset(s->ar, 0, sizeof(s->ar));
    memset(s->cr, 0, sizeof(s->cr));
    s->sr_index = s->gr_index = s->ar_index = s->cr_index = 0;
    s->ar_flip_flop = 0;
    s->msr = s->fcr = s->st00 = s->st01 = 0;
    s->dac_state = s->dac_sub_index = s->dac_read_index = s->dac_write_index = 0;
    memset(s->dac_cache, 0, sizeof(s->dac_cache));
    s->dac_8bit = 0;
    memset(s->palette, 0, sizeof(s->palette));
    s->bank_offset = 0;
    s->vbe_index = 0;
    memset(s->vbe_regs, 0, sizeof(s->vbe_regs));
    s->vbe_regs[VBE_DISPI_INDEX_ID] = VBE_DISPI_ID5;
    s->vbe_start_addr = 0;
    s->vbe_line_offset = 0;
    // A usable mask because vga_common_init rounds the size to a power of two; the loaded state is
    // checked against the same value.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    memset(s->font_offsets, 0, sizeof(s->font_offsets));
    // Matches no real mode, so the next update treats the mode as new.
    s->graphic_mode = -1;
    s->shift_control = 0;
    s->double_scan = 0;
    s->params = VGADisplayParams{};
    s->plane_updated = 0;
    s->last_line_offset = 0;
    s->last_cw = s->last_ch = 0;
    s->last_width = s->last_height = 0;
    s->last_text_width = s->last_text_height = 0;
    s->last_scr_width = s->last_scr_height = 0;
    s->last_depth = 0;
    s->cursor_start = s->cursor_end = 0;
    s->cursor_offset = 0;
    memset(s->invalidated_y_table, 0, sizeof(s->invalidated_y_table));
    memset(s->last_palette, 0, sizeof(s->last_palette));
    memset(s->last_ch_attr, 0, sizeof(s->last_ch_attr));
    if (vga_retrace_method == VGA_RETRACE_PRECISE) {
        // A zero record makes vga_precise_retrace use the simple toggle until the guest programs
        // the timing.
        s->retrace_info.precise = {};
    }
    // Must follow the clearing of the registers: with chain-4 off, this removes an alias left from
    // before the reset. The VRAM contents are not cleared here.
    vga_update_memory_access(s);
}

void vga_reset(void *opaque)
{
    vga_common_reset(static_cast<VGACommonState *>(opaque));
}

int vga_common_post_load(VGACommonState *s, int)
{
    s->graphic_mode = -1;
    // The VBE bank of the sequencer is not in the stream: rebuild it from
    // the loaded VBE registers alone.
    memset(s->sr_vbe, 0, sizeof(s->sr_vbe));
    vbe_update_vgaregs(s);
    // The alias isn't part of the stream either. It is rebuilt last, because the line above may
    // change the sequencer bank and the memory map.
    vga_update_memory_access(s);
    return 0;
}

bool vga_common_init(VGACommonState *s, Object *obj, Error **errp)
{
    vga_init_expand_tables();

    // Clamped first, then rounded up to a power of two: 0 becomes 1, 9 becomes 16 and 600 becomes
    // 512. The bank and size masks depend on this.
    uint32_t mb = std::clamp<uint32_t>(s->vram_size_mb, 1, 512);
    s->vram_size_mb = (uint32_t)pow2ceil(mb);
    s->vram_size = s->vram_size_mb * MiB;
    // A size set before this call is kept, so a device can offer VBE less than the whole VRAM.
    if (!s->vbe_size) {
        s->vbe_size = s->vram_size;
    }
    s->vbe_size_mask = s->vbe_size - 1;
    s->is_vbe_vmstate = 1;

    // With global_vmstate the RAM block is registered under its bare name, without a device, so a
    // second one would clash. Checking first gives a clear error.
    if (s->global_vmstate && zuvo_ram_block_by_name("vga.vram")) {
        error_setg(errp, "Only one global VGA device can be used at a time");
        return false;
    }
    if (!memory_region_init_ram_flags_nomigrate(&s->vram, obj, "vga.vram", s->vram_size, 0, errp)) {
        return false;
    }
    if (!vmstate_register_ram(&s->vram, s->global_vmstate ? nullptr : DEVICE(obj), errp)) {
        return false;
    }
    s->vram_ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vram));
    s->vram_ptr_size = s->vram_size;

    s->get_bpp = vga_get_bpp;
    s->get_params = vga_get_params;
    s->get_resolution = vga_get_resolution;
    if (vga_retrace_method == VGA_RETRACE_PRECISE) {
        s->retrace = vga_precise_retrace;
        s->update_retrace_info = vga_precise_update_retrace_info;
    } else {
        s->retrace = vga_dumb_retrace;
        s->update_retrace_info = vga_dumb_update_retrace_info;
    }
    // Both start equal, so the endian subsection is left out until something changes
    // big_endian_fb.
    s->default_endian_fb = s->big_endian_fb = target_big_endian();
    vga_dirty_log_start(s);
    return true;
}

MemoryRegion *vga_init_io(VGACommonState *s, Object *obj, const MemoryRegionPortio **vga_ports,
                          const MemoryRegionPortio **vbe_ports)
{
    *vga_ports = vga_portio_list;
    *vbe_ports = machine_is_x86() ? vbe_portio_list_x86 : vbe_portio_list_no_x86;

    // Allocated here and handed to the caller, who has to map it; the window does nothing until
    // then.
    MemoryRegion *vga_mem = g_new0(MemoryRegion, 1);
    memory_region_init_io(vga_mem, obj, &vga_mem_ops, s, "vga-lowmem", kLowmemSize);
    memory_region_set_flush_coalesced(vga_mem);
    return vga_mem;
}

void vga_init(VGACommonState *s, Object *obj, MemoryRegion *address_space,
              MemoryRegion *address_space_io, bool init_vga_ports)
{
    const MemoryRegionPortio *vga_ports, *vbe_ports;

    zuvo_register_reset(vga_reset, s);
    s->bank_offset = 0;
    // From here on vga_update_memory_access can map the chain-4 alias; before this it returns at
    // once.
    s->legacy_address_space = address_space;

    MemoryRegion *vga_io_memory = vga_init_io(s, obj, &vga_ports, &vbe_ports);
    memory_region_add_subregion_overlap(address_space, 0xa0000, vga_io_memory, 1);
    memory_region_set_coalescing(vga_io_memory);
    if (init_vga_ports) {
        portio_list_init(&s->vga_port_list, obj, vga_ports, s, "vga");
        // Window writes may be queued because of the coalescing set above. Flushing them before a
        // port access keeps a register change from overtaking earlier memory writes.
        portio_list_set_flush_coalesced(&s->vga_port_list);
        // List offsets count from 0x3B0, so 0x04 is port 0x3B4 and 0x24 is port 0x3D4.
        portio_list_add(&s->vga_port_list, address_space_io, 0x3b0);
    }
    if (vbe_ports) {
        portio_list_init(&s->vbe_port_list, obj, vbe_ports, s, "vbe");
        portio_list_add(&s->vbe_port_list, address_space_io, 0x1ce);
    }
}

void build_vga_aml(DeviceState *adev, Aml *scope)
{
    // Each method returns the device power state for one sleep state: 0 is D0, fully on, and 3 is
    // D3. Only the qxl-vga type reports D3 for S3.
    int s3d = object_dynamic_cast(OBJECT(adev), "qxl-vga") ? 3 : 0;
    const struct {
        const char *name;
        int value;
    } methods[] = {{"_S1D", 0}, {"_S2D", 0}, {"_S3D", s3d}};
    for (const auto &m : methods) {
        Aml *method = aml_method(m.name, 0, AML_NOTSERIALIZED);
        aml_append(method, aml_return(aml_int(m.value)));
        aml_append(scope, method);
    }
}
