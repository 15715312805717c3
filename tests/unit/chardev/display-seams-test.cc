// The text-console and D-Bus kinds: their options are parsed and checked;
// a text console opens, and so does a D-Bus one with no display yet (it is
// exported when the display comes; tests/unit/ui/dbus-chardev-test.cc).
#include <gtest/gtest.h>

#include <string>

#include "chardev-test-util.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"
#include "zapi/zapi-visit-char.h"

namespace
{

// Reads "-chardev" text of the vc and dbus kinds twice over: once into a parsed description whose
// fields are compared, and once through full creation, where the error text or the state of the
// new device is compared. SetUp registers the types and prepares the main loop, and TearDown
// resets the shared option group between tests. A test that gets a device unparents it itself.
class DisplaySeams : public testing::Test
{
  protected:
    void SetUp() override { chardev_test_init(); }
    void TearDown() override { zuvo_opts_reset(&zuvo_chardev_opts); }
    static ZuvoOpts *parse(const char *text)
    {
        return zuvo_opts_parse(&zuvo_chardev_opts, text, true, &error_abort);
    }
    // For text that has to fail: a device returned beside the message is a test failure too.
    static std::string create_error(const char *text)
    {
        Chardev *chr = nullptr;
        std::string msg = chardev_test_create_error(text, &chr);
        EXPECT_EQ(chr, nullptr);
        return msg;
    }
};

TEST_F(DisplaySeams, VcOptions)
{
    ZuvoOpts *opts = parse("vc,id=v,width=0,height=480,cols=100,encoding=utf8,logfile=l");
    ChardevBackend *b = zuvo_chr_parse_opts(opts, &error_abort);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, CHARDEV_BACKEND_KIND_VC);
    ChardevVC *vc = b->u.vc.data;
    EXPECT_FALSE(vc->has_width); // zero means not given
    EXPECT_TRUE(vc->has_height);
    EXPECT_EQ(vc->height, 480);
    EXPECT_TRUE(vc->has_cols);
    EXPECT_EQ(vc->cols, 100);
    EXPECT_FALSE(vc->has_rows);
    EXPECT_TRUE(vc->has_encoding);
    EXPECT_EQ(vc->encoding, CHARDEV_VC_ENCODING_UTF8);
    EXPECT_STREQ(vc->logfile, "l");
    zapi_free_ChardevBackend(b);
    // Deleted before the creations below parse options under the same id.
    zuvo_opts_del(opts);

    EXPECT_EQ(create_error("vc,id=v,encoding=latin1"), "invalid parameter value: latin1");
    Chardev *chr = nullptr;
    EXPECT_EQ(chardev_test_create_error("vc,id=v,cols=100,rows=30", &chr), "");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chr->cols, 100);
    EXPECT_EQ(chr->rows, 30);
    object_unparent(OBJECT(chr));
}

TEST_F(DisplaySeams, DbusOptions)
{
    EXPECT_EQ(create_error("dbus,id=d"), "chardev: dbus: no name given");
    EXPECT_EQ(create_error("dbus,id=d,name=org.x,width=3"),
              "chardev 'd' does not support size options");
    Chardev *chr = nullptr;
    EXPECT_EQ(chardev_test_create_error("dbus,id=d,name=org.x", &chr), "");
    ASSERT_NE(chr, nullptr);
    // Creation succeeds without a display, but the device stays closed, unlike the text console
    // below.
    EXPECT_EQ(chr->be_open, 0); // no client yet
    object_unparent(OBJECT(chr));
}

TEST_F(DisplaySeams, LegacyVcTextOpensATextConsole)
{
    // The old colon form: 80C and 24C count character cells, so they arrive as cols and rows.
    Chardev *chr = zuvo_chr_new("v", "vc:80Cx24C", nullptr);
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chr->cols, 80);
    EXPECT_EQ(chr->rows, 24);
    EXPECT_EQ(chr->be_open, 1);
    object_unparent(OBJECT(chr));
}

} // namespace
