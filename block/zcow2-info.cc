// What a zcow2 image tells about itself (cluster sizes, the dirty bit,
// the format-specific record, whether a new image reads as zeros), and the
// VM-state area: guest offsets past the end of the virtual disk where the
// machine's saved state is stored like guest data.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "zapi/zapi-types-block-core.h"

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Preallocated means the first L1 entry names a table; only it is looked at.
bool first_l1_entry_used(BDRVZcow2State *s)
{
    // The guards treat an image with no L1 entries, or with no table in memory, as not
    // preallocated instead of reading through a null pointer.
    return s->l1_size > 0 && s->l1_table && s->l1_table[0] != 0;
}

} // namespace

int coroutine_fn zcow2_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BDRVZcow2State *s = state_of(bs);
    bdi->cluster_size = s->cluster_size;
    bdi->subcluster_size = s->subcluster_size;
    // Saved machine state begins at this offset, the same one zcow2_check_vmstate_request adds to
    // its positions.
    bdi->vm_state_offset = zcow2_vm_state_offset(s);
    bdi->is_dirty = s->incompatible_features & ZCOW2_INCOMPAT_DIRTY;
    return 0;
}

// Returns a record the caller owns, or null with errp set. The strings, the bitmap list and the
// encryption record are hung on info as soon as they exist, so both error exits can release
// everything with one free.
ImageInfoSpecific *zcow2_get_specific_info(BlockDriverState *bs, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    ImageInfoSpecificZCow2 *info = g_new0(ImageInfoSpecificZCow2, 1);
    // For version 2 the has_ flags keep the false that g_new0 gave them, which lets a reader tell
    // "not reported" from "off".
    if (s->zcow_version == 2) {
        info->compat = g_strdup("0.10");
        info->refcount_bits = s->refcount_bits;
    } else if (s->zcow_version == 3) {
        info->compat = g_strdup("1.1");
        info->has_lazy_refcounts = true;
        info->lazy_refcounts = s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS;
        info->has_corrupt = true;
        info->corrupt = s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT;
        info->has_extended_l2 = true;
        info->extended_l2 = has_subclusters(s);
        info->refcount_bits = s->refcount_bits;
        // The raw bit is copied either way, but it is marked present only when the image has a
        // data file of its own.
        info->has_data_file_raw = has_data_file(bs);
        info->data_file_raw = s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
        info->data_file = g_strdup(s->image_data_file);
        Error *local_err = nullptr;
        // Success is judged by the return value, not by the list: a null list without an error
        // just leaves has_bitmaps false.
        if (!zcow2_get_bitmap_info_list(bs, &info->bitmaps, &local_err)) {
            error_propagate(errp, local_err);
            zapi_free_ImageInfoSpecificZCow2(info);
            return nullptr;
        }
        info->has_bitmaps = info->bitmaps != nullptr;
    } else {
        g_assert_not_reached();
    }
    info->compression_type = s->compression_type;
    if (s->crypto) {
        info->encrypt = g_new0(ImageInfoSpecificZCow2Encryption, 1);
        info->encrypt->format = s->crypt_method_header == ZCOW_CRYPT_AES
                                    ? BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_AES
                                    : BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS;
        ZCryptoBlockInfo *cinfo = nullptr;
        // Only LUKS has details to fetch; for AES cinfo stays null and the record carries the
        // format alone.
        if (info->encrypt->format == BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_LUKS) {
            Error *local_err = nullptr;
            cinfo = zcrypto_block_get_info(s->crypto, &local_err);
            if (!cinfo) {
                error_propagate(errp, local_err);
                zapi_free_ImageInfoSpecificZCow2(info);
                return nullptr;
            }
        }
        // A stand-in test cipher reports the zcow format: no details.
        if (cinfo && cinfo->format == ZCRYPTO_BLOCK_FORMAT_LUKS) {
            info->encrypt->u.luks = cinfo->u.luks; // moved
            // The copy above is shallow, so both structs hold the same pointers. Clearing the
            // source keeps the free below from releasing what info now owns.
            memset(&cinfo->u.luks, 0, sizeof(cinfo->u.luks));
        }
        zapi_free_ZCryptoBlockInfo(cinfo);
    }

    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_ZCOW2;
    spec->u.zcow2.data = info;
    return spec;
}

bool zcow2_has_zero_init(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    bool preallocated;
    // The lock is a coroutine lock, so it can be taken only inside a coroutine; other callers read
    // the entry without it.
    if (zuvo_in_coroutine()) {
        zuvo_co_mutex_lock(&s->lock);
        preallocated = first_l1_entry_used(s);
        zuvo_co_mutex_unlock(&s->lock);
    } else {
        preallocated = first_l1_entry_used(s);
    }
    if (!preallocated) {
        return true;
    }
    // Zeros in the data file would not read back as zeros once decrypted, so the answer of the
    // layer below is no help here.
    if (bs->encrypted) {
        return false;
    }
    return bdrv_has_zero_init(s->data_file->bs);
}

// Turns a position within the saved state into a guest offset, or returns a negative errno. With
// the area starting at 8 GiB (8589934592), pos 4096 gives 8589938688.
int64_t zcow2_check_vmstate_request(ZUVOIOVector *ziov, int64_t pos, BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t start = zcow2_vm_state_offset(s);
    int ret = bdrv_check_ziov_request(pos, (int64_t)ziov->size, ziov, 0, nullptr);
    // The block layer checked the request before it came here.
    assert(ret == 0);
    // Compared by subtraction because start + pos could overflow; pos is not negative after the
    // check above.
    if (start > INT64_MAX - pos) {
        return -EIO;
    }
    pos += start;
    // The shifted range needs its own check: its start may fit while start plus length does not.
    ret = bdrv_check_ziov_request(pos, (int64_t)ziov->size, ziov, 0, nullptr);
    if (ret < 0) {
        return ret;
    }
    return pos;
}

int coroutine_fn zcow2_co_save_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    int64_t offset = zcow2_check_vmstate_request(ziov, pos, bs);
    if (offset < 0) {
        return (int)offset;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_VMSTATE_SAVE);
    // The ordinary guest write path does the work, so clusters for the state are handled like
    // guest data.
    return zcow2_co_pwritev_part(bs, offset, (int64_t)ziov->size, ziov, 0, (BdrvRequestFlags)0);
}

int coroutine_fn zcow2_co_load_vmstate(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t pos)
{
    int64_t offset = zcow2_check_vmstate_request(ziov, pos, bs);
    if (offset < 0) {
        return (int)offset;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_VMSTATE_LOAD);
    return zcow2_co_preadv_part(bs, offset, (int64_t)ziov->size, ziov, 0, (BdrvRequestFlags)0);
}
