// The migration state machine: every (old, new) compare-and-swap with the
// MIGRATION events it sends (only with the "events" capability, none for a
// lost swap, the state by its wire name), the predicates, and the
// blockers with their refusals.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/channel.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "io/channel-socket.h"
#include "system/system.h"
#include "util/module.h"
#include "zom/object.h"
#include "migration/vmstate-ram.h"
#include "monitor/event-seam.h"
#include "system/system.h"
#include "util/error.h"
#include "util/notify.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// Shared between record_event and the tests of the fixture. It is cleared before each swap, so a
// comparison with the whole vector checks the count and the order of the events as well as their
// text.
std::vector<std::string> events;

// Flattens an event to one string: a MIGRATION event whose status is postcopy-active is stored as
// "MIGRATION postcopy-active", while an event of another name is stored by that name alone.
void record_event(ZAPIEvent, ZDict *zmp)
{
    std::string name = zdict_get_str(zmp, "event");
    if (name == "MIGRATION") {
        // The status sits in the nested "data" dictionary, which is read only for MIGRATION
        // because other events need not carry it.
        name += std::string(" ") + zdict_get_str(zdict_get_zdict(zmp, "data"), "status");
    }
    events.push_back(name);
}

const char *status_name(int s)
{
    return zapi_enum_lookup(&MigrationStatus_lookup, s);
}

class StateMachineTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // This is the current migration itself, not a private copy, so what a test changes in it
        // outlasts the test unless it is put back.
        s = migrate_get_current();
        events.clear();
        zapi_event_set_watcher(record_event);
    }
    void TearDown() override
    {
        // Only the watcher, the state and the events capability are restored here. A test that
        // changes other settings, such as the multifd capability or only_migratable, has to reset
        // them itself.
        zapi_event_set_watcher(nullptr);
        s->state = MIGRATION_STATUS_NONE;
        s->capabilities[MIGRATION_CAPABILITY_EVENTS] = false;
    }
    MigrationState *s = nullptr;
};

TEST_F(StateMachineTest, EverySwapAndItsEvent)
{
    for (bool with_events : {false, true}) {
        s->capabilities[MIGRATION_CAPABILITY_EVENTS] = with_events;
        for (int from = 0; from < MIGRATION_STATUS__MAX; from++) {
            for (int to = 0; to < MIGRATION_STATUS__MAX; to++) {
                SCOPED_TRACE(testing::Message() << status_name(from) << " -> " << status_name(to)
                                                << (with_events ? " with events" : ""));
                events.clear();
                // The start state is assigned directly, so that the only event that can be
                // recorded is the one from the swap below.
                s->state = (MigrationStatus)from;
                migrate_set_state(&s->state, (MigrationStatus)from, (MigrationStatus)to);
                EXPECT_EQ(s->state, to);
                if (with_events) {
                    // Pairs with equal ends are included: a swap from postcopy-active to
                    // postcopy-active still has to send one event.
                    EXPECT_EQ(events, std::vector<std::string>{std::string("MIGRATION ") +
                                                               status_name(to)});
                } else {
                    EXPECT_TRUE(events.empty());
                }
                // A swap that finds another state changes and sends nothing.
                events.clear();
                // The modulo wraps the last status to 0, so the value stays in range and always
                // differs from the expected old state. For some pairs it equals the new state, and
                // even then the lost swap must stay silent.
                int other = (from + 1) % MIGRATION_STATUS__MAX;
                s->state = (MigrationStatus)other;
                migrate_set_state(&s->state, (MigrationStatus)from, (MigrationStatus)to);
                EXPECT_EQ(s->state, other);
                EXPECT_TRUE(events.empty());
            }
        }
    }
    // The loop takes its expected names from the lookup table; this case compares with a literal,
    // so the spelling on the wire is pinned too.
    s->capabilities[MIGRATION_CAPABILITY_EVENTS] = true;
    events.clear();
    s->state = MIGRATION_STATUS_ACTIVE;
    migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    EXPECT_EQ(events, std::vector<std::string>{"MIGRATION postcopy-active"});
}

TEST_F(StateMachineTest, Predicates)
{
    for (int st = 0; st < MIGRATION_STATUS__MAX; st++) {
        SCOPED_TRACE(status_name(st));
        s->state = (MigrationStatus)st;
        // Cancelling and failing still count as running, although migration_has_failed is already
        // true for both: the two predicates overlap and are not opposites.
        bool running = st != MIGRATION_STATUS_NONE && st != MIGRATION_STATUS_CANCELLED &&
                       st != MIGRATION_STATUS_COMPLETED && st != MIGRATION_STATUS_FAILED;
        EXPECT_EQ(migration_is_running(), running);
        EXPECT_EQ(migration_is_active(), st == MIGRATION_STATUS_ACTIVE ||
                                             st == MIGRATION_STATUS_POSTCOPY_DEVICE ||
                                             st == MIGRATION_STATUS_POSTCOPY_ACTIVE);
        EXPECT_EQ(migration_has_failed(s),
                  st == MIGRATION_STATUS_CANCELLING || st == MIGRATION_STATUS_CANCELLED ||
                      st == MIGRATION_STATUS_FAILING || st == MIGRATION_STATUS_FAILED);
        // This range relies on the order of the enum. A status inserted between the two bounds
        // would be expected to count as postcopy.
        EXPECT_EQ(migration_in_postcopy(), st >= MIGRATION_STATUS_POSTCOPY_DEVICE &&
                                               st <= MIGRATION_STATUS_POSTCOPY_RECOVER);
        // This predicate judges the state passed in, not the current one. Postcopy-device is in
        // postcopy but not yet alive.
        EXPECT_EQ(migration_postcopy_is_alive((MigrationStatus)st),
                  st == MIGRATION_STATUS_POSTCOPY_ACTIVE ||
                      st == MIGRATION_STATUS_POSTCOPY_RECOVER);
    }
}

// Copies the text before freeing the error, then clears the caller's pointer so that it can be
// passed as an error destination again. With no error it returns an empty string, so a missing
// refusal shows up as a failed comparison.
std::string take(Error *&err)
{
    std::string text = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return text;
}

TEST_F(StateMachineTest, BlockersAndTheirRefusals)
{
    Error *a = nullptr, *b = nullptr, *err = nullptr;
    EXPECT_FALSE(migration_is_blocked(nullptr));
    error_setg(&a, "A blocks");
    error_setg(&b, "B blocks");
    // The address of the pointer is passed because both a refusal and a removal set the caller's
    // pointer to null, as the checks below show. With error_abort an unexpected refusal ends the
    // program at once.
    ASSERT_EQ(migrate_add_blocker(&a, &error_abort), 0);
    ASSERT_EQ(migrate_add_blocker_normal(&b, &error_abort), 0);
    EXPECT_TRUE(migration_is_blocked(&err));
    EXPECT_EQ(take(err), "B blocks"); // the most recent
    migrate_del_blocker(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(migration_is_blocked(&err));
    EXPECT_EQ(take(err), "A blocks");
    migrate_del_blocker(&a);
    EXPECT_FALSE(migration_is_blocked(nullptr));
    // Only the modes named block: a CPR-transfer blocker leaves normal mode.
    Error *cpr = nullptr;
    error_setg(&cpr, "no CPR");
    ASSERT_EQ(migrate_add_blocker_modes(&cpr, MIG_MODE_MASK_CPR_TRANSFER, &error_abort), 0);
    EXPECT_FALSE(migration_is_blocked(nullptr));
    migrate_del_blocker(&cpr);

    // While a migration runs nothing new may block it.
    s->state = MIGRATION_STATUS_SETUP;
    error_setg(&a, "late");
    // The refused blocker is consumed: its pointer becomes null, and its own text survives only at
    // the end of the refusal, after "for:".
    EXPECT_EQ(migrate_add_blocker(&a, &err), -EBUSY);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(take(err),
              "disallowing migration blocker (migration/snapshot in progress) for: late");
    s->state = MIGRATION_STATUS_NONE;

    // With only migratable configurations allowed a normal-mode blocker is
    // refused; the internal form still blocks.
    only_migratable = 1;
    error_setg(&a, "unmigratable");
    EXPECT_EQ(migrate_add_blocker(&a, &err), -EACCES);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(take(err), "disallowing migration blocker (--only-migratable) for: unmigratable");
    error_setg(&cpr, "no CPR");
    // Accepted despite only_migratable, because the mask does not name the normal mode.
    EXPECT_EQ(migrate_add_blocker_modes(&cpr, MIG_MODE_MASK_CPR_TRANSFER, &error_abort), 0);
    error_setg(&b, "internal");
    EXPECT_EQ(migrate_add_blocker_internal(&b, &error_abort), 0);
    only_migratable = 0;
    EXPECT_TRUE(migration_is_blocked(&err));
    // The CPR blocker is still registered at this point, but the normal mode reports only the
    // internal one.
    EXPECT_EQ(take(err), "internal");
    migrate_del_blocker(&b);
    migrate_del_blocker(&cpr);
    migrate_del_blocker(&cpr); // a cleared pointer is left alone
}

// A multifd channel's failure moves the migration only out of the states in
// which the channels work: a source's sender from setup, active,
// pre-switchover and device to failing; a destination's receiver from
// setup and active to failed.  Every other state stays, and the error is
// recorded either way.
TEST_F(StateMachineTest, MultifdFailuresMoveOnlyTheLiveStates)
{
    module_call_init(MODULE_INIT_MIGRATION);
    s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = true;
    s->parameters.multifd_channels = 2;
    s->parameters.multifd_compression = MULTIFD_COMPRESSION_NONE;
    MigrationIncomingState *mis = migration_incoming_get_current();
    for (int from = 0; from < MIGRATION_STATUS__MAX; from++) {
        SCOPED_TRACE(status_name(from));
        auto st = MigrationStatus(from);

        // Source: no address for the extra channels, so that their
        // creation fails.
        s->state = st;
        // Each round starts without a recorded error, so the text read below must come from this
        // round.
        migrate_error_free(s);
        socket_cleanup_outgoing_migration();
        // Setup reports success even though the channels cannot be created; the failure is visible
        // only in the state and the recorded error, which are read after the shutdown.
        EXPECT_TRUE(multifd_send_setup());
        multifd_send_shutdown();
        bool live = st == MIGRATION_STATUS_SETUP || st == MIGRATION_STATUS_ACTIVE ||
                    st == MIGRATION_STATUS_PRE_SWITCHOVER || st == MIGRATION_STATUS_DEVICE;
        EXPECT_EQ(s->state, live ? MIGRATION_STATUS_FAILING : st);
        Error *err = migrate_get_error(s);
        // The error returned is freed by take, while the recorded one is freed separately by
        // migrate_error_free.
        EXPECT_EQ(take(err), "multifd: no socket address for the extra channels");

        // Destination: a channel that announces a bad magic.
        migrate_error_free(s);
        mis->state = st;
        ASSERT_EQ(multifd_recv_setup(&error_abort), 0);
        int fds[2];
        // One end becomes the incoming channel and the other plays the source. The short message
        // is written before the receiver reads, so a single thread is enough.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        MultiFDInit_t msg;
        multifd_fill_init(&msg, 0, zuvo_uuid.data);
        // The rest of the message is filled in properly for channel 0, so the magic is the only
        // reason to reject it. Zero also reads the same in either byte order.
        msg.magic = 0;
        ASSERT_EQ(write(fds[1], &msg, sizeof(msg)), ssize_t(sizeof(msg)));
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[0], nullptr);
        EXPECT_FALSE(multifd_recv_new_channel(ZIO_CHANNEL(sioc), &err));
        // The caller's error carries a prefix with the channel number, while the error recorded in
        // the migration, checked below, has only the inner text.
        EXPECT_EQ(take(err), "failed to receive packet via multifd channel 0: multifd: received "
                             "packet magic 0 expected 11223344");
        object_unref(OBJECT(sioc));
        // Only the peer's end is closed by hand; fds[0] belongs to the channel object.
        close(fds[1]);
        multifd_recv_cleanup();
        bool recv_live = st == MIGRATION_STATUS_SETUP || st == MIGRATION_STATUS_ACTIVE;
        EXPECT_EQ(mis->state, recv_live ? MIGRATION_STATUS_FAILED : st);
        err = migrate_get_error(s);
        EXPECT_EQ(take(err), "multifd: received packet magic 0 expected 11223344");
    }
    migrate_error_free(s);
    mis->state = MIGRATION_STATUS_NONE;
    s->capabilities[MIGRATION_CAPABILITY_MULTIFD] = false;
}

std::vector<std::string> heard;

struct Named {
    // Must stay the first member: hear receives a pointer to it and casts that back to the
    // enclosing Named.
    NotifierWithReturn n;
    const char *name;
    int ret;
};

int hear(NotifierWithReturn *n, MigrationEvent *e, Error **errp)
{
    auto *named = reinterpret_cast<Named *>(n);
    // The event type is recorded as a number, so "b:2" means that b heard MIG_EVENT_DONE and "b:0"
    // that it heard MIG_EVENT_SETUP.
    heard.push_back(std::string(named->name) + ":" + std::to_string(e->type));
    if (named->ret) {
        error_setg(errp, "%s refuses", named->name);
    }
    return named->ret;
}

TEST(MigrationNotifiers, ModeListsOrderAndRemoval)
{
    Named a{{}, "a", 0}, b{{}, "b", 0}, c{{}, "c", 0};
    migration_add_notifier(&a.n, hear);
    migration_add_notifier_modes(&b.n, hear, MIG_MODE_MASK_NORMAL | MIG_MODE_MASK_CPR_TRANSFER);
    migration_add_notifier_mode(&c.n, hear, MIG_MODE_CPR_REBOOT);
    heard.clear();
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_DONE, &error_abort), 0);
    // The most recent first; another mode's notifier is not called.
    EXPECT_EQ(heard, (std::vector<std::string>{"b:2", "a:2"}));

    // A failing setup notifier ends the walk with its result.
    b.ret = -5;
    heard.clear();
    Error *err = nullptr;
    // Being the more recent, b runs before a; its -5 is returned and a is never reached, so only
    // "b:0" is heard.
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &err), -5);
    EXPECT_EQ(heard, (std::vector<std::string>{"b:0"}));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "b refuses");
    error_free(err);

    migration_remove_notifier(&b.n);
    EXPECT_EQ(b.n.notify, nullptr);
    migration_remove_notifier(&b.n); // not added: nothing happens
    heard.clear();
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_SETUP, &error_abort), 0);
    EXPECT_EQ(heard, (std::vector<std::string>{"a:0"}));
    // The notifiers are local variables, so each must be off the lists before the test returns, or
    // a later call would walk into dead stack memory.
    migration_remove_notifier(&a.n);
    migration_remove_notifier(&c.n);
    heard.clear();
    EXPECT_EQ(migration_call_notifiers(MIG_EVENT_DONE, &error_abort), 0);
    EXPECT_TRUE(heard.empty());
}

} // namespace
