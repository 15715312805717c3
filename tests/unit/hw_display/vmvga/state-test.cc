// The adapter's saved state through the engine on a memory-backed stream:
// round trips between two adapters, save refusals, and crafted streams the
// loader must refuse with everything rebuilt so far let go.
#include "test-util.h"
#include "fixture.h"
#include "stream-fixture.h"
#include "migration/vmstate.h"
#include "ui/surface.h"
#include "util/aio.h"
#include "util/main-loop.h"

#include "io/channel-file.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace
{
// A copy of a description tree that saves whatever the records hold: no
// hooks and no check rows (they carry no data, so the stream layout is the
// same). KEEP decides, row by row, where a description ends early.
class RawDescriptions
{
  public:
    using Keep = std::function<bool(const VMStateDescription *, const VMStateField *)>;
    explicit RawDescriptions(Keep keep = nullptr) : keep_(std::move(keep)) {}
    const VMStateDescription *clone(const VMStateDescription *d)
    {
        if (d != &vmstate_vmvga && d != &vmstate_vmvga_internal &&
            strncmp(d->name, "vmvga_", 6) != 0) {
            return d; // the VGA core's and the PCI function's stay as they are
        }
        fields_.emplace_back();
        std::vector<VMStateField> &rows = fields_.back();
        for (const VMStateField *f = d->fields; f->name; f++) {
            if (keep_ && !keep_(d, f)) {
                break;
            }
            if ((f->flags & VMS_MUST_EXIST) && (f->flags & VMS_NO_STATE)) {
                continue;
            }
            VMStateField row = *f;
            if (row.vmsd) {
                row.vmsd = clone(row.vmsd);
            }
            rows.push_back(row);
        }
        rows.push_back(VMSTATE_END_OF_LIST());
        descs_.push_back(*d);
        VMStateDescription &c = descs_.back();
        c.pre_save = nullptr;
        c.post_save = nullptr;
        c.fields = rows.data();
        return &c;
    }

  private:
    Keep keep_;
    std::deque<std::vector<VMStateField>> fields_;
    std::deque<VMStateDescription> descs_;
};

class VmvgaStateTest : public VmvgaTest
{
  protected:
    std::vector<uint8_t> save(const VMStateDescription *d = &vmstate_vmvga, int *ret = nullptr)
    {
        return vmvga_save_bytes(dev, d, ret);
    }
    // The error of loading BYTES, or "" when the load succeeds.
    std::string load(std::vector<uint8_t> bytes) { return vmvga_load_bytes(dev, std::move(bytes)); }
    // A fresh adapter in place of the one that saved.
    void replace()
    {
        destroy();
        create();
    }
    // SVGA on at WIDTH x HEIGHT x 32 over a configured FIFO.
    void start(uint32_t width, uint32_t height)
    {
        create();
        reg_write(SVGA_REG_WIDTH, width);
        reg_write(SVGA_REG_HEIGHT, height);
        reg_write(SVGA_REG_BITS_PER_PIXEL, 32);
        reg_write(SVGA_REG_ENABLE, 1);
        fifo_setup(0x1000, 0x10000);
        reg_write(SVGA_REG_CONFIG_DONE, 1);
    }
    void define_unbacked(uint32_t w, uint32_t h)
    {
        ASSERT_TRUE(vmsvga_screen_define(s, 0, 1, w, h, 0, 0, false, VMSVGA_GMR_NONE, 0, 0, 0,
                                         false));
        ASSERT_NE(s->screen_base, nullptr);
        for (size_t i = 0; i < s->screen_base_size; i++) {
            s->screen_base[i] = uint8_t(i * 7 + 3);
        }
    }
    // Nothing of the heap state is left after a refused load.
    void expect_torn_down()
    {
        for (uint32_t i = 0; i < VMSVGA_MAX_OBJECTS; i++) {
            EXPECT_EQ(s->objects[i], nullptr) << i;
            EXPECT_FALSE(s->object_migration[i].present || s->object_migration[i].data) << i;
        }
        for (uint32_t i = 0; i < VMSVGA_MAX_CURSORS; i++) {
            EXPECT_FALSE(s->cursor_cache[i] || s->cursor_source[i]) << i;
            EXPECT_FALSE(s->cursor_migration[i].data || s->cursor_migration[i].and_data ||
                         s->cursor_migration[i].xor_data)
                << i;
        }
        EXPECT_FALSE(s->mob_cursor_cache || s->mob_cursor_source || s->mob_cursor_active);
        EXPECT_EQ(s->object_bytes, 0u);
        EXPECT_EQ(s->screen_base, nullptr);
        EXPECT_EQ(s->screen_base_size, 0u);
        EXPECT_EQ(s->screen_base_migration_size, 0u);
    }
};

// A stream too large to hold: pieces of bytes and runs of zeros, written
// by a thread into one end of a socket pair while the load reads the other.
class GeneratedStream
{
  public:
    void bytes(const uint8_t *p, size_t n)
    {
        pieces_.push_back({std::vector<uint8_t>(p, p + n), 0});
    }
    void be32(uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    void zeros(size_t n) { pieces_.push_back({{}, n}); }
    // An input stream fed by the writer; finish() after closing it.
    ZUVOFile *open()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        writer_ = std::thread([this, fd = sv[1]] {
            static const std::vector<uint8_t> zero(1 << 20);
            for (const Piece &p : pieces_) {
                size_t left = p.data.empty() ? p.zeros : p.data.size();
                const uint8_t *src = p.data.empty() ? nullptr : p.data.data();
                while (left) {
                    size_t n = src ? left : std::min(left, zero.size());
                    ssize_t w = send(fd, src ? src : zero.data(), n, MSG_NOSIGNAL);
                    if (w <= 0) {
                        close(fd); // the reader stopped early
                        return;
                    }
                    left -= size_t(w);
                    src = src ? src + w : nullptr;
                }
            }
            close(fd);
        });
        ZIOChannelFile *ioc = zio_channel_file_new_fd(sv[0]);
        ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(ioc));
        object_unref(OBJECT(ioc));
        return f;
    }
    void finish() { writer_.join(); }

  private:
    struct Piece {
        std::vector<uint8_t> data;
        size_t zeros;
    };
    std::vector<Piece> pieces_;
    std::thread writer_;
};

// A 32 x 32 cursor definition with 1-bit masks, handed to the adapter.
void define_mono_cursor(vmsvga_state_s *s, uint32_t id)
{
    vmsvga_cursor_definition_s def;
    def.width = def.height = 32;
    def.id = id;
    def.hot_x = 3;
    def.hot_y = 4;
    def.and_mask_bpp = def.xor_mask_bpp = 1;
    def.and_words = def.xor_words = 32;
    def.and_mask = static_cast<uint8_t *>(g_malloc0(128));
    def.xor_mask = static_cast<uint8_t *>(g_malloc0(128));
    for (uint32_t i = 0; i < 128; i++) {
        def.and_mask[i] = uint8_t(i & 1 ? 0xff : 0x0f);
        def.xor_mask[i] = uint8_t(i * 3);
    }
    vmsvga_cursor_define(s, &def);
    vmsvga_cursor_definition_clear(&def);
}
} // namespace

TEST_F(VmvgaStateTest, RoundTripRebuildsTheAdapter)
{
    start(1024, 768);
    define_unbacked(1024, 768);
    std::vector<uint8_t> screen(s->screen_base, s->screen_base + s->screen_base_size);
    // Objects: a pixmap and a bitmap.
    vmsvga_object_s *pix = vmsvga_object_create(s, 7, VMSVGA_OBJECT_PIXMAP, 64, 64, 32);
    ASSERT_NE(pix, nullptr);
    for (size_t i = 0; i < pix->size; i++) {
        pix->data[i] = uint8_t(i * 13);
    }
    ASSERT_NE(vmsvga_object_create(s, 499, VMSVGA_OBJECT_BITMAP, 33, 2, 1), nullptr);
    // An upload halfway into a third object.
    vmsvga_fifo_upload_begin(s, VMSVGA_OBJECT_PIXMAP, 9, 4, 4, 32);
    ASSERT_TRUE(s->fifo_upload.active);
    s->fifo_upload.received_words = 5;
    // A raw cursor (kept definition) and a rendered one without a source.
    define_mono_cursor(s, 2);
    ASSERT_NE(s->cursor_source[2], nullptr);
    ZUVOCursor *rendered = cursor_alloc(8, 8);
    for (int i = 0; i < 64; i++) {
        rendered->data[i] = 0xff000000u | uint32_t(i);
    }
    rendered->hot_x = 1;
    rendered->hot_y = 2;
    s->cursor_cache[5] = rendered;
    // A MOB cursor source as the 3D layer leaves it.
    define_mono_cursor(s, 3);
    s->mob_cursor_source = s->cursor_source[3];
    s->cursor_source[3] = nullptr;
    s->mob_cursor_cache = s->cursor_cache[3];
    s->cursor_cache[3] = nullptr;
    s->mob_cursor_active = true;
    // An interrupt raised and unmasked.
    s->irq_mask = SVGA_IRQFLAG_ANY_FENCE;
    s->irq_status = SVGA_IRQFLAG_ANY_FENCE;
    // A GMR defined before the save.
    ASSERT_TRUE(vmsvga_gmr_define2(s, 1, 1));
    std::vector<uint32_t> cursor2(s->cursor_cache[2]->data, s->cursor_cache[2]->data + 32 * 32);
    std::vector<uint8_t> bytes = save();
    // The records are empty again and the screen still the source's.
    EXPECT_FALSE(s->object_migration[7].present);
    EXPECT_EQ(s->object_migration[7].data, nullptr);
    EXPECT_EQ(s->screen_base_migration_size, 0u);

    replace();
    ASSERT_EQ(load(bytes), "");
    EXPECT_EQ(s->active_width, 1024u);
    EXPECT_EQ(s->active_height, 768u);
    ASSERT_TRUE(s->screen_defined);
    ASSERT_EQ(s->screen_base_size, 3145728u);
    EXPECT_EQ(s->screen_stride, 4096u);
    EXPECT_EQ(memcmp(s->screen_base, screen.data(), screen.size()), 0);
    ASSERT_NE(s->objects[7], nullptr);
    EXPECT_EQ(s->objects[7]->size, 64u * 64 * 4);
    EXPECT_EQ(s->objects[7]->data[100], uint8_t(100 * 13));
    ASSERT_NE(s->objects[499], nullptr);
    EXPECT_EQ(s->objects[499]->depth, 1u);
    EXPECT_EQ(s->objects[499]->stride, 8u);
    EXPECT_EQ(s->object_bytes, 64u * 64 * 4 + 16 + 4 * 4 * 4);
    EXPECT_TRUE(s->fifo_upload.active);
    EXPECT_EQ(s->fifo_upload.id, 9u);
    EXPECT_EQ(s->fifo_upload.received_words, 5u);
    ASSERT_NE(s->cursor_source[2], nullptr);
    ASSERT_NE(s->cursor_cache[2], nullptr);
    EXPECT_EQ(s->cursor_source[2]->and_size, 128u);
    EXPECT_EQ(s->cursor_cache[2]->hot_x, 3);
    EXPECT_EQ(memcmp(s->cursor_cache[2]->data, cursor2.data(), 32 * 32 * 4), 0);
    ASSERT_NE(s->cursor_cache[5], nullptr);
    EXPECT_EQ(s->cursor_source[5], nullptr);
    EXPECT_EQ(s->cursor_cache[5]->data[9], 0xff000009u);
    EXPECT_EQ(s->cursor_cache[5]->hot_y, 2);
    EXPECT_TRUE(s->mob_cursor_active);
    ASSERT_NE(s->mob_cursor_source, nullptr);
    EXPECT_NE(s->mob_cursor_cache, nullptr);
    EXPECT_EQ(vmvga_irq_level, 1) << "the interrupt line comes back";
    EXPECT_EQ(s->gmrs[1], nullptr) << "GMRs are not in the stream";
    EXPECT_FALSE(vmsvga_gmr_validate_range(s, 1, 0, 4));
    EXPECT_EQ(s->fc, 0x3D7u);
    for (const auto &r : s->object_migration) {
        EXPECT_FALSE(r.present || r.data);
    }
}

TEST_F(VmvgaStateTest, BackedScreenSendsNoHostBuffer)
{
    start(1024, 768);
    define_unbacked(1024, 768);
    size_t unbacked = save().size();
    ASSERT_TRUE(vmsvga_screen_define(s, 0, 1, 1024, 768, 0, 0, true, VMSVGA_GMR_FRAMEBUFFER, 0,
                                     4096, 0, false));
    std::vector<uint8_t> bytes = save();
    EXPECT_EQ(unbacked - bytes.size(), 3145728u);
    replace();
    ASSERT_EQ(load(bytes), "");
    EXPECT_TRUE(s->screen_backing_valid);
    EXPECT_EQ(s->screen_base, nullptr);
    EXPECT_EQ(s->screen_stride, 4096u);
}

TEST_F(VmvgaStateTest, LegacyHandoffMirrorIsActiveAgain)
{
    start(800, 600);
    s->screen_base = static_cast<uint8_t *>(g_malloc0(800 * 600 * 4));
    s->screen_base_size = 800 * 600 * 4;
    s->screen_stride = 800 * 4;
    s->screen_base[17] = 0x5a;
    s->legacy_handoff_active = true;
    std::vector<uint8_t> bytes = save();
    replace();
    ASSERT_EQ(load(bytes), "");
    EXPECT_TRUE(s->legacy_handoff_active);
    EXPECT_EQ(s->legacy_handoff_hold_frames, 8u);
    EXPECT_TRUE(s->legacy_handoff_timeout_armed);
    ASSERT_EQ(s->screen_base_size, 800u * 600 * 4);
    EXPECT_EQ(s->screen_base[17], 0x5a);
}

TEST_F(VmvgaStateTest, PendingSyncSchedulesTheFifo)
{
    start(640, 480);
    uint32_t next = 0x1000;
    ring_append(next, {SVGA_CMD_UPDATE, 0, 0, 8, 8});
    s->sync.store(1);
    std::vector<uint8_t> bytes = save();
    // The FIFO is guest RAM, which travels in its own section.
    std::vector<uint32_t> fifo(s->fifo, s->fifo + 0x10000 / 4);
    replace();
    memcpy(s->fifo, fifo.data(), fifo.size() * 4);
    ASSERT_EQ(load(bytes), "");
    EXPECT_EQ(s->sync.load(), 1u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 1u);
    // The scheduled bottom half runs the pending command.
    EXPECT_GT(aio_bh_poll(zuvo_get_aio_context()), 0);
    EXPECT_EQ(fifo_read(SVGA_FIFO_STOP), next);
}

TEST_F(VmvgaStateTest, VgaCoreVbeModeReloads)
{
    create();
    vbe_write(VBE_DISPI_INDEX_XRES, 800);
    vbe_write(VBE_DISPI_INDEX_YRES, 600);
    vbe_write(VBE_DISPI_INDEX_BPP, 32);
    vbe_write(VBE_DISPI_INDEX_ENABLE, VBE_DISPI_ENABLED);
    std::vector<uint8_t> bytes = save();
    replace();
    ASSERT_EQ(load(bytes), "");
    EXPECT_EQ(s->vga.vbe_regs[VBE_DISPI_INDEX_XRES], 800);
    EXPECT_EQ(s->vga.vbe_regs[VBE_DISPI_INDEX_ENABLE] & VBE_DISPI_ENABLED, VBE_DISPI_ENABLED);
    EXPECT_EQ(s->vga.vbe_line_offset, 3200u);
}

TEST_F(VmvgaStateTest, InconsistentScreensAreNotSaved)
{
    struct Row {
        const char *name;
        std::function<void(vmsvga_state_s *)> craft;
    } rows[] = {
        {"host buffer without a screen",
         [](vmsvga_state_s *s) {
             s->screen_base = static_cast<uint8_t *>(g_malloc0(64));
             s->screen_base_size = 64;
             s->screen_stride = 16;
         }},
        {"stride mismatch",
         [](vmsvga_state_s *s) {
             ASSERT_TRUE(vmsvga_screen_define(s, 0, 1, 640, 480, 0, 0, false, VMSVGA_GMR_NONE, 0,
                                              0, 0, false));
             s->screen_stride += 4;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start(640, 480);
        r.craft(s);
        int ret = 0;
        save(&vmstate_vmvga, &ret);
        EXPECT_LT(ret, 0);
        EXPECT_EQ(s->screen_base_migration_size, 0u);
        destroy();
    }
}

// Streams a valid adapter would never write, loaded into a fresh one.
TEST_F(VmvgaStateTest, CraftedStreamsAreRefusedAndTornDown)
{
    static uint32_t pixels[600];
    static uint8_t masks[2][256];
    struct Row {
        const char *name;
        const char *message; // in the load error
        std::function<void(vmsvga_state_s *)> craft;
    } rows[] = {
        {"shadow size 0 while enabled", "legacy VGA shadow size",
         [](vmsvga_state_s *s) { s->legacy_vga_size = 0; }},
        {"shadow smaller than the VGA window while enabled", "legacy VGA shadow size",
         [](vmsvga_state_s *s) { s->legacy_vga_size = 0x40000; }},
        {"bad active depth", "post load",
         [](vmsvga_state_s *s) { s->active_depth = 12; }},
        {"active cursor on above 3", "post load",
         [](vmsvga_state_s *s) { s->active_cursor_on = 4; }},
        {"object of type 3", "post load",
         [](vmsvga_state_s *s) {
             s->object_migration[1] = {true, 3, 1, 1, 32, 4, 4, masks[0]};
         }},
        {"object stride wrong", "post load",
         [](vmsvga_state_s *s) {
             s->object_migration[1] = {true, VMSVGA_OBJECT_PIXMAP, 2, 1, 32, 4, 4, masks[0]};
         }},
        {"absent object with data", "post load",
         [](vmsvga_state_s *s) { s->object_migration[1] = {false, 0, 0, 0, 0, 0, 4, masks[0]}; }},
        {"upload into a missing object", "post load",
         [](vmsvga_state_s *s) {
             s->fifo_upload = {true, false, VMSVGA_OBJECT_PIXMAP, 3, 16, 1};
         }},
        {"cursor 600 pixels wide", "post load",
         [](vmsvga_state_s *s) {
             auto &c = s->cursor_migration[4];
             c.present = true;
             c.width = 600;
             c.height = 1;
             c.pixel_count = 600;
             c.data = pixels;
         }},
        {"raw 32x32 1-bit cursor with 64-byte masks", "post load",
         [](vmsvga_state_s *s) {
             auto &c = s->cursor_migration[4];
             c = {};
             c.present = c.raw = true;
             c.width = c.height = 32;
             c.and_mask_bpp = c.xor_mask_bpp = 1;
             c.and_size = c.xor_size = 64;
             c.and_data = masks[0];
             c.xor_data = masks[1];
         }},
        {"MOB cursor at depth 8 in a 32-bit mode", "post load",
         [](vmsvga_state_s *s) {
             auto &c = s->mob_cursor_migration;
             c = {};
             c.present = c.raw = true;
             c.width = c.height = 8;
             c.and_mask_bpp = 1;
             c.xor_mask_bpp = 8;
             c.and_size = 32;
             c.xor_size = 64;
             c.and_data = masks[0];
             c.xor_data = masks[1];
         }},
        {"MOB cursor record while none is active", "post load",
         [](vmsvga_state_s *s) { s->mob_cursor_active = true; }},
        {"unbacked screen without its buffer", "post load",
         [](vmsvga_state_s *s) {
             s->screen_defined = true;
             s->screen_width = 640;
             s->screen_height = 480;
         }},
    };
    RawDescriptions raw;
    const VMStateDescription *unchecked = raw.clone(&vmstate_vmvga);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start(640, 480);
        // Something valid that the refusal has to let go again: an object,
        // a cursor and the 32x32 raw cursor whose masks are 128 bytes.
        static uint8_t object[8];
        s->object_migration[0] = {true, VMSVGA_OBJECT_BITMAP, 8, 2, 1, 4, 8, object};
        s->cursor_migration[4] = {};
        static uint8_t and_mask[128], xor_mask[128];
        auto &c = s->cursor_migration[6];
        c.present = c.raw = true;
        c.width = c.height = 32;
        c.and_mask_bpp = c.xor_mask_bpp = 1;
        c.and_size = c.xor_size = 128;
        c.and_data = and_mask;
        c.xor_data = xor_mask;
        s->legacy_vga_size = 0x80000;
        s->active_cursor_on = 1;
        r.craft(s);
        std::vector<uint8_t> bytes = save(unchecked);
        // The records pointed at the test's buffers.
        for (auto &o : s->object_migration) {
            o = {};
        }
        for (auto &m : s->cursor_migration) {
            m = {};
        }
        s->mob_cursor_migration = {};
        replace();
        std::string msg = load(bytes);
        EXPECT_NE(msg.find(r.message), std::string::npos) << msg;
        expect_torn_down();
        destroy();
    }
    // The same setup without a fault loads: the 128-byte masks are right.
    start(640, 480);
    static uint8_t and_mask[128], xor_mask[128];
    auto &c = s->cursor_migration[6];
    c.present = c.raw = true;
    c.width = c.height = 32;
    c.and_mask_bpp = c.xor_mask_bpp = 1;
    c.and_size = c.xor_size = 128;
    c.and_data = and_mask;
    c.xor_data = xor_mask;
    s->legacy_vga_size = 0x80000;
    std::vector<uint8_t> bytes = save(unchecked);
    s->cursor_migration[6] = {};
    replace();
    EXPECT_EQ(load(bytes), "");
    EXPECT_NE(s->cursor_source[6], nullptr);
}

// A size field that would size a huge loader allocation fails at its check
// row, before any allocation: the stream carries no data after the size.
TEST_F(VmvgaStateTest, HugeSizesFailBeforeTheyAllocate)
{
    struct Row {
        const char *name;
        const char *row;         // the check row named in the error
        const char *stop_before; // the buffer row the crafted stream ends at
        std::function<void(vmsvga_state_s *)> craft;
    } rows[] = {
        {"object data", "object data size", "data",
         [](vmsvga_state_s *s) {
             s->object_migration[0] = {true, VMSVGA_OBJECT_PIXMAP, 1, 1, 32, 4, 0xFFFFFFFFu,
                                       nullptr};
         }},
        {"cursor pixels", "cursor pixel count", "data",
         [](vmsvga_state_s *s) {
             s->cursor_migration[0].present = true;
             s->cursor_migration[0].pixel_count = 512 * 512 + 1;
         }},
        {"cursor masks", "cursor mask sizes", "and_data",
         [](vmsvga_state_s *s) {
             s->cursor_migration[0].present = true;
             s->cursor_migration[0].xor_size = 0xFFFFFFFFu;
         }},
        {"host screen buffer", "host screen buffer size", "screen_base",
         [](vmsvga_state_s *s) { s->screen_base_migration_size = 0xFFFFFFFFu; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RawDescriptions raw([&](const VMStateDescription *, const VMStateField *f) {
            return strcmp(f->name, r.stop_before) != 0;
        });
        const VMStateDescription *crafted = raw.clone(&vmstate_vmvga);
        start(640, 480);
        s->legacy_vga_size = 0x80000;
        r.craft(s);
        std::vector<uint8_t> bytes = save(crafted);
        s->object_migration[0] = {};
        s->cursor_migration[0] = {};
        s->screen_base_migration_size = 0;
        replace();
        // Neither the address space nor the resident set ever grew by the
        // declared size (the cursor row declares only 1 MiB, so only the
        // 4 GiB rows can show it).
        uint64_t peak = zuvo_test_status_bytes("VmPeak"), hwm = zuvo_test_status_bytes("VmHWM");
        std::string msg = load(bytes);
        EXPECT_NE(msg.find(r.row), std::string::npos) << msg;
        EXPECT_LT(zuvo_test_status_bytes("VmPeak") - peak, 64u << 20);
        EXPECT_LT(zuvo_test_status_bytes("VmHWM") - hwm, 64u << 20);
        EXPECT_EQ(s->object_migration[0].data, nullptr);
        EXPECT_EQ(s->cursor_migration[0].data, nullptr);
        EXPECT_EQ(s->screen_base, nullptr);
        destroy();
    }
}

// The VGA core's own checks hold inside the adapter's description.
TEST_F(VmvgaStateTest, CraftedVgaCoreFailsInsideTheAdapter)
{
    start(640, 480);
    s->vga.sr_index = 8;
    RawDescriptions raw;
    std::vector<uint8_t> bytes = save(raw.clone(&vmstate_vmvga));
    replace();
    std::string msg = load(bytes);
    EXPECT_NE(msg.find("sr_index"), std::string::npos) << msg;
}

// The objects' running total is held to 512 MiB when the objects are
// rebuilt: two of 256 MiB load, a third of 4 bytes after them is refused and
// the two already rebuilt are let go. The streams (over 512 MiB) are made
// while they are read.
TEST_F(VmvgaStateTest, ObjectTotalOverTheBudgetIsRefused)
{
    constexpr uint32_t kBig = 8192u * 8192 * 4;
    static_assert(2ull * kBig == SVGA_OBJECT_BUDGET, "two objects fill the budget");
    // Two big records whose data is a 4-byte marker in the skeleton, and
    // the small third.
    static const uint8_t marks[3][4] = {
        {0xa5, 0x5a, 0xc3, 0x10}, {0xa5, 0x5a, 0xc3, 0x11}, {0xa5, 0x5a, 0xc3, 0x12}};
    RawDescriptions raw;
    const VMStateDescription *unchecked = raw.clone(&vmstate_vmvga);
    for (bool third : {false, true}) {
        SCOPED_TRACE(third ? "512 MiB + 4 bytes" : "512 MiB");
        start(640, 480);
        s->legacy_vga_size = 0x80000;
        for (uint32_t i = 0; i < 2; i++) {
            s->object_migration[i] = {true, VMSVGA_OBJECT_PIXMAP,           8192, 8192, 32, 32768,
                                      4,    const_cast<uint8_t *>(marks[i])};
        }
        if (third) {
            s->object_migration[2] = {true, VMSVGA_OBJECT_PIXMAP,           1, 1, 32, 4,
                                      4,    const_cast<uint8_t *>(marks[2])};
        }
        std::vector<uint8_t> skeleton = save(unchecked);
        for (auto &o : s->object_migration) {
            o = {};
        }
        replace();
        // Each big record's size becomes 256 MiB and its marker 256 MiB of
        // zeros.
        GeneratedStream stream;
        size_t from = 0;
        for (uint32_t i = 0; i < 2; i++) {
            auto at = std::search(skeleton.begin() + from, skeleton.end(), marks[i], marks[i] + 4);
            ASSERT_NE(at, skeleton.end());
            size_t pos = size_t(at - skeleton.begin());
            ASSERT_EQ(skeleton[pos - 1], 4); // the size field before the data
            stream.bytes(skeleton.data() + from, pos - 4 - from);
            stream.be32(kBig);
            stream.zeros(kBig);
            from = pos + 4;
        }
        stream.bytes(skeleton.data() + from, skeleton.size() - from);
        stream.zeros(1); // the section footer
        ZUVOFile *f = stream.open();
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_vmvga, dev, 1, &err);
        zuvo_fclose(f);
        stream.finish();
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        if (third) {
            EXPECT_NE(ret, 0);
            EXPECT_NE(msg.find("post load hook failed for: vmvga_internal"), std::string::npos)
                << msg;
            EXPECT_NE(msg.find("ret: -22"), std::string::npos) << msg;
            expect_torn_down();
        } else {
            EXPECT_EQ(ret, 0) << msg;
            ASSERT_NE(s->objects[0], nullptr);
            ASSERT_NE(s->objects[1], nullptr);
            EXPECT_EQ(s->objects[1]->size, kBig);
            EXPECT_EQ(s->objects[1]->data[kBig - 1], 0);
            EXPECT_EQ(s->objects[2], nullptr);
            EXPECT_EQ(s->object_bytes, uint64_t(SVGA_OBJECT_BUDGET));
        }
        destroy();
    }
}

// A load that fails inside the stream leaves what it had loaded in the
// records; a later save sends only the adapter's own state and lets those
// buffers go (AddressSanitizer's leak check), and a save that ends early
// leaves borrowed pointers that the next load forgets instead of freeing.
TEST_F(VmvgaStateTest, RecordsLeftByAFailedLoadOrSaveAreNotReused)
{
    static uint8_t pixel[4] = {1, 2, 3, 4};
    RawDescriptions raw([](const VMStateDescription *, const VMStateField *f) {
        return strcmp(f->name, "and_data") != 0;
    });
    const VMStateDescription *crafted = raw.clone(&vmstate_vmvga);
    start(640, 480);
    s->legacy_vga_size = 0x80000;
    s->object_migration[3] = {true, VMSVGA_OBJECT_PIXMAP, 1, 1, 32, 4, 4, pixel};
    s->cursor_migration[0].present = true;
    s->cursor_migration[0].xor_size = 0xFFFFFFFFu;
    std::vector<uint8_t> bytes = save(crafted);
    s->object_migration[3] = {};
    s->cursor_migration[0] = {};
    replace();
    EXPECT_NE(load(bytes).find("cursor mask sizes"), std::string::npos);
    // Refused, the load leaves no record of its own behind.
    EXPECT_FALSE(s->object_migration[3].present);
    EXPECT_EQ(s->object_migration[3].data, nullptr);
    EXPECT_EQ(s->objects[3], nullptr);
    // The adapter has no object 3, so its stream has none.
    std::vector<uint8_t> clean = save();
    EXPECT_EQ(s->object_migration[3].data, nullptr);
    replace();
    EXPECT_EQ(load(clean), "");
    EXPECT_EQ(s->objects[3], nullptr);
    // A save that filled the records and ended without its post-save step:
    // the records point at the adapter's own object, which the next load's
    // clean-up must not free.
    vmsvga_object_s *o = vmsvga_object_create(s, 5, VMSVGA_OBJECT_PIXMAP, 2, 2, 32);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(vmsvga_pre_save(s), 0);
    EXPECT_EQ(s->object_migration[5].data, o->data);
    vmsvga_migration_buffers_clear(s);
    EXPECT_EQ(s->object_migration[5].data, nullptr);
    EXPECT_EQ(s->objects[5], o);
    o->data[0] = 7; // still the object's (AddressSanitizer: not freed)
}
