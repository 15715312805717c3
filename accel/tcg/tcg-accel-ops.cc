// The JIT accelerator's vCPU operations: the "tcg-accel-ops" type whose
// ops_init picks the thread mode's hooks, running a vCPU once, the set-up
// every vCPU thread shares, interrupts, reset and debugger breakpoints.
#include "util/osdep.h"
#include "accel/tcg/tcg-accel-ops.h"
#include "accel/accel.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "accel/tcg/icount.h"
#include "compat/win32/thread.h"
#include "exec/cputlb.h"
#include "hw/core/cpu.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "ui/vcpu-profile.h"
#include "util/atomic.h"
#include "util/host-facts.h"
#include "util/module.h"
#include "util/rcu.h"

#include <immintrin.h>

bool zuvo_tcg_mttcg_enabled(void);

// Debugger breakpoint kinds of the remote protocol.
#define GDB_BREAKPOINT_SW 0
#define GDB_BREAKPOINT_HW 1
#define GDB_WATCHPOINT_WRITE 2
#define GDB_WATCHPOINT_READ 3
#define GDB_WATCHPOINT_ACCESS 4

int tcg_cpu_exec(CPUState *cpu)
{
    assert(tcg_allowed && "tcg_enabled()");
    cpu_exec_start(cpu);
    int ret = cpu_exec(cpu);
    cpu_exec_end(cpu);
    return ret;
}

// The floating-point fast paths need the host unit in its default state:
// round to nearest, no flush to zero, every exception masked.
static void tcg_vcpu_fpu_default(void)
{
    _mm_setcsr(0x1F80);
    uint16_t cw = 0x037F;
    asm volatile("fldcw %0" : : "m"(cw));
}

void tcg_vcpu_thread_begin(CPUState *cpu, TCGForceRcuNotifier *force_rcu)
{
    rcu_register_thread();
    force_rcu->cpu = cpu;
    rcu_add_force_rcu_notifier(&force_rcu->notifier);
    tcg_register_thread();
    tcg_vcpu_fpu_default();

    bzl_lock();
    cpu->thread_id = GetCurrentThreadId();
    cpu_neg(cpu)->can_do_io = true;
    current_cpu = cpu;
    cpu_thread_signal_created(cpu);
    zuvo_guest_random_seed_thread_part2(cpu->random_seed);
}

void tcg_vcpu_thread_end(CPUState *cpu, TCGForceRcuNotifier *force_rcu)
{
    // Before the vCPU is reported gone, so that a vCPU plugged in its
    // place finds the context free.
    tcg_unregister_thread();
    cpu_thread_signal_destroyed(cpu);
    bzl_unlock();
    rcu_remove_force_rcu_notifier(&force_rcu->notifier);
    rcu_unregister_thread();
}

bool tcg_handle_exit(CPUState *cpu, int r)
{
    switch (r) {
    case EXCP_DEBUG_EVENT:
        cpu_handle_guest_debug(cpu);
        return true;
    case EXCP_EMULATE_ATOMIC:
        bzl_unlock();
        cpu_exec_step_atomic(cpu);
        bzl_lock();
        return true;
    default:
        return false;
    }
}

void tcg_handle_interrupt(CPUState *cpu, int mask)
{
    zatomic_or(&cpu->interrupt_request, uint32_t(mask));
    // On its own thread the vCPU stops at the next block start; others are
    // woken.
    if (zuvo_cpu_is_self(cpu)) {
        zatomic_set(&cpu_neg(cpu)->icount_decr.u16.high, uint16_t(0xffff));
    } else {
        zuvo_cpu_kick(cpu);
    }
}

static int tcg_update_guest_debug(CPUState *)
{
    tcg_update_all_cflags();
    return 0;
}

static void tcg_cpu_reset_hold(CPUState *cpu)
{
    tcg_flush_jmp_cache(cpu);
    tlb_flush(cpu);
}

// Watchpoint flags of a debugger watchpoint kind, 0 for other kinds.
static int tcg_watchpoint_flags(CPUState *cpu, int type)
{
    int flags;
    switch (type) {
    case GDB_WATCHPOINT_WRITE:
        flags = BP_GDB | BP_MEM_WRITE;
        break;
    case GDB_WATCHPOINT_READ:
        flags = BP_GDB | BP_MEM_READ;
        break;
    case GDB_WATCHPOINT_ACCESS:
        flags = BP_GDB | BP_MEM_ACCESS;
        break;
    default:
        return 0;
    }
    if (cpu->cc && cpu->cc->gdb_stop_before_watchpoint) {
        flags |= BP_STOP_BEFORE_ACCESS;
    }
    return flags;
}

// Applies OP to every vCPU, stopping at the first failure.
template <typename Op> static int tcg_for_each_cpu(Op op)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        int err = op(cpu);
        if (err) {
            return err;
        }
    }
    return 0;
}

int tcg_insert_breakpoint(CPUState *cs, int type, uint64_t addr, uint64_t len)
{
    if (type == GDB_BREAKPOINT_SW || type == GDB_BREAKPOINT_HW) {
        return tcg_for_each_cpu(
            [&](CPUState *cpu) { return cpu_breakpoint_insert(cpu, addr, BP_GDB, nullptr); });
    }
    int flags = tcg_watchpoint_flags(cs, type);
    if (!flags) {
        return -ENOSYS;
    }
    return tcg_for_each_cpu(
        [&](CPUState *cpu) { return cpu_watchpoint_insert(cpu, addr, len, flags, nullptr); });
}

int tcg_remove_breakpoint(CPUState *cs, int type, uint64_t addr, uint64_t len)
{
    if (type == GDB_BREAKPOINT_SW || type == GDB_BREAKPOINT_HW) {
        return tcg_for_each_cpu(
            [&](CPUState *cpu) { return cpu_breakpoint_remove(cpu, addr, BP_GDB); });
    }
    int flags = tcg_watchpoint_flags(cs, type);
    if (!flags) {
        return -ENOSYS;
    }
    return tcg_for_each_cpu(
        [&](CPUState *cpu) { return cpu_watchpoint_remove(cpu, addr, len, flags); });
}

void tcg_remove_all_breakpoints(CPUState *)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        cpu_breakpoint_remove_all(cpu, BP_GDB);
        cpu_watchpoint_remove_all(cpu, BP_GDB);
    }
}

// Runs when the accelerator's interfaces are set up, once the thread mode
// is known.
static void tcg_accel_ops_init(AccelOpsClass *ops)
{
    if (zuvo_tcg_mttcg_enabled()) {
        ops->create_vcpu_thread = mttcg_start_vcpu_thread;
        ops->kick_vcpu_thread = mttcg_kick_vcpu_thread;
    } else {
        ops->create_vcpu_thread = rr_start_vcpu_thread;
        ops->kick_vcpu_thread = rr_kick_vcpu_thread;
    }
    if (use_icount) {
        // Every guest clock (RDTSC, the timer devices) follows the
        // instructions executed.
        ops->handle_interrupt = icount_handle_interrupt;
        ops->get_virtual_clock = icount_get;
        ops->get_elapsed_ticks = icount_get;
    } else {
        // The class outlives an accelerator: one set up with counting
        // before must not leave its clocks to the next.
        ops->handle_interrupt = tcg_handle_interrupt;
        ops->get_virtual_clock = nullptr;
        ops->get_elapsed_ticks = nullptr;
    }
    ops->cpu_reset_hold = tcg_cpu_reset_hold;
    ops->update_guest_debug = tcg_update_guest_debug;
    ops->insert_gdbstub_breakpoint = tcg_insert_breakpoint;
    ops->remove_gdbstub_breakpoint = tcg_remove_breakpoint;
    ops->remove_all_gdbstub_breakpoints = tcg_remove_all_breakpoints;
    vcpu_profile_register_hooks();
}

static void tcg_accel_ops_class_init(ObjectClass *oc, const void *)
{
    AccelOpsClass *ops = OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS);
    ops->ops_init = tcg_accel_ops_init;
}

static const TypeInfo tcg_accel_ops_type = {
    .name = "tcg-accel-ops",
    .parent = TYPE_ACCEL_OPS,
    .abstract = true,
    .class_init = tcg_accel_ops_class_init,
};

static void tcg_accel_ops_register_types(void)
{
    type_register_static(&tcg_accel_ops_type);
}

type_init(tcg_accel_ops_register_types)
