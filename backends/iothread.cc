// I/O threads: each "iothread" object runs its own event-loop context on a
// host thread "IO <id>", and a GLib main loop as well once someone asks for
// its GLib context.  Polling values are refused on this host unless zero.
#include "util/osdep.h"

#include <initializer_list>

#include "backends/iothread.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/module.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "util/atomic.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-commands-misc.h"
#include "compat/win32/win32.h"

static const IOThreadParamInfo poll_max_ns_info = {"poll-max-ns", offsetof(IOThread, poll_max_ns)};
static const IOThreadParamInfo poll_grow_info = {"poll-grow", offsetof(IOThread, poll_grow)};
static const IOThreadParamInfo poll_shrink_info = {"poll-shrink", offsetof(IOThread, poll_shrink)};
static const IOThreadParamInfo poll_weight_info = {"poll-weight", offsetof(IOThread, poll_weight)};
static_assert(std::is_standard_layout_v<IOThread>);

static void *iothread_run(void *opaque)
{
    IOThread *iothread = static_cast<IOThread *>(opaque);

    rcu_register_thread();
    g_main_context_push_thread_default(iothread->worker_context);
    zuvo_set_current_aio_context(iothread->ctx);
    zatomic_set(&iothread->thread_id, (int)GetCurrentThreadId());
    zuvo_sem_post(&iothread->init_done_sem);

    while (zatomic_read(&iothread->running)) {
        aio_poll(iothread->ctx, true);
        // run_gcontext is set from other threads; it is read after every poll.
        if (zatomic_read(&iothread->running) && zatomic_read(&iothread->run_gcontext)) {
            g_main_loop_run(iothread->main_loop);
        }
    }

    g_main_context_pop_thread_default(iothread->worker_context);
    rcu_unregister_thread();
    return NULL;
}

// Runs on the I/O thread itself, so the loop sees running cleared in order.
static void iothread_stop_bh(void *opaque)
{
    IOThread *iothread = static_cast<IOThread *>(opaque);
    zatomic_set(&iothread->running, false);
    if (iothread->main_loop) {
        g_main_loop_quit(iothread->main_loop);
    }
}

void iothread_stop(IOThread *iothread)
{
    if (!iothread->ctx || iothread->stopping) {
        return;
    }
    iothread->stopping = true;
    aio_bh_schedule_oneshot(iothread->ctx, iothread_stop_bh, iothread);
    zuvo_thread_join(&iothread->thread);
}

static void iothread_instance_init(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);
    iothread->thread_id = -1;
    zuvo_sem_init(&iothread->init_done_sem, 0);
}

static void iothread_instance_finalize(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);

    iothread_stop(iothread);
    if (iothread->ctx) {
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
    }
    if (iothread->worker_context) {
        g_main_loop_unref(iothread->main_loop);
        iothread->main_loop = nullptr;
        g_main_context_unref(iothread->worker_context);
        iothread->worker_context = nullptr;
    }
    zuvo_sem_destroy(&iothread->init_done_sem);
}

static void iothread_init_gcontext(IOThread *iothread, const char *thread_name)
{
    g_autofree char *name = g_strdup_printf("%s aio-context", thread_name);
    GSource *source = aio_get_g_source(iothread->ctx);
    g_source_set_name(source, name);
    iothread->worker_context = g_main_context_new();
    g_source_attach(source, iothread->worker_context);
    g_source_unref(source);
    iothread->main_loop = g_main_loop_new(iothread->worker_context, TRUE);
}

static void iothread_set_aio_context_params(EventLoopBase *base, Error **errp)
{
    ERRP_GUARD();
    IOThread *iothread = IOTHREAD(base);

    if (!iothread->ctx) {
        return;
    }
    aio_context_set_poll_params(iothread->ctx, iothread->poll_max_ns, iothread->poll_grow,
                                iothread->poll_shrink, iothread->poll_weight, errp);
    if (*errp) {
        return;
    }
    aio_context_set_aio_params(iothread->ctx, base->aio_max_batch);
    aio_context_set_thread_pool_params(iothread->ctx, base->thread_pool_min,
                                       base->thread_pool_max, errp);
}

static void iothread_init(EventLoopBase *base, Error **errp)
{
    Error *local_error = nullptr;
    IOThread *iothread = IOTHREAD(base);

    iothread->stopping = false;
    iothread->running = true;
    iothread->ctx = aio_context_new(errp);
    if (!iothread->ctx) {
        return;
    }

    g_autofree char *thread_name =
        g_strdup_printf("IO %s", object_get_canonical_path_component(OBJECT(base)));
    iothread_init_gcontext(iothread, thread_name);

    iothread_set_aio_context_params(base, &local_error);
    if (local_error) {
        error_propagate(errp, local_error);
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
        return;
    }

    zuvo_thread_create(&iothread->thread, thread_name, iothread_run, iothread,
                       ZUVO_THREAD_JOINABLE);
    // The creator goes on only once the thread has published its id.
    while (zatomic_read(&iothread->thread_id) == -1) {
        zuvo_sem_wait(&iothread->init_done_sem);
    }
}

static int64_t *iothread_field(IOThread *iothread, const IOThreadParamInfo *info)
{
    return reinterpret_cast<int64_t *>(reinterpret_cast<char *>(iothread) + info->offset);
}

static void iothread_get_param(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    auto *info = static_cast<const IOThreadParamInfo *>(opaque);
    int64_t value = *iothread_field(IOTHREAD(obj), info);
    visit_type_int64(v, name, &value, errp);
}

static void iothread_set_poll_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    IOThread *iothread = IOTHREAD(obj);
    auto *info = static_cast<const IOThreadParamInfo *>(opaque);
    int64_t *field = iothread_field(iothread, info);
    int64_t value;

    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (info == &poll_weight_info) {
        if (value < 0 || value > 63) {
            error_setg(errp, "%s value must be in range [0, 63]", info->name);
            return;
        }
    } else if (value < 0) {
        error_setg(errp, "%s value must be in range [0, %" PRId64 "]", info->name, INT64_MAX);
        return;
    }

    int64_t old = *field;
    *field = value;
    if (!iothread->ctx) {
        return;
    }
    Error *local_err = nullptr;
    aio_context_set_poll_params(iothread->ctx, iothread->poll_max_ns, iothread->poll_grow,
                                iothread->poll_shrink, iothread->poll_weight, &local_err);
    if (local_err) {
        // The context refused it, so the value never came into force; keep
        // reporting the one that did.
        *field = old;
        error_propagate(errp, local_err);
    }
}

static void iothread_class_init(ObjectClass *klass, const void *)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_CLASS(klass);
    bc->init = iothread_init;
    bc->update_params = iothread_set_aio_context_params;

    for (const IOThreadParamInfo *info :
         {&poll_max_ns_info, &poll_grow_info, &poll_shrink_info, &poll_weight_info}) {
        object_class_property_add(klass, info->name, "int64", &int64_type_info,
                                  iothread_get_param, iothread_set_poll_param, NULL,
                                  const_cast<IOThreadParamInfo *>(info));
    }
}

static void iothread_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_IOTHREAD,
        .parent = TYPE_EVENT_LOOP_BASE,
        .instance_size = sizeof(IOThread),
        .instance_init = iothread_instance_init,
        .instance_finalize = iothread_instance_finalize,
        .class_size = sizeof(EventLoopBaseClass),
        .class_init = iothread_class_init,
    };
    type_register_static(&info);
}
type_init(iothread_register_types)

// ---- Internal I/O threads and lookups --------------------------------------------

IOThread *iothread_create(const char *id, Error **errp)
{
    Object *obj = object_new_with_props(TYPE_IOTHREAD, object_get_internal_root(), id, errp,
                                        NULL);
    return obj ? IOTHREAD(obj) : nullptr;
}

void iothread_destroy(IOThread *iothread)
{
    object_unparent(OBJECT(iothread));
}

IOThread *iothread_by_id(const char *id)
{
    return IOTHREAD(object_resolve_path_type(id, TYPE_IOTHREAD, NULL));
}

char *iothread_get_id(IOThread *iothread)
{
    return g_strdup(object_get_canonical_path_component(OBJECT(iothread)));
}

AioContext *iothread_get_aio_context(IOThread *iothread)
{
    return iothread->ctx;
}

static void iothread_wake_bh(void *)
{
}

GMainContext *iothread_get_g_main_context(IOThread *iothread)
{
    zatomic_set(&iothread->run_gcontext, true);
    // A bare notification is lost when it lands between two polls of the
    // thread; a pending bottom half makes the next poll return at once.
    aio_bh_schedule_oneshot(iothread->ctx, iothread_wake_bh, NULL);
    return iothread->worker_context;
}

// ---- query-iothreads ------------------------------------------------------------------

static int query_one_iothread(Object *object, void *opaque)
{
    IOThreadInfoList ***tail = static_cast<IOThreadInfoList ***>(opaque);
    IOThread *iothread = (IOThread *)object_dynamic_cast(object, TYPE_IOTHREAD);
    if (!iothread) {
        return 0;
    }

    IOThreadInfo *info = g_new0(IOThreadInfo, 1);
    info->id = iothread_get_id(iothread);
    info->thread_id = iothread->thread_id;
    info->poll_max_ns = iothread->poll_max_ns;
    info->poll_grow = iothread->poll_grow;
    info->poll_shrink = iothread->poll_shrink;
    info->poll_weight = iothread->poll_weight;
    info->aio_max_batch = iothread->parent_obj.aio_max_batch;

    IOThreadInfoList *node = g_new0(IOThreadInfoList, 1);
    node->value = info;
    **tail = node;
    *tail = &node->next;
    return 0;
}

IOThreadInfoList *zmp_query_iothreads(Error **)
{
    IOThreadInfoList *head = nullptr;
    IOThreadInfoList **tail = &head;
    object_child_foreach(object_get_objects_root(), query_one_iothread, &tail);
    return head;
}
