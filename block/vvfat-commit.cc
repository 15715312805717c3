// Write-back of a vvfat volume: guest writes land in a temporary zcow
// image; after each one the guest's FAT and directories are checked, and
// when they are consistent the differences become host renames, new
// directories, file contents and deletions, relative to the shared root.
//
// Everything read back here is guest data: chains are bounded by the
// cluster table, long-name chains by their buffers, names by the valid
// character set, and no host operation follows a symbolic link.  Mended:
// a file truncated to 0 keeps its host file (at size 0), a deleted entry
// keeps its host file, and a failed host step is reported and leaves the
// guest's data in the write target for the next commit.
#include "block/vvfat.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/zdict.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace
{

// Limit on a child's path below the shared root, in bytes, counting the slash after the root.
// check_directory_consistency refuses a length of 260 or more, so the longest accepted one is 259.
constexpr size_t VVFAT_PATH_MAX = 260;

// Filled in by vvfat_init_child_class before enable_write_target opens the write target with it.
// It is a copy of child_of_bds with its own inherit_options.
BdrvChildClass child_vvfat_zcow;

BDRVVVFATState *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVVVFATState *>(bs->opaque);
}

// Cluster 0 lies at the first sector of the root directory. With 16 sectors per cluster, cluster 3
// starts 48 sectors after offset_to_root_dir.
uint32_t cluster2sector(BDRVVVFATState *s, uint32_t cluster_num)
{
    return s->offset_to_root_dir + s->sectors_per_cluster * cluster_num;
}

// Options the write target's node starts from. It has to be writable whatever its parent is. Its
// name is removed from disk right after opening, so flushing it would preserve nothing.
void vvfat_zcow_options(BdrvChildRole, bool, int *, ZDict *child_options, int, ZDict *)
{
    zdict_set_default_str(child_options, "read-only", "off");
    zdict_set_default_str(child_options, "auto-read-only", "off");
    zdict_set_default_str(child_options, "cache.no-flush", "on");
}

// ---- Host operations relative to the shared root ----

// The root-relative directory of PATH, opened as a path descriptor, and
// its last component in *LEAF.
int open_parent(BDRVVVFATState *s, const char *path, const char **leaf)
{
    const char *slash = strrchr(path, '/');
    // With the root "/srv/share" (10 bytes), "/srv/share/a.txt" has its last slash at 10 and
    // passes, while "/srv/share" itself has it at 4 and fails with EXDEV. The root therefore
    // cannot be renamed or removed through these helpers.
    if (!slash || (size_t)(slash - path) < strlen(s->path)) {
        errno = EXDEV;
        return -1;
    }
    *leaf = slash + 1;
    std::string parent(path, slash - path);
    // The descriptor serves as the directory argument of renameat, mkdirat and unlinkat, and the
    // caller closes it. Passing a single component to those calls leaves them no intermediate
    // directories to resolve by name.
    return vvfat_host_open(s, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

// Opens both parents first, then renames between the two descriptors. Returns -1 with errno set,
// which the caller prints.
int host_rename(BDRVVVFATState *s, const char *from, const char *to)
{
    const char *leaf1, *leaf2;
    int fd1 = open_parent(s, from, &leaf1);
    if (fd1 < 0) {
        return -1;
    }
    int fd2 = open_parent(s, to, &leaf2);
    if (fd2 < 0) {
        // close may overwrite errno, so the value of the failed open is kept across it. The other
        // host helpers do the same after their own system call.
        int err = errno;
        close(fd1);
        errno = err;
        return -1;
    }
    int ret = renameat(fd1, leaf1, fd2, leaf2);
    int err = errno;
    close(fd1);
    close(fd2);
    errno = err;
    return ret;
}

// The mode is reduced by the process umask. A name that already exists is a failure, not a
// success.
int host_mkdir(BDRVVVFATState *s, const char *path)
{
    const char *leaf;
    int fd = open_parent(s, path, &leaf);
    if (fd < 0) {
        return -1;
    }
    int ret = mkdirat(fd, leaf, 0755);
    int err = errno;
    close(fd);
    errno = err;
    return ret;
}

// AT_REMOVEDIR removes an empty directory and nothing else. handle_deletes relies on the errno of
// a non-empty one to try it again later.
int host_rmdir(BDRVVVFATState *s, const char *path)
{
    const char *leaf;
    int fd = open_parent(s, path, &leaf);
    if (fd < 0) {
        return -1;
    }
    int ret = unlinkat(fd, leaf, AT_REMOVEDIR);
    int err = errno;
    close(fd);
    errno = err;
    return ret;
}

// One report per commit: the first host step that failed.
struct CommitReport {
    bool reported = false;
};

// Takes the error number as an argument, so the caller's errno is read before anything here can
// change it. Later failures with the same CommitReport print nothing.
void report_host_failure(CommitReport *r, const char *what, const char *path, int err)
{
    if (r->reported) {
        return;
    }
    r->reported = true;
    error_report("vvfat: %s '%s' failed: %s; the guest's changes stay pending", what, path,
                 strerror(err));
}

const char *get_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// ---- Pending changes ----

commit_t *new_commit(BDRVVVFATState *s, int action, char *path)
{
    // clear_commits just rewinds the count, so a slot handed out again can still hold an old
    // action and a path that was freed. The whole entry is reset before use. PATH belongs to the
    // commit from here on.
    auto *commit = static_cast<commit_t *>(array_get_next(&s->commits));
    *commit = commit_t{};
    commit->path = path;
    commit->action = action;
    return commit;
}

// CLUSTER is the first cluster of the renamed file or directory and is how the commit finds its
// mapping again. NEW_PATH is later handed over to that mapping, or freed by clear_commits.
void schedule_rename(BDRVVVFATState *s, uint32_t cluster, char *new_path)
{
    new_commit(s, ACTION_RENAME, new_path)->param.rename.cluster = cluster;
}

// A writeout carries no path: the file is found through its directory entry, and handle_commits
// rejects a writeout that has one. MODIFIED_OFFSET is a byte offset at the start of a cluster,
// from which the file is rewritten to its end.
void schedule_writeout(BDRVVVFATState *s, int dir_index, uint32_t modified_offset)
{
    commit_t *commit = new_commit(s, ACTION_WRITEOUT, nullptr);
    commit->param.writeout.dir_index = dir_index;
    commit->param.writeout.modified_offset = modified_offset;
}

// Stores the first cluster because the entry's place in the directory table is not known yet.
// handle_commits looks it up once commit_direntries has refreshed the table.
void schedule_new_file(BDRVVVFATState *s, char *path, uint32_t first_cluster)
{
    new_commit(s, ACTION_NEW_FILE, path)->param.new_file.first_cluster = first_cluster;
}

void schedule_mkdir(BDRVVVFATState *s, uint32_t cluster, char *path)
{
    new_commit(s, ACTION_MKDIR, path)->param.mkdir.cluster = cluster;
}

void clear_commits(BDRVVVFATState *s)
{
    for (unsigned int i = 0; i < s->commits.next; i++) {
        // A path that was handed over to a mapping has been set to null in the commit, so it is
        // not freed twice.
        g_free(static_cast<commit_t *>(array_get(&s->commits, i))->path);
    }
    s->commits.next = 0;
}

// ---- Reading the guest's view ----

// Entries the guest FAT can hold.
uint32_t fat2_entries(BDRVVVFATState *s)
{
    uint32_t bytes = s->sectors_per_fat * 0x200;
    // A 12-bit entry takes one and a half bytes. Twelve FAT sectors are 6144 bytes and give 4096
    // such entries, while 256 sectors of 16-bit entries give 131072 / 2 = 65536.
    return s->fat_type == 12 ? bytes * 2 / 3 : bytes / (s->fat_type / 8);
}

uint32_t modified_fat_get(BDRVVVFATState *s, unsigned int cluster)
{
    // The root directory's clusters get a made-up chain instead of a lookup in fat2. With
    // last_cluster_of_root_directory at 3, cluster 0 leads to 1, 1 to 2, and 2 to max_fat_value,
    // which ends the chain.
    if (cluster < s->last_cluster_of_root_directory) {
        if (cluster + 1 == s->last_cluster_of_root_directory) {
            return s->max_fat_value;
        }
        return cluster + 1;
    }
    // A number past the end of the FAT reads as the end of a chain, so a bad link cannot make the
    // lookup leave the fat2 buffer.
    if (cluster >= fat2_entries(s)) {
        return s->max_fat_value;
    }
    auto *fat2 = static_cast<uint8_t *>(s->fat2);
    if (s->fat_type == 32) {
        uint32_t v;
        memcpy(&v, fat2 + cluster * 4, 4);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
        return v & 0x0fffffff;
    }
    if (s->fat_type == 16) {
        uint16_t v;
        memcpy(&v, fat2 + cluster * 2, 2);
        return v;
    }
    // Two 12-bit entries share three bytes. Cluster 5 starts at byte 7 and uses the high 12 bits
    // of the 16-bit word there, so bytes 0x31 0x02 give 0x0231 >> 4 = 0x023. Cluster 4 starts at
    // byte 6 and uses the low 12 bits.
    const uint8_t *p = fat2 + cluster * 3 / 2;
    uint32_t word = p[0] | (p[1] << 8);
    return (cluster & 1 ? word >> 4 : word) & 0xfff;
}

// A cluster the guest may use for data: inside the cluster table and
// past the FAT's two reserved entries.
bool is_data_cluster(BDRVVVFATState *s, uint32_t cluster)
{
    return cluster >= 2 && cluster < s->cluster_count;
}

// A cluster counts as modified when some part of it is allocated in the write target, which
// do_commit empties after a successful commit. One query may cover just a prefix of the range,
// hence the loop. Stopping on a length of 0 also keeps it from spinning.
bool coroutine_fn cluster_was_modified(BDRVVVFATState *s, uint32_t cluster_num)
{
    int64_t start = (int64_t)cluster2sector(s, cluster_num) * BDRV_SECTOR_SIZE;
    int64_t bytes = (int64_t)s->sectors_per_cluster * BDRV_SECTOR_SIZE;
    for (int64_t done = 0; done < bytes;) {
        int64_t n = 0;
        int ret = bdrv_co_is_allocated(s->zcow->bs, start + done, bytes - done, &n);
        // An error counts as a change.
        if (ret != 0 || n <= 0) {
            return true;
        }
        done += n;
    }
    return false;
}

typedef struct long_file_name {
    unsigned char name[820] = {};
    // Sequence numbers have six bits and a fragment carries 13 units, so the longest chain fills
    // 63 * 13 = 819 of the 820 units.
    gunichar2 name2[820] = {};
    // 0x100 does not fit in a byte, so it cannot equal the checksum stored in a fragment. It
    // stands for no chain seen.
    int checksum = 0x100;
    // Counts UTF-16 units while a chain is being collected, and bytes of name once the name is
    // converted or a short name is parsed.
    int len = 0;
    int sequence_number = 0;
    // The chain reached sequence 1 and its name was converted.
    bool complete = false;
} long_file_name;
static_assert(sizeof(long_file_name().name) == 820);

void lfn_init(long_file_name *lfn)
{
    lfn->sequence_number = lfn->len = 0;
    lfn->checksum = 0x100;
    lfn->complete = false;
}

// Takes one entry of a long name. Fragments come last part first: a 20-character name starts with
// byte 0x42, which holds units 13 to 19 and sets the length to 20, followed by byte 0x01, which
// holds units 0 to 12 and triggers the conversion. Returns 1 for an entry that is no long-name
// fragment, 0 when one was taken, and a negative value for a broken chain.
int parse_long_name(long_file_name *lfn, const direntry_t *direntry)
{
    const auto *pointer = reinterpret_cast<const unsigned char *>(direntry);
    if (!is_long_name(direntry)) {
        return 1;
    }
    int seq = pointer[0] & 0x3f;
    // The fragment flagged 0x40 opens a new chain and discards whatever an unfinished one left
    // behind.
    if (pointer[0] & 0x40) {
        // A sequence number of 0 would index before the buffers.
        if (seq == 0) {
            return -1;
        }
        lfn->sequence_number = seq;
        lfn->checksum = pointer[13];
        lfn->complete = false;
        memset(lfn->name, 0, sizeof(lfn->name));
        lfn->len = 0;
    } else if (seq != lfn->sequence_number - 1 || seq == 0) {
        // The sequence must count down by one. The test for 0 is needed after fragment 1, since 0
        // would then be the next lower number and would give an offset of -13.
        return -1;
    } else if (pointer[13] != lfn->checksum) {
        return -2;
    } else if (pointer[12] || pointer[26] || pointer[27]) {
        // Fragments after the opening one must have a zero type byte and a zero cluster field.
        return -3;
    } else {
        lfn->sequence_number--;
    }
    int offset = 13 * (lfn->sequence_number - 1);
    int j = 1;
    int i = 0;
    for (; i < 13; i++, j += 2) {
        // The 13 units are stored in three pieces: five from byte 1, six from byte 14 and two from
        // byte 28. These jumps step over the attribute, type and checksum bytes at 11 to 13 and
        // the cluster field at 26.
        if (j == 11) {
            j = 14;
        } else if (j == 26) {
            j = 28;
        }
        gunichar2 unit = (gunichar2)(pointer[j] | (pointer[j + 1] << 8));
        if (unit == 0) {
            break;
        }
        lfn->name2[offset + i] = unit;
    }
    // The opening fragment holds the tail of the name, so it alone decides the length. The later
    // ones fill the units before it.
    if (pointer[0] & 0x40) {
        lfn->len = offset + i;
    }
    if ((pointer[0] & 0x3f) == 0x01) {
        glong olen = 0;
        // Fails for text that is not valid UTF-16, such as an unpaired surrogate. The length limit
        // leaves room in name for the terminator that is copied along.
        gchar *utf8 = g_utf16_to_utf8(lfn->name2, lfn->len, nullptr, &olen, nullptr);
        if (!utf8 || (size_t)olen >= sizeof(lfn->name)) {
            g_free(utf8);
            return -4;
        }
        memcpy(lfn->name, utf8, olen + 1);
        g_free(utf8);
        lfn->len = (int)olen;
        lfn->complete = true;
    }
    return 0;
}

// Builds the lower-case 8.3 name. For "README  TXT", j stops at 5, the dot goes to index 6, the
// extension to 7 to 9 and the terminator to 10, giving "readme.txt". Returns 1 if the entry is no
// short name and a negative value for a character outside the valid set.
int parse_short_name(long_file_name *lfn, const direntry_t *direntry)
{
    if (!is_short_name(direntry)) {
        return 1;
    }
    int j;
    // Finds the last character that is not padding. An all-blank name leaves j at -1, and with a
    // blank extension the result is the empty string, which valid_filename refuses.
    for (j = 7; j >= 0 && direntry->name[j] == ' '; j--) {
    }
    for (int i = 0; i <= j; i++) {
        uint8_t c = direntry->name[i];
        // 0xe5 as first byte marks a deleted entry, so a name that really starts with it is stored
        // with 0x05 instead.
        if (i == 0 && c == 0x05) {
            c = 0xe5;
        } else if (c != to_valid_short_char(c)) {
            return -1;
        }
        lfn->name[i] = (unsigned char)g_ascii_tolower(c);
    }
    int k;
    for (k = 2; k >= 0 && direntry->name[8 + k] == ' '; k--) {
    }
    if (k >= 0) {
        lfn->name[j + 1] = '.';
        for (int i = 0; i <= k; i++) {
            uint8_t c = direntry->name[8 + i];
            if (c != to_valid_short_char(c)) {
                return -2;
            }
            lfn->name[i + j + 2] = (unsigned char)g_ascii_tolower(c);
        }
        j += k + 2;
    }
    lfn->name[j + 1] = '\0';
    lfn->len = (int)strlen(reinterpret_cast<char *>(lfn->name));
    lfn->complete = false;
    return 0;
}

// Decides whether a guest name may become one component of a host path. "/" is not in the set, so
// a name cannot reach into another directory, and "." and ".." are refused for the same reason.
// Bytes from 128 up pass, which lets UTF-8 through.
bool valid_filename(const unsigned char *name)
{
    if (!name[0] || !strcmp((const char *)name, ".") || !strcmp((const char *)name, "..")) {
        return false;
    }
    for (int i = 0; name[i]; i++) {
        unsigned char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c >= 128 || c == ' ' || strchr("$%'-_@~`!(){}^#&.+,;=[]", c))) {
            return false;
        }
    }
    return true;
}

// The name of the entry at DIR_INDEX as the guest sees it: its long name
// when the chain before it belongs to it, else its short name.
std::string entry_name(BDRVVVFATState *s, unsigned int dir_index)
{
    const auto *entry = static_cast<direntry_t *>(array_get(&s->directory, dir_index));
    unsigned int first = dir_index;
    // Steps back over the long-name fragments in front of the entry, at most 63 of them, the
    // highest sequence number a chain can have.
    while (first > 0 && first - 1 < s->directory.next &&
           is_long_name(static_cast<direntry_t *>(array_get(&s->directory, first - 1))) &&
           dir_index - first < 63) {
        first--;
    }
    auto *lfn = new long_file_name;
    lfn_init(lfn);
    bool ok = true;
    for (unsigned int i = first; i < dir_index && ok; i++) {
        ok = parse_long_name(lfn, static_cast<direntry_t *>(array_get(&s->directory, i))) >= 0;
    }
    std::string name;
    // The checksum ties a chain to the short entry it was written for. Leftover fragments in front
    // of another entry do not match, and the short name is used. The result is empty when neither
    // name can be read.
    if (ok && lfn->complete && lfn->checksum == fat_chksum(entry)) {
        name = reinterpret_cast<char *>(lfn->name);
    } else if (parse_short_name(lfn, entry) == 0) {
        name = reinterpret_cast<char *>(lfn->name);
    }
    delete lfn;
    return name;
}

// ---- The consistency check ----

int coroutine_fn get_cluster_count_for_direntry(BDRVVVFATState *s, direntry_t *direntry,
                                                const char *path)
{
    // Follows the file's chain in the guest's FAT and schedules whatever that file needs. Returns
    // the number of clusters, 0 for an entry without any or when the chain runs into a cluster
    // already in use, and a negative value on error. The caller compares the count with the file
    // size.
    uint32_t cluster_num = begin_of_direntry(direntry);
    uint32_t offset = 0;
    bool was_modified = false;
    mapping_t *mapping = nullptr;

    vvfat_close_current_file(s);
    if (cluster_num == 0) {
        return 0;
    }
    if (!is_data_cluster(s, cluster_num)) {
        return -1;
    }
    mapping = find_mapping_for_cluster(s, (int)cluster_num);
    if (mapping) {
        // A first cluster claimed a second time, by the other kind of entry,
        // or inside another file's chain cannot be mapped to a host file.
        if (!(mapping->mode & MODE_DELETED) || (mapping->mode & MODE_DIRECTORY) ||
            mapping->begin != cluster_num || mapping->first_mapping_index >= 0) {
            return -1;
        }
        // is_consistent marks each first run as deleted beforehand. An entry that claims the run
        // clears the mark, and what is still marked after the walk goes to handle_deletes.
        mapping->mode &= ~MODE_DELETED;
        // Comparing just the last component means that renaming a directory does not schedule a
        // rename for each file in it. handle_renames_and_mkdirs adjusts their paths together with
        // the directory's.
        if (strcmp(get_basename(mapping->path), get_basename(path))) {
            schedule_rename(s, cluster_num, g_strdup(path));
        }
    } else {
        schedule_new_file(s, g_strdup(path), cluster_num);
    }

    bool copy_it = false;
    int ret = 0;
    while (true) {
        if (!copy_it && cluster_was_modified(s, cluster_num)) {
            // A fragmented file has one mapping per run, so the lookup is repeated once the chain
            // leaves the current run.
            if (!mapping || mapping->begin > cluster_num || mapping->end <= cluster_num) {
                mapping = find_mapping_for_cluster(s, (int)cluster_num);
            }
            if (mapping && !(mapping->mode & MODE_DIRECTORY)) {
                // The cluster must not have moved inside its file.
                if (offset != s->cluster_size *
                                  ((cluster_num - mapping->begin) + mapping->info.file.offset)) {
                    return -1;
                }
                const char *mpath = mapping_path(s, mapping);
                // A changed first cluster under a different name means that the old host file may
                // no longer supply the remaining data. From here on the sectors of this chain that
                // the guest has not written are copied into the write target too.
                if (offset == 0 && mpath && strcmp(get_basename(path), get_basename(mpath))) {
                    copy_it = true;
                }
                // One writeout per file is enough, because commit_one_file rewrites from the first
                // modified cluster to the end.
                if (!was_modified) {
                    was_modified = true;
                    // Later runs refer to the first run, whose dir_index is the one taken for the
                    // file.
                    int first = mapping->first_mapping_index;
                    unsigned int dir_index =
                        first < 0
                            ? mapping->dir_index
                            : static_cast<mapping_t *>(array_get(&s->mapping, first))->dir_index;
                    schedule_writeout(s, (int)dir_index, offset);
                }
            }
        }
        if (copy_it) {
            uint8_t buf[0x200];
            for (unsigned int i = 0; i < s->sectors_per_cluster; i++) {
                int64_t sector = cluster2sector(s, cluster_num) + i;
                int res = bdrv_co_is_allocated(s->zcow->bs, sector * 512, 512, nullptr);
                if (res < 0) {
                    return -1;
                }
                // Sectors already allocated hold the guest's newer data and must not be
                // overwritten by the copy.
                if (!res) {
                    if (vvfat_read(s->bs, sector, buf, 1)) {
                        return -1;
                    }
                    if (bdrv_co_pwrite(s->zcow, sector * 512, 512, buf, (BdrvRequestFlags)0) < 0) {
                        return -2;
                    }
                }
            }
        }
        ret++;
        // A cluster reached a second time belongs to two chains or closes a loop. This ends the
        // walk, and the count of 0 does not match a file that has contents.
        if (s->used_clusters[cluster_num] & USED_ANY) {
            return 0;
        }
        s->used_clusters[cluster_num] = USED_FILE;
        cluster_num = modified_fat_get(s, cluster_num);
        if (fat_eof(s, cluster_num)) {
            return ret;
        }
        // A free or reserved link in the middle of a chain is an error, as is one beyond the
        // cluster table. The walk goes on from valid data clusters alone.
        if (cluster_num < 2 || cluster_num > s->max_fat_value - 16 ||
            !is_data_cluster(s, cluster_num)) {
            return -1;
        }
        offset += s->cluster_size;
    }
}

// Walks one directory as the guest sees it and recurses into its subdirectories. Returns the
// clusters used by it and everything below, or 0 when something is wrong, which fails the parents
// as well. A directory of one cluster holding a two-cluster file and an empty one-cluster
// subdirectory gives 4.
int coroutine_fn check_directory_consistency(BDRVVVFATState *s, uint32_t cluster_num,
                                             const char *path)
{
    int ret = 0;
    // Directory entries per cluster: 16 of them fit in a sector, so 16 sectors per cluster make
    // 256.
    const int factor = 0x10 * (int)s->sectors_per_cluster;
    size_t root_len = strlen(s->path);
    size_t path_len = strlen(path);
    std::string path2 = std::string(path) + "/";

    // Cluster 0 stands for the root directory and is exempt from the data cluster test.
    if (cluster_num != 0 && !is_data_cluster(s, cluster_num)) {
        return 0;
    }
    mapping_t *mapping = find_mapping_for_cluster(s, (int)cluster_num);
    if (mapping) {
        if (!(mapping->mode & MODE_DIRECTORY) || mapping->begin != cluster_num ||
            mapping->first_mapping_index >= 0) {
            return 0;
        }
        mapping->mode &= ~MODE_DELETED;
        if (strcmp(get_basename(mapping->path), get_basename(path))) {
            schedule_rename(s, cluster_num, g_strdup(path));
        }
    } else {
        // Scheduled before the entries below are visited, so a new parent comes before its new
        // children in the list, and handle_renames_and_mkdirs creates them in that order.
        schedule_mkdir(s, cluster_num, g_strdup(path));
    }

    auto *cluster = static_cast<direntry_t *>(g_malloc(s->cluster_size));
    auto *lfn = new long_file_name;
    lfn_init(lfn);
    bool first_of_root = cluster_num == 0;
    do {
        ret++;
        // Also stops a chain that loops and a subdirectory that points back to one of its
        // ancestors, since the clusters of those are already marked.
        if (s->used_clusters[cluster_num] & USED_ANY) {
            fprintf(stderr, "cluster %d used more than once\n", (int)cluster_num);
            goto fail;
        }
        s->used_clusters[cluster_num] = USED_DIRECTORY;
        if (vvfat_read(s->bs, cluster2sector(s, cluster_num), reinterpret_cast<uint8_t *>(cluster),
                       (int)s->sectors_per_cluster)) {
            fprintf(stderr, "Error fetching direntries\n");
            goto fail;
        }
        if (first_of_root) {
            // The volume label is the root's first entry and stays.
            const auto *label = static_cast<direntry_t *>(array_get(&s->directory, 0));
            if (memcmp(cluster[0].name, label->name, 11) ||
                cluster[0].attributes != label->attributes) {
                goto fail;
            }
            first_of_root = false;
        }
        for (int i = 0; i < factor; i++) {
            direntry_t *d = cluster + i;
            if (is_volume_label(d) || is_dot(d) || is_free(d)) {
                continue;
            }
            int subret = parse_long_name(lfn, d);
            if (subret < 0) {
                fprintf(stderr, "Error in long name\n");
                goto fail;
            }
            if (subret == 0) {
                continue;
            }
            // A long name counts if its chain is finished and its checksum matches this short
            // entry. Otherwise the 8.3 name overwrites it.
            if (!(lfn->complete && fat_chksum(d) == lfn->checksum)) {
                subret = parse_short_name(lfn, d);
                if (subret < 0) {
                    fprintf(stderr, "Error in short name (%d)\n", -subret);
                    goto fail;
                }
                if (subret > 0 || !strcmp((char *)lfn->name, ".") ||
                    !strcmp((char *)lfn->name, "..")) {
                    continue;
                }
            }
            // The name now in the buffer has been consumed. Without the reset, a following entry
            // with the same checksum could pick it up again.
            lfn->checksum = 0x100;
            lfn->complete = false;
            if (!valid_filename(lfn->name)) {
                fprintf(stderr, "Invalid file name\n");
                goto fail;
            }
            // Bounded below the shared root: this also bounds how deep
            // the checks and the commit recurse.
            if (path_len - root_len + 1 + (size_t)lfn->len >= VVFAT_PATH_MAX) {
                fprintf(stderr, "Name too long: %s/%s\n", path, lfn->name);
                goto fail;
            }
            std::string child = path2 + reinterpret_cast<char *>(lfn->name);
            if (is_directory(d)) {
                // A subdirectory without a cluster would send the recursion back to cluster 0, the
                // root.
                if (begin_of_direntry(d) == 0) {
                    goto fail;
                }
                int sub = check_directory_consistency(s, begin_of_direntry(d), child.c_str());
                if (sub == 0) {
                    goto fail;
                }
                ret += sub;
            } else if (is_file(d)) {
                int count = get_cluster_count_for_direntry(s, d, child.c_str());
                // With clusters of 8192 bytes, a size of 9000 needs exactly two clusters. An empty
                // file needs none, which matches the count of 0 for an entry without a first
                // cluster.
                if (count < 0 || (uint32_t)count != DIV_ROUND_UP(d->size, s->cluster_size)) {
                    goto fail;
                }
                ret += count;
            } else {
                goto fail;
            }
        }
        cluster_num = modified_fat_get(s, cluster_num);
        // The root's made-up chain passes through low numbers such as 1 that are not data
        // clusters, so numbers below last_cluster_of_root_directory are let through.
        if (!fat_eof(s, cluster_num) && !is_data_cluster(s, cluster_num) &&
            cluster_num >= s->last_cluster_of_root_directory) {
            goto fail;
        }
    } while (!fat_eof(s, cluster_num));
    g_free(cluster);
    delete lfn;
    return ret;

fail:
    g_free(cluster);
    delete lfn;
    return 0;
}

// Loads the guest's FAT, walks the tree from the root and fills the list of pending changes on the
// way. Returns the number of clusters in use, or 0 if the volume is not consistent. do_commit
// depends on fat2, the commit list and the deletion marks this leaves behind.
int coroutine_fn is_consistent(BDRVVVFATState *s)
{
    size_t fat_bytes = (size_t)s->sectors_per_fat * 0x200;
    // Allocated on the first check and reused until vvfat_free_write_state. Each check then
    // overwrites it with the FAT as the guest sees it now.
    if (!s->fat2) {
        s->fat2 = g_malloc(fat_bytes);
        memcpy(s->fat2, s->fat.pointer, fat_bytes);
    }
    if (vvfat_read(s->bs, s->offset_to_fat, static_cast<uint8_t *>(s->fat2),
                   (int)s->sectors_per_fat)) {
        fprintf(stderr, "Could not copy fat\n");
        return 0;
    }
    uint32_t clusters = (s->sector_count - s->offset_to_root_dir) / s->sectors_per_cluster;
    for (uint32_t i = 0; i < clusters; i++) {
        // The marks of the previous walk go, but USED_ALLOCATED stays. The walk assigns its marks
        // rather than adding them, so USED_ALLOCATED disappears from the clusters it reaches.
        s->used_clusters[i] &= ~USED_ANY;
    }
    // Drops what an earlier check scheduled. After a failed check or commit the list is planned
    // again from the guest's current state.
    clear_commits(s);
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if (mapping->first_mapping_index < 0) {
            mapping->mode |= MODE_DELETED;
        }
    }
    int used_clusters_count = check_directory_consistency(s, 0, s->path);
    if (used_clusters_count <= 0) {
        return 0;
    }
    int check = (int)s->last_cluster_of_root_directory;
    // Each FAT entry in use must belong to a chain the walk reached. With root clusters 0 and 1
    // and one file on clusters 5 to 7, check goes from 2 to 5 and the walk counts 2 + 3 = 5.
    for (uint32_t i = check; i < clusters; i++) {
        if (modified_fat_get(s, i)) {
            if (!s->used_clusters[i]) {
                return 0;
            }
            check++;
        }
        // The guest wrote data here but no directory entry leads to it yet. The usual cause is an
        // update still in progress.
        if (s->used_clusters[i] == USED_ALLOCATED) {
            return 0;
        }
    }
    return check == used_clusters_count ? used_clusters_count : 0;
}

// ---- The commit ----

int commit_mappings(BDRVVVFATState *s, uint32_t first_cluster, int dir_index)
{
    // Rebuilds the mappings of one file or directory from its chain, one mapping per contiguous
    // run. The chain 5, 6, 7, 10, 11 becomes [5, 8) and a second run inserted as [10, 11), which
    // the next round extends to [10, 12).
    mapping_t *mapping = find_mapping_for_cluster(s, (int)first_cluster);
    auto *direntry = static_cast<direntry_t *>(array_get(&s->directory, dir_index));
    uint32_t cluster = first_cluster;

    vvfat_close_current_file(s);
    if (!mapping || mapping->begin != first_cluster) {
        return -1;
    }
    mapping->first_mapping_index = -1;
    mapping->dir_index = dir_index;
    // Index 0 is the root's volume label, which does not carry the directory attribute, so the
    // root is recognised by its index.
    mapping->mode = (dir_index <= 0 || is_directory(direntry)) ? MODE_DIRECTORY : MODE_NORMAL;

    for (uint32_t guard = 0; !fat_eof(s, cluster); guard++) {
        // A chain cannot have more runs than there are clusters, so going past that number means
        // it loops.
        if (guard > s->cluster_count) {
            return -1;
        }
        uint32_t c, c1;
        for (c = cluster, c1 = modified_fat_get(s, c); c + 1 == c1;
             c = c1, c1 = modified_fat_get(s, c1)) {
        }
        c++;
        int index = array_index(&s->mapping, mapping);
        // The run grew over mappings that follow it. If it now ends at 12 and the next ones begin
        // at 9, 11 and 15, i stops at 3 and the first two are removed.
        if (c > mapping->end) {
            int max_i = (int)s->mapping.next - index;
            int i;
            for (i = 1; i < max_i && mapping[i].begin < c; i++) {
            }
            while (--i > 0) {
                remove_mapping(s, index + 1);
            }
            // Removing entries shifts the array, so the pointer is taken again from the index.
            mapping = static_cast<mapping_t *>(array_get(&s->mapping, index));
        }
        mapping->end = c;
        if (!fat_eof(s, c1)) {
            if (!is_data_cluster(s, c1)) {
                return -1;
            }
            unsigned int before = s->mapping.next;
            mapping_t *next_mapping = insert_mapping(s, c1, c1 + 1);
            int next_index = array_index(&s->mapping, next_mapping);
            // A run inserted in front of the current one moves it up by one. The index is
            // corrected first and the pointer is then fetched through it.
            if (s->mapping.next > before && next_index <= index) {
                index++;
            }
            mapping = static_cast<mapping_t *>(array_get(&s->mapping, index));
            // Just the first run of a file owns a path. A reused mapping that was a first run
            // gives its path up here, because it becomes a later run.
            if (next_mapping->first_mapping_index < 0 && next_mapping != mapping) {
                g_free(next_mapping->path);
            }
            next_mapping->path = nullptr;
            next_mapping->dir_index = mapping->dir_index;
            // Later runs point straight to the first run, not to the one before them, so the path
            // is one step away.
            next_mapping->first_mapping_index =
                mapping->first_mapping_index < 0 ? index : mapping->first_mapping_index;
            next_mapping->mode = mapping->mode;
            next_mapping->read_only = mapping->read_only;
            if (mapping->mode & MODE_DIRECTORY) {
                next_mapping->info.dir.parent_mapping_index =
                    mapping->info.dir.parent_mapping_index;
                // Directories count in entries and files in clusters. After a run of three
                // clusters with 16 sectors each, a directory's next run starts 768 entries further
                // on and a file's next run 3 clusters further on.
                next_mapping->info.dir.first_dir_index =
                    mapping->info.dir.first_dir_index +
                    (int)(0x10 * s->sectors_per_cluster * (mapping->end - mapping->begin));
            } else {
                next_mapping->info.file.offset =
                    mapping->info.file.offset + mapping->end - mapping->begin;
            }
            mapping = next_mapping;
        }
        cluster = c1;
    }
    return 0;
}

// Entries the directory with first entry FIRST_DIR_INDEX holds in the
// table: up to the next directory's first entry.
int directory_extent(BDRVVVFATState *s, int first_dir_index)
{
    // Directories lie one after another in the table. With first entries at 0, 256 and 512 and a
    // table of 768, the directory at 256 holds 512 - 256 = 256 entries. The last one runs to the
    // end of the table.
    int end = (int)s->directory.next;
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if ((m->mode & MODE_DIRECTORY) && m->first_mapping_index < 0 &&
            m->info.dir.first_dir_index > first_dir_index && m->info.dir.first_dir_index < end) {
            end = m->info.dir.first_dir_index;
        }
    }
    return end - first_dir_index;
}

// Brings the table entries of one directory in line with the guest: resizes its part of the table,
// reads its sectors into it, rebuilds its mappings and recurses into its subdirectories. do_commit
// starts it at entry 0, the root, with -1 as parent. Returns 0 on success.
int coroutine_fn commit_direntries(BDRVVVFATState *s, int dir_index, int parent_mapping_index)
{
    auto *direntry = static_cast<direntry_t *>(array_get(&s->directory, dir_index));
    uint32_t first_cluster = dir_index == 0 ? 0 : begin_of_direntry(direntry);
    mapping_t *mapping = find_mapping_for_cluster(s, (int)first_cluster);
    const int factor = 0x10 * (int)s->sectors_per_cluster;

    if (!mapping || mapping->begin != first_cluster || !(mapping->mode & MODE_DIRECTORY)) {
        return -1;
    }
    int first_dir_index = mapping->info.dir.first_dir_index;
    mapping->info.dir.parent_mapping_index = parent_mapping_index;

    int old_cluster_count, new_cluster_count = 0;
    if (first_cluster == 0) {
        // The root directory has a fixed number of clusters, so its part of the table is neither
        // grown nor cut.
        old_cluster_count = new_cluster_count = (int)s->last_cluster_of_root_directory;
    } else {
        old_cluster_count = directory_extent(s, first_dir_index) / factor;
        // Counts the chain and gives up past the size of the cluster table, so the reading loop
        // below runs on a chain known to end.
        for (uint32_t c = first_cluster; !fat_eof(s, c); c = modified_fat_get(s, c)) {
            if (++new_cluster_count > (int)s->cluster_count) {
                return -1;
            }
        }
    }
    vvfat_close_current_file(s);
    // Growing from one cluster to three at 256 entries per cluster inserts 512 entries after the
    // existing 256. They are zeroed and then overwritten by the read below.
    if (new_cluster_count > old_cluster_count) {
        int count = factor * (new_cluster_count - old_cluster_count);
        direntry_t *d = insert_direntries(s, first_dir_index + factor * old_cluster_count, count);
        memset(d, 0, (size_t)count * sizeof(direntry_t));
    } else if (new_cluster_count < old_cluster_count) {
        remove_direntries(s, first_dir_index + factor * new_cluster_count,
                          factor * (old_cluster_count - new_cluster_count));
    }

    int current_dir_index = first_dir_index;
    uint8_t buf[0x200];
    for (uint32_t c = first_cluster; !fat_eof(s, c); c = modified_fat_get(s, c)) {
        for (unsigned int k = 0; k < s->sectors_per_cluster; k++) {
            int ret = vvfat_read(s->bs, cluster2sector(s, c) + k, buf, 1);
            if (ret) {
                return ret;
            }
            // One sector is 16 entries, so sector k of the cluster lands k * 16 entries after its
            // start.
            memcpy(array_get(&s->directory, current_dir_index + k * 0x10), buf, 0x200);
        }
        current_dir_index += factor;
    }
    vvfat_close_current_file(s);
    if (!is_volume_label(static_cast<direntry_t *>(array_get(&s->directory, 0)))) {
        return -1;
    }

    // The directory's own runs must be right before the recursion, which looks up this mapping as
    // the parent of each subdirectory.
    int ret = commit_mappings(s, first_cluster, dir_index);
    if (ret) {
        return ret;
    }
    for (int i = 0; i < factor * new_cluster_count; i++) {
        // The recursive call may insert or remove entries and mappings, so both pointers are
        // fetched again in each round.
        direntry = static_cast<direntry_t *>(array_get(&s->directory, first_dir_index + i));
        // The same entries the check walked: a free slot with the
        // directory bit names nothing.
        if (is_short_name(direntry) && is_directory(direntry) && !is_dot(direntry)) {
            mapping = find_mapping_for_cluster(s, (int)first_cluster);
            if (!mapping) {
                return -1;
            }
            ret = commit_direntries(s, first_dir_index + i, array_index(&s->mapping, mapping));
            if (ret) {
                return ret;
            }
        }
    }
    return 0;
}

// Copies the guest's data from OFFSET to the end of the file into the host file, cuts that to the
// new size and rebuilds the mappings. OFFSET must be a multiple of the cluster size. A non-zero
// result means that the host file may be partly written.
int coroutine_fn commit_one_file(BDRVVVFATState *s, int dir_index, uint32_t offset,
                                 CommitReport *report)
{
    auto *direntry = static_cast<direntry_t *>(array_get(&s->directory, dir_index));
    uint32_t c = begin_of_direntry(direntry);
    uint32_t first_cluster = c;
    mapping_t *mapping = find_mapping_for_cluster(s, (int)c);
    uint32_t size = filesize_of_direntry(direntry);

    if (!mapping || !mapping_path(s, mapping) || offset % s->cluster_size) {
        return -1;
    }
    // Moves along the chain to the cluster that holds OFFSET. With 4096-byte clusters, an offset
    // of 8192 takes two steps.
    for (uint32_t i = s->cluster_size; i <= offset; i += s->cluster_size) {
        c = modified_fat_get(s, c);
    }
    const char *path = mapping_path(s, mapping);
    // O_CREAT lets the same code serve new files. There is no O_TRUNC, because the bytes before
    // OFFSET are not written again and have to survive.
    int fd = vvfat_host_open(s, path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "Could not open %s... (%s, %d)\n", path, strerror(err), err);
        report_host_failure(report, "opening", path, err);
        return -err;
    }
    auto *cluster = static_cast<uint8_t *>(g_malloc(s->cluster_size));
    int ret = 0;
    while (offset < size) {
        // The last cluster is usually not full. For a size of 10000 at offset 8192, 1808 bytes
        // remain, so four sectors are read and 1808 bytes are written.
        uint32_t rest_size = MIN(s->cluster_size, size - offset);
        if (!is_data_cluster(s, c)) {
            ret = -1;
            break;
        }
        ret = vvfat_read(s->bs, cluster2sector(s, c), cluster, (int)DIV_ROUND_UP(rest_size, 512));
        if (ret < 0) {
            break;
        }
        if (pwrite(fd, cluster, rest_size, offset) != (ssize_t)rest_size) {
            report_host_failure(report, "writing", path, errno);
            ret = -2;
            break;
        }
        offset += rest_size;
        c = modified_fat_get(s, c);
    }
    g_free(cluster);
    // Cuts off what a file that became shorter still has beyond its new end. This runs only if the
    // copy succeeded.
    if (ret == 0 && ftruncate(fd, size)) {
        perror("ftruncate()");
        report_host_failure(report, "truncating", path, errno);
        ret = -4;
    }
    close(fd);
    if (ret) {
        return ret;
    }
    // The mappings follow the new chain after the host file holds the data.
    return commit_mappings(s, first_cluster, dir_index);
}

// Handles the renames and new directories of the list in order and leaves the others to
// handle_commits. It runs first because file contents are written through the new paths. A
// finished commit is removed and i stays, since the next one moves into its slot. On failure the
// rest of the list remains.
int handle_renames_and_mkdirs(BDRVVVFATState *s, CommitReport *report)
{
    for (unsigned int i = 0; i < s->commits.next;) {
        auto *commit = static_cast<commit_t *>(array_get(&s->commits, i));
        if (commit->action == ACTION_RENAME) {
            mapping_t *mapping = find_mapping_for_cluster(s, (int)commit->param.rename.cluster);
            if (!mapping || mapping->begin != commit->param.rename.cluster ||
                mapping->first_mapping_index >= 0) {
                return -1;
            }
            char *old_path = mapping->path;
            if (host_rename(s, old_path, commit->path)) {
                report_host_failure(report, "renaming", old_path, errno);
                return -2;
            }
            // The mapping takes over the commit's string. The old path is still needed as a prefix
            // below and is freed after that.
            mapping->path = commit->path;
            commit->path = nullptr;
            if (mapping->mode & MODE_DIRECTORY) {
                // Everything below moved with it on the host.
                size_t l2 = strlen(old_path);
                for (unsigned int k = 0; k < s->mapping.next; k++) {
                    auto *m = static_cast<mapping_t *>(array_get(&s->mapping, k));
                    // The slash test keeps siblings apart: renaming "/srv/a" must change
                    // "/srv/a/x" but not "/srv/ab".
                    if (m->first_mapping_index < 0 && m->path && !strncmp(m->path, old_path, l2) &&
                        m->path[l2] == '/') {
                        char *moved = g_strconcat(mapping->path, m->path + l2, nullptr);
                        g_free(m->path);
                        m->path = moved;
                    }
                }
            }
            g_free(old_path);
            array_remove(&s->commits, (int)i);
            continue;
        }
        if (commit->action == ACTION_MKDIR) {
            if (host_mkdir(s, commit->path)) {
                report_host_failure(report, "creating the directory", commit->path, errno);
                return -5;
            }
            uint32_t cluster = commit->param.mkdir.cluster;
            // Starts with a single cluster, whatever the length of the chain. commit_direntries
            // later reads the directory and has its runs rebuilt.
            mapping_t *mapping = insert_mapping(s, cluster, cluster + 1);
            if (mapping->first_mapping_index < 0) {
                g_free(mapping->path);
            }
            mapping->first_mapping_index = -1;
            mapping->mode = MODE_DIRECTORY;
            mapping->read_only = 0;
            mapping->path = commit->path;
            commit->path = nullptr;
            int j = (int)s->directory.next;
            int count = 0x10 * (int)s->sectors_per_cluster;
            // Reserves one cluster of empty entries at the end of the table, so that the new
            // directory has a first_dir_index before commit_direntries fills it.
            memset(insert_direntries(s, j, count), 0, (size_t)count * sizeof(direntry_t));
            mapping = find_mapping_for_cluster(s, (int)cluster);
            mapping->info.dir.first_dir_index = j;
            mapping->info.dir.parent_mapping_index = -1;
            // Cuts the last component and its slash: "/srv/share/a/b" gives "/srv/share/a". The
            // mapping with that path becomes the parent, and -1 stays if there is none.
            std::string parent(mapping->path, get_basename(mapping->path) - 1 - mapping->path);
            for (unsigned int k = 0; k < s->mapping.next; k++) {
                auto *m = static_cast<mapping_t *>(array_get(&s->mapping, k));
                if (m->first_mapping_index < 0 && m->path && parent == m->path) {
                    mapping->info.dir.parent_mapping_index = (int)k;
                    break;
                }
            }
            array_remove(&s->commits, (int)i);
            continue;
        }
        i++;
    }
    return 0;
}

// Carries out the writeouts and new files that are left in the list. The directory table must
// already show the guest's entries, since both kinds are looked up in it. Returns 0 or a negative
// code for the step that failed.
int coroutine_fn handle_commits(BDRVVVFATState *s, CommitReport *report)
{
    int fail = 0;
    unsigned int i;
    vvfat_close_current_file(s);
    for (i = 0; !fail && i < s->commits.next; i++) {
        auto *commit = static_cast<commit_t *>(array_get(&s->commits, i));
        if (commit->action == ACTION_WRITEOUT) {
            int dir_index = commit->param.writeout.dir_index;
            // Entry 0 is the volume label and cannot be a file.
            if (dir_index <= 0 || (unsigned)dir_index >= s->directory.next || commit->path) {
                fail = -3;
                break;
            }
            auto *entry = static_cast<direntry_t *>(array_get(&s->directory, dir_index));
            uint32_t begin = begin_of_direntry(entry);
            mapping_t *mapping = find_mapping_for_cluster(s, (int)begin);
            if (!is_file(entry) || !mapping || mapping->begin != begin) {
                fail = -3;
                break;
            }
            uint32_t offset = commit->param.writeout.modified_offset;
            if (offset < filesize_of_direntry(entry) &&
                commit_one_file(s, dir_index, offset, report)) {
                fail = -3;
            }
        } else if (commit->action == ACTION_NEW_FILE) {
            uint32_t begin = commit->param.new_file.first_cluster;
            int found = -1;
            // The first cluster identifies the file, because the check refuses two entries that
            // start at the same one.
            for (unsigned int k = 0; k < s->directory.next; k++) {
                auto *entry = static_cast<direntry_t *>(array_get(&s->directory, k));
                if (is_file(entry) && begin_of_direntry(entry) == begin) {
                    found = (int)k;
                    break;
                }
            }
            if (found < 0) {
                fail = -6;
                break;
            }
            mapping_t *mapping = find_mapping_for_cluster(s, (int)begin);
            // The cluster lies inside a run that begins earlier. That run is cut to end here, and
            // the new file gets a mapping of its own.
            if (mapping && mapping->begin < begin) {
                mapping->end = begin;
                mapping = nullptr;
            }
            if (!mapping || mapping->begin != begin) {
                mapping = insert_mapping(s, begin, begin + 1);
            }
            if (mapping->first_mapping_index < 0) {
                g_free(mapping->path);
            }
            mapping->path = commit->path;
            commit->path = nullptr;
            mapping->read_only = 0;
            mapping->mode = MODE_NORMAL;
            mapping->first_mapping_index = -1;
            mapping->info.file.offset = 0;
            // Offset 0 makes the whole file be written. commit_one_file takes the host path from
            // the mapping, so the new path had to be set before.
            if (commit_one_file(s, found, 0, report)) {
                fail = -7;
            }
        }
    }
    // A break leaves i at the failing commit, which stays in the list, whereas a failure noted
    // without a break has already advanced i past it. Paths handed over to mappings are null here.
    unsigned int handled = MIN(i, s->commits.next);
    for (unsigned int k = 0; k < handled; k++) {
        g_free(static_cast<commit_t *>(array_get(&s->commits, k))->path);
    }
    if (handled) {
        array_remove_slice(&s->commits, 0, (int)handled);
    }
    return fail;
}

// Removes the runs that point to FIRST, but not FIRST itself. An entry removed in front of it
// shifts it down by one, which the decrement follows. k stays in place after a removal, because
// the next mapping moves into that slot.
void remove_later_runs(BDRVVVFATState *s, int first)
{
    for (unsigned int k = 0; k < s->mapping.next;) {
        auto *m = static_cast<mapping_t *>(array_get(&s->mapping, k));
        if (m->first_mapping_index == first) {
            remove_mapping(s, (int)k);
            if ((int)k < first) {
                first--;
            }
            continue;
        }
        k++;
    }
}

// Drops the mappings that no guest entry claimed. A directory may not be empty until others are
// gone, so it is put off to another pass. For nested empty directories a and a/b, the first pass
// fails on a and removes a/b, and the second removes a. The loop ends when nothing was put off or
// a pass removed nothing.
int handle_deletes(BDRVVVFATState *s, CommitReport *report)
{
    int deferred = 1, deleted = 1;
    while (deferred && deleted) {
        deferred = 0;
        deleted = 0;
        // Starts at 1 to leave out the root's mapping.
        for (unsigned int i = 1; i < s->mapping.next; i++) {
            auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
            if (!(mapping->mode & MODE_DELETED) || mapping->first_mapping_index >= 0) {
                continue;
            }
            // commit_direntries has refreshed the table by now, so this slot shows what the guest
            // has there at present. A free slot means the entry was deleted.
            direntry_t *entry =
                mapping->dir_index < s->directory.next
                    ? static_cast<direntry_t *>(array_get(&s->directory, mapping->dir_index))
                    : nullptr;
            if (entry && !is_free(entry)) {
                // Still named but without clusters: the guest truncated
                // the file to 0.  Its host file stays, truncated.
                if (is_file(entry) && !(mapping->mode & MODE_DIRECTORY) &&
                    filesize_of_direntry(entry) == 0 && begin_of_direntry(entry) == 0 &&
                    entry_name(s, mapping->dir_index) == get_basename(mapping->path)) {
                    // Without O_CREAT, a host file that has gone is an error and is not created
                    // again.
                    int fd = vvfat_host_open(s, mapping->path, O_WRONLY | O_TRUNC, 0);
                    if (fd < 0) {
                        report_host_failure(report, "truncating", mapping->path, errno);
                        return -4;
                    }
                    close(fd);
                }
            } else if (mapping->mode & MODE_DIRECTORY) {
                if (host_rmdir(s, mapping->path)) {
                    // POSIX allows either error for a directory that is not empty.
                    if (errno == ENOTEMPTY || errno == EEXIST) {
                        deferred++;
                        continue;
                    }
                    report_host_failure(report, "removing the directory", mapping->path, errno);
                    return -5;
                }
                int first = mapping->info.dir.first_dir_index;
                int count = directory_extent(s, first);
                if (count > 0) {
                    remove_direntries(s, first, count);
                }
            }
            remove_later_runs(s, (int)i);
            remove_mapping(s, (int)i);
            // The next mapping has moved into this slot and must not be skipped.
            i--;
            deleted++;
        }
    }
    return 0;
}

// Applies what is_consistent found, which must have run just before. Directories and renames come
// first so that paths exist, then the FAT and the directory table, then file contents, and
// deletions last. An early return leaves the write target as it is, so the guest's data is not
// lost.
int coroutine_fn do_commit(BDRVVVFATState *s)
{
    CommitReport report;
    vvfat_close_current_file(s);
    if (!s->commits.next) {
        return 0;
    }
    int ret = handle_renames_and_mkdirs(s, &report);
    if (ret) {
        fprintf(stderr, "Error handling renames (%d)\n", ret);
        return ret;
    }
    // The guest's FAT becomes the driver's own one, in line with the entries and mappings rebuilt
    // next.
    memcpy(s->fat.pointer, s->fat2, (size_t)s->sectors_per_fat * 0x200);
    ret = commit_direntries(s, 0, -1);
    if (ret) {
        fprintf(stderr, "Fatal: error while committing (%d)\n", ret);
        return ret;
    }
    ret = handle_commits(s, &report);
    if (ret) {
        fprintf(stderr, "Error handling commits (%d)\n", ret);
        return ret;
    }
    ret = handle_deletes(s, &report);
    if (ret) {
        fprintf(stderr, "Error deleting\n");
        return ret;
    }
    Error *err = nullptr;
    // Reached once the host files hold the changes. Emptying the write target earlier would
    // discard the data that commit_one_file still has to read.
    if (bdrv_make_empty(s->zcow, &err) < 0) {
        error_report_err(err);
        return -EIO;
    }
    // With the write target empty, no cluster counts as written any more, so the USED_ALLOCATED
    // marks go with it.
    memset(s->used_clusters, 0, s->sector_count / s->sectors_per_cluster);
    return 0;
}

// A result of -1 is normal while the guest is halfway through an update, as it writes data, FAT
// and directory in separate requests. The changes wait in the write target for a later call.
int coroutine_fn try_commit(BDRVVVFATState *s)
{
    vvfat_close_current_file(s);
    if (!is_consistent(s)) {
        return -1;
    }
    return do_commit(s);
}

// The 32-byte entry J of the write's sector K, when a protected entry
// of MAPPING's directory changes.
bool changes_protected_entry(BDRVVVFATState *s, const mapping_t *mapping, int64_t sector,
                             const uint8_t *data)
{
    int64_t dir_start = cluster2sector(s, mapping->begin);
    for (int j = 0; j < 0x10; j++) {
        const auto *incoming = reinterpret_cast<const direntry_t *>(data + j * 32);
        // Bit 0 of the attributes marks an entry read-only. Entries without it, and long-name
        // fragments, are not compared.
        if (!is_short_name(incoming) || !(incoming->attributes & 1)) {
            continue;
        }
        // For a directory whose first entry is 256, entry 3 of its third sector is 256 + 16 * 2 +
        // 3 = 291. Identical bytes pass, so a guest may rewrite a whole sector to change a
        // neighbouring entry.
        int64_t index = mapping->info.dir.first_dir_index + 0x10 * (sector - dir_start) + j;
        if (index < 0 || (uint64_t)index >= s->directory.next ||
            memcmp(array_get(&s->directory, (unsigned)index), incoming, sizeof(direntry_t))) {
            return true;
        }
    }
    return false;
}

// Checks the whole request before storing any of it, so a refused write changes nothing. Accepted
// data goes to the write target, its clusters are marked and a commit is tried. Returns -1 for a
// refusal and the block layer's error if storing fails.
int coroutine_fn vvfat_write(BlockDriverState *bs, int64_t sector_num, const uint8_t *buf,
                             int nb_sectors)
{
    BDRVVVFATState *s = state_of(bs);
    vvfat_close_current_file(s);

    if (sector_num == s->offset_to_bootsector && nb_sectors == 1) {
        uint8_t *bootsector = s->first_sectors + s->offset_to_bootsector * 0x200;
        constexpr size_t reserved1 = offsetof(bootsector_t, u.fat16.reserved1);
        static_assert(reserved1 == 37);
        // Byte 37 is the one part of the boot sector the guest may change. It is kept in
        // first_sectors and does not reach the write target.
        if (!memcmp(bootsector, buf, reserved1) &&
            !memcmp(bootsector + reserved1 + 1, buf + reserved1 + 1, 0x200 - reserved1 - 1)) {
            bootsector[reserved1] = buf[reserved1];
            return 0;
        }
        fprintf(stderr, "Tried to write to protected bootsector\n");
        zuvo_log_mask(LOG_GUEST_ERROR, "vvfat: write to the boot sector refused\n");
        return -1;
    }
    if (sector_num < s->offset_to_fat) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vvfat: write to sector %" PRId64 " refused\n", sector_num);
        return -1;
    }

    int64_t first = (sector_num - s->offset_to_root_dir) / s->sectors_per_cluster;
    int64_t last = (sector_num + nb_sectors - 1 - s->offset_to_root_dir) / s->sectors_per_cluster;
    // Division rounds toward zero, so a sector shortly before the root directory would count as
    // cluster 0: (90 - 100) / 16 is 0. Sectors in the FAT are set to -1 instead, which the loop
    // skips.
    if (sector_num < s->offset_to_root_dir) {
        first = -1;
    }
    if (sector_num + nb_sectors - 1 < s->offset_to_root_dir) {
        last = -1;
    }
    for (int64_t i = first; i <= last; i++) {
        if (i < 0) {
            continue;
        }
        mapping_t *mapping = find_mapping_for_cluster(s, (int)i);
        if (!mapping) {
            continue;
        }
        if (mapping->read_only) {
            fprintf(stderr, "Tried to write to write-protected file %s\n",
                    mapping_path(s, mapping) ? mapping_path(s, mapping) : "");
            return -1;
        }
        if (mapping->mode & MODE_DIRECTORY) {
            // Limits the comparison to the sectors that both the request and this run of the
            // directory cover.
            int64_t begin = MAX(sector_num, (int64_t)cluster2sector(s, mapping->begin));
            int64_t end = MIN(sector_num + nb_sectors, (int64_t)cluster2sector(s, mapping->end));
            for (int64_t k = begin; k < end; k++) {
                if (changes_protected_entry(s, mapping, k, buf + (k - sector_num) * 0x200)) {
                    warn_report("tried to write to write-protected file");
                    return -1;
                }
            }
        }
        // Continues after this run, since one look at a mapping covers its clusters.
        i = mapping->end - 1;
    }

    int ret = bdrv_co_pwrite(s->zcow, sector_num * BDRV_SECTOR_SIZE,
                             (int64_t)nb_sectors * BDRV_SECTOR_SIZE, buf, (BdrvRequestFlags)0);
    if (ret < 0) {
        fprintf(stderr, "Error writing to zcow backend\n");
        return ret;
    }
    // The marks array has one byte per cluster up to this number, so the loop stops there even if
    // the request goes further.
    uint32_t table = s->sector_count / s->sectors_per_cluster;
    for (int64_t i = MAX(first, (int64_t)0); i <= last && i < (int64_t)table; i++) {
        s->used_clusters[i] |= USED_ALLOCATED;
    }
    // The guest's write landed in the write target whatever the commit does.
    try_commit(s);
    // The result of the commit is not passed on. To the guest the write has succeeded, and a
    // failed commit is tried again with the next write.
    return 0;
}

} // namespace

void vvfat_init_child_class(void)
{
    // Already set up by an earlier call, so calling this repeatedly has no further effect.
    if (child_vvfat_zcow.inherit_options == vvfat_zcow_options) {
        return;
    }
    child_vvfat_zcow = child_of_bds;
    child_vvfat_zcow.inherit_options = vvfat_zcow_options;
}

// Sets up the state that writing needs and opens the temporary image. On an error it returns with
// some of the fields set, and vvfat_free_write_state releases those.
int enable_write_target(BlockDriverState *bs, Error **errp)
{
    BDRVVVFATState *s = state_of(bs);
    vvfat_init_child_class();
    // Counts clusters over the whole disk, including the sectors before the root directory, so it
    // is no smaller than the range is_consistent goes through.
    int size = (int)(s->sector_count / s->sectors_per_cluster);
    s->used_clusters = static_cast<char *>(g_malloc0(size));
    array_init(&s->commits, sizeof(commit_t));

    s->zcow_filename = create_tmp_file(errp);
    if (!s->zcow_filename) {
        return -ENOENT;
    }
    BlockDriver *bdrv_zcow = bdrv_find_format("zcow");
    if (!bdrv_zcow) {
        error_setg(errp, "Failed to locate zcow driver");
        return -ENOENT;
    }
    ZuvoOpts *opts = zuvo_opts_create(bdrv_zcow->create_opts, nullptr, false, &error_abort);
    // The image has the same size as the volume, so a sector has the same offset in both.
    g_autofree char *bytes = g_strdup_printf("%" PRId64, bs->total_sectors * BDRV_SECTOR_SIZE);
    zuvo_opt_set(opts, "size", bytes, &error_abort);
    zuvo_opt_set(opts, "backing_file", "fat:", &error_abort);
    int ret = bdrv_create(bdrv_zcow, s->zcow_filename, opts, errp);
    zuvo_opts_del(opts);
    if (ret < 0) {
        return ret;
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "write-target.driver", "zcow");
    s->zcow = bdrv_open_child(s->zcow_filename, options, "write-target", bs, &child_vvfat_zcow,
                              BDRV_CHILD_DATA | BDRV_CHILD_METADATA, false, errp);
    zobject_unref(options);
    // The open image holds the guest's data; no name of it stays on disk.
    bdrv_remove_tmp_file(s->zcow_filename);
    g_free(s->zcow_filename);
    // Null tells vvfat_free_write_state that no temporary file is left to remove.
    s->zcow_filename = nullptr;
    if (!s->zcow) {
        return -EINVAL;
    }
    return 0;
}

// Copes with a setup that stopped halfway: a null filename is skipped, and a non-zero item_size
// shows that array_init has run. The write target itself is not closed here.
void vvfat_free_write_state(BDRVVVFATState *s)
{
    if (s->zcow_filename) {
        bdrv_remove_tmp_file(s->zcow_filename);
        g_free(s->zcow_filename);
        s->zcow_filename = nullptr;
    }
    if (s->commits.item_size) {
        clear_commits(s);
        array_free(&s->commits);
    }
    g_free(s->used_clusters);
    s->used_clusters = nullptr;
    g_free(s->fat2);
    s->fat2 = nullptr;
}

// Ignores what the parents ask for. The driver needs to read and write its write target itself,
// and it lets other users do no more than writes that leave the contents unchanged.
void vvfat_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole role, BlockReopenQueue *,
                      uint64_t, uint64_t, uint64_t *nperm, uint64_t *nshared)
{
    assert(role & BDRV_CHILD_DATA);
    *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    *nshared = BLK_PERM_WRITE_UNCHANGED;
}

// Gathers the request into one buffer, since vvfat_write works on contiguous sectors. Without a
// write target the volume is read-only and the result is -EACCES.
int coroutine_fn vvfat_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  ZUVOIOVector *qiov, BdrvRequestFlags)
{
    BDRVVVFATState *s = state_of(bs);
    assert(IS_ALIGNED(offset, BDRV_SECTOR_SIZE));
    assert(IS_ALIGNED(bytes, BDRV_SECTOR_SIZE));
    if (!s->zcow) {
        return -EACCES;
    }
    auto *buf = static_cast<uint8_t *>(g_try_malloc(bytes));
    // A request of 0 bytes may get a null buffer, which is not an allocation failure.
    if (bytes && !buf) {
        return -ENOMEM;
    }
    zuvo_iovec_to_buf(qiov, 0, buf, bytes);
    // Held across the commit as well, because a write changes the mappings, the directory table
    // and the commit list, which other requests use too.
    zuvo_co_mutex_lock(&s->lock);
    int ret = vvfat_write(bs, offset / BDRV_SECTOR_SIZE, buf, (int)(bytes / BDRV_SECTOR_SIZE));
    zuvo_co_mutex_unlock(&s->lock);
    g_free(buf);
    // A bare -1 means the write was refused and becomes -EPERM. Other negative values pass through
    // unchanged.
    return ret < 0 ? (ret == -1 ? -EPERM : ret) : 0;
}
