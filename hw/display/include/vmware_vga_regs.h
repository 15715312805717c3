// Numbers of the VMware SVGA II interface as the adapter answers them:
// register indices, FIFO words, FIFO command ids and capability bits.
#pragma once

#include <cstdint>

// ---- Registers (value port, selected by the index port) ----
enum : uint32_t {
    SVGA_REG_ID = 0,
    SVGA_REG_ENABLE = 1,
    SVGA_REG_WIDTH = 2,
    SVGA_REG_HEIGHT = 3,
    SVGA_REG_MAX_WIDTH = 4,
    SVGA_REG_MAX_HEIGHT = 5,
    SVGA_REG_DEPTH = 6,
    SVGA_REG_BITS_PER_PIXEL = 7,
    SVGA_REG_PSEUDOCOLOR = 8,
    SVGA_REG_RED_MASK = 9,
    SVGA_REG_GREEN_MASK = 10,
    SVGA_REG_BLUE_MASK = 11,
    SVGA_REG_BYTES_PER_LINE = 12,
    SVGA_REG_FB_START = 13,
    SVGA_REG_FB_OFFSET = 14,
    SVGA_REG_VRAM_SIZE = 15,
    SVGA_REG_FB_SIZE = 16,
    SVGA_REG_CAPABILITIES = 17,
    SVGA_REG_MEM_START = 18,
    SVGA_REG_MEM_SIZE = 19,
    SVGA_REG_CONFIG_DONE = 20,
    SVGA_REG_SYNC = 21,
    SVGA_REG_BUSY = 22,
    SVGA_REG_GUEST_ID = 23,
    SVGA_REG_CURSOR_ID = 24,
    SVGA_REG_CURSOR_X = 25,
    SVGA_REG_CURSOR_Y = 26,
    SVGA_REG_CURSOR_ON = 27,
    SVGA_REG_HOST_BITS_PER_PIXEL = 28,
    SVGA_REG_SCRATCH_SIZE = 29,
    SVGA_REG_MEM_REGS = 30,
    SVGA_REG_NUM_DISPLAYS = 31,
    SVGA_REG_PITCHLOCK = 32,
    SVGA_REG_IRQMASK = 33,
    SVGA_REG_NUM_GUEST_DISPLAYS = 34,
    SVGA_REG_DISPLAY_ID = 35,
    SVGA_REG_DISPLAY_IS_PRIMARY = 36,
    SVGA_REG_DISPLAY_POSITION_X = 37,
    SVGA_REG_DISPLAY_POSITION_Y = 38,
    SVGA_REG_DISPLAY_WIDTH = 39,
    SVGA_REG_DISPLAY_HEIGHT = 40,
    SVGA_REG_GMR_ID = 41,
    SVGA_REG_GMR_DESCRIPTOR = 42,
    SVGA_REG_GMR_MAX_IDS = 43,
    SVGA_REG_GMR_MAX_DESCRIPTOR_LENGTH = 44,
    SVGA_REG_TRACES = 45,
    SVGA_REG_GMRS_MAX_PAGES = 46,
    SVGA_REG_MEMORY_SIZE = 47,
    SVGA_REG_COMMAND_LOW = 48,
    SVGA_REG_COMMAND_HIGH = 49,
    SVGA_REG_MAX_PRIMARY_BOUNDING_BOX_MEM = 50,
    SVGA_REG_SUGGESTED_GBOBJECT_MEM_SIZE_KB = 51,
    SVGA_REG_DEV_CAP = 52,
    SVGA_REG_CMD_PREPEND_LOW = 53,
    SVGA_REG_CMD_PREPEND_HIGH = 54,
    SVGA_REG_SCREENTARGET_MAX_WIDTH = 55,
    SVGA_REG_SCREENTARGET_MAX_HEIGHT = 56,
    SVGA_REG_MOB_MAX_SIZE = 57,
    SVGA_REG_BLANK_SCREEN_TARGETS = 58,
    SVGA_REG_CAP2 = 59,
    SVGA_REG_DEVEL_CAP = 60,
    SVGA_REG_GUEST_DRIVER_ID = 61,
    SVGA_REG_GUEST_DRIVER_VERSION1 = 62,
    SVGA_REG_GUEST_DRIVER_VERSION2 = 63,
    SVGA_REG_GUEST_DRIVER_VERSION3 = 64,
    SVGA_REG_CURSOR_MOBID = 65,
    SVGA_REG_CURSOR_MAX_BYTE_SIZE = 66,
    SVGA_REG_CURSOR_MAX_DIMENSION = 67,
    SVGA_REG_FIFO_CAPS = 68,
    SVGA_REG_FENCE = 69,
    SVGA_REG_CURSOR4_ON = 70,
    SVGA_REG_CURSOR4_SUBMIT = 74,
    SVGA_REG_SCREENDMA = 75,
    SVGA_REG_GBOBJECT_MEM_SIZE_KB = 76,
    SVGA_REG_REGS_START_HIGH32 = 77,
    SVGA_REG_FB_START_LOW32 = 80,
    SVGA_REG_MSHINT = 81,
    SVGA_REG_IRQ_STATUS = 82,
    SVGA_REG_DIRTY_TRACKING = 83,
    SVGA_REG_FENCE_GOAL = 84,
    SVGA_REG_TOP = 85, // first index past the register table

    SVGA_PALETTE_BASE = 1024,
    SVGA_PALETTE_END = 1024 + 768,
    SVGA_SCRATCH_BASE = 1792,
};

// Interface ids a guest may negotiate.
inline constexpr uint32_t SVGA_ID_0 = 0x90000000;
inline constexpr uint32_t SVGA_ID_2 = 0x90000002;

// BAR0 port offsets.
enum : uint32_t {
    SVGA_INDEX_PORT = 0,
    SVGA_VALUE_PORT = 1,
    SVGA_BIOS_PORT = 2,
    SVGA_IRQSTATUS_PORT = 8,
};

// Limits the register writes enforce and the validity test allows.
inline constexpr uint32_t SVGA_MAX_WIDTH = 2560;
inline constexpr uint32_t SVGA_MAX_HEIGHT = 1600;
inline constexpr uint32_t SVGA_MODE_TEST_LIMIT = 8192;

// ---- FIFO words (32-bit indices from the start of BAR2) ----
enum : uint32_t {
    SVGA_FIFO_MIN = 0,
    SVGA_FIFO_MAX = 1,
    SVGA_FIFO_NEXT_CMD = 2,
    SVGA_FIFO_STOP = 3,
    SVGA_FIFO_CAPABILITIES = 4,
    SVGA_FIFO_FLAGS = 5,
    SVGA_FIFO_FENCE = 6,
    SVGA_FIFO_3D_HWVERSION = 7,
    SVGA_FIFO_PITCHLOCK = 8,
    SVGA_FIFO_CURSOR_ON = 9,
    SVGA_FIFO_CURSOR_X = 10,
    SVGA_FIFO_CURSOR_Y = 11,
    SVGA_FIFO_CURSOR_COUNT = 12,
    SVGA_FIFO_CURSOR_LAST_UPDATED = 13,
    SVGA_FIFO_RESERVED = 14,
    SVGA_FIFO_CURSOR_SCREEN_ID = 15,
    SVGA_FIFO_DEAD = 16,
    SVGA_FIFO_3D_HWVERSION_REVISED = 17,
    SVGA_FIFO_3D_CAPS = 32,
    SVGA_FIFO_3D_CAPS_LAST = 32 + 255,
    SVGA_FIFO_GUEST_3D_HWVERSION = 288,
    SVGA_FIFO_FENCE_GOAL = 289,
    SVGA_FIFO_BUSY = 290,
    SVGA_FIFO_NUM_REGS = 291,
};

// The type of the record the FIFO's 3D capability words hold: device
// capabilities (types 0x100 to 0x1ff; drivers refuse any other).
inline constexpr uint32_t SVGA3DCAPS_RECORD_DEVCAPS = 0x100;

// ---- Interrupt status bits ----
inline constexpr uint32_t SVGA_IRQFLAG_ANY_FENCE = 0x1;
inline constexpr uint32_t SVGA_IRQFLAG_FIFO_PROGRESS = 0x2;
inline constexpr uint32_t SVGA_IRQFLAG_FENCE_GOAL = 0x4;

// ---- Capability word bits ----
inline constexpr uint32_t SVGA_CAP_3D = 1u << 14;
inline constexpr uint32_t SVGA_CAP_EXTENDED_FIFO = 1u << 15;
inline constexpr uint32_t SVGA_CAP_PITCHLOCK = 1u << 17;
inline constexpr uint32_t SVGA_CAP_IRQMASK = 1u << 18;
inline constexpr uint32_t SVGA_CAP_GMR = 1u << 20;
inline constexpr uint32_t SVGA_CAP_TRACES = 1u << 21;
inline constexpr uint32_t SVGA_CAP_GMR2 = 1u << 22;
inline constexpr uint32_t SVGA_CAP_SCREEN_OBJECT_2 = 1u << 23;
inline constexpr uint32_t SVGA_CAP_COMMAND_BUFFERS = 1u << 24;
inline constexpr uint32_t SVGA_CAP_CMD_BUFFERS_2 = 1u << 26;
inline constexpr uint32_t SVGA_CAP_GBOBJECTS = 1u << 27;
inline constexpr uint32_t SVGA_CAP_DX = 1u << 28;
inline constexpr uint32_t SVGA_CAP_NO_BB_RESTRICTION = 1u << 30;
inline constexpr uint32_t SVGA_CAP_CAP2_REGISTER = 1u << 31;

// Bits every row of the capability table carries: the 2D, cursor,
// alpha-cursor and 8-bit emulation bits 0..13, then the fixed set above.
inline constexpr uint32_t SVGA_CAPS_ALWAYS =
    0x3FFFu | SVGA_CAP_EXTENDED_FIFO | SVGA_CAP_PITCHLOCK | SVGA_CAP_IRQMASK | SVGA_CAP_GMR |
    SVGA_CAP_TRACES | SVGA_CAP_GMR2 | SVGA_CAP_SCREEN_OBJECT_2 | SVGA_CAP_NO_BB_RESTRICTION;
// The guest-backed-object family, absent from the pre-guest-backed row.
inline constexpr uint32_t SVGA_CAPS_GUEST_BACKED =
    SVGA_CAP_COMMAND_BUFFERS | SVGA_CAP_CMD_BUFFERS_2 | SVGA_CAP_GBOBJECTS | SVGA_CAP_CAP2_REGISTER;
static_assert(SVGA_CAPS_ALWAYS == 0x40F6BFFF);

inline constexpr uint32_t SVGA_CAP2_GROW_OTABLE = 0x001;
inline constexpr uint32_t SVGA_CAP2_INTRA_SURFACE_COPY = 0x002;
inline constexpr uint32_t SVGA_CAP2_DX2 = 0x004;
inline constexpr uint32_t SVGA_CAP2_GB_MEMSIZE_2 = 0x008;
inline constexpr uint32_t SVGA_CAP2_OTABLE_PTDEPTH_2 = 0x020;
inline constexpr uint32_t SVGA_CAP2_CURSOR_MOB = 0x080;
inline constexpr uint32_t SVGA_CAP2_MSHINT = 0x200;
inline constexpr uint32_t SVGA_CAP2_DX3 = 0x400;
inline constexpr uint32_t SVGA_CAP2_BASE = SVGA_CAP2_GROW_OTABLE | SVGA_CAP2_INTRA_SURFACE_COPY |
                                           SVGA_CAP2_GB_MEMSIZE_2 | SVGA_CAP2_OTABLE_PTDEPTH_2 |
                                           SVGA_CAP2_CURSOR_MOB | SVGA_CAP2_MSHINT;
static_assert(SVGA_CAP2_BASE == 0x2AB);

// FIFO capability word and flags the adapter publishes.
inline constexpr uint32_t SVGA_FIFO_CAPS_DEFAULT = 0x3D7;
// The FIFO capability of the cursor-bypass words 9 to 13.
inline constexpr uint32_t SVGA_FIFO_CAP_CURSOR_BYPASS_3 = 1u << 4;

// Sizes of the adapter's memory.
inline constexpr uint32_t SVGA_FIFO_SIZE = 0x200000;
inline constexpr uint32_t SVGA_LEGACY_VGA_SHADOW = 0x80000;
inline constexpr uint32_t SVGA_OBJECT_BUDGET = 0x20000000;

// The command loop.
inline constexpr uint32_t SVGA_FIFO_MIN_RING = 10240; // shorter rings count as empty
inline constexpr int SVGA_FIFO_RUN_BUDGET = 1024;     // loop steps per run
inline constexpr uint32_t SVGA_DX_CONTEXT_NONE = 0xFFFFFFFF;
// Flags of SVGA_CMD_REMAP_GMR2.
inline constexpr uint32_t SVGA_REMAP_GMR2_VIA_GMR = 1u << 0;
inline constexpr uint32_t SVGA_REMAP_GMR2_PPN64 = 1u << 1;
inline constexpr uint32_t SVGA_REMAP_GMR2_SINGLE_PPN = 1u << 2;
inline constexpr uint32_t SVGA_CMD_COUNT = 48; // ids the 2D command table holds

// 2D FIFO command ids this build executes.
enum : uint32_t {
    SVGA_CMD_INVALID = 0,
    SVGA_CMD_UPDATE = 1,
    SVGA_CMD_RECT_FILL = 2,
    SVGA_CMD_RECT_COPY = 3,
    SVGA_CMD_DEFINE_BITMAP = 4,
    SVGA_CMD_DEFINE_BITMAP_SCANLINE = 5,
    SVGA_CMD_DEFINE_PIXMAP = 6,
    SVGA_CMD_DEFINE_PIXMAP_SCANLINE = 7,
    SVGA_CMD_RECT_BITMAP_FILL = 8,
    SVGA_CMD_RECT_PIXMAP_FILL = 9,
    SVGA_CMD_RECT_BITMAP_COPY = 10,
    SVGA_CMD_RECT_PIXMAP_COPY = 11,
    SVGA_CMD_FREE_OBJECT = 12,
    SVGA_CMD_RECT_ROP_FILL = 13,
    SVGA_CMD_RECT_ROP_COPY = 14,
    SVGA_CMD_RECT_ROP_BITMAP_FILL = 15,
    SVGA_CMD_RECT_ROP_PIXMAP_FILL = 16,
    SVGA_CMD_RECT_ROP_BITMAP_COPY = 17,
    SVGA_CMD_RECT_ROP_PIXMAP_COPY = 18,
    SVGA_CMD_DEFINE_CURSOR = 19,
    SVGA_CMD_DISPLAY_CURSOR = 20,
    SVGA_CMD_MOVE_CURSOR = 21,
    SVGA_CMD_DEFINE_ALPHA_CURSOR = 22,
    SVGA_CMD_DRAW_GLYPH = 23,
    SVGA_CMD_DRAW_GLYPH_CLIPPED = 24,
    SVGA_CMD_UPDATE_VERBOSE = 25,
    SVGA_CMD_SURFACE_FILL = 26,
    SVGA_CMD_SURFACE_COPY = 27,
    SVGA_CMD_SURFACE_ALPHA_BLEND = 28,
    SVGA_CMD_FRONT_ROP_FILL = 29,
    SVGA_CMD_FENCE = 30,
    SVGA_CMD_ESCAPE = 33,
    SVGA_CMD_DEFINE_SCREEN = 34,
    SVGA_CMD_DESTROY_SCREEN = 35,
    SVGA_CMD_DEFINE_GMRFB = 36,
    SVGA_CMD_BLIT_GMRFB_TO_SCREEN = 37,
    SVGA_CMD_BLIT_SCREEN_TO_GMRFB = 38,
    SVGA_CMD_ANNOTATION_FILL = 39,
    SVGA_CMD_ANNOTATION_COPY = 40,
    SVGA_CMD_DEFINE_GMR2 = 41,
    SVGA_CMD_REMAP_GMR2 = 42,
    SVGA_CMD_NOP = 45,
    SVGA_CMD_NOP_ERROR = 46,
};
