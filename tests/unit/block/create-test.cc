// Image creation over real files: bdrv_img_create's size and backing
// rules and its "Formatting" line, the simple-create fallback of protocols
// that can only use an existing target, quiet deletion, and the temporary
// snapshot overlay with its private directory.
#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-options.h"
#include "block/raw-format.h"
#include "block/zcow2.h"
#include "test-open-drivers.h"
#include "util/coroutine.h"
#include "util/error-report.h"

#include <sys/stat.h>

namespace
{

// A protocol that cannot create files: the "file" driver under the prefix
// "stub:", with the simple creation options.
void stub_parse_filename(const char *filename, ZDict *options, Error **)
{
    // Turns "stub:/path" into "/path" in OPTIONS, so the callbacks kept from the file driver see
    // an ordinary path and know nothing of the prefix.
    bdrv_parse_filename_strip_prefix(filename, "stub:", options);
}

// Byte-granular requests, and zero writes in pieces of 4 KiB.
void stub_refresh_limits(BlockDriverState *bs, Error **errp)
{
    // The file driver fills in its own limits first. The two assignments have to follow, or its
    // values could replace them.
    bdrv_file.bdrv_refresh_limits(bs, errp);
    bs->bl.request_alignment = 1;
    // This value decides how much of an existing target gets cleared:
    // SimpleCreateUsesTheExistingTarget expects 4096 zeroed bytes even for a 1024-byte image.
    bs->bl.pwrite_zeroes_alignment = 4096;
}

// Like a device, a target that is long enough is left as it is.
int coroutine_fn stub_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                  PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    // With EXACT false, a 1024-byte request on an 8192-byte target succeeds without touching it,
    // while 4096 on a 1000-byte target goes on to the file driver and grows the file. A negative
    // error from the length query is below any valid offset, so that case goes to the file driver
    // too.
    if (!exact && offset <= bdrv_file.bdrv_co_getlength(bs)) {
        return 0;
    }
    return bdrv_file.bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
}

// Copies of other drivers' tables, made once those exist.
BlockDriver *stub_protocol()
{
    // Built on the first call and kept for the life of the process, so the setup of each test
    // registers the same driver object.
    static BlockDriver d = [] {
        // A full copy, so whatever is not replaced below, such as reading and writing, still runs
        // the file driver's code on a real file.
        BlockDriver t = bdrv_file;
        t.format_name = "stub";
        t.protocol_name = "stub";
        t.bdrv_parse_filename = stub_parse_filename;
        t.bdrv_refresh_limits = stub_refresh_limits;
        t.bdrv_co_truncate = stub_co_truncate;
        // The option list and the creation hook belong together: the hook opens and reuses the
        // target, and takes only the simple options, size and preallocation among them.
        t.create_opts = &bdrv_create_opts_simple;
        t.bdrv_co_create_opts = bdrv_co_create_opts_simple;
        // With no hook here, bdrv_co_delete_file answers -ENOTSUP, which
        // DeletionWithoutDriverSupportIsQuiet relies on.
        t.bdrv_co_delete_file = nullptr;
        return t;
    }();
    return &d;
}

// A format without creation hook.
BlockDriver *nocreate_format()
{
    static BlockDriver d = [] {
        BlockDriver t = bdrv_testfmt;
        // The name has to differ from "testfmt", because both drivers are registered and formats
        // are looked up by name.
        t.format_name = "testfmt-nocreate";
        t.bdrv_co_create_opts = nullptr;
        return t;
    }();
    return &d;
}

// What one bdrv_img_create call left behind. An empty ERROR means success; HINT is the text
// reported after the message's first line, and OUT is what went to standard output.
struct ImgResult {
    std::string error;
    std::string hint;
    std::string out;
};

class BdrvCreate : public FileNodeTest
{
  protected:
    // zcow2 is left out of the set: Zcow2OverlayKeepsTheBaseUnchanged first needs an open to fail
    // for lack of it, and then registers it itself.
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
        bdrv_register(stub_protocol());
        bdrv_register(nocreate_format());
    }
    void TearDown() override
    {
        // The snapshot format is a global setting that outlives a test. WritesStayInTheOverlay
        // changes it to testfmt; without the reset, a later test expecting a zcow2 overlay would
        // get the wrong format.
        bdrv_set_temp_snapshot_format("zcow2");
        FileNodeTest::TearDown();
    }

    // bdrv_img_create with standard output and the error's hint captured.
    static ImgResult img_create(const std::string &filename, const char *fmt,
                                const char *backing, const char *backing_fmt,
                                const char *options, uint64_t size, bool quiet = false)
    {
        ImgResult r;
        // Options are passed as a heap copy that is freed on return; null stays null and means
        // that no options were given.
        g_autofree char *opts = options ? g_strdup(options) : nullptr;
        Error *err = nullptr;
        testing::internal::CaptureStdout();
        bdrv_img_create(filename.c_str(), fmt, backing, backing_fmt, opts, size, 0, quiet, &err);
        r.out = testing::internal::GetCapturedStdout();
        if (err) {
            // The message is copied out before the error is handed to error_report_err, and ERR is
            // not used after that.
            r.error = error_get_pretty(err);
            testing::internal::CaptureStderr();
            error_report_err(err);
            std::string all = testing::internal::GetCapturedStderr();
            // The report starts with the message line and the hint follows it. "Message\nDetected
            // format of testfmt.\n" gives "Detected format of testfmt.\n"; a report of one line
            // gives an empty hint.
            size_t nl = all.find('\n');
            r.hint = nl == std::string::npos ? "" : all.substr(nl + 1);
        }
        return r;
    }

    // Runs FN in a coroutine of the main loop until it finished.
    template <typename F> static void in_coroutine(F fn)
    {
        // Lives on this function's stack and is shared with the coroutine by pointer. That holds
        // because the function does not return before DONE is set, which also lets FN capture the
        // caller's locals by reference.
        struct Call {
            F *fn;
            bool done;
        } call = {&fn, false};
        Coroutine *co = zuvo_coroutine_create(
            [](void *opaque) {
                Call *c = static_cast<Call *>(opaque);
                (*c->fn)();
                c->done = true;
            },
            &call);
        zuvo_coroutine_enter(co);
        // A coroutine that never yields has set DONE already and the loop is skipped. Otherwise
        // each blocking poll runs events until one of them resumes it to its end.
        while (!call.done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
    }

    // A file that cannot be opened gives an empty vector, the same as an empty file, so callers
    // that expect content have to check the size.
    static std::vector<uint8_t> read_file(const std::string &path)
    {
        std::vector<uint8_t> data;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) {
            return data;
        }
        // An int and not a char, so that a 0xff byte stays distinct from EOF and does not end the
        // read early.
        int c;
        while ((c = fgetc(f)) != EOF) {
            data.push_back((uint8_t)c);
        }
        fclose(f);
        return data;
    }
};

TEST_F(BdrvCreate, RawImageOfOddSizeIsRoundedAndSparse)
{
    std::string img = tmp("odd.img");
    ImgResult r = img_create(img, "raw", nullptr, nullptr, nullptr, 1000);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "Formatting '" + img + "', fmt=raw size=1000\n");
    // 1000 bytes round up to two 512-byte sectors, 1024, although the Formatting line shows the
    // size as requested. The second number counts allocated blocks: zero means that nothing was
    // written.
    EXPECT_EQ(sh("stat -c '%s %b' " + img), "1024 0");

    // Quiet: nothing on standard output, the same file.
    std::string quiet = tmp("quiet.img");
    // UINT64_MAX as the size argument means "not given", so the size comes from the option string
    // alone.
    r = img_create(quiet, "raw", nullptr, nullptr, "size=4k", UINT64_MAX, true);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sh("stat -c '%s' " + quiet), "4096");
}

TEST_F(BdrvCreate, RefusalsInOrder)
{
    std::string img = tmp("r.img");
    std::string base = tmp("base.img");
    make_file(base, 65536);
    struct Case {
        const char *fmt;
        const char *filename; // null: IMG
        const char *backing;
        const char *backing_fmt;
        const char *options;
        uint64_t size;
        // Null stands for a failure whose message is not compared; the row then has to produce the
        // backing-file hint instead.
        const char *error;
    } cases[] = {
        {"nope", nullptr, nullptr, nullptr, nullptr, 1024, "Unknown file format 'nope'"},
        {"raw", "nope:x", nullptr, nullptr, nullptr, 1024, "Unknown protocol 'nope'"},
        {"testfmt-nocreate", nullptr, nullptr, nullptr, nullptr, 1024,
         "Driver 'testfmt-nocreate' does not support image creation"},
        // Equal sizes are refused as well.
        {"raw", nullptr, nullptr, nullptr, "size=1024", 1024,
         "The image size must be specified only once"},
        {"raw", nullptr, "b.img", nullptr, nullptr, 1024,
         "Backing file not supported for file format 'raw'"},
        {"raw", nullptr, nullptr, "raw", nullptr, 1024,
         "Backing file format not supported for file format 'raw'"},
        {"testfmt", nullptr, "", "raw", nullptr, 1024,
         "Expected backing file name, got empty string"},
        {"raw", nullptr, nullptr, nullptr, nullptr, UINT64_MAX,
         "Image creation needs a size parameter"},
        {"testfmt", nullptr, "nothere.img", "raw", nullptr, UINT64_MAX, nullptr},
        {"raw", nullptr, nullptr, nullptr, "bogus=1", 1024, "Invalid parameter 'bogus'"},
    };
    for (const Case &c : cases) {
        ImgResult r = img_create(c.filename ? c.filename : img, c.fmt, c.backing, c.backing_fmt,
                                 c.options, c.size, true);
        if (c.error) {
            EXPECT_EQ(r.error, c.error) << c.fmt;
        } else {
            EXPECT_NE(r.error, "") << c.fmt;
            EXPECT_EQ(r.hint, "Could not open backing image.\n");
        }
        // The rows share one target path, so a file left behind by any refusal shows up here,
        // including the row that names another target.
        EXPECT_NE(access(img.c_str(), F_OK), 0) << "created despite: " << r.error;
    }
    // The same name for image and backing file, by exact string.
    ImgResult r = img_create(img, "testfmt", img.c_str(), "raw", nullptr, 1024, true);
    // IMG does not exist at this point, so the message comes from comparing the names and not from
    // a failed attempt to open the backing file.
    EXPECT_EQ(r.error, "Error: Trying to create an image with the same filename as the backing "
                       "file");
}

TEST_F(BdrvCreate, BackingFileGivesTheSize)
{
    std::string base = tmp("base.img");
    make_file(base, 65536);
    std::string top = tmp("top.img");
    // No size is given in either place; the 65536 in the output is the length of the opened
    // backing file.
    ImgResult r = img_create(top, "testfmt", base.c_str(), "raw", nullptr, UINT64_MAX);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "Formatting '" + top + "', fmt=testfmt size=65536 backing_file=" + base +
                         " backing_fmt=raw\n");

    // The options name only the new image, so the backing node and its raw format must come from
    // what creation stored in it.
    BlockDriverState *bs = open_options({{"driver", "testfmt"}, {"file.driver", "file"},
                                         {"file.filename", top}},
                                        0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_getlength(bs), 65536);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->drv->format_name, "raw");
    bdrv_unref(bs);

    // Without a backing format the probed one is named in the hint.
    std::string top2 = tmp("top2.img");
    // TOP is itself a testfmt image, which is what probing finds. The refusal must come before the
    // Formatting line and before TOP2 is created.
    r = img_create(top2, "testfmt", top.c_str(), nullptr, nullptr, UINT64_MAX);
    EXPECT_EQ(r.error, "Backing file specified without backing format");
    EXPECT_EQ(r.hint, "Detected format of testfmt.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(access(top2.c_str(), F_OK), 0);
}

TEST_F(BdrvCreate, TooLargeNamesTheClusterSize)
{
    std::string img = tmp("big.img");
    // 1 MiB in 512-byte clusters makes 2048 of them, more than testfmt accepts at that cluster
    // size.
    ImgResult r = img_create(img, "testfmt", nullptr, nullptr, "cluster_size=512", 1 << 20, true);
    EXPECT_EQ(r.error,
              "The image size is too large for file format 'testfmt' (try using a larger cluster "
              "size)");
}

TEST_F(BdrvCreate, SimpleCreateUsesTheExistingTarget)
{
    struct Case {
        size_t existing;
        const char *options;
        // The larger of the existing length and the requested size, since a target is grown but
        // not shrunk.
        size_t length; // expected afterwards
        // The smaller of the final length and the 4096-byte zero-write alignment: 4096 of 8192
        // bytes, but 2048 of 2048.
        size_t zeroed;
        const char *error;
    } cases[] = {
        // Grown to the size, cleared over the zero-write alignment.
        {1000, "size=4096", 4096, 4096, nullptr},
        // The zero-write alignment is larger than a sector.
        {8192, "size=1024,preallocation=off", 8192, 4096, nullptr},
        // Already larger: kept, cleared no further than its length.
        {2048, "size=1024", 2048, 2048, nullptr},
        {2048, "size=1024,preallocation=full", 2048, 0, "Unsupported preallocation mode 'full'"},
        {2048, "size=1024,preallocation=sideways", 2048, 0,
         "invalid parameter value: sideways"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Creation writes into its target, so each row gets a fresh file.
        std::string path = tmp("target" + std::to_string(n++) + ".img");
        make_file(path, c.existing);
        std::vector<uint8_t> before = read_file(path);
        ImgResult r =
            img_create("stub:" + path, "raw", nullptr, nullptr, c.options, UINT64_MAX, true);
        std::vector<uint8_t> after = read_file(path);
        if (c.error) {
            EXPECT_EQ(r.error, c.error);
            // A rejected preallocation value must be noticed before the target is resized or
            // cleared, so its old bytes have to survive.
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(r.error, "") << c.options;
        // Has to stop the test on a mismatch: the loop runs over AFTER, and an empty one would
        // pass without comparing a byte.
        ASSERT_EQ(after.size(), c.length) << c.options;
        for (size_t i = 0; i < after.size(); i++) {
            // Cleared bytes come first, then old content, then zeros from growth. In the 8192-byte
            // row, byte 4095 must be 0 and byte 4096 must still be pattern(4096).
            uint8_t want = i < c.zeroed ? 0 : i < c.existing ? pattern(i) : 0;
            ASSERT_EQ(after[i], want) << c.options << " byte " << i;
        }
    }

    // No target to open.
    ImgResult r = img_create("stub:" + tmp("none.img"), "raw", nullptr, nullptr, nullptr, 512, true);
    // Only the start is compared, because the message ends with the reason the open failed.
    // Searching backwards from position 0 can match nowhere but at the start.
    EXPECT_EQ(r.error.rfind("Protocol driver 'stub' does not support creating new images, so an "
                            "existing image must be selected as the target; however, opening "
                            "the given target as an existing image failed: ",
                            0),
              0u)
        << r.error;
}

TEST_F(BdrvCreate, DeletionWithoutDriverSupportIsQuiet)
{
    std::string path = tmp("d.img");
    make_file(path, 512);
    BlockDriverState *bs = open_node("stub", path, 0);
    ASSERT_NE(bs, nullptr);
    int ret = 0;
    std::string msg;
    testing::internal::CaptureStderr();
    in_coroutine([&] {
        // This variant returns nothing and must stay silent about the missing support; it also has
        // to accept a null node. The call after it shows the same refusal with its error code and
        // message.
        bdrv_co_delete_file_noerr(bs);
        bdrv_co_delete_file_noerr(nullptr);
        Error *err = nullptr;
        ret = bdrv_co_delete_file(bs, &err);
        msg = take_error(err);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ret, -ENOTSUP);
    EXPECT_EQ(msg, "Driver 'stub' does not support image deletion");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    bdrv_unref(bs);

}

TEST_F(BdrvCreate, AmendAndEmptyWithoutDriverSupport)
{
    std::string path = tmp("a.img");
    make_file(path, 4096);
    BlockDriverState *bs = open_options(
        {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", path}}, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_amend_options(bs, nullptr, nullptr, nullptr, false, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Block driver 'raw' does not support option amendment");

    // bdrv_make_empty takes a child and not a node, so a block backend with write permission
    // provides one as its root.
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    EXPECT_EQ(bdrv_make_empty(blk_root(blk), &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "raw does not support emptying nodes");
    blk_unref(blk);
    bdrv_unref(bs);
}

// ---- Temporary overlay ----

class BdrvTempOverlay : public BdrvCreate
{
  protected:
    // Returns the overlay, not the node for BASE, which becomes its backing node. On failure it
    // returns null and WHY, if given, receives the message.
    BlockDriverState *open_snapshot(const std::string &base, std::string *why = nullptr)
    {
        return open_options({{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", base}},
                            BDRV_OPEN_READ_WRITE | BDRV_OPEN_SNAPSHOT, why);
    }
};

TEST_F(BdrvTempOverlay, WritesStayInTheOverlay)
{
    bdrv_set_temp_snapshot_format("testfmt");
    std::string base = tmp("base.img");
    make_file(base, 65536);
    std::string sum = sh("sha256sum " + base);

    BlockDriverState *top = open_snapshot(base);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->drv->format_name, "testfmt");
    ASSERT_NE(top->backing, nullptr);
    BlockDriverState *node = top->backing->bs;
    EXPECT_STREQ(node->drv->format_name, "raw");
    // The caller asked for read-write access, but only the overlay gets it; the base below it must
    // be read-only.
    EXPECT_TRUE(bdrv_is_read_only(node));
    EXPECT_FALSE(bdrv_is_read_only(top));
    EXPECT_EQ(bdrv_getlength(top), 65536);

    // Copied into a string because the path is still needed after TOP has been released. A path
    // such as "/tmp/x/vl.y" splits at its last slash into the private directory and the file name.
    std::string file = top->file->bs->filename;
    std::string dir = file.substr(0, file.rfind('/'));
    EXPECT_EQ(file.substr(file.rfind('/') + 1, 3), "vl.");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits, so a setgid or
    // sticky bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    BlockBackend *blk =
        blk_new_with_bs(top, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    std::vector<uint8_t> data(1024, 0xa5);
    ASSERT_EQ(blk_pwrite(blk, 4096, data.size(), data.data(), 0), 0);
    std::vector<uint8_t> got(8192);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    for (size_t i = 0; i < got.size(); i++) {
        // The write covers bytes 4096 to 5119. The bytes read on either side of it must come
        // through from the base.
        uint8_t want = i >= 4096 && i < 5120 ? 0xa5 : pattern(i);
        ASSERT_EQ(got[i], want) << "byte " << i;
    }
    EXPECT_EQ(sh("sha256sum " + base), sum);

    // The backend and the opener hold separate references; the overlay goes away only when both
    // are dropped, and its file and directory must be gone after that.
    blk_unref(blk);
    bdrv_unref(top);
    run_pending();
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(sh("sha256sum " + base), sum);
}

TEST_F(BdrvTempOverlay, Zcow2OverlayKeepsTheBaseUnchanged)
{
    std::string base = tmp("base.img");
    // 1024512 bytes are 2001 sectors, not a multiple of 4 KiB, so an overlay that rounded its
    // length would fail the length check below.
    make_file(base, 1000 * 1024 + 512);
    std::string sum = sh("sha256sum " + base);
    std::string why;
    // Without the zcow2 driver there is no overlay format.
    EXPECT_EQ(open_snapshot(base, &why), nullptr);
    EXPECT_EQ(why, "Unknown driver 'zcow2'");

    bdrv_register(&bdrv_zcow2);
    BlockDriverState *top = open_snapshot(base, &why);
    ASSERT_NE(top, nullptr) << why;
    EXPECT_STREQ(top->drv->format_name, "zcow2");
    EXPECT_EQ(bdrv_getlength(top), 1000 * 1024 + 512);
    std::string file = top->file->bs->filename;
    std::string dir = file.substr(0, file.rfind('/'));

    BlockBackend *blk =
        blk_new_with_bs(top, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    // Bytes 60000 to 129999: neither end lies on a sector boundary and the range crosses 65536, so
    // base bytes have to be kept around both ends.
    std::vector<uint8_t> data(70000, 0x5a);
    ASSERT_EQ(blk_pwrite(blk, 60000, data.size(), data.data(), 0), 0);
    std::vector<uint8_t> got(200000);
    ASSERT_EQ(blk_pread(blk, 0, got.size(), got.data(), 0), 0);
    for (size_t i = 0; i < got.size(); i++) {
        uint8_t want = i >= 60000 && i < 130000 ? 0x5a : pattern(i);
        ASSERT_EQ(got[i], want) << "byte " << i;
    }
    // The overlay is a zcow2 image of the independent reader's kind.
    ASSERT_EQ(blk_flush(blk), 0);
    // The tool reads the file by path while TOP is still open, hence the flush before it. "clean"
    // is printed only if the tool exits with success, and any other output makes the comparison
    // fail.
    EXPECT_EQ(sh("python3 " ZUVO_SOURCE_DIR "/tests/functional/zcow2img.py recount " + file +
                 " && echo clean"),
              "clean");
    EXPECT_EQ(sh("sha256sum " + base), sum);

    blk_unref(blk);
    bdrv_unref(top);
    run_pending();
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(sh("sha256sum " + base), sum);
}

TEST_F(BdrvTempOverlay, CreateTmpFileIsPrivate)
{
    char *name = create_tmp_file(&error_abort);
    ASSERT_NE(name, nullptr);
    std::string file = name;
    std::string dir = file.substr(0, file.rfind('/'));
    EXPECT_EQ(dir.rfind(g_get_tmp_dir(), 0), 0u);
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name would fail the regular-file
    // check.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Removes the file and the private directory made for it, but not the string, which stays with
    // the caller until g_free below.
    bdrv_remove_tmp_file(name);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    // A file that is not ours leaves its directory alone.
    std::string other = tmp("other.img");
    make_file(other, 1);
    // The file itself is removed here as well; only the directory around it has to stay.
    bdrv_remove_tmp_file(other.c_str());
    EXPECT_NE(access(other.c_str(), F_OK), 0);
    EXPECT_EQ(access(zuvo_test_tmpdir().c_str(), F_OK), 0);
    g_free(name);
}

} // namespace
