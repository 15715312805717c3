// Insertion and removal of vCPU watchpoints.  The accesses themselves are
// checked by the execution engine's slow path; inserting or removing one
// flushes the TLB entries that could bypass it.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "exec/cpu-common.h"
#include "util/error-report.h"

int cpu_watchpoint_insert(CPUState *cpu, vaddr addr, vaddr len, int flags,
                          CPUWatchpoint **watchpoint)
{
    // A range that is empty or wraps past the top of the address space.
    if (len == 0 || addr + len - 1 < addr) {
        error_report("tried to set invalid watchpoint at %llx, len=%llu",
                     (unsigned long long)addr, (unsigned long long)len);
        return -EINVAL;
    }

    CPUWatchpoint *wp = g_new0(CPUWatchpoint, 1);
    wp->vaddr = addr;
    wp->len = len;
    wp->flags = flags;

    CPUWatchpointList *list = &cpu->watchpoints;
    // The debugger's watchpoints are matched before all others.
    if (flags & BP_GDB) {
        ZTAILQ_INSERT_HEAD(list, wp, entry);
    } else {
        ZTAILQ_INSERT_TAIL(list, wp, entry);
    }

    const vaddr in_page = TARGET_PAGE_SIZE - (addr & (TARGET_PAGE_SIZE - 1));
    if (len <= in_page) {
        tlb_flush_page(cpu, addr);
    } else {
        tlb_flush(cpu);
    }

    if (watchpoint) {
        *watchpoint = wp;
    }
    return 0;
}

int cpu_watchpoint_remove(CPUState *cpu, vaddr addr, vaddr len, int flags)
{
    CPUWatchpoint *wp;
    ZTAILQ_FOREACH(wp, &cpu->watchpoints, entry) {
        if (addr == wp->vaddr && len == wp->len && flags == (wp->flags & ~BP_WATCHPOINT_HIT)) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
            return 0;
        }
    }
    return -ENOENT;
}

void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint)
{
    ZTAILQ_REMOVE(&cpu->watchpoints, watchpoint, entry);
    tlb_flush_page(cpu, watchpoint->vaddr);
    g_free(watchpoint);
}

void cpu_watchpoint_remove_all(CPUState *cpu, int mask)
{
    CPUWatchpoint *wp, *next;
    ZTAILQ_FOREACH_SAFE(wp, &cpu->watchpoints, entry, next) {
        if (wp->flags & mask) {
            cpu_watchpoint_remove_by_ref(cpu, wp);
        }
    }
}
