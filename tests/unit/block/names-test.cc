// File names: absolute names, combining a base with a relative name, the
// backing name of a new image, and the directory of a node.
#include "block-test.h"
#include "block/block-names.h"
#include "util/cutils.h"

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
