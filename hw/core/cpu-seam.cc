// The list of all vCPUs and the class hooks behind the vCPU services of the
// memory API.  Without a hook the documented fallback applies: address space
// 0, no translation, paging off, no mapping walk.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "exec/cpu-common.h"
#include "util/error.h"
#include "util/thread.h"
#include "util/atomic.h"

thread_local CPUState *current_cpu;
CPUTailQ cpus_queue = ZTAILQ_HEAD_INITIALIZER(cpus_queue);

static CPUClass cpu_class_without_hooks;

// Protects the list and the index assignment; statically initialised
// because vCPUs may be listed before start-up runs.
constinit ZuvoMutex zuvo_cpu_list_lock = {.lock = SRWLOCK_INIT, .initialized = true};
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
    ZTAILQ_INIT(&cpu->watchpoints);
    cpu_list_lock();
    if (cpu->cpu_index == UNASSIGNED_CPU_INDEX) {
        cpu->cpu_index = cpu_get_free_index();
        cpu_index_auto_assigned = true;
    } else {
        assert(!cpu_index_auto_assigned);
    }
    ZTAILQ_INSERT_TAIL(&cpus_queue, cpu, node);
    zatomic_set(&cpu_list_generation_id, cpu_list_generation_id + 1);
    cpu_list_unlock();
}

void cpu_list_remove(CPUState *cpu)
{
    // Every watchpoint goes, whatever its flags.
    CPUWatchpoint *wp, *next;
    ZTAILQ_FOREACH_SAFE(wp, &cpu->watchpoints, entry, next)
    {
        cpu_watchpoint_remove_by_ref(cpu, wp);
    }
    cpu_list_lock();
    ZTAILQ_REMOVE(&cpus_queue, cpu, node);
    cpu->cpu_index = UNASSIGNED_CPU_INDEX;
    zatomic_set(&cpu_list_generation_id, cpu_list_generation_id + 1);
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

int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs)
{
    if (!cpu->cc->asidx_from_attrs) {
        return 0;
    }
    int ret = cpu->cc->asidx_from_attrs(cpu, attrs);
    assert(ret < cpu->cc->max_as + 1 && ret >= 0);
    return ret;
}

bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, TranslateForDebugResult *result)
{
    const CPUClass *cc = cpu->cc;
    if (cc->translate_for_debug) {
        return cc->translate_for_debug(cpu, addr, result);
    }
    if (!cc->get_phys_page_debug) {
        return false;
    }
    hwaddr phys = cc->get_phys_page_debug(cpu, addr & TARGET_PAGE_MASK);
    if (phys == (hwaddr)-1) {
        return false;
    }
    result->physaddr = phys + (addr & ~TARGET_PAGE_MASK);
    result->attrs = MemTxAttrs();
    result->attrs.debug = 1;
    result->lg_page_size = TARGET_PAGE_BITS;
    return true;
}

bool cpu_paging_enabled(const CPUState *cpu)
{
    return cpu->cc->get_paging_enabled && cpu->cc->get_paging_enabled(cpu);
}

bool cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp)
{
    if (!cpu->cc->get_memory_mapping) {
        error_setg(errp, "Obtaining memory mappings is unsupported on this CPU.");
        return false;
    }
    return cpu->cc->get_memory_mapping(cpu, list, errp);
}
