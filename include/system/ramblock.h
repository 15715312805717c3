// RAM blocks: host memory of RAM-backed regions at their place in the one
// linear RAM address space, and the global list of blocks.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "exec/cpu-common.h"

typedef struct Error Error;
typedef struct MemoryRegion MemoryRegion;
typedef struct RamBlockAttributes RamBlockAttributes;
typedef struct DirtyMemoryBlocks DirtyMemoryBlocks;
typedef struct RAMBlockNotifier RAMBlockNotifier;

typedef void (*RAMBlockResized)(const char *idstr, uint64_t new_size, void *host);

typedef struct RAMBlock {
    struct rcu_head rcu = {};
    MemoryRegion *mr = nullptr;
    uint8_t *host = nullptr;
    uint8_t *colo_cache = nullptr;
    ram_addr_t offset = 0;
    ram_addr_t used_length = 0;
    ram_addr_t max_length = 0;
    RAMBlockResized resized = nullptr;
    uint32_t flags = 0;
    char idstr[256] = {};
    ZLIST_ENTRY(RAMBlock) next = {};
    ZLIST_HEAD(, RAMBlockNotifier) ramblock_notifiers = {};
    Error *cpr_blocker = nullptr;
    int fd = -1;
    uint64_t fd_offset = 0;
    int guest_memfd_private = -1;
    RamBlockAttributes *attributes = nullptr;
    size_t page_size = 0;
    uint32_t *bmap = nullptr;
    uint32_t *file_bmap = nullptr;
    int64_t bitmap_offset = 0;
    uint64_t pages_offset = 0;
    uint32_t *receivedmap = nullptr;
    uint32_t *pending_bmap = nullptr;
    uint32_t *clear_bmap = nullptr;
    uint8_t clear_bmap_shift = 0;
    ram_addr_t postcopy_length = 0;
} RAMBlock;

// Hooks told about every block's host memory (subsystem 5 registers them).
struct RAMBlockNotifier {
    void (*ram_block_added)(RAMBlockNotifier *n, void *host, size_t size,
                            size_t max_size) = nullptr;
    void (*ram_block_removed)(RAMBlockNotifier *n, void *host, size_t size,
                              size_t max_size) = nullptr;
    void (*ram_block_resized)(RAMBlockNotifier *n, void *host, size_t old_size,
                              size_t new_size) = nullptr;
    ZLIST_ENTRY(RAMBlockNotifier) next = {};
};

typedef struct RAMList {
    ZuvoMutex mutex = {};
    RAMBlock *mru_block = nullptr;
    // Largest max_length first; equal sizes keep their insertion order.
    ZLIST_HEAD(, RAMBlock) blocks = {};
    DirtyMemoryBlocks *dirty_memory[3] = {};
    unsigned num_dirty_blocks = 0;
    uint32_t version = 0;
    ZLIST_HEAD(, RAMBlockNotifier) ramblock_notifiers = {};
} RAMList;

extern RAMList ram_list;

#define RAMBLOCK_FOREACH(block) ZLIST_FOREACH_RCU(block, &ram_list.blocks, next)

// ---- Allocation, naming, resizing, freeing ------------------------------------

RAMBlock *zuvo_ram_alloc_internal(ram_addr_t size, ram_addr_t max_size,
                                  RAMBlockResized resized, void *host, uint32_t ram_flags,
                                  MemoryRegion *mr, Error **errp);
RAMBlock *zuvo_ram_alloc(ram_addr_t size, uint32_t ram_flags, MemoryRegion *mr, Error **errp);
RAMBlock *zuvo_ram_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp);
RAMBlock *zuvo_ram_alloc_resizeable(ram_addr_t size, ram_addr_t max_size,
                                    RAMBlockResized resized, MemoryRegion *mr, Error **errp);
void zuvo_ram_free(RAMBlock *block);
int zuvo_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp);

typedef struct DeviceState DeviceState;
void zuvo_ram_set_idstr(RAMBlock *block, const char *name, DeviceState *dev);
void zuvo_ram_unset_idstr(RAMBlock *block);
const char *zuvo_ram_get_idstr(RAMBlock *rb);

// ---- Lookups -----------------------------------------------------------------------

RAMBlock *zuvo_get_ram_block(ram_addr_t addr);
void *zuvo_map_ram_ptr(RAMBlock *block, ram_addr_t addr);
void *zuvo_ram_ptr_length(RAMBlock *block, ram_addr_t addr, hwaddr *size);
RAMBlock *zuvo_ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset);
ram_addr_t zuvo_ram_addr_from_host(void *ptr);
ram_addr_t zuvo_ram_addr_from_host_nofail(void *ptr);
ram_addr_t zuvo_ram_block_host_offset(RAMBlock *rb, void *host);
RAMBlock *zuvo_ram_block_by_name(const char *name);
void *gpa2hva(MemoryRegion **p_mr, hwaddr addr, uint64_t size, Error **errp);
typedef int(RAMBlockIterFunc)(RAMBlock *rb, void *opaque);
int zuvo_ram_foreach_block(RAMBlockIterFunc func, void *opaque);

static inline bool offset_in_ramblock(RAMBlock *b, ram_addr_t offset)
{
    return b && b->host && offset < b->used_length;
}

// ---- Information ------------------------------------------------------------------

GString *ram_block_format(void);
size_t zuvo_ram_pagesize(RAMBlock *block);
// The host's page size, asked once.
size_t zuvo_host_page_size(void);
size_t zuvo_ram_pagesize_largest(void);
long zuvo_minrampagesize(void);
long zuvo_maxrampagesize(void);
void *zuvo_ram_get_host_addr(RAMBlock *rb);
ram_addr_t zuvo_ram_get_offset(RAMBlock *rb);
ram_addr_t zuvo_ram_get_used_length(RAMBlock *rb);
ram_addr_t zuvo_ram_get_max_length(RAMBlock *rb);
int zuvo_ram_get_fd(RAMBlock *rb);
uint64_t zuvo_ram_get_fd_offset(RAMBlock *rb);
bool zuvo_ram_is_shared(RAMBlock *rb);
// The block's memory is private anonymous memory mapped by this layer:
// a page of it the host never backed reads as zero.
bool zuvo_ram_is_private_anon(RAMBlock *rb);
bool zuvo_ram_is_noreserve(RAMBlock *rb);
bool zuvo_ram_is_uf_zeroable(RAMBlock *rb);
void zuvo_ram_set_uf_zeroable(RAMBlock *rb);
bool zuvo_ram_is_migratable(RAMBlock *rb);
void zuvo_ram_set_migratable(RAMBlock *rb);
void zuvo_ram_unset_migratable(RAMBlock *rb);
bool zuvo_ram_is_named_file(RAMBlock *rb);
bool ram_block_is_pmem(RAMBlock *rb);

// ---- Write-back and discard -----------------------------------------------------

void zuvo_ram_msync(RAMBlock *block, ram_addr_t start, ram_addr_t length);
int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length);
int ram_block_discard_guest_memfd_range(RAMBlock *rb, uint64_t start, size_t length);
int ram_block_discard_disable(bool state);
int ram_block_uncoordinated_discard_disable(bool state);
int ram_block_discard_require(bool state);
int ram_block_coordinated_discard_require(bool state);
bool ram_block_discard_is_disabled(void);
bool ram_block_discard_is_required(void);

// ---- Migration hooks and locks -------------------------------------------------

int ram_block_add_cpr_blocker(RAMBlock *rb, Error **errp);
void ram_block_del_cpr_blocker(RAMBlock *rb);
int ram_block_rebind(Error **errp);

void zuvo_mutex_lock_ramlist(void);
void zuvo_mutex_unlock_ramlist(void);

// ---- Notifier calls (the registry itself is the device core's) ----------------------

void ram_block_notify_add(void *host, size_t size, size_t max_size);
void ram_block_notify_remove(void *host, size_t size, size_t max_size);
void ram_block_notify_resize(void *host, size_t old_size, size_t new_size);
// Links N and calls its added hook for every existing block.
void ram_block_notifier_add(RAMBlockNotifier *n);
// Calls N's removed hook for every existing block, then unlinks it.
void ram_block_notifier_remove(RAMBlockNotifier *n);
