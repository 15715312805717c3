// The abstract "event-loop-base": the user-creatable parent of I/O threads
// and of the main loop's object, holding the tuning values both hand to
// their event-loop context.
#include "util/osdep.h"

#include <initializer_list>

#include "backends/event-loop-base.h"
#include "zom/object_interfaces.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "zapi/zapi-builtin-types.h"

// Gives an abstract object three integer properties and passes its life cycle on to optional hooks
// of the derived class. One getter and one setter serve the three properties: each is registered
// with a small record of its name and field offset, which comes back as the opaque pointer and
// leads to the field. A set value is checked and stored, then the derived class is told through
// update_params. Completion and deletion go to its init and prepare_delete hooks in the same way.
static const EventLoopBaseParamInfo aio_max_batch_info = {
    "aio-max-batch",
    offsetof(EventLoopBase, aio_max_batch),
};
static const EventLoopBaseParamInfo thread_pool_min_info = {
    "thread-pool-min",
    offsetof(EventLoopBase, thread_pool_min),
};
static const EventLoopBaseParamInfo thread_pool_max_info = {
    "thread-pool-max",
    offsetof(EventLoopBase, thread_pool_max),
};
// offsetof is only sure to be defined for standard-layout types, and the records above depend on
// it.
static_assert(std::is_standard_layout_v<EventLoopBase>);

// The offset counts bytes, hence the step through char. The field it leads to must be an int64_t.
static int64_t *event_loop_base_field(EventLoopBase *base, const EventLoopBaseParamInfo *info)
{
    return reinterpret_cast<int64_t *>(reinterpret_cast<char *>(base) + info->offset);
}

static void event_loop_base_get_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    auto *info = static_cast<const EventLoopBaseParamInfo *>(opaque);
    int64_t value = *event_loop_base_field(EVENT_LOOP_BASE(obj), info);
    visit_type_int64(v, name, &value, errp);
}

static void event_loop_base_set_param(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(obj);
    EventLoopBase *base = EVENT_LOOP_BASE(obj);
    auto *info = static_cast<const EventLoopBaseParamInfo *>(opaque);
    // Read into a local first, so a value that fails to parse or is negative leaves the field
    // untouched.
    int64_t value;

    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, "%s value must be in range [0, %" PRId64 "]", info->name, INT64_MAX);
        return;
    }
    *event_loop_base_field(base, info) = value;
    // Called after the store, so the hook finds the new value in base. The three values are not
    // compared with each other here.
    if (bc->update_params) {
        bc->update_params(base, errp);
    }
}

static void event_loop_base_complete(UserCreatable *uc, Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);
    if (bc->init) {
        bc->init(EVENT_LOOP_BASE(uc), errp);
    }
}

// A class without the hook puts up no objection to deletion.
static bool event_loop_base_can_be_deleted(UserCreatable *uc, Error **errp)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_GET_CLASS(uc);
    if (bc->prepare_delete) {
        return bc->prepare_delete(EVENT_LOOP_BASE(uc), errp);
    }
    return true;
}

static void event_loop_base_instance_init(Object *obj)
{
    // Set before any property is applied, so 64 holds unless the user gives another value.
    EVENT_LOOP_BASE(obj)->thread_pool_max = 64;
}

static void event_loop_base_class_init(ObjectClass *klass, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = event_loop_base_complete;
    ucc->prepare_delete = event_loop_base_can_be_deleted;

    for (const EventLoopBaseParamInfo *info :
         {&aio_max_batch_info, &thread_pool_min_info, &thread_pool_max_info}) {
        // The record is kept as the opaque pointer for later calls, so it must outlive this
        // function; the ones above are static. The cast only removes const for the void pointer,
        // and the accessors put it back.
        object_class_property_add(klass, info->name, "int64", &int64_type_info,
                                  event_loop_base_get_param, event_loop_base_set_param, NULL,
                                  const_cast<EventLoopBaseParamInfo *>(info));
    }
}

static void event_loop_base_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_EVENT_LOOP_BASE,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(EventLoopBase),
        .instance_init = event_loop_base_instance_init,
        .abstract = true,
        .class_size = sizeof(EventLoopBaseClass),
        .class_init = event_loop_base_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(event_loop_base_register_types)
