// The VGA core's state, embedded by display adapters, and the entry points
// the adapter calls: initialisation, the port and memory-window handlers,
// VBE, reset and the saved state.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"
#include "system/ioport.h"

#include <type_traits>

// Keeps the registers, video memory and redraw caches of an emulated VGA adapter in one structure,
// which a display adapter embeds and passes to the functions here. Guest port accesses work on the
// register arrays, accesses to the memory window go through the byte handlers, and a refresh
// compares the current state with the last_ fields to find what has to be redrawn. An adapter
// calls vga_common_init first, since it creates the video memory, and then vga_init to make the
// device reachable.
typedef struct Error Error;
typedef struct Aml Aml;
typedef struct DeviceState DeviceState;
typedef struct ZuvoConsole ZuvoConsole;
typedef struct GraphicHwOps GraphicHwOps;
typedef struct VMStateDescription VMStateDescription;
typedef struct VGACommonState VGACommonState;

#define VGA_MAX_SCANLINES 2048 // lines tracked by invalidated_y_table
// Size of last_ch_attr, so columns times rows of a text mode must not exceed it; 80 x 25 needs
// 2000.
#define VGA_MAX_TEXT_CELLS 16000

typedef struct VGADisplayParams {
    uint32_t line_offset = 0;
    uint32_t start_addr = 0;
    uint32_t line_compare = 0;
    uint8_t hpel = 0;
    bool hpel_split = false;
} VGADisplayParams;

struct vga_precise_retrace {
    int64_t ticks_per_char = 0;
    int64_t total_chars = 0;
    int htotal = 0;
    int hstart = 0;
    int hend = 0;
    int vstart = 0;
    int vend = 0;
    int freq = 0;
};

union vga_retrace {
    struct vga_precise_retrace precise;
};

typedef uint8_t (*vga_retrace_fn)(VGACommonState *s);
typedef void (*vga_update_retrace_info_fn)(VGACommonState *s);

struct VGACommonState {
    MemoryRegion *legacy_address_space = nullptr;
    uint8_t *vram_ptr = nullptr;
    // Bytes behind vram_ptr: every access through it is bounded by this.
    // An owner that points vram_ptr at other memory sets both together.
    uint32_t vram_ptr_size = 0;
    MemoryRegion vram;
    // Describes the adapter's own video memory. Bound accesses through vram_ptr by vram_ptr_size
    // instead, as the two differ once an owner redirects the pointer.
    uint32_t vram_size = 0;
    uint32_t vram_size_mb = 0;
    uint32_t vbe_size = 0;
    uint32_t vbe_size_mask = 0;
    // One byte for each of the four VGA planes, packed into a single word.
    uint32_t latch = 0;
    bool has_chain4_alias = false;
    MemoryRegion chain4_alias;
    uint8_t sr_index = 0;
    // With 256 entries, no value of the uint8_t index can run past the end; gr and cr are sized in
    // the same way.
    uint8_t sr[256] = {};
    uint8_t sr_vbe[256] = {};
    uint8_t gr_index = 0;
    uint8_t gr[256] = {};
    uint8_t ar_index = 0;
    // Only 21 entries, while ar_index can hold up to 255 and even a 5-bit index reaches 31, so the
    // index must be limited before it is used here.
    uint8_t ar[21] = {};
    // The attribute controller takes index and data through one port in turn; this remembers which
    // of the two the next write is.
    int ar_flip_flop = 0;
    uint8_t cr_index = 0;
    uint8_t cr[256] = {};
    uint8_t msr = 0;
    uint8_t fcr = 0;
    uint8_t st00 = 0;
    uint8_t st01 = 0;
    uint8_t dac_state = 0;
    uint8_t dac_sub_index = 0;
    uint8_t dac_read_index = 0;
    uint8_t dac_write_index = 0;
    // A colour arrives as three separate byte writes, which are gathered here; dac_sub_index
    // counts them.
    uint8_t dac_cache[3] = {};
    int dac_8bit = 0;
    // 256 colours of three bytes each: entry 5 occupies bytes 15 to 17.
    uint8_t palette[768] = {};
    int32_t bank_offset = 0;
    // This hook and the next two start out null and must be set before anything calls them.
    int (*get_bpp)(VGACommonState *s) = nullptr;
    void (*get_params)(VGACommonState *s, VGADisplayParams *params) = nullptr;
    void (*get_resolution)(VGACommonState *s, int *pwidth, int *pheight) = nullptr;
    PortioList vga_port_list;
    PortioList vbe_port_list;
    uint16_t vbe_index = 0;
    // Ten registers behind a 16-bit vbe_index, so an index of 10 or more must not reach this
    // array.
    uint16_t vbe_regs[10] = {};
    uint32_t vbe_start_addr = 0;
    uint32_t vbe_line_offset = 0;
    uint32_t vbe_bank_mask = 0;
    ZuvoConsole *con = nullptr;
    uint32_t font_offsets[2] = {};
    uint8_t *panning_buf = nullptr;
    // Starts at -1 so that the unset state cannot be taken for mode 0.
    int graphic_mode = -1;
    uint8_t shift_control = 0;
    uint8_t double_scan = 0;
    VGADisplayParams params;
    uint32_t plane_updated = 0;
    uint32_t last_line_offset = 0;
    uint8_t last_cw = 0;
    uint8_t last_ch = 0;
    uint32_t last_width = 0;
    uint32_t last_height = 0;
    uint32_t last_text_width = 0;
    uint32_t last_text_height = 0;
    uint32_t last_scr_width = 0;
    uint32_t last_scr_height = 0;
    uint32_t last_depth = 0;
    bool last_byteswap = false;
    bool force_shadow = false;
    uint8_t cursor_start = 0;
    uint8_t cursor_end = 0;
    bool cursor_visible_phase = false;
    int64_t cursor_blink_time = 0;
    bool blink_visible_phase = false;
    int64_t blink_time = 0;
    uint32_t cursor_offset = 0;
    const GraphicHwOps *hw_ops = nullptr;
    bool full_update_text = false;
    bool full_update_gfx = false;
    bool big_endian_fb = false;
    bool default_endian_fb = false;
    bool global_vmstate = false;
    uint32_t invalidated_y_table[VGA_MAX_SCANLINES / 32] = {};
    uint32_t hw_cursor_x = 0;
    uint32_t hw_cursor_y = 0;
    void (*cursor_invalidate)(VGACommonState *s) = nullptr;
    void (*cursor_draw_line)(VGACommonState *s, uint8_t *d, int y) = nullptr;
    uint32_t last_palette[256] = {};
    uint32_t last_ch_attr[VGA_MAX_TEXT_CELLS] = {};
    vga_retrace_fn retrace = nullptr;
    vga_update_retrace_info_fn update_retrace_info = nullptr;
    union vga_retrace retrace_info = {};
    uint8_t is_vbe_vmstate = 0;
};
// offsetof is only guaranteed for standard-layout types. An adapter that embeds this state by
// value inherits the condition: vmsvga_state_s makes the same assertion and would fail along with
// this one.
static_assert(std::is_standard_layout_v<VGACommonState>);

// Expansion tables of the line drawers, filled by vga_common_init.
extern uint32_t vga_expand4[256];
extern uint16_t vga_expand2[256];
// Has 16 entries and so takes a 4-bit index, unlike the two tables above, which a whole byte can
// index.
extern uint8_t vga_expand4to8[16];

extern const VMStateDescription vmstate_vga_common;

// Normalises vram_size_mb, creates "vga.vram" and picks the retrace pair.
[[nodiscard]] bool vga_common_init(VGACommonState *s, Object *obj, Error **errp);
// Registers the reset handler, the 0xA0000 window and the port lists.
void vga_init(VGACommonState *s, Object *obj, MemoryRegion *address_space,
              MemoryRegion *address_space_io, bool init_vga_ports);
// Gives three results: the memory region as return value and the two port tables through the
// pointer arguments.
MemoryRegion *vga_init_io(VGACommonState *s, Object *obj, const MemoryRegionPortio **vga_ports,
                          const MemoryRegionPortio **vbe_ports);
void vga_common_reset(VGACommonState *s);
// Takes an opaque pointer so that it can serve as a reset callback; code that holds the state can
// call vga_common_reset.
void vga_reset(void *opaque);
int vga_common_post_load(VGACommonState *s, int version_id);

uint32_t vga_ioport_read(void *opaque, uint32_t addr);
void vga_ioport_write(void *opaque, uint32_t addr, uint32_t val);
bool vga_ioport_invalid(VGACommonState *s, uint32_t addr);
uint32_t vbe_ioport_read_index(void *opaque, uint32_t addr);
// Selects the register for the data handlers, so the guest writes the index before it accesses the
// data.
void vbe_ioport_write_index(void *opaque, uint32_t addr, uint32_t val);
uint32_t vbe_ioport_read_data(void *opaque, uint32_t addr);
void vbe_ioport_write_data(void *opaque, uint32_t addr, uint32_t val);

uint32_t vga_mem_readb(VGACommonState *s, hwaddr addr);
void vga_mem_writeb(VGACommonState *s, hwaddr addr, uint32_t val);
extern const MemoryRegionOps vga_mem_ops;
void vga_update_memory_access(VGACommonState *s);

void vga_invalidate_display(void *opaque);
// Line numbers have to stay below VGA_MAX_SCANLINES, the range that invalidated_y_table covers.
void vga_invalidate_scanlines(VGACommonState *s, int y1, int y2);
void vga_dirty_log_start(VGACommonState *s);
void vga_dirty_log_stop(VGACommonState *s);

void build_vga_aml(DeviceState *adev, Aml *scope);
