// Bochs growing images, read-only: a 512-byte little-endian header, a
// catalog mapping each extent to a slot, and slots that hold a sector
// bitmap before the extent's sectors. The file is untrusted: the catalog
// and extent sizes are bounded before they size anything, and a slot's
// file offset is computed without overflow before it is read.
#include "util/osdep.h"
#include "block/block-drivers.h"
#include "block/readonly-formats.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

namespace
{

// The header is little-endian, as is this host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
uint32_t le32_to_cpu(uint32_t v)
{
    return v;
}
uint64_t le64_to_cpu(uint64_t v)
{
    return v;
}

constexpr char header_magic[] = "Bochs Virtual HD Image";
constexpr char redolog_type[] = "Redolog";
constexpr char growing_type[] = "Growing";
constexpr uint32_t HEADER_VERSION = 0x00020000;
constexpr uint32_t HEADER_V1 = 0x00010000;
constexpr uint32_t MAX_CATALOG = 0x100000;
constexpr uint32_t MAX_EXTENT = 0x800000;
constexpr uint32_t CATALOG_FREE = 0xffffffff;

struct __attribute__((packed)) bochs_header {
    char magic[32];
    char type[16];
    char subtype[16];
    uint32_t version;
    uint32_t header;
    uint32_t catalog;
    uint32_t bitmap;
    uint32_t extent;
    union {
        struct __attribute__((packed)) {
            uint32_t reserved;
            uint64_t disk;
            char padding[512 - 88 - 8];
        } redolog;
        struct __attribute__((packed)) {
            uint64_t disk;
            char padding[512 - 84 - 8];
        } redolog_v1;
        char padding[512 - 84];
    } extra;
};
static_assert(sizeof(bochs_header) == 512);

struct BDRVBochsState {
    CoMutex lock = {};
    uint32_t *catalog_bitmap = nullptr;
    uint32_t catalog_size = 0;
    uint64_t data_offset = 0;
    uint32_t bitmap_blocks = 0;
    uint32_t extent_blocks = 0;
    uint32_t extent_size = 0;
};

BDRVBochsState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVBochsState *>(bs->opaque);
}

// The field holds TEXT and its terminating NUL.
template <size_t N, size_t M> bool field_is(const char (&field)[N], const char (&text)[M])
{
    static_assert(M <= N);
    return memcmp(field, text, M) == 0;
}

bool is_bochs(const bochs_header &h)
{
    uint32_t version = le32_to_cpu(h.version);
    return field_is(h.magic, header_magic) && field_is(h.type, redolog_type) &&
           field_is(h.subtype, growing_type) && (version == HEADER_VERSION || version == HEADER_V1);
}

int bochs_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(bochs_header)) {
        return 0;
    }
    bochs_header h;
    memcpy(&h, buf, sizeof(h));
    return is_bochs(h) ? 100 : 0;
}

int check_extent(const BDRVBochsState *s, uint32_t extent, uint64_t disk_sectors, Error **errp)
{
    if (extent < 512) {
        error_setg(errp, "Extent size must be at least 512");
        return -EINVAL;
    }
    if (extent & (extent - 1)) {
        error_setg(errp, "Extent size %" PRIu32 " is not a power of two", extent);
        return -EINVAL;
    }
    if (extent > MAX_EXTENT) {
        error_setg(errp, "Extent size %" PRIu32 " is too large", extent);
        return -EINVAL;
    }
    uint64_t extent_sectors = extent / 512;
    if (s->catalog_size < DIV_ROUND_UP(disk_sectors, extent_sectors)) {
        error_setg(errp, "Catalog size is too small for this disk size");
        return -EINVAL;
    }
    return 0;
}

int open_locked(BlockDriverState *bs, Error **errp)
{
    BDRVBochsState *s = state_of(bs);
    bochs_header h;
    int ret = bdrv_pread(bs->file, 0, sizeof(h), &h, 0);
    if (ret < 0) {
        return ret;
    }
    if (!is_bochs(h)) {
        error_setg(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    uint64_t disk = le32_to_cpu(h.version) == HEADER_V1 ? le64_to_cpu(h.extra.redolog_v1.disk)
                                                        : le64_to_cpu(h.extra.redolog.disk);
    uint64_t disk_sectors = disk / 512;
    s->catalog_size = le32_to_cpu(h.catalog);
    if (s->catalog_size > MAX_CATALOG) {
        error_setg(errp, "Catalog size is too large");
        return -EFBIG;
    }
    s->catalog_bitmap = g_try_new(uint32_t, s->catalog_size);
    if (s->catalog_size && !s->catalog_bitmap) {
        error_setg(errp, "Could not allocate memory for catalog");
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, le32_to_cpu(h.header), (int64_t)s->catalog_size * 4,
                     s->catalog_bitmap, 0);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < s->catalog_size; i++) {
        s->catalog_bitmap[i] = le32_to_cpu(s->catalog_bitmap[i]);
    }
    uint32_t bitmap = le32_to_cpu(h.bitmap);
    uint32_t extent = le32_to_cpu(h.extent);
    s->data_offset = le32_to_cpu(h.header) + 4 * (uint64_t)s->catalog_size;
    s->bitmap_blocks = 1 + (bitmap - 1) / 512;
    s->extent_blocks = 1 + (extent - 1) / 512;
    s->extent_size = extent;
    ret = check_extent(s, extent, disk_sectors, errp);
    if (ret < 0) {
        return ret;
    }
    bs->total_sectors = (int64_t)disk_sectors;
    zuvo_co_mutex_init(&s->lock);
    return 0;
}

int bochs_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = readonly_format_open(bs, options, open_locked, errp);
    if (ret < 0) {
        BDRVBochsState *s = state_of(bs);
        g_free(s->catalog_bitmap);
        s->catalog_bitmap = nullptr;
    }
    return ret;
}

// The file offset of SECTOR's data, 0 when the sector is not present, or
// a negative errno.
int64_t coroutine_fn seek_to_sector(BlockDriverState *bs, int64_t sector_num)
{
    BDRVBochsState *s = state_of(bs);
    uint64_t offset = (uint64_t)sector_num * 512;
    uint64_t extent_index = offset / s->extent_size;
    uint64_t extent_offset = (offset % s->extent_size) / 512;
    if (extent_index >= s->catalog_size) {
        return -EIO;
    }
    uint32_t entry = s->catalog_bitmap[extent_index];
    if (entry == CATALOG_FREE) {
        return 0;
    }
    unsigned __int128 slot = s->data_offset + (unsigned __int128)512 * entry *
                                                  ((uint64_t)s->extent_blocks + s->bitmap_blocks);
    unsigned __int128 data = slot + 512 * ((unsigned __int128)s->bitmap_blocks + extent_offset);
    if (data > (unsigned __int128)INT64_MAX - 512) {
        return -EIO;
    }
    uint8_t bitmap_entry;
    int ret = bdrv_co_pread(bs->file, (int64_t)(slot + extent_offset / 8), 1, &bitmap_entry, 0);
    if (ret < 0) {
        return ret;
    }
    if (!((bitmap_entry >> (extent_offset % 8)) & 1)) {
        return 0;
    }
    return (int64_t)data;
}

int coroutine_fn bochs_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVBochsState *s = state_of(bs);
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    int64_t sector_num = offset / BDRV_SECTOR_SIZE;
    int64_t nb_sectors = bytes / BDRV_SECTOR_SIZE;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    for (int64_t i = 0; i < nb_sectors; i++) {
        int64_t block_offset = seek_to_sector(bs, sector_num + i);
        if (block_offset < 0) {
            ret = (int)block_offset;
            break;
        }
        size_t at = (size_t)i * BDRV_SECTOR_SIZE;
        if (block_offset == 0) {
            zuvo_iovec_memset(qiov, at, 0, BDRV_SECTOR_SIZE);
            continue;
        }
        ret = bdrv_co_preadv_part(bs->file, block_offset, BDRV_SECTOR_SIZE, qiov, at, 0);
        if (ret < 0) {
            break;
        }
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

void bochs_close(BlockDriverState *bs)
{
    BDRVBochsState *s = state_of(bs);
    g_free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
}

} // namespace

BlockDriver bdrv_bochs = readonly_format_driver("bochs", sizeof(BDRVBochsState), bochs_probe,
                                                bochs_open, bochs_close, bochs_co_preadv);

static void bdrv_bochs_init(void)
{
    bdrv_register(&bdrv_bochs);
}

block_init(bdrv_bochs_init);
