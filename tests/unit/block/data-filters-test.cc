// The data-path filters over real host files: copy-on-read over backing
// chains of zcow2 and raw images (with blkdebug below to see which
// requests reach a node), compress over zcow2 and raw, the write log read
// back byte by byte in the log-writes layout, and preallocate's tail.
#include "debug-drivers-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-io.h"
#include "block/block-names.h"
#include "block/block-reopen.h"
#include "block/data-filters.h"
#include "block/graph-lock.h"
#include "block/zcow2.h"
#include "test-io-driver.h"
#include "zobject/zdict.h"

#include <sys/stat.h>

#include <random>

namespace
{

// Ends in a space so that a test can append the subcommand and the image path directly, as in
// "info " + img.
const std::string zcow2img_cmd =
    "python3 " ZUVO_SOURCE_DIR "/tests/functional/zcow2img.py ";

// Shared base of the fixtures below. Some helpers go through a BlockBackend (read_blk, write_blk)
// and others stat the host file itself (file_size, file_blocks), so a test can compare what a
// filter reports with what is really on disk.
class DataFilterTest : public DebugDriverTest
{
  protected:
    void register_drivers() override
    {
        // The base call keeps the drivers that DebugDriverTest registers; the filters here are
        // added to them, not put in their place.
        DebugDriverTest::register_drivers();
        for (BlockDriver *d : {&bdrv_copy_on_read, &bdrv_compress, &bdrv_blk_log_writes,
                               &bdrv_preallocate_filter}) {
            bdrv_register(d);
        }
    }

    // A zcow2 image PATH of SIZE, over BACKING (a raw or zcow2 file) when given.
    static void make_zcow2(const std::string &path, const std::string &size,
                           const std::string &backing = "", const std::string &backing_fmt = "")
    {
        // make_zcow2(top_, "1M", mid_, "zcow2") builds
        // "size=1M,backing_file=<mid_>,backing_fmt=zcow2". Without a backing file only the size is
        // given.
        std::string o = "size=" + size;
        if (!backing.empty()) {
            o += ",backing_file=" + backing + ",backing_fmt=" + backing_fmt;
        }
        ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
        // ASSERT_TRUE returns from this helper only, which is why the helper is void; the calling
        // test goes on after a failure here.
        ASSERT_TRUE(zuvo_opts_do_parse(opts, o.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        EXPECT_EQ(bdrv_create(&bdrv_zcow2, path.c_str(), opts, &err), 0) << take_error(err);
        zuvo_opts_del(opts);
    }
    // Within a 4 KiB page the bytes repeat every 256, and the i >> 12 term adds one per page, so
    // data from another page of the same MiB does not match. Bytes depend on the offset from the
    // start of the string: base data (seed 1) at 128K starts with 1 + 32 = 33, not with 1, so
    // expected values for a deep offset are cut from the full pattern with substr.
    static std::string pattern_bytes(size_t len, int seed)
    {
        std::string s(len, '\0');
        for (size_t i = 0; i < len; i++) {
            s[i] = (char)(i * 13 + seed + (i >> 12));
        }
        return s;
    }
    // The length as the host sees it, which for preallocate includes the tail that blk_getlength
    // does not report; -1 when the file cannot be examined.
    static int64_t file_size(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) ? -1 : (int64_t)st.st_size;
    }
    // Allocated space in 512-byte units, independent of the file's length: a sparse file has a
    // large st_size and few blocks. -1 when stat fails.
    static int64_t file_blocks(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) ? -1 : (int64_t)st.st_blocks;
    }
    static std::string read_blk(BlockBackend *blk, int64_t offset, size_t len, int *ret = nullptr)
    {
        // Filled with 0xee so that a read which succeeds without writing the buffer shows up,
        // instead of passing for zeroes.
        std::string buf(len, '\xee');
        int r = blk_pread(blk, offset, (int64_t)len, buf.data(), (BdrvRequestFlags)0);
        // A caller that passes ret judges the result itself, for example to expect -EIO; otherwise
        // any failure is a test failure.
        if (ret) {
            *ret = r;
        } else {
            EXPECT_EQ(r, 0);
        }
        return buf;
    }
    // Returns the request's result unchecked, 0 or a negative errno, so the same helper serves
    // writes that must fail.
    static int write_blk(BlockBackend *blk, int64_t offset, const std::string &data)
    {
        return blk_pwrite(blk, offset, (int64_t)data.size(), data.data(), (BdrvRequestFlags)0);
    }
    // True only when one allocated run covers the whole range in this very node; data in a backing
    // file does not count. A range allocated in part gives a pnum below bytes and so false, which
    // means EXPECT_FALSE(allocated(...)) says "not all of it", not "none of it".
    static bool allocated(BlockDriverState *bs, int64_t offset, int64_t bytes)
    {
        int64_t pnum = 0;
        int ret = bdrv_is_allocated(bs, offset, bytes, &pnum);
        return ret > 0 && pnum == bytes;
    }
};

// ---- copy-on-read ----

class CorTest : public DataFilterTest
{
  protected:
    // base (raw, data B in its first half only... all of it) <- mid
    // (zcow2, data M in [64K,128K)) <- top (zcow2, data T in [0,64K)).
    void build_chain(int64_t base_len = 1 << 20)
    {
        // Each layer has its own seed, so the bytes read tell which layer they came from: 1 for
        // base, 2 for mid, 3 for top. With the default length base has data under every offset of
        // the 1M images.
        base_ = host_file("base.raw", pattern_bytes((size_t)base_len, 1));
        mid_ = zuvo_test_tmpdir() + "/mid.zcow2";
        top_ = zuvo_test_tmpdir() + "/top.zcow2";
        // Built from the bottom up, since each image names the one below it as its backing file.
        make_zcow2(mid_, "1M", base_, "raw");
        make_zcow2(top_, "1M", mid_, "zcow2");
        // After this loop [0,64K) comes from top, [64K,128K) from mid, and everything from 128K on
        // from base. Each write fills a whole 64K cluster, so nothing from a lower layer is merged
        // into it.
        for (const auto &[path, offset, seed] :
             {std::tuple{mid_, 65536, 2}, std::tuple{top_, 0, 3}}) {
            BlockBackend *blk =
                open_blk({{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", path}});
            ASSERT_NE(blk, nullptr);
            ASSERT_EQ(write_blk(blk, offset, pattern_bytes(65536, seed)), 0);
            // The backend just opened is the last entry of blks_. It is taken out before the unref
            // so that the list never holds a released pointer that would be released again.
            blks_.pop_back();
            blk_unref(blk);
        }
    }
    // The chain's nodes, named "top", "mid" and "base", under OVER (flat
    // options, prefixed by PREFIX), with top's file through blkdebug rules
    // CFG when given.
    Options chain_options(const std::string &prefix, const std::string &cfg = "")
    {
        // PREFIX places the chain at any depth: "file." makes it the child of a filter
        // ("file.backing.node-name" is mid), "file.image." puts it below a blkdebug node, and ""
        // opens top itself as the root.
        Options o = {{prefix + "driver", "zcow2"},
                     {prefix + "node-name", "top"},
                     {prefix + "backing.driver", "zcow2"},
                     {prefix + "backing.node-name", "mid"},
                     {prefix + "backing.file.driver", "file"},
                     {prefix + "backing.file.filename", mid_},
                     {prefix + "backing.backing.driver", "raw"},
                     {prefix + "backing.backing.node-name", "base"},
                     {prefix + "backing.backing.file.driver", "file"},
                     {prefix + "backing.backing.file.filename", base_}};
        if (cfg.empty()) {
            o.push_back({prefix + "file.driver", "file"});
            o.push_back({prefix + "file.filename", top_});
        } else {
            // blkdebug sits between top and its host file, so its rules see top's own I/O only;
            // requests to the files of mid and base pass beside it.
            o.push_back({prefix + "file.driver", "blkdebug"});
            o.push_back({prefix + "file.config", cfg});
            o.push_back({prefix + "file.image.driver", "file"});
            o.push_back({prefix + "file.image.filename", top_});
        }
        return o;
    }
    // An empty bottom leaves the option out altogether, which makes the filter copy from the whole
    // chain. A failed open returns null, with the message in why.
    BlockBackend *open_cor(const std::string &bottom, const std::string &cfg = "",
                           std::string *why = nullptr)
    {
        Options o = {{"driver", "copy-on-read"}, {"node-name", "cor"}};
        if (!bottom.empty()) {
            o.push_back({"bottom", bottom});
        }
        for (const auto &kv : chain_options("file.", cfg)) {
            o.push_back(kv);
        }
        return open_blk(o, why);
    }
    static int set_backing(BlockDriverState *bs, BlockDriverState *backing, Error **errp)
    {
        // Remembered before the change, because afterwards bs->backing no longer leads to the node
        // whose drained section has to be ended. The caller must make sure that this node outlives
        // the detach.
        BlockDriverState *old = bs->backing ? bs->backing->bs : nullptr;
        bdrv_drained_begin(bs);
        if (old) {
            bdrv_drained_begin(old);
        }
        // The write lock is taken only once both nodes are drained, and released before the drains
        // end, so no request is in flight while the link changes.
        bdrv_graph_wrlock();
        int ret = bdrv_set_backing_hd(bs, backing, errp);
        bdrv_graph_wrunlock();
        if (old) {
            bdrv_drained_end(old);
        }
        bdrv_drained_end(bs);
        return ret;
    }
    // Sends the request straight to the filter's root child, with a null buffer: a prefetch
    // returns no data, it only has the range copied up where needed.
    static int prefetch(BlockBackend *blk, int64_t offset, int64_t bytes)
    {
        // Neither 0 nor a negative errno, so a coroutine that never got to set the result cannot
        // look like a success or an expected error.
        int ret = 1;
        test_run_co([&] {
            bdrv_graph_co_rdlock();
            ret = bdrv_co_preadv(blk_root(blk), offset, bytes, nullptr, BDRV_REQ_PREFETCH);
            bdrv_graph_co_rdunlock();
        });
        return ret;
    }

    // Host paths of the three images. The test with a short backing file builds its own two-layer
    // chain and leaves mid_ empty.
    std::string base_, mid_, top_;
};

// The bottom itself is included: data in mid is copied, data beneath mid is not. One 64K range is
// read from each layer, and afterwards top's allocation tells which of them were copied.
TEST_F(CorTest, WithABottomOnlyDataAboveItIsCopied)
{
    build_chain();
    BlockBackend *blk = open_cor("mid");
    ASSERT_NE(blk, nullptr);
    BlockDriverState *top = bdrv_find_node("top");
    ASSERT_NE(top, nullptr);

    // Only the top has [0,64K): a plain read.
    EXPECT_EQ(read_blk(blk, 0, 65536), pattern_bytes(65536, 3));
    // [64K,128K) lies in mid, the bottom: copied up.
    EXPECT_EQ(read_blk(blk, 65536, 65536), pattern_bytes(65536, 2));
    EXPECT_TRUE(allocated(top, 65536, 65536));
    // [128K,192K) lies only in base, below the bottom: read, not copied.
    EXPECT_EQ(read_blk(blk, 131072, 65536), pattern_bytes(1 << 20, 1).substr(131072, 65536));
    EXPECT_FALSE(allocated(top, 131072, 65536));
    // [192K,256K) was never read, so this also shows that the reads before it did not pull in the
    // next cluster.
    EXPECT_FALSE(allocated(top, 196608, 65536));
}

// Reads the same [128K,192K) that stays uncopied when mid is the bottom; with no bottom given,
// data from base is copied as well.
TEST_F(CorTest, WithoutABottomEverythingBelowIsCopied)
{
    build_chain();
    BlockBackend *blk = open_cor("");
    ASSERT_NE(blk, nullptr);
    BlockDriverState *top = bdrv_find_node("top");
    EXPECT_EQ(read_blk(blk, 131072, 65536), pattern_bytes(1 << 20, 1).substr(131072, 65536));
    EXPECT_TRUE(allocated(top, 131072, 65536));
}

TEST_F(CorTest, OnlyTopAllocatedReadsCopyNothing)
{
    build_chain();
    // Every write to the top's file fails: a copy would fail the read.
    std::string cfg = host_file("rules.conf",
                                "[inject-error]\nevent = \"none\"\niotype = \"write\"\n");
    BlockBackend *blk = open_cor("mid", cfg);
    ASSERT_NE(blk, nullptr);
    // Two ranges that need no copy: one that top already holds, and one whose data lies only below
    // the bottom. Both must succeed although no write to top's file can.
    EXPECT_EQ(read_blk(blk, 0, 65536), pattern_bytes(65536, 3));
    EXPECT_EQ(read_blk(blk, 131072, 4096), pattern_bytes(1 << 20, 1).substr(131072, 4096));
    // And a range that must be copied does fail, so the rule is live.
    int ret = 0;
    // [64K,68K) lies in mid, so reading it means writing to top. The failed copy fails the guest's
    // read too, rather than being dropped.
    read_blk(blk, 65536, 4096, &ret);
    EXPECT_EQ(ret, -EIO);
}

// A result of 0 proves that no read was sent down, because blkdebug sits directly under the filter
// and would have turned it into -EIO.
TEST_F(CorTest, APrefetchOfAnAllocatedRangeNeverReachesTheChild)
{
    build_chain();
    // blkdebug as the filter's own child: every read reaching it fails.
    std::string cfg =
        host_file("rules.conf", "[inject-error]\nevent = \"none\"\niotype = \"read\"\n");
    Options o = {{"driver", "copy-on-read"},
                 {"bottom", "mid"},
                 {"file.driver", "blkdebug"},
                 {"file.config", cfg}};
    for (const auto &kv : chain_options("file.image.")) {
        o.push_back(kv);
    }
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(prefetch(blk, 0, 65536), 0);
    // Data below the bottom is not copied either: nothing to do.
    EXPECT_EQ(prefetch(blk, 131072, 65536), 0);
    // What must be copied is read from the child, and fails here.
    EXPECT_EQ(prefetch(blk, 65536, 65536), -EIO);
    // An ordinary read of the range that was prefetched with success above. It does reach the
    // child and fails, so that success came from skipping the read and not from a dead rule.
    int ret = 0;
    read_blk(blk, 0, 4096, &ret);
    EXPECT_EQ(ret, -EIO);
}

// The backing file is 64K long under a 1M top, and a single 192K read crosses its end: the first
// 64K come from base and are copied, while the remaining 128K have no data anywhere below.
TEST_F(CorTest, AShorterBackingFileEndsTheLoopWithTheTopsView)
{
    base_ = host_file("base.raw", pattern_bytes(65536, 1));
    top_ = zuvo_test_tmpdir() + "/top.zcow2";
    make_zcow2(top_, "1M", base_, "raw");
    BlockBackend *blk = open_blk({{"driver", "copy-on-read"},
                                  {"bottom", "base"},
                                  {"file.driver", "zcow2"},
                                  {"file.node-name", "top"},
                                  {"file.file.driver", "file"},
                                  {"file.file.filename", top_},
                                  {"file.backing.driver", "raw"},
                                  {"file.backing.node-name", "base"},
                                  {"file.backing.file.driver", "file"},
                                  {"file.backing.file.filename", base_}});
    ASSERT_NE(blk, nullptr);
    int ret = 1;
    // read_blk's 0xee filling matters here: bytes the filter left untouched past the backing
    // file's end would fail the comparison with zeroes.
    std::string got = read_blk(blk, 0, 196608, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(got.substr(0, 65536), pattern_bytes(65536, 1));
    // Past the backing file the image reads as zeroes, not as the buffer's
    // old contents.
    EXPECT_EQ(got.substr(65536), std::string(131072, '\0'));
    EXPECT_TRUE(allocated(bdrv_find_node("top"), 0, 65536));
    // The zeroes past the backing file's end are only returned to the reader; no cluster is
    // allocated in top for them.
    EXPECT_FALSE(allocated(bdrv_find_node("top"), 65536, 65536));
}

// Here the filter is put above a running chain and taken off again, instead of being opened with
// it. While it is in place the backing links from top down to its bottom, base, are frozen.
TEST_F(CorTest, DroppingTheFilterUnfreezesTheChain)
{
    build_chain();
    // With an empty prefix the backend's root is top itself, so the filter can be inserted between
    // the two afterwards.
    Options o = chain_options("");
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *top = blk_bs(blk);
    BlockDriverState *mid = bdrv_find_node("mid");
    ZDict *fo = zdict_new();
    zdict_put_str(fo, "driver", "copy-on-read");
    zdict_put_str(fo, "node-name", "cor");
    zdict_put_str(fo, "bottom", "base");
    // A plain name refers to the node that already exists; the filter adopts top as its child
    // instead of opening the image a second time.
    zdict_put_str(fo, "file", "top");
    Error *err = nullptr;
    BlockDriverState *cor = bdrv_insert_node(top, fo, BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(cor, nullptr) << error_get_pretty(err);
    EXPECT_EQ(blk_bs(blk), cor);
    EXPECT_TRUE(bdrv_is_backing_chain_frozen(top, bdrv_find_node("base"), nullptr));
    // Detaching mid has to be refused for as long as the filter relies on the chain. The same call
    // succeeds once the filter is gone, so the refusal comes from the freeze.
    EXPECT_LT(set_backing(top, nullptr, &err), 0);
    EXPECT_EQ(take_error(err), "Cannot change frozen 'backing' link from 'top' to 'mid'");
    // Reads through it copy.
    EXPECT_EQ(read_blk(blk, 131072, 4096), pattern_bytes(1 << 20, 1).substr(131072, 4096));

    bdrv_cor_filter_drop(cor);
    EXPECT_EQ(blk_bs(blk), top);
    EXPECT_EQ(bdrv_find_node("cor"), nullptr);
    EXPECT_FALSE(bdrv_is_backing_chain_frozen(top, bdrv_find_node("base"), nullptr));
    // top's link may hold the last reference to mid. The extra one keeps mid alive until
    // set_backing has ended its drained section; it is given back right after.
    bdrv_ref(mid);
    EXPECT_EQ(set_backing(top, nullptr, &err), 0) << take_error(err);
    bdrv_unref(mid);
    // Only 4096 bytes were read at 128K through the filter, yet the whole 64K cluster is
    // allocated: copies are rounded out to clusters. What was copied stays in top after the filter
    // is dropped.
    EXPECT_TRUE(allocated(top, 131072, 65536));
}

// A bottom must name an existing node, and that node must not be a filter. Both cases use the same
// node names, so a node left by the first would also get in the way of the second.
TEST_F(CorTest, BadBottomsFailTheOpenAndLeaveNoNode)
{
    build_chain();
    struct Case {
        const char *bottom;
        const char *message;
    } cases[] = {
        {"nope", "Bottom node 'nope' not found"},
        {"dbg", "Bottom node 'dbg' is a filter"},
    };
    // An empty rule file makes blkdebug pass everything through. It is in the chain only to
    // provide a filter node, which gets the name "dbg" below.
    std::string cfg = host_file("rules.conf", "");
    for (const Case &c : cases) {
        Options o = {{"driver", "copy-on-read"}, {"node-name", "cor"}, {"bottom", c.bottom}};
        for (const auto &kv : chain_options("file.", cfg)) {
            o.push_back(kv);
        }
        o.push_back({"file.file.node-name", "dbg"});
        std::string why;
        EXPECT_EQ(open_blk(o, &why), nullptr) << c.bottom;
        EXPECT_EQ(why, c.message);
        EXPECT_EQ(bdrv_find_node("cor"), nullptr);
        // The child had been opened on the filter's behalf, so a failed open has to release it as
        // well.
        EXPECT_EQ(bdrv_find_node("top"), nullptr);
    }
}

// ---- compress ----

TEST_F(DataFilterTest, CompressOverRawFailsNamingTheFormat)
{
    // The message names the driver directly below the filter: raw when a format node lies in
    // between, file when the filter sits right on the protocol node.
    std::string raw = zero_file("disk.raw", 1 << 20);
    std::string why;
    EXPECT_EQ(open_blk({{"driver", "compress"},
                        {"file.driver", "raw"},
                        {"file.file.driver", "file"},
                        {"file.file.filename", raw}},
                       &why),
              nullptr);
    EXPECT_EQ(why, "Compression is not supported for underlying format: raw");
    EXPECT_EQ(open_blk({{"driver", "compress"}, {"file.driver", "file"}, {"file.filename", raw}},
                       &why),
              nullptr);
    EXPECT_EQ(why, "Compression is not supported for underlying format: file");
}

TEST_F(DataFilterTest, CompressOverZcow2WritesWholeCompressedClusters)
{
    std::string img = zuvo_test_tmpdir() + "/c.zcow2";
    make_zcow2(img, "1M");
    BlockBackend *blk = open_blk({{"driver", "compress"},
                                  {"file.driver", "zcow2"},
                                  {"file.file.driver", "file"},
                                  {"file.file.filename", img}});
    ASSERT_NE(blk, nullptr);
    // The filter raises the alignment to the 64K cluster, so the block layer pads smaller requests
    // to whole clusters before they reach it.
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 65536u);
    // Four clusters of a repeating four-letter text, which compresses well. Adding the cluster
    // number keeps them distinct: cluster 0 starts with "zuvo" and cluster 1 with "{vwp", so
    // mixed-up clusters would be noticed.
    std::string data(262144, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (char)("zuvo"[i % 4] + (i >> 16));
    }
    ASSERT_EQ(write_blk(blk, 0, data), 0);
    // A sub-cluster write is padded to a whole cluster, compressed too.
    ASSERT_EQ(write_blk(blk, 327680 + 512, std::string(512, 'x')), 0);
    EXPECT_EQ(read_blk(blk, 0, data.size()), data);
    // 327680 is the start of cluster 5. The first 512 bytes are padding and must read back as
    // zeroes, followed by the 512 bytes written.
    EXPECT_EQ(read_blk(blk, 327680, 1024), std::string(512, '\0') + std::string(512, 'x'));
    // The image is closed before the script opens it, so that the script reads finished metadata.
    // blks_ is emptied first to keep the backend from being released twice.
    blks_.clear();
    blk_unref(blk);
    // Clusters 0 to 3 from the large write and cluster 5 from the padded one make 5 allocated, all
    // of them compressed; cluster 4 was never written.
    EXPECT_EQ(sh(zcow2img_cmd + "info " + img +
                 " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                 "print(d[\"l2_allocated\"], d[\"l2_compressed\"])'"),
              "5 5");
    // "clean" is printed only if the script exits with 0, and the comparison also requires that it
    // prints nothing itself.
    EXPECT_EQ(sh(zcow2img_cmd + "recount " + img + " && echo clean"), "clean");
}

// ---- blklogwrites ----

struct LogSuper {
    // The fields take 3 * 8 + 4 = 28 bytes on disk, but the struct is padded to 32 in memory.
    // Copies therefore use 28 and not sizeof, which would run into the zero filling behind the
    // superblock.
    uint64_t magic, version, nr_entries;
    uint32_t sectorsize;
};
// Exactly the 32 bytes at the start of an entry's header sector. sector and nr_sectors count in
// the log's own sector size, not always in 512 bytes. The flags seen in these tests are 0 for a
// write, 1 for a flush, 4 for a discard and 8 for a mark.
struct LogEntry {
    uint64_t sector, nr_sectors, flags, data_len;
};

class LogWritesTest : public DataFilterTest
{
  protected:
    BlockBackend *open_log(const Options &extra, std::string *why = nullptr,
                           const std::string &data_cfg = "")
    {
        // "discard" is set to "unmap" so that blk_pdiscard gets through to the filter and is
        // logged.
        Options o = {{"driver", "blklogwrites"},
                     {"node-name", "lw"},
                     {"discard", "unmap"},
                     {"log.driver", "file"},
                     {"log.filename", log_}};
        if (data_cfg.empty()) {
            o.push_back({"file.driver", "file"});
            o.push_back({"file.filename", data_});
        } else {
            // Only the data file goes through blkdebug; the log stays a plain file, so an injected
            // write error can come from the data side alone.
            o.push_back({"file.driver", "blkdebug"});
            o.push_back({"file.config", data_cfg});
            o.push_back({"file.image.driver", "file"});
            o.push_back({"file.image.filename", data_});
        }
        for (const auto &kv : extra) {
            o.push_back(kv);
        }
        return open_blk(o, why);
    }
    LogSuper super() const
    {
        LogSuper s = {};
        std::string b = file_bytes(log_, 0, 28);
        memcpy(&s, b.data(), 28);
        return s;
    }
    // The argument is a sector of the log, not the number of an entry: entry(10, 512) reads the
    // header at byte 5120. Where an entry starts depends on how much data the ones before it
    // carry.
    LogEntry entry(uint64_t sector, uint32_t ss) const
    {
        LogEntry e = {};
        std::string b = file_bytes(log_, sector * ss, 32);
        memcpy(&e, b.data(), 32);
        return e;
    }
    // Releases in the reverse order of opening. Tests call it before they reopen the log for
    // append or rewrite the file on the host, so that no open filter still works with the old
    // contents.
    void close_all()
    {
        for (auto it = blks_.rbegin(); it != blks_.rend(); ++it) {
            blk_unref(*it);
        }
        blks_.clear();
    }
    void SetUp() override
    {
        DataFilterTest::SetUp();
        // Every test starts with 1 MiB of zeroes as its data file and a log of length 0.
        data_ = zero_file("data.raw", 1 << 20);
        log_ = zero_file("log.bin", 0);
    }
    std::string data_, log_;
};

// The log's 512-byte sectors at the end of this test: 0 superblock, 1 write header, 2-9 its data,
// 10 discard header, 11 zero write header, 12-15 its zeroes, 16 flush header.
TEST_F(LogWritesTest, AWriteIsLoggedAndTheSuperblockWaitsForAFlush)
{
    BlockBackend *blk = open_log({});
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 512u);
    std::string data = pattern_bytes(4096, 9);
    ASSERT_EQ(write_blk(blk, 8192, data), 0);
    // No superblock yet.
    EXPECT_EQ(super().magic, 0u);
    // The first entry starts at sector 1, since sector 0 is kept for the superblock. Byte 8192 is
    // sector 16, and 4096 bytes are 8 sectors.
    LogEntry e = entry(1, 512);
    EXPECT_EQ(e.sector, 16u);
    EXPECT_EQ(e.nr_sectors, 8u);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.data_len, 0u);
    // A header fills a whole sector: 32 bytes of fields and 480 bytes of zeroes.
    EXPECT_EQ(file_bytes(log_, 512 + 32, 480), std::string(480, '\0'));
    EXPECT_EQ(file_bytes(log_, 1024, 4096), data);
    EXPECT_EQ(file_bytes(data_, 8192, 4096), data);

    // A discard: flags 4, no data.  A zero write: its zeroes follow.
    ASSERT_EQ(blk_pdiscard(blk, 0, 1024, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1024, 2048, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(entry(10, 512).flags, 4u);
    EXPECT_EQ(entry(10, 512).nr_sectors, 2u);
    // The discard carries no data, so the next header follows at once in sector 11. Byte 1024 is
    // sector 2, and 2048 bytes are 4 sectors.
    LogEntry z = entry(11, 512);
    EXPECT_EQ(z.sector, 2u);
    EXPECT_EQ(z.nr_sectors, 4u);
    EXPECT_EQ(z.flags, 0u);

    ASSERT_EQ(blk_flush(blk), 0);
    // The zero write takes sector 11 and four sectors of zeroes, which puts the flush at 11 + 1 +
    // 4 = 16.
    LogEntry f = entry(16, 512);
    EXPECT_EQ(f.flags, 1u);
    EXPECT_EQ(f.sector, 0u);
    EXPECT_EQ(f.nr_sectors, 0u);
    LogSuper s = super();
    EXPECT_EQ(s.magic, 0x6a736677736872u);
    EXPECT_EQ(s.version, 1u);
    // The write, the discard, the zero write and the flush itself: the flush is counted in the
    // superblock it causes.
    EXPECT_EQ(s.nr_entries, 4u);
    EXPECT_EQ(s.sectorsize, 512u);
    EXPECT_EQ(file_bytes(log_, 28, 484), std::string(484, '\0'));
}

// No flush is issued here, so a superblock can only come from the interval. With 2 it is absent
// after one write, counts 2 after the second and still counts 2 after the third.
TEST_F(LogWritesTest, TheSuperblockFollowsTheUpdateInterval)
{
    BlockBackend *blk = open_log({{"log-super-update-interval", "2"}});
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(write_blk(blk, 0, std::string(512, 'a')), 0);
    EXPECT_EQ(super().magic, 0u);
    ASSERT_EQ(write_blk(blk, 512, std::string(512, 'b')), 0);
    EXPECT_EQ(super().nr_entries, 2u);
    ASSERT_EQ(write_blk(blk, 1024, std::string(512, 'c')), 0);
    EXPECT_EQ(super().nr_entries, 2u);
}

TEST_F(LogWritesTest, AppendContinuesA4096ByteSectorLog)
{
    BlockBackend *blk = open_log({{"log-sector-size", "4096"}});
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 4096u);
    // 8192 bytes are two sectors of this log, so the write's entry takes sectors 1 to 3.
    ASSERT_EQ(write_blk(blk, 4096, std::string(8192, 'a')), 0);
    ASSERT_EQ(blk_pdiscard(blk, 0, 4096, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    close_all();
    EXPECT_EQ(super().nr_entries, 3u);

    std::string why;
    // When appending, the sector size comes from the existing superblock. Giving it as an option
    // is refused even when the two agree, as they do here.
    EXPECT_EQ(open_log({{"log-append", "on"}, {"log-sector-size", "4096"}}, &why), nullptr);
    EXPECT_EQ(why, "log-append and log-sector-size are mutually exclusive");
    blk = open_log({{"log-append", "on"}}, &why);
    ASSERT_NE(blk, nullptr) << why;
    // No size was passed this time, so 4096 can only have been read from the log.
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 4096u);
    ASSERT_EQ(write_blk(blk, 0, std::string(4096, 'b')), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    // Sectors: 1 write header, 2-3 data, 4 discard, 5 flush, 6 the new write.
    LogEntry e = entry(6, 4096);
    EXPECT_EQ(e.sector, 0u);
    EXPECT_EQ(e.nr_sectors, 1u);
    EXPECT_EQ(file_bytes(log_, 7 * 4096, 4096), std::string(4096, 'b'));
    // The new write has its header in sector 6 and one sector of data in 7, so the second flush
    // lands in sector 8.
    EXPECT_EQ(entry(8, 4096).flags, 1u);
    // Three entries from the first run and two from this one: appending goes on with the count
    // instead of starting over.
    EXPECT_EQ(super().nr_entries, 5u);
    EXPECT_EQ(super().sectorsize, 4096u);
}

// A log of length 0 has no superblock to read. It is taken as a new log, with the default sector
// size of 512 and its first entry in sector 1.
TEST_F(LogWritesTest, AnEmptyLogAppendsAsANewOne)
{
    BlockBackend *blk = open_log({{"log-append", "on"}});
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 512u);
    ASSERT_EQ(write_blk(blk, 0, std::string(512, 'c')), 0);
    EXPECT_EQ(entry(1, 512).nr_sectors, 1u);
}

// An entry may only describe data that reached the data file, or a replay would hold writes that
// never took place.
TEST_F(LogWritesTest, AFailingDataWriteLogsNothing)
{
    std::string cfg =
        host_file("rules.conf", "[inject-error]\nevent = \"none\"\niotype = \"write\"\n");
    BlockBackend *blk = open_log({}, nullptr, cfg);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(write_blk(blk, 0, std::string(512, 'a')), -EIO);
    // Not even a header was written: the log file has not grown at all.
    EXPECT_EQ(file_size(log_), 0);
    // The rule injects errors into writes only, so the flush still passes and is logged in sector
    // 1, the place the failed write did not use up.
    ASSERT_EQ(blk_flush(blk), 0);
    // The flush is the first entry.
    EXPECT_EQ(entry(1, 512).flags, 1u);
    EXPECT_EQ(super().nr_entries, 1u);
}

TEST_F(LogWritesTest, BadOptionsFailTheOpen)
{
    // 16 and 3 are too small for the 32-byte entry header, and 16M is parsed to 16777216 and
    // refused as too large. An interval of 0 is refused as well.
    struct Case {
        Options opts;
        const char *message;
    } cases[] = {
        {{{"log-sector-size", "16"}}, "Invalid log sector size 16"},
        {{{"log-sector-size", "3"}}, "Invalid log sector size 3"},
        {{{"log-sector-size", "16M"}}, "Invalid log sector size 16777216"},
        {{{"log-super-update-interval", "0"}}, "Invalid log superblock update interval 0"},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(open_log(c.opts, &why), nullptr);
        EXPECT_EQ(why, c.message);
        EXPECT_EQ(bdrv_find_node("lw"), nullptr);
    }
    // The smallest useful size passes: 32 bytes hold exactly one entry header.
    BlockBackend *blk = open_log({{"log-sector-size", "32"}});
    EXPECT_NE(blk, nullptr);
}

// The kernel ends a log with a mark: an entry whose data length says how
// many bytes (a name) follow its header.  Appending goes past them.
TEST_F(LogWritesTest, AppendSkipsAMarksData)
{
    // Four sectors laid out by hand: 0 superblock, 1 the mark's header, 2 its name, 3 zeroes. The
    // last one lies beyond the logged entries, so it shows that the place to append is found from
    // the entries and not from the file's length.
    std::string log(4 * 512, '\0');
    LogSuper sb = {0x6a736677736872u, 1, 1, 512};
    memcpy(&log[0], &sb, 28);
    // No sectors, flag 8 and 5 bytes of data: the four letters of the name and its terminating
    // NUL. Those 5 bytes still take up a full sector.
    LogEntry mark = {0, 0, 8, 5};
    memcpy(&log[512], &mark, 32);
    memcpy(&log[1024], "mkfs", 5);
    host_file("log.bin", log);
    std::string why;
    BlockBackend *blk = open_log({{"log-append", "on"}}, &why);
    ASSERT_NE(blk, nullptr) << why;
    ASSERT_EQ(write_blk(blk, 4096, std::string(512, 'm')), 0);
    EXPECT_EQ(file_bytes(log_, 1024, 5), std::string("mkfs", 5));
    // 1 for the superblock, 1 for the header and 1 for the name put the new entry in sector 3,
    // with its data in sector 4.
    LogEntry e = entry(3, 512);
    EXPECT_EQ(e.sector, 8u);
    EXPECT_EQ(e.nr_sectors, 1u);
    EXPECT_EQ(file_bytes(log_, 4 * 512, 512), std::string(512, 'm'));
}

// An existing log, written here, then broken one field at a time.
TEST_F(LogWritesTest, ABrokenLogRefusesToAppend)
{
    BlockBackend *blk = open_log({});
    ASSERT_NE(blk, nullptr);
    // 1024 bytes give a header in sector 1 and data in 2-3; the flush header follows in sector 4.
    // Entry 0 thus starts at byte 512, entry 1 at 2048, and the log ends after 2560 bytes.
    ASSERT_EQ(write_blk(blk, 0, std::string(1024, 'a')), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    close_all();
    const std::string good = file_bytes(log_, 0, (size_t)file_size(log_));
    // Offsets used below: in the superblock 0 is the magic, 8 the version, 16 the entry count and
    // 24 the sector size; in an entry header 8 is the sector count and 16 the flags.
    auto put64 = [](std::string &s, size_t off, uint64_t v) { memcpy(&s[off], &v, 8); };
    // The log really has entries 0 and 1. A count of 1000000, or the largest 64-bit value,
    // therefore fails at entry 2, where the file ends, and does not loop through the claimed
    // number. A length of 2^60 sectors of 512 bytes would be 2^69 bytes, beyond 64 bits, and has
    // to come out as an error on entry 0 instead of wrapping.
    struct Case {
        std::function<void(std::string &)> mutate;
        const char *message;
    } cases[] = {
        {[&](std::string &s) { put64(s, 0, 1); }, "Invalid log superblock magic"},
        {[&](std::string &s) { put64(s, 8, 2); }, "Unsupported log version 2"},
        {[&](std::string &s) { memset(&s[24], 0, 4); }, "Invalid log sector size 0"},
        {[&](std::string &s) { put64(s, 512 + 16, 16); }, "Invalid flags 0x10 in log entry 0"},
        {[&](std::string &s) { put64(s, 512 + 8, 1ull << 60); },
         "Failed to read log entry 0: Input/output error"},
        {[&](std::string &s) { put64(s, 16, 1000000); },
         "Failed to read log entry 2: Input/output error"},
        {[&](std::string &s) { put64(s, 16, ~0ull); },
         "Failed to read log entry 2: Input/output error"},
    };
    for (const Case &c : cases) {
        // Each case starts again from the intact bytes, so every message belongs to a single
        // broken field.
        std::string bytes = good;
        c.mutate(bytes);
        host_file("log.bin", bytes);
        std::string why;
        EXPECT_EQ(open_log({{"log-append", "on"}}, &why), nullptr);
        EXPECT_EQ(why, c.message);
        EXPECT_EQ(bdrv_find_node("lw"), nullptr);
    }
    // The unbroken log still opens, so the failures above were caused by the mutations and not by
    // the way the file is put back.
    host_file("log.bin", good);
    EXPECT_NE(open_log({{"log-append", "on"}}), nullptr);
}

// A seeded mutation run over a product-written log with both sector sizes:
// each case flips bytes of the superblock or of an entry header (or cuts
// the file) and opens it for append.  It opens or fails with a message;
// never a crash, an overrun or a hang.
TEST_F(LogWritesTest, MutatedLogsOpenOrFailCleanly)
{
    // A fixed seed makes every run produce the same mutations, so a failing case can be repeated.
    std::mt19937 rng(143);
    for (uint32_t ss : {512u, 4096u}) {
        log_ = zero_file("log.bin", 0);
        BlockBackend *blk = open_log({{"log-sector-size", std::to_string(ss)}});
        ASSERT_NE(blk, nullptr);
        // In sectors of ss bytes: 1 is the write header, 2-3 its data, 4 the discard, 5 the zero
        // write header, 6 its zeroes and 7 the flush. The header offsets below depend on this
        // sequence; changing a request here means changing them too.
        ASSERT_EQ(write_blk(blk, 0, std::string(2 * ss, 'a')), 0);
        ASSERT_EQ(blk_pdiscard(blk, 0, ss, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_pwrite_zeroes(blk, ss, ss, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        close_all();
        const std::string good = file_bytes(log_, 0, (size_t)file_size(log_));
        // The headers: superblock, write, discard, zero write, flush.
        const size_t headers[] = {0, ss, 4 * (size_t)ss, 5 * (size_t)ss, 7 * (size_t)ss};
        int opened = 0;
        for (int i = 0; i < 500; i++) {
            std::string bytes = good;
            size_t base = headers[rng() % std::size(headers)];
            int flips = 1 + (int)(rng() % 4);
            for (int f = 0; f < flips; f++) {
                // The fields lie within the first 32 bytes of a header sector; hitting the zero
                // filling behind them would test little.
                size_t at = base + rng() % 32;
                // About a third of the hits are 0xff, which makes huge counts and lengths, the
                // values most likely to overflow, come up more often.
                bytes[at] = (char)(rng() % 3 == 0 ? 0xff : rng());
            }
            // One case in eight is also cut to a random shorter length, which may fall inside a
            // header, inside data, or at 0.
            if (rng() % 8 == 0) {
                bytes.resize(rng() % bytes.size());
            }
            host_file("log.bin", bytes);
            std::string why;
            BlockBackend *b = open_log({{"log-append", "on"}}, &why);
            if (b) {
                opened++;
                // An opened log takes a new entry past everything it holds.
                EXPECT_EQ(write_blk(b, 0, std::string(ss, 'z')), 0);
                // Closed before the next round, because host_file rewrites the same log.
                close_all();
            } else {
                EXPECT_FALSE(why.empty());
            }
        }
        // If every case were refused, the loop would still pass without ever appending to a
        // mutated log; this rules that out.
        EXPECT_GT(opened, 0);
    }
}

// ---- preallocate ----

class PreallocTest : public DataFilterTest
{
  protected:
    // Options in extra come after the fixed ones. A failed open returns null and leaves its
    // message in why.
    BlockBackend *open_prealloc(const std::string &path, const Options &extra = {},
                                std::string *why = nullptr)
    {
        Options o = {{"driver", "preallocate"},
                     {"node-name", "pa"},
                     {"file.driver", "file"},
                     {"file.filename", path}};
        for (const auto &kv : extra) {
            o.push_back(kv);
        }
        // BDRV_OPEN_RESIZE is needed because the filter changes the length of the file below it,
        // both when it grows the tail and when it cuts it off.
        BlockBackend *blk = open_blk(o, why, BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        if (blk) {
            // As a format above it would: appending past the end.
            blk_set_allow_write_beyond_eof(blk, true);
        }
        return blk;
    }
};

TEST_F(PreallocTest, AWriteToAnEmptyFilePreallocatesAndCloseCutsBack)
{
    std::string path = zero_file("p.raw", 0);
    BlockBackend *blk = open_prealloc(path);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(write_blk(blk, 0, std::string(4096, 'a')), 0);
    // The backend sees the end of the written data; the tail shows up only in the size of the host
    // file.
    EXPECT_EQ(blk_getlength(blk), 4096);
    // 128 MiB past the write's end, aligned up to 1 MiB.
    EXPECT_EQ(file_size(path), 129 << 20);
    // The blocks are really reserved. A file merely extended by truncation would have the same
    // size but hardly any blocks.
    EXPECT_GE(file_blocks(path) * 512, 128 << 20);
    // A zero write inside the tail is done without the child: the file's
    // blocks do not change, and the reported end moves.
    // ext4 keeps the tail's extents unwritten: zeroes written to it would
    // turn them written, so an untouched map shows the child saw nothing.
    // (filefrag -s syncs first, so the block counts are settled.)
    std::string map = sh("filefrag -sv " + path + " | tail -n +2");
    int64_t blocks = file_blocks(path);
    // Starts at 1 MiB although the reported end is 4096, so it skips a gap that also lies in the
    // tail, and moves the end to 2 MiB.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1 << 20, 1 << 20, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(blk_getlength(blk), 2 << 20);
    EXPECT_EQ(sh("filefrag -sv " + path + " | tail -n +2"), map);
    EXPECT_EQ(file_blocks(path), blocks);
    EXPECT_NE(map.find("unwritten"), std::string::npos) << map;
    // Appending writes up to 10 MiB.
    std::string chunk(1 << 20, 'b');
    // Eight appends of 1 MiB, each at the reported end, take it from 2 to 10 MiB. They use up the
    // tail, so the file stays at 129 MiB.
    for (int i = 2; i < 10; i++) {
        ASSERT_EQ(write_blk(blk, (int64_t)i << 20, chunk), 0);
    }
    EXPECT_EQ(blk_getlength(blk), 10 << 20);
    EXPECT_EQ(file_size(path), 129 << 20);
    // Releasing the backend closes the filter, which cuts the file to the reported 10 MiB. The
    // file must be examined only after that.
    blks_.clear();
    blk_unref(blk);
    EXPECT_EQ(file_size(path), 10 << 20);
    EXPECT_EQ(file_bytes(path, 0, 4096), std::string(4096, 'a'));
    // The zero write never reached the child, yet its range reads as zeroes from the host file:
    // the preallocated space already did.
    EXPECT_EQ(file_bytes(path, 1 << 20, 4096), std::string(4096, '\0'));
}

// Sizes are counted from the end of the write and rounded up. With 1M and 64K the first write
// gives 4K + 1M, rounded to 1M + 64K; the second starts past that tail and gives 3M + 4K + 1M,
// rounded to 4M + 64K.
TEST_F(PreallocTest, AWriteBeyondTheTailPreallocatesFromItsEnd)
{
    std::string path = zero_file("p.raw", 0);
    BlockBackend *blk = open_prealloc(path, {{"prealloc-size", "1M"}, {"prealloc-align", "64K"}});
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(write_blk(blk, 0, std::string(4096, 'a')), 0);
    EXPECT_EQ(file_size(path), (1 << 20) + 65536);
    ASSERT_EQ(write_blk(blk, 3 << 20, std::string(4096, 'c')), 0);
    EXPECT_EQ(blk_getlength(blk), (3 << 20) + 4096);
    EXPECT_EQ(file_size(path), (4 << 20) + 65536);
    // The range skipped between the two writes reads as zeroes, including the part that lay beyond
    // the first tail.
    EXPECT_EQ(read_blk(blk, 2 << 20, 4096), std::string(4096, '\0'));
}

TEST_F(PreallocTest, TruncateFallocInsideTheTailMovesOnlyTheReportedEnd)
{
    std::string path = zero_file("p.raw", 0);
    BlockBackend *blk = open_prealloc(path);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(write_blk(blk, 0, std::string(4096, 'a')), 0);
    Error *err = nullptr;
    // 50 MiB lies within the 129 MiB already allocated, so the space this mode promises is there
    // and the file needs no change.
    ASSERT_EQ(blk_truncate(blk, 50 << 20, false, PREALLOC_MODE_FALLOC, (BdrvRequestFlags)0, &err),
              0)
        << take_error(err);
    EXPECT_EQ(blk_getlength(blk), 50 << 20);
    EXPECT_EQ(file_size(path), 129 << 20);
    // Any other mode drops the tail first.
    ASSERT_EQ(blk_truncate(blk, 60 << 20, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &err), 0)
        << take_error(err);
    EXPECT_EQ(blk_getlength(blk), 60 << 20);
    // 60 MiB would also have fitted into the tail, but a mode without preallocation must not leave
    // reserved space behind, so the file ends exactly at the new length.
    EXPECT_EQ(file_size(path), 60 << 20);
}

TEST_F(PreallocTest, AReadOnlyReopenCutsBackAtOnce)
{
    std::string path = zero_file("p.raw", 0);
    BlockBackend *blk = open_prealloc(path);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(write_blk(blk, 0, std::string(8192, 'a')), 0);
    EXPECT_EQ(file_size(path), 129 << 20);
    // The backend has to give up its write permission first; a node that someone may still write
    // to cannot be made read-only.
    blk_set_perm(blk, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen_set_read_only(blk_bs(blk), true, &err), 0) << take_error(err);
    // The cut happens during the reopen itself. Once the node is read-only the filter could no
    // longer shorten the file at close.
    EXPECT_EQ(file_size(path), 8192);
    EXPECT_EQ(blk_getlength(blk), 8192);
}

TEST_F(PreallocTest, AlignmentsMustBeWholeSectors)
{
    std::string path = zero_file("p.raw", 0);
    std::string why;
    EXPECT_EQ(open_prealloc(path, {{"prealloc-align", "1000"}}, &why), nullptr);
    EXPECT_EQ(why, "prealloc-align parameter of preallocate filter is not aligned to 512");
    EXPECT_EQ(bdrv_find_node("pa"), nullptr);
    std::string cfg = host_file("rules.conf", "");
    // 2048 is a multiple of 512 and so passes the first check, but not of the 4096 that blkdebug's
    // align option imposes as the child's request alignment. The second message is about the
    // child, not about sectors.
    EXPECT_EQ(open_blk({{"driver", "preallocate"},
                        {"node-name", "pa"},
                        {"prealloc-align", "2048"},
                        {"file.driver", "blkdebug"},
                        {"file.config", cfg},
                        {"file.align", "4096"},
                        {"file.image.driver", "file"},
                        {"file.image.filename", path}},
                       &why),
              nullptr);
    EXPECT_EQ(why, "prealloc-align parameter of preallocate filter is not aligned to underlying "
                   "node request alignment (4096)");
    EXPECT_EQ(bdrv_find_node("pa"), nullptr);
}

} // namespace
