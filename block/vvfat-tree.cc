// The model behind a vvfat volume's directories: the growable arrays, 8.3
// and long names made from host names, the breadth-first scan of the host
// tree into directory entries and cluster mappings, and the maintenance
// of both tables.  Host names are outside data: every length is bounded
// before it sizes a copy, and the scan never follows a symbolic link.
#include "block/vvfat.h"
#include "util/error-report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// ---- Growable arrays ----

void array_init(array_t *array, unsigned int item_size)
{
    // An empty array owns no memory. The first append or insertion allocates it, since realloc of
    // a null pointer acts as an allocation.
    array->pointer = nullptr;
    array->size = 0;
    array->next = 0;
    array->item_size = item_size;
}

// Releases the element storage but nothing the elements point to, so path strings held by mappings
// must be released separately. item_size survives, so the array can be filled again without
// another array_init.
void array_free(array_t *array)
{
    g_free(array->pointer);
    array->pointer = nullptr;
    array->size = array->next = 0;
}

// The result points into storage that a later append or insertion may move. Callers that add to
// the same array have to fetch their element again, or keep its index instead of the pointer.
void *array_get(array_t *array, unsigned int index)
{
    assert(index < array->next);
    assert(array->pointer);
    return array->pointer + (size_t)index * array->item_size;
}

// ITEMS is the new total capacity, not an increment, and must exceed the present one, because the
// length passed to memset is the difference between new and old size.
static void array_grow_to(array_t *array, unsigned int items)
{
    unsigned int new_size = items * array->item_size;
    array->pointer = static_cast<char *>(g_realloc(array->pointer, new_size));
    // realloc leaves the added bytes undefined, so just the part beyond the old size is zeroed.
    memset(array->pointer + array->size, 0, new_size - array->size);
    array->size = new_size;
}

int array_ensure_allocated(array_t *array, int index)
{
    if ((unsigned)(index + 1) * array->item_size > array->size) {
        array_grow_to(array, index + 32);
        array->next = index + 1;
    }
    return 0;
}

// Appends one element. Fresh storage is zeroed, but a slot given up by array_remove_slice and used
// again still holds its old bytes, so callers clear or assign the element themselves.
void *array_get_next(array_t *array)
{
    unsigned int next = array->next;
    if ((next + 1) * array->item_size > array->size) {
        // Capacity grows in steps: an empty array gets room for 32 items, and the append that
        // finds all 32 in use extends it to 64.
        array_grow_to(array, next + 32);
    }
    // The count has to rise first, because array_get asserts that the index is below it.
    array->next = next + 1;
    return array_get(array, next);
}

// Opens a gap of COUNT elements before INDEX and returns its first element. INDEX may equal next,
// which appends. The gap is not cleared and can hold copies of old elements, so the caller must
// fill it.
void *array_insert(array_t *array, unsigned int index, unsigned int count)
{
    assert(index <= array->next);
    if ((array->next + count) * array->item_size > array->size) {
        unsigned int increment = count * array->item_size;
        array->pointer = static_cast<char *>(g_realloc(array->pointer, array->size + increment));
        array->size += increment;
    }
    memmove(array->pointer + (size_t)(index + count) * array->item_size,
            array->pointer + (size_t)index * array->item_size,
            (size_t)(array->next - index) * array->item_size);
    array->next += count;
    return array->pointer + (size_t)index * array->item_size;
}

// Closes the gap by moving the tail down. With five elements, removing two at index 1 moves
// elements 3 and 4 to slots 1 and 2 and leaves next at 3. Capacity is kept, and indices held
// elsewhere must be corrected by the caller.
int array_remove_slice(array_t *array, int index, int count)
{
    assert(index >= 0);
    assert(count > 0);
    assert((unsigned)(index + count) <= array->next);
    memmove(array->pointer + (size_t)index * array->item_size,
            array->pointer + (size_t)(index + count) * array->item_size,
            (size_t)(array->next - index - count) * array->item_size);
    array->next -= count;
    return 0;
}

int array_remove(array_t *array, int index)
{
    return array_remove_slice(array, index, 1);
}

// The inverse of array_get. The pointer must address the start of a live element in the current
// storage, so one taken before a reallocation does not qualify.
int array_index(array_t *array, void *pointer)
{
    size_t offset = static_cast<char *>(pointer) - array->pointer;
    assert((offset % array->item_size) == 0);
    assert(offset / array->item_size < array->next);
    return (int)(offset / array->item_size);
}

// ---- Names and times ----

unsigned char fat_chksum(const direntry_t *entry)
{
    // The running sum is rotated right by one bit within 8 bits before each name byte is added.
    // For a name starting with 'A' and a space, 0x41 rotates to 0xa0, and adding 0x20 gives 0xc0.
    unsigned char chksum = 0;
    for (int i = 0; i < 11; i++) {
        chksum = (unsigned char)((((chksum & 0xfe) >> 1) | ((chksum & 0x01) ? 0x80 : 0)) +
                                 entry->name[i]);
    }
    return chksum;
}

// Packs local time into the two 16-bit FAT fields. Seconds are stored in steps of two and years
// count from 1980: 13:45:30 becomes 15 | 45 << 5 | 13 << 11, which is 0x6daf.
void fat_datetime(time_t time, uint16_t *ptime, uint16_t *pdate)
{
    struct tm t = {};
    localtime_r(&time, &t);
    *ptime = (uint16_t)((t.tm_sec / 2) | (t.tm_min << 5) | (t.tm_hour << 11));
    *pdate = (uint16_t)(t.tm_mday | ((t.tm_mon + 1) << 5) | ((t.tm_year - 80) << 9));
}

int to_valid_short_char(gunichar c)
{
    c = g_unichar_toupper(c);
    // strchr also matches the terminating zero of its string, so a zero character passes this test
    // and is turned away by the check inside. A result of 0 tells the caller that the character
    // cannot be used.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || strchr("$%'-_@~`!(){}^#&", (int)c)) {
        return c != 0 ? (int)c : 0;
    }
    return 0;
}

namespace
{

// Long-name entries for FILENAME; -1 (and none) when it is not UTF-8.
int create_long_filename(BDRVVVFATState *s, const char *filename)
{
    glong length = 0;
    // LENGTH counts UTF-16 units, not characters, so a character outside the basic plane adds two.
    gunichar2 *longname = g_utf8_to_utf16(filename, -1, nullptr, &length, nullptr);
    if (!longname) {
        fprintf(stderr, "vvfat: invalid UTF-8 name: %s\n", filename);
        return -1;
    }
    // One entry carries 13 UTF-16 units, or 26 bytes. A name of 14 units is 28 bytes and needs two
    // entries, while an empty name gets none.
    int number_of_entries = (int)DIV_ROUND_UP(length * 2, 26);
    unsigned int first = s->directory.next;
    for (int k = 0; k < number_of_entries; k++) {
        direntry_t *entry = static_cast<direntry_t *>(array_get_next(&s->directory));
        memset(entry, 0, sizeof(*entry));
        entry->attributes = 0x0f;
        // FAT stores the pieces of a long name last part first. With two entries the first slot
        // gets 0x42, where 0x40 marks the final piece, and the second gets 0x01.
        entry->name[0] = (uint8_t)((number_of_entries - k) | (k == 0 ? 0x40 : 0));
    }
    unsigned int last = first + number_of_entries - 1;
    // Walks the name's bytes in order while the slots run backwards from LAST, so the slot next to
    // the short entry holds the first 13 units.
    for (int b = 0; b < 26 * number_of_entries; b++) {
        int o = b % 26;
        // The 26 name bytes of an entry lie in three runs, at offsets 1 to 10, 14 to 25 and 28 to
        // 31. Byte 10 therefore lands at offset 14, and byte 22 at offset 28.
        int offset = o < 10 ? 1 + o : o < 22 ? 14 + (o - 10) : 28 + (o - 22);
        auto *entry = static_cast<direntry_t *>(array_get(&s->directory, last - b / 26));
        uint8_t byte;
        // After the name comes one zero unit, then 0xff filling. With 14 units, bytes 28 and 29
        // are zero and 30 to 51 are 0xff. A name of exactly 13 units fills its entry and gets
        // neither.
        if (b >= 2 * length + 2) {
            byte = 0xff;
        } else if (b >= 2 * length) {
            byte = 0;
        } else {
            uint16_t unit = longname[b / 2];
            byte = (uint8_t)(b % 2 ? unit >> 8 : unit & 0xff);
        }
        reinterpret_cast<uint8_t *>(entry)[offset] = byte;
    }
    g_free(longname);
    return number_of_entries;
}

// The code points of NAME; its bytes when it is not UTF-8.
std::vector<gunichar> code_points(const char *name)
{
    std::vector<gunichar> cps;
    if (g_utf8_validate(name, -1, nullptr)) {
        for (const char *p = name; *p; p = g_utf8_next_char(p)) {
            cps.push_back(g_utf8_get_char(p));
        }
    } else {
        for (const char *p = name; *p; p++) {
            // The cast keeps bytes above 0x7f from being sign-extended into huge code points where
            // char is signed.
            cps.push_back((unsigned char)*p);
        }
    }
    return cps;
}

// Fills ENTRY's 11 name bytes from FILENAME; true when information was lost.
bool create_short_filename(direntry_t *entry, const char *filename)
{
    // Both name parts are padded with spaces. The base takes the first 8 bytes and the extension
    // the last 3, and the dot between them is implied.
    memset(entry->name, 0x20, sizeof(entry->name));
    std::vector<gunichar> cps = code_points(filename);
    bool lossy = false;
    int j = 0;
    ptrdiff_t last_dot = -1;
    for (size_t i = 0; i < cps.size(); i++) {
        if (cps[i] == '.') {
            // Leading dots are dropped, so ".bashrc" yields BASHRC and counts as lossy.
            if (j == 0) {
                lossy = true;
            } else {
                if (last_dot >= 0) {
                    lossy = true;
                }
                last_dot = (ptrdiff_t)i;
            }
            continue;
        }
        // The base ends at the first dot that follows a usable character, while last_dot moves on
        // to the final one. "archive.tar.gz" gives ARCHIVE with extension GZ; "tar" is lost, which
        // the second dot has already recorded.
        if (last_dot >= 0) {
            continue;
        }
        int v = to_valid_short_char(cps[i]);
        if (j < 8 && v) {
            entry->name[j++] = (uint8_t)v;
        } else {
            // Reached for an unusable character and for a ninth usable one. A mere change of case
            // is not counted as a loss.
            lossy = true;
        }
    }
    if (last_dot >= 0) {
        int k = 0;
        for (size_t i = last_dot + 1; i < cps.size(); i++) {
            int v = to_valid_short_char(cps[i]);
            if (k < 3 && v) {
                entry->name[8 + k++] = (uint8_t)v;
            } else {
                lossy = true;
            }
        }
    }
    if (entry->name[0] == 0xe5) {
        entry->name[0] = 0x05;
    }
    return lossy;
}

// Compares all 11 bytes of the entry at NEW_INDEX with the short entries from DIRECTORY_START up
// to it. While a directory is being scanned, a set of names replaces the linear search, which
// would otherwise be repeated for every file added.
bool short_name_taken(BDRVVVFATState *s, unsigned int directory_start, unsigned int new_index)
{
    const auto *entry = static_cast<direntry_t *>(array_get(&s->directory, new_index));
    if (std::unordered_set<std::string> *names = s->scan_short_names) {
        // The set is seeded on first use with what the directory already holds: the volume label
        // in the root, "." and ".." elsewhere. Later names are added by create_short_and_long_name
        // once they are settled.
        if (names->empty()) {
            for (unsigned int i = directory_start; i < new_index; i++) {
                const auto *other = static_cast<direntry_t *>(array_get(&s->directory, i));
                // Long-name entries keep pieces of text in these bytes, so they must not take part
                // in the comparison.
                if (!is_long_name(other)) {
                    names->emplace(reinterpret_cast<const char *>(other->name), 11);
                }
            }
        }
        return names->count(std::string(reinterpret_cast<const char *>(entry->name), 11)) != 0;
    }
    for (unsigned int i = directory_start; i < new_index; i++) {
        const auto *other = static_cast<direntry_t *>(array_get(&s->directory, i));
        if (!is_long_name(other) && !memcmp(other->name, entry->name, 11)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Appends the long-name entries and then the short entry, and returns the latter. The pointer
// holds until the directory table next grows. A null return means that every numbered tail was
// taken, and the entries appended by then stay in the table.
direntry_t *create_short_and_long_name(BDRVVVFATState *s, unsigned int directory_start,
                                       const char *filename, int is_dot)
{
    if (is_dot) {
        auto *entry = static_cast<direntry_t *>(array_get_next(&s->directory));
        memset(entry, 0, sizeof(*entry));
        memset(entry->name, 0x20, sizeof(entry->name));
        memcpy(entry->name, filename, std::min<size_t>(strlen(filename), 2));
        return entry;
    }
    unsigned int long_index = s->directory.next;
    // A name that is not UTF-8 gets no long entries and is reachable by its short name alone; the
    // checksum loop below then has nothing to visit.
    create_long_filename(s, filename);
    unsigned int entry_index = s->directory.next;
    auto *entry = static_cast<direntry_t *>(array_get_next(&s->directory));
    memset(entry, 0, sizeof(*entry));
    bool lossy = create_short_filename(entry, filename);

    // J is the length of the base before any tail is written. It is measured once, so that longer
    // tails replace earlier ones instead of being appended to them.
    int j = 0;
    while (j < 8 && entry->name[j] != ' ') {
        j++;
    }
    // A lossless name is first tried as it is, a lossy one starts at "~1". "archive.tar.gz"
    // becomes ARCHIV~1, and at ten the tail moves one place left to give ARCHI~10. The largest
    // tail takes 7 of the 8 base bytes.
    for (int t = lossy ? 1 : 0; t <= 999998; t++) {
        if (t > 0) {
            char tail[9];
            int len = snprintf(tail, sizeof(tail), "~%d", t);
            memcpy(entry->name + std::min(j, 8 - len), tail, len);
        }
        if (!short_name_taken(s, directory_start, entry_index)) {
            // A tail on a lossless name means its plain form was taken, as when "Readme" follows
            // "README" and becomes README~1.
            if (t > 0 && !lossy) {
                warn_report("vvfat: '%s' differs from another name of its directory only in "
                            "case; it gets the short name '%.11s'",
                            filename, reinterpret_cast<char *>(entry->name));
            }
            if (s->scan_short_names) {
                s->scan_short_names->emplace(reinterpret_cast<const char *>(entry->name), 11);
            }
            // The checksum ties the long entries to their short one, so it can be computed only
            // after the tail is final.
            unsigned char chksum = fat_chksum(entry);
            for (unsigned int i = long_index; i < entry_index; i++) {
                static_cast<direntry_t *>(array_get(&s->directory, i))->reserved[1] = chksum;
            }
            return entry;
        }
    }
    return nullptr;
}

// ---- Mapping table ----

int find_mapping_for_cluster_aux(BDRVVVFATState *s, int cluster_num, int index1, int index2)
{
    // Binary search over mappings sorted by begin and not overlapping. It returns the mapping that
    // holds the cluster, or else the position where one starting there belongs, which may be
    // INDEX2 itself. With [0,2), [2,5), [5,6), cluster 3 gives 1 and cluster 6 gives 3. The range
    // must not be empty, since the first probe reads an element.
    while (true) {
        int index3 = (index1 + index2) / 2;
        auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, index3));
        if (mapping->begin >= (uint32_t)cluster_num) {
            if (index2 == index3) {
                return index1;
            }
            index2 = index3;
        } else {
            if (index1 == index3) {
                return mapping->end <= (uint32_t)cluster_num ? index2 : index1;
            }
            index1 = index3;
        }
    }
}

mapping_t *find_mapping_for_cluster(BDRVVVFATState *s, int cluster_num)
{
    if (s->mapping.next == 0 || cluster_num < 0) {
        return nullptr;
    }
    int index = find_mapping_for_cluster_aux(s, cluster_num, 0, (int)s->mapping.next);
    if ((unsigned)index >= s->mapping.next) {
        return nullptr;
    }
    auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, index));
    // The search also returns a neighbour when the cluster lies in a gap, so the range is checked
    // again here.
    if (mapping->begin > (uint32_t)cluster_num || mapping->end <= (uint32_t)cluster_num) {
        return nullptr;
    }
    return mapping;
}

// Several mappings can share one path. Those with a first_mapping_index of 0 or more find it in
// the mapping that index names. The string still belongs to the table and must not be freed by the
// caller.
const char *mapping_path(BDRVVVFATState *s, const mapping_t *m)
{
    if (m->first_mapping_index >= 0 && (unsigned)m->first_mapping_index < s->mapping.next) {
        return static_cast<mapping_t *>(array_get(&s->mapping, m->first_mapping_index))->path;
    }
    return m->path;
}

// Mappings refer to each other by index, so these references must follow every shift of the table.
// The value -1, meaning no reference, stays untouched because offsets are never negative.
void adjust_mapping_indices(BDRVVVFATState *s, int offset, int adjust)
{
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if (mapping->first_mapping_index >= offset) {
            mapping->first_mapping_index += adjust;
        }
        if ((mapping->mode & MODE_DIRECTORY) && mapping->info.dir.parent_mapping_index >= offset) {
            mapping->info.dir.parent_mapping_index += adjust;
        }
    }
}

// Makes a mapping start exactly at BEGIN, reusing one that already does, with its other fields
// kept. The table must not be empty. Inserting 7 to 8 where [5,9) exists cuts the latter to [5,7)
// and places the new mapping behind it.
mapping_t *insert_mapping(BDRVVVFATState *s, uint32_t begin, uint32_t end)
{
    int index = find_mapping_for_cluster_aux(s, (int)begin, 0, (int)s->mapping.next);
    mapping_t *first_mapping = static_cast<mapping_t *>(static_cast<void *>(s->mapping.pointer));
    mapping_t *mapping = nullptr;
    if ((unsigned)index < s->mapping.next) {
        mapping = static_cast<mapping_t *>(array_get(&s->mapping, index));
        if (mapping->begin < begin) {
            mapping->end = begin;
            index++;
            mapping = (unsigned)index < s->mapping.next
                          ? static_cast<mapping_t *>(array_get(&s->mapping, index))
                          : nullptr;
        }
    }
    if ((unsigned)index >= s->mapping.next || mapping->begin > begin) {
        mapping = static_cast<mapping_t *>(array_insert(&s->mapping, index, 1));
        *mapping = mapping_t{};
        adjust_mapping_indices(s, index, +1);
    }
    mapping->begin = begin;
    mapping->end = end;

    auto *moved = static_cast<mapping_t *>(static_cast<void *>(s->mapping.pointer));
    if (s->current_mapping && first_mapping != moved) {
        s->current_mapping = moved + (s->current_mapping - first_mapping);
    }
    return mapping;
}

int remove_mapping(BDRVVVFATState *s, int mapping_index)
{
    auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, mapping_index));
    mapping_t *first_mapping = static_cast<mapping_t *>(static_cast<void *>(s->mapping.pointer));
    // A negative index means this mapping owns its path. One that refers to another mapping leaves
    // the string to that one.
    if (mapping->first_mapping_index < 0) {
        g_free(mapping->path);
    }
    // This has to come before the removal, after which the same slot holds the following mapping.
    if (s->current_mapping == mapping) {
        vvfat_close_current_file(s);
    }
    array_remove(&s->mapping, mapping_index);
    adjust_mapping_indices(s, mapping_index, -1);
    if (s->current_mapping && first_mapping != (mapping_t *)(void *)s->mapping.pointer) {
        s->current_mapping =
            (mapping_t *)(void *)s->mapping.pointer + (s->current_mapping - first_mapping);
    }
    return 0;
}

// Mappings point into the directory table twice: dir_index names the entry that describes them,
// and first_dir_index names where a directory's own entries begin. Both have to move with the
// table.
void adjust_dirindices(BDRVVVFATState *s, int offset, int adjust)
{
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if ((int)mapping->dir_index >= offset) {
            mapping->dir_index += adjust;
        }
        if ((mapping->mode & MODE_DIRECTORY) && mapping->info.dir.first_dir_index >= offset) {
            mapping->info.dir.first_dir_index += adjust;
        }
    }
}

// Directory entries should be inserted through here rather than by array_insert alone, which would
// leave the indices in the mappings stale. The new entries are not cleared.
direntry_t *insert_direntries(BDRVVVFATState *s, int dir_index, int count)
{
    auto *result = static_cast<direntry_t *>(array_insert(&s->directory, dir_index, count));
    adjust_dirindices(s, dir_index, count);
    return result;
}

int remove_direntries(BDRVVVFATState *s, int dir_index, int count)
{
    int ret = array_remove_slice(&s->directory, dir_index, count);
    if (ret) {
        return ret;
    }
    adjust_dirindices(s, dir_index, -count);
    return 0;
}

// ---- The tree scan ----

namespace
{

// Fills everything but the name and the low half of the start cluster, which set_begin_of_direntry
// supplies later. FAT keeps a date but no time for the last access, and a directory's size is
// recorded as 0.
void fill_direntry(direntry_t *direntry, const struct stat &st)
{
    direntry->attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    direntry->reserved[0] = direntry->reserved[1] = 0;
    uint16_t time, date;
    fat_datetime(st.st_ctime, &time, &date);
    direntry->ctime = time;
    direntry->cdate = date;
    fat_datetime(st.st_atime, &time, &date);
    direntry->adate = date;
    fat_datetime(st.st_mtime, &time, &date);
    direntry->mtime = time;
    direntry->mdate = date;
    direntry->begin_hi = 0;
    direntry->size = S_ISDIR(st.st_mode) ? 0 : (uint32_t)st.st_size;
}

// One host directory into the directory table: 0, -1 when it cannot be
// listed, -2 for an entry that does not fit.
int read_directory(BDRVVVFATState *s, int mapping_index)
{
    auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, mapping_index));
    // The string is a separate allocation, so this pointer stays good when the mapping table
    // moves. The mapping pointer does not, and is fetched again after the loop.
    const char *dirname = mapping->path;
    uint32_t first_cluster = mapping->begin;
    int parent_index = mapping->info.dir.parent_mapping_index;
    uint32_t first_cluster_of_parent =
        parent_index >= 0 ? static_cast<mapping_t *>(array_get(&s->mapping, parent_index))->begin
                          : 0;

    int fd = vvfat_host_open(s, dirname, O_RDONLY | O_DIRECTORY, 0);
    // On success the stream takes over the descriptor and closedir closes both. On failure the
    // descriptor is still ours to close.
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) {
            close(fd);
        }
        mapping->end = mapping->begin;
        return -1;
    }
    // Byte order, so that a volume's layout is the same on every open.
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());

    // A start cluster of 0 identifies the root. Its range begins at entry 0 so that it includes
    // the volume label, while other directories begin where the table now ends.
    int i = first_cluster == 0 ? 0 : (int)s->directory.next;
    mapping->info.dir.first_dir_index = i;
    // The two dot entries are created ahead of the loop because byte order could put a name such
    // as "!a" before them. Their contents are filled in when the loop reaches those names.
    if (first_cluster != 0) {
        create_short_and_long_name(s, i, ".", 1);
        create_short_and_long_name(s, i, "..", 1);
    }

    int ret = 0;
    std::unordered_set<std::string> short_names;
    s->scan_short_names = &short_names;
    for (const std::string &name : names) {
        if (first_cluster == 0 && s->directory.next >= (unsigned)s->root_entries - 1) {
            fprintf(stderr, "Too many entries in root directory\n");
            ret = -2;
            break;
        }
        bool is_dot = name == ".";
        bool is_dotdot = name == "..";
        if (first_cluster == 0 && (is_dot || is_dotdot)) {
            continue;
        }
        struct stat st;
        // An entry that vanished after it was listed, or cannot be examined, is left out without
        // failing the scan.
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
            continue;
        }
        // Links are never followed; devices and pipes have no contents
        // to show and could block a read.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            continue;
        }
        direntry_t *direntry;
        if (is_dot || is_dotdot) {
            direntry = static_cast<direntry_t *>(array_get(&s->directory, i + (is_dotdot ? 1 : 0)));
        } else {
            direntry = create_short_and_long_name(s, i, name.c_str(), 0);
            if (!direntry) {
                fprintf(stderr, "vvfat: no short name left for %s/%s\n", dirname, name.c_str());
                ret = -2;
                break;
            }
        }
        fill_direntry(direntry, st);
        // In FAT a ".." entry pointing to cluster 0 means the root, which matches the root's begin
        // here. Ordinary entries get 0 until init_directories_tree assigns their clusters.
        uint32_t begin = is_dotdot ? first_cluster_of_parent : is_dot ? first_cluster : 0;
        set_begin_of_direntry(direntry, begin);
        if (st.st_size > 0x7fffffff) {
            g_autofree char *buffer = g_strdup_printf("%s/%s", dirname, name.c_str());
            fprintf(stderr, "File %s is larger than 2GB\n", buffer);
            ret = -2;
            break;
        }
        // Empty files own no clusters and keep start 0. Giving the dot entries a mapping would
        // make the scan queue the same directories again without end.
        if (is_dot || is_dotdot || (S_ISREG(st.st_mode) && st.st_size == 0)) {
            continue;
        }
        // The short entry is the last one appended, after any long-name entries, so it is the one
        // the mapping refers to.
        unsigned int dir_index = s->directory.next - 1;
        auto *child = static_cast<mapping_t *>(array_get_next(&s->mapping));
        *child = mapping_t{};
        child->begin = 0;
        // Until init_directories_tree reaches this mapping, end holds the size in bytes rather
        // than a cluster number.
        child->end = (uint32_t)st.st_size;
        child->dir_index = dir_index;
        child->first_mapping_index = -1;
        if (S_ISDIR(st.st_mode)) {
            child->mode = MODE_DIRECTORY;
            child->info.dir.parent_mapping_index = mapping_index;
        } else {
            child->mode = MODE_UNDEFINED;
            child->info.file.offset = 0;
        }
        child->path = g_strdup_printf("%s/%s", dirname, name.c_str());
        child->read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) ? 0 : 1;
    }
    closedir(dir);
    // The set is local to this call, so the pointer must be cleared on both the normal and the
    // failing way out.
    s->scan_short_names = nullptr;
    if (ret) {
        return ret;
    }

    // A 512-byte sector holds 16 entries of 32 bytes. Filling up to a whole cluster with zeroed
    // entries, which FAT reads as unused, makes the next directory start on a cluster boundary.
    unsigned int per_cluster = 0x10 * s->sectors_per_cluster;
    while (s->directory.next % per_cluster) {
        memset(array_get_next(&s->directory), 0, sizeof(direntry_t));
    }
    // FAT12 and FAT16 have a root directory of fixed size, so it is padded to its full number of
    // entries. A FAT32 root is an ordinary run of clusters.
    if (first_cluster == 0 && s->fat_type != 32) {
        while (s->directory.next < s->root_entries) {
            memset(array_get_next(&s->directory), 0, sizeof(direntry_t));
        }
    }

    mapping = static_cast<mapping_t *>(array_get(&s->mapping, mapping_index));
    // Turns the entries added into clusters: with clusters of 8192 bytes, 512 entries take 16384
    // bytes, so a directory beginning at cluster 7 ends at 9, one past its last.
    mapping->end = first_cluster + (s->directory.next - mapping->info.dir.first_dir_index) *
                                       sizeof(direntry_t) / s->cluster_size;
    set_begin_of_direntry(static_cast<direntry_t *>(array_get(&s->directory, mapping->dir_index)),
                          first_cluster);
    return 0;
}

} // namespace

int init_directories_tree(BDRVVVFATState *s, const char *dirname, Error **errp)
{
    // The volume label must be the first entry, since the root's range and its dir_index both
    // start at 0.
    auto *label = static_cast<direntry_t *>(array_get_next(&s->directory));
    memset(label, 0, sizeof(*label));
    memcpy(label->name, s->volume_label, sizeof(label->name));
    label->attributes = 0x28;

    auto *root = static_cast<mapping_t *>(array_get_next(&s->mapping));
    *root = mapping_t{};
    root->begin = 0;
    root->dir_index = 0;
    root->first_mapping_index = -1;
    root->info.dir.parent_mapping_index = -1;
    root->path = g_strdup(dirname);
    size_t len = strlen(root->path);
    // A trailing slash would be doubled when child paths are built. The length test keeps "/"
    // itself from becoming empty.
    if (len > 1 && root->path[len - 1] == '/') {
        root->path[len - 1] = '\0';
    }
    root->mode = MODE_DIRECTORY;
    root->read_only = 0;
    // This shares the root mapping's string and is not a copy, so it is valid only as long as that
    // string is.
    s->path = root->path;

    uint32_t cluster = 0;
    // The mapping table doubles as the queue: read_directory appends children while this loop
    // runs, and the bound is read again each round. A parent thus has its cluster before its
    // children need it for "..". Until the loop ends, queued mappings still have begin 0, so the
    // table is not yet fit for the cluster search.
    for (unsigned int i = 0; i < s->mapping.next; i++) {
        auto *mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
        if (mapping->mode & MODE_DIRECTORY) {
            mapping->begin = cluster;
            if (read_directory(s, (int)i)) {
                mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
                error_setg(errp, "Could not read directory %s", mapping->path);
                return -1;
            }
            // read_directory may have moved the table, so the earlier pointer cannot be used any
            // more.
            mapping = static_cast<mapping_t *>(array_get(&s->mapping, i));
        } else {
            assert(mapping->mode == MODE_UNDEFINED);
            mapping->mode = MODE_NORMAL;
            mapping->begin = cluster;
            uint32_t size = mapping->end;
            // Rounds up to whole clusters. With 8192-byte clusters, a size of 8192 takes one and
            // 8193 takes two. Empty files were never queued, so size - 1 cannot wrap.
            mapping->end = cluster + 1 + (size - 1) / s->cluster_size;
            set_begin_of_direntry(
                static_cast<direntry_t *>(array_get(&s->directory, mapping->dir_index)),
                mapping->begin);
        }
        cluster = mapping->end;
        // Tested before the chain is written, so that no FAT entry is set for a mapping that
        // exceeds the volume. On failure, what has been added to the tables stays there.
        if (cluster > s->cluster_count) {
            error_setg(errp, "Directory does not fit in FAT%d (capacity %.2f MB)", s->fat_type,
                       (double)s->sector_count / 2000.0);
            return -1;
        }
        // Links the mapping's clusters in order: for [3,6), 3 points to 4, 4 to 5, and 5 gets the
        // end mark. The root, at index 0, gets no chain here.
        if (i > 0) {
            for (uint32_t j = mapping->begin; j + 1 < mapping->end; j++) {
                fat_set(s, j, j + 1);
            }
            fat_set(s, mapping->end - 1, s->max_fat_value);
        }
    }
    s->last_cluster_of_root_directory = static_cast<mapping_t *>(array_get(&s->mapping, 0))->end;
    return 0;
}
