// Descriptors handed to the emulator by management clients: named ones kept
// per monitor, and numbered descriptor sets shared by all monitors.  A
// descriptor arrives with a message on a local socket ("getfd", "add-fd");
// no process shares sockets with this one ("get-win32-socket" refuses).
#include "util/osdep.h"

#include "compat/win32/socket.h"
#include "monitor-internal.h"
#include "util/base64.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-commands-misc-host.h"

#include <cctype>

struct mon_fd_t {
    char *name;
    int fd;
    mon_fd_t *next;
};

namespace
{

struct MonFdsetFd {
    int fd;
    char *opaque;
};

struct MonFdset {
    int64_t id;
    GList *fds;     // of MonFdsetFd, newest first
    GList *dup_fds; // of MonFdsetFd
};

// Ascending ids.
GList *mon_fdsets;
constinit ZuvoMutex mon_fdsets_lock = {.lock = SRWLOCK_INIT, .initialized = true};

void monfd_free(mon_fd_t *e)
{
    g_free(e->name);
    g_free(e);
}

void fdset_fd_free(void *p)
{
    auto *f = static_cast<MonFdsetFd *>(p);
    g_free(f->opaque);
    g_free(f);
}

// Mon_fdsets_lock held.
void monitor_fdset_free_if_empty(MonFdset *set)
{
    if (set->fds || set->dup_fds) {
        return;
    }
    mon_fdsets = g_list_remove(mon_fdsets, set);
    g_free(set);
}

MonFdset *fdset_find(int64_t id)
{
    for (GList *l = mon_fdsets; l; l = l->next) {
        auto *set = static_cast<MonFdset *>(l->data);
        if (set->id == id) {
            return set;
        }
    }
    return nullptr;
}

Monitor *cur_monitor_checked(void)
{
    Monitor *mon = monitor_cur();
    assert(mon);
    return mon;
}

} // namespace

void monitor_add_fd(Monitor *mon, int fd, const char *fdname, Error **errp)
{
    if (isdigit(static_cast<unsigned char>(fdname[0]))) {
        close(fd);
        error_setg(errp, "Parameter '%s' expects %s", "fdname", "a name not starting with a digit");
        return;
    }
    int old_fd = -1;
    {
        ZUVO_LOCK_GUARD(&mon->mon_lock);
        for (mon_fd_t *e = mon->fds; e; e = e->next) {
            if (!strcmp(e->name, fdname)) {
                old_fd = e->fd;
                e->fd = fd;
                break;
            }
        }
        if (old_fd < 0) {
            auto *e = g_new0(mon_fd_t, 1);
            e->name = g_strdup(fdname);
            e->fd = fd;
            e->next = mon->fds;
            mon->fds = e;
        }
    }
    if (old_fd >= 0) {
        close(old_fd);
    }
}

void monitor_close_named_fds(Monitor *mon)
{
    while (mon_fd_t *e = mon->fds) {
        mon->fds = e->next;
        close(e->fd);
        monfd_free(e);
    }
}

int monitor_get_fd(Monitor *mon, const char *fdname, Error **errp)
{
    if (mon) {
        ZUVO_LOCK_GUARD(&mon->mon_lock);
        for (mon_fd_t **p = &mon->fds; *p; p = &(*p)->next) {
            mon_fd_t *e = *p;
            if (!strcmp(e->name, fdname)) {
                int fd = e->fd;
                *p = e->next;
                monfd_free(e);
                return fd;
            }
        }
    }
    error_setg(errp, "File descriptor named '%s' has not been found", fdname);
    return -1;
}

int monitor_fd_param(Monitor *mon, const char *fdname, Error **errp)
{
    if (!mon || isdigit(static_cast<unsigned char>(fdname[0]))) {
        int fd = zuvo_parse_fd(fdname);
        if (fd < 0) {
            error_setg(errp, "Invalid file descriptor number '%s'", fdname);
            return -1;
        }
        return fd;
    }
    return monitor_get_fd(mon, fdname, errp);
}

void zmp_get_win32_socket(const char *info, const char *fdname, Error **errp)
{
    size_t len = 0;
    g_autofree uint8_t *data = zbase64_decode(info, size_t(-1), &len, errp);
    if (!data) {
        return;
    }
    if (len != sizeof(WSAPROTOCOL_INFOW)) {
        error_setg(errp, "Invalid WSAPROTOCOL_INFOW value");
        return;
    }
    WSAPROTOCOL_INFOW record;
    memcpy(&record, data, sizeof(record));
    SOCKET s =
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &record, 0, 0);
    if (s == INVALID_SOCKET) {
        error_setg_win32(errp, WSAGetLastError(), "Couldn't import socket");
        return;
    }
    monitor_add_fd(cur_monitor_checked(), s, fdname, errp);
}

void zmp_getfd(const char *fdname, Error **errp)
{
    Monitor *mon = cur_monitor_checked();
    int fd = zuvo_chr_fe_get_msgfd(&mon->chr);
    if (fd < 0) {
        error_setg(errp, "No file descriptor supplied via SCM_RIGHTS");
        return;
    }
    monitor_add_fd(mon, fd, fdname, errp);
}

void zmp_closefd(const char *fdname, Error **errp)
{
    Monitor *mon = cur_monitor_checked();
    int fd = -1;
    {
        ZUVO_LOCK_GUARD(&mon->mon_lock);
        for (mon_fd_t **p = &mon->fds; *p; p = &(*p)->next) {
            mon_fd_t *e = *p;
            if (!strcmp(e->name, fdname)) {
                fd = e->fd;
                *p = e->next;
                monfd_free(e);
                break;
            }
        }
    }
    if (fd < 0) {
        error_setg(errp, "File descriptor named '%s' not found", fdname);
        return;
    }
    close(fd);
}

AddfdInfo *monitor_fdset_add_fd(int fd, bool has_fdset_id, int64_t fdset_id, const char *opaque,
                                Error **errp)
{
    ZUVO_LOCK_GUARD(&mon_fdsets_lock);
    MonFdset *set = has_fdset_id ? fdset_find(fdset_id) : nullptr;
    if (!set) {
        if (has_fdset_id && fdset_id < 0) {
            error_setg(errp, "Parameter '%s' expects %s", "fdset-id", "a non-negative value");
            return nullptr;
        }
        int64_t id = fdset_id;
        if (!has_fdset_id) {
            // The first gap counting from 0.
            id = 0;
            for (GList *l = mon_fdsets; l; l = l->next) {
                if (static_cast<MonFdset *>(l->data)->id != id) {
                    break;
                }
                id++;
            }
        }
        set = g_new0(MonFdset, 1);
        set->id = id;
        mon_fdsets = g_list_insert_sorted(mon_fdsets, set, [](const void *a, const void *b) {
            int64_t ia = static_cast<const MonFdset *>(a)->id;
            int64_t ib = static_cast<const MonFdset *>(b)->id;
            return ia < ib ? -1 : ia > ib;
        });
    }
    auto *f = g_new0(MonFdsetFd, 1);
    f->fd = fd;
    f->opaque = g_strdup(opaque);
    set->fds = g_list_prepend(set->fds, f);

    AddfdInfo *info = g_new0(AddfdInfo, 1);
    info->fdset_id = set->id;
    info->fd = fd;
    return info;
}

AddfdInfo *zmp_add_fd(bool has_fdset_id, int64_t fdset_id, const char *opaque, Error **errp)
{
    Monitor *mon = cur_monitor_checked();
    int fd = zuvo_chr_fe_get_msgfd(&mon->chr);
    if (fd < 0) {
        error_setg(errp, "No file descriptor supplied via SCM_RIGHTS");
        return nullptr;
    }
    AddfdInfo *info = monitor_fdset_add_fd(fd, has_fdset_id, fdset_id, opaque, errp);
    if (!info) {
        close(fd);
    }
    return info;
}

void zmp_remove_fd(int64_t fdset_id, bool has_fd, int64_t fd, Error **errp)
{
    ZUVO_LOCK_GUARD(&mon_fdsets_lock);
    MonFdset *set = fdset_find(fdset_id);
    bool found = false;
    if (set) {
        for (GList *l = set->fds; l;) {
            GList *next = l->next;
            auto *f = static_cast<MonFdsetFd *>(l->data);
            if (!has_fd || f->fd == fd) {
                close(f->fd);
                fdset_fd_free(f);
                set->fds = g_list_delete_link(set->fds, l);
                found = true;
                if (has_fd) {
                    break;
                }
            }
            l = next;
        }
        if (found || !has_fd) {
            monitor_fdset_free_if_empty(set);
            return;
        }
    }
    char desc[60];
    if (has_fd) {
        snprintf(desc, sizeof(desc), "fdset-id:%lld, fd:%lld", (long long)fdset_id, (long long)fd);
    } else {
        snprintf(desc, sizeof(desc), "fdset-id:%lld", (long long)fdset_id);
    }
    error_setg(errp, "File descriptor named '%s' not found", desc);
}

FdsetInfoList *zmp_query_fdsets(Error **)
{
    ZUVO_LOCK_GUARD(&mon_fdsets_lock);
    FdsetInfoList *list = nullptr;
    for (GList *l = mon_fdsets; l; l = l->next) {
        auto *set = static_cast<MonFdset *>(l->data);
        FdsetInfo *info = g_new0(FdsetInfo, 1);
        info->fdset_id = set->id;
        // Oldest first: the set keeps the newest at the head.
        for (GList *d = set->fds; d; d = d->next) {
            auto *f = static_cast<MonFdsetFd *>(d->data);
            FdsetFdInfo *fi = g_new0(FdsetFdInfo, 1);
            fi->fd = f->fd;
            fi->opaque = g_strdup(f->opaque);
            auto *e = g_new0(FdsetFdInfoList, 1);
            e->value = fi;
            e->next = info->fds;
            info->fds = e;
        }
        // Highest id first: prepend in ascending order.
        auto *e = g_new0(FdsetInfoList, 1);
        e->value = info;
        e->next = list;
        list = e;
    }
    return list;
}

int monitor_fdset_dup_fd_add(int64_t, int, Error **errp)
{
    error_setg(errp, "Platform does not support fd passing (fdset)");
    return -ENOENT;
}

void monitor_fdset_dup_fd_remove(int dup_fd)
{
    ZUVO_LOCK_GUARD(&mon_fdsets_lock);
    for (GList *l = mon_fdsets; l; l = l->next) {
        auto *set = static_cast<MonFdset *>(l->data);
        for (GList *d = set->dup_fds; d; d = d->next) {
            auto *f = static_cast<MonFdsetFd *>(d->data);
            if (f->fd == dup_fd) {
                fdset_fd_free(f);
                set->dup_fds = g_list_delete_link(set->dup_fds, d);
                monitor_fdset_free_if_empty(set);
                return;
            }
        }
    }
}

void monitor_fdsets_cleanup(void)
{
    ZUVO_LOCK_GUARD(&mon_fdsets_lock);
    for (GList *l = mon_fdsets; l;) {
        GList *next = l->next;
        monitor_fdset_free_if_empty(static_cast<MonFdset *>(l->data));
        l = next;
    }
}
