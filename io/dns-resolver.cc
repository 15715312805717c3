// The name resolver.  Lookups are passive (for binding) stream lookups;
// each result keeps every option of the requested address and names the
// host and port numerically.
#include "util/osdep.h"

#include <mutex>

#include "io/dns-resolver.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"

static_assert(std::is_standard_layout_v<ZIODNSResolver>);

namespace {

struct ZIODNSResolverLookupData {
    SocketAddress *addr = nullptr;
    SocketAddress **addrs = nullptr;
    size_t naddrs = 0;
};

// The longest port text copied; longer ones are cut.
constexpr size_t kPortMax = 32;
constexpr size_t kNumericHostMax = 64;
constexpr size_t kNumericServMax = 31;

void free_addresses(SocketAddress **addrs, size_t naddrs)
{
    for (size_t i = 0; i < naddrs; i++) {
        zapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
}

int lookup_inet(SocketAddress *addr, size_t *naddrs, SocketAddress ***addrs, Error **errp)
{
    InetSocketAddress *inet = &addr->u.inet;
    struct addrinfo ai = {}, *res = nullptr;
    char port[kPortMax + 1];
    Error *err = nullptr;

    *naddrs = 0;
    *addrs = nullptr;
    ai.ai_flags = AI_PASSIVE;
    if (inet->has_numeric && inet->numeric) {
        ai.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    ai.ai_family = inet_ai_family_from_address(inet, &err);
    ai.ai_socktype = SOCK_STREAM;
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (!inet->host) {
        error_setg(errp, "host not specified");
        return -1;
    }
    if (inet->port) {
        pstrcpy(port, sizeof(port), inet->port);
    } else {
        port[0] = '\0';
    }

    int rc = getaddrinfo(inet->host[0] ? inet->host : nullptr, port[0] ? port : nullptr, &ai, &res);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", inet->host, port,
                   gai_strerror(rc));
        return -1;
    }

    size_t n = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        n++;
    }
    *addrs = g_new0(SocketAddress *, n ? n : 1);
    size_t i = 0;
    for (struct addrinfo *e = res; e; e = e->ai_next, i++) {
        char host[kNumericHostMax + 1] = "", serv[kNumericServMax + 1] = "";
        getnameinfo(e->ai_addr, e->ai_addrlen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        SocketAddress *one = ZAPI_CLONE(SocketAddress, addr);
        g_free(one->u.inet.host);
        g_free(one->u.inet.port);
        one->u.inet.host = g_strdup(host);
        one->u.inet.port = g_strdup(serv);
        one->u.inet.has_numeric = true;
        one->u.inet.numeric = true;
        (*addrs)[i] = one;
    }
    *naddrs = n;
    freeaddrinfo(res);
    return 0;
}

void lookup_worker(ZIOTask *task, gpointer opaque)
{
    auto *data = static_cast<ZIODNSResolverLookupData *>(opaque);
    ZIODNSResolver *resolver = ZIO_DNS_RESOLVER(zio_task_get_source(task));
    Error *err = nullptr;

    if (zio_dns_resolver_lookup_sync(resolver, data->addr, &data->naddrs, &data->addrs, &err) < 0) {
        zio_task_set_error(task, err);
        return;
    }
    // Freed with the task, as the worker's data.
    zio_task_set_result_pointer(task, data, nullptr);
}

void lookup_data_free(gpointer opaque)
{
    auto *data = static_cast<ZIODNSResolverLookupData *>(opaque);
    zapi_free_SocketAddress(data->addr);
    free_addresses(data->addrs, data->naddrs);
    g_free(data);
}

} // namespace

ZIODNSResolver *zio_dns_resolver_get_instance(void)
{
    static std::once_flag once;
    static ZIODNSResolver *instance;
    std::call_once(once, [] { instance = ZIO_DNS_RESOLVER(object_new(TYPE_ZIO_DNS_RESOLVER)); });
    return instance;
}

int zio_dns_resolver_lookup_sync(ZIODNSResolver *, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return lookup_inet(addr, naddrs, addrs, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
    case SOCKET_ADDRESS_TYPE_VSOCK:
    case SOCKET_ADDRESS_TYPE_FD:
        *naddrs = 1;
        *addrs = g_new0(SocketAddress *, 1);
        (*addrs)[0] = ZAPI_CLONE(SocketAddress, addr);
        return 0;
    default:
        g_error("zio_dns_resolver_lookup_sync: unknown socket address type %d", int(addr->type));
    }
}

void zio_dns_resolver_lookup_async(ZIODNSResolver *resolver, SocketAddress *addr, ZIOTaskFunc func,
                                   gpointer opaque, GDestroyNotify notify)
{
    ZIOTask *task = zio_task_new(OBJECT(resolver), func, opaque, notify);
    auto *data = g_new0(ZIODNSResolverLookupData, 1);

    data->addr = ZAPI_CLONE(SocketAddress, addr);
    zio_task_run_in_thread(task, lookup_worker, data, lookup_data_free, nullptr);
}

void zio_dns_resolver_lookup_result(ZIODNSResolver *, ZIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs)
{
    auto *data = static_cast<ZIODNSResolverLookupData *>(zio_task_get_result_pointer(task));

    *naddrs = 0;
    *addrs = nullptr;
    if (!data) {
        return;
    }
    *naddrs = data->naddrs;
    *addrs = g_new0(SocketAddress *, data->naddrs ? data->naddrs : 1);
    for (size_t i = 0; i < data->naddrs; i++) {
        (*addrs)[i] = ZAPI_CLONE(SocketAddress, data->addrs[i]);
    }
}

static void zio_dns_resolver_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_ZIO_DNS_RESOLVER,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ZIODNSResolver),
    };
    type_register_static(&info);
}

type_init(zio_dns_resolver_register_types)
