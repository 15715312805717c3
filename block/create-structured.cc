// The option-list creation path shared by the formats whose creation is
// structured: the option set becomes a dictionary, the protocol file is
// made and opened, and the dictionary is parsed as creation options.
#include "util/osdep.h"
#include "block/block-create.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zdict.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

int coroutine_fn bdrv_co_create_from_zdict(
    const char *driver, const char *filename, ZuvoOpts *opts, ZDict *zdict,
    int (*adjust)(BlockdevCreateOptions *, Error **),
    int coroutine_fn (*create)(BlockdevCreateOptions *, Error **), Error **errp)
{
    BlockdevCreateOptions *create_options = nullptr;
    BlockDriverState *bs = nullptr;
    Visitor *v = nullptr;
    int ret = bdrv_co_create_file(filename, opts, true, errp);
    if (ret < 0) {
        goto out;
    }
    bs = bdrv_co_open(filename, nullptr, nullptr,
                      BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_PROTOCOL, errp);
    if (!bs) {
        ret = -EIO;
        goto out;
    }
    zdict_put_str(zdict, "driver", driver);
    zdict_put_str(zdict, "file", bs->node_name);
    v = zobject_input_visitor_new_flat_confused(zdict, errp);
    if (!v || !visit_type_BlockdevCreateOptions(v, nullptr, &create_options, errp)) {
        ret = -EINVAL;
        goto out;
    }
    ret = adjust ? adjust(create_options, errp) : 0;
    if (ret >= 0) {
        ret = create(create_options, errp);
    }
out:
    if (v) {
        visit_free(v);
    }
    zobject_unref(zdict);
    if (bs) {
        bdrv_co_unref(bs);
    }
    zapi_free_BlockdevCreateOptions(create_options);
    return ret;
}

int coroutine_fn bdrv_co_create_opts_structured(
    const char *driver, const char *filename, ZuvoOpts *opts, ZuvoOptsList *list,
    const ZDictRenames *renames, int (*adjust)(BlockdevCreateOptions *, Error **),
    int coroutine_fn (*create)(BlockdevCreateOptions *, Error **), Error **errp)
{
    ZDict *zdict = zuvo_opts_to_zdict_filtered(opts, nullptr, list, true);
    if (renames && !zdict_rename_keys(zdict, renames, errp)) {
        zobject_unref(zdict);
        return -EINVAL;
    }
    return bdrv_co_create_from_zdict(driver, filename, opts, zdict, adjust, create, errp);
}

BlockBackend *coroutine_fn bdrv_co_create_backend(BlockdevRef *file, int *ret, Error **errp)
{
    BlockDriverState *bs = bdrv_co_open_blockdev_ref(file, errp);
    if (!bs) {
        *ret = -EIO;
        return nullptr;
    }
    BlockBackend *blk =
        blk_co_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    bdrv_co_unref(bs);
    if (!blk) {
        *ret = -EPERM;
        return nullptr;
    }
    blk_set_allow_write_beyond_eof(blk, true);
    return blk;
}
