// Human-monitor commands over management services: guest memory dumps,
// record/replay, COLO, the dirty-rate measurement, the firmware log, SGX,
// the Rocker switch and the statistics.  Each calls the management handler and prints its
// result or error.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "chardev/char-fe.h"
#include "monitor-internal.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zapi/zapi-commands-dump.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-commands-replay.h"
#include "zapi/zapi-commands-rocker.h"
#include "zapi/zapi-commands-stats.h"
#include "zobject/zdict.h"

namespace
{

// Everything hmp_dump_guest_memory parsed for one dump, on the heap because the coroutine may
// still need it after that function has returned. hmp_dump_co owns the struct and frees it
// together with protocol; mon is borrowed.
struct HmpDump {
    MonitorHMP *mon;
    bool paging;
    char *protocol;
    bool detach;
    bool has_begin;
    int64_t begin;
    bool has_length;
    int64_t length;
    DumpGuestMemoryFormat format;
};

// Runs one dump to its end and then undoes what hmp_dump_guest_memory set up before entering it:
// the current-monitor entry for this coroutine and the suspend count of the monitor. The order
// matters, because the error has to be printed while this monitor is still current and still
// suspended, ahead of the next prompt.
void coroutine_fn hmp_dump_co(void *opaque)
{
    auto *d = static_cast<HmpDump *>(opaque);
    Error *err = nullptr;
    zmp_dump_guest_memory(d->paging, d->protocol, true, d->detach, d->has_begin, d->begin,
                          d->has_length, d->length, true, d->format, &err);
    // The error goes to the current monitor, still this one.
    hmp_handle_error(d->mon, err);
    monitor_set_cur(zuvo_coroutine_self(), nullptr);
    MonitorHMP *mon = d->mon;
    // Pairs with the monitor_suspend in hmp_dump_guest_memory. It comes before the wake-up below,
    // since zmp_human_monitor_command tests suspend_cnt again when it wakes and would go back to
    // waiting if the count were still above zero.
    monitor_resume(&mon->parent_obj);
    // Set when the management command has reached its wait loop. If the dump ends earlier, the
    // flag is false, nobody is woken, and that loop finds the count at zero and is skipped.
    // Clearing the flag first keeps one wait to one wake-up.
    if (mon->line_waiting) {
        mon->line_waiting = false;
        aio_co_wake(mon->line_co);
    }
    g_free(d->protocol);
    g_free(d);
}

} // namespace

// Turns the options into a format and a range, then dumps either in a coroutine while this monitor
// is suspended or directly in the call. Both ways end in zmp_dump_guest_memory with the same
// arguments, so a new option has to be added to HmpDump as well as to the direct call.
void hmp_dump_guest_memory(MonitorHMP *mon, const ZDict *zdict)
{
    bool paging = zdict_get_try_bool(zdict, "paging", false);
    bool detach = zdict_get_try_bool(zdict, "detach", false);
    bool windmp = zdict_get_try_bool(zdict, "windmp", false);
    bool zlib = zdict_get_try_bool(zdict, "zlib", false);
    bool lzo = zdict_get_try_bool(zdict, "lzo", false);
    bool snappy = zdict_get_try_bool(zdict, "snappy", false);
    bool raw = zdict_get_try_bool(zdict, "raw", false);
    // begin and length are optional and independent, so presence is passed as its own flag: an
    // explicit begin of 0 differs from no begin at all.
    bool has_begin = zdict_haskey(zdict, "begin");
    bool has_length = zdict_haskey(zdict, "length");
    int64_t begin = has_begin ? zdict_get_int(zdict, "begin") : 0;
    int64_t length = has_length ? zdict_get_int(zdict, "length") : 0;
    Error *err = nullptr;
    // These four switches name a format and exclude one another; zlib with windmp, for instance,
    // sums to 2 and is refused. raw is left out of the sum because it modifies a compressed format
    // instead of naming one.
    if (int(zlib) + int(lzo) + int(snappy) + int(windmp) > 1) {
        error_setg(&err, "only one of '-z|-l|-s|-w' can be set");
        hmp_handle_error(mon, err);
        return;
    }
    // With none of the four switches the format stays ELF. raw is looked at inside the compressed
    // branches: zlib alone gives KDUMP_ZLIB, zlib with raw gives KDUMP_RAW_ZLIB.
    DumpGuestMemoryFormat format = DUMP_GUEST_MEMORY_FORMAT_ELF;
    if (windmp) {
        format = DUMP_GUEST_MEMORY_FORMAT_WIN_DMP;
    } else if (zlib) {
        format =
            raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB : DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB;
    } else if (lzo) {
        format = raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO : DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO;
    } else if (snappy) {
        format =
            raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_SNAPPY : DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY;
    }
    // A filename of /tmp/vm.dump becomes file:/tmp/vm.dump. The string is freed at return unless
    // g_steal_pointer below has handed it to HmpDump, which leaves prot null here and hmp_dump_co
    // as the owner.
    g_autofree char *prot = g_strconcat("file:", zdict_get_str(zdict, "filename"), nullptr);
    if (!zuvo_in_coroutine() &&
        (zuvo_chr_fe_backend_connected(&mon->parent_obj.chr) || mon->line_co)) {
        // The dump waits in a coroutine of its own while this monitor takes
        // no input; the prompt (or a management client's answer, whose
        // coroutine keeps the monitor until then) comes back with the
        // outcome, and the main loop (and every other monitor) keeps
        // running meanwhile.  A line run outside such a coroutine (a
        // monitor without a device, gone when the line returns) dumps in
        // the line.
        auto *d = g_new0(HmpDump, 1);
        *d = {mon,    paging, g_steal_pointer(&prot), detach, has_begin, begin, has_length,
              length, format};
        Coroutine *co = zuvo_coroutine_create(hmp_dump_co, d);
        // The current monitor is kept per coroutine, so the new one needs its own entry before it
        // first runs; without it the error printed by hmp_dump_co would not reach this monitor.
        monitor_set_cur(co, &mon->parent_obj);
        // Suspend before entering: the coroutine may run to its end inside aio_co_enter, and its
        // monitor_resume must find a count to take back.
        monitor_suspend(&mon->parent_obj);
        aio_co_enter(zuvo_get_aio_context(), co);
        return;
    }
    zmp_dump_guest_memory(paging, prot, true, detach, has_begin, begin, has_length, length, true,
                          format, &err);
    hmp_handle_error(mon, err);
}

void hmp_info_dump(MonitorHMP *mon, const ZDict *)
{
    DumpQueryResult *result = zmp_query_dump(&error_abort);
    monitor_hmp_printf(mon, "Status: %s\n", zapi_enum_lookup(&DumpStatus_lookup, result->status));
    // A total of zero would make the division meaningless, so the percentage is left out then.
    // With completed 1 and total 4 the line reads Finished: 25.00 %.
    if (result->status == DUMP_STATUS_ACTIVE && result->total) {
        monitor_hmp_printf(mon, "Finished: %.2f %%\n",
                           double(result->completed) * 100 / double(result->total));
    }
    zapi_free_DumpQueryResult(result);
}

void hmp_info_replay(MonitorHMP *mon, const ZDict *)
{
    ReplayInfo *info = zmp_query_replay(&error_abort);
    if (info->mode == REPLAY_MODE_NONE) {
        monitor_hmp_printf(mon, "Record/replay is not active\n");
    } else {
        monitor_hmp_printf(mon, "%s execution '%s': instruction count = %" PRId64 "\n",
                           info->mode == REPLAY_MODE_RECORD ? "Recording" : "Replaying",
                           info->filename ? info->filename : "", info->icount);
    }
    zapi_free_ReplayInfo(info);
}

void hmp_replay_break(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_replay_break(zdict_get_try_int(zdict, "icount", -1), &err);
    hmp_handle_error(mon, err);
}

void hmp_replay_delete_break(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_replay_delete_break(&err);
    hmp_handle_error(mon, err);
}

void hmp_replay_seek(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_replay_seek(zdict_get_try_int(zdict, "icount", -1), &err);
    hmp_handle_error(mon, err);
}

void hmp_x_colo_lost_heartbeat(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_x_colo_lost_heartbeat(&err);
    hmp_handle_error(mon, err);
}

// Starts a measurement and returns without its outcome; the figures are read later through
// hmp_info_dirty_rate. Argument errors found here are printed directly, those found by
// zmp_calc_dirty_rate go through hmp_handle_error.
void hmp_calc_dirty_rate(MonitorHMP *mon, const ZDict *zdict)
{
    int64_t sec = zdict_get_try_int(zdict, "second", 0);
    int64_t sample_pages = zdict_get_try_int(zdict, "sample_pages_per_GB", -1);
    bool dirty_ring = zdict_get_try_bool(zdict, "dirty_ring", false);
    bool dirty_bitmap = zdict_get_try_bool(zdict, "dirty_bitmap", false);
    if (!sec) {
        monitor_hmp_printf(mon, "Incorrect period length specified!\n");
        return;
    }
    if (dirty_ring && dirty_bitmap) {
        monitor_hmp_printf(mon, "Either dirty ring or dirty bitmap can be specified!\n");
        return;
    }
    DirtyRateMeasureMode mode = dirty_bitmap ? DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP
                                : dirty_ring ? DIRTY_RATE_MEASURE_MODE_DIRTY_RING
                                             : DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    Error *err = nullptr;
    // -1 stands for no sample_pages_per_GB given and turns into a false presence flag, so the
    // callee does not take it for a page count.
    zmp_calc_dirty_rate(sec, false, TIME_UNIT_SECOND, sample_pages != -1, sample_pages, true, mode,
                        &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_hmp_printf(mon, "Starting dirty rate measurement with period %" PRIi64 " seconds\n",
                       sec);
    monitor_hmp_printf(mon, "[Please use 'info dirty_rate' to check results]\n");
}

void hmp_info_dirty_rate(MonitorHMP *mon, const ZDict *)
{
    DirtyRateInfo *info = zmp_query_dirty_rate(true, TIME_UNIT_SECOND, &error_abort);
    monitor_hmp_printf(mon, "Status: %s\n",
                       zapi_enum_lookup(&DirtyRateStatus_lookup, info->status));
    monitor_hmp_printf(mon, "Start Time: %" PRIi64 " (ms)\n", info->start_time);
    if (info->mode == DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        monitor_hmp_printf(mon, "Sample Pages: %" PRIu64 " (per GB)\n", info->sample_pages);
    }
    monitor_hmp_printf(mon, "Period: %" PRIi64 " (sec)\n", info->calc_time);
    monitor_hmp_printf(mon, "Mode: %s\n",
                       zapi_enum_lookup(&DirtyRateMeasureMode_lookup, info->mode));
    monitor_hmp_printf(mon, "Dirty rate: ");
    if (info->has_dirty_rate) {
        monitor_hmp_printf(mon, "%" PRIi64 " (MB/s)\n", info->dirty_rate);
        for (DirtyRateVcpuList *v = info->vcpu_dirty_rate; v; v = v->next) {
            monitor_hmp_printf(mon, "vcpu[%" PRIi64 "], Dirty rate: %" PRIi64 " (MB/s)\n",
                               v->value->id, v->value->dirty_rate);
        }
    } else {
        monitor_hmp_printf(mon, "(not ready)\n");
    }
    zapi_free_DirtyRateInfo(info);
}

void hmp_info_firmware_log(MonitorHMP *mon, const ZDict *zdict)
{
    bool has_max = zdict_haskey(zdict, "max-size");
    uint64_t max_size = has_max ? uint64_t(zdict_get_int(zdict, "max-size")) : 0;
    Error *err = nullptr;
    FirmwareLog *log = zmp_query_firmware_log(has_max, max_size, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    // The log is base64 text; show it decoded, with C escapes for anything
    // but the line ends (the bytes are the guest firmware's).
    size_t len = 0;
    // The decoded bytes carry a length but no terminating NUL; g_strndup copies them and adds the
    // one that g_strescape relies on.
    g_autofree guchar *bytes = g_base64_decode(log->log, &len);
    g_autofree char *text = g_strndup(reinterpret_cast<const char *>(bytes), len);
    if (log->version) {
        // No exceptions are passed here, so even a line end inside the version is escaped and the
        // heading stays on one line. In the log text below, CR and LF pass through, while an ESC
        // byte is shown as \033.
        g_autofree char *version = g_strescape(log->version, nullptr);
        monitor_hmp_printf(mon, "[ firmware version: %s ]\n", version);
    }
    g_autofree char *shown = g_strescape(text, "\r\n");
    monitor_hmp_printf(mon, "%s\n", shown);
    zapi_free_FirmwareLog(log);
}

void hmp_info_sgx(MonitorHMP *mon, const ZDict *)
{
    monitor_hmp_printf(mon, "SGX is not available in this ZUVO\n");
}

void hmp_rocker(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zapi_free_RockerSwitch(zmp_query_rocker(zdict_get_str(zdict, "name"), &err));
    hmp_handle_error(mon, err);
}

void hmp_rocker_ports(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zapi_free_RockerPortList(zmp_query_rocker_ports(zdict_get_str(zdict, "name"), &err));
    hmp_handle_error(mon, err);
}

void hmp_rocker_of_dpa_flows(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    bool has_tbl = zdict_haskey(zdict, "tbl_id");
    int64_t tbl = has_tbl ? zdict_get_int(zdict, "tbl_id") : 0;
    // The value is tested as int64_t, before it is handed on as a table number: 4294967295 passes,
    // 4294967296 and -1 are refused. A missing tbl_id gives 0, which passes, and has_tbl tells the
    // query that no table was chosen.
    if (tbl < 0 || tbl > UINT32_MAX) {
        error_setg(&err, "Parameter '%s' expects %s", "tbl-id", "uint32_t");
        hmp_handle_error(mon, err);
        return;
    }
    zapi_free_RockerOfDpaFlowList(
        zmp_query_rocker_of_dpa_flows(zdict_get_str(zdict, "name"), has_tbl, tbl, &err));
    hmp_handle_error(mon, err);
}

void hmp_rocker_of_dpa_groups(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    bool has_type = zdict_haskey(zdict, "type");
    int64_t type = has_type ? zdict_get_int(zdict, "type") : 0;
    // Same scheme with an 8-bit range: 255 is accepted, 256 is refused, and a missing type passes
    // as 0 with has_type false.
    if (type < 0 || type > UINT8_MAX) {
        error_setg(&err, "Parameter '%s' expects %s", "type", "uint8_t");
        hmp_handle_error(mon, err);
        return;
    }
    zapi_free_RockerOfDpaGroupList(
        zmp_query_rocker_of_dpa_groups(zdict_get_str(zdict, "name"), has_type, type, &err));
    hmp_handle_error(mon, err);
}

// ---- info stats --------------------------------------------------------------------------

namespace
{

// Prints the scale and unit of a statistic inside the parentheses opened by print_stats_results.
// Seconds and bytes get a short prefixed symbol where a prefix exists for the exponent; other
// cases spell out the factor, as in * 10^2, followed by the unit's name if there is one.
void print_stats_unit(MonitorHMP *mon, const StatsSchemaValue *value)
{
    int base = value->has_base ? value->base : 0;
    int exponent = value->exponent;
    if (!value->has_unit) {
        if (exponent) {
            monitor_hmp_printf(mon, "* %d^%d%s", base, exponent, "");
        }
        return;
    }
    const char *name = zapi_enum_lookup(&StatsUnit_lookup, value->unit);
    if (value->unit == STATS_UNIT_SECONDS || value->unit == STATS_UNIT_BYTES) {
        const char *unit = value->unit == STATS_UNIT_SECONDS ? "s" : "B";
        // SI prefixes are used for multiples of three from -18 to 18; -9 with seconds prints ns.
        // In C++ the remainder of a negative multiple is 0 too, so the test works on both sides of
        // zero.
        if (base == 10 && exponent >= -18 && exponent <= 18 && exponent % 3 == 0) {
            monitor_hmp_printf(mon, "%s%s", si_prefix(exponent), unit);
        } else if (base == 2 && exponent >= 0 && exponent <= 60 && exponent % 10 == 0) {
            monitor_hmp_printf(mon, "%s%s", iec_binary_prefix(exponent), unit);
        } else if (exponent == 0) {
            monitor_hmp_printf(mon, "%s", unit);
        } else {
            monitor_hmp_printf(mon, "* %d^%d%s", base, exponent, " ");
            monitor_hmp_printf(mon, "%s", name);
        }
        return;
    }
    if (exponent) {
        monitor_hmp_printf(mon, "* %d^%d%s", base, exponent, " ");
    }
    monitor_hmp_printf(mon, "%s", name);
}

// Prints one provider's results by joining two lists: the values in result and their description
// in the schema for the same provider and target. The schema supplies type, unit and bucket size,
// so a value without an entry cannot be shown and ends the listing.
void print_stats_results(MonitorHMP *mon, StatsTarget target, bool show_provider,
                         StatsResult *result, StatsSchemaList *schemas)
{
    StatsSchemaValueList *values = nullptr;
    for (StatsSchemaList *s = schemas; s; s = s->next) {
        if (s->value->provider == result->provider && s->value->target == target) {
            values = s->value->stats;
            break;
        }
    }
    const char *provider = zapi_enum_lookup(&StatsProvider_lookup, result->provider);
    if (!values) {
        monitor_hmp_printf(mon, "failed to find schema list for %s\n", provider);
        return;
    }
    if (show_provider) {
        monitor_hmp_printf(mon, "provider: %s\n", provider);
    }
    // Statistics come in schema order: each search goes on after the last match.
    StatsSchemaValueList *from = values;
    // With schema names a, b, c and results a, c, the search for c starts at b and walks past it.
    // A result b arriving after c would not be found, since from has already moved beyond it.
    for (StatsList *l = result->stats; l; l = l->next) {
        Stats *stat = l->value;
        StatsSchemaValueList *v = from;
        while (v && strcmp(v->value->name, stat->name)) {
            v = v->next;
        }
        if (!v) {
            monitor_hmp_printf(mon, "failed to find schema entry for %s\n", stat->name);
            return;
        }
        from = v->next;
        const StatsSchemaValue *sv = v->value;
        // The comma is printed under the same condition that makes print_stats_unit print
        // something, a unit or a nonzero exponent; change the two together.
        monitor_hmp_printf(mon, "    %s (%s%s", stat->name,
                           zapi_enum_lookup(&StatsType_lookup, sv->type),
                           sv->has_unit || sv->exponent ? ", " : "");
        print_stats_unit(mon, sv);
        if (sv->type == STATS_TYPE_LINEAR_HISTOGRAM && sv->has_bucket_size) {
            monitor_hmp_printf(mon, ", bucket size=%d", int(sv->bucket_size));
        }
        monitor_hmp_printf(mon, ")");
        switch (stat->value->type) {
        case ZTYPE_ZNUM:
            monitor_hmp_printf(mon, ": %lld\n", (long long)stat->value->u.scalar);
            break;
        case ZTYPE_ZBOOL:
            monitor_hmp_printf(mon, ": %s\n", stat->value->u.boolean ? "yes" : "no");
            break;
        // What is neither number nor boolean is read as a list, numbered from 1: values 5 and 7
        // print as [1]=5 [2]=7.
        default: {
            monitor_hmp_printf(mon, ": ");
            int i = 1;
            for (uint64List *b = stat->value->u.list; b; b = b->next, i++) {
                monitor_hmp_printf(mon, "[%d]=%lld ", i, (long long)b->value);
            }
            monitor_hmp_printf(mon, "\n");
            break;
        }
        }
    }
}

// The filter of the monitor's listing: TARGET, the names (a comma-separated
// list, "*" for all) and the provider (none: all), for the CPU at PATH.
StatsFilter *stats_filter(StatsTarget target, const char *names, const char *cpu_path,
                          bool has_provider, StatsProvider provider)
{
    StatsFilter *filter = g_new0(StatsFilter, 1);
    filter->target = target;
    if (target == STATS_TARGET_VCPU) {
        // Without a current CPU (a machine without CPUs) the list stays
        // empty: nothing is selected rather than every vCPU.
        filter->u.vcpu.has_vcpus = true;
        if (cpu_path) {
            zapi_list_prepend(&filter->u.vcpu.vcpus, g_strdup(cpu_path));
        }
    }
    if (!names && !has_provider) {
        return filter;
    }
    filter->has_providers = true;
    for (int p = 0; p < STATS_PROVIDER__MAX; p++) {
        if (has_provider && p != int(provider)) {
            continue;
        }
        StatsRequest *request = g_new0(StatsRequest, 1);
        request->provider = StatsProvider(p);
        if (names && strcmp(names, "*")) {
            request->has_names = true;
            g_auto(GStrv) parts = g_strsplit(names, ",", -1);
            // Prepending reverses, so the parts are taken from the back: for a,b first b and then
            // a goes in, and the list reads a, b.
            for (int i = g_strv_length(parts) - 1; i >= 0; i--) {
                zapi_list_prepend(&request->names, g_strdup(parts[i]));
            }
        }
        zapi_list_prepend(&filter->providers, request);
    }
    return filter;
}

} // namespace

// Fetches the schemas first and the values second, then has print_stats_results join them. Past
// the check of the schema query there is no early return, so the three frees at the end are
// reached on success and on error alike.
void hmp_info_stats(MonitorHMP *mon, const ZDict *zdict)
{
    const char *target_str = zdict_get_str(zdict, "target");
    const char *provider_str = zdict_get_try_str(zdict, "provider");
    const char *names = zdict_get_try_str(zdict, "names");
    int target = zapi_enum_parse(&StatsTarget_lookup, target_str, -1, nullptr);
    if (target < 0) {
        monitor_hmp_printf(mon, "invalid stats target %s\n", target_str);
        return;
    }
    // -1 means no provider was asked for. It is turned into a false flag with a filler 0 for the
    // calls, and also makes print_stats_results name the provider of each block.
    int provider = -1;
    if (provider_str) {
        provider = zapi_enum_parse(&StatsProvider_lookup, provider_str, -1, nullptr);
        if (provider < 0) {
            monitor_hmp_printf(mon, "invalid stats provider %s\n", provider_str);
            return;
        }
    }
    Error *err = nullptr;
    StatsSchemaList *schemas =
        zmp_query_stats_schemas(provider >= 0, StatsProvider(provider >= 0 ? provider : 0), &err);
    if (err) {
        monitor_hmp_printf(mon, "%s\n", error_get_pretty(err));
        error_free(err);
        return;
    }
    g_autofree char *cpu_path = nullptr;
    if (target == STATS_TARGET_VCPU) {
        // monitor_hmp_get_cpu falls back to the first CPU if none was chosen; without CPUs
        // cpu_path stays null and stats_filter builds a filter that selects no vCPU.
        if (CPUState *cpu = monitor_hmp_get_cpu(mon)) {
            cpu_path = object_get_canonical_path(OBJECT(cpu));
        }
    }
    StatsFilter *filter = stats_filter(StatsTarget(target), names, cpu_path, provider >= 0,
                                       StatsProvider(provider >= 0 ? provider : 0));
    StatsResultList *results = zmp_query_stats(filter, &err);
    if (err) {
        monitor_hmp_printf(mon, "%s\n", error_get_pretty(err));
        error_free(err);
    } else {
        for (StatsResultList *r = results; r; r = r->next) {
            print_stats_results(mon, StatsTarget(target), provider < 0, r->value, schemas);
        }
    }
    zapi_free_StatsResultList(results);
    zapi_free_StatsFilter(filter);
    zapi_free_StatsSchemaList(schemas);
}
