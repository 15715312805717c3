// The JIT accelerator on the engine's test guest: its options, the thread
// mode chosen at machine init, multi-threaded vCPU threads by name and
// flags, interrupts, reset and the debugger's breakpoints and watchpoints.
#include "jit-fixture.h"
#include "accel/tcg/icount.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-neg.h"
#include "util/log.h"
#include "accel/tcg/cputlb-internal.h"
#include "zapi/zapi-commands-accelerator.h"
#include "zapi/zapi-commands-machine.h"
#include "tcg/region.h"
#include "exec/translation-block.h"

#include <map>

namespace
{

TEST_F(JitTest, PropertyErrorsKeepTheOldValue)
{
    Object *obj = OBJECT(accel);
    const struct {
        const char *value;
        int icount;
        const char *error;
        const char *after;
    } rows[] = {
        {"single", 0, nullptr, "single"},
        {"multi", 0, nullptr, "multi"},
        {"bogus", 0, "Invalid 'thread' setting bogus", "multi"},
        {"single", 0, nullptr, "single"},
        {"multi", 1, "No MTTCG when icount is enabled", "single"},
        {"", 0, "Invalid 'thread' setting ", "single"},
    };
    for (const auto &r : rows) {
        use_icount = r.icount;
        Error *err = nullptr;
        EXPECT_EQ(object_property_set_str(obj, "thread", r.value, &err), r.error == nullptr);
        if (r.error) {
            ASSERT_NE(err, nullptr) << r.value;
            EXPECT_STREQ(error_get_pretty(err), r.error);
            error_free(err);
        }
        char *now = object_property_get_str(obj, "thread", &error_abort);
        EXPECT_STREQ(now, r.after) << r.value;
        g_free(now);
    }
    use_icount = 0;
}

TEST_F(JitTest, OtherOptionsAndTheirDescriptions)
{
    Object *obj = OBJECT(accel);
    EXPECT_EQ(object_property_get_uint(obj, "tb-size", &error_abort), 0u);
    object_property_set_uint(obj, "tb-size", 64, &error_abort);
    EXPECT_EQ(object_property_get_uint(obj, "tb-size", &error_abort), 64u);
    EXPECT_FALSE(object_property_get_bool(obj, "split-wx", &error_abort));
    object_property_set_bool(obj, "split-wx", true, &error_abort);
    EXPECT_TRUE(object_property_get_bool(obj, "split-wx", &error_abort));
    object_property_set_bool(obj, "one-insn-per-tb", true, &error_abort);
    EXPECT_TRUE(one_insn_per_tb) << "the compile flags read the global";
    object_property_set_bool(obj, "one-insn-per-tb", false, &error_abort);
    EXPECT_FALSE(one_insn_per_tb);

    ObjectClass *oc = object_get_class(obj);
    const struct {
        const char *name, *description;
    } rows[] = {
        {"tb-size", "TCG translation block cache size"},
        {"split-wx", "Map jit pages into separate RW and RX regions"},
        {"one-insn-per-tb", "Only put one guest insn in each translation block"},
    };
    for (const auto &r : rows) {
        ObjectProperty *prop = object_class_property_find(oc, r.name);
        ASSERT_NE(prop, nullptr) << r.name;
        EXPECT_STREQ(prop->description, r.description);
    }
}

TEST_F(JitTest, AutoReadsSingleUntilMachineInitChoseMulti)
{
    char *before = object_property_get_str(OBJECT(accel), "thread", &error_abort);
    EXPECT_STREQ(before, "single");
    g_free(before);
    attach(4);
    char *after = object_property_get_str(OBJECT(accel), "thread", &error_abort);
    EXPECT_STREQ(after, "multi");
    g_free(after);
    EXPECT_TRUE(zuvo_tcg_mttcg_enabled());
    EXPECT_TRUE(tcg_allowed);
    EXPECT_EQ(accel->gdbstub.sstep_flags, 7u);
}

TEST_F(JitTest, AGuestWithoutMultiThreadingSupportGetsOneThread)
{
    target.cpu_type = "i386-cpu";
    attach(4);
    EXPECT_FALSE(zuvo_tcg_mttcg_enabled());
    char *mode = object_property_get_str(OBJECT(accel), "thread", &error_abort);
    EXPECT_STREQ(mode, "single");
    g_free(mode);
}

TEST_F(JitTest, OneVcpuRunsOnCpu0TcgWithoutMultiThreadedBlocks)
{
    attach(1);
    load_loop();
    TestCPU *cpu = add_vcpu();
    CPUState *cs = test_cs(cpu);
    EXPECT_EQ(cs->cpu_index, 0);
    EXPECT_EQ(thread_names().count("CPU 0/TCG"), 1u);
    EXPECT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, 0u);
    EXPECT_TRUE(cs->tlb_initialized);
    EXPECT_NE(cs->tb_jmp_cache, nullptr);
    EXPECT_NE(cs->thread_id, 0u);
    start_machine();
    EXPECT_TRUE(all_progress(1000));
}

TEST_F(JitTest, FourMultiThreadedVcpusAllProgressOnTheirOwnThreads)
{
    attach(4);
    load_loop();
    for (int i = 0; i < 4; i++) {
        add_vcpu();
    }
    std::multiset<std::string> names = thread_names();
    std::set<uint32_t> tids;
    for (int i = 0; i < 4; i++) {
        CPUState *cs = test_cs(vcpus[i]);
        EXPECT_EQ(names.count("CPU " + std::to_string(cs->cpu_index) + "/TCG"), 1u) << i;
        EXPECT_NE(tcg_cflags(cs) & CF_MULTI_THREADED, 0u) << i;
        tids.insert(cs->thread_id);
    }
    EXPECT_EQ(tids.size(), 4u);
    start_machine();
    EXPECT_TRUE(all_progress(1000));
    // An interrupt raised from the main loop reaches the running vCPU.
    cpu_interrupt(test_cs(vcpus[2]), 0x2);
    EXPECT_NE(zatomic_read(&test_cs(vcpus[2])->interrupt_request) & 0x2, 0u);
    // Raised on the vCPU's own thread, it stops the block sequence at the
    // next block start instead of kicking.
    struct Seen {
        uint16_t high = 0;
        bool self = false;
    } seen;
    run_on_cpu(
        test_cs(vcpus[1]),
        [](CPUState *cpu, run_on_cpu_data d) {
            auto *p = static_cast<Seen *>(d.host_ptr);
            zatomic_set(&cpu_neg(cpu)->icount_decr.u16.high, uint16_t(0));
            cpu_interrupt(cpu, 0x4);
            p->self = zuvo_cpu_is_self(cpu);
            p->high = zatomic_read(&cpu_neg(cpu)->icount_decr.u16.high);
        },
        RUN_ON_CPU_HOST_PTR(&seen));
    EXPECT_TRUE(seen.self);
    EXPECT_EQ(seen.high, 0xffffu);
}

TEST_F(JitTest, DebuggerWatchpointKindsAndTheirFlags)
{
    attach(2);
    load_loop();
    add_vcpu();
    add_vcpu();
    const AccelOpsClass *ops = cpus_get_accel();
    CPUState *cs = test_cs(vcpus[0]);
    const struct {
        int type;
        int flags;
    } rows[] = {{2, BP_GDB | BP_MEM_WRITE}, {3, BP_GDB | BP_MEM_READ}, {4, BP_GDB | BP_MEM_ACCESS}};
    for (const auto &r : rows) {
        ASSERT_EQ(ops->insert_gdbstub_breakpoint(cs, r.type, 0x3000, 4), 0) << r.type;
        for (TestCPU *c : vcpus) {
            CPUWatchpoint *wp = ZTAILQ_FIRST(&test_cs(c)->watchpoints);
            ASSERT_NE(wp, nullptr);
            EXPECT_EQ(wp->flags, r.flags) << r.type;
            EXPECT_EQ(wp->vaddr, 0x3000u);
            EXPECT_EQ(wp->len, 4u);
        }
        EXPECT_EQ(ops->remove_gdbstub_breakpoint(cs, r.type, 0x3000, 4), 0) << r.type;
        EXPECT_TRUE(ZTAILQ_EMPTY(&test_cs(vcpus[1])->watchpoints));
    }
    EXPECT_EQ(ops->insert_gdbstub_breakpoint(cs, 5, 0x3000, 4), -ENOSYS);
    EXPECT_EQ(ops->remove_gdbstub_breakpoint(cs, 5, 0x3000, 4), -ENOSYS);

    // Breakpoints go on every vCPU; removing all keeps the guest's own.
    ASSERT_EQ(ops->insert_gdbstub_breakpoint(cs, 0, 0x4000, 1), 0);
    ASSERT_EQ(cpu_breakpoint_insert(test_cs(vcpus[1]), 0x5000, BP_CPU, nullptr), 0);
    ASSERT_EQ(cpu_watchpoint_insert(test_cs(vcpus[1]), 0x6000, 4, BP_MEM_READ, nullptr), 0);
    ASSERT_EQ(ops->insert_gdbstub_breakpoint(cs, 4, 0x7000, 8), 0);
    EXPECT_TRUE(cpu_breakpoint_test(test_cs(vcpus[1]), 0x4000, BP_GDB));
    ops->remove_all_gdbstub_breakpoints(cs);
    for (TestCPU *c : vcpus) {
        EXPECT_FALSE(cpu_breakpoint_test(test_cs(c), 0x4000, BP_GDB));
    }
    EXPECT_TRUE(cpu_breakpoint_test(test_cs(vcpus[1]), 0x5000, BP_CPU));
    CPUWatchpoint *left = ZTAILQ_FIRST(&test_cs(vcpus[1])->watchpoints);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->vaddr, 0x6000u);
    EXPECT_EQ(ZTAILQ_NEXT(left, entry), nullptr);
    cpu_watchpoint_remove_all(test_cs(vcpus[1]), ~0);
    cpu_breakpoint_remove_all(test_cs(vcpus[1]), ~0);
}

TEST_F(JitTest, ResetHoldEmptiesTheTlbAndTheJumpCache)
{
    attach(1);
    load_loop();
    TestCPU *cpu = add_vcpu();
    CPUState *cs = test_cs(cpu);
    start_machine();
    ASSERT_TRUE(all_progress(100));
    pause_all_vcpus();
    EXPECT_EQ(cpu->env.regs[1], count(0)) << "a paused vCPU's registers are back in env";
    EXPECT_GT(jit_jmp_cache_live(cs), 0u) << "the loop's block is in the jump cache";
    {
        RCU_READ_LOCK_GUARD();
        tlb_set_page(cs, 0x7000, 0x7000, PAGE_READ, 2, TARGET_PAGE_SIZE);
    }
    EXPECT_NE(cpu_tlb(cs)->c.dirty, 0u);
    cpu_exec_reset_hold(cs);
    EXPECT_EQ(jit_jmp_cache_live(cs), 0u);
    EXPECT_EQ(cpu_tlb(cs)->c.dirty, 0u);
}

// The indexes of CPU's TLB that hold PAGE in their main table or victims.
MMUIdxMap tlb_indexes_with_page(CPUState *cpu, vaddr page)
{
    CPUTLB *tlb = cpu_tlb(cpu);
    MMUIdxMap found = 0;
    for (int i = 0; i < NB_MMU_MODES; i++) {
        CPUTLBDescFast *fast = tlb_fast_desc(tlb, i);
        for (size_t k = 0; k < tlb_n_entries(fast); k++) {
            if ((fast->table[k].addr_read & TARGET_PAGE_MASK) == page) {
                found |= 1u << i;
            }
        }
        for (const CPUTLBEntry &v : tlb->d[i].vtable) {
            if ((v.addr_read & TARGET_PAGE_MASK) == page) {
                found |= 1u << i;
            }
        }
    }
    return found;
}

constexpr vaddr OLD_PAGE = 0x9000;
constexpr MMUIdxMap FILLED = (1u << 0) | (1u << 3) | (1u << 21);

// Once a synced flush is done on the requester, every vCPU has flushed
// before it runs guest code again: a check queued behind the flush on each
// vCPU finds only the indexes the flush spared, and a full flush leaves no
// usable entry of the old jump-cache generation.
TEST_F(JitTest, SyncedFlushesLeaveNoOldEntryOnAnyVcpu)
{
    attach(4);
    load_loop();
    for (int i = 0; i < 4; i++) {
        add_vcpu();
    }
    start_machine();
    ASSERT_TRUE(all_progress(1000));

    const struct {
        const char *what;
        void (*flush)(CPUState *src);
        MMUIdxMap left;
        bool jump_cache_whole;
    } rows[] = {
        {"all", tlb_flush_all_cpus_synced, 0, true},
        {"by index", [](CPUState *c) { tlb_flush_by_mmuidx_all_cpus_synced(c, 1u << 3); },
         FILLED & ~(1u << 3), true},
        {"page", [](CPUState *c) { tlb_flush_page_all_cpus_synced(c, OLD_PAGE + 0x123); }, 0,
         false},
        {"page of small index map",
         [](CPUState *c) { tlb_flush_page_by_mmuidx_all_cpus_synced(c, OLD_PAGE, 1u << 21); },
         FILLED & ~(1u << 21), false},
        {"range",
         [](CPUState *c) {
             tlb_flush_range_by_mmuidx_all_cpus_synced(c, OLD_PAGE - 0x1000, 0x3000, 1u << 0, 32);
         },
         FILLED & ~(1u << 0), false},
        {"page bits",
         [](CPUState *c) {
             tlb_flush_page_bits_by_mmuidx_all_cpus_synced(c, OLD_PAGE, FILLED, 20);
         },
         0, false},
    };
    struct PerCpu {
        uint32_t gen_before = 0;
        MMUIdxMap filled = 0, left = 0;
        bool gen_moved = false;
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::map<CPUState *, PerCpu> seen;
        for (TestCPU *c : vcpus) {
            seen[test_cs(c)];
        }
        for (auto &[cs, per] : seen) {
            run_on_cpu(
                cs,
                [](CPUState *cpu, run_on_cpu_data d) {
                    auto *p = static_cast<PerCpu *>(d.host_ptr);
                    RCU_READ_LOCK_GUARD();
                    for (int idx : {0, 3, 21}) {
                        tlb_set_page(cpu, OLD_PAGE, 0x9000, PAGE_READ | PAGE_WRITE, idx,
                                     TARGET_PAGE_SIZE);
                    }
                    p->filled = tlb_indexes_with_page(cpu, OLD_PAGE);
                    p->gen_before = zatomic_read(&cpu->tb_jmp_cache->gen);
                },
                RUN_ON_CPU_HOST_PTR(&per));
            ASSERT_EQ(per.filled, FILLED);
        }
        CPUState *src = test_cs(vcpus[1]);
        run_on_cpu(
            src, [](CPUState *cpu, run_on_cpu_data d) { ((void (*)(CPUState *))d.host_ptr)(cpu); },
            RUN_ON_CPU_HOST_PTR((void *)r.flush));
        for (auto &[cs, per] : seen) {
            run_on_cpu(
                cs,
                [](CPUState *cpu, run_on_cpu_data d) {
                    auto *p = static_cast<PerCpu *>(d.host_ptr);
                    p->left = tlb_indexes_with_page(cpu, OLD_PAGE);
                    p->gen_moved = zatomic_read(&cpu->tb_jmp_cache->gen) != p->gen_before;
                },
                RUN_ON_CPU_HOST_PTR(&per));
            EXPECT_EQ(per.left, r.left) << cs->cpu_index;
            if (r.jump_cache_whole) {
                EXPECT_TRUE(per.gen_moved) << cs->cpu_index;
            }
        }
    }
    // The vCPUs go on running after it.
    uint32_t before = count(3);
    EXPECT_TRUE(all_progress(before + 1000));
}

// The report's text through x-accel-stats, which must equal x-query-jit's.
std::string jit_report()
{
    HumanReadableText *text = zmp_x_accel_stats(&error_abort);
    std::string s = text->human_readable_text;
    zapi_free_HumanReadableText(text);
    text = zmp_x_query_jit(&error_abort);
    EXPECT_EQ(s, text->human_readable_text) << "x-query-jit";
    zapi_free_HumanReadableText(text);
    return s;
}

// The report from "Translation buffer state:" on, without the buffer's
// size line, which depends on the host.
std::string block_lines(const std::string &report)
{
    size_t at = report.find("TB count");
    size_t end = report.find("\nStatistics:\n");
    return at == std::string::npos || end == std::string::npos ? report
                                                               : report.substr(at, end - at);
}

TEST_F(JitTest, AFreshAcceleratorReportsZeros)
{
    attach(1);
    std::string r = jit_report();
    EXPECT_EQ(r.rfind("Accelerator settings:\none-insn-per-tb: off\n\n"
                      "Translation buffer state:\ngen code size       ",
                      0),
              0u)
        << r;
    EXPECT_EQ(block_lines(r).substr(0, block_lines(r).find("TB hash")),
              "TB count            0\n"
              "TB avg target size  0 max=0 bytes\n"
              "TB avg host size    0 bytes (expansion ratio: 0.0)\n"
              "cross page TB count 0 (0%)\n"
              "direct jump count   0 (0%) (2 jumps=0 0%)\n")
        << r;
    // Without instruction counting the report ends after the TLB lines.
    size_t stats = r.find("\nStatistics:\n");
    ASSERT_NE(stats, std::string::npos) << r;
    EXPECT_EQ(r.substr(stats), "\nStatistics:\n"
                               "TB flush count      0\n"
                               "TB invalidate count 0\n"
                               "TLB full flushes    0\n"
                               "TLB partial flushes 0\n"
                               "TLB elided flushes  0\n");
}

// Blocks placed in the code region's trees as translation leaves them:
// guest SIZE bytes, HOST bytes of code, a second page or not, and the
// chaining slots that exist.
void plant_block(uint16_t size, size_t host, bool cross_page, int jumps)
{
    TCGContext *s = tcg_ctx;
    TranslationBlock *tb = tcg_tb_alloc(s);
    ASSERT_NE(tb, nullptr);
    tb->tc.ptr = s->code_gen_ptr;
    tb->tc.size = host;
    s->code_gen_ptr = (char *)s->code_gen_ptr + host;
    tb->size = size;
    tb->page_addr[0] = 0x1000;
    tb->page_addr[1] = cross_page ? 0x2000 : tb_page_addr_t(-1);
    tb->jmp_reset_offset[0] = jumps > 0 ? 0x10 : TB_JMP_OFFSET_INVALID;
    tb->jmp_reset_offset[1] = jumps > 1 ? 0x20 : TB_JMP_OFFSET_INVALID;
    tcg_tb_insert(tb);
}

TEST_F(JitTest, TheReportSumsThePlantedBlocks)
{
    attach(1);
    plant_block(10, 100, false, 2);
    plant_block(20, 100, true, 1);
    plant_block(30, 100, false, 0);
    std::string r = jit_report();
    EXPECT_EQ(block_lines(r).substr(0, block_lines(r).find("TB hash")),
              "TB count            3\n"
              "TB avg target size  20 max=30 bytes\n"
              "TB avg host size    100 bytes (expansion ratio: 5.0)\n"
              "cross page TB count 1 (33%)\n"
              "direct jump count   2 (66%) (2 jumps=1 33%)\n")
        << r;
    // The buffer's size line counts the code generated so far.
    g_autofree char *size =
        g_strdup_printf("gen code size       %zu/%zu\n", tcg_code_size(), tcg_code_capacity());
    EXPECT_NE(r.find(size), std::string::npos) << r;
}

TEST_F(JitTest, XQueryJitIsRefusedWithoutTheJit)
{
    // As under the test accelerator: the JIT is not the one allowed.
    bool saved = tcg_allowed;
    tcg_allowed = false;
    Error *err = nullptr;
    EXPECT_EQ(zmp_x_query_jit(&err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "JIT information is only available with accel=tcg");
    error_free(err);
    tcg_allowed = saved;
}

TEST_F(JitTest, WithInstructionCountingTheClockLinesFollow)
{
    attach(1);
    int saved_icount = use_icount;
    bool saved_align = icount_align_option;
    int64_t saved_delay = max_delay, saved_advance = max_advance;
    use_icount = 1;
    icount_align_option = false;
    std::string r = jit_report();
    EXPECT_NE(r.find("TLB elided flushes  0\nHost - Guest clock  "), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - 46), "Max guest delay     NA\nMax guest advance   NA\n");
    // With align: signed divisions truncating toward zero.
    icount_align_option = true;
    max_delay = -5999999;
    max_advance = 2999999;
    r = jit_report();
    EXPECT_EQ(r.substr(r.find("Max guest")),
              "Max guest delay     5 ms\nMax guest advance   2 ms\n");
    max_delay = 1999999;
    max_advance = -1999999;
    r = jit_report();
    EXPECT_EQ(r.substr(r.find("Max guest")),
              "Max guest delay     -1 ms\nMax guest advance   -1 ms\n");
    use_icount = saved_icount;
    icount_align_option = saved_align;
    max_delay = saved_delay;
    max_advance = saved_advance;
}

} // namespace

// A change of the log mask stops every vCPU's inline jump-cache probe at
// once and gives each vCPU the compile flags of the new mask.
TEST_F(JitTest, ALogMaskChangeUnpublishesAndRederivesTheFlags)
{
    attach(2);
    load_loop();
    for (int i = 0; i < 2; i++) {
        add_vcpu();
    }
    start_machine();
    ASSERT_TRUE(all_progress(1000));
    pause_all_vcpus();
    for (size_t i = 0; i < vcpus.size(); i++) {
        EXPECT_EQ(vcpus[i]->env.regs[1], count(i)) << "a paused vCPU's registers are in env";
    }
    for (TestCPU *c : vcpus) {
        CPUState *cs = test_cs(c);
        tcg_sync_jmp_cache_fast(cs);
        ASSERT_NE(cpu_neg(cs)->tb_jmp_cache_fast_gen, 0u);
        EXPECT_FALSE(cpu_neg(cs)->tcg_cflags & CF_NO_CHAIN);
    }
    int saved = zuvo_loglevel & ~LOG_TRACE;
    ASSERT_TRUE(zuvo_set_log(saved | CPU_LOG_TB_NOCHAIN, &error_abort));
    for (TestCPU *c : vcpus) {
        EXPECT_EQ(cpu_neg(test_cs(c))->tb_jmp_cache_fast_gen, 0u);
    }
    resume_all_vcpus();
    uint32_t now = 0;
    for (size_t i = 0; i < vcpus.size(); i++) {
        now = MAX(now, count(i));
    }
    ASSERT_TRUE(all_progress(now + 1000));
    for (TestCPU *c : vcpus) {
        EXPECT_TRUE(zatomic_read(&cpu_neg(test_cs(c))->tcg_cflags) & CF_NO_CHAIN);
    }
    ASSERT_TRUE(zuvo_set_log(saved, &error_abort));
}
