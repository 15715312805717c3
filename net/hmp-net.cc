// The human monitor's network commands.
#include "util/osdep.h"
#include "migration/misc.h"
#include "net/net-config.h"
#include "util/config-file.h"
#include "util/readline.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "zapi/util.h"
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

static void print_client_line(MonitorHMP *mon, const NetworkClientInfo *nc)
{
    monitor_hmp_printf(mon, "%s: index=%u,type=%s,%s\n", nc->name, nc->queue_index,
                       zapi_enum_lookup(&NetClientDriver_lookup, nc->type), nc->info_str);
    if (!nc->filters) {
        return;
    }
    monitor_hmp_printf(mon, "filters:\n");
    for (const NetFilterInfoList *f = nc->filters; f; f = f->next) {
        monitor_hmp_printf(mon, "  - %s: type=%s%s%s\n", f->value->name, f->value->type,
                           *f->value->info ? "," : "", f->value->info);
    }
}

void hmp_info_network(MonitorHMP *mon, const ZDict *)
{
    NetworkInfo *info = zmp_x_query_network(nullptr);
    for (const NetHubInfoList *h = info->hubs; h; h = h->next) {
        monitor_hmp_printf(mon, "hub %" PRId64 "\n", h->value->id);
        for (const NetHubPortInfoList *p = h->value->ports; p; p = p->next) {
            if (p->value->peer) {
                monitor_hmp_printf(mon, " \\ %s: ", p->value->name);
                print_client_line(mon, p->value->peer);
            } else {
                monitor_hmp_printf(mon, " \\ %s\n", p->value->name);
            }
        }
    }
    for (const NetworkClientInfoList *c = info->clients; c; c = c->next) {
        const NetworkClientInfo *nc = c->value;
        if (nc->peer && nc->type != NET_CLIENT_DRIVER_NIC) {
            continue; // printed with its NIC
        }
        print_client_line(mon, nc);
        if (nc->type == NET_CLIENT_DRIVER_NIC && nc->peer) {
            monitor_hmp_printf(mon, " \\ ");
            print_client_line(mon, nc->peer);
        }
    }
    zapi_free_NetworkInfo(info);
}

void hmp_set_link(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_set_link(zdict_get_str(zdict, "name"), zdict_get_bool(zdict, "up"), &err);
    hmp_handle_error(mon, err);
}

void hmp_netdev_del(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_netdev_del(zdict_get_str(zdict, "id"), &err);
    hmp_handle_error(mon, err);
}

void hmp_netdev_add(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    const char *type = zdict_get_try_str(zdict, "type");
    if (type && (strcmp(type, "help") == 0 || strcmp(type, "?") == 0)) {
        show_netdevs();
        return;
    }
    ZuvoOpts *opts = zuvo_opts_from_zdict(zuvo_find_opts("netdev"), zdict, &err);
    if (opts && netdev_add(opts, &err) < 0) {
        zuvo_opts_del(opts);
    }
    hmp_handle_error(mon, err);
}

// ---- Completion -------------------------------------------------------------------------

void netdev_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    for (int i = 0; i < NET_CLIENT_DRIVER__MAX; i++) {
        readline_add_completion_of(rs, str, zapi_enum_lookup(&NetClientDriver_lookup, i));
    }
}

void set_link_completion(ReadLineState *rs, int nb_args, const char *str)
{
    size_t len = strlen(str);
    readline_set_completion_index(rs, int(len));
    if (nb_args == 2) {
        NetClientState *ncs[MAX_QUEUE_NUM];
        int count =
            zuvo_find_net_clients_except(nullptr, ncs, NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM);
        for (int i = 0; i < MIN(count, MAX_QUEUE_NUM); i++) {
            readline_add_completion_of(rs, str, ncs[i]->name);
        }
    } else if (nb_args == 3) {
        readline_add_completion_of(rs, str, "on");
        readline_add_completion_of(rs, str, "off");
    }
}

void netdev_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    NetClientState *ncs[MAX_QUEUE_NUM];
    int count = zuvo_find_net_clients_except(nullptr, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    for (int i = 0; i < MIN(count, MAX_QUEUE_NUM); i++) {
        if (ncs[i]->is_netdev) {
            readline_add_completion_of(rs, str, ncs[i]->name);
        }
    }
}
