// Modified UTF-8: valid forms, the two-byte U+0000, and every rejected kind
// of sequence with where decoding stops.
#include "util/osdep.h"
#include "util/unicode.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct DecodeCase {
    std::string bytes;
    size_t n;  // bytes the decoder may read
    int cp;
    size_t consumed;
};

TEST(ModUtf8, Decode)
{
    const DecodeCase cases[] = {
        {"A", 1, 'A', 1},
        {std::string("\0", 1), 1, -1, 0},             // terminator
        {"A", 0, -1, 0},                              // nothing to read
        {"\xC0\x80", 2, 0, 2},                        // modified form of U+0000
        {"\xC2\xA9", 2, 0xA9, 2},
        {"\xE2\x82\xAC", 3, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBD", 4, 0x10FFFD, 4},
        {"\xC1\xBF", 2, -1, 2},                       // overlong
        {"\xE0\x80\x80", 3, -1, 3},                   // overlong U+0000 in three bytes
        {"\xF0\x8F\xBF\xBF", 4, -1, 4},               // overlong
        {"\xED\xA0\x80", 3, -1, 3},                   // surrogate
        {"\xED\xBF\xBF", 3, -1, 3},                   // surrogate
        {"\xEF\xBF\xBE", 3, -1, 3},                   // noncharacter U+FFFE
        {"\xEF\xB7\x90", 3, -1, 3},                   // noncharacter U+FDD0
        {"\xF0\x9F\xBF\xBF", 4, -1, 4},               // noncharacter U+1FFFF
        {"\xF4\x90\x80\x80", 4, -1, 4},               // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 5, -1, 5},           // five bytes, beyond Unicode
        {"\xFC\x84\x80\x80\x80\x80", 6, -1, 6},
        {"\x80", 1, -1, 1},                           // stray continuation byte
        {"\xBF", 1, -1, 1},
        {"\xFE", 1, -1, 1},
        {"\xFF", 1, -1, 1},
        {"\xE2\x82", 2, -1, 2},                       // cut short by n
        {"\xE2\x82\xAC", 2, -1, 2},                   // n stops before the last byte
        {"\xE2" "A", 2, -1, 1},                       // continuation missing
        {"\xF0\x9F\x98" "A", 4, -1, 3},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        int cp = mod_utf8_codepoint(c.bytes.data(), c.n, &end);
        std::string hex;
        for (unsigned char b : c.bytes) {
            char t[4];
            snprintf(t, sizeof(t), "%02x ", b);
            hex += t;
        }
        EXPECT_EQ(cp, c.cp) << hex;
        EXPECT_EQ((size_t)(end - c.bytes.data()), c.consumed) << hex;
    }
}

TEST(ModUtf8, EncodeRoundTrips)
{
    const struct {
        int cp;
        int len;
    } rows[] = {{0, 2}, {1, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3},
                {0xFFFD, 3}, {0x10000, 4}, {0x10FFFD, 4}};
    for (const auto &r : rows) {
        char buf[5];
        memset(buf, 'x', sizeof(buf));
        ASSERT_EQ(mod_utf8_encode(buf, sizeof(buf), r.cp), r.len) << r.cp;
        EXPECT_EQ(buf[r.len], '\0');
        char *end;
        EXPECT_EQ(mod_utf8_codepoint(buf, r.len, &end), r.cp);
        EXPECT_EQ(end, buf + r.len);
    }
    char buf[5];
    for (int bad : {-1, 0xD800, 0xDFFF, 0xFDD0, 0xFFFE, 0x1FFFF, 0x110000}) {
        EXPECT_EQ(mod_utf8_encode(buf, sizeof(buf), bad), -1) << bad;
    }
}

TEST(ModUtf8DeathTest, SmallBufferAsserts)
{
    char buf[4];
    EXPECT_DEATH(mod_utf8_encode(buf, sizeof(buf), 'a'), "bufsz >= 5");
}

}  // namespace
