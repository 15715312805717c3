// Dotted-key dictionaries: flatten, crumple and their round trip, splitting
// numbered elements, counting, joining, renaming and defaults.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "block/zdict.h"
#include "json-test-util.h"
#include "util/error.h"
#include "zobject/json-parser.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"

namespace {

ZDict *dict(const char *json)
{
    return zobject_to(ZDict, zobject_from_json(json, &error_abort));
}

std::string crumple_text(const char *json)
{
    ZDict *src = dict(json);
    ZDict *copy = zdict_clone_shallow(src);
    std::string before = zdescribe(ZOBJECT(src));
    Error *err = nullptr;
    ZObject *out = zdict_crumple(src, &err);
    EXPECT_EQ(zdescribe(ZOBJECT(src)), before) << "source changed";
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(src), ZOBJECT(copy)));
    std::string r = out ? zdescribe(out) : std::string("E:") + error_get_pretty(err);
    error_free(err);
    zobject_unref(out);
    zobject_unref(src);
    zobject_unref(copy);
    return r;
}

} // namespace

TEST(BlockZDictTest, Flatten)
{
    ZDict *d = dict("{'a': {'b': 1, 'c': ['x', {'d': 2}]}, 'e': {}, 'f': [], 'g': [[3]]}");
    zdict_flatten(d);
    EXPECT_EQ(zdescribe(ZOBJECT(d)), "{a.b=i:1,a.c.0=s:x,a.c.1.d=i:2,e={},f=[],g.0.0=i:3}");
    zobject_unref(d);
}

TEST(BlockZDictTest, Crumple)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        { "{'foo.0.bar': 'one', 'foo.0.wizz': '1', 'foo.1.bar': 'two', 'foo.1.wizz': '2'}",
          "{foo=[{bar=s:one,wizz=s:1},{bar=s:two,wizz=s:2}]}" },
        { "{'a..b': 1}", "{a.b=i:1}" },
        { "{'a..b.c': 1, 'a...d': 2}", "{a.={d=i:2},a.b={c=i:1}}" },
        { "{'0': 'x', '1': 'y'}", "[s:x,s:y]" },
        { "{}", "{}" },
        { "{'e': {}, 'l': [], 'x.y': null}", "{e={},l=[],x={y=null}}" },
        { "{'a': 1, 'a.b': 2}", "E:Cannot mix scalar and non-scalar keys" },
        { "{'a.b': 2, 'a': 1}", "E:Cannot mix scalar and non-scalar keys" },
        // A dictionary value is never filled with dotted keys: the caller's
        // tree stays unchanged.
        { "{'a': {}, 'a.b': 2}", "E:Cannot mix scalar and non-scalar keys" },
        { "{'0': 'x', 'a': 'y'}", "E:Cannot mix list and non-list keys" },
        { "{'0': 'x', '2': 'y'}",
          "E:List indices are not contiguous, saw 2 elements but 2 largest index" },
        { "{'00': 'x'}", "E:Missing list index 0" },
        { "{'+1': 'x', '0': 'y'}", "E:Missing list index 1" },
        { "{'a': {'b': 1}}", "E:Value a is not flat" },
        { "{'a': [1]}", "E:Value a is not flat" },
        { "{'x.0': 1, 'x.a': 2}", "E:Cannot mix list and non-list keys" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(crumple_text(c.in), c.out) << c.in;
    }
}

TEST(BlockZDictTest, FlattenCrumpleRoundTrip)
{
    const char *trees[] = {
        "{'driver': 'qcow2', 'file': {'driver': 'file', 'filename': 'x.img'}, 'n': 5}",
        "{'a': [1, {'b': [true, 'c']}, [2, 3]], 'e': {}, 'l': [], 'z': null}",
        "{'list': [[[[0]]]], 'k': {'j': {'i': {'h': 'deep'}}}}",
    };
    for (const char *t : trees) {
        ZDict *orig = dict(t);
        ZDict *flat = zdict_clone_shallow(orig);
        zdict_flatten(flat);
        for (const ZDictEntry *e = zdict_first(flat); e; e = zdict_next(flat, e)) {
            ZDict *dv = zobject_to(ZDict, zdict_entry_value(e));
            ZList *lv = zobject_to(ZList, zdict_entry_value(e));
            EXPECT_FALSE((dv && zdict_size(dv)) || (lv && !zlist_empty(lv))) << t;
        }
        ZObject *back = zdict_crumple(flat, &error_abort);
        EXPECT_TRUE(zobject_is_equal(back, ZOBJECT(orig))) << t << " -> " << zdescribe(back);
        zobject_unref(back);
        zobject_unref(flat);
        zobject_unref(orig);
    }
}

TEST(BlockZDictTest, ArraySplit)
{
    ZDict *src = dict("{'0': 'x', '1.a': 'y', '1.b': 'z', '3': 'w'}");
    ZList *list = nullptr;
    zdict_array_split(src, &list);
    EXPECT_EQ(zdescribe(ZOBJECT(list)), "[s:x,{a=s:y,b=s:z}]");
    EXPECT_EQ(zdescribe(ZOBJECT(src)), "{3=s:w}");
    zobject_unref(list);
    zobject_unref(src);

    // Both forms of one element stop the split there.
    src = dict("{'0': 'x', '0.a': 'y'}");
    zdict_array_split(src, &list);
    EXPECT_TRUE(zlist_empty(list));
    EXPECT_EQ(zdict_size(src), 2u);
    zobject_unref(list);
    zobject_unref(src);
}

TEST(BlockZDictTest, ArrayEntriesAndCounting)
{
    struct {
        const char *in;
        const char *prefix;
        int result;
    } cases[] = {
        { "{'p.0': 'x', 'p.1.a': 'y', 'q': 'z'}", "p.", 2 },
        { "{'p.0': 'x', 'p.1.a': 'y', 'q': 'z', 'p.x': 1}", "p.", -EINVAL },
        { "{'p.0': 'x', 'p.0.a': 'y'}", "p.", -EINVAL },
        { "{'p.1': 'x'}", "p.", -EINVAL },
        { "{'q': 1}", "p.", 0 },
        { "{'0': 1, '1.a': 2, '1.b': 3}", "", 2 },
    };
    for (auto &c : cases) {
        ZDict *d = dict(c.in);
        EXPECT_EQ(zdict_array_entries(d, c.prefix), c.result) << c.in;
        zobject_unref(d);
    }

    ZDict *d = dict("{'ab': 1, 'abc': 2, 'b': 3, 'a': 4}");
    EXPECT_EQ(zdict_count_prefixed_entries(d, "ab"), 2);
    EXPECT_EQ(zdict_count_prefixed_entries(d, ""), 4);
    EXPECT_EQ(zdict_count_prefixed_entries(d, "x"), 0);

    ZDict *sub = nullptr;
    zdict_extract_subzdict(d, &sub, "ab");
    EXPECT_EQ(zdescribe(ZOBJECT(sub)), "{=i:1,c=i:2}");
    EXPECT_EQ(zdescribe(ZOBJECT(d)), "{a=i:4,b=i:3}");
    zdict_extract_subzdict(d, nullptr, "a");
    EXPECT_EQ(zdescribe(ZOBJECT(d)), "{b=i:3}");
    zobject_unref(sub);
    zobject_unref(d);
}

TEST(BlockZDictTest, JoinRenameDefaults)
{
    ZDict *dest = dict("{'a': 1, 'b': 2}");
    ZDict *src = dict("{'b': 20, 'c': 30}");
    zdict_join(dest, src, false);
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{a=i:1,b=i:2,c=i:30}");
    EXPECT_EQ(zdescribe(ZOBJECT(src)), "{b=i:20}");
    zdict_join(dest, src, true);
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{a=i:1,b=i:20,c=i:30}");
    EXPECT_EQ(zdict_size(src), 0u);
    zobject_unref(src);

    static const ZDictRenames renames[] = { { "a", "x" }, { "b", "c" }, { nullptr, nullptr } };
    Error *err = nullptr;
    EXPECT_FALSE(zdict_rename_keys(dest, renames, &err));
    EXPECT_STREQ(error_get_pretty(err), "'c' and its alias 'b' can't be used at the same time");
    error_free(err);
    // The earlier rename stays done.
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{b=i:20,c=i:30,x=i:1}");
    static const ZDictRenames ok[] = { { "b", "y" }, { "missing", "m" }, { nullptr, nullptr } };
    EXPECT_TRUE(zdict_rename_keys(dest, ok, &error_abort));
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{c=i:30,x=i:1,y=i:20}");

    ZDict *defaults = dict("{'c': 1, 'd': 2}");
    zdict_copy_default(dest, defaults, "c");
    zdict_copy_default(dest, defaults, "d");
    zdict_copy_default(dest, defaults, "e");
    zdict_set_default_str(dest, "x", "no");
    zdict_set_default_str(dest, "s", "yes");
    EXPECT_EQ(zdescribe(ZOBJECT(dest)), "{c=i:30,d=i:2,s=s:yes,x=i:1,y=i:20}");
    EXPECT_EQ(zdict_get(dest, "d"), zdict_get(defaults, "d"));   // shared node
    zobject_unref(defaults);
    zobject_unref(dest);
}
