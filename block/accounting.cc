// I/O statistics of a backend.  Requests open a cookie when issued and
// close it as done or failed; every update takes the statistics' lock.
// Under the test accelerator the clock is the virtual one and every
// latency is exactly one millisecond, so tests see fixed numbers.
#include "util/osdep.h"
#include "block/accounting.h"
#include "accel/dummy-cpus.h"
#include "util/error.h"
#include "util/timer.h"
#include "zapi/zapi-builtin-types.h"

static ZUVOClockType clock_type = ZUVO_CLOCK_REALTIME;
static const int ztest_latency_ns = 1000000;

void block_acct_init(BlockAcctStats *stats)
{
    zuvo_mutex_init(&stats->lock);
    ZSLIST_INIT(&stats->intervals);
    stats->account_invalid = true;
    stats->account_failed = true;
    if (ztest_allowed) {
        clock_type = ZUVO_CLOCK_VIRTUAL;
    }
}

static bool on_off_auto(OnOffAuto v, bool current)
{
    switch (v) {
    case ON_OFF_AUTO_ON:
        return true;
    case ON_OFF_AUTO_OFF:
        return false;
    default:
        return current;
    }
}

bool block_acct_setup(BlockAcctStats *stats, enum OnOffAuto account_invalid,
                      enum OnOffAuto account_failed, uint32_t *intervals, uint32_t count,
                      Error **errp)
{
    stats->account_invalid = on_off_auto(account_invalid, stats->account_invalid);
    stats->account_failed = on_off_auto(account_failed, stats->account_failed);
    for (uint32_t i = 0; i < count; i++) {
        if (intervals[i] == 0) {
            error_setg(errp, "Invalid interval length: %u", intervals[i]);
            return false;
        }
        block_acct_add_interval(stats, intervals[i]);
    }
    return true;
}

void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length)
{
    BlockAcctTimedStats *s = new BlockAcctTimedStats();
    s->interval_length = interval_length;
    s->stats = stats;
    zuvo_mutex_lock(&stats->lock);
    ZSLIST_INSERT_HEAD(&stats->intervals, s, entries);
    for (int i = 0; i < BLOCK_MAX_IOTYPE; i++) {
        timed_average_init(&s->latency[i], clock_type,
                           (uint64_t)interval_length * 1000000000ULL);
    }
    zuvo_mutex_unlock(&stats->lock);
}

BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s)
{
    return s ? ZSLIST_NEXT(s, entries) : ZSLIST_FIRST(&stats->intervals);
}

void block_acct_cleanup(BlockAcctStats *stats)
{
    block_latency_histograms_clear(stats);
    BlockAcctTimedStats *s, *next;
    ZSLIST_FOREACH_SAFE(s, &stats->intervals, entries, next) {
        delete s;
    }
    ZSLIST_INIT(&stats->intervals);
    zuvo_mutex_destroy(&stats->lock);
}

int64_t block_acct_clock_ns(void)
{
    return zuvo_clock_get_ns(clock_type);
}

void block_acct_start_at(BlockAcctStats *, BlockAcctCookie *cookie, int64_t bytes,
                         enum BlockAcctType type, int64_t now_ns)
{
    assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_time_ns = now_ns;
    cookie->type = type;
}

void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      enum BlockAcctType type)
{
    block_acct_start_at(stats, cookie, bytes, type, zuvo_clock_get_ns(clock_type));
}

// Bin 0 below the first boundary, the last bin at or above the last one,
// else the bin of the interval [boundary i, boundary i + 1) plus one.
static void block_latency_histogram_account(BlockLatencyHistogram *hist, int64_t latency_ns)
{
    uint64_t latency = latency_ns < 0 ? 0 : (uint64_t)latency_ns;
    if (latency < hist->boundaries[0]) {
        hist->bins[0]++;
        return;
    }
    if (latency >= hist->boundaries[hist->nbins - 2]) {
        hist->bins[hist->nbins - 1]++;
        return;
    }
    int lo = 0, hi = hist->nbins - 3;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (latency < hist->boundaries[mid]) {
            hi = mid - 1;
        } else if (latency >= hist->boundaries[mid + 1]) {
            lo = mid + 1;
        } else {
            hist->bins[mid + 1]++;
            return;
        }
    }
    // The boundaries are strictly increasing: some interval holds it.
    abort();
}

// NOW: the clock at the end, -1 to read it here.
// One finished request's counters, latency and intervals; stats->lock is held.
static void block_account_one_io_locked(BlockAcctStats *stats, BlockAcctCookie *cookie,
                                        bool failed, int64_t now)
{
    int64_t latency_ns = ztest_allowed ? ztest_latency_ns : now - cookie->start_time_ns;

    if (failed) {
        stats->failed_ops[cookie->type]++;
    } else {
        stats->nr_bytes[cookie->type] += cookie->bytes;
        stats->nr_ops[cookie->type]++;
    }
    BlockLatencyHistogram *hist = &stats->latency_histogram[cookie->type];
    if (hist->bins) {
        block_latency_histogram_account(hist, latency_ns);
    }
    if (!failed || stats->account_failed) {
        stats->total_time_ns[cookie->type] += latency_ns;
        stats->last_access_time_ns = now;
        BlockAcctTimedStats *s;
        ZSLIST_FOREACH(s, &stats->intervals, entries) {
            timed_average_account(&s->latency[cookie->type], latency_ns);
        }
    }
    cookie->type = BLOCK_ACCT_NONE;
}

static void block_account_one_io(BlockAcctStats *stats, BlockAcctCookie *cookie, bool failed)
{
    assert(cookie->type < BLOCK_MAX_IOTYPE);
    if (cookie->type == BLOCK_ACCT_NONE) {
        return;
    }
    int64_t now = zuvo_clock_get_ns(clock_type);
    zuvo_mutex_lock(&stats->lock);
    block_account_one_io_locked(stats, cookie, failed, now);
    zuvo_mutex_unlock(&stats->lock);
}

void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, false);
}

void block_acct_done_all_at(BlockAcctStats *stats, BlockAcctCookie *const *cookies, unsigned n,
                            int64_t now_ns)
{
    zuvo_mutex_lock(&stats->lock);
    for (unsigned i = 0; i < n; i++) {
        assert(cookies[i]->type < BLOCK_MAX_IOTYPE);
        if (cookies[i]->type != BLOCK_ACCT_NONE) {
            block_account_one_io_locked(stats, cookies[i], false, now_ns);
        }
    }
    zuvo_mutex_unlock(&stats->lock);
}

void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie)
{
    block_account_one_io(stats, cookie, true);
}

void block_acct_invalid(BlockAcctStats *stats, enum BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    zuvo_mutex_lock(&stats->lock);
    stats->invalid_ops[type]++;
    if (stats->account_invalid) {
        stats->last_access_time_ns = zuvo_clock_get_ns(clock_type);
    }
    zuvo_mutex_unlock(&stats->lock);
}

void block_acct_merge_done(BlockAcctStats *stats, enum BlockAcctType type, int num_requests)
{
    assert(type < BLOCK_MAX_IOTYPE);
    zuvo_mutex_lock(&stats->lock);
    stats->merged[type] += num_requests;
    zuvo_mutex_unlock(&stats->lock);
}

int64_t block_acct_idle_time_ns(BlockAcctStats *stats)
{
    return zuvo_clock_get_ns(clock_type) - stats->last_access_time_ns;
}

double block_acct_queue_depth(BlockAcctTimedStats *stats, enum BlockAcctType type)
{
    assert(type < BLOCK_MAX_IOTYPE);
    uint64_t elapsed;
    uint64_t sum = timed_average_sum(&stats->latency[type], &elapsed);
    return elapsed ? (double)sum / elapsed : 0.0;
}

int block_latency_histogram_set(BlockAcctStats *stats, enum BlockAcctType type,
                                uint64List *boundaries)
{
    assert(type < BLOCK_MAX_IOTYPE);
    if (!boundaries) {
        return -EINVAL;
    }
    uint64_t prev = 0;
    int new_nbins = 1;
    for (uint64List *e = boundaries; e; e = e->next) {
        if (e->value <= prev) {
            return -EINVAL;
        }
        prev = e->value;
        new_nbins++;
    }

    uint64_t *new_boundaries = g_new(uint64_t, new_nbins - 1);
    int i = 0;
    for (uint64List *e = boundaries; e; e = e->next) {
        new_boundaries[i++] = e->value;
    }
    uint64_t *new_bins = g_new0(uint64_t, new_nbins);

    zuvo_mutex_lock(&stats->lock);
    BlockLatencyHistogram *hist = &stats->latency_histogram[type];
    g_free(hist->boundaries);
    g_free(hist->bins);
    hist->nbins = new_nbins;
    hist->boundaries = new_boundaries;
    hist->bins = new_bins;
    zuvo_mutex_unlock(&stats->lock);
    return 0;
}

void block_latency_histograms_clear(BlockAcctStats *stats)
{
    zuvo_mutex_lock(&stats->lock);
    for (BlockLatencyHistogram &hist : stats->latency_histogram) {
        g_free(hist.boundaries);
        g_free(hist.bins);
        hist = BlockLatencyHistogram();
    }
    zuvo_mutex_unlock(&stats->lock);
}
