// Hex dumps: the grouping of one line, the listing layout with its text
// column, and the plain-buffer form.
#include "util/osdep.h"
#include "util/cutils.h"

#include <gtest/gtest.h>
#include <string>

#include "tests/unit/test-util.h"

namespace {

// Feeds fixed byte arrays to the dump functions and compares the whole output text, so a changed
// blank or pad fails a test. Passing a null string makes zuvo_hexdump_line return a new one that
// the test frees; passing an existing string appends to it, which is why the text is truncated
// between calls.
TEST(Hexdump, LineGrouping)
{
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++) {
        bytes[i] = (uint8_t)i;
    }
    GString *s = zuvo_hexdump_line(nullptr, bytes, 16, 1, 4);
    EXPECT_STREQ(s->str, "00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f");
    g_string_free(s, TRUE);

    s = g_string_new("x:");
    zuvo_hexdump_line(s, bytes + 10, 6, 0, 0);
    EXPECT_STREQ(s->str, "x:0a0b0c0d0e0f");
    g_string_truncate(s, 0);
    zuvo_hexdump_line(s, bytes, 5, 2, 0);
    EXPECT_STREQ(s->str, "0001 0203 04");
    g_string_truncate(s, 0);
    zuvo_hexdump_line(s, bytes, 0, 1, 4);
    EXPECT_STREQ(s->str, "");
    g_string_free(s, TRUE);
}

TEST(Hexdump, ListingLayout)
{
    uint8_t bytes[20];
    // Covers both edges of the printable range: 0x20 and 0x7e appear as themselves, while 0x01,
    // 0x7f and 0x80 become dots.
    const char *text = "Hello, \x01world!\x7f\x80 ~AB";
    memcpy(bytes, text, 20);
    std::string path = zuvo_test_tmpdir() + "/dump.txt";
    FILE *fp = fopen(path.c_str(), "w+");
    ASSERT_NE(fp, nullptr);
    zuvo_hexdump(fp, "pfx", bytes, sizeof(bytes));
    // The stream is open for update, so it must be repositioned between writing and reading.
    rewind(fp);
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    std::string got(buf, n);
    // The hex column is padded to 52 characters, then one blank.
    std::string line1 = "48 65 6c 6c  6f 2c 20 01  77 6f 72 6c  64 21 7f 80";
    std::string line2 = "20 7e 41 42";
    EXPECT_EQ(got, "pfx: 0000: " + line1 + std::string(52 - line1.size(), ' ') +
                       " Hello, .world!..\n"
                       "pfx: 0010: " + line2 + std::string(52 - line2.size(), ' ') + "  ~AB\n");
}

TEST(Hexdump, ToBuffer)
{
    const uint8_t data[] = {0x00, 0xab, 0xff, 0x10};
    // Four bytes need 4 * 2 digits plus the terminator. The 'x' fill ensures the terminator comes
    // from the call.
    char buf[9];
    memset(buf, 'x', sizeof(buf));
    zuvo_hexdump_to_buffer(buf, sizeof(buf), data, sizeof(data));
    EXPECT_STREQ(buf, "00abff10");
    char one[1] = {'x'};
    zuvo_hexdump_to_buffer(one, 1, data, 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(HexdumpDeathTest, SmallBufferAsserts)
{
    const uint8_t data[4] = {};
    // Eight bytes hold the digits but leave no room for the terminator.
    char buf[8];
    EXPECT_DEATH(zuvo_hexdump_to_buffer(buf, sizeof(buf), data, sizeof(data)),
                 "!overflow && buffer_size >= required_buffer_size");
}

}  // namespace
