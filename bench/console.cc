// Costs on the console layer's hot paths: a full damage list sent to two
// listeners, measured against copying one 1024x768x4 frame in the same run
// (goal: at most a tenth of it), and a refresh tick with three idle
// listeners (goal: no allocation at all).
#include "util/osdep.h"
#include "ui/console-priv.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <vector>

// Allocation counting: the C library's allocator, counted while armed.  A
// sanitizer owns the allocator itself: there the count is not taken.
#if !defined(ZUVO_SANITIZE_ADDRESS) && !defined(ZUVO_SANITIZE_THREAD)
#define COUNT_ALLOCATIONS 1
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
namespace
{
std::atomic<bool> counting;
std::atomic<long> allocations;
void count()
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
} // namespace
extern "C" void *malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    count();
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
    __libc_free(p);
}
#else
namespace
{
std::atomic<bool> counting;
std::atomic<long> allocations{-1};
} // namespace
#endif

namespace
{
constexpr int W = 1024, H = 768;

int updates;
void count_update(DisplayChangeListener *, int, int, int, int)
{
    updates++;
}
void idle_refresh(DisplayChangeListener *) {}

const DisplayChangeListenerOps damage_ops = {
    .dpy_name = "bench",
    .dpy_gfx_update = count_update,
};
const DisplayChangeListenerOps refresh_ops = {
    .dpy_name = "idle",
    .dpy_refresh = idle_refresh,
};
const GraphicHwOps no_ops = {};

ZuvoConsole *bench_console()
{
    static ZuvoConsole *con;
    if (!con) {
        module_call_init(MODULE_INIT_ZOM);
        zuvo_init_main_loop(&error_abort);
        con = zuvo_graphic_console_create(nullptr, 0, &no_ops, nullptr);
        zuvo_console_resize(con, W, H);
    }
    return con;
}

// The 256 rectangles of a full damage list: one-row spans across the frame.
void send_damage(ZuvoConsole *con)
{
    for (int i = 0; i < 256; i++) {
        zuvo_console_update(con, (i * 37) % (W - 64), i * 3, 64, 1);
    }
}

void BM_DamageListToTwoListeners(benchmark::State &state)
{
    ZuvoConsole *con = bench_console();
    DisplayChangeListener a = {}, b = {};
    zuvo_console_register_listener(con, &a, &damage_ops);
    zuvo_console_register_listener(con, &b, &damage_ops);
    std::vector<uint8_t> src(size_t(W) * H * 4, 1), dst(size_t(W) * H * 4);
    using clock = std::chrono::steady_clock;
    clock::duration damage{}, copy{};
    for (auto _ : state) {
        auto t0 = clock::now();
        send_damage(con);
        auto t1 = clock::now();
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
        auto t2 = clock::now();
        damage += t1 - t0;
        copy += t2 - t1;
    }
    zuvo_console_unregister_listener(&a);
    zuvo_console_unregister_listener(&b);
    double ratio = double(damage.count()) / double(copy.count());
    state.counters["damage_per_frame_copy"] = ratio;
    state.counters["goal_max"] = 0.1;
    state.SetLabel(ratio <= 0.1 ? "within goal" : "ABOVE GOAL");
}
BENCHMARK(BM_DamageListToTwoListeners);

void BM_RefreshTickThreeIdleListeners(benchmark::State &state)
{
    bench_console();
    DisplayChangeListener l[3] = {};
    for (auto &dcl : l) {
        zuvo_console_register_listener(nullptr, &dcl, &refresh_ops);
    }
    ZUVOTimer *t = l[0].ds->gui_timer;
#ifdef COUNT_ALLOCATIONS
    allocations = 0;
#endif
    counting = true;
    for (auto _ : state) {
        t->cb(t->opaque);
    }
    counting = false;
    for (auto &dcl : l) {
        zuvo_console_unregister_listener(&dcl);
    }
    state.counters["allocations"] = double(allocations.load());
    state.SetLabel(allocations.load() == 0 ? "within goal" : "ALLOCATES");
}
BENCHMARK(BM_RefreshTickThreeIdleListeners);
} // namespace
