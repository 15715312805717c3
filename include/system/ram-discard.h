// RAM discard manager: one per RAM region with discardable parts; combines
// the populated/discarded opinions of its sources and tells its listeners
// when ranges change state.  RAM-block attributes are the one source type.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "zom/object.h"
#include "system/memory.h"

#define TYPE_RAM_DISCARD_MANAGER "ram-discard-manager"
#define TYPE_RAM_DISCARD_SOURCE "ram-discard-source"
#define TYPE_RAM_BLOCK_ATTRIBUTES "ram-block-attributes"

typedef struct RamDiscardSourceClass RamDiscardSourceClass;
typedef struct RamDiscardListener RamDiscardListener;
typedef struct RamDiscardSourceEntry RamDiscardSourceEntry;
typedef struct RamBlockAttributes RamBlockAttributes;

DECLARE_INSTANCE_CHECKER(RamDiscardManager, RAM_DISCARD_MANAGER, TYPE_RAM_DISCARD_MANAGER)
DECLARE_CLASS_CHECKERS(RamDiscardSourceClass, RAM_DISCARD_SOURCE, TYPE_RAM_DISCARD_SOURCE)
DECLARE_INSTANCE_CHECKER(RamDiscardSource, RAM_DISCARD_SOURCE, TYPE_RAM_DISCARD_SOURCE)
DECLARE_INSTANCE_CHECKER(RamBlockAttributes, RAM_BLOCK_ATTRIBUTES, TYPE_RAM_BLOCK_ATTRIBUTES)

typedef int (*NotifyRamPopulate)(RamDiscardListener *rdl, MemoryRegionSection *section);
typedef void (*NotifyRamDiscard)(RamDiscardListener *rdl, MemoryRegionSection *section);
typedef int (*ReplayRamDiscardState)(MemoryRegionSection *section, void *opaque);

struct RamDiscardSourceClass {
    InterfaceClass parent_class = {};
    uint64_t (*get_min_granularity)(const RamDiscardSource *rds,
                                    const MemoryRegion *mr) = nullptr;
    bool (*is_populated)(const RamDiscardSource *rds,
                         const MemoryRegionSection *section) = nullptr;
};

// Owned by its registrant; `section` is the manager's private copy.
struct RamDiscardListener {
    NotifyRamPopulate notify_populate = nullptr;
    NotifyRamDiscard notify_discard = nullptr;
    MemoryRegionSection *section = nullptr;
    ZLIST_ENTRY(RamDiscardListener) next = {};
};

struct RamDiscardSourceEntry {
    RamDiscardSource *rds = nullptr;
    ZLIST_ENTRY(RamDiscardSourceEntry) next = {};
};

struct RamDiscardManager {
    Object parent = {};
    MemoryRegion *mr = nullptr;
    ZLIST_HEAD(, RamDiscardSourceEntry) source_list = {};
    uint64_t min_granularity = 0;
    ZLIST_HEAD(, RamDiscardListener) rdl_list = {};
};

struct RamBlockAttributes {
    Object parent = {};
    RAMBlock *ram_block = nullptr;
    unsigned bitmap_size = 0;
    uint32_t *bitmap = nullptr;  // one bit per host page, set = populated
};

static inline void ram_discard_listener_init(RamDiscardListener *rdl,
                                             NotifyRamPopulate populate_fn,
                                             NotifyRamDiscard discard_fn)
{
    rdl->notify_populate = populate_fn;
    rdl->notify_discard = discard_fn;
}

uint64_t ram_discard_source_get_min_granularity(const RamDiscardSource *rds,
                                                const MemoryRegion *mr);
bool ram_discard_source_is_populated(const RamDiscardSource *rds,
                                     const MemoryRegionSection *section);

RamDiscardManager *ram_discard_manager_new(MemoryRegion *mr);
int ram_discard_manager_add_source(RamDiscardManager *rdm, RamDiscardSource *source);
int ram_discard_manager_del_source(RamDiscardManager *rdm, RamDiscardSource *source);
uint64_t ram_discard_manager_get_min_granularity(const RamDiscardManager *rdm,
                                                 const MemoryRegion *mr);
bool ram_discard_manager_is_populated(const RamDiscardManager *rdm,
                                      const MemoryRegionSection *section);
int ram_discard_manager_replay_populated(const RamDiscardManager *rdm,
                                         MemoryRegionSection *section,
                                         ReplayRamDiscardState replay_fn, void *opaque);
int ram_discard_manager_replay_discarded(const RamDiscardManager *rdm,
                                         MemoryRegionSection *section,
                                         ReplayRamDiscardState replay_fn, void *opaque);
void ram_discard_manager_register_listener(RamDiscardManager *rdm, RamDiscardListener *rdl,
                                           MemoryRegionSection *section);
void ram_discard_manager_unregister_listener(RamDiscardManager *rdm, RamDiscardListener *rdl);
int ram_discard_manager_replay_populated_to_listeners(RamDiscardManager *rdm);
int ram_discard_manager_notify_populate(RamDiscardManager *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size);
void ram_discard_manager_notify_discard(RamDiscardManager *rdm, RamDiscardSource *source,
                                        uint64_t offset, uint64_t size);
void ram_discard_manager_notify_discard_all(RamDiscardManager *rdm, RamDiscardSource *source);

// The region layer's side: a RAM region creates its manager on the first
// source and drops it when the last source and listener are gone.
int memory_region_add_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source);
int memory_region_del_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source);

RamBlockAttributes *ram_block_attributes_create(RAMBlock *ram_block);
void ram_block_attributes_destroy(RamBlockAttributes *attr);
int ram_block_attributes_state_change(RamBlockAttributes *attr, uint64_t offset, uint64_t size,
                                      bool to_discard);
