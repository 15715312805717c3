// Reopening nodes over real files: the "file" node's descriptor changes its
// access mode with the node, "raw" reads at a new offset, and a shortened
// chain rewrites the header of a read-only image on disk and leaves the
// image read-only.
#include "file-harness.h"

#include "block/block-chain.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/block-reopen.h"
#include "block/raw-format.h"
#include "test-open-drivers.h"

#include <dirent.h>
#include <fcntl.h>

#include <fstream>
#include <sstream>

namespace
{

// Reopens nodes over temporary files and checks the outcome from outside the block layer, through
// the process's descriptors in /proc and through plain stdio reads. Each test writes its images
// first, opens a node over them, reopens or relinks it, and then compares what the node reports
// with what the system and the disk show. The /proc lookups tie these tests to Linux.
class BdrvReopenFile : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        // Adds the two formats to the drivers the base harness registers, so its call has to stay.
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
    }

    // The access modes (O_RDONLY, O_RDWR, ...) of this process's descriptors
    // open on PATH, from /proc/self/fdinfo.
    static std::vector<int> access_modes(const std::string &path)
    {
        std::vector<int> modes;
        char real[PATH_MAX];
        // The links in /proc show resolved paths, so the path is resolved before comparing. A path
        // that does not resolve yields an empty list.
        if (!realpath(path.c_str(), real)) {
            return modes;
        }
        DIR *d = opendir("/proc/self/fd");
        // The condition covers a failed opendir too: readdir is then not called and the loop body
        // does not run.
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[PATH_MAX] = {};
            // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            // "." and ".." are not links, so readlink fails on them and they are skipped here.
            if (n <= 0 || std::string(target) != real) {
                continue;
            }
            std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
            std::string key, value;
            while (info >> key >> value) {
                if (key == "flags:") {
                    // The kernel prints the flags in octal. For example "0100002" masked with
                    // O_ACCMODE leaves 2, which is O_RDWR.
                    modes.push_back((int)strtol(value.c_str(), nullptr, 8) & O_ACCMODE);
                }
            }
        }
        if (d) {
            closedir(d);
        }
        return modes;
    }

    static void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }

    static std::vector<uint8_t> read_bytes(const std::string &path, size_t offset, size_t len)
    {
        std::vector<uint8_t> buf(len);
        FILE *f = fopen(path.c_str(), "rb");
        // ASSERT macros work only in functions returning void, so this helper uses EXPECT and
        // tests the pointer itself. On failure it still returns a buffer of the asked length, zero
        // where nothing was read.
        EXPECT_NE(f, nullptr);
        if (f) {
            fseek(f, (long)offset, SEEK_SET);
            EXPECT_EQ(fread(buf.data(), 1, len, f), len);
            fclose(f);
        }
        return buf;
    }
};

TEST_F(BdrvReopenFile, TheFileDescriptorFollowsTheNodesMode)
{
    std::string path = tmp("disk.img");
    make_file(path, 1 * MiB);
    BlockDriverState *raw = open_options(
        {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path}},
        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(raw, nullptr);
    // Comparing the whole vector checks the count as well as the mode: exactly one descriptor is
    // open on the file.
    EXPECT_EQ(access_modes(path), std::vector<int>{O_RDWR});

    Error *err = nullptr;
    // Only the raw node is named here; its file child was created with it and has to follow.
    ASSERT_EQ(bdrv_reopen_set_read_only(raw, true, &err), 0) << take_error(err);
    EXPECT_TRUE(bdrv_is_read_only(raw->file->bs));
    // A single entry also proves that the earlier read-write descriptor has been closed.
    EXPECT_EQ(access_modes(path), std::vector<int>{O_RDONLY});

    ASSERT_EQ(bdrv_reopen_set_read_only(raw, false, &err), 0) << take_error(err);
    EXPECT_FALSE(bdrv_is_read_only(raw->file->bs));
    EXPECT_EQ(access_modes(path), std::vector<int>{O_RDWR});
    bdrv_unref(raw);
    EXPECT_TRUE(access_modes(path).empty());
}

TEST_F(BdrvReopenFile, RawReadsAtItsNewOffset)
{
    std::string path = tmp("disk.img");
    make_file(path, 64 * 1024);
    // With this offset, byte 0 of the node is byte 4096 of the file.
    BlockDriverState *raw = open_options(
        {{"driver", "raw"}, {"offset", "4096"}, {"file.driver", "file"}, {"file.filename", path}},
        0);
    ASSERT_NE(raw, nullptr);
    TestRootParent dev{.name = "dev"};
    BdrvChild *c = test_root_attach(&dev, raw, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL,
                                    &error_abort);
    ASSERT_NE(c, nullptr);
    Buf buf(512);
    ASSERT_EQ(bdrv_pread(c, 0, 512, buf.p, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + 512), read_bytes(path, 4096, 512));

    ZDict *o = zdict_new();
    zdict_put_str(o, "offset", "8192");
    Error *err = nullptr;
    // Keeping the old options lets the dictionary name the offset alone; driver and file stay as
    // opened.
    ASSERT_EQ(bdrv_reopen(raw, o, true, &err), 0) << take_error(err);
    // Reads through the same child as before, so the parent's link has to survive the reopen.
    ASSERT_EQ(bdrv_pread(c, 0, 512, buf.p, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + 512), read_bytes(path, 8192, 512));
    // The length shrinks as the offset grows: 65536 - 8192 = 57344.
    EXPECT_EQ(bdrv_getlength(raw), 64 * 1024 - 8192);
    // The parent took over the reference from opening, so there is no separate unref of the node.
    test_root_detach(&dev);
}

TEST_F(BdrvReopenFile, ShorterChainRewritesTheHeaderOfAReadOnlyImage)
{
    std::string a = tmp("a.img"), b = tmp("b.img"), base = tmp("c.img");
    write_bytes(a, testfmt_image("b.img", "testfmt"));
    write_bytes(b, testfmt_image("c.img", "testfmt"));
    write_bytes(base, testfmt_image(""));
    // Flags of 0 open the chain read-only, so the header update below needs write access for a
    // while and must give it back.
    BlockDriverState *top =
        open_options({{"driver", "testfmt"}, {"file.driver", "file"}, {"file.filename", a}}, 0);
    ASSERT_NE(top, nullptr);
    BlockDriverState *mid = top->backing->bs;
    BlockDriverState *bottom = mid->backing->bs;

    // The commit of mid into c.img is done: mid goes from the chain.
    ASSERT_EQ(bdrv_drop_intermediate(mid, bottom, "c.img", false), 0);
    EXPECT_EQ(top->backing->bs, bottom);
    EXPECT_STREQ(top->backing_file, "c.img");
    // Read while the node is still open, which shows that the header reached the file during the
    // call and not at close.
    std::vector<uint8_t> header = read_bytes(a, 0, TESTFMT_HEADER_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char *>(header.data() + TESTFMT_BACKING_OFFSET), "c.img");
    EXPECT_STREQ(reinterpret_cast<const char *>(header.data() + TESTFMT_BACKING_FMT_OFFSET),
                 "testfmt");
    EXPECT_TRUE(bdrv_is_read_only(top));
    EXPECT_EQ(access_modes(a), std::vector<int>{O_RDONLY});
    // Nothing else was touched.
    EXPECT_EQ(read_bytes(b, 0, TESTFMT_HEADER_SIZE), testfmt_image("c.img", "testfmt", 512));
    bdrv_unref(top);
}

} // namespace
