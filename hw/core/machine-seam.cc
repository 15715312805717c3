// The machine as the memory API sees it until the machine object exists:
// the machine properties it reads and the RAM-block notifier calls.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "system/ramblock.h"

MachineState *current_machine;

bool machine_mem_merge(MachineState *)
{
    return false;
}

bool machine_dump_guest_core(MachineState *)
{
    return true;
}

bool machine_require_guest_memfd_private(MachineState *)
{
    // No confidential-guest-support object exists on this host.
    return false;
}

void ram_block_notify_add(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next)
    {
        if (notifier->ram_block_added) {
            notifier->ram_block_added(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_remove(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next)
    {
        if (notifier->ram_block_removed) {
            notifier->ram_block_removed(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_resize(void *host, size_t old_size, size_t new_size)
{
    RAMBlockNotifier *notifier;
    ZLIST_FOREACH(notifier, &ram_list.ramblock_notifiers, next)
    {
        if (notifier->ram_block_resized) {
            notifier->ram_block_resized(notifier, host, old_size, new_size);
        }
    }
}
