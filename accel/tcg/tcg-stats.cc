// The JIT report: accelerator settings, the translation buffer and its
// blocks, the block hash table's shape, flush counts and, with
// instruction counting, the drift between guest and host time.
#include "util/osdep.h"

#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/icount.h"
#include "exec/cputlb.h"
#include "exec/translation-block.h"
#include "hw/core/cpu.h"
#include "system/cpu-timers.h"
#include "tcg/region.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/zdist.h"
#include "util/zht.h"
#include "zom/object.h"

#include <cmath>

namespace
{

struct tb_tree_stats {
    size_t nb_tbs = 0;
    size_t host_size = 0;
    size_t target_size = 0;
    size_t max_target_size = 0;
    size_t direct_jmp_count = 0;
    size_t direct_jmp2_count = 0;
    size_t cross_page = 0;
};

gboolean tb_tree_stats_iter(gpointer key, gpointer value, gpointer data)
{
    const TranslationBlock *tb = static_cast<const TranslationBlock *>(value);
    tb_tree_stats *tst = static_cast<tb_tree_stats *>(data);
    (void)key;
    tst->nb_tbs++;
    tst->host_size += tb->tc.size;
    tst->target_size += tb->size;
    if (tb->size > tst->max_target_size) {
        tst->max_target_size = tb->size;
    }
    if (tb->page_addr[1] != tb_page_addr_t(-1)) {
        tst->cross_page++;
    }
    if (tb->jmp_reset_offset[0] != TB_JMP_OFFSET_INVALID) {
        tst->direct_jmp_count++;
        if (tb->jmp_reset_offset[1] != TB_JMP_OFFSET_INVALID) {
            tst->direct_jmp2_count++;
        }
    }
    return FALSE;
}

size_t percent(size_t part, size_t whole)
{
    return whole ? part * 100 / whole : 0;
}

void print_zht_statistics(const zht_stats &hst, GString *buf)
{
    if (!hst.head_buckets) {
        return;
    }
    g_string_append_printf(buf, "TB hash buckets     %zu/%zu (%0.2f%% head buckets used)\n",
                           hst.used_head_buckets, hst.head_buckets,
                           (double)hst.used_head_buckets / (double)hst.head_buckets * 100);

    uint32_t hgram_opts = ZDIST_PR_BORDER | ZDIST_PR_LABELS;
    hgram_opts |= ZDIST_PR_100X | ZDIST_PR_PERCENT;
    if (zdist_xmax(&hst.occupancy) - zdist_xmin(&hst.occupancy) == 1) {
        hgram_opts |= ZDIST_PR_NODECIMAL;
    }
    g_autofree char *hgram = zdist_pr(&hst.occupancy, 10, hgram_opts);
    double avg = zdist_avg(&hst.occupancy);
    if (!std::isnan(avg)) {
        g_string_append_printf(buf, "TB hash occupancy   %0.2f%% avg chain occ. Histogram: %s\n",
                               avg * 100, hgram);
    }

    hgram_opts = ZDIST_PR_BORDER | ZDIST_PR_LABELS;
    size_t hgram_bins = size_t(zdist_xmax(&hst.chain) - zdist_xmin(&hst.chain));
    if (hgram_bins > 10) {
        hgram_bins = 10;
    } else {
        hgram_bins = 0;
        hgram_opts |= ZDIST_PR_NODECIMAL | ZDIST_PR_NOBINRANGE;
    }
    g_autofree char *chain = zdist_pr(&hst.chain, hgram_bins, hgram_opts);
    avg = zdist_avg(&hst.chain);
    if (!std::isnan(avg)) {
        g_string_append_printf(buf, "TB hash avg chain   %0.3f buckets. Histogram: %s\n", avg,
                               chain);
    }
}

} // namespace

void tcg_get_stats(AccelState *accel, GString *buf)
{
    bool one_insn_per_tb = object_property_get_bool(OBJECT(accel), "one-insn-per-tb", &error_fatal);
    g_string_append_printf(buf, "Accelerator settings:\n");
    g_string_append_printf(buf, "one-insn-per-tb: %s\n\n", one_insn_per_tb ? "on" : "off");

    tb_tree_stats tst;
    tcg_tb_foreach(tb_tree_stats_iter, &tst);
    size_t nb_tbs = tst.nb_tbs;
    g_string_append_printf(buf, "Translation buffer state:\n");
    g_string_append_printf(buf, "gen code size       %zu/%zu\n", tcg_code_size(),
                           tcg_code_capacity());
    g_string_append_printf(buf, "TB count            %zu\n", nb_tbs);
    g_string_append_printf(buf, "TB avg target size  %zu max=%zu bytes\n",
                           nb_tbs ? tst.target_size / nb_tbs : 0, tst.max_target_size);
    g_string_append_printf(buf, "TB avg host size    %zu bytes (expansion ratio: %0.1f)\n",
                           nb_tbs ? tst.host_size / nb_tbs : 0,
                           tst.target_size ? (double)tst.host_size / (double)tst.target_size : 0);
    g_string_append_printf(buf, "cross page TB count %zu (%zu%%)\n", tst.cross_page,
                           percent(tst.cross_page, nb_tbs));
    g_string_append_printf(buf, "direct jump count   %zu (%zu%%) (2 jumps=%zu %zu%%)\n",
                           tst.direct_jmp_count, percent(tst.direct_jmp_count, nb_tbs),
                           tst.direct_jmp2_count, percent(tst.direct_jmp2_count, nb_tbs));

    zht_stats hst;
    tb_htable_statistics(&hst);
    print_zht_statistics(hst, buf);
    zht_statistics_destroy(&hst);

    g_string_append_printf(buf, "\nStatistics:\n");
    g_string_append_printf(buf, "TB flush count      %u\n", tb_flush_count_get());
    g_string_append_printf(buf, "TB invalidate count %u\n", tb_phys_invalidate_count_get());

    size_t full = 0, part = 0, elide = 0;
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        const CPUTLBCommon *c = &cpu_tlb(cpu)->c;
        full += zatomic_read(&c->full_flush_count);
        part += zatomic_read(&c->part_flush_count);
        elide += zatomic_read(&c->elide_flush_count);
    }
    g_string_append_printf(buf, "TLB full flushes    %zu\n", full);
    g_string_append_printf(buf, "TLB partial flushes %zu\n", part);
    g_string_append_printf(buf, "TLB elided flushes  %zu\n", elide);

    if (use_icount) {
        g_string_append_printf(buf, "Host - Guest clock  %lli ms\n",
                               (long long)((cpu_get_clock() - icount_get()) / 1000000));
        if (icount_align_option) {
            g_string_append_printf(buf, "Max guest delay     %lli ms\n",
                                   (long long)(-max_delay / 1000000));
            g_string_append_printf(buf, "Max guest advance   %lli ms\n",
                                   (long long)(max_advance / 1000000));
        } else {
            g_string_append_printf(buf, "Max guest delay     NA\n");
            g_string_append_printf(buf, "Max guest advance   NA\n");
        }
    }
}

void tcg_dump_stats(GString *buf)
{
    tcg_get_stats(current_accel(), buf);
}
