// The incoming migration record and the destination's return-path
// messages.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/colo.h"
#include "migration/cpr.h"
#include "system/ramblock.h"
#include "migration/multifd.h"
#include "migration/ram.h"
#include "migration/zuvo-file.h"
#include "util/atomic.h"
#include "util/lockable.h"
#include "io/channel.h"
#include "io/channel-socket.h"
#include "migration/channel.h"
#include "migration/global_state.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/yank_functions.h"
#include "net/announce.h"
#include "system/runstate.h"
#include "system/system.h"
#include "util/coroutine.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/yank.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-visit-sockets.h"
#include "zom/object.h"

// Holds the destination side together around one record, created on first use and never freed.
// Channels are attached to it first, then a coroutine loads the main stream, and a bottom half
// sets the guest's final run state and tears the record's resources down. If postcopy has started,
// the coroutine leaves the finish to the listen thread. Messages to the source go through one
// sender under rp_mutex, which also guards the closing of the return path.
MigrationIncomingState *migration_incoming_get_current(void)
{
    static MigrationIncomingState *mis = [] {
        auto *m = new MigrationIncomingState;
        zuvo_mutex_init(&m->rp_mutex);
        zuvo_event_init(&m->main_thread_load_event, false);
        zuvo_sem_init(&m->thread_sync_event, 0);
        zuvo_sem_init(&m->postcopy_zuvofile_dst_done, 0);
        return m;
    }();
    return mis;
}

// Counts one more acknowledgement to wait for, but only with both the switchover-ack and its
// legacy option on; otherwise the call does nothing.
void migration_request_switchover_ack_legacy(const char *)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (migrate_switchover_ack() && migrate_switchover_ack_legacy()) {
        mis->switchover_ack_pending_num_legacy++;
    }
}

// Writes the type and the length as big-endian 16-bit values, then the payload, and flushes. The
// lock covers the whole message, so that two threads cannot mix their bytes. Returns -EIO when the
// return path is not open or already closed.
int migrate_send_rp_message(MigrationIncomingState *mis, MigRPMessageType type, uint16_t len,
                            const uint8_t *data)
{
    ZUVO_LOCK_GUARD(&mis->rp_mutex);
    if (!mis->to_src_file) {
        return -EIO;
    }
    zuvo_put_be16(mis->to_src_file, type);
    zuvo_put_be16(mis->to_src_file, len);
    if (len) {
        zuvo_put_buffer(mis->to_src_file, data, len);
    }
    return zuvo_fflush(mis->to_src_file);
}

int migrate_send_rp_pong(MigrationIncomingState *mis, uint32_t value)
{
    // Big-endian on every host: the value 1 is sent as 0, 0, 0, 1.
    uint8_t buf[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8),
                      (uint8_t)value};
    return migrate_send_rp_message(mis, MIG_RP_MSG_PONG, sizeof(buf), buf);
}

int migrate_send_rp_switchover_ack(MigrationIncomingState *mis)
{
    return migrate_send_rp_message(mis, MIG_RP_MSG_SWITCHOVER_ACK, 0, nullptr);
}

int migrate_send_rp_shut(MigrationIncomingState *mis, uint32_t value)
{
    uint8_t buf[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
    return migrate_send_rp_message(mis, MIG_RP_MSG_SHUT, sizeof(buf), buf);
}

int migrate_send_rp_resume_ack(MigrationIncomingState *mis, uint32_t value)
{
    uint8_t buf[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
    return migrate_send_rp_message(mis, MIG_RP_MSG_RESUME_ACK, sizeof(buf), buf);
}

// Sends the block's name as one length byte and the characters without a terminator, so "ram0"
// makes a payload of 5 bytes. The bitmap itself follows outside that message. Outside postcopy
// recovery it reports an error, sends nothing and returns 0.
int migrate_send_rp_recv_bitmap(MigrationIncomingState *mis, const char *block_name)
{
    if (zatomic_read(&mis->state) != MIGRATION_STATUS_POSTCOPY_RECOVER) {
        error_report("%s: MSG_RP_RECV_BITMAP only used for recovery",
                     "migrate_send_rp_recv_bitmap");
        return 0;
    }
    size_t n = strlen(block_name);
    uint8_t buf[256];
    buf[0] = uint8_t(n);
    memcpy(buf + 1, block_name, n);
    int ret = migrate_send_rp_message(mis, MIG_RP_MSG_RECV_BITMAP, uint16_t(n + 1), buf);
    if (ret < 0) {
        return ret;
    }
    ZUVO_LOCK_GUARD(&mis->rp_mutex);
    int64_t sent = ramblock_recv_bitmap_send(mis->to_src_file, block_name);
    // The byte count is reduced to 0, so that success has a single value.
    return sent < 0 ? int(sent) : 0;
}

// ---- The destination's migration -----------------------------------------------------

namespace
{

AnnounceTimer incoming_announce_timer;

// Runs after a complete load. Dirty bitmaps are handled before the guest can start and write to
// its disks, and the teardown comes last, after the state has left ACTIVE.
void process_incoming_migration_bh(void *)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    dirty_bitmap_mig_before_vm_start();
    migration_incoming_announce();
    // Without a received global state the source is taken to have been running. A source that was
    // paused stays paused here whatever autostart says.
    RunState target = global_state_received() ? global_state_get_runstate() : RUN_STATE_RUNNING;
    if (target == RUN_STATE_RUNNING || target == RUN_STATE_SUSPENDED) {
        if (autostart) {
            Error *err = nullptr;
            if (migration_block_activate(&err)) {
                vm_start();
            } else {
                error_free(err);
            }
        } else {
            runstate_set(RUN_STATE_PAUSED);
        }
    } else if (migrate_colo()) {
        vm_start();
    } else {
        runstate_set(target);
    }
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COMPLETED);
    migration_incoming_state_destroy();
}

// Loads the main stream in a coroutine. A failed COLO setup skips the load and goes straight to
// the failure path. Both exits drop one reference to the migration object.
void process_incoming_migration_co(void *)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    assert(mis->from_src_file && "the main stream exists");
    Error *local_err = nullptr;
    int ret = 0;
    if (migrate_colo()) {
        if (ram_block_discard_disable(true)) {
            error_setg(&local_err, "COLO: cannot disable RAM discard");
            ret = -EBUSY;
        } else if (colo_init_ram_cache(&local_err) < 0) {
            error_prepend(&local_err, "failed to init colo RAM cache: %d: ", -ENOMEM);
            ret = -ENOMEM;
        }
    }
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    if (!ret) {
        migrate_set_state(&mis->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);
        ret = zuvo_loadvm_state(mis->from_src_file, &local_err);
    }
    PostcopyState ps = postcopy_state_get();
    // ADVISE means postcopy was announced but not begun, so the load finishes here like a plain
    // precopy. A negative result takes the failure path whatever the postcopy state.
    if (ret >= 0 && ps != POSTCOPY_INCOMING_NONE && ps != POSTCOPY_INCOMING_ADVISE) {
        // Postcopy started: the listen thread finishes the migration.
        object_unref(OBJECT(migrate_get_current()));
        return;
    }
    if (ret < 0) {
        if (!local_err) {
            error_setg(&local_err, "load of migration failed: %s", strerror(-ret));
        }
        migration_incoming_fail(local_err);
    } else {
        if (migrate_colo()) {
            colo_incoming_co();
        }
        migration_bh_schedule(process_incoming_migration_bh, mis);
    }
    object_unref(OBJECT(migrate_get_current()));
}

} // namespace

void migration_incoming_announce(void)
{
    zuvo_announce_self(&incoming_announce_timer, migrate_announce_params());
}

// Takes ownership of err and frees it once it is recorded. The error must be recorded before the
// exit call below, which prints it from the migration state.
void migration_incoming_fail(Error *err)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    MigrationState *s = migrate_get_current();
    migration_call_notifiers(MIG_EVENT_INCOMING_FAILED, nullptr);
    // Passing the current state as the expected one allows the change to FAILED from whichever
    // state the load had reached.
    migrate_set_state(&mis->state, mis->state, MIGRATION_STATUS_FAILED);
    migrate_set_error(s, err);
    error_free(err);
    migration_incoming_state_destroy();
    // The record outlives the teardown above, so this flag can still be read.
    if (mis->exit_on_error) {
        migration_incoming_exit_with_error();
    }
}

void migration_incoming_exit_with_error(void)
{
    MigrationState *s = migrate_get_current();
    Error *copy = nullptr;
    {
        // The error is moved out under the lock and printed after it is released, so that it has
        // one owner. With no error recorded, the process exits without a message.
        ZUVO_LOCK_GUARD(&s->error_mutex);
        copy = s->error;
        s->error = nullptr;
    }
    if (copy) {
        error_report_err(copy);
    }
    exit(EXIT_FAILURE);
}

bool migration_has_main_and_multifd_channels(void)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    return mis->from_src_file != nullptr && multifd_recv_all_channels_created();
}

bool migration_has_all_channels(void)
{
    return migration_has_main_and_multifd_channels() &&
           (!migrate_postcopy_preempt() ||
            migration_incoming_get_current()->postcopy_zuvofile_dst != nullptr);
}

// Channel 2 goes to multifd, 3 becomes the postcopy preempt stream, and any other number is taken
// as the main stream. The multifd receive side is set up before either kind is handled.
bool migration_incoming_setup(ZIOChannel *ioc, int channel, Error **errp)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    if (multifd_recv_setup(errp)) {
        return false;
    }
    if (channel == 2) {
        return multifd_recv_new_channel(ioc, errp);
    }
    if (channel == 3) {
        // A peer may connect once too often; the stream is kept only once.
        if (mis->postcopy_zuvofile_dst) {
            error_setg(errp, "Unexpected second postcopy preempt channel");
            return false;
        }
        return postcopy_preempt_new_channel(mis, zuvo_file_new_input(ioc)) == 0;
    }
    assert(!mis->from_src_file && "one main stream");
    // The load yields while a socket has no data; this host's event loop
    // waits on sockets only, so pipes and files are read blocking (their
    // data is local: a file, or a command's output).  A socket is read
    // ahead by a thread of its own, so that the kernel's copy overlaps the
    // load; the socket stays non-blocking for the return path's writes.
    bool socket = object_dynamic_cast(OBJECT(ioc), TYPE_ZIO_CHANNEL_SOCKET) != nullptr;
    bool ok = migration_channel_set_blocking(ioc, !socket, errp);
    // The thread may wait in the channel only once the socket cannot block.
    mis->from_src_file =
        socket && ok ? zuvo_file_new_input_read_ahead(ioc) : zuvo_file_new_input(ioc);
    return ok;
}

// Needs the main stream to be attached already. The load runs on the caller's stack of control
// until it first yields, and this function then returns.
void migration_start_incoming(void)
{
    Coroutine *co = zuvo_coroutine_create(process_incoming_migration_co, nullptr);
    zuvo_coroutine_enter(co);
}

// Stores a clone, so the caller keeps its own address. New entries go to the front, which leaves
// the list in reverse order.
void migrate_add_address(SocketAddress *address)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    auto *node = g_new0(SocketAddressList, 1);
    node->value = ZAPI_CLONE(SocketAddress, address);
    node->next = mis->socket_address_list;
    mis->socket_address_list = node;
}

void migration_incoming_transport_cleanup(MigrationIncomingState *mis)
{
    zapi_free_SocketAddressList(mis->socket_address_list);
    mis->socket_address_list = nullptr;
    if (mis->transport_cleanup) {
        mis->transport_cleanup(mis->transport_data);
    }
    // Cleared so that a second call does not run the transport's cleanup again.
    mis->transport_data = nullptr;
    mis->transport_cleanup = nullptr;
}

// Releases what the migration attached to the record, whether it completed or failed. The null
// checks let it run with any of the streams missing.
void migration_incoming_state_destroy(void)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    migration_incoming_transport_cleanup(mis);
    migration_incoming_free_early_channels();
    multifd_recv_cleanup();
    if (postcopy_state_get() != POSTCOPY_INCOMING_NONE) {
        postcopy_incoming_cleanup(mis);
    }
    if (migrate_colo()) {
        colo_release_ram_cache();
        ram_block_discard_disable(false);
    }
    zuvo_loadvm_state_cleanup(mis);
    ram_load_unprepare();
    {
        ZUVO_LOCK_GUARD(&mis->rp_mutex);
    }
    // The return path closes the channel that the main stream reads ahead.
    if (mis->from_src_file) {
        zuvo_file_end_read_ahead(mis->from_src_file);
    }
    if (mis->to_src_file) {
        // The value is 1 if the main stream had an error and 0 otherwise, so this must be sent
        // before that stream is closed. The send takes rp_mutex itself, hence the guard comes
        // after it.
        migrate_send_rp_shut(mis, mis->from_src_file && zuvo_file_get_error(mis->from_src_file));
        ZUVO_LOCK_GUARD(&mis->rp_mutex);
        zuvo_fclose(mis->to_src_file);
        // Cleared under the lock, so that a later sender gets -EIO instead of a closed file.
        mis->to_src_file = nullptr;
    }
    if (mis->from_src_file) {
        migration_ioc_unregister_yank_from_file(mis->from_src_file);
        zuvo_fclose(mis->from_src_file);
        mis->from_src_file = nullptr;
    }
    if (mis->postcopy_zuvofile_dst) {
        migration_ioc_unregister_yank_from_file(mis->postcopy_zuvofile_dst);
        zuvo_fclose(mis->postcopy_zuvofile_dst);
        mis->postcopy_zuvofile_dst = nullptr;
    }
    zuvo_event_reset(&mis->main_thread_load_event);
    // Comes after the streams have unregistered their own yank functions from this instance.
    yank_unregister_instance(migration_yank_instance());
    cpr_set_incoming_mode(-1);
}
