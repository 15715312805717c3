// "info cryptodev" on the human monitor: each crypto back end with the
// services it offers and its client queues.
#include "util/osdep.h"

#include "monitor/hmp.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-cryptodev.h"
#include "zapi/zapi-types-cryptodev.h"

void hmp_info_cryptodev(MonitorHMP *mon, const ZDict *)
{
    ZCryptodevInfoList *il = zmp_query_cryptodev(nullptr);

    for (ZCryptodevInfoList *it = il; it; it = it->next) {
        const ZCryptodevInfo *info = it->value;
        g_autoptr(GString) services = g_string_new(nullptr);
        for (ZCryptodevBackendServiceTypeList *sl = info->service; sl; sl = sl->next) {
            g_string_append(services,
                            zapi_enum_lookup(&ZCryptodevBackendServiceType_lookup, sl->value));
            if (sl->next) {
                g_string_append_c(services, '|');
            }
        }
        monitor_hmp_printf(mon, "%s: service=[%s]\n", info->id, services->str);
        for (ZCryptodevBackendClientList *cl = info->client; cl; cl = cl->next) {
            monitor_hmp_printf(mon, "    queue %" PRIu32 ": type=%s\n", cl->value->queue,
                               zapi_enum_lookup(&ZCryptodevBackendType_lookup, cl->value->type));
        }
    }
    zapi_free_ZCryptodevInfoList(il);
}
