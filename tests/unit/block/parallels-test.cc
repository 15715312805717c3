// The Parallels driver over real host files, checked by the independent
// reader and writer (tests/functional/parallelsimg.py): probing, the header
// checks of open, both variants, creation, allocation with preallocation
// and the cut at close, reuse of freed clusters, discard, block status,
// the repair at a writable open, and the check with its repairs.
#include "parallels-test.h"

namespace
{

// 64 KiB is 128 sectors of 512 bytes, the size of one cluster in the images written with
// cluster=65536, so offsets such as 2 * K64 name guest or host cluster starts.
constexpr int64_t K64 = 65536;

// The first byte where A and B differ, -1 when equal.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // Equal vectors have to be handled first: for them std::mismatch returns the end, which would
    // come out as the size and not as -1.
    if (a == b) {
        return -1;
    }
    // The form with both ends stops at the shorter vector. When one vector is a prefix of the
    // other, the result is the length of the shorter one, so a difference in size alone is
    // reported too.
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return (long)(m.first - a.begin());
}

TEST_F(ParallelsTest, Probe)
{
    // The rows change one thing at a time: the version on either side of 2, the last letter of the
    // magic, and a length of 63, one byte short of the 64 that score 100.
    struct Row {
        const char *magic;
        uint32_t version;
        int size;
        int score;
    } rows[] = {
        {"WithoutFreeSpace", 2, 64, 100}, {"WithouFreSpacExt", 2, 64, 100},
        {"WithoutFreeSpace", 1, 64, 0},   {"WithouFreSpacExt", 3, 64, 0},
        {"WithoutFreeSpacf", 2, 64, 0},   {"WithouFreSpacExt", 2, 63, 0},
    };
    for (const Row &r : rows) {
        PrlFields f;
        f.magic = r.magic;
        f.version = r.version;
        std::vector<uint8_t> b = prl_image_of(f);
        // The size passed is the row's, not the buffer's. In the last row the header itself is
        // good and only the stated length makes the score 0.
        EXPECT_EQ(bdrv_parallels.bdrv_probe(b.data(), r.size, "x"), r.score)
            << r.magic << " " << r.version << " " << r.size;
    }
}

TEST_F(ParallelsTest, HeaderChecks)
{
    struct Row {
        const char *what;
        PrlFields f;
        std::string error; // "" = opens
        int ret;
    };
    // Starts from a default header and applies the row's change to it, so that a refusal can be
    // put down to the fields the row names.
    auto with = [](auto f) {
        PrlFields h;
        f(h);
        return h;
    };
    // Several rows sit right at a limit: 4186127 tracks open and 4186128 do not; 536870912 entries
    // are too many, while 536870911 get past that check and fail on a later one. Moving a limit in
    // the driver means moving both rows of its pair.
    Row rows[] = {
        {"good", PrlFields{}, "", 0},
        {"magic", with([](PrlFields &h) { h.magic = "WithouFreSpacExx"; }),
         "Image not in Parallels format", -EINVAL},
        {"version", with([](PrlFields &h) { h.version = 1; }), "Image not in Parallels format",
         -EINVAL},
        {"zero tracks", with([](PrlFields &h) { h.tracks = 0; }),
         "Invalid image: Zero sectors per track", -EINVAL},
        {"tracks 4186127", with([](PrlFields &h) {
             // With so large a cluster the disk is made exactly one cluster long, so a single
             // table entry covers it and the catalog size check has nothing to object to.
             h.tracks = 4186127;
             h.nb_sectors = 4186127;
             h.bat_entries = 1;
         }),
         "", 0},
        {"tracks 4186128", with([](PrlFields &h) { h.tracks = 4186128; }),
         "Invalid image: Too big cluster", -EFBIG},
        {"catalog too large", with([](PrlFields &h) { h.bat_entries = 536870912; }),
         "Catalog too large", -EFBIG},
        {"offset too big", with([](PrlFields &h) { h.ext_off = (1ULL << 54) - 1; }),
         "Invalid image: Too big offset", -EFBIG},
        {"catalog too small", with([](PrlFields &h) { h.nb_sectors = 64 * 128 + 1; }),
         "Invalid image: Catalog size too small for advertised disk size", -EINVAL},
        {"catalog past the file", with([](PrlFields &h) {
             // One entry below the "Catalog too large" limit. The table would take 4 * 536870911
             // bytes, nearly 2 GiB, which is far more than the file holds.
             h.bat_entries = 536870911;
             h.nb_sectors = 0;
         }),
         "Invalid image: Catalog is outside the image file", -EINVAL},
        // An extension outside the file is dropped, and so is a cluster
        // that is no extension.
        {"extension outside", with([](PrlFields &h) { h.ext_off = 128; }), "", 0},
        {"not an extension", with([](PrlFields &h) {
             // Sector 128 is byte 65536. With a file of two 64 KiB clusters the extension cluster
             // lies inside the file, so it is its content and not its place that gets it dropped.
             h.ext_off = 128;
             h.file_size = 2 * K64;
         }),
         "", 0},
    };
    for (const Row &r : rows) {
        // Both ways of opening must give the same verdict. The image is written anew for each one,
        // because a writable open may change the file.
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            std::string img = tmp("bad.hdd");
            zcow2_test_write(img, prl_image_of(r.f));
            std::string why;
            BlockDriverState *bs = open_options(on_file(img), flags, &why);
            // rfind at position 0 tests for a prefix, so text that follows the expected message is
            // accepted. An empty expectation is a prefix of everything, which is why the next
            // check compares emptiness as well.
            EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
            EXPECT_EQ(why.empty(), r.error.empty()) << r.what << ": " << why;
            if (bs) {
                bdrv_unref(bs);
            }
        }
    }
}

TEST_F(ParallelsTest, Creation)
{
    std::string img = tmp("c.hdd");
    ASSERT_EQ(create(img, {{"size", "1073741824"}}), "");
    // The default cluster is 2048 sectors, 1 MiB, so 1 GiB needs 1024 entries. The header and
    // table take 64 + 4 * 1024 = 4160 bytes, and the data area starts at the next cluster
    // boundary, sector 2048, which is also where the new file ends.
    EXPECT_EQ(info(img, "d['magic'], d['version'], d['heads'], d['cylinders'], d['tracks'], "
                        "d['bat_entries'], d['nb_sectors'], d['inuse'], d['data_off'], "
                        "d['flags'], d['ext_off'], set(d['bat']), d['file_size']"),
              "WithouFreSpacExt 2 16 4096 2048 1024 2097152 0 2048 0 0 {0} 1048576");

    // The sizes are picked by cluster count: 512 << 32 bytes in 512-byte clusters are 2^32
    // clusters, one more than 32 bits can count, while 536870912 clusters fit in 32 bits but reach
    // the catalog limit that HeaderChecks tests at open. A cluster size of 0 must give an error
    // and not a division by zero.
    struct Row {
        Options o;
        std::string error;
        int ret;
    } rows[] = {
        {{{"size", "1048576"}, {"cluster-size", "2147483647"}},
         "Cluster size is too large",
         -EINVAL},
        {{{"size", "1048576"}, {"cluster-size", "0"}},
         "Image size is too large for this cluster size",
         -E2BIG},
        {{{"size", std::to_string(512ULL << 32)}, {"cluster-size", "512"}},
         "Image size is too large for this cluster size",
         -E2BIG},
        {{{"size", std::to_string(536870912ULL * 512)}, {"cluster-size", "512"}},
         "Catalog too large",
         -EFBIG},
        {{{"size", "1048577"}}, "Image size must be a multiple of 512 bytes", -EINVAL},
        {{{"size", "1048576"}, {"cluster-size", "1000"}},
         "Cluster size must be a multiple of 512 bytes",
         -EINVAL},
    };
    for (const Row &r : rows) {
        int ret = 0;
        // The whole message is compared here, not just its start as in HeaderChecks.
        EXPECT_EQ(create(img, r.o, &ret), r.error);
        EXPECT_EQ(ret, r.ret) << r.error;
    }

    // From the option list: sizes are taken up to a sector.
    std::string flat = tmp("flat.hdd");
    ASSERT_EQ(create_flat(flat, "size=1048577,cluster_size=65000"), "");
    // 1048577 bytes become 2049 sectors and 65000 bytes become 127 sectors (65024 bytes). 2049 /
    // 127 is a little over 16, so 17 entries are needed. Their table ends at byte 64 + 68 = 132,
    // so one cluster of 65024 bytes holds the header and table.
    EXPECT_EQ(info(flat, "d['tracks'], d['bat_entries'], d['nb_sectors'], d['data_off'], "
                         "d['file_size']"),
              "127 17 2049 127 65024");
    BlockBackend *blk = open_prl(flat);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 1048576 + 512);
    std::vector<uint8_t> d = read_all(blk);
    EXPECT_EQ(std::count(d.begin(), d.end(), 0), (long)d.size());
    blk_unref(blk);
}

// Images of the writer, both variants, read here as the raw data.
TEST_F(ParallelsTest, WriterImagesRead)
{
    // The extra 1024 bytes make the last cluster a partial one, so reads have to stop at the
    // disk's end and not at a cluster's end.
    std::vector<uint8_t> raw = random_bytes(5 * K64 + 1024, 3);
    std::fill(raw.begin() + K64, raw.begin() + 2 * K64, 0); // an unallocated cluster
    const char *variants[] = {"cluster=65536", "cluster=65536 shuffle=4", "old cluster=65536",
                              "old cluster=65536 dataoff0 shuffle=5", "old cluster=4096"};
    for (const char *v : variants) {
        std::string img = tmp("w.hdd");
        write_image(raw, img, v);
        // The read-only pass comes first, and the writable pass then opens and closes the same
        // file. The reader's view after the loop shows that neither of them changed the guest
        // data.
        for (int flags : {0, (int)BDRV_OPEN_READ_WRITE}) {
            std::string why;
            BlockBackend *blk = open_prl(img, &why, flags);
            ASSERT_NE(blk, nullptr) << v << ": " << why;
            EXPECT_EQ(read_all(blk), raw) << v;
            int64_t pnum = 0, map = 0;
            BlockDriverState *file = nullptr;
            int st = bdrv_block_status(blk_bs(blk), K64, K64, &pnum, &map, &file);
            // The range asked about is the zeroed one, K64 to 2 * K64. It must be reported without
            // the data flag, whether it is one 64 KiB cluster or sixteen of 4 KiB.
            EXPECT_EQ(st & BDRV_STATUS_DATA, 0) << v;
            blk_unref(blk);
        }
        EXPECT_EQ(reader_view(img), raw) << v;
    }
}

TEST_F(ParallelsTest, AllocationPreallocatesAndCloseCuts)
{
    std::string img = tmp("a.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(256 * MiB)}}), "");
    ASSERT_EQ(file_length(img), MiB);
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    // The in-use mark is in the file as soon as the image is open for writing, before the first
    // guest write. Closing sets it back to 0, as the check after blk_unref shows.
    EXPECT_EQ(info(img, "d['inuse']"), std::to_string(0x746F6E59));
    std::vector<uint8_t> piece = random_bytes(4096, 7);
    ASSERT_EQ(blk_pwrite(blk, 5 * MiB + 512, 4096, piece.data(), 0), 0);
    // 128 MiB of preallocation plus the cluster written.
    EXPECT_EQ(file_length(img), MiB + 129 * MiB);
    // This second allocation takes a cluster out of the space preallocated by the first, so the
    // file must not grow again.
    ASSERT_EQ(blk_pwrite(blk, 7 * MiB, 4096, piece.data(), 0), 0);
    EXPECT_EQ(file_length(img), MiB + 129 * MiB);
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int st = bdrv_block_status(blk_bs(blk), 7 * MiB, 2 * MiB, &pnum, &map, &file);
    EXPECT_EQ(st & (BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID),
              BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID);
    // The query covers 2 MiB, but guest cluster 8 is unallocated, so the answer ends after cluster
    // 7. Its data maps to 2 MiB: the header cluster comes first, then the cluster allocated for
    // guest cluster 5, then this one.
    EXPECT_EQ(pnum, MiB);
    EXPECT_EQ(map, 2 * MiB);
    blk_unref(blk);
    // One header cluster and two data clusters remain; the unused preallocation is gone.
    EXPECT_EQ(file_length(img), 3 * MiB);
    EXPECT_EQ(info(img, "d['inuse'], d['bat'][5], d['bat'][7], d['bat'].count(0)"), "0 1 2 254");
    // Everything but the two pieces is expected to be zero, which includes the rest of the two
    // allocated clusters.
    std::vector<uint8_t> expect(256 * MiB);
    std::copy(piece.begin(), piece.end(), expect.begin() + 5 * MiB + 512);
    std::copy(piece.begin(), piece.end(), expect.begin() + 7 * MiB);
    EXPECT_TRUE(reader_view(img) == expect);

    // Truncate mode grows the file the same way.
    blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE,
                   {{"prealloc-mode", "truncate"}, {"prealloc-size", "4M"}});
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(blk_pwrite(blk, 9 * MiB, 4096, piece.data(), 0), 0);
    // The file was 3 MiB long after the cut. It grows by the 4 MiB of preallocation and the 1 MiB
    // cluster written, and the close then leaves 4 MiB: the header and three data clusters.
    EXPECT_EQ(file_length(img), 3 * MiB + 5 * MiB);
    blk_unref(blk);
    EXPECT_EQ(file_length(img), 4 * MiB);
    std::string why;
    // A mode the driver does not know must make the open fail with a message, not fall back to a
    // default.
    EXPECT_EQ(open_prl(img, &why, BDRV_OPEN_READ_WRITE, {{"prealloc-mode", "fast"}}), nullptr);
    EXPECT_NE(why, "");
}

// A freed cluster is reused by the next allocation, and what the write
// does not cover reads as zeros even though the cluster held other data.
TEST_F(ParallelsTest, DiscardAndReuse)
{
    std::vector<uint8_t> raw = random_bytes(4 * K64, 11);
    std::string img = tmp("d.hdd");
    write_image(raw, img, "cluster=65536");
    ASSERT_EQ(info(img, "d['bat']"), "[1, 2, 3, 4]");
    // Forget guest cluster 1 in the table: its old data stays in the file.
    std::vector<uint8_t> file = read_bytes(img);
    // The header cluster and four data clusters. The length checks below rely on this number: a
    // file that stays at 5 * K64 shows that an allocation took a hole and not new space at the
    // end.
    ASSERT_EQ(file.size(), (size_t)5 * K64);
    // Entries are 4 bytes each from byte 64, so this is entry 1. Host cluster 2 is now free but
    // still full of random bytes, which would show up in the reads below if the allocating write
    // failed to clear the part it does not cover.
    memset(file.data() + 64 + 4, 0, 4);
    zcow2_test_write(img, file);

    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE, {{"discard", "unmap"}});
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect = raw;
    std::fill(expect.begin() + K64, expect.begin() + 2 * K64, 0);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    std::vector<uint8_t> piece = random_bytes(4096, 12);
    ASSERT_EQ(blk_pwrite(blk, K64 + 8192, 4096, piece.data(), 0), 0);
    EXPECT_EQ(file_length(img), 5 * K64) << "the hole was reused";
    std::copy(piece.begin(), piece.end(), expect.begin() + K64 + 8192);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);

    // Half a cluster is not discarded.
    ASSERT_EQ(blk_pdiscard(blk, 2 * K64, K64 / 2, (BdrvRequestFlags)0), 0);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    // A discarded middle cluster is freed and taken by the next write.
    ASSERT_EQ(blk_pdiscard(blk, 2 * K64, K64, (BdrvRequestFlags)0), 0);
    std::fill(expect.begin() + 2 * K64, expect.begin() + 3 * K64, 0);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    ASSERT_EQ(blk_pwrite(blk, 2 * K64 + 512, 4096, piece.data(), 0), 0);
    EXPECT_EQ(file_length(img), 5 * K64) << "the discarded cluster was reused";
    std::copy(piece.begin(), piece.end(), expect.begin() + 2 * K64 + 512);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    // A zero write is a discard.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, K64, 0), 0);
    std::fill(expect.begin(), expect.begin() + K64, 0);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    blk_unref(blk);
    // Guest clusters 1 and 2 are back in host clusters 2 and 3, the very holes they left, and only
    // the zeroed guest cluster 0 stays without an entry.
    EXPECT_EQ(info(img, "d['bat']"), "[0, 2, 3, 4]");
    EXPECT_EQ(first_difference(reader_view(img), expect), -1);
}

TEST_F(ParallelsTest, OldVariantDataOffZero)
{
    std::vector<uint8_t> raw = random_bytes(3 * 4096, 13);
    std::string img = tmp("o.hdd");
    write_image(raw, img, "old cluster=4096 dataoff0");
    // The old variant's entries count sectors, not clusters. The header and three entries fit in
    // sector 0, so the data starts at sector 1 and 4 KiB clusters follow every 8 sectors: 1, 9,
    // 17.
    EXPECT_EQ(info(img, "d['data_off'], d['bat']"), "0 [1, 9, 17]");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read_all(blk), raw);
    std::vector<uint8_t> piece = random_bytes(512, 14);
    ASSERT_EQ(blk_pwrite(blk, 4096 + 512, 512, piece.data(), 0), 0);
    std::copy(piece.begin(), piece.end(), raw.begin() + 4096 + 512);
    blk_unref(blk);
    EXPECT_EQ(reader_view(img), raw);
    // The second open looks at what the first one left on disk: a data offset of 0 in this variant
    // must not be counted as corruption.
    BlockBackend *again = open_prl(img);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(check(again, 0).corruptions, 0);
    blk_unref(again);
}

// A table entry behind the end of the file: read-only it reads as zeros
// (or from the backing file); a writable open repairs it.
TEST_F(ParallelsTest, EntryOutsideTheFile)
{
    PrlFields f;
    // Entry 40 points to byte 40 * 65536 = 2621440, while the file ends at 131072. Entry 1 is good
    // and must survive the repair.
    f.bat = {1, 40};
    f.file_size = 2 * K64;
    std::vector<uint8_t> image = prl_image_of(f);
    std::fill(image.begin() + K64, image.end(), 0x5A);
    std::string img = tmp("out.hdd");
    zcow2_test_write(img, image);

    std::string base = tmp("base.raw");
    std::vector<uint8_t> base_data = random_bytes(4 * MiB, 15);
    zcow2_test_write(base, base_data);

    BlockBackend *blk = open_prl(img, nullptr, 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d = read_all(blk);
    // Guest cluster 0 is read from host cluster 1, which is filled with 0x5A, and all that follows
    // has to be zero, the cluster with the bad entry included.
    EXPECT_EQ(std::count(d.begin(), d.begin() + K64, 0x5A), K64);
    EXPECT_EQ(std::count(d.begin() + K64, d.end(), 0), (long)d.size() - K64);
    blk_unref(blk);

    // With a backing file the bad entry counts as unallocated, so the base's bytes show through
    // there just as in the clusters whose entry is 0.
    blk = open_prl(img, nullptr, 0, {{"backing.driver", "file"}, {"backing.filename", base}});
    ASSERT_NE(blk, nullptr);
    d = read_all(blk);
    EXPECT_TRUE(std::equal(d.begin() + K64, d.end(), base_data.begin() + K64));
    blk_unref(blk);
    EXPECT_EQ(info(img, "d['bat'][:2]"), "[1, 40]") << "read-only leaves it";

    blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(check(blk, 0).corruptions, 0) << "repaired at open";
    blk_unref(blk);
    // The bad entry is cleared, the good one is kept, and the file keeps its two clusters.
    EXPECT_EQ(info(img, "d['bat'][:2], d['inuse'], d['file_size']"), "[1, 0] 0 131072");
}

TEST_F(ParallelsTest, CheckAndRepair)
{
    std::vector<uint8_t> raw = random_bytes(3 * K64, 16);
    // Each row damages a clean image of one header cluster and host clusters 1 to 3. In
    // "duplicate", guest cluster 2 is pointed at host cluster 2, which guest cluster 1 already
    // uses; host cluster 3 then belongs to nobody, hence the one leak beside the one corruption. A
    // leak is counted in whole clusters, so 3.5 become 4.
    struct Row {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> damage;
        int corruptions, leaks;
    } rows[] = {
        {"unclean", [](std::vector<uint8_t> &b) { prl_put32(b, 44, 0x746F6E59); }, 1, 0},
        {"duplicate", [](std::vector<uint8_t> &b) { prl_put32(b, 64 + 8, 2); }, 1, 1},
        {"data_off past the file", [](std::vector<uint8_t> &b) { prl_put32(b, 48, 100000); }, 1, 0},
        {"leak of 3.5 clusters",
         [](std::vector<uint8_t> &b) { b.resize(b.size() + 3 * K64 + K64 / 2, 0x11); }, 0, 4},
    };
    for (const Row &r : rows) {
        std::string img = tmp("k.hdd");
        write_image(raw, img, "cluster=65536");
        std::vector<uint8_t> b = read_bytes(img);
        r.damage(b);
        zcow2_test_write(img, b);
        // Without BDRV_OPEN_CHECK a writable open would repair the image itself, as
        // EntryOutsideTheFile shows, and the first check would find nothing to count.
        BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        ASSERT_NE(blk, nullptr) << r.what;
        BdrvCheckResult res = check(blk, 0);
        EXPECT_EQ(res.corruptions, r.corruptions) << r.what;
        EXPECT_EQ(res.leaks, r.leaks) << r.what;
        res = check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        EXPECT_EQ(res.corruptions_fixed, r.corruptions) << r.what;
        // A third check on the same open image, so a repair has to correct the state in memory as
        // well as report itself done.
        res = check(blk, 0);
        EXPECT_EQ(res.corruptions + res.leaks, 0) << r.what;
        std::vector<uint8_t> d = read_all(blk);
        blk_unref(blk);
        std::vector<uint8_t> expect = raw;
        // Two letters are compared because the "data_off" row also starts with a d. Only the
        // duplicate row changes what the guest reads: the random data that guest cluster 2 had is
        // no longer referenced.
        if (r.what[0] == 'd' && r.what[1] == 'u') {
            // Guest clusters 1 and 2 both held guest cluster 1's data; now
            // each has its own copy.
            std::copy(raw.begin() + K64, raw.begin() + 2 * K64, expect.begin() + 2 * K64);
            // The table is read after the close, when the repaired entries are in the file. Three
            // different values mean that no two guest clusters share a host cluster any more.
            EXPECT_EQ(info(img, "len(set(d['bat']))"), "3");
        }
        EXPECT_EQ(d, expect) << r.what;
        EXPECT_EQ(reader_view(img), expect) << r.what;
    }

    // The leak count and bytes, and the cut under fix-leaks.
    std::string img = tmp("l.hdd");
    write_image(raw, img, "cluster=65536");
    std::vector<uint8_t> b = read_bytes(img);
    size_t end = b.size();
    b.resize(end + 3 * K64 + K64 / 2, 0x11);
    zcow2_test_write(img, b);
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
    ASSERT_NE(blk, nullptr);
    BdrvCheckResult res = check(blk, BDRV_FIX_LEAKS);
    // Leaks that get fixed are still counted as found, so both numbers are 4 in the same result.
    EXPECT_EQ(res.leaks, 4);
    EXPECT_EQ(res.leaks_fixed, 4);
    EXPECT_EQ(res.bfi.allocated_clusters, 3u);
    EXPECT_EQ(res.bfi.total_clusters, 3u);
    blk_unref(blk);
    EXPECT_EQ(file_length(img), (off_t)end);
}

} // namespace

namespace
{

// Layouts whose clusters cannot be told apart from their neighbours are
// repaired so that new clusters never land on old data: a data area of the
// extended variant off a cluster boundary, and an old-variant entry off the
// clusters of the data area.
TEST_F(ParallelsTest, MisplacedClustersAreRepaired)
{
    struct Row {
        const char *what;
        PrlFields f;
        int corruptions;
    };
    // In the first row, entries of the extended variant count clusters of 8 sectors, so entry 2 is
    // sector 16, which is 4 sectors into a cluster counted from sector 12. In the second row, 129
    // - 2 = 127 and 385 - 2 = 383 are not multiples of 128. There the count is one per bad entry,
    // and in the first row one for the data offset.
    Row rows[] = {
        // 4 KiB clusters, the data area at sector 12 (not a cluster boundary).
        {"extended, data area off a boundary",
         {.tracks = 8,
          .bat_entries = 6,
          .nb_sectors = 48,
          .data_off = 12,
          .bat = {0, 2, 3},
          .file_size = 40 * 512},
         1},
        // Entries at sectors 129 and 385 of 64 KiB clusters from sector 2.
        {"old, entries off the data area's clusters",
         {.magic = "WithoutFreeSpace",
          .tracks = 128,
          .bat_entries = 4,
          .nb_sectors = 512,
          .data_off = 2,
          .bat = {129, 0, 385},
          .file_size = 513 * 512},
         2},
    };
    for (const Row &r : rows) {
        std::string img = tmp("m.hdd");
        zcow2_test_write(img, prl_image_of(r.f));
        BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        ASSERT_NE(blk, nullptr) << r.what;
        EXPECT_EQ(check(blk, 0).corruptions, r.corruptions) << r.what;
        check(blk, BDRV_FIX_ERRORS | BDRV_FIX_LEAKS);
        EXPECT_EQ(check(blk, 0).corruptions, 0) << r.what;
        // Every guest cluster written now holds its own data.
        int64_t len = blk_getlength(blk);
        int64_t cluster = (int64_t)r.f.tracks * 512;
        // All clusters are written before any is read. If two guest clusters shared a host
        // cluster, the later write would replace the earlier one's number. Numbers start at 1 so
        // that a cluster that lost its data and reads as zeros is noticed too.
        for (int64_t at = 0; at < len; at += cluster) {
            std::vector<uint8_t> d(512, (uint8_t)(1 + at / cluster));
            ASSERT_EQ(blk_pwrite(blk, at, 512, d.data(), 0), 0);
        }
        for (int64_t at = 0; at < len; at += cluster) {
            std::vector<uint8_t> d(512);
            ASSERT_EQ(blk_pread(blk, at, 512, d.data(), 0), 0);
            EXPECT_EQ(d[0], (uint8_t)(1 + at / cluster)) << r.what << " at " << at;
        }
        blk_unref(blk);
    }
}

} // namespace

namespace
{

// The findings' lines on standard error, without and with the repairs.
TEST_F(ParallelsTest, CheckLines)
{
    std::vector<uint8_t> raw = random_bytes(3 * K64, 17);
    std::string img = tmp("lines.hdd");
    write_image(raw, img, "cluster=65536 inuse");
    std::vector<uint8_t> b = read_bytes(img);
    // Host cluster 3, which guest cluster 2 used before, is left without an owner. This is the
    // 65536 bytes of leaked space in the expected lines.
    prl_put32(b, 64 + 8, 2);  // guest 2 shares guest 1's cluster
    prl_put32(b, 48, 100000); // data offset past the file
    zcow2_test_write(img, b);
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
    ASSERT_NE(blk, nullptr);
    // Capturing starts after the open, so only the check's own lines are compared, in their exact
    // order.
    testing::internal::CaptureStderr();
    check(blk, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR image was not closed correctly\n"
              "ERROR data_off field has incorrect value\n"
              "ERROR space leaked at the end of the image 65536\n"
              "ERROR duplicate offset in BAT entry 2\n");
    testing::internal::CaptureStderr();
    // Only errors are to be fixed, so the leak keeps its ERROR line while the other three change
    // to Repairing. The same four findings appear again because the first check, run without
    // repair flags, changed nothing.
    check(blk, BDRV_FIX_ERRORS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Repairing image was not closed correctly\n"
              "Repairing data_off field has incorrect value\n"
              "ERROR space leaked at the end of the image 65536\n"
              "Repairing duplicate offset in BAT entry 2\n");
    blk_unref(blk);
}

// An image left in use (the process gone without closing it) is repaired
// by the next writable open and keeps the data flushed before.
TEST_F(ParallelsTest, LeftInUseIsRepairedAtOpen)
{
    std::string img = tmp("u.hdd");
    std::string copy = tmp("u-copy.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(8 * MiB)}}), "");
    BlockBackend *blk = open_prl(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> piece = random_bytes(8192, 18);
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, 8192, piece.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    // The copy is taken while the image is still open, so it has the in-use mark and the
    // preallocated tail that a vanished process would leave. It must come after the flush, which
    // brings the data and its table entry into the file, and before blk_unref, which cleans up the
    // original.
    sh("cp " + img + " " + copy);
    blk_unref(blk);
    EXPECT_EQ(info(copy, "d['inuse'], d['file_size'] > 100 * 1048576"),
              std::to_string(0x746F6E59) + " True");

    // Read-only it opens as it is.
    blk = open_prl(copy, nullptr, 0);
    ASSERT_NE(blk, nullptr);
    blk_unref(blk);
    EXPECT_EQ(info(copy, "d['inuse']"), std::to_string(0x746F6E59));

    testing::internal::CaptureStderr();
    blk = open_prl(copy);
    // The capture is ended before the ASSERT below: a failing ASSERT returns from the test at once
    // and would leave standard error captured for the tests that follow.
    std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr);
    EXPECT_NE(lines.find("Repairing image was not closed correctly\n"), std::string::npos);
    EXPECT_NE(lines.find("Repairing space leaked at the end of the image "), std::string::npos);
    // One header cluster and the one data cluster written, 1 MiB each.
    EXPECT_EQ(file_length(copy), 2 * MiB) << "the preallocated tail is cut";
    std::vector<uint8_t> d(8192);
    ASSERT_EQ(blk_pread(blk, 3 * MiB, 8192, d.data(), 0), 0);
    EXPECT_EQ(d, piece);
    blk_unref(blk);
    EXPECT_EQ(info(copy, "d['inuse']"), "0");
    std::vector<uint8_t> view = reader_view(copy);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), view.begin() + 3 * MiB));
}

// A write into an unallocated cluster over a backing file copies the
// whole cluster from it.
TEST_F(ParallelsTest, BackingCopyOnWrite)
{
    std::string base = tmp("cow-base.raw");
    std::vector<uint8_t> base_data = random_bytes(4 * K64, 19);
    zcow2_test_write(base, base_data);
    std::string img = tmp("cow.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(4 * K64)}, {"cluster-size", "65536"}}), "");
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE,
                                 {{"backing.driver", "file"}, {"backing.filename", base}});
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> piece = random_bytes(4096, 20);
    ASSERT_EQ(blk_pwrite(blk, K64 + 4096, 4096, piece.data(), 0), 0);
    std::vector<uint8_t> expect = base_data;
    std::copy(piece.begin(), piece.end(), expect.begin() + K64 + 4096);
    EXPECT_EQ(first_difference(read_all(blk), expect), -1);
    blk_unref(blk);
    // Only the cluster written to is allocated; reading the whole disk before did not copy
    // anything else into the image.
    EXPECT_EQ(info(img, "d['bat']"), "[0, 1, 0, 0]");
    std::vector<uint8_t> view = reader_view(img);
    // The reader is given the image alone, without the base. That makes this the proof that the
    // base's bytes around the piece were really copied into the new cluster; the other clusters
    // are left out because their data is only in the base.
    EXPECT_TRUE(std::equal(view.begin() + K64, view.begin() + 2 * K64, expect.begin() + K64));
}

} // namespace

namespace
{

struct PrlPending {
    // Marks a request as unfinished. A finished one stores 0 or a negative errno, so INT_MAX
    // cannot be mistaken for a result.
    int ret = INT_MAX;
    static void cb(void *o, int r) { static_cast<PrlPending *>(o)->ret = r; }
};

// Many allocating writes at once, some spanning two clusters: each cluster
// gets its own host cluster and the table written back names them all.
TEST_F(ParallelsTest, ConcurrentAllocations)
{
    constexpr int N = 40;
    std::string img = tmp("race.hdd");
    ASSERT_EQ(create(img, {{"size", std::to_string(N * 2 * K64)}, {"cluster-size", "65536"}}), "");
    BlockBackend *blk = open_prl(img, nullptr, BDRV_OPEN_READ_WRITE,
                                 {{"file.aio", "threads"}, {"prealloc-size", "256K"}});
    ASSERT_NE(blk, nullptr);
    // The four vectors get their full size before the first request: the requests in flight keep
    // pointers into them, which a reallocation would leave dangling.
    std::vector<std::vector<uint8_t>> data(N);
    std::vector<ZUVOIOVector> qiov(N);
    std::vector<PrlPending> done(N);
    std::vector<uint8_t> want(N * 2 * K64);
    for (int i = 0; i < N; i++) {
        // Every write has a pair of clusters, 2i and 2i + 1, to itself. When i is a multiple of 3
        // it starts 4096 bytes before the middle of its pair and touches both: for i = 3, 7 *
        // 65536 - 4096 = 454656, up to 462848. Otherwise it starts at the pair's beginning and
        // touches one: for i = 1, 131072.
        int64_t at = (int64_t)(i * 2 + (i % 3 == 0)) * K64 - (i % 3 == 0 ? 4096 : 0);
        data[i] = random_bytes(8192, 200 + i);
        std::copy(data[i].begin(), data[i].end(), want.begin() + at);
        zuvo_iovec_init_buf(&qiov[i], data[i].data(), data[i].size());
        blk_aio_pwritev(blk, at, &qiov[i], (BdrvRequestFlags)0, PrlPending::cb, &done[i]);
    }
    // The number of rounds is limited; a request still open after them keeps INT_MAX and fails the
    // check on its result below.
    for (int spins = 0; spins < 100000; spins++) {
        if (std::all_of(done.begin(), done.end(),
                        [](const PrlPending &p) { return p.ret != INT_MAX; })) {
            break;
        }
        aio_poll(zuvo_get_aio_context(), true);
    }
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(done[i].ret, 0) << i;
    }
    EXPECT_EQ(first_difference(read_all(blk), want), -1);
    BdrvCheckResult res = check(blk, 0);
    EXPECT_EQ(res.corruptions, 0);
    blk_unref(blk);
    // Of the 40 writes, 14 (i = 0, 3, up to 39) span two clusters, so 40 + 40 / 3 + 1 = 54 entries
    // must be set. An equal count of distinct values shows that no host cluster was handed out
    // twice.
    EXPECT_EQ(info(img, "len([e for e in d['bat'] if e]), len(set(e for e in d['bat'] if e))"),
              std::to_string(N + N / 3 + 1) + " " + std::to_string(N + N / 3 + 1));
    EXPECT_EQ(first_difference(reader_view(img), want), -1);
}

} // namespace
