// The "tap" network back end: a host TAP adapter named by "ifname".
#pragma once

#include "net/net.h"
#include "zapi/zapi-types-net.h"

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
// Per-queue enable and disable: a tap back end has one queue, -ENOTSUP.
int tap_enable(NetClientState *nc);
int tap_disable(NetClientState *nc);
// For tests and diagnostics: the frames read ahead that wait for the main
// loop, and whether the reader thread still reads.
int tap_win32_frames_waiting(NetClientState *nc);
bool tap_win32_reader_running(NetClientState *nc);
