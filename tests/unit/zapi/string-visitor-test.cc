// String input and output visitors: scalars, integer lists with ranges,
// their limits and errors, and the compressed range output.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/error.h"
#include "zapi/string-input-visitor.h"
#include "zapi/string-output-visitor.h"
#include "zapi/visitor.h"
#include "zobject/znull.h"

#include "zapi/list-walk.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the string visitors through the visit_* calls and compares the values, error messages and
// printed text with fixed expectations. The input tests hand a text to a visitor and pull values
// out of it, either through the list walkers or call by call. The output tests go the other way: a
// walk feeds values in, visit_complete puts the text in result, and result is copied and released
// with g_free. Calls that must succeed mostly get error_abort, while expected failures go into a
// local Error whose message is consumed by take_error.
struct StrNode {
    StrNode *next;
    char *value;
};

// Passes a null name to the walker, which is why the errors of unnamed elements in these tests
// speak of Parameter 'null'. The visitor is freed on success and failure alike, since the result
// is held in ok until then.
bool read_int64_list(const char *text, std::vector<int64_t> *out, std::string *error)
{
    Visitor *v = string_input_visitor_new(text);
    bool ok = walk_int64_list(v, nullptr, out, error);
    visit_free(v);
    return ok;
}

bool read_uint64_list(const char *text, std::vector<uint64_t> *out, std::string *error)
{
    Visitor *v = string_input_visitor_new(text);
    bool ok = walk_uint64_list(v, nullptr, out, error);
    visit_free(v);
    return ok;
}

TEST(StringInputVisitor, Int64Lists)
{
    // Prefixes choose the base, so "010" is octal 8 and "0x10-0x12" gives 16 to 18. In "-3--1" the
    // first and last dashes are signs and the middle one separates the bounds. One trailing comma
    // is accepted, and an empty text is an empty list. The row ending at INT64_MAX has a further
    // entry, so the reader must leave a range at the type's maximum without stepping past it.
    const struct {
        const char *text;
        std::vector<int64_t> expect;
    } cases[] = {
        { "1,3-5,7", { 1, 3, 4, 5, 7 } },
        { "", {} },
        { "1,2,", { 1, 2 } },
        { "0x10-0x12", { 16, 17, 18 } },
        { "-3--1", { -3, -2, -1 } },
        { "010", { 8 } },
        { "5-5", { 5 } },
        { "9223372036854775806-9223372036854775807,1", { INT64_MAX - 1, INT64_MAX, 1 } },
        { "9223372036854775807", { INT64_MAX } },
    };
    for (const auto &c : cases) {
        // Fresh for every row, so elements of an earlier text cannot leak into the comparison.
        std::vector<int64_t> got;
        std::string error;
        EXPECT_TRUE(read_int64_list(c.text, &got, &error)) << c.text << ": " << error;
        EXPECT_EQ(got, c.expect) << c.text;
    }

    std::vector<int64_t> got;
    std::string error;
    // The largest range accepted: 1-65536 holds exactly 65536 elements. The error test below uses
    // 1-65537, one element more, to fix the other side of the limit.
    EXPECT_TRUE(read_int64_list("1-65536", &got, &error)) << error;
    EXPECT_EQ(got, int_seq(1, 65536));
}

TEST(StringInputVisitor, Int64ListErrors)
{
    // Covers a range over the size limit, descending bounds, empty entries in the middle and at
    // the front, trailing characters after a number or a range, a missing upper bound, and an
    // upper bound one above INT64_MAX. All of them give the same message, so it does not tell
    // which rule was broken.
    for (const char *text : { "1-65537", "5-3", "1,,2", "1x", "1-2x", "a", "1-", ",1",
                              "1-9223372036854775808" }) {
        std::vector<int64_t> got;
        std::string error;
        EXPECT_FALSE(read_int64_list(text, &got, &error)) << text;
        EXPECT_EQ(error, "Parameter 'null' expects list of int64 values or ranges") << text;
    }
}

TEST(StringInputVisitor, Uint64Lists)
{
    std::vector<uint64_t> got;
    std::string error;
    // The range ends at UINT64_MAX, where adding one would wrap to 0. The entry 3 after it shows
    // that reading goes on normally once the range is used up.
    EXPECT_TRUE(read_uint64_list("18446744073709551614-18446744073709551615,3", &got, &error))
        << error;
    EXPECT_EQ(got, (std::vector<uint64_t>{ UINT64_MAX - 1, UINT64_MAX, 3 }));

    // Drops the three values of the first read, so the failing read starts from an empty vector.
    // Its contents are not checked after the failure.
    got.clear();
    EXPECT_FALSE(read_uint64_list("4-2", &got, &error));
    EXPECT_EQ(error, "Parameter 'null' expects list of uint64 values or ranges");
}

TEST(StringInputVisitor, ListLengthMismatch)
{
    // Values go into val rather than into nodes, and visit_next_list is not called, so the
    // visitor's position in the text is advanced by the visit_type_int64 calls alone.
    Int64Node *head = nullptr;
    int64_t val;
    Error *err = nullptr;

    // reading a third element of a two-element text
    Visitor *v = string_input_visitor_new("1,2");
    ASSERT_TRUE(visit_start_list(v, nullptr, reinterpret_cast<GenericList **>(&head),
                                 sizeof(*head), &error_abort));
    EXPECT_TRUE(visit_type_int64(v, nullptr, &val, &error_abort));
    EXPECT_TRUE(visit_type_int64(v, nullptr, &val, &error_abort));
    EXPECT_EQ(val, 2);
    // Both entries are used up by now. The failure is reported by the element visit itself,
    // without waiting for visit_check_list.
    EXPECT_FALSE(visit_type_int64(v, nullptr, &val, &err));
    EXPECT_EQ(take_error(err), "Fewer list elements expected");
    visit_end_list(v, reinterpret_cast<void **>(&head));
    free_nodes(head);
    visit_free(v);

    // stopping early, inside a range and between entries
    for (const char *text : { "1,2", "1-3" }) {
        head = nullptr;
        err = nullptr;
        v = string_input_visitor_new(text);
        ASSERT_TRUE(visit_start_list(v, nullptr, reinterpret_cast<GenericList **>(&head),
                                     sizeof(*head), &error_abort));
        EXPECT_TRUE(visit_type_int64(v, nullptr, &val, &error_abort));
        // One element has been read, so "1,2" still has an entry left and "1-3" still has 2 and 3
        // left in its range. visit_check_list has to notice both kinds of remainder.
        EXPECT_FALSE(visit_check_list(v, &err));
        EXPECT_EQ(take_error(err), "Fewer list elements expected") << text;
        // Ending the list does not release its nodes, so the test frees them itself afterwards.
        visit_end_list(v, reinterpret_cast<void **>(&head));
        free_nodes(head);
        visit_free(v);
    }
}

TEST(StringInputVisitor, Scalars)
{
    Error *err = nullptr;
    int64_t i64;
    uint64_t u64;
    bool b;
    double d;


    // Outside a list a visit does not consume the text, so one visitor can be asked for the same
    // "0x10" as several types in turn.
    Visitor *v = string_input_visitor_new("0x10");
    EXPECT_TRUE(visit_type_int64(v, "m", &i64, &error_abort));
    EXPECT_EQ(i64, 16);
    EXPECT_TRUE(visit_type_uint64(v, "m", &u64, &error_abort));
    EXPECT_EQ(u64, 16u);
    EXPECT_TRUE(visit_type_size(v, "m", &u64, &error_abort));
    EXPECT_EQ(u64, 16u);
    EXPECT_FALSE(visit_type_bool(v, "m", &b, &err));
    EXPECT_EQ(take_error(err), "Parameter 'm' expects 'on' or 'off'");
    visit_free(v);

    // Only the size visit understands fractions and suffixes: 1.5 * 1024 = 1536. The plain integer
    // visits reject the same text.
    v = string_input_visitor_new("1.5k");
    err = nullptr;
    EXPECT_TRUE(visit_type_size(v, "sz", &u64, &error_abort));
    EXPECT_EQ(u64, 1536u);
    EXPECT_FALSE(visit_type_int64(v, "sz", &i64, &err));
    EXPECT_EQ(take_error(err), "Parameter 'sz' expects int64");
    // take_error has consumed the previous error, so the pointer is cleared before the next call
    // that is expected to fail.
    err = nullptr;
    EXPECT_FALSE(visit_type_uint64(v, nullptr, &u64, &err));
    EXPECT_EQ(take_error(err), "Parameter 'null' expects uint64");
    visit_free(v);

    v = string_input_visitor_new("yes");
    err = nullptr;
    EXPECT_TRUE(visit_type_bool(v, "b", &b, &error_abort));
    EXPECT_TRUE(b);
    EXPECT_FALSE(visit_type_number(v, "num", &d, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'num', expected: number");
    err = nullptr;
    EXPECT_FALSE(visit_type_size(v, "sz", &u64, &err));
    EXPECT_EQ(take_error(err), "Parameter 'sz' expects a non-negative number below 2^64");
    visit_free(v);

    v = string_input_visitor_new("2.5");
    EXPECT_TRUE(visit_type_number(v, "num", &d, &error_abort));
    EXPECT_EQ(d, 2.5);
    visit_free(v);

    // Infinity is refused as a number, with the same message as text that is not numeric at all.
    v = string_input_visitor_new("inf");
    err = nullptr;
    EXPECT_FALSE(visit_type_number(v, "num", &d, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'num', expected: number");
    visit_free(v);
}

TEST(StringInputVisitor, EmptyText)
{
    // The empty text is valid both as null and as a string. Each visit hands something over to the
    // caller: a reference to drop with zobject_unref, and a string to release with g_free.
    Visitor *v = string_input_visitor_new("");
    ZNull *null = nullptr;
    char *s = nullptr;

    EXPECT_TRUE(visit_type_null(v, "n", &null, &error_abort));
    EXPECT_NE(null, nullptr);
    zobject_unref(null);
    EXPECT_TRUE(visit_type_str(v, "s", &s, &error_abort));
    EXPECT_STREQ(s, "");
    g_free(s);
    visit_free(v);

    v = string_input_visitor_new("x");
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_null(v, "n", &null, &err));
    // null still held the pointer from the first visit, so this shows that a failing visit
    // overwrites it with nullptr.
    EXPECT_EQ(null, nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 'n', expected: null");
    visit_free(v);
}

TEST(StringInputVisitor, NarrowIntegerElementsAreRangeChecked)
{
    // The next pointer has to come first, because the nodes are passed to the visitor as
    // GenericList. The visitor learns the real node size from the sizeof argument.
    struct U8Node {
        U8Node *next;
        uint8_t value;
    };
    // As a range the text is well formed. 255 is the largest uint8_t, so the first element fits
    // and only the second one, 256, fails when it is stored.
    Visitor *v = string_input_visitor_new("255-256");
    U8Node *head = nullptr;
    Error *err = nullptr;
    ASSERT_TRUE(visit_start_list(v, nullptr, reinterpret_cast<GenericList **>(&head),
                                 sizeof(*head), &error_abort));
    EXPECT_TRUE(visit_type_uint8(v, nullptr, &head->value, &error_abort));
    EXPECT_EQ(head->value, 255);
    U8Node *second = reinterpret_cast<U8Node *>(
        visit_next_list(v, reinterpret_cast<GenericList *>(head), sizeof(*head)));
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(visit_type_uint8(v, nullptr, &second->value, &err));
    EXPECT_EQ(take_error(err), "Parameter 'null' expects uint8_t");
    // The list is ended even though an element failed, and both nodes are then freed through head.
    visit_end_list(v, reinterpret_cast<void **>(&head));
    free_nodes(head);
    visit_free(v);
}

// ---- output ----

std::string output_int64_list(std::vector<int64_t> values, bool human)
{
    char *result;
    Visitor *v = string_output_visitor_new(human, &result);
    // tail points at the link to fill next, so the first node needs no special case and the values
    // keep their order.
    Int64Node *head = nullptr, **tail = &head;
    for (int64_t x : values) {
        *tail = g_new0(Int64Node, 1);
        (*tail)->value = x;
        tail = &(*tail)->next;
    }
    visit_start_list(v, nullptr, reinterpret_cast<GenericList **>(&head), sizeof(*head),
                     &error_abort);
    for (Int64Node *n = head; n;
         n = reinterpret_cast<Int64Node *>(
             visit_next_list(v, reinterpret_cast<GenericList *>(n), sizeof(*n)))) {
        visit_type_int64(v, nullptr, &n->value, &error_abort);
    }
    visit_end_list(v, reinterpret_cast<void **>(&head));
    // The text reaches result only here, so this has to come before the visitor is freed. The copy
    // into out then allows result to be released.
    visit_complete(v, &result);
    visit_free(v);
    free_nodes(head);
    std::string out = result;
    g_free(result);
    return out;
}

TEST(StringOutputVisitor, IntegerListsBecomeRanges)
{
    // Values are sorted as unsigned numbers, so -1 (0xffffffffffffffff) comes after 5. Duplicates
    // collapse, and neighbours join into a range: 2, 2, 3 becomes 2-3. INT64_MAX and INT64_MIN are
    // neighbours as unsigned values, 0x7fff... and 0x8000..., yet must stay separate entries. The
    // human form repeats the whole list in hexadecimal within parentheses.
    const struct {
        std::vector<int64_t> values;
        const char *plain;
        const char *human;
    } cases[] = {
        { { 1, 2, 3, 5 }, "1-3,5", "1-3,5 (0x1-0x3,0x5)" },
        { { 3, 1, 2 }, "1-3", "1-3 (0x1-0x3)" },
        { { 5, -1 }, "5,-1", "5,-1 (0x5,0xffffffffffffffff)" },
        { { 7 }, "7", "7 (0x7)" },
        { { 2, 2, 3 }, "2-3", "2-3 (0x2-0x3)" },
        { { 4, 1 }, "1,4", "1,4 (0x1,0x4)" },
        { { -3, -2 }, "-3--2", "-3--2 (0xfffffffffffffffd-0xfffffffffffffffe)" },
        // a run across zero is kept apart on both sides of the unsigned wrap
        { { -1, 0, 1 }, "0-1,-1", "0-1,-1 (0x0-0x1,0xffffffffffffffff)" },
        { { INT64_MAX, INT64_MIN }, "9223372036854775807,-9223372036854775808",
          "9223372036854775807,-9223372036854775808 (0x7fffffffffffffff,0x8000000000000000)" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(output_int64_list(c.values, false), c.plain);
        EXPECT_EQ(output_int64_list(c.values, true), c.human);
    }
}

std::string output_of(bool human, const std::function<void(Visitor *)> &walk)
{
    char *result;
    Visitor *v = string_output_visitor_new(human, &result);
    // result was left uninitialised above, so this checks that creating the visitor sets it to
    // null before anything is visited.
    EXPECT_EQ(result, nullptr);
    walk(v);
    visit_complete(v, &result);
    visit_free(v);
    std::string out = result;
    g_free(result);
    return out;
}

TEST(StringOutputVisitor, Scalars)
{
    uint64_t u = UINT64_MAX;
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_uint64(v, "u", &u, &error_abort); }),
              "18446744073709551615");
    // 1536 / 1024 = 1.5, which the human form adds after the exact byte count.
    uint64_t size = 1536;
    EXPECT_EQ(output_of(true, [&](Visitor *v) { visit_type_size(v, "s", &size, &error_abort); }),
              "1536 (1.5 KiB)");
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_size(v, "s", &size, &error_abort); }),
              "1536");
    bool b = true;
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_bool(v, "b", &b, &error_abort); }),
              "true");
    // Printed with 17 significant digits, enough to read back the same double, so the inexact tail
    // of 0.1 shows.
    double d = 0.1;
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_number(v, "d", &d, &error_abort); }),
              "0.10000000000000001");

    char *str = const_cast<char *>("text");
    // A null string prints as nothing in plain form, just like an empty one. The human form tells
    // them apart by printing <null> without quotes.
    char *none = nullptr;
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_str(v, "s", &str, &error_abort); }),
              "text");
    EXPECT_EQ(output_of(true, [&](Visitor *v) { visit_type_str(v, "s", &str, &error_abort); }),
              "\"text\"");
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_str(v, "s", &none, &error_abort); }),
              "");
    EXPECT_EQ(output_of(true, [&](Visitor *v) { visit_type_str(v, "s", &none, &error_abort); }),
              "<null>");

    ZNull *null = znull();
    EXPECT_EQ(output_of(true, [&](Visitor *v) { visit_type_null(v, "n", &null, &error_abort); }),
              "<null>");
    EXPECT_EQ(output_of(false, [&](Visitor *v) { visit_type_null(v, "n", &null, &error_abort); }),
              "");
    zobject_unref(null);
}

TEST(StringOutputVisitor, StructsAreOmittedAndStringListsJoined)
{
    struct Inner {
        int64_t x;
    };
    EXPECT_EQ(output_of(false,
                        [&](Visitor *v) {
                            // The member is visited as usual, but its value 5 must not appear: the
                            // whole struct is replaced by one placeholder.
                            Inner in = { 5 };
                            void *obj = &in;
                            visit_start_struct(v, "s", &obj, sizeof(in), &error_abort);
                            visit_type_int64(v, "x", &in.x, &error_abort);
                            visit_end_struct(v, &obj);
                        }),
              "<omitted>");

    // The nodes live on the stack, with second declared first because first stores its address.
    // String elements are joined by a comma and a space, unlike integer entries, which are joined
    // by a bare comma.
    StrNode second = { nullptr, const_cast<char *>("b") };
    StrNode first = { &second, const_cast<char *>("a") };
    EXPECT_EQ(output_of(false,
                        [&](Visitor *v) {
                            StrNode *head = &first;
                            visit_start_list(v, "l", reinterpret_cast<GenericList **>(&head),
                                             sizeof(StrNode), &error_abort);
                            for (StrNode *n = head; n;
                                 n = reinterpret_cast<StrNode *>(visit_next_list(
                                     v, reinterpret_cast<GenericList *>(n), sizeof(StrNode)))) {
                                visit_type_str(v, nullptr, &n->value, &error_abort);
                            }
                            visit_end_list(v, reinterpret_cast<void **>(&head));
                        }),
              "a, b");
}

} // namespace
