// Authorization objects: rule lists with exact and glob rules, the rule
// helpers, the single-identity kind, rule files, creation by the user and
// the lookups by id.
#include <gtest/gtest.h>

#include "authz/list.h"
#include "authz/listfile.h"
#include "authz/simple.h"
#include "test-util.h"
#include "trace-capture.h"
#include "zom/object_interfaces.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-init-commands.h"
#include "../zapi/zapi-test.h"

#include <fnmatch.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace
{

class AuthZTest : public testing::Test
{
  protected:
    // Registers the object types, which has to happen before a test creates an object by type.
    void SetUp() override { module_call_init(MODULE_INIT_ZOM); }
    // Removal goes by the fixed list of ids below. A test that puts an object under another id
    // must add that id, or the object outlives the test.
    void TearDown() override
    {
        // Each test's objects go, so that ids can repeat across tests.
        for (const char *id : {"a", "b", "c", "f", "s", "x"}) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id);
            if (obj) {
                // The tests keep plain pointers from the constructors and do not unref them;
                // taking the object out of the root is what ends it.
                object_unparent(obj);
            }
        }
    }

    static std::string path(const char *name) { return zuvo_test_tmpdir() + "/" + name; }
    static std::string write_file(const char *name, const std::string &text)
    {
        std::string p = path(name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. An existing file is truncated, which lets a test
        // rewrite its rules in place.
        std::ofstream(p) << text;
        return p;
    }
};

// Whether the JSON value GOT equals the JSON text WANT (members in any order).
testing::AssertionResult json_equal(ZObject *got, const char *want)
{
    // The parsed value belongs to this function and is released once compared; GOT stays with the
    // caller.
    ZObject *w = json(want);
    bool same = zobject_is_equal(got, w);
    zobject_unref(w);
    if (same) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << to_json(got) << " is not " << want;
}

// Reads the rules back through the object's property rather than from the struct, so the
// conversion to JSON is tested as well.
testing::AssertionResult rules_are(ZAuthZList *list, const char *want)
{
    ZObject *rules = object_property_get_zobject(OBJECT(list), "rules", &error_abort);
    // The result already holds any failure text, so the value can be released before returning.
    testing::AssertionResult r = json_equal(rules, want);
    zobject_unref(rules);
    return r;
}

// The message of *ERR, which is freed and cleared; "" when there is none.
std::string take(Error **err)
{
    // take_error gets the pointer by value and cannot clear the caller's variable, so that happens
    // here and the same variable can serve the next call.
    std::string msg = take_error(*err);
    *err = nullptr;
    return msg;
}

// Whether LIST admits IDENTITY; a decision never sets an error.
bool allowed(ZAuthZ *authz, const char *identity)
{
    // Tells a plain refusal from a failure: both return false, but a failure also sets an error,
    // which is reported here along with the identity.
    Error *err = nullptr;
    bool ok = zauthz_is_allowed(authz, identity, &err);
    EXPECT_EQ(take(&err), "") << identity;
    return ok;
}

TEST_F(AuthZTest, ListDecidesByFirstMatchingRuleElseByPolicy)
{
    ZAuthZList *deny = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    // With no rules there is nothing to match, so the list's policy answers, for the empty
    // identity too.
    EXPECT_FALSE(allowed(ZAUTHZ(deny), "fred"));
    EXPECT_FALSE(allowed(ZAUTHZ(deny), ""));
    ZAuthZList *allow = zauthz_list_new("b", ZAUTHZ_LIST_POLICY_ALLOW, &error_abort);
    EXPECT_TRUE(allowed(ZAUTHZ(allow), "fred"));

    // fred allowed exactly, everyone else refused by a catch-all.
    EXPECT_EQ(zauthz_list_append_rule(allow, "fred", ZAUTHZ_LIST_POLICY_ALLOW,
                                      ZAUTHZ_LIST_FORMAT_EXACT, &error_abort),
              0u);
    // The return value is the index the rule was given: fred's is 0, the catch-all's is 1.
    EXPECT_EQ(zauthz_list_append_rule(allow, "*", ZAUTHZ_LIST_POLICY_DENY, ZAUTHZ_LIST_FORMAT_GLOB,
                                      &error_abort),
              1u);
    EXPECT_TRUE(allowed(ZAUTHZ(allow), "fred"));
    // Rule 0 does not match bob, and rule 1 refuses him although the list's own policy is to
    // allow.
    EXPECT_FALSE(allowed(ZAUTHZ(allow), "bob"));
    EXPECT_FALSE(allowed(ZAUTHZ(allow), "Fred")); // exact is case-sensitive

    // The catch-all first: it decides for fred too.
    ZAuthZList *swapped = zauthz_list_new("c", ZAUTHZ_LIST_POLICY_ALLOW, &error_abort);
    // The same two rules in the opposite order; nothing behind a catch-all is reached.
    zauthz_list_append_rule(swapped, "*", ZAUTHZ_LIST_POLICY_DENY, ZAUTHZ_LIST_FORMAT_GLOB,
                            &error_abort);
    zauthz_list_append_rule(swapped, "fred", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_EXACT,
                            &error_abort);
    EXPECT_FALSE(allowed(ZAUTHZ(swapped), "fred"));
}

TEST_F(AuthZTest, RuleMatchingTable)
{
    // Each row becomes a single allow rule in a list that denies by default, so being admitted
    // means exactly that the rule matched. Globs must cover the whole identity: "a*b" takes "ab"
    // but not "abc", and "?" stands for one character, no fewer and no more.
    static const struct {
        const char *match;
        ZAuthZListFormat format;
        const char *identity;
        bool matches;
    } rows[] = {
        {"admin?", ZAUTHZ_LIST_FORMAT_GLOB, "admin1", true},
        {"admin?", ZAUTHZ_LIST_FORMAT_GLOB, "admin", false},
        {"admin?", ZAUTHZ_LIST_FORMAT_GLOB, "admin12", false},
        {"*", ZAUTHZ_LIST_FORMAT_GLOB, "", true},
        {"*", ZAUTHZ_LIST_FORMAT_GLOB, "anyone at all", true},
        {"a*b", ZAUTHZ_LIST_FORMAT_GLOB, "ab", true},
        {"a*b", ZAUTHZ_LIST_FORMAT_GLOB, "abc", false},
        {"\\*", ZAUTHZ_LIST_FORMAT_GLOB, "\\x", true}, // no escape character
        {"[ab]", ZAUTHZ_LIST_FORMAT_GLOB, "a", false}, // no bracket classes
        {"[ab]", ZAUTHZ_LIST_FORMAT_GLOB, "[ab]", true},
        {"Fred", ZAUTHZ_LIST_FORMAT_EXACT, "fred", false},
        {"fred", ZAUTHZ_LIST_FORMAT_EXACT, "fred", true},
        {"fr*", ZAUTHZ_LIST_FORMAT_EXACT, "fred", false},
        {"fr*", ZAUTHZ_LIST_FORMAT_EXACT, "fr*", true},
        {"", ZAUTHZ_LIST_FORMAT_EXACT, "", true},
    };
    for (const auto &row : rows) {
        ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
        zauthz_list_append_rule(list, row.match, ZAUTHZ_LIST_POLICY_ALLOW, row.format,
                                &error_abort);
        EXPECT_EQ(allowed(ZAUTHZ(list), row.identity), row.matches)
            << row.match << " vs " << row.identity;
        // The next row creates its list under the same id, so this one has to go first.
        object_unparent(OBJECT(list));
    }
}

// A rule of no known format admits nobody, even where a later rule or the
// policy would.
TEST_F(AuthZTest, RuleOfUnknownFormatRefuses)
{
    ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_ALLOW, &error_abort);
    zauthz_list_append_rule(list, "x", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_EXACT,
                            &error_abort);
    zauthz_list_append_rule(list, "*", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_GLOB,
                            &error_abort);
    // "x" does not match fred, so the decision passes to the catch-all.
    EXPECT_TRUE(allowed(ZAUTHZ(list), "fred"));
    // Written straight into the first rule's record, behind the helpers. That rule's text does not
    // match fred either, so the refusal below comes from the format alone and ends the search
    // before the catch-all or the allowing policy is reached.
    list->rules->value->format = ZAuthZListFormat(ZAUTHZ_LIST_FORMAT__MAX);
    EXPECT_FALSE(allowed(ZAUTHZ(list), "fred"));
}

// Glob rules agree with the C library's fnmatch without escapes over
// random patterns of a, b, * and ? and random identities of a and b.
TEST_F(AuthZTest, GlobAgreesWithFnmatch)
{
    // A fixed seed gives the same patterns in each run, so a failure can be repeated.
    std::mt19937 rng(20261219);
    // The choice below is modulo 4, which leaves out the string's terminating null. Brackets are
    // left out as well: fnmatch reads them as a class, while these rules take them literally.
    const char pattern_chars[] = "ab*?";
    ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    int matched = 0;
    for (int i = 0; i < 20000; i++) {
        std::string pattern, identity;
        // Lengths run from 0 to 6, so empty patterns and empty identities occur too.
        for (int n = rng() % 7; n > 0; n--) {
            pattern += pattern_chars[rng() % 4];
        }
        for (int n = rng() % 7; n > 0; n--) {
            identity += "ab"[rng() % 2];
        }
        // One list serves the whole run, with a single rule added and removed in each round. It
        // denies by default, so admission again means that the rule matched.
        zauthz_list_append_rule(list, pattern.c_str(), ZAUTHZ_LIST_POLICY_ALLOW,
                                ZAUTHZ_LIST_FORMAT_GLOB, &error_abort);
        bool want = fnmatch(pattern.c_str(), identity.c_str(), FNM_NOESCAPE) == 0;
        // An ASSERT, so the run stops at the first disagreement instead of printing thousands.
        ASSERT_EQ(allowed(ZAUTHZ(list), identity.c_str()), want)
            << "pattern '" << pattern << "' identity '" << identity << "'";
        matched += want;
        // Deletion finds the rule by its match text and returns the index it had. Getting 0
        // confirms that no rule was left over from an earlier round.
        ASSERT_EQ(zauthz_list_delete_rule(list, pattern.c_str()), 0);
    }
    // Both answers were well represented.
    EXPECT_GT(matched, 2000);
    // Between a tenth and nine tenths of the 20000 rounds must match; otherwise a matcher that
    // gave one constant answer could agree nearly all the time.
    EXPECT_LT(matched, 18000);
}

TEST_F(AuthZTest, RuleHelpersKeepPositions)
{
    ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    const ZAuthZListPolicy allow = ZAUTHZ_LIST_POLICY_ALLOW;
    const ZAuthZListFormat exact = ZAUTHZ_LIST_FORMAT_EXACT;
    // Into an empty list at any index: first.
    EXPECT_EQ(zauthz_list_insert_rule(list, "m", allow, exact, 5, &error_abort), 0u);
    // The returned index is where the rule ended up. The list grows as m, mz, amz, abmz, abmyz:
    // inserting at 3 puts y in front of z, which held that index.
    EXPECT_EQ(zauthz_list_append_rule(list, "z", allow, exact, &error_abort), 1u);
    EXPECT_EQ(zauthz_list_insert_rule(list, "a", allow, exact, 0, &error_abort), 0u);
    EXPECT_EQ(zauthz_list_insert_rule(list, "b", allow, exact, 1, &error_abort), 1u);
    EXPECT_EQ(zauthz_list_insert_rule(list, "y", allow, exact, 3, &error_abort), 3u);
    // Match texts here are one letter long, so a letter's place in the string is its rule's index.
    auto order = [&] {
        std::string s;
        for (ZAuthZListRuleList *r = list->rules; r; r = r->next) {
            s += r->value->match;
        }
        return s;
    };
    EXPECT_EQ(order(), "abmyz");
    // An index beyond the five rules appends, and the result is the real position 5, not the 70
    // asked for.
    EXPECT_EQ(zauthz_list_insert_rule(list, "q", allow, exact, 70, &error_abort), 5u);
    EXPECT_EQ(order(), "abmyzq");

    // No rule has this text, so -1 comes back and the list stays as it was.
    EXPECT_EQ(zauthz_list_delete_rule(list, "nobody"), -1);
    EXPECT_EQ(order(), "abmyzq");
    // Each result is the index at the moment of deletion: m at 2 leaves abyzq, a at 0 leaves byzq,
    // and q is then at 3.
    EXPECT_EQ(zauthz_list_delete_rule(list, "m"), 2);
    EXPECT_EQ(zauthz_list_delete_rule(list, "a"), 0);
    EXPECT_EQ(zauthz_list_delete_rule(list, "q"), 3);
    EXPECT_EQ(order(), "byz");
    // The rules carry their format, so they read back with it.
    EXPECT_TRUE(rules_are(list, R"([{"match": "b", "policy": "allow", "format": "exact"},
                                    {"match": "y", "policy": "allow", "format": "exact"},
                                    {"match": "z", "policy": "allow", "format": "exact"}])"));
}

TEST_F(AuthZTest, InsertIntoTwoRulesAtSevenAppends)
{
    ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    zauthz_list_append_rule(list, "one", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_EXACT,
                            &error_abort);
    zauthz_list_append_rule(list, "two", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_EXACT,
                            &error_abort);
    // Seven lies past the end of a list of two, so the rule goes last and its real index, 2, is
    // returned.
    EXPECT_EQ(zauthz_list_insert_rule(list, "three", ZAUTHZ_LIST_POLICY_DENY,
                                      ZAUTHZ_LIST_FORMAT_EXACT, 7, &error_abort),
              2u);
    // Checked with ASSERT because the next line reads through this pointer.
    ASSERT_NE(list->rules->next->next, nullptr);
    EXPECT_STREQ(list->rules->next->next->value->match, "three");
}

TEST_F(AuthZTest, RulesThroughTheManagementCommands)
{
    ZAuthZList *list = zauthz_list_new("a", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    // The first rule gives no format. It is compared with what is read back below, so the member
    // must stay absent and not be filled in with a default.
    const char *rules = R"([{"match": "fred", "policy": "allow"}, )"
                        R"({"match": "adm*", "policy": "allow", "format": "glob"}])";
    ZObject *value = json(rules);
    zmp_zom_set("/objects/a", "rules", value, &error_abort);
    // The caller still owns the value after the set and releases it.
    zobject_unref(value);
    ZObject *got = zmp_zom_get("/objects/a", "rules", &error_abort);
    EXPECT_TRUE(json_equal(got, rules));
    zobject_unref(got);
    // admin passes fred's rule and meets the glob "adm*"; bob matches neither and falls to the
    // denying policy.
    EXPECT_TRUE(allowed(ZAUTHZ(list), "admin"));
    EXPECT_FALSE(allowed(ZAUTHZ(list), "bob"));

    value = json(R"("allow")");
    zmp_zom_set("/objects/a", "policy", value, &error_abort);
    zobject_unref(value);
    // The rules are unchanged and still do not match bob, but the policy he falls to now allows.
    EXPECT_TRUE(allowed(ZAUTHZ(list), "bob"));

    // A rule without a policy: the whole new list is refused, and the old
    // one is gone as well (the sanitizer build sees nothing leak).
    Error *err = nullptr;
    value = json(R"([{"match": "x", "policy": "deny"}, {"match": "fred"}])");
    zmp_zom_set("/objects/a", "rules", value, &err);
    zobject_unref(value);
    // The index in the message counts from 0, so rules[1] is the second rule.
    EXPECT_EQ(take(&err), "Parameter 'rules[1].policy' is missing");
    EXPECT_EQ(list->rules, nullptr);
    EXPECT_TRUE(rules_are(list, "[]"));
    // The refused list began with a rule denying x. Admitting x shows that not even its valid
    // first rule was kept, and that the policy set earlier still holds.
    EXPECT_TRUE(allowed(ZAUTHZ(list), "x"));

    // A policy name outside the enumeration fails in the same way, with the message naming the
    // value.
    value = json(R"([{"match": "x", "policy": "maybe"}])");
    zmp_zom_set("/objects/a", "rules", value, &err);
    zobject_unref(value);
    EXPECT_EQ(take(&err), "Parameter 'policy' does not accept value 'maybe'");
    EXPECT_EQ(list->rules, nullptr);
}

TEST_F(AuthZTest, SimpleAdmitsItsOneIdentity)
{
    ZAuthZSimple *simple = zauthz_simple_new("s", "fred", &error_abort);
    EXPECT_TRUE(allowed(ZAUTHZ(simple), "fred"));
    EXPECT_FALSE(allowed(ZAUTHZ(simple), "Fred"));
    // The comparison covers the whole string, with nothing trimmed.
    EXPECT_FALSE(allowed(ZAUTHZ(simple), "fred "));
    EXPECT_FALSE(allowed(ZAUTHZ(simple), ""));

    Error *err = nullptr;
    // This path checks the options against the schema, which reports the missing member before an
    // object is made.
    EXPECT_FALSE(user_creatable_add_from_str("authz-simple,id=x", &err));
    EXPECT_EQ(take(&err), "Parameter 'identity' is missing");
    // Created without the schema's check, completion still refuses it.
    EXPECT_EQ(
        object_new_with_props(TYPE_ZAUTHZ_SIMPLE, object_get_objects_root(), "x", &err, nullptr),
        nullptr);
    EXPECT_EQ(take(&err), "The 'identity' property must be set");
    // The object was meant to go under the root as "x"; after the failure nothing is left there.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "x"), nullptr);
}

TEST_F(AuthZTest, ListFileLoadsItsRules)
{
    std::string file = write_file("rules.json", R"({"policy": "allow", "rules": [
        {"match": "fred", "policy": "deny"},
        {"match": "*.example.com", "policy": "deny", "format": "glob"}]})");
    // The third argument is the refresh flag; false means no file monitor is asked for.
    ZAuthZListFile *lf = zauthz_list_file_new("f", file.c_str(), false, &error_abort);
    EXPECT_FALSE(allowed(ZAUTHZ(lf), "fred"));
    // Matches the glob "*.example.com"; bob below matches neither rule and gets the file's policy.
    EXPECT_FALSE(allowed(ZAUTHZ(lf), "www.example.com"));
    EXPECT_TRUE(allowed(ZAUTHZ(lf), "bob"));
    ASSERT_NE(lf->list, nullptr);
    // The list built from the file has no parent in the object tree, so it cannot be found by id
    // and lives with the file object that holds it.
    EXPECT_EQ(OBJECT(lf->list)->parent, nullptr);

    // A file without "policy" denies by default.
    file = write_file("rules2.json", R"({"rules": [{"match": "bob", "policy": "allow"}]})");
    // Uses another id because "f" is still taken by the first object.
    ZAuthZListFile *lf2 = zauthz_list_file_new("a", file.c_str(), false, &error_abort);
    EXPECT_TRUE(allowed(ZAUTHZ(lf2), "bob"));
    EXPECT_FALSE(allowed(ZAUTHZ(lf2), "fred"));
}

TEST_F(AuthZTest, ListFileRefusals)
{
    std::string missing = path("missing.json");
    GError *gerr = nullptr;
    char *unused = nullptr;
    // Provokes the same read failure once directly, because GLib's wording for it depends on the
    // system and the locale; the expected message is then built from that text.
    ASSERT_FALSE(g_file_get_contents(missing.c_str(), &unused, nullptr, &gerr));
    std::string glib_text = gerr->message;
    g_error_free(gerr);

    // A file that loads without trouble, so in the row that uses it the refresh flag is what gets
    // refused.
    const std::string valid = write_file("valid.json", R"({"rules": []})");
    // Two empty strings have a meaning of their own: an empty filename leaves the property unset,
    // and an empty error accepts any message as long as there is one.
    const struct {
        std::string filename;
        bool refresh;
        std::string error;
    } rows[] = {
        {write_file("array.json", R"([{"match": "fred", "policy": "allow"}])"), false,
         "File '" + path("array.json") + "' must contain a JSON object"},
        {write_file("member.json", R"({"policy": "deny", "users": []})"), false,
         "Property 'authz-list.users' not found"},
        {write_file("policy.json", R"({"policy": "perhaps"})"), false,
         "Parameter 'policy' does not accept value 'perhaps'"},
        {write_file("syntax.json", R"({"policy": )"), false, ""},
        {missing, false, "Unable to read '" + missing + "': " + glib_text},
        {valid, true, "File monitoring not available on this platform"},
        {"", false, "filename not provided"},
    };
    for (const auto &row : rows) {
        Error *err = nullptr;
        // The constructor function takes a filename, so the row without one creates the object
        // directly with no properties given.
        Object *obj =
            row.filename.empty()
                ? object_new_with_props(TYPE_ZAUTHZ_LIST_FILE, object_get_objects_root(), "f", &err,
                                        nullptr)
                : OBJECT(zauthz_list_file_new("f", row.filename.c_str(), row.refresh, &err));
        EXPECT_EQ(obj, nullptr) << row.filename;
        std::string msg = take(&err);
        if (row.error.empty()) {
            EXPECT_NE(msg, "") << row.filename; // the JSON reader's own words
        } else {
            EXPECT_EQ(msg, row.error) << row.filename;
        }
        // Nothing stays behind under "f", which also leaves the id free for the next row.
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "f"), nullptr);
    }
}

// The change handler a file monitor would call: created and modified events
// reload, a failed reload leaves no rules, other events change nothing.
TEST_F(AuthZTest, ListFileReloadsOnChangeEvents)
{
    std::string file = write_file("live.json", R"({"rules": [{"match": "a", "policy": "allow"}]})");
    // Created without a monitor, so the calls below are what drives the reload.
    ZAuthZListFile *lf = zauthz_list_file_new("f", file.c_str(), false, &error_abort);
    EXPECT_TRUE(allowed(ZAUTHZ(lf), "a"));

    // The file changes before the two ignored events are sent, so a reload on either of them would
    // drop the rule for a and fail the check that follows.
    write_file("live.json", R"({"rules": [{"match": "b", "policy": "allow"}]})");
    zauthz_list_file_event(1, 2 /* deleted */, "live.json", lf);
    zauthz_list_file_event(1, 3 /* attributes */, "live.json", lf);
    EXPECT_TRUE(allowed(ZAUTHZ(lf), "a"));
    zauthz_list_file_event(1, 1 /* modified */, "live.json", lf);
    EXPECT_FALSE(allowed(ZAUTHZ(lf), "a"));
    EXPECT_TRUE(allowed(ZAUTHZ(lf), "b"));

    // Valid JSON but not an object, so loading fails.
    write_file("live.json", "[]");
    {
        TraceCapture trace("zauthz_list_file_refresh");
        zauthz_list_file_event(1, 0 /* created */, "live.json", lf);
        // The failed load gives up the old list instead of keeping it, and without a list the
        // identity admitted a moment ago is refused.
        EXPECT_EQ(lf->list, nullptr);
        EXPECT_FALSE(allowed(ZAUTHZ(lf), "b"));
        char want[256];
        // Printed with the same pointer and path the trace receives, since the address differs
        // from run to run.
        snprintf(want, sizeof(want),
                 "zauthz_list_file_refresh AuthZ file %p load filename=%s "
                 "success=0\n",
                 static_cast<void *>(lf), file.c_str());
        EXPECT_NE(trace.text().find(want), std::string::npos) << want;
    }
    write_file("live.json", R"({"policy": "allow"})");
    // A failed reload is not final: the next event loads the corrected file, which has no rules,
    // so its policy decides.
    zauthz_list_file_event(1, 1, "live.json", lf);
    EXPECT_TRUE(allowed(ZAUTHZ(lf), "anyone"));
}

TEST_F(AuthZTest, CreatedByTheUser)
{
    std::string file = write_file("user.json", R"({"rules": [{"match": "u", "policy": "allow"}]})");

    // The schema's "authz-listfile" makes an "authz-list-file", as text and
    // through object-add.
    std::string kv = "authz-listfile,id=f,filename=" + file;
    // The path goes into the option text as it is, so it must not contain a comma, which would
    // start a new option.
    ASSERT_TRUE(user_creatable_add_from_str(kv.c_str(), &error_abort));
    Object *f = object_resolve_path_component(object_get_objects_root(), "f");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(object_get_typename(f), "authz-list-file");
    EXPECT_TRUE(allowed(ZAUTHZ(f), "u"));

    // A command table private to this test, filled here and emptied again at the end.
    ZmpCommandList cmds;
    ZTAILQ_INIT(&cmds);
    zmp_init_marshal(&cmds);
    // Puts the arguments into an object-add request and returns the reply as text, so results are
    // compared as whole JSON strings.
    auto run = [&](const std::string &args) {
        return zmp_test_run(&cmds, R"({"execute": "object-add", "arguments": )" + args + "}");
    };
    // The path is placed inside a JSON string without escaping, so it must contain no quote or
    // backslash.
    EXPECT_EQ(run(R"({"zom-type": "authz-listfile", "id": "a", "filename": ")" + file + "\"}"),
              R"({"return": {}})");
    EXPECT_STREQ(object_get_typename(object_resolve_path_component(object_get_objects_root(), "a")),
                 "authz-list-file");
    EXPECT_EQ(run(R"({"zom-type": "authz-list", "id": "b", "policy": "allow",
                      "rules": [{"match": "x", "policy": "deny", "format": "glob"}]})"),
              R"({"return": {}})");
    Object *b = object_resolve_path_component(object_get_objects_root(), "b");
    // The rule's glob has no wildcard and matches just the one text; y falls to the policy.
    EXPECT_FALSE(allowed(ZAUTHZ(b), "x"));
    EXPECT_TRUE(allowed(ZAUTHZ(b), "y"));
    // The loop below creates its lists as "b" again, so the id has to be free.
    object_unparent(b);
    // An empty list of rules and no list at all both leave the policy alone.
    for (const char *rules : {R"(, "rules": [])", ""}) {
        EXPECT_EQ(run(std::string(R"({"zom-type": "authz-list", "id": "b", "policy": "allow")") +
                      rules + "}"),
                  R"({"return": {}})");
        b = object_resolve_path_component(object_get_objects_root(), "b");
        // An empty array and an absent member end up the same, as a null list head, so even x,
        // refused before, is admitted by the policy.
        EXPECT_EQ(ZAUTHZ_LIST(b)->rules, nullptr) << rules;
        EXPECT_TRUE(allowed(ZAUTHZ(b), "x")) << rules;
        object_unparent(b);
    }
    EXPECT_EQ(run(R"({"zom-type": "authz-simple", "id": "s", "identity": "me"})"),
              R"({"return": {}})");
    EXPECT_TRUE(
        allowed(ZAUTHZ(object_resolve_path_component(object_get_objects_root(), "s")), "me"));

    // The schema knows "authz-pam"; no such type exists.
    EXPECT_EQ(run(R"({"zom-type": "authz-pam", "id": "c", "service": "login"})"),
              R"({"error": {"class": "GenericError", "desc": "invalid object type: authz-pam"}})");
    // The missing member is reported here rather than the unknown type, so the arguments are
    // checked against the schema before the type is looked up.
    EXPECT_EQ(run(R"({"zom-type": "authz-pam", "id": "c"})"),
              R"({"error": {"class": "GenericError", "desc": "Parameter 'service' is missing"}})");
    Error *err = nullptr;
    // The text form fails on the unknown type with the same message as the command.
    EXPECT_FALSE(user_creatable_add_from_str("authz-pam,id=c,service=login", &err));
    EXPECT_EQ(take(&err), "invalid object type: authz-pam");
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "c"), nullptr);
    // Each entry is unlinked before it is freed, and the loop ends when the head of the list is
    // null.
    while (ZmpCommand *cmd = ZTAILQ_FIRST(&cmds)) {
        ZTAILQ_REMOVE(&cmds, cmd, node);
        g_free(cmd);
    }
}

TEST_F(AuthZTest, ByIdLookups)
{
    // The returned pointer is not needed: the object stays under the root as "s" until TearDown.
    zauthz_simple_new("s", "fred", &error_abort);
    Error *err = nullptr;
    EXPECT_TRUE(zauthz_is_allowed_by_id("s", "fred", &err));
    EXPECT_EQ(take(&err), "");
    // A refusal returns false with no error set. The two cases further down return false as well,
    // and the error is what tells them apart.
    EXPECT_FALSE(zauthz_is_allowed_by_id("s", "bob", &err));
    EXPECT_EQ(take(&err), "");

    EXPECT_FALSE(zauthz_is_allowed_by_id("nobody", "fred", &err));
    EXPECT_EQ(take(&err), "Cannot find ZAuthZ object ID nobody");

    // An object that exists under the id but is of another kind, which gives a different error
    // from an unknown id.
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=x,data=letmein", &error_abort));
    EXPECT_FALSE(zauthz_is_allowed_by_id("x", "fred", &err));
    EXPECT_EQ(take(&err), "Object 'x' is not a ZAuthZ subclass");
}

TEST_F(AuthZTest, TracePointsFollowTheirFormats)
{
    std::string file = write_file("t.json", R"({"rules": [{"match": "g*", "policy": "allow",
                                                           "format": "glob"}]})");
    // Started before the objects are created, because loading the rule file is one of the events
    // expected.
    TraceCapture trace("zauthz_*");
    ZAuthZSimple *simple = zauthz_simple_new("s", "fred", &error_abort);
    EXPECT_FALSE(allowed(ZAUTHZ(simple), "bob"));
    ZAuthZListFile *lf = zauthz_list_file_new("f", file.c_str(), false, &error_abort);
    EXPECT_FALSE(allowed(ZAUTHZ(lf), "joe"));
    std::string log = trace.text();

    // The %p format needs void pointers. l is the list held inside the file object, which traces
    // under its own address.
    void *s = simple, *f = lf, *l = lf->list;
    // Cuts off a line longer than 511 characters, so the rule file's path has to fit.
    auto line = [](const char *fmt, auto... args) {
        char buf[512];
        snprintf(buf, sizeof(buf), fmt, args...);
        return std::string(buf);
    };
    // The file object passes the question to its inner list, so the list's result for joe is
    // traced before the file's own. The glob "g*" does not match joe, which is why the default
    // policy line follows the rule check.
    const std::string want[] = {
        line("zauthz_simple_is_allowed AuthZ simple %p check want identity=fred "
             "got identity=bob\n",
             s),
        line("zauthz_is_allowed AuthZ %p check identity=bob allowed=0\n", s),
        line("zauthz_list_file_load AuthZ file %p load filename=%s\n", f, file.c_str()),
        line("zauthz_list_check_rule AuthZ list %p check rule=g* identity=joe format=1 "
             "policy=1\n",
             l),
        line("zauthz_list_default_policy AuthZ list %p default identity=joe policy=0\n", l),
        line("zauthz_is_allowed AuthZ %p check identity=joe allowed=0\n", l),
        line("zauthz_is_allowed AuthZ %p check identity=joe allowed=0\n", f),
    };
    // The search resumes after the previous match, so the lines must appear in this order, though
    // other trace output may stand between them.
    size_t pos = 0;
    for (const std::string &w : want) {
        size_t at = log.find(w, pos);
        ASSERT_NE(at, std::string::npos) << w << "in\n" << log;
        pos = at + w.size();
    }
}

} // namespace
