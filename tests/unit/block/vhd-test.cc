// The VHD driver against images built from the format's published layout:
// the size rule, the open checks, creation layouts, reads and writes
// through the block table, and the order of an allocation's writes.
#include "vhd-test.h"

#include "util/error-report.h"

namespace
{

// A block of 2 MiB has 4096 sectors, and at one bit for each its bitmap takes 512 bytes. Both must
// match the default block_size of VhdDynSpec, as the expected file sizes below are sums of them.
constexpr uint32_t BLOCK = 0x200000;
constexpr uint32_t BITMAP = 512;

// The zeroed data area need not agree with the size stored in F: OpenChecks puts 512 * 1000 bytes
// under a 1 MiB footer to get a file shorter than its disk.
std::vector<uint8_t> fixed_image(const VhdFooterSpec &f, size_t data_bytes)
{
    std::vector<uint8_t> b(data_bytes);
    std::vector<uint8_t> footer = vhd_footer(f);
    b.insert(b.end(), footer.begin(), footer.end());
    return b;
}

// Heads stay zero, so vhd_footer derives the geometry unless the caller sets one: 1 MiB gives 2048
// / 1008 = 2 cylinders, or 2016 sectors.
VhdFooterSpec fixed_footer(uint64_t size)
{
    VhdFooterSpec f;
    f.type = 2;
    f.data_offset = UINT64_MAX;
    f.current_size = size;
    return f;
}

} // namespace

TEST_F(VhdTest, Probe)
{
    EXPECT_EQ(bdrv_vpc.bdrv_probe((const uint8_t *)"conectix", 8, nullptr), 100);
    EXPECT_EQ(bdrv_vpc.bdrv_probe((const uint8_t *)"conecti", 7, nullptr), 0);
    EXPECT_EQ(bdrv_vpc.bdrv_probe((const uint8_t *)"conectiy", 8, nullptr), 0);
}

// Which size the node takes: the CHS product, or current_size when the
// creator is not one whose geometry is trusted, when the geometry is the
// largest one, or when asked.
TEST_F(VhdTest, SizeRule)
{
    struct Row {
        const char *creator;
        uint16_t c;
        uint8_t h, s;
        uint64_t current_size;
        const char *mode; // force_size_calc, or null
        int64_t sectors;
    };
    // The first six rows have a geometry of 1024 * 16 * 63 = 1032192 sectors. Seven more in
    // current_size make the two rules give different answers, so the length tells which one was
    // used.
    const uint64_t cur = 1032192ULL * 512 + 7 * 512;
    // The last two rows carry the largest geometry, 65535 * 16 * 255 = 267382800 sectors. Larger
    // disks carry it too, so it cannot tell the true size, and current_size wins even when "chs"
    // is asked for.
    Row rows[] = {
        {"vpc ", 1024, 16, 63, cur, nullptr, 1032192},
        {"vpc ", 1024, 16, 63, cur, "current_size", 1032199},
        {"zuvo", 1024, 16, 63, cur, nullptr, 1032192},
        {"zuv2", 1024, 16, 63, cur, nullptr, 1032199},
        {"win ", 1024, 16, 63, cur, nullptr, 1032199},
        {"win ", 1024, 16, 63, cur, "chs", 1032192},
        {"vpc ", 65535, 16, 255, 300000000ULL * 512, nullptr, 300000000},
        {"vpc ", 65535, 16, 255, 300000000ULL * 512, "chs", 300000000},
    };
    for (const Row &r : rows) {
        VhdFooterSpec f = fixed_footer(r.current_size);
        f.creator_app = r.creator;
        f.cyls = r.c;
        f.heads = r.h;
        f.secs = r.s;
        // A sparse file large enough for either size.
        std::string img = tmp("size.vhd");
        // The footer must come last, and a fixed file shorter than its disk is refused, so the
        // larger size sets the footer's position. The last rows need about 153.6 GB, hence a seek
        // and no written data.
        uint64_t data = std::max<uint64_t>(r.current_size, (uint64_t)r.c * r.h * r.s * 512);
        std::vector<uint8_t> footer = vhd_footer(f);
        FILE *fp = fopen(img.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fseeko(fp, (off_t)data, SEEK_SET);
        fwrite(footer.data(), 1, 512, fp);
        fclose(fp);
        Options o = on_file(img);
        if (r.mode) {
            o.push_back({"force_size_calc", r.mode});
        }
        // Handing over WHY keeps open_blk from recording the failure itself, so the message is
        // printed with its row.
        std::string why;
        BlockBackend *blk = open_blk(o, &why);
        ASSERT_NE(blk, nullptr) << r.creator << " " << (r.mode ? r.mode : "") << ": " << why;
        EXPECT_EQ(blk_getlength(blk) / 512, r.sectors)
            << r.creator << " " << (r.mode ? r.mode : "");
        blk_unref(blk);
        unlink(img.c_str());
    }
    EXPECT_EQ(open_error(fixed_image(fixed_footer(1 << 20), 1 << 20), {{"force_size_calc", "lba"}}),
              "Invalid size calculation mode: 'lba'");
}

TEST_F(VhdTest, OpenChecks)
{
    // Each image starts from the default spec, 6 MiB in three blocks, and F changes only what the
    // row tests. Checksums are computed after the change, so a bad field is not hidden behind a
    // checksum error.
    auto dyn = [](auto f) {
        VhdDynSpec d;
        f(d);
        return vhd_dynamic(d);
    };
    VhdFooterSpec dyn_footer;
    // A footer found only at the end is enough for a fixed image, but a dynamic one needs the copy
    // at offset 0, which the filler denies it.
    std::vector<uint8_t> last_dynamic(4096, 0xaa);
    {
        std::vector<uint8_t> f = vhd_footer(dyn_footer);
        last_dynamic.insert(last_dynamic.end(), f.begin(), f.end());
    }
    struct Row {
        const char *what;
        std::vector<uint8_t> image;
        std::string error;
    };
    // An empty error means the image must open. Among the limits tested, 3 MiB is not a power of
    // two and 256 bytes is less than a sector, while 512 passes; two table entries cover 4 MiB of
    // a disk that needs three.
    Row rows[] = {
        {"fixed", fixed_image(fixed_footer(1 << 20), 1 << 20), ""},
        {"dynamic", dyn([](VhdDynSpec &) {}), ""},
        {"empty file", std::vector<uint8_t>(), "File too small for a VHD header"},
        {"no footer", std::vector<uint8_t>(4096, 1), "invalid VPC image"},
        {"dynamic footer only at the end", last_dynamic, "invalid VPC image"},
        {"footer checksum",
         fixed_image(
             [] {
                 VhdFooterSpec f = fixed_footer(1 << 20);
                 f.bad_checksum = true;
                 return f;
             }(),
             1 << 20),
         "Incorrect header checksum"},
        {"differencing", dyn([](VhdDynSpec &d) { d.footer.type = 4; }),
         "Differencing VHD images are not supported"},
        {"header magic", dyn([](VhdDynSpec &d) { d.magic = "cxsparsf"; }), "Invalid header magic"},
        {"block size 3 MiB", dyn([](VhdDynSpec &d) { d.block_size = 3 << 20; }),
         "Invalid block size 3145728"},
        {"block size 256", dyn([](VhdDynSpec &d) { d.block_size = 256; }),
         "Invalid block size 256"},
        {"block size 512", dyn([](VhdDynSpec &d) { d.block_size = 512; }), ""},
        {"table too small", dyn([](VhdDynSpec &d) { d.entries = 2; }), "Page table too small"},
        {"too many entries", dyn([](VhdDynSpec &d) {
             // At four bytes each, these entries would make a table of 2 GiB. vhd_dynamic sizes
             // the file for at most 1 << 18 of them, so the image stays near 1 MiB.
             d.entries = 0x20000000;
             d.table_offset = 1536;
         }),
         "Max Table Entries too large (536870912)"},
        {"table past the file", dyn([](VhdDynSpec &d) { d.table_offset = 1 << 30; }),
         "Error reading pagetable"},
        {"one block", dyn([](VhdDynSpec &d) { d.bat = {4}; }), ""},
        {"block on the header", dyn([](VhdDynSpec &d) { d.bat = {1}; }),
         "Block 0 of the VHD image overlaps its headers or table"},
        {"block on the table", dyn([](VhdDynSpec &d) {
             // Entries are sector numbers: 3 is byte 1536, where the table starts, and 1 in the
             // row before is byte 512, the header. Block 0 is unallocated here, so the message
             // must name block 1.
             d.bat = {0xFFFFFFFF, 3};
         }),
         "Block 1 of the VHD image overlaps its headers or table"},
        {"fixed shorter than its size", fixed_image(fixed_footer(1 << 20), 512 * 1000),
         "The fixed VHD image is shorter than its disk size"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(open_error(r.image), r.error) << r.what;
    }
    // A block the table places past the end of a truncated file.
    std::vector<uint8_t> img = dyn([](VhdDynSpec &d) { d.bat = {4}; });
    // The cut takes the 512-byte footer and the last 3584 bytes of the block's data. The footer
    // copy at offset 0 remains, so the open still gets as far as the table.
    img.resize(img.size() - 4096);
    EXPECT_EQ(open_error(img), "block-vpc: free_data_block_offset points after the end of file. "
                               "The image has been truncated.");
}

TEST_F(VhdTest, GeometryForSizes)
{
    struct Row {
        uint64_t size;
        uint16_t c;
        uint8_t h, s;
        uint64_t sectors;
    };
    // Cylinders are rounded up. 10 MiB is 20480 sectors; at 4 * 17 = 68 a cylinder, 301 give
    // 20468, too few, and 302 give 20536. The last row lies 1 GiB beyond the largest geometry,
    // where cylinders stop at 65535.
    Row rows[] = {
        {512, 1, 4, 17, 68},
        {1ULL << 30, 2081, 16, 63, 2097648},
        {10ULL << 20, 302, 4, 17, 20536},
        {3ULL << 20, 91, 4, 17, 6188},
        {4ULL << 30, 8323, 16, 63, 8389584},
        {127ULL << 30, 65279, 16, 255, 266338320},
        {(uint64_t)267382800 * 512 + (1ULL << 30), 65535, 16, 255, 267382800 + 2097152},
    };
    for (const Row &r : rows) {
        VpcGeometry g;
        uint64_t sectors = 0;
        ASSERT_EQ(vpc_calculate_rounded_image_size(r.size, false, &g, &sectors, &error_abort), 0);
        // EXPECT_EQ binds its arguments by reference; the multiplication passes a computed integer
        // in place of the struct's field.
        EXPECT_EQ(g.cyls * 1, r.c) << r.size;
        EXPECT_EQ(g.heads * 1, r.h) << r.size;
        EXPECT_EQ(g.secs_per_cyl * 1, r.s) << r.size;
        EXPECT_GE((uint64_t)g.cyls * g.heads * g.secs_per_cyl,
                  std::min<uint64_t>(r.size / 512, 267382800));
        // Below the largest geometry the sector count equals the CHS product, so both size rules
        // agree on the disk. Beyond it the geometry cannot express the size, and the count stays
        // exact.
        if (r.size < 267382800ULL * 512) {
            EXPECT_EQ(sectors, (uint64_t)g.cyls * g.heads * g.secs_per_cyl) << r.size;
        } else {
            EXPECT_EQ(sectors, r.size / 512);
        }
    }
    Error *err = nullptr;
    VpcGeometry g;
    uint64_t sectors;
    // The limit is in sectors: 0xFF000000 * 512 bytes is exactly 2040 GiB. One sector more fails,
    // and the limit itself passes unchanged.
    EXPECT_EQ(vpc_calculate_rounded_image_size(0xFF000001ULL * 512, true, &g, &sectors, &err),
              -EFBIG);
    EXPECT_EQ(take_error(err), "Disk size is too large, max size is 2040 GiB");
    EXPECT_EQ(vpc_calculate_rounded_image_size(0xFF000000ULL * 512, true, &g, &sectors, &err), 0);
    EXPECT_EQ(sectors, 0xFF000000ULL);
}

TEST_F(VhdTest, CreationLayouts)
{
    std::string img = tmp("new.vhd");
    // 1 GiB from the option list becomes the next CHS size.
    EXPECT_EQ(create_vpc_flat(img, "size=1G"), "");
    std::vector<uint8_t> b = read_bytes(img);
    // The 513 entries take 2052 bytes, from 1536 to 3588, rounded up to the next sector boundary
    // at 4096; the closing footer makes 4608.
    ASSERT_EQ(b.size(), 4608u);
    // Footer copy at 0, header at 512, the table from 1536, the footer at 4096.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 512),
              std::vector<uint8_t>(b.begin() + 4096, b.end()));
    EXPECT_EQ(std::string((char *)b.data(), 8), "conectix");
    EXPECT_EQ(std::string((char *)b.data() + 28, 4), "zuvo");
    EXPECT_EQ(get_be(b, 48, 8), 2097648ULL * 512);
    EXPECT_EQ(get_be(b, 56, 2), 2081u);
    EXPECT_EQ(b[58], 16);
    EXPECT_EQ(b[59], 63);
    EXPECT_EQ(get_be(b, 60, 4), 3u);
    EXPECT_EQ(get_be(b, 16, 8), 512u);
    EXPECT_EQ(get_be(b, 64, 4), vhd_sum(b, 0, 512, 64));
    EXPECT_EQ(std::string((char *)b.data() + 512, 8), "cxsparse");
    EXPECT_EQ(get_be(b, 528, 8), 1536u);
    // 1 GiB alone would fill 512 blocks of 2 MiB; the 496 sectors added by rounding need a 513th.
    EXPECT_EQ(get_be(b, 540, 4), 513u);
    EXPECT_EQ(get_be(b, 544, 4), BLOCK);
    EXPECT_EQ(get_be(b, 548, 4), vhd_sum(b, 512, 1024, 36));
    EXPECT_EQ(b[68 + 6] >> 4, 4) << "a version-4 UUID";
    // An entry of all ones is an unallocated block. The check runs on through the padding after
    // the last entry.
    for (size_t i = 1536; i < 4096; i++) {
        ASSERT_EQ(b[i], 0xff) << i;
    }
    BlockBackend *blk = open_blk(on_file(img));
    EXPECT_EQ(blk_getlength(blk), 2097648LL * 512);
    blk_unref(blk);

    // The structured path takes the size as given or refuses it.
    Error *err = nullptr;
    {
        make_file(img, 0);
        // The structured creation works on a node that is already open and named in its options,
        // so the file is opened first, writable and resizable.
        BlockDriverState *node =
            open_options({{"driver", "file"}, {"filename", img}, {"node-name", "target"}},
                         BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "vpc");
        zdict_put_str(d, "file", "target");
        zdict_put_str(d, "size", "1073741824");
        BlockdevCreateOptions *co = nullptr;
        Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
        ASSERT_TRUE(visit_type_BlockdevCreateOptions(v, nullptr, &co, &error_abort));
        visit_free(v);
        zobject_unref(d);
        // 1 GiB is 2097152 sectors, which the flat path above rounded up to 2097648. This path
        // reports the mismatch and leaves the choice to the caller.
        EXPECT_EQ(zcow2_run_in_coroutine([&] { return vpc_co_create(co, &err); }), -EINVAL);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err),
                     "The requested image size cannot be represented in CHS geometry");
        // The advice is not part of the main message, so it is looked for in what error_report_err
        // prints. The size it proposes is 2097648 * 512. ERR is not used after that call.
        testing::internal::CaptureStderr();
        error_report_err(err);
        std::string all = testing::internal::GetCapturedStderr();
        EXPECT_NE(all.find("Try size=1073995776 or force-size=on (the latter makes the image "
                           "incompatible with Virtual PC)"),
                  std::string::npos)
            << all;
        zapi_free_BlockdevCreateOptions(co);
        bdrv_unref(node);
    }
    EXPECT_EQ(create_vpc(img, {{"size", "1073995776"}}), "");
    EXPECT_EQ(read_bytes(img).size(), 4608u);

    // force-size keeps the size and names the creator so that it is used.
    EXPECT_EQ(create_vpc(img, {{"size", "1073741824"}, {"force-size", "on"}}), "");
    b = read_bytes(img);
    // This creator and the cylinder count at its maximum both lead an open to current_size, as in
    // SizeRule, so exactly 1 GiB comes back.
    EXPECT_EQ(std::string((char *)b.data() + 28, 4), "zuv2");
    EXPECT_EQ(get_be(b, 56, 2), 65535u);
    blk = open_blk(on_file(img));
    EXPECT_EQ(blk_getlength(blk), 1LL << 30);
    blk_unref(blk);

    // 512 bytes round up to 68 sectors; a fixed image is the disk and
    // the footer.
    EXPECT_EQ(create_vpc_flat(img, "size=512,subformat=fixed"), "");
    b = read_bytes(img);
    // One cylinder of 4 * 17 gives 68 sectors, so the footer starts at byte 34816 and the offsets
    // below count from there.
    ASSERT_EQ(b.size(), 68u * 512 + 512);
    EXPECT_EQ(get_be(b, 68 * 512 + 60, 4), 2u);
    EXPECT_EQ(get_be(b, 68 * 512 + 16, 8), UINT64_MAX);
    EXPECT_EQ(get_be(b, 68 * 512 + 56, 2), 1u);
    EXPECT_EQ(b[68 * 512 + 58], 4);
    EXPECT_EQ(b[68 * 512 + 59], 17);
    blk = open_blk(on_file(img));
    EXPECT_EQ(blk_getlength(blk), 68 * 512);
    blk_unref(blk);
    unlink(img.c_str());
}

// The first write into a block writes its full bitmap, the footer one
// block further and the table entry, each flushed, before the data.
TEST_F(VhdTest, AllocationWriteOrder)
{
    // Three entries fit in the sector at 1536, so the closing footer starts at 2048, the place
    // that the first allocated block will take.
    VhdDynSpec d;
    d.footer.current_size = 6 << 20;
    std::vector<uint8_t> img = vhd_dynamic(d);
    ASSERT_EQ(img.size(), 2048u + 512);
    zcow2_mem().files["a"] = img;
    BlockBackend *blk = open_blk(on_mem("a"));
    ASSERT_NE(blk, nullptr);
    zcow2_mem().ops.clear();
    std::vector<uint8_t> data = random_bytes(4096, 1);
    ASSERT_EQ(blk_pwrite(blk, BLOCK + 8192, 4096, data.data(), 0), 0);
    // The bitmap replaces the old footer at 2048, and the new footer goes to 2048 + 512 + 0x200000
    // = 2099712. Entry 1 is at 1536 + 4, the data at 2048 + 512 + 8192 = 10752. The entry comes
    // after the flushed bitmap and footer, so an interruption before it leaves no table entry for
    // a half-made block.
    std::vector<std::string> want = {
        "write a 2048+512", "flush a", "write a 2099712+512", "flush a",
        "write a 1540+4",   "flush a", "write a 10752+4096",
    };
    EXPECT_EQ(only(zcow2_mem().log(), {"write", "flush"}), want);
    const std::vector<uint8_t> &f = zcow2_mem().files["a"];
    ASSERT_EQ(f.size(), 2048u + BITMAP + BLOCK + 512);
    EXPECT_EQ(get_be(f, 1540, 4), 4u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 2048, f.begin() + 2560),
              std::vector<uint8_t>(512, 0xff));
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 512, f.end()),
              std::vector<uint8_t>(img.begin(), img.begin() + 512));

    // A second block, then back to the first: the first's bitmap was
    // written full by its allocation, so neither write rewrites it.
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, data.data(), 0), 0);
    // The write above put block 0 behind block 1 in the file. Its operations are dropped so that
    // the log shows only the writes to the older block.
    zcow2_mem().ops.clear();
    ASSERT_EQ(blk_pwrite(blk, BLOCK, 512, data.data(), 0), 0);
    ASSERT_EQ(blk_pwrite(blk, BLOCK + 512, 512, data.data(), 0), 0);
    want = {"write a 2560+512", "write a 3072+512"};
    EXPECT_EQ(only(zcow2_mem().log(), {"write", "flush"}), want);

    // Reads: the written bytes, zeros elsewhere, across block boundaries.
    std::vector<uint8_t> back(2 * BLOCK + 65536);
    ASSERT_EQ(blk_pread(blk, 0, (int64_t)back.size(), back.data(), 0), 0);
    std::vector<uint8_t> model(back.size());
    memcpy(model.data() + BLOCK + 8192, data.data(), 4096);
    memcpy(model.data(), data.data(), 4096);
    memcpy(model.data() + BLOCK, data.data(), 512);
    memcpy(model.data() + BLOCK + 512, data.data(), 512);
    EXPECT_TRUE(back == model);
    blk_unref(blk);
}

// A write into an allocated block rewrites its bitmap full, flushed before
// the data, unless the bitmap on disk is all ones already (padding past the
// block's sectors included, so the rewrite would change no byte); once
// full, neither a later write nor one after reopening writes it again.
TEST_F(VhdTest, BitmapRewrittenOnlyWhenABitChanges)
{
    struct Case {
        const char *name;
        uint32_t block_size;
        std::vector<uint8_t> bitmap; // its first bytes; the rest zero
        bool rewrite;
    };
    const std::vector<uint8_t> ones(512, 0xff);
    // Bits run from the top of each byte: the lowest bit of byte 511 is sector 4095, and the top
    // bit of byte 0 is sector 0.
    std::vector<uint8_t> last_clear = ones;
    last_clear[511] = 0xfe;
    std::vector<uint8_t> first_clear = ones;
    first_clear[0] = 0x7f;
    // With 1024-byte blocks only the top two bits stand for sectors. 0xc0 marks both, yet the
    // bitmap is rewritten because the padding would change to ones; 0x3f sets padding bits and
    // neither sector.
    const Case cases[] = {
        {"empty", BLOCK, {}, true},
        {"full", BLOCK, ones, false},
        {"last sector unmarked", BLOCK, last_clear, true},
        {"first sector unmarked", BLOCK, first_clear, true},
        {"two sectors, both marked, padding clear", 1024, {0xc0}, true},
        {"two sectors, all ones", 1024, ones, false},
        {"two sectors, one marked", 1024, {0x80}, true},
        {"two sectors, padding only", 1024, {0x3f}, true},
    };
    for (const Case &c : cases) {
        zcow2_mem().reset();
        VhdDynSpec d;
        // With 1024-byte blocks the disk is four sectors, for which vhd_footer derives zero
        // cylinders. The creator has to be one that makes the node take current_size, or there
        // would be no sector to write.
        d.footer.creator_app = "abcd";
        d.footer.current_size = 2 * (uint64_t)c.block_size;
        d.block_size = c.block_size;
        // Block 0 is allocated at sector 4, with its bitmap at 2048 and its data from 2560. The
        // copy below lays the case's bytes over a zeroed bitmap.
        d.bat = {4};
        std::vector<uint8_t> img = vhd_dynamic(d);
        std::copy(c.bitmap.begin(), c.bitmap.end(), img.begin() + 2048);
        zcow2_mem().files["a"] = img;
        BlockBackend *blk = open_blk(on_mem("a"));
        ASSERT_NE(blk, nullptr) << c.name;
        std::vector<uint8_t> data = random_bytes(512, 3);
        std::vector<std::string> want = {"write a 2560+512"};
        if (c.rewrite) {
            want = {"write a 2048+512", "flush a", "write a 2560+512"};
        }
        // Pass 0 may rewrite the bitmap, pass 1 relies on what the open node knows, and pass 2 on
        // what a new open finds in the file. After pass 0 only the data write is expected, so WANT
        // is replaced at the end of the body.
        for (int pass = 0; pass < 3; pass++) {
            if (pass == 2) {
                blk_unref(blk);
                blk = open_blk(on_mem("a"));
                ASSERT_NE(blk, nullptr) << c.name;
            }
            zcow2_mem().ops.clear();
            ASSERT_EQ(blk_pwrite(blk, 0, 512, data.data(), 0), 0) << c.name;
            EXPECT_EQ(only(zcow2_mem().log(), {"write", "flush"}), want) << c.name << pass;
            want = {"write a 2560+512"};
        }
        std::vector<uint8_t> back(512);
        ASSERT_EQ(blk_pread(blk, 0, 512, back.data(), 0), 0);
        EXPECT_EQ(back, data) << c.name;
        blk_unref(blk);
        const std::vector<uint8_t> &f = zcow2_mem().files["a"];
        std::vector<uint8_t> bitmap(f.begin() + 2048, f.begin() + 2560);
        EXPECT_EQ(bitmap,
                  c.rewrite ? ones : std::vector<uint8_t>(img.begin() + 2048, img.begin() + 2560))
            << c.name;
    }
}

// A failure at each write of an allocation leaves an image that opens and
// reads the old data, with the block unallocated in memory so that a later
// write allocates it afresh.
TEST_F(VhdTest, FailedAllocationStepsLeaveTheBlockUnallocated)
{
    VhdDynSpec d;
    std::vector<uint8_t> img = vhd_dynamic(d);
    std::vector<uint8_t> data = random_bytes(4096, 2);
    // The writes come in the order bitmap, footer, table entry, data; STEP picks the one that
    // fails with EIO.
    for (int step = 1; step <= 4; step++) {
        zcow2_mem().reset();
        zcow2_mem().files["a"] = img;
        BlockBackend *blk = open_blk(on_mem("a"));
        ASSERT_NE(blk, nullptr);
        zcow2_mem().failures.push_back({"write", "a", step, EIO});
        EXPECT_EQ(blk_pwrite(blk, 0, 4096, data.data(), 0), -EIO) << step;
        // Starting from ones, a read that left the buffer untouched would not pass for zeros.
        std::vector<uint8_t> back(4096, 1);
        ASSERT_EQ(blk_pread(blk, 0, 4096, back.data(), 0), 0);
        // At step 4 the data write itself fails, after the three metadata writes, so the content
        // is not checked, only that the read succeeds.
        if (step < 4) {
            EXPECT_EQ(back, std::vector<uint8_t>(4096, 0)) << step;
        }
        // Written again without failures: the same place, the right data.
        ASSERT_EQ(blk_pwrite(blk, 0, 4096, data.data(), 0), 0) << step;
        ASSERT_EQ(blk_pread(blk, 0, 4096, back.data(), 0), 0);
        EXPECT_EQ(back, data) << step;
        blk_unref(blk);
        blk = open_blk(on_mem("a"));
        ASSERT_NE(blk, nullptr) << step;
        ASSERT_EQ(blk_pread(blk, 0, 4096, back.data(), 0), 0);
        EXPECT_EQ(back, data) << step;
        // There is room for exactly one block: the retry took the place of the failed attempt and
        // left no second block behind.
        EXPECT_EQ(zcow2_mem().files["a"].size(), 2048u + BITMAP + BLOCK + 512) << step;
        blk_unref(blk);
    }
}

TEST_F(VhdTest, FixedImageReadsAndWritesInPlace)
{
    std::string img = tmp("fixed.vhd");
    // 10 MiB is 20480 sectors, which CHS would round up to 20536. With force-size the disk is
    // exactly as long as the data written below, so that write ends right before the footer.
    EXPECT_EQ(create_vpc(img, {{"size", "10485760"}, {"subformat", "fixed"}, {"force-size", "on"}}),
              "");
    std::vector<uint8_t> footer_before = read_bytes(img);
    ASSERT_EQ(footer_before.size(), (10u << 20) + 512);
    BlockBackend *blk = open_blk(on_file(img));
    std::vector<uint8_t> data = random_bytes(10 << 20, 3);
    ASSERT_EQ(blk_pwrite(blk, 0, (int64_t)data.size(), data.data(), 0), 0);
    blk_unref(blk);
    std::vector<uint8_t> b = read_bytes(img);
    ASSERT_EQ(b.size(), (10u << 20) + 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), b.begin()));
    EXPECT_TRUE(std::equal(footer_before.end() - 512, footer_before.end(), b.end() - 512));
    unlink(img.c_str());
}
