// The zcow2 driver's life on a node: the driver table, the open sequence
// that reads and checks the header cluster into the image state, close,
// inactivation for migration, cache invalidation, and the request limits.
// A crafted header fails the open with its message and leaves nothing
// allocated behind.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-options.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "util/host-utils.h"
#include "util/module.h"
#include "system/bzl.h"
#include "zapi/zapi-types-crypto.h"
#include "zobject/zdict.h"

#include <functional>

namespace
{

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

void header_to_host(ZCowHeader *h)
{
    h->magic = zcow2_be32(h->magic);
    h->version = zcow2_be32(h->version);
    h->backing_file_offset = zcow2_be64(h->backing_file_offset);
    h->backing_file_size = zcow2_be32(h->backing_file_size);
    h->cluster_bits = zcow2_be32(h->cluster_bits);
    h->size = zcow2_be64(h->size);
    h->crypt_method = zcow2_be32(h->crypt_method);
    h->l1_size = zcow2_be32(h->l1_size);
    h->l1_table_offset = zcow2_be64(h->l1_table_offset);
    h->refcount_table_offset = zcow2_be64(h->refcount_table_offset);
    h->refcount_table_clusters = zcow2_be32(h->refcount_table_clusters);
    h->nb_snapshots = zcow2_be32(h->nb_snapshots);
    h->snapshots_offset = zcow2_be64(h->snapshots_offset);
    h->incompatible_features = zcow2_be64(h->incompatible_features);
    h->compatible_features = zcow2_be64(h->compatible_features);
    h->autoclear_features = zcow2_be64(h->autoclear_features);
    h->refcount_order = zcow2_be32(h->refcount_order);
    h->header_length = zcow2_be32(h->header_length);
}

// Reads and checks the fixed header and what follows from it (the first
// seventeen steps of an open); fills the geometry of the state.
int coroutine_fn read_header(BlockDriverState *bs, ZCowHeader *header, uint64_t *ext_end, int flags,
                             Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int ret = bdrv_co_pread(bs->file, 0, sizeof(*header), header, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read zcow2 header");
        return ret;
    }
    header_to_host(header);

    if (header->magic != ZCOW_MAGIC) {
        error_setg(errp, "Image is not in zcow2 format");
        return -EINVAL;
    }
    if (header->version < 2 || header->version > 3) {
        error_setg(errp, "Unsupported zcow2 version %" PRIu32, header->version);
        return -ENOTSUP;
    }
    s->zcow_version = header->version;

    if (header->cluster_bits < ZCOW2_MIN_CLUSTER_BITS ||
        header->cluster_bits > ZCOW2_MAX_CLUSTER_BITS) {
        error_setg(errp, "Unsupported cluster size: 2^%" PRIu32, header->cluster_bits);
        return -EINVAL;
    }
    s->cluster_bits = header->cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;

    if (header->version == 2) {
        header->incompatible_features = 0;
        header->compatible_features = 0;
        header->autoclear_features = 0;
        header->refcount_order = 4;
        header->header_length = ZCOW2_HEADER_V2_SIZE;
    } else if (header->header_length < ZCOW2_HEADER_MIN_V3_LENGTH) {
        error_setg(errp, "zcow2 header too short");
        return -EINVAL;
    }
    if (header->header_length > (uint32_t)s->cluster_size) {
        error_setg(errp, "zcow2 header exceeds cluster size");
        return -EINVAL;
    }
    if (header->header_length > sizeof(*header)) {
        s->unknown_header_fields_size = header->header_length - sizeof(*header);
        s->unknown_header_fields = g_malloc(s->unknown_header_fields_size);
        ret = bdrv_co_pread(bs->file, sizeof(*header), s->unknown_header_fields_size,
                            s->unknown_header_fields, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not read unknown zcow2 header fields");
            return ret;
        }
    }
    if (header->backing_file_offset > (uint64_t)s->cluster_size) {
        error_setg(errp, "Invalid backing file offset");
        return -EINVAL;
    }
    *ext_end = header->backing_file_offset ? header->backing_file_offset : s->cluster_size;

    s->incompatible_features = header->incompatible_features;
    s->compatible_features = header->compatible_features;
    s->autoclear_features = header->autoclear_features;
    unsigned compression = header->header_length > ZCOW2_COMPRESSION_TYPE_OFFSET
                               ? header->compression_type
                               : (unsigned)ZCOW2_COMPRESSION_TYPE_ZLIB;
    ret = zcow2_check_compression_type(compression, s->incompatible_features, errp);
    if (ret) {
        return ret;
    }
    s->compression_type = (Zcow2CompressionType)compression;

    uint64_t unknown = s->incompatible_features & ~(uint64_t)ZCOW2_INCOMPAT_MASK;
    if (unknown) {
        void *feature_table = nullptr;
        zcow2_read_extensions(bs, header->header_length, *ext_end, &feature_table, flags, nullptr,
                              nullptr);
        report_unsupported_feature(errp, static_cast<Zcow2Feature *>(feature_table), unknown);
        g_free(feature_table);
        return -ENOTSUP;
    }

    if ((s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT) &&
        (flags & (BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK)) == BDRV_OPEN_READ_WRITE) {
        error_setg(errp, "zcow2: Image is corrupt; cannot be opened read/write");
        return -EACCES;
    }

    s->subclusters_per_cluster = has_subclusters(s) ? ZCOW2_EXTL2_SUBCLUSTERS_PER_CLUSTER : 1;
    s->subcluster_size = s->cluster_size / s->subclusters_per_cluster;
    s->subcluster_bits = ctz32(s->subcluster_size);
    if (s->subcluster_size < ZCOW2_MIN_SUBCLUSTER_SIZE) {
        error_setg(errp, "Unsupported subcluster size: %d", s->subcluster_size);
        return -EINVAL;
    }

    if (header->refcount_order > ZCOW2_MAX_REFCOUNT_ORDER) {
        error_setg(errp, "Reference count entry width too large; may not exceed 64 bits");
        return -EINVAL;
    }
    s->refcount_order = header->refcount_order;
    s->refcount_bits = 1 << s->refcount_order;
    s->refcount_max = UINT64_C(1) << (s->refcount_bits - 1);
    s->refcount_max += s->refcount_max - 1;

    s->crypt_method_header = header->crypt_method;
    if (s->crypt_method_header) {
        if (bdrv_uses_whitelist() && s->crypt_method_header == ZCOW_CRYPT_AES) {
            error_setg(errp, "Use of AES-CBC encrypted zcow2 images is no longer supported in "
                             "system emulators");
            error_append_hint(errp, "You can use 'zuvo-img convert' to convert your image to an "
                                    "alternative supported format, such as unencrypted zcow2, or "
                                    "raw with the LUKS format instead.\n");
            return -ENOSYS;
        }
        s->crypt_physical_offset = s->crypt_method_header != ZCOW_CRYPT_AES;
        bs->encrypted = true;
    }

    s->l2_bits = s->cluster_bits - ctz32(l2_entry_size(s));
    s->l2_size = 1 << s->l2_bits;
    s->refcount_block_bits = s->cluster_bits - (s->refcount_order - 3);
    s->refcount_block_size = 1 << s->refcount_block_bits;
    s->csize_shift = 62 - (s->cluster_bits - 8);
    s->csize_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->cluster_offset_mask = (UINT64_C(1) << s->csize_shift) - 1;

    if (header->refcount_table_clusters == 0 && !(flags & BDRV_OPEN_CHECK)) {
        error_setg(errp, "Image does not contain a reference count table");
        return -EINVAL;
    }
    ret = zcow2_validate_table(bs, header->refcount_table_offset, header->refcount_table_clusters,
                               s->cluster_size, ZCOW_MAX_REFTABLE_SIZE, "Reference count table",
                               errp);
    if (ret < 0) {
        return ret;
    }
    s->refcount_table_offset = header->refcount_table_offset;
    s->refcount_table_size = header->refcount_table_clusters << (s->cluster_bits - 3);

    if (!(flags & BDRV_OPEN_CHECK)) {
        ret = zcow2_validate_table(bs, header->snapshots_offset, header->nb_snapshots,
                                   ZCOW2_SNAPSHOT_ENTRY_MIN_SIZE, ZCOW_MAX_SNAPSHOTS_SIZE,
                                   "Snapshot table", errp);
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_validate_table(bs, header->l1_table_offset, header->l1_size, sizeof(uint64_t),
                               ZCOW_MAX_L1_SIZE, "Active L1 table", errp);
    if (ret < 0) {
        return ret;
    }
    s->l1_size = header->l1_size;
    s->l1_table_offset = header->l1_table_offset;

    // The virtual size must be a length the block layer can hold at all.
    uint64_t l1_span = (uint64_t)s->cluster_size << s->l2_bits;
    uint64_t l1_needed = header->size / l1_span + (header->size % l1_span != 0);
    if (l1_needed > INT32_MAX || header->size > (uint64_t)BDRV_MAX_LENGTH) {
        error_setg(errp, "Image is too big");
        return -EFBIG;
    }
    if ((uint64_t)s->l1_size < l1_needed) {
        error_setg(errp, "L1 table is too small");
        return -EINVAL;
    }
    s->l1_vm_state_index = (int)l1_needed;
    bs->total_sectors = header->size / BDRV_SECTOR_SIZE;
    return 0;
}

int coroutine_fn read_l1_table(BlockDriverState *bs, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (!s->l1_size) {
        return 0;
    }
    size_t bytes = (size_t)s->l1_size * sizeof(uint64_t);
    s->l1_table = static_cast<uint64_t *>(zuvo_try_blockalign(bs->file->bs, ROUND_UP(bytes, 512)));
    if (!s->l1_table) {
        error_setg(errp, "Could not allocate L1 table");
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, s->l1_table_offset, bytes, s->l1_table, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read L1 table");
        return ret;
    }
    for (int i = 0; i < s->l1_size; i++) {
        s->l1_table[i] = zcow2_be64(s->l1_table[i]);
    }
    return 0;
}

// Opens the data-file child from a coroutine holding the graph reader
// lock, which the open in the main loop must not see held.
BdrvChild *coroutine_fn open_data_file_child(BlockDriverState *bs, const char *filename,
                                             ZDict *options, bool allow_none, Error **errp)
{
    bdrv_graph_co_rdunlock();
    BdrvChild *child = bdrv_co_open_child(filename, options, "data-file", bs, &child_of_bds,
                                          BDRV_CHILD_DATA, allow_none, errp);
    bdrv_graph_co_rdlock();
    return child;
}

int coroutine_fn open_data_file(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    bool external = s->incompatible_features & ZCOW2_INCOMPAT_DATA_FILE;
    if (flags & BDRV_OPEN_NO_IO) {
        s->data_file = external ? nullptr : bs->file;
        zdict_del(options, "data-file");
        for (const ZDictEntry *e = zdict_first(options), *next; e; e = next) {
            next = zdict_next(options, e);
            if (strstart(zdict_entry_key(e), "data-file.", nullptr)) {
                zdict_del(options, zdict_entry_key(e));
            }
        }
        return 0;
    }

    Error *local_err = nullptr;
    s->data_file = open_data_file_child(bs, nullptr, options, true, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (external) {
        if (!s->data_file && s->image_data_file) {
            s->data_file = open_data_file_child(bs, s->image_data_file, options, false, errp);
            if (!s->data_file) {
                return -EINVAL;
            }
        }
        if (!s->data_file) {
            error_setg(errp, "'data-file' is required for this image");
            return -EINVAL;
        }
        // The image file holds metadata only now.
        bs->file->role &= ~BDRV_CHILD_DATA;
        bdrv_child_refresh_perms(bs, bs->file, &error_abort);
        return 0;
    }
    if (s->data_file) {
        error_setg(errp, "'data-file' can only be set for images with an external data file");
        return -EINVAL;
    }
    s->data_file = bs->file;
    if (s->autoclear_features & ZCOW2_AUTOCLEAR_DATA_FILE_RAW) {
        error_setg(errp, "data-file-raw requires a data file");
        return -EINVAL;
    }
    return 0;
}

int coroutine_fn read_backing_name(BlockDriverState *bs, const ZCowHeader &header, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (!header.backing_file_offset) {
        return 0;
    }
    uint64_t len = header.backing_file_size;
    uint64_t room = MIN((uint64_t)ZCOW2_BACKING_NAME_MAX,
                        (uint64_t)s->cluster_size - header.backing_file_offset);
    char name[BDRV_NAME_BUF_SIZE];
    if (len > room || len >= sizeof(name)) {
        error_setg(errp, "Backing file name too long");
        return -EINVAL;
    }
    int ret = bdrv_co_pread(bs->file, header.backing_file_offset, len, name, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read backing file name");
        return ret;
    }
    name[len] = '\0';
    g_free(s->image_backing_file);
    s->image_backing_file = g_strdup(name);
    if (strcmp(bs->backing_file, name)) {
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), name);
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), name);
    }
    return 0;
}

void free_names_and_kept_parts(BDRVZcow2State *s)
{
    g_free(s->unknown_header_fields);
    s->unknown_header_fields = nullptr;
    s->unknown_header_fields_size = 0;
    zcow2_free_unknown_header_ext(s);
    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    g_free(s->image_data_file);
    s->image_backing_file = nullptr;
    s->image_backing_format = nullptr;
    s->image_data_file = nullptr;
}

void destroy_caches_and_cipher(BDRVZcow2State *s)
{
    if (s->l2_table_cache) {
        zcow2_cache_destroy(s->l2_table_cache);
        s->l2_table_cache = nullptr;
    }
    if (s->refcount_block_cache) {
        zcow2_cache_destroy(s->refcount_block_cache);
        s->refcount_block_cache = nullptr;
    }
    zcrypto_block_free(s->crypto);
    s->crypto = nullptr;
    zapi_free_ZCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = nullptr;
}

void coroutine_fn open_failed(BlockDriverState *bs, bool open_data_file)
{
    BDRVZcow2State *s = state_of(bs);
    g_free(s->image_data_file);
    s->image_data_file = nullptr;
    if (open_data_file && s->data_file && has_data_file(bs)) {
        bdrv_graph_co_rdunlock();
        bdrv_co_unref_child(bs, s->data_file);
        bdrv_graph_co_rdlock();
    }
    if (open_data_file) {
        s->data_file = nullptr;
    }
    free_names_and_kept_parts(s);
    zcow2_free_snapshots(bs);
    zcow2_refcount_close(bs);
    zuvo_vfree(s->l1_table);
    s->l1_table = nullptr;
    zcow2_cache_clean_timer_stop_locked(bs);
    destroy_caches_and_cipher(s);
}

struct Zcow2OpenCo {
    BlockDriverState *bs;
    ZDict *options;
    int flags;
    Error **errp;
    int ret;
};

void coroutine_fn zcow2_open_entry(void *opaque)
{
    auto *oc = static_cast<Zcow2OpenCo *>(opaque);
    BDRVZcow2State *s = state_of(oc->bs);
    bdrv_graph_co_rdlock();
    zuvo_co_mutex_lock(&s->lock);
    oc->ret = zcow2_do_open(oc->bs, oc->options, oc->flags, true, oc->errp);
    zuvo_co_mutex_unlock(&s->lock);
    bdrv_graph_co_rdunlock();
    aio_wait_kick();
}

int zcow2_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    zuvo_co_mutex_init(&s->lock);
    zuvo_co_queue_init(&s->cache_clean_timer_exit);

    assert(zuvo_in_main_thread() && !zuvo_in_coroutine());
    Zcow2OpenCo oc = {bs, options, flags, errp, -EINPROGRESS};
    aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(zcow2_open_entry, &oc));
    AIO_WAIT_WHILE(zuvo_get_aio_context(), oc.ret == -EINPROGRESS);
    return oc.ret;
}

void zcow2_close(BlockDriverState *bs)
{
    zcow2_do_close(bs, true);
}

void coroutine_fn zcow2_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int flags = s->flags;
    ZCryptoBlock *crypto = s->crypto;
    s->crypto = nullptr;

    zcow2_do_close(bs, false);
    BdrvChild *data_file = s->data_file;
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->data_file = data_file;
    zuvo_co_mutex_init(&s->lock);
    zuvo_co_queue_init(&s->cache_clean_timer_exit);

    ZDict *options = zdict_clone_shallow(bs->options);
    flags &= ~BDRV_OPEN_INACTIVE;
    Error *local_err = nullptr;
    zuvo_co_mutex_lock(&s->lock);
    int ret = zcow2_do_open(bs, options, flags, false, &local_err);
    zuvo_co_mutex_unlock(&s->lock);
    zobject_unref(options);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "Could not reopen zcow2 layer: ");
        zcrypto_block_free(crypto);
        bs->drv = nullptr;
        return;
    }
    s->crypto = crypto;
}

void zcow2_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->crypto) {
        bs->bl.request_alignment = zcrypto_block_get_sector_size(s->crypto);
    }
    bs->bl.pwrite_zeroes_alignment = s->subcluster_size;
    bs->bl.pdiscard_alignment = s->cluster_size;
}

void zcow2_attach_aio_context(BlockDriverState *, AioContext *)
{
    // A cleaner would start in the new context; its interval is always 0.
}

void zcow2_detach_aio_context(BlockDriverState *bs)
{
    zcow2_cache_clean_timer_stop_locked(bs);
}

int64_t coroutine_fn zcow2_co_getlength(BlockDriverState *bs)
{
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

BlockDriver zcow2_driver()
{
    BlockDriver drv;
    drv.format_name = "zcow2";
    drv.instance_size = sizeof(BDRVZcow2State);
    drv.is_format = true;
    drv.supports_backing = true;
    drv.mutable_opts = zcow2_mutable_opts;
    drv.strong_runtime_opts = zcow2_strong_runtime_opts;
    drv.bdrv_probe = zcow2_probe;
    drv.bdrv_join_options = zcow2_join_options;
    drv.bdrv_reopen_prepare = zcow2_reopen_prepare;
    drv.bdrv_reopen_commit = zcow2_reopen_commit;
    drv.bdrv_reopen_commit_post = zcow2_reopen_commit_post;
    drv.bdrv_reopen_abort = zcow2_reopen_abort;
    drv.bdrv_open = zcow2_open;
    drv.bdrv_close = zcow2_close;
    drv.bdrv_inactivate = zcow2_inactivate;
    drv.bdrv_co_invalidate_cache = zcow2_co_invalidate_cache;
    drv.bdrv_attach_aio_context = zcow2_attach_aio_context;
    drv.bdrv_detach_aio_context = zcow2_detach_aio_context;
    drv.bdrv_refresh_limits = zcow2_refresh_limits;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_co_getlength = zcow2_co_getlength;
    drv.bdrv_co_preadv_part = zcow2_co_preadv_part;
    drv.bdrv_co_block_status = zcow2_co_block_status;
    drv.bdrv_co_pwritev_part = zcow2_co_pwritev_part;
    drv.bdrv_co_pwrite_zeroes = zcow2_co_pwrite_zeroes;
    drv.bdrv_co_pdiscard = zcow2_co_pdiscard;
    drv.bdrv_co_copy_range_from = zcow2_co_copy_range_from;
    drv.bdrv_co_copy_range_to = zcow2_co_copy_range_to;
    drv.bdrv_co_flush_to_os = zcow2_co_flush_to_os;
    drv.bdrv_co_pwritev_compressed_part = zcow2_co_pwritev_compressed_part;
    drv.create_opts = &zcow2_create_opts;
    drv.bdrv_co_create = zcow2_co_create;
    drv.bdrv_co_create_opts = zcow2_co_create_opts;
    drv.bdrv_measure = zcow2_measure;
    drv.bdrv_co_truncate = zcow2_co_truncate;
    drv.bdrv_co_change_backing_file = zcow2_co_change_backing_file;
    drv.bdrv_co_check = zcow2_co_check;
    drv.bdrv_make_empty = zcow2_make_empty;
    drv.amend_opts = &zcow2_amend_opts;
    drv.bdrv_amend_options = zcow2_amend_options;
    drv.bdrv_co_amend = zcow2_co_amend;
    drv.bdrv_supports_persistent_dirty_bitmap = zcow2_supports_persistent_dirty_bitmap;
    drv.bdrv_co_can_store_new_dirty_bitmap = zcow2_co_can_store_new_dirty_bitmap;
    drv.bdrv_co_remove_persistent_dirty_bitmap = zcow2_co_remove_persistent_dirty_bitmap;
    drv.bdrv_co_get_info = zcow2_co_get_info;
    drv.bdrv_get_specific_info = zcow2_get_specific_info;
    drv.bdrv_has_zero_init = zcow2_has_zero_init;
    drv.bdrv_co_save_vmstate = zcow2_co_save_vmstate;
    drv.bdrv_co_load_vmstate = zcow2_co_load_vmstate;
    drv.bdrv_snapshot_create = zcow2_snapshot_create;
    drv.bdrv_snapshot_goto = zcow2_snapshot_goto;
    drv.bdrv_snapshot_delete = zcow2_snapshot_delete;
    drv.bdrv_snapshot_list = zcow2_snapshot_list;
    drv.bdrv_snapshot_load_tmp = zcow2_snapshot_load_tmp;
    return drv;
}

} // namespace

BlockDriver bdrv_zcow2 = zcow2_driver();

int coroutine_fn zcow2_do_open(BlockDriverState *bs, ZDict *options, int flags,
                               bool open_data_file_child_too, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    ZCowHeader header;
    uint64_t ext_end = 0;
    bool update_header = false;

    int ret = read_header(bs, &header, &ext_end, flags, errp);
    if (ret < 0) {
        goto fail;
    }
    ret = read_l1_table(bs, errp);
    if (ret < 0) {
        goto fail;
    }
    ret = zcow2_update_options(bs, options, flags, errp);
    if (ret < 0) {
        goto fail;
    }
    s->flags = flags;

    ret = zcow2_refcount_init(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not initialize refcount handling");
        goto fail;
    }
    ZLIST_INIT(&s->cluster_allocs);
    ZTAILQ_INIT(&s->discards);

    if (zcow2_read_extensions(bs, header.header_length, ext_end, nullptr, flags, &update_header,
                              errp)) {
        ret = -EINVAL;
        goto fail;
    }

    if (open_data_file_child_too) {
        ret = open_data_file(bs, options, flags, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    if (s->crypt_method_header && !s->crypto) {
        if (s->crypt_method_header == ZCOW_CRYPT_AES) {
            unsigned int cflags = flags & BDRV_OPEN_NO_IO ? ZCRYPTO_BLOCK_OPEN_NO_IO : 0;
            s->crypto =
                zcrypto_block_open(s->crypto_opts, "encrypt.", nullptr, nullptr, cflags, errp);
            if (!s->crypto) {
                ret = -EINVAL;
                goto fail;
            }
        } else {
            error_setg(errp, "Missing CRYPTO header for crypt method %d",
                       (int)s->crypt_method_header);
            ret = -EINVAL;
            goto fail;
        }
    }

    ret = read_backing_name(bs, header, errp);
    if (ret < 0) {
        goto fail;
    }

    if (!(flags & BDRV_OPEN_CHECK)) {
        s->snapshots_offset = header.snapshots_offset;
        s->nb_snapshots = header.nb_snapshots;
        ret = zcow2_read_snapshots(bs, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    if ((s->autoclear_features & ~(uint64_t)ZCOW2_AUTOCLEAR_MASK) || update_header) {
        update_header = bdrv_is_writable(bs);
        if (update_header) {
            s->autoclear_features &= ZCOW2_AUTOCLEAR_MASK;
        }
    }

    if (!(bdrv_get_flags(bs) & BDRV_OPEN_INACTIVE)) {
        bool header_updated = false;
        Error *local_err = nullptr;
        if (!zcow2_load_dirty_bitmaps(bs, &header_updated, &local_err)) {
            if (!(flags & BDRV_OPEN_CHECK)) {
                error_propagate(errp, local_err);
                ret = -EINVAL;
                goto fail;
            }
            error_reportf_err(local_err, "Could not load dirty bitmaps: ");
        }
        update_header = update_header && !header_updated;
    }

    if (update_header) {
        ret = zcow2_update_header(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not update zcow2 header");
            goto fail;
        }
    }

    bs->supported_zero_flags = s->zcow_version >= 3 ? BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK : 0;
    bs->supported_truncate_flags = BDRV_REQ_ZERO_WRITE;

    if (!(flags & BDRV_OPEN_CHECK) && bdrv_is_writable(bs) &&
        (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        BdrvCheckResult result = {};
        ret = zcow2_co_check_locked(bs, &result, (BdrvCheckMode)(BDRV_FIX_LEAKS | BDRV_FIX_ERRORS));
        if (ret < 0 || result.check_errors) {
            if (ret >= 0) {
                ret = -EIO;
            }
            error_setg_errno(errp, -ret, "Could not repair dirty image");
            goto fail;
        }
    }

    zuvo_co_queue_init(&s->thread_task_queue);
    return ret;

fail:
    open_failed(bs, open_data_file_child_too);
    return ret;
}

void zcow2_do_close(BlockDriverState *bs, bool close_data_file)
{
    BDRVZcow2State *s = state_of(bs);
    zuvo_vfree(s->l1_table);
    s->l1_table = nullptr;
    if (!(s->flags & BDRV_OPEN_INACTIVE)) {
        zcow2_inactivate(bs);
    }
    zcow2_cache_clean_timer_stop_locked(bs);
    destroy_caches_and_cipher(s);
    free_names_and_kept_parts(s);
    if (close_data_file && s->data_file && has_data_file(bs)) {
        assert(zuvo_in_main_thread() && !zuvo_in_coroutine());
        bdrv_graph_wrlock_drained();
        bdrv_unref_child(bs, s->data_file);
        bdrv_graph_wrunlock();
        s->data_file = nullptr;
    }
    zcow2_refcount_close(bs);
    zcow2_free_snapshots(bs);
}

namespace
{

int coroutine_fn zcow2_co_inactivate(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    int result = 0;
    Error *local_err = nullptr;
    if (!zcow2_store_persistent_dirty_bitmaps(bs, true, &local_err)) {
        result = -EINVAL;
        error_reportf_err(local_err, "Lost persistent bitmaps during inactivation of node '%s': ",
                          bdrv_get_device_or_node_name(bs));
    }
    int ret = s->l2_table_cache ? zcow2_cache_flush(bs, s->l2_table_cache) : 0;
    if (ret) {
        result = ret;
        error_report("Failed to flush the L2 table cache: %s", strerror(-ret));
    }
    ret = s->refcount_block_cache ? zcow2_cache_flush(bs, s->refcount_block_cache) : 0;
    if (ret) {
        result = ret;
        error_report("Failed to flush the refcount block cache: %s", strerror(-ret));
    }
    if (result == 0 && !bdrv_is_read_only(bs)) {
        zcow2_mark_clean(bs);
    }
    return result;
}

struct Zcow2CoCall {
    const std::function<int()> *fn;
    int ret;
};

void coroutine_fn zcow2_co_call_entry(void *opaque)
{
    auto *c = static_cast<Zcow2CoCall *>(opaque);
    c->ret = (*c->fn)();
    aio_wait_kick();
}

} // namespace

int zcow2_run_in_coroutine(const std::function<int()> &fn)
{
    if (zuvo_in_coroutine()) {
        return fn();
    }
    Zcow2CoCall c = {&fn, -EINPROGRESS};
    aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(zcow2_co_call_entry, &c));
    AIO_WAIT_WHILE(zuvo_get_aio_context(), c.ret == -EINPROGRESS);
    return c.ret;
}

int zcow2_inactivate(BlockDriverState *bs)
{
    return zcow2_run_in_coroutine([bs] { return zcow2_co_inactivate(bs); });
}

static void bdrv_zcow2_init(void)
{
    bdrv_register(&bdrv_zcow2);
}

block_init(bdrv_zcow2_init);
