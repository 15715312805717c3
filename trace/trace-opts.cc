// The "-trace" option: a pattern to switch (the implied "enable" key), an
// events file to read ("events") and the log file to trace into ("file").
#include "util/osdep.h"
#include "trace/trace-opts.h"
#include "trace/control.h"
#include "util/option.h"

// The file named by the last "file" key; trace_init_file makes it the log.
extern char *trace_opts_file;

ZuvoOptsList zuvo_trace_opts = {
    .name = "trace",
    .implied_opt_name = "enable",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_trace_opts.head),
    .desc = {
        { .name = "enable", .type = ZUVO_OPT_STRING },
        { .name = "events", .type = ZUVO_OPT_STRING },
        { .name = "file", .type = ZUVO_OPT_STRING },
        {},
    },
};

void trace_opt_parse(const char *optarg)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(&zuvo_trace_opts, optarg, true);

    if (!opts) {
        // already reported
        exit(1);
    }
    const char *enable = zuvo_opt_get(opts, "enable");
    if (enable) {
        trace_enable_events(enable);
    }
    trace_init_events(zuvo_opt_get(opts, "events"));
    const char *file = zuvo_opt_get(opts, "file");
    if (file) {
        g_free(trace_opts_file);
        trace_opts_file = g_strdup(file);
    }
    zuvo_opts_del(opts);
}
