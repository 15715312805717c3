// The human monitor's network commands.
#include "util/osdep.h"
#include "migration/misc.h"
#include "monitor/hmp.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-commands-net.h"
#include "zapi/zapi-visit-net.h"
#include "zobject/zdict.h"

void hmp_announce_self(MonitorHMP *, const ZDict *zdict)
{
    const char *interfaces_str = zdict_get_try_str(zdict, "interfaces");
    const char *id = zdict_get_try_str(zdict, "id");
    AnnounceParameters *params = ZAPI_CLONE(AnnounceParameters, migrate_announce_params());
    zapi_free_strList(params->interfaces);
    params->interfaces = hmp_split_at_comma(interfaces_str);
    params->has_interfaces = params->interfaces != nullptr;
    g_free(params->id);
    params->id = g_strdup(id);
    zmp_announce_self(params, nullptr);
    zapi_free_AnnounceParameters(params);
}
