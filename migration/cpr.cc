// Checkpoint-restart state: the table of preserved descriptors and the
// "ZCPR" stream that carries it to the new process before the main
// migration stream.
#include "util/osdep.h"
#include "migration/cpr.h"
#include "io/channel.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "monitor/monitor.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/osdep-host.h"
#include "util/queue.h"

#include <fcntl.h>

namespace
{

// Plain memory: the list loader allocates elements with g_malloc.
struct CprFd {
    char *name;
    // The length of NAME with its terminating zero.
    uint32_t namelen;
    int32_t id;
    int32_t fd;
    ZLIST_ENTRY(CprFd) next;
};

struct CprState {
    // Filled only while the state is saved or loaded.
    ZLIST_HEAD(, CprFd) fds = {};
};

CprState cpr_state;
GHashTable *cpr_fds_hash;
ZUVOFile *cpr_state_file;
int incoming_mode = -1;

void cpr_fd_free(gpointer data)
{
    auto *elem = static_cast<CprFd *>(data);
    g_free(elem->name);
    g_free(elem);
}

guint cpr_fd_hash(gconstpointer v)
{
    auto *elem = static_cast<const CprFd *>(v);
    return g_str_hash(elem->name) ^ guint(elem->id);
}

gboolean cpr_fd_equal(gconstpointer a, gconstpointer b)
{
    auto *x = static_cast<const CprFd *>(a);
    auto *y = static_cast<const CprFd *>(b);
    return x->id == y->id && !strcmp(x->name, y->name);
}

GHashTable *fds_table(void)
{
    if (!cpr_fds_hash) {
        cpr_fds_hash = g_hash_table_new_full(cpr_fd_hash, cpr_fd_equal, cpr_fd_free, nullptr);
    }
    return cpr_fds_hash;
}

CprFd *find_entry(const char *name, int id)
{
    if (!name) {
        return nullptr;
    }
    CprFd key = {};
    key.name = const_cast<char *>(name);
    key.id = id;
    return static_cast<CprFd *>(g_hash_table_lookup(fds_table(), &key));
}

CprFd *new_entry(const char *name, int id, int fd)
{
    CprFd *elem = g_new0(CprFd, 1);
    elem->name = g_strdup(name);
    elem->namelen = uint32_t(strlen(name) + 1);
    elem->id = id;
    elem->fd = fd;
    return elem;
}

int cpr_fd_pre_save(void *opaque)
{
    auto *state = static_cast<CprState *>(opaque);
    ZLIST_INIT(&state->fds);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, fds_table());
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        auto *elem = static_cast<CprFd *>(key);
        ZLIST_INSERT_HEAD(&state->fds, elem, next);
    }
    return 0;
}

int cpr_fd_post_save(void *opaque)
{
    // The elements belong to the table: the list only lent them.
    ZLIST_INIT(&static_cast<CprState *>(opaque)->fds);
    return 0;
}

void drop_loaded(CprState *state)
{
    CprFd *elem, *next;
    ZLIST_FOREACH_SAFE(elem, &state->fds, next, next)
    {
        ZLIST_REMOVE(elem, next);
        // An empty name was never allocated: the loader leaves the
        // pointer as the element's memory had it.
        if (!elem->namelen) {
            elem->name = nullptr;
        }
        cpr_fd_free(elem);
    }
}

bool cpr_fd_post_load(void *opaque, int, Error **errp)
{
    auto *state = static_cast<CprState *>(opaque);
    CprFd *elem, *next;
    // A name is hashed and compared as a string: it must end within its
    // length.
    ZLIST_FOREACH(elem, &state->fds, next)
    {
        if (!elem->namelen || elem->name[elem->namelen - 1] != '\0') {
            error_setg(errp, "Invalid cpr fd name in the stream");
            drop_loaded(state);
            return false;
        }
        // Every user of the table takes its descriptors as open ones.
        if (elem->fd < 0 || fcntl(elem->fd, F_GETFD) == -1) {
            error_setg(errp, "Invalid cpr fd %d in the stream", int(elem->fd));
            drop_loaded(state);
            return false;
        }
    }
    ZLIST_FOREACH_SAFE(elem, &state->fds, next, next)
    {
        ZLIST_REMOVE(elem, next);
        if (find_entry(elem->name, elem->id)) {
            cpr_fd_free(elem);
        } else {
            g_hash_table_add(fds_table(), elem);
        }
    }
    return true;
}

const VMStateDescription vmstate_cpr_fd = {
    .name = "cpr fd",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(namelen, CprFd),
            VMSTATE_VBUFFER_ALLOC_UINT32(name, CprFd, 0, namelen),
            VMSTATE_INT32(id, CprFd),
            VMSTATE_FD(fd, CprFd),
            VMSTATE_END_OF_LIST(),
        },
};

// The devices whose state would follow the descriptors: none in this build,
// but the subsection is always written.
const VMStateDescription vmstate_cpr_vfio_devices = {
    .name = "CprState/vfio devices",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription *const cpr_subsections[] = {&vmstate_cpr_vfio_devices, nullptr};

const VMStateDescription vmstate_cpr_state = {
    .name = "CprState",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = cpr_fd_post_load,
    .pre_save = cpr_fd_pre_save,
    .post_save = cpr_fd_post_save,
    .fields =
        (const VMStateField[]){
            VMSTATE_ZLIST_V(fds, CprState, 1, vmstate_cpr_fd, CprFd, next),
            VMSTATE_END_OF_LIST(),
        },
    .subsections = cpr_subsections,
};

} // namespace

// ---- The table ------------------------------------------------------------------------

bool cpr_save_fd(const char *name, int id, int fd, Error **errp)
{
    if (find_entry(name, id)) {
        error_setg(errp, "cpr fd '%s' id %d is already registered", name, id);
        return false;
    }
    g_hash_table_add(fds_table(), new_entry(name, id, fd));
    return true;
}

void cpr_delete_fd(const char *name, int id)
{
    // A block of a region without a name (the tests' plain blocks) never
    // saved a descriptor.
    if (!name) {
        return;
    }
    CprFd key = {};
    key.name = const_cast<char *>(name);
    key.id = id;
    g_hash_table_remove(fds_table(), &key);
}

int cpr_find_fd(const char *name, int id)
{
    CprFd *elem = find_entry(name, id);
    return elem ? elem->fd : -1;
}

void cpr_resave_fd(const char *name, int id, int fd)
{
    CprFd *elem = find_entry(name, id);
    if (!elem) {
        cpr_save_fd(name, id, fd, &error_fatal);
        return;
    }
    if (elem->fd != fd) {
        error_report("internal error: cpr fd '%s' id %d value %d already saved with a different "
                     "value %d",
                     name, id, fd, elem->fd);
        abort();
    }
}

int cpr_open_fd(const char *path, int flags, const char *name, int id, Error **errp)
{
    int fd = cpr_find_fd(name, id);
    if (fd >= 0) {
        return fd;
    }
    fd = zuvo_open(path, flags, errp);
    if (fd >= 0 && !cpr_save_fd(name, id, fd, errp)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool cpr_walk_fd(cpr_walk_fd_cb cb)
{
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, fds_table());
    while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        auto *elem = static_cast<CprFd *>(key);
        assert(elem->fd >= 0 && "a preserved descriptor is open");
        if (!cb(elem->fd)) {
            return false;
        }
    }
    return true;
}

int cpr_get_fd_param(const char *name, const char *fdname, int index, Error **errp)
{
    if (!cpr_is_incoming()) {
        Error *local_err = nullptr;
        int fd = monitor_fd_param(monitor_cur(), fdname, &local_err);
        if (fd < 0) {
            error_propagate_prepend(errp, local_err, "Could not parse object fd %s:", fdname);
            return -1;
        }
        if (!cpr_save_fd(name, index, fd, errp)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int fd = cpr_find_fd(name, index);
    if (fd < 0) {
        error_setg(errp, "cannot find saved value for fd %s", fdname);
    }
    return fd;
}

// ---- Incoming mode --------------------------------------------------------------------

int cpr_get_incoming_mode(void)
{
    return incoming_mode;
}

void cpr_set_incoming_mode(int mode)
{
    incoming_mode = mode;
}

bool cpr_is_incoming(void)
{
    return incoming_mode != -1;
}

bool cpr_incoming_needed(void *)
{
    MigMode mode = migrate_mode();
    return mode == MIG_MODE_CPR_TRANSFER || mode == MIG_MODE_CPR_EXEC;
}

// ---- The state stream -----------------------------------------------------------------

bool cpr_state_write(ZUVOFile *f, Error **errp)
{
    zuvo_put_be32(f, CPR_STATE_MAGIC);
    zuvo_put_be32(f, CPR_STATE_VERSION);
    return vmstate_save_state(f, &vmstate_cpr_state, &cpr_state, nullptr, errp) == 0;
}

bool cpr_state_read(ZUVOFile *f, Error **errp)
{
    uint32_t magic = zuvo_get_be32(f);
    if (magic != CPR_STATE_MAGIC) {
        error_setg(errp, "Not a migration stream (bad magic %x)", magic);
        return false;
    }
    uint32_t version = zuvo_get_be32(f);
    if (version != CPR_STATE_VERSION) {
        error_setg(errp, "Unsupported migration stream version %d", int(version));
        return false;
    }
    ZLIST_INIT(&cpr_state.fds);
    // Loaded into an empty state, and what a failed load leaves is dropped
    // below: the plain engine, with nothing kept to put back.
    if (!vmstate_load_vmsd(f, &vmstate_cpr_state, &cpr_state, 1, errp)) {
        // Post-load moved nothing: what was loaded is dropped.
        drop_loaded(&cpr_state);
        return false;
    }
    return true;
}

bool cpr_state_save(MigrationChannel *channel, Error **errp)
{
    MigMode mode = migrate_mode();
    ZUVOFile *f = nullptr;
    if (mode == MIG_MODE_CPR_TRANSFER) {
        assert(channel && "cpr-transfer has a cpr channel");
        f = cpr_transfer_output(channel, errp);
    } else if (mode == MIG_MODE_CPR_EXEC) {
        f = cpr_exec_output(errp);
    } else {
        return true;
    }
    if (!f) {
        return false;
    }
    if (!cpr_state_write(f, errp)) {
        zuvo_fclose(f);
        return false;
    }
    if (mode == MIG_MODE_CPR_EXEC && !cpr_exec_persist_state(f, errp)) {
        zuvo_fclose(f);
        return false;
    }
    zuvo_fflush(f);
    zio_channel_shutdown(zuvo_file_get_ioc(f), ZIO_CHANNEL_SHUTDOWN_WRITE, nullptr);
    cpr_state_file = f;
    return true;
}

bool cpr_state_load(MigrationChannel *channel, Error **errp)
{
    ZUVOFile *f = nullptr;
    MigMode mode;
    if (cpr_exec_has_state()) {
        if (channel) {
            warn_report("ignoring cpr channel for migration mode cpr-exec");
        }
        mode = MIG_MODE_CPR_EXEC;
        f = cpr_exec_input(errp);
    } else if (!channel) {
        return true;
    } else {
        mode = MIG_MODE_CPR_TRANSFER;
        cpr_set_incoming_mode(mode);
        f = cpr_transfer_input(channel, errp);
    }
    if (!f) {
        return false;
    }
    cpr_set_incoming_mode(mode);
    if (!cpr_state_read(f, errp)) {
        zuvo_fclose(f);
        return false;
    }
    if (mode == MIG_MODE_CPR_EXEC) {
        cpr_exec_unpreserve_fds();
    }
    cpr_state_file = f;
    return true;
}

void cpr_state_close(void)
{
    if (cpr_state_file) {
        zuvo_fclose(cpr_state_file);
        cpr_state_file = nullptr;
    }
}

ZIOChannel *cpr_state_ioc(void)
{
    return cpr_state_file ? zuvo_file_get_ioc(cpr_state_file) : nullptr;
}
