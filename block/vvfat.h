// The "vvfat" protocol driver's private records: the growable arrays, the
// on-disk FAT structures it synthesises (directory entries, boot sector,
// master boot record) and the tables that tie clusters to host files.
// Everything the guest can write back is parsed from these layouts, so
// their sizes are pinned by static_assert.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "util/coroutine.h"
#include "util/error.h"

#include <string>
#include <type_traits>
#include <unordered_set>

// ---- Growable arrays ----

typedef struct array_t {
    char *pointer = nullptr;
    unsigned int size = 0;
    unsigned int next = 0;
    unsigned int item_size = 0;
} array_t;

void array_init(array_t *array, unsigned int item_size);
void array_free(array_t *array);
void *array_get(array_t *array, unsigned int index);
void *array_get_next(array_t *array);
int array_ensure_allocated(array_t *array, int index);
void *array_insert(array_t *array, unsigned int index, unsigned int count);
int array_remove_slice(array_t *array, int index, int count);
int array_remove(array_t *array, int index);
int array_index(array_t *array, void *pointer);

// ---- On-disk records ----

typedef struct __attribute__((packed)) direntry_t {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved[2];
    uint16_t ctime;
    uint16_t cdate;
    uint16_t adate;
    uint16_t begin_hi;
    uint16_t mtime;
    uint16_t mdate;
    uint16_t begin;
    uint32_t size;
} direntry_t;
static_assert(sizeof(direntry_t) == 32);

typedef struct __attribute__((packed)) bootsector_t {
    uint8_t jump[3];
    uint8_t name[8];
    uint16_t sector_size;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t number_of_fats;
    uint16_t root_entries;
    uint16_t total_sectors16;
    uint8_t media_type;
    uint16_t sectors_per_fat;
    uint16_t sectors_per_track;
    uint16_t number_of_heads;
    uint32_t hidden_sectors;
    uint32_t total_sectors;
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            uint8_t drive_number;
            uint8_t reserved1;
            uint8_t signature;
            uint32_t id;
            uint8_t volume_label[11];
            uint8_t fat_type[8];
            uint8_t ignored[0x1c0];
        } fat16;
        struct __attribute__((packed)) {
            uint32_t sectors_per_fat;
            uint16_t flags;
            uint8_t major, minor;
            uint32_t first_cluster_of_root_dir;
            uint16_t info_sector;
            uint16_t backup_boot_sector;
            uint8_t reserved[12];
            uint8_t drive_number;
            uint8_t reserved1;
            uint8_t signature;
            uint32_t id;
            uint8_t volume_label[11];
            uint8_t fat_type[8];
            uint8_t ignored[0x1a4];
        } fat32;
    } u;
    uint8_t magic[2];
} bootsector_t;
static_assert(sizeof(bootsector_t) == 512);
static_assert(offsetof(bootsector_t, u) == 36);

typedef struct __attribute__((packed)) mbr_chs_t {
    uint8_t head;
    uint8_t sector;
    uint8_t cylinder;
} mbr_chs_t;
static_assert(sizeof(mbr_chs_t) == 3);

typedef struct __attribute__((packed)) partition_t {
    uint8_t attributes;
    mbr_chs_t start_CHS;
    uint8_t fs_type;
    mbr_chs_t end_CHS;
    uint32_t start_sector_long;
    uint32_t length_sector_long;
} partition_t;
static_assert(sizeof(partition_t) == 16);

typedef struct __attribute__((packed)) mbr_t {
    uint8_t ignored[0x1b8];
    uint32_t nt_id;
    uint8_t ignored2[2];
    partition_t partition[4];
    uint8_t magic[2];
} mbr_t;
static_assert(sizeof(mbr_t) == 512);
static_assert(offsetof(mbr_t, partition) == 446);

// ---- Tables ----

enum {
    MODE_UNDEFINED = 0,
    MODE_NORMAL = 1,
    MODE_MODIFIED = 2,
    MODE_DIRECTORY = 4,
    MODE_DELETED = 8,
};

typedef struct mapping_t {
    uint32_t begin = 0;
    uint32_t end = 0;
    unsigned int dir_index = 0;
    int first_mapping_index = -1;
    union {
        struct {
            uint32_t offset;
        } file;
        struct {
            int parent_mapping_index;
            int first_dir_index;
        } dir;
    } info = {};
    // Owned by a file's or directory's first run; later runs hold null
    // and name their host file through first_mapping_index.
    char *path = nullptr;
    int mode = MODE_UNDEFINED;
    int read_only = 0;
} mapping_t;
static_assert(sizeof(mapping_t) == 40);
static_assert(std::is_standard_layout_v<mapping_t>);

enum {
    ACTION_RENAME = 0,
    ACTION_WRITEOUT = 1,
    ACTION_NEW_FILE = 2,
    ACTION_MKDIR = 3,
};

typedef struct commit_t {
    char *path = nullptr;
    union {
        struct {
            uint32_t cluster;
        } rename;
        struct {
            int dir_index;
            uint32_t modified_offset;
        } writeout;
        struct {
            uint32_t first_cluster;
        } new_file;
        struct {
            uint32_t cluster;
        } mkdir;
    } param = {};
    int action = 0;
} commit_t;
static_assert(sizeof(commit_t) == 24);

enum {
    USED_DIRECTORY = 1,
    USED_FILE = 2,
    USED_ANY = 3,
    USED_ALLOCATED = 4,
};

typedef struct BDRVVVFATState {
    CoMutex lock = {};
    BlockDriverState *bs = nullptr;
    unsigned char first_sectors[0x40 * 0x200] = {};

    int fat_type = 0;
    array_t fat = {};
    array_t directory = {};
    array_t mapping = {};
    char volume_label[11] = {};

    uint32_t offset_to_bootsector = 0;
    unsigned int cluster_size = 0;
    unsigned int sectors_per_cluster = 0;
    unsigned int sectors_per_fat = 0;
    uint32_t last_cluster_of_root_directory = 0;
    uint16_t root_entries = 0;
    uint32_t sector_count = 0;
    unsigned int cluster_count = 0;
    unsigned int max_fat_value = 0;
    uint32_t offset_to_fat = 0;
    uint32_t offset_to_root_dir = 0;

    int current_fd = -1;
    mapping_t *current_mapping = nullptr;
    unsigned char *cluster = nullptr;
    unsigned char *cluster_buffer = nullptr;
    unsigned int current_cluster = 0xffffffff;

    char *zcow_filename = nullptr;
    BdrvChild *zcow = nullptr;
    void *fat2 = nullptr;
    char *used_clusters = nullptr;
    array_t commits = {};
    const char *path = nullptr;
    int downcase_short_names = 1;

    Error *migration_blocker = nullptr;

    // Descriptor of the shared root: every host operation is relative to
    // it and never follows a symbolic link, so no name reaches outside.
    int root_fd = -1;
    // While a directory is scanned: the short names it holds so far, so
    // that the numeric-tail search looks each candidate up at once.
    std::unordered_set<std::string> *scan_short_names = nullptr;
    // Geometry of the synthesised disk.
    int cyls = 0, heads = 0, secs = 0;
} BDRVVVFATState;

// ---- Entry predicates ----

static inline int is_long_name(const direntry_t *d)
{
    return d->attributes == 0x0f;
}
static inline int is_volume_label(const direntry_t *d)
{
    return d->attributes == 0x28;
}
static inline int is_free(const direntry_t *d)
{
    return d->name[0] == 0xe5 || d->name[0] == 0x00;
}
static inline int is_short_name(const direntry_t *d)
{
    return !is_volume_label(d) && !is_long_name(d) && !is_free(d);
}
static inline int is_directory(const direntry_t *d)
{
    return (d->attributes & 0x10) && d->name[0] != 0xe5;
}
static inline int is_dot(const direntry_t *d)
{
    return is_short_name(d) && d->name[0] == '.';
}
static inline int is_file(const direntry_t *d)
{
    return is_short_name(d) && !is_directory(d);
}
static inline uint32_t begin_of_direntry(const direntry_t *d)
{
    return d->begin | ((uint32_t)d->begin_hi << 16);
}
static inline uint32_t filesize_of_direntry(const direntry_t *d)
{
    return d->size;
}
static inline void set_begin_of_direntry(direntry_t *d, uint32_t begin)
{
    d->begin = begin & 0xffff;
    d->begin_hi = (begin >> 16) & 0xffff;
}

// ---- Naming, tables and the tree (vvfat-tree.cc) ----

unsigned char fat_chksum(const direntry_t *entry);
void fat_datetime(time_t time, uint16_t *ptime, uint16_t *pdate);
int to_valid_short_char(gunichar c);
// The long-name entries and the short entry for NAME in the directory
// whose first entry is DIRECTORY_START; null when no short name is free.
direntry_t *create_short_and_long_name(BDRVVVFATState *s, unsigned int directory_start,
                                       const char *filename, int is_dot);
int find_mapping_for_cluster_aux(BDRVVVFATState *s, int cluster_num, int index1, int index2);
mapping_t *find_mapping_for_cluster(BDRVVVFATState *s, int cluster_num);
mapping_t *insert_mapping(BDRVVVFATState *s, uint32_t begin, uint32_t end);
int remove_mapping(BDRVVVFATState *s, int mapping_index);
void adjust_mapping_indices(BDRVVVFATState *s, int offset, int adjust);
void adjust_dirindices(BDRVVVFATState *s, int offset, int adjust);
direntry_t *insert_direntries(BDRVVVFATState *s, int dir_index, int count);
int remove_direntries(BDRVVVFATState *s, int dir_index, int count);
// The host path of M: its first run's.
const char *mapping_path(BDRVVVFATState *s, const mapping_t *m);
// The tree scan into the directory and mapping tables, with FAT chains.
int init_directories_tree(BDRVVVFATState *s, const char *dirname, Error **errp);

// ---- FAT encoding and reads (vvfat.cc) ----

void fat_set(BDRVVVFATState *s, unsigned int cluster, uint32_t value);
uint32_t fat_get(BDRVVVFATState *s, unsigned int cluster);
static inline int fat_eof(BDRVVVFATState *s, uint32_t fat_entry)
{
    return fat_entry > s->max_fat_value - 8;
}
int coroutine_fn vvfat_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
void vvfat_close_current_file(BDRVVVFATState *s);
// Host file operations relative to the shared root: the path is one of
// the tables' full paths, which begin with the root path.
int vvfat_host_open(BDRVVVFATState *s, const char *path, int flags, mode_t mode);

extern BlockDriver bdrv_vvfat;

// ---- Write-back (vvfat-commit.cc) ----

int enable_write_target(BlockDriverState *bs, Error **errp);
int coroutine_fn vvfat_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  ZUVOIOVector *qiov, BdrvRequestFlags flags);
void vvfat_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                      BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                      uint64_t *nperm, uint64_t *nshared);
void vvfat_init_child_class(void);
void vvfat_free_write_state(BDRVVVFATState *s);
