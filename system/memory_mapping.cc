// Guest memory pictures for the dump: the RAM blocks of system memory,
// collected with a short-lived listener, and sorted mapping lists that
// merge triples continuing each other and can be clipped to a window.
#include "util/osdep.h"
#include "system/memory_mapping.h"
#include "system/memory.h"
#include "system/address-spaces.h"
#include "system/ram-discard.h"
#include "hw/core/cpu.h"
#include "util/error.h"

// ---- Mapping lists ------------------------------------------------------------

static void memory_mapping_list_add_mapping_sorted(MemoryMappingList *list,
                                                   MemoryMapping *mapping)
{
    MemoryMapping *p;
    ZTAILQ_FOREACH(p, &list->head, next) {
        if (p->phys_addr >= mapping->phys_addr) {
            ZTAILQ_INSERT_BEFORE(p, mapping, next);
            return;
        }
    }
    ZTAILQ_INSERT_TAIL(&list->head, mapping, next);
}

static void create_new_memory_mapping(MemoryMappingList *list, hwaddr phys_addr,
                                      hwaddr virt_addr, ram_addr_t length)
{
    MemoryMapping *mapping = g_new0(MemoryMapping, 1);
    mapping->phys_addr = phys_addr;
    mapping->virt_addr = virt_addr;
    mapping->length = length;
    list->last_mapping = mapping;
    list->num++;
    memory_mapping_list_add_mapping_sorted(list, mapping);
}

static bool mapping_contiguous(const MemoryMapping *map, hwaddr phys_addr, hwaddr virt_addr)
{
    return phys_addr == map->phys_addr + map->length &&
           virt_addr == map->virt_addr + map->length;
}

// The triple overlaps or touches the mapping's physical range.
static bool mapping_have_same_region(const MemoryMapping *map, hwaddr phys_addr,
                                     ram_addr_t length)
{
    return !(phys_addr + length < map->phys_addr || phys_addr >= map->phys_addr + map->length);
}

// Physical and virtual offsets agree, so the triple is part of the mapping.
static bool mapping_conflict(const MemoryMapping *map, hwaddr phys_addr, hwaddr virt_addr)
{
    return virt_addr - map->virt_addr != phys_addr - map->phys_addr;
}

static void mapping_merge(MemoryMapping *map, hwaddr virt_addr, ram_addr_t length)
{
    if (virt_addr < map->virt_addr) {
        map->length += map->virt_addr - virt_addr;
        map->phys_addr -= map->virt_addr - virt_addr;
        map->virt_addr = virt_addr;
    }
    if (virt_addr + length > map->virt_addr + map->length) {
        map->length = virt_addr + length - map->virt_addr;
    }
}

void memory_mapping_list_add_merge_sorted(MemoryMappingList *list, hwaddr phys_addr,
                                          hwaddr virt_addr, ram_addr_t length)
{
    if (ZTAILQ_EMPTY(&list->head)) {
        create_new_memory_mapping(list, phys_addr, virt_addr, length);
        return;
    }
    MemoryMapping *last = list->last_mapping;
    if (last && mapping_contiguous(last, phys_addr, virt_addr)) {
        last->length += length;
        return;
    }
    MemoryMapping *memory_mapping;
    ZTAILQ_FOREACH(memory_mapping, &list->head, next) {
        if (mapping_contiguous(memory_mapping, phys_addr, virt_addr)) {
            memory_mapping->length += length;
            list->last_mapping = memory_mapping;
            return;
        }
        if (phys_addr + length < memory_mapping->phys_addr) {
            break;
        }
        if (mapping_have_same_region(memory_mapping, phys_addr, length) &&
            !mapping_conflict(memory_mapping, phys_addr, virt_addr)) {
            mapping_merge(memory_mapping, virt_addr, length);
            list->last_mapping = memory_mapping;
            return;
        }
    }
    create_new_memory_mapping(list, phys_addr, virt_addr, length);
}

void memory_mapping_list_free(MemoryMappingList *list)
{
    MemoryMapping *p, *q;
    ZTAILQ_FOREACH_SAFE(p, &list->head, next, q) {
        ZTAILQ_REMOVE(&list->head, p, next);
        g_free(p);
    }
    list->num = 0;
    list->last_mapping = nullptr;
}

void memory_mapping_list_init(MemoryMappingList *list)
{
    list->num = 0;
    list->last_mapping = nullptr;
    ZTAILQ_INIT(&list->head);
}

void memory_mapping_filter(MemoryMappingList *list, int64_t begin, int64_t length)
{
    MemoryMapping *cur, *next;
    ZTAILQ_FOREACH_SAFE(cur, &list->head, next, next) {
        if (cur->phys_addr >= (hwaddr)(begin + length) ||
            cur->phys_addr + cur->length <= (hwaddr)begin) {
            ZTAILQ_REMOVE(&list->head, cur, next);
            g_free(cur);
            list->num--;
            continue;
        }
        if (cur->phys_addr < (hwaddr)begin) {
            hwaddr cut = (hwaddr)begin - cur->phys_addr;
            cur->length -= cut;
            if (cur->virt_addr) {
                cur->virt_addr += cut;
            }
            cur->phys_addr = begin;
        }
        if (cur->phys_addr + cur->length > (hwaddr)(begin + length)) {
            cur->length = begin + length - cur->phys_addr;
        }
    }
}

// ---- Guest physical blocks ------------------------------------------------------

void guest_phys_blocks_init(GuestPhysBlockList *list)
{
    list->num = 0;
    ZTAILQ_INIT(&list->head);
}

void guest_phys_blocks_free(GuestPhysBlockList *list)
{
    GuestPhysBlock *p, *q;
    ZTAILQ_FOREACH_SAFE(p, &list->head, next, q) {
        ZTAILQ_REMOVE(&list->head, p, next);
        memory_region_unref(p->mr);
        g_free(p);
    }
    list->num = 0;
}

typedef struct GuestPhysListener {
    GuestPhysBlockList *list = nullptr;
    MemoryListener listener = {};
} GuestPhysListener;

static void guest_phys_block_add_section(GuestPhysListener *g, MemoryRegionSection *section)
{
    const hwaddr target_start = section->offset_within_address_space;
    const hwaddr target_end = target_start + int128_get64(section->size);
    uint8_t *host_addr =
        (uint8_t *)memory_region_get_ram_ptr(section->mr) + section->offset_within_region;

    GuestPhysBlock *predecessor = nullptr;
    if (!ZTAILQ_EMPTY(&g->list->head)) {
        hwaddr predecessor_size;
        predecessor = ZTAILQ_LAST(&g->list->head);
        predecessor_size = predecessor->target_end - predecessor->target_start;
        // Sections arrive in address order without overlap.
        g_assert(predecessor->target_end <= target_start);
        if (predecessor->target_end < target_start ||
            predecessor->host_addr + predecessor_size != host_addr ||
            predecessor->mr != section->mr) {
            predecessor = nullptr;
        }
    }
    if (predecessor) {
        predecessor->target_end = target_end;
        return;
    }
    GuestPhysBlock *block = g_new0(GuestPhysBlock, 1);
    block->target_start = target_start;
    block->target_end = target_end;
    block->host_addr = host_addr;
    block->mr = section->mr;
    memory_region_ref(section->mr);
    ZTAILQ_INSERT_TAIL(&g->list->head, block, next);
    ++g->list->num;
}

static int guest_phys_ram_populate_cb(MemoryRegionSection *section, void *opaque)
{
    guest_phys_block_add_section(static_cast<GuestPhysListener *>(opaque), section);
    return 0;
}

static void guest_phys_blocks_region_add(MemoryListener *listener,
                                         MemoryRegionSection *section)
{
    GuestPhysListener *g = container_of(listener, GuestPhysListener, listener);
    // Only RAM that the dump can read back is of interest.
    if (!memory_region_is_ram(section->mr) || memory_region_is_ram_device(section->mr) ||
        memory_region_is_nonvolatile(section->mr)) {
        return;
    }
    RamDiscardManager *rdm = memory_region_get_ram_discard_manager(section->mr);
    if (rdm) {
        ram_discard_manager_replay_populated(rdm, section, guest_phys_ram_populate_cb, g);
        return;
    }
    guest_phys_block_add_section(g, section);
}

void guest_phys_blocks_append(GuestPhysBlockList *list)
{
    GuestPhysListener g = {};
    g.listener.region_add = &guest_phys_blocks_region_add;
    g.list = list;
    memory_listener_register(&g.listener, &address_space_memory);
    memory_listener_unregister(&g.listener);
}

// ---- Mappings from the vCPUs ------------------------------------------------------

static CPUState *find_paging_enabled_cpu(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (cpu_paging_enabled(cpu)) {
            return cpu;
        }
    }
    return nullptr;
}

bool zuvo_get_guest_memory_mapping(MemoryMappingList *list,
                                   const GuestPhysBlockList *guest_phys_blocks, Error **errp)
{
    ERRP_GUARD();
    CPUState *first_paging_enabled_cpu = find_paging_enabled_cpu();
    if (first_paging_enabled_cpu) {
        for (CPUState *cpu = first_paging_enabled_cpu; cpu; cpu = CPU_NEXT(cpu)) {
            if (!cpu_get_memory_mapping(cpu, list, errp)) {
                return false;
            }
        }
        return true;
    }
    // No vCPU translates: guest virtual addresses are physical ones.
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &guest_phys_blocks->head, next) {
        ram_addr_t offset = block->target_start;
        ram_addr_t length = block->target_end - block->target_start;
        create_new_memory_mapping(list, offset, offset, length);
    }
    return true;
}

void zuvo_get_guest_simple_memory_mapping(MemoryMappingList *list,
                                          const GuestPhysBlockList *guest_phys_blocks)
{
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &guest_phys_blocks->head, next) {
        create_new_memory_mapping(list, block->target_start, 0,
                                  block->target_end - block->target_start);
    }
}
