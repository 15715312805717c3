// Visitor core: narrow integers, enumerations, the input policy and the
// schema helpers.
#include "zapi-test.h"

#include "zapi/compat-policy.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-types-common.h"

// Checks range limits of narrow integers, enumeration parsing under different policies, and the
// small parsing and conversion helpers next to them. Most input cases go through visit_member,
// which wraps a JSON value in an object, runs one visit on it and returns the error text, where an
// empty string means success. Visited values land in variables captured by the callbacks, so a
// test can also see what a failed visit left behind. The enumeration tests share one four-value
// lookup table whose features decide which policy setting applies.
static const char *const fruit_names[] = {"apple", "pear", "plum", "fig"};
// Matched to fruit_names by index: apple has no features, pear is deprecated, plum is unstable and
// fig is both. The size in fruit_lookup must cover both arrays when a value is added.
static const uint64_t fruit_features[] = {0, ZAPI_DEPRECATED, ZAPI_UNSTABLE,
                                          ZAPI_DEPRECATED | ZAPI_UNSTABLE};
static const ZEnumLookup fruit_lookup = {
    .array = fruit_names, .features = fruit_features, .size = 4};

// Visits member "m" of {"m": VALUE} with FN; returns the error text.
template <typename F> static std::string visit_member(const char *value, F fn,
                                                      const CompatPolicy *policy = nullptr)
{
    // VALUE is pasted in as raw JSON, so a string must bring its own quotes, as in R"("pear")".
    // Malformed JSON aborts the test inside json() instead of returning an error.
    std::string text = std::string(R"({"m": )") + value + "}";
    ZObject *tree = json(text.c_str());
    Visitor *v = zobject_input_visitor_new(tree);
    // Set before the first visit, so that it covers the whole walk. Without a policy the visitor
    // keeps the one it was created with.
    if (policy) {
        visit_set_policy(v, policy);
    }
    Error *err = nullptr;
    EXPECT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &error_abort));
    fn(v, &err);
    // Ended whether or not fn failed, so the struct visit is balanced before the visitor and the
    // tree are released.
    visit_end_struct(v, nullptr);
    visit_free(v);
    zobject_unref(tree);
    return take_error(err);
}

TEST(ZapiVisitorCore, NarrowIntegersAreRangeChecked)
{
    uint8_t u8 = 7;
    EXPECT_EQ(visit_member("256", [&](Visitor *v, Error **e) { visit_type_uint8(v, "m", &u8, e); }),
              "Parameter 'm' expects uint8_t");
    // A value out of range leaves the target untouched: u8 still has its initial 7.
    EXPECT_EQ(u8, 7);
    EXPECT_EQ(visit_member("255", [&](Visitor *v, Error **e) { visit_type_uint8(v, "m", &u8, e); }),
              "");
    EXPECT_EQ(u8, 255);

    int8_t i8 = 1;
    // -129 is one below the int8_t minimum. The number is the root of the tree here, so the visit
    // has no member name and the message says 'null'.
    ZNum *n = znum_from_int(-129);
    Visitor *v = zobject_input_visitor_new(ZOBJECT(n));
    Error *err = nullptr;
    EXPECT_FALSE(visit_type_int8(v, nullptr, &i8, &err));
    EXPECT_EQ(take_error(err), "Parameter 'null' expects int8_t");
    EXPECT_EQ(i8, 1);
    visit_free(v);
    zobject_unref(n);

    // Each failing value lies just outside its type, such as 2147483648, one above the int32_t
    // maximum, while -2147483648 is the minimum and passes. The message also selects the visit
    // below: "int16" or "uint32" in it picks that type, and anything else, including the empty
    // message, means int32_t.
    static const struct {
        const char *value;
        const char *message;
    } table[] = {
        {"-32769", "Parameter 'm' expects int16_t"},
        {"2147483648", "Parameter 'm' expects int32_t"},
        {"-2147483648", ""},
        {"4294967296", "Parameter 'm' expects uint32_t"},
    };
    for (const auto &t : table) {
        std::string msg = visit_member(t.value, [&](Visitor *v, Error **e) {
            if (strstr(t.message, "int16")) {
                int16_t x;
                visit_type_int16(v, "m", &x, e);
            } else if (strstr(t.message, "uint32")) {
                uint32_t x;
                visit_type_uint32(v, "m", &x, e);
            } else {
                int32_t x;
                visit_type_int32(v, "m", &x, e);
            }
        });
        EXPECT_EQ(msg, t.message) << t.value;
    }
}

TEST(ZapiVisitorCore, EnumerationsAndPolicy)
{
    int val = -1;
    auto visit = [&](Visitor *v, Error **e) { visit_type_enum(v, "m", &val, &fruit_lookup, e); };
    // Names are matched with regard to case, so "Apple" is not apple.
    EXPECT_EQ(visit_member(R"("Apple")", visit), "Parameter 'm' does not accept value 'Apple'");
    EXPECT_EQ(visit_member(R"("pear")", visit), "");
    EXPECT_EQ(val, 1);

    CompatPolicy policy = {};
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(visit_member(R"("pear")", visit, &policy), "Deprecated value pear disabled by policy");
    // fig is both deprecated and unstable. Accepting deprecated input lets the visit get as far as
    // the unstable check, whose message is the one expected.
    policy.deprecated_input = COMPAT_POLICY_INPUT_ACCEPT;
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(visit_member(R"("fig")", visit, &policy), "Unstable value fig disabled by policy");

    policy = {};
    policy.deprecated_input = COMPAT_POLICY_INPUT_WARN;
    // Capturing has to start before the visit, because the warning is written to stderr while the
    // value is still accepted.
    testing::internal::CaptureStderr();
    EXPECT_EQ(visit_member(R"("pear")", visit, &policy), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "warning: Deprecated value pear accepted by policy"),
              std::string::npos);

    policy.deprecated_input = COMPAT_POLICY_INPUT_CRASH;
    // The death test runs the statement in a child process, so the abort does not end this test.
    EXPECT_DEATH(visit_member(R"("pear")", visit, &policy),
                 "Deprecated value pear disabled by policy, aborting");

    // Output: the name of the value, no policy.
    ZObject *out = nullptr;
    Visitor *ov = zobject_output_visitor_new(&out);
    val = 3;
    EXPECT_TRUE(visit_type_enum(ov, nullptr, &val, &fruit_lookup, &error_abort));
    visit_complete(ov, &out);
    visit_free(ov);
    EXPECT_TRUE(json_equal(out, R"("fig")"));
    zobject_unref(out);
}

TEST(ZapiVisitorCore, SecurityPolicy)
{
    CompatPolicy policy = {};
    // A zeroed policy lets even a type flagged false pass. Under the reject setting a true flag
    // still passes, and only false fails.
    EXPECT_TRUE(compat_policy_security_ok(&policy, false, "t", &error_abort));
    policy.insecure_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_TRUE(compat_policy_security_ok(&policy, true, "t", &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(compat_policy_security_ok(&policy, false, "thing", &err));
    EXPECT_EQ(take_error(err), "Insecure ZOM type thing disabled by policy");
}

TEST(ZapiVisitorCore, SchemaHelpers)
{
    // Only the lower-case words count: "Y", "On" and the digit "1" are refused.
    static const struct {
        const char *text;
        bool ok;
        bool value;
    } bools[] = {{"on", true, true},  {"yes", true, true},  {"true", true, true},
                 {"y", true, true},   {"off", true, false}, {"no", true, false},
                 {"false", true, false}, {"n", true, false}, {"Y", false, false},
                 {"1", false, false}, {"On", false, false}};
    for (const auto &b : bools) {
        // Starts as the opposite of the expected value, so a parser that returned true without
        // storing anything would be caught.
        bool v = !b.value;
        Error *err = nullptr;
        EXPECT_EQ(zapi_bool_parse("p", b.text, &v, &err), b.ok) << b.text;
        if (b.ok) {
            EXPECT_EQ(v, b.value) << b.text;
        } else {
            EXPECT_EQ(take_error(err), "Parameter 'p' expects 'on' or 'off'");
        }
    }

    // The result is the length of the name, or -1. With complete unset, parsing may stop early, so
    // "a b" gives 1, but with it set the leftover text makes it fail. A prefix opened by two
    // underscores needs a closing underscore and a name after it: "__org.example-1_" is 16
    // characters and "foo-bar9" adds 8, giving 24.
    static const struct {
        const char *text;
        bool complete;
        int len;
    } names[] = {{"__org.example-1_foo-bar9", true, 24},
                 {"_org_foo", false, -1},
                 {"a b", false, 1},
                 {"a b", true, -1},
                 {"9a", false, -1},
                 {"__org", false, -1},
                 {"__org_", false, -1},
                 {"query-status", true, 12}};
    for (const auto &n : names) {
        EXPECT_EQ(parse_zapi_name(n.text, n.complete), n.len) << n.text;
    }

    Error *err = nullptr;
    EXPECT_EQ(zapi_enum_parse(&fruit_lookup, "plum", -1, &error_abort), 2);
    // A null text is no error and returns the default that was passed in, here 5. An unknown name
    // does set an error.
    EXPECT_EQ(zapi_enum_parse(&fruit_lookup, nullptr, 5, &error_abort), 5);
    EXPECT_EQ(zapi_enum_parse(&fruit_lookup, "kiwi", -1, &err), -1);
    EXPECT_EQ(take_error(err), "invalid parameter value: kiwi");
    EXPECT_STREQ(zapi_enum_lookup(&fruit_lookup, 3), "fig");
    // Index 4 is the first one past the table, and looking it up ends in a failed assertion rather
    // than a null name.
    EXPECT_DEATH(zapi_enum_lookup(&fruit_lookup, 4), "val >= 0 && val < lookup->size");

    // A null list still gives an allocated vector holding just the terminator, so it has to be
    // freed as well.
    char **none = strv_from_str_list(nullptr);
    EXPECT_EQ(none[0], nullptr);
    g_strfreev(none);
    strList b = {nullptr, const_cast<char *>("b")};
    strList a = {&b, const_cast<char *>("a")};
    char **strv = strv_from_str_list(&a);
    EXPECT_STREQ(strv[0], "a");
    EXPECT_STREQ(strv[1], "b");
    EXPECT_EQ(strv[2], nullptr);
    // The strings must be copies, because g_strfreev releases each of them while the list nodes
    // point at literals.
    EXPECT_NE(strv[0], a.value);
    g_strfreev(strv);
}

TEST(ZapiVisitorCore, HumanReadableTextTakesTheBuffer)
{
    GString *s = g_string_new("text");
    const char *buf = s->str;
    HumanReadableText *t = human_readable_text_from_str(s);
    EXPECT_EQ(t->human_readable_text, buf);
    // The buffer now belongs to t, and the GString has let go of it. Freeing s with its contents
    // therefore cannot free the text a second time when t is released.
    EXPECT_EQ(s->str, nullptr);
    g_string_free(s, true);
    zapi_free_HumanReadableText(t);
}
