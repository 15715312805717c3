// What the memory API needs of RAM migration until it exists: the
// checkpoint-restart descriptor table, the precopy notifiers, and whether
// guest RAM is being loaded.
#include "util/osdep.h"
#include "migration/vmstate-ram.h"
#include "migration/misc.h"
#include "util/notify.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/rcu_queue.h"
#include "migration/migration.h"

// Preserved descriptors by "name/index"; nothing preserves one on this host
// yet, so the table only ever shrinks.
static GHashTable *cpr_fds;

void cpr_delete_fd(const char *name, int id)
{
    if (!cpr_fds) {
        cpr_fds = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    }
    char *key = g_strdup_printf("%s/%d", name, id);
    g_hash_table_remove(cpr_fds, key);
    g_free(key);
}

bool migration_guest_ram_loading(void)
{
    return false;
}

// The precopy notifiers RAM migration will add its own to.
static NotifierWithReturnList precopy_notifier_list;

void precopy_add_notifier(NotifierWithReturn *n)
{
    notifier_with_return_list_add(&precopy_notifier_list, n);
}

void precopy_remove_notifier(NotifierWithReturn *n)
{
    notifier_with_return_remove(n);
}

int precopy_notify(PrecopyNotifyReason reason, Error **errp)
{
    PrecopyNotifyData pnd = {reason};
    return notifier_with_return_list_notify(&precopy_notifier_list, &pnd, errp);
}

uint64_t ram_bytes_total(void)
{
    uint64_t total = 0;
    RCU_READ_LOCK_GUARD();
    RAMBlock *block;
    RAMBLOCK_FOREACH(block)
    {
        if (zuvo_ram_is_migratable(block)) {
            total += block->used_length;
        }
    }
    return total;
}

// No RAM migration tracks dirty pages yet, so nothing is pending.
uint64_t ram_bytes_remaining(void)
{
    return 0;
}
