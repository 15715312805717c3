// The main loop: the main event-loop context and the I/O-handler context
// attached to GLib's default main context, Windows wait objects, polling
// callbacks and poll notifiers.  It gives up the BZL while it sleeps.
#pragma once

#include "util/osdep.h"
#include "util/aio.h"
#include "util/notify.h"
#include "compat/win32/win32.h"

typedef struct Error Error;

int zuvo_init_main_loop(Error **errp);
void main_loop_wait(int nonblocking);

AioContext *zuvo_get_aio_context(void);
// The main loop's context: set once, before any other thread runs, by
// zuvo_init_main_loop (null until then).  Read it through
// zuvo_get_aio_context, or inline where a hot path asks.
extern AioContext *zuvo_aio_context;
AioContext *iohandler_get_aio_context(void);
GSource *iohandler_get_g_source(void);

void zuvo_notify_event(void);
// True on the thread whose wait in the main loop returned last, until the
// loop reads its timers' deadline again: a main-loop timer armed there needs
// no wake.
bool main_loop_reads_deadline_next(void);

ZUVOBH *zuvo_bh_new_full(ZEMUBHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard);
#define zuvo_bh_new(cb, opaque) zuvo_bh_new_full((cb), (opaque), (stringify(cb)), nullptr)
#define zuvo_bh_new_guarded(cb, opaque, guard)                                             \
    zuvo_bh_new_full((cb), (opaque), (stringify(cb)), guard)

// Handlers on the I/O-handler context.
void zuvo_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);
void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler);

// Poll notifiers: called before the wait (they add records and may lower the
// time-out) and after it (they read the results).
enum {
    MAIN_LOOP_POLL_FILL = 0,
    MAIN_LOOP_POLL_ERR = 1,
    MAIN_LOOP_POLL_OK = 2,
};

typedef struct MainLoopPoll {
    int state = MAIN_LOOP_POLL_FILL;
    uint32_t timeout = 0; // milliseconds; 0xFFFFFFFF = no limit
    GArray *pollfds = nullptr;
} MainLoopPoll;

void main_loop_poll_add_notifier(Notifier *notify);
void main_loop_poll_remove_notifier(Notifier *notify);

// Polling callbacks: any non-zero result skips the wait of that iteration.
typedef int PollingFunc(void *opaque);
int zuvo_add_polling_cb(PollingFunc *func, void *opaque);
void zuvo_del_polling_cb(PollingFunc *func, void *opaque);

// Wait objects: Windows handles whose callback runs while they are signalled.
typedef void WaitObjectFunc(void *opaque);
int zuvo_add_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);
void zuvo_del_wait_object(HANDLE handle, WaitObjectFunc *func, void *opaque);

void os_setup_early_signal_handling(void);
void os_set_line_buffering(void);
