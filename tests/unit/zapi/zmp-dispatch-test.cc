// The dispatcher's replies to malformed requests, unknown, disabled, refused
// and out-of-band commands, and the event envelope.
#include <gtest/gtest.h>

#include "zapi/zmp-dispatch.h"
#include "zapi/compat-policy.h"
#include "util/error.h"
#include "zobject/zdict.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"

// Start-up's phase as these tests set it.
static bool test_machine_ready = true;

bool zmp_command_available(const ZmpCommand *cmd, Error **errp)
{
    if (test_machine_ready || (cmd->options & ZCO_ALLOW_PRECONFIG)) {
        return true;
    }
    error_setg(errp, "The command '%s' is permitted only after machine initialization has completed",
               cmd->name);
    return false;
}

namespace {

int g_calls;

void cmd_nothing(ZDict *, ZObject **, Error **) { g_calls++; }
void cmd_echo(ZDict *args, ZObject **ret, Error **)
{
    *ret = ZOBJECT(zobject_ref(args));
}
void cmd_fail(ZDict *, ZObject **, Error **errp)
{
    error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "no such thing");
}

class DispatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        ZTAILQ_INIT(&cmds);
        zmp_register_command(&cmds, "nothing", cmd_nothing, 0, 0);
        zmp_register_command(&cmds, "echo", cmd_echo, ZCO_ALLOW_OOB | ZCO_ALLOW_PRECONFIG, 0);
        zmp_register_command(&cmds, "fail", cmd_fail, 0, 0);
        zmp_register_command(&cmds, "quiet", cmd_nothing, ZCO_NO_SUCCESS_RESP, 0);
        zmp_register_command(&cmds, "quiet-fail", cmd_fail, ZCO_NO_SUCCESS_RESP, 0);
        zmp_register_command(&cmds, "old", cmd_nothing, 0, 1);
        g_calls = 0;
        test_machine_ready = true;
    }
    void TearDown() override
    {
        ZmpCommand *c, *next;
        ZTAILQ_FOREACH_SAFE(c, &cmds, node, next) {
            g_free(c);
        }
        compat_policy = {};
    }

    // The reply as compact JSON, or "none".
    std::string run(const char *json, bool allow_oob = false)
    {
        ZObject *req = zobject_from_json(json, &error_abort);
        ZDict *rsp = zmp_dispatch(&cmds, req, allow_oob, nullptr);
        zobject_unref(req);
        if (!rsp) {
            return "none";
        }
        GString *s = zobject_to_json(ZOBJECT(rsp));
        std::string out = s->str;
        g_string_free(s, true);
        zobject_unref(rsp);
        return out;
    }

    ZmpCommandList cmds;
};

// Replies compared as values: a dictionary's member order is its hash order.
bool same(const std::string &a, const std::string &b)
{
    if (a == b) {
        return true;
    }
    if (a == "none" || b == "none") {
        return false;
    }
    ZObject *x = zobject_from_json(a.c_str(), &error_abort);
    ZObject *y = zobject_from_json(b.c_str(), &error_abort);
    bool eq = zobject_is_equal(x, y);
    zobject_unref(x);
    zobject_unref(y);
    return eq;
}

std::string err(const char *cls, const char *desc, const char *id = nullptr)
{
    std::string s = std::string("{\"error\": {\"class\": \"") + cls + "\", \"desc\": \"" + desc + "\"}";
    if (id) {
        s += std::string(", \"id\": ") + id;
    }
    return s + "}";
}

TEST_F(DispatchTest, MalformedRequests)
{
    struct Case {
        const char *req;
        bool oob;
        std::string reply;
    } cases[] = {
        {"[1]", false, err("GenericError", "ZMP input must be a JSON object")},
        {"{\"execute\": 1}", false,
         err("GenericError", "ZMP input member 'execute' must be a string")},
        {"{\"execute\": \"a\", \"exec-oob\": \"b\"}", true, ""},
        {"{\"execute\": \"a\", \"exec-oob\": \"b\"}", false,
         err("GenericError", "ZMP input member 'exec-oob' is unexpected")},
        {"{\"execute\": \"echo\", \"arguments\": []}", false,
         err("GenericError", "ZMP input member 'arguments' must be an object")},
        {"{\"execute\": \"echo\", \"foo\": 1}", false,
         err("GenericError", "ZMP input member 'foo' is unexpected")},
        {"{\"id\": 1}", false, err("GenericError", "ZMP input lacks member 'execute'", "1")},
        {"{\"execute\": \"x\", \"id\": 5}", false,
         err("CommandNotFound", "The command x has not been found", "5")},
    };
    for (const Case &c : cases) {
        std::string got = run(c.req, c.oob);
        if (c.reply.empty()) {
            // The clash names whichever member the dictionary yields second.
            EXPECT_NE(got.find("clashes with"), std::string::npos) << got;
        } else {
            EXPECT_PRED2(same, got, c.reply) << c.req;
        }
    }
    EXPECT_EQ(g_calls, 0);
}

TEST_F(DispatchTest, RepliesAndIds)
{
    EXPECT_PRED2(same, run("{\"execute\": \"nothing\", \"id\": \"a\"}"), "{\"return\": {}, \"id\": \"a\"}");
    EXPECT_PRED2(same, run("{\"execute\": \"echo\", \"arguments\": {\"k\": 2}}"), "{\"return\": {\"k\": 2}}");
    EXPECT_PRED2(same, run("{\"execute\": \"fail\", \"id\": [1]}"),
              err("DeviceNotFound", "no such thing", "[1]"));
    EXPECT_PRED2(same, run("{\"execute\": \"quiet\", \"id\": 3}"), "none");
    EXPECT_PRED2(same, run("{\"execute\": \"quiet-fail\", \"id\": 3}"),
              err("DeviceNotFound", "no such thing", "3"));
    EXPECT_EQ(g_calls, 2);
}

TEST_F(DispatchTest, DisabledOobPreconfigAndPolicy)
{
    zmp_disable_command(&cmds, "nothing", "busy");
    EXPECT_PRED2(same, run("{\"execute\": \"nothing\"}"),
              err("CommandNotFound", "Command nothing has been disabled: busy"));
    zmp_disable_command(&cmds, "nothing", nullptr);
    EXPECT_PRED2(same, run("{\"execute\": \"nothing\"}"),
              err("CommandNotFound", "Command nothing has been disabled"));
    zmp_enable_command(&cmds, "nothing");
    EXPECT_PRED2(same, run("{\"execute\": \"nothing\"}"), "{\"return\": {}}");

    EXPECT_PRED2(same, run("{\"exec-oob\": \"nothing\"}", true),
              err("GenericError", "The command nothing does not support OOB"));
    EXPECT_PRED2(same, run("{\"exec-oob\": \"echo\"}", true), "{\"return\": {}}");
    ZDict *d = zdict_from_jsonf_nofail("{'exec-oob': 'echo'}");
    EXPECT_TRUE(zmp_is_oob(d));
    zdict_put_str(d, "execute", "echo");
    EXPECT_FALSE(zmp_is_oob(d));
    zobject_unref(d);

    test_machine_ready = false;
    EXPECT_PRED2(same, run("{\"execute\": \"nothing\"}"),
              err("GenericError", "The command 'nothing' is permitted only after machine "
                                  "initialization has completed"));
    EXPECT_PRED2(same, run("{\"execute\": \"echo\"}"), "{\"return\": {}}");
    test_machine_ready = true;

    compat_policy.has_deprecated_input = true;
    compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    std::string got = run("{\"execute\": \"old\"}");
    EXPECT_NE(got.find("\"class\": \"CommandNotFound\""), std::string::npos) << got;
    EXPECT_NE(got.find("disabled by policy"), std::string::npos) << got;
}

TEST_F(DispatchTest, RegistryOrderAndCoroutineOobContract)
{
    std::vector<std::string> names;
    zmp_for_each_command(&cmds, [](const ZmpCommand *c, void *o) {
        static_cast<std::vector<std::string> *>(o)->push_back(zmp_command_name(c));
    }, &names);
    EXPECT_EQ(names.front(), "nothing");
    EXPECT_EQ(names.back(), "old");
    EXPECT_EQ(zmp_find_command(&cmds, "Nothing"), nullptr);
    EXPECT_FALSE(zmp_has_success_response(zmp_find_command(&cmds, "quiet")));
    EXPECT_DEATH(zmp_register_command(&cmds, "bad", cmd_nothing, ZCO_COROUTINE | ZCO_ALLOW_OOB, 0),
                 "!\\(\\(options & ZCO_COROUTINE\\) && \\(options & ZCO_ALLOW_OOB\\)\\)");
}

TEST(ZmpEvent, Envelope)
{
    ZDict *d = zmp_event_build_dict("SOMETHING");
    EXPECT_STREQ(zdict_get_str(d, "event"), "SOMETHING");
    ZDict *ts = zdict_get_zdict(d, "timestamp");
    ASSERT_NE(ts, nullptr);
    int64_t us = zdict_get_int(ts, "microseconds");
    EXPECT_GE(us, 0);
    EXPECT_LE(us, 999999);
    EXPECT_GT(zdict_get_int(ts, "seconds"), 1600000000);
    EXPECT_EQ(zdict_size(ts), 2u);
    zobject_unref(d);
}

} // namespace
