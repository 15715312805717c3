// Backend lookups until block backends exist: no backend has a name, so
// every lookup fails; the calls on a backend stop the process, since no
// caller can hold one.
#include "util/osdep.h"
#include "block/block-backend-lookup.h"
#include "util/error.h"

[[noreturn]] static void no_backend(const char *func)
{
    fprintf(stderr, "%s: block backends are not available\n", func);
    abort();
}

BlockBackend *blk_by_name(const char *)
{
    return nullptr;
}

BlockBackend *blk_by_dev(DeviceState *)
{
    return nullptr;
}

int blk_replace_bs(BlockBackend *, BlockDriverState *, Error **)
{
    no_backend(__func__);
}
int blk_attach_dev(BlockBackend *, DeviceState *)
{
    no_backend(__func__);
}
void blk_detach_dev(BlockBackend *, DeviceState *)
{
    no_backend(__func__);
}
DriveInfo *blk_legacy_dinfo(BlockBackend *)
{
    no_backend(__func__);
}
const char *blk_name(const BlockBackend *)
{
    no_backend(__func__);
}
AioContext *blk_get_aio_context(BlockBackend *)
{
    no_backend(__func__);
}
void blockdev_auto_del(BlockBackend *)
{
    no_backend(__func__);
}
