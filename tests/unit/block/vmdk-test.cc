// The VMDK driver over real host files: the probe, descriptor and header
// checks of open with their messages, reads of images made by an
// independent writer, grain allocation with copies from the backing
// image, zeroed and stream-optimized grains, the content-ID rewrite and
// creation of the five subformats, checked by the independent reader
// (tests/functional/vmdkimg.py).
#include "vmdk-test.h"

#include "block/block-reopen.h"

namespace
{

// Runs the driver on files in a temporary directory and checks it from outside: outside_image
// makes images it did not write, while info and guest_view read files without it, so an error
// shared by its reading and writing paths still shows. The refusal tests change one field or line
// of a good image and compare the start of the open error. The write tests go through a
// BlockBackend and then look at the file, closing the handle before they patch bytes by hand.
// GRAIN is 64 KiB, the allocation unit that the offsets in these tests are counted in.
constexpr int64_t GRAIN = 65536;

TEST_F(VmdkTest, Probe)
{
    // Three rules show in the rows. Comment lines and lines of spaces may come before the version
    // line, but a completely empty line may not. The version has to be 1, 2 or 3. Its line has to
    // be finished by a newline, so "version=1" at the end of the buffer and "version=1\r" both
    // score 0.
    struct Row {
        std::string bytes;
        int score;
    } rows[] = {
        {"KDMV", 100},
        {"COWD", 100},
        {"KDM", 0},
        {"# Disk DescriptorFile\nversion=1\n", 100},
        {"# a\n#b\nversion=3\r\n", 100},
        {"   \nversion=2\n", 100},
        {"  \r\nversion=2\n", 100},
        {" x\nversion=1\n", 0},
        {"\nversion=1\n", 0},
        {"version=4\n", 0},
        {"# c\nversion=1", 0},
        {"# only comments\n", 0},
        {"version=1\r", 0},
    };
    for (const Row &r : rows) {
        // Called directly on the bytes, with their exact length and no file behind the name.
        EXPECT_EQ(bdrv_vmdk.bdrv_probe(reinterpret_cast<const uint8_t *>(r.bytes.data()),
                                       (int)r.bytes.size(), "x"),
                  r.score)
            << r.bytes;
    }
}

// EXTENTS brings its own line ends, while EXTRA may lack one because a newline follows it. TYPE is
// put between the quotes unchanged, so a row can pass an overlong or unknown type.
std::string descriptor(const std::string &extents, const std::string &extra = "",
                       const std::string &type = "monolithicFlat")
{
    return "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\ncreateType=\"" +
           type + "\"\n" + extra + "\n# Extent description\n" + extents +
           "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
}

TEST_F(VmdkTest, DescriptorChecks)
{
    std::string dir = tmp("d");
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/sub").c_str(), 0700);
    make_file(dir + "/f.raw", 1 << 20);
    make_file(dir + "/g.raw", 1 << 20);
    make_file(tmp("up.raw"), 1 << 20);
    std::string absolute = dir + "/f.raw";
    // Sectors are 512 bytes. The two flat extents give 1024 + 2048 sectors, which is 3 << 19
    // bytes. An extent of 2048 sectors at offset 1 needs 2049 * 512 = 1049088 bytes, one sector
    // more than the 1 MiB file has. The createType value runs to the next quote even across a line
    // end, which is why that row's message contains part of the extent line.
    struct Row {
        const char *what;
        std::string text;
        std::string error; // "" = opens
        // Looked at only for rows that open.
        int64_t size;
    } rows[] = {
        {"flat", descriptor("RW 2048 FLAT \"f.raw\" 0\n"), "", 1 << 20},
        {"flat at an offset", descriptor("RW 1024 FLAT \"f.raw\" 1024\n"), "", 1 << 19},
        {"two flat extents", descriptor("RW 1024 FLAT \"f.raw\" 0\nRW 2048 FLAT \"g.raw\" 0\n"), "",
         3 << 19},
        {"absolute name", descriptor("RW 2048 FLAT \"" + absolute + "\" 0\n"), "", 1 << 20},
        {"name with ../", descriptor("RW 2048 FLAT \"../d/f.raw\" 0\n"), "", 1 << 20},
        {"VMFS takes no offset", descriptor("RW 2048 VMFS \"f.raw\"\n", "", "vmfs"), "", 1 << 20},
        {"zero sectors ignored", descriptor("RW 0 FLAT \"f.raw\" 0\nRW 16 FLAT \"f.raw\" 0\n"), "",
         8192},
        {"unknown type ignored", descriptor("RW 16 ZZZ \"f.raw\"\nRW 16 FLAT \"f.raw\" 0\n"), "",
         8192},
        {"read-only line only", descriptor("RDONLY 2048 FLAT \"f.raw\" 0\n"),
         "Invalid file: no extent lines present", 0},
        {"no extent lines", descriptor(""), "Invalid file: no extent lines present", 0},
        {"flat without offset", descriptor("RW 2048 FLAT \"f.raw\"\r\n"),
         "Invalid extent line: RW 2048 FLAT \"f.raw\"", 0},
        {"flat negative offset", descriptor("RW 2048 FLAT \"f.raw\" -1\n"),
         "Invalid extent line: RW 2048 FLAT \"f.raw\" -1", 0},
        {"VMFS with offset", descriptor("RW 2048 VMFS \"f.raw\" 0\n", "", "vmfs"),
         "Invalid extent line: RW 2048 VMFS \"f.raw\" 0", 0},
        {"sparse with offset", descriptor("RW 2048 SPARSE \"f.raw\" 0\n"),
         "Invalid extent line: RW 2048 SPARSE \"f.raw\" 0", 0},
        {"no createType", "version=1\nCID=1\nparentCID=ffffffff\nRW 2048 FLAT \"f.raw\" 0\n",
         "invalid VMDK image descriptor", 0},
        {"createType unterminated", "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"mono\n",
         "invalid VMDK image descriptor", 0},
        {"createType runs to the next quote",
         "version=1\ncreateType=\"monolithicFlat\nRW 8 FLAT \"f\" 0\n",
         "Unsupported image type 'monolithicFlat\nRW 8 FLAT '", 0},
        {"createType too long", descriptor("RW 2048 FLAT \"f.raw\" 0\n", "", std::string(128, 'x')),
         "invalid VMDK image descriptor", 0},
        {"unsupported type", descriptor("RW 2048 FLAT \"f.raw\" 0\n", "", "fancy"),
         "Unsupported image type 'fancy'", 0},
        {"protocol name", descriptor("RW 2048 FLAT \"nbd://h/x\" 0\n"),
         "Extent 'nbd://h/x' is not a plain file name", 0},
        {"json name", descriptor("RW 2048 FLAT \"json:{}\" 0\n"),
         "Extent 'json:{}' is not a plain file name", 0},
        {"missing file", descriptor("RW 2048 FLAT \"none.raw\" 0\n"), "Could not open", 0},
        {"extent longer than its file", descriptor("RW 4096 FLAT \"f.raw\" 0\n"),
         "File truncated, expecting at least 2097152 bytes", 0},
        {"offset past the file", descriptor("RW 2048 FLAT \"f.raw\" 1\n"),
         "File truncated, expecting at least 1049088 bytes", 0},
        {"huge offset", descriptor("RW 2048 FLAT \"f.raw\" 9223372036854775807\n"),
         "Invalid extent line", 0},
        {"no CID", "version=1\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"f.raw\" 0\n",
         "Could not read the content IDs", 0},
        {"CID not a number",
         "version=1\nCID=zz\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"f.raw\" 0\n",
         "Could not read the content IDs", 0},
        {"hint of 260",
         descriptor("RW 8 FLAT \"f.raw\" 0\n",
                    "parentFileNameHint=\"" + std::string(260, 'p') + "\""),
         "Invalid parentFileNameHint", 0},
        {"hint unterminated",
         "version=1\nCID=1\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
         "RW 8 FLAT \"f.raw\" 0\nparentFileNameHint=\"abc\n",
         "Invalid parentFileNameHint", 0},
    };
    for (const Row &r : rows) {
        std::string img = dir + "/sub/../d.vmdk";
        // One file is rewritten for each row; the handle of the row before is closed by then.
        write_text(dir + "/d.vmdk", r.text);
        std::string why;
        // The parent is left out, so a hint in the text is parsed without its file having to
        // exist.
        BlockBackend *blk =
            open_blk(on_file(dir + "/d.vmdk"), &why, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING);
        // A prefix match, so a row can give just the start of a message. An empty prefix matches
        // any text, which is why the next check ties success to an empty error.
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
        EXPECT_EQ(blk != nullptr, r.error.empty()) << r.what << ": " << why;
        if (blk) {
            EXPECT_EQ(blk_getlength(blk), r.size) << r.what;
            blk_unref(blk);
        }
    }
}

TEST_F(VmdkTest, LongestParentHintIsKept)
{
    make_file(tmp("h.raw"), 4096);
    // One character fewer than the hint of 260 that DescriptorChecks sees refused.
    std::string hint(259, 'p');
    write_text(tmp("h.vmdk"),
               descriptor("RW 8 FLAT \"h.raw\" 0\n", "parentFileNameHint=\"" + hint + "\""));
    std::string why;
    // No file of this name exists, so the backing image has to stay unopened; the test is about
    // the name being stored whole.
    BlockDriverState *bs =
        open_options(on_file(tmp("h.vmdk")), BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING, &why);
    ASSERT_NE(bs, nullptr) << why;
    EXPECT_EQ(std::string(bs->backing_file), hint);
    EXPECT_STREQ(bs->backing_format, "vmdk");
    bdrv_unref(bs);
}

// The independent writer's monolithicSparse image with header field AT
// (byte offset in the file) of N bytes set to V.
struct Patch {
    // Offsets used below: 4 version, 12 capacity, 20 grain size, 44 entries per table, 48 backup
    // directory, 56 directory, 64 start of the grains. Places and sizes on the disk are in
    // sectors.
    size_t at;
    uint64_t v;
    int n;
};

TEST_F(VmdkTest, SparseHeaderChecks)
{
    std::vector<uint8_t> data = random_bytes(1 << 20, 1);
    std::string good = outside_image("good.vmdk", data);
    std::vector<uint8_t> base = read_bytes(good);
    // A grain start of 1 << 20 sectors is 536870912 bytes, the length the message asks for. The
    // version 3 rows differ in their flags alone: the same header is refused read-write and opens
    // read-only. A directory offset with all bits set sends the driver to the footer, and this
    // image has none.
    struct Row {
        const char *what;
        std::vector<Patch> patches;
        int flags;
        std::string error;
    } rows[] = {
        {"good", {}, BDRV_OPEN_READ_WRITE, ""},
        {"version 4", {{4, 4, 4}}, BDRV_OPEN_READ_WRITE, "Unsupported VMDK version 4"},
        {"version 3 plain read-write",
         {{4, 3, 4}},
         BDRV_OPEN_READ_WRITE,
         "VMDK version 3 must be read only"},
        {"version 3 plain read-only", {{4, 3, 4}}, 0, ""},
        {"513 entries a table", {{44, 513, 4}}, BDRV_OPEN_READ_WRITE, "L2 table size too big"},
        {"grain too big",
         {{20, 0x200001, 8}},
         BDRV_OPEN_READ_WRITE,
         "Invalid granularity, image may be corrupt"},
        {"grain 0", {{20, 0, 8}}, BDRV_OPEN_READ_WRITE, "L1 entry size is invalid"},
        {"no tables", {{44, 0, 4}}, BDRV_OPEN_READ_WRITE, "L1 entry size is invalid"},
        {"grains past the file",
         {{64, 1 << 20, 8}},
         BDRV_OPEN_READ_WRITE,
         "File truncated, expecting at least 536870912 bytes"},
        {"huge capacity", {{12, 1ULL << 62, 8}}, BDRV_OPEN_READ_WRITE, "Invalid VMDK header"},
        {"directory too big", {{12, 1ULL << 50, 8}}, BDRV_OPEN_READ_WRITE, "L1 size too big"},
        {"directory past the end",
         {{56, 1ULL << 40, 8}},
         BDRV_OPEN_READ_WRITE,
         "Could not read l1 table from extent"},
        {"backup directory past the end",
         {{48, 1ULL << 30, 8}},
         BDRV_OPEN_READ_WRITE,
         "Could not read l1 backup table from extent"},
        {"footer asked, none there", {{56, ~0ULL, 8}}, 0, "Invalid footer"},
    };
    for (const Row &r : rows) {
        // A fresh copy for each row, so that patches do not add up.
        std::vector<uint8_t> b = base;
        for (const Patch &p : r.patches) {
            put_le(b, p.at, p.v, p.n);
        }
        std::string img = tmp("p.vmdk");
        write_bytes(img, b);
        std::string why = open_error(img, r.flags);
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
        // Needed beside the prefix check, which an expected "" would pass with any message.
        EXPECT_EQ(why.empty(), r.error.empty()) << r.what << ": " << why;
    }
}

TEST_F(VmdkTest, OutsideImagesReadEqual)
{
    // Data with zero grains between, in both kinds of the writer.
    std::vector<uint8_t> data = random_bytes(3 << 20, 2);
    // Grains 5 to 8 of the 48 are zero, and the status check further down uses the first of them
    // as its hole.
    std::fill(data.begin() + 5 * GRAIN, data.begin() + 9 * GRAIN, 0);
    for (bool stream : {false, true}) {
        std::string img = outside_image(stream ? "o-stream.vmdk" : "o-sparse.vmdk", data, stream);
        BlockBackend *blk = open_blk(on_file(img), nullptr, 0);
        ASSERT_NE(blk, nullptr);
        EXPECT_TRUE(read_all(blk) == data) << stream;
        BlockDriverState *bs = blk_bs(blk);
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        // Status: data grains and holes, compressed grains marked as such.
        int st = bdrv_block_status(bs, 0, 3 << 20, &pnum, &map, &file);
        // The query spans 3 MiB, yet the answer has to end with the first grain.
        EXPECT_EQ(pnum, GRAIN);
        // A compressed grain must come without a valid offset: the bytes in the file are a deflate
        // stream, so nobody could read guest data straight from there.
        EXPECT_EQ(st & (BDRV_STATUS_DATA | BDRV_STATUS_COMPRESSED | BDRV_STATUS_OFFSET_VALID),
                  stream ? BDRV_STATUS_DATA | BDRV_STATUS_COMPRESSED
                         : BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID);
        st = bdrv_block_status(bs, 5 * GRAIN, GRAIN, &pnum, &map, &file);
        // For a hole it is enough that no data is reported.
        EXPECT_EQ(st & BDRV_STATUS_DATA, 0);
        ImageInfoSpecific *spec = bdrv_get_specific_info(bs, &error_abort);
        ASSERT_NE(spec, nullptr);
        EXPECT_STREQ(spec->u.vmdk.data->create_type,
                     stream ? "streamOptimized" : "monolithicSparse");
        // Checked before the lines below follow the pointer.
        ASSERT_NE(spec->u.vmdk.data->extents, nullptr);
        // In bytes, although the header stores the grain size in sectors.
        EXPECT_EQ(spec->u.vmdk.data->extents->value->cluster_size, GRAIN);
        EXPECT_EQ(spec->u.vmdk.data->extents->value->has_compressed, stream);
        EXPECT_EQ(spec->u.vmdk.data->extents->value->virtual_size, 3 << 20);
        // The caller owns this copy of the information and has to free it.
        zapi_free_ImageInfoSpecific(spec);
        blk_unref(blk);
    }
}

TEST_F(VmdkTest, FooterRules)
{
    std::vector<uint8_t> data = random_bytes(1 << 20, 3);
    std::string img = outside_image("f.vmdk", data, true);
    std::vector<uint8_t> b = read_bytes(img);
    // The header at the start points at the footer; the footer's own one
    // is the one that holds the directory.
    EXPECT_EQ(get_le(b, 56, 8), ~0ULL);
    EXPECT_EQ(open_error(img, 0), "");
    // Rounded down to a whole sector. The last three sectors are the footer's marker at END -
    // 1536, the footer at END - 1024 and the end-of-stream marker at END - 512. Inside a marker,
    // byte 0 starts the value, byte 8 the size and byte 12 the type.
    size_t end = b.size() / 512 * 512;
    struct Row {
        const char *what;
        size_t at;
        uint64_t v;
        int n;
    } rows[] = {
        {"footer marker type", end - 1536 + 12, 2, 4}, {"footer marker size", end - 1536 + 8, 1, 4},
        {"footer magic", end - 1024, 0x11111111, 4},   {"end-of-stream val", end - 512, 1, 8},
        {"end-of-stream type", end - 512 + 12, 3, 4},
    };
    for (const Row &r : rows) {
        // Damage one field at a time: each row starts from the intact stream, so the error belongs
        // to that field alone.
        std::vector<uint8_t> c = b;
        put_le(c, r.at, r.v, r.n);
        std::string bad = tmp("badfooter.vmdk");
        write_bytes(bad, c);
        EXPECT_EQ(open_error(bad, 0), "Invalid footer") << r.what;
    }
    // Grains appended after the footer would leave it inside the file:
    // such a file opens read-only, also when asked for read-write with
    // auto-read-only.
    EXPECT_EQ(open_error(img),
              "VMDK files whose grain directory is in the footer can only be read");
    BlockBackend *blk = open_blk(on_file(img), nullptr, 0);
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(read_all(blk) == data);
    blk_unref(blk);
    std::string why;
    BlockDriverState *bs =
        open_options(on_file(img), BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY, &why);
    ASSERT_NE(bs, nullptr) << why;
    // The open succeeds by falling back, and the node has to say so, or a caller would go on to
    // write.
    EXPECT_TRUE(bdrv_is_read_only(bs));
    bdrv_unref(bs);
    // The same stream with its directory named in the header (no footer)
    // is version 3 with deflate: that opens read-write.
    put_le(b, 56, get_le(b, end - 1024 + 4 + 52, 8), 8);
    b.resize(end - 1536);
    write_bytes(img, b);
    EXPECT_EQ(open_error(img), "");
    blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    EXPECT_TRUE(read_all(blk) == data);
    blk_unref(blk);
}

TEST_F(VmdkTest, VmfsSparseNeedsACid)
{
    // A "COWD" file: 40-byte header, then the descriptor text at 512.
    std::vector<uint8_t> b(8 * 512, 0);
    memcpy(b.data(), "COWD", 4);
    put_le(b, 4, 1, 4);
    // 64 sectors make the length of 64 * 512 = 32768 bytes expected below.
    put_le(b, 12, 64, 4); // disk_sectors
    put_le(b, 16, 16, 4); // granularity
    put_le(b, 20, 4, 4);  // directory at sector 4
    put_le(b, 24, 1, 4);  // one directory entry
    put_le(b, 16 + 4 * 4, 0, 4);
    // Two lines are enough here: this kind of file is recognized by its magic, and the text is
    // needed for the content IDs.
    std::string text = "CID=abcdef01\nparentCID=ffffffff\n";
    memcpy(b.data() + 512, text.data(), text.size());
    std::string img = tmp("c.vmdk");
    write_bytes(img, b);
    std::string why;
    BlockDriverState *bs = open_options(on_file(img), BDRV_OPEN_NO_BACKING, &why);
    ASSERT_NE(bs, nullptr) << why;
    EXPECT_EQ(bdrv_getlength(bs), 64 * 512);
    ImageInfoSpecific *spec = bdrv_get_specific_info(bs, &error_abort);
    // The ID in the text is hexadecimal.
    EXPECT_EQ(spec->u.vmdk.data->cid, 0xabcdef01);
    zapi_free_ImageInfoSpecific(spec);
    bdrv_unref(bs);

    // Clearing the descriptor sector takes the content ID away while the header stays valid, so
    // the failure can come from nothing else.
    std::fill(b.begin() + 512, b.begin() + 1024, 0);
    write_bytes(img, b);
    EXPECT_EQ(open_error(img, 0).rfind("Could not read the content IDs", 0), 0u);
}

TEST_F(VmdkTest, PartialWriteCopiesTheGrainFromTheBacking)
{
    std::vector<uint8_t> base = random_bytes(1 << 20, 4);
    std::string parent = outside_image("parent.vmdk", base);
    std::string img = tmp("child.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"backing-file", parent}}), "");
    // The expression is evaluated over the parsed image D, and the values of a list come back
    // separated by spaces. The child has to record the parent's content ID as it is now, since
    // later reads are checked against it.
    EXPECT_EQ(info(img, "int(d['descriptor']['parentCID'], 16), "
                        "d['descriptor']['parentFileNameHint']"),
              info(parent, "int(d['descriptor']['CID'], 16)") + " " + parent);

    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(512, 0x5A);
    // 512 bytes inside grain 1. The grain is new to the child, so the rest of it has to be filled
    // from the parent.
    ASSERT_EQ(blk_pwrite(blk, GRAIN + 4096, 512, d.data(), 0), 0);
    std::vector<uint8_t> expect = base;
    std::copy(d.begin(), d.end(), expect.begin() + GRAIN + 4096);
    EXPECT_TRUE(read_all(blk) == expect);
    blk_unref(blk);

    // The new grain alone holds the other 65024 bytes of the backing.
    std::vector<uint8_t> view = guest_view(img);
    ASSERT_EQ(view.size(), expect.size());
    // Compared over grain 1 alone, the one the child holds itself.
    EXPECT_TRUE(std::equal(view.begin() + GRAIN, view.begin() + 2 * GRAIN, expect.begin() + GRAIN));
    EXPECT_EQ(info(img, "sum(1 for g in d['grains'] if g)"), "1");

    // A parent whose content ID no longer matches fails the read of a
    // grain the child does not have.
    std::vector<uint8_t> p = read_bytes(parent);
    // The outside writer's descriptor begins at byte 512. Its CID line comes before parentCID, so
    // the first match is the parent's own ID.
    std::string ptext(reinterpret_cast<char *>(p.data()) + 512, 64);
    size_t at = ptext.find("CID=");
    ASSERT_NE(at, std::string::npos);
    // Turns the first digit into a different one that is still valid hexadecimal, so the ID
    // changes without becoming unreadable.
    p[512 + at + 4] = p[512 + at + 4] == '0' ? '1' : '0';
    write_bytes(parent, p);
    // The open still works; the mismatch shows when a read has to go to the parent.
    blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(512);
    // Grain 0 is not in the child, so the read needs the parent and fails. Grain 1 below is
    // answered from the child and must not be affected.
    EXPECT_EQ(blk_pread(blk, 0, 512, back.data(), 0), -EINVAL);
    EXPECT_EQ(blk_pread(blk, GRAIN + 4096, 512, back.data(), 0), 0);
    EXPECT_TRUE(back == d);
    blk_unref(blk);
}

TEST_F(VmdkTest, ZeroedGrains)
{
    std::string img = tmp("z.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"zeroed-grain", "on"}}), "");
    // Version 2, and flag 4 on top of the 3 that a plain sparse image gets in CreationLayouts.
    EXPECT_EQ(info(img, "d['header']['version'], hex(d['header']['flags'])"), "2 0x7");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d = random_bytes(3 * GRAIN, 5);
    ASSERT_EQ(blk_pwrite(blk, 0, 3 * GRAIN, d.data(), 0), 0);
    // Read from the file while the driver has it open, so the comparison below is about what has
    // reached the file.
    std::string before = info(img, "d['grains']");
    BlockDriverState *bs = blk_bs(blk);
    // Half a grain cannot be a zeroed-grain entry: nothing changes, also
    // not for the whole grain before it in the same request.
    int ret = zcow2_run_in_coroutine([&] {
        return bdrv_vmdk.bdrv_co_pwrite_zeroes(bs, 0, GRAIN + GRAIN / 2, (BdrvRequestFlags)0);
    });
    EXPECT_EQ(ret, -ENOTSUP);
    EXPECT_EQ(info(img, "d['grains']"), before);
    // A whole grain becomes entry 1 and reads zeroes, without data.
    int64_t size = (int64_t)read_bytes(img).size();
    ret = zcow2_run_in_coroutine(
        [&] { return bdrv_vmdk.bdrv_co_pwrite_zeroes(bs, GRAIN, GRAIN, (BdrvRequestFlags)0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(info(img, "d['grains'][1]"), "1");
    EXPECT_EQ((int64_t)read_bytes(img).size(), size);
    // The expected contents follow the same steps as the image, so one comparison covers the
    // zeroed grain and its two neighbours.
    std::fill(d.begin() + GRAIN, d.begin() + 2 * GRAIN, 0);
    std::vector<uint8_t> back(3 * GRAIN);
    ASSERT_EQ(blk_pread(blk, 0, 3 * GRAIN, back.data(), 0), 0);
    EXPECT_TRUE(back == d);
    int64_t pnum, map;
    BlockDriverState *file;
    EXPECT_EQ(bdrv_block_status(bs, GRAIN, GRAIN, &pnum, &map, &file) & BDRV_STATUS_ZERO,
              BDRV_STATUS_ZERO);
    // Through the block layer the half grain still ends up as zeroes.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 * GRAIN, GRAIN / 2, 0), 0);
    std::fill(d.begin() + 2 * GRAIN, d.begin() + 2 * GRAIN + GRAIN / 2, 0);
    ASSERT_EQ(blk_pread(blk, 0, 3 * GRAIN, back.data(), 0), 0);
    EXPECT_TRUE(back == d);
    blk_unref(blk);
    std::vector<uint8_t> view = guest_view(img);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), view.begin()));
}

TEST_F(VmdkTest, StreamOptimizedWritesEachGrainOnce)
{
    std::string img = tmp("s.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}, {"subformat", "streamOptimized"}}), "");
    // No redundant directory (0), and the directory at sector 21, right behind one header sector
    // and 20 descriptor sectors. The flags 0x30001 stand for compressed grains, markers and the
    // newline check.
    EXPECT_EQ(info(img, "d['header']['version'], hex(d['header']['flags']), "
                        "d['header']['rgd_offset'], d['header']['gd_offset']"),
              "3 0x30001 0 21");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    // One repeated byte shrinks to almost nothing, while the random grain below does not shrink at
    // all; both have to fit the way compressed grains are stored.
    std::vector<uint8_t> d(GRAIN, 'a');
    ASSERT_EQ(blk_pwrite_compressed(blk, 0, GRAIN, d.data()), 0);
    std::vector<uint8_t> noise = random_bytes(GRAIN, 6);
    // Grain 1 is skipped: grains may leave gaps, they just cannot be written again.
    ASSERT_EQ(blk_pwrite_compressed(blk, 2 * GRAIN, GRAIN, noise.data()), 0);
    // The compressed data was placed with its exact length, so a second write of grain 0 is
    // refused, even with the same contents.
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, GRAIN, d.data()), -EIO);
    // Only whole grains: a short piece anywhere but the end is refused.
    EXPECT_EQ(blk_pwrite(blk, 4 * GRAIN, 512, d.data(), 0), -EINVAL);
    std::vector<uint8_t> back(GRAIN);
    ASSERT_EQ(blk_pread(blk, 0, GRAIN, back.data(), 0), 0);
    EXPECT_TRUE(back == d);
    blk_unref(blk);
    // The reader inflates the grains the driver deflated.
    std::vector<uint8_t> view = guest_view(img);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), view.begin()));
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), view.begin() + 2 * GRAIN));
    // The two refused writes have left no entry behind.
    EXPECT_EQ(info(img, "sum(1 for g in d['grains'] if g)"), "2");
}

TEST_F(VmdkTest, FirstWriteChangesTheCid)
{
    // With the descriptor embedded, the ID is rewritten inside the image; with monolithicFlat it
    // is in a text file of its own.
    for (bool embedded : {true, false}) {
        std::string img = tmp(embedded ? "cid.vmdk" : "cidflat.vmdk");
        ASSERT_EQ(create_flat(img, embedded ? "size=1M" : "size=1M,subformat=monolithicFlat"), "");
        // Parses the file anew at each call, also while the driver has it open.
        auto cid = [&] { return info(img, "d['descriptor']['CID']"); };
        std::string c0 = cid();
        BlockBackend *blk = open_blk(on_file(img));
        ASSERT_NE(blk, nullptr);
        std::vector<uint8_t> d(4096, 1);
        ASSERT_EQ(blk_pwrite(blk, 0, 4096, d.data(), 0), 0);
        std::string c1 = cid();
        // The ID changes with the first write after an open and then stays, so a child made in
        // between would still match.
        ASSERT_EQ(blk_pwrite(blk, 8192, 4096, d.data(), 0), 0);
        EXPECT_EQ(cid(), c1);
        blk_unref(blk);
        EXPECT_NE(c1, c0) << embedded;
        // The rest of the descriptor is intact and reads back the same.
        EXPECT_EQ(info(img, "len(d['descriptor']['extents']), d['descriptor']['ddb.adapterType']"),
                  "1 ide");
        EXPECT_EQ(open_error(img), "");
    }
}

TEST_F(VmdkTest, CidRewriteWritesExactlyTheNewText)
{
    make_file(tmp("t.raw"), 4096);
    // A long old ID: the new text is shorter and the file is cut to it.
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=0123456789abcdef0123\n"
                       "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
                       "RW 8 FLAT \"t.raw\" 0\nddb.adapterType = \"ide\"\n";
    std::string img = tmp("t.vmdk");
    write_text(img, text);
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(512, 2);
    ASSERT_EQ(blk_pwrite(blk, 0, 512, d.data(), 0), 0);
    blk_unref(blk);
    std::string now = read_text(img);
    size_t cid_end = now.find('\n', now.find("CID="));
    // The first "CID=" is the image's own, as the parentCID line comes later.
    EXPECT_EQ(now.substr(0, now.find("CID=") + 4), text.substr(0, text.find("CID=") + 4));
    // Compared up to the end of the file, so leftovers of the longer old text would show here.
    EXPECT_EQ(now.substr(cid_end + 1), text.substr(text.find("parentCID")));
    EXPECT_LE(cid_end - now.find("CID=") - 4, 8u);

    // An embedded descriptor that fills its whole area: a longer ID does
    // not fit and the write fails instead of running past it.
    std::vector<uint8_t> data(1 << 20, 0);
    std::string s = outside_image("full.vmdk", data);
    std::vector<uint8_t> b = read_bytes(s);
    std::string desc = "version=1\nCID=0\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\n"
                       "RW 2048 SPARSE \"full.vmdk\"\n#";
    // Padded with a comment line to 10239 bytes. With the closing zero that is 10240, exactly the
    // 20 sectors of the area, so there is no room for an ID longer than the single digit in place.
    desc += std::string(10239 - desc.size(), 'x');
    ASSERT_EQ(desc.size(), 10239u);
    memcpy(b.data() + 512, desc.data(), desc.size());
    b[512 + 10239] = 0;
    write_bytes(s, b);
    blk = open_blk(on_file(s));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_pwrite(blk, 0, 512, d.data(), 0), -EFBIG);
    blk_unref(blk);
    std::vector<uint8_t> after = read_bytes(s);
    // A failed rewrite must leave the whole area as it was, without a half-written descriptor.
    EXPECT_TRUE(std::equal(after.begin() + 512, after.begin() + 512 + 10240, b.begin() + 512));
}

TEST_F(VmdkTest, GrainAllocationStopsAt32Bits)
{
    std::string img = tmp("big.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    // The extent file already ends at sector 2^32: no grain fits.
    ASSERT_EQ(::truncate(img.c_str(), (off_t)(1ULL << 32) * 512), 0);
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d(512, 3);
    EXPECT_EQ(blk_pwrite(blk, 0, 512, d.data(), 0), -EINVAL);
    blk_unref(blk);
    // Removed at once, as a tool that copies the directory without regard to holes would write 2
    // TiB.
    unlink(img.c_str());
}

TEST_F(VmdkTest, WriteOverManyGrainsLaysThemOutAsOneAGrain)
{
    // One request over new grains takes those that follow one another in a
    // table together; the file must be the one that writing the request a
    // grain at a time gives: a partial first grain, a grain allocated
    // before, the end of a grain table (32 MiB) and a partial last grain.
    const int64_t size = 40 << 20;
    // A table covers 512 grains of 64 KiB, so the range from 30 MiB to 34 MiB crosses from the
    // first table into the second.
    const int64_t start = (30 << 20) + 4096, end = (34 << 20) + 8192;
    std::vector<uint8_t> data = random_bytes((size_t)(end - start), 12);
    std::vector<uint8_t> early(GRAIN, 0x33);
    std::vector<std::string> imgs{tmp("together.vmdk"), tmp("apart.vmdk")};
    // Image 0 gets the range in one request, image 1 in pieces that end at grain boundaries.
    for (size_t k = 0; k < imgs.size(); k++) {
        ASSERT_EQ(create(imgs[k], {{"size", std::to_string(size)}}), "");
        BlockBackend *blk = open_blk(on_file(imgs[k]));
        ASSERT_NE(blk, nullptr);
        // Allocates the grain at 31 MiB beforehand, so the large request meets an existing entry
        // in the middle of new ones.
        ASSERT_EQ(blk_pwrite(blk, 31 << 20, GRAIN, early.data(), 0), 0);
        for (int64_t at = start; at < end;) {
            // The + 1 makes an aligned AT yield a full grain instead of 0, which would loop
            // forever. From 30 MiB + 4096 the first piece is 61440 bytes, the following ones
            // 65536, and the last, from 34 MiB, is 8192.
            int64_t n = k ? MIN(end - at, ROUND_UP(at + 1, GRAIN) - at) : end - at;
            ASSERT_EQ(blk_pwrite(blk, at, n, data.data() + (at - start), 0), 0);
            at += n;
        }
        std::vector<uint8_t> back((size_t)(end - start));
        ASSERT_EQ(blk_pread(blk, start, end - start, back.data(), 0), 0);
        EXPECT_TRUE(back == data);
        blk_unref(blk);
    }
    std::vector<uint8_t> expect(size, 0);
    // Laid down before the data, which then covers it, in the order of the writes.
    std::copy(early.begin(), early.end(), expect.begin() + (31 << 20));
    std::copy(data.begin(), data.end(), expect.begin() + start);
    EXPECT_TRUE(guest_view(imgs[0]) == expect);
    // Only the descriptor differs: each first write draws its own ID.
    std::vector<uint8_t> a = read_bytes(imgs[0]), b = read_bytes(imgs[1]);
    ASSERT_EQ(a.size(), b.size());
    // One header sector and 20 descriptor sectors: the part left out of the comparison ends at
    // byte 10752. The header before it and the tables and grains after it have to be identical.
    const size_t desc = 512, desc_end = desc + 20 * 512;
    EXPECT_EQ(info(imgs[0], "d['header']['desc_offset'], d['header']['desc_size']"), "1 20");
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + desc, b.begin()));
    EXPECT_TRUE(std::equal(a.begin() + desc_end, a.end(), b.begin() + desc_end));
    for (const std::string &img : imgs) {
        unlink(img.c_str());
    }
}

TEST_F(VmdkTest, MissingGrainTableIsAllocated)
{
    // An outside image whose directory entry 0 is empty: a write gives it
    // a table (and the redundant directory one) at the end of the file.
    std::vector<uint8_t> data = random_bytes(1 << 20, 7);
    std::string img = outside_image("nogt.vmdk", data);
    std::vector<uint8_t> b = read_bytes(img);
    // Both are in sectors. Header byte 56 holds the directory's place and byte 48 that of the
    // redundant one.
    uint64_t gd = get_le(b, 56, 8), rgd = get_le(b, 48, 8);
    // Entry 0 is cleared in both directories. Its table covers 32 MiB and so this whole disk,
    // which has to read as zeroes although the old grains are still in the file.
    put_le(b, gd * 512, 0, 4);
    put_le(b, rgd * 512, 0, 4);
    write_bytes(img, b);
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> zero(1 << 20, 0);
    EXPECT_TRUE(read_all(blk) == zero);
    std::vector<uint8_t> d(512, 9);
    // With no table at first, the write has to create one before it can enter the grain.
    ASSERT_EQ(blk_pwrite(blk, GRAIN, 512, d.data(), 0), 0);
    blk_unref(blk);
    std::copy(d.begin(), d.end(), zero.begin() + GRAIN);
    EXPECT_TRUE(guest_view(img) == zero);
    // The directories must name two different tables, as a shared one would not be a second copy.
    EXPECT_EQ(info(img, "d['gd'][0] != 0, d['rgd'][0] != 0, d['gd'][0] != d['rgd'][0]"),
              "True True True");
}

TEST_F(VmdkTest, ReopenKeepsExtentsOnTheFileChild)
{
    // A monolithic file is its own extent: after a reopen to read-write the
    // extent writes through the reopened file child.
    std::string img = tmp("re.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    std::string why;
    // Opened without the write flag, so the file child starts out read-only as well.
    BlockDriverState *bs = open_options(on_file(img), 0, &why);
    ASSERT_NE(bs, nullptr) << why;
    Error *err = nullptr;
    // The reopen replaces the file child's state; an extent that kept to the old one would fail
    // the write below.
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &err), 0) << take_error(err);
    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    // The BlockBackend has its own reference, so the one from the open can go.
    bdrv_unref(bs);
    std::vector<uint8_t> d = random_bytes(GRAIN, 12);
    ASSERT_EQ(blk_pwrite(blk, GRAIN, GRAIN, d.data(), 0), 0);
    blk_unref(blk);
    std::vector<uint8_t> view = guest_view(img);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), view.begin() + GRAIN));
}

TEST_F(VmdkTest, CheckFindsGrainsPastTheEnd)
{
    std::string img = tmp("chk.vmdk");
    ASSERT_EQ(create(img, {{"size", "1048576"}}), "");
    BlockBackend *blk = open_blk(on_file(img));
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> d = random_bytes(2 * GRAIN, 13);
    ASSERT_EQ(blk_pwrite(blk, 0, 2 * GRAIN, d.data(), 0), 0);
    BdrvCheckResult res;
    // A sound image comes first, so that the corruption counted further down is known to come from
    // the patch.
    EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
    EXPECT_EQ(res.corruptions, 0);
    BdrvCheckResult fix;
    // Checking is supported but repairing is not, and a request to repair has to say so instead of
    // passing as a check.
    EXPECT_EQ(bdrv_check(blk_bs(blk), &fix, BDRV_FIX_ERRORS), -ENOTSUP);
    blk_unref(blk);
    // Grain 1's entry (in the directory's first table) beyond the file.
    std::vector<uint8_t> b = read_bytes(img);
    // Header byte 56 leads to the directory, whose entry 0 is the sector of the first table. Table
    // entries have 4 bytes, so grain 1 is at byte 4 of it.
    uint64_t gt = get_le(b, get_le(b, 56, 8) * 512, 4);
    // 1000 sectors past the last one of the file.
    put_le(b, gt * 512 + 4, b.size() / 512 + 1000, 4);
    write_bytes(img, b);
    blk = open_blk(on_file(img));
    // The open does not look at table entries, so the damage is left for the check to find.
    ASSERT_NE(blk, nullptr);
    BdrvCheckResult bad;
    EXPECT_EQ(bdrv_check(blk_bs(blk), &bad, (BdrvCheckMode)0), -EINVAL);
    EXPECT_EQ(bad.corruptions, 1);
    blk_unref(blk);
}

TEST_F(VmdkTest, DescriptorOnlyFilesDoNotNest)
{
    // A hosted sparse header of capacity 0 with an embedded descriptor is a
    // descriptor: opened directly it names its extents, named as an extent
    // it is refused (a chain of them, or one naming itself, would recurse).
    auto descriptor_only = [&](const std::string &path, const std::string &text) {
        // One header sector and 20 for the descriptor. The capacity at byte 12 stays 0, which is
        // what turns the file into a mere descriptor.
        std::vector<uint8_t> b(21 * 512, 0);
        memcpy(b.data(), "KDMV", 4);
        put_le(b, 4, 1, 4);
        put_le(b, 28, 1, 8);  // desc_offset
        put_le(b, 36, 20, 8); // desc_size
        memcpy(b.data() + 512, text.data(), text.size());
        write_bytes(path, b);
    };
    make_file(tmp("c.raw"), 4096);
    // The inner file has to open by itself first; otherwise the refusal of the outer one would
    // prove nothing about nesting.
    descriptor_only(tmp("b.vmdk"), descriptor("RW 8 FLAT \"c.raw\" 0\n", "", "twoGbMaxExtentFlat"));
    EXPECT_EQ(open_error(tmp("b.vmdk")), "");
    descriptor_only(tmp("a.vmdk"),
                    descriptor("RW 8 SPARSE \"b.vmdk\"\n", "", "twoGbMaxExtentSparse"));
    EXPECT_EQ(open_error(tmp("a.vmdk")), "invalid VMDK image descriptor");
}

TEST_F(VmdkTest, CreationLayouts)
{
    // monolithicSparse of 1 GiB.
    std::string img = tmp("m.vmdk");
    ASSERT_EQ(create(img, {{"size", "1073741824"}}), "");
    // The grains start on a multiple of 128 sectors, one whole grain.
    EXPECT_EQ(info(img, "d['header']['version'], d['header']['flags'], "
                        "d['header']['rgd_offset'], d['header']['grain_offset'] % 128, "
                        "d['header']['desc_offset'], d['header']['desc_size'], "
                        "d['header']['check_bytes'], d['header']['compressAlgorithm']"),
              "1 3 21 0 1 20 0a200d0a 0");
    EXPECT_EQ(info(img, "d['descriptor']['extents']"),
              "[{'access': 'RW', 'sectors': 2097152, 'type': 'SPARSE', 'file': 'm.vmdk'}]");
    // 16384 grains: 32 tables, one directory sector each.
    EXPECT_EQ(info(img, "d['header']['gd_offset'], len(d['gd']), d['gd'][:2], d['rgd'][:2], "
                        "d['header']['grain_offset']"),
              "150 32 [151, 155] [22, 26] 384");
    std::string text = info(img, "d['descriptor_text']");
    // The lines in the order they must appear; each is a prefix, so the content ID may be
    // anything. The cylinders are 2097152 sectors / (16 * 63), rounded down to 2080.
    const char *lines[] = {"# Disk DescriptorFile",
                           "version=1",
                           "CID=",
                           "parentCID=ffffffff",
                           "createType=\"monolithicSparse\"",
                           "",
                           "# Extent description",
                           "RW 2097152 SPARSE \"m.vmdk\"",
                           "",
                           "# The Disk Data Base",
                           "#DDB",
                           "",
                           "ddb.virtualHWVersion = \"4\"",
                           "ddb.geometry.cylinders = \"2080\"",
                           "ddb.geometry.heads = \"16\"",
                           "ddb.geometry.sectors = \"63\"",
                           "ddb.adapterType = \"ide\"",
                           "ddb.toolsVersion = \"2147483647\""};
    std::istringstream in(text);
    std::string line;
    for (const char *want : lines) {
        ASSERT_TRUE(std::getline(in, line));
        // An empty prefix would match any line, so blank lines are compared whole.
        if (*want) {
            EXPECT_EQ(line.rfind(want, 0), 0u) << line << " vs " << want;
        } else {
            EXPECT_EQ(line, "");
        }
        // The ID varies, but the line must hold more than its key.
        EXPECT_TRUE(std::string(want) != "CID=" || line.size() > 4);
    }

    // lsilogic, 10 GiB.
    std::string l = tmp("l.vmdk");
    // Other adapters than ide get 255 heads here: 20971520 sectors / (255 * 63) rounds down to
    // 1305 cylinders.
    ASSERT_EQ(create(l, {{"size", "10737418240"}, {"adapter-type", "lsilogic"}}), "");
    EXPECT_EQ(info(l,
                   "d['descriptor']['ddb.geometry.heads'], "
                   "d['descriptor']['ddb.geometry.cylinders'], d['descriptor']['ddb.adapterType']"),
              "255 1305 lsilogic");
    unlink(l.c_str());

    // twoGbMaxExtentFlat of 5 GiB by name.
    std::string dir = tmp("two");
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(create_flat(dir + "/disk.vmdk", "size=5G,subformat=twoGbMaxExtentFlat"), "");
    struct stat st;
    // Two full extents of 2 GiB and the remaining one; the files have their full length from the
    // start, mostly as holes.
    int64_t sizes[] = {2LL << 30, 2LL << 30, 1LL << 30};
    for (int i = 0; i < 3; i++) {
        std::string f = dir + "/disk-f00" + std::to_string(i + 1) + ".vmdk";
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_size, sizes[i]);
    }
    // A fourth file would mean that the split rounds up once too often.
    EXPECT_NE(stat((dir + "/disk-f004.vmdk").c_str(), &st), 0);
    EXPECT_EQ(info(dir + "/disk.vmdk",
                   "[(e['sectors'], e['file'], e['offset']) for e in "
                   "d['descriptor']['extents']], d['descriptor']['createType']"),
              "[(4194304, 'disk-f001.vmdk', 0), (4194304, 'disk-f002.vmdk', 0), (2097152, "
              "'disk-f003.vmdk', 0)] twoGbMaxExtentFlat");
    // The named file is plain text, with no sparse header before it.
    EXPECT_EQ(read_text(dir + "/disk.vmdk").rfind("# Disk DescriptorFile\n", 0), 0u);
    BlockBackend *blk = open_blk(on_file(dir + "/disk.vmdk"));
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_getlength(blk), 5LL << 30);
    // A write across the first extent boundary lands in both files.
    std::vector<uint8_t> d = random_bytes(8192, 8);
    // 4096 bytes on each side of the 2 GiB mark, so one request has to be split over two files.
    ASSERT_EQ(blk_pwrite(blk, (2LL << 30) - 4096, 8192, d.data(), 0), 0);
    blk_unref(blk);
    std::vector<uint8_t> f1(4096), f2(4096);
    FILE *f = fopen((dir + "/disk-f001.vmdk").c_str(), "rb");
    // The last 4096 bytes of the first extent; the second half of the data is at the very start of
    // the other file.
    fseeko(f, (2LL << 30) - 4096, SEEK_SET);
    ASSERT_EQ(fread(f1.data(), 1, 4096, f), 4096u);
    fclose(f);
    f = fopen((dir + "/disk-f002.vmdk").c_str(), "rb");
    ASSERT_EQ(fread(f2.data(), 1, 4096, f), 4096u);
    fclose(f);
    EXPECT_TRUE(std::equal(f1.begin(), f1.end(), d.begin()));
    EXPECT_TRUE(std::equal(f2.begin(), f2.end(), d.begin() + 4096));
    sh("rm -rf " + dir);

    // twoGbMaxExtentSparse: sparse extents named -s001...
    dir = tmp("twos");
    mkdir(dir.c_str(), 0700);
    // 3 GiB gives one extent of 2 GiB and one of 1 GiB, the latter with 2097152 sectors both in
    // the descriptor line and in its own header.
    ASSERT_EQ(create_flat(dir + "/d.vmdk", "size=3G,subformat=twoGbMaxExtentSparse"), "");
    EXPECT_EQ(info(dir + "/d.vmdk", "[(e['sectors'], e['file']) for e in "
                                    "d['descriptor']['extents']]"),
              "[(4194304, 'd-s001.vmdk'), (2097152, 'd-s002.vmdk')]");
    EXPECT_EQ(info(dir + "/d-s002.vmdk", "d['header']['capacity']"), "2097152");
    EXPECT_EQ(open_error(dir + "/d.vmdk"), "");
    sh("rm -rf " + dir);
}

TEST_F(VmdkTest, CreationRefusals)
{
    std::string raw = tmp("plain.raw");
    make_file(raw, 1 << 20);
    // Each row joins options that are valid alone but not together, or gives a value that is
    // unknown or empty.
    struct Row {
        const char *what;
        std::string options;
        std::string error;
    } rows[] = {
        {"compat6 with hwversion", "size=1M,compat6=on,hwversion=7",
         "compat6 cannot be enabled with hwversion set"},
        {"flat with backing", "size=1M,subformat=monolithicFlat,backing_file=" + raw,
         "Flat image can't have backing file"},
        {"flat zeroed grain", "size=1M,subformat=twoGbMaxExtentFlat,zeroed_grain=on",
         "Flat image can't enable zeroed grain"},
        {"backing format", "size=1M,backing_file=" + raw + ",backing_fmt=raw",
         "backing_file must be a vmdk image"},
        {"unknown subformat", "size=1M,subformat=huge", "invalid parameter value: huge"},
        {"unknown adapter", "size=1M,adapter_type=scsi", "invalid parameter value: scsi"},
        {"empty backing name", "size=1M,backing_file=", "The backing file name is empty"},
    };
    for (const Row &r : rows) {
        std::string why = create_flat(tmp("r.vmdk"), r.options);
        // Compared as a prefix, so the message may go on with details.
        EXPECT_EQ(why.rfind(r.error, 0), 0u) << r.what << ": " << why;
    }

    // A backing image in another format fails before any extent file
    // beyond the first exists.
    std::string dir = tmp("rb");
    mkdir(dir.c_str(), 0700);
    EXPECT_EQ(
        create_flat(dir + "/d.vmdk", "size=3G,subformat=twoGbMaxExtentSparse,backing_file=" + raw),
        "Invalid backing file format: raw. Must be vmdk");
    struct stat st;
    // The descriptor file is already there when the backing image is refused, while the first
    // extent is not.
    EXPECT_EQ(stat((dir + "/d.vmdk").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/d-s001.vmdk").c_str(), &st), 0);
    sh("rm -rf " + dir);

    // The structured path: sizes and extent lists.
    EXPECT_EQ(create(tmp("u.vmdk"), {{"size", "1000"}}),
              "Image size must be a multiple of 512 bytes");
    // Starts empty, and the node is opened with the resize flag so that creation can grow it to
    // the size of the disk.
    make_file(tmp("e1.vmdk"), 0);
    std::string node_err;
    BlockDriverState *e1 =
        open_options({{"driver", "file"}, {"filename", tmp("e1.vmdk")}, {"node-name", "e1"}},
                     BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE, &node_err);
    ASSERT_NE(e1, nullptr) << node_err;
    // 1 MiB needs a single flat extent, so the second entry of the list is left over. This and the
    // missing extent below are errors, yet the node stays usable for the creation that succeeds.
    EXPECT_EQ(create(tmp("u.vmdk"), {{"size", "1048576"},
                                     {"subformat", "monolithicFlat"},
                                     {"extents.0", "e1"},
                                     {"extents.1", "e1"}}),
              "List of extents contains unused extents");
    EXPECT_EQ(create(tmp("u.vmdk"), {{"size", "1048576"}, {"subformat", "monolithicFlat"}}),
              "Extent [0] not specified");
    EXPECT_EQ(create(tmp("u.vmdk"),
                     {{"size", "1048576"}, {"subformat", "monolithicFlat"}, {"extents.0", "e1"}}),
              "");
    // Released before the files are read and opened again by path.
    bdrv_unref(e1);
    // The extent line names the file behind the node, not the node: 2048 sectors of "e1.vmdk".
    EXPECT_EQ(info(tmp("u.vmdk"), "[(e['sectors'], e['file'], e['type']) for e in "
                                  "d['descriptor']['extents']]"),
              "[(2048, 'e1.vmdk', 'FLAT')]");
    EXPECT_EQ(open_error(tmp("u.vmdk")), "");
}

TEST_F(VmdkTest, PeersReadCreatedImages)
{
    // Both tools are external, so their absence skips the test instead of failing it.
    if (sh("command -v vmdkinfo >/dev/null && command -v 7zz >/dev/null && echo yes") != "yes") {
        GTEST_SKIP() << "vmdkinfo or 7zz missing";
    }
    std::vector<uint8_t> data = random_bytes(3 << 20, 10);
    // Grains 1 and 2 are zero and are skipped by the write loop, which leaves holes for the other
    // readers to handle.
    std::fill(data.begin() + GRAIN, data.begin() + 3 * GRAIN, 0);
    // vmdkmount needs FUSE and the right to mount.
    bool fuse =
        sh("[ -w /dev/fuse ] && command -v vmdkmount >/dev/null && "
           "{ [ $(id -u) = 0 ] || command -v fusermount >/dev/null; } && echo yes") == "yes";
    // DISK_TYPE is the wording vmdkinfo prints for the subformat.
    struct Row {
        const char *subformat;
        const char *disk_type;
        bool flat;
    } rows[] = {
        {"monolithicSparse", "Monolithic sparse", false},
        {"monolithicFlat", "Monolithic flat", true},
        {"twoGbMaxExtentSparse", "2GB extent sparse", false},
        {"twoGbMaxExtentFlat", "2GB extent flat", true},
        {"streamOptimized", "Stream optimized", false},
    };
    for (const Row &r : rows) {
        std::string dir = tmp(std::string("peer-") + r.subformat);
        mkdir(dir.c_str(), 0700);
        std::string img = dir + "/disk.vmdk";
        ASSERT_EQ(create_flat(img, std::string("size=3M,subformat=") + r.subformat), "");
        BlockBackend *blk = open_blk(on_file(img));
        ASSERT_NE(blk, nullptr);
        bool stream = !strcmp(r.subformat, "streamOptimized");
        for (int64_t at = 0; at < (int64_t)data.size(); at += GRAIN) {
            if (std::all_of(data.begin() + at, data.begin() + at + GRAIN,
                            [](uint8_t b) { return !b; })) {
                continue;
            }
            ASSERT_EQ(stream ? blk_pwrite_compressed(blk, at, GRAIN, data.data() + at)
                             : blk_pwrite(blk, at, GRAIN, data.data() + at, 0),
                      0);
        }
        if (stream) {
            // The end of the stream: readers that walk the markers stop there.
            ASSERT_EQ(blk_pwrite_compressed(blk, 0, 0, nullptr), 0);
        }
        // Closed before the outside tools look, so they see the finished file.
        blk_unref(blk);
        std::string out = sh("vmdkinfo " + img + " 2>&1");
        EXPECT_NE(out.find(std::string("Disk type:\t\t\t") + r.disk_type), std::string::npos)
            << out;
        EXPECT_NE(out.find("Media size:\t\t\t3.0 MiB (3145728 bytes)"), std::string::npos) << out;
        std::string cid = info(img.c_str(), "d['descriptor']['CID']");
        // The descriptor may hold the ID without leading zeroes while vmdkinfo prints eight
        // digits: "abc12" is looked for as 0x000abc12.
        EXPECT_NE(out.find("Content identifier:\t\t0x" + std::string(8 - cid.size(), '0') + cid),
                  std::string::npos)
            << out << cid;
        // 7-Zip takes a stream-optimized file only with its grain tables
        // after the grains (as a stream writer leaves them); this layout
        // has them in place from the start, as the other sparse kinds do.
        if (!stream) {
            std::string x = dir + "/x";
            std::string said = sh("cd " + dir + " && 7zz x -y -o" + x + " disk.vmdk 2>&1");
            // The name of the extracted file is up to 7-Zip, so the first one in the new directory
            // is taken.
            std::string extracted = sh("ls " + x + " | head -1");
            EXPECT_TRUE(read_bytes(x + "/" + extracted) == data) << r.subformat << " " << said;
        }
        if (!r.flat && fuse) {
            // libvmdk's own reader through FUSE.
            std::string m = dir + "/m";
            mkdir(m.c_str(), 0700);
            // The mount program runs in the background. The loop waits up to 100 * 0.05 s = 5 s
            // for the disk to appear, and after the copy the unmount lets the program end, so that
            // the final wait returns.
            sh("vmdkmount " + img + " " + m + " >/dev/null 2>&1 & for i in $(seq 100); do [ -e " +
               m + "/vmdk1 ] && break; sleep 0.05; done; cp " + m + "/vmdk1 " + dir +
               "/mounted; umount " + m + " 2>/dev/null || fusermount -u " + m + "; wait");
            EXPECT_TRUE(read_bytes(dir + "/mounted") == data) << r.subformat;
        }
        EXPECT_TRUE(guest_view(img) == data) << r.subformat;

        // 5 GiB: the split kinds take three extents; the reader sees them all.
        std::string big_dir = dir + "/big";
        mkdir(big_dir.c_str(), 0700);
        std::string big = big_dir + "/disk.vmdk";
        ASSERT_EQ(create_flat(big, std::string("size=5G,subformat=") + r.subformat), "");
        std::string big_out = sh("vmdkinfo " + big + " 2>&1");
        EXPECT_NE(big_out.find(std::string("Disk type:\t\t\t") + r.disk_type), std::string::npos)
            << big_out;
        EXPECT_NE(big_out.find("Media size:\t\t\t5.0 GiB (5368709120 bytes)"), std::string::npos)
            << big_out;
        // The kinds whose name starts with "twoGb" are cut into 2 + 2 + 1 GiB; the others stay in
        // one extent.
        bool split = !strncmp(r.subformat, "twoGb", 5);
        EXPECT_NE(big_out.find(split ? "Number of extents:\t\t3" : "Number of extents:\t\t1"),
                  std::string::npos)
            << big_out;
        // Copies the images out before they are removed, for a look at them by hand.
        if (getenv("VMDK_KEEP")) {
            sh(std::string("cp -r ") + dir + " " + getenv("VMDK_KEEP"));
        }
        sh("rm -rf " + dir);
    }
}

} // namespace

namespace
{

// A SESparse extent of 64 sectors (4 KiB grains): the const header, the
// volatile header at sector 1, the directory at 2, one table at 3 and the
// grains from sector 67; grain 0 holds DATA, grain 1 is zeroed.
std::vector<uint8_t> sesparse_extent(const std::vector<uint8_t> &data)
{
    // 67 sectors of headers and tables and 8 for the one stored grain. DATA must not be longer
    // than those 4096 bytes.
    std::vector<uint8_t> b(67 * 512 + 8 * 512, 0);
    // The fields and table entries here are 64 bits wide and little-endian.
    auto put = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; i++) {
            b[at + i] = (uint8_t)(v >> (8 * i));
        }
    };
    put(0, 0xcafebabe);
    put(8, 0x200000001ULL);
    // 64 sectors are 8 grains of 8 sectors. The table takes 64 sectors from sector 3, which puts
    // the grains at 3 + 64 = 67.
    put(16, 64);  // capacity
    put(24, 8);   // grain_size
    put(32, 64);  // grain_table_size
    put(80, 1);   // volatile_header_offset
    put(128, 2);  // grain_dir_offset
    put(136, 1);  // grain_dir_size
    put(144, 3);  // grain_tables_offset
    put(192, 67); // grains_offset
    put(512, 0xcafecafe);
    // The top four bits of an entry tell its kind and the low ones a number. The grain entry below
    // holds grain number 0, so its data is at the start of the grain area, sector 67; entries left
    // at 0 are unallocated.
    put(2 * 512, 0x1000000000000000ULL);     // table 0
    put(3 * 512, 0x3000000000000000ULL);     // grain 0 at grain number 0
    put(3 * 512 + 8, 0x1000000000000000ULL); // grain 1 zeroed
    std::copy(data.begin(), data.end(), b.begin() + 67 * 512);
    return b;
}

TEST_F(VmdkTest, SesparseIsReadOnly)
{
    std::vector<uint8_t> data = random_bytes(4096, 11);
    write_bytes(tmp("se.bin"), sesparse_extent(data));
    write_text(tmp("se.vmdk"), descriptor("RW 64 SESPARSE \"se.bin\"\n", "", "seSparse"));
    // A valid extent, so the refusal comes from the write flag alone; the same file opens with
    // flags 0 below.
    EXPECT_EQ(open_error(tmp("se.vmdk")), "No write support for seSparse images available");
    BlockBackend *blk = open_blk(on_file(tmp("se.vmdk")), nullptr, 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> expect(64 * 512, 0);
    std::copy(data.begin(), data.end(), expect.begin());
    EXPECT_TRUE(read_all(blk) == expect);
    int64_t pnum, map;
    BlockDriverState *file;
    // Grain 1 has the zeroed kind and must be reported as zeroes. Grain 2 was never entered in the
    // table, so all that is asked there is that no data is claimed.
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 4096, 4096, &pnum, &map, &file) & BDRV_STATUS_ZERO,
              BDRV_STATUS_ZERO);
    EXPECT_EQ(bdrv_block_status(blk_bs(blk), 8192, 4096, &pnum, &map, &file) & BDRV_STATUS_DATA, 0);
    blk_unref(blk);

    // Each row spoils one 8-byte field of the const header or of the volatile header at byte 512.
    // The reserved words start at 48, so a 5 at byte 56 is printed as the second of the four.
    struct Row {
        const char *what;
        size_t at;
        uint64_t v;
        std::string error;
    } rows[] = {
        {"const magic", 0, 0xcafebabf, "Bad const header magic: 0x00000000cafebabf"},
        {"version", 8, 0x200000002ULL, "Unsupported version: 0x0000000200000002"},
        {"grain size", 24, 16, "Unsupported grain size: 16"},
        {"table size", 32, 32, "Unsupported grain table size: 32"},
        {"flags", 40, 1, "Unsupported flags: 0x0000000000000001"},
        {"reserved", 56, 5,
         "Unsupported reserved bits: 0x0000000000000000 0x0000000000000005 0x0000000000000000 "
         "0x0000000000000000"},
        {"const padding", 300, 1, "Unsupported non-zero const header padding"},
        {"volatile magic", 512, 1, "Bad volatile header magic: 0x0000000000000001"},
        {"dirty journal", 512 + 24, 1, "Image is dirty, Replaying journal not supported"},
        {"volatile padding", 512 + 100, 1, "Unsupported non-zero volatile header padding"},
    };
    for (const Row &r : rows) {
        // Only the extent file is rebuilt for each row; the descriptor that names it stays the
        // same.
        std::vector<uint8_t> b = sesparse_extent(data);
        put_le(b, r.at, r.v, 8);
        write_bytes(tmp("se.bin"), b);
        // The whole message is compared here, values included.
        EXPECT_EQ(open_error(tmp("se.vmdk"), 0), r.error) << r.what;
    }
    // Table entries of a kind no image holds fail the read.
    std::vector<uint8_t> b = sesparse_extent(data);
    // Byte 16 of the table is the entry of grain 2, the one read below. The open does not examine
    // entries, so it still succeeds and the unknown kind surfaces as an I/O error on the read.
    put_le(b, 3 * 512 + 16, 0x4000000000000000ULL, 8);
    put_le(b, 3 * 512 + 24, 0x0000000000000001ULL, 8);
    write_bytes(tmp("se.bin"), b);
    blk = open_blk(on_file(tmp("se.vmdk")), nullptr, 0);
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(blk_pread(blk, 2 * 4096, 4096, back.data(), 0), -EIO);
    blk_unref(blk);
}

} // namespace
