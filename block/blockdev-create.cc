// Image creation and amendment as jobs: "blockdev-create" runs a format
// driver's creation, "x-blockdev-amend" its amendment of an open image,
// each as one call in a job that the client dismisses when it has read
// the outcome.
#include "util/osdep.h"
#include "block/blockdev-create.h"
#include "block/block-drivers.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/job.h"
#include "system/bzl.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/clone-visitor.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-visit-block-core.h"

typedef struct BlockdevCreateJob {
    Job common;
    BlockDriver *drv;
    BlockdevCreateOptions *opts;
} BlockdevCreateJob;

static int coroutine_fn blockdev_create_run(Job *job, Error **errp)
{
    BlockdevCreateJob *s = container_of(job, BlockdevCreateJob, common);
    assert(zuvo_get_current_aio_context() == zuvo_get_aio_context());
    job_progress_set_remaining(&s->common, 1);
    int ret = s->drv->bdrv_co_create(s->opts, errp);
    job_progress_update(&s->common, 1);
    zapi_free_BlockdevCreateOptions(s->opts);
    s->opts = nullptr;
    return ret;
}

static const JobDriver blockdev_create_job_driver = {
    .instance_size = sizeof(BlockdevCreateJob),
    .job_type = JOB_TYPE_CREATE,
    .run = blockdev_create_run,
};

bool blockdev_create_start(const char *job_id, BlockDriver *drv, BlockdevCreateOptions *options,
                           Error **errp)
{
    assert(zuvo_in_main_thread());
    BlockdevCreateJob *s = static_cast<BlockdevCreateJob *>(
        job_create(job_id, &blockdev_create_job_driver, nullptr, zuvo_get_aio_context(),
                   JOB_MANUAL_DISMISS, nullptr, nullptr, errp));
    if (!s) {
        return false;
    }
    s->drv = drv;
    s->opts = ZAPI_CLONE(BlockdevCreateOptions, options);
    job_start(&s->common);
    return true;
}

// Whether DRV may be used as asked; the allow-list is empty in this
// build, so every driver is on it.
static bool driver_allowed(BlockDriver *drv, Error **errp)
{
    if (!bdrv_is_whitelisted(drv, false)) {
        error_setg(errp, "Driver is not whitelisted");
        return false;
    }
    return true;
}

void zmp_blockdev_create(const char *job_id, BlockdevCreateOptions *options, Error **errp)
{
    assert(zuvo_in_main_thread());
    const char *fmt = zapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    BlockDriver *drv = bdrv_find_format(fmt);
    if (!drv) {
        error_setg(errp, "Block driver '%s' not found or not supported", fmt);
        return;
    }
    if (!driver_allowed(drv, errp)) {
        return;
    }
    if (!drv->bdrv_co_create) {
        error_setg(errp, "Driver does not support blockdev-create");
        return;
    }
    blockdev_create_start(job_id, drv, options, errp);
}

typedef struct BlockdevAmendJob {
    Job common;
    BlockdevAmendOptions *opts;
    BlockDriverState *bs;
    bool force;
} BlockdevAmendJob;

static int coroutine_fn blockdev_amend_run(Job *job, Error **errp)
{
    BlockdevAmendJob *s = container_of(job, BlockdevAmendJob, common);
    bdrv_graph_co_rdlock();
    job_progress_set_remaining(&s->common, 1);
    int ret = s->bs->drv->bdrv_co_amend(s->bs, s->opts, s->force, errp);
    job_progress_update(&s->common, 1);
    zapi_free_BlockdevAmendOptions(s->opts);
    s->opts = nullptr;
    bdrv_graph_co_rdunlock();
    return ret;
}

static void blockdev_amend_free(Job *job)
{
    BlockdevAmendJob *s = container_of(job, BlockdevAmendJob, common);
    bdrv_graph_rdlock_main_loop();
    if (s->bs->drv->bdrv_amend_clean) {
        s->bs->drv->bdrv_amend_clean(s->bs);
    }
    bdrv_graph_rdunlock_main_loop();
    zapi_free_BlockdevAmendOptions(s->opts);
    bdrv_unref(s->bs);
}

static const JobDriver blockdev_amend_job_driver = {
    .instance_size = sizeof(BlockdevAmendJob),
    .job_type = JOB_TYPE_AMEND,
    .run = blockdev_amend_run,
    .free = blockdev_amend_free,
};

void zmp_x_blockdev_amend(const char *job_id, const char *node_name,
                          BlockdevAmendOptions *options, bool has_force, bool force, Error **errp)
{
    assert(zuvo_in_main_thread());
    bdrv_graph_rdlock_main_loop();
    const char *fmt = zapi_enum_lookup(&BlockdevDriver_lookup, options->driver);
    BlockDriver *drv = bdrv_find_format(fmt);
    BlockDriverState *bs = bdrv_lookup_bs(nullptr, node_name, errp);
    BlockdevAmendJob *s;
    if (!bs) {
        goto out;
    }
    if (!drv) {
        error_setg(errp, "Block driver '%s' not found or not supported", fmt);
        goto out;
    }
    if (!driver_allowed(drv, errp)) {
        goto out;
    }
    if (bs->drv != drv) {
        error_setg(errp, "x-blockdev-amend doesn't support changing the block driver");
        goto out;
    }
    if (!drv->bdrv_co_amend) {
        error_setg(errp, "Driver does not support x-blockdev-amend");
        goto out;
    }
    s = static_cast<BlockdevAmendJob *>(job_create(job_id, &blockdev_amend_job_driver, nullptr,
                                                   bdrv_get_aio_context(bs), JOB_MANUAL_DISMISS,
                                                   nullptr, nullptr, errp));
    if (!s) {
        goto out;
    }
    bdrv_ref(bs);
    s->bs = bs;
    s->opts = ZAPI_CLONE(BlockdevAmendOptions, options);
    s->force = has_force ? force : false;
    if (bs->drv->bdrv_amend_pre_run && bs->drv->bdrv_amend_pre_run(bs, errp)) {
        // Frees the job, whose release runs the driver's clean hook.
        bdrv_graph_rdunlock_main_loop();
        job_early_fail(&s->common);
        return;
    }
    bdrv_graph_rdunlock_main_loop();
    job_start(&s->common);
    return;
out:
    bdrv_graph_rdunlock_main_loop();
}

