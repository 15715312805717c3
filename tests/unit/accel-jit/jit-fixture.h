// The JIT accelerator attached to a machine of N vCPUs of the engine's test
// guest, each running a counting loop on the threads the accelerator made.
#pragma once

#include "runcontrol/fixture.h"
#include "zom/zom-test-util.h"
#include "accel/accel.h"
#include "accel/target-info.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "exec/cputlb.h"
#include "exec/tb-jmp-cache.h"
#include "hw/core/boards.h"
#include "system/cpus.h"
#include "system/address-spaces.h"
#include "test-target.h"
#include "test-target-mem.h"
#include "accel/thread-names.h"
#include "hang-watch.h"

#include <algorithm>

bool zuvo_tcg_mttcg_enabled(void);

// A CPU type whose guest says it is safe with one thread per vCPU; the
// target description names it while the test runs.
#define JIT_TEST_CPU "jit-test-cpu"
inline const TCGCPUOps jit_test_tcg_ops = {.mttcg_supported = true};
inline const TypeInfo jit_test_cpu_type = {
    .name = JIT_TEST_CPU,
    .parent = TYPE_CPU,
    .abstract = true,
    .class_size = sizeof(CPUClass),
    .class_init =
        [](ObjectClass *oc, const void *) {
            reinterpret_cast<CPUClass *>(oc)->tcg_ops = &jit_test_tcg_ops;
        },
};

// Entries of the vCPU's jump cache that a lookup could still use.
inline size_t jit_jmp_cache_live(CPUState *cs)
{
    CPUJumpCache *jc = cs->tb_jmp_cache;
    size_t n = 0;
    for (const CPUJumpCacheSet &set : jc->sets) {
        for (const CPUJumpCacheEntry &e : set.way) {
            n += e.tc_ptr != 0 && e.gen == jc->gen;
        }
    }
    return n;
}

class JitTest : public RunControlTest
{
  protected:
    static void SetUpTestSuite()
    {
        RunControlTest::SetUpTestSuite();
        zom_test_register_static_once(&jit_test_cpu_type);
    }
    void SetUp() override
    {
        RunControlTest::SetUp();
        test_target_init();
        saved_machine = current_machine;
        current_machine = &machine;
        target = target_info_stub;
        target.cpu_type = JIT_TEST_CPU;
        target_info_zom_set_target_info(&target);
        accel = ACCEL(object_new("tcg-accel"));
    }
    void TearDown() override
    {
        stop_vcpus();
        machine.accelerator = nullptr;
        object_unref(OBJECT(accel));
        current_machine = saved_machine;
        target_info_zom_set_target_info(&target_info_stub);
        RunControlTest::TearDown();
    }
    // Attaches the accelerator to a machine of MAX_CPUS vCPUs.
    void attach(unsigned max_cpus)
    {
        machine.smp.max_cpus = max_cpus;
        ASSERT_EQ(accel_init_machine(accel, &machine), 0);
        accel_init_interfaces(ACCEL_GET_CLASS(accel));
    }
    // A realized vCPU (jump cache and TLB through the accelerator) running
    // a counting loop in register 1, started on the accelerator's thread.
    // Indexes are given by the CPU list, in order.  Register 2 holds the
    // address of its counter in guest memory, which starts at zero.
    TestCPU *add_vcpu()
    {
        // The test guest's class, from a vCPU made and dropped for it.
        static CPUClass *cc = [] {
            TestCPU *model = test_cpu_new();
            CPUClass *c = test_cs(model)->cc;
            test_cpu_free(model);
            return c;
        }();
        TestCPU *cpu = new TestCPU();
        CPUState *cs = test_cs(cpu);
        cs->cc = cc;
        cpu_list_add(cs);
        cpu_address_space_init(cs, 0, "cpu-memory", get_system_memory());
        EXPECT_TRUE(accel_cpu_common_realize(cs, &error_abort));
        tcg_cflags_set(cs, CF_PC_RELATIVE);
        cpu->env.pc = loop_origin;
        uint32_t at = counter_addr(vcpus.size());
        cpu->env.regs[2] = at;
        uint32_t zero = 0;
        test_guest_write(at, &zero, sizeof zero);
        zuvo_init_vcpu(cs);
        vcpus.push_back(cpu);
        return cpu;
    }
    void load_loop()
    {
        TestProg p(loop_origin);
        p.label("a");
        test_prog_count(p, 1, 2);
        p.jmp("a");
        p.load();
    }
    // The count of vCPU I (by its index in vcpus) as the loop stored it:
    // its registers in env are not kept up to date while it loops, but
    // register 2, the counter's address, never changes.
    uint32_t count(size_t i) const { return test_read_count(vcpus[i]->env.regs[2]); }
    std::vector<uint32_t> counts() const
    {
        std::vector<uint32_t> c;
        for (size_t k = 0; k < vcpus.size(); k++) {
            c.push_back(count(k));
        }
        return c;
    }
    void start_machine()
    {
        drive_runstate_to(RUN_STATE_PRELAUNCH);
        vm_start();
    }
    // Runs the main loop (timers included) until every vCPU's counter
    // passed AT_LEAST (counted from FROM, the counters read before, when
    // given), or about 30 seconds went by.
    bool all_progress(uint32_t at_least, const std::vector<uint32_t> &from = {})
    {
        for (int i = 0; i < 30000; i++) {
            bool all = true;
            for (size_t k = 0; k < vcpus.size(); k++) {
                all &= count(k) - (k < from.size() ? from[k] : 0) >= at_least;
            }
            if (all) {
                return true;
            }
            bzl_unlock();
            g_usleep(1000);
            bzl_lock();
            main_loop_wait(true);
        }
        return false;
    }
    // Unplugs vCPU I (by its index in vcpus) and drops it.  The thread and
    // its halt condition go with the last vCPU that shares them (the
    // round-robin thread runs them all).
    void remove_vcpu(size_t i)
    {
        TestCPU *c = vcpus[i];
        CPUState *cs = test_cs(c);
        vcpus.erase(vcpus.begin() + i);
        cpu_remove_sync(cs);
        cpu_list_remove(cs);
        accel_cpu_common_unrealize(cs);
        cpu_destroy_address_spaces(cs);
        // Flushes the address-space changes queued for the gone thread.
        free_queued_cpu_work(cs);
        bool shared = std::any_of(vcpus.begin(), vcpus.end(),
                                  [&](TestCPU *o) { return test_cs(o)->thread == cs->thread; });
        if (!shared) {
            zuvo_cond_destroy(cs->halt_cond);
            g_free(cs->halt_cond);
            g_free(cs->thread);
        }
        delete c;
    }
    // Every vCPU is stopped, then unplugged and its thread joined.
    void stop_vcpus()
    {
        if (vcpus.empty()) {
            return;
        }
        HangWatch watch("stopping and removing the vCPUs", 60);
        pause_all_vcpus();
        while (!vcpus.empty()) {
            remove_vcpu(vcpus.size() - 1);
        }
    }
    static constexpr uint32_t loop_origin = 0x20000;
    // On a page of their own, away from the loop's code.
    static uint32_t counter_addr(size_t i) { return 0x30000 + 4 * (uint32_t)i; }
    MachineState machine = {};
    MachineState *saved_machine = nullptr;
    TargetInfo target;
    AccelState *accel = nullptr;
    std::vector<TestCPU *> vcpus;
};
