// I/O statistics of a backend: bytes, operations, failures and latency per
// request type, sliding-window latency averages and latency histograms.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/timed-average.h"
#include "zapi/zapi-types-common.h"

typedef struct uint64List uint64List;
typedef struct Error Error;

typedef enum BlockAcctType {
    BLOCK_ACCT_NONE = 0,
    BLOCK_ACCT_READ,
    BLOCK_ACCT_WRITE,
    BLOCK_ACCT_FLUSH,
    BLOCK_ACCT_ZONE_APPEND,
    BLOCK_ACCT_UNMAP,
    BLOCK_MAX_IOTYPE,
} BlockAcctType;

typedef struct BlockAcctStats BlockAcctStats;

typedef struct BlockAcctTimedStats {
    BlockAcctStats *stats = nullptr;
    TimedAverage latency[BLOCK_MAX_IOTYPE] = {};
    unsigned interval_length = 0;  // seconds
    ZSLIST_ENTRY(BlockAcctTimedStats) entries = {};
} BlockAcctTimedStats;

// NBINS - 1 strictly increasing boundaries (ns) split latencies into NBINS
// counters; no bins: disabled.
typedef struct BlockLatencyHistogram {
    int nbins = 0;
    uint64_t *boundaries = nullptr;
    uint64_t *bins = nullptr;
} BlockLatencyHistogram;

struct BlockAcctStats {
    ZuvoMutex lock = {};
    uint64_t nr_bytes[BLOCK_MAX_IOTYPE] = {};
    uint64_t nr_ops[BLOCK_MAX_IOTYPE] = {};
    uint64_t invalid_ops[BLOCK_MAX_IOTYPE] = {};
    uint64_t failed_ops[BLOCK_MAX_IOTYPE] = {};
    uint64_t total_time_ns[BLOCK_MAX_IOTYPE] = {};
    uint64_t merged[BLOCK_MAX_IOTYPE] = {};
    int64_t last_access_time_ns = 0;
    ZSLIST_HEAD(, BlockAcctTimedStats) intervals = {};
    bool account_invalid = false;
    bool account_failed = false;
    BlockLatencyHistogram latency_histogram[BLOCK_MAX_IOTYPE] = {};
};

typedef struct BlockAcctCookie {
    int64_t bytes = 0;
    int64_t start_time_ns = 0;
    BlockAcctType type = BLOCK_ACCT_NONE;
} BlockAcctCookie;

void block_acct_init(BlockAcctStats *stats);
// ON and OFF set a switch, AUTO keeps it; then adds the COUNT intervals.
bool block_acct_setup(BlockAcctStats *stats, enum OnOffAuto account_invalid,
                      enum OnOffAuto account_failed, uint32_t *intervals, uint32_t count,
                      Error **errp);
void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length);
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s);
void block_acct_cleanup(BlockAcctStats *stats);
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      enum BlockAcctType type);
void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie);
// The clock the accounting measures latencies on, and the start and the
// end of a request at a time read from it (for requests that start or
// end together, one reading for all).
int64_t block_acct_clock_ns(void);
void block_acct_start_at(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                         enum BlockAcctType type, int64_t now_ns);
// N requests that succeeded together, under one taking of the lock.
void block_acct_done_all_at(BlockAcctStats *stats, BlockAcctCookie *const *cookies, unsigned n,
                            int64_t now_ns);
void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_invalid(BlockAcctStats *stats, enum BlockAcctType type);
void block_acct_merge_done(BlockAcctStats *stats, enum BlockAcctType type, int num_requests);
int64_t block_acct_idle_time_ns(BlockAcctStats *stats);
// The caller holds the owner's lock.
double block_acct_queue_depth(BlockAcctTimedStats *stats, enum BlockAcctType type);
int block_latency_histogram_set(BlockAcctStats *stats, enum BlockAcctType type,
                                uint64List *boundaries);
void block_latency_histograms_clear(BlockAcctStats *stats);
