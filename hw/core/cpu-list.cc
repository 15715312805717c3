// The list of all vCPUs and the wrappers over the system-emulation hooks
// of CPU models.  Without a hook the documented fallback applies: address
// space 0, no translation, paging off, no mapping walk.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "exec/cpu-common.h"
#include "util/error.h"
#include "util/thread.h"
#include "util/atomic.h"

// Keeps the queue of vCPUs and gives callers one way to ask a CPU model about itself. Adding a CPU
// settles its index and links it in; removing it first drops its watchpoints and breakpoints, then
// unlinks it and clears the index. Changes to the queue happen under one lock and raise a
// generation number that can be read without it. The hook wrappers fetch their table through
// sysemu_ops, which substitutes an empty table for a missing one, so they need to test just the
// hook itself.
thread_local constinit CPUState *current_cpu = nullptr;
CPUTailQ cpus_queue = ZTAILQ_HEAD_INITIALIZER(cpus_queue);

// Static storage is zeroed, so the hooks here are null. cpu_list_add lends it to a CPU that has no
// class, which lets the wrappers read cpu->cc without a null test.
static CPUClass cpu_class_without_hooks;

// Protects the list and the index assignment; statically initialised
// because vCPUs may be listed before start-up runs.
constinit ZuvoMutex zuvo_cpu_list_lock = {.lock = SRWLOCK_INIT, .initialized = true};
// Stays set after CPUs leave, so once one index has been chosen automatically, later CPUs cannot
// bring their own.
static bool cpu_index_auto_assigned;
static uint32_t cpu_list_generation_id;

void cpu_list_lock(void)
{
    zuvo_mutex_lock(&zuvo_cpu_list_lock);
}

void cpu_list_unlock(void)
{
    zuvo_mutex_unlock(&zuvo_cpu_list_lock);
}

// One more than the highest index in the list; 0 for an empty list.
static int cpu_get_free_index(void)
{
    int max_index = -1;
    CPUState *some_cpu;
    CPU_FOREACH(some_cpu)
    {
        // Indexes 0 and 2 give 3, leaving the gap at 1; if 2 is then removed, the next result is
        // 1. The caller holds the list lock.
        max_index = MAX(max_index, some_cpu->cpu_index);
    }
    return max_index + 1;
}

uint32_t cpu_list_generation_id_get(void)
{
    return zatomic_read(&cpu_list_generation_id);
}

void cpu_list_add(CPUState *cpu)
{
    if (!cpu->cc) {
        cpu->cc = &cpu_class_without_hooks;
    }
    // Both queues are emptied here, so watchpoints and breakpoints have to be inserted after the
    // CPU is listed.
    ZTAILQ_INIT(&cpu->watchpoints);
    ZTAILQ_INIT(&cpu->breakpoints);
    cpu_list_lock();
    if (cpu->cpu_index == UNASSIGNED_CPU_INDEX) {
        // Choosing the index and linking the CPU share one lock hold; otherwise two CPUs could
        // pick the same number.
        cpu->cpu_index = cpu_get_free_index();
        cpu_index_auto_assigned = true;
    } else {
        // A caller's index could collide with one already handed out, so the two schemes may not
        // be mixed in this order.
        assert(!cpu_index_auto_assigned);
    }
    ZTAILQ_INSERT_TAIL(&cpus_queue, cpu, node);
    // Writers hold the lock, so the plain read cannot race with another update; the atomic store
    // is for readers that do not take it.
    zatomic_set(&cpu_list_generation_id, cpu_list_generation_id + 1);
    cpu_list_unlock();
}

static bool cpu_in_list(CPUState *cpu)
{
    CPUState *some_cpu;
    CPU_FOREACH(some_cpu)
    {
        if (some_cpu == cpu) {
            return true;
        }
    }
    return false;
}

void cpu_list_remove(CPUState *cpu)
{
    // Every watchpoint goes, whatever its flags.
    CPUWatchpoint *wp, *next;
    ZTAILQ_FOREACH_SAFE(wp, &cpu->watchpoints, entry, next)
    {
        cpu_watchpoint_remove_by_ref(cpu, wp);
    }
    // The mask ~0 matches breakpoints of every kind.
    cpu_breakpoint_remove_all(cpu, ~0);
    cpu_list_lock();
    // Makes removal harmless for a CPU that was not listed or has already been removed.
    if (cpu_in_list(cpu)) {
        ZTAILQ_REMOVE(&cpus_queue, cpu, node);
        cpu->cpu_index = UNASSIGNED_CPU_INDEX;
        zatomic_set(&cpu_list_generation_id, cpu_list_generation_id + 1);
    }
    cpu_list_unlock();
}

CPUState *zuvo_get_cpu(int index)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (cpu->cpu_index == index) {
            return cpu;
        }
    }
    return nullptr;
}

static const SysemuCPUOps *sysemu_ops(const CPUState *cpu)
{
    static const SysemuCPUOps no_ops;
    return cpu->cc->sysemu_ops ? cpu->cc->sysemu_ops : &no_ops;
}

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    if (!ops->asidx_from_attrs) {
        return 0;
    }
    int ret = ops->asidx_from_attrs(cpu, attrs);
    // max_as is the highest valid index and not a count: with max_as 1, both 0 and 1 pass.
    assert(ret < cpu->cc->max_as + 1 && ret >= 0);
    return ret;
}

bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    if (ops->translate_for_debug) {
        // This hook takes precedence and fills in the whole result itself.
        return ops->translate_for_debug(cpu, addr, result);
    }
    if (!ops->get_phys_addr_debug) {
        return false;
    }
    hwaddr phys = ops->get_phys_addr_debug(cpu, addr);
    result->physaddr = phys;
    result->attrs = MemTxAttrs();
    // All ones means no translation. The result then has that address and default attributes,
    // while lg_page_size is untouched, so callers must check the return value first.
    if (phys == (hwaddr)-1) {
        return false;
    }
    result->attrs.debug = 1;
    result->lg_page_size = TARGET_PAGE_BITS;
    return true;
}

bool cpu_paging_enabled(const CPUState *cpu)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->get_paging_enabled && ops->get_paging_enabled(cpu);
}

bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    if (!ops->get_memory_mapping) {
        error_setg(errp, "Obtaining memory mappings is unsupported on this CPU.");
        return false;
    }
    return ops->get_memory_mapping(cpu, list, errp);
}

bool cpu_has_work(CPUState *cpu)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    // Without a hook the CPU counts as idle. CPUs set up by cpu_common_initfn do have one, as it
    // asserts on that.
    return ops->has_work && ops->has_work(cpu);
}

GuestPanicInformation *cpu_get_crash_info(CPUState *cpu)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->get_crash_info ? ops->get_crash_info(cpu) : nullptr;
}

int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, DumpState *s)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->write_elf32_note ? ops->write_elf32_note(f, cpu, cpuid, s) : -1;
}

int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, DumpState *s)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->write_elf64_note ? ops->write_elf64_note(f, cpu, cpuid, s) : -1;
}

int cpu_write_elf32_zuvonote(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    // Here a missing hook gives 0, not the -1 of the ELF note writers: the extra note is optional,
    // and a dump can go on without it.
    return ops->write_elf32_zuvonote ? ops->write_elf32_zuvonote(f, cpu, s) : 0;
}

int cpu_write_elf64_zuvonote(WriteCoreDumpFunction f, CPUState *cpu, DumpState *s)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->write_elf64_zuvonote ? ops->write_elf64_zuvonote(f, cpu, s) : 0;
}

int cpu_get_dump_info(CPUState *cpu, ArchDumpInfo *info,
                      const GuestPhysBlockList *guest_phys_blocks)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    if (!ops->get_dump_info) {
        return -1;
    }
    ops->get_dump_info(info, guest_phys_blocks);
    return 0;
}

ssize_t cpu_get_note_size(CPUState *cpu, int class_, int machine, int nr_cpus)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    return ops->get_note_size ? ops->get_note_size(class_, machine, nr_cpus) : -1;
}

bool cpu_internal_is_big_endian(CPUState *cpu)
{
    const SysemuCPUOps *ops = sysemu_ops(cpu);
    // The target's own order is little-endian.
    return ops->internal_is_big_endian ? ops->internal_is_big_endian(cpu) : false;
}
