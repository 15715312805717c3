// Creating zcow2 images: the structured creation record, the flat option
// list of image tools and temporary overlays, preallocation of a guest
// range, and the size calculations behind measurement.  Creation writes a
// minimal image by hand and lets the driver's own paths finish it.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-utils.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

// Turns creation options into an image on disk and computes how much space such an image would
// need. zcow2_co_create_opts rewrites flat options into a typed record and hands it to
// zcow2_co_create, which validates it and calls create_on_nodes. That function writes the header
// and the first refcount structures by hand, then opens the result through the zcow2 driver to set
// the size, backing file and encryption, so its steps depend on their order. preallocate_co maps a
// guest range in an image that is already open, while zcow2_measure shares the size arithmetic and
// writes no image.
ZuvoOptsList zcow2_create_opts = {
    .name = "zcow2-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(zcow2_create_opts.head),
    .desc =
        {
            {.name = "encryption",
             .type = ZUVO_OPT_BOOL,
             .help = "Encrypt the image with format 'aes'. (Deprecated in favor of "
                     "encrypt.format=aes)"},
            {.name = "encrypt.format",
             .type = ZUVO_OPT_STRING,
             .help = "Encrypt the image, format choices: 'aes', 'luks'"},
            {.name = "encrypt.key-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of secret providing zcow AES key or LUKS passphrase"},
            {.name = "encrypt.cipher-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of encryption cipher algorithm"},
            {.name = "encrypt.cipher-mode",
             .type = ZUVO_OPT_STRING,
             .help = "Name of encryption cipher mode"},
            {.name = "encrypt.ivgen-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of IV generator algorithm"},
            {.name = "encrypt.ivgen-hash-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of IV generator hash algorithm"},
            {.name = "encrypt.hash-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of encryption hash algorithm"},
            {.name = "encrypt.iter-time",
             .type = ZUVO_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            {.name = "cluster_size",
             .type = ZUVO_OPT_SIZE,
             .help = "zcow2 cluster size",
             .def_value_str = "65536"},
            {.name = "extended_l2",
             .type = ZUVO_OPT_BOOL,
             .help = "Extended L2 tables",
             .def_value_str = "off"},
            {.name = "preallocation",
             .type = ZUVO_OPT_STRING,
             .help = "Preallocation mode (allowed values: off, metadata, falloc, full)"},
            {.name = "compression_type",
             .type = ZUVO_OPT_STRING,
             .help = "Compression method used for image cluster compression",
             .def_value_str = "zlib"},
            {.name = "keep_data_file",
             .type = ZUVO_OPT_BOOL,
             .help = "Assume the external data file already exists and do not overwrite it"},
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

// Works for any positive step, not just powers of two, as long as v is not negative. With v =
// 100000 and to = 65536, 165535 / 65536 is 2, giving 131072; zero and exact multiples come back
// unchanged.
int64_t round_up_to(int64_t v, int64_t to)
{
    return (v + to - 1) / to * to;
}

// The first three clusters of a new image before the driver opens it.
std::vector<uint8_t> header_cluster(BlockdevCreateOptionsZcow2 *z, int version,
                                    size_t cluster_size, int refcount_order)
{
    // Only cluster 0 is built here; create_on_nodes writes clusters 1 and 2. The vector starts
    // zeroed, so everything behind the header structure is zero. The virtual size, backing file
    // and encryption are left to later steps.
    std::vector<uint8_t> buf(cluster_size);
    ZCowHeader h;
    h.magic = zcow2_be32(ZCOW_MAGIC);
    h.version = zcow2_be32(version);
    // The header stores the cluster size as a shift: 65536 becomes 16. This relies on the size
    // being a power of two.
    h.cluster_bits = zcow2_be32(ctz32((uint32_t)cluster_size));
    // The refcount table sits directly behind the header and takes one cluster. create_on_nodes
    // must write its table at this same offset.
    h.refcount_table_offset = zcow2_be64(cluster_size);
    h.refcount_table_clusters = zcow2_be32(1);
    h.refcount_order = zcow2_be32(refcount_order);
    h.header_length = zcow2_be32(ZCOW2_HEADER_SIZE);
    h.compression_type = (uint8_t)(z->has_compression_type ? z->compression_type
                                                           : ZCOW2_COMPRESSION_TYPE_ZLIB);
    // The feature bits are gathered in host byte order and converted once when stored, so new
    // flags belong before the conversions below.
    uint64_t incompat = 0, compat = 0, autoclear = 0;
    if (z->has_lazy_refcounts && z->lazy_refcounts) {
        compat |= ZCOW2_COMPAT_LAZY_REFCOUNTS;
    }
    if (z->data_file) {
        incompat |= ZCOW2_INCOMPAT_DATA_FILE;
    }
    if (z->has_data_file_raw && z->data_file_raw) {
        autoclear |= ZCOW2_AUTOCLEAR_DATA_FILE_RAW;
    }
    // Only zstd sets the incompatible bit. A zlib image leaves it clear, whether zlib was
    // requested or just the default.
    if (h.compression_type == ZCOW2_COMPRESSION_TYPE_ZSTD) {
        incompat |= ZCOW2_INCOMPAT_COMPRESSION;
    }
    if (z->has_extended_l2 && z->extended_l2) {
        incompat |= ZCOW2_INCOMPAT_EXTL2;
    }
    h.incompatible_features = zcow2_be64(incompat);
    h.compatible_features = zcow2_be64(compat);
    h.autoclear_features = zcow2_be64(autoclear);
    memcpy(buf.data(), &h, sizeof(h));
    return buf;
}

// The checks of a creation record that need no file: 0 or -EINVAL.
int validate_create_options(BlockdevCreateOptionsZcow2 *z, int *version, size_t *cluster_size,
                            PreallocMode *prealloc, int *refcount_order, Error **errp)
{
    // Flat options are rounded up to a sector before they get here, so this rejects unaligned
    // sizes from callers that pass a record to zcow2_co_create directly.
    if (!IS_ALIGNED(z->size, BDRV_SECTOR_SIZE)) {
        error_setg(errp, "Image size must be a multiple of %u bytes", BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    *version = !z->has_version || z->version == BLOCKDEV_ZCOW2_VERSION_V3 ? 3 : 2;

    *cluster_size = z->has_cluster_size ? z->cluster_size : 65536;
    bool extended_l2 = z->has_extended_l2 && z->extended_l2;
    if (extended_l2 && *version < 3) {
        error_setg(errp, "Extended L2 entries are only supported with compatibility level 1.1 "
                         "and above (use version=v3 or greater)");
        return -EINVAL;
    }
    if (!validate_cluster_size(*cluster_size, extended_l2, errp)) {
        return -EINVAL;
    }

    *prealloc = z->has_preallocation ? z->preallocation : PREALLOC_MODE_OFF;
    // Preallocation next to a backing file is accepted only with extended L2 entries. The test
    // uses the requested mode, before data-file-raw may change it below; that is enough because
    // data-file-raw excludes a backing file altogether.
    if (z->backing_file && *prealloc != PREALLOC_MODE_OFF && !extended_l2) {
        error_setg(errp, "Backing file and preallocation can only be used at the same time if "
                         "extended_l2 is on");
        return -EINVAL;
    }
    if (z->has_backing_fmt && !z->backing_file) {
        error_setg(errp, "Backing format cannot be used without backing file");
        return -EINVAL;
    }

    if (z->has_lazy_refcounts && z->lazy_refcounts && *version < 3) {
        error_setg(errp, "Lazy refcounts only supported with compatibility level 1.1 and above "
                         "(use version=v3 or greater)");
        return -EINVAL;
    }

    // Defaults to 16 bits. The header keeps the base-two logarithm, so 1 bit gives order 0, 16
    // bits give 4 and 64 bits give 6.
    int64_t refcount_bits = z->has_refcount_bits ? z->refcount_bits : 16;
    // Zero and negative widths are refused first, so the cast to unsigned only sees values from 1
    // to 64.
    if (refcount_bits <= 0 || refcount_bits > 64 || !is_power_of_2((uint64_t)refcount_bits)) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return -EINVAL;
    }
    // Version 2 images accept just the default width of 16 bits.
    if (*version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 "
                         "or above (use version=v3 or greater)");
        return -EINVAL;
    }
    *refcount_order = ctz32((uint32_t)refcount_bits);

    if (z->has_data_file_raw && z->data_file_raw) {
        if (!z->data_file) {
            error_setg(errp, "data-file-raw requires data-file");
            return -EINVAL;
        }
        if (z->backing_file) {
            error_setg(errp, "Backing file and data-file-raw cannot be used at the same time");
            return -EINVAL;
        }
        // A raw external data file always gets at least metadata preallocation, so the guest range
        // is mapped when the image is resized. The caller receives the changed mode through the
        // pointer; an explicit falloc or full stays as it is.
        if (*prealloc == PREALLOC_MODE_OFF) {
            *prealloc = PREALLOC_MODE_METADATA;
        }
    }
    if (z->data_file && *version < 3) {
        error_setg(errp, "External data files are only supported with compatibility level 1.1 "
                         "and above (use version=v3 or greater)");
        return -EINVAL;
    }
    return 0;
}

int validate_compression(BlockdevCreateOptionsZcow2 *z, int version, Error **errp)
{
    // Zlib, given or by default, passes with either version, so the version test below concerns
    // other methods only.
    if (!z->has_compression_type || z->compression_type == ZCOW2_COMPRESSION_TYPE_ZLIB) {
        return 0;
    }
    // The version is tested before the method, so a version 2 image with an unknown method reports
    // the version problem.
    if (version < 3) {
        error_setg(errp, "Non-zlib compression type is only supported with compatibility level "
                         "1.1 and above (use version=v3 or greater)");
        return -EINVAL;
    }
    if (z->compression_type != ZCOW2_COMPRESSION_TYPE_ZSTD) {
        error_setg(errp, "Unknown compression type");
        return -EINVAL;
    }
    return 0;
}

// The options of the driver's own opens of the new image.
ZDict *reopen_options(BlockDriverState *bs, BlockDriverState *data_bs)
{
    // The nodes are already open, so they are referred to by node name and not by file name. Every
    // open gets a dictionary of its own, because create_on_nodes keeps no reference to the one it
    // passes on.
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "zcow2");
    zdict_put_str(options, "file", bs->node_name);
    // Without an external data file the key is left out entirely.
    if (data_bs) {
        zdict_put_str(options, "data-file", data_bs->node_name);
    }
    return options;
}

// Creates the image's cipher (a LUKS header goes into the image through
// the header callbacks; the legacy AES method has none) and records the
// method in the image header.
int coroutine_fn zcow2_set_up_encryption(BlockDriverState *bs, ZCryptoBlockCreateOptions *opts,
                                         Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    int method;
    // Maps the format in the options to the number kept in the image header; any other format
    // fails before the driver state is touched.
    switch (opts->format) {
    case ZCRYPTO_BLOCK_FORMAT_ZCOW:
        method = ZCOW_CRYPT_AES;
        break;
    case ZCRYPTO_BLOCK_FORMAT_LUKS:
        method = ZCOW_CRYPT_LUKS;
        break;
    default:
        error_setg(errp, "Crypto format not supported in zcow2");
        return -EINVAL;
    }
    // Has to be set before zcow2_update_header below, which writes the header from the driver
    // state.
    s->crypt_method_header = method;
    ZCryptoBlock *crypto = zcrypto_block_create(opts, "encrypt.", zcow2_crypto_hdr_init_func,
                                                zcow2_crypto_hdr_write_func, bs, 0, errp);
    if (!crypto) {
        // Undoes the assignment above, so a failed setup does not leave the open image's state
        // claiming an encryption method.
        s->crypt_method_header = 0;
        return -EINVAL;
    }
    int ret = zcow2_update_header(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
    }
    // The cipher object is needed only while the headers are written, so it is released whether or
    // not the header update worked. The error code, if there is one, still goes back to the
    // caller.
    zcrypto_block_free(crypto);
    return ret;
}

// Steps from the hand-written layout to the finished image; BS (and
// DATA_BS) are the nodes the image goes to.
int coroutine_fn create_on_nodes(BlockdevCreateOptionsZcow2 *z, BlockDriverState *bs,
                                 BlockDriverState *data_bs, int version, size_t cluster_size,
                                 PreallocMode prealloc, int refcount_order, Error **errp)
{
    BlockBackend *blk =
        blk_co_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return -EPERM;
    }
    // The target may still be empty or shorter than three clusters, and the writes below go to
    // fixed offsets regardless of its current length.
    blk_set_allow_write_beyond_eof(blk, true);

    std::vector<uint8_t> buf = header_cluster(z, version, cluster_size, refcount_order);
    int ret = blk_co_pwrite(blk, 0, (int64_t)cluster_size, buf.data(), 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write zcow2 header");
        blk_co_unref(blk);
        return ret;
    }
    // Holds clusters 1 and 2, the refcount table and its first refcount block. Only the first
    // table entry is filled, pointing at the block: with 64 KiB clusters it is 131072 in
    // big-endian order. The zeroed block marks every cluster as free, including these three, until
    // the allocation further down.
    std::vector<uint8_t> tables(2 * cluster_size);
    uint64_t first_block = zcow2_be64(2 * cluster_size);
    memcpy(tables.data(), &first_block, sizeof(first_block));
    ret = blk_co_pwrite(blk, (int64_t)cluster_size, (int64_t)tables.size(), tables.data(), 0);
    // Released before the result is tested, so the error return and the normal path both let go of
    // the raw access before the driver opens the image.
    blk_co_unref(blk);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write refcount table");
        return ret;
    }

    // From here on the image is accessed through the zcow2 driver, which reads the header just
    // written. Flushing is switched off for this working phase; the last open below leaves that
    // flag out.
    blk = blk_co_new_open(nullptr, nullptr, reopen_options(bs, data_bs),
                          BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_NO_FLUSH, errp);
    if (!blk) {
        return -EIO;
    }

    bdrv_graph_co_rdlock();
    BlockDriverState *img = blk_bs(blk);
    // All refcounts are still zero, so the first allocation must return offset 0. It claims the
    // header, the refcount table and the refcount block, which keeps later allocations from
    // overwriting them.
    int64_t offset = zcow2_alloc_clusters(img, 3 * (uint64_t)cluster_size);
    if (offset < 0) {
        bdrv_graph_co_rdunlock();
        error_setg_errno(errp, (int)-offset,
                         "Could not allocate clusters for zcow2 header and refcount table");
        blk_co_unref(blk);
        return (int)offset;
    }
    // A positive offset would mean the allocator found something in use in an image known to be
    // empty. That breaks an internal invariant and is not a user error, hence the abort.
    if (offset > 0) {
        error_report("Huh, first cluster in empty image is already in use?");
        abort();
    }
    // The driver state owns this string, so the old one is freed and a copy of the node's file
    // name is stored. It is set before the header update that follows.
    if (data_bs) {
        BDRVZcow2State *s = state_of(img);
        g_free(s->image_data_file);
        s->image_data_file = g_strdup(data_bs->filename);
    }
    ret = zcow2_update_header(img);
    bdrv_graph_co_rdunlock();
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not update zcow2 header");
        blk_co_unref(blk);
        return ret;
    }

    Error *local_err = nullptr;
    // The handwritten header sets no virtual size, so this step gives the image its size and
    // applies the preallocation mode. It comes after the allocation above, as growing needs
    // clusters of its own and must not be handed the first three.
    ret = blk_co_truncate(blk, (int64_t)z->size, false, prealloc, 0, &local_err);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "Could not resize image: ");
        blk_co_unref(blk);
        return ret;
    }

    if (z->backing_file) {
        // The format stays null when none was given; the error message then shows an empty string
        // in its place.
        const char *fmt = z->has_backing_fmt ? zapi_enum_lookup(&BlockdevDriver_lookup, z->backing_fmt) : nullptr;
        ret = bdrv_co_change_backing_file(blk_bs(blk), z->backing_file, fmt, false);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not assign backing file '%s' with format '%s'",
                             z->backing_file, fmt ? fmt : "");
            blk_co_unref(blk);
            return ret;
        }
    }

    if (z->encrypt) {
        bdrv_graph_co_rdlock();
        ret = zcow2_set_up_encryption(blk_bs(blk), z->encrypt, errp);
        bdrv_graph_co_rdunlock();
        if (ret < 0) {
            blk_co_unref(blk);
            return ret;
        }
    }

    // The working handle is dropped before the image is opened again, so the changes made through
    // it are finished first.
    blk_co_unref(blk);
    // This open omits the no-flush flag and asks for neither the backing file nor data access. It
    // also checks that the finished image can be opened: if not, creation fails with -EIO.
    blk = blk_co_new_open(nullptr, nullptr, reopen_options(bs, data_bs),
                          BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_BACKING | BDRV_OPEN_NO_IO, errp);
    if (!blk) {
        return -EIO;
    }
    blk_co_unref(blk);
    return 0;
}

} // namespace

// Opens the target node, validates the record, opens the data file if there is one and runs
// create_on_nodes. Both node references are dropped on success and failure alike. Files are not
// deleted here when creation fails; zcow2_co_create_opts does that for the files it made.
int coroutine_fn zcow2_co_create(BlockdevCreateOptions *create_options, Error **errp)
{
    // The union member read next is valid only for this driver.
    assert(create_options->driver == BLOCKDEV_DRIVER_ZCOW2);
    BlockdevCreateOptionsZcow2 *z = &create_options->u.zcow2;
    BlockDriverState *data_bs = nullptr;
    int version, refcount_order;
    size_t cluster_size;
    PreallocMode prealloc;

    BlockDriverState *bs = bdrv_co_open_blockdev_ref(z->file, errp);
    if (!bs) {
        return -EIO;
    }
    int ret = validate_create_options(z, &version, &cluster_size, &prealloc, &refcount_order, errp);
    if (ret < 0) {
        goto out;
    }
    // Opened only after the option checks, so a rejected combination, such as a data file with
    // version 2, never touches the data file.
    if (z->data_file) {
        data_bs = bdrv_co_open_blockdev_ref(z->data_file, errp);
        if (!data_bs) {
            ret = -EIO;
            goto out;
        }
    }
    ret = validate_compression(z, version, errp);
    if (ret < 0) {
        goto out;
    }
    ret = create_on_nodes(z, bs, data_bs, version, cluster_size, prealloc, refcount_order, errp);

out:
    bdrv_co_unref(bs);
    if (data_bs) {
        bdrv_co_unref(data_bs);
    }
    return ret;
}

namespace
{

// Maps the underscore names of the flat options to those of the typed record; a null pair ends the
// table. "data_file" is absent because zcow2_co_create_opts replaces it with a node name itself,
// and "keep_data_file" because it is consumed there.
const ZDictRenames flat_renames[] = {
    {"backing_file", "backing-file"},
    {"backing_fmt", "backing-fmt"},
    {"cluster_size", "cluster-size"},
    {"lazy_refcounts", "lazy-refcounts"},
    {"extended_l2", "extended-l2"},
    {"refcount_bits", "refcount-bits"},
    {"encryption", "encrypt.format"},
    {"compat", "version"},
    {"data_file_raw", "data-file-raw"},
    {"compression_type", "compression-type"},
    {nullptr, nullptr},
};

// Replaces the value of KEY when it is FROM.
void zdict_replace_str(ZDict *d, const char *key, const char *from, const char *to)
{
    // A missing key gives null and is left missing, and any other value stays as it is.
    const char *v = zdict_get_try_str(d, key);
    if (v && !strcmp(v, from)) {
        zdict_put_str(d, key, to);
    }
}

// Creates the protocol file NAME and opens it as a node; null with an error.
BlockDriverState *coroutine_fn create_and_open_file(const char *name, ZuvoOpts *opts,
                                                    bool allow_prefix, bool create,
                                                    Error **errp)
{
    // With create false the existing file is opened with its contents kept, which is how
    // "keep_data_file" works.
    if (create) {
        int ret = bdrv_co_create_file(name, opts, allow_prefix, errp);
        if (ret < 0) {
            return nullptr;
        }
    }
    return bdrv_co_open(name, nullptr, nullptr,
                        BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_PROTOCOL, errp);
}

// Checks "keep_data_file" against the preallocation: 0 or -EINVAL.
int check_keep_data_file(BlockdevCreateOptionsZcow2 *z, Error **errp)
{
    // Metadata always passes, while falloc and full always fail. Off passes only together with
    // data_file_raw, because validate_create_options later raises that combination to metadata.
    PreallocMode p = z->has_preallocation ? z->preallocation : PREALLOC_MODE_OFF;
    if (p != PREALLOC_MODE_OFF && p != PREALLOC_MODE_METADATA) {
        error_setg(errp,
                   "Preallocating more than only metadata would overwrite the external data "
                   "file's content and is therefore incompatible with '%s=on'",
                   "keep_data_file");
        return -EINVAL;
    }
    if (p == PREALLOC_MODE_OFF && !(z->has_data_file_raw && z->data_file_raw)) {
        error_setg(errp,
                   "'%s=on' requires '%s=metadata' or '%s=on', or the file contents will not "
                   "be visible",
                   "keep_data_file", "preallocation", "data_file_raw");
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Translates old option values, renames the keys, creates and opens the files, then converts the
// flat dictionary into the typed record for zcow2_co_create. Errors before the image node exists
// jump to finish, where nothing is deleted; later ones go through fail, which removes the created
// files first.
int coroutine_fn zcow2_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                      Error **errp)
{
    BlockdevCreateOptions *create_options = nullptr;
    BlockDriverState *bs = nullptr, *data_bs = nullptr;
    bool keep_data_file = false;
    Visitor *v = nullptr;
    int ret;

    ZDict *zdict = zuvo_opts_to_zdict_filtered(opts, nullptr, &zcow2_create_opts, true);

    // The old boolean switch becomes a format name: "on" turns into "zcow" and "off" removes the
    // key. It is still called "encryption" at this point and becomes "encrypt.format" in the
    // renaming, so this has to come first.
    const char *val = zdict_get_try_str(zdict, "encryption");
    if (val && !strcmp(val, "on")) {
        zdict_put_str(zdict, "encryption", "zcow");
    } else if (val && !strcmp(val, "off")) {
        zdict_del(zdict, "encryption");
    }
    zdict_replace_str(zdict, "encrypt.format", "aes", "zcow");
    // Compatibility levels are translated under their old key, before the renaming turns "compat"
    // into "version".
    zdict_replace_str(zdict, "compat", "0.10", "v2");
    zdict_replace_str(zdict, "compat", "1.1", "v3");

    // Becomes a local flag and leaves the dictionary, so it never reaches the visitor. Only the
    // exact words "on" and "off" are accepted.
    val = zdict_get_try_str(zdict, "keep_data_file");
    if (val) {
        if (!strcmp(val, "on")) {
            keep_data_file = true;
        } else if (strcmp(val, "off")) {
            error_setg(errp, "Invalid value '%s' for '%s': Must be 'on' or 'off'", val,
                       "keep_data_file");
            ret = -EINVAL;
            goto finish;
        }
        zdict_del(zdict, "keep_data_file");
    }

    if (!zdict_rename_keys(zdict, flat_renames, errp)) {
        ret = -EINVAL;
        goto finish;
    }

    bs = create_and_open_file(filename, opts, true, true, errp);
    if (!bs) {
        ret = -EIO;
        goto finish;
    }

    val = zdict_get_try_str(zdict, "data_file");
    if (val) {
        // The data file is created only if its contents need not be kept; otherwise the existing
        // file is just opened.
        data_bs = create_and_open_file(val, opts, false, !keep_data_file, errp);
        if (!data_bs) {
            ret = -EIO;
            goto fail;
        }
        zdict_del(zdict, "data_file");
        // The typed record refers to the data file by node name, so the file name is replaced by
        // the name of the node opened above.
        zdict_put_str(zdict, "data-file", data_bs->node_name);
    } else if (keep_data_file) {
        error_setg(errp, "Must not use '%s=on' without '%s'", "keep_data_file", "data_file");
        ret = -EINVAL;
        goto fail;
    }

    zdict_put_str(zdict, "driver", "zcow2");
    zdict_put_str(zdict, "file", bs->node_name);
    // The dictionary comes from flat option text; the visitor converts it into typed fields and
    // reports values that do not fit.
    v = zobject_input_visitor_new_flat_confused(zdict, errp);
    if (!v || !visit_type_BlockdevCreateOptions(v, nullptr, &create_options, errp)) {
        ret = -EINVAL;
        goto fail;
    }
    if (!create_options->u.zcow2.has_preallocation) {
        create_options->u.zcow2.has_preallocation = true;
        create_options->u.zcow2.preallocation = PREALLOC_MODE_OFF;
    }
    if (keep_data_file) {
        ret = check_keep_data_file(&create_options->u.zcow2, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    // Rounds up instead of failing: a request for 1000 bytes becomes 1024. zcow2_co_create would
    // reject the unrounded size.
    create_options->u.zcow2.size = ROUND_UP(create_options->u.zcow2.size, BDRV_SECTOR_SIZE);
    ret = zcow2_co_create(create_options, errp);

fail:
    // Success also falls through this label, so the result decides whether files are deleted.
    // Deletion needs the nodes and therefore comes before their references are dropped. A data
    // file the user asked to keep is left alone.
    if (ret < 0) {
        bdrv_co_delete_file_noerr(bs);
        if (!keep_data_file) {
            bdrv_co_delete_file_noerr(data_bs);
        }
    }
finish:
    // Errors that jump here early leave the visitor unset, hence the test.
    if (v) {
        visit_free(v);
    }
    zobject_unref(zdict);
    if (bs) {
        bdrv_co_unref(bs);
    }
    if (data_bs) {
        bdrv_co_unref(data_bs);
    }
    zapi_free_BlockdevCreateOptions(create_options);
    return ret;
}

// ---- Preallocation ----

int coroutine_fn preallocate_co(BlockDriverState *bs, uint64_t offset, uint64_t new_length,
                                PreallocMode mode, Error **errp)
{
    // Maps the guest range from offset up to new_length piece by piece, then makes the data file
    // long enough to contain the mapped clusters. Equal bounds map nothing and return 0.
    BDRVZcow2State *s = state_of(bs);
    assert(offset <= new_length);
    uint64_t host_offset = 0, host_end = 0;
    int64_t file_length;
    // The byte count passed to the allocator is an unsigned int, so a piece is limited to the
    // largest whole number of clusters within INT32_MAX. With 64 KiB clusters that is 2147418112
    // bytes.
    const uint64_t piece_max = (uint64_t)start_of_cluster(s, INT32_MAX);

    while (offset < new_length) {
        unsigned int cur_bytes = (unsigned int)MIN(new_length - offset, piece_max);
        ZCowL2Meta *meta = nullptr;
        // cur_bytes goes in as the wanted length and comes back as the length actually covered,
        // which may be shorter. The loop therefore advances by the returned value.
        int ret = zcow2_alloc_host_offset(bs, offset, &cur_bytes, &host_offset, &meta);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Allocating clusters failed");
            zcow2_handle_l2meta(bs, &meta, false);
            return ret;
        }
        // Every pending mapping is marked as preallocation before it is committed by the call
        // below, so it is not treated as an ordinary guest write.
        for (ZCowL2Meta *m = meta; m; m = m->next) {
            m->prealloc = true;
        }
        ret = zcow2_handle_l2meta(bs, &meta, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Mapping clusters failed");
            zcow2_handle_l2meta(bs, &meta, false);
            return ret;
        }
        host_end = host_offset + cur_bytes;
        offset += cur_bytes;
    }

    // Stays zero when the loop did not run; otherwise it is the host end of the last piece.
    if (host_end != 0) {
        file_length = bdrv_co_getlength(s->data_file->bs);
        if (file_length < 0) {
            error_setg_errno(errp, (int)-file_length, "Could not get file size");
            return (int)file_length;
        }
        uint64_t end = host_end;
        // The file is only ever extended here, never shortened. Without this, mapped clusters
        // could lie beyond the end of the file.
        if ((uint64_t)file_length < end) {
            // Metadata mode has done its work by mapping the clusters, so the file just gets its
            // new length. Falloc and full are passed on and apply to the added part of the file.
            if (mode == PREALLOC_MODE_METADATA) {
                mode = PREALLOC_MODE_OFF;
            }
            int ret = bdrv_co_truncate(s->data_file, (int64_t)end, false, mode, 0, errp);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

// ---- Sizes ----

int64_t zcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order,
                                 bool extended_l2)
{
    // Adds up header, L2 tables, L1 table and refcount structures for a fully allocated image. For
    // 1 GiB with 64 KiB clusters and 8-byte entries, 16384 L2 entries fill two tables, and the L1
    // table and header take one cluster each: four clusters, or 262144 bytes, before refcounts.
    int64_t cs = (int64_t)cluster_size;
    int64_t e = extended_l2 ? 16 : 8;
    int64_t aligned_total_size = round_up_to(total_size, cs);

    int64_t meta_size = cs; // the header
    // Rounded up to whole L2 tables, since a partly used table still takes a full cluster. The L1
    // table below is rounded in the same way.
    int64_t nl2e = round_up_to(aligned_total_size / cs, cs / e);
    meta_size += nl2e * e;
    int64_t nl1e = round_up_to(nl2e * e / cs, cs / 8);
    meta_size += nl1e * 8;
    // Refcounts must cover the metadata as well as the data, so this comes last and is given the
    // sum of both in clusters.
    meta_size += zcow2_refcount_metadata_size((meta_size + aligned_total_size) / cs, cluster_size,
                                              refcount_order, false, nullptr);
    return meta_size + aligned_total_size;
}

namespace
{

// The bytes of data clusters the input holds; a negative errno with ERRP.
int64_t coroutine_fn counted_data_bytes(BlockDriverState *in_bs, int64_t ssize, int64_t cs,
                                        Error **errp)
{
    int64_t required = 0;
    for (int64_t offset = 0; offset < ssize;) {
        int64_t pnum = 0;
        int ret = bdrv_co_block_status_above(in_bs, nullptr, offset, ssize - offset, &pnum,
                                             nullptr, nullptr);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Unable to get block status");
            return ret;
        }
        // Skipped ranges advance by exactly what was reported, so the next range may start in the
        // middle of a cluster.
        if ((ret & BDRV_STATUS_ZERO) || !(ret & BDRV_STATUS_DATA) ||
            !(ret & BDRV_STATUS_ALLOCATED)) {
            offset += pnum;
            continue;
        }
        // Any data in a cluster costs the whole cluster. With 64 KiB clusters, 8192 bytes of data
        // at offset 4096 count as 65536. Continuing at the cluster's end keeps a second data range
        // in the same cluster from being counted twice.
        int64_t start = offset / cs * cs;
        int64_t end = round_up_to(offset + pnum, cs);
        required += end - start;
        offset = end;
    }
    return required;
}

} // namespace

// Estimates the file size for the given options, using the contents of in_bs when there is one. It
// returns a newly allocated result, or null with an error set. The strings taken from the options
// are freed automatically on every return.
BlockMeasureInfo *zcow2_measure(ZuvoOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    Error *local_err = nullptr;
    bool extended_l2 = zuvo_opt_get_bool_del(opts, "extended_l2", false);
    uint64_t cluster_size = zuvo_opt_get_size_del(opts, "cluster_size", 65536);
    if (!validate_cluster_size(cluster_size, extended_l2, errp)) {
        return nullptr;
    }

    g_autofree char *compat = zuvo_opt_get_del(opts, "compat");
    int version;
    // A missing compatibility level means version 3, the same default that creation uses.
    if (!compat || !strcmp(compat, "1.1")) {
        version = 3;
    } else if (!strcmp(compat, "0.10")) {
        version = 2;
    } else {
        error_setg(errp, "Invalid compatibility level: '%s'", compat);
        return nullptr;
    }

    uint64_t refcount_bits = zuvo_opt_get_number_del(opts, "refcount_bits", 16);
    if (refcount_bits == 0 || refcount_bits > 64 || !is_power_of_2(refcount_bits)) {
        error_setg(errp, "Refcount width must be a power of two and may not exceed 64 bits");
        return nullptr;
    }
    if (version < 3 && refcount_bits != 16) {
        error_setg(errp, "Different refcount widths than 16 bits require compatibility level 1.1 "
                         "or above (use compat=1.1 or greater)");
        return nullptr;
    }
    int refcount_order = ctz32((uint32_t)refcount_bits);

    g_autofree char *prealloc_str = zuvo_opt_get_del(opts, "preallocation");
    PreallocMode prealloc = (PreallocMode)zapi_enum_parse(&PreallocMode_lookup, prealloc_str,
                                                          PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return nullptr;
    }
    g_autofree char *backing_file = zuvo_opt_get_del(opts, "backing_file");
    // Only the presence of a backing file matters for the estimate, not its name.
    bool has_backing_file = backing_file != nullptr;

    g_autofree char *encrypt_format = zuvo_opt_get_del(opts, "encrypt.format");
    int64_t luks_payload_size = 0;
    if (encrypt_format && !strcmp(encrypt_format, "luks")) {
        // The header length comes from the encryption layer, in whole
        // clusters.
        ZDict *all = zuvo_opts_to_zdict(opts, nullptr);
        ZDict *cryptoopts = nullptr;
        zdict_extract_subzdict(all, &cryptoopts, "encrypt.");
        zobject_unref(all);
        // The format was already taken out of the options above, so it has to be added again for
        // the encryption layer.
        zdict_put_str(cryptoopts, "format", "luks");
        ZCryptoBlockCreateOptions *create_opts = block_crypto_create_opts_init(cryptoopts, errp);
        zobject_unref(cryptoopts);
        if (!create_opts) {
            return nullptr;
        }
        size_t headerlen = 0;
        bool ok = zcrypto_block_calculate_payload_offset(create_opts, "encrypt.", &headerlen, errp);
        // Released before the result is tested, so both outcomes free it.
        zapi_free_ZCryptoBlockCreateOptions(create_opts);
        if (!ok) {
            return nullptr;
        }
        luks_payload_size = ROUND_UP(int64_t(headerlen), int64_t(cluster_size));
    }

    int64_t cs = (int64_t)cluster_size;
    int64_t virtual_size = round_up_to((int64_t)zuvo_opt_get_size_del(opts, "size", 0), cs);
    // One L2 table describes this many clusters. With 64 KiB clusters and 8-byte entries that is
    // 8192 clusters, or 512 MiB of guest data, so a size of 1 TiB needs 2048 tables and 16384
    // bytes of L1 entries.
    int64_t l2_entries = cs / (extended_l2 ? 16 : 8);
    int64_t l2_tables = DIV_ROUND_UP(virtual_size / cs, l2_entries);
    if (l2_tables * 8 > ZCOW_MAX_L1_SIZE) {
        error_setg(errp, "The image size is too large (try using a larger cluster size)");
        return nullptr;
    }

    int64_t required = 0;
    if (in_bs) {
        int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_setg_errno(errp, (int)-ssize, "Unable to get image virtual_size");
            return nullptr;
        }
        // The input's own length replaces the "size" option for the rest of the calculation.
        virtual_size = round_up_to(ssize, cs);
        // With a backing file the input is not scanned; the estimate takes the worst case, in
        // which every cluster has to be written.
        if (has_backing_file) {
            required = virtual_size;
        } else {
            int64_t counted = 0;
            // Block status queries run in a coroutine under the graph lock. The byte count leaves
            // through the captured variable, because the int result could not hold large totals
            // and carries only an error code.
            int ret = zcow2_run_in_coroutine([&] {
                bdrv_graph_co_rdlock();
                counted = counted_data_bytes(in_bs, ssize, cs, errp);
                bdrv_graph_co_rdunlock();
                return counted < 0 ? (int)counted : 0;
            });
            if (ret < 0) {
                return nullptr;
            }
            required = counted;
        }
    }
    // These modes reserve space for all guest data, so whatever was counted from the input no
    // longer matters. Metadata mode keeps the counted value.
    if (prealloc == PREALLOC_MODE_FALLOC || prealloc == PREALLOC_MODE_FULL) {
        required = virtual_size;
    }

    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->fully_allocated = luks_payload_size + zcow2_calc_prealloc_size(virtual_size, cluster_size,
                                                                         refcount_order,
                                                                         extended_l2);
    // Replaces the full data size with the data really needed, while the metadata is still counted
    // for the whole image. With a virtual size of 1 GiB and 100 MiB of data, the result is all
    // metadata plus 100 MiB.
    info->required = info->fully_allocated - virtual_size + required;
    // Bitmap space is reported separately and only with an input image; it is not part of the two
    // totals above.
    if (in_bs) {
        info->has_bitmaps = true;
        info->bitmaps = (int64_t)zcow2_get_persistent_dirty_bitmap_size(in_bs, (uint32_t)cluster_size);
    }
    return info;
}
