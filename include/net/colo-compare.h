// "colo-compare": the primary host's comparator of a COLO pair.  It reads
// the primary's and the secondary's outgoing frames from two character
// devices, releases the primary's frames to a third while the secondary
// produced the same, and asks for a checkpoint when they differ.
#pragma once

#include "util/notify.h"

#include <sys/uio.h>

typedef struct Error Error;
typedef struct Object Object;

// The notifiers hear "checkpoint now" when no notification device is set.
void colo_compare_register_notifier(Notifier *notify);
void colo_compare_unregister_notifier(Notifier *notify);
// Delivers EVENT (a colo_event) to every comparator and returns once each
// has handled it in its own thread.
void colo_notify_compares_event(void *opaque, int event, Error **errp);
// At exit: finalises every comparator.
void colo_compare_cleanup(void);
// Hands COMPARATOR the COUNT frames of FRAMES (each at most NET_BUFSIZE
// bytes, VNET_HDR_LEN of them a virtio-net header) as one read of whole
// records on its secondary input (SECONDARY) or its primary one: each is
// queued, compared and released as if its record had been read.  Only in
// the comparator's iothread, after completion.
void colo_compare_receive(Object *comparator, bool secondary, const struct iovec *frames,
                          int count, uint32_t vnet_hdr_len);
