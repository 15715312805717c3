// The incoming migration record as far as the stream reader uses it, the
// return-path messages the destination sends, and the migration's first
// error.
#pragma once

#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "util/thread.h"
#include "zapi/zapi-types-migration.h"
#include "zapi/zapi-types-sockets.h"

#include <vector>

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

// A host page being assembled from the target pages of postcopy records.
struct PostcopyTmpPage {
    std::vector<uint8_t> tmp_huge_page;
    void *host_addr = nullptr;
    unsigned target_pages = 0;
    bool all_zero = true;
};

typedef struct MigrationIncomingState {
    ZUVOFile *from_src_file = nullptr;
    ZuvoEvent main_thread_load_event = {};
    // The postcopy listen thread "mig/dst/listen" and the semaphore by
    // which a postcopy thread tells its creator it has started.
    bool have_listen_thread = false;
    ZuvoThread listen_thread = {};
    ZuvoSemaphore thread_sync_event = {};
    // The return path towards the source; replaced or closed only under
    // rp_mutex.
    ZUVOFile *to_src_file = nullptr;
    ZuvoMutex rp_mutex = {};
    // The incoming postcopy preempt stream, and the semaphore posted when
    // it arrives.
    ZUVOFile *postcopy_zuvofile_dst = nullptr;
    ZuvoSemaphore postcopy_zuvofile_dst_done = {};
    // Device load threads; the flag tells them to stop.
    ThreadPool *load_threads = nullptr;
    bool load_threads_abort = false;
    // Devices that still must acknowledge the switchover (legacy form).
    uint32_t switchover_ack_pending_num_legacy = 0;
    // Whether the legacy acknowledgement mode is on.
    bool switchover_ack_legacy = false;
    // The incoming state, changed only by migrate_set_state.
    MigrationStatus state = MIGRATION_STATUS_NONE;
    // The transport's listening object and how to close it; non-null
    // while listening.
    void *transport_data = nullptr;
    void (*transport_cleanup)(void *data) = nullptr;
    // The addresses actually listened on.
    SocketAddressList *socket_address_list = nullptr;
    // Whether a failed incoming migration ends the process with status 1.
    bool exit_on_error = true;
    // The block of the last page record per channel (precopy, postcopy),
    // which a CONTINUE record refers to.
    struct RAMBlock *last_recv_block[2] = {};
    // The host page each postcopy channel (precopy, postcopy) is
    // assembling before it is placed whole.
    PostcopyTmpPage postcopy_tmp_pages[2];
    // COLO: the incoming coroutine while it waits for the failover, and
    // the event that ends the secondary's thread.
    struct Coroutine *colo_incoming_co = nullptr;
    ZuvoEvent colo_incoming_event = {};
} MigrationIncomingState;

MigrationIncomingState *migration_incoming_get_current(void);

// Each returns 0 or a negative errno value; -EIO without a return path.
int migrate_send_rp_message(MigrationIncomingState *mis, MigRPMessageType type, uint16_t len,
                            const uint8_t *data);
int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value);
int migrate_send_rp_switchover_ack(MigrationIncomingState *mis);
// A section's load set-up asks for one more acknowledgement before the
// switchover (with switchover-ack in the legacy form); it gives it with
// zuvo_loadvm_approve_switchover.
void migration_request_switchover_ack_legacy(const char *requester);

#define TYPE_MIGRATION "migration"

// The outgoing migration record: the "migration" device object, whose
// properties are the capabilities, parameters and compatibility switches.
// It is allocated zeroed by the object model; the instance init sets the
// rest.
typedef struct MigrationState {
    DeviceState parent_obj;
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
    // Guards the stream pointers against a concurrent shutdown.
    ZuvoMutex zuvo_file_lock = {};
    // The current parameters, every member present.
    MigrationParameters parameters = {};
    // Compatibility switches.
    bool store_global_state = true;
    bool send_configuration = true;
    bool send_section_footer = true;
    bool send_switchover_start = true;
    bool preempt_pre_7_2 = false;
    bool multifd_flush_after_each_section = false;
    bool multifd_clean_tls_termination = true;
    uint8_t clear_bitmap_shift = 18;
    bool switchover_ack_legacy = false;
    // The timing of the current migration (ms).
    int64_t start_time = 0;
    int64_t total_time = 0;
    int64_t setup_time = 0;
    int64_t downtime = 0;
    int64_t downtime_start = 0;
    double mbps = -1.0;
    double pages_per_second = -1.0;
    uint64_t iteration_initial_bytes = 0;
    uint64_t threshold_size = 0;
    // The run state before the source was stopped; -1 when none.
    int vm_old_state = -1;
    // Whether the VM ran when the migration thread began its current
    // iteration, read under the big lock (see migration_vm_running).
    bool iteration_vm_running = false;
    // Set by migrate-start-postcopy.
    bool start_postcopy = false;
    bool migration_thread_running = false;
    // Released by migrate-continue.
    ZuvoEvent pause_event = {};
    // The host name of an inet destination, the default TLS host name.
    char *hostname = nullptr;
    uint32_t switchover_ack_pending_num = 0;
    bool rdma_migration = false;
    bool postcopy_package_loaded = false;
    // "block-bitmap-mapping" was set at least once.
    bool has_block_bitmap_mapping = false;
    // The thread "mig/src/main".
    ZuvoThread thread = {};
    // The return path: the reverse stream and the thread "mig/src/return"
    // reading it.
    struct {
        ZUVOFile *from_dst_file = nullptr;
        ZuvoThread rp_thread = {};
        bool rp_thread_created = false;
        ZuvoSemaphore rp_sem = {};
        ZuvoSemaphore rp_pong_acks = {};
    } rp_state;
    ZuvoSemaphore wait_unplug_sem = {};
    ZuvoSemaphore postcopy_pause_sem = {};
    // The postcopy preempt stream towards the destination, and the
    // semaphore posted when an attempt to open it has ended.
    ZUVOFile *postcopy_zuvofile_src = nullptr;
    ZuvoSemaphore postcopy_zuvofile_src_sem = {};
    uint64_t iteration_initial_pages = 0;
    // COLO: a checkpoint is asked for; the loop has ended; the host-clock
    // time (ms) of the last request and the timer of the next one.
    ZuvoEvent colo_checkpoint_event = {};
    ZuvoEvent colo_exit_event = {};
    int64_t colo_checkpoint_time = 0;
    struct ZUVOTimer *colo_delay_timer = nullptr;
    // cpr-transfer: the watch for the destination's hang-up of the state
    // channel, which starts the main connection.
    GSource *hup_source = nullptr;
} MigrationState;

#define MIGRATION_OBJ(obj) OBJECT_CHECK(MigrationState, (obj), TYPE_MIGRATION)

bool migration_object_exists(void);
// Asks the outgoing migration to stop; the state ends in cancelled.
void migration_cancel(void);
// The size of migratable RAM, and what of it is still to send.
uint64_t ram_bytes_total(void);
uint64_t ram_bytes_remaining(void);

// Creates the migration object and the incoming record, and checks the
// start-up settings (a failure ends the process).
void migration_object_init(void);
// Prepares a new outgoing migration or snapshot; 0 or a negative errno.
int migrate_init(MigrationState *s, Error **errp);
// Runs CB(OPAQUE) from the main loop, holding a reference on the
// migration object until it has run.
void migration_bh_schedule(void (*cb)(void *), void *opaque);
// Ends what migration still runs at process exit and drops the object.
void migration_shutdown(void);
// Splits a URI or a channel list into the main (and the CPR) channel.
bool migration_channel_parse_input(const char *uri, MigrationChannelList *channels,
                                   MigrationChannel **main_channelp,
                                   MigrationChannel **cpr_channelp, Error **errp);
// Connecting and listening.
void migration_connect_outgoing(MigrationState *s, MigrationAddress *addr, Error **errp);
void migration_connect_incoming(MigrationAddress *addr, Error **errp);
// A connected outgoing channel: set up (TLS refused), then the thread.
typedef struct ZIOChannel ZIOChannel;
void migration_channel_connect_outgoing(MigrationState *s, ZIOChannel *ioc);
// Every arriving incoming channel of every transport.
void migration_channel_process_incoming(ZIOChannel *ioc);
// Drops the channels still waiting to be identified.
void migration_incoming_free_early_channels(void);

// The outgoing side after connecting.
void migration_outgoing_setup(ZIOChannel *ioc);
int migration_start_outgoing(MigrationState *s);
// A connection that failed: recorded, by the current state.
void migration_connect_error_propagate(MigrationState *s, Error *error);
int migration_stop_vm(MigrationState *s, int state);
// Whether the VM runs, for the outgoing side: the run state itself where
// the caller holds the big lock, which guards it; elsewhere (the migration
// thread's iterations) what the thread read under that lock as its
// current iteration began.
bool migration_vm_running(void);
void migration_cleanup(MigrationState *s);
int64_t migration_downtime_calc_expected(MigrationState *s);
void migration_update_counters(MigrationState *s, int64_t now);
// The return-path reader of the source: reads messages from the reverse
// stream until the destination shuts it or an error is recorded.
void *source_return_path_thread(void *opaque);
// Stops the return-path thread; true when the migration has an error.
bool stop_return_path_thread_on_source(MigrationState *s);
int migration_rp_wait(MigrationState *s);
void migration_rp_kick(MigrationState *s);
// The switchover with the big lock held; false with ERRP set.
bool migration_switchover_start(MigrationState *s, Error **errp);
// After the migration thread's loop, under the big lock.
void migration_iteration_finish(MigrationState *s);

// The incoming side.
bool migration_incoming_setup(ZIOChannel *ioc, int channel, Error **errp);
void migration_start_incoming(void);
// The main stream, every multifd channel and, with postcopy-preempt, the
// preempt stream.
bool migration_has_all_channels(void);
// The same without the preempt stream: enough to start the load.
bool migration_has_main_and_multifd_channels(void);
void migrate_add_address(SocketAddress *address);
void migration_incoming_state_destroy(void);
void migration_incoming_transport_cleanup(MigrationIncomingState *mis);
// The error path of the incoming side: recorded, the state failed, the
// process ended with status 1 when exit-on-error holds.
void migration_incoming_fail(Error *err);
// Reports the recorded error (taking it) and ends the process with status 1.
[[noreturn]] void migration_incoming_exit_with_error(void);
// Announces the guest's network adapters after an incoming migration.
void migration_incoming_announce(void);
int migrate_send_rp_shut(MigrationIncomingState *mis, uint32_t value);
int migrate_send_rp_resume_ack(MigrationIncomingState *mis, uint32_t value);
// In postcopy recovery: RECV_BITMAP naming BLOCK_NAME, then the block's
// received-page bitmap; outside it nothing is sent (printed).  0 or the
// send's error.
int migrate_send_rp_recv_bitmap(MigrationIncomingState *mis, const char *block_name);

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
