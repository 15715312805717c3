// The clipboard broker: the peers' notifier list, one current offer per
// selection, lazy data requests to the owner, and the serial that decides
// whether a host or guest offer replaces the current one.  Notices are held
// back while the machine is stopped and replayed on resume.
#include "util/osdep.h"

#include "ui/clipboard.h"
#include "system/runstate.h"
#include "trace/trace-ui.h"

namespace
{
NotifierList clipboard_notifiers = NOTIFIER_LIST_INITIALIZER(clipboard_notifiers);
ZuvoClipboardInfo *cbinfo[ZUVO_CLIPBOARD_SELECTION__COUNT];
VMChangeStateEntry *cb_change_state_entry;
bool cb_reset_serial_on_resume;
unsigned int guest_peer_count;

bool clipboard_publishing(void)
{
    return runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED);
}

ZuvoClipboardSelection checked_selection(int selection)
{
    g_assert(selection >= 0 && selection < ZUVO_CLIPBOARD_SELECTION__COUNT);
    return ZuvoClipboardSelection(selection);
}

void clipboard_notify(ZuvoClipboardNotify *notify)
{
    notifier_list_notify(&clipboard_notifiers, notify);
}

void zuvo_clipboard_peer_update(ZuvoClipboardPeer *peer, bool registered)
{
    trace_clipboard_peer_update(peer->name ? peer->name : "", registered);
    ZuvoClipboardNotify notify = {.type = ZUVO_CLIPBOARD_PEER_UPDATE,
                                  .peer_update = {.peer = peer, .registered = registered}};
    clipboard_notify(&notify);
}

void zuvo_clipboard_change_state(void *, bool running, RunState)
{
    if (!running) {
        return;
    }
    if (cb_reset_serial_on_resume) {
        cb_reset_serial_on_resume = false;
        zuvo_clipboard_reset_serial();
    }
    for (int i = 0; i < ZUVO_CLIPBOARD_SELECTION__COUNT; i++) {
        if (cbinfo[i]) {
            zuvo_clipboard_update(cbinfo[i]);
        }
    }
}
} // namespace

void zuvo_clipboard_peer_register(ZuvoClipboardPeer *peer)
{
    if (!cb_change_state_entry) {
        cb_change_state_entry =
            zuvo_add_vm_change_state_handler(zuvo_clipboard_change_state, nullptr);
    }
    if (peer->guest) {
        guest_peer_count++;
    }
    notifier_list_add(&clipboard_notifiers, &peer->notifier);
    zuvo_clipboard_peer_update(peer, true);
}

void zuvo_clipboard_peer_unregister(ZuvoClipboardPeer *peer)
{
    for (int i = 0; i < ZUVO_CLIPBOARD_SELECTION__COUNT; i++) {
        zuvo_clipboard_peer_release(peer, ZuvoClipboardSelection(i));
    }
    notifier_remove(&peer->notifier);
    if (peer->guest) {
        g_assert(guest_peer_count > 0);
        guest_peer_count--;
    }
    zuvo_clipboard_peer_update(peer, false);
    if (notifier_list_empty(&clipboard_notifiers) && cb_change_state_entry) {
        zuvo_del_vm_change_state_handler(cb_change_state_entry);
        cb_change_state_entry = nullptr;
    }
}

bool zuvo_clipboard_guest_peer_present(void)
{
    return guest_peer_count > 0;
}

bool zuvo_clipboard_peer_owns(ZuvoClipboardPeer *peer, ZuvoClipboardSelection selection)
{
    ZuvoClipboardInfo *info = zuvo_clipboard_info(selection);
    return info && info->owner == peer;
}

void zuvo_clipboard_peer_release(ZuvoClipboardPeer *peer, ZuvoClipboardSelection selection)
{
    if (!zuvo_clipboard_peer_owns(peer, selection)) {
        return;
    }
    ZuvoClipboardInfo *info = zuvo_clipboard_info_new(nullptr, selection);
    zuvo_clipboard_update(info);
    zuvo_clipboard_info_unref(info);
}

bool zuvo_clipboard_check_serial(ZuvoClipboardInfo *info, bool client)
{
    ZuvoClipboardInfo *cur = cbinfo[checked_selection(info->selection)];
    if (!info->has_serial || !cur || !cur->has_serial) {
        trace_clipboard_check_serial(-1, -1, true);
        return true;
    }
    // Unsigned 32-bit comparison: the host client wins equal serials.
    bool ok = client ? info->serial >= cur->serial : info->serial > cur->serial;
    trace_clipboard_check_serial(int(cur->serial), int(info->serial), ok);
    return ok;
}

void zuvo_clipboard_update(ZuvoClipboardInfo *info)
{
    ZuvoClipboardSelection selection = checked_selection(info->selection);
    for (const ZuvoClipboardContent &type : info->types) {
        // Data that will be asked for needs someone to ask.
        if (type.available && !type.data) {
            g_assert(info->owner && info->owner->request);
        }
    }
    if (clipboard_publishing()) {
        ZuvoClipboardNotify notify = {.type = ZUVO_CLIPBOARD_UPDATE_INFO, .info = info};
        clipboard_notify(&notify);
    }
    if (cbinfo[selection] != info) {
        zuvo_clipboard_info_unref(cbinfo[selection]);
        cbinfo[selection] = zuvo_clipboard_info_ref(info);
    }
}

ZuvoClipboardInfo *zuvo_clipboard_info(ZuvoClipboardSelection selection)
{
    return cbinfo[checked_selection(selection)];
}

ZuvoClipboardInfo *zuvo_clipboard_info_new(ZuvoClipboardPeer *owner,
                                           ZuvoClipboardSelection selection)
{
    ZuvoClipboardInfo *info = new ZuvoClipboardInfo();
    info->refcount = 1;
    info->owner = owner;
    info->selection = checked_selection(selection);
    return info;
}

ZuvoClipboardInfo *zuvo_clipboard_info_ref(ZuvoClipboardInfo *info)
{
    info->refcount++;
    return info;
}

void zuvo_clipboard_info_unref(ZuvoClipboardInfo *info)
{
    if (!info) {
        return;
    }
    g_assert(info->refcount > 0);
    if (--info->refcount > 0) {
        return;
    }
    for (ZuvoClipboardContent &type : info->types) {
        g_free(type.data);
    }
    delete info;
}

void zuvo_clipboard_request(ZuvoClipboardInfo *info, ZuvoClipboardType type)
{
    g_assert(type >= 0 && type < ZUVO_CLIPBOARD_TYPE__COUNT);
    ZuvoClipboardContent &content = info->types[type];
    if (content.data || content.requested || !content.available || !info->owner) {
        return;
    }
    g_assert(info->owner->request);
    content.requested = true;
    info->owner->request(info, type);
}

void zuvo_clipboard_reset_serial(void)
{
    trace_clipboard_reset_serial();
    for (ZuvoClipboardInfo *info : cbinfo) {
        if (info) {
            info->serial = 0;
        }
    }
    if (clipboard_publishing()) {
        ZuvoClipboardNotify notify = {.type = ZUVO_CLIPBOARD_RESET_SERIAL};
        clipboard_notify(&notify);
    } else {
        cb_reset_serial_on_resume = true;
    }
}

void zuvo_clipboard_set_data(ZuvoClipboardPeer *peer, ZuvoClipboardInfo *info,
                             ZuvoClipboardType type, uint32_t size, const void *data, bool update)
{
    if (!info || info->owner != peer) {
        return;
    }
    g_assert(type >= 0 && type < ZUVO_CLIPBOARD_TYPE__COUNT);
    ZuvoClipboardContent &content = info->types[type];
    g_free(content.data);
    content.data = size ? g_memdup2(data, size) : nullptr;
    content.available = size != 0;
    content.size = size;
    if (update) {
        zuvo_clipboard_update(info);
    }
}
