// Reads through a backend on the test drivers, the request path's
// baseline: null-co at 4 KiB and 1 MiB, depth 1 and 32.  The others report
// their rate against null-co's in the same run ("vs_null_co") with the
// goal beside it: null-co with "read-zeroes" off against on ("off_vs_on":
// the zero fill it does either way; goal 0.95 at 4 KiB), blkdebug with no rules
// over null-co (the rule walk; goal 0.9 at 4 KiB depth 32), blkreplay over
// null-co (one more bottom half a request; goal 0.7), and null-aio.
#include "util/osdep.h"
#include "block-bench.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/debug-drivers.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

enum Config { NULL_CO, NULL_CO_ZEROES, NULL_AIO, BLKDEBUG, BLKREPLAY };

const char *const config_names[] = {"null-co", "null-co,read-zeroes=on", "null-aio",
                                    "blkdebug/null-co", "blkreplay/null-co"};

BlockBackend *open_config(Config c)
{
    ZDict *d = zdict_new();
    switch (c) {
    case NULL_CO:
        zdict_put_str(d, "driver", "null-co");
        break;
    case NULL_CO_ZEROES:
        zdict_put_str(d, "driver", "null-co");
        zdict_put_str(d, "read-zeroes", "on");
        break;
    case NULL_AIO:
        zdict_put_str(d, "driver", "null-aio");
        break;
    case BLKDEBUG:
    case BLKREPLAY:
        zdict_put_str(d, "driver", c == BLKDEBUG ? "blkdebug" : "blkreplay");
        zdict_put_str(d, "image.driver", "null-co");
        break;
    }
    return blk_new_open(nullptr, nullptr, d, 0, &error_abort);
}

void register_drivers()
{
    static bool done;
    if (!done) {
        for (BlockDriver *drv : {&bdrv_null_co, &bdrv_null_aio, &bdrv_blkdebug, &bdrv_blkreplay}) {
            bdrv_register(drv);
        }
        done = true;
    }
}

struct Slot;
struct Run {
    BlockBackend *blk = nullptr;
    int64_t bs = 0;
    int64_t issued = 0;
    int64_t done = 0;
    int64_t total = 0;
    int errors = 0;
};
struct Slot {
    Run *run = nullptr;
    std::vector<uint8_t> buf;
    ZUVOIOVector qiov = {};
};

void submit(Slot *s);

void slot_done(void *opaque, int ret)
{
    Slot *s = static_cast<Slot *>(opaque);
    s->run->done++;
    s->run->errors += ret < 0;
    if (s->run->issued < s->run->total) {
        submit(s);
    }
}

void submit(Slot *s)
{
    Run *r = s->run;
    int64_t offset = (r->issued * r->bs) % (INT64_C(1) << 30);
    r->issued++;
    blk_aio_preadv(r->blk, offset, &s->qiov, (BdrvRequestFlags)0, slot_done, s);
}

// Reads TOTAL requests of BS bytes at DEPTH on BLK; the seconds taken.
double read_run(BlockBackend *blk, int64_t bs, int depth, int64_t total, int *errors)
{
    Run r;
    r.blk = blk;
    r.bs = bs;
    r.total = total;
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < depth; i++) {
        auto s = std::make_unique<Slot>();
        s->run = &r;
        s->buf.resize((size_t)bs);
        zuvo_iovec_init_buf(&s->qiov, s->buf.data(), s->buf.size());
        slots.push_back(std::move(s));
    }
    int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
    for (auto &s : slots) {
        if (r.issued < r.total) {
            submit(s.get());
        }
    }
    while (r.done < r.total) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    *errors += r.errors;
    return (double)(zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0) / 1e9;
}

int64_t requests_for(int64_t bs)
{
    return std::max<int64_t>(2000, (256 << 20) / bs);
}

// null-co's rate in bytes per second for BS and DEPTH, measured once.
double baseline_rate(int64_t bs, int depth)
{
    static std::map<std::pair<int64_t, int>, double> cache;
    auto key = std::make_pair(bs, depth);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    BlockBackend *blk = open_config(NULL_CO);
    int errors = 0;
    int64_t n = requests_for(bs);
    read_run(blk, bs, depth, n / 4, &errors); // warm-up
    double best = 0;
    for (int i = 0; i < 3; i++) {
        best = std::max(best, (double)(n * bs) / read_run(blk, bs, depth, n, &errors));
    }
    blk_unref(blk);
    return cache[key] = best;
}

// Args: configuration, block size, depth.
void BM_TestDriverRead(benchmark::State &state)
{
    block_bench_setup();
    register_drivers();
    Config c = (Config)state.range(0);
    int64_t bs = state.range(1);
    int depth = (int)state.range(2);
    state.SetLabel(config_names[c]);
    BlockBackend *blk = open_config(c);
    int errors = 0;
    int64_t n = requests_for(bs);
    double seconds = 0;
    for (auto _ : state) {
        double s = read_run(blk, bs, depth, n, &errors);
        seconds += s;
        state.SetIterationTime(s);
    }
    blk_unref(blk);
    if (errors) {
        state.SkipWithError("requests failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * n * bs);
    if (c != NULL_CO) {
        double rate = (double)(state.iterations() * n * bs) / seconds;
        double ratio = rate / baseline_rate(bs, depth);
        if (c == NULL_CO_ZEROES) {
            // Reported the other way round: the plain node, which fills
            // zeroes without promising them, against the one that does.
            state.counters["off_vs_on"] = 1 / ratio;
        } else {
            state.counters["vs_null_co"] = ratio;
        }
        double goal = c == NULL_CO_ZEROES ? (bs == 4096 ? 0.95 : 0)
                      : c == BLKDEBUG     ? (bs == 4096 && depth == 32 ? 0.9 : 0)
                      : c == BLKREPLAY    ? 0.7
                                          : 0;
        if (goal > 0) {
            state.counters["goal"] = goal;
        }
    }
}

void args(benchmark::internal::Benchmark *b)
{
    for (int c : {NULL_CO, NULL_CO_ZEROES, NULL_AIO, BLKDEBUG, BLKREPLAY}) {
        for (int64_t bs : {INT64_C(4096), INT64_C(1) << 20}) {
            for (int depth : {1, 32}) {
                b->Args({c, bs, depth});
            }
        }
    }
}
BENCHMARK(BM_TestDriverRead)->Apply(args)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
