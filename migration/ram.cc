// Guest RAM as the live section "ram": per-block dirty bitmaps kept in step
// with the memory layer's dirty log, the page records the sender writes
// round after round, and the loader that checks every record it reads.
#include "util/osdep.h"
#include "migration/ram.h"
#include "migration/postcopy-ram.h"
#include "zapi/util.h"
#include "migration/migration.h"
#include "migration/migration-stats.h"
#include "migration/misc.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "migration/unbacked-pages.h"
#include "migration/colo.h"
#include "util/osdep-host.h"
#include "migration/page-write-queue.h"
#include "migration/page_cache.h"
#include "migration/cpu-throttle.h"
#include "migration/xbzrle.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "exec/cpu-common.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/ram-discard.h"
#include "system/ram_addr.h"
#include "system/ramblock.h"
#include "compat/win32/memory-pages.h"
#include "system/runstate.h"
#include "util/atomic.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/buffer.h"
#include "util/coroutine.h"
#include "util/aio.h"
#include "util/error-report.h"
#include "util/error.h"
#include "exec/int128.h"
#include "util/lockable.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "util/timer.h"
#include "trace/trace-migration.h"

#include <atomic>

namespace
{

constexpr uint64_t kPageMask = ~(uint64_t)(TARGET_PAGE_SIZE - 1);
constexpr int kSectionVersion = 4;
// The encoding byte of an XBZRLE page record.
constexpr int ENCODING_FLAG_XBZRLE = 0x1;
// The dirty log of a chunk of 2^shift pages is cleared when the chunk's
// first page is sent; the shift is kept within these bounds.
constexpr unsigned kClearShiftMin = 6;
constexpr unsigned kClearShiftMax = 31;
// An iteration stops after this much time, checked every 64 pages.
constexpr int64_t kIterateMaxMs = 50;
// The loader lets the main loop run after so many records, as soon as no
// record is staged (the fault-ins of the spans reached go on meanwhile
// instead of being waited for), and at the latest after twice as many.
constexpr uint64_t kLoadYieldRecords = 32768;
// Page records the loader may hold while their memory is faulted in (the
// pages of eight huge page spans), and the most threads faulting in at
// once, one a span: a host slow to back fresh memory backs several spans at
// once nearly as fast as one.
constexpr size_t kLoadStagingSlots = 4096;
constexpr size_t kLoadFaultWorkers = 8;
// Mapped-ram files: each block's header in the block list, its page area
// aligned to this, and the largest read of a run of pages from it.
constexpr uint32_t kMappedRamVersion = 1;
constexpr uint64_t kMappedRamAlign = 0x100000;
constexpr uint64_t kMappedRamReadMax = 0x100000;

struct PageSearchStatus {
    ZUVOFile *pss_channel = nullptr;
    RAMBlock *last_sent_block = nullptr;
    RAMBlock *block = nullptr;
    uint32_t page = 0;
    bool complete_round = false;
    bool host_page_sending = false;
    uint32_t host_page_start = 0;
    uint32_t host_page_end = 0;
};

struct RAMSrcPageRequest {
    RAMBlock *rb = nullptr;
    uint64_t offset = 0;
    uint64_t len = 0;
    ZSIMPLEQ_ENTRY(RAMSrcPageRequest) next_req = {};
};

struct PageLocation {
    RAMBlock *block = nullptr;
    unsigned long offset = 0;
};

struct PageLocationHint {
    bool valid = false;
    PageLocation location = {};
};

enum { RAM_CHANNEL_PRECOPY = 0, RAM_CHANNEL_POSTCOPY = 1, RAM_CHANNEL_MAX };

struct RAMState {
    PageSearchStatus pss[RAM_CHANNEL_MAX] = {};
    int uffdio_fd = -1;
    uint64_t ram_bytes_total = 0;
    RAMBlock *last_seen_block = nullptr;
    ram_addr_t last_page = 0;
    uint32_t last_version = 0;
    int dirty_rate_high_cnt = 0;
    int64_t time_last_bitmap_sync = 0;
    uint64_t bytes_xfer_prev = 0;
    uint64_t num_dirty_pages_period = 0;
    uint64_t xbzrle_cache_miss_prev = 0;
    uint64_t xbzrle_pages_prev = 0;
    uint64_t xbzrle_bytes_prev = 0;
    bool xbzrle_started = false;
    bool last_stage = false;
    uint64_t target_page_count_prev = 0;
    uint64_t target_page_count = 0;
    // Written by the migration thread (and the bitmap syncs), read by
    // query-migrate on the main loop.
    std::atomic<uint64_t> migration_dirty_pages{0};
    ZuvoMutex bitmap_mutex = {};
    RAMBlock *last_req_rb = nullptr;
    ZuvoMutex src_page_req_mutex = {};
    ZSIMPLEQ_HEAD(, RAMSrcPageRequest) src_page_requests = {};
    std::atomic<uint32_t> postcopy_bmap_sync_requested{0};
    PageLocationHint page_hint = {};
    // Pages known to read as zero; forgotten at every bitmap sync.
    UnbackedPages unbacked;
};

RAMState *ram_state;

// Urgent pages go at once on the postcopy channel, beside the background
// search on the main one.
bool postcopy_preempt_active()
{
    return migrate_postcopy_preempt() && migration_in_postcopy();
}

// Whether a sent page's memory goes back to the host right after it went.
bool ram_release_after_send()
{
    return migrate_release_ram() && migration_in_postcopy();
}

// The XBZRLE state of the process: the cache of the pages last sent, the
// buffers of one encoding, and the lock that guards them against a resize
// from the monitor (a real lock only while the capability is on).
struct XBZRLEState {
    uint8_t *encoded_buf = nullptr;
    uint8_t *current_buf = nullptr;
    PageCache *cache = nullptr;
    ZuvoMutex lock = {};
    uint8_t *zero_target_page = nullptr;
    uint8_t *decoded_buf = nullptr;
};
XBZRLEState XBZRLE;

// Read by the monitor while the migration thread counts.
struct XBZRLECounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> pages{0};
    std::atomic<uint64_t> cache_miss{0};
    std::atomic<uint64_t> overflow{0};
    std::atomic<double> cache_miss_rate{0};
    std::atomic<double> encoding_rate{0};
};
XBZRLECounters xbzrle_counters;

void XBZRLE_cache_lock()
{
    if (migrate_xbzrle()) {
        zuvo_mutex_lock(&XBZRLE.lock);
    }
}

void XBZRLE_cache_unlock()
{
    if (migrate_xbzrle()) {
        zuvo_mutex_unlock(&XBZRLE.lock);
    }
}

void xbzrle_free_buffers()
{
    if (XBZRLE.cache) {
        cache_fini(XBZRLE.cache);
    }
    g_free(XBZRLE.encoded_buf);
    g_free(XBZRLE.current_buf);
    g_free(XBZRLE.zero_target_page);
    XBZRLE.cache = nullptr;
    XBZRLE.encoded_buf = nullptr;
    XBZRLE.current_buf = nullptr;
    XBZRLE.zero_target_page = nullptr;
}

bool xbzrle_init(Error **errp)
{
    if (!migrate_xbzrle()) {
        return true;
    }
    XBZRLE_cache_lock();
    Error *local_err = nullptr;
    bool ok = false;
    XBZRLE.zero_target_page = static_cast<uint8_t *>(g_try_malloc0(TARGET_PAGE_SIZE));
    if (!XBZRLE.zero_target_page) {
        error_setg(errp, "%s: Error allocating zero page", "xbzrle_init");
    } else if (!(XBZRLE.cache = cache_init(migrate_xbzrle_cache_size(), TARGET_PAGE_SIZE,
                                           &local_err))) {
        error_propagate(errp, local_err);
    } else if (!(XBZRLE.encoded_buf = static_cast<uint8_t *>(g_try_malloc0(TARGET_PAGE_SIZE)))) {
        error_setg(errp, "%s: Error allocating encoded_buf", "xbzrle_init");
    } else if (!(XBZRLE.current_buf = static_cast<uint8_t *>(g_try_malloc(TARGET_PAGE_SIZE)))) {
        error_setg(errp, "%s: Error allocating current_buf", "xbzrle_init");
    } else {
        ok = true;
    }
    if (!ok) {
        xbzrle_free_buffers();
    }
    XBZRLE_cache_unlock();
    return ok;
}

void xbzrle_counters_reset()
{
    xbzrle_counters.bytes = 0;
    xbzrle_counters.pages = 0;
    xbzrle_counters.cache_miss = 0;
    xbzrle_counters.overflow = 0;
    xbzrle_counters.cache_miss_rate = 0;
    xbzrle_counters.encoding_rate = 0;
}

NotifierWithReturnList precopy_notifier_list;
NotifierWithReturnList ram_round_notifier_list;
bool notifier_lists_ready;

void notifier_lists_init()
{
    if (!notifier_lists_ready) {
        notifier_with_return_list_init(&precopy_notifier_list);
        notifier_with_return_list_init(&ram_round_notifier_list);
        notifier_lists_ready = true;
    }
}

// Loads in flight (for the memory API's question).
std::atomic<int> ram_loads_running{0};
// Calls of ram_load, for tracing.
uint64_t ram_load_calls;

#define RAMBLOCK_FOREACH_NOT_IGNORED(block)                                                        \
    RAMBLOCK_FOREACH(block)                                                                        \
    if (migrate_ram_is_ignored(block)) {                                                           \
    } else

#define RAMBLOCK_FOREACH_MIGRATABLE(block)                                                         \
    RAMBLOCK_FOREACH(block)                                                                        \
    if (!zuvo_ram_is_migratable(block)) {                                                          \
    } else

// Set bits of MAP in [START, START + NR).
uint64_t count_set_bits(const uint32_t *map, uint64_t start, uint64_t nr)
{
    uint64_t n = 0;
    for (uint64_t i = start; i < start + nr; i++) {
        n += test_bit(i, map);
    }
    return n;
}

void ram_state_reset(RAMState *rs)
{
    for (PageSearchStatus &p : rs->pss) {
        p.last_sent_block = nullptr;
    }
    rs->last_seen_block = nullptr;
    rs->last_page = 0;
    rs->last_version = ram_list.version;
    rs->xbzrle_started = false;
    rs->page_hint = PageLocationHint{};
    rs->unbacked.forget();
}

void ram_state_free(RAMState *rs)
{
    while (!ZSIMPLEQ_EMPTY(&rs->src_page_requests)) {
        RAMSrcPageRequest *req = ZSIMPLEQ_FIRST(&rs->src_page_requests);
        ZSIMPLEQ_REMOVE_HEAD(&rs->src_page_requests, next_req);
        memory_region_unref(req->rb->mr);
        delete req;
    }
    zuvo_mutex_destroy(&rs->bitmap_mutex);
    zuvo_mutex_destroy(&rs->src_page_req_mutex);
    delete rs;
}

bool ram_state_init(RAMState **rsp, Error **errp)
{
    auto *rs = new (std::nothrow) RAMState;
    if (!rs) {
        error_setg(errp, "%s: Init ramstate fail", "ram_state_init");
        return false;
    }
    zuvo_mutex_init(&rs->bitmap_mutex);
    zuvo_mutex_init(&rs->src_page_req_mutex);
    ZSIMPLEQ_INIT(&rs->src_page_requests);
    // Where the host cannot tell, every page is read.
    rs->unbacked.open();
    rs->ram_bytes_total = ram_bytes_total();
    rs->migration_dirty_pages = rs->ram_bytes_total >> TARGET_PAGE_BITS;
    ram_state_reset(rs);
    *rsp = rs;
    return true;
}

void ram_bitmaps_destroy()
{
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        g_free(block->clear_bmap);
        block->clear_bmap = nullptr;
        g_free(block->bmap);
        block->bmap = nullptr;
        g_free(block->file_bmap);
        block->file_bmap = nullptr;
    }
}

// ---- Dirty tracking --------------------------------------------------------------------

// Slows the guest down one step: the first step sets the initial share,
// each later one adds the increment (less with tail-slow, by how far the
// dirty bytes exceed what the link carried) up to the maximum.
void mig_throttle_guest_down(uint64_t bytes_dirty_period, uint64_t bytes_dirty_threshold)
{
    uint64_t pct_initial = migrate_cpu_throttle_initial();
    uint64_t pct_increment = migrate_cpu_throttle_increment();
    bool pct_tailslow = migrate_cpu_throttle_tailslow();
    int pct_max = migrate_max_cpu_throttle();
    if (!cpu_throttle_active()) {
        cpu_throttle_set(int(pct_initial));
        return;
    }
    uint64_t throttle_now = uint64_t(cpu_throttle_get_percentage());
    uint64_t throttle_inc = pct_increment;
    if (pct_tailslow) {
        uint64_t cpu_now = 100 - throttle_now;
        uint64_t cpu_ideal =
            uint64_t(double(cpu_now) * (double(bytes_dirty_threshold) / double(bytes_dirty_period)));
        throttle_inc = MIN(cpu_now - cpu_ideal, pct_increment);
    }
    cpu_throttle_set(int(MIN(throttle_now + throttle_inc, uint64_t(pct_max))));
}

void migration_trigger_throttle(RAMState *rs)
{
    uint64_t threshold = migrate_throttle_trigger_threshold();
    uint64_t bytes_xfer = migration_transferred_bytes() - rs->bytes_xfer_prev;
    uint64_t dirty_bytes = rs->num_dirty_pages_period * TARGET_PAGE_SIZE;
    uint64_t limit = bytes_xfer * threshold / 100;
    // Periods at or below the limit leave the count: every second period
    // above it acts, consecutive or not.
    if (dirty_bytes > limit) {
        if (++rs->dirty_rate_high_cnt >= 2) {
            rs->dirty_rate_high_cnt = 0;
            if (migrate_auto_converge()) {
                trace_migration_throttle();
                mig_throttle_guest_down(dirty_bytes, limit);
            }
            // Dirty limits need the kernel's dirty ring: refused before.
        }
    }
}

void xbzrle_update_rates(RAMState *rs)
{
    uint64_t miss = xbzrle_counters.cache_miss.load();
    xbzrle_counters.cache_miss_rate =
        double(miss - rs->xbzrle_cache_miss_prev) /
        double(rs->target_page_count - rs->target_page_count_prev);
    rs->xbzrle_cache_miss_prev = miss;
    uint64_t pages = xbzrle_counters.pages.load();
    uint64_t bytes = xbzrle_counters.bytes.load();
    double unencoded = double(pages - rs->xbzrle_pages_prev) * TARGET_PAGE_SIZE;
    uint64_t encoded = bytes - rs->xbzrle_bytes_prev;
    xbzrle_counters.encoding_rate =
        (pages == rs->xbzrle_pages_prev || !encoded) ? 0 : unencoded / double(encoded);
    rs->xbzrle_pages_prev = pages;
    rs->xbzrle_bytes_prev = bytes;
}

// Merges the memory layer's dirty log of every block into its bitmap,
// counting the pages newly marked; the caller holds bitmap_mutex and the
// RCU read lock.
void merge_dirty_log(RAMState *rs)
{
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        uint64_t n = physical_memory_sync_dirty_bitmap(block, block->used_length);
        rs->migration_dirty_pages += n;
        rs->num_dirty_pages_period += n;
    }
}

void migration_bitmap_sync(RAMState *rs, bool last_stage)
{
    if (!rs->time_last_bitmap_sync) {
        rs->time_last_bitmap_sync = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    }
    trace_migration_bitmap_sync_start();
    memory_global_dirty_log_sync(last_stage);
    {
        ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
        RCU_READ_LOCK_GUARD();
        merge_dirty_log(rs);
        // A page written since its entry was read may have had its dirty
        // bit taken by this sync: entries are read afresh.
        rs->unbacked.forget();
    }
    memory_global_after_dirty_log_sync();
    trace_migration_bitmap_sync_end(rs->num_dirty_pages_period);

    int64_t end = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    if (end > rs->time_last_bitmap_sync + 1000) {
        migration_trigger_throttle(rs);
        mig_stats.dirty_pages_rate.store(rs->num_dirty_pages_period * 1000 /
                                         uint64_t(end - rs->time_last_bitmap_sync));
        if (migrate_xbzrle() && rs->target_page_count != rs->target_page_count_prev) {
            xbzrle_update_rates(rs);
        }
        rs->target_page_count_prev = rs->target_page_count;
        rs->time_last_bitmap_sync = end;
        rs->num_dirty_pages_period = 0;
        rs->bytes_xfer_prev = migration_transferred_bytes();
    }
}

// Clears the memory layer's dirty log of the chunk that holds PAGE.
void clear_chunk_dirty_log(RAMBlock *rb, unsigned long page)
{
    uint8_t shift = rb->clear_bmap_shift;
    assert(shift >= 6 && "shift >= 6");
    hwaddr size = 1ULL << (TARGET_PAGE_BITS + shift);
    hwaddr start = ((uint64_t(page) >> shift) << shift) << TARGET_PAGE_BITS;
    trace_migration_bitmap_clear_dirty(rb->idstr, start, size, page);
    memory_region_clear_dirty_bitmap(rb->mr, start, size);
}

// Takes PAGE off the block's bitmap: true when it was dirty.
bool migration_bitmap_clear_dirty(RAMState *rs, RAMBlock *rb, unsigned long page)
{
    if (!rs->last_stage && !migration_in_postcopy()) {
        migration_clear_memory_region_dirty_bitmap(rb, page);
    }
    bool ret = test_and_clear_bit(page, rb->bmap);
    if (ret) {
        rs->migration_dirty_pages--;
    }
    return ret;
}

int discarded_section_clear(MemoryRegionSection *section, void *opaque)
{
    auto *cleared = static_cast<uint64_t *>(opaque);
    RAMBlock *rb = section->mr->ram_block;
    uint64_t size = int128_get64(section->size);
    unsigned long start = section->offset_within_region >> TARGET_PAGE_BITS;
    unsigned long npages = size >> TARGET_PAGE_BITS;
    if (!migration_in_postcopy() && rb->clear_bmap) {
        for (unsigned long p = start; p < start + npages; p += 1ul << rb->clear_bmap_shift) {
            migration_clear_memory_region_dirty_bitmap(rb, p);
        }
        if (npages) {
            migration_clear_memory_region_dirty_bitmap(rb, start + npages - 1);
        }
    }
    *cleared += count_set_bits(rb->bmap, start, npages);
    bitmap_clear(rb->bmap, int32_t(start), int32_t(npages));
    return 0;
}

// ---- Save side ---------------------------------------------------------------------------

// ---- Mapped-ram ---------------------------------------------------------------------------

// The header a mapped-ram block list gives each block, after its length.
struct __attribute__((packed)) MappedRamHeader {
    uint32_t version;
    uint64_t page_size;
    uint64_t bitmap_offset;
    uint64_t pages_offset;
};
static_assert(sizeof(MappedRamHeader) == 28, "mapped-ram header is 28 bytes");

// Bytes of a block's file bitmap for USED_LENGTH bytes: whole 32-bit words.
uint64_t mapped_ram_bitmap_bytes(uint64_t used_length)
{
    return DIV_ROUND_UP(used_length >> TARGET_PAGE_BITS, 32) * 4;
}

// Writes BLOCK's header at the stream's position and moves the stream past
// the block's page area; an ignored block gets offsets of 0 and no area.
void mapped_ram_setup_ramblock(ZUVOFile *f, RAMBlock *block)
{
    MappedRamHeader h = {};
    h.version = cpu_to_be32(kMappedRamVersion);
    h.page_size = cpu_to_be64(TARGET_PAGE_SIZE);
    if (!migrate_ram_is_ignored(block)) {
        off_t at = zuvo_get_offset(f);
        if (at < 0) {
            return;
        }
        block->bitmap_offset = int64_t(at) + int64_t(sizeof(h));
        block->pages_offset = ROUND_UP(uint64_t(block->bitmap_offset) +
                                           mapped_ram_bitmap_bytes(block->used_length),
                                       kMappedRamAlign);
        h.bitmap_offset = cpu_to_be64(uint64_t(block->bitmap_offset));
        h.pages_offset = cpu_to_be64(block->pages_offset);
    }
    zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(&h), sizeof(h));
    if (!migrate_ram_is_ignored(block)) {
        zuvo_set_offset(f, off_t(block->pages_offset + block->used_length), SEEK_SET);
    }
}

// At completion: every block's page-presence bitmap at its bitmap offset.
int mapped_ram_write_bitmaps(ZUVOFile *f)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_MIGRATABLE(block)
    {
        if (migrate_ram_is_ignored(block) || !block->file_bmap) {
            continue;
        }
        uint64_t bytes = mapped_ram_bitmap_bytes(block->used_length);
        zuvo_put_buffer_at(f, reinterpret_cast<const uint8_t *>(block->file_bmap), bytes,
                           off_t(block->bitmap_offset));
        ram_transferred_add(bytes);
        g_free(block->file_bmap);
        block->file_bmap = nullptr;
    }
    int ret = zuvo_file_get_error(f);
    if (ret) {
        Error *err = nullptr;
        zuvo_file_get_error_obj(f, &err);
        if (err) {
            error_prepend(&err, "Failed to write bitmap to file: ");
            error_report_err(err);
        } else {
            error_report("Failed to write bitmap to file: %s", strerror(-ret));
        }
    }
    return ret;
}

// The record header: the offset with its flags, and the block name unless
// the record continues the channel's last block.
size_t save_page_header(PageSearchStatus *pss, ZUVOFile *f, RAMBlock *block, ram_addr_t offset)
{
    size_t size = 8;
    bool same = block == pss->last_sent_block;
    if (same) {
        offset |= RAM_SAVE_FLAG_CONTINUE;
    }
    zuvo_put_be64(f, offset);
    if (!same) {
        size_t len = strlen(block->idstr);
        zuvo_put_byte(f, int(len));
        zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(block->idstr), len);
        size += 1 + len;
        pss->last_sent_block = block;
    }
    return size;
}

// True when PAGE of BLOCK reads as zero because the host never backed it.
// Its entry is read after the last bitmap sync (a sync forgets the window)
// and after the dirty log of the page's clear chunk was cleared (the window
// ends with the chunk): a write after the read is in the dirty log, and the
// page goes again, as a page read now and written later would.
bool ram_page_unbacked(RAMState *rs, RAMBlock *block, unsigned long page)
{
    if (!zuvo_ram_is_private_anon(block)) {
        return false;
    }
    uint64_t end = block->used_length;
    if (block->clear_bmap) {
        unsigned shift = block->clear_bmap_shift;
        end = MIN(end, ((uint64_t(page) >> shift) + 1) << (shift + TARGET_PAGE_BITS));
    }
    return rs->unbacked.unbacked(block->host + (uint64_t(page) << TARGET_PAGE_BITS),
                                TARGET_PAGE_SIZE, block->host + end);
}

// A zero page sent after the first round enters the cache as one, so that
// a later delta of that page is against zeros.
void xbzrle_cache_zero_page(RAMState *rs, ram_addr_t current_addr)
{
    if (!rs->xbzrle_started) {
        return;
    }
    XBZRLE_cache_lock();
    if (XBZRLE.cache) {
        // A refused insert only costs the next delta.
        cache_insert(XBZRLE.cache, current_addr, XBZRLE.zero_target_page,
                     mig_stats.dirty_sync_count.load());
    }
    XBZRLE_cache_unlock();
}

// Tries the page as a delta against its cached copy (XBZRLE lock held).
// 1: a delta went; 0: unchanged, nothing written; -1: send it whole, from
// *CURRENT_DATA (which may now point at the cache entry).
int save_xbzrle_page(RAMState *rs, PageSearchStatus *pss, const uint8_t **current_data,
                     RAMBlock *block, ram_addr_t offset)
{
    ram_addr_t current_addr = block->offset + offset;
    uint64_t generation = mig_stats.dirty_sync_count.load();
    ZUVOFile *file = pss->pss_channel;
    if (!XBZRLE.cache) {
        return -1;
    }
    if (!cache_is_cached(XBZRLE.cache, current_addr, generation)) {
        xbzrle_counters.cache_miss++;
        if (!rs->last_stage) {
            if (cache_insert(XBZRLE.cache, current_addr, *current_data, generation) == 0) {
                // What goes is what the cache holds.
                *current_data = get_cached_data(XBZRLE.cache, current_addr);
            }
        }
        return -1;
    }
    // Hits count as pages whether encoded, skipped or overflowing.
    xbzrle_counters.pages++;
    uint8_t *prev_cached_page = get_cached_data(XBZRLE.cache, current_addr);
    memcpy(XBZRLE.current_buf, *current_data, TARGET_PAGE_SIZE);
    int encoded_len = xbzrle_encode_buffer(prev_cached_page, XBZRLE.current_buf,
                                           int(TARGET_PAGE_SIZE), XBZRLE.encoded_buf,
                                           int(TARGET_PAGE_SIZE));
    // The cache keeps what the destination will hold.
    if (!rs->last_stage && encoded_len != 0) {
        memcpy(prev_cached_page, XBZRLE.current_buf, TARGET_PAGE_SIZE);
        *current_data = prev_cached_page;
    }
    if (encoded_len == 0) {
        trace_save_xbzrle_page_skipping();
        return 0;
    }
    if (encoded_len == -1) {
        trace_save_xbzrle_page_overflow();
        xbzrle_counters.overflow++;
        xbzrle_counters.bytes += TARGET_PAGE_SIZE;
        return -1;
    }
    size_t bytes_xbzrle = save_page_header(pss, file, block, offset | RAM_SAVE_FLAG_XBZRLE);
    zuvo_put_byte(file, ENCODING_FLAG_XBZRLE);
    zuvo_put_be16(file, unsigned(encoded_len));
    zuvo_put_buffer(file, XBZRLE.encoded_buf, size_t(encoded_len));
    bytes_xbzrle += size_t(encoded_len) + 1 + 2;
    // The offset word is not counted as XBZRLE bytes.
    xbzrle_counters.bytes += bytes_xbzrle - 8;
    ram_transferred_add(bytes_xbzrle);
    return 1;
}

int ram_save_target_page(RAMState *rs, PageSearchStatus *pss)
{
    ram_addr_t offset = ram_addr_t(pss->page) << TARGET_PAGE_BITS;
    RAMBlock *block = pss->block;
    uint8_t *host = block->host + offset;
    ZUVOFile *f = pss->pss_channel;
    bool multifd = multifd_send_active() && !migration_in_postcopy();

    // The window of unbacked pages belongs to the migration thread: the
    // postcopy channel's sender reads its pages instead.
    bool own_window = pss != &rs->pss[RAM_CHANNEL_POSTCOPY];

    // The channel threads tell zero pages apart; a page the host never
    // backed goes as a zero page without being read.
    if (multifd && migrate_zero_page_detection() == ZERO_PAGE_DETECTION_MULTIFD) {
        return multifd_queue_page(block, offset, ram_page_unbacked(rs, block, pss->page)) ? 1
                                                                                          : -1;
    }
    if (migrate_zero_page_detection() != ZERO_PAGE_DETECTION_NONE &&
        ((own_window && ram_page_unbacked(rs, block, pss->page)) ||
         buffer_is_zero_ool(host, TARGET_PAGE_SIZE))) {
        mig_stats.zero_pages++;
        if (migrate_mapped_ram()) {
            // The file's hole reads as zero: only the page's bit goes.
            ramblock_set_file_bmap_atomic(block, offset, false);
            return 1;
        }
        size_t len = save_page_header(pss, f, block, offset | RAM_SAVE_FLAG_ZERO);
        zuvo_put_byte(f, 0);
        ram_release_page(block->idstr, offset);
        ram_transferred_add(len + 1);
        xbzrle_cache_zero_page(rs, block->offset + offset);
        return 1;
    }
    if (multifd) {
        return multifd_queue_page(block, offset, false) ? 1 : -1;
    }
    trace_ram_save_page(block->idstr, uint64_t(offset), host);
    XBZRLE_cache_lock();
    const uint8_t *data = host;
    bool send_async = true;
    int pages = -1;
    if (rs->xbzrle_started && !migration_in_postcopy()) {
        pages = save_xbzrle_page(rs, pss, &data, block, offset);
        // The cache entry sent from may change before the stream is
        // written: the page is copied.
        if (!rs->last_stage) {
            send_async = false;
        }
    }
    if (pages < 0 && migrate_mapped_ram()) {
        zuvo_put_buffer_at(f, data, TARGET_PAGE_SIZE, off_t(block->pages_offset + offset));
        ramblock_set_file_bmap_atomic(block, offset, true);
        ram_transferred_add(TARGET_PAGE_SIZE);
        mig_stats.normal_pages++;
        pages = 1;
    } else if (pages < 0) {
        size_t len = save_page_header(pss, f, block, offset | RAM_SAVE_FLAG_PAGE);
        ram_transferred_add(len);
        if (ram_release_after_send()) {
            // The host has no advice that drops pages of a written buffer:
            // the page is copied, then handed back at once.
            zuvo_put_buffer(f, data, TARGET_PAGE_SIZE);
            ram_release_page(block->idstr, offset);
        } else if (send_async) {
            // By reference: the page is copied when the stream's buffer is
            // written.
            zuvo_put_buffer_async(f, data, TARGET_PAGE_SIZE, false);
        } else {
            zuvo_put_buffer(f, data, TARGET_PAGE_SIZE);
        }
        ram_transferred_add(TARGET_PAGE_SIZE);
        mig_stats.normal_pages++;
        pages = 1;
    }
    // 0: unchanged since the cached copy went, nothing written.
    XBZRLE_cache_unlock();
    return pages;
}

// The next dirty page at or after pss->page, bounded by the block and,
// while a host page is being sent, by its end.
void pss_find_next_dirty(PageSearchStatus *pss)
{
    RAMBlock *rb = pss->block;
    unsigned long size = rb->used_length >> TARGET_PAGE_BITS;
    if (migrate_ram_is_ignored(rb)) {
        pss->page = uint32_t(size);
        return;
    }
    if (pss->host_page_sending) {
        assert(pss->host_page_end && "host_page_end");
        size = MIN(size, (unsigned long)pss->host_page_end);
    }
    pss->page = find_next_bit(rb->bmap, uint32_t(size), pss->page);
}

void pss_host_page_prepare(PageSearchStatus *pss)
{
    size_t guest_pfns = zuvo_ram_pagesize(pss->block) >> TARGET_PAGE_BITS;
    pss->host_page_sending = true;
    if (guest_pfns <= 1) {
        pss->host_page_start = pss->page;
        pss->host_page_end = pss->page + 1;
    } else {
        pss->host_page_start = uint32_t(ROUND_DOWN(pss->page, guest_pfns));
        pss->host_page_end = uint32_t(ROUND_UP(pss->page + 1, guest_pfns));
    }
}

void pss_host_page_finish(PageSearchStatus *pss)
{
    pss->host_page_sending = false;
    pss->host_page_start = pss->host_page_end = 0;
}

bool pss_within_range(PageSearchStatus *pss)
{
    if (!pss->block->host) {
        return false;
    }
    ram_addr_t offset = ram_addr_t(pss->page) << TARGET_PAGE_BITS;
    return offset < pss->block->used_length;
}

int ram_save_host_page(RAMState *rs, PageSearchStatus *pss)
{
    bool page_dirty;
    // The postcopy channel's sender takes the bitmap between two pages;
    // the host page being sent stays marked, so it leaves that one alone.
    bool preempt_active = postcopy_preempt_active();
    int tmppages, pages = 0;
    size_t pagesize_bits = zuvo_ram_pagesize(pss->block) >> TARGET_PAGE_BITS;

    if (migrate_ram_is_ignored(pss->block)) {
        error_report("block %s should not be migrated !", pss->block->idstr);
        return 0;
    }
    pss_host_page_prepare(pss);
    do {
        page_dirty = migration_bitmap_clear_dirty(rs, pss->block, pss->page);
        if (page_dirty) {
            if (preempt_active) {
                zuvo_mutex_unlock(&rs->bitmap_mutex);
            }
            tmppages = ram_save_target_page(rs, pss);
            // The rate limiter's wait, too, leaves urgent pages free to go.
            if (tmppages > 0 && pagesize_bits > 1) {
                ram_host_page_rate_limit();
            }
            if (preempt_active) {
                zuvo_mutex_lock(&rs->bitmap_mutex);
            }
            if (tmppages < 0) {
                pss_host_page_finish(pss);
                return tmppages;
            }
            pages += tmppages;
        }
        pss_find_next_dirty(pss);
    } while (pss_within_range(pss) && pss->page < pss->host_page_end);
    pss_host_page_finish(pss);
    if (pages > 0) {
        rs->last_seen_block = pss->block;
        rs->last_page = pss->page;
    }
    return pages;
}

// The next queued page that is still dirty, taken off its request; false
// when the queue holds none.
bool get_queued_page(RAMState *rs, PageSearchStatus *pss)
{
    ZUVO_LOCK_GUARD(&rs->src_page_req_mutex);
    while (!ZSIMPLEQ_EMPTY(&rs->src_page_requests)) {
        RAMSrcPageRequest *req = ZSIMPLEQ_FIRST(&rs->src_page_requests);
        RAMBlock *block = req->rb;
        uint32_t page = uint32_t(req->offset >> TARGET_PAGE_BITS);
        if (req->len > TARGET_PAGE_SIZE) {
            req->len -= TARGET_PAGE_SIZE;
            req->offset += TARGET_PAGE_SIZE;
        } else {
            ZSIMPLEQ_REMOVE_HEAD(&rs->src_page_requests, next_req);
            memory_region_unref(block->mr);
            delete req;
            // Each request woke the rate limiter once; served, it no
            // longer cuts its sleeps short.
            migration_consume_urgent_request();
        }
        if (test_bit(page, block->bmap)) {
            pss->block = block;
            pss->page = page;
            return true;
        }
    }
    return false;
}

int ram_find_and_save_block(RAMState *rs)
{
    PageSearchStatus *pss = &rs->pss[RAM_CHANNEL_PRECOPY];
    int pages = 0;

    if (!rs->ram_bytes_total) {
        return pages;
    }
    if (!rs->last_seen_block) {
        rs->last_seen_block = ZLIST_FIRST_RCU(&ram_list.blocks);
        rs->last_page = 0;
    }
    pss->block = rs->last_seen_block;
    pss->page = uint32_t(rs->last_page);
    pss->complete_round = false;
    // After an urgent page the background search goes on right behind it,
    // where the guest is likely to fault next.
    if (postcopy_preempt_active() && rs->page_hint.valid) {
        pss->block = rs->page_hint.location.block;
        pss->page = uint32_t(rs->page_hint.location.offset);
        rs->page_hint.valid = false;
    }

    // A page the destination asked for goes before the search goes on.
    PageSearchStatus urgent = *pss;
    if (get_queued_page(rs, &urgent)) {
        pages = ram_save_host_page(rs, &urgent);
        if (pages) {
            return pages;
        }
    }
    for (;;) {
        pss_find_next_dirty(pss);
        if (pss->complete_round && pss->block == rs->last_seen_block &&
            pss->page >= rs->last_page) {
            // A whole round found nothing.
            break;
        }
        if (!pss_within_range(pss)) {
            pss->page = 0;
            pss->block = ZLIST_NEXT_RCU(pss->block, next);
            if (!pss->block) {
                Error *err = nullptr;
                int ret = notifier_with_return_list_notify(&ram_round_notifier_list,
                                                           &pss->pss_channel, &err);
                if (ret) {
                    if (err) {
                        error_report_err(err);
                    } else {
                        error_report("RAM round notifier failed: %d", ret);
                    }
                    rs->last_seen_block = ZLIST_FIRST_RCU(&ram_list.blocks);
                    rs->last_page = 0;
                    return -1;
                }
                pss->block = ZLIST_FIRST_RCU(&ram_list.blocks);
                pss->complete_round = true;
                // Deltas start once every page has gone whole.
                if (migrate_xbzrle()) {
                    rs->xbzrle_started = true;
                }
            }
            continue;
        }
        pages = ram_save_host_page(rs, pss);
        if (pages) {
            break;
        }
    }
    rs->last_seen_block = pss->block;
    rs->last_page = pss->page;
    return pages;
}

// After PAGE of BLOCK went: the dirty pages right after it, in its clear
// chunk, that the host never backed, at most MAX, each after the checks
// the run makes before a page.  Their records are the zero records the
// page-by-page path writes (the block continues, nothing is read), without
// its per-page work: the chunk's dirty log was cleared when PAGE went, and
// the answers about backing were read after that.
int ram_save_unbacked_run(RAMState *rs, ZUVOFile *f, RAMBlock *block, uint32_t page,
                          uint32_t size, int max)
{
    PageSearchStatus *pss = &rs->pss[RAM_CHANNEL_PRECOPY];
    if (max <= 0 || pss->last_sent_block != block || migrate_mapped_ram() ||
        migrate_zero_page_detection() == ZERO_PAGE_DETECTION_NONE ||
        !ram_page_unbacked(rs, block, page)) {
        return 0;
    }
    uint32_t end = size;
    if (block->clear_bmap) {
        unsigned shift = block->clear_bmap_shift;
        end = uint32_t(MIN(uint64_t(end), ((uint64_t(page) >> shift) + 1) << shift));
    }
    const uint8_t *limit = block->host + (uint64_t(end) << TARGET_PAGE_BITS);
    int n = 0;
    uint32_t p = page + 1;
    while (n < max && p < end && test_bit(p, block->bmap) && !migration_rate_exceeded(f) &&
           !zuvo_file_get_error(f) &&
           rs->unbacked.unbacked(block->host + (uint64_t(p) << TARGET_PAGE_BITS),
                                 TARGET_PAGE_SIZE, limit)) {
        clear_bit(p, block->bmap);
        rs->migration_dirty_pages--;
        zuvo_put_be64(f, (uint64_t(p) << TARGET_PAGE_BITS) | RAM_SAVE_FLAG_ZERO |
                             RAM_SAVE_FLAG_CONTINUE);
        zuvo_put_byte(f, 0);
        xbzrle_cache_zero_page(rs, block->offset + (uint64_t(p) << TARGET_PAGE_BITS));
        n++;
        p++;
    }
    if (n) {
        mig_stats.zero_pages += uint64_t(n);
        ram_transferred_add(uint64_t(n) * 9);
        pss->page = p;
        rs->last_page = p;
    }
    return n;
}

// After ram_find_and_save_block saved a page: the next dirty pages of the
// same block, while the block's host pages are target pages, at most MAX
// of them, each after the checks the iteration loop makes before a call
// (a healthy stream, the rate not exceeded).  The pages, their order and
// their records are those of one call per page; the search state is left
// as such calls leave it.  A block's end is left to the general search.
int ram_save_block_run(RAMState *rs, ZUVOFile *f, int max)
{
    PageSearchStatus *pss = &rs->pss[RAM_CHANNEL_PRECOPY];
    RAMBlock *block = rs->last_seen_block;
    if (max <= 0 || !block || !block->host || rs->last_seen_block != pss->block ||
        zuvo_ram_pagesize(block) != TARGET_PAGE_SIZE || migrate_ram_is_ignored(block)) {
        return 0;
    }
    uint32_t size = uint32_t(block->used_length >> TARGET_PAGE_BITS);
    int pages = 0;
    while (pages < max && !migration_rate_exceeded(f) && !zuvo_file_get_error(f)) {
        uint32_t page = find_next_bit(block->bmap, size, uint32_t(rs->last_page));
        if (page >= size) {
            break;
        }
        pss->page = page;
        if (migration_bitmap_clear_dirty(rs, block, page)) {
            int ret = ram_save_target_page(rs, pss);
            if (ret < 0) {
                return pages ? pages : ret;
            }
            pages += ret;
        }
        pss->page = page + 1;
        rs->last_page = page + 1;
        pages += ram_save_unbacked_run(rs, f, block, page, size, max - pages);
    }
    return pages;
}

int ram_save_setup(ZUVOFile *f, void *opaque, Error **errp)
{
    auto **rsp = static_cast<RAMState **>(opaque);
    if (!ram_state_init(rsp, errp)) {
        return -1;
    }
    xbzrle_counters_reset();
    if (!xbzrle_init(errp)) {
        ram_state_free(*rsp);
        *rsp = nullptr;
        return -1;
    }
    if (multifd_send_active()) {
        multifd_ram_save_setup();
    }
    RAMState *rs = *rsp;
    {
        zuvo_mutex_lock_ramlist();
        bool ok = true;
        {
            RCU_READ_LOCK_GUARD();
            if (ram_bytes_total()) {
                unsigned shift = migrate_get_current()->clear_bitmap_shift;
                if (shift > kClearShiftMax) {
                    error_report("clear_bitmap_shift (%u) too big, using max value (%u)", shift,
                                 kClearShiftMax);
                    shift = kClearShiftMax;
                } else if (shift < kClearShiftMin) {
                    error_report("clear_bitmap_shift (%u) too small, using min value (%u)", shift,
                                 kClearShiftMin);
                    shift = kClearShiftMin;
                }
                RAMBlock *block;
                RAMBLOCK_FOREACH_NOT_IGNORED(block)
                {
                    uint64_t pages = block->max_length >> TARGET_PAGE_BITS;
                    block->bmap = bitmap_new(int64_t(pages));
                    bitmap_set(block->bmap, 0, int32_t(pages));
                    if (migrate_mapped_ram()) {
                        block->file_bmap = bitmap_new(int64_t(pages));
                    }
                    block->clear_bmap_shift = uint8_t(shift);
                    block->clear_bmap = bitmap_new(int64_t(DIV_ROUND_UP(pages, 1ull << shift)));
                }
            }
            if (!memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, errp)) {
                ok = false;
            }
        }
        if (!ok) {
            RCU_READ_LOCK_GUARD();
            ram_bitmaps_destroy();
            zuvo_mutex_unlock_ramlist();
            return -1;
        }
        migration_bitmap_sync_precopy(false);
        zuvo_mutex_unlock_ramlist();
    }
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            rs->migration_dirty_pages -= ramblock_dirty_bitmap_clear_discarded_pages(block);
        }
    }
    rs->pss[RAM_CHANNEL_PRECOPY].pss_channel = f;
    {
        RCU_READ_LOCK_GUARD();
        uint64_t total = 0;
        RAMBlock *block;
        RAMBLOCK_FOREACH_MIGRATABLE(block)
        {
            total += block->used_length;
        }
        zuvo_put_be64(f, total | RAM_SAVE_FLAG_MEM_SIZE);
        RAMBLOCK_FOREACH_MIGRATABLE(block)
        {
            size_t len = strlen(block->idstr);
            zuvo_put_byte(f, int(len));
            zuvo_put_buffer(f, reinterpret_cast<const uint8_t *>(block->idstr), len);
            zuvo_put_be64(f, block->used_length);
            if (migrate_ignore_shared()) {
                zuvo_put_be64(f, block->mr->addr);
            }
            if (migrate_mapped_ram()) {
                mapped_ram_setup_ramblock(f, block);
            }
        }
    }
    if (multifd_ram_flush_and_sync(f) < 0) {
        error_setg(errp, "%s: multifd synchronization failed", "ram_save_setup");
        return -1;
    }
    zuvo_put_be64(f, RAM_SAVE_FLAG_EOS);
    int ret = zuvo_fflush(f);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "%s failed", "ram_save_setup");
    }
    return ret;
}

int ram_save_iterate(ZUVOFile *f, void *opaque)
{
    RAMState *rs = *static_cast<RAMState **>(opaque);
    int done = 0;
    {
        ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
        RCU_READ_LOCK_GUARD();
        if (ram_list.version != rs->last_version) {
            ram_state_reset(rs);
        }
        int64_t t0 = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        int i = 0;
        while (!migration_rate_exceeded(f)) {
            if (zuvo_file_get_error(f)) {
                break;
            }
            int pages = ram_find_and_save_block(rs);
            if (pages == 0) {
                done = 1;
                break;
            }
            if (pages < 0) {
                zuvo_file_set_error(f, pages);
                break;
            }
            rs->target_page_count += uint64_t(pages);
            if ((i & 63) == 0) {
                int64_t t1 = (zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME) - t0) / 1000000;
                if (t1 > kIterateMaxMs) {
                    trace_ram_save_iterate_big_wait(uint64_t(t1), i);
                    break;
                }
            }
            // The pages up to the next time check, while they follow in
            // the same block, without a search from the start each.
            int run = ram_save_block_run(rs, f, 63 - (i & 63));
            if (run < 0) {
                zuvo_file_set_error(f, run);
                break;
            }
            rs->target_page_count += uint64_t(run);
            i += 1 + run;
        }
    }
    if (!migration_is_running()) {
        return done;
    }
    if (multifd_ram_sync_per_section()) {
        int ret = multifd_ram_flush_and_sync(f);
        if (ret < 0) {
            return ret;
        }
    }
    zuvo_put_be64(f, RAM_SAVE_FLAG_EOS);
    ram_transferred_add(8);
    int ret = zuvo_fflush(f);
    if (ret < 0) {
        return ret;
    }
    return done;
}

int ram_save_complete(ZUVOFile *f, void *opaque)
{
    RAMState *rs = *static_cast<RAMState **>(opaque);
    trace_ram_save_complete(rs->migration_dirty_pages, 0);
    rs->last_stage = migrate_get_current()->state != MIGRATION_STATUS_COLO;
    {
        RCU_READ_LOCK_GUARD();
        ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
        for (;;) {
            int pages = ram_find_and_save_block(rs);
            if (pages == 0) {
                break;
            }
            if (pages < 0) {
                return pages;
            }
        }
    }
    if (multifd_ram_sync_per_section()) {
        int ret = multifd_ram_flush_and_sync(f);
        if (ret < 0) {
            return ret;
        }
    }
    if (migrate_mapped_ram()) {
        int ret = mapped_ram_write_bitmaps(f);
        if (ret) {
            return ret;
        }
    }
    zuvo_put_be64(f, RAM_SAVE_FLAG_EOS);
    trace_ram_save_complete(rs->migration_dirty_pages, 1);
    return zuvo_fflush(f);
}

// Just before the switch to postcopy: the multifd channels drained, then
// the end of this part of the section.
bool ram_save_postcopy_prepare(ZUVOFile *f, void *, Error **errp)
{
    if (migrate_multifd() && multifd_ram_flush_and_sync(f) < 0) {
        error_setg(errp, "%s: multifd flush and sync failed", "ram_save_postcopy_prepare");
        return false;
    }
    zuvo_put_be64(f, RAM_SAVE_FLAG_EOS);
    return true;
}

bool ram_has_postcopy(void *)
{
    RAMBlock *block;
    RCU_READ_LOCK_GUARD();
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        if (ram_block_is_pmem(block)) {
            info_report("Block: %s, host: %p is a nvdimm memory, postcopy"
                        "is not supported now!",
                        block->idstr, block->host);
            return false;
        }
    }
    return migrate_postcopy_ram();
}

void ram_state_pending(void *opaque, MigPendingData *pending, bool exact, bool final)
{
    RAMState **rsp = static_cast<RAMState **>(opaque);
    RAMState *rs = *rsp;
    if (!rs) {
        return;
    }
    if (exact && !migration_in_postcopy()) {
        bool take = !final && !bzl_locked();
        if (take) {
            bzl_lock();
        }
        {
            RCU_READ_LOCK_GUARD();
            migration_bitmap_sync_precopy(final);
        }
        if (take) {
            bzl_unlock();
        }
    }
    uint64_t remaining = rs->migration_dirty_pages * TARGET_PAGE_SIZE;
    if (migrate_postcopy_ram()) {
        pending->postcopy_bytes += remaining;
    } else {
        pending->precopy_bytes += remaining;
    }
}

void ram_save_cleanup(void *opaque)
{
    RAMState **rsp = static_cast<RAMState **>(opaque);
    if (!*rsp) {
        return;
    }
    if (global_dirty_tracking & GLOBAL_DIRTY_MIGRATION) {
        memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    }
    {
        RCU_READ_LOCK_GUARD();
        ram_bitmaps_destroy();
    }
    XBZRLE_cache_lock();
    xbzrle_free_buffers();
    XBZRLE_cache_unlock();
    multifd_ram_save_cleanup();
    ram_state_free(*rsp);
    *rsp = nullptr;
}

// ---- Load side ---------------------------------------------------------------------------

// Pages of the blocks being loaded known to read as zero.  Entries hold
// only within one part's load while nothing but the loader runs: they are
// forgotten when it starts, lets the main loop run, and ends.
UnbackedPages &load_unbacked()
{
    static auto *w = new UnbackedPages;
    return *w;
}

PageWriteQueue &load_writes();
void ram_handle_zero(RAMBlock *block, uint8_t *host, uint64_t size);
bool parse_ramblock_mapped_ram(ZUVOFile *f, RAMBlock *block, ram_addr_t length, Error **errp);

int ram_load_setup(ZUVOFile *, void *, Error **)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *rb;
    RAMBLOCK_FOREACH_NOT_IGNORED(rb)
    {
        assert(!rb->receivedmap && "!rb->receivedmap");
        rb->receivedmap = bitmap_new(int64_t(rb->max_length >> TARGET_PAGE_BITS));
        // The load writes only the pages the stream holds.  A huge page
        // would have the host clear (and, on a host that is itself a
        // virtual machine, often first back) 512 pages for the first write
        // into each span, on the thread writing: that made the host's
        // first-write faults most of a load's time.  Huge pages come back
        // when the load ends, for what the guest writes later.
        if (zuvo_ram_is_private_anon(rb)) {
            zuvo_win32_allow_huge_pages(rb->host, rb->max_length, false);
        }
        if (migrate_mapped_ram()) {
            assert(!rb->file_bmap && "!rb->file_bmap");
            rb->file_bmap = bitmap_new(int64_t(rb->max_length >> TARGET_PAGE_BITS));
        }
    }
    if (ram_loads_running++ == 0) {
        load_unbacked().open();
    }
    return 0;
}

int ram_load_cleanup(void *)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *rb;
    RAMBLOCK_FOREACH_NOT_IGNORED(rb)
    {
        if (memory_region_is_nonvolatile(rb->mr)) {
            zuvo_ram_msync(rb, 0, rb->used_length);
        }
    }
    RAMBLOCK_FOREACH_NOT_IGNORED(rb)
    {
        if (zuvo_ram_is_private_anon(rb)) {
            zuvo_win32_allow_huge_pages(rb->host, rb->max_length, true);
        }
        g_free(rb->receivedmap);
        rb->receivedmap = nullptr;
        g_free(rb->file_bmap);
        rb->file_bmap = nullptr;
        g_free(rb->pending_bmap);
        rb->pending_bmap = nullptr;
    }
    if (ram_loads_running > 0 && --ram_loads_running == 0) {
        load_writes().stop();
        load_unbacked().close();
    }
    MigrationIncomingState *mis = migration_incoming_get_current();
    mis->last_recv_block[0] = mis->last_recv_block[1] = nullptr;
    return 0;
}

// The block a page record names; none after printing why.
RAMBlock *ram_block_from_stream(MigrationIncomingState *mis, ZUVOFile *f, uint64_t flags,
                                int channel)
{
    if (flags & RAM_SAVE_FLAG_CONTINUE) {
        RAMBlock *block = mis->last_recv_block[channel];
        if (!block) {
            error_report("Ack, bad migration stream!");
        }
        return block;
    }
    char id[256];
    int len = zuvo_get_byte(f);
    zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(id), size_t(len));
    id[len] = 0;
    RAMBlock *block = zuvo_ram_block_by_name(id);
    if (!block) {
        error_report("Can't find block %s", id);
        return nullptr;
    }
    if (migrate_ram_is_ignored(block)) {
        error_report("block %s should not be migrated !", id);
        return nullptr;
    }
    mis->last_recv_block[channel] = block;
    return block;
}

int parse_ramblock(ZUVOFile *f, RAMBlock *block, ram_addr_t length)
{
    if (migrate_ignore_shared()) {
        hwaddr addr = zuvo_get_be64(f);
        if (migrate_ram_is_ignored(block) && block->mr->addr != addr) {
            error_report("Mismatched GPAs for block %s %" PRId64 "!= %" PRId64, block->idstr,
                         (int64_t)addr, (int64_t)block->mr->addr);
            return -EINVAL;
        }
    }
    if (migrate_mapped_ram()) {
        Error *err = nullptr;
        if (!parse_ramblock_mapped_ram(f, block, length, &err)) {
            error_report_err(err);
            return -EINVAL;
        }
        return 0;
    }
    if (!zuvo_ram_is_migratable(block)) {
        error_report("block %s should not be migrated !", block->idstr);
        return -EINVAL;
    }
    if (length != block->used_length) {
        Error *local_err = nullptr;
        int ret = zuvo_ram_resize(block, length, &local_err);
        if (local_err) {
            error_report_err(local_err);
            return ret < 0 ? ret : -EINVAL;
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Mapped-ram, a run state other than restore-vm: the fresh process's
// memory is zero already.  Else pages [FROM, TO) of BLOCK are made zero.
bool handle_zero_mapped_ram(RAMBlock *block, uint64_t from, uint64_t to, Error **errp)
{
    if (from >= to || !runstate_check(RUN_STATE_RESTORE_VM)) {
        return true;
    }
    if (!block->host || to > (block->used_length >> TARGET_PAGE_BITS)) {
        error_setg(errp, "zero page outside of ramblock %s range", block->idstr);
        return false;
    }
    for (uint64_t pg = from; pg < to; pg++) {
        ram_handle_zero(block, block->host + (pg << TARGET_PAGE_BITS), TARGET_PAGE_SIZE);
    }
    return true;
}

// Reads the pages [FROM, TO) of BLOCK from its page area, at most 1 MiB a
// read.
bool read_mapped_ram_run(ZUVOFile *f, RAMBlock *block, uint64_t from, uint64_t to, Error **errp)
{
    uint64_t offset = from << TARGET_PAGE_BITS, end = to << TARGET_PAGE_BITS;
    while (offset < end) {
        uint64_t size = MIN(end - offset, kMappedRamReadMax);
        if (!block->host || offset + size > block->used_length) {
            error_setg(errp, "page outside of ramblock %s range", block->idstr);
            return false;
        }
        uint64_t file_offset = block->pages_offset + offset;
        Error *err = nullptr;
        bool ok;
        if (migrate_multifd()) {
            // A receive channel reads it meanwhile; the sync after the
            // block list waits for them all.
            MultiFDRecvData *data = multifd_get_recv_data();
            data->opaque = block->host + offset;
            data->file_offset = file_offset;
            data->size = size;
            ok = multifd_recv();
            if (!ok) {
                error_setg(&err, "multifd: a receive channel failed");
            }
        } else {
            ok = zuvo_get_buffer_at(f, block->host + offset, size, off_t(file_offset), &err);
        }
        if (!ok) {
            if (!err) {
                zuvo_file_get_error_obj(f, &err);
            }
            error_propagate_prepend(errp, err,
                                    "(%s) failed to read page " RAM_ADDR_FMT
                                    "from file offset %" PRIx64 ": ",
                                    block->idstr, ram_addr_t(offset), file_offset);
            return false;
        }
        ramblock_recv_bitmap_set_range(block, block->host + offset, size >> TARGET_PAGE_BITS);
        offset += size;
    }
    return true;
}

// The pages a mapped-ram file holds for BLOCK, LENGTH bytes: the header,
// the page-presence bitmap at its offset, each run of present pages read
// from the page area, the gaps made zero where memory may hold old data.
bool parse_ramblock_mapped_ram(ZUVOFile *f, RAMBlock *block, ram_addr_t length, Error **errp)
{
    if (length > block->max_length) {
        error_setg(errp,
                   "mapped-ram header length %" PRIu64 " exceeds RAMBlock(\"%s\") max_length "
                   "%" PRIu64,
                   uint64_t(length), block->idstr, uint64_t(block->max_length));
        return false;
    }
    MappedRamHeader h;
    size_t got = zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(&h), sizeof(h));
    if (got != sizeof(h)) {
        error_setg(errp,
                   "Could not read whole mapped-ram migration header (expected %zd, got %zd "
                   "bytes)",
                   sizeof(h), got);
        return false;
    }
    uint32_t version = be32_to_cpu(h.version);
    uint64_t page_size = be64_to_cpu(h.page_size);
    uint64_t bitmap_offset = be64_to_cpu(h.bitmap_offset);
    uint64_t pages_offset = be64_to_cpu(h.pages_offset);
    if (version > kMappedRamVersion) {
        error_setg(errp,
                   "Migration mapped-ram capability version not supported (expected <= %d, got "
                   "%d)",
                   int(kMappedRamVersion), int(version));
        return false;
    }
    if (page_size != TARGET_PAGE_SIZE) {
        error_setg(errp, "Migration mapped-ram header has invalid page_size %" PRIu64
                         " (expected %d)",
                   page_size, int(TARGET_PAGE_SIZE));
        return false;
    }
    if (migrate_ignore_shared() && !bitmap_offset && !pages_offset) {
        return true;
    }
    // The sender lists no other block; an ignored block has no bitmap.
    if (!zuvo_ram_is_migratable(block) || !block->file_bmap) {
        error_setg(errp, "block %s should not be migrated !", block->idstr);
        return false;
    }
    if (pages_offset % TARGET_PAGE_SIZE) {
        error_setg(errp, "Error reading ramblock %s pages, region has bad alignment",
                   block->idstr);
        return false;
    }
    // Positions past the largest file offset would wrap.
    if (pages_offset > uint64_t(INT64_MAX) - length) {
        error_setg(errp, "Ramblock %s pages lie past the largest file offset", block->idstr);
        return false;
    }
    block->pages_offset = pages_offset;
    block->bitmap_offset = int64_t(bitmap_offset);
    uint64_t pages = length >> TARGET_PAGE_BITS;
    uint64_t bitmap_bytes = mapped_ram_bitmap_bytes(length);
    Error *err = nullptr;
    if (bitmap_offset > uint64_t(INT64_MAX) - bitmap_bytes ||
        zuvo_get_buffer_at(f, reinterpret_cast<uint8_t *>(block->file_bmap), bitmap_bytes,
                           off_t(bitmap_offset), &err) != bitmap_bytes) {
        if (!err) {
            error_setg(&err, "the bitmap lies past the largest file offset");
        }
        error_propagate_prepend(errp, err, "Error reading dirty bitmap");
        return false;
    }
    uint64_t done = 0;
    while (done < pages) {
        uint64_t set = find_next_bit(block->file_bmap, uint32_t(pages), uint32_t(done));
        if (!handle_zero_mapped_ram(block, done, set, errp)) {
            return false;
        }
        if (set >= pages) {
            break;
        }
        uint64_t clear = find_next_zero_bit(block->file_bmap, uint32_t(pages), uint32_t(set + 1));
        if (!read_mapped_ram_run(f, block, set, clear, errp)) {
            return false;
        }
        done = clear;
    }
    zuvo_set_offset(f, off_t(pages_offset + length), SEEK_SET);
    return true;
}

int parse_ramblocks(ZUVOFile *f, ram_addr_t total_ram_bytes)
{
    int ret = 0;
    while (!ret && total_ram_bytes) {
        char id[256];
        int len = zuvo_get_byte(f);
        zuvo_get_buffer(f, reinterpret_cast<uint8_t *>(id), size_t(len));
        id[len] = 0;
        ram_addr_t length = zuvo_get_be64(f);
        if (zuvo_file_get_error(f)) {
            return zuvo_file_get_error(f);
        }
        RAMBlock *block = zuvo_ram_block_by_name(id);
        if (!block) {
            error_report("Unknown ramblock \"%s\", cannot accept migration", id);
            return -EINVAL;
        }
        ret = parse_ramblock(f, block, length);
        if (length > total_ram_bytes) {
            error_report("%s: RAMBlock '%s' size underflow total RAM size", "parse_ramblocks", id);
            return -EFAULT;
        }
        total_ram_bytes -= length;
    }
    return ret;
}

// Makes the page zero, writing only when it is not zero already: a page
// the host never backed is not even read.
void ram_handle_zero(RAMBlock *block, uint8_t *host, uint64_t size)
{
    if (zuvo_ram_is_private_anon(block) &&
        load_unbacked().unbacked(host, size, block->host + block->used_length)) {
        return;
    }
    if (!buffer_is_zero_ool(host, size)) {
        memset(host, 0, size);
    }
}

// The loader's page and zero records.  Its staged records are applied
// before the loader returns or lets the main loop run on purpose; the
// worker lives while a load is set up.
PageWriteQueue &load_writes()
{
    static auto *q = new PageWriteQueue(
        TARGET_PAGE_SIZE, kLoadStagingSlots,
        [](void *, RAMBlock *block, uint8_t *host) {
            ram_handle_zero(block, host, TARGET_PAGE_SIZE);
        },
        [](void *, uint8_t *host) { load_unbacked().backed(host, TARGET_PAGE_SIZE); }, nullptr,
        nullptr,
        kLoadFaultWorkers);
    return *q;
}

// Waits for every multifd channel at a sync point; an error once one of
// them failed.
int ram_load_multifd_sync()
{
    multifd_recv_sync_main();
    // The channels wrote pages meanwhile: what was known about backing is
    // out of date.
    load_unbacked().forget();
    if (multifd_recv_failed()) {
        error_report("multifd: a receive channel failed");
        return -EIO;
    }
    return 0;
}

// Reads an XBZRLE record's payload and applies it to the page at HOST;
// a bad record changes nothing.
int load_xbzrle(ZUVOFile *f, uint8_t *host)
{
    unsigned xh_flags = unsigned(zuvo_get_byte(f));
    unsigned xh_len = unsigned(zuvo_get_be16(f));
    if (xh_flags != ENCODING_FLAG_XBZRLE) {
        error_report("Failed to load XBZRLE page - wrong compression!");
        return -1;
    }
    if (xh_len > TARGET_PAGE_SIZE) {
        error_report("Failed to load XBZRLE page - len overflow!");
        return -1;
    }
    uint8_t *loaded_data = XBZRLE.decoded_buf;
    if (!loaded_data) {
        loaded_data = XBZRLE.decoded_buf = static_cast<uint8_t *>(g_malloc(TARGET_PAGE_SIZE));
    }
    // In place from the stream's buffer where the delta lies whole there.
    zuvo_get_buffer_in_place(f, &loaded_data, xh_len);
    if (zuvo_file_get_error(f)) {
        return -1;
    }
    if (xbzrle_decode_buffer(loaded_data, int(xh_len), host, int(TARGET_PAGE_SIZE)) == -1) {
        error_report("Failed to load XBZRLE page - decode error!");
        return -1;
    }
    return 0;
}

// One page record of a COLO secondary: into the cache alone once in COLO
// state, else into guest RAM (through the staging queue) and the cache.
int ram_load_colo_record(ZUVOFile *f, int flags, RAMBlock *block, uint8_t *host, uint8_t *cache,
                         bool cache_only)
{
    PageWriteQueue &writes = load_writes();
    switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
    case RAM_SAVE_FLAG_ZERO: {
        int ch = zuvo_get_byte(f);
        if (ch != 0) {
            error_report("Found a zero page with value %d", ch);
            return -EINVAL;
        }
        if (!buffer_is_zero_ool(cache, TARGET_PAGE_SIZE)) {
            memset(cache, 0, TARGET_PAGE_SIZE);
        }
        if (!cache_only) {
            writes.zero(block, host);
        }
        return 0;
    }
    case RAM_SAVE_FLAG_PAGE:
        zuvo_get_buffer(f, cache, TARGET_PAGE_SIZE);
        if (!cache_only && !zuvo_file_get_error(f)) {
            memcpy(writes.page_target(block, host, zuvo_ram_is_private_anon(block)), cache,
                   TARGET_PAGE_SIZE);
        }
        return 0;
    case RAM_SAVE_FLAG_XBZRLE:
        writes.drain();
        if (load_xbzrle(f, cache_only ? cache : host) < 0) {
            error_report("Failed to decompress XBZRLE page");
            return -EINVAL;
        }
        if (!cache_only) {
            memcpy(cache, host, TARGET_PAGE_SIZE);
        }
        return 0;
    default:
        g_assert_not_reached();
    }
}

int ram_load_precopy(ZUVOFile *f)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    UnbackedPages &unbacked = load_unbacked();
    PageWriteQueue &writes = load_writes();
    int flags = 0, ret = 0;
    uint64_t since_yield = 0;
    unbacked.forget();
    while (!ret && !(flags & RAM_SAVE_FLAG_EOS)) {
        if (since_yield >= kLoadYieldRecords &&
            (!writes.staged() || since_yield >= 2 * kLoadYieldRecords) && zuvo_in_coroutine()) {
            writes.drain();
            aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
            zuvo_coroutine_yield();
            unbacked.forget();
            since_yield = 0;
        }
        since_yield++;
        uint64_t word = zuvo_get_be64(f);
        ret = zuvo_file_get_error(f);
        if (ret) {
            error_report("Getting RAM address failed");
            break;
        }
        ram_addr_t addr = word & kPageMask;
        flags = int(word & ~kPageMask);
        // A mapped-ram file carries its pages at their offsets, never as
        // records.
        int invalid = migrate_mapped_ram() ? int(RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE |
                                                 RAM_SAVE_FLAG_XBZRLE | RAM_SAVE_FLAG_HOOK |
                                                 RAM_SAVE_FLAG_MULTIFD_FLUSH)
                                           : 0;
        if (flags & invalid) {
            error_report("Unexpected RAM flags: %d", flags & invalid);
            ret = -EINVAL;
            break;
        }
        void *host = nullptr;
        RAMBlock *block = nullptr;
        // COLO: the page's copy in the secondary's cache, and whether it
        // goes there alone (in COLO state) or into guest RAM as well.
        uint8_t *cache = nullptr;
        bool cache_only = false;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_XBZRLE)) {
            block = ram_block_from_stream(mis, f, uint64_t(flags), RAM_CHANNEL_PRECOPY);
            if (block && offset_in_ramblock(block, addr)) {
                host = block->host + addr;
            }
            if (host && migrate_colo()) {
                cache_only = migration_incoming_in_colo_state();
                if (block->colo_cache) {
                    cache = block->colo_cache + addr;
                    if (cache_only) {
                        colo_record_bitmap(block, &addr, 1);
                    }
                } else {
                    error_report("%s: colo_cache is NULL in block :%s",
                                 "colo_cache_from_block_offset", block->idstr);
                    if (cache_only) {
                        host = nullptr;
                    }
                }
            }
            if (!host) {
                error_report("Illegal RAM offset %" PRIx64, (uint64_t)addr);
                ret = -EINVAL;
                break;
            }
            if (!cache_only) {
                ramblock_recv_bitmap_set(block, host);
            }
            trace_ram_load_loop(block->idstr, uint64_t(addr), flags, host);
        }
        if (cache_only || cache) {
            // The cache is plain memory of this process, written directly.
            ret = ram_load_colo_record(f, flags, block, static_cast<uint8_t *>(host), cache,
                                       cache_only);
            if (!ret) {
                ret = zuvo_file_get_error(f);
            }
            continue;
        }
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_MEM_SIZE:
            writes.drain();
            ret = parse_ramblocks(f, addr);
            if (migrate_mapped_ram()) {
                // Every page the channels read from the file has landed.
                int sync = ram_load_multifd_sync();
                ret = ret ? ret : sync;
            }
            unbacked.forget();
            break;
        case RAM_SAVE_FLAG_ZERO: {
            int ch = zuvo_get_byte(f);
            if (ch != 0) {
                error_report("Found a zero page with value %d", ch);
                ret = -EINVAL;
                break;
            }
            writes.zero(block, static_cast<uint8_t *>(host));
            break;
        }
        case RAM_SAVE_FLAG_PAGE:
            // The layer's own private memory may be faulted in ahead.
            zuvo_get_buffer(f,
                            writes.page_target(block, static_cast<uint8_t *>(host),
                                               zuvo_ram_is_private_anon(block)),
                            TARGET_PAGE_SIZE);
            break;
        case RAM_SAVE_FLAG_XBZRLE:
            // The delta applies to the page as it is now: records staged
            // before it land first.
            writes.drain();
            if (load_xbzrle(f, static_cast<uint8_t *>(host)) < 0) {
                error_report("Failed to decompress XBZRLE page at %" PRIx64, (uint64_t)addr);
                ret = -EINVAL;
            }
            break;
        case RAM_SAVE_FLAG_MULTIFD_FLUSH:
            // The pages sent on the channels before this mark are in.
            writes.drain();
            ret = ram_load_multifd_sync();
            break;
        case RAM_SAVE_FLAG_EOS:
            if (multifd_ram_sync_per_section()) {
                writes.drain();
                ret = ram_load_multifd_sync();
            }
            break;
        case RAM_SAVE_FLAG_HOOK:
            break;
        default:
            error_report("Unknown combination of migration flags: 0x%x", unsigned(flags));
            ret = -EINVAL;
        }
        if (!ret) {
            ret = zuvo_file_get_error(f);
        }
    }
    writes.drain();
    unbacked.forget();
    return ret;
}

int ram_load(ZUVOFile *f, void *, int version_id)
{
    ram_load_calls++;
    if (version_id != kSectionVersion) {
        return -EINVAL;
    }
    trace_ram_load_start();
    int ret;
    {
        RCU_READ_LOCK_GUARD();
        PostcopyState ps = postcopy_state_get();
        // Only RAM postcopy sends pages once the destination listens; the
        // advice refuses it on this host.
        bool listening = ps == POSTCOPY_INCOMING_LISTENING || ps == POSTCOPY_INCOMING_RUNNING;
        if (listening && migrate_postcopy_ram()) {
            ret = ram_load_postcopy(f, RAM_CHANNEL_PRECOPY);
        } else if (listening) {
            // A postcopy of other state: RAM was complete before the
            // switch, and its completion after postcopy carries only the
            // end mark.  Pages now would land under the running guest.
            uint64_t word = zuvo_get_be64(f);
            ret = zuvo_file_get_error(f);
            if (!ret && word != RAM_SAVE_FLAG_EOS) {
                error_report("RAM record 0x%" PRIx64 " after the switch to postcopy without "
                             "postcopy-ram",
                             word);
                ret = -EINVAL;
            }
        } else {
            ret = ram_load_precopy(f);
        }
    }
    trace_ram_load_complete(ret, ram_load_calls);
    return ret;
}

// ---- Registration ------------------------------------------------------------------------

void ram_mig_ram_block_resized(RAMBlockNotifier *, void *host, size_t old_size, size_t new_size)
{
    ram_addr_t offset;
    RAMBlock *rb = zuvo_ram_block_from_host(host, false, &offset);
    if (!rb) {
        error_report("RAM block not found");
        return;
    }
    if (migrate_ram_is_ignored(rb)) {
        return;
    }
    if (migration_object_exists() && migration_is_running()) {
        MigrationState *s = migrate_get_current();
        Error *err = nullptr;
        error_setg(&err, "RAM block '%s' resized during precopy.", rb->idstr);
        migrate_set_error(s, err);
        error_free(err);
        migration_cancel();
    }
    (void)old_size;
    (void)new_size;
    // Incoming postcopy, the only other state a resize matters to, is not
    // in this build.
}

SaveVMHandlers savevm_ram_handlers = [] {
    SaveVMHandlers h;
    h.save_setup = ram_save_setup;
    h.save_live_iterate = ram_save_iterate;
    h.save_complete = ram_save_complete;
    h.has_postcopy = ram_has_postcopy;
    h.save_postcopy_prepare = ram_save_postcopy_prepare;
    h.save_query_pending = ram_state_pending;
    h.save_cleanup = ram_save_cleanup;
    h.load_setup = ram_load_setup;
    h.load_cleanup = ram_load_cleanup;
    h.load_state = ram_load;
    h.resume_prepare = ram_resume_prepare;
    return h;
}();

RAMBlockNotifier ram_mig_ram_notifier = [] {
    RAMBlockNotifier n;
    n.ram_block_resized = ram_mig_ram_block_resized;
    return n;
}();

} // namespace

void ram_load_prepare(void)
{
    load_writes().prepare();
}

void ram_load_unprepare(void)
{
    if (!ram_loads_running) {
        load_writes().stop();
    }
}

bool (*ram_host_page_rate_limit)(void) = migration_rate_limit;

// ---- Operations for others ------------------------------------------------------------------

void ramblock_set_file_bmap_atomic(RAMBlock *block, ram_addr_t offset, bool set)
{
    if (set) {
        set_bit_atomic(offset >> TARGET_PAGE_BITS, block->file_bmap);
    } else {
        clear_bit_atomic(offset >> TARGET_PAGE_BITS, block->file_bmap);
    }
}

bool migrate_ram_is_ignored(RAMBlock *block)
{
    MigMode mode = migrate_mode();
    return !zuvo_ram_is_migratable(block) || mode == MIG_MODE_CPR_TRANSFER ||
           mode == MIG_MODE_CPR_EXEC ||
           (migrate_ignore_shared() && zuvo_ram_is_shared(block) && zuvo_ram_is_named_file(block));
}

int foreach_not_ignored_block(RAMBlockIterFunc func, void *opaque)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        int ret = func(block, opaque);
        if (ret) {
            return ret;
        }
    }
    return 0;
}

uint64_t ram_bytes_total(void)
{
    uint64_t total = 0;
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        total += block->used_length;
    }
    return total;
}

uint64_t ram_bytes_remaining(void)
{
    return ram_state ? ram_state->migration_dirty_pages * TARGET_PAGE_SIZE : 0;
}

uint64_t ram_get_total_transferred_pages(void)
{
    return mig_stats.normal_pages.load() + mig_stats.zero_pages.load() +
           xbzrle_counters.pages.load();
}

uint64_t ram_pagesize_summary(void)
{
    uint64_t summary = 0;
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        summary |= block->page_size;
    }
    return summary;
}

void ram_transferred_add(uint64_t bytes)
{
    if (migration_vm_running()) {
        mig_stats.precopy_bytes += bytes;
    } else if (migration_in_postcopy()) {
        mig_stats.postcopy_bytes += bytes;
    } else {
        mig_stats.downtime_bytes += bytes;
    }
}

void ram_round_add_notifier(NotifierWithReturn *n)
{
    notifier_lists_init();
    notifier_with_return_list_add(&ram_round_notifier_list, n);
}

void ram_round_remove_notifier(NotifierWithReturn *n)
{
    notifier_with_return_remove(n);
}

bool ram_write_tracking_available(void)
{
    return false;
}

bool migration_guest_ram_loading(void)
{
    return ram_loads_running.load() > 0;
}

void precopy_infrastructure_init(void)
{
    notifier_lists_init();
}

void precopy_add_notifier(NotifierWithReturn *n)
{
    notifier_lists_init();
    notifier_with_return_list_add(&precopy_notifier_list, n);
}

void precopy_remove_notifier(NotifierWithReturn *n)
{
    notifier_with_return_remove(n);
}

int precopy_notify(PrecopyNotifyReason reason, Error **errp)
{
    notifier_lists_init();
    PrecopyNotifyData pnd = {reason};
    return notifier_with_return_list_notify(&precopy_notifier_list, &pnd, errp);
}

void mig_throttle_counter_reset(void)
{
    RAMState *rs = ram_state;
    rs->time_last_bitmap_sync = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    rs->num_dirty_pages_period = 0;
    rs->bytes_xfer_prev = migration_transferred_bytes();
}

int ram_dirty_rate_high_count(void)
{
    return ram_state ? ram_state->dirty_rate_high_cnt : 0;
}

void migration_bitmap_sync_precopy(bool last_stage)
{
    Error *local_err = nullptr;
    assert(ram_state && "ram_state");
    if (precopy_notify(PRECOPY_NOTIFY_BEFORE_BITMAP_SYNC, &local_err)) {
        error_report_err(local_err);
        local_err = nullptr;
    }
    migration_bitmap_sync(ram_state, last_stage);
    if (precopy_notify(PRECOPY_NOTIFY_AFTER_BITMAP_SYNC, &local_err)) {
        error_report_err(local_err);
    }
}

uint64_t physical_memory_sync_dirty_bitmap(RAMBlock *rb, ram_addr_t length)
{
    ram_addr_t start = rb->offset;
    uint32_t *dest = rb->bmap;
    uint64_t num_dirty = 0;
    ram_addr_t first_page = start >> TARGET_PAGE_BITS;
    ram_addr_t pages = length >> TARGET_PAGE_BITS;

    if (first_page % 32 == 0 && pages % 32 == 0) {
        DirtyMemoryBlocks *blocks =
            zatomic_rcu_read(&ram_list.dirty_memory[DIRTY_MEMORY_MIGRATION]);
        ram_addr_t idx = first_page / DIRTY_MEMORY_BLOCK_SIZE;
        ram_addr_t offset = (first_page % DIRTY_MEMORY_BLOCK_SIZE) / 32;
        for (ram_addr_t k = 0; k < pages / 32; k++) {
            uint32_t *src = blocks->blocks[idx];
            if (src[offset]) {
                uint32_t bits = zatomic_xchg(&src[offset], 0u);
                uint32_t fresh = bits & ~dest[k];
                if (fresh) {
                    dest[k] |= fresh;
                    num_dirty += uint64_t(__builtin_popcount(fresh));
                }
            }
            if (++offset >= DIRTY_MEMORY_BLOCK_WORDS) {
                offset = 0;
                idx++;
            }
        }
        if (num_dirty) {
            physical_memory_dirty_bits_cleared(start, length);
        }
        if (rb->clear_bmap) {
            // The memory layer's log is cleared chunk by chunk as the
            // chunks are sent.
            uint64_t chunks = DIV_ROUND_UP(pages, 1ull << rb->clear_bmap_shift);
            bitmap_set(rb->clear_bmap, 0, int32_t(chunks));
        } else {
            memory_region_clear_dirty_bitmap(rb->mr, 0, length);
        }
    } else {
        ram_addr_t offset = rb->offset;
        num_dirty = physical_memory_test_and_clear_dirty(offset, length, DIRTY_MEMORY_MIGRATION,
                                                         dest);
    }
    return num_dirty;
}

void migration_clear_memory_region_dirty_bitmap(RAMBlock *rb, unsigned long page)
{
    if (!rb->clear_bmap) {
        return;
    }
    uint8_t shift = rb->clear_bmap_shift;
    if (test_and_clear_bit(page >> shift, rb->clear_bmap)) {
        clear_chunk_dirty_log(rb, page);
    }
}

uint64_t ramblock_dirty_bitmap_clear_discarded_pages(RAMBlock *rb)
{
    uint64_t cleared = 0;
    RamDiscardManager *rdm = rb->mr ? memory_region_get_ram_discard_manager(rb->mr) : nullptr;
    if (rdm && rb->bmap) {
        MemoryRegionSection section = {};
        section.mr = rb->mr;
        section.offset_within_region = 0;
        section.size = int128_make64(rb->used_length);
        ram_discard_manager_replay_discarded(rdm, &section, discarded_section_clear, &cleared);
    }
    return cleared;
}

bool ramblock_page_is_discarded(RAMBlock *rb, ram_addr_t start)
{
    RamDiscardManager *rdm = rb->mr ? memory_region_get_ram_discard_manager(rb->mr) : nullptr;
    if (!rdm) {
        return false;
    }
    MemoryRegionSection section = {};
    section.mr = rb->mr;
    section.offset_within_region = start;
    section.size = int128_make64(zuvo_ram_pagesize(rb));
    return !ram_discard_manager_is_populated(rdm, &section);
}

void zuvo_guest_free_page_hint(void *addr, size_t len)
{
    if (!migration_object_exists() || !migration_is_running() || !ram_state) {
        return;
    }
    RAMState *rs = ram_state;
    uint8_t *p = static_cast<uint8_t *>(addr);
    for (size_t used_len; len > 0; len -= used_len, p += used_len) {
        ram_addr_t offset;
        RAMBlock *block = zuvo_ram_block_from_host(p, false, &offset);
        if (!block || offset >= block->used_length) {
            error_report_once("%s unexpected error", "zuvo_guest_free_page_hint");
            return;
        }
        used_len = MIN(len, size_t(block->used_length - offset));
        if (!block->bmap) {
            continue;
        }
        unsigned long start = offset >> TARGET_PAGE_BITS;
        unsigned long npages = used_len >> TARGET_PAGE_BITS;
        ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
        if (block->clear_bmap) {
            for (unsigned long pg = start; pg < start + npages;
                 pg = ROUND_DOWN(pg, 1ul << block->clear_bmap_shift) +
                      (1ul << block->clear_bmap_shift)) {
                migration_clear_memory_region_dirty_bitmap(block, pg);
            }
        }
        rs->migration_dirty_pages -=
            count_set_bits(block->bmap, start, npages);
        bitmap_clear(block->bmap, int32_t(start), int32_t(npages));
    }
}

int ramblock_recv_bitmap_test(RAMBlock *rb, void *host_addr)
{
    return test_bit(zuvo_ram_block_host_offset(rb, host_addr) >> TARGET_PAGE_BITS,
                    rb->receivedmap);
}

bool ramblock_recv_bitmap_test_byte_offset(RAMBlock *rb, uint64_t byte_offset)
{
    return test_bit(byte_offset >> TARGET_PAGE_BITS, rb->receivedmap);
}

void ramblock_recv_bitmap_set(RAMBlock *rb, void *host_addr)
{
    set_bit_atomic(zuvo_ram_block_host_offset(rb, host_addr) >> TARGET_PAGE_BITS,
                   rb->receivedmap);
}

void ramblock_recv_bitmap_set_offset(RAMBlock *rb, uint64_t byte_offset)
{
    set_bit_atomic(byte_offset >> TARGET_PAGE_BITS, rb->receivedmap);
}

void ramblock_recv_bitmap_set_range(RAMBlock *rb, void *host_addr, size_t nr)
{
    bitmap_set_atomic(rb->receivedmap,
                      int32_t(zuvo_ram_block_host_offset(rb, host_addr) >> TARGET_PAGE_BITS),
                      int32_t(nr));
}

void ram_mig_init(void)
{
    zuvo_mutex_init(&XBZRLE.lock);
    notifier_lists_init();
    register_savevm_live("ram", 0, kSectionVersion, &savevm_ram_handlers, &ram_state);
    ZLIST_INSERT_HEAD(&ram_list.ramblock_notifiers, &ram_mig_ram_notifier, next);
}

int xbzrle_cache_resize(uint64_t new_size, Error **errp)
{
    if (new_size == migrate_xbzrle_cache_size()) {
        return 0;
    }
    XBZRLE_cache_lock();
    int ret = 0;
    if (XBZRLE.cache) {
        Error *local_err = nullptr;
        PageCache *new_cache = cache_init(new_size, TARGET_PAGE_SIZE, &local_err);
        if (!new_cache) {
            error_propagate(errp, local_err);
            ret = -1;
        } else {
            cache_fini(XBZRLE.cache);
            XBZRLE.cache = new_cache;
        }
    }
    XBZRLE_cache_unlock();
    return ret;
}

void xbzrle_stats_fill(XBZRLECacheStats *stats)
{
    stats->cache_size = migrate_xbzrle_cache_size();
    stats->bytes = int64_t(xbzrle_counters.bytes.load());
    stats->pages = int64_t(xbzrle_counters.pages.load());
    stats->cache_miss = int64_t(xbzrle_counters.cache_miss.load());
    stats->cache_miss_rate = xbzrle_counters.cache_miss_rate.load();
    stats->encoding_rate = xbzrle_counters.encoding_rate.load();
    stats->overflow = int64_t(xbzrle_counters.overflow.load());
}

// ---- Received-page bitmaps for postcopy recovery ------------------------------------

namespace
{

constexpr uint64_t kRecvBitmapEndMark = 0x0123456789ABCDEFull;

// Bytes of a received-page bitmap of NBITS pages on the wire: whole bytes,
// rounded up to 8.
uint64_t recv_bitmap_wire_size(uint64_t nbits)
{
    return ROUND_UP(DIV_ROUND_UP(nbits, 8), 8);
}

} // namespace

int64_t ramblock_recv_bitmap_send(ZUVOFile *file, const char *block_name)
{
    RAMBlock *block = zuvo_ram_block_by_name(block_name);
    if (!block) {
        error_report("%s: invalid block name: %s", "ramblock_recv_bitmap_send", block_name);
        return -1;
    }
    uint64_t nbits = block->postcopy_length >> TARGET_PAGE_BITS;
    uint64_t size = recv_bitmap_wire_size(nbits);
    // One spare word, so that the padding bytes are zero.
    std::vector<uint32_t> le(BITS_TO_WORDS(nbits) + 1, 0);
    bitmap_to_le(le.data(), block->receivedmap, int32_t(nbits));
    zuvo_put_be64(file, size);
    zuvo_put_buffer(file, reinterpret_cast<const uint8_t *>(le.data()), size);
    zuvo_put_be64(file, kRecvBitmapEndMark);
    int ret = zuvo_fflush(file);
    if (ret < 0) {
        return ret;
    }
    return int64_t(size + sizeof(uint64_t));
}

bool ram_dirty_bitmap_reload(MigrationState *s, RAMBlock *block, Error **errp)
{
    ZUVOFile *file = s->rp_state.from_dst_file;
    MigrationStatus st = std::atomic_ref<MigrationStatus>(s->state).load();
    if (st != MIGRATION_STATUS_POSTCOPY_RECOVER) {
        error_setg(errp, "Reload bitmap in incorrect state %s",
                   zapi_enum_lookup(&MigrationStatus_lookup, st));
        return false;
    }
    uint64_t nbits = block->used_length >> TARGET_PAGE_BITS;
    uint64_t expected = recv_bitmap_wire_size(nbits);
    uint64_t size = zuvo_get_be64(file);
    if (size != expected) {
        error_setg(errp, "ramblock '%s' bitmap size mismatch (0x%" PRIx64 " != 0x%" PRIx64 ")",
                   block->idstr, size, expected);
        return false;
    }
    std::vector<uint32_t> le(BITS_TO_WORDS(nbits) + 1, 0);
    size_t got = zuvo_get_buffer(file, reinterpret_cast<uint8_t *>(le.data()), size);
    uint64_t end_mark = zuvo_get_be64(file);
    if (zuvo_file_get_error(file) || got != size) {
        error_setg(errp, "read bitmap failed for ramblock '%s': (size 0x%" PRIx64 ", got: 0x%zx)",
                   block->idstr, size, got);
        return false;
    }
    if (end_mark != kRecvBitmapEndMark) {
        error_setg(errp, "ramblock '%s' end mark incorrect: 0x%" PRIx64, block->idstr, end_mark);
        return false;
    }
    // The pages the destination has not received are dirty again.
    bitmap_from_le(block->bmap, le.data(), int32_t(nbits));
    bitmap_complement(block->bmap, block->bmap, int32_t(nbits));
    ramblock_dirty_bitmap_clear_discarded_pages(block);
    // One request answered; a reply nobody asked for counts nothing.
    if (ram_state) {
        uint32_t n = ram_state->postcopy_bmap_sync_requested.load();
        while (n && !ram_state->postcopy_bmap_sync_requested.compare_exchange_weak(n, n - 1)) {
        }
    }
    migration_rp_kick(s);
    return true;
}

int ram_resume_prepare(void *migration_state, void *)
{
    auto *s = static_cast<MigrationState *>(migration_state);
    RAMState *rs = ram_state;
    if (!rs) {
        return -1;
    }
    trace_ram_dirty_bitmap_sync_start();
    rs->postcopy_bmap_sync_requested.store(0, std::memory_order_release);
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            // Counted before it is sent, so that an answer never comes
            // before its request counts.
            rs->postcopy_bmap_sync_requested.fetch_add(1);
            zuvo_savevm_send_recv_bitmap(s->to_dst_file, block->idstr);
            trace_ram_dirty_bitmap_request(block->idstr);
        }
    }
    trace_ram_dirty_bitmap_sync_wait();
    while (rs->postcopy_bmap_sync_requested.load()) {
        if (migration_rp_wait(s)) {
            return -1;
        }
    }
    trace_ram_dirty_bitmap_sync_complete();
    uint64_t dirty = 0;
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            dirty += count_set_bits(block->bmap, 0, block->used_length >> TARGET_PAGE_BITS);
        }
    }
    rs->migration_dirty_pages = dirty;
    ram_state_reset(rs);
    rs->pss[RAM_CHANNEL_PRECOPY].pss_channel = s->to_dst_file;
    trace_ram_state_resume_prepare(dirty);
    return 0;
}

int ram_load_postcopy(ZUVOFile *f, int channel)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    PostcopyTmpPage *tmp = &mis->postcopy_tmp_pages[channel];
    size_t largest = zuvo_ram_pagesize_largest();
    if (tmp->tmp_huge_page.size() < largest) {
        tmp->tmp_huge_page.assign(largest, 0);
    }
    int flags = 0, ret = 0;
    while (!ret && !(flags & RAM_SAVE_FLAG_EOS)) {
        uint64_t word = zuvo_get_be64(f);
        ret = zuvo_file_get_error(f);
        if (ret) {
            break;
        }
        ram_addr_t addr = word & kPageMask;
        flags = int(word & ~kPageMask);
        trace_ram_load_postcopy_loop(channel, uint64_t(addr), flags);
        RAMBlock *block = nullptr;
        uint8_t *page_buffer = nullptr;
        bool place_needed = false;
        if (flags & (RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_PAGE)) {
            block = ram_block_from_stream(mis, f, uint64_t(flags), channel);
            if (!block) {
                ret = -EINVAL;
                break;
            }
            if (!block->host || addr >= block->postcopy_length) {
                error_report("Illegal RAM offset %" PRIx64, uint64_t(addr));
                ret = -EINVAL;
                break;
            }
            tmp->target_pages++;
            uint8_t *host = block->host + addr;
            auto *host_page =
                reinterpret_cast<uint8_t *>(ROUND_DOWN(uintptr_t(host), block->page_size));
            if (tmp->target_pages == 1) {
                tmp->host_addr = host_page;
            } else if (host_page != tmp->host_addr) {
                error_report("Non-same host page detected on channel %d: Target host page %p, "
                             "received host page %p (rb %s offset 0x%" PRIx64 " target_pages %d)",
                             channel, tmp->host_addr, host_page, block->idstr, uint64_t(addr),
                             int(tmp->target_pages));
                ret = -EINVAL;
                break;
            }
            place_needed = tmp->target_pages == block->page_size / TARGET_PAGE_SIZE;
            page_buffer = tmp->tmp_huge_page.data() + (host - host_page);
        }
        switch (flags & ~RAM_SAVE_FLAG_CONTINUE) {
        case RAM_SAVE_FLAG_ZERO: {
            int ch = zuvo_get_byte(f);
            if (ch) {
                error_report("Found a zero page with value %d", ch);
                ret = -EINVAL;
                break;
            }
            if (block->page_size != TARGET_PAGE_SIZE) {
                memset(page_buffer, 0, TARGET_PAGE_SIZE);
            }
            break;
        }
        case RAM_SAVE_FLAG_PAGE:
            tmp->all_zero = false;
            zuvo_get_buffer(f, page_buffer, TARGET_PAGE_SIZE);
            break;
        case RAM_SAVE_FLAG_EOS:
            break;
        default:
            error_report("Unknown combination of migration flags: 0x%x (postcopy mode)", flags);
            ret = -EINVAL;
            break;
        }
        if (!ret) {
            ret = zuvo_file_get_error(f);
        }
        if (!ret && place_needed) {
            ret = tmp->all_zero
                      ? postcopy_place_page_zero(mis, tmp->host_addr, block)
                      : postcopy_place_page(mis, tmp->host_addr, tmp->tmp_huge_page.data(), block);
            postcopy_temp_page_reset(tmp);
        }
    }
    return ret;
}

// ---- Discarding at the switch to postcopy ------------------------------------------

namespace
{

// Makes BLOCK's dirty bitmap whole host pages: a host page with some of its
// target pages dirty becomes dirty entirely (the destination can only
// place whole host pages).
void postcopy_chunk_hostpages(RAMState *rs, RAMBlock *block)
{
    uint64_t ratio = block->page_size / TARGET_PAGE_SIZE;
    uint64_t pages = block->used_length >> TARGET_PAGE_BITS;
    for (uint64_t first = 0; first < pages; first += ratio) {
        uint64_t n = MIN(ratio, pages - first);
        uint64_t set = count_set_bits(block->bmap, first, n);
        if (set && set != n) {
            bitmap_set(block->bmap, int32_t(first), int32_t(n));
            if (rs) {
                rs->migration_dirty_pages += n - set;
            }
        }
    }
}

} // namespace

void ram_postcopy_send_discard_bitmap(MigrationState *ms)
{
    RAMState *rs = ram_state;
    RCU_READ_LOCK_GUARD();
    if (rs) {
        rs->pss[RAM_CHANNEL_PRECOPY].last_sent_block = nullptr;
        rs->last_seen_block = nullptr;
        rs->last_page = 0;
    }
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        postcopy_discard_send_init(ms, block->idstr);
        if (block->page_size != TARGET_PAGE_SIZE) {
            postcopy_chunk_hostpages(rs, block);
        }
        uint32_t pages = uint32_t(block->used_length >> TARGET_PAGE_BITS);
        uint32_t first = find_next_bit(block->bmap, pages, 0);
        while (first < pages) {
            uint32_t next = find_next_zero_bit(block->bmap, pages, first + 1);
            postcopy_discard_send_range(ms, first, next - first);
            first = next < pages ? find_next_bit(block->bmap, pages, next + 1) : pages;
        }
        postcopy_discard_send_finish(ms);
    }
}

namespace
{

// Whether the precopy search is sending the host page PSS is on.
bool pss_overlap(const PageSearchStatus *pss, const PageSearchStatus *precopy)
{
    return precopy->host_page_sending && pss->block == precopy->block &&
           pss->host_page_start == precopy->host_page_start;
}

// After an urgent page went: unless the background search has a place to
// go on from already, it goes on behind this page.
void ram_page_hint_update(RAMState *rs, const PageSearchStatus *pss)
{
    PageLocationHint *hint = &rs->page_hint;
    if (!hint->valid) {
        hint->location.block = pss->block;
        hint->location.offset = pss->page;
        hint->valid = true;
    }
}

// Sends the dirty pages of the host page PSS is on over the postcopy
// channel (bitmap_mutex held).  0, or -1 when a page could not go.
int ram_save_host_page_urgent(RAMState *rs, PageSearchStatus *pss)
{
    trace_postcopy_preempt_send_host_page(pss->block->idstr, (unsigned long long)pss->page);
    pss_host_page_prepare(pss);
    // One host page on two channels would arrive whole on neither.
    if (pss_overlap(pss, &rs->pss[RAM_CHANNEL_PRECOPY])) {
        trace_postcopy_preempt_hit(pss->block->idstr,
                                   (unsigned long long)pss->page << TARGET_PAGE_BITS);
        pss_host_page_finish(pss);
        return 0;
    }
    bool sent = false;
    int ret = 0;
    do {
        if (migration_bitmap_clear_dirty(rs, pss->block, pss->page)) {
            if (ram_save_target_page(rs, pss) != 1) {
                error_report_once("%s: ram_save_target_page failed", "ram_save_host_page_urgent");
                ret = -1;
                break;
            }
            sent = true;
        }
        pss_find_next_dirty(pss);
    } while (pss_within_range(pss) && pss->page < pss->host_page_end);
    pss_host_page_finish(pss);
    if (sent) {
        zuvo_fflush(pss->pss_channel);
        ram_page_hint_update(rs, pss);
    }
    return ret;
}

// Sends the host pages of [START, START + LEN) of BLOCK at once on the
// postcopy channel.  0, or -1 with ERRP set.
int ram_save_urgent_range(RAMState *rs, RAMBlock *block, uint64_t start, uint64_t len,
                          Error **errp)
{
    uint64_t page_size = zuvo_ram_pagesize(block);
    assert(len % page_size == 0 && "requests cover whole host pages");
    PageSearchStatus *pss = &rs->pss[RAM_CHANNEL_POSTCOPY];
    ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
    pss->block = block;
    pss->complete_round = false;
    // Only the return path writes to this channel while postcopy runs.
    pss->pss_channel = migrate_get_current()->postcopy_zuvofile_src;
    assert(pss->pss_channel && "the postcopy channel is open");
    for (uint64_t at = start; at < start + len; at += page_size) {
        pss->page = uint32_t(at >> TARGET_PAGE_BITS);
        if (ram_save_host_page_urgent(rs, pss)) {
            error_setg(errp, "ram_save_host_page_urgent() failed: ramblock=%s, start_addr=0x%llx",
                       block->idstr, (unsigned long long)start);
            return -1;
        }
    }
    return 0;
}

} // namespace

void ram_release_page(const char *rbname, uint64_t offset)
{
    if (ram_release_after_send()) {
        ram_discard_range(rbname, offset, TARGET_PAGE_SIZE);
    }
}

void postcopy_preempt_shutdown_file(MigrationState *s)
{
    zuvo_put_be64(s->postcopy_zuvofile_src, RAM_SAVE_FLAG_EOS);
    zuvo_fflush(s->postcopy_zuvofile_src);
}

int ram_postcopy_incoming_init(MigrationIncomingState *mis, Error **errp)
{
    return postcopy_ram_incoming_init(mis, errp);
}

int ram_save_queue_pages(const char *rbname, uint64_t start, uint64_t len, Error **errp)
{
    RAMState *rs = ram_state;
    mig_stats.postcopy_requests++;
    RCU_READ_LOCK_GUARD();
    RAMBlock *ramblock = nullptr;
    if (!rbname) {
        ramblock = rs ? rs->last_req_rb : nullptr;
        if (!ramblock) {
            error_setg(errp, "MIG_RP_MSG_REQ_PAGES has no previous block");
            return -1;
        }
    } else {
        ramblock = zuvo_ram_block_by_name(rbname);
        if (!ramblock) {
            error_setg(errp, "MIG_RP_MSG_REQ_PAGES has no block '%s'", rbname);
            return -1;
        }
        if (rs) {
            rs->last_req_rb = ramblock;
        }
    }
    // START + LEN may wrap: a range is good only when it starts inside the
    // block and ends before its end.
    if (!rs || !ramblock->host || start >= ramblock->used_length ||
        start + len - 1 >= ramblock->used_length || start + len - 1 < start) {
        error_setg(errp, "MIG_RP_MSG_REQ_PAGES request overrun, start=%llx len=%llx blocklen=%llx",
                   (unsigned long long)start, (unsigned long long)len,
                   (unsigned long long)ramblock->used_length);
        return -1;
    }
    trace_ram_save_queue_pages(ramblock->idstr, size_t(start), size_t(len));
    if (postcopy_preempt_active()) {
        return ram_save_urgent_range(rs, ramblock, start, len, errp);
    }
    auto *req = new RAMSrcPageRequest;
    // The block stays while its request waits.
    memory_region_ref(ramblock->mr);
    req->rb = ramblock;
    req->offset = start;
    req->len = len;
    {
        ZUVO_LOCK_GUARD(&rs->src_page_req_mutex);
        ZSIMPLEQ_INSERT_TAIL(&rs->src_page_requests, req, next_req);
    }
    migration_make_urgent_request();
    return 0;
}

int ram_discard_range(const char *rbname, uint64_t start, size_t length)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *rb = zuvo_ram_block_by_name(rbname);
    if (!rb) {
        error_report("%s: Failed to find block '%s'", "ram_discard_range", rbname);
        return -1;
    }
    // The destination forgets that it had these pages.
    if (rb->receivedmap) {
        bitmap_clear(rb->receivedmap, int32_t(start >> TARGET_PAGE_BITS),
                     int32_t(length >> TARGET_PAGE_BITS));
    }
    return ram_block_discard_range(rb, start, length);
}

void ram_postcopy_migrated_memory_release(MigrationState *)
{
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        uint32_t pages = uint32_t(block->used_length >> TARGET_PAGE_BITS);
        uint32_t first = find_next_zero_bit(block->bmap, pages, 0);
        while (first < pages) {
            uint32_t next = find_next_bit(block->bmap, pages, first + 1);
            ram_discard_range(block->idstr, uint64_t(first) << TARGET_PAGE_BITS,
                              size_t(next - first) << TARGET_PAGE_BITS);
            first = next < pages ? find_next_zero_bit(block->bmap, pages, next + 1) : pages;
        }
    }
}

// ---- The COLO secondary's RAM cache ---------------------------------------------------

int colo_init_ram_cache(Error **errp)
{
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            block->colo_cache = static_cast<uint8_t *>(
                zuvo_anon_ram_alloc(block->used_length, nullptr, false, false));
            if (!block->colo_cache) {
                error_setg(errp, "Can't alloc memory for COLO cache of block %s, size 0x%llx",
                           block->idstr, (unsigned long long)block->used_length);
                RAMBLOCK_FOREACH_NOT_IGNORED(block)
                {
                    if (block->colo_cache) {
                        zuvo_anon_ram_free(block->colo_cache, block->used_length);
                        block->colo_cache = nullptr;
                    }
                }
                return -1;
            }
        }
    }
    if (ram_bytes_total()) {
        RAMBlock *block;
        RCU_READ_LOCK_GUARD();
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            block->bmap = bitmap_new(int64_t(block->max_length >> TARGET_PAGE_BITS));
        }
    }
    Error *err = nullptr;
    if (!ram_state_init(&ram_state, &err)) {
        error_report_err(err);
    }
    return 0;
}

void colo_incoming_start_dirty_log(void)
{
    bzl_lock();
    zuvo_mutex_lock_ramlist();
    memory_global_dirty_log_sync(false);
    {
        RCU_READ_LOCK_GUARD();
        RAMBlock *block;
        RAMBLOCK_FOREACH_NOT_IGNORED(block)
        {
            uint64_t n = physical_memory_sync_dirty_bitmap(block, block->used_length);
            if (ram_state) {
                ram_state->migration_dirty_pages += n;
                ram_state->num_dirty_pages_period += n;
            }
            // What the guest wrote before COLO began is in the cache already.
            bitmap_zero(block->bmap, int32_t(block->max_length >> TARGET_PAGE_BITS));
        }
    }
    Error *err = nullptr;
    if (!memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, &err)) {
        error_report_err(err);
    }
    if (ram_state) {
        ram_state->migration_dirty_pages = 0;
    }
    zuvo_mutex_unlock_ramlist();
    bzl_unlock();
}

void colo_record_bitmap(RAMBlock *block, const ram_addr_t *offsets, uint32_t count)
{
    RAMState *rs = ram_state;
    assert(rs && "the COLO cache is set up");
    ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
    for (uint32_t i = 0; i < count; i++) {
        unsigned long page = offsets[i] >> TARGET_PAGE_BITS;
        if (!test_and_set_bit(page, block->bmap)) {
            rs->migration_dirty_pages++;
        }
    }
}

void colo_flush_ram_cache(void)
{
    RAMState *rs = ram_state;
    assert(rs && "the COLO cache is set up");
    // Pages the secondary guest wrote since the last checkpoint are put
    // back from the cache too.
    memory_global_dirty_log_sync(false);
    ZUVO_LOCK_GUARD(&rs->bitmap_mutex);
    RCU_READ_LOCK_GUARD();
    merge_dirty_log(rs);
    trace_colo_flush_ram_cache_begin(rs->migration_dirty_pages);
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        if (!block->host || !block->colo_cache) {
            continue;
        }
        uint32_t pages = uint32_t(block->used_length >> TARGET_PAGE_BITS);
        uint32_t first = find_next_bit(block->bmap, pages, 0);
        while (first < pages) {
            uint32_t next = find_next_zero_bit(block->bmap, pages, first + 1);
            assert(next >= first && "a run ends after it starts");
            for (uint32_t p = first; p < next; p++) {
                migration_bitmap_clear_dirty(rs, block, p);
            }
            uint64_t offset = uint64_t(first) << TARGET_PAGE_BITS;
            memcpy(block->host + offset, block->colo_cache + offset,
                   uint64_t(next - first) << TARGET_PAGE_BITS);
            first = next < pages ? find_next_bit(block->bmap, pages, next + 1) : pages;
        }
    }
    trace_colo_flush_ram_cache_end();
}

void colo_release_ram_cache(void)
{
    if (global_dirty_tracking & GLOBAL_DIRTY_MIGRATION) {
        memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    }
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH_NOT_IGNORED(block)
    {
        g_free(block->bmap);
        block->bmap = nullptr;
        if (block->colo_cache) {
            zuvo_anon_ram_free(block->colo_cache, block->used_length);
            block->colo_cache = nullptr;
        }
    }
    if (ram_state) {
        ram_state_free(ram_state);
        ram_state = nullptr;
    }
}
