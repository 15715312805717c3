// Postcopy without host page trapping: the destination's postcopy state,
// the notifier list, the host-support answers, and the source's page-discard
// batches (the ranges of one RAM block the destination must drop when
// postcopy starts, twelve to a command).
#include "util/osdep.h"
#include "migration/postcopy-ram.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "exec/cpu-common.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/channel.h"
#include "migration/yank_functions.h"
#include "io/channel.h"
#include "io/task.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/zuvo-file.h"
#include "system/bzl.h"
#include "util/error-report.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/lockable.h"
#include "util/notify.h"
#include "util/rcu.h"
#include "zom/object.h"

#include <atomic>
#include <string>

namespace
{

// Atomic because the listen thread sets it while other threads may ask for it.
std::atomic<PostcopyState> incoming_postcopy_state{POSTCOPY_INCOMING_NONE};

NotifierWithReturnList postcopy_notifier_list =
    NOTIFIER_WITH_RETURN_LIST_INITIALIZER(postcopy_notifier_list);

// The false it returns suits callers that return bool. Those returning int must give -1
// themselves, since false would turn into 0, their success value.
bool no_os_support(const char *where, Error **errp)
{
    error_setg(errp, "%s: No OS support", where);
    return false;
}

// One block's batch being filled. cur_entry is both the next free index and the number of ranges
// waiting, and stays below kMaxDiscardsPerCommand between calls. nsentwords counts ranges as they
// are queued, nsentcmds the commands as they go out.
struct PostcopyDiscardState {
    std::string ramblock_name;
    uint16_t cur_entry = 0;
    uint64_t start_list[kMaxDiscardsPerCommand] = {};
    uint64_t length_list[kMaxDiscardsPerCommand] = {};
    uint32_t nsentwords = 0;
    uint32_t nsentcmds = 0;
};

// The one batch there is, with no lock of its own: blocks must be done one after another, each as
// init, its ranges, then finish.
PostcopyDiscardState pds;

// Only the entry count goes back to zero. The name and the totals stay, so the next batch
// continues the same block.
void send_buffered(MigrationState *ms)
{
    zuvo_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds.ramblock_name.c_str(), pds.cur_entry,
                                          pds.start_list, pds.length_list);
    pds.nsentcmds++;
    pds.cur_entry = 0;
}

// The end of an incoming postcopy, on the main loop once the listen thread
// has finished.
void postcopy_incoming_complete_bh(void *)
{
    MigrationIncomingState *mis = migration_incoming_get_current();
    migration_incoming_state_destroy();
    if (zatomic_read(&mis->state) == MIGRATION_STATUS_FAILED && mis->exit_on_error) {
        migration_incoming_exit_with_error();
    }
}

// Only dirty bitmaps still arrive once the machine runs without RAM
// postcopy: losing them leaves a whole guest, so the migration completes.
bool only_bitmaps_outstanding(void)
{
    // A failure before the state reaches RUNNING does not count, whatever the bitmap setting: the
    // machine's own state may not be whole yet.
    return postcopy_state_get() == POSTCOPY_INCOMING_RUNNING && !migrate_postcopy_ram() &&
           migrate_dirty_bitmaps();
}

void *postcopy_listen_thread(void *opaque)
{
    auto *mis = static_cast<MigrationIncomingState *>(opaque);
    MigrationState *s = migrate_get_current();
    ZUVOFile *f = mis->from_src_file;
    // Held until the thread's last use of s; the unref at the end pairs with it.
    object_ref(OBJECT(s));
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE,
                      mis->to_src_file ? MIGRATION_STATUS_POSTCOPY_DEVICE
                                       : MIGRATION_STATUS_POSTCOPY_ACTIVE);
    // postcopy_thread_create() waits for this post, so its caller goes on only after the state
    // change above has been made.
    zuvo_sem_post(&mis->thread_sync_event);
    rcu_register_thread();

    Error *local_err = nullptr;
    // The load reads the stream in blocking mode; the file is set back to non-blocking whether or
    // not the load succeeds.
    zuvo_file_set_blocking(f, true, nullptr);
    int load_res = zuvo_loadvm_state_postcopy(f, mis, &local_err);
    zuvo_file_set_blocking(f, false, nullptr);
    if (load_res < 0) {
        zuvo_file_set_error(f, load_res);
        dirty_bitmap_mig_cancel_incoming();
        // A load may fail without filling in an error, and the prepend, hint and report below need
        // one to work on.
        if (!local_err) {
            error_setg(&local_err, "stream error");
        }
        error_prepend(&local_err, "loadvm failed during postcopy: %d: ", load_res);
        if (only_bitmaps_outstanding()) {
            error_append_hint(&local_err,
                              "All state is migrated except dirty bitmaps. Some dirty bitmaps "
                              "may be lost, but any migrated dirty bitmaps are valid.");
            error_report_err(local_err);
            // Completion waits for the main thread's part of the load here too, just as after a
            // load without errors.
            zuvo_event_wait(&mis->main_thread_load_event);
            migrate_set_state(&mis->state, MIGRATION_STATUS_POSTCOPY_ACTIVE,
                              MIGRATION_STATUS_COMPLETED);
        } else {
            migrate_set_error(s, local_err);
            error_report_err(local_err);
            // The failure may come in either of the two states set at the start, so the current
            // state is read rather than assumed.
            migrate_set_state(&mis->state, zatomic_read(&mis->state), MIGRATION_STATUS_FAILED);
        }
    } else {
        error_free(local_err);
        zuvo_event_wait(&mis->main_thread_load_event);
        migrate_set_state(&mis->state, MIGRATION_STATUS_POSTCOPY_ACTIVE,
                          MIGRATION_STATUS_COMPLETED);
    }
    rcu_unregister_thread();
    // Set only now because only_bitmaps_outstanding() above needs to see RUNNING, and before the
    // scheduling so that the bottom half finds END.
    postcopy_state_set(POSTCOPY_INCOMING_END);
    // The teardown goes to a bottom half rather than running here: postcopy_incoming_cleanup()
    // joins this thread, and a thread cannot join itself.
    migration_bh_schedule(postcopy_incoming_complete_bh, mis);
    object_unref(OBJECT(s));
    return nullptr;
}

} // namespace

// Ends the connection attempt begun by postcopy_preempt_setup(). Each path posts the semaphore,
// failures included, or postcopy_preempt_establish_channel() would wait forever. Success shows
// only in postcopy_zuvofile_src being set.
void postcopy_preempt_send_channel_new(ZIOTask *task, gpointer opaque)
{
    auto *s = static_cast<MigrationState *>(opaque);
    auto *ioc = ZIO_CHANNEL(zio_task_get_source(task));
    Error *err = nullptr;
    // The connection's own error comes first: the TLS refusal is set only when err is still empty.
    if (!zio_task_propagate_error(task, &err) && migrate_tls()) {
        // The main channel refuses TLS in this build, so no preempt
        // channel needs it.
        error_setg(&err, "TLS sessions are not available in this build");
    }
    if (err) {
        migrate_set_error(s, err);
        error_free(err);
    } else if (migration_has_failed(s) || !migration_is_running()) {
        // The migration failed while the connection was made (its cleanup
        // may already have dropped the yank instance): nothing takes the
        // channel.
    } else {
        migration_ioc_register_yank(ioc);
        s->postcopy_zuvofile_src = zuvo_file_new_output(ioc);
    }
    object_unref(OBJECT(ioc));
    zuvo_sem_post(&s->postcopy_zuvofile_src_sem);
}

// A return of 0 means only that the connection was started. Its outcome comes later, through the
// callback.
int postcopy_preempt_setup(MigrationState *s)
{
    Error *err = nullptr;
    if (!socket_send_channel_create(postcopy_preempt_send_channel_new, s, &err)) {
        migrate_set_error(s, err);
        error_free(err);
        return -1;
    }
    return 0;
}

int postcopy_preempt_establish_channel(MigrationState *s)
{
    if (!migrate_postcopy_preempt()) {
        return 0;
    }
    // With preempt_pre_7_2 set nothing is started here, yet the wait below still happens, so the
    // channel must have been begun elsewhere.
    if (!s->preempt_pre_7_2 && postcopy_preempt_setup(s)) {
        return -1;
    }
    zuvo_sem_wait(&s->postcopy_zuvofile_src_sem);
    // The semaphore tells that the attempt is over, not that it worked; a null file is the
    // failure.
    return s->postcopy_zuvofile_src ? 0 : -1;
}

int postcopy_preempt_new_channel(MigrationIncomingState *mis, ZUVOFile *f)
{
    zuvo_file_set_blocking(f, true, nullptr);
    // A load in a thread of its own may be looking for it.
    zatomic_store_release(&mis->postcopy_zuvofile_dst, f);
    // Posted after the store, so a thread woken by it finds the file in place.
    zuvo_sem_post(&mis->postcopy_zuvofile_dst_done);
    return 0;
}

// FN must post thread_sync_event once it has set itself up, as postcopy_listen_thread() does;
// otherwise the creator never returns from here.
void postcopy_thread_create(MigrationIncomingState *mis, ZuvoThread *thread, const char *name,
                            void *(*fn)(void *), int joinable)
{
    zuvo_thread_create(thread, name, fn, mis, joinable);
    zuvo_sem_wait(&mis->thread_sync_event);
}

int postcopy_incoming_setup(MigrationIncomingState *mis, Error **errp)
{
    // The advise refuses RAM postcopy on this host, so only the listen
    // thread remains to start.
    assert(!migrate_postcopy_ram() && "RAM postcopy was refused at the advise");
    // The notifiers are asked before the thread exists, so a refusal leaves nothing to stop or
    // join.
    if (postcopy_notify(POSTCOPY_NOTIFY_INBOUND_LISTEN, errp)) {
        return -1;
    }
    mis->have_listen_thread = true;
    postcopy_thread_create(mis, &mis->listen_thread, "mig/dst/listen", postcopy_listen_thread,
                           ZUVO_THREAD_JOINABLE);
    return 0;
}

int postcopy_incoming_cleanup(MigrationIncomingState *mis)
{
    if (mis->have_listen_thread) {
        // A failed load of the package leaves the thread waiting on the
        // stream: shutting the stream down ends its wait.
        if (zatomic_read(&mis->state) == MIGRATION_STATUS_FAILED && mis->from_src_file) {
            zuvo_file_shutdown(mis->from_src_file);
        }
        zuvo_thread_join(&mis->listen_thread);
        // Cleared after the join so that a second cleanup does not join the same thread again.
        mis->have_listen_thread = false;
    }
    return 0;
}

PostcopyState postcopy_state_get(void)
{
    return incoming_postcopy_state.load();
}

// Returns the state it replaced. The exchange is one step, so two threads setting it at once
// cannot both be given the same earlier change.
PostcopyState postcopy_state_set(PostcopyState new_state)
{
    return incoming_postcopy_state.exchange(new_state);
}

void postcopy_infrastructure_init(void)
{
    notifier_with_return_list_init(&postcopy_notifier_list);
}

void postcopy_add_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_list_add(&postcopy_notifier_list, nn);
}

void postcopy_remove_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_remove(nn);
}

int postcopy_notify(PostcopyNotifyReason reason, Error **errp)
{
    // The data lives on this stack frame, so a notifier may use it only during the call.
    PostcopyNotifyData pnd;
    pnd.reason = reason;
    return notifier_with_return_list_notify(&postcopy_notifier_list, &pnd, errp);
}

bool postcopy_notifier_list_empty(void)
{
    return notifier_with_return_list_empty(&postcopy_notifier_list);
}

bool postcopy_is_paused(MigrationStatus status)
{
    return status == MIGRATION_STATUS_POSTCOPY_PAUSED ||
           status == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP;
}

void postcopy_temp_page_reset(PostcopyTmpPage *tmp)
{
    tmp->target_pages = 0;
    tmp->host_addr = nullptr;
    tmp->all_zero = true;
}

// Never to be reached: the support, init and discard answers below all refuse RAM postcopy, so no
// page should come to be placed.
int postcopy_place_page(MigrationIncomingState *, void *, void *, RAMBlock *)
{
    g_assert_not_reached();
}

int postcopy_place_page_zero(MigrationIncomingState *, void *, RAMBlock *)
{
    g_assert_not_reached();
}

bool postcopy_ram_supported_by_host(MigrationIncomingState *, Error **errp)
{
    return no_os_support("postcopy_ram_supported_by_host", errp);
}

int postcopy_ram_incoming_init(MigrationIncomingState *, Error **errp)
{
    no_os_support("postcopy_ram_incoming_init", errp);
    // An explicit -1: passing on the helper's false would read as 0.
    return -1;
}

void fill_destination_postcopy_migration_info(MigrationInfo *) {}

int postcopy_ram_prepare_discard(MigrationIncomingState *, Error **errp)
{
    no_os_support("postcopy_ram_prepare_discard", errp);
    return -1;
}

// Entries still waiting from an earlier block are dropped, not sent, so that block's finish must
// come first. The name is copied, and NAME need not outlive the call.
void postcopy_discard_send_init(MigrationState *, const char *name)
{
    pds.ramblock_name = name;
    pds.cur_entry = 0;
    pds.nsentwords = 0;
    pds.nsentcmds = 0;
}

void postcopy_discard_send_range(MigrationState *ms, unsigned long first, unsigned long count)
{
    // FIRST and COUNT are in target pages, the lists in bytes: with 4 KiB target pages, first 16
    // and count 2 become start 65536 and length 8192. Widening before the multiply keeps large
    // offsets whole where unsigned long has 32 bits.
    pds.start_list[pds.cur_entry] = uint64_t(first) * TARGET_PAGE_SIZE;
    pds.length_list[pds.cur_entry] = uint64_t(count) * TARGET_PAGE_SIZE;
    pds.cur_entry++;
    pds.nsentwords++;
    // Sending as soon as the lists are full keeps the next call's index in bounds. At twelve to a
    // command, 25 ranges send two commands from here and leave one range for the finish.
    if (pds.cur_entry == kMaxDiscardsPerCommand) {
        send_buffered(ms);
    }
}

void postcopy_discard_send_finish(MigrationState *ms)
{
    // No empty command goes out: after exactly 24 ranges both batches have already been sent and
    // nothing is left to do.
    if (pds.cur_entry) {
        send_buffered(ms);
    }
}

// Complete only between a block's finish and the next init: before the finish the last partial
// command is not counted, and the init clears both totals.
void postcopy_discard_send_counts(uint32_t *nsentwords, uint32_t *nsentcmds)
{
    *nsentwords = pds.nsentwords;
    *nsentcmds = pds.nsentcmds;
}
