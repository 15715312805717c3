// The process-wide section registry and the device-state stream writer.
#pragma once

#include "util/osdep.h"
#include "migration/register.h"

#include <functional>

typedef struct ZUVOFile ZUVOFile;
typedef struct Error Error;
typedef struct VMStateDescription VMStateDescription;
typedef struct MigrationIncomingState MigrationIncomingState;

#define ZUVO_VM_FILE_MAGIC 0x5a45564d // "ZEVM"
#define ZUVO_VM_FILE_VERSION 0x00000003

enum : uint8_t {
    ZUVO_VM_EOF = 0x00,
    ZUVO_VM_SECTION_START = 0x01,
    ZUVO_VM_SECTION_PART = 0x02,
    ZUVO_VM_SECTION_END = 0x03,
    ZUVO_VM_SECTION_FULL = 0x04,
    ZUVO_VM_SUBSECTION = 0x05,
    ZUVO_VM_VMDESCRIPTION = 0x06,
    ZUVO_VM_CONFIGURATION = 0x07,
    ZUVO_VM_COMMAND = 0x08,
    ZUVO_VM_SECTION_FOOTER = 0x7e,
};

enum ZUVOVMCommand : uint16_t {
    MIG_CMD_INVALID = 0,
    MIG_CMD_OPEN_RETURN_PATH,
    MIG_CMD_PING,
    MIG_CMD_POSTCOPY_ADVISE,
    MIG_CMD_POSTCOPY_LISTEN,
    MIG_CMD_POSTCOPY_RUN,
    MIG_CMD_POSTCOPY_RAM_DISCARD,
    MIG_CMD_PACKAGED,
    MIG_CMD_ENABLE_COLO, // retired
    MIG_CMD_POSTCOPY_RESUME,
    MIG_CMD_RECV_BITMAP,
    MIG_CMD_SWITCHOVER_START,
    MIG_CMD_MAX
};

// The largest nested stream a PACKAGED command can carry.
#define MAX_VM_CMD_PACKAGED_SIZE UINT32_MAX

// The writer's settings for one save, from the header to the cleanup.
typedef struct SaveVMOptions {
    // The migration setting "send-section-footer".
    bool section_footer = true;
    // With a description writer the stream ends with its JSON text.
    bool vmdesc = true;
    // The migration setting "send-configuration".
    bool configuration = true;
} SaveVMOptions;

// The sending machine's configuration, written after the header; its
// load checks the machine type, the page size and the capabilities.
extern const VMStateDescription vmstate_configuration;
void *zuvo_savevm_configuration(void);

bool zuvo_savevm_state_blocked(Error **errp);
int zuvo_savevm_state_prepare(Error **errp);
// Header and configuration; opens the JSON description when the options
// ask for one.  False with ERRP set when the configuration fails.
bool zuvo_savevm_state_header(ZUVOFile *f, const SaveVMOptions *opts, Error **errp);
int zuvo_savevm_state_do_setup(ZUVOFile *f, Error **errp);
int zuvo_savevm_state_iterate(ZUVOFile *f, bool postcopy);
int zuvo_savevm_state_complete_precopy_iterable(ZUVOFile *f, bool in_postcopy);
bool zuvo_savevm_state_non_iterable(ZUVOFile *f, Error **errp);
// 0x00, then the JSON description when there is one.
void zuvo_savevm_state_end_precopy(ZUVOFile *f);
// The three steps above, then a flush.
bool zuvo_savevm_state_complete_precopy(ZUVOFile *f, Error **errp);
// Sends what F held back while the completion above wrote (see
// zuvo_file_hold_output); false with ERRP set as a failed flush of it is.
bool zuvo_savevm_state_send_held(ZUVOFile *f, Error **errp);
void zuvo_savevm_state_cleanup(void);
int zuvo_save_device_state(ZUVOFile *f, Error **errp);
void zuvo_savevm_state_end(ZUVOFile *f);

// Reasons the registered sections block a migration: "non-migratable
// device: %s" prepended for each.
typedef struct strList strList;
void zuvo_savevm_non_migratable_list(strList **reasons);
// True when a device's unplug is still pending.
bool zuvo_savevm_state_guest_unplug_pending(void);
// The bytes the live sections still have to send; the final query (under
// the big lock) fails while devices still ask for a switchover approval.
void zuvo_savevm_query_pending_iter(MigPendingData *pending, bool exact);
bool zuvo_savevm_query_pending_final(MigPendingData *pending, Error **errp);
bool zuvo_savevm_state_postcopy_prepare(ZUVOFile *f, Error **errp);
// END records until one fails, then 0x00 and a flush.
void zuvo_savevm_state_complete_postcopy(ZUVOFile *f);
int zuvo_savevm_state_resume_prepare(void *migration_state);

void zuvo_savevm_command_send(ZUVOFile *f, ZUVOVMCommand command, uint16_t len,
                              const uint8_t *data);
void zuvo_savevm_send_open_return_path(ZUVOFile *f);
void zuvo_savevm_send_ping(ZUVOFile *f, uint32_t value);
void zuvo_savevm_send_postcopy_advise(ZUVOFile *f);
void zuvo_savevm_send_postcopy_listen(ZUVOFile *f);
void zuvo_savevm_send_postcopy_run(ZUVOFile *f);
void zuvo_savevm_send_postcopy_resume(ZUVOFile *f);
void zuvo_savevm_send_switchover_start(ZUVOFile *f);
// Sends SWITCHOVER_START when the migration setting asks for it.
void zuvo_savevm_maybe_send_switchover_start(ZUVOFile *f);
void zuvo_savevm_send_recv_bitmap(ZUVOFile *f, const char *block_name);
// LEN (start, length) pairs of the RAM block NAME.
void zuvo_savevm_send_postcopy_ram_discard(ZUVOFile *f, const char *name, uint16_t len,
                                           const uint64_t *starts, const uint64_t *lengths);
// No description follows a stream that switched to postcopy.
void zuvo_savevm_state_drop_vmdesc(void);
// 0, or -1 with ERRP set when LEN exceeds MAX_VM_CMD_PACKAGED_SIZE.
int zuvo_savevm_send_packaged(ZUVOFile *f, const uint8_t *buf, size_t len, Error **errp);

// The registered section named IDSTR with INSTANCE_ID (or alias), or with
// that compat name: the reader's lookup.  Null when there is none.
typedef struct SaveStateEntry SaveStateEntry;
SaveStateEntry *zuvo_savevm_find_section(const char *idstr, uint32_t instance_id);
// The registry's lock, for a thread without the BZL that looks an entry up
// and calls it: while it is held no entry comes or goes (an unplug waits),
// so the entry and its device outlive the call.  Code under it neither
// registers nor unregisters sections, nor takes the BZL.
void zuvo_savevm_sections_lock(void);
void zuvo_savevm_sections_unlock(void);
// Name and instance id of a registered entry.
const char *zuvo_savevm_entry_idstr(const SaveStateEntry *se);
uint32_t zuvo_savevm_entry_instance_id(const SaveStateEntry *se);
int zuvo_savevm_entry_section_id(const SaveStateEntry *se);
int zuvo_savevm_entry_version_id(const SaveStateEntry *se);
// The reader's view: the ids a START or FULL record gave the entry, the
// entry a PART or END record's section id names, and one record body.
int zuvo_savevm_entry_load_section_id(const SaveStateEntry *se);
void zuvo_savevm_entry_set_load_ids(SaveStateEntry *se, int version_id, int section_id);
SaveStateEntry *zuvo_savevm_find_loaded_section(int section_id);
int zuvo_savevm_entry_load(ZUVOFile *f, SaveStateEntry *se, Error **errp);

// Loads a whole stream: header, records, end byte, description.  0 or a
// negative errno value with ERRP set.
int zuvo_loadvm_state(ZUVOFile *f, Error **errp);
// The record loop alone; 1 when a command ended it.
int zuvo_loadvm_state_main(ZUVOFile *f, MigrationIncomingState *mis, Error **errp);
// The record loop of the postcopy listen thread: the machine runs, so only
// sections that take part in postcopy are loaded; any other is refused.
int zuvo_loadvm_state_postcopy(ZUVOFile *f, MigrationIncomingState *mis, Error **errp);

// Visits the entries in stream order while FN returns true.
void zuvo_savevm_foreach(const std::function<bool(SaveStateEntry *)> &fn);
const SaveVMHandlers *zuvo_savevm_entry_ops(const SaveStateEntry *se);
void *zuvo_savevm_entry_opaque(const SaveStateEntry *se);
// False when the section's is_active says so.
bool zuvo_savevm_entry_active(const SaveStateEntry *se);

// The record loop, then the CPUs told the load is over; 0 or the result.
int zuvo_load_device_state(ZUVOFile *f, Error **errp);
// load_cleanup of every section; ends the load threads.
void zuvo_loadvm_state_cleanup(MigrationIncomingState *mis);
// Runs FUNCTION (OPAQUE, abort flag, errp) on a load thread; a false
// result must set the error, which becomes the migration's.
void zuvo_loadvm_start_load_thread(bool (*function)(void *opaque, bool *abort_flag, Error **errp),
                                   void *opaque);
// Whether a section (IDSTR, INSTANCE_ID) takes device state that arrives
// outside the main stream; false with ERRP set.
bool zuvo_loadvm_state_buffer_accepted(const char *idstr, uint32_t instance_id, Error **errp);
// Device state that arrived outside the main stream.
bool zuvo_loadvm_load_state_buffer(const char *idstr, uint32_t instance_id, char *buf, size_t len,
                                   Error **errp);
// A device reports that the destination is ready for switchover.
int zuvo_loadvm_approve_switchover(const char *approver);

// Number of registered sections (for tests and diagnostics).
size_t zuvo_savevm_entry_count(void);
