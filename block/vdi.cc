// The VDI image format: a 512-byte little-endian header, a block map of
// 32-bit entries and 1 MiB data blocks placed in the order they are first
// written. Dynamic images allocate blocks on demand, static ones have every
// block at creation. Images with a parent or a link are refused. The image
// file is untrusted: every header field is checked before it sizes the
// block map or addresses the file.
#include "util/osdep.h"
#include "block/vdi.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "migration/vmstate-ram.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/uuid.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

namespace
{

// Maps guest offsets to file offsets through a block map that stays in memory while the image is
// open. Open reads and checks the header, then loads the map; reads and status queries look up one
// entry per block under the shared map lock and treat unallocated blocks as zeros. A write to an
// unallocated block takes the lock exclusively, fills the next free data block and records it in
// memory, and once its loop ends write_back puts the header and the affected map sectors in the
// file. Creation builds the same header and map from scratch through a block backend.
constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
constexpr uint32_t VDI_TYPE_STATIC = 2;
constexpr uint32_t VDI_UNALLOCATED = 0xFFFFFFFF;
constexpr uint32_t VDI_DISCARDED = 0xFFFFFFFE;
constexpr uint32_t DEFAULT_CLUSTER_SIZE = 1 << 20;
// At this limit the block map takes 0x1FFFFF80 * 4 = 0x7FFFFE00 bytes, a whole number of sectors
// that still fits a signed 32-bit integer. Behind a 0x200-byte header the data then starts at
// 0x80000000, which fits the 32-bit offset_data field.
constexpr uint32_t VDI_BLOCKS_IN_IMAGE_MAX = 0x1FFFFF80;
// The cast makes the product 64 bits wide; in 32 bits it would wrap. The result is 128 MiB short
// of 512 TiB.
constexpr uint64_t VDI_DISK_SIZE_MAX = (uint64_t)VDI_BLOCKS_IN_IMAGE_MAX * DEFAULT_CLUSTER_SIZE;
constexpr const char VDI_TEXT[] = "<<< ZUVO VM Virtual Disk Image >>>\n";
// 512 / 4 = 128 entries, so the entry of guest block 130 is the third one in map sector 1.
constexpr uint32_t ENTRIES_PER_SECTOR = BDRV_SECTOR_SIZE / 4;

// The file is little-endian, as is the host: records are used as read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// One comparison covers both markers, since they are the two highest 32-bit values. True does not
// mean that the index lies within the image; vdi_co_check tests that separately.
bool vdi_allocated(uint32_t entry)
{
    return entry < VDI_DISCARDED;
}

// The on-disk layout byte for byte, read and written in one piece. Packing rules out padding, and
// the asserts below pin the total size and the offsets of key fields, so a resized field fails to
// compile instead of shifting the ones after it.
struct __attribute__((packed)) VdiHeader {
    char text[64];
    uint32_t signature;
    uint32_t version;
    uint32_t header_size;
    uint32_t image_type;
    uint32_t image_flags;
    char description[256];
    uint32_t offset_bmap;
    uint32_t offset_data;
    uint32_t cylinders;
    uint32_t heads;
    uint32_t sectors;
    uint32_t sector_size;
    uint32_t unused1;
    uint64_t disk_size;
    uint32_t block_size;
    uint32_t block_extra;
    uint32_t blocks_in_image;
    uint32_t blocks_allocated;
    uint8_t uuid_image[16];
    uint8_t uuid_last_snap[16];
    uint8_t uuid_link[16];
    uint8_t uuid_parent[16];
    uint64_t unused2[7];
};
static_assert(sizeof(VdiHeader) == 512);
static_assert(offsetof(VdiHeader, signature) == 64);
static_assert(offsetof(VdiHeader, offset_bmap) == 340);
static_assert(offsetof(VdiHeader, disk_size) == 368);
static_assert(offsetof(VdiHeader, blocks_in_image) == 384);
static_assert(offsetof(VdiHeader, uuid_image) == 392);
static_assert(offsetof(VdiHeader, uuid_parent) == 440);

// Converts the UUIDs between the file's mixed-endian layout and the
// in-memory big-endian one (the integers are little-endian on both sides
// on this host).
void swap_uuid(uint8_t *field)
{
    ZuvoUUID u;
    memcpy(u.data, field, 16);
    u = zuvo_uuid_bswap(u);
    memcpy(field, u.data, 16);
}

// The swap is its own inverse, so the same call serves after a read and before a write. It has to
// run exactly once per transfer: the open image's header keeps the in-memory form, and write_back
// swaps only its copy.
void header_swap_uuids(VdiHeader *h)
{
    swap_uuid(h->uuid_image);
    swap_uuid(h->uuid_last_snap);
    swap_uuid(h->uuid_link);
    swap_uuid(h->uuid_parent);
}

bool uuid_is_null(const uint8_t *field)
{
    ZuvoUUID u;
    memcpy(u.data, field, 16);
    return zuvo_uuid_is_null(&u);
}

void new_uuid(uint8_t *field)
{
    ZuvoUUID u;
    zuvo_uuid_generate(&u);
    memcpy(field, u.data, 16);
}

// Once the image is open, bmap entries and header.blocks_allocated change only with bmap_lock held
// exclusively. Where both locks are needed, write_back_lock is taken first; taking it while
// holding bmap_lock could deadlock against write_back.
struct BDRVVdiState {
    uint32_t *bmap;
    uint32_t block_size;
    uint32_t bmap_sector;
    // Rounded up to whole sectors, so write_back can copy full sectors out of bmap even at its
    // end. Three blocks need 12 bytes of entries and get 512.
    uint64_t bmap_bytes;
    VdiHeader header;
    CoRwlock bmap_lock;
    // Serialises the write-back of the header and block-map sectors so
    // that the copy written last is the newest.
    CoMutex write_back_lock;
    // The buffer a new block is assembled in: zeros outside the piece of
    // the allocation in progress (allocations run one at a time under the
    // exclusive block-map lock). Made on the first allocation.
    uint8_t *block_buf;
    Error *migration_blocker;
};

BDRVVdiState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVdiState *>(bs->opaque);
}

int vdi_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The whole 512-byte header has to be present, although only the signature is looked at.
    if (buf_size < (int)sizeof(VdiHeader)) {
        return 0;
    }
    uint32_t sig;
    // Copied out because buf need not be aligned for a 32-bit load.
    memcpy(&sig, buf + offsetof(VdiHeader, signature), 4);
    return sig == VDI_SIGNATURE ? 100 : 0;
}

// The header checks of open in their fixed order.
int check_header(const VdiHeader &h, Error **errp)
{
    if (h.signature != VDI_SIGNATURE) {
        error_setg(errp, "Image not in VDI format (bad signature %08x)", h.signature);
        return -EINVAL;
    }
    if (h.version != VDI_VERSION_1_1) {
        error_setg(errp, "unsupported VDI image (version %u.%u)", h.version >> 16,
                   h.version & 0xffff);
        return -ENOTSUP;
    }
    // The map's position is later kept as a sector number, and that division would lose the
    // remainder of an unaligned offset.
    if (h.offset_bmap % BDRV_SECTOR_SIZE) {
        error_setg(errp, "unsupported VDI image (unaligned block map offset 0x%x)", h.offset_bmap);
        return -ENOTSUP;
    }
    if (h.offset_data % BDRV_SECTOR_SIZE) {
        error_setg(errp, "unsupported VDI image (unaligned data offset 0x%x)", h.offset_data);
        return -ENOTSUP;
    }
    if (h.sector_size != BDRV_SECTOR_SIZE) {
        error_setg(errp, "unsupported VDI image (sector size %u is not %llu)", h.sector_size,
                   (unsigned long long)BDRV_SECTOR_SIZE);
        return -ENOTSUP;
    }
    if (h.block_size != DEFAULT_CLUSTER_SIZE) {
        error_setg(errp, "unsupported VDI image (block size %u is not %u)", h.block_size,
                   DEFAULT_CLUSTER_SIZE);
        return -ENOTSUP;
    }
    // The product is taken in 64 bits because blocks_in_image is not limited until further down.
    // This check is what keeps block indexes inside the map: for any guest offset below disk_size,
    // offset / block_size is less than blocks_in_image. Three blocks hold 3145728 bytes, so a disk
    // of 3146240 bytes is refused.
    if (h.disk_size > (uint64_t)h.blocks_in_image * h.block_size) {
        error_setg(errp, "unsupported VDI image (disk size %llu, image bitmap has room for %llu)",
                   (unsigned long long)h.disk_size,
                   (unsigned long long)((uint64_t)h.blocks_in_image * h.block_size));
        return -ENOTSUP;
    }
    if (!uuid_is_null(h.uuid_link)) {
        error_setg(errp, "unsupported VDI image (non-NULL link UUID)");
        return -ENOTSUP;
    }
    if (!uuid_is_null(h.uuid_parent)) {
        error_setg(errp, "unsupported VDI image (non-NULL parent UUID)");
        return -ENOTSUP;
    }
    if (h.blocks_in_image > VDI_BLOCKS_IN_IMAGE_MAX) {
        error_setg(errp, "unsupported VDI image (too many blocks %u, max is %u)",
                   h.blocks_in_image, VDI_BLOCKS_IN_IMAGE_MAX);
        return -ENOTSUP;
    }
    return 0;
}

int vdi_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVVdiState *s = state_of(bs);
    VdiHeader h;
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }

    bdrv_graph_rdlock_main_loop();
    {
        ret = bdrv_pread(bs->file, 0, sizeof(h), &h, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read VDI header");
            goto fail;
        }
        header_swap_uuids(&h);
        // Tested before the rounding below, which would wrap to a small number for a size close to
        // 2^64.
        if (h.disk_size > VDI_DISK_SIZE_MAX) {
            error_setg(errp,
                       "Unsupported VDI image size (size is 0x%llx, max supported is 0x%llx)",
                       (unsigned long long)h.disk_size, (unsigned long long)VDI_DISK_SIZE_MAX);
            ret = -ENOTSUP;
            goto fail;
        }
        // A size between sectors is taken up to the next sector.
        h.disk_size = ROUND_UP(h.disk_size, BDRV_SECTOR_SIZE);
        // The rounded size is the one checked. Capacity is a multiple of 1 MiB, so rounding up to
        // a sector cannot push a size that fits over the limit.
        ret = check_header(h, errp);
        if (ret < 0) {
            goto fail;
        }
        // Computed after check_header has limited the block count, and from a 64-bit product.
        s->bmap_bytes = ROUND_UP((uint64_t)h.blocks_in_image * 4, BDRV_SECTOR_SIZE);
        // The block map sizes an allocation: it must be in the file.
        int64_t file_length = bdrv_getlength(bs->file->bs);
        if (file_length < 0) {
            ret = (int)file_length;
            error_setg_errno(errp, -ret, "Could not get the size of the image file");
            goto fail;
        }
        // The sum is 64 bits wide, so it cannot wrap. With the map at 512 and 200 blocks, 800
        // bytes of entries round up to 1024 and the file must be at least 1536 bytes long.
        if ((uint64_t)h.offset_bmap + s->bmap_bytes > (uint64_t)file_length) {
            error_setg(errp, "unsupported VDI image (block map past the end of the file)");
            ret = -ENOTSUP;
            goto fail;
        }

        bs->total_sectors = (int64_t)(h.disk_size / BDRV_SECTOR_SIZE);
        s->block_size = h.block_size;
        s->bmap_sector = h.offset_bmap / BDRV_SECTOR_SIZE;
        s->header = h;

        // An image with no blocks still gets one sector of memory, so a null result means only
        // that memory ran out. The read below is then skipped.
        s->bmap = static_cast<uint32_t *>(
            zuvo_try_blockalign(bs->file->bs, s->bmap_bytes ? s->bmap_bytes : BDRV_SECTOR_SIZE));
        if (!s->bmap) {
            error_setg(errp, "Could not allocate memory for the block map");
            ret = -ENOMEM;
            goto fail;
        }
        if (s->bmap_bytes) {
            ret = bdrv_pread(bs->file, (int64_t)s->bmap_sector * BDRV_SECTOR_SIZE,
                             (int64_t)s->bmap_bytes, s->bmap, 0);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Could not read the block map");
                goto fail_free;
            }
        }
    }
    bdrv_graph_rdunlock_main_loop();

    error_setg(&s->migration_blocker,
               "The vdi format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    // The graph lock has already been released here, so this path frees the map itself; jumping to
    // fail_free would release the lock a second time.
    if (ret < 0) {
        zuvo_vfree(s->bmap);
        s->bmap = nullptr;
        return ret;
    }
    zuvo_co_rwlock_init(&s->bmap_lock);
    zuvo_co_mutex_init(&s->write_back_lock);
    return 0;

// Falls through to fail: the first label is for errors after the map was allocated, the second for
// earlier ones, and both leave with the graph lock released.
fail_free:
    zuvo_vfree(s->bmap);
    s->bmap = nullptr;
fail:
    bdrv_graph_rdunlock_main_loop();
    return ret;
}

// Writes nothing to the file, because a write that allocates calls write_back before it returns.
// The node must have no requests in flight, as they use both buffers freed here.
void vdi_close(BlockDriverState *bs)
{
    BDRVVdiState *s = state_of(bs);
    zuvo_vfree(s->bmap);
    s->bmap = nullptr;
    zuvo_vfree(s->block_buf);
    s->block_buf = nullptr;
    migrate_del_blocker(&s->migration_blocker);
}

int vdi_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

int vdi_make_empty(BlockDriverState *)
{
    return 0;
}

bool vdi_has_zero_init(BlockDriverState *bs)
{
    // Creation only extends the file for a static image and writes no zeros to its data blocks, so
    // their first contents are whatever the file below provides. A dynamic image starts with no
    // blocks, and those read as zeros.
    if (state_of(bs)->header.image_type == VDI_TYPE_STATIC) {
        return bdrv_has_zero_init(bs->file->bs) != 0;
    }
    return true;
}

int coroutine_fn vdi_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = (int)state_of(bs)->block_size;
    bdi->vm_state_offset = 0;
    return 0;
}

// The file offset of byte IN_BLOCK of the data block ENTRY.
int64_t data_offset(const BDRVVdiState *s, uint32_t entry, uint32_t in_block)
{
    // The casts widen the sum before the multiplication. With offset_data 0x400, entry 2 and
    // in_block 0x1000 the result is 0x400 + 0x200000 + 0x1000 = 0x201400.
    return (int64_t)s->header.offset_data + (int64_t)entry * s->block_size + in_block;
}

// The lock is dropped before the caller uses the entry, which is enough because an allocated entry
// is never changed again while the image is open. A reader that arrives during an allocation waits
// until the new block's data write has finished, so it cannot see an entry whose block is still
// being written. BLOCK must be below blocks_in_image.
uint32_t coroutine_fn read_entry(BDRVVdiState *s, uint64_t block)
{
    zuvo_co_rwlock_rdlock(&s->bmap_lock);
    uint32_t entry = s->bmap[block];
    zuvo_co_rwlock_unlock(&s->bmap_lock);
    return entry;
}

// Answers for one block at most: *pnum stops at the block's end even if the next one has the same
// state, and the caller asks again from there. *map and *file are set only for allocated blocks.
int coroutine_fn vdi_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                     int64_t bytes, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    BDRVVdiState *s = state_of(bs);
    uint64_t block = (uint64_t)offset / s->block_size;
    uint32_t in_block = (uint32_t)((uint64_t)offset % s->block_size);
    *pnum = MIN(bytes, (int64_t)(s->block_size - in_block));
    uint32_t entry = read_entry(s, block);
    if (!vdi_allocated(entry)) {
        return BDRV_STATUS_ZERO;
    }
    *map = data_offset(s, entry, in_block);
    *file = bs->file->bs;
    int ret = BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    // A static image has all its blocks mapped from creation, so the map cannot tell whether one
    // was ever written. The flag asks the block layer to look at the file below for zeros.
    if (s->header.image_type == VDI_TYPE_STATIC) {
        ret |= BDRV_STATUS_RECURSE;
    }
    return ret;
}

int coroutine_fn vdi_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVdiState *s = state_of(bs);
    uint64_t done = 0;
    // Each pass handles the part of the request within one block, since neighbouring guest blocks
    // may lie far apart in the file. A 1 MiB read at offset 0x180000 takes 512 KiB from the second
    // half of block 1 and 512 KiB from the start of block 2. An error ends the read with the
    // earlier parts already in qiov.
    while (bytes > 0) {
        uint64_t block = (uint64_t)offset / s->block_size;
        uint32_t in_block = (uint32_t)((uint64_t)offset % s->block_size);
        int64_t n = MIN(bytes, (int64_t)(s->block_size - in_block));
        uint32_t entry = read_entry(s, block);
        if (!vdi_allocated(entry)) {
            zuvo_iovec_memset(qiov, done, 0, (size_t)n);
        } else {
            int ret = bdrv_co_preadv_part(bs->file, data_offset(s, entry, in_block), n, qiov,
                                          done, (BdrvRequestFlags)0);
            if (ret < 0) {
                return ret;
            }
        }
        bytes -= n;
        offset += n;
        done += (uint64_t)n;
    }
    return 0;
}

// Writes the header and the block-map sectors holding the entries of
// guest blocks FIRST..LAST from the current in-memory state. Copies are
// taken and written under one mutex, each after the allocations whose
// block writes are complete, so a later write-back never loses to an
// earlier one.
int coroutine_fn write_back(BlockDriverState *bs, uint64_t first, uint64_t last)
{
    BDRVVdiState *s = state_of(bs);
    // FIRST and LAST are both included. Blocks 5..130 cover map sectors 0..1, or 1024 bytes; with
    // the map at sector 1 they follow the header and go out as one write of 1536 bytes. Blocks
    // 130..300 cover sectors 1..2, so the header and the map sectors need two writes.
    uint64_t first_sector = first / ENTRIES_PER_SECTOR;
    uint64_t last_sector = last / ENTRIES_PER_SECTOR;
    size_t map_bytes = (size_t)(last_sector - first_sector + 1) * BDRV_SECTOR_SIZE;
    // The map sectors that follow the header directly go out with it in
    // one write.
    const bool joined = s->bmap_sector + first_sector == 1;
    size_t joined_bytes = joined ? map_bytes : 0;
    // The header sits at the front with the map copy right behind it, which is what lets the
    // joined case write both from a single buffer.
    uint8_t *buf =
        static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, sizeof(VdiHeader) + map_bytes));
    int ret = -ENOMEM;
    if (buf) {
        VdiHeader *h = reinterpret_cast<VdiHeader *>(buf);
        uint8_t *map = buf + sizeof(VdiHeader);
        zuvo_co_mutex_lock(&s->write_back_lock);
        // Shared: no allocation is half done while the copies are taken.
        zuvo_co_rwlock_rdlock(&s->bmap_lock);
        *h = s->header;
        memcpy(map, reinterpret_cast<uint8_t *>(s->bmap) + first_sector * BDRV_SECTOR_SIZE,
               map_bytes);
        // Released before the file is written, so that other requests can go on during the I/O. An
        // allocation made from here on is missing from this copy, but its own write_back queues on
        // the mutex and writes a newer one.
        zuvo_co_rwlock_unlock(&s->bmap_lock);
        header_swap_uuids(h);
        ret = bdrv_co_pwrite(bs->file, 0, (int64_t)(sizeof(VdiHeader) + joined_bytes), h,
                             (BdrvRequestFlags)0);
        // After a failed header write the map sectors are not attempted.
        if (ret >= 0 && !joined) {
            ret = bdrv_co_pwrite(
                bs->file, (int64_t)(s->bmap_sector + first_sector) * BDRV_SECTOR_SIZE,
                (int64_t)map_bytes, map, (BdrvRequestFlags)0);
        }
        zuvo_co_mutex_unlock(&s->write_back_lock);
    }
    zuvo_vfree(buf);
    return ret < 0 ? ret : 0;
}

// Splits the request at block boundaries as the read path does. Data for allocated blocks is
// written in place; the others are allocated one by one, and the range of guest blocks touched
// that way is handed to write_back once at the end rather than after every block.
int coroutine_fn vdi_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVdiState *s = state_of(bs);
    uint64_t done = 0;
    uint64_t first_allocated = UINT64_MAX;
    uint64_t last_allocated = 0;
    int ret = 0;
    while (bytes > 0) {
        uint64_t block = (uint64_t)offset / s->block_size;
        uint32_t in_block = (uint32_t)((uint64_t)offset % s->block_size);
        int64_t n = MIN(bytes, (int64_t)(s->block_size - in_block));

        zuvo_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = s->bmap[block];
        if (!vdi_allocated(entry)) {
            // The upgrade may have to wait while another coroutine takes its turn with the lock,
            // so the entry read under the shared lock can be out of date and is read again.
            // Without that, two writers could each allocate a block for the same guest block and
            // one write would be lost.
            zuvo_co_rwlock_upgrade(&s->bmap_lock);
            entry = s->bmap[block];
            if (vdi_allocated(entry)) {
                // Another writer allocated it meanwhile.
                zuvo_co_rwlock_downgrade(&s->bmap_lock);
            }
        }
        if (vdi_allocated(entry)) {
            // The data write needs no lock, because this entry will not change any more. Writes to
            // allocated blocks can therefore run in parallel.
            zuvo_co_rwlock_unlock(&s->bmap_lock);
            ret = bdrv_co_pwritev_part(bs->file, data_offset(s, entry, in_block), n, qiov, done,
                                       (BdrvRequestFlags)0);
        } else {
            // Held exclusively: the new block's full write cannot overlap
            // a partial write of the same block.
            if (s->header.blocks_allocated >= VDI_BLOCKS_IN_IMAGE_MAX) {
                zuvo_co_rwlock_unlock(&s->bmap_lock);
                ret = -ENOSPC;
                break;
            }
            if (!s->block_buf) {
                s->block_buf =
                    static_cast<uint8_t *>(zuvo_try_blockalign0(bs->file->bs, s->block_size));
            }
            if (!s->block_buf) {
                zuvo_co_rwlock_unlock(&s->bmap_lock);
                ret = -ENOMEM;
                break;
            }
            // The count doubles as the next free index, so data blocks are handed out in order of
            // first write: if guest block 7 is written first and block 2 second, they get entries
            // 0 and 1.
            entry = s->header.blocks_allocated++;
            s->bmap[block] = entry;
            zuvo_iovec_to_buf(qiov, done, s->block_buf + in_block, (size_t)n);
            // The whole block is written, not just the n guest bytes, so that the remainder reads
            // back as zeros whatever the file held there.
            ret = bdrv_co_pwrite(bs->file, data_offset(s, entry, 0), s->block_size, s->block_buf,
                                 (BdrvRequestFlags)0);
            // Puts the shared buffer back to all zeros for the next allocation, whether or not the
            // write succeeded. Only the n bytes copied in can be nonzero, and the lock must still
            // be held.
            memset(s->block_buf + in_block, 0, (size_t)n);
            // Has to be released before write_back, which takes the same lock in shared mode and
            // would otherwise wait for ever.
            zuvo_co_rwlock_unlock(&s->bmap_lock);
            first_allocated = MIN(first_allocated, block);
            last_allocated = MAX(last_allocated, block);
        }
        if (ret < 0) {
            break;
        }
        bytes -= n;
        offset += n;
        done += (uint64_t)n;
    }
    // UINT64_MAX, the starting value, means that nothing was allocated and the metadata is
    // unchanged. An error from the data loop takes precedence over the result of write_back.
    if (first_allocated != UINT64_MAX) {
        int wret = write_back(bs, first_allocated, last_allocated);
        if (ret >= 0) {
            ret = wret;
        }
    }
    return ret < 0 ? ret : 0;
}

// Read-only check: any repair mode is refused. Problems in the map are counted in res->corruptions
// while the return value stays 0, so callers have to look at both.
int coroutine_fn vdi_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVVdiState *s = state_of(bs);
    if (fix) {
        return -ENOTSUP;
    }
    uint32_t blocks = s->header.blocks_in_image;
    // One slot per data block, recording which guest block owns it. An image with no blocks asks
    // for one slot, so that null can only mean a failed allocation.
    uint32_t *used = static_cast<uint32_t *>(g_try_malloc((size_t)(blocks ? blocks : 1) * 4));
    if (!used) {
        res->check_errors++;
        return -ENOMEM;
    }
    // Setting all bytes to 0xff makes each slot equal VDI_UNALLOCATED, which stands for "no owner
    // yet".
    memset(used, 0xff, (size_t)blocks * 4);
    uint32_t in_use = 0;
    for (uint32_t block = 0; block < blocks; block++) {
        uint32_t entry = s->bmap[block];
        if (!vdi_allocated(entry)) {
            continue;
        }
        // Keeps the index into used within bounds. Such an entry is also left out of in_use, so it
        // can show up a second time as a count mismatch.
        if (entry >= blocks) {
            fprintf(stderr, "ERROR: block index %u too large, is %u\n", block, entry);
            res->corruptions++;
            continue;
        }
        // Counts references, so duplicates are included. With four blocks, the map {0, 1, 1,
        // unallocated} and blocks_allocated 3, in_use is 3 and matches; the only corruption is
        // guest block 2 sharing entry 1 with guest block 1.
        in_use++;
        if (used[entry] != VDI_UNALLOCATED) {
            fprintf(stderr, "ERROR: block index %u also used by %u\n", block, used[entry]);
            res->corruptions++;
        } else {
            used[entry] = block;
        }
    }
    if (in_use != s->header.blocks_allocated) {
        fprintf(stderr, "ERROR: allocated blocks mismatch, is %u, should be %u\n", in_use,
                s->header.blocks_allocated);
        res->corruptions++;
    }
    g_free(used);
    return 0;
}

BlockDriver vdi_driver()
{
    BlockDriver drv;
    drv.format_name = "vdi";
    drv.instance_size = sizeof(BDRVVdiState);
    drv.is_format = true;
    // Only the address is stored, so it does not matter that the option list is defined further
    // down.
    drv.create_opts = &vdi_create_opts;
    drv.bdrv_probe = vdi_probe;
    drv.bdrv_open = vdi_open;
    drv.bdrv_close = vdi_close;
    drv.bdrv_reopen_prepare = vdi_reopen_prepare;
    drv.bdrv_co_create = vdi_co_create;
    drv.bdrv_co_create_opts = vdi_co_create_opts;
    drv.bdrv_make_empty = vdi_make_empty;
    drv.bdrv_has_zero_init = vdi_has_zero_init;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_preadv = vdi_co_preadv;
    drv.bdrv_co_pwritev = vdi_co_pwritev;
    drv.bdrv_co_block_status = vdi_co_block_status;
    drv.bdrv_co_get_info = vdi_co_get_info;
    drv.bdrv_co_check = vdi_co_check;
    return drv;
}

} // namespace

BlockDriver bdrv_vdi = vdi_driver();

ZuvoOptsList vdi_create_opts = {
    .name = "vdi-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(vdi_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "static",
             .type = ZUVO_OPT_BOOL,
             .help = "VDI static (pre-allocated) image",
             .def_value_str = "off"},
            {},
        },
};

int coroutine_fn vdi_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_VDI);
    BlockdevCreateOptionsVdi *v = &opts->u.vdi;
    uint32_t image_type = VDI_TYPE_DYNAMIC;
    // Metadata preallocation is how a static image is requested. With the mode off or absent the
    // image is dynamic, and other modes are refused before anything is opened.
    if (v->has_preallocation && v->preallocation != PREALLOC_MODE_OFF) {
        if (v->preallocation != PREALLOC_MODE_METADATA) {
            error_setg(errp, "Preallocation mode not supported for vdi");
            return -EINVAL;
        }
        image_type = VDI_TYPE_STATIC;
    }
    if (v->size > VDI_DISK_SIZE_MAX) {
        error_setg(errp, "Unsupported VDI image size (size is 0x%llx, max supported is 0x%llx)",
                   (unsigned long long)v->size, (unsigned long long)VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    int ret = 0;
    BlockBackend *blk = bdrv_co_create_backend(v->file, &ret, errp);
    if (!blk) {
        return ret;
    }

    // The size limit above keeps both results within 32 bits. A size of 1 MiB + 512 bytes gives 2
    // blocks, 8 bytes of entries rounded up to 512, and a data offset of 0x400. A size of 0 gives
    // no blocks, no map and a data offset of 0x200.
    uint32_t blocks = (uint32_t)DIV_ROUND_UP(v->size, (uint64_t)DEFAULT_CLUSTER_SIZE);
    uint32_t bmap_bytes = (uint32_t)ROUND_UP((uint64_t)blocks * 4, BDRV_SECTOR_SIZE);
    VdiHeader h = {};
    memcpy(h.text, VDI_TEXT, sizeof(VDI_TEXT) - 1);
    h.signature = VDI_SIGNATURE;
    h.version = VDI_VERSION_1_1;
    h.header_size = 0x180;
    h.image_type = image_type;
    h.offset_bmap = 0x200;
    h.offset_data = 0x200 + bmap_bytes;
    h.sector_size = BDRV_SECTOR_SIZE;
    h.disk_size = v->size;
    h.block_size = DEFAULT_CLUSTER_SIZE;
    h.blocks_in_image = blocks;
    // A static image counts all its blocks as allocated, matching the one-to-one map written
    // below, so vdi_co_check finds equal numbers.
    if (image_type == VDI_TYPE_STATIC) {
        h.blocks_allocated = blocks;
    }
    // Only these two UUIDs are generated. Link and parent keep the zeros from the initialiser,
    // since check_header refuses an image where either is set.
    new_uuid(h.uuid_image);
    new_uuid(h.uuid_last_snap);
    // From here on the UUIDs in h are in file order. The integer fields are unaffected, so
    // offset_data can still be used for the truncate below.
    header_swap_uuids(&h);

    ret = blk_co_pwrite(blk, 0, sizeof(h), &h, 0);
    if (ret < 0) {
        error_setg(errp, "Error writing header");
        goto out;
    }
    if (bmap_bytes) {
        uint32_t *bmap = static_cast<uint32_t *>(g_try_malloc0(bmap_bytes));
        if (!bmap) {
            error_setg(errp, "Could not allocate bmap");
            ret = -ENOMEM;
            goto out;
        }
        for (uint32_t i = 0; i < blocks; i++) {
            bmap[i] = image_type == VDI_TYPE_STATIC ? i : VDI_UNALLOCATED;
        }
        ret = blk_co_pwrite(blk, 0x200, bmap_bytes, bmap, 0);
        g_free(bmap);
        if (ret < 0) {
            error_setg(errp, "Error writing bmap");
            goto out;
        }
    }
    // Extends the file to the end of the last block, since the map already points at all of them.
    // Two blocks with data at 0x400 need 0x400 + 0x200000 = 0x200400 bytes.
    if (image_type == VDI_TYPE_STATIC) {
        ret = blk_co_truncate(blk, (int64_t)h.offset_data + (int64_t)blocks * DEFAULT_CLUSTER_SIZE,
                              false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
        if (ret < 0) {
            // blk_co_truncate was given errp and reports the cause itself, so this adds context in
            // front instead of setting a new error.
            error_prepend(errp, "Failed to statically allocate file");
            goto out;
        }
    }
    ret = 0;
// Success and failure both come through here once the backend exists, so its reference is dropped
// exactly once.
out:
    blk_co_unref(blk);
    return ret;
}

int coroutine_fn vdi_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                    Error **errp)
{
    // Taken out of opts before the rest becomes a dictionary, because the creation options have no
    // "static" member; it is passed on as preallocation "metadata", which vdi_co_create turns into
    // a static image.
    bool is_static = zuvo_opt_get_bool_del(opts, "static", false);
    ZDict *zdict = zuvo_opts_to_zdict_filtered(opts, nullptr, &vdi_create_opts, true);
    if (is_static) {
        zdict_put_str(zdict, "preallocation", "metadata");
    }
    return bdrv_co_create_from_zdict(
        "vdi", filename, opts, zdict,
        [](BlockdevCreateOptions *o, Error **) {
            // The size is rounded up to a full sector, so 1000 bytes become 1024.
            o->u.vdi.size = ROUND_UP(o->u.vdi.size, BDRV_SECTOR_SIZE);
            return 0;
        },
        vdi_co_create, errp);
}

static void bdrv_vdi_init(void)
{
    bdrv_register(&bdrv_vdi);
}

block_init(bdrv_vdi_init);
