// File names of nodes: absolute names and combining a base with a
// relative name (after a "protocol:" prefix, at the later of the last '/'
// and '\\'), the backing name of a new image, and the directory relative
// backing names of an open node are resolved in.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "compat/win32/crt.h"
#include "util/cutils.h"
#include "util/error.h"
#include "system/bzl.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"

bool path_is_absolute(const char *path)
{
    if (is_windows_drive(path)) {
        return true;
    }
    bool letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
    if (letter && path[1] == ':') {
        return true;
    }
    return path[0] == '/' || path[0] == '\\';
}

char *path_combine(const char *base_path, const char *filename)
{
    if (path_is_absolute(filename)) {
        return g_strdup(filename);
    }

    const char *protocol_stripped = nullptr;
    if (path_has_protocol(base_path)) {
        protocol_stripped = strchr(base_path, ':');
        if (protocol_stripped) {
            protocol_stripped++;
        }
    }
    const char *p = protocol_stripped ? protocol_stripped : base_path;

    const char *p1 = strrchr(base_path, '/');
    const char *p2 = strrchr(base_path, '\\');
    if (!p1 || (p2 && p2 > p1)) {
        p1 = p2;
    }
    if (p1) {
        p1++;
    } else {
        p1 = base_path;
    }
    if (p1 > p) {
        p = p1;
    }
    size_t len = p - base_path;
    char *result = static_cast<char *>(g_malloc(len + strlen(filename) + 1));
    memcpy(result, base_path, len);
    strcpy(result + len, filename);
    return result;
}

char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp)
{
    if (backing[0] == '\0') {
        return nullptr;
    }
    if (path_has_protocol(backing) || path_is_absolute(backing)) {
        return g_strdup(backing);
    }
    if (backed[0] == '\0' || strstart(backed, "json:", nullptr)) {
        error_setg(errp, "Cannot use relative backing file names for '%s'", backed);
        return nullptr;
    }
    return path_combine(backed, backing);
}

char *bdrv_dirname(BlockDriverState *bs, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, "Node '%s' is ejected", bs->node_name);
        return nullptr;
    }
    if (drv->bdrv_dirname) {
        return drv->bdrv_dirname(bs, errp);
    }
    BdrvChild *child = bdrv_primary_child(bs);
    if (child) {
        return bdrv_dirname(child->bs, errp);
    }
    bdrv_refresh_filename(bs);
    if (bs->exact_filename[0] != '\0') {
        return path_combine(bs->exact_filename, "");
    }
    error_setg(errp, "Cannot generate a base directory for %s nodes", drv->format_name);
    return nullptr;
}

// FILENAME as it reads from RELATIVE_TO's directory; a new string.
static char *bdrv_make_absolute_filename(BlockDriverState *relative_to, const char *filename,
                                         Error **errp)
{
    if (filename[0] == '\0' || path_has_protocol(filename) || path_is_absolute(filename)) {
        return g_strdup(filename);
    }
    char *dir = bdrv_dirname(relative_to, errp);
    if (!dir) {
        return nullptr;
    }
    char *full = g_strconcat(dir, filename, nullptr);
    g_free(dir);
    return full;
}

char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp)
{
    if (bs->backing_file[0] == '\0') {
        return nullptr;
    }
    return bdrv_make_absolute_filename(bs, bs->backing_file, errp);
}

void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int filename_size)
{
    pstrcpy(filename, filename_size, bs->backing_file);
}

// ---- Refreshing the names of a node ----

// Copies into D the node's options that make it what it is: "driver",
// "filename" and the driver's strong options (a name ending in '.' takes
// every option under that prefix).  True when a strong option was found.
static bool append_strong_runtime_options(ZDict *d, BlockDriverState *bs)
{
    static const char *const global_options[] = {"driver", "filename", nullptr};
    bool found_any = false;

    for (int pass = 0; pass < 2; pass++) {
        const char *const *names = pass == 0 ? global_options : bs->drv->strong_runtime_opts;
        for (; names && *names; names++) {
            const char *name = *names;
            assert(name[0] != '\0');
            bool strong = pass == 1;
            if (!bs->options) {
                continue;
            }
            size_t len = strlen(name);
            if (name[len - 1] == '.') {
                for (const ZDictEntry *e = zdict_first(bs->options); e;
                     e = zdict_next(bs->options, e)) {
                    if (strstart(zdict_entry_key(e), name, nullptr)) {
                        zdict_put_obj(d, zdict_entry_key(e), zobject_ref(zdict_entry_value(e)));
                        found_any |= strong;
                    }
                }
            } else if (ZObject *entry = zdict_get(bs->options, name)) {
                zdict_put_obj(d, name, zobject_ref(entry));
                found_any |= strong;
            }
        }
    }

    if (!zdict_haskey(d, "driver")) {
        zdict_put_str(d, "driver", bs->drv->format_name);
    }
    return found_any;
}

// A backing name of the image other than the one the backing node has.
static bool bdrv_backing_name_differs(BlockDriverState *bs)
{
    if (bs->backing && (bs->backing->role & BDRV_CHILD_COW)) {
        return strcmp(bs->auto_backing_file, bs->backing->bs->filename) != 0;
    }
    return bs->auto_backing_file[0] != '\0';
}

static bool bdrv_backing_overridden(BlockDriverState *bs)
{
    return !(bs->open_flags & BDRV_OPEN_NO_IO) && bdrv_backing_name_differs(bs);
}

void bdrv_refresh_filename(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }

    BdrvChild *child;
    ZLIST_FOREACH(child, &bs->children, next)
    {
        bdrv_refresh_filename(child->bs);
    }

    if (bs->implicit) {
        // A node the block layer put in shows its only child's names.
        child = ZLIST_FIRST(&bs->children);
        assert(child && !ZLIST_NEXT(child, next));
        pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), child->bs->exact_filename);
        pstrcpy(bs->filename, sizeof(bs->filename), child->bs->filename);
        zobject_unref(bs->full_open_options);
        bs->full_open_options =
            child->bs->full_open_options ? zobject_ref(child->bs->full_open_options) : nullptr;
        return;
    }

    bool backing_overridden = bdrv_backing_overridden(bs);
    BdrvChild *cow = bs->backing && (bs->backing->role & BDRV_CHILD_COW) ? bs->backing : nullptr;

    ZDict *opts = zdict_new();
    bool generate_json_filename = append_strong_runtime_options(opts, bs);

    if (drv->bdrv_gather_child_options) {
        drv->bdrv_gather_child_options(bs, opts, backing_overridden);
    } else {
        ZLIST_FOREACH(child, &bs->children, next)
        {
            if (child == cow && !backing_overridden) {
                continue;
            }
            // Children without a driver have nothing to show.
            if (child->bs->full_open_options) {
                zdict_put(opts, child->name, zobject_ref(child->bs->full_open_options));
            }
        }
        if (backing_overridden && !cow) {
            zdict_put_null(opts, "backing");
        }
    }

    zobject_unref(bs->full_open_options);
    bs->full_open_options = opts;

    BdrvChild *primary = bdrv_primary_child(bs);
    if (drv->bdrv_refresh_filename) {
        bs->exact_filename[0] = '\0';
        drv->bdrv_refresh_filename(bs);
    } else if (primary) {
        // Only a plain protocol node below an unremarkable format names
        // the whole node by itself.
        bs->exact_filename[0] = '\0';
        BlockDriverState *below = primary->bs;
        if (below->exact_filename[0] && below->drv && below->drv->protocol_name &&
            !drv->is_filter && !generate_json_filename && !backing_overridden) {
            pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), below->exact_filename);
        }
    }

    if (bs->exact_filename[0]) {
        pstrcpy(bs->filename, sizeof(bs->filename), bs->exact_filename);
        return;
    }
    GString *json = zobject_to_json(ZOBJECT(bs->full_open_options));
    if (snprintf(bs->filename, sizeof(bs->filename), "json:%s", json->str) >=
        (int)sizeof(bs->filename)) {
        // Shown cut, so that its end says so.
        strcpy(bs->filename + sizeof(bs->filename) - 4, "...");
    }
    g_string_free(json, TRUE);
}

// ---- Backing links ----

int coroutine_fn bdrv_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                             const char *backing_fmt, bool require)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A format needs a file to be the format of.
    if ((backing_fmt && !backing_file) || (require && backing_file && !backing_fmt)) {
        return -EINVAL;
    }
    if (!drv->bdrv_co_change_backing_file) {
        return -ENOTSUP;
    }
    // The node keeps the names in fixed fields: a name that does not fit
    // would be recorded cut, and the image would then name another file.
    if ((backing_file && strlen(backing_file) >= sizeof(bs->backing_file)) ||
        (backing_fmt && strlen(backing_fmt) >= sizeof(bs->backing_format))) {
        return -ENAMETOOLONG;
    }

    int ret = drv->bdrv_co_change_backing_file(bs, backing_file, backing_fmt);
    if (ret == 0) {
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), backing_file ? backing_file : "");
        pstrcpy(bs->backing_format, sizeof(bs->backing_format), backing_fmt ? backing_fmt : "");
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), bs->backing_file);
    }
    return ret;
}

BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs)
{
    bs = bdrv_skip_filters(bs);
    if (!bs || !bs->backing || !(bs->backing->role & BDRV_CHILD_COW)) {
        return nullptr;
    }
    return bdrv_skip_filters(bs->backing->bs);
}

BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *backing_file)
{
    assert(zuvo_in_main_thread());
    if (!bs || !bs->drv || !backing_file) {
        return nullptr;
    }
    bool filenames_refreshed = false;
    for (BlockDriverState *curr = bdrv_skip_filters(bs); curr && curr->backing;
         curr = bdrv_backing_chain_next(curr)) {
        BlockDriverState *bs_below = bdrv_backing_chain_next(curr);
        if (!bs_below) {
            break;
        }
        if (bdrv_backing_name_differs(curr)) {
            // The name the image records says nothing about the node.
            if (!filenames_refreshed) {
                bdrv_refresh_filename(bs_below);
                filenames_refreshed = true;
            }
            if (!strcmp(backing_file, bs_below->filename)) {
                return bs_below;
            }
        } else if (path_has_protocol(backing_file) || path_has_protocol(curr->backing_file)) {
            if (!strcmp(backing_file, curr->backing_file)) {
                return bs_below;
            }
            g_autofree char *full = bdrv_get_full_backing_filename(curr, nullptr);
            if (full && !strcmp(backing_file, full)) {
                return bs_below;
            }
        } else {
            g_autofree char *wanted = bdrv_make_absolute_filename(curr, backing_file, nullptr);
            g_autofree char *have = bdrv_get_full_backing_filename(curr, nullptr);
            char wanted_canon[BDRV_NAME_BUF_SIZE], have_canon[BDRV_NAME_BUF_SIZE];
            // A name that cannot be made canonical names no node here.
            if (!wanted || !have || !_fullpath(wanted_canon, wanted, sizeof(wanted_canon)) ||
                !_fullpath(have_canon, have, sizeof(have_canon))) {
                continue;
            }
            if (!strcmp(wanted_canon, have_canon)) {
                return bs_below;
            }
        }
    }
    return nullptr;
}
