// Text consoles behind "vc" character devices: sizes and kinds, the banner,
// refitting, keyboard bytes to the device's peer, the text image front ends
// read (within their buffer), and the console events.
#include <gtest/gtest.h>

#include "fake-display.h"
#include "main-loop-util.h"
#include "chardev/char-fe.h"
#include "ui/console-vc.h"
#include "util/config-file.h"
#include "util/error.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// The device's other end. It records what it receives and takes only as many bytes as room allows,
// so a test can play a slow or full reader by setting room. The handlers keep a pointer to the
// object, so it must stay in place until its destructor detaches it; as a local of the test body
// it goes before TearDown removes the devices.
struct Peer {
    CharFrontend fe = {};
    std::string got;
    int room = 1 << 20;

    explicit Peer(Chardev *chr)
    {
        EXPECT_TRUE(zuvo_chr_fe_init(&fe, chr, &error_abort));
        zuvo_chr_fe_set_handlers(
            &fe, [](void *o) { return static_cast<Peer *>(o)->room; },
            [](void *o, const uint8_t *buf, int size) {
                Peer *p = static_cast<Peer *>(o);
                p->got.append(reinterpret_cast<const char *>(buf), size);
                // Each delivery uses up room, so a peer with room for 4 takes 4 bytes and then
                // reports itself full.
                p->room -= size;
            },
            nullptr, nullptr, this, nullptr, true);
    }
    ~Peer() { zuvo_chr_fe_deinit(&fe, false); }
};

class TextConsoleTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        zuvo_console_early_init();
        // SetUp runs before each test, but the list of option groups belongs to the whole process,
        // so the group is added once.
        static bool options_added;
        if (!options_added) {
            zuvo_add_opts(&zuvo_chardev_opts);
            options_added = true;
        }
    }
    void TearDown() override
    {
        // The children are collected first and unparented afterwards, because removing one during
        // the walk would change the list being walked.
        std::vector<Object *> children;
        object_child_foreach(
            get_chardevs_root(),
            [](Object *child, void *opaque) {
                static_cast<std::vector<Object *> *>(opaque)->push_back(child);
                // Returning 0 lets the walk go on to the next child.
                return 0;
            },
            &children);
        for (Object *child : children) {
            object_unparent(child);
        }
        // Drops options a test left behind, so that a later test can use the same ids.
        zuvo_opts_reset(&zuvo_chardev_opts);
    }

    static Chardev *vc(const char *label, const char *spec)
    {
        Chardev *chr = zuvo_chr_new(label, spec, nullptr);
        EXPECT_NE(chr, nullptr) << spec;
        return chr;
    }
    static Chardev *from_options(const char *text)
    {
        // The options are needed only while the device is created; it lives on after they are
        // deleted. A failure in either step ends the program through error_abort.
        ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, text, true, &error_abort);
        Chardev *chr = zuvo_chr_new_from_opts(opts, nullptr, &error_abort);
        zuvo_opts_del(opts);
        return chr;
    }
    static ZuvoTextConsole *console(Chardev *chr) { return VC_CHARDEV(chr)->console; }
    static std::string row(ZuvoTextConsole *s, int y)
    {
        std::string r;
        for (int x = 0; x < s->vt.width; x++) {
            // y counts from the top of the live screen, which begins at y_base in the stored
            // lines.
            r += char(vt100_cell(&s->vt, s->vt.y_base + y, x)->ch);
        }
        // Trailing blanks are cut. For an empty row the search gives npos, and npos + 1 wraps to
        // 0, so the result is an empty string.
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }
    static void write(Chardev *chr, const std::string &s)
    {
        zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(s.data()), int(s.size()));
    }
};

TEST_F(TextConsoleTest, SizesAndKinds)
{
    // A cell is 8 by 16 pixels, so 80Cx24C is 640 by 384. A height of 600 holds 37 whole rows,
    // with 8 pixels left over.
    struct {
        const char *spec;
        bool fixed;
        int w, h, cols, rows;
    } cases[] = {
        {"vc:80Cx24C", true, 640, 384, 80, 24},
        {"vc", false, 640, 384, 80, 24},
        {"vc:800x600", true, 800, 600, 100, 37},
        {"vc:200Cx100C", true, 1600, 1600, 200, 100},
        {"vc:40Cx0C", false, 640, 384, 80, 24}, // a size of 0 is not given
        {"vc:4x4", true, 4, 4, 1, 1},           // smaller than a cell: one, clipped
    };
    int n = 0;
    for (const auto &c : cases) {
        // The devices stay alive until TearDown, so each one needs its own label.
        std::string label = "v" + std::to_string(n++);
        Chardev *chr = vc(label.c_str(), c.spec);
        ASSERT_NE(chr, nullptr);
        ZuvoTextConsole *s = console(chr);
        ZuvoConsole *con = &s->parent_obj;
        EXPECT_EQ(bool(ZUVO_IS_FIXED_TEXT_CONSOLE(con)), c.fixed) << c.spec;
        EXPECT_EQ(zuvo_console_is_fixedsize(con), c.fixed) << c.spec;
        EXPECT_FALSE(zuvo_console_is_graphic(con));
        EXPECT_EQ(surface_width(con->surface), c.w) << c.spec;
        EXPECT_EQ(surface_height(con->surface), c.h) << c.spec;
        EXPECT_EQ(s->vt.width, c.cols) << c.spec;
        EXPECT_EQ(s->vt.height, c.rows) << c.spec;
        EXPECT_EQ(chr->cols, c.cols) << c.spec;
        EXPECT_EQ(chr->rows, c.rows) << c.spec;
        EXPECT_EQ(chr->be_open, 1);
        g_autofree char *name = zuvo_console_get_label(con);
        EXPECT_STREQ(name, label.c_str());
        EXPECT_EQ(VC_CHARDEV(chr)->encoding, CHARDEV_VC_ENCODING_UTF8);
    }
    // Sizes no surface can have are refused, not aborted on.
    EXPECT_EQ(zuvo_chr_new("big", "vc:20000x100", nullptr), nullptr);
    // 4000 columns of 8 pixels are 32000 pixels, wider still than the 20000 refused above.
    EXPECT_EQ(zuvo_chr_new("wide", "vc:4000Cx10C", nullptr), nullptr);
}

TEST_F(TextConsoleTest, BannerInBlueThenDefaultAttributes)
{
    Chardev *chr = vc("serial0", "vc:80Cx24C");
    ZuvoTextConsole *s = console(chr);
    EXPECT_EQ(row(s, 0), "serial0 console");
    // "serial0 console" is 15 characters long.
    for (int x = 0; x < 15; x++) {
        EXPECT_EQ(vt100_cell(&s->vt, s->vt.y_base, x)->t_attrib.bgcol, ZUVO_COLOR_BLUE) << x;
    }
    EXPECT_EQ(s->vt.y, 1);
    EXPECT_EQ(s->vt.x, 0);
    // Text written after the banner has to come out in the default colours, which shows that the
    // blue does not leak into the guest's output.
    write(chr, "after");
    const TextAttributes &a = vt100_cell(&s->vt, s->vt.y_base + 1, 0)->t_attrib;
    EXPECT_EQ(a.bgcol, ZUVO_COLOR_BLACK);
    EXPECT_EQ(a.fgcol, ZUVO_COLOR_WHITE);
    EXPECT_EQ(row(s, 1), "after");
}

TEST_F(TextConsoleTest, ResizableConsolesFollowTheirSurface)
{
    Chardev *chr = vc("r", "vc");
    ZuvoTextConsole *s = console(chr);
    // Escape positions count from 1, so this writes to row index 1, below the banner.
    write(chr, "\033[2;1Hkept");
    zuvo_console_set_surface(&s->parent_obj, zuvo_create_displaysurface(800, 600));
    // The refit to the new surface has to be complete when this returns, in the terminal and in
    // the size the device reports.
    zuvo_console_hw_invalidate(&s->parent_obj);
    EXPECT_EQ(s->vt.width, 100);
    EXPECT_EQ(s->vt.height, 37);
    EXPECT_EQ(chr->cols, 100);
    EXPECT_EQ(chr->rows, 37);
    // The terminal draws straight into an image, so it has to switch to the new surface's one and
    // not keep the replaced one.
    EXPECT_EQ(s->vt.image, s->parent_obj.surface->image);
    EXPECT_EQ(row(s, 1), "kept") << "the text survives the refit";

    Chardev *fixed = vc("f", "vc:80Cx24C");
    ZuvoTextConsole *fs = console(fixed);
    zuvo_console_hw_invalidate(&fs->parent_obj);
    EXPECT_EQ(fs->vt.width, 80);
    EXPECT_EQ(fixed->cols, 80);
}

TEST_F(TextConsoleTest, KeyboardBytesReachThePeer)
{
    Chardev *chr = vc("k", "vc");
    ZuvoTextConsole *s = console(chr);
    Peer peer(chr);
    zuvo_text_console_put_keysym(s, 'a');
    EXPECT_TRUE(zuvo_text_console_put_linux(s, 103, false)); // up
    EXPECT_TRUE(zuvo_text_console_put_linux(s, 14, false));  // backspace
    EXPECT_TRUE(zuvo_text_console_put_linux(s, 105, true));  // Ctrl-Left
    EXPECT_TRUE(zuvo_text_console_put_linux(s, 111, false)); // delete
    EXPECT_FALSE(zuvo_text_console_put_linux(s, 30, false)) << "letters come as strings";
    EXPECT_FALSE(zuvo_text_console_put_linux(s, 111, true)) << "no Ctrl-Delete";
    EXPECT_FALSE(zuvo_text_console_put_linux(s, 110, false)) << "insert is not mapped";
    // The zero byte ends the string although the length given is 4, so "z" is not sent.
    zuvo_text_console_put_string(s, "xy\0z", 4);
    EXPECT_EQ(peer.got, std::string("a\033[A\x7f\x02\033[3~xy"));

    // Ctrl-Page-Up scrolls the view and sends nothing.
    peer.got.clear();
    // The key counts as handled although no byte goes out.
    EXPECT_TRUE(zuvo_text_console_put_linux(s, 104, true));
    EXPECT_EQ(peer.got, "");

    // The peer is full: bytes wait (at most 16) until it takes more.
    peer.room = 0;
    // 19 bytes are offered; the first 16 are kept and "XYZ" is lost.
    zuvo_text_console_put_string(s, "0123456789abcdefXYZ", 19);
    EXPECT_EQ(peer.got, "");
    peer.room = 4;
    // The peer has to announce its new room; raising the number alone moves nothing. The 12 bytes
    // left over follow at the second call.
    zuvo_chr_fe_accept_input(&peer.fe);
    EXPECT_EQ(peer.got, "0123");
    peer.room = 100;
    zuvo_chr_fe_accept_input(&peer.fe);
    EXPECT_EQ(peer.got, "0123456789abcdef");

    // Echo, switched through the device.
    peer.got.clear();
    zuvo_chr_fe_set_echo(&peer.fe, true);
    write(chr, "\033[5;1H");
    // With echo on, the text also appears on the screen, and the carriage return reaches the peer
    // as a newline and moves the cursor down.
    zuvo_text_console_put_string(s, "ok\r", 3);
    EXPECT_EQ(peer.got, "ok\n");
    EXPECT_EQ(row(s, 4), "ok");
    EXPECT_EQ(s->vt.y, 5);

    // A cursor query is answered to the peer.
    peer.got.clear();
    // The answer counts from 1: the echo left the cursor at row 5, column 0, so the reply is 6;1.
    // This step depends on the one before it.
    write(chr, "\033[6n");
    EXPECT_EQ(peer.got, "\033[6;1R");
}

// Cells as byte | fg << 8 | bg << 11 | bold << 21, the rows from the dirty
// range, then the text update and the cursor.
TEST_F(TextConsoleTest, TextImageForTextFrontEnds)
{
    Chardev *chr = vc("t", "vc:80Cx24C");
    ZuvoTextConsole *s = console(chr);
    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.reg(&s->parent_obj);
    EXPECT_NE(rl.take().find("text_resize 80x24"), std::string::npos);
    // The fill pattern marks cells that an update did not write.
    std::vector<uint32_t> cells(80 * 24, 0xdeadbeef);
    // Takes the changes pending from start-up, so that the next update reports just the text
    // written below.
    zuvo_console_hw_text_update(&s->parent_obj, cells.data()); // whatever the blink redrew
    rl.take();
    std::fill(cells.begin(), cells.end(), 0xdeadbeef);

    // Goes to row index 2, column index 4, writes a bold yellow A on blue, then resets the
    // attributes and writes B.
    write(chr, "\033[3;5H\033[1;33;44mA\033[mB");
    zuvo_console_hw_text_update(&s->parent_obj, cells.data());
    EXPECT_EQ(cells[2 * 80 + 4], 'A' | ZUVO_COLOR_YELLOW << 8 | ZUVO_COLOR_BLUE << 11 | 1 << 21);
    EXPECT_EQ(cells[2 * 80 + 5], 'B' | ZUVO_COLOR_WHITE << 8);
    // Columns 4 and 5 changed, but cells are refreshed by whole rows.
    EXPECT_EQ(cells[2 * 80 + 0], ' ' | ZUVO_COLOR_WHITE << 8) << "the whole row";
    EXPECT_EQ(cells[1 * 80 + 4], 0xdeadbeef) << "rows outside the range stay";
    EXPECT_EQ(cells[3 * 80 + 4], 0xdeadbeef);
    // The width is the last column less the first, as front ends take it.
    std::string log = rl.take();
    // A and B are in columns 4 and 5, so the width sent is 5 - 4 = 1. The cursor stands after B in
    // column 6.
    EXPECT_EQ(log.substr(log.find("text_")), "text_update 4,2,1,1; text_cursor 6,2");
    // Nothing new: nothing sent.
    zuvo_console_hw_text_update(&s->parent_obj, cells.data());
    EXPECT_EQ(rl.take(), "");
    rl.unreg();
}

// A console larger than the front end's buffer fills only the buffer (an
// ASan build reports a write past its end).
TEST_F(TextConsoleTest, TextImageStaysWithinTheCellLimit)
{
    Chardev *chr = vc("big", "vc:200Cx100C");
    ZuvoTextConsole *s = console(chr);
    // No newlines are needed, as 200 characters fill a row and the text wraps. The banner takes
    // the first row, so the last line scrolls it away and row i holds letter i % 26.
    for (int i = 0; i < 100; i++) {
        write(chr, std::string(200, char('a' + i % 26)));
    }
    EXPECT_EQ(s->vt.text_y[1], 99);
    auto *cells = new uint32_t[ZUVO_TEXT_CELLS_MAX];
    std::fill(cells, cells + ZUVO_TEXT_CELLS_MAX, 0);
    RecordingListener rl;
    rl.rops.dpy_refresh = nullptr;
    rl.reg(&s->parent_obj);
    rl.take();
    // Puts the whole screen back in the dirty range, so the update starts at the first cell and
    // wants all 100 rows.
    vt100_refresh(&s->vt);
    zuvo_console_hw_text_update(&s->parent_obj, cells);
    // 80 rows of 200 cells fit, so the last cell comes from row 79: 79 % 26 = 1, a "b".
    EXPECT_EQ(cells[ZUVO_TEXT_CELLS_MAX - 1] & 0xff, uint32_t('a' + 79 % 26));
    std::string log = rl.take();
    EXPECT_EQ(log.substr(log.find("text_"), 24), "text_update 0,0,199,80; ");
    delete[] cells;
    // The same in a larger buffer: nothing at or beyond the limit changes.
    std::vector<uint32_t> larger(20000, 0xdeadbeef);
    // The update before emptied the range, so it has to be filled again.
    vt100_refresh(&s->vt);
    zuvo_console_hw_text_update(&s->parent_obj, larger.data());
    EXPECT_NE(larger[ZUVO_TEXT_CELLS_MAX - 1], 0xdeadbeef);
    EXPECT_EQ(std::count(larger.begin() + ZUVO_TEXT_CELLS_MAX, larger.end(), 0xdeadbeef),
              20000 - ZUVO_TEXT_CELLS_MAX);
    rl.unreg();

    // A shrunk terminal whose dirty range still reaches the old last row.
    Chardev *r = vc("shrinking", "vc");
    ZuvoTextConsole *rs = console(r);
    write(r, "\033[24;1Hbottom");
    // 640 by 160 pixels give 80 columns and 10 rows.
    pixman_image_t *small = pixman_image_create_bits(PIXMAN_x8r8g8b8, 640, 160, nullptr, 0);
    // Shrinks the terminal directly, without a new console surface, while the dirty range still
    // includes row 23.
    vt100_set_image(&rs->vt, small);
    std::vector<uint32_t> ten_rows(80 * 24, 0xdeadbeef);
    zuvo_console_hw_text_update(&rs->parent_obj, ten_rows.data());
    // The 10 remaining rows take 800 cells; the other 14 rows of 80 must keep the fill pattern.
    EXPECT_EQ(std::count(ten_rows.begin() + 800, ten_rows.end(), 0xdeadbeef), 80 * 14)
        << "rows below the shrunk screen are not written";
    // A start column equal to the width means that no column is dirty.
    EXPECT_EQ(rs->vt.text_x[0], 80) << "the range is emptied";
    // The terminal has to leave the small image before its reference is dropped, or it would go on
    // pointing at freed memory.
    vt100_set_image(&rs->vt, rs->parent_obj.surface->image);
    pixman_image_unref(small);
}

TEST_F(TextConsoleTest, ConsoleEventsAndEncoding)
{
    // Deriving from Notifier lets the callback cast the notifier it is given back to this type and
    // reach the list.
    struct Events : Notifier {
        std::vector<std::string> seen;
    } events;
    events.notify = [](Notifier *n, void *data) {
        auto *ev = static_cast<ZuvoConsoleEvent *>(data);
        // The label is read in both events, so the console must still be intact when its removal
        // is announced.
        g_autofree char *label = zuvo_console_get_label(ev->con);
        static_cast<Events *>(n)->seen.push_back(
            std::string(ev->type == ZUVO_CONSOLE_ADDED ? "added " : "removed ") + label);
    };
    zuvo_console_add_notifier(&events);
    Chardev *chr = from_options("vc,id=raw,cols=80,rows=24,encoding=cp437");
    ASSERT_NE(chr, nullptr);
    ZuvoTextConsole *s = console(chr);
    EXPECT_EQ(s->vt.encoding, CHARDEV_VC_ENCODING_CP437);
    g_autofree char *enc = object_property_get_str(OBJECT(chr), "encoding", &error_abort);
    EXPECT_STREQ(enc, "cp437");
    // Alone, this byte is not valid UTF-8. In cp437 it is a character of its own, and the cell
    // keeps its code.
    write(chr, "\x82");
    EXPECT_EQ(row(s, 1), "\x82");
    // The index is taken while the console exists; after the unparent below, s must not be used.
    int index = zuvo_console_get_index(&s->parent_obj);
    EXPECT_EQ(zuvo_console_lookup_by_index(index), &s->parent_obj);
    object_unparent(OBJECT(chr));
    EXPECT_EQ(zuvo_console_lookup_by_index(index), nullptr) << "the console went with it";
    // The notifier lives on this function's stack, so it has to be removed before the test
    // returns.
    zuvo_console_remove_notifier(&events);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"added raw", "removed raw"}));
    Error *err = nullptr;
    // Parsing accepts any text as the encoding; the value is checked when the device is created,
    // so the error is expected there. The options stay the test's to delete even after that
    // failure.
    ZuvoOpts *opts =
        zuvo_opts_parse(&zuvo_chardev_opts, "vc,id=bad,encoding=latin1", true, &error_abort);
    EXPECT_EQ(zuvo_chr_new_from_opts(opts, nullptr, &err), nullptr);
    zuvo_opts_del(opts);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "invalid parameter value: latin1");
    error_free(err);
}
} // namespace
