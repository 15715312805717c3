// Images through "raw" over "file" and "host_device" nodes on the whole
// request path: data that fio wrote and verifies after a copy in requests
// of many sizes, file-system images made by the host's own tools read back
// byte for byte, the window's refusals, the sector-0 guard of a probed
// image, the flushes a FUA write costs, and a disk with 4096-byte sectors
// taking a 512-byte write.
#include "file-harness.h"

#include "block/block-io.h"
#include "block/raw-format.h"
#include "block/zcow2.h"
#include "compat/loop-device.h"
#include "test-open-drivers.h"

#include <fcntl.h>

namespace
{

class RawImage : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
        bdrv_register(&bdrv_zcow2);
    }
    void TearDown() override
    {
        for (TestRootParent *r : roots_) {
            if (r->child) {
                test_root_detach(r);
            }
            delete r;
        }
        roots_.clear();
        FileNodeTest::TearDown();
    }

    // A raw node over PROTOCOL's node on PATH, held by a root parent with
    // read and (for a writable node) write permission; the edge.
    BdrvChild *open_raw(const std::string &path, int flags, const Options &extra = {},
                        const char *protocol = "file", bool probe = false,
                        std::string *why = nullptr)
    {
        ZDict *d = zdict_new();
        if (!probe) {
            zdict_put_str(d, "driver", "raw");
        }
        zdict_put_str(d, "file.driver", protocol);
        zdict_put_str(d, "file.filename", path.c_str());
        for (const auto &kv : extra) {
            zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, d, flags, &err);
        if (!bs) {
            std::string msg = take_error(err);
            if (why) {
                *why = msg;
            } else {
                ADD_FAILURE() << msg;
            }
            return nullptr;
        }
        TestRootParent *root = new TestRootParent;
        root->name = "root";
        roots_.push_back(root);
        uint64_t perm = BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_OPEN_READ_WRITE) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        BdrvChild *c = test_root_attach(root, bs, perm, BLK_PERM_ALL, &error_abort);
        return c;
    }
    void close(BdrvChild *c)
    {
        for (TestRootParent *r : roots_) {
            if (r->child == c) {
                test_root_detach(r);
            }
        }
    }

    static std::string fio_job(const std::string &path, int64_t size)
    {
        return "fio --name=v --filename=" + path +
               " --rw=write --bs=64k --size=" + std::to_string(size) +
               " --verify=crc32c --ioengine=psync --randseed=51";
    }

  private:
    std::vector<TestRootParent *> roots_;
};

struct PathConfig {
    const char *name;
    const char *aio;
    int flags;
};
constexpr PathConfig path_configs[] = {
    {"threads", "threads", 0},
    {"native", "native", 0},
    {"threads, direct", "threads", BDRV_OPEN_NO_CACHE},
    {"native, direct", "native", BDRV_OPEN_NO_CACHE},
};

// fio writes checksummed blocks; the copy goes through two raw nodes in
// requests of 512 bytes to 1 MiB (most of them unaligned to the blocks);
// fio then verifies the copy.
TEST_F(RawImage, FioVerifiesACopyMadeThroughRaw)
{
    if (sh("command -v fio").empty()) {
        GTEST_FAIL() << "fio is missing (scripts/install-deps installs it)";
    }
    const int64_t size = 8 << 20;
    std::string src = tmp("src.img"), dst = tmp("dst.img");
    ASSERT_EQ(sh(fio_job(src, size) + " --do_verify=0 --output=/dev/null; echo $?"), "0");
    static const int64_t chunks[] = {512, 1536, 4096, 65536 + 512, 1 << 20, 3072, 131072};
    for (const PathConfig &cfg : path_configs) {
        SCOPED_TRACE(cfg.name);
        unlink(dst.c_str());
        make_file(dst, 0);
        BdrvChild *in = open_raw(src, cfg.flags, {{"file.aio", cfg.aio}});
        BdrvChild *out = open_raw(dst, cfg.flags | BDRV_OPEN_READ_WRITE, {{"file.aio", cfg.aio}});
        ASSERT_TRUE(in && out);
        std::vector<uint8_t> buf(1 << 20);
        int64_t off = 0;
        for (int i = 0; off < size; i++) {
            int64_t n = std::min<int64_t>(chunks[i % std::size(chunks)], size - off);
            ASSERT_EQ(bdrv_pread(in, off, n, buf.data(), 0), 0) << off;
            ASSERT_EQ(bdrv_pwrite(out, off, n, buf.data(), 0), 0) << off;
            off += n;
        }
        ASSERT_EQ(bdrv_flush(out->bs), 0);
        close(in);
        close(out);
        EXPECT_EQ(sh(fio_job(dst, size) + " --verify_only --output=/dev/null; echo $?"), "0");
    }
}

// Reads the whole of a raw node in uneven requests.
std::vector<uint8_t> read_all(BdrvChild *c)
{
    int64_t len = bdrv_getlength(c->bs);
    std::vector<uint8_t> data((size_t)len);
    static const int64_t chunks[] = {4096, 512, 65536, 1000, 1 << 20};
    int64_t off = 0;
    for (int i = 0; off < len; i++) {
        int64_t n = std::min<int64_t>(chunks[i % std::size(chunks)], len - off);
        EXPECT_EQ(bdrv_pread(c, off, n, data.data() + off, 0), 0) << off;
        off += n;
    }
    return data;
}

// Images the host's tools made read back through raw as the files they
// are (compared by cmp), and the block debugfs names for a file's start
// holds that file's first bytes.
TEST_F(RawImage, HostToolImagesReadBackExactly)
{
    std::string dir = tmp("tree");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    make_file(dir + "/f", 300000);
    std::string fat = tmp("fat.img"), iso = tmp("cd.iso"), ext = tmp("ext.img");
    ASSERT_EQ(sh("mkfs.fat -C " + fat + " 4096 >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                 fat + " " + dir + "/f ::/f; echo $?"),
              "0");
    ASSERT_EQ(sh("xorriso -as mkisofs -quiet -o " + iso + " " + dir + " >/dev/null 2>&1; echo $?"),
              "0");
    ASSERT_EQ(
        sh("mke2fs -q -F -t ext2 -b 1024 -d " + dir + " " + ext + " 8M >/dev/null 2>&1; echo $?"),
        "0");
    for (const PathConfig &cfg : path_configs) {
        SCOPED_TRACE(cfg.name);
        for (const std::string &img : {fat, iso, ext}) {
            BdrvChild *c = open_raw(img, cfg.flags, {{"file.aio", cfg.aio}});
            ASSERT_NE(c, nullptr);
            std::vector<uint8_t> data = read_all(c);
            close(c);
            std::string copy = tmp("copy.img");
            FILE *f = fopen(copy.c_str(), "wb");
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
            EXPECT_EQ(sh("cmp " + img + " " + copy + " 2>&1; echo $?"), "0") << img;
        }
    }
    // debugfs: "bmap /f 0" gives the file's first block (1 KiB blocks).
    std::string block = sh("debugfs -R 'bmap /f 0' " + ext + " 2>/dev/null");
    ASSERT_FALSE(block.empty());
    BdrvChild *c = open_raw(ext, 0);
    std::vector<uint8_t> head(64);
    ASSERT_EQ(bdrv_pread(c, std::stoll(block) * 1024, head.size(), head.data(), 0), 0);
    for (size_t i = 0; i < head.size(); i++) {
        EXPECT_EQ(head[i], pattern(i)) << i;
    }
    close(c);
}

// The window: reads and writes inside go to the shifted place in the
// file; outside it the driver refuses reads with -EINVAL and writes with
// -ENOSPC (the request path reads past a node's end as zeros without
// asking it), and the file is not touched.
TEST_F(RawImage, WindowRequests)
{
    std::string path = tmp("img");
    make_file(path, 1 << 20);
    BdrvChild *c = open_raw(path, BDRV_OPEN_READ_WRITE, {{"offset", "512"}, {"size", "4096"}});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bdrv_getlength(c->bs), 4096);
    uint8_t buf[512];
    ASSERT_EQ(bdrv_pread(c, 0, 512, buf, 0), 0);
    EXPECT_EQ(buf[0], pattern(512));
    static const struct {
        int64_t offset, bytes;
        int read, write;
    } rows[] = {
        {0, 512, 0, 0},
        {3584, 512, 0, 0},
        {4096, 512, -EINVAL, -ENOSPC},
        {3584, 1024, -EINVAL, -ENOSPC},
        {INT64_MAX - 256, 512, -EINVAL, -ENOSPC},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.offset);
        std::vector<uint8_t> b((size_t)row.bytes, 0x33);
        BdrvRequestFlags none = 0;
        ZUVOIOVector qiov;
        zuvo_iovec_init_buf(&qiov, b.data(), b.size());
        // Refusals return before any child request.
        if (row.read) {
            EXPECT_EQ(bdrv_raw.bdrv_co_preadv(c->bs, row.offset, row.bytes, &qiov, none), row.read);
            EXPECT_EQ(bdrv_raw.bdrv_co_pwritev(c->bs, row.offset, row.bytes, &qiov, none),
                      row.write);
            EXPECT_EQ(bdrv_raw.bdrv_co_pwrite_zeroes(c->bs, row.offset, row.bytes, none),
                      row.write);
        }
        if (row.offset < 8192) {
            EXPECT_EQ(bdrv_pread(c, row.offset, row.bytes, b.data(), none), 0);
            EXPECT_EQ(bdrv_pwrite(c, row.offset, row.bytes, b.data(), none), row.write);
            EXPECT_EQ(bdrv_pwrite_zeroes(c, row.offset, row.bytes, none), row.write);
        }
    }
    close(c);
    // Only the window's bytes changed: 512 .. 4608.
    std::vector<uint8_t> file(1 << 20);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
    fclose(f);
    EXPECT_EQ(file[511], pattern(511));
    EXPECT_EQ(file[512], 0);
    EXPECT_EQ(file[4607], 0);
    EXPECT_EQ(file[4608], pattern(4608));
}

// Truncation: a fixed size refuses, an offset that would overflow refuses,
// otherwise the child becomes the new length plus the offset.  Block
// status maps every range one to one onto the child at the shifted offset.
// Ioctls and discards honour the window.
TEST_F(RawImage, TruncateStatusAndWindowedOperations)
{
    std::string path = tmp("img");
    make_file(path, 1 << 20);
    BdrvChild *c = open_raw(path, BDRV_OPEN_READ_WRITE, {{"offset", "4096"}});
    ASSERT_NE(c, nullptr);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_truncate(c, 65536, false, PREALLOC_MODE_OFF, 0, &err), 0) << take_error(err);
    EXPECT_EQ(sh("stat -c %s " + path), "69632");
    EXPECT_EQ(bdrv_getlength(c->bs), 65536);
    EXPECT_EQ(bdrv_raw.bdrv_co_truncate(c->bs, INT64_MAX - 100, false, PREALLOC_MODE_OFF, 0, &err),
              -EINVAL);
    EXPECT_EQ(take_error(err), "Disk size too large for the chosen offset");

    static const struct {
        int64_t offset, bytes;
    } ranges[] = {{0, 512}, {1000, 3000}, {32768, 32768}};
    for (const auto &r : ranges) {
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        int ret = bdrv_raw.bdrv_co_block_status(c->bs, BDRV_QUERY_PRECISE, r.offset, r.bytes, &pnum,
                                                &map, &file);
        EXPECT_EQ(ret, BDRV_STATUS_RAW | BDRV_STATUS_OFFSET_VALID);
        EXPECT_EQ(ret, 12);
        EXPECT_EQ(pnum, r.bytes);
        EXPECT_EQ(map, r.offset + 4096);
        EXPECT_EQ(file, c->bs->file->bs);
    }
    // Through the layer the answer is the file node's own, at the shifted
    // offset.
    int64_t pnum = 0, map = -1;
    BlockDriverState *file = nullptr;
    int ret = bdrv_block_status(c->bs, 8192, 4096, &pnum, &map, &file);
    ASSERT_GE(ret, 0);
    EXPECT_TRUE(ret & BDRV_STATUS_OFFSET_VALID);
    EXPECT_EQ(map, 8192 + 4096);
    EXPECT_EQ(file, c->bs->file->bs);
    uint8_t arg[8];
    EXPECT_EQ(bdrv_raw.bdrv_co_ioctl(c->bs, 1, arg), -ENOTSUP);
    close(c);

    BdrvChild *fixed = open_raw(path, BDRV_OPEN_READ_WRITE, {{"size", "8192"}});
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(bdrv_truncate(fixed, 16384, false, PREALLOC_MODE_OFF, 0, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Cannot resize fixed-size raw disks");
    EXPECT_EQ(bdrv_raw.bdrv_co_pdiscard(fixed->bs, 8192, 512), -ENOSPC);
    EXPECT_EQ(bdrv_raw.bdrv_co_copy_range_from(fixed->bs, fixed, 8192, fixed, 0, 512, 0, 0),
              -EINVAL);
    EXPECT_EQ(bdrv_raw.bdrv_co_copy_range_to(fixed->bs, fixed, 0, fixed, 8192, 512, 0, 0), -ENOSPC);
    HDGeometry geo;
    EXPECT_EQ(bdrv_raw.bdrv_probe_geometry(fixed->bs, &geo), -ENOTSUP);
    close(fixed);
    EXPECT_EQ(sh("stat -c %s " + path), "69632");
}

// A probed image refuses a first sector that would probe as another
// format, accepts one that stays raw, and an explicit raw node accepts
// both; the probed node's writes are read-modify-write of whole sectors.
TEST_F(RawImage, SectorZeroGuard)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    std::vector<uint8_t> header = testfmt_image("");
    std::vector<uint8_t> junk(512, 0x5c);
    for (bool probe : {true, false}) {
        SCOPED_TRACE(probe);
        testing::internal::CaptureStderr();
        BdrvChild *c = open_raw(path, BDRV_OPEN_READ_WRITE, {}, "file", probe);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->bs->probed, probe);
        EXPECT_EQ(c->bs->bl.request_alignment, probe ? 512u : c->bs->bl.request_alignment);
        EXPECT_EQ(bdrv_pwrite(c, 0, 512, header.data(), 0), probe ? -EPERM : 0);
        // A zcow2 header (magic and version 3) would be taken for zcow2.
        std::vector<uint8_t> zcow(512, 0);
        static const uint8_t magic[8] = {'Z', 'F', 'I', 0xfb, 0, 0, 0, 3};
        memcpy(zcow.data(), magic, sizeof(magic));
        EXPECT_EQ(bdrv_probe_all(zcow.data(), 512, nullptr), &bdrv_zcow2);
        EXPECT_EQ(bdrv_pwrite(c, 0, 512, zcow.data(), 0), probe ? -EPERM : 0);
        // Part of the first sector only: the guard sees the whole sector.
        EXPECT_EQ(bdrv_pwrite(c, 0, 8, header.data(), 0), probe ? -EPERM : 0);
        EXPECT_EQ(bdrv_pwrite(c, 0, 512, junk.data(), 0), 0);
        EXPECT_EQ(bdrv_pwrite(c, 100, 8, "TESTFMT", 0), 0); // not at the start
        EXPECT_EQ(bdrv_pwrite(c, 512, 512, header.data(), 0), 0);
        uint8_t back[8];
        ASSERT_EQ(bdrv_pread(c, 0, 8, back, 0), 0);
        EXPECT_EQ(back[0], 0x5c);
        close(c);
    }
}

// A FUA write on a node without native FUA costs exactly one fdatasync; a
// flush with nothing written since the last costs none.  Counted by strace
// around this test program run again in a child mode.
TEST_F(RawImage, FlushesAFuaWriteCosts)
{
    const char *mode = getenv("ZUVO_TEST_FUA_CHILD");
    if (mode) {
        std::string path = getenv("ZUVO_TEST_FUA_PATH");
        BdrvChild *c = open_raw(path, BDRV_OPEN_READ_WRITE);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> buf(4096, 1);
        if (!strcmp(mode, "fua")) {
            ASSERT_EQ(bdrv_pwrite(c, 0, 4096, buf.data(), BDRV_REQ_FUA), 0);
        } else {
            ASSERT_EQ(bdrv_flush(c->bs), 0);
        }
        ASSERT_EQ(bdrv_flush(c->bs), 0); // nothing new since
        close(c);
        return;
    }
    if (sh("command -v strace").empty()) {
        GTEST_FAIL() << "strace is missing (scripts/install-deps installs it)";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string path = tmp("img");
    make_file(path, 65536);
    for (const char *m : {"fua", "flush"}) {
        std::string log = tmp(std::string("strace-") + m);
        std::string out =
            sh(std::string("ZUVO_TEST_FUA_CHILD=") + m + " ZUVO_TEST_FUA_PATH=" + path +
               " strace -f -e trace=pread64,pwrite64,preadv,pwritev,fdatasync -o " + log + " '" + self +
               "' --gtest_filter=RawImage.FlushesAFuaWriteCosts 2>&1");
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        std::string syncs = sh("grep -c 'fdatasync(' " + log);
        EXPECT_EQ(syncs, !strcmp(m, "fua") ? "1" : "0") << m;
        if (!strcmp(m, "fua")) {
            EXPECT_NE(sh("grep -c 'pwrite\\(64\\|v\\)(' " + log), "0");
        }
    }
}

// A disk with 4096-byte sectors opened unbuffered: raw over host_device
// aligns to the sector, has the device's length, and a 512-byte write
// becomes a read-modify-write of its sector.
TEST_F(RawImage, LargeSectorDiskTakesASmallWrite)
{
    std::string backing = tmp("disk.img");
    make_file(backing, 4 << 20);
    ZuvoTestLoopDevice loop(backing, 4096);
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    BdrvChild *c =
        open_raw(loop.path(), BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_CACHE, {}, "host_device");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::to_string(c->bs->file->bs->bl.request_alignment),
              sh("blockdev --getss " + loop.path()));
    EXPECT_EQ(std::to_string(bdrv_getlength(c->bs)), sh("blockdev --getsize64 " + loop.path()));
    std::vector<uint8_t> small(512, 0xab);
    ASSERT_EQ(bdrv_pwrite(c, 4096 + 1024, 512, small.data(), 0), 0);
    ASSERT_EQ(bdrv_flush(c->bs), 0);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(bdrv_pread(c, 4096, 4096, back.data(), 0), 0);
    for (size_t i = 0; i < back.size(); i++) {
        uint8_t want = i >= 1024 && i < 1536 ? 0xab : pattern(4096 + i);
        ASSERT_EQ(back[i], want) << i;
    }
    close(c);
}

} // namespace
