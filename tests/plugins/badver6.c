/* Built for an API version older than the emulator supports. */
#include <plugins/zuvo-plugin.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = 6;

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)id, (void)info, (void)argc, (void)argv;
    return 0;
}
