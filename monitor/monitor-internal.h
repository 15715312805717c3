// What the monitor kinds share inside the monitor area: the base object and
// its class, the JSON monitor's instance, the process-wide list and its lock.
#pragma once

#include "chardev/char-fe.h"
#include "monitor/monitor.h"
#include "util/aio.h"
#include "util/queue.h"
#include "util/lockable.h"
#include "util/thread.h"
#include "zapi/zapi-types-control.h"
#include "zapi/zmp-dispatch.h"
#include "zobject/json-streamer.h"
#include "zom/object.h"

#define TYPE_MONITOR "monitor"
#define TYPE_MONITOR_ZMP "monitor-zmp"

typedef struct MonitorClass MonitorClass;
typedef struct MonitorZMP MonitorZMP;
typedef struct ZAPIEventState ZAPIEventState;

struct Monitor {
    Object parent;
    char *chardev_id = nullptr;
    CharFrontend chr = {};
    int suspend_cnt = 0;
    ZUVOBH *accept_input_bh = nullptr;
    ZTAILQ_ENTRY(Monitor) entry = {};
    ZuvoMutex mon_lock = {};
    struct mon_fd_t *fds = nullptr; // named descriptors, newest first
    GString *outbuf = nullptr;
    guint out_watch = 0;
    int mux_out = 0;
};

struct MonitorClass {
    ObjectClass parent_class;
    void (*emit_event)(Monitor *mon, int event, ZDict *zdict) = nullptr;
    void (*accept_input)(Monitor *mon) = nullptr;
    bool (*requires_iothread)(const Monitor *mon) = nullptr;
};

DECLARE_OBJ_CHECKERS(Monitor, MonitorClass, MONITOR, TYPE_MONITOR)

typedef struct ZMPRequest ZMPRequest;

struct MonitorZMP {
    Monitor parent_obj;
    JSONMessageParser parser;
    bool pretty = false;
    int close_action = 0;
    bool setup_pending = false;
    bool delete_pending = false;
    const ZmpCommandList *commands = nullptr;
    bool capab_offered[ZMP_CAPABILITY__MAX] = {};
    bool capab[ZMP_CAPABILITY__MAX] = {};
    ZuvoMutex zmp_queue_lock = {};
    GQueue *zmp_requests = nullptr;
    // Under zmp_queue_lock: an in-band request of this monitor is being
    // executed, and the queue holds one suspension of the monitor's input.
    bool in_band_running = false;
    bool input_held = false;
    // Set by a close: the reader's thread drops the rest of the read and
    // starts the reader afresh before it reads again.
    bool parser_reset_pending = false;
};

DECLARE_INSTANCE_CHECKER(MonitorZMP, MONITOR_ZMP, TYPE_MONITOR_ZMP)

typedef struct ReadLineState ReadLineState;

struct MonitorHMP {
    Monitor parent_obj;
    bool use_readline = false;
    ReadLineState *rs = nullptr;
    char *mon_cpu_path = nullptr;
    int reset_seen = 0;
    // A line run for a management client's coroutine command: a command
    // that goes on after the line (keeping the monitor suspended) wakes
    // LINE_CO when it ends, if LINE_WAITING.
    Coroutine *line_co = nullptr;
    bool line_waiting = false;
};

DECLARE_INSTANCE_CHECKER(MonitorHMP, MONITOR_HMP, "monitor-hmp")

typedef ZTAILQ_HEAD(MonitorList, Monitor) MonitorList;

extern ZuvoMutex monitor_lock;
extern MonitorList mon_list;
extern ZmpCommandList zmp_commands, zmp_cap_negotiation_commands;
extern Coroutine *zmp_dispatcher_co;
extern bool zmp_dispatcher_co_shutdown;
extern bool zmp_dispatcher_co_busy;
extern struct IOThread *mon_iothread;

// The context the monitor's front-end handlers run in.
AioContext *monitor_get_aio_context(Monitor *mon);
bool monitor_requires_iothread(const Monitor *mon);
void monitor_complete(Object *obj, Error **errp);
void monitor_list_append(Monitor *mon);
void monitor_cancel_out_watch(Monitor *mon);
int monitor_puts_locked(Monitor *mon, const char *str);
int monitor_can_read(void *opaque);

// Named descriptors (mon_lock taken inside) and descriptor sets.
void monitor_add_fd(Monitor *mon, int fd, const char *fdname, Error **errp);
void monitor_close_named_fds(Monitor *mon);
void monitor_fdsets_cleanup(void);

void monitor_zmp_dispatcher_co(void *opaque);
void zmp_dispatcher_co_wake(void);
bool monitor_is_zmp(const Monitor *mon);
