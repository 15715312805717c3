// The test exit device: "<n> q" ends the process with status 2n + 1, in a
// child, whatever pieces the command arrives in; long digit runs and 32
// bytes without a command neither overflow nor stall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chardev-test-util.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"

namespace
{

class TestdevTest : public testing::Test
{
  protected:
    void SetUp() override { chardev_test_register(); }
    void TearDown() override
    {
        if (Chardev *chr = zuvo_chr_find("t")) {
            object_unparent(OBJECT(chr));
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
    }
    static void feed(Chardev *chr, const std::vector<std::string> &pieces)
    {
        for (const std::string &p : pieces) {
            int n =
                zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(p.data()), (int)p.size());
            if (n != (int)p.size()) {
                _exit(100); // a write was not taken whole
            }
        }
    }
};

TEST_F(TestdevTest, CommandsEndTheProcess)
{
    static const struct {
        std::vector<std::string> pieces;
        int status;
    } rows[] = {
        {{"3 q"}, 7},
        {{" q"}, 1},
        {{"12", "q"}, 25},
        {{"1x 2 q"}, 5}, // an unknown command is skipped
        {{"\t 4\n", "\r q"}, 9},
        {{"4294967297 q"}, 3},                    // wraps, no overflow
        {{std::string(31, '9') + "9", "2 q"}, 5}, // 32 digits discarded
        {{std::string(40, ' '), "0 q"}, 1},
    };
    for (const auto &row : rows) {
        Chardev *chr = zuvo_chr_new("t", "testdev", nullptr);
        ASSERT_NE(chr, nullptr);
        EXPECT_EXIT(feed(chr, row.pieces), testing::ExitedWithCode(row.status), "")
            << row.pieces[0];
        object_unparent(OBJECT(chr));
    }
}

TEST_F(TestdevTest, WithoutCommandNothingHappens)
{
    Chardev *chr = zuvo_chr_new("t", "testdev", nullptr);
    ASSERT_NE(chr, nullptr);
    feed(chr, {"123", " 4 5 6 ", std::string(100, '7')});
    EXPECT_FALSE(chr->be_open);
}

} // namespace
