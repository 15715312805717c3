// File names: absolute names, combining a base with a relative name, the
// backing name of a new image, and the directory of a node.
#include "block-test.h"
#include "block/block-names.h"
#include "util/cutils.h"
#include "zobject/zdict.h"
#include "zobject/json-parser.h"

namespace
{

class BdrvNames : public BlockTest
{
};

TEST_F(BdrvNames, CombiningKeepsPrefixesAndCutsAtTheLaterSeparator)
{
    struct Row {
        const char *base;
        const char *name;
        const char *result;
    } rows[] = {
        {"C:\\dir\\a.img", "b.img", "C:\\dir\\b.img"},
        {"/srv/img/a.img", "b.img", "/srv/img/b.img"},
        {"dir/sub\\a.img", "b", "dir/sub\\b"},
        {"dir\\sub/a.img", "b", "dir\\sub/b"},
        {"fat:a.img", "b.img", "fat:b.img"},
        {"nbd:host:10809", "b", "nbd:b"},
        {"fat:/dir/a.img", "b", "fat:/dir/b"},
        {"a.img", "b.img", "b.img"},
        {"/srv/a.img", "/abs/b", "/abs/b"},
        {"x/a", "C:\\b", "C:\\b"},
        {"x/a", "c:b", "c:b"},
        {"x/a", "\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
        {"/srv/img/a.img", "", "/srv/img/"},
    };
    for (const Row &r : rows) {
        g_autofree char *combined = path_combine(r.base, r.name);
        EXPECT_STREQ(combined, r.result) << r.base << " + " << r.name;
    }
    EXPECT_TRUE(path_is_absolute("Z:"));
    EXPECT_TRUE(path_is_absolute("\\share"));
    EXPECT_FALSE(path_is_absolute("1:x"));
    EXPECT_FALSE(path_is_absolute("rel/x"));
}

TEST_F(BdrvNames, BackingNameOfANewImage)
{
    Error *err = nullptr;
    EXPECT_EQ(bdrv_get_full_backing_filename_from_filename("/srv/a.img", "", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    g_autofree char *prefixed =
        bdrv_get_full_backing_filename_from_filename("/srv/a.img", "nbd:y", &error_abort);
    EXPECT_STREQ(prefixed, "nbd:y");
    g_autofree char *relative =
        bdrv_get_full_backing_filename_from_filename("/srv/a.img", "base.img", &error_abort);
    EXPECT_STREQ(relative, "/srv/base.img");
    for (const char *backed : {"", "json:{\"driver\": \"file\"}"}) {
        EXPECT_EQ(bdrv_get_full_backing_filename_from_filename(backed, "base.img", &err), nullptr);
        EXPECT_EQ(take_error(err),
                  std::string("Cannot use relative backing file names for '") + backed + "'");
    }
}

TEST_F(BdrvNames, DirectoryOfANodeComesFromItsPrimaryChildOrItsExactName)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *file = test_node_new(&bdrv_test_leaf, "file");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirname(file, &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot generate a base directory for test-leaf nodes");

    pstrcpy(file->exact_filename, sizeof(file->exact_filename), "/srv/img/a.img");
    test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);
    g_autofree char *dir = bdrv_dirname(fmt, &error_abort);
    EXPECT_STREQ(dir, "/srv/img/");

    pstrcpy(fmt->backing_file, sizeof(fmt->backing_file), "base.img");
    g_autofree char *full = bdrv_get_full_backing_filename(fmt, &error_abort);
    EXPECT_STREQ(full, "/srv/img/base.img");
    char buf[16];
    bdrv_get_backing_filename(fmt, buf, sizeof(buf));
    EXPECT_STREQ(buf, "base.img");

    BlockDriverState *ejected = bdrv_new();
    pstrcpy(ejected->node_name, sizeof(ejected->node_name), "tray");
    EXPECT_EQ(bdrv_dirname(ejected, &err), nullptr);
    EXPECT_EQ(take_error(err), "Node 'tray' is ejected");
    ejected->node_name[0] = '\0';
    bdrv_unref(ejected);

    bdrv_unref(fmt);
    bdrv_unref(file);
}

} // namespace

namespace
{

const char *const strong_opts[] = {"mode", "tuning.", nullptr};

// Built on first use: the recording format's table is another file's
// static, ready only once start-up is over.
BlockDriver *strong_driver()
{
    static BlockDriver drv = [] {
        BlockDriver d = bdrv_test_recfmt;
        d.format_name = "test-strong";
        d.strong_runtime_opts = strong_opts;
        return d;
    }();
    return &drv;
}

// The "json:" name of BS as a dictionary, or null when it is none.
ZDict *json_name(BlockDriverState *bs)
{
    const char *text;
    if (!strstart(bs->filename, "json:", &text)) {
        return nullptr;
    }
    return zobject_to(ZDict, zobject_from_json(text, &error_abort));
}

TEST_F(BdrvNames, RefreshedNameIsTheFilesUnlessTheNodeNeedsItsOptions)
{
    BlockDriverState *fmt = test_node_new(strong_driver(), "fmt");
    BlockDriverState *file = test_node_new(&bdrv_test_sized, "file");
    pstrcpy(file->exact_filename, sizeof(file->exact_filename), "/srv/a.img");
    test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);

    bdrv_refresh_filename(fmt);
    EXPECT_STREQ(fmt->filename, "/srv/a.img");
    EXPECT_STREQ(fmt->exact_filename, "/srv/a.img");
    EXPECT_STREQ(file->filename, "/srv/a.img");

    // A strong option makes the name the options themselves.
    fmt->options = zdict_new();
    zdict_put_str(fmt->options, "mode", "fast");
    zdict_put_str(fmt->options, "tuning.depth", "3");
    zdict_put_str(fmt->options, "weak", "x");
    bdrv_refresh_filename(fmt);
    EXPECT_STREQ(fmt->exact_filename, "");
    ZDict *d = json_name(fmt);
    ASSERT_NE(d, nullptr) << fmt->filename;
    EXPECT_STREQ(zdict_get_try_str(d, "driver"), "test-strong");
    EXPECT_STREQ(zdict_get_try_str(d, "mode"), "fast");
    EXPECT_STREQ(zdict_get_try_str(d, "tuning.depth"), "3");
    EXPECT_FALSE(zdict_haskey(d, "weak"));
    ZDict *file_opts = zdict_get_zdict(d, "file");
    ASSERT_NE(file_opts, nullptr);
    EXPECT_STREQ(zdict_get_try_str(file_opts, "driver"), "test-sized");
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(d), ZOBJECT(fmt->full_open_options)));
    zobject_unref(d);

    // So does a backing name the backing node does not have.
    zdict_del(fmt->options, "mode");
    zdict_del(fmt->options, "tuning.depth");
    pstrcpy(fmt->auto_backing_file, sizeof(fmt->auto_backing_file), "elsewhere.img");
    bdrv_refresh_filename(fmt);
    d = json_name(fmt);
    ASSERT_NE(d, nullptr) << fmt->filename;
    EXPECT_EQ(zobject_type(zdict_get(d, "backing")), ZTYPE_ZNULL);
    EXPECT_NE(zdict_get_zdict(d, "file"), nullptr);
    zobject_unref(d);

    // Too long for the field: cut, and the end says so.
    fmt->auto_backing_file[0] = '\0';
    zdict_put_str(fmt->options, "mode", std::string(300, 'm').c_str());
    bdrv_refresh_filename(fmt);
    EXPECT_EQ(strlen(fmt->filename), 259u);
    EXPECT_STREQ(fmt->filename + 256, "...");
    EXPECT_TRUE(strstart(fmt->filename, "json:", nullptr));

    bdrv_unref(fmt);
    bdrv_unref(file);
}

} // namespace

namespace
{

TEST_F(BdrvNames, BackingLinkIsRewrittenOnlyWithNamesThatFit)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *leaf = test_node_new(&bdrv_test_leaf, "leaf");
    take_log();
    EXPECT_EQ(bdrv_change_backing_file(fmt, "base.img", "raw", true), 0);
    EXPECT_STREQ(fmt->backing_file, "base.img");
    EXPECT_STREQ(fmt->auto_backing_file, "base.img");
    EXPECT_STREQ(fmt->backing_format, "raw");
    EXPECT_EQ(take_log(), std::vector<std::string>{"change_backing:fmt:base.img:raw"});

    struct Row {
        BlockDriverState *bs;
        const char *file;
        const char *fmt;
        bool require;
        int ret;
    } rows[] = {
        {fmt, nullptr, "raw", false, -EINVAL},
        {fmt, "b.img", nullptr, true, -EINVAL},
        {leaf, "b.img", "raw", false, -ENOTSUP},
        {fmt, "b.img", "a-format-name-too-long", false, -ENAMETOOLONG},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(bdrv_change_backing_file(r.bs, r.file, r.fmt, r.require), r.ret)
            << (r.file ? r.file : "(null)");
    }
    // 260 bytes with the terminator fit; one more would be recorded cut.
    std::string longest(259, 'n');
    EXPECT_EQ(bdrv_change_backing_file(fmt, longest.c_str(), nullptr, false), 0);
    EXPECT_EQ(bdrv_change_backing_file(fmt, (longest + "x").c_str(), nullptr, false),
              -ENAMETOOLONG);
    EXPECT_EQ(fmt->backing_file, longest);
    EXPECT_EQ(take_log().size(), 1u);

    EXPECT_EQ(bdrv_change_backing_file(fmt, nullptr, nullptr, false), 0);
    EXPECT_STREQ(fmt->backing_file, "");
    EXPECT_STREQ(fmt->backing_format, "");

    bdrv_unref(fmt);
    bdrv_unref(leaf);
}

TEST_F(BdrvNames, NextInTheBackingChainSkipsFilters)
{
    BlockDriverState *filter = test_node_new(&bdrv_test_recfilter, "filter");
    BlockDriverState *top = test_node_new(&bdrv_test_recfmt, "top");
    BlockDriverState *base_filter = test_node_new(&bdrv_test_recfilter, "base-filter");
    BlockDriverState *base = test_node_new(&bdrv_test_leaf, "base");
    test_attach(filter, top, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    test_attach(base_filter, base, "file", BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, &error_abort);
    test_attach(top, base_filter, "backing", BDRV_CHILD_COW, &error_abort);
    EXPECT_EQ(bdrv_backing_chain_next(filter), base);
    EXPECT_EQ(bdrv_backing_chain_next(top), base);
    EXPECT_EQ(bdrv_backing_chain_next(base), nullptr);
    for (BlockDriverState *bs : {filter, top, base_filter, base}) {
        bdrv_unref(bs);
    }
}

} // namespace
