// Socket addresses: the textual syntax, and turning addresses into
// connected or listening sockets and back.  Sockets are plain
// close-on-exec descriptors.
#pragma once

#include "util/osdep.h"
#include "util/osdep-host.h"

struct Error;

#if __has_include("zapi/zapi-types-sockets.h")
#include "zapi/zapi-types-sockets.h"
#else
// The address types of the management schema, in the generated shape,
// until the schema's socket module is generated.
typedef enum SocketAddressType {
    SOCKET_ADDRESS_TYPE_INET = 0,
    SOCKET_ADDRESS_TYPE_UNIX = 1,
    SOCKET_ADDRESS_TYPE_VSOCK = 2,
    SOCKET_ADDRESS_TYPE_FD = 3,
    SOCKET_ADDRESS_TYPE__MAX = 4,
} SocketAddressType;

typedef enum NetworkAddressFamily {
    NETWORK_ADDRESS_FAMILY_IPV4 = 0,
    NETWORK_ADDRESS_FAMILY_IPV6 = 1,
    NETWORK_ADDRESS_FAMILY_UNIX = 2,
    NETWORK_ADDRESS_FAMILY_VSOCK = 3,
    NETWORK_ADDRESS_FAMILY_UNKNOWN = 4,
    NETWORK_ADDRESS_FAMILY__MAX = 5,
} NetworkAddressFamily;

typedef struct InetSocketAddress {
    char *host = nullptr;
    char *port = nullptr;
    bool has_numeric = false;
    bool numeric = false;
    bool has_to = false;
    uint16_t to = 0;
    bool has_ipv4 = false;
    bool ipv4 = false;
    bool has_ipv6 = false;
    bool ipv6 = false;
    bool has_keep_alive = false;
    bool keep_alive = false;
    bool has_keep_alive_count = false;
    uint32_t keep_alive_count = 0;
    bool has_keep_alive_idle = false;
    uint32_t keep_alive_idle = 0;
    bool has_keep_alive_interval = false;
    uint32_t keep_alive_interval = 0;
} InetSocketAddress;

typedef struct UnixSocketAddress {
    char *path = nullptr;
} UnixSocketAddress;

typedef struct VsockSocketAddress {
    char *cid = nullptr;
    char *port = nullptr;
} VsockSocketAddress;

typedef struct FdSocketAddress {
    char *str = nullptr;
} FdSocketAddress;

typedef struct SocketAddress {
    SocketAddressType type = SOCKET_ADDRESS_TYPE_INET;
    union {
        InetSocketAddress inet;
        UnixSocketAddress z_unix;
        VsockSocketAddress vsock;
        FdSocketAddress fd;
    } u = {};
} SocketAddress;

typedef struct InetSocketAddressWrapper {
    InetSocketAddress *data = nullptr;
} InetSocketAddressWrapper;
typedef struct UnixSocketAddressWrapper {
    UnixSocketAddress *data = nullptr;
} UnixSocketAddressWrapper;
typedef struct VsockSocketAddressWrapper {
    VsockSocketAddress *data = nullptr;
} VsockSocketAddressWrapper;
typedef struct FdSocketAddressWrapper {
    FdSocketAddress *data = nullptr;
} FdSocketAddressWrapper;

typedef struct SocketAddressLegacy {
    SocketAddressType type = SOCKET_ADDRESS_TYPE_INET;
    union {
        InetSocketAddressWrapper inet;
        UnixSocketAddressWrapper z_unix;
        VsockSocketAddressWrapper vsock;
        FdSocketAddressWrapper fd;
    } u = {};
} SocketAddressLegacy;

void zapi_free_InetSocketAddress(InetSocketAddress *obj);
void zapi_free_UnixSocketAddress(UnixSocketAddress *obj);
void zapi_free_SocketAddress(SocketAddress *obj);
void zapi_free_SocketAddressLegacy(SocketAddressLegacy *obj);
#endif

// The generated types carry no member defaults and no automatic cleanup:
// declare addresses with "= {}" and free them with the zapi_free_ functions.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(SocketAddress, zapi_free_SocketAddress)

// True when getsockopt of SO_TYPE succeeds on FD.
bool fd_is_socket(int fd);

int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp);
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);
int inet_connect(const char *str, Error **errp);
int inet_connect_saddr(InetSocketAddress *saddr, Error **errp);
NetworkAddressFamily inet_netfamily(int family);

int unix_listen(const char *path, Error **errp);
int unix_connect(const char *path, Error **errp);

char *socket_uri(SocketAddress *addr);
SocketAddress *socket_parse(const char *str, Error **errp);
int socket_connect(SocketAddress *addr, Error **errp);
int socket_listen(SocketAddress *addr, int num, Error **errp);
void socket_listen_cleanup(int fd, Error **errp);
int socket_dgram(SocketAddress *remote, SocketAddress *local, Error **errp);
int socket_get_fd(const char *fdstr, Error **errp);
int socket_address_parse_named_fd(SocketAddress *addr, Error **errp);
SocketAddress *socket_sockaddr_to_address(struct sockaddr_storage *sa, socklen_t salen,
                                          Error **errp);
SocketAddress *socket_local_address(int fd, Error **errp);
SocketAddress *socket_address_flatten(SocketAddressLegacy *addr);
