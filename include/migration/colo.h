// COLO fault tolerance: the checkpoint messages between a primary and its
// secondary, the failover state machine, the checkpoint trigger and the
// secondary's RAM cache.
#pragma once

#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "zapi/zapi-types-migration.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct Error Error;
typedef struct ZIOChannelBuffer ZIOChannelBuffer;
typedef struct MigrationState MigrationState;
typedef struct MigrationIncomingState MigrationIncomingState;
typedef struct RAMBlock RAMBlock;

// The events of COLO that reach the network filters and comparators.
enum colo_event {
    COLO_EVENT_NONE = 0,
    COLO_EVENT_CHECKPOINT = 1,
    COLO_EVENT_FAILOVER = 2,
};

// ---- Messages -------------------------------------------------------------------------
// Each message is a big-endian 32-bit value followed by a flush.
void colo_send_message(ZUVOFile *f, COLOMessage msg, Error **errp);
// The message and the 64-bit VALUE after it.
void colo_send_message_value(ZUVOFile *f, COLOMessage msg, uint64_t value, Error **errp);
// The next message; COLO_MESSAGE__MAX with ERRP set on a stream error or a
// value that names no message.
COLOMessage colo_receive_message(ZUVOFile *f, Error **errp);
// The next message, which must be EXPECT.
void colo_receive_check_message(ZUVOFile *f, COLOMessage expect, Error **errp);
// EXPECT, then the 64-bit value after it.
uint64_t colo_receive_message_value(ZUVOFile *f, COLOMessage expect, Error **errp);
// Reads COUNT bytes of device state from F into BUFFER (its contents
// replaced, its offset rewound).  The buffer grows only with the bytes
// that actually arrive, so a count the stream cannot back allocates
// nothing large; a short stream fails.
bool colo_receive_vmstate_buffer(ZUVOFile *f, ZIOChannelBuffer *buffer, uint64_t count,
                                 Error **errp);

// ---- Modes ----------------------------------------------------------------------------
COLOMode get_colo_mode(void);
bool migration_in_colo_state(void);
bool migration_incoming_in_colo_state(void);

// ---- Failover -------------------------------------------------------------------------
void failover_init_state(void);
// Compare-and-swap OLD_STATE -> NEW_STATE; the state it found.
FailoverStatus failover_set_state(FailoverStatus old_state, FailoverStatus new_state);
FailoverStatus failover_get_state(void);
// none -> require and the failover bottom half scheduled.
void failover_request_active(Error **errp);
// The failover proper, run by the bottom half with the big lock held.
void colo_do_failover(void);
// The role of the last failover.
COLOMode colo_last_mode(void);

// ---- Checkpoints ----------------------------------------------------------------------
// Asks the primary for a checkpoint now (and re-arms the delay timer).
void colo_checkpoint_notify(void);
// The parameter x-checkpoint-delay changed.
void colo_checkpoint_delay_set(void);
// The primary's loop, run by the outgoing migration thread with the big
// lock held; returns with it held.
void migrate_start_colo_process(MigrationState *s);
// The secondary: run by the incoming migration coroutine with the big lock
// held once the first migration has loaded.
int colo_incoming_co(void);
// Migration shutdown: wakes whichever loop waits.
void colo_shutdown(void);
// One checkpoint on the secondary after checkpoint-request; BUFFER and FB
// are its device-state buffer and the input stream on it.
void colo_incoming_process_checkpoint(MigrationIncomingState *mis, ZUVOFile *fb,
                                      ZIOChannelBuffer *buffer, Error **errp);
// One message of the secondary's loop and what follows it; false when the
// loop ends (with ERRP set for an error).
bool colo_incoming_loop_step(MigrationIncomingState *mis, ZUVOFile *fb, ZIOChannelBuffer *buffer,
                             Error **errp);

// ---- The secondary's RAM cache (migration/ram.cc) -------------------------------------
int colo_init_ram_cache(Error **errp);
void colo_incoming_start_dirty_log(void);
void colo_record_bitmap(RAMBlock *block, const ram_addr_t *offsets, uint32_t count);
void colo_flush_ram_cache(void);
void colo_release_ram_cache(void);
