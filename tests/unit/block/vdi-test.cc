// The VDI driver over real host files, checked by the independent reader
// and writer (tests/functional/vdiimg.py) and by 7-Zip: probing, the
// header checks of open with their messages, creation through both paths,
// allocation of whole blocks, block status, the check, and concurrent
// allocations leaving a header and map that match.
#include "vdi-test.h"

namespace
{


// The driver's probe function is called directly on a built header, so no file or open is
// involved. It scores a match 100 and anything else 0.
TEST_F(VdiTest, Probe)
{
    std::vector<uint8_t> good = vdi_image_of(VdiFields{});
    EXPECT_EQ(bdrv_vdi.bdrv_probe(good.data(), 512, "x"), 100);
    // The same good header with one byte less on offer scores 0, so the probe wants a full
    // 512-byte sector before it will match.
    EXPECT_EQ(bdrv_vdi.bdrv_probe(good.data(), 511, "x"), 0);
    VdiFields other;
    other.signature = 0xBEDA107E;
    std::vector<uint8_t> b = vdi_image_of(other);
    EXPECT_EQ(bdrv_vdi.bdrv_probe(b.data(), 512, "x"), 0);
    // Only the signature decides: a version the open refuses still probes.
    VdiFields old;
    // The major version sits in the high 16 bits and the minor in the low 16, so this is 1.0,
    // which HeaderChecks expects the open to refuse.
    old.version = 0x00010000;
    b = vdi_image_of(old);
    EXPECT_EQ(bdrv_vdi.bdrv_probe(b.data(), 512, "x"), 100);
}

// Table of headers and the message each must give. Most rows change a single field of an otherwise
// good header, so the expected message comes from the check of that field. Rows that change two
// fields do so to get past one check and reach another, or to show which of two checks runs first.
TEST_F(VdiTest, HeaderChecks)
{
    struct Row {
        const char *what;
        VdiFields f;
        std::string error; // "" = opens
    };
    // Applies the row's change to a fresh VdiFields and returns it by value, so no change carries
    // over from one row to the next.
    auto with = [](auto f) {
        VdiFields h;
        f(h);
        return h;
    };
    Row rows[] = {
        {"good", VdiFields{}, ""},
        {"signature", with([](VdiFields &h) { h.signature = 0x12345678; }),
         "Image not in VDI format (bad signature 12345678)"},
        {"version 1.0", with([](VdiFields &h) { h.version = 0x00010000; }),
         "unsupported VDI image (version 1.0)"},
        {"version 2.1", with([](VdiFields &h) { h.version = 0x00020001; }),
         "unsupported VDI image (version 2.1)"},
        {"map offset", with([](VdiFields &h) { h.offset_bmap = 513; }),
         "unsupported VDI image (unaligned block map offset 0x201)"},
        {"data offset", with([](VdiFields &h) { h.offset_data = 1025; }),
         "unsupported VDI image (unaligned data offset 0x401)"},
        {"sector size", with([](VdiFields &h) { h.sector_size = 4096; }),
         "unsupported VDI image (sector size 4096 is not 512)"},
        {"block size", with([](VdiFields &h) { h.block_size = 1 << 21; }),
         "unsupported VDI image (block size 2097152 is not 1048576)"},
        {"disk too big for the map", with([](VdiFields &h) { h.disk_size = 4 * MiB + 512; }),
         "unsupported VDI image (disk size 4194816, image bitmap has room for 4194304)"},
        {"link", with([](VdiFields &h) { h.link_first = 1; }),
         "unsupported VDI image (non-NULL link UUID)"},
        {"parent", with([](VdiFields &h) { h.parent_last = 1; }),
         "unsupported VDI image (non-NULL parent UUID)"},
        {"too many blocks", with([](VdiFields &h) { h.blocks_in_image = 0x1FFFFF81; }),
         "unsupported VDI image (too many blocks 536870785, max is 536870784)"},
        {"size above the maximum", with([](VdiFields &h) { h.disk_size = 0x1FFFFF8000001ULL; }),
         "Unsupported VDI image size (size is 0x1fffff8000001, max supported is 0x1fffff8000000)"},
        // The signature is checked after the size.
        {"size before signature", with([](VdiFields &h) {
             // Both fields are bad here, and only the size message is accepted, which pins the
             // order of the two checks. The expected text stops before the numbers because the
             // comparison below is by prefix.
             h.disk_size = ~0ULL;
             h.signature = 0;
         }),
         "Unsupported VDI image size"},
        // A map bigger than the file would size an allocation from
        // nothing.
        {"map past the file", with([](VdiFields &h) {
             // 0x1FFFFF80 is 536870784, the largest count the previous check lets through, so the
             // comparison with the file length has to refuse it. The map alone would take 4 *
             // 536870784 = 2147483136 bytes, far more than the file holds.
             h.blocks_in_image = 0x1FFFFF80;
             h.disk_size = 0;
         }),
         "unsupported VDI image (block map past the end of the file)"},
        {"map offset past the file", with([](VdiFields &h) { h.offset_bmap = 0xFFFFFE00; }),
         "unsupported VDI image (block map past the end of the file)"},
        {"no blocks", with([](VdiFields &h) {
             // The disk size must go to zero with the block count: a map without entries has room
             // for 0 bytes, and a larger disk would be refused as too big for the map.
             h.blocks_in_image = 0;
             h.disk_size = 0;
         }),
         ""},
    };
    for (const Row &r : rows) {
        std::string img = tmp("bad.vdi");
        zcow2_test_write(img, vdi_image_of(r.f));
        std::string why;
        BlockDriverState *bs = open_options(on_file(img), BDRV_OPEN_READ_WRITE, &why);
        // rfind with position 0 can only match at the start, so this is a prefix test. An empty
        // expected error matches any text, which is why the next line also requires that a message
        // appears exactly when one is expected.
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
        EXPECT_EQ(why.empty(), r.error.empty()) << r.what << ": " << why;
        if (bs) {
            bdrv_unref(bs);
        }
    }
}

// The length is rounded up to the next 512-byte sector and not down, so the last guest byte stays
// reachable: 3145729 bytes open as 3146240.
TEST_F(VdiTest, SizeBetweenSectorsOpensRoundedUp)
{
    VdiFields f;
    f.disk_size = 3 * MiB + 1;
    std::string img = tmp("odd.vdi");
    zcow2_test_write(img, vdi_image_of(f));
    BlockBackend *blk = open_vdi(img);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 3 * MiB + 512);
    blk_unref(blk);
}

// Checks the files that creation writes, through the structured options (create) and the option
// list (create_flat), then opens the last one. Expected offsets follow from one rule: a 512-byte
// header, then 4 map bytes per 1 MiB block rounded up to a sector, then the data.
TEST_F(VdiTest, CreationLayouts)
{
    std::string img = tmp("c.vdi");
    ASSERT_EQ(create(img, {{"size", "1073741824"}}), "");
    // 1 GiB is 1024 blocks, so the map takes 4096 bytes and the data starts at 512 + 4096 = 4608.
    // The file ends there too, since a dynamic image (type 1) starts with no data blocks and its
    // map holds only the unallocated marker. 65537 is 0x00010001, version 1.1.
    EXPECT_EQ(info(img, "d['text'] == '<<< ZUVO VM Virtual Disk Image >>>\\n', d['version'], "
                        "d['header_size'], d['image_type'], d['offset_bmap'], d['offset_data'], "
                        "d['sector_size'], d['disk_size'], d['block_size'], "
                        "d['blocks_in_image'], d['blocks_allocated'], d['file_size'], "
                        "set(d['bmap']) == {0xFFFFFFFF}, d['uuid_link'] == d['uuid_parent'], "
                        "d['uuid_image'] != d['uuid_last_snap'], d['unused2_zero']"),
              "True 65537 384 1 512 4608 512 1073741824 1048576 1024 0 4608 True True True True");

    ASSERT_EQ(create(img, {{"size", "1073741824"}, {"preallocation", "metadata"}}), "");
    // Metadata preallocation gives a static image (type 2): block n is stored at index n and the
    // file has its full length from the start.
    EXPECT_EQ(info(img, "d['image_type'], d['blocks_allocated'], d['bmap'] == list(range(1024)), "
                        "d['file_size']"),
              "2 1024 True " + std::to_string(4608 + 1024 * MiB));
    // The file is 1 GiB long but must occupy less than 1 MiB on the host, so the data area has to
    // be a hole.
    EXPECT_LT(file_allocated(img), 1 * MiB) << "no preallocation of the data";

    // The map's last sector is padded with zeroes.
    ASSERT_EQ(create(img, {{"size", std::to_string(3 * MiB)}}), "");
    // Three entries fill 12 bytes of the map's single sector, so the data offset is 512 + 512 =
    // 1024.
    EXPECT_EQ(info(img, "d['offset_data'], d['bmap_padding_zero'], d['file_size']"),
              "1024 True 1024");

    int ret = 0;
    EXPECT_EQ(create(img, {{"size", "1048576"}, {"preallocation", "falloc"}}, &ret),
              "Preallocation mode not supported for vdi");
    // The two kinds of refusal carry different codes: an unsupported preallocation mode is
    // -EINVAL, a size one byte over the maximum is -ENOTSUP.
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(create(img, {{"size", "1048576"}, {"preallocation", "full"}}, &ret),
              "Preallocation mode not supported for vdi");
    EXPECT_EQ(create(img, {{"size", std::to_string(0x1FFFFF8000001ULL)}}, &ret),
              "Unsupported VDI image size (size is 0x1fffff8000001, max supported is "
              "0x1fffff8000000)");
    EXPECT_EQ(ret, -ENOTSUP);

    // From the option list: 1 MiB + 1 byte is taken up to a sector and
    // gets two blocks; "static" is metadata preallocation.
    std::string flat = tmp("flat.vdi");
    ASSERT_EQ(create_flat(flat, "size=1048577"), "");
    EXPECT_EQ(info(flat, "d['disk_size'], d['blocks_in_image'], d['image_type'], d['file_size']"),
              "1049088 2 1 1024");
    ASSERT_EQ(create_flat(flat, "size=2M,static=on"), "");
    EXPECT_EQ(info(flat, "d['image_type'], d['blocks_allocated'], d['bmap'], d['file_size']"),
              "2 2 [0, 1] " + std::to_string(1024 + 2 * MiB));

    // Created images open; a static one reads zeroes and reports its
    // blocks as data.
    BlockBackend *blk = open_vdi(flat);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 2 * MiB);
    std::vector<uint8_t> d = read_all(blk);
    EXPECT_EQ(std::count(d.begin(), d.end(), 0), (long)d.size());
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    int st = bdrv_block_status(blk_bs(blk), MiB + 4096, MiB, &pnum, &map, &file);
    EXPECT_EQ(st & (BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID),
              BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID);
    // The query starts 4096 bytes into block 1 and asks for 1 MiB, but the answer ends with the
    // block, which here is also the end of the disk.
    EXPECT_EQ(pnum, MiB - 4096);
    // Host offset = data offset 1024 + index 1 * 1 MiB + 4096 within the block.
    EXPECT_EQ(map, 1024 + MiB + 4096);
    EXPECT_EQ(file, blk_bs(blk)->file->bs);
    blk_unref(blk);
}

// Follows the map and the file length through three writes: one that allocates, one into the same
// block, and one that spans two new blocks. Indexes are handed out in order of allocation, not of
// guest position.
TEST_F(VdiTest, FirstWriteAllocatesAWholeBlock)
{
    std::string img = tmp("w.vdi");
    ASSERT_EQ(create(img, {{"size", std::to_string(8 * MiB)}}), "");
    // Old bytes where the block will go: the full-block write replaces
    // them with zeroes around the piece.
    sh("printf 'stale' | dd of=" + img + " bs=1 seek=" + std::to_string(1024 + 8192) +
       " conv=notrunc 2>/dev/null");
    BlockBackend *blk = open_vdi(img);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> piece = random_bytes(4096, 7);
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB, 4096, piece.data(), 0), 0);
    // The image is inspected while still open, so the header and map must have reached the file by
    // the time the write returns. Guest block 3 got index 0, and the file grew by one whole block
    // for a 4096-byte write.
    EXPECT_EQ(info(img, "d['blocks_allocated'], d['bmap'], d['file_size']"),
              "1 [4294967295, 4294967295, 4294967295, 0, 4294967295, 4294967295, 4294967295, "
              "4294967295] " +
                  std::to_string(1024 + MiB));
    std::vector<uint8_t> file = read_bytes(img);
    ASSERT_EQ(file.size(), (size_t)(1024 + MiB));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), file.begin() + 1024));
    // The range is exactly MiB - 4096 bytes long, so this count requires each of them to be zero,
    // including the place where the stale bytes were.
    EXPECT_EQ(std::count(file.begin() + 1024 + 4096, file.end(), 0), MiB - 4096);

    // A write into the allocated block goes in place; a second block takes
    // the next index.
    std::vector<uint8_t> more = random_bytes(8192, 8);
    ASSERT_EQ(blk_pwrite(blk, 3 * MiB + 65536, 8192, more.data(), 0), 0);
    std::vector<uint8_t> across = random_bytes(8192, 9);
    // Starts 4096 bytes before the end of guest block 5 and ends 4096 bytes into block 6, so one
    // request allocates indexes 1 and 2. The count of 3 below also shows that the previous write
    // allocated nothing.
    ASSERT_EQ(blk_pwrite(blk, 6 * MiB - 4096, 8192, across.data(), 0), 0);
    EXPECT_EQ(info(img, "d['blocks_allocated'], d['bmap'][3:7], d['file_size']"),
              "3 [0, 4294967295, 1, 2] " + std::to_string(1024 + 3 * MiB));

    std::vector<uint8_t> want(8 * MiB);
    std::copy(piece.begin(), piece.end(), want.begin() + 3 * MiB);
    std::copy(more.begin(), more.end(), want.begin() + 3 * MiB + 65536);
    std::copy(across.begin(), across.end(), want.begin() + 6 * MiB - 4096);
    EXPECT_EQ(read_all(blk), want);
    blk_unref(blk);
    // Once the image is closed, the outside readers must see the same bytes that the driver
    // returned, with zeroes in the blocks never written.
    EXPECT_EQ(reader_view(img), want);
    EXPECT_EQ(sevenzip_view(img), want);
}

TEST_F(VdiTest, AllocationsAcrossMapSectorsReachTheFile)
{
    // One request allocating the blocks either side of a block-map sector
    // boundary: both entries must reach the file, whether the map sectors
    // go out together with the header (the first one follows it) or alone.
    struct Case {
        uint64_t block;     // the second of the two blocks allocated
        const char *what;
    };
    // A map sector holds 512 / 4 = 128 entries. Blocks 127 and 128 therefore have their entries in
    // sectors 0 and 1, and blocks 255 and 256 in sectors 1 and 2.
    for (const Case &c : {Case{128, "map sectors 0 and 1, written with the header"},
                          Case{256, "map sectors 1 and 2"}}) {
        std::string img = tmp("across.vdi");
        ASSERT_EQ(create(img, {{"size", std::to_string(300 * MiB)}}), "") << c.what;
        BlockBackend *blk = open_vdi(img);
        ASSERT_NE(blk, nullptr) << c.what;
        std::vector<uint8_t> piece = random_bytes(8192, (unsigned)c.block);
        // Half of the 8192 bytes falls in block c.block - 1 and half in c.block, so a single
        // request has to allocate both.
        int64_t at = (int64_t)(c.block * MiB) - 4096;
        ASSERT_EQ(blk_pwrite(blk, at, 8192, piece.data(), 0), 0) << c.what;
        blk_unref(blk);
        // The slice shows the two new entries. The count of entries below the two free markers
        // shows that no other entry in the map was changed into an allocated one.
        EXPECT_EQ(info(img, "d['blocks_allocated'], d['bmap'][" + std::to_string(c.block - 1) +
                                ":" + std::to_string(c.block + 1) +
                                "], len([e for e in d['bmap'] if e < 0xFFFFFFFE])"),
                  "2 [0, 1] 2")
            << c.what;
        std::vector<uint8_t> file = read_bytes(img);
        // 300 entries take 1200 bytes, rounded up to three sectors, so the data starts at 512 +
        // 1536 = 2048.
        size_t data = 512 + 3 * 512;
        ASSERT_EQ(file.size(), data + 2 * MiB) << c.what;
        // The first half is the tail of the block at index 0 and the second half the head of the
        // one at index 1, so the two pieces lie next to each other in the file.
        EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + 4096,
                               file.begin() + (ptrdiff_t)(data + MiB - 4096)))
            << c.what;
        EXPECT_TRUE(std::equal(piece.begin() + 4096, piece.end(),
                               file.begin() + (ptrdiff_t)(data + MiB)))
            << c.what;
    }
}

TEST_F(VdiTest, ReadsImagesOfTheOutsideWriter)
{
    // Guest blocks stored out of order, a gap after the map, discarded and
    // never-written blocks; static images with every block in place.
    std::string raw = tmp("src.raw");
    // Eight guest blocks, the last holding only 1536 bytes. That is a whole number of sectors, so
    // the opened length must equal the source size without rounding.
    std::vector<uint8_t> src = random_bytes(7 * MiB + 1536, 21);
    std::fill(src.begin() + 2 * MiB, src.begin() + 3 * MiB, 0);
    // Copied after block 2 was cleared, so this expected view has zeroes in both block 2 and the
    // discarded block 5.
    std::vector<uint8_t> with_discard = src;
    std::fill(with_discard.begin() + 5 * MiB, with_discard.begin() + 6 * MiB, 0);
    zcow2_test_write(raw, src);
    struct Row {
        const char *options;
        const std::vector<uint8_t> *want;
    } rows[] = {
        {"", &src},
        {"shuffle=5", &src},
        {"shuffle=6 gap=9 discard=5", &with_discard},
        {"static", &src},
        {"static gap=1", &src},
    };
    std::string img = tmp("outside.vdi");
    for (const Row &r : rows) {
        sh(vdiimg + "write " + raw + " " + img + " " + r.options);
        EXPECT_EQ(sevenzip_view(img), *r.want) << r.options << ": 7-Zip disagrees";
        BlockBackend *blk = open_vdi(img, nullptr, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), (int64_t)src.size());
        EXPECT_EQ(read_all(blk), *r.want) << r.options;
        // A never-written or discarded block reads as zeroes and says so.
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        // Asks about blocks 2 to 4 at once, yet 1 MiB is the expected answer in each row. In the
        // static rows all three blocks are data, so it is the block edge that ends the answer and
        // not a change of state.
        int st = bdrv_block_status(blk_bs(blk), 2 * MiB, 3 * MiB, &pnum, &map, &file);
        if (strstr(r.options, "static")) {
            EXPECT_EQ(st & BDRV_STATUS_DATA, BDRV_STATUS_DATA) << r.options;
        } else {
            EXPECT_EQ(st & (BDRV_STATUS_ZERO | BDRV_STATUS_DATA), BDRV_STATUS_ZERO) << r.options;
        }
        EXPECT_EQ(pnum, MiB);
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << r.options;
        blk_unref(blk);
    }
}

// Feeds hand-made maps of four entries to the check and compares its messages word for word. The
// rows also fix what is counted as allocated: a duplicate counts, an index that is too large does
// not, and neither do the two free markers. In the last row entries 0 and 1 count and the 4 does
// not, giving 2 against the header's 1.
TEST_F(VdiTest, CheckReportsEveryFault)
{
    struct Row {
        const char *what;
        std::vector<uint32_t> bmap;
        uint32_t allocated;
        std::string lines;
    } rows[] = {
        {"clean", {0, 0xFFFFFFFF, 1, 0xFFFFFFFE}, 2, ""},
        {"too large", {0, 7, 1, 0xFFFFFFFF}, 2, "ERROR: block index 1 too large, is 7\n"},
        {"twice", {0, 1, 1, 0xFFFFFFFF}, 3, "ERROR: block index 2 also used by 1\n"},
        {"mismatch", {0, 1, 0xFFFFFFFF, 0xFFFFFFFF}, 3,
         "ERROR: allocated blocks mismatch, is 2, should be 3\n"},
        {"all three", {3, 3, 4, 0xFFFFFFFF}, 1,
         "ERROR: block index 1 also used by 0\nERROR: block index 2 too large, is 4\n"
         "ERROR: allocated blocks mismatch, is 2, should be 1\n"},
    };
    for (const Row &r : rows) {
        VdiFields f;
        f.bmap = r.bmap;
        f.blocks_allocated = r.allocated;
        // Room for four whole blocks after the first 1024 bytes, so indexes 0 to 3 lie within the
        // file.
        f.file_size = 1024 + 4 * MiB;
        std::string img = tmp("check.vdi");
        zcow2_test_write(img, vdi_image_of(f));
        BlockBackend *blk = open_vdi(img, nullptr, 0);
        ASSERT_NE(blk, nullptr);
        BdrvCheckResult res = {};
        testing::internal::CaptureStderr();
        // Faults in the image do not make the call fail: it returns 0 and reports them through res
        // and stderr.
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, r.lines) << r.what;
        // Each fault prints one line and adds one corruption, so the number of newlines expected
        // is also the corruption count.
        EXPECT_EQ(res.corruptions, (int)std::count(r.lines.begin(), r.lines.end(), '\n'))
            << r.what;
        // Repair is refused for all the rows, the clean one included.
        BdrvCheckResult fix = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &fix, BDRV_FIX_ERRORS), -ENOTSUP);
        blk_unref(blk);
    }
}

// Result slot of one asynchronous request. INT_MAX means still running; it cannot be confused with
// a result, which is 0 or a negative errno.
struct Pending {
    int ret = INT_MAX;
    static void cb(void *o, int r) { static_cast<Pending *>(o)->ret = r; }
};

TEST_F(VdiTest, ConcurrentAllocationsLeaveAMatchingHeaderAndMap)
{
    // Many requests allocating at once, each over its own block and some
    // spanning two: the header and map written last must name every block
    // in use, whatever order the file completed the writes in.
    constexpr int N = 48;
    for (const char *aio : {"threads"}) {
        std::string img = tmp("race.vdi");
        ASSERT_EQ(create(img, {{"size", std::to_string(N * 2 * MiB)}}), "");
        BlockBackend *blk = open_vdi(img, nullptr, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_FLUSH,
                                     {{"file.aio", aio}});
        if (!blk) {
            continue;
        }
        // All the vectors get their final size before the first request is issued. The requests
        // keep pointers into data, qiov and done until they complete, so growing any of these in
        // the loop would leave them dangling.
        std::vector<std::vector<uint8_t>> data(N);
        std::vector<ZUVOIOVector> qiov(N);
        std::vector<Pending> done(N);
        std::vector<uint8_t> want(N * 2 * MiB);
        for (int i = 0; i < N; i++) {
            // Each request owns guest blocks 2i and 2i + 1, so no two requests share a block.
            // Every third one straddles the pair: i = 3 starts at 7 MiB - 4096 and touches blocks
            // 6 and 7, while i = 1 starts at 2 MiB and stays in block 2.
            int64_t at = (int64_t)(i * 2 + (i % 3 == 0)) * MiB - (i % 3 == 0 ? 4096 : 0);
            data[i] = random_bytes(8192, 100 + i);
            std::copy(data[i].begin(), data[i].end(), want.begin() + at);
            zuvo_iovec_init_buf(&qiov[i], data[i].data(), data[i].size());
            blk_aio_pwritev(blk, at, &qiov[i], 0, Pending::cb, &done[i]);
        }
        // aio_poll runs the completion callbacks that fill done. If the limit on rounds is
        // reached, an unfinished request still holds INT_MAX and fails the check that follows.
        for (int spins = 0; spins < 100000; spins++) {
            if (std::all_of(done.begin(), done.end(), [](const Pending &p) {
                    return p.ret != INT_MAX;
                })) {
                break;
            }
            aio_poll(zuvo_get_aio_context(), true);
        }
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(done[i].ret, 0) << i;
        }
        blk_unref(blk);
        // One block per request plus a second for each straddling one: 48 + 16 = 64.
        int allocated = N + N / 3;
        // Which request gets which index depends on timing, so only the set is checked: sorted,
        // the indexes must be 0 to 63, without a gap or a duplicate.
        EXPECT_EQ(info(img, "d['blocks_allocated'], len([e for e in d['bmap'] if e < 0xFFFFFFFE]), "
                            "sorted(e for e in d['bmap'] if e < 0xFFFFFFFE) == "
                            "list(range(d['blocks_allocated']))"),
                  std::to_string(allocated) + " " + std::to_string(allocated) + " True")
            << aio;
        // The index check would still pass if two entries were swapped; comparing the guest
        // contents shows that each entry leads to its own block's data.
        EXPECT_TRUE(reader_view(img) == want) << aio;
    }
}

} // namespace
