// The counters of the running migration and the bandwidth limit it obeys
// in windows of 100 ms.
#pragma once

#include "util/osdep.h"

#include <atomic>

typedef struct ZUVOFile ZUVOFile;

// One process-wide record; threads add with atomic operations and readers
// read without a lock.
typedef struct MigrationAtomicStats {
    std::atomic<uint64_t> dirty_bytes_last_sync{0};
    std::atomic<uint64_t> dirty_bytes_total{0};
    std::atomic<uint64_t> dirty_pages_rate{0};
    std::atomic<uint64_t> dirty_sync_count{0};
    std::atomic<uint64_t> dirty_sync_missed_zero_copy{0};
    std::atomic<uint64_t> downtime_bytes{0};
    std::atomic<uint64_t> multifd_bytes{0};
    std::atomic<uint64_t> normal_pages{0};
    std::atomic<uint64_t> postcopy_bytes{0};
    std::atomic<uint64_t> postcopy_requests{0};
    std::atomic<uint64_t> precopy_bytes{0};
    // Bytes written through the state streams.
    std::atomic<uint64_t> zuvo_file_transferred{0};
    // The transferred total when the current rate window began.
    std::atomic<uint64_t> rate_limit_start{0};
    // Bytes allowed per window; 0: no limit.
    std::atomic<uint64_t> rate_limit_max{0};
    std::atomic<uint64_t> rdma_bytes{0};
    std::atomic<uint64_t> zero_pages{0};
} MigrationAtomicStats;

extern MigrationAtomicStats mig_stats;

// Every counter 0 (a new migration).
void migration_stats_clear(void);
uint64_t migration_transferred_bytes(void);

// The window is 100 ms: LIMIT bytes per second allow LIMIT / 10 per window.
void migration_rate_set(uint64_t limit);
uint64_t migration_rate_get(void);
void migration_rate_reset(void);
// True when F has failed, or when more than the window allows has gone
// out since the window began.
bool migration_rate_exceeded(ZUVOFile *f);
// After an iteration: false unless the limit holds the thread back; then
// waits for the rest of the window and answers true only when an urgent
// request ended the wait (that request stays posted for its consumer).
bool migration_rate_limit(void);
void migration_make_urgent_request(void);
void migration_consume_urgent_request(void);
