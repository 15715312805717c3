// Configuration files and the option-group registry: sections with and
// without ids, comments, the odd corners of the line patterns, errors and
// their locations, and flat dotted dictionaries.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <string>

namespace {

// Feeds small configuration texts and dictionaries to the parser and then looks up the resulting
// options in three global groups. Text goes through parse_text with an explicit group list, while
// the tests that read a file with zuvo_config_do_parse depend on the groups the fixture has
// registered. Each parsed section becomes an option set in its group, found again by its id or by
// null when it has none. Since the groups outlive a test, the fixture empties them after each one.
// Tests that fill the registry do so in a death-test child, which leaves the parent's table alone.
ZuvoOptsList group_g = {
    .name = "g",
    .head = ZTAILQ_HEAD_INITIALIZER(group_g.head),
    .desc = { { .name = "a", .type = ZUVO_OPT_STRING }, {} },
};

ZuvoOptsList group_h = {
    .name = "h",
    .head = ZTAILQ_HEAD_INITIALIZER(group_h.head),
    .desc = { { .name = "b", .type = ZUVO_OPT_NUMBER }, {} },
};

// The description holds just its terminator, so no option names are declared. The line tests need
// this group because it accepts arbitrary keys.
ZuvoOptsList group_any = {
    .name = "any",
    .head = ZTAILQ_HEAD_INITIALIZER(group_any.head),
    .desc = { {} },
};

// The null entry ends the list; TearDown walks up to it.
ZuvoOptsList *test_lists[] = { &group_g, &group_h, &group_any, nullptr };

// Consumes err: the text is copied into a string before the error is freed, so the result stays
// valid. A null err gives a placeholder, which makes a missing error show up as a text mismatch.
std::string take_error(Error *err)
{
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

// Parses TEXT as the configuration file "test.cfg" into the test groups.
int parse_text(const std::string &text, Error **errp)
{
    // The stream reads straight from the string's storage, so text must live until fclose. The
    // cast only satisfies fmemopen's signature, as mode "r" does not write. The explicit size sets
    // where the input ends, which lets tests end a file without a line feed.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    int ret = zuvo_config_parse(fp, test_lists, "test.cfg", errp);
    fclose(fp);
    return ret;
}

void write_file(const char *name, const std::string &text)
{
    FILE *fp = fopen(name, "w");
    // A fatal assertion needs a function returning void. It leaves this helper only, not the test
    // that called it.
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
}

class ConfigTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Suite set-up runs again when the tests are repeated in one process. The flag keeps the
        // groups from taking further slots in the fixed-size registry.
        static bool registered;
        if (!registered) {
            zuvo_add_opts(&group_g);
            zuvo_add_opts(&group_h);
            zuvo_add_opts(&group_any);
            registered = true;
        }
    }
    void TearDown() override
    {
        // Options left behind would be found by the next test and would break its checks for
        // absent sections.
        for (ZuvoOptsList **l = test_lists; *l; l++) {
            zuvo_opts_reset(*l);
        }
    }
};

TEST_F(ConfigTest, SectionsWithAndWithoutIds)
{
    // The result counts section headers, not assignments: [g] and [h "x0"] make 2. Passing
    // error_abort ends the process on an unexpected error, so no error check is needed afterwards.
    EXPECT_EQ(parse_text("# leading comment\n"
                         "[g]\n"
                         "  a = \"1\"\n"
                         "\n"
                         "[h \"x0\"]\n"
                         "b = \"2\"\n",
                         &error_abort),
              2);
    ZuvoOpts *g = zuvo_opts_find(&group_g, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(zuvo_opt_get(g, "a"), "1");
    ZuvoOpts *h = zuvo_opts_find(&group_h, "x0");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zuvo_opt_get_number(h, "b", 0), 2u);
    // The only h section has the id x0, and a null id does not match it.
    EXPECT_EQ(zuvo_opts_find(&group_h, nullptr), nullptr);
}

TEST_F(ConfigTest, LinePatternCorners)
{
    const std::string long_key(70, 'k');
    EXPECT_EQ(parse_text("[any]\n"
                         "foo\n"                         // a bare key
                         "key=\"v\"\n"                   // no blanks around "="
                         "later = \"x\"\n"
                         "later = \"y\"\n"               // a later assignment wins
                         "empty = \"\"\n"
                         "spaced = \"a b\" trailing\n" + // text after the value
                             long_key + " = \"z\"\n" +
                             "[g",                       // no closing bracket
                         &error_abort),
              2);
    // The unclosed "[g" at the end of the text still counts as a header and opens a section, which
    // is also why the parse returned 2.
    EXPECT_NE(zuvo_opts_find(&group_g, nullptr), nullptr);
    ZuvoOpts *opts = zuvo_opts_find(&group_any, nullptr);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(zuvo_opt_get(opts, "foo"), "");
    // Without blanks around the sign the whole text up to the line end is taken as a bare key, so
    // its value is empty.
    EXPECT_STREQ(zuvo_opt_get(opts, "key=\"v\""), "");
    EXPECT_STREQ(zuvo_opt_get(opts, "later"), "y");
    EXPECT_STREQ(zuvo_opt_get(opts, "empty"), "");
    EXPECT_STREQ(zuvo_opt_get(opts, "spaced"), "a b");
    // a key is cut at 63 bytes and the line still counts as an assignment
    EXPECT_STREQ(zuvo_opt_get(opts, long_key.substr(0, 63).c_str()), "");
}

TEST_F(ConfigTest, Errors)
{
    // An error of the last section's callback comes with the count of headers.
    const struct {
        const char *text;
        int ret;
        const char *message;
    } cases[] = {
        { "  a = \"1\"\n", -EINVAL, "no group defined" },
        { "[g]\n   \n", -EINVAL, "parse error" },
        { "[nosuch]\na = \"1\"\n", 1, "There is no option group 'nosuch'" },
        { "[g]\nzz = \"1\"\n", 1, "Invalid parameter 'zz'" },
        { "[h \"1x\"]\n", 1, "Parameter 'id' expects an identifier" },
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // The first two cases fail while lines are being read and give -EINVAL. The others fail
        // when the single section is handed over at the end of the input, after its header was
        // counted, hence 1.
        EXPECT_EQ(parse_text(c.text, &err), c.ret) << c.text;
        EXPECT_EQ(take_error(err), c.message) << c.text;
    }
}

TEST_F(ConfigTest, FailedCallbackStopsReading)
{
    Error *err = nullptr;
    // A section is handed over when the next header arrives, so nosuch fails on reaching [h].
    // Input is still left at that point, so the result is -EINVAL instead of a count, and h is
    // never filled.
    EXPECT_EQ(parse_text("[g]\na = \"1\"\n[nosuch]\n[h]\nb = \"2\"\n", &err), -EINVAL);
    EXPECT_EQ(take_error(err), "There is no option group 'nosuch'");
    // the section before the failing one stays
    EXPECT_NE(zuvo_opts_find(&group_g, nullptr), nullptr);
    EXPECT_EQ(zuvo_opts_find(&group_h, nullptr), nullptr);
}

TEST_F(ConfigTest, ErrorsNameFileAndLine)
{
    // an error bound for error_abort is reported where it is made, so the
    // report shows the location current at that moment
    EXPECT_DEATH(parse_text("[g]\n# comment\n   \n", &error_abort), "test.cfg:3: parse error");
    EXPECT_DEATH(parse_text("\na = \"1\"\n", &error_abort), "test.cfg:2: no group defined");
}

TEST_F(ConfigTest, CallbacksRunAtTheLastAssignmentLine)
{
    write_file("loc.cfg", "[g]\na = \"1\"\n\n[h]\nb = \"2\"\n# end\n");
    testing::internal::CaptureStderr();
    int ret = zuvo_read_config_file(
        "loc.cfg",
        [](const char *group, ZDict *, void *, Error **) { error_report("section %s", group); },
        &error_abort);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 2);
    EXPECT_NE(out.find("loc.cfg:2: section g\n"), std::string::npos) << out;
    EXPECT_NE(out.find("loc.cfg:5: section h\n"), std::string::npos) << out;

    // the location is popped afterwards
    testing::internal::CaptureStderr();
    error_report("after");
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("loc.cfg"), std::string::npos) << out;
}

TEST_F(ConfigTest, LongLineIsAParseErrorAtThatLine)
{
    // The first 1023 bytes of this line are a whole assignment and its tail
    // is another one: read in pieces, it would silently set b as well.
    std::string head = "x = \"" + std::string(1023 - 6, 'v') + "\"";
    ASSERT_EQ(head.size(), 1023u);
    std::string text = "[any]\n" + head + " b = \"2\"\n";
    Error *err = nullptr;
    EXPECT_EQ(parse_text(text, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "parse error");
    // The error comes before the section is handed over, so not even the first assignment is kept.
    EXPECT_EQ(zuvo_opts_find(&group_any, nullptr), nullptr);
    EXPECT_DEATH(parse_text(text, &error_abort), "test.cfg:2: parse error");
}

TEST_F(ConfigTest, LinesThatFitTheBufferAreRead)
{
    // 1022 bytes and a line feed fill the buffer exactly; 1023 bytes and a
    // line feed, or 1023 bytes at the end of the file, are still whole lines.
    for (size_t len : { 1022u, 1023u }) {
        for (bool final_newline : { true, false }) {
            std::string line = "k = \"" + std::string(len - 6, 'v') + "\"";
            ASSERT_EQ(line.size(), len);
            std::string text = "[any]\n" + line + (final_newline ? "\n" : "");
            Error *err = nullptr;
            EXPECT_EQ(parse_text(text, &err), 1) << len << " " << take_error(err);
            ZuvoOpts *opts = zuvo_opts_find(&group_any, nullptr);
            ASSERT_NE(opts, nullptr);
            // The value is the line without the 6 bytes of key, blanks, sign and quotes, so a
            // truncated value would show here.
            EXPECT_EQ(strlen(zuvo_opt_get(opts, "k")), len - 6);
            // All four rounds use a section without an id, so each must start from an empty group
            // to see its own value.
            zuvo_opts_reset(&group_any);
        }
    }
}

TEST_F(ConfigTest, ReadConfigFileOpenError)
{
    Error *err = nullptr;
    EXPECT_EQ(zuvo_read_config_file("missing.cfg", zuvo_config_do_parse, &err), -ENOENT);
    EXPECT_EQ(take_error(err), "Could not open 'missing.cfg': No such file or directory");
}

TEST_F(ConfigTest, ReadConfigFileUsesRegisteredGroups)
{
    write_file("reg.cfg", "[h \"r1\"]\n  b = \"7\"\n");
    // No list is passed here: the group h is found through the registry filled by SetUpTestSuite.
    EXPECT_EQ(zuvo_read_config_file("reg.cfg", zuvo_config_do_parse, &error_abort), 1);
    EXPECT_EQ(zuvo_opt_get_number(zuvo_opts_find(&group_h, "r1"), "b", 0), 7u);
}

TEST_F(ConfigTest, Registry)
{
    EXPECT_EQ(zuvo_find_opts_err("g", &error_abort), &group_g);
    Error *err = nullptr;
    EXPECT_EQ(zuvo_find_opts_err("nosuch", &err), nullptr);
    EXPECT_EQ(take_error(err), "There is no option group 'nosuch'");

    testing::internal::CaptureStderr();
    // Unlike zuvo_find_opts_err, this lookup has no error argument and reports to stderr, so the
    // output is captured to check the message.
    EXPECT_EQ(zuvo_find_opts("nosuch"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("There is no option group 'nosuch'"),
              std::string::npos);

    // The first call creates the set without an id and the second must return the same pointer.
    ZuvoOpts *single = zuvo_find_opts_singleton("h");
    EXPECT_EQ(zuvo_find_opts_singleton("h"), single);
    EXPECT_EQ(zuvo_opts_id(single), nullptr);
}

TEST_F(ConfigTest, RegistryOverflowAborts)
{
    // The statement runs in a child process, so the parent's table does not fill up. Only 47
    // groups fit, so 48 additions overflow whatever was registered before.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 48; i++) {
                zuvo_add_opts(&group_any);
            }
        },
        "ran out of space in vm_config_groups");
    EXPECT_DEATH(
        {
            for (int i = 0; i < 5; i++) {
                zuvo_add_drive_opts(&group_any);
            }
        },
        "ran out of space in drive_config_groups");
}

TEST_F(ConfigTest, RegistryHoldsFortySevenGroups)
{
    EXPECT_EXIT(
        {
            int free_slots = 0;
            while (vm_config_groups[free_slots]) {
                // The loop stops at the first empty entry, and the next loop adds just enough
                // groups to fill index 46.
                free_slots++;
            }
            for (int i = free_slots; i < 47; i++) {
                zuvo_add_opts(&group_any);
            }
            exit(vm_config_groups[47] == nullptr && vm_config_groups[46] == &group_any ? 0
                                                                                     : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The caller owns the returned dictionary and releases it with zobject_unref.
ZDict *dict_of(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    ZDict *d = zdict_new();
    for (const auto &e : entries) {
        zdict_put_str(d, e.first, e.second);
    }
    return d;
}

TEST_F(ConfigTest, FlatDictionaries)
{
    ZuvoOptsList *only_g[] = { &group_g, nullptr };

    ZDict *d = dict_of({ { "g.a", "1" }, { "other.x", "2" } });
    // The parser removes the entries it uses: g.a goes into the group, while other.x has no group
    // in only_g and remains.
    EXPECT_TRUE(zuvo_config_parse_zdict(d, only_g, &error_abort));
    EXPECT_STREQ(zuvo_opt_get(zuvo_opts_find(&group_g, nullptr), "a"), "1");
    // entries of other groups stay
    EXPECT_EQ(zdict_size(d), 1u);
    EXPECT_TRUE(zdict_haskey(d, "other.x"));
    zobject_unref(d);
    zuvo_opts_reset(&group_g);

    // Numbered keys make one option set per index, with group and index as the id: g.0.a becomes
    // option a of the set "g.0". No set without an id appears.
    d = dict_of({ { "g.0.a", "1" }, { "g.1.a", "2" } });
    EXPECT_TRUE(zuvo_config_parse_zdict(d, only_g, &error_abort));
    EXPECT_STREQ(zuvo_opt_get(zuvo_opts_find(&group_g, "g.0"), "a"), "1");
    EXPECT_STREQ(zuvo_opt_get(zuvo_opts_find(&group_g, "g.1"), "a"), "2");
    EXPECT_EQ(zuvo_opts_find(&group_g, nullptr), nullptr);
    zobject_unref(d);
    zuvo_opts_reset(&group_g);
}

TEST_F(ConfigTest, FlatDictionaryErrors)
{
    ZuvoOptsList *only_g[] = { &group_g, nullptr };
    const struct {
        std::initializer_list<std::pair<const char *, const char *>> entries;
        const char *message;
    } cases[] = {
        { { { "g.a", "1" }, { "g.zz", "2" } }, "Unknown option 'zz' for [g]" },
        { { { "g.0.a", "1" }, { "g.x", "2" } }, "Unused option 'x' for [g]" },
        { { { "g.0", "1" } }, "[g] section (index 0) does not consist of keys" },
        { { { "g.0.zz", "1" } }, "[g] section doesn't support the option 'zz'" },
    };
    // The cases in turn are an unknown key beside a valid one, plain and numbered keys mixed, an
    // index holding a value instead of keys, and an unknown key below an index.
    for (const auto &c : cases) {
        ZDict *d = dict_of(c.entries);
        Error *err = nullptr;
        EXPECT_FALSE(zuvo_config_parse_zdict(d, only_g, &err)) << c.message;
        EXPECT_EQ(take_error(err), c.message);
        zobject_unref(d);
        // A case may fail after part of its input was stored, so the group is emptied before the
        // next one.
        zuvo_opts_reset(&group_g);
    }
}

} // namespace
