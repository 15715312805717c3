// Base64 decoding: valid input with and without a given length, and each
// refusal with its message.
#include "util/osdep.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Runs the decoder over text it must accept and text it must refuse, checking the returned
// pointer, the stored length and the error together. Presetting the length to 99 shows that the
// decoder writes it, on refusal as well as on success.
TEST(Base64, DecodesValidText)
{
    size_t len = 99;
    Error *err = nullptr;
    g_autofree uint8_t *out = zbase64_decode("aGVsbG8gd29y\nbGQ=", (size_t)-1, &len, &err);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(std::string((char *)out, len), "hello world");

    const char text[] = "AAEC";
    // The length 4 leaves out the terminator at text[4]. AAEC decodes to the bytes 0, 1 and 2, so
    // len, not a zero byte, marks the end of the output.
    g_autofree uint8_t *bin = zbase64_decode(text, 4, &len, &error_abort);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(bin[0], 0);
    EXPECT_EQ(bin[2], 2);

    g_autofree uint8_t *empty = zbase64_decode("", (size_t)-1, &len, &error_abort);
    EXPECT_EQ(len, 0u);
}

TEST(Base64, Refusals)
{
    // Passed with length 4, so the byte just past the data is R rather than NUL.
    static const char not_terminated[] = "QUJDRA==";
    static const char embedded[] = "QUJD\0RA==";
    const struct {
        const char *text;
        size_t len;
        const char *msg;
    } cases[] = {
        {not_terminated, 4, "Base64 data is not NUL terminated"},
        {embedded, sizeof(embedded) - 1, "Base64 data contains embedded NUL characters"},
        {"QUJD RA==", (size_t)-1, "Base64 data contains invalid characters"},
        {"QUJD-_==", 8, "Base64 data contains invalid characters"},
        {"QUJD\rRA==", (size_t)-1, "Base64 data contains invalid characters"},
    };
    for (const auto &c : cases) {
        size_t len = 99;
        Error *err = nullptr;
        EXPECT_EQ(zbase64_decode(c.text, c.len, &len, &err), nullptr) << c.msg;
        EXPECT_EQ(len, 0u);
        ASSERT_NE(err, nullptr) << c.msg;
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }
}

}  // namespace
