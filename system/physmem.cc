// RAM blocks: allocation at RAM offsets chosen by the smallest-gap search,
// the global block list, naming, resizing, freeing after a grace period,
// lookups between RAM addresses, host pointers and blocks, and the
// process-wide discard rules.  Guest RAM is always anonymous memory here.
#include "util/osdep.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/ram_addr.h"
#include "system/address-spaces.h"
#include "hw/core/zdev.h"
#include "hw/core/boards.h"
#include "migration/vmstate-ram.h"
#include "compat/win32/win32.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/osdep-host.h"
#include "util/rcu_queue.h"
#include "memory-internal.h"
#include "trace/trace-system.h"

RAMList ram_list = {};

size_t zuvo_host_page_size(void)
{
    static size_t size;
    if (!size) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size = info.dwPageSize;
    }
    return size;
}

static void ram_list_init_once(void)
{
    static gsize done;
    if (g_once_init_enter(&done)) {
        zuvo_mutex_init(&ram_list.mutex);
        g_once_init_leave(&done, 1);
    }
}

// A machine without RAM never adds a block, yet migration and snapshots
// still walk the (empty) list under this lock.
void zuvo_mutex_lock_ramlist(void)
{
    ram_list_init_once();
    zuvo_mutex_lock(&ram_list.mutex);
}

void zuvo_mutex_unlock_ramlist(void)
{
    zuvo_mutex_unlock(&ram_list.mutex);
}

// ---- RAM offsets --------------------------------------------------------------------

#define RAM_OFFSET_ALIGN ((ram_addr_t)32 << TARGET_PAGE_BITS)

static ram_addr_t find_ram_offset(ram_addr_t size)
{
    RAMBlock *block, *next_block;
    ram_addr_t offset = RAM_ADDR_MAX, mingap = RAM_ADDR_MAX;

    assert(size != 0 && "size != 0");
    if (ZLIST_EMPTY_RCU(&ram_list.blocks)) {
        return 0;
    }
    RAMBLOCK_FOREACH(block) {
        ram_addr_t candidate = ROUND_UP(block->offset + block->max_length, RAM_OFFSET_ALIGN);
        ram_addr_t next = RAM_ADDR_MAX;
        RAMBLOCK_FOREACH(next_block) {
            if (next_block->offset >= candidate) {
                next = MIN(next, next_block->offset);
            }
        }
        if (next - candidate >= size && next - candidate < mingap) {
            offset = candidate;
            mingap = next - candidate;
        }
        trace_find_ram_offset_loop(size, candidate, offset, next, mingap);
    }
    if (offset == RAM_ADDR_MAX) {
        fprintf(stderr, "Failed to find gap of requested size: %" PRIu64 "\n", (uint64_t)size);
        abort();
    }
    trace_find_ram_offset(size, offset);
    return offset;
}

// ---- Adding and creating --------------------------------------------------------------

static bool ram_block_add(RAMBlock *new_block, Error **errp)
{
    const bool shared = zuvo_ram_is_shared(new_block);
    RAMBlock *block, *last_block = nullptr;
    bool free_on_error = false;

    zuvo_mutex_lock_ramlist();
    assert(new_block->max_length != 0 && "size != 0");
    new_block->offset = find_ram_offset(new_block->max_length);

    if (!new_block->host) {
        new_block->host = static_cast<uint8_t *>(
            zuvo_anon_ram_alloc(new_block->max_length, &new_block->mr->align, shared,
                                zuvo_ram_is_noreserve(new_block)));
        if (!new_block->host) {
            char *size_str = size_to_str(new_block->max_length);
            error_setg_errno(errp, errno, "Cannot set up %s of guest memory '%s'", size_str,
                             memory_region_name(new_block->mr));
            g_free(size_str);
            zuvo_mutex_unlock_ramlist();
            return false;
        }
        if (machine_mem_merge(current_machine)) {
            zuvo_madvise(new_block->host, new_block->max_length, ZUVO_MADV_INVALID);
        }
        free_on_error = true;
    }
    if (new_block->flags & RAM_GUEST_MEMFD_PRIVATE) {
        error_setg(errp, "cannot set up private guest memory for %s: KVM required",
                   "confidential-guest-support");
        zuvo_mutex_unlock_ramlist();
        if (free_on_error) {
            zuvo_anon_ram_free(new_block->host, new_block->max_length);
            new_block->host = nullptr;
        }
        return false;
    }

    dirty_memory_extend((new_block->offset + new_block->max_length) >> TARGET_PAGE_BITS);

    // Larger blocks first, so that the walk finds big blocks early.
    RAMBLOCK_FOREACH(block) {
        last_block = block;
        if (block->max_length < new_block->max_length) {
            break;
        }
    }
    if (block) {
        ZLIST_INSERT_BEFORE_RCU(block, new_block, next);
    } else if (last_block) {
        ZLIST_INSERT_AFTER_RCU(last_block, new_block, next);
    } else {
        ZLIST_INSERT_HEAD_RCU(&ram_list.blocks, new_block, next);
    }
    zatomic_rcu_set(&ram_list.mru_block, nullptr);
    smp_wmb();
    ram_list.version++;
    zuvo_mutex_unlock_ramlist();

    physical_memory_set_dirty_range(new_block->offset, new_block->used_length,
                                    DIRTY_CLIENTS_ALL);
    if (new_block->host) {
        if (!machine_dump_guest_core(current_machine)) {
            if (zuvo_madvise(new_block->host, new_block->max_length, ZUVO_MADV_INVALID)) {
                perror("zuvo_madvise");
                fprintf(stderr, "madvise doesn't support MADV_DONTDUMP, "
                                "but dump-guest-core=off specified\n");
            }
        }
        ram_block_notify_add(new_block->host, new_block->used_length, new_block->max_length);
    }
    return true;
}

RAMBlock *zuvo_ram_alloc_internal(ram_addr_t size, ram_addr_t max_size,
                                  RAMBlockResized resized, void *host, uint32_t ram_flags,
                                  MemoryRegion *mr, Error **errp)
{
    uint32_t share_flags = ram_flags & (RAM_SHARED | RAM_PRIVATE);
    assert(share_flags != (RAM_SHARED | RAM_PRIVATE) &&
           "share_flags != ((1 << 1) | (1 << 13))");
    assert((!host ^ !!(ram_flags & RAM_PREALLOC)) && "!host ^ (ram_flags & (1 << 0))");
    assert(max_size >= size && "max_size >= size");
    ram_list_init_once();

    size_t align = MAX(zuvo_host_page_size(), (size_t)TARGET_PAGE_SIZE);
    size = ROUND_UP(size, align);
    max_size = ROUND_UP(max_size, align);

    RAMBlock *new_block = g_new0(RAMBlock, 1);
    new_block->mr = mr;
    new_block->resized = resized;
    new_block->used_length = size;
    new_block->max_length = max_size;
    new_block->fd = -1;
    new_block->guest_memfd_private = -1;
    new_block->page_size = zuvo_host_page_size();
    new_block->host = static_cast<uint8_t *>(host);
    new_block->flags = ram_flags & ~RAM_PRIVATE;
    if (!ram_block_add(new_block, errp)) {
        g_free(new_block);
        return nullptr;
    }
    return new_block;
}

RAMBlock *zuvo_ram_alloc(ram_addr_t size, uint32_t ram_flags, MemoryRegion *mr, Error **errp)
{
    assert((ram_flags & ~(RAM_SHARED | RAM_NORESERVE | RAM_GUEST_MEMFD_PRIVATE |
                          RAM_PRIVATE)) == 0 &&
           "(ram_flags & ~((1 << 1) | (1 << 7) | (1 << 12) | (1 << 13))) == 0");
    return zuvo_ram_alloc_internal(size, size, nullptr, nullptr, ram_flags, mr, errp);
}

RAMBlock *zuvo_ram_alloc_from_ptr(ram_addr_t size, void *host, MemoryRegion *mr, Error **errp)
{
    return zuvo_ram_alloc_internal(size, size, nullptr, host, RAM_PREALLOC, mr, errp);
}

RAMBlock *zuvo_ram_alloc_resizeable(ram_addr_t size, ram_addr_t max_size,
                                    RAMBlockResized resized, MemoryRegion *mr, Error **errp)
{
    return zuvo_ram_alloc_internal(size, max_size, resized, nullptr, RAM_RESIZEABLE, mr, errp);
}

// ---- Freeing ------------------------------------------------------------------------------

static void reclaim_ramblock(RAMBlock *block)
{
    if (!(block->flags & RAM_PREALLOC)) {
        zuvo_anon_ram_free(block->host, block->max_length);
    }
    g_free(block);
}

static void reclaim_ramblock_rcu(struct rcu_head *head)
{
    reclaim_ramblock(container_of(head, RAMBlock, rcu));
}

// "device-path/region-name", or the region's name alone.
static char *cpr_name(MemoryRegion *mr)
{
    const char *mr_name = memory_region_name(mr);
    g_autofree char *id = mr->dev ? zdev_get_dev_path(mr->dev) : nullptr;
    return id ? g_strdup_printf("%s/%s", id, mr_name) : g_strdup(mr_name);
}

void zuvo_ram_free(RAMBlock *block)
{
    if (!block) {
        return;
    }
    if (block->host) {
        ram_block_notify_remove(block->host, block->used_length, block->max_length);
    }
    zuvo_mutex_lock_ramlist();
    char *name = cpr_name(block->mr);
    cpr_delete_fd(name, 0);
    ZLIST_REMOVE_RCU(block, next);
    zatomic_rcu_set(&ram_list.mru_block, nullptr);
    smp_wmb();
    ram_list.version++;
    // Guest-private memory never exists here, so no attributes object either.
    assert(!block->attributes && "block->attributes");
    call_rcu1(&block->rcu, reclaim_ramblock_rcu);
    zuvo_mutex_unlock_ramlist();
    g_free(name);
}

// ---- Resizing ------------------------------------------------------------------------------

int zuvo_ram_resize(RAMBlock *block, ram_addr_t newsize, Error **errp)
{
    const ram_addr_t oldsize = block->used_length;
    const ram_addr_t unaligned_size = newsize;

    newsize = TARGET_PAGE_ALIGN(newsize);
    newsize = ROUND_UP(newsize, zuvo_host_page_size());
    if (block->used_length == newsize) {
        if (unaligned_size != memory_region_size(block->mr)) {
            memory_region_set_size(block->mr, unaligned_size);
            if (block->resized) {
                block->resized(block->idstr, unaligned_size, block->host);
            }
        }
        return 0;
    }
    if (!(block->flags & RAM_RESIZEABLE)) {
        error_setg_errno(errp, EINVAL,
                         "Size mismatch: %s: 0x" RAM_ADDR_FMT " != 0x" RAM_ADDR_FMT,
                         block->idstr, newsize, block->used_length);
        return -EINVAL;
    }
    if (block->max_length < newsize) {
        error_setg_errno(errp, EINVAL,
                         "Size too large: %s: 0x" RAM_ADDR_FMT " > 0x" RAM_ADDR_FMT,
                         block->idstr, newsize, block->max_length);
        return -EINVAL;
    }
    if (block->host) {
        ram_block_notify_resize(block->host, oldsize, newsize);
    }
    physical_memory_test_and_clear_dirty(block->offset, oldsize, DIRTY_MEMORY_MIGRATION,
                                         nullptr);
    physical_memory_test_and_clear_dirty(block->offset, oldsize, DIRTY_MEMORY_VGA, nullptr);
    physical_memory_test_and_clear_dirty(block->offset, oldsize, DIRTY_MEMORY_CODE, nullptr);
    block->used_length = newsize;
    physical_memory_set_dirty_range(block->offset, block->used_length, DIRTY_CLIENTS_ALL);
    memory_region_set_size(block->mr, unaligned_size);
    if (block->resized) {
        block->resized(block->idstr, unaligned_size, block->host);
    }
    return 0;
}

// ---- Naming ---------------------------------------------------------------------------------

void zuvo_ram_set_idstr(RAMBlock *new_block, const char *name, DeviceState *dev)
{
    assert(new_block && "new_block");
    assert(!new_block->idstr[0] && "!new_block->idstr[0]");
    if (dev) {
        char *id = zdev_get_dev_path(dev);
        if (id) {
            snprintf(new_block->idstr, sizeof(new_block->idstr), "%s/", id);
            g_free(id);
        }
    }
    size_t len = strlen(new_block->idstr);
    g_strlcpy(new_block->idstr + len, name, sizeof(new_block->idstr) - len);

    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        if (block != new_block && !strcmp(block->idstr, new_block->idstr)) {
            fprintf(stderr, "RAMBlock \"%s\" already registered, abort!\n", new_block->idstr);
            abort();
        }
    }
}

void zuvo_ram_unset_idstr(RAMBlock *block)
{
    if (block) {
        memset(block->idstr, 0, sizeof(block->idstr));
    }
}

const char *zuvo_ram_get_idstr(RAMBlock *rb)
{
    return rb->idstr;
}

// ---- Lookups ----------------------------------------------------------------------------------

RAMBlock *zuvo_get_ram_block(ram_addr_t addr)
{
    RAMBlock *block = zatomic_rcu_read(&ram_list.mru_block);
    if (block && addr - block->offset < block->max_length) {
        return block;
    }
    RAMBLOCK_FOREACH(block) {
        if (addr - block->offset < block->max_length) {
            zatomic_rcu_set(&ram_list.mru_block, block);
            return block;
        }
    }
    fprintf(stderr, "Bad ram offset %" PRIx64 "\n", (uint64_t)addr);
    abort();
}

void *zuvo_map_ram_ptr(RAMBlock *block, ram_addr_t addr)
{
    if (!block) {
        block = zuvo_get_ram_block(addr);
        addr -= block->offset;
    }
    assert(offset_in_ramblock(block, addr) && "offset_in_ramblock(block, offset)");
    return block->host + addr;
}

void *zuvo_ram_ptr_length(RAMBlock *block, ram_addr_t addr, hwaddr *size)
{
    if (*size == 0) {
        return nullptr;
    }
    if (!block) {
        block = zuvo_get_ram_block(addr);
        addr -= block->offset;
    }
    *size = MIN(*size, block->max_length - addr);
    assert(offset_in_ramblock(block, addr) && "offset_in_ramblock(block, offset)");
    return block->host + addr;
}

RAMBlock *zuvo_ram_block_from_host(void *ptr, bool round_offset, ram_addr_t *offset)
{
    uint8_t *host = static_cast<uint8_t *>(ptr);
    RCU_READ_LOCK_GUARD();
    RAMBlock *block = zatomic_rcu_read(&ram_list.mru_block);
    if (!(block && block->host && (uintptr_t)(host - block->host) < block->max_length)) {
        block = nullptr;
        RAMBlock *b;
        RAMBLOCK_FOREACH(b) {
            if (b->host && (uintptr_t)(host - b->host) < b->max_length) {
                block = b;
                break;
            }
        }
    }
    if (!block) {
        return nullptr;
    }
    *offset = host - block->host;
    if (round_offset) {
        *offset &= TARGET_PAGE_MASK;
    }
    return block;
}

ram_addr_t zuvo_ram_addr_from_host(void *ptr)
{
    ram_addr_t offset;
    RAMBlock *block = zuvo_ram_block_from_host(ptr, false, &offset);
    return block ? block->offset + offset : RAM_ADDR_INVALID;
}

ram_addr_t zuvo_ram_addr_from_host_nofail(void *ptr)
{
    ram_addr_t ram_addr = zuvo_ram_addr_from_host(ptr);
    if (ram_addr == RAM_ADDR_INVALID) {
        error_report("Bad ram pointer %p", ptr);
        abort();
    }
    return ram_addr;
}

ram_addr_t zuvo_ram_block_host_offset(RAMBlock *rb, void *host)
{
    return static_cast<uint8_t *>(host) - rb->host;
}

RAMBlock *zuvo_ram_block_by_name(const char *name)
{
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        if (!strcmp(name, block->idstr)) {
            return block;
        }
    }
    return nullptr;
}

void *gpa2hva(MemoryRegion **p_mr, hwaddr addr, uint64_t size, Error **errp)
{
    MemoryRegionSection mrs = memory_region_find(address_space_memory.root, addr, size);
    if (!mrs.mr) {
        error_setg(errp, "No memory is mapped at address 0x%" HWADDR_PRIx, addr);
        return nullptr;
    }
    if (!memory_region_is_ram(mrs.mr) && !memory_region_is_romd(mrs.mr)) {
        error_setg(errp, "Memory at address 0x%" HWADDR_PRIx " is not RAM", addr);
        memory_region_unref(mrs.mr);
        return nullptr;
    }
    if (int128_lt(mrs.size, int128_make64(size))) {
        error_setg(errp, "Size of memory region at 0x%" HWADDR_PRIx " exceeded.", addr);
        memory_region_unref(mrs.mr);
        return nullptr;
    }
    *p_mr = mrs.mr;
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(mrs.mr)) + mrs.offset_within_region;
}

int zuvo_ram_foreach_block(RAMBlockIterFunc func, void *opaque)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        int ret = func(block, opaque);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

// ---- Information --------------------------------------------------------------------------------

GString *ram_block_format(void)
{
    GString *buf = g_string_new("");
    RCU_READ_LOCK_GUARD();
    g_string_append_printf(buf, "%24s %8s  %18s %18s %18s %18s %3s\n", "Block Name", "PSize",
                           "Offset", "Used", "Total", "HVA", "RO");
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        char *psize = size_to_str(block->page_size);
        g_string_append_printf(buf, "%24s %8s  0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64
                                    " 0x%016" PRIxPTR " %3s\n",
                               block->idstr, psize, (uint64_t)block->offset,
                               (uint64_t)block->used_length, (uint64_t)block->max_length,
                               (uintptr_t)block->host, block->mr->readonly ? "ro" : "rw");
        g_free(psize);
    }
    return buf;
}

size_t zuvo_ram_pagesize(RAMBlock *rb)
{
    return rb->page_size;
}

size_t zuvo_ram_pagesize_largest(void)
{
    size_t largest = 0;
    RAMBlock *block;
    RAMBLOCK_FOREACH(block) {
        largest = MAX(largest, zuvo_ram_pagesize(block));
    }
    return largest;
}

static int find_min_backend_pagesize(Object *obj, void *opaque)
{
    (void)obj;
    (void)opaque;
    // Memory back ends come with the host-memory back-end objects.
    return 0;
}

long zuvo_minrampagesize(void)
{
    long hpsize = LONG_MAX > INT32_MAX ? INT32_MAX : LONG_MAX;
    object_child_foreach(object_get_objects_root(), find_min_backend_pagesize, &hpsize);
    return hpsize;
}

long zuvo_maxrampagesize(void)
{
    long pagesize = 0;
    object_child_foreach(object_get_objects_root(), find_min_backend_pagesize, &pagesize);
    return pagesize;
}

void *zuvo_ram_get_host_addr(RAMBlock *rb) { return rb->host; }
ram_addr_t zuvo_ram_get_offset(RAMBlock *rb) { return rb->offset; }
ram_addr_t zuvo_ram_get_used_length(RAMBlock *rb) { return rb->used_length; }
ram_addr_t zuvo_ram_get_max_length(RAMBlock *rb) { return rb->max_length; }
int zuvo_ram_get_fd(RAMBlock *rb) { return rb->fd; }
uint64_t zuvo_ram_get_fd_offset(RAMBlock *rb) { return rb->fd_offset; }
bool zuvo_ram_is_shared(RAMBlock *rb) { return rb->flags & RAM_SHARED; }
bool zuvo_ram_is_private_anon(RAMBlock *rb)
{
    // Blocks not handed in by their owner come from zuvo_anon_ram_alloc.
    return rb->host && rb->fd < 0 && !(rb->flags & (RAM_PREALLOC | RAM_SHARED));
}
bool zuvo_ram_is_noreserve(RAMBlock *rb) { return rb->flags & RAM_NORESERVE; }
bool zuvo_ram_is_uf_zeroable(RAMBlock *rb) { return rb->flags & RAM_UF_ZEROPAGE; }
void zuvo_ram_set_uf_zeroable(RAMBlock *rb) { rb->flags |= RAM_UF_ZEROPAGE; }
bool zuvo_ram_is_migratable(RAMBlock *rb) { return rb->flags & RAM_MIGRATABLE; }
void zuvo_ram_set_migratable(RAMBlock *rb) { rb->flags |= RAM_MIGRATABLE; }
void zuvo_ram_unset_migratable(RAMBlock *rb) { rb->flags &= ~RAM_MIGRATABLE; }
bool zuvo_ram_is_named_file(RAMBlock *rb) { return rb->flags & RAM_NAMED_FILE; }
bool ram_block_is_pmem(RAMBlock *rb) { return rb->flags & RAM_PMEM; }

// ---- Write-back and discard ------------------------------------------------------------------------

void zuvo_ram_msync(RAMBlock *block, ram_addr_t start, ram_addr_t length)
{
    assert((start + length) <= block->used_length && "(start + length) <= block->used_length");
    // Only file-backed blocks need writing back; no block has a file here.
}

static int ram_block_discard_shared_range(RAMBlock *rb, uint64_t start, size_t length)
{
    uint8_t *host_startaddr = rb->host + start;
    if ((uintptr_t)host_startaddr % rb->page_size) {
        error_report("%s: Unaligned start address: %p", __func__, host_startaddr);
        return -1;
    }
    if ((start + length) > rb->max_length) {
        error_report("%s: Overrun block '%s' (%" PRIu64 "/%zx/" RAM_ADDR_FMT ")", __func__,
                     rb->idstr, start, length, rb->max_length);
        return -1;
    }
    if (length % rb->page_size) {
        error_report("%s: Unaligned length: %zx", __func__, length);
        return -1;
    }
    errno = ENOTSUP;
    if (rb->fd >= 0) {
        error_report("%s: fallocate not available/file%s:%" PRIx64 "+%" PRIx64 " +%zx (%d)",
                     __func__, rb->idstr, start, rb->fd_offset, length, -ENOTSUP);
        return -ENOTSUP;
    }
    if (rb->page_size == zuvo_host_page_size()) {
        error_report("%s: MADVISE not available %s:%" PRIx64 " +%zx (%d)", __func__, rb->idstr,
                     start, length, -ENOTSUP);
        return -ENOTSUP;
    }
    trace_ram_block_discard_shared_range(rb->idstr, host_startaddr, length, false, false, -1);
    return -1;
}

int ram_block_discard_range(RAMBlock *rb, uint64_t start, size_t length)
{
    return ram_block_discard_shared_range(rb, start, length);
}

int ram_block_discard_guest_memfd_range(RAMBlock *rb, uint64_t start, size_t length)
{
    error_report("%s: fallocate not available %s:%" PRIx64 " +%zx (%d)", __func__, rb->idstr,
                 start, length, -ENOTSUP);
    return -ENOTSUP;
}

static unsigned int ram_block_discard_required_cnt;
static unsigned int ram_block_coordinated_discard_required_cnt;
static unsigned int ram_block_discard_disabled_cnt;
static unsigned int ram_block_uncoordinated_discard_disabled_cnt;
static ZuvoMutex ram_block_discard_disable_mutex;

static void ram_block_discard_disable_mutex_lock(void)
{
    static gsize initialized;
    if (g_once_init_enter(&initialized)) {
        zuvo_mutex_init(&ram_block_discard_disable_mutex);
        g_once_init_leave(&initialized, 1);
    }
    zuvo_mutex_lock(&ram_block_discard_disable_mutex);
}

static void ram_block_discard_disable_mutex_unlock(void)
{
    zuvo_mutex_unlock(&ram_block_discard_disable_mutex);
}

// Counts STATE into *COUNTER unless a conflicting count is non-zero.
static int ram_block_discard_count(unsigned *counter, bool state, unsigned conflict1,
                                   unsigned conflict2)
{
    int ret = 0;
    ram_block_discard_disable_mutex_lock();
    if (!state) {
        (*counter)--;
    } else if (conflict1 || conflict2) {
        ret = -EBUSY;
    } else {
        (*counter)++;
    }
    ram_block_discard_disable_mutex_unlock();
    return ret;
}

int ram_block_discard_disable(bool state)
{
    return ram_block_discard_count(&ram_block_discard_disabled_cnt, state,
                                   ram_block_discard_required_cnt,
                                   ram_block_coordinated_discard_required_cnt);
}

int ram_block_uncoordinated_discard_disable(bool state)
{
    return ram_block_discard_count(&ram_block_uncoordinated_discard_disabled_cnt, state,
                                   ram_block_discard_required_cnt, 0);
}

int ram_block_discard_require(bool state)
{
    return ram_block_discard_count(&ram_block_discard_required_cnt, state,
                                   ram_block_discard_disabled_cnt,
                                   ram_block_uncoordinated_discard_disabled_cnt);
}

int ram_block_coordinated_discard_require(bool state)
{
    return ram_block_discard_count(&ram_block_coordinated_discard_required_cnt, state,
                                   ram_block_discard_disabled_cnt, 0);
}

bool ram_block_discard_is_disabled(void)
{
    return zatomic_read(&ram_block_discard_disabled_cnt) ||
           zatomic_read(&ram_block_uncoordinated_discard_disabled_cnt);
}

bool ram_block_discard_is_required(void)
{
    return zatomic_read(&ram_block_discard_required_cnt) ||
           zatomic_read(&ram_block_coordinated_discard_required_cnt);
}

// ---- Checkpoint-restart blockers ---------------------------------------------------------------------

int ram_block_add_cpr_blocker(RAMBlock *rb, Error **errp)
{
    assert(zuvo_ram_is_migratable(rb) && "zuvo_ram_is_migratable(rb)");
    MemoryRegion *mr = rb->mr;
    if (!mr || !memory_region_is_ram(mr) || memory_region_is_ram_device(mr) ||
        (rb->fd >= 0 && zuvo_ram_is_shared(rb))) {
        return 0;
    }
    error_setg(&rb->cpr_blocker,
               "Memory region %s is not compatible with CPR. share=on is required for "
               "memory-backend objects, and aux-ram-share=on is required.",
               memory_region_name(mr));
    return migrate_add_blocker_modes(&rb->cpr_blocker, MIG_MODE_MASK_CPR_TRANSFER, errp);
}

void ram_block_del_cpr_blocker(RAMBlock *rb)
{
    migrate_del_blocker(&rb->cpr_blocker);
}

int ram_block_rebind(Error **)
{
    // No block wants guest-private memory on this host.
    return 0;
}
