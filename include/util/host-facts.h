// Facts about the host found once at start-up (cache-line sizes), the
// data-file search path, the guest's random bytes, aligned allocation and
// the file-change monitor, which this host does not have.
#pragma once

#include "util/osdep.h"

struct Error;

extern int32_t zuvo_icache_linesize;
extern int32_t zuvo_icache_linesize_log;
extern int32_t zuvo_dcache_linesize;
extern int32_t zuvo_dcache_linesize_log;

// Data directories ("-L"): at most 16, no duplicates.
#define ZUVO_MAX_DATA_DIRS 16
typedef enum ZuvoFileType {
    ZUVO_FILE_TYPE_BIOS = 0,
    ZUVO_FILE_TYPE_DTB = 1,
    ZUVO_FILE_TYPE_KEYMAP = 2,
} ZuvoFileType;
// PATH's ownership passes to the list (it is freed when not kept).
void zuvo_add_data_dir(char *path);
void zuvo_add_default_firmwarepath(void);
void zuvo_list_data_dirs(void);
char *zuvo_find_file(ZuvoFileType type, const char *name);

// Guest random bytes: reproducible per thread with "-seed".
int zuvo_guest_random_seed_main(const char *optarg, Error **errp);
uint64_t zuvo_guest_random_seed_thread_part1(void);
void zuvo_guest_random_seed_thread_part2(uint64_t seed);
int zuvo_guest_getrandom(void *buf, size_t len, Error **errp);
void zuvo_guest_getrandom_nofail(void *buf, size_t len);

// Aligned allocation; release with zuvo_vfree.
void *zuvo_try_memalign(size_t alignment, size_t size);
void *zuvo_memalign(size_t alignment, size_t size);
void zuvo_vfree(void *ptr);

// File-change monitoring is not available on this host.
typedef struct ZFileMonitor ZFileMonitor;
typedef void (*ZFileMonitorHandler)(int64_t id, int event, const char *filename, void *opaque);
ZFileMonitor *zuvo_file_monitor_new(Error **errp);
int64_t zuvo_file_monitor_add_watch(ZFileMonitor *mon, const char *dirpath, const char *filename,
                                    ZFileMonitorHandler cb, void *opaque, Error **errp);
void zuvo_file_monitor_remove_watch(ZFileMonitor *mon, const char *dirpath, int64_t id);
void zuvo_file_monitor_free(ZFileMonitor *mon);
