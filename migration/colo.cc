// COLO: a secondary machine in another process kept as a hot standby of
// the primary.  After an ordinary migration both sides stay in the status
// colo and repeat checkpoints: the primary stops, sends its RAM changes and
// its device state, the secondary loads them, and both run on.  A failover
// request turns the survivor into an ordinary running machine.
#include "util/osdep.h"
#include "migration/colo.h"
#include "block/replication.h"
#include "io/channel-buffer.h"
#include "migration/migration.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "net/colo-compare.h"
#include "net/net.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "system/system.h"
#include "trace/trace-migration.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/main-loop.h"
#include "util/coroutine.h"
#include "util/notify.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-events-migration.h"

#include <atomic>

namespace
{

// The device state of one checkpoint travels through a memory buffer of
// this initial size; the secondary never grows its buffer by more than this
// ahead of the bytes it has received.
constexpr size_t kColoBufferSize = 4 * 1024 * 1024;

// Set in colo_do_failover alone, before the failover moves the migration status out of COLO. After
// that get_colo_mode() reports none, and this is what still tells which side the machine was.
std::atomic<int> last_colo_mode{COLO_MODE_NONE};
// The secondary is loading a checkpoint; read and written under the big lock.
bool vmstate_loading;
Notifier packets_compare_notifier;

const char *message_name(COLOMessage msg)
{
    return zapi_enum_lookup(&COLOMessage_lookup, msg);
}

} // namespace

// ---- Messages -------------------------------------------------------------------------

void colo_send_message(ZUVOFile *f, COLOMessage msg, Error **errp)
{
    // On the wire a message is a 32-bit big-endian number. It is flushed at once because the peer
    // blocks on it before its next step; the flush is also where a failed write shows up.
    zuvo_put_be32(f, unsigned(msg));
    int ret = zuvo_fflush(f);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Can't send COLO message");
        return;
    }
    trace_colo_send_message(message_name(msg));
}

// The message and its value make 4 + 8 = 12 bytes, both big-endian. The local error is needed
// because ERRP may be null, and the value must not follow a message that failed to go out.
void colo_send_message_value(ZUVOFile *f, COLOMessage msg, uint64_t value, Error **errp)
{
    Error *local_err = nullptr;
    colo_send_message(f, msg, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    zuvo_put_be64(f, value);
    int ret = zuvo_fflush(f);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to send value for message:%s", message_name(msg));
    }
}

// Returns COLO_MESSAGE__MAX on failure, which is not a valid message. The read itself gives no
// status, so the stream's error is checked before the number is used.
COLOMessage colo_receive_message(ZUVOFile *f, Error **errp)
{
    unsigned msg = zuvo_get_be32(f);
    int ret = zuvo_file_get_error(f);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Can't receive COLO message");
        return COLO_MESSAGE__MAX;
    }
    // The comparison is unsigned, so a number such as 0xffffffff is rejected too, and the cast to
    // the enum below only sees values in range.
    if (msg >= COLO_MESSAGE__MAX) {
        error_setg(errp, "%s: Invalid message", "colo_receive_message");
        return COLO_MESSAGE__MAX;
    }
    trace_colo_receive_message(message_name(COLOMessage(msg)));
    return COLOMessage(msg);
}

// Both sides follow one fixed order of messages. One that is out of order has already been
// consumed when the error is set, so the caller cannot read it again.
void colo_receive_check_message(ZUVOFile *f, COLOMessage expect, Error **errp)
{
    Error *local_err = nullptr;
    COLOMessage msg = colo_receive_message(f, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    if (msg != expect) {
        error_setg(errp, "Unexpected COLO message %d, expected %d", int(msg), int(expect));
    }
}

// Returns 0 on failure, but 0 can also be a received value: a caller has to look at the error, not
// at the result.
uint64_t colo_receive_message_value(ZUVOFile *f, COLOMessage expect, Error **errp)
{
    Error *local_err = nullptr;
    colo_receive_check_message(f, expect, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return 0;
    }
    uint64_t value = zuvo_get_be64(f);
    int ret = zuvo_file_get_error(f);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to get value for COLO message: %s",
                         message_name(expect));
        return 0;
    }
    return value;
}

bool colo_receive_vmstate_buffer(ZUVOFile *f, ZIOChannelBuffer *buffer, uint64_t count,
                                 Error **errp)
{
    // The count comes from the peer: memory follows the bytes that arrive,
    // at most one step ahead of them.
    uint64_t got = 0;
    // With a count of 10 MiB and a buffer of 4 MiB the steps are 4, 4 and 2 MiB and the capacity
    // goes 4, 8, 10. A count of 0 skips the loop and leaves an empty buffer.
    while (got < count) {
        uint64_t step = std::min<uint64_t>(count - got, kColoBufferSize);
        // The capacity never shrinks, so later checkpoints reuse the memory. The reallocation may
        // move the data, which is why the target address is taken from buffer->data afresh for
        // each read.
        if (buffer->capacity < got + step) {
            buffer->capacity = size_t(got + step);
            buffer->data = static_cast<uint8_t *>(g_realloc(buffer->data, buffer->capacity));
        }
        size_t n = zuvo_get_buffer(f, buffer->data + got, size_t(step));
        got += n;
        if (n < step) {
            break;
        }
    }
    if (got != count) {
        error_setg(errp, "Got %llu VMState data, less than expected %llu", (unsigned long long)got,
                   (unsigned long long)count);
        return false;
    }
    // Set once all the bytes are there; the offset goes back to 0 so that the file reading this
    // buffer starts at the new device state.
    buffer->usage = size_t(count);
    buffer->offset = 0;
    return true;
}

// ---- Modes ----------------------------------------------------------------------------

bool migration_in_colo_state(void)
{
    return zatomic_read(&migrate_get_current()->state) == MIGRATION_STATUS_COLO;
}

bool migration_incoming_in_colo_state(void)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    return mis && zatomic_read(&mis->state) == MIGRATION_STATUS_COLO;
}

// The outgoing migration is asked first, so primary wins if both were in COLO.
COLOMode get_colo_mode(void)
{
    if (migration_in_colo_state()) {
        return COLO_MODE_PRIMARY;
    }
    if (migration_incoming_in_colo_state()) {
        return COLO_MODE_SECONDARY;
    }
    return COLO_MODE_NONE;
}

COLOMode colo_last_mode(void)
{
    return COLOMode(last_colo_mode.load());
}

// ---- Commands -------------------------------------------------------------------------

void zmp_x_colo_lost_heartbeat(Error **errp)
{
    if (get_colo_mode() == COLO_MODE_NONE) {
        error_setg(errp, "VM is not in COLO mode");
        return;
    }
    // This only schedules the failover; the command returns before it has run. An error here means
    // that a request was already made, while later failures go to the error log.
    failover_request_active(errp);
}

COLOStatus *zmp_query_colo_status(Error **)
{
    COLOStatus *s = g_new0(COLOStatus, 1);
    s->mode = get_colo_mode();
    s->last_mode = colo_last_mode();
    // After a finished failover of the primary the answer is mode none, last_mode primary and
    // reason request. The default case takes in require, active and relaunch.
    switch (failover_get_state()) {
    case FAILOVER_STATUS_NONE:
        s->reason = COLO_EXIT_REASON_NONE;
        break;
    case FAILOVER_STATUS_COMPLETED:
        s->reason = COLO_EXIT_REASON_REQUEST;
        break;
    default:
        s->reason =
            migration_in_colo_state() ? COLO_EXIT_REASON_PROCESSING : COLO_EXIT_REASON_ERROR;
        break;
    }
    return s;
}

// ---- Failover -------------------------------------------------------------------------

namespace
{

// Shuts the stream down without closing it: the COLO thread may be blocked on it and still owns
// its use. A null file is skipped.
void shutdown_file(ZUVOFile *f)
{
    if (f) {
        zuvo_file_shutdown(f);
    }
}

void primary_vm_do_failover(void)
{
    MigrationState *s = migrate_get_current();
    // The status leaves COLO before the checkpoint event is set below. The loop tests the status
    // again right after its wait, so it ends there and does not begin another checkpoint.
    migrate_set_state(&s->state, MIGRATION_STATUS_COLO, MIGRATION_STATUS_COMPLETED);
    // Completed before the loop is woken (by the checkpoint request or by
    // its streams failing), so that it reports the failover as the reason
    // it ended.
    FailoverStatus old = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_COMPLETED);
    if (old != FAILOVER_STATUS_ACTIVE) {
        error_report("Incorrect state (%s) while doing failover for Primary VM",
                     zapi_enum_lookup(&FailoverStatus_lookup, old));
        return;
    }
    colo_checkpoint_notify();
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        shutdown_file(s->to_dst_file);
        shutdown_file(s->rp_state.from_dst_file);
    }
    Error *err = nullptr;
    // An error is reported but does not stop the failover, whose state is already completed.
    replication_stop_all(true, &err);
    if (err) {
        error_report_err(err);
    }
    // This comes last because it lets colo_process_checkpoint past its final wait, after which it
    // frees the timer and destroys the events that colo_checkpoint_notify above uses.
    zuvo_event_set(&s->colo_exit_event);
}

void secondary_vm_do_failover(void)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    // The device state is half replaced during a load, so the machine cannot take over yet. Both
    // the flag and this test rely on the big lock.
    if (vmstate_loading) {
        // The loop requests the failover again once the load is over.
        FailoverStatus old = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_RELAUNCH);
        if (old != FAILOVER_STATUS_ACTIVE) {
            error_report("Unknown error while do failover for secondary VM,old_state: %s",
                         zapi_enum_lookup(&FailoverStatus_lookup, old));
        }
        return;
    }
    migrate_set_state(&mis->state, MIGRATION_STATUS_COLO, MIGRATION_STATUS_COMPLETED);
    Error *err = nullptr;
    replication_stop_all(true, &err);
    if (err) {
        error_report_err(err);
        err = nullptr;
    }
    colo_notify_filters_event(COLO_EVENT_FAILOVER, &err);
    if (err) {
        error_report_err(err);
    }
    if (!autostart) {
        error_report("\"-S\" zuvo option will be ignored in secondary side");
        autostart = 1;
    }
    // Completed before the thread's streams fail, so that it reports the
    // failover as the reason it ended.
    FailoverStatus old = failover_set_state(FAILOVER_STATUS_ACTIVE, FAILOVER_STATUS_COMPLETED);
    if (old != FAILOVER_STATUS_ACTIVE) {
        error_report("Incorrect state (%s) while doing failover for secondary VM",
                     zapi_enum_lookup(&FailoverStatus_lookup, old));
        return;
    }
    shutdown_file(mis->from_src_file);
    {
        ZUVO_LOCK_GUARD(&mis->rp_mutex);
        shutdown_file(mis->to_src_file);
    }
    // The event must be set before the coroutine is entered. Entering it runs colo_incoming_co at
    // once up to its join of the COLO thread, and that thread waits for this event before it ends;
    // the other way round both would wait forever.
    zuvo_event_set(&mis->colo_incoming_event);
    if (mis->colo_incoming_co) {
        zuvo_coroutine_enter(mis->colo_incoming_co);
    }
}

} // namespace

void colo_do_failover(void)
{
    // A machine already stopped for a checkpoint, or stopped for another reason, keeps its run
    // state.
    if (!runstate_check(RUN_STATE_COLO) && runstate_is_running()) {
        vm_stop_force_state(RUN_STATE_COLO);
    }
    // The mode is stored before each failover function runs, since those functions change the
    // status it is derived from.
    switch (get_colo_mode()) {
    case COLO_MODE_PRIMARY:
        last_colo_mode.store(COLO_MODE_PRIMARY);
        primary_vm_do_failover();
        break;
    case COLO_MODE_SECONDARY:
        last_colo_mode.store(COLO_MODE_SECONDARY);
        secondary_vm_do_failover();
        break;
    default:
        last_colo_mode.store(COLO_MODE_NONE);
        error_report("colo_do_failover failed because the colo mode could not be obtained");
        break;
    }
}

// ---- The checkpoint trigger -----------------------------------------------------------

void colo_checkpoint_notify(void)
{
    MigrationState *s = migrate_get_current();
    // Wakes the checkpoint loop and restarts the delay from now. With a delay of 20000 ms and a
    // timer due at 20000, a notification at 5000 moves the next timed checkpoint to 25000. The
    // timer is null once COLO has been torn down.
    zuvo_event_set(&s->colo_checkpoint_event);
    s->colo_checkpoint_time = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    if (s->colo_delay_timer) {
        timer_mod(s->colo_delay_timer,
                  s->colo_checkpoint_time + int64_t(migrate_checkpoint_delay()));
    }
}

// Takes a checkpoint right away, which also arms the timer with the delay now in force in place of
// the old one. Outside COLO the event may not be initialised, so nothing is touched.
void colo_checkpoint_delay_set(void)
{
    if (migration_in_colo_state()) {
        colo_checkpoint_notify();
    }
}

// Sets the events the COLO thread of this side may be waiting on. The mode selects them, so this
// has an effect only while the status is still COLO; it changes neither that status nor the
// failover state.
void colo_shutdown(void)
{
    switch (get_colo_mode()) {
    case COLO_MODE_PRIMARY: {
        MigrationState *s = migrate_get_current();
        zuvo_event_set(&s->colo_checkpoint_event);
        zuvo_event_set(&s->colo_exit_event);
        break;
    }
    case COLO_MODE_SECONDARY:
        zuvo_event_set(&migration_incoming_get_current()->colo_incoming_event);
        break;
    default:
        break;
    }
}

namespace
{

void colo_checkpoint_notify_timer(void *)
{
    // The notification arms the timer again, which makes the one-shot timer periodic.
    colo_checkpoint_notify();
}

void colo_compare_notify_checkpoint(Notifier *, void *)
{
    colo_checkpoint_notify();
}

bool failover_under_way(void)
{
    return failover_get_state() != FAILOVER_STATUS_NONE;
}

// ---- The primary ----------------------------------------------------------------------

// One checkpoint transaction; false when the loop must end.  *SOFT_ERR
// tells an error after which the loop goes on.
bool colo_do_checkpoint_transaction(MigrationState *s, ZIOChannelBuffer *bioc, ZUVOFile *fb,
                                    Error **errp, bool *soft_err)
{
    // The order on the wire is: request out, reply in, VMSTATE_SEND out, live state out,
    // VMSTATE_SIZE with its value and the device state out, VMSTATE_RECEIVED in, VMSTATE_LOADED
    // in. colo_incoming_process_checkpoint is the other half, so a change here needs the matching
    // change there.
    Error *local_err = nullptr;
    *soft_err = false;
    colo_send_message(s->to_dst_file, COLO_MESSAGE_CHECKPOINT_REQUEST, &local_err);
    if (!local_err) {
        colo_receive_check_message(s->rp_state.from_dst_file, COLO_MESSAGE_CHECKPOINT_REPLY,
                                   &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    // The buffer is reused for each checkpoint. Without emptying it, the size sent below would
    // include the previous device state.
    bioc->usage = 0;
    bioc->offset = 0;

    bzl_lock();
    // Tested under the big lock, which the failover bottom half also runs under, so no failover
    // can start between this test and the stop of the machine.
    if (failover_under_way()) {
        bzl_unlock();
        return false;
    }
    vm_stop_force_state(RUN_STATE_COLO);
    bzl_unlock();
    // A failover may have begun as soon as the lock was dropped. Returning false with no error set
    // ends the loop without an error report.
    if (failover_get_state() == FAILOVER_STATUS_ACTIVE) {
        return false;
    }

    bzl_lock();
    replication_do_checkpoint_all(&local_err);
    if (!local_err) {
        colo_send_message(s->to_dst_file, COLO_MESSAGE_VMSTATE_SEND, &local_err);
    }
    // The device state goes to the memory buffer, not to the stream: its size has to be known and
    // sent ahead of it, and the live state goes out first. The last test supplies a message when
    // the save fails without setting one.
    if (!local_err && zuvo_save_device_state(fb, &local_err) < 0 && !local_err) {
        error_setg(&local_err, "Failed to save the device state");
    }
    if (local_err) {
        bzl_unlock();
        error_propagate(errp, local_err);
        return false;
    }
    if (migrate_auto_converge()) {
        mig_throttle_counter_reset();
    }
    MigPendingData pending;
    if (!zuvo_savevm_query_pending_final(&pending, &local_err)) {
        bzl_unlock();
        error_propagate(errp, local_err);
        return false;
    }
    zuvo_savevm_state_complete_precopy_iterable(s->to_dst_file, false);
    zuvo_savevm_state_end(s->to_dst_file);
    bzl_unlock();
    // Pushes what FB still holds into the channel buffer; bioc->usage read before this could be
    // too small.
    zuvo_fflush(fb);

    *soft_err = true;
    colo_send_message_value(s->to_dst_file, COLO_MESSAGE_VMSTATE_SIZE, bioc->usage, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    zuvo_put_buffer(s->to_dst_file, bioc->data, bioc->usage);
    // The size has already been announced, so a failure here is made a hard error that ends the
    // loop, unlike the failures around it.
    if (zuvo_fflush(s->to_dst_file) < 0) {
        *soft_err = false;
        zuvo_file_get_error_obj(s->to_dst_file, &local_err);
        if (!local_err) {
            error_setg(&local_err, "Can't send the device state");
        }
        error_propagate(errp, local_err);
        return false;
    }
    colo_receive_check_message(s->rp_state.from_dst_file, COLO_MESSAGE_VMSTATE_RECEIVED,
                               &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    // Requests made up to now are answered by this checkpoint. The reset comes before the
    // comparers are notified, so a request they raise from then on stays set and starts the next
    // checkpoint.
    zuvo_event_reset(&s->colo_checkpoint_event);
    colo_notify_compares_event(nullptr, COLO_EVENT_CHECKPOINT, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    // The secondary sends this after starting its own machine, so the primary resumes only when
    // the other side has loaded the same state.
    colo_receive_check_message(s->rp_state.from_dst_file, COLO_MESSAGE_VMSTATE_LOADED, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    bzl_lock();
    vm_start();
    bzl_unlock();
    *soft_err = false;
    return true;
}

void colo_process_checkpoint(MigrationState *s)
{
    Error *local_err = nullptr;
    // A completed state left by an earlier COLO run would make failover_request_active refuse, as
    // it only starts from none.
    failover_init_state();
    packets_compare_notifier.notify = colo_compare_notify_checkpoint;
    colo_compare_register_notifier(&packets_compare_notifier);

    colo_receive_check_message(s->rp_state.from_dst_file, COLO_MESSAGE_CHECKPOINT_READY,
                               &local_err);
    ZIOChannelBuffer *bioc = nullptr;
    ZUVOFile *fb = nullptr;
    if (!local_err) {
        bioc = zio_channel_buffer_new(kColoBufferSize);
        fb = zuvo_file_new_output(ZIO_CHANNEL(bioc));
        // FB holds its own reference, so BIOC stays valid until FB is closed after the loop.
        object_unref(OBJECT(bioc));
        bzl_lock();
        // Replication starts before the machine runs, so that no disk write of the guest precedes
        // it.
        replication_start_all(REPLICATION_MODE_PRIMARY, &local_err);
        if (!local_err) {
            vm_start();
        }
        bzl_unlock();
    }
    if (!local_err) {
        timer_mod(s->colo_delay_timer,
                  zuvo_clock_get_ms(ZUVO_CLOCK_HOST) + int64_t(migrate_checkpoint_delay()));
        while (migration_in_colo_state()) {
            if (failover_under_way()) {
                error_report("failover request");
                break;
            }
            zuvo_event_wait(&s->colo_checkpoint_event);
            // The wait may have been ended by a failover, which changes the status before setting
            // the event.
            if (!migration_in_colo_state()) {
                break;
            }
            bool soft = false;
            if (!colo_do_checkpoint_transaction(s, bioc, fb, &local_err, &soft)) {
                if (!soft) {
                    break;
                }
                // After a soft error the message is cleared so that the next round can set its
                // own, and the event is reset so that the loop waits for a new trigger instead of
                // retrying at once.
                error_report_err(local_err);
                local_err = nullptr;
                zuvo_event_reset(&s->colo_checkpoint_event);
            }
        }
    }
    if (local_err) {
        error_report_err(local_err);
    }
    if (fb) {
        zuvo_fclose(fb);
    }
    zapi_event_send_colo_exit(COLO_MODE_PRIMARY, failover_get_state() == FAILOVER_STATUS_COMPLETED
                                                     ? COLO_EXIT_REASON_REQUEST
                                                     : COLO_EXIT_REASON_ERROR);
    // A loop that ended on an error stays here until a failover or a shutdown sets the event.
    // Until then primary_vm_do_failover may still use the timer and the events, so they cannot go
    // earlier.
    zuvo_event_wait(&s->colo_exit_event);
    zuvo_event_destroy(&s->colo_exit_event);
    // The notifier goes first, because its callback uses the timer and the checkpoint event
    // released after it.
    colo_compare_unregister_notifier(&packets_compare_notifier);
    timer_free(s->colo_delay_timer);
    s->colo_delay_timer = nullptr;
    zuvo_event_destroy(&s->colo_checkpoint_event);
}

} // namespace

void migrate_start_colo_process(MigrationState *s)
{
    // The caller holds the big lock and gets it back at the end. In between the loop takes it for
    // short stretches, which lets the main loop run the failover bottom half.
    bzl_unlock();
    zuvo_event_init(&s->colo_checkpoint_event, false);
    zuvo_event_init(&s->colo_exit_event, false);
    s->colo_delay_timer = timer_new_ms(ZUVO_CLOCK_HOST, colo_checkpoint_notify_timer, s);
    assert(s->rp_state.from_dst_file && "the return path is open");
    // From here this thread reads the return path itself; a second reader would take away some of
    // the messages.
    assert(!s->rp_state.rp_thread_created && "the return-path thread has ended");
    if (!migration_in_colo_state()) {
        error_report("COLO mode must be COLO_MODE_PRIMARY");
        timer_free(s->colo_delay_timer);
        s->colo_delay_timer = nullptr;
        zuvo_event_destroy(&s->colo_exit_event);
        zuvo_event_destroy(&s->colo_checkpoint_event);
    } else {
        colo_process_checkpoint(s);
    }
    bzl_lock();
}

// ---- The secondary --------------------------------------------------------------------

void colo_incoming_process_checkpoint(MigrationIncomingState *mis, ZUVOFile *fb,
                                      ZIOChannelBuffer *bioc, Error **errp)
{
    Error *local_err = nullptr;
    // The machine is stopped before the reply goes out, so the primary stops its own after this
    // side has.
    bzl_lock();
    vm_stop_force_state(RUN_STATE_COLO);
    bzl_unlock();
    colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_REPLY, &local_err);
    if (!local_err) {
        colo_receive_check_message(mis->from_src_file, COLO_MESSAGE_VMSTATE_SEND, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // The live state goes into the RAM cache, without the big lock: the
    // primary may stop sending at any point, and the main loop must still
    // serve a failover request then.
    int ret = zuvo_loadvm_state_main(mis->from_src_file, mis, &local_err);
    if (ret < 0) {
        if (!local_err) {
            error_setg(&local_err, "Load VM's live state (ram) error");
        }
        error_propagate(errp, local_err);
        return;
    }
    uint64_t count =
        colo_receive_message_value(mis->from_src_file, COLO_MESSAGE_VMSTATE_SIZE, &local_err);
    if (!local_err) {
        colo_receive_vmstate_buffer(mis->from_src_file, bioc, count, &local_err);
    }
    if (!local_err) {
        colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_RECEIVED, &local_err);
    }
    // Up to this point the live state is in the RAM cache and the device state in the buffer. If
    // the primary is lost before here, the machine's own memory and devices still hold what they
    // held.
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // FB reads the rewound buffer from its start: the previous load took
    // its bytes up to their end marker and nothing after it.
    bzl_lock();
    vmstate_loading = true;
    // The reset precedes both loads, so that whatever it writes to memory or devices is
    // overwritten by the checkpoint.
    zuvo_system_reset(SHUTDOWN_CAUSE_SNAPSHOT_LOAD);
    colo_flush_ram_cache();
    ret = zuvo_load_device_state(fb, &local_err);
    if (ret < 0) {
        if (!local_err) {
            error_setg(&local_err, "Load device state error");
        }
    } else {
        // Replication moves to the new checkpoint only after the device state has loaded and no
        // earlier replication error is pending.
        replication_get_error_all(&local_err);
        if (!local_err) {
            replication_do_checkpoint_all(&local_err);
        }
        if (!local_err) {
            colo_notify_filters_event(COLO_EVENT_CHECKPOINT, &local_err);
        }
    }
    if (local_err) {
        vmstate_loading = false;
        bzl_unlock();
        error_propagate(errp, local_err);
        return;
    }
    vmstate_loading = false;
    vm_start();
    bzl_unlock();
    // With a failover waiting, the primary is not told that the load is done;
    // colo_incoming_loop_step sees the same state and starts the failover again.
    if (failover_get_state() == FAILOVER_STATUS_RELAUNCH) {
        return;
    }
    colo_send_message(mis->to_src_file, COLO_MESSAGE_VMSTATE_LOADED, errp);
}

bool colo_incoming_loop_step(MigrationIncomingState *mis, ZUVOFile *fb, ZIOChannelBuffer *bioc,
                             Error **errp)
{
    Error *local_err = nullptr;
    COLOMessage msg = colo_receive_message(mis->from_src_file, &local_err);
    if (!local_err) {
        if (msg == COLO_MESSAGE_CHECKPOINT_REQUEST) {
            colo_incoming_process_checkpoint(mis, fb, bioc, &local_err);
        } else {
            error_setg(&local_err, "Got unknown COLO message: %d", int(msg));
        }
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    // The full path of such a request is none, require, active, relaunch, then none, require,
    // active, completed. The step through none is needed because a request is accepted from no
    // other state.
    if (failover_get_state() == FAILOVER_STATUS_RELAUNCH) {
        // A failover asked for during the load runs now that it is over.
        failover_set_state(FAILOVER_STATUS_RELAUNCH, FAILOVER_STATUS_NONE);
        failover_request_active(nullptr);
        return false;
    }
    if (failover_get_state() != FAILOVER_STATUS_NONE) {
        error_report("failover request");
        return false;
    }
    return true;
}

namespace
{

void *colo_process_incoming_thread(void *opaque)
{
    auto *mis = static_cast<MigrationIncomingState *>(opaque);
    Error *local_err = nullptr;
    ZIOChannelBuffer *bioc = nullptr;
    ZUVOFile *fb = nullptr;
    rcu_register_thread();
    zuvo_event_init(&mis->colo_incoming_event, false);
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_COLO);
    assert(mis->to_src_file && "the return path exists");

    // The process must be a secondary and not a primary as well. On a mismatch the thread goes
    // straight to its final wait, so that the event is still destroyed in one place.
    if (migration_in_colo_state() || !migration_incoming_in_colo_state()) {
        error_report("COLO mode must be COLO_MODE_SECONDARY");
        goto out_wait;
    }
    bzl_lock();
    if (!migration_block_activate(&local_err)) {
        bzl_unlock();
        error_report_err(local_err);
        goto out_wait;
    }
    bzl_unlock();
    failover_init_state();
    // The loop runs in a thread of its own and waits inside its reads, so the stream has to block.
    if (!zuvo_file_set_blocking(mis->from_src_file, true, &local_err)) {
        error_report_err(local_err);
        zapi_event_send_colo_exit(COLO_MODE_SECONDARY, COLO_EXIT_REASON_ERROR);
        goto out_wait;
    }
    // Ends the return path's ordinary use: migrate_start_colo_process requires the primary's
    // return-path thread to be gone before COLO messages flow on it.
    migrate_send_rp_shut(mis, 0);
    colo_incoming_start_dirty_log();

    bioc = zio_channel_buffer_new(kColoBufferSize);
    fb = zuvo_file_new_input(ZIO_CHANNEL(bioc));
    object_unref(OBJECT(bioc));

    bzl_lock();
    replication_start_all(REPLICATION_MODE_SECONDARY, &local_err);
    if (local_err) {
        bzl_unlock();
        goto out;
    }
    vm_start();
    bzl_unlock();
    // Sent last, when replication and the machine are running: the primary waits for it before it
    // starts its own side.
    colo_send_message(mis->to_src_file, COLO_MESSAGE_CHECKPOINT_READY, &local_err);
    if (local_err) {
        goto out;
    }
    // The status is tested before each step, since a step begins with a read that blocks until the
    // primary sends something.
    while (migration_incoming_in_colo_state() &&
           colo_incoming_loop_step(mis, fb, bioc, &local_err)) {
    }

out:
    if (local_err) {
        error_report_err(local_err);
    }
    zapi_event_send_colo_exit(COLO_MODE_SECONDARY, failover_get_state() == FAILOVER_STATUS_COMPLETED
                                                       ? COLO_EXIT_REASON_REQUEST
                                                       : COLO_EXIT_REASON_ERROR);
    if (fb) {
        zuvo_fclose(fb);
    }
out_wait:
    // Errors end up here too: the thread stays until secondary_vm_do_failover or colo_shutdown
    // sets the event.
    zuvo_event_wait(&mis->colo_incoming_event);
    zuvo_event_destroy(&mis->colo_incoming_event);
    rcu_unregister_thread();
    return nullptr;
}

} // namespace

int colo_incoming_co(void)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    assert(bzl_locked() && "the big lock is held");
    assert(migrate_colo() && "COLO is on");
    ZuvoThread th;
    zuvo_thread_create(&th, "mig/dst/colo", colo_process_incoming_thread, mis,
                       ZUVO_THREAD_JOINABLE);
    // Stored after the thread exists but still under the big lock, so a failover cannot look for
    // the coroutine before the yield. The yield lasts until secondary_vm_do_failover enters it
    // again.
    mis->colo_incoming_co = zuvo_coroutine_self();
    zuvo_coroutine_yield();
    mis->colo_incoming_co = nullptr;
    // The thread takes the big lock while it works, so joining it with the lock held could
    // deadlock. TH lives in this frame, so the join must come before the return.
    bzl_unlock();
    zuvo_thread_join(&th);
    bzl_lock();
    // The secondary runs on as an ordinary machine.
    return 0;
}
