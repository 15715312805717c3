// Guest RAM in the device-state stream: the live section "ram", its dirty
// bitmaps and what the rest of migration asks of it.
#pragma once

#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "system/ramblock.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct Error Error;
typedef struct NotifierWithReturn NotifierWithReturn;
typedef struct XBZRLECacheStats XBZRLECacheStats;
typedef struct MigrationIncomingState MigrationIncomingState;

// Record flags in the low 12 bits of a record's first word.
enum : uint64_t {
    RAM_SAVE_FLAG_FULL = 0x01,
    RAM_SAVE_FLAG_ZERO = 0x02,
    RAM_SAVE_FLAG_MEM_SIZE = 0x04,
    RAM_SAVE_FLAG_PAGE = 0x08,
    RAM_SAVE_FLAG_EOS = 0x10,
    RAM_SAVE_FLAG_CONTINUE = 0x20,
    RAM_SAVE_FLAG_XBZRLE = 0x40,
    RAM_SAVE_FLAG_HOOK = 0x80,
    RAM_SAVE_FLAG_COMPRESS_PAGE = 0x100,
    RAM_SAVE_FLAG_MULTIFD_FLUSH = 0x200,
};

// Registers the "ram" section and the resize hook (once, with the
// migration object).
void ram_mig_init(void);
// Readies the load side's page staging for an incoming migration whose
// source is still to connect: its memory is taken and backed now rather
// than during the load.
void ram_load_prepare(void);
// Gives back what ram_load_prepare took while no load runs (an incoming
// migration that ended before its load began); a load's end does it too.
void ram_load_unprepare(void);
// Sets up the precopy notifier list (start-up).
void precopy_infrastructure_init(void);

uint64_t ram_get_total_transferred_pages(void);
// A new XBZRLE cache of NEW_SIZE bytes for a running migration (its
// contents start empty); without one, the next setup takes the size.
int xbzrle_cache_resize(uint64_t new_size, Error **errp);
// The XBZRLE statistics of the running or last migration.
void xbzrle_stats_fill(XBZRLECacheStats *stats);
uint64_t ram_pagesize_summary(void);
void ram_transferred_add(uint64_t bytes);
void ram_round_add_notifier(NotifierWithReturn *n);
void ram_round_remove_notifier(NotifierWithReturn *n);
bool migrate_ram_is_ignored(RAMBlock *block);
// Mapped-ram: marks the page at byte OFFSET of BLOCK present in the file
// (SET) or a hole (a zero page); atomic, as channel threads mark pages of
// the same words.
void ramblock_set_file_bmap_atomic(RAMBlock *block, ram_addr_t offset, bool set);
int foreach_not_ignored_block(RAMBlockIterFunc func, void *opaque);
bool ram_write_tracking_available(void);

// Dirty tracking.
void migration_bitmap_sync_precopy(bool last_stage);
void mig_throttle_counter_reset(void);
uint64_t physical_memory_sync_dirty_bitmap(RAMBlock *rb, ram_addr_t length);
void migration_clear_memory_region_dirty_bitmap(RAMBlock *rb, unsigned long page);
uint64_t ramblock_dirty_bitmap_clear_discarded_pages(RAMBlock *rb);
// Writes BLOCK_NAME's received-page bitmap as the return path's message:
// be64 size (whole bytes rounded up to 8), the little-endian bitmap, the
// be64 end mark; the bytes after the size word, or a negative error.
int64_t ramblock_recv_bitmap_send(ZUVOFile *file, const char *block_name);
typedef struct MigrationState MigrationState;
// Reads one such message for BLOCK from S's return path (in postcopy
// recovery) and makes the pages it lacks dirty in BLOCK's bitmap.
bool ram_dirty_bitmap_reload(MigrationState *s, RAMBlock *block, Error **errp);
// The source's side of a postcopy recovery ("ram"'s resume_prepare): asks
// the destination for every block's received bitmap and waits until each
// has come back and made the pages it lacks dirty.  0, or -1 when the
// return path failed.
int ram_resume_prepare(void *migration_state, void *opaque);
// Loads RAM records while RAM postcopy runs, on CHANNEL (0 the main
// stream, 1 the preempt channel), gathering each host page whole before it
// is placed.  0 at the end of the records, else a negative errno.
int ram_load_postcopy(ZUVOFile *f, int channel);
// At the switch to postcopy: every block's dirty pages, made whole host
// pages, go to the destination as discard ranges.
void ram_postcopy_send_discard_bitmap(MigrationState *ms);
// Drops LENGTH bytes from START of the block RBNAME (and, on the
// destination, their received bits).  -1 for an unknown block, else the
// memory layer's result.
int ram_discard_range(const char *rbname, uint64_t start, size_t length);
// A page request of the destination (RBNAME null: the block of the last
// one): with postcopy preempt in postcopy, sent at once on the postcopy
// channel; otherwise queued for the migration thread, which sends those
// pages next.  0, or -1 with ERRP set.
[[nodiscard]] int ram_save_queue_pages(const char *rbname, uint64_t start, uint64_t len,
                                       Error **errp);
// Discards the page at OFFSET of block RBNAME once it was sent, when
// release-ram is on and the migration is in postcopy.
void ram_release_page(const char *rbname, uint64_t offset);
// Ends the postcopy channel: EOS, flushed.
void postcopy_preempt_shutdown_file(MigrationState *s);
// The destination's postcopy set-up of RAM (refused on this host).
[[nodiscard]] int ram_postcopy_incoming_init(MigrationIncomingState *mis, Error **errp);
// After the switch to postcopy with release-ram: the source drops the RAM
// it has sent and that stayed clean.
void ram_postcopy_migrated_memory_release(MigrationState *ms);
bool ramblock_page_is_discarded(RAMBlock *rb, ram_addr_t start);
void zuvo_guest_free_page_hint(void *addr, size_t len);
// How many times the dirty rate was above the throttle threshold since
// the last throttle step (for tests).
int ram_dirty_rate_high_count(void);

// The received-page bitmap of the load side.
int ramblock_recv_bitmap_test(RAMBlock *rb, void *host_addr);
bool ramblock_recv_bitmap_test_byte_offset(RAMBlock *rb, uint64_t byte_offset);
void ramblock_recv_bitmap_set(RAMBlock *rb, void *host_addr);
void ramblock_recv_bitmap_set_offset(RAMBlock *rb, uint64_t byte_offset);
void ramblock_recv_bitmap_set_range(RAMBlock *rb, void *host_addr, size_t nr);

// The wait between the target pages of one host page; the rate limiter
// unless a test replaces it.
extern bool (*ram_host_page_rate_limit)(void);

