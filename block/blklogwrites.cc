// The "blklogwrites" filter: every write, zero write, discard and flush of
// its "file" child is recorded, in order, into its "log" child in the
// on-disk format of the Linux device-mapper log-writes target, so that the
// tools of that format can replay them.  An entry is logged only after the
// data operation it describes succeeded: a replay must never reproduce a
// write the data disk refused.
#include "util/osdep.h"
#include "block/data-filters.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/iov.h"
#include "util/lockable.h"
#include "util/module.h"
#include "util/option.h"
#include "util/thread.h"

#include <type_traits>

namespace
{

// Mirrors a data disk's changes into a second child as an append-only log of headers and payloads.
// Open settles the log's sector size and first free sector, starting afresh or walking an existing
// log's entries. Each logged request then goes through blk_log_writes_co_log, which runs it on the
// data child, reserves a run of log sectors under the mutex, and writes header and data there with
// the mutex released. Sector 0 holds the superblock, whose entry count log_update_superblock
// rewrites on flushes and at a fixed interval. Reads pass straight through.
constexpr uint64_t WRITE_LOG_MAGIC = 0x6a736677736872ULL;
constexpr uint64_t WRITE_LOG_VERSION = 1;
constexpr uint64_t LOG_FLUSH_FLAG = 1 << 0;
constexpr uint64_t LOG_FUA_FLAG = 1 << 1;
constexpr uint64_t LOG_DISCARD_FLAG = 1 << 2;
constexpr uint64_t LOG_MARK_FLAG = 1 << 3;
// The four bits add up to 15. The filter itself sets just the flush and discard bits; the other
// two are accepted when an existing log is walked, while a bit outside the mask makes the append
// fail.
constexpr uint64_t LOG_FLAG_MASK = LOG_FLUSH_FLAG | LOG_FUA_FLAG | LOG_DISCARD_FLAG | LOG_MARK_FLAG;
// An entry header is 32 bytes and the superblock 28, so the smallest log sector still holds either
// one whole. The copies into sector-sized buffers further down rely on this.
constexpr uint64_t LOG_SECTOR_SIZE_MIN = 32;
constexpr uint64_t LOG_SECTOR_SIZE_MAX = 8388608;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the log's integers are stored as the host holds them");

// Packed because the three 8-byte fields and one 4-byte field must take 28 bytes; natural
// alignment would pad the struct to 32. The field order is the disk layout.
struct __attribute__((packed)) log_write_super {
    uint64_t magic = 0;
    uint64_t version = 0;
    uint64_t nr_entries = 0;
    uint32_t sectorsize = 0;
};
static_assert(sizeof(log_write_super) == 28);
static_assert(std::is_standard_layout_v<log_write_super>);

// Header of one log entry, filling the start of a log sector of its own. sector and nr_sectors
// count log sectors of the data disk, not positions in the log.
struct __attribute__((packed)) log_write_entry {
    uint64_t sector = 0;
    uint64_t nr_sectors = 0;
    uint64_t flags = 0;
    uint64_t data_len = 0;
};
static_assert(sizeof(log_write_entry) == 32);
static_assert(std::is_standard_layout_v<log_write_entry>);

// Per-node state. The sizes, the interval and the child pointer are fixed once open succeeds;
// after that the mutex guards cur_log_sector, nr_entries and super_update_seq.
typedef struct BDRVBlkLogWritesState {
    BdrvChild *log_file = nullptr;
    uint32_t sectorsize = 0;
    // Base-2 logarithm of sectorsize, for example 9 for 512, so that shifts can replace divisions.
    uint32_t sectorbits = 0;
    uint64_t update_interval = 0;
    // Next free sector of the log, at least 1 once open has succeeded, because sector 0 belongs to
    // the superblock.
    uint64_t cur_log_sector = 0;
    // Number of entries handed out so far, which is also the sequence number of the latest one.
    uint64_t nr_entries = 0;
    ZuvoMutex mutex = {};
    // Sequence number of the entry whose superblock update is running, or 0 when none is. Entries
    // are numbered from 1, so 0 cannot be mistaken for a real one.
    uint64_t super_update_seq = 0;
    CoQueue super_update_queue = {};
} BDRVBlkLogWritesState;

ZuvoOptsList runtime_opts = {
    .name = "blklogwrites",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "log-append", .type = ZUVO_OPT_BOOL, .help = "Append to an existing log"},
            {.name = "log-sector-size", .type = ZUVO_OPT_SIZE, .help = "Log sector size"},
            {.name = "log-super-update-interval",
             .type = ZUVO_OPT_NUMBER,
             .help = "Log superblock update interval (# of write requests)"},
            {},
        },
};

const char *const blk_log_writes_strong_opts[] = {"log-append", "log-sector-size", nullptr};

// The power of two lets ctz64 give an exact shift. 512 passes with shift 9, 48 fails as no power
// of two, and 16 fails as too small for an entry header.
bool sector_size_valid(uint64_t sector_size)
{
    return is_power_of_2(sector_size) && sector_size >= LOG_SECTOR_SIZE_MIN &&
           sector_size <= LOG_SECTOR_SIZE_MAX;
}

// Walks the NR_ENTRIES entries of an existing log from sector 1 and
// returns the first free sector, or a negative errno.  The log is
// untrusted: every entry must lie wholly inside it.
int64_t log_find_cur_log_sector(BdrvChild *log, uint32_t sectorbits, uint64_t nr_entries,
                                Error **errp)
{
    int64_t log_len = bdrv_getlength(log->bs);
    if (log_len < 0) {
        error_setg_errno(errp, (int)-log_len, "Failed to get log length");
        return log_len;
    }
    // A partial sector at the end is dropped: a log of 5000 bytes with 512-byte sectors counts as
    // 9 sectors.
    uint64_t log_sectors = (uint64_t)log_len >> sectorbits;
    uint64_t cur_sector = 1;
    for (uint64_t cur_idx = 0; cur_idx < nr_entries; cur_idx++) {
        // Keeps the header read inside the log, and also keeps log_sectors - cur_sector below from
        // wrapping under zero.
        if (cur_sector >= log_sectors) {
            error_setg_errno(errp, EIO, "Failed to read log entry %" PRIu64, cur_idx);
            return -EIO;
        }
        log_write_entry entry;
        int ret = bdrv_pread(log, (int64_t)(cur_sector << sectorbits), sizeof(entry), &entry,
                             (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to read log entry %" PRIu64, cur_idx);
            return ret;
        }
        // An unknown flag could change how much data follows the header, and a wrong step would
        // make the walk read payload as headers, so it stops here.
        if (entry.flags & ~LOG_FLAG_MASK) {
            error_setg(errp, "Invalid flags 0x%" PRIx64 " in log entry %" PRIu64, entry.flags,
                       cur_idx);
            return -EINVAL;
        }
        // Discard entries carry no data; an entry with a data length (the
        // kernel's marks) carries that many bytes, whatever its sectors.
        uint64_t advance = (entry.flags & LOG_DISCARD_FLAG) ? 1 : 1 + entry.nr_sectors;
        // One header sector plus the data length rounded up. With 512-byte sectors a length of 700
        // gives 1 + 1 + 1 = 3. Dividing first and adding the remainder's sector separately avoids
        // the overflow that adding sectorsize - 1 to a huge length could cause.
        if (entry.data_len) {
            advance = 1 + entry.data_len / ((uint64_t)1 << sectorbits) +
                      !!(entry.data_len & (((uint64_t)1 << sectorbits) - 1));
        }
        if (entry.nr_sectors >= log_sectors || entry.data_len >= (uint64_t)log_len ||
            advance > log_sectors - cur_sector) {
            error_setg_errno(errp, EIO, "Failed to read log entry %" PRIu64, cur_idx);
            return -EIO;
        }
        cur_sector += advance;
    }
    return (int64_t)cur_sector;
}

// Shared by the failed open and the close. Detaching a child changes the block graph, hence the
// write lock; the pointer is cleared under it so that no stale child stays in the state.
void drop_log_child(BlockDriverState *bs, BDRVBlkLogWritesState *s)
{
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, s->log_file);
    s->log_file = nullptr;
    bdrv_graph_wrunlock();
}

// Failures before the log child exists leave through fail, later ones through fail_log, which
// detaches that child first. The option set is deleted on each way out.
int blk_log_writes_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVBlkLogWritesState *s = static_cast<BDRVBlkLogWritesState *>(bs->opaque);
    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    uint64_t log_sector_size = 0;
    bool log_append = false;
    int ret = -EINVAL;

    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto fail;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        goto fail;
    }
    s->log_file = bdrv_open_child(nullptr, options, "log", bs, &child_of_bds,
                                  BDRV_CHILD_METADATA, false, errp);
    if (!s->log_file) {
        ret = -EINVAL;
        goto fail;
    }

    log_append = zuvo_opt_get_bool(opts, "log-append", false);
    if (log_append) {
        // Tests whether the option was given at all, so even a size equal to the stored one is
        // refused: an appended log keeps the sector size of its superblock.
        if (zuvo_opt_find(opts, "log-sector-size")) {
            ret = -EINVAL;
            error_setg(errp, "log-append and log-sector-size are mutually exclusive");
            goto fail_log;
        }
        int64_t log_len = bdrv_getlength(s->log_file->bs);
        if (log_len < 0) {
            ret = (int)log_len;
            error_setg_errno(errp, -ret, "Could not read log superblock");
            goto fail_log;
        }
        if (log_len == 0) {
            // An empty log is a new one.
            log_sector_size = 512;
            s->cur_log_sector = 1;
            s->nr_entries = 0;
        } else {
            log_write_super log_sb;
            ret = bdrv_pread(s->log_file, 0, sizeof(log_sb), &log_sb, (BdrvRequestFlags)0);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not read log superblock");
                goto fail_log;
            }
            if (log_sb.magic != WRITE_LOG_MAGIC) {
                ret = -EINVAL;
                error_setg(errp, "Invalid log superblock magic");
                goto fail_log;
            }
            if (log_sb.version != WRITE_LOG_VERSION) {
                ret = -EINVAL;
                error_setg(errp, "Unsupported log version %" PRIu64, log_sb.version);
                goto fail_log;
            }
            log_sector_size = log_sb.sectorsize;
            // Checked before the walk, which steps in these sectors.
            if (!sector_size_valid(log_sector_size)) {
                ret = -EINVAL;
                error_setg(errp, "Invalid log sector size %" PRIu64, log_sector_size);
                goto fail_log;
            }
            // The walk covers just the entries the superblock counts. Entries logged after its
            // last update are not among them, so appending starts over the first of those.
            int64_t cur = log_find_cur_log_sector(s->log_file, (uint32_t)ctz64(log_sector_size),
                                                  log_sb.nr_entries, errp);
            if (cur < 0) {
                ret = (int)cur;
                goto fail_log;
            }
            s->cur_log_sector = (uint64_t)cur;
            s->nr_entries = log_sb.nr_entries;
        }
    } else {
        // Nothing is read from the log here: entries go from sector 1 over whatever it held, and
        // an old superblock stays until the first update replaces it.
        log_sector_size = zuvo_opt_get_size(opts, "log-sector-size", 512);
        s->cur_log_sector = 1;
        s->nr_entries = 0;
    }

    // Needed for the size given as an option, which has not been checked yet on this path. It must
    // come before ctz64 and the narrowing to 32 bits.
    if (!sector_size_valid(log_sector_size)) {
        ret = -EINVAL;
        error_setg(errp, "Invalid log sector size %" PRIu64, log_sector_size);
        goto fail_log;
    }
    s->sectorsize = (uint32_t)log_sector_size;
    s->sectorbits = (uint32_t)ctz64(log_sector_size);
    s->update_interval = zuvo_opt_get_number(opts, "log-super-update-interval", 4096);
    // The interval is the divisor in blk_log_writes_co_log, so zero would be a division by zero
    // there.
    if (!s->update_interval) {
        ret = -EINVAL;
        error_setg(errp, "Invalid log superblock update interval %" PRIu64, s->update_interval);
        goto fail_log;
    }
    // Set up last, when nothing can fail any more. That is why the error paths do not destroy the
    // mutex, while blk_log_writes_close does.
    zuvo_mutex_init(&s->mutex);
    zuvo_co_queue_init(&s->super_update_queue);
    s->super_update_seq = 0;
    zuvo_opts_del(opts);
    return 0;

fail_log:
    drop_log_child(bs, s);
fail:
    zuvo_opts_del(opts);
    return ret;
}

// No superblock is written here; the stored entry count comes from flushes and interval updates
// alone.
void blk_log_writes_close(BlockDriverState *bs)
{
    BDRVBlkLogWritesState *s = static_cast<BDRVBlkLogWritesState *>(bs->opaque);
    drop_log_child(bs, s);
    zuvo_mutex_destroy(&s->mutex);
}

// Entries count in whole log sectors, and the shifts in blk_log_writes_co_log would silently drop
// a remainder, so requests are asked for in multiples of that size.
void blk_log_writes_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVBlkLogWritesState *s = static_cast<BDRVBlkLogWritesState *>(bs->opaque);
    bs->bl.request_alignment = s->sectorsize;
}

int64_t coroutine_fn blk_log_writes_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

int coroutine_fn blk_log_writes_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, qiov, flags);
}

// Rewrites the superblock for entry SEQ, unless an update for a newer
// entry is already under way.  Updates run one at a time, oldest first.
int coroutine_fn log_update_superblock(BDRVBlkLogWritesState *s, uint64_t seq)
{
    // The wait below takes this wrapper so that it can release the mutex while the coroutine
    // sleeps and hold it again on return.
    ZuvoLockable lock = zuvo_make_lockable(&s->mutex);
    zuvo_mutex_lock(&s->mutex);
    CoQueueWaitFlags wait_flags = (CoQueueWaitFlags)0;
    while (s->super_update_seq) {
        if (seq < s->super_update_seq) {
            // The update in progress covers this entry too.
            zuvo_mutex_unlock(&s->mutex);
            return 0;
        }
        zuvo_co_queue_wait_impl(&s->super_update_queue, &lock, wait_flags);
        // A woken coroutine may find that another one has started an update first. Waiting again
        // at the front keeps its place ahead of those that queued later.
        wait_flags = CO_QUEUE_WAIT_FRONT;
    }
    // Claims the update. From here until the reset to 0, later callers either wait or return
    // early, so two writes of sector 0 cannot overlap.
    s->super_update_seq = seq;

    // A whole zeroed sector is written, so the bytes behind the 28 of the superblock are defined
    // and the request is aligned.
    g_autofree uint8_t *sector = static_cast<uint8_t *>(g_malloc0(s->sectorsize));
    log_write_super super;
    super.magic = WRITE_LOG_MAGIC;
    super.version = WRITE_LOG_VERSION;
    super.nr_entries = s->nr_entries;
    super.sectorsize = s->sectorsize;
    memcpy(sector, &super, sizeof(super));
    // The count has been copied into the buffer, so the mutex can go before the slow I/O and other
    // requests can reserve log space meanwhile.
    zuvo_mutex_unlock(&s->mutex);

    int ret = bdrv_co_pwrite(s->log_file, 0, s->sectorsize, sector, (BdrvRequestFlags)0);
    if (ret == 0) {
        ret = bdrv_co_flush(s->log_file->bs);
    }

    // Runs after a failed write or flush too; otherwise super_update_seq would stay set and the
    // queued coroutines would never be woken.
    zuvo_mutex_lock(&s->mutex);
    s->super_update_seq = 0;
    zuvo_co_enter_next_impl(&s->super_update_queue, &lock);
    zuvo_mutex_unlock(&s->mutex);
    return ret;
}

// Selects the call on the data child and the shape of the log record: write_zeroes adds a zeroed
// area behind the header, while discard and flush log the header alone.
enum class LogOp { write, write_zeroes, discard, flush };

// Runs OP on the data child and, when it succeeded, logs it.
int coroutine_fn blk_log_writes_co_log(BlockDriverState *bs, LogOp op, int64_t offset,
                                       int64_t bytes, ZUVOIOVector *qiov, BdrvRequestFlags flags,
                                       uint64_t entry_flags)
{
    BDRVBlkLogWritesState *s = static_cast<BDRVBlkLogWritesState *>(bs->opaque);

    int file_ret;
    switch (op) {
    case LogOp::write:
        file_ret = bdrv_co_pwritev(bs->file, offset, bytes, qiov, flags);
        break;
    case LogOp::write_zeroes:
        file_ret = bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
        break;
    case LogOp::discard:
        file_ret = bdrv_co_pdiscard(bs->file, offset, bytes);
        break;
    case LogOp::flush:
    default:
        file_ret = bdrv_co_flush(bs->file->bs);
        break;
    }
    // Returning before the reservation means a failed operation uses up neither a sequence number
    // nor log sectors.
    if (file_ret < 0) {
        return file_ret;
    }

    g_autofree uint8_t *header = static_cast<uint8_t *>(g_malloc0(s->sectorsize));
    log_write_entry entry;
    // With 512-byte sectors, a 4096-byte write at offset 8192 is recorded as sector 16, nr_sectors
    // 8. data_len stays 0, so log_find_cur_log_sector sizes the entry by nr_sectors.
    entry.sector = (uint64_t)offset >> s->sectorbits;
    entry.nr_sectors = (uint64_t)bytes >> s->sectorbits;
    entry.flags = entry_flags;
    entry.data_len = 0;
    memcpy(header, &entry, sizeof(entry));

    ZUVOIOVector log_qiov;
    // Header and payload go out as one vectored write. Without a payload the vector holds the
    // header alone.
    zuvo_iovec_init(&log_qiov, qiov ? qiov->niov + 1 : 1);
    zuvo_iovec_add(&log_qiov, header, s->sectorsize);
    if (qiov) {
        zuvo_iovec_concat(&log_qiov, qiov, 0, qiov->size);
    }
    // A 4096-byte write with 512-byte sectors makes 4608 bytes, or 9 log sectors. Zeroes of that
    // length give 1 for the header and 8 for the data area, the same 9.
    uint64_t log_sectors = DIV_ROUND_UP(log_qiov.size, s->sectorsize);
    if (op == LogOp::write_zeroes) {
        log_sectors += DIV_ROUND_UP((uint64_t)bytes, s->sectorsize);
    }

    // Position and number are taken in one step, so log order and numbering agree and parallel
    // requests get separate areas. From position 1, a 9-sector entry gets number 1 and the next
    // one starts at sector 10 with number 2.
    zuvo_mutex_lock(&s->mutex);
    uint64_t pos = s->cur_log_sector;
    uint64_t seq = ++s->nr_entries;
    s->cur_log_sector += log_sectors;
    zuvo_mutex_unlock(&s->mutex);

    int64_t log_offset = (int64_t)(pos << s->sectorbits);
    int log_ret = bdrv_co_pwritev(s->log_file, log_offset, (int64_t)log_qiov.size, &log_qiov,
                                  (BdrvRequestFlags)0);
    // The entry's flags do not tell zeroes from an ordinary write, so the log must really hold
    // zeroes behind the header. log_qiov.size is one sector here, which puts them right after it.
    if (log_ret == 0 && op == LogOp::write_zeroes) {
        log_ret = bdrv_co_pwrite_zeroes(s->log_file, log_offset + (int64_t)log_qiov.size, bytes,
                                        (BdrvRequestFlags)0);
    }
    zuvo_iovec_destroy(&log_qiov);
    // With the default interval of 4096, entries 4096, 8192 and so on rewrite the superblock, and
    // so does each flush. This comes after the entry's own write has succeeded.
    if (log_ret == 0 && ((entry_flags & LOG_FLUSH_FLAG) || seq % s->update_interval == 0)) {
        log_ret = log_update_superblock(s, seq);
    }
    // A log failure is reported even though the data child has already carried out the operation.
    return log_ret < 0 ? log_ret : file_ret;
}

int coroutine_fn blk_log_writes_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, LogOp::write, offset, bytes, qiov, flags, 0);
}

int coroutine_fn blk_log_writes_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset,
                                                 int64_t bytes, BdrvRequestFlags flags)
{
    return blk_log_writes_co_log(bs, LogOp::write_zeroes, offset, bytes, nullptr, flags, 0);
}

// The discard flag tells the walk that no data follows, although nr_sectors holds the discarded
// length.
int coroutine_fn blk_log_writes_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return blk_log_writes_co_log(bs, LogOp::discard, offset, bytes, nullptr, (BdrvRequestFlags)0,
                                 LOG_DISCARD_FLAG);
}

// Zero offset and length make a header-only entry, and the flush flag forces a superblock update
// whatever the interval.
int coroutine_fn blk_log_writes_co_flush_to_disk(BlockDriverState *bs)
{
    return blk_log_writes_co_log(bs, LogOp::flush, 0, 0, nullptr, (BdrvRequestFlags)0,
                                 LOG_FLUSH_FLAG);
}

void bdrv_blk_log_writes_init(void)
{
    bdrv_register(&bdrv_blk_log_writes);
}

} // namespace

// The callbacks cast bs->opaque to BDRVBlkLogWritesState, so instance_size must stay the size of
// that type.
BlockDriver bdrv_blk_log_writes = [] {
    BlockDriver d;
    d.format_name = "blklogwrites";
    d.instance_size = sizeof(BDRVBlkLogWritesState);
    d.is_filter = true;
    d.strong_runtime_opts = blk_log_writes_strong_opts;
    d.bdrv_open = blk_log_writes_open;
    d.bdrv_close = blk_log_writes_close;
    d.bdrv_refresh_limits = blk_log_writes_refresh_limits;
    d.bdrv_child_perm = bdrv_default_perms;
    d.bdrv_co_getlength = blk_log_writes_co_getlength;
    d.bdrv_co_preadv = blk_log_writes_co_preadv;
    d.bdrv_co_pwritev = blk_log_writes_co_pwritev;
    d.bdrv_co_pwrite_zeroes = blk_log_writes_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = blk_log_writes_co_pdiscard;
    d.bdrv_co_flush_to_disk = blk_log_writes_co_flush_to_disk;
    return d;
}();

block_init(bdrv_blk_log_writes_init);
