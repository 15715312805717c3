// The incoming migration record as far as the stream reader uses it, the
// return-path messages the destination sends, and the migration's first
// error.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"
#include "zapi/zapi-types-migration.h"

typedef struct ZUVOFile ZUVOFile;
typedef struct Error Error;
typedef struct ThreadPool ThreadPool;

// Where an incoming postcopy stands.
enum PostcopyState : int {
    POSTCOPY_INCOMING_NONE = 0,
    POSTCOPY_INCOMING_ADVISE,
    POSTCOPY_INCOMING_DISCARD,
    POSTCOPY_INCOMING_LISTENING,
    POSTCOPY_INCOMING_RUNNING,
    POSTCOPY_INCOMING_END,
};

// Messages on the return path: be16 type, be16 length, payload.
enum MigRPMessageType : uint16_t {
    MIG_RP_MSG_INVALID = 0,
    MIG_RP_MSG_SHUT,
    MIG_RP_MSG_PONG,
    MIG_RP_MSG_REQ_PAGES_ID,
    MIG_RP_MSG_REQ_PAGES,
    MIG_RP_MSG_RECV_BITMAP,
    MIG_RP_MSG_RESUME_ACK,
    MIG_RP_MSG_SWITCHOVER_ACK,
    MIG_RP_MSG_MAX,
};

typedef struct MigrationIncomingState {
    ZUVOFile *from_src_file = nullptr;
    ZuvoEvent main_thread_load_event = {};
    bool have_listen_thread = false;
    // The return path towards the source; replaced or closed only under
    // rp_mutex.
    ZUVOFile *to_src_file = nullptr;
    ZuvoMutex rp_mutex = {};
    // The incoming postcopy preempt stream.
    ZUVOFile *postcopy_zuvofile_dst = nullptr;
    // Device load threads; the flag tells them to stop.
    ThreadPool *load_threads = nullptr;
    bool load_threads_abort = false;
    // Devices that still must acknowledge the switchover (legacy form).
    uint32_t switchover_ack_pending_num_legacy = 0;
    // Whether the legacy acknowledgement mode is on.
    bool switchover_ack_legacy = false;
    PostcopyState postcopy_state = POSTCOPY_INCOMING_NONE;
} MigrationIncomingState;

MigrationIncomingState *migration_incoming_get_current(void);

// Each returns 0 or a negative errno value; -EIO without a return path.
int migrate_send_rp_message(MigrationIncomingState *mis, MigRPMessageType type, uint16_t len,
                            const uint8_t *data);
int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value);
int migrate_send_rp_switchover_ack(MigrationIncomingState *mis);

// The outgoing migration record, so far its first error and what the
// rate limit uses.
typedef struct MigrationState {
    // Changed only by migrate_set_state.
    MigrationStatus state = MIGRATION_STATUS_NONE;
    // The capability settings.
    bool capabilities[MIGRATION_CAPABILITY__MAX] = {};
    ZuvoMutex error_mutex = {};
    Error *error = nullptr;
    // The main stream towards the destination.
    ZUVOFile *to_dst_file = nullptr;
    // Realtime (ms) at which the current measuring window began.
    int64_t iteration_start_time = 0;
    // Wakes a rate-limited migration thread for an urgent request.
    ZuvoSemaphore rate_limit_sem = {};
} MigrationState;

MigrationState *migrate_get_current(void);
// The migration's error: the first one recorded wins.
void migrate_set_error(MigrationState *s, const Error *error);
bool migrate_has_error(MigrationState *s);
void migrate_error_free(MigrationState *s);
// A copy of the recorded error, or null.
Error *migrate_get_error(MigrationState *s);

// Moves *STATE from OLD_STATE to NEW_STATE when it still holds OLD_STATE
// (an atomic compare-and-swap); only a change that happened sends the
// MIGRATION event, and only with the "events" capability.
void migrate_set_state(MigrationStatus *state, MigrationStatus old_state,
                       MigrationStatus new_state);
// The predicates of the outgoing state.
bool migration_is_running(void);
bool migration_is_active(void);
bool migration_has_failed(MigrationState *s);
bool migration_in_postcopy(void);
bool migration_postcopy_is_alive(MigrationStatus state);

// What a migration notifier hears.
enum MigrationEventType {
    MIG_EVENT_SETUP = 0,
    MIG_EVENT_POSTCOPY_START = 1,
    MIG_EVENT_DONE = 2,
    MIG_EVENT_FAILED = 3,
    MIG_EVENT_INCOMING_FAILED = 4,
};
typedef struct MigrationEvent {
    MigrationEventType type;
} MigrationEvent;
typedef struct NotifierWithReturn NotifierWithReturn;
typedef int (*MigrationNotifyFunc)(NotifierWithReturn *notify, MigrationEvent *e, Error **errp);

// Each mode has its list; the most recently added notifier hears first.
void migration_add_notifier(NotifierWithReturn *notify, MigrationNotifyFunc func);
void migration_add_notifier_mode(NotifierWithReturn *notify, MigrationNotifyFunc func,
                                 MigMode mode);
// MODES: bit i for MigMode i.
void migration_add_notifier_modes(NotifierWithReturn *notify, MigrationNotifyFunc func,
                                  unsigned modes);
void migration_remove_notifier(NotifierWithReturn *notify);
// The current mode's notifiers with an event of TYPE; the first non-zero
// result ends the walk.  Only setup notifiers may fail.
int migration_call_notifiers(MigrationEventType type, Error **errp);
