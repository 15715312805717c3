// Run control: the run state and its transitions, the change-state
// handlers, starting and stopping the machine, the requests that any BZL
// holder posts for the main loop, the configured actions and the reset of
// the whole machine.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "zapi/zapi-types-run-state.h"

typedef struct Error Error;
typedef struct Notifier Notifier;

typedef void VMChangeStateHandler(void *opaque, bool running, RunState state);
typedef int VMChangeStateHandlerWithRet(void *opaque, bool running, RunState state);

typedef struct VMChangeStateEntry {
    VMChangeStateHandler *cb = nullptr;
    VMChangeStateHandler *prepare_cb = nullptr;
    VMChangeStateHandlerWithRet *cb_ret = nullptr;
    void *opaque = nullptr;
    ZTAILQ_ENTRY(VMChangeStateEntry) entries = {};
    int priority = 0;
} VMChangeStateEntry;

typedef enum WakeupReason {
    ZUVO_WAKEUP_REASON_NONE = 0,
    ZUVO_WAKEUP_REASON_RTC = 1,
    ZUVO_WAKEUP_REASON_PMTIMER = 2,
    ZUVO_WAKEUP_REASON_OTHER = 3,
} WakeupReason;

// The run state.
void runstate_init(void);
void runstate_set(RunState new_state);
RunState runstate_get(void);
bool runstate_check(RunState state);
bool runstate_is_running(void);
bool runstate_is_live(RunState state);
bool runstate_needs_reset(void);
// Allows shutdown -> running while a replay plays back.
void runstate_replay_enable(void);
void vm_set_suspended(bool suspended);
bool vm_get_suspended(void);

// Change-state handlers: run in ascending priority when the machine
// starts, in descending priority when it stops; equal priorities run in
// registration order when starting.
VMChangeStateEntry *zuvo_add_vm_change_state_handler_prio_full(VMChangeStateHandler *cb,
                                                               VMChangeStateHandler *prepare_cb,
                                                               VMChangeStateHandlerWithRet *cb_ret,
                                                               void *opaque, int priority);
VMChangeStateEntry *zuvo_add_vm_change_state_handler_prio(VMChangeStateHandler *cb, void *opaque,
                                                          int priority);
VMChangeStateEntry *zuvo_add_vm_change_state_handler(VMChangeStateHandler *cb, void *opaque);
void zuvo_del_vm_change_state_handler(VMChangeStateEntry *e);
int vm_state_notify(bool running, RunState state);

// Starting and stopping (BZL held).
void vm_start(void);
int vm_prepare_start(bool step_pending);
void vm_resume(RunState state);
int vm_stop(RunState state);
int vm_shutdown(void);
int vm_stop_force_state(RunState state);

// Stop requests; the lock may be taken with or without the BZL.
void zuvo_system_vmstop_request_prepare(void);
void zuvo_system_vmstop_request(RunState state);
bool zuvo_vmstop_requested(RunState *r);

// Requests for the main loop; each returns at once.
void zuvo_system_reset_request(ShutdownCause reason);
void zuvo_system_shutdown_request(ShutdownCause reason);
void zuvo_system_shutdown_request_with_code(ShutdownCause reason, int exit_code);
// A shutdown that the shutdown action "pause" does not hold: the main loop
// ends through its ordinary cleanup.
void zuvo_system_forced_shutdown_request(ShutdownCause reason);
void zuvo_system_powerdown_request(void);
void zuvo_system_suspend_request(void);
void zuvo_system_wakeup_request(WakeupReason reason, Error **errp);
void zuvo_system_debug_request(void);
void zuvo_system_killed(int signal, pid_t pid);
void zuvo_system_wakeup_enable(WakeupReason reason, bool enabled);
void zuvo_register_wakeup_support(void);
bool zuvo_wakeup_suspend_enabled(void);
void zuvo_register_powerdown_notifier(Notifier *notifier);
void zuvo_register_suspend_notifier(Notifier *notifier);
void zuvo_register_wakeup_notifier(Notifier *notifier);
void zuvo_register_shutdown_notifier(Notifier *notifier);
ShutdownCause zuvo_shutdown_requested_get(void);
ShutdownCause zuvo_reset_requested_get(void);
bool zuvo_force_shutdown_requested(void);

// Machine-level operations.
void zuvo_system_reset(ShutdownCause reason);
void zuvo_system_guest_panicked(GuestPanicInformation *info);
void zuvo_system_guest_crashloaded(GuestPanicInformation *info);
void zuvo_system_guest_pvshutdown(void);

// The configured actions.
extern RebootAction reboot_action;
extern ShutdownAction shutdown_action;
extern PanicAction panic_action;
// What an expiring guest watchdog does; its devices read it.
extern WatchdogAction watchdog_action;
WatchdogAction get_watchdog_action(void);
// Carries out the stored action; called by a watchdog device that expires.
void watchdog_perform_action(void);

// The main loop and the life of the process around it.
// Runtime services started by start-up before the command line is read.
void zuvo_init_subsystems(void);
// Runs until a shutdown ends the process; returns the exit status.  Called
// with the replay mutex and the BZL held, returns with both.
int zuvo_main_loop(void);
// One pass of the main loop's request check: true when the loop must end,
// with the exit status in *status.
bool main_loop_should_exit(int *status);
void zuvo_cleanup(int status);
void zuvo_add_exit_notifier(Notifier *notify);
void zuvo_remove_exit_notifier(Notifier *notify);
void zuvo_run_exit_notifiers(void);
// Sees each cleanup step's name just before the step runs (tests).
void zuvo_cleanup_set_observer(void (*observer)(const char *step));
