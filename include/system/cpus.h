// vCPU control: the accelerator's operations, kicks, pause and resume, the
// vCPU thread's wait point and the hand-over of the BZL between the main
// loop and the vCPU threads.
#pragma once

#include "util/osdep.h"
#include "system/accel-ops.h"
#include "util/notify.h"

typedef struct ZuvoCond ZuvoCond;

void cpus_register_accel(const AccelOpsClass *ops);
const AccelOpsClass *cpus_get_accel(void);
// Forgets the registered operations (tests only: a process registers its
// accelerator once).
void cpus_unregister_accel_for_test(void);

void cpu_synchronize_state(CPUState *cpu);
void cpu_synchronize_post_reset(CPUState *cpu);
void cpu_synchronize_post_init(CPUState *cpu);
void cpu_synchronize_pre_loadvm(CPUState *cpu);
void cpu_synchronize_all_states(void);
void cpu_synchronize_all_post_reset(void);
void cpu_synchronize_all_post_init(void);
void cpu_synchronize_all_pre_loadvm(void);
void cpu_exec_reset_hold(CPUState *cpu);
bool cpus_are_resettable(void);

int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
int64_t cpus_get_elapsed_ticks(void);

void cpu_set_interrupt(CPUState *cpu, int mask);
void cpu_interrupt(CPUState *cpu, int mask);
void generic_handle_interrupt(CPUState *cpu, int mask);
void zuvo_cpu_kick(CPUState *cpu);

// Notified, with the BZL held and the vCPU as data, each time a vCPU finds
// nothing to run and starts waiting.  A device that looks at guest memory
// only on a timer can look again then: the guest has finished what it was
// doing, for instance queueing work from an interrupt handler.
void cpu_idle_notifier_add(Notifier *n);
void cpu_idle_notifier_remove(Notifier *n);
void cpus_kick_thread(CPUState *cpu);
void zuvo_cpu_kick_self(void);
bool zuvo_cpu_is_self(CPUState *cpu);
bool zuvo_in_vcpu_thread(void);
// Forces the vCPU out of guest code: sets exit_request and kicks it.
void cpu_exit(CPUState *cpu);
bool cpu_has_work(CPUState *cpu);

bool cpu_is_stopped(CPUState *cpu);
bool cpu_work_list_empty(CPUState *cpu);
bool cpu_can_run(CPUState *cpu);
bool cpu_thread_is_idle(CPUState *cpu);
bool all_cpu_threads_idle(void);

void zuvo_init_cpu_loop(void);
void zuvo_init_vcpu(CPUState *cpu);
void cpu_thread_signal_created(CPUState *cpu);
void cpu_thread_signal_destroyed(CPUState *cpu);
void zuvo_process_cpu_events(CPUState *cpu);
// The idle-wait poll window after a wait of WAITED ns polled for WINDOW ns.
int64_t cpu_halt_poll_next(int64_t window, int64_t waited);
void zuvo_process_cpu_events_common(CPUState *cpu);
void cpu_remove_sync(CPUState *cpu);

void pause_all_vcpus(void);
void resume_all_vcpus(void);
void cpu_resume(CPUState *cpu);
void cpu_stop_current(void);
void cpu_handle_guest_debug(CPUState *cpu);
ZUVO_NORETURN void hw_error(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);

// The threads per core of new vCPUs (the machine's topology sets it).
void cpus_set_threads_per_core(int threads);
