// Back-end creation from a schema record, the management commands that
// create, delete, link and list network clients, and the small parsers
// the back ends share (MAC addresses, host:port pairs, descriptor lists).
//
// Deliberate change: a port number above 65535 is refused instead of being
// cut to its low 16 bits, which would bind or connect somewhere else.
#include "util/osdep.h"
#include "net/colo-compare.h"
#include "net/hub.h"
#include "net/net-config.h"
#include "net/slirp.h"
#include "net/socket.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev.h"
#include "monitor/monitor.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/queue.h"
#include "zapi/dealloc-visitor.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-net.h"
#include "net/tap.h"
#include "zapi/zobject-input-visitor.h"
#include "zom/object.h"
#include "util/config-file.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

typedef int(NetClientInitFunc)(const Netdev *netdev, const char *name, NetClientState *peer,
                               Error **errp);

// One row per client kind; the back ends whose code is not built have none.
static NetClientInitFunc *const net_client_init_fun[NET_CLIENT_DRIVER__MAX] = {
    nullptr,          // none
    net_init_nic,     // nic
    net_init_slirp,   // user
    net_init_tap,     // tap
    nullptr,          // l2tpv3
    net_init_socket,  // socket
    net_init_stream,  // stream
    net_init_dgram,   // dgram
    nullptr,          // bridge
    net_init_hubport, // hubport
    nullptr,          // vhost-user
    nullptr,          // vhost-vdpa
};

bool net_client_kind_built(NetClientDriver kind)
{
    return net_client_init_fun[kind] != nullptr;
}

static const char *driver_name(NetClientDriver type)
{
    return zapi_enum_lookup(&NetClientDriver_lookup, type);
}

NICInfo nd_table[MAX_NICS];
int nb_nics;

// The run-state handler while the network is set up.
static VMChangeStateEntry *net_change_state_entry;

// The model listing asked for by "model=help": model name -> its aliases.
static GHashTable *nic_model_help;

// A "-netdev" in JSON or of the stream and dgram kinds, parsed at once and
// created by net_init_clients.
struct NetdevQueueEntry {
    Netdev *nd = nullptr;
    Location loc;
    ZSIMPLEQ_ENTRY(NetdevQueueEntry) entry;
};
static ZSIMPLEQ_HEAD(, NetdevQueueEntry) nd_queue = ZSIMPLEQ_HEAD_INITIALIZER(nd_queue);

static void add_nic_model_help(const char *model, const char *alias)
{
    GPtrArray *aliases = static_cast<GPtrArray *>(g_hash_table_lookup(nic_model_help, model));
    if (!aliases) {
        aliases = g_ptr_array_new_with_free_func(g_free);
        g_hash_table_insert(nic_model_help, g_strdup(model), aliases);
    }
    if (!alias) {
        return;
    }
    for (guint i = 0; i < aliases->len; i++) {
        if (strcmp(static_cast<const char *>(g_ptr_array_index(aliases, i)), alias) == 0) {
            return;
        }
    }
    g_ptr_array_add(aliases, g_strdup(alias));
}

static void nic_model_help_create(void)
{
    if (!nic_model_help) {
        nic_model_help = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                               reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
    }
}

static bool is_help_option(const char *s)
{
    return s && (strcmp(s, "help") == 0 || strcmp(s, "?") == 0);
}

void show_netdevs(void)
{
    static const char *const available_netdevs[] = {"socket",  "stream", "dgram",
                                                    "hubport", "tap",    "user"};
    zuvo_printf("Available netdev backend types:\n");
    for (const char *name : available_netdevs) {
        zuvo_printf("%s\n", name);
    }
}

// The first unused entry of the adapter table, or -1 when it is full.
static int free_nic_slot(void)
{
    for (int idx = 0; idx < MAX_NICS && nb_nics < MAX_NICS; idx++) {
        if (!nd_table[idx].used) {
            return idx;
        }
    }
    return -1;
}

int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    assert(netdev->type == NET_CLIENT_DRIVER_NIC);
    const NetLegacyNicOptions *nic = &netdev->u.nic;
    int idx = free_nic_slot();
    if (idx < 0) {
        error_setg(errp, "too many NICs");
        return -1;
    }
    NICInfo *nd = &nd_table[idx];
    *nd = NICInfo{};
    if (nic->netdev) {
        nd->netdev = zuvo_find_netdev(nic->netdev);
        if (!nd->netdev) {
            error_setg(errp, "netdev '%s' not found", nic->netdev);
            return -1;
        }
    } else {
        assert(peer);
        nd->netdev = peer;
    }
    if (nic->macaddr && net_parse_macaddr(nd->macaddr.a, nic->macaddr) < 0) {
        error_setg(errp, "invalid syntax for ethernet address");
        return -1;
    }
    if (nic->macaddr && (nd->macaddr.a[0] & 1)) {
        error_setg(errp, "NIC cannot have multicast MAC address (odd 1st byte)");
        return -1;
    }
    zuvo_macaddr_default_if_unset(&nd->macaddr);
    if (nic->has_vectors) {
        if (nic->vectors > 0x7ffffff) {
            error_setg(errp, "invalid # of vectors: %" PRIu32, nic->vectors);
            return -1;
        }
        nd->nvectors = (int)nic->vectors;
    } else {
        nd->nvectors = -1;
    }
    nd->name = g_strdup(name);
    nd->model = g_strdup(nic->model);
    nd->devaddr = g_strdup(nic->addr);
    nd->used = 1;
    nb_nics++;
    return idx;
}

int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp)
{
    NetClientState *peer = nullptr;
    if (is_netdev) {
        if (netdev->type == NET_CLIENT_DRIVER_NIC || !net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary",
                       driver_name(netdev->type));
            return -1;
        }
    } else {
        if (netdev->type == NET_CLIENT_DRIVER_NONE) {
            return 0;
        }
        if (netdev->type == NET_CLIENT_DRIVER_HUBPORT) {
            error_setg(errp, "network backend '%s' is only supported with -netdev/-nic",
                       driver_name(netdev->type));
            return -1;
        }
        if (!net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary",
                       driver_name(netdev->type));
            return -1;
        }
        if (netdev->type != NET_CLIENT_DRIVER_NIC || !netdev->u.nic.netdev) {
            peer = net_hub_add_port(0, nullptr, nullptr);
        }
    }
    if (zuvo_find_netdev(netdev->id)) {
        error_setg(errp, "Duplicate ID '%s'", netdev->id);
        return -1;
    }
    Error *local_err = nullptr;
    if (net_client_init_fun[netdev->type](netdev, netdev->id, peer, &local_err) < 0) {
        if (!local_err) {
            error_setg(&local_err, "Device '%s' could not be initialized",
                       driver_name(netdev->type));
        }
        error_propagate(errp, local_err);
        return -1;
    }
    if (is_netdev) {
        NetClientState *nc = zuvo_find_netdev(netdev->id);
        assert(nc);
        nc->is_netdev = true;
    }
    return 0;
}

// ---- Option sets ---------------------------------------------------------------------

static int net_client_init(ZuvoOpts *opts, bool is_netdev, Error **errp)
{
    // The legacy "ipv6-net=prefix/length" becomes its two options.
    if (const char *ip6_net = zuvo_opt_get(opts, "ipv6-net")) {
        g_autofree char *prefix = g_strdup(ip6_net);
        unsigned long len = 64;
        char *slash = strchr(prefix, '/');
        if (slash) {
            *slash = '\0';
        }
        if (!*prefix) {
            error_setg(errp, "Parameter '%s' expects %s", "ipv6-net", "a valid IPv6 prefix");
            return -1;
        }
        if (slash) {
            const char *digits = slash + 1;
            char *end = nullptr;
            errno = 0;
            len = strtoul(digits, &end, 10);
            if (!g_ascii_isdigit(*digits) || *end || errno) {
                error_setg(errp, "parameter 'ipv6-net' expects a number after '/'");
                return -1;
            }
        }
        g_autofree char *len_str = g_strdup_printf("%lu", len);
        zuvo_opt_set(opts, "ipv6-prefix", prefix, &error_abort);
        zuvo_opt_set(opts, "ipv6-prefixlen", len_str, &error_abort);
        zuvo_opt_unset(opts, "ipv6-net");
    }
    // A "-net" without an id gets a generated one.
    if (!is_netdev && !zuvo_opts_id(opts)) {
        zuvo_opts_set_id(opts, id_generate(ID_NET));
    }
    Visitor *v = opts_visitor_new(opts);
    Netdev *object = nullptr;
    int ret = -1;
    if (visit_type_Netdev(v, nullptr, &object, errp)) {
        ret = net_client_init1(object, is_netdev, errp);
    }
    zapi_free_Netdev(object);
    visit_free(v);
    return ret;
}

int netdev_add(ZuvoOpts *opts, Error **errp)
{
    return net_client_init(opts, true, errp);
}

// Empties an entry that was being filled.
static void nic_entry_clear(NICInfo *ni)
{
    g_free(ni->model);
    g_free(ni->name);
    g_free(ni->devaddr);
    *ni = NICInfo{};
}

static int net_param_nic(void *, ZuvoOpts *opts, Error **errp)
{
    const char *type = zuvo_opt_get(opts, "type");
    if (type && strcmp(type, "none") == 0) {
        return 0;
    }
    if (is_help_option(type)) {
        show_netdevs();
        printf("\nAvailable NIC models (use -nic model=help for a filtered list):\n");
        g_auto(GStrv) models = zuvo_get_nic_models(TYPE_DEVICE);
        for (char **m = models; *m; m++) {
            printf("%s\n", *m);
        }
        exit(0);
    }
    int idx = free_nic_slot();
    if (idx < 0) {
        error_setg(errp, "no more on-board/default NIC slots available");
        return -1;
    }
    if (!type) {
        zuvo_opt_set(opts, "type", "user", &error_abort);
    }
    NICInfo *ni = &nd_table[idx];
    *ni = NICInfo{};
    ni->model = zuvo_opt_get_del(opts, "model");
    if (is_help_option(ni->model)) {
        // Listed once the buses have said which models they take.
        nic_model_help_create();
        g_clear_pointer(&ni->model, g_free);
        return 0;
    }
    if (!zuvo_opts_id(opts)) {
        zuvo_opts_set_id(opts, id_generate(ID_NET));
    }
    ni->name = g_strdup(zuvo_opts_id(opts));
    g_autofree char *mac = zuvo_opt_get_del(opts, "mac");
    if (mac) {
        if (net_parse_macaddr(ni->macaddr.a, mac) < 0) {
            error_setg(errp, "invalid syntax for ethernet address");
            nic_entry_clear(ni);
            return -1;
        }
        if (ni->macaddr.a[0] & 1) {
            error_setg(errp, "NIC cannot have multicast MAC address");
            nic_entry_clear(ni);
            return -1;
        }
    }
    zuvo_macaddr_default_if_unset(&ni->macaddr);
    if (net_client_init(opts, true, errp) < 0) {
        nic_entry_clear(ni);
        return -1;
    }
    ni->netdev = zuvo_find_netdev(ni->name);
    ni->nvectors = -1;
    ni->used = 1;
    nb_nics++;
    return 0;
}

static int net_init_netdev(void *, ZuvoOpts *opts, Error **errp)
{
    if (is_help_option(zuvo_opt_get(opts, "type"))) {
        show_netdevs();
        exit(0);
    }
    return net_client_init(opts, true, errp);
}

static int net_init_client(void *, ZuvoOpts *opts, Error **errp)
{
    if (is_help_option(zuvo_opt_get(opts, "model"))) {
        nic_model_help_create();
        return 0;
    }
    return net_client_init(opts, false, errp);
}

bool netdev_is_modern(const char *optstr)
{
    if (optstr[0] == '{') {
        return true;
    }
    static ZuvoOptsList dummy_opts = {
        .name = "netdev",
        .implied_opt_name = "type",
        .head = ZTAILQ_HEAD_INITIALIZER(dummy_opts.head),
        .desc = {{}},
    };
    ZuvoOpts *opts = zuvo_opts_parse(&dummy_opts, optstr, true, nullptr);
    if (!opts) {
        return false;
    }
    const char *type = zuvo_opt_get(opts, "type");
    bool is_modern = type && (strcmp(type, "stream") == 0 || strcmp(type, "dgram") == 0);
    zuvo_opts_reset(&dummy_opts);
    return is_modern;
}

void netdev_parse_modern(const char *optstr)
{
    Visitor *v = zobject_input_visitor_new_str(optstr, "type", &error_fatal);
    NetdevQueueEntry *nd = new NetdevQueueEntry;
    visit_type_Netdev(v, nullptr, &nd->nd, &error_fatal);
    visit_free(v);
    loc_save(&nd->loc);
    ZSIMPLEQ_INSERT_TAIL(&nd_queue, nd, entry);
}

void net_client_parse(ZuvoOptsList *opts_list, const char *optstr)
{
    if (!zuvo_opts_parse_noisily(opts_list, optstr, true)) {
        exit(1);
    }
}

void net_init_clients(void)
{
    net_change_state_entry = zuvo_add_vm_change_state_handler(net_vm_change_state_handler, nullptr);
    ZTAILQ_INIT(&net_clients);
    while (!ZSIMPLEQ_EMPTY(&nd_queue)) {
        NetdevQueueEntry *nd = ZSIMPLEQ_FIRST(&nd_queue);
        ZSIMPLEQ_REMOVE_HEAD(&nd_queue, entry);
        loc_push_restore(&nd->loc);
        net_client_init1(nd->nd, true, &error_fatal);
        loc_pop(&nd->loc);
        zapi_free_Netdev(nd->nd);
        delete nd;
    }
    zuvo_opts_foreach(zuvo_find_opts("netdev"), net_init_netdev, nullptr, &error_fatal);
    zuvo_opts_foreach(zuvo_find_opts("nic"), net_param_nic, nullptr, &error_fatal);
    zuvo_opts_foreach(zuvo_find_opts("net"), net_init_client, nullptr, &error_fatal);
}

void net_check_clients(void)
{
    if (nic_model_help) {
        GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, nic_model_help);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            GPtrArray *aliases = static_cast<GPtrArray *>(value);
            GString *line = g_string_new(static_cast<const char *>(key));
            for (guint i = 0; i < aliases->len; i++) {
                g_string_append(line, i ? ", " : " (aka ");
                g_string_append(line, static_cast<const char *>(g_ptr_array_index(aliases, i)));
            }
            if (aliases->len) {
                g_string_append_c(line, ')');
            }
            g_ptr_array_add(lines, g_string_free(line, FALSE));
        }
        g_ptr_array_sort(lines, [](gconstpointer a, gconstpointer b) {
            return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
        });
        printf("Available NIC models for this configuration:\n");
        for (guint i = 0; i < lines->len; i++) {
            printf("%s\n", static_cast<const char *>(g_ptr_array_index(lines, i)));
        }
        exit(0);
    }
    net_hub_check_clients();
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (!nc->peer) {
            warn_report("%s %s has no peer",
                        nc->info->type == NET_CLIENT_DRIVER_NIC ? "nic" : "netdev", nc->name);
        }
    }
    for (int i = 0; i < MAX_NICS; i++) {
        const NICInfo *nd = &nd_table[i];
        if (nd->used && !nd->instantiated) {
            warn_report("requested NIC (%s, model %s) was not created "
                        "(not supported by this machine?)",
                        nd->name ? nd->name : "anonymous", nd->model ? nd->model : "unspecified");
        }
    }
}

// ---- Adapters the buses create ---------------------------------------------------------

NICInfo *zuvo_find_nic_info(const char *typename_, bool match_default, const char *alias)
{
    if (nic_model_help) {
        add_nic_model_help(typename_, alias);
    }
    for (int i = 0; i < nb_nics; i++) {
        NICInfo *nd = &nd_table[i];
        if (!nd->used || nd->instantiated) {
            continue;
        }
        if ((match_default && !nd->model) || g_strcmp0(nd->model, typename_) == 0 ||
            (alias && g_strcmp0(nd->model, alias) == 0)) {
            return nd;
        }
    }
    return nullptr;
}

bool zuvo_configure_nic_device(DeviceState *dev, bool match_default, const char *alias)
{
    NICInfo *nd = zuvo_find_nic_info(object_get_typename(OBJECT(dev)), match_default, alias);
    if (!nd) {
        return false;
    }
    zdev_set_nic_properties(dev, nd);
    return true;
}

DeviceState *zuvo_create_nic_device(const char *typename_, bool match_default, const char *alias)
{
    NICInfo *nd = zuvo_find_nic_info(typename_, match_default, alias);
    if (!nd) {
        return nullptr;
    }
    DeviceState *dev = zdev_new(typename_);
    zdev_set_nic_properties(dev, nd);
    return dev;
}

char **zuvo_get_nic_models(const char *device_type)
{
    GPtrArray *nic_models = g_ptr_array_new();
    GSList *list = object_class_get_list_sorted(device_type, false);
    for (GSList *l = list; l; l = l->next) {
        DeviceClass *dc = reinterpret_cast<DeviceClass *>(
            object_class_dynamic_cast(static_cast<ObjectClass *>(l->data), TYPE_DEVICE));
        if (!dc || !test_bit(DEVICE_CATEGORY_NETWORK, dc->categories) || !dc->user_creatable) {
            continue;
        }
        const char *name = object_class_get_name(OBJECT_CLASS(dc));
        // Only a model that can be wired to a back end counts.
        Object *obj = object_new(name);
        if (object_property_find(obj, "netdev")) {
            g_ptr_array_add(nic_models, g_strdup(name));
        }
        object_unref(obj);
    }
    g_slist_free(list);
    g_ptr_array_add(nic_models, nullptr);
    return reinterpret_cast<char **>(g_ptr_array_free(nic_models, FALSE));
}

void zuvo_create_nic_bus_devices(BusState *bus, const char *parent_type, const char *default_model,
                                 const char *alias, const char *alias_target)
{
    g_auto(GStrv) models = zuvo_get_nic_models(parent_type);
    if (nic_model_help) {
        add_nic_model_help(alias_target, alias);
        for (char **m = models; *m; m++) {
            add_nic_model_help(*m, nullptr);
        }
    }
    for (int i = 0; i < nb_nics; i++) {
        NICInfo *nd = &nd_table[i];
        if (!nd->used || nd->instantiated) {
            continue;
        }
        const char *model = nd->model ? nd->model : default_model;
        if (!model) {
            continue;
        }
        if (alias && strcmp(model, alias) == 0) {
            model = alias_target;
        }
        if (!g_strv_contains(models, model)) {
            continue;
        }
        DeviceState *dev = zdev_new(model);
        zdev_set_nic_properties(dev, nd);
        zdev_realize_and_unref(dev, bus, &error_fatal);
    }
}

// ---- Management commands ---------------------------------------------------------------

void zmp_netdev_add(Netdev *netdev, Error **errp)
{
    if (!id_wellformed(netdev->id)) {
        error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        return;
    }
    net_client_init1(netdev, true, errp);
}

void zmp_netdev_del(const char *id, Error **errp)
{
    NetClientState *nc = zuvo_find_netdev(id);
    if (!nc) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return;
    }
    if (!nc->is_netdev) {
        error_setg(errp, "Device '%s' is not a netdev", id);
        return;
    }
    zuvo_del_net_client(nc);
    // The id may be used again: forget the option set it came from.
    if (ZuvoOptsList *list = zuvo_find_opts_err("netdev", nullptr)) {
        if (ZuvoOpts *opts = zuvo_opts_find(list, id)) {
            zuvo_opts_del(opts);
        }
    }
}

void zmp_set_link(const char *name, bool up, Error **errp)
{
    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues = zuvo_find_net_clients_except(name, ncs, NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM);
    if (queues == 0) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", name);
        return;
    }
    queues = MIN(queues, MAX_QUEUE_NUM);
    NetClientState *nc = ncs[0];
    for (int i = 0; i < queues; i++) {
        ncs[i]->link_down = !up;
    }
    if (nc->info->link_status_changed) {
        nc->info->link_status_changed(nc);
    }
    if (!nc->peer) {
        return;
    }
    // A NIC follows its back end; a hub port or another back end keeps its
    // own link state.
    if (nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = !up;
            }
        }
    }
    if (nc->peer->info->link_status_changed) {
        nc->peer->info->link_status_changed(nc->peer);
    }
}

RxFilterInfoList *zmp_query_rx_filter(const char *name, Error **errp)
{
    RxFilterInfoList *filter_list = nullptr;
    RxFilterInfoList **tail = &filter_list;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (name && strcmp(nc->name, name) != 0) {
            continue;
        }
        // Only the first queue of a NIC.
        if (nc->info->type != NET_CLIENT_DRIVER_NIC) {
            if (name) {
                error_setg(errp, "net client(%s) isn't a NIC", name);
                assert(!filter_list);
                return nullptr;
            }
            continue;
        }
        if (nc->queue_index != 0) {
            continue;
        }
        if (nc->info->query_rx_filter) {
            RxFilterInfoList *entry = g_new0(RxFilterInfoList, 1);
            entry->value = nc->info->query_rx_filter(nc);
            *tail = entry;
            tail = &entry->next;
        } else if (name) {
            error_setg(errp, "net client(%s) doesn't support rx-filter querying", name);
            assert(!filter_list);
            return nullptr;
        }
        if (name) {
            break;
        }
    }
    if (!filter_list && name) {
        error_setg(errp, "invalid net client name: %s", name);
    }
    return filter_list;
}

NetworkInfo *zmp_x_query_network(Error **)
{
    NetworkInfo *info = g_new0(NetworkInfo, 1);
    info->hubs = net_hub_query_info();
    NetworkClientInfoList **tail = &info->clients;
    NetClientState *nc;
    ZTAILQ_FOREACH(nc, &net_clients, next)
    {
        if (net_hub_id_for_client(nc, nullptr) == 0) {
            continue; // listed under its hub port
        }
        NetworkClientInfoList *entry = g_new0(NetworkClientInfoList, 1);
        entry->value = net_client_info(nc);
        *tail = entry;
        tail = &entry->next;
    }
    return info;
}

// ---- Parsers ---------------------------------------------------------------------------

int net_parse_macaddr(uint8_t *macaddr, const char *p)
{
    // The integer form sets the last three bytes.
    char *last_char = nullptr;
    errno = 0;
    long long offset = strtoll(p, &last_char, 0);
    if (errno == 0 && *p && *last_char == '\0' && offset >= 0 && offset <= 0xFFFFFF) {
        macaddr[3] = (uint8_t)(offset >> 16);
        macaddr[4] = (uint8_t)(offset >> 8);
        macaddr[5] = (uint8_t)offset;
        return 0;
    }
    for (int i = 0; i < 6; i++) {
        if (!g_ascii_isxdigit(*p)) {
            return -1;
        }
        unsigned long v = strtoul(p, &last_char, 16);
        macaddr[i] = (uint8_t)v;
        if (i == 5) {
            if (*last_char != '\0') {
                return -1;
            }
        } else if (*last_char != ':' && *last_char != '-') {
            return -1;
        }
        p = last_char + 1;
    }
    return 0;
}

int convert_host_port(struct sockaddr_in *saddr, const char *host, const char *port, Error **errp)
{
    memset(saddr, 0, sizeof(*saddr));
    saddr->sin_family = AF_INET;
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = 0; // the any-address
    } else if (g_ascii_isdigit(host[0])) {
        if (!inet_aton(host, &saddr->sin_addr)) {
            error_setg(errp, "host address '%s' is not a valid IPv4 address", host);
            return -1;
        }
    } else {
        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            error_setg(errp, "can't resolve host address '%s'", host);
            return -1;
        }
        saddr->sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    char *end = nullptr;
    errno = 0;
    long long p = strtoll(port, &end, 0);
    if (end == port || errno || p < 0 || p > 65535) {
        error_setg(errp, "port number '%s' is invalid", port);
        return -1;
    }
    saddr->sin_port = htons((uint16_t)p);
    return 0;
}

int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp)
{
    const char *colon = strchr(str, ':');
    if (!colon) {
        error_setg(errp, "host address '%s' doesn't contain ':' separating host from port", str);
        return -1;
    }
    g_autofree char *host = g_strndup(str, (gsize)(colon - str));
    return convert_host_port(saddr, host, colon + 1, errp);
}

int net_parse_fds(const char *fds_param, int **fds, int expected_nfds, Error **errp)
{
    g_auto(GStrv) fdnames = g_strsplit(fds_param, ":", -1);
    unsigned nfds = g_strv_length(fdnames);
    if (nfds > INT_MAX) {
        error_setg(errp, "fds parameter exceeds maximum of %d", INT_MAX);
        return -1;
    }
    if (expected_nfds && nfds != (unsigned)expected_nfds) {
        error_setg(errp, "expected %u socket fds, got %u", (unsigned)expected_nfds, nfds);
        return -1;
    }
    if (nfds == 0) {
        error_setg(errp, "no fds passed");
        return -1;
    }
    *fds = g_new(int, nfds);
    for (unsigned i = 0; i < nfds; i++) {
        (*fds)[i] = monitor_fd_param(monitor_cur(), fdnames[i], errp);
        if ((*fds)[i] == -1) {
            net_free_fds(*fds, (int)i);
            *fds = nullptr;
            return -1;
        }
    }
    return (int)nfds;
}

void net_free_fds(int *fds, int nfds)
{
    if (!fds || nfds <= 0) {
        g_free(fds);
        return;
    }
    for (int i = 0; i < nfds; i++) {
        if (fds[i] != -1) {
            close(fds[i]);
        }
    }
    g_free(fds);
}

// ---- Exit ------------------------------------------------------------------------------

void net_cleanup(void)
{
    // The comparators release what they still hold before the clients go.
    colo_compare_cleanup();
    NetClientState *nc = ZTAILQ_FIRST(&net_clients);
    while (nc) {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
            // NICs belong to their devices; a back end already deleted
            // under one is cleaned up now.
            NICState *nic = zuvo_get_nic(nc);
            int queues = MAX(nic->conf->peers.queues, 1);
            if (nic->peer_deleted) {
                for (int i = 0; i < queues; i++) {
                    NetClientState *peer = zuvo_get_peer(nc, i);
                    if (peer && peer->info->cleanup) {
                        peer->info->cleanup(peer);
                    }
                }
            }
            nc = ZTAILQ_NEXT(zuvo_get_subqueue(nic, queues - 1), next);
            continue;
        }
        // Deleting a back end takes its other queues (same name) with it.
        NetClientState *next = ZTAILQ_NEXT(nc, next);
        while (next && next->info->type != NET_CLIENT_DRIVER_NIC &&
               strcmp(next->name, nc->name) == 0) {
            next = ZTAILQ_NEXT(next, next);
        }
        zuvo_del_net_client(nc);
        nc = next;
    }
    if (net_change_state_entry) {
        zuvo_del_vm_change_state_handler(net_change_state_entry);
        net_change_state_entry = nullptr;
    }
}
