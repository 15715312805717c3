// Internal snapshots of the whole machine: the device-state stream goes
// into the VM-state area of one drive and every selected drive takes a
// disk snapshot of the same name; loading reverts the drives and reads the
// stream back.  The human-monitor commands savevm, loadvm and delvm with
// their completions (the management commands run them as jobs, in
// snapshot-jobs.cc).
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-io.h"
#include "block/graph-lock.h"
#include "block/snapshot.h"
#include "migration/channel-block.h"
#include "migration/global_state.h"
#include "migration/migration-stats.h"
#include "migration/migration.h"
#include "migration/vmstate-ram.h"
#include "migration/misc.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/snapshot.h"
#include "migration/yank_functions.h"
#include "migration/zuvo-file.h"
#include "hw/core/boards.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "replay/replay.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/lockable.h"
#include "util/error.h"
#include "util/readline.h"
#include "util/timer.h"
#include "util/yank.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-commands-migration.h"
#include "zobject/zdict.h"

#include <ctime>

namespace
{

// The refusals that leave the machine running and the drives untouched.
bool save_refused(Error **errp)
{
    if (!migrate_can_snapshot(errp) || migration_is_blocked(errp)) {
        return true;
    }
    if (!replay_can_snapshot()) {
        error_setg(errp, "Record/replay does not allow making snapshot right now. "
                         "Try once more later.");
        return true;
    }
    return false;
}

// A name the drives must not hold already unless it may be replaced.
// Any drive holding it refuses: a later failure removes the name from
// every selected drive, which would take that drive's older snapshot too.
bool claim_name(const char *name, bool overwrite, bool has_devices, strList *devices,
                Error **errp)
{
    if (overwrite) {
        return bdrv_all_delete_snapshot(name, has_devices, devices, errp) >= 0;
    }
    int ret = bdrv_all_any_has_snapshot(name, has_devices, devices, errp);
    if (ret < 0) {
        return false;
    }
    if (ret) {
        error_setg(errp, "Snapshot '%s' already exists in one or more devices", name);
        return false;
    }
    return true;
}

// Writes the whole device-state stream into F as a migration would,
// with the migration object in "setup" meanwhile so that no migration
// starts alongside.

// The stream into BS's VM-state area; its size in *SIZE.  The channel is
// closed here, so that a failed flush of the drive has its own message.
bool save_vmstate_to(BlockDriverState *bs, uint64_t *size, Error **errp)
{
    ZIOChannelBlock *bioc = zio_channel_block_new(bs);
    ZIOChannel *ioc = ZIO_CHANNEL(bioc);
    ZUVOFile *f = zuvo_file_new_output(ioc);
    // The stream keeps the only reference.
    object_unref(OBJECT(ioc));
    Error *local = nullptr;
    bool ok = zuvo_savevm_state_all(f, &local);
    zuvo_fflush(f);
    *size = zuvo_file_transferred(f);
    if (ok && zuvo_file_get_error(f)) {
        error_setg_errno(&local, -zuvo_file_get_error(f), "Error while writing VM state");
        ok = false;
    }
    if (zio_channel_close(ioc, ok ? &local : nullptr) < 0) {
        ok = false;
    }
    zuvo_fclose(f);
    error_propagate(errp, local);
    return ok;
}

// The name of an unnamed snapshot: the local time to the second.
void name_from_time(char (&name)[sizeof(ZUVOSnapshotInfo::name)], int64_t now_us)
{
    time_t secs = time_t(now_us / G_USEC_PER_SEC);
    struct tm tm;
    localtime_r(&secs, &tm);
    strftime(name, sizeof(name), "vm-%Y%m%d%H%M%S", &tm);
}

void fill_record(ZUVOSnapshotInfo *sn, const char *name, int64_t now_us)
{
    time_t secs = time_t(now_us / G_USEC_PER_SEC);
    sn->date_sec = uint32_t(secs);
    sn->date_nsec = uint32_t(now_us % G_USEC_PER_SEC) * 1000;
    sn->vm_clock_nsec = uint64_t(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    sn->icount = replay_mode != REPLAY_MODE_NONE ? replay_get_current_icount() : UINT64_MAX;
    pstrcpy(sn->name, sizeof(sn->name), name);
}

} // namespace

bool zuvo_savevm_state_all(ZUVOFile *f, Error **errp)
{
    if (migration_is_running()) {
        error_setg(errp, "There's a migration process in progress");
        return false;
    }
    MigrationState *ms = migrate_get_current();
    if (migrate_init(ms, errp) < 0) {
        return false;
    }
    {
        ZUVO_LOCK_GUARD(&ms->zuvo_file_lock);
        ms->to_dst_file = f;
    }
    // A snapshot is written as fast as the drive takes it.
    migration_rate_set(0);

    SaveVMOptions opts;
    opts.section_footer = migrate_send_section_footer();
    opts.configuration = migrate_send_configuration();
    opts.vmdesc = !(current_machine && current_machine->suppress_vmdesc);
    Error *local = nullptr;
    bool ok = zuvo_savevm_state_header(f, &opts, &local) &&
              zuvo_savevm_state_do_setup(f, &local) == 0;
    if (ok) {
        while (zuvo_file_get_error(f) == 0 && zuvo_savevm_state_iterate(f, false) <= 0) {
        }
        ok = zuvo_file_get_error(f) == 0 && zuvo_savevm_state_complete_precopy(f, &local);
    }
    // A failed write of the stream is reported as such, whichever section
    // met it.
    if (int ret = zuvo_file_get_error(f)) {
        error_free(local);
        local = nullptr;
        error_setg_errno(&local, -ret, "Error while writing VM state");
        ok = false;
    }
    error_propagate(errp, local);
    zuvo_savevm_state_cleanup();
    migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP,
                      ok ? MIGRATION_STATUS_COMPLETED : MIGRATION_STATUS_FAILED);
    ZUVO_LOCK_GUARD(&ms->zuvo_file_lock);
    ms->to_dst_file = nullptr;
    return ok;
}

bool save_snapshot(const char *name, bool overwrite, const char *vmstate, bool has_devices,
                   strList *devices, Error **errp)
{
    RunState saved_state = runstate_get();
    int64_t now_us = g_get_real_time();

    if (save_refused(errp) || !bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    // A name made from the clock is never one to replace: a second save
    // within the same second would take the first one's name.
    char time_name[sizeof(ZUVOSnapshotInfo::name)];
    if (!name) {
        name_from_time(time_name, now_us);
    }
    if (!claim_name(name ? name : time_name, name && overwrite, has_devices, devices, errp)) {
        return false;
    }
    BlockDriverState *bs = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!bs) {
        return false;
    }

    global_state_store();
    vm_stop(RUN_STATE_SAVE_VM);
    bdrv_drain_all_begin();

    ZUVOSnapshotInfo sn;
    fill_record(&sn, name ? name : time_name, now_us);
    uint64_t vm_state_size = 0;
    bool ok = save_vmstate_to(bs, &vm_state_size, errp);
    if (ok && bdrv_all_create_snapshot(&sn, bs, vm_state_size, has_devices, devices, errp) < 0) {
        // The drives done so far lose the partial snapshot again.
        bdrv_all_delete_snapshot(sn.name, has_devices, devices, nullptr);
        ok = false;
    }

    bdrv_drain_all_end();
    vm_resume(saved_state);
    return ok;
}

bool load_snapshot(const char *name, const char *vmstate, bool has_devices, strList *devices,
                   Error **errp)
{
    if (!migrate_can_snapshot(errp) || !bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    int ret = bdrv_all_has_snapshot(name, has_devices, devices, errp);
    if (ret < 0) {
        return false;
    }
    if (ret == 0) {
        error_setg(errp, "Snapshot '%s' does not exist in one or more devices", name);
        return false;
    }
    BlockDriverState *bs = bdrv_all_find_vmstate_bs(vmstate, has_devices, devices, errp);
    if (!bs) {
        return false;
    }
    ZUVOSnapshotInfo sn;
    if (bdrv_snapshot_find(bs, &sn, name) < 0) {
        error_setg(errp, "Snapshot can not be found");
        return false;
    }
    if (sn.vm_state_size == 0) {
        error_setg(errp, "This is a disk-only snapshot. Revert to it  offline using zuvo-img");
        return false;
    }

    replay_flush_events();
    bdrv_drain_all_begin();
    if (bdrv_all_goto_snapshot(name, has_devices, devices, errp) < 0) {
        bdrv_drain_all_end();
        return false;
    }

    ZIOChannelBlock *bioc = zio_channel_block_new(bs);
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(bioc));
    object_unref(OBJECT(bioc));
    zuvo_system_reset(SHUTDOWN_CAUSE_SNAPSHOT_LOAD);
    if (!yank_register_instance(migration_yank_instance(), errp)) {
        zuvo_fclose(f);
        bdrv_drain_all_end();
        return false;
    }
    MigrationIncomingState *mis = migration_incoming_get_current();
    mis->from_src_file = f;
    ret = zuvo_loadvm_state(f, errp);
    migration_incoming_state_destroy();
    bdrv_drain_all_end();
    return ret >= 0;
}

void load_snapshot_resume(RunState state)
{
    vm_resume(state);
    if (state == RUN_STATE_RUNNING && runstate_get() == RUN_STATE_SUSPENDED) {
        zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_OTHER, &error_abort);
    }
}

bool delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    if (!bdrv_all_can_snapshot(has_devices, devices, errp)) {
        return false;
    }
    return bdrv_all_delete_snapshot(name, has_devices, devices, errp) >= 0;
}

// ---- The human monitor -----------------------------------------------------------------

void hmp_savevm(MonitorHMP *mon, const ZDict *qdict)
{
    Error *err = nullptr;
    save_snapshot(zdict_get_try_str(qdict, "name"), true, nullptr, false, nullptr, &err);
    hmp_handle_error(mon, err);
}

void hmp_loadvm(MonitorHMP *mon, const ZDict *qdict)
{
    RunState saved_state = runstate_get();
    Error *err = nullptr;
    vm_stop(RUN_STATE_RESTORE_VM);
    if (load_snapshot(zdict_get_str(qdict, "name"), nullptr, false, nullptr, &err)) {
        load_snapshot_resume(saved_state);
    }
    hmp_handle_error(mon, err);
}

void hmp_delvm(MonitorHMP *mon, const ZDict *qdict)
{
    Error *err = nullptr;
    delete_snapshot(zdict_get_str(qdict, "name"), false, nullptr, &err);
    hmp_handle_error(mon, err);
}

// The names and ids of the snapshots of every node that can take one.
static void snapshot_name_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    bdrv_graph_rdlock_main_loop();
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        if (!bdrv_can_snapshot(bs)) {
            continue;
        }
        ZUVOSnapshotInfo *sn_tab = nullptr;
        int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
        for (int i = 0; i < nb_sns; i++) {
            readline_add_completion_of(rs, str, sn_tab[i].name);
            readline_add_completion_of(rs, str, sn_tab[i].id_str);
        }
        g_free(sn_tab);
    }
    bdrv_graph_rdunlock_main_loop();
}

void loadvm_completion(ReadLineState *rs, int nb_args, const char *str)
{
    snapshot_name_completion(rs, nb_args, str);
}

void delvm_completion(ReadLineState *rs, int nb_args, const char *str)
{
    snapshot_name_completion(rs, nb_args, str);
}
