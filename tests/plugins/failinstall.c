/* Registers an exit callback, then refuses to install with code 3: the
 * emulator must unload it (the callback never runs). */
#include <plugins/zuvo-plugin.h>

#include <stdio.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

static void report_at_exit(void *userdata)
{
    (void)userdata;
    fprintf(stderr, "failinstall: exit callback ran\n");
}

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)info, (void)argc, (void)argv;
    zuvo_plugin_register_atexit_cb(id, report_at_exit, NULL);
    return 3;
}
