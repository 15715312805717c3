/* Installs and registers nothing: an id for tests to register with. */
#include <plugins/zuvo-plugin.h>

ZUVO_PLUGIN_EXPORT int zuvo_plugin_version = ZUVO_PLUGIN_VERSION;

ZUVO_PLUGIN_EXPORT int zuvo_plugin_install(zuvo_plugin_id_t id, const zuvo_info_t *info, int argc,
                                           char **argv)
{
    (void)id, (void)info, (void)argc, (void)argv;
    return 0;
}
