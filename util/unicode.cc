// Modified UTF-8 decoding and encoding: strict about overlong forms,
// surrogates and noncharacters, except that 0xC0 0x80 stands for U+0000.
#include "util/osdep.h"
#include "util/unicode.h"

static bool is_valid_codepoint(int codepoint)
{
    if ((unsigned)codepoint > 0x10FFFFu) {
        return false;  // beyond Unicode (or negative)
    }
    if ((codepoint >= 0xFDD0 && codepoint <= 0xFDEF) || (codepoint & 0xFFFE) == 0xFFFE) {
        return false;  // noncharacter
    }
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
        return false;  // surrogate
    }
    return true;
}

int mod_utf8_codepoint(const char *s, size_t n, char **end)
{
    // Smallest code point per sequence length 2..6; anything below is overlong.
    static const int min_cp[5] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    int cp;

    if (n == 0 || *s == 0) {
        if (end) {
            *end = const_cast<char *>(s);
        }
        return -1;
    }
    unsigned byte = *p++;
    if (byte < 0x80) {
        cp = (int)byte;
    } else if (byte >= 0xFE) {
        cp = -1;  // bytes that never occur
    } else if ((byte & 0x40) == 0) {
        cp = -1;  // a continuation byte where a sequence should start
    } else {
        unsigned len = 0, mask;
        for (mask = 0x80; byte & mask; mask >>= 1) {
            len++;
        }
        assert(len > 1 && len < 7);
        cp = (int)(byte & (mask - 1));
        for (unsigned i = 1; i < len; i++) {
            byte = i < n ? *p : 0;
            if ((byte & 0xC0) != 0x80) {
                cp = -1;  // continuation byte missing
                break;
            }
            p++;
            cp = (cp << 6) | (int)(byte & 0x3F);
        }
        if (cp != -1) {
            if (!is_valid_codepoint(cp)) {
                cp = -1;
            } else if (cp < min_cp[len - 2] && !(cp == 0 && len == 2)) {
                cp = -1;  // overlong, and not the 0xC0 0x80 form of U+0000
            }
        }
    }
    if (end) {
        *end = reinterpret_cast<char *>(const_cast<unsigned char *>(p));
    }
    return cp;
}

int mod_utf8_encode(char buf[], size_t bufsz, int codepoint)
{
    assert(bufsz >= 5);
    if (!is_valid_codepoint(codepoint)) {
        return -1;
    }
    if (codepoint > 0 && codepoint <= 0x7F) {
        buf[0] = (char)codepoint;
        buf[1] = 0;
        return 1;
    }
    if (codepoint <= 0x7FF) {
        buf[0] = (char)(0xC0 | ((codepoint >> 6) & 0x1F));
        buf[1] = (char)(0x80 | (codepoint & 0x3F));
        buf[2] = 0;
        return 2;
    }
    if (codepoint <= 0xFFFF) {
        buf[0] = (char)(0xE0 | ((codepoint >> 12) & 0x0F));
        buf[1] = (char)(0x80 | ((codepoint >> 6) & 0x3F));
        buf[2] = (char)(0x80 | (codepoint & 0x3F));
        buf[3] = 0;
        return 3;
    }
    buf[0] = (char)(0xF0 | ((codepoint >> 18) & 0x07));
    buf[1] = (char)(0x80 | ((codepoint >> 12) & 0x3F));
    buf[2] = (char)(0x80 | ((codepoint >> 6) & 0x3F));
    buf[3] = (char)(0x80 | (codepoint & 0x3F));
    buf[4] = 0;
    return 4;
}
