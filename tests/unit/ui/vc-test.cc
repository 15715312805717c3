// Text consoles: the VT100 terminal against an independent parser (pyte),
// the UTF-8 decoder against the well-formed byte ranges, code page 437
// against glibc's converter, the history, the keyboard bytes, the "vc"
// character device and the text image front ends read, and the pixels read
// back by a decoder that knows only the font file.
#include <gtest/gtest.h>

#include "main-loop-util.h"
#include "chardev/char-fe.h"
#include "ui/console-vc.h"
#include "util/error.h"

#include <climits>
#include <fstream>
#include <iconv.h>
#include <map>
#include <string>
#include <vector>

namespace
{
// ---- A bare terminal over an image of its own ----

struct Term {
    pixman_image_t *image;
    ZuvoVT100 vt = {};
    std::string sent;      // keyboard bytes and answers the terminal flushed
    uint32_t accept = ~0u; // how many of them the peer takes

    explicit Term(int cols = 80, int rows = 24,
                  ChardevVCEncoding encoding = CHARDEV_VC_ENCODING_UTF8)
    {
        image = pixman_image_create_bits(PIXMAN_x8r8g8b8, cols * 8, rows * 16, nullptr, 0);
        terms()[&vt] = this;
        vt100_init(
            &vt, image, encoding, [](ZuvoVT100 *, int, int, int, int) {}, flush);
    }
    ~Term()
    {
        vt100_fini(&vt);
        terms().erase(&vt);
        pixman_image_unref(image);
    }
    static std::map<ZuvoVT100 *, Term *> &terms()
    {
        static std::map<ZuvoVT100 *, Term *> t;
        return t;
    }
    static void flush(ZuvoVT100 *vt)
    {
        Term *t = terms()[vt];
        while (t->accept > 0 && !fifo8_is_empty(&vt->out_fifo)) {
            t->sent += char(fifo8_pop(&vt->out_fifo));
            t->accept--;
        }
    }
    void feed(const std::string &s)
    {
        vt100_input(&vt, reinterpret_cast<const uint8_t *>(s.data()), int(s.size()));
    }
    TextCell &cell(int y, int x) { return *vt100_cell(&vt, vt.y_base + y, x); }
    std::string row(int y)
    {
        std::string r;
        for (int x = 0; x < vt.width; x++) {
            r += char(cell(y, x).ch);
        }
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }
};

std::string cp437_to_utf8(uint8_t ch)
{
    iconv_t cd = iconv_open("UTF-8", "CP437");
    char in[1] = {char(ch)}, out[8] = {};
    char *ip = in, *op = out;
    size_t il = 1, ol = sizeof(out);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return r == size_t(-1) ? "?" : std::string(out, op);
}

std::string hex_of(const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += hex[c >> 4];
        h += hex[c & 15];
    }
    return h;
}

// The screen in the form tests/unit/ui/vt100_pyte.py prints.
std::string dump(Term &t, const std::string &answer)
{
    static const char *names[8] = {"black", "blue",    "green",  "cyan",
                                   "red",   "magenta", "yellow", "white"};
    std::string out;
    for (int y = 0; y < t.vt.height; y++) {
        for (int x = 0; x < t.vt.width; x++) {
            const TextCell &c = t.cell(y, x);
            const TextAttributes &a = c.t_attrib;
            std::string flags = std::string(a.bold ? "b" : "") + (a.invers ? "r" : "");
            if (c.ch == ' ' && a.fgcol == 7 && a.bgcol == 0 && flags.empty()) {
                continue;
            }
            out += std::to_string(y) + "," + std::to_string(x) + ":" + cp437_to_utf8(c.ch) + ":" +
                   names[a.fgcol & 7] + "/" + names[a.bgcol & 7] + flags + "\n";
        }
    }
    out += "cursor " + std::to_string(t.vt.y) + "," + std::to_string(t.vt.x) + "\n";
    return out + "answer " + hex_of(answer) + "\n";
}

std::string run(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

class VT100Test : public testing::Test
{
  protected:
    void SetUp() override { zuvo_test_init_main_loop(); }
};

// ---- The screen after each sequence, compared with pyte ----

struct ScreenCase {
    const char *what;
    std::string bytes;
    // Where this terminal departs from VT100 as pyte models it: the lines
    // of pyte's dump replaced by ours (pyte line, our line).
    std::vector<std::pair<std::string, std::string>> departs;
};

std::string lines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "line " + std::to_string(i) + "\r\n";
    }
    return s;
}

TEST_F(VT100Test, ScreenMatchesAnIndependentParser)
{
    const std::string fill = "abcdefghij\r\nklmnopqrst\r\nuvwxyz0123\r\n";
    const ScreenCase cases[] = {
        {"CUP and its clamps", "ab\033[5;10Hx\033[Hy\033[999;999Hz\033[3;0HA\033[0;7HB", {}},
        {"cursor moves",
         "\033[10;10H\033[3A\033[2D*\033[100C!\033[99B\033[5G#\033[200D\033[A&",
         {}},
        {"ED 0 from the cursor", fill + "\033[2;5H\033[J", {}},
        {"ED 1 up to the cursor", fill + "\033[2;5H\033[1J", {}},
        {"ED 2 all", fill + "\033[2;5H\033[2J", {}},
        {"EL 0, 1, 2", fill + "\033[1;4H\033[K\033[2;4H\033[1K\033[3;4H\033[2K", {}},
        {"SGR",
         "\033[1;31mA\033[mB\033[7mC\033[0;44;33mD\033[22;27mE\033[1mF\033[22mG\033[37;40mH",
         {}},
        {"ICH", "abcdefgh\033[1;3H\033[2@X\033[2;1Hxyz\033[2;2H\033[@", {}},
        {"ICH clamped at the end", "\033[1;77Habcd\033[1;78H\033[9@", {}},
        {"DCH", "abcdefgh\033[1;2H\033[2P\033[2;1Hxyz\033[2;1H\033[P", {}},
        {"DCH clamped at the end", "\033[1;77Habcd\033[1;78H\033[9P", {}},
        {"DSR cursor position", "\033[3;7H\033[6n", {}},
        {"DSR status", "\033[5n", {}},
        {"DSR at the origin", "\033[6n", {}},
        {"save and restore with ESC 7 / 8", "\033[31m\033[2;2H\0337\033[mX\033[10;10H\0338Y", {}},
        {"save and restore with CSI s / u",
         "\033[3;3H\033[32m\033[s\033[m\033[H\033[uZ",
         // The save and restore of other PC terminals, which VT100 lacks.
         {{"0,0:Z:white/black", "2,2:Z:green/black"}, {"cursor 0,1", "cursor 2,3"}}},
        {"UTF-8 drawn through code page 437", "caf\xc3\xa9 \xe2\x94\x80\xe2\x95\x90", {}},
        {"private modes, OSC and G0 swallowed", "\033[?25lA\033]0;title\007B\033(BC\033)0D", {}},
        {"scrolling output", lines(30), {}},
        {"80 columns leave the cursor after the last", std::string(80, 'x'), {}},
        {"the 81st character wraps", std::string(81, 'y'), {}},
    };
    std::string input;
    for (const ScreenCase &c : cases) {
        input += hex_of(c.bytes) + "\n";
    }
    std::ofstream("cases.txt") << input;
    // Debian's interpreter, which has Debian's pyte.
    std::string pyte_out = run(std::string("/usr/bin/python3 ") + ZUVO_SOURCE_DIR +
                               "/tests/unit/ui/vt100_pyte.py cases.txt");
    size_t pos = 0;
    for (const ScreenCase &c : cases) {
        size_t end = pyte_out.find("--\n", pos);
        ASSERT_NE(end, std::string::npos) << c.what;
        std::string expected = pyte_out.substr(pos, end - pos);
        pos = end + 3;
        for (const auto &[theirs, ours] : c.departs) {
            size_t at = expected.find(theirs + "\n");
            ASSERT_NE(at, std::string::npos) << c.what << ": pyte no longer says " << theirs;
            expected.replace(at, theirs.size(), ours);
        }
        Term t;
        t.feed(c.bytes);
        EXPECT_EQ(dump(t, t.sent), expected) << c.what;
    }
}

// ---- Edge cases of the state machine ----

TEST_F(VT100Test, CursorAddressingAndWrap)
{
    Term t;
    t.feed("\033[2J\033[5;10H");
    EXPECT_EQ(t.vt.y, 4);
    EXPECT_EQ(t.vt.x, 9);
    t.feed("\033[H");
    EXPECT_EQ(t.vt.y, 0);
    EXPECT_EQ(t.vt.x, 0);
    t.feed("\033[999;999H");
    EXPECT_EQ(t.vt.y, 23);
    EXPECT_EQ(t.vt.x, 79);
    t.feed("\033[H" + std::string(80, 'a'));
    EXPECT_EQ(t.vt.x, 80);
    EXPECT_EQ(t.vt.y, 0);
    t.feed("b");
    EXPECT_EQ(t.vt.y, 1);
    EXPECT_EQ(t.vt.x, 1);
    EXPECT_EQ(t.cell(1, 0).ch, 'b');
}

TEST_F(VT100Test, ParametersSaturateAndOnlyThreeAreKept)
{
    Term t;
    t.feed("\033[99999999999");
    EXPECT_EQ(t.vt.state, TTY_STATE_CSI);
    EXPECT_EQ(t.vt.esc_params[0], INT_MAX);
    t.feed("H");
    EXPECT_EQ(t.vt.y, 23) << "a saturated row clamps to the last";
    // Moves by the largest count clamp without overflowing (UBSan).
    t.feed("\033[10;10H\033[99999999999C\033[99999999999B");
    EXPECT_EQ(t.vt.x, 79);
    EXPECT_EQ(t.vt.y, 23);
    t.feed("\033[99999999999D\033[99999999999A");
    EXPECT_EQ(t.vt.x, 0);
    EXPECT_EQ(t.vt.y, 0);
    // Four parameters: the fourth (red) is ignored, the third (bold) kept.
    t.feed("\033[H\033[0;7;1;31mQ");
    EXPECT_EQ(t.vt.nb_esc_params, 3);
    const TextAttributes &a = t.cell(0, 0).t_attrib;
    EXPECT_TRUE(a.invers);
    EXPECT_TRUE(a.bold);
    EXPECT_EQ(a.fgcol, ZUVO_COLOR_WHITE);
    // Bold red, then the reset.
    t.feed("\033[1;31mR\033[mS");
    EXPECT_EQ(t.cell(0, 1).t_attrib.fgcol, ZUVO_COLOR_RED);
    EXPECT_TRUE(t.cell(0, 1).t_attrib.bold);
    const TextAttributes &reset = t.cell(0, 2).t_attrib;
    EXPECT_EQ(reset.fgcol, ZUVO_COLOR_WHITE);
    EXPECT_EQ(reset.bgcol, ZUVO_COLOR_BLACK);
    EXPECT_FALSE(reset.bold);
    // An unknown final byte ends the sequence and prints nothing.
    t.feed("\033[5zT");
    EXPECT_EQ(t.row(0), "QRST");
}

TEST_F(VT100Test, TabStops)
{
    struct {
        int column;
        int x, y;
    } cases[] = {{0, 8, 0},   {7, 8, 0},   {8, 16, 0}, {75, 80, 0},
                 {76, 80, 0}, {79, 80, 0}, {80, 0, 1}};
    for (const auto &c : cases) {
        Term t;
        t.feed(std::string(size_t(c.column), '.') + "\t");
        EXPECT_EQ(t.vt.x, c.x) << "TAB at " << c.column;
        EXPECT_EQ(t.vt.y, c.y) << "TAB at " << c.column;
    }
    Term t;
    t.feed(std::string(76, '.') + "\tN");
    EXPECT_EQ(t.cell(1, 0).ch, 'N') << "after a TAB to 80 the next character starts a line";
}

// ---- UTF-8 and code page 437 ----

TEST_F(VT100Test, DecodedBytesTable)
{
    struct {
        const char *what;
        ChardevVCEncoding encoding;
        std::string bytes;
        std::string drawn;
    } cases[] = {
        {"two bytes", CHARDEV_VC_ENCODING_UTF8, "\xc3\xa9", "\x82"},
        {"three bytes", CHARDEV_VC_ENCODING_UTF8, "\xe2\x94\x80", "\xc4"},
        {"lone continuation", CHARDEV_VC_ENCODING_UTF8, "a\x80z", "az"},
        {"code page 437 passes bytes", CHARDEV_VC_ENCODING_CP437, "\x82\xc4\x80", "\x82\xc4\x80"},
        {"overlong C0 80", CHARDEV_VC_ENCODING_UTF8, "a\xc0\x80z", "az"},
        {"overlong E0 80 80", CHARDEV_VC_ENCODING_UTF8, "a\xe0\x80\x80z", "az"},
        {"surrogate ED A0 80", CHARDEV_VC_ENCODING_UTF8, "a\xed\xa0\x80z", "az"},
        {"above U+10FFFF", CHARDEV_VC_ENCODING_UTF8, "a\xf4\x90\x80\x80z", "az"},
        {"U+10FFFF has no byte", CHARDEV_VC_ENCODING_UTF8, "\xf4\x8f\xbf\xbf", "?"},
        {"no byte for the euro", CHARDEV_VC_ENCODING_UTF8, "\xe2\x82\xac", "?"},
        {"ASCII abandons a sequence", CHARDEV_VC_ENCODING_UTF8, "\xe2\x94Q", "Q"},
        {"a refused lead is dropped", CHARDEV_VC_ENCODING_UTF8, "\xe2\xc3\xa9", ""},
        {"beta", CHARDEV_VC_ENCODING_UTF8, "\xc3\x9f", "\xe1"},
    };
    for (const auto &c : cases) {
        Term t(80, 24, c.encoding);
        t.feed(c.bytes);
        EXPECT_EQ(t.row(0), c.drawn) << c.what;
    }
}

// The well-formed UTF-8 sequences as ranges per byte.
struct Range {
    uint8_t lo, hi;
};
struct Form {
    int len;
    Range r[4];
};
constexpr Form forms[] = {
    {2, {{0xc2, 0xdf}, {0x80, 0xbf}}},
    {3, {{0xe0, 0xe0}, {0xa0, 0xbf}, {0x80, 0xbf}}},
    {3, {{0xe1, 0xec}, {0x80, 0xbf}, {0x80, 0xbf}}},
    {3, {{0xed, 0xed}, {0x80, 0x9f}, {0x80, 0xbf}}},
    {3, {{0xee, 0xef}, {0x80, 0xbf}, {0x80, 0xbf}}},
    {4, {{0xf0, 0xf0}, {0x90, 0xbf}, {0x80, 0xbf}, {0x80, 0xbf}}},
    {4, {{0xf1, 0xf3}, {0x80, 0xbf}, {0x80, 0xbf}, {0x80, 0xbf}}},
    {4, {{0xf4, 0xf4}, {0x80, 0x8f}, {0x80, 0xbf}, {0x80, 0xbf}}},
};

// What a prefix of N bytes is: 0 complete, 1 unfinished, 2 ill-formed.
int classify(const uint8_t *b, int n)
{
    for (const Form &f : forms) {
        if (b[0] < f.r[0].lo || b[0] > f.r[0].hi) {
            continue;
        }
        for (int i = 1; i < n; i++) {
            if (i >= f.len || b[i] < f.r[i].lo || b[i] > f.r[i].hi) {
                return 2;
            }
        }
        return n == f.len ? 0 : 1;
    }
    return 2;
}

uint32_t code_point(const uint8_t *b, int n)
{
    uint32_t cp = b[0] & (0x7f >> n);
    for (int i = 1; i < n; i++) {
        cp = cp << 6 | (b[i] & 0x3f);
    }
    return cp;
}

// Every sequence of a lead byte and up to two more bytes, and every fourth
// byte after a sample of third bytes.
TEST_F(VT100Test, DecoderAgreesWithTheWellFormedRanges)
{
    auto check = [](const uint8_t *b, int n) {
        uint32_t state = UTF8_ACCEPT, cp = 0;
        for (int i = 0; i < n; i++) {
            state = utf8_decode(&state, &cp, b[i]);
            int want = classify(b, i + 1);
            int got = state == UTF8_ACCEPT ? 0 : state == UTF8_REJECT ? 2 : 1;
            if (got != want) {
                ADD_FAILURE() << "bytes " << std::hex << int(b[0]) << " " << int(b[1]) << " "
                              << int(b[2]) << " " << int(b[3]) << ", after " << i + 1 << ": " << got
                              << " instead of " << want;
                return false;
            }
            if (got == 0 && cp != code_point(b, i + 1)) {
                ADD_FAILURE() << "code point " << std::hex << cp;
                return false;
            }
            if (got != 1) {
                return true;
            }
        }
        return true;
    };
    for (int b0 = 0x80; b0 < 0x100; b0++) {
        for (int b1 = 0; b1 < 0x100; b1++) {
            for (int b2 = 0; b2 < 0x100; b2++) {
                uint8_t b[4] = {uint8_t(b0), uint8_t(b1), uint8_t(b2), 0};
                ASSERT_TRUE(check(b, 3));
            }
            if (b0 >= 0xf0) {
                for (int b2 : {0x7f, 0x80, 0xbf, 0xc0}) {
                    for (int b3 = 0; b3 < 0x100; b3++) {
                        uint8_t b[4] = {uint8_t(b0), uint8_t(b1), uint8_t(b2), uint8_t(b3)};
                        ASSERT_TRUE(check(b, 4));
                    }
                }
            }
        }
    }
}

// The reverse table against glibc's converter: every code point below
// U+10000 converts to the byte glibc gives it, and those that glibc cannot
// convert give '?'.
TEST_F(VT100Test, CodePage437AgreesWithIconv)
{
    iconv_t to437 = iconv_open("CP437", "UTF-32LE");
    ASSERT_NE(to437, iconv_t(-1));
    int mapped = 0;
    for (uint32_t cp = 1; cp < 0x10000; cp++) {
        char in[4], out[4];
        memcpy(in, &cp, 4);
        char *ip = in, *op = out;
        size_t il = 4, ol = sizeof(out);
        iconv(to437, nullptr, nullptr, nullptr, nullptr);
        bool ok = iconv(to437, &ip, &il, &op, &ol) != size_t(-1) && op == out + 1;
        uint8_t want = ok ? uint8_t(out[0]) : '?';
        // The graphic symbols of bytes 0x01-0x1F and 0x7F are not reached
        // from Unicode: those bytes are control characters.
        if (ok && want < 0x80 && want != cp) {
            want = '?';
        }
        ASSERT_EQ(unicode_to_cp437(cp), want) << "U+" << std::hex << cp;
        mapped += ok && want >= 0x80;
    }
    iconv_close(to437);
    EXPECT_EQ(mapped, 128);
    EXPECT_EQ(unicode_to_cp437(0), '?');
    EXPECT_EQ(unicode_to_cp437(0x1f600), '?');
    EXPECT_EQ(unicode_to_cp437(0x263a), '?') << "the smiling face of byte 1";
}

// ---- History ----

TEST_F(VT100Test, HistoryScrollsBackInStepsAndOutputKeepsTheView)
{
    Term t;
    t.feed(lines(600));
    EXPECT_EQ(t.vt.backscroll_height, 512);
    int base = t.vt.y_base;
    int back = 0;
    std::vector<int> steps;
    for (int i = 0; i < 60; i++) {
        int before = t.vt.y_displayed;
        vt100_keysym(&t.vt, ZUVO_KEY_CTRL_PAGEUP);
        int step = (before - t.vt.y_displayed + 512) % 512;
        if (step == 0) {
            break;
        }
        steps.push_back(step);
        back += step;
    }
    EXPECT_EQ(back, 488) << "at most 512 - 24 lines";
    EXPECT_EQ(steps.size(), 49u);
    EXPECT_EQ(steps.back(), 8);
    EXPECT_EQ(t.sent, "") << "scrolling sends nothing";
    // Output while scrolled back moves the ring, not the view.
    int view = t.vt.y_displayed;
    t.feed("more\r\n");
    EXPECT_EQ(t.vt.y_displayed, view);
    EXPECT_EQ(t.vt.y_base, (base + 1) % 512);
    // One line forward, then back to the bottom and no further.
    vt100_keysym(&t.vt, ZUVO_KEY_CTRL_DOWN);
    EXPECT_EQ(t.vt.y_displayed, (view + 1) % 512);
    // The oldest line went with the new one: the view cannot go back to it.
    vt100_keysym(&t.vt, ZUVO_KEY_CTRL_UP);
    EXPECT_EQ(t.vt.y_displayed, (view + 1) % 512);
    for (int i = 0; i < 60; i++) {
        vt100_keysym(&t.vt, ZUVO_KEY_CTRL_PAGEDOWN);
    }
    EXPECT_EQ(t.vt.y_displayed, t.vt.y_base);
    // Following again: output scrolls the view along.
    t.feed("again\r\n");
    EXPECT_EQ(t.vt.y_displayed, t.vt.y_base);
}

// ---- Keyboard ----

TEST_F(VT100Test, KeysymBytes)
{
    struct {
        int keysym;
        std::string bytes;
    } cases[] = {
        {'a', "a"},
        {ZUVO_KEY_HOME, "\033[1~"},
        {ZUVO_KEY_DELETE, "\033[3~"},
        {ZUVO_KEY_PAGEDOWN, "\033[6~"},
        {ZUVO_KEY_ESC1_BASE + 15, "\033[15~"},
        {ZUVO_KEY_UP, "\033[A"},
        {ZUVO_KEY_LEFT, "\033[D"},
        {ZUVO_KEY_CTRL_LEFT, "\x02"},
        {ZUVO_KEY_CTRL_END, "\x05"},
        {'\r', "\r"},
    };
    for (const auto &c : cases) {
        Term t;
        vt100_keysym(&t.vt, c.keysym);
        EXPECT_EQ(t.sent, c.bytes) << std::hex << c.keysym;
        EXPECT_EQ(t.row(0), "") << "nothing shown without echo";
    }
}

TEST_F(VT100Test, EchoShowsAndSends)
{
    Term t;
    t.vt.echo = 1;
    vt100_keysym(&t.vt, 'h');
    vt100_keysym(&t.vt, 'i');
    vt100_keysym(&t.vt, '\r');
    vt100_keysym(&t.vt, 'x');
    EXPECT_EQ(t.sent, "hi\nx");
    EXPECT_EQ(t.row(0), "hi");
    EXPECT_EQ(t.row(1), "x") << "Enter shows CR LF";
    EXPECT_EQ(t.vt.y, 1);
}

TEST_F(VT100Test, SeventeenQueuedBytesKeepSixteen)
{
    Term t;
    t.accept = 0;
    for (int i = 0; i < 17; i++) {
        vt100_keysym(&t.vt, 'a' + i);
    }
    EXPECT_EQ(fifo8_num_used(&t.vt.out_fifo), 16u);
    t.accept = ~0u;
    Term::flush(&t.vt);
    EXPECT_EQ(t.sent, "abcdefghijklmnop");
    // An answer that does not fit is cut to the room left.
    t.accept = 0;
    for (int i = 0; i < 12; i++) {
        vt100_keysym(&t.vt, 'z');
    }
    t.feed("\033[24;80H\033[6n");
    t.accept = ~0u;
    Term::flush(&t.vt);
    EXPECT_EQ(t.sent, "abcdefghijklmnop" + std::string(12, 'z') + "\033[24");
}

// ---- Pixels ----

std::string decode_image(pixman_image_t *image, const char *name)
{
    {
        std::ofstream f(name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(pixman_image_get_data(image)),
                pixman_image_get_stride(image) * pixman_image_get_height(image));
    }
    return run(std::string(ZUVO_PYTHON) + " " + ZUVO_SOURCE_DIR +
               "/tests/unit/ui/decode_screen.py " + ZUVO_VGAFONT_PSF + " " + name + " " +
               std::to_string(pixman_image_get_width(image)) + " " +
               std::to_string(pixman_image_get_height(image)));
}

std::string padded(const std::string &s)
{
    return s + std::string(80 - s.size(), ' ') + "\n";
}

// The screen as drawn while the output scrolled (block moves and single
// cells, no full redraw), read back by the decoder that knows only the
// font file: every character and every colour of every cell.  Then the
// history view and the cursor block.
TEST_F(VT100Test, PixelsDecodeToTheCells)
{
    Term t;
    t.feed(lines(30));
    t.feed("\033[1;31mbold red\033[m \033[34;47mblue\033[m \033[7minv\033[m \033[1;32;44mbr\033[m "
           "caf\xc3\xa9");
    struct Span {
        int col;
        const char *text;
        const char *colours;
    } spans[] = {{0, "bold red", "ff0000/000000"},
                 {9, "blue", "0000aa/aaaaaa"},
                 {14, "inv", "000000/aaaaaa"},
                 {18, "br", "00ff00/0000ff"}};
    std::string colours;
    for (const Span &sp : spans) {
        for (int i = 0; sp.text[i]; i++) {
            if (sp.text[i] != ' ') {
                colours += "23," + std::to_string(sp.col + i) + ":" + sp.colours + "\n";
            }
        }
    }
    std::string text;
    for (int i = 7; i < 30; i++) {
        text += padded("line " + std::to_string(i));
    }
    // 25 cells; the last character is two bytes in UTF-8.
    std::string last = "bold red blue inv br caf\xc3\xa9" + std::string(55, ' ') + "\n";
    EXPECT_EQ(decode_image(t.image, "drawn.raw"), text + last + colours);

    // Back by ten, but there are only seven lines of history.
    vt100_keysym(&t.vt, ZUVO_KEY_CTRL_PAGEUP);
    std::string history;
    for (int i = 0; i < 24; i++) {
        history += padded("line " + std::to_string(i));
    }
    EXPECT_EQ(decode_image(t.image, "history.raw"), history);
    vt100_keysym(&t.vt, ZUVO_KEY_CTRL_PAGEDOWN);

    // The blink's on phase: a white block at the cursor.
    vt100_update_cursor();
    EXPECT_EQ(decode_image(t.image, "cursor.raw"), text + last + colours + "23,25:aaaaaa/aaaaaa\n");
    vt100_update_cursor();
    EXPECT_EQ(decode_image(t.image, "off.raw"), text + last + colours);
}
} // namespace
