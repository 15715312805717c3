// The "tap" network back end: a host TAP adapter named by "ifname".
#pragma once

#include "net/net.h"
#include "zapi/zapi-types-net.h"

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
// Per-queue enable and disable: a tap back end has one queue, -ENOTSUP.
int tap_enable(NetClientState *nc);
int tap_disable(NetClientState *nc);
