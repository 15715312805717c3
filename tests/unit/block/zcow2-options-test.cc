// zcow2 runtime options: cache sizing, overlap-check templates, discard
// and lazy-refcount switches, encryption formats, the option join and the
// reopen steps, alone and through the block layer's reopen of a node over
// a host file.
#include "zcow2-test.h"
#include "zcow2-file-test.h"
#include "block/block-reopen.h"
#include "block/zcow2-cache.h"
#include "util/coroutine.h"
#include "test-util.h"

namespace
{

using Options = std::vector<std::pair<const char *, const char *>>;

class Zcow2Options : public Zcow2Test
{
  protected:
    // The pairs hold bare pointers, so they are built from string literals. Values go in as
    // strings and the driver parses them. The caller owns the new dict: the opens take it over,
    // while tests that call the join or the reopen steps release it themselves.
    static ZDict *dict(const Options &kv)
    {
        ZDict *d = zdict_new();
        for (const auto &[k, v] : kv) {
            zdict_put_str(d, k, v);
        }
        return d;
    }
    static void make(uint64_t size, uint32_t bits = 16, uint32_t version = 3, uint32_t crypt = 0)
    {
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.cluster_bits = bits;
        spec.version = version;
        std::vector<uint8_t> img = zcow2_build_image(spec);
        // Overwritten after the build, so the header claims an encryption method while nothing
        // else in the image changes. By the messages in RefusedOptions, 1 is aes, 2 is luks and 5
        // is unknown to the driver.
        zcow2_put_be32(img, ZF_CRYPT, crypt);
        file("img") = img;
    }
};

TEST_F(Zcow2Options, CacheSizing)
{
    // The expected counts follow from the sizes. An 8-byte L2 entry maps one cluster, so 1 GiB in
    // 64 KiB clusters needs 16384 entries or 128 KiB, two tables of 64 KiB. 1 TiB would need 128
    // MiB; the default L2 cache stops at 8 MiB, 2048 slices of 4096 bytes.
    const struct {
        const char *what;
        uint64_t size;
        uint32_t bits;
        Options opts;
        // With cache-size alone, the refcount cache keeps its minimum of 4 clusters unless the L2
        // cache covers the whole disk. On 1 TiB, 1 MiB less 4 * 64 KiB leaves 768 KiB, or 192
        // slices. On 1 GiB the L2 cache needs just 128 KiB, and the other 896 KiB make 14 refcount
        // clusters.
        int l2_entries, l2_entry_size, refcount_entries;
    } rows[] = {
        {"1 GiB", 1ULL << 30, 16, {}, 2, 65536, 4},
        {"1 TiB", 1ULL << 40, 16, {}, 2048, 4096, 4},
        {"cache-size 1M on 1 TiB", 1ULL << 40, 16, {{"cache-size", "1M"}}, 192, 4096, 4},
        {"cache-size covering all of 1 GiB", 1ULL << 30, 16, {{"cache-size", "1M"}}, 2, 65536, 14},
        {"l2-cache-size with cache-size",
         1ULL << 40,
         16,
         {{"cache-size", "2M"}, {"l2-cache-size", "1M"}},
         256,
         4096,
         16},
        {"refcount-cache-size with cache-size",
         1ULL << 40,
         16,
         {{"cache-size", "2M"}, {"refcount-cache-size", "1536K"}},
         128,
         4096,
         24},
        {"entry size given", 1ULL << 40, 16, {{"l2-cache-entry-size", "64K"}}, 128, 65536, 4},
        {"entry size on a small cluster", 1ULL << 40, 11, {}, 4096, 2048, 4},
        {"tiny caches get their minimum",
         1ULL << 30,
         16,
         {{"l2-cache-size", "1"}, {"refcount-cache-size", "1"}},
         2,
         4096,
         4},
    };
    // When one part is given beside the total, the other gets the rest: 2 MiB less 1536 KiB for
    // refcounts leaves 512 KiB, or 128 L2 slices of 4096 bytes.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.size, r.bits);
        Zcow2Open o = open_image("img", 0, dict(r.opts));
        ASSERT_NE(o.bs, nullptr) << o.err;
        BDRVZcow2State *s = state(o.bs);
        EXPECT_EQ(s->l2_table_cache->size, r.l2_entries);
        EXPECT_EQ(s->l2_table_cache->table_size, r.l2_entry_size);
        // Counts entries, not bytes: a 4096-byte slice holds 512 entries. The 8 is the size of the
        // plain L2 entries these images have.
        EXPECT_EQ(s->l2_slice_size, r.l2_entry_size / 8);
        EXPECT_EQ(s->refcount_block_cache->size, r.refcount_entries);
        // The refcount cache holds whole refcount blocks of one cluster each; l2-cache-entry-size
        // affects the L2 cache alone.
        EXPECT_EQ(s->refcount_block_cache->table_size, 1 << r.bits);
        bdrv_unref(o.bs);
    }
}

TEST_F(Zcow2Options, RefusedOptions)
{
    // The two rows refused as too big ask for more entries than an int can count: 8 TiB / 512 is
    // 2^34 and 2 TiB / 512 is 2^32. The small entry size and the small cluster are what get them
    // there, so they belong to the test.
    const struct {
        const char *what;
        uint64_t size;
        uint32_t bits, version, crypt;
        Options opts;
        // A null msg asks for some text without fixing its wording, as for the malformed size.
        const char *msg;
    } rows[] = {
        {"all three sizes",
         1ULL << 30,
         16,
         3,
         0,
         {{"cache-size", "1M"}, {"l2-cache-size", "1M"}, {"refcount-cache-size", "1M"}},
         "cache-size, l2-cache-size and refcount-cache-size may not be set at the same time"},
        {"l2 above the total",
         1ULL << 30,
         16,
         3,
         0,
         {{"cache-size", "1M"}, {"l2-cache-size", "2M"}},
         "l2-cache-size may not exceed cache-size"},
        {"refcount above the total",
         1ULL << 30,
         16,
         3,
         0,
         {{"cache-size", "1M"}, {"refcount-cache-size", "2M"}},
         "refcount-cache-size may not exceed cache-size"},
        {"entry size 256",
         1ULL << 30,
         15,
         3,
         0,
         {{"l2-cache-entry-size", "256"}},
         "L2 cache entry size must be a power of two between 512 and the cluster size (32768)"},
        {"entry size 64K on 32K clusters",
         1ULL << 30,
         15,
         3,
         0,
         {{"l2-cache-entry-size", "64K"}},
         "L2 cache entry size must be a power of two between 512 and the cluster size (32768)"},
        {"entry size not a power of two",
         1ULL << 30,
         15,
         3,
         0,
         {{"l2-cache-entry-size", "3000"}},
         "L2 cache entry size must be a power of two between 512 and the cluster size (32768)"},
        {"L2 cache of too many entries",
         1ULL << 61,
         21,
         3,
         0,
         {{"l2-cache-size", "8T"}, {"l2-cache-entry-size", "512"}},
         "L2 cache size too big"},
        {"refcount cache of too many entries",
         1ULL << 30,
         9,
         3,
         0,
         {{"refcount-cache-size", "2T"}},
         "Refcount cache size too big"},
        {"clean interval",
         1ULL << 30,
         16,
         3,
         0,
         {{"cache-clean-interval", "600"}},
         "cache-clean-interval not supported on this host"},
        {"template conflict",
         1ULL << 30,
         16,
         3,
         0,
         {{"overlap-check", "all"}, {"overlap-check.template", "cached"}},
         "Conflicting values for zcow2 options 'overlap-check' ('all') and "
         "'overlap-check.template' ('cached')"},
        {"unknown template",
         1ULL << 30,
         16,
         3,
         0,
         {{"overlap-check", "some"}},
         "Unsupported value 'some' for zcow2 option 'overlap-check'. Allowed are any of the "
         "following: none, constant, cached, all"},
        {"lazy refcounts on version 2",
         1ULL << 30,
         16,
         2,
         0,
         {{"lazy-refcounts", "on"}},
         "Lazy refcounts require a zcow2 image with at least zuvo 1.1 compatibility level"},
        {"discard-no-unref on version 2",
         1ULL << 30,
         16,
         2,
         0,
         {{"discard-no-unref", "on"}},
         "discard-no-unref is only supported since zcow2 version 3"},
        {"format without encryption",
         1ULL << 30,
         16,
         3,
         0,
         {{"encrypt.format", "luks"}},
         "No encryption in image header, but options specified format 'luks'"},
        {"luks options for aes",
         1ULL << 30,
         16,
         3,
         1,
         {{"encrypt.format", "luks"}},
         "Header reported 'aes' encryption format but options specify 'luks'"},
        {"aes options for luks",
         1ULL << 30,
         16,
         3,
         2,
         {{"encrypt.format", "aes"}},
         "Header reported 'luks' encryption format but options specify 'aes'"},
        {"unknown method", 1ULL << 30, 16, 3, 5, {}, "Unsupported encryption method 5"},
        {"malformed size", 1ULL << 30, 16, 3, 0, {{"cache-size", "lots"}}, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        make(r.size, r.bits, r.version, r.crypt);
        int ret = 0;
        std::string err = open_error("img", 0, &ret, dict(r.opts));
        if (r.msg) {
            EXPECT_EQ(err, r.msg);
        } else {
            EXPECT_FALSE(err.empty());
        }
        EXPECT_EQ(ret, -EINVAL);
    }
}

TEST_F(Zcow2Options, SwitchesAndTemplates)
{
    const struct {
        Options opts;
        int flags;
        // A mask with one bit per structure. The template sets it and single switches then change
        // their own bit: "all" is 0x1ff, and main-header off clears 0x001 to leave 0x1fe. Without
        // options it equals "cached", 0x17f, which lacks 0x080.
        int overlap;
        // request follows the BDRV_OPEN_UNMAP flag unless pass-discard-request turns it off;
        // snapshot is on by default and the other three are off. The last row reverses those four.
        bool request, snapshot, other, no_unref, lazy;
    } rows[] = {
        {{}, 0, 0x17f, false, true, false, false, false},
        {{}, BDRV_OPEN_UNMAP, 0x17f, true, true, false, false, false},
        {{{"pass-discard-request", "off"}},
         BDRV_OPEN_UNMAP,
         0x17f,
         false,
         true,
         false,
         false,
         false},
        {{{"overlap-check", "none"}}, 0, 0, false, true, false, false, false},
        {{{"overlap-check", "constant"}, {"overlap-check.active-l2", "on"}},
         0,
         0x12f,
         false,
         true,
         false,
         false,
         false},
        {{{"overlap-check.template", "all"}, {"overlap-check.main-header", "off"}},
         0,
         0x1fe,
         false,
         true,
         false,
         false,
         false},
        {{{"overlap-check", "cached"}, {"overlap-check.template", "cached"}},
         0,
         0x17f,
         false,
         true,
         false,
         false,
         false},
        {{{"pass-discard-snapshot", "off"},
          {"pass-discard-other", "on"},
          {"discard-no-unref", "on"},
          {"lazy-refcounts", "on"},
          {"cache-clean-interval", "0"}},
         0,
         0x17f,
         false,
         false,
         true,
         true,
         true},
    };
    // Two rows hold the accepted side of rules that RefusedOptions checks: the same template given
    // under both names is no conflict, and a clean interval of 0 passes where 600 is refused.
    for (const auto &r : rows) {
        // make defaults to version 3, which lazy-refcounts and discard-no-unref need.
        make(1ULL << 30);
        Zcow2Open o = open_image("img", r.flags, dict(r.opts));
        ASSERT_NE(o.bs, nullptr) << o.err;
        BDRVZcow2State *s = state(o.bs);
        EXPECT_EQ(s->overlap_check, r.overlap);
        // These two are fixed: no option or flag in the table changes them.
        EXPECT_FALSE(s->discard_passthrough[ZCOW2_DISCARD_NEVER]);
        EXPECT_TRUE(s->discard_passthrough[ZCOW2_DISCARD_ALWAYS]);
        EXPECT_EQ(s->discard_passthrough[ZCOW2_DISCARD_REQUEST], r.request);
        EXPECT_EQ(s->discard_passthrough[ZCOW2_DISCARD_SNAPSHOT], r.snapshot);
        EXPECT_EQ(s->discard_passthrough[ZCOW2_DISCARD_OTHER], r.other);
        EXPECT_EQ(s->discard_no_unref, r.no_unref);
        EXPECT_EQ(s->use_lazy_refcounts, r.lazy);
        bdrv_unref(o.bs);
    }
}

TEST_F(Zcow2Options, JoinRules)
{
    const struct {
        const char *what;
        // now is the set given to the reopen and old is the set in force. The merged result ends
        // up in now, and old stays with the caller.
        Options now, old;
        // Just the keys are looked at, not the values. The absent ones matter as much as the
        // present ones: a leftover could make the new set invalid, such as an old total that is
        // smaller than a newly given part.
        std::vector<const char *> present, absent;
    } rows[] = {
        {"a new template drops every per-structure setting",
         {{"overlap-check", "none"}},
         {{"overlap-check.bitmap-directory", "on"},
          {"overlap-check.template", "all"},
          {"overlap-check.active-l1", "off"},
          {"lazy-refcounts", "on"}},
         {"overlap-check", "lazy-refcounts"},
         {"overlap-check.bitmap-directory", "overlap-check.template", "overlap-check.active-l1"}},
        {"a new l2-cache-size drops an old cache-size",
         {{"l2-cache-size", "1M"}},
         {{"cache-size", "4M"}, {"refcount-cache-size", "1M"}},
         {"l2-cache-size", "refcount-cache-size"},
         {"cache-size"}},
        {"a new cache-size drops the old parts",
         {{"cache-size", "2M"}},
         {{"l2-cache-size", "1M"}, {"refcount-cache-size", "1M"}},
         {"cache-size"},
         {"l2-cache-size", "refcount-cache-size"}},
        {"an old cache-size alone goes when nothing new names a size",
         {{"lazy-refcounts", "off"}},
         {{"cache-size", "4M"}},
         {"lazy-refcounts"},
         {"cache-size"}},
        {"per-structure settings stay without a new template",
         {{"overlap-check.active-l2", "on"}},
         {{"overlap-check", "none"}},
         {"overlap-check.active-l2", "overlap-check"},
         {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ZDict *now = dict(r.now), *old = dict(r.old);
        zcow2_join_options(now, old);
        for (const char *k : r.present) {
            EXPECT_TRUE(zdict_haskey(now, k)) << k;
        }
        for (const char *k : r.absent) {
            EXPECT_FALSE(zdict_haskey(now, k)) << k;
        }
        zobject_unref(now);
        zobject_unref(old);
    }
}

// Calls the driver's prepare, commit and abort steps one at a time, so that a test can look at the
// state between them. The block layer's own reopen does not run here, so the test supplies the
// flags and options that it would pass down.
class Zcow2Reopen : public Zcow2Options
{
  protected:
    // The byte at OFFSET of IMG, written to a file and read back by od.
    static std::string od_byte(const std::vector<uint8_t> &img, size_t offset)
    {
        std::string path = zuvo_test_tmpdir() + "/header.img";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // Copies just the first 4096 bytes, so img must be at least that long and offset must lie
        // within them.
        fwrite(img.data(), 1, 4096, f);
        fclose(f);
        // od serves as a reader of the header that shares no code with the driver. Its error
        // output is merged in, so a complaint shows up in the failed comparison instead of getting
        // lost.
        std::string cmd = "od -An -tx1 -j" + std::to_string(offset) + " -N1 '" + path + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        char out[64] = {};
        size_t n = p ? fread(out, 1, sizeof(out) - 1, p) : 0;
        if (p) {
            pclose(p);
        }
        std::string text(out, n);
        text.erase(0, text.find_first_not_of(" "));
        text.erase(text.find_last_not_of(" \n") + 1);
        return text;
    }
    static BDRVReopenState reopen_state(BlockDriverState *bs, int flags, ZDict *options)
    {
        BDRVReopenState st;
        st.bs = bs;
        st.flags = flags;
        st.options = options;
        return st;
    }
};

TEST_F(Zcow2Reopen, ToReadOnlyLeavesADirtyLazyImageClean)
{
    make(1ULL << 30);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE, dict({{"lazy-refcounts", "on"}}));
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    int ret = 0;
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    ASSERT_EQ(ret, 0);
    // The incompatible bits are an 8-byte big-endian field, so bits 0 to 7 are in its last byte,
    // at + 7. The dirty bit is bit 0, hence 01.
    ASSERT_EQ(od_byte(file("img"), ZF_INCOMPAT + 7), "01");

    ZDict *opts = dict({{"lazy-refcounts", "on"}});
    BDRVReopenState st = reopen_state(o.bs, 0, opts);
    Error *err = nullptr;
    // The cleaning has to happen in this step, while the file can still be written and a failure
    // can still refuse the reopen.
    ASSERT_EQ(zcow2_reopen_prepare(&st, nullptr, &err), 0) << take_error(err);
    // The header's dirty bit is clear on disk already, as od reads it.
    EXPECT_EQ(od_byte(file("img"), ZF_INCOMPAT + 7), "00");
    // Between prepare and the end of the reopen the driver holds no data_file pointer, because the
    // file child itself may change in that time. Commit or abort sets it again from bs->file.
    EXPECT_EQ(s->data_file, nullptr);
    zcow2_reopen_commit(&st);
    zcow2_reopen_commit_post(&st);
    EXPECT_EQ(s->data_file, o.bs->file);
    zobject_unref(opts);
    bdrv_unref(o.bs);
}

TEST_F(Zcow2Reopen, TurningLazyRefcountsOffMarksTheImageClean)
{
    make(1ULL << 30);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE, dict({{"lazy-refcounts", "on"}}));
    ASSERT_NE(o.bs, nullptr) << o.err;
    int ret = 0;
    run_co([&] { ret = zcow2_mark_dirty(o.bs); });
    ASSERT_EQ(ret, 0);
    ZDict *opts = dict({{"lazy-refcounts", "off"}});
    // The node stays read-write, so the change of lazy-refcounts alone is the reason for the
    // cleaning.
    BDRVReopenState st = reopen_state(o.bs, BDRV_OPEN_READ_WRITE, opts);
    Error *err = nullptr;
    ASSERT_EQ(zcow2_reopen_prepare(&st, nullptr, &err), 0) << take_error(err);
    EXPECT_EQ(file("img")[ZF_INCOMPAT + 7] & 1, 0);
    // Abandoning the reopen does not make the image dirty again.
    zcow2_reopen_abort(&st);
    EXPECT_EQ(file("img")[ZF_INCOMPAT + 7] & 1, 0);
    // The switch in the running state changes at commit, so after an abort the node still works
    // lazily and may mark the image dirty again when it needs to.
    EXPECT_TRUE(state(o.bs)->use_lazy_refcounts);
    zobject_unref(opts);
    bdrv_unref(o.bs);
}

TEST_F(Zcow2Reopen, AnAbortKeepsTheOldCachesAndCommitInstallsTheNew)
{
    make(1ULL << 40);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BDRVZcow2State *s = state(o.bs);
    Zcow2Cache *l2 = s->l2_table_cache, *ref = s->refcount_block_cache;

    ZDict *opts = dict({{"cache-size", "1M"}, {"overlap-check", "none"}});
    BDRVReopenState st = reopen_state(o.bs, BDRV_OPEN_READ_WRITE, opts);
    Error *err = nullptr;
    ASSERT_EQ(zcow2_reopen_prepare(&st, nullptr, &err), 0) << take_error(err);
    // prepare builds the new caches beside the old ones, which stay in use until commit.
    EXPECT_EQ(s->l2_table_cache, l2);
    EXPECT_EQ(s->data_file, nullptr);
    zcow2_reopen_abort(&st);
    EXPECT_EQ(s->l2_table_cache, l2);
    EXPECT_EQ(s->refcount_block_cache, ref);
    EXPECT_EQ(s->overlap_check, 0x17f);
    EXPECT_EQ(s->data_file, o.bs->file);
    EXPECT_EQ(st.opaque, nullptr);
    zobject_unref(opts);

    opts = dict({{"cache-size", "1M"}, {"overlap-check", "none"}});
    st = reopen_state(o.bs, BDRV_OPEN_READ_WRITE, opts);
    ASSERT_EQ(zcow2_reopen_prepare(&st, nullptr, &err), 0) << take_error(err);
    zcow2_reopen_commit(&st);
    // 1 MiB less 4 refcount blocks of 64 KiB, in slices of 4096 bytes.
    EXPECT_EQ(s->l2_table_cache->size, 192);
    EXPECT_EQ(s->overlap_check, 0);
    EXPECT_EQ(s->data_file, o.bs->file);
    zobject_unref(opts);

    // A refused set changes nothing and leaves nothing behind.
    opts = dict({{"cache-clean-interval", "600"}});
    st = reopen_state(o.bs, BDRV_OPEN_READ_WRITE, opts);
    // After a refusal neither commit nor abort is called: prepare itself has released what it set
    // up and put data_file back, as the checks below show.
    EXPECT_LT(zcow2_reopen_prepare(&st, nullptr, &err), 0);
    EXPECT_EQ(take_error(err), "cache-clean-interval not supported on this host");
    EXPECT_EQ(st.opaque, nullptr);
    EXPECT_EQ(s->data_file, o.bs->file);
    EXPECT_EQ(s->l2_table_cache->size, 192);
    zobject_unref(opts);

    // A failed flush of the old caches refuses the reopen.
    void *t = nullptr;
    // A dirty L2 slice gives the flush in prepare something to write. The slice is held from the
    // get to the put, and is marked dirty in between while the pointer is valid.
    run_co([&] { zcow2_cache_get(o.bs, s->l2_table_cache, 0x100000, &t); });
    zcow2_cache_entry_mark_dirty(s->l2_table_cache, t);
    zcow2_cache_put(s->l2_table_cache, &t);
    // Armed only now, so that the load above runs undisturbed and the error hits the flush.
    zcow2_mem().failures = {{"write", "", 1, EIO}};
    opts = dict({});
    st = reopen_state(o.bs, BDRV_OPEN_READ_WRITE, opts);
    EXPECT_EQ(zcow2_reopen_prepare(&st, nullptr, &err), -EIO);
    EXPECT_EQ(take_error(err), "Failed to flush the L2 table cache: Input/output error");
    zobject_unref(opts);
    bdrv_unref(o.bs);
}

// The block layer's reopen, with the old options kept, of a zcow2 node over
// the host file driver: the options it joins, the driver's prepare, commit
// and abort, and what reaches the file.
class Zcow2ReopenFile : public Zcow2FileTest
{
  protected:
    std::string path = tmp("reopen.zcow2");

    // compatible goes into the header as given; bit 0 turns lazy refcounts on without an option.
    void make(uint64_t size, uint64_t compatible = 0)
    {
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.compatible = compatible;
        zcow2_test_write(path, zcow2_build_image(spec));
    }
    // Options in this class is the base's type with std::string pairs, not the alias with bare
    // pointers at the head of the file, so path can go in directly. A failed open is reported here
    // and gives null, on which the callers stop with an ASSERT.
    BlockDriverState *open(const Options &extra, int flags = BDRV_OPEN_READ_WRITE)
    {
        Options all = {{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", path}};
        all.insert(all.end(), extra.begin(), extra.end());
        std::string why;
        BlockDriverState *bs = open_options(all, flags, &why);
        EXPECT_NE(bs, nullptr) << why;
        return bs;
    }
    // Returns the error text, so an empty one means success. The dict is handed over to
    // bdrv_reopen, and its third argument keeps the old options of the node, which is what puts
    // the driver's join to work.
    static std::string reopen(BlockDriverState *bs, const Options &opts)
    {
        ZDict *d = zdict_new();
        for (const auto &kv : opts) {
            zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
        }
        Error *err = nullptr;
        int ret = bdrv_reopen(bs, d, true, &err);
        EXPECT_EQ(ret < 0, err != nullptr);
        return take_error(err);
    }
    static BDRVZcow2State *state(BlockDriverState *bs)
    {
        return static_cast<BDRVZcow2State *>(bs->opaque);
    }
    // The header byte at OFFSET as od prints it.
    std::string od_byte(size_t offset)
    {
        return sh("od -An -tx1 -j" + std::to_string(offset) + " -N1 '" + path + "' | tr -d ' '");
    }
    // LEN bytes at OFFSET of the guest disk, through a backend on BS.
    static std::vector<uint8_t> guest_read(BlockDriverState *bs, int64_t offset, size_t len)
    {
        // Asks for reading alone and shares all permissions, so it can be attached to a read-only
        // node and beside other users.
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(blk_pread(blk, offset, (int64_t)len, buf.data(), (BdrvRequestFlags)0), 0);
        blk_unref(blk);
        return buf;
    }
};

TEST_F(Zcow2ReopenFile, ANewTemplateDropsTheOldPerStructureSettings)
{
    make(1ULL << 30);
    BlockDriverState *bs = open({{"overlap-check.bitmap-directory", "off"}});
    ASSERT_NE(bs, nullptr);
    // The default 0x17f without the bitmap-directory bit, 0x100.
    EXPECT_EQ(state(bs)->overlap_check, 0x07f);

    // Without a new template the old per-structure setting stays.
    ASSERT_EQ(reopen(bs, {{"pass-discard-other", "on"}}), "");
    EXPECT_EQ(state(bs)->overlap_check, 0x07f);
    EXPECT_TRUE(state(bs)->discard_passthrough[ZCOW2_DISCARD_OTHER]);

    ASSERT_EQ(reopen(bs, {{"overlap-check", "all"}}), "");
    // Had the old switch survived the join, its bit would be missing and the mask would be 0x0ff.
    EXPECT_EQ(state(bs)->overlap_check, 0x1ff);
    EXPECT_FALSE(zdict_haskey(bs->options, "overlap-check.bitmap-directory"));
    // The rest of the old options were kept.
    EXPECT_TRUE(state(bs)->discard_passthrough[ZCOW2_DISCARD_OTHER]);
    bdrv_unref(bs);
}

TEST_F(Zcow2ReopenFile, ANewL2CacheSizeAloneDropsAnOldCacheSize)
{
    make(1ULL << 40);
    BlockDriverState *bs = open({{"cache-size", "1M"}});
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(state(bs)->l2_table_cache->size, 192);
    EXPECT_EQ(state(bs)->refcount_block_cache->size, 4);

    // Kept, the old 1 MiB total would refuse an L2 cache of 2 MiB.
    ASSERT_EQ(reopen(bs, {{"l2-cache-size", "2M"}}), "");
    EXPECT_FALSE(zdict_haskey(bs->options, "cache-size"));
    // 2 MiB / 4096 gives 512 slices. With the total gone there is no remainder to share out, so
    // the refcount cache stays at 4 blocks.
    EXPECT_EQ(state(bs)->l2_table_cache->size, 512);
    EXPECT_EQ(state(bs)->l2_table_cache->table_size, 4096);
    EXPECT_EQ(state(bs)->refcount_block_cache->size, 4);

    // A new total drops the old L2 size in turn.
    ASSERT_EQ(reopen(bs, {{"cache-size", "1M"}}), "");
    // Kept, the old 2 MiB would exceed the new total of 1 MiB and the reopen would be refused.
    EXPECT_FALSE(zdict_haskey(bs->options, "l2-cache-size"));
    EXPECT_EQ(state(bs)->l2_table_cache->size, 192);
    bdrv_unref(bs);
}

TEST_F(Zcow2ReopenFile, ToReadOnlyLeavesADirtyLazyRefcountImageClean)
{
    make(64ULL << 20, 1);
    BlockDriverState *bs = open({});
    ASSERT_NE(bs, nullptr);
    ASSERT_TRUE(state(bs)->use_lazy_refcounts);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); i++) {
        // The bytes run 1, 8, 15 and so on modulo 256, so a cluster read back as zeros or shifted
        // by a few bytes would differ.
        data[i] = (uint8_t)(i * 7 + 1);
    }
    // An allocating write: the header's dirty bit goes to the disk first.
    ASSERT_EQ(blk_pwrite(blk, 3 * 65536, 65536, data.data(), (BdrvRequestFlags)0), 0);
    // The backend holds the write permission, so it has to go before the node can turn read-only.
    blk_unref(blk);
    EXPECT_EQ(od_byte(ZF_INCOMPAT + 7), "01");

    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &err), 0) << take_error(err);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    // The file node below turns read-only as well, so the header had to be cleaned before the
    // switch.
    EXPECT_TRUE(bdrv_is_read_only(bs->file->bs));
    EXPECT_EQ(od_byte(ZF_INCOMPAT + 7), "00");
    // Clean means the counts on disk are right, as the reader recounts them.
    EXPECT_TRUE(recount_clean(path));
    EXPECT_EQ(state(bs)->data_file, bs->file);
    // Read through the reopened node, so this also shows that the mapping of the newly allocated
    // cluster is still found.
    EXPECT_EQ(guest_read(bs, 3 * 65536, 65536), data);
    bdrv_unref(bs);
}

TEST_F(Zcow2ReopenFile, AnAbortedReopenKeepsTheOldCachesAndDataFile)
{
    make(1ULL << 40, 1);
    BlockDriverState *bs = open({{"cache-size", "1M"}});
    ASSERT_NE(bs, nullptr);
    BDRVZcow2State *s = state(bs);
    Zcow2Cache *l2 = s->l2_table_cache, *ref = s->refcount_block_cache;
    BdrvChild *file = bs->file;
    ASSERT_EQ(s->data_file, file);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                        BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> data(65536, 0x5a);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, data.data(), (BdrvRequestFlags)0), 0);
    blk_unref(blk);
    ASSERT_EQ(od_byte(ZF_INCOMPAT + 7), "01");

    // The zcow2 node prepares first (turning lazy refcounts off marks the
    // image clean, which an abort does not undo); its file child then
    // refuses an option it cannot change, and the reopen is abandoned.
    EXPECT_EQ(reopen(bs, {{"l2-cache-size", "2M"}, {"overlap-check", "none"},
                          {"lazy-refcounts", "off"}, {"file.locking", "off"}}),
              "Cannot change the option 'locking'");
    EXPECT_EQ(od_byte(ZF_INCOMPAT + 7), "00");
    EXPECT_EQ(s->l2_table_cache, l2);
    EXPECT_EQ(s->refcount_block_cache, ref);
    EXPECT_EQ(s->l2_table_cache->size, 192);
    EXPECT_EQ(s->overlap_check, 0x17f);
    EXPECT_TRUE(s->use_lazy_refcounts);
    EXPECT_EQ(bs->file, file);
    EXPECT_EQ(s->data_file, bs->file);
    // After the failure the node still lists its old options, not the merged set, so a later
    // reopen starts from what is really in force.
    EXPECT_TRUE(zdict_haskey(bs->options, "cache-size"));
    // The node still reads through its file.
    EXPECT_EQ(guest_read(bs, 0, 65536), data);
    bdrv_unref(bs);
}

} // namespace
