// The "netfilter" object type every network filter derives from: its
// properties, attaching a filter to a back end and placing it in the back
// end's list, offering a packet to one filter and handing a packet on to
// the filters after one.  The chains themselves are walked by the client
// code.
#include "util/osdep.h"
#include "net/filter.h"
#include "net/queue.h"
#include "migration/colo.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

ssize_t zuvo_netfilter_receive(NetFilterState *nf, NetFilterDirection direction,
                               NetClientState *sender, unsigned flags, const struct iovec *iov,
                               int iovcnt, NetPacketSent *sent_cb)
{
    if (!nf->on) {
        return 0;
    }
    if (nf->direction != direction && nf->direction != NET_FILTER_DIRECTION_ALL) {
        return 0;
    }
    NetFilterClass *nfc = NETFILTER_GET_CLASS(nf);
    if (!nfc->receive_iov) {
        return 0;
    }
    return nfc->receive_iov(nf, sender, flags, iov, iovcnt, sent_cb);
}

void zuvo_netfilter_forget_sender(NetClientState *holder, NetClientState *sender)
{
    NetFilterState *nf;
    ZTAILQ_FOREACH(nf, &holder->filters, next)
    {
        NetFilterClass *nfc = NETFILTER_GET_CLASS(nf);
        if (nfc->forget_sender) {
            nfc->forget_sender(nf, sender);
        }
    }
}

ssize_t zuvo_netfilter_pass_to_next(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                    int iovcnt, void *opaque)
{
    NetFilterState *nf = static_cast<NetFilterState *>(opaque);
    ssize_t size = iov_size(iov, iovcnt);
    if (!sender || !sender->peer) {
        return size;
    }
    NetFilterDirection direction = nf->direction;
    if (direction == NET_FILTER_DIRECTION_ALL) {
        direction = sender == nf->netdev ? NET_FILTER_DIRECTION_TX : NET_FILTER_DIRECTION_RX;
    }
    NetFilterState *next =
        direction == NET_FILTER_DIRECTION_TX ? ZTAILQ_NEXT(nf, next) : ZTAILQ_PREV(nf, next);
    while (next) {
        // The sender was told at the first offer that the packet went.
        ssize_t ret = zuvo_netfilter_receive(next, direction, sender, flags, iov, iovcnt, nullptr);
        if (ret) {
            return ret;
        }
        next = direction == NET_FILTER_DIRECTION_TX ? ZTAILQ_NEXT(next, next)
                                                    : ZTAILQ_PREV(next, next);
    }
    if (sender->peer) {
        zuvo_net_queue_send_iov(sender->peer->incoming_queue, sender, flags, iov, iovcnt, nullptr);
    }
    return size;
}

// ---- Properties ------------------------------------------------------------------------

static char *netfilter_get_netdev_id(Object *obj, Error **)
{
    return g_strdup(NETFILTER(obj)->netdev_id);
}

static void netfilter_set_netdev_id(Object *obj, const char *str, Error **)
{
    NetFilterState *nf = NETFILTER(obj);
    g_free(nf->netdev_id);
    nf->netdev_id = g_strdup(str);
}

static int netfilter_get_direction(Object *obj, Error **)
{
    return NETFILTER(obj)->direction;
}

static void netfilter_set_direction(Object *obj, int direction, Error **)
{
    NETFILTER(obj)->direction = static_cast<NetFilterDirection>(direction);
}

static char *netfilter_get_status(Object *obj, Error **)
{
    return g_strdup(NETFILTER(obj)->on ? "on" : "off");
}

static void netfilter_set_status(Object *obj, const char *str, Error **errp)
{
    NetFilterState *nf = NETFILTER(obj);
    if (strcmp(str, "on") != 0 && strcmp(str, "off") != 0) {
        error_setg(errp, "Invalid value for netfilter status, should be 'on' or 'off'");
        return;
    }
    if (nf->on == !strcmp(str, "on")) {
        return;
    }
    nf->on = !nf->on;
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    if (nf->netdev && nfc->status_changed) {
        nfc->status_changed(nf, errp);
    }
}

static char *netfilter_get_position(Object *obj, Error **)
{
    return g_strdup(NETFILTER(obj)->position);
}

static void netfilter_set_position(Object *obj, const char *str, Error **)
{
    NetFilterState *nf = NETFILTER(obj);
    g_free(nf->position);
    nf->position = g_strdup(str);
}

static char *netfilter_get_insert(Object *obj, Error **)
{
    return g_strdup(NETFILTER(obj)->insert_before_flag ? "before" : "behind");
}

static void netfilter_set_insert(Object *obj, const char *str, Error **errp)
{
    NetFilterState *nf = NETFILTER(obj);
    if (strcmp(str, "before") != 0 && strcmp(str, "behind") != 0) {
        error_setg(errp, "Invalid value for netfilter insert, should be 'before' or 'behind'");
        return;
    }
    nf->insert_before_flag = !strcmp(str, "before");
}

// ---- Life cycle ------------------------------------------------------------------------

static void netfilter_init(Object *obj)
{
    NetFilterState *nf = NETFILTER(obj);
    nf->on = true;
    nf->insert_before_flag = false;
    nf->position = g_strdup("tail");
}

static void netfilter_complete(UserCreatable *uc, Error **errp)
{
    NetFilterState *nf = NETFILTER(uc);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(uc);
    if (!nf->netdev_id) {
        error_setg(errp, "Parameter 'netdev' is required");
        return;
    }

    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues =
        zuvo_find_net_clients_except(nf->netdev_id, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    if (queues < 1) {
        error_setg(errp, "Parameter '%s' expects %s", "netdev", "a network backend id");
        return;
    }
    if (queues > 1) {
        error_setg(errp, "multiqueue is not supported");
        return;
    }

    NetFilterState *position = nullptr;
    bool head = false;
    if (!strcmp(nf->position, "head")) {
        head = true;
    } else if (!strcmp(nf->position, "tail")) {
        // Appended below.
    } else if (strlen(nf->position) > 3 && g_str_has_prefix(nf->position, "id=")) {
        const char *id = nf->position + 3;
        Object *obj = object_resolve_path_component(object_get_objects_root(), id);
        if (!obj) {
            error_setg(errp, "filter '%s' not found", id);
            return;
        }
        position = reinterpret_cast<NetFilterState *>(object_dynamic_cast(obj, TYPE_NETFILTER));
        if (!position) {
            error_setg(errp, "object '%s' is not a network filter", id);
            return;
        }
        if (position->netdev != ncs[0]) {
            error_setg(errp, "filter '%s' belongs to a different netdev", id);
            return;
        }
    } else {
        error_setg(errp, "Parameter '%s' expects %s", "position", "'head', 'tail' or 'id=<id>'");
        return;
    }

    nf->netdev = ncs[0];
    if (nfc->setup) {
        Error *local_err = nullptr;
        nfc->setup(nf, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    if (position) {
        if (nf->insert_before_flag) {
            ZTAILQ_INSERT_BEFORE(position, nf, next);
        } else {
            ZTAILQ_INSERT_AFTER(&nf->netdev->filters, position, nf, next);
        }
    } else if (head) {
        ZTAILQ_INSERT_HEAD(&nf->netdev->filters, nf, next);
    } else {
        ZTAILQ_INSERT_TAIL(&nf->netdev->filters, nf, next);
    }
}

// At failover every filter that keeps this hook is switched off, through
// the setter so that its status hook runs.
static void default_handle_event(NetFilterState *nf, int event, Error **errp)
{
    if (event == COLO_EVENT_FAILOVER) {
        object_property_set_str(OBJECT(nf), "status", "off", errp);
    }
}

static void netfilter_finalize(Object *obj)
{
    NetFilterState *nf = NETFILTER(obj);
    NetFilterClass *nfc = NETFILTER_GET_CLASS(obj);
    if (nfc->cleanup) {
        nfc->cleanup(nf);
    }
    if (nf->netdev && !ZTAILQ_EMPTY(&nf->netdev->filters) && ZTAILQ_IN_USE(nf, next)) {
        ZTAILQ_REMOVE(&nf->netdev->filters, nf, next);
    }
    g_free(nf->netdev_id);
    nf->netdev_id = nullptr;
    g_free(nf->position);
    nf->position = nullptr;
}

static void netfilter_class_init(ObjectClass *oc, const void *)
{
    object_class_property_add_str(oc, "netdev", netfilter_get_netdev_id, netfilter_set_netdev_id);
    object_class_property_add_enum(oc, "queue", "NetFilterDirection", &NetFilterDirection_type_info,
                                   netfilter_get_direction, netfilter_set_direction);
    object_class_property_add_str(oc, "status", netfilter_get_status, netfilter_set_status);
    object_class_property_add_str(oc, "position", netfilter_get_position, netfilter_set_position);
    object_class_property_add_str(oc, "insert", netfilter_get_insert, netfilter_set_insert);

    USER_CREATABLE_CLASS(oc)->complete = netfilter_complete;
    NETFILTER_CLASS(oc)->handle_event = default_handle_event;
}

static void netfilter_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_USER_CREATABLE}, {}};
    static const TypeInfo info = {
        .name = TYPE_NETFILTER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(NetFilterState),
        .instance_init = netfilter_init,
        .instance_finalize = netfilter_finalize,
        .abstract = true,
        .class_size = sizeof(NetFilterClass),
        .class_init = netfilter_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}
type_init(netfilter_register_types)
