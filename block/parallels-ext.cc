// The Parallels format extension: one cluster named by the header's ext_off,
// an MD5 digest over it and a list of features, of which only persistent
// dirty bitmaps are known. Bitmaps are loaded at open and written again at
// every inactivation into clusters taken from the free space, which are
// handed back right after they are written: their contents stay valid only
// until the image is written again, and an image that was not closed
// cleanly gets its bitmaps marked inconsistent. The cluster is untrusted:
// every length and entry is checked before it addresses the buffer or the
// file.
#include "util/osdep.h"
#include "block/parallels.h"
#include "block/block-io.h"
#include "block/block-options.h"
#include "block/block_int-io.h"
#include "block/dirty-bitmap.h"
#include "block/block.h"
#include "crypto/hash.h"
#include "util/bitmap.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/uuid.h"
#include "zapi/zapi-types-crypto.h"

#include <atomic>
#include <vector>

namespace
{

constexpr size_t EXT_HEADER = sizeof(ParallelsFormatExtensionHeader);
constexpr size_t FEATURE_HEADER = sizeof(ParallelsFeatureHeader);
constexpr size_t BITMAP_FEATURE = sizeof(ParallelsDirtyBitmapFeature);
// A bitmap's feature header and record, before its L1 table.
constexpr uint64_t BITMAP_RECORD = FEATURE_HEADER + BITMAP_FEATURE;
// The largest sector number whose byte offset still fits a signed 64-bit value: (2^54 - 1) * 512 =
// 2^63 - 512.
constexpr uint64_t L1_ENTRY_MAX = (1ULL << 54) - 1;

// The L1 size of a bitmap of BYTES bytes at GRANULARITY: one entry per
// cluster of serialized bits.
uint64_t l1_size_of(uint64_t bytes, uint64_t granularity, uint32_t cluster_size)
{
    // For a disk of 1 TiB at 64 KiB granularity this is 2^24 bits. A cluster of 1 MiB holds 2^23
    // of them, so the table has 2 entries.
    uint64_t bits = DIV_ROUND_UP(bytes, granularity);
    return DIV_ROUND_UP(bits, 8 * (uint64_t)cluster_size);
}

// The same count taken from the serialized size of an existing bitmap, which is what load and save
// go by. l1_size_of serves where no bitmap exists yet.
uint64_t bitmap_l1_size(const BdrvDirtyBitmap *bitmap, uint32_t cluster_size)
{
    uint64_t bytes = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    return DIV_ROUND_UP(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bytes),
                        (uint64_t)cluster_size);
}

// Whether the bits one cluster holds cover a range of bytes that can be
// counted: a granularity of 2 GiB with clusters of 1 GiB covers 2^64.
bool coverage_fits(uint64_t granularity, uint32_t cluster_size)
{
    // Divides instead of multiplying, so the test itself cannot overflow. For the example above,
    // 2^64 - 1 divided by 2^33 is 2^31 - 1, which is below the granularity of 2^31, so the pair is
    // refused.
    return granularity <= UINT64_MAX / (8 * (uint64_t)cluster_size);
}

// The MD5 of everything behind the extension header, into CHECK_SUM.
int extension_digest(const uint8_t *cluster, uint32_t cluster_size, uint8_t check_sum[16],
                     Error **errp)
{
    uint8_t *hash = nullptr;
    size_t len = 0;
    // The header holds the digest and so cannot be part of it. The rest of the cluster is hashed
    // up to its end, unused bytes included, so the buffer must be in its final state before this
    // is called.
    if (zcrypto_hash_bytes(ZCRYPTO_HASH_ALGO_MD5, (const char *)cluster + EXT_HEADER,
                           cluster_size - EXT_HEADER, &hash, &len, errp) < 0) {
        return -EINVAL;
    }
    if (len != 16) {
        g_free(hash);
        // A different code from the one above, and errp is not set here.
        // parallels_parse_format_extension tells the two cases apart by it and adds its own
        // message for this one.
        return -ENOENT;
    }
    memcpy(check_sum, hash, 16);
    g_free(hash);
    return 0;
}

// Fills a freshly created bitmap from its L1 table. Entry 0 stands for a part with no bits set, 1
// for a part with all bits set, and a larger value is the sector of a cluster of serialized bits.
// On failure the bitmap is left half filled and the caller has to release it.
int coroutine_fn parallels_load_bitmap_data(BlockDriverState *bs, const uint64_t *l1,
                                            uint32_t l1_size, BdrvDirtyBitmap *bitmap, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    int64_t file_len = bdrv_co_getlength(bs->file->bs);
    if (file_len < 0) {
        error_setg_errno(errp, (int)-file_len, "Failed to get image file length");
        return (int)file_len;
    }
    auto *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    if (!buf) {
        error_setg(errp, "Failed to allocate a bitmap data cluster");
        return -ENOMEM;
    }
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    // The bytes of disk described by one cluster of bits: with clusters of 1 MiB and a granularity
    // of 64 KiB, 2^23 * 2^16 = 512 GiB. The caller has already checked with coverage_fits that
    // this can be counted.
    uint64_t coverage = bdrv_dirty_bitmap_serialization_coverage((int)s->cluster_size, bitmap);
    int ret = 0;
    for (uint32_t i = 0; i < l1_size; i++) {
        uint64_t offset = (uint64_t)i * coverage;
        // Comes before the subtraction below, which would wrap around for an offset past the end.
        if (offset >= bm_size) {
            error_setg(errp, "Bitmap L1 table covers more than the bitmap size %llu",
                       (unsigned long long)bm_size);
            ret = -EINVAL;
            break;
        }
        // The last entry usually covers less: for a disk of 600 GiB and a coverage of 512 GiB,
        // entry 1 stands for 88 GiB.
        uint64_t count = MIN(coverage, bm_size - offset);
        uint64_t entry = l1[i];
        // The new bitmap starts out clear, so there is nothing to do.
        if (entry == 0) {
            continue;
        }
        if (entry == 1) {
            bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
            continue;
        }
        // Must precede the multiplication below, which could otherwise overflow.
        if (entry > L1_ENTRY_MAX) {
            error_setg(errp, "Bitmap L1 entry %llu is out of range", (unsigned long long)i);
            ret = -EINVAL;
            break;
        }
        int64_t host = (int64_t)entry * BDRV_SECTOR_SIZE;
        if (host < s->data_start * BDRV_SECTOR_SIZE) {
            error_setg(errp, "Bitmap L1 entry %llu points before the data area of the image",
                       (unsigned long long)i);
            ret = -EINVAL;
            break;
        }
        // Written as a subtraction so that no sum can overflow. In a file shorter than one cluster
        // the right side is negative and every entry is refused.
        if (host > file_len - (int64_t)s->cluster_size) {
            error_setg(errp, "Bitmap L1 entry %llu points outside the image file",
                       (unsigned long long)i);
            ret = -EINVAL;
            break;
        }
        ret = bdrv_co_pread(bs->file, host, s->cluster_size, buf, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to read bitmap data cluster");
            break;
        }
        bdrv_dirty_bitmap_deserialize_part(bitmap, buf, offset, count, false);
        // ext_end follows the highest end of all extension data in the file, the extension cluster
        // as well as the bitmap clusters.
        s->ext_end = MAX(s->ext_end, host + (int64_t)s->cluster_size);
    }
    zuvo_vfree(buf);
    if (ret < 0) {
        return ret;
    }
    // The parts above were loaded with finish set to false, so the upper levels of the bitmap are
    // brought up to date once here.
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    return 0;
}

// One bitmap feature of DATA_SIZE bytes at DATA (inside the cluster).
BdrvDirtyBitmap *coroutine_fn parallels_load_bitmap(BlockDriverState *bs, const uint8_t *data,
                                                    uint32_t data_size, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (data_size < BITMAP_FEATURE) {
        error_setg(errp,
                   "Too small Bitmap Feature area in Parallels Format Extension: %zu bytes, "
                   "expected at least %zu bytes",
                   (size_t)data_size, BITMAP_FEATURE);
        return nullptr;
    }
    ParallelsDirtyBitmapFeature bf;
    memcpy(&bf, data, sizeof(bf));
    if (bf.size != (uint64_t)bs->total_sectors) {
        error_setg(errp, "Bitmap size (in sectors) %lld differs from disk size in sectors %lld",
                   (long long)bf.size, (long long)bs->total_sectors);
        return nullptr;
    }
    uint32_t granularity = (uint32_t)((uint64_t)bf.granularity * BDRV_SECTOR_SIZE);
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, but 98304 & 98303
    // is 65536. Zero would pass that test and is checked separately.
    if (granularity == 0 || (granularity & (granularity - 1))) {
        error_setg(errp,
                   "Invalid bitmap granularity %llu, expected a power of two of at least "
                   "%llu bytes",
                   (unsigned long long)granularity, (unsigned long long)BDRV_SECTOR_SIZE);
        return nullptr;
    }
    if (!coverage_fits(granularity, s->cluster_size)) {
        error_setg(errp, "Bitmap granularity %llu is too large for the cluster size %u",
                   (unsigned long long)granularity, s->cluster_size);
        return nullptr;
    }
    // The size test at the top keeps the subtraction from wrapping, and the widening keeps 8 *
    // l1_size from overflowing 32 bits.
    if (8 * (uint64_t)bf.l1_size > data_size - BITMAP_FEATURE) {
        error_setg(errp, "Bitmaps feature corrupted: l1 table exceeds extension data_size");
        return nullptr;
    }
    ZuvoUUID id;
    memcpy(&id, bf.id, sizeof(id));
    char name[UUID_STR_LEN];
    zuvo_uuid_unparse(&id, name);
    // The UUID in text form becomes the bitmap's name, and parallels_save_bitmap parses it back.
    // From here on each failure has to release the bitmap.
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, name, errp);
    if (!bitmap) {
        return nullptr;
    }
    // The table must have exactly as many entries as the bitmap needs. A shorter one would leave
    // part of the disk silently clean.
    uint64_t expected = bitmap_l1_size(bitmap, s->cluster_size);
    if (expected != bf.l1_size) {
        error_setg(errp,
                   "Bitmap table size %u does not correspond to bitmap size and cluster size. "
                   "Expected %llu",
                   bf.l1_size, (unsigned long long)expected);
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    if (bf.l1_size > 0) {
        auto *l1 = static_cast<uint64_t *>(g_try_malloc((size_t)bf.l1_size * 8));
        if (!l1) {
            error_setg(errp, "Failed to allocate the bitmap L1 table (%u entries)", bf.l1_size);
            bdrv_release_dirty_bitmap(bitmap);
            return nullptr;
        }
        // Copied into an array of its own, so the loader can index it as 64-bit values whatever
        // the position of the record in the cluster.
        memcpy(l1, data + BITMAP_FEATURE, (size_t)bf.l1_size * 8);
        int ret = parallels_load_bitmap_data(bs, l1, bf.l1_size, bitmap, errp);
        g_free(l1);
        if (ret < 0) {
            bdrv_release_dirty_bitmap(bitmap);
            return nullptr;
        }
    }
    if (bdrv_is_read_only(bs)) {
        bdrv_dirty_bitmap_set_readonly(bitmap, true);
    }
    bdrv_dirty_bitmap_set_persistence(bitmap, true);
    // Marked only after loading, so the bitmap still exists and is listed with its flag. The next
    // store drops it instead of writing it.
    if (s->header_unclean) {
        bdrv_dirty_bitmap_set_inconsistent(bitmap);
    }
    return bitmap;
}

// Checks magic and checksum, then walks the features until one with magic 0. It is all or nothing:
// an unknown feature, a non-zero flag or a bad bitmap releases the bitmaps already loaded and
// fails the call.
int coroutine_fn parallels_parse_format_extension(BlockDriverState *bs, const uint8_t *ext,
                                                  Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    ParallelsFormatExtensionHeader eh;
    memcpy(&eh, ext, sizeof(eh));
    if (eh.magic != PARALLELS_FORMAT_EXTENSION_MAGIC) {
        error_setg(errp, "Wrong parallels Format Extension magic: 0x%llx, expected: 0x%llx",
                   (unsigned long long)eh.magic,
                   (unsigned long long)PARALLELS_FORMAT_EXTENSION_MAGIC);
        return -ENOENT;
    }
    uint8_t digest[16];
    int ret = extension_digest(ext, s->cluster_size, digest, errp);
    // The hash function has already set errp in this case, and it must not be set twice.
    if (ret == -EINVAL) {
        return ret;
    }
    if (ret < 0 || memcmp(digest, eh.check_sum, 16)) {
        error_setg(errp, "Wrong checksum in Format Extension header. Format extension is "
                         "corrupted.");
        return -ENOENT;
    }

    // Needed only to undo the load on failure. After success the bitmaps stay with the node.
    std::vector<BdrvDirtyBitmap *> loaded;
    const uint8_t *pos = ext + EXT_HEADER;
    int64_t remaining = (int64_t)s->cluster_size - (int64_t)EXT_HEADER;
    for (;;) {
        if (remaining < (int64_t)FEATURE_HEADER) {
            error_setg(errp,
                       "Can not read feature header, as remaining bytes (%d) in Format "
                       "Extension is less than Feature header size (%zu)",
                       (int)remaining, FEATURE_HEADER);
            goto fail;
        }
        ParallelsFeatureHeader fh;
        memcpy(&fh, pos, sizeof(fh));
        pos += FEATURE_HEADER;
        if (fh.flags != 0) {
            error_setg(errp, "Flags for extension feature are unsupported");
            goto fail;
        }
        remaining -= (int64_t)FEATURE_HEADER;
        // Feature data is padded to 8 bytes, so a size of 44 takes up 48. The widening matters at
        // the top of the range: 4294967295 becomes 4294967296 and fails the test below, where 32
        // bits would give 0.
        int64_t data_len = (int64_t)ROUND_UP((uint64_t)fh.data_size, 8);
        if (data_len > remaining) {
            error_setg(errp, "Feature data_size exceedes Format Extension cluster");
            goto fail;
        }
        // The end mark. A zeroed rest of the cluster serves as one, which is why
        // parallels_save_bitmap leaves room for a further feature header.
        if (fh.magic == 0) {
            return 0;
        }
        if (fh.magic == PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC) {
            BdrvDirtyBitmap *bitmap = parallels_load_bitmap(bs, pos, fh.data_size, errp);
            if (!bitmap) {
                goto fail;
            }
            loaded.push_back(bitmap);
        } else {
            error_setg(errp, "Unknown feature: 0x%llx", (unsigned long long)fh.magic);
            goto fail;
        }
        // Steps over the padded length, although the bitmap loader was given the exact one.
        pos += data_len;
        remaining -= data_len;
    }

fail:
    for (BdrvDirtyBitmap *bitmap : loaded) {
        bdrv_release_dirty_bitmap(bitmap);
    }
    return -EINVAL;
}

// Appends NEXT to the errors collected in *ALL.
void collect_error(Error **all, Error *next)
{
    // Takes over NEXT in both cases: it either becomes *ALL itself or is freed once its text has
    // been copied.
    if (!*all) {
        *all = next;
        return;
    }
    Error *both = nullptr;
    // The joined message is built before the two errors it reads from are freed.
    error_setg(&both, "%s; %s", error_get_pretty(*all), error_get_pretty(next));
    error_free(*all);
    error_free(next);
    *all = both;
}

// Clears the clusters in the used bitmap only. The file is not touched, so what was written there
// can still be read.
void release_clusters(BlockDriverState *bs, const std::vector<int64_t> &clusters)
{
    BDRVParallelsState *s = parallels_state(bs);
    for (int64_t off : clusters) {
        parallels_mark_unused(bs, s->used_bmap, s->used_bmap_size, off, 1);
    }
}

// One host cluster for extension data: never at sector 0 or 1, which an
// L1 entry could not tell from "all clear" and "all set". Clusters given
// out are appended to TAKEN.
int64_t coroutine_fn take_cluster(BlockDriverState *bs, std::vector<int64_t> *taken)
{
    // A cluster at sector 0 or 1 stays in TAKEN and marked as used, so the allocator does not
    // offer it again. The caller gives it back with the others, also when a later allocation
    // fails.
    for (;;) {
        int n = 1;
        int64_t host = parallels_allocate_host_clusters(bs, &n);
        if (host < 0) {
            return host;
        }
        taken->push_back(host);
        if (host / BDRV_SECTOR_SIZE > 1) {
            return host;
        }
    }
}

// Writes BITMAP's record at EXT + POS with REMAINING bytes left; the bytes
// used or a negative errno. Its data clusters are appended to TAKEN.
int64_t coroutine_fn parallels_save_bitmap(BlockDriverState *bs, BdrvDirtyBitmap *bitmap,
                                           uint8_t *ext, size_t pos, int64_t remaining,
                                           std::vector<int64_t> *taken, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    const char *name = bdrv_dirty_bitmap_name(bitmap);
    ZuvoUUID id;
    // The record stores the name as a 16-byte id, so a bitmap with any other kind of name cannot
    // be saved.
    if (zuvo_uuid_parse(name, &id) < 0) {
        error_setg(errp, "Can't save dirty bitmap: ID parsing error: '%s'", name);
        return -EINVAL;
    }
    if (!coverage_fits(bdrv_dirty_bitmap_granularity(bitmap), s->cluster_size)) {
        error_setg(errp,
                   "Can't save dirty bitmap %s: granularity %u is too large for the "
                   "cluster size %u",
                   name, bdrv_dirty_bitmap_granularity(bitmap), s->cluster_size);
        return -EINVAL;
    }
    uint64_t l1_size = bitmap_l1_size(bitmap, s->cluster_size);
    // Asks for one feature header more than the record needs. The end mark thus fits behind the
    // last bitmap, and REMAINING cannot drop below that size from one call to the next.
    if ((uint64_t)remaining < 8 * l1_size + BITMAP_RECORD + FEATURE_HEADER) {
        error_setg(errp,
                   "Can't save dirty bitmap %s: it needs %lld bytes of the Format Extension "
                   "cluster, %d bytes are left",
                   name, (long long)(8 * l1_size + BITMAP_RECORD), (int)remaining);
        return -ENOSPC;
    }
    uint64_t record = BITMAP_RECORD + 8 * l1_size;
    uint64_t bm_size = (uint64_t)bdrv_dirty_bitmap_size(bitmap);
    ParallelsFeatureHeader fh = {};
    fh.magic = PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC;
    // Counts what follows the feature header, so the header's own size is not in it.
    fh.data_size = (uint32_t)(BITMAP_FEATURE + 8 * l1_size);
    ParallelsDirtyBitmapFeature bf = {};
    bf.size = bm_size / BDRV_SECTOR_SIZE;
    memcpy(bf.id, &id, sizeof(bf.id));
    bf.granularity = bdrv_dirty_bitmap_granularity(bitmap) / BDRV_SECTOR_SIZE;
    bf.l1_size = (uint32_t)l1_size;
    // The record goes into the buffer before any data is written. Each failure below therefore has
    // to zero it again, because the next bitmap is placed at the same position and leftovers would
    // be read as a feature.
    memcpy(ext + pos, &fh, sizeof(fh));
    memcpy(ext + pos + FEATURE_HEADER, &bf, sizeof(bf));
    uint8_t *l1 = ext + pos + BITMAP_RECORD;
    memset(l1, 0, 8 * l1_size);

    auto *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    if (!buf) {
        error_setg(errp, "Can't save dirty bitmap %s: allocation error", name);
        memset(ext + pos, 0, record);
        return -ENOMEM;
    }
    // Kept apart from TAKEN so that a failure gives back the clusters of this bitmap and leaves
    // those of bitmaps already saved alone.
    std::vector<int64_t> mine;
    uint64_t coverage = bdrv_dirty_bitmap_serialization_coverage((int)s->cluster_size, bitmap);
    int64_t ret = 0;
    int64_t offset = 0;
    // Jumps from one dirty part to the next, so clean parts keep their entry 0. With a coverage of
    // 512 GiB and the first dirty bit at 600 GiB, idx is 1 and start 512 GiB. The first comparison
    // avoids a search over an empty range, and a negative result ends the loop.
    while (offset < (int64_t)bm_size && (offset = bdrv_dirty_bitmap_next_dirty(
                                             bitmap, offset, (int64_t)bm_size - offset)) >= 0) {
        uint64_t idx = (uint64_t)offset / coverage;
        uint64_t start = idx * coverage;
        uint64_t end = MIN(bm_size, start + coverage);
        uint64_t entry;
        // No zero bit in the part means that all of it is dirty, which entry 1 expresses without a
        // cluster.
        if (bdrv_dirty_bitmap_next_zero(bitmap, (int64_t)start, (int64_t)(end - start)) < 0) {
            entry = 1;
        } else {
            uint64_t bytes = bdrv_dirty_bitmap_serialization_size(bitmap, start, end - start);
            bdrv_dirty_bitmap_serialize_part(bitmap, buf, start, end - start);
            // The bits of the last part may not fill the cluster, and the buffer is reused, so the
            // tail would otherwise carry bytes from before into the file.
            memset(buf + bytes, 0, s->cluster_size - bytes);
            int64_t host = take_cluster(bs, &mine);
            if (host < 0) {
                error_setg_errno(errp, (int)-host,
                                 "Can't save dirty bitmap %s: cluster "
                                 "allocation error",
                                 name);
                ret = host;
                break;
            }
            // HOST is already in mine, so a failed write gives it back with the rest.
            int wret = bdrv_co_pwrite(bs->file, host, s->cluster_size, buf, (BdrvRequestFlags)0);
            if (wret < 0) {
                error_setg_errno(errp, -wret, "Can't save dirty bitmap %s: IO error", name);
                ret = wret;
                break;
            }
            entry = (uint64_t)host / BDRV_SECTOR_SIZE;
            s->ext_end = MAX(s->ext_end, host + (int64_t)s->cluster_size);
        }
        memcpy(l1 + 8 * idx, &entry, 8);
        // Goes on behind the whole part, since one entry has settled all of its bits.
        offset = (int64_t)end;
    }
    zuvo_vfree(buf);
    if (ret < 0) {
        release_clusters(bs, mine);
        memset(ext + pos, 0, record);
        return ret;
    }
    // Handed over still marked as used, so that later bitmaps and the extension cluster cannot be
    // given the same space.
    taken->insert(taken->end(), mine.begin(), mine.end());
    return (int64_t)record;
}

// Lives on the stack of parallels_run_in_node_context. ret is atomic because the coroutine may
// store it from another thread than the one waiting.
struct ParallelsCoCall {
    const std::function<int()> *fn;
    std::atomic<int> ret;
};

void coroutine_fn parallels_co_call_entry(void *opaque)
{
    auto *c = static_cast<ParallelsCoCall *>(opaque);
    // The result goes in before the kick, which makes the waiter look at it again. The waiter may
    // return as soon as it sees the value, so c must not be used after this line.
    c->ret.store((*c->fn)());
    aio_wait_kick();
}

} // namespace

// Runs FN as a coroutine in the node's context and waits for its result. Called from within a
// coroutine it just calls FN, which can then yield by itself.
int parallels_run_in_node_context(BlockDriverState *bs, const std::function<int()> &fn)
{
    if (zuvo_in_coroutine()) {
        return fn();
    }
    // The node may live in an I/O thread: its requests run there.
    AioContext *ctx = bdrv_get_aio_context(bs);
    // -EINPROGRESS means "not finished yet", so FN must not return it or the wait would not end.
    // Passing addresses of locals works because this function stays here until the result is
    // stored.
    ParallelsCoCall c = {&fn, -EINPROGRESS};
    aio_co_enter(ctx, zuvo_coroutine_create(parallels_co_call_entry, &c));
    AIO_WAIT_WHILE(ctx, c.ret.load() == -EINPROGRESS);
    return c.ret.load();
}

int parallels_read_format_extension(BlockDriverState *bs, int64_t ext_off, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    // ext_off is a byte offset here, while the header field counts sectors. The end is set before
    // the read, so it covers the extension cluster even if loading fails.
    s->ext_end = ext_off + s->cluster_size;
    auto *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    if (!buf) {
        error_setg(errp, "Failed to allocate the Format Extension cluster");
        return -ENOMEM;
    }
    int ret = parallels_run_in_node_context(bs, [&]() -> int {
        int r = bdrv_co_pread(bs->file, ext_off, s->cluster_size, buf, (BdrvRequestFlags)0);
        if (r < 0) {
            error_setg_errno(errp, -r, "Failed to read Format Extension cluster");
            return r;
        }
        return parallels_parse_format_extension(bs, buf, errp);
    });
    zuvo_vfree(buf);
    return ret;
}

// Builds the extension in memory, writes the bitmap clusters first and the extension cluster last,
// and changes only the in-memory header. Writing the header is up to the caller. One bitmap that
// cannot be saved does not stop the others; the errors are joined into one.
void coroutine_fn parallels_store_persistent_dirty_bitmaps(BlockDriverState *bs, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    // Reset first, so that every way out before a complete write leaves a header without an
    // extension.
    s->header->ext_off = 0;
    s->ext_end = 0;
    if (!bdrv_has_named_bitmaps(bs)) {
        return;
    }
    auto *ext = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->cluster_size));
    if (!ext) {
        error_setg(errp, "Can't save dirty bitmaps: allocation error");
        return;
    }
    // Bytes not filled later must be zero: they are hashed with the rest and end the feature list.
    memset(ext, 0, s->cluster_size);
    ParallelsFormatExtensionHeader eh = {};
    eh.magic = PARALLELS_FORMAT_EXTENSION_MAGIC;
    size_t pos = EXT_HEADER;
    int64_t remaining = (int64_t)s->cluster_size - (int64_t)EXT_HEADER;
    std::vector<int64_t> taken;
    Error *errors = nullptr;

    // Oldest first: the load adds each bitmap in front of the node's list,
    // so the image keeps its order and the node gets the same list again.
    std::vector<BdrvDirtyBitmap *> oldest_first;
    BdrvDirtyBitmap *each;
    FOR_EACH_DIRTY_BITMAP(bs, each)
    {
        oldest_first.insert(oldest_first.begin(), each);
    }
    for (BdrvDirtyBitmap *bitmap : oldest_first) {
        if (!bdrv_dirty_bitmap_get_persistence(bitmap)) {
            continue;
        }
        if (bdrv_dirty_bitmap_inconsistent(bitmap)) {
            warn_report("Dropping inconsistent bitmap %s", bdrv_dirty_bitmap_name(bitmap));
            continue;
        }
        Error *err = nullptr;
        int64_t used = parallels_save_bitmap(bs, bitmap, ext, pos, remaining, &taken, &err);
        if (used < 0) {
            collect_error(&errors, err);
            // pos stays where it was, so the next bitmap takes the place that the failed one has
            // cleared.
            continue;
        }
        pos += (size_t)used;
        remaining -= used;
    }

    // If pos has not moved, no bitmap was saved. No cluster is taken then and ext_off stays 0.
    if (pos != EXT_HEADER) {
        int64_t host = take_cluster(bs, &taken);
        int ret;
        if (host < 0) {
            error_setg_errno(errp, (int)-host,
                             "Can't save dirty bitmaps: cluster allocation error");
        } else if ((ret = extension_digest(ext, s->cluster_size, eh.check_sum, nullptr)) < 0) {
            error_setg(errp, "Can't save dirty bitmaps: hash error");
        } else {
            memcpy(ext, &eh, sizeof(eh));
            ret = bdrv_co_pwrite(bs->file, host, s->cluster_size, ext, (BdrvRequestFlags)0);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Can't save dirty bitmaps: IO error");
            } else {
                // Set only after the cluster is in the file, and in sectors: a cluster at 10 MiB
                // gives 20480.
                s->header->ext_off = (uint64_t)host / BDRV_SECTOR_SIZE;
                s->ext_end = MAX(s->ext_end, host + (int64_t)s->cluster_size);
            }
        }
    }
    zuvo_vfree(ext);
    // Comes after the last write and also runs on failure. Giving clusters back earlier could have
    // let a later write of this same pass land on them.
    release_clusters(bs, taken);
    if (errors) {
        // An error from the extension cluster may already be in errp, and error_propagate would
        // then drop the collected ones, so they are appended to it.
        if (errp && *errp) {
            collect_error(errp, errors);
        } else {
            error_propagate(errp, errors);
        }
    }
}

// Tests up front what parallels_save_bitmap would later refuse: a name that is no UUID, a
// granularity too large for the cluster size, or too little room in the extension cluster.
bool coroutine_fn parallels_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                          uint32_t granularity, Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (bdrv_find_dirty_bitmap(bs, name)) {
        error_setg(errp, "Bitmap already exists: %s", name);
        return false;
    }
    ZuvoUUID id;
    if (zuvo_uuid_parse(name, &id) < 0) {
        error_setg(errp, "Bitmap name must be a UUID to be stored in a parallels image: %s", name);
        return false;
    }
    if (!coverage_fits(granularity, s->cluster_size)) {
        error_setg(errp, "Bitmap %s with granularity %u cannot be stored with the cluster size %u",
                   name, granularity, s->cluster_size);
        return false;
    }
    uint64_t disk = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    uint64_t needed = BITMAP_RECORD + 8 * l1_size_of(disk, granularity, s->cluster_size);
    BdrvDirtyBitmap *bitmap;
    FOR_EACH_DIRTY_BITMAP(bs, bitmap)
    {
        // Inconsistent bitmaps count too, although a store would drop them, so the estimate can be
        // larger than what is written in the end.
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            needed += BITMAP_RECORD + 8 * l1_size_of((uint64_t)bdrv_dirty_bitmap_size(bitmap),
                                                     bdrv_dirty_bitmap_granularity(bitmap),
                                                     s->cluster_size);
        }
    }
    uint64_t available = s->cluster_size - EXT_HEADER;
    // The added feature header is the end mark that parallels_save_bitmap also reserves.
    if (available < needed + FEATURE_HEADER) {
        error_setg(errp,
                   "Bitmap %s with granularity %u does not fit into the Format Extension "
                   "cluster: every bitmap of the image would need %llu bytes of it, %llu are "
                   "available",
                   name, granularity, (unsigned long long)(needed + FEATURE_HEADER),
                   (unsigned long long)available);
        return false;
    }
    return true;
}

// Removes a bitmap from the image by storing all the others again. The bitmap itself stays in the
// node and only loses its persistence. A name that is unknown or not persistent counts as success.
int coroutine_fn parallels_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                                             Error **errp)
{
    BDRVParallelsState *s = parallels_state(bs);
    if (bdrv_is_read_only(bs) || (bs->open_flags & BDRV_OPEN_INACTIVE)) {
        error_setg(errp, "Cannot remove persistent bitmap '%s': no write access to node '%s'", name,
                   bdrv_get_node_name(bs));
        return -EACCES;
    }
    BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, name);
    if (!bitmap || !bdrv_dirty_bitmap_get_persistence(bitmap)) {
        return 0;
    }
    // Must come before the store, which leaves out bitmaps that are not persistent.
    bdrv_dirty_bitmap_set_persistence(bitmap, false);
    zuvo_co_mutex_lock(&s->lock);
    int ret = 0;
    Error *err = nullptr;
    parallels_store_persistent_dirty_bitmaps(bs, &err);
    // An error from any other bitmap also fails the removal, and the header is then not written
    // here.
    if (err) {
        error_propagate(errp, err);
        ret = -EIO;
    } else {
        // The store changed ext_off in memory only; this call brings the header in the file up to
        // date.
        ret = parallels_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update the image header");
        }
    }
    zuvo_co_mutex_unlock(&s->lock);
    // Made persistent again, so a removal that was reported as failed does not lose the bitmap at
    // the next store.
    if (ret < 0) {
        bdrv_dirty_bitmap_set_persistence(bitmap, true);
    }
    return ret;
}

// Appends one entry per persistent bitmap in the order of the node's list. With no such bitmap
// *LIST is not written, so the caller has to set it to null beforehand, and the entries belong to
// the caller.
void parallels_get_bitmap_info_list(BlockDriverState *bs, ParallelsBitmapInfoList **list)
{
    ParallelsBitmapInfoList **tail = list;
    BdrvDirtyBitmap *bitmap;
    FOR_EACH_DIRTY_BITMAP(bs, bitmap)
    {
        if (!bdrv_dirty_bitmap_get_persistence(bitmap)) {
            continue;
        }
        auto *info = g_new0(ParallelsBitmapInfo, 1);
        info->name = g_strdup(bdrv_dirty_bitmap_name(bitmap));
        info->granularity = bdrv_dirty_bitmap_granularity(bitmap);
        if (bdrv_dirty_bitmap_inconsistent(bitmap)) {
            // The optional flag is present only for an inconsistent bitmap; for others the zeroed
            // allocation leaves it absent.
            info->has_inconsistent = true;
            info->inconsistent = true;
        }
        auto *node = g_new0(ParallelsBitmapInfoList, 1);
        node->value = info;
        *tail = node;
        // Points at the next field of the new last node, so appending needs no walk, and g_new0
        // has already ended the list there.
        tail = &node->next;
    }
}
