/* Takes control of virtual time.  It asks twice at install and reports
 * whether the second request came back empty ("timectl: second request
 * empty"); at vCPU start it moves the virtual clock to "ns=N" (default
 * 2^32 + 5) and, with an empty handle, to N + 1000 (which must be ignored).
 * With "thread=on" the move is asked from a thread of its own, which runs
 * no vCPU. */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static const void *handle;
static int64_t target = ((int64_t)1 << 32) + 5;

static int from_thread;

static gpointer update(gpointer data)
{
    (void)data;
    zuvo_plugin_update_ns(NULL, target + 1000);
    zuvo_plugin_update_ns(handle, target);
    return NULL;
}

static void vcpu_init(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index, (void)userdata;
    if (from_thread) {
        g_thread_join(g_thread_new("timectl", update, NULL));
    } else {
        update(NULL);
    }
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "ns=", 3)) {
            target = strtoll(argv[i] + 3, NULL, 0);
        } else if (!strcmp(argv[i], "thread=on")) {
            from_thread = 1;
        } else {
            fprintf(stderr, "timectl: unknown argument %s\n", argv[i]);
            return 1;
        }
    }
    handle = zuvo_plugin_request_time_control();
    const void *again = zuvo_plugin_request_time_control();
    fprintf(stderr, "timectl: %s\n",
            !handle ? "first request empty"
            : again ? "second request not empty"
                    : "second request empty");
    zuvo_plugin_register_vcpu_init_cb(id, vcpu_init, NULL);
    return 0;
}
