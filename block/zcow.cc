// The zcow version-1 image format: a 48-byte big-endian header, an
// optional backing file name, one L1 table held whole in memory, L2
// tables loaded into a cache of 16 or more slots, and data clusters
// stored plainly or as raw deflate streams. The image file is untrusted:
// every header field is checked before it sizes an allocation or a read,
// and every table entry before it addresses the file.
#include "util/osdep.h"
#include "block/zcow.h"
#include "block/aio_task.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "crypto/block.h"
#include "migration/vmstate-ram.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

#include <zlib.h>

namespace
{

uint32_t be32_to_cpu(uint32_t v)
{
    return __builtin_bswap32(v);
}
uint64_t be64_to_cpu(uint64_t v)
{
    return __builtin_bswap64(v);
}
uint32_t cpu_to_be32(uint32_t v)
{
    return __builtin_bswap32(v);
}
uint64_t cpu_to_be64(uint64_t v)
{
    return __builtin_bswap64(v);
}

constexpr uint32_t ZCOW_MAGIC = ('Z' << 24) | ('F' << 16) | ('I' << 8) | 0xfb;
constexpr uint32_t ZCOW_VERSION = 1;
constexpr uint32_t ZCOW_CRYPT_NONE = 0;
constexpr uint32_t ZCOW_CRYPT_AES = 1;
constexpr uint64_t ZCOW_OFLAG_COMPRESSED = 1ULL << 63;
// The L2 cache has at least 16 slots, and as many more (up to 256) as fit
// in 1 MiB of tables without outnumbering the L1 entries: random reads
// over a few hundred MiB then find their table cached.
constexpr int L2_CACHE_MIN_SLOTS = 16;
constexpr int L2_CACHE_MAX_SLOTS = 256;
constexpr size_t L2_CACHE_BYTES = 1 << 20;
constexpr size_t BACKING_NAME_MAX = 259;
constexpr uint32_t MAX_L1_SIZE = 0x0FFFFFFF;

struct __attribute__((packed)) ZCowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t mtime;
    uint64_t size;
    uint8_t cluster_bits;
    uint8_t l2_bits;
    uint16_t padding;
    uint32_t crypt_method;
    uint64_t l1_table_offset;
};
static_assert(sizeof(ZCowHeader) == 48);

struct BDRVZcowState {
    int cluster_bits;
    int cluster_size;
    int l2_bits;
    int l2_size;
    uint32_t l1_size;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;
    uint64_t *l2_cache;
    int l2_slots;
    // The slot of the last hit or load: looked at first.
    int l2_last;
    uint64_t l2_cache_offsets[L2_CACHE_MAX_SLOTS];
    uint32_t l2_cache_counts[L2_CACHE_MAX_SLOTS];
    uint8_t *cluster_cache;
    uint8_t *cluster_data;
    uint64_t cluster_cache_offset;
    uint32_t crypt_method_header;
    CoMutex lock;
    Error *migration_blocker;
};

BDRVZcowState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcowState *>(bs->opaque);
}

enum AllocMode { LOOKUP = 0, ALLOC_PLAIN = 1, ALLOC_COMPRESSED = 2 };

int zcow_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(ZCowHeader)) {
        return 0;
    }
    ZCowHeader h;
    memcpy(&h, buf, sizeof(h));
    return be32_to_cpu(h.magic) == ZCOW_MAGIC && be32_to_cpu(h.version) == ZCOW_VERSION ? 100 : 0;
}

void header_to_host(ZCowHeader *h)
{
    h->magic = be32_to_cpu(h->magic);
    h->version = be32_to_cpu(h->version);
    h->backing_file_offset = be64_to_cpu(h->backing_file_offset);
    h->backing_file_size = be32_to_cpu(h->backing_file_size);
    h->mtime = be32_to_cpu(h->mtime);
    h->size = be64_to_cpu(h->size);
    h->crypt_method = be32_to_cpu(h->crypt_method);
    h->l1_table_offset = be64_to_cpu(h->l1_table_offset);
}

void free_state(BDRVZcowState *s)
{
    g_free(s->l1_table);
    zuvo_vfree(s->l2_cache);
    g_free(s->cluster_cache);
    g_free(s->cluster_data);
    s->l1_table = nullptr;
    s->l2_cache = nullptr;
    s->cluster_cache = nullptr;
    s->cluster_data = nullptr;
}

// Header checks in their fixed order; fills the geometry of S.
int check_header(BlockDriverState *bs, const ZCowHeader &h, const char *encrypt_format,
                 int64_t file_length, Error **errp)
{
    BDRVZcowState *s = state_of(bs);
    if (h.magic != ZCOW_MAGIC) {
        error_setg(errp, "Image not in zcow format");
        return -EINVAL;
    }
    if (h.version != ZCOW_VERSION) {
        error_setg(errp, "zcow (v%d) does not support zcow version %u", ZCOW_VERSION, h.version);
        if (h.version == 2 || h.version == 3) {
            error_append_hint(errp, "Try the 'zcow2' driver instead.\n");
        }
        return -ENOTSUP;
    }
    if (h.size <= 1) {
        error_setg(errp, "Image size is too small (must be at least 2 bytes)");
        return -EINVAL;
    }
    if (h.cluster_bits < 9 || h.cluster_bits > 16) {
        error_setg(errp, "Cluster size must be between 512 and 64k");
        return -EINVAL;
    }
    if (h.l2_bits < 9 - 3 || h.l2_bits > 16 - 3) {
        error_setg(errp, "L2 table size must be between 512 and 64k");
        return -EINVAL;
    }
    s->crypt_method_header = h.crypt_method;
    if (h.crypt_method == ZCOW_CRYPT_AES) {
        error_setg(errp, "Use of AES-CBC encrypted zcow images is no longer supported in system "
                         "emulators");
        error_append_hint(errp, "Copy the disk into a new unencrypted zcow image or a raw image "
                                "with the LUKS format instead, for example with 'dd' in a guest "
                                "that sees both disks.\n");
        return -ENOSYS;
    }
    if (h.crypt_method != ZCOW_CRYPT_NONE) {
        error_setg(errp, "invalid encryption method in zcow header");
        return -EINVAL;
    }
    if (encrypt_format) {
        error_setg(errp, "No encryption in image header, but options specified format '%s'",
                   encrypt_format);
        return -EINVAL;
    }

    s->cluster_bits = h.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->l2_bits = h.l2_bits;
    s->l2_size = 1 << s->l2_bits;
    bs->total_sectors = (int64_t)(h.size / 512);
    s->cluster_offset_mask = (1ULL << (63 - s->cluster_bits)) - 1;

    int shift = s->cluster_bits + s->l2_bits;
    uint64_t span = 1ULL << shift;
    if (h.size > UINT64_MAX - span || (h.size + span - 1) >> shift > MAX_L1_SIZE) {
        error_setg(errp, "Image too large");
        return -EINVAL;
    }
    s->l1_size = (uint32_t)((h.size + span - 1) >> shift);
    s->l1_table_offset = h.l1_table_offset;
    // Every image this format writes holds its whole L1 table; one that
    // does not cannot size the table's allocation.
    uint64_t l1_bytes = (uint64_t)s->l1_size * 8;
    if (h.l1_table_offset > (uint64_t)file_length ||
        l1_bytes > (uint64_t)file_length - h.l1_table_offset) {
        error_setg(errp, "L1 table is beyond the end of the image file");
        return -EINVAL;
    }
    return 0;
}

int zcow_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVZcowState *s = state_of(bs);
    ZDict *encryptopts = nullptr;
    ZCowHeader h;
    int ret;

    zdict_extract_subzdict(options, &encryptopts, "encrypt.");
    const char *encrypt_format = zdict_get_try_str(encryptopts, "format");

    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        goto fail_unlocked;
    }

    bdrv_graph_rdlock_main_loop();
    {
        ret = bdrv_pread(bs->file, 0, sizeof(h), &h, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read zcow header");
            goto fail;
        }
        header_to_host(&h);
        int64_t file_length = bdrv_getlength(bs->file->bs);
        if (file_length < 0) {
            ret = (int)file_length;
            error_setg_errno(errp, -ret, "Could not get the size of the image file");
            goto fail;
        }
        ret = check_header(bs, h, encrypt_format, file_length, errp);
        if (ret < 0) {
            goto fail;
        }

        s->l1_table = g_try_new(uint64_t, s->l1_size ? s->l1_size : 1);
        if (!s->l1_table) {
            error_setg(errp, "Could not allocate memory for L1 table");
            ret = -ENOMEM;
            goto fail;
        }
        ret = bdrv_pread(bs->file, (int64_t)s->l1_table_offset, (int64_t)s->l1_size * 8,
                         s->l1_table, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read L1 table");
            goto fail;
        }
        for (uint32_t i = 0; i < s->l1_size; i++) {
            s->l1_table[i] = be64_to_cpu(s->l1_table[i]);
        }

        s->l2_slots =
            (int)MIN(L2_CACHE_BYTES / ((size_t)s->l2_size * 8), (size_t)L2_CACHE_MAX_SLOTS);
        s->l2_slots =
            MAX(MIN(s->l2_slots, (int)MIN(s->l1_size, (uint32_t)INT_MAX)), L2_CACHE_MIN_SLOTS);
        s->l2_last = 0;
        s->l2_cache = static_cast<uint64_t *>(
            zuvo_try_blockalign(bs->file->bs, (size_t)s->l2_size * s->l2_slots * 8));
        if (!s->l2_cache) {
            error_setg(errp, "Could not allocate L2 table cache");
            ret = -ENOMEM;
            goto fail;
        }
        s->cluster_cache = static_cast<uint8_t *>(g_malloc(s->cluster_size));
        s->cluster_data = static_cast<uint8_t *>(g_malloc(s->cluster_size));
        s->cluster_cache_offset = UINT64_MAX;
        memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
        memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));

        if (h.backing_file_offset) {
            uint32_t len = h.backing_file_size;
            if (len > BACKING_NAME_MAX) {
                error_setg(errp, "Backing file name too long");
                ret = -EINVAL;
                goto fail;
            }
            if (h.backing_file_offset > (uint64_t)INT64_MAX - len) {
                error_setg(errp, "Invalid backing file offset");
                ret = -EINVAL;
                goto fail;
            }
            char name[BACKING_NAME_MAX + 1];
            ret = bdrv_pread(bs->file, (int64_t)h.backing_file_offset, len, name, 0);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not read backing file name");
                goto fail;
            }
            name[len] = '\0';
            pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), name);
            pstrcpy(bs->backing_file, sizeof(bs->backing_file), name);
        }
    }
    bdrv_graph_rdunlock_main_loop();

    error_setg(&s->migration_blocker,
               "The zcow format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        goto fail_unlocked;
    }
    zobject_unref(encryptopts);
    zuvo_co_mutex_init(&s->lock);
    (void)flags;
    return 0;

fail:
    bdrv_graph_rdunlock_main_loop();
fail_unlocked:
    free_state(s);
    zobject_unref(encryptopts);
    return ret;
}

void zcow_close(BlockDriverState *bs)
{
    BDRVZcowState *s = state_of(bs);
    free_state(s);
    migrate_del_blocker(&s->migration_blocker);
}

int zcow_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void zcow_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

// Inflates the compressed cluster of ENTRY into the cluster cache: 0, or
// -1 when the data does not inflate to exactly one cluster.
int coroutine_fn decompress_cluster(BlockDriverState *bs, uint64_t entry)
{
    BDRVZcowState *s = state_of(bs);
    uint64_t coffset = entry & s->cluster_offset_mask;
    if (s->cluster_cache_offset == coffset) {
        return 0;
    }
    int csize = (int)((entry >> (63 - s->cluster_bits)) & (uint64_t)(s->cluster_size - 1));
    if (coffset > (uint64_t)INT64_MAX - (uint64_t)csize) {
        return -1;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_COMPRESSED);
    if (bdrv_co_pread(bs->file, (int64_t)coffset, csize, s->cluster_data, 0) < 0) {
        return -1;
    }
    z_stream strm = {};
    strm.next_in = s->cluster_data;
    strm.avail_in = (uInt)csize;
    strm.next_out = s->cluster_cache;
    strm.avail_out = (uInt)s->cluster_size;
    if (inflateInit2(&strm, -12) != Z_OK) {
        return -1;
    }
    int ret = inflate(&strm, Z_FINISH);
    size_t out_len = strm.next_out - s->cluster_cache;
    inflateEnd(&strm);
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != (size_t)s->cluster_size) {
        return -1;
    }
    s->cluster_cache_offset = coffset;
    return 0;
}

// Counts N lookups that found their table in cache slot SLOT, one at a
// time as to where the counts are halved: when one reaches UINT32_MAX,
// every slot's count is halved.
void count_hits(BDRVZcowState *s, int slot, uint64_t n)
{
    while (n > 0) {
        uint64_t step = MIN(n, (uint64_t)(UINT32_MAX - s->l2_cache_counts[slot]));
        s->l2_cache_counts[slot] += (uint32_t)step;
        n -= step;
        if (s->l2_cache_counts[slot] == UINT32_MAX) {
            for (int j = 0; j < s->l2_slots; j++) {
                s->l2_cache_counts[j] >>= 1;
            }
        }
    }
}

// The cache slot holding the L2 table at L2_OFFSET, loaded (or, for a
// NEW_TABLE, zeroed) on a miss: the slot's entries, or null with *RET.
uint64_t *coroutine_fn l2_table(BlockDriverState *bs, uint64_t l2_offset, bool new_table, int *ret)
{
    BDRVZcowState *s = state_of(bs);
    // A table is in one slot at most: the last one used is as good a start
    // as slot 0.
    int hit = s->l2_cache_offsets[s->l2_last] == l2_offset ? s->l2_last : -1;
    for (int i = 0; hit < 0 && i < s->l2_slots; i++) {
        if (s->l2_cache_offsets[i] == l2_offset) {
            hit = i;
        }
    }
    if (hit >= 0) {
        count_hits(s, hit, 1);
        s->l2_last = hit;
        return s->l2_cache + ((size_t)hit << s->l2_bits);
    }
    int victim = 0;
    for (int i = 1; i < s->l2_slots; i++) {
        if (s->l2_cache_counts[i] < s->l2_cache_counts[victim]) {
            victim = i;
        }
    }
    uint64_t *table = s->l2_cache + ((size_t)victim << s->l2_bits);
    size_t bytes = (size_t)s->l2_size * 8;
    // The slot is empty until the table is in it.
    s->l2_cache_offsets[victim] = 0;
    s->l2_cache_counts[victim] = 0;
    if (new_table) {
        memset(table, 0, bytes);
    } else {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_LOAD);
        if (l2_offset > (uint64_t)INT64_MAX - bytes) {
            *ret = -EIO;
            return nullptr;
        }
        *ret = bdrv_co_pread(bs->file, (int64_t)l2_offset, (int64_t)bytes, table, 0);
        if (*ret < 0) {
            return nullptr;
        }
    }
    s->l2_cache_offsets[victim] = l2_offset;
    s->l2_cache_counts[victim] = 1;
    s->l2_last = victim;
    return table;
}

// The end of the image file rounded up to a cluster: where new clusters
// and tables go.
int64_t coroutine_fn next_cluster(BlockDriverState *bs)
{
    BDRVZcowState *s = state_of(bs);
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    if (len > INT64_MAX - s->cluster_size) {
        return -E2BIG;
    }
    return ROUND_UP(len, (int64_t)s->cluster_size);
}

// Fills the part of a new cluster at guest OFFSET (cluster aligned) that
// the write [N_START, N_END) does not cover from the backing image, and
// writes the whole cluster at HOST.
int coroutine_fn copy_from_backing(BlockDriverState *bs, uint64_t offset, int64_t host)
{
    BDRVZcowState *s = state_of(bs);
    int64_t backing_len = bdrv_co_getlength(bs->backing->bs);
    if (backing_len < 0) {
        return (int)backing_len;
    }
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign0(bs->file->bs, s->cluster_size));
    if (!buf) {
        return -ENOMEM;
    }
    int ret = 0;
    if ((int64_t)offset < backing_len) {
        int64_t n = MIN((int64_t)s->cluster_size, backing_len - (int64_t)offset);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_COW_READ);
        ret = bdrv_co_pread(bs->backing, (int64_t)offset, n, buf, 0);
    }
    if (ret >= 0) {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
        ret = bdrv_co_pwrite(bs->file, host, s->cluster_size, buf, 0);
    }
    zuvo_vfree(buf);
    return ret < 0 ? ret : 0;
}

// Writes N table entries from ENTRIES to the file at OFFSET and flushes
// them: every metadata write of an allocation is durable before the
// request that made it completes.
int coroutine_fn write_entries(BlockDriverState *bs, uint64_t offset, const void *entries,
                               int64_t n)
{
    int ret = bdrv_co_pwrite_sync(bs->file, (int64_t)offset, n * 8, entries, 0);
    return ret < 0 ? ret : 0;
}

// Looks up, and in the allocating modes allocates, the cluster of guest
// OFFSET; N_START and N_END are the bytes of the cluster about to be
// written. 1 with *RESULT = the L2 entry, 0 when unallocated, or a
// negative errno. Runs under the lock.
// The L2 table covering guest OFFSET, made (zeroed on the disk, then named
// by its L1 entry) when ALLOCATE and it has none: 1 with *L2_OFFSET and
// *TABLE, 0 when there is none and nothing was to be made, or a negative
// errno.
int coroutine_fn find_table(BlockDriverState *bs, uint64_t offset, bool allocate,
                            uint64_t *l2_offset_out, uint64_t **table_out)
{
    BDRVZcowState *s = state_of(bs);
    uint64_t l1_index = offset >> (s->l2_bits + s->cluster_bits);
    if (l1_index >= s->l1_size) {
        return -EIO;
    }
    uint64_t l2_offset = s->l1_table[l1_index];
    bool new_table = false;
    int ret = 0;
    if (!l2_offset) {
        if (!allocate) {
            return 0;
        }
        // The zeroed table reaches the disk before the entry naming it.
        int64_t at = next_cluster(bs);
        if (at < 0) {
            return (int)at;
        }
        size_t bytes = (size_t)s->l2_size * 8;
        uint64_t *zero = static_cast<uint64_t *>(zuvo_try_blockalign0(bs->file->bs, bytes));
        if (!zero) {
            return -ENOMEM;
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_ALLOC_WRITE);
        ret = bdrv_co_pwrite_sync(bs->file, at, (int64_t)bytes, zero, 0);
        zuvo_vfree(zero);
        if (ret < 0) {
            return ret;
        }
        uint64_t be = cpu_to_be64((uint64_t)at);
        bdrv_co_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
        ret = write_entries(bs, s->l1_table_offset + l1_index * 8, &be, 1);
        if (ret < 0) {
            return ret;
        }
        l2_offset = (uint64_t)at;
        s->l1_table[l1_index] = l2_offset;
        new_table = true;
    }
    uint64_t *table = l2_table(bs, l2_offset, new_table, &ret);
    if (!table) {
        return ret;
    }
    *l2_offset_out = l2_offset;
    *table_out = table;
    return 1;
}

int coroutine_fn get_cluster_offset(BlockDriverState *bs, uint64_t offset, AllocMode mode,
                                    int compressed_size, int n_start, int n_end, uint64_t *result)
{
    BDRVZcowState *s = state_of(bs);
    *result = 0;
    uint64_t l2_offset = 0;
    uint64_t *table = nullptr;
    int ret = find_table(bs, offset, mode != LOOKUP, &l2_offset, &table);
    if (ret <= 0) {
        return ret;
    }
    int l2_index = (int)((offset >> s->cluster_bits) & (uint64_t)(s->l2_size - 1));
    uint64_t entry = be64_to_cpu(table[l2_index]);
    if (entry && (!(entry & ZCOW_OFLAG_COMPRESSED) || mode != ALLOC_PLAIN)) {
        *result = entry;
        return 1;
    }
    if (!entry && mode == LOOKUP) {
        return 0;
    }

    bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    assert(IS_ALIGNED(n_start | n_end, BDRV_SECTOR_SIZE));
    uint64_t cluster_start = offset & ~(uint64_t)(s->cluster_size - 1);
    if ((entry & ZCOW_OFLAG_COMPRESSED) && n_end - n_start < s->cluster_size) {
        // Only part of a compressed cluster is rewritten: move the whole
        // inflated cluster to a plain one first.
        if (decompress_cluster(bs, entry) < 0) {
            return -EIO;
        }
        int64_t at = next_cluster(bs);
        if (at < 0) {
            return (int)at;
        }
        bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = bdrv_co_pwrite(bs->file, at, s->cluster_size, s->cluster_cache, 0);
        if (ret < 0) {
            return ret;
        }
        entry = (uint64_t)at;
    } else if (mode == ALLOC_PLAIN) {
        int64_t at = next_cluster(bs);
        if (at < 0) {
            return (int)at;
        }
        if (at > INT64_MAX - s->cluster_size) {
            return -E2BIG;
        }
        if (bs->backing && (n_start > 0 || n_end < s->cluster_size)) {
            // What the write leaves of the cluster comes from the backing
            // image, so the guest keeps seeing it.
            ret = copy_from_backing(bs, cluster_start, at);
        } else {
            ret = bdrv_co_truncate(bs->file, at + s->cluster_size, false, PREALLOC_MODE_OFF,
                                   (BdrvRequestFlags)0, nullptr);
        }
        if (ret < 0) {
            return ret;
        }
        entry = (uint64_t)at;
    } else {
        int64_t len = bdrv_co_getlength(bs->file->bs);
        if (len < 0) {
            return (int)len;
        }
        if ((uint64_t)len > s->cluster_offset_mask || len > INT64_MAX - compressed_size) {
            return -E2BIG;
        }
        entry = (uint64_t)len | ((uint64_t)compressed_size << (63 - s->cluster_bits)) |
                ZCOW_OFLAG_COMPRESSED;
    }

    const uint64_t old_entry = table[l2_index];
    table[l2_index] = cpu_to_be64(entry);
    bdrv_co_debug_event(bs->file->bs,
                        mode == ALLOC_COMPRESSED ? BLKDBG_L2_UPDATE_COMPRESSED : BLKDBG_L2_UPDATE);
    ret = write_entries(bs, l2_offset + (uint64_t)l2_index * 8, &table[l2_index], 1);
    if (ret < 0) {
        // The cached table stays what the file holds: a later write must
        // not land in a cluster the file does not name.
        table[l2_index] = old_entry;
        return ret;
    }
    *result = entry;
    return 1;
}

// A plain entry addressing N bytes at offset IN_CLUSTER: the file offset,
// or -EIO for an entry no image of this format holds.
int64_t plain_host_offset(uint64_t entry, int in_cluster, int64_t n)
{
    if (entry & 511 || entry > (uint64_t)(INT64_MAX - in_cluster - n)) {
        return -EIO;
    }
    return (int64_t)entry + in_cluster;
}

int coroutine_fn zcow_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file)
{
    BDRVZcowState *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    uint64_t entry;
    int ret = get_cluster_offset(bs, (uint64_t)offset, LOOKUP, 0, 0, 0, &entry);
    zuvo_co_mutex_unlock(&s->lock);
    if (ret < 0) {
        return ret;
    }
    int in_cluster = (int)(offset & (s->cluster_size - 1));
    *pnum = MIN(bytes, (int64_t)(s->cluster_size - in_cluster));
    if (!entry) {
        return 0;
    }
    if (entry & ZCOW_OFLAG_COMPRESSED) {
        return BDRV_STATUS_DATA | BDRV_STATUS_COMPRESSED;
    }
    int64_t host = plain_host_offset(entry, in_cluster, *pnum);
    if (host < 0) {
        return (int)host;
    }
    *map = host;
    *file = bs->file->bs;
    return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
}

// The bytes, from guest OFFSET + DONE up to OFFSET + BYTES, of the plain
// clusters that follow the one of OFFSET in its L2 table (the table of the
// last lookup, which found it) at the host offsets after HOST + DONE: what
// the lookups of those clusters would find, with their count. OFFSET +
// DONE is a cluster boundary. Runs under the lock.
int64_t plain_run_in_table(BDRVZcowState *s, uint64_t offset, int64_t host, int64_t done,
                           int64_t bytes)
{
    const uint64_t *table = s->l2_cache + ((size_t)s->l2_last << s->l2_bits);
    uint64_t at = offset + (uint64_t)done;
    int index = (int)((at >> s->cluster_bits) & (uint64_t)(s->l2_size - 1));
    if (index == 0) {
        return 0; // the next cluster is in the next table
    }
    int64_t n = 0;
    int found = 0;
    while (done + n < bytes && index + found < s->l2_size) {
        uint64_t next = be64_to_cpu(table[index + found]);
        int64_t m = MIN(bytes - done - n, (int64_t)s->cluster_size);
        int64_t next_host =
            next && !(next & ZCOW_OFLAG_COMPRESSED) ? plain_host_offset(next, 0, m) : -EIO;
        if (next_host < 0 || (uint64_t)next_host != (uint64_t)host + (uint64_t)(done + n)) {
            break;
        }
        n += m;
        found++;
    }
    count_hits(s, s->l2_last, (uint64_t)found);
    return n;
}

// The request's buffer: the single element's own, or a bounce buffer.
uint8_t *request_buffer(BlockDriverState *bs, ZUVOIOVector *qiov, bool fill)
{
    if (qiov->niov == 1) {
        return static_cast<uint8_t *>(qiov->iov[0].iov_base);
    }
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs, qiov->size));
    if (buf && fill) {
        zuvo_iovec_to_buf(qiov, 0, buf, qiov->size);
    }
    return buf;
}

int coroutine_fn zcow_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVZcowState *s = state_of(bs);
    uint8_t *buf = request_buffer(bs, qiov, false);
    if (!buf) {
        return -ENOMEM;
    }
    uint8_t *p = buf;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (bytes > 0) {
        uint64_t entry;
        ret = get_cluster_offset(bs, (uint64_t)offset, LOOKUP, 0, 0, 0, &entry);
        if (ret < 0) {
            break;
        }
        int in_cluster = (int)(offset & (s->cluster_size - 1));
        int64_t n = MIN(bytes, (int64_t)(s->cluster_size - in_cluster));
        if (!entry) {
            if (bs->backing) {
                zuvo_co_mutex_unlock(&s->lock);
                bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                ret = bdrv_co_pread(bs->backing, offset, n, p, 0);
                zuvo_co_mutex_lock(&s->lock);
                if (ret < 0) {
                    break;
                }
            } else {
                memset(p, 0, n);
            }
        } else if (entry & ZCOW_OFLAG_COMPRESSED) {
            if (decompress_cluster(bs, entry) < 0) {
                ret = -EIO;
                break;
            }
            memcpy(p, s->cluster_cache + in_cluster, n);
        } else {
            int64_t host = plain_host_offset(entry, in_cluster, n);
            if (host < 0) {
                ret = (int)host;
                break;
            }
            // The plain clusters that follow at the next host offsets are
            // read with this one: one request instead of one a cluster.
            // Those in the table just looked up are taken from it at once,
            // each counted as the lookup it stands for.
            n += plain_run_in_table(s, (uint64_t)offset, host, n, bytes);
            while (n < bytes) {
                uint64_t next;
                if (get_cluster_offset(bs, (uint64_t)(offset + n), LOOKUP, 0, 0, 0, &next) < 0 ||
                    !next || (next & ZCOW_OFLAG_COMPRESSED)) {
                    break;
                }
                int64_t m = MIN(bytes - n, (int64_t)s->cluster_size);
                if (plain_host_offset(next, 0, m) != host + n) {
                    break;
                }
                n += m;
            }
            zuvo_co_mutex_unlock(&s->lock);
            bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
            ret = bdrv_co_pread(bs->file, host, n, p, 0);
            zuvo_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
        }
        bytes -= n;
        offset += n;
        p += n;
        ret = 0;
    }
    zuvo_co_mutex_unlock(&s->lock);
    if (qiov->niov > 1) {
        if (ret >= 0) {
            zuvo_iovec_from_buf(qiov, 0, buf, qiov->size);
        }
        zuvo_vfree(buf);
    }
    return ret;
}

// A data write that runs beside the table update of its clusters.
struct DataWrite {
    AioTask task;
    BlockDriverState *bs;
    int64_t host;
    int64_t bytes;
    const uint8_t *buf;
};

int coroutine_fn data_write_task(AioTask *task)
{
    DataWrite *w = reinterpret_cast<DataWrite *>(task);
    bdrv_co_debug_event(w->bs->file->bs, BLKDBG_WRITE_AIO);
    int ret = bdrv_co_pwrite(w->bs->file, w->host, w->bytes, w->buf, 0);
    return ret < 0 ? ret : 0;
}

// Allocates, for a write of BYTES from BUF at guest OFFSET, the run of
// unallocated clusters that follow one another in one L2 table and need
// nothing from a backing image, at consecutive offsets at the end of the
// file: one extension of the file, then their entries in one write with
// a flush, so that a write of many small clusters costs one flush and not
// one each. The data write of the run (to *HOST) is mostly started in
// *POOL before the entries are written (the data is not flushed here, so
// the disk may take it before or after the entries either way, as when it
// followed them), and the caller waits for it
// without the lock; with no pool the caller writes the data. The bytes of
// the write the run covers, 0 when the first cluster is not such a one
// (the caller takes it alone), or a negative errno (the pool, if any,
// already waited for). Runs under the lock.
int64_t coroutine_fn allocate_run(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  const uint8_t *buf, int64_t *host, AioTaskPool **pool)
{
    BDRVZcowState *s = state_of(bs);
    int in_cluster = (int)(offset & (s->cluster_size - 1));
    uint64_t l2_offset = 0;
    uint64_t *table = nullptr;
    int ret = find_table(bs, (uint64_t)offset, true, &l2_offset, &table);
    if (ret <= 0) {
        return ret;
    }
    int l2_index = (int)(((uint64_t)offset >> s->cluster_bits) & (uint64_t)(s->l2_size - 1));
    int64_t end = offset + bytes;
    int64_t cluster = offset - in_cluster;
    int count = 0;
    while (l2_index + count < s->l2_size && cluster < end && !table[l2_index + count]) {
        // A cluster the write leaves partly unwritten keeps the backing
        // image's bytes there: it takes the copying path alone.
        bool whole = cluster >= offset && cluster + s->cluster_size <= end;
        if (bs->backing && !whole) {
            break;
        }
        count++;
        cluster += s->cluster_size;
    }
    if (!count) {
        return 0;
    }
    int64_t at = next_cluster(bs);
    if (at < 0) {
        return at;
    }
    int64_t run_bytes = (int64_t)count << s->cluster_bits;
    if (at > INT64_MAX - run_bytes) {
        return -E2BIG;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_CLUSTER_ALLOC);
    ret = bdrv_co_truncate(bs->file, at + run_bytes, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                           nullptr);
    if (ret < 0) {
        return ret;
    }
    int64_t n = MIN(bytes, run_bytes - in_cluster);
    *host = at + in_cluster;
    const uint64_t entries_at = l2_offset + (uint64_t)l2_index * 8;
    // A table that an image places over the new clusters is written after
    // the data, as the entries would be without the overlap.
    if (entries_at + (uint64_t)count * 8 <= (uint64_t)*host ||
        entries_at >= (uint64_t)(*host + n)) {
        DataWrite *w = g_new0(DataWrite, 1);
        w->task.func = data_write_task;
        w->bs = bs;
        w->host = *host;
        w->bytes = n;
        w->buf = buf;
        *pool = aio_task_pool_new(1);
        aio_task_pool_start_task(*pool, &w->task);
    }
    for (int i = 0; i < count; i++) {
        table[l2_index + i] = cpu_to_be64((uint64_t)at + ((uint64_t)i << s->cluster_bits));
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_L2_UPDATE);
    ret = write_entries(bs, entries_at, &table[l2_index], count);
    if (ret < 0) {
        // The cached table stays what the file holds.
        memset(&table[l2_index], 0, (size_t)count * 8);
        if (*pool) {
            aio_task_pool_wait_all(*pool);
            aio_task_pool_free(*pool);
            *pool = nullptr;
        }
        return ret;
    }
    return n;
}

int coroutine_fn zcow_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVZcowState *s = state_of(bs);
    s->cluster_cache_offset = UINT64_MAX;
    uint8_t *buf = request_buffer(bs, qiov, true);
    if (!buf) {
        return -ENOMEM;
    }
    const uint8_t *p = buf;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (bytes > 0) {
        int in_cluster = (int)(offset & (s->cluster_size - 1));
        int64_t n = MIN(bytes, (int64_t)(s->cluster_size - in_cluster));
        uint64_t entry;
        ret = get_cluster_offset(bs, (uint64_t)offset, LOOKUP, 0, 0, 0, &entry);
        if (ret < 0) {
            break;
        }
        AioTaskPool *pool = nullptr;
        int64_t host = -EIO;
        int64_t run = ret ? 0 : allocate_run(bs, offset, bytes, p, &host, &pool);
        if (run < 0) {
            ret = (int)run;
            break;
        }
        if (pool) {
            // The run's data write is under way.
            zuvo_co_mutex_unlock(&s->lock);
            aio_task_pool_wait_all(pool);
            ret = aio_task_pool_status(pool);
            aio_task_pool_free(pool);
            zuvo_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
            n = run;
        } else {
            if (run > 0) {
                n = run;
            } else {
                ret = get_cluster_offset(bs, (uint64_t)offset, ALLOC_PLAIN, 0, in_cluster,
                                         in_cluster + (int)n, &entry);
                if (ret < 0) {
                    break;
                }
                host = entry ? plain_host_offset(entry, in_cluster, n) : -EIO;
            }
            if (host < 0) {
                ret = (int)host;
                break;
            }
            zuvo_co_mutex_unlock(&s->lock);
            bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
            ret = bdrv_co_pwrite(bs->file, host, n, p, 0);
            zuvo_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
        }
        bytes -= n;
        offset += n;
        p += n;
        ret = 0;
    }
    zuvo_co_mutex_unlock(&s->lock);
    if (qiov->niov > 1) {
        zuvo_vfree(buf);
    }
    return ret;
}

int coroutine_fn zcow_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            ZUVOIOVector *qiov)
{
    BDRVZcowState *s = state_of(bs);
    if (bytes != s->cluster_size) {
        if (bytes > s->cluster_size || offset + bytes != bs->total_sectors * BDRV_SECTOR_SIZE) {
            return -EINVAL;
        }
    }
    g_autofree uint8_t *in = static_cast<uint8_t *>(g_malloc0(s->cluster_size));
    zuvo_iovec_to_buf(qiov, 0, in, (size_t)bytes);
    g_autofree uint8_t *out = static_cast<uint8_t *>(g_malloc(s->cluster_size));

    z_stream strm = {};
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return -EINVAL;
    }
    strm.next_in = in;
    strm.avail_in = (uInt)s->cluster_size;
    strm.next_out = out;
    strm.avail_out = (uInt)s->cluster_size;
    int zret = deflate(&strm, Z_FINISH);
    size_t out_len = strm.next_out - out;
    deflateEnd(&strm);
    if (zret != Z_OK && zret != Z_STREAM_END) {
        return -EINVAL;
    }

    zuvo_co_mutex_lock(&s->lock);
    // A cluster that already has an entry keeps its form: it is rewritten
    // in place through the plain path.
    uint64_t entry;
    int ret = get_cluster_offset(bs, (uint64_t)offset, LOOKUP, 0, 0, 0, &entry);
    if (ret < 0) {
        zuvo_co_mutex_unlock(&s->lock);
        return ret;
    }
    if (entry || zret != Z_STREAM_END || out_len >= (size_t)s->cluster_size) {
        zuvo_co_mutex_unlock(&s->lock);
        ZUVOIOVector plain;
        zuvo_iovec_init_buf(&plain, in, s->cluster_size);
        return zcow_co_pwritev(bs, offset, s->cluster_size, &plain, (BdrvRequestFlags)0);
    }
    ret = get_cluster_offset(bs, (uint64_t)offset, ALLOC_COMPRESSED, (int)out_len, 0, 0, &entry);
    if (ret >= 0 && !entry) {
        ret = -EIO;
    }
    if (ret >= 0) {
        // Written before the lock is dropped: the space at the end of the
        // file is this cluster's until the data is there.
        bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_COMPRESSED);
        ret = bdrv_co_pwrite(bs->file, (int64_t)(entry & s->cluster_offset_mask), (int64_t)out_len,
                             out, 0);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = state_of(bs)->cluster_size;
    return 0;
}

int zcow_make_empty(BlockDriverState *bs)
{
    BDRVZcowState *s = state_of(bs);
    size_t bytes = (size_t)s->l1_size * 8;
    memset(s->l1_table, 0, bytes);
    if (bdrv_pwrite_sync(bs->file, (int64_t)s->l1_table_offset, (int64_t)bytes, s->l1_table, 0) <
        0) {
        return -EPERM;
    }
    int ret = bdrv_truncate(bs->file, (int64_t)(s->l1_table_offset + bytes), false,
                            PREALLOC_MODE_OFF, (BdrvRequestFlags)0, nullptr);
    if (ret < 0) {
        return ret;
    }
    memset(s->l2_cache, 0, (size_t)s->l2_size * s->l2_slots * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_counts, 0, sizeof(s->l2_cache_counts));
    s->cluster_cache_offset = UINT64_MAX;
    return 0;
}

const char *const zcow_strong_runtime_opts[] = {"encrypt.key-secret", nullptr};

BlockDriver zcow_driver()
{
    BlockDriver drv;
    drv.format_name = "zcow";
    drv.instance_size = sizeof(BDRVZcowState);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.create_opts = &zcow_create_opts;
    drv.strong_runtime_opts = zcow_strong_runtime_opts;
    drv.bdrv_probe = zcow_probe;
    drv.bdrv_open = zcow_open;
    drv.bdrv_close = zcow_close;
    drv.bdrv_co_create = zcow_co_create;
    drv.bdrv_co_create_opts = zcow_co_create_opts;
    drv.bdrv_make_empty = zcow_make_empty;
    drv.bdrv_reopen_prepare = zcow_reopen_prepare;
    drv.bdrv_refresh_limits = zcow_refresh_limits;
    drv.bdrv_has_zero_init = [](BlockDriverState *bs) -> bool { return bdrv_has_zero_init_1(bs); };
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_preadv = zcow_co_preadv;
    drv.bdrv_co_pwritev = zcow_co_pwritev;
    drv.bdrv_co_pwritev_compressed = zcow_co_pwritev_compressed;
    drv.bdrv_co_block_status = zcow_co_block_status;
    drv.bdrv_co_get_info = zcow_co_get_info;
    return drv;
}

const ZDictRenames flat_renames[] = {
    {"backing_file", "backing-file"},
    {"encryption", "encrypt.format"},
    {nullptr, nullptr},
};

} // namespace

BlockDriver bdrv_zcow = zcow_driver();

ZuvoOptsList zcow_create_opts = {
    .name = "zcow-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(zcow_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "backing_file", .type = ZUVO_OPT_STRING, .help = "File name of a base image"},
            {.name = "backing_fmt", .type = ZUVO_OPT_STRING, .help = "Format of the backing image"},
            {.name = "encryption",
             .type = ZUVO_OPT_BOOL,
             .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                     "encrypt.format=aes)"},
            {.name = "encrypt.format",
             .type = ZUVO_OPT_STRING,
             .help = "Encrypt the image, format choices: 'aes'"},
            {.name = "encrypt.key-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of the secret that provides the AES encryption key"},
            {},
        },
};

int coroutine_fn zcow_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_ZCOW);
    BlockdevCreateOptionsZcow *z = &opts->u.zcow;
    if (z->size == 0) {
        error_setg(errp, "Image size is too small, cannot be zero length");
        return -EINVAL;
    }
    if (z->encrypt && z->encrypt->format != ZCRYPTO_BLOCK_FORMAT_ZCOW) {
        error_setg(errp, "Unsupported encryption format");
        return -EINVAL;
    }
    int ret = 0;
    BlockBackend *blk = bdrv_co_create_backend(z->file, &ret, errp);
    if (!blk) {
        return ret;
    }

    ZCowHeader h = {};
    h.magic = cpu_to_be32(ZCOW_MAGIC);
    h.version = cpu_to_be32(ZCOW_VERSION);
    h.size = cpu_to_be64(z->size);
    size_t name_len = 0;
    if (z->backing_file) {
        if (strcmp(z->backing_file, "fat:")) {
            name_len = strlen(z->backing_file);
            h.backing_file_offset = cpu_to_be64(sizeof(h));
            h.backing_file_size = cpu_to_be32((uint32_t)name_len);
        }
        h.cluster_bits = 9;
        h.l2_bits = 12;
    } else {
        h.cluster_bits = 12;
        h.l2_bits = 9;
    }
    uint64_t header_size = ROUND_UP(sizeof(h) + name_len, 8);
    h.l1_table_offset = cpu_to_be64(header_size);
    uint64_t shift = h.cluster_bits + h.l2_bits;
    uint64_t l1_size = (z->size + (1ULL << shift) - 1) >> shift;
    if (z->size > UINT64_MAX - (1ULL << shift) || l1_size > MAX_L1_SIZE) {
        // An image the open would refuse is not made.
        error_setg(errp, "Image too large");
        blk_co_unref(blk);
        return -EINVAL;
    }

    ZCryptoBlock *crypto = nullptr;
    ret = 0;
    if (z->encrypt) {
        h.crypt_method = cpu_to_be32(ZCOW_CRYPT_AES);
        crypto = zcrypto_block_create(z->encrypt, "encrypt.", nullptr, nullptr, nullptr, 0, errp);
        if (!crypto) {
            ret = -EINVAL;
            goto out;
        }
    }

    ret = blk_co_pwrite(blk, 0, sizeof(h), &h, 0);
    if (ret < 0) {
        goto out;
    }
    if (name_len) {
        ret = blk_co_pwrite(blk, sizeof(h), (int64_t)name_len, z->backing_file, 0);
        if (ret < 0) {
            goto out;
        }
    }
    {
        g_autofree uint8_t *zero = static_cast<uint8_t *>(g_malloc0(BDRV_SECTOR_SIZE));
        uint64_t sectors = DIV_ROUND_UP(l1_size * 8, BDRV_SECTOR_SIZE);
        for (uint64_t i = 0; i < sectors; i++) {
            ret = blk_co_pwrite(blk, (int64_t)(header_size + i * BDRV_SECTOR_SIZE),
                                BDRV_SECTOR_SIZE, zero, 0);
            if (ret < 0) {
                goto out;
            }
        }
        // Sector-aligned writes of the file node may have padded the file
        // past the table; the image ends where its table does.
        ret = blk_co_truncate(blk, (int64_t)(header_size + sectors * BDRV_SECTOR_SIZE), false,
                              PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
        if (ret < 0) {
            goto out;
        }
    }
    ret = 0;
out:
    zcrypto_block_free(crypto);
    blk_co_unref(blk);
    return ret;
}

int coroutine_fn zcow_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                     Error **errp)
{
    const char *fmt = zuvo_opt_get(opts, "backing_fmt");
    if (fmt && !bdrv_find_format(fmt)) {
        error_setg(errp, "unrecognized backing format '%s'", fmt);
        return -EINVAL;
    }

    ZDict *zdict = zuvo_opts_to_zdict_filtered(opts, nullptr, &zcow_create_opts, true);
    zdict_del(zdict, "backing_fmt");
    const char *val = zdict_get_try_str(zdict, "encryption");
    if (val && !strcmp(val, "on")) {
        zdict_put_str(zdict, "encryption", "zcow");
    } else if (val && !strcmp(val, "off")) {
        zdict_del(zdict, "encryption");
    }
    val = zdict_get_try_str(zdict, "encrypt.format");
    if (val && !strcmp(val, "aes")) {
        zdict_put_str(zdict, "encrypt.format", "zcow");
    }
    if (!zdict_rename_keys(zdict, flat_renames, errp)) {
        zobject_unref(zdict);
        return -EINVAL;
    }
    return bdrv_co_create_from_zdict(
        "zcow", filename, opts, zdict,
        [](BlockdevCreateOptions *o, Error **) {
            o->u.zcow.size = ROUND_UP(o->u.zcow.size, BDRV_SECTOR_SIZE);
            return 0;
        },
        zcow_co_create, errp);
}

static void bdrv_zcow_init(void)
{
    bdrv_register(&bdrv_zcow);
}

block_init(bdrv_zcow_init);
