// The zcow2 header cluster: recognising an image, parsing its extension
// list, writing the whole cluster back, the dirty, clean and corrupt bits,
// corruption reports, table bounds, and the LUKS header area callbacks.
// Every length and offset read from the image is checked against the
// cluster before it sizes a read or an allocation.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block.h"
#include "block/block-options.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-facts.h"
#include "util/host-utils.h"
#include "zapi/zapi-events-block-core.h"

namespace
{

constexpr Zcow2Feature feature_table[] = {
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, ZCOW2_INCOMPAT_DIRTY_BITNR, "dirty bit"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, ZCOW2_INCOMPAT_CORRUPT_BITNR, "corrupt bit"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, ZCOW2_INCOMPAT_DATA_FILE_BITNR, "external data file"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, ZCOW2_INCOMPAT_COMPRESSION_BITNR, "compression type"},
    {ZCOW2_FEAT_TYPE_INCOMPATIBLE, ZCOW2_INCOMPAT_EXTL2_BITNR, "extended L2 entries"},
    {ZCOW2_FEAT_TYPE_COMPATIBLE, ZCOW2_COMPAT_LAZY_REFCOUNTS_BITNR, "lazy refcounts"},
    {ZCOW2_FEAT_TYPE_AUTOCLEAR, ZCOW2_AUTOCLEAR_BITMAPS_BITNR, "bitmaps"},
    {ZCOW2_FEAT_TYPE_AUTOCLEAR, ZCOW2_AUTOCLEAR_DATA_FILE_RAW_BITNR, "raw external data"},
};
static_assert(sizeof(feature_table) == 384);

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

int read_backing_format(BlockDriverState *bs, uint64_t offset, uint32_t len, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (len >= sizeof(bs->backing_format)) {
        error_setg(errp, "ERROR: ext_backing_format: len=%u too large (>=%zu)", len,
                   sizeof(bs->backing_format));
        return 2;
    }
    int ret = bdrv_co_pread(bs->file, offset, len, bs->backing_format, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "ERROR: ext_backing_format: Could not read format name");
        return 3;
    }
    bs->backing_format[len] = '\0';
    g_free(s->image_backing_format);
    s->image_backing_format = g_strdup(bs->backing_format);
    return 0;
}

int read_crypto_header(BlockDriverState *bs, uint64_t offset, uint32_t len, int flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (s->crypt_method_header != ZCOW_CRYPT_LUKS) {
        error_setg(errp, "CRYPTO header extension only expected with LUKS encryption method");
        return -EINVAL;
    }
    if (len != sizeof(Zcow2CryptoHeaderExtension)) {
        error_setg(errp, "CRYPTO header extension size %u, but expected size %zu", len,
                   sizeof(Zcow2CryptoHeaderExtension));
        return -EINVAL;
    }
    Zcow2CryptoHeaderExtension hdr;
    int ret = bdrv_co_pread(bs->file, offset, len, &hdr, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Unable to read CRYPTO header extension");
        return ret;
    }
    s->crypto_header.offset = zcow2_be64(hdr.offset);
    s->crypto_header.length = zcow2_be64(hdr.length);
    if (s->crypto_header.offset % s->cluster_size) {
        error_setg(errp,
                   "Encryption header offset '%" PRIu64 "' is not a multiple of cluster "
                   "size '%u'",
                   s->crypto_header.offset, s->cluster_size);
        return -EINVAL;
    }
    unsigned int cflags = flags & BDRV_OPEN_NO_IO ? ZCRYPTO_BLOCK_OPEN_NO_IO : 0;
    s->crypto = zcrypto_block_open(s->crypto_opts, "encrypt.", zcow2_crypto_hdr_read_func, bs,
                                   cflags, errp);
    return s->crypto ? 0 : -EINVAL;
}

int read_bitmaps_ext(BlockDriverState *bs, uint64_t offset, uint32_t len, bool *need_update_header,
                     Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (len != sizeof(Zcow2BitmapHeaderExt)) {
        error_setg_errno(errp, EINVAL, "bitmaps_ext: Invalid extension length");
        return -EINVAL;
    }
    if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS)) {
        if (s->zcow_version == 2) {
            warn_report("This zcow2 v2 image contains bitmaps, but they may have been modified "
                        "by a program without persistent bitmap support; so now they must all "
                        "be considered inconsistent");
        } else {
            warn_report("a program lacking bitmap support modified this file, so all bitmaps "
                        "are now considered inconsistent");
        }
        error_printf("Some clusters may be leaked, run 'zuvo-img check -r' on the image file to "
                     "fix.\n");
        if (need_update_header) {
            *need_update_header = true;
        }
        return 0;
    }
    Zcow2BitmapHeaderExt ext;
    int ret = bdrv_co_pread(bs->file, offset, len, &ext, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "bitmaps_ext: Could not read ext header");
        return ret;
    }
    ext.nb_bitmaps = zcow2_be32(ext.nb_bitmaps);
    ext.reserved32 = zcow2_be32(ext.reserved32);
    ext.bitmap_directory_size = zcow2_be64(ext.bitmap_directory_size);
    ext.bitmap_directory_offset = zcow2_be64(ext.bitmap_directory_offset);
    if (ext.reserved32 != 0) {
        error_setg_errno(errp, EINVAL, "bitmaps_ext: Reserved field is not zero");
        return -EINVAL;
    }
    if (ext.nb_bitmaps > ZCOW2_MAX_BITMAPS) {
        error_setg(errp,
                   "bitmaps_ext: Image has %" PRIu32 " bitmaps, exceeding the ZUVO "
                   "supported maximum of %d",
                   ext.nb_bitmaps, ZCOW2_MAX_BITMAPS);
        return -EINVAL;
    }
    if (ext.nb_bitmaps == 0) {
        error_setg(errp, "found bitmaps extension with zero bitmaps");
        return -EINVAL;
    }
    if (ext.bitmap_directory_offset % s->cluster_size) {
        error_setg(errp, "bitmaps_ext: invalid bitmap directory offset");
        return -EINVAL;
    }
    if (ext.bitmap_directory_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_setg(errp,
                   "bitmaps_ext: bitmap directory size (%" PRIu64 ") exceeds the maximum "
                   "supported size (%d)",
                   ext.bitmap_directory_size, ZCOW2_MAX_BITMAP_DIRECTORY_SIZE);
        return -EINVAL;
    }
    s->nb_bitmaps = ext.nb_bitmaps;
    s->bitmap_directory_offset = ext.bitmap_directory_offset;
    s->bitmap_directory_size = ext.bitmap_directory_size;
    return 0;
}

int read_one_extension(BlockDriverState *bs, const ZCowExtension &ext, uint64_t offset,
                       void **p_feature_table, int flags, bool *need_update_header, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int ret;
    switch (ext.magic) {
    case ZCOW2_EXT_MAGIC_BACKING_FORMAT:
        return read_backing_format(bs, offset, ext.len, errp);
    case ZCOW2_EXT_MAGIC_FEATURE_TABLE: {
        if (!p_feature_table) {
            return 0;
        }
        void *table = g_malloc0(ext.len + ZCOW2_FEATURE_TABLE_SLACK);
        ret = bdrv_co_pread(bs->file, offset, ext.len, table, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR: ext_feature_table: Could not read table");
            g_free(table);
            return ret;
        }
        g_free(*p_feature_table);
        *p_feature_table = table;
        return 0;
    }
    case ZCOW2_EXT_MAGIC_CRYPTO_HEADER:
        if (s->crypto) {
            // A second crypto extension would open a second cipher.
            error_setg(errp, "CRYPTO header extension only expected once");
            return -EINVAL;
        }
        return read_crypto_header(bs, offset, ext.len, flags, errp);
    case ZCOW2_EXT_MAGIC_BITMAPS:
        return read_bitmaps_ext(bs, offset, ext.len, need_update_header, errp);
    case ZCOW2_EXT_MAGIC_DATA_FILE: {
        char *name = static_cast<char *>(g_malloc0((size_t)ext.len + 1));
        ret = bdrv_co_pread(bs->file, offset, ext.len, name, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR: Could not read data file name");
            g_free(name);
            return ret;
        }
        g_free(s->image_data_file);
        s->image_data_file = name;
        return 0;
    }
    default: {
        auto *uext = static_cast<Zcow2UnknownHeaderExtension *>(
            g_malloc0(sizeof(Zcow2UnknownHeaderExtension) + ext.len));
        uext->magic = ext.magic;
        uext->len = ext.len;
        ZLIST_INSERT_HEAD(&s->unknown_header_ext, uext, next);
        ret = bdrv_co_pread(bs->file, offset, uext->len, uext->data, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "ERROR: unknown extension: Could not read data");
            return ret;
        }
        return 0;
    }
    }
}

// Appends one extension frame at BUF; the frame's size, or -ENOSPC when
// it does not fit in BUFLEN.
ssize_t header_ext_add(uint8_t *buf, uint32_t magic, const void *data, size_t len, size_t buflen)
{
    size_t ext_len = sizeof(ZCowExtension) + ROUND_UP(len, 8);
    if (buflen < ext_len) {
        return -ENOSPC;
    }
    ZCowExtension ext = {zcow2_be32(magic), zcow2_be32((uint32_t)len)};
    memcpy(buf, &ext, sizeof(ext));
    if (len) {
        memcpy(buf + sizeof(ext), data, len);
    }
    return ext_len;
}

} // namespace

int zcow2_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < (int)sizeof(ZCowHeader)) {
        return 0;
    }
    ZCowHeader h;
    memcpy(&h, buf, sizeof(h));
    if (zcow2_be32(h.magic) == ZCOW_MAGIC && zcow2_be32(h.version) >= 2) {
        return 100;
    }
    return 0;
}

void report_unsupported_feature(Error **errp, const Zcow2Feature *table, uint64_t mask)
{
    g_autoptr(GString) features = g_string_sized_new(60);
    while (table && table->name[0] != '\0') {
        // A bit number past the mask names nothing this image can have set.
        if (table->type == ZCOW2_FEAT_TYPE_INCOMPATIBLE && table->bit < 64 &&
            (mask & (1ULL << table->bit))) {
            if (features->len > 0) {
                g_string_append(features, ", ");
            }
            g_string_append_printf(features, "%.46s", table->name);
            mask &= ~(1ULL << table->bit);
        }
        table++;
    }
    if (mask) {
        if (features->len > 0) {
            g_string_append(features, ", ");
        }
        g_string_append_printf(features, "Unknown incompatible feature: %" PRIx64, mask);
    }
    error_setg(errp, "Unsupported zcow2 feature(s): %s", features->str);
}

int coroutine_fn zcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset,
                                       uint64_t end_offset, void **p_feature_table, int flags,
                                       bool *need_update_header, Error **errp)
{
    if (need_update_header) {
        *need_update_header = false;
    }
    uint64_t offset = start_offset;
    while (offset < end_offset) {
        ZCowExtension ext;
        int ret = bdrv_co_pread(bs->file, offset, sizeof(ext), &ext, 0);
        if (ret < 0) {
            error_setg_errno(
                errp, -ret, "zcow2_read_extension: ERROR: pread fail from offset %" PRIu64, offset);
            return 1;
        }
        ext.magic = zcow2_be32(ext.magic);
        ext.len = zcow2_be32(ext.len);
        offset += sizeof(ext);
        if (offset > end_offset || ext.len > end_offset - offset) {
            error_setg(errp, "Header extension too large");
            return -EINVAL;
        }
        if (ext.magic == ZCOW2_EXT_MAGIC_END) {
            return 0;
        }
        ret = read_one_extension(bs, ext, offset, p_feature_table, flags, need_update_header, errp);
        if (ret) {
            return ret;
        }
        offset += ROUND_UP((uint64_t)ext.len, 8);
    }
    return 0;
}

void zcow2_free_unknown_header_ext(BDRVZcow2State *s)
{
    Zcow2UnknownHeaderExtension *uext, *next;
    ZLIST_FOREACH_SAFE(uext, &s->unknown_header_ext, next, next)
    {
        ZLIST_REMOVE(uext, next);
        g_free(uext);
    }
}

int zcow2_check_compression_type(unsigned type, uint64_t incompatible_features, Error **errp)
{
    if (type > ZCOW2_COMPRESSION_TYPE_ZSTD) {
        error_setg(errp, "zcow2: unknown compression type: %u", type);
        return -ENOTSUP;
    }
    bool bit = incompatible_features & ZCOW2_INCOMPAT_COMPRESSION;
    if (type == ZCOW2_COMPRESSION_TYPE_ZLIB && bit) {
        error_setg(errp, "zcow2: Compression type incompatible feature bit must not be set");
        return -EINVAL;
    }
    if (type != ZCOW2_COMPRESSION_TYPE_ZLIB && !bit) {
        error_setg(errp, "zcow2: Compression type incompatible feature bit must be set");
        return -EINVAL;
    }
    return 0;
}

int validate_compression_type(BDRVZcow2State *s, Error **errp)
{
    return zcow2_check_compression_type(s->compression_type, s->incompatible_features, errp);
}

bool validate_cluster_size(size_t cluster_size, bool extended_l2, Error **errp)
{
    int cluster_bits = ctz64(cluster_size);
    if (cluster_bits < ZCOW2_MIN_CLUSTER_BITS || cluster_bits > ZCOW2_MAX_CLUSTER_BITS ||
        (1ULL << cluster_bits) != cluster_size) {
        error_setg(errp, "Cluster size must be a power of two between %d and %dk",
                   1 << ZCOW2_MIN_CLUSTER_BITS, 1 << (ZCOW2_MAX_CLUSTER_BITS - 10));
        return false;
    }
    if (extended_l2 && cluster_size < ZCOW2_MIN_EXTL2_CLUSTER_SIZE) {
        error_setg(errp,
                   "Extended L2 entries are only supported with cluster sizes of at least "
                   "%u bytes",
                   ZCOW2_MIN_EXTL2_CLUSTER_SIZE);
        return false;
    }
    return true;
}

int coroutine_fn zcow2_update_header(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    size_t buflen = s->cluster_size;
    auto *buf = static_cast<uint8_t *>(zuvo_try_blockalign(bs, buflen));
    if (!buf) {
        return -ENOMEM;
    }
    int ret = validate_compression_type(s, nullptr);
    if (ret < 0) {
        zuvo_vfree(buf);
        return ret;
    }

    size_t header_length;
    if (s->zcow_version == 2) {
        header_length = ZCOW2_HEADER_V2_SIZE;
    } else if (s->zcow_version == 3) {
        header_length = sizeof(ZCowHeader);
    } else {
        zuvo_vfree(buf);
        return -EINVAL;
    }
    assert(header_length + s->unknown_header_fields_size <= buflen);

    ZCowHeader h;
    h.magic = zcow2_be32(ZCOW_MAGIC);
    h.version = zcow2_be32(s->zcow_version);
    h.cluster_bits = zcow2_be32(s->cluster_bits);
    h.size = zcow2_be64((uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);
    h.crypt_method = zcow2_be32(s->crypt_method_header);
    h.l1_size = zcow2_be32(s->l1_size);
    h.l1_table_offset = zcow2_be64(s->l1_table_offset);
    h.refcount_table_offset = zcow2_be64(s->refcount_table_offset);
    h.refcount_table_clusters = zcow2_be32(s->refcount_table_size >> (s->cluster_bits - 3));
    h.nb_snapshots = zcow2_be32(s->nb_snapshots);
    h.snapshots_offset = zcow2_be64(s->snapshots_offset);
    h.incompatible_features = zcow2_be64(s->incompatible_features);
    h.compatible_features = zcow2_be64(s->compatible_features);
    h.autoclear_features = zcow2_be64(s->autoclear_features);
    h.refcount_order = zcow2_be32(s->refcount_order);
    h.header_length = zcow2_be32(sizeof(ZCowHeader) + s->unknown_header_fields_size);
    h.compression_type = (uint8_t)s->compression_type;

    memset(buf, 0, buflen);
    memcpy(buf, &h, header_length);
    size_t pos = header_length;
    if (s->zcow_version == 3 && s->unknown_header_fields_size) {
        memcpy(buf + pos, s->unknown_header_fields, s->unknown_header_fields_size);
        pos += s->unknown_header_fields_size;
    }

    auto add = [&](uint32_t magic, const void *data, size_t len) {
        if (ret < 0) {
            return;
        }
        ssize_t n = header_ext_add(buf + pos, magic, data, len, buflen - pos);
        if (n < 0) {
            ret = (int)n;
            return;
        }
        pos += n;
    };
    if (s->image_backing_format) {
        add(ZCOW2_EXT_MAGIC_BACKING_FORMAT, s->image_backing_format,
            strlen(s->image_backing_format));
    }
    if (has_data_file(bs) && s->image_data_file) {
        add(ZCOW2_EXT_MAGIC_DATA_FILE, s->image_data_file, strlen(s->image_data_file));
    }
    if (s->crypto_header.offset != 0) {
        Zcow2CryptoHeaderExtension hdr = {zcow2_be64(s->crypto_header.offset),
                                          zcow2_be64(s->crypto_header.length)};
        add(ZCOW2_EXT_MAGIC_CRYPTO_HEADER, &hdr, sizeof(hdr));
    }
    if (s->zcow_version >= 3 && s->cluster_size > 4096) {
        add(ZCOW2_EXT_MAGIC_FEATURE_TABLE, feature_table, sizeof(feature_table));
    }
    if (s->nb_bitmaps > 0) {
        Zcow2BitmapHeaderExt ext;
        ext.nb_bitmaps = zcow2_be32(s->nb_bitmaps);
        ext.bitmap_directory_size = zcow2_be64(s->bitmap_directory_size);
        ext.bitmap_directory_offset = zcow2_be64(s->bitmap_directory_offset);
        add(ZCOW2_EXT_MAGIC_BITMAPS, &ext, sizeof(ext));
    }
    Zcow2UnknownHeaderExtension *uext;
    ZLIST_FOREACH(uext, &s->unknown_header_ext, next)
    {
        add(uext->magic, uext->data, uext->len);
    }
    add(ZCOW2_EXT_MAGIC_END, nullptr, 0);

    if (ret >= 0 && s->image_backing_file) {
        size_t backing_len = strlen(s->image_backing_file);
        if (buflen - pos < backing_len) {
            ret = -ENOSPC;
        } else {
            memcpy(buf + pos, s->image_backing_file, backing_len);
            ZCowHeader *out = reinterpret_cast<ZCowHeader *>(buf);
            out->backing_file_offset = zcow2_be64(pos);
            out->backing_file_size = zcow2_be32((uint32_t)backing_len);
        }
    }
    if (ret >= 0) {
        ret = bdrv_co_pwrite(bs->file, 0, s->cluster_size, buf, 0);
    }
    zuvo_vfree(buf);
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow2_mark_dirty(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    assert(s->zcow_version >= 3);
    if (s->incompatible_features & ZCOW2_INCOMPAT_DIRTY) {
        return 0;
    }
    uint64_t val = zcow2_be64(s->incompatible_features | ZCOW2_INCOMPAT_DIRTY);
    int ret = bdrv_co_pwrite_sync(bs->file, ZCOW2_INCOMPAT_OFFSET, sizeof(val), &val, 0);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features |= ZCOW2_INCOMPAT_DIRTY;
    return 0;
}

int coroutine_fn zcow2_mark_clean(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    if (!(s->incompatible_features & ZCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    s->incompatible_features &= ~(uint64_t)ZCOW2_INCOMPAT_DIRTY;
    int ret = zcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return zcow2_update_header(bs);
}

int coroutine_fn zcow2_mark_corrupt(BlockDriverState *bs)
{
    BDRVZcow2State *s = state_of(bs);
    s->incompatible_features |= ZCOW2_INCOMPAT_CORRUPT;
    return zcow2_update_header(bs);
}

int zcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries, size_t entry_len,
                         int64_t max_size_bytes, const char *table_name, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    if (entries > (uint64_t)max_size_bytes / entry_len) {
        error_setg(errp, "%s too large", table_name);
        return -EFBIG;
    }
    // The product fits now: entries * entry_len is at most max_size_bytes.
    if ((INT64_MAX - entries * entry_len < offset) ||
        !IS_ALIGNED(offset, (uint64_t)s->cluster_size)) {
        error_setg(errp, "%s offset invalid", table_name);
        return -EINVAL;
    }
    return 0;
}

void zcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...)
{
    BDRVZcow2State *s = state_of(bs);
    fatal = fatal && bdrv_is_writable(bs);
    if (s->signaled_corruption && (!fatal || (s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT))) {
        return;
    }
    va_list ap;
    va_start(ap, message_format);
    g_autofree char *message = g_strdup_vprintf(message_format, ap);
    va_end(ap);

    if (fatal) {
        fprintf(stderr,
                "zcow2: Marking image as corrupt: %s; further corruption events will be "
                "suppressed\n",
                message);
    } else {
        fprintf(stderr,
                "zcow2: Image is corrupt: %s; further non-fatal corruption events will "
                "be suppressed\n",
                message);
    }
    const char *node_name = bdrv_get_node_name(bs);
    zapi_event_send_block_image_corrupted(bdrv_get_device_name(bs),
                                          *node_name ? node_name : nullptr, message, offset >= 0,
                                          offset, size >= 0, size, fatal);
    if (fatal) {
        zcow2_mark_corrupt(bs);
        bs->drv = nullptr;
    }
    s->signaled_corruption = true;
}

// The range OFFSET..OFFSET + BUFLEN lies inside the LUKS header area;
// compared without forming the sum, which a caller's length could wrap.
static bool crypto_range_ok(BDRVZcow2State *s, size_t offset, size_t buflen, Error **errp)
{
    if (offset > s->crypto_header.length || buflen > s->crypto_header.length - offset) {
        error_setg(errp, "Request for data outside of extension header");
        return false;
    }
    return true;
}

int zcow2_crypto_hdr_read_func(ZCryptoBlock *, size_t offset, uint8_t *buf, size_t buflen,
                               void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockDriverState *>(opaque);
    BDRVZcow2State *s = state_of(bs);
    if (!crypto_range_ok(s, offset, buflen, errp)) {
        return -1;
    }
    int ret = bdrv_pread(bs->file, s->crypto_header.offset + offset, buflen, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read encryption header");
        return -1;
    }
    return 0;
}

int zcow2_crypto_hdr_write_func(ZCryptoBlock *, size_t offset, const uint8_t *buf, size_t buflen,
                                void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockDriverState *>(opaque);
    BDRVZcow2State *s = state_of(bs);
    if (!crypto_range_ok(s, offset, buflen, errp)) {
        return -1;
    }
    int ret = bdrv_co_pwrite(bs->file, s->crypto_header.offset + offset, buflen, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
        return -1;
    }
    return 0;
}

int zcow2_crypto_hdr_init_func(ZCryptoBlock *, size_t headerlen, void *opaque, Error **errp)
{
    auto *bs = static_cast<BlockDriverState *>(opaque);
    BDRVZcow2State *s = state_of(bs);
    int64_t ret = zcow2_alloc_clusters(bs, headerlen);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Cannot allocate cluster for LUKS header size %zu", headerlen);
        return -1;
    }
    s->crypto_header.length = headerlen;
    s->crypto_header.offset = ret;
    int64_t clusterlen = size_to_clusters(s, headerlen) * s->cluster_size;
    // Freshly allocated clusters overlap no metadata.
    int overlap = zcow2_pre_write_overlap_check(bs, 0, ret, clusterlen, false);
    assert(overlap == 0);
    ret = bdrv_co_pwrite_zeroes(bs->file, ret, clusterlen, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not zero fill encryption header");
        return -1;
    }
    return 0;
}
