// Three-phase reset over trees of resettable objects: the enter, hold and
// exit walks with per-object reset counts, change of parent, the root
// container and the legacy reset callbacks.
#include "util/osdep.h"
#include "hw/core/resettable.h"
#include "util/module.h"
#include "trace/trace-hw_core.h"

// A reset count beyond this is a cycle in the tree or runaway nesting.
static constexpr unsigned RESETTABLE_MAX_COUNT = 50;

namespace
{
bool enter_phase_in_progress;
unsigned exit_phase_in_progress;
ResettableContainer *root_reset_container;
} // namespace

static void resettable_phase_enter(Object *obj, void *opaque, ResetType type);
static void resettable_phase_hold(Object *obj, void *opaque, ResetType type);
static void resettable_phase_exit(Object *obj, void *opaque, ResetType type);

static ResettableState *resettable_get_state(Object *obj)
{
    return RESETTABLE_GET_CLASS(obj)->get_state(obj);
}

static void resettable_child_foreach(ResettableClass *rc, Object *obj, ResettableChildCallback cb,
                                     ResetType type)
{
    if (rc->child_foreach) {
        rc->child_foreach(obj, cb, nullptr, type);
    }
}

void resettable_reset(Object *obj, ResetType type)
{
    trace_resettable_reset(obj, type);
    resettable_assert_reset(obj, type);
    resettable_release_reset(obj, type);
}

void resettable_cold_reset_fn(void *opaque)
{
    resettable_reset(static_cast<Object *>(opaque), RESET_TYPE_COLD);
}

void resettable_assert_reset(Object *obj, ResetType type)
{
    trace_resettable_reset_assert_begin(obj, type);
    assert(!enter_phase_in_progress && "!enter_phase_in_progress");
    enter_phase_in_progress = true;
    resettable_phase_enter(obj, nullptr, type);
    enter_phase_in_progress = false;
    resettable_phase_hold(obj, nullptr, type);
    trace_resettable_reset_assert_end(obj);
}

void resettable_release_reset(Object *obj, ResetType type)
{
    trace_resettable_reset_release_begin(obj, type);
    assert(!enter_phase_in_progress && "!enter_phase_in_progress");
    exit_phase_in_progress += 1;
    resettable_phase_exit(obj, nullptr, type);
    exit_phase_in_progress -= 1;
    trace_resettable_reset_release_end(obj);
}

bool resettable_is_in_reset(Object *obj)
{
    return resettable_get_state(obj)->count > 0;
}

static void resettable_phase_enter(Object *obj, void *, ResetType type)
{
    ResettableClass *rc = RESETTABLE_GET_CLASS(obj);
    ResettableState *s = rc->get_state(obj);
    const char *obj_typename = object_get_typename(obj);
    bool action_needed = false;

    assert(!s->exit_phase_in_progress && "!s->exit_phase_in_progress");
    trace_resettable_phase_enter_begin(obj, obj_typename, s->count, type);
    if (s->count++ == 0) {
        action_needed = true;
    }
    assert(s->count <= RESETTABLE_MAX_COUNT && "s->count <= 50");
    // Children's counts grow whether or not this object acts.
    resettable_child_foreach(rc, obj, resettable_phase_enter, type);
    if (action_needed) {
        trace_resettable_phase_enter_exec(obj, obj_typename, type, !!rc->phases.enter);
        if (rc->phases.enter) {
            rc->phases.enter(obj, type);
        }
        s->hold_phase_pending = true;
    }
    trace_resettable_phase_enter_end(obj, obj_typename, s->count);
}

static void resettable_phase_hold(Object *obj, void *, ResetType type)
{
    ResettableClass *rc = RESETTABLE_GET_CLASS(obj);
    ResettableState *s = rc->get_state(obj);
    const char *obj_typename = object_get_typename(obj);

    assert(!s->exit_phase_in_progress && "!s->exit_phase_in_progress");
    trace_resettable_phase_hold_begin(obj, obj_typename, s->count, type);
    resettable_child_foreach(rc, obj, resettable_phase_hold, type);
    if (s->hold_phase_pending) {
        s->hold_phase_pending = false;
        trace_resettable_phase_hold_exec(obj, obj_typename, !!rc->phases.hold);
        if (rc->phases.hold) {
            rc->phases.hold(obj, type);
        }
    }
    trace_resettable_phase_hold_end(obj, obj_typename, s->count);
}

static void resettable_phase_exit(Object *obj, void *, ResetType type)
{
    ResettableClass *rc = RESETTABLE_GET_CLASS(obj);
    ResettableState *s = rc->get_state(obj);
    const char *obj_typename = object_get_typename(obj);

    assert(!s->exit_phase_in_progress && "!s->exit_phase_in_progress");
    trace_resettable_phase_exit_begin(obj, obj_typename, s->count, type);
    s->exit_phase_in_progress = true;
    resettable_child_foreach(rc, obj, resettable_phase_exit, type);
    assert(s->count > 0 && "s->count > 0");
    if (--s->count == 0) {
        trace_resettable_phase_exit_exec(obj, obj_typename, !!rc->phases.exit);
        if (rc->phases.exit) {
            rc->phases.exit(obj, type);
        }
    }
    s->exit_phase_in_progress = false;
    trace_resettable_phase_exit_end(obj, obj_typename, s->count);
}

static unsigned resettable_get_count(Object *obj)
{
    return obj ? resettable_get_state(obj)->count : 0;
}

void resettable_change_parent(Object *obj, Object *newp, Object *oldp)
{
    ResettableState *s = resettable_get_state(obj);
    unsigned newp_count = resettable_get_count(newp);
    unsigned oldp_count = resettable_get_count(oldp);

    assert(!enter_phase_in_progress && !exit_phase_in_progress &&
           "!enter_phase_in_progress && !exit_phase_in_progress");
    trace_resettable_change_parent(obj, oldp, oldp_count, newp, newp_count);
    for (unsigned i = oldp_count; i < newp_count; i++) {
        resettable_assert_reset(obj, RESET_TYPE_COLD);
    }
    // A hold left pending by an outer reset must still run before the exits.
    if (oldp_count && s->hold_phase_pending) {
        resettable_phase_hold(obj, nullptr, RESET_TYPE_COLD);
    }
    for (unsigned i = newp_count; i < oldp_count; i++) {
        resettable_release_reset(obj, RESET_TYPE_COLD);
    }
}

void resettable_class_set_parent_phases(ResettableClass *rc, ResettableEnterPhase enter,
                                        ResettableHoldPhase hold, ResettableExitPhase exit,
                                        ResettablePhases *parent_phases)
{
    *parent_phases = rc->phases;
    if (enter) {
        rc->phases.enter = enter;
    }
    if (hold) {
        rc->phases.hold = hold;
    }
    if (exit) {
        rc->phases.exit = exit;
    }
}

// ---- The container -------------------------------------------------------------------

void resettable_container_add(ResettableContainer *rc, Object *obj)
{
    INTERFACE_CHECK(void, obj, TYPE_RESETTABLE_INTERFACE);
    g_ptr_array_add(rc->children, obj);
}

void resettable_container_remove(ResettableContainer *rc, Object *obj)
{
    g_ptr_array_remove(rc->children, obj);
}

static ResettableState *resettable_container_get_state(Object *obj)
{
    return &RESETTABLE_CONTAINER(obj)->reset_state;
}

static void resettable_container_child_foreach(Object *obj, ResettableChildCallback cb,
                                               void *opaque, ResetType type)
{
    ResettableContainer *rc = RESETTABLE_CONTAINER(obj);
    unsigned int len = rc->children->len;

    for (unsigned int i = 0; i < len; i++) {
        cb(static_cast<Object *>(g_ptr_array_index(rc->children, i)), opaque, type);
        // Phase hooks must not change the membership under the walk.
        assert(len == rc->children->len && "len == rc->children->len");
    }
}

static void resettable_container_init(Object *obj)
{
    RESETTABLE_CONTAINER(obj)->children = g_ptr_array_new();
}

static void resettable_container_finalize(Object *obj)
{
    g_ptr_array_free(RESETTABLE_CONTAINER(obj)->children, TRUE);
}

static void resettable_container_class_init(ObjectClass *klass, const void *)
{
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    rc->get_state = resettable_container_get_state;
    rc->child_foreach = resettable_container_child_foreach;
}

// ---- Legacy reset callbacks ------------------------------------------------------------

typedef struct LegacyReset {
    Object parent = {};
    ResettableState reset_state = {};
    ZUVOResetHandler *func = nullptr;
    void *opaque = nullptr;
    bool skip_on_snapshot_load = false;
} LegacyReset;
DECLARE_INSTANCE_CHECKER(LegacyReset, LEGACY_RESET, TYPE_LEGACY_RESET)

static ResettableState *legacy_reset_get_state(Object *obj)
{
    return &LEGACY_RESET(obj)->reset_state;
}

static void legacy_reset_hold(Object *obj, ResetType type)
{
    LegacyReset *lr = LEGACY_RESET(obj);
    if (type == RESET_TYPE_SNAPSHOT_LOAD && lr->skip_on_snapshot_load) {
        return;
    }
    lr->func(lr->opaque);
}

static void legacy_reset_class_init(ObjectClass *klass, const void *)
{
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    rc->get_state = legacy_reset_get_state;
    rc->phases.hold = legacy_reset_hold;
}

static ResettableContainer *get_root_reset_container(void)
{
    if (!root_reset_container) {
        root_reset_container = RESETTABLE_CONTAINER(object_new(TYPE_RESETTABLE_CONTAINER));
    }
    return root_reset_container;
}

static void register_legacy_reset(ZUVOResetHandler *func, void *opaque, bool skip_snapshot)
{
    LegacyReset *lr = LEGACY_RESET(object_new(TYPE_LEGACY_RESET));
    lr->func = func;
    lr->opaque = opaque;
    lr->skip_on_snapshot_load = skip_snapshot;
    zuvo_register_resettable(OBJECT(lr));
}

void zuvo_register_reset(ZUVOResetHandler *func, void *opaque)
{
    register_legacy_reset(func, opaque, false);
}

void zuvo_register_reset_nosnapshotload(ZUVOResetHandler *func, void *opaque)
{
    register_legacy_reset(func, opaque, true);
}

void zuvo_unregister_reset(ZUVOResetHandler *func, void *opaque)
{
    GPtrArray *children = get_root_reset_container()->children;
    LegacyReset *found = nullptr;

    for (guint i = 0; i < children->len; i++) {
        auto *lr = (LegacyReset *)object_dynamic_cast(
            static_cast<Object *>(g_ptr_array_index(children, i)), TYPE_LEGACY_RESET);
        if (lr && lr->func == func && lr->opaque == opaque) {
            found = lr;
        }
    }
    if (found) {
        zuvo_unregister_resettable(OBJECT(found));
        object_unref(OBJECT(found));
    }
}

void zuvo_register_resettable(Object *obj)
{
    resettable_container_add(get_root_reset_container(), obj);
}

void zuvo_unregister_resettable(Object *obj)
{
    resettable_container_remove(get_root_reset_container(), obj);
}

void zuvo_devices_reset(ResetType type)
{
    resettable_reset(OBJECT(get_root_reset_container()), type);
}

static void resettable_register_types(void)
{
    static const InterfaceInfo resettable_interfaces[] = {{TYPE_RESETTABLE_INTERFACE}, {}};
    static const TypeInfo resettable_interface_info = {
        .name = TYPE_RESETTABLE_INTERFACE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(ResettableClass),
    };
    static const TypeInfo container_info = {
        .name = TYPE_RESETTABLE_CONTAINER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ResettableContainer),
        .instance_init = resettable_container_init,
        .instance_finalize = resettable_container_finalize,
        .class_init = resettable_container_class_init,
        .interfaces = resettable_interfaces,
    };
    static const TypeInfo legacy_reset_info = {
        .name = TYPE_LEGACY_RESET,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(LegacyReset),
        .class_init = legacy_reset_class_init,
        .interfaces = resettable_interfaces,
    };
    type_register_static(&resettable_interface_info);
    type_register_static(&container_info);
    type_register_static(&legacy_reset_info);
}
type_init(resettable_register_types)
