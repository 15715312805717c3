// The JIT report ("info jit") over 100,000 blocks against one walk of the
// same blocks with tcg_tb_foreach: the report's own cost is the hash-table
// statistics and the text.  Goal (a guess, no outside reference): the
// report within 20 times the walk; the ratio is the "vs_walk" counter.
#include <benchmark/benchmark.h>

#include <chrono>

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "exec/translation-block.h"
#include "tcg/region.h"
#include "tcg/tcg.h"
#include "util/cpuinfo.h"
#include "util/module.h"
#include "zom/object.h"

static const int kBlocks = 100000;
static AccelState *accel;

static void setup(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    cpuinfo_init();
    module_call_init(MODULE_INIT_ZOM);
    tcg_init(256 * MiB, 0, 1);
    tcg_prologue_init();
    tcg_register_thread();
    tb_htable_init();
    accel = ACCEL(object_new(ACCEL_CLASS_NAME("tcg")));
    TCGContext *s = tcg_ctx;
    for (int i = 0; i < kBlocks; i++) {
        TranslationBlock *tb = tcg_tb_alloc(s);
        if (!tb) {
            break;
        }
        tb->tc.ptr = s->code_gen_ptr;
        tb->tc.size = 64 + i % 128;
        s->code_gen_ptr = (char *)s->code_gen_ptr + tb->tc.size;
        tb->size = uint16_t(8 + i % 32);
        tb->page_addr[0] = 0x1000;
        tb->page_addr[1] = i % 7 ? tb_page_addr_t(-1) : 0x2000;
        tb->jmp_reset_offset[0] = i % 3 ? 0x10 : TB_JMP_OFFSET_INVALID;
        tcg_tb_insert(tb);
    }
}

static double walk_seconds(void)
{
    auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    tcg_tb_foreach(
        [](gpointer, gpointer, gpointer data) -> gboolean {
            ++*static_cast<size_t *>(data);
            return FALSE;
        },
        &n);
    benchmark::DoNotOptimize(n);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void BM_InfoJit(benchmark::State &state)
{
    setup();
    double report = 0, walk = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        GString *buf = g_string_new(nullptr);
        tcg_get_stats(accel, buf);
        benchmark::DoNotOptimize(buf->len);
        g_string_free(buf, true);
        report += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        walk += walk_seconds();
    }
    state.counters["blocks"] = double(tcg_nb_tbs());
    state.counters["vs_walk"] = walk > 0 ? report / walk : 0;
}
BENCHMARK(BM_InfoJit)->Unit(benchmark::kMillisecond);
