// Report lines for people and the location stack that says where in the
// user's input a problem lies; GLib's log messages routed into reports;
// the plain print family; automatic identifiers.
#include "util/osdep.h"
#include "util/error-report.h"
#include "monitor/monitor.h"

#include <atomic>

bool message_with_timestamp;
bool error_with_guestname;
const char *error_guest_name;

static char *zuvo_glog_domains;

static Location std_loc = {.kind = LOC_NONE};
static Location *cur_loc = &std_loc;

static std::atomic<void (*)(void)> stderr_pending;

void error_set_stderr_pending(void (*write_out)(void))
{
    stderr_pending.store(write_out, std::memory_order_release);
}

void error_flush_stderr_pending(void)
{
    if (void (*write_out)(void) = stderr_pending.load(std::memory_order_acquire)) {
        write_out();
    }
}

// Output of one report goes either to the current human monitor or to
// standard error; a null monitor means standard error.
G_GNUC_PRINTF(2, 0)
static int report_vprintf(MonitorHMP *mon, const char *fmt, va_list ap)
{
    if (mon) {
        return monitor_hmp_vprintf(mon, fmt, ap);
    }
    return vfprintf(stderr, fmt, ap);
}

G_GNUC_PRINTF(2, 3)
static int report_printf(MonitorHMP *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = report_vprintf(mon, fmt, ap);
    va_end(ap);
    return ret;
}

int error_vprintf(const char *fmt, va_list ap)
{
    MonitorHMP *mon = monitor_cur_hmp();
    if (!mon) {
        error_flush_stderr_pending();
    }
    return report_vprintf(mon, fmt, ap);
}

int error_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = error_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

Location *loc_push_restore(Location *loc)
{
    assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

Location *loc_push_none(Location *loc)
{
    loc->kind = LOC_NONE;
    loc->prev = nullptr;
    return loc_push_restore(loc);
}

Location *loc_pop(Location *loc)
{
    assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = nullptr;
    return loc;
}

Location *loc_save(Location *loc)
{
    *loc = *cur_loc;
    loc->prev = nullptr;
    return loc;
}

void loc_restore(Location *loc)
{
    Location *prev = cur_loc->prev;
    assert(!loc->prev);
    *cur_loc = *loc;
    cur_loc->prev = prev;
}

void loc_set_none(void)
{
    cur_loc->kind = LOC_NONE;
}

void loc_set_cmdline(char **argv, int idx, int cnt)
{
    cur_loc->kind = LOC_CMDLINE;
    cur_loc->num = cnt;
    cur_loc->ptr = argv + idx;
}

void loc_set_file(const char *fname, int lno)
{
    assert(fname || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = lno;
    if (fname) {
        cur_loc->ptr = fname;
    }
}

static void print_loc(MonitorHMP *mon, const char *sep)
{
    switch (cur_loc->kind) {
    case LOC_CMDLINE: {
        char *const *argp = static_cast<char *const *>(cur_loc->ptr);
        for (int i = 0; i < cur_loc->num; i++) {
            report_printf(mon, "%s%s", sep, argp[i]);
            sep = " ";
        }
        report_printf(mon, ": ");
        break;
    }
    case LOC_FILE:
        report_printf(mon, "%s:", static_cast<const char *>(cur_loc->ptr));
        if (cur_loc->num) {
            report_printf(mon, "%d:", cur_loc->num);
        }
        report_printf(mon, " ");
        break;
    default:
        report_printf(mon, "%s", sep);
        break;
    }
}

char *real_time_iso8601(void)
{
    GDateTime *now = g_date_time_new_now_utc();
    char *text = g_date_time_format_iso8601(now);
    g_date_time_unref(now);
    return text;
}

G_GNUC_PRINTF(2, 0)
static void vreport(report_type type, const char *fmt, va_list ap)
{
    MonitorHMP *mon = monitor_cur_hmp();
    const char *sep = "";

    if (!mon) {
        error_flush_stderr_pending();
        // The whole line under the stream's lock, so threads don't interleave.
        flockfile(stderr);
        if (message_with_timestamp) {
            char *timestr = real_time_iso8601();
            fprintf(stderr, "%s ", timestr);
            g_free(timestr);
        }
        if (error_with_guestname && error_guest_name) {
            fprintf(stderr, "%s ", error_guest_name);
        }
        const char *prgname = g_get_prgname();
        if (prgname) {
            fprintf(stderr, "%s:", prgname);
            sep = " ";
        }
    }

    print_loc(mon, sep);

    switch (type) {
    case REPORT_TYPE_ERROR:
        break;
    case REPORT_TYPE_WARNING:
        report_printf(mon, "warning: ");
        break;
    case REPORT_TYPE_INFO:
        report_printf(mon, "info: ");
        break;
    }

    report_vprintf(mon, fmt, ap);
    report_printf(mon, "\n");

    if (!mon) {
        funlockfile(stderr);
    }
}

void error_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_ERROR, fmt, ap);
}

void warn_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_WARNING, fmt, ap);
}

void info_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_INFO, fmt, ap);
}

void error_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
}

void warn_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
}

void info_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_INFO, fmt, ap);
    va_end(ap);
}

G_GNUC_PRINTF(3, 0)
static bool vreport_once(report_type type, bool *printed, const char *fmt, va_list ap)
{
    assert(printed);
    if (*printed) {
        return false;
    }
    *printed = true;
    vreport(type, fmt, ap);
    return true;
}

bool error_report_once_cond(bool *printed, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ret = vreport_once(REPORT_TYPE_ERROR, printed, fmt, ap);
    va_end(ap);
    return ret;
}

bool warn_report_once_cond(bool *printed, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ret = vreport_once(REPORT_TYPE_WARNING, printed, fmt, ap);
    va_end(ap);
    return ret;
}

// Debug and informational messages pass only for the domains named in
// G_MESSAGES_DEBUG (or all of them with "all").
static bool glog_domain_wanted(const char *domain)
{
    if (!zuvo_glog_domains) {
        return false;
    }
    if (strcmp(zuvo_glog_domains, "all") == 0) {
        return true;
    }
    return domain && strstr(zuvo_glog_domains, domain);
}

static void zuvo_log_func(const gchar *log_domain, GLogLevelFlags log_level,
                          const gchar *message, gpointer user_data)
{
    (void)user_data;
    int level = log_level & ~(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL);
    const char *domain = log_domain ? log_domain : "";
    const char *colon = log_domain ? ": " : "";

    switch (level) {
    case G_LOG_LEVEL_DEBUG:
    case G_LOG_LEVEL_INFO:
        if (!glog_domain_wanted(log_domain)) {
            break;
        }
        info_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_MESSAGE:
        info_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_WARNING:
        warn_report("%s%s%s", domain, colon, message);
        break;
    case G_LOG_LEVEL_CRITICAL:
    case G_LOG_LEVEL_ERROR:
        error_report("%s%s%s", domain, colon, message);
        break;
    default:
        break;
    }
}

void error_init(const char *argv0)
{
    const char *p = strrchr(argv0, '/');
    g_set_prgname(p ? p + 1 : argv0);

    g_log_set_default_handler(zuvo_log_func, nullptr);
    g_warn_if_fail(zuvo_glog_domains == NULL);
    g_free(zuvo_glog_domains);
    zuvo_glog_domains = g_strdup(g_getenv("G_MESSAGES_DEBUG"));
}

int zuvo_vprintf(const char *fmt, va_list ap)
{
    MonitorHMP *mon = monitor_cur_hmp();
    if (mon) {
        return monitor_hmp_vprintf(mon, fmt, ap);
    }
    if (monitor_cur()) {
        // A JSON monitor takes no free text.
        return -1;
    }
    return vprintf(fmt, ap);
}

int zuvo_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = zuvo_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

int zuvo_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
    if (stream) {
        return vfprintf(stream, fmt, ap);
    }
    MonitorHMP *mon = monitor_cur_hmp();
    return mon ? monitor_hmp_vprintf(mon, fmt, ap) : -1;
}

int zuvo_fprintf(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = zuvo_vfprintf(stream, fmt, ap);
    va_end(ap);
    return ret;
}

bool id_wellformed(const char *id)
{
    if (!g_ascii_isalpha(id[0])) {
        return false;
    }
    for (int i = 1; id[i]; i++) {
        if (!g_ascii_isalnum(id[i]) && !strchr("-._", id[i])) {
            return false;
        }
    }
    return true;
}

static const char *const id_subsys_str[ID_MAX] = {"zdev", "block", "chr", "net"};
static uint64_t id_counters[ID_MAX];

char *id_generate(IdSubSystems id)
{
    assert(id < ID_MAX);
    int rnd = g_random_int_range(0, 100);
    return g_strdup_printf("%c%s%" PRIu64 "%02d", '#', id_subsys_str[id], id_counters[id]++,
                           rnd);
}
