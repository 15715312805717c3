// The migration commands against states a running migration would reach:
// the refusals of migrate in their order, the blockers as migrate and
// query-migrate see them, cancel, continue, pause and the postcopy start,
// the reset of a new migration, and the object's properties.
#include "util/osdep.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/vmstate-ram.h"
#include "migration/options.h"
#include "util/error.h"
#include "zapi/zapi-commands-migration.h"
#include "main-loop-util.h"
#include "monitor/hmp.h"
#include "util/aio.h"
#include "util/readline.h"
#include "zom/object.h"

#include "hmp-completions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::string take(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

// A file migration whose directory does not exist fails at connecting.
constexpr const char *kNoDir = "file:/nonexistent-zuvo-dir/stream";
constexpr const char *kNoDirError =
    "Could not create '/nonexistent-zuvo-dir/stream': No such file or directory";

std::string migrate_error(const char *uri)
{
    Error *err = nullptr;
    zmp_migrate(uri, false, nullptr, false, false, &err);
    return take(err);
}

class MigrationCmdsTest : public testing::Test
{
  protected:
    // The outgoing and incoming migrations' states last for the process:
    // the other files' cases leave theirs completed or failed, as a
    // finished migration stays, and the query reports either.
    void SetUp() override
    {
        s = migrate_get_current();
        reset();
    }
    void TearDown() override { reset(); }
    void reset()
    {
        s->state = MIGRATION_STATUS_NONE;
        migration_incoming_get_current()->state = MIGRATION_STATUS_NONE;
        for (bool &c : s->capabilities) {
            c = false;
        }
        migrate_error_free(s);
    }
    MigrationState *s = nullptr;
};

TEST_F(MigrationCmdsTest, RunningStatesRefuseMigrateAndCapabilities)
{
    // Failing still counts as running; completed, cancelled and failed do not.
    for (MigrationStatus st :
         {MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_FAILING,
          MIGRATION_STATUS_CANCELLING, MIGRATION_STATUS_DEVICE, MIGRATION_STATUS_COLO}) {
        s->state = st;
        EXPECT_EQ(migrate_error("exec:true"), "There's a migration process in progress") << st;
        Error *err = nullptr;
        zmp_migrate_set_capabilities(nullptr, &err);
        EXPECT_EQ(take(err), "There's a migration process in progress") << st;
    }
    for (MigrationStatus st :
         {MIGRATION_STATUS_COMPLETED, MIGRATION_STATUS_CANCELLED, MIGRATION_STATUS_FAILED}) {
        s->state = st;
        // A new migration starts, and fails at connecting.
        EXPECT_EQ(migrate_error(kNoDir), kNoDirError);
        EXPECT_EQ(s->state, MIGRATION_STATUS_FAILED);
    }
}

TEST_F(MigrationCmdsTest, BlockersNewestForMigrateOldestFirstInQuery)
{
    Error *a = nullptr, *b = nullptr;
    error_setg(&a, "A blocks");
    error_setg(&b, "B blocks");
    ASSERT_EQ(migrate_add_blocker(&a, &error_abort), 0);
    ASSERT_EQ(migrate_add_blocker(&b, &error_abort), 0);
    EXPECT_EQ(migrate_error("exec:true"), "B blocks");
    EXPECT_EQ(s->state, MIGRATION_STATUS_NONE) << "a refusal starts nothing";
    MigrationInfo *info = zmp_query_migrate(&error_abort);
    std::vector<std::string> reasons;
    for (strList *l = info->blocked_reasons; l; l = l->next) {
        reasons.push_back(l->value);
    }
    EXPECT_TRUE(info->has_blocked_reasons);
    EXPECT_FALSE(info->has_status);
    EXPECT_EQ(reasons, (std::vector<std::string>{"A blocks", "B blocks"}));
    zapi_free_MigrationInfo(info);
    migrate_del_blocker(&a);
    migrate_del_blocker(&b);

    // Blocked outranks the mapped-ram and CPR refusals that come after it.
    error_setg(&a, "A blocks");
    ASSERT_EQ(migrate_add_blocker(&a, &error_abort), 0);
    s->capabilities[MIGRATION_CAPABILITY_MAPPED_RAM] = true;
    EXPECT_EQ(migrate_error("file:x"), "A blocks");
    migrate_del_blocker(&a);
}

TEST_F(MigrationCmdsTest, QueryFollowsTheState)
{
    MigrationInfo *info = zmp_query_migrate(&error_abort);
    EXPECT_FALSE(info->has_status);
    EXPECT_EQ(info->ram, nullptr);
    zapi_free_MigrationInfo(info);

    s->state = MIGRATION_STATUS_ACTIVE;
    mig_stats.dirty_bytes_total = 12345;
    info = zmp_query_migrate(&error_abort);
    EXPECT_TRUE(info->has_status && info->status == MIGRATION_STATUS_ACTIVE);
    ASSERT_NE(info->ram, nullptr);
    EXPECT_EQ(info->ram->page_size, 4096);
    EXPECT_TRUE(info->has_remaining);
    EXPECT_EQ(info->remaining, 12345u);
    EXPECT_TRUE(info->has_expected_downtime);
    EXPECT_FALSE(info->has_downtime);
    zapi_free_MigrationInfo(info);

    // In postcopy the downtime replaces the estimate.
    s->state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
    info = zmp_query_migrate(&error_abort);
    EXPECT_TRUE(info->has_downtime);
    EXPECT_FALSE(info->has_expected_downtime);
    zapi_free_MigrationInfo(info);

    // Failed: the status and the error only.
    s->state = MIGRATION_STATUS_FAILED;
    Error *e = nullptr;
    error_setg(&e, "it broke");
    migrate_set_error(s, e);
    error_free(e);
    info = zmp_query_migrate(&error_abort);
    EXPECT_EQ(info->ram, nullptr);
    EXPECT_FALSE(info->has_total_time);
    EXPECT_STREQ(info->error_desc, "it broke");
    zapi_free_MigrationInfo(info);
    mig_stats.dirty_bytes_total = 0;
}

TEST_F(MigrationCmdsTest, CancelContinuePauseAndPostcopyStart)
{
    Error *err = nullptr;
    for (int st = MIGRATION_STATUS_POSTCOPY_DEVICE; st <= MIGRATION_STATUS_POSTCOPY_RECOVER; st++) {
        s->state = MigrationStatus(st);
        zmp_migrate_cancel(&err);
        EXPECT_EQ(take(err), "Postcopy migration in progress, cannot cancel.");
        err = nullptr;
        EXPECT_EQ(s->state, st);
    }
    // The cancel only asks: the migration thread (or the pending connect)
    // finishes it.
    s->state = MIGRATION_STATUS_ACTIVE;
    zmp_migrate_cancel(&error_abort);
    EXPECT_EQ(s->state, MIGRATION_STATUS_CANCELLING);

    s->state = MIGRATION_STATUS_DEVICE;
    zmp_migrate_continue(MIGRATION_STATUS_PRE_SWITCHOVER, &err);
    EXPECT_EQ(take(err), "Migration not in expected state: device");
    err = nullptr;
    s->state = MIGRATION_STATUS_PRE_SWITCHOVER;
    zuvo_event_reset(&s->pause_event);
    zmp_migrate_continue(MIGRATION_STATUS_PRE_SWITCHOVER, &error_abort);
    zuvo_event_wait(&s->pause_event); // returns: the switchover is released

    // Pausing the source records why; with no stream to shut it fails.
    s->state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
    zmp_migrate_pause(&err);
    EXPECT_EQ(take(err), "Failed to pause source migration");
    err = nullptr;
    Error *why = migrate_get_error(s);
    EXPECT_EQ(take(why), "Postcopy migration is paused by the user");

    s->state = MIGRATION_STATUS_NONE;
    s->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    zmp_migrate_start_postcopy(&err);
    EXPECT_EQ(take(err), "Postcopy must be started after migration has been started");
    err = nullptr;
    EXPECT_FALSE(s->start_postcopy);
    s->state = MIGRATION_STATUS_ACTIVE;
    zmp_migrate_start_postcopy(&error_abort);
    EXPECT_TRUE(s->start_postcopy);
    s->start_postcopy = false;
}

TEST_F(MigrationCmdsTest, ResumeNeedsAPausedPostcopy)
{
    Error *err = nullptr;
    s->state = MIGRATION_STATUS_POSTCOPY_PAUSED;
    s->capabilities[MIGRATION_CAPABILITY_RELEASE_RAM] = true;
    zmp_migrate("exec:true", false, nullptr, true, true, &err);
    EXPECT_EQ(take(err), "Postcopy recovery cannot work when release-ram capability is set");
    err = nullptr;
    s->capabilities[MIGRATION_CAPABILITY_RELEASE_RAM] = false;
    // The reconnection fails: back to paused, with the error recorded.
    zmp_migrate(kNoDir, false, nullptr, true, true, &err);
    EXPECT_EQ(take(err), kNoDirError);
    EXPECT_EQ(s->state, MIGRATION_STATUS_POSTCOPY_PAUSED);
}

TEST_F(MigrationCmdsTest, InitResetsTheRecord)
{
    s->state = MIGRATION_STATUS_FAILED;
    s->mbps = 5;
    s->total_time = 9;
    s->start_postcopy = true;
    mig_stats.normal_pages = 7;
    s->switchover_ack_legacy = true;
    migration_make_urgent_request(); // left by the last migration
    migration_make_urgent_request();
    Error *e = nullptr;
    error_setg(&e, "old");
    migrate_set_error(s, e);
    error_free(e);
    ASSERT_EQ(migrate_init(s, &error_abort), 0);
    EXPECT_EQ(s->state, MIGRATION_STATUS_SETUP);
    EXPECT_EQ(s->mbps, 0);
    EXPECT_EQ(s->total_time, 0);
    EXPECT_FALSE(s->start_postcopy);
    EXPECT_FALSE(migrate_has_error(s));
    EXPECT_EQ(mig_stats.normal_pages, 0u);
    EXPECT_EQ(mig_stats.dirty_sync_count, 1u);
    EXPECT_EQ(s->switchover_ack_pending_num, 1u);
    EXPECT_EQ(s->vm_old_state, -1);
    EXPECT_NE(zuvo_sem_timedwait(&s->rate_limit_sem, 0), 0) << "a stale urgent request";
    s->switchover_ack_legacy = false;
}

TEST_F(MigrationCmdsTest, ObjectPropertiesAndSnapshots)
{
    EXPECT_EQ(migration_properties_count, 53u);
    Object *obj = OBJECT(s);
    EXPECT_FALSE(object_property_find(obj, "pause-before-switchover"))
        << "not every capability has a property";
    char *v = object_property_get_str(obj, "tls-authz", &error_abort);
    EXPECT_STREQ(v, "");
    g_free(v);
    object_property_set_str(obj, "tls-authz", "authz0", &error_abort);
    EXPECT_STREQ(migrate_tls_authz(), "authz0");
    object_property_set_str(obj, "tls-authz", "", &error_abort);
    EXPECT_EQ(migrate_tls_authz(), nullptr) << "empty reads as none";

    EXPECT_TRUE(migrate_can_snapshot(&error_abort));
    s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = true;
    Error *err = nullptr;
    EXPECT_FALSE(migrate_can_snapshot(&err));
    EXPECT_EQ(take(err), "Snapshots are not compatible with multifd");
    s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = false;
    s->parameters.mode = MIG_MODE_CPR_REBOOT;
    err = nullptr;
    EXPECT_FALSE(migrate_can_snapshot(&err));
    EXPECT_EQ(take(err), "Snapshots are not compatible with migration mode cpr-reboot");
    s->parameters.mode = MIG_MODE_NORMAL;
}

} // namespace

namespace
{


TEST(MigrationHmpCompletion, NamesThenOnOff)
{
    auto caps = hmp_test_completions(migrate_set_capability_completion, 2, "");
    EXPECT_EQ(caps.size(), 21u);
    EXPECT_EQ(caps.front(), "xbzrle");
    EXPECT_EQ(hmp_test_completions(migrate_set_capability_completion, 2, "post"),
              (std::vector<std::string>{"postcopy-ram", "postcopy-blocktime", "postcopy-preempt"}));
    EXPECT_EQ(hmp_test_completions(migrate_set_capability_completion, 3, ""),
              (std::vector<std::string>{"on", "off"}));
    auto params = hmp_test_completions(migrate_set_parameter_completion, 2, "");
    EXPECT_EQ(params.size(), 32u);
    EXPECT_EQ(params.back(), "local");
    EXPECT_TRUE(hmp_test_completions(migrate_set_parameter_completion, 3, "").empty());
}

} // namespace

namespace
{

int bh_runs;
uint32_t ref_seen;

void count_run(void *opaque)
{
    bh_runs++;
    ref_seen = OBJECT(opaque)->ref;
}

TEST(MigrationBottomHalf, RunsOnceInTheMainLoopHoldingAReference)
{
    zuvo_test_init_main_loop();
    MigrationState *s = migrate_get_current();
    uint32_t ref = OBJECT(s)->ref;
    bh_runs = 0;
    migration_bh_schedule(count_run, s);
    EXPECT_EQ(bh_runs, 0) << "not before the main loop runs";
    EXPECT_EQ(OBJECT(s)->ref, ref + 1);
    while (aio_poll(zuvo_get_aio_context(), false)) {
    }
    EXPECT_EQ(bh_runs, 1);
    EXPECT_EQ(ref_seen, ref + 1) << "the reference is held while the callback runs";
    EXPECT_EQ(OBJECT(s)->ref, ref);
}

} // namespace
