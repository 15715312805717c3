// Aligned allocation and the file-change monitor stub.
#include "util/osdep.h"

#include "util/error.h"
#include "util/host-facts.h"
#include "util/host-utils.h"
#include "trace/trace-util.h"

void *zuvo_try_memalign(size_t alignment, size_t size)
{
    if (alignment < sizeof(void *)) {
        alignment = sizeof(void *);
    } else {
        g_assert(is_power_of_2(alignment));
    }
    if (size == 0) {
        size = 1;
    }
    void *ptr = nullptr;
    if (posix_memalign(&ptr, alignment, size) != 0) {
        errno = ENOMEM;
        ptr = nullptr;
    }
    trace_zuvo_memalign(alignment, size, ptr);
    return ptr;
}

void *zuvo_memalign(size_t alignment, size_t size)
{
    void *p = zuvo_try_memalign(alignment, size);
    if (p) {
        return p;
    }
    fprintf(stderr, "zuvo_memalign: failed to allocate %zu bytes at alignment %zu: %s\n", size,
            alignment, strerror(errno));
    abort();
}

void zuvo_vfree(void *ptr)
{
    trace_zuvo_vfree(ptr);
    free(ptr);
}

ZFileMonitor *zuvo_file_monitor_new(Error **errp)
{
    error_setg(errp, "File monitoring not available on this platform");
    return nullptr;
}

int64_t zuvo_file_monitor_add_watch(ZFileMonitor *mon, const char *dirpath, const char *filename,
                                    ZFileMonitorHandler cb, void *opaque, Error **errp)
{
    (void)mon;
    (void)dirpath;
    (void)filename;
    (void)cb;
    (void)opaque;
    error_setg(errp, "File monitoring not available on this platform");
    return -1;
}

void zuvo_file_monitor_remove_watch(ZFileMonitor *mon, const char *dirpath, int64_t id)
{
    (void)mon;
    (void)dirpath;
    (void)id;
}

void zuvo_file_monitor_free(ZFileMonitor *mon)
{
    (void)mon;
}
