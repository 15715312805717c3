// Bochs growing images, read-only: a 512-byte little-endian header, a
// catalog mapping each extent to a slot, and slots that hold a sector
// bitmap before the extent's sectors. The file is untrusted: the catalog
// and extent sizes are bounded before they size anything, and a slot's
// file offset is computed without overflow before it is read. A request
// is read one extent's part at a time: its bitmap bytes in one read, each
// stretch of present sectors in another.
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

void bochs_close(BlockDriverState *bs)
{
    BDRVBochsState *s = state_of(bs);
    g_free(s->catalog_bitmap);
    s->catalog_bitmap = nullptr;
}

int bochs_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = readonly_format_open(bs, options, open_locked, errp);
    if (ret < 0) {
        bochs_close(bs);
    }
    return ret;
}

// Where the sectors of one extent that a request reads lie: the slot, or
// none when the extent has no slot.
struct ExtentRun {
    bool allocated;
    uint64_t slot;  // file offset of the extent's bitmap
    uint32_t first; // the run's first sector within the extent
    uint32_t count; // sectors of the run
};

// The run of SECTOR_NUM's extent, at most MAX sectors long: 0, or -EIO
// when the slot's sectors would lie beyond any file offset.
int find_extent_run(const BDRVBochsState *s, uint64_t sector_num, uint64_t max, ExtentRun *run)
{
    uint64_t offset = sector_num * 512;
    uint64_t extent_index = offset / s->extent_size;
    uint32_t extent_sectors = s->extent_size / 512;
    run->first = (uint32_t)((offset % s->extent_size) / 512);
    run->count = (uint32_t)MIN(max, (uint64_t)(extent_sectors - run->first));
    if (extent_index >= s->catalog_size) {
        return -EIO;
    }
    uint32_t entry = s->catalog_bitmap[extent_index];
    run->allocated = entry != CATALOG_FREE;
    if (!run->allocated) {
        return 0;
    }
    unsigned __int128 slot = s->data_offset + (unsigned __int128)512 * entry *
                                                  ((uint64_t)s->extent_blocks + s->bitmap_blocks);
    unsigned __int128 end =
        slot + 512 * ((unsigned __int128)s->bitmap_blocks + run->first + run->count);
    if (end > (unsigned __int128)INT64_MAX) {
        return -EIO;
    }
    run->slot = (uint64_t)slot;
    return 0;
}

// Reads RUN into QIOV at AT: the bitmap bytes of its sectors in one read,
// then each stretch of present sectors in one read; absent sectors read
// as zeros.
int coroutine_fn read_extent_run(BlockDriverState *bs, const ExtentRun &run, ZUVOIOVector *qiov,
                                 size_t at)
{
    BDRVBochsState *s = state_of(bs);
    if (!run.allocated) {
        zuvo_iovec_memset(qiov, at, 0, (size_t)run.count * 512);
        return 0;
    }
    // An extent has at most 8 MiB / 512 sectors: 2048 bitmap bytes.
    uint8_t bitmap[MAX_EXTENT / 512 / 8];
    uint32_t first_byte = run.first / 8;
    uint32_t bytes = (run.first + run.count - 1) / 8 - first_byte + 1;
    int ret = bdrv_co_pread(bs->file, (int64_t)(run.slot + first_byte), bytes, bitmap, 0);
    if (ret < 0) {
        return ret;
    }
    uint64_t data = run.slot + 512 * (uint64_t)s->bitmap_blocks;
    for (uint32_t i = 0; i < run.count;) {
        uint32_t sector = run.first + i;
        bool present = (bitmap[sector / 8 - first_byte] >> (sector % 8)) & 1;
        uint32_t n = 1;
        while (i + n < run.count) {
            uint32_t next = sector + n;
            if (((bitmap[next / 8 - first_byte] >> (next % 8)) & 1) != present) {
                break;
            }
            n++;
        }
        size_t pos = at + (size_t)i * 512;
        if (!present) {
            zuvo_iovec_memset(qiov, pos, 0, (size_t)n * 512);
        } else {
            ret = bdrv_co_preadv_part(bs->file, (int64_t)(data + 512 * (uint64_t)sector),
                                      (int64_t)n * 512, qiov, pos, 0);
            if (ret < 0) {
                return ret;
            }
        }
        i += n;
    }
    return 0;
}

// Sector by sector as the catalog and bitmaps say, one extent's part of
// the request at a time.
int coroutine_fn bochs_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVBochsState *s = state_of(bs);
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    uint64_t sector_num = (uint64_t)offset / BDRV_SECTOR_SIZE;
    uint64_t nb_sectors = (uint64_t)bytes / BDRV_SECTOR_SIZE;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    for (uint64_t i = 0; i < nb_sectors;) {
        ExtentRun run;
        ret = find_extent_run(s, sector_num + i, nb_sectors - i, &run);
        if (ret < 0) {
            break;
        }
        ret = read_extent_run(bs, run, qiov, (size_t)i * BDRV_SECTOR_SIZE);
        if (ret < 0) {
            break;
        }
        i += run.count;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

} // namespace

BlockDriver bdrv_bochs = readonly_format_driver("bochs", sizeof(BDRVBochsState), bochs_probe,
                                                bochs_open, bochs_close, bochs_co_preadv);

static void bdrv_bochs_init(void)
{
    bdrv_register(&bdrv_bochs);
}

block_init(bdrv_bochs_init);
