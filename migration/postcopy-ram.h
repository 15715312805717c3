// Postcopy as far as it needs no host support: the destination's postcopy
// state, the notifier list of devices that take part, the host-support
// answers, and the source's batches of page-discard commands.
#pragma once

#include "util/osdep.h"
#include "migration/migration.h"

typedef struct MigrationState MigrationState;
typedef struct NotifierWithReturn NotifierWithReturn;
typedef struct Error Error;
typedef struct ZIOTask ZIOTask;

// The destination's postcopy state: one process-wide atomic.
PostcopyState postcopy_state_get(void);
// Returns the previous state.
PostcopyState postcopy_state_set(PostcopyState new_state);

// What a postcopy notifier hears (the data argument is a
// PostcopyNotifyData).
enum PostcopyNotifyReason {
    POSTCOPY_NOTIFY_PROBE = 0,
    POSTCOPY_NOTIFY_INBOUND_ADVISE,
    POSTCOPY_NOTIFY_INBOUND_LISTEN,
    POSTCOPY_NOTIFY_INBOUND_END,
};
struct PostcopyNotifyData {
    PostcopyNotifyReason reason = POSTCOPY_NOTIFY_PROBE;
};

// Start-up: the empty notifier list.
void postcopy_infrastructure_init(void);
void postcopy_add_notifier(NotifierWithReturn *nn);
void postcopy_remove_notifier(NotifierWithReturn *nn);
// Calls the notifiers in order; the first non-zero result is returned.
int postcopy_notify(PostcopyNotifyReason reason, Error **errp);
bool postcopy_notifier_list_empty(void);

// Whether STATUS is one of the paused postcopy states.
bool postcopy_is_paused(MigrationStatus status);
// No host page assembled: 0 target pages, no host address, all zero.
void postcopy_temp_page_reset(PostcopyTmpPage *tmp);
// Placing a whole host page atomically needs host page trapping, which
// this host does not have: RAM postcopy is refused before any page could
// come, and reaching these is an internal error.
int postcopy_place_page(MigrationIncomingState *mis, void *host, void *from, struct RAMBlock *rb);
int postcopy_place_page_zero(MigrationIncomingState *mis, void *host, struct RAMBlock *rb);

// This host cannot trap the guest's accesses to missing pages: both answer
// "<routine>: No OS support".
[[nodiscard]] bool postcopy_ram_supported_by_host(MigrationIncomingState *mis, Error **errp);
[[nodiscard]] int postcopy_ram_incoming_init(MigrationIncomingState *mis, Error **errp);
// The destination's postcopy block-time figures for query-migrate: none on
// this host, which cannot trap missing pages.
typedef struct MigrationInfo MigrationInfo;
void fill_destination_postcopy_migration_info(MigrationInfo *info);
// Reached by a discard command after an advise without RAM postcopy, which
// only a crafted stream sends: refused the same way, never an assertion.
[[nodiscard]] int postcopy_ram_prepare_discard(MigrationIncomingState *mis, Error **errp);

// Ranges one discard command carries at most.
inline constexpr unsigned kMaxDiscardsPerCommand = 12;

// Starts a batch for the RAM block NAME.
void postcopy_discard_send_init(MigrationState *ms, const char *name);
// Adds COUNT target pages from page FIRST; every twelfth range sends a
// command on the main stream.
void postcopy_discard_send_range(MigrationState *ms, unsigned long first, unsigned long count);
// Sends the ranges still buffered.
void postcopy_discard_send_finish(MigrationState *ms);
// The ranges and commands the current batch has sent.
void postcopy_discard_send_counts(uint32_t *nsentwords, uint32_t *nsentcmds);

// The listen command: notifies the list (inbound-listen), then starts the
// thread "mig/dst/listen" that loads the rest of the main stream while the
// machine runs.  0, or -1 with ERRP set.
[[nodiscard]] int postcopy_incoming_setup(MigrationIncomingState *mis, Error **errp);
// Joins the listen thread when there is one.  0.
int postcopy_incoming_cleanup(MigrationIncomingState *mis);
// Creates a postcopy thread with MIS as its argument and waits until it
// posts thread_sync_event.
void postcopy_thread_create(MigrationIncomingState *mis, ZuvoThread *thread, const char *name,
                            void *(*fn)(void *), int joinable);

// Source: starts opening the preempt channel to the destination.  0, or
// -1 when the connection could not even be started.
int postcopy_preempt_setup(MigrationState *s);
// Source: the connection attempt of the preempt channel has ended (the
// completion of the socket connection started by postcopy_preempt_setup,
// OPAQUE the migration).  A channel that arrives once the migration has
// failed or stopped running is dropped: its cleanup may have gone already.
// Posts postcopy_zuvofile_src_sem.
void postcopy_preempt_send_channel_new(ZIOTask *task, gpointer opaque);
// Source: 0 without postcopy-preempt; otherwise opens the channel (unless
// it was opened at set-up) and waits for it: -1 when no stream came.
int postcopy_preempt_establish_channel(MigrationState *s);
// Destination: adopts the accepted preempt stream F (made blocking) and
// tells a waiting load it is there.  0.
int postcopy_preempt_new_channel(MigrationIncomingState *mis, ZUVOFile *f);
