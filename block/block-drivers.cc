// The registry of block drivers, finding a driver by format or protocol
// name, content probing over a caller's buffer, the name rules for drive
// letters, device paths and "protocol:" prefixes, and the format listing.
// A walk of the registry meets the drivers in one fixed order, whatever
// order the start-up constructors registered them in: that order decides
// ties between probes and between tables sharing a format name.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "system/bzl.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "zobject/zdict.h"

#include <string_view>

// Keeps the block drivers in one global list that is sorted as drivers register, so later lookups
// are plain walks that need no sorting. bdrv_register ranks a table by its format and protocol
// names together and links it in front of the first higher rank; bdrv_init sets the block module
// initialisation going. Format lookup, protocol lookup, probing and listing then read that list,
// so registration has to come first. Protocol lookup tries device probes, then falls back on the
// "file" format or matches the prefix. The whitelist flag filters the listing here, while lookups
// and probes ignore it.
BdrvDrivers bdrv_drivers = ZLIST_HEAD_INITIALIZER(bdrv_drivers);

namespace
{

// Both names together form the key, because one format name can cover several tables: the three
// nbd rows differ in protocol name alone. A null protocol name is part of the key too.
struct DriverRank {
    const char *format_name;
    const char *protocol_name;
};

// The walk order: format name and protocol name of every table.
constexpr DriverRank driver_ranks[] = {
    {"blkreplay", nullptr},
    {"blkdebug", "blkdebug"},
    {"blklogwrites", nullptr},
    {"blkverify", "blkverify"},
    {"copy-before-write", nullptr},
    {"copy-on-read", nullptr},
    {"luks", nullptr},
    {"compress", nullptr},
    {"nbd", "nbd+unix"},
    {"nbd", "nbd+tcp"},
    {"nbd", "nbd"},
    {"null-aio", "null-aio"},
    {"null-co", "null-co"},
    {"preallocate", nullptr},
    {"zcow2", nullptr},
    {"quorum", nullptr},
    {"raw", nullptr},
    {"snapshot-access", nullptr},
    {"throttle", nullptr},
    {"zcow", nullptr},
    {"vdi", nullptr},
    {"vhdx", nullptr},
    {"vmdk", nullptr},
    {"vpc", nullptr},
    {"cloop", nullptr},
    {"bochs", nullptr},
    {"vvfat", "fat"},
    {"dmg", nullptr},
    {"zed", nullptr},
    {"parallels", nullptr},
    {"host_device", "host_device"},
    {"file", "file"},
    {"replication", nullptr},
};
// Adding or dropping a row fails to compile until this count is changed with it.
static_assert(std::size(driver_ranks) == 33);

// Null matches null and nothing else, and strcmp is reached with two real strings only.
bool same_name(const char *a, const char *b)
{
    return (!a && !b) || (a && b && !strcmp(a, b));
}

// The table's row; a table of no row walks after all of them.
size_t driver_rank(const BlockDriver *drv)
{
    // The row index is the rank. "raw" without a protocol name gives 16; "raw" with one matches no
    // row and gives 33, the table size.
    for (size_t i = 0; i < std::size(driver_ranks); i++) {
        if (same_name(driver_ranks[i].format_name, drv->format_name) &&
            same_name(driver_ranks[i].protocol_name, drv->protocol_name)) {
            return i;
        }
    }
    return std::size(driver_ranks);
}

// Both lists are empty: every format is allowed.
const char *const whitelist_rw[] = {nullptr};
// The null entry is the terminator name_in stops at, so a name has to go in front of it.
const char *const whitelist_ro[] = {nullptr};

// Nothing clears this again once bdrv_init_with_whitelist has set it.
int use_bdrv_whitelist;

bool name_in(const char *const *list, const char *name)
{
    for (; *list; list++) {
        if (!strcmp(*list, name)) {
            return true;
        }
    }
    return false;
}

bool ascii_letter(char c)
{
    // Range tests keep the answer independent of the locale, which isalpha would not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

void bdrv_register(BlockDriver *bdrv)
{
    // same_name would accept a null here, but bdrv_find_format hands the name straight to strcmp.
    assert(bdrv->format_name);
    size_t rank = driver_rank(bdrv);
    // In front of the first table that walks after this one.
    BlockDriver *drv, *last = nullptr;
    ZLIST_FOREACH(drv, &bdrv_drivers, list)
    {
        // The strict comparison puts a table behind those of equal rank, so unranked tables stay
        // in registration order at the end. With ranks 6 and 16 listed, a table of rank 10 stops
        // at 16 and goes in front of it.
        if (driver_rank(drv) > rank) {
            ZLIST_INSERT_BEFORE(drv, bdrv, list);
            return;
        }
        last = drv;
    }
    // The walk ended without a higher rank: last is the tail, or null if the list is empty.
    if (last) {
        ZLIST_INSERT_AFTER(last, bdrv, list);
    } else {
        ZLIST_INSERT_HEAD(&bdrv_drivers, bdrv, list);
    }
}

void bdrv_init(void)
{
    module_call_init(MODULE_INIT_BLOCK);
}

void bdrv_init_with_whitelist(void)
{
    // Set before the drivers initialise, so code run by bdrv_init already sees the flag.
    use_bdrv_whitelist = 1;
    bdrv_init();
}

bool bdrv_uses_whitelist(void)
{
    return use_bdrv_whitelist;
}

BlockDriver *bdrv_find_format(const char *format_name)
{
    assert(zuvo_in_main_thread());
    BlockDriver *drv;
    ZLIST_FOREACH(drv, &bdrv_drivers, list)
    {
        // The first match wins where tables share a name: "nbd" gives the nbd+unix table if that
        // one is registered.
        if (!strcmp(drv->format_name, format_name)) {
            return drv;
        }
    }
    return nullptr;
}

bool bdrv_format_is_whitelisted(const char *format_name, bool read_only)
{
    if (!whitelist_rw[0] && !whitelist_ro[0]) {
        return true;
    }
    // A name on the read-write list is good for both kinds of access; the read-only list counts
    // just for read-only use.
    if (name_in(whitelist_rw, format_name)) {
        return true;
    }
    return read_only && name_in(whitelist_ro, format_name);
}

bool bdrv_is_whitelisted(BlockDriver *drv, bool read_only)
{
    return bdrv_format_is_whitelisted(drv->format_name, read_only);
}

BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename)
{
    int score_max = 0;
    BlockDriver *drv = nullptr, *d;
    ZLIST_FOREACH(d, &bdrv_drivers, list)
    {
        if (d->bdrv_probe) {
            int score = d->bdrv_probe(buf, buf_size, filename);
            // Equal scores go to the table met first.
            if (score > score_max) {
                score_max = score;
                drv = d;
            }
        }
    }
    return drv;
}

// ---- Names ----

bool is_windows_drive(const char *filename)
{
    // The tests run left to right and stop at the terminator, so an empty or one-character name is
    // not read past its end. "c:" passes, "c:x" does not.
    if (ascii_letter(filename[0]) && filename[1] == ':' && filename[2] == '\0') {
        return true;
    }
    return strstart(filename, "\\\\.\\", nullptr) || strstart(filename, "//./", nullptr);
}

bool path_has_protocol(const char *path)
{
    // A single letter before a colon is a drive, not a protocol, so "c:x" is false.
    if (is_windows_drive(path) || (ascii_letter(path[0]) && path[1] == ':')) {
        return false;
    }
    // Stops at the first colon or slash, or at the terminator. "nbd:host" stops at the colon and
    // is true; "./a:b" stops at the slash and is false.
    size_t n = strcspn(path, ":/\\");
    return path[n] == ':';
}

void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, ZDict *options)
{
    const char *rest;
    if (!strstart(filename, prefix, &rest)) {
        return;
    }
    // With the prefix "file:", "file:a:b" leaves "a:b", which would read as protocol "a"; it is
    // stored as "./a:b".
    if (path_has_protocol(rest)) {
        // Names a relative file, not another protocol.
        g_autofree char *fat_filename = g_strconcat("./", rest, nullptr);
        zdict_put_str(options, "filename", fat_filename);
    } else {
        zdict_put_str(options, "filename", rest);
    }
}

BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp)
{
    assert(zuvo_in_main_thread());

    // Host devices first, prefix or not.
    int score_max = 0;
    BlockDriver *drv1 = nullptr, *d;
    ZLIST_FOREACH(d, &bdrv_drivers, list)
    {
        if (d->bdrv_probe_device) {
            int score = d->bdrv_probe_device(filename);
            if (score > score_max) {
                score_max = score;
                drv1 = d;
            }
        }
    }
    if (drv1) {
        return drv1;
    }

    // Without permission for prefixes, "nbd:x" is simply the name of a file.
    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        return bdrv_find_format("file");
    }

    char protocol[128];
    // path_has_protocol has just found a colon, so strchr can't return null.
    size_t len = strchr(filename, ':') - filename;
    // Leaves room for the terminator: a prefix of 200 characters is cut to 127.
    if (len > sizeof(protocol) - 1) {
        len = sizeof(protocol) - 1;
    }
    memcpy(protocol, filename, len);
    protocol[len] = '\0';

    ZLIST_FOREACH(d, &bdrv_drivers, list)
    {
        if (d->protocol_name && !strcmp(d->protocol_name, protocol)) {
            return d;
        }
    }
    error_setg(errp, "Unknown protocol '%s'", protocol);
    return nullptr;
}

// ---- Listing ----

static int qsort_strcmp(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, which are themselves string pointers, hence the
    // extra dereference.
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque, bool read_only)
{
    assert(zuvo_in_main_thread());
    const char **formats = nullptr;
    int count = 0;
    BlockDriver *drv;
    ZLIST_FOREACH(drv, &bdrv_drivers, list)
    {
        if (!drv->format_name || !drv->format_name[0]) {
            continue;
        }
        if (use_bdrv_whitelist && !bdrv_is_whitelisted(drv, read_only)) {
            continue;
        }
        // Tables sharing a format name give one entry: the three nbd tables list "nbd" once.
        bool found = false;
        for (int i = 0; i < count && !found; i++) {
            found = !strcmp(formats[i], drv->format_name);
        }
        if (!found) {
            formats = g_renew(const char *, formats, count + 1);
            // The array borrows the drivers' own strings, so freeing the array alone is enough at
            // the end.
            formats[count++] = drv->format_name;
        }
    }
    qsort(formats, count, sizeof(formats[0]), qsort_strcmp);
    for (int i = 0; i < count; i++) {
        it(opaque, formats[i]);
    }
    g_free(formats);
}

static void bdrv_help_format_print(void *, const char *name)
{
    if (!bdrv_format_is_whitelisted(name, false)) {
        printf("%s (read-only)\n", name);
        return;
    }
    printf("%s\n", name);
}

void bdrv_show_help(void)
{
    printf("Available blockdev drivers:\n");
    bool read_only = true;
    // Asking for read-only use lists the formats limited to it as well, and the callback then
    // marks those.
    bdrv_iterate_format(bdrv_help_format_print, &read_only, read_only);
}
