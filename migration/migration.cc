// The outgoing migration record: its state machine and predicates, its
// first error, and the blockers that keep a migration from starting.
#include "util/osdep.h"
#include "migration/colo.h"
#include "migration/cpr.h"
#include "system/bzl.h"
#include "migration/cpu-throttle.h"
#include "migration/misc.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/block-dirty-bitmap.h"
#include "exec/cpu-common.h"
#include "migration/channel.h"
#include "migration/migration-stats.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/vmstate-ram.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/notify.h"
#include "util/timer.h"
#include "util/yank.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-events-migration.h"
#include "zapi/zapi-visit-sockets.h"
#include "migration/multifd.h"
#include "zom/object.h"

#include <atomic>
#include <vector>

static MigrationState *current_migration;

void migrate_set_state(MigrationStatus *state, MigrationStatus old_state, MigrationStatus new_state)
{
    assert(new_state < MIGRATION_STATUS__MAX);
    MigrationStatus expected = old_state;
    if (std::atomic_ref<MigrationStatus>(*state).compare_exchange_strong(expected, new_state)) {
        if (migrate_events()) {
            zapi_event_send_migration(new_state);
        }
    }
}

static MigrationStatus current_state(void)
{
    if (!current_migration) {
        return MIGRATION_STATUS_NONE;
    }
    return std::atomic_ref<MigrationStatus>(migrate_get_current()->state).load();
}

bool migration_is_running(void)
{
    switch (current_state()) {
    case MIGRATION_STATUS_NONE:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_COMPLETED:
    case MIGRATION_STATUS_FAILED:
        return false;
    default:
        return true;
    }
}

bool migration_is_active(void)
{
    MigrationStatus st = current_state();
    return st == MIGRATION_STATUS_ACTIVE || st == MIGRATION_STATUS_POSTCOPY_DEVICE ||
           st == MIGRATION_STATUS_POSTCOPY_ACTIVE;
}

bool migration_has_failed(MigrationState *s)
{
    MigrationStatus st = std::atomic_ref<MigrationStatus>(s->state).load();
    return st == MIGRATION_STATUS_CANCELLING || st == MIGRATION_STATUS_CANCELLED ||
           st == MIGRATION_STATUS_FAILING || st == MIGRATION_STATUS_FAILED;
}

bool migration_in_postcopy(void)
{
    MigrationStatus st = current_state();
    return st >= MIGRATION_STATUS_POSTCOPY_DEVICE && st <= MIGRATION_STATUS_POSTCOPY_RECOVER;
}

bool migration_postcopy_is_alive(MigrationStatus state)
{
    return state == MIGRATION_STATUS_POSTCOPY_ACTIVE || state == MIGRATION_STATUS_POSTCOPY_RECOVER;
}

MigrationState *migrate_get_current(void)
{
    assert(current_migration && "the migration object does not exist yet");
    return current_migration;
}

void migrate_set_error(MigrationState *s, const Error *error)
{
    ZUVO_LOCK_GUARD(&s->error_mutex);
    if (!s->error) {
        s->error = error_copy(error);
    }
}

bool migrate_has_error(MigrationState *s)
{
    ZUVO_LOCK_GUARD(&s->error_mutex);
    return s->error != nullptr;
}

Error *migrate_get_error(MigrationState *s)
{
    ZUVO_LOCK_GUARD(&s->error_mutex);
    return s->error ? error_copy(s->error) : nullptr;
}

void migrate_error_free(MigrationState *s)
{
    ZUVO_LOCK_GUARD(&s->error_mutex);
    error_free(s->error);
    s->error = nullptr;
}

// ---- Blockers ----------------------------------------------------------------------

static GSList *migration_blockers[MIG_MODE__MAX];

static int add_blocker(Error **reasonp, unsigned modes, bool check_only_migratable, Error **errp)
{
    if (check_only_migratable && only_migratable && (modes & MIG_MODE_MASK_NORMAL)) {
        error_propagate_prepend(errp, *reasonp,
                                "disallowing migration blocker (--only-migratable) for: ");
        *reasonp = nullptr;
        return -EACCES;
    }
    if (runstate_check(RUN_STATE_SAVE_VM) || migration_is_running()) {
        error_propagate_prepend(errp, *reasonp,
                                "disallowing migration blocker (migration/snapshot in progress) "
                                "for: ");
        *reasonp = nullptr;
        return -EBUSY;
    }
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        if (modes & (1u << mode)) {
            assert(!g_slist_find(migration_blockers[mode], *reasonp));
            migration_blockers[mode] = g_slist_prepend(migration_blockers[mode], *reasonp);
        }
    }
    return 0;
}

int migrate_add_blocker_modes(Error **reasonp, unsigned modes, Error **errp)
{
    return add_blocker(reasonp, modes, true, errp);
}

int migrate_add_blocker(Error **reasonp, Error **errp)
{
    return migrate_add_blocker_modes(reasonp, MIG_MODE_MASK_ALL, errp);
}

int migrate_add_blocker_normal(Error **reasonp, Error **errp)
{
    return migrate_add_blocker_modes(reasonp, MIG_MODE_MASK_NORMAL, errp);
}

int migrate_add_blocker_internal(Error **reasonp, Error **errp)
{
    return add_blocker(reasonp, MIG_MODE_MASK_ALL, false, errp);
}

void migrate_del_blocker(Error **reasonp)
{
    if (!*reasonp) {
        return;
    }
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        migration_blockers[mode] = g_slist_remove(migration_blockers[mode], *reasonp);
    }
    error_free(*reasonp);
    *reasonp = nullptr;
}

bool migration_is_blocked(Error **errp)
{
    if (zuvo_savevm_state_blocked(errp)) {
        return true;
    }
    GSList *list = migration_blockers[migrate_mode()];
    if (list) {
        if (errp) {
            *errp = error_copy(static_cast<Error *>(list->data));
        }
        return true;
    }
    return false;
}

// ---- Notifiers ---------------------------------------------------------------------

// A notifier on several lists needs one link per list: each list holds a
// node of its own that points back at the caller's notifier.
namespace
{
struct ModeLink {
    NotifierWithReturn *notify;
    MigrationNotifyFunc func;
};
std::vector<ModeLink> migration_state_notifiers[MIG_MODE__MAX];
} // namespace

void migration_add_notifier_modes(NotifierWithReturn *notify, MigrationNotifyFunc func,
                                  unsigned modes)
{
    // The stored function marks the notifier as added.
    notify->notify = reinterpret_cast<int (*)(NotifierWithReturn *, void *, Error **)>(func);
    for (int mode = 0; mode < MIG_MODE__MAX; mode++) {
        if (modes & (1u << mode)) {
            auto &l = migration_state_notifiers[mode];
            l.insert(l.begin(), ModeLink{notify, func});
        }
    }
}

void migration_add_notifier_mode(NotifierWithReturn *notify, MigrationNotifyFunc func, MigMode mode)
{
    migration_add_notifier_modes(notify, func, 1u << mode);
}

void migration_add_notifier(NotifierWithReturn *notify, MigrationNotifyFunc func)
{
    migration_add_notifier_mode(notify, func, MIG_MODE_NORMAL);
}

void migration_remove_notifier(NotifierWithReturn *notify)
{
    if (!notify->notify) {
        return;
    }
    for (auto &l : migration_state_notifiers) {
        std::erase_if(l, [&](const ModeLink &m) { return m.notify == notify; });
    }
    notify->notify = nullptr;
}

int migration_call_notifiers(MigrationEventType type, Error **errp)
{
    MigrationEvent e = {type};
    // A notifier may remove itself: walk a copy.
    std::vector<ModeLink> list = migration_state_notifiers[migrate_mode()];
    for (const ModeLink &m : list) {
        int ret = m.func(m.notify, &e, errp);
        if (ret) {
            assert(type == MIG_EVENT_SETUP && "only setup notifiers may fail");
            return ret;
        }
    }
    return 0;
}

// ---- The migration object --------------------------------------------------------------

static void migration_instance_init(Object *obj)
{
    MigrationState *s = MIGRATION_OBJ(obj);
    s->state = MIGRATION_STATUS_NONE;
    s->mbps = -1.0;
    s->pages_per_second = -1.0;
    s->vm_old_state = -1;
    zuvo_event_init(&s->pause_event, false);
    zuvo_mutex_init(&s->error_mutex);
    zuvo_mutex_init(&s->zuvo_file_lock);
    zuvo_sem_init(&s->rate_limit_sem, 0);
    zuvo_sem_init(&s->rp_state.rp_sem, 0);
    zuvo_sem_init(&s->rp_state.rp_pong_acks, 0);
    zuvo_sem_init(&s->wait_unplug_sem, 0);
    zuvo_sem_init(&s->postcopy_pause_sem, 0);
    zuvo_sem_init(&s->postcopy_zuvofile_src_sem, 0);
    migrate_params_init(&s->parameters);
}

static void migration_instance_finalize(Object *obj)
{
    MigrationState *s = MIGRATION_OBJ(obj);
    migrate_params_free(&s->parameters);
    g_free(s->hostname);
    s->hostname = nullptr;
    zuvo_mutex_destroy(&s->error_mutex);
    zuvo_mutex_destroy(&s->zuvo_file_lock);
    zuvo_sem_destroy(&s->rate_limit_sem);
    zuvo_sem_destroy(&s->rp_state.rp_sem);
    zuvo_sem_destroy(&s->rp_state.rp_pong_acks);
    zuvo_sem_destroy(&s->wait_unplug_sem);
    zuvo_sem_destroy(&s->postcopy_pause_sem);
    zuvo_sem_destroy(&s->postcopy_zuvofile_src_sem);
    zuvo_event_destroy(&s->pause_event);
    error_free(s->error);
    s->error = nullptr;
}

static void migration_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->user_creatable = false;
    migration_class_set_props(dc);
}

static const TypeInfo migration_type = {
    .name = TYPE_MIGRATION,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(MigrationState),
    .instance_init = migration_instance_init,
    .instance_finalize = migration_instance_finalize,
    .class_init = migration_class_init,
};

static void register_migration_types(void)
{
    type_register_static(&migration_type);
}
type_init(register_migration_types);

void migration_object_init(void)
{
    assert(!current_migration && "migration_object_init runs once");
    current_migration = MIGRATION_OBJ(object_new(TYPE_MIGRATION));
    MigrationIncomingState *mis = migration_incoming_get_current();
    mis->state = MIGRATION_STATUS_NONE;
    mis->exit_on_error = true;
    precopy_infrastructure_init();
    postcopy_infrastructure_init();
    cpr_exec_init();
    ram_mig_init();
    dirty_bitmap_mig_init();
    cpu_throttle_init();

    // The start-up values (defaults and -global) pass the same rules as a
    // command's.
    if (!migrate_params_check(&current_migration->parameters, &error_fatal)) {
        return;
    }
    bool old_caps[MIGRATION_CAPABILITY__MAX] = {};
    migrate_caps_check(old_caps, current_migration->capabilities, &error_fatal);
}

bool migration_object_exists(void)
{
    return current_migration != nullptr;
}

int migrate_init(MigrationState *s, Error **errp)
{
    int ret = zuvo_savevm_state_prepare(errp);
    if (ret < 0) {
        return ret;
    }
    s->to_dst_file = nullptr;
    s->start_postcopy = false;
    s->migration_thread_running = false;
    std::atomic_ref<MigrationStatus>(s->state).store(MIGRATION_STATUS_NONE);
    s->mbps = 0.0;
    s->pages_per_second = 0.0;
    s->downtime = 0;
    s->setup_time = 0;
    s->total_time = 0;
    s->iteration_initial_bytes = 0;
    s->threshold_size = 0;
    migrate_error_free(s);
    migrate_set_state(&s->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
    s->start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    s->vm_old_state = -1;
    s->switchover_ack_pending_num = s->switchover_ack_legacy ? 1 : 0;
    s->rdma_migration = false;
    migration_stats_clear();
    mig_stats.dirty_sync_count = 1;
    s->postcopy_package_loaded = false;
    // An urgent request the last migration posted but never consumed
    // would wake this one's rate limiter for nothing.
    while (zuvo_sem_timedwait(&s->rate_limit_sem, 0) == 0) {
    }
    return 0;
}

namespace
{
struct MigrationBH {
    void (*cb)(void *);
    void *opaque;
    // The reference this bottom half holds.
    Object *migration;
};
} // namespace

static void migration_bh_dispatch_bh(void *opaque)
{
    auto *bh = static_cast<MigrationBH *>(opaque);
    bh->cb(bh->opaque);
    object_unref(bh->migration);
    delete bh;
}

void migration_bh_schedule(void (*cb)(void *), void *opaque)
{
    // The object must outlive the bottom half.
    Object *migration = object_ref(OBJECT(migrate_get_current()));
    aio_bh_schedule_oneshot_full(zuvo_get_aio_context(), migration_bh_dispatch_bh,
                                 new MigrationBH{cb, opaque, migration},
                                 "migration_bh_dispatch_bh");
}

void migration_cancel(void)
{
    MigrationState *s = migrate_get_current();
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        if (s->rp_state.from_dst_file) {
            zuvo_file_shutdown(s->rp_state.from_dst_file);
        }
    }
    // Until the swap sticks: another thread may change the state meanwhile.
    MigrationStatus old = MIGRATION_STATUS_NONE;
    while (migration_is_running()) {
        old = std::atomic_ref<MigrationStatus>(s->state).load();
        if (old == MIGRATION_STATUS_CANCELLING) {
            break;
        }
        if (old == MIGRATION_STATUS_PRE_SWITCHOVER) {
            zuvo_event_set(&s->pause_event);
        }
        migrate_set_state(&s->state, old, MIGRATION_STATUS_CANCELLING);
        // A postcopy paused for recovery waits for this wake-up to end.
        if (postcopy_is_paused(old) &&
            std::atomic_ref<MigrationStatus>(s->state).load() == MIGRATION_STATUS_CANCELLING) {
            zuvo_sem_post(&s->postcopy_pause_sem);
        }
        if (std::atomic_ref<MigrationStatus>(s->state).load() == MIGRATION_STATUS_CANCELLING) {
            break;
        }
    }
    if (std::atomic_ref<MigrationStatus>(s->state).load() == MIGRATION_STATUS_CANCELLING) {
        {
            ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
            if (s->to_dst_file) {
                zuvo_file_shutdown(s->to_dst_file);
            }
        }
        // A sender blocked on a stalled channel would keep the migration
        // thread waiting for it.
        multifd_send_kick();
    }
    // A cpr-transfer source still waiting for the destination's hang-up
    // has no thread to end it.
    if (s->hup_source && cpr_transfer_source_active(s)) {
        cpr_transfer_source_destroy(s);
        migration_cleanup(s);
    }
}

void migration_shutdown(void)
{
    if (!current_migration) {
        return;
    }
    // Close what still runs, then drop the program's reference.
    colo_shutdown();
    migration_cancel();
    object_unref(OBJECT(current_migration));
    current_migration = nullptr;
    dirty_bitmap_mig_cancel_outgoing();
    dirty_bitmap_mig_cancel_incoming();
}

// ---- Commands --------------------------------------------------------------------------

// cpr-transfer: the main connection, once the destination has hung up the
// state channel.
static void migration_connect_after_cpr(MigrationState *s, MigrationAddress *addr)
{
    Error *err = nullptr;
    migration_connect_outgoing(s, addr, &err);
    if (err) {
        migration_connect_error_propagate(s, error_copy(err));
        error_report_err(err);
    }
}

static bool migrate_prepare(MigrationState *s, bool resume, Error **errp)
{
    if (resume) {
        if (s->state != MIGRATION_STATUS_POSTCOPY_PAUSED) {
            error_setg(errp, "Cannot resume if there is no paused migration");
            return false;
        }
        if (migrate_release_ram()) {
            error_setg(errp, "Postcopy recovery cannot work when release-ram capability is set");
            return false;
        }
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_PAUSED,
                          MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP);
        migrate_error_free(s);
        return true;
    }
    if (migration_is_running()) {
        error_setg(errp, "There's a migration process in progress");
        return false;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "Guest is waiting for an incoming migration");
        return false;
    }
    if (runstate_check(RUN_STATE_POSTMIGRATE)) {
        error_setg(errp, "Can't migrate the vm that was paused due to previous migration");
        return false;
    }
    bool no_cpr_exec_command = !s->parameters.cpr_exec_command;
    if (migrate_mode() == MIG_MODE_CPR_EXEC && no_cpr_exec_command) {
        error_setg(errp, "cpr-exec mode requires setting cpr-exec-command");
        return false;
    }
    if (migration_is_blocked(errp)) {
        return false;
    }
    if (migrate_mapped_ram()) {
        if (migrate_tls()) {
            error_setg(errp, "Cannot use TLS with mapped-ram");
            return false;
        }
        if (migrate_multifd_compression()) {
            error_setg(errp, "Cannot use compression with mapped-ram");
            return false;
        }
        if (migrate_postcopy_ram()) {
            error_setg(errp,
                       "Cannot migrate with fast snapshot load enabled(mapped-ram + postcopy-ram)");
            return false;
        }
    }
    if (migrate_mode() != MIG_MODE_NORMAL) {
        const char *conflict = nullptr;
        if (migrate_postcopy()) {
            conflict = "postcopy";
        } else if (migrate_background_snapshot()) {
            conflict = "background snapshot";
        } else if (migrate_colo()) {
            conflict = "COLO";
        }
        if (conflict) {
            error_setg(errp, "Cannot use %s with CPR", conflict);
            return false;
        }
        if (s->parameters.mode == MIG_MODE_CPR_EXEC && no_cpr_exec_command) {
            error_setg(errp, "Parameter 'cpr-exec-command' required for cpr-exec");
            return false;
        }
    }
    if (migrate_init(s, errp)) {
        return false;
    }
    return true;
}

void zmp_migrate(const char *uri, bool has_channels, MigrationChannelList *channels,
                 bool has_resume, bool resume, Error **errp)
{
    MigrationState *s = migrate_get_current();
    MigrationChannel *main_ch = nullptr;
    MigrationChannel *cpr_ch = nullptr;
    bool resume_requested = has_resume && resume;
    Error *local = nullptr;

    auto cleanup = [&] {
        zapi_free_MigrationChannel(main_ch);
        zapi_free_MigrationChannel(cpr_ch);
    };
    if (!migration_channel_parse_input(uri, has_channels ? channels : nullptr, &main_ch, &cpr_ch,
                                       errp)) {
        return;
    }
    if (!migration_channels_and_transport_compatible(main_ch->addr, errp) ||
        !migration_capabilities_and_transport_compatible(main_ch->addr, errp)) {
        cleanup();
        return;
    }
    if (!migrate_prepare(s, resume_requested, errp)) {
        cleanup();
        return;
    }
    if (!resume_requested) {
        if (!yank_register_instance(migration_yank_instance(), &local)) {
            migrate_set_error(s, local);
            migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
            error_propagate(errp, local);
            cleanup();
            return;
        }
    }
    if (cpr_state_save(cpr_ch, &local)) {
        if (migrate_mode() == MIG_MODE_CPR_TRANSFER) {
            // The destination reads the state before it listens for the
            // main connection.
            cpr_transfer_add_hup_watch(s, migration_connect_after_cpr, main_ch->addr);
        } else {
            migration_connect_outgoing(s, main_ch->addr, &local);
        }
    }
    if (local) {
        // The cleanup this runs also drops the yank instance.
        migration_connect_error_propagate(s, error_copy(local));
        error_propagate(errp, local);
    }
    cleanup();
}

static bool incoming_once;

void zmp_migrate_incoming(const char *uri, bool has_channels, MigrationChannelList *channels,
                          bool has_exit_on_error, bool exit_on_error, Error **errp)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (incoming_once) {
        error_setg(errp, "The incoming migration has already been started");
        return;
    }
    if (!runstate_check(RUN_STATE_INMIGRATE)) {
        error_setg(errp, "'-incoming' was not specified on the command line");
        return;
    }
    if (!yank_register_instance(migration_yank_instance(), errp)) {
        return;
    }
    mis->exit_on_error = has_exit_on_error ? exit_on_error : true;

    MigrationChannel *main_ch = nullptr;
    Error *local = nullptr;
    if (migration_channel_parse_input(uri, has_channels ? channels : nullptr, &main_ch, nullptr,
                                      &local) &&
        migration_channels_and_transport_compatible(main_ch->addr, &local) &&
        migration_capabilities_and_transport_compatible(main_ch->addr, &local)) {
        if (mis->state == MIGRATION_STATUS_NONE) {
            migrate_set_state(&mis->state, MIGRATION_STATUS_NONE, MIGRATION_STATUS_SETUP);
            migration_connect_incoming(main_ch->addr, &local);
            if (local) {
                migrate_set_state(&mis->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_NONE);
            }
        } else {
            error_setg(&local, "Illegal migration incoming state: %s",
                       zapi_enum_lookup(&MigrationStatus_lookup, mis->state));
        }
    }
    zapi_free_MigrationChannel(main_ch);
    if (local) {
        yank_unregister_instance(migration_yank_instance());
        error_propagate(errp, local);
        return;
    }
    // The incoming load holds the object until it ends.
    object_ref(OBJECT(migrate_get_current()));
    incoming_once = true;
    ram_load_prepare();
    // The listener is up: a cpr-transfer source connects once it sees the
    // state channel closed.
    cpr_state_close();
}

void zmp_migrate_recover(const char *uri, Error **errp)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (mis->state != MIGRATION_STATUS_POSTCOPY_PAUSED) {
        error_setg(errp, "Migrate recover can only be run when postcopy is paused.");
        return;
    }
    migration_incoming_transport_cleanup(mis);
    MigrationChannel *ch = nullptr;
    if (migrate_uri_parse(uri, &ch, errp)) {
        migration_connect_incoming(ch->addr, errp);
    }
    zapi_free_MigrationChannel(ch);
}

void zmp_migrate_pause(Error **errp)
{
    MigrationState *ms = migrate_get_current();
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (migration_postcopy_is_alive(std::atomic_ref<MigrationStatus>(ms->state).load())) {
        Error *paused = nullptr;
        error_setg(&paused, "Postcopy migration is paused by the user");
        migrate_set_error(ms, paused);
        error_free(paused);
        int ret = -EIO;
        {
            ZUVO_LOCK_GUARD(&ms->zuvo_file_lock);
            if (ms->to_dst_file) {
                ret = zuvo_file_shutdown(ms->to_dst_file);
            }
        }
        if (ret) {
            error_setg(errp, "Failed to pause source migration");
        }
        // The migration thread may wait for the return path.
        zuvo_sem_post(&ms->rp_state.rp_sem);
        return;
    }
    if (migration_postcopy_is_alive(std::atomic_ref<MigrationStatus>(mis->state).load())) {
        int ret = mis->from_src_file ? zuvo_file_shutdown(mis->from_src_file) : -EIO;
        if (ret) {
            error_setg(errp, "Failed to pause destination migration");
        }
        return;
    }
    error_setg(errp, "migrate-pause is currently only supported during postcopy-active or "
                     "postcopy-recover state");
}

void zmp_migrate_cancel(Error **errp)
{
    if (migration_in_postcopy()) {
        error_setg(errp, "Postcopy migration in progress, cannot cancel.");
        return;
    }
    migration_cancel();
}

void zmp_migrate_continue(MigrationStatus state, Error **errp)
{
    MigrationState *s = migrate_get_current();
    MigrationStatus current = std::atomic_ref<MigrationStatus>(s->state).load();
    if (current != state) {
        error_setg(errp, "Migration not in expected state: %s",
                   zapi_enum_lookup(&MigrationStatus_lookup, current));
        return;
    }
    zuvo_event_set(&s->pause_event);
}

void zmp_migrate_start_postcopy(Error **errp)
{
    MigrationState *s = migrate_get_current();
    if (!migrate_postcopy()) {
        error_setg(errp, "Enable postcopy with migrate_set_capability before"
                         " the start of migration");
        return;
    }
    if (std::atomic_ref<MigrationStatus>(s->state).load() == MIGRATION_STATUS_NONE) {
        error_setg(errp, "Postcopy must be started after migration has been started");
        return;
    }
    std::atomic_ref<bool>(s->start_postcopy).store(true);
}

// ---- query-migrate ---------------------------------------------------------------------

static void fill_destination_info(MigrationInfo *info)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (mis->socket_address_list) {
        info->has_socket_address = true;
        info->socket_address = ZAPI_CLONE(SocketAddressList, mis->socket_address_list);
    }
    MigrationStatus st = std::atomic_ref<MigrationStatus>(mis->state).load();
    switch (st) {
    case MIGRATION_STATUS_SETUP:
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_DEVICE:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
    case MIGRATION_STATUS_POSTCOPY_RECOVER:
    case MIGRATION_STATUS_FAILING:
    case MIGRATION_STATUS_FAILED:
    case MIGRATION_STATUS_COLO:
        info->has_status = true;
        info->status = st;
        break;
    case MIGRATION_STATUS_COMPLETED:
        info->has_status = true;
        info->status = st;
        fill_destination_postcopy_migration_info(info);
        break;
    default:
        return;
    }
    if (!info->error_desc) {
        Error *err = migrate_get_error(migrate_get_current());
        if (err) {
            info->error_desc = g_strdup(error_get_pretty(err));
            error_free(err);
        }
    }
}

static void fill_time_info(MigrationState *s, MigrationInfo *info, MigrationStatus st)
{
    info->has_setup_time = true;
    // The migration thread writes the setup time and the measured rates
    // without the big lock.
    info->setup_time = std::atomic_ref<int64_t>(s->setup_time).load();
    info->has_total_time = true;
    if (st == MIGRATION_STATUS_COMPLETED) {
        info->total_time = s->total_time;
    } else {
        info->total_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - s->start_time;
    }
    if (st == MIGRATION_STATUS_COMPLETED ||
        (st >= MIGRATION_STATUS_POSTCOPY_DEVICE && st <= MIGRATION_STATUS_POSTCOPY_RECOVER)) {
        info->has_downtime = true;
        info->downtime = s->downtime;
    } else {
        info->has_expected_downtime = true;
        info->expected_downtime = migration_downtime_calc_expected(s);
    }
}

static void fill_ram_info(MigrationState *s, MigrationInfo *info, MigrationStatus st)
{
    auto *ram = g_new0(MigrationRAMStats, 1);
    ram->transferred = int64_t(migration_transferred_bytes());
    ram->total = int64_t(ram_bytes_total());
    ram->duplicate = int64_t(mig_stats.zero_pages.load());
    ram->normal = int64_t(mig_stats.normal_pages.load());
    ram->normal_bytes = ram->normal * TARGET_PAGE_SIZE;
    ram->mbps = std::atomic_ref<double>(s->mbps).load();
    ram->dirty_sync_count = int64_t(mig_stats.dirty_sync_count.load());
    ram->dirty_sync_missed_zero_copy = mig_stats.dirty_sync_missed_zero_copy.load();
    ram->postcopy_requests = int64_t(mig_stats.postcopy_requests.load());
    ram->page_size = TARGET_PAGE_SIZE;
    ram->multifd_bytes = mig_stats.multifd_bytes.load();
    double pages_per_second = std::atomic_ref<double>(s->pages_per_second).load();
    ram->pages_per_second = pages_per_second > 0 ? uint64_t(pages_per_second) : 0;
    ram->precopy_bytes = mig_stats.precopy_bytes.load();
    ram->downtime_bytes = mig_stats.downtime_bytes.load();
    ram->postcopy_bytes = mig_stats.postcopy_bytes.load();
    if (st != MIGRATION_STATUS_COMPLETED) {
        ram->remaining = int64_t(ram_bytes_remaining());
        ram->dirty_pages_rate = int64_t(mig_stats.dirty_pages_rate.load());
    }
    info->ram = ram;
    if (cpu_throttle_active()) {
        info->has_cpu_throttle_percentage = true;
        info->cpu_throttle_percentage = cpu_throttle_get_percentage();
    }
    if (migrate_xbzrle()) {
        info->xbzrle_cache = g_new0(XBZRLECacheStats, 1);
        xbzrle_stats_fill(info->xbzrle_cache);
    }
}

static void fill_source_info(MigrationInfo *info)
{
    MigrationState *s = migrate_get_current();
    strList *reasons = nullptr;
    zuvo_savevm_non_migratable_list(&reasons);
    // The list's head is the most recent blocker: prepending each while
    // walking it puts the oldest first.
    for (GSList *l = migration_blockers[migrate_mode()]; l; l = l->next) {
        auto *node = g_new0(strList, 1);
        node->value = g_strdup(error_get_pretty(static_cast<Error *>(l->data)));
        node->next = reasons;
        reasons = node;
    }
    info->has_blocked_reasons = reasons != nullptr;
    info->blocked_reasons = reasons;

    MigrationStatus st = std::atomic_ref<MigrationStatus>(s->state).load();
    switch (st) {
    case MIGRATION_STATUS_NONE:
        return;
    case MIGRATION_STATUS_SETUP:
        break;
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_FAILED:
    case MIGRATION_STATUS_COLO:
    case MIGRATION_STATUS_WAIT_UNPLUG:
        break;
    case MIGRATION_STATUS_COMPLETED:
        fill_time_info(s, info, st);
        fill_ram_info(s, info, st);
        break;
    default:
        fill_time_info(s, info, st);
        fill_ram_info(s, info, st);
        info->has_remaining = true;
        info->remaining = mig_stats.dirty_bytes_total.load();
        break;
    }
    info->has_status = true;
    info->status = st;
    ZUVO_LOCK_GUARD(&s->error_mutex);
    if (s->error) {
        g_free(info->error_desc);
        info->error_desc = g_strdup(error_get_pretty(s->error));
    }
}

MigrationInfo *zmp_query_migrate(Error **)
{
    auto *info = g_new0(MigrationInfo, 1);
    fill_destination_info(info);
    fill_source_info(info);
    return info;
}
