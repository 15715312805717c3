// zcow2 writes: the allocation records of single writes over hand-checked
// tables, discards and zeroing, the request paths' refusals, a seeded
// differential run of concurrent requests against a flat model (checked
// afterwards by the independent image tool, tests/functional/zcow2img.py),
// and replays of the write log cut at each flush.
#include "zcow2-test.h"
#include "block/raw-format.h"
#include "block/zcow2-cache.h"
#include "test-io-driver.h"
#include "zcow2-xor-cipher.h"

#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

namespace
{

using zcow2_test::read_file;
using zcow2_test::write_file;

// The command's exit status and its standard output.
int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out) {
            out->append(buf, n);
        }
    }
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";

constexpr uint64_t cs64 = 65536;

class Zcow2Write : public Zcow2Test
{
  protected:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        bdrv_register(&bdrv_raw);
        char tmpl[] = "/tmp/zcow2-write-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        drop();
        run("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    void pack(const std::vector<uint8_t> &raw, const std::string &options)
    {
        write_file(dir + "/raw", raw);
        ASSERT_EQ(run("python3 " + tool + " pack " + options + " " + dir + "/raw " + dir +
                      "/img"),
                  0);
        file("img") = read_file(dir + "/img");
    }

    // An image of SIZE bytes with nothing allocated.
    void empty(uint64_t size, bool extended_l2 = false)
    {
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.extended_l2 = extended_l2;
        file("img") = zcow2_build_image(spec);
    }

    void open(ZDict *extra = nullptr)
    {
        ZDict *opts = extra ? extra : zdict_new();
        zdict_put_str(opts, "driver", "zcow2");
        zdict_put_str(opts, "file.driver", "zcow2-mem");
        zdict_put_str(opts, "file.filename", "img");
        Error *err = nullptr;
        bs = bdrv_open(nullptr, nullptr, opts, BDRV_OPEN_READ_WRITE, &err);
        ASSERT_NE(bs, nullptr) << take_error(err);
        child = test_root_attach(&root, bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                 BLK_PERM_ALL, &error_abort);
    }
    void drop()
    {
        if (child) {
            if (!bs->drv) {
                // A fatal corruption report stopped the node.
                bs->drv = &bdrv_zcow2;
            }
            test_root_detach(&root);
            child = nullptr;
            bs = nullptr;
        }
    }
    // Closes the image and checks it with the tool: no refcount mismatch,
    // and (when given) the flattened disk equals MODEL.
    void check_image(const std::vector<uint8_t> *model = nullptr)
    {
        drop();
        write_file(dir + "/img", file("img"));
        std::string out;
        EXPECT_EQ(run("python3 " + tool + " recount " + dir + "/img", &out), 0) << out;
        if (model) {
            ASSERT_EQ(run("python3 " + tool + " flatten " + dir + "/img " + dir + "/flat"), 0);
            std::vector<uint8_t> flat = read_file(dir + "/flat");
            EXPECT_EQ(flat.size(), model->size());
            EXPECT_TRUE(flat == *model) << "first difference at "
                                        << (std::mismatch(flat.begin(), flat.end(),
                                                          model->begin())
                                                .first -
                                            flat.begin());
        }
    }

    int write(uint64_t offset, const std::vector<uint8_t> &data)
    {
        int ret = 0;
        test_run_co([&] {
            ret = bdrv_co_pwrite(child, (int64_t)offset, (int64_t)data.size(), data.data(),
                                 (BdrvRequestFlags)0);
        });
        return ret;
    }
    int read(uint64_t offset, uint64_t bytes, std::vector<uint8_t> &buf)
    {
        buf.assign(bytes, 0xa5);
        int ret = 0;
        test_run_co([&] {
            ret = bdrv_co_pread(child, (int64_t)offset, (int64_t)bytes, buf.data(),
                                (BdrvRequestFlags)0);
        });
        return ret;
    }
    int zero(uint64_t offset, uint64_t bytes, int flags = 0)
    {
        int ret = 0;
        test_run_co([&] {
            ret = zcow2_co_pwrite_zeroes(bs, (int64_t)offset, (int64_t)bytes,
                                         (BdrvRequestFlags)flags);
        });
        return ret;
    }
    int discard(uint64_t offset, uint64_t bytes)
    {
        int ret = 0;
        test_run_co([&] { ret = zcow2_co_pdiscard(bs, (int64_t)offset, (int64_t)bytes); });
        return ret;
    }
    int compressed(uint64_t offset, const std::vector<uint8_t> &data)
    {
        int ret = 0;
        test_run_co([&] {
            ZUVOIOVector ziov;
            zuvo_iovec_init(&ziov, 1);
            zuvo_iovec_add(&ziov, const_cast<uint8_t *>(data.data()), data.size());
            ret = zcow2_co_pwritev_compressed_part(bs, (int64_t)offset, (int64_t)data.size(),
                                                   &ziov, 0);
            zuvo_iovec_destroy(&ziov);
        });
        return ret;
    }

    // The L2 entry and bitmap of guest cluster INDEX, as the cache holds it.
    std::pair<uint64_t, uint64_t> entry(uint64_t index)
    {
        BDRVZcow2State *s = state(bs);
        std::pair<uint64_t, uint64_t> e{0, 0};
        test_run_co([&] {
            zuvo_co_mutex_lock(&s->lock);
            uint64_t *slice = nullptr;
            int idx = 0;
            if (get_cluster_table(bs, index << s->cluster_bits, &slice, &idx) == 0) {
                e = {get_l2_entry(s, slice, idx), get_l2_bitmap(s, slice, idx)};
                zcow2_cache_put(s->l2_table_cache, reinterpret_cast<void **>(&slice));
            }
            zuvo_co_mutex_unlock(&s->lock);
        });
        return e;
    }
    uint64_t refcount(uint64_t host_offset)
    {
        BDRVZcow2State *s = state(bs);
        uint64_t r = 0;
        test_run_co([&] {
            zuvo_co_mutex_lock(&s->lock);
            EXPECT_EQ(zcow2_get_refcount(bs, (int64_t)(host_offset >> s->cluster_bits), &r), 0);
            zuvo_co_mutex_unlock(&s->lock);
        });
        return r;
    }

    // Allocation for a write of BYTES at OFFSET, under the lock.
    struct Alloc {
        int ret = 0;
        unsigned bytes = 0;
        uint64_t host = 0;
        ZCowL2Meta *m = nullptr;
    };
    Alloc alloc(uint64_t offset, unsigned bytes)
    {
        Alloc a;
        a.bytes = bytes;
        BDRVZcow2State *s = state(bs);
        test_run_co([&] {
            zuvo_co_mutex_lock(&s->lock);
            a.ret = zcow2_alloc_host_offset(bs, offset, &a.bytes, &a.host, &a.m);
            zuvo_co_mutex_unlock(&s->lock);
        });
        return a;
    }
    // Links (or undoes) the chain as the write path does.
    int finish(ZCowL2Meta *m, bool link = true)
    {
        BDRVZcow2State *s = state(bs);
        int ret = 0;
        test_run_co([&] {
            zuvo_co_mutex_lock(&s->lock);
            ret = zcow2_handle_l2meta(bs, &m, link);
            zcow2_handle_l2meta(bs, &m, false);
            zuvo_co_mutex_unlock(&s->lock);
        });
        run_pending();
        return ret;
    }

  public:
    std::string dir;
    TestRootParent root;
    BdrvChild *child = nullptr;
    BlockDriverState *bs = nullptr;
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = (uint8_t)rng();
    }
    return v;
}

TEST_F(Zcow2Write, AllocationOfAnUnallocatedClusterCopiesHeadAndTail)
{
    empty(16 * cs64);
    open();
    Alloc a = alloc(5 * cs64 + 8192, 4096);
    ASSERT_EQ(a.ret, 0);
    ASSERT_NE(a.m, nullptr);
    EXPECT_EQ(a.m->next, nullptr);
    EXPECT_EQ(a.bytes, 4096u);
    EXPECT_EQ(a.m->offset, 5 * cs64);
    EXPECT_EQ(a.m->nb_clusters, 1);
    EXPECT_FALSE(a.m->keep_old_clusters);
    EXPECT_EQ(a.m->cow_start.offset, 0u);
    EXPECT_EQ(a.m->cow_start.nb_bytes, 8192u);
    EXPECT_EQ(a.m->cow_end.offset, 8192u + 4096u);
    EXPECT_EQ(a.m->cow_end.nb_bytes, cs64 - 8192 - 4096);
    EXPECT_EQ(a.host, a.m->alloc_offset + 8192);
    // Fill the host cluster with garbage: the copy-on-write must overwrite it.
    std::vector<uint8_t> &img = file("img");
    img.resize(std::max<size_t>(img.size(), a.m->alloc_offset + cs64));
    std::fill_n(img.begin() + (long)a.m->alloc_offset, cs64, 0xee);
    uint64_t host_cluster = a.m->alloc_offset;
    std::vector<uint8_t> data = random_bytes(4096, 1);
    std::copy(data.begin(), data.end(), img.begin() + (long)a.host);
    ASSERT_EQ(finish(a.m), 0);
    EXPECT_EQ(entry(5).first, host_cluster | ZCOW_OFLAG_COPIED);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(5 * cs64, cs64, buf), 0);
    std::vector<uint8_t> want(cs64);
    std::copy(data.begin(), data.end(), want.begin() + 8192);
    EXPECT_TRUE(buf == want);

    // Overwriting a COPIED cluster needs no record and stays in place.
    Alloc b = alloc(5 * cs64 + 100, 1000);
    ASSERT_EQ(b.ret, 0);
    EXPECT_EQ(b.m, nullptr);
    EXPECT_EQ(b.host, host_cluster + 100);
    check_image();
}

TEST_F(Zcow2Write, ExtendedEntriesCopyOnlyWithinTheWrittenSubclusters)
{
    empty(8 * cs64, true);
    open();
    // 2 KiB subclusters; the write covers bytes 5000..9000 (subclusters 2-4).
    Alloc a = alloc(cs64 + 5000, 4000);
    ASSERT_EQ(a.ret, 0);
    ASSERT_NE(a.m, nullptr);
    EXPECT_EQ(a.m->cow_start.offset, 4096u);
    EXPECT_EQ(a.m->cow_start.nb_bytes, 5000u - 4096u);
    EXPECT_EQ(a.m->cow_end.offset, 9000u);
    EXPECT_EQ(a.m->cow_end.nb_bytes, 10240u - 9000u);
    uint64_t host = a.m->alloc_offset;
    ASSERT_EQ(finish(a.m), 0);
    auto [e, bitmap] = entry(1);
    EXPECT_EQ(e, host | ZCOW_OFLAG_COPIED);
    EXPECT_EQ(bitmap, UINT64_C(0x1c)) << std::hex << bitmap;
    // Data written later through the request path read back at once.
    std::vector<uint8_t> data = random_bytes(4000, 2), buf;
    ASSERT_EQ(write(cs64 + 5000, data), 0);
    ASSERT_EQ(read(cs64, cs64, buf), 0);
    std::vector<uint8_t> want(cs64);
    std::copy(data.begin(), data.end(), want.begin() + 5000);
    EXPECT_TRUE(buf == want);
    check_image();
}

TEST_F(Zcow2Write, APreallocatedZeroClusterIsKeptAndLosesItsZeroFlag)
{
    // Cluster 2 gets the zero flag over a host cluster full of 0x33.
    std::vector<uint8_t> raw(8 * cs64);
    std::fill_n(raw.begin() + 3 * cs64, cs64, 0x33);
    pack(raw, "--no-zero-clusters");
    std::vector<uint8_t> &img = file("img");
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    uint64_t l2 = zcow2_get_be64(img, l1) & L2E_OFFSET_MASK;
    uint64_t host = zcow2_get_be64(img, l2 + 2 * 8) & L2E_OFFSET_MASK;
    std::fill_n(img.begin() + (long)host, cs64, 0x33);
    zcow2_put_be64(img, l2 + 2 * 8, host | ZCOW_OFLAG_COPIED | ZCOW_OFLAG_ZERO);
    open();
    Alloc a = alloc(2 * cs64 + 4096, 4096);
    ASSERT_EQ(a.ret, 0);
    ASSERT_NE(a.m, nullptr);
    EXPECT_TRUE(a.m->keep_old_clusters);
    EXPECT_EQ(a.m->alloc_offset, host);
    EXPECT_EQ(a.host, host + 4096);
    EXPECT_EQ(a.m->cow_start.offset, 0u);
    EXPECT_EQ(a.m->cow_start.nb_bytes, 4096u);
    EXPECT_EQ(a.m->cow_end.offset, 8192u);
    EXPECT_EQ(a.m->cow_end.nb_bytes, cs64 - 8192);
    ASSERT_EQ(finish(a.m), 0);
    EXPECT_EQ(entry(2).first, host | ZCOW_OFLAG_COPIED);
    EXPECT_EQ(refcount(host), 1u);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(2 * cs64, cs64, buf), 0);
    // The old 0x33 bytes around the (unwritten) data were replaced by the
    // zeros the guest saw.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 4096, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 8192, buf.end(), [](uint8_t b) { return b == 0; }));
    check_image();
}

TEST_F(Zcow2Write, ASharedClusterIsReallocatedAndLosesOneReference)
{
    std::vector<uint8_t> raw(8 * cs64);
    std::vector<uint8_t> old = random_bytes(cs64, 3);
    std::copy(old.begin(), old.end(), raw.begin() + cs64);
    pack(raw, "--no-zero-clusters");
    std::vector<uint8_t> &img = file("img");
    uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
    uint64_t l2 = zcow2_get_be64(img, l1) & L2E_OFFSET_MASK;
    uint64_t host = zcow2_get_be64(img, l2 + 8) & L2E_OFFSET_MASK;
    uint64_t host6 = zcow2_get_be64(img, l2 + 6 * 8) & L2E_OFFSET_MASK;
    // As if a snapshot shared it: COPIED clear, count 2 (a second entry,
    // guest cluster 6, references it instead of its own).
    zcow2_put_be64(img, l2 + 8, host);
    zcow2_put_be64(img, l2 + 6 * 8, host);
    open();
    test_run_co([&] {
        BDRVZcow2State *s = state(bs);
        zuvo_co_mutex_lock(&s->lock);
        EXPECT_EQ(zcow2_update_cluster_refcount(bs, (int64_t)(host / cs64), 1, false,
                                                ZCOW2_DISCARD_NEVER),
                  0);
        EXPECT_EQ(zcow2_update_cluster_refcount(bs, (int64_t)(host6 / cs64), 1, true,
                                                ZCOW2_DISCARD_NEVER),
                  0);
        zuvo_co_mutex_unlock(&s->lock);
    });
    ASSERT_EQ(refcount(host), 2u);
    std::vector<uint8_t> data = random_bytes(512, 4);
    ASSERT_EQ(write(cs64 + 1024, data), 0);
    uint64_t fresh = entry(1).first;
    EXPECT_NE(fresh & L2E_OFFSET_MASK, host);
    EXPECT_TRUE(fresh & ZCOW_OFLAG_COPIED);
    EXPECT_EQ(refcount(host), 1u);
    std::vector<uint8_t> buf, want = old;
    std::copy(data.begin(), data.end(), want.begin() + 1024);
    ASSERT_EQ(read(cs64, cs64, buf), 0);
    EXPECT_TRUE(buf == want);
    // Guest cluster 6 still reads the old data.
    ASSERT_EQ(read(6 * cs64, cs64, buf), 0);
    EXPECT_TRUE(buf == old);
    check_image();
}

TEST_F(Zcow2Write, InFlightAllocationsMakeOthersWaitOrStopShort)
{
    empty(16 * cs64);
    open();
    BDRVZcow2State *s = state(bs);
    // A first writer holds a record for cluster 3.
    Alloc first = alloc(3 * cs64 + 512, 512);
    ASSERT_NE(first.m, nullptr);
    uint64_t first_host = first.m->alloc_offset;

    // A request from cluster 1 over four clusters stops at cluster 3.
    Alloc shortened = alloc(cs64, 4 * cs64);
    ASSERT_EQ(shortened.ret, 0);
    EXPECT_EQ(shortened.bytes, 2 * cs64);
    ASSERT_EQ(finish(shortened.m), 0);

    // A second writer of cluster 3 waits for the first ...
    struct Second {
        Zcow2Write *t;
        BDRVZcow2State *s;
        Alloc a;
        bool done = false;
    } second{this, s, {}, false};
    second.a.bytes = 1024;
    Coroutine *co = zuvo_coroutine_create(
        [](void *opaque) {
            Second *w = static_cast<Second *>(opaque);
            bdrv_graph_co_rdlock();
            zuvo_co_mutex_lock(&w->s->lock);
            w->a.ret = zcow2_alloc_host_offset(w->t->bs, 3 * cs64 + 2048, &w->a.bytes,
                                               &w->a.host, &w->a.m);
            zuvo_co_mutex_unlock(&w->s->lock);
            bdrv_graph_co_rdunlock();
            w->done = true;
        },
        &second);
    zuvo_coroutine_enter(co);
    run_pending();
    EXPECT_FALSE(second.done);
    // ... and once it is linked writes in place: no second cluster.
    ASSERT_EQ(finish(first.m), 0);
    run_pending();
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.a.ret, 0);
    EXPECT_EQ(second.a.m, nullptr);
    EXPECT_EQ(second.a.host, first_host + 2048);
    check_image();
}

TEST_F(Zcow2Write, CompressedWritesGoOnlyToUnallocatedClusters)
{
    empty(4 * cs64);
    open();
    std::vector<uint8_t> cl(cs64, 0x5a);
    ASSERT_EQ(compressed(0, cl), 0);
    EXPECT_EQ(zcow2_get_cluster_type(bs, entry(0).first), ZCOW2_CLUSTER_COMPRESSED);
    ASSERT_EQ(write(cs64, cl), 0);
    EXPECT_EQ(compressed(cs64, cl), -EIO);
    // Alignment and length rules.
    EXPECT_EQ(compressed(2 * cs64 + 512, std::vector<uint8_t>(cs64)), -EINVAL);
    EXPECT_EQ(compressed(2 * cs64, std::vector<uint8_t>(4096)), -EINVAL);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(0, cs64, buf), 0);
    EXPECT_TRUE(buf == cl);
    std::vector<uint8_t> model(4 * cs64);
    std::fill_n(model.begin(), 2 * cs64, 0x5a);
    check_image(&model);
}

TEST_F(Zcow2Write, RequestEdgeCases)
{
    // A disk whose size is not cluster aligned.
    const uint64_t size = 6 * cs64 + 4096;
    empty(size);
    open();
    std::vector<uint8_t> model(size);
    // Incompressible data are stored plain; compressible ones compressed.
    std::vector<uint8_t> noise = random_bytes(cs64, 5);
    ASSERT_EQ(compressed(0, noise), 0);
    EXPECT_EQ(zcow2_get_cluster_type(bs, entry(0).first), ZCOW2_CLUSTER_NORMAL);
    std::copy(noise.begin(), noise.end(), model.begin());
    // The disk's last, partial cluster compressed.
    std::vector<uint8_t> tail(4096, 0x77);
    ASSERT_EQ(compressed(6 * cs64, tail), 0);
    EXPECT_EQ(zcow2_get_cluster_type(bs, entry(6).first), ZCOW2_CLUSTER_COMPRESSED);
    std::copy(tail.begin(), tail.end(), model.begin() + 6 * cs64);

    // Zero length: no data, only a truncate of the file to its length.
    zcow2_mem().ops.clear();
    size_t len_before = file("img").size();
    ASSERT_EQ(compressed(cs64, {}), 0);
    std::vector<std::string> ops = zcow2_mem().log();
    ASSERT_EQ(ops.size(), 1u) << testing::PrintToString(ops);
    // The file's length as the block layer reports it: whole sectors.
    EXPECT_EQ(ops[0], "truncate img " + std::to_string(ROUND_UP(len_before, 512)) + "+0");

    // 512-byte zero writes: inside a zero cluster fine, inside data refused.
    EXPECT_EQ(zero(2 * cs64 + 1024, 512), 0);
    EXPECT_EQ(zero(512, 512), -ENOTSUP);

    // Discards: the last partial cluster, an unaligned piece elsewhere.
    EXPECT_EQ(discard(6 * cs64, 4096), 0);
    std::fill_n(model.begin() + 6 * cs64, 4096, 0);
    EXPECT_EQ(discard(cs64, 1000), -ENOTSUP);
    EXPECT_EQ(discard(0, cs64), 0);
    std::fill_n(model.begin(), cs64, 0);
    EXPECT_EQ(entry(0).first, ZCOW_OFLAG_ZERO);
    check_image(&model);

    // Any discard of a version 2 image with a backing file is refused.
    file("under") = std::vector<uint8_t>(4 * cs64, 1);
    pack(std::vector<uint8_t>(4 * cs64, 1), "--version 2 --backing under --backing-format raw");
    open();
    EXPECT_EQ(discard(0, cs64), -ENOTSUP);
    EXPECT_EQ(zero(0, cs64), -ENOTSUP);
}

TEST_F(Zcow2Write, DiscardAndZeroTable)
{
    struct Row {
        const char *name;
        const char *options;
        bool no_unref;
        // 0 discard, 1 full discard, 2 zero, 3 zero with unmap
        int op;
        uint64_t offset, bytes;
        // Expected entry of cluster 1 (-1: keeps its host offset; -2: keeps
        // it with the zero flag), bitmap, and whether its reference stays.
        int64_t entry;
        uint64_t bitmap;
        bool reference_kept;
    } rows[] = {
        {"discard NORMAL", "", false, 0, cs64, cs64, (int64_t)ZCOW_OFLAG_ZERO, 0, false},
        {"discard-no-unref keeps", "", true, 0, cs64, cs64, -2, 0, true},
        {"full discard", "", false, 1, cs64, cs64, 0, 0, false},
        {"version 2", "--version 2", false, 0, cs64, cs64, 0, 0, false},
        {"zero without unmap", "", false, 2, cs64, cs64, -2, 0, true},
        {"zero with unmap", "", false, 3, cs64, cs64, (int64_t)ZCOW_OFLAG_ZERO, 0, false},
        {"zero 2 KiB of a subclustered cluster", "--extended-l2", false, 2, cs64 + 4096, 2048,
         -1, UINT64_C(0x0000000400000000) | (UINT64_C(0xffffffff) & ~UINT64_C(4)), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> raw(4 * cs64);
        std::vector<uint8_t> data = random_bytes(cs64, 6);
        std::copy(data.begin(), data.end(), raw.begin() + cs64);
        pack(raw, std::string("--no-zero-clusters ") + r.options);
        ZDict *extra = zdict_new();
        if (r.no_unref) {
            zdict_put_str(extra, "discard-no-unref", "on");
        }
        open(extra);
        uint64_t host = entry(1).first & L2E_OFFSET_MASK;
        int ret = 0;
        switch (r.op) {
        case 0:
            ret = discard(r.offset, r.bytes);
            break;
        case 1:
            test_run_co([&] {
                zuvo_co_mutex_lock(&state(bs)->lock);
                ret = zcow2_cluster_discard(bs, r.offset, r.bytes, ZCOW2_DISCARD_REQUEST, true);
                zuvo_co_mutex_unlock(&state(bs)->lock);
            });
            break;
        case 2:
        case 3:
            ret = zero(r.offset, r.bytes, r.op == 3 ? BDRV_REQ_MAY_UNMAP : 0);
            break;
        }
        ASSERT_EQ(ret, 0);
        auto [e, bitmap] = entry(1);
        uint64_t want = r.entry == -1   ? host | ZCOW_OFLAG_COPIED
                        : r.entry == -2 ? host | ZCOW_OFLAG_COPIED | ZCOW_OFLAG_ZERO
                                        : (uint64_t)r.entry;
        EXPECT_EQ(e, want) << std::hex << e;
        EXPECT_EQ(bitmap, r.bitmap) << std::hex << bitmap;
        EXPECT_EQ(refcount(host), r.reference_kept ? 1u : 0u);
        std::vector<uint8_t> model = raw;
        std::fill_n(model.begin() + (long)r.offset, r.bytes, 0);
        std::vector<uint8_t> buf;
        ASSERT_EQ(read(0, 4 * cs64, buf), 0);
        EXPECT_TRUE(buf == model);
        check_image(&model);
    }
}

TEST_F(Zcow2Write, CompressedClustersAreReleasedWholeAndRefusePartialZeroing)
{
    std::vector<uint8_t> raw(4 * cs64, 0);
    std::fill_n(raw.begin() + cs64, cs64, 0x42);
    pack(raw, "--no-zero-clusters --extended-l2 --compress zlib");
    open();
    ASSERT_EQ(zcow2_get_cluster_type(bs, entry(1).first), ZCOW2_CLUSTER_COMPRESSED);
    EXPECT_EQ(zero(cs64 + 2048, 2048), -ENOTSUP);
    EXPECT_EQ(zero(cs64, cs64), 0);
    auto [e, bitmap] = entry(1);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(bitmap, ZCOW_L2_BITMAP_ALL_ZEROES);
    std::vector<uint8_t> model(4 * cs64);
    check_image(&model);
}

TEST_F(Zcow2Write, ZeroClusterExpansion)
{
    // Version 3 image, clusters 0 and 2 zero entries (the tool writes them
    // for even zero clusters), cluster 1 data.
    std::vector<uint8_t> raw(4 * cs64);
    std::fill_n(raw.begin() + cs64, cs64, 0x11);
    file("under") = std::vector<uint8_t>(4 * cs64, 0x99);
    write_file(dir + "/under", file("under"));
    pack(raw, "--backing under --backing-format raw");
    open();
    ASSERT_EQ(zcow2_get_cluster_type(bs, entry(0).first), ZCOW2_CLUSTER_ZERO_PLAIN);
    BDRVZcow2State *s = state(bs);
    uint64_t l2 = s->l1_table[0] & L1E_OFFSET_MASK;
    // As if three snapshots shared the L2 table.
    test_run_co([&] {
        zuvo_co_mutex_lock(&s->lock);
        EXPECT_EQ(zcow2_update_cluster_refcount(bs, (int64_t)(l2 / cs64), 2, false,
                                                ZCOW2_DISCARD_NEVER),
                  0);
        EXPECT_EQ(zcow2_expand_zero_clusters(bs, nullptr, nullptr), 0);
        zuvo_co_mutex_unlock(&s->lock);
    });
    uint64_t e = entry(0).first;
    EXPECT_EQ(zcow2_get_cluster_type(bs, e), ZCOW2_CLUSTER_NORMAL);
    EXPECT_FALSE(e & ZCOW_OFLAG_COPIED);
    EXPECT_EQ(refcount(e & L2E_OFFSET_MASK), 3u);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(0, 4 * cs64, buf), 0);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + cs64, [](uint8_t b) { return b == 0; }));
    drop();

    // Without a backing file nothing is allocated: zero entries become 0.
    pack(raw, "");
    open();
    ASSERT_EQ(zcow2_get_cluster_type(bs, entry(0).first), ZCOW2_CLUSTER_ZERO_PLAIN);
    size_t before = file("img").size();
    test_run_co([&] {
        zuvo_co_mutex_lock(&state(bs)->lock);
        EXPECT_EQ(zcow2_expand_zero_clusters(bs, nullptr, nullptr), 0);
        zuvo_co_mutex_unlock(&state(bs)->lock);
    });
    EXPECT_EQ(entry(0).first, 0u);
    EXPECT_EQ(entry(2).first, 0u);
    EXPECT_EQ(file("img").size(), before);
    check_image(&raw);
}

// ---- Differential run ----

struct Geometry {
    int cluster_bits;
    const char *options;
    bool backing;
};

const Geometry geometries[] = {
    {9, "--cluster-bits 9 --refcount-order 0", false},
    {12, "--cluster-bits 12 --refcount-order 6 --compress zlib", false},
    {16, "--cluster-bits 16 --refcount-order 4", true},
    {14, "--cluster-bits 14 --refcount-order 3 --extended-l2", true},
    {16, "--cluster-bits 16 --extended-l2 --compress zstd", false},
    {15, "--cluster-bits 15 --compress zstd --refcount-order 5", false},
    {21, "--cluster-bits 21 --refcount-order 2", false},
    {16, "--cluster-bits 16 --version 2", false},
    {16, "--cluster-bits 16 --no-zero-clusters --refcount-order 1", true},
};

// A byte-range lock of the test: requests on overlapping bytes run one
// after the other (their order defines the model), requests on different
// bytes of one cluster run at once.
struct RangeLocks {
    std::vector<std::pair<uint64_t, uint64_t>> held;
    CoQueue queue;
    RangeLocks() { zuvo_co_queue_init(&queue); }
    bool overlaps(uint64_t a, uint64_t n) const
    {
        for (auto &h : held) {
            if (a < h.first + h.second && h.first < a + n) {
                return true;
            }
        }
        return false;
    }
};

struct Worker {
    Zcow2Write *t;
    BlockDriverState *bs;
    BdrvChild *child;
    RangeLocks *locks;
    std::vector<uint8_t> *model;
    uint64_t size;
    uint64_t cs;
    bool compress;
    unsigned seed;
    int ops;
    bool done = false;
    std::string failure;
};

void coroutine_fn worker_entry(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    bdrv_graph_co_rdlock();
    std::mt19937 rng(w->seed);
    uint64_t nclusters = (w->size + w->cs - 1) / w->cs;
    for (int i = 0; i < w->ops && w->failure.empty(); i++) {
        int kind = (int)(rng() % 10);
        if (kind >= 8 && !w->compress) {
            kind = 0;
        }
        uint64_t off, len;
        if (kind >= 6) {
            // Cluster-aligned operations.
            off = (rng() % nclusters) * w->cs;
            len = std::min<uint64_t>(w->cs * (kind >= 8 ? 1 : 1 + rng() % 3), w->size - off);
        } else {
            off = (rng() % (w->size / 512)) * 512;
            len = std::min<uint64_t>(w->size - off, 512 * (1 + rng() % (3 * w->cs / 512 + 4)));
        }
        while (w->locks->overlaps(off, len)) {
            zuvo_co_queue_wait_impl(&w->locks->queue, nullptr, (CoQueueWaitFlags)0);
        }
        w->locks->held.push_back({off, len});
        std::vector<uint8_t> buf(len);
        int ret = 0;
        std::string what;
        if (kind <= 3) {
            for (auto &b : buf) {
                b = (uint8_t)rng();
            }
            if (rng() % 3 == 0) {
                std::fill(buf.begin(), buf.begin() + (long)(len / 2), 0);
            }
            what = "write";
            ret = bdrv_co_pwrite(w->child, (int64_t)off, (int64_t)len, buf.data(),
                                 (BdrvRequestFlags)0);
            if (ret >= 0) {
                std::copy(buf.begin(), buf.end(), w->model->begin() + (long)off);
            }
        } else if (kind <= 5) {
            what = "read";
            ret = bdrv_co_pread(w->child, (int64_t)off, (int64_t)len, buf.data(),
                                (BdrvRequestFlags)0);
            if (ret >= 0 && !std::equal(buf.begin(), buf.end(), w->model->begin() + (long)off)) {
                w->failure = "read " + std::to_string(off) + "+" + std::to_string(len) +
                             " differs from the model";
            }
        } else if (kind <= 7) {
            bool unmap = rng() % 2;
            if (kind == 7) {
                what = "discard";
                ret = zcow2_co_pdiscard(w->bs, (int64_t)off, (int64_t)len);
            } else {
                what = unmap ? "zero-unmap" : "zero";
                ret = bdrv_co_pwrite_zeroes(w->child, (int64_t)off, (int64_t)len,
                                            unmap ? BDRV_REQ_MAY_UNMAP : (BdrvRequestFlags)0);
            }
            if (ret >= 0) {
                std::fill_n(w->model->begin() + (long)off, len, 0);
            } else if (ret == -ENOTSUP) {
                ret = 0; // refused: the disk is unchanged
            }
        } else {
            what = "compressed";
            std::fill(buf.begin(), buf.end(), (uint8_t)rng());
            ZUVOIOVector ziov;
            zuvo_iovec_init(&ziov, 1);
            zuvo_iovec_add(&ziov, buf.data(), len);
            ret = bdrv_co_pwritev(w->child, (int64_t)off, (int64_t)len, &ziov,
                                  BDRV_REQ_WRITE_COMPRESSED);
            zuvo_iovec_destroy(&ziov);
            if (ret >= 0) {
                std::copy(buf.begin(), buf.end(), w->model->begin() + (long)off);
            } else if (ret == -EIO && !w->bs->drv) {
                // never: a corruption report would have stopped the node
            } else if (ret == -EIO) {
                ret = 0; // the cluster was allocated already
            }
        }
        for (auto it = w->locks->held.begin(); it != w->locks->held.end(); ++it) {
            if (it->first == off && it->second == len) {
                w->locks->held.erase(it);
                break;
            }
        }
        zuvo_co_queue_restart_all(&w->locks->queue);
        if (ret < 0 && w->failure.empty()) {
            w->failure = what + " " + std::to_string(off) + "+" + std::to_string(len) +
                         " failed: " + strerror(-ret);
        }
    }
    bdrv_graph_co_rdunlock();
    w->done = true;
    aio_wait_kick();
}

TEST_F(Zcow2Write, ConcurrentRequestsMatchAFlatModelOverTheGeometryTable)
{
    unsigned seed = 100;
    if (const char *e = getenv("ZCOW2_WRITE_SEED")) {
        seed = (unsigned)atoi(e);
    }
    // ZCOW2_WRITE_GEOMETRY=N runs row N only.
    int only_row = getenv("ZCOW2_WRITE_GEOMETRY") ? atoi(getenv("ZCOW2_WRITE_GEOMETRY")) : -1;
    int row = -1;
    for (const Geometry &g : geometries) {
        if (only_row >= 0 && ++row != only_row) {
            seed++;
            continue;
        }
        SCOPED_TRACE(std::string(g.options) + " seed " + std::to_string(seed));
        uint64_t cs = uint64_t(1) << g.cluster_bits;
        uint64_t size = std::max<uint64_t>(cs * 24 + 1536, 2 << 20);
        size -= size % 512;
        std::mt19937 rng(seed);
        std::vector<uint8_t> model(size);
        for (uint64_t c = 0; c < size; c += cs) {
            if (rng() % 2) {
                for (uint64_t i = c; i < std::min(size, c + cs); i++) {
                    model[i] = (uint8_t)rng();
                }
            }
        }
        std::string options = g.options;
        if (g.backing) {
            // The backing file holds the disk; the image starts as a copy of
            // half of it.
            std::vector<uint8_t> under(model);
            for (uint64_t c = 0; c < size; c += 2 * cs) {
                for (uint64_t i = c; i < std::min(size, c + cs); i++) {
                    under[i] ^= 0x5a;
                }
            }
            write_file(dir + "/under", under);
            file("under") = under;
            write_file(dir + "/raw", model);
            std::string py = "import sys; sys.path.insert(0, '" + std::string(ZUVO_SOURCE_DIR) +
                             "/tests/functional'); import zcow2img as z; "
                             "raw = open('" + dir + "/raw', 'rb').read(); "
                             "under = open('" + dir + "/under', 'rb').read(); "
                             "img, _ = z.pack(raw, " + std::to_string(g.cluster_bits) +
                             ", backing='under', backing_format='raw', backing_data=under, " +
                             (strstr(g.options, "extended") ? "extended_l2=True, " : "") +
                             (strstr(g.options, "no-zero") ? "zero_clusters=False, " : "") +
                             "); open('" + dir + "/img', 'wb').write(img)";
            ASSERT_EQ(run("python3 -c \"" + py + "\""), 0);
            file("img") = read_file(dir + "/img");
        } else {
            pack(model, options);
        }
        zcow2_mem().yield_io = true;
        for (int round = 0; round < 2; round++) {
            open();
            RangeLocks locks;
            std::vector<Worker> workers(8);
            for (int i = 0; i < 8; i++) {
                workers[i] = Worker{this,
                                    bs,
                                    child,
                                    &locks,
                                    &model,
                                    size,
                                    cs,
                                    strstr(g.options, "compress") != nullptr,
                                    seed * 31 + (unsigned)i + (unsigned)round * 1000,
                                    40,
                                    false,
                                    ""};
                zuvo_coroutine_enter(zuvo_coroutine_create(worker_entry, &workers[i]));
            }
            for (Worker &w : workers) {
                while (!w.done) {
                    aio_poll(zuvo_get_aio_context(), true);
                }
                EXPECT_EQ(w.failure, "");
            }
            std::vector<uint8_t> buf;
            ASSERT_EQ(read(0, size, buf), 0);
            ASSERT_TRUE(buf == model);
            // Reopen between the rounds.
            drop();
        }
        zcow2_mem().yield_io = false;
        write_file(dir + "/img", file("img"));
        std::string out;
        EXPECT_EQ(run("python3 " + tool + " recount " + dir + "/img", &out), 0) << out;
        ASSERT_EQ(run("python3 " + tool + " flatten " + dir + "/img " + dir + "/flat"), 0);
        EXPECT_TRUE(read_file(dir + "/flat") == model);
        seed++;
    }
}

// ---- Crash ordering ----

TEST_F(Zcow2Write, EveryPrefixEndingAtAFlushIsConsistent)
{
    const uint64_t size = 1 << 20;
    std::vector<uint8_t> start(size);
    for (uint64_t i = 0; i < size; i += 3 * cs64) {
        std::fill_n(start.begin() + (long)i, cs64, (uint8_t)(i / cs64 + 1));
    }
    pack(start, "--cluster-bits 16 --refcount-order 4");
    std::vector<uint8_t> initial = file("img");
    open();
    zcow2_mem().ops.clear();
    std::mt19937 rng(77);
    // Per request: where its operations start and end in the log, the
    // disk before it and the range it changes.
    struct Step {
        size_t first, last;
        std::vector<uint8_t> before;
        uint64_t off, len;
    };
    std::vector<Step> steps;
    std::vector<uint8_t> model = start;
    for (int i = 0; i < 30; i++) {
        uint64_t off = (rng() % (size / 512)) * 512;
        uint64_t len = std::min<uint64_t>(size - off, 512 * (1 + rng() % 300));
        Step st{zcow2_mem().ops.size(), 0, model, off, len};
        int kind = (int)(rng() % 4);
        if (kind <= 1) {
            std::vector<uint8_t> data = random_bytes(len, (unsigned)i);
            ASSERT_EQ(write(off, data), 0);
            std::copy(data.begin(), data.end(), model.begin() + (long)off);
        } else if (kind == 2) {
            st.off = off - off % cs64;
            st.len = std::min<uint64_t>(cs64 * 2, size - st.off);
            ASSERT_EQ(discard(st.off, st.len), 0);
            std::fill_n(model.begin() + (long)st.off, st.len, 0);
        } else {
            int ret = 0;
            test_run_co([&] { ret = bdrv_co_flush(bs); });
            ASSERT_EQ(ret, 0);
            st.len = 0;
        }
        st.last = zcow2_mem().ops.size();
        steps.push_back(std::move(st));
    }
    drop();

    // Replay the image file's writes onto the initial bytes, checking the
    // file at every flush.
    std::vector<uint8_t> img = initial;
    const std::vector<Zcow2MemOp> &ops = zcow2_mem().ops;
    size_t flushes = 0;
    for (size_t k = 0; k < ops.size(); k++) {
        if (!zcow2_test::replay_until_flush(img, ops[k])) {
            continue;
        }
        SCOPED_TRACE("flush at log entry " + std::to_string(k));
        write_file(dir + "/cut", img);
        std::string out;
        run("python3 " + tool + " recount " + dir + "/cut", &out);
        // Leaks are allowed at a crash; counts below the references are not.
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned long long c, found, stored;
            ASSERT_EQ(sscanf(line.c_str(), "cluster %llu: %llu references, count %llu", &c,
                             &found, &stored),
                      3)
                << line;
            EXPECT_LE(found, stored) << line;
        }
        // At the end of a guest flush every request finished before it
        // reads back.  (The driver's own flushes inside requests order its
        // writes; they promise nothing about the guest's data.)
        const Step *flush_step = nullptr;
        for (const Step &st : steps) {
            if (st.len == 0 && k + 1 == st.last) {
                flush_step = &st;
            }
        }
        if (!flush_step) {
            continue;
        }
        flushes++;
        ASSERT_EQ(run("python3 " + tool + " flatten " + dir + "/cut " + dir + "/flat"), 0);
        EXPECT_TRUE(read_file(dir + "/flat") == flush_step->before);
    }
    EXPECT_GT(flushes, 3u);
}

} // namespace

namespace
{

// Requests started on the cluster a compressed write fills, while its
// compressed bytes are on their way to the file (at the debugging event
// that comes right before that write).
TEST_F(Zcow2Write, ACompressedClusterIsLinkedOnlyAfterItsBytesAreWritten)
{
    enum class Meanwhile { read_and_partial_write, read_and_discard, failed_data_write };
    for (Meanwhile what : {Meanwhile::read_and_partial_write, Meanwhile::read_and_discard,
                           Meanwhile::failed_data_write}) {
        SCOPED_TRACE(int(what));
        empty(8 * cs64);
        open();
        std::vector<uint8_t> data = random_bytes(cs64 / 2, 21);
        data.resize(cs64, 0x5a); // compresses well
        std::vector<uint8_t> patch = random_bytes(4096, 22);
        std::vector<uint8_t> seen;
        int read_ret = 1, other_ret = 1;
        bool other_done = false;
        struct Other {
            Zcow2Write *t;
            Meanwhile what;
            const std::vector<uint8_t> *patch;
            int *ret;
            bool *done;
        } other{this, what, &patch, &other_ret, &other_done};
        bool fired = false;
        zcow2_mem().on_event = [&](int event) {
            if (event != BLKDBG_WRITE_COMPRESSED || fired) {
                return;
            }
            fired = true;
            // The read runs at once; nothing of the new cluster is written.
            seen.assign(cs64, 0xa5);
            read_ret = bdrv_co_pread(child, 3 * cs64, cs64, seen.data(), (BdrvRequestFlags)0);
            if (what == Meanwhile::failed_data_write) {
                // The next write to the file is the compressed bytes'.
                zcow2_mem().failures.push_back({"write", "img", 1, ENOSPC});
                return;
            }
            // The write or discard of the same cluster in a coroutine of its
            // own: it must wait for the compressed write to be linked.
            Coroutine *co = zuvo_coroutine_create(
                [](void *opaque) {
                    Other *o = static_cast<Other *>(opaque);
                    bdrv_graph_co_rdlock();
                    if (o->what == Meanwhile::read_and_partial_write) {
                        *o->ret = bdrv_co_pwrite(o->t->child, 3 * cs64 + 8192, 4096,
                                                 o->patch->data(), (BdrvRequestFlags)0);
                    } else {
                        *o->ret = zcow2_co_pdiscard(o->t->bs, 3 * cs64, cs64);
                    }
                    bdrv_graph_co_rdunlock();
                    *o->done = true;
                    aio_wait_kick();
                },
                &other);
            zuvo_coroutine_enter(co);
        };
        int ret = compressed(3 * cs64, data);
        zcow2_mem().on_event = nullptr;
        EXPECT_TRUE(fired);
        while (what != Meanwhile::failed_data_write && !other_done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        EXPECT_EQ(read_ret, 0) << "a read meanwhile decompressed bytes not yet written";
        EXPECT_TRUE(seen == std::vector<uint8_t>(cs64, 0)) << "the read saw more than before";
        EXPECT_TRUE(ZLIST_EMPTY(&state(bs)->cluster_allocs));

        std::vector<uint8_t> model(8 * cs64);
        if (what == Meanwhile::failed_data_write) {
            EXPECT_EQ(ret, -ENOSPC);
            EXPECT_EQ(entry(3).first, 0u) << "nothing is linked";
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(other_ret, 0);
            if (what == Meanwhile::read_and_partial_write) {
                std::copy(data.begin(), data.end(), model.begin() + 3 * cs64);
                std::copy(patch.begin(), patch.end(), model.begin() + 3 * cs64 + 8192);
            }
        }
        std::vector<uint8_t> buf;
        ASSERT_EQ(read(3 * cs64, cs64, buf), 0);
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + 3 * cs64));
        check_image(&model); // no leaked or doubly referenced cluster either
    }
}

// A workload of compressed writes, partial writes of other clusters and
// guest flushes, with a flush of the node started while each compressed
// cluster's bytes are on their way to the file (it writes back whatever the
// caches hold).  Replayed to every flush, the file never has an L2 entry
// naming bytes not yet written: it flattens, and each guest cluster holds a
// content it had at some time.  Nothing is freed, so no host cluster is
// reused while an entry on the disk still names it.
TEST_F(Zcow2Write, EveryFlushEndedPrefixOfACompressedWorkloadNamesWrittenBytes)
{
    const uint64_t clusters = 24;
    empty(clusters * cs64);
    std::vector<uint8_t> initial = file("img");
    open();
    zcow2_mem().ops.clear();
    std::vector<std::vector<std::vector<uint8_t>>> history(
        clusters, std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(cs64, 0)});
    std::vector<uint8_t> model(clusters * cs64, 0);
    struct Flusher {
        BlockDriverState *bs;
        int ret = 1;
        bool done = true;
    } flusher{bs};
    int window_flushes = 0;
    zcow2_mem().on_event = [&](int event) {
        if (event != BLKDBG_WRITE_COMPRESSED) {
            return;
        }
        window_flushes++;
        flusher.done = false;
        Coroutine *co = zuvo_coroutine_create(
            [](void *opaque) {
                Flusher *f = static_cast<Flusher *>(opaque);
                bdrv_graph_co_rdlock();
                f->ret = bdrv_co_flush(f->bs);
                bdrv_graph_co_rdunlock();
                f->done = true;
                aio_wait_kick();
            },
            &flusher);
        zuvo_coroutine_enter(co);
    };
    std::mt19937 rng(31);
    // Unallocated clusters take compressed writes; the others partial writes.
    std::vector<uint64_t> unallocated(clusters), plain;
    std::iota(unallocated.begin(), unallocated.end(), 0);
    int compressed_writes = 0;
    for (int step = 0; step < 30; step++) {
        int kind = (int)(rng() % 5);
        uint64_t c;
        if (kind <= 2 && !unallocated.empty()) {
            size_t pick = rng() % unallocated.size();
            c = unallocated[pick];
            unallocated.erase(unallocated.begin() + (long)pick);
            std::vector<uint8_t> data = random_bytes(cs64 / 4, (unsigned)step);
            data.resize(cs64, (uint8_t)(step + 1));
            ASSERT_EQ(compressed(c * cs64, data), 0) << "step " << step;
            while (!flusher.done) {
                aio_poll(zuvo_get_aio_context(), true);
            }
            ASSERT_EQ(flusher.ret, 0);
            std::copy(data.begin(), data.end(), model.begin() + (long)(c * cs64));
            compressed_writes++;
        } else if (kind == 3) {
            // A plain cluster, or a new one.
            if (plain.empty() || (rng() % 2 && !unallocated.empty())) {
                size_t pick = rng() % unallocated.size();
                plain.push_back(unallocated[pick]);
                unallocated.erase(unallocated.begin() + (long)pick);
            }
            c = plain[rng() % plain.size()];
            uint64_t off = c * cs64 + (rng() % (cs64 / 4096)) * 4096;
            std::vector<uint8_t> data = random_bytes(4096, (unsigned)(100 + step));
            ASSERT_EQ(write(off, data), 0) << "step " << step;
            std::copy(data.begin(), data.end(), model.begin() + (long)off);
        } else {
            int ret = 1;
            test_run_co([&] { ret = bdrv_co_flush(bs); });
            ASSERT_EQ(ret, 0);
            continue;
        }
        history[c].emplace_back(model.begin() + (long)(c * cs64),
                                model.begin() + (long)((c + 1) * cs64));
    }
    zcow2_mem().on_event = nullptr;
    EXPECT_GE(compressed_writes, 10);
    EXPECT_EQ(window_flushes, compressed_writes);
    drop();

    // The cuts, then one run of the tool's reader over all of them: each
    // is recounted and flattened (a failure leaves no flattened file).
    std::vector<uint8_t> img = initial, last_cut;
    std::vector<std::string> cuts;
    for (const Zcow2MemOp &op : zcow2_mem().ops) {
        // Flushes with nothing written since the last one end the same file.
        if (!zcow2_test::replay_until_flush(img, op) || img == last_cut) {
            continue;
        }
        last_cut = img;
        cuts.push_back(dir + "/cut" + std::to_string(cuts.size()));
        write_file(cuts.back(), img);
    }
    std::string script =
        "import sys; sys.dont_write_bytecode = True; sys.path.insert(0, sys.argv[1])\n"
        "import zcow2img as z\n"
        "for p in sys.argv[2:]:\n"
        "    with open(p + '.recount', 'w') as f:\n"
        "        for c, found, stored in z.Reader(p).recount(False):\n"
        "            f.write(f'cluster {c}: {found} references, count {stored}\\n')\n"
        "    try:\n"
        "        flat = z.Reader(p).flatten()\n"
        "    except Exception:\n"
        "        continue\n"
        "    with open(p + '.flat', 'wb') as f:\n"
        "        f.write(flat)\n";
    write_file(dir + "/check.py", std::vector<uint8_t>(script.begin(), script.end()));
    std::string cmd =
        "python3 " + dir + "/check.py " + std::string(ZUVO_SOURCE_DIR) + "/tests/functional";
    for (const std::string &cut : cuts) {
        cmd += " " + cut;
    }
    ASSERT_EQ(run(cmd), 0);
    for (const std::string &cut : cuts) {
        SCOPED_TRACE(cut);
        std::ifstream recount(cut + ".recount");
        std::string line;
        while (std::getline(recount, line)) {
            // Leaks are allowed at a crash; counts below the references are not.
            unsigned long long cl, found, stored;
            ASSERT_EQ(sscanf(line.c_str(), "cluster %llu: %llu references, count %llu", &cl, &found,
                             &stored),
                      3)
                << line;
            EXPECT_LE(found, stored) << line;
        }
        ASSERT_TRUE(std::ifstream(cut + ".flat").good())
            << "an entry names bytes that do not decompress";
        std::vector<uint8_t> flat = read_file(cut + ".flat");
        ASSERT_EQ(flat.size(), clusters * cs64) << "an entry names bytes past the file's end";
        for (uint64_t c = 0; c < clusters; c++) {
            std::vector<uint8_t> got(flat.begin() + (long)(c * cs64),
                                     flat.begin() + (long)((c + 1) * cs64));
            EXPECT_NE(std::find(history[c].begin(), history[c].end(), got), history[c].end())
                << "guest cluster " << c << " holds bytes it never had";
        }
    }
    EXPECT_GE(cuts.size(), (size_t)compressed_writes);
}

TEST_F(Zcow2Write, CompressedDataNeverFillAClusterFreedMeanwhile)
{
    empty(8 * cs64);
    open();
    // Two compressed clusters share one host cluster; discarding both frees
    // it, a normal write takes it over, and the next compressed cluster
    // must not land in it.
    std::vector<uint8_t> a(cs64, 0x11), b(cs64, 0x22), c(cs64, 0x33);
    ASSERT_EQ(compressed(0, a), 0);
    ASSERT_EQ(compressed(cs64, b), 0);
    ASSERT_EQ(discard(0, 2 * cs64), 0);
    std::vector<uint8_t> data = random_bytes(cs64, 9);
    ASSERT_EQ(write(4 * cs64, data), 0);
    ASSERT_EQ(compressed(2 * cs64, c), 0);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(4 * cs64, cs64, buf), 0);
    EXPECT_TRUE(buf == data);
    std::vector<uint8_t> model(8 * cs64);
    std::copy(c.begin(), c.end(), model.begin() + 2 * cs64);
    std::copy(data.begin(), data.end(), model.begin() + 4 * cs64);
    check_image(&model);
}

TEST_F(Zcow2Write, ZeroRegionsBecomeOneZeroWriteAndDataMergeWithTheirRegions)
{
    empty(8 * cs64);
    open();
    // Without the no-fallback zero write: head, data and tail in one write.
    zcow2_mem().ops.clear();
    std::vector<uint8_t> data = random_bytes(4096, 10);
    ASSERT_EQ(write(cs64 + 8192, data), 0);
    std::vector<std::string> writes;
    for (const Zcow2MemOp &op : zcow2_mem().ops) {
        // The data cluster (the L2 table is a cluster too, of zeros).
        if (op.kind == "write" && std::search(op.data.begin(), op.data.end(), data.begin(),
                                              data.end()) != op.data.end()) {
            EXPECT_EQ(op.bytes, cs64);
            writes.push_back(op.name);
        }
    }
    EXPECT_EQ(writes.size(), 1u) << testing::PrintToString(zcow2_mem().log());
    EXPECT_TRUE(zcow2_mem().log("zero").empty());

    // With it: one zero write over the cluster, then the data alone.
    bs->file->bs->supported_zero_flags |= BDRV_REQ_NO_FALLBACK;
    zcow2_mem().ops.clear();
    ASSERT_EQ(write(3 * cs64 + 8192, data), 0);
    std::vector<std::string> zeros = zcow2_mem().log("zero");
    ASSERT_EQ(zeros.size(), 1u) << testing::PrintToString(zcow2_mem().log());
    EXPECT_NE(zeros[0].find("+" + std::to_string(cs64)), std::string::npos) << zeros[0];
    bool data_write = false;
    for (const Zcow2MemOp &op : zcow2_mem().ops) {
        data_write |= op.kind == "write" && op.bytes == 4096 && op.data == data;
    }
    EXPECT_TRUE(data_write);
    std::vector<uint8_t> model(8 * cs64);
    std::copy(data.begin(), data.end(), model.begin() + cs64 + 8192);
    std::copy(data.begin(), data.end(), model.begin() + 3 * cs64 + 8192);
    check_image(&model);
}

TEST_F(Zcow2Write, FailedDataWritesUndoTheirAllocations)
{
    empty(8 * cs64);
    open();
    // The data write fails: the new cluster goes back, nothing is linked.
    zcow2_mem().failures.push_back({"write", "img", 1, ENOSPC});
    EXPECT_EQ(write(2 * cs64, random_bytes(cs64, 11)), -ENOSPC);
    EXPECT_EQ(entry(2).first, 0u);
    EXPECT_TRUE(ZLIST_EMPTY(&state(bs)->cluster_allocs));
    std::vector<uint8_t> model(8 * cs64);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(0, 8 * cs64, buf), 0);
    EXPECT_TRUE(buf == model);
    // The copy-on-write read fails (a backing-less image reads zeros
    // without I/O, so fail the merged write instead).
    zcow2_mem().failures.push_back({"write", "img", 1, EIO});
    EXPECT_EQ(write(3 * cs64 + 512, random_bytes(512, 12)), -EIO);
    EXPECT_EQ(entry(3).first, 0u);
    check_image(&model);
}

} // namespace

namespace
{

// Damaged tables as in the read test, then writes, zero writes and
// discards over every cluster: each succeeds or fails with -EIO (with a
// corruption report unless a codec was involved); once a report stopped
// the node, requests fail with -ENOMEDIUM.
TEST_F(Zcow2Write, MutatedEntriesWriteOrFailCleanly)
{
    const char *geometries[] = {"--compress zlib", "--extended-l2 --cluster-bits 14",
                                "--compress zstd --cluster-bits 12", "--version 2"};
    const char *env = getenv("ZCOW2_MUTATION_SEED");
    unsigned seed = env && *env ? (unsigned)strtoul(env, nullptr, 0) : 78;
    std::mt19937_64 rng(seed);
    for (const char *g : geometries) {
        SCOPED_TRACE(g);
        std::vector<uint8_t> raw(1 << 20);
        for (size_t c = 0; c < raw.size(); c += 16384) {
            if (rng() % 3) {
                std::fill_n(raw.begin() + (long)c, 16384, (uint8_t)rng());
            }
        }
        pack(raw, g);
        const std::vector<uint8_t> pristine = file("img");
        uint64_t cs = 1ULL << zcow2_get_be32(pristine, ZF_CLUSTER_BITS);
        bool ext = zcow2_get_be64(pristine, ZF_INCOMPAT) & (1 << 4);
        size_t es = ext ? 16 : 8;
        uint64_t l1 = zcow2_get_be64(pristine, ZF_L1_OFFSET);
        uint64_t l2 = zcow2_get_be64(pristine, l1) & L2E_OFFSET_MASK;
        ASSERT_NE(l2, 0u);
        for (int round = 0; round < 25; round++) {
            std::vector<uint8_t> img = pristine;
            uint64_t file_clusters = img.size() / cs;
            bool codec_possible = strstr(g, "compress") != nullptr;
            for (int m = 0; m < 3; m++) {
                int idx = (int)(rng() % 64);
                uint64_t v;
                switch (rng() % 7) {
                case 0:
                    v = (rng() % (img.size() + 4 * cs)) | (rng() & 1 ? 1ULL << 63 : 0);
                    break;
                case 1: // a metadata cluster, owned
                    v = (rng() % 4) * cs | (1ULL << 63);
                    break;
                case 2:
                    v = (1ULL << 62) | (rng() & ((1ULL << 62) - 1));
                    codec_possible = true;
                    break;
                case 3:
                    v = (rng() & L2E_OFFSET_MASK) | (1ULL << 63);
                    break;
                case 4:
                    v = zcow2_get_be64(img, l2 + idx * es) | 1;
                    break;
                case 5: // a data cluster of the file
                    v = (rng() % file_clusters) * cs | (rng() & 1 ? 1ULL << 63 : 0);
                    break;
                default:
                    if (ext) {
                        zcow2_put_be64(img, l2 + idx * es + 8, rng());
                        continue;
                    }
                    v = zcow2_get_be64(img, l2 + idx * es) ^ (1ULL << (rng() % 64));
                    codec_possible = true;
                }
                zcow2_put_be64(img, l2 + idx * es, v);
            }
            file("img") = img;
            zcow2_events().clear();
            open();
            for (uint64_t off = 0; off < 64 * cs && off < raw.size(); off += cs) {
                int ret;
                switch (rng() % 3) {
                case 0:
                    ret = write(off + (rng() % (cs / 512)) * 512, random_bytes(512, round));
                    break;
                case 1:
                    ret = zero(off, cs, rng() % 2 ? BDRV_REQ_MAY_UNMAP : 0);
                    if (ret == -ENOTSUP) {
                        ret = 0;
                    }
                    break;
                default:
                    ret = discard(off, cs);
                    if (ret == -ENOTSUP) {
                        ret = 0;
                    }
                }
                if (ret == -ENOMEDIUM) {
                    EXPECT_FALSE(zcow2_events().empty());
                    break;
                }
                // An owned cluster far past the file's end is written there:
                // the file refuses to grow that far.
                if (ret == -EFBIG) {
                    continue;
                }
                ASSERT_TRUE(ret == 0 || ret == -EIO) << ret << " at " << off;
                if (ret == -EIO && !codec_possible) {
                    EXPECT_FALSE(zcow2_events().empty()) << "no report at " << off;
                }
            }
            drop();
        }
    }
}

// Encrypted writes, with the test cipher: pieces of at most 32 clusters
// less the first piece's offset in its cluster, the caller's data left
// plain (the cipher works on a bounce buffer), and the copy-on-write
// regions (zeros, or the backing file's bytes read through the guest view)
// encrypted under the IV of where they land: the guest offset for the
// legacy method, the host offset for LUKS.
TEST_F(Zcow2Write, EncryptedPiecesAndRegionsLandUnderTheirIvs)
{
    zcow2_test::XorCipherScope cipher;
    struct Row {
        const char *name;
        uint32_t method;
        bool backing;
    };
    const Row rows[] = {
        {"aes, no backing", ZCOW_CRYPT_AES, false},
        {"luks, no backing", ZCOW_CRYPT_LUKS, false},
        {"aes over a raw backing file", ZCOW_CRYPT_AES, true},
        {"luks over a raw backing file", ZCOW_CRYPT_LUKS, true},
    };
    const uint64_t size = 64 * cs64;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.crypt_method = row.method;
        if (row.method == ZCOW_CRYPT_LUKS) {
            // The area the encryption layer keeps its header in, past every
            // cluster the writes allocate; the stand-in never reads it.
            std::vector<uint8_t> ext(16);
            ext[5] = 0x80; // offset 8 MiB
            ext[14] = 0x10; // length 4096
            spec.extensions.push_back({ZCOW2_EXT_MAGIC_CRYPTO_HEADER, ext});
        }
        std::vector<uint8_t> model(size);
        if (row.backing) {
            model = random_bytes(size, 11);
            file("under") = model;
            spec.backing_file = "under";
            spec.backing_format = "raw";
        }
        Zcow2Layout layout;
        file("img") = zcow2_build_image(spec, &layout);
        if (row.method == ZCOW_CRYPT_LUKS) {
            // The header's cluster is the image's, as in a created one.
            std::vector<uint8_t> &img = file("img");
            size_t entry = layout.refcount_block_offset + (8 << 20) / cs64 * 2;
            img[entry + 1] = 1;
        }
        open();
        ASSERT_TRUE(bs->encrypted);

        // 40 clusters from 4 KiB into cluster 3: the first piece ends at
        // the end of cluster 34, the second runs into cluster 43.
        const uint64_t at = 3 * cs64 + 4096;
        std::vector<uint8_t> data = random_bytes(40 * cs64, 12);
        const std::vector<uint8_t> sent = data;
        zcow2_mem().ops.clear();
        ASSERT_EQ(write(at, data), 0);
        EXPECT_TRUE(data == sent) << "the caller's buffer was encrypted in place";
        std::copy(data.begin(), data.end(), model.begin() + (long)at);
        // Each piece is one write with its regions: 32 clusters (4 KiB of
        // head and the data), then 9 (the data and the tail of cluster 43).
        // The pieces run in parallel; metadata writes (the new L2 table,
        // the L1 entry) are one cluster at most.
        std::vector<uint64_t> lengths;
        for (const Zcow2MemOp &op : zcow2_mem().ops) {
            if (op.kind == "write" && op.name == "img" && op.bytes > cs64) {
                lengths.push_back(op.bytes);
            }
        }
        std::sort(lengths.begin(), lengths.end());
        EXPECT_EQ(lengths, (std::vector<uint64_t>{9 * cs64, 32 * cs64}));

        // A small write into the middle of another cluster: head and tail
        // copied on write.
        std::vector<uint8_t> small = random_bytes(4096, 13);
        ASSERT_EQ(write(50 * cs64 + 8192 + 512, small), 0);
        std::copy(small.begin(), small.end(), model.begin() + (long)(50 * cs64 + 8192 + 512));

        std::vector<uint8_t> got;
        ASSERT_EQ(read(0, size, got), 0);
        EXPECT_TRUE(got == model) << "first difference at "
                                  << (std::mismatch(got.begin(), got.end(), model.begin())
                                          .first -
                                      got.begin());

        // Every sector of every allocated cluster is in the file under its
        // IV, the copied regions included.
        BDRVZcow2State *s = state(bs);
        const std::vector<uint8_t> &f = file("img");
        int bad = 0;
        for (uint64_t g = 0; g < size && bad < 5; g += 512) {
            uint64_t host = 0;
            unsigned int bytes = 512;
            ZCow2SubclusterType type = ZCOW2_SUBCLUSTER_INVALID;
            test_run_co([&] {
                zuvo_co_mutex_lock(&s->lock);
                zcow2_get_host_offset(bs, g, &bytes, &host, &type);
                zuvo_co_mutex_unlock(&s->lock);
            });
            bool written = (g / cs64 >= 3 && g / cs64 <= 43) || g / cs64 == 50;
            if (type != ZCOW2_SUBCLUSTER_NORMAL) {
                EXPECT_FALSE(written) << "guest " << g;
                continue;
            }
            EXPECT_TRUE(written) << "guest " << g;
            uint8_t key = zcow2_test::xor_key_of((row.method == ZCOW_CRYPT_AES ? g : host) / 512);
            for (int i = 0; i < 512; i++) {
                if ((uint8_t)(f[host + i] ^ key) != model[g + i]) {
                    ADD_FAILURE() << "guest " << g + i << " host " << host + i;
                    bad++;
                    break;
                }
            }
        }
        // The image tool finds the counts right; for the legacy method its
        // flattened disk, decrypted by guest offset, is the model over the
        // clusters the image holds.
        check_image();
        if (row.backing) {
            write_file(dir + "/under", file("under"));
        }
        if (row.method == ZCOW_CRYPT_AES) {
            ASSERT_EQ(run("python3 " + tool + " flatten " + dir + "/img " + dir + "/flat"), 0);
            std::vector<uint8_t> flat = read_file(dir + "/flat");
            ASSERT_EQ(flat.size(), size);
            for (uint64_t c : {3, 20, 34, 35, 43, 50}) {
                for (uint64_t g = c * cs64; g < (c + 1) * cs64; g++) {
                    flat[g] ^= zcow2_test::xor_key_of(g / 512);
                }
                EXPECT_TRUE(std::equal(flat.begin() + (long)(c * cs64),
                                       flat.begin() + (long)((c + 1) * cs64),
                                       model.begin() + (long)(c * cs64)))
                    << "cluster " << c;
            }
        }
    }
}

} // namespace
