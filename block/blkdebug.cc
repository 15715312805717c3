// The "blkdebug" filter: passes requests to its "image" child and, driven
// by rules armed at the debug events the formats raise, fails or delays
// them, moves a small state machine, or suspends the raising coroutine
// until a test resumes it by tag.  It can also impose request limits and
// change the permissions it takes on its child.  Rules come from an
// option-group file and from the node's own options; both are untrusted
// text, so every value is range-checked before it becomes a rule.
#include "util/osdep.h"
#include "accel/dummy-cpus.h"
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/debug-drivers.h"
#include "block/zdict.h"
#include "util/config-file.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/util.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

namespace
{

enum {
    ACTION_INJECT_ERROR = 0,
    ACTION_SET_STATE = 1,
    ACTION_SUSPEND = 2,
    ACTION__MAX = 3,
};

// The largest errno a rule may return: the kernel's error numbers.
constexpr int64_t blkdebug_max_errno = 4095;
constexpr int64_t blkdebug_max_sector = INT64_MAX / BDRV_SECTOR_SIZE;
// Limits must fit the block layer's 32-bit request fields.
constexpr uint64_t blkdebug_limit_max = INT_MAX;

typedef struct BlkdebugRule {
    BlkdebugEvent event = BLKDBG_L1_UPDATE;
    int action = ACTION_INJECT_ERROR;
    int state = 0;
    struct {
        int error = 0;
        bool immediately = false;
        bool once = false;
        int64_t offset = -1;
        uint64_t iotype_mask = 0;
        int64_t delay_ns = 0;
    } inject;
    struct {
        int new_state = 0;
    } set_state;
    struct {
        char *tag = nullptr;
    } suspend;
    ZLIST_ENTRY(BlkdebugRule) next = {};
    ZSIMPLEQ_ENTRY(BlkdebugRule) active_next = {};
} BlkdebugRule;

typedef struct BlkdebugSuspendedReq {
    Coroutine *co = nullptr;
    char *tag = nullptr;
    ZLIST_ENTRY(BlkdebugSuspendedReq) next = {};
} BlkdebugSuspendedReq;

typedef struct BDRVBlkdebugState {
    uint64_t align = 0;
    uint64_t max_transfer = 0;
    uint64_t opt_write_zero = 0;
    uint64_t max_write_zero = 0;
    uint64_t opt_discard = 0;
    uint64_t max_discard = 0;
    char *config_file = nullptr;
    uint64_t take_child_perms = 0;
    uint64_t unshare_child_perms = 0;
    int state = 0;
    ZLIST_HEAD(, BlkdebugRule) rules[BLKDBG__MAX] = {};
    ZSIMPLEQ_HEAD(, BlkdebugRule) active_rules = {};
    ZLIST_HEAD(, BlkdebugSuspendedReq) suspended_reqs = {};
    ZuvoMutex lock = {};
} BDRVBlkdebugState;

// By default a rule fails every request but block status.
constexpr uint64_t blkdebug_default_iotypes =
    ((1ULL << BLKDEBUG_IO_TYPE__MAX) - 1) & ~(1ULL << BLKDEBUG_IO_TYPE_BLOCK_STATUS);

ZuvoOptsList inject_error_opts = {
    .name = "inject-error",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(inject_error_opts.head),
    .desc =
        {
            {.name = "event", .type = ZUVO_OPT_STRING},
            {.name = "state", .type = ZUVO_OPT_NUMBER},
            {.name = "iotype", .type = ZUVO_OPT_STRING},
            {.name = "errno", .type = ZUVO_OPT_NUMBER},
            {.name = "sector", .type = ZUVO_OPT_NUMBER},
            {.name = "once", .type = ZUVO_OPT_BOOL},
            {.name = "immediately", .type = ZUVO_OPT_BOOL},
            {.name = "delay-ns", .type = ZUVO_OPT_NUMBER},
            {},
        },
};

ZuvoOptsList set_state_opts = {
    .name = "set-state",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(set_state_opts.head),
    .desc =
        {
            {.name = "event", .type = ZUVO_OPT_STRING},
            {.name = "state", .type = ZUVO_OPT_NUMBER},
            {.name = "new_state", .type = ZUVO_OPT_NUMBER},
            {},
        },
};

ZuvoOptsList *config_groups[] = {&inject_error_opts, &set_state_opts, nullptr};

ZuvoOptsList runtime_opts = {
    .name = "blkdebug",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "config", .type = ZUVO_OPT_STRING, .help = "Path to the configuration file"},
            {.name = "x-image",
             .type = ZUVO_OPT_STRING,
             .help = "[internal use only, will be removed]"},
            {.name = "align", .type = ZUVO_OPT_SIZE, .help = "Required alignment in bytes"},
            {.name = "max-transfer",
             .type = ZUVO_OPT_SIZE,
             .help = "Maximum transfer size in bytes"},
            {.name = "opt-write-zero",
             .type = ZUVO_OPT_SIZE,
             .help = "Optimum write zero alignment in bytes"},
            {.name = "max-write-zero",
             .type = ZUVO_OPT_SIZE,
             .help = "Maximum write zero size in bytes"},
            {.name = "opt-discard",
             .type = ZUVO_OPT_SIZE,
             .help = "Optimum discard alignment in bytes"},
            {.name = "max-discard", .type = ZUVO_OPT_SIZE, .help = "Maximum discard size in bytes"},
            {},
        },
};

const char *const blkdebug_strong_runtime_opts[] = {
    "config",         "inject-error.",  "set-state.",  "align",       "max-transfer",
    "opt-write-zero", "max-write-zero", "opt-discard", "max-discard", nullptr,
};

// Both the resumed request and the caller of the debug hooks may print:
// the lines are for a person, so the test protocol keeps them off its
// output.
bool blkdebug_chatty()
{
    return !ztest_allowed;
}

// ---- rules ----

struct AddRuleState {
    BDRVBlkdebugState *s;
    int action;
};

// A rule number that must lie in [MIN, MAX]; the option's text is read as
// a 64-bit two's-complement value so that "-1" means -1.
bool rule_number(ZuvoOpts *opts, const char *name, int64_t defval, int64_t min, int64_t max,
                 int64_t *out, Error **errp)
{
    int64_t v = (int64_t)zuvo_opt_get_number(opts, name, (uint64_t)defval);
    if (v < min || v > max) {
        error_setg(errp,
                   "Invalid %s %" PRId64 " for rule (must be between %" PRId64 " and %" PRId64 ")",
                   name, v, min, max);
        return false;
    }
    *out = v;
    return true;
}

int add_rule(void *opaque, ZuvoOpts *opts, Error **errp)
{
    AddRuleState *d = static_cast<AddRuleState *>(opaque);
    BDRVBlkdebugState *s = d->s;

    const char *event_name = zuvo_opt_get(opts, "event");
    if (!event_name) {
        error_setg(errp, "Missing event name for rule");
        return -1;
    }
    Error *local_err = nullptr;
    int event = zapi_enum_parse(&BlkdebugEvent_lookup, event_name, -1, &local_err);
    if (event < 0) {
        error_propagate(errp, local_err);
        return -1;
    }
    int64_t state;
    if (!rule_number(opts, "state", 0, 0, INT_MAX, &state, errp)) {
        return -1;
    }

    BlkdebugRule rule = {};
    rule.event = (BlkdebugEvent)event;
    rule.action = d->action;
    rule.state = (int)state;

    if (d->action == ACTION_INJECT_ERROR) {
        int64_t error, sector, delay_ns;
        if (!rule_number(opts, "errno", EIO, 0, blkdebug_max_errno, &error, errp) ||
            !rule_number(opts, "sector", -1, -1, blkdebug_max_sector, &sector, errp) ||
            !rule_number(opts, "delay-ns", 0, 0, INT64_MAX, &delay_ns, errp)) {
            return -1;
        }
        const char *iotype_str = zuvo_opt_get(opts, "iotype");
        uint64_t mask = blkdebug_default_iotypes;
        if (iotype_str) {
            int iotype = zapi_enum_parse(&BlkdebugIOType_lookup, iotype_str, -1, &local_err);
            if (iotype < 0) {
                error_propagate(errp, local_err);
                return -1;
            }
            mask = 1ULL << iotype;
        }
        rule.inject.error = (int)error;
        rule.inject.once = zuvo_opt_get_bool(opts, "once", false);
        rule.inject.immediately = zuvo_opt_get_bool(opts, "immediately", false);
        rule.inject.offset = sector == -1 ? -1 : sector * BDRV_SECTOR_SIZE;
        rule.inject.iotype_mask = mask;
        rule.inject.delay_ns = delay_ns;
    } else {
        int64_t new_state;
        if (!rule_number(opts, "new_state", 0, 0, INT_MAX, &new_state, errp)) {
            return -1;
        }
        rule.set_state.new_state = (int)new_state;
    }

    BlkdebugRule *r = g_new0(BlkdebugRule, 1);
    *r = rule;
    zuvo_mutex_lock(&s->lock);
    ZLIST_INSERT_HEAD(&s->rules[event], r, next);
    zuvo_mutex_unlock(&s->lock);
    return 0;
}

// Called with the lock held (or before the node is shared).
void remove_rule(BlkdebugRule *rule)
{
    g_free(rule->suspend.tag);
    ZLIST_REMOVE(rule, next);
    g_free(rule);
}

// Every rule and the config path; the lock goes too.
void blkdebug_free_state(BDRVBlkdebugState *s)
{
    for (auto &list : s->rules) {
        BlkdebugRule *rule, *next;
        ZLIST_FOREACH_SAFE(rule, &list, next, next)
        {
            remove_rule(rule);
        }
    }
    g_free(s->config_file);
    s->config_file = nullptr;
    zuvo_mutex_destroy(&s->lock);
}

// ---- opening ----

// The rule file: read only, never created; a directory is refused at once
// instead of as a read error halfway.
bool read_config_file(const char *path, Error **errp)
{
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
        error_setg_file_open(errp, EISDIR, path);
        return false;
    }
    FILE *f = fopen(path, "re");
    if (!f) {
        error_setg_file_open(errp, errno, path);
        return false;
    }
    // The last section's failure comes back with a count, not a negative
    // result: the error itself says whether the file was good.
    Error *local_err = nullptr;
    zuvo_config_parse(f, config_groups, path, &local_err);
    fclose(f);
    if (local_err) {
        error_propagate(errp, local_err);
        return false;
    }
    return true;
}

int read_rules(BDRVBlkdebugState *s, ZDict *options, const char *config, Error **errp)
{
    int ret = -EINVAL;
    if (config && !read_config_file(config, errp)) {
        goto out;
    }
    if (!zuvo_config_parse_zdict(options, config_groups, errp)) {
        goto out;
    }
    {
        AddRuleState d = {.s = s, .action = ACTION_INJECT_ERROR};
        if (zuvo_opts_foreach(&inject_error_opts, add_rule, &d, errp)) {
            goto out;
        }
        d.action = ACTION_SET_STATE;
        if (zuvo_opts_foreach(&set_state_opts, add_rule, &d, errp)) {
            goto out;
        }
    }
    ret = 0;
out:
    zuvo_opts_reset(&inject_error_opts);
    zuvo_opts_reset(&set_state_opts);
    return ret;
}

// The permission list under PREFIX ("take-child-perms." ...) as bits.
bool read_perm_list(ZDict *options, const char *prefix, uint64_t *perms, Error **errp)
{
    g_autoptr(ZDict) sub = nullptr;
    zdict_extract_subzdict(options, &sub, prefix);
    *perms = 0;
    size_t count = zdict_size(sub);
    for (size_t i = 0; i < count; i++) {
        char key[32];
        snprintf(key, sizeof(key), "%zu", i);
        ZObject *o = zdict_get(sub, key);
        ZString *str = o ? zobject_to(ZString, o) : nullptr;
        if (!str) {
            error_setg(errp, "Invalid parameter '%s%s'", prefix, key);
            return false;
        }
        Error *local_err = nullptr;
        int perm = zapi_enum_parse(&BlockPermission_lookup, zstring_get_str(str), -1, &local_err);
        if (perm < 0) {
            error_propagate(errp, local_err);
            return false;
        }
        *perms |= bdrv_zapi_perm_to_blk_perm((BlockPermission)perm);
    }
    return true;
}

bool check_limit(uint64_t value, uint64_t multiple_of, const char *name, Error **errp)
{
    if (value && (value >= blkdebug_limit_max || value % multiple_of)) {
        error_setg(errp, "Cannot meet constraints with %s %llu", name, (unsigned long long)value);
        return false;
    }
    return true;
}

bool check_limits(BlockDriverState *bs, BDRVBlkdebugState *s, Error **errp)
{
    if (s->align && (s->align >= blkdebug_limit_max || !is_power_of_2(s->align))) {
        error_setg(errp, "Cannot meet constraints with align %llu", (unsigned long long)s->align);
        return false;
    }
    uint64_t align = MAX(s->align, (uint64_t)bs->file->bs->bl.request_alignment);
    align = MAX(align, (uint64_t)1);
    return check_limit(s->max_transfer, align, "max-transfer", errp) &&
           check_limit(s->opt_write_zero, align, "opt-write-zero", errp) &&
           check_limit(s->max_write_zero, MAX(s->opt_write_zero, align), "max-write-zero", errp) &&
           check_limit(s->opt_discard, align, "opt-discard", errp) &&
           check_limit(s->max_discard, MAX(s->opt_discard, align), "max-discard", errp);
}

void blkdebug_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (!strstart(filename, "blkdebug:", &filename)) {
        zdict_put_str(options, "x-image", filename);
        return;
    }
    const char *c = strchr(filename, ':');
    if (!c) {
        error_setg(errp, "blkdebug requires both config file and image path");
        return;
    }
    if (c != filename) {
        g_autofree char *config = g_strndup(filename, (gsize)(c - filename));
        zdict_put_str(options, "config", config);
    }
    zdict_put_str(options, "x-image", c + 1);
}

int blkdebug_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    zuvo_mutex_init(&s->lock);
    ZSIMPLEQ_INIT(&s->active_rules);

    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto out;
    }
    s->config_file = g_strdup(zuvo_opt_get(opts, "config"));
    ret = read_rules(s, options, s->config_file, errp);
    if (ret < 0) {
        goto out;
    }
    s->state = 1;
    ret = -EINVAL;
    if (!read_perm_list(options, "take-child-perms.", &s->take_child_perms, errp) ||
        !read_perm_list(options, "unshare-child-perms.", &s->unshare_child_perms, errp)) {
        goto out;
    }
    ret = bdrv_open_file_child(zuvo_opt_get(opts, "x-image"), options, "image", bs, errp);
    if (ret < 0) {
        goto out;
    }
    bs->supported_write_flags =
        BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED | ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) &
                                    bs->file->bs->supported_zero_flags);

    s->align = zuvo_opt_get_size(opts, "align", 0);
    s->max_transfer = zuvo_opt_get_size(opts, "max-transfer", 0);
    s->opt_write_zero = zuvo_opt_get_size(opts, "opt-write-zero", 0);
    s->max_write_zero = zuvo_opt_get_size(opts, "max-write-zero", 0);
    s->opt_discard = zuvo_opt_get_size(opts, "opt-discard", 0);
    s->max_discard = zuvo_opt_get_size(opts, "max-discard", 0);
    ret = -EINVAL;
    if (!check_limits(bs, s, errp)) {
        goto out;
    }
    bdrv_debug_event(bs, BLKDBG_NONE);
    ret = 0;
out:
    zuvo_opts_del(opts);
    if (ret < 0) {
        // A failed open is not closed: the rules read so far go here.
        blkdebug_free_state(s);
    }
    return ret;
}

void blkdebug_close(BlockDriverState *bs)
{
    blkdebug_free_state(static_cast<BDRVBlkdebugState *>(bs->opaque));
}

int blkdebug_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

void blkdebug_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    if (s->align) {
        bs->bl.request_alignment = (uint32_t)s->align;
    }
    if (s->max_transfer) {
        bs->bl.max_transfer = (uint32_t)s->max_transfer;
    }
    if (s->opt_write_zero) {
        bs->bl.pwrite_zeroes_alignment = (uint32_t)s->opt_write_zero;
    }
    if (s->max_write_zero) {
        bs->bl.max_pwrite_zeroes = (int64_t)s->max_write_zero;
    }
    if (s->opt_discard) {
        bs->bl.pdiscard_alignment = (uint32_t)s->opt_discard;
    }
    if (s->max_discard) {
        bs->bl.max_pdiscard = (int64_t)s->max_discard;
    }
}

void blkdebug_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                         BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                         uint64_t *nperm, uint64_t *nshared)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nperm |= s->take_child_perms;
    *nshared &= ~s->unshare_child_perms;
}

void blkdebug_refresh_filename(BlockDriverState *bs)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    if (!bs->file->bs->exact_filename[0]) {
        return;
    }
    const ZDict *opts = bs->full_open_options;
    for (const ZDictEntry *e = zdict_first(opts); e; e = zdict_next(opts, e)) {
        const char *key = zdict_entry_key(e);
        if (strcmp(key, "config") && strcmp(key, "image") && strcmp(key, "x-image") &&
            strcmp(key, "driver")) {
            return;
        }
    }
    int n = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkdebug:%s:%s",
                     s->config_file ? s->config_file : "", bs->file->bs->exact_filename);
    if (n >= (int)sizeof(bs->exact_filename)) {
        bs->exact_filename[0] = '\0';
    }
}

// ---- requests ----

// The armed rule that REQUEST hits, if any: its error (0 lets the request
// go on), after its delay and, unless it is immediate, one trip through
// the event loop.
int coroutine_fn rule_check(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                            BlkdebugIOType iotype)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    BlkdebugRule *rule = nullptr;

    zuvo_mutex_lock(&s->lock);
    ZSIMPLEQ_FOREACH(rule, &s->active_rules, active_next)
    {
        int64_t at = rule->inject.offset;
        bool covers =
            at == -1 || (bytes && (uint64_t)at >= offset && (uint64_t)at - offset < bytes);
        if (covers && (rule->inject.iotype_mask & (1ULL << iotype))) {
            break;
        }
    }
    if (!rule) {
        zuvo_mutex_unlock(&s->lock);
        return 0;
    }
    bool immediately = rule->inject.immediately;
    int error = rule->inject.error;
    int64_t delay_ns = rule->inject.delay_ns;
    if (rule->inject.once) {
        ZSIMPLEQ_REMOVE(&s->active_rules, rule, BlkdebugRule, active_next);
        remove_rule(rule);
    }
    zuvo_mutex_unlock(&s->lock);

    if (delay_ns) {
        zuvo_co_sleep_ns(ZUVO_CLOCK_REALTIME, delay_ns);
    }
    if (!immediately) {
        aio_co_schedule(zuvo_get_current_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
    return -error;
}

void check_rw_shape(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint32_t align = bs->bl.request_alignment;
    assert(offset % align == 0);
    assert(bytes % align == 0);
    if (bs->bl.max_transfer) {
        assert(bytes <= bs->bl.max_transfer);
    }
}

int coroutine_fn blkdebug_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    check_rw_shape(bs, offset, bytes);
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes, BLKDEBUG_IO_TYPE_READ);
    if (err) {
        return err;
    }
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int coroutine_fn blkdebug_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    check_rw_shape(bs, offset, bytes);
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes, BLKDEBUG_IO_TYPE_WRITE);
    if (err) {
        return err;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

int coroutine_fn blkdebug_co_flush(BlockDriverState *bs)
{
    int err = rule_check(bs, 0, 0, BLKDEBUG_IO_TYPE_FLUSH);
    if (err) {
        return err;
    }
    return bdrv_co_flush(bs->file->bs);
}

// Whether [OFFSET, OFFSET + BYTES) stays inside one ALIGN-sized unit.
bool within_one_unit(int64_t offset, int64_t bytes, uint32_t align)
{
    return !align || offset % align == 0 || (offset + bytes) % align == 0 ||
           DIV_ROUND_UP(offset, align) == DIV_ROUND_UP(offset + bytes, align);
}

int coroutine_fn blkdebug_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           BdrvRequestFlags flags)
{
    uint32_t align = MAX(bs->bl.request_alignment, bs->bl.pwrite_zeroes_alignment);
    // Shorter than the unit: the caller's fallback gets exercised.
    if (bytes < align) {
        assert(within_one_unit(offset, bytes, align));
        return -ENOTSUP;
    }
    assert(offset % align == 0);
    assert(bytes % align == 0);
    if (bs->bl.max_pwrite_zeroes) {
        assert(bytes <= bs->bl.max_pwrite_zeroes);
    }
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes, BLKDEBUG_IO_TYPE_WRITE_ZEROES);
    if (err) {
        return err;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int coroutine_fn blkdebug_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    uint32_t align = bs->bl.pdiscard_alignment;
    if (bytes < bs->bl.request_alignment) {
        assert(within_one_unit(offset, bytes, align));
        return -ENOTSUP;
    }
    assert(offset % bs->bl.request_alignment == 0);
    assert(bytes % bs->bl.request_alignment == 0);
    if (align && bytes >= align) {
        assert(offset % align == 0);
        assert(bytes % align == 0);
    }
    if (bs->bl.max_pdiscard) {
        assert(bytes <= bs->bl.max_pdiscard);
    }
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes, BLKDEBUG_IO_TYPE_DISCARD);
    if (err) {
        return err;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int coroutine_fn blkdebug_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                          int64_t bytes, int64_t *pnum, int64_t *map,
                                          BlockDriverState **file)
{
    assert((offset | bytes) % bs->bl.request_alignment == 0);
    int err = rule_check(bs, (uint64_t)offset, (uint64_t)bytes, BLKDEBUG_IO_TYPE_BLOCK_STATUS);
    if (err) {
        return err;
    }
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    return BDRV_STATUS_RAW | BDRV_STATUS_OFFSET_VALID;
}

int64_t coroutine_fn blkdebug_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// ---- debug events and breakpoints ----

// Called with the lock held; the rule is gone afterwards.
void suspend_request(BDRVBlkdebugState *s, BlkdebugRule *rule)
{
    BlkdebugSuspendedReq *r = g_new0(BlkdebugSuspendedReq, 1);
    r->co = zuvo_coroutine_self();
    r->tag = g_strdup(rule->suspend.tag);
    remove_rule(rule);
    ZLIST_INSERT_HEAD(&s->suspended_reqs, r, next);
    if (blkdebug_chatty()) {
        printf("blkdebug: Suspended request '%s'\n", r->tag);
    }
}

void coroutine_fn blkdebug_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    assert((int)event >= 0 && event < BLKDBG__MAX);
    int actions_count[ACTION__MAX] = {};

    zuvo_mutex_lock(&s->lock);
    int old_state = s->state;
    int new_state = old_state;
    BlkdebugRule *rule, *next;
    ZLIST_FOREACH_SAFE(rule, &s->rules[event], next, next)
    {
        if (rule->state && rule->state != old_state) {
            continue;
        }
        actions_count[rule->action]++;
        switch (rule->action) {
        case ACTION_INJECT_ERROR:
            if (actions_count[ACTION_INJECT_ERROR] == 1) {
                ZSIMPLEQ_INIT(&s->active_rules);
            }
            ZSIMPLEQ_INSERT_HEAD(&s->active_rules, rule, active_next);
            break;
        case ACTION_SET_STATE:
            new_state = rule->set_state.new_state;
            break;
        case ACTION_SUSPEND:
            suspend_request(s, rule);
            break;
        }
    }
    s->state = new_state;
    zuvo_mutex_unlock(&s->lock);

    for (; actions_count[ACTION_SUSPEND] > 0; actions_count[ACTION_SUSPEND]--) {
        zuvo_coroutine_yield();
    }
}

int blkdebug_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    int blkdebug_event = zapi_enum_parse(&BlkdebugEvent_lookup, event, -1, nullptr);
    if (blkdebug_event < 0) {
        return -ENOENT;
    }
    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = (BlkdebugEvent)blkdebug_event;
    rule->action = ACTION_SUSPEND;
    rule->state = 0;
    rule->suspend.tag = g_strdup(tag);
    zuvo_mutex_lock(&s->lock);
    ZLIST_INSERT_HEAD(&s->rules[blkdebug_event], rule, next);
    zuvo_mutex_unlock(&s->lock);
    return 0;
}

// Resumes the first request suspended with TAG, or every one with ALL.
// Called and returns with the lock held; drops it while a resumed request
// runs, since that request may raise further events on this node.
int resume_req_by_tag(BDRVBlkdebugState *s, const char *tag, bool all)
{
    int ret = -ENOENT;
    for (;;) {
        BlkdebugSuspendedReq *r;
        ZLIST_FOREACH(r, &s->suspended_reqs, next)
        {
            if (!strcmp(r->tag, tag)) {
                break;
            }
        }
        if (!r) {
            return ret;
        }
        Coroutine *co = r->co;
        if (blkdebug_chatty()) {
            printf("blkdebug: Resuming request '%s'\n", r->tag);
        }
        ZLIST_REMOVE(r, next);
        g_free(r->tag);
        g_free(r);
        zuvo_mutex_unlock(&s->lock);
        zuvo_coroutine_enter(co);
        zuvo_mutex_lock(&s->lock);
        ret = 0;
        if (!all) {
            return ret;
        }
    }
}

int blkdebug_debug_resume(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    zuvo_mutex_lock(&s->lock);
    int ret = resume_req_by_tag(s, tag, false);
    zuvo_mutex_unlock(&s->lock);
    return ret;
}

int blkdebug_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    int ret = -ENOENT;
    zuvo_mutex_lock(&s->lock);
    for (auto &list : s->rules) {
        BlkdebugRule *rule, *next;
        ZLIST_FOREACH_SAFE(rule, &list, next, next)
        {
            if (rule->action == ACTION_SUSPEND && !strcmp(rule->suspend.tag, tag)) {
                remove_rule(rule);
                ret = 0;
            }
        }
    }
    if (resume_req_by_tag(s, tag, true) == 0) {
        ret = 0;
    }
    zuvo_mutex_unlock(&s->lock);
    return ret;
}

bool blkdebug_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = static_cast<BDRVBlkdebugState *>(bs->opaque);
    bool found = false;
    zuvo_mutex_lock(&s->lock);
    BlkdebugSuspendedReq *r;
    ZLIST_FOREACH(r, &s->suspended_reqs, next)
    {
        if (!strcmp(r->tag, tag)) {
            found = true;
            break;
        }
    }
    zuvo_mutex_unlock(&s->lock);
    return found;
}

void bdrv_blkdebug_init(void)
{
    bdrv_register(&bdrv_blkdebug);
}

} // namespace

BlockDriver bdrv_blkdebug = [] {
    BlockDriver d;
    d.format_name = "blkdebug";
    d.protocol_name = "blkdebug";
    d.instance_size = sizeof(BDRVBlkdebugState);
    d.is_filter = true;
    d.strong_runtime_opts = blkdebug_strong_runtime_opts;
    d.bdrv_parse_filename = blkdebug_parse_filename;
    d.bdrv_open = blkdebug_open;
    d.bdrv_close = blkdebug_close;
    d.bdrv_reopen_prepare = blkdebug_reopen_prepare;
    d.bdrv_child_perm = blkdebug_child_perm;
    d.bdrv_co_getlength = blkdebug_co_getlength;
    d.bdrv_refresh_filename = blkdebug_refresh_filename;
    d.bdrv_refresh_limits = blkdebug_refresh_limits;
    d.bdrv_co_preadv = blkdebug_co_preadv;
    d.bdrv_co_pwritev = blkdebug_co_pwritev;
    d.bdrv_co_flush_to_disk = blkdebug_co_flush;
    d.bdrv_co_pwrite_zeroes = blkdebug_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = blkdebug_co_pdiscard;
    d.bdrv_co_block_status = blkdebug_co_block_status;
    d.bdrv_co_debug_event = blkdebug_co_debug_event;
    d.bdrv_debug_breakpoint = blkdebug_debug_breakpoint;
    d.bdrv_debug_remove_breakpoint = blkdebug_debug_remove_breakpoint;
    d.bdrv_debug_resume = blkdebug_debug_resume;
    d.bdrv_debug_is_suspended = blkdebug_debug_is_suspended;
    return d;
}();

block_init(bdrv_blkdebug_init);
