// Instruction counting ("-icount"): the virtual clock derived from the
// number of guest instructions executed, 2^shift ns each, with a fixed or
// an adaptive shift, the idle warp, and what the round-robin vCPU thread
// and the execution loop need of it.
#pragma once

#include "util/osdep.h"

typedef enum ICountMode {
    ICOUNT_DISABLED = 0,
    ICOUNT_PRECISE = 1,
    ICOUNT_ADAPTATIVE = 2,
} ICountMode;

// The largest shift: one instruction lasts at most 1024 ns.
#define ICOUNT_MAX_SHIFT 10

// Non-zero in instruction-counting mode (an ICountMode).
extern int use_icount;
// Let real time pass while every vCPU is idle ("sleep", default on).
extern bool icount_sleep;
// Keep the virtual clock close to real time by sleeping ("align").
extern bool icount_align_option;

typedef struct ZuvoOpts ZuvoOpts;
typedef struct Error Error;
typedef struct CPUState CPUState;

// Applies the "-icount" options; false with ERRP set, counting left off.
[[nodiscard]] bool icount_configure(ZuvoOpts *opts, Error **errp);

// Raw count of executed instructions, including what the calling thread's
// running vCPU has executed so far.
int64_t icount_get_raw(void);
// The instruction-driven virtual clock, ns.
int64_t icount_get(void);
int64_t icount_to_ns(int64_t icount);
// Instructions needed to cover NS, rounded up.
int64_t icount_round(int64_t ns);
// Folds what CPU executed since its budget was loaded into the count.
void icount_update(CPUState *cpu);

// Kicks the current vCPU and notifies the virtual clock's timer lists.
void icount_notify_exit(void);
// Lets idle guests reach their virtual timers.
void icount_start_warp_timer(void);
// Accounts the real time an idle guest waited to the virtual clock.
void icount_account_warp_timer(void);

// The round-robin thread's budgets.
void icount_handle_deadline(void);
int64_t icount_percpu_budget(int cpu_count);
void icount_prepare_for_run(CPUState *cpu, int64_t cpu_budget);
void icount_process_data(CPUState *cpu);
void icount_handle_interrupt(CPUState *cpu, int mask);

// The "align" option's bookkeeping for one cpu_exec call.
typedef struct SyncClocks {
    int64_t diff_clk = 0;
    int64_t last_cpu_icount = 0;
    int64_t realtime_clock = 0;
} SyncClocks;

// Smallest and largest virtual-minus-real difference seen at entry.
extern int64_t max_delay;
extern int64_t max_advance;

// At cpu_exec entry: measures the lead and prints the late warning.
void init_delay_params(SyncClocks *sc, CPUState *cpu);
// After a block: adds the guest time just run and sleeps off a lead above
// 3 ms.
void align_clocks(SyncClocks *sc, CPUState *cpu);
// The late warning's decision, with the time source given (tests).
void print_delay(const SyncClocks *sc);
// Replaces the sleep of align_clocks (tests); null restores g_usleep.
void icount_set_align_sleep(void (*sleep_us)(uint64_t us));
// Forgets the warning's print state and the one-time warnings (tests).
void icount_reset_for_test(void);
