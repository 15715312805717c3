// The guest clocks kept by run control: the virtual CPU clock (host time
// counted only while the machine runs), the CPU tick counter (the host
// time-stamp counter with the stopped intervals removed), and the notify
// function of the main loop's timer lists.
#pragma once

#include "util/osdep.h"
#include "util/seqlock.h"
#include "util/thread.h"
#include "util/timer.h"

typedef struct TimersState {
    int64_t cpu_ticks_prev = 0;
    int64_t cpu_ticks_offset = 0;
    ZuvoSeqLock vm_clock_seqlock = {};
    ZuvoSpin vm_clock_lock = {};
    int16_t cpu_ticks_enabled = 0;
    int16_t icount_time_shift = 0;
    int64_t last_delta = 0;
    int64_t zuvo_icount_bias = 0;
    int64_t vm_clock_warp_start = 0;
    int64_t cpu_clock_offset = 0;
    int64_t zuvo_icount = 0;
    ZUVOTimer *icount_rt_timer = nullptr;
    ZUVOTimer *icount_vm_timer = nullptr;
    ZUVOTimer *icount_warp_timer = nullptr;
} TimersState;

extern TimersState timers_state;

void cpu_timers_init(void);
int64_t cpu_get_ticks(void);
int64_t cpu_get_clock(void);
// For callers that hold the spin lock or the sequence lock.
int64_t cpu_get_clock_locked(void);
int64_t cpus_get_virtual_clock(void);
void cpus_set_virtual_clock(int64_t new_time);
// Start and stop counting host time into both counters (BZL held).
void cpu_enable_ticks(void);
void cpu_disable_ticks(void);
void zuvo_timer_notify_cb(void *opaque, ZUVOClockType type);
// Replaces the host clock (ns) and the host tick counter; null restores
// the real ones (tests).
void cpu_timers_set_host_sources(int64_t (*clock)(void), int64_t (*ticks)(void));

// The "timer" section of the stream, and its subsections' predicates.
typedef struct VMStateDescription VMStateDescription;
extern const VMStateDescription vmstate_timers;
bool icount_state_needed(void *opaque);
bool warp_timer_state_needed(void *opaque);
bool adjust_timers_state_needed(void *opaque);
bool icount_shift_state_needed(void *opaque);
