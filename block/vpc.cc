// The VHD ("vpc") image format: fixed images (the raw disk followed by a
// 512-byte footer) and dynamic images (a footer copy, a dynamic-disk
// header, a table of 2 MiB blocks each preceded by its sector bitmap, and
// the footer behind the last block). All fields are big-endian. The image
// file is untrusted: every footer, header and table field is checked
// before it sizes an allocation or addresses the file.
#include "util/osdep.h"
#include "block/vpc.h"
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

#include <time.h>

namespace
{

// These helpers swap unconditionally, which assumes a little-endian host. A swap undoes itself, so
// the same function serves for reading a field and for storing one.
uint16_t be16(uint16_t v)
{
    return __builtin_bswap16(v);
}
uint32_t be32(uint32_t v)
{
    return __builtin_bswap32(v);
}
uint64_t be64(uint64_t v)
{
    return __builtin_bswap64(v);
}

enum vhd_type { VHD_FIXED = 2, VHD_DYNAMIC = 3, VHD_DIFFERENCING = 4 };

// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC.
constexpr uint32_t VHD_TIMESTAMP_BASE = 946684800;
constexpr uint64_t VHD_CHS_MAX_C = 65535, VHD_CHS_MAX_H = 16, VHD_CHS_MAX_S = 255;
// 0xFF000000 sectors of 512 bytes are 2040 GiB, the figure given in the error messages. The limit
// also keeps a disk's byte count below 2^41, so multiplying sectors by 512 cannot overflow 64
// bits.
constexpr uint64_t VHD_MAX_SECTORS = 0xFF000000;
// 65535 * 16 * 255 is 267382800 sectors, about 127.5 GiB. A geometry with this product says only
// "at least this big", and the code then takes the size from the footer's current_size.
constexpr uint64_t VHD_MAX_GEOMETRY = VHD_CHS_MAX_C * VHD_CHS_MAX_H * VHD_CHS_MAX_S;
constexpr uint32_t BAT_UNALLOCATED = 0xFFFFFFFF;
constexpr uint32_t VPC_BLOCK_SIZE = 0x200000;
// The 512-byte footer copy plus the 1024-byte dynamic-disk header, so the table of a newly created
// image follows directly.
constexpr uint64_t BAT_START = 1536;

// Multi-byte fields keep their on-disk big-endian order in memory, so each use needs a be helper.
// The struct is checksummed and written as raw bytes, and any change of layout would alter both.
struct __attribute__((packed)) VHDFooter {
    char creator[8];
    uint32_t features;
    uint32_t version;
    uint64_t data_offset;
    uint32_t timestamp;
    char creator_app[4];
    uint16_t major;
    uint16_t minor;
    char creator_os[4];
    uint64_t orig_size;
    uint64_t current_size;
    uint16_t cyls;
    uint8_t heads;
    uint8_t secs_per_cyl;
    uint32_t type;
    uint32_t checksum;
    uint8_t uuid[16];
    uint8_t in_saved_state;
    uint8_t reserved[427];
};
static_assert(sizeof(VHDFooter) == 512);

struct __attribute__((packed)) VHDParentLocator {
    uint32_t platform;
    uint32_t data_space;
    uint32_t data_length;
    uint32_t reserved;
    uint64_t data_offset;
};
static_assert(sizeof(VHDParentLocator) == 24);

struct __attribute__((packed)) VHDDynDiskHeader {
    char magic[8];
    uint64_t data_offset;
    uint64_t table_offset;
    uint32_t version;
    uint32_t max_table_entries;
    uint32_t block_size;
    uint32_t checksum;
    uint8_t parent_uuid[16];
    uint32_t parent_timestamp;
    uint32_t reserved;
    uint8_t parent_name[512];
    VHDParentLocator parent_locator[8];
    uint8_t reserved2[256];
};
static_assert(sizeof(VHDDynDiskHeader) == 1024);

// vpc_open fills this, and a fixed image uses none of the block fields. For a dynamic image, reads
// and writes look up pagetable through get_image_offset, and a write to an unallocated block goes
// through alloc_block. The lock guards the table, the free offset and the bitmap knowledge, but is
// released while guest data moves.
struct BDRVVPCState {
    CoMutex lock;
    // The footer as read at open, still in disk order. alloc_block writes it again behind every
    // block it appends.
    uint8_t footer_buf[sizeof(VHDFooter)];
    // Byte offset just past the last block, or past the table if there is no block. The next block
    // goes here.
    uint64_t free_data_block_offset;
    int max_table_entries;
    // Converted to host order at open, each entry being the sector where a block's bitmap starts.
    // An entry going back to disk must be swapped again.
    uint32_t *pagetable;
    uint64_t bat_offset;
    // File offset of the bitmap most recently written as full, or UINT64_MAX for none. It spares
    // repeated writes to one block a further check.
    uint64_t last_bitmap_offset;
    uint32_t block_size;
    uint32_t bitmap_size;
    // A bitmap's worth of 0xff bytes, used both as the source for bitmap writes and as the pattern
    // to compare with.
    uint8_t *full_bitmap;
    // One bit per table entry: the block's bitmap on disk is known to be
    // all ones (this open wrote it so, or read it so), and a write into
    // the block changes no byte of it.
    uint8_t *bitmap_known_full;
    bool fixed;
    bool force_use_chs;
    bool force_use_sz;
    Error *migration_blocker;
};

BDRVVPCState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVPCState *>(bs->opaque);
}

// One's complement of the byte sum of BUF (its checksum field already 0).
uint32_t vpc_checksum(const void *buf, size_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        sum += p[i];
    }
    // Bytes 0x01 and 0x02 sum to 3 and give 0xFFFFFFFC. The buffers here are 512 and 1024 bytes,
    // so the 32-bit sum cannot overflow.
    return ~sum;
}

bool footer_checksum_ok(const VHDFooter &f)
{
    // The sum is defined with the checksum field at zero. Working on a copy leaves the caller's
    // footer intact for saving into footer_buf.
    VHDFooter copy = f;
    copy.checksum = 0;
    return be32(f.checksum) == vpc_checksum(&copy, sizeof(copy));
}

int vpc_probe(const uint8_t *buf, int buf_size, const char *)
{
    // Looks only at the start of the file, where dynamic images carry their footer copy. A fixed
    // image starts with guest data and normally scores 0, so its format has to be named by the
    // user. The size test must come first to keep memcmp inside the buffer.
    return buf_size >= 8 && !memcmp(buf, "conectix", 8) ? 100 : 0;
}

ZuvoOptsList vpc_runtime_opts = {
    .name = "vpc-runtime-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(vpc_runtime_opts.head),
    .desc =
        {
            {.name = VPC_OPT_SIZE_CALC,
             .type = ZUVO_OPT_STRING,
             .help = "Force disk size calculation to use either CHS geometry, or use the disk "
                     "current_size specified in the VHD footer. {chs, current_size}"},
            {},
        },
};

int vpc_parse_options(BlockDriverState *bs, ZDict *options, Error **errp)
{
    BDRVVPCState *s = state_of(bs);
    ZuvoOpts *opts = zuvo_opts_create(&vpc_runtime_opts, nullptr, false, &error_abort);
    int ret = 0;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        ret = -EINVAL;
    } else {
        const char *mode = zuvo_opt_get(opts, VPC_OPT_SIZE_CALC);
        s->force_use_chs = false;
        s->force_use_sz = false;
        // Without the option both flags stay false, and vpc_open decides from the footer which
        // size to believe.
        if (!mode) {
        } else if (!strcmp(mode, "current_size")) {
            s->force_use_sz = true;
        } else if (!strcmp(mode, "chs")) {
            s->force_use_chs = true;
        } else {
            error_setg(errp, "Invalid size calculation mode: '%s'", mode);
            ret = -EINVAL;
        }
    }
    zuvo_opts_del(opts);
    return ret;
}

// Works on a partly filled state as well: open_dynamic returns on error without freeing its
// buffers, and vpc_open's failure path releases them here. Clearing the pointers keeps a second
// call from freeing them twice.
void free_state(BDRVVPCState *s)
{
    zuvo_vfree(s->pagetable);
    zuvo_vfree(s->full_bitmap);
    zuvo_vfree(s->bitmap_known_full);
    s->pagetable = nullptr;
    s->full_bitmap = nullptr;
    s->bitmap_known_full = nullptr;
}

// The dynamic-disk header at the footer's data_offset and the block table
// it names, every field checked. LENGTH is the file's length.
int open_dynamic(BlockDriverState *bs, const VHDFooter &footer, int64_t length, Error **errp)
{
    BDRVVPCState *s = state_of(bs);
    VHDDynDiskHeader dyn;
    uint64_t data_offset = be64(footer.data_offset);
    // Leaves room for the header below INT64_MAX, so neither the signed cast nor the later
    // data_offset + sizeof(dyn) can overflow.
    if (data_offset > (uint64_t)INT64_MAX - sizeof(dyn)) {
        error_setg(errp, "Error reading dynamic VHD header");
        return -EINVAL;
    }
    int ret = bdrv_pread(bs->file, (int64_t)data_offset, sizeof(dyn), &dyn, 0);
    if (ret < 0) {
        error_setg(errp, "Error reading dynamic VHD header");
        return ret;
    }
    if (memcmp(dyn.magic, "cxsparse", 8)) {
        error_setg(errp, "Invalid header magic");
        return -EINVAL;
    }
    s->block_size = be32(dyn.block_size);
    // Zero fails the first test. The second clears the lowest set bit, and anything left means the
    // size is no power of two: 0x300000 & 0x2FFFFF is 0x200000, so 3 MiB is refused.
    if (s->block_size < BDRV_SECTOR_SIZE || (s->block_size & (s->block_size - 1))) {
        error_setg(errp, "Invalid block size %u", s->block_size);
        return -EINVAL;
    }
    // One bit per 512-byte sector means one bitmap byte per 4096 bytes of block, rounded up to
    // whole sectors. A 2 MiB block needs 512 bytes, exactly one sector; a 512-byte block needs one
    // byte and still takes a full sector.
    s->bitmap_size = ROUND_UP(DIV_ROUND_UP(s->block_size, 4096u), (uint32_t)BDRV_SECTOR_SIZE);
    uint64_t disk_bytes = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    uint32_t entries = be32(dyn.max_table_entries);
    if (disk_bytes / s->block_size > 0xFFFFFFFFULL) {
        error_setg(errp, "Too many blocks");
        return -EINVAL;
    }
    // Every guest offset must have a table entry. The product cannot overflow, as a power of two
    // in 32 bits is at most 2^31 and entries is below 2^32.
    if ((uint64_t)s->block_size * entries < disk_bytes) {
        error_setg(errp, "Page table too small");
        return -EINVAL;
    }
    // Keeps the table's byte size, four times this, within a signed 32-bit int.
    if (entries > 0x1FFFFFFF) {
        error_setg(errp, "Max Table Entries too large (%d)", (int)entries);
        return -EINVAL;
    }
    s->max_table_entries = (int)entries;
    uint64_t table_bytes = (uint64_t)entries * 4;
    s->bat_offset = be64(dyn.table_offset);
    // The limit is lowered by the table size and one more sector, so that both the end of the
    // table and its rounding up to a sector stay representable.
    if (s->bat_offset > (uint64_t)INT64_MAX - table_bytes - BDRV_SECTOR_SIZE) {
        error_setg(errp, "Error reading pagetable");
        return -EINVAL;
    }
    // The table is no longer than the file holding it.
    if (s->bat_offset + table_bytes > (uint64_t)length) {
        error_setg(errp, "Error reading pagetable");
        return -EINVAL;
    }
    // The extra 4 bytes, like the extra byte in known_bytes, keep the request above zero when the
    // table has no entries.
    s->pagetable = static_cast<uint32_t *>(zuvo_try_blockalign(bs->file->bs, table_bytes + 4));
    s->full_bitmap = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->bitmap_size));
    size_t known_bytes = DIV_ROUND_UP((size_t)entries, 8u) + 1;
    s->bitmap_known_full = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, known_bytes));
    if (!s->pagetable || !s->full_bitmap || !s->bitmap_known_full) {
        error_setg(errp, "Unable to allocate memory for page table");
        return -ENOMEM;
    }
    memset(s->full_bitmap, 0xff, s->bitmap_size);
    memset(s->bitmap_known_full, 0, known_bytes);
    ret = bdrv_pread(bs->file, (int64_t)s->bat_offset, (int64_t)table_bytes, s->pagetable, 0);
    if (ret < 0) {
        error_setg(errp, "Error reading pagetable");
        return ret;
    }

    // Blocks never overlap the image's own records: the footer copy, the
    // dynamic-disk header and the table.
    uint64_t table_end = ROUND_UP(s->bat_offset + table_bytes, (uint64_t)BDRV_SECTOR_SIZE);
    uint64_t block_bytes = (uint64_t)s->bitmap_size + s->block_size;
    // With no allocated block, the first one goes right behind the table.
    s->free_data_block_offset = table_end;
    for (uint32_t i = 0; i < entries; i++) {
        s->pagetable[i] = be32(s->pagetable[i]);
        if (s->pagetable[i] == BAT_UNALLOCATED) {
            continue;
        }
        // A 32-bit sector number times 512 stays below 2^41, so adding the block's size cannot
        // wrap.
        uint64_t start = (uint64_t)s->pagetable[i] * BDRV_SECTOR_SIZE;
        uint64_t end = start + block_bytes;
        // Ranges are half-open, so a block may touch a record without overlapping it. With the
        // table at 1536 and one entry, table_end is 2048, and a block at sector 4 starts at 2048
        // and passes; at sector 3 it starts at 1536 and is refused.
        bool overlaps = start < sizeof(VHDFooter) ||
                        (start < data_offset + sizeof(dyn) && end > data_offset) ||
                        (start < table_end && end > s->bat_offset);
        if (overlaps) {
            error_setg(errp, "Block %u of the VHD image overlaps its headers or table", i);
            return -EINVAL;
        }
        s->free_data_block_offset = MAX(s->free_data_block_offset, end);
    }
    // Also keeps the next allocation from starting beyond the end of the file. Equality is
    // accepted, so the check does not ask for a trailing footer.
    if (s->free_data_block_offset > (uint64_t)length) {
        error_setg(errp, "block-vpc: free_data_block_offset points after the end of file. The "
                         "image has been truncated.");
        return -EINVAL;
    }
    // No bitmap can lie at this offset, so the first write is sure not to match it.
    s->last_bitmap_offset = UINT64_MAX;
    return 0;
}

// The footer is found first, then the disk size is chosen, and only then is the table loaded,
// because open_dynamic checks the table against total_sectors. The options are parsed before that
// since they influence the size.
int vpc_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVVPCState *s = state_of(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vpc_parse_options(bs, options, errp);
    if (ret < 0) {
        return ret;
    }

    // Held while the file child is read. The fail label releases it, so after the unlock below an
    // error must return directly and must not jump there.
    bdrv_graph_rdlock_main_loop();
    VHDFooter footer;
    int64_t length = 0;
    {
        ret = bdrv_pread(bs->file, 0, sizeof(footer), &footer, 0);
        if (ret < 0) {
            error_setg(errp, "Unable to read VHD header");
            goto fail;
        }
        length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            ret = (int)length;
            error_setg(errp, "Invalid file size");
            goto fail;
        }
        // No signature at offset 0 means there is no footer copy, so the image is taken as fixed
        // and the footer is read again from the last 512 bytes.
        s->fixed = memcmp(footer.creator, "conectix", 8) != 0;
        if (s->fixed) {
            if (length < (int64_t)sizeof(footer)) {
                error_setg(errp, "File too small for a VHD header");
                ret = -EINVAL;
                goto fail;
            }
            ret =
                bdrv_pread(bs->file, length - (int64_t)sizeof(footer), sizeof(footer), &footer, 0);
            if (ret < 0) {
                error_setg(errp, "Unable to read VHD header");
                goto fail;
            }
            if (memcmp(footer.creator, "conectix", 8) || be32(footer.type) != VHD_FIXED) {
                error_setg(errp, "invalid VPC image");
                ret = -EINVAL;
                goto fail;
            }
        }
        if (!footer_checksum_ok(footer)) {
            error_setg(errp, "Incorrect header checksum");
            ret = -EINVAL;
            goto fail;
        }
        // Differencing images need their parent, which this driver does
        // not open: their unallocated blocks would read as zeros.
        if (be32(footer.type) == VHD_DIFFERENCING) {
            error_setg(errp, "Differencing VHD images are not supported");
            ret = -ENOTSUP;
            goto fail;
        }
        memcpy(s->footer_buf, &footer, sizeof(footer));

        // These variables live in the inner block, so the jumps to fail leave their scope. Without
        // the braces the jumps would cross initializations, which C++ rejects.
        uint64_t chs = (uint64_t)be16(footer.cyls) * footer.heads * footer.secs_per_cyl;
        bs->total_sectors = (int64_t)chs;
        bool named =
            !memcmp(footer.creator_app, "vpc ", 4) || !memcmp(footer.creator_app, "zuvo", 4);
        // The geometry counts only for a known creator, or on request, and only below its maximum;
        // otherwise current_size does. An image tagged "zuvo" with 964 cylinders, 4 heads and 17
        // sectors has 65552 sectors whatever current_size says. At the maximum geometry
        // current_size wins even if the option asks for chs.
        if ((!named && !s->force_use_chs) || chs == VHD_MAX_GEOMETRY || s->force_use_sz) {
            uint64_t sectors = be64(footer.current_size) / BDRV_SECTOR_SIZE;
            if (sectors > VHD_MAX_SECTORS) {
                error_setg(errp, "The VHD image's size is too large, max size is 2040 GiB");
                ret = -EFBIG;
                goto fail;
            }
            bs->total_sectors = (int64_t)sectors;
        }

        if (s->fixed) {
            // The disk ends where the footer begins: a larger size would
            // let guest writes overwrite the footer.
            if ((uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE >
                (uint64_t)length - sizeof(footer)) {
                error_setg(errp, "The fixed VHD image is shorter than its disk size");
                ret = -EINVAL;
                goto fail;
            }
        } else {
            ret = open_dynamic(bs, footer, length, errp);
            if (ret < 0) {
                goto fail;
            }
        }
    }
    bdrv_graph_rdunlock_main_loop();

    error_setg(&s->migration_blocker,
               "The vpc format used by node '%s' does not support live migration",
               bdrv_get_device_or_node_name(bs));
    ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
    if (ret < 0) {
        free_state(s);
        return ret;
    }
    zuvo_co_mutex_init(&s->lock);
    return 0;

fail:
    bdrv_graph_rdunlock_main_loop();
    free_state(s);
    return ret;
}

void vpc_close(BlockDriverState *bs)
{
    BDRVVPCState *s = state_of(bs);
    free_state(s);
    migrate_del_blocker(&s->migration_blocker);
}

// Accepts the reopen and changes nothing, so the size calculation picked at open stays in force.
int vpc_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void vpc_refresh_limits(BlockDriverState *bs, Error **)
{
    // Requests arrive in whole sectors, the unit in which the table and the bitmaps count.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

// Real file offsets are never negative, so both markers are distinct from them. Callers that write
// must tell the two apart, since only UNMAPPED calls for an allocation.
constexpr int64_t UNMAPPED = -1;
constexpr int64_t BITMAP_FAILED = -2;

bool known_full(const BDRVVPCState *s, uint64_t index)
{
    // Index 10 is bit 2 of byte 1, mask 0x04.
    return s->bitmap_known_full[index / 8] & (1u << (index % 8));
}

void set_known_full(BDRVVPCState *s, uint64_t index)
{
    s->bitmap_known_full[index / 8] |= (uint8_t)(1u << (index % 8));
}

// Whether the bitmap at file offset BITMAP already holds the bytes a
// rewrite would write: all ones, padding past the block's sectors too. A
// failed read answers no.
bool coroutine_fn bitmap_reads_full(BlockDriverState *bs, uint64_t bitmap)
{
    BDRVVPCState *s = state_of(bs);
    uint8_t *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, s->bitmap_size));
    // Running out of memory is no error here: answering no merely causes the full bitmap to be
    // written.
    if (!buf) {
        return false;
    }
    bool full = bdrv_co_pread(bs->file, (int64_t)bitmap, s->bitmap_size, buf, 0) >= 0 &&
                memcmp(buf, s->full_bitmap, s->bitmap_size) == 0;
    zuvo_vfree(buf);
    return full;
}

// The file offset of guest OFFSET in a dynamic image, UNMAPPED for an
// unallocated block, or BITMAP_FAILED with *ERR when a write could not
// mark its block's sectors used. Runs under the lock.
int64_t coroutine_fn get_image_offset(BlockDriverState *bs, int64_t offset, bool write, int *err)
{
    BDRVVPCState *s = state_of(bs);
    // With 2 MiB blocks, offset 0x200A00 is index 1 with remainder 0xA00. If entry 1 holds sector
    // 4, the bitmap is at 2048 and the data at 2048 + 512 + 2560 = 5120.
    uint64_t index = (uint64_t)offset / s->block_size;
    // The bound is tested first, so the table is not read past its end.
    if (index >= (uint64_t)s->max_table_entries || s->pagetable[index] == BAT_UNALLOCATED) {
        return UNMAPPED;
    }
    uint64_t bitmap = (uint64_t)s->pagetable[index] * BDRV_SECTOR_SIZE;
    uint64_t data = bitmap + s->bitmap_size + (uint64_t)offset % s->block_size;
    // The cheap tests come first, and the bitmap is read at most once per block while its bit is
    // set. With write false nothing is written and *err is left alone, so such callers can get
    // only an offset or UNMAPPED.
    if (write && s->last_bitmap_offset != bitmap && !known_full(s, index)) {
        // Every sector of a written block is marked used, written through
        // before the data. A bitmap that marks them all already stays as
        // it is: rewriting it would change no byte of the image.
        if (!bitmap_reads_full(bs, bitmap)) {
            *err =
                bdrv_co_pwrite_sync(bs->file, (int64_t)bitmap, s->bitmap_size, s->full_bitmap, 0);
            if (*err < 0) {
                return BITMAP_FAILED;
            }
            s->last_bitmap_offset = bitmap;
        }
        set_known_full(s, index);
    }
    return (int64_t)data;
}

// Gives the block of guest OFFSET its place at the end of the file: the
// full bitmap, the footer one block further, then the table entry, each
// written through before the next. Runs under the lock.
int coroutine_fn alloc_block(BlockDriverState *bs, int64_t offset)
{
    BDRVVPCState *s = state_of(bs);
    if (offset < 0 || (uint64_t)offset > (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    uint64_t index = (uint64_t)offset / s->block_size;
    if (index >= (uint64_t)s->max_table_entries || s->pagetable[index] != BAT_UNALLOCATED) {
        return -EINVAL;
    }
    uint64_t old_free = s->free_data_block_offset;
    uint64_t block_bytes = (uint64_t)s->bitmap_size + s->block_size;
    // The sector number must stay below 0xFFFFFFFF, which marks an unallocated entry, so a block
    // must start below about 2 TiB. The second test keeps the new footer's end within a signed
    // offset.
    if (old_free / BDRV_SECTOR_SIZE >= BAT_UNALLOCATED ||
        old_free > (uint64_t)INT64_MAX - block_bytes - sizeof(VHDFooter)) {
        return -EFBIG;
    }
    // Set before anything reaches the disk. The caller holds the lock for the whole call, so no
    // other request sees the entry until the writes have succeeded or it has been reset.
    s->pagetable[index] = (uint32_t)(old_free / BDRV_SECTOR_SIZE);
    int ret = bdrv_co_pwrite_sync(bs->file, (int64_t)old_free, s->bitmap_size, s->full_bitmap, 0);
    if (ret >= 0) {
        // With old_free at 2048 and 2 MiB blocks, the bitmap takes 2048 to 2559, in place of the
        // old trailing footer, the data starts at 2560 and the footer moves to 2099712. The table
        // entry comes last, so an interruption before it leaves the table on disk without a
        // reference to the unfinished block.
        s->free_data_block_offset = old_free + block_bytes;
        ret = bdrv_co_pwrite_sync(bs->file, (int64_t)s->free_data_block_offset, sizeof(VHDFooter),
                                  s->footer_buf, 0);
    }
    if (ret >= 0) {
        uint32_t be = be32(s->pagetable[index]);
        ret = bdrv_co_pwrite_sync(bs->file, (int64_t)(s->bat_offset + index * 4), 4, &be, 0);
    }
    if (ret < 0) {
        // The block stays unallocated: its space is taken again by the
        // next allocation.
        s->pagetable[index] = BAT_UNALLOCATED;
        s->free_data_block_offset = old_free;
        return ret;
    }
    s->last_bitmap_offset = old_free;
    set_known_full(s, index);
    return 0;
}

int coroutine_fn vpc_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVPCState *s = state_of(bs);
    if (s->fixed) {
        return bdrv_co_preadv(bs->file, offset, bytes, qiov, 0);
    }
    int ret = 0;
    size_t done = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (bytes > 0) {
        // A request is cut at block borders, because neighbouring guest blocks may lie anywhere in
        // the file and a bitmap precedes each. A read of 0x400 bytes at 0x1FFE00 with 2 MiB blocks
        // becomes two pieces of 0x200.
        int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
        int64_t host = get_image_offset(bs, offset, false, &ret);
        if (host == UNMAPPED) {
            zuvo_iovec_memset(qiov, done, 0, (size_t)n);
        } else {
            // The lock is dropped so that other requests can run during the transfer. The offset
            // remains valid meanwhile: an entry is reset only inside alloc_block, before that call
            // gives up the lock.
            zuvo_co_mutex_unlock(&s->lock);
            ret = bdrv_co_preadv_part(bs->file, host, n, qiov, done, 0);
            zuvo_co_mutex_lock(&s->lock);
            if (ret < 0) {
                break;
            }
        }
        ret = 0;
        offset += n;
        bytes -= n;
        done += (size_t)n;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn vpc_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVPCState *s = state_of(bs);
    if (s->fixed) {
        return bdrv_co_pwritev(bs->file, offset, bytes, qiov, 0);
    }
    int ret = 0;
    size_t done = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (bytes > 0) {
        int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
        // Marks the block's sectors used before its data is written. On failure the loop ends with
        // the error already in ret, and pieces written earlier stay written.
        int64_t host = get_image_offset(bs, offset, true, &ret);
        if (host == BITMAP_FAILED) {
            break;
        }
        if (host == UNMAPPED) {
            ret = alloc_block(bs, offset);
            if (ret < 0) {
                break;
            }
            // Asked with write false because alloc_block has just written the full bitmap; only
            // the offset is needed now.
            host = get_image_offset(bs, offset, false, &ret);
            if (host < 0) {
                ret = -EIO;
                break;
            }
        }
        zuvo_co_mutex_unlock(&s->lock);
        ret = bdrv_co_pwritev_part(bs->file, host, n, qiov, done, 0);
        zuvo_co_mutex_lock(&s->lock);
        if (ret < 0) {
            break;
        }
        ret = 0;
        offset += n;
        bytes -= n;
        done += (size_t)n;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn vpc_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                     int64_t bytes, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    BDRVVPCState *s = state_of(bs);
    if (s->fixed) {
        *pnum = bytes;
        *map = offset;
        *file = bs->file->bs;
        // A fixed image maps guest offsets one to one onto the file, so the whole range can be
        // answered at once. BDRV_STATUS_RECURSE has the block layer look into the file itself for
        // zero areas.
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID | BDRV_STATUS_RECURSE;
    }
    zuvo_co_mutex_lock(&s->lock);
    int err = 0;
    int64_t host = get_image_offset(bs, offset, false, &err);
    int64_t n = MIN(bytes, (int64_t)(s->block_size - (uint64_t)offset % s->block_size));
    int ret;
    // An allocated run ends at its block's border, since the next block's data is not contiguous
    // with it: at least a bitmap lies between.
    if (host != UNMAPPED) {
        *pnum = n;
        *map = host;
        *file = bs->file->bs;
        ret = BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    } else {
        *pnum = 0;
        // Merges neighbouring unallocated blocks into one answer. For 5 MiB at offset 1 MiB, with
        // blocks 0 and 1 unallocated and block 2 allocated, the steps are 1 MiB and 2 MiB, and
        // *pnum is 3 MiB. After the first step the offset is block-aligned, so whole blocks can be
        // taken.
        do {
            *pnum += n;
            offset += n;
            bytes -= n;
            n = MIN(bytes, (int64_t)s->block_size);
        } while (bytes > 0 && get_image_offset(bs, offset, false, &err) == UNMAPPED);
        ret = BDRV_STATUS_ZERO;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn vpc_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVVPCState *s = state_of(bs);
    // A fixed image has no allocation unit, so cluster_size is left as the caller set it.
    if (!s->fixed) {
        bdi->cluster_size = (int)s->block_size;
    }
    return 0;
}

// A new dynamic image has no allocated blocks and reads as zeros through the table. A fixed image
// is the file's own content, so the answer comes from the file.
bool vpc_has_zero_init(BlockDriverState *bs)
{
    if (state_of(bs)->fixed) {
        return bdrv_has_zero_init(bs->file->bs) != 0;
    }
    return true;
}

const char *const vpc_strong_runtime_opts[] = {VPC_OPT_SIZE_CALC, nullptr};

BlockDriver vpc_driver()
{
    BlockDriver drv;
    drv.format_name = "vpc";
    drv.instance_size = sizeof(BDRVVPCState);
    drv.is_format = true;
    // Only the address is taken, so it does not matter that the list is defined further down,
    // after bdrv_vpc.
    drv.create_opts = &vpc_create_opts;
    drv.strong_runtime_opts = vpc_strong_runtime_opts;
    drv.bdrv_probe = vpc_probe;
    drv.bdrv_open = vpc_open;
    drv.bdrv_close = vpc_close;
    drv.bdrv_reopen_prepare = vpc_reopen_prepare;
    drv.bdrv_refresh_limits = vpc_refresh_limits;
    drv.bdrv_co_create = vpc_co_create;
    drv.bdrv_co_create_opts = vpc_co_create_opts;
    drv.bdrv_co_preadv = vpc_co_preadv;
    drv.bdrv_co_pwritev = vpc_co_pwritev;
    drv.bdrv_co_block_status = vpc_co_block_status;
    drv.bdrv_co_get_info = vpc_co_get_info;
    drv.bdrv_has_zero_init = vpc_has_zero_init;
    drv.bdrv_child_perm = bdrv_default_perms;
    return drv;
}

// The rule for N sectors (capped at the largest geometry).
void geometry_rule(uint64_t n, VpcGeometry *g)
{
    n = MIN(n, VHD_MAX_GEOMETRY);
    uint64_t cyls_times_heads;
    // From 66059280 sectors on, 63 sectors per track can no longer keep the cylinders within
    // 65535, so 255 is used. Below that, 17, 31 and 63 are tried in turn, moving on when the
    // cylinders would reach 1024 or more than 16 heads would be needed.
    if (n >= 65535ULL * 16 * 63) {
        g->secs_per_cyl = 255;
        g->heads = 16;
        cyls_times_heads = n / 255;
    } else {
        g->secs_per_cyl = 17;
        cyls_times_heads = n / 17;
        uint64_t heads = MAX(DIV_ROUND_UP(cyls_times_heads, 1024), 4);
        if (cyls_times_heads >= heads * 1024 || heads > 16) {
            g->secs_per_cyl = 31;
            heads = 16;
            cyls_times_heads = n / 31;
        }
        if (cyls_times_heads >= heads * 1024) {
            g->secs_per_cyl = 63;
            heads = 16;
            cyls_times_heads = n / 63;
        }
        g->heads = (uint8_t)heads;
    }
    // Both divisions round down, so the geometry may cover fewer sectors than asked. For 65536
    // sectors, 65536 / 17 is 3855, with 4 heads that gives 963 cylinders, and the product is only
    // 65484.
    g->cyls = (uint16_t)(cyls_times_heads / g->heads);
}

} // namespace

int vpc_calculate_rounded_image_size(uint64_t size, bool force_size, VpcGeometry *g,
                                     uint64_t *sectors, Error **errp)
{
    // The maximum geometry makes the product test below take the exact size, so no rounding
    // occurs.
    if (force_size) {
        g->cyls = (uint16_t)VHD_CHS_MAX_C;
        g->heads = (uint8_t)VHD_CHS_MAX_H;
        g->secs_per_cyl = (uint8_t)VHD_CHS_MAX_S;
    } else {
        uint64_t want = MIN(size / BDRV_SECTOR_SIZE, VHD_MAX_GEOMETRY);
        *g = {};
        // Raises the request until the geometry covers it. For 65536 sectors, i stops at 16 with
        // 964 * 4 * 17 = 65552. The loop ends because the rule reaches the maximum geometry
        // exactly, and want is capped there. A size of zero skips the loop and yields zero
        // sectors.
        for (uint64_t i = 0; (uint64_t)g->cyls * g->heads * g->secs_per_cyl < want; i++) {
            geometry_rule(want + i, g);
        }
    }
    uint64_t product = (uint64_t)g->cyls * g->heads * g->secs_per_cyl;
    if (product == VHD_MAX_GEOMETRY) {
        *sectors = size / BDRV_SECTOR_SIZE;
        if (*sectors > VHD_MAX_SECTORS) {
            error_setg(errp, "Disk size is too large, max size is 2040 GiB");
            return -EFBIG;
        }
    } else {
        *sectors = product;
    }
    return 0;
}

BlockDriver bdrv_vpc = vpc_driver();

ZuvoOptsList vpc_create_opts = {
    .name = "vpc-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(vpc_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "subformat",
             .type = ZUVO_OPT_STRING,
             .help = "Type of virtual hard disk format. Supported formats are {dynamic (default) "
                     "| fixed} "},
            {.name = "force_size",
             .type = ZUVO_OPT_BOOL,
             .help = "Force disk size calculation to use the actual size specified, rather than "
                     "using the nearest CHS-based calculation"},
            {},
        },
};

int coroutine_fn vpc_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_VPC);
    BlockdevCreateOptionsVpc *v = &opts->u.vpc;
    // A missing subformat means dynamic.
    bool fixed = v->has_subformat && v->subformat == BLOCKDEV_VPC_SUBFORMAT_FIXED;
    bool force_size = v->has_force_size && v->force_size;

    int ret;
    BlockBackend *blk = bdrv_co_create_backend(v->file, &ret, errp);
    if (!blk) {
        return ret;
    }

    VpcGeometry g;
    uint64_t sectors = 0;
    ret = vpc_calculate_rounded_image_size(v->size, force_size, &g, &sectors, errp);
    // The size is refused here, not rounded: 33554432 bytes would need 65552 sectors, so the
    // caller is pointed to 33562624. Callers using the option list have it rounded beforehand by
    // vpc_adjust_options.
    if (ret >= 0 && sectors * BDRV_SECTOR_SIZE != v->size) {
        error_setg(errp, "The requested image size cannot be represented in CHS geometry");
        error_append_hint(errp,
                          "Try size=%llu or force-size=on (the latter makes the image "
                          "incompatible with Virtual PC)",
                          (unsigned long long)(sectors * BDRV_SECTOR_SIZE));
        ret = -EINVAL;
    }
    if (ret >= 0) {
        VHDFooter f = {};
        memcpy(f.creator, "conectix", 8);
        // The tag steers vpc_open: "zuvo" makes it trust the geometry, while "zuv2" is not among
        // the names it knows, so it uses current_size. Without that difference a forced size would
        // depend on the maximum geometry alone.
        memcpy(f.creator_app, force_size ? "zuv2" : "zuvo", 4);
        memcpy(f.creator_os, "Wi2k", 4);
        f.features = be32(2);
        f.version = be32(0x00010000);
        // All ones needs no swap, being the same in either byte order. For a dynamic image it
        // names the header right behind the footer copy.
        f.data_offset = fixed ? UINT64_MAX : be64(512);
        f.timestamp = be32((uint32_t)(time(nullptr) - VHD_TIMESTAMP_BASE));
        f.major = be16(5);
        f.minor = be16(3);
        f.orig_size = be64(v->size);
        f.current_size = be64(v->size);
        f.cyls = be16(g.cyls);
        f.heads = g.heads;
        f.secs_per_cyl = g.secs_per_cyl;
        f.type = be32(fixed ? VHD_FIXED : VHD_DYNAMIC);
        ZuvoUUID uuid;
        zuvo_uuid_generate(&uuid);
        memcpy(f.uuid, uuid.data, 16);
        // Computed last, because it covers every other field, and with the checksum field still
        // zero from the initializer.
        f.checksum = be32(vpc_checksum(&f, sizeof(f)));

        if (fixed) {
            // The file is extended to its full length first, and the footer then goes exactly
            // where the disk ends, as vpc_open expects.
            ret = blk_co_truncate(blk, (int64_t)(v->size + sizeof(f)), false, PREALLOC_MODE_OFF,
                                  (BdrvRequestFlags)0, errp);
            if (ret >= 0) {
                ret = blk_co_pwrite(blk, (int64_t)v->size, sizeof(f), &f, 0);
                if (ret < 0) {
                    error_setg_errno(errp, -ret, "Unable to write VHD header");
                }
            }
        } else {
            // One entry per started 2 MiB block of 4096 sectors. For 65552 sectors that is 17
            // entries, 68 bytes, rounded up to a 512-byte table, which puts the trailing footer at
            // 1536 + 512 = 2048.
            uint64_t entries = DIV_ROUND_UP(sectors, (uint64_t)VPC_BLOCK_SIZE / BDRV_SECTOR_SIZE);
            uint64_t table_bytes = ROUND_UP(entries * 4, (uint64_t)BDRV_SECTOR_SIZE);
            g_autofree uint8_t *table = static_cast<uint8_t *>(g_malloc(table_bytes));
            // 0xff bytes make every entry BAT_UNALLOCATED in either byte order, including the
            // padding in the last sector.
            memset(table, 0xff, table_bytes);
            VHDDynDiskHeader dyn = {};
            memcpy(dyn.magic, "cxsparse", 8);
            dyn.data_offset = UINT64_MAX;
            dyn.table_offset = be64(BAT_START);
            dyn.version = be32(0x00010000);
            dyn.block_size = be32(VPC_BLOCK_SIZE);
            dyn.max_table_entries = be32((uint32_t)entries);
            dyn.checksum = be32(vpc_checksum(&dyn, sizeof(dyn)));
            // The footer goes to offset 0 and behind the table, the header in between at 512. The
            // first failed write skips the rest and its error is the one reported.
            ret = blk_co_pwrite(blk, 0, sizeof(f), &f, 0);
            if (ret >= 0) {
                ret = blk_co_pwrite(blk, (int64_t)(BAT_START + table_bytes), sizeof(f), &f, 0);
            }
            if (ret >= 0) {
                ret = blk_co_pwrite(blk, BAT_START, (int64_t)table_bytes, table, 0);
            }
            if (ret >= 0) {
                ret = blk_co_pwrite(blk, 512, sizeof(dyn), &dyn, 0);
            }
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Unable to create or write VHD header");
            }
        }
    }
    blk_co_unref(blk);
    // Any non-negative result is turned into plain 0.
    return ret < 0 ? ret : 0;
}

namespace
{

// The option list's size is rounded up to whole sectors and, without
// force-size, to the next size the geometry represents.
int vpc_adjust_options(BlockdevCreateOptions *opts, Error **errp)
{
    BlockdevCreateOptionsVpc *vpc = &opts->u.vpc;
    vpc->size = ROUND_UP(vpc->size, BDRV_SECTOR_SIZE);
    if (!(vpc->has_force_size && vpc->force_size)) {
        VpcGeometry g;
        uint64_t sectors;
        if (vpc_calculate_rounded_image_size(vpc->size, false, &g, &sectors, errp) < 0) {
            // Too large a size is the sole failure of the calculation, so the fixed error code
            // loses nothing.
            return -EFBIG;
        }
        vpc->size = sectors * BDRV_SECTOR_SIZE;
    }
    return 0;
}

} // namespace

int coroutine_fn vpc_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                    Error **errp)
{
    // The option list spells the name with an underscore, the structured options with a dash. The
    // nullptr pair ends the list.
    static const ZDictRenames renames[] = {{"force_size", "force-size"}, {nullptr, nullptr}};
    return bdrv_co_create_opts_structured("vpc", filename, opts, &vpc_create_opts, renames,
                                          vpc_adjust_options, vpc_co_create, errp);
}

static void bdrv_vpc_init(void)
{
    bdrv_register(&bdrv_vpc);
}

block_init(bdrv_vpc_init);
