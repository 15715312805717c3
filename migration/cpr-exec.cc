// cpr-exec: the checkpoint-restart state in a descriptor the new program
// inherits, named by the environment variable "ZUVO_CPR_EXEC_STATE", and
// the process replaced by the command of the parameter cpr-exec-command.
// The state needs an anonymous in-memory file, which this host does not
// offer: the save fails, so a cpr-exec migration never reaches the exec.
#include "util/osdep.h"
#include "migration/cpr.h"
#include "io/channel-file.h"
#include "migration/migration.h"
#include "migration/misc.h"
#include "migration/zuvo-file.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/aio.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/osdep-host.h"

namespace
{

NotifierWithReturn exec_notifier;

// The descriptor the variable names, which is removed from the
// environment; -1 when it names none.
int take_state_fd(void)
{
    const char *val = g_getenv(CPR_EXEC_STATE_NAME);
    assert(val && "the state variable exists");
    g_autofree char *copy = g_strdup(val);
    g_unsetenv(CPR_EXEC_STATE_NAME);
    int fd = -1;
    if (zuvo_strtoi(copy, nullptr, 10, &fd) || fd < 0) {
        return -1;
    }
    return fd;
}

bool preserve_fd(int fd)
{
    zuvo_clear_cloexec(fd);
    return true;
}

bool unpreserve_fd(int fd)
{
    zuvo_set_cloexec(fd);
    return true;
}

void cpr_exec_cb(void *)
{
    MigrationState *s = migrate_get_current();
    Error *err = nullptr;
    GPtrArray *argv = g_ptr_array_new();
    for (strList *w = s->parameters.cpr_exec_command; w; w = w->next) {
        g_ptr_array_add(argv, w->value);
    }
    g_ptr_array_add(argv, nullptr);
    auto **args = reinterpret_cast<char **>(argv->pdata);
    cpr_walk_fd(preserve_fd);
    if (args[0]) {
        execvp(args[0], args);
    }
    error_setg_errno(&err, errno, "execvp %s failed", args[0] ? args[0] : "");
    g_ptr_array_free(argv, true);
    cpr_walk_fd(unpreserve_fd);
    error_report_err(error_copy(err));
    migrate_set_state(&s->state, s->state, MIGRATION_STATUS_FAILED);
    migrate_set_error(s, err);
    error_free(err);
    migration_call_notifiers(MIG_EVENT_FAILED, nullptr);
    Error *activate_err = nullptr;
    if (migration_block_activate(&activate_err)) {
        if (s->vm_old_state == RUN_STATE_RUNNING || s->vm_old_state == RUN_STATE_SUSPENDED) {
            vm_start();
        }
    } else {
        error_free(activate_err);
    }
}

int cpr_exec_notifier(NotifierWithReturn *, MigrationEvent *e, Error **)
{
    if (e->type == MIG_EVENT_DONE) {
        assert(migrate_get_current()->state == MIGRATION_STATUS_COMPLETED &&
               "the migration has completed");
        aio_bh_schedule_oneshot_full(zuvo_get_aio_context(), cpr_exec_cb, nullptr, "cpr_exec_cb");
        zuvo_notify_event();
    } else if (e->type == MIG_EVENT_FAILED) {
        cpr_exec_unpersist_state();
    }
    return 0;
}

} // namespace

void cpr_exec_init(void)
{
    migration_add_notifier_mode(&exec_notifier, cpr_exec_notifier, MIG_MODE_CPR_EXEC);
}

ZUVOFile *cpr_exec_output(Error **errp)
{
    error_setg(errp, "cpr-exec is not available on this host: no in-memory state file");
    return nullptr;
}

ZUVOFile *cpr_exec_input(Error **errp)
{
    int fd = take_state_fd();
    if (fd < 0) {
        error_setg(errp, "Bad value of %s", CPR_EXEC_STATE_NAME);
        return nullptr;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        error_setg_errno(errp, errno, "Cannot rewind the cpr state file");
        return nullptr;
    }
    ZIOChannelFile *fioc = zio_channel_file_new_fd(fd);
    zio_channel_set_name(ZIO_CHANNEL(fioc), CPR_EXEC_STATE_NAME);
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(fioc));
    object_unref(OBJECT(fioc));
    return f;
}

bool cpr_exec_has_state(void)
{
    return g_getenv(CPR_EXEC_STATE_NAME) != nullptr;
}

bool cpr_exec_persist_state(ZUVOFile *f, Error **errp)
{
    ZIOChannelFile *fioc = ZIO_CHANNEL_FILE(zuvo_file_get_ioc(f));
    int fd = dup(fioc->fd);
    if (fd >= 0) {
        zuvo_clear_cloexec(fd);
    }
    g_autofree char *val = g_strdup_printf("%d", fd);
    if (fd < 0 || !g_setenv(CPR_EXEC_STATE_NAME, val, true)) {
        error_setg(errp, "Setting env %s = %s failed", CPR_EXEC_STATE_NAME, val);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    return true;
}

void cpr_exec_unpersist_state(void)
{
    if (!cpr_exec_has_state()) {
        return;
    }
    int fd = take_state_fd();
    if (fd >= 0) {
        close(fd);
    }
}

void cpr_exec_unpreserve_fds(void)
{
    cpr_walk_fd(unpreserve_fd);
}
