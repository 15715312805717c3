// The adapter's hardware cursor as the console's front end sees it: a
// listener records every cursor image and pointer call.  Definitions
// through the FIFO and directly, rendering of each mask combination, the
// reuse compare, palette recolouring, the latch of the cursor registers and
// of the FIFO bypass words, and the memory-object cursor over a fake 3D
// layer.
#include "fixture.h"
#include "guest-memory-fixture.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// What the console's front end was handed.
struct Seen {
    std::vector<std::vector<uint32_t>> images; // each cursor_define, pixels
    std::vector<std::pair<int, int>> hots;
    std::vector<std::string> mice; // "x,y,on"
};

struct CursorListener {
    DisplayChangeListener dcl = {};
    DisplayChangeListenerOps ops = {};
    Seen seen;
    static CursorListener *of(DisplayChangeListener *d)
    {
        return reinterpret_cast<CursorListener *>(d);
    }
};
static_assert(offsetof(CursorListener, dcl) == 0);

// Guest-backed objects of the fake layer, by id.
std::map<uint32_t, std::vector<uint8_t>> mobs;
// A read of this id at this offset fails.
uint32_t failing_mob = 0xFFFFFFFF, failing_offset = 0;

VMSVGA3DLayerOps mob_layer()
{
    VMSVGA3DLayerOps ops = vmsvga3d_layer;
    ops.guest_backed = true;
    ops.mob_size = [](vmsvga_state_s *, uint32_t id, uint32_t *size) {
        auto it = mobs.find(id);
        if (it == mobs.end()) {
            return false;
        }
        *size = uint32_t(it->second.size());
        return true;
    };
    ops.mob_read = [](vmsvga_state_s *, uint32_t id, uint32_t offset, void *dst, uint32_t len) {
        auto it = mobs.find(id);
        if (it == mobs.end() || uint64_t(offset) + len > it->second.size() ||
            (id == failing_mob && offset == failing_offset)) {
            return false;
        }
        memcpy(dst, it->second.data() + offset, len);
        return true;
    };
    return ops;
}

std::vector<uint8_t> mob_bytes(std::initializer_list<uint32_t> header, size_t payload,
                               uint8_t fill)
{
    std::vector<uint8_t> b(32 + payload, fill);
    size_t i = 0;
    for (uint32_t w : header) {
        memcpy(b.data() + 4 * i++, &w, 4);
    }
    return b;
}

class VmvgaCursorTest : public VmvgaTest
{
  protected:
    void start(uint32_t min = 4096, uint32_t max = SVGA_FIFO_SIZE)
    {
        start_svga(min, max);
        next = min;
        listen();
    }
    void listen()
    {
        l.ops.dpy_name = "cursor-recorder";
        l.ops.dpy_cursor_define = [](DisplayChangeListener *d, ZUVOCursor *c) {
            auto &seen = CursorListener::of(d)->seen;
            seen.images.emplace_back(c->data, c->data + size_t(c->width) * c->height);
            seen.hots.emplace_back(c->hot_x, c->hot_y);
        };
        l.ops.dpy_mouse_set = [](DisplayChangeListener *d, int x, int y, bool on) {
            CursorListener::of(d)->seen.mice.push_back(std::to_string(x) + "," +
                                                       std::to_string(y) + "," +
                                                       (on ? "on" : "off"));
        };
        zuvo_console_register_listener(s->vga.con, &l.dcl, &l.ops);
        l.seen = {};
    }
    void TearDown() override
    {
        if (l.dcl.ops) {
            zuvo_console_unregister_listener(&l.dcl);
        }
        mobs.clear();
        failing_mob = 0xFFFFFFFF;
        VmvgaTest::TearDown();
    }
    void push(const std::vector<uint32_t> &words) { ring_append(next, words); }
    // SYNC, then the BUSY read that runs the ring (1 while a command
    // waits or halts the ring).
    uint32_t sync()
    {
        reg_write(SVGA_REG_SYNC, 1);
        return reg_read(SVGA_REG_BUSY);
    }
    uint32_t stop() { return fifo_read(SVGA_FIFO_STOP); }

    // An AND/XOR definition with masks of the given bytes, through the
    // define operation.
    void define(uint32_t id, uint32_t w, uint32_t h, uint32_t and_bpp, uint32_t xor_bpp,
                const std::vector<uint8_t> &and_mask, const std::vector<uint8_t> &xor_mask,
                uint32_t hot_x = 0, uint32_t hot_y = 0)
    {
        vmsvga_cursor_definition_s def = {};
        def.id = id;
        def.width = w;
        def.height = h;
        def.hot_x = hot_x;
        def.hot_y = hot_y;
        def.and_mask_bpp = and_bpp;
        def.xor_mask_bpp = xor_bpp;
        def.and_words = uint32_t(and_mask.size() / 4);
        def.xor_words = uint32_t(xor_mask.size() / 4);
        def.and_mask = static_cast<uint8_t *>(g_memdup2(and_mask.data(), and_mask.size()));
        def.xor_mask = static_cast<uint8_t *>(g_memdup2(xor_mask.data(), xor_mask.size()));
        vmsvga_cursor_define(s, &def);
        vmsvga_cursor_definition_clear(&def);
    }
    void define_alpha(uint32_t id, uint32_t w, uint32_t h, const std::vector<uint32_t> &pixels)
    {
        vmsvga_cursor_definition_s def = {};
        def.id = id;
        def.width = w;
        def.height = h;
        def.xor_mask_bpp = 32;
        def.xor_words = uint32_t(pixels.size());
        def.xor_mask = static_cast<uint8_t *>(g_memdup2(pixels.data(), pixels.size() * 4));
        vmsvga_rgba_cursor_define(s, &def);
        vmsvga_cursor_definition_clear(&def);
    }
    // Shows slot ID at (X, Y) through the registers.
    void show(uint32_t id, uint32_t x, uint32_t y)
    {
        reg_write(SVGA_REG_CURSOR_ID, id);
        reg_write(SVGA_REG_CURSOR_X, x);
        reg_write(SVGA_REG_CURSOR_Y, y);
        reg_write(SVGA_REG_CURSOR_ON, 1);
    }
    std::vector<uint32_t> image(uint32_t id)
    {
        ZUVOCursor *c = s->cursor_cache[id];
        if (!c) {
            return {};
        }
        return std::vector<uint32_t>(c->data, c->data + size_t(c->width) * c->height);
    }

    CursorListener l;
    uint32_t next = 0;
};

std::vector<uint8_t> le_words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> b;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; i++) {
            b.push_back(uint8_t(w >> (8 * i)));
        }
    }
    return b;
}

TEST_F(VmvgaCursorTest, RenderingOfEachMaskCombination)
{
    start();
    // Two pixels wide, one high: rows are one word for every depth up to 16.
    struct Case {
        const char *what;
        uint32_t and_bpp, xor_bpp;
        std::vector<uint8_t> and_mask, xor_mask;
        std::vector<uint32_t> want;
    } cases[] = {
        // AND 1 / XOR 32: opaque where AND is 0 or XOR is not 0.
        {"and 1 xor 32",
         1,
         32,
         le_words({0x00000080}), // pixel 0 AND 1, pixel 1 AND 0
         le_words({0x00000000, 0x00123456}),
         {0x00000000, 0xFF123456}},
        {"and 1 xor 32, inversion shows as the colour",
         1,
         32,
         le_words({0x000000C0}),
         le_words({0x00ABCDEF, 0x00000000}),
         {0xFFABCDEF, 0x00000000}},
        // XOR 0x7FFF at 15 bits: white without low-bit replication.
        {"xor 15", 8, 15, le_words({0x00000000}), le_words({0x00007FFF}), {0xFFF8F8F8, 0xFF000000}},
        {"xor 16", 16, 16, le_words({0x0000FFFF}), le_words({0x07E00000}), {0, 0xFF00FC00}},
        // Bytes blue, green, red; the second pixel's AND is not all ones.
        {"xor 24", 24, 24, le_words({0x00FFFFFF, 0}), le_words({0x00332211, 0}),
         {0xFF332211, 0xFF000000}},
        {"and 32 transparent only with all ones", 32, 32, le_words({0xFFFFFFFF, 0x7FFFFFFF}),
         le_words({0, 0}), {0x00000000, 0xFF000000}},
    };
    for (const Case &c : cases) {
        define(7, 2, 1, c.and_bpp, c.xor_bpp, c.and_mask, c.xor_mask);
        EXPECT_EQ(image(7), c.want) << c.what;
    }
    // Mono: the console's two-colour form, XOR bits white, AND bits clear.
    define(9, 2, 1, 1, 1, le_words({0x00000040}), le_words({0x00000080}));
    EXPECT_EQ(image(9), (std::vector<uint32_t>{0xFFFFFFFF, 0x00000000}));

    // Alpha words are used as they are.
    define_alpha(10, 2, 1, {0x80FF0000, 0x00000000});
    EXPECT_EQ(image(10), (std::vector<uint32_t>{0x80FF0000, 0x00000000}));

    // Slot 500 is refused, 499 taken; nothing of that reached the console.
    define_alpha(500, 1, 1, {0xFF000000});
    define_alpha(499, 1, 1, {0xFF00FF00});
    EXPECT_EQ(image(499), std::vector<uint32_t>{0xFF00FF00});
    EXPECT_TRUE(l.seen.images.empty());
}

TEST_F(VmvgaCursorTest, ReuseAndPaletteRecolouring)
{
    start();
    // A depth-8 cursor on palette entry 5, shown.
    reg_write(SVGA_PALETTE_BASE + 15, 0x10);
    reg_write(SVGA_PALETTE_BASE + 16, 0x20);
    reg_write(SVGA_PALETTE_BASE + 17, 0x30);
    define(3, 1, 1, 8, 8, le_words({0}), le_words({5}));
    show(3, 100, 50);
    ASSERT_FALSE(l.seen.images.empty());
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFF102030});
    EXPECT_EQ(l.seen.mice.back(), "100,50,on");

    // The same bytes again: a compare, nothing for the console.
    l.seen = {};
    define(3, 1, 1, 8, 8, le_words({0}), le_words({5}));
    EXPECT_TRUE(l.seen.images.empty());
    EXPECT_TRUE(l.seen.mice.empty());
    // Unless the image went missing: then it is rendered and shown.
    cursor_unref(s->cursor_cache[3]);
    s->cursor_cache[3] = nullptr;
    define(3, 1, 1, 8, 8, le_words({0}), le_words({5}));
    ASSERT_FALSE(l.seen.images.empty());
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFF102030});
    // Different bytes replace the definition and show it.
    l.seen = {};
    define(3, 1, 1, 8, 8, le_words({0}), le_words({6}));
    ASSERT_FALSE(l.seen.images.empty());
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFF000000});

    // Rewriting the entry it uses recolours it on the console.
    l.seen = {};
    reg_write(SVGA_PALETTE_BASE + 18, 0xAB);
    ASSERT_FALSE(l.seen.images.empty());
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFFAB0000});
    // A 32-bit cursor is not touched by palette writes.
    define_alpha(4, 1, 1, {0xFF445566});
    ZUVOCursor *kept = s->cursor_cache[4];
    reg_write(SVGA_PALETTE_BASE + 0, 0x01);
    EXPECT_EQ(s->cursor_cache[4], kept);
}

TEST_F(VmvgaCursorTest, RegisterLatch)
{
    start();
    define_alpha(1, 1, 1, {0xFF0000FF});
    // CURSOR_ON before any X/Y: nothing latched, nothing shown.
    reg_write(SVGA_REG_CURSOR_ID, 1);
    reg_write(SVGA_REG_CURSOR_ON, 1);
    EXPECT_EQ(l.seen.mice.back(), "0,0,off");
    // A first (0, 0) is not latched either.
    reg_write(SVGA_REG_CURSOR_X, 0);
    reg_write(SVGA_REG_CURSOR_Y, 0);
    reg_write(SVGA_REG_CURSOR_ON, 1);
    EXPECT_FALSE(s->active_cursor_position_valid);
    EXPECT_EQ(l.seen.mice.back(), "0,0,off");
    // X and Y alone change nothing on the console.
    size_t calls = l.seen.mice.size();
    reg_write(SVGA_REG_CURSOR_X, 20);
    reg_write(SVGA_REG_CURSOR_Y, 30);
    EXPECT_EQ(l.seen.mice.size(), calls);
    reg_write(SVGA_REG_CURSOR_ON, 1);
    EXPECT_EQ(l.seen.mice.back(), "20,30,on");
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFF0000FF});
    // Once latched, (0, 0) is a position like any other.
    reg_write(SVGA_REG_CURSOR_X, 0);
    reg_write(SVGA_REG_CURSOR_Y, 0);
    reg_write(SVGA_REG_CURSOR_ON, 1);
    EXPECT_EQ(l.seen.mice.back(), "0,0,on");
    // CURSOR_ON 4 is ignored; 0 hides.
    reg_write(SVGA_REG_CURSOR_ON, 4);
    EXPECT_EQ(s->cursor_on, 1u);
    reg_write(SVGA_REG_CURSOR_ON, 0);
    EXPECT_EQ(l.seen.mice.back(), "0,0,off");
    // A slot without an image shows the built-in arrow, not nothing.
    show(42, 5, 5);
    EXPECT_EQ(l.seen.mice.back(), "5,5,on");
    ZUVOCursor *arrow = cursor_builtin_left_ptr();
    EXPECT_EQ(l.seen.images.back(),
              std::vector<uint32_t>(arrow->data, arrow->data + arrow->width * arrow->height));
    cursor_unref(arrow);
}

TEST_F(VmvgaCursorTest, FifoBypassWords)
{
    start();
    define_alpha(2, 1, 1, {0xFF00FF00});
    show(2, 10, 10);
    // Register-written 2: the bypass's on (1) differs and applies.
    reg_write(SVGA_REG_CURSOR_ON, 2);
    EXPECT_EQ(s->active_cursor_on, 2u);
    fifo_write(SVGA_FIFO_CURSOR_ON, 2);
    fifo_write(SVGA_FIFO_CURSOR_X, 10);
    fifo_write(SVGA_FIFO_CURSOR_Y, 10);
    fifo_write(SVGA_FIFO_CURSOR_COUNT, 1);
    l.seen = {};
    cursor_update_from_fifo(s);
    EXPECT_EQ(s->active_cursor_on, 1u);
    EXPECT_EQ(l.seen.mice, std::vector<std::string>{"10,10,on"});
    EXPECT_EQ(fifo_read(SVGA_FIFO_CURSOR_LAST_UPDATED), 1u);
    // The same count again: only an apply, which has nothing to give.
    fifo_write(SVGA_FIFO_CURSOR_X, 99);
    l.seen = {};
    cursor_update_from_fifo(s);
    EXPECT_TRUE(l.seen.mice.empty());
    EXPECT_EQ(s->active_cursor_x, 10u);
    // A new count moves it; the FIFO run applies the words too.
    fifo_write(SVGA_FIFO_CURSOR_COUNT, 2);
    push({SVGA_CMD_NOP});
    sync();
    EXPECT_EQ(l.seen.mice, std::vector<std::string>{"99,10,on"});
    EXPECT_EQ(fifo_read(SVGA_FIFO_CURSOR_LAST_UPDATED), 2u);
    // Off through the bypass; a pending id is taken from the register.
    define_alpha(3, 1, 1, {0xFFFF0000});
    reg_write(SVGA_REG_CURSOR_ID, 3);
    fifo_write(SVGA_FIFO_CURSOR_COUNT, 3);
    l.seen = {};
    cursor_update_from_fifo(s);
    EXPECT_EQ(s->active_cursor, 3u);
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFFFF0000});
    fifo_write(SVGA_FIFO_CURSOR_ON, 0);
    fifo_write(SVGA_FIFO_CURSOR_COUNT, 4);
    cursor_update_from_fifo(s);
    EXPECT_EQ(l.seen.mice.back(), "99,10,off");
    // A register area below word 14 turns the bypass off.
    fifo_write(SVGA_FIFO_MIN, 52);
    fifo_write(SVGA_FIFO_CURSOR_ON, 1);
    fifo_write(SVGA_FIFO_CURSOR_COUNT, 5);
    cursor_update_from_fifo(s);
    EXPECT_EQ(s->active_cursor_on, 0u);
}

// A FIFO run over an empty or refused ring reads no command but still
// applies the bypass words, then clears sync and BUSY.
TEST_F(VmvgaCursorTest, EmptyAndRefusedRingsApplyTheBypassWords)
{
    start();
    define_alpha(2, 1, 1, {0xFF00FF00});
    show(2, 10, 10);
    const uint32_t max = 4096 + 0x4000;
    static const struct {
        const char *name;
        uint32_t min, max, stop, next;
    } rings[] = {
        {"empty", 4096, max, 4100, 4100},
        {"unaligned NEXT_CMD", 4096, max, 4096, 4102},
        {"STOP below MIN", 4096, max, 4092, 4100},
        {"NEXT_CMD at MAX", 4096, max, 4096, max},
        {"MAX beyond the FIFO", 4096, SVGA_FIFO_SIZE + 4, 4096, 4100},
        {"ring below 10240 bytes", 4096, 4096 + 10236, 4096, 4100},
    };
    uint32_t count = 0;
    for (const auto &r : rings) {
        SCOPED_TRACE(r.name);
        fifo_write(SVGA_FIFO_MIN, r.min);
        fifo_write(SVGA_FIFO_MAX, r.max);
        fifo_write(SVGA_FIFO_STOP, r.stop);
        fifo_write(SVGA_FIFO_NEXT_CMD, r.next);
        fifo_write(r.min / 4, SVGA_CMD_NOP);
        count++;
        fifo_write(SVGA_FIFO_CURSOR_ON, 1);
        fifo_write(SVGA_FIFO_CURSOR_X, 20 + count);
        fifo_write(SVGA_FIFO_CURSOR_Y, 30 + count);
        fifo_write(SVGA_FIFO_CURSOR_COUNT, count);
        l.seen = {};
        // A run asked for by an earlier SYNC, through the BUSY read.
        s->sync.store(1);
        EXPECT_EQ(reg_read(SVGA_REG_BUSY), 0u);
        EXPECT_EQ(s->sync.load(), 0u);
        EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
        EXPECT_EQ(stop(), r.stop); // nothing was read
        EXPECT_EQ(l.seen.mice, std::vector<std::string>{std::to_string(20 + count) + "," +
                                                        std::to_string(30 + count) + ",on"});
        EXPECT_EQ(fifo_read(SVGA_FIFO_CURSOR_LAST_UPDATED), count);
    }
}

TEST_F(VmvgaCursorTest, FifoCursorCommands)
{
    start();
    // 32x32 with depths 1 and 32: 8 + 32 + 1024 words.
    std::vector<uint32_t> cmd = {SVGA_CMD_DEFINE_CURSOR, 5, 40, 3, 32, 32, 1, 32};
    cmd.insert(cmd.end(), 32, 0xFFFFFFFF);
    cmd.insert(cmd.end(), 1024, 0x00000000);
    cmd[8] = 0x7FFFFFFF; // the top-left pixel opaque
    cmd[8 + 32] = 0x00FFEEDD;
    ASSERT_EQ(cmd.size(), 1064u);
    uint32_t start_of_nop = next + 4 * 1064;
    push(cmd);
    push({SVGA_CMD_NOP});
    sync();
    EXPECT_EQ(stop(), start_of_nop + 4);
    ASSERT_NE(s->cursor_cache[5], nullptr);
    EXPECT_EQ(s->cursor_cache[5]->hot_x, 31); // 40 clamped to the width
    EXPECT_EQ(s->cursor_cache[5]->hot_y, 3);
    EXPECT_EQ(s->cursor_cache[5]->data[0], 0xFFFFEEDDu);
    EXPECT_EQ(s->cursor_cache[5]->data[1], 0x00000000u);

    // Depth 15 rows count 16 bits: 3 pixels take 2 words a row.
    cmd = {SVGA_CMD_DEFINE_CURSOR, 6, 0, 0, 3, 2, 15, 15, 0, 0, 0, 0, 0x7FFF, 0, 0, 0};
    push(cmd);
    push({SVGA_CMD_NOP});
    uint32_t after = next;
    sync();
    EXPECT_EQ(stop(), after);
    ASSERT_NE(s->cursor_cache[6], nullptr);
    EXPECT_EQ(s->cursor_cache[6]->data[0], 0xFFF8F8F8u);

    // MOVE_CURSOR (0, 0) first: stored, not latched; DISPLAY_CURSOR shows.
    push({SVGA_CMD_MOVE_CURSOR, 0, 0});
    sync();
    EXPECT_TRUE(s->cursor_x_valid && s->cursor_y_valid);
    EXPECT_FALSE(s->active_cursor_position_valid);
    push({SVGA_CMD_MOVE_CURSOR, 7, 8, SVGA_CMD_DISPLAY_CURSOR, 5, 1});
    l.seen = {};
    sync();
    EXPECT_EQ(l.seen.mice.back(), "7,8,on");
    EXPECT_EQ(l.seen.images.back()[0], 0xFFFFEEDDu);
    // The same id and state again publish nothing.
    l.seen = {};
    push({SVGA_CMD_DISPLAY_CURSOR, 5, 1});
    sync();
    EXPECT_TRUE(l.seen.images.empty());
    EXPECT_TRUE(l.seen.mice.empty());

    // An alpha cursor through the FIFO.
    push({SVGA_CMD_DEFINE_ALPHA_CURSOR, 11, 9, 9, 2, 1, 0x11223344, 0x55667788});
    sync();
    ASSERT_NE(s->cursor_cache[11], nullptr);
    EXPECT_EQ(image(11), (std::vector<uint32_t>{0x11223344, 0x55667788}));
    EXPECT_EQ(s->cursor_cache[11]->hot_x, 1);
    EXPECT_EQ(s->cursor_cache[11]->hot_y, 0);

    // 513 wide halts at the command.
    uint32_t at = next;
    push({SVGA_CMD_DEFINE_CURSOR, 1, 0, 0, 513, 1, 1, 1});
    EXPECT_EQ(sync(), 1u);
    EXPECT_EQ(stop(), at);
    EXPECT_EQ(sync(), 1u);
    EXPECT_EQ(stop(), at);
}

TEST_F(VmvgaCursorTest, OversizedAlphaCursors)
{
    struct Case {
        uint32_t min, max;
        bool dropped;
    } cases[] = {
        {4096, 4096 + (1u << 20), true},
        {16, SVGA_FIFO_SIZE, false},
    };
    for (const Case &c : cases) {
        start(c.min, c.max);
        uint32_t at = next;
        // A 512x512 alpha cursor of which only the head has arrived.
        push({SVGA_CMD_DEFINE_ALPHA_CURSOR, 1, 0, 0, 512, 512, 0xFF000000});
        sync();
        if (c.dropped) {
            EXPECT_EQ(stop(), next) << "ring of " << c.max - c.min;
        } else {
            EXPECT_EQ(stop(), at) << "ring of " << c.max - c.min;
            // The rest arrives: the command completes.
            push(std::vector<uint32_t>(512 * 512 - 1, 0xFF0000FF));
            sync();
            EXPECT_EQ(stop(), next);
            ASSERT_NE(s->cursor_cache[1], nullptr);
            EXPECT_EQ(s->cursor_cache[1]->data[0], 0xFF000000u);
            EXPECT_EQ(s->cursor_cache[1]->data[512 * 512 - 1], 0xFF0000FFu);
        }
        zuvo_console_unregister_listener(&l.dcl);
        l.dcl = {};
        destroy();
    }
}

TEST_F(VmvgaCursorTest, MemoryObjectCursor)
{
    VMSVGA3DLayerOps ops = mob_layer();
    vmsvga3d_set_layer(&ops);
    start();
    show(0, 30, 40);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"payload 0", mob_bytes({1, 0, 0, 1, 1, 0, 0, 0}, 4, 0xFF), false},
        {"payload + 32 above the limit",
         mob_bytes({1, 0, 0, 512, 512, 0, 0, 0x200001}, 0x200001, 0x80), false},
        {"512x512 alpha", mob_bytes({1, 600, 600, 512, 512, 0, 0, 1048576}, 1048576, 0x80), true},
        {"513x1 alpha", mob_bytes({1, 0, 0, 513, 1, 0, 0, 2052}, 2052, 0x80), false},
        {"payload beyond the object", mob_bytes({1, 0, 0, 2, 2, 0, 0, 16}, 12, 0x80), false},
        {"unknown type", mob_bytes({2, 0, 0, 1, 1, 0, 0, 4}, 4, 0x80), false},
        {"colour with exact masks", mob_bytes({0, 0, 0, 2, 1, 1, 32, 12}, 12, 0x00), true},
        {"colour with a short mask", mob_bytes({0, 0, 0, 2, 1, 1, 32, 8}, 8, 0x00), false},
        {"header shorter than 32 bytes", std::vector<uint8_t>(31, 0), false},
    };
    uint32_t id = 100;
    for (const Case &c : cases) {
        mobs[id] = c.bytes;
        s->mob_cursor_active = false;
        l.seen = {};
        reg_write(SVGA_REG_CURSOR_MOBID, id);
        EXPECT_EQ(s->mob_cursor_active, c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(l.seen.mice.back(), "30,40,on") << c.what;
            EXPECT_EQ(l.seen.images.back(),
                      std::vector<uint32_t>(s->mob_cursor_cache->data,
                                            s->mob_cursor_cache->data +
                                                s->mob_cursor_cache->width *
                                                    s->mob_cursor_cache->height))
                << c.what;
        } else {
            EXPECT_TRUE(l.seen.images.empty()) << c.what;
        }
        id++;
    }
    // The 512x512 one: hot spot clamped, pixels as read.
    mobs[200] = mob_bytes({1, 600, 600, 512, 512, 0, 0, 1048576}, 1048576, 0x80);
    reg_write(SVGA_REG_CURSOR_MOBID, 200);
    ASSERT_NE(s->mob_cursor_cache, nullptr);
    EXPECT_EQ(s->mob_cursor_cache->hot_x, 511);
    EXPECT_EQ(s->mob_cursor_cache->data[12345], 0x80808080u);
    // A replacement whose pixels cannot be read keeps the previous cursor.
    ZUVOCursor *kept = s->mob_cursor_cache;
    mobs[201] = mob_bytes({1, 0, 0, 4, 4, 0, 0, 64}, 64, 0x11);
    failing_mob = 201;
    failing_offset = 32;
    reg_write(SVGA_REG_CURSOR_MOBID, 201);
    EXPECT_EQ(s->mob_cursor_cache, kept);
    EXPECT_EQ(s->mob_cursor_source->width, 512u);
    // A slot id and CURSOR_ON return to the cache slots.
    define_alpha(0, 1, 1, {0xFF123456});
    show(0, 30, 40);
    EXPECT_FALSE(s->mob_cursor_active);
    EXPECT_EQ(l.seen.images.back(), std::vector<uint32_t>{0xFF123456});
    // Without guest-backed objects the register is ignored.
    vmsvga3d_set_layer(nullptr);
    reg_write(SVGA_REG_CURSOR_MOBID, 200);
    EXPECT_FALSE(s->mob_cursor_active);
}

// The same register against the build's own layer: the MOB is defined
// through the FIFO over two guest pages in descending order, so the
// pixels are read across two runs.
TEST_F(VmvgaCursorTest, MemoryObjectCursorFromGuestMemory)
{
    // Static: the adapter calls the table until the fixture unplugs it.
    static VMSVGA3DLayerOps ops = vmsvga3d_layer;
    // Only a guest-backed device takes the register.
    ops.guest_backed = true;
    vmsvga3d_set_layer(&ops);
    start();
    cfg_write(PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    uint8_t *ram = vmvga_guest_ram();
    memset(ram, 0, 64 * 4096);
    // A 32x32 alpha cursor: 32 header bytes and 4,096 pixel bytes.
    std::vector<uint8_t> bytes = mob_bytes({1, 3, 4, 32, 32, 0, 0, 4096}, 4096, 0x80);
    memcpy(ram + 41 * 4096, bytes.data(), 4096);
    memset(ram + 40 * 4096, 0x90, 4096);
    uint32_t table[2] = {41, 40};
    memcpy(ram + 2 * 4096, table, sizeof(table));
    show(0, 30, 40);
    push({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, 1, 0, 4096, 0, SVGA3D_MOBFMT_RANGE});
    push({SVGA_3D_CMD_DEFINE_GB_MOB, 16, 7, SVGA3D_MOBFMT_PT_1, 2, 32 + 4096});
    sync();
    ASSERT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD));
    reg_write(SVGA_REG_CURSOR_MOBID, 7);
    ASSERT_TRUE(s->mob_cursor_active);
    ASSERT_NE(s->mob_cursor_cache, nullptr);
    EXPECT_EQ(s->mob_cursor_cache->width, 32);
    EXPECT_EQ(s->mob_cursor_cache->hot_x, 3);
    EXPECT_EQ(s->mob_cursor_cache->data[0], 0x80808080u);
    EXPECT_EQ(s->mob_cursor_cache->data[32 * 32 - 9], 0x80808080u);
    EXPECT_EQ(s->mob_cursor_cache->data[32 * 32 - 1], 0x90909090u) << "from the second run";
    // A MOB that was never defined is no cursor.
    reg_write(SVGA_REG_CURSOR_MOBID, 8);
    EXPECT_EQ(s->mob_cursor_cache->data[32 * 32 - 1], 0x90909090u);
}

} // namespace
