// The outgoing migration once its channel is connected: the thread
// "mig/src/main" that writes setup, iterations and the final state, the
// return-path reader "mig/src/return", error detection, the finish and the
// cleanup that runs in the main loop.
#include "util/osdep.h"
#include "migration/colo.h"
#include "migration/cpr.h"
#include "migration/cpu-throttle.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "exec/cpu-common.h"
#include "accel/dummy-cpus.h"
#include "hw/core/boards.h"
#include "migration/channel.h"
#include "migration/global_state.h"
#include "migration/migration-stats.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/rcu.h"
#include "util/timer.h"
#include "util/yank.h"
#include "zapi/zapi-events-migration.h"
#include "io/channel-buffer.h"
#include "zom/object.h"

#include <atomic>
#include <cmath>

namespace
{

constexpr int64_t kWindowMs = 100;
constexpr int kUnplugPollMs = 250;
constexpr int kUnplugPollsAfterCancel = 120;
// The return path's receive buffer.
constexpr size_t kRpBufferSize = 512;
// The PONG value that means the destination loaded the postcopy package.
constexpr uint32_t kPackageLoadedPing = 0x42;
// The postcopy package's buffer grows from this size.
constexpr size_t kPostcopyPackageInitial = 4096;

enum MigThrError {
    MIG_THR_ERR_NONE = 0,
    MIG_THR_ERR_RECOVERED = 1,
    MIG_THR_ERR_FATAL = 2,
};

enum MigIterateState {
    MIG_ITERATE_RESUME,
    MIG_ITERATE_SKIP,
    MIG_ITERATE_BREAK,
};

struct RpMessage {
    int len; // -1: variable
    const char *name;
};

const RpMessage rp_cmd_args[] = {
    {-1, "INVALID"},     {4, "SHUT"},       {4, "PONG"},           {-1, "REQ_PAGES_ID"},
    {12, "REQ_PAGES"},   {-1, "RECV_BITMAP"}, {4, "RESUME_ACK"}, {0, "SWITCHOVER_ACK"},
    {-1, "MAX"},
};

MigrationStatus state_of(MigrationState *s)
{
    return std::atomic_ref<MigrationStatus>(s->state).load();
}

uint32_t be32_of(const uint8_t *b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void update_iteration_initial_status(MigrationState *s)
{
    s->iteration_start_time = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    s->iteration_initial_bytes = migration_transferred_bytes();
    s->iteration_initial_pages = ram_get_total_transferred_pages();
}

bool migrate_mode_is_cpr(void)
{
    MigMode mode = migrate_mode();
    return mode == MIG_MODE_CPR_REBOOT || mode == MIG_MODE_CPR_TRANSFER ||
           mode == MIG_MODE_CPR_EXEC;
}

// The switchover bandwidth in bytes per second.
double switchover_bandwidth(MigrationState *s)
{
    uint64_t avail = migrate_avail_switchover_bandwidth();
    if (avail) {
        return double(avail);
    }
    return std::atomic_ref<double>(s->mbps).load() * 1000.0 * 1000.0 / 8.0;
}

void migration_release_dst_files(MigrationState *s);
void migration_release_preempt_file(MigrationState *s);
// Takes *SLOT under the file lock, unregisters its yank function, shuts it
// down when asked and closes it.
void migration_release_yanked_file(MigrationState *s, ZUVOFile **slot, bool shutdown);

// Drops every stream of a postcopy whose channel broke and waits until a
// "migrate" with resume has connected again (or the migration ended).
void postcopy_pause(MigrationState *s)
{
    // The channel is given up even when no error was recorded (a section's
    // resume_prepare failed): no SHUT will end the return path's read.
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        if (s->rp_state.from_dst_file) {
            zuvo_file_shutdown(s->rp_state.from_dst_file);
        }
    }
    stop_return_path_thread_on_source(s);
    migration_release_dst_files(s);
    migration_release_preempt_file(s);
    migration_release_yanked_file(s, &s->to_dst_file, true);
    // From postcopy-active, or from postcopy-recover when a resume
    // handshake failed.
    MigrationStatus from = state_of(s);
    if (from == MIGRATION_STATUS_POSTCOPY_ACTIVE || from == MIGRATION_STATUS_POSTCOPY_RECOVER) {
        migrate_set_state(&s->state, from, MIGRATION_STATUS_POSTCOPY_PAUSED);
    }
    error_report("Detected IO failure for postcopy. Migration paused.");
    MigrationStatus st = state_of(s);
    while (st == MIGRATION_STATUS_POSTCOPY_PAUSED ||
           st == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP) {
        zuvo_sem_wait(&s->postcopy_pause_sem);
        st = state_of(s);
    }
}

// The handshake on the new channel; 0 once the destination acknowledged
// the resume and the state is postcopy-active again.
int postcopy_do_resume(MigrationState *s)
{
    int ret = zuvo_savevm_state_resume_prepare(s);
    if (ret) {
        error_report("%s: resume_prepare() failure detected: %d", "postcopy_do_resume", ret);
        return ret;
    }
    ret = postcopy_preempt_establish_channel(s);
    if (ret) {
        error_report("%s: postcopy_preempt_establish_channel(): %d", "postcopy_do_resume", ret);
        return ret;
    }
    zuvo_savevm_send_postcopy_resume(s->to_dst_file);
    while (state_of(s) == MIGRATION_STATUS_POSTCOPY_RECOVER && !migrate_has_error(s)) {
        zuvo_sem_wait(&s->rp_state.rp_sem);
    }
    if (state_of(s) == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        return 0;
    }
    error_report("%s: handshake failed: %d", "postcopy_do_resume", -1);
    return -1;
}

MigThrError migration_detect_error(MigrationState *s)
{
    MigrationStatus st = state_of(s);
    if (st == MIGRATION_STATUS_CANCELLING || st == MIGRATION_STATUS_CANCELLED) {
        return MIG_THR_ERR_FATAL;
    }
    Error *local_error = nullptr;
    int ret = zuvo_file_get_error_obj_any(s->to_dst_file, s->postcopy_zuvofile_src, &local_error);
    if (!ret) {
        return MIG_THR_ERR_NONE;
    }
    if (local_error) {
        migrate_set_error(s, local_error);
        error_free(local_error);
    } else {
        Error *err = nullptr;
        error_setg_errno(&err, -ret, "Migration stream error");
        migrate_set_error(s, err);
        error_free(err);
    }
    if (st != MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        migrate_set_state(&s->state, st, MIGRATION_STATUS_FAILING);
        return MIG_THR_ERR_FATAL;
    }
    // The destination already runs the machine: the source waits for a
    // recovery instead of failing.
    for (;;) {
        postcopy_pause(s);
        MigrationStatus now = state_of(s);
        if (now != MIGRATION_STATUS_POSTCOPY_RECOVER) {
            return MIG_THR_ERR_FATAL;
        }
        if (postcopy_do_resume(s) == 0) {
            return MIG_THR_ERR_RECOVERED;
        }
    }
}

void migration_wait_unplug(MigrationState *s, MigrationStatus old_state,
                           MigrationStatus new_state)
{
    if (zuvo_savevm_state_guest_unplug_pending()) {
        migrate_set_state(&s->state, old_state, MIGRATION_STATUS_WAIT_UNPLUG);
        while (state_of(s) == MIGRATION_STATUS_WAIT_UNPLUG &&
               zuvo_savevm_state_guest_unplug_pending()) {
            zuvo_sem_timedwait(&s->wait_unplug_sem, kUnplugPollMs);
        }
        if (state_of(s) != MIGRATION_STATUS_WAIT_UNPLUG) {
            int timeout = kUnplugPollsAfterCancel;
            while (timeout-- && zuvo_savevm_state_guest_unplug_pending()) {
                zuvo_sem_timedwait(&s->wait_unplug_sem, kUnplugPollMs);
            }
            if (zuvo_savevm_state_guest_unplug_pending() && !ztest_allowed) {
                warn_report("migration: partially unplugged device on failure");
            }
        }
        migrate_set_state(&s->state, MIGRATION_STATUS_WAIT_UNPLUG, new_state);
    } else {
        migrate_set_state(&s->state, old_state, new_state);
    }
}

void migration_completion_failed(MigrationState *s, Error *local)
{
    if (local) {
        migrate_set_error(s, local);
        error_free(local);
    } else if (s->to_dst_file && zuvo_file_get_error(s->to_dst_file)) {
        Error *err = nullptr;
        zuvo_file_get_error_obj(s->to_dst_file, &err);
        if (!err) {
            error_setg(&err, "Migration stream error");
        }
        migrate_set_error(s, err);
        error_free(err);
    }
    MigrationStatus current = state_of(s);
    if (current != MIGRATION_STATUS_CANCELLING) {
        migrate_set_state(&s->state, current, MIGRATION_STATUS_FAILING);
    }
}

void migration_completion_end(MigrationState *s)
{
    uint64_t bytes = migration_transferred_bytes();
    int64_t now = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    bzl_lock();
    int64_t now2 = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    if (!s->downtime) {
        s->downtime = now2 - s->downtime_start;
    }
    s->total_time = now - s->start_time;
    if (s->total_time != s->setup_time) {
        std::atomic_ref<double>(s->mbps).store(double(bytes) * 8.0 /
                                               double(s->total_time - s->setup_time) / 1000.0);
    }
    // From the switchover's state, or from postcopy-active.
    MigrationStatus current = state_of(s);
    if (current == MIGRATION_STATUS_DEVICE || current == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        migrate_set_state(&s->state, current, MIGRATION_STATUS_COMPLETED);
    }
    bzl_unlock();
}

void migration_completion(MigrationState *s)
{
    Error *local = nullptr;
    int ret = 0;
    MigrationStatus current = state_of(s);
    if (current == MIGRATION_STATUS_ACTIVE) {
        bzl_lock();
        // The device state is taken under the lock but sent after it: a
        // reader that stops reading then holds up only this thread, and the
        // monitor can still cancel (the shutdown ends the send).
        zuvo_file_hold_output(s->to_dst_file);
        if (!migrate_mode_is_cpr()) {
            ret = migration_stop_vm(s, RUN_STATE_FINISH_MIGRATE);
            if (ret < 0) {
                error_setg_errno(&local, -ret, "Failed to stop the VM");
            }
        }
        if (!ret && !migration_switchover_start(s, &local)) {
            ret = -1;
        }
        if (!ret && !zuvo_savevm_state_complete_precopy(s->to_dst_file, &local)) {
            ret = -1;
        }
        bzl_unlock();
        if (ret) {
            // A failed switchover's part of the stream is not sent.
            zuvo_file_drop_held(s->to_dst_file);
        } else if (!zuvo_savevm_state_send_held(s->to_dst_file, &local)) {
            ret = -1;
        }
    } else if (current == MIGRATION_STATUS_POSTCOPY_ACTIVE) {
        bzl_lock();
        zuvo_savevm_state_complete_postcopy(s->to_dst_file);
        bzl_unlock();
        // A peer that opened the postcopy channel at set-up waits for its end.
        if (migrate_postcopy_preempt() && s->preempt_pre_7_2) {
            postcopy_preempt_shutdown_file(s);
        }
    } else {
        error_setg(&local, "Unexpected migration completion status %s",
                   zapi_enum_lookup(&MigrationStatus_lookup, current));
        ret = -1;
    }
    if (!ret && stop_return_path_thread_on_source(s)) {
        ret = -1;
    }
    if (!ret && zuvo_file_get_error(s->to_dst_file)) {
        ret = -1;
    }
    if (ret) {
        migration_completion_failed(s, local);
        return;
    }
    if (migrate_colo() && state_of(s) == MIGRATION_STATUS_DEVICE) {
        // The machine goes on as a COLO primary: the thread runs its
        // checkpoints before it finishes.
        migrate_set_state(&s->state, MIGRATION_STATUS_DEVICE, MIGRATION_STATUS_COLO);
        return;
    }
    migration_completion_end(s);
}

bool migration_can_switchover(MigrationState *s)
{
    if (!migrate_switchover_ack()) {
        return true;
    }
    if (!migration_vm_running()) {
        return true;
    }
    return std::atomic_ref<uint32_t>(s->switchover_ack_pending_num).load() == 0;
}

// Builds the device-state package the destination loads before it runs:
// listen, the non-iterable state, the PINGs, run.  The stream writing into
// *BIOC (whose bytes last until the stream is closed), or null with ERRP
// set.
ZUVOFile *postcopy_build_package(MigrationState *s, ZIOChannelBuffer **bioc, Error **errp)
{
    *bioc = zio_channel_buffer_new(kPostcopyPackageInitial);
    zio_channel_set_name(ZIO_CHANNEL(*bioc), "migration-postcopy-buffer");
    ZUVOFile *fb = zuvo_file_new_output(ZIO_CHANNEL(*bioc));
    object_unref(OBJECT(*bioc));
    zuvo_savevm_send_postcopy_listen(fb);
    if (!zuvo_savevm_state_non_iterable(fb, errp)) {
        error_prepend(errp, "Postcopy save non-iterable states failed: ");
        zuvo_fclose(fb);
        return nullptr;
    }
    if (migrate_postcopy_ram()) {
        zuvo_savevm_send_ping(fb, 3);
    }
    if (s->rp_state.rp_thread_created) {
        zuvo_savevm_send_ping(fb, kPackageLoadedPing);
    }
    zuvo_savevm_send_postcopy_run(fb);
    zuvo_fflush(fb);
    return fb;
}

// Switches a precopy iteration to postcopy: the source stops, the
// destination gets the device state in one package and runs while the
// postcopiable sections follow.  0, or -1 with ERRP set (the state then
// fails, except when the prepare step refused, which leaves it active).
int postcopy_start(MigrationState *s, Error **errp)
{
    zuvo_savevm_state_drop_vmdesc();
    if (migrate_postcopy_preempt()) {
        zuvo_sem_wait(&s->rp_state.rp_pong_acks);
        if (postcopy_preempt_establish_channel(s)) {
            if (state_of(s) != MIGRATION_STATUS_CANCELLING) {
                migrate_set_state(&s->state, state_of(s), MIGRATION_STATUS_FAILING);
            }
            error_setg(errp, "%s: Failed to establish preempt channel", "postcopy_start");
            return -1;
        }
    }
    if (!zuvo_savevm_state_postcopy_prepare(s->to_dst_file, errp)) {
        return -1;
    }
    bzl_lock();
    auto fail = [&] {
        MigrationStatus st = state_of(s);
        if (st != MIGRATION_STATUS_CANCELLING) {
            migrate_set_state(&s->state, st, MIGRATION_STATUS_FAILING);
        }
        bzl_unlock();
        return -1;
    };
    int ret = migration_stop_vm(s, RUN_STATE_FINISH_MIGRATE);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "%s: Failed to stop the VM", "postcopy_start");
        return fail();
    }
    if (!migration_switchover_start(s, errp)) {
        return fail();
    }
    if (zuvo_savevm_state_complete_precopy_iterable(s->to_dst_file, true)) {
        error_setg(errp, "Postcopy save non-postcopiable iterables failed");
        return fail();
    }
    if (migrate_postcopy_ram()) {
        ram_postcopy_send_discard_bitmap(s);
        zuvo_savevm_send_ping(s->to_dst_file, 2);
    }
    ZIOChannelBuffer *bioc = nullptr;
    ZUVOFile *fb = postcopy_build_package(s, &bioc, errp);
    if (!fb) {
        return fail();
    }
    if (zuvo_file_get_error(s->to_dst_file)) {
        error_setg(errp, "postcopy_start: Migration stream errored (pre package)");
        zuvo_fclose(fb);
        return fail();
    }
    if (zuvo_savevm_send_packaged(s->to_dst_file, bioc->data, bioc->usage, errp)) {
        error_prepend(errp, "%s: Failed to send packaged data: ", "postcopy_start");
        zuvo_fclose(fb);
        return fail();
    }
    zuvo_fclose(fb);
    migration_call_notifiers(MIG_EVENT_POSTCOPY_START, nullptr);
    if (!s->downtime) {
        s->downtime = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) - s->downtime_start;
    }
    if (migrate_postcopy_ram()) {
        zuvo_savevm_send_ping(s->to_dst_file, 4);
    }
    if (migrate_release_ram()) {
        ram_postcopy_migrated_memory_release(s);
    }
    ret = zuvo_file_get_error(s->to_dst_file);
    if (ret) {
        error_setg_errno(errp, -ret, "postcopy_start: Migration stream error");
        return fail();
    }
    migration_rate_set(migrate_max_postcopy_bandwidth());
    migrate_set_state(&s->state, MIGRATION_STATUS_DEVICE,
                      s->rp_state.rp_thread_created ? MIGRATION_STATUS_POSTCOPY_DEVICE
                                                    : MIGRATION_STATUS_POSTCOPY_ACTIVE);
    bzl_unlock();
    return 0;
}

// An iteration after the switch: the destination must report the package
// loaded before the source leaves postcopy-device.
MigIterateState migration_iteration_postcopy(MigrationState *s, const MigPendingData &pending)
{
    if (state_of(s) == MIGRATION_STATUS_POSTCOPY_DEVICE) {
        while (!std::atomic_ref<bool>(s->postcopy_package_loaded).load()) {
            if (pending.total_bytes) {
                break;
            }
            if (migration_rp_wait(s)) {
                migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_DEVICE,
                                  MIGRATION_STATUS_FAILING);
                return MIG_ITERATE_BREAK;
            }
        }
        if (std::atomic_ref<bool>(s->postcopy_package_loaded).load()) {
            migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_DEVICE,
                              MIGRATION_STATUS_POSTCOPY_ACTIVE);
        }
    }
    if (!pending.total_bytes) {
        migration_completion(s);
        return MIG_ITERATE_BREAK;
    }
    zuvo_savevm_state_iterate(s->to_dst_file, true);
    return MIG_ITERATE_RESUME;
}

MigIterateState migration_iteration_run(MigrationState *s)
{
    // The main loop changes the run state under the big lock at any time.
    bzl_lock();
    std::atomic_ref<bool>(s->iteration_vm_running)
        .store(runstate_is_running(), std::memory_order_relaxed);
    bzl_unlock();
    MigrationStatus st = state_of(s);
    bool in_postcopy =
        st == MIGRATION_STATUS_POSTCOPY_DEVICE || st == MIGRATION_STATUS_POSTCOPY_ACTIVE;
    MigPendingData pending;
    zuvo_savevm_query_pending_iter(&pending, false);
    if (in_postcopy) {
        return migration_iteration_postcopy(s, pending);
    }
    if (pending.total_bytes <= s->threshold_size || !pending.precopy_bytes) {
        zuvo_savevm_query_pending_iter(&pending, true);
        mig_stats.dirty_bytes_last_sync.store(pending.total_bytes);
        uint64_t count = ++mig_stats.dirty_sync_count;
        if (migrate_events()) {
            zapi_event_send_migration_pass(int64_t(count));
        }
    }
    bool can_switchover = migration_can_switchover(s);
    if (can_switchover && pending.stopcopy_bytes + pending.precopy_bytes <= s->threshold_size &&
        std::atomic_ref<bool>(s->start_postcopy).load()) {
        Error *err = nullptr;
        if (postcopy_start(s, &err)) {
            migrate_set_error(s, err);
            error_report_err(err);
        }
        return MIG_ITERATE_SKIP;
    }
    if (can_switchover && pending.total_bytes <= s->threshold_size) {
        migration_completion(s);
        return MIG_ITERATE_BREAK;
    }
    zuvo_savevm_state_iterate(s->to_dst_file, false);
    return MIG_ITERATE_RESUME;
}

void *migration_thread(void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    rcu_register_thread();
    int64_t setup_start = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    update_iteration_initial_status(s);

    Error *local_err = nullptr;
    int ret = 0;
    SaveVMOptions opts;
    opts.section_footer = migrate_send_section_footer();
    opts.configuration = migrate_send_configuration();
    opts.vmdesc = !(current_machine && current_machine->suppress_vmdesc);
    // The extra channels connect on the main loop: no big lock meanwhile.
    bool header_ok = multifd_send_setup();
    // A peer of the old layout takes the preempt channel at the start; its
    // connection completes on the main loop while the setup goes on.
    if (header_ok && migrate_postcopy_preempt() && s->preempt_pre_7_2 &&
        postcopy_preempt_setup(s)) {
        header_ok = false;
    }
    if (header_ok) {
        bzl_lock();
        header_ok = zuvo_savevm_state_header(s->to_dst_file, &opts, &local_err);
        bzl_unlock();
    }
    if (header_ok) {
        if (s->rp_state.rp_thread_created) {
            zuvo_savevm_send_open_return_path(s->to_dst_file);
            zuvo_savevm_send_ping(s->to_dst_file, 1);
        }
        if (migrate_postcopy()) {
            zuvo_savevm_send_postcopy_advise(s->to_dst_file);
        }
        // Re-syncs when an iteration stalls, so that the throttle acts on
        // fresh rates.
        if (migrate_auto_converge()) {
            cpu_throttle_dirty_sync_timer(true);
        }
        bzl_lock();
        ret = zuvo_savevm_state_do_setup(s->to_dst_file, &local_err);
        bzl_unlock();
    } else {
        ret = -EINVAL;
    }
    migration_wait_unplug(s, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_ACTIVE);

    if (ret) {
        if (local_err) {
            migrate_set_error(s, local_err);
            error_free(local_err);
        } else {
            Error *err = nullptr;
            error_setg_errno(&err, -ret, "Migration setup failed");
            migrate_set_error(s, err);
            error_free(err);
        }
        migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_FAILING);
    } else {
        std::atomic_ref<int64_t>(s->setup_time).store(zuvo_clock_get_ms(ZUVO_CLOCK_HOST) -
                                                      setup_start);
        bool urgent = false;
        for (;;) {
            MigrationStatus st = state_of(s);
            if (st != MIGRATION_STATUS_ACTIVE && st != MIGRATION_STATUS_POSTCOPY_DEVICE &&
                st != MIGRATION_STATUS_POSTCOPY_ACTIVE) {
                break;
            }
            if (urgent || !migration_rate_exceeded(s->to_dst_file)) {
                MigIterateState iter = migration_iteration_run(s);
                if (iter == MIG_ITERATE_SKIP) {
                    continue;
                }
                if (iter == MIG_ITERATE_BREAK) {
                    break;
                }
            }
            MigThrError thr = migration_detect_error(s);
            if (thr == MIG_THR_ERR_FATAL) {
                break;
            }
            if (thr == MIG_THR_ERR_RECOVERED) {
                update_iteration_initial_status(s);
            }
            urgent = migration_rate_limit();
        }
    }
    migration_iteration_finish(s);
    object_unref(OBJECT(s));
    rcu_unregister_thread();
    return nullptr;
}

void migration_cleanup_bh(void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    migration_cleanup(s);
    Error *err = migrate_get_error(s);
    if (err) {
        error_report_err(err);
    }
}

void migration_release_dst_files(MigrationState *s)
{
    ZUVOFile *file = nullptr;
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        file = s->rp_state.from_dst_file;
        s->rp_state.from_dst_file = nullptr;
    }
    if (file) {
        zuvo_fclose(file);
    }
}

void migration_release_yanked_file(MigrationState *s, ZUVOFile **slot, bool shutdown)
{
    ZUVOFile *file = nullptr;
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        file = *slot;
        *slot = nullptr;
    }
    if (file) {
        migration_ioc_unregister_yank_from_file(file);
        if (shutdown) {
            zuvo_file_shutdown(file);
        }
        zuvo_fclose(file);
    }
}

void migration_release_preempt_file(MigrationState *s)
{
    migration_release_yanked_file(s, &s->postcopy_zuvofile_src, false);
}

// One message from the destination; false ends the reader (with *ERRP set
// for an error, clear for the destination's orderly SHUT).
bool rp_read_message(MigrationState *s, ZUVOFile *rp, Error **errp)
{
    uint8_t buf[kRpBufferSize];
    unsigned type = zuvo_get_be16(rp);
    unsigned len = zuvo_get_be16(rp);
    if (zuvo_file_get_error(rp)) {
        if (!zuvo_file_get_error_obj(rp, errp) || !*errp) {
            error_setg(errp, "Failed to read the return path");
        }
        return false;
    }
    if (type >= MIG_RP_MSG_MAX || type == MIG_RP_MSG_INVALID) {
        error_setg(errp, "Received invalid message 0x%04x length 0x%04x", type, len);
        return false;
    }
    if ((rp_cmd_args[type].len != -1 && len != unsigned(rp_cmd_args[type].len)) ||
        len > sizeof(buf)) {
        error_setg(errp, "Received '%s' message (0x%04x) withincorrect length %d expecting %zu",
                   rp_cmd_args[type].name, type, int(len), size_t(rp_cmd_args[type].len));
        return false;
    }
    size_t res = zuvo_get_buffer(rp, buf, len);
    if (res != len) {
        error_setg(errp, "Failed reading data for message 0x%04x read %d expected %d", type,
                   int(res), int(len));
        return false;
    }
    switch (type) {
    case MIG_RP_MSG_SHUT: {
        uint32_t value = be32_of(buf);
        if (value) {
            error_setg(errp, "Sibling indicated error %d", int(value));
        }
        return false;
    }
    case MIG_RP_MSG_PONG: {
        uint32_t value = be32_of(buf);
        zuvo_sem_post(&s->rp_state.rp_pong_acks);
        if (value == kPackageLoadedPing) {
            std::atomic_ref<bool>(s->postcopy_package_loaded).store(true);
            zuvo_sem_post(&s->rp_state.rp_sem);
        }
        return true;
    }
    case MIG_RP_MSG_REQ_PAGES:
    case MIG_RP_MSG_REQ_PAGES_ID: {
        if (type == MIG_RP_MSG_REQ_PAGES_ID) {
            size_t expected = 13 + size_t(buf[12]);
            if (len != expected) {
                error_setg(errp, "Req_Page_id with length %d expecting %zd", int(len),
                           ssize_t(expected));
                return false;
            }
        }
        uint64_t start = uint64_t(be32_of(buf)) << 32 | be32_of(buf + 4);
        size_t rlen = be32_of(buf + 8);
        size_t host = zuvo_host_page_size();
        if (start % host || rlen % host) {
            error_setg(errp, "MIG_RP_MSG_REQ_PAGES: Misaligned page request, start:%" PRIx64
                             " len: %zd",
                       start, ssize_t(rlen));
            return false;
        }
        char name[256];
        const char *rbname = nullptr;
        if (type == MIG_RP_MSG_REQ_PAGES_ID) {
            memcpy(name, buf + 13, buf[12]);
            name[buf[12]] = 0;
            rbname = name;
        }
        return ram_save_queue_pages(rbname, start, rlen, errp) == 0;
    }
    case MIG_RP_MSG_RECV_BITMAP: {
        if (len < 1 || buf[0] == 0) {
            error_setg(errp, "MIG_RP_MSG_RECV_BITMAP missing block name");
            return false;
        }
        char name[256];
        size_t n = MIN(size_t(buf[0]), size_t(len - 1));
        memcpy(name, buf + 1, n);
        name[n] = 0;
        RAMBlock *block = zuvo_ram_block_by_name(name);
        if (!block) {
            error_setg(errp, "MIG_RP_MSG_RECV_BITMAP has invalid block name '%s'", name);
            return false;
        }
        return ram_dirty_bitmap_reload(s, block, errp);
    }
    case MIG_RP_MSG_RESUME_ACK: {
        uint32_t value = be32_of(buf);
        if (value != 1) {
            error_setg(errp, "illegal resume_ack value %u", value);
            return false;
        }
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_RECOVER,
                          MIGRATION_STATUS_POSTCOPY_ACTIVE);
        zuvo_sem_post(&s->rp_state.rp_sem);
        return true;
    }
    case MIG_RP_MSG_SWITCHOVER_ACK: {
        std::atomic_ref<uint32_t> pending(s->switchover_ack_pending_num);
        uint32_t cur = pending.load();
        do {
            if (!cur) {
                error_setg(errp, "Switchover ack pending num underflowed");
                return false;
            }
        } while (!pending.compare_exchange_weak(cur, cur - 1));
        return true;
    }
    default:
        return true;
    }
}

} // namespace

// ---- Interfaces ----------------------------------------------------------------------------

void migration_outgoing_setup(ZIOChannel *ioc)
{
    MigrationState *s = migrate_get_current();
    ZUVOFile *f = zuvo_file_new_output(ioc);
    ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
    s->to_dst_file = f;
}

int migration_start_outgoing(MigrationState *s)
{
    Error *local_err = nullptr;
    bool resuming = state_of(s) == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP;
    uint64_t rate_limit = resuming ? migrate_max_postcopy_bandwidth() : migrate_max_bandwidth();

    auto fail = [&] {
        migration_connect_error_propagate(s, error_copy(local_err));
        error_free(local_err);
        Error *err = migrate_get_error(s);
        if (err) {
            error_report_err(err);
        }
        return 0;
    };
    if (!resuming && migration_call_notifiers(MIG_EVENT_SETUP, &local_err)) {
        if (!local_err) {
            error_setg(&local_err, "A migration notifier refused the start");
        }
        return fail();
    }
    migration_rate_set(rate_limit);
    if (!migration_channel_set_blocking(zuvo_file_get_ioc(s->to_dst_file), true, &local_err)) {
        return fail();
    }
    if (migrate_postcopy_ram() || migrate_return_path()) {
        s->rp_state.from_dst_file = zuvo_file_get_return_path(s->to_dst_file);
        if (!s->rp_state.from_dst_file) {
            error_setg(&local_err, "Unable to open return-path for migration");
            return fail();
        }
        zuvo_thread_create(&s->rp_state.rp_thread, "mig/src/return", source_return_path_thread,
                           s, ZUVO_THREAD_JOINABLE);
        s->rp_state.rp_thread_created = true;
    }
    if (resuming) {
        if (migrate_postcopy_preempt() && s->preempt_pre_7_2 && postcopy_preempt_setup(s)) {
            error_setg(&local_err, "Unable to open the postcopy preempt channel");
            return fail();
        }
        migrate_set_state(&s->state, MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP,
                          MIGRATION_STATUS_POSTCOPY_RECOVER);
        // The paused migration thread goes on with the handshake.
        zuvo_sem_post(&s->postcopy_pause_sem);
        return 0;
    }
    if (migrate_mode_is_cpr()) {
        int ret = migration_stop_vm(s, RUN_STATE_FINISH_MIGRATE);
        if (ret < 0) {
            error_setg(&local_err, "migration_stop_vm failed, error %d", -ret);
            return fail();
        }
    }
    object_ref(OBJECT(s));
    s->migration_thread_running = true;
    zuvo_thread_create(&s->thread, "mig/src/main", migration_thread, s, ZUVO_THREAD_JOINABLE);
    return 0;
}

void migration_connect_error_propagate(MigrationState *s, Error *error)
{
    MigrationStatus current = state_of(s);
    switch (current) {
    case MIGRATION_STATUS_SETUP:
        migrate_set_state(&s->state, current, MIGRATION_STATUS_FAILING);
        [[fallthrough]];
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_FAILING:
        migrate_set_error(s, error);
        error_free(error);
        migration_cleanup(s);
        return;
    case MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP:
        migrate_set_state(&s->state, current, MIGRATION_STATUS_POSTCOPY_PAUSED);
        [[fallthrough]];
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
        migrate_set_error(s, error);
        error_free(error);
        return;
    default:
        error_report("%s: Illegal migration status (%s) detected",
                     "migration_connect_error_propagate",
                     zapi_enum_lookup(&MigrationStatus_lookup, current));
        error_free(error);
        return;
    }
}

bool migration_vm_running(void)
{
    if (bzl_locked()) {
        return runstate_is_running();
    }
    return std::atomic_ref<bool>(migrate_get_current()->iteration_vm_running)
        .load(std::memory_order_relaxed);
}

int migration_stop_vm(MigrationState *s, int state)
{
    s->downtime_start = zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME);
    s->vm_old_state = int(runstate_get());
    global_state_store();
    return vm_stop_force_state(RunState(state));
}

bool migration_switchover_start(MigrationState *s, Error **errp)
{
    if (state_of(s) == MIGRATION_STATUS_CANCELLING) {
        error_setg(errp, "Switchover is interrupted");
        return false;
    }
    if (migrate_pause_before_switchover()) {
        zuvo_event_reset(&s->pause_event);
        migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_PRE_SWITCHOVER);
        bzl_unlock();
        zuvo_event_wait(&s->pause_event);
        bzl_lock();
        migrate_set_state(&s->state, MIGRATION_STATUS_PRE_SWITCHOVER, MIGRATION_STATUS_DEVICE);
        if (state_of(s) != MIGRATION_STATUS_DEVICE) {
            error_setg(errp, "Switchover is interrupted");
            return false;
        }
    } else {
        migrate_set_state(&s->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_DEVICE);
        if (state_of(s) != MIGRATION_STATUS_DEVICE) {
            error_setg(errp, "Switchover is interrupted");
            return false;
        }
    }
    MigPendingData pending;
    if (!zuvo_savevm_query_pending_final(&pending, errp)) {
        return false;
    }
    if (!migrate_colo() && !migration_block_inactivate()) {
        error_setg(errp, "Block inactivate failed during switchover");
        return false;
    }
    migration_rate_set(0);
    Error *err = nullptr;
    if (precopy_notify(PRECOPY_NOTIFY_COMPLETE, &err)) {
        error_report_err(err);
    }
    zuvo_savevm_maybe_send_switchover_start(s->to_dst_file);
    return true;
}

void migration_iteration_finish(MigrationState *s)
{
    bzl_lock();
    if (migrate_auto_converge()) {
        cpu_throttle_stop();
    }
    MigrationStatus st = state_of(s);
    switch (st) {
    case MIGRATION_STATUS_COMPLETED:
        runstate_set(RUN_STATE_POSTMIGRATE);
        break;
    case MIGRATION_STATUS_COLO:
        migrate_start_colo_process(s);
        s->vm_old_state = RUN_STATE_RUNNING;
        [[fallthrough]];
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_FAILING:
    case MIGRATION_STATUS_FAILED: {
        Error *err = nullptr;
        if (migration_block_activate(&err)) {
            migration_call_notifiers(MIG_EVENT_FAILED, nullptr);
            if (s->vm_old_state == RUN_STATE_RUNNING || s->vm_old_state == RUN_STATE_SUSPENDED) {
                if (!runstate_check(RUN_STATE_SHUTDOWN)) {
                    vm_start();
                }
            } else if (s->vm_old_state >= 0 && runstate_check(RUN_STATE_FINISH_MIGRATE)) {
                runstate_set(RunState(s->vm_old_state));
            }
        } else {
            error_free(err);
        }
        break;
    }
    default:
        error_report("%s: Unknown ending state %d", "migration_iteration_finish", int(st));
        break;
    }
    migration_bh_schedule(migration_cleanup_bh, s);
    bzl_unlock();
}

void migration_cleanup(MigrationState *s)
{
    g_free(s->hostname);
    s->hostname = nullptr;
    zuvo_savevm_state_cleanup();
    cpr_state_close();
    cpr_transfer_source_destroy(s);
    stop_return_path_thread_on_source(s);
    migration_release_dst_files(s);
    assert(!s->rp_state.rp_thread_created && "the return-path thread ended");
    if (s->migration_thread_running) {
        bzl_unlock();
        zuvo_thread_join(&s->thread);
        s->migration_thread_running = false;
        bzl_lock();
    }
    multifd_send_shutdown();
    migration_release_yanked_file(s, &s->to_dst_file, false);
    migration_release_preempt_file(s);
    MigrationStatus st = state_of(s);
    assert(st != MIGRATION_STATUS_ACTIVE && "the migration is not active in its cleanup");
    if (st == MIGRATION_STATUS_CANCELLING) {
        migrate_set_state(&s->state, MIGRATION_STATUS_CANCELLING, MIGRATION_STATUS_CANCELLED);
    } else if (st == MIGRATION_STATUS_FAILING) {
        migrate_set_state(&s->state, MIGRATION_STATUS_FAILING, MIGRATION_STATUS_FAILED);
    }
    if (!migration_has_failed(s)) {
        migration_call_notifiers(MIG_EVENT_DONE, nullptr);
    }
    yank_unregister_instance(migration_yank_instance());
}

int64_t migration_downtime_calc_expected(MigrationState *s)
{
    if (mig_stats.dirty_sync_count.load() < 2) {
        return int64_t(migrate_downtime_limit());
    }
    double expected =
        double(mig_stats.dirty_bytes_last_sync.load()) / switchover_bandwidth(s) * 1000.0;
    if (!std::isfinite(expected) || expected >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    return int64_t(expected);
}

void migration_update_counters(MigrationState *s, int64_t now)
{
    if (now < s->iteration_start_time + kWindowMs) {
        return;
    }
    uint64_t transferred = migration_transferred_bytes() - s->iteration_initial_bytes;
    double time_spent = double(now - s->iteration_start_time);
    // query-migrate reads the rates from the main loop.
    std::atomic_ref<double>(s->mbps).store(
        (double(transferred) * 8.0 / (time_spent / 1000.0)) / 1000.0 / 1000.0);
    double bytes_per_ms = switchover_bandwidth(s) / 1000.0;
    s->threshold_size = uint64_t(double(migrate_downtime_limit()) * bytes_per_ms);
    std::atomic_ref<double>(s->pages_per_second)
        .store(double(ram_get_total_transferred_pages() - s->iteration_initial_pages) /
               (time_spent / 1000.0));
    migration_rate_reset();
    update_iteration_initial_status(s);
}

void *source_return_path_thread(void *opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    rcu_register_thread();
    ZUVOFile *rp = s->rp_state.from_dst_file;
    Error *err = nullptr;
    while (migration_is_running()) {
        if (!rp_read_message(s, rp, &err)) {
            break;
        }
    }
    if (err) {
        migrate_set_error(s, err);
        error_free(err);
    }
    MigrationStatus st = state_of(s);
    if (st == MIGRATION_STATUS_POSTCOPY_DEVICE || st == MIGRATION_STATUS_POSTCOPY_RECOVER) {
        zuvo_sem_post(&s->rp_state.rp_sem);
    }
    rcu_unregister_thread();
    return nullptr;
}

bool stop_return_path_thread_on_source(MigrationState *s)
{
    if (!s->rp_state.rp_thread_created) {
        return false;
    }
    {
        ZUVO_LOCK_GUARD(&s->zuvo_file_lock);
        if (migrate_has_error(s) && s->rp_state.from_dst_file) {
            zuvo_file_shutdown(s->rp_state.from_dst_file);
        }
    }
    zuvo_thread_join(&s->rp_state.rp_thread);
    s->rp_state.rp_thread_created = false;
    return migrate_has_error(s);
}

int migration_rp_wait(MigrationState *s)
{
    if (migrate_has_error(s)) {
        return -1;
    }
    zuvo_sem_wait(&s->rp_state.rp_sem);
    return migrate_has_error(s) ? -1 : 0;
}

void migration_rp_kick(MigrationState *s)
{
    zuvo_sem_post(&s->rp_state.rp_sem);
}
