// The shared name resolver: expands an internet address with a host name
// into one numeric address per result of the system resolver, in its
// order; other kinds of address stay as they are.
#pragma once

#include "io/task.h"
#include "util/sockets.h"

#define TYPE_ZIO_DNS_RESOLVER "zio-dns-resolver"
OBJECT_DECLARE_SIMPLE_TYPE(ZIODNSResolver, ZIO_DNS_RESOLVER)

struct ZIODNSResolver {
    Object parent = {};
};

// Created on first use (from any thread) and never freed.
ZIODNSResolver *zio_dns_resolver_get_instance(void);
// Fills *NADDRS and *ADDRS with new addresses the caller frees.
int zio_dns_resolver_lookup_sync(ZIODNSResolver *resolver, SocketAddress *addr, size_t *naddrs,
                                 SocketAddress ***addrs, Error **errp);
// Resolves in a worker thread; FUNC runs in the default main context.
void zio_dns_resolver_lookup_async(ZIODNSResolver *resolver, SocketAddress *addr, ZIOTaskFunc func,
                                   gpointer opaque, GDestroyNotify notify);
// In FUNC: copies of the results (0 and null after a failed lookup).
void zio_dns_resolver_lookup_result(ZIODNSResolver *resolver, ZIOTask *task, size_t *naddrs,
                                    SocketAddress ***addrs);
