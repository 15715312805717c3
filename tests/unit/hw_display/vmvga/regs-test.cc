// The SVGA register file through BAR0 as a driver programs it: every index
// of the register table after reset, the palette and scratch banks, the
// other ports, the mode commit and its pitch, the framebuffer size, ENABLE,
// CONFIG_DONE, SYNC and BUSY, and the interrupt line.
#include "fixture.h"
#include "system/bzl.h"

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using ::testing::HasSubstr;
using ::testing::Not;

// Reads that depend on the console's current surface or the BAR placement.
enum : uint64_t {
    kSurfaceWidth = 1ull << 40,
    kSurfaceHeight,
    kSurfaceStride,
    kSurfaceBytes,
    kUndefined,
};

enum WriteKind { kUndef, kIgnored, kStored, kSpecial };

struct RegRowCase {
    uint32_t index;
    uint64_t reset_read;
    WriteKind write;
};

// The register table as the interface defines it, read right after
// realize and reset with the build's own 3D layer and 128 MiB of VRAM.
const RegRowCase kRegisters[] = {
    {0, 0x90000002, kSpecial},
    {1, 0, kSpecial},
    {2, kSurfaceWidth, kSpecial},
    {3, kSurfaceHeight, kSpecial},
    {4, 2560, kUndef},
    {5, 1600, kUndef},
    {6, 24, kUndef},
    {7, 32, kSpecial},
    {8, 0, kUndef},
    {9, 0xFF0000, kUndef},
    {10, 0xFF00, kUndef},
    {11, 0xFF, kUndef},
    {12, kSurfaceStride, kIgnored},
    {13, kVmvgaFbBase, kUndef},
    {14, 0, kUndef},
    {15, 128 * MiB, kUndef},
    {16, kSurfaceBytes, kUndef},
    {17, 0xCDF6BFFF, kUndef},
    {18, kVmvgaFifoBase, kUndef},
    {19, 0x200000, kUndef},
    {20, 0, kSpecial},
    {21, 0, kSpecial},
    {22, 0, kIgnored},
    {23, 0, kStored},
    {24, 0, kStored},
    {25, 0, kStored},
    {26, 0, kStored},
    {27, 0, kSpecial},
    {28, 32, kUndef},
    {29, 256, kUndef},
    {30, 291, kUndef},
    {31, 1, kUndef},
    {32, 0, kSpecial},
    {33, 0, kSpecial},
    {34, 1, kSpecial},
    {35, 0, kSpecial},
    {36, 0, kSpecial},
    {37, 0, kSpecial},
    {38, 0, kSpecial},
    {39, kSurfaceWidth, kSpecial},
    {40, kSurfaceHeight, kSpecial},
    {41, 0, kStored},
    {42, kUndefined, kSpecial},
    {43, 8192, kUndef},
    {44, 0x100000, kUndef},
    {45, 0, kSpecial},
    {46, 0x100000, kUndef},
    {47, 128 * MiB + 0x20000000, kUndef},
    {48, 0, kStored},
    {49, 0, kStored},
    {50, 0x10000000, kUndef},
    {51, 0x100000, kUndef},
    {52, 0, kSpecial},
    {53, 0, kStored},
    {54, 0, kStored},
    {55, 8192, kUndef},
    {56, 8192, kUndef},
    {57, 0x8000000, kUndef},
    {58, 0, kUndef},
    {59, 0x2AB, kUndef},
    {60, kUndefined, kUndef},
    {61, 0, kIgnored},
    {62, 0, kIgnored},
    {63, 0, kIgnored},
    {64, 0, kIgnored},
    {65, 0xFFFFFFFF, kSpecial},
    {66, 0x200020, kUndef},
    {67, 512, kUndef},
    {68, 0, kUndef},
    {69, 0, kUndef},
    {70, kUndefined, kUndef},
    {71, kUndefined, kUndef},
    {72, kUndefined, kUndef},
    {73, kUndefined, kUndef},
    {74, kUndefined, kUndef},
    {75, 1, kUndef},
    {76, 0x100000, kUndef},
    {77, kUndefined, kUndef},
    {78, kUndefined, kUndef},
    {79, kUndefined, kUndef},
    {80, kUndefined, kUndef},
    {81, 0, kUndef},
    {82, kUndefined, kUndef},
    {83, kUndefined, kUndef},
    {84, 0, kIgnored},
};
static_assert(std::size(kRegisters) == SVGA_REG_TOP);

class VmvgaRegsTest : public VmvgaTest
{
  protected:
    uint32_t expected(uint64_t v)
    {
        DisplaySurface *surface = zuvo_console_surface(s->vga.con);
        switch (v) {
        case kSurfaceWidth:
            return surface_width(surface);
        case kSurfaceHeight:
            return surface_height(surface);
        case kSurfaceStride:
            return surface_stride(surface);
        case kSurfaceBytes:
            return std::max(surface_stride(surface) * surface_height(surface), 0x100000);
        case kUndefined:
            return 0;
        default:
            return (uint32_t)v;
        }
    }
    void check_reset_values()
    {
        for (const auto &r : kRegisters) {
            EXPECT_EQ(reg_read(r.index), expected(r.reset_read)) << "register " << r.index;
        }
    }
};

TEST_F(VmvgaRegsTest, TableAfterRealizeAndReset)
{
    create();
    ASSERT_EQ(surface_width(zuvo_console_surface(s->vga.con)) > 0, true);
    check_reset_values();

    diagnostics_on();
    for (const auto &r : kRegisters) {
        SCOPED_TRACE(r.index);
        std::string line = "VMVGA-WARN unknown register read index=" + std::to_string(r.index);
        testing::internal::CaptureStderr();
        reg_read(r.index);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.reset_read == kUndefined) {
            EXPECT_THAT(err, HasSubstr(line));
        } else {
            EXPECT_THAT(err, Not(HasSubstr("unknown register")));
        }
        if (r.write == kSpecial) {
            continue;
        }
        uint32_t before = reg_read(r.index);
        testing::internal::CaptureStderr();
        reg_write(r.index, 0x1234);
        err = testing::internal::GetCapturedStderr();
        std::string wline =
            "VMVGA-WARN unknown register write index=" + std::to_string(r.index) + " value=4660\n";
        switch (r.write) {
        case kUndef:
            EXPECT_THAT(err, HasSubstr(wline));
            EXPECT_EQ(reg_read(r.index), before);
            break;
        case kIgnored:
            EXPECT_THAT(err, Not(HasSubstr("unknown register")));
            EXPECT_EQ(reg_read(r.index), before);
            break;
        case kStored:
            EXPECT_THAT(err, Not(HasSubstr("unknown register")));
            EXPECT_EQ(reg_read(r.index), 0x1234u);
            break;
        case kSpecial:
            break;
        }
    }

    // A second adapter state after reset reads exactly as after realize.
    reg_write(SVGA_REG_WIDTH, 800);
    reg_write(SVGA_REG_HEIGHT, 600);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 16);
    reg_write(SVGA_REG_ENABLE, 1);
    reg_write(SVGA_REG_DISPLAY_ID, 0xffffffff);
    reg_write(SVGA_REG_NUM_GUEST_DISPLAYS, 0);
    reg_write(SVGA_REG_TRACES, 1);
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    device_cold_reset(DEVICE(dev));
    // The console may have been given another surface meanwhile; the
    // expectations follow it.
    check_reset_values();
}

TEST_F(VmvgaRegsTest, RangedAndDisplayRegisters)
{
    create();
    constexpr uint32_t kW = 0xfffff001, kH = 0xfffff002; // the console surface's size
    static const struct {
        uint32_t index, value, read_back;
    } writes[] = {
        // ID: only the three interface ids are taken.
        {SVGA_REG_ID, 0x8fffffff, 0x90000002},
        {SVGA_REG_ID, 0x90000000, 0x90000000},
        {SVGA_REG_ID, 0x90000003, 0x90000000},
        {SVGA_REG_ID, 0x90000001, 0x90000001},
        // WIDTH and HEIGHT: 1..2560 and 1..1600.
        {SVGA_REG_WIDTH, 0, kW}, // unset: the console surface's width
        {SVGA_REG_WIDTH, 2561, kW},
        {SVGA_REG_WIDTH, 1, 1},
        {SVGA_REG_WIDTH, 2560, 2560},
        {SVGA_REG_HEIGHT, 1601, kH},
        {SVGA_REG_HEIGHT, 1600, 1600},
        // BITS_PER_PIXEL: 8, 15, 16, 32.
        {SVGA_REG_BITS_PER_PIXEL, 24, 32},
        {SVGA_REG_BITS_PER_PIXEL, 15, 15},
        {SVGA_REG_BITS_PER_PIXEL, 1, 15},
        {SVGA_REG_BITS_PER_PIXEL, 8, 8},
        {SVGA_REG_BITS_PER_PIXEL, 32, 32},
        // CURSOR_ON: 0..3.
        {SVGA_REG_CURSOR_ON, 3, 3},
        {SVGA_REG_CURSOR_ON, 4, 3},
        // PITCHLOCK: up to the VRAM size.
        {SVGA_REG_PITCHLOCK, 128 * MiB + 1, 0},
        {SVGA_REG_PITCHLOCK, 128 * MiB, 128 * MiB},
        {SVGA_REG_PITCHLOCK, 0, 0},
        {SVGA_REG_NUM_GUEST_DISPLAYS, 7, 1},
        {SVGA_REG_NUM_GUEST_DISPLAYS, 0, 0},
        {SVGA_REG_TRACES, 9, 1},
        {SVGA_REG_TRACES, 0, 0},
        {SVGA_REG_DISPLAY_IS_PRIMARY, 5, 1},
        {SVGA_REG_DISPLAY_POSITION_X, 77, 77},
        {SVGA_REG_DISPLAY_POSITION_Y, 88, 88},
        {SVGA_REG_DISPLAY_WIDTH, 8193, 2560}, // refused: reads WIDTH
        {SVGA_REG_DISPLAY_WIDTH, 8192, 8192},
        {SVGA_REG_DISPLAY_HEIGHT, 300, 300},
        {SVGA_REG_DISPLAY_ID, 5, 0},
        // Another display: the display registers read 0 and take nothing.
        {SVGA_REG_DISPLAY_ID, 0xffffffff, 0xffffffff},
        {SVGA_REG_DISPLAY_POSITION_X, 5, 0},
        {SVGA_REG_DISPLAY_WIDTH, 10, 0},
        {SVGA_REG_DISPLAY_IS_PRIMARY, 0, 0},
        {SVGA_REG_DISPLAY_ID, 0, 0},
    };
    for (const auto &w : writes) {
        reg_write(w.index, w.value);
        uint32_t want = w.read_back == kW   ? expected(kSurfaceWidth)
                        : w.read_back == kH ? expected(kSurfaceHeight)
                                            : w.read_back;
        EXPECT_EQ(reg_read(w.index), want) << "register " << w.index << " value " << w.value;
    }
    EXPECT_EQ(s->disp_x, 77u);
    EXPECT_EQ(s->disp_prim, 1u);
    EXPECT_EQ(reg_read(SVGA_REG_DISPLAY_WIDTH), 8192u);

    // Depth-dependent answers.
    static const struct {
        uint32_t bpp, depth, pseudo, red, green, blue;
    } depths[] = {{8, 8, 1, 0x07, 0x38, 0xC0},
                  {15, 15, 0, 0x7C00, 0x03E0, 0x1F},
                  {16, 16, 0, 0xF800, 0x07E0, 0x1F},
                  {32, 24, 0, 0xFF0000, 0xFF00, 0xFF}};
    for (const auto &d : depths) {
        reg_write(SVGA_REG_BITS_PER_PIXEL, d.bpp);
        EXPECT_EQ(reg_read(SVGA_REG_DEPTH), d.depth);
        EXPECT_EQ(reg_read(SVGA_REG_PSEUDOCOLOR), d.pseudo);
        EXPECT_EQ(reg_read(SVGA_REG_RED_MASK), d.red);
        EXPECT_EQ(reg_read(SVGA_REG_GREEN_MASK), d.green);
        EXPECT_EQ(reg_read(SVGA_REG_BLUE_MASK), d.blue);
    }
}

TEST_F(VmvgaRegsTest, BanksAndPorts)
{
    create();
    // Palette: three bytes an entry, 8 bits each, mirrored into the
    // indexed table of 8-bit surfaces.
    reg_write(SVGA_PALETTE_BASE + 3 * 255 + 0, 0x1ff);
    reg_write(SVGA_PALETTE_BASE + 3 * 255 + 1, 0x80);
    reg_write(SVGA_PALETTE_BASE + 3 * 255 + 2, 0x42);
    EXPECT_EQ(reg_read(SVGA_PALETTE_BASE + 3 * 255), 0xffu);
    EXPECT_EQ(reg_read(SVGA_PALETTE_BASE + 3 * 255 + 2), 0x42u);
    EXPECT_EQ(s->indexed_palette.rgba[255], 0xFFFF8042u);
    EXPECT_EQ(s->indexed_palette.rgba[254], 0xFF000000u);
    EXPECT_EQ(s->indexed_palette.color, 1);
    // Scratch: 1792..2047 stored.
    reg_write(SVGA_SCRATCH_BASE, 0xcafe);
    reg_write(SVGA_SCRATCH_BASE + 255, 0xbeef);
    EXPECT_EQ(reg_read(SVGA_SCRATCH_BASE), 0xcafeu);
    EXPECT_EQ(reg_read(SVGA_SCRATCH_BASE + 255), 0xbeefu);
    // 2048 and the gap 85..1023 are undefined.
    diagnostics_on();
    for (uint32_t index : {85u, 1023u, 2048u, 0xffffffffu}) {
        testing::internal::CaptureStderr();
        reg_write(index, 9);
        EXPECT_EQ(reg_read(index), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "VMVGA-WARN unknown register write index=" + std::to_string(index) +
                      " value=9\nVMVGA-WARN unknown register read index=" + std::to_string(index) +
                      "\n");
    }
    EXPECT_EQ(s->scratch[255], 0xbeefu);
    // Other ports: BIOS reads 0 and ignores writes; 4 and 12 read all ones.
    testing::internal::CaptureStderr();
    out(kVmvgaIoBase + 2, 7, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-WARN BIOS write ignored address=2 value=7\n");
    EXPECT_EQ(in(kVmvgaIoBase + 2, 4), 0u);
    EXPECT_EQ(in(kVmvgaIoBase + 4, 4), 0xffffffffu);
    EXPECT_EQ(in(kVmvgaIoBase + 12, 4), 0xffffffffu);
    out(kVmvgaIoBase + 12, 5, 4);
    // The index port reads back what was written.
    out(kVmvgaIoBase, 0x12345678, 4);
    EXPECT_EQ(in(kVmvgaIoBase, 4), 0x12345678u);
}

TEST_F(VmvgaRegsTest, ModeCommitAndPitch)
{
    create();
    auto set_mode = [&](uint32_t w, uint32_t h, uint32_t bpp) {
        reg_write(SVGA_REG_WIDTH, w);
        reg_write(SVGA_REG_HEIGHT, h);
        reg_write(SVGA_REG_BITS_PER_PIXEL, bpp);
    };
    // Written while SVGA is off, committed at once.
    set_mode(2560, 1600, 32);
    EXPECT_TRUE(s->active_valid);
    EXPECT_EQ(s->active_width, 2560u);
    EXPECT_EQ(s->active_stride, 2560u * 4);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 10240u);

    // Identical values do not invalidate the screen.
    s->invalidated = false;
    set_mode(2560, 1600, 32);
    EXPECT_FALSE(s->invalidated);
    reg_write(SVGA_REG_WIDTH, 1024);
    EXPECT_TRUE(s->invalidated);
    EXPECT_EQ(s->active_stride, 4096u);

    // PITCHLOCK below the natural pitch is not used; above it, it is.
    reg_write(SVGA_REG_PITCHLOCK, 1000);
    EXPECT_EQ(s->pitchlock, 1000u);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 4096u);
    reg_write(SVGA_REG_PITCHLOCK, 8192);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 8192u);
    EXPECT_EQ(s->active_stride, 8192u);

    // The FIFO's PITCHLOCK word wins over the natural pitch while the
    // register pitch is unusable, only with CONFIG_DONE and MIN above 35.
    reg_write(SVGA_REG_PITCHLOCK, 0);
    fifo_setup(0x1000, 0x10000);
    fifo_write(SVGA_FIFO_PITCHLOCK, 6000);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 4096u); // not configured yet
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 6000u);
    EXPECT_EQ(s->active_stride, 6000u);
    fifo_write(SVGA_FIFO_MIN, 32); // word 8 is not in the register area
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 4096u);
    fifo_write(SVGA_FIFO_MIN, 0x1000);
    fifo_write(SVGA_FIFO_PITCHLOCK, 4095); // below natural: unusable
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 4096u);
    reg_write(SVGA_REG_PITCHLOCK, 5000);
    fifo_write(SVGA_FIFO_PITCHLOCK, 6000);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 5000u); // the register wins

    // Neither usable: the natural pitch.
    fifo_write(SVGA_FIFO_PITCHLOCK, 0);
    reg_write(SVGA_REG_PITCHLOCK, 128 * MiB); // does not fit 1600 rows
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 4096u);
    EXPECT_EQ(s->active_stride, 4096u);
}

TEST_F(VmvgaRegsTest, ModeMustFitVramAndFramebufferSize)
{
    create({{"vgamem_mb", "1"}});
    ASSERT_EQ(s->vga.vram_size, 1 * MiB);
    reg_write(SVGA_REG_WIDTH, 1024);
    reg_write(SVGA_REG_HEIGHT, 768);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 32);
    EXPECT_FALSE(s->active_valid);              // 3 MiB does not fit
    EXPECT_EQ(reg_read(SVGA_REG_WIDTH), 1024u); // the pending values stay
    // SVGA off: the console surface's bytes, at least 1 MiB, at most VRAM.
    EXPECT_EQ(reg_read(SVGA_REG_FB_SIZE), 1 * MiB);
    reg_write(SVGA_REG_HEIGHT, 256);
    EXPECT_TRUE(s->active_valid); // exactly 1 MiB
    EXPECT_EQ(s->active_height, 256u);
    reg_write(SVGA_REG_ENABLE, 1);
    EXPECT_EQ(reg_read(SVGA_REG_FB_SIZE), 1024u * 4 * 256);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 16);
    EXPECT_EQ(reg_read(SVGA_REG_FB_SIZE), 1024u * 2 * 256);
    // A pending mode that is not valid: the committed one's size.
    reg_write(SVGA_REG_HEIGHT, 1500);
    EXPECT_EQ(reg_read(SVGA_REG_FB_SIZE), 1024u * 2 * 256);
    EXPECT_EQ(reg_read(SVGA_REG_BYTES_PER_LINE), 2048u); // the committed stride
}

TEST_F(VmvgaRegsTest, EnableAndHide)
{
    create();
    reg_write(SVGA_REG_WIDTH, 800);
    reg_write(SVGA_REG_HEIGHT, 600);
    static const struct {
        uint32_t value, read_back, enable;
        bool hidden;
    } steps[] = {
        {2, 0, 0, false}, // hide without enable: nothing
        {3, 3, 1, true},  {1, 1, 1, false},          {3, 3, 1, true},           {0, 0, 0, false},
        {1, 1, 1, false}, {0xfffffffd, 1, 1, false}, {0xfffffffe, 0, 0, false},
    };
    for (const auto &st : steps) {
        reg_write(SVGA_REG_ENABLE, st.value);
        EXPECT_EQ(reg_read(SVGA_REG_ENABLE), st.read_back) << st.value;
        EXPECT_EQ(s->enable, st.enable);
        EXPECT_EQ(s->hidden, st.hidden);
        EXPECT_TRUE(s->invalidated);
        EXPECT_EQ(s->legacy_vga_size, st.enable ? SVGA_LEGACY_VGA_SHADOW : 0u) << st.value;
    }
    // Disable drops pending commands of a consistent FIFO.
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(0x1000, 0x10000);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1010);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(s->sync.load(), 1u);
    fifo_write(SVGA_FIFO_BUSY, 1);
    reg_write(SVGA_REG_ENABLE, 0);
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), 0x1010u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(s->sync.load(), 0u);
    // The mode stays committed across disable.
    EXPECT_TRUE(s->active_valid);
}

TEST_F(VmvgaRegsTest, ConfigDoneSyncAndBusy)
{
    create();
    reg_write(SVGA_REG_WIDTH, 640);
    reg_write(SVGA_REG_HEIGHT, 480);
    // SYNC does nothing while SVGA is off or not configured.
    fifo_setup(0x1000, 0x10000);
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1008);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(s->sync.load(), 0u);
    reg_write(SVGA_REG_ENABLE, 1);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(s->sync.load(), 0u);

    // CONFIG_DONE: configured, the BUSY word cleared.
    fifo_write(SVGA_FIFO_BUSY, 1);
    reg_write(SVGA_REG_CONFIG_DONE, 5);
    EXPECT_EQ(reg_read(SVGA_REG_CONFIG_DONE), 1u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);

    // SYNC with commands pending: sync set, the bottom half asked for, and
    // BUSY answers sync (the run has nothing to do in this step).
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(s->sync.load(), 1u);
    EXPECT_EQ(reg_read(SVGA_REG_SYNC), 0u);
    EXPECT_EQ(reg_read(SVGA_REG_BUSY), 1u);

    // SYNC with NEXT_CMD equal to STOP: sync cleared and the BUSY word too
    // (MIN is above 1163).
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1000);
    fifo_write(SVGA_FIFO_BUSY, 1);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(s->sync.load(), 0u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(reg_read(SVGA_REG_BUSY), 0u);
    // A register area that does not reach BUSY leaves that word alone.
    fifo_write(SVGA_FIFO_MIN, 1160);
    fifo_write(SVGA_FIFO_BUSY, 1);
    reg_write(SVGA_REG_SYNC, 1);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 1u);
    fifo_write(SVGA_FIFO_MIN, 0x1000);

    // Clearing CONFIG_DONE: sync 0, BUSY cleared.
    fifo_write(SVGA_FIFO_NEXT_CMD, 0x1010);
    reg_write(SVGA_REG_SYNC, 1);
    fifo_write(SVGA_FIFO_BUSY, 1);
    reg_write(SVGA_REG_CONFIG_DONE, 0);
    EXPECT_EQ(reg_read(SVGA_REG_CONFIG_DONE), 0u);
    EXPECT_EQ(s->sync.load(), 0u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(reg_read(SVGA_REG_BUSY), 0u);
}

TEST_F(VmvgaRegsTest, InterruptLine)
{
    create();
    // The FIFO runner raises status bits; here they are set as it would.
    s->irq_status = SVGA_IRQFLAG_FIFO_PROGRESS;
    EXPECT_EQ(vmvga_irq_raises, 0);
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_ANY_FENCE);
    EXPECT_EQ(vmvga_irq_level, 0);
    // A mask that covers a pending bit raises the line at once.
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_ANY_FENCE | SVGA_IRQFLAG_FIFO_PROGRESS);
    EXPECT_EQ(vmvga_irq_level, 1);
    EXPECT_EQ(vmvga_irq_raises, 1);
    EXPECT_EQ(in(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 4), SVGA_IRQFLAG_FIFO_PROGRESS);
    // Acknowledging another bit keeps it; acknowledging all lowers it.
    out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, SVGA_IRQFLAG_ANY_FENCE, 4);
    EXPECT_EQ(vmvga_irq_level, 1);
    out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xffffffff, 4);
    EXPECT_EQ(vmvga_irq_level, 0);
    EXPECT_EQ(in(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 4), 0u);
    // Unmasking with nothing pending does not raise; reset lowers.
    s->irq_status = SVGA_IRQFLAG_FENCE_GOAL;
    reg_write(SVGA_REG_IRQMASK, 0);
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_FENCE_GOAL);
    EXPECT_EQ(vmvga_irq_raises, 2);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(vmvga_irq_level, 0);
    EXPECT_EQ(vmvga_irq_raises, 2);
}

TEST_F(VmvgaRegsTest, SyncWhileTheRunnerDroppedTheBzlTakesNoLock)
{
    create();
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(0x1000, 0x10000);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    out(kVmvgaIoBase + SVGA_INDEX_PORT, SVGA_REG_SYNC, 4);

    // The runner's side: device lock held, BZL given up (vCPU threads take
    // the BZL for their port accesses).
    zuvo_mutex_lock(&s->device_lock);
    s->bzl_released.store(true, std::memory_order_release);
    bzl_unlock();
    auto write = std::async(std::launch::async, [&] {
        uint32_t one = 1;
        address_space_write(&chipset->io_as, kVmvgaIoBase + SVGA_VALUE_PORT, MEMTXATTRS_UNSPECIFIED,
                            &one, 4);
    });
    bool finished = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the SYNC write waited for the device lock";
    EXPECT_EQ(s->sync.load(), 1u);
    EXPECT_EQ(s->io_waiters.load(), 0u);

    // Any other value-port access waits, counted in io_waiters.
    out(kVmvgaIoBase + SVGA_INDEX_PORT, SVGA_REG_GUEST_ID, 4);
    auto other = std::async(std::launch::async, [&] {
        uint32_t v = 7;
        address_space_write(&chipset->io_as, kVmvgaIoBase + SVGA_VALUE_PORT, MEMTXATTRS_UNSPECIFIED,
                            &v, 4);
    });
    for (int i = 0; i < 4000 && s->io_waiters.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(s->io_waiters.load(), 1u);
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    s->bzl_released.store(false, std::memory_order_release);
    zuvo_mutex_unlock(&s->device_lock);
    other.wait();
    if (!finished) {
        write.wait();
    }
    bzl_lock();
    EXPECT_EQ(s->guest, 7u);
    EXPECT_EQ(s->io_waiters.load(), 0u);
    run_bottom_halves();
}
} // namespace

namespace
{
TEST_F(VmvgaRegsTest, DiagnosticLines)
{
    create();
    diagnostics_on();
    auto captured = [&](auto &&action) {
        testing::internal::CaptureStderr();
        action();
        return testing::internal::GetCapturedStderr();
    };
    // SYNC while SVGA is off: the state line and the result line.
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_SYNC, 3); }),
              "VMVGA-SYNC value=3 enable=0 config=0 sync-before=0 fifo-stop=0x00000000 "
              "fifo-next=0x00000000 busy=0 fence=0 fifo-goal=0 reg-goal=0 mask=0x00000000 "
              "status=0x00000000\n"
              "VMVGA-SYNC result sync-after=0 scheduled=0 mask=0x00000000 status=0x00000000\n");
    EXPECT_EQ(s->trace_now.sync_writes, 1u);
    EXPECT_EQ(captured([&] { reg_read(SVGA_REG_IRQMASK); }),
              "VMVGA-IRQ event=mask-read mask=0x00000000 status=0x00000000 line=0\n");
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_FENCE_GOAL, 9); }),
              "VMVGA-FENCE-GOAL event=reg-write value=9 action=ignored stored=0 fifo-goal=0 "
              "fence=0 mask=0x00000000 status=0x00000000\n"
              "VMVGA-WARN FENCE_GOAL register=84 ignored value=9\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(reg_read(SVGA_REG_FENCE_GOAL), 0u); }),
              "VMVGA-FENCE-GOAL event=reg-read returned=0 stored=0 fifo-goal=0 mask=0x00000000 "
              "status=0x00000000\n");
    // Device capabilities: the first value of an index, then only changes,
    // named by the build's layer.
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 19); }),
              "VMVGA-DEVCAP index=19 name=SVGA3D_DEVCAP_MAX_TEXTURE_WIDTH value=0x00001000\n"
              "VMVGA-DEVCAP-FIRST index=19 value=0x00001000\n");
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 62); }),
              "VMVGA-DEVCAP index=62 name=SVGA3D_DEVCAP_MISSING62 value=0x00000000\n"
              "VMVGA-DEVCAP-FIRST index=62 value=0x00000000\n");
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 19); }),
              "VMVGA-DEVCAP index=19 name=SVGA3D_DEVCAP_MAX_TEXTURE_WIDTH value=0x00001000\n");
    EXPECT_EQ(s->trace_devcap_count, 2u);
    // A layer with names: its name, "UNKNOWN" for a hole and beyond 261
    // (where the layer is not asked).
    static VMSVGA3DLayerOps named = vmsvga3d_layer;
    static std::vector<uint32_t> asked;
    asked.clear();
    named.devcap_name = [](uint32_t index) -> const char * {
        asked.push_back(index);
        return index == 19 ? "SVGA3D_DEVCAP_MAX_TEXTURE_WIDTH" : nullptr;
    };
    vmsvga3d_set_layer(&named);
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 19); }),
              "VMVGA-DEVCAP index=19 name=SVGA3D_DEVCAP_MAX_TEXTURE_WIDTH value=0x00001000\n");
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 20); }),
              "VMVGA-DEVCAP index=20 name=UNKNOWN value=0x00001000\n"
              "VMVGA-DEVCAP-FIRST index=20 value=0x00001000\n");
    EXPECT_EQ(captured([&] { reg_write(SVGA_REG_DEV_CAP, 262); }),
              "VMVGA-DEVCAP index=262 name=UNKNOWN value=0x00000000\n"
              "VMVGA-DEVCAP-FIRST index=262 value=0x00000000\n");
    vmsvga3d_set_layer(nullptr);
    EXPECT_EQ(asked, (std::vector<uint32_t>{19, 20}));
}
} // namespace
