// The "raw" format over real "file" nodes: the window and its messages,
// the child's role by window, the warning of a probed writable node,
// length, measure, probing, permissions and reopen.
#include "file-harness.h"

#include "block/raw-format.h"
#include "test-open-drivers.h"

namespace
{

// Checks the raw driver over real host files, partly through the block layer and partly by calling
// the callbacks in bdrv_raw directly. Tests that need a node make a file of known size, open it
// with open_raw or bdrv_open, compare what the node reports, and drop their reference with
// bdrv_unref. Most are tables of rows, so a new case is usually a new row. Expected lengths come
// from the file size, the offset and the optional size, and have to be worked out again if a
// make_file size changes.
class RawFormat : public FileNodeTest
{
  protected:
    // Probing needs a rival to raw: bdrv_testfmt is the format that has to win in
    // ProbeIsTheFallback.
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
    }

    // A raw node over the file PATH with the window options.
    static BlockDriverState *open_raw(const std::string &path, int flags, const Options &window,
                                      std::string *why = nullptr)
    {
        // Keys with the "file." prefix go to the child, while the window keys appended after them
        // have no prefix and so belong to the raw node itself.
        Options all = {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path}};
        all.insert(all.end(), window.begin(), window.end());
        return open_options(all, flags, why);
    }
};

TEST_F(RawFormat, WindowTable)
{
    std::string path = tmp("img");
    make_file(path, 1 << 20);
    // With the 1048576-byte file, offset 512 leaves 1048576 - 512 = 1048064 bytes. An offset equal
    // to the file size is still valid and gives an empty disk; only a larger one is refused.
    // Likewise 512 + 1048064 fits exactly, while 512 + 1048576 = 1049088 does not.
    static const struct {
        const char *offset, *size;
        int64_t length;     // when it opens
        // The child counts as filtered only while raw shows it unchanged. A nonzero offset or any
        // given size, even "0", makes it a data child.
        BdrvChildRole role; // of the "file" child
        const char *error;  // null: opens
    } rows[] = {
        {nullptr, nullptr, 1 << 20, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, nullptr},
        {"0", nullptr, 1 << 20, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, nullptr},
        {"512", nullptr, 1048064, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {nullptr, "4096", 4096, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {"512", "4096", 4096, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {"1048576", nullptr, 0, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {"512", "1048064", 1048064, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {nullptr, "0", 0, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr},
        {nullptr, "1000", 0, 0, "Specified size is not multiple of 512"},
        {"2097152", nullptr, 0, 0,
         "Offset (2097152) cannot be greater than size of the containing file (1048576)"},
        {"512", "1048576", 0, 0,
         "The sum of offset (512) and size (1048576) has to be smaller or equal to the  actual "
         "size of the containing file (1048576)"},
        {nullptr, "2M", 0, 0,
         "The sum of offset (0) and size (2097152) has to be smaller or equal to the  actual "
         "size of the containing file (1048576)"},
        {"lots", nullptr, 0, 0, "Parameter 'offset' expects a non-negative number"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("offset=") + (row.offset ? row.offset : "-") +
                     " size=" + (row.size ? row.size : "-"));
        // A null column leaves the option out, which differs from passing "0": no size means the
        // rest of the file, size "0" means an empty disk.
        Options window;
        if (row.offset) {
            window.push_back({"offset", row.offset});
        }
        if (row.size) {
            window.push_back({"size", row.size});
        }
        std::string why;
        BlockDriverState *bs = open_raw(path, 0, window, &why);
        // A refused open returns no node, so there is nothing to unreference before the next row.
        // The message is matched as a substring, which lets the layers around it add their own
        // text.
        if (row.error) {
            EXPECT_EQ(bs, nullptr);
            EXPECT_NE(why.find(row.error), std::string::npos) << why;
            continue;
        }
        ASSERT_NE(bs, nullptr) << why;
        EXPECT_EQ(bdrv_getlength(bs), row.length);
        ASSERT_NE(bs->file, nullptr);
        EXPECT_EQ(bs->file->role, row.role);
        EXPECT_STREQ(bs->file->bs->drv->format_name, "file");
        bdrv_unref(bs);
    }
}

// The length follows a child resized underneath: shorter than the offset
// gives 0, a fixed size is a cap.
TEST_F(RawFormat, LengthFollowsTheChild)
{
    std::string path = tmp("img");
    make_file(path, 1 << 20);
    // 65536 - 4096 = 61440. A child of 2048 bytes ends before offset 4096, and the length must
    // stop at 0 instead of going negative. A size of 8192 over 4096 bytes yields the 4096 that
    // exist; over 1 MiB it yields 8192.
    static const struct {
        const char *offset, *size;
        int64_t child_length, length;
    } rows[] = {
        {"4096", nullptr, 65536, 61440},
        {"4096", nullptr, 2048, 0},
        {"0", "8192", 4096, 4096},
        {"512", "8192", 1 << 20, 8192},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.child_length));
        // The row before left the file cut short, and the window is checked at open: size 8192
        // would be refused over the 2048 bytes that the second row leaves.
        make_file(path, 1 << 20);
        Options window = {{"offset", row.offset}};
        if (row.size) {
            window.push_back({"size", row.size});
        }
        BlockDriverState *bs = open_raw(path, 0, window);
        ASSERT_NE(bs, nullptr);
        // The file shrinks on the host without the node being told, so the child's length has to
        // be refreshed before raw can see the change.
        ASSERT_EQ(truncate(path.c_str(), row.child_length), 0);
        ASSERT_EQ(bdrv_refresh_total_sectors(bs->file->bs, 0), 0);
        // Calling the callback directly tests raw's own calculation, without the block layer's
        // handling of the length in between.
        EXPECT_EQ(bdrv_raw.bdrv_co_getlength(bs), row.length);
        bdrv_unref(bs);
    }
}

// A node that probing chose and that can write warns once, naming the
// file; a read-only one and one opened as "raw" on purpose do not.
TEST_F(RawFormat, ProbedWritableNodeWarns)
{
    // An empty image needs no read to be taken for raw.
    std::string path = tmp("empty.img");
    make_file(path, 0);
    // Compared as a whole below, so a change of wording or spacing in the driver has to be
    // repeated here.
    const std::string warning =
        "WARNING: Image format was not specified for '" + path +
        "' and probing guessed raw.\n"
        "         Automatically detecting the format is dangerous for raw images, write "
        "operations on block 0 will be restricted.\n"
        "         Specify the 'raw' format explicitly to remove the restrictions.\n";
    static const struct {
        bool probed;
        int flags;
        bool warns;
    } rows[] = {
        {true, BDRV_OPEN_READ_WRITE, true},
        {true, 0, false},
        {false, BDRV_OPEN_READ_WRITE, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.probed) + " " + std::to_string(row.flags));
        // The warning is printed during the open, so the capture has to start first. It is also
        // ended before the ASSERT below, because an early return would otherwise leave stderr
        // captured for later tests.
        testing::internal::CaptureStderr();
        Error *err = nullptr;
        ZDict *d = nullptr;
        // Without a "driver" entry the format is left to probing.
        if (!row.probed) {
            d = zdict_new();
            zdict_put_str(d, "driver", "raw");
        }
        BlockDriverState *bs = bdrv_open(path.c_str(), nullptr, d, row.flags, &err);
        std::string text = testing::internal::GetCapturedStderr();
        ASSERT_NE(bs, nullptr) << take_error(err);
        EXPECT_STREQ(bs->drv->format_name, "raw");
        EXPECT_EQ(bs->probed, row.probed);
        EXPECT_EQ(text, row.warns ? warning : "");
        bdrv_unref(bs);
    }
}

// Raw scores 1 for anything: every format that knows its header wins.
TEST_F(RawFormat, ProbeIsTheFallback)
{
    std::vector<uint8_t> header = testfmt_image("");
    EXPECT_EQ(bdrv_raw.bdrv_probe(header.data(), 512, nullptr), 1);
    EXPECT_EQ(bdrv_probe_all(header.data(), 512, nullptr), &bdrv_testfmt);
    // Neither 0xa5 bytes nor zeros form a header that a registered format claims, so raw's score
    // of 1 is enough.
    std::vector<uint8_t> junk(512, 0xa5);
    EXPECT_EQ(bdrv_probe_all(junk.data(), 512, nullptr), &bdrv_raw);
    std::vector<uint8_t> zeros(512, 0);
    EXPECT_EQ(bdrv_probe_all(zeros.data(), 512, nullptr), &bdrv_raw);
}

// Write and resize reach the child only when a parent asks for them,
// whatever the child's role would add on its own.
TEST_F(RawFormat, ChildPermissionsFollowTheParents)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    // Offset "0" gives the child the filtered role and "512" the data role, so both sets of
    // default permissions are covered.
    for (const char *offset : {"0", "512"}) {
        SCOPED_TRACE(offset);
        BlockDriverState *bs = open_raw(path, BDRV_OPEN_READ_WRITE, {{"offset", offset}});
        ASSERT_NE(bs, nullptr);
        static const struct {
            uint64_t perm;
        } rows[] = {
            {BLK_PERM_CONSISTENT_READ},
            {BLK_PERM_WRITE_UNCHANGED},
            {BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE},
            {BLK_PERM_RESIZE},
            {BLK_PERM_ALL},
        };
        for (const auto &row : rows) {
            uint64_t nperm = 0, nshared = 0, dperm = 0, dshared = 0;
            bdrv_raw.bdrv_child_perm(bs, bs->file, bs->file->role, nullptr, row.perm, BLK_PERM_ALL,
                                     &nperm, &nshared);
            bdrv_default_perms(bs, bs->file, bs->file->role, nullptr, row.perm, BLK_PERM_ALL,
                               &dperm, &dshared);
            // These two bits must equal what the parent asked for; all others must match the
            // default for the role. For BLK_PERM_WRITE_UNCHANGED alone, the expected value under
            // this mask is 0.
            const uint64_t wr = BLK_PERM_WRITE | BLK_PERM_RESIZE;
            EXPECT_EQ(nperm & wr, row.perm & wr) << row.perm;
            EXPECT_EQ(nperm & ~wr, dperm & ~wr) << row.perm;
            EXPECT_EQ(nshared, dshared) << row.perm;
        }
        // The data role's default adds write to write-unchanged: raw does not.
        uint64_t dperm = 0, dshared = 0;
        // The role is spelled out, not taken from the child, so this holds in the "0" round too.
        // It shows that the comparison above tells raw apart from the default.
        bdrv_default_perms(bs, bs->file, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, nullptr,
                           BLK_PERM_WRITE_UNCHANGED, BLK_PERM_ALL, &dperm, &dshared);
        EXPECT_TRUE(dperm & BLK_PERM_WRITE);
        bdrv_unref(bs);
    }
}

TEST_F(RawFormat, MeasureAndPassThroughs)
{
    std::string path = tmp("img");
    make_file(path, 3 * 65536);
    BlockDriverState *src = open_raw(path, 0, {{"offset", "512"}});
    ASSERT_NE(src, nullptr);
    // A size is rounded up to whole 512-byte sectors, so 1000 becomes 1024. With a source node the
    // size option is ignored and the source's length counts: 196608 - 512 = 196096.
    static const struct {
        const char *size;
        bool with_source;
        int64_t required;
    } rows[] = {
        {"1000", false, 1024},
        {"0", false, 0},
        {"1G", false, 1 << 30},
        {"1000", true, 3 * 65536 - 512},
    };
    for (const auto &row : rows) {
        ZuvoOpts *opts = zuvo_opts_create(bdrv_raw.create_opts, nullptr, false, &error_abort);
        zuvo_opt_set(opts, "size", row.size, &error_abort);
        Error *err = nullptr;
        BlockMeasureInfo *info =
            bdrv_measure(&bdrv_raw, opts, row.with_source ? src : nullptr, &err);
        ASSERT_NE(info, nullptr) << take_error(err);
        EXPECT_EQ(info->required, row.required) << row.size;
        // Raw stores no metadata, so both figures are the same.
        EXPECT_EQ(info->fully_allocated, row.required) << row.size;
        g_free(info);
        zuvo_opts_del(opts);
    }
    // Whatever the child answers.
    EXPECT_EQ(bdrv_raw.bdrv_has_zero_init(src), bdrv_has_zero_init(src->file->bs) != 0);
    BlockDriverInfo bdi;
    // Only the return values are compared; the contents of bdi are not looked at.
    EXPECT_EQ(bdrv_raw.bdrv_co_get_info(src, &bdi), bdrv_co_get_info(src->file->bs, &bdi));
    // With a window the geometry is not the child's.
    HDGeometry geo;
    EXPECT_EQ(bdrv_raw.bdrv_probe_geometry(src, &geo), -ENOTSUP);
    bdrv_unref(src);
}

// Reopen re-reads and re-checks the window against the child; a refused
// window leaves the node as it was.
TEST_F(RawFormat, ReopenChangesTheWindow)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    BlockDriverState *bs = open_raw(path, 0, {{"offset", "512"}});
    ASSERT_NE(bs, nullptr);
    // The rows run in order on one node, each starting from the window the last accepted row left.
    // 65536 - 4096 gives 61440; 1000 is no multiple of 512 and 131072 lies past the end, so both
    // are refused and the length stays at the 8192 of the row before them.
    static const struct {
        const char *offset, *size;
        int64_t length; // -1: refused
    } rows[] = {
        {"4096", nullptr, 61440}, {"0", "8192", 8192},    {"0", "1000", -1},
        {"131072", nullptr, -1},  {"1024", "4096", 4096},
    };
    // The length the node should have now: 65536 - 512 at first, then moved on only after a
    // commit.
    int64_t length = 65024;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.offset);
        BDRVReopenState rs;
        rs.bs = bs;
        rs.options = zdict_new();
        zdict_put_str(rs.options, "offset", row.offset);
        if (row.size) {
            zdict_put_str(rs.options, "size", row.size);
        }
        Error *err = nullptr;
        int ret = bdrv_raw.bdrv_reopen_prepare(&rs, nullptr, &err);
        if (row.length < 0) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_NE(take_error(err), "");
            // A refused prepare must leave no state behind, since neither commit nor abort is
            // called for it here.
            EXPECT_EQ(rs.opaque, nullptr);
        } else {
            ASSERT_EQ(ret, 0) << take_error(err);
            // An abort first changes nothing.
            BDRVReopenState copy = rs;
            // Abort gets its own copy of the prepared state, so that the original is still there
            // for the commit.
            void *opaque = g_memdup2(rs.opaque, bdrv_raw.instance_size);
            copy.opaque = opaque;
            bdrv_raw.bdrv_reopen_abort(&copy);
            EXPECT_EQ(bdrv_raw.bdrv_co_getlength(bs), length);
            bdrv_raw.bdrv_reopen_commit(&rs);
            length = row.length;
        }
        EXPECT_EQ(bdrv_raw.bdrv_co_getlength(bs), length);
        zobject_unref(rs.options);
    }
    bdrv_unref(bs);
}

} // namespace
