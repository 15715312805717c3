// The creation of a format's image from flat options, shared by the
// formats whose flat path only renames keys before the structured one:
// the host file made through its protocol and opened as a resizable
// protocol node, the options parsed into the structured form with the size
// taken up to a whole sector, and the format's structured creation.
#include "util/osdep.h"
#include "block/block-create.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zdict.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

int coroutine_fn bdrv_co_create_format_from_zdict(const char *driver, const char *filename,
                                                  ZuvoOpts *opts, ZDict *zdict,
                                                  uint64_t *(*size_of)(BlockdevCreateOptions *),
                                                  int (*create)(BlockdevCreateOptions *, Error **),
                                                  Error **errp)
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
    {
        uint64_t *size = size_of(create_options);
        *size = ROUND_UP(*size, BDRV_SECTOR_SIZE);
    }
    ret = create(create_options, errp);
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
