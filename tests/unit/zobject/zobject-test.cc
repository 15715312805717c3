// Value tree: reference counting, numbers, equality, lists, dictionaries in
// hash order and literal trees.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

// Independent model of the bucket function, to check the iteration order.
unsigned bucket_of(const std::string &key)
{
    // The sum wraps at 32 bits and starts from the key's length. For "a" it is 0x238F13AF + 0x61 =
    // 0x238F1410. Only the low nine bits matter in the end: 16 * 107 + 57 = 1769, and 1769 % 512
    // puts the key in bucket 233.
    uint32_t v = (uint32_t)key.size() * 0x238F13AFu;
    for (size_t i = 0; i < key.size(); i++) {
        // The shifts run 0, 5, 10, 15, 20 and then wrap to 1 for the sixth byte. The cast to
        // unsigned char keeps bytes from 0x80 up from being sign-extended.
        v += (uint32_t)(unsigned char)key[i] << ((i * 5) % 24);
    }
    return (v * 0x41C64E6Bu + 0x3039u) % 512;
}

std::vector<std::string> keys_in_order(const ZDict *d)
{
    std::vector<std::string> out;
    for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
        out.push_back(zdict_entry_key(e));
    }
    return out;
}

// Takes over the caller's reference, so a freshly made number can be passed straight in. The text
// is copied before the C string is freed.
std::string num_text(ZNum *n)
{
    char *s = znum_to_string(n);
    std::string r(s);
    g_free(s);
    zobject_unref(n);
    return r;
}

} // namespace

TEST(ZNumTest, RangeChecksOfTheGetters)
{
    // Where a getter is expected to fail, the value beside the flag is a filler and is not
    // compared.
    struct Case {
        ZNum *n;
        bool int_ok;
        int64_t i;
        bool uint_ok;
        uint64_t u;
    } cases[] = {
        { znum_from_int(-1), true, -1, false, 0 },
        { znum_from_int(INT64_MIN), true, INT64_MIN, false, 0 },
        { znum_from_uint(INT64_MAX), true, INT64_MAX, true, INT64_MAX },
        { znum_from_uint((uint64_t)INT64_MAX + 1), false, 0, true, (uint64_t)INT64_MAX + 1 },
        { znum_from_uint(UINT64_MAX), false, 0, true, UINT64_MAX },
        { znum_from_double(1.0), false, 0, false, 0 },
    };
    for (auto &c : cases) {
        int64_t i = 0;
        uint64_t u = 0;
        // A number made from an unsigned value still reads as signed up to INT64_MAX, and one more
        // makes it fail. A double is refused by both getters even when it is whole, as 1.0 is.
        EXPECT_EQ(znum_get_try_int(c.n, &i), c.int_ok);
        if (c.int_ok) {
            EXPECT_EQ(i, c.i);
        }
        EXPECT_EQ(znum_get_try_uint(c.n, &u), c.uint_ok);
        if (c.uint_ok) {
            EXPECT_EQ(u, c.u);
        }
        zobject_unref(c.n);
    }
    ZNum *big = znum_from_uint(UINT64_MAX);
    // UINT64_MAX has no exact double, so the conversion rounds up to 2 to the power of 64, one
    // above it.
    EXPECT_EQ(znum_get_double(big), 18446744073709551616.0);
    zobject_unref(big);
}

TEST(ZNumTest, ToString)
{
    EXPECT_EQ(num_text(znum_from_double(0.1)), "0.10000000000000001");
    EXPECT_EQ(num_text(znum_from_uint(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(num_text(znum_from_int(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(num_text(znum_from_double(1.0)), "1");
}

TEST(ZNumDeathTest, UnrepresentableGetAborts)
{
    ZNum *n = znum_from_uint(UINT64_MAX);
    // The abort happens in a child process, so the number is still alive here and has to be
    // released below.
    EXPECT_DEATH(znum_get_int(n), "success");
    ZNum *m = znum_from_int(-1);
    EXPECT_DEATH(znum_get_uint(m), "success");
    zobject_unref(n);
    zobject_unref(m);
}

TEST(ZObjectTest, Equality)
{
    ZNum *i5 = znum_from_int(5), *u5 = znum_from_uint(5), *im1 = znum_from_int(-1);
    ZNum *umax = znum_from_uint(UINT64_MAX), *i1 = znum_from_int(1), *d1 = znum_from_double(1.0);
    ZNum *nan = znum_from_double(NAN);
    ZString *s1 = zstring_from_str("x"), *s2 = zstring_from_str("x");

    EXPECT_TRUE(zobject_is_equal(ZOBJECT(i5), ZOBJECT(u5)));
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(u5), ZOBJECT(i5)));
    // The two hold the same 64 bits, so comparing the stored bits without regard to sign would
    // wrongly call them equal.
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(im1), ZOBJECT(umax)));
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(umax), ZOBJECT(im1)));
    // An integer and a double differ even when their values agree, unlike the signed and unsigned
    // 5 above.
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(i1), ZOBJECT(d1)));
    // NaN is unequal even to the very same object, so equality can't take a shortcut on identical
    // pointers for numbers.
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(nan), ZOBJECT(nan)));
    EXPECT_TRUE(zobject_is_equal(nullptr, nullptr));
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(i5), nullptr));
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(i5), ZOBJECT(s1)));
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(s1), ZOBJECT(s2)));
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(&znull_), ZOBJECT(&znull_)));

    ZList *la = zlist_new(), *lb = zlist_new();
    zlist_append_int(la, 1);
    zlist_append_int(lb, 1);
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(la), ZOBJECT(lb)));
    zlist_append_int(lb, 2);
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(la), ZOBJECT(lb)));

    ZDict *da = zdict_new(), *db = zdict_new();
    zdict_put_int(da, "a", 1);
    zdict_put_int(db, "b", 1);
    EXPECT_FALSE(zobject_is_equal(ZOBJECT(da), ZOBJECT(db)));
    // The two dictionaries now get the same keys in opposite order, and "a" is signed in one and
    // unsigned in the other. Neither difference may count.
    zdict_put_int(da, "b", 1);
    zdict_put(db, "a", znum_from_uint(1));
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(da), ZOBJECT(db)));

    for (ZNum *n : { i5, u5, im1, umax, i1, d1, nan }) {
        zobject_unref(n);
    }
    zobject_unref(s1);
    zobject_unref(s2);
    zobject_unref(la);
    zobject_unref(lb);
    zobject_unref(da);
    zobject_unref(db);
}

TEST(ZObjectTest, CastsAndCounts)
{
    ZString *s = zstring_from_str("abc");
    ZObject *o = ZOBJECT(s);
    EXPECT_EQ(zobject_to(ZString, o), s);
    // A cast to the wrong type gives null instead of aborting, and a null object stays null.
    EXPECT_EQ(zobject_to(ZNum, o), nullptr);
    EXPECT_EQ(zobject_to(ZNum, (ZObject *)nullptr), nullptr);
    // The reference call returns its argument, so it can be used inside an expression. The count
    // is now 2, which the two unrefs below bring to zero.
    EXPECT_EQ(zobject_ref(s), s);
    EXPECT_EQ(s->base.refcnt, 2u);
    zobject_unref(s);
    zobject_unref(s);
    zobject_unref(nullptr);

    // The null value is one shared object, so its count is compared with what it was just before
    // and not with a fixed number.
    uint64_t before = znull_.base.refcnt;
    ZNull *n = znull();
    EXPECT_EQ(n, &znull_);
    EXPECT_EQ(znull_.base.refcnt, before + 1);
    znull_unref(n);
    EXPECT_EQ(znull_.base.refcnt, before);

    // The end index is exclusive: 1 to 4 of "hello" covers positions 1, 2 and 3.
    ZString *sub = zstring_from_substr("hello", 1, 4);
    EXPECT_STREQ(zstring_get_str(sub), "ell");
    zobject_unref(sub);
    GString *g = g_string_new("gs");
    // The GString passes to the new string, so it isn't freed separately.
    ZString *fg = zstring_from_gstring(g);
    EXPECT_STREQ(zstring_get_str(fg), "gs");
    zobject_unref(fg);
}

TEST(ZObjectDeathTest, Preconditions)
{
    EXPECT_DEATH(zstring_from_substr("abc", 2, 1), "start <= end");
    ZBool *b = zbool_from_bool(true);
    // The count is forced to zero to trigger the check, then set back to 1 so that the value can
    // be released normally at the end.
    b->base.refcnt = 0;
    EXPECT_DEATH(zobject_unref(b), "!obj \\|\\| obj->base.refcnt");
    b->base.refcnt = 1;
    EXPECT_DEATH(zobject_destroy(ZOBJECT(b)), "!obj->base.refcnt");
    zobject_unref(b);
    // With the count at zero the check on the count is met, which leaves the one on the type to
    // stop the call. The object is shared by the whole program, so its count must be put back
    // before other tests use it.
    znull_.base.refcnt = 0;
    EXPECT_DEATH(zobject_destroy(ZOBJECT(&znull_)), "ZTYPE_ZNULL < obj->base.type");
    znull_.base.refcnt = 1;
}

TEST(ZListTest, Basics)
{
    ZList *l = zlist_new();
    EXPECT_EQ(zlist_pop(l), nullptr);
    EXPECT_EQ(zlist_peek(l), nullptr);
    EXPECT_EQ(zlist_pop(nullptr), nullptr);
    EXPECT_EQ(zlist_size(l), 0u);
    EXPECT_TRUE(zlist_empty(l));

    zlist_append_int(l, 1);
    zlist_append_bool(l, true);
    zlist_append_str(l, "s");
    zlist_append_null(l);
    EXPECT_EQ(zlist_size(l), 4u);

    ZList *copy = zlist_copy(l);
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(l), ZOBJECT(copy)));
    // Copies share the value nodes.
    EXPECT_EQ(zlist_peek(copy), zlist_peek(l));
    EXPECT_EQ(zlist_peek(l)->base.refcnt, 2u);

    // Popping hands the list's reference to the caller, who must release it. The copy still holds
    // its own, so the number outlives this unref.
    ZObject *first = zlist_pop(l);
    EXPECT_EQ(znum_get_int(zobject_to(ZNum, first)), 1);
    zobject_unref(first);
    EXPECT_EQ(zobject_type(zlist_peek(l)), ZTYPE_ZBOOL);
    EXPECT_EQ(zlist_size(l), 3u);
    zobject_unref(l);
    zobject_unref(copy);
}

TEST(ZDictTest, IterationFollowsTheHashOrder)
{
    ZDict *d = zdict_new();
    EXPECT_EQ(zdict_first(d), nullptr);

    // Many keys, inserted in an order unrelated to their buckets, including
    // collisions (600 keys over 512 buckets).
    std::vector<std::string> keys;
    // 7919 and 600 share no factor, so the product modulo 600 hits each number from 0 to 599
    // exactly once. The first key is key481 and the last is key0.
    for (int i = 599; i >= 0; i--) {
        keys.push_back("key" + std::to_string(i * 7919 % 600));
    }
    for (auto &k : keys) {
        zdict_put_str(d, k.c_str(), k.c_str());
    }
    EXPECT_EQ(zdict_size(d), 600u);

    // Expected: ascending bucket, newest first within a bucket.
    std::vector<std::string> expected;
    for (unsigned b = 0; b < 512; b++) {
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            if (bucket_of(*it) == b) {
                expected.push_back(*it);
            }
        }
    }
    EXPECT_EQ(keys_in_order(d), expected);

    // A shallow clone reverses colliding keys.
    ZDict *c = zdict_clone_shallow(d);
    std::vector<std::string> want_clone;
    for (unsigned b = 0; b < 512; b++) {
        std::vector<std::string> bucket;
        // A clone that inserts entries in iteration order puts each one at the head of its bucket.
        // A chain k3, k2, k1 therefore becomes k1, k2, k3, which inserting at the front
        // reproduces.
        for (auto &k : expected) {
            if (bucket_of(k) == b) {
                bucket.insert(bucket.begin(), k);
            }
        }
        want_clone.insert(want_clone.end(), bucket.begin(), bucket.end());
    }
    EXPECT_EQ(keys_in_order(c), want_clone);
    EXPECT_TRUE(zobject_is_equal(ZOBJECT(c), ZOBJECT(d)));

    // Deleting the current entry once the successor is fetched.
    const ZDictEntry *e = zdict_first(c);
    while (e) {
        const ZDictEntry *next = zdict_next(c, e);
        zdict_del(c, zdict_entry_key(e));
        e = next;
    }
    EXPECT_EQ(zdict_size(c), 0u);
    EXPECT_EQ(zdict_first(c), nullptr);
    zobject_unref(c);
    zobject_unref(d);
}

TEST(ZDictTest, PutReplacesInPlace)
{
    ZDict *d = zdict_new();
    zdict_put_int(d, "a", 1);
    zdict_put_int(d, "b", 2);
    zdict_put_int(d, "c", 3);
    // The order is recorded first because replacing a value must leave its key where it is,
    // although a new key would go to the head of its bucket.
    auto order = keys_in_order(d);

    ZString *old = zstring_from_str("old");
    // The dictionary gets a reference of its own while the test keeps one, so the count can still
    // be read after the value has been replaced.
    zdict_put(d, "b", zobject_ref(old));
    EXPECT_EQ(old->base.refcnt, 2u);
    zdict_put_int(d, "b", 20);
    EXPECT_EQ(old->base.refcnt, 1u);       // released exactly once
    zobject_unref(old);
    EXPECT_EQ(zdict_size(d), 3u);
    EXPECT_EQ(keys_in_order(d), order);
    EXPECT_EQ(zdict_get_int(d, "b"), 20);

    EXPECT_EQ(zdict_get(d, "missing"), nullptr);
    // Deleting a key that isn't there must change nothing.
    zdict_del(d, "missing");
    EXPECT_EQ(zdict_size(d), 3u);
    zdict_del(d, "a");
    EXPECT_FALSE(zdict_haskey(d, "a"));
    EXPECT_EQ(zdict_size(d), 2u);
    zobject_unref(d);
}

TEST(ZDictTest, TypedGetters)
{
    ZDict *d = zdict_new();
    zdict_put(d, "big", znum_from_uint((uint64_t)INT64_MAX + 1));
    zdict_put(d, "dbl", znum_from_double(2.5));
    zdict_put_str(d, "str", "text");
    zdict_put_int(d, "int", -7);
    zdict_put_bool(d, "bool", true);
    zdict_put_null(d, "null");
    zdict_put(d, "list", zlist_new());
    zdict_put(d, "dict", zdict_new());

    // The default comes back alike for a number above INT64_MAX, a double, a string and a missing
    // key. Only "int" gives its stored value.
    EXPECT_EQ(zdict_get_try_int(d, "big", 42), 42);
    EXPECT_EQ(zdict_get_try_int(d, "dbl", 42), 42);
    EXPECT_EQ(zdict_get_try_int(d, "str", 42), 42);
    EXPECT_EQ(zdict_get_try_int(d, "missing", 42), 42);
    EXPECT_EQ(zdict_get_try_int(d, "int", 42), -7);
    EXPECT_EQ(zdict_get_uint(d, "big"), (uint64_t)INT64_MAX + 1);
    // Unlike the integer getters, this one converts, so a signed -7 reads as -7.0.
    EXPECT_EQ(zdict_get_double(d, "int"), -7.0);
    EXPECT_EQ(zdict_get_double(d, "dbl"), 2.5);
    EXPECT_TRUE(zdict_get_bool(d, "bool"));
    EXPECT_FALSE(zdict_get_try_bool(d, "str", false));
    EXPECT_TRUE(zdict_get_try_bool(d, "bool", false));
    EXPECT_STREQ(zdict_get_str(d, "str"), "text");
    EXPECT_EQ(zdict_get_try_str(d, "int"), nullptr);
    EXPECT_NE(zdict_get_zlist(d, "list"), nullptr);
    // Asking for the wrong container type gives null, just as a missing key does.
    EXPECT_EQ(zdict_get_zlist(d, "dict"), nullptr);
    EXPECT_NE(zdict_get_zdict(d, "dict"), nullptr);
    EXPECT_EQ(zdict_get_zdict(d, "missing"), nullptr);
    EXPECT_EQ(zobject_type(zdict_get(d, "null")), ZTYPE_ZNULL);
    zobject_unref(d);
}

TEST(ZLitTest, CompareAndBuild)
{
    static const ZLitObject one_two[] = { ZLIT_ZNUM(1), ZLIT_ZNUM(2), ZLIT_END };
    static const ZLitObject lit_list = ZLIT_ZLIST(one_two);
    // Literal arrays carry no length: a list stops at ZLIT_END and a dictionary at the entry with
    // a null key, so both ends are required.
    static const ZLitDictEntry entries[] = {
        { "n", ZLIT_ZNUM(-3) },
        { "s", ZLIT_ZSTR("str") },
        { "b", ZLIT_ZBOOL(true) },
        { "z", ZLIT_ZNULL },
        { "l", ZLIT_ZLIST(one_two) },
        { nullptr, ZLIT_END },
    };
    static const ZLitObject lit_dict = ZLIT_ZDICT(entries);

    ZList *l12 = zlist_new(), *l123 = zlist_new();
    zlist_append_int(l12, 1);
    zlist_append_int(l12, 2);
    zlist_append_int(l123, 1);
    zlist_append_int(l123, 2);
    zlist_append_int(l123, 3);
    EXPECT_TRUE(zlit_equal_zobject(&lit_list, ZOBJECT(l12)));
    // The list begins with the same 1 and 2, so the comparison must also notice the element left
    // over after the literal ends.
    EXPECT_FALSE(zlit_equal_zobject(&lit_list, ZOBJECT(l123)));
    EXPECT_FALSE(zlit_equal_zobject(&lit_list, nullptr));

    ZObject *built = zobject_from_zlit(&lit_dict);
    EXPECT_TRUE(zlit_equal_zobject(&lit_dict, built));
    ZDict *d = zobject_to(ZDict, built);
    EXPECT_EQ(zdict_size(d), 5u);
    EXPECT_EQ(zdict_get_int(d, "n"), -3);
    // An added member must break the match even though the five described by the literal are still
    // there and equal.
    zdict_put_int(d, "extra", 1);
    EXPECT_FALSE(zlit_equal_zobject(&lit_dict, built));
    zdict_del(d, "extra");
    // This replaces -3 with 3, so the size is five again and only the sign of one value differs.
    zdict_put(d, "n", znum_from_uint(3));
    EXPECT_FALSE(zlit_equal_zobject(&lit_dict, built));

    zobject_unref(built);
    zobject_unref(l12);
    zobject_unref(l123);
}
