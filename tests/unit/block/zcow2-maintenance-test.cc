// zcow2 maintenance over real host files, judged by the independent image
// reader (tests/functional/zcow2img.py): emptying an image, the refcount
// width change between every pair of widths, and the flat amend with its
// refusals, the version change both ways and its progress reports.
#include "zcow2-file-test.h"
#include "zcow2-counts.h"
#include "zcow2-shared-zeros.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/dirty-bitmap.h"
#include "block/snapshot.h"
#include "util/cutils.h"
#include "util/option.h"

#include <fstream>
#include <sstream>
#include <random>

namespace
{

using Progress = std::vector<std::pair<int64_t, int64_t>>;

void record_progress(BlockDriverState *, int64_t offset, int64_t total, void *opaque)
{
    static_cast<Progress *>(opaque)->push_back({offset, total});
}

class Zcow2Maint : public Zcow2FileTest
{
  protected:
    void SetUp() override
    {
        Zcow2FileTest::SetUp();
        std::ofstream(script) << zcow2_test::counts_script;
    }
    void TearDown() override
    {
        for (const std::string &p : {script, path, base, tmp("flat1"), tmp("flat2")}) {
            unlink(p.c_str());
        }
        Zcow2FileTest::TearDown();
    }

    // Amends the node of BLK with the option string OPTIONS: the error
    // text with its hint, "" on success.
    static std::string amend(BlockBackend *blk, const std::string &options, int *ret = nullptr,
                             Progress *progress = nullptr)
    {
        ZuvoOpts *opts = zuvo_opts_create(&zcow2_amend_opts, nullptr, false, &error_abort);
        Error *err = nullptr;
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &err)) << take_error(err);
        int r = bdrv_amend_options(blk_bs(blk), opts, progress ? record_progress : nullptr,
                                   progress, false, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        EXPECT_EQ(r < 0, err != nullptr);
        std::string text;
        if (err) {
            text = error_get_pretty(err);
            // The report as a user sees it, with the hint.
            testing::internal::CaptureStderr();
            error_report_err(err);
            last_report() = testing::internal::GetCapturedStderr();
        }
        return text;
    }
    static std::string &last_report()
    {
        static std::string report;
        return report;
    }
    std::string counts(const std::string &p) { return zcow2_test::reader_counts(sh, script, p); }
    std::string sha(const std::string &p) { return sh("sha256sum < '" + p + "'"); }
    std::string flatten(const std::string &p, const std::string &out,
                        const std::string &snapshot = "")
    {
        std::string cmd = zcow2img + "flatten " + p + " " + out;
        if (!snapshot.empty()) {
            cmd += " --snapshot " + snapshot;
        }
        sh(cmd);
        return sha(out);
    }
    static int snapshot(BlockBackend *blk, const char *name, uint64_t vm_state_size = 0)
    {
        ZUVOSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), name);
        sn.vm_state_size = vm_state_size;
        return bdrv_snapshot_create(blk_bs(blk), &sn);
    }
    static void fill(BlockBackend *blk, int64_t offset, int64_t len, uint8_t seed)
    {
        std::vector<uint8_t> buf((size_t)len);
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = (uint8_t)(seed + i * 13 + (i >> 9));
        }
        ASSERT_EQ(blk_pwrite(blk, offset, len, buf.data(), (BdrvRequestFlags)0), 0);
    }
    static std::vector<uint8_t> read(BlockBackend *blk, int64_t offset, int64_t len)
    {
        std::vector<uint8_t> buf((size_t)len);
        EXPECT_EQ(blk_pread(blk, offset, len, buf.data(), (BdrvRequestFlags)0), 0);
        return buf;
    }
    static BDRVZcow2State *state(BlockBackend *blk)
    {
        return static_cast<BDRVZcow2State *>(blk_bs(blk)->opaque);
    }
    // The number of refcount blocks the image's table names.
    int refblocks(const std::string &p)
    {
        return std::stoi(reader(p, "sum(1 for e in r.reftable() if e & ~0x1ff)"));
    }
    // EXPR over the reader r of the image P, printed by Python.
    static std::string reader(const std::string &p, const std::string &expr)
    {
        return sh("python3 -c 'import sys; sys.path.insert(0, \"" ZUVO_SOURCE_DIR
                  "/tests/functional\"); import zcow2img; r = zcow2img.Reader(\"" +
                  p + "\"); print(" + expr + ")'");
    }

    std::string script = tmp("counts.py");
    std::string path = tmp("maint.zcow2");
    std::string base = tmp("base.raw");
};

// ---- Emptying ----

// A version 3 image without snapshots is rebuilt as header, reftable,
// refblock and L1 table and reads as its backing file; without a backing
// file as zeros.
TEST_F(Zcow2Maint, EmptyingAPlainImageRebuildsIt)
{
    for (bool with_backing : {true, false}) {
        SCOPED_TRACE(with_backing ? "backing" : "no backing");
        std::string opts = "size=64M,cluster_size=65536";
        std::vector<uint8_t> backing(64 << 20);
        if (with_backing) {
            for (size_t i = 0; i < backing.size(); i += 4096) {
                backing[i] = (uint8_t)(i >> 12 | 1);
            }
            zcow2_test_write(base, backing);
            opts += ",backing_file=" + base + ",backing_fmt=raw";
        }
        ASSERT_EQ(create_flat(path, opts), "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        fill(blk, 0, 3 << 20, 1);
        fill(blk, 40 << 20, 1 << 20, 2);
        ASSERT_EQ(blk_flush(blk), 0);
        ASSERT_GT(file_length(path), 4 << 20);
        Error *err = nullptr;
        ASSERT_EQ(blk_make_empty(blk, &err), 0) << take_error(err);
        BDRVZcow2State *s = state(blk);
        EXPECT_EQ(file_length(path), (off_t)(3 + 1) * 65536) << "one L1 cluster";
        EXPECT_TRUE(read(blk, 0, 64 << 20) == backing);
        // Still usable: a write lands in the rebuilt image.
        fill(blk, 1 << 20, 65536, 3);
        EXPECT_EQ(s->l1_table_offset, 3u * 65536);
        blk_unref(blk);
        EXPECT_EQ(counts(path).substr(0, 4), "0 0 ");
        EXPECT_EQ(info(path, "d['l1_offset'], d['refcount_table_offset'], "
                             "d['refcount_table_clusters'], d['incompatible']"),
                  "196608 65536 1 0");
    }
}

// Snapshots, bitmaps (stored or only in memory) and version 2 keep the
// image's layout: every guest cluster is discarded instead, and what the
// snapshot and the bitmap hold stays.
TEST_F(Zcow2Maint, EmptyingOtherImagesDiscardsEveryCluster)
{
    enum Kind { V2, SNAPSHOT, STORED_BITMAP, NODE_BITMAP };
    for (Kind kind : {V2, SNAPSHOT, STORED_BITMAP, NODE_BITMAP}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(create_flat(path, kind == V2 ? "size=8M,compat=0.10" : "size=8M"), "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        fill(blk, 0, 2 << 20, 7);
        std::string snap_before;
        if (kind == SNAPSHOT) {
            ASSERT_EQ(snapshot(blk, "s1"), 0);
        }
        if (kind == STORED_BITMAP || kind == NODE_BITMAP) {
            BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "b", &error_abort);
            bdrv_dirty_bitmap_set_persistence(b, true);
            bdrv_set_dirty_bitmap(b, 0, 65536);
        }
        if (kind == STORED_BITMAP) {
            blk_unref(blk);
            blk = open_blk(path);
            ASSERT_NE(blk, nullptr);
            ASSERT_GT(state(blk)->nb_bitmaps, 0u);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        if (kind == SNAPSHOT) {
            snap_before = flatten(path, tmp("flat1"), "1");
        }
        Error *err = nullptr;
        ASSERT_EQ(blk_make_empty(blk, &err), 0) << take_error(err);
        EXPECT_TRUE(read(blk, 0, 8 << 20) == std::vector<uint8_t>(8 << 20));
        blk_unref(blk);
        // Not rebuilt: the file keeps its tables and clusters.
        EXPECT_GT(file_length(path), 2 << 20);
        EXPECT_EQ(info(path, "d['l2_allocated']"), "0");
        EXPECT_EQ(counts(path).substr(0, 4), "0 0 ");
        if (kind == SNAPSHOT) {
            EXPECT_EQ(flatten(path, tmp("flat2"), "1"), snap_before);
        }
        if (kind == STORED_BITMAP || kind == NODE_BITMAP) {
            EXPECT_EQ(sh(zcow2img + "bitmaps " + path +
                         " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                         "print([(b[\"name\"], b[\"set\"]) for b in d[\"bitmaps\"]])'"),
                      "[('b', [[0, 1]])]");
        }
    }
}

// ---- Refcount width ----

// Every width to every other, on an image with counts up to 3 (two
// snapshots over data and a compressed cluster), and for the 1-bit width
// on one whose counts are all 1: each image walks through every ordered
// pair of widths, and after each change the reader finds it clean, with
// every count outside the refcount structure and the guest data as they
// were.  The image goes on working at the last width.
TEST_F(Zcow2Maint, EveryWidthToEveryOther)
{
    const std::string batch = tmp("batch.py");
    std::ofstream(batch) << zcow2_test::batch_counts_script;
    for (int lowest : {0, 1}) {
        SCOPED_TRACE(lowest ? "counts up to 3" : "1-bit counts");
        // A walk over every ordered pair from LOWEST to 6.
        std::vector<int> orders = {lowest};
        for (int a = lowest; a <= 6; a++) {
            if (orders.back() != a) {
                orders.push_back(a);
            }
            for (int b = a + 1; b <= 6; b++) {
                orders.push_back(b);
                orders.push_back(a);
            }
        }
        ASSERT_EQ(create_flat(path, "size=4M,cluster_size=4096,refcount_bits=" +
                                        std::to_string(1 << lowest)),
                  "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        fill(blk, 0, 300 << 10, (uint8_t)lowest);
        std::vector<uint8_t> zcluster(4096, 0x5a);
        ASSERT_EQ(blk_pwrite_compressed(blk, 1 << 20, 4096, zcluster.data()), 0);
        if (lowest) {
            ASSERT_EQ(snapshot(blk, "a"), 0);
            fill(blk, 100 << 10, 8192, 9);
            ASSERT_EQ(snapshot(blk, "b"), 0);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        std::vector<std::string> copies;
        auto keep = [&] {
            copies.push_back(tmp("step" + std::to_string(copies.size())));
            sh("cp '" + path + "' '" + copies.back() + "'");
        };
        keep();
        for (size_t i = 1; i < orders.size(); i++) {
            SCOPED_TRACE(std::to_string(orders[i - 1]) + " -> " + std::to_string(orders[i]));
            ASSERT_EQ(amend(blk, "refcount_bits=" + std::to_string(1 << orders[i])), "");
            ASSERT_EQ(state(blk)->refcount_order, orders[i]);
            ASSERT_EQ(blk_flush(blk), 0);
            keep();
        }
        fill(blk, 2 << 20, 8192, 11);
        ASSERT_EQ(blk_pwrite_zeroes(blk, 2 << 20, 4096, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_pdiscard(blk, (2 << 20) + 4096, 4096, (BdrvRequestFlags)0), 0);
        blk_unref(blk);
        EXPECT_TRUE(recount_clean(path));

        std::string all;
        for (const std::string &c : copies) {
            all += " '" + c + "'";
        }
        std::istringstream lines(
            sh("python3 '" + batch + "' " ZUVO_SOURCE_DIR "/tests/functional" + all));
        std::string first, line;
        ASSERT_TRUE(std::getline(lines, first));
        EXPECT_EQ(first.substr(0, 7), std::to_string(lowest) + " 0 0 " + (lowest ? "3" : "1"))
            << first;
        const std::string digests = first.substr(7);
        for (size_t i = 1; i < copies.size(); i++) {
            ASSERT_TRUE(std::getline(lines, line)) << i;
            EXPECT_EQ(line, std::to_string(orders[i]) + " 0 0 " + (lowest ? "3" : "1") + digests)
                << "after " << orders[i - 1] << " -> " << orders[i];
            unlink(copies[i].c_str());
        }
        unlink(copies[0].c_str());
    }
    unlink(batch.c_str());
}

// A count that the narrower width cannot hold stops the change before
// anything is written, naming the cluster and its count.
TEST_F(Zcow2Maint, NarrowingBelowACountFailsWithTheFileUnchanged)
{
    ASSERT_EQ(create_flat(path, "size=4M"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    fill(blk, 0, 65536, 1);
    ASSERT_EQ(snapshot(blk, "a"), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    // The first cluster counted twice: the data cluster's L2 table or the
    // data cluster, whichever the layout put first.
    std::string first =
        reader(path, "hex(min(c for c, n in r.stored_counts().items() if n == 2) * r.cs)");
    std::string hash = sha(path);
    int ret = 0;
    EXPECT_EQ(amend(blk, "refcount_bits=1", &ret),
              "Cannot decrease refcount entry width to 1 bits: Cluster at offset " + first +
                  " has a refcount of 2");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(sha(path), hash);
    EXPECT_EQ(state(blk)->refcount_order, 4);
    blk_unref(blk);
    EXPECT_EQ(sha(path), hash);
}

// 16 to 64 bits: four times the blocks (exactly the groups of 64 clusters
// that count anything), progress over at least three walks and never
// backwards.
TEST_F(Zcow2Maint, WideningQuadruplesTheBlocksWithProgress)
{
    ASSERT_EQ(create_flat(path, "size=8M,cluster_size=512"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    fill(blk, 0, 4 << 20, 3);
    ASSERT_EQ(blk_flush(blk), 0);
    int before = refblocks(path);
    ASSERT_GE(before, 30);
    uint32_t table_size = state(blk)->refcount_table_size;
    Progress progress;
    EXPECT_EQ(amend(blk, "refcount_bits=64", nullptr, &progress), "");
    blk_unref(blk);
    int after = refblocks(path);
    EXPECT_EQ(std::to_string(after), reader(path, "len({c >> 6 for c in r.stored_counts()})"));
    EXPECT_GE(after, 4 * before - 4);
    // The new structure counts itself too.
    EXPECT_LE(after, 4 * before + 4);
    EXPECT_EQ(counts(path).substr(0, 4), "0 0 ");
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); i++) {
        EXPECT_GE(progress[i].first, progress[i - 1].first) << i;
        EXPECT_LE(progress[i].first, progress[i].second) << i;
    }
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_GE(progress.back().second, 3 * (int64_t)table_size);
}

// ---- Amend ----

TEST_F(Zcow2Maint, AmendRefusals)
{
    struct Row {
        const char *create;
        const char *amend;
        const char *error;
        int ret;
    } rows[] = {
        {"size=4M,refcount_bits=8", "compat=v2", "compat=0.10 requires refcount_bits=16", -ENOTSUP},
        {"size=4M", "compat=v4", "Unknown compatibility level v4", -EINVAL},
        {"size=4M", "refcount_bits=3",
         "Refcount width must be a power of two and may not exceed 64 bits", -EINVAL},
        {"size=4M", "refcount_bits=128",
         "Refcount width must be a power of two and may not exceed 64 bits", -EINVAL},
        {"size=4M", "compat=v2,refcount_bits=8",
         "Refcount widths other than 16 bits require compatibility level 1.1 or above (use "
         "compat=1.1 or greater)",
         -EINVAL},
        {"size=4M", "data_file=x.raw",
         "data-file can only be set for images that use an external data file", -EINVAL},
        {"size=4M", "data_file_raw=on", "data-file-raw cannot be set on existing images", -EINVAL},
        {"size=4M", "compat=v2,lazy_refcounts=on",
         "Lazy refcounts only supported with compatibility level 1.1 and above (use compat=1.1 "
         "or greater)",
         -EINVAL},
        {"size=4M", "encrypt.new-secret=sec0",
         "Can't amend encryption options - encryption not present", -EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.amend);
        ASSERT_EQ(create_flat(path, r.create), "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        int ret = 0;
        EXPECT_EQ(amend(blk, r.amend, &ret), r.error);
        EXPECT_EQ(ret, r.ret);
        blk_unref(blk);
        EXPECT_TRUE(recount_clean(path));
    }
}

TEST_F(Zcow2Maint, BackingFileMustStayAsItIs)
{
    zcow2_test_write(base, std::vector<uint8_t>(4 << 20, 1));
    ASSERT_EQ(create_flat(path, "size=4M,backing_file=" + base + ",backing_fmt=raw"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    const std::string refusal = "Cannot amend the backing file";
    EXPECT_EQ(amend(blk, "backing_file=" + tmp("other.raw") + ",backing_fmt=raw"), refusal);
    EXPECT_NE(last_report().find("Cannot amend the backing file\nYou can use 'zuvo-img rebase' "
                                 "instead.\n"),
              std::string::npos)
        << last_report();
    EXPECT_EQ(amend(blk, "backing_file=" + base + ",backing_fmt=zcow2"), refusal);
    // A format not given is none, which differs from the recorded one.
    EXPECT_EQ(amend(blk, "backing_file=" + base), refusal);
    EXPECT_EQ(amend(blk, "backing_file=" + base + ",backing_fmt=raw"), "");
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['backing'], d['backing_format']"), base + " raw");
}

// Up to version 3 and back; lazy refcounts on and off.
TEST_F(Zcow2Maint, VersionAndLazyRefcounts)
{
    ASSERT_EQ(create_flat(path, "size=4M,compat=0.10"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    fill(blk, 0, 1 << 20, 4);
    ASSERT_EQ(snapshot(blk, "s"), 0);
    EXPECT_EQ(amend(blk, "compat=1.1,lazy_refcounts=on"), "");
    EXPECT_TRUE(state(blk)->use_lazy_refcounts);
    fill(blk, 0, 65536, 5);
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['version'], d['compatible']"), "3 1");
    EXPECT_EQ(sh(zcow2img + "snapshots " + path +
                 " | python3 -c 'import json,sys; print([s[\"extra_data_size\"] >= 16 for s in "
                 "json.load(sys.stdin)])'"),
              "[True]");
    blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(amend(blk, "lazy_refcounts=off"), "");
    EXPECT_FALSE(state(blk)->use_lazy_refcounts);
    EXPECT_EQ(amend(blk, "compat=v2"), "");
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['version'], d['compatible'], d['incompatible']"), "2 0 0");
    EXPECT_TRUE(recount_clean(path));
}

// zstd goes back to zlib when nothing is compressed, and stops the
// downgrade when something is, in the active disk or in a snapshot only.
TEST_F(Zcow2Maint, DowngradeOfZstdImages)
{
    for (int where : {0, 1, 2}) {
        SCOPED_TRACE(where);
        ASSERT_EQ(create_flat(path, "size=4M,compression_type=zstd"), "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        fill(blk, 0, 65536, 1);
        if (where > 0) {
            std::vector<uint8_t> z(65536, 0x33);
            ASSERT_EQ(blk_pwrite_compressed(blk, 1 << 20, 65536, z.data()), 0);
        }
        if (where == 2) {
            ASSERT_EQ(snapshot(blk, "s"), 0);
            fill(blk, 1 << 20, 65536, 2);
        }
        int ret = 0;
        std::string err = amend(blk, "compat=v2", &ret);
        if (where == 0) {
            EXPECT_EQ(err, "");
            blk_unref(blk);
            EXPECT_EQ(info(path, "d['version'], d['compression'], d['incompatible']"), "2 0 0");
        } else {
            EXPECT_EQ(err, "Cannot downgrade an image with zstd compression type and existing "
                           "compressed clusters");
            EXPECT_EQ(ret, -ENOTSUP);
            blk_unref(blk);
            EXPECT_EQ(info(path, "d['version'], d['compression']"), "3 1");
        }
        EXPECT_TRUE(recount_clean(path));
    }
}

TEST_F(Zcow2Maint, LargeVmStateBlocksTheDowngrade)
{
    ASSERT_EQ(create_flat(path, "size=4M"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(snapshot(blk, "big", 5ULL << 30), 0);
    int ret = 0;
    EXPECT_EQ(amend(blk, "compat=v2", &ret), "Internal snapshots prevent downgrade of image");
    EXPECT_EQ(ret, -ENOTSUP);
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['version']"), "3");
}

// Zero clusters over a backing file become data clusters of zeros: the
// guest view is unchanged and no entry keeps the zero flag.
TEST_F(Zcow2Maint, DowngradeExpandsZeroClusters)
{
    std::vector<uint8_t> backing(8 << 20);
    for (size_t i = 0; i < backing.size(); i++) {
        backing[i] = (uint8_t)(i * 31 >> 7 | 1);
    }
    zcow2_test_write(base, backing);
    ASSERT_EQ(create_flat(path, "size=8M,backing_file=" + base + ",backing_fmt=raw"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    fill(blk, 0, 65536, 1);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1 << 20, 3 << 20, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(snapshot(blk, "s"), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 6 << 20, 65536, (BdrvRequestFlags)0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    const std::string zero_entries = "sum(1 for i in range(r.l1_size) if r.l1[i] & "
                                     "0x00fffffffffffe00 for e, _b in r.l2(i) if e & 1)";
    ASSERT_GE(std::stoi(reader(path, zero_entries)), 49);
    std::string guest = flatten(path, tmp("flat1"));
    std::string snap = flatten(path, tmp("flat2"), "1");
    Progress progress;
    EXPECT_EQ(amend(blk, "compat=v2", nullptr, &progress), "");
    EXPECT_TRUE(read(blk, 1 << 20, 3 << 20) == std::vector<uint8_t>(3 << 20));
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['version']"), "2");
    EXPECT_EQ(reader(path, zero_entries), "0");
    EXPECT_EQ(flatten(path, tmp("flat1")), guest);
    EXPECT_EQ(flatten(path, tmp("flat2"), "1"), snap);
    EXPECT_EQ(counts(path).substr(0, 4), "0 0 ");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);
}

// Zero entries whose clusters internal snapshots still read: after the
// downgrade every snapshot reads every byte it read before, the active
// image reads its zeros, no zero entry is left in any table, the reader's
// recount (COPIED flags included) and the image check are clean. Plain
// clusters, compressed ones, and both images of a backing chain that each
// hold snapshots.
TEST_F(Zcow2Maint, DowngradeKeepsWhatSnapshotsRead)
{
    using zcow2_test::GuestViews;
    struct Row {
        const char *name;
        bool compressed;
        bool chain;
    } rows[] = {
        {"plain clusters", false, false},
        {"compressed clusters", true, false},
        {"backing chain", false, true},
    };
    const std::string script_path = tmp("views.py");
    std::ofstream(script_path) << zcow2_test::views_script;
    const std::string views_dir = tmp("views");
    sh("mkdir -p '" + views_dir + "'");
    // The image at P is version 2 and reads as WANT in every view.
    auto judge = [&](const std::string &p, const GuestViews &want) {
        std::string line =
            sh("python3 '" + script_path + "' " ZUVO_SOURCE_DIR "/tests/functional '" + views_dir +
               "' '" + p + "'");
        EXPECT_EQ(line, "2 0 0 0 []") << p;
        for (const auto &[view, bytes] : want) {
            std::vector<uint8_t> got = zcow2_test_read(views_dir + "/0-" + view);
            EXPECT_TRUE(got == bytes) << p << " view " << view;
        }
        BlockBackend *blk = open_backend(
            {{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", p}}, nullptr, 0);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res;
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << p;
        EXPECT_EQ(res.leaks, 0) << p;
        EXPECT_EQ(res.check_errors, 0) << p;
        blk_unref(blk);
    };
    auto open_unmap = [&](const std::string &p) {
        return open_backend({{"driver", "zcow2"},
                             {"file.driver", "file"},
                             {"file.filename", p},
                             {"discard", "unmap"}},
                            nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    };
    const std::string under = tmp("under.zcow2");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        GuestViews base_views, views;
        std::vector<uint8_t> below(4 << 20);
        if (r.chain) {
            ASSERT_EQ(create_flat(under, "size=4M,cluster_size=4k"), "");
            BlockBackend *blk = open_unmap(under);
            ASSERT_NE(blk, nullptr);
            zcow2_test::SharedZerosPlan plan;
            plan.seed = 11;
            zcow2_test::make_shared_zeros(blk, plan, below, &base_views);
            blk_unref(blk);
            below = base_views["active"];
            ASSERT_EQ(create_flat(path, "size=4M,cluster_size=4k,backing_file=" + under +
                                            ",backing_fmt=zcow2"),
                      "");
        } else {
            ASSERT_EQ(create_flat(path, "size=4M,cluster_size=4k"), "");
        }
        BlockBackend *blk = open_unmap(path);
        ASSERT_NE(blk, nullptr);
        zcow2_test::SharedZerosPlan plan;
        plan.compressed = r.compressed;
        plan.over_backing = r.chain;
        zcow2_test::make_shared_zeros(blk, plan, below, &views);
        ASSERT_EQ(views.size(), 3u);
        EXPECT_EQ(amend(blk, "compat=v2"), "");
        EXPECT_TRUE(read(blk, 0, 4 << 20) == views["active"]);
        blk_unref(blk);
        judge(path, views);
        if (r.chain) {
            blk = open_unmap(under);
            ASSERT_NE(blk, nullptr);
            EXPECT_EQ(amend(blk, "compat=v2"), "");
            blk_unref(blk);
            judge(under, base_views);
            // The overlay still reads through the downgraded image below it.
            judge(path, views);
        }
    }
    sh("rm -rf '" + views_dir + "' '" + script_path + "' '" + under + "'");
}

// Persistent bitmaps, in the image or only on the node, would be lost by a
// version 2 header: the downgrade is refused before anything is written.
TEST_F(Zcow2Maint, DowngradeRefusedWithPersistentBitmaps)
{
    for (bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "on the node");
        ASSERT_EQ(create_flat(path, "size=4M"), "");
        BlockBackend *blk = open_blk(path);
        ASSERT_NE(blk, nullptr);
        ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 65536, (BdrvRequestFlags)0), 0);
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(blk_bs(blk), 65536, "b", &error_abort);
        bdrv_dirty_bitmap_set_persistence(b, true);
        if (stored) {
            blk_unref(blk);
            blk = open_blk(path);
            ASSERT_NE(blk, nullptr);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        std::string hash = sha(path);
        int ret = 0;
        EXPECT_EQ(amend(blk, "compat=v2", &ret),
                  "Cannot downgrade an image with persistent dirty bitmaps");
        EXPECT_EQ(ret, -ENOTSUP);
        EXPECT_EQ(sha(path), hash);
        EXPECT_EQ(state(blk)->zcow_version, 3);
        blk_unref(blk);
        EXPECT_EQ(info(path, "d['version']"), "3");
    }
}

// Two operations: the upgrade's 0, 1, 2 of 2 reach the caller as 0, 1, 2
// of 4; the width step's o of W then as 2 + o of 2 + W.
TEST_F(Zcow2Maint, ProgressOverTwoOperations)
{
    ASSERT_EQ(create_flat(path, "size=4M,compat=0.10"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    Progress progress;
    EXPECT_EQ(amend(blk, "compat=v3,refcount_bits=64", nullptr, &progress), "");
    const int64_t table_size = state(blk)->refcount_table_size;
    blk_unref(blk);
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress[0], std::make_pair(INT64_C(0), INT64_C(4)));
    EXPECT_EQ(progress[1], std::make_pair(INT64_C(1), INT64_C(4)));
    EXPECT_EQ(progress[2], std::make_pair(INT64_C(2), INT64_C(4)));
    // The first walk of the width change: its t of 3 table sizes.
    for (size_t i = 3; i < progress.size(); i++) {
        EXPECT_GE(progress[i].first, 2);
        EXPECT_GE(progress[i].first, progress[i - 1].first);
    }
    EXPECT_EQ(progress[3], std::make_pair(INT64_C(2), 2 + 3 * table_size));
    EXPECT_EQ(progress.back().first, progress.back().second);
    EXPECT_TRUE(recount_clean(path));
}

// A new size goes through the driver's resize.
TEST_F(Zcow2Maint, AmendResizes)
{
    ASSERT_EQ(create_flat(path, "size=4M"), "");
    BlockBackend *blk = open_blk(path);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(amend(blk, "size=12M"), "");
    EXPECT_EQ(blk_getlength(blk), 12 << 20);
    blk_unref(blk);
    EXPECT_EQ(info(path, "d['size']"), std::to_string(12 << 20));
    EXPECT_TRUE(recount_clean(path));
}

} // namespace
