// The x86 model's human-monitor commands: the local APIC of the monitor's
// CPU or of the one with the given APIC id, the page-table listings of the
// monitor's CPU ("info tlb", "info mem") and machine-check injection.
#include "util/osdep.h"

#include "exec/cpu-common.h"
#include "hw/core/cpu.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "system/memory-access.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu.h"
#include "target/i386/gdbstub.h"
#include "util/error.h"
#include "zobject/zdict.h"

void hmp_info_local_apic(MonitorHMP *mon, const ZDict *zdict)
{
    CPUState *current = zdict_haskey(zdict, "apic-id") ? nullptr : monitor_hmp_get_cpu(mon);
    x86_info_local_apic(current, zdict);
}

namespace
{

constexpr uint64_t pte_present = 1u << 0;
constexpr uint64_t pte_large = 1u << 7;
// Present, writable, user: the bits "info mem" ANDs along a path.
constexpr uint64_t prot_mask = 0x7;
constexpr uint64_t pae_frame = 0x0003FFFFFFFFF000ULL;

// The page tables of the monitor's CPU, or null after printing why not.
CPUX86State *paging_env(MonitorHMP *mon)
{
    CPUX86State *env = static_cast<CPUX86State *>(monitor_hmp_get_cpu_env(mon));
    if (!env) {
        monitor_hmp_printf(mon, "No CPU available\n");
        return nullptr;
    }
    if (!(env->cr[0] & CR0_PG_MASK)) {
        monitor_hmp_printf(mon, "PG disabled\n");
        return nullptr;
    }
    return env;
}

struct TableReader {
    AddressSpace *as;
    uint32_t ld32(uint64_t addr) const { return ldl_le_phys(as, addr); }
    uint64_t ld64(uint64_t addr) const { return ldq_le_phys(as, addr); }
};

TableReader reader(CPUX86State *env)
{
    return TableReader{cpu_get_address_space(CPU(env_archcpu(env)), 0)};
}

void print_pte(MonitorHMP *mon, uint64_t addr, uint64_t pte, uint64_t mask)
{
    monitor_hmp_printf(mon, "%016llx: %016llx %c%c%c%c%c%c%c%c%c\n", (unsigned long long)addr,
                       (unsigned long long)(pte & mask), pte & (1ULL << 63) ? 'X' : '-',
                       pte & (1u << 8) ? 'G' : '-', pte & (1u << 7) ? 'P' : '-',
                       pte & (1u << 6) ? 'D' : '-', pte & (1u << 5) ? 'A' : '-',
                       pte & (1u << 4) ? 'C' : '-', pte & (1u << 3) ? 'T' : '-',
                       pte & (1u << 2) ? 'U' : '-', pte & (1u << 1) ? 'W' : '-');
}

// What a walk of the page tables reports, in address order: a directory
// or directory-pointer entry that is not present, a large page, and a
// small page with the directory entry above it.  Non-present page-table
// entries are reported as absent too.
struct TableVisitor {
    virtual ~TableVisitor() = default;
    virtual void absent(uint64_t addr) = 0;
    virtual void large(uint64_t addr, uint64_t pde) = 0;
    virtual void page(uint64_t addr, uint64_t pte, uint64_t pde) = 0;
};

// The 4 KiB pages of one page table at PT (entries of ENTRY_SIZE bytes,
// one table page of them) mapping from BASE, under the directory entry PDE.
void walk_page_table(const TableReader &rd, uint64_t pt, unsigned entry_size, uint64_t base,
                     uint64_t pde, TableVisitor &v)
{
    unsigned entries = 4096 / entry_size;
    for (unsigned i = 0; i < entries; i++) {
        uint64_t pte = entry_size == 4 ? rd.ld32(pt + i * 4) : rd.ld64(pt + i * 8);
        uint64_t addr = base + (uint64_t(i) << 12);
        if (pte & pte_present) {
            v.page(addr, pte, pde);
        } else {
            v.absent(addr);
        }
    }
}

void walk_32(CPUX86State *env, TableVisitor &v)
{
    TableReader rd = reader(env);
    uint64_t pgd = env->cr[3] & ~uint64_t(0xFFF);
    for (unsigned l1 = 0; l1 < 1024; l1++) {
        uint32_t pde = rd.ld32(pgd + l1 * 4);
        uint64_t base = uint64_t(l1) << 22;
        if (!(pde & pte_present)) {
            v.absent(base);
        } else if ((pde & pte_large) && (env->cr[4] & CR4_PSE_MASK)) {
            v.large(base, pde);
        } else {
            walk_page_table(rd, pde & ~uint64_t(0xFFF), 4, base, pde, v);
        }
    }
}

void walk_pae32(CPUX86State *env, TableVisitor &v)
{
    TableReader rd = reader(env);
    uint64_t pdp = env->cr[3] & ~uint64_t(0x1F);
    for (unsigned l1 = 0; l1 < 4; l1++) {
        uint64_t pdpe = rd.ld64(pdp + l1 * 8);
        uint64_t top = uint64_t(l1) << 30;
        if (!(pdpe & pte_present)) {
            v.absent(top);
            continue;
        }
        // A 32-bit PAE directory pointer has no access bits of its own.
        uint64_t pd = pdpe & pae_frame;
        for (unsigned l2 = 0; l2 < 512; l2++) {
            uint64_t pde = rd.ld64(pd + l2 * 8);
            uint64_t base = top + (uint64_t(l2) << 21);
            if (!(pde & pte_present)) {
                v.absent(base);
            } else if (pde & pte_large) {
                v.large(base, pde);
            } else {
                walk_page_table(rd, pde & pae_frame, 8, base, pde, v);
            }
        }
    }
}

void walk(CPUX86State *env, TableVisitor &v)
{
    if (env->cr[4] & CR4_PAE_MASK) {
        walk_pae32(env, v);
    } else {
        walk_32(env, v);
    }
}

// "info tlb": one line per present mapping.
struct TlbLister : TableVisitor {
    MonitorHMP *mon;
    uint64_t large_mask;
    TlbLister(MonitorHMP *m, bool pae)
        : mon(m), large_mask(pae ? ~uint64_t(0xFFFFF) : ~uint64_t(0x1FFFFF))
    {
    }
    void absent(uint64_t) override {}
    void large(uint64_t addr, uint64_t pde) override { print_pte(mon, addr, pde, large_mask); }
    void page(uint64_t addr, uint64_t pte, uint64_t) override
    {
        print_pte(mon, addr, pte & ~pte_large, ~uint64_t(0xFFF));
    }
};

// "info mem": pages of equal protection merged into ranges.  Each report
// names the start of the next page (or large page) and its protection, 0
// when unmapped; the last range is closed at 4 GiB.
struct RangePrinter : TableVisitor {
    MonitorHMP *mon;
    bool open = false;
    uint64_t start = 0;
    uint64_t last_prot = 0;

    explicit RangePrinter(MonitorHMP *m) : mon(m) {}

    void at(uint64_t end, uint64_t prot)
    {
        if (prot == last_prot) {
            return;
        }
        if (open) {
            monitor_hmp_printf(mon, "%016llx-%016llx %016llx %c%c%c\n", (unsigned long long)start,
                               (unsigned long long)end, (unsigned long long)(end - start),
                               last_prot & (1u << 2) ? 'u' : '-', 'r',
                               last_prot & (1u << 1) ? 'w' : '-');
        }
        open = prot != 0;
        start = end;
        last_prot = prot;
    }
    void absent(uint64_t addr) override { at(addr, 0); }
    void large(uint64_t addr, uint64_t pde) override { at(addr, pde & prot_mask); }
    void page(uint64_t addr, uint64_t pte, uint64_t pde) override
    {
        at(addr, pte & pde & prot_mask);
    }
};

} // namespace

void hmp_info_tlb(MonitorHMP *mon, const ZDict *)
{
    if (CPUX86State *env = paging_env(mon)) {
        TlbLister lister(mon, env->cr[4] & CR4_PAE_MASK);
        walk(env, lister);
    }
}

void hmp_info_mem(MonitorHMP *mon, const ZDict *)
{
    if (CPUX86State *env = paging_env(mon)) {
        RangePrinter ranges(mon);
        walk(env, ranges);
        ranges.at(uint64_t(1) << 32, 0);
    }
}

void hmp_mce(MonitorHMP *mon, const ZDict *zdict)
{
    int cpu_index = int(zdict_get_int(zdict, "cpu_index"));
    int bank = int(zdict_get_int(zdict, "bank"));
    uint64_t status = zdict_get_int(zdict, "status");
    uint64_t mcg_status = zdict_get_int(zdict, "mcg_status");
    uint64_t addr = zdict_get_int(zdict, "addr");
    uint64_t misc = zdict_get_int(zdict, "misc");
    int flags = MCE_INJECT_UNCOND_AO;
    if (zdict_get_try_bool(zdict, "broadcast", false)) {
        flags |= MCE_INJECT_BROADCAST;
    }
    Error *err = nullptr;
    CPUState *cs = zuvo_get_cpu(cpu_index);
    if (cs) {
        cpu_x86_inject_mce(X86_CPU(cs), bank, status, mcg_status, addr, misc, flags, &err);
    } else {
        error_setg(&err, "Invalid CPU %d", cpu_index);
    }
    hmp_handle_error(mon, err);
}
