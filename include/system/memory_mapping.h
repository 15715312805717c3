// Pictures of guest memory for the memory dump: the guest-physical RAM
// blocks of system memory, and (physical, virtual, length) mapping lists
// kept sorted by physical address and merged where they continue each other.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "exec/hwaddr.h"
#include "exec/cpu-common.h"

typedef struct Error Error;
typedef struct MemoryRegion MemoryRegion;
#include "exec/vaddr.h"

// One run of guest-physical RAM; holds a reference on the region's owner.
typedef struct GuestPhysBlock {
    hwaddr target_start = 0;
    hwaddr target_end = 0;  // exclusive
    uint8_t *host_addr = nullptr;
    MemoryRegion *mr = nullptr;
    ZTAILQ_ENTRY(GuestPhysBlock) next = {};
} GuestPhysBlock;

typedef struct GuestPhysBlockList {
    unsigned num = 0;
    ZTAILQ_HEAD(, GuestPhysBlock) head = {};
} GuestPhysBlockList;

typedef struct MemoryMapping {
    hwaddr phys_addr = 0;
    vaddr virt_addr = 0;  // 0: no virtual address
    ram_addr_t length = 0;
    ZTAILQ_ENTRY(MemoryMapping) next = {};
} MemoryMapping;

typedef struct MemoryMappingList {
    unsigned int num = 0;
    // Most recently created or extended mapping: where the next triple most
    // likely continues.
    MemoryMapping *last_mapping = nullptr;
    ZTAILQ_HEAD(, MemoryMapping) head = {};
} MemoryMappingList;

void guest_phys_blocks_init(GuestPhysBlockList *list);
void guest_phys_blocks_append(GuestPhysBlockList *list);
void guest_phys_blocks_free(GuestPhysBlockList *list);

void memory_mapping_list_init(MemoryMappingList *list);
void memory_mapping_list_add_merge_sorted(MemoryMappingList *list, hwaddr phys_addr,
                                          hwaddr virt_addr, ram_addr_t length);
void memory_mapping_list_free(MemoryMappingList *list);
[[nodiscard]] bool zuvo_get_guest_memory_mapping(MemoryMappingList *list,
                                                 const GuestPhysBlockList *guest_phys_blocks,
                                                 Error **errp);
void zuvo_get_guest_simple_memory_mapping(MemoryMappingList *list,
                                          const GuestPhysBlockList *guest_phys_blocks);
void memory_mapping_filter(MemoryMappingList *list, int64_t begin, int64_t length);
