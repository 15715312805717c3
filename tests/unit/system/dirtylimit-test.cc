// The dirty-limit commands on an accelerator without a dirty ring: every
// request to set a limit is refused with the same text whatever its
// arguments, cancelling succeeds without effect, and the query stays empty.
#include "util/osdep.h"
#include "system/dirtylimit.h"
#include "util/error.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "../zapi/zapi-test.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"

#include <gtest/gtest.h>
#include <string>

namespace {

constexpr const char *NEEDS_RING =
    "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'";

TEST(DirtyLimitTest, SetIsRefusedWhateverTheArguments)
{
    struct Case {
        bool has_cpu_index;
        int64_t cpu_index;
        uint64_t dirty_rate;
    };
    // A valid index, an index no machine has, a negative one, all vCPUs,
    // and the rate 0 that would otherwise mean "cancel".
    constexpr Case cases[] = {
        {true, 0, 100}, {true, 4096, 100}, {true, -1, 100}, {false, 0, 1}, {true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_cpu_index << " " << c.cpu_index << " "
                                        << c.dirty_rate);
        Error *err = nullptr;
        zmp_set_vcpu_dirty_limit(c.has_cpu_index, c.cpu_index, c.dirty_rate, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), NEEDS_RING);
        error_free(err);
    }
    EXPECT_FALSE(dirtylimit_accel_has_dirty_ring());
    // The refusals left no limit behind.
    EXPECT_EQ(zmp_query_vcpu_dirty_limit(&error_abort), nullptr);
}

TEST(DirtyLimitTest, CancelSucceedsSilentlyAndQueryIsEmpty)
{
    zmp_cancel_vcpu_dirty_limit(false, 0, &error_abort);
    zmp_cancel_vcpu_dirty_limit(true, 3, &error_abort);
    // No index check happens without a dirty ring.
    zmp_cancel_vcpu_dirty_limit(true, -7, &error_abort);
    EXPECT_EQ(zmp_query_vcpu_dirty_limit(&error_abort), nullptr);
}

class DirtyLimitCommandTest : public testing::Test {
protected:
    void SetUp() override
    {
        ZTAILQ_INIT(&cmds);
        // Machine initialisation never completes here, so the marshallers
        // are registered as allowed before it.
        zmp_register_command(&cmds, "set-vcpu-dirty-limit", zmp_marshal_set_vcpu_dirty_limit,
                             ZCO_ALLOW_PRECONFIG, 0);
        zmp_register_command(&cmds, "cancel-vcpu-dirty-limit",
                             zmp_marshal_cancel_vcpu_dirty_limit, ZCO_ALLOW_PRECONFIG, 0);
        zmp_register_command(&cmds, "query-vcpu-dirty-limit", zmp_marshal_query_vcpu_dirty_limit,
                             ZCO_ALLOW_PRECONFIG, 0);
    }
    void TearDown() override { free_commands(&cmds); }
    static void free_commands(ZmpCommandList *list)
    {
        ZmpCommand *c, *next;
        ZTAILQ_FOREACH_SAFE(c, list, node, next) {
            g_free(c);
        }
    }
    std::string run(const std::string &request) { return zmp_test_run(&cmds, request); }
    ZmpCommandList cmds;
};

TEST_F(DirtyLimitCommandTest, RegisteredWithTheMigrationCommands)
{
    ZmpCommandList all;
    ZTAILQ_INIT(&all);
    zmp_init_marshal(&all);
    for (const char *name :
         {"set-vcpu-dirty-limit", "cancel-vcpu-dirty-limit", "query-vcpu-dirty-limit"}) {
        EXPECT_NE(zmp_find_command(&all, name), nullptr) << name;
    }
    free_commands(&all);
}

TEST_F(DirtyLimitCommandTest, RepliesAsAClientSeesThem)
{
    EXPECT_EQ(run("{\"execute\": \"set-vcpu-dirty-limit\", "
                  "\"arguments\": {\"cpu-index\": 0, \"dirty-rate\": 200}}"),
              std::string("{\"error\": {\"class\": \"GenericError\", \"desc\": \"") + NEEDS_RING +
                  "\"}}");
    EXPECT_EQ(run("{\"execute\": \"cancel-vcpu-dirty-limit\"}"), "{\"return\": {}}");
    EXPECT_EQ(run("{\"execute\": \"cancel-vcpu-dirty-limit\", \"arguments\": {\"cpu-index\": 1}}"),
              "{\"return\": {}}");
    EXPECT_EQ(run("{\"execute\": \"query-vcpu-dirty-limit\"}"), "{\"return\": []}");

    // Argument errors are the visitor's and come before the handler.
    std::string reply = run("{\"execute\": \"set-vcpu-dirty-limit\", \"arguments\": {}}");
    EXPECT_NE(reply.find("dirty-rate"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("KVM"), std::string::npos) << reply;
    reply = run("{\"execute\": \"cancel-vcpu-dirty-limit\", "
                "\"arguments\": {\"cpu-index\": \"one\"}}");
    EXPECT_NE(reply.find("cpu-index"), std::string::npos) << reply;
    EXPECT_NE(reply.find("error"), std::string::npos) << reply;
}

} // namespace
