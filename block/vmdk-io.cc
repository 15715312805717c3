// VMDK grain mapping and I/O: directory and table lookup through a
// 16-slot table cache per extent, grain allocation with the rest of the
// grain copied from the backing image, plain, zeroed and compressed
// grains, the content-ID rewrite on the first write, block status, the
// consistency check and the information callbacks. One coroutine mutex
// per image covers each whole request.
#include "util/osdep.h"
#include "block/vmdk.h"
#include "block/block-io.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"

#include <zlib.h>

namespace vmdk
{

namespace
{

// The extent holding guest SECTOR, searched from START on, or null.
VmdkExtent *find_extent(BDRVVmdkState *s, int64_t sector, VmdkExtent *start)
{
    // Requests walk forward through the disk, so a caller passes back the extent it used last and
    // the scan resumes there instead of at the first one. START may be null for the first lookup.
    VmdkExtent *e = start ? start : &s->extents[0];
    for (; e < &s->extents[s->num_extents]; e++) {
        // The end sector is exclusive: with extents ending at 200 and 300, sector 199 is in the
        // first and sector 200 in the second. This relies on the array being ordered by end
        // sector. A sector past the last extent gives null, which callers turn into an error.
        if (sector < e->end_sector) {
            return e;
        }
    }
    return nullptr;
}

// Turns a guest byte offset into one relative to the extent's first sector, which is not stored
// but derived as end_sector - sectors. With end_sector 300 and sectors 100, guest offset 131072
// (sector 256) becomes 131072 - 102400 = 28672.
int64_t offset_in_extent(VmdkExtent *e, int64_t offset)
{
    return offset - (e->end_sector - e->sectors) * BDRV_SECTOR_SIZE;
}

// Grains are counted from the start of the extent, not of the disk, so the remainder is taken
// after the extent's base is removed. Continuing with 28672 and grains of 16 sectors (8192 bytes),
// the result is 4096.
int64_t offset_in_cluster(VmdkExtent *e, int64_t offset)
{
    return offset_in_extent(e, offset) % (e->cluster_sectors * BDRV_SECTOR_SIZE);
}

// Returns 1 when the backing image may be read through, 0 when its content ID differs from the one
// recorded as parent or cannot be read. Every path that reads from the backing image asks this
// first, since grains missing here are only meaningful against the parent they were left out for.
int coroutine_fn vmdk_is_cid_valid(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    if (!s->cid_checked && bs->backing) {
        BlockDriverState *p_bs = bs->backing->bs;
        if (strcmp(p_bs->drv->format_name, "vmdk")) {
            // Only a VMDK parent has a content ID to match.
            return 0;
        }
        uint32_t cur_pcid;
        if (vmdk_read_cid(p_bs, 0, &cur_pcid) != 0) {
            return 0;
        }
        if (s->parent_cid != cur_pcid) {
            return 0;
        }
    }
    // Only success is remembered. A mismatch or a failed read leaves the flag clear, so the next
    // request that needs the backing image checks again.
    s->cid_checked = true;
    return 1;
}

// Fills the new grain at byte CLUSTER_OFFSET for the guest range at
// OFFSET around the part [SKIP_START, SKIP_END) the caller writes: from
// the backing image when there is one and the grain was not zeroed, else
// with zeroes.
int coroutine_fn get_whole_cluster(BlockDriverState *bs, VmdkExtent *e, uint64_t cluster_offset,
                                   uint64_t offset, uint64_t skip_start, uint64_t skip_end,
                                   bool zeroed)
{
    int64_t cluster_bytes = e->cluster_sectors * BDRV_SECTOR_SIZE;
    // Guest byte offset where the whole grain starts: the position within the extent is rounded
    // down to a grain, then the extent's base is added back. Rounding the guest offset directly
    // would be wrong for an extent that does not start on a grain boundary.
    int64_t guest = (e->end_sector - e->sectors) * BDRV_SECTOR_SIZE +
                    ROUND_DOWN(offset_in_extent(e, (int64_t)offset), cluster_bytes);
    bool copy_from_backing = bs->backing && !zeroed;
    assert(skip_start <= skip_end && skip_end <= (uint64_t)cluster_bytes);
    // Checked before anything is written, so a mismatched parent never gets copied into this
    // image.
    if (bs->backing && !vmdk_is_cid_valid(bs)) {
        return VMDK_ERROR;
    }
    // One buffer serves the head and then the tail, so it has the size of the larger. For a 65536
    // byte grain with a write to [4096, 12288), the head is 4096 bytes and the tail 53248, and
    // 53248 are allocated. A write covering the whole grain leaves nothing to fill and returns
    // early.
    size_t biggest = MAX(skip_start, (uint64_t)cluster_bytes - skip_end);
    if (!biggest) {
        return VMDK_OK;
    }
    // The allocation is zeroed, so without a backing read the head is written as zeroes with no
    // further step.
    uint8_t *buf = static_cast<uint8_t *>(g_try_malloc0(biggest));
    if (!buf) {
        return VMDK_ERROR;
    }
    int ret = VMDK_OK;
    // Head of the grain, [0, skip_start). It is written even when it is all zeroes, because the
    // space at the end of the file is not assumed to read as zeroes.
    if (skip_start > 0) {
        if (copy_from_backing) {
            bdrv_co_debug_event(e->file->bs, BLKDBG_COW_READ);
            if (bdrv_co_pread(bs->backing, guest, (int64_t)skip_start, buf, 0) < 0) {
                ret = VMDK_ERROR;
            }
        }
        if (ret == VMDK_OK) {
            bdrv_co_debug_event(e->file->bs, BLKDBG_COW_WRITE);
            if (bdrv_co_pwrite(e->file, (int64_t)cluster_offset, (int64_t)skip_start, buf, 0) < 0) {
                ret = VMDK_ERROR;
            }
        }
    }
    if (ret == VMDK_OK && skip_end < (uint64_t)cluster_bytes) {
        int64_t tail = cluster_bytes - (int64_t)skip_end;
        // The buffer may still hold backing data from the head, so it is cleared before it can
        // stand for a zeroed tail.
        memset(buf, 0, tail);
        if (copy_from_backing) {
            bdrv_co_debug_event(e->file->bs, BLKDBG_COW_READ);
            if (bdrv_co_pread(bs->backing, guest + (int64_t)skip_end, tail, buf, 0) < 0) {
                ret = VMDK_ERROR;
            }
        }
        if (ret == VMDK_OK) {
            bdrv_co_debug_event(e->file->bs, BLKDBG_COW_WRITE);
            if (bdrv_co_pwrite(e->file, (int64_t)(cluster_offset + skip_end), tail, buf, 0) < 0) {
                ret = VMDK_ERROR;
            }
        }
    }
    g_free(buf);
    return ret;
}

// Sets COUNT entries of the grain table from M's, the first to grain
// sector OFFSET and each next one STEP sectors further, in the table and
// its redundant copy with one write each and one flush.
int coroutine_fn vmdk_L2update(VmdkExtent *e, VmdkMetaData *m, uint32_t offset,
                               unsigned int count = 1, uint32_t step = 0)
{
    // The usual update of a single entry uses a local variable; only a run of grains needs an
    // allocated array.
    uint32_t one;
    g_autofree uint32_t *many = count > 1 ? g_new(uint32_t, count) : nullptr;
    uint32_t *le = count > 1 ? many : &one;
    for (unsigned int i = 0; i < count; i++) {
        // Entries are kept in disk byte order, so the same array goes to both tables and to the
        // cache. With offset 1024, step 128 and count 3 the entries are 1024, 1152 and 1280.
        le[i] = cpu_to_le32(offset + i * step);
    }
    const int64_t bytes = (int64_t)count * sizeof(uint32_t);
    bdrv_co_debug_event(e->file->bs, BLKDBG_L2_UPDATE);
    // The l2_offset is in sectors and l2_index counts four-byte entries. The run must stay inside
    // one table, since a single write covers it; allocate_following_grains ends its run at the
    // table's last entry for this reason.
    if (bdrv_co_pwrite(e->file, (int64_t)m->l2_offset * 512 + m->l2_index * sizeof(uint32_t), bytes,
                       le, 0) < 0) {
        return VMDK_ERROR;
    }
    if (e->l1_backup_table_offset != 0) {
        // The redundant table has its own sector, found through the redundant directory at the
        // same index. The position within the table is the same as in the primary.
        uint32_t backup = le32_to_cpu(e->l1_backup_table[m->l1_index]);
        if (bdrv_co_pwrite(e->file, (int64_t)backup * 512 + m->l2_index * sizeof(uint32_t), bytes,
                           le, 0) < 0) {
            return VMDK_ERROR;
        }
    }
    if (bdrv_co_flush(e->file->bs) < 0) {
        return VMDK_ERROR;
    }
    // The cache is changed last, after both writes and the flush succeeded. On a failure it keeps
    // the old entries, and later lookups still see the mapping from before the update.
    if (m->l2_cache_entry) {
        memcpy(m->l2_cache_entry, le, (size_t)bytes);
    }
    return VMDK_OK;
}

// The cached grain table at SECTOR, loaded on a miss: its entries or null.
void *coroutine_fn l2_table(VmdkExtent *e, uint32_t l2_offset)
{
    // Entries are four or eight bytes wide depending on the extent's format, so the slot size
    // comes from entry_size. Slots lie one after another in a single buffer.
    size_t table_bytes = (size_t)e->l2_size * e->entry_size;
    uint8_t *cache = static_cast<uint8_t *>(e->l2_cache);
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (l2_offset == e->l2_cache_offsets[i]) {
            // A hit raises the slot's use count. When a count reaches its maximum all of them are
            // halved, which keeps the slots' relative standing and prevents a wrap to 0 that would
            // make the busiest table the next to be evicted.
            if (++e->l2_cache_counts[i] == 0xffffffff) {
                for (int j = 0; j < L2_CACHE_SIZE; j++) {
                    e->l2_cache_counts[j] >>= 1;
                }
            }
            // The pointer leads into the shared cache and holds only until a later miss reuses the
            // slot, so it must not be kept beyond the current request.
            return cache + i * table_bytes;
        }
    }
    // On a miss the slot with the lowest count is replaced, the first one on a tie. A slot whose
    // last load failed has count 0 and is therefore among the first to be reused.
    int min_index = 0;
    uint32_t min_count = 0xffffffff;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (e->l2_cache_counts[i] < min_count) {
            min_count = e->l2_cache_counts[i];
            min_index = i;
        }
    }
    uint8_t *table = cache + min_index * table_bytes;
    // The slot is empty until the table is in it.
    e->l2_cache_offsets[min_index] = 0;
    // Should the read fail, the slot stays marked empty with offset 0. The partly filled buffer is
    // then never matched, because callers reject a table at sector 0 before looking here.
    e->l2_cache_counts[min_index] = 0;
    bdrv_co_debug_event(e->file->bs, BLKDBG_L2_LOAD);
    if (bdrv_co_pread(e->file, (int64_t)l2_offset * 512, (int64_t)table_bytes, table, 0) < 0) {
        return nullptr;
    }
    // The slot gets its key only now that its contents are complete. The count starts at 1, so a
    // table just loaded ranks above an empty slot.
    e->l2_cache_offsets[min_index] = l2_offset;
    e->l2_cache_counts[min_index] = 1;
    return table;
}

// Gives directory entry L1_INDEX of E a zeroed grain table (and the
// redundant directory one of its own) at the end of the extent. The tables
// reach the disk before the entries naming them.
int coroutine_fn allocate_grain_table(VmdkExtent *e, unsigned int l1_index)
{
    int64_t table_bytes = (int64_t)e->l2_size * sizeof(uint32_t);
    int64_t table_sectors = DIV_ROUND_UP(table_bytes, BDRV_SECTOR_SIZE);
    // An extent with a redundant directory gets two tables side by side, the primary first. With
    // 512 entries a table takes 2048 bytes or 4 sectors, so the pair takes 8.
    int tables = e->l1_backup_table_offset ? 2 : 1;
    int64_t at = e->next_cluster_sector;
    // Directory and table entries are 32-bit sector numbers, so an extent cannot grow past this
    // limit.
    if (at + tables * table_sectors >= VMDK_EXTENT_MAX_SECTORS) {
        return VMDK_ERROR;
    }
    int64_t bytes = tables * table_sectors * BDRV_SECTOR_SIZE;
    g_autofree uint8_t *zero = static_cast<uint8_t *>(g_malloc0(bytes));
    bdrv_co_debug_event(e->file->bs, BLKDBG_L2_ALLOC_WRITE);
    // The synchronous write flushes before returning. Were the directory entry to reach the disk
    // first, a crash could leave it naming a table full of stray bytes that would be read as grain
    // addresses.
    if (bdrv_co_pwrite_sync(e->file, at * BDRV_SECTOR_SIZE, bytes, zero, 0) < 0) {
        return VMDK_ERROR;
    }
    uint32_t entry = cpu_to_le32((uint32_t)at);
    bdrv_co_debug_event(e->file->bs, BLKDBG_L1_UPDATE);
    if (bdrv_co_pwrite_sync(e->file, e->l1_table_offset + l1_index * sizeof(entry), sizeof(entry),
                            &entry, 0) < 0) {
        return VMDK_ERROR;
    }
    static_cast<uint32_t *>(e->l1_table)[l1_index] = entry;
    if (tables == 2) {
        uint32_t backup = cpu_to_le32((uint32_t)(at + table_sectors));
        if (bdrv_co_pwrite_sync(e->file, e->l1_backup_table_offset + l1_index * sizeof(backup),
                                sizeof(backup), &backup, 0) < 0) {
            return VMDK_ERROR;
        }
        e->l1_backup_table[l1_index] = backup;
    }
    // The next grain starts on a grain boundary again. With 128 sector grains and 8 sectors of
    // tables placed at 256, the new end is 264 rounded up to 384.
    e->next_cluster_sector = ROUND_UP(at + tables * table_sectors, e->cluster_sectors);
    return VMDK_OK;
}

// Maps guest OFFSET in extent E: VMDK_OK with *CLUSTER_OFFSET the grain's
// byte offset, or VMDK_UNALLOC, VMDK_ZEROED, VMDK_ERROR. With ALLOCATE a
// missing grain is placed at the end of the extent and filled around the
// caller's range [SKIP_START, SKIP_END).
int coroutine_fn get_cluster_offset(BlockDriverState *bs, VmdkExtent *e, VmdkMetaData *m_data,
                                    uint64_t offset, bool allocate, uint64_t *cluster_offset,
                                    uint64_t skip_start, uint64_t skip_end)
{
    // The caller decides by this flag whether a table entry has to be written, so it is cleared on
    // every call, including the early returns below.
    if (m_data) {
        m_data->new_allocation = false;
    }
    // A flat extent has no tables: the result is where its data starts in the file. The caller
    // adds the position from offset_in_cluster, as it does for a grain.
    if (e->flat) {
        *cluster_offset = (uint64_t)e->flat_start_offset;
        return VMDK_OK;
    }
    // The lookup has two levels. With 128 sector grains, 512 entries per table and 65536 sectors
    // per directory entry, extent sector 70000 is under directory entry 1, and its grain 546 has
    // table index 546 % 512 = 34.
    uint64_t ext_sector = (uint64_t)offset_in_extent(e, (int64_t)offset) >> SECTOR_BITS;
    uint64_t l1_index = ext_sector / e->l1_entry_sectors;
    // An offset beyond the directory is an error and not an unallocated grain, so it is never read
    // as zeroes or backing data.
    if (l1_index >= e->l1_size) {
        return VMDK_ERROR;
    }
    uint32_t l2_offset;
    if (e->sesparse) {
        uint64_t entry = le64_to_cpu(static_cast<uint64_t *>(e->l1_table)[l1_index]);
        if (!entry) {
            return VMDK_UNALLOC;
        }
        // A used directory entry must have exactly this upper half; the lower 32 bits are the
        // number of the table. Any other pattern is treated as corrupt.
        if ((entry & 0xffffffff00000000ULL) != 0x1000000000000000ULL) {
            return VMDK_ERROR;
        }
        // Tables lie one after another from a base sector. Table 3 with 4096 entries of 8 bytes
        // starts 3 * 4096 * 8 / 512 = 192 sectors after the base.
        uint64_t sector = e->sesparse_l2_tables_offset +
                          (entry & 0xffffffffULL) * e->l2_size * sizeof(uint64_t) / 512;
        // The cache is keyed by a 32-bit sector number in which 0 marks an empty slot, so a larger
        // value would be cut short and a 0 would match an empty slot.
        if (e->sesparse_l2_tables_offset > UINT32_MAX || sector > UINT32_MAX || sector == 0) {
            return VMDK_ERROR;
        }
        l2_offset = (uint32_t)sector;
    } else {
        l2_offset = le32_to_cpu(static_cast<uint32_t *>(e->l1_table)[l1_index]);
        if (!l2_offset) {
            // Without permission to allocate, a missing table simply means an unallocated grain. A
            // compressed extent gets the same answer even with permission. In both cases m_data
            // has no cache entry, which is how vmdk_pwritev tells a missing table from a missing
            // grain.
            if (!allocate || e->compressed) {
                return VMDK_UNALLOC;
            }
            int ret = allocate_grain_table(e, (unsigned int)l1_index);
            if (ret != VMDK_OK) {
                return ret;
            }
            // Read back from the directory in memory, which allocate_grain_table has just updated.
            // The new table is then loaded through the cache like any other.
            l2_offset = le32_to_cpu(static_cast<uint32_t *>(e->l1_table)[l1_index]);
        }
    }
    void *table = l2_table(e, l2_offset);
    if (!table) {
        return VMDK_ERROR;
    }
    unsigned int l2_index = (unsigned int)((ext_sector / e->cluster_sectors) % e->l2_size);
    // Filled in as soon as the table is known, so it is also valid when the grain turns out
    // unallocated or zeroed. Writing a zeroed-grain entry depends on that.
    if (m_data) {
        m_data->l1_index = (unsigned int)l1_index;
        m_data->l2_index = l2_index;
        m_data->l2_offset = l2_offset;
        m_data->l2_cache_entry = static_cast<uint32_t *>(table) + l2_index;
    }

    bool zeroed = false;
    uint64_t cluster_sector;
    if (e->sesparse) {
        uint64_t entry = le64_to_cpu(static_cast<uint64_t *>(table)[l2_index]);
        // The top four bits give the state of the grain: 0 is unallocated and must have no other
        // bits set, 1 and 2 both read as zeroes, 3 is mapped. Other values are refused.
        switch (entry & 0xf000000000000000ULL) {
        case 0:
            if (entry) {
                return VMDK_ERROR;
            }
            cluster_sector = 0;
            break;
        case 0x1000000000000000ULL:
        case 0x2000000000000000ULL:
            zeroed = true;
            cluster_sector = 0;
            break;
        case 0x3000000000000000ULL: {
            // The grain number is stored in two swapped parts: bits 48 to 59 are its low 12 bits
            // and bits 0 to 47 the rest. Entry 0x3005000000000002 gives 5 | (2 << 12) = 8197.
            uint64_t grain =
                ((entry & 0x0fff000000000000ULL) >> 48) | ((entry & 0x0000ffffffffffffULL) << 12);
            // Rejects a grain number whose sector would wrap around 64 bits and land on an
            // unrelated place in the file.
            if (grain > (UINT64_MAX - e->sesparse_clusters_offset) / e->cluster_sectors) {
                return VMDK_ERROR;
            }
            cluster_sector = e->sesparse_clusters_offset + grain * e->cluster_sectors;
            // The sector becomes a byte offset at the end of the function, and file offsets are
            // signed 64-bit values.
            if (cluster_sector > (uint64_t)INT64_MAX / 512) {
                return VMDK_ERROR;
            }
            break;
        }
        default:
            return VMDK_ERROR;
        }
    } else {
        cluster_sector = le32_to_cpu(static_cast<uint32_t *>(table)[l2_index]);
        // The marker is an ordinary sector number unless the extent declares zeroed grains, so the
        // flag has to be tested along with the value.
        if (e->has_zero_grain && cluster_sector == VMDK_GTE_ZEROED) {
            zeroed = true;
        }
    }

    // A zeroed grain has no data in the file either, so writing to it allocates one too. The
    // zeroed flag is passed on so that the rest of the grain is filled with zeroes and not with
    // backing data that the marker hides.
    if (!cluster_sector || zeroed) {
        if (!allocate) {
            return zeroed ? VMDK_ZEROED : VMDK_UNALLOC;
        }
        assert(!e->sesparse);
        if (e->next_cluster_sector >= VMDK_EXTENT_MAX_SECTORS) {
            return VMDK_ERROR;
        }
        // The space is taken before it is filled. If filling fails, the grain stays unused at the
        // end of the extent and no table entry names it.
        cluster_sector = (uint64_t)e->next_cluster_sector;
        e->next_cluster_sector += e->cluster_sectors;
        int ret = get_whole_cluster(bs, e, cluster_sector * BDRV_SECTOR_SIZE, offset, skip_start,
                                    skip_end, zeroed);
        if (ret) {
            return ret;
        }
        // The table is not touched here. The caller must write its data and then call
        // vmdk_L2update; until then the grain is unreferenced and the guest still sees the old
        // mapping.
        if (m_data) {
            m_data->new_allocation = true;
        }
    }
    *cluster_offset = cluster_sector << SECTOR_BITS;
    return VMDK_OK;
}

// Reads a compressed grain and copies BYTES from OFFSET_IN_CLUSTER of its unpacked contents. The
// whole grain is unpacked each time, as the stream has no entry point in the middle. Returns 0 or
// a negative errno.
int coroutine_fn vmdk_read_compressed(VmdkExtent *e, int64_t cluster_offset,
                                      int64_t offset_in_cluster, ZUVOIOVector *qiov,
                                      size_t qiov_offset, int64_t bytes)
{
    int64_t cluster_bytes = e->cluster_sectors * BDRV_SECTOR_SIZE;
    // Data that does not compress comes out slightly larger than it went in, so the buffer holds
    // two grains' worth. The stored length is not known until the marker has been read.
    int64_t buf_bytes = cluster_bytes * 2;
    uint8_t *cluster_buf = static_cast<uint8_t *>(g_try_malloc(buf_bytes));
    uint8_t *uncomp_buf = static_cast<uint8_t *>(g_try_malloc(cluster_bytes));
    int ret = 0;
    if (!cluster_buf || !uncomp_buf) {
        ret = -ENOMEM;
        goto out;
    }
    {
        // These locals sit in a block of their own because C++ does not let a goto jump forward
        // past initialised variables that are still in scope at the label.
        bdrv_co_debug_event(e->file->bs, BLKDBG_READ_COMPRESSED);
        // A grain near the end of the file reads what is there.
        int64_t file_len = bdrv_co_getlength(e->file->bs);
        if (file_len < 0) {
            ret = (int)file_len;
            goto out;
        }
        if (cluster_offset >= file_len) {
            ret = -EINVAL;
            goto out;
        }
        int64_t n = MIN(buf_bytes, file_len - cluster_offset);
        memset(cluster_buf, 0, buf_bytes);
        ret = bdrv_co_pread(e->file, cluster_offset, n, cluster_buf, 0);
        if (ret < 0) {
            goto out;
        }
        const uint8_t *data = cluster_buf;
        // Without a marker the stored length is unknown, so a grain's worth is offered to zlib,
        // which stops at the end of its stream.
        uLong data_len = (uLong)cluster_bytes;
        if (e->has_marker) {
            VmdkGrainMarker marker;
            memcpy(&marker, cluster_buf, sizeof(marker));
            data = cluster_buf + sizeof(marker);
            data_len = le32_to_cpu(marker.size);
            // The size comes from the file. It is limited to what the buffer holds behind the
            // marker, so zlib does not read past the end.
            if (data_len == 0 || data_len > (uLong)(buf_bytes - sizeof(marker))) {
                ret = -EINVAL;
                goto out;
            }
        }
        uLongf out_len = (uLongf)cluster_bytes;
        if (uncompress(uncomp_buf, &out_len, data, data_len) != Z_OK) {
            ret = -EINVAL;
            goto out;
        }
        // A grain may unpack to less than its full size, such as a short last one, so the range is
        // checked against the bytes actually produced.
        if (offset_in_cluster < 0 || offset_in_cluster + bytes > (int64_t)out_len) {
            ret = -EINVAL;
            goto out;
        }
        zuvo_iovec_from_buf(qiov, qiov_offset, uncomp_buf + offset_in_cluster, bytes);
        ret = 0;
    }
out:
    g_free(uncomp_buf);
    g_free(cluster_buf);
    return ret;
}

// Writes N_BYTES of guest data at a grain that is already placed; updating the table is left to
// the caller. For a compressed extent the data becomes one marker and stream at the start of the
// grain, while otherwise it goes straight to its position and may span several adjacent grains.
int coroutine_fn vmdk_write_extent(VmdkExtent *e, int64_t cluster_offset, int64_t offset_in_cluster,
                                   ZUVOIOVector *qiov, size_t qiov_offset, uint64_t n_bytes,
                                   uint64_t offset)
{
    if (e->compressed) {
        if (!e->has_marker) {
            return -EINVAL;
        }
        uint64_t cluster_bytes = (uint64_t)e->cluster_sectors * BDRV_SECTOR_SIZE;
        uLongf buf_len = (uLongf)(cluster_bytes * 2);
        uint8_t *in = static_cast<uint8_t *>(g_try_malloc(n_bytes));
        // The marker and the stream share one buffer, so they reach the file in a single write.
        uint8_t *out = static_cast<uint8_t *>(g_try_malloc(sizeof(VmdkGrainMarker) + buf_len));
        int ret = 0;
        if (!in || !out) {
            ret = -ENOMEM;
        } else {
            zuvo_iovec_to_buf(qiov, qiov_offset, in, n_bytes);
            if (compress(out + sizeof(VmdkGrainMarker), &buf_len, in, (uLong)n_bytes) != Z_OK ||
                buf_len == 0) {
                ret = -EINVAL;
            } else {
                VmdkGrainMarker marker;
                // The marker records the guest sector the data belongs to and the length of the
                // stream. vmdk_read_compressed uses only the length.
                marker.lba = cpu_to_le64(offset >> SECTOR_BITS);
                marker.size = cpu_to_le32((uint32_t)buf_len);
                memcpy(out, &marker, sizeof(marker));
                int64_t len = (int64_t)(sizeof(marker) + buf_len);
                bdrv_co_debug_event(e->file->bs, BLKDBG_WRITE_COMPRESSED);
                ret = bdrv_co_pwrite(e->file, cluster_offset, len, out, 0);
                if (ret >= 0) {
                    // Allocation moved the end by a full grain, but the next one should follow
                    // right after the compressed data. A grain at byte 65536 with 10000 bytes ends
                    // at 75536, so the next starts at sector 148 instead of 256.
                    e->next_cluster_sector = DIV_ROUND_UP(cluster_offset + len, BDRV_SECTOR_SIZE);
                    ret = 0;
                }
            }
        }
        g_free(in);
        g_free(out);
        return ret;
    }
    int64_t write_offset = cluster_offset + offset_in_cluster;
    bdrv_co_debug_event(e->file->bs, BLKDBG_WRITE_AIO);
    int ret = bdrv_co_pwritev_part(e->file, write_offset, (int64_t)n_bytes, qiov, qiov_offset,
                                   (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    // The maximum keeps a rewrite of an older grain from moving the end backwards, which would let
    // the next allocation overwrite live data.
    e->next_cluster_sector =
        MAX(e->next_cluster_sector, DIV_ROUND_UP(write_offset + (int64_t)n_bytes, 512));
    return 0;
}

// Each pass serves one piece from a single source: the backing image, zeroes, a compressed grain
// or a run of plain grains. The first failure ends the request, with the pieces before it already
// in the buffer.
int coroutine_fn vmdk_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVmdkState *s = state_of(bs);
    VmdkExtent *extent = nullptr;
    size_t qiov_offset = 0;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (bytes > 0) {
        extent = find_extent(s, offset >> SECTOR_BITS, extent);
        if (!extent) {
            ret = -EIO;
            goto fail;
        }
        uint64_t cluster_offset;
        int r =
            get_cluster_offset(bs, extent, nullptr, (uint64_t)offset, false, &cluster_offset, 0, 0);
        int64_t in_cluster = offset_in_cluster(extent, offset);
        // A piece ends at the latest with its grain, because the next grain may have another state
        // or place.
        int64_t n_bytes = MIN(bytes, extent->cluster_sectors * BDRV_SECTOR_SIZE - in_cluster);
        if (r == VMDK_ERROR) {
            // A table that cannot be read or an entry no image holds: the
            // data is not known, so it is not reported as zeroes.
            ret = -EIO;
            goto fail;
        }
        if (r != VMDK_OK) {
            // An unallocated grain shows the backing image if there is one. A zeroed grain reads
            // as zeroes even then, since it hides the parent's data.
            if (bs->backing && r != VMDK_ZEROED) {
                if (!vmdk_is_cid_valid(bs)) {
                    ret = -EINVAL;
                    goto fail;
                }
                bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                ret = bdrv_co_preadv_part(bs->backing, offset, n_bytes, qiov, qiov_offset,
                                          (BdrvRequestFlags)0);
                if (ret < 0) {
                    goto fail;
                }
            } else {
                zuvo_iovec_memset(qiov, qiov_offset, 0, n_bytes);
            }
        } else if (extent->compressed) {
            ret = vmdk_read_compressed(extent, (int64_t)cluster_offset, in_cluster, qiov,
                                       qiov_offset, n_bytes);
            if (ret < 0) {
                goto fail;
            }
        } else {
            // The grains of this extent that follow at the next file
            // offsets are read with this one: one request instead of one a
            // grain.
            const int64_t grain_bytes = extent->cluster_sectors * BDRV_SECTOR_SIZE;
            const int64_t extent_end = extent->end_sector * BDRV_SECTOR_SIZE;
            // With 64 KiB grains, a read of 150000 bytes starting 4096 into a grain at file offset
            // 1048576 begins with 61440 bytes. If the next grain is at 1114112 the piece grows to
            // 126976, and with one more at 1179648 it covers all 150000.
            while (!extent->flat && n_bytes < bytes && offset + n_bytes < extent_end) {
                uint64_t next;
                if (get_cluster_offset(bs, extent, nullptr, (uint64_t)(offset + n_bytes), false,
                                       &next, 0, 0) != VMDK_OK ||
                    next != cluster_offset + (uint64_t)(in_cluster + n_bytes)) {
                    // A failed lookup only ends the run here. The grain is looked up again in the
                    // next pass, where the error is reported.
                    break;
                }
                // The last step may take part of a grain, limited by both the request and the end
                // of the extent.
                n_bytes += MIN(MIN(bytes - n_bytes, grain_bytes), extent_end - offset - n_bytes);
            }
            // Grain addresses come from the file, so the sum is tested before it is turned into a
            // signed offset.
            if (cluster_offset > (uint64_t)(INT64_MAX - in_cluster - n_bytes)) {
                ret = -EIO;
                goto fail;
            }
            bdrv_co_debug_event(extent->file->bs, BLKDBG_READ_AIO);
            ret = bdrv_co_preadv_part(extent->file, (int64_t)cluster_offset + in_cluster, n_bytes,
                                      qiov, qiov_offset, (BdrvRequestFlags)0);
            if (ret < 0) {
                goto fail;
            }
        }
        bytes -= n_bytes;
        offset += n_bytes;
        qiov_offset += n_bytes;
    }
    ret = 0;
fail:
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

// After a new grain at byte CLUSTER_OFFSET for the write of BYTES at guest
// OFFSET, of which the grain takes *N_BYTES: takes the grains of the same
// table that follow it, have no entry and are wholly written by the rest
// of the request, at the next sectors of the extent, so that one data
// write and one table update serve them all. Their count with this one;
// *N_BYTES grows by their bytes.
unsigned int allocate_following_grains(VmdkExtent *e, const VmdkMetaData *m,
                                       uint64_t cluster_offset, uint64_t offset, uint64_t bytes,
                                       uint64_t *n_bytes)
{
    const uint64_t grain_bytes = (uint64_t)e->cluster_sectors * BDRV_SECTOR_SIZE;
    const uint64_t extent_end = (uint64_t)e->end_sector * BDRV_SECTOR_SIZE;
    const uint32_t *entry = static_cast<const uint32_t *>(m->l2_cache_entry);
    unsigned int count = 1;
    // With 64 KiB grains, a 262144 byte write whose first grain is new at sector 1024 finds the
    // end at 1152. Three more free grains are taken, giving a count of 4, 262144 bytes and a new
    // end of 1536. Comparing the end with the expected byte offset keeps the run contiguous. Only
    // wholly written grains qualify, because nothing fills the rest of them from the backing
    // image.
    while (entry && m->l2_index + count < e->l2_size && *n_bytes + grain_bytes <= bytes &&
           offset + *n_bytes + grain_bytes <= extent_end && !entry[count] &&
           (uint64_t)e->next_cluster_sector * BDRV_SECTOR_SIZE ==
               cluster_offset + (uint64_t)count * grain_bytes &&
           e->next_cluster_sector + e->cluster_sectors <= VMDK_EXTENT_MAX_SECTORS) {
        e->next_cluster_sector += e->cluster_sectors;
        *n_bytes += grain_bytes;
        count++;
    }
    return count;
}

// The write path under the lock. ZEROED writes zeroed-grain entries
// instead of data; ZERO_DRY_RUN only checks that the range allows it.
int coroutine_fn vmdk_pwritev(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                              ZUVOIOVector *qiov, bool zeroed, bool zero_dry_run)
{
    BDRVVmdkState *s = state_of(bs);
    VmdkExtent *extent = nullptr;
    size_t qiov_offset = 0;
    // Only the start is tested here; a request running past the last extent fails later, when
    // find_extent returns null.
    if (DIV_ROUND_UP(offset, BDRV_SECTOR_SIZE) > (uint64_t)bs->total_sectors) {
        error_report("Wrong offset: offset=0x%" PRIx64 " total_sectors=0x%" PRIx64, offset,
                     (uint64_t)bs->total_sectors);
        return -EIO;
    }
    while (bytes > 0) {
        extent = find_extent(s, (int64_t)(offset >> SECTOR_BITS), extent);
        if (!extent) {
            return -EIO;
        }
        if (extent->sesparse) {
            return -ENOTSUP;
        }
        int64_t in_cluster = offset_in_cluster(extent, (int64_t)offset);
        int64_t cluster_bytes = extent->cluster_sectors * BDRV_SECTOR_SIZE;
        uint64_t n_bytes = MIN(bytes, (uint64_t)(cluster_bytes - in_cluster));
        VmdkMetaData m_data = {};
        uint64_t cluster_offset;
        // Compressed and zeroed writes only look at first: the former must not touch an existing
        // grain, the latter needs no data space. Plain writes allocate at once and have the grain
        // filled around the range passed here.
        int ret = get_cluster_offset(bs, extent, &m_data, offset, !(extent->compressed || zeroed),
                                     &cluster_offset, (uint64_t)in_cluster,
                                     (uint64_t)in_cluster + n_bytes);
        if (extent->compressed) {
            // A compressed grain cannot be rewritten in place, since the new stream may be longer
            // than the old and run into the grain behind it.
            if (ret == VMDK_OK) {
                error_report("Could not write to allocated cluster for streamOptimized");
                return -EIO;
            }
            if (!zeroed) {
                if (ret == VMDK_UNALLOC && !m_data.l2_cache_entry) {
                    // No grain table: this extent's tables are all made at
                    // creation, so a missing one is not written.
                    return -ENOTSUP;
                }
                ret = get_cluster_offset(bs, extent, &m_data, offset, true, &cluster_offset, 0, 0);
            }
        }
        if (ret == VMDK_UNALLOC && !zeroed) {
            // A grain without a table.
            return -ENOTSUP;
        }
        if (ret == VMDK_ERROR) {
            return -EINVAL;
        }
        if (zeroed) {
            // A zeroed-grain entry stands for a full grain, so a partial one is refused with
            // -ENOTSUP.
            if (extent->has_zero_grain && in_cluster == 0 && n_bytes >= (uint64_t)cluster_bytes) {
                n_bytes = (uint64_t)cluster_bytes;
                if (ret == VMDK_UNALLOC && !m_data.l2_cache_entry) {
                    return -ENOTSUP;
                }
                // A grain that is zeroed already needs no write. An allocated one has its entry
                // replaced, and its data in the file is no longer referenced.
                if (!zero_dry_run && ret != VMDK_ZEROED) {
                    if (vmdk_L2update(extent, &m_data, VMDK_GTE_ZEROED) != VMDK_OK) {
                        return -EIO;
                    }
                }
            } else {
                return -ENOTSUP;
            }
        } else {
            // A compressed write must supply the complete grain, because there is no later chance
            // to add to it. Only the last grain of the extent may be short.
            if (extent->compressed &&
                !(in_cluster == 0 &&
                  (n_bytes == (uint64_t)cluster_bytes ||
                   (int64_t)(offset + n_bytes) == extent->end_sector * BDRV_SECTOR_SIZE))) {
                return -EINVAL;
            }
            unsigned int grains = 1;
            // Looking for followers makes sense only when this grain is new, since they are placed
            // directly behind it. Compressed grains vary in length and are written one at a time.
            if (m_data.new_allocation && !extent->compressed) {
                grains = allocate_following_grains(extent, &m_data, cluster_offset, offset, bytes,
                                                   &n_bytes);
            }
            ret = vmdk_write_extent(extent, (int64_t)cluster_offset, in_cluster, qiov, qiov_offset,
                                    n_bytes, offset);
            if (ret) {
                return ret;
            }
            // The entries are written only after the data write succeeded, so a failed write never
            // leaves the table naming grains without the data.
            if (m_data.new_allocation) {
                if (vmdk_L2update(extent, &m_data, (uint32_t)(cluster_offset >> SECTOR_BITS),
                                  grains, (uint32_t)extent->cluster_sectors) != VMDK_OK) {
                    return -EIO;
                }
            }
        }
        bytes -= n_bytes;
        offset += n_bytes;
        qiov_offset += n_bytes;

        // The ID changes once per open image, which lets child images notice that their parent was
        // modified. The flag is set after success, so a failed rewrite is attempted again by the
        // next write.
        if (!s->cid_updated) {
            ret = vmdk_write_cid(bs, g_random_int());
            if (ret < 0) {
                return ret;
            }
            s->cid_updated = true;
        }
    }
    return 0;
}

int coroutine_fn vmdk_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVmdkState *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    int ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, qiov, false, false);
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

// The data itself takes the normal write path, where the extent's own flag decides on compression.
// A request of zero bytes is the caller's signal that the stream is complete.
int coroutine_fn vmdk_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                            ZUVOIOVector *qiov)
{
    if (bytes == 0) {
        // The end of the stream: one zeroed sector after the data.
        BDRVVmdkState *s = state_of(bs);
        if (s->num_extents != 1) {
            return -ENOTSUP;
        }
        VmdkExtent *e = &s->extents[0];
        int64_t length = bdrv_co_getlength(e->file->bs);
        if (length < 0) {
            return (int)length;
        }
        // Grains may end in the middle of a sector, while the closing sector must start on a
        // boundary: a length of 70000 becomes 70144.
        length = ROUND_UP(length, BDRV_SECTOR_SIZE);
        uint8_t zero[BDRV_SECTOR_SIZE] = {};
        int ret = bdrv_co_pwrite(e->file, length, BDRV_SECTOR_SIZE, zero, 0);
        return ret < 0 ? ret : 0;
    }
    return vmdk_co_pwritev(bs, offset, bytes, qiov, (BdrvRequestFlags)0);
}

// Runs the write path twice under one hold of the lock, so no other write can change the grains
// between the check and the update. An -ENOTSUP from the first pass goes back to the caller.
int coroutine_fn vmdk_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       BdrvRequestFlags)
{
    BDRVVmdkState *s = state_of(bs);
    zuvo_co_mutex_lock(&s->lock);
    // Nothing changes unless every piece can take a zeroed-grain entry.
    int ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, true);
    if (!ret) {
        ret = vmdk_pwritev(bs, (uint64_t)offset, (uint64_t)bytes, nullptr, true, false);
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

// Reports the state of at most one grain per call, with the length in *pnum; the caller asks again
// for the rest. A result of 0 means that this image has no data here.
int coroutine_fn vmdk_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file)
{
    BDRVVmdkState *s = state_of(bs);
    VmdkExtent *extent = find_extent(s, offset >> SECTOR_BITS, nullptr);
    if (!extent) {
        return -EIO;
    }
    zuvo_co_mutex_lock(&s->lock);
    uint64_t cluster_offset;
    int r = get_cluster_offset(bs, extent, nullptr, (uint64_t)offset, false, &cluster_offset, 0, 0);
    zuvo_co_mutex_unlock(&s->lock);
    int64_t in_cluster = offset_in_cluster(extent, offset);
    *pnum = MIN(bytes, extent->cluster_sectors * BDRV_SECTOR_SIZE - in_cluster);
    switch (r) {
    case VMDK_ERROR:
        return -EIO;
    case VMDK_UNALLOC:
        return 0;
    case VMDK_ZEROED:
        return BDRV_STATUS_ZERO;
    default:
        break;
    }
    int ret = BDRV_STATUS_DATA;
    *file = extent->file->bs;
    // Compressed data has no byte-for-byte position in the file, so no offset is reported for it.
    if (extent->compressed) {
        return ret | BDRV_STATUS_COMPRESSED;
    }
    ret |= BDRV_STATUS_OFFSET_VALID;
    *map = (int64_t)cluster_offset + in_cluster;
    // A flat extent maps everything as data, even holes in its file. This flag asks the block
    // layer to look for zeroes in the file below.
    if (extent->flat) {
        ret |= BDRV_STATUS_RECURSE;
    }
    return ret;
}

// Walks the disk one grain at a time and stops at the first problem, so the corruption count rises
// by at most one per call. Repair is not supported.
int coroutine_fn vmdk_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BDRVVmdkState *s = state_of(bs);
    if (fix) {
        return -ENOTSUP;
    }
    int64_t sector_num = 0;
    int64_t total_sectors = bs->total_sectors;
    VmdkExtent *extent = nullptr;
    int ret = 0;
    for (;;) {
        if (sector_num >= total_sectors) {
            return 0;
        }
        extent = find_extent(s, sector_num, extent);
        if (!extent) {
            fprintf(stderr, "ERROR: could not find extent for sector %" PRId64 "\n", sector_num);
            ret = -EINVAL;
            break;
        }
        uint64_t cluster_offset;
        ret = get_cluster_offset(bs, extent, nullptr, (uint64_t)sector_num << SECTOR_BITS, false,
                                 &cluster_offset, 0, 0);
        if (ret == VMDK_ERROR) {
            fprintf(stderr, "ERROR: could not get cluster_offset for sector %" PRId64 "\n",
                    sector_num);
            break;
        }
        if (ret == VMDK_OK) {
            int64_t extent_len = bdrv_co_getlength(extent->file->bs);
            if (extent_len < 0) {
                fprintf(stderr, "ERROR: could not get extent file length for sector %" PRId64 "\n",
                        sector_num);
                ret = (int)extent_len;
                break;
            }
            // Only the start of the grain is compared with the file length, so a grain that begins
            // inside the file and is cut off by its end is not reported.
            if (cluster_offset >= (uint64_t)extent_len) {
                fprintf(stderr, "ERROR: cluster offset for sector %" PRId64 " points after EOF\n",
                        sector_num);
                ret = -EINVAL;
                break;
            }
        }
        sector_num += extent->cluster_sectors;
    }
    result->corruptions++;
    return ret;
}

int coroutine_fn vmdk_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVmdkState *s = state_of(bs);
    assert(s->num_extents);
    // The caller gets one description for the whole image, so extents that differ in kind or grain
    // size cannot be described. The grain size does not matter when all are flat, and cluster_size
    // is then left as it was.
    for (int i = 1; i < s->num_extents; i++) {
        if (s->extents[i].flat != s->extents[0].flat ||
            s->extents[i].compressed != s->extents[0].compressed ||
            (!s->extents[0].flat &&
             s->extents[i].cluster_sectors != s->extents[0].cluster_sectors)) {
            return -ENOTSUP;
        }
    }
    bdi->needs_compressed_writes = s->extents[0].compressed;
    if (!s->extents[0].flat) {
        bdi->cluster_size = (int)(s->extents[0].cluster_sectors << SECTOR_BITS);
    }
    return 0;
}

int64_t coroutine_fn vmdk_co_get_allocated_file_size(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    int64_t ret = bdrv_co_get_allocated_file_size(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    for (int i = 0; i < s->num_extents; i++) {
        // Extents embedded in the main file share its child node, which was counted above; adding
        // them again would count the same space twice.
        if (s->extents[i].file == bs->file) {
            continue;
        }
        int64_t r = bdrv_co_get_allocated_file_size(s->extents[i].file->bs);
        if (r < 0) {
            return r;
        }
        ret += r;
    }
    return ret;
}

// Only flat extents are asked, because they expose their file's contents directly. In the others a
// grain without an entry does not depend on what the file holds.
bool vmdk_has_zero_init(BlockDriverState *bs)
{
    BDRVVmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        if (s->extents[i].flat && !bdrv_has_zero_init(s->extents[i].file->bs)) {
            return false;
        }
    }
    return true;
}

void vmdk_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVVmdkState *s = state_of(bs);
    for (int i = 0; i < s->num_extents; i++) {
        if (!s->extents[i].flat) {
            // The zero write path accepts only whole grains, so requests are aligned to the
            // largest grain of any extent. Extents with 64 KiB and 128 KiB grains give 131072.
            bs->bl.pwrite_zeroes_alignment =
                MAX(bs->bl.pwrite_zeroes_alignment,
                    (uint32_t)(s->extents[i].cluster_sectors << SECTOR_BITS));
        }
    }
}

} // namespace

// Replaces the content ID in the description text and leaves parentCID as it is. The description
// is either an area of fixed size inside the image or, when desc_offset is 0, a file of its own
// whose length may change.
int coroutine_fn vmdk_write_cid(BlockDriverState *bs, uint32_t cid)
{
    BDRVVmdkState *s = state_of(bs);
    int64_t desc_buf_size;
    if (s->desc_offset == 0) {
        desc_buf_size = bdrv_co_getlength(bs->file->bs);
        if (desc_buf_size < 0) {
            return (int)desc_buf_size;
        }
        // The length comes from the file system, so it is limited to 16 MiB before that much
        // memory is allocated.
        if (desc_buf_size > 16LL << 20) {
            error_report("VMDK description file too big");
            return -EFBIG;
        }
    } else {
        desc_buf_size = DESC_SIZE;
    }
    // The extra zero byte ends the string for strstr even when the file fills the whole buffer.
    g_autofree char *desc = static_cast<char *>(g_malloc0(desc_buf_size + 1));
    int ret = bdrv_co_pread(bs->file, (int64_t)s->desc_offset, desc_buf_size, desc, 0);
    if (ret < 0) {
        return ret;
    }
    if (s->desc_offset != 0) {
        desc[desc_buf_size - 1] = '\0';
    }
    const char *p_name = strstr(desc, "parentCID");
    if (!p_name) {
        return -EINVAL;
    }
    // The part from parentCID on is copied first and appended unchanged after the new ID.
    g_autofree char *kept = g_strdup(p_name);
    char *cid_at = strstr(desc, "CID");
    if (!cid_at) {
        return -EINVAL;
    }
    // The new text: everything through the character after "CID", the new
    // ID, then the kept text from "parentCID" on. It must fit where the
    // old one was read from.
    size_t head = (size_t)(cid_at - desc) + 4;
    // The ID is printed without leading zeroes, so the text can change length: replacing fffffffe
    // with 1f makes it 6 characters shorter.
    g_autofree char *text = g_strdup_printf("%.*s%" PRIx32 "\n%s", (int)head, desc, cid, kept);
    size_t len = strlen(text);
    if (s->desc_offset != 0 && len > (size_t)desc_buf_size - 1) {
        return -EFBIG;
    }
    if (s->desc_offset != 0) {
        // The embedded area is rewritten whole: no old tail stays behind.
        memset(desc, 0, desc_buf_size);
        memcpy(desc, text, len);
        ret = bdrv_co_pwrite_sync(bs->file, (int64_t)s->desc_offset, desc_buf_size, desc, 0);
        return ret < 0 ? ret : 0;
    }
    ret = bdrv_co_pwrite_sync(bs->file, 0, (int64_t)len, text, 0);
    if (ret < 0) {
        return ret;
    }
    // A shorter text would otherwise leave the last bytes of the old one behind it in the file.
    if ((int64_t)len < desc_buf_size) {
        ret = bdrv_co_truncate(bs->file, (int64_t)len, false, PREALLOC_MODE_OFF,
                               (BdrvRequestFlags)0, nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Installs the functions of this unit in the driver table and leaves its other members untouched.
// The functions have internal linkage, so this table is how other code reaches them.
void vmdk_fill_io_ops(BlockDriver *drv)
{
    drv->bdrv_refresh_limits = vmdk_refresh_limits;
    drv->bdrv_has_zero_init = vmdk_has_zero_init;
    drv->bdrv_co_preadv = vmdk_co_preadv;
    drv->bdrv_co_pwritev = vmdk_co_pwritev;
    drv->bdrv_co_pwrite_zeroes = vmdk_co_pwrite_zeroes;
    drv->bdrv_co_pwritev_compressed = vmdk_co_pwritev_compressed;
    drv->bdrv_co_block_status = vmdk_co_block_status;
    drv->bdrv_co_get_allocated_file_size = vmdk_co_get_allocated_file_size;
    drv->bdrv_co_get_info = vmdk_co_get_info;
    drv->bdrv_co_check = vmdk_co_check;
}

} // namespace vmdk
