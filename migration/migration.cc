// The outgoing migration record: its state machine and predicates, its
// first error, and the blockers that keep a migration from starting.
#include "util/osdep.h"
#include "migration/misc.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/vmstate-ram.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/notify.h"
#include "zapi/zapi-events-migration.h"

#include <atomic>
#include <vector>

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

// Checkpoint-restart does not exist yet, so nothing is ever coming in.
bool cpr_is_incoming(void)
{
    return false;
}

MigrationState *migrate_get_current(void)
{
    static MigrationState *s = [] {
        auto *m = new MigrationState;
        zuvo_mutex_init(&m->error_mutex);
        zuvo_sem_init(&m->rate_limit_sem, 0);
        return m;
    }();
    return s;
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
