// The yank registry: instance identity, the all-or-nothing "yank", the
// order functions run in, "query-yank" and the misuse that aborts.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/yank.h"
#include "util/error.h"
#include "zapi/zapi-commands-yank.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-types-yank.h"
#include "zapi/zmp-dispatch.h"
#include "../zapi/zapi-test.h"
#include "zobject/zdict.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Exercises the yank registry through direct calls and through JSON requests sent to the command
// dispatcher. Small builders make the instances, and the registered functions append their opaque
// text to a shared vector, which shows what ran and in what order. The registry outlives a single
// test, so each test removes what it registered: functions first, then the instance that holds
// them.
YankInstance chardev(const char *id)
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_CHARDEV;
    i.u.chardev.id = const_cast<char *>(id);
    return i;
}

YankInstance block_node(const char *name)
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_BLOCK_NODE;
    // The field is a plain char pointer, so the cast drops const. The instance borrows the
    // caller's string, which must outlive it.
    i.u.block_node.node_name = const_cast<char *>(name);
    return i;
}

// No union member is filled in, because the type alone identifies this instance. Two of them
// therefore count as duplicates.
YankInstance migration()
{
    YankInstance i = {};
    i.type = YANK_INSTANCE_TYPE_MIGRATION;
    return i;
}

// Returns an empty string on success, otherwise the error text, copied before the error that owns
// it is freed.
std::string register_error(const YankInstance &i)
{
    Error *err = nullptr;
    if (yank_register_instance(&i, &err)) {
        return "";
    }
    std::string text = error_get_pretty(err);
    error_free(err);
    return text;
}

// Shared by the tests, so it is cleared before a yank whose calls are to be compared.
std::vector<std::string> calls;

void record(void *opaque)
{
    calls.push_back(static_cast<const char *>(opaque));
}

// The prefix tells this function from record when both are registered with the same opaque.
void record_too(void *opaque)
{
    calls.push_back(std::string("too:") + static_cast<const char *>(opaque));
}

TEST(YankTest, InstanceIdentity)
{
    YankInstance a = chardev("net0");
    // Same text as the chardev but another type, so it registers without a clash.
    YankInstance same_text_block = block_node("net0");
    YankInstance m = migration();
    EXPECT_EQ(register_error(a), "");
    EXPECT_EQ(register_error(chardev("net0")), "duplicate yank instance");
    EXPECT_EQ(register_error(same_text_block), "");
    EXPECT_EQ(register_error(block_node("net0")), "duplicate yank instance");
    EXPECT_EQ(register_error(chardev("net1")), "");
    EXPECT_EQ(register_error(m), "");
    EXPECT_EQ(register_error(migration()), "duplicate yank instance");

    // The registry keeps its own copy of the caller's instance.
    char id[] = "tmp";
    YankInstance t = chardev(id);
    EXPECT_EQ(register_error(t), "");
    id[0] = 'x';
    // The lookup uses the old text after the caller's buffer has become "xmp". If the registry had
    // kept the pointer, no entry would match and unregistering would abort.
    YankInstance tmp = chardev("tmp");
    yank_unregister_instance(&tmp);

    for (YankInstance i : {a, same_text_block, chardev("net1"), m}) {
        yank_unregister_instance(&i);
    }
    // An empty registry gives a null list, which also confirms that nothing is left for later
    // tests.
    EXPECT_EQ(zmp_query_yank(&error_abort), nullptr);
}

TEST(YankTest, YankIsAllOrNothingAndRunsNewestFirstInRequestOrder)
{
    YankInstance a = chardev("a");
    YankInstance b = block_node("b");
    ASSERT_TRUE(yank_register_instance(&a, &error_abort));
    ASSERT_TRUE(yank_register_instance(&b, &error_abort));
    char a1[] = "a1", a2[] = "a2", b1[] = "b1";
    yank_register_function(&a, record, a1);
    yank_register_function(&a, record, a2);
    yank_register_function(&b, record, b1);

    // "b" is registered only as a block node, so this chardev is unknown. It comes last in the
    // request, so running a's functions before looking up every instance would leave entries in
    // calls.
    YankInstance missing = chardev("b");
    YankInstanceList tail_missing = {.next = nullptr, .value = &missing};
    YankInstanceList head = {.next = &tail_missing, .value = &a};
    Error *err = nullptr;
    calls.clear();
    zmp_yank(&head, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Instance not found");
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
    EXPECT_TRUE(calls.empty());

    zmp_yank(nullptr, &error_abort);
    EXPECT_TRUE(calls.empty());

    YankInstanceList second = {.next = nullptr, .value = &a};
    YankInstanceList first = {.next = &second, .value = &b};
    zmp_yank(&first, &error_abort);
    // Instances follow the request, b before a, while the functions within a run newest first, a2
    // before a1.
    EXPECT_EQ(calls, (std::vector<std::string>{"b1", "a2", "a1"}));

    // Removal takes the pair equal in both function and opaque.
    yank_register_function(&a, record_too, a1);
    // At this point a holds record with a1, record with a2 and record_too with a1. Removing the
    // first leaves record_too as the newest, so it runs before a2.
    yank_unregister_function(&a, record, a1);
    calls.clear();
    zmp_yank(&second, &error_abort);
    EXPECT_EQ(calls, (std::vector<std::string>{"too:a1", "a2"}));

    yank_unregister_function(&a, record_too, a1);
    yank_unregister_function(&a, record, a2);
    yank_unregister_function(&b, record, b1);
    yank_unregister_instance(&a);
    yank_unregister_instance(&b);
}

TEST(YankTest, QueryListsInRegistrationOrder)
{
    YankInstance a = chardev("first");
    YankInstance m = migration();
    YankInstance b = block_node("third");
    for (YankInstance *i : {&a, &m, &b}) {
        ASSERT_TRUE(yank_register_instance(i, &error_abort));
    }
    YankInstanceList *list = zmp_query_yank(&error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->u.chardev.id, "first");
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->value->type, YANK_INSTANCE_TYPE_MIGRATION);
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_STREQ(list->next->next->value->u.block_node.node_name, "third");
    EXPECT_EQ(list->next->next->next, nullptr);
    // The caller owns the returned list. Freeing it leaves the registry's entries in place, and
    // they are still unregistered below.
    zapi_free_YankInstanceList(list);
    for (YankInstance *i : {&a, &m, &b}) {
        yank_unregister_instance(i);
    }
}

TEST(YankDeathTest, MisuseAborts)
{
    YankInstance a = chardev("held");
    // Death checks run their statement in a child process, so the registry in this process is
    // unchanged by them.
    EXPECT_DEATH(yank_unregister_instance(&a), "entry");
    EXPECT_DEATH(yank_register_function(&a, record, nullptr), "entry");
    ASSERT_TRUE(yank_register_instance(&a, &error_abort));
    // A missing pair is a bare abort: the signal tells it from a crash.
    EXPECT_EXIT(yank_unregister_function(&a, record, nullptr), testing::KilledBySignal(SIGABRT),
                "");
    // A null opaque is an ordinary value here and is matched like any other when the pair is
    // removed.
    yank_register_function(&a, record, nullptr);
    // The pattern matches the assertion's text after macro expansion, so rewording that check or
    // changing the list macros means updating it.
    EXPECT_DEATH(yank_unregister_instance(&a),
                 "\\(\\(&entry->yankfns\\)->lh_first == \\(\\(void \\*\\)0\\)\\)");
    // The opaque matches but the function does not, so no pair is found.
    EXPECT_EXIT(yank_unregister_function(&a, record_too, nullptr),
                testing::KilledBySignal(SIGABRT), "");
    yank_unregister_function(&a, record, nullptr);
    yank_unregister_instance(&a);
}

TEST(YankTest, CommandsThroughTheDispatcher)
{
    ZmpCommandList all;
    ZTAILQ_INIT(&all);
    zmp_init_marshal(&all);
    for (const char *name : {"yank", "query-yank"}) {
        ZmpCommand *cmd = const_cast<ZmpCommand *>(zmp_find_command(&all, name));
        ASSERT_NE(cmd, nullptr) << name;
        EXPECT_TRUE(cmd->options & ZCO_ALLOW_OOB) << name;
        // Machine initialisation never completes here.
        cmd->options |= ZCO_ALLOW_PRECONFIG;
    }
    auto run = [&](const char *request) { return zmp_test_run(&all, request); };
    YankInstance m = migration();
    YankInstance c = chardev("serial0");
    ASSERT_TRUE(yank_register_instance(&m, &error_abort));
    ASSERT_TRUE(yank_register_instance(&c, &error_abort));
    char tag[] = "m";
    yank_register_function(&m, record, tag);
    calls.clear();
    EXPECT_EQ(run(R"({"execute": "yank", "arguments": {"instances": [{"type": "migration"}]}})"),
              "{\"return\": {}}");
    EXPECT_EQ(calls, std::vector<std::string>{"m"});
    // A migration instance takes no id, so the extra member is refused. Only the presence of an
    // error is checked, not its wording.
    std::string reply = run(R"({"execute": "yank", "arguments": {"instances":
                               [{"type": "migration", "id": "x"}]}})");
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
    EXPECT_EQ(run(R"({"execute": "yank", "arguments": {"instances":
                     [{"type": "chardev", "id": "nope"}]}})"),
              "{\"error\": {\"class\": \"DeviceNotFound\", \"desc\": \"Instance not found\"}}");
    // Still the one call from the first request: neither failed request ran a function.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(run(R"({"execute": "query-yank"})"),
              "{\"return\": [{\"type\": \"migration\"}, {\"type\": \"chardev\", \"id\": "
              "\"serial0\"}]}");

    yank_unregister_function(&m, record, tag);
    yank_unregister_instance(&m);
    yank_unregister_instance(&c);
    ZmpCommand *cmd, *next;
    // The link to the next command lives inside the one being freed, so the safe form reads it
    // beforehand.
    ZTAILQ_FOREACH_SAFE(cmd, &all, node, next) {
        g_free(cmd);
    }
}

} // namespace
