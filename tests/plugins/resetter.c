/* Resets itself twice from its discontinuity callback, asking twice each
 * time (the second request of a pending reset is dropped), and registers
 * the callback again once each reset completes.  Prints at exit how many
 * resets completed and how many events it saw. */
#include <plugins/zuvo-plugin.h>

#include <inttypes.h>
#include <stdio.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static zuvo_plugin_id_t self;
static unsigned requested, completed;
static uint64_t events;

static void report_at_exit(void *userdata);

static void on_discon(unsigned int vcpu_index, enum zuvo_plugin_discon_type type, uint64_t from,
                      uint64_t to, void *userdata);

static void on_reset(void *userdata)
{
    (void)userdata;
    completed++;
    zuvo_plugin_register_vcpu_discon_cb(self, ZUVO_PLUGIN_DISCON_ALL, on_discon, NULL);
    zuvo_plugin_register_atexit_cb(self, report_at_exit, NULL);
}

static void on_discon(unsigned int vcpu_index, enum zuvo_plugin_discon_type type, uint64_t from,
                      uint64_t to, void *userdata)
{
    (void)vcpu_index, (void)type, (void)from, (void)to, (void)userdata;
    events++;
    if (requested < 2 && events % 50 == 0) {
        requested++;
        zuvo_plugin_reset(self, on_reset, NULL);
        zuvo_plugin_reset(self, on_reset, NULL);
    }
}

static void report_at_exit(void *userdata)
{
    (void)userdata;
    fprintf(stderr, "resetter: requested=%u completed=%u events=%" PRIu64 "\n", requested,
            completed, events);
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info, (void)argc, (void)argv;
    self = id;
    zuvo_plugin_register_vcpu_discon_cb(id, ZUVO_PLUGIN_DISCON_ALL, on_discon, NULL);
    zuvo_plugin_register_atexit_cb(id, report_at_exit, NULL);
    return 0;
}
