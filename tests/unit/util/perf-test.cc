// Performance counters: the capture life cycle, thresholds, marks, the
// port and command tables, lock-free updates, and the exact report text.
#include "util/osdep.h"
#include "util/perf-stat.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// getline drops the newline and adds no empty entry after the last one, so the size equals the
// number of printed lines. Empty text gives an empty vector, which the hook test relies on.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

// Runs a stop and returns the report lines it printed.
std::vector<std::string> stop_and_capture()
{
    // Capturing has to begin before the stop, because the stop itself prints the report to stderr.
    testing::internal::CaptureStderr();
    zuvo_perf_stats_stop();
    return split_lines(testing::internal::GetCapturedStderr());
}

// The order of the input is kept, so index 0 is the first match printed. The tests on ranking
// depend on that.
std::vector<std::string> lines_with(const std::vector<std::string> &lines, const std::string &s)
{
    std::vector<std::string> out;
    for (const auto &l : lines) {
        if (l.find(s) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

TEST(PerfStats, NamesAndEnumerators)
{
    // The name table is indexed by the enumerators, so samples from across the range reveal an
    // entry that was added to one and not to the other.
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_CPU_EXEC], "cpu.exec");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_TB_FLUSH], "tcg.tb_flush");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_VMVGA_FIFO], "vmvga.fifo_run");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_GART_UNMAP_COMMIT], "vmvga.gart_unmap_commit");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_TOPOLOGY_TOTAL], "memory.topology_total");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_FLATVIEW_TREE_FLATTEN],
                 "memory.flatview_tree_flatten");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_DXVK_FULL_LOCK], "dxvk.readback_full_lock");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_DXVK_TRACE_CREATE_RENDER_TARGET],
                 "dxvk.readback_trace_create_rt");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_DXVK_TRACE_GET_RENDER_TARGET_DATA],
                 "dxvk.readback_trace_get_data");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_DXVK_SHADER_CREATE], "dxvk.d3d9_shader_create");
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_AUDIO_SDL_CALLBACK_GAP], "audio.sdl_callback_gap");
    // The numbers are pinned, so an enumerator inserted earlier in the list fails here.
    EXPECT_EQ(ZUVO_PERF_TCG_PIO_IN, 152);
    EXPECT_EQ(ZUVO_PERF_TCG_PIO_OUT, 153);
    EXPECT_STREQ(perf_stat_names[ZUVO_PERF_STAT__MAX - 1], "tcg.pio_out");
}

TEST(PerfStats, Thresholds)
{
    // The limits are inclusive and cumulative: 1000000 ns already counts as over 1 ms while 999999
    // does not, and 100000000 ns counts in all three columns.
    const struct {
        uint64_t ns;
        uint64_t o1, o10, o100;
    } rows[] = {
        {999000, 0, 0, 0},          {999999, 0, 0, 0},          {1000000, 1, 0, 0},
        {9999999, 1, 0, 0},         {10000000, 1, 1, 0},        {99999999, 1, 1, 0},
        {100000000, 1, 1, 1},
    };
    for (const auto &r : rows) {
        ZuvoPerfStatCounter c;
        zuvo_perf_counter_record(&c, r.ns);
        EXPECT_EQ(c.count, 1u);
        EXPECT_EQ(c.total_ns, r.ns);
        EXPECT_EQ(c.max_ns, r.ns);
        EXPECT_EQ(c.over_1ms, r.o1) << r.ns;
        EXPECT_EQ(c.over_10ms, r.o10) << r.ns;
        EXPECT_EQ(c.over_100ms, r.o100) << r.ns;
    }
    ZuvoPerfStatCounter c;
    // The larger value goes first, so a maximum that merely kept the latest sample would show 2000
    // instead of 5000.
    zuvo_perf_counter_record(&c, 5000);
    zuvo_perf_counter_record(&c, 2000);
    EXPECT_EQ(c.max_ns, 5000u);
    EXPECT_EQ(c.total_ns, 7000u);
}

TEST(PerfStats, CaptureLifeCycle)
{
    // Off: begin yields 0, and an end with that start records nothing even
    // once a capture runs.
    uint64_t early = zuvo_perf_stats_begin(ZUVO_PERF_CPU_EXEC);
    EXPECT_EQ(early, 0u);
    zuvo_perf_stats_start();
    // A start of 0 means "not begun". Without that rule the end would record the whole clock value
    // as one huge duration.
    zuvo_perf_stats_end(ZUVO_PERF_CPU_EXEC, early);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_CPU_EXEC), 0u);

    // Identifiers outside the table, at either end, also yield 0, so a matching end has nothing to
    // record.
    EXPECT_EQ(zuvo_perf_stats_begin(ZUVO_PERF_STAT__MAX), 0u);
    EXPECT_EQ(zuvo_perf_stats_begin((ZuvoPerfStat)-1), 0u);
    uint64_t start = zuvo_perf_stats_begin(ZUVO_PERF_CPU_EXEC);
    EXPECT_NE(start, 0u);
    EXPECT_EQ(start % 1000, 0u);  // whole microseconds
    stop_and_capture();
    // Begun during the capture, ended after it: still recorded.
    zuvo_perf_stats_end(ZUVO_PERF_CPU_EXEC, start);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_CPU_EXEC), 1u);
    // Work calls test the flag.
    zuvo_perf_stats_add_work(ZUVO_PERF_CPU_EXEC, 5);
    EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_CPU_EXEC), 0u);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_STAT__MAX), 0u);
    EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_STAT__MAX), 0u);

    zuvo_perf_stats_start();
    // The count of 1 seen after the stop is gone: counters are cleared by the start, and not by
    // the stop, so that they can be read in between.
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_CPU_EXEC), 0u);
    zuvo_perf_stats_start();  // a start while capturing begins anew
    EXPECT_TRUE(perf_stats_enabled);
    stop_and_capture();
}

TEST(PerfStats, WorkAndMarks)
{
    zuvo_perf_stats_start();
    // add_work raises only the unit total, while record_work also counts an event and updates the
    // maximum. So the units are 10 + 7 + 3 = 20, the count is 2 and the maximum is 7, not 10.
    zuvo_perf_stats_add_work(ZUVO_PERF_FLATVIEW_SIZE, 10);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_SIZE, 7);
    zuvo_perf_stats_record_work(ZUVO_PERF_FLATVIEW_SIZE, 3);
    zuvo_perf_stats_add_work(ZUVO_PERF_STAT__MAX, 1);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_FLATVIEW_SIZE), 2u);
    EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_FLATVIEW_SIZE), 20u);
    EXPECT_EQ(perf_stats[ZUVO_PERF_FLATVIEW_SIZE].max_work_units, 7u);
    EXPECT_EQ(perf_stats[ZUVO_PERF_FLATVIEW_SIZE].total_ns, 0u);

    // A mark records the time since the previous mark of the same statistic, so the first has
    // nothing to measure. The second sees the sleep of 2000 microseconds, at least 2000000 ns.
    zuvo_perf_stats_mark(ZUVO_PERF_AUDIO_MIX_OUT_GAP);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_AUDIO_MIX_OUT_GAP), 0u);
    g_usleep(2000);
    zuvo_perf_stats_mark(ZUVO_PERF_AUDIO_MIX_OUT_GAP);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_AUDIO_MIX_OUT_GAP), 1u);
    EXPECT_GE(perf_stats[ZUVO_PERF_AUDIO_MIX_OUT_GAP].total_ns, 2000000u);
    stop_and_capture();

    // A new capture forgets the previous mark.
    zuvo_perf_stats_start();
    zuvo_perf_stats_mark(ZUVO_PERF_AUDIO_MIX_OUT_GAP);
    // Had the old mark survived, this one would have recorded the pause between the two captures
    // as a gap.
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_AUDIO_MIX_OUT_GAP), 0u);
    stop_and_capture();
}

TEST(PerfStats, PortTable)
{
    zuvo_perf_stats_start();
    uint64_t now = zuvo_perf_stats_begin(ZUVO_PERF_TCG_PIO_IN);
    // Subtracting from a real start value fakes a duration without sleeping. The access lasts at
    // least 3 ms, however soon the call is made.
    zuvo_perf_stats_pio_end(0x60, false, now - 3000000);
    zuvo_perf_stats_pio_end(0x60, true, now - 1000);
    zuvo_perf_stats_pio_end(0x60, false, 0);  // not begun: nothing
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_IN), 1u);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_OUT), 1u);
    int used = 0;
    for (const auto &s : perf_pio_stats) {
        if (s.key) {
            used++;
            // A key holds a used bit at the top, the port shifted left by one, and the direction
            // in the lowest bit. Port 0x60 thus gives 0x800000c0 and 0x800000c1. Thanks to the top
            // bit a used slot is never 0, even for port 0.
            EXPECT_EQ(s.key, 0x80000000u | (0x60u << 1) | (s.key & 1));
        }
    }
    EXPECT_EQ(used, 2);
    auto lines = stop_and_capture();
    auto pio = lines_with(lines, "pio_port=");
    ASSERT_EQ(pio.size(), 2u);
    // The slower input row comes before the output row. rfind with position 0 is a prefix test,
    // and it stops before the measured time, which varies from run to run.
    EXPECT_EQ(pio[0].rfind("OMBRIX-PERF pio_port=0x0060 dir=in count=1 total_us=", 0), 0u)
        << pio[0];
    EXPECT_NE(pio[0].find(" over_1ms=1"), std::string::npos) << pio[0];
    EXPECT_EQ(pio[1].rfind("OMBRIX-PERF pio_port=0x0060 dir=out count=1 total_us=", 0), 0u)
        << pio[1];
}

TEST(PerfStats, PortTableFullAndTopSixteen)
{
    zuvo_perf_stats_start();
    uint64_t now = zuvo_perf_stats_begin(ZUVO_PERF_TCG_PIO_IN);
    // 64 distinct ports fill the table; port p's one access lasted p ms.
    for (uint32_t p = 1; p <= 64; p++) {
        zuvo_perf_stats_pio_end(p, false, now - p * 1000000ull);
    }
    zuvo_perf_stats_pio_end(1000, false, now - 1000);   // the 65th: dropped
    zuvo_perf_stats_pio_end(1, false, now - 1000);      // known port: still recorded
    // The full table drops only the per-port row. The overall statistic still counts every access,
    // 64 + 1 + 1 = 66, while the slots add up to 65.
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_IN), 66u);
    uint64_t slots_total = 0;
    for (const auto &s : perf_pio_stats) {
        EXPECT_NE(s.key, 0x80000000u | (1000u << 1));
        slots_total += s.count;
    }
    EXPECT_EQ(slots_total, 65u);

    auto pio = lines_with(stop_and_capture(), "pio_port=");
    // The report prints only the 16 slowest ports, slowest first: 64 down to 49, or 0x0040 down to
    // 0x0031. Port 1 has two accesses but far too little time to appear.
    ASSERT_EQ(pio.size(), 16u);
    for (int i = 0; i < 16; i++) {
        char want[64];
        snprintf(want, sizeof(want), "OMBRIX-PERF pio_port=0x%04x dir=in count=1 ", 64 - i);
        EXPECT_EQ(pio[i].rfind(want, 0), 0u) << pio[i];
    }
}

TEST(PerfStats, CommandTable)
{
    zuvo_perf_stats_start();
    uint64_t now = zuvo_perf_stats_begin(ZUVO_PERF_VMVGA_COMMAND_DISPATCH);
    // Static storage, because the table keeps the caller's pointer, as the pointer comparison
    // below confirms. A name must therefore outlive its use in the report.
    static const char first[] = "SVGA_CMD_UPDATE";
    zuvo_perf_stats_command_end(1, nullptr, now);
    // The first non-null name for an id stays: the null before it leaves the entry open, and the
    // different name after it is ignored, though all three calls are counted.
    zuvo_perf_stats_command_end(1, first, now);
    zuvo_perf_stats_command_end(1, "SVGA_CMD_OTHER", now);
    // 4095 is the highest id accepted and 4096 is dropped, as is the call for id 7 with a start of
    // 0. That leaves two rows.
    zuvo_perf_stats_command_end(4095, nullptr, now - 20000000);
    zuvo_perf_stats_command_end(4096, "TOO_BIG", now);
    zuvo_perf_stats_command_end(7, "NOT_BEGUN", 0);
    EXPECT_EQ(perf_command_names[1], first);
    auto cmds = lines_with(stop_and_capture(), "command_id=");
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].rfind("OMBRIX-PERF command_id=1 command=SVGA_CMD_UPDATE count=3 total_us=",
                            0),
              0u)
        << cmds[0];
    // This row comes second despite its 20 ms, so commands are not ranked by time as ports are. An
    // id that never got a name prints UNKNOWN.
    EXPECT_EQ(cmds[1].rfind("OMBRIX-PERF command_id=4095 command=UNKNOWN count=1 total_us=", 0),
              0u)
        << cmds[1];
    // The 100 ms figure is left open, since a stalled machine could push the measured time past
    // that limit.
    EXPECT_NE(cmds[1].find(" over_1ms=1 over_10ms=1 over_100ms="), std::string::npos)
        << cmds[1];
}

// At namespace scope, so that lambdas without captures can count in them.
int hook_starts, hook_stops;

TEST(PerfStats, ReportLayoutAndHooks)
{
    hook_starts = hook_stops = 0;
    zuvo_perf_stats_set_vcpu_profile_hooks([] { hook_starts++; }, [] { hook_stops++; });
    // A stop without a capture prints nothing and calls no hook.
    EXPECT_TRUE(stop_and_capture().empty());
    EXPECT_EQ(hook_stops, 0);

    zuvo_perf_stats_start();
    EXPECT_EQ(hook_starts, 1);
    // Fixed values, so that the line is known to the digit.
    ZuvoPerfStatCounter *c = &perf_stats[ZUVO_PERF_TB_FLUSH];
    // The sum is 121500999 ns, and the report cuts it to whole microseconds: total_us=121500. Both
    // samples pass 1 ms and only the second passes 10 and 100 ms. The record_work call brings the
    // count to 3 without adding time.
    zuvo_perf_counter_record(c, 1500999);
    zuvo_perf_counter_record(c, 120000000);
    zuvo_perf_stats_record_work(ZUVO_PERF_TB_FLUSH, 42);
    auto lines = stop_and_capture();
    EXPECT_EQ(hook_stops, 1);
    EXPECT_FALSE(perf_stats_enabled);

    // One header, one line for each statistic, even those at zero, and one closing note. With no
    // port or command recorded, those tables print nothing.
    ASSERT_EQ(lines.size(), 1u + ZUVO_PERF_STAT__MAX + 1u);
    EXPECT_EQ(lines[0].rfind("OMBRIX-PERF capture_ms=", 0), 0u);
    // The header prefix is 23 characters long, so the search checks that nothing but digits
    // follows it.
    EXPECT_EQ(lines[0].find_first_not_of("0123456789", 23), std::string::npos) << lines[0];
    for (int i = 0; i < ZUVO_PERF_STAT__MAX; i++) {
        std::string want = std::string("OMBRIX-PERF stat=") + perf_stat_names[i];
        if (i == ZUVO_PERF_TB_FLUSH) {
            want += " count=3 work_units=42 max_work_units=42 total_us=121500 max_us=120000"
                    " over_1ms=2 over_10ms=1 over_100ms=1";
        } else {
            want += " count=0 work_units=0 max_work_units=0 total_us=0 max_us=0 over_1ms=0"
                    " over_10ms=0 over_100ms=0";
        }
        EXPECT_EQ(lines[1 + i], want);
    }
    EXPECT_EQ(lines.back(), "OMBRIX-PERF note=category_times_overlap_do_not_sum");
    // The values stay readable after the stop.
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TB_FLUSH), 3u);
    // The hooks are global state and would otherwise be called by later captures in this process.
    zuvo_perf_stats_set_vcpu_profile_hooks(nullptr, nullptr);
}

TEST(PerfStats, ConcurrentFeeders)
{
    zuvo_perf_stats_start();
    constexpr int kThreads = 4, kIters = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kIters; i++) {
                // Across the threads t * kIters + i takes each value from 0 to 19999 once. The
                // total must be 20000 * 19999 / 2 = 199990000 and the maximum 19999, so a single
                // lost update shows.
                zuvo_perf_counter_record(&perf_stats[ZUVO_PERF_CPU_EXEC],
                                         (uint64_t)(t * kIters + i));
                zuvo_perf_stats_record_work(ZUVO_PERF_TCG_TLB_FILL, 2);
                uint64_t s = zuvo_perf_stats_begin(ZUVO_PERF_TCG_PIO_OUT);
                // All threads compete for the same four ports, 0x3f8 to 0x3fb. Two threads
                // claiming separate slots for one port would make the used count exceed 4.
                zuvo_perf_stats_pio_end(0x3f8 + (i % 4), true, s);
                zuvo_perf_stats_command_end(i % 8, "CMD", s);
            }
        });
    }
    for (auto &th : threads) {
        // The counters are read only after every thread has been joined, so the values are final
        // and the checks can be exact.
        th.join();
    }
    const ZuvoPerfStatCounter &c = perf_stats[ZUVO_PERF_CPU_EXEC];
    const uint64_t n = kThreads * kIters;
    EXPECT_EQ(c.count, n);
    EXPECT_EQ(c.total_ns, n * (n - 1) / 2);
    EXPECT_EQ(c.max_ns, n - 1);
    EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_TCG_TLB_FILL), 2 * n);
    EXPECT_EQ(zuvo_perf_stats_get_count(ZUVO_PERF_TCG_PIO_OUT), n);
    uint64_t slots = 0, used = 0;
    for (const auto &s : perf_pio_stats) {
        slots += s.count;
        used += s.key != 0;
    }
    EXPECT_EQ(slots, n);
    EXPECT_EQ(used, 4u);
    uint64_t cmds = 0;
    for (int i = 0; i < 8; i++) {
        cmds += perf_command_stats[i].count;
    }
    // Each id from 0 to 7 gets 625 calls per thread, 2500 in all, and the eight together make up
    // the 20000.
    EXPECT_EQ(cmds, n);
    stop_and_capture();
}

}  // namespace
