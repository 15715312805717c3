// The checkpoint-restart descriptor table until checkpoint-restart exists.
#include "util/osdep.h"
#include "migration/vmstate-ram.h"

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
