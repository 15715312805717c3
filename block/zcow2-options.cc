// zcow2 runtime options and reopen: the "zcow2" option list, the sizing of
// the two metadata caches, overlap-check templates, discard and lazy
// refcount switches, the encryption options, and the split of a reopen
// into prepare, commit and abort.  Prepare builds everything without
// touching the image but for flushing the old caches and, when lazy
// refcounts go off, marking the image clean; an abort does not undo those.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "block/block-options.h"
#include "block/zdict.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/host-utils.h"
#include "util/option.h"
#include "system/bzl.h"
#include "zapi/zapi-types-crypto.h"
#include "zobject/zdict.h"

#define ZCOW2_OPT_LAZY_REFCOUNTS "lazy-refcounts"
#define ZCOW2_OPT_DISCARD_REQUEST "pass-discard-request"
#define ZCOW2_OPT_DISCARD_SNAPSHOT "pass-discard-snapshot"
#define ZCOW2_OPT_DISCARD_OTHER "pass-discard-other"
#define ZCOW2_OPT_DISCARD_NO_UNREF "discard-no-unref"
#define ZCOW2_OPT_OVERLAP "overlap-check"
#define ZCOW2_OPT_OVERLAP_TEMPLATE "overlap-check.template"
#define ZCOW2_OPT_CACHE_SIZE "cache-size"
#define ZCOW2_OPT_L2_CACHE_SIZE "l2-cache-size"
#define ZCOW2_OPT_L2_CACHE_ENTRY_SIZE "l2-cache-entry-size"
#define ZCOW2_OPT_REFCOUNT_CACHE_SIZE "refcount-cache-size"
#define ZCOW2_OPT_CACHE_CLEAN_INTERVAL "cache-clean-interval"
#define ZCOW2_OPT_ENCRYPT_KEY_SECRET "encrypt.key-secret"

// Upper bound when l2-cache-size is not given. With 64 KiB clusters and 8-byte L2 entries, 8 MiB
// of tables map 1048576 clusters, or 64 GiB of disk.
#define DEFAULT_L2_CACHE_MAX_SIZE (8 * 1024 * 1024)
// Both minimums count cache entries, not bytes, and prepare_from_opts applies them after dividing,
// so a tiny or zero size is raised rather than refused.
#define MIN_L2_CACHE_ENTRIES 2
#define MIN_REFCOUNT_CACHE_ENTRIES 4

namespace
{

// The position in this array is the bit number in the overlap mask: overlap_mask pairs entry i
// with 1 << i. Reordering the names would make each option switch a different check. A new bit
// needs its name here, in zcow2_runtime_opts and in zcow2_mutable_opts.
const char *const overlap_bool_option_names[ZCOW2_OL_MAX_BITNR] = {
    "overlap-check.main-header",      "overlap-check.active-l1",
    "overlap-check.active-l2",        "overlap-check.refcount-table",
    "overlap-check.refcount-block",   "overlap-check.snapshot-table",
    "overlap-check.inactive-l1",      "overlap-check.inactive-l2",
    "overlap-check.bitmap-directory",
};

// Named starting masks for overlap_mask. The masks must not be negative, since -1 stands there for
// a name that was not found, while 0 is the valid mask of "none".
constexpr struct {
    const char *name;
    int mask;
} overlap_templates[] = {
    {"none", 0},
    {"constant", ZCOW2_OL_CONSTANT},
    {"cached", ZCOW2_OL_CACHED},
    {"all", ZCOW2_OL_ALL},
};

#define OVERLAP_HELP                                                                               \
    "Selects which overlap checks to perform from a range of templates (none, constant, "          \
    "cached, all)"

// Two spellings, overlap-check and overlap-check.template, select the same thing and share one
// help text; overlap_mask settles which one counts. The empty entry at the end closes the list.
ZuvoOptsList zcow2_runtime_opts = {
    .name = "zcow2",
    .head = ZTAILQ_HEAD_INITIALIZER(zcow2_runtime_opts.head),
    .desc =
        {
            {ZCOW2_OPT_LAZY_REFCOUNTS, ZUVO_OPT_BOOL, "Postpone refcount updates"},
            {ZCOW2_OPT_DISCARD_REQUEST, ZUVO_OPT_BOOL,
             "Pass guest discard requests to the layer below"},
            {ZCOW2_OPT_DISCARD_SNAPSHOT, ZUVO_OPT_BOOL,
             "Generate discard requests when snapshot related space is freed"},
            {ZCOW2_OPT_DISCARD_OTHER, ZUVO_OPT_BOOL,
             "Generate discard requests when other clusters are freed"},
            {ZCOW2_OPT_DISCARD_NO_UNREF, ZUVO_OPT_BOOL, "Do not unreference discarded clusters"},
            {ZCOW2_OPT_OVERLAP, ZUVO_OPT_STRING, OVERLAP_HELP},
            {ZCOW2_OPT_OVERLAP_TEMPLATE, ZUVO_OPT_STRING, OVERLAP_HELP},
            {"overlap-check.main-header", ZUVO_OPT_BOOL,
             "Check for unintended writes into the main zcow2 header"},
            {"overlap-check.active-l1", ZUVO_OPT_BOOL,
             "Check for unintended writes into the active L1 table"},
            {"overlap-check.active-l2", ZUVO_OPT_BOOL,
             "Check for unintended writes into an active L2 table"},
            {"overlap-check.refcount-table", ZUVO_OPT_BOOL,
             "Check for unintended writes into the refcount table"},
            {"overlap-check.refcount-block", ZUVO_OPT_BOOL,
             "Check for unintended writes into a refcount block"},
            {"overlap-check.snapshot-table", ZUVO_OPT_BOOL,
             "Check for unintended writes into the snapshot table"},
            {"overlap-check.inactive-l1", ZUVO_OPT_BOOL,
             "Check for unintended writes into an inactive L1 table"},
            {"overlap-check.inactive-l2", ZUVO_OPT_BOOL,
             "Check for unintended writes into an inactive L2 table"},
            {"overlap-check.bitmap-directory", ZUVO_OPT_BOOL,
             "Check for unintended writes into the bitmap directory"},
            {ZCOW2_OPT_CACHE_SIZE, ZUVO_OPT_SIZE,
             "Maximum combined metadata (L2 tables and refcount blocks) cache size"},
            {ZCOW2_OPT_L2_CACHE_SIZE, ZUVO_OPT_SIZE, "Maximum L2 table cache size"},
            {ZCOW2_OPT_L2_CACHE_ENTRY_SIZE, ZUVO_OPT_SIZE, "Size of each entry in the L2 cache"},
            {ZCOW2_OPT_REFCOUNT_CACHE_SIZE, ZUVO_OPT_SIZE, "Maximum refcount block cache size"},
            {ZCOW2_OPT_CACHE_CLEAN_INTERVAL, ZUVO_OPT_NUMBER,
             "Clean unused cache entries after this time (in seconds)"},
            {ZCOW2_OPT_ENCRYPT_KEY_SECRET, ZUVO_OPT_STRING,
             "ID of secret providing zcow2 AES key or LUKS passphrase"},
            {},
        },
};

BDRVZcow2State *state_of(BlockDriverState *bs)
{
    return static_cast<BDRVZcow2State *>(bs->opaque);
}

// Sizes in bytes. prepare_from_opts turns l2 and refcount into entry counts; a refcount of 0 means
// no size was chosen and ends up as the minimum number of entries.
struct CacheSizes {
    uint64_t l2 = 0;
    uint64_t l2_entry = 0;
    uint64_t refcount = 0;
};

// Works out the cache sizes from up to four options and the size of the disk. On false errp is set
// and the contents of out must not be used.
bool read_cache_sizes(BlockDriverState *bs, ZuvoOpts *opts, CacheSizes *out, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    // Whether an option was given is kept apart from its value, because the defaults below would
    // otherwise look like the user's choice.
    bool combined_set = zuvo_opt_get(opts, ZCOW2_OPT_CACHE_SIZE);
    bool l2_set = zuvo_opt_get(opts, ZCOW2_OPT_L2_CACHE_SIZE);
    bool refcount_set = zuvo_opt_get(opts, ZCOW2_OPT_REFCOUNT_CACHE_SIZE);
    bool entry_set = zuvo_opt_get(opts, ZCOW2_OPT_L2_CACHE_ENTRY_SIZE);

    uint64_t combined = zuvo_opt_get_size(opts, ZCOW2_OPT_CACHE_SIZE, 0);
    uint64_t l2_option =
        zuvo_opt_get_size(opts, ZCOW2_OPT_L2_CACHE_SIZE, DEFAULT_L2_CACHE_MAX_SIZE);
    uint64_t min_refcount_cache = (uint64_t)MIN_REFCOUNT_CACHE_ENTRIES * s->cluster_size;
    uint64_t virtual_disk_size = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    // Counts one L2 entry per cluster, with a partly filled last cluster counted whole. The
    // result, rounded up to whole clusters, is the most L2 cache the disk can use: 8 GiB with 64
    // KiB clusters and 8-byte entries gives 131072 entries, so 1 MiB.
    uint64_t max_l2_entries =
        virtual_disk_size / s->cluster_size + (virtual_disk_size % s->cluster_size != 0);
    uint64_t max_l2_cache = ROUND_UP(max_l2_entries * l2_entry_size(s), (uint64_t)s->cluster_size);

    // Without cache-size this is the final L2 size: on the 8 GiB disk above the default of 8 MiB
    // shrinks to 1 MiB.
    out->l2 = MIN(max_l2_cache, l2_option);
    out->refcount = zuvo_opt_get_size(opts, ZCOW2_OPT_REFCOUNT_CACHE_SIZE, 0);
    if (combined_set) {
        // Two of the three sizes already fix the third, so giving all of them is refused even when
        // they add up.
        if (l2_set && refcount_set) {
            error_setg(errp, ZCOW2_OPT_CACHE_SIZE ", " ZCOW2_OPT_L2_CACHE_SIZE
                                                  " and " ZCOW2_OPT_REFCOUNT_CACHE_SIZE
                                                  " may not be set at the same time");
            return false;
        }
        // Tests the size as given, not the one cut down to the disk, so 4 MiB of L2 in a total of
        // 2 MiB fails even if the disk needs only 1 MiB. It also keeps combined - out->l2 below
        // from wrapping around.
        if (l2_set && l2_option > combined) {
            error_setg(errp, ZCOW2_OPT_L2_CACHE_SIZE " may not exceed " ZCOW2_OPT_CACHE_SIZE);
            return false;
        }
        // An unset refcount size is 0 here and passes; a set one must fit, or the unsigned
        // subtraction for the L2 share would wrap around.
        if (out->refcount > combined) {
            error_setg(errp, ZCOW2_OPT_REFCOUNT_CACHE_SIZE " may not exceed " ZCOW2_OPT_CACHE_SIZE);
            return false;
        }
        if (l2_set) {
            out->refcount = combined - out->l2;
        } else if (refcount_set) {
            // The remainder is not cut to max_l2_cache, so on a small disk the L2 cache may be
            // given more than it can fill.
            out->l2 = combined - out->refcount;
        } else if (combined >= max_l2_cache + min_refcount_cache) {
            // L2 gets all it can use and the refcount cache the rest. With a 1 MiB maximum and a
            // 256 KiB refcount minimum, a total of 2 MiB splits into 1 MiB each.
            out->l2 = max_l2_cache;
            out->refcount = combined - out->l2;
        } else {
            // Too little for both, so the refcount minimum is served first: a total of 1 MiB gives
            // 256 KiB to refcounts and 768 KiB to L2. A total below the minimum leaves L2 with 0,
            // which prepare_from_opts raises to two entries.
            out->refcount = MIN(combined, min_refcount_cache);
            out->l2 = combined - out->refcount;
        }
    }

    out->l2_entry = zuvo_opt_get_size(opts, ZCOW2_OPT_L2_CACHE_ENTRY_SIZE, s->cluster_size);
    // When the cache cannot hold all L2 tables, smaller entries let it cover more separate areas
    // of the disk: 768 KiB holds 12 entries of 64 KiB but 192 of 4 KiB. An entry size set by the
    // user is left alone.
    if (!entry_set && out->l2 < max_l2_cache) {
        out->l2_entry = MIN((uint64_t)s->cluster_size, 4096);
    }
    // The lower bound also rules out 0, which prepare_from_opts relies on when it divides by the
    // entry size.
    if (out->l2_entry < (1 << ZCOW2_MIN_CLUSTER_BITS) ||
        out->l2_entry > (uint64_t)s->cluster_size || !is_power_of_2(out->l2_entry)) {
        error_setg(errp,
                   "L2 cache entry size must be a power of two between %d and the cluster "
                   "size (%d)",
                   1 << ZCOW2_MIN_CLUSTER_BITS, s->cluster_size);
        return false;
    }
    return true;
}

// Returns the mask of checks to run, or -EINVAL with errp set. A template gives the starting mask,
// and single options then switch bits on or off.
int overlap_mask(ZuvoOpts *opts, Error **errp)
{
    const char *opt = zuvo_opt_get(opts, ZCOW2_OPT_OVERLAP);
    const char *tmpl = zuvo_opt_get(opts, ZCOW2_OPT_OVERLAP_TEMPLATE);
    // Giving both spellings is accepted as long as they name the same template.
    if (opt && tmpl && strcmp(opt, tmpl)) {
        error_setg(errp,
                   "Conflicting values for zcow2 options '" ZCOW2_OPT_OVERLAP "' ('%s') and "
                   "'" ZCOW2_OPT_OVERLAP_TEMPLATE "' ('%s')",
                   opt, tmpl);
        return -EINVAL;
    }
    const char *name = opt ? opt : tmpl ? tmpl : "cached";
    int mask = -1;
    for (const auto &t : overlap_templates) {
        if (!strcmp(name, t.name)) {
            mask = t.mask;
        }
    }
    if (mask < 0) {
        error_setg(errp,
                   "Unsupported value '%s' for zcow2 option 'overlap-check'. Allowed are any "
                   "of the following: none, constant, cached, all",
                   name);
        return -EINVAL;
    }
    // The template bit is the default for each single option, so only options that were given
    // change anything. With template "none" and overlap-check.active-l2=on, only bit 2 ends up
    // set.
    for (int i = 0; i < ZCOW2_OL_MAX_BITNR; i++) {
        if (zuvo_opt_get_bool(opts, overlap_bool_option_names[i], mask & (1 << i))) {
            mask |= 1 << i;
        } else {
            mask &= ~(1 << i);
        }
    }
    return mask;
}

// The encryption options the header's method asks for, from ENCRYPTOPTS.
int read_crypto_opts(BDRVZcow2State *s, ZDict *encryptopts, const char *format, Zcow2ReopenState *r,
                     Error **errp)
{
    switch (s->crypt_method_header) {
    case ZCOW_CRYPT_NONE:
        // A format in the options is a claim about the image, so it must agree with the header;
        // leaving it out is fine, and the header then decides.
        if (format) {
            error_setg(errp, "No encryption in image header, but options specified format '%s'",
                       format);
            return -EINVAL;
        }
        // r->crypto_opts stays null here, which is the normal result for an image without
        // encryption.
        return 0;
    case ZCOW_CRYPT_AES:
        if (format && strcmp(format, "aes")) {
            error_setg(errp, "Header reported 'aes' encryption format but options specify '%s'",
                       format);
            return -EINVAL;
        }
        // The options say "aes" while the crypto layer knows this method as "zcow", so the entry
        // is rewritten after the comparison, not before.
        zdict_put_str(encryptopts, "format", "zcow");
        break;
    case ZCOW_CRYPT_LUKS:
        if (format && strcmp(format, "luks")) {
            error_setg(errp, "Header reported 'luks' encryption format but options specify '%s'",
                       format);
            return -EINVAL;
        }
        zdict_put_str(encryptopts, "format", "luks");
        break;
    default:
        error_setg(errp, "Unsupported encryption method %d", (int)s->crypt_method_header);
        return -EINVAL;
    }
    r->crypto_opts = block_crypto_open_opts_init(encryptopts, errp);
    return r->crypto_opts ? 0 : -EINVAL;
}

// Writes out what the present caches still hold. It belongs to prepare because commit destroys
// those caches and has no way to report a failed write. A state that has no caches yet passes
// straight through.
int coroutine_fn flush_old_caches(BDRVZcow2State *s, BlockDriverState *bs, Error **errp)
{
    int ret;
    if (s->l2_table_cache) {
        ret = zcow2_cache_flush(bs, s->l2_table_cache);
        if (ret) {
            error_setg_errno(errp, -ret, "Failed to flush the L2 table cache");
            return ret;
        }
    }
    if (s->refcount_block_cache) {
        ret = zcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret) {
            error_setg_errno(errp, -ret, "Failed to flush the refcount block cache");
            return ret;
        }
    }
    return 0;
}

// Fills r from the parsed options and changes no field of s directly. On failure r may be half
// filled; the caller must hand it to zcow2_update_options_abort, which frees whatever was created.
int coroutine_fn prepare_from_opts(BlockDriverState *bs, Zcow2ReopenState *r, ZuvoOpts *opts,
                                   int flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    CacheSizes sizes;
    if (!read_cache_sizes(bs, opts, &sizes, errp)) {
        return -EINVAL;
    }
    // Division rounds down, then the minimum applies: 768 KiB in 4 KiB entries gives 192, and a
    // size of 0 gives 2.
    uint64_t l2_entries = MAX(sizes.l2 / sizes.l2_entry, (uint64_t)MIN_L2_CACHE_ENTRIES);
    // zcow2_cache_create is given the count as an int, so larger counts are refused before the
    // casts below could cut them off.
    if (l2_entries > INT_MAX) {
        error_setg(errp, "L2 cache size too big");
        return -EINVAL;
    }
    uint64_t refcount_entries =
        MAX(sizes.refcount / s->cluster_size, (uint64_t)MIN_REFCOUNT_CACHE_ENTRIES);
    if (refcount_entries > INT_MAX) {
        error_setg(errp, "Refcount cache size too big");
        return -EINVAL;
    }

    // Comes after the size checks, so bad sizes are refused before any I/O is done.
    int ret = flush_old_caches(s, bs, errp);
    if (ret) {
        return ret;
    }

    // Number of L2 entries in one cache entry: 4096 bytes with 8-byte entries make a slice of 512.
    // It must change together with the cache, so commit installs both.
    r->l2_slice_size = (int)(sizes.l2_entry / l2_entry_size(s));
    r->l2_table_cache = zcow2_cache_create(bs, (int)l2_entries, (unsigned)sizes.l2_entry);
    r->refcount_block_cache = zcow2_cache_create(bs, (int)refcount_entries, s->cluster_size);
    // If just one creation failed, the other cache stays in r and is freed by the abort.
    if (!r->l2_table_cache || !r->refcount_block_cache) {
        error_setg(errp, "Could not allocate metadata caches");
        return -ENOMEM;
    }

    r->cache_clean_interval = zuvo_opt_get_number(opts, ZCOW2_OPT_CACHE_CLEAN_INTERVAL, 0);
    // Every interval but 0 is refused, so the value commit casts to unsigned is 0.
    if (r->cache_clean_interval != 0) {
        error_setg(errp, ZCOW2_OPT_CACHE_CLEAN_INTERVAL " not supported on this host");
        return -EINVAL;
    }

    // Without the option, the feature bit in the image header decides.
    r->use_lazy_refcounts = zuvo_opt_get_bool(opts, ZCOW2_OPT_LAZY_REFCOUNTS,
                                              s->compatible_features & ZCOW2_COMPAT_LAZY_REFCOUNTS);
    if (r->use_lazy_refcounts && s->zcow_version < 3) {
        error_setg(errp, "Lazy refcounts require a zcow2 image with at least zuvo 1.1 "
                         "compatibility level");
        return -EINVAL;
    }
    // Only a switch from on to off needs this: refcounts may have been left behind while lazy
    // updates were on, and the image has to be brought to a clean state before normal updates take
    // over.
    if (s->use_lazy_refcounts && !r->use_lazy_refcounts) {
        ret = zcow2_mark_clean(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Failed to disable lazy refcounts");
            return ret;
        }
    }

    r->overlap_check = overlap_mask(opts, errp);
    if (r->overlap_check < 0) {
        return -EINVAL;
    }

    r->discard_passthrough[ZCOW2_DISCARD_NEVER] = false;
    r->discard_passthrough[ZCOW2_DISCARD_ALWAYS] = true;
    // Without the option, guest discards are passed down only if the node is opened with
    // BDRV_OPEN_UNMAP.
    r->discard_passthrough[ZCOW2_DISCARD_REQUEST] =
        zuvo_opt_get_bool(opts, ZCOW2_OPT_DISCARD_REQUEST, flags & BDRV_OPEN_UNMAP);
    r->discard_passthrough[ZCOW2_DISCARD_SNAPSHOT] =
        zuvo_opt_get_bool(opts, ZCOW2_OPT_DISCARD_SNAPSHOT, true);
    r->discard_passthrough[ZCOW2_DISCARD_OTHER] =
        zuvo_opt_get_bool(opts, ZCOW2_OPT_DISCARD_OTHER, false);
    r->discard_no_unref = zuvo_opt_get_bool(opts, ZCOW2_OPT_DISCARD_NO_UNREF, false);
    if (s->zcow_version < 3 && r->discard_no_unref) {
        error_setg(errp, "discard-no-unref is only supported since zcow2 version 3");
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Holds every name in zcow2_runtime_opts except encrypt.key-secret, and ends with a null pointer.
// A new runtime option has to be added here by hand if it is to be on this list.
const char *const zcow2_mutable_opts[] = {
    ZCOW2_OPT_LAZY_REFCOUNTS,       ZCOW2_OPT_DISCARD_REQUEST,
    ZCOW2_OPT_DISCARD_SNAPSHOT,     ZCOW2_OPT_DISCARD_OTHER,
    ZCOW2_OPT_DISCARD_NO_UNREF,     ZCOW2_OPT_OVERLAP,
    ZCOW2_OPT_OVERLAP_TEMPLATE,     "overlap-check.main-header",
    "overlap-check.active-l1",      "overlap-check.active-l2",
    "overlap-check.refcount-table", "overlap-check.refcount-block",
    "overlap-check.snapshot-table", "overlap-check.inactive-l1",
    "overlap-check.inactive-l2",    "overlap-check.bitmap-directory",
    ZCOW2_OPT_CACHE_SIZE,           ZCOW2_OPT_L2_CACHE_SIZE,
    ZCOW2_OPT_L2_CACHE_ENTRY_SIZE,  ZCOW2_OPT_REFCOUNT_CACHE_SIZE,
    ZCOW2_OPT_CACHE_CLEAN_INTERVAL, nullptr,
};

const char *const zcow2_strong_runtime_opts[] = {
    ZCOW2_OPT_ENCRYPT_KEY_SECRET,
    nullptr,
};

// Builds the new settings in r, which must start zeroed. On success pass r to
// zcow2_update_options_commit, on failure to zcow2_update_options_abort. The entries under
// "encrypt." are taken out of options in the process.
int coroutine_fn zcow2_update_options_prepare(BlockDriverState *bs, Zcow2ReopenState *r,
                                              ZDict *options, int flags, Error **errp)
{
    BDRVZcow2State *s = state_of(bs);
    ZDict *encryptopts = nullptr;
    zdict_extract_subzdict(options, &encryptopts, "encrypt.");
    g_autofree char *format = g_strdup(zdict_get_try_str(encryptopts, "format"));

    // This value is what the caller gets when absorbing the options fails.
    int ret = -EINVAL;
    ZuvoOpts *opts = zuvo_opts_create(&zcow2_runtime_opts, nullptr, false, &error_abort);
    if (zuvo_opts_absorb_zdict(opts, options, errp)) {
        ret = prepare_from_opts(bs, r, opts, flags, errp);
        // Encryption options come last, so they are built only once all other settings are
        // accepted.
        if (ret == 0) {
            ret = read_crypto_opts(s, encryptopts, format, r, errp);
        }
    }
    zuvo_opts_del(opts);
    zobject_unref(encryptopts);
    return ret;
}

// Cannot fail: everything that might is done in prepare. Old caches and crypto options are freed
// and those in r move to s. Pass s_locked as true if the caller already holds s->lock, as this
// picks the matching way to stop the timer.
void zcow2_update_options_commit(BlockDriverState *bs, Zcow2ReopenState *r, bool s_locked)
{
    BDRVZcow2State *s = state_of(bs);
    // The timer must be stopped before the caches it cleans are destroyed.
    if (s_locked) {
        zcow2_cache_clean_timer_stop_locked(bs);
    } else {
        zcow2_cache_clean_timer_stop(bs);
    }
    if (s->l2_table_cache) {
        zcow2_cache_destroy(s->l2_table_cache);
    }
    if (s->refcount_block_cache) {
        zcow2_cache_destroy(s->refcount_block_cache);
    }
    s->l2_table_cache = r->l2_table_cache;
    s->refcount_block_cache = r->refcount_block_cache;
    s->l2_slice_size = r->l2_slice_size;
    s->overlap_check = r->overlap_check;
    s->use_lazy_refcounts = r->use_lazy_refcounts;
    memcpy(s->discard_passthrough, r->discard_passthrough, sizeof(s->discard_passthrough));
    s->discard_no_unref = r->discard_no_unref;
    s->cache_clean_interval = (unsigned)r->cache_clean_interval;
    zapi_free_ZCryptoBlockOpenOptions(s->crypto_opts);
    s->crypto_opts = r->crypto_opts;
    // s owns these now; clearing them keeps a later abort on the same r from freeing objects in
    // use.
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    r->crypto_opts = nullptr;
}

// Works on a half-filled r as well, as long as it started zeroed, and clears the pointers so that
// a second call finds no caches to destroy.
void zcow2_update_options_abort(BlockDriverState *, Zcow2ReopenState *r)
{
    if (r->l2_table_cache) {
        zcow2_cache_destroy(r->l2_table_cache);
    }
    if (r->refcount_block_cache) {
        zcow2_cache_destroy(r->refcount_block_cache);
    }
    zapi_free_ZCryptoBlockOpenOptions(r->crypto_opts);
    r->l2_table_cache = nullptr;
    r->refcount_block_cache = nullptr;
    r->crypto_opts = nullptr;
}

// Prepare and commit in one go, for callers with no reopen transaction. It commits with s_locked
// true, so s->lock must be held on entry.
int coroutine_fn zcow2_update_options(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    Zcow2ReopenState r = {};
    int ret = zcow2_update_options_prepare(bs, &r, options, flags, errp);
    if (ret >= 0) {
        zcow2_update_options_commit(bs, &r, true);
    } else {
        zcow2_update_options_abort(bs, &r);
    }
    return ret;
}

void zcow2_join_options(ZDict *options, ZDict *old_options)
{
    // A new template replaces the old overlap settings as a whole. Otherwise an old
    // overlap-check.active-l2=off would survive the merge and punch a hole in a new template
    // "all".
    if (zdict_haskey(options, ZCOW2_OPT_OVERLAP) ||
        zdict_haskey(options, ZCOW2_OPT_OVERLAP_TEMPLATE)) {
        zdict_del(old_options, ZCOW2_OPT_OVERLAP);
        zdict_del(old_options, ZCOW2_OPT_OVERLAP_TEMPLATE);
        for (const char *name : overlap_bool_option_names) {
            zdict_del(old_options, name);
        }
    }
    bool new_combined = zdict_haskey(options, ZCOW2_OPT_CACHE_SIZE);
    // A new total makes the old split meaningless; keeping both old sizes beside it would run into
    // the error in read_cache_sizes for setting all three.
    if (new_combined) {
        zdict_del(old_options, ZCOW2_OPT_L2_CACHE_SIZE);
        zdict_del(old_options, ZCOW2_OPT_REFCOUNT_CACHE_SIZE);
    }
    // Old values only fill in names that options lacks, so the entries that must not come back
    // have to be deleted before this.
    zdict_join(options, old_options, false);
    if (!new_combined && (zdict_haskey(options, ZCOW2_OPT_CACHE_SIZE) ||
                          zdict_haskey(options, ZCOW2_OPT_L2_CACHE_SIZE) ||
                          zdict_haskey(options, ZCOW2_OPT_REFCOUNT_CACHE_SIZE))) {
        zdict_del(options, ZCOW2_OPT_CACHE_SIZE);
    }
}

// On success state->opaque holds r until zcow2_reopen_commit or zcow2_reopen_abort frees it. On
// failure r is freed here and opaque cleared, so neither of them may run.
int zcow2_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    BDRVZcow2State *s = state_of(bs);
    assert(zuvo_in_main_thread());
    auto *r = g_new0(Zcow2ReopenState, 1);
    state->opaque = r;

    // The steps inside are coroutine functions, while this function runs in the main thread
    // outside of one.
    int ret = zcow2_run_in_coroutine([&]() -> int {
        int ret = zcow2_update_options_prepare(bs, r, state->options, state->flags, errp);
        if (ret < 0 || (state->flags & BDRV_OPEN_READ_WRITE)) {
            return ret;
        }
        // Going read-only, the order matters: bitmaps are stored first, then everything is
        // flushed, and only then may the image be marked clean, since the mark vouches for what
        // was written before it.
        ret = zcow2_reopen_bitmaps_ro(bs, errp);
        if (ret < 0) {
            return ret;
        }
        ret = bdrv_co_flush(bs);
        if (ret < 0) {
            return ret;
        }
        // Asks about the node as it is now, before the reopen: a node that is already read-only
        // cannot be written to clear the mark.
        return bdrv_is_writable(bs) ? zcow2_mark_clean(bs) : 0;
    });
    if (ret < 0) {
        goto fail;
    }
    // The block layer may put another node under the file child meanwhile.
    if (!has_data_file(bs)) {
        // Null marks the pointer as one to refill; commit and abort both set it from bs->file.
        // Until then nothing may go through s->data_file.
        s->data_file = nullptr;
    }
    return 0;

fail:
    zcow2_update_options_abort(bs, r);
    g_free(r);
    state->opaque = nullptr;
    return ret;
}

void zcow2_reopen_commit(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BDRVZcow2State *s = state_of(bs);
    auto *r = static_cast<Zcow2ReopenState *>(state->opaque);
    // Unlike zcow2_update_options, this path does not hold s->lock, hence false.
    zcow2_update_options_commit(bs, r, false);
    // Null here means prepare cleared it, so the file child is taken as it stands after the
    // reopen. A separate data file was never cleared and is kept.
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    g_free(r);
    state->opaque = nullptr;
}

// Runs after the new settings are in force, so a failure can no longer undo the reopen and is only
// reported.
void zcow2_reopen_commit_post(BDRVReopenState *state)
{
    if (!(state->flags & BDRV_OPEN_READ_WRITE)) {
        return;
    }
    Error *local_err = nullptr;
    if (zcow2_reopen_bitmaps_rw(state->bs, &local_err) < 0) {
        error_reportf_err(local_err, "%s: Failed to make dirty bitmaps writable: ",
                          bdrv_get_node_name(state->bs));
    }
}

// Undoes a prepare that succeeded; r is used without a null check, so it must not follow a failed
// one.
void zcow2_reopen_abort(BDRVReopenState *state)
{
    BlockDriverState *bs = state->bs;
    BDRVZcow2State *s = state_of(bs);
    auto *r = static_cast<Zcow2ReopenState *>(state->opaque);
    if (!s->data_file) {
        s->data_file = bs->file;
    }
    zcow2_update_options_abort(bs, r);
    g_free(r);
    state->opaque = nullptr;
}
