// A realized xp-p4 CPU over 8 MiB of guest RAM at 0, with its TLB flushes
// and run-control requests recorded.
#pragma once

#include "x86-cpu-fixture.h"
#include "system/access-fixture.h"
#include "accel/tcg/tlb-seam.h"
#include "monitor/event-seam.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "zobject/zdict.h"

#include <string>
#include <vector>

// One RAM region for the whole process, whichever test adds it first.
inline bool x86_test_ram_added;

namespace
{

// Every flush request, as "full", "idx:HEX" or "nonglobal:HEX".
std::vector<std::string> flushes;

const TLBSeamObserver recording_tlb = {
    .flush = [](CPUState *) { flushes.push_back("full"); },
    .flush_page = [](CPUState *, vaddr) { flushes.push_back("page"); },
    .flush_by_mmuidx =
        [](CPUState *, uint16_t idx) {
            char b[32];
            snprintf(b, sizeof(b), "idx:%x", idx);
            flushes.push_back(b);
        },
    .flush_by_mmuidx_nonglobal =
        [](CPUState *, uint16_t idx) {
            char b[32];
            snprintf(b, sizeof(b), "nonglobal:%x", idx);
            flushes.push_back(b);
        },
};

// Memory-failure events as "action[ ar][ recursive]".
std::vector<std::string> mf_events;

void watch_events(ZAPIEvent, ZDict *zmp)
{
    if (strcmp(zdict_get_str(zmp, "event"), "MEMORY_FAILURE") != 0) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    EXPECT_STREQ(zdict_get_str(data, "recipient"), "guest");
    ZDict *flags = zdict_get_zdict(data, "flags");
    mf_events.push_back(std::string(zdict_get_str(data, "action")) +
                        (zdict_get_bool(flags, "action-required") ? " ar" : "") +
                        (zdict_get_bool(flags, "recursive") ? " recursive" : ""));
}

// Interrupt requests reach the vCPU record as the JIT's would; no vCPU
// thread exists in these tests.
const AccelOpsClass test_accel_ops = {
    .create_vcpu_thread = [](CPUState *) { abort(); },
    .handle_interrupt = generic_handle_interrupt,
};

class X86RamTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        if (!x86_test_ram_added) {
            add_ram(0, 8 * MiB, "x86-test-ram");
            x86_test_ram_added = true;
        }
        cpu = x86_test_cpu("xp-p4");
        env = &cpu->env;
        cpu_address_space_init(&cpu->parent_obj, 0, "cpu-memory", get_system_memory());
        cpu_address_space_init(&cpu->parent_obj, 1, "cpu-smm", get_system_memory());
        flushes.clear();
        mf_events.clear();
        tlb_seam_set_observer(&recording_tlb);
        zapi_event_set_watcher(watch_events);
        cpus_register_accel(&test_accel_ops);
    }
    void TearDown() override
    {
        tlb_seam_set_observer(nullptr);
        zapi_event_set_watcher(nullptr);
        cpus_unregister_accel_for_test();
        cpu_destroy_address_spaces(&cpu->parent_obj);
        cpu.reset();
        MemoryAccessTest::TearDown();
    }

    bool translate(vaddr addr, hwaddr *phys, int *lg = nullptr)
    {
        TranslateForDebugResult r;
        if (!x86_cpu_translate_for_debug(&cpu->parent_obj, addr, &r)) {
            return false;
        }
        EXPECT_TRUE(r.attrs.debug);
        *phys = r.physaddr;
        if (lg) {
            *lg = r.lg_page_size;
        }
        return true;
    }

    X86CPUPtr cpu;
    CPUX86State *env = nullptr;
};

} // namespace
