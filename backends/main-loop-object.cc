// The "main-loop" object: the main event-loop context's tuning values, set
// through the event-loop base's properties.  Only one may exist and it
// cannot be deleted.
#include "util/osdep.h"

#include "backends/event-loop-base.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/module.h"
#include "util/main-loop.h"

MainLoop *mloop;

static void main_loop_update_params(EventLoopBase *base, Error **errp)
{
    AioContext *ctx = zuvo_get_aio_context();
    if (!ctx) {
        error_setg(errp, "zuvo aio context not ready");
        return;
    }
    aio_context_set_aio_params(ctx, base->aio_max_batch);
    aio_context_set_thread_pool_params(ctx, base->thread_pool_min, base->thread_pool_max, errp);
}

static void main_loop_init(EventLoopBase *base, Error **errp)
{
    ERRP_GUARD();
    if (mloop) {
        error_setg(errp, "only one main-loop instance allowed");
        return;
    }
    main_loop_update_params(base, errp);
    // A refused instance is dropped by its creator, so it must not stay the
    // single instance.
    if (*errp) {
        return;
    }
    mloop = MAIN_LOOP(base);
}

static bool main_loop_can_be_deleted(EventLoopBase *base, Error **errp)
{
    error_setg(errp, "Deleting main loop '%s' is not supported",
               object_get_canonical_path_component(OBJECT(base)));
    return false;
}

static void main_loop_instance_finalize(Object *obj)
{
    // Process cleanup releases every user object, this one included.
    if (mloop == MAIN_LOOP(obj)) {
        mloop = nullptr;
    }
}

static void main_loop_class_init(ObjectClass *klass, const void *)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_CLASS(klass);
    bc->init = main_loop_init;
    bc->update_params = main_loop_update_params;
    bc->prepare_delete = main_loop_can_be_deleted;
}

static void main_loop_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_MAIN_LOOP,
        .parent = TYPE_EVENT_LOOP_BASE,
        .instance_size = sizeof(MainLoop),
        .instance_finalize = main_loop_instance_finalize,
        .class_size = sizeof(EventLoopBaseClass),
        .class_init = main_loop_class_init,
    };
    type_register_static(&info);
}
type_init(main_loop_register_types)
