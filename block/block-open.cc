// Opening block nodes.  An open fills a node's options from its file name,
// a "json:" name and its parent, opens the "file" child first when no
// protocol was asked for (probing its header when no format was named),
// starts the driver, then opens the backing file the header names.  Every
// failure releases what the open made.
#include "util/osdep.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block-backend.h"
#include "block/block-drivers.h"
#include "block/block-chain.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/block-options.h"
#include "block/block-query.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "compat/win32/crt.h"
#include "system/bzl.h"
#include "trace/trace-block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zobject/json-parser.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/znull.h"
#include "zobject/zstring.h"

#include <string>
#include <vector>

// The canonical names of the images whose header-named backing files are
// being opened, outermost first: a name met again is a loop.
static std::vector<std::string> backing_chain_in_open;

// ---- Starting a driver ----

static int bdrv_assign_node_name(BlockDriverState *bs, const char *node_name, Error **errp)
{
    g_autofree char *gen = nullptr;
    if (!node_name) {
        gen = id_generate(ID_BLOCK);
        node_name = gen;
    } else if (!id_wellformed(node_name)) {
        error_setg(errp, "Invalid node-name: '%s'", node_name);
        return -EINVAL;
    }
    if (blk_by_name(node_name)) {
        error_setg(errp, "node-name=%s is conflicting with a device id", node_name);
        return -EINVAL;
    }
    if (bdrv_find_node(node_name)) {
        error_setg(errp, "Duplicate nodes with node-name='%s'", node_name);
        return -EINVAL;
    }
    if (strlen(node_name) >= sizeof(bs->node_name)) {
        error_setg(errp, "Node name too long");
        return -EINVAL;
    }
    pstrcpy(bs->node_name, sizeof(bs->node_name), node_name);
    ZTAILQ_INSERT_TAIL(&graph_bdrv_states, bs, node_list);
    return 0;
}

int bdrv_open_driver(BlockDriverState *bs, BlockDriver *drv, const char *node_name, ZDict *options,
                     int open_flags, Error **errp)
{
    assert(zuvo_in_main_thread());
    int ret = bdrv_assign_node_name(bs, node_name, errp);
    if (ret < 0) {
        return ret;
    }

    bs->drv = drv;
    bs->opaque = g_malloc0(drv->instance_size);

    if (drv->bdrv_open) {
        Error *local_err = nullptr;
        ret = drv->bdrv_open(bs, options, open_flags, &local_err);
        if (ret < 0) {
            if (local_err) {
                error_propagate(errp, local_err);
            } else if (bs->filename[0]) {
                error_setg_errno(errp, -ret, "Could not open '%s'", bs->filename);
            } else {
                error_setg_errno(errp, -ret, "Could not open image");
            }
            goto open_failed;
        }
        assert(!local_err);
    }

    assert(!(bs->supported_read_flags & ~BDRV_REQ_MASK));
    assert(!(bs->supported_write_flags & ~BDRV_REQ_MASK));
    bs->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
    bs->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;

    ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not refresh total sector count");
        return ret;
    }

    {
        Error *local_err = nullptr;
        bdrv_graph_rdlock_main_loop();
        bdrv_refresh_limits(bs, nullptr, &local_err);
        bdrv_graph_rdunlock_main_loop();
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }

    assert(bdrv_opt_mem_align(bs) != 0);
    assert(bdrv_min_mem_align(bs) != 0);
    assert(is_power_of_2(bs->bl.request_alignment));

    for (int i = 0; i < bs->quiesce_counter; i++) {
        if (drv->bdrv_drain_begin) {
            drv->bdrv_drain_begin(bs);
        }
    }
    return 0;

open_failed:
    bs->drv = nullptr;
    if (bs->file) {
        bdrv_graph_wrlock_drained();
        bdrv_unref_child(bs, bs->file);
        bdrv_graph_wrunlock();
        assert(!bs->file);
    }
    g_free(bs->opaque);
    bs->opaque = nullptr;
    return ret;
}

BlockDriverState *bdrv_new_open_driver_opts(BlockDriver *drv, const char *node_name, ZDict *options,
                                            int flags, Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = bdrv_new();
    bs->open_flags = flags;
    bs->options = options ? options : zdict_new();
    bs->explicit_options = zdict_clone_shallow(bs->options);
    bs->opaque = nullptr;
    update_options_from_flags(bs->options, flags);

    int ret = bdrv_open_driver(bs, drv, node_name, bs->options, flags, errp);
    if (ret < 0) {
        zobject_unref(bs->explicit_options);
        bs->explicit_options = nullptr;
        zobject_unref(bs->options);
        bs->options = nullptr;
        bdrv_unref(bs);
        return nullptr;
    }
    return bs;
}

BlockDriverState *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp)
{
    return bdrv_new_open_driver_opts(drv, node_name, nullptr, flags, errp);
}

// ---- Probing ----

int find_image_format(BlockBackend *file, const char *filename, BlockDriver **pdrv, Error **errp)
{
    BlockDriverState *bs = blk_bs(file);
    // Nothing to read: raw, as a device without a medium or a passthrough
    // device has no header of its own.
    if (bdrv_is_sg(bs) || !bdrv_is_inserted(bs) || bdrv_getlength(bs) == 0) {
        *pdrv = bdrv_find_format("raw");
        if (!*pdrv) {
            error_setg(errp, "Could not determine image format: No compatible driver found");
            return -ENOENT;
        }
        return 0;
    }

    uint8_t buf[BLOCK_PROBE_BUF_SIZE] = {};
    int64_t len = bdrv_getlength(bs);
    int64_t want = len > 0 && len < (int64_t)sizeof(buf) ? len : (int64_t)sizeof(buf);
    int ret = blk_pread(file, 0, want, buf, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read image for determining its format");
        *pdrv = nullptr;
        return ret;
    }

    BlockDriver *drv = bdrv_probe_all(buf, (int)want, filename);
    if (!drv) {
        error_setg(errp, "Could not determine image format: No compatible driver found");
        *pdrv = nullptr;
        return -ENOENT;
    }
    *pdrv = drv;
    return 0;
}

// ---- Filling the options ----

static int bdrv_fill_options(ZDict **options, const char *filename, int *flags, Error **errp)
{
    bool protocol = *flags & BDRV_OPEN_PROTOCOL;
    bool parse_filename = false;
    BlockDriver *drv = nullptr;

    const char *drvname = zdict_get_try_str(*options, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(errp, "Unknown driver '%s'", drvname);
            return -ENOENT;
        }
        protocol = drv->protocol_name != nullptr;
        if (protocol) {
            *flags |= BDRV_OPEN_PROTOCOL;
        } else {
            *flags &= ~BDRV_OPEN_PROTOCOL;
        }
    }

    update_options_from_flags(*options, *flags);

    if (protocol && filename) {
        if (!zdict_haskey(*options, "filename")) {
            zdict_put_str(*options, "filename", filename);
            parse_filename = true;
        } else {
            error_setg(errp, "Can't specify 'file' and 'filename' options at the same time");
            return -EINVAL;
        }
    }

    filename = zdict_get_try_str(*options, "filename");
    if (protocol && !drvname) {
        if (!filename) {
            error_setg(errp, "Must specify either driver or file");
            return -EINVAL;
        }
        Error *local_err = nullptr;
        drv = bdrv_find_protocol(filename, parse_filename, &local_err);
        if (!drv) {
            if (!local_err) {
                // Plain host names need the host file driver.
                error_setg(&local_err, "Unknown driver 'file'");
            }
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        drvname = drv->format_name;
        zdict_put_str(*options, "driver", drvname);
    }

    assert(drv || !protocol);

    if (drv && drv->bdrv_parse_filename && parse_filename) {
        Error *local_err = nullptr;
        drv->bdrv_parse_filename(filename, *options, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
        if (!drv->bdrv_needs_filename) {
            zdict_del(*options, "filename");
        }
    }
    return 0;
}

// "read-only" set as the string "on" or as true.
static bool options_say_read_only(ZDict *options)
{
    ZObject *obj = zdict_get(options, BDRV_OPT_READ_ONLY);
    if (!obj) {
        return false;
    }
    if (ZString *s = zobject_to(ZString, obj)) {
        return !strcmp(zstring_get_str(s), "on");
    }
    if (ZBool *b = zobject_to(ZBool, obj)) {
        return zbool_get_bool(b);
    }
    return false;
}

// ---- The common part of every open ----

static int bdrv_open_common_opts(BlockDriverState *bs, BlockBackend *file, ZDict *options,
                                 ZuvoOpts *opts, Error **errp);

static int bdrv_open_common(BlockDriverState *bs, BlockBackend *file, ZDict *options, Error **errp)
{
    assert(!bs->file);
    assert(options && bs->options != options);

    ZuvoOpts *opts = zuvo_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    int ret = bdrv_open_common_opts(bs, file, options, opts, errp);
    zuvo_opts_del(opts);
    return ret;
}

static int bdrv_open_common_opts(BlockDriverState *bs, BlockBackend *file, ZDict *options,
                                 ZuvoOpts *opts, Error **errp)
{
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        return -EINVAL;
    }

    update_flags_from_options(&bs->open_flags, opts);

    const char *driver_name = zuvo_opt_get(opts, "driver");
    BlockDriver *drv = driver_name ? bdrv_find_format(driver_name) : nullptr;
    assert(drv);

    bs->force_share = zuvo_opt_get_bool(opts, BDRV_OPT_FORCE_SHARE, false);
    if (bs->force_share && (bs->open_flags & BDRV_OPEN_READ_WRITE)) {
        error_setg(errp, BDRV_OPT_FORCE_SHARE "=on can only be used with read-only images");
        return -EINVAL;
    }

    const char *filename;
    if (file) {
        bdrv_refresh_filename(blk_bs(file));
        filename = blk_bs(file)->filename;
    } else {
        filename = zdict_get_try_str(options, "filename");
    }
    if (drv->bdrv_needs_filename && (!filename || !*filename)) {
        error_setg(errp, "The '%s' block driver requires a file name", drv->format_name);
        return -EINVAL;
    }
    if (filename && strlen(filename) >= sizeof(bs->filename)) {
        error_setg_errno(errp, ENAMETOOLONG, "File name too long: '%s'", filename);
        return -ENAMETOOLONG;
    }

    trace_bdrv_open_common(bs, filename ? filename : "", bs->open_flags, drv->format_name);

    bool ro = bdrv_is_read_only(bs);
    if (!bdrv_is_whitelisted(drv, ro)) {
        if (!ro && bdrv_is_whitelisted(drv, true)) {
            int ret = bdrv_apply_auto_read_only(bs, nullptr, nullptr);
            if (ret < 0) {
                error_setg(errp, "Driver '%s' can only be used for read-only devices",
                           drv->format_name);
                return ret;
            }
        } else {
            error_setg(errp, "Driver '%s' is not whitelisted", drv->format_name);
            return -ENOTSUP;
        }
    }

    assert(bs->copy_on_read == 0);
    if (bs->open_flags & BDRV_OPEN_COPY_ON_READ) {
        if (!ro) {
            bs->copy_on_read++;
        } else {
            error_setg(errp, "Can't use copy-on-read on read-only device");
            return -EINVAL;
        }
    }

    const char *discard = zuvo_opt_get(opts, BDRV_OPT_DISCARD);
    if (discard && bdrv_parse_discard_flags(discard, &bs->open_flags) != 0) {
        error_setg(errp, "Invalid discard option");
        return -EINVAL;
    }

    Error *local_err = nullptr;
    bs->detect_zeroes = bdrv_parse_detect_zeroes(opts, bs->open_flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }

    pstrcpy(bs->filename, sizeof(bs->filename), filename ? filename : "");
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->filename);

    const char *node_name = zuvo_opt_get(opts, "node-name");
    return bdrv_open_driver(bs, drv, node_name, options, bdrv_open_flags(bs, bs->open_flags), errp);
}

// ---- The open routine ----

static void bdrv_parent_cb_change_media(BlockDriverState *bs, bool load)
{
    BdrvChild *c;
    ZLIST_FOREACH(c, &bs->parents, next_parent)
    {
        if (c->klass->change_media) {
            c->klass->change_media(c, load);
        }
    }
}

static BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                           ZDict *options, int flags, BlockDriverState *parent,
                                           const BdrvChildClass *child_class,
                                           BdrvChildRole child_role, bool parse_filename,
                                           Error **errp);

BlockDriverState *bdrv_open_child_bs(const char *filename, ZDict *options, const char *bdref_key,
                                     BlockDriverState *parent, const BdrvChildClass *child_class,
                                     BdrvChildRole child_role, bool allow_none, bool parse_filename,
                                     Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockDriverState *bs = nullptr;
    g_autofree char *bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    ZDict *image_options = nullptr;
    zdict_extract_subzdict(options, &image_options, bdref_key_dot);

    const char *reference = zdict_get_try_str(options, bdref_key);
    if (!filename && !reference && !zdict_size(image_options)) {
        if (!allow_none) {
            error_setg(errp, "A block device must be specified for \"%s\"", bdref_key);
        }
        zobject_unref(image_options);
    } else {
        bs = bdrv_open_inherit(filename, reference, image_options, 0, parent, child_class,
                               child_role, parse_filename, errp);
    }
    zdict_del(options, bdref_key);
    return bs;
}

BdrvChild *bdrv_open_child(const char *filename, ZDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildClass *child_class,
                           BdrvChildRole child_role, bool allow_none, Error **errp)
{
    BlockDriverState *bs = bdrv_open_child_bs(filename, options, bdref_key, parent, child_class,
                                              child_role, allow_none, false, errp);
    if (!bs) {
        return nullptr;
    }
    bdrv_graph_wrlock_drained();
    BdrvChild *child = bdrv_attach_child(parent, bs, bdref_key, child_class, child_role, errp);
    bdrv_graph_wrunlock();
    return child;
}

int bdrv_open_file_child(const char *filename, ZDict *options, const char *bdref_key,
                         BlockDriverState *parent, Error **errp)
{
    BdrvChildRole role =
        parent->drv->is_filter ? (BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY) : BDRV_CHILD_IMAGE;
    BlockDriverState *bs = bdrv_open_child_bs(filename, options, bdref_key, parent, &child_of_bds,
                                              role, false, true, errp);
    if (!bs) {
        return -EINVAL;
    }
    bdrv_graph_wrlock_drained();
    BdrvChild *child = bdrv_attach_child(parent, bs, bdref_key, &child_of_bds, role, errp);
    bdrv_graph_wrunlock();
    return child ? 0 : -EINVAL;
}

// The image's header named a backing file and its format was probed: the
// header may come from the guest, so only a plain host file is opened.
static bool backing_name_is_plain(const char *name)
{
    return !strstart(name, "json:", nullptr) && !path_has_protocol(name) && !is_windows_drive(name);
}

static int open_backing_file(BlockDriverState *bs, ZDict *parent_options, const char *bdref_key,
                             bool *named_by_header, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (bs->backing) {
        return 0;
    }

    int ret = 0;
    bool implicit_backing = false;
    bool from_header = false;
    g_autofree char *backing_filename = nullptr;
    g_autofree char *canonical = nullptr;
    g_autofree char *self = nullptr;
    g_autofree char *bdref_key_dot = g_strdup_printf("%s.", bdref_key);
    ZDict *options = nullptr;
    BlockDriverState *backing_hd = nullptr;
    Error *local_err = nullptr;
    BdrvChildRole role;

    bs->open_flags &= ~BDRV_OPEN_NO_BACKING;
    if (parent_options) {
        zdict_extract_subzdict(parent_options, &options, bdref_key_dot);
    } else {
        options = zdict_new();
    }
    const char *reference = parent_options ? zdict_get_try_str(parent_options, bdref_key) : nullptr;

    if (!reference && !zdict_haskey(options, "file.filename")) {
        if (bs->backing_file[0] == '\0' && zdict_size(options) == 0) {
            zobject_unref(options);
            return 0;
        }
        implicit_backing = !zdict_size(options) && !strcmp(bs->auto_backing_file, bs->backing_file);
        from_header = bs->backing_file[0] != '\0';
        *named_by_header = from_header;
        backing_filename = bdrv_get_full_backing_filename(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            ret = -EINVAL;
            goto free_exit;
        }
    }

    if (!bs->drv || !bs->drv->supports_backing) {
        error_setg(errp, "Driver doesn't support backing files");
        ret = -EINVAL;
        goto free_exit;
    }

    if (backing_filename && from_header) {
        if (strlen(backing_filename) >= sizeof(bs->backing_file)) {
            error_setg_errno(errp, ENAMETOOLONG, "File name too long: '%s'", backing_filename);
            ret = -ENAMETOOLONG;
            goto free_exit;
        }
        BlockDriver *header_drv =
            bs->backing_format[0] ? bdrv_find_format(bs->backing_format) : nullptr;
        if (bs->probed && (!backing_name_is_plain(bs->backing_file) ||
                           (header_drv && header_drv->protocol_name))) {
            error_setg(errp,
                       "Backing file '%s' of image '%s', whose format was probed, is not a plain "
                       "file name; give the image's format to allow it",
                       bs->backing_file, bs->filename);
            ret = -EINVAL;
            goto free_exit;
        }
        if (backing_chain_in_open.size() >= BDRV_MAX_BACKING_DEPTH) {
            error_setg_errno(errp, ELOOP, "Backing chain of '%s' is too deep",
                             backing_chain_in_open.front().c_str());
            ret = -ELOOP;
            goto free_exit;
        }
        canonical = _fullpath(nullptr, backing_filename, 0);
        self = bs->filename[0] ? _fullpath(nullptr, bs->filename, 0) : nullptr;
        if (canonical) {
            bool loop = self && !strcmp(self, canonical);
            for (const std::string &seen : backing_chain_in_open) {
                loop = loop || seen == canonical;
            }
            if (loop) {
                error_setg_errno(errp, ELOOP,
                                 "Backing file '%s' is already in the chain being opened",
                                 backing_filename);
                ret = -ELOOP;
                goto free_exit;
            }
        }
        if (bs->probed && !zdict_haskey(options, "file.driver")) {
            zdict_put_str(options, "file.driver", "file");
        }
    }

    if (!reference && bs->backing_format[0] != '\0' && !zdict_haskey(options, "driver")) {
        zdict_put_str(options, "driver", bs->backing_format);
    }

    role = bs->drv->is_filter ? (BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY) : BDRV_CHILD_COW;
    {
        // The image itself is part of the chain while its backing file opens.
        bool pushed = false;
        if (from_header) {
            backing_chain_in_open.push_back(self ? self : bs->filename);
            pushed = true;
        }
        backing_hd = bdrv_open_inherit(backing_filename, reference, options, 0, bs, &child_of_bds,
                                       role, true, errp);
        options = nullptr;
        if (pushed) {
            backing_chain_in_open.pop_back();
        }
    }
    if (!backing_hd) {
        bs->open_flags |= BDRV_OPEN_NO_BACKING;
        error_prepend(errp, "Could not open backing file: ");
        ret = -EINVAL;
        goto free_exit;
    }

    if (implicit_backing) {
        bdrv_refresh_filename(backing_hd);
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), backing_hd->filename);
    }

    bdrv_graph_wrlock_drained();
    ret = bdrv_set_backing_hd(bs, backing_hd, errp);
    bdrv_graph_wrunlock();
    bdrv_unref(backing_hd);
    if (ret < 0) {
        goto free_exit;
    }
    if (parent_options) {
        zdict_del(parent_options, bdref_key);
    }

free_exit:
    zobject_unref(options);
    return ret;
}

int bdrv_open_backing_file(BlockDriverState *bs, ZDict *parent_options, const char *bdref_key,
                           Error **errp)
{
    bool named_by_header = false;
    Error *local_err = nullptr;
    int ret = open_backing_file(bs, parent_options, bdref_key, &named_by_header, &local_err);
    if (local_err && named_by_header) {
        // The name comes from the image's header, which the guest may have
        // written: its control characters must not reach a terminal through
        // the message.
        g_autofree char *msg = block_dump_printable(error_get_pretty(local_err));
        if (strcmp(msg, error_get_pretty(local_err))) {
            ErrorClass cls = error_get_class(local_err);
            error_free(local_err);
            local_err = nullptr;
            error_set(&local_err, cls, "%s", msg);
        }
    }
    error_propagate(errp, local_err);
    return ret;
}

// ---- Temporary overlay ----

namespace
{

const char *temp_snapshot_format = "zcow2";

} // namespace

void bdrv_set_temp_snapshot_format(const char *format)
{
    temp_snapshot_format = format;
}

// Puts a new image in a temporary file on top of BS, with BS as its
// backing file; the overlay, or null.  SNAPSHOT_OPTIONS are taken over.
static BlockDriverState *bdrv_append_temp_snapshot(BlockDriverState *bs, int snapshot_flags,
                                                   ZDict *snapshot_options, Error **errp)
{
    BlockDriverState *bs_snapshot = nullptr;
    ZuvoOpts *opts = nullptr;
    char *tmp_filename = nullptr;
    int64_t total_size;
    int ret;

    BlockDriver *drv = bdrv_find_format(temp_snapshot_format);
    if (!drv) {
        error_setg(errp, "Unknown driver '%s'", temp_snapshot_format);
        goto out;
    }
    if (!drv->create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        goto out;
    }

    total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        error_setg_errno(errp, (int)-total_size, "Could not get image size");
        goto out;
    }
    tmp_filename = create_tmp_file(errp);
    if (!tmp_filename) {
        goto out;
    }

    opts = zuvo_opts_create(drv->create_opts, nullptr, false, &error_abort);
    zuvo_opt_set_number(opts, "size", total_size, &error_abort);
    ret = bdrv_create(drv, tmp_filename, opts, errp);
    zuvo_opts_del(opts);
    if (ret < 0) {
        error_prepend(errp, "Could not create temporary overlay '%s': ", tmp_filename);
        bdrv_remove_tmp_file(tmp_filename);
        goto out;
    }

    // The "file" node deletes the host file when it closes.
    zdict_put_str(snapshot_options, "file.driver", "file");
    zdict_put_str(snapshot_options, "file.filename", tmp_filename);
    zdict_put_str(snapshot_options, "driver", drv->format_name);
    bs_snapshot = bdrv_open(nullptr, nullptr, snapshot_options, snapshot_flags, errp);
    snapshot_options = nullptr;
    if (!bs_snapshot) {
        // Removed already when its node got as far as opening it.
        bdrv_remove_tmp_file(tmp_filename);
        goto out;
    }
    if (bdrv_append(bs_snapshot, bs, errp) < 0) {
        bdrv_unref(bs_snapshot);
        bs_snapshot = nullptr;
    }

out:
    zobject_unref(snapshot_options);
    g_free(tmp_filename);
    return bs_snapshot;
}

static BlockDriverState *bdrv_open_inherit(const char *filename, const char *reference,
                                           ZDict *options, int flags, BlockDriverState *parent,
                                           const BdrvChildClass *child_class,
                                           BdrvChildRole child_role, bool parse_filename,
                                           Error **errp)
{
    assert(!child_class || !flags);
    assert(!child_class == !parent);
    assert(zuvo_in_main_thread());
    assert(!zuvo_in_coroutine());

    bdrv_graph_rdlock_main_loop();

    if (reference) {
        bool options_non_empty = options ? zdict_size(options) : false;
        zobject_unref(options);
        if (filename || options_non_empty) {
            error_setg(errp, "Cannot reference an existing block device with additional options "
                             "or a new filename");
            bdrv_graph_rdunlock_main_loop();
            return nullptr;
        }
        BlockDriverState *found = bdrv_lookup_bs(reference, reference, errp);
        if (found) {
            bdrv_ref(found);
        }
        bdrv_graph_rdunlock_main_loop();
        return found;
    }

    BlockDriverState *bs = bdrv_new();
    BlockBackend *file = nullptr;
    ZDict *work = nullptr;
    BlockDriver *drv = nullptr;
    const char *drvname;
    const char *backing;
    Error *local_err = nullptr;
    ZDict *snapshot_options = nullptr;
    int snapshot_flags = 0;
    int ret;

    if (!options) {
        options = zdict_new();
    }

    if (parse_filename && filename && strstart(filename, "json:", nullptr)) {
        ZObject *obj = zobject_from_json(filename + 5, &local_err);
        if (!obj) {
            error_propagate_prepend(errp, local_err, "Could not parse the JSON options: ");
            goto fail;
        }
        ZDict *json_options = zobject_to(ZDict, obj);
        if (!json_options) {
            zobject_unref(obj);
            error_setg(errp, "Invalid JSON object given");
            goto fail;
        }
        zdict_flatten(json_options);
        zdict_join(options, json_options, false);
        zobject_unref(json_options);
        filename = nullptr;
    }

    bs->explicit_options = zdict_clone_shallow(options);

    if (child_class) {
        bool parent_is_format;
        if (parent->drv) {
            parent_is_format = !parent->drv->protocol_name;
        } else {
            // No driver yet: the parent's "file" child is being opened
            // for probing, so the parent will be a format.
            parent_is_format = true;
        }
        bs->inherits_from = parent;
        child_class->inherit_options(child_role, parent_is_format, &flags, options,
                                     parent->open_flags, parent->options);
    }

    ret = bdrv_fill_options(&options, filename, &flags, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        goto fail;
    }

    if (options_say_read_only(options)) {
        flags &= ~BDRV_OPEN_READ_WRITE;
    } else {
        flags |= (BDRV_OPEN_READ_WRITE | BDRV_OPEN_ALLOW_READ_WRITE);
    }

    if (flags & BDRV_OPEN_SNAPSHOT) {
        snapshot_options = zdict_new();
        bdrv_temp_snapshot_options(&snapshot_flags, snapshot_options, flags, options);
        // The backing-file inheritance below decides "read-only" again.
        zdict_del(options, BDRV_OPT_READ_ONLY);
        bdrv_inherited_options(BDRV_CHILD_COW, true, &flags, options, flags, options);
    }

    bs->open_flags = flags;
    bs->options = options;
    options = zdict_clone_shallow(options);
    work = options;

    drvname = zdict_get_try_str(work, "driver");
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_setg(errp, "Unknown driver: '%s'", drvname);
            goto fail;
        }
    }
    assert(drvname || !(flags & BDRV_OPEN_PROTOCOL));

    backing = zdict_get_try_str(work, "backing");
    if (zobject_to(ZNull, zdict_get(work, "backing")) || (backing && !backing[0])) {
        if (backing) {
            warn_report("Use of \"backing\": \"\" is deprecated; use \"backing\": null instead");
        }
        flags |= BDRV_OPEN_NO_BACKING;
        bs->open_flags = flags;
        zdict_del(bs->explicit_options, "backing");
        zdict_del(bs->options, "backing");
        zdict_del(work, "backing");
    }

    if ((flags & BDRV_OPEN_PROTOCOL) == 0) {
        BlockDriverState *file_bs = bdrv_open_child_bs(filename, work, "file", bs, &child_of_bds,
                                                       BDRV_CHILD_IMAGE, true, true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            goto fail;
        }
        if (file_bs) {
            file = blk_new(bdrv_get_aio_context(file_bs), 0, BLK_PERM_ALL);
            ret = blk_insert_bs(file, file_bs, errp);
            bdrv_unref(file_bs);
            if (ret < 0) {
                goto fail;
            }
            zdict_put_str(work, "file", bdrv_get_node_name(file_bs));
        }
    }

    bs->probed = !drv;
    if (!drv && file) {
        ret = find_image_format(file, filename, &drv, &local_err);
        if (ret < 0) {
            error_propagate(errp, local_err);
            goto fail;
        }
        zdict_put_str(bs->options, "driver", drv->format_name);
        zdict_put_str(work, "driver", drv->format_name);
    } else if (!drv) {
        error_setg(errp, "Must specify either driver or file");
        goto fail;
    }

    assert(!!(flags & BDRV_OPEN_PROTOCOL) == !!drv->protocol_name);
    assert(!(flags & BDRV_OPEN_PROTOCOL) || !file);

    ret = bdrv_open_common(bs, file, work, &local_err);
    if (ret < 0) {
        error_propagate(errp, local_err);
        goto fail;
    }

    blk_unref(file);
    file = nullptr;

    if ((flags & BDRV_OPEN_NO_BACKING) == 0) {
        ret = bdrv_open_backing_file(bs, work, "backing", &local_err);
        if (ret < 0) {
            error_propagate(errp, local_err);
            goto close_and_fail;
        }
    }

    {
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            g_autofree char *child_key_dot = g_strdup_printf("%s.", child->name);
            zdict_extract_subzdict(bs->explicit_options, nullptr, child_key_dot);
            zdict_extract_subzdict(bs->options, nullptr, child_key_dot);
            zdict_del(bs->explicit_options, child->name);
            zdict_del(bs->options, child->name);
        }
    }

    if (zdict_size(work)) {
        const ZDictEntry *entry = zdict_first(work);
        if (flags & BDRV_OPEN_PROTOCOL) {
            error_setg(errp, "Block protocol '%s' doesn't support the option '%s'",
                       drv->format_name, entry->key);
        } else {
            error_setg(errp, "Block format '%s' does not support the option '%s'", drv->format_name,
                       entry->key);
        }
        goto close_and_fail;
    }

    bdrv_parent_cb_change_media(bs, true);
    zobject_unref(work);
    work = nullptr;

    if (snapshot_flags) {
        BlockDriverState *snapshot_bs =
            bdrv_append_temp_snapshot(bs, snapshot_flags, snapshot_options, &local_err);
        snapshot_options = nullptr;
        if (!snapshot_bs) {
            error_propagate(errp, local_err);
            goto close_and_fail;
        }
        // The overlay holds the node now.
        bdrv_unref(bs);
        bs = snapshot_bs;
    }
    bdrv_graph_rdunlock_main_loop();
    return bs;

fail:
    blk_unref(file);
    zobject_unref(snapshot_options);
    zobject_unref(bs->explicit_options);
    zobject_unref(bs->options);
    zobject_unref(work != options ? options : nullptr);
    zobject_unref(work);
    bs->options = nullptr;
    bs->explicit_options = nullptr;
    bdrv_unref(bs);
    bdrv_graph_rdunlock_main_loop();
    return nullptr;

close_and_fail:
    bdrv_unref(bs);
    zobject_unref(snapshot_options);
    zobject_unref(work);
    bdrv_graph_rdunlock_main_loop();
    return nullptr;
}

BlockDriverState *bdrv_open(const char *filename, const char *reference, ZDict *options, int flags,
                            Error **errp)
{
    assert(zuvo_in_main_thread());
    return bdrv_open_inherit(filename, reference, options, flags, nullptr, nullptr, 0, true, errp);
}
