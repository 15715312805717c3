// Guest code fetch as the engine needs it until the software MMU exists:
// a virtual address is the physical address in the vCPU's address space,
// no page is mapped global, and a page holding code is marked in the RAM
// dirty bitmap so that writes to it reach the invalidation path.  Every
// definition here is weak: the software MMU's own ones replace them.
#include "util/osdep.h"
#include "accel/tcg/cpu-exec.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "system/ram_addr.h"
#include "util/rcu.h"

__attribute__((weak)) tb_page_addr_t get_page_addr_code_hostp(CPUState *cpu, vaddr addr,
                                                              void **hostp)
{
    if (hostp) {
        *hostp = nullptr;
    }
    if (!cpu->as) {
        return (tb_page_addr_t)-1;
    }
    rcu_read_lock();
    hwaddr xlat, plen = 1;
    MemoryRegion *mr = flatview_translate(address_space_to_flatview(cpu->as), addr, &xlat, &plen,
                                          false, MEMTXATTRS_UNSPECIFIED);
    tb_page_addr_t ram_addr = (tb_page_addr_t)-1;
    if (memory_region_is_ram(mr)) {
        ram_addr = memory_region_get_ram_addr(mr) + xlat;
        if (hostp) {
            *hostp = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + xlat;
        }
    }
    rcu_read_unlock();
    return ram_addr;
}

__attribute__((weak)) tb_page_addr_t get_page_addr_code_global(CPUState *cpu, vaddr addr,
                                                               bool *is_global)
{
    *is_global = false;
    return get_page_addr_code_hostp(cpu, addr, nullptr);
}

__attribute__((weak)) uint8_t cpu_ldub_code(CPUState *cpu, vaddr addr)
{
    uint8_t byte = 0xff;
    if (cpu->as) {
        address_space_read(cpu->as, addr, MEMTXATTRS_UNSPECIFIED, &byte, 1);
    }
    return byte;
}

__attribute__((weak)) void tlb_protect_code(ram_addr_t ram_addr)
{
    physical_memory_test_and_clear_dirty(ram_addr & TARGET_PAGE_MASK, TARGET_PAGE_SIZE,
                                         DIRTY_MEMORY_CODE, nullptr);
}

__attribute__((weak)) void tlb_unprotect_code(ram_addr_t ram_addr)
{
    physical_memory_set_dirty_flag(ram_addr, DIRTY_MEMORY_CODE);
}
