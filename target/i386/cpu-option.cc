// The text after the model name of the "-cpu" option: "+name" and "-name"
// go to the feature lists that expansion applies (every "+" first, then
// every "-"), "name=value" and a bare "name" (value "on") become global
// properties of the CPU type, applied when a CPU of it is created.
#include "util/osdep.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu.h"

#include <cinttypes>
#include <cstring>

static gint compare_names(gconstpointer a, gconstpointer b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static bool in_list(GList *list, const char *name)
{
    return g_list_find_custom(list, name, compare_names) != nullptr;
}

static void parse_feature_items(const char *typename_, char *features, Error **errp)
{
    bool ambiguous = false;
    char *saveptr = nullptr;
    for (char *item = strtok_r(features, ",", &saveptr); item;
         item = strtok_r(nullptr, ",", &saveptr)) {
        if (item[0] == '+') {
            plus_features = g_list_append(plus_features, g_strdup(item + 1));
            continue;
        }
        if (item[0] == '-') {
            minus_features = g_list_append(minus_features, g_strdup(item + 1));
            continue;
        }
        char *eq = strchr(item, '=');
        const char *value = "on";
        if (eq) {
            *eq = '\0';
            value = eq + 1;
        }
        g_autofree char *name = g_strdup(item);
        g_strdelimit(name, "_", '-');
        if (in_list(plus_features, name)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"+%s\" and \"%s=%s\"", name,
                        name, value);
            ambiguous = true;
        }
        if (in_list(minus_features, name)) {
            warn_report("Ambiguous CPU model string. Don't mix both \"-%s\" and \"%s=%s\"", name,
                        name, value);
            ambiguous = true;
        }
        if (!strcmp(name, "tsc-freq")) {
            uint64_t hz = 0;
            const char *end = nullptr;
            if (zuvo_strtosz_metric(value, &end, &hz) < 0 || *end || int64_t(hz) < 0) {
                error_setg(errp, "bad numerical value %s", value);
                return;
            }
            g_autofree char *num = g_strdup_printf("%" PRIu64, hz);
            cpu_register_global_prop(typename_, "tsc-frequency", num);
            continue;
        }
        cpu_register_global_prop(typename_, name, value);
    }
    if (ambiguous) {
        warn_report("Compatibility of ambiguous CPU model strings won't be kept on future ZUVO "
                    "versions");
    }
}

void x86_cpu_parse_featurestr(const char *typename_, char *features, Error **errp)
{
    // The option is read once per process; later calls change nothing.
    static bool parsed;
    if (parsed) {
        return;
    }
    parsed = true;
    if (features && *features) {
        parse_feature_items(typename_, features, errp);
    }
}
