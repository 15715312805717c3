// Persistent-reservation managers: this system has none, so every lookup
// fails and the management listing is empty.
#include "scsi/pr-manager.h"
#include "util/error.h"
#include "zapi/zapi-commands-block.h"

PRManager *pr_manager_lookup(const char *id, Error **errp)
{
    error_setg(errp, "No persistent reservation manager with id '%s'", id);
    return nullptr;
}

PRManagerInfoList *zmp_query_pr_managers(Error **)
{
    return nullptr;
}
