// The profiler's pieces without a vCPU: the timeline's booking, the report
// of made-up samples, the program's symbol table against readelf, host
// addresses against addr2line, and files that are stripped, truncated or
// odd.
#include "util/osdep.h"
#include "ui/vcpu-profile.h"
#include "ui/vcpu-profile-peers.h"
#include "exec/cpu-common.h"
#include "hw/core/cpu.h"
#include "util/perf-stat.h"
#include "test-util.h"

#include <elf.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>

namespace
{

// The report's lines for ST (standard error while it runs).
std::string report_of(VcpuProfState *st)
{
    testing::internal::CaptureStderr();
    vcpu_profile_report(st);
    return testing::internal::GetCapturedStderr();
}

// Counts N events of STAT (a capture runs).
void bump(ZuvoPerfStat stat, int n, uint64_t work = 0)
{
    for (int i = 0; i < n; i++) {
        zuvo_perf_stats_record_work(stat, i == 0 ? work : 0);
    }
}

struct Capture {
    Capture()
    {
        zuvo_perf_stats_set_vcpu_profile_hooks(nullptr, nullptr);
        zuvo_perf_stats_start();
    }
    ~Capture()
    {
        testing::internal::CaptureStderr();
        zuvo_perf_stats_stop();
        testing::internal::GetCapturedStderr();
    }
};

// Each step books the increase since the previous step to the second of
// that previous step; seconds beyond 599 are 599; a forced step books even
// within the same second.
TEST(VcpuProfileTimeline, BooksEachIncreaseToTheSecondOfThePreviousStep)
{
    Capture capture;
    auto st = std::make_unique<VcpuProfState>();
    struct Step {
        uint32_t sec;
        bool force;
        int tb_gen; // events before the step
        int pio_out;
        uint64_t work;
    };
    const Step steps[] = {
        {0, false, 0, 0, 0},   // starts the timeline
        {0, false, 3, 0, 0},   // same second: nothing booked yet
        {2, false, 0, 1, 40},  // books 3 gen, 1 out, 40 work to second 0
        {700, false, 5, 0, 0}, // books 5 to second 2; now at 599
        {800, false, 7, 0, 0}, // still 599: nothing
        {900, true, 0, 2, 9},  // forced: books 7 gen, 2 out, 9 work to 599
    };
    for (const Step &s : steps) {
        bump(ZUVO_PERF_TCG_TB_GEN_CODE, s.tb_gen);
        bump(ZUVO_PERF_TCG_PIO_OUT, s.pio_out);
        if (s.work) {
            zuvo_perf_stats_add_work(ZUVO_PERF_TCG_TB_EXEC_LOOPS, s.work);
        }
        vcpu_profile_tcg_snapshot(st.get(), s.sec, s.force);
    }
    EXPECT_EQ(st->tcg_last_sec, 599u);
    std::string report = report_of(st.get());
    std::vector<std::string> secs = prof_lines(report, "OMBRIX-PROF-TCG-SEC");
    std::vector<std::string> want = {
        "OMBRIX-PROF-TCG-SEC sec=0 tb_gen=3 tb_exec_loops=0 tb_exec_work=40 cpu_exception=0 "
        "cpu_interrupt=0 tlb_fill=0 mmio_bzl_wait=0 pio_in=0 pio_out=1",
        "OMBRIX-PROF-TCG-SEC sec=2 tb_gen=5 tb_exec_loops=0 tb_exec_work=0 cpu_exception=0 "
        "cpu_interrupt=0 tlb_fill=0 mmio_bzl_wait=0 pio_in=0 pio_out=0",
        "OMBRIX-PROF-TCG-SEC sec=599 tb_gen=7 tb_exec_loops=0 tb_exec_work=9 cpu_exception=0 "
        "cpu_interrupt=0 tlb_fill=0 mmio_bzl_wait=0 pio_in=0 pio_out=2",
    };
    EXPECT_EQ(secs, want) << report;
}

std::atomic<int> spinning{0};

void *spin_until_told(void *)
{
    while (spinning.load()) {
    }
    return nullptr;
}

// Each way the start can fail prints its one status line and leaves the
// profiler off (the stop then prints nothing); a thread the layer started
// is sampled, and the stop prints the report.
TEST(VcpuProfileStart, StatusLinesOfEachOutcome)
{
    const bool saved_tcg = tcg_allowed;
    auto start_line = [] {
        testing::internal::CaptureStderr();
        vcpu_profile_start();
        return testing::internal::GetCapturedStderr();
    };
    auto stop_text = [] {
        testing::internal::CaptureStderr();
        vcpu_profile_stop();
        return testing::internal::GetCapturedStderr();
    };
    tcg_allowed = false;
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=0 reason=not_tcg\n");
    EXPECT_EQ(stop_text(), "");
    tcg_allowed = true;
    ASSERT_EQ(ZTAILQ_FIRST(&cpus_queue), nullptr) << "this program has no vCPU";
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=0 reason=no_vcpu_thread\n");

    auto cpu = std::make_unique<CPUState>();
    ZTAILQ_INSERT_TAIL(&cpus_queue, cpu.get(), node);
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=0 reason=no_vcpu_thread\n");
    ZuvoThread thread;
    cpu->thread = &thread;
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=0 reason=no_thread_id\n");
    // An id no thread of the layer has (the kernel's ids stay below 2^22).
    cpu->thread_id = 0x7ffffff0;
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=0 reason=open_thread_failed winerr=87\n");
    EXPECT_EQ(stop_text(), "");

    spinning = 1;
    zuvo_thread_create(&thread, "spinner", spin_until_told, nullptr, ZUVO_THREAD_JOINABLE);
    EXPECT_EQ(start_line(), "OMBRIX-PROF-STATUS available=1 sampler=windows_x64_tcg\n");
    EXPECT_EQ(start_line(), "") << "a run is active";
    g_usleep(300 * 1000);
    std::string report = stop_text();
    EXPECT_EQ(stop_text(), "") << "the run is over";
    spinning = 0;
    zuvo_thread_join(&thread);
    ZTAILQ_REMOVE(&cpus_queue, cpu.get(), node);
    tcg_allowed = saved_tcg;

    std::vector<std::string> meta = prof_lines(report, "OMBRIX-PROF-META");
    ASSERT_EQ(meta.size(), 1u) << report;
    int samples = atoi(prof_field(meta[0], "samples").c_str());
    EXPECT_GT(samples, 50) << meta[0];
    EXPECT_EQ(prof_field(meta[0], "jit"), "0(0.0%)");
    // The loop is the spinner's own code, or (where a sanitizer's run time
    // does its loads) that library's code called from the loop, found on
    // the stack.
    bool named = false;
    for (const std::string &l : prof_lines(report, "OMBRIX-PROF-TOP")) {
        named |= prof_field(l, "sym").find("spin_until_told") != std::string::npos &&
                 atoi(prof_field(l, "samples").c_str()) > samples / 4;
    }
    for (const std::string &l : prof_lines(report, "OMBRIX-PROF-OS-CALLER")) {
        named |= prof_field(l, "call").find("<-_ZN12_GLOBAL__N_115spin_until_told") !=
                     std::string::npos &&
                 atoi(prof_field(l, "samples").c_str()) > samples / 4;
    }
    EXPECT_TRUE(named) << report;
    EXPECT_EQ(vcpu_prof.samples, nullptr) << "freed";
    EXPECT_FALSE(vcpu_prof.active);
}

// The program's own symbol table, as the report builds it.
void load_self(PeSymTable *t, const std::string &path)
{
    auto base = (uint64_t)(uintptr_t)GetModuleHandleA(nullptr);
    auto anchor = (uint64_t)(uintptr_t)&vcpu_profile_symbol_anchor;
    pe_sym_table_load(t, path.c_str(), base, anchor - base);
}

TEST(VcpuProfileReport, WithoutSamplesPrintsTheShortMetaLine)
{
    auto st = std::make_unique<VcpuProfState>();
    st->start_us = 1000;
    st->stop_us = 2501000;
    st->sample_cap_hit = true;
    st->timeline_cap_hit = true;
    PeSymTable t;
    load_self(&t, prof_self_path());
    std::string report = report_of(st.get());
    char want[512];
    snprintf(want, sizeof(want),
             "OMBRIX-PROF-META samples=0 duration_ms=2500 sample_cap=131072 sample_cap_hit=1 "
             "timeline_cap_secs=600 timeline_cap_hit=1 sampled_sec_max=none pe_syms=%zu "
             "self_check=ADJ dbghelp=1\n",
             t.count);
    EXPECT_EQ(report, want);
    EXPECT_GT(t.count, 1000u);
    pe_sym_table_free(&t);
}

uintptr_t libc_entry(void (*fn)(void))
{
    volatile auto f = fn;
    return (uintptr_t)f;
}

uint64_t getpid_address()
{
    return libc_entry(reinterpret_cast<void (*)(void)>(&getpid));
}
uint64_t abort_address()
{
    return libc_entry(reinterpret_cast<void (*)(void)>(&abort));
}

VcpuProfSample jit(uint16_t sec, uint32_t frame, uint8_t cpl, uint32_t pc)
{
    return VcpuProfSample{0x1234, 0, pc, frame, sec, 1, 0, cpl, 0};
}

VcpuProfSample host(uint16_t sec, uint32_t frame, uint64_t rip, uint64_t caller = 0,
                    bool caller_in_jit = false)
{
    return VcpuProfSample{rip, caller, 0, frame, sec, 0, (uint8_t)caller_in_jit, 3, 0};
}

std::string resolved(uint64_t rip, bool want_mod)
{
    PeSymTable t;
    load_self(&t, prof_self_path());
    VcpuDbgHelp d;
    vcpu_dbghelp_init(&d);
    ResolvedSym r;
    resolve_host_rip(&t, &d, rip, &r);
    vcpu_dbghelp_fini(&d);
    pe_sym_table_free(&t);
    return want_mod ? r.mod : r.sym;
}

// Made-up samples over five seconds: frame counts giving a high second
// (df 10), one of exactly 4 frames (neither phase) and two low ones; the
// three kinds of callers of a library; ties in every list.
TEST(VcpuProfileReport, PhasesSortOrdersAndCallerTexts)
{
    const uint64_t exe = (uint64_t)(uintptr_t)&vcpu_profile_report + 16;
    const uint64_t lib = getpid_address() + 2;
    const uint64_t other_lib = abort_address() + 1;
    std::vector<VcpuProfSample> samples = {
        // Second 0: frames 100..110, df 10: high.
        jit(0, 100, 0, 0x1003),
        jit(0, 104, 0, 0x1008),
        jit(0, 105, 0, 0x1000),
        jit(0, 106, 3, 0x2000),
        jit(0, 108, 3, 0x200f),
        host(0, 110, exe),
        host(0, 110, exe),
        // Second 1: up to 114, df 4: neither.
        host(1, 114, lib, 0x5555, true),
        host(1, 114, lib, 0x5555, true),
        // Second 2: up to 115, df 1: low.  CPL3 comes first: it keeps the
        // first place of the second on equal counts.
        jit(2, 115, 3, 0x3000),
        jit(2, 115, 3, 0x3004),
        jit(2, 115, 0, 0x100f),
        jit(2, 115, 0, 0x1001),
        host(2, 115, lib, exe),
        host(2, 115, lib, other_lib),
        // Second 4 (none in 3): no new frame, df 0: low.
        host(4, 115, exe),
    };
    auto st = std::make_unique<VcpuProfState>();
    st->samples = samples.data();
    st->sample_count = (uint32_t)samples.size();
    st->start_us = 0;
    st->stop_us = 5000000;
    std::string report = report_of(st.get());
    st->samples = nullptr;

    std::vector<std::string> meta = prof_lines(report, "OMBRIX-PROF-META");
    ASSERT_EQ(meta.size(), 1u) << report;
    EXPECT_EQ(prof_field(meta[0], "samples"), "16");
    EXPECT_EQ(prof_field(meta[0], "jit"), "9(56.2%)");
    EXPECT_EQ(prof_field(meta[0], "jit_cpl0"), "5(31.2%)");
    EXPECT_EQ(prof_field(meta[0], "jit_cpl3"), "4(25.0%)");
    EXPECT_EQ(prof_field(meta[0], "zuvo_c"), "3(18.8%)");
    EXPECT_EQ(prof_field(meta[0], "os_dll"), "4(25.0%)");
    EXPECT_EQ(prof_field(meta[0], "host_pe"), "3");
    EXPECT_EQ(prof_field(meta[0], "host_dbghelp"), "4");
    EXPECT_EQ(prof_field(meta[0], "sampled_sec_max"), "4");

    std::vector<std::string> secs = prof_lines(report, "OMBRIX-PROF-SEC");
    ASSERT_EQ(secs.size(), 4u) << report;
    const char *want_df[][2] = {{"0", "10"}, {"1", "4"}, {"2", "1"}, {"4", "0"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(prof_field(secs[i], "sec"), want_df[i][0]) << secs[i];
        EXPECT_EQ(prof_field(secs[i], "df"), want_df[i][1]) << secs[i];
    }
    EXPECT_EQ(prof_field(secs[2], "top1"), "[TCG_JIT_CPL3](33.3%)") << secs[2];
    EXPECT_EQ(prof_field(secs[2], "top2"), "[TCG_JIT_CPL0](33.3%)") << secs[2];
    EXPECT_EQ(prof_field(secs[3], "top2"), "none(0.0%)") << secs[3];

    std::vector<std::string> phases = prof_lines(report, "OMBRIX-PROF-PHASE");
    ASSERT_EQ(phases.size(), 2u) << report;
    EXPECT_EQ(phases[0], "OMBRIX-PROF-PHASE phase=high_fps secs=1 frames=10 samples=7 jit=71.4% "
                         "cpl0=42.9% zuvo_c=28.6% os=0.0%");
    EXPECT_EQ(phases[1], "OMBRIX-PROF-PHASE phase=low_fps secs=2 frames=1 samples=7 jit=57.1% "
                         "cpl0=28.6% zuvo_c=14.3% os=28.6%");

    // Equal counts: the symbol in ascending order.
    std::vector<std::string> top = prof_lines(report, "OMBRIX-PROF-TOP");
    const std::string exe_sym = resolved(exe, false), lib_sym = resolved(lib, false);
    const std::string lib_mod = resolved(lib, true);
    ASSERT_EQ(top.size(), 4u) << report;
    // The library symbol (4) ties [TCG_JIT_CPL3] (4): "[" sorts before
    // letters and "_".
    std::vector<std::pair<std::string, std::string>> want_top = {
        {"[TCG_JIT_CPL0]", "5"}, {"[TCG_JIT_CPL3]", "4"}, {lib_sym, "4"}, {exe_sym, "3"}};
    for (size_t i = 0; i < top.size(); i++) {
        EXPECT_EQ(prof_field(top[i], "rank"), std::to_string(i + 1));
        EXPECT_EQ(prof_field(top[i], "sym"), want_top[i].first) << top[i];
        EXPECT_EQ(prof_field(top[i], "samples"), want_top[i].second) << top[i];
    }
    EXPECT_EQ(prof_field(top[0], "mod"), "tcg-jit");
    EXPECT_EQ(prof_field(top[0], "rva"), "0x0");

    // The three kinds of callers; counts descending, then the text.
    const std::string other_mod = resolved(other_lib, true);
    const std::string other_sym = resolved(other_lib, false);
    std::vector<std::string> callers = prof_lines(report, "OMBRIX-PROF-OS-CALLER");
    std::vector<std::string> want_calls = {
        lib_mod + "!" + lib_sym + "<-TCG_JIT", lib_mod + "!" + lib_sym + "<-" + exe_sym,
        lib_mod + "!" + lib_sym + "<-" + other_mod + "!" + other_sym};
    std::sort(want_calls.begin() + 1, want_calls.end());
    ASSERT_EQ(callers.size(), 3u) << report;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(prof_field(callers[i], "call"), want_calls[i]) << callers[i];
    }
    EXPECT_EQ(prof_field(callers[0], "samples"), "2");
    EXPECT_EQ(prof_field(callers[0], "os_pct"), "50.00%");
    EXPECT_EQ(prof_field(callers[0], "pct"), "12.50%");

    // Guest pcs rounded to 16 per level; equal counts by pc.
    std::vector<std::string> jits = prof_lines(report, "OMBRIX-PROF-JIT");
    std::vector<std::string> want_jit = {
        "OMBRIX-PROF-JIT phase=all rank=1 samples=5 pct_jit=55.56% pct_all=31.25% cpl=0 "
        "guest_pc=0x00001000",
        "OMBRIX-PROF-JIT phase=all rank=2 samples=2 pct_jit=22.22% pct_all=12.50% cpl=3 "
        "guest_pc=0x00002000",
        "OMBRIX-PROF-JIT phase=all rank=3 samples=2 pct_jit=22.22% pct_all=12.50% cpl=3 "
        "guest_pc=0x00003000",
        "OMBRIX-PROF-JIT phase=low_fps rank=1 samples=2 pct_jit=50.00% pct_all=28.57% cpl=0 "
        "guest_pc=0x00001000",
        "OMBRIX-PROF-JIT phase=low_fps rank=2 samples=2 pct_jit=50.00% pct_all=28.57% cpl=3 "
        "guest_pc=0x00003000",
    };
    EXPECT_EQ(jits, want_jit) << report;
}

// readelf's function symbols in executable sections, as the table keeps
// them: sorted by address then name, the first of each address.
std::map<uint64_t, std::string> readelf_functions(const std::string &path)
{
    std::set<unsigned> exec_sections;
    {
        std::istringstream in(prof_peer_output({"readelf", "-SW", path}));
        std::string line;
        while (std::getline(in, line)) {
            size_t open = line.find('['), close = line.find(']');
            if (open == std::string::npos || close == std::string::npos || close < open) {
                continue;
            }
            unsigned idx = (unsigned)strtoul(line.c_str() + open + 1, nullptr, 10);
            std::istringstream f(line.substr(close + 1));
            std::vector<std::string> cols;
            std::string c;
            while (f >> c) {
                cols.push_back(c);
            }
            // Name Type Address Off Size ES Flg Lk Inf Al
            if (cols.size() >= 10 && cols[6].find('X') != std::string::npos &&
                cols[6].find('A') != std::string::npos) {
                exec_sections.insert(idx);
            }
        }
    }
    std::vector<std::pair<uint64_t, std::string>> all;
    std::istringstream in(prof_peer_output({"readelf", "-sW", path}));
    std::string line;
    bool in_symtab = false;
    while (std::getline(in, line)) {
        if (line.rfind("Symbol table '", 0) == 0) {
            in_symtab = line.find("'.symtab'") != std::string::npos;
            continue;
        }
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!in_symtab || !(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) {
            continue;
        }
        if (type != "FUNC" || !isdigit((unsigned char)ndx[0]) ||
            !exec_sections.count((unsigned)atoi(ndx.c_str())) || name[0] == '.' ||
            name.rfind("__imp_", 0) == 0) {
            continue;
        }
        all.emplace_back(strtoull(value.c_str(), nullptr, 16), name);
    }
    std::sort(all.begin(), all.end());
    std::map<uint64_t, std::string> first;
    for (auto &[addr, name] : all) {
        first.emplace(addr, name);
    }
    return first;
}

TEST(VcpuProfileSymbols, TableHoldsTheFunctionsReadelfListsAndNamesAsAddr2lineDoes)
{
    const std::string self = prof_self_path();
    PeSymTable t;
    load_self(&t, self);
    EXPECT_STREQ(t.self_check, "ADJ");
    const uint64_t link_base = prof_link_base(self);
    std::map<uint64_t, std::string> want = readelf_functions(self);
    ASSERT_GT(want.size(), 1000u);
    EXPECT_EQ(t.count, want.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < t.count; i++) {
        auto it = want.find(t.entries[i].rva + link_base);
        if (it == want.end() || it->second != t.entries[i].name) {
            if (mismatches++ < 5) {
                ADD_FAILURE() << "entry " << t.entries[i].name << " at rva 0x" << std::hex
                              << t.entries[i].rva;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);

    // Addresses inside functions of this program, named as addr2line names
    // them (the outermost function where code was inlined).
    VcpuDbgHelp d;
    vcpu_dbghelp_init(&d);
    ASSERT_TRUE(d.ready);
    const uint64_t base = (uint64_t)(uintptr_t)GetModuleHandleA(nullptr);
    std::vector<uint64_t> rips = {
        (uint64_t)(uintptr_t)&vcpu_profile_report + 40,
        (uint64_t)(uintptr_t)&pe_sym_table_load + 8,
        (uint64_t)(uintptr_t)&resolve_host_rip + 30,
        (uint64_t)(uintptr_t)&vcpu_profile_tcg_snapshot + 4,
        (uint64_t)(uintptr_t)&zuvo_perf_stats_start + 12,
    };
    std::vector<uint64_t> file_addrs;
    std::vector<std::string> names;
    for (uint64_t rip : rips) {
        ResolvedSym r;
        resolve_host_rip(&t, &d, rip, &r);
        EXPECT_EQ(r.resolution_kind, RESOLVED_PE_SYMBOL);
        EXPECT_TRUE(r.is_exe);
        EXPECT_EQ(std::string(r.mod), prof_base_name(self));
        EXPECT_LE(r.rva, rip - base);
        names.push_back(r.sym);
        file_addrs.push_back(rip - base + link_base);
    }
    EXPECT_EQ(prof_addr2line(self, file_addrs), names);

    vcpu_dbghelp_fini(&d);
    pe_sym_table_free(&t);
}

// An address more than 0x10000 bytes past its nearest symbol is not that
// symbol's: the debug-help look-up, and without it module and offset.
TEST(VcpuProfileSymbols, FarFromEverySymbolFallsBackToModuleAndOffset)
{
    const std::string self = prof_self_path();
    const uint64_t base = (uint64_t)(uintptr_t)GetModuleHandleA(nullptr);
    const uint64_t fn_rva = (uint64_t)(uintptr_t)&vcpu_profile_report - base;
    PeSymEntry one[] = {{fn_rva, "only_symbol"}};
    PeSymTable t;
    load_self(&t, self);
    PeSymEntry *entries = t.entries;
    size_t count = t.count;
    t.entries = one;
    t.count = 1;
    ResolvedSym r;
    resolve_host_rip(&t, nullptr, base + fn_rva + 0x10000, &r);
    EXPECT_EQ(r.resolution_kind, RESOLVED_PE_SYMBOL);
    EXPECT_STREQ(r.sym, "only_symbol");
    EXPECT_EQ(r.rva, fn_rva);
    resolve_host_rip(&t, nullptr, base + fn_rva + 0x10001 + 7, &r);
    EXPECT_EQ(r.resolution_kind, RESOLVED_MODULE_OFFSET);
    char want[128];
    snprintf(want, sizeof(want), "%s+0x%llx", prof_base_name(self).c_str(),
             (unsigned long long)((fn_rva + 0x10008) & ~63ull));
    EXPECT_STREQ(r.sym, want);
    EXPECT_EQ(r.rva, (fn_rva + 0x10008) & ~63ull);
    // A "MISS" table is not trusted at all.
    t.self_check = "MISS";
    resolve_host_rip(&t, nullptr, base + fn_rva + 4, &r);
    EXPECT_EQ(r.resolution_kind, RESOLVED_MODULE_OFFSET);
    t.entries = entries;
    t.count = count;
    pe_sym_table_free(&t);
}

// Deep inside a library function the debug-help name carries the distance
// rounded down to 256 bytes.
TEST(VcpuProfileSymbols, FarIntoALibraryFunctionTheDistanceIsRounded)
{
    VcpuDbgHelp d;
    vcpu_dbghelp_init(&d);
    ASSERT_TRUE(d.ready);
    // A C library function no sanitizer stands in for.
    const uint64_t fn = libc_entry(reinterpret_cast<void (*)(void)>(&gnu_get_libc_version));
    alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 256] = {};
    auto *info = reinterpret_cast<SYMBOL_INFO *>(buf);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 256;
    // The first address past 511 bytes into whichever symbol holds it.
    uint64_t rip = 0;
    ULONGLONG disp = 0;
    for (uint64_t a = fn; a < fn + 0x20000 && !rip; a += 0x40) {
        if (d.SymFromAddr(GetCurrentProcess(), a, &disp, info) && disp > 0x2ff) {
            rip = a;
        }
    }
    ASSERT_NE(rip, 0u) << "no long function after gnu_get_libc_version";
    std::string name = info->Name;
    ResolvedSym r;
    resolve_host_rip(nullptr, &d, rip, &r);
    EXPECT_EQ(r.resolution_kind, RESOLVED_DBGHELP);
    char want[128];
    snprintf(want, sizeof(want), "%.72s+0x%llx", name.c_str(),
             (unsigned long long)(disp & ~255ull));
    EXPECT_STREQ(r.sym, want);
    HMODULE libc = GetModuleHandleA("libc.so.6");
    EXPECT_EQ(r.rva, info->Address - (uint64_t)(uintptr_t)libc + (disp & ~255ull));
    EXPECT_STREQ(r.mod, "libc.so.6");
    EXPECT_TRUE(r.is_os);
    EXPECT_FALSE(r.is_exe);
    // Within 511 bytes: the plain name at the symbol's own offset.
    resolve_host_rip(nullptr, &d, info->Address + 0x1ff, &r);
    EXPECT_STREQ(r.sym, name.c_str());
    EXPECT_EQ(r.rva, info->Address - (uint64_t)(uintptr_t)libc);
    vcpu_dbghelp_fini(&d);
}

// Copies of this program's file, made unusable in different ways.
TEST(VcpuProfileSymbols, StrippedTruncatedAndOddFiles)
{
    const std::string self = prof_self_path();
    const std::string dir = zuvo_test_tmpdir();
    std::ifstream in(self, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1u << 20);
    auto write = [&](const std::string &name, const std::string &data) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
        return path;
    };
    auto header = [&](std::string data, auto edit) {
        Elf64_Ehdr eh;
        memcpy(&eh, data.data(), sizeof(eh));
        edit(&eh);
        memcpy(data.data(), &eh, sizeof(eh));
        return data;
    };
    std::string stripped = dir + "/stripped";
    prof_peer_output({"objcopy", "--strip-all", self, stripped});
    struct Case {
        const char *what;
        std::string path;
        const char *check;
    } cases[] = {
        {"stripped", stripped, "NO_COFF"},
        {"first 64 KiB", write("head", bytes.substr(0, 64 << 10)), "NONE"},
        {"first half", write("half", bytes.substr(0, bytes.size() / 2)), "NONE"},
        {"all but the last byte", write("short", bytes.substr(0, bytes.size() - 1)), "NONE"},
        {"section table past the end",
         write("shoff", header(bytes, [](Elf64_Ehdr *e) { e->e_shoff = ~0ull - 100; })), "NONE"},
        {"section entries of another size",
         write("shentsize", header(bytes, [](Elf64_Ehdr *e) { e->e_shentsize = 40; })), "NONE"},
        {"a 32-bit class",
         write("class", header(bytes, [](Elf64_Ehdr *e) { e->e_ident[EI_CLASS] = ELFCLASS32; })),
         "NONE"},
        {"tiny", write("tiny", bytes.substr(0, 100)), "NONE"},
        {"missing", dir + "/no-such-file", "NONE"},
    };
    for (const Case &c : cases) {
        PeSymTable t;
        load_self(&t, c.path);
        EXPECT_STREQ(t.self_check, c.check) << c.what;
        EXPECT_EQ(t.count, 0u) << c.what;
        pe_sym_table_free(&t);
        unlink(c.path.c_str());
    }
}

} // namespace
