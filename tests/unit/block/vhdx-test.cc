// The VHDX driver against images built from the format's published
// layout: header choice, region and metadata checks, the block table
// check, log replay, journaled table updates, reads and writes by block
// state, and creation.
#include "vhdx-test.h"

#include "block/block.h"

namespace
{

// Turns a change to the default spec into an expression, so that a table row can hold it in its
// initializer.
auto with(auto f)
{
    VhdxSpec s;
    f(s);
    return s;
}

// Two GUIDs that differ: entries are replayed only if theirs equals the one in the current header,
// so the second one makes a log stale.
std::vector<uint8_t> log_guid_a()
{
    return guid("11111111-2222-3333-4444-555555555555");
}
std::vector<uint8_t> log_guid_b()
{
    return guid("66666666-7777-8888-9999-AAAAAAAAAAAA");
}

// The first byte equals fill, which lets a row name its expected content by one byte. The step of
// 13 makes neighbouring bytes differ: fill 7 gives 7, 20, 33. The log format carries the first 8
// and last 4 bytes of a sector in the descriptor, so that first byte also shows the sector was put
// together again.
std::vector<uint8_t> sector_of(uint8_t fill)
{
    std::vector<uint8_t> s(4096);
    for (size_t i = 0; i < s.size(); i++) {
        s[i] = (uint8_t)(fill + i * 13);
    }
    return s;
}

} // namespace

TEST_F(VhdxTest, Probe)
{
    // The full 8-byte signature scores 100; a buffer one byte short of it or with a wrong last
    // byte scores 0.
    EXPECT_EQ(bdrv_vhdx.bdrv_probe((const uint8_t *)"vhdxfile", 8, nullptr), 100);
    EXPECT_EQ(bdrv_vhdx.bdrv_probe((const uint8_t *)"vhdxfil", 7, nullptr), 0);
    EXPECT_EQ(bdrv_vhdx.bdrv_probe((const uint8_t *)"vhdxfilf", 8, nullptr), 0);
}

TEST_F(VhdxTest, OpenChecks)
{
    const uint64_t TiB64 = 1ULL << 46;
    // An empty error means the open has to succeed; otherwise the whole message must match. The
    // printed text is looked for only where a row gives one.
    struct Row {
        const char *what;
        VhdxSpec spec;
        std::string error;
        const char *printed = nullptr; // a part of what the open printed
    };
    // Fills in the item list from the spec as it stands and then edits the items with this GUID,
    // so other changes to the spec belong before the call. The GUID is compared as text and has to
    // be spelled the same way.
    auto item_set = [](VhdxSpec &s, const char *g, auto f) {
        s.items = vhdx_items(s);
        for (VhdxItem &i : s.items) {
            if (!strcmp(i.guid, g)) {
                f(i);
            }
        }
    };
    Row rows[] = {
        {"good", VhdxSpec{}, ""},
        {"header 1 only", with([](VhdxSpec &s) { s.valid2 = false; }), ""},
        {"header 2 only", with([](VhdxSpec &s) { s.valid1 = false; }), ""},
        {"no valid header", with([](VhdxSpec &s) { s.valid1 = s.valid2 = false; }),
         "No valid VHDX header found"},
        {"equal sequences, identical", with([](VhdxSpec &s) { s.seq1 = s.seq2 = 7; }), ""},
        {"equal sequences, different", with([](VhdxSpec &s) {
             s.seq1 = s.seq2 = 7;
             s.log_guid = log_guid_a();
             s.valid2 = true;
         }),
         ""},
        {"region overlapping the log",
         with([](VhdxSpec &s) { s.regions[0].offset = vMiB + 65536; }),
         "VHDX region 0 overlaps another region",
         "VHDX region 1114112-2162688 overlaps with region 1048576-2097152"},
        {"regions overlapping", with([](VhdxSpec &s) { s.regions[1].offset = 2 * vMiB + 4096; }),
         "VHDX region 1 overlaps another region"},
        {"two tables", with([](VhdxSpec &s) {
             // At 5 MiB it overlaps neither the log, the table nor the metadata, which lie between
             // 1 and 4 MiB, so the repeated GUID is what gets refused.
             s.regions.push_back({G_BAT, 5 * vMiB, 1 << 20});
         }),
         "The VHDX region table names two block allocation tables"},
        {"no table", with([](VhdxSpec &s) { s.regions.erase(s.regions.begin()); }),
         "The VHDX region table lacks the block allocation table or the metadata"},
        {"unknown region", with([](VhdxSpec &s) {
             // Without the required flag an unknown region is ignored, even though this one lies
             // beyond the 4 MiB file. The next row differs by that flag alone.
             s.regions.push_back({"01234567-89AB-CDEF-0123-456789ABCDEF", 5 * vMiB, 4096});
         }),
         ""},
        {"unknown required region", with([](VhdxSpec &s) {
             s.regions.push_back({"01234567-89AB-CDEF-0123-456789ABCDEF", 5 * vMiB, 4096, 1});
         }),
         "The VHDX image requires a region this driver does not know"},
        {"2048 regions", with([](VhdxSpec &s) {
             // Together with the two default regions this makes 2048 entries, one more than the
             // format's limit of 2047. They are 4 KiB apart so that none overlaps.
             for (int i = 0; i < 2046; i++) {
                 s.regions.push_back(
                     {"01234567-89AB-CDEF-0123-456789ABCDEF", 8 * vMiB + (uint64_t)i * 4096, 4096});
             }
         }),
         "Invalid VHDX region table"},
        {"unknown item", with([&](VhdxSpec &s) {
             s.items = vhdx_items(s);
             // Offset 0x10100 is 256 bytes past the 64 KiB metadata table. The flags are 0 here
             // and 4, the required bit, in the next row: only then does an unknown item stop the
             // open.
             s.items.push_back({"01234567-89AB-CDEF-0123-456789ABCDEF", 0x10100, 4, 0, {}});
         }),
         ""},
        {"unknown required item", with([&](VhdxSpec &s) {
             s.items = vhdx_items(s);
             s.items.push_back({"01234567-89AB-CDEF-0123-456789ABCDEF", 0x10100, 4, 4, {}});
         }),
         "The VHDX image requires a metadata item this driver does not know"},
        {"item twice", with([&](VhdxSpec &s) {
             s.items = vhdx_items(s);
             s.items.push_back(s.items[0]);
         }),
         "The VHDX metadata names an item twice"},
        {"item missing", with([&](VhdxSpec &s) {
             s.items = vhdx_items(s);
             s.items.pop_back();
         }),
         "The VHDX metadata lacks a required item"},
        {"parent locator", with([&](VhdxSpec &s) {
             s.items = vhdx_items(s);
             // A parent locator is a known item, so this row gets its own message instead of the
             // one for unknown required items.
             s.items.push_back({G_PARENT, 0x10100, 64, 4, {}});
         }),
         "Differencing VHDX images (with a parent locator) are not supported"},
        {"has-parent bit", with([](VhdxSpec &s) { s.params_bits = 2; }),
         "The VHDX image has a parent but no parent locator"},
        {"item past the region", with([&](VhdxSpec &s) {
             // Just below 4 GiB, the largest range a 32-bit offset has, against a metadata region
             // of 1 MiB.
             item_set(s, G_SIZE, [](VhdxItem &i) { i.offset = 0xFFFFFFF0; });
         }),
         "A VHDX metadata item lies outside the metadata region"},
        {"exactly 64 TiB", with([](VhdxSpec &s) {
             // 2^46 bytes in 256 MiB blocks are 262144 payload entries, with a bitmap entry after
             // each 16, so 16383 between them. These 278527 entries need 2228216 bytes, more than
             // 2 MiB; hence a 3 MiB table from 2 to 5 MiB and the metadata moved behind it.
             s.size = TiB64;
             s.block_size = 256 << 20;
             s.regions[0].length = 3 << 20;
             s.regions[1].offset = 5 * vMiB;
             s.file_size = 6 * vMiB;
         }),
         ""},
        {"64 TiB and a byte", with([](VhdxSpec &s) {
             // The layout of the row before with one byte more, so the refusal comes from the disk
             // size and not from the regions.
             s.size = TiB64 + 1;
             s.block_size = 256 << 20;
             s.regions[0].length = 3 << 20;
             s.regions[1].offset = 5 * vMiB;
             s.file_size = 6 * vMiB;
         }),
         "The VHDX virtual disk is larger than 64 TiB"},
        {"block size 512 MiB", with([](VhdxSpec &s) { s.block_size = 512 << 20; }),
         "Invalid VHDX block size 536870912"},
        {"block size 512 KiB", with([](VhdxSpec &s) { s.block_size = 512 << 10; }),
         "Invalid VHDX block size 524288"},
        {"block size 3 MiB", with([](VhdxSpec &s) { s.block_size = 3 << 20; }),
         "Invalid VHDX block size 3145728"},
        {"logical sector 4096", with([](VhdxSpec &s) { s.logical = 4096; }),
         "VHDX logical sector size 4096 is not supported"},
        {"table one entry short", with([](VhdxSpec &s) {
             // 1 MiB blocks: 4097 payload entries and one bitmap entry
             // between them need 32784 bytes.
             s.size = 4097ULL << 20;
             s.regions[0].length = 32776;
         }),
         "The VHDX block allocation table is too small for the disk"},
        {"table exactly", with([](VhdxSpec &s) {
             s.size = 4097ULL << 20;
             s.regions[0].length = 32784;
         }),
         ""},
        {"log offset not aligned", with([](VhdxSpec &s) { s.log_offset = vMiB + 4096; }),
         "Invalid VHDX log offset 1052672"},
        {"block past the end", with([](VhdxSpec &s) { s.bat[1] = (100 * vMiB) | 6; }),
         "The VHDX block allocation table is corrupt",
         "VHDX BAT entry 1 start offset 104857600 points after end of file (4194304). Image has "
         "probably been truncated."},
        {"block end past the end", with([](VhdxSpec &s) {
             // Block 0 takes 4 to 5 MiB and the metadata begins at 5 MiB: ranges that merely touch
             // are no overlap. The file also ends 4 KiB past a MiB boundary, which is accepted.
             s.bat[0] = (3 * vMiB + vMiB) | 6;
             s.regions[1].offset = 5 * vMiB;
             s.file_size = 6 * vMiB + 4096;
         }),
         "", nullptr},
        {"block on the metadata", with([](VhdxSpec &s) { s.bat[0] = (3 * vMiB) | 6; }),
         "The VHDX block allocation table is corrupt",
         "VHDX region 3145728-4194304 overlaps with region 3145728-4194304"},
    };
    for (const Row &r : rows) {
        std::string printed;
        EXPECT_EQ(vhdx_open_error(vhdx_image(r.spec), BDRV_OPEN_READ_WRITE, &printed), r.error)
            << r.what;
        // Searched for as a part, since an open may print more than this one line.
        if (r.printed) {
            EXPECT_NE(printed.find(r.printed), std::string::npos) << r.what << ": " << printed;
        }
    }
}

// Of two valid headers the one with the higher sequence number is current
// (header 1 when both are the same): each rewrite puts the next number in
// the other header, the other one first; an allocating write rewrites
// both three times (first write, log GUID set, log emptied).
TEST_F(VhdxTest, HeaderChoiceAndRewrite)
{
    // The seq and valid members describe the image, the after members the sequence numbers of
    // headers 1 and 2 once one allocating write is done.
    struct Row {
        uint64_t seq1, seq2;
        bool valid1, valid2;
        uint64_t after1, after2;
    };
    // Six header writes add six numbers. In the first row header 2 is current with 9, so header 1
    // gets 10, 12, 14 and header 2 gets 11, 13, 15. In the last two rows the invalid header has
    // the higher number, 50, which must not count: from 9 the numbers end at 15 and 14.
    Row rows[] = {
        {5, 9, true, true, 14, 15},   {9, 5, true, true, 15, 14}, {7, 7, true, true, 13, 12},
        {9, 50, true, false, 15, 14}, {50, 3, false, true, 8, 9},
    };
    for (const Row &r : rows) {
        VhdxSpec s;
        s.seq1 = r.seq1;
        s.seq2 = r.seq2;
        s.valid1 = r.valid1;
        s.valid2 = r.valid2;
        zcow2_mem().files["x"] = vhdx_image(s);
        BlockBackend *blk = open_blk(on_mem("x", "vhdx"));
        ASSERT_NE(blk, nullptr);
        // Nothing is written by the open.
        EXPECT_EQ(only(zcow2_mem().log(), {"write"}), std::vector<std::string>{});
        std::vector<uint8_t> data(4096, 0x42);
        ASSERT_EQ(blk_pwrite(blk, 0, 4096, data.data(), 0), 0);
        blk_unref(blk);
        const std::vector<uint8_t> &f = zcow2_mem().files["x"];
        EXPECT_EQ(get_le(f, 65536 + 8, 8), r.after1) << r.seq1 << " " << r.seq2;
        EXPECT_EQ(get_le(f, 131072 + 8, 8), r.after2) << r.seq1 << " " << r.seq2;
        for (size_t at : {65536u, 131072u}) {
            // A copy, because the checksum is computed with its own field set to zero. It covers
            // all 4096 bytes of the header, although a rewrite stores only the first 80.
            std::vector<uint8_t> block(f.begin() + at, f.begin() + at + 4096);
            uint32_t stored = get_le(block, 4, 4);
            put_le(block, 4, 0, 4);
            EXPECT_EQ(crc32c(0xffffffff, block.data(), 4096), stored);
            // No log left behind.
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + at + 48, f.begin() + at + 64),
                      std::vector<uint8_t>(16, 0));
        }
        // Clears the recorded operations as well, or the next row would find this row's writes
        // after its open.
        zcow2_mem().reset();
    }
}

TEST_F(VhdxTest, CheckOpenCountsWhatTheNormalOpenRefuses)
{
    // Entry 1 points past the end of the file and entry 2 into the metadata, two faults that a
    // normal open refuses.
    VhdxSpec s;
    s.bat[1] = (100 * vMiB) | 6;
    s.bat[2] = (3 * vMiB) | 6;
    zcow2_mem().files["x"] = vhdx_image(s);
    testing::internal::CaptureStderr();
    // The check flag lets the image open in spite of its table so that the check can count both
    // entries. Asking for fixes does not repair them: both stay counted as corruptions and none as
    // fixed.
    BlockDriverState *bs =
        open_options(on_mem("x", "vhdx"), BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
    ASSERT_NE(bs, nullptr);
    BdrvCheckResult res;
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_ERRORS), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.corruptions, 2);
    EXPECT_EQ(res.corruptions_fixed, 0);
    bdrv_unref(bs);
}

// Images with a pending log: which entries are replayed, and what the
// file holds afterwards.
TEST_F(VhdxTest, LogReplay)
{
    // Before the open, the 12 KiB from target - 4096 are filled with 0xee, while target + 8192
    // stays 0. So 0xee at the target means that nothing was replayed there.
    const uint64_t target = 3 * vMiB + 65536 + 8192; // metadata area, unused
    // The file size applies to rows that open; after a refused open the file must have kept the
    // size of the image.
    struct Row {
        const char *what;
        std::vector<uint8_t> header_guid;
        std::vector<VhdxLogEntry> entries;
        std::string error;
        std::vector<std::pair<uint64_t, uint8_t>> expect; // (offset, first byte) after the open
        uint64_t file_size = 4 * vMiB;
    };
    // One data descriptor, so the entry takes 8192 bytes of the log, starting at the given offset
    // within it. Entries that aim at the same target with different fills show which one was
    // applied last.
    auto entry = [&](uint64_t seq, std::vector<uint8_t> g, uint8_t fill, uint32_t at) {
        VhdxLogEntry e;
        e.seq = seq;
        e.log_guid = g;
        e.at = at;
        e.descs = {{false, target, 0, sector_of(fill)}};
        return e;
    };
    // The data descriptor behind the zero one proves that the entry was replayed even where the
    // zero descriptor has no effect, as with length 0. Length 8192 clears target - 4096 up to
    // target + 4095 and leaves the 0xee after that.
    auto zero_entry = [&](uint64_t len, std::vector<uint8_t> g) {
        VhdxLogEntry e;
        e.seq = 3;
        e.log_guid = g;
        e.descs = {{true, target - 4096, len, {}}, {false, target + 8192, 0, sector_of(9)}};
        return e;
    };
    // The last offset is the file size the entry calls for. Replay rounds it up to a whole MiB and
    // never shrinks the file: 5 MiB + 1 gives 6 MiB, 7 MiB stays 7 MiB, and 2 MiB + 1 leaves the 4
    // MiB file alone.
    auto grown = [&](uint64_t last) {
        VhdxLogEntry e = entry(4, log_guid_a(), 5, 0);
        e.last = last;
        return e;
    };
    // In the gap row, 20 is followed by 22 instead of 21. The sequence ends with 20, and since the
    // first sector of 22 is passed over, no sequence starts there; the target gets 1, not 2.
    Row rows[] = {
        {"empty log guid",
         std::vector<uint8_t>(16, 0),
         {entry(1, log_guid_a(), 7, 0)},
         "",
         {{target, 0xee}}},
        {"one entry", log_guid_a(), {entry(1, log_guid_a(), 7, 0)}, "", {{target, 7}}},
        {"older log guid", log_guid_b(), {entry(1, log_guid_a(), 7, 0)}, "", {{target, 0xee}}},
        {"bad checksum",
         log_guid_a(),
         {[&] {
             VhdxLogEntry e = entry(1, log_guid_a(), 7, 0);
             // An entry that fails its checksum or signature is no error of the open. The log then
             // holds nothing to replay and the target keeps its marks.
             e.bad_checksum = true;
             return e;
         }()},
         "",
         {{target, 0xee}}},
        {"bad signature",
         log_guid_a(),
         {[&] {
             VhdxLogEntry e = entry(1, log_guid_a(), 7, 0);
             e.signature = "logf";
             return e;
         }()},
         "",
         {{target, 0xee}}},
        // Two sequences: 1-2 at the start and 10 further on; the one with
        // the higher first number is replayed.
        {"two sequences",
         log_guid_a(),
         {entry(1, log_guid_a(), 1, 0), entry(2, log_guid_a(), 2, 8192),
          entry(10, log_guid_a(), 3, 65536)},
         "",
         {{target, 3}}},
        {"one sequence of two",
         log_guid_a(),
         {entry(1, log_guid_a(), 1, 0), entry(2, log_guid_a(), 2, 8192)},
         "",
         {{target, 2}}},
        // An entry that does not follow its predecessor ends the sequence
        // and its first sector is passed over.
        {"sequence gap",
         log_guid_a(),
         {entry(20, log_guid_a(), 1, 65536), entry(22, log_guid_a(), 2, 65536 + 8192)},
         "",
         {{target, 1}}},
        {"zero length 0",
         log_guid_a(),
         {zero_entry(0, log_guid_a())},
         "",
         {{target - 4096, 0xee}, {target + 8192, 9}}},
        {"zero length 8192",
         log_guid_a(),
         {zero_entry(8192, log_guid_a())},
         "",
         {{target - 4096, 0}, {target, 0}, {target + 4096, 0xee}, {target + 8192, 9}}},
        // A zero descriptor of 2048 bytes under the current GUID fails the
        // open; nothing is replayed.
        {"zero length 2048",
         log_guid_a(),
         {zero_entry(2048, log_guid_a())},
         "Could not read the VHDX log: Invalid argument",
         {{target - 4096, 0xee}, {target + 8192, 0}}},
        {"grows to 1 MiB", log_guid_a(), {grown(5 * vMiB + 1)}, "", {{target, 5}}, 6 * vMiB},
        {"grows aligned", log_guid_a(), {grown(7 * vMiB)}, "", {{target, 5}}, 7 * vMiB},
        {"no growth within", log_guid_a(), {grown(2 * vMiB + 1)}, "", {{target, 5}}, 4 * vMiB},
        // Past 64 TiB (here so far that rounding up would wrap to 0): refused
        // before anything is written.
        {"growth past 64 TiB",
         log_guid_a(),
         {grown(UINT64_MAX - 5)},
         "Could not replay the VHDX log: Invalid argument",
         {{target, 0xee}}},
        {"growth to 64 TiB and a MiB",
         log_guid_a(),
         {grown((1ULL << 46) + vMiB)},
         "Could not replay the VHDX log: Invalid argument",
         {{target, 0xee}}},
        {"flushed beyond the file",
         log_guid_a(),
         {[&] {
             VhdxLogEntry e = entry(1, log_guid_a(), 7, 0);
             // The entry states that 5 MiB of the file were on disk when it was written. The file
             // has 4 MiB, so replaying would build on data that is gone.
             e.flushed = 5 * vMiB;
             return e;
         }()},
         "Could not replay the VHDX log: Invalid argument",
         {{target, 0xee}}},
        {"descriptor beyond the file",
         log_guid_a(),
         {[&] {
             VhdxLogEntry e = entry(1, log_guid_a(), 7, 0);
             // The sector is far outside the file, and this row expects only the error and an
             // unchanged file size, not any contents.
             e.descs[0].file_offset = 1ULL << 50;
             return e;
         }()},
         "Could not replay the VHDX log: Invalid argument",
         {}},
    };
    for (const Row &r : rows) {
        VhdxSpec s;
        s.log_guid = r.header_guid;
        s.log = r.entries;
        std::vector<uint8_t> img = vhdx_image(s);
        // Marks the bytes the zero descriptors are to clear.
        memset(img.data() + target - 4096, 0xee, 3 * 4096);
        std::string printed;
        EXPECT_EQ(vhdx_open_error(img, BDRV_OPEN_READ_WRITE, &printed), r.error)
            << r.what << printed;
        const std::vector<uint8_t> &f = zcow2_mem().files["x"];
        for (const auto &e : r.expect) {
            ASSERT_LT(e.first, f.size()) << r.what;
            EXPECT_EQ(f[e.first], e.second) << r.what << " at " << e.first;
        }
        // A refused replay must not leave a file that has already grown.
        EXPECT_EQ(f.size(), r.error.empty() ? r.file_size : img.size()) << r.what;
        // Where nothing was replayed the file is unchanged and its header may go on naming the old
        // log, so the check is for changed files only.
        if (r.error.empty() && f != img) {
            // A replay leaves headers that name no log.
            size_t h = get_le(f, 65536 + 8, 8) > get_le(f, 131072 + 8, 8) ? 65536 : 131072;
            // The GUID is looked up in the current header, the one with the higher sequence
            // number.
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + h + 48, f.begin() + h + 64),
                      std::vector<uint8_t>(16, 0))
                << r.what;
        }
        zcow2_mem().reset();
    }
}

// A read-only open cannot write the replay and must not show data from before it, so it is
// refused.
TEST_F(VhdxTest, ReadOnlyOpenWithALogIsRefusedAndTheCheckCountsTheReplay)
{
    VhdxSpec s;
    s.log_guid = log_guid_a();
    VhdxLogEntry e;
    e.log_guid = log_guid_a();
    e.descs = {{false, 3 * vMiB + 65536 + 8192, 0, sector_of(1)}};
    s.log = {e};
    std::vector<uint8_t> img = vhdx_image(s);
    zcow2_mem().files["x"] = img;
    std::string why;
    BlockDriverState *bs = open_options(on_mem("x", "vhdx"), 0, &why);
    EXPECT_EQ(bs, nullptr);
    EXPECT_EQ(why, "VHDX image file 'x' opened read-only, but contains a log that needs to be "
                   "replayed");
    // The refusal leaves every byte as it was, so the read-write open below still finds the whole
    // log.
    EXPECT_EQ(zcow2_mem().files["x"], img);

    // The replay happens during this open; the check afterwards reports it as one corruption
    // fixed, with none left.
    bs = open_options(on_mem("x", "vhdx"), BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    BdrvCheckResult res;
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_ERRORS), 0);
    EXPECT_EQ(res.corruptions_fixed, 1);
    EXPECT_EQ(res.corruptions, 0);
    bdrv_unref(bs);
    // Replayed once: the next read-only open is clean.
    bs = open_options(on_mem("x", "vhdx"), 0, &why);
    ASSERT_NE(bs, nullptr) << why;
    bdrv_unref(bs);
}

// An allocating write: the block at the end of the file, the data, then
// the table entry through the log (one descriptor sector and one data
// sector for the 8-byte entry), and the log empty again.
TEST_F(VhdxTest, AllocatingWriteJournalsTheTableEntry)
{
    VhdxSpec s;
    s.bat[0] = 0;
    s.bat[3] = 2; // zero state
    zcow2_mem().files["x"] = vhdx_image(s);
    BlockBackend *blk = open_blk(on_mem("x", "vhdx"));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 3 + 1);
    }
    // Leaves just the operations of the write below in the record. The first header update is
    // among them because the open itself writes nothing.
    zcow2_mem().ops.clear();
    ASSERT_EQ(blk_pwrite(blk, 3 * vMiB + 4096, 8192, data.data(), 0), 0);
    // A reference to the stored file, not a copy, so the checks after the second allocation see
    // its new size and contents.
    const std::vector<uint8_t> &f = zcow2_mem().files["x"];
    // The zero-state block, on a node that cannot zero as it grows, is
    // written whole: zeros around the data.
    ASSERT_EQ(f.size(), 5 * vMiB);
    // Entry 3 lies 24 bytes into the table at 2 MiB. It joins the file offset, a multiple of 1
    // MiB, with the state in the low bits; 6 is a fully present block.
    EXPECT_EQ(get_le(f, 2 * vMiB + 3 * 8, 8), (4 * vMiB) | 6);
    std::vector<std::string> writes = only(zcow2_mem().log(), {"write x 4194304"});
    EXPECT_EQ(writes, std::vector<std::string>{"write x 4194304+1048576"});
    EXPECT_TRUE(std::all_of(f.begin() + 4 * vMiB, f.begin() + 4 * vMiB + 4096,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 4 * vMiB + 4096));
    // The log entry: 8 bytes in one data sector behind one descriptor sector.
    size_t log = vMiB;
    EXPECT_EQ(std::string((const char *)f.data() + log, 4), "loge");
    // Length 8192 is the descriptor sector plus one data sector, and the descriptor count is 1.
    // The target is 2 MiB, the start of the table, since whole 4 KiB sectors are journaled and
    // entry 3 is in the first.
    EXPECT_EQ(get_le(f, log + 8, 4), 8192u);
    EXPECT_EQ(get_le(f, log + 24, 4), 1u);
    EXPECT_EQ(get_le(f, log + 64 + 16, 8), 2 * vMiB);
    EXPECT_EQ(std::string((const char *)f.data() + log + 4096, 4), "data");
    // The order: both headers for the first write; the file grown and the
    // block written whole, flushed; both headers with the log GUID; the
    // entry, flushed; the table sector replayed from it, flushed; both
    // headers with the log emptied.
    std::vector<std::string> want = {
        "write x 65536+80",
        "flush x",
        "write x 131072+80",
        "flush x",
        "truncate x 5242880+0",
        "write x 4194304+1048576",
        "flush x",
        "write x 65536+80",
        "flush x",
        "write x 131072+80",
        "flush x",
        "write x 1048576+4096",
        "write x 1052672+4096",
        "flush x",
        "write x 2097152+4096",
        "flush x",
        "write x 65536+80",
        "flush x",
        "write x 131072+80",
        "flush x",
    };
    // The flushes matter as much as the writes. The data is on disk before an entry can point at
    // it, the log entry before the table is changed in place, and the table before the headers
    // drop the log. With any of these swapped, a crash in between could leave a table that is half
    // written or points at missing data.
    EXPECT_EQ(only(zcow2_mem().log(), {"write", "flush", "truncate"}), want);

    // A second allocation: a not-present block written at its offset only.
    ASSERT_EQ(blk_pwrite(blk, 512, 512, data.data(), 0), 0);
    // The new block went to the end of the file, at 5 MiB. Its neighbour in the disk order plays
    // no part: block 0 now lies behind block 3.
    EXPECT_EQ(f.size(), 6 * vMiB);
    EXPECT_EQ(get_le(f, 2 * vMiB, 8), (5 * vMiB) | 6);
    std::vector<uint8_t> back(8 * vMiB);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data(), 0), 0);
    // Starts as zeros, so the comparison also covers the blocks that were not allocated and the
    // rest of the two that were.
    std::vector<uint8_t> model(8 * vMiB);
    memcpy(model.data() + 3 * vMiB + 4096, data.data(), 8192);
    memcpy(model.data() + 512, data.data(), 512);
    EXPECT_TRUE(back == model);
    blk_unref(blk);

    // The next open finds the same.
    blk = open_blk(on_mem("x", "vhdx"));
    ASSERT_NE(blk, nullptr);
    // The buffer still holds the right answer from the read before; filling it with 1 shows up a
    // read that leaves parts untouched.
    std::fill(back.begin(), back.end(), 1);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data(), 0), 0);
    EXPECT_TRUE(back == model);
    blk_unref(blk);
}

TEST_F(VhdxTest, ReadsByBlockState)
{
    VhdxSpec s;
    s.file_size = 6 * vMiB;
    // Each pair is a block number and its raw table entry, so the blocks go through all the states
    // from 0 to 7. Block 5 is the one with data, at 4 MiB.
    s.bat = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, (4 * vMiB) | 6}, {6, 4}, {7, 7}};
    std::vector<uint8_t> img = vhdx_image(s);
    for (size_t i = 4 * vMiB; i < 5 * vMiB; i++) {
        img[i] = (uint8_t)(i * 11);
    }
    zcow2_mem().files["x"] = img;
    BlockBackend *blk = open_blk(on_mem("x", "vhdx"));
    ASSERT_NE(blk, nullptr);
    zcow2_mem().ops.clear();
    // Filled with 1 so that the zeros checked below must have been stored by the read. Starting at
    // 512 it crosses blocks 0 to 4, states 0, 1, 2, 3 and 5, and ends 512 bytes into block 5.
    std::vector<uint8_t> back(5 * vMiB + 512, 1);
    ASSERT_EQ(blk_pread(blk, 512, 5 * vMiB, back.data(), 0), 0);
    // The zero, unmapped and not-present blocks touch nothing.
    EXPECT_EQ(only(zcow2_mem().log(), {"read"}), std::vector<std::string>{"read x 4194304+512"});
    for (size_t i = 0; i < 5 * vMiB - 512; i++) {
        ASSERT_EQ(back[i], 0) << i;
    }
    for (size_t i = 0; i < 512; i++) {
        // The read began 512 bytes into the disk, so block 5, at disk offset 5 MiB, starts at 5
        // MiB - 512 in the buffer.
        ASSERT_EQ(back[5 * vMiB - 512 + i], (uint8_t)((4 * vMiB + i) * 11)) << i;
    }
    // Blocks 6 and 7 have states 4 and 7, which the driver does not serve: a read fails instead of
    // returning zeros, and a write to state 4 fails instead of allocating.
    EXPECT_EQ(blk_pread(blk, 6 * vMiB, 512, back.data(), 0), -EIO);
    EXPECT_EQ(blk_pread(blk, 7 * vMiB, 512, back.data(), 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 6 * vMiB, 512, back.data(), 0), -EIO);
    blk_unref(blk);
}

// A failing header rewrite fails the request; the next open sees either
// the old or the new data, never other bytes.
TEST_F(VhdxTest, FailuresAtEachStepOfAnAllocation)
{
    VhdxSpec s;
    std::vector<uint8_t> img = vhdx_image(s);
    std::vector<uint8_t> data(4096, 0x77);
    // Count the writes and flushes of one allocating write.
    zcow2_mem().files["x"] = img;
    BlockBackend *blk = open_blk(on_mem("x", "vhdx"));
    ASSERT_NE(blk, nullptr);
    // Counting starts after the open, as does the injection below, so the numbers of the trial run
    // match the steps that are made to fail.
    zcow2_mem().ops.clear();
    ASSERT_EQ(blk_pwrite(blk, vMiB, 4096, data.data(), 0), 0);
    int writes = (int)only(zcow2_mem().log(), {"write"}).size();
    int flushes = (int)only(zcow2_mem().log(), {"flush"}).size();
    blk_unref(blk);
    // Makes sure that the trial run took the whole journaled path; with a shorter one the loops
    // below would pass without reaching its later steps.
    ASSERT_GE(writes, 8);
    for (const char *kind : {"write", "flush"}) {
        int n = !strcmp(kind, "write") ? writes : flushes;
        // Each write and then each flush fails once, from the first header write to the last flush
        // after the log is emptied.
        for (int k = 1; k <= n; k++) {
            zcow2_mem().reset();
            zcow2_mem().files["x"] = img;
            blk = open_blk(on_mem("x", "vhdx"));
            ASSERT_NE(blk, nullptr);
            zcow2_mem().failures.push_back({kind, "x", k, EIO});
            int ret = blk_pwrite(blk, vMiB, 4096, data.data(), 0);
            EXPECT_EQ(ret, -EIO) << kind << " " << k;
            // Closed while the failure is still registered, which is then removed so that the
            // reopening can replay a log that was left behind.
            blk_unref(blk);
            zcow2_mem().failures.clear();
            std::string why;
            // A read-write open, as the failed request may have left an entry to replay. If the
            // entry was complete on disk the new data appears, otherwise the block still reads as
            // zeros; either way the image has to open.
            BlockBackend *again = open_blk(on_mem("x", "vhdx"), &why);
            ASSERT_NE(again, nullptr) << kind << " " << k << ": " << why;
            std::vector<uint8_t> back(4096);
            ASSERT_EQ(blk_pread(again, vMiB, 4096, back.data(), 0), 0);
            EXPECT_TRUE(back == data || back == std::vector<uint8_t>(4096, 0)) << kind << " " << k;
            // Written again, the data is there.
            ASSERT_EQ(blk_pwrite(again, vMiB, 4096, data.data(), 0), 0) << kind << " " << k;
            blk_unref(again);
            // Opened a second time to show that the repeated write reached the file and its table,
            // not just the state in memory.
            again = open_blk(on_mem("x", "vhdx"), &why);
            ASSERT_NE(again, nullptr) << why;
            ASSERT_EQ(blk_pread(again, vMiB, 4096, back.data(), 0), 0);
            EXPECT_EQ(back, data) << kind << " " << k;
            blk_unref(again);
        }
    }
}

TEST_F(VhdxTest, CreationChoices)
{
    std::string img = tmp("new.vhdx");
    // The block size and log length are compared for rows that succeed, so the error row leaves
    // them at 0.
    struct Row {
        const char *what;
        bool flat;
        std::string options;
        std::string error;
        uint32_t block_size = 0;
        uint64_t log_length = 0;
    };
    // Block size 0 or none lets the driver choose: 8 MiB up to 1 GiB of disk, 16 MiB one byte
    // above it, 32 MiB at 200 GiB. Sizes given as flat options are adjusted: 1.5 MiB becomes 2 MiB
    // for log and block, and a 1 GiB block is lowered to 256 MiB. The last size is 64 TiB plus one
    // byte.
    Row rows[] = {
        {"auto 1 GiB", true, "size=1G,block_size=0", "", 8 << 20, vMiB},
        {"auto 1 GiB + 1", true, "size=1073741825", "", 16 << 20, vMiB},
        {"auto 200 GiB", true, "size=200G", "", 32 << 20, vMiB},
        {"log 1.5 MiB flat", true, "size=64M,log_size=1572864", "", 8 << 20, 2 * vMiB},
        {"block 1.5 MiB flat", true, "size=64M,block_size=1572864", "", 2 << 20, vMiB},
        {"block 1 GiB flat", true, "size=64M,block_size=1G", "", 256 << 20, vMiB},
        {"too large", true, "size=70368744177665", "Image size too large; max of 64TB"},
    };
    for (const Row &r : rows) {
        ASSERT_TRUE(r.flat);
        EXPECT_EQ(create_vhdx_flat(img, r.options), r.error) << r.what;
        if (!r.error.empty()) {
            continue;
        }
        Layout l = layout(read_bytes(img));
        EXPECT_EQ(l.block_size, r.block_size) << r.what;
        EXPECT_EQ(l.log_length, r.log_length) << r.what;
    }
    struct Struct {
        Options options;
        std::string error;
    };
    // Through the structured options the same odd sizes are refused, not adjusted. 4293918720 is 4
    // GiB less 1 MiB, the largest log allowed. 4296015872 is 4 GiB plus 1 MiB, which would pass as
    // 1 MiB if it were cut to 32 bits before the check. 524288 is a power of two but below 1 MiB,
    // so it meets the other rule.
    Struct srows[] = {
        {{{"size", "67108864"}, {"log-size", "1572864"}}, "Log size must be a multiple of 1 MB"},
        {{{"size", "67108864"}, {"log-size", "4294967296"}}, "Log size must be smaller than 4 GB"},
        {{{"size", "67108864"}, {"log-size", "4293918720"}}, ""},
        {{{"size", "67108864"}, {"block-size", "4296015872"}},
         "Block size must not exceed 268435456"},
        {{{"size", "67108864"}, {"block-size", "3145728"}}, "Block size must be a power of two"},
        {{{"size", "67108864"}, {"block-size", "524288"}}, "Block size must be a multiple of 1 MB"},
        {{{"size", "67108864"}, {"block-size", "268435456"}}, ""},
    };
    for (const Struct &r : srows) {
        // The last option is the one under test, so its value labels a failure.
        EXPECT_EQ(create_vhdx(img, r.options), r.error) << r.options.back().second;
    }
    unlink(img.c_str());
}

TEST_F(VhdxTest, NewImagesTables)
{
    std::string img = tmp("new.vhdx");
    // Default dynamic: every payload entry zero state, reading as zeros.
    EXPECT_EQ(create_vhdx(img, {{"size", "67108864"}}), "");
    std::vector<uint8_t> b = read_bytes(img);
    Layout l = layout(b);
    EXPECT_EQ(std::string((const char *)b.data(), 8), "vhdxfile");
    // The creator name is UTF-16 with the low byte first, 13 characters in 26 bytes. The length is
    // given because the zero bytes would end a plain string, and the zeros before digits are
    // written with three octal digits so that the digit is not taken into the escape.
    EXPECT_EQ(std::string((const char *)b.data() + 8, 26),
              std::string("Z\0U\0V\0O\0 \0v\0001\0001\0.\0001\0.\0009\0000\0", 26));
    EXPECT_EQ(l.block_size, 8u << 20);
    EXPECT_EQ(l.size, 64 * vMiB);
    EXPECT_EQ(l.bat_offset, 2 * vMiB);
    EXPECT_EQ(l.meta_offset, 3 * vMiB);
    // The file ends where the first block would go, so no payload has been allocated yet.
    EXPECT_EQ(b.size(), 8 * vMiB);
    // With 8 MiB blocks a bitmap entry follows each 512 payload entries, so the first eight
    // entries are all payload.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(l.bat[i], 2u) << i;
    }
    BlockDriverState *bs = open_options(on_file(img, "vhdx"), BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_has_zero_init(bs), 1);
    EXPECT_EQ(bdrv_getlength(bs), 64 << 20);
    bdrv_unref(bs);

    // Fixed without zero state: fully present at block-size steps from
    // the data start.
    for (const char *bsz : {"1048576", "8388608", "33554432"}) {
        EXPECT_EQ(create_vhdx(img, {{"size", "67108864"},
                                    {"subformat", "fixed"},
                                    {"block-state-zero", "off"},
                                    {"block-size", bsz}}),
                  "");
        b = read_bytes(img);
        l = layout(b);
        uint64_t block = std::stoull(bsz);
        // Blocks begin 5 MiB behind the end of the table, and a fixed image holds all 64 MiB from
        // there on.
        uint64_t start = l.bat_offset + l.bat_length + 5 * vMiB;
        EXPECT_EQ(b.size(), start + 64 * vMiB) << bsz;
        EXPECT_EQ(l.params_bits, 1u);
        // The number of payload entries between two bitmap entries, 4 GiB divided by the block
        // size: 4096 for 1 MiB, 128 for 32 MiB. This disk has at most 64 blocks, so n / chunk
        // stays 0 here.
        uint64_t chunk = (1ULL << 32) / block;
        for (uint64_t n = 0; n < 64 * vMiB / block; n++) {
            EXPECT_EQ(l.bat[n + n / chunk], (start + n * block) | 6) << bsz << " " << n;
        }
        BlockBackend *blk = open_blk(on_file(img, "vhdx"));
        ASSERT_NE(blk, nullptr);
        // A write over the whole disk must leave the file size alone and appear as one unbroken
        // run from the data start, since the blocks are laid out in order.
        std::vector<uint8_t> data = random_bytes(64 * vMiB, 5);
        ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), 0), 0);
        blk_unref(blk);
        b = read_bytes(img);
        EXPECT_EQ(b.size(), start + 64 * vMiB) << "no allocation in a fixed image";
        EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin() + start));
    }
    // Dynamic without zero state on a zero-reading file: no table written.
    EXPECT_EQ(create_vhdx(img, {{"size", "67108864"}, {"block-state-zero", "off"}}), "");
    l = layout(read_bytes(img));
    // State 0, not present: the entries are what an unwritten part of the file reads as.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(l.bat[i], 0u) << i;
    }
    unlink(img.c_str());
}

// Zero-state tables past one 4 KiB sector and past a sector bitmap entry:
// every payload entry is 2, every other entry of the region 0.
TEST_F(VhdxTest, NewZeroStateTablesWholeRegion)
{
    std::string img = tmp("zero.vhdx");
    // The first disk has 601 blocks, whose 4808 bytes of entries pass one sector. The second has
    // 18, with the bitmap entry at index 16, so blocks 16 and 17 use entries 17 and 18. The third
    // has 2048 blocks in groups of 128, which puts the last at index 2047 + 15 = 2062.
    const struct {
        uint64_t size, block;
    } cases[] = {
        {600 * vMiB + 512, vMiB},
        {4096 * vMiB + 256 * vMiB + 1, 256 * vMiB},
        {65536 * vMiB, 32 * vMiB},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(create_vhdx(img, {{"size", std::to_string(c.size)},
                                    {"block-size", std::to_string(c.block)}}),
                  "");
        Layout l = layout(read_bytes(img));
        // Ensures that the comparison below spans the whole region, including the unused entries
        // behind the last block.
        ASSERT_EQ(l.bat.size(), l.bat_length / 8) << c.size;
        uint64_t chunk = (1ULL << 32) / c.block;
        // Rounded up, so a final part of a block, even a single byte, has its own entry.
        uint64_t blocks = (c.size + c.block - 1) / c.block;
        std::vector<uint64_t> want(l.bat.size());
        for (uint64_t n = 0; n < blocks; n++) {
            // Skips one entry for each full group of payload entries before it; the skipped bitmap
            // entries and the tail keep the 0 they start with.
            want[n + n / chunk] = 2;
        }
        EXPECT_EQ(l.bat, want) << c.size;
    }
    unlink(img.c_str());
}
