// The read-only formats' rules, case by case: probes, header refusals with
// their messages, and reads that must equal the writer's disk or fail
// with -EIO where the image cannot give the data.
#include "readonly-formats-test.h"

#include <zlib.h>

namespace
{

// ---- cloop ----

struct CloopImage {
    std::vector<uint8_t> head; // the 128-byte script and the two counts
    std::vector<std::vector<uint8_t>> streams;
};

CloopImage split_cloop(const std::vector<uint8_t> &b)
{
    CloopImage c{std::vector<uint8_t>(b.begin(), b.begin() + 136), {}};
    uint32_t n = (uint32_t)RoImageTest::get_be(b, 132, 4);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t from = RoImageTest::get_be(b, 136 + 8 * i, 8);
        uint64_t to = RoImageTest::get_be(b, 136 + 8 * (i + 1), 8);
        c.streams.emplace_back(b.begin() + (ptrdiff_t)from, b.begin() + (ptrdiff_t)to);
    }
    return c;
}

std::vector<uint8_t> join_cloop(const CloopImage &c)
{
    std::vector<uint8_t> b = c.head;
    uint64_t pos = 136 + 8 * (c.streams.size() + 1);
    auto put = [&b](uint64_t v) {
        for (int i = 7; i >= 0; i--) {
            b.push_back((uint8_t)(v >> (8 * i)));
        }
    };
    for (const auto &s : c.streams) {
        put(pos);
        pos += s.size();
    }
    put(pos);
    for (const auto &s : c.streams) {
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

std::vector<uint8_t> deflate_bytes(size_t n, uint8_t fill)
{
    std::vector<uint8_t> in(n, fill);
    uLongf len = compressBound(n);
    std::vector<uint8_t> out(len);
    compress2(out.data(), &len, in.data(), n, 9);
    out.resize(len);
    return out;
}

} // namespace

class CloopTest : public RoImageTest
{
};

TEST_F(CloopTest, ProbeComparesAtMostTheScriptsLength)
{
    RoImage im = make("p.cloop", R"({"format": "cloop", "size": 8192, "block_size": 4096})");
    struct Row {
        int size;
        int flip; // a byte changed before the probe, or -1
        int score;
    } rows[] = {
        {512, -1, 2}, {83, -1, 2}, {40, -1, 2},  {1, -1, 2},
        {512, 82, 0}, {40, 39, 0}, {512, 83, 2}, // past the script: not compared
        {82, 82, 2},                             // the changed byte lies beyond a short buffer
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> buf(im.bytes.begin(), im.bytes.begin() + 512);
        if (r.flip >= 0) {
            buf[r.flip] ^= 0x20;
        }
        EXPECT_EQ(bdrv_cloop.bdrv_probe(buf.data(), r.size, "x.img"), r.score)
            << r.size << " " << r.flip;
    }
    // The probe walk picks the format by content.
    BlockDriverState *bs = open_probed(im.path);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->drv->format_name, "cloop");
    bdrv_unref(bs);
}

TEST_F(CloopTest, ReadsEqualTheWritersDisk)
{
    for (int bs : {512, 4096, 65536, 1 << 20}) {
        for (const char *data : {"pattern", "zero", "random"}) {
            SCOPED_TRACE(std::to_string(bs) + " " + data);
            std::string spec = R"({"format": "cloop", "block_size": )" + std::to_string(bs) +
                               R"(, "size": )" + std::to_string(bs * 5) + R"(, "data": ")" + data +
                               "\"}";
            RoImage im = make("r.cloop", spec);
            BlockBackend *blk = open_ro("cloop", im.path);
            ASSERT_NE(blk, nullptr);
            EXPECT_EQ(read_all(blk), im.model);
            // Sectors out of order cross blocks and come back to the cached one.
            std::vector<uint8_t> one(512);
            for (size_t at : {(size_t)bs * 3 + 512 * 0, (size_t)512, (size_t)bs * 5 - 512}) {
                if (at + 512 > im.model.size()) {
                    continue;
                }
                ASSERT_EQ(read_at(blk, (int64_t)at, one), 0);
                EXPECT_TRUE(std::equal(one.begin(), one.end(), im.model.begin() + at)) << at;
            }
            blk_unref(blk);
        }
    }
}

TEST_F(CloopTest, HeaderRefusals)
{
    RoImage im = make("h.cloop", R"({"format": "cloop", "size": 20480, "block_size": 4096})");
    struct Row {
        size_t at;
        int width;
        uint64_t value;
        const char *error; // "" when the image opens
    } rows[] = {
        {128, 4, 0, "block_size cannot be zero"},
        {128, 4, 1000, "block_size 1000 must be a multiple of 512"},
        {128, 4, 64 * 1024 * 1024 + 512, "block_size 67109376 must be 64 MB or less"},
        {128, 4, 64 * 1024 * 1024, ""},
        {132, 4, 536870912, "n_blocks 536870912 must be 536870911 or less"},
        {132, 4, 536870911, "image requires too many offsets, try increasing block size"},
        {132, 4, 67108864, "image requires too many offsets, try increasing block size"},
        // The largest table: 512 MiB, whose entry 6 is the first stream's
        // first bytes.
        {132, 4, 67108863, "invalid compressed block size at index 6, image file is corrupt"},
        {136 + 8 * 3, 8, 150,
         "offsets not monotonically increasing at index 3, image file is "
         "corrupt"},
        {136 + 8, 8, 136 + 48 + 128 * 1024 * 1024 + 1,
         "invalid compressed block size at index 1, image file is corrupt"},
        // 128 MiB is still a block size: the next offset is then the fault.
        {136 + 8, 8, 136 + 48 + 128 * 1024 * 1024,
         "offsets not monotonically increasing at index 2, image file is corrupt"},
        {132, 4, 4, ""}, // fewer blocks than the file holds
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error);
        std::vector<uint8_t> b = im.bytes;
        put_be(b, r.at, r.value, r.width);
        write_bytes(tmp("bad.cloop"), b);
        std::string why;
        BlockBackend *blk = open_ro("cloop", tmp("bad.cloop"), &why);
        EXPECT_EQ(why, r.error);
        if (blk) {
            blk_unref(blk);
        }
    }
}

TEST_F(CloopTest, EmptyAndMisSizedBlocksFailOnlyTheirReads)
{
    RoImage im = make("e.cloop", R"({"format": "cloop", "size": 20480, "block_size": 4096})");
    struct Row {
        const char *what;
        std::vector<uint8_t> stream; // block 2's stream
    } rows[] = {
        {"empty", {}},
        {"short", deflate_bytes(4096 - 512, 0x5a)},
        {"long", deflate_bytes(4096 + 512, 0x5a)},
        {"truncated", deflate_bytes(4096, 0x5a)},
        {"garbage", std::vector<uint8_t>(300, 0xa5)},
    };
    rows[3].stream.resize(rows[3].stream.size() / 2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        CloopImage c = split_cloop(im.bytes);
        c.streams[2] = r.stream;
        write_bytes(tmp("bad.cloop"), join_cloop(c));
        BlockBackend *blk = open_ro("cloop", tmp("bad.cloop"));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> buf(4096);
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(read_at(blk, 0, buf), 0);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin()));
            EXPECT_EQ(read_at(blk, 2 * 4096, buf), -EIO);
            // A failed block leaves no stale or half-written block behind.
            ASSERT_EQ(read_at(blk, 0, buf), 0);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin()));
            ASSERT_EQ(read_at(blk, 3 * 4096, buf), 0);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin() + 3 * 4096));
        }
        // A request that spans the bad block fails as a whole.
        std::vector<uint8_t> all(im.model.size());
        EXPECT_EQ(read_at(blk, 0, all), -EIO);
        blk_unref(blk);
    }
}

TEST_F(CloopTest, NodeIsReadOnly)
{
    RoImage im = make("ro.cloop", R"({"format": "cloop", "size": 4096, "block_size": 4096})");
    std::string why;
    BlockBackend *blk = open_ro("cloop", im.path, &why, {}, BDRV_OPEN_READ_WRITE);
    EXPECT_EQ(blk, nullptr);
    EXPECT_EQ(why, "Image is read-only");
    blk = open_ro("cloop", im.path, &why, {}, BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY);
    ASSERT_NE(blk, nullptr) << why;
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(blk)));
    blk_unref(blk);
}

// ---- Bochs ----

class BochsTest : public RoImageTest
{
};

TEST_F(BochsTest, BothVersionsReadTheWritersDisk)
{
    struct Row {
        int version;
        int extent;
        int64_t size;
    } rows[] = {{1, 4096, 300 * 1024}, {2, 4096, 300 * 1024}, {2, 512, 64 * 1024},
                {2, 65536, 1 << 20},   {1, 8 << 20, 9 << 20}, {2, 32768, 100 * 1024 + 512}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.version) + " " + std::to_string(r.extent));
        RoImage im =
            make("b.bochs", R"({"format": "bochs", "version": )" + std::to_string(r.version) +
                                R"(, "extent": )" + std::to_string(r.extent) +
                                R"(, "disk_size": )" + std::to_string(r.size) + "}");
        EXPECT_EQ(bdrv_bochs.bdrv_probe(im.bytes.data(), 512, "x"), 100);
        EXPECT_EQ(bdrv_bochs.bdrv_probe(im.bytes.data(), 511, "x"), 0);
        BlockBackend *blk = open_ro("bochs", im.path);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_getlength(blk), r.size);
        EXPECT_EQ(read_all(blk), im.model);
        blk_unref(blk);
    }
}

TEST_F(BochsTest, FreeExtentReadsZerosWithoutTouchingTheFile)
{
    // Extent 1 has no slot. Every read of the file fails once the rule is
    // armed by its event, after the open.
    RoImage im = make("z.bochs", R"({"format": "bochs", "extent": 4096, "disk_size": 16384,
                                     "allocated": [0, 2, 3]})");
    std::string why;
    BlockDriverState *bs = open_options({{"driver", "bochs"},
                                         {"file.driver", "blkdebug"},
                                         {"file.image.driver", "file"},
                                         {"file.image.filename", im.path},
                                         {"file.inject-error.0.event", "flush_to_os"},
                                         {"file.inject-error.0.iotype", "read"}},
                                        0, &why);
    ASSERT_NE(bs, nullptr) << why;
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    std::vector<uint8_t> buf(4096, 0xee);
    ASSERT_EQ(read_at(blk, 0, buf), 0); // before the rule
    bdrv_debug_event(blk_bs(blk)->file->bs, BLKDBG_FLUSH_TO_OS);
    EXPECT_EQ(read_at(blk, 0, buf), -EIO); // the rule holds
    std::fill(buf.begin(), buf.end(), 0xee);
    ASSERT_EQ(read_at(blk, 4096, buf), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    blk_unref(blk);
}

TEST_F(BochsTest, HeaderRefusals)
{
    RoImage im = make("h.bochs", R"({"format": "bochs", "extent": 4096, "disk_size": 65536})");
    struct Row {
        size_t at;
        uint64_t value;
        const char *error;
    } rows[] = {
        {80, 3000, "Extent size 3000 is not a power of two"},
        {80, 256, "Extent size must be at least 512"},
        {80, 0, "Extent size must be at least 512"},
        {80, 16 << 20, "Extent size 16777216 is too large"},
        {80, 8 << 20, ""},
        {72, 0x100001, "Catalog size is too large"},
        {72, 0xffffffff, "Catalog size is too large"},
        {72, 15, "Catalog size is too small for this disk size"},
        {72, 0x100000, ""},
        {64, 0x00030000, "Image not in Bochs format"},
        {0, 'b', "Image not in Bochs format"},
        {32 + 7, 'x', "Image not in Bochs format"}, // "Redolog" without its NUL
        {48, 'g', "Image not in Bochs format"},
        {76, 0, ""}, // a bitmap size of 0 wraps to a huge bitmap: slots lie past the file
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error);
        std::vector<uint8_t> b = im.bytes;
        if (r.at < 64) {
            b[r.at] = (uint8_t)r.value;
        } else {
            put_le(b, r.at, r.value, 4);
        }
        write_bytes(tmp("bad.bochs"), b);
        std::string why;
        BlockBackend *blk = open_ro("bochs", tmp("bad.bochs"), &why);
        EXPECT_EQ(why, r.error);
        if (blk) {
            std::vector<uint8_t> buf(65536);
            EXPECT_LE(read_at(blk, 0, buf), 0);
            blk_unref(blk);
        }
    }
}

TEST_F(BochsTest, LargestCatalogIsAccepted)
{
    RoImage im = make("c.bochs", R"({"format": "bochs", "extent": 4096, "disk_size": 16384,
                                     "catalog": 1048576})");
    BlockBackend *blk = open_ro("bochs", im.path);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(read_all(blk), im.model);
    blk_unref(blk);
}

// ---- DMG ----

class DmgTest : public RoImageTest
{
  protected:
    static std::string spec(const std::string &partitions, const std::string &more = "")
    {
        return R"({"format": "dmg", "partitions": )" + partitions + more + "}";
    }
};

TEST_F(DmgTest, ProbeLooksAtTheNameOnly)
{
    uint8_t junk[512] = {'k', 'o', 'l', 'y'};
    struct Row {
        const char *name;
        int score;
    } rows[] = {{"image.dmg", 2}, {"/a/b.dmg", 2},  {"x.dmg", 2}, {".dmg", 0},
                {"image.DMG", 0}, {"image.img", 0}, {"dmg", 0},   {"image.dmg.img", 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(bdrv_dmg.bdrv_probe(junk, 512, r.name), r.score) << r.name;
        EXPECT_EQ(bdrv_dmg.bdrv_probe(junk, 0, r.name), r.score) << r.name;
    }
    EXPECT_EQ(bdrv_dmg.bdrv_probe(junk, 512, nullptr), 0);
    // Through the probe walk: the name decides, not the content.
    RoImage im = make("walk.dmg", spec(R"([[["zlib", 8]]])"));
    std::string other = tmp("walk.img");
    write_bytes(other, im.bytes);
    BlockDriverState *bs = open_probed(im.path);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->drv->format_name, "dmg");
    bdrv_unref(bs);
    bs = open_probed(other);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->drv->format_name, "raw");
    bdrv_unref(bs);
}

TEST_F(DmgTest, ReadsEqualTheWritersDisk)
{
    const char *parts = R"([[["zlib", 64], ["bzip2", 128], ["raw", 2, 1000], ["zero", 256],
                           ["raw", 64], ["comment", 0]], [["zlib", 16], ["ignore", 8]],
                           [["bzip2", 1]]])";
    struct Row {
        const char *what;
        std::string more;
    } rows[] = {
        {"plist", ""},
        {"resource fork only", R"(, "xml": false, "rsrc": true)"},
        {"both: the fork wins", R"(, "rsrc": true)"},
        {"unsorted", R"(, "shuffle": true)"},
        {"per-table data offsets", R"(, "relative": true, "data_fork_at": 4096)"},
        {"a 243-byte table", R"(, "short_tables": [243, 100])"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        RoImage im = make("r.dmg", spec(parts, r.more));
        BlockBackend *blk = open_ro("dmg", im.path);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(read_all(blk), im.model);
        blk_unref(blk);
    }
}

TEST_F(DmgTest, ShortRawChunkReadsZerosAfterItsData)
{
    RoImage im = make("raw.dmg", spec(R"([[["zero", 1], ["raw", 2, 1000]]])"));
    BlockBackend *blk = open_ro("dmg", im.path);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(read_at(blk, 512, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, im.model.begin() + 512));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1000, buf.end()), std::vector<uint8_t>(24, 0));
    blk_unref(blk);
    // Any other sector count is refused.
    for (int count : {1, 3}) {
        RoImage bad = make("raw.dmg", spec(R"([[["zero", 1], ["raw", 2, 1000, {"count": )" +
                                           std::to_string(count) + "}]]]"));
        std::string why;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_ro("dmg", bad.path, &why), nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("length 1000 for chunk 1 is inconsistent with sector count " +
                           std::to_string(count)),
                  std::string::npos)
            << log;
        EXPECT_NE(why.find("Invalid argument"), std::string::npos) << why;
    }
}

TEST_F(DmgTest, TrailerSearchWindow)
{
    for (int gap : {0, 1, 100, 511}) {
        SCOPED_TRACE(gap);
        RoImage im =
            make("t.dmg", spec(R"([[["zlib", 8]]])", R"(, "trailer_gap": )" + std::to_string(gap)));
        BlockBackend *blk = open_ro("dmg", im.path);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(read_all(blk), im.model);
        blk_unref(blk);
    }
    RoImage far = make("t.dmg", spec(R"([[["zlib", 8]]])", R"(, "trailer_gap": 512)"));
    std::string why;
    EXPECT_EQ(open_ro("dmg", far.path, &why), nullptr);
    EXPECT_EQ(why, "Could not locate UDIF trailer in dmg file");

    // Short files: searched from 0 over at most 515 bytes. (The file's
    // length is counted in whole sectors.)
    struct Row {
        size_t length;
        size_t koly_at;
        bool found;
    } rows[] = {{512, 0, true},    {512, 508, true},   {512, 509, false},  {1024, 0, false},
                {1024, 1, true},   {1024, 512, true},  {1024, 513, false}, {1536, 512, false},
                {1536, 513, true}, {1536, 1024, true}, {1536, 1025, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + " " + std::to_string(r.koly_at));
        std::vector<uint8_t> b(r.length, 0);
        memcpy(b.data() + r.koly_at, "koly", MIN(4, r.length - r.koly_at));
        write_bytes(tmp("s.dmg"), b);
        EXPECT_EQ(open_ro("dmg", tmp("s.dmg"), &why), nullptr);
        EXPECT_EQ(why == "Could not locate UDIF trailer in dmg file", !r.found) << why;
    }
    // 511 bytes count as one sector; only an empty file is too short.
    write_bytes(tmp("s.dmg"), {});
    EXPECT_EQ(open_ro("dmg", tmp("s.dmg"), &why), nullptr);
    EXPECT_EQ(why, "dmg file must be at least 512 bytes long");
}

TEST_F(DmgTest, UnknownChunksAreDroppedAndFailTheirReads)
{
    RoImage im = make("u.dmg", spec(R"([[["zlib", 8], ["udco", 8], ["lzfse", 8], ["zlib", 8]]])"));
    // Each warning is given once in a process: in a child, which no earlier
    // case (or run) has warned in.
    zuvo_test_run_in_child([&] {
        testing::internal::CaptureStderr();
        BlockBackend *first = open_ro("dmg", im.path);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(first, nullptr);
        EXPECT_NE(log.find("Image contains chunks of unknown type 80000004, accessing them will "
                           "result in I/O errors"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("dmg-lzfse module is missing, accessing lzfse compressed blocks will "
                           "result in I/O errors"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("dmg-bzip2"), std::string::npos) << log;
        blk_unref(first);
        testing::internal::CaptureStderr();
        BlockBackend *again = open_ro("dmg", im.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "once per process";
        blk_unref(again);
    });
    testing::internal::CaptureStderr(); // the warnings when this process has not given them
    BlockBackend *blk = open_ro("dmg", im.path);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(read_at(blk, 0, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin()));
    EXPECT_EQ(read_at(blk, 4096, buf), -EIO);
    EXPECT_EQ(read_at(blk, 8192, buf), -EIO);
    ASSERT_EQ(read_at(blk, 12288, buf), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin() + 12288));
    blk_unref(blk);

    RoImage none = make("n.dmg", spec(R"([[["udco", 8], ["comment", 0]]])"));
    std::string why;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_ro("dmg", none.path, &why), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(why.find("Invalid argument"), std::string::npos) << why;
}

TEST_F(DmgTest, ChunkTableRefusals)
{
    struct Row {
        const char *what;
        std::string parts;
        const char *error; // in the message or the log; "" opens
    } rows[] = {
        {"overlap", R"([[["zlib", 8], ["zlib", 8], ["raw", 4, null, {"sector": 10}]]])",
         "chunks 1 and 2 overlap, image file is corrupt"},
        {"overlap across tables", R"([[["zlib", 8]], [["zero", 8, null, {"sector": -4}]]])",
         "chunks 0 and 1 overlap, image file is corrupt"},
        {"adjacent", R"([[["zlib", 8], ["raw", 4, null, {"sector": 8}]]])", ""},
        {"sector count", R"([[["zlib", 8, null, {"count": 131073}]]])",
         "sector count 131073 for chunk 0 is larger than max (131072)"},
        {"sector count at the bound", R"([[["zlib", 8], ["zlib", 8, null, {"count": 131072}]]])",
         ""},
        {"zeros are not bounded", R"([[["zlib", 8], ["zero", 8, null, {"count": 2147483647}]]])",
         ""},
        {"length", R"([[["zlib", 8], ["zlib", 8, null, {"length": 67108865}]]])",
         "length 67108865 for chunk 1 is larger than max (67108864)"},
        {"sector past 2^64", R"([[["zlib", 8], ["zero", 8, null, {"sector": -1}]]])", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Negative sectors in the table are counted from 2^64.
        RoImage im = make("o.dmg", spec(r.parts));
        std::string why;
        testing::internal::CaptureStderr();
        BlockBackend *blk = open_ro("dmg", im.path, &why);
        std::string log = testing::internal::GetCapturedStderr();
        if (!*r.error) {
            ASSERT_NE(blk, nullptr) << why;
            std::vector<uint8_t> buf(4096);
            ASSERT_EQ(read_at(blk, 0, buf), 0);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin()));
            blk_unref(blk);
            continue;
        }
        EXPECT_EQ(blk, nullptr);
        EXPECT_NE((why + log).find(r.error), std::string::npos) << why << log;
    }
}

TEST_F(DmgTest, ChunksThatDecompressToAnotherSizeFailAlone)
{
    for (const char *kind : {"zlib", "bzip2"}) {
        for (int extra : {-512, -1, 1, 512}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(extra));
            std::string k = std::string("\"") + kind + "\"";
            RoImage im = make("d.dmg", spec("[[[" + k + ", 8], [" + k + ", 8, null, {\"extra\": " +
                                            std::to_string(extra) + "}], [" + k + ", 8]]]"));
            BlockBackend *blk = open_ro("dmg", im.path);
            ASSERT_NE(blk, nullptr);
            std::vector<uint8_t> buf(4096);
            for (int round = 0; round < 2; round++) {
                ASSERT_EQ(read_at(blk, 0, buf), 0);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin()));
                EXPECT_EQ(read_at(blk, 4096, buf), -EIO);
                ASSERT_EQ(read_at(blk, 8192, buf), 0);
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), im.model.begin() + 8192));
            }
            blk_unref(blk);
        }
    }
}

TEST_F(DmgTest, TrailerFieldRefusals)
{
    RoImage im = make("f.dmg", spec(R"([[["zlib", 8]]])"));
    size_t koly = im.bytes.size() - 512;
    struct Row {
        size_t field;
        uint64_t value;
    } rows[] = {
        {0x18, koly + 1},               // data fork past the trailer
        {0xd8, koly},                   // plist at the trailer
        {0xe0, koly},                   // plist running into the trailer
        {0xe0, 0},                      // neither plist nor fork
        {0x1ec, 0x8000000000000000ULL}, // a negative sector count
        {0x28, koly},                   // fork at the trailer
        {0xe0, 17 * 1024 * 1024},       // plist too long (and past the trailer)
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.field);
        std::vector<uint8_t> b = im.bytes;
        put_be(b, koly + r.field, r.value, 8);
        write_bytes(tmp("bad.dmg"), b);
        std::string why;
        EXPECT_EQ(open_ro("dmg", tmp("bad.dmg"), &why), nullptr);
        EXPECT_NE(why.find("Invalid argument"), std::string::npos) << why;
    }
    // Broken property lists.
    std::string text(im.bytes.begin(), im.bytes.end());
    size_t close = text.find("</data>");
    ASSERT_NE(close, std::string::npos);
    std::vector<uint8_t> b = im.bytes;
    b[close + 2] = 'x';
    write_bytes(tmp("bad.dmg"), b);
    std::string why;
    EXPECT_EQ(open_ro("dmg", tmp("bad.dmg"), &why), nullptr);
    EXPECT_NE(why.find("Invalid argument"), std::string::npos) << why;
}
