// The event-only vCPU thread: it runs no guest code, only the vCPU's queued
// work and stop requests, woken by a post on the vCPU's semaphore.
#pragma once

typedef struct CPUState CPUState;

// Starts "CPU <index>/DUMMY"; the caller holds the BZL.  The thread record,
// halt condition and semaphore are allocated here and stay with the vCPU.
void dummy_start_vcpu_thread(CPUState *cpu);

// The test accelerator "ztest" and its virtual clock.
extern bool ztest_allowed;
extern int64_t ztest_clock_counter;
