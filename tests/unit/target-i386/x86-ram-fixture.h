// A realized xp-p4 CPU over 8 MiB of guest RAM at 0, with its TLB flushes
// read back from its TLB and run-control requests recorded.
#pragma once

#include "x86-cpu-fixture.h"
#include "system/access-fixture.h"
#include "accel-tlb/tlb-cpu.h"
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

// The flush the CPU model chose, read from its real TLB: clear() fills a
// global and a non-global page in every MMU index; the comparisons then
// look at what survived: nothing flushed (empty), "full", "idx:HEX" (both
// kinds gone in those indexes) or "nonglobal:HEX" (only non-global ones).
// The two pages lie where no test puts guest data: helper accesses go
// through the same TLB.
static_assert(offsetof(X86CPU, neg) == CPU_NEG_OFFSET);
constexpr vaddr X86_TEST_NONGLOBAL_PAGE = 0xfff70000;
constexpr vaddr X86_TEST_GLOBAL_PAGE = 0xfff71000;

struct TlbFlushRecorder {
    CPUState *cpu = nullptr;

    void clear()
    {
        RCU_READ_LOCK_GUARD();
        for (int i = 0; i < NB_MMU_MODES; i++) {
            for (bool global : {false, true}) {
                CPUTLBEntryFull full = {
                    .phys_addr = global ? 0x2000u : 0x1000u,
                    .attrs = MEMTXATTRS_UNSPECIFIED,
                    .prot = PAGE_READ | PAGE_WRITE,
                    .lg_page_size = TARGET_PAGE_BITS,
                    .global = global,
                };
                tlb_set_page_full(cpu, i, global ? X86_TEST_GLOBAL_PAGE : X86_TEST_NONGLOBAL_PAGE,
                                  &full);
            }
        }
    }
    std::vector<std::string> seen() const
    {
        MMUIdxMap gone_nonglobal = 0, gone_global = 0;
        for (int i = 0; i < NB_MMU_MODES; i++) {
            gone_nonglobal |= tlb_test_cached(cpu, i, X86_TEST_NONGLOBAL_PAGE) ? 0 : 1u << i;
            gone_global |= tlb_test_cached(cpu, i, X86_TEST_GLOBAL_PAGE) ? 0 : 1u << i;
        }
        char b[32];
        if (!gone_nonglobal && !gone_global) {
            return {};
        }
        if (gone_nonglobal == ALL_MMUIDX_BITS && gone_global == ALL_MMUIDX_BITS) {
            return {"full"};
        }
        if (gone_global == gone_nonglobal) {
            snprintf(b, sizeof(b), "idx:%x", gone_global);
        } else if (!gone_global) {
            snprintf(b, sizeof(b), "nonglobal:%x", gone_nonglobal);
        } else {
            snprintf(b, sizeof(b), "mixed:%x/%x", gone_nonglobal, gone_global);
        }
        return {b};
    }
    bool empty() const { return seen().empty(); }
    friend bool operator==(const TlbFlushRecorder &r, const std::vector<std::string> &v)
    {
        return r.seen() == v;
    }
    friend std::ostream &operator<<(std::ostream &os, const TlbFlushRecorder &r)
    {
        for (const std::string &s : r.seen()) {
            os << s << " ";
        }
        return os;
    }
};

TlbFlushRecorder flushes;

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
        tlb_init(&cpu->parent_obj);
        flushes.cpu = &cpu->parent_obj;
        flushes.clear();
        mf_events.clear();
        zapi_event_set_watcher(watch_events);
        cpus_register_accel(&test_accel_ops);
    }
    void TearDown() override
    {
        tlb_destroy(&cpu->parent_obj);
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
