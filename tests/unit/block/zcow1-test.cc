// The zcow version-1 driver over real host files, checked by the
// independent image reader (tests/functional/zcow1img.py): probing, the
// header checks of open with their messages, creation through both paths,
// plain and compressed clusters, copies from the backing image, emptying,
// and the order of metadata writes under injected failures.
#include "zcow1-test.h"

#include "util/module.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <numeric>

namespace
{

TEST_F(Zcow1Test, Probe)
{
    std::vector<uint8_t> good = image_of(Zcow1Header{});
    EXPECT_EQ(bdrv_zcow.bdrv_probe(good.data(), 48, "x"), 100);
    EXPECT_EQ(bdrv_zcow.bdrv_probe(good.data(), 47, "x"), 0);
    Zcow1Header v2;
    v2.version = 2;
    std::vector<uint8_t> b2 = image_of(v2);
    EXPECT_EQ(bdrv_zcow.bdrv_probe(b2.data(), 48, "x"), 0);
    Zcow1Header other;
    other.magic = "ZFI\xfa";
    std::vector<uint8_t> b3 = image_of(other);
    EXPECT_EQ(bdrv_zcow.bdrv_probe(b3.data(), 48, "x"), 0);
}

TEST_F(Zcow1Test, HeaderChecks)
{
    struct Row {
        const char *what;
        Zcow1Header h;
        std::string error; // "" = opens
    };
    auto with = [](auto f) {
        Zcow1Header h;
        f(h);
        return h;
    };
    const std::string long_name(260, 'n');
    Row rows[] = {
        {"good", Zcow1Header{}, ""},
        {"magic", with([](Zcow1Header &h) { h.magic = "ZFJ\xfb"; }), "Image not in zcow format"},
        {"version 2", with([](Zcow1Header &h) { h.version = 2; }),
         "zcow (v1) does not support zcow version 2"},
        {"version 0", with([](Zcow1Header &h) { h.version = 0; }),
         "zcow (v1) does not support zcow version 0"},
        {"size 1", with([](Zcow1Header &h) { h.size = 1; }),
         "Image size is too small (must be at least 2 bytes)"},
        {"size 2", with([](Zcow1Header &h) { h.size = 2; }), ""},
        {"cluster_bits 8", with([](Zcow1Header &h) { h.cluster_bits = 8; }),
         "Cluster size must be between 512 and 64k"},
        {"cluster_bits 17", with([](Zcow1Header &h) { h.cluster_bits = 17; }),
         "Cluster size must be between 512 and 64k"},
        {"l2_bits 5", with([](Zcow1Header &h) { h.l2_bits = 5; }),
         "L2 table size must be between 512 and 64k"},
        {"l2_bits 14", with([](Zcow1Header &h) { h.l2_bits = 14; }),
         "L2 table size must be between 512 and 64k"},
        {"aes", with([](Zcow1Header &h) { h.crypt = 1; }),
         "Use of AES-CBC encrypted zcow images is no longer supported in system emulators"},
        {"crypt 2", with([](Zcow1Header &h) { h.crypt = 2; }),
         "invalid encryption method in zcow header"},
        {"size overflows", with([](Zcow1Header &h) { h.size = ~0ULL - 10; }), "Image too large"},
        {"too many L1 entries", with([](Zcow1Header &h) {
             h.size = 1ULL << 50;
             h.cluster_bits = 9;
             h.l2_bits = 6;
         }),
         "Image too large"},
        {"L1 past the end", with([](Zcow1Header &h) { h.l1_offset = 1ULL << 40; }),
         "L1 table is beyond the end of the image file"},
        {"L1 offset all ones", with([](Zcow1Header &h) { h.l1_offset = ~0ULL; }),
         "L1 table is beyond the end of the image file"},
        {"backing 260", with([&](Zcow1Header &h) {
             h.backing_offset = 48;
             h.backing_size = 260;
             h.backing = long_name;
             h.l1_offset = 312;
         }),
         "Backing file name too long"},
        {"backing size huge", with([&](Zcow1Header &h) {
             h.backing_offset = 48;
             h.backing_size = 0xFFFFFFFF;
         }),
         "Backing file name too long"},
    };
    for (const Row &r : rows) {
        std::string why = open_error(image_of(r.h));
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
        EXPECT_EQ(why.empty(), r.error.empty()) << r.what << ": " << why;
    }
}

TEST_F(Zcow1Test, SizeTwoHasNoSectorsAndLongestBackingNameOpens)
{
    Zcow1Header h;
    h.size = 2;
    std::string img = tmp("two.zcow");
    write_bytes(img, image_of(h));
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 0);
    blk_unref(blk);

    // A 259-byte name is kept whole; the node opens when told not to
    // follow it.
    Zcow1Header b;
    b.backing = std::string(259, 'b');
    b.backing_offset = 48;
    b.backing_size = 259;
    b.l1_offset = 312;
    write_bytes(img, image_of(b));
    std::string why;
    BlockDriverState *bs =
        open_options(on_file(img), BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING, &why);
    ASSERT_NE(bs, nullptr) << why;
    EXPECT_EQ(std::string(bs->backing_file), b.backing);
    bdrv_unref(bs);
}

TEST_F(Zcow1Test, CreationLayouts)
{
    std::string img = tmp("c.zcow");
    // No backing file: 4 KiB clusters, 512-entry tables.
    ASSERT_EQ(create(img, {{"size", "4194304"}}), "");
    EXPECT_EQ(info(img, "d['cluster_bits'], d['l2_bits'], d['l1_offset'], d['l1_size'], "
                        "d['backing'], d['file_size'], d['crypt_method'], d['mtime']"),
              "12 9 48 2 None 560 0 0");
    // "fat:" stores no name but takes the backing layout.
    ASSERT_EQ(create(img, {{"size", "4194304"}, {"backing-file", "fat:"}}), "");
    EXPECT_EQ(info(img, "d['cluster_bits'], d['l2_bits'], d['l1_offset'], d['backing_offset'], "
                        "d['backing']"),
              "9 12 48 0 None");
    // Any other name is stored after the header; the L1 table follows at
    // a multiple of 8.
    ASSERT_EQ(create(img, {{"size", "4194304"}, {"backing-file", "base.raw"}}), "");
    EXPECT_EQ(info(img, "d['cluster_bits'], d['l2_bits'], d['l1_offset'], d['backing_offset'], "
                        "d['backing'], d['file_size']"),
              "9 12 56 48 base.raw 568");
    int ret = 0;
    EXPECT_EQ(create(img, {{"size", "0"}}, &ret), "Image size is too small, cannot be zero length");
    EXPECT_EQ(ret, -EINVAL);

    EXPECT_EQ(create(img, {{"size", std::to_string(1ULL << 60)}}, &ret), "Image too large");
    EXPECT_EQ(ret, -EINVAL);

    // From the option list: 1 byte is rounded up to a sector.
    std::string flat = tmp("flat.zcow");
    ASSERT_EQ(create_flat(flat, "size=1"), "");
    EXPECT_EQ(file_length(flat), 560) << sh("od -A d -t x1 " + flat + " | tail -5");
    EXPECT_EQ(info(flat, "d['size'], d['l1_size'], d['l1']"), "512 1 [0]");
    EXPECT_EQ(create_flat(flat, "size=1M,backing_file=x,backing_fmt=nosuch"),
              "unrecognized backing format 'nosuch'");
}

// With a key secret the header says AES and nothing else changes; the
// image is then refused like every AES image.  Without one nothing is
// written.
TEST_F(Zcow1Test, LegacyAesCreation)
{
    module_call_init(MODULE_INIT_ZOM);
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=z1key,data=short", &error_abort));
    std::string img = tmp("aes.zcow");
    int ret = 0;
    EXPECT_EQ(create(img, {{"size", "4194304"}, {"encrypt.format", "zcow"}}, &ret),
              "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(file_length(img), 0);
    ASSERT_EQ(create(img, {{"size", "4194304"},
                           {"encrypt.format", "zcow"},
                           {"encrypt.key-secret", "z1key"}}),
              "");
    EXPECT_EQ(info(img, "d['crypt_method'], d['cluster_bits'], d['l1_size'], d['file_size']"),
              "1 12 2 560");
    std::string why;
    EXPECT_EQ(open_blk(on_file(img), &why), nullptr);
    EXPECT_EQ(why, "Use of AES-CBC encrypted zcow images is no longer supported in system "
                   "emulators");

    std::string flat = tmp("aesflat.zcow");
    EXPECT_EQ(create_flat(flat, "size=1M,encryption=on"),
              "Parameter 'encrypt.key-secret' is required for cipher");
    EXPECT_EQ(file_length(flat), 0); // the protocol file, empty
    ASSERT_EQ(create_flat(flat, "size=1M,encrypt.format=aes,encrypt.key-secret=z1key"), "");
    EXPECT_EQ(info(flat, "d['crypt_method']"), "1");
    object_unparent(object_resolve_path_component(object_get_objects_root(), "z1key"));
}

TEST_F(Zcow1Test, WritesAsTheReaderSeesThem)
{
    std::string img = tmp("w.zcow");
    const size_t size = 4 << 20;
    ASSERT_EQ(create(img, {{"size", std::to_string(size)}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect(size, 0);
    struct W {
        size_t off, len;
    } writes[] = {{0, 512},
                  {4096 - 512, 1024},
                  {2 << 20, 65536},
                  {size - 4096, 4096},
                  {(2 << 20) - 1536, 3072},
                  {8192 + 1024, 512}};
    unsigned seed = 1;
    for (const W &w : writes) {
        std::vector<uint8_t> d = random_bytes(w.len, seed++);
        ASSERT_EQ(blk_pwrite(blk, (int64_t)w.off, (int64_t)w.len, d.data(), 0), 0);
        std::copy(d.begin(), d.end(), expect.begin() + (long)w.off);
    }
    std::vector<uint8_t> back(size);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)size, back.data(), 0), 0);
    EXPECT_TRUE(back == expect);
    blk_unref(blk);
    EXPECT_TRUE(guest_view(img) == expect);
    // Both L1 entries are tables; each written cluster is plain.
    EXPECT_EQ(info(img, "len(d['clusters']), all(v[0] == 'plain' for v in d['clusters'].values()), "
                        "all(e != 0 for e in d['l1'])"),
              "21 True True");
}

TEST_F(Zcow1Test, ReadsOverMoreTablesThanTheCacheHolds)
{
    // 300 tables of 2 MiB each, one cluster written in each, read back in
    // a shuffled order twice: hits, misses and evictions of every slot.
    std::string img = tmp("many.zcow");
    const int tables = 300;
    const int64_t span = 2 << 20;
    ASSERT_EQ(create(img, {{"size", std::to_string(tables * span)}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < tables; i++) {
        data.push_back(random_bytes(4096, 100 + i));
        ASSERT_EQ(blk_pwrite(blk, i * span + (i % 512) * 4096, 4096, data[i].data(), 0), 0);
    }
    blk_unref(blk);
    blk = open_blk(on_file(img), nullptr, 0);
    ASSERT_NE(blk, nullptr);
    std::vector<int> order(tables);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(5);
    std::vector<uint8_t> back(8192), zero(4096, 0);
    for (int pass = 0; pass < 2; pass++) {
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            // The written cluster and the unwritten one after it.
            int64_t at = i * span + (i % 512) * 4096;
            ASSERT_EQ(blk_pread(blk, at, 8192, back.data(), 0), 0);
            EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), back.begin())) << i;
            EXPECT_TRUE(std::equal(zero.begin(), zero.end(), back.begin() + 4096)) << i;
        }
    }
    blk_unref(blk);
}

TEST_F(Zcow1Test, LongReadsOverRunsHolesAndTableEnds)
{
    // Over three tables of 2 MiB: a run of clusters that crosses the end of
    // the first table, clusters written one at a time backwards (guest
    // neighbours apart in the file), a contiguous run, unwritten clusters
    // and a compressed one amid them. Reads of many lengths from many
    // starts, in the writing session and after a fresh open, see what was
    // written: a read merged over a cluster that does not follow in the
    // file, or over a hole or a compressed cluster, shows other bytes.
    std::string img = tmp("runs.zcow");
    const int64_t size = 6 << 20, table = 2 << 20, cl = 4096;
    ASSERT_EQ(create(img, {{"size", std::to_string(size)}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect(size, 0);
    unsigned seed = 40;
    auto write = [&](int64_t off, int64_t len) {
        std::vector<uint8_t> d = random_bytes(len, seed++);
        ASSERT_EQ(blk_pwrite(blk, off, len, d.data(), 0), 0);
        std::copy(d.begin(), d.end(), expect.begin() + off);
    };
    write(table - 16 * cl, 32 * cl);
    for (int i = 31; i >= 0; i--) {
        write(i * cl, cl);
    }
    write(32 * cl, 32 * cl);
    std::vector<uint8_t> text(cl);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = "runs and holes "[i % 15];
    }
    ASSERT_EQ(blk_pwrite_compressed(blk, 70 * cl, cl, text.data()), 0);
    std::copy(text.begin(), text.end(), expect.begin() + 70 * cl);
    write(72 * cl, 8 * cl);
    write(2 * table + 5 * cl, 16 * cl);
    write(2 * table - 4 * cl, 4 * cl);
    EXPECT_EQ(info(img, "d['clusters'][str(70 * 4096)][0]"), "compressed");

    const int64_t starts[] = {0,
                              512,
                              30 * cl,
                              31 * cl + 1024,
                              60 * cl,
                              69 * cl,
                              table - 20 * cl,
                              table - 512,
                              2 * table - 6 * cl,
                              2 * table + 4 * cl};
    const int64_t lens[] = {512, cl, 3 * cl, 64 * cl + 512, table + 8 * cl};
    std::vector<uint8_t> back;
    for (int session = 0; session < 2; session++) {
        for (int64_t start : starts) {
            for (int64_t len : lens) {
                len = std::min(len, size - start);
                back.assign(len, 0xAA);
                ASSERT_EQ(blk_pread(blk, start, len, back.data(), 0), 0);
                EXPECT_TRUE(std::equal(back.begin(), back.end(), expect.begin() + start))
                    << "session " << session << " at " << start << " for " << len;
            }
        }
        blk_unref(blk);
        blk = open_blk(on_file(img), nullptr, 0);
        ASSERT_NE(blk, nullptr);
    }
    blk_unref(blk);
    EXPECT_TRUE(guest_view(img) == expect);
}

TEST_F(Zcow1Test, ConcurrentRunsOfNewClusters)
{
    // Requests of whole new clusters at once, some sharing a table: each
    // run's data goes out beside its entries and after the lock is
    // dropped, so the runs of other requests are allocated meanwhile.
    std::string img = tmp("race.zcow");
    const int64_t size = 8 << 20;
    ASSERT_EQ(create(img, {{"size", std::to_string(size)}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> pieces;
    std::vector<uint8_t> want(size, 0);
    for (int i = 0; i < 24; i++) {
        pieces.push_back({(int64_t)i * 340 * 1024, random_bytes(12288 + 4096 * (i % 5), 60 + i)});
        std::copy(pieces[i].second.begin(), pieces[i].second.end(), want.begin() + pieces[i].first);
    }
    std::vector<int> done = write_at_once(blk, pieces);
    for (size_t i = 0; i < done.size(); i++) {
        EXPECT_EQ(done[i], 0) << i;
    }
    std::vector<uint8_t> back(size);
    ASSERT_EQ(blk_pread(blk, 0, size, back.data(), 0), 0);
    EXPECT_TRUE(back == want);
    blk_unref(blk);
    EXPECT_TRUE(guest_view(img) == want);
    // Every written cluster has a place of its own in the file.
    EXPECT_EQ(info(img, "len(set(v[1] for v in d['clusters'].values())) == len(d['clusters'])"),
              "True");
}

TEST_F(Zcow1Test, CompressedClusters)
{
    std::string img = tmp("z.zcow");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> text(4096);
    for (size_t i = 0; i < text.size(); i++) {
        text[i] = "compressible "[i % 13];
    }
    std::vector<uint8_t> noise = random_bytes(4096, 7);
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, 4096, text.data()), 0);
    ASSERT_EQ(blk_pwrite_compressed(blk, 8192, 4096, noise.data()), 0);
    // A short piece is taken only at the end of the disk.
    EXPECT_EQ(blk_pwrite_compressed(blk, 16384, 2048, text.data()), -EINVAL);
    EXPECT_EQ(
        info(img, "d['clusters']['0'][0], d['clusters']['8192'][0], d['clusters']['0'][2] < 200"),
        "compressed plain True");
    std::vector<uint8_t> expect(1 << 20, 0);
    std::copy(text.begin(), text.end(), expect.begin());
    std::copy(noise.begin(), noise.end(), expect.begin() + 8192);
    EXPECT_TRUE(guest_view(img) == expect);

    // Rewriting part of the compressed cluster moves all of it into a
    // plain cluster first.
    std::vector<uint8_t> patch = random_bytes(512, 9);
    ASSERT_EQ(blk_pwrite(blk, 1024, 512, patch.data(), 0), 0);
    std::copy(patch.begin(), patch.end(), expect.begin() + 1024);
    EXPECT_EQ(info(img, "d['clusters']['0'][0]"), "plain");
    EXPECT_TRUE(guest_view(img) == expect);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(blk_pread(blk, 0, 8192, back.data(), 0), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expect.begin()));

    // A compressed write to a cluster that already has data keeps it plain.
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, 4096, text.data()), 0);
    std::copy(text.begin(), text.end(), expect.begin());
    EXPECT_EQ(info(img, "d['clusters']['0'][0]"), "plain");
    EXPECT_TRUE(guest_view(img) == expect);
    blk_unref(blk);
}

TEST_F(Zcow1Test, CorruptCompressedDataFailsTheRead)
{
    std::string img = tmp("cc.zcow");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> text(4096, 'a');
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, 4096, text.data()), 0);
    blk_unref(blk);
    uint64_t at = std::stoull(info(img, "d['clusters']['0'][1]"));
    std::vector<uint8_t> raw = read_bytes(img);
    raw[at] ^= 0xff;
    raw[at + 1] ^= 0xff;
    write_bytes(img, raw);
    blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(blk_pread(blk, 0, 4096, back.data(), 0), -EIO);
    blk_unref(blk);
}

TEST_F(Zcow1Test, HostileEntriesFailCleanly)
{
    // L1 and L2 entries are taken from the file: unaligned and enormous
    // offsets fail the request instead of addressing anything.
    std::string img = tmp("h.zcow");
    ASSERT_EQ(create(img, {{"size", "4194304"}}), "");
    std::vector<uint8_t> raw = read_bytes(img);
    raw.resize(8192, 0);
    put_be(raw, 48, 4096, 8);                  // L1[0] -> table at 4096
    put_be(raw, 4096, 4097, 8);                // plain, unaligned
    put_be(raw, 4104, 0x7FFFFFFFFFFFFE00, 8);  // plain, past every file
    put_be(raw, 56, ~0ULL & ~(1ULL << 63), 8); // L1[1] -> table nowhere
    write_bytes(img, raw);
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(blk_pread(blk, 0, 4096, back.data(), 0), -EIO);
    EXPECT_EQ(blk_pread(blk, 4096, 4096, back.data(), 0), -EIO);
    EXPECT_LT(blk_pread(blk, 2 << 20, 4096, back.data(), 0), 0);
    blk_unref(blk);
}

TEST_F(Zcow1Test, CreatedWithBackingReadsThroughIt)
{
    std::string raw = tmp("base.raw");
    make_file(raw, 1 << 20);
    std::string img = tmp("o.zcow");
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"backing-file", raw}}), "");
    BlockBackend *blk = open_blk(with_raw_backing(img, raw));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect = read_bytes(raw);
    // 512-byte clusters: what is not written comes from the backing file.
    std::vector<uint8_t> d(512, 0xEE);
    ASSERT_EQ(blk_pwrite(blk, 4096, 512, d.data(), 0), 0);
    std::copy(d.begin(), d.end(), expect.begin() + 4096);
    std::vector<uint8_t> back(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, 1 << 20, back.data(), 0), 0);
    EXPECT_TRUE(back == expect);
    blk_unref(blk);
    EXPECT_TRUE(guest_view(img, raw) == expect);
}

TEST_F(Zcow1Test, PartialWriteInALargeClusterCopiesFromBacking)
{
    // An image of 64 KiB clusters over a backing file: a 512-byte write
    // fills the rest of its new cluster from the backing image.
    std::string img = tmp("big.zcow"), raw = tmp("base64.raw");
    BlockBackend *blk = over_backing(img, raw, 1 << 20, 16);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect = read_bytes(raw);
    std::vector<uint8_t> d(512, 0x5A);
    ASSERT_EQ(blk_pwrite(blk, 65536 + 4096, 512, d.data(), 0), 0);
    std::copy(d.begin(), d.end(), expect.begin() + 65536 + 4096);
    std::vector<uint8_t> back(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, 1 << 20, back.data(), 0), 0);
    EXPECT_TRUE(back == expect);
    blk_unref(blk);
    // The cluster in the file holds the backing bytes around the write.
    std::vector<uint8_t> view = guest_view(img);
    EXPECT_TRUE(std::equal(view.begin() + 65536, view.begin() + 131072, expect.begin() + 65536));
}

TEST_F(Zcow1Test, FailedEntryWriteLeavesTheClusterUnallocated)
{
    // A partial write over a backing file allocates its cluster alone; when
    // the entry cannot be written the write fails, and the next write to
    // the cluster allocates it again instead of landing in a cluster the
    // file does not name.
    std::string img = tmp("entry.zcow"), raw = tmp("entry.raw");
    blk_unref(over_backing(img, raw, 1 << 20, 12));
    std::vector<uint8_t> expect = read_bytes(raw);
    Options o = with_raw_backing(img, raw);
    o[1] = {"file.driver", "blkdebug"};
    o[2] = {"file.image.driver", "file"};
    o.push_back({"file.image.filename", img});
    o.push_back({"file.inject-error.0.event", "l2_update"});
    o.push_back({"file.inject-error.0.errno", "5"});
    o.push_back({"file.inject-error.0.once", "on"});
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(512, 0x6B);
    EXPECT_EQ(blk_pwrite(blk, 4096 + 512, 512, d.data(), 0), -EIO);
    ASSERT_EQ(blk_pwrite(blk, 4096 + 512, 512, d.data(), 0), 0);
    blk_unref(blk);
    std::copy(d.begin(), d.end(), expect.begin() + 4096 + 512);
    blk = open_blk(with_raw_backing(img, raw));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(1 << 20);
    ASSERT_EQ(blk_pread(blk, 0, 1 << 20, back.data(), 0), 0);
    EXPECT_TRUE(back == expect);
    blk_unref(blk);
}

TEST_F(Zcow1Test, LongWritesOverABackingImage)
{
    // 4 KiB clusters, 2 MiB to an L2 table, over a backing file: writes of
    // many clusters, some partial at their ends, one across a table's end,
    // one over a cluster already allocated, one over a compressed one.
    std::string img = tmp("long.zcow"), raw = tmp("base4.raw");
    BlockBackend *blk = over_backing(img, raw, 4 << 20, 12);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect = read_bytes(raw);
    const int64_t mib = 1 << 20;
    std::vector<uint8_t> c(4096, 0x3C);
    ASSERT_EQ(blk_pwrite_compressed(blk, 3 * mib, 4096, c.data()), 0);
    std::copy(c.begin(), c.end(), expect.begin() + 3 * mib);
    struct W {
        int64_t off, len;
    } writes[] = {{3 * 4096 + 512, 5 * 4096},  // partial head and tail, four whole
                  {2 * mib - 8192, 16384},     // across the first table's end
                  {mib + 8192, 4096},          // allocated before the next one
                  {mib, 32768},                // around it
                  {3 * mib - 4096, 3 * 4096},  // over the compressed cluster
                  {mib + 65536 + 1024, 1024}}; // inside one cluster
    unsigned seed = 7;
    for (const W &w : writes) {
        std::vector<uint8_t> d = random_bytes((size_t)w.len, seed++);
        ASSERT_EQ(blk_pwrite(blk, w.off, w.len, d.data(), 0), 0) << w.off;
        std::copy(d.begin(), d.end(), expect.begin() + w.off);
    }
    std::vector<uint8_t> back(4 << 20);
    ASSERT_EQ(blk_pread(blk, 0, 4 << 20, back.data(), 0), 0);
    EXPECT_TRUE(back == expect);
    blk_unref(blk);
    EXPECT_TRUE(guest_view(img, raw) == expect);
    // The clusters a write allocates together lie one after another in the
    // file; the cluster allocated before keeps its place.
    EXPECT_EQ(info(img, "[d['clusters'][str(1048576 + 4096 * i)][1] - "
                        "d['clusters']['1048576'][1] for i in range(8)]"),
              "[0, 4096, -4096, 8192, 12288, 16384, 20480, 24576]");
}

TEST_F(Zcow1Test, FailedTableFillLeavesNoL1Entry)
{
    std::string img = tmp("f.zcow");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    Options o = {{"driver", "zcow"},
                 {"file.driver", "blkdebug"},
                 {"file.image.driver", "file"},
                 {"file.image.filename", img},
                 {"file.inject-error.0.event", "l2_alloc_write"},
                 {"file.inject-error.0.errno", "5"}};
    BlockBackend *blk = open_blk(o);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(4096, 1);
    EXPECT_EQ(blk_pwrite(blk, 0, 4096, d.data(), 0), -EIO);
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['l1']"), "[0]");
    // Without the failure the same write lands.
    blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, d.data(), 0), 0);
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['l1'][0] != 0, d['clusters']['0'][0]"), "True plain");
}

TEST_F(Zcow1Test, MakeEmpty)
{
    std::string img = tmp("e.zcow");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(65536, 3);
    ASSERT_EQ(blk_pwrite(blk, 0, 65536, d.data(), 0), 0);
    Error *err = nullptr;
    ASSERT_EQ(blk_make_empty(blk, &err), 0) << take_error(err);
    std::vector<uint8_t> back(65536, 9);
    ASSERT_EQ(blk_pread(blk, 0, 65536, back.data(), 0), 0);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
    blk_unref(blk);
    EXPECT_EQ(file_length(img), 48 + 8);
    EXPECT_EQ(info(img, "d['l1'], len(d['clusters'])"), "[0] 0");
}

} // namespace
