// A realized xp-p4 CPU over 8 MiB of guest RAM at 0, with its TLB flushes
// and run-control requests recorded.
#pragma once

#include "x86-cpu-fixture.h"
#include "system/access-fixture.h"
#include "accel/tcg/tlb-seam.h"
#include "target/i386/runctl-seam.h"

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

struct RunctlLog {
    std::vector<int> raised;
    std::vector<int> cleared;
    int resets = 0;
    std::vector<std::string> events;
} runctl;

const X86RunctlObserver recording_runctl = {
    .interrupt = [](X86CPU *, int mask) { runctl.raised.push_back(mask); },
    .reset_interrupt = [](X86CPU *, int mask) { runctl.cleared.push_back(mask); },
    .guest_reset_request = []() { runctl.resets++; },
    .memory_failure =
        [](X86MemoryFailureAction action, bool ar, bool recursive) {
            static const char *const names[] = {"ignore", "inject", "fatal", "reset"};
            runctl.events.push_back(std::string(names[action]) + (ar ? " ar" : "") +
                                    (recursive ? " recursive" : ""));
        },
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
        runctl = {};
        tlb_seam_set_observer(&recording_tlb);
        x86_runctl_set_observer(&recording_runctl);
    }
    void TearDown() override
    {
        tlb_seam_set_observer(nullptr);
        x86_runctl_set_observer(nullptr);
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
