// The dirty-rate measurement: the refusals of calc-dirty-rate in their
// order, the range edges that start a measurement, a second request while
// one runs, the page hash, and measured rates of a block whose pages a
// thread rewrites while the sampler waits.
#include "util/osdep.h"
#include "migration/dirtyrate.h"
#include "exec/cpu-common.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-migration.h"
#include "zom/object.h"

#include "system/memory-fixture.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

constexpr uint64_t kBlockSize = 64 << 20;
constexpr uint64_t kPages = kBlockSize / TARGET_PAGE_SIZE;

std::string take(Error *err)
{
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

struct Request {
    int64_t calc_time;
    bool ms;
    bool has_pages;
    int64_t pages;
    bool has_mode;
    DirtyRateMeasureMode mode;
};

std::string request(const Request &r)
{
    Error *err = nullptr;
    zmp_calc_dirty_rate(r.calc_time, r.ms, r.ms ? TIME_UNIT_MILLISECOND : TIME_UNIT_SECOND,
                        r.has_pages, r.pages, r.has_mode, r.mode, &err);
    return take(err);
}

DirtyRateInfo *query(TimeUnit unit = TIME_UNIT_MILLISECOND)
{
    return zmp_query_dirty_rate(true, unit, &error_abort);
}

// Waits until the measurement's status is WANT.
void wait_status(DirtyRateStatus want)
{
    for (int i = 0; i < 20000; i++) {
        DirtyRateInfo *info = query();
        bool there = info->status == want;
        zapi_free_DirtyRateInfo(info);
        if (there) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the measurement never reached " << int(want);
}

void wait_measured()
{
    wait_status(DIRTY_RATE_STATUS_MEASURED);
}

// A migratable RAM block made once per process; the big lock is not held
// by the test, so that the measuring thread can take it.
RAMBlock *make_block(const char *name, uint64_t size)
{
    MemoryTest::prepare_machine();
    bzl_lock();
    MemoryRegion *mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram(mr, nullptr, name, size, &error_abort);
    bzl_unlock();
    return mr->ram_block;
}

RAMBlock *big_block()
{
    static RAMBlock *rb = make_block("dirtyrate-big", kBlockSize);
    return rb;
}

// Just below the size the sampler looks at.
RAMBlock *small_block()
{
    static RAMBlock *rb = make_block("dirtyrate-small", 128 * 1024 - TARGET_PAGE_SIZE);
    return rb;
}

// Makes every RAM block of 128 KiB or more unmigratable for its lifetime.
struct OnlySmallBlocks {
    std::vector<RAMBlock *> hidden;
    OnlySmallBlocks()
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *b;
        RAMBLOCK_FOREACH(b)
        {
            if (zuvo_ram_is_migratable(b) && b->used_length >= 128 * 1024) {
                zuvo_ram_unset_migratable(b);
                hidden.push_back(b);
            }
        }
    }
    ~OnlySmallBlocks()
    {
        for (RAMBlock *b : hidden) {
            zuvo_ram_set_migratable(b);
        }
    }
};

TEST(DirtyRateTest, RequestsAreRefusedInOrderAndTheRangeEdgesAreAccepted)
{
    constexpr auto PS = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    constexpr auto BM = DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP;
    constexpr auto RING = DIRTY_RATE_MEASURE_MODE_DIRTY_RING;
    const std::string range = "Calculation time is out of range [50ms, 60000ms].";
    const std::string pages = "sample-pages is out of range[128, 16384].";
    const std::string only = "sample-pages is used only in page-sampling mode";
    const std::string ring = "mode dirty-ring is not enabled, use other method instead.";
    const struct {
        Request r;
        std::string want;
    } refused[] = {
        {{49, true, false, 0, false, PS}, range},
        {{60001, true, false, 0, false, PS}, range},
        {{61, false, false, 0, false, PS}, range},
        {{0, false, false, 0, false, PS}, range},
        {{-1, true, false, 0, false, PS}, range},
        {{int64_t(1) << 62, false, false, 0, false, PS}, range},
        {{50, true, true, 127, false, PS}, pages},
        {{50, true, true, 16385, true, PS}, pages},
        {{50, true, true, 512, true, BM}, only},
        {{50, true, false, 0, true, RING}, ring},
        // The time is checked before the pages, the pages before the mode.
        {{49, true, true, 1, true, RING}, range},
        {{50, true, true, 1, true, RING}, only},
    };
    // The measurement's state lasts for the process: an earlier case (or
    // run) in this one may have measured already, and refusals change none
    // of what it reported.
    auto state = [] {
        DirtyRateInfo *i = query();
        auto t = std::make_tuple(i->status, i->has_dirty_rate, i->dirty_rate, i->start_time,
                                 i->calc_time, i->sample_pages, i->mode);
        zapi_free_DirtyRateInfo(i);
        return t;
    };
    auto before = state();
    for (const auto &c : refused) {
        EXPECT_EQ(request(c.r), c.want) << c.r.calc_time << " " << c.r.pages;
    }
    EXPECT_EQ(state(), before) << "refusals start nothing";
    if (std::get<0>(before) == DIRTY_RATE_STATUS_UNSTARTED) {
        EXPECT_FALSE(std::get<1>(before)) << "no rate before the first measurement";
    }
    DirtyRateInfo *info;

    const struct {
        Request r;
        uint64_t sample_pages;
    } accepted[] = {
        {{50, true, false, 0, false, PS}, 512},
        {{50, true, true, 128, false, PS}, 128},
        {{50, true, true, 16384, true, PS}, 16384},
        {{50, true, false, 0, true, BM}, 0},
    };
    for (const auto &c : accepted) {
        ASSERT_EQ(request(c.r), "");
        EXPECT_EQ(request(c.r), "the dirty rate is already being measured.")
            << "a second request while measuring";
        wait_measured();
        info = query();
        EXPECT_TRUE(info->has_dirty_rate);
        EXPECT_EQ(info->sample_pages, c.sample_pages);
        EXPECT_EQ(info->mode, c.r.has_mode ? c.r.mode : PS);
        EXPECT_GE(info->calc_time, 50);
        zapi_free_DirtyRateInfo(info);
    }

    // The longest period in seconds, in a child that ends while it runs
    // (re-run from the start: this process has threads).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!request({60, false, false, 0, false, PS}).empty()) {
                exit(1);
            }
            std::string again = request({50, true, false, 0, false, PS});
            DirtyRateInfo *i = query(TIME_UNIT_SECOND);
            bool ok = again == "the dirty rate is already being measured." &&
                      i->status != DIRTY_RATE_STATUS_MEASURED && i->calc_time == 60 &&
                      !i->has_dirty_rate;
            zapi_free_DirtyRateInfo(i);
            exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(request({60000, true, false, 0, false, PS}).empty() ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

TEST(DirtyRateTest, PageHashIsTheLowHalfOfXxh64WithSeedOne)
{
    std::mt19937_64 rng(148);
    std::vector<uint64_t> page(TARGET_PAGE_SIZE / 8);
    for (int n = 0; n < 64; n++) {
        for (uint64_t &w : page) {
            w = rng();
        }
        auto *p = reinterpret_cast<const uint8_t *>(page.data());
        EXPECT_EQ(dirtyrate_page_hash(p), uint32_t(XXH64(p, TARGET_PAGE_SIZE, 1)));
        EXPECT_NE(dirtyrate_page_hash(p), uint32_t(XXH64(p, TARGET_PAGE_SIZE, 0)));
        EXPECT_NE(dirtyrate_page_hash(p), uint32_t(XXH64(p, TARGET_PAGE_SIZE, 1) >> 32));
    }
}

TEST(DirtyRateTest, OnlySmallBlocksAreMeasuredWithRateMinusOne)
{
    ASSERT_TRUE(zuvo_ram_is_migratable(small_block()));
    OnlySmallBlocks only_small;
    // 16384 per GiB would draw one page of the small block, were it sampled.
    ASSERT_EQ(request({50, true, true, 16384, false, DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING}), "");
    wait_measured();
    DirtyRateInfo *info = query();
    EXPECT_TRUE(info->has_dirty_rate);
    EXPECT_EQ(info->dirty_rate, -1);
    zapi_free_DirtyRateInfo(info);
}

// Rewrites the pages of the big block selected by EVERY (1: all, 2: every
// second) once, after the sampler has hashed its pages, and returns the
// measurement's rate and period in ms.
std::pair<int64_t, int64_t> measure_while_writing(int every, uint64_t sample_pages)
{
    RAMBlock *rb = big_block();
    OnlySmallBlocks keep_big_only;
    zuvo_ram_set_migratable(rb);
    uint8_t *host = rb->host;
    EXPECT_EQ(request({600, true, true, int64_t(sample_pages), false,
                       DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING}),
              "");
    wait_status(DIRTY_RATE_STATUS_MEASURING);
    // The first hashes are taken when the measurement starts: the writes
    // come after them (a loaded sanitizer run needs more than 50 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (uint64_t pg = 0; every && pg < kPages; pg += uint64_t(every)) {
        host[pg * TARGET_PAGE_SIZE + 100]++;
    }
    wait_measured();
    DirtyRateInfo *info = query();
    std::pair<int64_t, int64_t> r{info->dirty_rate, info->calc_time};
    EXPECT_EQ(info->sample_pages, sample_pages);
    zapi_free_DirtyRateInfo(info);
    return r;
}

TEST(DirtyRateTest, PageSamplingMeasuresTheShareOfRewrittenPages)
{
    // Every page rewritten: each sample differs, and the rate is the whole
    // block over the period.  A host loaded enough to keep the sampler off
    // the CPU for the writer's 200 ms makes the first hashes late and the
    // rate low (never high): such a run is measured again, at most thrice.
    int64_t all = 0, all_ms = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        std::tie(all, all_ms) = measure_while_writing(1, 16384);
        if (all_ms >= 300 && all == int64_t(64 * 1000 / uint64_t(all_ms))) {
            break;
        }
    }
    ASSERT_GE(all_ms, 300);
    EXPECT_EQ(all, int64_t(64 * 1000 / uint64_t(all_ms)));
    // Every second page: about half the samples (1024 drawn, so within 15 %).
    int64_t half = 0, half_ms = 0;
    double want = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        std::tie(half, half_ms) = measure_while_writing(2, 16384);
        want = 64.0 * 1000 / 2 / double(half_ms);
        if (double(half) > want * 0.85) {
            break;
        }
    }
    EXPECT_GT(double(half), want * 0.85);
    EXPECT_LT(double(half), want * 1.15);
    // Nothing written: nothing differs.
    auto [none, none_ms] = measure_while_writing(0, 512);
    EXPECT_EQ(none, 0);
    (void)none_ms;
}

TEST(DirtyRateTest, QueryReportsThePeriodInTheAskedUnit)
{
    RAMBlock *rb = big_block();
    (void)rb;
    ASSERT_EQ(request({500, true, false, 0, true, DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING}), "");
    wait_measured();
    DirtyRateInfo *ms = query(TIME_UNIT_MILLISECOND);
    DirtyRateInfo *s = zmp_query_dirty_rate(false, TIME_UNIT_MILLISECOND, &error_abort);
    EXPECT_GE(ms->calc_time, 500);
    EXPECT_LT(ms->calc_time, 1000);
    EXPECT_EQ(ms->calc_time_unit, TIME_UNIT_MILLISECOND);
    EXPECT_EQ(s->calc_time, 0) << "500 ms in whole seconds";
    EXPECT_EQ(s->calc_time_unit, TIME_UNIT_SECOND);
    int64_t now_s = int64_t(time(nullptr));
    EXPECT_LE(s->start_time, now_s);
    EXPECT_GE(s->start_time, now_s - 5) << "the start is host seconds";
    zapi_free_DirtyRateInfo(ms);
    zapi_free_DirtyRateInfo(s);
}

} // namespace
