// JSON writer: escapes, both layouts, number formats (non-finite numbers as
// null), unbalanced use, and the output checked by an independent parser.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "comma-locale.h"
#include "util/error.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

namespace {

// Checks JSON text in three ways: against exact strings, by feeding two writers the same content
// through different calls, and by reading the output back with Python and with the project's own
// parser. The small helpers build a value or document, serialize it and pass the finished GString
// to take, which copies the bytes and frees it. Tests that drive a writer directly must close each
// container they open, with the matching call, before they ask for the text. The writer is then
// released by json_writer_free, or by json_writer_get_and_free, which also yields the text.
std::string take(GString *g)
{
    std::string s(g->str, g->len);
    g_string_free(g, true);
    return s;
}

// The input is a C string, so it ends at the first zero byte. The GString is separate from the
// ZString, and both are released before the copy is returned.
std::string str_json(const char *s)
{
    ZString *zs = zstring_from_str(s);
    std::string out = take(zobject_to_json(ZOBJECT(zs)));
    zobject_unref(zs);
    return out;
}

std::string double_json(double d)
{
    ZNum *n = znum_from_double(d);
    std::string out = take(zobject_to_json(ZOBJECT(n)));
    zobject_unref(n);
    return out;
}

// {a: [1, 2], b: "x"} written member by member, a first.
std::string sample(bool pretty)
{
    JSONWriter *w = json_writer_new(pretty);
    json_writer_start_object(w, nullptr);
    json_writer_start_array(w, "a");
    // A name given inside an array is dropped: the layouts expected below show 1 with nothing
    // before it.
    json_writer_int64(w, "ignored", 1);
    json_writer_int64(w, nullptr, 2);
    json_writer_end_array(w);
    json_writer_str(w, "b", "x");
    json_writer_end_object(w);
    return take(json_writer_get_and_free(w));
}

} // namespace

TEST(JSONWriterTest, StringEscapes)
{
    // Input bytes are decoded as UTF-8 and written as ASCII. F0 9F 98 80 is U+1F600, which needs
    // more than 16 bits and so becomes the pair D83D DE00. A lead byte without its continuation,
    // as in C3 followed by z, yields one U+FFFD and the z survives. C0 80 is taken as U+0000, not
    // as an error, while the noncharacter U+FFFE is replaced.
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        { "\"\\\t\xc3\xa9", "\"\\\"\\\\\\t\\u00E9\"" },
        { "\b\f\n\r", "\"\\b\\f\\n\\r\"" },
        { "\x01\x1f", "\"\\u0001\\u001F\"" },
        { "\x7f", "\"\\u007F\"" },
        { "\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\"" },
        { "\xff", "\"\\uFFFD\"" },
        { "a\xc3z", "\"a\\uFFFDz\"" },
        { "\xc0\x80", "\"\\u0000\"" },
        { "\xef\xbf\xbe", "\"\\uFFFD\"" },
        { "/ ~", "\"/ ~\"" },
        { "\xe2\x82\xac", "\"\\u20AC\"" },
        { "", "\"\"" },
        // Runs that need no escape around the ones that do.
        { "abc\"def\\ghi", "\"abc\\\"def\\\\ghi\"" },
        { "x\ny z\x01", "\"x\\ny z\\u0001\"" },
        { "caf\xc3\xa9 au lait", "\"caf\\u00E9 au lait\"" },
    };
    for (auto &c : cases) {
        EXPECT_EQ(str_json(c.in), c.out) << c.in;
    }
}

TEST(JSONWriterTest, Numbers)
{
    // Doubles are written with 17 significant digits, so 0.1 shows its tail. A whole value such as
    // 1.0 loses its point and looks like an integer. The double nearest to 1e23 lies just below
    // it, hence 9.9999999999999992e+22.
    EXPECT_EQ(double_json(0.1), "0.10000000000000001");
    EXPECT_EQ(double_json(1.0), "1");
    EXPECT_EQ(double_json(1e23), "9.9999999999999992e+22");
    // JSON has no spelling for these, and our reader refuses inf and nan.
    EXPECT_EQ(double_json(INFINITY), "null");
    EXPECT_EQ(double_json(-INFINITY), "null");
    EXPECT_EQ(double_json(NAN), "null");

    // Covers the lowest signed and the highest unsigned value in one list, plus a NaN nested in a
    // container. The list takes over the reference of each number appended, so releasing the list
    // is enough.
    ZList *l = zlist_new();
    zlist_append_int(l, INT64_MIN);
    zlist_append(l, znum_from_uint(UINT64_MAX));
    zlist_append_bool(l, false);
    zlist_append_null(l);
    zlist_append(l, znum_from_double(NAN));
    EXPECT_EQ(take(zobject_to_json(ZOBJECT(l))),
              "[-9223372036854775808, 18446744073709551615, false, null, null]");
    zobject_unref(l);
}

TEST(JSONWriterTest, IntegersAsPrintfPrintsThem)
{
    // INT64_MIN has no positive counterpart in int64_t, so digits can't be produced by simply
    // negating it. INT64_MIN + 1 is the lowest value that can be negated, and 9 and 10 sit on
    // either side of the step from one digit to two.
    for (int64_t v : {int64_t(0), int64_t(-1), int64_t(9), int64_t(10), int64_t(-10), INT64_MAX,
                      INT64_MIN, int64_t(INT64_MIN + 1)}) {
        JSONWriter *w = json_writer_new(false);
        json_writer_int64(w, nullptr, v);
        // The std::string operand makes this a comparison of characters, not of pointers.
        EXPECT_EQ(json_writer_get(w), std::to_string(v));
        json_writer_free(w);
    }
    // INT64_MAX + 1 is the first value that would turn negative if it were handled as signed.
    for (uint64_t v : {uint64_t(0), uint64_t(1), UINT64_MAX, uint64_t(INT64_MAX) + 1}) {
        JSONWriter *w = json_writer_new(false);
        json_writer_uint64(w, nullptr, v);
        EXPECT_EQ(json_writer_get(w), std::to_string(v));
        json_writer_free(w);
    }
}

// Text far beyond the first allocation lands whole, whether a piece fits
// the room left or makes the string grow.
TEST(JSONWriterTest, LongOutputGrowsTheStringIntact)
{
    JSONWriter *w = json_writer_new(false);
    json_writer_start_array(w, nullptr);
    std::string expect = "[";
    for (int i = 0; i < 3000; i++) {
        // Lengths cycle through 0 to 36 and letters through a to z, so item 27 is 27 times the
        // letter b and items 0, 37 and 74 are empty. As 37 and 26 share no factor, neighbouring
        // items differ and a lost or shifted piece shows up in the comparison.
        std::string item(size_t(i % 37), char('a' + i % 26));
        json_writer_str(w, nullptr, item.c_str());
        // Item 0 follows the bracket directly, and later items bring their own comma and space.
        expect += (i ? ", \"" : "\"") + item + "\"";
    }
    json_writer_end_array(w);
    EXPECT_EQ(json_writer_get(w), expect + "]");
    json_writer_free(w);
}

// Members written once and appended again read as the plain calls write
// them; a pretty writer and an array refuse them and write nothing.
TEST(JSONWriterTest, RawMembersMatchThePlainCalls)
{
    // The quoted text holds the name, the colon and the escaped value but no separator. Whoever
    // appends it has to supply the comma, which is what the comparison of the two writers checks.
    std::string name = json_writer_quote_member("name", "a\"b");
    std::string type = json_writer_quote_member("type", "uint32");
    EXPECT_EQ(name, "\"name\": \"a\\\"b\"");

    JSONWriter *plain = json_writer_new(false), *raw = json_writer_new(false);
    for (JSONWriter *w : {plain, raw}) {
        json_writer_start_object(w, nullptr);
        json_writer_start_array(w, "fields");
        json_writer_start_object(w, nullptr);
    }
    json_writer_str(plain, "name", "a\"b");
    json_writer_int64(plain, "array_len", 3);
    json_writer_str(plain, "type", "uint32");
    // Raw and plain members alternate here, so a separator is needed both after a raw member and
    // before one. The result has to equal the three plain calls above.
    EXPECT_TRUE(json_writer_member_raw(raw, name));
    json_writer_int64(raw, "array_len", 3);
    EXPECT_TRUE(json_writer_member_raw(raw, type));
    for (JSONWriter *w : {plain, raw}) {
        json_writer_uint64(w, "size", 12);
        json_writer_end_object(w);
        // With the element closed, both writers stand in the array, where a named member has no
        // place. The refused call must leave the text untouched, or the comparison below would
        // fail or the array would hold a stray member.
        EXPECT_FALSE(json_writer_member_raw(w, name)) << "inside the array";
        json_writer_end_array(w);
        json_writer_end_object(w);
    }
    EXPECT_STREQ(json_writer_get(raw), json_writer_get(plain));
    json_writer_free(plain);
    json_writer_free(raw);

    // Objects opened with their first members, numbers and containers under
    // quoted names: two elements of an array, so that the separators between
    // them are written too, and negative and extreme numbers.
    plain = json_writer_new(false);
    raw = json_writer_new(false);
    // The object's opening is taken as finished text, so the two members are joined here with the
    // same comma and space that the compact layout uses.
    std::string opening = name + ", " + type;
    for (JSONWriter *w : {plain, raw}) {
        json_writer_start_object(w, nullptr);
        json_writer_start_array(w, "fields");
    }
    for (int64_t v : {int64_t(-7), INT64_MIN}) {
        json_writer_start_object(plain, nullptr);
        json_writer_str(plain, "name", "a\"b");
        json_writer_str(plain, "type", "uint32");
        json_writer_int64(plain, "version", v);
        json_writer_uint64(plain, "size", UINT64_MAX);
        json_writer_start_object(plain, "struct");
        json_writer_start_array(plain, "fields");
        EXPECT_TRUE(json_writer_start_object_raw(raw, opening));
        EXPECT_TRUE(json_writer_int64_member_raw(raw, "\"version\": ", v));
        EXPECT_TRUE(json_writer_uint64_member_raw(raw, "\"size\": ", UINT64_MAX));
        // The last argument picks the container: false opens an object and true an array, matching
        // the plain start calls for "struct" and "fields" above.
        EXPECT_TRUE(json_writer_start_member_raw(raw, "\"struct\": ", false));
        EXPECT_TRUE(json_writer_start_member_raw(raw, "\"fields\": ", true));
        // Both writers now stand in the innermost array, so named members are refused. Closing it
        // leaves them in "struct", where an object without a name is refused. The two closing
        // calls then end "struct" and the element itself, and the outer array is ready for the
        // next pass.
        for (JSONWriter *w : {plain, raw}) {
            EXPECT_FALSE(json_writer_start_member_raw(w, "\"x\": ", false)) << "in an array";
            EXPECT_FALSE(json_writer_uint64_member_raw(w, "\"x\": ", 1)) << "in an array";
            json_writer_end_array(w);
            EXPECT_FALSE(json_writer_start_object_raw(w, opening)) << "in an object";
            json_writer_end_object(w);
            json_writer_end_object(w);
        }
    }
    // An empty opening must give a plain {} as the third element, with no separator after the
    // brace.
    EXPECT_TRUE(json_writer_start_object_raw(raw, ""));
    json_writer_start_object(plain, nullptr);
    for (JSONWriter *w : {plain, raw}) {
        json_writer_end_object(w);
        json_writer_end_array(w);
        json_writer_end_object(w);
    }
    EXPECT_STREQ(json_writer_get(raw), json_writer_get(plain));
    json_writer_free(plain);
    json_writer_free(raw);

    // The refusals must leave no trace in the pretty writer either: the final text is that of an
    // empty object, without a stray comma or indent.
    JSONWriter *pretty = json_writer_new(true);
    json_writer_start_object(pretty, nullptr);
    EXPECT_FALSE(json_writer_member_raw(pretty, name));
    EXPECT_FALSE(json_writer_uint64_member_raw(pretty, "\"size\": ", 1));
    EXPECT_FALSE(json_writer_start_member_raw(pretty, "\"fields\": ", true));
    json_writer_end_object(pretty);
    EXPECT_FALSE(json_writer_start_object_raw(pretty, opening));
    EXPECT_STREQ(json_writer_get(pretty), "{\n}");
    json_writer_free(pretty);
}

// A comma locale must not turn the output into something JSON readers refuse.
TEST(JSONWriterTest, NumbersIgnoreTheLocaleDecimalSeparator)
{
    CommaLocale comma;
    // Without a comma locale in effect the checks below would prove nothing, so the test fails
    // here instead of passing idly.
    ASSERT_TRUE(comma.active());
    EXPECT_EQ(double_json(1.5), "1.5");
    EXPECT_EQ(double_json(-0.1), "-0.10000000000000001");
    ZNum *n = znum_from_double(0.25);
    // The caller owns the text that znum_to_string returns; g_autofree releases it at the end of
    // the scope.
    g_autofree char *text = znum_to_string(n);
    EXPECT_STREQ(text, "0.25");
    zobject_unref(n);
}

TEST(JSONWriterTest, Layouts)
{
    EXPECT_EQ(sample(false), "{\"a\": [1, 2], \"b\": \"x\"}");
    // The pretty layout indents by four spaces for each open container and ends a separator with a
    // newline in place of the space. The last element has no comma after it.
    EXPECT_EQ(sample(true), "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"b\": \"x\"\n}");

    ZDict *d = zdict_new();
    ZList *l = zlist_new();
    EXPECT_EQ(take(zobject_to_json_pretty(ZOBJECT(d), false)), "{}");
    // In the pretty layout an empty container still gets a line break before its closing bracket,
    // while the compact one writes both brackets together.
    EXPECT_EQ(take(zobject_to_json_pretty(ZOBJECT(d), true)), "{\n}");
    EXPECT_EQ(take(zobject_to_json_pretty(ZOBJECT(l), false)), "[]");
    EXPECT_EQ(take(zobject_to_json_pretty(ZOBJECT(l), true)), "[\n]");
    zobject_unref(d);
    zobject_unref(l);

    // Several top-level values are separated like array elements.
    for (bool pretty : { false, true }) {
        JSONWriter *w = json_writer_new(pretty);
        // The name is dropped at the top level as well, so the text starts with 1 and not with
        // "n".
        json_writer_int64(w, "n", 1);
        json_writer_start_array(w, nullptr);
        json_writer_end_array(w);
        EXPECT_STREQ(json_writer_get(w), pretty ? "1,\n[\n]" : "1, []");
        json_writer_free(w);
    }
    // Freeing a null writer must do nothing.
    json_writer_free(nullptr);
}

TEST(JSONWriterTest, MembersFollowTheHashOrder)
{
    ZDict *d = zdict_new();
    const char *keys[] = { "one", "two", "three", "four", "five", "six" };
    // Each key is stored as its own value, so the expected text can be built from the keys alone.
    for (const char *k : keys) {
        zdict_put_str(d, k, k);
    }
    std::string expect = "{";
    // The expected members come from walking the same dictionary, so the test ties the writer to
    // the iteration order without spelling that order out.
    for (const ZDictEntry *e = zdict_first(d); e; e = zdict_next(d, e)) {
        expect += std::string(expect.size() > 1 ? ", " : "") + "\"" + zdict_entry_key(e) +
                  "\": \"" + zdict_entry_key(e) + "\"";
    }
    expect += "}";
    EXPECT_EQ(take(zobject_to_json(ZOBJECT(d))), expect);
    zobject_unref(d);
}

TEST(JSONWriterDeathTest, UnbalancedUse)
{
    JSONWriter *w = json_writer_new(false);
    json_writer_start_array(w, nullptr);
    // The dying statement runs in a child process, so the writer here keeps its open array and can
    // be used by the next checks. The second argument is a regular expression matched against the
    // error output, which is why the brackets are escaped in the next one.
    EXPECT_DEATH(json_writer_get(w), "!writer->container_is_array->len");
    EXPECT_DEATH(json_writer_end_object(w), "writer->container_is_array->data\\[depth - 1\\] == is_array");
    json_writer_end_array(w);
    // The array was closed properly just before, so no container is open and a second close has
    // nothing to match.
    EXPECT_DEATH(json_writer_end_array(w), "depth");
    json_writer_free(w);
}

// Writes a tree holding every kind and awkward strings in both layouts and
// lets Python's json module read the files, refusing NaN and infinities.
TEST(JSONWriterTest, OutputReadByPython)
{
    ZDict *d = zdict_new();
    // The text ends in C0 80, the two-byte spelling of a zero character. A plain zero byte would
    // end the C string.
    zdict_put_str(d, "s", "q\"b\\s/\t\n\x01\x7f\xc3\xa9\xf0\x9f\x98\x80\xc0\x80");
    zdict_put_str(d, "bad", "x\xff");
    zdict_put_int(d, "i", INT64_MIN);
    zdict_put(d, "u", znum_from_uint(UINT64_MAX));
    zdict_put(d, "d", znum_from_double(0.1));
    zdict_put(d, "inf", znum_from_double(-INFINITY));
    zdict_put(d, "nan", znum_from_double(NAN));
    zdict_put_null(d, "n");
    zdict_put_bool(d, "t", true);
    // New nodes are handed over to their container, so the single unref of d at the end covers the
    // whole tree.
    zdict_put(d, "e", zdict_new());
    ZList *l = zlist_new();
    zlist_append_int(l, 1);
    zlist_append(l, zlist_new());
    ZDict *inner = zdict_new();
    // Member names need escaping as much as values do, so this key holds a non-ASCII letter and a
    // newline.
    zdict_put_str(inner, "k\xc3\xa9y\n", "v");
    zlist_append(l, inner);
    zdict_put(d, "l", l);

    const char *expect =
        "{\"bad\":\"x\\ufffd\",\"d\":0.1,\"e\":{},\"i\":-9223372036854775808,\"inf\":null,"
        "\"l\":[1,[],{\"k\\u00e9y\\n\":\"v\"}],\"n\":null,\"nan\":null,"
        "\"s\":\"q\\\"b\\\\s/\\t\\n\\u0001\\u007f\\u00e9\\ud83d\\ude00\\u0000\",\"t\":true,"
        "\"u\":18446744073709551615}";

    for (bool pretty : { false, true }) {
        std::string text = take(zobject_to_json_pretty(ZOBJECT(d), pretty));
        // Reading the bytes as unsigned char matters: where char is signed, bytes from 0x80 up
        // would be negative and pass the upper bound.
        for (unsigned char c : text) {
            ASSERT_TRUE(c < 0x80 && (c >= 0x20 || c == '\n')) << "non-ASCII output";
        }
        {
            // The inner block closes the stream, so the whole text is in the file before Python
            // opens it.
            std::ofstream f("out.json", std::ios::binary);
            f << text;
        }
        // Python's reader accepts NaN and Infinity by default and passes them to parse_constant.
        // Here that function raises, so such output ends in a nonzero exit status, which the
        // assertion below catches. Error messages go to py.err.
        int rc = system("python3 -c 'import json,sys\n"
                        "def bad(c): raise ValueError(c)\n"
                        "v = json.load(open(\"out.json\"), parse_constant=bad)\n"
                        "open(\"canon.json\", \"w\").write(json.dumps(v, sort_keys=True, "
                        "separators=(\",\", \":\")))' 2>py.err");
        ASSERT_EQ(rc, 0) << "python refused: " << text;
        std::ifstream c("canon.json");
        std::string canon((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
        EXPECT_EQ(canon, expect) << text;

        // Our own reader takes it back: non-finite numbers come back as null
        // and the bad byte as U+FFFD.
        Error *err = nullptr;
        ZObject *back = zobject_from_json(text.c_str(), &err);
        ASSERT_EQ(err, nullptr) << error_get_pretty(err);
        ZDict *bd = zobject_to(ZDict, back);
        EXPECT_STREQ(zdict_get_str(bd, "s"), zdict_get_str(d, "s"));
        EXPECT_STREQ(zdict_get_str(bd, "bad"), "x\xef\xbf\xbd");
        EXPECT_EQ(zobject_type(zdict_get(bd, "nan")), ZTYPE_ZNULL);
        EXPECT_EQ(zobject_type(zdict_get(bd, "inf")), ZTYPE_ZNULL);
        // These three members don't survive the trip unchanged, so they are taken out of both
        // sides before the trees are compared.
        zdict_del(bd, "bad");
        zdict_del(bd, "nan");
        zdict_del(bd, "inf");
        // The members are removed from a clone because d is still needed whole for the pass with
        // the other layout.
        ZDict *orig = zdict_clone_shallow(d);
        zdict_del(orig, "bad");
        zdict_del(orig, "nan");
        zdict_del(orig, "inf");
        EXPECT_TRUE(zobject_is_equal(back, ZOBJECT(orig)));
        zobject_unref(orig);
        zobject_unref(back);
    }
    zobject_unref(d);
}

// An element repeated after a mark reads as the same element written again
// each time, whether it is the array's first or follows others; a pretty
// writer and an object give no mark.
TEST(JSONWriterTest, RepeatedElementsMatchElementsWrittenAgain)
{
    // The element nests an object and an array, so a repeat has to carry over closed inner
    // containers and an escaped string, not just a flat value. The size tells elements apart.
    auto element = [](JSONWriter *w, int64_t size) {
        json_writer_start_object(w, nullptr);
        json_writer_str(w, "name", "a\"b");
        json_writer_start_object(w, "struct");
        json_writer_start_array(w, "fields");
        json_writer_end_array(w);
        json_writer_end_object(w);
        json_writer_int64(w, "size", size);
        json_writer_end_object(w);
    };
    for (int before : {0, 1, 2}) {
        for (uint64_t times : {0u, 1u, 300u}) {
            SCOPED_TRACE(std::to_string(before) + " before, " + std::to_string(times) + " times");
            JSONWriter *plain = json_writer_new(false), *repeated = json_writer_new(false);
            for (JSONWriter *w : {plain, repeated}) {
                json_writer_start_object(w, nullptr);
                // SIZE_MAX stands for no mark; the innermost container here is an object.
                EXPECT_EQ(json_writer_element_mark(w), SIZE_MAX) << "in an object";
                json_writer_start_array(w, "fields");
                for (int i = 0; i < before; i++) {
                    element(w, i);
                }
            }
            // The mark is taken before the element is written, while the array is the innermost
            // open container. It is then passed to the repeat once that element is complete.
            size_t mark = json_writer_element_mark(repeated);
            ASSERT_NE(mark, SIZE_MAX);
            element(repeated, 9);
            json_writer_repeat_element(repeated, mark, times);
            // The count names the extra copies, so the loop runs once more than that: 0 times
            // leaves one element and 300 times gives 301.
            for (uint64_t i = 0; i <= times; i++) {
                element(plain, 9);
            }
            for (JSONWriter *w : {plain, repeated}) {
                element(w, 10); // the separator after the repeats
                json_writer_end_array(w);
                json_writer_end_object(w);
            }
            EXPECT_STREQ(json_writer_get(repeated), json_writer_get(plain));
            json_writer_free(plain);
            json_writer_free(repeated);
        }
    }
    JSONWriter *pretty = json_writer_new(true);
    json_writer_start_array(pretty, nullptr);
    // An array is open here, where a compact writer would give a mark, so it is the layout that
    // causes the refusal.
    EXPECT_EQ(json_writer_element_mark(pretty), SIZE_MAX);
    json_writer_end_array(pretty);
    json_writer_free(pretty);
}
