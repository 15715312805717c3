// Image creation and the other whole-image operations: creation by option
// set, the host file through the protocol the name selects, the fallback
// for protocols that cannot create files, deletion, amendment, emptying,
// and bdrv_img_create with its size and backing file checks.
#include "util/osdep.h"
#include "block/block-create.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "block/block-options.h"
#include "block/block-open.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "system/bzl.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"

// Options understood by bdrv_co_create_opts_simple, which takes both keys out of the set before
// use. The empty entry ends the list: a loop over desc, such as the one in img_create_set, stops
// at the first null name.
ZuvoOptsList bdrv_create_opts_simple = {
    .name = "simple-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(bdrv_create_opts_simple.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "preallocation",
             .type = ZUVO_OPT_STRING,
             .help = "Preallocation mode (allowed values: off)"},
            {},
        },
};

// Runs the driver's creation callback and makes sure that a negative return also leaves an error
// in errp. The caller picks the driver; bdrv_co_create_file calls this for the protocol, with the
// options already converted to that driver's own list.
int coroutine_fn bdrv_co_create(BlockDriver *drv, const char *filename, ZuvoOpts *opts,
                                Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!drv->bdrv_co_create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    Error *local_err = nullptr;
    int ret = drv->bdrv_co_create_opts(drv, filename, opts, &local_err);
    // A driver may fail with just an errno value; -ENOSPC, for example, then becomes a general
    // message with the text for ENOSPC. A message of the driver's own is passed on instead.
    if (ret < 0 && !local_err) {
        error_setg_errno(errp, -ret, "Could not create image");
    } else if (local_err) {
        error_propagate(errp, local_err);
    }
    return ret;
}

// Creates the host file: the filename selects the protocol driver, the options are rebuilt against
// that driver's list, and bdrv_co_create does the rest. The caller keeps ownership of opts; only
// the rebuilt set is freed here.
int coroutine_fn bdrv_co_create_file(const char *filename, ZuvoOpts *opts,
                                     bool allow_protocol_prefix, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bdrv_find_protocol(filename, allow_protocol_prefix, errp);
    if (!drv) {
        return -ENOENT;
    }
    if (!drv->create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    // Only what the caller set reaches the protocol: the format's own
    // defaults must not look like the protocol's options.
    ZDict *zdict = zuvo_opts_to_zdict(opts, nullptr);
    ZuvoOpts *protocol_opts = zuvo_opts_from_zdict(drv->create_opts, zdict, errp);
    zobject_unref(zdict);
    if (!protocol_opts) {
        return -EINVAL;
    }
    int ret = bdrv_co_create(drv, filename, protocol_opts, errp);
    zuvo_opts_del(protocol_opts);
    return ret;
}

// Stands in for creation where the protocol cannot make files: the target must already exist, is
// opened read-write, resized if possible, checked for length, and has its start cleared. Size and
// preallocation are removed from opts along the way; a missing size counts as 0.
int coroutine_fn bdrv_co_create_opts_simple(BlockDriver *drv, const char *filename,
                                            ZuvoOpts *opts, Error **errp)
{
    assert(zuvo_in_main_thread());
    Error *local_err = nullptr;
    int64_t size = (int64_t)zuvo_opt_get_size_del(opts, "size", 0);
    g_autofree char *buf = zuvo_opt_get_del(opts, "preallocation");
    int prealloc = zapi_enum_parse(&PreallocMode_lookup, buf, PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Unsupported preallocation mode '%s'", zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }

    // Naming the driver keeps the open on the same protocol driver instead of leaving the choice
    // to the open code.
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", drv->format_name);
    BlockBackend *blk = blk_co_new_open(filename, nullptr, options,
                                        BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE, &local_err);
    if (!blk) {
        error_propagate_prepend(errp, local_err,
                                "Protocol driver '%s' does not support creating new images, so "
                                "an existing image must be selected as the target; however, "
                                "opening the given target as an existing image failed: ",
                                drv->format_name);
        return -EINVAL;
    }

    // exact is false, so a target larger than asked for is acceptable. -ENOTSUP is not fatal yet:
    // a target of fixed size can still be big enough, which the length check decides. Its error
    // stays in local_err until then.
    int ret = blk_co_truncate(blk, size, false, PREALLOC_MODE_OFF, 0, &local_err);
    if (ret < 0 && ret != -ENOTSUP) {
        error_propagate(errp, local_err);
        goto out;
    }
    {
        int64_t length = blk_co_getlength(blk);
        if (length < 0) {
            error_free(local_err);
            error_setg_errno(errp, (int)-length, "Failed to inquire the new image file's length");
            ret = (int)length;
            goto out;
        }
        // With a fixed 2 GiB target, asking for 1 GiB passes here, while asking for 4 GiB ends in
        // -ENOTSUP with the message kept from the truncation.
        if (length < size) {
            // The truncation could not grow the target.
            error_propagate(errp, local_err);
            ret = -ENOTSUP;
            goto out;
        }
        error_free(local_err);
        local_err = nullptr;

        // Overwriting the start removes an old image header there, which could otherwise be taken
        // for the format of the new image. The amount is at least 512 bytes, raised to the zeroing
        // alignment and capped by the length: alignment 4096 on a 1 MiB target clears 4096 bytes,
        // alignment 0 clears 512, and a 100-byte target just 100.
        int64_t clear = MIN(length, (int64_t)MAX(512u, blk_get_pwrite_zeroes_alignment(blk)));
        ret = blk_co_pwrite_zeroes(blk, 0, clear, BDRV_REQ_MAY_UNMAP);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to clear the new image's first sector");
            goto out;
        }
        ret = 0;
    }
out:
    blk_co_unref(blk);
    return ret;
}

// Deletes through the driver, with the graph read lock held from the look at bs->drv until the
// callback returns; all three outcomes share the one unlock at the end. bs must not be null here,
// unlike in bdrv_co_delete_file_noerr.
int coroutine_fn bdrv_co_delete_file(BlockDriverState *bs, Error **errp)
{
    assert(bs != nullptr);
    bdrv_graph_co_rdlock();
    int ret;
    if (!bs->drv) {
        error_setg(errp, "Block node '%s' is not opened", bs->filename);
        ret = -ENOMEDIUM;
    } else if (!bs->drv->bdrv_co_delete_file) {
        error_setg(errp, "Driver '%s' does not support image deletion", bs->drv->format_name);
        ret = -ENOTSUP;
    } else {
        ret = bs->drv->bdrv_co_delete_file(bs, errp);
    }
    bdrv_graph_co_rdunlock();
    return ret;
}

void coroutine_fn bdrv_co_delete_file_noerr(BlockDriverState *bs)
{
    if (!bs) {
        return;
    }
    Error *local_err = nullptr;
    int ret = bdrv_co_delete_file(bs, &local_err);
    if (ret == -ENOTSUP) {
        error_free(local_err);
    } else if (ret < 0) {
        error_report_err(local_err);
    }
}

// Hands the request to the driver. No permissions are raised here, so a driver that needs more for
// the change must arrange it in its callback, as the luks one does with its prepare and cleanup
// pair.
int bdrv_amend_options(BlockDriverState *bs, ZuvoOpts *opts, BlockDriverAmendStatusCB *status_cb,
                       void *cb_opaque, bool force, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!bs->drv) {
        error_setg(errp, "Node is ejected");
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_amend_options) {
        error_setg(errp, "Block driver '%s' does not support option amendment",
                   bs->drv->format_name);
        return -ENOTSUP;
    }
    return bs->drv->bdrv_amend_options(bs, opts, status_cb, cb_opaque, force, errp);
}

// Empties the node behind c through its driver. A node with no driver and one whose driver lacks
// the callback give the same -ENOTSUP, the first under the name "(none)"; non-negative driver
// results become 0.
int bdrv_make_empty(BdrvChild *c, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = c->bs->drv;
    // A programming error: the caller must be allowed to change the data.
    assert(c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));
    if (!drv || !drv->bdrv_make_empty) {
        error_setg(errp, "%s does not support emptying nodes", drv ? drv->format_name : "(none)");
        return -ENOTSUP;
    }
    int ret = drv->bdrv_make_empty(c->bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to empty %s", c->bs->filename);
        return ret;
    }
    return 0;
}

namespace
{

// Opens the backing file of a new image to check it and, when SIZE is
// still unknown, to take its length.  False with an error.
bool img_create_check_backing(const char *filename, const char *backing_file,
                              const char *backing_fmt, int flags, uint64_t *size, Error **errp)
{
    g_autofree char *full_backing =
        bdrv_get_full_backing_filename_from_filename(filename, backing_file, errp);
    if (!full_backing) {
        return false;
    }
    ZDict *backing_options = zdict_new();
    if (backing_fmt) {
        zdict_put_str(backing_options, "driver", backing_fmt);
    }
    zdict_put_bool(backing_options, BDRV_OPT_FORCE_SHARE, true);
    // The caller's flags describe the new image, not its backing file. Clearing these three opens
    // the backing file without write access, without a temporary overlay, and with its own backing
    // chain; no-I/O is added because format and length are all that is wanted.
    int back_flags = flags & ~(BDRV_OPEN_READ_WRITE | BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING);
    back_flags |= BDRV_OPEN_NO_IO;

    Error *local_err = nullptr;
    BlockDriverState *bs = bdrv_open(full_backing, nullptr, backing_options, back_flags, &local_err);
    if (!bs) {
        error_append_hint(&local_err, "Could not open backing image.\n");
        error_propagate(errp, local_err);
        return false;
    }
    bool ok = true;
    if (!backing_fmt) {
        error_setg(errp, "Backing file specified without backing format");
        error_append_hint(errp, "Detected format of %s.\n", bs->drv->format_name);
        ok = false;
    } else if (*size == UINT64_MAX) {
        // Reached only when no size was given; an explicit size is kept even where it differs from
        // the backing file's length.
        int64_t length = bdrv_getlength(bs);
        if (length < 0) {
            error_setg_errno(errp, (int)-length, "Could not get size of '%s'", backing_file);
            ok = false;
        } else {
            *size = (uint64_t)length;
        }
    }
    bdrv_unref(bs);
    return ok;
}

// Stores VALUE under KEY when the joined group knows the key.
bool img_create_set(ZuvoOpts *opts, ZuvoOptsList *list, const char *key, const char *value,
                    const char *missing, const char *fmt, Error **errp)
{
    for (const ZuvoOptDesc *desc = list->desc; desc->name; desc++) {
        if (!strcmp(desc->name, key)) {
            return zuvo_opt_set(opts, key, value, errp);
        }
    }
    error_setg(errp, missing, fmt);
    return false;
}

} // namespace

// Creates an image by format name; success and failure show only in errp. An img_size of
// UINT64_MAX means not given, in which case the size comes from the options string or the backing
// file. BDRV_OPEN_NO_BACKING skips opening the backing file, but its format must then be named.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp)
{
    assert(zuvo_in_main_thread());
    // Declared ahead of the first goto, because C++ forbids jumping forward past an initialised
    // variable into its scope. The returns before the option lists are joined leave nothing to
    // free.
    ZuvoOptsList *create_opts = nullptr;
    ZuvoOpts *opts = nullptr;
    const char *backing_file;
    const char *backing_fmt;
    Error *local_err = nullptr;
    int ret;

    BlockDriver *drv = bdrv_find_format(fmt);
    if (!drv) {
        error_setg(errp, "Unknown file format '%s'", fmt);
        return;
    }
    BlockDriver *proto_drv = bdrv_find_protocol(filename, true, errp);
    if (!proto_drv) {
        return;
    }
    if (!drv->create_opts) {
        error_setg(errp, "Format driver '%s' does not support image creation", drv->format_name);
        return;
    }
    if (!proto_drv->create_opts) {
        error_setg(errp, "Protocol driver '%s' does not support image creation",
                   proto_drv->format_name);
        return;
    }

    create_opts = zuvo_opts_append(create_opts, drv->create_opts);
    create_opts = zuvo_opts_append(create_opts, proto_drv->create_opts);
    opts = zuvo_opts_create(create_opts, nullptr, false, &error_abort);

    if (options && !zuvo_opts_do_parse(opts, options, nullptr, errp)) {
        goto out;
    }

    // A size in the options excludes one in img_size, even if both are equal. With neither,
    // UINT64_MAX is stored as -1 and has to read back as UINT64_MAX for the checks below to see an
    // unknown size.
    if (!zuvo_opt_find(opts, "size")) {
        zuvo_opt_set_number(opts, "size", (int64_t)img_size, &error_abort);
    } else if (img_size != UINT64_MAX) {
        error_setg(errp, "The image size must be specified only once");
        goto out;
    }

    if (base_filename &&
        !img_create_set(opts, create_opts, "backing_file", base_filename,
                        "Backing file not supported for file format '%s'", fmt, errp)) {
        goto out;
    }
    if (base_fmt &&
        !img_create_set(opts, create_opts, "backing_fmt", base_fmt,
                        "Backing file format not supported for file format '%s'", fmt, errp)) {
        goto out;
    }

    backing_file = zuvo_opt_get(opts, "backing_file");
    if (backing_file) {
        if (!strcmp(filename, backing_file)) {
            error_setg(errp, "Error: Trying to create an image with the same filename as the "
                             "backing file");
            goto out;
        }
        if (backing_file[0] == '\0') {
            error_setg(errp, "Expected backing file name, got empty string");
            goto out;
        }
    }
    backing_fmt = zuvo_opt_get(opts, "backing_fmt");

    img_size = zuvo_opt_get_size(opts, "size", UINT64_MAX);
    if (backing_file && !(flags & BDRV_OPEN_NO_BACKING)) {
        if (!img_create_check_backing(filename, backing_file, backing_fmt, flags, &img_size,
                                      errp)) {
            goto out;
        }
        // A 10 GiB backing file and no size given leaves img_size at 10 GiB while the set still
        // holds the unknown marker, so the set is brought up to date for the driver.
        if (!zuvo_opt_find(opts, "size") || zuvo_opt_get_size(opts, "size", 0) != img_size) {
            zuvo_opt_set_number(opts, "size", (int64_t)img_size, &error_abort);
        }
    } else if (backing_file && !backing_fmt) {
        error_setg(errp, "Backing file specified without backing format");
        goto out;
    }

    // luks with a detached header is exempt: its creation counts the guest size as 0 and sizes the
    // file for the header alone.
    if (img_size == UINT64_MAX &&
        !(!strcmp(fmt, "luks") && zuvo_opt_get_bool(opts, "detached-header", false))) {
        error_setg(errp, "Image creation needs a size parameter");
        goto out;
    }

    if (!quiet) {
        printf("Formatting '%s', fmt=%s ", filename, fmt);
        zuvo_opts_print(opts, " ");
        puts("");
        fflush(stdout);
    }

    {
        // Asked before the driver takes its own keys out of the set.
        bool cluster_size_set = zuvo_opt_get(opts, "cluster_size") != nullptr;
        // Uses local_err and not errp, because the message that comes with -EFBIG is thrown away
        // and errp can take only one error.
        ret = bdrv_create(drv, filename, opts, &local_err);
        if (ret == -EFBIG) {
            // The driver's message is replaced by one that says what to change.
            const char *cluster_size_hint =
                cluster_size_set ? " (try using a larger cluster size)" : "";
        error_free(local_err);
        local_err = nullptr;
            error_setg(errp, "The image size is too large for file format '%s'%s", fmt,
                       cluster_size_hint);
        } else if (local_err) {
            error_propagate(errp, local_err);
        }
    }

out:
    zuvo_opts_del(opts);
    zuvo_opts_free(create_opts);
}
