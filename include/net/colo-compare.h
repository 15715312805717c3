// "colo-compare": the primary host's comparator of a COLO pair.  It reads
// the primary's and the secondary's outgoing frames from two character
// devices, releases the primary's frames to a third while the secondary
// produced the same, and asks for a checkpoint when they differ.
#pragma once

#include "util/notify.h"

typedef struct Error Error;

// The notifiers hear "checkpoint now" when no notification device is set.
void colo_compare_register_notifier(Notifier *notify);
void colo_compare_unregister_notifier(Notifier *notify);
// Delivers EVENT (a colo_event) to every comparator and returns once each
// has handled it in its own thread.
void colo_notify_compares_event(void *opaque, int event, Error **errp);
// At exit: finalises every comparator.
void colo_compare_cleanup(void);
