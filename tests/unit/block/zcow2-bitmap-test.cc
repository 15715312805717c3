// zcow2 persistent dirty bitmaps: crafted directory and table entries at
// open, the life of a bitmap on real files judged by the independent image
// tool (tests/functional/zcow2img.py bitmaps / recount), every flush-ended
// prefix of a store and of the in-use rewrite, the check's counting and
// repair, the information list and the size estimate.
#include "zcow2-test.h"
#include "zcow2-file-test.h"
#include "block/block-io.h"
#include "block/block-reopen.h"
#include "block/dirty-bitmap.h"
#include "util/option.h"
#include "test-util.h"

#include <fstream>
#include <sys/stat.h>

namespace
{
using zcow2_test::read_file;
using zcow2_test::write_file;

const std::string tool = std::string(ZUVO_SOURCE_DIR) + "/tests/functional/zcow2img.py";
constexpr uint32_t EXT_BITMAPS = 0x23852875;

std::string sh(const std::string &cmd)
{
    return ZuvoTestLoopDevice::run(cmd);
}

void put_be16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}

// One directory entry as the format lays it out.
struct Entry {
    uint64_t table_offset = 0; // 0: the builder's table cluster
    uint32_t table_size = 1;
    uint32_t flags = 2;
    uint8_t type = 1;
    uint8_t granularity_bits = 16;
    std::string name = "b";
    uint32_t extra = 0;
    int name_size = -1; // -1: the name's length
};

std::vector<uint8_t> encode_entry(const Entry &e, uint64_t table_offset)
{
    size_t nsize = e.name_size < 0 ? e.name.size() : (size_t)e.name_size;
    std::vector<uint8_t> d((24 + e.extra + nsize + 7) & ~(size_t)7);
    zcow2_put_be64(d, 0, e.table_offset ? e.table_offset : table_offset);
    zcow2_put_be32(d, 8, e.table_size);
    zcow2_put_be32(d, 12, e.flags);
    d[16] = e.type;
    d[17] = e.granularity_bits;
    put_be16(d, 18, (uint16_t)nsize);
    zcow2_put_be32(d, 20, e.extra);
    memcpy(d.data() + 24 + e.extra, e.name.data(), std::min(nsize, e.name.size()));
    return d;
}

class Zcow2Bitmap : public Zcow2Test
{
  public:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        char tmpl[] = "/tmp/zcow2-bitmap-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        sh("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    // An image of SIZE bytes with one directory entry E after the builder's
    // tables: the directory, then the table (TABLE, big-endian), then one
    // data cluster holding DATA.  The stored counts cover none of them.
    std::vector<uint8_t> crafted(uint64_t size, const std::vector<Entry> &entries,
                                 const std::vector<uint64_t> &table, uint32_t cluster_bits = 16,
                                 const std::vector<uint8_t> &data = {})
    {
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.cluster_bits = cluster_bits;
        spec.autoclear = 1;
        Zcow2Layout lay;
        std::vector<uint8_t> img = zcow2_build_image(spec, &lay);
        uint64_t cs = lay.cluster_size;
        uint64_t dir_off = (lay.file_size + cs - 1) / cs * cs;
        std::vector<uint8_t> directory;
        for (const Entry &e : entries) {
            auto d = encode_entry(e, dir_off + cs);
            directory.insert(directory.end(), d.begin(), d.end());
        }
        uint64_t table_off = dir_off + cs;
        data_off = table_off + cs;
        img.resize(data_off + cs);
        memcpy(img.data() + dir_off, directory.data(), std::min<size_t>(directory.size(), cs));
        for (size_t i = 0; i < table.size(); i++) {
            zcow2_put_be64(img, table_off + 8 * i, table[i]);
        }
        std::copy_n(data.begin(), std::min<size_t>(data.size(), cs), img.begin() + (long)data_off);
        // The extension follows the header (the builder ends its list at
        // the header length; nothing else is there).
        uint32_t hl = zcow2_get_be32(img, ZF_HEADER_LENGTH);
        std::vector<uint8_t> ext(32);
        zcow2_put_be32(ext, 0, EXT_BITMAPS);
        zcow2_put_be32(ext, 4, 24);
        zcow2_put_be32(ext, 8, (uint32_t)entries.size());
        zcow2_put_be64(ext, 16, directory.size());
        zcow2_put_be64(ext, 24, dir_off);
        img.insert(img.begin() + hl, ext.begin(), ext.end());
        img.erase(img.begin() + hl + 32, img.begin() + hl + 64);
        return img;
    }

    // A fresh image "img" of SIZE bytes without bitmaps.
    void fresh(uint64_t size = 64ULL << 20, uint32_t cluster_bits = 16)
    {
        Zcow2ImageSpec spec;
        spec.size = size;
        spec.cluster_bits = cluster_bits;
        file("img") = zcow2_build_image(spec);
    }

    // The tool's view of the bitmaps of "img": the autoclear bit, then per
    // bitmap "name flags granularity-bits data-clusters all-set-entries
    // set-runs".
    std::string decode(const std::string &name = "img")
    {
        write_file(dir + "/d", file(name));
        return sh("python3 " + tool + " bitmaps " + dir +
                  "/d | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                  "print(int(d[\"autoclear_bitmaps\"]), d[\"extension\"] is not None); "
                  "[print(b[\"name\"], b[\"flags\"], b[\"granularity_bits\"], "
                  "len(b[\"data_clusters\"]), b[\"all_set_entries\"], b[\"set\"]) "
                  "for b in sorted(d[\"bitmaps\"], key=lambda b: b[\"name\"])]'");
    }
    // The tool's recount of "img": empty when clean.
    std::string recount(const std::string &name = "img")
    {
        write_file(dir + "/r", file(name));
        return sh("python3 " + tool + " recount " + dir + "/r");
    }

    // The directory the bitmaps extension of IMG names.
    static bool ext_of(const std::vector<uint8_t> &img, uint64_t *off, uint64_t *size)
    {
        uint32_t hl = zcow2_get_be32(img, ZF_HEADER_LENGTH);
        for (size_t p = hl; p + 8 <= 65536;) {
            uint32_t m = zcow2_get_be32(img, p), len = zcow2_get_be32(img, p + 4);
            if (m == 0) {
                break;
            }
            if (m == EXT_BITMAPS) {
                *size = zcow2_get_be64(img, p + 16);
                *off = zcow2_get_be64(img, p + 24);
                return true;
            }
            p += 8 + ((len + 7) & ~7u);
        }
        return false;
    }

    static BdrvDirtyBitmap *add(BlockDriverState *bs, const char *name, uint32_t granularity)
    {
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, granularity, name, &error_abort);
        bdrv_dirty_bitmap_set_persistence(b, true);
        return b;
    }

    std::string dir;
    uint64_t data_off = 0;
};

// Directory and table entries at open: what loads and what is refused,
// with the message.
TEST_F(Zcow2Bitmap, EntryRules)
{
    const uint64_t mib = 1ULL << 20;
    std::string n1023(1023, 'n'), n1024(1024, 'n');
    const std::string refused = "Bitmap 'b' doesn't satisfy the constraints";
    struct Row {
        const char *what;
        uint64_t size;
        Entry e;
        std::vector<uint64_t> table;
        std::string err; // empty: loads
    } rows[] = {
        {"name of 1023 bytes", 64 * mib, {.name = n1023}, {0}, ""},
        {"name of 1024 bytes", 64 * mib, {.name = n1024}, {0},
         "Bitmap '" + n1024 + "' doesn't satisfy the constraints"},
        {"granularity bits 9", 64 * mib, {.granularity_bits = 9}, {0}, ""},
        {"granularity bits 31", 64 * mib, {.granularity_bits = 31}, {0}, ""},
        {"granularity bits 8", 64 * mib, {.granularity_bits = 8}, {0}, refused},
        {"granularity bits 32", 64 * mib, {.granularity_bits = 32}, {0}, refused},
        {"flags 4", 64 * mib, {.flags = 4}, {0}, refused},
        {"type 2", 64 * mib, {.type = 2}, {0}, refused},
        {"table size 0", 64 * mib, {.table_size = 0}, {0}, refused},
        {"table offset unaligned", 64 * mib, {.table_offset = 0x10200}, {0}, refused},
        {"extra data", 64 * mib, {.extra = 8}, {0}, "Bitmap extra data is not supported"},
        // 300 MiB at 512-byte granules need two clusters of bits.
        {"table one entry short", 300 * mib, {.granularity_bits = 9}, {0}, refused},
        {"table of two entries", 300 * mib, {.table_size = 2, .granularity_bits = 9}, {0, 0}, ""},
        {"table larger than the bits", 64 * mib, {.table_size = 2}, {0, 0},
         "Could not read bitmap 'b' from image: Invalid argument"},
        {"reserved bit of a table entry", 64 * mib, {}, {2},
         "Could not read bitmap_table table from image for bitmap 'b': Invalid argument"},
        {"all-set bit with an offset", 64 * mib, {}, {0x30001},
         "Could not read bitmap_table table from image for bitmap 'b': Invalid argument"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint64_t> table = r.table;
        file("img") = crafted(r.size, {r.e}, table);
        Zcow2Open o = open_image("img", 0);
        if (!r.err.empty()) {
            EXPECT_EQ(o.bs, nullptr);
            EXPECT_EQ(o.err, r.err);
            if (o.bs) {
                bdrv_unref(o.bs);
            }
            continue;
        }
        ASSERT_NE(o.bs, nullptr) << o.err;
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(o.bs, r.e.name.c_str());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(b), 1u << r.e.granularity_bits);
        EXPECT_TRUE(bdrv_dirty_bitmap_readonly(b));
        EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(b));
        EXPECT_EQ(bdrv_get_dirty_count(b), 0);
        bdrv_unref(o.bs);
    }
}

// Table entries: 1 without an offset sets its whole range; a data cluster
// gives its bits, least significant first; 0 leaves the range clear.
TEST_F(Zcow2Bitmap, TableEntriesLoad)
{
    const uint64_t mib = 1ULL << 20;
    // 300 MiB at 512-byte granules: cluster 0 covers the first 256 MiB.
    std::vector<uint8_t> bits(65536);
    bits[0] = 0x05;   // granules 0 and 2
    bits[100] = 0x80; // granule 807
    Zcow2Open o;
    {
        file("img") = crafted(300 * mib, {{.table_size = 2, .granularity_bits = 9}}, {0, 1});
        o = open_image("img", 0);
        ASSERT_NE(o.bs, nullptr) << o.err;
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(o.bs, "b");
        EXPECT_EQ(bdrv_get_dirty_count(b), (int64_t)(44 * mib));
        EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(b, 0, (int64_t)(300 * mib)), (int64_t)(256 * mib));
        bdrv_unref(o.bs);
    }
    {
        std::vector<uint8_t> img = crafted(300 * mib, {{.table_size = 2, .granularity_bits = 9}},
                                           {0, 0}, 16, bits);
        zcow2_put_be64(img, data_off - 65536, data_off);
        file("img") = img;
        o = open_image("img", 0);
        ASSERT_NE(o.bs, nullptr) << o.err;
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(o.bs, "b");
        EXPECT_EQ(bdrv_get_dirty_count(b), 3 * 512);
        EXPECT_TRUE(bdrv_dirty_bitmap_get(b, 0));
        EXPECT_FALSE(bdrv_dirty_bitmap_get(b, 512));
        EXPECT_TRUE(bdrv_dirty_bitmap_get(b, 2 * 512));
        EXPECT_TRUE(bdrv_dirty_bitmap_get(b, 807 * 512));
        bdrv_unref(o.bs);
    }
}

// An in-use entry over the largest disk that opens, at 512-byte granules,
// would ask for a 512 TiB bitmap: refused before anything is allocated.
TEST_F(Zcow2Bitmap, HugeInUseEntryRefused)
{
    file("img") = crafted(UINT64_C(1) << 61, {{.flags = 1, .granularity_bits = 9}}, {0}, 21);
    uint64_t before = zuvo_test_status_bytes("VmHWM");
    std::string err = open_error("img", 0);
    EXPECT_EQ(err, "Bitmap 'b' doesn't satisfy the constraints");
    EXPECT_LT(zuvo_test_status_bytes("VmHWM") - before, 64u << 20);
}

// A directory the file cannot hold is broken, whatever the header says.
TEST_F(Zcow2Bitmap, DirectoryPastTheFileIsBroken)
{
    std::vector<uint8_t> img = crafted(64ULL << 20, {{}}, {0});
    uint32_t hl = zcow2_get_be32(img, ZF_HEADER_LENGTH);
    zcow2_put_be64(img, hl + 16, 0x3fffc00);
    file("img") = img;
    EXPECT_EQ(open_error("img", 0), "Broken bitmap directory");
}

// Store at close, load at open, the in-use flag in between, judged by the
// image tool.
TEST_F(Zcow2Bitmap, LifecycleOnFile)
{
    fresh();
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    BdrvDirtyBitmap *b = add(o.bs, "backup", 65536);
    bdrv_set_dirty_bitmap(b, 5 << 20, 1 << 20);
    bdrv_set_dirty_bitmap(b, 40 << 20, 4096);
    add(o.bs, "empty", 65536);
    BdrvDirtyBitmap *off = add(o.bs, "off", 1 << 20);
    bdrv_disable_dirty_bitmap(off);
    bdrv_unref(o.bs);
    EXPECT_EQ(decode(), "1 True\n"
                        "backup 2 16 1 [] [[80, 96], [640, 641]]\n"
                        "empty 2 16 0 [] []\n"
                        "off 0 20 0 [] []");
    EXPECT_EQ(recount(), "");

    // Open read-write: loaded, and marked in use in the image at once.
    o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    b = bdrv_find_dirty_bitmap(o.bs, "backup");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(b), (1 << 20) + 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(b));
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(b));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bdrv_find_dirty_bitmap(o.bs, "off")));
    ASSERT_EQ(bdrv_flush(o.bs), 0);
    EXPECT_EQ(decode(), "1 True\n"
                        "backup 3 16 1 [] [[80, 96], [640, 641]]\n"
                        "empty 3 16 0 [] []\n"
                        "off 1 20 0 [] []");
    EXPECT_EQ(recount(), "");
    std::vector<uint8_t> in_use = file("img");
    bdrv_set_dirty_bitmap(b, 0, 512);
    bdrv_unref(o.bs);
    EXPECT_EQ(decode(), "1 True\n"
                        "backup 2 16 1 [] [[0, 1], [80, 96], [640, 641]]\n"
                        "empty 2 16 0 [] []\n"
                        "off 0 20 0 [] []");
    EXPECT_EQ(recount(), "");

    // The image as a crashed program left it: every bitmap in use.  They
    // load empty, inconsistent and disabled, are not stored, and keep
    // their flag.
    file("img") = in_use;
    o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    b = bdrv_find_dirty_bitmap(o.bs, "backup");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_inconsistent(b));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(b));
    EXPECT_EQ(bdrv_get_dirty_count(b), 0);
    bdrv_unref(o.bs);
    EXPECT_EQ(decode(), "1 True\n"
                        "backup 3 16 1 [] [[80, 96], [640, 641]]\n"
                        "empty 3 16 0 [] []\n"
                        "off 1 20 0 [] []");
    EXPECT_EQ(recount(), "");
}

// A name in the directory without the in-use flag is some other program's
// bitmap: storing over it is refused and the image keeps its directory.
TEST_F(Zcow2Bitmap, NameInDirectoryNotInUseRefusesStore)
{
    fresh();
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    add(o.bs, "a", 65536);
    Error *err = nullptr;
    int ok = zcow2_run_in_coroutine(
        [&] { return zcow2_store_persistent_dirty_bitmaps(o.bs, false, &err) ? 0 : -1; });
    ASSERT_EQ(ok, 0) << take_error(err);
    std::vector<uint8_t> stored = file("img");
    ok = zcow2_run_in_coroutine(
        [&] { return zcow2_store_persistent_dirty_bitmaps(o.bs, false, &err) ? 0 : -1; });
    EXPECT_EQ(ok, -1);
    EXPECT_EQ(take_error(err), "Bitmap 'a' already exists in the image");
    EXPECT_EQ(file("img"), stored);
    bdrv_release_dirty_bitmap(bdrv_find_dirty_bitmap(o.bs, "a"));
    bdrv_unref(o.bs);
    EXPECT_EQ(recount(), "");
}

// Removal: a missing name is no error; the last one drops the extension
// and clears the autoclear bit; a resize with a bitmap not loaded fails.
TEST_F(Zcow2Bitmap, RemoveAndResizeGuard)
{
    fresh();
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    bdrv_set_dirty_bitmap(add(o.bs, "a", 65536), 0, 65536);
    add(o.bs, "b", 65536);
    bdrv_unref(o.bs);

    o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    Error *err = nullptr;
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(o.bs, "missing", &err), 0) << take_error(err);
    // "b" leaves the node's memory but stays in the image: a resize would
    // leave it describing the old size.
    bdrv_release_dirty_bitmap(bdrv_find_dirty_bitmap(o.bs, "b"));
    int ret = 0;
    run_co([&] { ret = zcow2_co_truncate(o.bs, 128 << 20, false, PREALLOC_MODE_OFF,
                                         (BdrvRequestFlags)0, &err); });
    EXPECT_EQ(ret, -ENOTSUP);
    EXPECT_EQ(take_error(err),
              "Cannot resize zcow2 with persistent bitmaps that were not loaded into memory");
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(o.bs, "b", &err), 0) << take_error(err);
    ASSERT_EQ(bdrv_flush(o.bs), 0);
    EXPECT_EQ(decode(), "1 True\na 3 16 1 [] [[0, 1]]");
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(o.bs, "a", &err), 0) << take_error(err);
    ASSERT_EQ(bdrv_flush(o.bs), 0);
    EXPECT_EQ(decode(), "0 False");
    EXPECT_EQ(recount(), "");
    bdrv_release_dirty_bitmap(bdrv_find_dirty_bitmap(o.bs, "a"));
    bdrv_unref(o.bs);
    EXPECT_EQ(decode(), "0 False");
    EXPECT_EQ(zcow2_get_be64(file("img"), ZF_AUTOCLEAR) & 1, 0u);
    EXPECT_EQ(recount(), "");
}

// The check counts the directory, the tables and the data clusters; a
// broken table is a corruption, removed with the error repair.
TEST_F(Zcow2Bitmap, CheckCountsAndRepairs)
{
    fresh();
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    bdrv_set_dirty_bitmap(add(o.bs, "a", 65536), 0, 65536);
    bdrv_set_dirty_bitmap(add(o.bs, "b", 65536), 1 << 20, 65536);
    bdrv_unref(o.bs);

    std::string last_err;
    auto check = [&](int fix, BdrvCheckResult *res) {
        Zcow2Open c = open_image("img", BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        EXPECT_NE(c.bs, nullptr) << c.err;
        if (!c.bs) {
            return -1;
        }
        int ret = 0;
        testing::internal::CaptureStderr();
        run_co([&] { ret = bdrv_co_check(c.bs, res, (BdrvCheckMode)fix); });
        last_err = testing::internal::GetCapturedStderr();
        bdrv_unref(c.bs);
        return ret;
    };
    BdrvCheckResult res = {};
    EXPECT_EQ(check(0, &res), 0);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 0);
    EXPECT_EQ(res.check_errors, 0);

    // A reserved bit in "b"'s table.
    write_file(dir + "/t", file("img"));
    std::string toff = sh("python3 " + tool + " bitmaps " + dir +
                          "/t | python3 -c 'import json,sys; print([b[\"table_offset\"] for b in "
                          "json.load(sys.stdin)[\"bitmaps\"] if b[\"name\"] == \"b\"][0])'");
    uint64_t t = std::stoull(toff);
    zcow2_put_be64(file("img"), t, zcow2_get_be64(file("img"), t) | 2);
    res = {};
    EXPECT_LT(check(0, &res), 0);
    EXPECT_EQ(res.corruptions, 1);
    res = {};
    EXPECT_EQ(check(BDRV_FIX_ERRORS, &res), 0) << last_err;
    EXPECT_EQ(res.corruptions, 1) << last_err;
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(decode(), "1 True\na 2 16 1 [] [[0, 1]]");
    // What "b" held is now leaked; the leak repair takes it back.
    res = {};
    EXPECT_EQ(check(BDRV_FIX_LEAKS, &res), 0) << last_err;
    EXPECT_GT(res.leaks_fixed, 0);
    res = {};
    EXPECT_EQ(check(0, &res), 0) << last_err;
    EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0) << last_err;
    EXPECT_EQ(recount(), "");
}

// Every flush-ended prefix of a store (close) and of the in-use rewrite
// (open read-write) leaves the old directory, the new one, or the
// autoclear bit clear; a directory in the header always names tables and
// data that are on disk as they are meant to be.
TEST_F(Zcow2Bitmap, CrashDuringStoreAndRewrite)
{
    fresh();
    auto bytes = [](const std::vector<uint8_t> &img, uint64_t at, uint64_t n) {
        std::vector<uint8_t> v(n);
        for (uint64_t i = 0; i < n && at + i < img.size(); i++) {
            v[i] = img[at + i];
        }
        return v;
    };
    // The directory IMG names, with its tables and data clusters, as bytes.
    auto named = [&](const std::vector<uint8_t> &img) -> std::vector<uint8_t> {
        uint64_t off = 0, size = 0;
        if (!(zcow2_get_be64(img, ZF_AUTOCLEAR) & 1) || !ext_of(img, &off, &size)) {
            return {};
        }
        std::vector<uint8_t> out = bytes(img, off, size);
        for (uint64_t p = off; p < off + size;) {
            uint64_t toff = zcow2_get_be64(img, p);
            uint32_t tsize = zcow2_get_be32(img, p + 8);
            uint16_t nsize = (uint16_t)(img[p + 18] << 8 | img[p + 19]);
            auto table = bytes(img, toff, (uint64_t)tsize * 8);
            out.insert(out.end(), table.begin(), table.end());
            for (uint32_t i = 0; i < tsize; i++) {
                uint64_t d = zcow2_get_be64(table, 8 * i) & 0x00fffffffffffe00ULL;
                if (d) {
                    auto c = bytes(img, d, 65536);
                    out.insert(out.end(), c.begin(), c.end());
                }
            }
            p += (24 + nsize + 7) & ~7u;
        }
        return out;
    };

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> old_img = file("img");
        zcow2_mem().ops.clear();
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        std::string name = "bm" + std::to_string(round);
        bdrv_set_dirty_bitmap(add(o.bs, name.c_str(), 65536), (int64_t)round << 20, 65536);
        if (BdrvDirtyBitmap *prev = bdrv_find_dirty_bitmap(o.bs, "bm0")) {
            bdrv_set_dirty_bitmap(prev, (int64_t)(10 + round) << 20, 65536);
        }
        bdrv_unref(o.bs);
        std::vector<uint8_t> new_img = file("img");
        std::vector<uint8_t> old_named = named(old_img);
        std::vector<uint8_t> new_named = named(new_img);
        ASSERT_FALSE(new_named.empty());

        // Every state the in-use rewrite passes through, and the store.
        std::vector<std::vector<uint8_t>> allowed = {old_named, new_named};
        {
            std::vector<uint8_t> replay = old_img;
            for (const Zcow2MemOp &op : zcow2_mem().ops) {
                if (zcow2_test::replay_until_flush(replay, op)) {
                    std::vector<uint8_t> n = named(replay);
                    if (n.empty()) {
                        continue;
                    }
                    bool ok = false;
                    for (const auto &a : allowed) {
                        ok |= a == n;
                    }
                    if (!ok) {
                        // The old directory with its in-use flags set is
                        // the state between the rewrite and the store.
                        uint64_t off = 0, size = 0;
                        ASSERT_TRUE(ext_of(replay, &off, &size));
                        std::vector<uint8_t> flagged = old_named;
                        for (uint64_t p = 0; p < size;) {
                            flagged[p + 15] |= 1;
                            uint16_t nsize = (uint16_t)(flagged[p + 18] << 8 | flagged[p + 19]);
                            p += (24 + nsize + 7) & ~7u;
                        }
                        ok = flagged == n;
                        if (ok) {
                            allowed.push_back(flagged);
                        }
                    }
                    EXPECT_TRUE(ok) << "a directory naming unwritten tables after flush";
                }
            }
        }
        EXPECT_EQ(recount(), "");
    }
}

// Clusters of bits that follow one another in the file go in one request
// each way; one request a cluster is the reference.  At every flush of
// four store and load rounds the file is the same, and every load gives
// the bits stored, over bitmaps that end on a cluster, mid-cluster and
// mid-word, clusters clear, full, with only their first or last bit, with
// alternate words or 10 % of their bits set, and allocations that come
// out in one piece or scattered over the holes of earlier rounds.
TEST_F(Zcow2Bitmap, RunsMatchClusterByCluster)
{
    constexpr uint64_t gran = 512;
    static constexpr uint64_t per_cluster = 512 * 8; // granules a 512-byte cluster holds
    struct Shape {
        const char *what;
        uint64_t granules;
    } shapes[] = {
        {"whole clusters", 9 * per_cluster},
        {"ends mid-cluster on a word", 9 * per_cluster + 96},
        {"ends mid-word", 6 * per_cluster + 32 * 7 + 5},
        {"one cluster, mid-word", 77},
    };
    // Granule G of round R.  Rounds 0 and 2 leave some clusters clear, 0
    // more than 2: the clusters of round 2 do not fit the hole round 0's
    // leave, and come out in pieces.
    auto set_in = [](uint64_t g, uint64_t round, uint64_t granules) {
        uint64_t c = g / per_cluster, i = g % per_cluster;
        uint64_t last = std::min(per_cluster, granules - c * per_cluster) - 1;
        if ((round == 0 && c % 4 != 0) || (round == 2 && c % 3 == 1)) {
            return false;
        }
        switch ((c + round) % 5) {
        case 0:
            return true;
        case 1:
            return i == 0;
        case 2:
            return i == last;
        case 3:
            return (i / 32) % 2 == 0;
        default:
            return ((g * 0x9e3779b97f4a7c15ULL + round) >> 58) < 6;
        }
    };
    const uint64_t saved_limit = zcow2_bitmap_io_limit;
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(sh.what);
        uint64_t size = sh.granules * gran;
        // Per io limit: the file at each flush, round after round.
        std::vector<std::vector<std::vector<uint8_t>>> runs;
        for (uint64_t limit : {UINT64_C(512), UINT64_C(3 * 512), UINT64_C(1) << 20}) {
            SCOPED_TRACE(limit);
            zcow2_bitmap_io_limit = limit;
            fresh(size, 9);
            std::vector<std::vector<uint8_t>> flushed;
            for (uint64_t round = 0; round < 4; round++) {
                std::vector<uint8_t> replay = file("img");
                zcow2_mem().ops.clear();
                Zcow2Open o = open_image("img");
                ASSERT_NE(o.bs, nullptr) << o.err;
                BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(o.bs, "b");
                if (round == 0) {
                    ASSERT_EQ(b, nullptr);
                    b = add(o.bs, "b", gran);
                } else {
                    ASSERT_NE(b, nullptr);
                    int64_t count = 0;
                    for (uint64_t g = 0; g < sh.granules; g++) {
                        bool want = set_in(g, round - 1, sh.granules);
                        count += want;
                        ASSERT_EQ(bdrv_dirty_bitmap_get(b, (int64_t)(g * gran)), want) << g;
                    }
                    EXPECT_EQ(bdrv_get_dirty_count(b), count * (int64_t)gran);
                    bdrv_reset_dirty_bitmap(b, 0, (int64_t)size);
                }
                for (uint64_t g = 0; g < sh.granules; g++) {
                    if (set_in(g, round, sh.granules)) {
                        bdrv_set_dirty_bitmap(b, (int64_t)(g * gran), gran);
                    }
                }
                bdrv_unref(o.bs);
                for (const Zcow2MemOp &op : zcow2_mem().ops) {
                    if (zcow2_test::replay_until_flush(replay, op)) {
                        flushed.push_back(replay);
                    }
                }
                flushed.push_back(file("img"));
            }
            EXPECT_EQ(recount(), "");
            runs.push_back(flushed);
        }
        zcow2_bitmap_io_limit = saved_limit;
        for (size_t i = 1; i < runs.size(); i++) {
            ASSERT_EQ(runs[i].size(), runs[0].size()) << i;
            for (size_t k = 0; k < runs[0].size(); k++) {
                EXPECT_TRUE(runs[i][k] == runs[0][k]) << "limit " << i << " flush " << k;
            }
        }

        // All-set entries between data runs: the load reads around them.
        uint64_t dir_off = 0, dir_size = 0;
        ASSERT_TRUE(ext_of(file("img"), &dir_off, &dir_size));
        uint64_t toff = zcow2_get_be64(file("img"), dir_off);
        uint32_t tsize = zcow2_get_be32(file("img"), dir_off + 8);
        std::vector<bool> full(tsize);
        for (uint32_t c = 0; c < tsize; c++) {
            if (zcow2_get_be64(file("img"), toff + 8 * c) == 0) {
                zcow2_put_be64(file("img"), toff + 8 * c, 1);
                full[c] = true;
            }
        }
        for (uint64_t limit : {UINT64_C(512), UINT64_C(1) << 20}) {
            SCOPED_TRACE(limit);
            zcow2_bitmap_io_limit = limit;
            Zcow2Open o = open_image("img", 0);
            ASSERT_NE(o.bs, nullptr) << o.err;
            BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(o.bs, "b");
            ASSERT_NE(b, nullptr);
            int64_t count = 0;
            for (uint64_t g = 0; g < sh.granules; g++) {
                bool want = full[g / per_cluster] || set_in(g, 3, sh.granules);
                count += want;
                ASSERT_EQ(bdrv_dirty_bitmap_get(b, (int64_t)(g * gran)), want) << g;
            }
            EXPECT_EQ(bdrv_get_dirty_count(b), count * (int64_t)gran);
            bdrv_unref(o.bs);
        }
        zcow2_bitmap_io_limit = saved_limit;
    }
}

// Information and measurement.
TEST_F(Zcow2Bitmap, InfoAndMeasure)
{
    fresh();
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    add(o.bs, "a", 65536);
    BdrvDirtyBitmap *b = add(o.bs, "b", 1 << 20);
    bdrv_disable_dirty_bitmap(b);
    bdrv_unref(o.bs);

    o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    Error *err = nullptr;
    ImageInfoSpecific *spec = zcow2_get_specific_info(o.bs, &err);
    ASSERT_NE(spec, nullptr) << take_error(err);
    ImageInfoSpecificZCow2 *info = spec->u.zcow2.data;
    ASSERT_TRUE(info->has_bitmaps);
    std::string seen;
    for (Zcow2BitmapInfoList *l = info->bitmaps; l; l = l->next) {
        seen += std::string(l->value->name) + " " + std::to_string(l->value->granularity);
        for (Zcow2BitmapInfoFlagsList *f = l->value->flags; f; f = f->next) {
            seen += std::string(" ") + zapi_enum_lookup(&Zcow2BitmapInfoFlags_lookup, f->value);
        }
        seen += ";";
    }
    // Directory order: the node's bitmaps as they were stored, newest first.
    EXPECT_EQ(seen, "b 1048576 in-use;a 65536 in-use auto;");
    zapi_free_ImageInfoSpecific(spec);
    bdrv_unref(o.bs);

    // A 1 TiB source with one bitmap at 64 KiB granules: 2 MiB of bits in
    // 32 clusters, a table of 256 bytes and a directory entry, each in
    // whole clusters.
    Zcow2ImageSpec big;
    big.size = 1ULL << 40;
    file("src") = zcow2_build_image(big);
    o = open_image("src");
    ASSERT_NE(o.bs, nullptr) << o.err;
    add(o.bs, "backup", 65536);
    ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
    BlockMeasureInfo *mi = zcow2_measure(opts, o.bs, &err);
    zuvo_opts_del(opts);
    ASSERT_NE(mi, nullptr) << take_error(err);
    EXPECT_TRUE(mi->has_bitmaps);
    EXPECT_EQ(mi->bitmaps, (2 << 20) + 65536 + 65536);
    zapi_free_BlockMeasureInfo(mi);
    bdrv_release_dirty_bitmap(bdrv_find_dirty_bitmap(o.bs, "backup"));
    bdrv_unref(o.bs);
}

// Read-only on a host file: nothing written (the file's hash unchanged),
// read-only bitmaps; the switch to read-write sets the in-use flags, the
// switch back stores and clears them.
class Zcow2BitmapFile : public Zcow2FileTest
{
  protected:
    std::string path = tmp("bitmaps.zcow2");
    BlockDriverState *open(int flags)
    {
        std::string why;
        BlockDriverState *bs = open_options(
            {{"driver", "zcow2"}, {"file.driver", "file"}, {"file.filename", path}}, flags, &why);
        EXPECT_NE(bs, nullptr) << why;
        return bs;
    }
    std::string decode()
    {
        return sh(zcow2img + "bitmaps " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                  "[print(b[\"name\"], b[\"flags\"], b[\"set\"]) for b in d[\"bitmaps\"]]'");
    }
    std::string sha() { return sh("sha256sum < '" + path + "'"); }
};

TEST_F(Zcow2BitmapFile, ReadOnlyOpenAndReopen)
{
    Zcow2ImageSpec spec;
    zcow2_test_write(path, zcow2_build_image(spec));
    BlockDriverState *bs = open(BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BdrvDirtyBitmap *a = bdrv_create_dirty_bitmap(bs, 65536, "a", &error_abort);
    bdrv_dirty_bitmap_set_persistence(a, true);
    bdrv_set_dirty_bitmap(a, 0, 65536);
    bdrv_unref(bs);
    EXPECT_EQ(decode(), "a 2 [[0, 1]]");
    std::string before = sha();

    bs = open(0);
    ASSERT_NE(bs, nullptr);
    a = bdrv_find_dirty_bitmap(bs, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_EQ(bdrv_get_dirty_count(a), 65536);
    bdrv_unref(bs);
    EXPECT_EQ(sha(), before);

    bs = open(0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(sha(), before);
    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &err), 0) << take_error(err);
    a = bdrv_find_dirty_bitmap(bs, "a");
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_EQ(decode(), "a 3 [[0, 1]]");
    bdrv_set_dirty_bitmap(a, 65536, 65536);
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &err), 0) << take_error(err);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_EQ(decode(), "a 2 [[0, 2]]");
    bdrv_unref(bs);
    EXPECT_EQ(sh(zcow2img + "recount " + path + " && echo clean"), "clean");
}

} // namespace
