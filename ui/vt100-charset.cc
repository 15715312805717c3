// What the terminal draws for the bytes it is given: a strict UTF-8 decoder
// (a table-driven automaton that refuses overlong forms, surrogates and
// anything above U+10FFFF) and the reverse of IBM code page 437.
#include "util/osdep.h"

#include <array>

#include "ui/vt100.h"

namespace
{
// Byte classes: 0 ASCII, 1 continuation 80-8F, 9 continuation 90-9F,
// 7 continuation A0-BF, 8 never valid, 2 lead of two, 3 lead of three,
// 10 E0, 4 ED, 11 F0, 6 F1-F3, 5 F4.
constexpr std::array<uint8_t, 256> utf8_classes = [] {
    std::array<uint8_t, 256> c = {};
    auto set = [&c](int from, int to, uint8_t cls) {
        for (int b = from; b <= to; b++) {
            c[b] = cls;
        }
    };
    set(0x00, 0x7f, 0);
    set(0x80, 0x8f, 1);
    set(0x90, 0x9f, 9);
    set(0xa0, 0xbf, 7);
    set(0xc0, 0xc1, 8);
    set(0xc2, 0xdf, 2);
    set(0xe0, 0xe0, 10);
    set(0xe1, 0xec, 3);
    set(0xed, 0xed, 4);
    set(0xee, 0xef, 3);
    set(0xf0, 0xf0, 11);
    set(0xf1, 0xf3, 6);
    set(0xf4, 0xf4, 5);
    set(0xf5, 0xff, 8);
    return c;
}();

// Next state by state (a multiple of 12) + class.  States: 0 accept,
// 12 reject, 24 one more continuation, 36 two more, 48 after E0 (A0-BF
// only), 60 after ED (80-9F only), 72 after F0 (90-BF), 84 three more,
// 96 after F4 (80-8F).
constexpr uint8_t utf8_transitions[108] = {
    0,  12, 24, 36, 60, 96, 84, 12, 12, 12, 48, 72, // accept
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, // reject
    12, 0,  12, 12, 12, 12, 12, 0,  12, 0,  12, 12, // one more
    12, 24, 12, 12, 12, 12, 12, 24, 12, 24, 12, 12, // two more
    12, 12, 12, 12, 12, 12, 12, 24, 12, 12, 12, 12, // after E0
    12, 24, 12, 12, 12, 12, 12, 12, 12, 24, 12, 12, // after ED
    12, 12, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, // after F0
    12, 36, 12, 12, 12, 12, 12, 36, 12, 36, 12, 12, // three more
    12, 36, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, // after F4
};

// Code page 437 bytes 0x80-0xFF as published by IBM.
constexpr uint16_t cp437_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, // 80
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, // 88
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, // 90
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, // 98
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, // a0
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, // a8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // b0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, // b8
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, // c0
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, // c8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, // d0
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, // d8
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, // e0
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, // e8
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, // f0
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0, // f8
};

// The reverse table in 256-entry pages of the code points that have a
// byte (0 = none, which no page entry but U+0000 could mean).
constexpr uint8_t cp437_pages[] = {0x00, 0x01, 0x03, 0x20, 0x22, 0x23, 0x25};
constexpr size_t cp437_npages = sizeof(cp437_pages);

constexpr std::array<std::array<uint8_t, 256>, cp437_npages> unicode_pages = [] {
    std::array<std::array<uint8_t, 256>, cp437_npages> pages = {};
    for (int b = 1; b < 0x80; b++) {
        pages[0][b] = uint8_t(b);
    }
    for (int i = 0; i < 128; i++) {
        uint16_t cp = cp437_high[i];
        for (size_t p = 0; p < cp437_npages; p++) {
            if (cp >> 8 == cp437_pages[p]) {
                pages[p][cp & 0xff] = uint8_t(0x80 + i);
            }
        }
    }
    return pages;
}();

// Every code point of the table lies in one of the pages.
constexpr bool every_code_point_has_a_page()
{
    for (uint16_t cp : cp437_high) {
        bool found = false;
        for (uint8_t p : cp437_pages) {
            found |= cp >> 8 == p;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
static_assert(every_code_point_has_a_page());
} // namespace

uint32_t utf8_decode(uint32_t *state, uint32_t *codepoint, uint8_t byte)
{
    uint8_t cls = utf8_classes[byte];
    *codepoint = *state != UTF8_ACCEPT ? (*codepoint << 6) | (byte & 0x3fu) : (0xffu >> cls) & byte;
    *state = utf8_transitions[*state + cls];
    return *state;
}

uint8_t unicode_to_cp437(uint32_t codepoint)
{
    if (codepoint == 0 || codepoint > 0xffff) {
        return '?';
    }
    for (size_t p = 0; p < cp437_npages; p++) {
        if (codepoint >> 8 == cp437_pages[p]) {
            uint8_t b = unicode_pages[p][codepoint & 0xff];
            return b ? b : '?';
        }
    }
    return '?';
}
