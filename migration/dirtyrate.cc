// The dirty-rate measurement: "calc-dirty-rate" checks its arguments and
// starts one measurement on the detached thread "mig/dirtyrate";
// "query-dirty-rate" reports the last one.  Page sampling hashes a few
// pages of every RAM block of 128 KiB or more, waits for the period and
// counts the pages whose hash changed; dirty-bitmap mode counts the pages
// the dirty log saw.  This host has no dirty ring, so that mode is refused.
#include "util/osdep.h"
#include "migration/dirtyrate.h"
#include "exec/cpu-common.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"
#include "util/atomic.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "util/thread.h"
#include "util/timer.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-migration.h"

#include <xxhash.h>

#include <string>
#include <vector>

namespace
{

// Turns a request into one background measurement and keeps its figures for later reports. A
// request checks its arguments, claims calculating_state by moving it to MEASURING, resets
// dirty_stat and starts the thread. The thread works on private copies of the configuration and
// the figures, writes the figures back under stat_lock and then moves the state to MEASURED. That
// order matters: a report that sees MEASURED finds finished figures, and a request that sees
// MEASURING is turned away.
constexpr int64_t kMinCalcTimeMs = 50;
constexpr int64_t kMaxCalcTimeMs = 60000;
constexpr int64_t kMinSamplePages = 128;
constexpr int64_t kMaxSamplePages = 16384;
constexpr uint64_t kDefaultSamplePages = 512;
// Blocks below this size are not sampled.
constexpr uint64_t kMinRamblockSize = 128 * 1024;

// No dirty ring exists in this system.
constexpr bool kDirtyRingEnabled = false;

struct DirtyRateConfig {
    uint64_t sample_pages_per_gigabytes;
    int64_t calc_time_ms;
    DirtyRateMeasureMode mode;
};

// After a request, dirty_rate is -1 until a rate in MiB per second is computed. calc_time_ms first
// holds the requested period and later the measured one. The three totals are filled by page
// sampling.
struct DirtyRateStat {
    int64_t dirty_rate;
    int64_t start_time;
    int64_t calc_time_ms;
    uint64_t sample_pages;
    uint64_t total_dirty_samples;
    uint64_t total_sample_count;
    uint64_t total_block_mem_MB;
};

// One block as the first pass saw it. Entry i of hash_result belongs to page sample_page_vfn[i],
// so both vectors have the same length, which is zero for a block too small to earn a sample.
struct RamblockDirtyInfo {
    std::string idstr;
    uint8_t *ramblock_addr;
    uint64_t ramblock_pages;
    std::vector<uint64_t> sample_page_vfn;
    std::vector<uint32_t> hash_result;
    uint64_t sample_dirty_count;
};

// A DirtyRateStatus, changed only by compare-and-swap.
int calculating_state = DIRTY_RATE_STATUS_UNSTARTED;
DirtyRateMeasureMode dirtyrate_mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
DirtyRateConfig config;
// The request resets it, the thread fills it, the report reads it: all
// under stat_lock.
DirtyRateStat dirty_stat;
ZuvoMutex stat_lock;
bool stat_lock_ready;

void lock_stat()
{
    // Requests and reports run on the main thread; the first one makes the
    // lock before any measuring thread exists.
    if (!stat_lock_ready) {
        zuvo_mutex_init(&stat_lock);
        stat_lock_ready = true;
    }
    zuvo_mutex_lock(&stat_lock);
}

int64_t host_seconds()
{
    return zuvo_clock_get_ms(ZUVO_CLOCK_HOST) / 1000;
}

// Sleeps what is left of the period begun at START_MS and returns the
// elapsed milliseconds.
int64_t wait_for_period(int64_t start_ms, int64_t period_ms)
{
    int64_t elapsed = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - start_ms;
    if (elapsed < period_ms) {
        g_usleep(gulong((period_ms - elapsed) * 1000));
    }
    // Read again after the sleep, which may overrun, so that the rate is divided by the time that
    // really passed.
    return zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - start_ms;
}

bool sampled_block(RAMBlock *block)
{
    return zuvo_ram_is_migratable(block) && block->used_length >= kMinRamblockSize;
}

// Hashes sampled pages, sleeps, hashes the same pages again and scales the changed share up to the
// size of the compared blocks. The guest is not stopped meanwhile.
void calculate_by_page_sampling(const DirtyRateConfig &cfg, DirtyRateStat &st)
{
    std::vector<RamblockDirtyInfo> infos;
    int64_t start_ms;
    {
        // The RCU read section protects the walk of the block list. It ends before the sleep,
        // since holding it for up to a minute would delay RCU reclamation; no RAMBlock pointer is
        // therefore kept across the sleep.
        RCU_READ_LOCK_GUARD();
        start_ms = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
        st.start_time = host_seconds();
        RAMBlock *block;
        RAMBLOCK_FOREACH(block)
        {
            if (!sampled_block(block)) {
                continue;
            }
            RamblockDirtyInfo info{};
            assert(strlen(block->idstr) < 256);
            info.idstr = block->idstr;
            info.ramblock_addr = block->host;
            info.ramblock_pages = block->used_length >> TARGET_PAGE_BITS;
            // Samples are in proportion to size: at 512 per GiB, a 1 GiB block gets 512, a 2 MiB
            // block gets 1 and a 1 MiB block gets 0. A block with none is still recorded, and its
            // size counts in the second pass.
            uint64_t count = (uint64_t(block->used_length) * cfg.sample_pages_per_gigabytes) >> 30;
            if (count && info.ramblock_pages) {
                GRand *rand = g_rand_new();
                info.sample_page_vfn.resize(count);
                info.hash_result.resize(count);
                // g_rand_int_range excludes its upper bound and takes 32-bit values, hence the cap
                // at INT32_MAX. A page drawn twice is hashed and counted twice.
                for (uint64_t i = 0; i < count; i++) {
                    // The block's last page is never drawn; repeats may be.
                    uint64_t vfn = uint64_t(g_rand_int_range(
                        rand, 0, int32_t(std::min<uint64_t>(info.ramblock_pages - 1, INT32_MAX))));
                    info.sample_page_vfn[i] = vfn;
                    info.hash_result[i] =
                        dirtyrate_page_hash(info.ramblock_addr + (vfn << TARGET_PAGE_BITS));
                }
                g_rand_free(rand);
            }
            infos.push_back(std::move(info));
        }
    }

    st.calc_time_ms = wait_for_period(start_ms, cfg.calc_time_ms);

    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH(block)
        {
            if (!sampled_block(block)) {
                continue;
            }
            // Blocks are matched by name, because the RAMBlock seen in the first pass may have
            // been freed since.
            RamblockDirtyInfo *info = nullptr;
            for (RamblockDirtyInfo &i : infos) {
                if (i.idstr == block->idstr) {
                    info = &i;
                    break;
                }
            }
            // A block resized or remapped meanwhile is not compared.
            if (!info || info->ramblock_addr != block->host ||
                info->ramblock_pages != (block->used_length >> TARGET_PAGE_BITS)) {
                continue;
            }
            for (size_t i = 0; i < info->sample_page_vfn.size(); i++) {
                uint32_t h = dirtyrate_page_hash(info->ramblock_addr +
                                                 (info->sample_page_vfn[i] << TARGET_PAGE_BITS));
                // A page rewritten with the content it already had counts as unchanged.
                if (h != info->hash_result[i]) {
                    info->sample_dirty_count++;
                }
            }
            st.total_dirty_samples += info->sample_dirty_count;
            st.total_sample_count += info->sample_page_vfn.size();
            // With 4 KiB pages the shift is 8, so 262144 pages give 1024 MiB. A fraction of a MiB
            // is dropped for each block.
            st.total_block_mem_MB += info->ramblock_pages >> (20 - TARGET_PAGE_BITS);
        }
    }

    if (st.total_sample_count && st.calc_time_ms > 0) {
        // Changed share times memory per second: 128 changed of 512 samples over 1024 MiB in 1000
        // ms gives 128 * 1024 * 1000 / (512 * 1000) = 256. Multiplying first keeps the integer
        // division from losing the share.
        st.dirty_rate = int64_t(st.total_dirty_samples * st.total_block_mem_MB * 1000 /
                                (st.total_sample_count * uint64_t(st.calc_time_ms)));
    }
}

// Measures the growth of total_dirty_pages while dirty logging is on. The bzl lock is held around
// the log calls but released for the sleep. If logging cannot start, dirty_rate stays -1.
void calculate_by_dirty_bitmap(const DirtyRateConfig &cfg, DirtyRateStat &st)
{
    bzl_lock();
    Error *err = nullptr;
    if (!memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE, &err)) {
        error_report_err(err);
        bzl_unlock();
        return;
    }
    memory_global_dirty_log_sync(false);
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH(block)
        {
            if (zuvo_ram_is_migratable(block)) {
                // Clearing after the first sync lets a page that was already dirty be seen again
                // if it is written during the period.
                memory_region_clear_dirty_bitmap(block->mr, 0, block->used_length);
            }
        }
    }
    bzl_unlock();

    // Read after the first sync, so the pages that sync added do not count towards the period.
    uint64_t start_pages = zatomic_read(&total_dirty_pages);
    int64_t start_ms = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    st.start_time = host_seconds();
    st.calc_time_ms = wait_for_period(start_ms, cfg.calc_time_ms);

    bzl_lock();
    // Brings in the writes of the period, so it must come before the log is stopped and the
    // counter is read again.
    memory_global_dirty_log_sync(false);
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    bzl_unlock();

    uint64_t pages = zatomic_read(&total_dirty_pages) - start_pages;
    if (st.calc_time_ms > 0) {
        // With 4 KiB pages, 25600 pages in 1000 ms give 25600000 >> 8 = 100000, and / 1000 = 100
        // MiB per second.
        st.dirty_rate =
            int64_t(((pages * 1000) >> (20 - TARGET_PAGE_BITS)) / uint64_t(st.calc_time_ms));
    }
}

void *get_dirtyrate_thread(void *arg)
{
    // No request rewrites the configuration until this thread is done.
    const DirtyRateConfig cfg = *static_cast<DirtyRateConfig *>(arg);
    rcu_register_thread();
    lock_stat();
    // Works on a copy, so that the lock is not held during the sleep and a report does not see
    // half-built totals.
    DirtyRateStat st = dirty_stat;
    zuvo_mutex_unlock(&stat_lock);
    if (cfg.mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP) {
        calculate_by_dirty_bitmap(cfg, st);
    } else {
        calculate_by_page_sampling(cfg, st);
    }
    lock_stat();
    dirty_stat = st;
    zuvo_mutex_unlock(&stat_lock);
    // Comes after the figures are stored, so whoever sees MEASURED can read them.
    if (zatomic_cmpxchg(&calculating_state, int(DIRTY_RATE_STATUS_MEASURING),
                        int(DIRTY_RATE_STATUS_MEASURED)) != DIRTY_RATE_STATUS_MEASURING) {
        error_report("change dirtyrate state failed.");
    }
    rcu_unregister_thread();
    return nullptr;
}

} // namespace

uint32_t dirtyrate_page_hash(const uint8_t *page)
{
    return uint32_t(XXH64(page, TARGET_PAGE_SIZE, 1));
}

// All checks come before any shared state is changed, so a refused request leaves the previous
// result in place for queries.
void zmp_calc_dirty_rate(int64_t calc_time, bool has_calc_time_unit, TimeUnit calc_time_unit,
                         bool has_sample_pages, int64_t sample_pages, bool has_mode,
                         DirtyRateMeasureMode mode, Error **errp)
{
    int state = zatomic_read(&calculating_state);
    if (state == DIRTY_RATE_STATUS_MEASURING) {
        error_setg(errp, "the dirty rate is already being measured.");
        return;
    }
    // Seconds are compared in seconds, so that no product overflows.
    int64_t calc_time_ms;
    bool in_range;
    if (has_calc_time_unit && calc_time_unit == TIME_UNIT_MILLISECOND) {
        in_range = calc_time >= kMinCalcTimeMs && calc_time <= kMaxCalcTimeMs;
        calc_time_ms = calc_time;
    } else {
        // Without a unit the value is in seconds: 1 to 60 pass, while 0 fails against the 50 ms
        // minimum.
        in_range = calc_time >= 0 && calc_time <= kMaxCalcTimeMs / 1000 &&
                   calc_time * 1000 >= kMinCalcTimeMs;
        calc_time_ms = calc_time * 1000;
    }
    if (!in_range) {
        error_setg(errp, "Calculation time is out of range [%dms, %dms].", int(kMinCalcTimeMs),
                   int(kMaxCalcTimeMs));
        return;
    }
    if (!has_mode) {
        mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    }
    if (mode == DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        if (has_sample_pages &&
            (sample_pages < kMinSamplePages || sample_pages > kMaxSamplePages)) {
            error_setg(errp, "sample-pages is out of range[%d, %d].", int(kMinSamplePages),
                       int(kMaxSamplePages));
            return;
        }
    } else if (has_sample_pages) {
        error_setg(errp, "sample-pages is used only in page-sampling mode");
        return;
    }
    uint64_t pages = has_sample_pages ? uint64_t(sample_pages) : kDefaultSamplePages;
    if ((mode == DIRTY_RATE_MEASURE_MODE_DIRTY_RING && !kDirtyRingEnabled) ||
        (mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP && kDirtyRingEnabled)) {
        error_setg(errp, "mode %s is not enabled, use other method instead.",
                   zapi_enum_lookup(&DirtyRateMeasureMode_lookup, mode));
        return;
    }
    // The request itself marks the measurement running: were it left to
    // the thread, a second request arriving before the thread starts would
    // pass the check above and reset the first one's figures.
    if (zatomic_cmpxchg(&calculating_state, state, int(DIRTY_RATE_STATUS_MEASURING)) != state) {
        error_setg(errp, "init dirty rate calculation state failed.");
        return;
    }

    config = {pages, calc_time_ms, mode};
    lock_stat();
    dirty_stat = {};
    dirty_stat.dirty_rate = -1;
    dirty_stat.calc_time_ms = calc_time_ms;
    dirty_stat.sample_pages = pages;
    dirty_stat.start_time = host_seconds();
    zuvo_mutex_unlock(&stat_lock);
    dirtyrate_mode = mode;

    ZuvoThread thread;
    zuvo_thread_create(&thread, "mig/dirtyrate", get_dirtyrate_thread, &config,
                       ZUVO_THREAD_DETACHED);
}

DirtyRateInfo *zmp_query_dirty_rate(bool has_calc_time_unit, TimeUnit calc_time_unit, Error **)
{
    TimeUnit unit = has_calc_time_unit ? calc_time_unit : TIME_UNIT_SECOND;
    // Read before the figures: seeing MEASURED here means the thread has already stored them. A
    // measurement that ends just after this read is still reported as running, without a rate.
    int state = zatomic_load_acquire(&calculating_state);
    DirtyRateInfo *info = g_new0(DirtyRateInfo, 1);
    lock_stat();
    info->status = DirtyRateStatus(state);
    info->start_time = dirty_stat.start_time;
    // Seconds are cut to whole ones: 1500 ms is reported as 1, and 500 ms as 0.
    info->calc_time =
        unit == TIME_UNIT_MILLISECOND ? dirty_stat.calc_time_ms : dirty_stat.calc_time_ms / 1000;
    info->calc_time_unit = unit;
    info->sample_pages = dirty_stat.sample_pages;
    int64_t measured_rate = dirty_stat.dirty_rate;
    info->mode = dirtyrate_mode;
    zuvo_mutex_unlock(&stat_lock);
    if (state == DIRTY_RATE_STATUS_MEASURED) {
        info->has_dirty_rate = true;
        info->dirty_rate = measured_rate;
        if (dirtyrate_mode != DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
            info->sample_pages = 0;
        }
    }
    return info;
}
