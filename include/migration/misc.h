// What the rest of the program asks of the migration state machine.
#pragma once

#include "util/osdep.h"

// True while an outgoing or incoming migration is in progress.
bool migration_is_running(void);
// True while an incoming checkpoint-restart transfer is under way.
bool cpr_is_incoming(void);

typedef struct Error Error;
typedef struct strList strList;
// Loads the internal snapshot NAME into the stopped machine.
bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp);

typedef struct AnnounceParameters AnnounceParameters;
// The self-announce parameters of migration (its defaults until migration
// parameters can be set).
AnnounceParameters *migrate_announce_params(void);
// Writes every device class's state description as JSON to OUT and
// closes it ("-dump-vmstate").
void dump_vmstate_json_to_file(FILE *out);

// The precopy notifiers: called with a PrecopyNotifyData; the first
// non-zero result ends the call and is returned.
enum PrecopyNotifyReason {
    PRECOPY_NOTIFY_SETUP = 0,
    PRECOPY_NOTIFY_BEFORE_BITMAP_SYNC = 1,
    PRECOPY_NOTIFY_AFTER_BITMAP_SYNC = 2,
    PRECOPY_NOTIFY_COMPLETE = 3,
    PRECOPY_NOTIFY_CLEANUP = 4,
};
typedef struct PrecopyNotifyData {
    PrecopyNotifyReason reason;
} PrecopyNotifyData;
typedef struct NotifierWithReturn NotifierWithReturn;
void precopy_add_notifier(NotifierWithReturn *n);
void precopy_remove_notifier(NotifierWithReturn *n);
int precopy_notify(PrecopyNotifyReason reason, Error **errp);

// All block devices activated for this process (big lock held); a failure
// is printed and returned.
bool migration_block_activate(Error **errp);
// All block devices inactivated; false (printed) when that fails.
bool migration_block_inactivate(void);

// Device state over the multifd channels: a section with a save-thread
// handler has it run on a thread of its own at the end of a precopy
// migration, and the handler sends its state as buffers that the
// destination hands to the section's load_state_buffer by id and
// instance.  Only with multifd channels set up, without mapped-ram and
// without compression; otherwise the section saves through the main
// stream.
bool multifd_device_state_supported(void);
// Sends one buffer (copied); false when the channels failed or ended.
// Called by save threads, several at once.
bool multifd_queue_device_state(const char *idstr, uint32_t instance_id, const char *data,
                                size_t len);
// True once the save threads were asked to stop; a handler polls it.
bool multifd_device_state_save_thread_should_exit(void);
