// Socket addresses: parsing and printing the textual syntax, and opening
// inet and unix-domain sockets for them.  Vsock addresses parse but never
// open on this host.
#include "util/osdep.h"

#include <sys/stat.h>

#include "monitor/monitor.h"
#include "util/atomic.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "util/sockets.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "trace/trace-util.h"

ZuvoOptsList inet_opts = {
    .name = "InetSocketAddress",
    .implied_opt_name = "addr",
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(inet_opts.head),
    .desc = {
        {.name = "addr", .type = ZUVO_OPT_STRING},
        {.name = "numeric", .type = ZUVO_OPT_BOOL},
        {.name = "to", .type = ZUVO_OPT_NUMBER},
        {.name = "ipv4", .type = ZUVO_OPT_BOOL},
        {.name = "ipv6", .type = ZUVO_OPT_BOOL},
        {.name = "keep-alive", .type = ZUVO_OPT_BOOL},
        {.name = "keep-alive-count", .type = ZUVO_OPT_NUMBER},
        {.name = "keep-alive-idle", .type = ZUVO_OPT_NUMBER},
        {.name = "keep-alive-interval", .type = ZUVO_OPT_NUMBER},
        {},
    },
};

namespace {

// Whether connecting lookups ask for IPv4-mapped results; cleared for
// good the first time the resolver refuses that flag.
int useV4Mapped = 1;

constexpr size_t kUnixPathMax = sizeof(((struct sockaddr_un *)nullptr)->sun_path);
static_assert(kUnixPathMax == 108);

// The name of a listener's socket inside its private temporary directory.
constexpr char kPrivateSocketName[] = "socket";

int inet_getport(struct addrinfo *e)
{
    switch (e->ai_family) {
    case PF_INET6:
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(e->ai_addr)->sin6_port);
    case PF_INET:
        return ntohs(reinterpret_cast<struct sockaddr_in *>(e->ai_addr)->sin_port);
    default:
        return 0;
    }
}

void inet_setport(struct addrinfo *e, int port)
{
    switch (e->ai_family) {
    case PF_INET6:
        reinterpret_cast<struct sockaddr_in6 *>(e->ai_addr)->sin6_port = htons(uint16_t(port));
        break;
    case PF_INET:
        reinterpret_cast<struct sockaddr_in *>(e->ai_addr)->sin_port = htons(uint16_t(port));
        break;
    }
}

int inet_set_sockopts(int sock, InetSocketAddress *saddr, Error **errp)
{
    if (!(saddr->has_keep_alive && saddr->keep_alive)) {
        return 0;
    }
    int val = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &val, sizeof(val)) < 0) {
        error_setg_errno(errp, errno, "Unable to set keep-alive option on socket");
        return -1;
    }
    const struct {
        bool given;
        uint32_t value;
        int option;
        const char *what;
    } tcp_options[] = {
        {saddr->has_keep_alive_count, saddr->keep_alive_count, TCP_KEEPCNT, "count"},
        {saddr->has_keep_alive_idle, saddr->keep_alive_idle, TCP_KEEPIDLE, "idle"},
        {saddr->has_keep_alive_interval, saddr->keep_alive_interval, TCP_KEEPINTVL, "interval"},
    };
    for (const auto &o : tcp_options) {
        if (!o.given || !o.value) {
            continue;
        }
        val = int(o.value);
        if (setsockopt(sock, IPPROTO_TCP, o.option, &val, sizeof(val)) < 0) {
            error_setg_errno(errp, errno, "Unable to set TCP keep-alive %s option on socket",
                             o.what);
            return -1;
        }
    }
    return 0;
}

int try_bind(int socket, InetSocketAddress *saddr, struct addrinfo *e)
{
    if (e->ai_family == AF_INET6) {
        // One socket serves both families unless exactly one was asked for.
        int v6only = (!saddr->has_ipv4 && !saddr->has_ipv6) ||
                             (saddr->has_ipv4 && saddr->ipv4 && saddr->has_ipv6 && saddr->ipv6)
                         ? 0
                         : 1;
        for (;;) {
            setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
            int r = bind(socket, e->ai_addr, e->ai_addrlen);
            if (r == 0 || v6only || errno != EADDRINUSE) {
                return r;
            }
            v6only = 1; // the IPv4 half is taken: retry once for IPv6 alone
        }
    }
    return bind(socket, e->ai_addr, e->ai_addrlen);
}

// The one check of a port range, for text and structured addresses alike.
int inet_check_port_range(const InetSocketAddress *saddr, int port_min, Error **errp)
{
    if (saddr->has_to && saddr->to < port_min) {
        error_setg(errp, "Port range end '%u' is below the first port '%s'", saddr->to,
                   saddr->port ? saddr->port : "");
        return -1;
    }
    return 0;
}

int inet_listen_saddr(InetSocketAddress *saddr, int port_offset, int num, Error **errp)
{
    (void)port_offset;
    struct addrinfo ai = {}, *res = nullptr;
    char port[33];
    char uaddr[INET6_ADDRSTRLEN + 1];
    char uport[33];
    int rc, port_min, port_max, p;
    int slisten = -1;
    int saved_errno = 0;
    bool socket_created = false;
    Error *err = nullptr;

    ai.ai_flags = AI_PASSIVE;
    if (saddr->has_numeric && saddr->numeric) {
        ai.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_family = inet_ai_family_from_address(saddr, &err);
    if (err) {
        error_propagate(errp, err);
        return -1;
    }
    if (saddr->host == nullptr) {
        error_setg(errp, "host not specified");
        return -1;
    }
    if (saddr->port != nullptr) {
        pstrcpy(port, sizeof(port), saddr->port);
    } else {
        port[0] = '\0';
    }
    rc = getaddrinfo(strlen(saddr->host) ? saddr->host : nullptr, strlen(port) ? port : nullptr,
                     &ai, &res);
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", saddr->host, port,
                   gai_strerror(rc));
        return -1;
    }

    for (struct addrinfo *e = res; e != nullptr; e = e->ai_next) {
        getnameinfo(e->ai_addr, e->ai_addrlen, uaddr, INET6_ADDRSTRLEN, uport, 32,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        port_min = inet_getport(e);
        if (inet_check_port_range(saddr, port_min, errp) < 0) {
            goto fail;
        }
        port_max = saddr->has_to ? saddr->to : port_min;
        for (p = port_min; p <= port_max; p++) {
            if (slisten >= 0) {
                // Close the socket that failed with the previous port.
                close(slisten);
            }
            inet_setport(e, p);
            slisten = zuvo_socket(e->ai_family, e->ai_socktype, e->ai_protocol);
            if (slisten < 0) {
                if (p == port_min) {
                    saved_errno = errno;
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to recreate failed listening socket");
                goto fail;
            }
            socket_created = true;
            socket_set_fast_reuse(slisten);
            if (try_bind(slisten, saddr, e) < 0) {
                if (errno == EADDRINUSE) {
                    saved_errno = errno;
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to bind socket");
                goto fail;
            }
            if (listen(slisten, num)) {
                if (errno == EADDRINUSE) {
                    saved_errno = errno;
                    continue;
                }
                error_setg_errno(errp, errno, "Failed to listen on socket");
                goto fail;
            }
            // Success.
            if (inet_set_sockopts(slisten, saddr, errp) < 0) {
                goto fail;
            }
            freeaddrinfo(res);
            return slisten;
        }
    }
    if (socket_created) {
        error_setg_errno(errp, saved_errno, "Failed to find an available port");
    } else {
        error_setg_errno(errp, saved_errno, "Failed to create a socket");
    }
fail:
    saved_errno = errno;
    if (slisten >= 0) {
        close(slisten);
    }
    freeaddrinfo(res);
    errno = saved_errno;
    return -1;
}

struct addrinfo *inet_parse_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    struct addrinfo ai = {}, *res = nullptr;
    Error *err = nullptr;
    ai.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    if (zatomic_read(&useV4Mapped)) {
        ai.ai_flags |= AI_V4MAPPED;
    }
    ai.ai_socktype = SOCK_STREAM;
    ai.ai_family = inet_ai_family_from_address(saddr, &err);
    if (err) {
        error_propagate(errp, err);
        return nullptr;
    }
    if (saddr->host == nullptr || saddr->port == nullptr) {
        error_setg(errp, "host and/or port not specified");
        return nullptr;
    }
    int rc = getaddrinfo(saddr->host, saddr->port, &ai, &res);
    // Some resolvers refuse AI_V4MAPPED: stop asking for it.
    if (rc == EAI_BADFLAGS && (ai.ai_flags & AI_V4MAPPED)) {
        zatomic_set(&useV4Mapped, 0);
        ai.ai_flags &= ~AI_V4MAPPED;
        rc = getaddrinfo(saddr->host, saddr->port, &ai, &res);
    }
    if (rc != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", saddr->host, saddr->port,
                   gai_strerror(rc));
        return nullptr;
    }
    return res;
}

int inet_connect_addr(const InetSocketAddress *saddr, struct addrinfo *addr, Error **errp)
{
    int sock = zuvo_socket(addr->ai_family, addr->ai_socktype, addr->ai_protocol);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket family %d", addr->ai_family);
        return -1;
    }
    socket_set_fast_reuse(sock);
    int rc;
    do {
        rc = connect(sock, addr->ai_addr, addr->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s:%s'", saddr->host, saddr->port);
        close(sock);
        return -1;
    }
    return sock;
}

int unix_listen_saddr(UnixSocketAddress *saddr, int num, Error **errp)
{
    struct sockaddr_un un = {};
    int sock = -1;
    g_autofree char *pathbuf = nullptr;
    g_autofree char *tmpdir = nullptr;
    const char *path;
    size_t pathlen;

    sock = zuvo_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create Unix socket");
        return -1;
    }
    if (saddr->path[0]) {
        path = saddr->path;
    } else {
        // A fresh private directory holds the socket, so no other user can
        // race for the name in the shared temporary directory.
        GError *gerr = nullptr;
        tmpdir = g_dir_make_tmp("zuvo-socket-XXXXXX", &gerr);
        if (!tmpdir) {
            error_setg(errp, "Failed to make a temporary socket %s", gerr->message);
            g_error_free(gerr);
            goto err;
        }
        path = pathbuf = g_strdup_printf("%s/%s", tmpdir, kPrivateSocketName);
    }
    pathlen = strlen(path);
    if (pathlen > kUnixPathMax) {
        error_setg(errp, "UNIX socket path '%s' is too long", path);
        error_append_hint(errp, "Path must be less than %zu bytes\n", kUnixPathMax);
        goto err;
    }
    {
        // Replace a stale socket left by an earlier run, but never any
        // other kind of file.
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && unlink(path) < 0 &&
            errno != ENOENT) {
            error_setg_errno(errp, errno, "Failed to unlink socket %s", path);
            goto err;
        }
    }
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, path, pathlen);
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) < 0) {
        error_setg_errno(errp, errno, "Failed to bind socket to %s", path);
        goto err;
    }
    if (listen(sock, num) < 0) {
        error_setg_errno(errp, errno, "Failed to listen on socket");
        goto err;
    }
    return sock;

err:
    close(sock);
    if (tmpdir) {
        unlink(pathbuf); // bound before a failed listen
        rmdir(tmpdir);
    }
    return -1;
}

int unix_connect_saddr(UnixSocketAddress *saddr, Error **errp)
{
    struct sockaddr_un un = {};
    if (saddr->path == nullptr) {
        error_setg(errp, "unix connect: no path specified");
        return -1;
    }
    int sock = zuvo_socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket");
        return -1;
    }
    size_t pathlen = strlen(saddr->path);
    if (pathlen > kUnixPathMax) {
        error_setg(errp, "UNIX socket path '%s' is too long", saddr->path);
        error_append_hint(errp, "Path must be less than %zu bytes\n", kUnixPathMax);
        close(sock);
        return -1;
    }
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, saddr->path, pathlen);
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<struct sockaddr *>(&un), sizeof(un));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s'", saddr->path);
        close(sock);
        return -1;
    }
    return sock;
}

int inet_dgram_saddr(InetSocketAddress *sraddr, InetSocketAddress *sladdr, Error **errp)
{
    struct addrinfo ai = {}, *peer = nullptr, *local = nullptr;
    const char *addr;
    const char *port;
    int sock = -1, rc;
    Error *err = nullptr;

    ai.ai_flags = AI_CANONNAME | AI_V4MAPPED | AI_ADDRCONFIG;
    ai.ai_family = inet_ai_family_from_address(sraddr, &err);
    ai.ai_socktype = SOCK_DGRAM;
    if (err) {
        error_propagate(errp, err);
        goto err;
    }
    addr = sraddr->host;
    port = sraddr->port;
    if (addr == nullptr || strlen(addr) == 0) {
        addr = "localhost";
    }
    if (port == nullptr || strlen(port) == 0) {
        error_setg(errp, "remote port not specified");
        goto err;
    }
    if ((rc = getaddrinfo(addr, port, &ai, &peer)) != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", addr, port,
                   gai_strerror(rc));
        goto err;
    }

    ai = {};
    ai.ai_flags = AI_PASSIVE;
    ai.ai_family = peer->ai_family;
    ai.ai_socktype = SOCK_DGRAM;
    if (sladdr) {
        addr = sladdr->host;
        port = sladdr->port;
        if (addr == nullptr || strlen(addr) == 0) {
            addr = nullptr;
        }
        if (!port || strlen(port) == 0) {
            port = "0";
        }
    } else {
        addr = nullptr;
        port = "0";
    }
    if ((rc = getaddrinfo(addr, port, &ai, &local)) != 0) {
        error_setg(errp, "address resolution failed for %s:%s: %s", addr, port,
                   gai_strerror(rc));
        goto err;
    }

    sock = zuvo_socket(peer->ai_family, peer->ai_socktype, peer->ai_protocol);
    if (sock < 0) {
        error_setg_errno(errp, errno, "Failed to create socket family %d", peer->ai_family);
        goto err;
    }
    socket_set_fast_reuse(sock);
    if (bind(sock, local->ai_addr, local->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to bind socket");
        goto err;
    }
    if (connect(sock, peer->ai_addr, peer->ai_addrlen) < 0) {
        error_setg_errno(errp, errno, "Failed to connect to '%s:%s'", sraddr->host,
                         sraddr->port);
        goto err;
    }
    freeaddrinfo(local);
    freeaddrinfo(peer);
    return sock;

err:
    if (sock != -1) {
        close(sock);
    }
    if (local) {
        freeaddrinfo(local);
    }
    if (peer) {
        freeaddrinfo(peer);
    }
    return -1;
}

SocketAddress *socket_sockaddr_to_address_inet(struct sockaddr_storage *sa, socklen_t salen,
                                               Error **errp)
{
    char host[1025];
    char serv[32];
    int ret = getnameinfo(reinterpret_cast<struct sockaddr *>(sa), salen, host, sizeof(host),
                          serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
    if (ret != 0) {
        error_setg(errp, "Cannot format numeric socket address: %s", gai_strerror(ret));
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_INET;
    InetSocketAddress *inet = &addr->u.inet;
    inet->host = g_strdup(host);
    inet->port = g_strdup(serv);
    if (sa->ss_family == AF_INET) {
        inet->has_ipv4 = inet->ipv4 = true;
    } else {
        inet->has_ipv6 = inet->ipv6 = true;
    }
    return addr;
}

SocketAddress *socket_sockaddr_to_address_unix(struct sockaddr_storage *sa, socklen_t salen)
{
    auto *su = reinterpret_cast<struct sockaddr_un *>(sa);
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    size_t len = salen > 2 ? size_t(salen) - 2 : 0;
    addr->u.z_unix.path = g_strndup(su->sun_path, MIN(len, kUnixPathMax));
    return addr;
}

// A listener on a generated path lives alone in a private directory made
// for it (see unix_listen_saddr); once its socket is gone the directory
// goes too.  rmdir removes nothing but an empty directory.
void remove_private_socket_dir(const char *path)
{
    g_autofree char *dir = g_path_get_dirname(path);
    g_autofree char *parent = g_path_get_dirname(dir);
    g_autofree char *dirname = g_path_get_basename(dir);
    g_autofree char *name = g_path_get_basename(path);
    if (g_str_equal(name, kPrivateSocketName) && g_str_has_prefix(dirname, "zuvo-socket-") &&
        g_str_equal(parent, g_get_tmp_dir())) {
        rmdir(dir);
    }
}

// Reads the last port of a range ("to="); whether it lies below the first
// port is checked where every address is listened on (inet_listen_saddr).
int inet_parse_to(InetSocketAddress *addr, ZuvoOpts *opts, Error **errp)
{
    if (!zuvo_opt_find(opts, "to")) {
        return 0;
    }
    uint64_t to = zuvo_opt_get_number(opts, "to", 0);
    if (to > 65535) {
        error_setg(errp, "Port range end '%" PRIu64 "' is above 65535", to);
        return -1;
    }
    addr->has_to = true;
    addr->to = uint16_t(to);
    return 0;
}

// Reads one of the 32-bit keep-alive numbers; a larger value is refused
// rather than cut to its low bits.
int inet_parse_uint32(ZuvoOpts *opts, const char *name, bool *has, uint32_t *value,
                      Error **errp)
{
    if (!zuvo_opt_find(opts, name)) {
        return 0;
    }
    uint64_t v = zuvo_opt_get_number(opts, name, 0);
    if (v > UINT32_MAX) {
        error_setg(errp, "Value '%s' is too large for parameter '%s'", zuvo_opt_get(opts, name),
                   name);
        return -1;
    }
    *has = true;
    *value = uint32_t(v);
    return 0;
}

} // namespace

bool fd_is_socket(int fd)
{
    int optval;
    socklen_t optlen = sizeof(optval);
    return !getsockopt(fd, SOL_SOCKET, SO_TYPE, &optval, &optlen);
}

NetworkAddressFamily inet_netfamily(int family)
{
    switch (family) {
    case PF_INET6:
        return NETWORK_ADDRESS_FAMILY_IPV6;
    case PF_INET:
        return NETWORK_ADDRESS_FAMILY_IPV4;
    case PF_UNIX:
        return NETWORK_ADDRESS_FAMILY_UNIX;
    }
    return NETWORK_ADDRESS_FAMILY_UNKNOWN;
}

int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp)
{
    if (addr->has_ipv6 && addr->has_ipv4 && !addr->ipv6 && !addr->ipv4) {
        error_setg(errp, "Cannot disable IPv4 and IPv6 at same time");
        return PF_UNSPEC;
    }
    if ((addr->has_ipv6 && addr->ipv6) && (addr->has_ipv4 && addr->ipv4)) {
        // One socket serving both, unless a host names one family.
        return addr->host && *addr->host ? PF_UNSPEC : PF_INET6;
    }
    if ((addr->has_ipv6 && addr->ipv6) || (addr->has_ipv4 && !addr->ipv4)) {
        return PF_INET6;
    }
    if ((addr->has_ipv4 && addr->ipv4) || (addr->has_ipv6 && !addr->ipv6)) {
        return PF_INET;
    }
    return PF_UNSPEC;
}

int inet_parse(InetSocketAddress *addr, const char *str, Error **errp)
{
    *addr = InetSocketAddress();
    // A set of our own: connects and resolutions parse on worker threads.
    ZuvoOpts *opts = zuvo_opts_create_private(&inet_opts);
    int ret = -1;
    const char *addr_str;
    const struct {
        const char *name;
        bool *has;
        bool *value;
    } bools[] = {
        {"numeric", &addr->has_numeric, &addr->numeric},
        {"ipv4", &addr->has_ipv4, &addr->ipv4},
        {"ipv6", &addr->has_ipv6, &addr->ipv6},
        {"keep-alive", &addr->has_keep_alive, &addr->keep_alive},
    };
    const struct {
        const char *name;
        bool *has;
        uint32_t *value;
    } numbers[] = {
        {"keep-alive-count", &addr->has_keep_alive_count, &addr->keep_alive_count},
        {"keep-alive-idle", &addr->has_keep_alive_idle, &addr->keep_alive_idle},
        {"keep-alive-interval", &addr->has_keep_alive_interval, &addr->keep_alive_interval},
    };
    if (!zuvo_opts_do_parse(opts, str, "addr", errp)) {
        goto out;
    }
    addr_str = zuvo_opt_get(opts, "addr");
    if (!addr_str) {
        error_setg(errp, "error parsing address ''");
        goto out;
    }
    if (addr_str[0] == '[') {
        const char *close = strstr(addr_str, "]:");
        if (!close || close == addr_str + 1 || close[2] == '\0') {
            error_setg(errp, "error parsing IPv6 address '%s'", addr_str);
            goto out;
        }
        addr->host = g_strndup(addr_str + 1, size_t(close - addr_str - 1));
        addr->port = g_strdup(close + 2);
    } else {
        const char *colon = strchr(addr_str, ':');
        if (!colon || colon[1] == '\0') {
            error_setg(errp, "error parsing address '%s'", addr_str);
            goto out;
        }
        addr->host = g_strndup(addr_str, size_t(colon - addr_str));
        addr->port = g_strdup(colon + 1);
    }
    if (inet_parse_to(addr, opts, errp) < 0) {
        goto out;
    }
    for (const auto &b : bools) {
        if (zuvo_opt_find(opts, b.name)) {
            *b.has = true;
            *b.value = zuvo_opt_get_bool(opts, b.name, false);
        }
    }
    for (const auto &n : numbers) {
        if (inet_parse_uint32(opts, n.name, n.has, n.value, errp) < 0) {
            goto out;
        }
    }
    ret = 0;
out:
    if (ret < 0) {
        g_free(addr->host);
        g_free(addr->port);
        *addr = InetSocketAddress();
    }
    zuvo_opts_del(opts);
    return ret;
}

int inet_connect_saddr(InetSocketAddress *saddr, Error **errp)
{
    Error *local_err = nullptr;
    struct addrinfo *res = inet_parse_connect_saddr(saddr, errp);
    if (!res) {
        return -1;
    }
    int sock = -1;
    for (struct addrinfo *e = res; e != nullptr; e = e->ai_next) {
        error_free(local_err);
        local_err = nullptr;
        sock = inet_connect_addr(saddr, e, &local_err);
        if (sock >= 0) {
            break;
        }
    }
    freeaddrinfo(res);
    if (sock < 0) {
        error_propagate(errp, local_err);
        return sock;
    }
    if (inet_set_sockopts(sock, saddr, errp) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

int inet_connect(const char *str, Error **errp)
{
    InetSocketAddress addr = {};
    if (inet_parse(&addr, str, errp) != 0) {
        return -1;
    }
    int sock = inet_connect_saddr(&addr, errp);
    g_free(addr.host);
    g_free(addr.port);
    return sock;
}

int unix_listen(const char *str, Error **errp)
{
    UnixSocketAddress saddr = {};
    saddr.path = const_cast<char *>(str);
    return unix_listen_saddr(&saddr, 1, errp);
}

int unix_connect(const char *path, Error **errp)
{
    UnixSocketAddress saddr = {};
    saddr.path = const_cast<char *>(path);
    return unix_connect_saddr(&saddr, errp);
}

char *socket_uri(SocketAddress *addr)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return g_strdup_printf("tcp:%s:%s", addr->u.inet.host, addr->u.inet.port);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return g_strdup_printf("unix:%s", addr->u.z_unix.path);
    case SOCKET_ADDRESS_TYPE_FD:
        return g_strdup_printf("fd:%s", addr->u.fd.str);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        return g_strdup_printf("vsock:%s:%s", addr->u.vsock.cid, addr->u.vsock.port);
    default:
        return g_strdup("unknown address type");
    }
}

SocketAddress *socket_parse(const char *str, Error **errp)
{
    g_autoptr(SocketAddress) addr = g_new0(SocketAddress, 1);
    if (strstart(str, "unix:", nullptr)) {
        if (str[5] == '\0') {
            error_setg(errp, "invalid Unix socket address");
            return nullptr;
        }
        addr->type = SOCKET_ADDRESS_TYPE_UNIX;
        addr->u.z_unix.path = g_strdup(str + 5);
    } else if (strstart(str, "fd:", nullptr)) {
        if (str[3] == '\0') {
            error_setg(errp, "invalid file descriptor address");
            return nullptr;
        }
        addr->type = SOCKET_ADDRESS_TYPE_FD;
        addr->u.fd.str = g_strdup(str + 3);
    } else if (strstart(str, "vsock:", nullptr)) {
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return nullptr;
    } else if (strstart(str, "tcp:", nullptr)) {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        if (inet_parse(&addr->u.inet, str + 4, errp)) {
            return nullptr;
        }
    } else {
        addr->type = SOCKET_ADDRESS_TYPE_INET;
        if (inet_parse(&addr->u.inet, str, errp)) {
            return nullptr;
        }
    }
    return static_cast<SocketAddress *>(g_steal_pointer(&addr));
}

int socket_get_fd(const char *fdstr, Error **errp)
{
    Monitor *cur_mon = monitor_cur();
    int fd;
    if (cur_mon) {
        fd = monitor_get_fd(cur_mon, fdstr, errp);
        if (fd < 0) {
            return -1;
        }
    } else {
        int ret = zuvo_strtoi(fdstr, nullptr, 10, &fd);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Unable to parse FD number %s", fdstr);
            return -1;
        }
    }
    if (!fd_is_socket(fd)) {
        error_setg(errp, "File descriptor '%s' is not a socket", fdstr);
        close(fd);
        return -1;
    }
    return fd;
}

int socket_address_parse_named_fd(SocketAddress *addr, Error **errp)
{
    if (addr->type != SOCKET_ADDRESS_TYPE_FD) {
        return 0;
    }
    int fd = socket_get_fd(addr->u.fd.str, errp);
    if (fd < 0) {
        return fd;
    }
    g_free(addr->u.fd.str);
    addr->u.fd.str = g_strdup_printf("%d", fd);
    return 0;
}

int socket_connect(SocketAddress *addr, Error **errp)
{
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_connect_saddr(&addr->u.inet, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_connect_saddr(&addr->u.z_unix, errp);
    case SOCKET_ADDRESS_TYPE_FD:
        return socket_get_fd(addr->u.fd.str, errp);
    case SOCKET_ADDRESS_TYPE_VSOCK:
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return -1;
    default:
        abort();
    }
}

int socket_listen(SocketAddress *addr, int num, Error **errp)
{
    trace_socket_listen(num);
    switch (addr->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_listen_saddr(&addr->u.inet, 0, num, errp);
    case SOCKET_ADDRESS_TYPE_UNIX:
        return unix_listen_saddr(&addr->u.z_unix, num, errp);
    case SOCKET_ADDRESS_TYPE_FD: {
        int fd = socket_get_fd(addr->u.fd.str, errp);
        if (fd < 0) {
            return -1;
        }
        // Put the socket into listening state, or change its backlog.
        if (listen(fd, num) != 0) {
            error_setg_errno(errp, errno, "Failed to listen on fd socket");
            close(fd);
            return -1;
        }
        return fd;
    }
    case SOCKET_ADDRESS_TYPE_VSOCK:
        error_setg(errp, "socket family AF_VSOCK unsupported");
        return -1;
    default:
        abort();
    }
}

void socket_listen_cleanup(int fd, Error **errp)
{
    SocketAddress *addr = socket_local_address(fd, errp);
    if (!addr) {
        return;
    }
    if (addr->type == SOCKET_ADDRESS_TYPE_UNIX && addr->u.z_unix.path) {
        if (unlink(addr->u.z_unix.path) < 0 && errno != ENOENT) {
            error_setg_errno(errp, errno, "Failed to unlink socket %s", addr->u.z_unix.path);
        } else {
            remove_private_socket_dir(addr->u.z_unix.path);
        }
    }
    zapi_free_SocketAddress(addr);
}

int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp)
{
    switch (remote->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        return inet_dgram_saddr(&remote->u.inet, local ? &local->u.inet : nullptr, errp);
    default:
        error_setg(errp, "socket type unsupported for datagram");
        return -1;
    }
}

SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp)
{
    switch (sa->ss_family) {
    case AF_INET:
    case AF_INET6:
        return socket_sockaddr_to_address_inet(sa, salen, errp);
    case AF_UNIX:
        return socket_sockaddr_to_address_unix(sa, salen);
    default:
        error_setg(errp, "socket family %d unsupported", sa->ss_family);
        return nullptr;
    }
}

SocketAddress *socket_local_address(int fd, Error **errp)
{
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &sslen) < 0) {
        error_setg_errno(errp, errno, "%s", "Unable to query local socket address");
        return nullptr;
    }
    return socket_sockaddr_to_address(&ss, sslen, errp);
}

// Moves a cloned record's members into DST and frees the record itself.
template <typename T>
static void take_members(T *dst, T *clone)
{
    *dst = *clone;
    g_free(clone);
}

SocketAddress *socket_address_flatten(SocketAddressLegacy *addr_legacy)
{
    if (!addr_legacy) {
        return nullptr;
    }
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = addr_legacy->type;
    switch (addr_legacy->type) {
    case SOCKET_ADDRESS_TYPE_INET:
        take_members(&addr->u.inet, ZAPI_CLONE(InetSocketAddress, addr_legacy->u.inet.data));
        break;
    case SOCKET_ADDRESS_TYPE_UNIX:
        take_members(&addr->u.z_unix,
                     ZAPI_CLONE(UnixSocketAddress, addr_legacy->u.z_unix.data));
        break;
    case SOCKET_ADDRESS_TYPE_VSOCK:
        take_members(&addr->u.vsock,
                     ZAPI_CLONE(VsockSocketAddress, addr_legacy->u.vsock.data));
        break;
    case SOCKET_ADDRESS_TYPE_FD:
        take_members(&addr->u.fd, ZAPI_CLONE(FdSocketAddress, addr_legacy->u.fd.data));
        break;
    default:
        abort();
    }
    return addr;
}


