// What a guest memory dump asks of the x86 CPU model: the ELF parameters,
// the two notes per vCPU ("CORE" process status for the debuggers, "ZUVO"
// with the whole segment state) and the virtual-to-physical mappings of the
// current page tables.  The page tables are the guest's: an entry that
// cannot be read counts as not present, and the walk visits a fixed number
// of entries whatever they hold.
#include "util/osdep.h"
#include "system/dump.h"
#include "system/memory-access.h"
#include "target/i386/arch-dump.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// Turns x86 CPU state into ELF dump parameters, per-vCPU notes and a list of memory mappings. The
// note writers fill a zeroed stack buffer at fixed byte offsets and hand it to the caller's
// callback in one piece; the 64-bit entry points forward to the 32-bit ones, so both ELF classes
// carry the same note layout. The mapping side collects pages into a flat vector with one of two
// table walkers, then sorts and joins them into the caller's list.
constexpr int kNoteHeaderSize = 12;
constexpr int kCoreNoteDescSize = 144;
constexpr int kZuvoNoteDescSize = 440;
// Header, "CORE\0" padded to 8, descriptor.
constexpr int kCoreNoteSize = kNoteHeaderSize + 8 + kCoreNoteDescSize;
constexpr int kZuvoNoteSize = kNoteHeaderSize + 8 + kZuvoNoteDescSize;
// Note readers rely on fixed offsets, so a changed descriptor size must stop the build here. The
// sums are 12 + 8 + 144 = 164 and 12 + 8 + 440 = 460.
static_assert(kCoreNoteSize == 164 && kZuvoNoteSize == 460);

void put16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}
void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}
void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// Header and name; returns where the descriptor starts.
uint8_t *note_header(uint8_t *buf, const char *name, uint32_t descsz, uint32_t type)
{
    // The recorded name size counts the terminating NUL but not the padding, so "CORE" gives 5
    // although the name takes 8 bytes.
    put32(buf, uint32_t(strlen(name) + 1));
    put32(buf + 4, descsz);
    put32(buf + 8, type);
    // The terminator and padding are not written, so the buffer must arrive zeroed. The name may
    // have at most 7 characters, or it would run into the descriptor.
    memcpy(buf + kNoteHeaderSize, name, strlen(name));
    return buf + kNoteHeaderSize + 8;
}

// Reduces the callback's result to 0 or -1; any non-negative return counts as success.
int write_note(WriteCoreDumpFunction f, void *opaque, const uint8_t *buf, size_t size)
{
    return f(buf, size, opaque) < 0 ? -1 : 0;
}

// Fills 24 bytes: three 32-bit fields, a zero pad that brings the base to offset 16, and the
// 64-bit base. The caller's stride must match this size.
void put_segment(uint8_t *p, const SegmentCache &sc)
{
    put32(p, sc.selector);
    put32(p + 4, sc.limit);
    put32(p + 8, sc.flags);
    put32(p + 12, 0);
    put64(p + 16, sc.base);
}

// One page-table entry read from the CPU's address space; false when the
// read does not reach memory (then the entry counts as not present).
bool load_entry(AddressSpace *as, hwaddr addr, bool wide, uint64_t *entry)
{
    MemTxResult r = MEMTX_OK;
    *entry = wide ? address_space_ldq_le(as, addr, MEMTXATTRS_UNSPECIFIED, &r)
                  : address_space_ldl_le(as, addr, MEMTXATTRS_UNSPECIFIED, &r);
    return r == MEMTX_OK;
}

struct Page {
    hwaddr phys, virt, len;
};
typedef std::vector<Page> PageList;

// Drops pages backed by device memory, so they never reach the mapping list.
void add_page(AddressSpace *as, PageList *pages, hwaddr phys, hwaddr virt, hwaddr len)
{
    if (address_space_is_io(as, phys)) {
        return;
    }
    pages->push_back({phys, virt, len});
}

// Puts the walk's pages into LIST, merged with what it holds: sorted by
// physical address, runs that continue or overlap each other at the same
// virtual offset joined.  Sorting first keeps this n log n however the
// guest's tables scatter their pages (inserting a million scattered pages
// one by one into a sorted list would take hours).
void merge_into_list(MemoryMappingList *list, PageList *pages)
{
    MemoryMapping *m;
    ZTAILQ_FOREACH(m, &list->head, next) {
        pages->push_back({m->phys_addr, m->virt_addr, m->length});
    }
    // The old entries were copied into the vector above, so they can be released before the list
    // is rebuilt. Doing this earlier would lose them.
    memory_mapping_list_free(list);
    std::stable_sort(pages->begin(), pages->end(), [](const Page &a, const Page &b) {
        return a.phys != b.phys ? a.phys < b.phys : a.virt < b.virt;
    });
    MemoryMapping *cur = nullptr;
    for (const Page &p : *pages) {
        // Joins only with the latest run, which the sort makes sufficient for plain neighbours.
        // Physical 0x1000 at virtual 0xC0001000 and physical 0x2000 at 0xC0002000, each 0x1000
        // long, touch and share the offset 0xC0000000, so they become one run of 0x2000. The
        // subtraction is unsigned and may wrap, which leaves the equality test valid.
        if (cur && p.phys <= cur->phys_addr + cur->length &&
            p.virt - p.phys == cur->virt_addr - cur->phys_addr) {
            // The maximum matters when a small page lies inside a larger run already recorded: the
            // run must not shrink to the end of the small page.
            cur->length = MAX(cur->length, p.phys + p.len - cur->phys_addr);
            continue;
        }
        cur = g_new0(MemoryMapping, 1);
        cur->phys_addr = p.phys;
        cur->virt_addr = p.virt;
        cur->length = p.len;
        ZTAILQ_INSERT_TAIL(&list->head, cur, next);
        list->num++;
    }
    // Stays null when no page was collected, matching the empty list.
    list->last_mapping = cur;
}

void walk_pae(AddressSpace *as, PageList *list, hwaddr cr3, uint32_t a20)
{
    // The PAE top-level table has four 8-byte entries and is 32-byte aligned, so only the low five
    // bits of CR3 are dropped.
    hwaddr pdpt = cr3 & ~hwaddr(0x1f);
    for (unsigned i = 0; i < 4; i++) {
        uint64_t pdpe = 0;
        if (!load_entry(as, (pdpt + i * 8) & a20, true, &pdpe) || !(pdpe & PG_PRESENT_MASK)) {
            continue;
        }
        hwaddr line = hwaddr(i) << 30;
        hwaddr pd = pdpe & ~hwaddr(0xfff);
        for (unsigned j = 0; j < 512; j++) {
            uint64_t pde = 0;
            if (!load_entry(as, (pd + j * 8) & a20, true, &pde) || !(pde & PG_PRESENT_MASK)) {
                continue;
            }
            // Each directory entry spans 2 MiB. With i = 1 and j = 2 the virtual start is
            // 0x40000000 | 0x400000 = 0x40400000.
            hwaddr start = line | (hwaddr(j) << 21);
            // With PAE the large-page bit counts regardless of CR4.PSE, hence no flag parameter as
            // in the legacy walker.
            if (pde & PG_PSE_MASK) {
                hwaddr phys = pde & ~hwaddr(0x1fffff) & ~(hwaddr(1) << 63);
                add_page(as, list, phys, start, 0x200000);
                continue;
            }
            hwaddr pt = pde & 0x000ffffffffff000ULL;
            for (unsigned k = 0; k < 512; k++) {
                uint64_t pte = 0;
                if (!load_entry(as, (pt + k * 8) & a20, true, &pte) || !(pte & PG_PRESENT_MASK)) {
                    continue;
                }
                hwaddr phys = pte & ~hwaddr(0xfff) & ~(hwaddr(1) << 63);
                add_page(as, list, phys, start | (hwaddr(k) << 12), 4096);
            }
        }
    }
}

void walk_legacy(AddressSpace *as, PageList *list, hwaddr cr3, uint32_t a20, bool pse)
{
    hwaddr pd = cr3 & ~hwaddr(0xfff) & 0xffffffffULL;
    for (unsigned i = 0; i < 1024; i++) {
        uint64_t pde = 0;
        if (!load_entry(as, (pd + i * 4) & a20, false, &pde) || !(pde & PG_PRESENT_MASK)) {
            continue;
        }
        hwaddr start = hwaddr(i) << 22;
        // Without CR4.PSE the size bit is ignored and the entry points to a page table like any
        // other.
        if ((pde & PG_PSE_MASK) && pse) {
            // Entry bits 13-20 are physical bits 32-39.
            hwaddr phys = (pde & 0xffc00000ULL) | ((pde & 0x001fe000ULL) << 19);
            add_page(as, list, phys, start, 0x400000);
            continue;
        }
        hwaddr pt = pde & 0xfffff000ULL;
        for (unsigned k = 0; k < 1024; k++) {
            uint64_t pte = 0;
            if (!load_entry(as, (pt + k * 4) & a20, false, &pte) || !(pte & PG_PRESENT_MASK)) {
                continue;
            }
            add_page(as, list, pte & 0xfffff000ULL, start | (hwaddr(k) << 12), 4096);
        }
    }
}

} // namespace

int x86_get_dump_info(ArchDumpInfo *info, const GuestPhysBlockList *guest_phys_blocks)
{
    info->d_machine = DUMP_ELF_MACHINE_386;
    info->d_endian = DUMP_ELF_LITTLE_ENDIAN;
    info->d_class = DUMP_ELF_CLASS32;
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &guest_phys_blocks->head, next) {
        // The end is exclusive, so memory ending exactly at 4 GiB still fits the 32-bit class. One
        // block beyond it settles the answer.
        if (block->target_end > 0x100000000ULL) {
            info->d_class = DUMP_ELF_CLASS64;
            break;
        }
    }
    return 0;
}

ssize_t x86_get_note_size(int, int machine, int nr_cpus)
{
    // This has to equal what the two note writers emit per vCPU: 164 + 460 = 624 bytes, so two
    // vCPUs need 1248.
    int per_cpu = machine == DUMP_ELF_MACHINE_386 ? kCoreNoteSize + kZuvoNoteSize : 480;
    return ssize_t(per_cpu) * nr_cpus;
}

int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, DumpState *s)
{
    const CPUX86State *env = &X86_CPU(cs)->env;
    // Zeroing matters beyond the name padding: descriptor fields not set below are written out as
    // zero.
    uint8_t buf[kCoreNoteSize] = {};
    uint8_t *d = note_header(buf, "CORE", kCoreNoteDescSize, 1 /* NT_PRSTATUS */);
    put32(d + 24, uint32_t(cpuid));
    // The order is that of the i386 register block in the process status, not the CPU's own
    // numbering. Seven 4-byte values from offset 72 end at 100, where the segment selectors begin.
    const uint32_t gprs[] = {uint32_t(env->regs[R_EBX]), uint32_t(env->regs[R_ECX]),
                             uint32_t(env->regs[R_EDX]), uint32_t(env->regs[R_ESI]),
                             uint32_t(env->regs[R_EDI]), uint32_t(env->regs[R_EBP]),
                             uint32_t(env->regs[R_EAX])};
    for (unsigned i = 0; i < 7; i++) {
        put32(d + 72 + 4 * i, gprs[i]);
    }
    put16(d + 100, uint16_t(env->segs[R_DS].selector));
    put16(d + 104, uint16_t(env->segs[R_ES].selector));
    put16(d + 108, uint16_t(env->segs[R_FS].selector));
    put16(d + 112, uint16_t(env->segs[R_GS].selector));
    put32(d + 120, uint32_t(env->eip));
    put16(d + 124, uint16_t(env->segs[R_CS].selector));
    // The flags are computed rather than read from a field, because the emulator keeps the
    // condition codes in a separate lazy form.
    put32(d + 128, uint32_t(cpu_compute_eflags(env)));
    put32(d + 132, uint32_t(env->regs[R_ESP]));
    put16(d + 136, uint16_t(env->segs[R_SS].selector));
    return write_note(f, s, buf, sizeof(buf));
}

int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, DumpState *s)
{
    return x86_cpu_write_elf32_note(f, cs, cpuid, s);
}

int x86_cpu_write_elf32_zuvonote(WriteCoreDumpFunction f, CPUState *cs, DumpState *s)
{
    const CPUX86State *env = &X86_CPU(cs)->env;
    uint8_t buf[kZuvoNoteSize] = {};
    uint8_t *d = note_header(buf, "ZUVO", kZuvoNoteDescSize, 0);
    put32(d, 1);
    put32(d + 4, kZuvoNoteDescSize);
    // The note has its own register order, with ESP before EBP, so the values are picked through
    // this table. Each is cut to 32 bits and zero-extended into an 8-byte slot.
    const int order[] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_ESP, R_EBP};
    for (unsigned i = 0; i < 8; i++) {
        put64(d + 8 + 8 * i, uint32_t(env->regs[order[i]]));
    }
    put64(d + 136, uint32_t(env->eip));
    put64(d + 144, uint32_t(cpu_compute_eflags(env)));
    const SegmentCache *segs[] = {&env->segs[R_CS], &env->segs[R_DS], &env->segs[R_ES],
                                  &env->segs[R_FS], &env->segs[R_GS], &env->segs[R_SS],
                                  &env->ldt,        &env->tr,         &env->gdt,
                                  &env->idt};
    for (unsigned i = 0; i < 10; i++) {
        // Ten entries of 24 bytes fill offsets 152 to 391, so the control registers start at 392.
        // Reordering the table above would change the format.
        put_segment(d + 152 + 24 * i, *segs[i]);
    }
    for (unsigned i = 0; i < 5; i++) {
        put64(d + 392 + 8 * i, uint32_t(env->cr[i]));
    }
    return write_note(f, s, buf, sizeof(buf));
}

int x86_cpu_write_elf64_zuvonote(WriteCoreDumpFunction f, CPUState *cs, DumpState *s)
{
    return x86_cpu_write_elf32_zuvonote(f, cs, s);
}

// Adds this vCPU's mappings to what the list already holds, so it can be called for several vCPUs
// in turn. With paging off it succeeds and leaves the list untouched.
bool x86_cpu_get_memory_mapping(CPUState *cs, MemoryMappingList *list, Error **)
{
    const CPUX86State *env = &X86_CPU(cs)->env;
    if (!cpu_paging_enabled(cs)) {
        return true;
    }
    uint32_t a20 = (env->hflags & HF_SMM_MASK) ? ~0u : uint32_t(env->a20_mask);
    PageList pages;
    // CR4.PAE decides the entry width and the table depth, so the walker must be chosen before any
    // table is read.
    if (env->cr[4] & CR4_PAE_MASK) {
        walk_pae(cs->as, &pages, env->cr[3], a20);
    } else {
        walk_legacy(cs->as, &pages, env->cr[3], a20, env->cr[4] & CR4_PSE_MASK);
    }
    merge_into_list(list, &pages);
    return true;
}
