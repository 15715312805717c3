// Amending an open zcow2 image: the version (upgrade and downgrade), the
// refcount width, lazy refcounts, the data-file settings, the virtual size
// and the LUKS key slots, from a flat option list with progress over the
// long steps, and the key slots alone from the structured record of the
// amend job.  Every step leaves a valid image; a failed step keeps what the
// steps before it wrote.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/zdict.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/option.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"

#include <functional>
#include <vector>

ZuvoOptsList zcow2_amend_opts = {
    .name = "zcow2-amend-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(zcow2_amend_opts.head),
    .desc =
        {
            {.name = "encrypt.state",
             .type = ZUVO_OPT_STRING,
             .help = "Select new state of affected keyslots (active/inactive)"},
            {.name = "encrypt.keyslot",
             .type = ZUVO_OPT_NUMBER,
             .help = "Select a single keyslot to modify explicitly"},
            // The two secrets name secret objects, as "encrypt.key-secret"
            // does: a value is never a passphrase itself.
            {.name = "encrypt.old-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of the secret object whose passphrase selects the keyslots to modify"},
            {.name = "encrypt.new-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of the secret object with the new passphrase for the matching "
                     "keyslots. Empty string to erase"},
            {.name = "encrypt.iter-time",
             .type = ZUVO_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            ZCOW2_COMMON_OPT_DESCS,
            {},
        },
};

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

enum Zcow2AmendOperation {
    ZCOW2_NO_OPERATION = 0,
    ZCOW2_UPGRADING,
    ZCOW2_UPDATING_ENCRYPTION,
    ZCOW2_CHANGING_REFCOUNT_ORDER,
    ZCOW2_DOWNGRADING,
};

// The progress of one amend run over its long steps.
struct Zcow2AmendHelperCBInfo {
    BlockDriverAmendStatusCB *original_status_cb;
    void *original_cb_opaque;
    Zcow2AmendOperation current_operation;
    int total_operations;
    int operations_completed;
    int64_t offset_completed;
    Zcow2AmendOperation last_operation;
    int64_t last_work_size;
};

// Maps a step's progress to the whole run's: the completed steps' work,
// then the current step's, then as much again for each step still to come
// as the steps so far took on average.
void zcow2_amend_helper_cb(BlockDriverState *bs, int64_t operation_offset,
                           int64_t operation_work_size, void *opaque)
{
    auto *info = static_cast<Zcow2AmendHelperCBInfo *>(opaque);
    if (info->current_operation != info->last_operation) {
        if (info->last_operation != ZCOW2_NO_OPERATION) {
            info->offset_completed += info->last_work_size;
            info->operations_completed++;
        }
        info->last_operation = info->current_operation;
    }
    assert(info->total_operations > 0);
    assert(info->operations_completed < info->total_operations);
    info->last_work_size = operation_work_size;
    int64_t current_work_size = info->offset_completed + operation_work_size;
    int64_t projected = current_work_size *
                        (info->total_operations - info->operations_completed - 1) /
                        (info->operations_completed + 1);
    info->original_status_cb(bs, info->offset_completed + operation_offset,
                             current_work_size + projected, info->original_cb_opaque);
}

// What an amend run was asked to do, after the option checks.
struct AmendPlan {
    int new_version = 0;
    int refcount_bits = 0;
    bool lazy_refcounts = false;
    bool data_file_raw = false;
    bool encrypt_update = false;
    uint64_t new_size = 0;
    const char *backing_file = nullptr;
    const char *backing_format = nullptr;
    const char *data_file = nullptr;
};

// Step 1: the options against the image as it is.
int check_options(BlockDriverState *bs, ZuvoOpts *opts, AmendPlan *p, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    p->new_version = s->zcow_version;
    p->refcount_bits = s->refcount_bits;
    p->lazy_refcounts = s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS;
    p->data_file_raw = s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    for (const ZuvoOptDesc *desc = zcow2_amend_opts.desc; desc->name; desc++) {
        if (!zuvo_opt_find(opts, desc->name)) {
            continue;
        }
        const char *name = desc->name;
        if (!strcmp(name, "compat")) {
            const char *compat = zuvo_opt_get(opts, name);
            if (!strcmp(compat, "0.10") || !strcmp(compat, "v2")) {
                p->new_version = 2;
            } else if (!strcmp(compat, "1.1") || !strcmp(compat, "v3")) {
                p->new_version = 3;
            } else {
                error_setg(errp, "Unknown compatibility level %s", compat);
                return -EINVAL;
            }
        } else if (!strcmp(name, "size")) {
            p->new_size = zuvo_opt_get_size(opts, name, 0);
        } else if (!strcmp(name, "backing_file")) {
            p->backing_file = zuvo_opt_get(opts, name);
        } else if (!strcmp(name, "backing_fmt")) {
            p->backing_format = zuvo_opt_get(opts, name);
        } else if (g_str_has_prefix(name, "encrypt.")) {
            if (!s->crypto) {
                error_setg(errp, "Can't amend encryption options - encryption not present");
                return -EINVAL;
            }
            if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
                error_setg(errp, "Only LUKS encryption options can be amended");
                return -ENOTSUP;
            }
            p->encrypt_update = true;
        } else if (!strcmp(name, "lazy_refcounts")) {
            p->lazy_refcounts = zuvo_opt_get_bool(opts, name, false);
        } else if (!strcmp(name, "refcount_bits")) {
            uint64_t bits = zuvo_opt_get_number(opts, name, 16);
            if (bits == 0 || bits > 64 || (bits & (bits - 1))) {
                error_setg(errp, "Refcount width must be a power of two and may not exceed 64 "
                                 "bits");
                return -EINVAL;
            }
            p->refcount_bits = (int)bits;
        } else if (!strcmp(name, "data_file")) {
            p->data_file = zuvo_opt_get(opts, name);
            if (!has_data_file(bs)) {
                error_setg(errp, "data-file can only be set for images that use an external "
                                 "data file");
                return -EINVAL;
            }
        } else if (!strcmp(name, "data_file_raw")) {
            p->data_file_raw = zuvo_opt_get_bool(opts, name, false);
            if (p->data_file_raw && !(s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW)) {
                error_setg(errp, "data-file-raw cannot be set on existing images");
                return -EINVAL;
            }
        }
    }
    // A version 2 header has no place for the bitmaps: dropping them would
    // lose their data without a word (and an in-memory one would later be
    // stored into a header without the field).  Refused before anything
    // is written.
    if (p->new_version < s->zcow_version && zcow2_has_persistent_bitmaps(bs)) {
        error_setg(errp, "Cannot downgrade an image with persistent dirty bitmaps");
        return -ENOTSUP;
    }
    return 0;
}

int coroutine_fn zcow2_upgrade(BlockDriverState *bs, int target_version,
                               BlockDriverAmendStatusCB *status_cb, void *cb_opaque, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int current_version = s->zcow_version;
    assert(target_version > current_version && target_version == 3);

    status_cb(bs, 0, 2, cb_opaque);
    bool need_snapshot_update = false;
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        // The large VM-state size and the disk size.
        if (s->snapshots[i].extra_data_size < 16) {
            need_snapshot_update = true;
            break;
        }
    }
    if (need_snapshot_update) {
        int ret = zcow2_write_snapshots(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to update the snapshot table");
            return ret;
        }
    }
    status_cb(bs, 1, 2, cb_opaque);

    s->zcow_version = target_version;
    int ret = zcow2_update_header(bs);
    if (ret < 0) {
        s->zcow_version = current_version;
        error_setg_errno(errp, -ret, "Failed to update the image header");
        return ret;
    }
    status_cb(bs, 2, 2, cb_opaque);
    return 0;
}

// Whether any cluster of the L1 table L1 (N entries, host order) maps a
// compressed cluster: 1, 0 or a negative errno.
int coroutine_fn l1_has_compressed_clusters(BlockDriverState *bs, const uint64_t *l1, uint32_t n,
                                            uint64_t *l2)
{
    BDRVZcow2State *s = state_of(bs);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t l2_offset = l1[i] & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        if (offset_into_cluster(s, (int64_t)l2_offset)) {
            return -EIO;
        }
        int ret =
            bdrv_co_pread(bs->file, (int64_t)l2_offset, s->cluster_size, l2, (BdrvRequestFlags)0);
        if (ret < 0) {
            return ret;
        }
        for (int j = 0; j < s->l2_size; j++) {
            if (get_l2_entry(s, l2, j) & ZCOW_OFLAG_COMPRESSED) {
                return 1;
            }
        }
    }
    return 0;
}

// Whether the image maps any compressed cluster: the active disk by
// lookups, and the snapshots' tables too (their data would be read with
// the same compression type).
int coroutine_fn zcow2_has_compressed_clusters(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    int64_t bytes = bdrv_co_getlength(bs);
    if (bytes < 0) {
        return (int)bytes;
    }
    int64_t offset = 0;
    while (bytes > 0) {
        unsigned int cur_bytes = (unsigned int)MIN((int64_t)INT_MAX, bytes);
        uint64_t host_offset;
        ZCow2SubclusterType type;
        int ret = zcow2_get_host_offset(bs, (uint64_t)offset, &cur_bytes, &host_offset, &type);
        if (ret < 0) {
            return ret;
        }
        if (type == ZCOW2_SUBCLUSTER_COMPRESSED) {
            return 1;
        }
        offset += cur_bytes;
        bytes -= cur_bytes;
    }
    if (s->nb_snapshots == 0) {
        return 0;
    }
    auto *l2 = static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, (size_t)s->cluster_size));
    if (!l2) {
        return -ENOMEM;
    }
    int ret = 0;
    for (unsigned i = 0; i < s->nb_snapshots && ret == 0; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        ret = zcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, sizeof(uint64_t),
                                   ZCOW_MAX_L1_SIZE, "Snapshot L1 table", nullptr);
        if (ret < 0 || sn->l1_size == 0) {
            continue;
        }
        std::vector<uint64_t> l1(sn->l1_size);
        ret =
            bdrv_co_pread(bs->file, (int64_t)sn->l1_table_offset,
                          (int64_t)(l1.size() * sizeof(uint64_t)), l1.data(), (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        for (uint64_t &e : l1) {
            e = zcow2_be64(e);
        }
        ret = l1_has_compressed_clusters(bs, l1.data(), sn->l1_size, l2);
    }
    zuvo_vfree(l2);
    return ret;
}

int coroutine_fn zcow2_downgrade(BlockDriverState *bs, int target_version,
                                 BlockDriverAmendStatusCB *status_cb, void *cb_opaque, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int current_version = s->zcow_version;
    assert(target_version < current_version && target_version == 2);

    if (s->refcount_order != 4) {
        error_setg(errp, "compat=0.10 requires refcount_bits=16");
        return -ENOTSUP;
    }
    if (has_data_file(bs)) {
        error_setg(errp, "Cannot downgrade an image with a data file");
        return -ENOTSUP;
    }
    // A version 2 snapshot entry holds a 32-bit VM-state size and no disk
    // size of its own.
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        if (s->snapshots[i].vm_state_size > UINT32_MAX ||
            s->snapshots[i].disk_size != (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE) {
            error_setg(errp, "Internal snapshots prevent downgrade of image");
            return -ENOTSUP;
        }
    }
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        int ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to make the image clean");
            return ret;
        }
    }
    if (s->incompatible_features & ~(uint64_t)ZCOW2_INCOMPAT_COMPRESSION) {
        error_setg(errp, "Cannot downgrade an image with incompatible features 0x%" PRIx64 " set",
                   s->incompatible_features & ~(uint64_t)ZCOW2_INCOMPAT_COMPRESSION);
        return -ENOTSUP;
    }
    // Compatible features may be dropped; lazy refcounts were settled by
    // the clean mark.
    s->compatible_features = 0;
    s->autoclear_features = 0;

    int ret = zcow2_expand_zero_clusters(bs, status_cb, cb_opaque);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to turn zero into data clusters");
        return ret;
    }
    if (s->incompatible_features & ZCOW2_INCOMPAT_COMPRESSION) {
        ret = zcow2_has_compressed_clusters(bs);
        if (ret < 0) {
            error_setg(errp, "Failed to check block status");
            return -EINVAL;
        }
        if (ret) {
            error_setg(errp, "Cannot downgrade an image with zstd compression type and existing "
                             "compressed clusters");
            return -ENOTSUP;
        }
        s->incompatible_features &= ~(uint64_t)ZCOW2_INCOMPAT_COMPRESSION;
        s->compression_type = ZCOW2_COMPRESSION_TYPE_ZLIB;
    }
    assert(s->incompatible_features == 0);

    s->zcow_version = target_version;
    ret = zcow2_update_header(bs);
    if (ret < 0) {
        s->zcow_version = current_version;
        error_setg_errno(errp, -ret, "Failed to update the image header");
        return ret;
    }
    return 0;
}

// The "encrypt." options as a LUKS amendment record.
ZCryptoBlockAmendOptions *zcow2_extract_crypto_amend_opts(ZuvoOpts *opts, Error **errp)
{
    ZDict *all = zuvo_opts_to_zdict(opts, nullptr);
    ZDict *cryptoopts = nullptr;
    zdict_extract_subzdict(all, &cryptoopts, "encrypt.");
    zobject_unref(all);
    zdict_put_str(cryptoopts, "format", "luks");
    ZCryptoBlockAmendOptions *amend = block_crypto_amend_opts_init(cryptoopts, errp);
    zobject_unref(cryptoopts);
    return amend;
}

// Steps 3 to 9: everything before the resize, under the image lock.
int coroutine_fn amend_before_resize(BlockDriverState *bs, ZuvoOpts *opts, const AmendPlan &p,
                                     Zcow2AmendHelperCBInfo *helper, bool force, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int ret;
    if (p.new_version > s->zcow_version) {
        helper->current_operation = ZCOW2_UPGRADING;
        ret = zcow2_upgrade(bs, p.new_version, zcow2_amend_helper_cb, helper, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (p.encrypt_update) {
        ZCryptoBlockAmendOptions *amend = zcow2_extract_crypto_amend_opts(opts, errp);
        if (!amend) {
            return -EINVAL;
        }
        helper->current_operation = ZCOW2_UPDATING_ENCRYPTION;
        ret = zcrypto_block_amend_options(s->crypto, zcow2_crypto_hdr_read_func,
                                          zcow2_crypto_hdr_write_func, bs, amend, force, errp);
        zapi_free_ZCryptoBlockAmendOptions(amend);
        if (ret < 0) {
            return ret;
        }
    }

    if (s->refcount_bits != p.refcount_bits) {
        int refcount_order = ctz32((uint32_t)p.refcount_bits);
        if (p.new_version < 3 && p.refcount_bits != 16) {
            error_setg(errp, "Refcount widths other than 16 bits require compatibility level "
                             "1.1 or above (use compat=1.1 or greater)");
            return -EINVAL;
        }
        helper->current_operation = ZCOW2_CHANGING_REFCOUNT_ORDER;
        ret = zcow2_change_refcount_order(bs, refcount_order, zcow2_amend_helper_cb, helper, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (p.data_file_raw) {
        s->autoclear_features |= ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    } else {
        s->autoclear_features &= ~(uint64_t)ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    }
    if (p.data_file) {
        g_free(s->image_data_file);
        s->image_data_file = *p.data_file ? g_strdup(p.data_file) : nullptr;
    }
    ret = zcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to update the image header");
        return ret;
    }

    if (p.backing_file || p.backing_format) {
        if (g_strcmp0(p.backing_file, s->image_backing_file) ||
            g_strcmp0(p.backing_format, s->image_backing_format)) {
            error_setg(errp, "Cannot amend the backing file");
            error_append_hint(errp, "You can use 'zuvo-img rebase' instead.\n");
            return -EINVAL;
        }
    }

    bool lazy_now = s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS;
    if (lazy_now != p.lazy_refcounts) {
        if (p.lazy_refcounts) {
            if (p.new_version < 3) {
                error_setg(errp, "Lazy refcounts only supported with compatibility level 1.1 "
                                 "and above (use compat=1.1 or greater)");
                return -EINVAL;
            }
            s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features &= ~(uint64_t)ZCOW2_COMPAT_LAZY_REFCOUNTS;
                error_setg_errno(errp, -ret, "Failed to update the image header");
                return ret;
            }
            s->use_lazy_refcounts = true;
        } else {
            ret = zcow2_mark_clean(bs);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "Failed to make the image clean");
                return ret;
            }
            s->compatible_features &= ~(uint64_t)ZCOW2_COMPAT_LAZY_REFCOUNTS;
            ret = zcow2_update_header(bs);
            if (ret < 0) {
                s->compatible_features |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
                error_setg_errno(errp, -ret, "Failed to update the image header");
                return ret;
            }
            s->use_lazy_refcounts = false;
        }
    }
    return 0;
}

// Step 10: the resize, through a backend of its own (the driver's resize
// takes the image lock itself).
int resize(BlockDriverState *bs, uint64_t new_size, Error **errp)
{
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return -EPERM;
    }
    int ret =
        blk_truncate(blk, (int64_t)new_size, true, PREALLOC_MODE_OFF, (BdrvRequestFlags)0, errp);
    blk_unref(blk);
    return ret;
}

// Runs FN in a coroutine holding the image lock.
int run_locked(BlockDriverState *bs, const std::function<int()> &fn)
{
    BDRVZcow2State *s = state_of(bs);
    return zcow2_run_in_coroutine([&] {
        zuvo_co_mutex_lock(&s->lock);
        int ret = fn();
        zuvo_co_mutex_unlock(&s->lock);
        return ret;
    });
}

void no_status(BlockDriverState *, int64_t, int64_t, void *) {}

} // namespace

int zcow2_amend_options(BlockDriverState *bs, ZuvoOpts *opts, BlockDriverAmendStatusCB *status_cb,
                        void *cb_opaque, bool force, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    AmendPlan p;
    int ret = check_options(bs, opts, &p, errp);
    if (ret < 0) {
        return ret;
    }

    Zcow2AmendHelperCBInfo helper = {};
    helper.original_status_cb = status_cb ? status_cb : no_status;
    helper.original_cb_opaque = cb_opaque;
    helper.total_operations = (p.new_version != s->zcow_version) +
                              (p.refcount_bits != s->refcount_bits) + p.encrypt_update;

    ret = run_locked(bs, [&] { return amend_before_resize(bs, opts, p, &helper, force, errp); });
    if (ret < 0) {
        return ret;
    }

    if (p.new_size) {
        ret = resize(bs, p.new_size, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (p.new_version < s->zcow_version) {
        helper.current_operation = ZCOW2_DOWNGRADING;
        ret = run_locked(bs, [&] {
            return zcow2_downgrade(bs, p.new_version, zcow2_amend_helper_cb, &helper, errp);
        });
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int coroutine_fn zcow2_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                                Error **errp)
{
    BlockdevAmendOptionsZcow2 *zopts = &opts->u.zcow2;
    BDRVZcow2State *s = state_of(bs);
    if (!zopts->encrypt) {
        return 0;
    }
    if (!s->crypto) {
        error_setg(errp, "image is not encrypted, can't amend");
        return -EOPNOTSUPP;
    }
    if (zopts->encrypt->format != ZCRYPTO_BLOCK_FORMAT_LUKS) {
        error_setg(errp, "Amend can't be used to change the zcow2 encryption format");
        return -EOPNOTSUPP;
    }
    if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
        error_setg(errp, "Only LUKS encryption options can be amended for zcow2 with "
                         "blockdev-amend");
        return -EOPNOTSUPP;
    }
    return zcrypto_block_amend_options(s->crypto, zcow2_crypto_hdr_read_func,
                                       zcow2_crypto_hdr_write_func, bs, zopts->encrypt, force,
                                       errp);
}
