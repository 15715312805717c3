// The option-set visitor: members looked up in one flat set, repeated
// options as lists with integer ranges, the id as a member, and the checks
// for missing and unconsumed options.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor.h"

#include "zapi/list-walk.h"

#include <string>
#include <vector>

namespace {

// Parses short option strings into sets of one static list, reads them through the options visitor
// and compares the values and the exact error texts. open() parses a set, puts a visitor over it
// and enters the outermost struct; a test then reads its members, and close() checks for options
// nobody read and leaves the struct. Since the list is shared by all the tests, it is reset after
// each one. A test that opens more than once has to free the previous visitor itself.
ZuvoOptsList test_opts = {
    .name = "opts-visitor-test",
    .head = ZTAILQ_HEAD_INITIALIZER(test_opts.head),
    .desc = { {} },
};

// One visitor over a set parsed from TEXT, inside the outermost struct.
class OptsVisitorTest : public testing::Test {
protected:
    // Replaces opts and v without releasing the old visitor. Parse errors go to error_abort, so
    // the text has to be valid syntax even where its values are meant to be refused later.
    void open(const char *text)
    {
        opts = zuvo_opts_parse(&test_opts, text, false, &error_abort);
        v = opts_visitor_new(opts);
        ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    }
    // Checks and closes the struct; the check's error, or "".
    std::string close()
    {
        Error *err = nullptr;
        // The struct is ended whether or not the check passes; err is only read when the check has
        // failed.
        bool ok = visit_check_struct(v, &err);
        visit_end_struct(v, nullptr);
        return ok ? "" : take_error(err);
    }
    bool read_int64_list(const char *name, std::vector<int64_t> *out, std::string *error)
    {
        return walk_int64_list(v, name, out, error);
    }
    bool read_uint64_list(const char *name, std::vector<uint64_t> *out, std::string *error)
    {
        return walk_uint64_list(v, name, out, error);
    }
    void TearDown() override
    {
        // The visitor goes first because it was built over a set in this list. v is null here
        // after RangeLimits, which frees its visitors itself.
        visit_free(v);
        zuvo_opts_reset(&test_opts);
    }

    ZuvoOpts *opts = nullptr;
    Visitor *v = nullptr;
};

TEST_F(OptsVisitorTest, RepeatedOptionsAndRangesMakeLists)
{
    open("cpus=0-3,cpus=5,other=x");
    std::vector<int64_t> got;
    std::string error;
    EXPECT_TRUE(read_int64_list("cpus", &got, &error)) << error;
    // The range 0-3 expands to four elements and the second occurrence adds 5 to the same list, in
    // the order written.
    EXPECT_EQ(got, (std::vector<int64_t>{ 0, 1, 2, 3, 5 }));
    char *other;
    EXPECT_TRUE(visit_type_str(v, "other", &other, &error_abort));
    EXPECT_STREQ(other, "x");
    // The visitor hands the string over, so the reader frees it.
    g_free(other);
    // An empty result also shows that both cpus occurrences count as consumed after the list walk.
    EXPECT_EQ(close(), "");
}

TEST_F(OptsVisitorTest, RangeLimits)
{
    // 0-65535 makes 65536 elements and is accepted, while 0-65536, one more, is refused. In -2--1
    // the first and last minus are signs and the middle one separates the ends. The hexadecimal
    // range gives 16 and 17, followed by 7 from the second occurrence. A reversed range, an end
    // that is no number and an absent end all fail.
    const struct {
        const char *text;
        bool ok;
        std::vector<int64_t> expect;
    } cases[] = {
        { "cpus=0-65535", true, int_seq(0, 65535) },
        { "cpus=-2--1", true, { -2, -1 } },
        { "cpus=0x10-0x11,cpus=7", true, { 16, 17, 7 } },
        { "cpus=0-65536", false, {} },
        { "cpus=3-1", false, {} },
        { "cpus=1-x", false, {} },
        { "cpus=1-", false, {} },
    };
    for (const auto &c : cases) {
        open(c.text);
        std::vector<int64_t> got;
        std::string error;
        EXPECT_EQ(read_int64_list("cpus", &got, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.expect) << c.text;
            EXPECT_EQ(close(), "") << c.text;
        } else {
            // Every refused text gives the same message, whichever part of the range was at fault.
            EXPECT_EQ(error, "Parameter 'cpus' expects an int64 value or range") << c.text;
            // The struct is left without a check here, since the walk already failed and only its
            // own error is of interest.
            visit_end_struct(v, nullptr);
        }
        // Each case needs a fresh visitor and an empty list. Clearing v keeps TearDown from
        // freeing the last visitor a second time.
        visit_free(v);
        v = nullptr;
        zuvo_opts_reset(&test_opts);
    }
}

TEST_F(OptsVisitorTest, UnsignedRanges)
{
    // The first range ends at the largest uint64_t, so expanding it must stop after two values and
    // not wrap round to 0.
    open("n=18446744073709551614-18446744073709551615,n=1,m=-1");
    std::vector<uint64_t> got;
    std::string error;
    EXPECT_TRUE(read_uint64_list("n", &got, &error)) << error;
    EXPECT_EQ(got, (std::vector<uint64_t>{ UINT64_MAX - 1, UINT64_MAX, 1 }));
    // The walk appends to its output, so the earlier values are dropped before the next read.
    got.clear();
    // a minus sign is refused
    EXPECT_FALSE(read_uint64_list("m", &got, &error));
    EXPECT_EQ(error, "Parameter 'm' expects a uint64 value or range");
    visit_end_struct(v, nullptr);
}

TEST_F(OptsVisitorTest, RangeOutsideAListIsRefused)
{
    // The same range text is given twice so that the signed and the unsigned reader each meet an
    // option of their own. Ranges are understood only between the start and end of a list.
    open("a=1-3,b=1-3");
    int64_t i;
    uint64_t u;
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_int64(v, "a", &i, &err));
    EXPECT_EQ(take_error(err), "Parameter 'a' expects an int64 value");
    // take_error frees the error but leaves the caller's pointer as it was, so it is cleared
    // before it is used again.
    err = nullptr;
    EXPECT_FALSE(visit_type_uint64(v, "b", &u, &err));
    EXPECT_EQ(take_error(err), "Parameter 'b' expects a uint64 value");
    visit_end_struct(v, nullptr);
}

TEST_F(OptsVisitorTest, Scalars)
{
    open("size=1M,bad=1X,flag,off=off,yn=yesno,num=0x10,u=7");
    uint64_t u;
    int64_t i;
    bool b;
    Error *err = nullptr;

    EXPECT_TRUE(visit_type_size(v, "size", &u, &error_abort));
    // 1M is 1024 * 1024 bytes.
    EXPECT_EQ(u, 1048576u);
    EXPECT_FALSE(visit_type_size(v, "bad", &u, &err));
    EXPECT_EQ(take_error(err), "Parameter 'bad' expects a size value");
    // a flag's value is "on"
    EXPECT_TRUE(visit_type_bool(v, "flag", &b, &error_abort));
    EXPECT_TRUE(b);
    EXPECT_TRUE(visit_type_bool(v, "off", &b, &error_abort));
    EXPECT_FALSE(b);
    err = nullptr;
    EXPECT_FALSE(visit_type_bool(v, "yn", &b, &err));
    EXPECT_EQ(take_error(err), "Parameter 'yn' expects 'on' or 'off'");
    EXPECT_TRUE(visit_type_int64(v, "num", &i, &error_abort));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(visit_type_uint64(v, "u", &u, &error_abort));
    EXPECT_EQ(u, 7u);
    // the options that failed are still unconsumed
    std::string check = close();
    // Two options are left over and the check names one of them; the test accepts either, so it
    // doesn't depend on the order in which leftovers are searched.
    EXPECT_TRUE(check == "Invalid parameter 'bad'" || check == "Invalid parameter 'yn'")
        << check;
}

TEST_F(OptsVisitorTest, OptionWithoutTextReadsAsTrue)
{
    // The set is put together by hand because a parsed flag gets the text "on". The zeroed option
    // below keeps a null text, which the parser path would not produce.
    opts = zuvo_opts_create(&test_opts, nullptr, false, &error_abort);
    ZuvoOpt *opt = g_new0(ZuvoOpt, 1);
    opt->name = g_strdup("flag");
    opt->opts = opts;
    ZTAILQ_INSERT_TAIL(&opts->head, opt, next);
    v = opts_visitor_new(opts);
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    // Starts as false so that the value true can only come from the read.
    bool b = false;
    EXPECT_TRUE(visit_type_bool(v, "flag", &b, &error_abort));
    EXPECT_TRUE(b);
    EXPECT_EQ(close(), "");
}

TEST_F(OptsVisitorTest, LastOccurrenceWinsAndAllAreConsumed)
{
    open("a=1,a=2");
    int64_t i;
    EXPECT_TRUE(visit_type_int64(v, "a", &i, &error_abort));
    // Reading a scalar takes the last occurrence but consumes both: the option then no longer
    // counts as present, and the closing check doesn't complain about a=1.
    EXPECT_EQ(i, 2);
    bool present = true;
    EXPECT_FALSE(visit_optional(v, "a", &present));
    EXPECT_EQ(close(), "");
}

TEST_F(OptsVisitorTest, IdIsAMember)
{
    // The id is given like any other option, and the tests below expect it to be found, read and
    // consumed like one.
    open("id=dev0,x=1");
    bool present = false;
    char *id;
    EXPECT_TRUE(visit_optional(v, "id", &present));
    EXPECT_TRUE(visit_type_str(v, "id", &id, &error_abort));
    EXPECT_STREQ(id, "dev0");
    g_free(id);
    int64_t x;
    EXPECT_TRUE(visit_type_int64(v, "x", &x, &error_abort));
    EXPECT_EQ(close(), "");
}

TEST_F(OptsVisitorTest, MissingAndUnknownOptions)
{
    open("known=1,unknown=2");
    // A non-null marker that is never dereferenced; it shows that the failed read itself stores
    // null.
    char *s = reinterpret_cast<char *>(1);
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_str(v, "id", &s, &err));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'id' is missing");
    bool present = true;
    EXPECT_FALSE(visit_optional(v, "absent", &present));
    int64_t i;
    EXPECT_TRUE(visit_type_int64(v, "known", &i, &error_abort));
    // Only the option nobody read is reported. The absent id already failed at its own read and
    // isn't mentioned again.
    EXPECT_EQ(close(), "Invalid parameter 'unknown'");
}

TEST_F(OptsVisitorTest, NestedStructsShareTheFlatSet)
{
    // Option names carry no struct prefix: inner is found while "sub" is open although no option
    // is called sub.
    open("inner=3,outer=4");
    int64_t i;
    ASSERT_TRUE(visit_start_struct(v, "sub", nullptr, 0, &error_abort));
    EXPECT_TRUE(visit_type_int64(v, "inner", &i, &error_abort));
    EXPECT_EQ(i, 3);
    // a nested struct never reports leftovers
    EXPECT_TRUE(visit_check_struct(v, &error_abort));
    visit_end_struct(v, nullptr);
    // outer was already unread when the nested check passed; it is reported only once the
    // outermost struct is checked.
    EXPECT_EQ(close(), "Invalid parameter 'outer'");
}

TEST_F(OptsVisitorTest, ListReadTooFar)
{
    // The list calls are made by hand because walk_list stops at the first null from
    // visit_next_list and so could never read past the end.
    open("l=1");
    Int64Node *head = nullptr;
    Error *err = nullptr;
    ASSERT_TRUE(visit_start_list(v, "l", reinterpret_cast<GenericList **>(&head), sizeof(*head),
                                 &error_abort));
    EXPECT_TRUE(visit_type_int64(v, nullptr, &head->value, &error_abort));
    EXPECT_EQ(visit_next_list(v, reinterpret_cast<GenericList *>(head), sizeof(*head)),
              nullptr);
    int64_t extra;
    // The one element has been read and the list has no next node, so a further read has to fail
    // instead of repeating the value 1.
    EXPECT_FALSE(visit_type_int64(v, nullptr, &extra, &err));
    EXPECT_EQ(take_error(err), "Fewer list elements than expected");
    visit_end_list(v, reinterpret_cast<void **>(&head));
    free_nodes(head);
    EXPECT_EQ(close(), "");
    // The first visitor is freed here because the next open() overwrites v; TearDown frees the
    // second one.
    visit_free(v);

    open("x=1");
    std::vector<int64_t> got;
    std::string error;
    // Here the failure comes from starting the list, so no element is read and the list is never
    // ended.
    EXPECT_FALSE(read_int64_list("l", &got, &error));
    EXPECT_EQ(error, "Parameter 'l' is missing");
}

} // namespace
