// The RAM framebuffer on a board with the firmware-configuration device and
// its DMA interface: records written as a guest writes them (a DMA write of
// "etc/ramfb"), what the console shows afterwards, which guest memory stays
// mapped, and the saved state.
#include "access-fixture.h"
#include "stream-util.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/display/ramfb.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "system/ioport.h"
#include "ui/surface.h"
#include "zom/object.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kXR24 = 0x34325258; // 'X' 'R' '2' '4'
constexpr uint32_t kRG24 = 0x34324752; // 'R' 'G' '2' '4'
constexpr hwaddr kRamSize = 16 * MiB;
constexpr hwaddr kDesc = 0x1000;
constexpr hwaddr kRecord = 0x2000;
constexpr hwaddr kFrame = 0x100000;
constexpr hwaddr kMmio = 0x40000000;

uint64_t mmio_read(void *, hwaddr addr, unsigned)
{
    return addr & 0xff;
}
void mmio_write(void *, hwaddr, uint64_t, unsigned) {}
const MemoryRegionOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

struct Listener {
    DisplayChangeListener dcl;
    DisplayChangeListenerOps ops;
    int updates = 0;
    int switches = 0;
};
Listener listener;

// One board per process: RAM with an owner whose references count the
// mappings held into it, the fw_cfg device at 0x510, a device region, and
// the ramfb device with a listener on its console.  The RAM and the device
// region are in the system address space only while a case of this file
// runs (over whatever the other files' cases put there), so that those
// cases see their own memory, whatever order the cases run in.
struct Board {
    Object *ram_owner = nullptr;
    MemoryRegion *ram = nullptr;
    MemoryRegion *mmio = nullptr;
    DeviceState *dev = nullptr;
    ZuvoConsole *con = nullptr;
    uint16_t key = 0;
};
Board board;

class RamfbTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        if (board.dev) {
            map_board();
            return;
        }
        board.ram_owner = object_new("container");
        board.ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(board.ram, board.ram_owner, "ramfb-test.ram", kRamSize,
                               &error_abort);
        board.mmio = g_new0(MemoryRegion, 1);
        memory_region_init_io(board.mmio, nullptr, &mmio_ops, nullptr, "ramfb-test.mmio", 0x10000);
        map_board();
        FWCfgState *fw = fw_cfg_init_io_dma(0x510, &address_space_memory);
        DeviceState *d = zdev_new(TYPE_RAMFB_DEVICE);
        ASSERT_TRUE(sysbus_realize_and_unref(SYS_BUS_DEVICE(d), &error_abort));
        board.dev = d;
        board.con = zuvo_console_lookup_by_device(d, 0);
        ASSERT_NE(board.con, nullptr);
        for (uint32_t i = 0; i < GUINT32_FROM_BE(fw->files->count); i++) {
            if (!strcmp(fw->files->f[i].name, "etc/ramfb")) {
                board.key = GUINT16_FROM_BE(fw->files->f[i].select);
                EXPECT_EQ(GUINT32_FROM_BE(fw->files->f[i].size), 28u);
            }
        }
        ASSERT_NE(board.key, 0);
        listener.ops.dpy_name = "ramfb-test";
        listener.ops.dpy_gfx_update = [](DisplayChangeListener *, int, int, int, int) {
            listener.updates++;
        };
        listener.ops.dpy_gfx_switch = [](DisplayChangeListener *, DisplaySurface *) {
            listener.switches++;
        };
        zuvo_console_register_listener(board.con, &listener.dcl, &listener.ops);
    }
    void TearDown() override
    {
        if (board.ram) {
            memory_region_del_subregion(get_system_memory(), board.ram);
            memory_region_del_subregion(get_system_memory(), board.mmio);
        }
        MemoryAccessTest::TearDown();
    }
    static void map_board()
    {
        memory_region_add_subregion_overlap(get_system_memory(), 0, board.ram, 1);
        memory_region_add_subregion_overlap(get_system_memory(), kMmio, board.mmio, 1);
    }

    // The DMA write a guest makes; answers the control word written back.
    static uint32_t write_record(uint64_t addr, uint32_t fourcc, uint32_t width, uint32_t height,
                                 uint32_t stride)
    {
        RAMFBCfg cfg = {GUINT64_TO_BE(addr), GUINT32_TO_BE(fourcc), 0, GUINT32_TO_BE(width),
                        GUINT32_TO_BE(height), GUINT32_TO_BE(stride)};
        address_space_write(&address_space_memory, kRecord, MEMTXATTRS_UNSPECIFIED, &cfg,
                            sizeof(cfg));
        FWCfgDmaAccess d = {
            GUINT32_TO_BE(uint32_t(board.key) << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_WRITE),
            GUINT32_TO_BE(uint32_t(sizeof(cfg))), GUINT64_TO_BE(kRecord)};
        address_space_write(&address_space_memory, kDesc, MEMTXATTRS_UNSPECIFIED, &d, sizeof(d));
        cpu_outl(0x514, 0);
        cpu_outl(0x518, GUINT32_TO_BE(uint32_t(kDesc)));
        uint32_t back = 0;
        address_space_read(&address_space_memory, kDesc, MEMTXATTRS_UNSPECIFIED, &back, 4);
        return GUINT32_FROM_BE(back);
    }
    static void refresh() { zuvo_console_hw_update(board.con); }
    static DisplaySurface *shown() { return zuvo_console_surface(board.con); }
    static uint8_t *ram_ptr(hwaddr a)
    {
        return static_cast<uint8_t *>(memory_region_get_ram_ptr(board.ram)) + a;
    }
    // References on the RAM's owner: one per mapping held, plus the views'.
    static unsigned ram_refs() { return board.ram_owner->ref; }
    // Puts a valid 64x32 picture at kFrame on the console, so that a test
    // starts from a known picture.
    static void show_known_picture()
    {
        ASSERT_EQ(write_record(kFrame, kXR24, 64, 32, 0), 0u);
        refresh();
        ASSERT_EQ(surface_data(shown()), ram_ptr(kFrame));
    }
};

// Nothing is shown or updated before a record, and an invalid record
// changes nothing either.  In a child, on a board of its own that no other
// case has shown a picture on.
TEST_F(RamfbTest, BeforeAnyValidRecordTheConsoleIsNotTouched)
{
    auto check = [] {
        DisplaySurface *before = shown();
        int updates = listener.updates, switches = listener.switches;
        for (int i = 0; i < 3; i++) {
            refresh();
        }
        uint32_t control = write_record(kFrame, kXR24, 15, 600, 0);
        refresh();
        fprintf(stderr, "surface %s placeholder %d control %u same %d updates +%d switches +%d\n",
                before ? "yes" : "none", before && surface_is_placeholder(before), control,
                shown() == before, listener.updates - updates, listener.switches - switches);
        exit(0);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0),
                "surface yes placeholder 1 control 0 same 1 updates \\+0 switches \\+0");
}

TEST_F(RamfbTest, OutOfRangeSizesAndUnknownFormatsChangeNothing)
{
    show_known_picture();
    DisplaySurface *before = shown();
    unsigned refs = ram_refs();
    struct Row {
        uint32_t fourcc, width, height;
    } rows[] = {{kXR24, 15, 100},  {kXR24, 16001, 100}, {kXR24, 100, 15}, {kXR24, 100, 12001},
                {0x20202020, 100, 100}, {0, 100, 100}};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.fourcc << " " << r.width << "x" << r.height);
        EXPECT_EQ(write_record(kFrame, r.fourcc, r.width, r.height, 0), 0u);
        refresh();
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(ram_refs(), refs);
    }
    // The limits themselves are accepted.
    EXPECT_EQ(write_record(0, kXR24, 16, 16, 0), 0u);
    refresh();
    EXPECT_EQ(surface_width(shown()), 16);
    EXPECT_EQ(write_record(0, kXR24, 1024, 16, 0), 0u);
    refresh();
    EXPECT_EQ(surface_width(shown()), 1024);
}

TEST_F(RamfbTest, ThePictureIsGuestRamShownInPlace)
{
    // Stride 0 at 1024 with XR24: 4096-byte lines.
    uint32_t *px = reinterpret_cast<uint32_t *>(ram_ptr(kFrame));
    for (int i = 0; i < 1024 * 768; i++) {
        px[i] = 0x00010203u * uint32_t(i % 77);
    }
    int updates = listener.updates;
    ASSERT_EQ(write_record(kFrame, kXR24, 1024, 768, 0), 0u);
    refresh();
    DisplaySurface *s = shown();
    EXPECT_EQ(surface_width(s), 1024);
    EXPECT_EQ(surface_height(s), 768);
    EXPECT_EQ(surface_stride(s), 4096);
    EXPECT_EQ(surface_format(s), PIXMAN_x8r8g8b8);
    EXPECT_EQ(surface_data(s), ram_ptr(kFrame));
    EXPECT_EQ(listener.updates, updates + 1);
    // A guest write shows at the next refresh: the whole console is
    // reported every time.
    px[5] = 0xabcdef;
    refresh();
    EXPECT_EQ(static_cast<uint32_t *>(surface_data(shown()))[5], 0xabcdefu);
    EXPECT_EQ(listener.updates, updates + 2);
    // An explicit stride is the line length; the last line is not padded,
    // so a frame ending exactly at the end of RAM is accepted.
    hwaddr addr = kRamSize - (8192 * 99 + 4096);
    ASSERT_EQ(write_record(addr, kXR24, 1024, 100, 8192), 0u);
    refresh();
    EXPECT_EQ(surface_stride(shown()), 8192);
    EXPECT_EQ(surface_data(shown()), ram_ptr(addr));
}

TEST_F(RamfbTest, TwoRecordsBeforeARefreshShowOnlyTheSecond)
{
    show_known_picture();
    unsigned refs = ram_refs(); // the picture shown holds one mapping
    ASSERT_EQ(write_record(kFrame + 0x10000, kXR24, 100, 100, 0), 0u);
    EXPECT_EQ(ram_refs(), refs + 1);
    ASSERT_EQ(write_record(kFrame + 0x20000, kXR24, 200, 100, 0), 0u);
    // The first waiting surface is gone with its mapping.
    EXPECT_EQ(ram_refs(), refs + 1);
    int switches = listener.switches;
    refresh();
    EXPECT_EQ(listener.switches, switches + 1);
    EXPECT_EQ(surface_width(shown()), 200);
    EXPECT_EQ(surface_data(shown()), ram_ptr(kFrame + 0x20000));
    // The replaced picture let its memory go.
    EXPECT_EQ(ram_refs(), refs);
}

// Records the guest may write that must leave nothing mapped, the bounce
// buffer free, and the picture as it was.
TEST_F(RamfbTest, RecordsOverMemoryThatIsNotAllRamAreIgnored)
{
    show_known_picture();
    DisplaySurface *before = shown();
    unsigned refs = ram_refs();
    struct Row {
        const char *what;
        uint64_t addr;
        uint32_t fourcc, width, height, stride;
    } rows[] = {
        {"last line past the end of RAM", kRamSize - 4096 * 100, kXR24, 1024, 768, 0},
        {"stride of 2 GiB", 0, kXR24, 16, 16, 0x80000000u},
        {"largest stride", 0, kXR24, 16, 16, 0xffffffffu},
        {"stride larger than RAM", 0, kXR24, 16, 16, 0x7ffffffcu},
        {"address wrapping 2^64", 0xfffffffffffff000ull, kXR24, 64, 64, 0},
        {"address at the top", 0xffffffffffffffffull, kXR24, 16, 16, 0},
        {"device region", kMmio, kXR24, 32, 32, 0},
        {"RAM running into a hole", kRamSize - 4096, kXR24, 64, 64, 0},
        {"no memory at all", 0x80000000ull, kXR24, 16, 16, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(write_record(r.addr, r.fourcc, r.width, r.height, r.stride), 0u);
        refresh();
        EXPECT_EQ(shown(), before);
        EXPECT_EQ(ram_refs(), refs);
        EXPECT_EQ(address_space_memory.bounce_buffer_size, 0u);
    }
    // A device DMA through the bounce buffer still completes in full.
    hwaddr len = 4096;
    void *p = physical_memory_map(kMmio, &len, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 4096u);
    EXPECT_EQ(static_cast<uint8_t *>(p)[0x40], 0x40);
    physical_memory_unmap(p, len, false, len);
}

TEST_F(RamfbTest, ALayoutTheImageLibraryRefusesShowsWhyAndHoldsNoMemory)
{
    show_known_picture();
    unsigned refs = ram_refs();
    // RG24 at an odd width with stride 0: 3069-byte lines.
    ASSERT_EQ(write_record(kFrame, kRG24, 1023, 100, 0), 0u);
    EXPECT_EQ(ram_refs(), refs); // the waiting placeholder maps nothing
    refresh();
    EXPECT_TRUE(surface_is_placeholder(shown()));
    EXPECT_EQ(surface_width(shown()), 1023);
    EXPECT_EQ(ram_refs(), refs - 1); // and the old picture is gone
    // RG24 at a width giving whole words is shown.
    ASSERT_EQ(write_record(kFrame, kRG24, 1024, 100, 0), 0u);
    refresh();
    EXPECT_EQ(surface_stride(shown()), 3072);
    EXPECT_EQ(surface_data(shown()), ram_ptr(kFrame));
}

TEST_F(RamfbTest, TheSavedStateRebuildsThePictureFromGuestRam)
{
    ASSERT_EQ(write_record(kFrame, kXR24, 320, 200, 1280), 0u);
    refresh();
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(board.dev)->vmsd;
    EXPECT_STREQ(vmsd->name, "ramfb-dev");
    EXPECT_TRUE(vmstate_section_needed(vmsd, board.dev));
    std::vector<uint8_t> bytes = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, board.dev, nullptr, nullptr), 0); });
    EXPECT_EQ(bytes.size(), 28u); // the record as it is
    bytes.push_back(0); // in a stream, the next section follows
    // Another picture is shown meanwhile.
    ASSERT_EQ(write_record(kFrame + 0x80000, kXR24, 64, 64, 0), 0u);
    refresh();
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    ASSERT_EQ(vmstate_load_state(f, vmsd, board.dev, 1, &err), 0) << error_get_pretty(err);
    zuvo_fclose(f);
    refresh();
    EXPECT_EQ(surface_width(shown()), 320);
    EXPECT_EQ(surface_stride(shown()), 1280);
    EXPECT_EQ(surface_data(shown()), ram_ptr(kFrame));
}

// Boards of their own, each in a child: a fresh firmware-configuration
// device (or none) and a ramfb device with the given "x-migrate".
[[noreturn]] void realize_on(const char *board_kind, bool migrate = true)
{
    if (FWCfgState *old = fw_cfg_find()) {
        object_unparent(OBJECT(old));
    }
    if (!strcmp(board_kind, "without DMA")) {
        fw_cfg_init_mem_nodma(0xfe000000, 0xfe000001, 1);
    } else if (!strcmp(board_kind, "with DMA")) {
        fw_cfg_init_io_dma(0x520, &address_space_memory);
    }
    DeviceState *d = zdev_new(TYPE_RAMFB_DEVICE);
    object_property_set_bool(OBJECT(d), "x-migrate", migrate, &error_abort);
    Error *err = nullptr;
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(d), &err)) {
        fprintf(stderr, "refused: %s\n", error_get_pretty(err));
        exit(1);
    }
    fprintf(stderr, "section %s\n",
            vmstate_section_needed(DEVICE_GET_CLASS(d)->vmsd, d) ? "sent" : "not sent");
    exit(0);
}

TEST_F(RamfbTest, RealizeRequiresFwCfgWithDma)
{
    for (const char *kind : {"without DMA", "without fw_cfg"}) {
        SCOPED_TRACE(kind);
        EXPECT_EXIT(realize_on(kind), testing::ExitedWithCode(1),
                    "refused: ramfb device requires fw_cfg with DMA");
    }
}

TEST_F(RamfbTest, WithoutXMigrateNoSectionIsSent)
{
    EXPECT_EXIT(realize_on("with DMA", true), testing::ExitedWithCode(0), "section sent");
    EXPECT_EXIT(realize_on("with DMA", false), testing::ExitedWithCode(0), "section not sent");
}

} // namespace
