// The debug log: item masks, the shared stream (published under RCU so it
// can be replaced while others write), per-thread files, and the "-dfilter"
// address ranges.
#include "util/osdep.h"
#include "util/log.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "util/range.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "trace/control.h"

#include <unistd.h>

uint32_t zuvo_loglevel;

static ZuvoMutex global_mutex;
static char *global_filename;
static FILE *global_file;
static bool log_per_thread;
static ZUVOLogChangeCB log_change_cb;
static GArray *debug_regions;
static int32_t counter;

static constinit thread_local FILE *thread_file;
static constinit thread_local Notifier zuvo_log_thread_cleanup_notifier;
static constinit thread_local int32_t log_depth;
// This thread's per-thread file number, taken once from counter.
static constinit thread_local int32_t log_thread_index = -1;

typedef struct RCUCloseFILE {
    struct rcu_head rcu = {};
    FILE *fd = nullptr;
} RCUCloseFILE;

ZUVO_CONSTRUCTOR(startup)
{
    zuvo_mutex_init(&global_mutex);
}

const ZUVOLogItem zuvo_log_items[] = {
    {CPU_LOG_TB_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB"},
    {CPU_LOG_TB_IN_ASM, "in_asm", "show target assembly code for each compiled TB"},
    {CPU_LOG_TB_OP, "op", "show micro ops for each compiled TB"},
    {CPU_LOG_TB_OP_OPT, "op_opt", "show micro ops after optimization"},
    {CPU_LOG_TB_OP_IND, "op_ind", "show micro ops before indirect lowering"},
    {LOG_TB_OP_PLUGIN, "op_plugin", "show micro ops before plugin injection"},
    {CPU_LOG_INT, "int", "show interrupts/exceptions in short format"},
    {CPU_LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)"},
    {CPU_LOG_TB_CPU, "cpu", "show CPU registers before entering a TB (lots of logs)"},
    {CPU_LOG_TB_FPU, "fpu", "include FPU registers in the 'cpu' logging"},
    {CPU_LOG_MMU, "mmu", "log MMU-related activities"},
    {CPU_LOG_PCALL, "pcall", "x86 only: show protected mode far calls/returns/exceptions"},
    {CPU_LOG_RESET, "cpu_reset", "show CPU state before CPU resets"},
    {LOG_UNIMP, "unimp", "log unimplemented functionality"},
    {LOG_GUEST_ERROR, "guest_errors",
     "log when the guest OS does something invalid (eg accessing a\n"
     "non-existent register)"},
    {CPU_LOG_PAGE, "page", "dump pages at beginning of user mode emulation"},
    {CPU_LOG_TB_NOCHAIN, "nochain",
     "do not chain compiled TBs so that \"exec\" and \"cpu\" show\n"
     "complete traces"},
    {CPU_LOG_PLUGIN, "plugin", "output from TCG plugins"},
    {LOG_STRACE, "strace", "log every user-mode syscall, its input, and its result"},
    {LOG_PER_THREAD, "tid", "open a separate log file per thread; filename must contain '%d'"},
    {CPU_LOG_TB_VPU, "vpu", "include VPU registers in the 'cpu' logging"},
    {LOG_INVALID_MEM, "invalid_mem", "log invalid memory accesses"},
    {0, nullptr, nullptr},
};

// A template's one "%d" replaced by NUM.  The name is never used as a
// format string: it is outside input.
static char *fill_template(const char *tmpl, long num)
{
    const char *pct = strchr(tmpl, '%');
    assert(pct && pct[1] == 'd');
    return g_strdup_printf("%.*s%ld%s", (int)(pct - tmpl), tmpl, num, pct + 2);
}

typedef enum {
    VFT_ERROR = -1,
    VFT_STDERR,
    VFT_STRDUP,
    VFT_PID_PRINTF,
} ValidFilenameTemplate;

static ValidFilenameTemplate valid_filename_template(const char *filename, bool per_thread,
                                                     Error **errp)
{
    if (filename) {
        const char *pidstr = strchr(filename, '%');
        if (pidstr) {
            // Exactly one "%d" and no other conversion.
            if (pidstr[1] != 'd' || strchr(pidstr + 2, '%')) {
                error_setg(errp, "Bad logfile template: %s", filename);
                return VFT_ERROR;
            }
            return per_thread ? VFT_STRDUP : VFT_PID_PRINTF;
        }
    }
    if (per_thread) {
        error_setg(errp, "Filename template with '%%d' required for 'tid'");
        return VFT_ERROR;
    }
    return filename ? VFT_STRDUP : VFT_STDERR;
}

static void rcu_close_file(RCUCloseFILE *r)
{
    fclose(r->fd);
    g_free(r);
}

static void zuvo_log_thread_cleanup(Notifier *n, void *unused)
{
    (void)n;
    (void)unused;
    if (thread_file != stderr) {
        fclose(thread_file);
    }
    thread_file = nullptr;
}

// The common core of the setters, under global_mutex.  Everything that can
// fail (classifying the name, opening the new file) happens before anything
// changes, so a failure leaves the earlier mask, name and stream in force.
static bool zuvo_set_log_internal(const char *filename, bool changed_name, int32_t log_flags,
                                  Error **errp)
{
    bool per_thread = (log_flags & LOG_PER_THREAD) != 0;
    char *new_filename = nullptr;

    if (log_per_thread) {
        per_thread = true;
        if (changed_name) {
            error_setg(errp, "Cannot change log filename after setting 'tid'");
            return false;
        }
    } else if (global_filename) {
        // Per-thread files can only be chosen together with the first name.
        per_thread = false;
    }

    if (changed_name) {
        switch (valid_filename_template(filename, per_thread, errp)) {
        case VFT_ERROR:
            return false;
        case VFT_STDERR:
            break;
        case VFT_STRDUP:
            new_filename = g_strdup(filename);
            break;
        case VFT_PID_PRINTF:
            new_filename = fill_template(filename, getpid());
            break;
        }
    } else {
        if (per_thread &&
            valid_filename_template(global_filename, true, errp) == VFT_ERROR) {
            return false;
        }
        new_filename = g_strdup(global_filename);
    }

    // A shared stream is needed unless per-thread mode is on (the mask is
    // never empty: it always carries LOG_TRACE).
    bool need_shared = !per_thread;
    FILE *logfile = global_file;
    if (logfile) {
        fflush(logfile);
    }
    bool drop_old = logfile && changed_name;
    FILE *opened = nullptr;
    if (need_shared && (!logfile || drop_old) && new_filename) {
        opened = fopen(new_filename, "w");
        if (!opened) {
            error_setg_errno(errp, errno, "Error opening logfile %s", new_filename);
            g_free(new_filename);
            return false;
        }
    }

    g_free(global_filename);
    global_filename = new_filename;
    if (per_thread) {
        zatomic_set(&log_per_thread, true);
    }
    zatomic_set(&zuvo_loglevel, (uint32_t)((log_flags & ~LOG_PER_THREAD) | LOG_TRACE));
    if (log_change_cb) {
        smp_mb();
        log_change_cb();
    }

    if (drop_old) {
        if (logfile != stderr) {
            RCUCloseFILE *r = g_new0(RCUCloseFILE, 1);
            r->fd = logfile;
            zatomic_rcu_set(&global_file, (FILE *)nullptr);
            call_rcu(r, rcu_close_file, rcu);
        }
        logfile = nullptr;
    }
    if (need_shared && !logfile) {
        zatomic_rcu_set(&global_file, opened ? opened : stderr);
    }
    return true;
}

bool zuvo_set_log(int32_t log_flags, Error **errp)
{
    zuvo_mutex_lock(&global_mutex);
    bool ret = zuvo_set_log_internal(nullptr, false, log_flags, errp);
    zuvo_mutex_unlock(&global_mutex);
    return ret;
}

bool zuvo_set_log_filename(const char *filename, Error **errp)
{
    zuvo_mutex_lock(&global_mutex);
    bool ret = zuvo_set_log_internal(filename, true, (int32_t)zuvo_loglevel, errp);
    zuvo_mutex_unlock(&global_mutex);
    return ret;
}

bool zuvo_set_log_filename_flags(const char *name, int32_t flags, Error **errp)
{
    zuvo_mutex_lock(&global_mutex);
    bool ret = zuvo_set_log_internal(name, true, flags, errp);
    zuvo_mutex_unlock(&global_mutex);
    return ret;
}

static FILE *zuvo_log_trylock_with_err(Error **errp)
{
    FILE *logfile = thread_file;

    if (!logfile) {
        if (zatomic_read(&log_per_thread)) {
            if (log_thread_index < 0) {
                log_thread_index = zatomic_fetch_inc(&counter);
            }
            char *filename = fill_template(global_filename, log_thread_index);
            logfile = fopen(filename, "w");
            if (!logfile) {
                error_setg_errno(errp, errno, "Error opening logfile %s for thread %d",
                                 filename, log_thread_index);
                g_free(filename);
                return nullptr;
            }
            g_free(filename);
            thread_file = logfile;
            zuvo_log_thread_cleanup_notifier.notify = zuvo_log_thread_cleanup;
            zuvo_thread_atexit_add(&zuvo_log_thread_cleanup_notifier);
        } else {
            rcu_read_lock();
            logfile = zatomic_rcu_read(&global_file);
            if (!logfile) {
                rcu_read_unlock();
                error_setg(errp, "Global log file output is not open");
                return nullptr;
            }
        }
    }

    if (logfile == stderr && log_depth == 0) {
        error_flush_stderr_pending();
    }
    flockfile(logfile);
    log_depth++;
    return logfile;
}

FILE *zuvo_log_trylock(void)
{
    return zuvo_log_trylock_with_err(nullptr);
}

FILE *zuvo_log_trylock_with_context(void)
{
    FILE *logfile = zuvo_log_trylock();
    if (logfile && log_depth == 1 && message_with_timestamp) {
        char *timestr = real_time_iso8601();
        fprintf(logfile, "%s ", timestr);
        g_free(timestr);
    }
    return logfile;
}

void zuvo_log_unlock(FILE *logfile)
{
    if (!logfile) {
        return;
    }
    assert(log_depth);
    log_depth--;
    fflush(logfile);
    funlockfile(logfile);
    // Only the shared stream was taken inside a read section.
    if (logfile != thread_file) {
        rcu_read_unlock();
    }
}

void zuvo_log(const char *fmt, ...)
{
    FILE *f = zuvo_log_trylock_with_context();
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f, fmt, ap);
        va_end(ap);
        zuvo_log_unlock(f);
    }
}

bool zuvo_log_enabled(void)
{
    if (zatomic_read(&log_per_thread)) {
        return true;
    }
    RCU_READ_LOCK_GUARD();
    return zatomic_rcu_read(&global_file) != nullptr;
}

bool zuvo_log_separate(void)
{
    if (zatomic_read(&log_per_thread)) {
        return true;
    }
    RCU_READ_LOCK_GUARD();
    FILE *logfile = zatomic_rcu_read(&global_file);
    return logfile && logfile != stderr;
}

void zuvo_log_register_change_cb(ZUVOLogChangeCB cb)
{
    log_change_cb = cb;
}

bool zuvo_log_in_addr_range(uint64_t addr)
{
    if (!debug_regions) {
        return true;
    }
    for (guint i = 0; i < debug_regions->len; i++) {
        Range *range = &g_array_index(debug_regions, Range, i);
        if (range_contains(range, addr)) {
            return true;
        }
    }
    return false;
}

// One "-dfilter" piece: a-b (ending at a, length b), a+b (starting at a,
// length b) or a..b (inclusive).
static bool parse_dfilter_piece(const char *r, Range *range, Error **errp)
{
    const char *range_op = strchr(r, '-');
    const char *r2 = range_op ? range_op + 1 : nullptr;
    if (!range_op) {
        range_op = strchr(r, '+');
        r2 = range_op ? range_op + 1 : nullptr;
    }
    if (!range_op) {
        range_op = strstr(r, "..");
        r2 = range_op ? range_op + 2 : nullptr;
    }
    if (!range_op) {
        error_setg(errp, "Bad range specifier");
        return false;
    }

    int op_len = (int)(r2 - range_op);
    const char *e = nullptr;
    uint64_t r1val, r2val;
    if (zuvo_strtou64(r, &e, 0, &r1val) || e != range_op) {
        error_setg(errp, "Invalid number to the left of %.*s", op_len, range_op);
        return false;
    }
    if (zuvo_strtou64(r2, nullptr, 0, &r2val)) {
        error_setg(errp, "Invalid number to the right of %.*s", op_len, range_op);
        return false;
    }

    uint64_t lob, upb;
    switch (*range_op) {
    case '+':
        // A zero length would wrap to the whole space at a == 0.
        if (r2val == 0) {
            error_setg(errp, "Invalid range");
            return false;
        }
        lob = r1val;
        upb = r1val + r2val - 1;
        break;
    case '-':
        if (r2val == 0) {
            error_setg(errp, "Invalid range");
            return false;
        }
        upb = r1val;
        lob = r1val - (r2val - 1);
        break;
    default:
        lob = r1val;
        upb = r2val;
        break;
    }
    if (lob > upb) {
        error_setg(errp, "Invalid range");
        return false;
    }
    range_set_bounds(range, lob, upb);
    return true;
}

void zuvo_set_dfilter_ranges(const char *filter_spec, Error **errp)
{
    if (debug_regions) {
        g_array_unref(debug_regions);
    }
    debug_regions = g_array_sized_new(false, false, sizeof(Range), 1);

    char **ranges = g_strsplit(filter_spec, ",", 0);
    for (char **r = ranges; *r; r++) {
        Range range;
        if (!parse_dfilter_piece(*r, &range, errp)) {
            break;
        }
        g_array_append_val(debug_regions, range);
    }
    g_strfreev(ranges);
}

int32_t zuvo_str_to_log_mask(const char *str)
{
    int32_t mask = 0;
    char **parts = g_strsplit(str, ",", 0);

    for (char **tmp = parts; *tmp; tmp++) {
        const char *word = *tmp;
        if (g_str_equal(word, "all")) {
            for (const ZUVOLogItem *item = zuvo_log_items; item->mask != 0; item++) {
                mask |= item->mask;
            }
        } else if (g_str_has_prefix(word, "trace:") && word[6] != '\0') {
            trace_enable_events(word + 6);
            mask |= LOG_TRACE;
        } else {
            const ZUVOLogItem *item;
            for (item = zuvo_log_items; item->mask != 0; item++) {
                if (g_str_equal(word, item->name)) {
                    break;
                }
            }
            if (item->mask == 0) {
                mask = 0;
                break;
            }
            mask |= item->mask;
        }
    }
    g_strfreev(parts);
    return mask;
}

void zuvo_print_log_usage(FILE *f)
{
    fprintf(f, "Log items (comma separated):\n");
    for (const ZUVOLogItem *item = zuvo_log_items; item->mask != 0; item++) {
        fprintf(f, "%-15s %s\n", item->name, item->help);
    }
    fprintf(f, "trace:PATTERN   enable trace events\n");
    fprintf(f, "\nUse \"-d trace:help\" to get a list of trace events.\n\n");
}
