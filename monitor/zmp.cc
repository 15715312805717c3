// "monitor-zmp": the JSON management monitor.  A session greets the peer,
// negotiates capabilities, then takes requests: out-of-band ones run at once
// in the reader's thread, the others wait in the monitor's queue of at most
// eight for the one dispatcher coroutine that serves every JSON monitor in
// turn (a command that waits long for a peer hands that role to a new
// coroutine and finishes on its own).  Events reach only sessions that
// finished negotiation.  On a close the queue and the partial input are
// dropped (and with close-action "delete" the monitor and its device go).
#include "util/osdep.h"

#include "backends/iothread.h"
#include "chardev/char-zmp.h"
#include "monitor-internal.h"
#include "system/zdev-monitor.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi/zapi-commands-char.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-types-zom.h"
#include "zapi/zapi-visit-control.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"
#include "zom/object_interfaces.h"

#include "trace/trace-monitor.h"

#include <string>

ZmpCommandList zmp_commands = ZTAILQ_HEAD_INITIALIZER(zmp_commands);
ZmpCommandList zmp_cap_negotiation_commands = ZTAILQ_HEAD_INITIALIZER(zmp_cap_negotiation_commands);
Coroutine *zmp_dispatcher_co;
bool zmp_dispatcher_co_shutdown;
bool zmp_dispatcher_co_busy;

namespace
{

constexpr unsigned kQueueMax = 8;

MonitorZMP *zmp_dispatcher_current_mon;

} // namespace

struct ZMPRequest {
    MonitorZMP *mon;
    ZObject *req;
    Error *err;
};

namespace
{

void zmp_request_free(ZMPRequest *req)
{
    zobject_unref(req->req);
    error_free(req->err);
    g_free(req);
}

// The queue lock is held.
void monitor_zmp_cleanup_req_queue_locked(MonitorZMP *mon)
{
    while (auto *req = static_cast<ZMPRequest *>(g_queue_pop_head(mon->zmp_requests))) {
        zmp_request_free(req);
    }
}

// Input is held by the queue as one suspension, taken and given back as
// the queue's state changes, so that no sequence of arrivals, disconnects
// and capability changes can leave the monitor suspended for good.
// Without out-of-band support one request at a time is read: input waits
// while one is queued or running.  With it, reading stops while the queue
// is full.  The queue lock is held.
void monitor_zmp_update_input_locked(MonitorZMP *mon)
{
    unsigned len = g_queue_get_length(mon->zmp_requests);
    bool hold =
        mon->capab[ZMP_CAPABILITY_OOB] ? len >= kQueueMax : (len > 0 || mon->in_band_running);
    if (hold == mon->input_held) {
        return;
    }
    mon->input_held = hold;
    if (hold) {
        monitor_suspend(&mon->parent_obj);
    } else {
        monitor_resume(&mon->parent_obj);
    }
}

void monitor_zmp_cleanup_queue_and_resume(MonitorZMP *mon)
{
    ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
    monitor_zmp_cleanup_req_queue_locked(mon);
    monitor_zmp_update_input_locked(mon);
}

// ---- Secrets out of the trace log ------------------------------------------------------

// Object-add hides its "data" whatever the request names as the type, so
// that a request with a misspelt type key keeps its secret too.
bool zmp_trace_hides(const char *command, ZDict *args)
{
    if (!command || !args) {
        return false;
    }
    return !strcmp(command, "object-add") || !strcmp(command, "set_password") ||
           !strcmp(command, "human-monitor-command");
}

// The request as JSON for a trace line, with passwords, secret data and
// human-monitor command lines (which may carry both) shown as "***".
GString *zmp_request_for_trace(ZObject *req)
{
    ZDict *dict = zobject_to(ZDict, req);
    if (!dict) {
        return zobject_to_json(req);
    }
    const char *command = zdict_get_try_str(dict, "execute");
    if (!command) {
        command = zdict_get_try_str(dict, "exec-oob");
    }
    ZDict *args = zdict_haskey(dict, "arguments") ? zdict_get_zdict(dict, "arguments") : nullptr;
    if (!zmp_trace_hides(command, args)) {
        return zobject_to_json(req);
    }
    // A deep copy, so that the request itself stays as it came.
    g_autoptr(GString) text = zobject_to_json(req);
    ZObject *copy = zobject_from_json(text->str, &error_abort);
    ZDict *cargs = zdict_get_zdict(zobject_to(ZDict, copy), "arguments");
    for (const char *key : {"data", "password", "command-line"}) {
        if (zdict_haskey(cargs, key)) {
            zdict_put_str(cargs, key, "***");
        }
    }
    GString *out = zobject_to_json(copy);
    zobject_unref(copy);
    return out;
}

// ---- Sending ----------------------------------------------------------------------------

void zmp_send_response(MonitorZMP *mon, const ZDict *rsp)
{
    GString *json = zobject_to_json_pretty(ZOBJECT(rsp), mon->pretty);
    if (trace_event_get_state_monitor_zmp_respond()) {
        g_autoptr(GString) shown = zmp_request_for_trace(const_cast<ZObject *>(ZOBJECT(rsp)));
        trace_monitor_zmp_respond(mon, shown->str);
    }
    g_string_append_c(json, '\n');
    monitor_puts(&mon->parent_obj, json->str);
    g_string_free(json, TRUE);
}

void monitor_zmp_dispatch(MonitorZMP *mon, ZObject *req)
{
    ZDict *rsp = zmp_dispatch(mon->commands, req, mon->capab[ZMP_CAPABILITY_OOB], &mon->parent_obj);
    if (!rsp) {
        return;
    }
    if (mon->commands == &zmp_cap_negotiation_commands) {
        ZDict *error = zdict_haskey(rsp, "error") ? zdict_get_zdict(rsp, "error") : nullptr;
        if (error && g_strcmp0(zdict_get_try_str(error, "class"), "CommandNotFound") == 0) {
            zdict_put_str(error, "desc",
                          "Expecting capabilities negotiation with 'zmp_capabilities'");
        }
    }
    zmp_send_response(mon, rsp);
    zobject_unref(rsp);
}

std::string request_id_json(ZObject *req)
{
    ZDict *dict = zobject_to(ZDict, req);
    ZObject *id = dict ? zdict_get(dict, "id") : nullptr;
    if (!id) {
        return "";
    }
    g_autoptr(GString) s = zobject_to_json(id);
    return s->str;
}

// ---- Arrival ------------------------------------------------------------------------------

// A request that found the queue full: a syntax error gets its own reply,
// a request is not run.  Both are released.
void zmp_refuse_in_band(MonitorZMP *mon, ZObject *req, Error *err)
{
    if (!err) {
        error_setg(&err, "ZMP request queue is full");
    }
    ZDict *rsp = zmp_error_response(err);
    ZDict *dict = req ? zobject_to(ZDict, req) : nullptr;
    ZObject *id = dict ? zdict_get(dict, "id") : nullptr;
    if (id) {
        zdict_put_obj(rsp, "id", zobject_ref(id));
    }
    zmp_send_response(mon, rsp);
    zobject_unref(rsp);
    zobject_unref(req);
}

void handle_zmp_command(void *opaque, ZObject *req, Error *err)
{
    MonitorZMP *mon = static_cast<MonitorZMP *>(opaque);

    if (zatomic_read(&mon->parser_reset_pending)) {
        // The peer has gone while this read was being taken apart.
        zobject_unref(req);
        error_free(err);
        return;
    }
    if (req && trace_event_get_state_handle_zmp_command()) {
        g_autoptr(GString) shown = zmp_request_for_trace(req);
        trace_handle_zmp_command(mon, shown->str);
    }
    ZDict *dict = req ? zobject_to(ZDict, req) : nullptr;
    if (dict && zmp_is_oob(dict)) {
        trace_monitor_zmp_cmd_out_of_band(request_id_json(req).c_str());
        monitor_zmp_dispatch(mon, req);
        zobject_unref(req);
        return;
    }

    {
        ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
        if (g_queue_get_length(mon->zmp_requests) < kQueueMax) {
            ZMPRequest *req_obj = g_new0(ZMPRequest, 1);
            req_obj->mon = mon;
            req_obj->req = req;
            req_obj->err = err;
            trace_monitor_zmp_in_band_enqueue(req_obj, mon, g_queue_get_length(mon->zmp_requests));
            g_queue_push_tail(mon->zmp_requests, req_obj);
            monitor_zmp_update_input_locked(mon);
            req = nullptr;
            err = nullptr;
        }
    }
    if (req || err) {
        // Input stops when the queue fills, but the read that filled it
        // may complete more: a number ended by a stray bracket is two
        // values, and a device may hand over more than one byte.  Those
        // are answered here and now instead of growing the queue.
        zmp_refuse_in_band(mon, req, err);
        return;
    }
    zmp_dispatcher_co_wake();
}

// A close can come while the reader is in the middle of a read: a reply
// sent from here or by the dispatcher finds the peer gone.  The reader is
// then reset here, in its own thread, and never under its own feet.
void monitor_zmp_reset_parser_if_closed(MonitorZMP *mon)
{
    if (zatomic_xchg(&mon->parser_reset_pending, false)) {
        json_message_parser_destroy(&mon->parser);
        json_message_parser_init(&mon->parser, handle_zmp_command, mon, nullptr);
    }
}

void monitor_zmp_read(void *opaque, const uint8_t *buf, int size)
{
    MonitorZMP *mon = static_cast<MonitorZMP *>(opaque);
    monitor_zmp_reset_parser_if_closed(mon);
    for (int i = 0; i < size && !zatomic_read(&mon->parser_reset_pending); i++) {
        json_message_parser_feed(&mon->parser, reinterpret_cast<const char *>(buf) + i, 1);
    }
}

// ---- Dispatcher ------------------------------------------------------------------------------

// Monitor_lock held; on success the request's monitor's queue lock is held.
ZMPRequest *monitor_zmp_requests_pop_any_with_lock(void)
{
    Monitor *mon;
    ZMPRequest *req_obj = nullptr;
    MonitorZMP *zmp = nullptr;

    ZTAILQ_FOREACH(mon, &mon_list, entry)
    {
        if (!monitor_is_zmp(mon)) {
            continue;
        }
        zmp = MONITOR_ZMP(mon);
        zuvo_mutex_lock(&zmp->zmp_queue_lock);
        // A monitor whose command still runs (in a released dispatcher)
        // keeps its requests in order: the next waits for that one.
        req_obj = zmp->in_band_running
                      ? nullptr
                      : static_cast<ZMPRequest *>(g_queue_pop_head(zmp->zmp_requests));
        if (req_obj) {
            break;
        }
        zuvo_mutex_unlock(&zmp->zmp_queue_lock);
    }
    if (req_obj) {
        // Round robin: the monitor just served waits behind the others.
        ZTAILQ_REMOVE(&mon_list, mon, entry);
        ZTAILQ_INSERT_TAIL(&mon_list, mon, entry);
    }
    return req_obj;
}

} // namespace

bool monitor_is_zmp(const Monitor *mon)
{
    return object_dynamic_cast(OBJECT(const_cast<Monitor *>(mon)), TYPE_MONITOR_ZMP) != nullptr;
}

void zmp_dispatcher_co_wake(void)
{
    if (!zatomic_xchg(&zmp_dispatcher_co_busy, true)) {
        Coroutine *co = zatomic_read(&zmp_dispatcher_co);
        if (co) {
            aio_co_wake(co);
        }
    }
}

void coroutine_fn monitor_zmp_release_dispatcher(void)
{
    Coroutine *self = zuvo_coroutine_self();
    if (!self || zatomic_read(&zmp_dispatcher_co) != self) {
        return;
    }
    // The successor starts busy, as this one is while running a command:
    // its first pass looks at every queue.
    Coroutine *co = zuvo_coroutine_create(monitor_zmp_dispatcher_co, nullptr);
    zmp_dispatcher_current_mon = nullptr;
    zatomic_set(&zmp_dispatcher_co_busy, true);
    zatomic_set(&zmp_dispatcher_co, co);
    aio_co_schedule(iohandler_get_aio_context(), co);
}

void coroutine_fn monitor_zmp_dispatcher_co(void *)
{
    for (;;) {
        bool was_busy = zatomic_xchg(&zmp_dispatcher_co_busy, false);
        assert(was_busy);

        ZMPRequest *req_obj;
        {
            zuvo_mutex_lock(&monitor_lock);
            if (zmp_dispatcher_co_shutdown) {
                zuvo_mutex_unlock(&monitor_lock);
                zatomic_set(&zmp_dispatcher_co, nullptr);
                return;
            }
            req_obj = monitor_zmp_requests_pop_any_with_lock();
            zuvo_mutex_unlock(&monitor_lock);
        }
        if (!req_obj) {
            zuvo_coroutine_yield();
            continue;
        }

        MonitorZMP *mon = req_obj->mon;
        trace_monitor_zmp_in_band_dequeue(req_obj, g_queue_get_length(mon->zmp_requests));
        zmp_dispatcher_current_mon = mon;
        mon->in_band_running = true;
        monitor_zmp_update_input_locked(mon);
        zuvo_mutex_unlock(&mon->zmp_queue_lock);

        if (zatomic_xchg(&zmp_dispatcher_co_busy, true) == true) {
            // A wake-up is already scheduled: take it here, not at a yield
            // inside a command.
            zuvo_coroutine_yield();
        }

        if (req_obj->req) {
            trace_monitor_zmp_cmd_in_band(request_id_json(req_obj->req).c_str());
            monitor_zmp_dispatch(mon, req_obj->req);
        } else {
            assert(req_obj->err);
            trace_monitor_zmp_err_in_band(error_get_pretty(req_obj->err));
            ZDict *rsp = zmp_error_response(req_obj->err);
            req_obj->err = nullptr;
            zmp_send_response(mon, rsp);
            zobject_unref(rsp);
        }
        {
            // The command may have changed the capabilities.
            ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
            mon->in_band_running = false;
            monitor_zmp_update_input_locked(mon);
        }
        zmp_request_free(req_obj);
        if (zatomic_read(&zmp_dispatcher_co) != zuvo_coroutine_self()) {
            // Released during the command: the successor dispatches, and
            // may now take this monitor's next request.
            zmp_dispatcher_co_wake();
            return;
        }
        zmp_dispatcher_current_mon = nullptr;
    }
}

namespace
{

// ---- Session ---------------------------------------------------------------------------------

ZDict *zmp_greeting(MonitorZMP *mon)
{
    ZList *cap_list = zlist_new();
    ZObject *ver = nullptr;
    ZDict *no_args = zdict_new();
    zmp_marshal_query_version(no_args, &ver, &error_abort);
    zobject_unref(no_args);
    for (int cap = 0; cap < ZMP_CAPABILITY__MAX; cap++) {
        if (mon->capab_offered[cap]) {
            zlist_append_str(cap_list, zapi_enum_lookup(&ZMPCapability_lookup, cap));
        }
    }
    return zdict_from_jsonf_nofail("{'ZMP': {'version': %p, 'capabilities': %p}}", ver, cap_list);
}

// Mon_lock held.
void monitor_zmp_caps_reset(MonitorZMP *mon)
{
    memset(mon->capab_offered, 0, sizeof(mon->capab_offered));
    memset(mon->capab, 0, sizeof(mon->capab));
    mon->capab_offered[ZMP_CAPABILITY_OOB] = monitor_requires_iothread(&mon->parent_obj);
    mon->commands = &zmp_cap_negotiation_commands;
}

void monitor_zmp_self_delete_bh(void *opaque)
{
    MonitorZMP *mon = static_cast<MonitorZMP *>(opaque);
    Object *obj = OBJECT(mon);
    g_autofree char *id =
        obj->parent ? g_strdup(object_get_canonical_path_component(obj)) : nullptr;
    g_autofree char *chardev_id = g_strdup(mon->parent_obj.chardev_id);

    if (!id) {
        object_unref(obj);
        return;
    }
    Error *err = nullptr;
    bool deleted = user_creatable_del(id, &err);
    // The front end goes with the last reference, freeing the device.
    object_unref(obj);
    if (!deleted) {
        error_report_err(err);
        return;
    }
    if (chardev_id) {
        Error *ignored = nullptr;
        zmp_chardev_remove(chardev_id, &ignored);
        error_free(ignored);
    }
}

void monitor_zmp_event(void *opaque, ZUVOChrEvent event)
{
    MonitorZMP *mon = static_cast<MonitorZMP *>(opaque);

    if (mon->delete_pending) {
        return;
    }
    switch (event) {
    case CHR_EVENT_OPENED: {
        {
            ZUVO_LOCK_GUARD(&mon->parent_obj.mon_lock);
            monitor_zmp_caps_reset(mon);
        }
        {
            // A new session reads one request at a time until it asks for
            // more; a request of the last one may still be running.
            ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
            monitor_zmp_update_input_locked(mon);
        }
        ZDict *data = zmp_greeting(mon);
        zmp_send_response(mon, data);
        zobject_unref(data);
        break;
    }
    case CHR_EVENT_CLOSED:
        monitor_zmp_cleanup_queue_and_resume(mon);
        // A new peer starts from scratch: partial input goes before the
        // next read.
        zatomic_set(&mon->parser_reset_pending, true);
        monitor_fdsets_cleanup();
        if (mon->close_action == MONITOR_ZMP_CLOSE_ACTION_DELETE) {
            mon->delete_pending = true;
            object_ref(OBJECT(mon));
            aio_bh_schedule_oneshot(zuvo_get_aio_context(), monitor_zmp_self_delete_bh, mon);
        }
        break;
    case CHR_EVENT_BREAK:
    case CHR_EVENT_MUX_IN:
    case CHR_EVENT_MUX_OUT:
    case CHR_EVENT_RESIZE:
        break;
    }
}

void monitor_zmp_emit_event(Monitor *mon, int, ZDict *zdict)
{
    MonitorZMP *zmp = MONITOR_ZMP(mon);
    {
        ZUVO_LOCK_GUARD(&mon->mon_lock);
        if (zmp->commands == &zmp_cap_negotiation_commands) {
            return;
        }
    }
    zmp_send_response(zmp, zdict);
}

void monitor_zmp_accept_input(Monitor *mon)
{
    ZUVO_LOCK_GUARD(&mon->mon_lock);
    zuvo_chr_fe_accept_input(&mon->chr);
}

bool monitor_zmp_requires_iothread(const Monitor *mon)
{
    Chardev *chr = mon->chr.chr;
    return chr && zuvo_chr_has_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
}

void monitor_zmp_install_handlers(MonitorZMP *mon, GMainContext *context)
{
    zuvo_chr_fe_set_handlers(&mon->parent_obj.chr, monitor_can_read, monitor_zmp_read,
                             monitor_zmp_event, nullptr, mon, context, true);
}

void monitor_zmp_setup_handlers_bh(void *opaque)
{
    MonitorZMP *mon = static_cast<MonitorZMP *>(opaque);
    monitor_zmp_install_handlers(mon, iothread_get_g_main_context(mon_iothread));
    monitor_list_append(&mon->parent_obj);
    zatomic_set(&mon->setup_pending, false);
}

void monitor_zmp_complete(UserCreatable *uc, Error **errp)
{
    MonitorZMP *mon = MONITOR_ZMP(uc);
    Monitor *base = &mon->parent_obj;
    Error *err = nullptr;

    monitor_complete(OBJECT(uc), &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    zuvo_chr_fe_set_echo(&base->chr, true);
    mon->commands = &zmp_cap_negotiation_commands;
    if (monitor_requires_iothread(base)) {
        // The device's watches move to the monitor I/O thread.
        remove_fd_in_watch(base->chr.chr);
        remove_listener_fd_in_watch(base->chr.chr);
        mon->setup_pending = true;
        aio_bh_schedule_oneshot(iothread_get_aio_context(mon_iothread),
                                monitor_zmp_setup_handlers_bh, mon);
        return;
    }
    monitor_zmp_install_handlers(mon, nullptr);
    monitor_list_append(base);
}

void monitor_zmp_nothing_bh(void *) {}

bool monitor_zmp_prepare_delete(UserCreatable *uc, Error **errp)
{
    MonitorZMP *mon = MONITOR_ZMP(uc);
    Monitor *base = &mon->parent_obj;

    if (mon == zmp_dispatcher_current_mon || zatomic_read(&mon->in_band_running)) {
        error_setg(errp, "Cannot delete the current ZMP monitor");
        return false;
    }
    if (zatomic_read(&mon->setup_pending)) {
        error_setg(errp, "monitor is still initializing");
        return false;
    }
    {
        ZUVO_LOCK_GUARD(&monitor_lock);
        Monitor *m;
        ZTAILQ_FOREACH(m, &mon_list, entry)
        {
            if (m == base) {
                ZTAILQ_REMOVE(&mon_list, base, entry);
                break;
            }
        }
    }
    {
        ZUVO_LOCK_GUARD(&base->mon_lock);
        monitor_cancel_out_watch(base);
    }
    zuvo_chr_fe_set_handlers(&base->chr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             false);
    {
        ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
        monitor_zmp_cleanup_req_queue_locked(mon);
    }
    {
        ZUVO_LOCK_GUARD(&base->mon_lock);
        zuvo_chr_fe_set_open(&base->chr, false);
        monitor_cancel_out_watch(base);
    }
    if (monitor_requires_iothread(base) && mon_iothread) {
        // No handler of this monitor may still be running there.
        aio_wait_bh_oneshot(iothread_get_aio_context(mon_iothread), monitor_zmp_nothing_bh,
                            nullptr);
    }
    {
        ZUVO_LOCK_GUARD(&mon->zmp_queue_lock);
        monitor_zmp_cleanup_req_queue_locked(mon);
    }
    monitor_fdsets_cleanup();
    return true;
}

bool monitor_zmp_get_pretty(Object *obj, Error **)
{
    return MONITOR_ZMP(obj)->pretty;
}

void monitor_zmp_set_pretty(Object *obj, bool value, Error **)
{
    MONITOR_ZMP(obj)->pretty = value;
}

int monitor_zmp_get_close_action(Object *obj, Error **)
{
    return MONITOR_ZMP(obj)->close_action;
}

void monitor_zmp_set_close_action(Object *obj, int value, Error **)
{
    MONITOR_ZMP(obj)->close_action = value;
}

void monitor_zmp_init(Object *obj)
{
    MonitorZMP *mon = MONITOR_ZMP(obj);
    zuvo_mutex_init(&mon->zmp_queue_lock);
    mon->zmp_requests = g_queue_new();
    json_message_parser_init(&mon->parser, handle_zmp_command, mon, nullptr);
}

void monitor_zmp_finalize(Object *obj)
{
    MonitorZMP *mon = MONITOR_ZMP(obj);
    json_message_parser_destroy(&mon->parser);
    monitor_zmp_cleanup_req_queue_locked(mon);
    g_queue_free(mon->zmp_requests);
    zuvo_mutex_destroy(&mon->zmp_queue_lock);
}

void monitor_zmp_class_init(ObjectClass *oc, const void *)
{
    MonitorClass *mc = MONITOR_CLASS(oc);
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);

    mc->emit_event = monitor_zmp_emit_event;
    mc->accept_input = monitor_zmp_accept_input;
    mc->requires_iothread = monitor_zmp_requires_iothread;
    ucc->complete = monitor_zmp_complete;
    ucc->prepare_delete = monitor_zmp_prepare_delete;
    object_class_property_add_bool(oc, "pretty", monitor_zmp_get_pretty, monitor_zmp_set_pretty);
    object_class_property_add_enum(oc, "close-action", "MonitorZMPCloseAction",
                                   &MonitorZMPCloseAction_type_info, monitor_zmp_get_close_action,
                                   monitor_zmp_set_close_action);
}

void register_types(void)
{
    static const TypeInfo monitor_zmp_info = {
        .name = TYPE_MONITOR_ZMP,
        .parent = TYPE_MONITOR,
        .instance_size = sizeof(MonitorZMP),
        .instance_init = monitor_zmp_init,
        .instance_finalize = monitor_zmp_finalize,
        .class_init = monitor_zmp_class_init,
    };
    type_register_static(&monitor_zmp_info);

    zmp_init_marshal(&zmp_commands);
    zmp_register_command(&zmp_commands, "device_add", zmp_device_add, 0, 0);
    zmp_register_command(&zmp_cap_negotiation_commands, "zmp_capabilities",
                         zmp_marshal_zmp_capabilities, ZCO_ALLOW_PRECONFIG, 0);
}

} // namespace

type_init(register_types);
