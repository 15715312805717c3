// zcow2 reference counts: the entry accessors of the seven widths, the
// in-memory copy of the refcount table, count updates (with the placing of
// new refcount blocks and the growing of the table), host-cluster and
// byte allocation, freeing with the discard queue, and the write-back of
// both metadata caches.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "util/error.h"
#include "util/buffer.h"
#include "trace/trace-block.h"

namespace
{

// The seven getters read entries of 1 shifted left by ORDER bits, from 1 bit up to 64. The widths
// below a byte fill each byte from its low bits up: here entry 10 is bit 2 of byte 1.
uint64_t get_refcount_ro0(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 8] >> (i % 8)) & 0x1;
}
// Four entries share a byte: entry 6 is in bits 4 and 5 of byte 1.
uint64_t get_refcount_ro1(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 4] >> (2 * (i % 4))) & 0x3;
}
// Two entries share a byte, the even one in the low half: entry 3 is the high half of byte 1.
uint64_t get_refcount_ro2(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 2] >> (4 * (i % 2))) & 0xf;
}
uint64_t get_refcount_ro3(const void *a, uint64_t i)
{
    return static_cast<const uint8_t *>(a)[i];
}
// Entries wider than a byte are big-endian on disk and are converted here, so bytes 01 02 read as
// 258. zcow2_get_refcount_run and update_clusters compare s->get_refcount with this function's
// address and then bypass the pointer, so it has to stay the getter of the 16-bit width and the
// match of set_refcount_ro4.
uint64_t get_refcount_ro4(const void *a, uint64_t i)
{
    uint16_t v;
    // Copying the bytes puts no alignment demand on the buffer and breaks no aliasing rule.
    memcpy(&v, static_cast<const uint8_t *>(a) + 2 * i, 2);
    return zcow2_be16(v);
}
uint64_t get_refcount_ro5(const void *a, uint64_t i)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(a) + 4 * i, 4);
    return zcow2_be32(v);
}
uint64_t get_refcount_ro6(const void *a, uint64_t i)
{
    uint64_t v;
    memcpy(&v, static_cast<const uint8_t *>(a) + 8 * i, 8);
    return zcow2_be64(v);
}

// Replaces one entry of a width below a byte and keeps its neighbours in that byte. With a shift
// of 1 there are four entries a byte, so entry 6 goes to byte 1 with BIT equal to 4.
template <int shift, unsigned mask> void set_sub_byte(void *a, uint64_t i, uint64_t value)
{
    constexpr unsigned per_byte = 8 >> shift;
    // A value too wide for the entry would spill into the bits of the next one and change another
    // cluster's count.
    assert(!(value >> (1 << shift)));
    uint8_t *p = static_cast<uint8_t *>(a) + i / per_byte;
    unsigned bit = (1 << shift) * (i % per_byte);
    *p = (uint8_t)((*p & ~(mask << bit)) | (value << bit));
}
void set_refcount_ro0(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<0, 0x1>(a, i, v);
}
void set_refcount_ro1(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<1, 0x3>(a, i, v);
}
void set_refcount_ro2(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<2, 0xf>(a, i, v);
}
void set_refcount_ro3(void *a, uint64_t i, uint64_t v)
{
    // The cast below keeps the low byte alone: 256 would be stored as 0 and turn a cluster in use
    // into a free one.
    assert(!(v >> 8));
    static_cast<uint8_t *>(a)[i] = (uint8_t)v;
}
void set_refcount_ro4(void *a, uint64_t i, uint64_t v)
{
    assert(!(v >> 16));
    uint16_t be = zcow2_be16((uint16_t)v);
    memcpy(static_cast<uint8_t *>(a) + 2 * i, &be, 2);
}
void set_refcount_ro5(void *a, uint64_t i, uint64_t v)
{
    assert(!(v >> 32));
    uint32_t be = zcow2_be32((uint32_t)v);
    memcpy(static_cast<uint8_t *>(a) + 4 * i, &be, 4);
}
// Any 64-bit value fits this width, so there is nothing to assert, unlike in the narrower setters.
void set_refcount_ro6(void *a, uint64_t i, uint64_t v)
{
    uint64_t be = zcow2_be64(v);
    memcpy(static_cast<uint8_t *>(a) + 8 * i, &be, 8);
}

// The index is the refcount order, the base-2 logarithm of the entry width: order 4 gives 16 bits.
Zcow2GetRefcountFunc *const get_refcount_funcs[] = {
    get_refcount_ro0, get_refcount_ro1, get_refcount_ro2, get_refcount_ro3,
    get_refcount_ro4, get_refcount_ro5, get_refcount_ro6,
};
// Kept in the same order as the getters: a block written through one width and read through
// another would give wrong counts for its clusters.
Zcow2SetRefcountFunc *const set_refcount_funcs[] = {
    set_refcount_ro0, set_refcount_ro1, set_refcount_ro2, set_refcount_ro3,
    set_refcount_ro4, set_refcount_ro5, set_refcount_ro6,
};

// The entry in the refcount table that means "no block": only reserved
// bits, or nothing.
constexpr uint64_t reftable_block_offset(uint64_t entry)
{
    return entry & REFT_OFFSET_MASK;
}

// The highest cluster end any allocation may reach: L2 entries hold 56 bits
// of offset.
constexpr uint64_t alloc_limit = (UINT64_C(1) << 56) - 1;

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// The index past the last of the N entries of T that names a block (0
// when none does), from the end eight entries a test: tables are mostly
// empty.
uint32_t end_of_blocks(const uint64_t *t, uint32_t n)
{
    // With 20 entries and the last block at entry 9, the group 12 to 19 is skipped, the group 4 to
    // 11 stops the first loop with i at 12, and the second loop steps back to 10, the answer.
    uint32_t i = n;
    while (i >= 8) {
        const uint64_t *g = t + (i - 8);
        uint64_t any = 0;
        for (unsigned k = 0; k < 8; k++) {
            any |= g[k];
        }
        // Bits 0-8 alone name no block.
        if (any & ~UINT64_C(511)) {
            // The last block is somewhere in this group; the loop below finds the exact entry.
            break;
        }
        i -= 8;
    }
    // Settles the group that stopped the loop above as well as the fewer than eight entries left
    // at the front. An entry below 512 has nothing set above bit 8, the same test as the mask.
    while (i > 0 && t[i - 1] < 512) {
        i--;
    }
    return i;
}

// The N big-endian entries of T to host order, in place, 32 at a time so
// that the compiler makes a vector loop of it; answers what
// end_of_blocks would then answer, found in the same pass.
uint32_t entries_to_host_end(uint64_t *t, uint32_t n)
{
    // Raised in whole groups during the pass and made exact at the end, so the swapping loop needs
    // no branch per entry.
    uint32_t end = 0;
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t *g = t + i;
        uint64_t any = 0;
        for (unsigned k = 0; k < 32; k++) {
            // Swapped before it is gathered: the mask below has a meaning in host order only.
            g[k] = zcow2_be64(g[k]);
            any |= g[k];
        }
        // Bits 0-8 alone name no block.
        if (any & ~UINT64_C(511)) {
            // May lie past the last block of the group, and a later group with a block overrides
            // it. With the last block at entry 70 of 128, END is 96 after the third group, stays
            // there in the fourth and is walked back to 71 below.
            end = i + 32;
        }
    }
    for (; i < n; i++) {
        t[i] = zcow2_be64(t[i]);
        if (t[i] >= 512) {
            end = i + 1;
        }
    }
    // Undoes the rounding to a group's end. If the tail loop set END, the entry before it names a
    // block and nothing moves.
    while (end > 0 && t[end - 1] < 512) {
        end--;
    }
    return end;
}

// Has to run whenever the table is replaced or entries at its end are cleared. An index of 0 means
// either that entry 0 is the last block or that there is no block at all, so a reader of the index
// must still look at the entry.
void refresh_max_index(BDRVZcow2State *s)
{
    uint32_t end = end_of_blocks(s->refcount_table, s->refcount_table_size);
    s->max_refcount_table_index = end ? end - 1 : 0;
}

// How a count update goes about it; the plain form is none of these.
struct UpdateWay {
    // The clusters as if each had a call of its own: a decrease makes the
    // refcount blocks depend on the L2 tables again after every block it
    // loads, a retry after placing a block starts the free-cluster search
    // at the cluster, and a failure keeps the clusters done before it.
    bool one_by_one = false;
    // The references dropped are in tables that nothing on disk names any
    // more: the counts need not wait for the L2 tables.
    bool unnamed = false;
    // Gets each cluster's new count, when given.
    uint64_t *counts = nullptr;
};

// Declared ahead because the calls form a ring: update_refcount runs update_clusters, which may
// need alloc_refcount_block, which counts the cluster of a new block through update_refcount.
int coroutine_fn update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                 uint64_t addend, bool decrease, zcow2_discard_type type);
int coroutine_fn update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                 uint64_t addend, bool decrease, zcow2_discard_type type,
                                 const UpdateWay &way, int64_t *reached);
void queue_discard(BlockDriverState *bs, uint64_t offset, uint64_t length);

} // namespace

// The setter for the same order must be installed together with this getter, as
// zcow2_refcount_init and zcow2_change_refcount_order do.
Zcow2GetRefcountFunc *zcow2_refcount_getter(int order)
{
    assert(order >= 0 && order <= ZCOW2_MAX_REFCOUNT_ORDER);
    return get_refcount_funcs[order];
}

Zcow2SetRefcountFunc *zcow2_refcount_setter(int order)
{
    assert(order >= 0 && order <= ZCOW2_MAX_REFCOUNT_ORDER);
    return set_refcount_funcs[order];
}

void zcow2_refresh_max_refcount_index(BDRVZcow2State *s)
{
    refresh_max_index(s);
}

// Needs refcount_order, refcount_table_size and refcount_table_offset in the state beforehand. It
// picks the accessors, then loads the table in host order and finds its last block. After a failed
// read the buffer stays in s->refcount_table, where zcow2_refcount_close frees it.
int coroutine_fn zcow2_refcount_init(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    assert(s->refcount_order >= 0 && s->refcount_order <= ZCOW2_MAX_REFCOUNT_ORDER);
    s->get_refcount = get_refcount_funcs[s->refcount_order];
    s->set_refcount = set_refcount_funcs[s->refcount_order];

    // Keeps the table's size in bytes within an int.
    assert(s->refcount_table_size <= INT_MAX / sizeof(uint64_t));
    size_t bytes = (size_t)s->refcount_table_size * sizeof(uint64_t);
    if (s->refcount_table_size == 0) {
        return 0;
    }
    s->refcount_table = static_cast<uint64_t *>(g_try_malloc(bytes));
    if (!s->refcount_table) {
        return -ENOMEM;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFTABLE_LOAD);
    // Straight into the table, a piece at a time, each piece swapped in
    // place and searched for its last block in the same pass, while it is
    // still in the processor's cache.
    const uint32_t piece = 32768;
    uint64_t *table = s->refcount_table;
    const uint32_t n = s->refcount_table_size;
    uint32_t end = 0;
    // A table of 40000 entries is read as 32768 and then 7232. The bound asserted above keeps
    // FIRST far from wrapping round.
    for (uint32_t first = 0; first < n; first += piece) {
        uint32_t count = MIN(piece, n - first);
        int ret = bdrv_co_pread(bs->file, (int64_t)(s->refcount_table_offset + first * 8ULL),
                                (int64_t)count * 8, table + first, 0);
        if (ret < 0) {
            return ret;
        }
        uint32_t e = entries_to_host_end(table + first, count);
        // E counts from the start of this piece, and a piece without blocks leaves the earlier
        // result alone. If the last block is entry 5 of the second piece, E is 6 and END becomes
        // 32774.
        end = e ? first + e : end;
    }
    s->max_refcount_table_index = end ? end - 1 : 0;
    return 0;
}

// Clearing the pointer makes a second close harmless, since g_free accepts null.
void zcow2_refcount_close(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    g_free(s->refcount_table);
    s->refcount_table = nullptr;
}

int coroutine_fn zcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount)
{
    int64_t done;
    return zcow2_get_refcount_run(bs, cluster_index, 1, refcount, &done);
}

// Reads the counts of N clusters from FIRST on, one refcount block a round. *DONE tells how many
// entries of COUNTS are filled, on failure too, so a caller can use the part before the error.
// Clusters that no block covers, past the table's end included, read as 0 and are no error.
int coroutine_fn zcow2_get_refcount_run(BlockDriverState *bs, int64_t first, int64_t n,
                                        uint64_t *counts, int64_t *done)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t block_size = (uint64_t)s->refcount_block_size;
    *done = 0;
    while (*done < n) {
        int64_t k = first + *done;
        // The mask works because a block holds a power of two of entries. With 32768 entries a
        // block, cluster 40000 is entry 7232 of the block named by table entry 1.
        uint64_t index = (uint64_t)k & (block_size - 1);
        int64_t here = (int64_t)MIN((uint64_t)(n - *done), block_size - index);
        uint64_t t = (uint64_t)k >> s->refcount_block_bits;
        uint64_t block_offset = k < 0 || t >= s->refcount_table_size
                                    ? 0
                                    : reftable_block_offset(s->refcount_table[t]);
        if (!block_offset) {
            // No block counts these clusters: none is in use.
            here = k < 0 ? 1 : here;
            memset(counts + *done, 0, (size_t)here * sizeof(*counts));
            *done += here;
            continue;
        }
        // Blocks are whole clusters, so an offset inside one can only come from a damaged table.
        // The image is reported corrupt rather than unrelated bytes being read as counts.
        if (offset_into_cluster(s, block_offset)) {
            zcow2_signal_corruption(bs, true, -1, -1,
                                    "Refblock offset %#" PRIx64
                                    " unaligned (reftable index: %#" PRIx64 ")",
                                    block_offset, t);
            return -EIO;
        }
        void *block = nullptr;
        bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
        int ret = zcow2_cache_get(bs, s->refcount_block_cache, block_offset, &block);
        if (ret < 0) {
            return ret;
        }
        if (s->get_refcount == get_refcount_ro4) {
            // The usual width, without a call per entry.
            for (int64_t i = 0; i < here; i++) {
                counts[*done + i] = get_refcount_ro4(block, index + (uint64_t)i);
            }
        } else {
            for (int64_t i = 0; i < here; i++) {
                counts[*done + i] = s->get_refcount(block, index + (uint64_t)i);
            }
        }
        // Released before the next round, so the walk holds one cached block at a time however
        // long the run is.
        zcow2_cache_put(s->refcount_block_cache, &block);
        *done += here;
    }
    return 0;
}

namespace
{

// Whether the two file offsets lie in the range one refcount block covers.
bool in_same_refcount_block(BDRVZcow2State *s, uint64_t offset_a, uint64_t offset_b)
{
    // With 64 KiB clusters and 32768 entries a block the shift is 16 + 15 = 31 bits, so one block
    // covers 2 GiB of the file.
    uint64_t a = offset_a >> (s->cluster_bits + s->refcount_block_bits);
    uint64_t b = offset_b >> (s->cluster_bits + s->refcount_block_bits);
    return a == b;
}

// Finds SIZE bytes' worth of adjacent free clusters and returns their offset, but counts nothing:
// the caller has to follow with update_refcount. If that answers -EAGAIN the result is void and
// the search must be repeated. The only trace of the search is s->free_cluster_index, left just
// past the clusters found. MAX is the highest offset that may be handed out.
int64_t coroutine_fn alloc_clusters_noref(BlockDriverState *bs, uint64_t size, uint64_t max)
{
    BDRVZcow2State *s = state_of(bs);
    // Queued regions are free clusters this search may hand out. Sent now, their discards come
    // before any new data; sent later, they could wipe it.
    if (s->cache_discards) {
        zcow2_process_discards(bs, 0);
    }
    uint64_t nb_clusters = size_to_clusters(s, size);
    uint64_t limit = max >> s->cluster_bits;
    uint64_t block_size = (uint64_t)s->refcount_block_size;
    uint64_t i = 0; // free clusters in a row before free_cluster_index
    // First fit, cluster by cluster from free_cluster_index on, each
    // refcount block looked up once for all its clusters the walk passes.
    while (i < nb_clusters) {
        uint64_t k = s->free_cluster_index;
        uint64_t index = k & (block_size - 1);
        uint64_t here = block_size - index;
        uint64_t t = k >> s->refcount_block_bits;
        uint64_t block_offset =
            t >= s->refcount_table_size ? 0 : reftable_block_offset(s->refcount_table[t]);
        void *block = nullptr;
        if (block_offset) {
            if (offset_into_cluster(s, block_offset)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Refblock offset %#" PRIx64
                                        " unaligned (reftable index: %#" PRIx64 ")",
                                        block_offset, t);
                return -EIO;
            }
            bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
            int ret = zcow2_cache_get(bs, s->refcount_block_cache, block_offset, &block);
            if (ret < 0) {
                return ret;
            }
        }
        for (uint64_t j = 0; j < here && i < nb_clusters; j++) {
            // Past the limit nothing can be handed out: stop the search
            // there rather than walk an unbounded range.
            if (s->free_cluster_index > limit + 1) {
                if (block) {
                    zcow2_cache_put(s->refcount_block_cache, &block);
                }
                return -EFBIG;
            }
            // No block counts these clusters: none is in use.
            uint64_t refcount = block ? s->get_refcount(block, index + j) : 0;
            // Steps past the cluster whether it is free or not; one in use also resets the run. At
            // the end of the search the index is therefore one past the last cluster of the run.
            s->free_cluster_index++;
            i = refcount == 0 ? i + 1 : 0;
        }
        if (block) {
            zcow2_cache_put(s->refcount_block_cache, &block);
        }
    }
    // The check in the loop comes before a cluster is tested, so the run's last cluster can still
    // be the first one past the limit. With a limit of 99, a run ending at cluster 100 leaves the
    // index at 101 and is refused here.
    if (s->free_cluster_index > 0 && s->free_cluster_index - 1 > limit) {
        return -EFBIG;
    }
    // For three clusters from index 10 with cluster 11 in use, the walk passes 10 to 14 and stops
    // at 15; the run starts at 15 - 3 = 12.
    return (int64_t)((s->free_cluster_index - nb_clusters) << s->cluster_bits);
}

// The refcount block of cluster index K, placed (and the table grown) when
// there is none; -EAGAIN after placing one, so the caller searches again.
int coroutine_fn alloc_refcount_block(BlockDriverState *bs, int64_t k, void **refcount_block)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t t = (uint64_t)k >> s->refcount_block_bits;
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);

    // The usual case: the block exists, and 0 is returned with it held in the cache. The caller
    // must put it back.
    if (t < s->refcount_table_size) {
        uint64_t block_offset = reftable_block_offset(s->refcount_table[t]);
        if (block_offset) {
            if (offset_into_cluster(s, block_offset)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Refblock offset %#" PRIx64
                                        " unaligned (reftable index: %#x)",
                                        block_offset, (unsigned)t);
                return -EIO;
            }
            bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
            return zcow2_cache_get(bs, s->refcount_block_cache, block_offset, refcount_block);
        }
    }

    // A new block: every dirty L2 table reaches the disk before the
    // refcount structure changes.
    int ret = zcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    // This only finds the cluster. Its count is entered below, either in the new block itself or
    // in the block that covers it.
    int64_t new_block = alloc_clusters_noref(bs, s->cluster_size, INT64_MAX);
    if (new_block < 0) {
        return (int)new_block;
    }
    // Bits 0 to 8 of a table entry name no block, so an offset that used them could not be stored.
    assert((new_block & 511) == 0);
    // The image header is at the start of the file, and a table entry of 0 would read as no block.
    // A search that ends here means the counts are damaged.
    if (new_block == 0) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Preventing invalid allocation of refcount block at offset 0");
        return -EIO;
    }

    // A block that covers its own cluster enters its own count: update_refcount would look for the
    // block in the table, not find it and come back here. With 32768 entries a block, for cluster
    // 40000 and a new block at cluster 33000 both fall under table entry 1, and the new block sets
    // its own entry 232 to 1.
    if (in_same_refcount_block(s, (uint64_t)new_block, (uint64_t)k << s->cluster_bits)) {
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, new_block, refcount_block);
        if (ret < 0) {
            return ret;
        }
        memset(*refcount_block, 0, s->cluster_size);
        s->set_refcount(*refcount_block,
                        ((uint64_t)new_block >> s->cluster_bits) & (s->refcount_block_size - 1), 1);
    } else {
        // Counted in the block that covers it, which is placed first.
        ret = update_refcount(bs, new_block, s->cluster_size, 1, false, ZCOW2_DISCARD_NEVER);
        if (ret < 0) {
            return ret;
        }
        // The count of the new block's cluster must be on disk before the table names the block.
        // Otherwise a crash could leave a block in use whose cluster counts as free.
        ret = zcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret < 0) {
            return ret;
        }
        ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, new_block, refcount_block);
        if (ret < 0) {
            return ret;
        }
        memset(*refcount_block, 0, s->cluster_size);
    }

    // The block is on disk before anything points to it.
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE);
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache, *refcount_block);
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        zcow2_cache_put(s->refcount_block_cache, refcount_block);
        return ret;
    }

    if (t < s->refcount_table_size) {
        // Only this one entry is rewritten on disk. The copy in memory changes after the write has
        // succeeded, so the two still agree when it fails.
        uint64_t data64 = zcow2_be64((uint64_t)new_block);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_HOOKUP);
        ret = bdrv_co_pwrite_sync(bs->file, s->refcount_table_offset + t * sizeof(uint64_t),
                                  sizeof(data64), &data64, (BdrvRequestFlags)0);
        if (ret < 0) {
            zcow2_cache_put(s->refcount_block_cache, refcount_block);
            return ret;
        }
        s->refcount_table[t] = (uint64_t)new_block;
        // The block may fill a hole below the last one, in which case the index stays as it is.
        s->max_refcount_table_index = MAX(s->max_refcount_table_index, (uint32_t)t);
        // The new block may sit where the caller meant to allocate.
        return -EAGAIN;
    }

    // The table is too small: rebuild it, with new blocks, past the area
    // the blocks in use cover.
    zcow2_cache_put(s->refcount_block_cache, refcount_block);
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFTABLE_GROW);
    // The new table has to cover both the cluster asked for and the new block's own cluster,
    // whichever is higher.
    uint64_t clusters_used = MAX((uint64_t)k + 1, ((uint64_t)new_block >> s->cluster_bits) + 1);
    uint64_t blocks_used = DIV_ROUND_UP(clusters_used, (uint64_t)s->refcount_block_size);
    // The second test keeps the shift below within the range of a signed 64-bit offset.
    if (blocks_used > 0x800000 ||
        blocks_used * s->refcount_block_size > (uint64_t)INT64_MAX >> s->cluster_bits) {
        return -EFBIG;
    }
    // The first offset past everything these blocks cover. With 64 KiB clusters and 32768 entries
    // a block, 40001 clusters used need two blocks, so the area starts at cluster 65536, which is
    // 4 GiB.
    uint64_t meta_offset = (blocks_used * s->refcount_block_size) << s->cluster_bits;
    // The block written above is in no table yet. Its index and offset go along so that the
    // rebuilt table names it.
    int64_t end = zcow2_refcount_area(bs, meta_offset, 0, false, (int)t, (uint64_t)new_block);
    if (end < 0) {
        return (int)end;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_LOAD);
    // The block was put back before the rebuild and is taken again here, so that -EAGAIN leaves
    // the caller a block to release on this path as on the hook-up path above.
    ret = zcow2_cache_get(bs, s->refcount_block_cache, new_block, refcount_block);
    if (ret < 0) {
        return ret;
    }
    return -EAGAIN;
}

// The count changes of update_refcount, cluster by cluster from the one
// holding OFFSET to the one holding OFFSET + LENGTH - 1.  *REACHED is the
// cluster it stopped at (past the last on success).
int coroutine_fn update_clusters(BlockDriverState *bs, int64_t offset, int64_t length,
                                 uint64_t addend, bool decrease, zcow2_discard_type type,
                                 const UpdateWay &way, int64_t *reached)
{
    BDRVZcow2State *s = state_of(bs);
    void *block = nullptr;
    int64_t old_table_index = -1;
    int64_t start = start_of_cluster(s, offset);
    // Both ends are rounded down to clusters, so a cluster touched by a single byte counts in
    // full. With 64 KiB clusters, 1000 bytes from offset 65000 change clusters 0 and 1.
    int64_t last = start_of_cluster(s, offset + length - 1);
    int64_t cluster_offset = start;
    // The usual width, without a call per entry.
    const bool sixteen = s->get_refcount == get_refcount_ro4;
    int ret = 0;
    for (; cluster_offset <= last; cluster_offset += s->cluster_size) {
        int64_t k = cluster_offset >> s->cluster_bits;
        int64_t table_index = k >> s->refcount_block_bits;
        // The block is looked up once for each stretch it covers. An old index of -1, at the start
        // and after the held block was dropped, forces a new lookup.
        if (table_index != old_table_index) {
            if (block) {
                zcow2_cache_put(s->refcount_block_cache, &block);
            }
            ret = alloc_refcount_block(bs, k, &block);
            int64_t retry_from = way.one_by_one ? k : start >> s->cluster_bits;
            // The search had moved past clusters that got no count in the end. Moving the index
            // back lets the caller's retry find them again.
            if (ret == -EAGAIN && s->free_cluster_index > (uint64_t)retry_from) {
                s->free_cluster_index = (uint64_t)retry_from;
            }
            if (ret < 0) {
                // alloc_refcount_block may hand back the block it loaded
                // even when it asks for a retry.
                goto out;
            }
            if (way.one_by_one && decrease && !way.unnamed) {
                // Loading the block may have written the others, and with
                // them the order they were kept in.
                ret = zcow2_cache_set_dependency(bs, s->refcount_block_cache, s->l2_table_cache);
                if (ret < 0) {
                    goto out;
                }
            }
            old_table_index = table_index;
            // Every cluster of the block is marked before its count changes.
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
        }

        uint64_t i = (uint64_t)k & (s->refcount_block_size - 1);
        uint64_t r = sixteen ? get_refcount_ro4(block, i) : s->get_refcount(block, i);
        if (decrease) {
            // Tested before subtracting, because the unsigned result would wrap: taking 2 from a
            // count of 1 would give a huge count.
            if (r < addend) {
                ret = -EINVAL;
                goto out;
            }
            r -= addend;
        } else {
            r += addend;
            // The first test catches a sum that wrapped at 64 bits, the second one that no longer
            // fits the entry, such as 65536 with 16-bit entries.
            if (r < addend || r > s->refcount_max) {
                ret = -EINVAL;
                goto out;
            }
        }
        if (r == 0) {
            // Only a damaged entry frees an L2 table that is being used.
            void *l2 = zcow2_cache_is_table_offset(s->l2_table_cache, cluster_offset);
            // Checked before the count is stored, so a refused cluster keeps the count it had.
            if (l2 && zcow2_cache_table_in_use(s->l2_table_cache, l2)) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Preventing the release of L2 table %#" PRIx64
                                        " while it is in use",
                                        (uint64_t)cluster_offset);
                ret = -EIO;
                goto out;
            }
        }
        // The next search must start no later than this cluster, or it would pass over the space
        // just freed.
        if (r == 0 && (uint64_t)k < s->free_cluster_index) {
            s->free_cluster_index = k;
        }
        if (sixteen) {
            set_refcount_ro4(block, i, r);
        } else {
            s->set_refcount(block, i, r);
        }
        if (way.counts) {
            // Indexed from the first cluster of the range, not by cluster number.
            way.counts[(cluster_offset - start) >> s->cluster_bits] = r;
        }

        if (r == 0) {
            // A cluster without references may still sit in a metadata cache. Were its copy
            // written back later, it would overwrite whatever the cluster is used for next.
            void *table = zcow2_cache_is_table_offset(s->refcount_block_cache, cluster_offset);
            if (table) {
                // The freed cluster may be the very block being held, so it is released before the
                // discard. The index of -1 makes the next cluster fetch its block anew.
                zcow2_cache_put(s->refcount_block_cache, &block);
                old_table_index = -1;
                zcow2_cache_discard(s->refcount_block_cache, table);
            }
            table = zcow2_cache_is_table_offset(s->l2_table_cache, cluster_offset);
            if (table) {
                zcow2_cache_discard(s->l2_table_cache, table);
            }
            // Only queued here: the counts of the whole range must have gone through before
            // anything is sent to the file.
            if (s->discard_passthrough[type]) {
                queue_discard(bs, cluster_offset, s->cluster_size);
            }
            // A freed cluster may become anything: compressed data must
            // not go on filling it.
            if (s->free_byte_offset &&
                (int64_t)(s->free_byte_offset >> s->cluster_bits) == k) {
                s->free_byte_offset = 0;
            }
        }
    }
    ret = 0;

out:
    if (block) {
        zcow2_cache_put(s->refcount_block_cache, &block);
    }
    *reached = cluster_offset;
    return ret;
}

// Checks the range, sets the write order of the caches and lets update_clusters change the counts;
// then it deals with the queued discards and, on failure, undoes the part already done. Except
// with one_by_one, a caller that gets an error, -EAGAIN included, can thus take the range as
// unchanged, as far as the undoing succeeded. *REACHED is where the change stopped.
int coroutine_fn update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                 uint64_t addend, bool decrease, zcow2_discard_type type,
                                 const UpdateWay &way, int64_t *reached)
{
    BDRVZcow2State *s = state_of(bs);
    *reached = offset;
    if (length < 0) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    // The end of the range is computed as OFFSET plus LENGTH further on and must not overflow.
    if (offset < 0 || length > INT64_MAX - offset) {
        return -EINVAL;
    }
    // The L2 tables that dropped the references must reach the disk before the lower counts. The
    // other way round, a crash could leave an entry on disk pointing at a cluster that counts as
    // free and may be reused.
    if (decrease && !way.unnamed) {
        int ret = zcow2_cache_set_dependency(bs, s->refcount_block_cache, s->l2_table_cache);
        if (ret < 0) {
            return ret;
        }
    }

    int ret = update_clusters(bs, offset, length, addend, decrease, type, way, reached);
    // With cache_discards set the queue is kept until alloc_clusters_noref or another caller
    // empties it. A negative RET makes the queued regions be dropped unsent, since their clusters
    // may get their counts back below.
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }
    // Runs the opposite change over the clusters before the one that failed: an increase over
    // clusters 4 to 9 that stops at 7 is followed by a decrease over 4 to 6. The caller gets the
    // first error, not the result of this call. If the first cluster failed there is nothing to
    // undo.
    if (ret < 0 && !way.one_by_one && *reached > offset) {
        // Back out what was changed, as far as that goes.
        int64_t unused;
        UpdateWay back;
        back.unnamed = way.unnamed;
        update_refcount(bs, offset, *reached - offset, addend, !decrease, ZCOW2_DISCARD_NEVER,
                        back, &unused);
    }
    return ret;
}

int coroutine_fn update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                 uint64_t addend, bool decrease, zcow2_discard_type type)
{
    int64_t reached;
    return update_refcount(bs, offset, length, addend, decrease, type, UpdateWay(), &reached);
}

} // namespace

int coroutine_fn zcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index,
                                               uint64_t addend, bool decrease,
                                               zcow2_discard_type type)
{
    BDRVZcow2State *s = state_of(bs);
    // A larger index would overflow when shifted to a byte offset.
    if (cluster_index < 0 || (uint64_t)cluster_index > (uint64_t)INT64_MAX >> s->cluster_bits) {
        return -EINVAL;
    }
    // One byte is enough, since update_clusters widens any range to whole clusters.
    return update_refcount(bs, cluster_index << s->cluster_bits, 1, addend, decrease, type);
}

// Changes N counts from cluster FIRST with the effect of N single calls, but one pass over the
// blocks. Nothing is undone on failure: *DONE clusters keep their new counts, and the caller goes
// on from there. COUNTS, when given, receives the new count of each cluster done.
int coroutine_fn zcow2_update_cluster_refcount_run(BlockDriverState *bs, int64_t first,
                                                   int64_t n, uint64_t addend, bool decrease,
                                                   zcow2_discard_type type, bool unnamed,
                                                   uint64_t *counts, int64_t *done)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t max_index = INT64_MAX >> s->cluster_bits;
    *done = 0;
    if (first < 0 || first > max_index) {
        return -EINVAL;
    }
    // A cluster past the largest index fails as its own call would.
    int64_t valid = MIN(n, max_index - first + 1);
    if (valid <= 0) {
        return 0;
    }
    // Up to the first byte of the last cluster: the range stays below 2^63.
    UpdateWay way;
    way.one_by_one = true;
    way.unnamed = unnamed;
    way.counts = counts;
    int64_t reached;
    int ret = update_refcount(bs, first << s->cluster_bits,
                              ((valid - 1) << s->cluster_bits) + 1, addend, decrease, type, way,
                              &reached);
    // REACHED is the offset of the cluster that failed, so the difference is the number of
    // clusters done before it.
    if (ret < 0) {
        *done = (reached >> s->cluster_bits) - first;
        return ret;
    }
    *done = valid;
    // The clusters up to the largest index have been changed; the first one past it is reported as
    // the failure, with *DONE pointing at it.
    return valid < n ? -EINVAL : 0;
}

int coroutine_fn zcow2_update_refcount(BlockDriverState *bs, int64_t offset, int64_t length,
                                       uint64_t addend, bool decrease, zcow2_discard_type type,
                                       bool unnamed)
{
    UpdateWay way;
    way.unnamed = unnamed;
    int64_t reached;
    return update_refcount(bs, offset, length, addend, decrease, type, way, &reached);
}

// Finds and counts SIZE bytes' worth of adjacent clusters, each with a count of 1, and returns
// their offset or a negative errno. Search and count are separate steps: when counting had to
// place a refcount block, that block may have taken a cluster just found, so -EAGAIN starts again
// with a new search.
int64_t coroutine_fn zcow2_alloc_clusters(BlockDriverState *bs, uint64_t size)
{
    bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    int64_t offset;
    int ret;
    do {
        offset = alloc_clusters_noref(bs, size, alloc_limit);
        if (offset < 0) {
            return offset;
        }
        ret = update_refcount(bs, offset, (int64_t)size, 1, false, ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : offset;
}

// Takes the clusters from OFFSET on as long as they are free and returns how many it got. That may
// be fewer than NB_CLUSTERS, or 0 when the first is in use, so callers must use the returned
// number.
int64_t coroutine_fn zcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset,
                                             int64_t nb_clusters)
{
    BDRVZcow2State *s = state_of(bs);
    assert(nb_clusters >= 0);
    if (nb_clusters == 0) {
        return 0;
    }
    uint64_t cluster_index = offset >> s->cluster_bits;
    // No cluster ending past what an L2 entry can hold, whatever a crafted
    // entry asks to continue.
    uint64_t room = cluster_index > (alloc_limit >> s->cluster_bits)
                        ? 0
                        : ((alloc_limit + 1) >> s->cluster_bits) - cluster_index;
    int ret;
    int64_t i;
    do {
        for (i = 0; i < nb_clusters && (uint64_t)i < room; i++) {
            uint64_t refcount;
            // Read again after each -EAGAIN, because the refcount block placed meanwhile may
            // occupy one of these clusters.
            ret = zcow2_get_refcount(bs, (int64_t)(cluster_index + i), &refcount);
            if (ret < 0) {
                return ret;
            }
            if (refcount != 0) {
                break;
            }
        }
        ret = update_refcount(bs, (int64_t)offset, i << s->cluster_bits, 1, false,
                              ZCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : i;
}

// Packs pieces of data smaller than a cluster one after the other. s->free_byte_offset remembers
// where the last piece ended, 0 meaning no cluster is open. Each piece adds 1 to the count of
// every cluster it touches, so a cluster becomes free when its last piece is freed.
int64_t coroutine_fn zcow2_alloc_bytes(BlockDriverState *bs, int size)
{
    BDRVZcow2State *s = state_of(bs);
    bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC_BYTES);
    assert(size > 0 && size <= s->cluster_size);

    int64_t offset = (int64_t)s->free_byte_offset;
    if (offset) {
        uint64_t refcount;
        int ret = zcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        // The open cluster's count cannot take one more piece, so a new cluster is started
        // although bytes are left in it.
        if (refcount == s->refcount_max) {
            offset = 0;
        }
    }
    int64_t free_in_cluster = s->cluster_size - offset_into_cluster(s, offset);
    int ret;
    do {
        if (!offset || free_in_cluster < size) {
            // The result must fit the offset field for compressed data as well as the general
            // limit, hence the smaller of the two.
            int64_t new_cluster =
                alloc_clusters_noref(bs, s->cluster_size, MIN(s->cluster_offset_mask, alloc_limit));
            if (new_cluster < 0) {
                return new_cluster;
            }
            if (new_cluster == 0) {
                zcow2_signal_corruption(bs, true, -1, -1,
                                        "Preventing invalid allocation of compressed cluster at "
                                        "offset 0");
                return -EIO;
            }
            // A new cluster right behind the open one lets the piece run across the border. With
            // 64 KiB clusters, 10000 bytes at offset 60000 have 5536 left; if cluster 65536 is
            // found, 71072 are free and both clusters are counted. Any other cluster leaves the
            // rest of the old one unused.
            if (!offset || ROUND_UP(offset, s->cluster_size) != new_cluster) {
                offset = new_cluster;
                free_in_cluster = s->cluster_size;
            } else {
                free_in_cluster += s->cluster_size;
            }
        }
        assert(offset);
        ret = update_refcount(bs, offset, size, 1, false, ZCOW2_DISCARD_NEVER);
        if (ret < 0) {
            // After -EAGAIN the cluster found may have gone to a refcount block. Zero makes the
            // next round search for a fresh one instead of relying on it.
            offset = 0;
        }
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }

    // The L2 entry that points at the data goes out after its counts.
    zcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    s->free_byte_offset = offset + size;
    // At a border the next byte belongs to a cluster that this data holds no count on, so no
    // cluster stays open.
    if (!offset_into_cluster(s, s->free_byte_offset)) {
        s->free_byte_offset = 0;
    }
    return offset;
}

// Drops one reference from each cluster the range touches. Nothing is returned: a failure is
// printed, and the caller goes on as if the clusters were free. Set UNNAMED only when no table on
// disk refers to them any longer, as it lifts the wait for the L2 tables.
void coroutine_fn zcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                                      zcow2_discard_type type, bool unnamed)
{
    bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_FREE);
    UpdateWay way;
    way.unnamed = unnamed;
    int64_t reached;
    int ret = update_refcount(bs, offset, size, 1, true, type, way, &reached);
    if (ret < 0) {
        fprintf(stderr, "zcow2_free_clusters failed: %s\n", strerror(-ret));
        // A leak the consistency check repairs.
    }
}

// Drops the reference an L2 entry holds, whatever kind of entry it is. Entries without a host
// cluster need nothing.
void coroutine_fn zcow2_free_any_cluster(BlockDriverState *bs, uint64_t l2_entry,
                                         zcow2_discard_type type)
{
    BDRVZcow2State *s = state_of(bs);
    ZCow2ClusterType ctype = zcow2_get_cluster_type(bs, l2_entry);
    // With a data file the entry's offset lies in that file, which these counts do not cover. All
    // that can be done is to pass a discard on.
    if (has_data_file(bs)) {
        if (s->discard_passthrough[type] &&
            (ctype == ZCOW2_CLUSTER_NORMAL || ctype == ZCOW2_CLUSTER_ZERO_ALLOC)) {
            bdrv_co_pdiscard(s->data_file, l2_entry & L2E_OFFSET_MASK, s->cluster_size);
        }
        return;
    }
    switch (ctype) {
    case ZCOW2_CLUSTER_COMPRESSED: {
        uint64_t coffset;
        int csize;
        // The compressed range need not start or end at a cluster border. Freeing exactly these
        // bytes takes 1 from each cluster they touch, the reverse of what zcow2_alloc_bytes added.
        zcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
        zcow2_free_clusters(bs, (int64_t)coffset, csize, type);
        break;
    }
    case ZCOW2_CLUSTER_NORMAL:
    case ZCOW2_CLUSTER_ZERO_ALLOC: {
        uint64_t host = l2_entry & L2E_OFFSET_MASK;
        // An unaligned range of one cluster's length would touch two clusters and take a reference
        // from both, so nothing is freed.
        if (offset_into_cluster(s, host)) {
            zcow2_signal_corruption(bs, false, -1, -1, "Cannot free unaligned cluster %#" PRIx64,
                                    host);
        } else {
            zcow2_free_clusters(bs, (int64_t)host, s->cluster_size, type);
        }
        break;
    }
    case ZCOW2_CLUSTER_ZERO_PLAIN:
    case ZCOW2_CLUSTER_UNALLOCATED:
        break;
    }
}

void coroutine_fn zcow2_discard_cluster(BlockDriverState *bs, uint64_t offset, uint64_t length,
                                        ZCow2ClusterType ctype, zcow2_discard_type type)
{
    BDRVZcow2State *s = state_of(bs);
    // No count is changed here. Only a cluster with a host offset of its own can be discarded: a
    // compressed entry's cluster may hold other data too.
    if (!s->discard_passthrough[type] ||
        (ctype != ZCOW2_CLUSTER_NORMAL && ctype != ZCOW2_CLUSTER_ZERO_ALLOC)) {
        return;
    }
    if (has_data_file(bs)) {
        bdrv_co_pdiscard(s->data_file, (int64_t)offset, (int64_t)length);
    } else {
        queue_discard(bs, offset, length);
    }
}

namespace
{

// Adds a freed range to the queue and joins it with its neighbours, so that adjacent clusters
// freed one by one go out as a single discard. zcow2_process_discards empties the queue.
void queue_discard(BlockDriverState *bs, uint64_t offset, uint64_t length)
{
    BDRVZcow2State *s = state_of(bs);
    Zcow2DiscardRegion *d = nullptr;
    ZTAILQ_FOREACH(d, &s->discards, next)
    {
        // Two ranges touch when their common span is no longer than their lengths together. Ranges
        // 0 to 64 KiB and 64 to 128 KiB span 128 KiB, the sum of both; a gap between them would
        // make the span larger.
        uint64_t new_start = MIN(offset, d->offset);
        uint64_t new_end = MAX(offset + length, d->offset + d->bytes);
        if (new_end - new_start <= length + d->bytes) {
            // Regions never overlap: a freed cluster is freed once.
            assert(new_end - new_start == length + d->bytes);
            d->offset = new_start;
            d->bytes = new_end - new_start;
            break;
        }
    }
    // The loop variable is null when the walk ended without finding a neighbour.
    if (!d) {
        d = g_new0(Zcow2DiscardRegion, 1);
        d->bs = bs;
        d->offset = offset;
        d->bytes = length;
        ZTAILQ_INSERT_TAIL(&s->discards, d, next);
    }
    // The grown region may now touch another one: join them.
    Zcow2DiscardRegion *p, *next;
    ZTAILQ_FOREACH_SAFE(p, &s->discards, next, next)
    {
        // With regions at clusters 0 and 2 queued, freeing cluster 1 first extends one of them and
        // then makes it touch the other; without this pass they would remain two entries.
        if (p == d || p->offset > d->offset + d->bytes || d->offset > p->offset + p->bytes) {
            continue;
        }
        assert(p->offset == d->offset + d->bytes || d->offset == p->offset + p->bytes);
        ZTAILQ_REMOVE(&s->discards, p, next);
        d->offset = MIN(d->offset, p->offset);
        d->bytes += p->bytes;
        g_free(p);
    }
}

} // namespace

// Empties the queue: the regions are sent to the file when RET is not negative and are forgotten
// otherwise, because after a failed update their clusters may still be in use.
void coroutine_fn zcow2_process_discards(BlockDriverState *bs, int ret)
{
    BDRVZcow2State *s = state_of(bs);
    Zcow2DiscardRegion *d;
    while ((d = ZTAILQ_FIRST(&s->discards))) {
        // Taken off the queue before the request is made, so that the region is not in the list
        // while the discard runs and nobody can extend or free it.
        ZTAILQ_REMOVE(&s->discards, d, next);
        if (ret >= 0) {
            int r = bdrv_co_pdiscard(bs->file, (int64_t)d->offset, (int64_t)d->bytes);
            if (r < 0) {
                // Discards are advisory.
                trace_zcow2_process_discards_failed_region(d->offset, d->bytes, r);
            }
        }
        g_free(d);
    }
}

// Returns the bytes of refcount blocks and table needed to count CLUSTERS clusters plus the blocks
// and the table themselves. As these need counts too, the sizes are worked out repeatedly until
// they stop changing. REFBLOCK_COUNT may be null.
int64_t zcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count)
{
    int64_t blocks_per_table_cluster = (int64_t)(cluster_size / sizeof(uint64_t));
    int64_t refcounts_per_block = (int64_t)(cluster_size * 8) >> refcount_order;
    int64_t table = 0, blocks = 0;
    int64_t last, n = 0;
    do {
        last = n;
        // With 64 KiB clusters, 16-bit counts and 32768 clusters, the first round gives 1 block
        // and 1 table cluster. Those two no longer fit into one block, so the second round gives 2
        // blocks, and the third changes nothing: 3 clusters, or 196608 bytes.
        blocks = DIV_ROUND_UP(clusters + table + blocks, refcounts_per_block);
        table = DIV_ROUND_UP(blocks, blocks_per_table_cluster);
        n = clusters + blocks + table;
        // Once the sizes have settled, room for half the table again is added as if it were
        // further clusters to count, and the sizes are worked out once more. Clearing the flag
        // makes this happen a single time.
        if (n == last && generous_increase) {
            clusters += DIV_ROUND_UP(table, 2);
            n = 0; // one more fixed point
            generous_increase = false;
        }
    } while (n != last);
    if (refblock_count) {
        *refblock_count = (uint64_t)blocks;
    }
    return (blocks + table) * (int64_t)cluster_size;
}

// Builds a larger refcount table and the blocks it lacks in an area starting at START_OFFSET,
// where nothing may be counted yet, and switches the image to it. The missing blocks come first
// and the table directly after them, all counted by the blocks of the new table. Returns the end
// of the area or a negative errno. NEW_REFBLOCK_OFFSET, unless 0, is a block already written that
// belongs at NEW_REFBLOCK_INDEX.
int64_t coroutine_fn zcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                                         uint64_t additional_clusters, bool exact_size,
                                         int new_refblock_index, uint64_t new_refblock_offset)
{
    BDRVZcow2State *s = state_of(bs);
    assert(!offset_into_cluster(s, start_offset));

    uint64_t total;
    uint64_t clusters = (start_offset >> s->cluster_bits) + additional_clusters;
    if (clusters > (uint64_t)INT64_MAX >> s->cluster_bits) {
        return -EFBIG;
    }
    zcow2_refcount_metadata_size((int64_t)clusters, s->cluster_size, s->refcount_order, !exact_size,
                                 &total);
    if (total > 0x800000) {
        return -EFBIG;
    }
    // The first block whose range reaches into the area. Earlier blocks are taken over unchanged.
    uint64_t area_index = (start_offset >> s->cluster_bits) / s->refcount_block_size;
    uint64_t per_cluster = s->cluster_size / sizeof(uint64_t);
    // Unless the exact size is asked for, the table gets half as many entries again, so that it
    // need not be rebuilt soon: 10 blocks make 15 entries, which then fill up a whole cluster.
    uint64_t table_size = exact_size ? total : total + DIV_ROUND_UP(total, 2);
    table_size = ROUND_UP(table_size, per_cluster);
    uint64_t table_clusters = table_size / per_cluster;
    if (table_size > 0x800000) {
        return -EFBIG;
    }

    auto *new_table = static_cast<uint64_t *>(g_try_new0(uint64_t, table_size));
    if (!new_table) {
        return -ENOMEM;
    }
    if (s->refcount_table_size) {
        // Entries past the last block are not copied; the new table starts out zeroed. The limit
        // keeps the copy inside a table smaller than the old one.
        uint64_t keep = table_size > s->max_refcount_table_index
                            ? (uint64_t)s->max_refcount_table_index + 1
                            : table_size;
        memcpy(new_table, s->refcount_table, keep * sizeof(uint64_t));
    }
    if (new_refblock_offset) {
        assert((uint64_t)new_refblock_index < total);
        new_table[new_refblock_index] = new_refblock_offset;
    }

    uint64_t extra = 0;
    // Entries that already name a block need no space in the area. The table's place therefore
    // depends on how many are missing, which has to be known before any block is filled.
    for (uint64_t i = area_index; i < total; i++) {
        extra += !new_table[i];
    }
    uint64_t table_offset = start_offset + (extra << s->cluster_bits);
    uint64_t end_offset = table_offset + (table_clusters << s->cluster_bits);
    if (end_offset > alloc_limit) {
        g_free(new_table);
        return -EFBIG;
    }

    int ret = 0;
    uint64_t block_offset = start_offset;
    for (uint64_t i = area_index; i < total; i++) {
        void *block = nullptr;
        if (new_table[i]) {
            ret = zcow2_cache_get(bs, s->refcount_block_cache, reftable_block_offset(new_table[i]),
                                  &block);
            if (ret < 0) {
                goto fail;
            }
        } else {
            ret = zcow2_cache_get_empty(bs, s->refcount_block_cache, block_offset, &block);
            if (ret < 0) {
                goto fail;
            }
            memset(block, 0, s->cluster_size);
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
            new_table[i] = block_offset;
            block_offset += s->cluster_size;
        }
        uint64_t first = (i * s->refcount_block_size) << s->cluster_bits;
        if (first < end_offset) {
            uint64_t j0 = 0;
            // Only the first block can begin before the area. Its earlier entries belong to other
            // clusters and must be left alone.
            if (first < start_offset) {
                assert(i == area_index);
                j0 = (start_offset - first) >> s->cluster_bits;
                assert(j0 < (uint64_t)s->refcount_block_size);
            }
            uint64_t end =
                MIN((end_offset - first) >> s->cluster_bits, (uint64_t)s->refcount_block_size);
            for (uint64_t j = j0; j < end; j++) {
                // The area must have been unused; a count found here would mean that it overlaps
                // clusters in use.
                assert(s->get_refcount(block, j) == 0);
                s->set_refcount(block, j, 1);
            }
            zcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
        }
        zcow2_cache_put(s->refcount_block_cache, &block);
    }
    // The blocks placed must fill exactly the space set aside before the table, or the counts just
    // entered would not match the layout.
    assert(block_offset == table_offset);

    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS);
    // The order of the writes keeps the image valid after a crash: first the blocks, then the
    // table that names them, last the header that names the table. Until the header is written the
    // old structure remains in force.
    ret = zcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    for (uint64_t i = 0; i < total; i++) {
        new_table[i] = zcow2_be64(new_table[i]);
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE);
    ret = bdrv_co_pwrite_sync(bs->file, (int64_t)table_offset,
                              (int64_t)(table_size * sizeof(uint64_t)), new_table,
                              (BdrvRequestFlags)0);
    // Back to host order, since this buffer becomes the table in memory.
    for (uint64_t i = 0; i < total; i++) {
        new_table[i] = zcow2_be64(new_table[i]);
    }
    if (ret < 0) {
        goto fail;
    }

    {
        // The header switches to the new table in one write.
        uint8_t data[12];
        // Table offset and size lie next to each other in the header, so one 12-byte write changes
        // both, and no crash between two writes can pair the new offset with the old size.
        uint64_t off_be = zcow2_be64(table_offset);
        uint32_t clusters_be = zcow2_be32((uint32_t)table_clusters);
        memcpy(data, &off_be, 8);
        memcpy(data + 8, &clusters_be, 4);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE);
        ret = bdrv_co_pwrite_sync(bs->file, 48, sizeof(data), data, (BdrvRequestFlags)0);
        if (ret < 0) {
            goto fail;
        }
    }

    {
        // Saved before the fields are overwritten, because the old table's clusters are freed at
        // the end.
        uint64_t old_offset = s->refcount_table_offset;
        uint64_t old_size = s->refcount_table_size;
        g_free(s->refcount_table);
        s->refcount_table = new_table;
        s->refcount_table_size = (uint32_t)table_size;
        s->refcount_table_offset = table_offset;
        refresh_max_index(s);
        // Has to come after the switch: the new table must be installed in memory, since the
        // freeing looks up its blocks there, and the header on disk must no longer name these
        // clusters.
        zcow2_free_clusters(bs, (int64_t)old_offset, (int64_t)(old_size * sizeof(uint64_t)),
                            ZCOW2_DISCARD_OTHER);
    }
    return (int64_t)end_offset;

fail:
    g_free(new_table);
    return ret;
}

// Writes both metadata caches back, the L2 tables before the refcount blocks, without flushing the
// file itself; zcow2_flush_caches adds that. A cache that does not exist is passed over.
int coroutine_fn zcow2_write_caches(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    int ret = s->l2_table_cache ? zcow2_cache_write(bs, s->l2_table_cache) : 0;
    if (ret < 0) {
        return ret;
    }
    // With lazy refcounts the blocks stay dirty in memory.
    if (s->refcount_block_cache && !(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        ret = zcow2_cache_write(bs, s->refcount_block_cache);
    }
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow2_flush_caches(BlockDriverState *bs)
{
    int ret = zcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(bs->file->bs);
}

// Returns the index of the last cluster in use within the first SIZE bytes, searching backwards
// from the end, or a negative errno.
int64_t coroutine_fn zcow2_get_last_cluster(BlockDriverState *bs, int64_t size)
{
    BDRVZcow2State *s = state_of(bs);
    for (int64_t i = size_to_clusters(s, (uint64_t)size) - 1; i >= 0; i--) {
        uint64_t refcount;
        int ret = zcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %" PRId64 ": %s\n", i, strerror(-ret));
            return ret;
        }
        if (refcount > 0) {
            return i;
        }
    }
    // The cluster holding the header should be counted in any image, so finding no count at all is
    // treated as corruption.
    zcow2_signal_corruption(bs, true, -1, -1, "There are no references in the refcount table.");
    return -EIO;
}

// Guesses whether clusters were counted without being written, by comparing the counts with the
// space the file really occupies. Returns 1 or 0, or a negative errno. The caller must hold
// s->lock.
int coroutine_fn zcow2_detect_metadata_preallocation(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_co_mutex_assert_locked(&s->lock);
    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        return (int)file_length;
    }
    int64_t real_allocation = bdrv_co_get_allocated_file_size(bs->file->bs);
    if (real_allocation < 0) {
        return (int)real_allocation;
    }
    int64_t real_clusters = real_allocation / s->cluster_size;
    // The clusters in use must exceed the occupied ones by about a ninth, and by at least 2, so
    // that small differences do not count: 90 occupied clusters give a threshold of 100, and 9
    // give 11. The loop below stops as soon as the threshold is met.
    int64_t threshold = MAX(real_clusters * 10 / 9, real_clusters + 2);
    int64_t nb_clusters = size_to_clusters(s, (uint64_t)file_length);
    int64_t used = 0;
    for (int64_t i = 0; i < nb_clusters && used < threshold; i++) {
        uint64_t refcount;
        int ret = zcow2_get_refcount(bs, i, &refcount);
        if (ret < 0) {
            return ret;
        }
        used += refcount != 0;
    }
    return used >= threshold;
}


// ---- Dropping refcount blocks that cover nothing any more ----

int coroutine_fn zcow2_discard_refcount_block(BlockDriverState *bs, uint64_t discard_block_offs)
{
    BDRVZcow2State *s = state_of(bs);
    // The table entry that covers the block's own cluster. This need not be the entry that names
    // the block, as its count may be kept in another block.
    uint32_t reftable_index = (uint32_t)(discard_block_offs >> (s->cluster_bits +
                                                                s->refcount_block_bits));
    uint64_t refblock_offs = reftable_index < s->refcount_table_size
                                 ? reftable_block_offset(s->refcount_table[reftable_index])
                                 : 0;
    if (!refblock_offs) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Refblock at %#" PRIx64 " is not covered by the refcount "
                                "structures",
                                discard_block_offs);
        return -EIO;
    }
    assert(discard_block_offs != 0);

    void *refblock;
    int ret = zcow2_cache_get(bs, s->refcount_block_cache, refblock_offs, &refblock);
    if (ret < 0) {
        return ret;
    }
    uint64_t block_index = (discard_block_offs >> s->cluster_bits) &
                           ((UINT64_C(1) << s->refcount_block_bits) - 1);
    uint64_t refcount = s->get_refcount(refblock, block_index);
    // A refcount block is named by one table entry, so any other count means damage. The cluster
    // is then left as it is.
    if (refcount != 1) {
        zcow2_signal_corruption(bs, true, -1, -1,
                                "Invalid refcount: refblock offset %#" PRIx64
                                ", reftable index %u, block offset %#" PRIx64
                                ", refcount %#" PRIx64,
                                refblock_offs, reftable_index, discard_block_offs, refcount);
        zcow2_cache_put(s->refcount_block_cache, &refblock);
        return -EINVAL;
    }
    s->set_refcount(refblock, block_index, 0);
    zcow2_cache_entry_mark_dirty(s->refcount_block_cache, refblock);
    zcow2_cache_put(s->refcount_block_cache, &refblock);

    uint64_t cluster_index = discard_block_offs >> s->cluster_bits;
    // As in update_clusters, the next search must not start past the cluster just freed.
    if (cluster_index < s->free_cluster_index) {
        s->free_cluster_index = cluster_index;
    }
    // A cached copy must not be written back after the cluster has been given to something else.
    void *cached = zcow2_cache_is_table_offset(s->refcount_block_cache, discard_block_offs);
    if (cached) {
        zcow2_cache_discard(s->refcount_block_cache, cached);
    }
    // Whatever the passthrough settings say: the block is gone for good.
    queue_discard(bs, discard_block_offs, (uint64_t)s->cluster_size);
    return 0;
}

// Takes the refcount blocks that count nothing but possibly themselves out of the table, writes
// the table back in place and frees those blocks. The table keeps its size; only entries become 0.
int coroutine_fn zcow2_shrink_reftable(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    uint64_t *reftable_tmp = static_cast<uint64_t *>(
        g_malloc((size_t)s->refcount_table_size * sizeof(uint64_t)));
    int ret;

    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t refblock_offs = reftable_block_offset(s->refcount_table[i]);
        if (!refblock_offs) {
            reftable_tmp[i] = 0;
            continue;
        }
        void *refblock;
        ret = zcow2_cache_get(bs, s->refcount_block_cache, refblock_offs, &refblock);
        if (ret < 0) {
            g_free(reftable_tmp);
            return ret;
        }
        bool unused;
        // This block covers its own cluster and so is not all zero even when nothing else uses it.
        // Its own count is cleared for the test and restored at once, and the block is not marked
        // dirty, because its contents end up unchanged.
        if (i == refblock_offs >> (s->cluster_bits + s->refcount_block_bits)) {
            uint64_t block_index = (refblock_offs >> s->cluster_bits) &
                                   ((UINT64_C(1) << s->refcount_block_bits) - 1);
            uint64_t refcount = s->get_refcount(refblock, block_index);
            s->set_refcount(refblock, block_index, 0);
            unused = buffer_is_zero(refblock, (size_t)s->cluster_size);
            s->set_refcount(refblock, block_index, refcount);
        } else {
            unused = buffer_is_zero(refblock, (size_t)s->cluster_size);
        }
        zcow2_cache_put(s->refcount_block_cache, &refblock);
        // Holds the entries in disk order. Zero is the same in both orders, so the loop below can
        // still tell a dropped entry by its being 0.
        reftable_tmp[i] = unused ? 0 : zcow2_be64(s->refcount_table[i]);
    }

    // The table on disk must stop naming the blocks before their clusters are freed and can be
    // reused.
    ret = bdrv_co_pwrite_sync(bs->file, (int64_t)s->refcount_table_offset,
                              (int64_t)s->refcount_table_size * (int64_t)sizeof(uint64_t),
                              reftable_tmp, (BdrvRequestFlags)0);
    // The in-memory entries go even after a failed write: the blocks they
    // name must never be used again.
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        if (s->refcount_table[i] && !reftable_tmp[i]) {
            if (ret == 0) {
                // Called while the entry is still in place: a block that counts itself is looked
                // up through this very entry. After a first error no more blocks are freed, and
                // RET keeps that error.
                ret = zcow2_discard_refcount_block(bs, reftable_block_offset(
                                                           s->refcount_table[i]));
            }
            s->refcount_table[i] = 0;
        }
    }
    // The last entry that named a block may have been one of those cleared.
    refresh_max_index(s);
    if (!s->cache_discards) {
        zcow2_process_discards(bs, ret);
    }
    g_free(reftable_tmp);
    return ret;
}
