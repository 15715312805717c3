// The counters of the running migration and its bandwidth limit.
#include "util/osdep.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/zuvo-file.h"
#include "util/timer.h"

MigrationAtomicStats mig_stats;

namespace
{
constexpr int64_t kWindowMs = 100;
} // namespace

void migration_stats_clear(void)
{
    for (std::atomic<uint64_t> *c :
         {&mig_stats.dirty_bytes_last_sync, &mig_stats.dirty_bytes_total,
          &mig_stats.dirty_pages_rate, &mig_stats.dirty_sync_count,
          &mig_stats.dirty_sync_missed_zero_copy, &mig_stats.downtime_bytes,
          &mig_stats.multifd_bytes, &mig_stats.normal_pages, &mig_stats.postcopy_bytes,
          &mig_stats.postcopy_requests, &mig_stats.precopy_bytes, &mig_stats.zuvo_file_transferred,
          &mig_stats.rate_limit_start, &mig_stats.rate_limit_max, &mig_stats.rdma_bytes,
          &mig_stats.zero_pages}) {
        c->store(0);
    }
}

uint64_t migration_transferred_bytes(void)
{
    return mig_stats.multifd_bytes.load() + mig_stats.rdma_bytes.load() +
           mig_stats.zuvo_file_transferred.load();
}

void migration_rate_set(uint64_t limit)
{
    mig_stats.rate_limit_max.store(limit / 10);
}

uint64_t migration_rate_get(void)
{
    return mig_stats.rate_limit_max.load();
}

void migration_rate_reset(void)
{
    mig_stats.rate_limit_start.store(migration_transferred_bytes());
}

bool migration_rate_exceeded(ZUVOFile *f)
{
    if (zuvo_file_get_error(f)) {
        return true;
    }
    uint64_t max = migration_rate_get();
    if (!max) {
        return false;
    }
    // What waits in the stream's output vector counts as sent: a write
    // of it would go over the limit just the same.
    return migration_transferred_bytes() + zuvo_file_pending(f) -
               mig_stats.rate_limit_start.load() >
           max;
}

bool migration_rate_limit(void)
{
    MigrationState *s = migrate_get_current();
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    // The measuring window moves on with the outgoing thread's counters.
    migration_update_counters(s, now);
    if (!s->to_dst_file || !migration_rate_exceeded(s->to_dst_file)) {
        return false;
    }
    if (zuvo_file_get_error(s->to_dst_file)) {
        return false;
    }
    // Nothing waits in the stream while the thread sleeps.
    zuvo_fflush(s->to_dst_file);
    int ms = (int)MAX(s->iteration_start_time + kWindowMs - now, 0);
    if (zuvo_sem_timedwait(&s->rate_limit_sem, ms) == 0) {
        // Woken for an urgent request: leave it for its consumer.
        zuvo_sem_post(&s->rate_limit_sem);
        return true;
    }
    return false;
}

void migration_make_urgent_request(void)
{
    zuvo_sem_post(&migrate_get_current()->rate_limit_sem);
}

void migration_consume_urgent_request(void)
{
    zuvo_sem_wait(&migrate_get_current()->rate_limit_sem);
}
