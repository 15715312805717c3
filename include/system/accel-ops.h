// The vCPU operations an accelerator registers with run control: the
// class of the accelerator's "-ops" type.  Only
// create_vcpu_thread and handle_interrupt are required; every caller tests
// the others for null.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

// Forms a table of function pointers through which run control reaches the accelerator in use.
// Each hook starts as null, so an accelerator fills in only what it provides. Most hooks act on
// one vCPU, while the clock hooks and cpus_are_resettable take no vCPU and answer for the machine
// as a whole.
typedef struct CPUState CPUState;
typedef struct Error Error;

#define TYPE_ACCEL_OPS "accel-ops"

typedef struct AccelOpsClass {
    // Kept as the first member so that a pointer to the base class and a pointer to this table
    // share one address.
    ObjectClass parent_class = {};
    void (*ops_init)(struct AccelOpsClass *ops) = nullptr;
    bool (*cpu_target_realize)(CPUState *cpu, Error **errp) = nullptr;
    bool (*cpus_are_resettable)(void) = nullptr;
    void (*cpu_reset_hold)(CPUState *cpu) = nullptr;
    void (*create_vcpu_thread)(CPUState *cpu) = nullptr;
    void (*kick_vcpu_thread)(CPUState *cpu) = nullptr;
    bool (*cpu_thread_is_idle)(CPUState *cpu) = nullptr;
    void (*synchronize_post_reset)(CPUState *cpu) = nullptr;
    void (*synchronize_post_init)(CPUState *cpu) = nullptr;
    void (*synchronize_state)(CPUState *cpu) = nullptr;
    void (*synchronize_pre_loadvm)(CPUState *cpu) = nullptr;
    void (*handle_interrupt)(CPUState *cpu, int mask) = nullptr;
    void (*get_vcpu_stats)(CPUState *cpu, void *buf) = nullptr;
    int64_t (*get_virtual_clock)(void) = nullptr;
    void (*set_virtual_clock)(int64_t time) = nullptr;
    int64_t (*get_elapsed_ticks)(void) = nullptr;
    int (*update_guest_debug)(CPUState *cpu) = nullptr;
    // Takes the same type, address and length as the remove hook, so those three values together
    // identify a breakpoint.
    int (*insert_gdbstub_breakpoint)(CPUState *cpu, int type, uint64_t addr,
                                     uint64_t len) = nullptr;
    int (*remove_gdbstub_breakpoint)(CPUState *cpu, int type, uint64_t addr,
                                     uint64_t len) = nullptr;
    void (*remove_all_gdbstub_breakpoints)(CPUState *cpu) = nullptr;
} AccelOpsClass;
