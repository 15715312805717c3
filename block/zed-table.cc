// The ZED tables: offset validity, the L1 and L2 table reads and writes,
// the cache of L2 tables, the cluster lookup every request starts with, and
// the consistency check with its repair. Callers hold the image's table
// lock; the table I/O releases it around the file requests.
#include "block/zed.h"
#include "block/block-io.h"
#include "block/block.h"
#include "util/coroutine.h"

// An offset passes when it is cluster-aligned, lies behind the header area and starts before
// file_size. With 65536-byte clusters, a one-cluster header and a file_size of 327680, the offsets
// 65536 to 262144 in steps of 65536 pass, while 0 and 327680 fail.
bool zed_check_cluster_offset(const BDRVZEDState *s, uint64_t offset)
{
    uint64_t header_bytes = (uint64_t)s->header.header_size * s->header.cluster_size;
    return offset % s->header.cluster_size == 0 && offset >= header_bytes &&
           offset < s->file_size;
}

// A table spans table_size clusters, so its first and last cluster are tested and those between
// follow from them. With table_size 4 and 65536-byte clusters the span is 196608: a table at 65536
// needs the cluster at 262144 to lie inside the file too.
bool zed_check_table_offset(const BDRVZEDState *s, uint64_t offset)
{
    uint64_t span = (uint64_t)(s->header.table_size - 1) * s->header.cluster_size;
    // Tested before the addition, because a wrapped sum could land on a small offset that looks
    // valid.
    if (offset > UINT64_MAX - span) {
        return false;
    }
    return zed_check_cluster_offset(s, offset) && zed_check_cluster_offset(s, offset + span);
}

// Both header sizes must already be known to be powers of two, or the shifts and the mask mean
// nothing. With 65536-byte clusters and four-cluster tables there are 32768 entries of 8 bytes,
// l2_shift is 16, l1_shift 31 and l2_mask 0x7fff, so one L2 table maps 2 GiB.
void zed_set_geometry(BDRVZEDState *s)
{
    s->table_nelems = (uint32_t)(zed_table_bytes(s) / 8);
    s->l2_shift = (uint32_t)__builtin_ctz(s->header.cluster_size);
    s->l1_shift = s->l2_shift + (uint32_t)__builtin_ctz(s->table_nelems);
    s->l2_mask = s->table_nelems - 1;
}

// ---- L2 cache ----

void zed_init_l2_cache(L2TableCache *cache)
{
    ZTAILQ_INIT(&cache->entries);
    cache->n_entries = 0;
}

static void free_entry(CachedL2Table *entry)
{
    zuvo_vfree(entry->table);
    g_free(entry);
}

// Frees the entries whatever their ref says, so no request may still hold a table when this runs.
void zed_free_l2_cache(L2TableCache *cache)
{
    CachedL2Table *entry, *next;
    ZTAILQ_FOREACH_SAFE(entry, &cache->entries, node, next)
    {
        ZTAILQ_REMOVE(&cache->entries, entry, node);
        free_entry(entry);
    }
    cache->n_entries = 0;
}

// The entry is not in the cache yet. Its single reference belongs to the caller, who fills in
// table and offset before committing it, or drops it again when that fails.
CachedL2Table *zed_alloc_l2_cache_entry(L2TableCache *)
{
    CachedL2Table *entry = g_new0(CachedL2Table, 1);
    entry->ref = 1;
    return entry;
}

void zed_unref_l2_cache_entry(CachedL2Table *entry)
{
    if (!entry) {
        return;
    }
    // The cache counts as one holder, so an entry can only reach zero here once it is off the list
    // or was never put on it.
    if (--entry->ref == 0) {
        free_entry(entry);
    }
}

// A match comes with a reference for the caller, which must give it back. An idle entry of the
// cache therefore has ref 1, and one in use by a request 2 or more.
CachedL2Table *zed_find_l2_cache_entry(L2TableCache *cache, uint64_t offset)
{
    CachedL2Table *entry;
    ZTAILQ_FOREACH(entry, &cache->entries, node)
    {
        if (entry->offset == offset) {
            entry->ref++;
            return entry;
        }
    }
    return nullptr;
}

// Takes over the caller's reference in either outcome. A caller that goes on using the table has
// to look it up again, as zed_read_l2_table does.
void zed_commit_l2_cache_entry(L2TableCache *cache, CachedL2Table *entry)
{
    CachedL2Table *found = zed_find_l2_cache_entry(cache, entry->offset);
    // Two requests can miss on the same offset and both read the table while the lock is released.
    // The first to commit wins and the later copy is dropped, so changes are made in one cached
    // table per offset. The first unref returns the reference that the lookup took.
    if (found) {
        zed_unref_l2_cache_entry(found);
        zed_unref_l2_cache_entry(entry);
        return;
    }
    // Oldest first; tables held by requests stay, so the cache may grow
    // past its size while all are in use.
    CachedL2Table *old = ZTAILQ_FIRST(&cache->entries);
    while (cache->n_entries >= ZED_L2_CACHE_SIZE && old) {
        CachedL2Table *next = ZTAILQ_NEXT(old, node);
        // One reference is the cache's own, so the table is idle and the unref frees it. The
        // successor was fetched before that for this reason.
        if (old->ref == 1) {
            ZTAILQ_REMOVE(&cache->entries, old, node);
            cache->n_entries--;
            zed_unref_l2_cache_entry(old);
        }
        old = next;
    }
    ZTAILQ_INSERT_TAIL(&cache->entries, entry, node);
    cache->n_entries++;
}

uint64_t *zed_alloc_table(BDRVZEDState *s)
{
    return static_cast<uint64_t *>(zuvo_try_blockalign(s->bs->file->bs, zed_table_bytes(s)));
}

// ---- Table I/O ----

static int coroutine_fn read_table(BDRVZEDState *s, uint64_t offset, uint64_t *table)
{
    // Keeps the end of the read inside int64_t, the type the file request takes.
    if (offset > (uint64_t)INT64_MAX - zed_table_bytes(s)) {
        return -EINVAL;
    }
    // Other requests run during the read, so what a caller learnt from the tables before may be
    // stale afterwards. A buffer for an L2 table must not be in the cache yet, or others would see
    // it half filled.
    zuvo_co_mutex_unlock(&s->table_lock);
    int ret = bdrv_co_pread(s->bs->file, (int64_t)offset, (int64_t)zed_table_bytes(s), table, 0);
    zuvo_co_mutex_lock(&s->table_lock);
    return ret < 0 ? ret : 0;
}

// The entries are copied while the lock is held, so the write sends one consistent state even if
// the table changes meanwhile. With 512-byte sectors, index 100 and n 3 give the entries 64 to
// 127: 512 bytes at offset + 512.
int coroutine_fn zed_write_table(BDRVZEDState *s, uint64_t offset, uint64_t *table,
                                 uint32_t index, uint32_t n, bool flush)
{
    // Whole sectors around the changed entries.
    constexpr uint32_t per_sector = BDRV_SECTOR_SIZE / 8;
    uint32_t first = index / per_sector * per_sector;
    uint32_t end = MIN((uint64_t)s->table_nelems, ROUND_UP((uint64_t)index + n, per_sector));
    size_t bytes = (size_t)(end - first) * 8;
    uint64_t *copy = static_cast<uint64_t *>(zuvo_try_blockalign(s->bs->file->bs, bytes));
    if (!copy) {
        return -ENOMEM;
    }
    memcpy(copy, table + first, bytes);
    zuvo_co_mutex_unlock(&s->table_lock);
    int ret = bdrv_co_pwrite(s->bs->file, (int64_t)(offset + (uint64_t)first * 8),
                             (int64_t)bytes, copy, 0);
    // Asked for by the writer of a new L2 table, which must be stable before an L1 entry names it.
    if (ret >= 0 && flush) {
        ret = bdrv_co_flush(s->bs);
    }
    zuvo_co_mutex_lock(&s->table_lock);
    zuvo_vfree(copy);
    return ret < 0 ? ret : 0;
}

int coroutine_fn zed_read_l1_table(BDRVZEDState *s)
{
    return read_table(s, s->header.l1_table_offset, s->l1_table);
}

int coroutine_fn zed_write_l1_table(BDRVZEDState *s, uint32_t index, uint32_t n)
{
    bdrv_co_debug_event(s->bs->file->bs, BLKDBG_L1_UPDATE);
    return zed_write_table(s, s->header.l1_table_offset, s->l1_table, index, n, false);
}

// The table the request held before is released first. On success the request holds a reference to
// the table at offset; on failure its pointer is left null.
int coroutine_fn zed_read_l2_table(BDRVZEDState *s, ZEDRequest *request, uint64_t offset)
{
    zed_unref_l2_cache_entry(request->l2_table);
    request->l2_table = zed_find_l2_cache_entry(&s->l2_cache, offset);
    if (request->l2_table) {
        return 0;
    }
    CachedL2Table *entry = zed_alloc_l2_cache_entry(&s->l2_cache);
    entry->table = zed_alloc_table(s);
    if (!entry->table) {
        zed_unref_l2_cache_entry(entry);
        return -ENOMEM;
    }
    bdrv_co_debug_event(s->bs->file->bs, BLKDBG_L2_LOAD);
    int ret = read_table(s, offset, entry->table);
    if (ret < 0) {
        zed_unref_l2_cache_entry(entry);
        return ret;
    }
    // The offset is the key the commit searches by, so it is set first. If another request
    // committed the same table during the read, the lookup below returns that one and not the copy
    // read here.
    entry->offset = offset;
    zed_commit_l2_cache_entry(&s->l2_cache, entry);
    request->l2_table = zed_find_l2_cache_entry(&s->l2_cache, offset);
    return request->l2_table ? 0 : -EIO;
}

int coroutine_fn zed_write_l2_table(BDRVZEDState *s, ZEDRequest *request, uint32_t index,
                                    uint32_t n, bool flush)
{
    bdrv_co_debug_event(s->bs->file->bs, BLKDBG_L2_UPDATE);
    // The request keeps its reference while the lock is released.
    CachedL2Table *t = request->l2_table;
    return zed_write_table(s, t->offset, t->table, index, n, flush);
}

// ---- Lookup ----

// The run of entries from INDEX that share the first one's kind, over at
// most N entries.
static uint32_t count_contiguous_clusters(const BDRVZEDState *s, const uint64_t *table,
                                          uint32_t index, uint32_t n)
{
    uint64_t first = table[index];
    uint64_t last = first;
    uint32_t i;
    // The first entry counts untested, so the result is at least 1. Data entries must also follow
    // each other in the file: 0x50000, 0x60000, 0x90000 with 0x10000-byte clusters give a run of
    // 2.
    for (i = 1; i < n; i++) {
        uint64_t e = table[index + i];
        bool same;
        if (zed_offset_is_unalloc_cluster(first)) {
            same = zed_offset_is_unalloc_cluster(e);
        } else if (zed_offset_is_zero_cluster(first)) {
            same = zed_offset_is_zero_cluster(e);
        } else {
            same = e == last + s->header.cluster_size;
        }
        if (!same) {
            break;
        }
        last = e;
    }
    return i;
}

// Returns the kind of the cluster at pos or a negative errno. The length comes in as the wish and
// goes out as the stretch that shares this kind. The request keeps a reference to the L2 table,
// which its owner must drop in the end.
int coroutine_fn zed_find_cluster(BDRVZEDState *s, ZEDRequest *request, uint64_t pos,
                                  size_t *len, uint64_t *img_offset)
{
    uint64_t l1_index = zed_l1_index(s, pos);
    uint64_t l2_index = zed_l2_index(s, pos);
    uint64_t in_cluster = zed_offset_into_cluster(s, pos);
    // One call consults one L2 table, so the length is cut where that table's range ends. With
    // l1_shift 31, pos 0x7fff0000 and a wish of 0x20000, 0x10000 bytes remain and the caller comes
    // back for the rest.
    uint64_t limit = ((l1_index + 1) << s->l1_shift) - pos;
    *len = (size_t)MIN((uint64_t)*len, limit);
    *img_offset = 0;
    if (l1_index >= s->table_nelems) {
        *len = 0;
        return -EINVAL;
    }
    uint64_t l2_offset = s->l1_table[l1_index];
    // Without an L2 table the whole length up to the limit is unallocated.
    if (!l2_offset) {
        return ZED_CLUSTER_L1;
    }
    if (!zed_check_table_offset(s, l2_offset)) {
        *len = 0;
        return -EINVAL;
    }
    int ret = zed_read_l2_table(s, request, l2_offset);
    if (ret < 0) {
        return ret;
    }
    // The part of the first cluster before pos counts too: from 4096 bytes into a 65536-byte
    // cluster, a length of 65536 touches two clusters. The run is turned back into bytes below,
    // less that part.
    uint64_t want = zed_bytes_to_clusters(s, in_cluster + *len);
    uint32_t n = (uint32_t)MIN(want, (uint64_t)s->table_nelems - l2_index);
    const uint64_t *table = request->l2_table->table;
    uint32_t run = count_contiguous_clusters(s, table, (uint32_t)l2_index, n);
    uint64_t first = table[l2_index];
    // The two special kinds are sorted out first, since their entries are not file offsets and
    // would fail the offset test.
    if (zed_offset_is_unalloc_cluster(first)) {
        ret = ZED_CLUSTER_L2;
    } else if (zed_offset_is_zero_cluster(first)) {
        ret = ZED_CLUSTER_ZERO;
    } else if (zed_check_cluster_offset(s, first)) {
        ret = ZED_CLUSTER_FOUND;
    } else {
        *len = 0;
        return -EINVAL;
    }
    *len = (size_t)MIN((uint64_t)*len, (uint64_t)run * s->header.cluster_size - in_cluster);
    *img_offset = first;
    return ret;
}

// ---- Check ----

struct ZEDCheck {
    BDRVZEDState *s;
    BdrvCheckResult *result;
    bool fix;
    uint64_t nclusters;
    // One bit for each cluster of the file, 32 to a word: cluster 70 is bit 6 of word 2.
    uint32_t *used_clusters;
    // Holds the L2 table under check, so it stays referenced while the lock is released for its
    // write.
    ZEDRequest request;
};

// Marks N clusters from OFFSET in use; a cluster already marked counts
// one corruption. Whether none was marked before.
static bool set_used_clusters(ZEDCheck *c, uint64_t offset, uint32_t n)
{
    uint64_t first = offset >> c->s->l2_shift;
    bool fresh = true;
    // The second bound keeps the marks inside the bitmap.
    for (uint64_t i = first; i < first + n && i < c->nclusters; i++) {
        uint32_t bit = 1u << (i % 32);
        if (c->used_clusters[i / 32] & bit) {
            c->result->corruptions++;
            fresh = false;
        } else {
            c->used_clusters[i / 32] |= bit;
        }
    }
    return fresh;
}

static int coroutine_fn check_l2_table(ZEDCheck *c, CachedL2Table *table)
{
    BDRVZEDState *s = c->s;
    uint64_t last = 0;
    bool invalid = false;
    for (uint32_t i = 0; i < s->table_nelems; i++) {
        uint64_t e = table->table[i];
        if (zed_offset_is_unalloc_cluster(e) || zed_offset_is_zero_cluster(e)) {
            continue;
        }
        c->result->bfi.allocated_clusters++;
        // Skipped entries do not break the sequence, and the first data cluster is not compared.
        // With 0x10000-byte clusters, the entries 0x50000, 0, 0x60000, 0x90000 count one fragment.
        if (last && last + s->header.cluster_size != e) {
            c->result->bfi.fragmented_clusters++;
        }
        last = e;
        if (!zed_check_cluster_offset(s, e)) {
            if (c->fix) {
                c->result->corruptions_fixed++;
                // Zero turns the entry into an unallocated one, so the guest then sees the backing
                // file or zeroes there.
                table->table[i] = 0;
            } else {
                c->result->corruptions++;
            }
            invalid = true;
            continue;
        }
        set_used_clusters(c, e, 1);
    }
    if (c->fix && invalid) {
        int ret = zed_write_table(s, table->offset, table->table, 0, s->table_nelems, false);
        if (ret < 0) {
            c->result->check_errors++;
            return ret;
        }
    }
    return 0;
}

static int coroutine_fn check_l1_table(ZEDCheck *c)
{
    BDRVZEDState *s = c->s;
    bool invalid = false;
    int ret = 0;
    // Marked first, so that an L2 table or data cluster laid over the L1 table shows up as a
    // corruption.
    set_used_clusters(c, s->header.l1_table_offset, s->header.table_size);
    for (uint32_t i = 0; i < s->table_nelems; i++) {
        uint64_t offset = s->l1_table[i];
        if (!offset) {
            continue;
        }
        if (!zed_check_table_offset(s, offset)) {
            if (c->fix) {
                c->result->corruptions_fixed++;
                s->l1_table[i] = 0;
            } else {
                c->result->corruptions++;
            }
            invalid = true;
            continue;
        }
        // The overlap is counted by the call. Walking a table that two L1 entries name a second
        // time would report each of its data clusters as well.
        if (!set_used_clusters(c, offset, s->header.table_size)) {
            continue;
        }
        int r = zed_read_l2_table(s, &c->request, offset);
        // An unreadable table does not end the walk, so the remaining ones are still examined; the
        // error is kept for the return value.
        if (r < 0) {
            c->result->check_errors++;
            ret = r;
            continue;
        }
        r = check_l2_table(c, c->request.l2_table);
        if (r < 0) {
            ret = r;
        }
    }
    zed_unref_l2_cache_entry(c->request.l2_table);
    c->request.l2_table = nullptr;
    if (c->fix && invalid) {
        int r = zed_write_l1_table(s, 0, s->table_nelems);
        if (r < 0) {
            c->result->check_errors++;
            ret = r;
        }
    }
    return ret;
}

// The return value speaks of I/O and memory failures only. Corruptions and leaks are reported
// through result, so a caller has to look at both.
int coroutine_fn zed_check(BDRVZEDState *s, BdrvCheckResult *result, bool fix)
{
    ZEDCheck c = {};
    c.s = s;
    c.result = result;
    c.fix = fix;
    c.nclusters = zed_bytes_to_clusters(s, s->file_size);
    if (c.nclusters) {
        // Rounded up to whole words: 100 clusters take 4 words, or 16 bytes.
        c.used_clusters = static_cast<uint32_t *>(g_try_malloc0((c.nclusters + 31) / 32 * 4));
        if (!c.used_clusters) {
            return -ENOMEM;
        }
    }
    result->bfi.total_clusters = (int64_t)zed_bytes_to_clusters(s, s->header.image_size);
    int ret = check_l1_table(&c);
    // Leaks are counted only after a complete walk, since the clusters of a table that could not
    // be read would all look leaked.
    if (ret == 0) {
        for (uint64_t i = s->header.header_size; i < c.nclusters; i++) {
            if (!(c.used_clusters[i / 32] & (1u << (i % 32)))) {
                result->leaks++;
            }
        }
        // Overlapping clusters are counted but not repaired, so they keep the bit set even with
        // fix. The flush comes first, so that the repaired tables are stable before the header
        // says that no check is needed.
        if (fix && !result->corruptions && !result->check_errors &&
            (s->header.features & ZED_F_NEED_CHECK)) {
            int r = bdrv_co_flush(s->bs);
            if (r == 0) {
                s->header.features &= ~ZED_F_NEED_CHECK;
                r = zed_write_header_sync(s);
            }
            ret = r < 0 ? r : 0;
        }
    }
    g_free(c.used_clusters);
    return ret;
}
