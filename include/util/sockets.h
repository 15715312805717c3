// Socket addresses: the textual syntax, and turning addresses into
// connected or listening sockets and back.  Sockets are plain
// close-on-exec descriptors.
#pragma once

#include "util/osdep.h"
#include "util/osdep-host.h"

struct Error;

#include "zapi/zapi-types-sockets.h"

// The generated types carry no member defaults and no automatic cleanup:
// declare addresses with "= {}" and free them with the zapi_free_ functions.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(SocketAddress, zapi_free_SocketAddress)

// True when getsockopt of SO_TYPE succeeds on FD.
bool fd_is_socket(int fd);

int inet_ai_family_from_address(InetSocketAddress *addr, Error **errp);
int inet_parse(InetSocketAddress *addr, const char *str, Error **errp);
// The option group inet_parse reads with.  Every parse fills a set of its
// own, not linked into the group, so that threads parse at once: the group
// itself never holds a set.
extern struct ZuvoOptsList inet_opts;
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
