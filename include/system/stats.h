// The statistics registry: providers publish statistics about objects of
// the system and their schemas; "query-stats" and "query-stats-schemas"
// walk the providers in registration order.
#pragma once

#include "util/osdep.h"
#include "zapi/zapi-types-stats.h"

typedef struct Error Error;

// Prepends the provider's results for TARGET to *RESULT; NAMES (null: all)
// and TARGETS (null: all, for the vcpu target) select what to report.
typedef void StatRetrieveFunc(StatsResultList **result, StatsTarget target, strList *names,
                              strList *targets, Error **errp);
// Prepends the provider's schemas to *RESULT.
typedef void SchemaRetrieveFunc(StatsSchemaList **result, Error **errp);

// Appends a provider; providers are never removed.
void add_stats_callbacks(StatsProvider provider, StatRetrieveFunc *stats_fn,
                         SchemaRetrieveFunc *schemas_fn);

// Puts a new result for PROVIDER about the object at PATH (copied; null:
// none) with STATS (taken) at the head of *STATS_RESULTS.
void add_stats_entry(StatsResultList **stats_results, StatsProvider provider, const char *path,
                     StatsList *stats);
// Puts a new schema (VALUES taken) at the head of *SCHEMA_RESULTS.
void add_stats_schema(StatsSchemaList **schema_results, StatsProvider provider, StatsTarget target,
                      StatsSchemaValueList *values);
// True when LIST is absent or holds STRING exactly.
bool apply_str_list_filter(const char *string, strList *list);
