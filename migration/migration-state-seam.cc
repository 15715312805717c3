// The migration state machine's answer until migration exists: no
// migration can have been started, so none is running.  The migration
// core replaces this file in place.
#include "util/osdep.h"
#include "migration/misc.h"
#include "migration/migration.h"
#include "util/error.h"
#include "util/lockable.h"

bool migration_is_running(void)
{
    return false;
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
