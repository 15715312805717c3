// The clipboard broker: peers (host front ends, guest agents) share three
// selections; each holds the current offer of its owner, whose data is
// fetched lazily, and a serial that settles host/guest races.
#pragma once

#include "util/osdep.h"
#include "util/notify.h"

typedef enum ZuvoClipboardSelection {
    ZUVO_CLIPBOARD_SELECTION_CLIPBOARD,
    ZUVO_CLIPBOARD_SELECTION_PRIMARY,
    ZUVO_CLIPBOARD_SELECTION_SECONDARY,
    ZUVO_CLIPBOARD_SELECTION__COUNT,
} ZuvoClipboardSelection;

typedef enum ZuvoClipboardType {
    ZUVO_CLIPBOARD_TYPE_TEXT,
    ZUVO_CLIPBOARD_TYPE__COUNT,
} ZuvoClipboardType;

typedef enum ZuvoClipboardNotifyType {
    ZUVO_CLIPBOARD_UPDATE_INFO,
    ZUVO_CLIPBOARD_RESET_SERIAL,
    ZUVO_CLIPBOARD_PEER_UPDATE,
} ZuvoClipboardNotifyType;

typedef struct ZuvoClipboardInfo ZuvoClipboardInfo;

// Owned by the participant; registered while it takes part.
typedef struct ZuvoClipboardPeer {
    const char *name = nullptr;
    bool guest = false;     // speaks for the guest
    Notifier notifier = {}; // called with a ZuvoClipboardNotify
    // The owner is asked for the data of TYPE, which it provides later
    // through zuvo_clipboard_set_data.
    void (*request)(ZuvoClipboardInfo *info, ZuvoClipboardType type) = nullptr;
} ZuvoClipboardPeer;

typedef struct ZuvoClipboardContent {
    bool available = false;
    bool requested = false;
    uint32_t size = 0;
    void *data = nullptr;
} ZuvoClipboardContent;

// An offer, reference counted.
struct ZuvoClipboardInfo {
    uint32_t refcount = 0;
    ZuvoClipboardPeer *owner = nullptr;
    int selection = 0;
    bool has_serial = false;
    uint32_t serial = 0;
    ZuvoClipboardContent types[ZUVO_CLIPBOARD_TYPE__COUNT] = {};
};

typedef struct ZuvoClipboardPeerUpdate {
    ZuvoClipboardPeer *peer = nullptr;
    bool registered = false;
} ZuvoClipboardPeerUpdate;

typedef struct ZuvoClipboardNotify {
    ZuvoClipboardNotifyType type = ZUVO_CLIPBOARD_UPDATE_INFO;
    ZuvoClipboardInfo *info = nullptr;        // update info
    ZuvoClipboardPeerUpdate peer_update = {}; // peer update
} ZuvoClipboardNotify;

void zuvo_clipboard_peer_register(ZuvoClipboardPeer *peer);
void zuvo_clipboard_peer_unregister(ZuvoClipboardPeer *peer);
bool zuvo_clipboard_guest_peer_present(void);
bool zuvo_clipboard_peer_owns(ZuvoClipboardPeer *peer, ZuvoClipboardSelection selection);
void zuvo_clipboard_peer_release(ZuvoClipboardPeer *peer, ZuvoClipboardSelection selection);
// Whether INFO may replace the current offer of its selection: the host
// client wins ties, the guest needs a strictly newer serial.
bool zuvo_clipboard_check_serial(ZuvoClipboardInfo *info, bool client);
// Publishes INFO as its selection's current offer (peers are told only
// while the machine runs or is suspended; resuming tells them again).
void zuvo_clipboard_update(ZuvoClipboardInfo *info);
// The current offer (no new reference), or null.
ZuvoClipboardInfo *zuvo_clipboard_info(ZuvoClipboardSelection selection);
ZuvoClipboardInfo *zuvo_clipboard_info_new(ZuvoClipboardPeer *owner,
                                           ZuvoClipboardSelection selection);
ZuvoClipboardInfo *zuvo_clipboard_info_ref(ZuvoClipboardInfo *info);
void zuvo_clipboard_info_unref(ZuvoClipboardInfo *info);
void zuvo_clipboard_request(ZuvoClipboardInfo *info, ZuvoClipboardType type);
void zuvo_clipboard_reset_serial(void);
void zuvo_clipboard_set_data(ZuvoClipboardPeer *peer, ZuvoClipboardInfo *info,
                             ZuvoClipboardType type, uint32_t size, const void *data, bool update);
