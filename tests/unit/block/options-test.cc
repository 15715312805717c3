// Node options and open flags: the flag options both ways, the mode
// parsers, detect-zeroes, inheritance by role, the flags a driver sees,
// and the fall-back to read-only.
#include "block-test.h"
#include "block/block-options.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace
{

// Calls the option and flag helpers directly and compares the flag words, dictionaries and error
// texts they leave behind; only the last test builds a node. Options come in two shapes: a
// ZuvoOpts list, from which the parsing helpers take what they use, and a ZDict, which the
// inheritance and flag-to-option helpers fill. Flag words often start with bits that the call has
// to clear, so a helper that merely adds bits is caught. The tests release their lists,
// dictionaries and node by hand, and since the checks are non-fatal, a failed one still reaches
// the release.
class BdrvOptions : public BlockTest
{
  protected:
    // The caller owns the returned list and has to pass it to zuvo_opts_del. A name or value that
    // cannot be set aborts the test program through error_abort, so a test cannot go on with half
    // of its options.
    static ZuvoOpts *opts_of(std::initializer_list<std::pair<const char *, const char *>> kv)
    {
        ZuvoOpts *opts = zuvo_opts_create_private(&bdrv_runtime_opts);
        for (const auto &[k, v] : kv) {
            zuvo_opt_set(opts, k, v, &error_abort);
        }
        return opts;
    }
    static std::string str(ZDict *d, const char *key)
    {
        const char *s = zdict_get_try_str(d, key);
        return s ? s : "<none>";
    }
};

TEST_F(BdrvOptions, FlagOptionsTranslateBothWays)
{
    int flags = BDRV_OPEN_NO_CACHE | BDRV_OPEN_NO_FLUSH | BDRV_OPEN_READ_WRITE |
                BDRV_OPEN_AUTO_READ_ONLY | BDRV_OPEN_INACTIVE | BDRV_OPEN_UNMAP;
    // Only cache.direct=on has a flag to set again after the clearing. The no-flush and
    // auto-read-only flags stay cleared because their options are absent, and read-only=on keeps
    // the read-write flag off. The unmap flag lies outside the mask and passes through.
    ZuvoOpts *opts = opts_of({{"read-only", "on"}, {"cache.direct", "on"}});
    update_flags_from_options(&flags, opts);
    // Mask 0x20222 cleared first; the inactive flag is never cleared here.
    EXPECT_EQ(flags, BDRV_OPEN_NO_CACHE | BDRV_OPEN_INACTIVE | BDRV_OPEN_UNMAP);
    // Translating an option also takes it out of the list.
    EXPECT_EQ(zuvo_opt_get(opts, "read-only"), nullptr);
    zuvo_opts_del(opts);

    // Starting from no flags, the read-write flag in the result comes from the absent read-only
    // option, which counts as off. The active option is inverted: off sets the inactive flag.
    opts = opts_of({{"active", "off"}, {"auto-read-only", "on"}, {"cache.no-flush", "on"}});
    flags = 0;
    update_flags_from_options(&flags, opts);
    EXPECT_EQ(flags, BDRV_OPEN_INACTIVE | BDRV_OPEN_AUTO_READ_ONLY | BDRV_OPEN_NO_FLUSH |
                         BDRV_OPEN_READ_WRITE);
    zuvo_opts_del(opts);

    ZDict *options = zdict_new();
    zdict_put_str(options, "read-only", "off");
    // Flags only fill in keys that are absent. Without the read-write flag the call would put
    // read-only=on, but the "off" already there stays. The defaults given to the lookups below are
    // the opposite of the expected values, so a key that was not written fails the check.
    update_options_from_flags(options, BDRV_OPEN_NO_CACHE);
    EXPECT_EQ(str(options, "read-only"), "off");
    EXPECT_TRUE(zdict_get_try_bool(options, "cache.direct", false));
    EXPECT_FALSE(zdict_get_try_bool(options, "cache.no-flush", true));
    EXPECT_FALSE(zdict_get_try_bool(options, "auto-read-only", true));
    zobject_unref(options);
}

TEST_F(BdrvOptions, ModeParsers)
{
    struct CacheRow {
        const char *mode;
        int ret;
        // The cache flags expected afterwards, without the unmap flag that the loop adds to each
        // row.
        int flags;
        bool writethrough;
    } cache_rows[] = {
        {"none", 0, BDRV_OPEN_NO_CACHE, false},
        {"off", 0, BDRV_OPEN_NO_CACHE, false},
        {"directsync", 0, BDRV_OPEN_NO_CACHE, true},
        {"writeback", 0, 0, false},
        {"unsafe", 0, BDRV_OPEN_NO_FLUSH, false},
        {"writethrough", 0, 0, true},
        // Unknown: both flags cleared, writethrough untouched.
        {"sometimes", -1, 0, true},
    };
    for (const CacheRow &r : cache_rows) {
        // Both cache flags start set, so a mode has to clear what it does not want: "writeback"
        // goes from no-flush, no-cache and unmap to unmap alone. The unmap flag shows that
        // unrelated bits survive.
        int flags = BDRV_OPEN_NO_FLUSH | BDRV_OPEN_NO_CACHE | BDRV_OPEN_UNMAP;
        bool writethrough = true;
        EXPECT_EQ(bdrv_parse_cache_mode(r.mode, &flags, &writethrough), r.ret) << r.mode;
        EXPECT_EQ(flags, r.flags | BDRV_OPEN_UNMAP) << r.mode;
        EXPECT_EQ(writethrough, r.writethrough) << r.mode;
    }

    struct DiscardRow {
        const char *mode;
        int ret;
        int flags;
    } discard_rows[] = {
        {"off", 0, 0},
        {"ignore", 0, 0},
        {"on", 0, BDRV_OPEN_UNMAP},
        {"unmap", 0, BDRV_OPEN_UNMAP},
        {"trim", -1, 0},
    };
    for (const DiscardRow &r : discard_rows) {
        // Starting with the flag set shows that "off" clears it, and that the refused "trim" does
        // too although it returns -1.
        int flags = BDRV_OPEN_UNMAP;
        EXPECT_EQ(bdrv_parse_discard_flags(r.mode, &flags), r.ret) << r.mode;
        EXPECT_EQ(flags, r.flags) << r.mode;
    }

    // "threads" is accepted without clearing a native flag that is already set, and a refused mode
    // leaves the flags as they were.
    int flags = BDRV_OPEN_NATIVE_AIO;
    EXPECT_EQ(bdrv_parse_aio("threads", &flags), 0);
    EXPECT_EQ(flags, BDRV_OPEN_NATIVE_AIO);
    EXPECT_EQ(bdrv_parse_aio("io_uring", &flags), -1);
    EXPECT_EQ(flags, BDRV_OPEN_NATIVE_AIO);
    flags = 0;
    EXPECT_EQ(bdrv_parse_aio("native", &flags), 0);
    EXPECT_EQ(flags, BDRV_OPEN_NATIVE_AIO);
}

TEST_F(BdrvOptions, DetectZeroesNeedsUnmapForUnmap)
{
    struct Row {
        const char *value;
        int flags;
        // The value returned even when an error is set: unmap without the discard flag still
        // returns UNMAP, an unknown word returns OFF. The result alone therefore does not tell
        // success from failure.
        BlockdevDetectZeroesOptions result;
        const char *msg;
    } rows[] = {
        {nullptr, 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, ""},
        {"on", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_ON, ""},
        {"unmap", BDRV_OPEN_UNMAP, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, ""},
        {"unmap", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP,
         "setting detect-zeroes to unmap is not allowed without setting discard operation to "
         "unmap"},
        {"sometimes", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, "invalid parameter value: sometimes"},
    };
    for (const Row &r : rows) {
        ZuvoOpts *opts = r.value ? opts_of({{"detect-zeroes", r.value}}) : opts_of({});
        Error *err = nullptr;
        EXPECT_EQ(bdrv_parse_detect_zeroes(opts, r.flags, &err), r.result);
        EXPECT_EQ(take_error(err), r.msg) << (r.value ? r.value : "absent");
        // The option is taken out of the list on the failing rows as well.
        EXPECT_EQ(zuvo_opt_get(opts, "detect-zeroes"), nullptr);
        zuvo_opts_del(opts);
    }
}

TEST_F(BdrvOptions, ChildrenInheritByRole)
{
    ZDict *parent = zdict_new();
    zdict_put_str(parent, "read-only", "on");
    zdict_put_str(parent, "cache.direct", "on");
    zdict_put_str(parent, "force-share", "on");
    const int parent_flags = BDRV_OPEN_TEMPORARY | BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING |
                             BDRV_OPEN_COPY_ON_READ | BDRV_OPEN_NO_IO;

    // A format's image child: opened as a protocol, reads the format's
    // options, discards through.
    ZDict *file = zdict_new();
    // Shared by the calls below without a reset. The exact comparison after the second call shows
    // that the helper assigns the word, since the protocol and temporary flags of the first are
    // gone.
    int flags = 0;
    bdrv_inherited_options(BDRV_CHILD_IMAGE, true, &flags, file, parent_flags, parent);
    EXPECT_EQ(flags, BDRV_OPEN_PROTOCOL | BDRV_OPEN_TEMPORARY);
    EXPECT_EQ(str(file, "read-only"), "on");
    EXPECT_EQ(str(file, "cache.direct"), "on");
    EXPECT_EQ(str(file, "force-share"), "on");
    EXPECT_EQ(str(file, "discard"), "unmap");

    // Its backing child: probed like the parent, read-only by default,
    // never temporary.
    ZDict *backing = zdict_new();
    ZDict *writable_parent = zdict_new();
    // The parent dictionary is empty here, so the values found in the child come from the role's
    // defaults and not from inheritance.
    bdrv_inherited_options(BDRV_CHILD_COW, true, &flags, backing, parent_flags, writable_parent);
    EXPECT_EQ(flags, BDRV_OPEN_NO_IO);
    EXPECT_EQ(str(backing, "read-only"), "on");
    EXPECT_EQ(str(backing, "auto-read-only"), "off");
    EXPECT_EQ(str(backing, "discard"), "unmap");

    // An explicit read-only=off for the backing file wins.
    ZDict *explicit_rw = zdict_new();
    zdict_put_str(explicit_rw, "read-only", "off");
    // Both the parent and the role's default would say read-only=on, yet a key already in the
    // child's dictionary is kept. The parent's protocol flag carries over to this role.
    bdrv_inherited_options(BDRV_CHILD_COW, true, &flags, explicit_rw,
                           parent_flags | BDRV_OPEN_PROTOCOL, parent);
    EXPECT_EQ(str(explicit_rw, "read-only"), "off");
    EXPECT_TRUE(flags & BDRV_OPEN_PROTOCOL);

    // The data-only child of a non-format parent is probed.
    ZDict *data = zdict_new();
    bdrv_inherited_options(BDRV_CHILD_DATA, false, &flags, data, parent_flags | BDRV_OPEN_PROTOCOL,
                           parent);
    EXPECT_FALSE(flags & BDRV_OPEN_PROTOCOL);
    EXPECT_FALSE(flags & (BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING | BDRV_OPEN_COPY_ON_READ));

    for (ZDict *d : {parent, file, backing, writable_parent, explicit_rw, data}) {
        zobject_unref(d);
    }
    // The snapshot, no-backing and protocol flags are stripped from what a driver gets. No node is
    // needed for this.
    EXPECT_EQ(bdrv_open_flags(nullptr, BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING |
                                           BDRV_OPEN_PROTOCOL | BDRV_OPEN_READ_WRITE),
              BDRV_OPEN_READ_WRITE);
}

TEST_F(BdrvOptions, AutoReadOnlyFallsBackUnlessReadsCopyUp)
{
    BlockDriverState *bs =
        test_node_new(&bdrv_test_leaf, "ro", BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY);
    Error *err = nullptr;
    // With copy-on-read active a read may write to the image, so falling back is refused even
    // though the node allows it. A null message selects the default text, and the node stays
    // writable after the refusal.
    bs->copy_on_read = 1;
    EXPECT_EQ(bdrv_apply_auto_read_only(bs, nullptr, &err), -EACCES);
    EXPECT_EQ(take_error(err), "Image is read-only");
    EXPECT_TRUE(bdrv_is_writable(bs));
    bs->copy_on_read = 0;
    EXPECT_EQ(bdrv_apply_auto_read_only(bs, nullptr, &err), 0);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    // The node is already read-only, so the call succeeds at once and the message goes unused.
    EXPECT_EQ(bdrv_apply_auto_read_only(bs, "never asked", &err), 0);

    // Makes the node writable again and drops the auto-read-only flag, so the refusal now comes
    // from the missing permission to fall back and carries the caller's message.
    bs->open_flags = BDRV_OPEN_READ_WRITE;
    EXPECT_EQ(bdrv_apply_auto_read_only(bs, "Cannot write 'x'", &err), -EACCES);
    EXPECT_EQ(take_error(err), "Cannot write 'x'");
    // Writable and read-only are not opposites: an inactive node opened read-write is neither.
    bs->open_flags |= BDRV_OPEN_INACTIVE;
    EXPECT_FALSE(bdrv_is_writable(bs));
    EXPECT_FALSE(bdrv_is_read_only(bs));
    bdrv_unref(bs);
}

} // namespace
