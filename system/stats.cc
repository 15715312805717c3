// The statistics registry and its two management commands.
#include "util/osdep.h"
#include "system/stats.h"
#include "util/error.h"
#include "util/queue.h"
#include "zapi/zapi-commands-stats.h"

namespace
{

struct StatsCallbacks {
    StatsProvider provider;
    StatRetrieveFunc *stats_cb;
    SchemaRetrieveFunc *schemas_cb;
    ZTAILQ_ENTRY(StatsCallbacks) next;
};

ZTAILQ_HEAD(, StatsCallbacks) stats_callbacks = ZTAILQ_HEAD_INITIALIZER(stats_callbacks);

// Calls CB for REQUEST (null: every statistic); false with ERRP set, the
// results gathered so far freed.
bool invoke_stats_cb(StatsCallbacks *cb, StatsResultList **stats_results, StatsFilter *filter,
                     StatsRequest *request, Error **errp)
{
    strList *targets = nullptr;
    strList *names = nullptr;
    if (request) {
        if (request->provider != cb->provider) {
            return true;
        }
        if (request->has_names && !request->names) {
            return true; // an empty list selects nothing
        }
        names = request->has_names ? request->names : nullptr;
    }
    if (filter->target == STATS_TARGET_VCPU && filter->u.vcpu.has_vcpus) {
        if (!filter->u.vcpu.vcpus) {
            return true;
        }
        targets = filter->u.vcpu.vcpus;
    }
    Error *err = nullptr;
    cb->stats_cb(stats_results, filter->target, names, targets, &err);
    if (err) {
        zapi_free_StatsResultList(*stats_results);
        *stats_results = nullptr;
        error_propagate(errp, err);
        return false;
    }
    return true;
}

} // namespace

void add_stats_callbacks(StatsProvider provider, StatRetrieveFunc *stats_fn,
                         SchemaRetrieveFunc *schemas_fn)
{
    auto *cb = g_new0(StatsCallbacks, 1);
    cb->provider = provider;
    cb->stats_cb = stats_fn;
    cb->schemas_cb = schemas_fn;
    ZTAILQ_INSERT_TAIL(&stats_callbacks, cb, next);
}

StatsResultList *zmp_query_stats(StatsFilter *filter, Error **errp)
{
    StatsResultList *stats_results = nullptr;
    StatsCallbacks *cb;
    ZTAILQ_FOREACH(cb, &stats_callbacks, next)
    {
        if (filter->has_providers) {
            for (StatsRequestList *r = filter->providers; r; r = r->next) {
                if (!invoke_stats_cb(cb, &stats_results, filter, r->value, errp)) {
                    break;
                }
            }
        } else if (!invoke_stats_cb(cb, &stats_results, filter, nullptr, errp)) {
            break;
        }
    }
    return stats_results;
}

StatsSchemaList *zmp_query_stats_schemas(bool has_provider, StatsProvider provider, Error **errp)
{
    StatsSchemaList *stats_results = nullptr;
    StatsCallbacks *cb;
    ZTAILQ_FOREACH(cb, &stats_callbacks, next)
    {
        if (has_provider && cb->provider != provider) {
            continue;
        }
        Error *err = nullptr;
        cb->schemas_cb(&stats_results, &err);
        if (err) {
            zapi_free_StatsSchemaList(stats_results);
            error_propagate(errp, err);
            return nullptr;
        }
    }
    return stats_results;
}

void add_stats_entry(StatsResultList **stats_results, StatsProvider provider, const char *path,
                     StatsList *stats)
{
    StatsResult *entry = g_new0(StatsResult, 1);
    entry->provider = provider;
    entry->zom_path = g_strdup(path);
    entry->stats = stats;
    auto *node = g_new0(StatsResultList, 1);
    node->value = entry;
    node->next = *stats_results;
    *stats_results = node;
}

void add_stats_schema(StatsSchemaList **schema_results, StatsProvider provider, StatsTarget target,
                      StatsSchemaValueList *values)
{
    StatsSchema *entry = g_new0(StatsSchema, 1);
    entry->provider = provider;
    entry->target = target;
    entry->stats = values;
    auto *node = g_new0(StatsSchemaList, 1);
    node->value = entry;
    node->next = *schema_results;
    *schema_results = node;
}

bool apply_str_list_filter(const char *string, strList *list)
{
    if (!list) {
        return true;
    }
    for (; list; list = list->next) {
        if (g_str_equal(string, list->value)) {
            return true;
        }
    }
    return false;
}
