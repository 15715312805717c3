// VHDX reads and writes by payload block state, block allocation at the
// end of the file with the table entry written through the metadata log,
// and the creation of dynamic and fixed images.
#include "util/osdep.h"
#include "block/vhdx.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zdict.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

void vhdx_block_translate(BDRVVHDXState *s, int64_t sector_num, int nb_sectors,
                          VHDXSectorInfo *sinfo)
{
    uint64_t block = (uint64_t)sector_num >> s->sectors_per_block_bits;
    sinfo->bat_idx = (uint32_t)(block + (block >> s->chunk_ratio_bits));
    assert(sinfo->bat_idx < s->bat_entries);
    uint32_t in_block = (uint32_t)((uint64_t)sector_num - (block << s->sectors_per_block_bits));
    sinfo->sectors_avail = MIN(s->sectors_per_block - in_block, (uint32_t)nb_sectors);
    sinfo->bytes_left = (s->sectors_per_block - in_block) * 512;
    sinfo->bytes_avail = sinfo->sectors_avail * 512;
    sinfo->block_offset = (uint64_t)in_block * 512;
    sinfo->file_offset = s->bat[sinfo->bat_idx] & VHDX_BAT_FILE_OFF_MASK;
    if (sinfo->file_offset) {
        sinfo->file_offset += sinfo->block_offset;
    }
}

namespace
{

BDRVVHDXState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVHDXState *>(bs->opaque);
}

bool is_differencing(BDRVVHDXState *s)
{
    return s->params.data_bits & VHDX_PARAMS_HAS_PARENT;
}

// Restores the in-memory entry of a block whose first write failed.
void vhdx_update_bat_table_entry(BDRVVHDXState *s, uint32_t idx, uint64_t old)
{
    uint64_t state = old & VHDX_BAT_STATE_BIT_MASK;
    s->bat[idx] = state <= PAYLOAD_BLOCK_UNMAPPED ? state : old;
}

// A new block at the end of the file for the piece SINFO: *NEW_OFFSET, and
// *NEED_ZERO cleared when the file node zeroed the new space itself.
int coroutine_fn vhdx_allocate_block(BlockDriverState *bs, BDRVVHDXState *s, uint64_t *new_offset,
                                     bool *need_zero)
{
    int64_t length = bdrv_co_getlength(bs->file->bs);
    if (length < 0) {
        return (int)length;
    }
    if ((uint64_t)length > (uint64_t)INT64_MAX - MiB - s->block_size) {
        return -EINVAL;
    }
    *new_offset = ROUND_UP((uint64_t)length, MiB);
    int64_t end = (int64_t)(*new_offset + s->block_size);
    if (*need_zero) {
        int ret =
            bdrv_co_truncate(bs->file, end, false, PREALLOC_MODE_OFF, BDRV_REQ_ZERO_WRITE, nullptr);
        if (ret != -ENOTSUP) {
            *need_zero = false;
            return ret;
        }
    }
    return bdrv_co_truncate(bs->file, end, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, nullptr);
}

// The piece SINFO of a fully present block, at QIOV's offset DONE, read
// or written with the lock dropped around the transfer.
int coroutine_fn piece_io(BlockDriverState *bs, BDRVVHDXState *s, bool write,
                          const VHDXSectorInfo &sinfo, ZUVOIOVector *qiov, size_t done)
{
    ZUVOIOVector part;
    zuvo_iovec_init_slice(&part, qiov, done, sinfo.bytes_avail);
    zuvo_co_mutex_unlock(&s->lock);
    int ret =
        write ? bdrv_co_pwritev(bs->file, (int64_t)sinfo.file_offset, sinfo.bytes_avail, &part, 0)
              : bdrv_co_preadv(bs->file, (int64_t)sinfo.file_offset, sinfo.bytes_avail, &part, 0);
    zuvo_iovec_destroy(&part);
    zuvo_co_mutex_lock(&s->lock);
    return ret;
}

} // namespace

int coroutine_fn vhdx_co_readv(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                               ZUVOIOVector *qiov)
{
    BDRVVHDXState *s = state_of(bs);
    size_t done = 0;
    int ret = 0;
    zuvo_co_mutex_lock(&s->lock);
    while (nb_sectors > 0) {
        if (is_differencing(s)) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorInfo sinfo;
        vhdx_block_translate(s, sector_num, nb_sectors, &sinfo);
        switch (s->bat[sinfo.bat_idx] & VHDX_BAT_STATE_BIT_MASK) {
        case PAYLOAD_BLOCK_FULLY_PRESENT:
            ret = piece_io(bs, s, false, sinfo, qiov, done);
            break;
        case 4:
        case PAYLOAD_BLOCK_PARTIALLY_PRESENT:
            ret = -EIO;
            break;
        default:
            zuvo_iovec_memset(qiov, done, 0, sinfo.bytes_avail);
            break;
        }
        if (ret < 0) {
            break;
        }
        nb_sectors -= (int)sinfo.sectors_avail;
        sector_num += sinfo.sectors_avail;
        done += sinfo.bytes_avail;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret;
}

int coroutine_fn vhdx_co_writev(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                                ZUVOIOVector *qiov, int)
{
    BDRVVHDXState *s = state_of(bs);
    size_t done = 0;
    zuvo_co_mutex_lock(&s->lock);
    int ret = vhdx_user_visible_write(bs, s);
    while (ret >= 0 && nb_sectors > 0) {
        if (is_differencing(s)) {
            ret = -ENOTSUP;
            break;
        }
        VHDXSectorInfo sinfo;
        vhdx_block_translate(s, sector_num, nb_sectors, &sinfo);
        uint64_t old = s->bat[sinfo.bat_idx];
        uint64_t state = old & VHDX_BAT_STATE_BIT_MASK;
        bool need_zero = false;
        switch (state) {
        case PAYLOAD_BLOCK_FULLY_PRESENT: {
            if (sinfo.file_offset < MiB) {
                ret = -EFAULT;
                break;
            }
            ret = piece_io(bs, s, true, sinfo, qiov, done);
            break;
        }
        case 4:
        case PAYLOAD_BLOCK_PARTIALLY_PRESENT:
            ret = -EIO;
            break;
        case PAYLOAD_BLOCK_ZERO:
            need_zero = true;
            [[fallthrough]];
        default: {
            uint64_t new_offset = 0;
            ret = vhdx_allocate_block(bs, s, &new_offset, &need_zero);
            if (ret < 0) {
                break;
            }
            s->bat[sinfo.bat_idx] = new_offset | PAYLOAD_BLOCK_FULLY_PRESENT;
            uint64_t bat_le = s->bat[sinfo.bat_idx];
            uint64_t bat_entry_offset = s->bat_offset + (uint64_t)sinfo.bat_idx * 8;
            ZUVOIOVector part;
            g_autofree uint8_t *zeros = nullptr;
            uint64_t tail = need_zero ? s->block_size - sinfo.block_offset - sinfo.bytes_avail : 0;
            uint64_t head = need_zero ? sinfo.block_offset : 0;
            zuvo_iovec_init(&part, 3);
            if (need_zero) {
                zeros = static_cast<uint8_t *>(g_malloc0(MAX(head, tail) ? MAX(head, tail) : 1));
                if (head) {
                    zuvo_iovec_add(&part, zeros, head);
                }
            }
            zuvo_iovec_concat(&part, qiov, done, sinfo.bytes_avail);
            if (tail) {
                zuvo_iovec_add(&part, zeros, tail);
            }
            uint64_t target = new_offset + (need_zero ? 0 : sinfo.block_offset);
            if (target < MiB) {
                ret = -EFAULT;
            } else {
                zuvo_co_mutex_unlock(&s->lock);
                ret = bdrv_co_pwritev(bs->file, (int64_t)target, (int64_t)part.size, &part, 0);
                zuvo_co_mutex_lock(&s->lock);
            }
            zuvo_iovec_destroy(&part);
            if (ret < 0) {
                vhdx_update_bat_table_entry(s, sinfo.bat_idx, old);
                break;
            }
            ret = vhdx_log_write_and_flush(bs, s, &bat_le, sizeof(bat_le), bat_entry_offset);
            break;
        }
        }
        if (ret < 0) {
            break;
        }
        nb_sectors -= (int)sinfo.sectors_avail;
        sector_num += sinfo.sectors_avail;
        done += sinfo.bytes_avail;
    }
    zuvo_co_mutex_unlock(&s->lock);
    return ret < 0 ? ret : 0;
}

ZuvoOptsList vhdx_create_opts = {
    .name = "vhdx-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(vhdx_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size; max of 64TB."},
            {.name = "log_size",
             .type = ZUVO_OPT_SIZE,
             .help = "Log size; min 1MB.",
             .def_value_str = "1048576"},
            {.name = "block_size",
             .type = ZUVO_OPT_SIZE,
             .help = "Block Size; min 1MB, max 256MB. 0 means auto-calculate based on image size.",
             .def_value_str = "0"},
            {.name = "subformat",
             .type = ZUVO_OPT_STRING,
             .help = "VHDX format type, can be either 'dynamic' or 'fixed'. Default is 'dynamic'."},
            {.name = "block_state_zero",
             .type = ZUVO_OPT_BOOL,
             .help = "Force use of payload blocks of type 'ZERO'. Non-standard, but default.  Do "
                     "not set to 'off' when converting with subformat=dynamic."},
            {},
        },
};

namespace
{

constexpr char creator[] = "ZUVO v11.1.90";

int coroutine_fn create_headers(BlockBackend *blk, uint64_t log_size)
{
    VHDXHeader h = {};
    h.signature = VHDX_HEADER_SIGNATURE;
    uint32_t seq;
    MSGUID g;
    vhdx_guid_generate(&g);
    memcpy(&seq, &g, sizeof(seq));
    h.sequence_number = seq;
    vhdx_guid_generate(&h.file_write_guid);
    vhdx_guid_generate(&h.data_write_guid);
    h.log_version = 0;
    h.version = 1;
    h.log_length = (uint32_t)log_size;
    h.log_offset = VHDX_HEADER_SECTION_END;
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(VHDX_HEADER_BLOCK_SIZE));
    for (int i = 0; i < 2; i++) {
        memcpy(buf, &h, sizeof(h));
        vhdx_update_checksum(buf, VHDX_HEADER_BLOCK_SIZE, offsetof(VHDXHeader, checksum));
        int ret = blk_co_pwrite(blk, i ? VHDX_HEADER2_OFFSET : VHDX_HEADER1_OFFSET,
                                VHDX_HEADER_BLOCK_SIZE, buf, 0);
        if (ret < 0) {
            return ret;
        }
        h.sequence_number++;
    }
    return 0;
}

struct NewGeometry {
    uint32_t bat_entries;
    uint32_t chunk_ratio_bits;
    uint32_t sectors_per_block_bits;
    uint64_t bat_offset;
    uint32_t bat_length;
    uint64_t metadata_offset;
};

int coroutine_fn create_bat(BlockBackend *blk, const NewGeometry &g, uint64_t size,
                            uint32_t block_size, bool fixed, bool block_state_zero, Error **errp)
{
    uint64_t data_start = g.bat_offset + g.bat_length + 5 * MiB;
    int ret = blk_co_truncate(blk, (int64_t)(data_start + (fixed ? size : 0)), false,
                              PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    if (ret < 0) {
        return ret;
    }
    bool zero_reads = bdrv_has_zero_init(blk_bs(blk)) != 0;
    if (!fixed && !block_state_zero && zero_reads) {
        return 0;
    }
    uint64_t *bat = static_cast<uint64_t *>(g_try_malloc0(g.bat_length));
    if (!bat) {
        error_setg(errp, "Failed to allocate memory for the BAT");
        return -ENOMEM;
    }
    uint64_t blocks = DIV_ROUND_UP(size, (uint64_t)block_size);
    uint64_t used = 0;
    for (uint64_t b = 0; b < blocks; b++) {
        uint64_t idx = b + (b >> g.chunk_ratio_bits);
        used = idx + 1;
        if (block_state_zero) {
            bat[idx] = PAYLOAD_BLOCK_ZERO;
        } else if (fixed) {
            bat[idx] = ROUND_UP(data_start + b * block_size, MiB) | PAYLOAD_BLOCK_FULLY_PRESENT;
        } else {
            bat[idx] = PAYLOAD_BLOCK_NOT_PRESENT;
        }
    }
    // On a file that reads as zeros the region past the last entry
    // already holds what the table would write there.
    uint64_t length = g.bat_length;
    if (zero_reads) {
        length = MIN(length, ROUND_UP(used * sizeof(*bat), (uint64_t)4096));
    }
    ret = blk_co_pwrite(blk, (int64_t)g.bat_offset, (int64_t)length, bat, 0);
    g_free(bat);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write the BAT");
    }
    return ret;
}

int coroutine_fn create_metadata(BlockBackend *blk, uint64_t offset, uint64_t size,
                                 uint32_t block_size, bool fixed)
{
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(VHDX_METADATA_TABLE_MAX_SIZE));
    VHDXMetadataTableHeader mh = {};
    mh.signature = VHDX_METADATA_SIGNATURE;
    mh.entry_count = 5;
    memcpy(buf, &mh, sizeof(mh));
    struct {
        const MSGUID *guid;
        uint32_t offset, length, bits;
    } items[] = {
        {&file_param_guid, 0x10000, 8, VHDX_META_FLAGS_IS_REQUIRED},
        {&virtual_size_guid, 0x10008, 8,
         VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {&page83_guid, 0x10010, 16, VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {&logical_sector_guid, 0x10020, 4,
         VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {&phys_sector_guid, 0x10024, 4,
         VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
    };
    for (size_t i = 0; i < ARRAY_SIZE(items); i++) {
        VHDXMetadataTableEntry e = {};
        e.item_id = *items[i].guid;
        e.offset = items[i].offset;
        e.length = items[i].length;
        e.data_bits = items[i].bits;
        memcpy(buf + sizeof(mh) + i * sizeof(e), &e, sizeof(e));
    }
    int ret = blk_co_pwrite(blk, (int64_t)offset, VHDX_METADATA_TABLE_MAX_SIZE, buf, 0);
    if (ret < 0) {
        return ret;
    }
    uint8_t items_buf[40] = {};
    VHDXFileParameters fp = {block_size, fixed ? VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED : 0u};
    memcpy(items_buf, &fp, 8);
    memcpy(items_buf + 8, &size, 8);
    MSGUID page83;
    vhdx_guid_generate(&page83);
    memcpy(items_buf + 16, &page83, 16);
    uint32_t sector = 512;
    memcpy(items_buf + 32, &sector, 4);
    memcpy(items_buf + 36, &sector, 4);
    return blk_co_pwrite(blk, (int64_t)(offset + 64 * KiB), sizeof(items_buf), items_buf, 0);
}

} // namespace

int coroutine_fn vhdx_co_create(BlockdevCreateOptions *opts, Error **errp)
{
    assert(opts->driver == BLOCKDEV_DRIVER_VHDX);
    BlockdevCreateOptionsVhdx *o = &opts->u.vhdx;
    if (o->size > VHDX_MAX_IMAGE_SIZE) {
        error_setg(errp, "Image size too large; max of 64TB");
        return -EINVAL;
    }
    uint64_t log_size = o->has_log_size ? o->log_size : MiB;
    if (log_size > 0xFFFFFFFFULL) {
        error_setg(errp, "Log size must be smaller than 4 GB");
        return -EINVAL;
    }
    if (log_size < MiB || log_size % MiB) {
        error_setg(errp, "Log size must be a multiple of 1 MB");
        return -EINVAL;
    }
    bool block_state_zero = o->has_block_state_zero ? o->block_state_zero : true;
    bool fixed = o->has_subformat && o->subformat == BLOCKDEV_VHDX_SUBFORMAT_FIXED;
    uint64_t block_size;
    if (!o->has_block_size) {
        block_size = o->size > 32 * TiB    ? 64 * MiB
                     : o->size > 100 * GiB ? 32 * MiB
                     : o->size > GiB       ? 16 * MiB
                                           : 8 * MiB;
    } else {
        block_size = o->block_size;
        if (block_size < MiB || block_size % MiB) {
            error_setg(errp, "Block size must be a multiple of 1 MB");
            return -EINVAL;
        }
        if (block_size > VHDX_BLOCK_SIZE_MAX) {
            error_setg(errp, "Block size must not exceed %lld", (long long)VHDX_BLOCK_SIZE_MAX);
            return -EINVAL;
        }
        if (!is_power_of_2(block_size)) {
            error_setg(errp, "Block size must be a power of two");
            return -EINVAL;
        }
    }

    int ret;
    BlockBackend *blk = bdrv_co_create_backend(o->file, &ret, errp);
    if (!blk) {
        return ret;
    }

    NewGeometry g = {};
    g.bat_entries = vhdx_calc_bat_entries(o->size, (uint32_t)block_size);
    g.chunk_ratio_bits = 32 - (uint32_t)ctz64(block_size);
    g.bat_offset = ROUND_UP(MiB + log_size, MiB);
    g.bat_length = (uint32_t)ROUND_UP((uint64_t)g.bat_entries * 8, MiB);
    g.metadata_offset = g.bat_offset + g.bat_length;

    ret = blk_co_pwrite(blk, 0, 8, "vhdxfile", 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write file signature");
        goto out;
    }
    {
        uint16_t utf16[sizeof(creator) - 1];
        for (size_t i = 0; i < sizeof(creator) - 1; i++) {
            utf16[i] = (uint16_t)(uint8_t)creator[i];
        }
        ret = blk_co_pwrite(blk, 8, sizeof(utf16), utf16, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write creator field");
            goto out;
        }
    }
    ret = create_headers(blk, log_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to write image headers");
        goto out;
    }
    {
        g_autofree uint8_t *rt = static_cast<uint8_t *>(g_malloc0(VHDX_REGION_TABLE_SIZE));
        VHDXRegionTableHeader rh = {VHDX_REGION_SIGNATURE, 0, 2, 0};
        VHDXRegionTableEntry bat = {bat_guid, g.bat_offset, g.bat_length, 0};
        VHDXRegionTableEntry meta = {metadata_guid, g.metadata_offset, (uint32_t)MiB, 0};
        memcpy(rt, &rh, sizeof(rh));
        memcpy(rt + sizeof(rh), &bat, sizeof(bat));
        memcpy(rt + sizeof(rh) + sizeof(bat), &meta, sizeof(meta));
        vhdx_update_checksum(rt, VHDX_REGION_TABLE_SIZE, offsetof(VHDXRegionTableHeader, checksum));

        ret = create_bat(blk, g, o->size, (uint32_t)block_size, fixed, block_state_zero, errp);
        if (ret < 0) {
            goto out;
        }
        ret = blk_co_pwrite(blk, VHDX_REGION_TABLE_OFFSET, VHDX_REGION_TABLE_SIZE, rt, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write first region table");
            goto out;
        }
        ret = blk_co_pwrite(blk, VHDX_REGION_TABLE2_OFFSET, VHDX_REGION_TABLE_SIZE, rt, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to write second region table");
            goto out;
        }
    }
    ret = create_metadata(blk, g.metadata_offset, o->size, (uint32_t)block_size, fixed);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to initialize metadata");
        goto out;
    }
    ret = 0;
out:
    blk_co_unref(blk);
    return ret;
}

namespace
{

// The option list's sizes are rounded up silently: the size to whole
// sectors, the log and block sizes to 1 MiB; a block size of 0 is chosen
// from the size and one above the largest becomes the largest.
int vhdx_adjust_options(BlockdevCreateOptions *opts, Error **)
{
    BlockdevCreateOptionsVhdx *o = &opts->u.vhdx;
    o->size = ROUND_UP(o->size, BDRV_SECTOR_SIZE);
    if (o->has_log_size) {
        o->log_size = ROUND_UP(o->log_size, (uint64_t)MiB);
    }
    if (o->has_block_size) {
        o->block_size = ROUND_UP(o->block_size, (uint64_t)MiB);
        if (o->block_size == 0) {
            o->has_block_size = false;
        }
        if (o->block_size > VHDX_BLOCK_SIZE_MAX) {
            o->block_size = VHDX_BLOCK_SIZE_MAX;
        }
    }
    return 0;
}

} // namespace

int coroutine_fn vhdx_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                     Error **errp)
{
    static const ZDictRenames opt_renames[] = {
        {"log_size", "log-size"},
        {"block_size", "block-size"},
        {"block_state_zero", "block-state-zero"},
        {nullptr, nullptr},
    };
    return bdrv_co_create_opts_structured("vhdx", filename, opts, &vhdx_create_opts, opt_renames,
                                          vhdx_adjust_options, vhdx_co_create, errp);
}
