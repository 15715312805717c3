// Option groups and option sets: the option-string syntax, value parsers,
// accessors, dictionary conversion, printing and help.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/error.h"
#include "util/option.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <string>

namespace {

// A group that describes its options (implied name "file").
ZuvoOptsList described = {
    .name = "described",
    .implied_opt_name = "file",
    .head = ZTAILQ_HEAD_INITIALIZER(described.head),
    .desc = {
        { .name = "file", .type = ZUVO_OPT_STRING, .help = "the path" },
        { .name = "readonly", .type = ZUVO_OPT_BOOL },
        { .name = "delay", .type = ZUVO_OPT_BOOL },
        { .name = "b", .type = ZUVO_OPT_BOOL },
        { .name = "n", .type = ZUVO_OPT_NUMBER },
        { .name = "s", .type = ZUVO_OPT_SIZE },
        { .name = "dn", .type = ZUVO_OPT_NUMBER, .def_value_str = "0x20" },
        { .name = "ds", .type = ZUVO_OPT_SIZE, .def_value_str = "2k" },
        { .name = "db", .type = ZUVO_OPT_BOOL, .def_value_str = "on" },
        { .name = "dstr", .type = ZUVO_OPT_STRING, .def_value_str = "dflt" },
        {},
    },
};

// A group that accepts any option unchecked.
ZuvoOptsList anything = {
    .name = "anything",
    .implied_opt_name = "file",
    .head = ZTAILQ_HEAD_INITIALIZER(anything.head),
    .desc = { {} },
};

// All occurrences go into one set.
ZuvoOptsList merged = {
    .name = "merged",
    .merge_lists = true,
    .head = ZTAILQ_HEAD_INITIALIZER(merged.head),
    .desc = {
        { .name = "a", .type = ZUVO_OPT_NUMBER },
        {},
    },
};

// "name=str;..." of every pair in order, with "[id]" first when there is one.
std::string dump(ZuvoOpts *opts)
{
    std::string out;
    // The id is kept apart from the pairs, so the walk below would not show it.
    if (zuvo_opts_id(opts)) {
        out += std::string("[") + zuvo_opts_id(opts) + "]";
    }
    zuvo_opt_foreach(
        opts,
        [](void *opaque, const char *name, const char *value, Error **) {
            *static_cast<std::string *>(opaque) += std::string(name) + "=" + value + ";";
            // Zero lets the walk go on to the next pair.
            return 0;
        },
        &out, nullptr);
    return out;
}

// Consumes the error: the text is copied before the error is freed, so the caller's pointer is
// stale afterwards and is set to null before it is used again. A null error gives "<no error>",
// which turns a missing error into a readable mismatch.
std::string take_error(Error *err)
{
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

// The groups are globals and outlive a test, so a set left in one would be seen by the next test;
// a leftover id=x, for example, would make another id=x a duplicate. Emptying them here is why
// many tests do not delete their sets.
class OptionTest : public testing::Test {
protected:
    void TearDown() override
    {
        zuvo_opts_reset(&described);
        zuvo_opts_reset(&anything);
        zuvo_opts_reset(&merged);
    }
};

// One accepted string: the group that parses it, whether a bare first value may take the group's
// implied name, and the dump() text of the resulting set.
struct ParseCase {
    ZuvoOptsList *list;
    const char *params;
    bool permit_abbrev;
    const char *expect;
};

TEST_F(OptionTest, ParseSyntax)
{
    // A doubled comma is one literal comma and a single one ends the value: in "a=,,," the first
    // two give "," and the third closes the element with nothing after it. A bare name is a flag,
    // stored as on, or as off under the plain name when "no" precedes a described one. Of several
    // ids the first counts, while repeated ordinary names are all kept.
    const ParseCase cases[] = {
        { &anything, "file=a.img,,x,if=ide", false, "file=a.img,x;if=ide;" },
        { &anything, "a=,,,", false, "a=,;" },
        { &anything, "a=1,,", false, "a=1,;" },
        { &anything, "a=", false, "a=;" },
        { &anything, "", false, "" },
        { &anything, "a=1,a=2", false, "a=1;a=2;" },
        { &described, "disk.img,readonly=on", true, "file=disk.img;readonly=on;" },
        { &described, "disk,,x.img", true, "file=disk,x.img;" },
        // the implied name applies to the first element only
        { &anything, "x,y", true, "file=x;y=on;" },
        { &described, "readonly", false, "readonly=on;" },
        { &described, "noreadonly", false, "readonly=off;" },
        { &described, "nodelay", false, "delay=off;" },
        { &anything, "id=x,a=1", false, "[x]a=1;" },
        { &anything, "a=1,id=x,id=y", false, "[x]a=1;" },
        { &anything, "help", false, "help=on;" },
    };
    for (const ParseCase &c : cases) {
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(c.list, c.params, c.permit_abbrev, &err);
        // The streamed part, take_error included, is evaluated only when the assertion fails.
        ASSERT_NE(opts, nullptr) << c.params << ": " << take_error(err);
        EXPECT_EQ(dump(opts), c.expect) << c.params;
        // Two rows use id=x in the same group, so each set must go before the next row is parsed.
        zuvo_opts_del(opts);
    }
}

struct ErrorCase {
    ZuvoOptsList *list;
    const char *params;
    const char *message;
};

TEST_F(OptionTest, ParseErrors)
{
    // 18446744073709551616 is 2^64, one more than 64 bits hold, and 16E is 16 * 2^60, again 2^64;
    // both are well formed and fail on range alone. The last row shows that a merging group takes
    // no id.
    const ErrorCase cases[] = {
        { &described, "b=maybe", "Parameter 'b' expects 'on' or 'off'" },
        { &described, "b=On", "Parameter 'b' expects 'on' or 'off'" },
        { &described, "n=12abc", "Parameter 'n' expects a number" },
        { &described, "n=18446744073709551616",
          "Value '18446744073709551616' is too large for parameter 'n'" },
        { &described, "s=abc", "Parameter 's' expects a non-negative number below 2^64" },
        { &described, "s=16E", "Value '16E' is out of range for parameter 's'" },
        { &described, "zz=1", "Invalid parameter 'zz'" },
        { &described, "help", "Invalid parameter 'help'" },
        { &anything, "id=1x", "Parameter 'id' expects an identifier" },
        { &anything, "id=", "Parameter 'id' expects an identifier" },
        { &merged, "a=1,id=x", "Invalid parameter 'id'" },
    };
    for (const ErrorCase &c : cases) {
        Error *err = nullptr;
        // Abbreviation stays off for every row: merged has no implied name, and asking for one
        // there aborts.
        EXPECT_EQ(zuvo_opts_parse(c.list, c.params, false, &err), nullptr) << c.params;
        EXPECT_EQ(take_error(err), c.message) << c.params;
        // no partial set is left behind
        EXPECT_TRUE(ZTAILQ_EMPTY(&c.list->head)) << c.params;
    }
}

TEST_F(OptionTest, SizeErrorCarriesSuffixHint)
{
    ZuvoOpts *opts = zuvo_opts_create(&described, nullptr, false, &error_abort);
    // The suffix hint is not part of the text that error_get_pretty returns, so the test reports
    // the error and reads stderr to see it.
    testing::internal::CaptureStderr();
    Error *err = nullptr;
    EXPECT_FALSE(zuvo_opt_set(opts, "s", "abc", &err));
    error_report_err(err);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Parameter 's' expects a non-negative number below 2^64\n"
                       "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, "
                       "peta-\nand exabytes, respectively.\n"),
              std::string::npos)
        << out;
    // The value is checked before the set keeps it: a rejected one leaves no pair behind.
    EXPECT_EQ(zuvo_opt_find(opts, "s"), nullptr);
}

TEST_F(OptionTest, IdsAreUniquePerGroup)
{
    Error *err = nullptr;
    ASSERT_NE(zuvo_opts_parse(&anything, "id=x", false, &error_abort), nullptr);
    EXPECT_EQ(zuvo_opts_parse(&anything, "id=x,a=1", false, &err), nullptr);
    EXPECT_EQ(take_error(err), "Duplicate ID 'x' for anything");
    // sets without id may repeat
    ZuvoOpts *a = zuvo_opts_parse(&anything, "a=1", false, &error_abort);
    ZuvoOpts *b = zuvo_opts_parse(&anything, "a=2", false, &error_abort);
    EXPECT_NE(a, b);
    // A null id finds the first set that has no id: x was created earlier but is passed over, and
    // a comes before b.
    EXPECT_EQ(zuvo_opts_find(&anything, nullptr), a);
    EXPECT_EQ(zuvo_opts_id(zuvo_opts_find(&anything, "x")), std::string("x"));
    EXPECT_EQ(zuvo_opts_find(&anything, "y"), nullptr);
}

TEST_F(OptionTest, BadIdCarriesHint)
{
    testing::internal::CaptureStderr();
    // The noisy parser has no error argument; it prints the message with its hint to stderr and
    // returns null.
    EXPECT_EQ(zuvo_opts_parse_noisily(&anything, "id=1x", false), nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Parameter 'id' expects an identifier\nIdentifiers consist of letters, "
                       "digits, '-', '.', '_', starting with a letter.\n"),
              std::string::npos)
        << out;
}

TEST_F(OptionTest, MergingGroupKeepsOneSet)
{
    ZuvoOpts *first = zuvo_opts_parse(&merged, "a=1", false, &error_abort);
    ZuvoOpts *second = zuvo_opts_parse(&merged, "a=2", false, &error_abort);
    EXPECT_EQ(first, second);
    EXPECT_EQ(dump(first), "a=1;a=2;");
    // Both pairs are stored, and the getter reads the later one.
    EXPECT_EQ(zuvo_opt_get_number(first, "a", 0), 2u);

    // A failed parse takes back only what it added; the earlier pairs stay.
    Error *err = nullptr;
    EXPECT_EQ(zuvo_opts_parse(&merged, "a=3,zz=4", false, &err), nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter 'zz'");
    // In a merging group the failed parse was working on a set that earlier callers still hold, so
    // the set itself must survive the null result; only a=3, stored before zz failed, is taken out
    // again.
    ASSERT_EQ(zuvo_opts_find(&merged, nullptr), first);
    EXPECT_EQ(dump(first), "a=1;a=2;");
}

TEST_F(OptionTest, TypedValues)
{
    ZuvoOpts *opts = zuvo_opts_parse(&described, "n=0x10,s=1G,b=y,readonly=false", false,
                                     &error_abort);
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 0), 16u);
    // The suffix G multiplies by 2^30, not by 10^9.
    EXPECT_EQ(zuvo_opt_get_size(opts, "s", 0), UINT64_C(1) << 30);
    EXPECT_TRUE(zuvo_opt_get_bool(opts, "b", false));
    EXPECT_FALSE(zuvo_opt_get_bool(opts, "readonly", true));
    zuvo_opts_del(opts);

    // The prefix selects the base: 0x10 above is 16, and the leading zero here makes 010 octal,
    // hence 8.
    opts = zuvo_opts_parse(&described, "n=010", false, &error_abort);
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 0), 8u);
}

TEST_F(OptionTest, DefaultsAndFallbacks)
{
    ZuvoOpts *opts = zuvo_opts_create(&described, nullptr, false, &error_abort);

    // the description's default, else the caller's
    EXPECT_EQ(zuvo_opt_get_number(opts, "dn", 7), 32u);
    // Defaults are text and go through the same parsers as given values: "0x20" is 32 and "2k" is
    // 2 * 1024 = 2048. The caller's 7 comes into play for n, which has no default.
    EXPECT_EQ(zuvo_opt_get_size(opts, "ds", 7), 2048u);
    EXPECT_TRUE(zuvo_opt_get_bool(opts, "db", false));
    EXPECT_EQ(zuvo_opt_get(opts, "dstr"), std::string("dflt"));
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 7), 7u);
    EXPECT_EQ(zuvo_opt_get(opts, "file"), nullptr);
    // The result belongs to the caller and must be freed, even when it comes from the
    // description's default and there is no pair to delete.
    g_autofree char *d = zuvo_opt_get_del(opts, "dstr");
    EXPECT_STREQ(d, "dflt");

    // a null set gives the caller's default
    EXPECT_EQ(zuvo_opt_get(nullptr, "file"), nullptr);
    // dn has a default of 32 in its table, but without a set there is no table to look in, so 7 is
    // returned.
    EXPECT_EQ(zuvo_opt_get_number(nullptr, "dn", 7), 7u);
    EXPECT_TRUE(zuvo_opt_get_bool(nullptr, "b", true));

    // The name lists end with a null pointer. An option with a default counts as present: dstr was
    // never set but has one, while file and n have neither a pair nor a default.
    const char *const with_default[] = { "file", "dstr", nullptr };
    const char *const without[] = { "file", "n", nullptr };
    EXPECT_TRUE(zuvo_opt_has_any(opts, with_default));
    EXPECT_FALSE(zuvo_opt_has_any(opts, without));
}

TEST_F(OptionTest, LastPairWinsAndDelRemovesAll)
{
    ZuvoOpts *opts = zuvo_opts_parse(&anything, "a=1,b=x,a=2", false, &error_abort);
    EXPECT_EQ(zuvo_opt_get(opts, "a"), std::string("2"));
    // One call removes both a pairs, not just the one whose value it returns; otherwise a=1 would
    // show up in the next lookup.
    g_autofree char *a = zuvo_opt_get_del(opts, "a");
    EXPECT_STREQ(a, "2");
    EXPECT_EQ(zuvo_opt_get(opts, "a"), nullptr);
    EXPECT_EQ(dump(opts), "b=x;");

    ZuvoOpts *typed = zuvo_opts_parse(&described, "n=1,n=5,b=on,b=off", false, &error_abort);
    // The typed variants behave alike: the last pair gives 5, and n=1 goes with it.
    EXPECT_EQ(zuvo_opt_get_number_del(typed, "n", 0), 5u);
    EXPECT_EQ(zuvo_opt_find(typed, "n"), nullptr);
    EXPECT_FALSE(zuvo_opt_get_bool_del(typed, "b", true));
    EXPECT_EQ(dump(typed), "");
}

TEST_F(OptionTest, IterationAndUnset)
{
    ZuvoOpts *opts = zuvo_opts_parse(&anything, "a=1,b=2,a=3", false, &error_abort);
    ZuvoOptsIter iter;

    // With a name the iterator stops at the pairs of that name, with null at every pair, in stored
    // order. A null result marks the end.
    zuvo_opt_iter_init(&iter, opts, "a");
    EXPECT_STREQ(zuvo_opt_iter_next(&iter), "1");
    EXPECT_STREQ(zuvo_opt_iter_next(&iter), "3");
    EXPECT_EQ(zuvo_opt_iter_next(&iter), nullptr);

    zuvo_opt_iter_init(&iter, opts, nullptr);
    EXPECT_STREQ(zuvo_opt_iter_next(&iter), "1");
    EXPECT_STREQ(zuvo_opt_iter_next(&iter), "2");
    EXPECT_STREQ(zuvo_opt_iter_next(&iter), "3");
    EXPECT_EQ(zuvo_opt_iter_next(&iter), nullptr);

    // Unset drops the newest pair of the name and nothing more, so a=3 goes and a=1 counts again.
    // That differs from the _del getters, which remove them all. A name with no pair gives -1.
    EXPECT_EQ(zuvo_opt_unset(opts, "a"), 0);
    EXPECT_EQ(dump(opts), "a=1;b=2;");
    EXPECT_EQ(zuvo_opt_unset(opts, "zz"), -1);
}

TEST_F(OptionTest, Setters)
{
    ZuvoOpts *opts = zuvo_opts_create(&described, nullptr, false, &error_abort);
    Error *err = nullptr;

    EXPECT_TRUE(zuvo_opt_set_bool(opts, "b", false, &error_abort));
    EXPECT_TRUE(zuvo_opt_set_number(opts, "n", -5, &error_abort));
    EXPECT_TRUE(zuvo_opt_set(opts, "s", "4k", &error_abort));
    // Each setter leaves text in the set: false becomes "off", -5 keeps its sign and 4k stays as
    // written. The getter below turns 4k into 4096.
    EXPECT_EQ(dump(opts), "b=off;n=-5;s=4k;");
    EXPECT_FALSE(zuvo_opt_get_bool(opts, "b", true));
    EXPECT_EQ(zuvo_opt_get_size(opts, "s", 0), 4096u);

    EXPECT_FALSE(zuvo_opt_set_bool(opts, "zz", true, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter 'zz'");
    err = nullptr;
    EXPECT_FALSE(zuvo_opt_set_number(opts, "zz", 1, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter 'zz'");
    err = nullptr;
    EXPECT_FALSE(zuvo_opt_set(opts, "n", "x", &err));
    EXPECT_EQ(take_error(err), "Parameter 'n' expects a number");
    // The refused n=x neither replaced nor followed the stored -5.
    EXPECT_EQ(dump(opts), "b=off;n=-5;s=4k;");
}

TEST_F(OptionTest, ContractViolationsAbort)
{
    ZuvoOpts *opts = zuvo_opts_parse(&described, "file=x", false, &error_abort);
    // EXPECT_DEATH runs its statement in a child process, so the abort there leaves this process
    // and opts intact for the next check. The pattern matches the text of the failed assertion: a
    // typed getter needs an option described with that same type.
    EXPECT_DEATH(zuvo_opt_get_bool(opts, "file", false),
                 "opt->desc && opt->desc->type == ZUVO_OPT_BOOL");
    EXPECT_DEATH(zuvo_opt_get_number(opts, "file", 0),
                 "opt->desc && opt->desc->type == ZUVO_OPT_NUMBER");
    // Unset is for groups that accept any option; described has a table, so the call aborts.
    EXPECT_DEATH(zuvo_opt_unset(opts, "file"), "opts_accepts_any");
    EXPECT_DEATH(zuvo_opts_parse(&merged, "x", true, nullptr), "permit_abbrev");
}

TEST_F(OptionTest, FlagsWarnWhenNoisy)
{
    // The advice for delay is worded through nodelay with the value turned round: the flag nodelay
    // becomes nodelay=on and the flag delay becomes nodelay=off. readonly is advised under its own
    // name in both forms.
    struct {
        const char *params;
        const char *warning;
        const char *advice;
    } cases[] = {
        { "noreadonly", "short-form boolean option 'noreadonly' deprecated",
          "Please use readonly=off instead\n" },
        { "readonly", "short-form boolean option 'readonly' deprecated",
          "Please use readonly=on instead\n" },
        { "nodelay", "short-form boolean option 'nodelay' deprecated",
          "Please use nodelay=on instead\n" },
        { "delay", "short-form boolean option 'delay' deprecated",
          "Please use nodelay=off instead\n" },
    };
    for (const auto &c : cases) {
        // The capture starts before the parse and is read straight after it, so each row sees its
        // own warning only.
        testing::internal::CaptureStderr();
        ZuvoOpts *opts = zuvo_opts_parse_noisily(&described, c.params, false);
        std::string out = testing::internal::GetCapturedStderr();
        ASSERT_NE(opts, nullptr);
        EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        EXPECT_NE(out.find(c.advice), std::string::npos) << out;
        zuvo_opts_del(opts);
    }
    // quiet parsing never warns
    testing::internal::CaptureStderr();
    zuvo_opts_del(zuvo_opts_parse(&described, "readonly", false, &error_abort));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(OptionTest, HelpRequests)
{
    // Help counts only when it is an element of its own, as "help" or "?". In "a=help" it is a
    // value, and "nohelp" is another flag.
    EXPECT_TRUE(has_help_option("a=1,help"));
    EXPECT_TRUE(has_help_option("?"));
    EXPECT_FALSE(has_help_option("a=help"));
    EXPECT_FALSE(has_help_option("nohelp"));

    // a group with descriptions prints its help instead of storing it
    testing::internal::CaptureStdout();
    EXPECT_EQ(zuvo_opts_parse_noisily(&described, "readonly=on,help", false), nullptr);
    // Printed text may still sit in the stdio buffer; the flush moves it to where the capture
    // reads it.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match at index 0 only, so this tests for a prefix.
    EXPECT_EQ(out.rfind("described options:\n", 0), 0u) << out;
    // readonly=on was parsed before help was met, yet no set stays in the group.
    EXPECT_TRUE(ZTAILQ_EMPTY(&described.head));

    // a group without descriptions stores help=on
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&anything, "a=1,help", false);
    ASSERT_NE(opts, nullptr);
    EXPECT_TRUE(zuvo_opt_has_help_opt(opts));
}

// The entries are out of alphabetical order, some lack a help text and one name is wider than the
// text column, so the printed help shows sorting, omission and padding.
ZuvoOptsList help_list = {
    .name = "helpgroup",
    .head = ZTAILQ_HEAD_INITIALIZER(help_list.head),
    .desc = {
        { .name = "size", .type = ZUVO_OPT_SIZE },
        { .name = "path", .type = ZUVO_OPT_STRING, .help = "the path" },
        { .name = "a-very-long-option-name", .type = ZUVO_OPT_BOOL, .help = "long" },
        { .name = "count", .type = ZUVO_OPT_NUMBER },
        {},
    },
};

// Returns what the help printer writes to stdout. CAPTION asks for the heading line above the
// entries.
std::string help_of(ZuvoOptsList *list, bool caption)
{
    testing::internal::CaptureStdout();
    zuvo_opts_print_help(list, caption);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(OptionTest, HelpOutput)
{
    // An entry with a help text is padded to 24 columns, indent included, before " - ". "
    // path=<str>" has 12 characters and gets 12 spaces; the long name is already past 24 and gets
    // none. Entries without a text are not padded.
    EXPECT_EQ(help_of(&help_list, true), "helpgroup options:\n"
                                         "  a-very-long-option-name=<bool (on/off)> - long\n"
                                         "  count=<num>\n"
                                         "  path=<str>             - the path\n"
                                         "  size=<size>\n");
    EXPECT_EQ(help_of(&help_list, false).rfind("  a-very", 0), 0u);

    // Appending to a null list builds a new group without a name, so the heading falls back to
    // "Options:". The caller frees it.
    ZuvoOptsList *unnamed = zuvo_opts_append(nullptr, &help_list);
    EXPECT_EQ(help_of(unnamed, true).rfind("Options:\n", 0), 0u);
    zuvo_opts_free(unnamed);

    // With no descriptions a sentence replaces the list, even with the caption off. It names the
    // group if there is a name; the copy below has none.
    EXPECT_EQ(help_of(&anything, false), "There are no options for anything.\n");
    ZuvoOptsList *empty = zuvo_opts_append(nullptr, &anything);
    EXPECT_EQ(help_of(empty, true), "No options available.\n");
    zuvo_opts_free(empty);
}

// Returns the printed form of a set. The blank is put between items, with none before the first or
// after the last.
std::string print_of(ZuvoOpts *opts)
{
    testing::internal::CaptureStdout();
    zuvo_opts_print(opts, " ");
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(OptionTest, Printing)
{
    ZuvoOpts *any = zuvo_opts_parse(&anything, "id=x,v=a,,b,w=1", false, &error_abort);
    // The stored value is "a,b"; its comma is doubled again in print, so it cannot be read as the
    // end of the value.
    EXPECT_EQ(print_of(any), "id=x v=a,,b w=1");

    // table order, defaults included, numbers as parsed, strings escaped
    ZuvoOpts *opts = zuvo_opts_parse(&described, "n=0x10,file=a,,b,b=yes,s=1k", false,
                                     &error_abort);
    // file comes first because the table lists it first, though n was given first. readonly and
    // delay have neither a pair nor a default and are left out. Given numbers are printed as
    // parsed, 0x10 as 16 and 1k as 1024, while the defaults keep their own spelling, 0x20 and 2k.
    EXPECT_EQ(print_of(opts), "file=a,,b b=yes n=16 s=1024 dn=0x20 ds=2k db=on dstr=dflt");
}

TEST_F(OptionTest, ForeachStopsAndRestoresLocation)
{
    zuvo_opts_parse(&anything, "id=a", false, &error_abort);
    zuvo_opts_parse(&anything, "id=b", false, &error_abort);
    zuvo_opts_parse(&anything, "id=c", false, &error_abort);

    std::string seen;
    int rc = zuvo_opts_foreach(
        &anything,
        [](void *opaque, ZuvoOpts *opts, Error **) {
            *static_cast<std::string *>(opaque) += zuvo_opts_id(opts);
            // The first non-zero result ends the walk and becomes its return value, so c is not
            // visited and "ab" is all that was seen.
            return strcmp(zuvo_opts_id(opts), "b") == 0 ? 7 : 0;
        },
        &seen, nullptr);
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen, "ab");
}

TEST_F(OptionTest, DictionaryConversion)
{
    ZDict *dict = zdict_new();
    zdict_put_str(dict, "id", "x");
    zdict_put_str(dict, "file", "f");
    zdict_put_int(dict, "n", 5);
    zdict_put_bool(dict, "b", true);
    zdict_put_obj(dict, "skipped", ZOBJECT(zlist_new()));
    zdict_put_null(dict, "nothing");

    // The "id" entry names the set and does not become a pair. The integer and the boolean are
    // stored as option text, so true reads back as "on"; the list and the null value are passed
    // over without an error.
    ZuvoOpts *opts = zuvo_opts_from_zdict(&described, dict, &error_abort);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(zuvo_opts_id(opts), "x");
    EXPECT_STREQ(zuvo_opt_get(opts, "file"), "f");
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 0), 5u);
    EXPECT_STREQ(zuvo_opt_get(opts, "b"), "on");
    EXPECT_EQ(zuvo_opt_find(opts, "skipped"), nullptr);
    EXPECT_EQ(zuvo_opt_find(opts, "nothing"), nullptr);

    // a bad entry deletes the new set
    Error *err = nullptr;
    // x is still in the group, so keeping it would add a duplicate id to a case meant for the
    // unknown zz alone.
    zdict_put_str(dict, "id", "y");
    zdict_put_str(dict, "zz", "1");
    EXPECT_EQ(zuvo_opts_from_zdict(&described, dict, &err), nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter 'zz'");
    EXPECT_EQ(zuvo_opts_find(&described, "y"), nullptr);
    zobject_unref(dict);

    // back to a dictionary: strings, the last pair of a name wins
    ZuvoOpts *multi = zuvo_opts_parse(&anything, "id=m,a=1,a=2,b=3", false, &error_abort);
    ZDict *out = zuvo_opts_to_zdict(multi, nullptr);
    EXPECT_STREQ(zdict_get_str(out, "id"), "m");
    EXPECT_STREQ(zdict_get_str(out, "a"), "2");
    EXPECT_STREQ(zdict_get_str(out, "b"), "3");
    // The entries are id, a and b: the second a overwrote the first.
    EXPECT_EQ(zdict_size(out), 3u);
    zobject_unref(out);

    // filtered by a group's descriptions, moving the copied pairs out
    ZuvoOpts *mixed = zuvo_opts_parse(&anything, "file=f,zz=1", false, &error_abort);
    // The filter is the table of another group, since anything has none of its own. file is listed
    // there and moves out of the set; zz is not, so it is left in the set and out of the
    // dictionary.
    out = zuvo_opts_to_zdict_filtered(mixed, nullptr, &described, true);
    EXPECT_STREQ(zdict_get_str(out, "file"), "f");
    EXPECT_FALSE(zdict_haskey(out, "zz"));
    EXPECT_EQ(dump(mixed), "zz=1;");
    zobject_unref(out);
}

TEST_F(OptionTest, AbsorbTakesOnlyDescribedKeys)
{
    ZuvoOpts *opts = zuvo_opts_create(&described, nullptr, false, &error_abort);
    ZDict *dict = zdict_new();
    zdict_put_str(dict, "file", "f");
    zdict_put_int(dict, "n", 3);
    zdict_put_str(dict, "zz", "1");

    // Entries that are taken leave the dictionary, so its size drops from 3 to 1 and what remains
    // is what this group did not know. An unknown key is no error here, unlike in
    // zuvo_opts_from_zdict.
    EXPECT_TRUE(zuvo_opts_absorb_zdict(opts, dict, &error_abort));
    EXPECT_STREQ(zuvo_opt_get(opts, "file"), "f");
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 0), 3u);
    EXPECT_EQ(zdict_size(dict), 1u);
    EXPECT_TRUE(zdict_haskey(dict, "zz"));

    Error *err = nullptr;
    zdict_put_str(dict, "b", "maybe");
    // A described key with a bad value does fail, so the leftover zz is not what this error is
    // about.
    EXPECT_FALSE(zuvo_opts_absorb_zdict(opts, dict, &err));
    EXPECT_EQ(take_error(err), "Parameter 'b' expects 'on' or 'off'");
    zobject_unref(dict);
}

TEST_F(OptionTest, ValidateAgainstTable)
{
    ZuvoOpts *opts = zuvo_opts_parse(&anything, "n=5,b=on", false, &error_abort);
    // Pairs parsed by a group without a table carry no description, and the typed getters abort on
    // such pairs. Validation ties each pair to its entry in the given table, which is what makes
    // the two reads below possible.
    EXPECT_TRUE(zuvo_opts_validate(opts, described.desc, &error_abort));
    EXPECT_EQ(zuvo_opt_get_number(opts, "n", 0), 5u);
    EXPECT_TRUE(zuvo_opt_get_bool(opts, "b", false));

    Error *err = nullptr;
    ZuvoOpts *bad = zuvo_opts_parse(&anything, "n=5,zz=1", false, &error_abort);
    EXPECT_FALSE(zuvo_opts_validate(bad, described.desc, &err));
    EXPECT_EQ(take_error(err), "Invalid parameter 'zz'");
    // A set whose own group has a table may not be validated against another. The set is created
    // inside the death statement, so it exists in the child only.
    EXPECT_DEATH(zuvo_opts_validate(zuvo_opts_create(&described, nullptr, false, nullptr),
                                    described.desc, nullptr),
                 "opts_accepts_any");
}

TEST_F(OptionTest, AppendMergesDescriptions)
{
    ZuvoOptsList *list = zuvo_opts_append(nullptr, &merged);
    // The result of each append replaces list. Entries keep the order of the appends, and a null
    // group adds nothing.
    list = zuvo_opts_append(list, &described);
    list = zuvo_opts_append(list, nullptr);
    std::string names;
    // The table ends at an entry without a name.
    for (const ZuvoOptDesc *d = list->desc; d->name; d++) {
        names += std::string(d->name) + ",";
    }
    EXPECT_EQ(names, "a,file,readonly,delay,b,n,s,dn,ds,db,dstr,");
    EXPECT_EQ(list->name, nullptr);
    // merged had this flag set, but neither the flag nor a group name carries over.
    EXPECT_FALSE(list->merge_lists);

    // the merged group is a working group of its own
    ZuvoOpts *opts = zuvo_opts_parse(list, "a=1,n=2", false, &error_abort);
    EXPECT_EQ(zuvo_opt_get_number(opts, "a", 0), 1u);
    // The set goes before its group does, so it never refers to a freed table.
    zuvo_opts_del(opts);
    EXPECT_TRUE(ZTAILQ_EMPTY(&list->head));
    zuvo_opts_free(list);
}

TEST_F(OptionTest, DoParseIntoExistingSetRemovesOnlyTheFailingPair)
{
    ZuvoOpts *opts = zuvo_opts_parse(&described, "n=1", false, &error_abort);
    Error *err = nullptr;
    // The bare x.img takes the name passed by the caller. It and n=2 are stored before b=maybe
    // fails, and they stay; zuvo_opts_parse would have taken them back.
    EXPECT_FALSE(zuvo_opts_do_parse(opts, "x.img,n=2,b=maybe", "file", &err));
    EXPECT_EQ(take_error(err), "Parameter 'b' expects 'on' or 'off'");
    EXPECT_EQ(dump(opts), "n=1;file=x.img;n=2;");
}

TEST_F(OptionTest, GetOptValueStopsAtSingleComma)
{
    char *value;
    // The value is a new string with the doubled comma folded into one, and the caller frees it.
    // The returned pointer rests on the comma that ended the value, not behind it.
    const char *end = get_opt_value("a,,b,c", &value);
    EXPECT_STREQ(value, "a,b");
    EXPECT_STREQ(end, ",c");
    g_free(value);
    // Empty input still yields a string that has to be freed.
    end = get_opt_value("", &value);
    EXPECT_STREQ(value, "");
    EXPECT_STREQ(end, "");
    g_free(value);
}

} // namespace
