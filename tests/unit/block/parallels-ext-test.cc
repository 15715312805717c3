// The Parallels format extension and its persistent dirty bitmaps over real
// host files: crafted extension clusters refused or dropped, bitmaps loaded
// from images of the independent writer (tests/functional/parallelsimg.py),
// bitmaps stored at close and read back bit for bit, by this driver and by
// the independent reader, the inconsistent mark after an unclean close, the
// reuse of the clusters they were stored in, the fit test and removal.
#include "parallels-test.h"

#include "backends/iothread.h"
#include "block/dirty-bitmap.h"
#include "block/block-reopen.h"
#include "util/uuid.h"
#include "zapi/zapi-types-block-core.h"

#include <atomic>
#include <unistd.h>

namespace
{

constexpr int64_t K64 = 65536;
constexpr uint64_t EXT_MAGIC = 0xAB234CEF23DCEA87ULL;
constexpr uint64_t BITMAP_MAGIC = 0x20385FAE252CB34AULL;
const char *const ID_A = "6e4ba2a8-8f0e-4a0b-9b2d-0c1ab2f84d11";
const char *const ID_B = "0b0c54e4-1d7e-4b57-8a8f-3bb1c2a9e6f0";
const char *const ID_C = "9d1e2f30-4a5b-4c6d-8e7f-a0b1c2d3e4f5";

void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

struct Feature {
    uint64_t magic;
    std::vector<uint8_t> data;
    uint64_t flags = 0;
    int64_t data_size = -1; // -1: the data's length
};

// A bitmap feature's data: size in sectors, UUID, granularity in sectors,
// L1 size and the L1 table.
std::vector<uint8_t> bitmap_data(uint64_t sectors, const char *id, uint32_t granularity,
                                 uint32_t l1_size, const std::vector<uint64_t> &l1)
{
    std::vector<uint8_t> d(32 + 8 * l1.size());
    put_le(d, 0, sectors, 8);
    ZuvoUUID u;
    EXPECT_EQ(zuvo_uuid_parse(id, &u), 0);
    memcpy(d.data() + 8, &u, 16);
    put_le(d, 24, granularity, 4);
    put_le(d, 28, l1_size, 4);
    for (size_t i = 0; i < l1.size(); i++) {
        put_le(d, 32 + 8 * i, l1[i], 8);
    }
    return d;
}

Feature bitmap_feature(uint64_t sectors, const char *id, uint32_t granularity,
                       const std::vector<uint64_t> &l1)
{
    return {BITMAP_MAGIC, bitmap_data(sectors, id, granularity, (uint32_t)l1.size(), l1)};
}

// An extension cluster of CLUSTER bytes holding FEATURES, closed by a
// zero record when CLOSE; the digest is computed unless BAD_SUM.
std::vector<uint8_t> extension(uint32_t cluster, const std::vector<Feature> &features,
                               bool close = true, bool bad_sum = false, uint64_t magic = EXT_MAGIC)
{
    std::vector<uint8_t> c(cluster);
    put_le(c, 0, magic, 8);
    size_t pos = 24;
    for (const Feature &f : features) {
        put_le(c, pos, f.magic, 8);
        put_le(c, pos + 8, f.flags, 8);
        put_le(c, pos + 16, f.data_size < 0 ? f.data.size() : (uint64_t)f.data_size, 4);
        std::copy(f.data.begin(), f.data.end(), c.begin() + (long)pos + 24);
        pos += 24 + (f.data.size() + 7) / 8 * 8;
    }
    if (!close) {
        // Nothing but the last record: one whose data runs to 16 bytes
        // before the end of the cluster.
        size_t left = cluster - pos - 24 - 16;
        std::vector<uint8_t> d = bitmap_data(8192, ID_C, 128, 1, {0});
        d.resize(left);
        put_le(c, pos, BITMAP_MAGIC, 8);
        put_le(c, pos + 16, left, 4);
        std::copy(d.begin(), d.end(), c.begin() + (long)pos + 24);
    }
    GChecksum *sum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(sum, c.data() + 24, cluster - 24);
    gsize len = 16;
    g_checksum_get_digest(sum, c.data() + 8, &len);
    g_checksum_free(sum);
    if (bad_sum) {
        c[8] ^= 1;
    }
    return c;
}

// The default image (4 MiB in 64 KiB clusters, data from sector 128) with
// EXT as its extension at sector 128 and the clusters of DATA behind it
// from sector 256.
std::vector<uint8_t> image_with(const std::vector<uint8_t> &ext,
                                const std::vector<std::vector<uint8_t>> &data = {},
                                uint32_t inuse = 0)
{
    PrlFields f;
    f.ext_off = 128;
    f.inuse = inuse;
    f.file_size = (size_t)(2 + data.size()) * K64;
    std::vector<uint8_t> b = prl_image_of(f);
    std::copy(ext.begin(), ext.end(), b.begin() + K64);
    for (size_t i = 0; i < data.size(); i++) {
        std::copy(data[i].begin(), data[i].end(), b.begin() + (long)(2 + i) * K64);
    }
    return b;
}

class ParallelsExtTest : public ParallelsTest
{
  protected:
    // NAME GRANULARITY[ inconsistent] for each persistent bitmap of BS.
    static std::string bitmap_list(BlockDriverState *bs)
    {
        std::vector<std::string> all;
        ImageInfoSpecific *spec = bdrv_get_specific_info(bs, &error_abort);
        EXPECT_EQ(spec->type, IMAGE_INFO_SPECIFIC_KIND_PARALLELS);
        for (ParallelsBitmapInfoList *l = spec->u.parallels.data->bitmaps; l; l = l->next) {
            all.push_back(
                std::string(l->value->name) + " " + std::to_string(l->value->granularity) +
                (l->value->has_inconsistent && l->value->inconsistent ? " inconsistent" : ""));
        }
        zapi_free_ImageInfoSpecific(spec);
        // Sorted by name: the node's order is the reverse of creation.
        std::sort(all.begin(), all.end());
        std::string out;
        for (const std::string &e : all) {
            out += (out.empty() ? "" : "; ") + e;
        }
        return out;
    }
    // The [first, end) runs of set granules of BITMAP, as the reader prints them.
    static std::string runs(BdrvDirtyBitmap *bitmap)
    {
        std::string out = "[";
        int64_t size = bdrv_dirty_bitmap_size(bitmap);
        int64_t g = bdrv_dirty_bitmap_granularity(bitmap);
        int64_t at = 0;
        while (at < size && (at = bdrv_dirty_bitmap_next_dirty(bitmap, at, size - at)) >= 0) {
            int64_t end = bdrv_dirty_bitmap_next_zero(bitmap, at, size - at);
            end = end < 0 ? size : end;
            out += std::string(out.size() > 1 ? ", " : "") + "[" + std::to_string(at / g) + ", " +
                   std::to_string((end + g - 1) / g) + "]";
            at = end;
        }
        return out + "]";
    }
    static BdrvDirtyBitmap *persistent(BlockDriverState *bs, const char *name, uint32_t g)
    {
        BdrvDirtyBitmap *b = bdrv_create_dirty_bitmap(bs, g, name, &error_abort);
        bdrv_dirty_bitmap_set_persistence(b, true);
        return b;
    }
    static std::string sha(BdrvDirtyBitmap *b)
    {
        char *s = bdrv_dirty_bitmap_sha256(b, &error_abort);
        std::string r = s;
        g_free(s);
        return r;
    }
    static void copy_file(const std::string &from, const std::string &to)
    {
        zcow2_test_write(to, read_bytes(from));
    }
    static std::string reader_bitmaps(const std::string &img, std::string expr)
    {
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(parallelsimg + "bitmaps " + img +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
};

// Crafted extension clusters: the ones that are no extension are dropped
// with a warning and the image opens without bitmaps; the others fail a
// clean image's open with their message, and are dropped from an image
// that was not closed cleanly.
TEST_F(ParallelsExtTest, CraftedExtensions)
{
    const uint32_t C = (uint32_t)K64;
    auto bm = [](std::vector<uint64_t> l1, uint64_t sectors = 8192, uint32_t g = 128,
                 const char *id = ID_A) { return bitmap_feature(sectors, id, g, l1); };
    auto with_size = [](Feature f, int64_t size) {
        f.data_size = size;
        return f;
    };
    auto with_l1_size = [](Feature f, uint32_t n) {
        put_le(f.data, 28, n, 4);
        return f;
    };
    Feature flagged = bm({0});
    flagged.flags = 1;
    struct Row {
        const char *what;
        std::vector<uint8_t> ext;
        std::string error;
        bool not_one = false; // no extension: dropped, the image opens
    } rows[] = {
        {"magic", extension(C, {}, true, false, EXT_MAGIC + 1),
         "Wrong parallels Format Extension magic: 0xab234cef23dcea88, expected: "
         "0xab234cef23dcea87",
         true},
        {"checksum", extension(C, {bm({0})}, true, true),
         "Wrong checksum in Format Extension header. Format extension is corrupted.", true},
        {"no closing record", extension(C, {}, false),
         "Can not read feature header, as remaining bytes (16) in Format Extension is less "
         "than Feature header size (24)"},
        {"flags", extension(C, {flagged}), "Flags for extension feature are unsupported"},
        {"data past the cluster", extension(C, {with_size(bm({0}), C - 48 + 1)}),
         "Feature data_size exceedes Format Extension cluster"},
        {"data to the end", extension(C, {with_size(bm({0}), C - 48)}),
         "Can not read feature header, as remaining bytes (0)"},
        {"unknown feature", extension(C, {Feature{0x1234, {}}}), "Unknown feature: 0x1234"},
        {"small bitmap feature", extension(C, {with_size(bm({}), 31)}),
         "Too small Bitmap Feature area in Parallels Format Extension: 31 bytes, expected at "
         "least 32 bytes"},
        {"size", extension(C, {bm({0}, 8191)}),
         "Bitmap size (in sectors) 8191 differs from disk size in sectors 8192"},
        {"granularity 0", extension(C, {bm({0}, 8192, 0)}),
         "Invalid bitmap granularity 0, expected a power of two of at least 512 bytes"},
        {"granularity 3", extension(C, {bm({0}, 8192, 3)}), "Invalid bitmap granularity 1536"},
        {"granularity 2^23", extension(C, {bm({0}, 8192, 1u << 23)}),
         "Invalid bitmap granularity 0"},
        {"l1 past the data", extension(C, {with_l1_size(bm({0}), 2)}),
         "Bitmaps feature corrupted: l1 table exceeds extension data_size"},
        {"l1 size", extension(C, {bm({0, 0})}),
         "Bitmap table size 2 does not correspond to bitmap size and cluster size. Expected 1"},
        {"l1 size 0", extension(C, {bm({})}),
         "Bitmap table size 0 does not correspond to bitmap size and cluster size. Expected 1"},
        {"entry out of range", extension(C, {bm({1ULL << 54})}),
         "Bitmap L1 entry 0 is out of range"},
        {"entry in the header", extension(C, {bm({2})}),
         "Bitmap L1 entry 0 points before the data area of the image"},
        {"entry past the file", extension(C, {bm({257})}),
         "Bitmap L1 entry 0 points outside the image file"},
        {"same bitmap twice", extension(C, {bm({0}), bm({1})}),
         "Bitmap already exists: " + std::string(ID_A)},
        {"second bitmap bad", extension(C, {bm({1}, 8192, 128, ID_B), bm({0}, 1)}),
         "Bitmap size (in sectors) 1 differs"},
    };
    for (const Row &r : rows) {
        for (uint32_t inuse : {0u, PARALLELS_INUSE}) {
            for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
                std::string img = tmp("ext.hdd");
                zcow2_test_write(img, image_with(r.ext, {}, inuse));
                std::string why;
                testing::internal::CaptureStderr();
                BlockDriverState *bs = open_options(on_file(img), flags, &why);
                std::string said = testing::internal::GetCapturedStderr();
                bool fails = !r.not_one && !inuse;
                std::string where = std::string(r.what) + " inuse " + std::to_string(inuse) +
                                    " flags " + std::to_string(flags) + ": " + why;
                EXPECT_EQ(bs == nullptr, fails) << where;
                if (fails) {
                    EXPECT_EQ(why.rfind(r.error, 0), 0u) << where;
                } else {
                    std::string warning =
                        std::string(r.not_one ? "which does not look like one: "
                                              : "which was not closed correctly: ") +
                        r.error;
                    EXPECT_NE(said.find("warning: Dropping the Format Extension of node '"),
                              std::string::npos)
                        << where << said;
                    EXPECT_NE(said.find(warning), std::string::npos) << where << said;
                }
                if (bs) {
                    // Nothing of a refused extension is kept.
                    EXPECT_EQ(bdrv_dirty_bitmap_first(bs), nullptr) << where;
                    bdrv_unref(bs);
                }
            }
        }
    }
}

// Bitmaps of a crafted extension and of the independent writer's images
// load with their bits: all clear, all set, and bits from data clusters;
// read-only on a read-only node.
TEST_F(ParallelsExtTest, BitmapsLoad)
{
    std::vector<uint8_t> bits(K64);
    bits[0] = 0x81;
    bits[7] = 0x40;
    std::string img = tmp("load.hdd");
    zcow2_test_write(img,
                     image_with(extension((uint32_t)K64, {bitmap_feature(8192, ID_A, 128, {0}),
                                                          bitmap_feature(8192, ID_B, 128, {1}),
                                                          bitmap_feature(8192, ID_C, 1, {256})}),
                                {bits}));
    for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
        BlockDriverState *bs = open_options(on_file(img), flags);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bitmap_list(bs),
                  std::string(ID_B) + " 65536; " + ID_A + " 65536; " + ID_C + " 512");
        EXPECT_EQ(runs(bdrv_find_dirty_bitmap(bs, ID_A)), "[]");
        EXPECT_EQ(runs(bdrv_find_dirty_bitmap(bs, ID_B)), "[[0, 64]]");
        EXPECT_EQ(runs(bdrv_find_dirty_bitmap(bs, ID_C)), "[[0, 1], [7, 8], [62, 63]]");
        EXPECT_EQ(bdrv_dirty_bitmap_readonly(bdrv_find_dirty_bitmap(bs, ID_C)), flags == 0);
        bdrv_unref(bs);
    }

    // The writer's images: a bitmap in two chunks of 512-byte clusters,
    // one mixed and one all set, and one in 64 KiB granules.
    std::vector<uint8_t> raw = random_bytes(4 * MiB, 11);
    std::fill(raw.begin() + MiB, raw.begin() + 2 * MiB, 0);
    std::string spec_a = std::string("bitmap=") + ID_A + ":512:0-10,100-101,4096-8192";
    std::string spec_b = std::string("bitmap=") + ID_B + ":65536:3-5";
    for (const char *cluster : {"cluster=512", "cluster=65536"}) {
        std::string w = tmp("writer.hdd");
        write_image(raw, w, std::string(cluster) + " " + spec_a + " " + spec_b);
        BlockBackend *blk = open_prl(w, nullptr, 0);
        ASSERT_NE(blk, nullptr) << cluster;
        BlockDriverState *bs = blk_bs(blk);
        EXPECT_EQ(bitmap_list(bs), std::string(ID_B) + " 65536; " + ID_A + " 512") << cluster;
        EXPECT_EQ(runs(bdrv_find_dirty_bitmap(bs, ID_A)), "[[0, 10], [100, 101], [4096, 8192]]")
            << cluster;
        EXPECT_EQ(runs(bdrv_find_dirty_bitmap(bs, ID_B)), "[[3, 5]]") << cluster;
        EXPECT_TRUE(read_all(blk) == raw) << cluster;
        blk_unref(blk);
    }
}

// The node's bitmaps, in its own order.
std::vector<std::string> node_order(BlockDriverState *bs)
{
    std::vector<std::string> names;
    BdrvDirtyBitmap *b;
    FOR_EACH_DIRTY_BITMAP(bs, b)
    {
        names.push_back(bdrv_dirty_bitmap_name(b));
    }
    return names;
}

// Open and close as often as one likes: the image keeps its bitmaps in its
// order, and every open lists them in the same order, both for an image of
// the independent writer and for bitmaps made on the node.
TEST_F(ParallelsExtTest, BitmapsKeepTheirOrder)
{
    std::string img = tmp("order.hdd");
    const std::string file_order = "[b['name'] for b in d]";
    const std::string abc = std::string("['") + ID_A + "', '" + ID_B + "', '" + ID_C + "']";
    zcow2_test_write(img,
                     image_with(extension((uint32_t)K64, {bitmap_feature(8192, ID_A, 128, {0}),
                                                          bitmap_feature(8192, ID_B, 128, {1}),
                                                          bitmap_feature(8192, ID_C, 1, {0})})));
    ASSERT_EQ(reader_bitmaps(img, file_order), abc);
    std::vector<std::string> first;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        BlockBackend *blk = open_prl(img);
        ASSERT_NE(blk, nullptr);
        std::vector<std::string> order = node_order(blk_bs(blk));
        ASSERT_EQ(order.size(), 3u);
        if (round == 0) {
            first = order;
        }
        EXPECT_EQ(order, first);
        blk_unref(blk);
        EXPECT_EQ(reader_bitmaps(img, file_order), abc);
    }

    std::string made = tmp("made.hdd");
    ASSERT_EQ(create(made, {{"size", std::to_string(4 * MiB)}, {"cluster-size", "65536"}}), "");
    BlockBackend *blk = open_prl(made);
    ASSERT_NE(blk, nullptr);
    for (const char *id : {ID_C, ID_A, ID_B}) {
        persistent(blk_bs(blk), id, 65536);
    }
    std::vector<std::string> made_order = node_order(blk_bs(blk));
    blk_unref(blk);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(reader_bitmaps(made, file_order),
                  std::string("['") + ID_C + "', '" + ID_A + "', '" + ID_B + "']");
        blk = open_prl(made);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(node_order(blk_bs(blk)), made_order);
        blk_unref(blk);
    }
}

// A read-only node's bitmaps are read-only; reopened read-write the node
// takes writes again, its bitmaps record them, and the image is marked in
// use until it is closed, where the bitmaps are stored with the new bits.
// Reopened read-only again, the bitmaps are stored and read-only.
TEST_F(ParallelsExtTest, ReadWriteReopenMakesBitmapsWritable)
{
    std::string img = tmp("reopen.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 * MiB)}, {"cluster-size", "65536"}}), "");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    bdrv_set_dirty_bitmap(persistent(blk_bs(blk), ID_A, 65536), 0, K64);
    blk_unref(blk);

    BlockDriverState *bs = open_options(on_file(img), 0);
    ASSERT_NE(bs, nullptr);
    BdrvDirtyBitmap *a = bdrv_find_dirty_bitmap(bs, ID_A);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(a));
    Error *err = nullptr;
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &err), 0) << take_error(err);
    EXPECT_FALSE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_EQ(info(img, "d['inuse']"), std::to_string(PARALLELS_INUSE));
    blk =
        blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> d = random_bytes(K64, 3);
    EXPECT_EQ(blk_pwrite(blk, 5 * K64, K64, d.data(), 0), 0);
    EXPECT_EQ(runs(a), "[[0, 1], [5, 6]]");
    blk_unref(blk);

    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &err), 0) << take_error(err);
    EXPECT_TRUE(bdrv_dirty_bitmap_readonly(a));
    EXPECT_EQ(info(img, "d['inuse']"), "0");
    EXPECT_EQ(reader_bitmaps(img, "d[0]['set']"), "[[0, 1], [5, 6]]");
    bdrv_unref(bs);

    blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    a = bdrv_find_dirty_bitmap(blk_bs(blk), ID_A);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_inconsistent(a));
    EXPECT_EQ(runs(a), "[[0, 1], [5, 6]]");
    std::vector<uint8_t> got(K64);
    EXPECT_EQ(blk_pread(blk, 5 * K64, K64, got.data(), 0), 0);
    EXPECT_TRUE(got == d);
    blk_unref(blk);
    BdrvCheckResult res = {};
    blk = open_prl(img, nullptr, 0);
    res = check(blk, 0);
    EXPECT_EQ(res.corruptions + res.leaks, 0);
    blk_unref(blk);
}

// Bitmaps stored at close are read back bit for bit by the driver and by
// the independent reader; chunks without a set bit get L1 entries of 0,
// full ones entries of 1, the rest data clusters; the clusters are free
// space again, and the file keeps them.
TEST_F(ParallelsExtTest, StoredBitmapsReadBack)
{
    std::string img = tmp("rt.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(64 * MiB)}, {"cluster-size", "4096"}}), "");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    std::vector<uint8_t> piece = random_bytes(8192, 5);
    ASSERT_EQ(blk_pwrite(blk, 40 * MiB, 8192, piece.data(), 0), 0);
    // 4 chunks of 32768 granules (16 MiB each).
    BdrvDirtyBitmap *a = persistent(bs, ID_A, 512);
    bdrv_set_dirty_bitmap(a, 16 * MiB, 16 * MiB);
    bdrv_set_dirty_bitmap(a, 32 * MiB + 512 * 5, 512 * 3);
    bdrv_set_dirty_bitmap(a, 64 * MiB - 512, 512);
    BdrvDirtyBitmap *b = persistent(bs, ID_B, 65536);
    bdrv_set_dirty_bitmap(b, 0, 65536 * 7);
    persistent(bs, ID_C, 1 << 20); // empty
    BdrvDirtyBitmap *temp = bdrv_create_dirty_bitmap(bs, 65536, "not-stored", &error_abort);
    bdrv_set_dirty_bitmap(temp, 0, 65536);
    std::string sha_a = sha(a), sha_b = sha(b);
    std::string runs_a = runs(a), runs_b = runs(b);
    blk_unref(blk);

    // Sorted by name: B, A, C.
    const std::string by_name = "sorted(d, key=lambda b: b['name'])";
    EXPECT_EQ(
        reader_bitmaps(img, "[(b['name'], b['granularity'], b['set']) for b in " + by_name + "]"),
        std::string("[('") + ID_B + "', 65536, " + runs_b + "), ('" + ID_A + "', 512, " + runs_a +
            "), ('" + ID_C + "', 1048576, [])]");
    EXPECT_EQ(
        reader_bitmaps(img, "[[e if e < 2 else 's' for e in b['l1']] for b in " + by_name + "]"),
        "[['s'], [0, 1, 's', 's'], [0]]");
    // Bitmap clusters and the extension lie behind the data and are kept.
    std::string last = reader_bitmaps(img, "max(sum((b['l1'] for b in d), []))");
    EXPECT_LT(std::stoll(info(img, "d['data_off']")), std::stoll(last));
    EXPECT_GE(std::stoll(info(img, "d['file_size']")),
              (std::stoll(info(img, "d['ext_off']")) + 8) * 512);

    for (int flags : {(int)BDRV_OPEN_READ_WRITE, 0}) {
        blk = open_prl(img, nullptr, flags);
        ASSERT_NE(blk, nullptr);
        bs = blk_bs(blk);
        EXPECT_EQ(bitmap_list(bs),
                  std::string(ID_B) + " 65536; " + ID_A + " 512; " + ID_C + " 1048576");
        EXPECT_EQ(sha(bdrv_find_dirty_bitmap(bs, ID_A)), sha_a);
        EXPECT_EQ(sha(bdrv_find_dirty_bitmap(bs, ID_B)), sha_b);
        EXPECT_EQ(bdrv_get_dirty_count(bdrv_find_dirty_bitmap(bs, ID_C)), 0);
        EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "not-stored"), nullptr);
        std::vector<uint8_t> got(8192);
        ASSERT_EQ(blk_pread(blk, 40 * MiB, 8192, got.data(), 0), 0);
        EXPECT_TRUE(got == piece);
        blk_unref(blk);
    }
    BdrvCheckResult res = {};
    blk = open_prl(img, nullptr, 0);
    res = check(blk, 0);
    EXPECT_EQ(res.corruptions + res.leaks, 0);
    blk_unref(blk);
}

// After an unclean close the loaded bitmaps are inconsistent, listed as
// such, and dropped at the next close. Their clusters were free space
// while the image was open: a guest write reuses them, and a bitmap is
// then never taken from them as valid.
TEST_F(ParallelsExtTest, UncleanCloseAndReusedClusters)
{
    std::string img = tmp("u.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 * MiB)}, {"cluster-size", "65536"}}), "");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> first = random_bytes(K64, 1);
    ASSERT_EQ(blk_pwrite(blk, 0, K64, first.data(), 0), 0);
    BdrvDirtyBitmap *a = persistent(blk_bs(blk), ID_A, 512);
    bdrv_set_dirty_bitmap(a, 512 * 3, 512 * 100); // a mixed chunk: a data cluster
    blk_unref(blk);
    std::string data_sector = reader_bitmaps(img, "d[0]['l1'][0]");
    std::string ext_sector = info(img, "d['ext_off']");
    // Data at 128, the bitmap's cluster and the extension behind it.
    EXPECT_EQ(data_sector + " " + ext_sector, "256 384");

    struct Case {
        const char *what;
        int writes;         // clusters written while open
        std::string listed; // the bitmaps found after the crash
    } cases[] = {
        {"nothing written", 0, std::string(ID_A) + " 512 inconsistent"},
        // The bitmap's cluster now holds guest data: the bitmap is only
        // ever seen inconsistent.
        {"bitmap cluster reused", 1, std::string(ID_A) + " 512 inconsistent"},
        // The extension cluster too: it is no extension any more.
        {"extension reused", 2, ""},
    };
    for (const Case &c : cases) {
        std::string work = tmp("work.hdd");
        std::string crashed = tmp("crashed.hdd");
        copy_file(img, work);
        blk = open_prl(work);
        ASSERT_NE(blk, nullptr) << c.what;
        EXPECT_EQ(bitmap_list(blk_bs(blk)), std::string(ID_A) + " 512") << c.what;
        std::vector<uint8_t> want = first;
        want.resize(4 * MiB);
        for (int i = 0; i < c.writes; i++) {
            std::vector<uint8_t> d = random_bytes(K64, 20 + i);
            ASSERT_EQ(blk_pwrite(blk, (1 + i) * K64, K64, d.data(), 0), 0);
            std::copy(d.begin(), d.end(), want.begin() + (1 + i) * K64);
        }
        ASSERT_EQ(blk_flush(blk), 0);
        if (c.writes) {
            EXPECT_EQ(info(work, "d['bat'][1] * 128"), data_sector) << c.what;
        }
        // The file as a crash leaves it: in use, the old extension named.
        copy_file(work, crashed);
        blk_unref(blk);
        EXPECT_EQ(info(crashed, "d['inuse']"), std::to_string(PARALLELS_INUSE)) << c.what;

        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            std::string again = tmp("again.hdd");
            copy_file(crashed, again);
            blk = open_prl(again, nullptr, flags);
            ASSERT_NE(blk, nullptr) << c.what;
            EXPECT_EQ(bitmap_list(blk_bs(blk)), c.listed) << c.what << " " << flags;
            BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(blk_bs(blk), ID_A);
            if (b) {
                EXPECT_TRUE(bdrv_dirty_bitmap_inconsistent(b));
                EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(b));
            }
            EXPECT_TRUE(read_all(blk) == want) << c.what;
            blk_unref(blk);
            if (flags) {
                // Dropped at the close: no extension is left.
                EXPECT_EQ(info(again, "d['ext_off'], d['inuse']"), "0 0") << c.what;
                blk = open_prl(again, nullptr, 0);
                ASSERT_NE(blk, nullptr);
                EXPECT_EQ(bitmap_list(blk_bs(blk)), "");
                blk_unref(blk);
            }
        }
    }
}

// Whether a new bitmap fits, the names this format can store, the
// bitmaps that do not fit at close while the others are still stored,
// and removal.
TEST_F(ParallelsExtTest, FitStoreAndRemove)
{
    // 512-byte clusters: 488 bytes of extension, 72 bytes per bitmap of a
    // 4 MiB disk at 512-byte granularity.
    std::string img = tmp("fit.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 * MiB)}, {"cluster-size", "512"}}), "");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    BlockDriverState *bs = blk_bs(blk);
    char ids[7][UUID_STR_LEN];
    for (int i = 0; i < 7; i++) {
        snprintf(ids[i], sizeof(ids[i]), "00000000-0000-4000-8000-00000000000%d", i);
    }
    auto fits = [&](const char *name, uint32_t g) {
        Error *err = nullptr;
        bool ok = bdrv_can_store_new_dirty_bitmap(bs, name, g, &err);
        std::string why = take_error(err);
        EXPECT_EQ(ok, why.empty()) << why;
        return why;
    };
    EXPECT_EQ(fits("backup-1", 512),
              "Bitmap name must be a UUID to be stored in a parallels image: backup-1");
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(fits(ids[i], 512), "") << i;
        BdrvDirtyBitmap *b = persistent(bs, ids[i], 512);
        bdrv_set_dirty_bitmap(b, (int64_t)i * 512 * 700, 512 * (i + 1));
    }
    EXPECT_EQ(fits(ids[0], 512), std::string("Bitmap already exists: ") + ids[0]);
    EXPECT_EQ(fits(ids[6], 512),
              std::string("Bitmap ") + ids[6] +
                  " with granularity 512 does not fit into the Format Extension cluster: every "
                  "bitmap of the image would need 528 bytes of it, 488 are available");
    // Made persistent past the test: one of the seven cannot be stored
    // (the last created: the image holds them oldest first), the others
    // are.
    BdrvDirtyBitmap *last = persistent(bs, ids[6], 512);
    bdrv_set_dirty_bitmap(last, 512 * 4000, 512 * 9);
    std::vector<std::string> digests;
    for (int i = 0; i < 7; i++) {
        digests.push_back(sha(bdrv_find_dirty_bitmap(bs, ids[i])));
    }
    blk_unref(blk);
    EXPECT_EQ(reader_bitmaps(img, "len(d), sorted(b['name'][-1] for b in d)"),
              "6 ['0', '1', '2', '3', '4', '5']");

    blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    bs = blk_bs(blk);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, ids[6]), nullptr);
    for (int i = 0; i < 6; i++) {
        BdrvDirtyBitmap *b = bdrv_find_dirty_bitmap(bs, ids[i]);
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(sha(b), digests[i]) << i;
    }
    // Removal rewrites the extension at once without the bitmap.
    Error *err = nullptr;
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, ids[2], &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(reader_bitmaps(img, "sorted(b['name'][-1] for b in d)"), "['0', '1', '3', '4', '5']");
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistence(bdrv_find_dirty_bitmap(bs, ids[2])));
    // Unknown and non-persistent bitmaps are removed already.
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, ids[2], nullptr), 0);
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, "nothing", nullptr), 0);
    blk_unref(blk);
    EXPECT_EQ(reader_bitmaps(img, "len(d)"), "5");

    blk = open_prl(img, nullptr, 0);
    ASSERT_NE(blk, nullptr);
    bs = blk_bs(blk);
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs, ids[1], &err), -EACCES);
    EXPECT_EQ(take_error(err), std::string("Cannot remove persistent bitmap '") + ids[1] +
                                   "': no write access to node '" + bdrv_get_node_name(bs) + "'");
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bdrv_find_dirty_bitmap(bs, ids[1])));
    blk_unref(blk);

    // A non-UUID bitmap made persistent anyway is not stored.
    blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    persistent(blk_bs(blk), "backup-1", 65536);
    blk_unref(blk);
    EXPECT_EQ(reader_bitmaps(img, "len(d)"), "5");
}

// A granularity whose chunk of one cluster would cover 2^64 bytes or more
// is refused by the fit test and not stored at close, rather than sizing
// the chunks by a count that wraps to zero.
TEST_F(ParallelsExtTest, GranularityTooLargeForTheClusters)
{
    // 4 GiB in 1 GiB clusters, the file sparse up to its data area.
    std::string img = tmp("huge.hdd");
    PrlFields f;
    f.tracks = 1u << 21;
    f.bat_entries = 4;
    f.nb_sectors = 4ULL << 21;
    f.data_off = 1u << 21;
    zcow2_test_write(img, prl_image_of(f));
    ASSERT_EQ(::truncate(img.c_str(), 1LL << 30), 0);
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE, {{"prealloc-size", "0"}});
    ASSERT_NE(blk, nullptr);
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(blk_bs(blk), ID_A, 1u << 31, &err));
    EXPECT_EQ(take_error(err), std::string("Bitmap ") + ID_A +
                                   " with granularity 2147483648 cannot be stored with the "
                                   "cluster size 1073741824");
    EXPECT_TRUE(bdrv_can_store_new_dirty_bitmap(blk_bs(blk), ID_A, 1u << 30, &err));
    BdrvDirtyBitmap *b = persistent(blk_bs(blk), ID_A, 1u << 31);
    bdrv_set_dirty_bitmap(b, 0, 4096);
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['ext_off'], d['inuse']"), "0 0");
}

struct ThreadWrites {
    BlockBackend *blk = nullptr;
    static constexpr int N = 24;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<ZUVOIOVector> qiovs;
    std::vector<int> rets;
    std::atomic<int> done{0};
};

struct ThreadWrite {
    ThreadWrites *t;
    int i;
};

void thread_write_done(void *opaque, int ret)
{
    auto *w = static_cast<ThreadWrite *>(opaque);
    w->t->rets[(size_t)w->i] = ret;
    w->t->done++;
    delete w;
}

void thread_writes_start(void *opaque)
{
    auto *t = static_cast<ThreadWrites *>(opaque);
    for (int i = 0; i < ThreadWrites::N; i++) {
        blk_aio_pwritev(t->blk, (int64_t)i * 3 * K64, &t->qiovs[(size_t)i], (BdrvRequestFlags)0,
                        thread_write_done, new ThreadWrite{t, i});
    }
}

// A node in an I/O thread: allocating writes there dirty the persistent
// bitmaps, a removal from the main thread stores the others while the
// node stays in the thread, and the close stores them there too.
TEST_F(ParallelsExtTest, StoreInAnIOThread)
{
    std::string img = tmp("io.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(ThreadWrites::N * 3 * K64)},
                           {"cluster-size", "65536"}}),
              "");
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE,
                                 {{"file.aio", "threads"}, {"prealloc-size", "256K"}});
    ASSERT_NE(blk, nullptr);
    persistent(blk_bs(blk), ID_A, 65536);
    persistent(blk_bs(blk), ID_B, 512);
    IOThread *thread = iothread_create("parallels-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(thread);
    ASSERT_EQ(blk_set_aio_context(blk, ctx, &error_abort), 0);

    ThreadWrites t;
    t.blk = blk;
    t.rets.assign(ThreadWrites::N, 1);
    t.qiovs.resize(ThreadWrites::N);
    for (int i = 0; i < ThreadWrites::N; i++) {
        t.bufs.push_back(random_bytes(4096, 40 + i));
        zuvo_iovec_init_buf(&t.qiovs[(size_t)i], t.bufs[(size_t)i].data(), 4096);
    }
    aio_bh_schedule_oneshot(ctx, thread_writes_start, &t);
    int64_t deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (t.done.load() < ThreadWrites::N && g_get_monotonic_time() < deadline) {
        g_usleep(1000);
    }
    ASSERT_EQ(t.done.load(), ThreadWrites::N) << "the I/O thread did not finish the writes";
    for (int i = 0; i < ThreadWrites::N; i++) {
        EXPECT_EQ(t.rets[(size_t)i], 0) << i;
    }
    Error *err = nullptr;
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(blk_bs(blk), ID_B, &err), 0);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(reader_bitmaps(img, "[(b['name'], len(b['set'])) for b in d]"),
              std::string("[('") + ID_A + "', " + std::to_string(ThreadWrites::N) + ")]");
    blk_unref(blk);
    iothread_destroy(thread);

    EXPECT_EQ(reader_bitmaps(img, "[(b['name'], b['set'][:2]) for b in d]"),
              std::string("[('") + ID_A + "', [[0, 1], [3, 4]])]");
    blk = open_prl(img, nullptr, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(bdrv_find_dirty_bitmap(blk_bs(blk), ID_A)),
              ThreadWrites::N * K64);
    for (int i = 0; i < ThreadWrites::N; i++) {
        std::vector<uint8_t> got(4096);
        ASSERT_EQ(blk_pread(blk, (int64_t)i * 3 * K64, 4096, got.data(), 0), 0);
        EXPECT_TRUE(got == t.bufs[(size_t)i]) << i;
    }
    blk_unref(blk);
}

} // namespace
