// The human monitor's virtio items: each calls its management command and
// prints the reply as text, or only the command's error.
#include "util/osdep.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "zapi/zapi-commands-virtio.h"
#include "zobject/zdict.h"

namespace
{

// Each text after a tab, the texts separated by ",\n", then "\n".
void print_str_list(MonitorHMP *mon, const strList *list)
{
    // A null list skips the loop and prints just the closing newline, so a heading printed before
    // it is followed by an empty line. With the values a and b the output is a tab, "a,", a line
    // break, a tab, "b" and a line break.
    for (; list; list = list->next) {
        monitor_hmp_printf(mon, "\t%s", list->value);
        if (list->next) {
            monitor_hmp_printf(mon, ",\n");
        }
    }
    monitor_hmp_printf(mon, "\n");
}

// The transport list is printed even when it is null, which leaves an empty line, while a null
// device feature list prints nothing at all. Status output calls this for the guest, host and
// backend sets and again for the two vhost sets, so a change of layout here shows in all five
// places.
void dump_features(MonitorHMP *mon, const VirtioDeviceFeatures *features)
{
    print_str_list(mon, features->transports);
    if (features->dev_features) {
        print_str_list(mon, features->dev_features);
    }
    if (features->has_unknown_dev_features) {
        // The two 64-bit words are printed as one 128-bit number, the second word first as the
        // upper half. Both are padded to 16 digits so that each bit keeps its place: with
        // unknown_dev_features2 at 1 and unknown_dev_features at 0, the 1 is followed by 16 zeros
        // and reads as bit 64.
        monitor_hmp_printf(mon, "  unknown-features(0x%016llx%016llx)\n",
                           (unsigned long long)features->unknown_dev_features2,
                           (unsigned long long)features->unknown_dev_features);
    }
}

// The item's integer argument NAME as a queue or ring index, or false with
// the parameter error set.
bool uint16_arg(const ZDict *zdict, const char *name, uint16_t *out, Error **errp)
{
    // The value is held in 64 bits until its range is checked. Narrowed first, 65536 would become
    // 0 and -1 would become 65535, and the command would be asked about the wrong queue.
    int64_t v = zdict_get_int(zdict, name);
    if (v < 0 || v > UINT16_MAX) {
        // On this path the output is left as the caller set it, so the caller must go by the
        // return value.
        error_setg(errp, "Parameter '%s' expects %s", name, "uint16_t");
        return false;
    }
    *out = (uint16_t)v;
    return true;
}

// Calls COMMAND with the item's "path" and "queue", printing a refused
// argument or the command's error; the reply, or null after an error.
template <typename Reply>
Reply *call_queue_command(MonitorHMP *mon, const ZDict *zdict,
                          Reply *(*command)(const char *, uint16_t, Error **))
{
    // Reply is deduced from the command passed in, so one body serves both queue status items. The
    // caller owns the reply and releases it with the free function of that type.
    Error *err = nullptr;
    uint16_t queue = 0;
    Reply *reply = nullptr;
    // A queue outside 0 to 65535 never reaches the command: reply stays null and err holds the
    // parameter error, the same state as after a failed command.
    if (uint16_arg(zdict, "queue", &queue, &err)) {
        reply = command(zdict_get_str(zdict, "path"), queue, &err);
    }
    // This runs on success too, with err still null. Its result is not needed, since callers tell
    // failure from the null reply.
    hmp_handle_error(mon, err);
    return reply;
}

const char *yes_no(bool b)
{
    return b ? "true" : "false";
}

} // namespace

void hmp_virtio_query(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    VirtioInfoList *list = zmp_x_query_virtio(&err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    // A second pointer walks the list because the head is still needed to free the whole of it
    // afterwards. An empty list prints nothing.
    for (VirtioInfoList *node = list; node; node = node->next) {
        monitor_hmp_printf(mon, "%s [%s]\n", node->value->path, node->value->name);
    }
    zapi_free_VirtioInfoList(list);
}

void hmp_virtio_status(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    const char *path = zdict_get_str(zdict, "path");
    VirtioStatus *s = zmp_x_query_virtio_status(path, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "%s:\n", path);
    // The presence of the vhost part doubles as the vhost marker; without it the line ends in a
    // space after the name.
    monitor_hmp_printf(mon, "  device_name:             %s %s\n", s->name,
                       s->vhost_dev ? "(vhost)" : "");
    monitor_hmp_printf(mon, "  device_id:               %d\n", s->device_id);
    monitor_hmp_printf(mon, "  vhost_started:           %s\n", yes_no(s->vhost_started));
    monitor_hmp_printf(mon, "  bus_name:                %s\n", s->bus_name);
    monitor_hmp_printf(mon, "  broken:                  %s\n", yes_no(s->broken));
    monitor_hmp_printf(mon, "  disabled:                %s\n", yes_no(s->disabled));
    monitor_hmp_printf(mon, "  disable_legacy_check:    %s\n", yes_no(s->disable_legacy_check));
    monitor_hmp_printf(mon, "  started:                 %s\n", yes_no(s->started));
    monitor_hmp_printf(mon, "  use_started:             %s\n", yes_no(s->use_started));
    monitor_hmp_printf(mon, "  start_on_kick:           %s\n", yes_no(s->start_on_kick));
    monitor_hmp_printf(mon, "  use_guest_notifier_mask: %s\n", yes_no(s->use_guest_notifier_mask));
    monitor_hmp_printf(mon, "  vm_running:              %s\n", yes_no(s->vm_running));
    monitor_hmp_printf(mon, "  num_vqs:                 %lld\n", (long long)s->num_vqs);
    monitor_hmp_printf(mon, "  queue_sel:               %d\n", s->queue_sel);
    monitor_hmp_printf(mon, "  isr:                     %d\n", s->isr);
    monitor_hmp_printf(mon, "  endianness:              %s\n", s->device_endian);
    monitor_hmp_printf(mon, "  status:\n");
    // The status part and the three feature sets below are read without a null test, so a
    // successful reply has to carry them. The vhost part and its protocol features are the ones
    // treated as optional.
    print_str_list(mon, s->status->statuses);
    if (s->status->has_unknown_statuses) {
        monitor_hmp_printf(mon, "  unknown-statuses(0x%016x)\n", s->status->unknown_statuses);
    }
    monitor_hmp_printf(mon, "  Guest features:\n");
    dump_features(mon, s->guest_features);
    monitor_hmp_printf(mon, "  Host features:\n");
    dump_features(mon, s->host_features);
    monitor_hmp_printf(mon, "  Backend features:\n");
    dump_features(mon, s->backend_features);
    // v points into the reply, so this whole block has to come before the reply is freed.
    if (const VhostStatus *v = s->vhost_dev) {
        monitor_hmp_printf(mon, "  VHost:\n");
        monitor_hmp_printf(mon, "    nvqs:           %d\n", v->nvqs);
        monitor_hmp_printf(mon, "    vq_index:       %lld\n", (long long)v->vq_index);
        monitor_hmp_printf(mon, "    max_queues:     %lld\n", (long long)v->max_queues);
        monitor_hmp_printf(mon, "    n_mem_sections: %lld\n", (long long)v->n_mem_sections);
        monitor_hmp_printf(mon, "    n_tmp_sections: %lld\n", (long long)v->n_tmp_sections);
        monitor_hmp_printf(mon, "    backend_cap:    %lld\n", (long long)v->backend_cap);
        monitor_hmp_printf(mon, "    log_enabled:    %s\n", yes_no(v->log_enabled));
        monitor_hmp_printf(mon, "    log_size:       %lld\n", (long long)v->log_size);
        monitor_hmp_printf(mon, "    Features:\n");
        dump_features(mon, v->features);
        monitor_hmp_printf(mon, "    Acked features:\n");
        dump_features(mon, v->acked_features);
        // Without protocol features the heading is left out as well, rather than printed over an
        // empty list.
        if (const VhostDeviceProtocols *p = v->protocol_features) {
            monitor_hmp_printf(mon, "    Protocol features:\n");
            print_str_list(mon, p->protocols);
            if (p->has_unknown_protocols) {
                monitor_hmp_printf(mon, "  unknown-protocols(0x%016llx)\n",
                                   (unsigned long long)p->unknown_protocols);
            }
        }
    }
    zapi_free_VirtioStatus(s);
}

void hmp_vhost_queue_status(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_str(zdict, "path");
    // A null reply means the message has already been printed, so the item just returns. The path
    // read above is for the heading; the helper looks up its own.
    VirtVhostQueueStatus *s = call_queue_command(mon, zdict, zmp_x_query_virtio_vhost_queue_status);
    if (!s) {
        return;
    }
    monitor_hmp_printf(mon, "%s:\n", path);
    monitor_hmp_printf(mon, "  device_name:          %s (vhost)\n", s->name);
    monitor_hmp_printf(mon, "  kick:                 %lld\n", (long long)s->kick);
    monitor_hmp_printf(mon, "  call:                 %lld\n", (long long)s->call);
    monitor_hmp_printf(mon, "  VRing:\n");
    monitor_hmp_printf(mon, "    num:         %lld\n", (long long)s->num);
    monitor_hmp_printf(mon, "    desc_phys:   0x%016llx\n", (unsigned long long)s->desc_phys);
    monitor_hmp_printf(mon, "    desc_size:   %d\n", s->desc_size);
    monitor_hmp_printf(mon, "    avail_phys:  0x%016llx\n", (unsigned long long)s->avail_phys);
    monitor_hmp_printf(mon, "    avail_size:  %d\n", s->avail_size);
    monitor_hmp_printf(mon, "    used_phys:   0x%016llx\n", (unsigned long long)s->used_phys);
    monitor_hmp_printf(mon, "    used_size:   %d\n", s->used_size);
    zapi_free_VirtVhostQueueStatus(s);
}

void hmp_virtio_queue_status(MonitorHMP *mon, const ZDict *zdict)
{
    const char *path = zdict_get_str(zdict, "path");
    VirtQueueStatus *s = call_queue_command(mon, zdict, zmp_x_query_virtio_queue_status);
    if (!s) {
        return;
    }
    monitor_hmp_printf(mon, "%s:\n", path);
    monitor_hmp_printf(mon, "  device_name:          %s\n", s->name);
    monitor_hmp_printf(mon, "  queue_index:          %d\n", s->queue_index);
    monitor_hmp_printf(mon, "  inuse:                %d\n", s->inuse);
    monitor_hmp_printf(mon, "  used_idx:             %d\n", s->used_idx);
    monitor_hmp_printf(mon, "  signalled_used:       %d\n", s->signalled_used);
    monitor_hmp_printf(mon, "  signalled_used_valid: %s\n", yes_no(s->signalled_used_valid));
    // Both available indexes are optional in the reply. One that is not given loses its whole
    // line, so it cannot be mistaken for an index of 0.
    if (s->has_last_avail_idx) {
        monitor_hmp_printf(mon, "  last_avail_idx:       %d\n", s->last_avail_idx);
    }
    if (s->has_shadow_avail_idx) {
        monitor_hmp_printf(mon, "  shadow_avail_idx:     %d\n", s->shadow_avail_idx);
    }
    monitor_hmp_printf(mon, "  VRing:\n");
    monitor_hmp_printf(mon, "    num:          %d\n", s->vring_num);
    monitor_hmp_printf(mon, "    num_default:  %d\n", s->vring_num_default);
    monitor_hmp_printf(mon, "    align:        %d\n", s->vring_align);
    monitor_hmp_printf(mon, "    desc:         0x%016llx\n", (unsigned long long)s->vring_desc);
    monitor_hmp_printf(mon, "    avail:        0x%016llx\n", (unsigned long long)s->vring_avail);
    monitor_hmp_printf(mon, "    used:         0x%016llx\n", (unsigned long long)s->vring_used);
    zapi_free_VirtQueueStatus(s);
}

// This item checks its arguments itself instead of using call_queue_command, whose command type
// has no room for the optional index.
void hmp_virtio_queue_element(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    const char *path = zdict_get_str(zdict, "path");
    uint16_t queue = 0;
    uint16_t index = 0;
    // An index of -1 asks for the element the device takes next, as no index does.
    bool has_index = zdict_haskey(zdict, "index") && zdict_get_int(zdict, "index") != -1;
    // The checks stop at the first failure, so err is set at most once. An index of -1 skips its
    // check and is passed on as has_index false with index 0; -2 or 70000 is checked and refused.
    if (!uint16_arg(zdict, "queue", &queue, &err) ||
        (has_index && !uint16_arg(zdict, "index", &index, &err))) {
        hmp_handle_error(mon, err);
        return;
    }
    VirtioQueueElement *e = zmp_x_query_virtio_queue_element(path, queue, has_index, index, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "%s:\n", path);
    monitor_hmp_printf(mon, "  device_name: %s\n", e->name);
    monitor_hmp_printf(mon, "  index:   %d\n", e->index);
    monitor_hmp_printf(mon, "  desc:\n");
    monitor_hmp_printf(mon, "    descs:\n");
    // Each descriptor leaves its line open, so that its flags and then a comma can follow. Two
    // descriptors without flags print as "addr 0x1000 len 16,", a line break, then "addr 0x2000
    // len 32".
    for (VirtioRingDescList *node = e->descs; node; node = node->next) {
        const VirtioRingDesc *d = node->value;
        monitor_hmp_printf(mon, "        addr 0x%llx len %d", (unsigned long long)d->addr, d->len);
        // A descriptor without flags gets no empty parentheses; with the flags a and b it ends in
        // " (a, b)".
        if (d->flags) {
            monitor_hmp_printf(mon, " (");
            for (strList *f = d->flags; f; f = f->next) {
                monitor_hmp_printf(mon, "%s%s", f->value, f->next ? ", " : "");
            }
            monitor_hmp_printf(mon, ")");
        }
        if (node->next) {
            monitor_hmp_printf(mon, ",\n");
        }
    }
    // Ends the last descriptor's line, or leaves an empty line when there were no descriptors.
    monitor_hmp_printf(mon, "\n");
    monitor_hmp_printf(mon, "  avail:\n");
    monitor_hmp_printf(mon, "    flags: %d\n", e->avail->flags);
    monitor_hmp_printf(mon, "    idx:   %d\n", e->avail->idx);
    monitor_hmp_printf(mon, "    ring:  %d\n", e->avail->ring);
    monitor_hmp_printf(mon, "  used:\n");
    monitor_hmp_printf(mon, "    flags: %d\n", e->used->flags);
    monitor_hmp_printf(mon, "    idx:   %d\n", e->used->idx);
    // The name, the descriptor list and the avail and used parts are all read through e, so it is
    // freed after the last print.
    zapi_free_VirtioQueueElement(e);
}
