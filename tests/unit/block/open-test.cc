// Opening nodes over the in-memory protocol and the header-only format:
// probing, option precedence, node names, references, backing files named
// by headers, and the refusals that keep crafted headers harmless.
#include "block-test.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-names.h"
#include "block/block-options.h"
#include "test-open-drivers.h"
#include "zobject/zdict.h"
#include "zobject/zbool.h"
#include "zobject/zobject.h"

#include <filesystem>
#include <unistd.h>

namespace
{

class BlockOpen : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        saved = bdrv_drivers;
        ZLIST_INIT(&bdrv_drivers);
        test_open_drivers_register();
        test_mem_files().clear();
    }
    void TearDown() override
    {
        test_mem_files().clear();
        bdrv_drivers = saved;
        BlockTest::TearDown();
    }

    static ZDict *opts(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        ZDict *d = zdict_new();
        for (auto &[k, v] : kv) {
            zdict_put_str(d, k, v);
        }
        return d;
    }

    static int node_count()
    {
        int n = 0;
        for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
             bs = bdrv_next_all_states(bs)) {
            n++;
        }
        return n;
    }

    static std::string open_error(const char *filename, ZDict *options, int flags = 0)
    {
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(filename, nullptr, options, flags, &err);
        EXPECT_EQ(bs, nullptr);
        if (bs) {
            bdrv_unref(bs);
        }
        EXPECT_EQ(node_count(), 0) << "a failed open left a node behind";
        return take_error(err);
    }

    BdrvDrivers saved = {};
};

TEST_F(BlockOpen, ProbedFormatGoesOnTopOfTheProtocolNode)
{
    test_mem_files()["a.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open("test-mem:a.img", nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    EXPECT_TRUE(bs->probed);
    EXPECT_STREQ(bs->drv->format_name, "testfmt");
    EXPECT_STREQ(zdict_get_try_str(bs->options, "driver"), "testfmt");
    ASSERT_NE(bs->file, nullptr);
    EXPECT_STREQ(bs->file->bs->drv->format_name, "test-mem");
    EXPECT_FALSE(bs->file->bs->probed);
    EXPECT_EQ(node_count(), 2);
    // Without the read-write flag a node opens read-only.
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_TRUE(bdrv_is_read_only(bs->file->bs));
    // The probe read the first 512 bytes through the temporary backend.
    std::vector<std::string> log = take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "mem-read:a.img:0+512"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "mem-open:a.img"), 1);
    bdrv_unref(bs);
    EXPECT_EQ(node_count(), 0);
}

TEST_F(BlockOpen, NamedFormatReusesTheFileNodeOpenedFirst)
{
    test_mem_files()["a.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs =
        bdrv_open("test-mem:a.img", nullptr, opts({{"driver", "testfmt"}}), 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    EXPECT_FALSE(bs->probed);
    EXPECT_EQ(node_count(), 2);
    for (ZDict *d : {bs->options, bs->explicit_options}) {
        for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
            EXPECT_NE(std::string(e->key), "file");
            EXPECT_NE(std::string(e->key).rfind("file.", 0), 0u) << e->key;
        }
    }
    // Only the format's header read: no probe.
    std::vector<std::string> log = take_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "mem-read:a.img:0+512"), 1);
    bdrv_unref(bs);
}

TEST_F(BlockOpen, RefusalsReleaseEverything)
{
    test_mem_files()["a.img"] = testfmt_image("");
    test_mem_files()["raw.img"] = std::vector<uint8_t>(1024, 0x55);
    std::string long_name(300, 'n');
    struct Row {
        const char *filename;
        std::vector<std::pair<const char *, const char *>> options;
        int flags;
        std::string message;
    } rows[] = {
        {"test-mem:a.img",
         {{"driver", "testfmt"}, {"bogus", "1"}},
         0,
         "Block format 'testfmt' does not support the option 'bogus'"},
        {nullptr,
         {{"driver", "test-mem"}, {"filename", "a.img"}, {"bogus", "1"}},
         0,
         "Block protocol 'test-mem' doesn't support the option 'bogus'"},
        {nullptr, {{"driver", "nope"}}, 0, "Unknown driver 'nope'"},
        {nullptr, {}, 0, "Must specify either driver or file"},
        {"a.img",
         {{"driver", "test-mem"}, {"filename", "a.img"}},
         0,
         "Can't specify 'file' and 'filename' options at the same time"},
        {"test-mem:raw.img", {}, 0, "Could not determine image format: No compatible driver found"},
        {"test-mem:gone.img", {}, 0, "Could not open 'gone.img': No such file or directory"},
        {"json:[1]", {}, 0, "Invalid JSON object given"},
        {"test-mem:a.img",
         {{"driver", "testfmt"}, {"force-share", "on"}},
         BDRV_OPEN_READ_WRITE,
         "force-share=on can only be used with read-only images"},
        {"test-mem:a.img",
         {{"driver", "testfmt"}, {"discard", "sometimes"}},
         0,
         "Invalid discard option"},
        {"test-mem:a.img",
         {{"driver", "testfmt"}},
         BDRV_OPEN_SNAPSHOT,
         "Unknown driver 'zcow2'"},
        {nullptr,
         {{"driver", "test-mem"}, {"filename", ""}},
         0,
         "The 'test-mem' block driver requires a file name"},
        {nullptr,
         {{"driver", "test-mem"}, {"filename", long_name.c_str()}},
         0,
         "File name too long: '" + long_name + "': File name too long"},
        {"test-mem:a.img",
         {{"driver", "testfmt"}, {"file.node-name", "1x"}},
         0,
         "Invalid node-name: '1x'"},
    };
    for (const Row &row : rows) {
        ZDict *d = zdict_new();
        for (auto &[k, v] : row.options) {
            zdict_put_str(d, k, v);
        }
        EXPECT_EQ(open_error(row.filename, d, row.flags), row.message)
            << (row.filename ? row.filename : "(no name)");
    }
    // Without the host file driver a plain name has no protocol.
    ZLIST_REMOVE(&bdrv_test_hostfile, list);
    EXPECT_EQ(open_error("plain.img", nullptr), "Unknown driver 'file'");
    EXPECT_EQ(open_error("nope:x", nullptr), "Unknown protocol 'nope'");
    EXPECT_EQ(
        open_error("json:{\"driver\":", nullptr).rfind("Could not parse the JSON options: ", 0),
        0u);
}

TEST_F(BlockOpen, BackingEmptyStringAndNullOpenNoBacking)
{
    test_mem_files()["a.img"] = testfmt_image("b.img");
    test_mem_files()["b.img"] = testfmt_image("");
    for (bool as_null : {false, true}) {
        ZDict *d = opts({{"driver", "testfmt"}});
        if (as_null) {
            zdict_put_null(d, "backing");
        } else {
            zdict_put_str(d, "backing", "");
        }
        testing::internal::CaptureStderr();
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open("test-mem:a.img", nullptr, d, 0, &err);
        std::string warned = testing::internal::GetCapturedStderr();
        ASSERT_NE(bs, nullptr) << take_error(err);
        EXPECT_EQ(bs->backing, nullptr);
        EXPECT_TRUE(bs->open_flags & BDRV_OPEN_NO_BACKING);
        EXPECT_FALSE(zdict_haskey(bs->options, "backing"));
        EXPECT_FALSE(zdict_haskey(bs->explicit_options, "backing"));
        EXPECT_EQ(
            warned.find("Use of \"backing\": \"\" is deprecated; use \"backing\": null instead") !=
                std::string::npos,
            !as_null)
            << warned;
        bdrv_unref(bs);
    }
}

TEST_F(BlockOpen, JsonNameEqualsDirectOptionsAndDirectWins)
{
    test_mem_files()["a.img"] = testfmt_image("");
    test_mem_files()["other.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *direct = bdrv_open(
        nullptr, nullptr,
        opts({{"driver", "testfmt"}, {"file.driver", "test-mem"}, {"file.filename", "a.img"}}), 0,
        &err);
    ASSERT_NE(direct, nullptr) << take_error(err);
    BlockDriverState *json = bdrv_open(
        "json:{\"driver\":\"testfmt\",\"file\":{\"driver\":\"test-mem\",\"filename\":\"a.img\"}}",
        nullptr, nullptr, 0, &err);
    ASSERT_NE(json, nullptr) << take_error(err);
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(direct->options), ZOBJECT(json->options)));
    EXPECT_TRUE(
        zobject_is_equal(ZOBJECT(direct->explicit_options), ZOBJECT(json->explicit_options)));
    EXPECT_STREQ(direct->filename, json->filename);
    bdrv_unref(json);

    // A member given both ways: the direct option wins.
    BlockDriverState *mixed = bdrv_open("json:{\"driver\":\"testfmt\",\"file.driver\":\"test-mem\","
                                        "\"file.filename\":\"other.img\"}",
                                        nullptr, opts({{"file.filename", "a.img"}}), 0, &err);
    ASSERT_NE(mixed, nullptr) << take_error(err);
    EXPECT_STREQ(mixed->file->bs->filename, direct->file->bs->filename);
    bdrv_unref(mixed);
    bdrv_unref(direct);
}

TEST_F(BlockOpen, NodeNamesAndReferences)
{
    test_mem_files()["a.img"] = testfmt_image("");
    std::string n31(31, 'n'), n32(32, 'n');
    Error *err = nullptr;
    BlockDriverState *bs =
        bdrv_open("test-mem:a.img", nullptr,
                  opts({{"driver", "testfmt"}, {"node-name", n31.c_str()}}), 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    EXPECT_EQ(std::string(bs->node_name), n31);
    // The file node got a generated name.
    EXPECT_EQ(bs->file->bs->node_name[0], '#');
    EXPECT_EQ(bdrv_find_node(n31.c_str()), bs);

    BlockDriverState *again =
        bdrv_open("test-mem:a.img", nullptr,
                  opts({{"driver", "testfmt"}, {"node-name", n31.c_str()}}), 0, &err);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(take_error(err), "Duplicate nodes with node-name='" + n31 + "'");
    EXPECT_EQ(node_count(), 2);

    // A reference alone: the same node with one more reference.
    int refs = bs->refcnt;
    BlockDriverState *ref = bdrv_open(nullptr, n31.c_str(), nullptr, 0, &err);
    EXPECT_EQ(ref, bs) << take_error(err);
    EXPECT_EQ(bs->refcnt, refs + 1);
    bdrv_unref(ref);
    // With an option or a file name it fails.
    const std::string refused =
        "Cannot reference an existing block device with additional options or a new filename";
    EXPECT_EQ(bdrv_open(nullptr, n31.c_str(), opts({{"read-only", "on"}}), 0, &err), nullptr);
    EXPECT_EQ(take_error(err), refused);
    EXPECT_EQ(bdrv_open("x", n31.c_str(), nullptr, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), refused);
    EXPECT_EQ(bs->refcnt, refs);
    bdrv_unref(bs);

    EXPECT_EQ(
        open_error("test-mem:a.img", opts({{"driver", "testfmt"}, {"node-name", n32.c_str()}})),
        "Node name too long");
}

TEST_F(BlockOpen, ReadOnlyFromStringOrBoolean)
{
    test_mem_files()["a.img"] = testfmt_image("");
    for (int form = 0; form < 3; form++) {
        ZDict *d = opts({{"driver", "testfmt"}});
        if (form == 0) {
            zdict_put_str(d, "read-only", "on");
        } else if (form == 1) {
            zdict_put_bool(d, "read-only", true);
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open("test-mem:a.img", nullptr, d, BDRV_OPEN_READ_WRITE, &err);
        ASSERT_NE(bs, nullptr) << take_error(err);
        EXPECT_EQ(bdrv_is_read_only(bs), form < 2) << form;
        EXPECT_EQ(bdrv_is_read_only(bs->file->bs), form < 2) << form;
        bdrv_unref(bs);
    }
}

// ---- Backing files named by headers ----

TEST_F(BlockOpen, ImplicitBackingRecordsItsName)
{
    test_mem_files()["a.img"] = testfmt_image("b.img", "testfmt");
    test_mem_files()["b.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(
        nullptr, nullptr,
        opts({{"driver", "testfmt"}, {"file.driver", "file"}, {"file.filename", "a.img"}}), 0,
        &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->drv->format_name, "testfmt");
    EXPECT_STREQ(bs->backing->bs->file->bs->filename, "b.img");
    EXPECT_STREQ(bs->auto_backing_file, bs->backing->bs->filename);
    EXPECT_TRUE(bs->backing->role & BDRV_CHILD_COW);
    EXPECT_FALSE(zdict_haskey(bs->options, "backing"));
    EXPECT_EQ(node_count(), 4);
    bdrv_unref(bs);
}

TEST_F(BlockOpen, ProbedHeaderNamesOnlyPlainFiles)
{
    test_mem_files()["b.img"] = testfmt_image("");
    const char *refused[] = {"json:{\"driver\":\"test-mem\",\"filename\":\"b.img\"}",
                             "test-mem:b.img", "\\\\.\\PhysicalDrive0"};
    for (const char *name : refused) {
        test_mem_files()["a.img"] = testfmt_image(name);
        EXPECT_EQ(open_error("a.img", nullptr),
                  std::string("Backing file '") + name +
                      "' of image 'a.img', whose format was probed, is not a plain file name; "
                      "give the image's format to allow it");
    }
    // A plain name opens through the host file driver...
    test_mem_files()["a.img"] = testfmt_image("b.img");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open("a.img", nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->file->bs->drv->format_name, "file");
    bdrv_unref(bs);
    // A header's backing format may not pick a protocol either.
    test_mem_files()["a.img"] = testfmt_image("b.img", "test-mem");
    EXPECT_EQ(open_error("a.img", nullptr),
              "Backing file 'b.img' of image 'a.img', whose format was probed, is not a plain "
              "file name; give the image's format to allow it");
    // ... and with the image's format given, the header's protocol counts.
    test_mem_files()["a.img"] = testfmt_image("test-mem:b.img");
    bs = bdrv_open("a.img", nullptr, opts({{"driver", "testfmt"}}), 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->bs->file->bs->drv->format_name, "test-mem");
    bdrv_unref(bs);
}

TEST_F(BlockOpen, LongBackingNameIsRefusedNotCut)
{
    std::string long_name(300, 'b');
    test_mem_files()["a.img"] = testfmt_image(long_name);
    test_mem_files()[long_name.substr(0, 259)] = testfmt_image("");
    EXPECT_EQ(open_error("a.img", opts({{"driver", "testfmt"}})),
              "File name too long: '" + long_name + "': File name too long");
}

// The image's header may come from the guest: the controls of the backing
// name it gives (C0, DEL and C1 in UTF-8) are not carried into the
// message, which a terminal may show.
TEST_F(BlockOpen, ControlsOfAHeaderNameStayOutOfTheMessage)
{
    test_mem_files()["a.img"] = testfmt_image("gone\x1b[2J\x07\n\x7f\xc2\x85.img");
    std::string msg = open_error("a.img", opts({{"driver", "testfmt"}}));
    EXPECT_EQ(msg, "Could not open backing file: Could not open 'gone?[2J????.img': No such file "
                   "or directory");
    for (unsigned char c : msg) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << msg;
    }
}

class BlockOpenFiles : public BlockOpen
{
  protected:
    void SetUp() override
    {
        BlockOpen::SetUp();
        char tmpl[] = "/tmp/zuvo-open-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        BlockOpen::TearDown();
    }
    // A real (empty) file for canonical names, its contents in the store.
    void image(const std::string &name, const std::string &backing)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        test_mem_files()[path] = testfmt_image(backing);
    }
    std::string dir;
};

TEST_F(BlockOpenFiles, LoopsAreRefused)
{
    image("a", "b");
    image("b", "a");
    std::string top = dir + "/a";
    std::string msg = open_error(top.c_str(), nullptr);
    EXPECT_NE(msg.find("Backing file '" + dir + "/a' is already in the chain being opened"),
              std::string::npos)
        << msg;

    image("self", "./self");
    top = dir + "/self";
    msg = open_error(top.c_str(), nullptr);
    EXPECT_NE(msg.find("Backing file '" + dir + "/./self' is already in the chain being opened"),
              std::string::npos)
        << msg;
}

TEST_F(BlockOpenFiles, VeryDeepChainsAreRefused)
{
    // 258 images: 257 backing links below the top.
    for (int i = 0; i <= 257; i++) {
        test_mem_files()[dir + "/l" + std::to_string(i)] =
            testfmt_image(i < 257 ? "l" + std::to_string(i + 1) : "");
    }
    std::string top = dir + "/l0";
    std::string msg = open_error(top.c_str(), nullptr);
    EXPECT_NE(msg.find("Backing chain of '" + top + "' is too deep"), std::string::npos)
        << msg.substr(0, 200);

    // 256 links open.
    test_mem_files()[dir + "/l256"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(top.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    int depth = 0;
    for (BlockDriverState *b = bs; b->backing; b = b->backing->bs) {
        depth++;
    }
    EXPECT_EQ(depth, 256);
    bdrv_unref(bs);
}

} // namespace

namespace
{

TEST_F(BlockOpenFiles, BackingImageFoundByAnySpellingOfItsPath)
{
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
    image("sub/top", "mid");
    image("sub/mid", "base");
    image("sub/base", "");
    std::string top = dir + "/sub/top";
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(top.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    ASSERT_NE(bs->backing, nullptr);
    BlockDriverState *mid = bs->backing->bs;
    ASSERT_NE(mid->backing, nullptr);
    BlockDriverState *base = mid->backing->bs;

    struct Row {
        std::string name;
        BlockDriverState *want;
    } rows[] = {
        {"mid", mid},
        {"./mid", mid},
        {"../sub/base", base},
        {dir + "/link/base", base},
        {dir + "/link/../sub/mid", mid},
        {"missing", nullptr},
        {"top", nullptr},
        {"", nullptr},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(bdrv_find_backing_image(bs, row.name.c_str()), row.want) << row.name;
    }
    EXPECT_EQ(bdrv_find_backing_image(nullptr, "mid"), nullptr);
    bdrv_unref(bs);
}

} // namespace

namespace
{

// Whether jq reads TEXT as one JSON object.
bool jq_parses(const std::string &text)
{
    char path[] = "/tmp/zuvo-open-json-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    std::string cmd = std::string("jq -e 'type == \"object\"' ") + path + " >/dev/null 2>&1";
    bool ok = written && system(cmd.c_str()) == 0;
    unlink(path);
    return ok;
}

TEST_F(BlockOpen, JsonNamesOfOverriddenNodesReopenTheSameNode)
{
    test_mem_files()["a.img"] = testfmt_image("b.img");
    test_mem_files()["b.img"] = testfmt_image("");
    test_mem_files()["c.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr,
                                     opts({{"driver", "testfmt"},
                                           {"file.driver", "test-mem"},
                                           {"file.filename", "a.img"},
                                           {"backing.driver", "testfmt"},
                                           {"backing.file.driver", "test-mem"},
                                           {"backing.file.filename", "c.img"}}),
                                     0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    bdrv_refresh_filename(bs);
    std::string name = bs->filename;
    ASSERT_EQ(name.rfind("json:", 0), 0u) << name;
    EXPECT_NE(name.find("\"driver\""), std::string::npos);
    EXPECT_NE(name.find("\"file\""), std::string::npos);
    EXPECT_TRUE(jq_parses(name.substr(5))) << name;

    BlockDriverState *again = bdrv_open(name.c_str(), nullptr, nullptr, 0, &err);
    ASSERT_NE(again, nullptr) << take_error(err);
    bdrv_refresh_filename(again);
    EXPECT_TRUE(
        zobject_is_equal(ZOBJECT(bs->full_open_options), ZOBJECT(again->full_open_options)));
    ASSERT_NE(again->backing, nullptr);
    EXPECT_STREQ(again->backing->bs->file->bs->filename, "c.img");
    EXPECT_EQ(std::string(again->filename), name);
    bdrv_unref(again);
    bdrv_unref(bs);
}

} // namespace

namespace
{

TEST_F(BlockOpen, ShortenedChainRewritesTheRecordedBackingName)
{
    test_mem_files()["a.img"] = testfmt_image("b.img", "testfmt");
    test_mem_files()["b.img"] = testfmt_image("");
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr,
                                     opts({{"driver", "testfmt"},
                                           {"node-name", "top"},
                                           {"file.driver", "file"},
                                           {"file.filename", "a.img"}}),
                                     BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    BdrvChild *cow = bs->backing;
    ASSERT_NE(cow, nullptr);
    BlockDriverState *base = cow->bs;
    take_log();

    // The format of a new base, or "raw" for a protocol when masked.
    struct Row {
        BlockDriverState *base;
        bool mask;
        const char *format;
    } rows[] = {
        {base, false, "testfmt"},
        {base->file->bs, false, "file"},
        {base->file->bs, true, "raw"},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(cow->klass->update_filename(cow, row.base, "new.img", row.mask, &err), 0)
            << take_error(err);
        EXPECT_STREQ(bs->backing_file, "new.img");
        EXPECT_STREQ(bs->backing_format, row.format);
    }
    EXPECT_EQ(only(take_log(), {"testfmt-change"}),
              (std::vector<std::string>{"testfmt-change-backing:top:new.img:testfmt",
                                                    "testfmt-change-backing:top:new.img:file",
                                                    "testfmt-change-backing:top:new.img:raw"}));
    // Other edges record nothing.
    EXPECT_EQ(bs->file->klass->update_filename(bs->file, base, "x.img", false, &err), 0);
    EXPECT_STREQ(bs->backing_file, "new.img");
    // A name the node cannot hold is refused, not cut.
    std::string long_name(300, 'x');
    EXPECT_EQ(cow->klass->update_filename(cow, base, long_name.c_str(), false, &err),
              -ENAMETOOLONG);
    EXPECT_EQ(take_error(err), "Could not update backing file link: File name too long");
    EXPECT_STREQ(bs->backing_file, "new.img");
    bdrv_unref(bs);

    // A read-only parent is reopened read-write for the header and back.
    test_mem_files()["a.img"] = testfmt_image("b.img", "testfmt");
    bs = bdrv_open(
        nullptr, nullptr,
        opts({{"driver", "testfmt"}, {"file.driver", "file"}, {"file.filename", "a.img"}}), 0,
        &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    take_log();
    EXPECT_EQ(
        bs->backing->klass->update_filename(bs->backing, bs->backing->bs, "ro.img", false, &err),
        0)
        << take_error(err);
    EXPECT_STREQ(bs->backing_file, "ro.img");
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_TRUE(bdrv_is_read_only(bs->file->bs));
    // The backing node and both files were opened with it: they are queued
    // too (the read-only backing node stays so).
    std::string top = bs->node_name, below = bs->backing->bs->node_name;
    EXPECT_EQ(only(take_log(), {"testfmt-reopen", "mem-reopen", "testfmt-change"}),
              (std::vector<std::string>{
                  "testfmt-reopen:" + top + ":rw", "testfmt-reopen:" + below + ":ro",
                  "mem-reopen:b.img:ro", "mem-reopen:a.img:rw",
                  // Commits run children first.
                  "testfmt-reopen-commit:" + below, "testfmt-reopen-commit:" + top,
                  "testfmt-change-backing:" + top + ":ro.img:testfmt",
                  "testfmt-reopen:" + top + ":ro", "testfmt-reopen:" + below + ":ro",
                  "mem-reopen:b.img:ro", "mem-reopen:a.img:ro",
                  "testfmt-reopen-commit:" + below, "testfmt-reopen-commit:" + top}));
    const std::vector<uint8_t> &img = test_mem_files()["a.img"];
    EXPECT_STREQ(reinterpret_cast<const char *>(img.data() + TESTFMT_BACKING_OFFSET), "ro.img");
    bdrv_unref(bs);
}

} // namespace

namespace
{

int raw_probe(const uint8_t *, int, const char *)
{
    return 1;
}

int raw_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    return bdrv_open_file_child(nullptr, options, "file", bs, errp);
}

TEST_F(BlockOpen, ProbingFallsBackToRaw)
{
    test_mem_files()["empty.img"] = {};
    test_mem_files()["data.img"] = std::vector<uint8_t>(2048, 0xaa);
    test_mem_files()["a.img"] = testfmt_image("");
    // Without a raw driver an empty file has no format.
    EXPECT_EQ(open_error("test-mem:empty.img", nullptr),
              "Could not determine image format: No compatible driver found");

    BlockDriver raw;
    raw.format_name = "raw";
    raw.bdrv_probe = raw_probe;
    raw.bdrv_open = raw_open;
    raw.bdrv_child_perm = bdrv_default_perms;
    bdrv_register(&raw);
    struct Row {
        const char *name;
        const char *format;
        bool read;
    } rows[] = {
        {"test-mem:empty.img", "raw", false},
        {"test-mem:data.img", "raw", true},
        {"test-mem:a.img", "testfmt", true},
    };
    for (const Row &row : rows) {
        take_log();
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(row.name, nullptr, nullptr, 0, &err);
        ASSERT_NE(bs, nullptr) << take_error(err);
        EXPECT_STREQ(bs->drv->format_name, row.format) << row.name;
        EXPECT_TRUE(bs->probed);
        std::vector<std::string> log = take_log();
        bool read = std::any_of(log.begin(), log.end(),
                                [](const std::string &e) { return e.rfind("mem-read:", 0) == 0; });
        EXPECT_EQ(read, row.read) << row.name;
        bdrv_unref(bs);
    }
}

} // namespace

namespace
{

int failing_open(BlockDriverState *, ZDict *, int, Error **)
{
    return -EIO;
}

int drain_begins;
void counting_drain_begin(BlockDriverState *)
{
    drain_begins++;
}
void counting_drain_end(BlockDriverState *) {}

TEST_F(BlockOpen, DriverStart)
{
    // A driver failing without an error: the message names the errno.
    BlockDriver failing;
    failing.format_name = "failing";
    failing.bdrv_open = failing_open;
    Error *err = nullptr;
    EXPECT_EQ(bdrv_new_open_driver(&failing, "f", 0, &err), nullptr);
    EXPECT_EQ(take_error(err), "Could not open image: Input/output error");
    EXPECT_EQ(bdrv_find_node("f"), nullptr);

    // Inside two drained sections the driver's drain begins twice.
    BlockDriver quiet;
    quiet.format_name = "quiet";
    quiet.bdrv_drain_begin = counting_drain_begin;
    quiet.bdrv_drain_end = counting_drain_end;
    drain_begins = 0;
    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    BlockDriverState *bs = bdrv_new_open_driver(&quiet, nullptr, 0, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    EXPECT_EQ(drain_begins, 2);
    EXPECT_EQ(bs->node_name[0], '#');
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    bdrv_unref(bs);
}

} // namespace
