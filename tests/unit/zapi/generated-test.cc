// Generated code over the test schema: round trips through every visitor,
// unions, alternates and lists, the member policy, marshallers, the
// registration table, event emitters and the introspection literal.
#include "zapi-test.h"

#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/compat-policy.h"
#include "zapi/zapi-visit-common.h"
#include "zapi/test-zapi-commands-test-schema.h"
#include "zapi/test-zapi-events-test-schema.h"
#include "zapi/test-zapi-init-commands.h"
#include "zapi/test-zapi-introspect.h"
#include "zapi/test-zapi-visit-test-schema.h"
#include "zobject/zbool.h"
#include "zobject/zlit.h"
#include "zobject/znull.h"

#include <fstream>
#include <sstream>

// Runs the code generated from the test schema and compares what comes out with JSON literals.
// Input text becomes a C struct through an input visitor, goes back out through an output visitor,
// and is matched against the literal it came from. The handlers below stand behind the
// marshallers, and the emit function behind the event senders; they leave their traces in
// handler_calls, last_event and last_event_id. These statics and the global compat_policy outlive
// a test, so tests that count calls zero the counter first, and a changed policy goes back to {}
// right after the call that needed it.
static int handler_calls;
static ZDict *last_event;
static test_ZAPIEvent last_event_id;

// Takes its own reference, so a test can still look into the dict after the sender has returned.
// The dict of the previous event is dropped here; on the first call that is null.
void test_zapi_event_emit(test_ZAPIEvent event, ZDict *zmp)
{
    zobject_unref(last_event);
    last_event = zobject_ref(zmp);
    last_event_id = event;
}

// Answers with a deep copy, so argument and result can be freed independently. The id "fail"
// selects the error path: errp is set and null is returned, before anything is allocated.
TestStruct *zmp_test_echo(TestStruct *value, Error **errp)
{
    handler_calls++;
    if (!strcmp(value->id, "fail")) {
        error_setg(errp, "echo refused");
        return nullptr;
    }
    // Values of the "any" type cannot be cloned; the copy shares it.
    ZObject *blob = value->blob;
    // The blob is detached for the duration of the clone and put back right after, so the caller
    // gets its argument back unchanged and still owns that reference.
    value->blob = nullptr;
    TestStruct *copy = ZAPI_CLONE(TestStruct, value);
    value->blob = blob;
    // The copy needs a reference of its own: freeing the argument and freeing the result each drop
    // one.
    copy->blob = blob ? zobject_ref(blob) : nullptr;
    return copy;
}

// Packs value and presence of the arguments into one number. The + 1 keeps an enum value of 0
// apart from an absent c: a=2 alone gives 2, while a=2, b=3 and c=1 give 2 + 3 + 2000 = 2005.
int64_t zmp_test_add(int64_t a, bool has_b, int64_t b, bool has_c, TestEnum c, Error **)
{
    handler_calls++;
    return a + (has_b ? b : 0) + (has_c ? 1000 * (c + 1) : 0);
}

// Ignores both strings; the command exists so that its arguments pass through the enter trace.
void zmp_test_login(const char *, const char *, Error **)
{
    handler_calls++;
}

// Receives the arguments as one union instead of one parameter per member. The result names the
// branch and, if there is a note, appends it: kind "inner" with note "n" gives ["inner", "n"].
// Strings are duplicated because the list outlives the argument, and the zeroed node ends the list
// when no note follows.
strList *zmp_test_boxed(TestUnion *arg, Error **)
{
    handler_calls++;
    strList *l = g_new0(strList, 1);
    l->value = g_strdup(TestKind_lookup.array[arg->kind]);
    if (arg->note) {
        l->next = g_new0(strList, 1);
        l->next->value = g_strdup(arg->note);
    }
    return l;
}

// Has neither arguments nor a result, so success shows up as a null return with an empty error
// message.
void zmp_test_old(Error **)
{
    handler_calls++;
}

// Serves as input and as expected output, so each value has to survive the round trip unchanged.
// 255 is the largest uint8_t and -128 the lowest value of a signed byte. "default" and "case" are
// C++ keywords, which is why the struct members carry a z_ prefix.
static const char full_struct[] = R"({
    "id": "x", "count": 255, "delta": -128, "size": 4096, "ratio": 1.5, "flag": true,
    "default": 7, "case": "c", "choice": "value-two",
    "inner": {"integer": 1, "text": "t"},
    "inners": [{"integer": 2}, {"integer": 3, "text": "u"}],
    "numbers": [1, -2, 3], "choices": ["value-one", "value-two"],
    "blob": {"any": [1, "two", null]}, "nothing": null, "old": 5, "fresh": "new"})";

// "alts" holds one element for each JSON kind, in the order of the kinds table in the test that
// walks it. Changing one means changing the other.
static const char full_holder[] = R"({
    "alt": {"integer": 9},
    "u": {"kind": "inner", "note": "n", "integer": 4, "text": "t"},
    "unions": [{"kind": "plain", "id": "p"}, {"kind": "empty"}],
    "alts": ["s", 42, true, null, {"integer": 1}, [1, 2]]})";

TEST(ZapiGenerated, StructRoundTripsThroughInputOutputCloneAndFree)
{
    TestStruct *s = input_json(full_struct, visit_type_TestStruct);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 255);
    EXPECT_EQ(s->delta, -128);
    EXPECT_TRUE(s->has_z_default);
    EXPECT_EQ(s->z_default, 7);
    EXPECT_STREQ(s->z_case, "c");
    EXPECT_EQ(s->choice, TEST_ENUM_VALUE_TWO);
    EXPECT_EQ(s->inners->next->value->integer, 3);
    EXPECT_EQ(s->choices->next->value, TEST_ENUM_VALUE_TWO);
    EXPECT_EQ(zobject_type(ZOBJECT(s->nothing)), ZTYPE_ZNULL);

    // Comparing the trees with the blob still in place covers the "any" member too, before it is
    // taken out for the clone.
    ZObject *out = output(s, visit_type_TestStruct);
    EXPECT_TRUE(json_equal(out, full_struct)) << to_json(out);

    // Values of the "any" type cannot be cloned.
    zobject_unref(s->blob);
    // Without the null, zapi_free_TestStruct would drop the same reference a second time. The blob
    // also leaves the expected tree below, since the copy has none to output.
    s->blob = nullptr;
    zdict_del(zobject_to(ZDict, out), "blob");
    TestStruct *copy = ZAPI_CLONE(TestStruct, s);
    // Equal content at different addresses is what makes the clone deep, for lists as well as for
    // strings inside nested structs.
    EXPECT_NE(copy->inners, s->inners);
    EXPECT_NE(copy->inner->text, s->inner->text);
    // The original goes first on purpose: if the copy still pointed into it, the output below
    // would read freed memory.
    zapi_free_TestStruct(s);
    ZObject *out2 = output(copy, visit_type_TestStruct);
    EXPECT_TRUE(zobject_is_equal(out, out2));
    zapi_free_TestStruct(copy);
    zobject_unref(out);
    zobject_unref(out2);
}

TEST(ZapiGenerated, UnionsAlternatesAndListsRoundTrip)
{
    TestHolder *h = input_json(full_holder, visit_type_TestHolder);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->alt->type, ZTYPE_ZDICT);
    EXPECT_EQ(h->alt->u.o.integer, 9);
    EXPECT_EQ(h->u->kind, TEST_KIND_INNER);
    EXPECT_EQ(h->u->u.inner.integer, 4);
    EXPECT_STREQ(h->unions->value->u.plain.id, "p");
    EXPECT_EQ(h->unions->next->value->kind, TEST_KIND_EMPTY);
    // Expected tags of "alts", in list order. The tag comes from the JSON kind of the element, not
    // from a name in the input.
    const ZType kinds[] = {ZTYPE_ZSTRING, ZTYPE_ZNUM, ZTYPE_ZBOOL, ZTYPE_ZNULL, ZTYPE_ZDICT,
                           ZTYPE_ZLIST};
    TestAltList *a = h->alts;
    for (ZType k : kinds) {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value->type, k);
        a = a->next;
    }
    // The walk must end exactly here; a leftover node would mean the list is longer than the
    // table.
    EXPECT_EQ(a, nullptr);

    ZObject *out = output(h, visit_type_TestHolder);
    EXPECT_TRUE(json_equal(out, full_holder)) << to_json(out);
    TestHolder *copy = ZAPI_CLONE(TestHolder, h);
    zapi_free_TestHolder(h);
    ZObject *out2 = output(copy, visit_type_TestHolder);
    EXPECT_TRUE(zobject_is_equal(out, out2)) << to_json(out2);
    zapi_free_TestHolder(copy);
    zobject_unref(out);
    zobject_unref(out2);
}

// A failed visit must hand back null even when part of the struct was already built. In the
// "inners" case two good elements come before the bad one; indexes count from 0, so the third is
// reported as inners[2]. 256 is one past the range of uint8_t, and "Value-one" shows that enum
// names match case-sensitively.
TEST(ZapiGenerated, InputFailuresLeaveNoValue)
{
    static const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {R"({"count": 1, "flag": true})", "Parameter 'id' is missing"},
        {R"({"id": "x", "count": 256, "flag": true})", "Parameter 'count' expects uint8_t"},
        {R"({"id": "x", "count": 1, "flag": true, "extra": 1})",
         "Parameter 'extra' is unexpected"},
        {R"({"id": "x", "count": 1, "flag": true, "choice": "Value-one"})",
         "Parameter 'choice' does not accept value 'Value-one'"},
        {R"({"id": "x", "count": 1, "flag": true, "inners": [{"integer": 1}, {"integer": 2},
            {"text": "t"}]})",
         "Parameter 'inners[2].integer' is missing"},
        {R"({"id": "x", "count": 1, "flag": "yes"})",
         "Invalid parameter type for 'flag', expected: boolean"},
    };
    for (const auto &c : cases) {
        std::string msg;
        TestStruct *s = input_json(c.text, visit_type_TestStruct, &msg);
        EXPECT_EQ(s, nullptr) << c.text;
        EXPECT_EQ(msg, c.message);
    }
}

TEST(ZapiGenerated, AlternateAndUnionErrors)
{
    std::string msg;
    // 1.5 and 42 are the same JSON kind, so the integer branch is picked for both. The failure
    // then comes from that branch, which is why the message asks for an integer and does not name
    // the alternate.
    EXPECT_EQ(input_json(R"({"alt": 1.5})", visit_type_TestHolder, &msg), nullptr);
    EXPECT_EQ(msg, "Invalid parameter type for 'alt', expected: integer");
    // The empty object selects the struct branch by its kind, and the missing member is then
    // reported with the full path through the list.
    EXPECT_EQ(input_json(R"({"alts": [{"integer": 1}, "x", {}]})", visit_type_TestHolder, &msg),
              nullptr);
    EXPECT_EQ(msg, "Parameter 'alts[2].integer' is missing");
    // A member of a union branch that the discriminator did not select.
    EXPECT_EQ(input_json(R"({"u": {"kind": "plain", "id": "a", "integer": 1}})",
                         visit_type_TestHolder, &msg),
              nullptr);
    EXPECT_EQ(msg, "Parameter 'u.integer' is unexpected");
    // Empty list: success and a null pointer.
    TestHolder *h = input_json(R"({"unions": []})", visit_type_TestHolder);
    ASSERT_NE(h, nullptr);
    // Only the has_ flag tells an empty list from an absent one, as the pointer is null in both
    // cases.
    EXPECT_TRUE(h->has_unions);
    EXPECT_EQ(h->unions, nullptr);
    zapi_free_TestHolder(h);
}

TEST(ZapiGenerated, AlternateWithoutMatchingBranch)
{
    // StrOrNull-like: a JSON kind that no branch takes.
    ZObject *tree = json(R"({"s": 1})");
    Visitor *v = zobject_input_visitor_new(tree);
    Error *err = nullptr;
    // The alternate is visited as a member, so its parent struct has to be opened first. No C
    // object is wanted for it, hence the null pointer and size 0.
    ASSERT_TRUE(visit_start_struct(v, nullptr, nullptr, 0, &err));
    StrOrNull *sn = nullptr;
    // A number fits neither a string nor null. No branch is chosen, so the message names the
    // alternate type itself, and sn stays null with nothing to free.
    EXPECT_FALSE(visit_type_StrOrNull(v, "s", &sn, &err));
    EXPECT_EQ(sn, nullptr);
    EXPECT_EQ(take_error(err), "Invalid parameter type for 's', expected: StrOrNull");
    visit_end_struct(v, nullptr);
    visit_free(v);
    zobject_unref(tree);
}

// Hands the policy to the visitor helpers directly, so the global compat_policy is left alone.
TEST(ZapiGenerated, MemberPolicy)
{
    CompatPolicy reject = {};
    reject.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    std::string msg;
    EXPECT_EQ(input_json(R"({"id": "x", "count": 1, "flag": true, "old": 1})",
                         visit_type_TestStruct, &msg, &reject),
              nullptr);
    EXPECT_EQ(msg, "Deprecated parameter old disabled by policy");
    // Absent deprecated members pass under reject.
    TestStruct *s = input_json(R"({"id": "x", "count": 1, "flag": true, "fresh": "f"})",
                               visit_type_TestStruct, nullptr, &reject);
    ASSERT_NE(s, nullptr);
    // Set by hand because the reject policy would have refused "old" in the input.
    s->has_old = true;
    s->old = 3;

    ZObject *shown = output(s, visit_type_TestStruct);
    EXPECT_TRUE(zdict_haskey(zobject_to(ZDict, shown), "old"));
    EXPECT_TRUE(zdict_haskey(zobject_to(ZDict, shown), "fresh"));
    CompatPolicy hide = {};
    // The two output settings work separately: hiding deprecated members drops "old" and keeps
    // "fresh", and "fresh" goes once unstable members are hidden as well.
    hide.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    ZObject *hidden = output(s, visit_type_TestStruct, &hide);
    EXPECT_FALSE(zdict_haskey(zobject_to(ZDict, hidden), "old"));
    EXPECT_TRUE(zdict_haskey(zobject_to(ZDict, hidden), "fresh"));
    hide.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    zobject_unref(hidden);
    hidden = output(s, visit_type_TestStruct, &hide);
    EXPECT_FALSE(zdict_haskey(zobject_to(ZDict, hidden), "fresh"));
    zobject_unref(hidden);
    zobject_unref(shown);
    zapi_free_TestStruct(s);
}

// A value abandoned half-built (required members missing, a list node
// without its value) is freed whole: the walk goes on past the missing
// pieces, so the value visited last (the blob) still drops its reference.
TEST(ZapiGenerated, DeallocFreesPartialValues)
{
    TestStruct *s = g_new0(TestStruct, 1);
    s->inners = g_new0(TestInnerList, 1);   // a node without its value
    s->has_inners = true;
    ZObject *blob = ZOBJECT(zstring_from_str("kept"));
    // The second reference keeps the blob alive after the struct is gone, so its count can be
    // read: 2 before the free, 1 after it.
    s->blob = zobject_ref(blob);
    ASSERT_EQ(blob->base.refcnt, 2u);
    zapi_free_TestStruct(s);
    EXPECT_EQ(blob->base.refcnt, 1u);
    zobject_unref(blob);
    // Freeing a null pointer must be a no-op, as it is with free().
    zapi_free_TestStruct(nullptr);
    zapi_free_TestHolder(nullptr);
}

// Runs a marshaller over JSON arguments.
static ZObject *marshal(void (*fn)(ZDict *, ZObject **, Error **), const char *args,
                        std::string *msg)
{
    ZDict *d = json_dict(args);
    // Starts out null, so a marshaller that stores no result gives null, whether it failed or has
    // nothing to return; msg tells the two apart. A non-null result belongs to the caller.
    ZObject *ret = nullptr;
    Error *err = nullptr;
    fn(d, &ret, &err);
    zobject_unref(d);
    *msg = take_error(err);
    return ret;
}

TEST(ZapiGenerated, MarshallerRoundTripsARequest)
{
    std::string msg;
    handler_calls = 0;
    // The struct is the argument named "value", so the literal is wrapped in an outer object. The
    // blob comes back as well, because the handler shares it with its copy.
    ZObject *ret = marshal(zmp_marshal_test_echo,
                           (std::string(R"({"value": )") + full_struct + "}").c_str(), &msg);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(handler_calls, 1);
    EXPECT_TRUE(json_equal(ret, full_struct)) << to_json(ret);
    zobject_unref(ret);

    ret = marshal(zmp_marshal_test_add, R"({"a": 2})", &msg);
    EXPECT_TRUE(json_equal(ret, "2"));
    zobject_unref(ret);
    // 2 + 3 + 1000 * (1 + 1) = 2005, with "value-two" being enum value 1.
    ret = marshal(zmp_marshal_test_add, R"({"a": 2, "b": 3, "c": "value-two"})", &msg);
    EXPECT_TRUE(json_equal(ret, "2005"));
    zobject_unref(ret);

    // The union's members sit at the top level of the arguments, with no wrapping member as in
    // test-echo.
    ret = marshal(zmp_marshal_test_boxed, R"({"kind": "inner", "note": "n", "integer": 1})",
                  &msg);
    EXPECT_TRUE(json_equal(ret, R"(["inner", "n"])")) << to_json(ret);
    zobject_unref(ret);

    ret = marshal(zmp_marshal_test_old, "{}", &msg);
    EXPECT_EQ(ret, nullptr);
    EXPECT_EQ(msg, "");
}

// The call counter shows how far a request got. Bad arguments are refused before the handler runs,
// so the count stays at 0 for the first two calls; a refusal by the handler itself still raises
// it.
TEST(ZapiGenerated, MarshallerErrors)
{
    std::string msg;
    handler_calls = 0;
    EXPECT_EQ(marshal(zmp_marshal_test_old, R"({"x": 1})", &msg), nullptr);
    EXPECT_EQ(msg, "Parameter 'x' is unexpected");
    EXPECT_EQ(marshal(zmp_marshal_test_add, R"({"b": 1})", &msg), nullptr);
    EXPECT_EQ(msg, "Parameter 'a' is missing");
    ZObject *ret = marshal(zmp_marshal_test_add, R"({"a": 1, "c": "old-value"})", &msg);
    EXPECT_EQ(msg, "");   // accepted under the default policy
    // "old-value" is enum value 2, so the handler returns 1 + 1000 * (2 + 1) = 3001.
    EXPECT_TRUE(json_equal(ret, "3001"));
    zobject_unref(ret);
    EXPECT_EQ(handler_calls, 1);

    // Marshallers take no policy argument and go by the global one. It is reset before the checks
    // so that later calls see the default again.
    compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(marshal(zmp_marshal_test_add, R"({"a": 1, "c": "old-value"})", &msg), nullptr);
    compat_policy = {};
    EXPECT_EQ(msg, "Deprecated value old-value disabled by policy");
    // Still 1: the policy stopped the request before the handler.
    EXPECT_EQ(handler_calls, 1);

    EXPECT_EQ(marshal(zmp_marshal_test_echo,
                      R"({"value": {"id": "fail", "count": 1, "flag": false}})", &msg),
              nullptr);
    EXPECT_EQ(msg, "echo refused");
    EXPECT_EQ(handler_calls, 2);
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string, which
// the searches for expected text then catch.
static std::string read_file(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(ZapiGenerated, EnterTraceRedactsSensitiveArguments)
{
    // Trace events have to be registered before they can be looked up by name below.
    module_call_init(MODULE_INIT_TRACE);
    ASSERT_TRUE(zuvo_set_log_filename("trace.log", &error_abort));
    ASSERT_TRUE(zuvo_set_log(LOG_TRACE, &error_abort));
    // The enter event of test-echo stays off; for that command just the exit line is checked.
    const char *events[] = {"zmp_enter_test_login", "zmp_exit_test_login", "zmp_exit_test_echo"};
    for (const char *name : events) {
        TraceEvent *ev = trace_event_name(name);
        ASSERT_NE(ev, nullptr) << name;
        trace_event_set_state_dynamic(ev, true);
    }
    std::string msg;
    EXPECT_EQ(marshal(zmp_marshal_test_login, R"({"user": "me", "password": "hunter2"})", &msg),
              nullptr);
    EXPECT_EQ(marshal(zmp_marshal_test_echo,
                      R"({"value": {"id": "fail", "count": 1, "flag": false}})", &msg),
              nullptr);
    // Tracing and logging are global, so both are switched off again before the log is read and
    // other tests run.
    for (const char *name : events) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }
    zuvo_set_log(0, &error_abort);
    std::string log = read_file("trace.log");
    // This check alone would also pass on an empty log; the ones after it prove that the events
    // were written.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_NE(log.find("zmp_enter_test_login "), std::string::npos) << log;
    EXPECT_NE(log.find("\"<redacted>\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"me\""), std::string::npos) << log;
    // An exit line ends in 1 for success and 0 for failure. Before that stands the result, {} for
    // a command without one, or the error text.
    EXPECT_NE(log.find("zmp_exit_test_login {} 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("zmp_exit_test_echo echo refused 0\n"), std::string::npos) << log;
}

TEST(ZapiGenerated, RegistrationTable)
{
    ZmpCommandList cmds;
    test_zmp_init_marshal(&cmds);
    // Listed in registration order, since the loop walks the table and the command list in step.
    // Features are a bit mask: 1 | 8 has bits 0 and 3 set.
    static const struct {
        const char *name;
        ZmpCommandOptions options;
        uint64_t features;
    } want[] = {
        {"test-echo", 0, 0},
        {"test-add", 0, 0},
        {"test-login", 0, 0},
        {"test-boxed", ZCO_ALLOW_OOB | ZCO_ALLOW_PRECONFIG, 0},
        // "test-feature" takes bit 3: bit 2 is held for allow-write-only-overlay.
        {"test-old", ZCO_COROUTINE, 1 | 8},
    };
    ZmpCommand *cmd = ZTAILQ_FIRST(&cmds);
    for (const auto &w : want) {
        ASSERT_NE(cmd, nullptr);
        EXPECT_STREQ(cmd->name, w.name);
        EXPECT_EQ(cmd->options, w.options) << w.name;
        EXPECT_EQ(cmd->features, w.features) << w.name;
        EXPECT_TRUE(cmd->enabled);
        cmd = ZTAILQ_NEXT(cmd, node);
    }
    // Null here means that the list holds no command beyond those in the table.
    EXPECT_EQ(cmd, nullptr);
    EXPECT_EQ(ZTAILQ_FIRST(&cmds)->fn, zmp_marshal_test_echo);
    // Takes the head anew each round, because the link to the next command lies inside the one
    // just freed.
    while ((cmd = ZTAILQ_FIRST(&cmds))) {
        ZTAILQ_REMOVE(&cmds, cmd, node);
        g_free(cmd);
    }
}

TEST(ZapiGenerated, EventEmitters)
{
    // Optional members come as a flag followed by the value: count is present with 3, old is
    // present with true.
    zapi_event_send_test_event("n", true, 3, true, true);
    EXPECT_EQ(last_event_id, TEST_ZAPI_EVENT_TEST_EVENT);
    EXPECT_STREQ(zdict_get_str(last_event, "event"), "TEST_EVENT");
    EXPECT_TRUE(zdict_haskey(last_event, "timestamp"));
    EXPECT_TRUE(json_equal(zdict_get(last_event, "data"),
                           R"({"name": "n", "count": 3, "old": true})"));

    // In the next event "old" is passed as present but hidden by the policy, and "count" is absent
    // by its flag, which leaves just the name.
    compat_policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    zapi_event_send_test_event("m", false, 0, true, true);
    compat_policy = {};
    EXPECT_TRUE(json_equal(zdict_get(last_event, "data"), R"({"name": "m"})"));

    zapi_event_send_test_plain();
    EXPECT_EQ(last_event_id, TEST_ZAPI_EVENT_TEST_PLAIN);
    EXPECT_FALSE(zdict_haskey(last_event, "data"));
    // The two entries are "event" and "timestamp"; an event without arguments has no "data" at
    // all, not an empty one.
    EXPECT_EQ(zdict_size(last_event), 2u);
    zobject_unref(last_event);
    // The pointer must not outlive the reference, or the next event would drop it again.
    last_event = nullptr;
}

// The literal entry named NAME.
static ZDict *schema_entry(ZList *schema, const char *name)
{
    // Linear search by exact name. The result is borrowed from the schema and dies with it, and a
    // name that is not found gives null. Each entry up to the match needs a string "name", since
    // strcmp cannot take null.
    for (const ZListEntry *e = zlist_first(schema); e; e = zlist_next(e)) {
        ZDict *d = zobject_to(ZDict, zlist_entry_obj(e));
        if (!strcmp(zdict_get_str(d, "name"), name)) {
            return d;
        }
    }
    return nullptr;
}

// Entries refer to each other by name, and user-defined types go by masked names. Most lookups
// below therefore start from a command or a type descriptor and follow the name found there.
TEST(ZapiGenerated, IntrospectionLiteral)
{
    ZObject *tree = zobject_from_zlit(&test_zmp_schema_zlit);
    ZList *schema = zobject_to(ZList, tree);
    ASSERT_NE(schema, nullptr);
    ZDict *first = zobject_to(ZDict, zlist_entry_obj(zlist_first(schema)));
    EXPECT_TRUE(json_equal(ZOBJECT(first),
                           R"({"name": "str", "meta-type": "builtin", "json-type": "string"})"));
    // Six built-ins and six of their arrays, then the empty object and ZType.
    EXPECT_NE(schema_entry(schema, "[int]"), nullptr);
    // The empty object stands in wherever a command has no arguments or no result, as in both type
    // fields of test-old below.
    EXPECT_TRUE(json_equal(ZOBJECT(schema_entry(schema, "30")),
                           R"({"name": "30", "meta-type": "object", "members": []})"));
    EXPECT_EQ(zlist_size(zdict_get_zlist(schema_entry(schema, "31"), "values")), 7u);

    EXPECT_TRUE(json_equal(ZOBJECT(schema_entry(schema, "test-old")),
                           R"({"name": "test-old", "meta-type": "command", "arg-type": "30",
                               "ret-type": "30", "features": ["deprecated", "test-feature"]})"));
    ZDict *boxed = schema_entry(schema, "test-boxed");
    EXPECT_TRUE(zdict_get_bool(boxed, "allow-oob"));
    EXPECT_STREQ(zdict_get_str(boxed, "ret-type"), "[str]");
    ZDict *u = schema_entry(schema, zdict_get_str(boxed, "arg-type"));
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(zdict_get_str(u, "tag"), "kind");
    // The expected text is put together from the descriptors' masked names, so it holds when those
    // two types are renumbered. The "30" of the empty branch is fixed, as in the lookup above.
    EXPECT_TRUE(json_equal(ZOBJECT(zdict_get_zlist(u, "variants")),
                           (std::string(R"([{"case": "inner", "type": ")") +
                            TestInner_type_info.masked_name +
                            R"("}, {"case": "plain", "type": ")" +
                            TestBase_type_info.masked_name +
                            R"("}, {"case": "empty", "type": "30"}])")
                               .c_str()))
        << to_json(zdict_get(u, "variants"));
    // Optional members carry a null default, mandatory ones none.
    ZDict *inner = schema_entry(schema, TestInner_type_info.masked_name);
    EXPECT_TRUE(json_equal(ZOBJECT(zdict_get_zlist(inner, "members")),
                           R"([{"name": "integer", "type": "int"},
                               {"name": "text", "type": "str", "default": null}])"));
    ZDict *en = schema_entry(schema, TestEnum_type_info.masked_name);
    EXPECT_EQ(zlist_size(zdict_get_zlist(en, "members")), 5u);
    zobject_unref(tree);
}

// Integer types of different width share one masked name, so clients see plain "int", while the
// descriptors keep their own names.
TEST(ZapiGenerated, TypeDescriptorsAndNames)
{
    EXPECT_STREQ(sizeList_type_info.masked_name, "[int]");
    EXPECT_STREQ(int8List_type_info.masked_name, "[int]");
    EXPECT_STRNE(sizeList_type_info.name, int8List_type_info.name);
    EXPECT_STREQ(OnOffAuto_type_info.masked_name, "34");
    EXPECT_EQ(OnOffAuto_type_info.lookup, &OnOffAuto_lookup);
    EXPECT_STREQ(ZType_lookup.array[3], "zstring");
    EXPECT_EQ(ZType_lookup.size, 7);
    EXPECT_EQ(PCIE_LINK_SPEED_2_5, 0);
    EXPECT_EQ(OFF_AUTO_PCIBAR_BAR5, 7);
    EXPECT_EQ(UFS_FAULT_INJECT__MAX, 5);
    // A mask per enum value: 3 is bits 0 and 1, so this value carries two features.
    EXPECT_EQ(TestEnum_lookup.features[4], 3u);
    // An enum without features has no mask array at all, so code must test the pointer before
    // indexing it.
    EXPECT_EQ(OnOffAuto_lookup.features, nullptr);
}
