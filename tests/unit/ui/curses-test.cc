// The text-terminal front end without a terminal: the pad layout, the
// cursor, the rows drawn into a real curses pad, the glyphs of the font
// bytes against the iconv tool and the line-drawing set, and the key loop
// on fed reads with and without a keyboard layout.
#include <gtest/gtest.h>

#include "ui/console.h"
#include "util/error.h"
#include "util/host-facts.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// Last: ncurses defines OK, ERR and the KEY_ names as macros.
#include "ui/curses.h"

namespace
{
// ---- Pad layout and cursor ----

TEST(Curses, PadLayout)
{
    struct Case {
        int w, h, cols, rows;
        CursesPadLayout want;
    } cases[] = {
        // A small pad is centred with blank margins.
        {80, 25, 100, 30, {0, 0, 10, 2, 90, 27}},
        // A large one is cropped around its centre.
        {80, 25, 60, 20, {10, 2, 0, 0, 60, 20}},
        {200, 60, 120, 40, {40, 10, 0, 0, 120, 40}},
        // Odd margins round down on the left and top.
        {80, 25, 81, 26, {0, 0, 0, 0, 80, 25}},
        {80, 25, 79, 24, {0, 0, 0, 0, 79, 24}},
        {80, 25, 80, 25, {0, 0, 0, 0, 80, 25}},
    };
    for (const Case &c : cases) {
        CursesPadLayout l = curses_pad_layout(c.w, c.h, c.cols, c.rows);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.cols << "x" << c.rows);
        EXPECT_EQ(l.px, c.want.px);
        EXPECT_EQ(l.py, c.want.py);
        EXPECT_EQ(l.sminx, c.want.sminx);
        EXPECT_EQ(l.sminy, c.want.sminy);
        EXPECT_EQ(l.smaxx, c.want.smaxx);
        EXPECT_EQ(l.smaxy, c.want.smaxy);
    }
}

TEST(Curses, CursorOnAndOffTheTerminal)
{
    const CursesPadLayout centred = curses_pad_layout(80, 25, 100, 30);
    const CursesPadLayout cropped = curses_pad_layout(80, 25, 60, 20);
    struct Case {
        const CursesPadLayout *l;
        int cols, rows, x, y;
        bool on;
        int tx, ty;
    } cases[] = {
        {&centred, 100, 30, 0, 0, true, 10, 2},   {&centred, 100, 30, 79, 24, true, 89, 26},
        {&centred, 100, 30, -1, 0, false, 0, 0},  {&cropped, 60, 20, 10, 2, true, 0, 0},
        {&cropped, 60, 20, 69, 21, true, 59, 19}, {&cropped, 60, 20, 9, 5, false, 0, 0},
        {&cropped, 60, 20, 70, 5, false, 0, 0},   {&cropped, 60, 20, 20, 1, false, 0, 0},
        {&cropped, 60, 20, 20, 22, false, 0, 0},
    };
    for (const Case &c : cases) {
        int tx = -100, ty = -100;
        bool on = curses_cursor_on_terminal(*c.l, c.cols, c.rows, c.x, c.y, &tx, &ty);
        SCOPED_TRACE(testing::Message() << "cursor " << c.x << "," << c.y);
        EXPECT_EQ(on, c.on);
        if (c.on) {
            EXPECT_EQ(tx, c.tx);
            EXPECT_EQ(ty, c.ty);
        }
    }
}

// ---- A terminal on /dev/null ----

class Terminal
{
  public:
    Terminal(int cols, int rows, const char *type = "xterm")
    {
        out_ = fopen("/dev/null", "w");
        in_ = fopen("/dev/null", "r");
        setenv("TERM", type, 1);
        screen_ = newterm(type, out_, in_);
        EXPECT_NE(screen_, nullptr);
        resizeterm(rows, cols);
    }
    ~Terminal()
    {
        endwin();
        delscreen(screen_);
        fclose(out_);
        fclose(in_);
    }

  private:
    FILE *out_ = nullptr, *in_ = nullptr;
    SCREEN *screen_ = nullptr;
};

wchar_t pad_char(WINDOW *pad, int y, int x, attr_t *attrs = nullptr, short *pair = nullptr)
{
    cchar_t c;
    EXPECT_EQ(mvwin_wch(pad, y, x, &c), OK);
    wchar_t wch[CCHARW_MAX + 1] = {};
    attr_t a = 0;
    short p = 0;
    getcchar(&c, wch, &a, &p, nullptr);
    if (attrs) {
        *attrs = a;
    }
    if (pair) {
        *pair = p;
    }
    return wch[0];
}

// A console 200 cells wide on a 120-column terminal: each row is read at
// its own stride, not the pad's width.
TEST(Curses, RowsAreReadAtTheConsoleWidth)
{
    Terminal term(120, 40);
    std::vector<cchar_t> glyphs(256);
    memset(glyphs.data(), 0, 256 * sizeof(cchar_t));
    const int gwidth = 200, gheight = 60;
    // Exactly the buffer the front end has, so a read past it is caught.
    std::vector<uint32_t> screen(ZUVO_TEXT_CELLS_MAX);
    for (size_t i = 0; i < screen.size(); i++) {
        screen[i] = 0x21 + uint32_t(i % 94);
    }
    WINDOW *pad = newpad(40, 120);
    ASSERT_NE(pad, nullptr);
    curses_draw_rows(pad, 120, screen.data(), gwidth, 0, gheight, glyphs.data());
    for (int row : {0, 1, 2, 39}) {
        for (int x : {0, 1, 119}) {
            size_t cell = size_t(row) * gwidth + size_t(x);
            SCOPED_TRACE(testing::Message() << "row " << row << " column " << x);
            EXPECT_EQ(pad_char(pad, row, x), wchar_t(screen[cell]));
        }
    }
    delwin(pad);
}

TEST(Curses, RowsStopAtTheCellLimit)
{
    Terminal term(120, 80);
    std::vector<cchar_t> glyphs(256);
    memset(glyphs.data(), 0, 256 * sizeof(cchar_t));
    // 300 cells a row: row 53 starts at 15900, its cells from 16000 on are
    // beyond the buffer.
    std::vector<uint32_t> screen(ZUVO_TEXT_CELLS_MAX, 'x');
    screen[15999] = 'y';
    WINDOW *pad = newpad(80, 120);
    ASSERT_NE(pad, nullptr);
    curses_draw_rows(pad, 120, screen.data(), 300, 0, 80, glyphs.data());
    EXPECT_EQ(pad_char(pad, 53, 99), L'y');
    EXPECT_EQ(pad_char(pad, 53, 100), L' ');
    EXPECT_EQ(pad_char(pad, 54, 0), L' ');
    // Nonsense sizes draw nothing and read nothing.
    curses_draw_rows(pad, 120, screen.data(), 0, 0, 80, glyphs.data());
    curses_draw_rows(pad, 120, screen.data(), -5, 0, 80, glyphs.data());
    curses_draw_rows(pad, 120, screen.data(), 300, -3, 2, glyphs.data());
    curses_draw_rows(pad, 120, screen.data(), 300, 0, INT32_MAX, glyphs.data());
    delwin(pad);
}

// The cell's colour pair and bold bit, and the glyph of its byte.
TEST(Curses, CellAttributesAndGlyphs)
{
    Terminal term(80, 25);
    std::vector<cchar_t> glyphs(256);
    memset(glyphs.data(), 0, 256 * sizeof(cchar_t));
    wchar_t smiley[2] = {0x263A, 0};
    setcchar(&glyphs[1], smiley, A_NORMAL, 0, nullptr);
    WINDOW *pad = newpad(25, 80);
    ASSERT_NE(pad, nullptr);
    // Byte 1, foreground 6 on background 1, bold; then byte 'A' with an
    // empty glyph, shown as itself, foreground 7.
    const uint32_t screen[2] = {0x01 | 6u << 8 | 1u << 11 | 1u << 21, 'A' | 7u << 8};
    curses_draw_rows(pad, 80, screen, 2, 0, 1, glyphs.data());
    attr_t a;
    short p;
    EXPECT_EQ(pad_char(pad, 0, 0, &a, &p), wchar_t(0x263A));
    EXPECT_EQ(p, 6 | 1 << 3);
    EXPECT_TRUE(a & A_BOLD);
    EXPECT_EQ(pad_char(pad, 0, 1, &a, &p), L'A');
    EXPECT_EQ(p, 7);
    EXPECT_FALSE(a & A_BOLD);
    delwin(pad);
}

// VGA colour numbers have blue in bit 0 and red in bit 2; curses colours
// are the other way round.
TEST(Curses, ColourPairs)
{
    Terminal term(80, 25, "xterm-256color");
    ASSERT_EQ(start_color(), OK);
    ASSERT_GT(COLOR_PAIRS, 256);
    int f0, b0;
    ASSERT_EQ(extended_pair_content(0, &f0, &b0), OK);
    curses_setup_colours();
    auto curses_colour = [](int vga) { return (vga & 1) << 2 | (vga & 2) | (vga & 4) >> 2; };
    for (int n = 1; n < 64; n++) {
        int f = -2, b = -2;
        ASSERT_EQ(extended_pair_content(n, &f, &b), OK) << n;
        EXPECT_EQ(f, curses_colour(n & 7)) << "pair " << n;
        EXPECT_EQ(b, curses_colour(n >> 3)) << "pair " << n;
    }
    for (int n : {64, 65, 127, 255, 32767, 32768, COLOR_PAIRS - 1}) {
        int f = -2, b = -2;
        ASSERT_EQ(extended_pair_content(n, &f, &b), OK) << n;
        EXPECT_EQ(f, COLOR_WHITE) << "pair " << n;
        EXPECT_EQ(b, COLOR_BLACK) << "pair " << n;
    }
    // Pair 0 is left as the terminal has it.
    int f = -2, b = -2;
    ASSERT_EQ(extended_pair_content(0, &f, &b), OK);
    EXPECT_EQ(f, f0);
    EXPECT_EQ(b, b0);
}

// ---- Glyphs ----

// A temporary file or directory, removed however the test ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
};

std::string run(const std::string &cmd, const std::string &input)
{
    char path[] = "/tmp/zuvo-curses-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string full = cmd + " < " + path;
    FILE *p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << full;
    unlink(path);
    return out;
}

std::vector<wchar_t> decode_utf8(const std::string &s)
{
    std::vector<wchar_t> out;
    mbstate_t ps{};
    for (size_t i = 0; i < s.size();) {
        wchar_t w;
        size_t n = mbrtowc(&w, s.data() + i, s.size() - i, &ps);
        if (n == size_t(-1) || n == size_t(-2) || n == 0) {
            ADD_FAILURE() << "bad UTF-8 at " << i;
            break;
        }
        out.push_back(w);
        i += n;
    }
    return out;
}

class Locale
{
  public:
    explicit Locale(const char *name)
    {
        old_ = setlocale(LC_CTYPE, nullptr);
        ok_ = setlocale(LC_CTYPE, name) != nullptr;
    }
    ~Locale() { setlocale(LC_CTYPE, old_.c_str()); }
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_;
};

TEST(Curses, GlyphsInUtf8AreTheCodePage)
{
    Locale loc("C.UTF-8");
    ASSERT_TRUE(loc.ok());
    std::vector<cchar_t> glyphs(256);
    ASSERT_TRUE(curses_make_glyphs("CP437", "UTF-8", glyphs.data()));

    std::string bytes;
    for (int i = 0x20; i < 0x100; i++) {
        bytes.push_back(char(i));
    }
    std::vector<wchar_t> want = decode_utf8(run("iconv -f CP437 -t UTF-8", bytes));
    ASSERT_EQ(want.size(), 0xe0u);
    for (int i = 0x20; i < 0x100; i++) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << i);
        // The delete glyph is the house, whatever the code page says.
        wchar_t w = i == 0x7f ? wchar_t(0x2302) : want[size_t(i - 0x20)];
        EXPECT_EQ(glyphs[size_t(i)].chars[0], w);
        // No line-drawing character in a UTF-8 terminal.
        EXPECT_FALSE(glyphs[size_t(i)].attr & A_ALTCHARSET);
    }
    // The PC's glyphs of the control bytes, byte 0 blank.
    std::vector<wchar_t> controls = decode_utf8(" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼");
    ASSERT_EQ(controls.size(), 32u);
    for (int i = 0; i < 0x20; i++) {
        EXPECT_EQ(glyphs[size_t(i)].chars[0], controls[size_t(i)]) << "byte " << i;
    }
}

TEST(Curses, ConverterFailuresAreReported)
{
    Locale loc("C.UTF-8");
    std::vector<cchar_t> glyphs(256);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(curses_make_glyphs("NO-SUCH-CHARSET", "UTF-8", glyphs.data()));
    EXPECT_FALSE(curses_make_glyphs("CP437", "NO-SUCH-CODESET", glyphs.data()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not convert font glyphs from NO-SUCH-CHARSET: '"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Could not convert font glyphs from UCS-2: '"), std::string::npos) << err;
}

// A KOI8-R terminal: the box-drawing bytes of the code page become the
// terminal's line-drawing characters; the others keep their glyph.
TEST(Curses, LineDrawingInAnEightBitLocale)
{
    char dir[] = "/tmp/zuvo-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    RemovedAtEnd remove_dir{dir};
    std::string out = std::string(dir) + "/ru_RU.KOI8-R";
    // Its charmap is read through gzip, which needs a standard input even
    // when a test before closed ours.
    std::string cmd = "localedef -i ru_RU -f KOI8-R " + out + " </dev/null 2>/dev/null";
    int rc = system(cmd.c_str());
    // localedef warns with status 1 and still writes the locale.
    ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << cmd << ": status " << rc;
    setenv("LOCPATH", dir, 1);
    {
        Locale loc("ru_RU.KOI8-R");
        ASSERT_TRUE(loc.ok()) << "localedef (Debian locales) made no usable locale";
        Terminal term(80, 25);
        std::vector<cchar_t> glyphs(256);
        ASSERT_TRUE(curses_make_glyphs("CP437", "KOI8-R", glyphs.data()));
        struct Case {
            int byte;
            const cchar_t *acs;
        } cases[] = {
            {0xc4, WACS_HLINE},    {0xb3, WACS_VLINE},    {0xda, WACS_ULCORNER},
            {0xbf, WACS_URCORNER}, {0xc0, WACS_LLCORNER}, {0xd9, WACS_LRCORNER},
            {0xc3, WACS_LTEE},     {0xb4, WACS_RTEE},     {0xc2, WACS_TTEE},
            {0xc1, WACS_BTEE},     {0xc5, WACS_PLUS},     {0xdb, WACS_BLOCK},
            {0xb0, WACS_BOARD},    {0xb1, WACS_CKBOARD},  {0xf8, WACS_DEGREE},
            {0xf3, WACS_LEQUAL},   {0xf2, WACS_GEQUAL},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << c.byte);
            EXPECT_EQ(glyphs[size_t(c.byte)].chars[0], c.acs->chars[0]);
            EXPECT_EQ(glyphs[size_t(c.byte)].attr, c.acs->attr);
        }
        // Letters and a box-drawing glyph with no line-drawing twin stay.
        EXPECT_EQ(glyphs['A'].chars[0], L'A');
        EXPECT_EQ(glyphs[0xb2].chars[0], wchar_t(0x2593));
        EXPECT_FALSE(glyphs[0xb2].attr & A_ALTCHARSET);
    }
    unsetenv("LOCPATH");
}

// ---- Keys ----

struct Read {
    int r;
    wint_t ch;
};
constexpr Read chr(wint_t c)
{
    return {OK, c};
}
constexpr Read key(wint_t c)
{
    return {KEY_CODE_YES, c};
}

class FedPort : public CursesKeyPort
{
  public:
    std::deque<Read> reads;
    bool graphic = true;
    unsigned consoles = 3; // consoles 0-2 exist
    std::vector<std::string> log;

    int read(wint_t *ch) override
    {
        if (reads.empty()) {
            return ERR;
        }
        Read r = reads.front();
        reads.pop_front();
        *ch = r.ch;
        return r.r;
    }
    void resized() override { log.push_back("resized"); }
    bool select_console(unsigned index) override
    {
        log.push_back("console " + std::to_string(index));
        return index < consoles;
    }
    bool console_is_graphic() override { return graphic; }
    void key_number(int num, bool down) override
    {
        char buf[16];
        snprintf(buf, sizeof(buf), "%c%02x", down ? 'P' : 'R', num);
        log.push_back(buf);
    }
    void keysym(int keysym) override
    {
        char buf[16];
        snprintf(buf, sizeof(buf), "sym %x", keysym);
        log.push_back(buf);
    }
};

using Log = std::vector<std::string>;

TEST(Curses, KeysOfAGraphicConsole)
{
    struct Case {
        const char *what;
        std::vector<Read> reads;
        Log want;
    } cases[] = {
        {"Escape alone", {chr(0x1b)}, {"P01", "R01"}},
        {"Escape then x is Alt-x", {chr(0x1b), chr('x')}, {"P38", "P2d", "R2d", "R38"}},
        {"Escape then 3 shows console 2", {chr(0x1b), chr('3')}, {"console 2"}},
        {"Escape then 1 shows console 0", {chr(0x1b), chr('1')}, {"console 0"}},
        {"Escape then 9 asks for console 8, which is not there",
         {chr(0x1b), chr('9')},
         {"console 8"}},
        {"Escape then 0 is Alt-0", {chr(0x1b), chr('0')}, {"P38", "P0b", "R0b", "R38"}},
        {"Escape then F1 is Alt-F1", {chr(0x1b), key(265)}, {"P38", "P3b", "R3b", "R38"}},
        {"Escape then an unmapped key sends nothing", {chr(0x1b), chr(0xe9)}, {}},
        {"Escape Escape is Alt-Escape", {chr(0x1b), chr(0x1b)}, {"P38", "P01", "R01", "R38"}},
        {"Shift+F11", {key(287)}, {"P2a", "P57", "R57", "R2a"}},
        {"F12", {key(276)}, {"P58", "R58"}},
        {"0x08 is Ctrl+H", {chr(0x08)}, {"P1d", "P23", "R23", "R1d"}},
        {"0x7f is Backspace", {chr(0x7f)}, {"P0e", "R0e"}},
        {"0x0d is Enter", {chr(0x0d)}, {"P1c", "R1c"}},
        {"0x0a is Enter", {chr(0x0a)}, {"P1c", "R1c"}},
        {"Tab", {chr(0x09)}, {"P0f", "R0f"}},
        {"Ctrl+@", {chr(0x00)}, {"P1d", "P03", "R03", "R1d"}},
        {"Ctrl+_", {chr(0x1f)}, {"P1d", "P0c", "R0c", "R1d"}},
        {"capital A is Shift+a", {chr('A')}, {"P2a", "P1e", "R1e", "R2a"}},
        {"colon", {chr(':')}, {"P2a", "P27", "R27", "R2a"}},
        {"tilde", {chr('~')}, {"P2a", "P29", "R29", "R2a"}},
        {"up is an E0 key", {key(259)}, {"Pc8", "Rc8"}},
        {"back tab is Shift+Tab", {key(353)}, {"P2a", "P0f", "R0f", "R2a"}},
        {"shifted page up", {key(398)}, {"P2a", "Pc9", "Rc9", "R2a"}},
        {"enter key", {key(343)}, {"P1c", "R1c"}},
        {"end", {key(360)}, {"Pcf", "Rcf"}},
        {"a resize sends nothing", {key(410)}, {"resized"}},
        {"unmapped character", {chr(0xe9)}, {}},
        {"character beyond the table", {chr(0x263a)}, {}},
        {"unmapped key code", {key(264)}, {}},
        {"key code beyond the table", {key(511)}, {}},
        {"0xffff ends the step", {chr(0xffff), chr('a')}, {}},
        {"two keys in one step", {chr('a'), chr('b')}, {"P1e", "R1e", "P30", "R30"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FedPort port;
        port.reads.assign(c.reads.begin(), c.reads.end());
        curses_process_keys(port, nullptr);
        EXPECT_EQ(port.log, c.want);
    }
    // The read after 0xffff is left for the next step.
    FedPort port;
    port.reads = {chr(0xffff), chr('a')};
    curses_process_keys(port, nullptr);
    EXPECT_EQ(port.reads.size(), 1u);
}

TEST(Curses, KeysOfATextConsole)
{
    struct Case {
        const char *what;
        std::vector<Read> reads;
        Log want;
    } cases[] = {
        {"up", {key(259)}, {"sym e141"}},
        {"down", {key(258)}, {"sym e142"}},
        {"right", {key(261)}, {"sym e143"}},
        {"left", {key(260)}, {"sym e144"}},
        {"home", {key(262)}, {"sym e101"}},
        {"end", {key(360)}, {"sym e104"}},
        {"delete", {key(330)}, {"sym e103"}},
        {"page up", {key(339)}, {"sym e105"}},
        {"page down", {key(338)}, {"sym e106"}},
        {"backspace key", {key(263)}, {"sym 7f"}},
        {"enter key", {key(343)}, {"sym a"}},
        {"carriage return", {chr(0x0d)}, {"sym a"}},
        {"0x7f", {chr(0x7f)}, {"sym 7f"}},
        {"a letter is itself", {chr('q')}, {"sym 71"}},
        {"a control character is itself", {chr(0x03)}, {"sym 3"}},
        {"F1 has no text-console keysym: the key code itself", {key(265)}, {"sym 109"}},
        {"Escape then 2 shows console 1", {chr(0x1b), chr('2')}, {"console 1"}},
        {"unmapped character", {chr(0xe9)}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FedPort port;
        port.graphic = false;
        port.reads.assign(c.reads.begin(), c.reads.end());
        curses_process_keys(port, nullptr);
        EXPECT_EQ(port.log, c.want);
    }
}

TEST(Curses, KeyNameTable)
{
    size_t n = 0;
    while (curses_key_names[n].name) {
        n++;
    }
    EXPECT_EQ(n, 235u);
    auto value = [](const char *name) {
        for (const name2keysym_t *p = curses_key_names; p->name; p++) {
            if (!strcmp(p->name, name)) {
                return p->keysym;
            }
        }
        return -1;
    };
    // The Latin-1 names are their code points: all 95 printable ASCII and
    // 96 Latin-1 values appear, with the four aliases.
    std::vector<int> seen(256);
    for (const name2keysym_t *p = curses_key_names; p->name && p->keysym < 0x100; p++) {
        seen[size_t(p->keysym)]++;
    }
    for (int v = 0x20; v < 0x7f; v++) {
        EXPECT_GE(seen[size_t(v)], 1) << v;
    }
    for (int v = 0xa0; v < 0x100; v++) {
        EXPECT_GE(seen[size_t(v)], 1) << v;
    }
    EXPECT_EQ(value("ETH"), value("Eth"));
    EXPECT_EQ(value("Ooblique"), 0xd8);
    EXPECT_EQ(value("ooblique"), 0xf8);
    EXPECT_EQ(value("THORN"), 0xde);
    EXPECT_EQ(value("ydiaeresis"), 0xff);
    // Named keys carry the curses key codes the key loop reads.
    EXPECT_EQ(value("Up"), 259);
    EXPECT_EQ(value("Down"), 258);
    EXPECT_EQ(value("Left"), 260);
    EXPECT_EQ(value("Right"), 261);
    EXPECT_EQ(value("F1"), 265);
    EXPECT_EQ(value("F24"), 288);
    EXPECT_EQ(value("Return"), 343);
    EXPECT_EQ(value("BackSpace"), 263);
}

TEST(Curses, KeysThroughALayout)
{
    // A French-like layout: "a" on the key of q, "A" with Shift, "z" on the
    // key of w, AltGr for the at sign, and the named keys.
    // Named as "-k" names it: the file stands in the test's own directory.
    const char *path = "fr-like";
    std::ofstream(path) << "a 0x10\n"
                           "A 0x10 shift\n"
                           "z 0x11\n"
                           "at 0x0b altgr\n"
                           "Return 0x1c\n"
                           "BackSpace 0x0e\n"
                           "Tab 0x0f\n"
                           "Escape 0x01\n"
                           "F1 0x3b\n"
                           "Up 0xc8\n";
    kbd_layout_t *layout = kbd_layout_new(curses_key_names, path, &error_abort);
    ASSERT_NE(layout, nullptr);
    struct Case {
        const char *what;
        std::vector<Read> reads;
        Log want;
    } cases[] = {
        {"a is the layout's key", {chr('a')}, {"P10", "R10"}},
        {"z", {chr('z')}, {"P11", "R11"}},
        {"A with its Shift", {chr('A')}, {"P2a", "P10", "R10", "R2a"}},
        {"at sign with AltGr", {chr('@')}, {"Pb8", "P0b", "R0b", "Rb8"}},
        {"Ctrl-a is Ctrl and the key of a", {chr(0x01)}, {"P1d", "P10", "R10", "R1d"}},
        {"carriage return is Return", {chr(0x0d)}, {"P1c", "R1c"}},
        {"0x7f is BackSpace", {chr(0x7f)}, {"P0e", "R0e"}},
        {"back tab is Shift and Tab", {key(353)}, {"P2a", "P0f", "R0f", "R2a"}},
        {"F1 by name", {key(265)}, {"P3b", "R3b"}},
        {"Up by name", {key(259)}, {"Pc8", "Rc8"}},
        {"Escape alone", {chr(0x1b)}, {"P01", "R01"}},
        {"Escape then a is Alt and the layout's key",
         {chr(0x1b), chr('a')},
         {"P38", "P10", "R10", "R38"}},
        {"Escape then 2 still shows console 1", {chr(0x1b), chr('2')}, {"console 1"}},
        {"a keysym the layout lacks is dropped", {chr('q')}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FedPort port;
        port.reads.assign(c.reads.begin(), c.reads.end());
        curses_process_keys(port, layout);
        EXPECT_EQ(port.log, c.want);
    }
    kbd_layout_free(layout);
}
} // namespace

namespace
{
// The generated German layout: "z" and "y" swap keys, "@" is AltGr+Q.
TEST(Curses, GermanLayoutFromXkbData)
{
    // The built "keymaps/" directory, searched as a data directory.
    zuvo_add_data_dir(g_strdup(ZUVO_BUILD_DIR));
    kbd_layout_t *layout = kbd_layout_new(curses_key_names, "de", &error_abort);
    ASSERT_NE(layout, nullptr);
    struct Case {
        Read read;
        Log want;
    } cases[] = {
        {chr('z'), {"P15", "R15"}},
        {chr('y'), {"P2c", "R2c"}},
        {chr('Z'), {"P2a", "P15", "R15", "R2a"}},
        {chr('@'), {"Pb8", "P10", "R10", "Rb8"}},
        // u-umlaut has no US key but has its German one.
        {chr(0xfc), {"P1a", "R1a"}},
        {chr('-'), {"P35", "R35"}},
        {key(265), {"P3b", "R3b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "read " << c.read.ch);
        FedPort port;
        port.reads = {c.read};
        curses_process_keys(port, layout);
        EXPECT_EQ(port.log, c.want);
    }
    kbd_layout_free(layout);
}
} // namespace
