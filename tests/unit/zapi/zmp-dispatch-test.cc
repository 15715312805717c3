// The dispatcher's replies to malformed requests, unknown, disabled, refused
// and out-of-band commands, the execution context of handlers called from
// the monitor's coroutine, and the event envelope.
#include <gtest/gtest.h>

#include "zapi/zmp-dispatch.h"
#include "zapi/compat-policy.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/coroutine.h"
#include "system/bzl.h"
#include "monitor/monitor.h"
#include "zobject/zdict.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"

namespace {

// Machine initialisation never completes in these tests, so only commands
// registered as allowed before it run; "late" is the one that is not.
constexpr ZmpCommandOptions PRE = ZCO_ALLOW_PRECONFIG;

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
        zmp_register_command(&cmds, "nothing", cmd_nothing, PRE, 0);
        zmp_register_command(&cmds, "echo", cmd_echo, ZCO_ALLOW_OOB | PRE, 0);
        zmp_register_command(&cmds, "fail", cmd_fail, PRE, 0);
        zmp_register_command(&cmds, "quiet", cmd_nothing, ZCO_NO_SUCCESS_RESP | PRE, 0);
        zmp_register_command(&cmds, "quiet-fail", cmd_fail, ZCO_NO_SUCCESS_RESP | PRE, 0);
        zmp_register_command(&cmds, "late", cmd_nothing, 0, 0);
        zmp_register_command(&cmds, "old", cmd_nothing, PRE, 1);
        g_calls = 0;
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
    std::string run(const char *json, bool allow_oob = false, Monitor *mon = nullptr)
    {
        ZObject *req = zobject_from_json(json, &error_abort);
        ZDict *rsp = zmp_dispatch(&cmds, req, allow_oob, mon);
        zobject_unref(req);
        return reply_text(rsp);
    }

    static std::string reply_text(ZDict *rsp)
    {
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

    EXPECT_PRED2(same, run("{\"execute\": \"late\", \"id\": 2}"),
              err("GenericError", "The command 'late' is permitted only after machine "
                                  "initialization has completed", "2"));
    EXPECT_EQ(g_calls, 1);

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

// ---- Handlers called from the monitor's coroutine ------------------------------------

int fake_mon_storage;
Monitor *const fake_mon = reinterpret_cast<Monitor *>(&fake_mon_storage);

struct Seen {
    bool called = false;
    bool in_coroutine = false;
    AioContext *ctx = nullptr; // the coroutine's context, when in one
    Monitor *mon = nullptr;
} g_seen;

void cmd_where(ZDict *, ZObject **, Error **errp)
{
    g_seen.called = true;
    g_seen.in_coroutine = zuvo_in_coroutine();
    g_seen.ctx = g_seen.in_coroutine ? zuvo_coroutine_get_aio_context(zuvo_coroutine_self())
                                     : nullptr;
    g_seen.mon = monitor_cur();
    if (g_calls++ < 0) {
        error_setg(errp, "unreachable");
    }
}

void cmd_where_fail(ZDict *args, ZObject **ret, Error **errp)
{
    cmd_where(args, ret, errp);
    error_setg(errp, "refused here");
}

class CoroutineDispatchTest : public DispatchTest {
protected:
    void SetUp() override
    {
        DispatchTest::SetUp();
        static bool loop_ready;
        if (!loop_ready) {
            zuvo_init_main_loop(&error_abort);
            loop_ready = true;
        }
        zmp_register_command(&cmds, "co-where", cmd_where, ZCO_COROUTINE | PRE, 0);
        zmp_register_command(&cmds, "co-fail", cmd_where_fail, ZCO_COROUTINE | PRE, 0);
        zmp_register_command(&cmds, "where", cmd_where, PRE, 0);
        zmp_register_command(&cmds, "where-fail", cmd_where_fail, PRE, 0);
        g_seen = {};
        bzl_lock();
    }
    void TearDown() override
    {
        bzl_unlock();
        DispatchTest::TearDown();
    }

    struct Call {
        CoroutineDispatchTest *test = nullptr;
        const char *request = nullptr;
        Monitor *mon = nullptr;
        ZDict *reply = nullptr;
        bool done = false;
        AioContext *ctx_after = nullptr;
        Monitor *mon_after = nullptr;
    };

    static void coroutine_fn call_entry(void *opaque)
    {
        Call *c = static_cast<Call *>(opaque);
        ZObject *req = zobject_from_json(c->request, &error_abort);
        c->reply = zmp_dispatch(&c->test->cmds, req, false, c->mon);
        zobject_unref(req);
        c->ctx_after = zuvo_coroutine_get_aio_context(zuvo_coroutine_self());
        c->mon_after = monitor_cur();
        c->done = true;
    }

    // Dispatches from a coroutine of the I/O-handler context, as the monitor
    // does, and runs the main loop until the reply is there.
    Call run_in_coroutine(const char *json, Monitor *mon)
    {
        Call c = {.test = this, .request = json, .mon = mon};
        zuvo_aio_coroutine_enter(iohandler_get_aio_context(),
                                 zuvo_coroutine_create(call_entry, &c));
        for (int i = 0; i < 10000 && !c.done; i++) {
            main_loop_wait(true);
        }
        EXPECT_TRUE(c.done);
        return c;
    }
};

TEST_F(CoroutineDispatchTest, CoroutineCommandRunsInTheMainContext)
{
    struct Case {
        const char *request;
        std::string reply;
    } cases[] = {
        {"{\"execute\": \"co-where\", \"id\": 1}", "{\"return\": {}, \"id\": 1}"},
        {"{\"execute\": \"co-fail\"}", err("GenericError", "refused here")},
    };
    for (const Case &c : cases) {
        g_seen = {};
        Call call = run_in_coroutine(c.request, fake_mon);
        EXPECT_PRED2(same, reply_text(call.reply), c.reply);
        ASSERT_TRUE(g_seen.called);
        EXPECT_TRUE(g_seen.in_coroutine);
        EXPECT_EQ(g_seen.ctx, zuvo_get_aio_context());
        EXPECT_EQ(g_seen.mon, fake_mon);
        // Back in the monitor's context, with the binding gone.
        EXPECT_EQ(call.ctx_after, iohandler_get_aio_context());
        EXPECT_EQ(call.mon_after, nullptr);
    }
}

TEST_F(CoroutineDispatchTest, PlainCommandRunsInABottomHalfOutsideTheCoroutine)
{
    for (const char *request : {"{\"execute\": \"where\"}", "{\"execute\": \"where-fail\"}"}) {
        g_seen = {};
        Call call = run_in_coroutine(request, fake_mon);
        ASSERT_TRUE(g_seen.called);
        EXPECT_FALSE(g_seen.in_coroutine);
        // Bound to the main thread while the bottom half ran, then cleared.
        EXPECT_EQ(g_seen.mon, fake_mon);
        EXPECT_EQ(monitor_cur(), nullptr);
        EXPECT_EQ(call.ctx_after, iohandler_get_aio_context());
        EXPECT_EQ(call.mon_after, nullptr);
        std::string got = reply_text(call.reply);
        EXPECT_EQ(got.find("refused here") != std::string::npos,
                  strstr(request, "fail") != nullptr)
            << got;
    }
}

TEST_F(CoroutineDispatchTest, OutsideCoroutinesPlainCommandsRunDirectly)
{
    EXPECT_PRED2(same, run("{\"execute\": \"where\"}", false, fake_mon), "{\"return\": {}}");
    EXPECT_FALSE(g_seen.in_coroutine);
    EXPECT_EQ(g_seen.mon, fake_mon);
    EXPECT_EQ(monitor_cur(), nullptr);
    // A coroutine command needs the monitor's coroutine.
    EXPECT_DEATH(run("{\"execute\": \"co-where\"}"), "in_co");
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
