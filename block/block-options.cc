// Node options and open flags: the options every node takes, their
// translation to and from open flags, the parsers of the cache, discard,
// aio and detect-zeroes modes, and what a child inherits from its parent
// by the role it plays.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/zdict.h"
#include "system/bzl.h"
#include "util/atomic.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zobject/zdict.h"

// Translates node settings between option dictionaries, parsed option lists and the bit mask of
// open flags. Going from options to flags uses up the options it reads, while going from flags to
// options fills only the keys that are missing. The mode parsers turn a user's word into flag bits
// and return -1 for a word they do not know. The inheritance functions derive a child's mask and
// default options from its parent, leaving what the child already set. Once a node is open, the
// queries answer from its open_flags, where bdrv_apply_auto_read_only may still clear the
// read-write bit.
ZuvoOptsList bdrv_runtime_opts = {
    .name = "bdrv_common",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(bdrv_runtime_opts.head),
    .desc =
        {
            {.name = "node-name",
             .type = ZUVO_OPT_STRING,
             .help = "Node name of the block device node"},
            {.name = "driver", .type = ZUVO_OPT_STRING, .help = "Block driver to use for the node"},
            {.name = BDRV_OPT_CACHE_DIRECT,
             .type = ZUVO_OPT_BOOL,
             .help = "Bypass software writeback cache on the host"},
            {.name = BDRV_OPT_CACHE_NO_FLUSH,
             .type = ZUVO_OPT_BOOL,
             .help = "Ignore flush requests"},
            {.name = BDRV_OPT_ACTIVE, .type = ZUVO_OPT_BOOL, .help = "Node is activated"},
            {.name = BDRV_OPT_READ_ONLY,
             .type = ZUVO_OPT_BOOL,
             .help = "Node is opened in read-only mode"},
            {.name = BDRV_OPT_AUTO_READ_ONLY,
             .type = ZUVO_OPT_BOOL,
             .help = "Node can become read-only if opening read-write fails"},
            {.name = "detect-zeroes",
             .type = ZUVO_OPT_STRING,
             .help = "try to optimize zero writes (off, on, unmap)"},
            {.name = BDRV_OPT_DISCARD,
             .type = ZUVO_OPT_STRING,
             .help = "discard operation (ignore/off, unmap/on)"},
            {.name = BDRV_OPT_FORCE_SHARE,
             .type = ZUVO_OPT_BOOL,
             .help = "always accept other writers (default: off)"},
            {},
        },
};

// ---- Flags and options ----

void update_flags_from_options(int *flags, ZuvoOpts *opts)
{
    assert(zuvo_in_main_thread());
    *flags &= ~(BDRV_OPEN_CACHE_MASK | BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY);
    // Ties the set of bits cleared above to a fixed value: if a change to one of these masks
    // alters their union, the build stops here.
    static_assert((BDRV_OPEN_CACHE_MASK | BDRV_OPEN_READ_WRITE | BDRV_OPEN_AUTO_READ_ONLY) ==
                  0x20222);

    // The _del getters also remove the option from opts, so a later reader of the same list no
    // longer finds it.
    if (zuvo_opt_get_bool_del(opts, BDRV_OPT_CACHE_NO_FLUSH, false)) {
        *flags |= BDRV_OPEN_NO_FLUSH;
    }
    if (zuvo_opt_get_bool_del(opts, BDRV_OPT_CACHE_DIRECT, false)) {
        *flags |= BDRV_OPEN_NO_CACHE;
    }
    // The option is negative and the flag positive, hence the inversion: a missing read-only
    // option counts as false and makes the node read-write.
    if (!zuvo_opt_get_bool_del(opts, BDRV_OPT_READ_ONLY, false)) {
        *flags |= BDRV_OPEN_READ_WRITE;
    }
    if (zuvo_opt_get_bool_del(opts, BDRV_OPT_AUTO_READ_ONLY, false)) {
        *flags |= BDRV_OPEN_AUTO_READ_ONLY;
    }
    // Only activation makes an inactive node active again.
    if (!zuvo_opt_get_bool_del(opts, BDRV_OPT_ACTIVE, true)) {
        *flags |= BDRV_OPEN_INACTIVE;
    }
}

void update_options_from_flags(ZDict *options, int flags)
{
    assert(zuvo_in_main_thread());
    // A key that is already present wins over the flag. With read-only set to true in options and
    // BDRV_OPEN_READ_WRITE in flags, the dictionary keeps true.
    if (!zdict_haskey(options, BDRV_OPT_CACHE_DIRECT)) {
        zdict_put_bool(options, BDRV_OPT_CACHE_DIRECT, flags & BDRV_OPEN_NO_CACHE);
    }
    if (!zdict_haskey(options, BDRV_OPT_CACHE_NO_FLUSH)) {
        zdict_put_bool(options, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_OPEN_NO_FLUSH);
    }
    if (!zdict_haskey(options, BDRV_OPT_READ_ONLY)) {
        zdict_put_bool(options, BDRV_OPT_READ_ONLY, !(flags & BDRV_OPEN_READ_WRITE));
    }
    if (!zdict_haskey(options, BDRV_OPT_AUTO_READ_ONLY)) {
        zdict_put_bool(options, BDRV_OPT_AUTO_READ_ONLY, flags & BDRV_OPEN_AUTO_READ_ONLY);
    }
}

namespace
{

// One accepted mode: its spellings, the cache bits to set, and the writethrough choice, which has
// no open flag and so leaves the parser through a separate output. The second name is null when
// the mode has one spelling.
struct CacheMode {
    const char *names[2];
    int flags;
    bool writethrough;
};

constexpr CacheMode cache_modes[] = {
    {{"off", "none"}, BDRV_OPEN_NO_CACHE, false},
    {{"directsync", nullptr}, BDRV_OPEN_NO_CACHE, true},
    {{"writeback", nullptr}, 0, false},
    {{"unsafe", nullptr}, BDRV_OPEN_NO_FLUSH, false},
    {{"writethrough", nullptr}, 0, true},
};

// Only b may be null; mode and a go straight to strcmp.
bool is_one_of(const char *mode, const char *a, const char *b)
{
    return !strcmp(mode, a) || (b && !strcmp(mode, b));
}

} // namespace

// The cache bits are cleared before the lookup, so an unknown mode returns -1 with those bits
// already gone from flags and writethrough untouched. As an example, "none" matches the first row,
// sets BDRV_OPEN_NO_CACHE and stores false in writethrough.
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough)
{
    *flags &= ~BDRV_OPEN_CACHE_MASK;
    for (const CacheMode &m : cache_modes) {
        if (is_one_of(mode, m.names[0], m.names[1])) {
            *flags |= m.flags;
            *writethrough = m.writethrough;
            return 0;
        }
    }
    return -1;
}

// Replaces the earlier setting instead of adding to it: "off" and "ignore" succeed simply because
// the unmap bit is already cleared. An unknown word leaves it cleared too, but returns -1.
int bdrv_parse_discard_flags(const char *mode, int *flags)
{
    *flags &= ~BDRV_OPEN_UNMAP;
    if (is_one_of(mode, "off", "ignore")) {
        return 0;
    }
    if (is_one_of(mode, "on", "unmap")) {
        *flags |= BDRV_OPEN_UNMAP;
        return 0;
    }
    return -1;
}

int bdrv_parse_aio(const char *mode, int *flags)
{
    if (!strcmp(mode, "threads")) {
        return 0;
    }
    if (!strcmp(mode, "native")) {
        *flags |= BDRV_OPEN_NATIVE_AIO;
        return 0;
    }
    return -1;
}

// The discard mode has to be settled in open_flags before this call, since unmap is checked
// against it. Failure shows only in errp: the return value is a mode in any case, even when unmap
// has just been refused.
BlockdevDetectZeroesOptions bdrv_parse_detect_zeroes(ZuvoOpts *opts, int open_flags, Error **errp)
{
    Error *local_err = nullptr;
    g_autofree char *value = zuvo_opt_get_del(opts, "detect-zeroes");
    BlockdevDetectZeroesOptions detect_zeroes = (BlockdevDetectZeroesOptions)zapi_enum_parse(
        &BlockdevDetectZeroesOptions_lookup, value, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return detect_zeroes;
    }
    if (detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP && !(open_flags & BDRV_OPEN_UNMAP)) {
        error_setg(errp, "setting detect-zeroes to unmap is not allowed "
                         "without setting discard operation to unmap");
    }
    return detect_zeroes;
}

// ---- Inheritance by role ----

void bdrv_inherited_options(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            ZDict *child_options, int parent_flags, ZDict *parent_options)
{
    int flags = parent_flags;

    // A child carrying only data of a non-format parent is probed; a
    // format's storage and any metadata are read as they are; the backing
    // file of a format keeps what the parent has.
    if (!parent_is_format && (role & BDRV_CHILD_DATA) &&
        !(role & (BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
        flags &= ~BDRV_OPEN_PROTOCOL;
    } else if ((parent_is_format && !(role & BDRV_CHILD_COW)) || (role & BDRV_CHILD_METADATA)) {
        // A role that matches neither branch keeps the parent's bit, for example a purely filtered
        // child of a non-format parent. DATA together with METADATA under such a parent skips the
        // first branch and sets the bit here.
        flags |= BDRV_OPEN_PROTOCOL;
    }

    // These defaults come from the parent's dictionary and not from parent_flags, so the parent's
    // options must be filled in before the call.
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_FORCE_SHARE);

    // Both keys get fixed defaults here, so a writable overlay does not make its backing file
    // writable by inheritance.
    if (role & BDRV_CHILD_COW) {
        // A backing file is read-only unless asked otherwise.
        zdict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "on");
        zdict_set_default_str(child_options, BDRV_OPT_AUTO_READ_ONLY, "off");
    } else {
        zdict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
        zdict_copy_default(child_options, parent_options, BDRV_OPT_AUTO_READ_ONLY);
    }

    // Unlike the cache options, discard is not taken from the parent: the child defaults to unmap
    // whatever mode the parent has.
    zdict_set_default_str(child_options, BDRV_OPT_DISCARD, "unmap");

    // These bits came along with the copy of parent_flags but concern the parent's own opening, so
    // they must not travel down the chain.
    flags &= ~(BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING | BDRV_OPEN_COPY_ON_READ);
    if (role & BDRV_CHILD_METADATA) {
        flags &= ~BDRV_OPEN_NO_IO;
    }
    // That an overlay is temporary says nothing about its backing file, so the mark stops here.
    if (role & BDRV_CHILD_COW) {
        flags &= ~BDRV_OPEN_TEMPORARY;
    }
    *child_flags = flags;
}

// Derives the settings of a temporary overlay. Dropping BDRV_OPEN_SNAPSHOT keeps the overlay from
// asking for a further snapshot of its own. Flushes are ignored by default, as the contents of a
// temporary node need not survive a crash.
void bdrv_temp_snapshot_options(int *child_flags, ZDict *child_options, int parent_flags,
                                ZDict *parent_options)
{
    *child_flags =
        (parent_flags & ~BDRV_OPEN_SNAPSHOT & ~BDRV_OPEN_NATIVE_AIO) | BDRV_OPEN_TEMPORARY;

    zdict_set_default_str(child_options, BDRV_OPT_CACHE_DIRECT, "off");
    zdict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    zdict_copy_default(child_options, parent_options, BDRV_OPT_READ_ONLY);
    zdict_copy_default(child_options, parent_options, BDRV_OPT_DISCARD);
    // The open path then opens the node itself as the overlay's backing
    // file, with the inheritance of a backing child.
}

int bdrv_open_flags(BlockDriverState *, int flags)
{
    // What only the generic layer cares about.
    return flags & ~(BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING | BDRV_OPEN_PROTOCOL);
}

// A driver's own hook replaces the generic merge completely. In the generic merge, false means
// that values in options win and old_options only fills the gaps.
void bdrv_join_options(BlockDriverState *bs, ZDict *options, ZDict *old_options)
{
    assert(zuvo_in_main_thread());
    if (bs->drv && bs->drv->bdrv_join_options) {
        bs->drv->bdrv_join_options(options, old_options);
    } else {
        zdict_join(options, old_options, false);
    }
}

// Returns 0 when the node is already read-only or may fall back to it; the fallback changes
// open_flags in place. Otherwise it returns -EACCES with errmsg, or with a general text if errmsg
// is null.
int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp)
{
    assert(zuvo_in_main_thread());
    if (!(bs->open_flags & BDRV_OPEN_READ_WRITE)) {
        return 0;
    }
    // Reads that copy data up need a writable node.
    if ((bs->open_flags & BDRV_OPEN_AUTO_READ_ONLY) && zatomic_read(&bs->copy_on_read) == 0) {
        bs->open_flags &= ~BDRV_OPEN_READ_WRITE;
        return 0;
    }
    error_setg(errp, "%s", errmsg ? errmsg : "Image is read-only");
    return -EACCES;
}

// ---- Flag queries, from any thread ----

int bdrv_get_flags(BlockDriverState *bs)
{
    return bs->open_flags;
}

bool bdrv_is_read_only(BlockDriverState *bs)
{
    return !(bs->open_flags & BDRV_OPEN_READ_WRITE);
}

// This is not the inverse of bdrv_is_read_only: a node with both the read-write and the inactive
// bit is neither read-only nor writable, because the comparison demands the first bit without the
// second.
bool bdrv_is_writable(BlockDriverState *bs)
{
    return (bs->open_flags & (BDRV_OPEN_READ_WRITE | BDRV_OPEN_INACTIVE)) == BDRV_OPEN_READ_WRITE;
}

// Takes both the unmap bit from opening and the node's own support for BDRV_REQ_MAY_UNMAP; either
// one alone gives false.
bool bdrv_can_write_zeroes_with_unmap(BlockDriverState *bs)
{
    return (bs->open_flags & BDRV_OPEN_UNMAP) && (bs->supported_zero_flags & BDRV_REQ_MAY_UNMAP);
}
