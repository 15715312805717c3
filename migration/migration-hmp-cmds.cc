// The human monitor's migration status and settings: "info migrate",
// "info migrate_capabilities", "info migrate_parameters",
// "migrate_set_capability" and "migrate_set_parameter" with their
// completions.
#include "util/osdep.h"
#include "migration/migration.h"
#include "migration/channel.h"
#include "migration/options.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "system/system.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/timer.h"
#include "util/readline.h"
#include "util/sockets.h"
#include "zapi/string-input-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-migration.h"
#include "zapi/zapi-visit-migration.h"
#include "zobject/zdict.h"

namespace
{

const char *on_off(bool b)
{
    return b ? "on" : "off";
}

// The name comes from the same table that hmp_migrate_set_parameter parses with, so a name printed
// by "info migrate_parameters" can be typed back as it stands.
const char *param_name(MigrationParameter p)
{
    return zapi_enum_lookup(&MigrationParameter_lookup, p);
}

// SIZE as size_to_str renders it, between PREFIX and SUFFIX.
void print_size(MonitorHMP *mon, const char *prefix, uint64_t size, const char *suffix)
{
    // size_to_str returns an allocated string, so it needs a local that can be freed after
    // printing.
    char *s = size_to_str(size);
    monitor_hmp_printf(mon, "%s%s%s", prefix, s, suffix);
    g_free(s);
}

} // namespace

// The output comes from one MigrationInfo snapshot, which is freed once at the end. Optional
// values are guarded by a has_ flag or a pointer, so what the query left out is missing from the
// output instead of showing as zero. The "all" argument adds settings that are read from the live
// MigrationState and not from the snapshot.
void hmp_info_migrate(MonitorHMP *mon, const ZDict *qdict)
{
    bool all = zdict_get_try_bool(qdict, "all", false);
    MigrationInfo *info = zmp_query_migrate(nullptr);

    if (info->blocked_reasons) {
        monitor_hmp_printf(mon, "Outgoing migration blocked:\n");
        for (strList *r = info->blocked_reasons; r; r = r->next) {
            monitor_hmp_printf(mon, "  %s\n", r->value);
        }
    }
    if (info->has_status) {
        monitor_hmp_printf(mon, "Status: \t\t%s",
                           zapi_enum_lookup(&MigrationStatus_lookup, info->status));
        // The status line is still open at this point. Both branches have to end it: one with the
        // reason in parentheses, for a failed or paused migration that has a description, the
        // other with the bare newline.
        if ((info->status == MIGRATION_STATUS_FAILED ||
             info->status == MIGRATION_STATUS_POSTCOPY_PAUSED) &&
            info->error_desc) {
            monitor_hmp_printf(mon, " (%s)\n", info->error_desc);
        } else {
            monitor_hmp_printf(mon, "\n");
        }
        // A total time of zero drops the whole line, and with it the set-up and downtime values,
        // which are only printed as its continuation.
        if (info->total_time) {
            monitor_hmp_printf(mon, "Time (ms): \t\ttotal=%llu",
                               (unsigned long long)info->total_time);
            if (info->has_setup_time) {
                monitor_hmp_printf(mon, ", setup=%llu", (unsigned long long)info->setup_time);
            }
            if (info->has_expected_downtime) {
                monitor_hmp_printf(mon, ", exp_down=%llu",
                                   (unsigned long long)info->expected_downtime);
            }
            if (info->has_downtime) {
                monitor_hmp_printf(mon, ", down=%llu", (unsigned long long)info->downtime);
            }
            monitor_hmp_printf(mon, "\n");
        }
    }
    if (info->has_remaining) {
        print_size(mon, "Remaining: \t\t", info->remaining, "\n");
    }
    if (info->has_socket_address) {
        monitor_hmp_printf(mon, "Sockets: [\n");
        for (SocketAddressList *a = info->socket_address; a; a = a->next) {
            char *uri = socket_uri(a->value);
            monitor_hmp_printf(mon, "\t%s\n", uri);
            g_free(uri);
        }
        monitor_hmp_printf(mon, "]\n");
    }
    if (info->ram) {
        const MigrationRAMStats *r = info->ram;
        // Several size strings are needed in one format call, so print_size does not fit: they are
        // held side by side and freed after the lines are out.
        char *page = size_to_str(r->page_size);
        char *total = size_to_str(r->total);
        char *sent = size_to_str(r->transferred);
        char *remain = size_to_str(r->remaining);
        monitor_hmp_printf(mon, "RAM info:\n");
        monitor_hmp_printf(mon, "  Throughput (Mbps): \t%0.2f\n", r->mbps);
        monitor_hmp_printf(mon, "  Sizes: \t\tpagesize=%s, total=%s\n", page, total);
        monitor_hmp_printf(mon, "  Transfers: \t\ttransferred=%s, remain=%s\n", sent, remain);
        g_free(page);
        g_free(total);
        g_free(sent);
        g_free(remain);
        char *pre = size_to_str(r->precopy_bytes);
        char *mfd = size_to_str(r->multifd_bytes);
        char *post = size_to_str(r->postcopy_bytes);
        monitor_hmp_printf(mon, "    Channels: \t\tprecopy=%s, multifd=%s, postcopy=%s", pre, mfd,
                           post);
        g_free(pre);
        g_free(mfd);
        g_free(post);
        // The channel line has been left without a newline so that the vfio amount can join it;
        // the newline follows whether or not that part exists.
        if (info->vfio) {
            print_size(mon, ", vfio=", info->vfio->transferred, "");
        }
        monitor_hmp_printf(mon, "\n");
        monitor_hmp_printf(mon, "    Page Types: \tnormal=%llu, zero=%llu\n",
                           (unsigned long long)r->normal, (unsigned long long)r->duplicate);
        monitor_hmp_printf(mon, "  Page Rates (pps): \ttransfer=%llu",
                           (unsigned long long)r->pages_per_second);
        // A zero dirty rate is left out instead of printed. The counters for postcopy requests,
        // downtime bytes and zero-copy fallbacks below follow the same rule, while the transfer
        // rate and the number of dirty syncs are shown even at zero.
        if (r->dirty_pages_rate) {
            monitor_hmp_printf(mon, ", dirty=%llu", (unsigned long long)r->dirty_pages_rate);
        }
        monitor_hmp_printf(mon, "\n");
        monitor_hmp_printf(mon, "  Others: \t\tdirty_syncs=%llu",
                           (unsigned long long)r->dirty_sync_count);
        if (r->postcopy_requests) {
            monitor_hmp_printf(mon, ", postcopy_req=%llu",
                               (unsigned long long)r->postcopy_requests);
        }
        if (r->downtime_bytes) {
            monitor_hmp_printf(mon, ", downtime_bytes=%llu", (unsigned long long)r->downtime_bytes);
        }
        if (r->dirty_sync_missed_zero_copy) {
            monitor_hmp_printf(mon, ", zerocopy_fallbacks=%llu",
                               (unsigned long long)r->dirty_sync_missed_zero_copy);
        }
        monitor_hmp_printf(mon, "\n");
    }
    if (all) {
        // The first settings of this block come from the migration state and the global
        // only_migratable, so they can be shown even if no migration has run. The XBZRLE and
        // throttle values after them depend on the snapshot again.
        MigrationState *s = migrate_get_current();
        monitor_hmp_printf(mon, "Globals:\n");
        monitor_hmp_printf(mon, "  store-global-state: %s\n", on_off(s->store_global_state));
        monitor_hmp_printf(mon, "  only-migratable: %s\n", on_off(only_migratable));
        monitor_hmp_printf(mon, "  send-configuration: %s\n", on_off(s->send_configuration));
        monitor_hmp_printf(mon, "  send-section-footer: %s\n", on_off(s->send_section_footer));
        monitor_hmp_printf(mon, "  send-switchover-start: %s\n", on_off(s->send_switchover_start));
        monitor_hmp_printf(mon, "  clear-bitmap-shift: %u\n", s->clear_bitmap_shift);
        if (info->xbzrle_cache) {
            const XBZRLECacheStats *x = info->xbzrle_cache;
            monitor_hmp_printf(mon,
                               "XBZRLE: size=%llu, transferred=%llu, pages=%llu, miss=%llu\n"
                               "  miss_rate=%0.2f, encode_rate=%0.2f, overflow=%llu\n",
                               (unsigned long long)x->cache_size, (unsigned long long)x->bytes,
                               (unsigned long long)x->pages, (unsigned long long)x->cache_miss,
                               x->cache_miss_rate, x->encoding_rate,
                               (unsigned long long)x->overflow);
        }
        if (info->has_cpu_throttle_percentage) {
            monitor_hmp_printf(mon, "CPU Throttle (%%): %llu\n",
                               (unsigned long long)info->cpu_throttle_percentage);
        }
        if (info->has_dirty_limit_throttle_time_per_round) {
            monitor_hmp_printf(mon, "Dirty-limit Throttle (us): %llu\n",
                               (unsigned long long)info->dirty_limit_throttle_time_per_round);
        }
        if (info->has_dirty_limit_ring_full_time) {
            monitor_hmp_printf(mon, "Dirty-limit Ring Full (us): %llu\n",
                               (unsigned long long)info->dirty_limit_ring_full_time);
        }
        // The postcopy block times and latencies are never filled in this
        // build (postcopy is not in it).
    }
    zapi_free_MigrationInfo(info);
}

void hmp_info_migrate_capabilities(MonitorHMP *mon, const ZDict *)
{
    MigrationCapabilityStatusList *caps = zmp_query_migrate_capabilities(nullptr);
    // A separate pointer walks the list because caps has to keep the head for the release at the
    // end.
    for (auto *c = caps; c; c = c->next) {
        monitor_hmp_printf(mon, "%s: %s\n",
                           zapi_enum_lookup(&MigrationCapability_lookup, c->value->capability),
                           on_off(c->value->state));
    }
    zapi_free_MigrationCapabilityStatusList(caps);
}

// Prints the current parameters one per line, with the unit where there is one. A new parameter
// does not appear by itself: it needs a line here as well as a case in hmp_migrate_set_parameter.
void hmp_info_migrate_parameters(MonitorHMP *mon, const ZDict *)
{
    MigrationParameters *p = zmp_query_migrate_parameters(nullptr);
    // uint64_t may be unsigned long on some platforms, and %llu needs unsigned long long in a
    // variable argument list, hence the cast.
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    // A TLS parameter may be null or hold something other than a string; both print as an empty
    // pair of quotes. Reading u.s without the type test could take the wrong member of the union.
    auto tls = [](const StrOrNull *v) { return v && v->type == ZTYPE_ZSTRING ? v->u.s : ""; };

    monitor_hmp_printf(mon, "%s: %llu ms\n", param_name(MIGRATION_PARAMETER_ANNOUNCE_INITIAL),
                       u(p->announce_initial));
    monitor_hmp_printf(mon, "%s: %llu ms\n", param_name(MIGRATION_PARAMETER_ANNOUNCE_MAX),
                       u(p->announce_max));
    monitor_hmp_printf(mon, "%s: %llu\n", param_name(MIGRATION_PARAMETER_ANNOUNCE_ROUNDS),
                       u(p->announce_rounds));
    monitor_hmp_printf(mon, "%s: %llu ms\n", param_name(MIGRATION_PARAMETER_ANNOUNCE_STEP),
                       u(p->announce_step));
    monitor_hmp_printf(mon, "%s: %u\n", param_name(MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD),
                       p->throttle_trigger_threshold);
    monitor_hmp_printf(mon, "%s: %u\n", param_name(MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL),
                       p->cpu_throttle_initial);
    monitor_hmp_printf(mon, "%s: %u\n", param_name(MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT),
                       p->cpu_throttle_increment);
    monitor_hmp_printf(mon, "%s: %s\n", param_name(MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW),
                       on_off(p->cpu_throttle_tailslow));
    monitor_hmp_printf(mon, "%s: %u\n", param_name(MIGRATION_PARAMETER_MAX_CPU_THROTTLE),
                       p->max_cpu_throttle);
    monitor_hmp_printf(mon, "%s: '%s'\n", param_name(MIGRATION_PARAMETER_TLS_CREDS),
                       tls(p->tls_creds));
    monitor_hmp_printf(mon, "%s: '%s'\n", param_name(MIGRATION_PARAMETER_TLS_HOSTNAME),
                       tls(p->tls_hostname));
    monitor_hmp_printf(mon, "%s: '%s'\n", param_name(MIGRATION_PARAMETER_TLS_AUTHZ),
                       tls(p->tls_authz));
    monitor_hmp_printf(mon, "%s: %llu bytes/second\n",
                       param_name(MIGRATION_PARAMETER_MAX_BANDWIDTH), u(p->max_bandwidth));
    monitor_hmp_printf(mon, "%s: %llu bytes/second\n",
                       param_name(MIGRATION_PARAMETER_AVAIL_SWITCHOVER_BANDWIDTH),
                       u(p->avail_switchover_bandwidth));
    monitor_hmp_printf(mon, "%s: %llu bytes/second\n",
                       param_name(MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH),
                       u(p->max_postcopy_bandwidth));
    monitor_hmp_printf(mon, "%s: %llu ms\n", param_name(MIGRATION_PARAMETER_DOWNTIME_LIMIT),
                       u(p->downtime_limit));
    monitor_hmp_printf(mon, "%s: %u ms\n", param_name(MIGRATION_PARAMETER_X_CHECKPOINT_DELAY),
                       p->x_checkpoint_delay);
    monitor_hmp_printf(mon, "%s: %u\n", param_name(MIGRATION_PARAMETER_MULTIFD_CHANNELS),
                       p->multifd_channels);
    monitor_hmp_printf(mon, "%s: %s\n", param_name(MIGRATION_PARAMETER_MULTIFD_COMPRESSION),
                       zapi_enum_lookup(&MultiFDCompression_lookup, p->multifd_compression));
    monitor_hmp_printf(mon, "%s: %s\n", param_name(MIGRATION_PARAMETER_ZERO_PAGE_DETECTION),
                       zapi_enum_lookup(&ZeroPageDetection_lookup, p->zero_page_detection));
    monitor_hmp_printf(mon, "%s: %llu bytes\n", param_name(MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE),
                       u(p->xbzrle_cache_size));
    // The flag is taken from the migration state while the list comes from the queried copy. The
    // output has two levels: a node and its alias, and indented below it the bitmaps of that node
    // with theirs.
    if (migrate_get_current()->has_block_bitmap_mapping) {
        monitor_hmp_printf(mon, "%s:\n", param_name(MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING));
        for (auto *n = p->block_bitmap_mapping; n; n = n->next) {
            monitor_hmp_printf(mon, "  '%s' -> '%s'\n", n->value->node_name, n->value->alias);
            for (auto *b = n->value->bitmaps; b; b = b->next) {
                monitor_hmp_printf(mon, "    '%s' -> '%s'\n", b->value->name, b->value->alias);
            }
        }
    }
    monitor_hmp_printf(mon, "%s: %llu ms\n",
                       param_name(MIGRATION_PARAMETER_X_VCPU_DIRTY_LIMIT_PERIOD),
                       u(p->x_vcpu_dirty_limit_period));
    monitor_hmp_printf(mon, "%s: %llu MB/s\n", param_name(MIGRATION_PARAMETER_VCPU_DIRTY_LIMIT),
                       u(p->vcpu_dirty_limit));
    monitor_hmp_printf(mon, "%s: %s\n", param_name(MIGRATION_PARAMETER_MODE),
                       zapi_enum_lookup(&MigMode_lookup, p->mode));
    // This value and the chunk size below are optional in the query's result, so their lines are
    // left out when the flag is not set.
    if (p->has_direct_io) {
        monitor_hmp_printf(mon, "%s: %s\n", param_name(MIGRATION_PARAMETER_DIRECT_IO),
                           on_off(p->direct_io));
    }
    if (p->has_x_rdma_chunk_size) {
        monitor_hmp_printf(mon, "%s: %llu bytes\n",
                           param_name(MIGRATION_PARAMETER_X_RDMA_CHUNK_SIZE),
                           u(p->x_rdma_chunk_size));
    }
    // The label is printed even for an empty list. The words follow with a blank before each, and
    // the line is closed after the loop.
    monitor_hmp_printf(mon, "%s:", param_name(MIGRATION_PARAMETER_CPR_EXEC_COMMAND));
    for (strList *w = p->cpr_exec_command; w; w = w->next) {
        monitor_hmp_printf(mon, " %s", w->value);
    }
    monitor_hmp_printf(mon, "\n");
    zapi_free_MigrationParameters(p);
}

// Turns one name and an on/off value into a list of a single entry, the form
// zmp_migrate_set_capabilities takes. Capabilities not named in the list are not part of the
// request.
void hmp_migrate_set_capability(MonitorHMP *mon, const ZDict *qdict)
{
    const char *cap = zdict_get_str(qdict, "capability");
    bool state = zdict_get_bool(qdict, "state");
    Error *err = nullptr;
    // An unknown name gives -1 and sets err, so the call is skipped and the parse error is what
    // the user sees.
    int val = zapi_enum_parse(&MigrationCapability_lookup, cap, -1, &err);
    if (val >= 0) {
        MigrationCapabilityStatus st = {MigrationCapability(val), state};
        // Both the list node and its entry are on the stack, so nothing is to be freed afterwards.
        // The first member is the next pointer, null because the list has one node.
        MigrationCapabilityStatusList list = {nullptr, &st};
        zmp_migrate_set_capabilities(&list, &err);
    }
    hmp_handle_error(mon, err);
}

namespace
{

// A "size" text in MiB unless it names its unit.
bool parse_bandwidth(const char *text, uint64_t *out, Error **errp)
{
    // A bare "32" counts as MiB and gives 32 x 1048576 = 33554432 bytes per second. A negative
    // result means the text could not be read as a size.
    if (zuvo_strtosz_MiB(text, nullptr, out) < 0) {
        error_setg(errp, "Invalid size %s", text);
        return false;
    }
    return true;
}

// Builds the heap value for the TLS parameters. They have no has_ flag, so the pointer itself says
// whether the parameter was given, and a failed visit has to return null. Ownership goes to the
// caller, which stores the result in the MigrationParameters that are freed as a whole.
StrOrNull *string_value(Visitor *v, const char *name, Error **errp)
{
    auto *s = g_new0(StrOrNull, 1);
    s->type = ZTYPE_ZSTRING;
    if (!visit_type_str(v, name, &s->u.s, errp)) {
        g_free(s);
        return nullptr;
    }
    return s;
}

} // namespace

// Parses the value into an otherwise empty MigrationParameters and hands that to
// zmp_migrate_set_parameters, so one command changes one parameter. Most cases read through the
// visitor, which was made from the value text; the bandwidths in MiB and the exec command work on
// the text directly.
void hmp_migrate_set_parameter(MonitorHMP *mon, const ZDict *qdict)
{
    const char *param = zdict_get_str(qdict, "parameter");
    const char *valuestr = zdict_get_str(qdict, "value");
    Error *err = nullptr;
    // The zeroed allocation matters: the has_ flags start as false and the pointers as null, which
    // marks the parameters that are not to be changed.
    auto *p = g_new0(MigrationParameters, 1);
    Visitor *v = string_input_visitor_new(valuestr);

    int val = zapi_enum_parse(&MigrationParameter_lookup, param, -1, &err);
    switch (val) {
    // The name was not recognised. err is set already, so the request is skipped further down.
    case -1:
        break;
    case MIGRATION_PARAMETER_ANNOUNCE_INITIAL:
        // The visitor's success becomes the presence flag, so a value that failed to parse does
        // not count as given. The cases below repeat this pattern, with the visit function chosen
        // to match the width of the field.
        p->has_announce_initial = visit_type_size(v, param, &p->announce_initial, &err);
        break;
    case MIGRATION_PARAMETER_ANNOUNCE_MAX:
        p->has_announce_max = visit_type_size(v, param, &p->announce_max, &err);
        break;
    case MIGRATION_PARAMETER_ANNOUNCE_ROUNDS:
        p->has_announce_rounds = visit_type_size(v, param, &p->announce_rounds, &err);
        break;
    case MIGRATION_PARAMETER_ANNOUNCE_STEP:
        p->has_announce_step = visit_type_size(v, param, &p->announce_step, &err);
        break;
    case MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD:
        p->has_throttle_trigger_threshold =
            visit_type_uint8(v, param, &p->throttle_trigger_threshold, &err);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL:
        p->has_cpu_throttle_initial = visit_type_uint8(v, param, &p->cpu_throttle_initial, &err);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT:
        p->has_cpu_throttle_increment =
            visit_type_uint8(v, param, &p->cpu_throttle_increment, &err);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW:
        p->has_cpu_throttle_tailslow = visit_type_bool(v, param, &p->cpu_throttle_tailslow, &err);
        break;
    case MIGRATION_PARAMETER_TLS_CREDS:
        // A failed visit leaves the pointer null and err set; there is no separate flag to
        // maintain.
        p->tls_creds = string_value(v, param, &err);
        break;
    case MIGRATION_PARAMETER_TLS_HOSTNAME:
        p->tls_hostname = string_value(v, param, &err);
        break;
    case MIGRATION_PARAMETER_TLS_AUTHZ:
        p->tls_authz = string_value(v, param, &err);
        break;
    case MIGRATION_PARAMETER_MAX_BANDWIDTH:
        // This value and the switchover bandwidth use the MiB parser and not the visitor, so a
        // bare number means MiB for these two.
        p->has_max_bandwidth = parse_bandwidth(valuestr, &p->max_bandwidth, &err);
        break;
    case MIGRATION_PARAMETER_AVAIL_SWITCHOVER_BANDWIDTH:
        p->has_avail_switchover_bandwidth =
            parse_bandwidth(valuestr, &p->avail_switchover_bandwidth, &err);
        break;
    case MIGRATION_PARAMETER_DOWNTIME_LIMIT:
        p->has_downtime_limit = visit_type_size(v, param, &p->downtime_limit, &err);
        break;
    case MIGRATION_PARAMETER_X_CHECKPOINT_DELAY:
        p->has_x_checkpoint_delay = visit_type_uint32(v, param, &p->x_checkpoint_delay, &err);
        break;
    case MIGRATION_PARAMETER_MULTIFD_CHANNELS:
        p->has_multifd_channels = visit_type_uint8(v, param, &p->multifd_channels, &err);
        break;
    case MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE: {
        uint64_t size = 0;
        if (visit_type_size(v, param, &size, &err)) {
            // The size is read unsigned, so a value of 2^63 or more would turn negative as a
            // signed 64-bit number. Such a value is refused here, and the field and its flag are
            // set only after the test.
            if (int64_t(size) < 0) {
                error_setg(&err, "Invalid size %s", valuestr);
            } else {
                p->has_xbzrle_cache_size = true;
                p->xbzrle_cache_size = size;
            }
        }
        break;
    }
    case MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH:
        // This bandwidth goes through the visitor, so the MiB default of parse_bandwidth does not
        // apply to it.
        p->has_max_postcopy_bandwidth = visit_type_size(v, param, &p->max_postcopy_bandwidth, &err);
        break;
    case MIGRATION_PARAMETER_MAX_CPU_THROTTLE:
        p->has_max_cpu_throttle = visit_type_uint8(v, param, &p->max_cpu_throttle, &err);
        break;
    case MIGRATION_PARAMETER_MULTIFD_COMPRESSION:
        p->has_multifd_compression =
            visit_type_MultiFDCompression(v, param, &p->multifd_compression, &err);
        break;
    case MIGRATION_PARAMETER_MULTIFD_ZLIB_LEVEL:
        p->has_multifd_zlib_level = visit_type_uint8(v, param, &p->multifd_zlib_level, &err);
        break;
    case MIGRATION_PARAMETER_MULTIFD_ZSTD_LEVEL:
        p->has_multifd_zstd_level = visit_type_uint8(v, param, &p->multifd_zstd_level, &err);
        break;
    case MIGRATION_PARAMETER_MULTIFD_QATZIP_LEVEL:
        p->has_multifd_qatzip_level = visit_type_uint8(v, param, &p->multifd_qatzip_level, &err);
        break;
    case MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING:
        // The mapping is a nested list of nodes and bitmaps, which a single value text does not
        // express here, so the case does nothing but set the error.
        error_setg(&err, "The block-bitmap-mapping parameter can only be set through ZMP");
        break;
    case MIGRATION_PARAMETER_X_VCPU_DIRTY_LIMIT_PERIOD:
        p->has_x_vcpu_dirty_limit_period =
            visit_type_size(v, param, &p->x_vcpu_dirty_limit_period, &err);
        break;
    case MIGRATION_PARAMETER_VCPU_DIRTY_LIMIT:
        p->has_vcpu_dirty_limit = visit_type_size(v, param, &p->vcpu_dirty_limit, &err);
        break;
    case MIGRATION_PARAMETER_MODE:
        p->has_mode = visit_type_MigMode(v, param, &p->mode, &err);
        break;
    case MIGRATION_PARAMETER_ZERO_PAGE_DETECTION:
        p->has_zero_page_detection =
            visit_type_ZeroPageDetection(v, param, &p->zero_page_detection, &err);
        break;
    case MIGRATION_PARAMETER_DIRECT_IO:
        p->has_direct_io = visit_type_bool(v, param, &p->direct_io, &err);
        break;
    case MIGRATION_PARAMETER_X_RDMA_CHUNK_SIZE:
        p->has_x_rdma_chunk_size = visit_type_size(v, param, &p->x_rdma_chunk_size, &err);
        break;
    case MIGRATION_PARAMETER_CPR_EXEC_COMMAND: {
        char **argv = nullptr;
        GError *gerr = nullptr;
        // The text is split by shell quoting rules, so -name "a b" gives the two words -name and a
        // b. No shell runs, and variables or wildcards are not expanded. On failure GLib's message
        // is copied into err and the GError freed before leaving the case.
        if (!g_shell_parse_argv(valuestr, nullptr, &argv, &gerr)) {
            error_setg(&err, "%s", gerr->message);
            g_error_free(gerr);
            break;
        }
        // tail points at the link to be filled next, at first the list head itself. New nodes
        // therefore go to the end without a special case for the first one, and the order of the
        // words is kept.
        strList **tail = &p->cpr_exec_command;
        for (char **w = argv; *w; w++) {
            auto *node = g_new0(strList, 1);
            // The words are duplicated because argv is freed as a whole after the loop, while the
            // list lives on in p.
            node->value = g_strdup(*w);
            *tail = node;
            tail = &node->next;
        }
        g_strfreev(argv);
        p->has_cpr_exec_command = true;
        break;
    }
    case MIGRATION_PARAMETER_LOCAL:
        error_setg(&err, "The local parameter can only be set through ZMP");
        break;
    // zapi_enum_parse returns -1 or a known enum value, so this is reached only if a parameter was
    // added to the enum without a case above. The process then aborts, so the two have to be
    // changed together.
    default:
        g_assert_not_reached();
    }
    visit_free(v);
    // The request goes out only if both the name and the value were accepted. A half-filled p is
    // not sent, but is still freed below along with its strings and the word list.
    if (!err) {
        zmp_migrate_set_parameters(p, &err);
    }
    zapi_free_MigrationParameters(p);
    hmp_handle_error(mon, err);
}

void migrate_set_capability_completion(ReadLineState *rs, int nb_args, const char *str)
{
    size_t len = strlen(str);
    // The index is set to the length of what has been typed so far, the part that the candidates
    // below have to match.
    readline_set_completion_index(rs, int(len));
    // The count includes the command word, so 2 means that the capability name is being typed and
    // 3 its value. Other positions offer nothing.
    if (nb_args == 2) {
        for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
            readline_add_completion_of(rs, str, zapi_enum_lookup(&MigrationCapability_lookup, i));
        }
    } else if (nb_args == 3) {
        readline_add_completion_of(rs, str, "on");
        readline_add_completion_of(rs, str, "off");
    }
}

void migrate_set_parameter_completion(ReadLineState *rs, int nb_args, const char *str)
{
    size_t len = strlen(str);
    readline_set_completion_index(rs, int(len));
    // Only the parameter name is completed. The values differ in type from one parameter to the
    // next, so no candidates are offered for them.
    if (nb_args == 2) {
        for (int i = 0; i < MIGRATION_PARAMETER__MAX; i++) {
            readline_add_completion_of(rs, str, zapi_enum_lookup(&MigrationParameter_lookup, i));
        }
    }
}

namespace
{
// What a synchronous "migrate" keeps while it waits for the end.
struct HMPMigrationStatus {
    // Allocated in hmp_migrate and freed by the callback when the wait ends.
    ZUVOTimer *timer;
    // The monitor that was suspended for the wait. It is borrowed: the callback resumes it but
    // does not free it.
    Monitor *mon;
};

// Polls the migration once a second for a synchronous "migrate". On the last turn it prints an
// error if there is one, resumes the monitor and frees the timer and the status, so nothing may
// use them after that. The snapshot is freed on both paths.
void hmp_migrate_status_cb(void *opaque)
{
    auto *status = static_cast<HMPMigrationStatus *>(opaque);
    MigrationInfo *info = zmp_query_migrate(nullptr);
    // A missing status counts as not yet started and keeps the wait going, as do set-up and
    // active. Other statuses end it, whether the migration succeeded or not.
    if (!info->has_status || info->status == MIGRATION_STATUS_SETUP ||
        info->status == MIGRATION_STATUS_ACTIVE) {
        // The timer fires once per arming, so it has to be set again for the next look, 1000 ms
        // from now.
        timer_mod(status->timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME) + 1000);
    } else {
        if (info->error_desc) {
            error_report("%s", info->error_desc);
        }
        monitor_resume(status->mon);
        timer_free(status->timer);
        g_free(status);
    }
    zapi_free_MigrationInfo(info);
}
} // namespace

// Builds the channel list from one or two URIs and starts the migration. Unless it is detached,
// the monitor is then suspended and hmp_migrate_status_cb takes over until the end. The function
// itself does not block: waiting here would hold up the main loop.
void hmp_migrate(MonitorHMP *mon, const ZDict *qdict)
{
    bool resume = zdict_get_try_bool(qdict, "resume", false);
    const char *uri = zdict_get_str(qdict, "uri");
    const char *uri_cpr = zdict_get_try_str(qdict, "uri-cpr");
    Error *err = nullptr;
    MigrationChannel *main_ch = nullptr;
    if (!migrate_uri_parse(uri, &main_ch, &err)) {
        hmp_handle_error(mon, err);
        return;
    }
    MigrationChannelList *list = g_new0(MigrationChannelList, 1);
    // The list takes over the channel, so freeing the list later frees main_ch too and it must not
    // be released on its own.
    list->value = main_ch;
    if (uri_cpr) {
        MigrationChannel *cpr_ch = nullptr;
        // A second URI makes sense just for the cpr-transfer mode. In another mode err is set and
        // the migration is not started, though the list with the main channel still gets freed
        // below.
        if (migrate_mode() != MIG_MODE_CPR_TRANSFER) {
            error_setg(&err, "-c can only be used in cpr-transfer mode");
        } else if (migrate_uri_parse(uri_cpr, &cpr_ch, &err)) {
            cpr_ch->channel_type = MIGRATION_CHANNEL_TYPE_CPR;
            auto *head = g_new0(MigrationChannelList, 1);
            head->value = cpr_ch;
            // The CPR channel is put in front of the main one, so list has to move to the new
            // head; otherwise the channel would be neither passed on nor freed.
            head->next = list;
            list = head;
        }
    }
    // err can be set here by the mode test or by parsing the second URI, and in both cases the
    // migration must not start.
    if (!err) {
        zmp_migrate(nullptr, true, list, true, resume, &err);
    }
    // The list is released before the error is looked at, so success and failure share one release
    // of the nodes and channels.
    zapi_free_MigrationChannelList(list);
    if (err) {
        hmp_handle_error(mon, err);
        return;
    }
    if (zdict_get_try_bool(qdict, "detach", false)) {
        return;
    }
    // Without a readline the terminal cannot be held back for the wait. The migration has started
    // by now, so it goes on detached instead of failing.
    if (!monitor_hmp_readline(mon)) {
        monitor_hmp_printf(mon, "terminal does not allow synchronous migration, continuing "
                                "detached\n");
        return;
    }
    // The cast leaves the address unchanged, so it is valid only as long as the Monitor part lies
    // at the very start of MonitorHMP.
    Monitor *m = reinterpret_cast<Monitor *>(mon);
    // The suspend comes before the timer is armed and is balanced by the monitor_resume in the
    // callback. A path out of the wait without that resume would leave the user without a prompt.
    monitor_suspend(m);
    auto *status = g_new0(HMPMigrationStatus, 1);
    status->mon = m;
    status->timer = timer_new_ms(ZUVO_CLOCK_REALTIME, hmp_migrate_status_cb, status);
    // The first look is due at once, so a migration that fails immediately does not keep the user
    // waiting for a second. Later looks are a second apart.
    timer_mod(status->timer, zuvo_clock_get_ms(ZUVO_CLOCK_REALTIME));
}

void hmp_migrate_cancel(MonitorHMP *, const ZDict *)
{
    // No Error is asked for, so a failed cancel is not reported to the user.
    zmp_migrate_cancel(nullptr);
}

void hmp_migrate_continue(MonitorHMP *mon, const ZDict *qdict)
{
    Error *err = nullptr;
    // The state is given by its name in the MigrationStatus table. An unknown name yields -1 and
    // sets err, and the continue request is skipped.
    int state = zapi_enum_parse(&MigrationStatus_lookup, zdict_get_str(qdict, "state"), -1, &err);
    if (state >= 0) {
        zmp_migrate_continue(MigrationStatus(state), &err);
    }
    hmp_handle_error(mon, err);
}

void hmp_migrate_incoming(MonitorHMP *mon, const ZDict *qdict)
{
    Error *err = nullptr;
    MigrationChannel *ch = nullptr;
    if (migrate_uri_parse(zdict_get_str(qdict, "uri"), &ch, &err)) {
        // The list node is on the stack and only borrows the channel. That is why the channel
        // alone is freed afterwards, where hmp_migrate frees a whole heap list.
        MigrationChannelList list = {nullptr, ch};
        zmp_migrate_incoming(nullptr, true, &list, true, false, &err);
        zapi_free_MigrationChannel(ch);
    }
    hmp_handle_error(mon, err);
}

void hmp_migrate_recover(MonitorHMP *mon, const ZDict *qdict)
{
    Error *err = nullptr;
    // The URI is passed on as text; unlike hmp_migrate and hmp_migrate_incoming, this command does
    // not parse it into a channel itself.
    zmp_migrate_recover(zdict_get_str(qdict, "uri"), &err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_pause(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_migrate_pause(&err);
    hmp_handle_error(mon, err);
}

void hmp_migrate_start_postcopy(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_migrate_start_postcopy(&err);
    hmp_handle_error(mon, err);
}
