// The monitor base: the abstract "monitor" object on a character front end,
// its creation from "mon" options, the list of active monitors under
// monitor_lock, buffered output with CR LF line ends, counted suspension of
// input, the current monitor of each coroutine, the monitor I/O thread, the
// emission of management events with per-event rate limits, and cleanup.
#include "util/osdep.h"

#include "accel/dummy-cpus.h"
#include "backends/iothread.h"
#include "monitor-internal.h"
#include "monitor/event-seam.h"
#include "monitor/monitor-hmp-new.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"
#include "zapi/opts-visitor.h"
#include "zapi/zapi-events.h"
#include "zapi/zapi-visit-control.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"
#include "zom/object_interfaces.h"

#include "trace/trace-monitor.h"

#include <array>

// Statically initialised: bindings of the current monitor may be made from
// any thread at any time, also before start-up constructors have run.
constinit ZuvoMutex monitor_lock = {.lock = SRWLOCK_INIT, .initialized = true};
MonitorList mon_list = ZTAILQ_HEAD_INITIALIZER(mon_list);
IOThread *mon_iothread;

namespace
{

GHashTable *coroutine_mon; // Coroutine * -> Monitor *
GHashTable *monitor_zapi_event_state;
bool monitor_destroyed;
int compat_monitor_counter;
void (*event_watcher)(ZAPIEvent event, ZDict *zmp);

// ---- Event rate limits -----------------------------------------------------------------

constexpr int64_t kSecond = 1000000000;

// Events held to one per period, indexed by event number, with the "data"
// member that keys them.  A rate of 0 means unthrottled.
struct ThrottleConf {
    int64_t rate;
    const char *key;
};

constexpr auto throttle_conf = [] {
    std::array<ThrottleConf, ZAPI_EVENT__MAX> t{};
    t[ZAPI_EVENT_WATCHDOG] = {kSecond, nullptr};
    t[ZAPI_EVENT_BLOCK_IO_ERROR] = {kSecond, "zom-path"};
    t[ZAPI_EVENT_QUORUM_FAILURE] = {kSecond, nullptr};
    t[ZAPI_EVENT_QUORUM_REPORT_BAD] = {kSecond, "node-name"};
    t[ZAPI_EVENT_VSERPORT_CHANGE] = {kSecond, "id"};
    t[ZAPI_EVENT_BALLOON_CHANGE] = {kSecond, nullptr};
    t[ZAPI_EVENT_HV_BALLOON_STATUS_REPORT] = {kSecond, nullptr};
    t[ZAPI_EVENT_MEMORY_DEVICE_SIZE_CHANGE] = {kSecond, "zom-path"};
    t[ZAPI_EVENT_RTC_CHANGE] = {kSecond, nullptr};
    return t;
}();

const ThrottleConf *throttle_conf_for(ZAPIEvent event)
{
    assert(size_t(event) < throttle_conf.size());
    const ThrottleConf &row = throttle_conf[size_t(event)];
    return row.rate ? &row : nullptr;
}

struct ZAPIEventKey {
    const ThrottleConf *conf;
    ZDict *data;
};

} // namespace

struct ZAPIEventState {
    ZAPIEventKey key;
    ZUVOTimer *timer;
    ZAPIEvent event; // of the held-back event
    ZDict *zdict;
};

namespace
{

const char *throttle_key_member(const ZAPIEventKey *k)
{
    if (!k->conf->key || !k->data) {
        return nullptr;
    }
    return zdict_get_try_str(k->data, k->conf->key);
}

guint zapi_event_throttle_hash(const void *key)
{
    const ZAPIEventKey *k = static_cast<const ZAPIEventKey *>(key);
    guint hash = guint(k->conf - throttle_conf.data()) * 255;
    const char *member = throttle_key_member(k);
    if (member) {
        hash += g_str_hash(member);
    }
    return hash;
}

gboolean zapi_event_throttle_equal(const void *a, const void *b)
{
    const ZAPIEventKey *ka = static_cast<const ZAPIEventKey *>(a);
    const ZAPIEventKey *kb = static_cast<const ZAPIEventKey *>(b);
    if (ka->conf != kb->conf) {
        return FALSE;
    }
    if (!ka->conf->key) {
        return TRUE;
    }
    return g_strcmp0(throttle_key_member(ka), throttle_key_member(kb)) == 0;
}

ZUVOClockType monitor_get_event_clock(void)
{
    // The test accelerator drives the virtual clock by hand.
    return ztest_allowed ? ZUVO_CLOCK_VIRTUAL : ZUVO_CLOCK_REALTIME;
}

// Monitor_lock held.
void monitor_zapi_event_emit(ZAPIEvent event, ZDict *zdict)
{
    trace_monitor_protocol_event_emit(int(event), zdict);
    Monitor *mon;
    ZTAILQ_FOREACH(mon, &mon_list, entry)
    {
        MonitorClass *mc = MONITOR_GET_CLASS(mon);
        if (mc->emit_event) {
            mc->emit_event(mon, int(event), zdict);
        }
    }
}

void monitor_zapi_event_handler(void *opaque)
{
    ZAPIEventState *evstate = static_cast<ZAPIEventState *>(opaque);
    ZUVOClockType clock = monitor_get_event_clock();

    trace_monitor_protocol_event_handler(int(evstate->event), evstate->zdict);
    ZUVO_LOCK_GUARD(&monitor_lock);
    if (evstate->zdict) {
        int64_t now = zuvo_clock_get_ns(clock);
        monitor_zapi_event_emit(evstate->event, evstate->zdict);
        zobject_unref(evstate->zdict);
        evstate->zdict = nullptr;
        timer_mod_ns(evstate->timer, now + evstate->key.conf->rate);
        return;
    }
    g_hash_table_remove(monitor_zapi_event_state, &evstate->key);
    zobject_unref(evstate->key.data);
    timer_free(evstate->timer);
    g_free(evstate);
}

void monitor_zapi_event_queue_one(ZAPIEvent event, ZDict *zdict)
{
    const ThrottleConf *conf = throttle_conf_for(event);
    int64_t rate = conf ? conf->rate : 0;
    ZDict *data = zdict_get_zdict(zdict, "data");

    if (event == ZAPI_EVENT_BLOCK_IO_ERROR && data &&
        g_strcmp0(zdict_get_try_str(data, "action"), "stop") == 0) {
        // A stopped machine waits for the management program: tell it now.
        rate = 0;
    }
    trace_monitor_protocol_event_queue(int(event), zdict, (long long)rate);

    ZUVO_LOCK_GUARD(&monitor_lock);
    if (!rate) {
        monitor_zapi_event_emit(event, zdict);
        return;
    }
    ZAPIEventKey key = {.conf = conf, .data = data};
    auto *evstate =
        static_cast<ZAPIEventState *>(g_hash_table_lookup(monitor_zapi_event_state, &key));
    if (!evstate) {
        ZUVOClockType clock = monitor_get_event_clock();
        monitor_zapi_event_emit(event, zdict);
        int64_t now = zuvo_clock_get_ns(clock);
        evstate = g_new0(ZAPIEventState, 1);
        evstate->key.conf = conf;
        evstate->key.data = data;
        zobject_ref(data);
        evstate->zdict = nullptr;
        evstate->timer = timer_new_ns(clock, monitor_zapi_event_handler, evstate);
        g_hash_table_add(monitor_zapi_event_state, evstate);
        timer_mod_ns(evstate->timer, now + rate);
        return;
    }
    assert(timer_pending(evstate->timer));
    // Only the newest event of a burst goes out at the end of the period.
    zobject_unref(evstate->zdict);
    evstate->zdict = zdict;
    evstate->event = event;
    zobject_ref(zdict);
}

struct MonitorZapiEvent {
    ZAPIEvent event;
    ZDict *zdict;
};

// Events emitted while this thread delivers one wait their turn.
thread_local GQueue *event_queue;
thread_local bool event_busy;

} // namespace

void zapi_event_set_watcher(void (*watcher)(ZAPIEvent event, ZDict *zmp))
{
    event_watcher = watcher;
}

void zapi_event_emit(ZAPIEvent event, ZDict *zdict)
{
    if (event_watcher) {
        event_watcher(event, zdict);
    }
    if (!event_queue) {
        event_queue = g_queue_new();
    }
    auto *entry = g_new0(MonitorZapiEvent, 1);
    entry->event = event;
    entry->zdict = zdict;
    zobject_ref(zdict);
    g_queue_push_tail(event_queue, entry);
    if (event_busy) {
        return;
    }
    event_busy = true;
    while (auto *e = static_cast<MonitorZapiEvent *>(g_queue_pop_head(event_queue))) {
        assert(int(e->event) < ZAPI_EVENT__MAX);
        monitor_zapi_event_queue_one(e->event, e->zdict);
        zobject_unref(e->zdict);
        g_free(e);
    }
    event_busy = false;
}

// ---- Current monitor ---------------------------------------------------------------

namespace
{

// Bindings may come before start-up constructors have run.  Monitor_lock held.
GHashTable *coroutine_mon_table(void)
{
    if (!coroutine_mon) {
        coroutine_mon = g_hash_table_new(nullptr, nullptr);
    }
    return coroutine_mon;
}

} // namespace

Monitor *monitor_set_cur(Coroutine *co, Monitor *mon)
{
    Coroutine *self = zuvo_coroutine_self();
    ZUVO_LOCK_GUARD(&monitor_lock);
    GHashTable *coroutine_mon = coroutine_mon_table();
    Monitor *old = static_cast<Monitor *>(g_hash_table_lookup(coroutine_mon, self));
    if (mon) {
        g_hash_table_replace(coroutine_mon, co, mon);
    } else {
        g_hash_table_remove(coroutine_mon, co);
    }
    return old;
}

Monitor *monitor_cur(void)
{
    Coroutine *self = zuvo_coroutine_self();
    ZUVO_LOCK_GUARD(&monitor_lock);
    GHashTable *coroutine_mon = coroutine_mon_table();
    return static_cast<Monitor *>(g_hash_table_lookup(coroutine_mon, self));
}

// ---- Output --------------------------------------------------------------------------

namespace
{

gboolean monitor_unblocked(void *, GIOCondition, void *opaque)
{
    Monitor *mon = static_cast<Monitor *>(opaque);
    ZUVO_LOCK_GUARD(&mon->mon_lock);
    mon->out_watch = 0;
    monitor_flush_locked(mon);
    return FALSE;
}

} // namespace

void monitor_flush_locked(Monitor *mon)
{
    if (!mon->chr.fe_is_open || mon->mux_out || mon->outbuf->len == 0) {
        return;
    }
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(mon->outbuf->str);
    size_t len = mon->outbuf->len;
    // The guest never sees this output: under record/replay it is not logged.
    int rc = zuvo_chr_fe_write_unlogged(&mon->chr, buf, int(MIN(len, size_t(INT_MAX))));
    if ((rc >= 0 && size_t(rc) == len) || (rc < 0 && errno != EAGAIN)) {
        // All gone, or the line is dead and the output with it.
        g_string_truncate(mon->outbuf, 0);
        return;
    }
    if (rc > 0) {
        g_string_erase(mon->outbuf, 0, rc);
    }
    if (mon->out_watch == 0) {
        mon->out_watch = zuvo_chr_fe_add_watch(&mon->chr, GIOCondition(G_IO_OUT | G_IO_HUP),
                                               monitor_unblocked, mon);
    }
}

void monitor_flush(Monitor *mon)
{
    ZUVO_LOCK_GUARD(&mon->mon_lock);
    monitor_flush_locked(mon);
}

int monitor_puts_locked(Monitor *mon, const char *str)
{
    int i;
    for (i = 0; str[i]; i++) {
        char c = str[i];
        if (c == '\n') {
            g_string_append_c(mon->outbuf, '\r');
        }
        g_string_append_c(mon->outbuf, c);
        if (c == '\n') {
            monitor_flush_locked(mon);
        }
    }
    return i;
}

int monitor_puts(Monitor *mon, const char *str)
{
    ZUVO_LOCK_GUARD(&mon->mon_lock);
    return monitor_puts_locked(mon, str);
}

void monitor_cancel_out_watch(Monitor *mon)
{
    if (!mon->out_watch) {
        return;
    }
    GSource *src = nullptr;
    if (monitor_requires_iothread(mon) && mon_iothread) {
        src = g_main_context_find_source_by_id(iothread_get_g_main_context(mon_iothread),
                                               mon->out_watch);
    }
    if (!src) {
        src = g_main_context_find_source_by_id(nullptr, mon->out_watch);
    }
    if (src) {
        g_source_destroy(src);
    }
    mon->out_watch = 0;
}

// ---- Input control -----------------------------------------------------------------------

bool monitor_requires_iothread(const Monitor *mon)
{
    MonitorClass *mc = MONITOR_GET_CLASS(const_cast<Monitor *>(mon));
    return mc->requires_iothread ? mc->requires_iothread(mon) : false;
}

AioContext *monitor_get_aio_context(Monitor *mon)
{
    if (monitor_requires_iothread(mon) && mon_iothread) {
        return iothread_get_aio_context(mon_iothread);
    }
    return zuvo_get_aio_context();
}

void monitor_suspend(Monitor *mon)
{
    zatomic_inc(&mon->suspend_cnt);
    if (monitor_requires_iothread(mon) && mon_iothread) {
        // The reader polls readiness in its own thread: let it see this.
        aio_notify(iothread_get_aio_context(mon_iothread));
    }
    trace_monitor_suspend(mon, 1);
}

void monitor_resume(Monitor *mon)
{
    if (zatomic_dec_fetch(&mon->suspend_cnt) == 0 && mon->accept_input_bh) {
        zuvo_bh_schedule(mon->accept_input_bh);
    }
    trace_monitor_suspend(mon, -1);
}

int monitor_can_read(void *opaque)
{
    Monitor *mon = static_cast<Monitor *>(opaque);
    return zatomic_read(&mon->suspend_cnt) == 0;
}

namespace
{

void monitor_accept_input(void *opaque)
{
    Monitor *mon = static_cast<Monitor *>(opaque);
    MONITOR_GET_CLASS(mon)->accept_input(mon);
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------

char *monitor_compat_id(void)
{
    return g_strdup_printf("compat_monitor%d", compat_monitor_counter++);
}

void monitor_list_append(Monitor *mon)
{
    ZUVO_LOCK_GUARD(&monitor_lock);
    if (monitor_destroyed) {
        // Too late: nobody would ever serve it.
        object_unparent(OBJECT(mon));
        return;
    }
    ZTAILQ_INSERT_HEAD(&mon_list, mon, entry);
}

void monitor_complete(Object *obj, Error **errp)
{
    Monitor *mon = MONITOR(obj);

    if (mon->chardev_id) {
        Chardev *chr = zuvo_chr_find(mon->chardev_id);
        if (!chr) {
            error_setg(errp, "chardev \"%s\" not found", mon->chardev_id);
            return;
        }
        if (!zuvo_chr_fe_init(&mon->chr, chr, errp)) {
            return;
        }
    }
    if (monitor_requires_iothread(mon) && !mon_iothread) {
        mon_iothread = iothread_create("mon_iothread", &error_abort);
    }
    mon->accept_input_bh = aio_bh_new_full(monitor_get_aio_context(mon), monitor_accept_input, mon,
                                           "monitor_accept_input", nullptr);
}

bool monitor_new_zmp(const char *id, const char *chardev, bool pretty, Error **errp)
{
    g_autofree char *compat_id = id ? nullptr : monitor_compat_id();
    Object *obj =
        object_new_with_props(TYPE_MONITOR_ZMP, object_get_objects_root(), id ? id : compat_id,
                              errp, "chardev", chardev, "pretty", pretty ? "yes" : "no", nullptr);
    return obj != nullptr;
}

int monitor_new(MonitorOptions *opts, bool allow_hmp, Error **errp)
{
    MonitorMode mode =
        opts->has_mode ? opts->mode : (allow_hmp ? MONITOR_MODE_READLINE : MONITOR_MODE_CONTROL);
    bool pretty = opts->has_pretty && opts->pretty;

    if (mode == MONITOR_MODE_CONTROL) {
        return monitor_new_zmp(opts->id, opts->chardev, pretty, errp) ? 0 : -1;
    }
    if (!allow_hmp) {
        error_setg(errp, "Only ZMP is supported");
        return -1;
    }
    if (pretty) {
        error_setg(errp, "'pretty' is not compatible with HMP monitors");
        return -1;
    }
    return monitor_new_hmp(opts->id, opts->chardev, true, errp) ? 0 : -1;
}

int monitor_new_opts(ZuvoOpts *opts, Error **errp)
{
    MonitorOptions *options = nullptr;
    Visitor *v = opts_visitor_new(opts);
    bool ok = visit_type_MonitorOptions(v, nullptr, &options, errp);
    visit_free(v);
    if (!ok) {
        return -1;
    }
    int ret = monitor_new(options, true, errp);
    zapi_free_MonitorOptions(options);
    return ret;
}

// ---- Life cycle -----------------------------------------------------------------------------

void monitor_init_globals(void)
{
    // One dispatcher for all JSON monitors, in the main loop's I/O handler
    // context.
    zmp_dispatcher_co_busy = true;
    zmp_dispatcher_co = zuvo_coroutine_create(monitor_zmp_dispatcher_co, nullptr);
    aio_co_schedule(iohandler_get_aio_context(), zmp_dispatcher_co);
}

void monitor_cleanup(void)
{
    {
        ZUVO_LOCK_GUARD(&monitor_lock);
        zmp_dispatcher_co_shutdown = true;
    }
    zmp_dispatcher_co_wake();
    AIO_WAIT_WHILE(nullptr, (aio_poll(iohandler_get_aio_context(), false),
                             zatomic_read(&zmp_dispatcher_co) != nullptr));
    if (mon_iothread) {
        iothread_stop(mon_iothread);
    }
    zuvo_mutex_lock(&monitor_lock);
    monitor_destroyed = true;
    while (!ZTAILQ_EMPTY(&mon_list)) {
        Monitor *mon = ZTAILQ_FIRST(&mon_list);
        ZTAILQ_REMOVE(&mon_list, mon, entry);
        zuvo_mutex_unlock(&monitor_lock);
        monitor_flush(mon);
        zuvo_mutex_lock(&monitor_lock);
        object_unparent(OBJECT(mon));
    }
    zuvo_mutex_unlock(&monitor_lock);
    if (mon_iothread) {
        iothread_destroy(mon_iothread);
        mon_iothread = nullptr;
    }
}

// ---- The base class ------------------------------------------------------------------------

namespace
{

char *monitor_get_chardev(Object *obj, Error **)
{
    return g_strdup(MONITOR(obj)->chardev_id);
}

void monitor_set_chardev(Object *obj, const char *value, Error **)
{
    Monitor *mon = MONITOR(obj);
    g_free(mon->chardev_id);
    mon->chardev_id = g_strdup(value);
}

void monitor_user_complete(UserCreatable *uc, Error **errp)
{
    monitor_complete(OBJECT(uc), errp);
}

void monitor_init(Object *obj)
{
    Monitor *mon = MONITOR(obj);
    zuvo_mutex_init(&mon->mon_lock);
    mon->outbuf = g_string_new(nullptr);
}

void monitor_finalize(Object *obj)
{
    Monitor *mon = MONITOR(obj);
    if (mon->accept_input_bh) {
        zuvo_bh_delete(mon->accept_input_bh);
    }
    g_free(mon->chardev_id);
    zuvo_chr_fe_deinit(&mon->chr, false);
    // Nobody can take them any more: they would only leak.
    monitor_close_named_fds(mon);
    g_string_free(mon->outbuf, TRUE);
    zuvo_mutex_destroy(&mon->mon_lock);
}

void monitor_class_init(ObjectClass *oc, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = monitor_user_complete;
    object_class_property_add_str(oc, "chardev", monitor_get_chardev, monitor_set_chardev);
}

void monitor_init_static(void)
{
    ZUVO_LOCK_GUARD(&monitor_lock);
    coroutine_mon_table();
    monitor_zapi_event_state =
        g_hash_table_new(zapi_event_throttle_hash, zapi_event_throttle_equal);
}

void register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo monitor_info = {
        .name = TYPE_MONITOR,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(Monitor),
        .instance_init = monitor_init,
        .instance_finalize = monitor_finalize,
        .abstract = true,
        .class_size = sizeof(MonitorClass),
        .class_init = monitor_class_init,
        .interfaces = interfaces,
    };
    monitor_init_static();
    type_register_static(&monitor_info);
}

} // namespace

type_init(register_types);
