// Shared set-up of the execution engine's tests: the test guest, one fresh
// vCPU per test, programs placed in guest RAM, and counters read around a
// run.
#pragma once

#include <gtest/gtest.h>

#include "test-target.h"
#include "exec/tb-jmp-cache.h"
#include "util/perf-stat.h"
#include "accel/tcg/internal.h"

class EngineTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        test_target_init();
        zuvo_perf_stats_start();
        cpu = test_cpu_new();
        cs = test_cs(cpu);
        test_safe_work = nullptr;
    }
    void TearDown() override
    {
        test_safe_work = nullptr;
        test_cpu_free(cpu);
    }

    // Loads PROG and starts the vCPU at its origin; exceptions go to HANDLER.
    void start(TestProg &prog, uint32_t handler = 0)
    {
        prog.load();
        cpu->env.pc = prog.origin();
        cpu->env.handler = handler;
        cs->halted = false;
    }

    // Runs until halt on a thread of its own; the exit code.
    int run() { return test_cpu_run_on_thread(cpu); }

    // The block the vCPU's current flags would run at PC, from the table.
    TranslationBlock *block_at(uint32_t pc, uint32_t cflags = UINT32_MAX)
    {
        TCGTBCPUState key = {.pc = pc,
                             .flags = cpu->env.flags,
                             .cflags = cflags == UINT32_MAX ? tcg_cflags(cs) : cflags,
                             .cs_base = cpu->env.cs_base};
        bool is_global;
        return tb_htable_lookup(cs, key, &is_global);
    }

    static uint64_t loops() { return zuvo_perf_stats_get_work_units(ZUVO_PERF_TCG_TB_EXEC_LOOPS); }

    TestCPU *cpu = nullptr;
    CPUState *cs = nullptr;
};
