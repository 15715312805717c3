// The "dbus-vmstate" back end: peer processes on a D-Bus bus that keep state
// of their own hand it over for snapshots and migration.  The blob code is
// apart from the bus so that crafted blobs can be fed to it directly.
#pragma once

#include "util/osdep.h"

#include <gio/gio.h>

#include <string>
#include <vector>

#include "zom/object.h"

#define TYPE_DBUS_VMSTATE "dbus-vmstate"

typedef struct DBusVMState {
    Object parent;
    GDBusConnection *bus = nullptr;
    char *dbus_addr = nullptr;
    char *id_list = nullptr;
    uint32_t data_size = 0;
    uint8_t *data = nullptr;
} DBusVMState;
DECLARE_INSTANCE_CHECKER(DBusVMState, DBUS_VMSTATE, TYPE_DBUS_VMSTATE)

// A peer's id is 1 to 255 bytes; its state at most 1 MiB.
constexpr size_t DBUS_VMSTATE_ID_MAX = 255;
constexpr size_t DBUS_VMSTATE_SIZE_LIMIT = 1 << 20;

// What the blob code asks of a peer.  SAVE returns the first value of the
// peer's "Save" reply (of any type; an empty reply as the empty tuple), or
// null with *ERR set; LOAD hands the peer its state.
typedef struct DBusVMStatePeerOps {
    GVariant *(*save)(void *peer, GError **err);
    bool (*load)(void *peer, const uint8_t *data, size_t size, GError **err);
} DBusVMStatePeerOps;

// The peers of one save or load, in the order they were found.
struct DBusVMStatePeer {
    std::string id;
    void *peer;
};
typedef std::vector<DBusVMStatePeer> DBusVMStatePeers;

// Packs the state of every peer into a new blob (big-endian count, then id
// length, id, state length and state per peer).  A peer whose state cannot
// be had is reported and left out; the count still says every peer.
// Returns false, having reported why, when the blob cannot be made.
[[nodiscard]] bool dbus_vmstate_save_peers(const DBusVMStatePeers &peers,
                                           const DBusVMStatePeerOps *ops, uint8_t **data,
                                           uint32_t *size);

// Hands every entry of the blob DATA (SIZE bytes, untrusted) to the peer
// of its id; returns 0 when all were restored, else -1 having reported
// why.  Entries before a failing one have been handed over.
[[nodiscard]] int dbus_vmstate_load_peers(const uint8_t *data, uint32_t size,
                                          const DBusVMStatePeers &peers,
                                          const DBusVMStatePeerOps *ops);
