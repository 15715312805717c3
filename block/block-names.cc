// File names of nodes: absolute names and combining a base with a
// relative name (after a "protocol:" prefix, at the later of the last '/'
// and '\\'), the backing name of a new image, and the directory relative
// backing names of an open node are resolved in.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-names.h"
#include "util/cutils.h"
#include "util/error.h"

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

char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp)
{
    const char *backing = bs->backing_file;
    if (backing[0] == '\0') {
        return nullptr;
    }
    if (path_has_protocol(backing) || path_is_absolute(backing)) {
        return g_strdup(backing);
    }
    char *dir = bdrv_dirname(bs, errp);
    if (!dir) {
        return nullptr;
    }
    char *full = g_strconcat(dir, backing, nullptr);
    g_free(dir);
    return full;
}

void bdrv_get_backing_filename(BlockDriverState *bs, char *filename, int filename_size)
{
    pstrcpy(filename, filename_size, bs->backing_file);
}
