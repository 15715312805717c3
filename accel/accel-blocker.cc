// The accelerator blocker: hypervisor calls count themselves in, and an
// inhibitor (holding the BZL) waits until none is in progress.  No
// accelerator of this program calls into a hypervisor, so only the entry
// points are used, but they work as described.
#include "util/osdep.h"
#include "accel/accel-stubs.h"
#include "hw/core/cpu.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "util/lockcnt.h"
#include "util/thread.h"

namespace
{
ZuvoLockCnt accel_in_ioctl_lock;
ZuvoEvent accel_in_ioctl_event;
bool accel_blocker_ready;
} // namespace

void accel_blocker_init(void)
{
    zuvo_lockcnt_init(&accel_in_ioctl_lock);
    zuvo_event_init(&accel_in_ioctl_event, false);
    accel_blocker_ready = true;
}

void accel_ioctl_begin(void)
{
    if (likely(bzl_locked())) {
        return;
    }
    zuvo_lockcnt_inc(&accel_in_ioctl_lock);
}

void accel_ioctl_end(void)
{
    if (likely(bzl_locked())) {
        return;
    }
    zuvo_lockcnt_dec(&accel_in_ioctl_lock);
    zuvo_event_set(&accel_in_ioctl_event);
}

void accel_cpu_ioctl_begin(CPUState *cpu)
{
    if (likely(bzl_locked())) {
        return;
    }
    zuvo_lockcnt_inc(&cpu->in_ioctl_lock);
}

void accel_cpu_ioctl_end(CPUState *cpu)
{
    if (likely(bzl_locked())) {
        return;
    }
    zuvo_lockcnt_dec(&cpu->in_ioctl_lock);
    zuvo_event_set(&accel_in_ioctl_event);
}

static bool accel_has_to_wait(void)
{
    CPUState *cpu;
    bool needs_to_wait = false;
    CPU_FOREACH(cpu)
    {
        if (zuvo_lockcnt_count(&cpu->in_ioctl_lock)) {
            zuvo_cpu_kick(cpu);
            needs_to_wait = true;
        }
    }
    return needs_to_wait || zuvo_lockcnt_count(&accel_in_ioctl_lock);
}

void accel_ioctl_inhibit_begin(void)
{
    assert(bzl_locked() && "bzl_locked()");
    assert(accel_blocker_ready);
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        zuvo_lockcnt_lock(&cpu->in_ioctl_lock);
    }
    zuvo_lockcnt_lock(&accel_in_ioctl_lock);
    for (;;) {
        zuvo_event_reset(&accel_in_ioctl_event);
        if (!accel_has_to_wait()) {
            break;
        }
        zuvo_event_wait(&accel_in_ioctl_event);
    }
}

void accel_ioctl_inhibit_end(void)
{
    zuvo_lockcnt_unlock(&accel_in_ioctl_lock);
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        zuvo_lockcnt_unlock(&cpu->in_ioctl_lock);
    }
}
