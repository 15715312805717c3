// The file back end: parsing, truncating and appending, open failures, a
// failing handle reported as -1 with errno, and writers that never mix.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "chardev/char-win.h"
#include "chardev-test-util.h"
#include "test-util.h"
#include "util/config-file.h"
#include "util/error.h"

namespace
{

class CharFileTest : public testing::Test
{
  protected:
    void SetUp() override { chardev_test_register(); }
    void TearDown() override
    {
        for (const char *id : {"f", "g"}) {
            if (Chardev *chr = zuvo_chr_find(id)) {
                object_unparent(OBJECT(chr));
            }
        }
        zuvo_opts_reset(&zuvo_chardev_opts);
    }
};

TEST_F(CharFileTest, TruncatesOrAppends)
{
    std::string path = zuvo_test_tmpdir() + "/out";
    Chardev *chr = nullptr;
    ASSERT_EQ(chardev_test_create_error("file,id=f,path=" + path, &chr), "");
    EXPECT_TRUE(chr->be_open);
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("one\n"), 4), 4);
    object_unparent(OBJECT(chr));
    EXPECT_EQ(chardev_test_slurp(path), "one\n");

    ASSERT_EQ(chardev_test_create_error("file,id=f,append=on,path=" + path, &chr), "");
    zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("two\n"), 4);
    object_unparent(OBJECT(chr));
    EXPECT_EQ(chardev_test_slurp(path), "one\ntwo\n");

    // The legacy text truncates.
    Chardev *legacy = zuvo_chr_new("g", ("file:" + path).c_str(), nullptr);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(chardev_test_slurp(path), "");
}

TEST_F(CharFileTest, ParseAndOpenErrors)
{
    EXPECT_EQ(chardev_test_create_error("file,id=f"), "chardev: file: no filename given");
    EXPECT_EQ(chardev_test_create_error("file,id=f,path=x,input-path=y"),
              "chardev: file: input-path not supported on Windows");
    std::string bad = zuvo_test_tmpdir() + "/no/such/dir";
    EXPECT_EQ(chardev_test_create_error("file,id=f,path=" + bad), "open " + bad + " failed");
    EXPECT_EQ(zuvo_chr_find("f"), nullptr);
}

TEST_F(CharFileTest, FailureBeforeTheFirstByteIsAnError)
{
    Chardev *chr = nullptr;
    ASSERT_EQ(chardev_test_create_error("file,id=f,append=on,path=/dev/full", &chr), "");
    errno = 0;
    // Without errno a write-all caller would retry for ever.
    EXPECT_EQ(zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>("x"), 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(zuvo_chr_write(chr, reinterpret_cast<const uint8_t *>("x"), 1, false), -1);
}

TEST_F(CharFileTest, FourWritersNeverInterleave)
{
    std::string path = zuvo_test_tmpdir() + "/mixed";
    Chardev *chr = nullptr;
    ASSERT_EQ(chardev_test_create_error("file,id=f,path=" + path, &chr), "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([chr, t] {
            std::string record(99, static_cast<char>('a' + t));
            record += '\n';
            for (int i = 0; i < 200; i++) {
                zuvo_chr_write_all(chr, reinterpret_cast<const uint8_t *>(record.data()), 100);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::string all = chardev_test_slurp(path);
    ASSERT_EQ(all.size(), 4u * 200 * 100);
    for (size_t off = 0; off < all.size(); off += 100) {
        ASSERT_EQ(all.substr(off, 100), std::string(99, all[off]) + "\n") << off;
    }
}

} // namespace
