// The "vvfat" protocol driver: a host directory shown as a FAT12/16/32
// disk that exists only in memory.  This file owns the options, the
// geometry, the boot sector and partition table, the FAT encoding, the
// open sequence and the read path.
//
// Quirks kept on purpose: the boot sector always carries the FAT16 form,
// also on FAT32 volumes; clusters are numbered from the first root
// directory sector, so the FAT12/16 root is clusters 0 and 1 and files
// start at 2; the boot sector's sector count is the one before the scan.
// Mended: a file's last cluster reads zeros past the file's end, and a
// host file that vanished reads as zeros, never another file's bytes.
#include "block/vvfat.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/block_int-io.h"
#include "migration/vmstate-ram.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

// ---- Host files below the shared root ----

int vvfat_host_open(BDRVVVFATState *s, const char *path, int flags, mode_t mode)
{
    // Turns a full path from the tables into one relative to root_fd and opens it there, so that
    // the kernel does the confinement. Returns a descriptor, or -1 with errno set. s->path must
    // already be set.
    size_t root_len = strlen(s->path);
    const char *rel;
    // The slash test keeps a sibling with the same prefix out: with root /srv/a, the path /srv/a/x
    // becomes x, while /srv/ab/x fails with EXDEV. The root itself becomes ".".
    if (!strcmp(path, s->path)) {
        rel = ".";
    } else if (!strncmp(path, s->path, root_len) && path[root_len] == '/') {
        rel = path + root_len + 1;
    } else {
        errno = EXDEV;
        return -1;
    }
    struct open_how how = {};
    how.flags = (uint64_t)(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 rejects a non-zero mode when nothing is to be created, so the mode is passed on only
    // with O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // O_NOFOLLOW guards just the last component; these flags refuse symbolic links in every
    // component and any ".." that would climb above root_fd.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, s->root_fd, rel, &how, sizeof(how));
}

// ---- FAT encoding ----

void fat_set(BDRVVVFATState *s, unsigned int cluster, uint32_t value)
{
    // The width of an entry follows fat_type. For 32 and 16 the array's items are whole entries,
    // so the cluster number is the index; for 12 the items are bytes.
    if (s->fat_type == 32) {
        auto *entry = static_cast<uint32_t *>(array_get(&s->fat, cluster));
        *entry = value;
    } else if (s->fat_type == 16) {
        auto *entry = static_cast<uint16_t *>(array_get(&s->fat, cluster));
        *entry = (uint16_t)value;
    } else {
        // Two 12-bit entries share three bytes, so entry n starts at byte n * 3 / 2: cluster 2 at
        // byte 3, cluster 3 in the upper half of byte 4.
        unsigned int offset = cluster * 3 / 2;
        // The lookup uses the index of the second byte and steps back one, so the index given to
        // array_get covers both bytes touched below.
        auto *p = static_cast<unsigned char *>(array_get(&s->fat, offset + 1)) - 1;
        if (cluster & 1) {
            // An odd entry keeps the low half of its first byte, which belongs to the entry before
            // it. Storing 0xabc puts 0xc in the high half of p[0] and 0xab in p[1].
            p[0] = (uint8_t)((p[0] & 0x0f) | ((value & 0x0f) << 4));
            p[1] = (uint8_t)((value >> 4) & 0xff);
        } else {
            // An even entry keeps the high half of its second byte for the entry after it. Storing
            // 0xabc puts 0xbc in p[0] and 0xa in the low half of p[1].
            p[0] = (uint8_t)(value & 0xff);
            p[1] = (uint8_t)((p[1] & 0xf0) | ((value >> 8) & 0x0f));
        }
    }
}

// The inverse of fat_set, with the same choice of width and the same byte arithmetic.
uint32_t fat_get(BDRVVVFATState *s, unsigned int cluster)
{
    if (s->fat_type == 32) {
        return *static_cast<uint32_t *>(array_get(&s->fat, cluster));
    }
    if (s->fat_type == 16) {
        return *static_cast<uint16_t *>(array_get(&s->fat, cluster));
    }
    const auto *p = static_cast<unsigned char *>(array_get(&s->fat, cluster * 3 / 2 + 1)) - 1;
    // The two bytes are joined with the lower one first. For an odd cluster holding 0xabc the word
    // is 0xabc in the top twelve bits, so the shift by four drops the neighbour's bits; for an
    // even one the mask does.
    uint32_t word = p[0] | (p[1] << 8);
    return (cluster & 1 ? word >> 4 : word) & 0xfff;
}

namespace
{

// Must stay within the 11 bytes of volume_label: the length check in vvfat_open covers only a
// label given by the user.
constexpr const char *default_label = "ZUVO VVFAT";

ZuvoOptsList runtime_opts = {
    .name = "vvfat",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "dir",
             .type = ZUVO_OPT_STRING,
             .help = "Host directory to map to the vvfat device"},
            {.name = "fat-type", .type = ZUVO_OPT_NUMBER, .help = "FAT type (12, 16 or 32)"},
            {.name = "floppy",
             .type = ZUVO_OPT_BOOL,
             .help = "Create a floppy rather than a hard disk image"},
            {.name = "label",
             .type = ZUVO_OPT_STRING,
             .help = "Use a volume label other than ZUVO VVFAT"},
            {.name = "rw", .type = ZUVO_OPT_BOOL, .help = "Make the image writable"},
            {},
        },
};

const char *const vvfat_strong_runtime_opts[] = {"dir",   "fat-type", "floppy",
                                                 "label", "rw",       nullptr};

BDRVVVFATState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVVFATState *>(bs->opaque);
}

// Splits a name such as fat:floppy:12:/srv/share into options: dir /srv/share, fat-type 12, floppy
// true, rw false. The tags are searched for with both colons, so they may come in any order and
// may share a colon.
void vvfat_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (!strstart(filename, "fat:", nullptr)) {
        error_setg(errp, "File name string must start with 'fat:'");
        return;
    }
    int fat_type = 0;
    if (strstr(filename, ":32:")) {
        fat_type = 32;
    } else if (strstr(filename, ":16:")) {
        fat_type = 16;
    } else if (strstr(filename, ":12:")) {
        fat_type = 12;
    }
    bool floppy = strstr(filename, ":floppy:") != nullptr;
    bool rw = strstr(filename, ":rw:") != nullptr;

    // The directory follows the last ':', or starts at a drive letter
    // just before it, as in fat:rw:C:/dir.
    const char *last = strrchr(filename, ':');
    // The "fat:" prefix was checked above, so there is a last colon and the pointer is not null.
    size_t i = (size_t)(last - filename);
    // In fat:rw:C:/dir the last colon is at 8, with a letter at 7 and another colon at 6, so i
    // becomes 6 and the directory is C:/dir.
    if (i >= 2 && filename[i - 2] == ':' && g_ascii_isalpha(filename[i - 1])) {
        i -= 2;
    }
    zdict_put_str(options, "dir", filename + i + 1);
    // Zero stands for "no type given"; vvfat_open then picks 12 for a floppy and 16 for a hard
    // disk.
    zdict_put_int(options, "fat-type", fat_type);
    zdict_put_bool(options, "floppy", floppy);
    zdict_put_bool(options, "rw", rw);
}

// Splits a sector number into sector, head and cylinder by dividing by the geometry, so cyls,
// heads and secs must be set before. With 16 heads and 63 sectors, sector 63 gives head 1, sector
// 1, cylinder 0.
void sector2CHS(BDRVVVFATState *s, mbr_chs_t *chs, int spos)
{
    int sector = spos % s->secs;
    spos /= s->secs;
    int head = spos % s->heads;
    spos /= s->heads;
    if (spos >= s->cyls) {
        // Beyond what CHS can say: the entry counts as LBA.
        chs->head = 0xff;
        chs->sector = 0xff;
        chs->cylinder = 0xff;
        return;
    }
    chs->head = (uint8_t)head;
    // CHS sectors count from 1 and fill the low six bits; bits 8 and 9 of the cylinder go into the
    // top two. Cylinder 1023 with sector index 62 gives 63 | 0xc0 = 0xff here and 0xff in the
    // cylinder byte.
    chs->sector = (uint8_t)((sector + 1) | ((spos >> 8) << 6));
    chs->cylinder = (uint8_t)spos;
}

// All three bytes must match: the last sector of the 1024/16/63 disk also has 0xff in sector and
// cylinder, but its head is 15, so it is a real CHS address.
bool chs_is_lba(const mbr_chs_t &c)
{
    return c.head == 0xff && c.sector == 0xff && c.cylinder == 0xff;
}

// Writes the partition table into sector 0, with a single partition that runs from the boot sector
// to the end of the disk. It clears those 512 bytes only, so the boot sector further on is left as
// it is.
void init_mbr(BDRVVVFATState *s, int cyls, int heads, int secs)
{
    auto *real_mbr = reinterpret_cast<mbr_t *>(s->first_sectors);
    partition_t *partition = &real_mbr->partition[0];
    memset(s->first_sectors, 0, 512);
    real_mbr->nt_id = 0xbe1afdfa;
    partition->attributes = 0x80;
    sector2CHS(s, &partition->start_CHS, (int)s->offset_to_bootsector);
    sector2CHS(s, &partition->end_CHS, cyls * heads * secs - 1);
    bool lba = chs_is_lba(partition->start_CHS) || chs_is_lba(partition->end_CHS);
    partition->start_sector_long = s->offset_to_bootsector;
    // For the 1024/16/63 disk this is 1032192 - 63 = 1032129 sectors.
    partition->length_sector_long = (uint32_t)(cyls * heads * secs) - s->offset_to_bootsector;
    partition->fs_type = s->fat_type == 12   ? 0x01
                         : s->fat_type == 16 ? (lba ? 0x0e : 0x06)
                                             : (lba ? 0x0c : 0x0b);
    real_mbr->magic[0] = 0x55;
    real_mbr->magic[1] = 0xaa;
}

// Allocates the single in-memory FAT, which serves both copies on the disk. It needs fat_type and
// sectors_per_fat, and must run before anything calls fat_set.
void init_fat(BDRVVVFATState *s)
{
    if (s->fat_type == 12) {
        array_init(&s->fat, 1);
        array_ensure_allocated(&s->fat, s->sectors_per_fat * 0x200 * 3 / 2 - 1);
    } else {
        array_init(&s->fat, s->fat_type == 32 ? 4 : 2);
        // The argument is the last index, not a count. For FAT16 each FAT sector holds 256
        // entries, so the array spans the sectors_per_fat * 0x200 bytes that read_table_sector
        // copies from.
        array_ensure_allocated(&s->fat, s->sectors_per_fat * 0x200 / s->fat.item_size - 1);
    }
    // A zero entry marks a free cluster, so whatever the scan leaves alone shows as free space.
    memset(s->fat.pointer, 0, s->fat.size);
    // The end-of-chain mark, on which fat_eof also bases its test. FAT32 uses only the low 28 bits
    // of an entry.
    s->max_fat_value = s->fat_type == 12 ? 0xfff : s->fat_type == 16 ? 0xffff : 0x0fffffff;
}

// Fills the boot sector from the finished geometry and FAT sizes. It also writes into the FAT, so
// it comes after entry 0 has been set.
void init_bootsector(BDRVVVFATState *s)
{
    auto *bootsector =
        reinterpret_cast<bootsector_t *>(s->first_sectors + s->offset_to_bootsector * 0x200);
    memset(bootsector, 0, sizeof(*bootsector));
    bootsector->jump[0] = 0xeb;
    bootsector->jump[1] = 0x3e;
    bootsector->jump[2] = 0x90;
    memcpy(bootsector->name, "MSWIN4.1", 8);
    bootsector->sector_size = 0x200;
    bootsector->sectors_per_cluster = (uint8_t)s->sectors_per_cluster;
    bootsector->reserved_sectors = 1;
    bootsector->number_of_fats = 2;
    bootsector->root_entries = s->root_entries;
    // Only one of the two count fields is non-zero. The hard disk's 1032129 sectors do not fit 16
    // bits and go to total_sectors; a floppy's 5760 fit here.
    bootsector->total_sectors16 = s->sector_count > 0xffff ? 0 : (uint16_t)s->sector_count;
    // The media type is also the low byte of FAT entry 0, so the next line replaces just that
    // byte: for a FAT16 hard disk 0xffff becomes 0xfff8.
    bootsector->media_type = s->offset_to_bootsector > 0 ? 0xf8 : 0xf0;
    *static_cast<uint8_t *>(array_get(&s->fat, 0)) = bootsector->media_type;
    bootsector->sectors_per_fat = (uint16_t)s->sectors_per_fat;
    bootsector->sectors_per_track = (uint16_t)s->secs;
    bootsector->number_of_heads = (uint16_t)s->heads;
    bootsector->hidden_sectors = s->offset_to_bootsector;
    bootsector->total_sectors = s->sector_count > 0xffff ? s->sector_count : 0;
    bootsector->u.fat16.drive_number = s->offset_to_bootsector == 0 ? 0 : 0x80;
    bootsector->u.fat16.signature = 0x29;
    bootsector->u.fat16.id = 0xfabe1afd;
    // The label has a fixed width, padded with spaces and without a terminator.
    memcpy(bootsector->u.fat16.volume_label, s->volume_label, 11);
    memcpy(bootsector->u.fat16.fat_type, s->fat_type == 12 ? "FAT12   " : "FAT16   ", 8);
    bootsector->magic[0] = 0x55;
    bootsector->magic[1] = 0xaa;
}

// Lays out the disk, scans the host tree into the tables and then writes the boot sector. Returns
// 0, or -1 when the scan fails; what was allocated by then is left for vvfat_release.
int init_directories(BDRVVVFATState *s, const char *dirname, Error **errp)
{
    memset(s->first_sectors, 0, sizeof(s->first_sectors));
    s->cluster_size = s->sectors_per_cluster * 0x200;
    s->cluster_buffer = static_cast<unsigned char *>(g_malloc0(s->cluster_size));

    // The sectors served by one FAT sector, plus one for itself: for FAT16 with 16-sector clusters
    // 1 + 256 * 16 = 4097. The hard disk's 1032129 sectors then give 252 FAT sectors.
    unsigned int i = 1 + s->sectors_per_cluster * 0x200 * 8 / s->fat_type;
    s->sectors_per_fat = (s->sector_count + i) / i;
    s->offset_to_fat = s->offset_to_bootsector + 1;
    // Room for two FAT copies. On the FAT16 hard disk the FAT starts at sector 64 and the root
    // directory at 64 + 504 = 568, both counted from the start of the disk.
    s->offset_to_root_dir = s->offset_to_fat + s->sectors_per_fat * 2;

    array_init(&s->mapping, sizeof(mapping_t));
    array_init(&s->directory, sizeof(direntry_t));
    init_fat(s);
    // A sector holds 0x10 entries of 32 bytes, so this is two clusters' worth: 2 * 16 * 16 = 512
    // entries.
    s->root_entries = (uint16_t)(0x02 * 0x10 * s->sectors_per_cluster);
    // Rounds down; sectors left over after the last whole cluster are read as zeros.
    s->cluster_count = (s->sector_count - s->offset_to_root_dir) / s->sectors_per_cluster;

    if (init_directories_tree(s, dirname, errp) < 0) {
        return -1;
    }
    // Entries 0 and 1 do not describe file data, so they are set to the end mark once the scan is
    // done.
    fat_set(s, 0, s->max_fat_value);
    fat_set(s, 1, s->max_fat_value);
    s->current_mapping = nullptr;
    init_bootsector(s);
    return 0;
}

// Frees the tables that the scan built. Callers must already have dropped current_mapping, which
// refers to the mapping table.
void free_tables(BDRVVVFATState *s)
{
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, i));
        // Only a first run, with a negative first_mapping_index, owns its path; later runs hold
        // null. s->path is cleared below without being freed, as a borrowed pointer.
        if (m->first_mapping_index < 0) {
            g_free(m->path);
        }
    }
    s->path = nullptr;
    array_free(&s->fat);
    array_free(&s->directory);
    array_free(&s->mapping);
    g_free(s->cluster_buffer);
    s->cluster_buffer = nullptr;
    // The cluster pointer may have referred to the buffer or to the directory table, and both are
    // gone now.
    s->cluster = nullptr;
}

// The common teardown for a failed open and for close. The current file goes first, because it is
// tracked by a pointer to a mapping that free_tables releases.
void vvfat_release(BDRVVVFATState *s)
{
    vvfat_close_current_file(s);
    free_tables(s);
    vvfat_free_write_state(s);
    if (s->root_fd >= 0) {
        close(s->root_fd);
        s->root_fd = -1;
    }
}

// A disk's shape; the product of the three is its size in sectors.
struct Geometry {
    int cyls, heads, secs;
};

// Reads the options, fixes the geometry, opens the shared root and builds the whole disk in
// memory. Until root_fd is open, failures return directly since there is nothing to release; later
// ones go through fail.
int vvfat_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVVVFATState *s = state_of(bs);
    // Constructing in place runs the member initialisers. The -1 in root_fd and current_fd
    // matters: with zeroed memory vvfat_release would take descriptor 0 for its own.
    new (s) BDRVVVFATState{};
    s->bs = bs;
    int ret = 0;

    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        zuvo_opts_del(opts);
        return -EINVAL;
    }
    // Copied because the options are deleted before the directory is opened. The label needs no
    // copy, as it is used up before that.
    g_autofree char *dirname = g_strdup(zuvo_opt_get(opts, "dir"));
    const char *label = zuvo_opt_get(opts, "label");
    s->fat_type = (int)zuvo_opt_get_number(opts, "fat-type", 0);
    bool floppy = zuvo_opt_get_bool(opts, "floppy", false);
    bool rw = zuvo_opt_get_bool(opts, "rw", false);
    memset(s->volume_label, ' ', sizeof(s->volume_label));
    if (label && strlen(label) > 11) {
        error_setg(errp, "vvfat label cannot be longer than 11 bytes");
        zuvo_opts_del(opts);
        return -EINVAL;
    }
    memcpy(s->volume_label, label ? label : default_label, strlen(label ? label : default_label));
    zuvo_opts_del(opts);

    if (!dirname) {
        error_setg(errp, "vvfat block driver requires a 'dir' option");
        return -EINVAL;
    }

    Geometry g;
    if (floppy) {
        if (!s->fat_type) {
            s->fat_type = 12;
            // 80 * 2 * 36 = 5760 sectors, 2.88 MB; the 18-sector form below is the 1.44 MB floppy.
            // offset_to_bootsector stays 0, so a floppy begins with its boot sector and has no
            // partition table.
            g = {80, 2, 36};
        } else if (s->fat_type == 12) {
            g = {80, 2, 18};
        } else {
            g = {80, 2, 36};
        }
    } else {
        // The boot sector comes after one track of 63 sectors, the first of which holds the
        // partition table. It is the last of the 0x40 sectors in first_sectors, so a larger offset
        // would need a larger array.
        s->offset_to_bootsector = 0x3f;
        if (!s->fat_type) {
            s->fat_type = 16;
        }
        // The small FAT12 disk has 64512 sectors, which leaves 4022 clusters, within what a 12-bit
        // entry can number. The other has 1032192 sectors, 504 MiB.
        g = s->fat_type == 12 ? Geometry{64, 16, 63} : Geometry{1024, 16, 63};
    }
    switch (s->fat_type) {
    case 32:
        warn_report("FAT32 has not been tested. You are welcome to do so!");
        break;
    case 16:
    case 12:
        break;
    // Other values must stop here, since fat_set and fat_get treat whatever is not 32 or 16 as
    // 12-bit.
    default:
        error_setg(errp, "Valid FAT types are only 12, 16 and 32");
        return -EINVAL;
    }
    s->cyls = g.cyls;
    s->heads = g.heads;
    s->secs = g.secs;

    // The shared root itself: missing, not a directory or unreadable
    // fails here with the host's reason.
    s->root_fd = open(dirname, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->root_fd < 0) {
        // Saved first, because building the message may change errno.
        ret = -errno;
        error_setg_errno(errp, errno, "Could not open directory '%s'", dirname);
        return ret;
    }

    s->sectors_per_cluster = 0x10;
    // Means that no cluster is cached; real cluster numbers stay below cluster_count and do not
    // reach it.
    s->current_cluster = 0xffffffff;
    s->zcow = nullptr;
    s->zcow_filename = nullptr;
    s->fat2 = nullptr;
    s->downcase_short_names = 1;
    // Counts from the boot sector on, while bs->total_sectors on the next line covers the whole
    // disk, partition table included.
    s->sector_count = (uint32_t)(g.cyls * g.heads * g.secs) - s->offset_to_bootsector;
    bs->total_sectors = (int64_t)g.cyls * g.heads * g.secs;

    if (rw) {
        if (bdrv_is_read_only(bs)) {
            error_setg(errp, "Unable to set VVFAT to 'rw' when drive is read-only");
            ret = -EPERM;
            goto fail;
        }
        ret = enable_write_target(bs, errp);
        if (ret < 0) {
            goto fail;
        }
    } else {
        ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
        if (ret < 0) {
            goto fail;
        }
    }

    if (init_directories(s, dirname, errp)) {
        ret = -EIO;
        goto fail;
    }
    // Now the end of the last whole cluster, counted from the start of the disk: 568 + 16 * 64472
    // = 1032120 on the FAT16 hard disk.
    s->sector_count = s->offset_to_root_dir + s->sectors_per_cluster * s->cluster_count;

    if (s->zcow) {
        error_setg(&s->migration_blocker,
                   "The vvfat (rw) format used by node '%s' does not support live migration",
                   bdrv_get_device_or_node_name(bs));
        ret = migrate_add_blocker_normal(&s->migration_blocker, errp);
        if (ret < 0) {
            goto fail;
        }
    }
    // Must follow init_directories, which clears all of first_sectors.
    if (s->offset_to_bootsector > 0) {
        init_mbr(s, g.cyls, g.heads, g.secs);
    }
    zuvo_co_mutex_init(&s->lock);
    return 0;

fail:
    vvfat_release(s);
    return ret;
}

void vvfat_close(BlockDriverState *bs)
{
    BDRVVVFATState *s = state_of(bs);
    if (s->migration_blocker) {
        migrate_del_blocker(&s->migration_blocker);
    }
    vvfat_release(s);
}

void vvfat_refresh_limits(BlockDriverState *bs, Error **)
{
    // Asks for whole sectors, which vvfat_co_preadv asserts.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

// Opens MAPPING's host file unless it is the open one; the mapping
// becomes current.  False when the file cannot be opened.
bool open_mapping_file(BDRVVVFATState *s, mapping_t *mapping)
{
    const char *path = mapping_path(s, mapping);
    if (!path) {
        return false;
    }
    const char *open_path = s->current_mapping ? mapping_path(s, s->current_mapping) : nullptr;
    // Paths are compared, not mappings, because a file split into several runs has several
    // mappings; moving between them keeps the descriptor.
    if (s->current_fd < 0 || !open_path || strcmp(open_path, path)) {
        int fd = vvfat_host_open(s, path, O_RDONLY, 0);
        if (fd < 0) {
            return false;
        }
        // The old file is closed only after the new one has opened. This also forgets the cached
        // cluster, whose buffer is about to be reused.
        vvfat_close_current_file(s);
        s->current_fd = fd;
    }
    s->current_mapping = mapping;
    return true;
}

// BYTES of the open host file from OFFSET into BUF; what lies past the
// file's current end reads as zeros.  False on a read error.
bool read_host_bytes(BDRVVVFATState *s, uint8_t *buf, size_t bytes, off_t offset)
{
    size_t done = 0;
    // pread may return less than asked, so it is repeated until the range is full or the file
    // ends.
    while (done < bytes) {
        ssize_t n = pread(s->current_fd, buf + done, bytes - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        done += (size_t)n;
    }
    // With 8192-byte clusters, the second cluster of a 10000-byte file gets 1808 bytes from the
    // host and 6384 zeros.
    memset(buf + done, 0, bytes - done);
    return true;
}

// A run's info.file.offset counts clusters into the file. With begin 50 and offset 3, cluster 52
// lies at (2 + 3) * 8192 = 40960. The cluster must lie in the run, and the arithmetic is done in
// off_t so that large files do not wrap.
off_t file_offset_of(BDRVVVFATState *s, const mapping_t *mapping, uint32_t cluster_num)
{
    return (off_t)s->cluster_size *
           ((off_t)(cluster_num - mapping->begin) + (off_t)mapping->info.file.offset);
}

// Reads cluster N of host file mapping M into the cluster buffer.
int read_file_cluster(BDRVVVFATState *s, mapping_t *mapping, unsigned int cluster_num)
{
    if (!open_mapping_file(s, mapping)) {
        return -1;
    }
    if (!read_host_bytes(s, s->cluster_buffer, s->cluster_size,
                         file_offset_of(s, mapping, cluster_num))) {
        // The failed read may have overwritten part of the buffer, so the cluster it held no
        // longer counts as cached.
        s->current_cluster = 0xffffffff;
        return -1;
    }
    s->cluster = s->cluster_buffer;
    return 0;
}

// Whole clusters of one host file straight into BUF, past the cluster
// cache: the sectors read, 0 when the run is not a file's.
int read_file_run(BDRVVVFATState *s, uint32_t cluster_num, uint8_t *buf, uint32_t clusters)
{
    mapping_t *mapping = find_mapping_for_cluster(s, (int)cluster_num);
    if (!mapping || (mapping->mode & MODE_DIRECTORY)) {
        return 0;
    }
    // The clusters after the run's exclusive end may belong to another file or to none.
    clusters = MIN(clusters, mapping->end - cluster_num);
    if (!open_mapping_file(s, mapping) ||
        !read_host_bytes(s, buf, (size_t)clusters * s->cluster_size,
                         file_offset_of(s, mapping, cluster_num))) {
        // A failure here is not reported: 0 sends the caller to the cluster-by-cluster path, which
        // fills in zeros for what it cannot read.
        vvfat_close_current_file(s);
        return 0;
    }
    return (int)(clusters * s->sectors_per_cluster);
}

// Makes s->cluster point at the data of one cluster and returns 0, or -1 when there is none to
// show. Repeated reads of the same cluster cost nothing.
int read_cluster(BDRVVVFATState *s, unsigned int cluster_num)
{
    if (s->current_cluster == cluster_num) {
        return 0;
    }
    mapping_t *mapping = s->current_mapping;
    // Sequential reads mostly stay in one run, so the current mapping is tried before the table is
    // searched.
    if (!mapping || mapping->begin > cluster_num || mapping->end <= cluster_num) {
        mapping = find_mapping_for_cluster(s, (int)cluster_num);
        if (!mapping) {
            return -1;
        }
    }
    if (mapping->mode & MODE_DIRECTORY) {
        vvfat_close_current_file(s);
        s->current_mapping = mapping;
        // A cluster holds 256 entries, so the second cluster of a directory starting at entry 512
        // begins at entry 768. The check below refuses a cluster that is not wholly inside the
        // table.
        size_t index = (size_t)mapping->info.dir.first_dir_index +
                       (size_t)0x10 * s->sectors_per_cluster * (cluster_num - mapping->begin);
        if (index + 0x10 * s->sectors_per_cluster > s->directory.next) {
            return -1;
        }
        // Directories are served in place without a copy, so this pointer holds only while the
        // table's storage stays where it is.
        s->cluster = reinterpret_cast<unsigned char *>(s->directory.pointer) +
                     index * s->directory.item_size;
        s->current_cluster = cluster_num;
        return 0;
    }
    if (read_file_cluster(s, mapping, cluster_num) < 0) {
        vvfat_close_current_file(s);
        return -1;
    }
    s->current_cluster = cluster_num;
    return 0;
}

// One sector of the boot area or the FAT copies (both show the same bytes).
void read_table_sector(BDRVVVFATState *s, int64_t sector_num, uint8_t *buf)
{
    // offset_to_fat is at most 64, the number of sectors in first_sectors, so the copy stays
    // inside the array.
    if (sector_num < s->offset_to_fat) {
        memcpy(buf, &s->first_sectors[sector_num * 0x200], 0x200);
    } else if (sector_num < s->offset_to_fat + s->sectors_per_fat) {
        memcpy(buf, &s->fat.pointer[(sector_num - s->offset_to_fat) * 0x200], 0x200);
    } else {
        memcpy(buf, &s->fat.pointer[(sector_num - s->offset_to_fat - s->sectors_per_fat) * 0x200],
               0x200);
    }
}

// Up to N sectors of the synthesised disk from SECTOR_NUM, as many as lie
// in one cluster of the data area (one sector elsewhere); the count.
int read_synthesised_sectors(BDRVVVFATState *s, int64_t sector_num, uint8_t *buf, int n)
{
    // On the FAT16 hard disk sector 605 is 37 sectors into the data area: cluster 2, sector 5
    // within it, so one call returns at most 11 sectors.
    if (sector_num >= s->offset_to_root_dir) {
        uint32_t sector = (uint32_t)(sector_num - s->offset_to_root_dir);
        uint32_t in_cluster = sector % s->sectors_per_cluster;
        uint32_t cluster_num = sector / s->sectors_per_cluster;
        // Two or more whole clusters from a cluster boundary skip the cache. For n = 40 this reads
        // up to 32 sectors, and the other 8 come with the caller's next round.
        if (in_cluster == 0 && (uint32_t)n >= 2 * s->sectors_per_cluster &&
            cluster_num + 1 < s->cluster_count) {
            uint32_t clusters =
                MIN((uint32_t)n / s->sectors_per_cluster, s->cluster_count - cluster_num);
            int done = read_file_run(s, cluster_num, buf, clusters);
            if (done) {
                return done;
            }
        }
        int count = (int)MIN((uint32_t)n, s->sectors_per_cluster - in_cluster);
        // Clusters without a mapping, past the data area or unreadable become zeros, so a missing
        // host file does not fail the guest's read.
        if (cluster_num >= s->cluster_count || read_cluster(s, cluster_num) != 0) {
            memset(buf, 0, (size_t)count * 0x200);
        } else {
            memcpy(buf, s->cluster + in_cluster * 0x200, (size_t)count * 0x200);
        }
        return count;
    }
    read_table_sector(s, sector_num, buf);
    return 1;
}

int coroutine_fn vvfat_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVVFATState *s = state_of(bs);
    assert(IS_ALIGNED(offset, BDRV_SECTOR_SIZE));
    assert(IS_ALIGNED(bytes, BDRV_SECTOR_SIZE));
    auto *buf = static_cast<uint8_t *>(g_try_malloc(bytes));
    // g_try_malloc also returns null for zero bytes, which is not an error.
    if (bytes && !buf) {
        return -ENOMEM;
    }
    // Requests share one descriptor, one current mapping and one cluster buffer, and vvfat_read
    // can yield while it reads from zcow, so they are served one at a time.
    zuvo_co_mutex_lock(&s->lock);
    int ret = vvfat_read(bs, offset / BDRV_SECTOR_SIZE, buf, (int)(bytes / BDRV_SECTOR_SIZE));
    zuvo_co_mutex_unlock(&s->lock);
    zuvo_iovec_from_buf(qiov, 0, buf, bytes);
    g_free(buf);
    return ret;
}

int coroutine_fn vvfat_co_block_status(BlockDriverState *, unsigned int, int64_t, int64_t bytes,
                                       int64_t *n, int64_t *, BlockDriverState **)
{
    *n = bytes;
    // The whole range is reported as data, including free clusters that read as zeros.
    return BDRV_STATUS_DATA;
}

void bdrv_vvfat_init(void)
{
    vvfat_init_child_class();
    bdrv_register(&bdrv_vvfat);
}

} // namespace

void vvfat_close_current_file(BDRVVVFATState *s)
{
    // An open descriptor goes with a current mapping, so a null mapping means there is nothing to
    // close. A directory mapping may be current with no descriptor.
    if (s->current_mapping) {
        s->current_mapping = nullptr;
        if (s->current_fd >= 0) {
            close(s->current_fd);
            s->current_fd = -1;
        }
    }
    s->current_cluster = 0xffffffff;
}

// Fills BUF sector run by sector run: what zcow has allocated comes from there, everything else is
// synthesised. The caller holds s->lock. Returns 0 or a negative errno.
int coroutine_fn vvfat_read(BlockDriverState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    BDRVVVFATState *s = state_of(bs);
    for (int i = 0; i < nb_sectors;) {
        if (sector_num + i >= bs->total_sectors) {
            return -EIO;
        }
        int run = nb_sectors - i;
        if (s->zcow) {
            int64_t n = 0;
            int ret = bdrv_co_is_allocated(s->zcow->bs, (sector_num + i) * BDRV_SECTOR_SIZE,
                                           (int64_t)run * BDRV_SECTOR_SIZE, &n);
            if (ret < 0) {
                return ret;
            }
            // Limits the run to the sectors that share one allocation state; the minimum of one
            // keeps the loop moving when n is less than a sector.
            run = (int)MAX(1, MIN((int64_t)run, n / BDRV_SECTOR_SIZE));
            if (ret) {
                if (bdrv_co_pread(s->zcow, (sector_num + i) * BDRV_SECTOR_SIZE,
                                  (int64_t)run * BDRV_SECTOR_SIZE, buf + (size_t)i * 0x200,
                                  (BdrvRequestFlags)0) < 0) {
                    return -EIO;
                }
                i += run;
                continue;
            }
        }
        for (int end = i + run; i < end;) {
            if (sector_num + i >= bs->total_sectors) {
                return -EIO;
            }
            // The call returns between 1 and end - i sectors, so the loop always advances and does
            // not pass the run's end.
            i += read_synthesised_sectors(s, sector_num + i, buf + (size_t)i * 0x200, end - i);
        }
    }
    return 0;
}

// The protocol name "fat" goes with the prefix that vvfat_parse_filename insists on, and
// instance_size is the memory in which vvfat_open constructs its state.
BlockDriver bdrv_vvfat = [] {
    BlockDriver d;
    d.format_name = "vvfat";
    d.protocol_name = "fat";
    d.instance_size = sizeof(BDRVVVFATState);
    d.strong_runtime_opts = vvfat_strong_runtime_opts;
    d.bdrv_parse_filename = vvfat_parse_filename;
    d.bdrv_open = vvfat_open;
    d.bdrv_close = vvfat_close;
    d.bdrv_refresh_limits = vvfat_refresh_limits;
    d.bdrv_child_perm = vvfat_child_perm;
    d.bdrv_co_preadv = vvfat_co_preadv;
    d.bdrv_co_pwritev = vvfat_co_pwritev;
    d.bdrv_co_block_status = vvfat_co_block_status;
    return d;
}();

block_init(bdrv_vvfat_init);
