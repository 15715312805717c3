// UUIDs: text form both ways, strict parsing, version-4 generation, GUID
// byte swap and hash.
#include "util/osdep.h"
#include "util/uuid.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// Checks the UUID functions against one value held as bytes and as text, then checks properties of
// generated values. The sample's sixteen bytes all differ, so a byte read or written in the wrong
// place changes the result.
const ZuvoUUID kSample = {{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45,
                            0x67, 0x89, 0xab, 0xcd, 0xef}}};
const char kSampleText[] = "12345678-9abc-def0-0123-456789abcdef";

TEST(Uuid, UnparseAndParse)
{
    char out[UUID_STR_LEN];
    // With no zero byte in the buffer beforehand, the terminator must come from the call.
    memset(out, 'x', sizeof(out));
    zuvo_uuid_unparse(&kSample, out);
    EXPECT_STREQ(out, kSampleText);
    g_autofree char *dup = zuvo_uuid_unparse_strdup(&kSample);
    EXPECT_STREQ(dup, kSampleText);

    ZuvoUUID u;
    ASSERT_EQ(zuvo_uuid_parse("12345678-9ABC-DEF0-0123-456789ABCDEF", &u), 0);
    EXPECT_TRUE(zuvo_uuid_is_equal(&u, &kSample));
}

TEST(Uuid, ParseRejects)
{
    const char *bad[] = {
        "12345678-9abc-def0-0123-456789abcde",    // 35 characters
        "12345678-9abc-def0-0123-456789abcdef0",  // 37
        "123456789-abc-def0-0123-456789abcdef",   // '-' moved
        "12345678-9abc-def0-0123-456789abcd-f",
        "12345678-9abc-def0-0123+456789abcdef",
        "12345678-9abc-def0-0123-456789abcdeg",
        " 2345678-9abc-def0-0123-456789abcdef",
        "+2345678-9abc-def0-0123-456789abcdef",
        "123456780x9abcdef0-0123-456789abcdef",
        "",
    };
    for (const char *s : bad) {
        // Starting from a known value shows that a failed parse leaves its output untouched, even
        // when the bad character comes last.
        ZuvoUUID u = kSample;
        EXPECT_EQ(zuvo_uuid_parse(s, &u), -1) << s;
        EXPECT_TRUE(zuvo_uuid_is_equal(&u, &kSample)) << "changed by " << s;
    }
}

TEST(Uuid, GenerateIsVersion4Variant1)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        ZuvoUUID u;
        zuvo_uuid_generate(&u);
        // The version is the high half of byte 6, and the variant is the top two bits of byte 8,
        // binary 10. In text, byte 6 starts at index 14 (twelve digits and two dashes) and byte 8
        // at 19, where those bits allow only 8, 9, a or b.
        EXPECT_EQ(u.data[6] >> 4, 4);
        EXPECT_EQ(u.data[8] >> 6, 2);
        EXPECT_FALSE(zuvo_uuid_is_null(&u));
        char text[UUID_STR_LEN];
        zuvo_uuid_unparse(&u, text);
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(strchr("89ab", text[19]), nullptr);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, NullEqualSwapHash)
{
    ZuvoUUID null_uuid;
    EXPECT_TRUE(zuvo_uuid_is_null(&null_uuid));
    EXPECT_FALSE(zuvo_uuid_is_null(&kSample));
    ZuvoUUID other = kSample;
    other.data[15] ^= 1;
    EXPECT_FALSE(zuvo_uuid_is_equal(&other, &kSample));

    ZuvoUUID s = zuvo_uuid_bswap(kSample);
    // Only the first three fields, of 4, 2 and 2 bytes, are reversed: 12 34 56 78 becomes 78 56 34
    // 12. The last eight bytes stay, and a second swap restores the original.
    const unsigned char want[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(memcmp(s.data, want, 16), 0);
    ZuvoUUID back = zuvo_uuid_bswap(s);
    EXPECT_TRUE(zuvo_uuid_is_equal(&back, &kSample));

    // djb2 over the 16 bytes.
    EXPECT_EQ(zuvo_uuid_hash(&null_uuid), 0xbdcb7f05u);
    EXPECT_EQ(zuvo_uuid_hash(&kSample), 0x137b5d7du);
}

}  // namespace
